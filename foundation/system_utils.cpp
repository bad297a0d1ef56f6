// System utilities: running a program or shell command with a time-out, the
// OS name and version, pauses, dates of the week and summer time.
#include "foundation/system_utils.h"

#include <QEventLoop>
#include <QMetaObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTimer>

#include <algorithm>

namespace velk {

void System::pause(int ms)
{
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    // A negative wait becomes 1 ms; 0 starts a zero timer that fires on the loop's first pass, so
    // exec() returns after one round of pending events.
    timer.start(ms < 0 ? 1 : ms);
    loop.exec();
}

bool System::slotExists(const QObject* object, const char* signature)
{
    if (!object || !signature)
        return false;
    // Normalizing lets a spaced form such as "done( int )" match the stored "done(int)"; an
    // unknown slot gives -1 and so false.
    const QByteArray normalized = QMetaObject::normalizedSignature(QString::fromLocal8Bit(signature).toLocal8Bit().constData());
    return object->metaObject()->indexOfSlot(normalized.constData()) >= 0;
}

bool System::isSummerTime(const QDateTime& dateTime)
{
    Q_UNUSED(dateTime)
    return false;
}

int System::dayOfWeek_Sakamoto(int year, int month, int day)
{
    static const int table[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    // The year bound is checked before any arithmetic, so the table is only indexed with months
    // 1..12.
    if (year < 1753 || month < 1 || month > 12 || day < 1 || day > 31)
        return -1;
    // 64 bits: the sum overflows an int for years near its limit.
    const qint64 y = month < 3 ? qint64(year) - 1 : qint64(year);
    // For 2024-01-01: y is 2023, giving 2023 + 505 - 20 + 5 + 0 + 1 = 2514, and 2514 % 7 = 1, a
    // Monday; a remainder of 0 is Sunday and becomes 7.
    const int r = int((y + y / 4 - y / 100 + y / 400 + table[month - 1] + day) % 7);
    return r == 0 ? 7 : r;
}

qint64 System::floordiv(qint64 a, int b)
{
    // No divisor, no quotient: 0 rather than a crash.
    if (b == 0)
        return 0;
    // C++ division truncates toward zero, which only differs from flooring when a is negative.
    if (a >= 0)
        return a / b;
    // For a positive b this is (a - (b - 1)) / b without its overflow near the
    // lowest value.
    if (b > 0)
        return a / b - (a % b != 0 ? 1 : 0);
    return (a - (b - 1)) / b;
}

int System::floordiv(int a, int b)
{
    return int(floordiv(qint64(a), b));
}

qint64 System::julianDayFromDate(int year, int month, int day)
{
    const qint64 a = floordiv(qint64(14) - month, 12);
    // Adding 1 to negative years closes the gap before year 1, so year -1 is counted as year 0.
    const qint64 y = qint64(year) + (year < 0 ? 1 : 0) + 4800 - a;
    const qint64 m = qint64(month) + 12 * a - 3;
    // For 2000-01-01: a = 1, y = 6799, m = 10, and the sum is 1 + 306 + 2481635 + 1699 - 67 + 16 -
    // 32045 = 2451545.
    return day + floordiv(153 * m + 2, 5) + 365 * y + floordiv(y, 4) - floordiv(y, 100) + floordiv(y, 400) - 32045;
}

int System::dayOfWeek(int year, int month, int day)
{
    const qint64 jd = julianDayFromDate(year, month, day);
    // 2451545 % 7 is 5, giving 6, a Saturday; the second branch keeps negative day numbers in
    // 1..7, so -1 gives 7 and -2 gives 6.
    return jd >= 0 ? int(jd % 7 + 1) : int((jd + 1) % 7 + 7);
}

qint64 System::generateId64()
{
    static const qint64 target =
        QDateTime(QDate(2033, 3, 27), QTime(4, 10, 25, 666), Qt::LocalTime).toMSecsSinceEpoch();
    return target - QDateTime::currentMSecsSinceEpoch();
}

int System::generateId32()
{
    // The mask clears the sign bit, so the result is never negative, even once generateId64 goes
    // below zero.
    return int(generateId64() & 0x7FFFFFFF);
}

QString System::generatePas(int length, bool digitsOnly)
{
    static const char digits[] = "0123456789";
    static const char letters[] = "qwertyupasdfghjkzxcvbnm";
    const int digitCount = int(sizeof(digits)) - 1;
    const int letterCount = int(sizeof(letters)) - 1;
    // Passwords come from the system's secure generator: a fixed-seed sequence
    // would repeat the same passwords in every new process.
    QRandomGenerator* rnd = QRandomGenerator::system();
    const auto draw = [rnd](int n) { return int(rnd->bounded(quint32(n))); };

    // The input is first raised to 4, so a length of 0 or less still yields a 4-character
    // password.
    length = std::max(length, 4);
    QString pas;
    pas.reserve(length);
    if (digitsOnly) {
        for (int i = 0; i < length; ++i)
            pas += QLatin1Char(digits[draw(digitCount)]);
        return pas;
    }
    for (int i = 0; i < length; ++i) {
        QChar c = QLatin1Char(letters[draw(letterCount)]);
        if (draw(3) == 0)
            c = c.toUpper();
        pas += c;
    }
    const int wanted = length <= 10 ? 3 : (length <= 14 ? 4 : 5);
    // A position that already holds a digit is drawn again, so exactly `wanted` distinct letters
    // are replaced; since wanted is always below length, the loop ends.
    for (int placed = 0; placed < wanted;) {
        const int pos = draw(length);
        if (pas.at(pos).isDigit())
            continue;
        pas[pos] = QLatin1Char(digits[draw(digitCount)]);
        ++placed;
    }
    return pas;
}

QString System::osName()
{
#if defined(Q_OS_WIN)
    return QStringLiteral("Windows");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("MacOS");
#else
    return QStringLiteral("Unix");
#endif
}

QString System::osVersion()
{
    return QString();
}

bool System::os64bit()
{
    return false;
}

int System::clampCmdTimeout(int timeoutMs)
{
    // 0 becomes 300 and 1000000 becomes 300000.
    return std::clamp(timeoutMs, 300, 300000);
}

bool System::osCmd(const QString& command, QString& output, int timeoutMs)
{
    // The command goes to bash as one argument, so quotes inside it reach the
    // shell as written.
    return runProgram(QStringLiteral("bash"), QStringList{QStringLiteral("-c"), command}, output, timeoutMs);
}

bool System::runProgram(const QString& program, const QStringList& arguments, QString& output, int timeoutMs)
{
    const int timeout = clampCmdTimeout(timeoutMs);
    QProcess process;
    // Standard error is discarded, so only standard output reaches `output`.
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(program, arguments, QIODevice::ReadOnly);
    if (!process.waitForStarted(timeout)) {
        output = QStringLiteral("Timeout wait for started");
        // After a kill, the short wait lets the process be collected before the QProcess is
        // destroyed.
        process.kill();
        process.waitForFinished(1000);
        return false;
    }
    if (!process.waitForFinished(timeout)) {
        output = QStringLiteral("Timeout wait for finished");
        process.kill();
        process.waitForFinished(1000);
        return false;
    }
    QByteArray data = process.readAllStandardOutput();
    // Everything from the first NUL byte on is dropped before the UTF-8 decoding.
    const int nul = data.indexOf('\0');
    if (nul >= 0)
        data.truncate(nul);
    output = QString::fromUtf8(data).trimmed();
    return true;
}

} // namespace velk
