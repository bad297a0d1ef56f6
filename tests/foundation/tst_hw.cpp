// Hardware readers: captured /proc samples (tests/foundation/data) with known
// answers, then the same readers on the live machine, and the tool runner.
#include <QtTest>
#include <QStorageInfo>
#include <QThread>

#include "foundation/hw_utils.h"

using velk::HW;

// Each slot runs as a test; rows from the matching _data slot drive processorLoad, memValue,
// diskIO, net and dfOutput, while the live* slots read the running machine and check only ranges
// and agreement with Qt.
class TestHW : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void processorLoad_data();
    void processorLoad();
    void processorLoadUnreadable();
    void cpuLoadPercentFromSamples();
    void memValue_data();
    void memValue();
    void memInfoSamples();
    void diskIO_data();
    void diskIO();
    void net_data();
    void net();
    void dfOutput_data();
    void dfOutput();
    void memoryUsageStubs();
    void liveCpu();
    void liveMemory();
    void liveDiskAndNet();
    void liveDiskInfo();
    void runToolArguments();
    void runToolKillsOnTimeout();
};

namespace {
// Resolves a file under data/ with QFINDTESTDATA, which searches beside the test source and the
// binary, so the captured samples are found wherever the test runs from.
QString sample(const char* name)
{
    return QFINDTESTDATA(QStringLiteral("data/") + QLatin1String(name));
}
} // namespace

void TestHW::init()
{
    // Runs before every test function and every data row. Clearing the kept CPU samples matters
    // here: otherwise a previous row's second sample would be the baseline, and the zero loads
    // expected from a first read would fail.
    HW::resetCpuSamples();
}

void TestHW::processorLoad_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QVector<double>>("expected");
    // Nine values: the aggregate "cpu" line first, then the eight processors, in file order.
    QTest::newRow("captured, 8 processors")
        << sample("stat_sample1") << sample("stat_sample2")
        << QVector<double>{52.941176, 98.989899, 100.0, 38.383838, 5.0, 10.10101, 100.0, 59.59596, 10.10101};
    // The aggregate is 75, then 0, 5, ... 70 for the first 15 processors. That makes 16 values
    // although the sample holds 20 processors, so the reader is expected to stop after 16 lines.
    QVector<double> twenty{75.0};
    for (int i = 0; i < 15; ++i)
        twenty << 5.0 * i;
    QTest::newRow("20 processors: the aggregate and 15") << sample("stat_20cpus") << sample("stat_20cpus_later") << twenty;
    // Two lines, both at 40 percent, from counters whose values no longer fit in 32 bits.
    QTest::newRow("counters beyond 32 bits") << sample("stat_64bit") << sample("stat_64bit_later")
                                             << QVector<double>{40.0, 40.0};
    // Identical samples give no elapsed time; the expected result is 0 for each of the nine lines
    // rather than a failure.
    QTest::newRow("counters unchanged") << sample("stat_sample1") << sample("stat_sample1")
                                        << QVector<double>(9, 0.0);
    // Counters lower than the baseline are reported as 0 load, and the line count still stays
    // nine.
    QTest::newRow("counters went back") << sample("stat_sample2") << sample("stat_sample1")
                                        << QVector<double>(9, 0.0);
    // The count of 1 means one line is taken before the malformed line stops the reading.
    QTest::newRow("a bad line ends the reading") << sample("stat_bad_cpu") << sample("stat_bad_cpu")
                                                 << QVector<double>{0.0};
}

void TestHW::processorLoad()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QVector<double>, expected);
    velk::proc_info_t info;
    // The first sample of a process has nothing to compare with.
    QCOMPARE(velk::getProcessorLoad(&info, first), expected.size());
    // The count returned equals the number of lines filled, and each of them must be zero after
    // the first read.
    for (int i = 0; i < expected.size(); ++i)
        QCOMPARE(info.load[i], 0.0);
    QCOMPARE(velk::getProcessorLoad(&info, second), expected.size());
    // Loads are compared within 1e-5 because the expected percentages are rounded to six decimals;
    // the message shows the line index and the value read.
    for (int i = 0; i < expected.size(); ++i)
        QVERIFY2(qAbs(info.load[i] - expected.at(i)) < 1e-5,
                 qPrintable(QString("line %1: %2").arg(i).arg(info.load[i], 0, 'f', 6)));
}

