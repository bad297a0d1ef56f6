// Log files: naming by start time and counter, exclusive creation, the line
// prefix, first and last lines, errors and signals, and the viewer helpers.
#include <QtTest>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextCodec>

#include <ctime>
#include <memory>

#include "foundation/log.h"

using velk::Log;

namespace {

// 25 characters of header plus 75 dashes make 100, the width firstAndLastLines checks for both the
// first and the end line.
const QString firstText = QStringLiteral("----- Начало работы -----") + QString(75, QLatin1Char('-'));

// Returns the file's lines with one trailing newline dropped, so a file ending in "\n" gives no
// empty last element. A file that cannot be opened gives an empty list.
QStringList fileLines(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QString text = QString::fromUtf8(f.readAll());
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    return text.split(QLatin1Char('\n'));
}

// Seconds between the "[HH:mm:ss.zzz]" of a line and a clock time, across midnight.
int secondsApart(const QString& line, const QTime& clock)
{
    // mid(1, 12) skips the opening bracket and takes "HH:mm:ss.zzz".
    const QTime t = QTime::fromString(line.mid(1, 12), QStringLiteral("HH:mm:ss.zzz"));
    // An unparsable time returns 1048576 seconds, far above any tolerance, so the caller's check
    // fails.
    if (!t.isValid())
        return 1 << 20;
    // For example, 23:59:59 against 00:00:01 gives secsTo −86398, an absolute value of 86398, and
    // min(86398, 86400 − 86398) = 2.
    const int d = qAbs(t.secsTo(clock));
    return qMin(d, 86400 - d);
}

} // namespace

// Each test gets a fresh temporary directory from init(). Files are checked by reading them back:
// the first entry is the start line, then the messages, and a closed log ends with the end line.
class TestLog : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void namesByStartTimeAndCounter();
    void counterGoesBelowTenInsteadOfOverwriting();
    void linesAndPrefix();
    void lineTimesFollowStartTimeZone();
    void firstAndLastLines();
    void signalsAndStateErrors();
    void explicitName();
    void directoryCannotBeCreated();
    void writeErrorClosesTheFile();
    void processesNeverShareAFile();
    void sizeLimit_data();
    void sizeLimit();
    void secretsAreMasked();
    void lineAfterTheEnd_data();
    void lineAfterTheEnd();
    void prefixes_data();
    void prefixes();
    void highlight_data();
    void highlight();
    void highlightLogString();
    void readLogAndList();

private:
    // Replaced in init(); reset() deletes the previous QTemporaryDir, which removes its directory.
    std::unique_ptr<QTemporaryDir> tmp;
    QString dir() const { return tmp->path(); }
};

void TestLog::initTestCase()
{
    // As the programs do at start-up.
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    // A local zone away from UTC, so UTC and local line times differ.
    qputenv("TZ", "XYZ-05:00");
    // tzset() makes the C library reread TZ. The check below stops the run if the zone did not
    // take effect, since the time-zone checks depend on it.
    tzset();
    QCOMPARE(QDateTime::currentDateTime().offsetFromUtc(), 5 * 3600);
}

void TestLog::init()
{
    tmp.reset(new QTemporaryDir);
    QVERIFY(tmp->isValid());
}

