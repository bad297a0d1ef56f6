// Small database operations shared by the command handlers: wireless M-Bus
// devices by address, and a few getters over the schema. None of them answers
// the request; each returns its code to the caller.
#include "server/http_ostrel_server.h"

#include <QJsonObject>
#include <QSqlQuery>
#include <QSqlRecord>

#include "foundation/convert.h"
#include "server/caller_check.h"
#include "server/device_row.h"

namespace ostrel {

namespace {

// A task that is not kept (bit 0 of "flags") is dropped after this many days.
const int taskKeepDays = 60;

// Distinct manufacturer codes of the devices currently installed (Actual=1) at an object that has
// an address. It has no LIMIT or semicolon because manIdList appends an optional condition on
// alias a and then " LIMIT 10;".
const char *const manIdListSql =
    "SELECT DISTINCT d.\"ManId\" FROM \"DeviceTable\" d, \"InstallTable\" i, \"AddressTable\" a, "
    "\"ObjectTable\" o WHERE (d.\"Id\"=i.\"DeviceId\") AND (i.\"Actual\"=1) AND (i.\"ObjectId\"=o.\"Id\") "
    "AND (o.\"AddressId\"=a.\"Id\")";

// A column of the address where the device is installed now; `column` is a fixed name.
Lookup installedAddressRow(Database &db, qint64 deviceId, const char *column)
{
    // The column name is pasted into the statement, so only fixed names from this file may be
    // passed. LIMIT 1 with no ORDER BY takes one row, and which row is not defined when a device
    // has several actual installs.
    return db.lookup(QStringLiteral("SELECT a.\"") + QLatin1String(column)
                         + QStringLiteral("\" FROM \"InstallTable\" i, \"ObjectTable\" o, \"AddressTable\" a "
                                          "WHERE (i.\"DeviceId\"=?) AND (i.\"Actual\"=1) AND "
                                          "(i.\"ObjectId\"=o.\"Id\") AND (o.\"AddressId\"=a.\"Id\") LIMIT 1;"),
                     {deviceId});
}

// The cache key for m_knownDevices. prefetchDeviceIds and getDeviceId build it the same way, so a
// cached entry matches only the same four fields. For example, (7, "XYZ", 12345678, 1) gives
// "7|XYZ|12345678|1".
QString deviceKey(qint32 devType, const QString &manId, qint64 identNum, qint32 version)
{
    return QString::number(devType) + QLatin1Char('|') + manId + QLatin1Char('|') + QString::number(identNum)
           + QLatin1Char('|') + QString::number(version);
}

} // namespace

// Builds a SQL condition that holds only for the install row of `alias` that is its device's
// latest: the largest "DateInstall", with ties going to the larger "Id". It does not look at
// "Actual". The alias is inserted unquoted, so "i" gives i."Id" = (SELECT ... WHERE cur."DeviceId"
// = i."DeviceId" ...).
QString CurrentInstall::condition(const char *alias)
{
    return QStringLiteral("%1.\"Id\" = (SELECT cur.\"Id\" FROM \"InstallTable\" cur WHERE cur.\"DeviceId\" = "
                          "%1.\"DeviceId\" ORDER BY cur.\"DateInstall\" DESC, cur.\"Id\" DESC LIMIT 1)")
        .arg(QLatin1String(alias));
}

quint16 HttpOstrelServer::getDeviceId(const QString &manId, qint32 identNum, qint32 version, qint32 devType,
                                      qint64 &id, qint32 *connectType)
{
    // Entries come only from prefetchDeviceIds, and addDeviceToDBSimple clears them all. So a
    // device inserted during the request is never reported missing from an old cache entry.
    const auto known = m_knownDevices.constFind(deviceKey(devType, manId, identNum, version));
    if (known != m_knownDevices.cend()) {
        // A device the batch lookup did not find is answered as missing without running another
        // query.
        if (!known->found)
            return ErrDeviceNotInDb;
        // The cached id is the raw column value; one that does not convert to an integer is a bad
        // result, as in the query path.
        if (!Database::intValue(known->id, id))
            return ErrBadQueryResult;
        if (connectType)
            *connectType = known->connectType.toInt();
        return 0;
    }
    // On a cache miss the device gets its own lookup. Its result is not added to the cache.
    const Lookup found =
        db().lookup(QStringLiteral("SELECT \"Id\", \"ConnectType\" FROM \"DeviceTable\" WHERE (\"DevType\"=?) AND "
                                   "(\"ManId\"=?) AND (\"IdentNum\"=?) AND (\"Ver\"=?) LIMIT 1;"),
                    {devType, manId, identNum, version});
    // Lookup tells a missing row (isMissing) apart from a failed query, which is reported as
    // ErrDeviceQuery.
    if (!found.isFound())
        return found.isMissing() ? quint16(ErrDeviceNotInDb) : quint16(ErrDeviceQuery);
    const QSqlRecord &row = found.row();
    if (!Database::intValue(row, QStringLiteral("Id"), id))
        return ErrBadQueryResult;
    if (connectType)
        *connectType = row.value(QStringLiteral("ConnectType")).toInt();
    return 0;
}

quint16 HttpOstrelServer::getDeviceId(const wmbus::DevStruct &dev, qint64 &id, qint32 *connectType)
{
    // A number with a nibble above 9 names no stored device; looking it up as
    // some other number could find a device that is not this one.
    const qint64 identNum = wmbus::WMBus::identNumToDecimal(dev.identNum);
    if (identNum < 0)
        return ErrDeviceNotInDb;
    return getDeviceId(wmbus::WMBus::wordToManId(dev.manId), qint32(identNum), dev.version, dev.devType, id,
                       connectType);
}

// Resolves many devices with one statement and caches the result, found or not. It returns false
// on a failed query or a bad ordinal. m_knownDevices changes only at the end, so after a false
// return getDeviceId simply falls back to one lookup per device.
bool HttpOstrelServer::prefetchDeviceIds(const QVector<wmbus::DevStruct> &devices)
{
    QVector<qint64> types, numbers, versions;
    QStringList manIds, keys;
    for (const wmbus::DevStruct &dev : devices) {
        const qint64 identNum = wmbus::WMBus::identNumToDecimal(dev.identNum);
        if (identNum < 0)
            continue;  // answered without a lookup
        const QString manId = wmbus::WMBus::wordToManId(dev.manId);
        const QString key = deviceKey(dev.devType, manId, identNum, dev.version);
        // Duplicates are skipped, so each key has exactly one position, and position p in every
        // array belongs to keys[p].
        if (keys.contains(key))
            continue;
        keys << key;
        types << dev.devType;
        manIds << manId;
        numbers << identNum;
        versions << dev.version;
    }
    // An empty input, or one where every number was invalid, needs no query and counts as success.
    if (keys.isEmpty())
        return true;
    // The same row for each address as its own lookup would find.
    QSqlQuery query(database());
    // WITH ORDINALITY numbers the unnested rows from 1 in array order. The lateral join keeps only
    // keys that have a device row, so keys with no row produce no output.
    if (db().exec(QStringLiteral("SELECT k.o, d.\"Id\", d.\"ConnectType\" FROM unnest(?::smallint[], "
                                 "?::varchar[], ?::numeric[], ?::smallint[]) WITH ORDINALITY AS k(t, m, n, v, o) "
                                 "JOIN LATERAL (SELECT \"Id\", \"ConnectType\" FROM \"DeviceTable\" WHERE "
                                 "(\"DevType\"=k.t) AND (\"ManId\"=k.m) AND (\"IdentNum\"=k.n) AND (\"Ver\"=k.v) "
                                 "LIMIT 1) d ON true;"),
                  {Database::arrayLiteral(types), Database::arrayLiteral(manIds), Database::arrayLiteral(numbers),
                   Database::arrayLiteral(versions)}, &query)
        != 0)
        return false;
    // Every key starts out as not found, so that a miss is cached as well and is not looked up
    // again.
    QHash<QString, KnownDevice> known;
    for (const QString &key : keys)
        known.insert(key, KnownDevice());
    while (query.next()) {
        qint64 ordinal = 0;
        // For 3 keys only ordinals 1 to 3 are accepted. Any other value abandons the whole batch
        // before the cache is touched.
        if (!Database::intValue(query.value(0), ordinal) || ordinal < 1 || ordinal > keys.size())
            return false;
        KnownDevice &device = known[keys.at(int(ordinal - 1))];
        device.found = true;
        device.id = query.value(1);
        device.connectType = query.value(2);
    }
    // Merged into the cache: entries for other keys stay, and entries for the same keys are
    // replaced.
    m_knownDevices.insert(known);
    return true;
}

quint16 HttpOstrelServer::addDeviceToDBSimple(const wmbus::DevStruct &dev, qint64 *id)
{
    // Without this, a cached "not found" for this very device would keep answering
    // ErrDeviceNotInDb after the insert.
    m_knownDevices.clear();
    const qint64 identNum = wmbus::WMBus::identNumToDecimal(dev.identNum);
    // The rejected number is logged as eight hex digits.
    if (identNum < 0) {
        emit toLog(velk::LogErr, tr("Неверный заводской номер устройства: ")
                                     + velk::Convert::intToHex(dev.identNum, 8));
        return ErrDeviceInsert;
    }
    QSqlQuery query(database());
    // Runs inside a locked transaction. The new "Id" comes back through RETURNING and is read into
    // `id` only on success. "ModelId" and "ConnectType" start at 0.
    const quint16 code = execQuery(
        QStringLiteral("INSERT INTO \"DeviceTable\" (\"DevType\", \"ManId\", \"IdentNum\", \"Ver\", \"ModelId\", "
                       "\"ConnectType\") VALUES (?, ?, ?, ?, 0, 0) RETURNING \"Id\";"),
        {int(dev.devType), wmbus::WMBus::wordToManId(dev.manId), identNum, int(dev.version)}, &query, true, id);
    // Only the generic query failure becomes ErrDeviceInsert; any other code passes through
    // unchanged.
    return code == ErrQueryFailed ? quint16(ErrDeviceInsert) : code;
}

quint16 HttpOstrelServer::getIdFromTableWhere(const QString &table, const QString &condition,
                                              const QVariantList &values, qint64 &id)
{
    // Set first, so a missing row or a rejected table leaves -1 for the caller.
    id = -1;
    // The table name is pasted into the statement, so it is checked. `condition` is inserted as
    // given, and its placeholders are bound from `values`.
    if (!Database::isPlainIdentifier(table)) {
        emit toLog(velk::LogErr, tr("Недопустимое имя таблицы: ") + table);
        return ErrQueryFailed;
    }
    const Lookup found = db().lookup(QStringLiteral("SELECT \"Id\" FROM \"") + table + QStringLiteral("\" WHERE (")
                                         + condition + QStringLiteral(") LIMIT 1;"),
                                     values);
    // The code passed is the one used when no row exists, so a missing row is success with id -1.
    if (!found.isFound())
        return found.code(ErrOk);
    return Database::intValue(found.row(), QStringLiteral("Id"), id) ? ErrOk : ErrBadNumberParam;
}

quint16 HttpOstrelServer::getDeviceWMBusData(qint64 deviceId, wmbus::DevStruct &dev)
{
    const Lookup found =
        db().lookup(QStringLiteral("SELECT DISTINCT \"DevType\", \"ManId\", \"IdentNum\", \"Ver\" FROM \"DeviceTable\" "
                                   "WHERE (\"Id\"=?) LIMIT 1;"),
                    {deviceId});
    // Unlike getDeviceId, a missing row here is ErrDeviceNotFound.
    if (!found.isFound())
        return found.isMissing() ? quint16(ErrDeviceNotFound) : quint16(ErrDeviceQuery);
    const QSqlRecord &row = found.row();
    return DeviceRow::read(row.value(QStringLiteral("DevType")), row.value(QStringLiteral("ManId")),
                           row.value(QStringLiteral("IdentNum")), row.value(QStringLiteral("Ver")), dev);
}

// Checks run in a fixed order: "IdentNum" first, then "DevType", then "Ver". A row with several
// bad fields reports the first of these. "ManId" has no error path.
quint16 DeviceRow::read(const QVariant &devType, const QVariant &manId, const QVariant &identNum,
                        const QVariant &version, wmbus::DevStruct &dev)
{
    // The decimal digits of the stored number are the BCD digits of the address.
    qint64 number = 0;
    if (!Database::intValue(identNum, number) || !wmbus::WMBus::identNumFromDecimal(number, dev.identNum))
        return ErrBadQueryResult;
    qint64 type = 0;
    if (!Database::intValue(devType, type))
        return ErrBadFieldDevType;
    // Narrowed to 8 bits without a range check, so a stored 300 becomes 44.
    dev.devType = quint8(type);
    dev.manId = wmbus::WMBus::manIdToWord(manId.toString());
    qint64 ver = 0;
    if (!Database::intValue(version, ver))
        return ErrBadFieldVer;
    dev.version = quint8(ver);
    return 0;
}

QString HttpOstrelServer::stringFromTable(const QString &table, const QString &column, const QString &condition,
                                          const QVariantList &values, quint16 *code, bool noRowIsError)
{
    // 0 unless a check or the lookup below sets otherwise.
    if (code)
        *code = 0;
    if (!Database::isPlainIdentifier(table) || !Database::isPlainIdentifier(column)) {
        emit toLog(velk::LogErr, tr("Недопустимое имя таблицы: ") + table + QStringLiteral(".") + column);
        if (code)
            *code = ErrQueryFailed;
        return QString();
    }
    // The column is renamed "Res" so the value is read under one fixed name whatever column was
    // asked for.
    const Lookup found = db().lookup(QStringLiteral("SELECT \"") + column + QStringLiteral("\" AS \"Res\" FROM \"")
                                         + table + QStringLiteral("\" WHERE (") + condition
                                         + QStringLiteral(") LIMIT 1;"),
                                     values);
    // `noRowIsError` chooses what a missing row reports: getStringFromTable gives ErrQueryFailed,
    // getStringFromTableIfExist gives success.
    if (code)
        *code = found.code(noRowIsError ? ErrQueryFailed : ErrOk);
    return found.row().value(QStringLiteral("Res")).toString();
}

QString HttpOstrelServer::getStringFromTable(const QString &table, const QString &column, const QString &condition,
                                             const QVariantList &values, quint16 *code)
{
    return stringFromTable(table, column, condition, values, code, true);
}

QString HttpOstrelServer::getStringFromTableIfExist(const QString &table, const QString &column,
                                                    const QString &condition, const QVariantList &values,
                                                    quint16 *code)
{
    return stringFromTable(table, column, condition, values, code, false);
}

quint16 HttpOstrelServer::getCompanyIdToDevice(qint64 deviceId, qint64 &addressCompanyId)
{
    const Lookup found = installedAddressRow(db(), deviceId, "CompanyId");
    // A device with no actual install at an address is ErrRecordNotFound.
    if (!found.isFound())
        return found.code(ErrRecordNotFound);
    return Database::intValue(found.row(), QStringLiteral("CompanyId"), addressCompanyId) ? ErrOk : ErrBadFieldId;
}

qint32 HttpOstrelServer::getTimeShiftForDevice(qint64 deviceId, quint16 &code)
{
    const Lookup found = installedAddressRow(db(), deviceId, "TimeShift");
    // Only a failed query is an error. A device without an install gives ErrOk and whatever the
    // empty row converts to.
    code = found.isFailed() ? quint16(ErrDeviceQuery) : quint16(ErrOk);
    return found.row().value(QStringLiteral("TimeShift")).toInt();
}

QString HttpOstrelServer::getModelStr(qint64 modelId, qint32 resCode, qint32 *outResCode)
{
    // Clears the answer's own error code as a side effect. It is set again only when the query
    // fails, so a missing model returns an empty string with code 0.
    errorCode = 0;
    if (outResCode)
        *outResCode = 0;
    QString sql = QStringLiteral("SELECT \"Name\", \"ResCode\" FROM \"ModelTable\" WHERE (\"Id\"=?) ");
    QVariantList values{modelId};
    // A negative resCode means any result code; otherwise the model must also carry that code.
    if (resCode >= 0) {
        sql += QStringLiteral(" AND (\"ResCode\"=?)");
        values << resCode;
    }
    sql += QStringLiteral(" LIMIT 1;");
    const Lookup found = db().lookup(sql, values);
    if (found.isFailed())
        errorCode = ErrQueryFailed;
    if (!found.isFound())
        return QString();
    const QSqlRecord &row = found.row();
    QString text;
    const QVariant res = row.value(QStringLiteral("ResCode"));
    // With "ResCode" 3 the result is the text for code 3, a newline, then "Name". With a null
    // "ResCode" it is just "Name".
    if (!res.isNull()) {
        text = Ostrel::getResCodeText(quint16(res.toInt()));
        if (outResCode)
            *outResCode = res.toInt();
    }
    if (!text.isEmpty())
        text += QLatin1Char('\n');
    return text + row.value(QStringLiteral("Name")).toString();
}

bool HttpOstrelServer::checkTaskList(QJsonArray &tasks)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Walks backwards so that removeAt never shifts an index that is still to be visited.
    for (int i = tasks.size() - 1; i >= 0; --i) {
        const QJsonObject task = tasks.at(i).toObject();
        bool drop = !task.contains(QStringLiteral("id")) || !task.contains(QStringLiteral("dateStart"))
                    || !task.contains(QStringLiteral("flags"));
        if (!drop) {
            // A "dateStart" that is not a string falls back to a text that does not parse, so the
            // task is dropped as invalid.
            QDateTime start = QDateTime::fromString(
                task.value(QStringLiteral("dateStart")).toString(QStringLiteral("0000-00-00 00:00:00")),
                DateTimeFormat);
            // The stored time is taken as UTC, matching `now`.
            start.setTimeSpec(Qt::UTC);
            // For example, "flags" 2 (bit 0 clear) with a start 61 days ago is dropped, while
            // "flags" 1 is never dropped for its age.
            drop = !start.isValid()
                   || ((task.value(QStringLiteral("flags")).toInt(0) & 1) == 0
                       && start.daysTo(now) > taskKeepDays);
        }
        if (drop)
            tasks.removeAt(i);
    }
    return true;
}

