/*
 * Drives one bash process that reads its commands from standard input. start launches it with
 * standard error sent to a file under the scratch directory. run writes each script to a numbered
 * file, sends a source line and then a printf of the done mark, and reads standard output until
 * the mark appears. Bytes that follow the mark stay in m_pending for the next run. newErrors keeps
 * a byte offset into the error file, so each call returns only what was added since the last one.
 */
#include "example_shell.h"

#include <QElapsedTimer>
#include <QFile>

namespace {
// Printed after each script: bytes no example prints.
const QByteArray doneMark = QByteArrayLiteral("\x1f" "example done" "\x1f");
}

ExampleShell::~ExampleShell()
{
    stop();
}

bool ExampleShell::start(const QString &workDir, const QString &scratchDir, const QProcessEnvironment &env)
{
    // A restart resets the script numbering and the error offset to 0, because the new process
    // starts standard error in a fresh, truncated stderr.log.
    stop();
    m_scratch = scratchDir;
    m_count = 0;
    m_errRead = 0;
    m_pending.clear();
    m_process.setProcessEnvironment(env);
    m_process.setWorkingDirectory(workDir);
    m_process.setStandardErrorFile(scratchDir + QStringLiteral("/stderr.log"));
    m_process.start(QStringLiteral("bash"), {QStringLiteral("--noprofile"), QStringLiteral("--norc"),
                                             QStringLiteral("-euo"), QStringLiteral("pipefail"), QStringLiteral("-s")});
    return m_process.waitForStarted(10000);
}

void ExampleShell::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // Closing standard input ends bash -s at the end of its input; killing is the fallback when a
    // script is still running after five seconds.
    m_process.closeWriteChannel();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QByteArray ExampleShell::newErrors()
{
    QFile f(m_scratch + QStringLiteral("/stderr.log"));
    if (!f.open(QIODevice::ReadOnly) || !f.seek(m_errRead))
        return QByteArray();
    const QByteArray more = f.readAll();
    m_errRead += more.size();
    return more;
}

bool ExampleShell::run(const QString &script, int timeoutMs, QByteArray *out, QByteArray *err)
{
    out->clear();
    err->clear();
    if (!running()) {
        *err = "the shell is not running";
        return false;
    }
    // The script goes to a file and is sourced with its standard input empty, so
    // nothing in it can read the shell's own input.
    const QString path = m_scratch + QStringLiteral("/example-%1.sh").arg(++m_count);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(script.toUtf8()) < 0) {
        *err = "cannot write " + path.toUtf8();
        return false;
    }
    f.close();
    QByteArray path8 = path.toUtf8();
    // Escapes the path for single quotes: each ' becomes '\'' so a path such as /tmp/it's stays
    // one word to bash.
    path8.replace('\'', "'\\''");
    // \037 in the printf gives the same bytes as \x1f in doneMark. Under set -e the printf is
    // reached only when the sourced script did not fail.
    m_process.write("source '" + path8 + "' </dev/null\nprintf '\\037example done\\037'\n");

    QElapsedTimer clock;
    clock.start();
    bool done = false;
    for (;;) {
        m_pending += m_process.readAllStandardOutput();
        const int at = m_pending.indexOf(doneMark);
        if (at >= 0) {
            *out = m_pending.left(at);
            // Drops the script's output and the mark, keeping any later bytes for the next run.
            m_pending.remove(0, at + doneMark.size());
            done = true;
            break;
        }
        // With timeoutMs 3000 and 2500 ms elapsed, 500 ms are left, so the wait below is 500 ms;
        // each wait is at most 1 s.
        const qint64 left = timeoutMs - clock.elapsed();
        if (m_process.state() != QProcess::Running || left <= 0)
            break;
        m_process.waitForReadyRead(int(qMin<qint64>(left, 1000)));
    }
    if (!done) {
        m_pending += m_process.readAllStandardOutput();
        *out = m_pending;
        m_pending.clear();
        // A shell that is still running means the time ran out. Stopping it makes every later run
        // fail until start is called again. The seconds are rounded down: 2500 ms reads "2 s".
        if (m_process.state() == QProcess::Running) {
            *err = "timed out after " + QByteArray::number(timeoutMs / 1000) + " s\n";
            stop();
        } else {
            m_process.waitForFinished(1000);
            *err = "the shell ended with exit code " + QByteArray::number(m_process.exitCode()) + "\n";
        }
    }
    *err += newErrors();
    return done;
}
