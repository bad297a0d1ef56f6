// System utilities: the pause's event loop, calendar arithmetic, ids,
// passwords and the shell runner.
#include <QtTest>
#include <QTimer>

#include <limits>

#include "foundation/system_utils.h"

using velk::System;

class TestSystem : public QObject
{
    Q_OBJECT
public slots:
    void markQueued() { ++queuedCalls; }

private slots:
    void pauseDeliversEvents();
    void pauseIsReentrant();
    void slotExists();
    void sakamoto_data();
    void sakamoto();
    void calendarMatchesQDate();
    void floordiv_data();
    void floordiv();
    void floordivAndJulian();
    void ids();
    void generatePas_data();
    void generatePas();
    void osInfo();
    void osCmd();

private:
    int queuedCalls = 0;
};

void TestSystem::pauseDeliversEvents()
{
    bool timerFired = false;
    // The 1 ms timer and the queued call below are both only delivered by an event loop, so the
    // checks after pause(50) show that the pause ran one long enough to serve both.
    QTimer::singleShot(1, this, [&] { timerFired = true; });
    queuedCalls = 0;
    QMetaObject::invokeMethod(this, "markQueued", Qt::QueuedConnection);
    System::pause(50);
    QVERIFY(timerFired);
    QCOMPARE(queuedCalls, 1);

    // 0 still runs one pass of the loop; a negative value waits 1 ms.
    QMetaObject::invokeMethod(this, "markQueued", Qt::QueuedConnection);
    System::pause(0);
    QCOMPARE(queuedCalls, 2);
    QMetaObject::invokeMethod(this, "markQueued", Qt::QueuedConnection);
    System::pause(-5);
    QCOMPARE(queuedCalls, 3);
}

void TestSystem::pauseIsReentrant()
{
    // A timer that fires during one pause may pause again itself.
    int depth = 0, maxDepth = 0;
    // A zero-delay timer fires inside the outer pause's loop. Its lambda captures the locals by
    // reference, so the test must not return until the lambda is done; QTRY_COMPARE below waits
    // for that.
    QTimer::singleShot(0, this, [&] {
        ++depth;
        maxDepth = qMax(maxDepth, depth);
        System::pause(5);
        --depth;
    });
    System::pause(30);
    // The inner pause may still be running when the outer one ends; wait for it.
    QTRY_COMPARE(depth, 0);
    // The timer fires once, so a depth of 1 shows the nested pause ran without the lambda being
    // entered again.
    QCOMPARE(maxDepth, 1);
}

void TestSystem::slotExists()
{
    QTimer timer;
    QVERIFY(System::slotExists(&timer, "start()"));
    QVERIFY(System::slotExists(&timer, "start( int )")); // normalised first
    QVERIFY(System::slotExists(&timer, "deleteLater()")); // inherited
    QVERIFY(!System::slotExists(&timer, "nope()"));
    QVERIFY(!System::slotExists(&timer, "timeout()")); // a signal, not a slot
    QVERIFY(!System::slotExists(nullptr, "start()"));
}

// Expected weekdays run from 1 for Monday to 7 for Sunday. -1 marks rejected input: a year before
// 1753, a month outside 1 to 12, or day 0 or 32.
void TestSystem::sakamoto_data()
{
    QTest::addColumn<int>("year");
    QTest::addColumn<int>("month");
    QTest::addColumn<int>("day");
    QTest::addColumn<int>("expected");
    QTest::newRow("Thursday") << 2021 << 7 << 15 << 4;
    QTest::newRow("Sunday is 7") << 2021 << 7 << 18 << 7;
    QTest::newRow("Monday is 1") << 2021 << 7 << 19 << 1;
    QTest::newRow("January shifts the year") << 2000 << 1 << 1 << 6;
    QTest::newRow("29 February") << 2024 << 2 << 29 << 4;
    QTest::newRow("first year allowed") << 1753 << 1 << 1 << 1;
    QTest::newRow("before 1753") << 1752 << 9 << 14 << -1;
    QTest::newRow("month 0") << 2021 << 0 << 1 << -1;
    QTest::newRow("month 13") << 2021 << 13 << 1 << -1;
    QTest::newRow("day 0") << 2021 << 1 << 0 << -1;
    QTest::newRow("day 32") << 2021 << 1 << 32 << -1;
    // The sums must not overflow an int at the top of its range.
    QTest::newRow("largest year, March") << std::numeric_limits<int>::max() << 3 << 1 << 5;
    QTest::newRow("largest year, December") << std::numeric_limits<int>::max() << 12 << 31 << 2;
}

