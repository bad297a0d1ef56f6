/*
 * Runs built programs as child processes the way a CGI server would. postEnv() and getEnv() build
 * the request's variables first. run(), or start() followed by finish(), then launches the program
 * with only those variables plus sanitizer and TZ settings taken from the test's own environment.
 * run() writes the body, optionally after a delay, and waits in one call. start() pushes the body
 * into the pipe and closes standard input, so the test can act before finish() collects output and
 * exit code, killing a program that overran.
 */
#include "cgirun.h"
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

QString CgiRun::built(const QString &relative)
{
    // BUILD_DIR comes from the build; the path is joined with '/' and not checked for existence.
    return QString(BUILD_DIR) + "/" + relative;
}

namespace {

// `env` with the variables of `extra` added or replaced.
QMap<QString, QString> withExtra(QMap<QString, QString> env, const QMap<QString, QString> &extra)
{
    // On a clash extra wins, since insert replaces the key; env arrives by value, so the caller's
    // map is untouched.
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        env.insert(it.key(), it.value());
    return env;
}

} // namespace

QMap<QString, QString> CgiRun::postEnv(const QString &script, const QString &contentType,
                                       const QByteArray &body, const QMap<QString, QString> &extra)
{
    // CONTENT_LENGTH is the body's byte count, e.g. "11" for "CMD=devstat".
    return withExtra({{"GATEWAY_INTERFACE", "CGI/1.1"},
                      {"REQUEST_METHOD", "POST"},
                      {"SCRIPT_NAME", script},
                      {"CONTENT_TYPE", contentType},
                      {"CONTENT_LENGTH", QString::number(body.size())}},
                     extra);
}

QMap<QString, QString> CgiRun::getEnv(const QString &script, const QString &query,
                                      const QMap<QString, QString> &extra)
{
    // REQUEST_URI holds the query only when there is one: "/x" with "a=1" gives "/x?a=1", with an
    // empty query just "/x".
    return withExtra({{"GATEWAY_INTERFACE", "CGI/1.1"},
                      {"REQUEST_METHOD", "GET"},
                      {"SCRIPT_NAME", script},
                      {"QUERY_STRING", query},
                      {"REQUEST_URI", query.isEmpty() ? script : script + "?" + query}},
                     extra);
}

QMap<QString, QString> CgiRun::withSlowUnwind(QMap<QString, QString> env)
{
    // Changes env only when the test itself runs with ASAN_OPTIONS set, appending to its value
    // after ':'.
    if (qEnvironmentVariableIsSet("ASAN_OPTIONS"))
        env.insert("ASAN_OPTIONS",
                   qEnvironmentVariable("ASAN_OPTIONS") + ":fast_unwind_on_malloc=0:malloc_context_size=16");
    return env;
}

namespace {

// A clean environment: the test's variables and the sanitizer settings only.
bool launch(QProcess &p, const QString &program, const QMap<QString, QString> &env, const QStringList &args)
{
    // An empty environment to start with: PATH, HOME and any other inherited variable are absent
    // unless the test passes them.
    QProcessEnvironment pe;
    // Only these four are copied, and only when set; env goes in afterwards, so a test's TZ
    // replaces the inherited one.
    for (const char *keep : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TZ"})
        if (qEnvironmentVariableIsSet(keep))
            pe.insert(keep, qEnvironmentVariable(keep));
    for (auto it = env.cbegin(); it != env.cend(); ++it)
        pe.insert(it.key(), it.value());
    p.setProcessEnvironment(pe);
    p.start(program, args);
    return p.waitForStarted(10000);
}

} // namespace

CgiResult CgiRun::run(const QString &program, const QMap<QString, QString> &env,
                      const QByteArray &body, int delayMs, const QStringList &args,
                      int timeoutMs, bool closeStdin)
{
    QProcess p;
    // A failed start returns a default result: finished false, exitCode -1, no output.
    if (!launch(p, program, env, args))
        return CgiResult();
    // The sleep comes after the start and before any body byte, so the program first finds an
    // empty pipe.
    if (delayMs > 0)
        QThread::msleep(delayMs);
    if (!body.isEmpty())
        p.write(body);
    // Left open, a program that reads until end of file waits until finish() times out and kills
    // it.
    if (closeStdin)
        p.closeWriteChannel();
    return finish(p, timeoutMs);
}

std::unique_ptr<QProcess> CgiRun::start(const QString &program, const QMap<QString, QString> &env,
                                        const QByteArray &body)
{
    auto p = std::make_unique<QProcess>();
    if (!launch(*p, program, env, {}))
        return nullptr;
    // Into the pipe now: waiting for another process does not write this one's body.
    if (!body.isEmpty()) {
        p->write(body);
        // Repeats until nothing is left to write or one wait of up to 10 seconds fails.
        while (p->bytesToWrite() > 0 && p->waitForBytesWritten(10000)) {
        }
    }
    // Closed even for an empty body, so a program reading standard input gets end of file at once.
    p->closeWriteChannel();
    return p;
}

CgiResult CgiRun::finish(QProcess &p, int timeoutMs)
{
    CgiResult r;
    // A crash counts as unfinished even when it ended in time.
    r.finished = p.waitForFinished(timeoutMs) && p.exitStatus() == QProcess::NormalExit;
    // Only a program still running after the timeout is killed, with up to 5 seconds more to end.
    if (!r.finished && p.state() != QProcess::NotRunning) {
        p.kill();
        p.waitForFinished(5000);
    }
    // Read after the end or the kill, so what the program wrote before then is kept.
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    r.exitCode = p.exitCode();
    return r;
}