void TestHW::processorLoadUnreadable()
{
    velk::proc_info_t info;
    // Zero lines read is the failure signal: a file with no cpu lines, a missing file and a null
    // info pointer all return 0.
    QCOMPARE(velk::getProcessorLoad(&info, sample("stat_no_cpu")), 0);
    QCOMPARE(velk::getProcessorLoad(&info, QStringLiteral("/nonexistent/stat")), 0);
    QCOMPARE(velk::getProcessorLoad(nullptr, sample("stat_sample1")), 0);
}

void TestHW::cpuLoadPercentFromSamples()
{
    // Starts non-empty so the checks can see that the vector is replaced, not appended to.
    QVector<double> loads{1.0, 2.0};
    // With 0 as the second argument, each call reads one sample; the first has nothing to compare
    // against and gives zeros.
    QVERIFY(HW::cpuLoadPercent(loads, 0, sample("stat_64bit")));
    QCOMPARE(loads, QVector<double>({0.0, 0.0}));
    QVERIFY(HW::cpuLoadPercent(loads, 0, sample("stat_64bit_later")));
    // These are the same 40 percent per line as in the processorLoad row for these files.
    QCOMPARE(loads, QVector<double>({40.0, 40.0}));
    // Nothing read is a failure, not an empty success.
    QVERIFY(!HW::cpuLoadPercent(loads, 0, sample("stat_no_cpu")));
    // A failed read leaves the vector empty.
    QVERIFY(loads.isEmpty());
    // With 1 as the second argument and a missing file, the call still fails and still empties the
    // vector.
    QVERIFY(!HW::cpuLoadPercent(loads, 1, QStringLiteral("/nonexistent/stat")));
    QVERIFY(loads.isEmpty());
}

void TestHW::memValue_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<quint64>("expected");
    // Values come back in kilobytes: kB as is, MB times 1024, GB times 1024 squared, bytes divided
    // by 1024. The unit is matched without regard to case.
    QTest::newRow("kB stays") << "5 kB" << quint64(5);
    QTest::newRow("MB") << "2 MB" << quint64(2048);
    // 3 × 1024 × 1024 = 3145728.
    QTest::newRow("GB") << "3 gb" << quint64(3145728);
    QTest::newRow("bytes") << "1024 b" << quint64(1);
    // 2047 / 1024 is just under 2, truncated to 1.
    QTest::newRow("bytes round down") << "2047 B" << quint64(1);
    // An unknown unit leaves the number as kilobytes.
    QTest::newRow("other letter stays") << "9 xyz" << quint64(9);
    QTest::newRow("spaces before the unit") << "12    kB" << quint64(12);
    // 2^64 − 1 kB fits and is returned unchanged.
    QTest::newRow("64-bit value") << "18446744073709551615 kB" << quint64(18446744073709551615ULL);
    // Multiplying 2^64 − 1 by 1024 would overflow, so 0 is returned instead of a wrapped value.
    QTest::newRow("too large for 64 bits after MB") << "18446744073709551615 MB" << quint64(0);
    // 2^64 itself does not parse as a 64-bit unsigned number.
    QTest::newRow("too large to parse") << "18446744073709551616 kB" << quint64(0);
    // The number must start the text and be followed by at least one blank and a unit; each of
    // these rows breaks one of those rules and gives 0.
    QTest::newRow("leading blank") << " 5 kB" << quint64(0);
    QTest::newRow("no blank") << "5kB" << quint64(0);
    QTest::newRow("no unit") << "5 " << quint64(0);
    QTest::newRow("not a number") << "x kB" << quint64(0);
    // A sign is not accepted, so a negative value gives 0 rather than a wrapped large one.
    QTest::newRow("negative") << "-5 kB" << quint64(0);
    QTest::newRow("empty") << "" << quint64(0);
}

void TestHW::memValue()
{
    QFETCH(QString, text);
    QFETCH(quint64, expected);
    QCOMPARE(velk::getMemValueFromStr(text), expected);
}