void TestSystem::sakamoto()
{
    QFETCH(int, year);
    QFETCH(int, month);
    QFETCH(int, day);
    QFETCH(int, expected);
    QCOMPARE(System::dayOfWeek_Sakamoto(year, month, day), expected);
    // Rejected rows check only the Sakamoto variant; what dayOfWeek gives for them is left
    // unchecked.
    if (expected > 0)
        QCOMPARE(System::dayOfWeek(year, month, day), expected);
}

// QDate counts the proleptic Gregorian calendar without a year 0 as well.
void TestSystem::calendarMatchesQDate()
{
    // Each 120-day window crosses month and year ends. The first holds Julian day 0. The second
    // crosses from year -1 into year 1. QDate has no gap in October 1582, so the function must
    // keep none either. The last reaches February 2000, a leap year under the 400-year rule.
    for (const QDate start : {QDate(-4714, 11, 1), QDate(-1, 12, 1), QDate(1582, 10, 1), QDate(1999, 12, 1)}) {
        for (QDate d = start; d < start.addDays(120); d = d.addDays(1)) {
            QCOMPARE(System::julianDayFromDate(d.year(), d.month(), d.day()), d.toJulianDay());
            QCOMPARE(System::dayOfWeek(d.year(), d.month(), d.day()), d.dayOfWeek());
            // Earlier years are rejected by the Sakamoto variant with -1, so only the other two
            // are compared there.
            if (d.year() >= 1753)
                QCOMPARE(System::dayOfWeek_Sakamoto(d.year(), d.month(), d.day()), d.dayOfWeek());
        }
    }
}

// floordiv rounds toward minus infinity, unlike C++ division, which truncates. For example, -7 / 2
// is -3 in C++ but -4 here, and -1 / 12 gives -1. A zero divisor yields 0 instead of a fault.
void TestSystem::floordiv_data()
{
    QTest::addColumn<qint64>("a");
    QTest::addColumn<int>("b");
    QTest::addColumn<qint64>("expected");
    QTest::newRow("positive") << qint64(7) << 2 << qint64(3);
    QTest::newRow("negative rounds down") << qint64(-7) << 2 << qint64(-4);
    QTest::newRow("negative exact") << qint64(-8) << 2 << qint64(-4);
    QTest::newRow("-1 by 12") << qint64(-1) << 12 << qint64(-1);
    QTest::newRow("beyond 32 bits") << qint64(-10000000000LL) << 3 << qint64(-3333333334LL);
    QTest::newRow("lowest int") << qint64(std::numeric_limits<int>::min()) << 2 << qint64(-1073741824);
    // -9223372036854775808 / 7 is about -1317624576693539401.14, which floors to
    // -1317624576693539402. This row checks that the rounding step cannot overflow at the 64-bit
    // minimum.
    QTest::newRow("lowest 64-bit") << std::numeric_limits<qint64>::min() << 7 << qint64(-1317624576693539402LL);
    QTest::newRow("divisor 0 is no crash") << qint64(-5) << 0 << qint64(0);
}

void TestSystem::floordiv()
{
    QFETCH(qint64, a);
    QFETCH(int, b);
    QFETCH(qint64, expected);
    QCOMPARE(System::floordiv(a, b), expected);
    // The int overload is compared only for rows whose dividend fits in an int.
    if (a >= std::numeric_limits<int>::min() && a <= std::numeric_limits<int>::max())
        QCOMPARE(qint64(System::floordiv(int(a), b)), expected);
}

void TestSystem::floordivAndJulian()
{
    // Julian day 2451545 is the well-known anchor for 1 January 2000.
    QCOMPARE(System::julianDayFromDate(2000, 1, 1), qint64(2451545));
    // No validity check, and no overflow on the way for any int arguments.
    const int lo = std::numeric_limits<int>::min();
    const int hi = std::numeric_limits<int>::max();
    QCOMPARE(System::julianDayFromDate(2000, lo, 1), qint64(-65360239845LL));
    QCOMPARE(System::julianDayFromDate(2000, hi, 1), qint64(65365142842LL));
    QCOMPARE(System::julianDayFromDate(hi, hi, hi), qint64(851864191942LL));
    QCOMPARE(System::julianDayFromDate(lo, lo, lo), qint64(-851860749918LL));
    // In this calendar Julian day 0 falls on 24 November of year -4714, a Monday, so the weekday
    // wraps properly through negative day numbers too.
    QCOMPARE(System::julianDayFromDate(-4714, 11, 24), qint64(0));
    QCOMPARE(System::dayOfWeek(-4714, 11, 24), 1);
    QCOMPARE(System::dayOfWeek(-4714, 11, 23), 7); // Julian day -1
    QCOMPARE(System::dayOfWeek(-4714, 11, 17), 1); // Julian day -7, a Monday like day 0
}

