// Reading side of the yearly archive tables: the access check of a device,
// the list of tables, the newest row and its values with the ratio, unit and
// precision asked for.
#include "subscriber_api/api.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlRecord>

#include <algorithm>
#include <limits>

#include "server/caller_check.h"
#include "server/device_row.h"

namespace abon {

namespace {

// The current installation decides, as it does for the lists of an object, so
// the answer does not depend on row order. Columns in the order accessVerdict
// and the device's address are read.
const QString &accessSelect()
{
    static const QString sql = QStringLiteral(
               "SELECT d.\"Id\" AS \"dBdevId\", a.\"TimeShift\", ab.\"Id\" AS \"AbonentId\", d.\"TransKoef\", "
               "d.\"DevType\", d.\"ManId\", d.\"IdentNum\", d.\"Ver\" "
               "FROM \"DeviceTable\" d LEFT JOIN \"InstallTable\" i ON d.\"Id\"=i.\"DeviceId\" AND ")
           + ostrel::CurrentInstall::condition("i")
           + QStringLiteral(" LEFT JOIN \"ObjectTable\" o ON i.\"ObjectId\"=o.\"Id\" "
                            "LEFT JOIN \"AddressTable\" a ON o.\"AddressId\"=a.\"Id\" "
                            "LEFT JOIN \"AbonentTable\" ab ON o.\"AbonentId\"=ab.\"Id\" "
                            "WHERE d.\"Id\"=? AND (d.\"ConnectType\" <> 1) AND (d.\"Status\" = 0) LIMIT 1");
    return sql;
}
enum AccessColumn { AccDevId, AccTimeShift, AccAbonentId, AccTransKoef, AccDevType, AccManId, AccIdentNum, AccVer,
                    AccYears };

// The years of the yearly archive tables, joined by ",", the newest name
// first: the tables, views and foreign tables that the connection sees
// through its search path (the schema check's view of them), named
// "ArchiveTable" and digits. A table that cannot be read is listed as well:
// reading it fails the request rather than let an older table answer.
const char *const archiveYearsSql =
    "SELECT string_agg(substring(c.relname FROM '^ArchiveTable([0-9]+)$'), ',' ORDER BY c.relname DESC) "
    "FROM pg_class c WHERE c.relname LIKE 'ArchiveTable%' AND c.relkind IN ('r', 'v', 'f', 'p') "
    "AND pg_table_is_visible(c.oid)";

// The newest row of the device in one yearly table as one text: its time (UTC,
// as text, whatever the time zone of the process; no blank in it), a blank,
// its values. Null when the table has no row of the device or its newest has
// no time (the text of no time is null), as then an older table is to be read.
// Read back along the index over a device's rows by time: one entry, however
// many rows the device or the table has, with or without statistics. The
// device as an array of one keeps the order by device and time in the query:
// with a plain equality the planner may drop it, and walk the time index back
// from the newest row of any meter past every newer row of the others (a
// meter with many rows that has been silent for a while).
const char *const lastReadingSql =
    "(SELECT to_char(t.\"ArcDate\", 'YYYY-MM-DD\"T\"HH24:MI:SS.MS') || ' ' || COALESCE(t.\"JsonVal\"::text, '') "
    "FROM \"%1\" t WHERE t.\"DeviceId\" = ANY (ARRAY[?::bigint]) ORDER BY t.\"DeviceId\" DESC, t.\"ArcDate\" DESC "
    "LIMIT 1)";

const QString archivePrefix = QStringLiteral("ArchiveTable");

// The tables of the years archiveYearsSql lists, in its order; a year is
// digits only (one written with leading zeros names its own table).
QList<QString> archiveTableNames(const QString &years)
{
    QList<QString> names;
    for (const QString &digits : years.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const bool number = std::all_of(digits.begin(), digits.end(),
                                        [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); });
        if (number)
            names.append(archivePrefix + digits);
    }
    return names;
}

const char *const valueKeys[] = {"titleId", "edId", "val", "prefixNum", "postfixNum"};

// Every key of a stored value is there.
bool completeValue(const QJsonObject &o)
{
    for (const char *key : valueKeys)
        if (!o.contains(QLatin1String(key)))
            return false;
    return true;
}

} // namespace

quint16 Api::checkAccessDev(QSqlQuery &q, const QString &devIdText, qint64 userId, int &timeShiftSec,
                            qint64 &devId, int &transKoef)
{
    quint16 code = readId(devIdText, ostrel::ErrNoDeviceId, devId);
    if (code != 0)
        return code;
    if (server->execQuery(accessSelect(), {devId}, &q) != 0)
        return ostrel::ErrQueryFailed;
    code = accessVerdict(q, q.first() ? 0 : -1, devId, userId, timeShiftSec, transKoef);
    q.clear();
    return code;
}

