// Reading side of the yearly archive tables: the access check of a device,
// the list of tables, the newest row and its values with the ratio, unit and
// precision asked for.
#include "subscriber_api/api.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

#include <limits>

#include "foundation/convert.h"

namespace abon {

namespace {

// The newest installation decides, so the answer does not depend on row order.
const char *const accessSql =
    "SELECT d.\"Id\" AS \"dBdevId\", a.\"TimeShift\", ab.\"Id\" AS \"AbonentId\", d.\"TransKoef\" "
    "FROM \"DeviceTable\" d LEFT JOIN \"InstallTable\" i ON d.\"Id\"=i.\"DeviceId\" "
    "LEFT JOIN \"ObjectTable\" o ON i.\"ObjectId\"=o.\"Id\" "
    "LEFT JOIN \"AddressTable\" a ON o.\"AddressId\"=a.\"Id\" "
    "LEFT JOIN \"AbonentTable\" ab ON o.\"AbonentId\"=ab.\"Id\" "
    "WHERE d.\"Id\"=? AND (d.\"ConnectType\" <> 1) AND (d.\"Status\" = 0) "
    "ORDER BY i.\"DateInstall\" DESC NULLS LAST, i.\"Id\" DESC NULLS LAST LIMIT 1;";

// Tables visible without a schema name, so that each one listed can be read.
const char *const archiveTablesSql =
    "SELECT table_name FROM information_schema.tables WHERE table_schema NOT IN "
    "('information_schema','pg_catalog') AND table_schema::name = ANY (current_schemas(false)) "
    "AND table_name LIKE 'ArchiveTable%' ORDER BY table_name DESC; ";

// "ArcDate" leaves the database as text and is read as UTC, whatever the
// time zone of the process.
const char *const lastRowSql =
    "SELECT \"DeviceId\", to_char(t.\"ArcDate\", 'YYYY-MM-DD\"T\"HH24:MI:SS.MS') AS \"ArcDate\", "
    "\"JsonVal\" FROM \"%1\" t WHERE \"DeviceId\"=? ORDER BY t.\"ArcDate\" DESC LIMIT 1; ";

const QString archivePrefix = QStringLiteral("ArchiveTable");

// A yearly archive table name, rebuilt from its digits as listed (a year
// written with leading zeros names its own table); empty for anything else.
QString archiveTableName(const QString &name)
{
    static const QRegularExpression re(QStringLiteral("^ArchiveTable([0-9]+)$"));
    const QRegularExpressionMatch m = re.match(name);
    return m.hasMatch() ? archivePrefix + m.captured(1) : QString();
}

const char *const valueKeys[] = {"titleId", "edId", "val", "prefixNum", "postfixNum"};

} // namespace

quint16 Api::checkAccessDev(QSqlQuery &q, const QString &devIdText, qint64 userId, int &timeShiftSec,
                            qint64 &devId, int &transKoef)
{
    if (devIdText.isEmpty())
        return ostrel::ErrNoDeviceId;
    devId = velk::Convert::strToIntDef<qint64>(devIdText, -1);
    if (devId < 0)
        return ostrel::ErrBadNumberParam;
    if (server->execQuery(QLatin1String(accessSql), {devId}, &q) != 0)
        return ostrel::ErrQueryFailed;
    if (!q.first() || q.value(QStringLiteral("dBdevId")).isNull()) {
        emit server->toLog(velk::LogErr, tr("Номер прибора: ") + tr("в БД не найден"));
        return ostrel::ErrDeviceNotFound;
    }
    const QVariant abonent = q.value(QStringLiteral("AbonentId"));
    bool isNumber = false;
    const qint64 abonentId = abonent.toLongLong(&isNumber);
    if (abonent.isNull() || !isNumber || abonentId < 0)
        return ostrel::ErrAbonentNotFound;
    if (abonentId != userId) {
        emit server->toLog(velk::LogErr, tr("Прибора Id: ") + QString::number(devId)
                                             + tr(" не принвдлежить абоненту Id: ") + QString::number(userId));
        return ostrel::ErrDeviceNotFound;
    }
    const QVariant shift = q.value(QStringLiteral("TimeShift"));
    if (shift.isNull())
        return ostrel::ErrNoTimeShift;
    // Minutes to seconds without overflowing on an absurd stored shift.
    timeShiftSec = int(qBound<qint64>(std::numeric_limits<int>::min(), shift.toLongLong() * 60,
                                      std::numeric_limits<int>::max()));
    const int koef = q.value(QStringLiteral("TransKoef")).toInt(&isNumber);
    transKoef = isNumber ? koef : 1;
    q.clear();
    return 0;
}

quint16 Api::getNameArhivTable(QSqlQuery &q, QList<QString> &names, int &count)
{
    if (server->execQuery(QLatin1String(archiveTablesSql), &q) != 0)
        return ostrel::ErrQueryFailed;
    QSet<QString> seen;
    while (q.next()) {
        const QString name = archiveTableName(q.value(0).toString());
        if (!name.isEmpty() && !seen.contains(name)) {
            seen.insert(name);
            names.append(name);
        }
    }
    count = names.size();
    q.clear();
    return 0;
}

quint16 Api::getDevLastVelue(QSqlQuery &q, const QString &table, qint64 devId)
{
    const QString name = archiveTableName(table);
    if (name.isEmpty()) {
        emit server->toLog(velk::LogErr, tr("Недопустимое имя таблицы: ") + table);
        return ostrel::ErrQueryFailed;
    }
    if (server->execQuery(QString::fromLatin1(lastRowSql).arg(name), {devId}, &q) != 0)
        return ostrel::ErrQueryFailed;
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
    rec.date = utcDateTime(q.isValid() ? q.value(QStringLiteral("ArcDate")) : QVariant());
    if (!rec.date.isValid())
        return ostrel::ErrBadFieldArcDate;
    rec.values.clear();
    const QJsonDocument doc = QJsonDocument::fromJson(q.value(QStringLiteral("JsonVal")).toString().toUtf8());
    if (!doc.isArray()) {
        server->debugLine(tr("1 Неправильный формат поля JsonVal."));
        return ostrel::ErrBadJson;
    }
    const QJsonArray items = doc.array();
    for (const QJsonValue &item : items) {
        if (!item.isObject()) {
            server->debugLine(tr("2 Неправильный формат массива JsonVal."));
            return ostrel::ErrBadJson;
        }
        // Every key must be there; the values are read as the stored form is everywhere.
        const QJsonObject o = item.toObject();
        for (const char *key : valueKeys) {
            if (!o.contains(QLatin1String(key))) {
                server->debugLine(tr("3 Неправильный формат объекта в массиве JsonVal."));
                return ostrel::ErrBadJson;
            }
        }
        ostrel::ValueStruct v = ostrel::Ostrel::valueFromJson(o);
        if (dev && !recalcValue(*dev, transKoef, v))
            return ostrel::ErrBadUnit;
        rec.values.append(v);
    }
    return 0;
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