void TestHW::memInfoSamples()
{
    // The outputs start at 1 so the checks prove each one is written.
    quint64 total = 1, free = 1, avail = 1, swapTotal = 1, swapFree = 1;
    QVERIFY(HW::memInfo(total, free, avail, swapTotal, swapFree, sample("meminfo_sample")));
    QCOMPARE(total, quint64(24682192));
    QCOMPARE(free, quint64(21133860));
    QCOMPARE(avail, quint64(23565752));
    // The captured sample has no swap, so both swap values read as 0.
    QCOMPARE(swapTotal, quint64(0));
    QCOMPARE(swapFree, quint64(0));

    // meminfo_units mixes units, and its values are converted to kilobytes as in the memValue
    // rows.
    QVERIFY(HW::memInfo(total, free, avail, swapTotal, swapFree, sample("meminfo_units")));
    QCOMPARE(total, quint64(2097152));
    QCOMPARE(free, quint64(524288)); // the indented line is not the key
    QCOMPARE(avail, quint64(1024));
    // Swap total here is the largest 64-bit value, kept without overflow.
    QCOMPARE(swapTotal, quint64(18446744073709551615ULL));
    QCOMPARE(swapFree, quint64(0));

    // On failure every output is reset to 0, which the sum below checks after a start of 7.
    total = free = avail = swapTotal = swapFree = 7;
    QVERIFY(!HW::memInfo(total, free, avail, swapTotal, swapFree, QStringLiteral("/nonexistent/meminfo")));
    QCOMPARE(total + free + avail + swapTotal + swapFree, quint64(0));
}

void TestHW::diskIO_data()
{
    // kilobytes is the value diskIOKB reports for the device, compared exactly as a double.
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("device");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<double>("kilobytes");
    QTest::newRow("captured vda") << sample("diskstats_sample") << "vda" << true << 5395677.0;
    QTest::newRow("captured idle loop0") << sample("diskstats_sample") << "loop0" << true << 0.0;
    // The device name must equal the whole name field, so sda does not pick up the line for sda1,
    // and the reverse.
    QTest::newRow("sda, not sda1") << sample("diskstats_names") << "sda" << true << 2500.0;
    QTest::newRow("sda1") << sample("diskstats_names") << "sda1" << true << 250.0;
    // The half kilobyte in the answer shows the result is kept as a double and not rounded, even
    // past 32 bits.
    QTest::newRow("sectors beyond 32 bits") << sample("diskstats_names") << "sdb" << true << 8589934592.5;
    // When a name appears on several lines, the last one wins.
    QTest::newRow("the last matching line") << sample("diskstats_names") << "nvme0n1" << true << 38.5;
    // Each failing row expects kb reset to 0 from its start of −1.
    QTest::newRow("a prefix is no name") << sample("diskstats_names") << "sd" << false << 0.0;
    // A name that matches a number field rather than the name field does not count as a match.
    QTest::newRow("a number field is no name") << sample("diskstats_names") << "0" << false << 0.0;
    QTest::newRow("short line") << sample("diskstats_names") << "short" << false << 0.0;
    QTest::newRow("unparsable sectors") << sample("diskstats_names") << "bad" << false << 0.0;
    QTest::newRow("empty name") << sample("diskstats_names") << "" << false << 0.0;
    QTest::newRow("no file") << "/nonexistent/diskstats" << "sda" << false << 0.0;
}

void TestHW::diskIO()
{
    QFETCH(QString, file);
    QFETCH(QString, device);
    QFETCH(bool, ok);
    QFETCH(double, kilobytes);
    // −1 is a value no row expects, so the comparison shows kb is written on every path.
    double kb = -1.0;
    QCOMPARE(HW::diskIOKB(device, kb, file), ok);
    QCOMPARE(kb, kilobytes);
}