quint16 Api::accessVerdict(const QSqlQuery &q, int first, qint64 devId, qint64 userId, int &timeShiftSec,
                           int &transKoef)
{
    // Read by position: a look-up by name would ask the server for the table names.
    const auto value = [&](AccessColumn c) { return q.value(first + c); };
    if (first < 0 || value(AccDevId).isNull()) {
        emit server->toLog(velk::LogErr, tr("Номер прибора: ") + tr("в БД не найден"));
        return ostrel::ErrDeviceNotFound;
    }
    const QVariant abonent = value(AccAbonentId);
    bool isNumber = false;
    const qint64 abonentId = abonent.toLongLong(&isNumber);
    if (abonent.isNull() || !isNumber || abonentId < 0)
        return ostrel::ErrAbonentNotFound;
    if (abonentId != userId) {
        emit server->toLog(velk::LogErr, tr("Прибора Id: ") + QString::number(devId)
                                             + tr(" не принвдлежить абоненту Id: ") + QString::number(userId));
        return ostrel::ErrDeviceNotFound;
    }
    const QVariant shift = value(AccTimeShift);
    if (shift.isNull())
        return ostrel::ErrNoTimeShift;
    // Minutes to seconds without overflowing on an absurd stored shift.
    timeShiftSec = int(qBound<qint64>(std::numeric_limits<int>::min(), shift.toLongLong() * 60,
                                      std::numeric_limits<int>::max()));
    const int koef = value(AccTransKoef).toInt(&isNumber);
    transKoef = isNumber ? koef : 1;
    return 0;
}

quint16 Api::callerDevice(QSqlQuery &q, const QString &devIdText, DeviceAccess &access)
{
    const quint16 idCode = readId(devIdText, ostrel::ErrNoDeviceId, access.devId);
    if (idCode != 0) {
        // The caller is checked first all the same.
        const quint16 code = ostrel::CallerCheck::run(*server, QString(), QString(), {}, q);
        return code != 0 ? code : idCode;
    }
    const QString columns = QStringLiteral(
        ", x.\"dBdevId\", x.\"TimeShift\", x.\"AbonentId\", x.\"TransKoef\", x.\"DevType\", x.\"ManId\", "
        "x.\"IdentNum\", x.\"Ver\", (") + QLatin1String(archiveYearsSql) + QLatin1Char(')');
    const QString joins = QStringLiteral(" LEFT JOIN (") + accessSelect() + QStringLiteral(") AS x ON true");
    quint16 code = ostrel::CallerCheck::run(*server, columns, joins, {access.devId}, q);
    if (code != 0)
        return code;
    // The device's columns follow the caller's, however many those are.
    const int first = q.record().indexOf(QStringLiteral("dBdevId"));
    code = accessVerdict(q, first, access.devId, server->callerId(), access.timeShiftSec, access.transKoef);
    if (code == 0)
        code = ostrel::DeviceRow::read(q.value(first + AccDevType), q.value(first + AccManId),
                                       q.value(first + AccIdentNum), q.value(first + AccVer), access.dev);
    if (code == 0)
        access.tables = archiveTableNames(q.value(first + AccYears).toString());
    q.clear();
    return code;
}

quint16 Api::lastReading(QSqlQuery &q, const DeviceAccess &access, ValDatStrct &rec)
{
    // The newest reading over `tables` as one text, null when none has one.
    // COALESCE reads the tables in order and stops at the first that answers.
    QVariant text;
    const auto newest = [&](const QList<QString> &tables) -> quint16 {
        QStringList reads;
        QVariantList ids;
        for (const QString &table : tables) {
            reads << QString::fromLatin1(lastReadingSql).arg(table);
            ids << access.devId;
        }
        text.clear();
        if (server->execQuery(QStringLiteral("SELECT COALESCE(") + reads.join(QStringLiteral(", ")) + QLatin1Char(')'),
                              ids, &q)
            != 0)
            return ostrel::ErrQueryFailed;
        if (q.first())
            text = q.value(0);
        q.clear();
        return 0;
    };
    if (!access.tables.isEmpty() && newest(access.tables) != 0) {
        // A table that cannot be read fails the statement of all of them; it
        // stops the search only when no newer one has a reading, so they are
        // read one by one then.
        for (const QString &table : access.tables) {
            if (newest({table}) != 0)
                return ostrel::ErrQueryFailed;
            if (!text.isNull())
                break;
        }
    }
    const QString reading = text.toString();
    const int blank = reading.indexOf(QLatin1Char(' '));
    return readValues(text.isNull() ? QVariant() : QVariant(reading.left(blank)), reading.mid(blank + 1), rec,
                      &access.dev, access.transKoef);
}

