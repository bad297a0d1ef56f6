#pragma once
// Files the tests lay out and the log files the programs leave.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

class TestFiles
{
public:
    // Writes `data` to `path`, creating its directories; false when it could not.
    static bool write(const QString &path, const QByteArray &data);
    // Every "*.log" below `dir`.
    static QStringList logFiles(const QString &dir);
    // Empty when the generated text `doc` of `path` is `expected`; else where they
    // first differ, with both lines and `regenerate`, the command that mends it.
    static QString generatedDiffers(const QString &path, const QString &doc, const QString &expected,
                                    const QString &regenerate);
    // Runs `call` with standard output pointed at `fd`, then puts it back.
    static void withStdout(int fd, const std::function<void()> &call);
};
