// Reading storage: archive, technical and unregistered-device rows, their
// clean-up, and the binding of devices to a concentrator.
// One row per device (or address) and minute: the duplicate test and the insert
// run in one transaction under an advisory lock on the device, so two requests
// with the same reading store it once.
#include "device_api/api.h"

#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include "foundation/convert.h"
#include "metering/wmbus.h"

namespace kvel {

namespace {

const QString storedTimeFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");
const QString minuteFormat = QStringLiteral("yyyy-MM-dd HH:mm");
const int tmpDevKeepDays = 30;

// Yearly table of a reading: the name holds only the reading's year as digits.
QString yearTable(const char *base, const QDateTime &time)
{
    return QLatin1String(base) + QString::number(time.date().year());
}

QString nowText()
{
    return QDateTime::currentDateTimeUtc().toString(storedTimeFormat);
}

// The minute of a reading is [minute, minute + 1 min): the same rows as
// comparing to_char(..., 'YYYY-MM-DD HH24:MI'), with the time column's index usable.
QString minuteCondition(const char *column)
{
    const QString c = QLatin1Char('"') + QLatin1String(column) + QLatin1Char('"');
    return QLatin1Char('(') + c + QStringLiteral(">=?::timestamp) AND (") + c
           + QStringLiteral("<?::timestamp + interval '1 minute')");
}

} // namespace

QString Api::valuesJsonText(const QVector<ostrel::ValueStruct> &values)
{
    return QString::fromUtf8(
        QJsonDocument(ostrel::Ostrel::valuesToJson(values)).toJson(QJsonDocument::Compact));
}

QString Api::flagsJsonText(const QVector<ostrel::FlagStruct> &flags)
{
    return QString::fromUtf8(
        QJsonDocument(ostrel::Ostrel::flagsToJson(flags)).toJson(QJsonDocument::Compact));
}

quint16 Api::storeRowOnce(const RowStore &row)
{
    QSqlDatabase db = server->database();
    if (!db.isOpen())
        return 22;

    const auto testFailed = [&](const QString &error) {
        db.rollback();
        emit server->toLog(velk::LogErr, tr("Ошибка при выполнении запроса: ") + error);
        return row.testFailCode;
    };
    if (!db.transaction()) {
        emit server->toLog(velk::LogErr, tr("Ошибка при выполнении запроса: ") + db.lastError().text());
        return row.testFailCode;
    }

    // The lock is a statement of its own, so the duplicate test that follows
    // (a new snapshot under read committed) sees the row of the previous holder.
    QSqlQuery query(db);
    query.prepare(row.lockKeys.size() == 1 ? QStringLiteral("SELECT pg_advisory_xact_lock(?);")
                                           : QStringLiteral("SELECT pg_advisory_xact_lock(?, ?);"));
    for (const QVariant &key : row.lockKeys)
        query.addBindValue(key);
    if (!query.exec())
        return testFailed(query.lastError().text());

    query.prepare(row.testSql);
    for (const QVariant &value : row.testValues)
        query.addBindValue(value);
    if (!query.exec())
        return testFailed(query.lastError().text());
    if (query.next()) {
        db.rollback();
        return row.duplicateCode;
    }

    const quint16 code = server->execQuery(row.insertSql, row.insertValues, &query, false);
    if (code != 0) {
        db.rollback();
        return code;
    }
    if (!db.commit()) {
        emit server->toLog(velk::LogErr, tr("Ошибка при выполнении запроса PostgreSql: ") + db.lastError().text());
        db.rollback();
        return 132;
    }
    return 0;
}

quint16 Api::saveArchiveValues(qint64 deviceId, QDateTime time, const QVector<ostrel::ValueStruct> &values,
                               const QVector<ostrel::FlagStruct> &flags)
{
    if (!server || !server->database().isOpen())
        return 22;
    time = time.toUTC();
    const QString table = yearTable("ArchiveTable", time);
    const QString minute = time.toString(minuteFormat);
    RowStore row;
    row.lockKeys = {deviceId};
    row.testSql = QStringLiteral("SELECT \"Id\" FROM \"") + table + QStringLiteral("\" WHERE (\"DeviceId\"=?) AND ")
                  + minuteCondition("ArcDate") + QStringLiteral(" LIMIT 1;");
    row.testValues = {deviceId, minute, minute};
    row.testFailCode = 30;
    row.duplicateCode = 28;
    row.insertSql = QStringLiteral("INSERT INTO \"") + table
                    + QStringLiteral("\" (\"DeviceId\", \"ArcDate\", \"RecDate\", \"JsonVal\", \"JsonErr\") "
                                     "VALUES (?, ?::timestamp, ?::timestamp, ?::json, ?::json ) ;");
    row.insertValues = {deviceId, time.toString(storedTimeFormat), nowText(), valuesJsonText(values),
                        flagsJsonText(flags)};
    return storeRowOnce(row);
}

quint16 Api::saveTechnicalValues(qint64 deviceId, QDateTime time, const QVector<ostrel::ValueStruct> &values)
{
    if (!server || !server->database().isOpen())
        return 22;
    time = time.toUTC();
    const QString table = yearTable("TechnicalTable", time);
    const QString minute = time.toString(minuteFormat);
    RowStore row;
    row.lockKeys = {deviceId};
    row.testSql = QStringLiteral("SELECT \"Id\" FROM \"") + table + QStringLiteral("\" WHERE (\"DeviceId\"=?) AND ")
                  + minuteCondition("TechDate") + QStringLiteral(" LIMIT 1;");
    row.testValues = {deviceId, minute, minute};
    row.testFailCode = 132;
    row.duplicateCode = 203;
    row.insertSql = QStringLiteral("INSERT INTO \"") + table
                    + QStringLiteral("\" (\"DeviceId\", \"TechDate\", \"RecDate\", \"JsonVal\") "
                                     "VALUES (?, ?::timestamp, ?::timestamp, ?::json );");
    row.insertValues = {deviceId, time.toString(storedTimeFormat), nowText(), valuesJsonText(values)};
    return storeRowOnce(row);
}

quint16 Api::saveTmpDevValues(const wmbus::DevStruct &dev, QDateTime time,
                              const QVector<ostrel::ValueStruct> &values,
                              const QVector<ostrel::FlagStruct> &flags)
{
    if (!server || !server->database().isOpen())
        return 22;
    time = time.toUTC();
    // An address whose digits are not decimal has no "IdentNum".
    const qint64 ident = wmbus::WMBus::identNumToDecimal(dev.identNum);
    if (ident < 0) {
        emit server->toLog(velk::LogErr, tr("Ошибка при выполнении запроса: ") + ostrel::Ostrel::getErrorText(91));
        return 132;
    }
    const QString man = wmbus::WMBus::wordToManId(dev.manId);
    const QString minute = time.toString(minuteFormat);
    RowStore row;
    // The whole address in two 32-bit keys: manufacturer, type and version; the number.
    row.lockKeys = {qint32(quint32(dev.manId) << 16 | quint32(dev.devType) << 8 | dev.version),
                    qint32(dev.identNum)};
    row.testSql = QStringLiteral("SELECT \"Id\" FROM \"TmpDevTable\" WHERE (\"ManId\"=?) AND (\"IdentNum\"=?) "
                                 "AND (\"DevType\"=?) AND (\"Ver\"=?) AND ")
                  + minuteCondition("ArcDate") + QStringLiteral(" LIMIT 1;");
    row.testValues = {man, ident, int(dev.devType), int(dev.version), minute, minute};
    row.testFailCode = 132;
    row.duplicateCode = 28;
    row.insertSql = QStringLiteral("INSERT INTO \"TmpDevTable\" (\"ManId\", \"IdentNum\", \"DevType\", \"Ver\", "
                                   "\"ArcDate\", \"RecDate\", \"JsonVal\", \"JsonErr\") VALUES (?, ?, ?, ?, "
                                   "?::timestamp, ?::timestamp, ?::json, ?::json ) ;");
    row.insertValues = {man, ident, int(dev.devType), int(dev.version), time.toString(storedTimeFormat),
                        nowText(), valuesJsonText(values), flagsJsonText(flags)};
    return storeRowOnce(row);
}

void Api::deleteOldTmpDev()
{
    emit server->toLog(velk::LogInf, tr("Удаление старых записей из временной таблицы TmpDevTable."));
    // Counted from the reading time, not from the time of storing.
    const QString limit = QDateTime::currentDateTimeUtc().addDays(-tmpDevKeepDays).toString(storedTimeFormat);
    server->execTransactionQuery(QStringLiteral("DELETE FROM \"TmpDevTable\" WHERE (\"ArcDate\" < ?::timestamp);"),
                                 {limit});
}

quint16 Api::bindKortan(const QString &number, qint64 deviceId)
{
    QSqlDatabase db = server->database();
    if (!db.isOpen())
        return 22;
    // Under the device's lock, so two requests never give a device two task rows.
    if (!db.transaction()) {
        emit server->toLog(velk::LogErr, tr("Ошибка при выполнении запроса PostgreSql: ") + db.lastError().text());
        return 132;
    }
    QSqlQuery query(db);
    qint64 rowId = -1;
    quint16 code = server->execQuery(QStringLiteral("SELECT pg_advisory_xact_lock(?);"), {deviceId}, &query);
    if (code == 0)
        code = server->getIdFromTableWhere(QStringLiteral("TaskTable"), QStringLiteral("\"DeviceId\"=?"), {deviceId},
                                           rowId);
    if (code == 0) {
        if (rowId >= 0)
            code = server->execQuery(
                QStringLiteral("UPDATE \"TaskTable\" SET \"KortanNum\"=?::varchar where (\"Id\"=?);"),
                {number, rowId}, &query);
        else
            code = server->execQuery(QStringLiteral("INSERT INTO \"TaskTable\" (\"DeviceId\", \"KortanNum\", "
                                                    "\"JsonTask\") VALUES (?, ?::varchar, '[]'::json );"),
                                     {deviceId, number}, &query);
    }
    if (code != 0) {
        db.rollback();
        return code;
    }
    if (!db.commit()) {
        emit server->toLog(velk::LogErr, tr("Ошибка при выполнении запроса PostgreSql: ") + db.lastError().text());
        db.rollback();
        return 132;
    }
    return 0;
}

bool Api::updateKortanNum(const QString &number, const QList<long long> &deviceIds)
{
    bool result = true;
    for (const long long id : deviceIds)
        if (bindKortan(number, id) != 0)
            result = false;
    return result;
}

} // namespace kvel