void TestLog::namesByStartTimeAndCounter()
{
    // File names are the start time as HHmmsszzz plus a two-digit counter counting down from 99.
    // Here 10:30:45.123 gives 103045123 and 99 for the first log, and 98 for the second log with
    // the same start.
    const QDateTime start(QDate(2021, 7, 15), QTime(10, 30, 45, 123), Qt::UTC);
    Log first(nullptr, start, dir(), true);
    Log second(nullptr, start, dir() + "/", true); // a trailing separator is not doubled
    const QString day = dir() + "/2021/07/15/";
    QVERIFY2(first.isOpen(), qPrintable(first.getLastError()));
    QVERIFY2(second.isOpen(), qPrintable(second.getLastError()));
    QCOMPARE(first.getLogDir(), day);
    QCOMPARE(first.getFullPath(), day + "10304512399.log");
    QCOMPARE(second.getFullPath(), day + "10304512398.log");
    QVERIFY(first.write(velk::LogInf, "first"));
    QVERIFY(second.write(velk::LogInf, "second"));
    // mid(20) strips the prefix "[HH:mm:ss.zzz][inf] ", which is 1 + 12 + 1 + 5 + 1 = 20
    // characters.
    QCOMPARE(fileLines(first.getFullPath()).value(1).mid(20), QString("first"));
    QCOMPARE(fileLines(second.getFullPath()).value(1).mid(20), QString("second"));

    // The day directory comes from the start time, even near midnight in UTC.
    Log late(nullptr, QDateTime(QDate(2020, 12, 31), QTime(23, 59, 59, 999), Qt::UTC), dir(), true);
    // With TZ at +5, this instant is already the next day locally, yet the path stays in
    // 2020/12/31 and the name is 235959999 followed by 99.
    QCOMPARE(late.getFullPath(), dir() + "/2020/12/31/23595999999.log");
}