void TestHW::net_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("interface");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<double>("received");
    QTest::addColumn<double>("sent");
    // Byte counters are divided by 1024.0, so the results are kilobytes with fractions.
    QTest::newRow("captured eth0") << sample("netdev_sample") << "eth0" << true << 22384585 / 1024.0 << 31178 / 1024.0;
    // Loopback receives exactly what it sends, so both counters are equal.
    QTest::newRow("captured lo") << sample("netdev_sample") << "lo" << true << 5747289 / 1024.0 << 5747289 / 1024.0;
    // The interface must match the whole name before the colon, so eth0 does not take veth0's
    // line.
    QTest::newRow("eth0 is not veth0") << sample("netdev_names") << "eth0" << true << 10.0 << 5.0;
    QTest::newRow("veth0") << sample("netdev_names") << "veth0" << true << 2.0 << 4.0;
    // 8388608 kB is 2^33 bytes and 4194304 kB is 2^32 bytes, both past 32 bits. Here the name is
    // joined to the first number with no blank after the colon.
    QTest::newRow("no blank after the colon, beyond 32 bits")
        << sample("netdev_names") << "eth1" << true << 8388608.0 << 4194304.0;
    // Failing rows expect both outputs reset to 0 from their start of −1.
    QTest::newRow("a prefix is no name") << sample("netdev_names") << "eth" << false << 0.0 << 0.0;
    QTest::newRow("short line") << sample("netdev_names") << "short" << false << 0.0 << 0.0;
    QTest::newRow("unparsable bytes") << sample("netdev_names") << "bad" << false << 0.0 << 0.0;
    QTest::newRow("empty name") << sample("netdev_names") << "" << false << 0.0 << 0.0;
    QTest::newRow("no file") << "/nonexistent/dev" << "eth0" << false << 0.0 << 0.0;
}

void TestHW::net()
{
    QFETCH(QString, file);
    QFETCH(QString, interface);
    QFETCH(bool, ok);
    QFETCH(double, received);
    QFETCH(double, sent);
    // Both start at −1 so the test sees them set on success and on failure.
    double rx = -1.0, tx = -1.0;
    QCOMPARE(HW::netInfo(interface, rx, tx, file), ok);
    QCOMPARE(rx, received);
    QCOMPARE(tx, sent);
}

void TestHW::dfOutput_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("mountPoint");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<quint64>("size");
    QTest::addColumn<quint64>("avail");
    // A df-style header naming the columns as mount point, size in 1K blocks and available space;
    // parseDfOutput reads the rows after it.
    const QString header = QStringLiteral("Mounted on 1K-blocks    Avail\n");
    // The row for the requested mount point gives both its size and its available blocks.
    QTest::newRow("root") << header + "/          264212084 81612968" << "/" << true << quint64(264212084)
                          << quint64(81612968);
    // Only an exact mount point matches: a path below "/" is not found in a listing that has no
    // "/usr" row.
    QTest::newRow("another file system holds the path")
        << header + "/          264212084 81612968" << "/usr" << false << quint64(0) << quint64(0);
    // A mount point containing a blank still matches as one name, and both numbers are read after
    // it.
    QTest::newRow("blanks in the mount point") << header + "/mnt/my disk  1000 250" << "/mnt/my disk" << true
                                               << quint64(1000) << quint64(250);
    QTest::newRow("beyond 32 bits") << header + "/data 17179869184 8589934592" << "/data" << true
                                    << quint64(17179869184ULL) << quint64(8589934592ULL);
    // Dashes in place of numbers make the row fail.
    QTest::newRow("no size") << header + "/proc - -" << "/proc" << false << quint64(0) << quint64(0);
    QTest::newRow("only the header") << header << "/" << false << quint64(0) << quint64(0);
    // The text runTool leaves on a time-out is rejected like any output without a matching row.
    QTest::newRow("a time-out text") << "Timeout wait for finished" << "/" << false << quint64(0) << quint64(0);
}

void TestHW::dfOutput()
{
    QFETCH(QString, output);
    QFETCH(QString, mountPoint);
    QFETCH(bool, ok);
    QFETCH(quint64, size);
    QFETCH(quint64, avail);
    // Both start at 1 so the failing rows show both outputs reset to 0.
    quint64 s = 1, a = 1;
    QCOMPARE(HW::parseDfOutput(output, mountPoint, s, a), ok);
    QCOMPARE(s, size);
    QCOMPARE(a, avail);
}

