#pragma once
// The task protocol of concentrators without the database: the result packet
// of "taskresult", the rules by which stored task records are handed out and
// completed, and the two forms of the answer (JSON and bytes).
// Every function depends only on its arguments.
#include <QByteArray>
#include <QCoreApplication>
#include <QDate>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QVector>

#include "metering/wmbus.h"

namespace kvel {

// What a concentrator reports for one task.
struct TaskResultPacket
{
    wmbus::DevStruct dev;  // the meter the task was for
    quint32 taskId = 0;    // the record's "id", as the byte answer carried it
    quint8 result = 0;     // 0 success, else the failure code
};

// The meter of a "TaskTable" row as its "DeviceTable" row names it.
struct TaskDevice
{
    QString manId;
    qint64 identNum = 0;  // the decimal number of the eight BCD digits
    int version = 0;
    int devType = 0;
};

class TaskProtocol
{
    Q_DECLARE_TR_FUNCTIONS(kvel::TaskProtocol)

public:
    // Address, task id, result; bytes past these are ignored.
    static constexpr int packetSize = 13;
    // A task dated more days before the request is no longer handed out.
    static constexpr int windowDays = 90;

    // "DATA" of taskresult: 0, 161 when shorter than a packet, or the address's
    // code (14 manufacturer, 15 identification number). `trace` is the address's.
    static quint16 readResultPacket(const QByteArray &data, TaskResultPacket &packet, QString &trace);

    // A stored "JsonTask" text as its array; false when it is none.
    static bool readTasks(const QString &text, QJsonArray &tasks);
    // The compact text stored back.
    static QString tasksText(const QJsonArray &tasks);

    // The record's "id" as a 32-bit pattern: a whole number from -2^31 to
    // 2^32 - 1, so that the signed id of the byte answer and the unsigned one
    // of the result packet are the same task; 0 for anything else or none.
    static quint32 taskId(const QJsonValue &id);
    // "command" as a whole number, 255 when absent or not a whole number.
    static qint64 commandCode(const QJsonObject &task);

    // gettask's rules for one element: an object, in state 0 (a missing
    // "state" counts as 0), dated within the window before `requestDate`.
    static bool isQueued(const QJsonObject &task);
    static bool inWindow(const QJsonObject &task, const QDate &requestDate);
    // Indexes of the tasks to hand out, in array order: every one with `all`,
    // else the first. Elements that are not objects go to `notObjects`.
    static QVector<int> queuedTasks(const QJsonArray &tasks, const QDate &requestDate, bool all,
                                    QVector<int> *notObjects = nullptr);
    // State 1 and the send time ("yyyy-MM-dd HH:mm:ss") on the record at `index`.
    static void markSent(QJsonArray &tasks, int index, const QString &sendTime);

    // taskresult's search from the last element: the index of the record with
    // this id in state 1, -1 when there is none. `notObject` is set (and -1
    // returned) when an element that is not an object is met first.
    static int findSentTask(const QJsonArray &tasks, quint32 taskId, bool &notObject);
    // The outcome on the record at `index`: a success is removed unless bit 0
    // of "flags" keeps it (state 2); a failure gets state 3. A kept record gets
    // "error" and the answer time.
    static void applyResult(QJsonArray &tasks, int index, quint8 result, const QString &answerTime);

    // One value word of the byte answer: a whole 32-bit number when the
    // element converts to one (numbers rounded with halves upward, texts of a
    // whole number, booleans), else the single-precision bits of its number
    // value (0.0 for what is not a number). `isFloat` tells which.
    static quint32 valueWord(const QJsonValue &value, bool &isFloat);
    // The value words as the log shows them, each followed by "; ".
    static QString valuesText(const QJsonArray &values);

    // The answer's task: "id" and "command" as stored, "values" when not empty.
    static QJsonObject answerTask(const QJsonObject &task);
    // The answer's device with its handed-out tasks.
    static QJsonObject answerDevice(const TaskDevice &device, const QJsonArray &tasks);
    // The byte answer of one task: manufacturer, identification number,
    // version, type, id, command, then a word per value.
    static QByteArray answerBytes(const TaskDevice &device, const QJsonObject &task);

    // "ManId identNum VV TT" of the log.
    static QString deviceText(const TaskDevice &device);
    // "Найдена команда: id=..., command=... - text[, values=...]".
    static QString foundText(const QJsonObject &task);
};

} // namespace kvel