void TestLog::counterGoesBelowTenInsteadOfOverwriting()
{
    const QDateTime start(QDate(2021, 1, 2), QTime(3, 4, 5, 6), Qt::UTC);
    const QString day = dir() + "/2021/01/02/";
    // Pre-creates counters 99 down to 11, so the only free number left is 10.
    QVERIFY(QDir().mkpath(day));
    for (int n = 99; n >= 11; --n) {
        QFile f(day + "030405006" + QString::number(n) + ".log");
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    {
        // Scoped so this log closes and writes its end line before the next log starts.
        Log ten(nullptr, start, dir(), true);
        QCOMPARE(ten.getFileName(), QString("03040500610.log"));
        QVERIFY(ten.write(velk::LogTxt, "kept"));
    }
    Log nine(nullptr, start, dir(), true);
    // After 10 the counter goes to 09, padded to two digits, and the closed file numbered 10 is
    // left untouched.
    QCOMPARE(nine.getFileName(), QString("03040500609.log"));
    const QStringList tenLines = fileLines(day + "03040500610.log");
    // The start line, "kept", and the end line written on closing.
    QCOMPARE(tenLines.size(), 3);
    QCOMPARE(tenLines.at(1).mid(20), QString("kept"));
}

void TestLog::linesAndPrefix()
{
    // The file is read while the log is still open, so there is no end line: eight lines in all.
    Log log(nullptr, QDateTime::currentDateTimeUtc(), dir(), true);
    QVERIFY(log.write(velk::LogWrn, "one\ntwo\n"));
    // 7 is outside the known types, so the text is written bare.
    QVERIFY(log.write(static_cast<velk::LogType>(7), "raw text"));
    log.onLog(velk::LogErr, "через слот");
    log.setWriteDebug(false);
    // With debug writing off, a debug message through onLog is dropped, but write() below still
    // writes one.
    log.onLog(velk::LogDbg, "dropped");
    QVERIFY(log.write(velk::LogDbg, "direct debug"));
    log.setWriteDebug(true);
    log.onLog(velk::LogDbg, "debug again");

    const QStringList lines = fileLines(log.getFullPath());
    // The eight lines are: start, one, two, prefix only, raw text, err, direct debug, debug again.
    QCOMPARE(lines.size(), 8);
    const QRegularExpression prefix(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\]\\[wrn\\] $"));
    // left(20) is the prefix alone, and the pattern demands the bracketed time and "[wrn] " with
    // nothing else.
    QVERIFY2(prefix.match(lines.at(1).left(20)).hasMatch(), qPrintable(lines.at(1)));
    QCOMPARE(lines.at(1).mid(20), QString("one"));
    QCOMPARE(lines.at(2).left(20), lines.at(1).left(20)); // one prefix for the whole message
    QCOMPARE(lines.at(2).mid(20), QString("two"));
    QCOMPARE(lines.at(3), lines.at(1).left(20)); // the trailing "\n" leaves a prefix-only line
    QCOMPARE(lines.at(4), QString("raw text"));  // unknown type: no prefix, no time
    // mid(13) skips "[HH:mm:ss.zzz", leaving the closing bracket of the time.
    QCOMPARE(lines.at(5).mid(13), QStringLiteral("][err] через слот"));
    QCOMPARE(lines.at(6).mid(13), QString("][dbg] direct debug"));
    QCOMPARE(lines.at(7).mid(13), QString("][dbg] debug again"));
}

void TestLog::lineTimesFollowStartTimeZone()
{
    // A UTC start time gives UTC line times; one with an offset gives local times.
    Log utc(nullptr, QDateTime::currentDateTimeUtc(), dir(), true);
    Log local(nullptr, QDateTime::currentDateTime(), dir() + "/local", true);
    QVERIFY(utc.write(velk::LogInf, "x"));
    QVERIFY(local.write(velk::LogInf, "x"));
    const QString utcLine = fileLines(utc.getFullPath()).value(1);
    const QString localLine = fileLines(local.getFullPath()).value(1);
    // With TZ at +5 hours the two clocks differ by five hours, so each line matches only its own
    // zone's clock within the 120-second tolerance.
    QVERIFY2(secondsApart(utcLine, QDateTime::currentDateTimeUtc().time()) < 120, qPrintable(utcLine));
    QVERIFY2(secondsApart(localLine, QDateTime::currentDateTime().time()) < 120, qPrintable(localLine));
}

void TestLog::firstAndLastLines()
{
    QString path;
    {
        // The start time is 1.5 s in the past, so the run time in the end line is at least 1500 ms
        // although the log closes at once; it is counted from the given start time.
        Log log(nullptr, QDateTime::currentDateTimeUtc().addMSecs(-1500), dir(), true);
        path = log.getFullPath();
    }
    const QStringList lines = fileLines(path);
    QCOMPARE(lines.size(), 2);
    // The type tag sits at offset 14, and the start line is written as info.
    QCOMPARE(lines.at(0).mid(14, 6), QString("[inf] "));
    QCOMPARE(lines.at(0).mid(20), firstText);
    // Both the start and the end line are padded with dashes to 100 characters after the prefix.
    QCOMPARE(lines.at(0).mid(20).size(), 100);
    const QString last = lines.at(1).mid(20);
    QCOMPARE(last.size(), 100);
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("^----- Окончание\\. Время работы: (\\d+) мсек\\. -+$")).match(last);
    QVERIFY2(m.hasMatch(), qPrintable(last));
    QVERIFY(m.captured(1).toLongLong() >= 1500);
}

void TestLog::signalsAndStateErrors()
{
    // Created on the heap so it can be deleted while the spies still exist, letting the
    // destructor's closeFile be counted. The false argument leaves the file unopened until
    // startLog().
    auto* log = new Log(nullptr, QDateTime(QDate(2022, 2, 3), QTime(4, 5, 6, 7), Qt::UTC), dir(), false);
    QSignalSpy opened(log, &Log::openFile);
    QSignalSpy closed(log, &Log::closeFile);
    QVERIFY(!log->isOpen());
    QVERIFY(!log->write(velk::LogInf, "nothing"));
    QCOMPARE(log->getLastError(), QStringLiteral("Лог-файл не открыт для записи."));
    // Writing the end line also needs an open file.
    QVERIFY(!log->writeLastLine());

    QVERIFY(log->startLog());
    QCOMPARE(opened.count(), 1);
    // The counter starts at 99 for the first file of a start time.
    const QString path = dir() + "/2022/02/03/04050600799.log";
    QCOMPARE(opened.at(0).at(0).toString(), path);
    // A second start on an open log fails and leaves the open file as it is.
    QVERIFY(!log->startLog());
    QCOMPARE(log->getLastError(), QStringLiteral("Лог-файл уже открыт на запись."));
    QVERIFY(log->isOpen());
    // Destruction closes the file: one closeFile is emitted with the same path, and the file holds
    // the start and end lines.
    delete log;
    QCOMPARE(closed.count(), 1);
    QCOMPARE(closed.at(0).at(0).toString(), path);
    QCOMPARE(fileLines(path).size(), 2);
}

