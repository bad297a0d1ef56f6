#pragma once
// One bash process (set -euo pipefail) that runs scripts one after another, so
// the variables one script sets are seen by the later ones, as a reader who
// pastes a document's examples into one terminal would see them.
#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

class ExampleShell
{
public:
    ~ExampleShell();
    // Starts bash in `workDir` with `env`; scripts and its standard error go under `scratchDir`.
    bool start(const QString &workDir, const QString &scratchDir, const QProcessEnvironment &env);
    void stop();
    bool running() const { return m_process.state() == QProcess::Running; }
    // Runs `script` (standard input empty) and waits at most `timeoutMs` for it:
    // true with its standard output in `out` when it ended; false when the shell
    // ended (a failed command under set -e) or the time ran out, `out` holding
    // what it printed so far. `err` gets its standard error either way.
    bool run(const QString &script, int timeoutMs, QByteArray *out, QByteArray *err);

private:
    QProcess m_process;
    QString m_scratch;
    int m_count = 0;
    qint64 m_errRead = 0;
    QByteArray m_pending;

    QByteArray newErrors();
};
