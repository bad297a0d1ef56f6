// Reading storage: archive, technical and unregistered-device rows, their
// clean-up, and the binding of devices to a concentrator.
#include "device_api/api.h"

#include <QJsonDocument>
#include <QSqlQuery>
#include <QMap>
#include <QSet>
#include <QSqlRecord>

#include "foundation/convert.h"
#include "metering/wmbus.h"

namespace kvel {

namespace {

const QString minuteFormat = QStringLiteral("yyyy-MM-dd HH:mm");
const int tmpDevKeepDays = 30;

// The kinds of stored row: where it goes and what the duplicate test answers.
struct RowKind
{
    const char *table;       // a yearly table gets the reading's year appended
    bool yearly;
    const char *timeColumn;
    bool withFlags;          // "JsonErr" is stored too
    quint16 testFailCode;    // the duplicate test (or its lock) failed
    quint16 duplicateCode;   // a row for the key and minute exists
};
const RowKind archiveRow{"ArchiveTable", true, "ArcDate", true, ostrel::ErrArchiveQuery, ostrel::ErrArchiveRecordExists};
const RowKind technicalRow{"TechnicalTable", true, "TechDate", false, ostrel::ErrQueryFailed, ostrel::ErrRecordExists};
const RowKind tmpDevRow{"TmpDevTable", false, "ArcDate", true, ostrel::ErrQueryFailed, ostrel::ErrArchiveRecordExists};
// The same row for a block of "devval": a failure is answered as the archive
// row's of a registered meter, so that the sender sends the block again.
const RowKind tmpDevBlockRow{"TmpDevTable", false, "ArcDate", true, ostrel::ErrArchiveQuery,
                             ostrel::ErrArchiveRecordExists};

// Whose row it is: its key columns with their values, and the advisory-lock key.
struct RowKey
{
    QVector<const char *> columns;
    QVariantList values;
    qint64 lockKey;
};

QString quoted(const char *column)
{
    return QLatin1Char('"') + QLatin1String(column) + QLatin1Char('"');
}

// One row per key and minute of the reading. The minute is [minute, minute + 1 min):
// the same rows as comparing to_char(..., 'YYYY-MM-DD HH24:MI'), with the time
// column's index usable. The duplicate test and the insert run in one
// transaction under the key's lock, so two requests with the same reading store it
// once. 0 when the row was written.
quint16 storeRow(ostrel::HttpOstrelServer *server, const RowKind &kind, const RowKey &key, QDateTime time,
                 const QVector<ostrel::ValueStruct> &values, const QVector<ostrel::FlagStruct> &flags)
{
    if (!server || !server->db().isOpen())
        return ostrel::ErrNoDbConnection;
    ostrel::Database &db = server->db();
    time = time.toUTC();
    // A yearly table name holds only the reading's year as digits.
    const QString table = QLatin1String(kind.table) + (kind.yearly ? QString::number(time.date().year()) : QString());
    const QString minute = time.toString(minuteFormat);

    QString where;
    QString columns;
    QString marks;
    for (const char *column : key.columns) {
        where += QLatin1Char('(') + quoted(column) + QStringLiteral("=?) AND ");
        columns += quoted(column) + QStringLiteral(", ");
        marks += QStringLiteral("?, ");
    }
    const QString timeColumn = quoted(kind.timeColumn);
    const QString minuteRows = QStringLiteral("FROM \"") + table + QStringLiteral("\" WHERE ") + where + QLatin1Char('(')
                               + timeColumn + QStringLiteral(">=?::timestamp) AND (") + timeColumn
                               + QStringLiteral("<?::timestamp + interval '1 minute')");
    const QString testSql = QStringLiteral("SELECT \"Id\" ") + minuteRows + QStringLiteral(" LIMIT 1;");
    const QVariantList testValues = key.values + QVariantList{minute, minute};

    const QString into = QStringLiteral("INSERT INTO \"") + table + QStringLiteral("\" (") + columns + timeColumn
                         + QStringLiteral(", \"RecDate\", \"JsonVal\"") + (kind.withFlags ? QStringLiteral(", \"JsonErr\")") : QStringLiteral(")"));
    const QString rowMarks = marks + QStringLiteral("?::timestamp, ?::timestamp, ?::json")
                             + (kind.withFlags ? QStringLiteral(", ?::json") : QString());
    const QString insertSql = into + QStringLiteral(" VALUES (") + rowMarks + QStringLiteral(");");
    QVariantList insertValues = key.values
                                + QVariantList{time.toString(ostrel::DateTimeFormat),
                                               QDateTime::currentDateTimeUtc().toString(ostrel::DateTimeFormat),
                                               Api::valuesJsonText(values)};
    if (kind.withFlags)
        insertValues << Api::flagsJsonText(flags);
    // Test and insert in one statement: a row comes back when it was stored.
    const QString testedInsertSql = into + QStringLiteral(" SELECT ") + rowMarks + QStringLiteral(" WHERE NOT EXISTS (SELECT 1 ")
                                    + minuteRows + QStringLiteral(") RETURNING \"Id\";");

    // The lock is a statement of its own, so the duplicate test that follows
    // (a new snapshot under read committed) sees the row of the previous holder.
    bool statementFailed = false;
    quint16 code = db.lockedTransaction(
        {key.lockKey},
        {[&]() -> quint16 {
            // A row comes back when it was stored, none when one of the minute is there.
            const ostrel::Lookup stored =
                db.lookup(testedInsertSql, insertValues + testValues, ostrel::DbErrorLine::Silent);
            statementFailed = stored.isFailed();
            return stored.code(kind.duplicateCode);
        }},
        kind.testFailCode);
    // A failure of the one statement is told apart by running its two parts
    // alone: the code and the error line are those of the part that fails.
    if (statementFailed)
        code = db.lockedTransaction(
            {key.lockKey},
            {[&]() -> quint16 {
                 const ostrel::Lookup there = db.lookup(testSql, testValues, ostrel::DbErrorLine::Plain);
                 if (there.isFailed())
                     return kind.testFailCode;
                 return there.isFound() ? kind.duplicateCode : quint16(ostrel::ErrOk);
             },
             [&] { return db.exec(insertSql, insertValues); }},
            kind.testFailCode);
    return code;
}

// The row of an unregistered device, its key the address.
quint16 storeTmpDevRow(ostrel::HttpOstrelServer *server, const RowKind &kind, const wmbus::DevStruct &dev,
                       QDateTime time, const QVector<ostrel::ValueStruct> &values,
                       const QVector<ostrel::FlagStruct> &flags)
{
    if (!server || !server->db().isOpen())
        return ostrel::ErrNoDbConnection;
    // An address whose digits are not decimal has no "IdentNum".
    const qint64 ident = wmbus::WMBus::identNumToDecimal(dev.identNum);
    if (ident < 0) {
        emit server->toLog(velk::LogErr, Api::tr("Ошибка при выполнении запроса: ")
                                             + ostrel::Ostrel::getErrorText(ostrel::ErrBadIdentNum));
        return ostrel::ErrQueryFailed;
    }
    return storeRow(server, kind,
                    {{"ManId", "IdentNum", "DevType", "Ver"},
                     {wmbus::WMBus::wordToManId(dev.manId), ident, int(dev.devType), int(dev.version)},
                     wmbus::WMBus::addressKey(dev)},
                    time, values, flags);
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

QVector<int> Api::storeArchiveBatch(const QVector<DevValBlock> &blocks)
{
    QVector<int> codes(blocks.size(), -1);
    ostrel::Database &db = server->db();
    // By year, the rows in block order.
    QMap<int, QVector<int>> byYear;
    for (int i = 0; i < blocks.size(); ++i) {
        const DevValBlock &b = blocks.at(i);
        if (b.toStore && b.deviceId >= 0 && !b.master && !(b.values.isEmpty() && b.techValues.isEmpty()))
            byYear[b.time.toUTC().date().year()].append(i);
    }
    const QString now = QDateTime::currentDateTimeUtc().toString(ostrel::DateTimeFormat);
    for (auto year = byYear.cbegin(); year != byYear.cend(); ++year) {
        if (year.value().size() < 2)
            continue;  // one row goes the usual way
        // A yearly table name holds only the reading's year as digits.
        const QString table = QStringLiteral("\"ArchiveTable") + QString::number(year.key()) + QLatin1Char('"');
        QVector<qint64> ids;
        QStringList times, jsonValues, jsonFlags, keys;
        for (const int i : year.value()) {
            const DevValBlock &b = blocks.at(i);
            const QDateTime time = b.time.toUTC();
            ids << b.deviceId;
            times << time.toString(ostrel::DateTimeFormat);
            jsonValues << valuesJsonText(b.values);
            jsonFlags << flagsJsonText(b.flags);
            keys << QString::number(b.deviceId) + QLatin1Char('|') + time.toString(minuteFormat);
        }
        // The same one row per device and minute as a row stored alone: of the
        // request's own rows of one minute the first; none where one is stored.
        const QString sql =
            QStringLiteral("WITH v AS (SELECT v.*, date_trunc('minute', v.at) AS minute FROM unnest(?::bigint[], "
                           "?::timestamp[], ?::text[], ?::text[]) WITH ORDINALITY AS v(dev, at, val, err, o)), "
                           "m AS (SELECT DISTINCT ON (dev, minute) * FROM v ORDER BY dev, minute, o) "
                           "INSERT INTO ")
            + table
            + QStringLiteral(" (\"DeviceId\", \"ArcDate\", \"RecDate\", \"JsonVal\", \"JsonErr\") "
                             "SELECT m.dev, m.at, ?::timestamp, m.val::json, m.err::json FROM m WHERE NOT EXISTS "
                             "(SELECT 1 FROM ")
            + table
            + QStringLiteral(" t WHERE (t.\"DeviceId\"=m.dev) AND (t.\"ArcDate\">=m.minute) AND "
                             "(t.\"ArcDate\"<m.minute + interval '1 minute')) "
                             "RETURNING \"DeviceId\", to_char(\"ArcDate\", 'YYYY-MM-DD HH24:MI')");
        QSqlQuery query(server->database());
        if (db.exec(sql,
                    {ostrel::Database::arrayLiteral(ids), ostrel::Database::arrayLiteral(times),
                     ostrel::Database::arrayLiteral(jsonValues), ostrel::Database::arrayLiteral(jsonFlags), now},
                    &query)
            != 0)
            return codes;
        QSet<QString> stored;
        while (query.next())
            stored.insert(query.value(0).toString() + QLatin1Char('|') + query.value(1).toString());
        for (int k = 0; k < keys.size(); ++k)
            codes[year.value().at(k)] = stored.remove(keys.at(k)) ? ostrel::ErrOk : ostrel::ErrArchiveRecordExists;
    }
    return codes;
}

quint16 Api::saveArchiveValues(qint64 deviceId, QDateTime time, const QVector<ostrel::ValueStruct> &values,
                               const QVector<ostrel::FlagStruct> &flags)
{
    return storeRow(server, archiveRow, {{"DeviceId"}, {deviceId}, deviceId}, time, values, flags);
}

quint16 Api::saveTechnicalValues(qint64 deviceId, QDateTime time, const QVector<ostrel::ValueStruct> &values)
{
    return storeRow(server, technicalRow, {{"DeviceId"}, {deviceId}, deviceId}, time, values, {});
}

Stored Api::storeTechnicalRow(qint64 deviceId, const QDateTime &time, const QVector<ostrel::ValueStruct> &techValues)
{
    if (techValues.isEmpty())
        return {};
    emit server->toLog(velk::LogInf, tr("   Сохранение технологических данных в PostgreSql."));
    const quint16 code = saveTechnicalValues(deviceId, time, techValues);
    if (code == ostrel::ErrOk)
        return {code, 1};
    logCode(tr("   Ошибка: "), code);
    // A row of the minute is there already: nothing is lost. Any other failure
    // must not be answered as stored; the sender's resend then brings the
    // technical values and the readings again, and both are stored.
    return {code == ostrel::ErrRecordExists ? quint16(ostrel::ErrOk) : code, 0};
}

quint16 Api::saveTmpDevValues(const wmbus::DevStruct &dev, QDateTime time,
                              const QVector<ostrel::ValueStruct> &values,
                              const QVector<ostrel::FlagStruct> &flags)
{
    return storeTmpDevRow(server, tmpDevRow, dev, time, values, flags);
}

void Api::logTmpDevCode(quint16 code)
{
    if (code == ostrel::ErrOk)
        emit server->toLog(velk::LogInf, tr("   Сохранено во временную таблицу TmpDevTable."));
    else
        logCode(tr("   Ошибка при сохранении во временную таблицу: "), code);
}

Stored Api::storeUnregisteredBlock(const DevValBlock &block)
{
    const quint16 code = storeTmpDevRow(server, tmpDevBlockRow, block.dev, block.time, block.values, block.flags);
    logTmpDevCode(code);
    // The reading is kept, now or by an earlier request of its minute: 27 as
    // ever. Else the failure, so that the block is sent again.
    const bool kept = code == ostrel::ErrOk || code == ostrel::ErrArchiveRecordExists;
    return {kept ? block.code : code, code == ostrel::ErrOk ? 1 : 0};
}

void Api::deleteOldTmpDev()
{
    emit server->toLog(velk::LogInf, tr("Удаление старых записей из временной таблицы TmpDevTable."));
    // Counted from the reading time, not from the time of storing.
    const QString limit =
        QDateTime::currentDateTimeUtc().addDays(-tmpDevKeepDays).toString(ostrel::DateTimeFormat);
    // One statement is a transaction of its own: no BEGIN and COMMIT around it.
    if (server->db().isOpen())
        server->db().exec(QStringLiteral("DELETE FROM \"TmpDevTable\" WHERE (\"ArcDate\" < ?::timestamp);"), {limit});
}

bool Api::updateKortanNum(const QString &number, const QList<long long> &deviceIds)
{
    if (!server || !server->db().isOpen())
        return deviceIds.isEmpty();
    ostrel::Database &db = server->db();
    bool result = true;
    for (const long long deviceId : deviceIds) {
        // Under the device's lock, so two requests never give a device two task rows.
        qint64 rowId = -1;
        const quint16 code = db.lockedTransaction(
            {deviceId},
            {[&] {
                 return server->getIdFromTableWhere(QStringLiteral("TaskTable"), QStringLiteral("\"DeviceId\"=?"),
                                                    {deviceId}, rowId);
             },
             [&] {
                 return rowId >= 0
                            ? db.exec(QStringLiteral("UPDATE \"TaskTable\" SET \"KortanNum\"=?::varchar where (\"Id\"=?);"),
                                      {number, rowId})
                            : db.exec(QStringLiteral("INSERT INTO \"TaskTable\" (\"DeviceId\", \"KortanNum\", "
                                                     "\"JsonTask\") VALUES (?, ?::varchar, '[]'::json );"),
                                      {deviceId, number});
             }});
        if (code != 0)
            result = false;
    }
    return result;
}

} // namespace kvel
