#ifndef VELK_SYSTEM_UTILS_H
#define VELK_SYSTEM_UTILS_H

// Pause with a running event loop, calendar arithmetic, time-based ids, random
// passwords and a shell command runner.

#include <QDateTime>
#include <QObject>
#include <QString>

namespace velk {

class System
{
public:
    // Waits ms milliseconds in a nested event loop (negative -> 1 ms, 0 -> one
    // pass of the loop). Timers and queued calls are delivered meanwhile, so
    // the caller may be re-entered.
    static void pause(int ms);

    static bool slotExists(const QObject* object, const char* signature);

    static bool isSummerTime(const QDateTime& dateTime); // always false

    // Monday 1 .. Sunday 7; -1 for a year before 1753 or a month/day out of range.
    static int dayOfWeek_Sakamoto(int year, int month, int day);
    // Division rounding towards minus infinity (b > 0).
    static qint64 floordiv(qint64 a, int b);
    static int floordiv(int a, int b);
    // Proleptic Gregorian Julian day number; year -1 precedes year 1.
    static qint64 julianDayFromDate(int year, int month, int day);
    // Monday 1 .. Sunday 7, from the Julian day number; no validity check.
    static int dayOfWeek(int year, int month, int day);

    // Milliseconds from now to a fixed instant in 2033: later ids are smaller.
    static qint64 generateId64();
    static int generateId32(); // the low 31 bits of generateId64()

    // At least 4 characters: digits only, or letters without i, l, o in mixed
    // case with 3 (length <= 10), 4 (11..14) or 5 (15+) digits among them.
    static QString generatePas(int length, bool digitsOnly);

    static QString osName();
    static QString osVersion(); // empty
    static bool os64bit();      // false

    // Runs the command with bash -c; output gets its trimmed standard output,
    // or an English time-out text (then false). timeoutMs is clamped to
    // 300..300000 and applies to the start and again to the finish.
    static bool osCmd(const QString& command, QString& output, int timeoutMs = 30000);
    // The same for a program with its argument list, no shell in between; a
    // child that outlives the time-out is killed.
    static bool runProgram(const QString& program, const QStringList& arguments, QString& output,
                           int timeoutMs = 30000);
    static int clampCmdTimeout(int timeoutMs);
};

} // namespace velk

#endif // VELK_SYSTEM_UTILS_H