void TestHW::memoryUsageStubs()
{
    // The integer, double and text overloads are each expected to return false; only the text one
    // is also checked for being cleared.
    qint64 p = 5, v = 5;
    QVERIFY(!HW::getMeMemoryUsage(p, v));
    double pd = 5, vd = 5;
    QVERIFY(!HW::getMeMemoryUsage(pd, vd));
    QString text = QStringLiteral("x");
    QVERIFY(!HW::getMeMemoryUsage(text));
    QVERIFY(text.isEmpty());
}

void TestHW::liveCpu()
{
    // The count agrees with Qt's idea of available threads and is at least 1.
    QCOMPARE(HW::cpuCount(), QThread::idealThreadCount());
    QVERIFY(HW::cpuCount() >= 1);

    QFile stat(QStringLiteral("/proc/stat"));
    QVERIFY(stat.open(QIODevice::ReadOnly));
    int cpuLines = 0;
    // Counts every "cpu" line in the live /proc/stat, the aggregate included.
    for (const QByteArray& line : stat.readAll().split('\n'))
        if (line.startsWith("cpu"))
            ++cpuLines;
    // The reader keeps at most velk::ProcInfoLines lines, so machines with more processors are
    // capped.
    const int expectedLines = qMin(cpuLines, velk::ProcInfoLines);

    // The first sample of a process gives zeros; a paused one the load meanwhile.
    QVector<double> loads;
    // init() cleared the samples, so this first call with 0 compares against nothing.
    QVERIFY(HW::cpuLoadPercent(loads, 0));
    QCOMPARE(loads, QVector<double>(expectedLines, 0.0));
    // With 100 as the second argument, the call takes a new sample against the first. Every load
    // must be a percentage in 0..100.
    QVERIFY(HW::cpuLoadPercent(loads, 100));
    QCOMPARE(loads.size(), expectedLines);
    for (double load : loads)
        QVERIFY2(load >= 0.0 && load <= 100.0, qPrintable(QString::number(load)));
}

void TestHW::liveMemory()
{
    // All five outputs are checked only for relationships that hold on any machine.
    quint64 total, free, avail, swapTotal, swapFree;
    QVERIFY(HW::memInfo(total, free, avail, swapTotal, swapFree));
    QVERIFY(total > 0);
    QVERIFY(free <= total);
    QVERIFY(avail <= total);
    // With no swap, both swap values are 0, which still meets this check.
    QVERIFY(swapFree <= swapTotal);
}