void TestLog::explicitName()
{
    const QString target = dir() + "/named/deeper/my.log";
    QVERIFY(QDir().mkpath(dir() + "/named/deeper"));
    {
        QFile old(target);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old content that is longer than nothing\n");
    }
    // An invalid start time is replaced by a valid one.
    Log log(nullptr, QDateTime(), dir(), false);
    QVERIFY(log.getStartTime().isValid());
    // With an explicit path, startLog uses that directory and name instead of the time-based ones,
    // and truncates an existing file.
    QVERIFY(log.startLog(target, false));
    QCOMPARE(log.getLogDir(), dir() + "/named/deeper/");
    QCOMPARE(log.getFileName(), QString("my.log"));
    // After a start with false as the second argument, debug writing reads as off.
    QVERIFY(!log.getWriteDebug());
    const QStringList lines = fileLines(target);
    QCOMPARE(lines.size(), 1); // truncated, then the first line
    QCOMPARE(lines.at(0).mid(20), firstText);
}

void TestLog::directoryCannotBeCreated()
{
    // A plain file sitting where the log directory should go makes the directory creation fail.
    QFile blocker(dir() + "/blocker");
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    Log log(nullptr, QDateTime::currentDateTimeUtc(), blocker.fileName(), true);
    QVERIFY(!log.isOpen());
    QCOMPARE(log.getLastError(), QStringLiteral("Не удалось создать каталог для лог-файла."));
    log.onLog(velk::LogErr, "goes nowhere"); // quietly dropped
    // Writing to a log that never opened returns false.
    QVERIFY(!log.write(velk::LogErr, "goes nowhere"));
}

void TestLog::writeErrorClosesTheFile()
{
    // /dev/full opens, but every write to it fails with no space left on the device.
    if (!QFileInfo::exists("/dev/full"))
        QSKIP("no /dev/full here");
    Log log(nullptr, QDateTime::currentDateTimeUtc(), dir(), false);
    QSignalSpy closed(&log, &Log::closeFile);
    QVERIFY(!log.startLog("/dev/full")); // the first line cannot be written
    QCOMPARE(log.getLastError(), QStringLiteral("Ошибка при записи в лог-файл."));
    // The failed start line closes the file and emits closeFile with its path, so the log is left
    // closed.
    QCOMPARE(closed.count(), 1);
    QCOMPARE(closed.at(0).at(0).toString(), QString("/dev/full"));
    QVERIFY(!log.isOpen());
    QVERIFY(!log.write(velk::LogInf, "later"));
    QCOMPARE(log.getLastError(), QStringLiteral("Лог-файл не открыт для записи."));
}

