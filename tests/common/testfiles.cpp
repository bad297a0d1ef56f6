/*
 * Test file helpers: writing a file together with its parent directories, collecting log files
 * from a directory tree, comparing a generated text with its checked-in copy line by line, and
 * pointing standard output at another descriptor for the length of one call. The functions are
 * static and share no state.
 */
#include "testfiles.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <unistd.h>

bool TestFiles::write(const QString &path, const QByteArray &data)
{
    // The result of mkpath is not checked; a directory that could not be made shows up as open()
    // failing below.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

QStringList TestFiles::logFiles(const QString &dir)
{
    QStringList out;
    QDirIterator it(dir, {QStringLiteral("*.log")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << it.next();
    return out;
}

QString TestFiles::generatedDiffers(const QString &path, const QString &doc, const QString &expected,
                                    const QString &regenerate)
{
    const QStringList have = doc.split(QLatin1Char('\n'));
    const QStringList want = expected.split(QLatin1Char('\n'));
    int line = 0;
    while (line < have.size() && line < want.size() && have.at(line) == want.at(line))
        ++line;
    if (line == have.size() && line == want.size())
        return QString();
    const QString end = QStringLiteral("<end>");
    return QStringLiteral("%1 differs from what is generated at line %2:\n  file: %3\n  generated: %4\n"
                          "Regenerate it from the repository root:\n  %5")
        .arg(path)
        .arg(line + 1)
        .arg(have.value(line, end), want.value(line, end), regenerate);
}

void TestFiles::withStdout(int fd, const std::function<void()> &call)
{
    // Flushing before and after makes buffered stdio text go to the descriptor that was current
    // when it was written. The dup keeps the original descriptor so it can be restored.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    call();
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
}
