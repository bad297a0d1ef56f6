#include "cgirun.h"
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

QString CgiRun::built(const QString &relative)
{
    return QString(BUILD_DIR) + "/" + relative;
}

QMap<QString, QString> CgiRun::postEnv(const QString &script, const QString &contentType,
                                       const QByteArray &body, const QMap<QString, QString> &extra)
{
    QMap<QString, QString> env{{"GATEWAY_INTERFACE", "CGI/1.1"},
                               {"REQUEST_METHOD", "POST"},
                               {"SCRIPT_NAME", script},
                               {"CONTENT_TYPE", contentType},
                               {"CONTENT_LENGTH", QString::number(body.size())}};
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        env.insert(it.key(), it.value());
    return env;
}

CgiResult CgiRun::run(const QString &program, const QMap<QString, QString> &env,
                      const QByteArray &body, int delayMs, const QStringList &args,
                      int timeoutMs, bool closeStdin)
{
    CgiResult r;
    QProcess p;
    QProcessEnvironment pe;
    // Sanitizer settings pass through; nothing else of the test's environment does.
    for (const char *keep : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TZ"})
        if (qEnvironmentVariableIsSet(keep))
            pe.insert(keep, qEnvironmentVariable(keep));
    for (auto it = env.cbegin(); it != env.cend(); ++it)
        pe.insert(it.key(), it.value());
    p.setProcessEnvironment(pe);
    p.start(program, args);
    if (!p.waitForStarted(10000))
        return r;
    if (delayMs > 0)
        QThread::msleep(delayMs);
    if (!body.isEmpty())
        p.write(body);
    if (closeStdin)
        p.closeWriteChannel();
    r.finished = p.waitForFinished(timeoutMs) && p.exitStatus() == QProcess::NormalExit;
    if (!r.finished && p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished(5000);
    }
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    r.exitCode = p.exitCode();
    return r;
}