void TestLog::processesNeverShareAFile()
{
    // BUILD_DIR comes from the build. The helper writes one log per process and prints its path.
    const QString tool = QStringLiteral(BUILD_DIR "/tests/tool_logwriter");
    if (!QFileInfo::exists(tool))
        QSKIP("tool_logwriter is not built");
    // All processes get the same start time in milliseconds, so they compete for the same file
    // names.
    const qint64 startMs = QDateTime::currentMSecsSinceEpoch();
    const int processes = 12, lines = 200;
    std::vector<std::unique_ptr<QProcess>> runs;
    for (int i = 0; i < processes; ++i) {
        runs.emplace_back(new QProcess);
        // The arguments are the log directory, the start time in ms, the line count and a
        // per-process tag.
        runs.back()->start(tool, {dir(), QString::number(startMs), QString::number(lines), "p" + QString::number(i)});
    }
    QSet<QString> paths;
    for (int i = 0; i < processes; ++i) {
        QProcess& p = *runs[i];
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitCode(), 0);
        const QString path = QString::fromUtf8(p.readAllStandardOutput()).trimmed();
        // A path already seen would mean two processes wrote to one file.
        QVERIFY2(!paths.contains(path), qPrintable(path));
        paths.insert(path);
        const QStringList got = fileLines(path);
        // The start line, 200 messages, and the end line.
        QCOMPARE(got.size(), lines + 2);
        QCOMPARE(got.first().mid(20), firstText);
        for (int n = 0; n < lines; ++n)
            QCOMPARE(got.at(n + 1).mid(20), "p" + QString::number(i) + " " + QString::number(n));
        QVERIFY(got.last().mid(20).startsWith(QStringLiteral("----- Окончание.")));
    }
    // Counters handed out from 99 down, with no gap.
    const QDateTime st = QDateTime::fromMSecsSinceEpoch(startMs, Qt::UTC);
    // The path stem is the day directories and HHmmsszzz of the shared start time, in UTC.
    const QString stem = dir() + st.toString("/yyyy/MM/dd/HHmmsszzz");
    // The 12 processes must take counters 99 through 88, one each.
    for (int n = 99; n > 99 - processes; --n)
        QVERIFY(paths.contains(stem + QString::number(n) + ".log"));
}

void TestLog::sizeLimit_data()
{
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<qint64>("effective");
    QTest::addColumn<int>("lines");
    // Limits are in bytes; the Cyrillic text takes two bytes per character in UTF-8, so byte and
    // character counts differ.
    QTest::newRow("64 KiB, Cyrillic lines") << qint64(65536) << qint64(65536) << 2000;
    // A limit below Log::minMaxSize is raised to it.
    QTest::newRow("below the smallest limit") << qint64(10) << Log::minMaxSize << 200;
    // 0 turns the limit off, and isCut stays false.
    QTest::newRow("no limit") << qint64(0) << qint64(0) << 2000;
}

void TestLog::sizeLimit()
{
    QFETCH(qint64, limit);
    QFETCH(qint64, effective);
    QFETCH(int, lines);
    QString path;
    {
        Log log(nullptr, QDateTime::currentDateTimeUtc(), dir(), true);
        log.setMaxSize(limit);
        QCOMPARE(log.getMaxSize(), effective);
        path = log.getFullPath();
        for (int i = 0; i < lines; ++i)
            QVERIFY(log.write(velk::LogTxt, QStringLiteral("строка %1 ").arg(i) + QString(40, QChar(0x0416))
                                                 + QStringLiteral("\nпродолжение")));
        // Reaching the limit does not close the file, and writes still return true.
        QVERIFY(log.isOpen());
        QCOMPARE(log.isCut(), effective > 0);
    }
    const QStringList got = fileLines(path);
    // The start line is kept under the limit.
    QCOMPARE(got.first().mid(20), firstText);
    QVERIFY2(got.last().mid(20).startsWith(QStringLiteral("----- Окончание")), qPrintable(got.last()));
    // The warning written once at the cut; mid(14) drops the time, so the text starts at the type
    // tag.
    const QString cutLine = QStringLiteral("[wrn] Размер лог-файла достиг предела в %1 байт, дальнейшие записи пропущены.")
                                .arg(effective);
    if (effective == 0) {
        // With no limit, the file holds the start and end lines plus two per message: 2 + 2 × 2000
        // = 4002.
        QCOMPARE(got.size(), 2 + 2 * lines);
        return;
    }
    QVERIFY(QFileInfo(path).size() <= effective);
    // Whole messages in order up to the cut, the line about it, then only the last line.
    QCOMPARE(got.at(got.size() - 2).mid(14), cutLine);
    // The lines are start, the kept pairs, the cut line and the end line, so kept = (size − 3) /
    // 2.
    const int kept = (got.size() - 3) / 2;
    QVERIFY(kept > 0 && kept < lines);
    QCOMPARE(got.size(), 3 + 2 * kept);
    for (int i = 0; i < kept; ++i) {
        // Messages are never split: each kept pair is whole and in order from 0.
        QVERIFY(got.at(1 + 2 * i).mid(20).startsWith(QStringLiteral("строка %1 ").arg(i)));
        QCOMPARE(got.at(2 + 2 * i).mid(20), QStringLiteral("продолжение"));
    }
    // Room for the last line was kept: the file is close to the limit, not far under it.
    QVERIFY(QFileInfo(path).size() > effective - 2048);
}

