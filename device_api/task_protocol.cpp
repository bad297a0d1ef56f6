// The concentrators' task protocol: the queued tasks of a device, the byte
// answer that hands one out and the result packet that completes it.
#include "device_api/task_protocol.h"

#include <QDateTime>
#include <QJsonDocument>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "foundation/convert.h"
#include "metering/ostrel_global.h"

namespace kvel {

namespace {

// Works on concentrator task lists kept as JSON arrays of task objects: readTasks parses the
// stored text, queuedTasks picks the queued elements inside the date window, markSent stamps them,
// and answerTask, answerDevice and answerBytes build the answer that hands them out. A later
// result packet, decoded by readResultPacket, is matched to its record by findSentTask and settled
// by applyResult, and tasksText writes the array back. Writers and readers share the key and state
// constants below, so a record stamped by markSent is the one findSentTask finds. Every function
// works on its arguments alone.
const QString idKey = QStringLiteral("id");
const QString commandKey = QStringLiteral("command");
const QString valueKey = QStringLiteral("value");
const QString valuesKey = QStringLiteral("values");
const QString stateKey = QStringLiteral("state");
const QString dateStartKey = QStringLiteral("dateStart");
const QString dateSendKey = QStringLiteral("dateSend");
const QString dateAnswerKey = QStringLiteral("dateAnswer");
const QString errorKey = QStringLiteral("error");
const QString flagsKey = QStringLiteral("flags");

// A record without a start date is never due: it lies far outside the window.
const QString missingDateStart = QStringLiteral("2000-01-01 00:00:00");

// Result packet layout: bytes 0-7 are the address, 8-11 the task id (low byte first) and 12 the
// result, which makes the 13 bytes of packetSize.
const int addressSize = 8;
const int idOffset = 8;
const int resultOffset = 12;
// Stands for an absent or non-whole "command", so the byte answer then carries 0xFF.
const quint8 noCommand = 255;

// Stored as the JSON number "state"; only the numbers 0 and 1 are tested when searching, and 2 and
// 3 are only ever written.
enum TaskState { StateQueued = 0, StateSent = 1, StateDone = 2, StateFailed = 3 };

// A JSON number that is a whole number within 64 bits.
bool wholeNumber(const QJsonValue &value, qint64 &out)
{
    if (!value.isDouble())
        return false;
    const double d = value.toDouble();
    // 2^63 itself does not fit: the bound is exclusive.
    if (!std::isfinite(d) || d != std::floor(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
        return false;
    out = qint64(d);
    return true;
}

bool isNumber(const QJsonValue &value, double number)
{
    // The comparison is exact and type-strict: the text "1" or the boolean true never matches
    // state 1.
    return value.isDouble() && value.toDouble() == number;
}

bool fitsInt32(double value)
{
    return value >= double(std::numeric_limits<qint32>::min()) && value <= double(std::numeric_limits<qint32>::max());
}

void appendLittleEndian(QByteArray &out, quint32 value, int bytes)
{
    // Low byte first: 0x12345678 with 4 bytes gives 78 56 34 12, and with 2 bytes only the low 16
    // bits, 78 56.
    for (int i = 0; i < bytes; ++i)
        out.append(char((value >> (8 * i)) & 0xFF));
}

// "yyyy-MM-dd HH:mm:ss" read as UTC: a local reading would lose the hour that
// a clock change skips.
QDate utcDate(const QString &text)
{
    // The appended 'Z' is read by the 't' zone field; text that does not match the format gives an
    // invalid date.
    return QDateTime::fromString(text + QLatin1Char('Z'), ostrel::DateTimeFormat + QLatin1Char('t')).date();
}

} // namespace

quint16 TaskProtocol::readResultPacket(const QByteArray &data, TaskResultPacket &packet, QString &trace)
{
    trace.clear();
    if (data.size() < packetSize)
        return ostrel::ErrDataSize;
    const quint16 code = ostrel::Ostrel::readDeviceFromArray(data.left(addressSize), packet.dev, trace);
    if (code != 0)
        return code;
    // Read as unsigned bytes so that bytes above 0x7F do not sign-extend into the id.
    const auto *d = reinterpret_cast<const quint8 *>(data.constData());
    // Example: bytes 01 00 00 80 give 0x80000001.
    packet.taskId = quint32(d[idOffset]) | quint32(d[idOffset + 1]) << 8 | quint32(d[idOffset + 2]) << 16
                    | quint32(d[idOffset + 3]) << 24;
    packet.result = d[resultOffset];
    return 0;
}

bool TaskProtocol::readTasks(const QString &text, QJsonArray &tasks)
{
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    // A parse error gives a null document, and a top-level object is refused as well.
    if (doc.isNull() || !doc.isArray())
        return false;
    tasks = doc.array();
    return true;
}

QString TaskProtocol::tasksText(const QJsonArray &tasks)
{
    return QString::fromUtf8(QJsonDocument(tasks).toJson(QJsonDocument::Compact));
}

quint32 TaskProtocol::taskId(const QJsonValue &id)
{
    qint64 n = 0;
    // A negative id keeps its two's-complement pattern: -1 and 4294967295 both give 0xFFFFFFFF and
    // so name the same task.
    if (!wholeNumber(id, n) || n < qint64(std::numeric_limits<qint32>::min())
        || n > qint64(std::numeric_limits<quint32>::max()))
        return 0;
    return quint32(n);
}

qint64 TaskProtocol::commandCode(const QJsonObject &task)
{
    qint64 n = 0;
    return wholeNumber(task.value(commandKey), n) ? n : noCommand;
}

bool TaskProtocol::isQueued(const QJsonObject &task)
{
    return !task.contains(stateKey) || isNumber(task.value(stateKey), StateQueued);
}

bool TaskProtocol::inWindow(const QJsonObject &task, const QDate &requestDate)
{
    // A date that does not parse counts as no days at all; a future one passes.
    const QDate start = utcDate(task.value(dateStartKey).toString(missingDateStart));
    // Example: a start 90 days before the request passes and 91 days fails; a start after the
    // request gives a negative count and passes.
    return !start.isValid() || start.daysTo(requestDate) <= windowDays;
}

QVector<int> TaskProtocol::queuedTasks(const QJsonArray &tasks, const QDate &requestDate, bool all,
                                       QVector<int> *notObjects)
{
    QVector<int> found;
    // Without `all` the loop stops at the first hit, so `notObjects` lists only the elements
    // before it.
    for (int i = 0; i < tasks.size(); ++i) {
        const QJsonValue element = tasks.at(i);
        if (!element.isObject()) {
            if (notObjects)
                notObjects->append(i);
            continue;
        }
        const QJsonObject task = element.toObject();
        if (!isQueued(task) || !inWindow(task, requestDate))
            continue;
        found.append(i);
        if (!all)
            break;
    }
    return found;
}

void TaskProtocol::markSent(QJsonArray &tasks, int index, const QString &sendTime)
{
    // toObject gives a copy, so the changed object must be put back with replace.
    QJsonObject task = tasks.at(index).toObject();
    task.insert(stateKey, StateSent);
    task.insert(dateSendKey, sendTime);
    tasks.replace(index, task);
}

int TaskProtocol::findSentTask(const QJsonArray &tasks, quint32 id, bool &notObject)
{
    notObject = false;
    // The newest matching record wins. The search stops at the first non-object met from the end,
    // even when a match lies before it.
    for (int i = tasks.size() - 1; i >= 0; --i) {
        const QJsonValue element = tasks.at(i);
        if (!element.isObject()) {
            notObject = true;
            return -1;
        }
        const QJsonObject task = element.toObject();
        if (taskId(task.value(idKey)) == id && isNumber(task.value(stateKey), StateSent))
            return i;
    }
    return -1;
}

void TaskProtocol::applyResult(QJsonArray &tasks, int index, quint8 result, const QString &answerTime)
{
    QJsonObject task = tasks.at(index).toObject();
    qint64 flags = 0;
    // Bit 0 must be set on a whole number: flags 3 or 1.0 keep the record, while flags 2 or the
    // text "1" do not.
    const bool keep = wholeNumber(task.value(flagsKey), flags) && (flags & 1) != 0;
    // A removed record shifts the indexes of every element after it.
    if (result == 0 && !keep) {
        tasks.removeAt(index);
        return;
    }
    task.insert(stateKey, result == 0 ? StateDone : StateFailed);
    task.insert(errorKey, int(result));
    task.insert(dateAnswerKey, answerTime);
    tasks.replace(index, task);
}

quint32 TaskProtocol::valueWord(const QJsonValue &value, bool &isFloat)
{
    isFloat = false;
    switch (value.type()) {
    case QJsonValue::Bool:
        return value.toBool() ? 1 : 0;
    case QJsonValue::Double: {
        // Halves upward: 2.5 gives 3, -2.5 gives -2.
        const double rounded = std::floor(value.toDouble() + 0.5);
        if (std::isfinite(rounded) && fitsInt32(rounded))
            return quint32(qint32(rounded));
        break;
    }
    case QJsonValue::String: {
        bool ok = false;
        const qlonglong n = value.toString().toLongLong(&ok);
        if (ok && fitsInt32(double(n)))
            return quint32(qint32(n));
        break;
    }
    default:
        break;
    }
    // Not a whole 32-bit number: the float of its number value, which is 0
    // for texts, null, arrays and objects; beyond the float's range, infinity.
    isFloat = true;
    const double d = value.toDouble();
    float f = 0;
    // Clamped so that a double beyond the float range, such as 1e300, is never converted directly.
    if (d > double(FLT_MAX))
        f = std::numeric_limits<float>::infinity();
    else if (d < -double(FLT_MAX))
        f = -std::numeric_limits<float>::infinity();
    else
        f = float(d);
    quint32 bits = 0;
    // memcpy takes the bit pattern without reading the float through an integer pointer.
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

QString TaskProtocol::valuesText(const QJsonArray &values)
{
    QString text;
    for (const QJsonValue &value : values) {
        bool isFloat = false;
        const quint32 word = valueWord(value, isFloat);
        // The word is turned back into the float it encodes, so the log shows the value as it is
        // sent, to 6 significant digits.
        if (isFloat) {
            float f = 0;
            std::memcpy(&f, &word, sizeof f);
            text += QString::number(double(f), 'g', 6);
        } else {
            text += QString::number(qint32(word));
        }
        text += QStringLiteral("; ");
    }
    return text;
}

QJsonObject TaskProtocol::answerTask(const QJsonObject &task)
{
    QJsonObject out;
    // "id" and "command" are copied as stored, unlike the byte answer, which converts them with
    // taskId and commandCode.
    if (task.contains(idKey))
        out.insert(idKey, task.value(idKey));
    if (task.contains(commandKey))
        out.insert(commandKey, task.value(commandKey));
    // A missing or non-array "value" gives an empty array, and "values" is left out.
    const QJsonArray values = task.value(valueKey).toArray();
    if (!values.isEmpty())
        out.insert(valuesKey, values);
    return out;
}

QJsonObject TaskProtocol::answerDevice(const TaskDevice &device, const QJsonArray &tasks)
{
    QJsonObject out;
    out.insert(QStringLiteral("manId"), device.manId);
    out.insert(QStringLiteral("identNum"), device.identNum);
    out.insert(QStringLiteral("ver"), device.version);
    out.insert(QStringLiteral("devType"), device.devType);
    out.insert(QStringLiteral("task"), tasks);
    return out;
}

QByteArray TaskProtocol::answerBytes(const TaskDevice &device, const QJsonObject &task)
{
    QByteArray out;
    // 13 bytes plus 4 per value: a task with 2 values gives 21 bytes.
    appendLittleEndian(out, wmbus::WMBus::manIdToWord(device.manId), 2);
    // The stored number's eight digits are the BCD digits of the address.
    quint32 bcd = 0;
    // An identification number that does not convert is sent as address 0.
    if (!wmbus::WMBus::identNumFromDecimal(device.identNum, bcd))
        bcd = 0;
    appendLittleEndian(out, bcd, 4);
    out.append(char(quint8(device.version)));
    out.append(char(quint8(device.devType)));
    appendLittleEndian(out, taskId(task.value(idKey)), 4);
    // Only the low byte of the command is sent: 256 gives 0, and -1 gives 0xFF.
    out.append(char(quint8(quint64(commandCode(task)) & 0xFF)));
    for (const QJsonValue &value : task.value(valueKey).toArray()) {
        bool isFloat = false;
        appendLittleEndian(out, valueWord(value, isFloat), 4);
    }
    return out;
}

QString TaskProtocol::deviceText(const TaskDevice &device)
{
    return device.manId + QLatin1Char(' ') + wmbus::WMBus::getIdentNumText(device.identNum) + QLatin1Char(' ')
           + velk::Convert::intToHex(quint8(device.version), 2) + QLatin1Char(' ')
           + velk::Convert::intToHex(quint8(device.devType), 2);
}

QString TaskProtocol::foundText(const QJsonObject &task)
{
    const qint64 command = commandCode(task);
    // The number is shown in full, but its text is looked up by the low byte alone, as answerBytes
    // sends it.
    QString text = tr("Найдена команда: id=") + velk::Convert::intToHex(taskId(task.value(idKey)), 8, true)
                   + QStringLiteral(", command=") + QString::number(command) + QStringLiteral(" - ")
                   + ostrel::Ostrel::getTaskCommandText(quint8(quint64(command) & 0xFF));
    const QJsonArray values = task.value(valueKey).toArray();
    if (!values.isEmpty())
        text += QStringLiteral(", values=") + valuesText(values);
    return text;
}

} // namespace kvel
