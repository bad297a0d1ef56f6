#ifndef VELK_HW_UTILS_H
#define VELK_HW_UTILS_H

// Load and capacity of the machine from the Linux process file system and df:
// processor load per CPU, memory and swap, disk input/output, network traffic
// and the size of a mounted file system. Values are sampled at the call; only
// the previous processor counters are kept. Every /proc reader takes its file
// as an argument so that captured samples can stand in for the live ones.

#include <QString>
#include <QStringList>
#include <QVector>

namespace velk {

const int ProcInfoLines = 16; // the aggregate and the first 15 processors

// Load in percent of each "cpu" line of /proc/stat in file order, the
// aggregate first.
struct proc_info_t
{
    double load[ProcInfoLines];
};

// Reads the "cpu" lines at the start of the file (at most 16) and gives each
// line's load since the previous call of the process (0 on the first call, when
// the counters did not move or went backwards). Answers the number of lines
// read, 0 when the file cannot be read or has no "cpu" line first.
int getProcessorLoad(proc_info_t* info, const QString& statFile = QStringLiteral("/proc/stat"));

// "<number> <unit>" in kilobytes: unit b divides by 1024, m and g multiply by
// 1024 and 1048576, any other letter (kB) leaves the number. 0 for anything
// unparsable or too large for 64 bits.
quint64 getMemValueFromStr(const QString& text);

// Sectors read plus sectors written, times 0.5, of the device named exactly
// `device` in /proc/diskstats: kilobytes since boot.
bool getDiskIOLoad(const QString& device, double& kilobytes,
                   const QString& diskstatsFile = QStringLiteral("/proc/diskstats"));

// Bytes received and sent by the interface named exactly `interface`, in
// kilobytes since boot.
bool getNetInfo(const QString& interface, double& receivedKB, double& sentKB,
                const QString& netDevFile = QStringLiteral("/proc/net/dev"));

class HW
{
public:
    static int cpuCount();

    // Loads of all "cpu" lines, the aggregate first; with a pause, the load over
    // that pause, else since the previous sample. false (and no loads) when
    // no "cpu" line could be read.
    static bool cpuLoadPercent(QVector<double>& loads, uchar pauseMs,
                               const QString& statFile = QStringLiteral("/proc/stat"));
    // Forgets the previous processor counters: the next sample starts afresh.
    static void resetCpuSamples();

    // Kilobytes; every output 0 first. false when the file cannot be read.
    static bool memInfo(quint64& memTotal, quint64& memFree, quint64& memAvailable, quint64& swapTotal,
                        quint64& swapFree, const QString& meminfoFile = QStringLiteral("/proc/meminfo"));

    // Memory of the process itself is not measured: these always fail.
    static bool getMeMemoryUsage(qint64& physicalKB, qint64& virtualKB);
    static bool getMeMemoryUsage(double& physicalMB, double& virtualMB);
    static bool getMeMemoryUsage(QString& text);

    static bool diskIOKB(const QString& device, double& kilobytes,
                         const QString& diskstatsFile = QStringLiteral("/proc/diskstats"));
    static bool netInfo(const QString& interface, double& receivedKB, double& sentKB,
                        const QString& netDevFile = QStringLiteral("/proc/net/dev"));

    // Size and free space in kilobytes of the file system mounted exactly at
    // mountPoint, from "df -k"; both 0 and false otherwise.
    static bool diskInfo(const QString& mountPoint, quint64& sizeKB, quint64& availableKB, int timeoutMs = 300);
    // The line of "df -k --output=target,size,avail" output whose target is mountPoint.
    static bool parseDfOutput(const QString& output, const QString& mountPoint, quint64& sizeKB,
                              quint64& availableKB);

    // Runs a program with an argument list (no shell in between). output gets
    // its trimmed standard output, or an English time-out text (then false).
    // timeoutMs is clamped as for System::osCmd; a child that outlives it is killed.
    static bool runTool(const QString& program, const QStringList& arguments, QString& output, int timeoutMs);
};

} // namespace velk

#endif // VELK_HW_UTILS_H