bool HttpOstrelServer::getDatePov(qint64 deviceId, QDate &date, quint16 *code)
{
    if (code)
        *code = 0;
    // Only actual verification rows count, and the latest "DatePov" wins.
    const Lookup found =
        db().lookup(QStringLiteral("SELECT \"DatePov\" FROM \"PoverkaTable\" WHERE (\"Actual\"=1) AND "
                                   "(\"DeviceId\"=?) ORDER BY \"DatePov\" DESC LIMIT 1;"),
                    {deviceId}, DbErrorLine::PostgeSql);
    if (code)
        *code = found.failure();
    if (!found.isFound())
        return false;
    date = found.row().value(QStringLiteral("DatePov")).toDate();
    return true;
}

quint16 HttpOstrelServer::manIdList(const QString &filter, qint64 id, QStringList &list)
{
    QString sql = QLatin1String(manIdListSql);
    QVariantList values;
    // With an id of 0 or less both the filter and its value are left out, so the list covers all
    // installed devices.
    if (id > 0) {
        sql += filter;
        values << id;
    }
    sql += QStringLiteral(" LIMIT 10;");
    QSqlQuery query(database());
    // On failure `list` keeps whatever it held before; it is cleared only after the query
    // succeeds.
    if (db().exec(sql, values, &query) != 0)
        return ErrQueryFailed;
    list.clear();
    while (query.next())
        list << query.value(QStringLiteral("ManId")).toString();
    return 0;
}

quint16 HttpOstrelServer::getManIdListForCompany(qint64 company, QStringList &list)
{
    return manIdList(QStringLiteral(" AND (a.\"CompanyId\"=?)"), company, list);
}

quint16 HttpOstrelServer::getManIdListForAddress(qint64 addressId, QStringList &list)
{
    return manIdList(QStringLiteral(" AND (a.\"Id\"=?)"), addressId, list);
}

} // namespace ostrel
