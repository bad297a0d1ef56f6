// Commands "gettask" and "taskresult": concentrators fetch the pending tasks of
// their meters and report how each one went.
// A "TaskTable" row is read, changed and written back under its row lock
// (taken by the row's id: the listing query with DISTINCT cannot lock), and
// the array is read again under that lock, so concurrent requests of one
// concentrator never hand a task out twice, never lose a result and never
// bring a finished task back. The rows one gettask changes are changed in one
// transaction, so that no task is marked sent without the answer that hands
// it out; they are locked in the listing's order, and a deadlock with a
// request that listed them otherwise fails one of the two, which asks again.
#include "device_api/api.h"

#include <QSqlRecord>

#include <algorithm>

#include "device_api/task_protocol.h"
#include "foundation/convert.h"

namespace kvel {

namespace {

// The task rows of a concentrator's status-0 devices with the devices' addresses.
const QString rowsSql = QStringLiteral(
    "SELECT DISTINCT t.\"Id\", t.\"DeviceId\", (t.\"JsonTask\"::varchar) AS \"JsonTask\", d.\"DevType\", "
    "d.\"ManId\", d.\"IdentNum\", d.\"Ver\" FROM \"TaskTable\" t, \"DeviceTable\" d WHERE (t.\"KortanNum\"=?) "
    "AND (t.\"DeviceId\"=d.\"Id\") AND (d.\"Status\"=0)");
const QString listSql = rowsSql + QStringLiteral(" LIMIT 1000;");
const QString deviceSql = rowsSql
                          + QStringLiteral(" AND (d.\"DevType\"=?) AND (d.\"ManId\"=?) AND (d.\"IdentNum\"=?) "
                                           "AND (d.\"Ver\"=?) LIMIT 1;");
// The row read again under its lock; a row bound to another concentrator
// meanwhile is no longer this one's.
const QString lockSql = QStringLiteral("SELECT (\"JsonTask\"::varchar) AS \"JsonTask\" FROM \"TaskTable\" "
                                       "WHERE (\"Id\"=?) AND (\"KortanNum\"=?) FOR UPDATE;");
const QString updateSql = QStringLiteral("UPDATE \"TaskTable\" SET \"JsonTask\"=?::json WHERE (\"Id\"=?);");

struct TaskRow
{
    qint64 id = 0;
    TaskDevice device;
    QString json;
};

QVector<TaskRow> readRows(QSqlQuery &query)
{
    QVector<TaskRow> rows;
    while (query.next()) {
        const QSqlRecord record = query.record();
        TaskRow row;
        ostrel::Database::intValue(record, QStringLiteral("Id"), row.id);
        // "IdentNum" is numeric: read as a whole number, never as text.
        ostrel::Database::intValue(record, QStringLiteral("IdentNum"), row.device.identNum);
        row.device.manId = record.value(QStringLiteral("ManId")).toString();
        row.device.version = record.value(QStringLiteral("Ver")).toInt();
        row.device.devType = record.value(QStringLiteral("DevType")).toInt();
        row.json = record.value(QStringLiteral("JsonTask")).toString();
        rows.append(row);
    }
    return rows;
}

// The row's array under its lock: 0 (found false when the row is gone) or 132.
quint16 lockRow(ostrel::Database &db, qint64 rowId, const QString &kortan, QString &json, bool &found)
{
    QSqlQuery query(db.connection());
    const quint16 code = db.exec(lockSql, {rowId, kortan}, &query);
    if (code != 0)
        return code;
    found = query.next();
    if (found)
        json = query.value(0).toString();
    return 0;
}

// A row's array as listed, read once: whether it reads, whether a task of it
// is due (only such a row is locked), and the elements that are no objects.
struct Listed
{
    bool readable = false;
    bool due = false;
    QVector<int> notObjects;
};

QVector<Listed> listedArrays(const QVector<TaskRow> &rows, const QDate &requestDate)
{
    QVector<Listed> out;
    out.reserve(rows.size());
    for (const TaskRow &row : rows) {
        Listed listed;
        QJsonArray tasks;
        listed.readable = TaskProtocol::readTasks(row.json, tasks);
        listed.due = listed.readable
                     && !TaskProtocol::queuedTasks(tasks, requestDate, false, &listed.notObjects).isEmpty();
        out.append(listed);
    }
    return out;
}

// What one gettask hands out: the devices of the JSON answer, the task of the byte answer.
struct HandedOut
{
    QJsonArray devices;
    QByteArray bytes;
};

// The due tasks of the rows marked sent, each row under its lock, in the open
// transaction: what the answer hands out, or the code of a failed statement.
quint16 handOut(ostrel::HttpOstrelServer *server, const QVector<TaskRow> &rows, const QVector<Listed> &listed,
                const QString &kortan, bool json, bool all, HandedOut &out)
{
    ostrel::Database &db = server->db();
    const QString sendTime = QDateTime::currentDateTimeUtc().toString(ostrel::DateTimeFormat);
    const QDate requestDate = server->startDateTime.toUTC().date();
    const QString noTasks = Api::tr("Нет заданий на выполнение.");
    const QString unreadable = Api::tr("Ошибка при чтении списка заданий Json.");
    const auto logNotObjects = [server](const QVector<int> &indexes) {
        for (const int i : indexes)
            emit server->toLog(velk::LogErr, Api::tr("Ошибка при чтении строки ") + QString::number(i));
    };
    for (int r = 0; r < rows.size(); ++r) {
        const TaskRow &row = rows.at(r);
        emit server->toLog(velk::LogInf,
                           Api::tr("Проверка очереди заданий для устройства: ") + TaskProtocol::deviceText(row.device));
        if (!listed.at(r).readable) {
            emit server->toLog(velk::LogErr, unreadable);
            continue;
        }
        // A row without a queued task as listed is not worth its lock.
        if (!listed.at(r).due) {
            logNotObjects(listed.at(r).notObjects);
            emit server->toLog(velk::LogInf, noTasks);
            continue;
        }
        // The array again under the row's lock: another request may have handed its tasks out.
        QString lockedJson;
        bool found = false;
        QJsonArray tasks;
        if (const quint16 code = lockRow(db, row.id, kortan, lockedJson, found))
            return code;
        if (!found) {
            emit server->toLog(velk::LogInf, noTasks);
            continue;
        }
        if (!TaskProtocol::readTasks(lockedJson, tasks)) {
            emit server->toLog(velk::LogErr, unreadable);
            continue;
        }
        QVector<int> notObjects;
        const QVector<int> sent = TaskProtocol::queuedTasks(tasks, requestDate, all, &notObjects);
        logNotObjects(notObjects);
        if (sent.isEmpty()) {
            emit server->toLog(velk::LogInf, noTasks);
            continue;
        }
        for (const int i : sent) {
            emit server->toLog(velk::LogInf, TaskProtocol::foundText(tasks.at(i).toObject()));
            TaskProtocol::markSent(tasks, i, sendTime);
        }
        emit server->toLog(velk::LogInf, Api::tr("Обновление статуса заданий в БД."));
        if (const quint16 code = db.exec(updateSql, {TaskProtocol::tasksText(tasks), row.id}))
            return code;

        if (!json) {
            out.bytes = TaskProtocol::answerBytes(row.device, tasks.at(sent.first()).toObject());
            return 0;
        }
        QJsonArray answerTasks;
        for (const int i : sent)
            answerTasks.append(TaskProtocol::answerTask(tasks.at(i).toObject()));
        out.devices.append(TaskProtocol::answerDevice(row.device, answerTasks));
        if (!all)
            return 0;
    }
    return 0;
}

} // namespace

bool Api::cmd_GetTask()
{
    // Presence decides, whatever the value, an empty one included.
    const auto present = [this](const char *name) {
        return server->requestParameter(QLatin1String(name)).isValid();
    };
    const bool json = present("json") || present("JSON");
    const QString kortan = readKortanStr();
    if (const quint16 code = kortanCode(kortan)) {
        server->setErrorCode(code);
        return false;
    }
    ostrel::Database &db = server->db();
    if (!db.isOpen()) {
        server->setErrorCode(ostrel::ErrNoDbConnection);
        return false;
    }
    // Every task of every device only in a JSON answer; the byte answer holds one.
    const bool all = json && (present("all") || present("ALL"));

    emit server->toLog(velk::LogInf, tr("Получение списка приборов из БД"));
    QSqlQuery query(db.connection());
    // A failed listing is no "nothing due": the concentrator is told to ask again.
    if (const quint16 code = db.exec(listSql, {kortan}, &query)) {
        server->setErrorCode(code);
        return false;
    }
    // All rows first: the statements of each row run on the same connection.
    const QVector<TaskRow> rows = readRows(query);
    query.finish();
    if (rows.isEmpty()) {
        server->setErrorCode(ostrel::ErrNoConcentratorDevices);
        return false;
    }

    // The rows are marked in one transaction, committed before the answer is
    // built: a task is marked sent only when the answer hands it out, and a
    // row that cannot be read or stored back fails the request instead of
    // passing for a row with nothing due.
    // Without a row due no statement follows, and no transaction is needed.
    const QVector<Listed> listed = listedArrays(rows, server->startDateTime.toUTC().date());
    const bool due = std::any_of(listed.cbegin(), listed.cend(), [](const Listed &row) { return row.due; });
    HandedOut out;
    const auto step = [&] { return handOut(server, rows, listed, kortan, json, all, out); };
    const quint16 code = due ? db.lockedTransaction({}, {step}) : step();
    if (code != 0) {
        logCode(tr("Ошибка: "), code);
        server->setErrorCode(code);
        return false;
    }
    if (json)
        server->responseData = out.devices;
    else
        server->responseBin = out.bytes;
    server->setErrorCode(ostrel::ErrOk);
    return true;
}

bool Api::cmd_TaskResult()
{
    const QString kortan = readKortanStr();
    if (const quint16 code = kortanCode(kortan)) {
        server->setErrorCode(code);
        return false;
    }
    QByteArray data;
    if (!requireData(data, TaskProtocol::packetSize))
        return false;

    emit server->toLog(velk::LogInf, tr("Разбор пакета данных:"));
    TaskResultPacket packet;
    QString trace;
    quint16 code = TaskProtocol::readResultPacket(data, packet, trace);
    if (!trace.isEmpty())
        emit server->toLog(velk::LogInf, trace);
    if (code != 0) {
        server->setErrorCode(code);
        return false;
    }
    emit server->toLog(velk::LogInf, tr("   TaskId: ") + velk::Convert::intToHex(packet.taskId, 8, true));
    emit server->toLog(velk::LogInf, tr("   Результат: ") + velk::Convert::intToHex(packet.result, 2, true)
                                         + QStringLiteral(" - ") + ostrel::Ostrel::getTaskErrorText(packet.result));
    emit server->toLog(velk::LogInf, tr("Проверка очереди заданий для устройства"));

    ostrel::Database &db = server->db();
    QSqlQuery query(db.connection());
    // A failed selection is a failure: the concentrator sends the result again.
    code = db.exec(deviceSql,
                   {kortan, int(packet.dev.devType), wmbus::WMBus::wordToManId(packet.dev.manId),
                    wmbus::WMBus::identNumToDecimal(packet.dev.identNum), int(packet.dev.version)},
                   &query);
    if (code != 0) {
        server->setErrorCode(code);
        return false;
    }
    const QVector<TaskRow> rows = readRows(query);
    query.finish();
    if (rows.isEmpty()) {
        server->setErrorCode(ostrel::ErrNoConcentratorDevices);
        return false;
    }
    const qint64 rowId = rows.first().id;
    const QString answerTime = server->startDateTime.toUTC().toString(ostrel::DateTimeFormat);

    QString json;
    bool found = false;
    code = db.lockedTransaction(
        {}, {[&]() -> quint16 {
                 const quint16 lockCode = lockRow(db, rowId, kortan, json, found);
                 if (lockCode != 0)
                     return lockCode;
                 return found ? quint16(ostrel::ErrOk) : quint16(ostrel::ErrNoConcentratorDevices);
             },
             [&]() -> quint16 {
                 QJsonArray tasks;
                 if (!TaskProtocol::readTasks(json, tasks))
                     return ostrel::ErrBadJson;
                 bool notObject = false;
                 const int index = TaskProtocol::findSentTask(tasks, packet.taskId, notObject);
                 if (notObject)
                     return ostrel::ErrBadJson;
                 if (index >= 0)
                     TaskProtocol::applyResult(tasks, index, packet.result, answerTime);
                 emit server->toLog(velk::LogInf, tr("Обновление статуса заданий в БД."));
                 return db.exec(updateSql, {TaskProtocol::tasksText(tasks), rowId});
             }});
    server->setErrorCode(code);
    return code == 0;
}

} // namespace kvel