// Every line written after a secret was added shows "********" in its place,
// whoever wrote it; lines before stay as they were written.
void TestLog::secretsAreMasked()
{
    Log log(nullptr, QDateTime::currentDateTimeUtc(), dir(), true);
    QVERIFY(log.write(velk::LogInf, "before Kq7Zr4Vw"));
    // Secrets match regardless of case: "0a1b2c3d4e" hides "0A1B2C3D4E", and "Kq7Zr4Vw" later
    // hides "kq7zr4vw".
    log.addSecrets({"Kq7Zr4Vw", "0a1b2c3d4e"});
    QVERIFY(log.write(velk::LogWrn, "after Kq7Zr4Vw\nand 0A1B2C3D4E"));
    // The test expects the run of hex bytes to be replaced by the mask as well.
    log.onLog(velk::LogDbg, "БЛОК 00 = 4B 71 37 5A 72 34 56 77 [8 Б]");
    // Masking still applies with a size limit set, and this write stays under it.
    log.setMaxSize(Log::minMaxSize);
    QVERIFY(log.write(velk::LogErr, "within the limit: kq7zr4vw"));

    const QStringList lines = fileLines(log.getFullPath());
    // The start line plus five message lines, with the log still open.
    QCOMPARE(lines.size(), 6);
    QCOMPARE(lines.at(1).mid(20), QString("before Kq7Zr4Vw"));
    QCOMPARE(lines.at(2).mid(20), QString("after ********"));
    QCOMPARE(lines.at(3).mid(20), QString("and ********"));
    QCOMPARE(lines.at(4).mid(20), QStringLiteral("БЛОК 00 = ******** [8 Б]"));
    QCOMPARE(lines.at(5).mid(20), QString("within the limit: ********"));
}

void TestLog::lineAfterTheEnd_data()
{
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<int>("lines");  // written before the end
    // Three messages stay far under any limit.
    QTest::newRow("no limit") << qint64(0) << 3;
    // 200 messages at the smallest limit force the cut before the end.
    QTest::newRow("after a cut") << Log::minMaxSize << 200;
}

