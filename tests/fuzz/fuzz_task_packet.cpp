// The task protocol over arbitrary bytes: the first 13 bytes (when there are
// that many) as a taskresult packet, the whole input and the rest as a stored
// "JsonTask" text walked by every rule of gettask and taskresult.
#include <cstddef>
#include <cstdint>

#include <QByteArray>
#include <QDate>
#include <QJsonArray>
#include <QString>

#include "device_api/task_protocol.h"
#include "qt_json_leak.h"

namespace {

void walkTasks(const QByteArray &text, const kvel::TaskResultPacket &packet)
{
    QJsonArray tasks;
    if (!kvel::TaskProtocol::readTasks(QString::fromUtf8(text), tasks))
        return;
    const QDate today(2024, 6, 1);
    const kvel::TaskDevice device{QStringLiteral("QZV"), 12345678, 1, 7};
    for (const bool all : {false, true}) {
        QVector<int> notObjects;
        const QVector<int> queued = kvel::TaskProtocol::queuedTasks(tasks, today, all, &notObjects);
        QJsonArray answer;
        for (const int i : queued) {
            if (i < 0 || i >= tasks.size() || !tasks.at(i).isObject())
                __builtin_trap();
            const QJsonObject task = tasks.at(i).toObject();
            const QByteArray bytes = kvel::TaskProtocol::answerBytes(device, task);
            // 13 bytes and one word per value: nothing more, nothing less.
            if (bytes.size() != 13 + 4 * task.value(QStringLiteral("value")).toArray().size())
                __builtin_trap();
            kvel::TaskProtocol::foundText(task);
            answer.append(kvel::TaskProtocol::answerTask(task));
        }
        kvel::TaskProtocol::answerDevice(device, answer);
        QJsonArray marked = tasks;
        for (const int i : queued)
            kvel::TaskProtocol::markSent(marked, i, QStringLiteral("2024-06-01 12:00:00"));
        kvel::TaskProtocol::tasksText(marked);
    }
    bool notObject = false;
    const int index = kvel::TaskProtocol::findSentTask(tasks, packet.taskId, notObject);
    if (index >= tasks.size() || (notObject && index != -1))
        __builtin_trap();
    if (index >= 0) {
        const int before = tasks.size();
        kvel::TaskProtocol::applyResult(tasks, index, packet.result, QStringLiteral("2024-06-01 12:00:00"));
        if (tasks.size() != before && tasks.size() != before - 1)
            __builtin_trap();
    }
    kvel::TaskProtocol::tasksText(tasks);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A copy of exactly the input length: a read past the end is a sanitizer report.
    const QByteArray input(reinterpret_cast<const char *>(data), int(size));
    kvel::TaskResultPacket packet;
    QString trace;
    const quint16 code = kvel::TaskProtocol::readResultPacket(input, packet, trace);
    if ((size < 13) != (code == 161))
        __builtin_trap();
    walkTasks(input, packet);
    if (size > 13)
        walkTasks(input.mid(13), packet);
    return 0;
}
