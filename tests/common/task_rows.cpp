/*
 * Inserts concentrator task rows into "DeviceTable" and "TaskTable" through TestDb and reads the
 * stored task JSON back; the "Id" from addDevice feeds addRow, whose "Id" feeds tasks.
 */
#include "task_rows.h"

#include <QVariant>

#include "testdb.h"

qint64 TaskRows::addDevice(QSqlDatabase db, const QString &manId, qint64 identNum, int version, int devType,
                           int status)
{
    // ModelId is always 0 here.
    return TestDb::insert(db,
                          QStringLiteral("INSERT INTO \"DeviceTable\" (\"DevType\", \"ManId\", \"IdentNum\", \"Ver\", "
                                         "\"ModelId\", \"Status\") VALUES (?, ?, ?, ?, 0, ?)"),
                          {devType, manId, identNum, version, status});
}

qint64 TaskRows::addRow(QSqlDatabase db, qint64 deviceId, const QString &kortan, const QString &jsonTask)
{
    // The server casts JsonTask to json, so malformed text fails the insert and gives -1.
    return TestDb::insert(db,
                          QStringLiteral("INSERT INTO \"TaskTable\" (\"DeviceId\", \"KortanNum\", \"JsonTask\") "
                                         "VALUES (?, ?, ?::json)"),
                          {deviceId, kortan, jsonTask});
}

QString TaskRows::tasks(QSqlDatabase db, qint64 rowId)
{
    // Read back in the server's text form of the json value; "<failed>" when the query fails.
    return TestDb::scalar(db, QStringLiteral("SELECT \"JsonTask\"::text FROM \"TaskTable\" WHERE \"Id\"=?"), {rowId})
        .toString();
}