// The end line is written once, flushed, the file left open: lines after it
// are dropped but one of writeAfterEnd, masked, past a cut too, and the log
// closes with no second end line.
void TestLog::lineAfterTheEnd()
{
    QFETCH(qint64, limit);
    QFETCH(int, lines);
    QString path;
    QStringList ended;
    {
        Log log(nullptr, QDateTime::currentDateTimeUtc(), dir(), true);
        log.setMaxSize(limit);
        log.addSecrets({"Kq7Zr4Vw"});
        path = log.getFullPath();
        for (int i = 0; i < lines; ++i)
            QVERIFY(log.write(velk::LogTxt, QStringLiteral("строка %1 ").arg(i) + QString(40, QChar(0x0416))));
        QCOMPARE(log.isCut(), limit > 0);
        QVERIFY(!log.isEnded());
        // endLog writes the end line and flushes it, leaving the file open, so it can be read back
        // here.
        QVERIFY(log.endLog());
        QVERIFY(log.isEnded() && log.isOpen());
        ended = fileLines(path);
        QVERIFY2(ended.last().mid(20).startsWith(QStringLiteral("----- Окончание")), qPrintable(ended.last()));
        // After the end, write() returns true though nothing reaches the file.
        QVERIFY(log.write(velk::LogInf, "dropped"));
        log.onLog(velk::LogErr, "dropped too");
        // A second endLog also returns true but adds no line.
        QVERIFY(log.endLog());
        // writeAfterEnd still writes, past the cut and with masking applied.
        QVERIFY(log.writeAfterEnd(velk::LogErr, "after the end: Kq7Zr4Vw"));
    }
    const QStringList got = fileLines(path);
    // Everything except the last line matches the snapshot taken after endLog, so closing added no
    // second end line.
    QCOMPARE(got.mid(0, got.size() - 1), ended);
    // mid(14) skips the time, and the secret appears masked.
    QCOMPARE(got.last().mid(14), QStringLiteral("[err] after the end: ********"));
    if (limit > 0)
        QVERIFY(QFileInfo(path).size() <= limit);
}

void TestLog::prefixes_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("expected");
    // Each prefix is the bracketed time, a three-character tag and one blank; incoming and
    // outgoing use arrows.
    QTest::newRow("inf") << 0 << "[01:02:03.004][inf] ";
    QTest::newRow("wrn") << 1 << "[01:02:03.004][wrn] ";
    QTest::newRow("err") << 2 << "[01:02:03.004][err] ";
    QTest::newRow("in") << 3 << "[01:02:03.004][<<<] ";
    QTest::newRow("out") << 4 << "[01:02:03.004][>>>] ";
    QTest::newRow("txt") << 5 << "[01:02:03.004][txt] ";
    QTest::newRow("dbg") << 6 << "[01:02:03.004][dbg] ";
    // Types outside 0..6 give no prefix.
    QTest::newRow("7") << 7 << "";
    QTest::newRow("-1") << -1 << "";
}

void TestLog::prefixes()
{
    QFETCH(int, type);
    QFETCH(QString, expected);
    // A UTC time is shown as given, though the local zone is +5.
    const QDateTime t(QDate(2021, 7, 15), QTime(1, 2, 3, 4), Qt::UTC);
    QCOMPARE(Log::getLogPrefix(static_cast<velk::LogType>(type), t), expected);
}

void TestLog::highlight_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<bool>("dark");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    // Text format replaces "\r\n" with "\n", turns an empty line into one blank and ends every
    // line with "\n".
    QTest::newRow("text keeps lines") << int(velk::LogFormatText) << true
                                      << "[10:00:00.000][inf] hello\r\n\nplain"
                                      << "[10:00:00.000][inf] hello\n \nplain\n";
    // In HTML with dark colours, the time, tag and body each get their own font colour. Errors are
    // bold italic, and this row expects the body left as written.
    QTest::newRow("html error, body not escaped")
        << int(velk::LogFormatHtml) << true << "[10:00:00.000][err] bad <x>"
        << "<font color=\"#929292\">[10:00:00.000]</font><font color=\"#c88dee\">[err]</font>"
           "<font color=\"#ff4040\"><b><i> bad <x></i></b></font><br>";
    // CSS format uses spans instead of font tags and escapes "<" in the body. Warnings are italic,
    // and this row uses light colours.
    QTest::newRow("css warning, escaped")
        << int(velk::LogFormatCss) << false << "[10:00:00.000][wrn] a<b"
        << "<span style=\"color: #333333;\">[10:00:00.000]</span><span style=\"color: #562873;\">[wrn]</span>"
           "<span style=\"color: #8d3c00;\"><i> a&lt;b</i></span><br>";
    // The "<<<" tag is escaped as "&lt;&lt;&lt;".
    QTest::newRow("html incoming tag escaped")
        << int(velk::LogFormatHtml) << false << "[10:00:00.000][<<<] in"
        << "<font color=\"#333333\">[10:00:00.000]</font><font color=\"#562873\">[&lt;&lt;&lt;]</font>"
           "<font color=\"#003706\"> in</font><br>";
    // A line holding only the prefix becomes one element in the plain colour.
    QTest::newRow("prefix-only line is not split")
        << int(velk::LogFormatHtml) << true << "[10:00:00.000][inf] "
        << "<font color=\"#8f8f8f\">[10:00:00.000][inf] </font><br>";
    // An unknown tag is still coloured as a tag, with the body in the plain colour.
    QTest::newRow("unknown tag in other colour")
        << int(velk::LogFormatHtml) << true << "[10:00:00.000][xyz] q"
        << "<font color=\"#929292\">[10:00:00.000]</font><font color=\"#c88dee\">[xyz]</font>"
           "<font color=\"#8f8f8f\"> q</font><br>";
    // An empty line becomes a non-breaking space followed by a break.
    QTest::newRow("empty html line") << int(velk::LogFormatCss) << true << ""
                                     << "<span style=\"color: #8f8f8f;\">&nbsp;</span><br>";
}

