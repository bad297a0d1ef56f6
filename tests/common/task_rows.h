#pragma once
// Task rows of concentrators as the tests seed them ("DeviceTable" and
// "TaskTable") and read them back.
#include <QSqlDatabase>
#include <QString>

class TaskRows
{
public:
    // A meter row; `identNum` is the decimal number of its eight BCD digits. Its "Id".
    static qint64 addDevice(QSqlDatabase db, const QString &manId, qint64 identNum, int version, int devType,
                            int status = 0);
    // The task row of `deviceId` served by concentrator `kortan`, "JsonTask"
    // stored as the text given. Its "Id".
    static qint64 addRow(QSqlDatabase db, qint64 deviceId, const QString &kortan, const QString &jsonTask);
    // The stored "JsonTask" text of a row ("<none>" when it is gone).
    static QString tasks(QSqlDatabase db, qint64 rowId);
};
