#pragma once
// Runs a program the way a web server runs a CGI script: a clean environment
// set by the test, the body on standard input, standard output captured.
#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <memory>

class QProcess;

struct CgiResult
{
    QByteArray out;
    QByteArray err;
    int exitCode = -1;
    bool finished = false;   // false: did not start, crashed or timed out
};

class CgiRun
{
public:
    // `delayMs` > 0 holds the body back that long after the start (a slow web server);
    // `closeStdin` false leaves standard input open until the program ends.
    static CgiResult run(const QString &program, const QMap<QString, QString> &env,
                         const QByteArray &body = QByteArray(), int delayMs = 0,
                         const QStringList &args = QStringList(), int timeoutMs = 60000,
                         bool closeStdin = true);
    // The environment of a POST to `script` (e.g. "/device_api") with `body` of
    // `contentType`; `extra` adds or replaces variables (TZ, QUERY_STRING ...).
    static QMap<QString, QString> postEnv(const QString &script, const QString &contentType,
                                          const QByteArray &body, const QMap<QString, QString> &extra = {});
    // The environment of a GET of `script` with the query string `query` (in
    // REQUEST_URI too); `extra` as above.
    static QMap<QString, QString> getEnv(const QString &script, const QString &query,
                                         const QMap<QString, QString> &extra = {});
    // `env` with the sanitizer's slow unwinder, when the tests run under one: Qt's
    // JSON parser leaks the value a repeated key replaces, and the suppression of
    // that leak (tests/lsan.supp) needs the slow unwinder to see the parser's frame.
    static QMap<QString, QString> withSlowUnwind(QMap<QString, QString> env);
    // run() in two halves, for programs that must run at the same time or while
    // the test acts: started with the body in its pipe and standard input closed
    // (null when it did not start) ...
    static std::unique_ptr<QProcess> start(const QString &program, const QMap<QString, QString> &env,
                                           const QByteArray &body = QByteArray());
    // ... and waited for.
    static CgiResult finish(QProcess &process, int timeoutMs = 60000);
    // Path of a program built in this build tree (e.g. "device_api/device_api").
    static QString built(const QString &relative);
};