quint16 Api::getNameArhivTable(QSqlQuery &q, QList<QString> &names, int &count)
{
    if (server->execQuery(QLatin1String(archiveYearsSql), &q) != 0)
        return ostrel::ErrQueryFailed;
    names = archiveTableNames(q.first() ? q.value(0).toString() : QString());
    count = names.size();
    q.clear();
    return 0;
}

quint16 Api::parsValDatStrct(QSqlQuery &q, ValDatStrct &rec)
{
    return readRecord(q, rec, nullptr, 1);
}

quint16 Api::parsVelue(QSqlQuery &q, ValDatStrct &rec, const wmbus::DevStruct &dev, int transKoef)
{
    return readRecord(q, rec, &dev, transKoef);
}

bool Api::normVelue(ValDatStrct &rec, const wmbus::DevStruct &dev, int transKoef)
{
    for (ostrel::ValueStruct &v : rec.values)
        if (!recalcValue(dev, transKoef, v))
            return false;
    return true;
}

quint16 Api::readRecord(QSqlQuery &q, ValDatStrct &rec, const wmbus::DevStruct *dev, int transKoef)
{
    if (!q.isValid())
        return readValues(QVariant(), QString(), rec, dev, transKoef);
    return readValues(q.value(QStringLiteral("ArcDate")), q.value(QStringLiteral("JsonVal")).toString(), rec, dev,
                      transKoef);
}

quint16 Api::readValues(const QVariant &arcDate, const QString &json, ValDatStrct &rec, const wmbus::DevStruct *dev,
                        int transKoef)
{
    rec.date = utcDateTime(arcDate);
    if (!rec.date.isValid())
        return ostrel::ErrBadFieldArcDate;
    rec.values.clear();
    rec.leftOut.clear();
    const QJsonDocument doc = QJsonDocument::fromJson(json.toUtf8());
    if (!doc.isArray()) {
        server->debugLine(tr("1 Неправильный формат поля JsonVal."));
        return ostrel::ErrBadJson;
    }
    const QJsonArray items = doc.array();
    for (int i = 0; i < items.size(); ++i) {
        const QJsonValue item = items.at(i);
        if (!item.isObject()) {
            server->debugLine(tr("2 Неправильный формат массива JsonVal."));
            return ostrel::ErrBadJson;
        }
        // Every key must be there; the values are read as the stored form is everywhere.
        const QJsonObject o = item.toObject();
        if (!completeValue(o)) {
            server->debugLine(tr("3 Неправильный формат объекта в массиве JsonVal."));
            return ostrel::ErrBadJson;
        }
        ostrel::ValueStruct v = ostrel::Ostrel::valueFromJson(o);
        // A value that cannot be given in the unit asked for ends its record,
        // not the answer: the values before it stay.
        if (dev && !recalcValue(*dev, transKoef, v)) {
            rec.leftOut = leftOutValues(items, i + 1, *dev, transKoef, v);
            return 0;
        }
        rec.values.append(v);
    }
    return 0;
}

ostrel::ValueStruct Api::unconvertedBase(quint8 devType, ostrel::ValueStruct value)
{
    ostrel::ValueStruct number = value;
    number.val = QStringLiteral("0");
    server->recalcEdResource(devType, number);
    value.edId = number.edId;
    value.val.clear();
    return value;
}

QVector<ostrel::ValueStruct> Api::leftOutValues(const QJsonArray &items, int next, const wmbus::DevStruct &dev,
                                                int transKoef, const ostrel::ValueStruct &failed)
{
    QVector<ostrel::ValueStruct> out{unconvertedBase(dev.devType, failed)};
    for (int i = next; i < items.size() && completeValue(items.at(i).toObject()); ++i) {
        ostrel::ValueStruct v = ostrel::Ostrel::valueFromJson(items.at(i).toObject());
        out.append(recalcValue(dev, transKoef, v) ? v : unconvertedBase(dev.devType, v));
    }
    return out;
}

bool Api::recalcValue(const wmbus::DevStruct &dev, int transKoef, ostrel::ValueStruct &value)
{
    if (!ostrel::Ostrel::itsMainValueRec(dev.devType, value, value.prefixNum, value.postfixNum, false))
        return true;
    // A text that is not a plain number keeps its stored form.
    if (transKoef != 1)
        ostrel::Ostrel::recalcWithTransKoef(transKoef, value);
    if (server->recalcEdResource(dev.devType, value))
        return true;
    emit server->toLog(velk::LogErr, tr("Не удалось пересчитать показание: ") + value.val + QLatin1Char(' ')
                                         + ostrel::Ostrel::getEdText(value.edId));
    return false;
}

} // namespace abon