void TestHW::liveDiskAndNet()
{
    // Every device listed in /proc/diskstats answers, by its own name.
    QFile stats(QStringLiteral("/proc/diskstats"));
    QVERIFY(stats.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = stats.readAll().split('\n');
    int devices = 0;
    for (const QByteArray& line : lines) {
        // Each /proc/diskstats line holds major, minor, device name and then counters.
        // simplified() collapses the alignment blanks, so field 2 is the name.
        const QList<QByteArray> p = line.simplified().split(' ');
        // Skips blank and malformed lines, since fewer than 10 fields cannot carry the sector
        // counters.
        if (p.size() < 10)
            continue;
        double kb = -1.0;
        // The failure message names the device whose line could not be read.
        QVERIFY2(HW::diskIOKB(QString::fromUtf8(p.at(2)), kb), p.at(2).constData());
        QVERIFY(kb >= 0.0);
        ++devices;
    }
    // A container may list no block devices, so the test warns instead of failing.
    if (devices == 0)
        qWarning("no block devices in /proc/diskstats");
    double kb = -1.0;
    // An unknown device fails and sets kb to 0.
    QVERIFY(!HW::diskIOKB(QStringLiteral("no-such-device"), kb));
    QCOMPARE(kb, 0.0);

    double rx = -1.0, tx = -1.0;
    // An unknown interface fails and sets both counters to 0, hence a sum of 0.
    QVERIFY(!HW::netInfo(QStringLiteral("no-such-if0"), rx, tx));
    QCOMPARE(rx + tx, 0.0);
    QFile dev(QStringLiteral("/proc/net/dev"));
    // Checked before the call, so a namespace without loopback skips instead of failing.
    if (!dev.open(QIODevice::ReadOnly) || !dev.readAll().contains("lo:"))
        QSKIP("no loopback interface in this network namespace");
    QVERIFY(HW::netInfo(QStringLiteral("lo"), rx, tx));
    QVERIFY(rx >= 0.0 && tx >= 0.0);
}

void TestHW::liveDiskInfo()
{
    quint64 size = 0, avail = 0;
    // A generous time-out: the machine is shared and this is no timing test.
    QVERIFY(HW::diskInfo(QStringLiteral("/"), size, avail, 30000));
    QVERIFY(size > 0);
    QVERIFY(avail <= size);
    // In a chroot Qt may know no mount for "/"; compare only when it does.
    const QStorageInfo root = QStorageInfo::root();
    if (root.isValid() && root.bytesTotal() > 0)
        QCOMPARE(size, quint64(root.bytesTotal() / 1024));

    // Both start at 5 so the failure check proves both are reset.
    size = avail = 5;
    QVERIFY(!HW::diskInfo(QStringLiteral("/nonexistent-mount"), size, avail, 30000));
    QCOMPARE(size + avail, quint64(0));
    // A directory that is not itself a mount point.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Guards the premise of the next check: if the temporary directory were itself a mount point,
    // a true result would be correct.
    QVERIFY(QStorageInfo(dir.path()).rootPath() != dir.path());
    QVERIFY(!HW::diskInfo(dir.path(), size, avail, 30000));
    // An empty path fails as well.
    QVERIFY(!HW::diskInfo(QString(), size, avail, 30000));
    // Shell text in the mount point stays a path.
    QVERIFY(!HW::diskInfo(QStringLiteral("/' ; echo / 1 1 #"), size, avail, 30000));
    // A mount point that looks like an option is expected to fail, not to be taken by the tool as
    // its own option.
    QVERIFY(!HW::diskInfo(QStringLiteral("--version"), size, avail, 30000));
}

void TestHW::runToolArguments()
{
    QString out;
    // The text holds quotes, command substitution, backticks, a pipe, redirection, a backslash, a
    // glob and non-ASCII letters; a shell between runTool and printf would change them.
    const QString text = QStringLiteral("a'b\" $(echo hi); `id` | cat > x \\ * Привет");
    // printf with "%s" echoes its argument unchanged, so equality shows each list element reaches
    // the program as one argument.
    QVERIFY(HW::runTool(QStringLiteral("printf"), {QStringLiteral("%s"), text}, out, 30000));
    QCOMPARE(out, text);
    // Standard output up to its first NUL byte, trimmed.
    QVERIFY(HW::runTool(QStringLiteral("printf"), {QStringLiteral("  ab\\000cd")}, out, 30000));
    QCOMPARE(out, QStringLiteral("ab"));
    // A program that cannot start fails, with the start time-out text left in out.
    QVERIFY(!HW::runTool(QStringLiteral("/nonexistent/program"), {}, out, 300));
    QCOMPARE(out, QStringLiteral("Timeout wait for started"));
}

void TestHW::runToolKillsOnTimeout()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString pidFile = dir.filePath(QStringLiteral("pid"));
    QString out;
    // The child writes its pid, then would sleep far beyond the time-out.
    QVERIFY(!HW::runTool(QStringLiteral("sh"),
                         {QStringLiteral("-c"), QStringLiteral("echo $$ > \"$1\"; exec sleep 600"),
                          QStringLiteral("sh"), pidFile},
                         out, 3000));
    // The 3000 ms limit ends the wait long before sleep 600 would finish.
    QCOMPARE(out, QStringLiteral("Timeout wait for finished"));
    QFile f(pidFile);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray pid = f.readAll().trimmed();
    QVERIFY(!pid.isEmpty());
    // Killed and reaped: no such process is left.
    QVERIFY2(!QFileInfo::exists(QStringLiteral("/proc/") + QString::fromLatin1(pid)), pid.constData());
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestHW)
#include "tst_hw.moc"
