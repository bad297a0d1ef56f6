// Hardware readings from /proc and df: CPUs and their load, memory, disks
// and network interfaces.
#include "foundation/hw_utils.h"

#include "foundation/system_utils.h"

#include <QFile>
#include <QRegularExpression>
#include <QThread>

#include <limits>

namespace velk {

namespace {

// /proc files are a few kilobytes; anything far larger is not one of them.
const int MaxProcFileSize = 4 * 1024 * 1024;
// Size of each read in readLines; since the cap is checked before a block is added, the data read
// can pass MaxProcFileSize by up to one block less a byte.
const qint64 ReadBlockSize = 64 * 1024;

// Counters of the previous processor sample, per "cpu" line.
quint64 pre_used[ProcInfoLines] = {};
// These two arrays hold state shared between calls: getProcessorLoad compares each "cpu" line with
// the counters it stored last time, and resetCpuSamples zeroes them. A zero entry means there is
// no earlier sample, so that line reads as load 0.
quint64 pre_total[ProcInfoLines] = {};

// Returns false only when the file cannot be opened. A trailing newline leaves an empty last
// entry, which the callers' field checks skip or reject.
bool readLines(const QString& path, QList<QByteArray>& lines)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // /proc files report no size: read blocks until the end or the cap.
    QByteArray data;
    while (data.size() < MaxProcFileSize) {
        const QByteArray block = file.read(ReadBlockSize);
        if (block.isEmpty())
            break;
        data += block;
    }
    lines = data.split('\n');
    return true;
}

// simplified() trims and collapses runs of blanks to one space, so "  8   0 sda" splits into "8",
// "0" and "sda" with no empty fields.
QList<QByteArray> splitFields(const QByteArray& line)
{
    return line.simplified().split(' ');
}

// `value` is written even on failure (as 0), so callers must check the result.
bool toU64(const QByteArray& text, quint64& value)
{
    bool ok = false;
    value = text.toULongLong(&ok);
    return ok;
}

// Unit letters of getMemValueFromStr: multiply, or divide when divide is set.
struct MemUnit
{
    char letter;
    quint64 factor;
    bool divide;
};
// There is no 'k' entry, so a "kB" value falls through findMemUnit and is returned unchanged.
// Results are in the kilobyte scale: "2 MB" gives 2048, and "4096 bytes" gives 4.
const MemUnit memUnits[] = {
    {'b', 1024, true},
    {'m', 1024, false},
    {'g', 1048576, false},
};

const MemUnit* findMemUnit(QChar letter)
{
    for (const MemUnit& unit : memUnits)
        if (letter == QLatin1Char(unit.letter))
            return &unit;
    return nullptr;
}

struct MemKey
{
    const char* key;
    int index;
};
// Each index selects a slot of the outputs array in memInfo, so the two orders must match.
const MemKey memKeys[] = {
    {"MemTotal:", 0}, {"MemFree:", 1}, {"MemAvailable:", 2}, {"SwapTotal:", 3}, {"SwapFree:", 4},
};

} // namespace

// Reads the leading "cpu" lines into info->load, one slot per line, and returns how many were
// filled. Load is the growth of used over the growth of total since the stored sample: used
// 1000→1100 and total 5000→5400 give 100*100/400 = 25.
int getProcessorLoad(proc_info_t* info, const QString& statFile)
{
    QList<QByteArray> lines;
    if (!info || !readLines(statFile, lines))
        return 0;
    int count = 0;
    for (const QByteArray& line : lines) {
        // The "cpu" lines come first in the stat file, so the first other line ends the scan, as
        // does reaching ProcInfoLines.
        if (count >= ProcInfoLines || !line.startsWith("cpu"))
            break;
        const QList<QByteArray> p = splitFields(line);
        quint64 user, nice, system, idle;
        if (p.size() < 5 || !toU64(p.at(1), user) || !toU64(p.at(2), nice) || !toU64(p.at(3), system)
            || !toU64(p.at(4), idle))
            break;
        // Only user, nice, system and idle are read; later columns such as iowait count toward
        // neither used nor total.
        const quint64 used = user + nice + system;
        const quint64 total = used + idle;
        double load = 0.0;
        // Counters that stand still or went back (a fresh sample file, a
        // processor brought back online) give no load instead of a wild one.
        if (pre_total[count] && pre_used[count] && total > pre_total[count] && used >= pre_used[count])
            load = double(used - pre_used[count]) * 100.0 / double(total - pre_total[count]);
        info->load[count] = qBound(0.0, load, 100.0);
        pre_used[count] = used;
        pre_total[count] = total;
        ++count;
    }
    return count;
}