void TestLog::highlight()
{
    QFETCH(int, format);
    QFETCH(bool, dark);
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(Log::highlightLog(static_cast<velk::LogFormat>(format), text, dark), expected);
}

void TestLog::highlightLogString()
{
    const QDateTime t(QDate(2021, 7, 15), QTime(10, 0), Qt::UTC);
    // In text format, each line of the message gets its own prefix.
    QCOMPARE(Log::highlightLogString(velk::LogFormatText, t, velk::LogDbg, "a\nb", true),
             QString("[10:00:00.000][dbg] a\n[10:00:00.000][dbg] b"));
    const QString html = Log::highlightLogString(velk::LogFormatHtml, t, velk::LogTxt, "a\nb", true);
    // The two lines are joined by a single "<br>", with none after the last.
    QCOMPARE(html.count("<br>"), 1);
    QVERIFY(html.startsWith("<font color=\"#929292\">[10:00:00.000]</font>"));
    // This is the dark colour for txt bodies; the output ends with the body and no break.
    QVERIFY(html.endsWith("<font color=\"#d8d8d8\"> b</font>"));
}

void TestLog::readLogAndList()
{
    const QDateTime start(QDate(2023, 5, 6), QTime(7, 8, 9, 10), Qt::UTC);
    QString path;
    {
        Log log(nullptr, start, dir(), true);
        QVERIFY(log.write(velk::LogOut, "answer"));
        path = log.getFullPath();
    }
    // A symbolic link in the day directory is not listed; only the real file is expected.
    QFile::link(path, QFileInfo(path).path() + "/link.log");
    // Given a date, logFiles looks in that day's directory under the root; given only a directory,
    // it lists that directory.
    QCOMPARE(Log::logFiles(dir(), start.date()), QStringList{"07080901099.log"});
    QCOMPARE(Log::logFiles(QFileInfo(path).path()), QStringList{"07080901099.log"});

    const QString text = Log::readLog(velk::LogFormatText, path, true);
    const QStringList lines = text.split('\n');
    QCOMPARE(lines.size(), 5); // three lines, the extra empty one, and the end
    QCOMPARE(lines.at(1).mid(13), QString("][>>>] answer"));
    // The empty line after the file's final newline comes back as a single blank, as highlight
    // turns empty lines into " ", and the trailing "\n" leaves the fifth, empty element.
    QCOMPARE(lines.at(3), QString(" "));
    // With light colours, the outgoing body has its own colour.
    QVERIFY(Log::readLog(velk::LogFormatHtml, path, false).contains("<font color=\"#53003b\"> answer</font><br>"));
    // A missing file gives an empty string.
    QVERIFY(Log::readLog(velk::LogFormatText, dir() + "/none.log", true).isEmpty());
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestLog)
#include "tst_log.moc"