void TestSystem::ids()
{
    const qint64 first = System::generateId64();
    const qint64 toTarget =
        QDateTime(QDate(2033, 3, 27), QTime(4, 10, 25, 666), Qt::LocalTime).toMSecsSinceEpoch()
        - QDateTime::currentMSecsSinceEpoch();
    // The id counts down the milliseconds left until the fixed local time in the code. A
    // one-minute tolerance absorbs the gap between the two clock readings.
    QVERIFY(qAbs(first - toTarget) < 60000);
    System::pause(5);
    const qint64 second = System::generateId64();
    QVERIFY2(second < first, "ids decrease as time passes");
    const int small = System::generateId32();
    QVERIFY(small >= 0);
    // The 32-bit id is the low 31 bits of the 64-bit id, which is why it is never negative.
    QCOMPARE(qint64(small), System::generateId64() & 0x7FFFFFFF);
}

void TestSystem::generatePas_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("digitsOnly");
    QTest::addColumn<int>("expectedLength");
    QTest::addColumn<int>("digits");
    // The rows show lengths below 4 raised to 4. In letter mode there are 3 digits up to length
    // 10, 4 for 11 to 14, and 5 from 15 on.
    QTest::newRow("digits, raised to 4") << 2 << true << 4 << 4;
    QTest::newRow("digits 12") << 12 << true << 12 << 12;
    QTest::newRow("letters 0 -> 4") << 0 << false << 4 << 3;
    QTest::newRow("letters 10") << 10 << false << 10 << 3;
    QTest::newRow("letters 11") << 11 << false << 11 << 4;
    QTest::newRow("letters 14") << 14 << false << 14 << 4;
    QTest::newRow("letters 15") << 15 << false << 15 << 5;
    QTest::newRow("letters 40") << 40 << false << 40 << 5;
}

void TestSystem::generatePas()
{
    QFETCH(int, length);
    QFETCH(bool, digitsOnly);
    QFETCH(int, expectedLength);
    QFETCH(int, digits);
    const QString allowed = QStringLiteral("0123456789qwertyupasdfghjkzxcvbnmQWERTYUPASDFGHJKZXCVBNM");
    QSet<QString> seen;
    for (int round = 0; round < 50; ++round) {
        const QString pas = System::generatePas(length, digitsOnly);
        QCOMPARE(pas.size(), expectedLength);
        int count = 0;
        for (const QChar c : pas) {
            QVERIFY2(allowed.contains(c), qPrintable(pas));
            count += c.isDigit() ? 1 : 0;
        }
        QCOMPARE(count, digits);
        seen.insert(pas);
    }
    // Fifty draws with more than one distinct result show the output is not fixed.
    QVERIFY(seen.size() > 1);
}

void TestSystem::osInfo()
{
    // These are the values asserted on the platform that runs the tests: the name "Unix", an empty
    // version, not 64-bit, and no summer time at midsummer noon.
    QCOMPARE(System::osName(), QString("Unix"));
    QVERIFY(System::osVersion().isEmpty());
    QVERIFY(!System::os64bit());
    QVERIFY(!System::isSummerTime(QDateTime(QDate(2021, 7, 15), QTime(12, 0))));
}

void TestSystem::osCmd()
{
    QString out;
    // Leading and trailing blanks and newlines are trimmed from the captured output, and the call
    // returns true once the command finishes.
    QVERIFY(System::osCmd("printf '  two words \\n\\n'", out, 10000));
    QCOMPARE(out, QString("two words"));
    QVERIFY(System::osCmd("echo \"quoted  text\"; echo err >&2; exit 3", out, 10000));
    QCOMPARE(out, QString("quoted  text")); // exit code and standard error are not looked at
    QVERIFY(System::osCmd("printf 'a\\0b'", out, 10000));
    QCOMPARE(out, QString("a")); // up to the first NUL
    // Output bytes are read as UTF-8, so Cyrillic text comes back unchanged.
    QVERIFY(System::osCmd("printf 'Счёт'", out, 10000));
    QCOMPARE(out, QStringLiteral("Счёт"));

    // Timeouts are clamped to the range 300 to 300000 ms.
    QCOMPARE(System::clampCmdTimeout(10), 300);
    QCOMPARE(System::clampCmdTimeout(10000000), 300000);
    QCOMPARE(System::clampCmdTimeout(5000), 5000);
    QVERIFY(!System::osCmd("sleep 20", out, 10)); // 10 ms becomes 300 ms
    // On timeout the call returns false and fills out with this message instead of output.
    QCOMPARE(out, QString("Timeout wait for finished"));
}

// The GUI-less main still creates a core application, which gives pause and the timers an event
// loop.
QTEST_GUILESS_MAIN(TestSystem)
#include "tst_system.moc"