// Expects "<number> <unit>", for example "16384 kB" → 16384. Text with no blank, a blank in first
// place, an unparsable number or a missing unit gives 0. A product too large for 64 bits also
// gives 0 rather than a wrapped value.
quint64 getMemValueFromStr(const QString& text)
{
    const int blank = text.indexOf(QLatin1Char(' '));
    if (blank <= 0)
        return 0;
    bool ok = false;
    const quint64 number = text.left(blank).trimmed().toULongLong(&ok);
    const QString unit = text.mid(blank + 1).trimmed().toLower();
    if (!ok || unit.isEmpty())
        return 0;
    const MemUnit* u = findMemUnit(unit.at(0));
    if (!u)
        return number;
    if (u->divide)
        return number / u->factor;
    if (number > std::numeric_limits<quint64>::max() / u->factor)
        return 0;
    return number * u->factor;
}

// Fields 5 and 9 are sectors read and written. Halving the sum turns 512-byte sectors into
// kilobytes, so 1000 + 3000 sectors give 2000. The result is a running total, not a rate. The scan
// goes on, so the last matching line wins, and a short matching line stops it while keeping any
// earlier result.
bool getDiskIOLoad(const QString& device, double& kilobytes, const QString& diskstatsFile)
{
    QList<QByteArray> lines;
    if (!readLines(diskstatsFile, lines))
        return false;
    const QByteArray name = device.toUtf8();
    bool stored = false;
    for (const QByteArray& line : lines) {
        const QList<QByteArray> p = splitFields(line);
        // major minor name reads merged sectors-read ms writes merged sectors-written ...
        if (p.size() < 3 || p.at(2) != name)
            continue;
        quint64 read, written;
        if (p.size() < 10 || !toU64(p.at(5), read) || !toU64(p.at(9), written))
            break;
        kilobytes = (double(read) + double(written)) * 0.5;
        stored = true;
    }
    return stored;
}

// The first line naming the interface decides the result. Field 0 after the colon is bytes
// received and field 8 is bytes sent, after the eight receive columns, each divided by 1024 into
// kilobytes and cumulative.
bool getNetInfo(const QString& interface, double& receivedKB, double& sentKB, const QString& netDevFile)
{
    QList<QByteArray> lines;
    if (!readLines(netDevFile, lines))
        return false;
    const QByteArray name = interface.toUtf8();
    for (const QByteArray& line : lines) {
        // "  eth0: 1234 ..." and, with large counters, "eth0:1234 ...".
        const int colon = line.indexOf(':');
        if (colon < 0 || line.left(colon).trimmed() != name)
            continue;
        const QList<QByteArray> p = splitFields(line.mid(colon + 1));
        quint64 received, sent;
        if (p.size() < 9 || !toU64(p.at(0), received) || !toU64(p.at(8), sent))
            return false;
        receivedKB = double(received) / 1024.0;
        sentKB = double(sent) / 1024.0;
        return true;
    }
    return false;
}

int HW::cpuCount()
{
    return QThread::idealThreadCount();
}

// The first sample updates the stored counters. With a pause, the second sample measures load over
// that pause. Without one, loads are measured against the previous call's sample, or are 0 when
// there is none. pauseMs is a uchar, so the wait is at most 255 ms.
bool HW::cpuLoadPercent(QVector<double>& loads, uchar pauseMs, const QString& statFile)
{
    loads.clear();
    proc_info_t info{};
    int count = getProcessorLoad(&info, statFile);
    if (pauseMs != 0) {
        System::pause(pauseMs);
        count = getProcessorLoad(&info, statFile);
    }
    for (int i = 0; i < count; ++i)
        loads.append(info.load[i]);
    return count > 0;
}

// After this, the next sample gives load 0 for every line and only stores fresh counters.
void HW::resetCpuSamples()
{
    std::fill(std::begin(pre_used), std::end(pre_used), 0);
    std::fill(std::begin(pre_total), std::end(pre_total), 0);
}

