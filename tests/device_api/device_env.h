#pragma once
// Settings files and small helpers of the device program's tests.
#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QTest>

#include <memory>

#include "common/cgirun.h"
#include "common/frames.h"
#include "common/testdb.h"
#include "common/testfiles.h"

namespace devtest {

// "server.cnf" for database `db` on the throwaway cluster or its pooler (or on
// `port`), with the further keys of `extra` ("log", "dbg", "get_enable" ...).
inline QByteArray serverCnf(const QString &db, const QByteArray &extra = "log=false\n", int port = 0)
{
    return "[ostrel]\nserver=" + TestDb::programHost().toUtf8() + "\nport="
           + QByteArray::number(port ? port : TestDb::programPort()) + "\ndb=" + db.toUtf8() + "\nuser="
           + TestDb::user().toUtf8() + "\npassword=\n" + extra;
}

// One answer of the program: the raw output, its headers and JSON body.
struct Answer
{
    QByteArray raw;
    QByteArray headers;
    QJsonObject json;
    bool finished = false;
    int exitCode = -1;

    int code() const { return json.value("info").toObject().value("errorCode").toInt(-1); }
    QString type() const { return json.value("info").toObject().value("resultType").toString(); }
    QString text() const { return json.value("text").toString(); }
};

inline Answer parseAnswer(const QByteArray &raw)
{
    Answer a;
    a.raw = raw;
    const int end = raw.indexOf("\r\n\r\n");
    a.headers = end < 0 ? raw : raw.left(end + 2);
    if (end >= 0)
        a.json = QJsonDocument::fromJson(raw.mid(end + 4)).object();
    return a;
}

// Checks an answer's kind, code and text; a text ending in '*' matches any rest.
inline void expectAnswer(const Answer &a, const QString &type, int code, const QString &text)
{
    QVERIFY2(a.finished, a.raw.constData());
    QCOMPARE(a.type(), type);
    QCOMPARE(a.code(), code);
    if (text.endsWith(QLatin1Char('*')))
        QVERIFY2(a.text().startsWith(text.chopped(1)), qPrintable(a.text()));
    else
        QCOMPARE(a.text(), text);
}

// The answer of a program run by CgiRun.
inline Answer answerOf(const CgiResult &r)
{
    Answer a = parseAnswer(r.out);
    a.finished = r.finished;
    a.exitCode = r.exitCode;
    return a;
}

// The environment of a POST of `form` (its `body`) to the device program.
inline QMap<QString, QString> formEnv(const packets::Form &form, const QByteArray &body, const QString &query = QString())
{
    return CgiRun::postEnv("/device_api", QString::fromLatin1(form.contentType()), body, {{"QUERY_STRING", query}});
}

// One POST of `form` to the device program as a CGI script, with `query` as
// its query string.
inline Answer postForm(const QString &program, const packets::Form &form, const QString &query = QString())
{
    const QByteArray body = form.body();
    return answerOf(CgiRun::run(program, formEnv(form, body, query), body));
}

// The same POST started without waiting for it (CgiRun::finish collects it),
// for requests that run at the same time or while the test acts.
inline std::unique_ptr<QProcess> startForm(const QString &program, const packets::Form &form)
{
    const QByteArray body = form.body();
    return CgiRun::start(program, formEnv(form, body), body);
}

// Date-times change with the clock; everything else of an answer is fixed.
inline QByteArray masked(const QByteArray &raw)
{
    static const QRegularExpression re(QStringLiteral("\\d{4}-\\d{2}-\\d{2}([ _])\\d{2}:\\d{2}:\\d{2}"));
    QString text = QString::fromUtf8(raw);
    text.replace(re, QStringLiteral("####-##-##\\1##:##:##"));
    return text.toUtf8();
}

// bash -c `script` with the arguments $1...; false (with its output warned) when it fails.
inline bool runShell(const QString &script, const QStringList &args)
{
    QProcess p;
    p.start(QStringLiteral("bash"), QStringList{QStringLiteral("-c"), script, QStringLiteral("bash")} + args);
    if (!p.waitForFinished(60000) || p.exitCode() != 0) {
        qWarning("%s%s", p.readAllStandardOutput().constData(), p.readAllStandardError().constData());
        return false;
    }
    return true;
}

// The programs of this build laid out under `base` as in production (scripts/lib.sh),
// with this "server.cnf"; the device program is then `base`/app/bin/device_api.
inline bool layoutPrograms(const QString &base, const QByteArray &serverCnf, const QString &dbName)
{
    if (!TestFiles::write(base + QStringLiteral("/work/cnf/server.cnf"), serverCnf))
        return false;
    return runShell(QStringLiteral(". \"$1\" && layout_programs \"$2\" \"$3\" \"$4\" \"$5\""),
                    {QStringLiteral(TESTDATA_DIR "/../../scripts/lib.sh"), base, QStringLiteral(BUILD_DIR),
                     QString::number(TestDb::programPort()), dbName});
}

// The device program laid out under `base` (once) with statements that give up
// after one second ("query_timeout"): its path, empty when it cannot be laid out.
inline QString impatientProgram(const QString &base, const QString &dbName)
{
    const QString program = base + QStringLiteral("/app/bin/device_api");
    if (!QFile::exists(program) && !layoutPrograms(base, serverCnf(dbName, "log=false\nquery_timeout=1\n"), dbName))
        return QString();
    return program;
}

} // namespace devtest