// Outputs are zeroed first, so a key the file lacks stays 0. The result is true once the file
// opens, even if no key matched.
bool HW::memInfo(quint64& memTotal, quint64& memFree, quint64& memAvailable, quint64& swapTotal,
                 quint64& swapFree, const QString& meminfoFile)
{
    quint64* outputs[] = {&memTotal, &memFree, &memAvailable, &swapTotal, &swapFree};
    for (quint64* out : outputs)
        *out = 0;
    QList<QByteArray> lines;
    if (!readLines(meminfoFile, lines))
        return false;
    for (const QByteArray& line : lines) {
        for (const MemKey& k : memKeys) {
            if (line.startsWith(k.key)) {
                *outputs[k.index] = getMemValueFromStr(QString::fromLatin1(line.mid(int(qstrlen(k.key)))).trimmed());
                break;
            }
        }
    }
    return true;
}

bool HW::getMeMemoryUsage(qint64& physicalKB, qint64& virtualKB)
{
    physicalKB = 0;
    virtualKB = 0;
    return false;
}

// Converts the kilobyte figures to megabytes by dividing by 1024, but only when the kilobyte
// overload reports success; otherwise both stay 0.
bool HW::getMeMemoryUsage(double& physicalMB, double& virtualMB)
{
    qint64 physicalKB = 0, virtualKB = 0;
    physicalMB = 0.0;
    virtualMB = 0.0;
    if (!getMeMemoryUsage(physicalKB, virtualKB))
        return false;
    physicalMB = double(physicalKB) / 1024.0;
    virtualMB = double(virtualKB) / 1024.0;
    return true;
}

bool HW::getMeMemoryUsage(QString& text)
{
    text.clear();
    return false;
}

bool HW::diskIOKB(const QString& device, double& kilobytes, const QString& diskstatsFile)
{
    kilobytes = 0.0;
    return getDiskIOLoad(device, kilobytes, diskstatsFile);
}

bool HW::netInfo(const QString& interface, double& receivedKB, double& sentKB, const QString& netDevFile)
{
    receivedKB = 0.0;
    sentKB = 0.0;
    return getNetInfo(interface, receivedKB, sentKB, netDevFile);
}

// An empty path fails before any program is run.
bool HW::diskInfo(const QString& mountPoint, quint64& sizeKB, quint64& availableKB, int timeoutMs)
{
    sizeKB = 0;
    availableKB = 0;
    if (mountPoint.isEmpty())
        return false;
    // df reports the file system holding the path; parseDfOutput then insists
    // that it is mounted exactly there. "--" keeps a path from being an option.
    QString output;
    if (!runTool(QStringLiteral("df"),
                 {QStringLiteral("-k"), QStringLiteral("--output=target,size,avail"), QStringLiteral("--"), mountPoint},
                 output, timeoutMs))
        return false;
    return parseDfOutput(output, mountPoint, sizeKB, availableKB);
}

// The first matching line decides the result. Lines that do not end in two numbers, such as df's
// header, are skipped. The greedy target capture keeps inner blanks, so "/mnt/my disk 102400
// 51200" yields target "/mnt/my disk". A number too large for quint64 makes the whole call fail.
bool HW::parseDfOutput(const QString& output, const QString& mountPoint, quint64& sizeKB, quint64& availableKB)
{
    sizeKB = 0;
    availableKB = 0;
    // The target may hold blanks; the two numbers close the line.
    static const QRegularExpression row(QStringLiteral("^\\s*(.*\\S)\\s+(\\d+)\\s+(\\d+)\\s*$"));
    for (const QString& line : output.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch m = row.match(line);
        if (!m.hasMatch() || m.captured(1) != mountPoint)
            continue;
        bool sizeOk = false, availOk = false;
        const quint64 size = m.captured(2).toULongLong(&sizeOk);
        const quint64 avail = m.captured(3).toULongLong(&availOk);
        if (!sizeOk || !availOk)
            return false;
        sizeKB = size;
        availableKB = avail;
        return true;
    }
    return false;
}

// diskInfo starts df through this method.
bool HW::runTool(const QString& program, const QStringList& arguments, QString& output, int timeoutMs)
{
    return System::runProgram(program, arguments, output, timeoutMs);
}

} // namespace velk
