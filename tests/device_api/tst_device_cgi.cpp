// The built device program as a CGI script: laid out as in production (program
// directory with cnf/ostrel.cnf, working directory with cnf/server.cnf), run
// with the environment set by hand and behind lighttpd, against the
// throwaway PostgreSQL.
#include <QtTest>
#include <QDirIterator>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>

#include <sys/stat.h>

#include "common/builders.h"
#include "common/cgirun.h"
#include "common/testdb.h"
#include "common/webserver.h"
#include "device_env.h"

namespace {

// The version string the program prints for its version switches. The built-in test answer carries
// the same number inside its text.
const QString version = QStringLiteral("2.0.21.0715");

using devtest::Answer;

// parseAnswer does the splitting of headers and JSON. request() and web() then fill in finished
// and exitCode themselves.
Answer parse(const QByteArray &raw)
{
    return devtest::parseAnswer(raw);
}

using devtest::masked;

} // namespace

// Runs the device program as a CGI script in several prepared layouts, each with its own
// server.cnf settings, and checks its exact reply bytes, error codes, database side effects and
// log lines, both when started directly and when served by lighttpd.
class TestDeviceCgi : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // Name of the test database made in initTestCase; every layout's server.cnf refers to it, so
    // it must be set before any makeLayout call.
    QString dbName;
    // Filled only by makeLayout; a name never laid out gives an empty base, so program() would
    // return "/app/bin/device_api".
    QMap<QString, QString> layouts;  // name -> base directory
    // Started on the first throughLighttpd row and stopped in cleanupTestCase.
    WebServer lighttpd;

    // Lays the programs out under <dir>/<name> with this "server.cnf".
    bool makeLayout(const QString &name, const QByteArray &serverCnf)
    {
        // For example, a dir of "/tmp/x" and the name "main" give "/tmp/x/main".
        const QString base = dir.path() + QLatin1Char('/') + name;
        // The layout is recorded only when layoutPrograms reports success, so a failed layout
        // never appears in layouts.
        if (!devtest::layoutPrograms(base, serverCnf, dbName))
            return false;
        layouts.insert(name, base);
        return true;
    }
    QString program(const QString &layout) const
    {
        return layouts.value(layout) + QStringLiteral("/app/bin/device_api");
    }

    // Builds the minimal CGI/1.1 environment. CONTENT_LENGTH is always the body's byte count:
    // "CMD=test" gives "8", and an empty body gives "0".
    static QMap<QString, QString> cgiEnv(const QString &method, const QByteArray &body, const QString &query)
    {
        QMap<QString, QString> env{{"GATEWAY_INTERFACE", "CGI/1.1"},
                                   {"REQUEST_METHOD", method},
                                   {"SCRIPT_NAME", "/device_api"},
                                   {"QUERY_STRING", query},
                                   {"CONTENT_LENGTH", QString::number(body.size())}};
        // CONTENT_TYPE is set only with a body, so a bodiless POST has none; the errors row
        // expecting 208 exercises that case.
        if (!body.isEmpty())
            env.insert("CONTENT_TYPE", "application/x-www-form-urlencoded");
        return env;
    }

    Answer request(const QString &layout, const QString &method, const QByteArray &body,
                   const QString &query = QString(), const QMap<QString, QString> &extra = {})
    {
        // Extra variables are inserted after the standard ones, so they can replace any of them.
        QMap<QString, QString> env = cgiEnv(method, body, query);
        for (auto it = extra.cbegin(); it != extra.cend(); ++it)
            env.insert(it.key(), it.value());
        // finished and exitCode come from the run, not from the output, so a hung or failed
        // program still yields an Answer the tests can check.
        const CgiResult r = CgiRun::run(program(layout), env, body);
        Answer a = parse(r.out);
        a.finished = r.finished;
        a.exitCode = r.exitCode;
        return a;
    }
    Answer post(const QString &layout, const QByteArray &body, const QMap<QString, QString> &extra = {})
    {
        return request(layout, QStringLiteral("POST"), body, QString(), extra);
    }

    // A connection of its own under the name "cgi_check", opened in initTestCase, used to seed and
    // inspect tables apart from the program.
    QSqlDatabase check() { return QSqlDatabase::database(QStringLiteral("cgi_check")); }

    Answer web(const QStringList &curlArgs)
    {
        QProcess curl;
        // -i keeps lighttpd's status line and headers in the output. The empty "Expect:" header
        // stops curl from sending "Expect: 100-continue" with bodies.
        curl.start(QStringLiteral("curl"), QStringList{"-s", "-i", "--max-time", "60", "-H", "Expect:"} + curlArgs);
        // Waits 70 s, longer than curl's 60 s --max-time, so curl normally gives up by itself
        // first.
        curl.waitForFinished(70000);
        // lighttpd adds its status line and headers; the program's part follows them.
        const QByteArray raw = curl.readAllStandardOutput();
        Answer a = parse(raw);
        // Only curl's success is known here; the program's exit status is not visible through
        // HTTP, so exitCode is not set.
        a.finished = curl.exitCode() == 0;
        return a;
    }
    QString webUrl(const QString &query = QString()) const
    {
        // An empty query adds nothing. "CMD=Debug" gives "<url>?CMD=Debug", and an empty string
        // gives the bare URL.
        return lighttpd.url(QStringLiteral("device_api")) + (query.isEmpty() ? QString() : "?" + query);
    }

private slots:
    void initTestCase()
    {
        // Every test needs the database server, so the whole case stops here without it.
        QVERIFY(TestDb::available());
        QVERIFY(dir.isValid());
        // lighttpd runs the program as www-data: the tree must be reachable.
        QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);
        dbName = TestDb::create(QStringLiteral("device_cgi"));
        QVERIFY(!dbName.isEmpty());
        // "main" has logging and GET on; commandLine and devvalCleansUpFirst read its log
        // directory.
        QVERIFY(makeLayout("main", devtest::serverCnf(dbName, "log=true\ndbg=false\nget_enable=true\n")));
        // "noget" turns GET off, which the errors rows expect to answer with code 25.
        QVERIFY(makeLayout("noget", devtest::serverCnf(dbName, "log=false\nget_enable=false\n")));
        QVERIFY(makeLayout("httpsonly", devtest::serverCnf(dbName, "log=false\nhttps_only=true\n")));
        // Port 1: nothing listens there.
        QVERIFY(makeLayout("nodb", devtest::serverCnf(dbName, "log=false\n", 1)));
        // The layout lighttpd is started from in throughLighttpd.
        QVERIFY(makeLayout("web", devtest::serverCnf(dbName, "log=true\n")));
        // Opened last, once the database exists, for devvalCleansUpFirst to seed and read tables.
        QVERIFY(TestDb::open(dbName, QStringLiteral("cgi_check")).isOpen());
    }

    void cleanupTestCase()
    {
        // Called whether or not throughLighttpd ever started the server.
        lighttpd.stop();
        check().close();
        // Closed first, so the named connection is no longer open when it is removed.
        QSqlDatabase::removeDatabase(QStringLiteral("cgi_check"));
    }

    void commandLine_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("out");
        // Each row gives the arguments and the exact standard output. Version switches are matched
        // without regard to case.
        QTest::newRow("-v") << QStringList{"-v"} << version + "\n";
        QTest::newRow("--ver") << QStringList{"--ver"} << version + "\n";
        QTest::newRow("--VERSION") << QStringList{"--VERSION"} << version + "\n";
        // Only the first argument is judged, so the trailing -x is ignored.
        QTest::newRow("only the first argument") << QStringList{"--version", "-x"} << version + "\n";
        // The unknown argument is echoed in lower case: "-X" comes back as "-x", and "CMD=test" as
        // "cmd=test".
        QTest::newRow("-X") << QStringList{"-X"} << QString::fromUtf8("Неизвестный параметр: -x\n");
        // An unknown first argument wins over a valid -v after it.
        QTest::newRow("-X then -v") << QStringList{"-X", "-v"} << QString::fromUtf8("Неизвестный параметр: -x\n");
        QTest::newRow("a CMD-like word") << QStringList{"CMD=test"} << QString::fromUtf8("Неизвестный параметр: cmd=test\n");
    }
    void commandLine()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, out);
        // Counted before the run so the last check can prove a command-line run creates no log
        // file.
        const int logsBefore = logFiles("main").size();
        // Standard input stays open: a run with an argument must not wait for a request.
        const CgiResult r = CgiRun::run(program("main"), cgiEnv("POST", "CMD=test", QString()), QByteArray(), 0, args,
                                        60000, false);
        QVERIFY(r.finished);
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(QString::fromUtf8(r.out), out);
        QCOMPARE(logFiles("main").size(), logsBefore);
    }

    void builtIns_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QByteArray>("cmd");
        QTest::addColumn<QString>("text");  // a trailing '*' matches any rest
        const QString testText = QString::fromUtf8("Версия ПО: 2.0.21.0715, Дата релиза: 2021-07-15.");
        // The server time changes between runs, so only the part before the '*' is compared.
        const QString timeText = QString::fromUtf8("Время сервера UTC: *");
        QTest::newRow("test") << "main" << "POST" << QByteArray("test") << testText;
        QTest::newRow("TEST") << "main" << "POST" << QByteArray("TEST") << testText;
        // %20 decodes to a space. Blanks around the name are trimmed and case is ignored, so this
        // still reaches the test command.
        QTest::newRow("blanks around Test") << "main" << "POST" << QByteArray("%20Test%20") << testText;
        QTest::newRow("debug") << "main" << "POST" << QByteArray("debug") << "Hello, world!";
        // GET takes the command from the query string, here in mixed case.
        QTest::newRow("DeBuG by GET") << "main" << "GET" << QByteArray("DeBuG") << "Hello, world!";
        QTest::newRow("servertime") << "main" << "POST" << QByteArray("servertime") << timeText;
        QTest::newRow("GetServerTime") << "main" << "POST" << QByteArray("GetServerTime") << timeText;
        QTest::newRow("GET_SERVERTIME") << "main" << "POST" << QByteArray("GET_SERVERTIME") << timeText;
        // Built-ins need no database.
        QTest::newRow("test without database") << "nodb" << "POST" << QByteArray("test") << testText;
        // The HTTPS-only setting is the subscriber program's.
        QTest::newRow("https_only does not apply") << "httpsonly" << "POST" << QByteArray("debug") << "Hello, world!";
    }
    void builtIns()
    {
        QFETCH(QString, layout);
        QFETCH(QString, method);
        QFETCH(QByteArray, cmd);
        QFETCH(QString, text);
        // GET rows send CMD in the query with an empty body; POST rows send it as the form body.
        // For example, "test" becomes "CMD=test".
        const Answer a = method == "GET" ? request(layout, method, QByteArray(), "CMD=" + cmd)
                                         : post(layout, "CMD=" + cmd);
        QVERIFY(a.finished);
        QCOMPARE(a.exitCode, 0);
        QCOMPARE(a.code(), 0);
        QCOMPARE(a.type(), QString("INFO"));
        // A trailing '*' turns the check into a prefix match, as in the server-time rows.
        if (text.endsWith('*'))
            QVERIFY2(a.text().startsWith(text.chopped(1)), qPrintable(a.text()));
        else
            QCOMPARE(a.text(), text);
    }

    void errors_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QByteArray>("body");  // for GET: the query string
        QTest::addColumn<int>("code");
        // The number is the errorCode the program must answer with: 1 for a name not in its
        // command table, 2 when CMD is absent or empty.
        QTest::newRow("unknown command") << "main" << "POST" << QByteArray("CMD=nothing") << 1;
        // A blank inside the name is not trimmed, so "dev val" is an unknown command.
        QTest::newRow("blank inside a name") << "main" << "POST" << QByteArray("CMD=dev%20val") << 1;
        // Blanks only trim down to an unknown name and give 1, unlike the empty CMD below, which
        // gives 2.
        QTest::newRow("blanks only") << "main" << "POST" << QByteArray("CMD=%20%20") << 1;
        QTest::newRow("missing CMD") << "main" << "POST" << QByteArray("KORTAN=12345678") << 2;
        QTest::newRow("empty CMD") << "main" << "POST" << QByteArray("CMD=") << 2;
        QTest::newRow("POST without a body cannot be read") << "main" << "POST" << QByteArray() << 208;
        QTest::newRow("GET disallowed") << "noget" << "GET" << QByteArray("CMD=devval") << 25;
        // The GET refusal comes before built-ins are looked up, so even test gets 25.
        QTest::newRow("GET disallowed before built-ins") << "noget" << "GET" << QByteArray("CMD=test") << 25;
        QTest::newRow("POST allowed without GET") << "noget" << "POST" << QByteArray("CMD=nothing") << 1;
        QTest::newRow("database unreachable") << "nodb" << "POST" << QByteArray("CMD=devval") << 20;
        // nodb reaches the database only for known commands. devval fails with 20, while an
        // unknown name still gets 1 from the command table.
        QTest::newRow("command table before database") << "nodb" << "POST" << QByteArray("CMD=nothing") << 1;
        QTest::newRow("https_only ignored") << "httpsonly" << "POST" << QByteArray("CMD=nothing") << 1;
        // Commands of packets read "DATA" only from a byte part.
        for (const char *cmd : {"devval", "importtarsa", "bindata", "devstat", "devadd", "rssival"})
            QTest::addRow("%s without DATA", cmd) << "main" << "POST" << QByteArray("CMD=") + cmd + "&DATA=0102" << 156;
        // Trimming and case folding apply here too, so this reaches the devval handler and fails
        // with 156 like the loop rows.
        QTest::newRow("blanks and capitals around DevVal") << "main" << "POST" << QByteArray("CMD=%20DevVal%20") << 156;
        // The task commands want a concentrator number first.
        QTest::newRow("gettask without a concentrator") << "main" << "POST" << QByteArray("CMD=gettask") << 152;
        // A task command by GET passes the GET check in "main" and stops at 152.
        QTest::newRow("GET TaskResult") << "main" << "GET" << QByteArray("CMD=TaskResult") << 152;
    }
    void errors()
    {
        QFETCH(QString, layout);
        QFETCH(QString, method);
        QFETCH(QByteArray, body);
        QFETCH(int, code);
        // For GET rows the body column is used as the query string.
        const Answer a = method == "GET" ? request(layout, method, QByteArray(), QString::fromUtf8(body))
                                         : post(layout, body);
        QVERIFY(a.finished);
        QCOMPARE(a.exitCode, 0);
        QCOMPARE(a.code(), code);
        QCOMPARE(a.type(), QString("ERROR"));
        // An error answer must carry no "data" member.
        QVERIFY(!a.json.contains("data"));
    }

    void envelopeBytes_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("expected");
        // The expected bytes hold '#' where date and time digits vary, but Content-Length stays
        // literal, so the JSON body must match to the byte.
        QTest::newRow("info with text")
            << QByteArray("CMD=debug")
            << QByteArray("Content-Length: 106\r\n"
                          "Content-Type: application/json;charset=utf-8\r\n"
                          "Set-Cookie: DateTime=####-##-##_##:##:##;\r\n"
                          "\r\n"
                          "{\"info\":{\"errorCode\":0,\"resultType\":\"INFO\",\"serverDateTime\":\"####-##-## ##:##:##\"},"
                          "\"text\":\"Hello, world!\"}");
        // With no text of its own, an error answer gets a DateTime element as its text. That makes
        // the body 28 bytes longer than the info one: 134 against 106.
        QTest::newRow("error without text")
            << QByteArray("CMD=nothing")
            << QByteArray("Content-Length: 134\r\n"
                          "Content-Type: application/json;charset=utf-8\r\n"
                          "Set-Cookie: DateTime=####-##-##_##:##:##;\r\n"
                          "\r\n"
                          "{\"info\":{\"errorCode\":1,\"resultType\":\"ERROR\",\"serverDateTime\":\"####-##-## ##:##:##\"},"
                          "\"text\":\"<DateTime>####-##-## ##:##:##</DateTime>\"}");
    }
    void envelopeBytes()
    {
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, expected);
        // ORIGIN set: the device program sends no cross-origin header.
        const Answer a = post("main", body, {{"ORIGIN", "http://example.test"}});
        QVERIFY(a.finished);
        // The masked raw bytes cover headers and body, so header order and the absence of any
        // extra header are checked too.
        QCOMPARE(masked(a.raw), expected);
    }

    void cookieAndDefaultTextShareTheInstant()
    {
        const Answer a = post("main", "CMD=nothing");
        // This one instant from the info block is used for both checks below.
        const QString when = a.json.value("info").toObject().value("serverDateTime").toString();
        QVERIFY(QDateTime::fromString(when, "yyyy-MM-dd HH:mm:ss").isValid());
        QCOMPARE(a.text(), "<DateTime>" + when + "</DateTime>");
        // QString(when) copies the value, so when keeps its space. The cookie must show '_' in
        // place of the space between date and time.
        QVERIFY2(a.headers.contains("Set-Cookie: DateTime=" + QString(when).replace(' ', '_').toUtf8() + ";\r\n"),
                 a.headers.constData());
    }

    // Old unregistered-device rows go before every devval, and only then.
    void devvalCleansUpFirst()
    {
        QVERIFY(post("main", "CMD=gettask").code() == 152);  // the schema exists from here on
        QSqlQuery q(check());
        // Emptied first, so only the two rows inserted below count.
        QVERIFY(q.exec("DELETE FROM \"TmpDevTable\""));
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // One row is 40 days old and one is 1 day old. IdentNum holds the age, so the numbers left
        // in the table show which rows survived.
        for (int days : {40, 1}) {
            q.prepare("INSERT INTO \"TmpDevTable\" (\"ManId\", \"IdentNum\", \"DevType\", \"Ver\", \"ArcDate\", "
                      "\"JsonVal\", \"JsonErr\") VALUES ('QZV', ?, 7, 1, ?::timestamp, '[]', '[]')");
            q.addBindValue(days);
            q.addBindValue(TestRecords::text(now.addDays(-days)));
            QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
        }
        // Joins all IdentNum values, sorted, into one string such as "1,40". An empty table gives
        // a NULL aggregate, which reads as an empty string.
        const auto identsLeft = [&] {
            QSqlQuery c(check());
            c.exec("SELECT string_agg(\"IdentNum\"::text, ',' ORDER BY \"IdentNum\") FROM \"TmpDevTable\"");
            return c.next() ? c.value(0).toString() : QString();
        };
        // devstat also fails with 156 but leaves both rows, so the clean-up belongs to devval
        // alone.
        QCOMPARE(post("main", "CMD=devstat").code(), 156);
        QCOMPARE(identsLeft(), QString("1,40"));
        // devval drops the 40-day row and keeps the 1-day one even though it fails with 156, so
        // the clean-up runs before the DATA check.
        QCOMPARE(post("main", "CMD=devval").code(), 156);
        QCOMPARE(identsLeft(), QString("1"));

        // The log tells the command, then the clean-up.
        bool found = false;
        // Any log file will do, as long as the command line comes before the clean-up line within
        // that same file.
        for (const QString &file : logFiles("main")) {
            QFile f(file);
            QVERIFY(f.open(QIODevice::ReadOnly));
            const QString text = QString::fromUtf8(f.readAll());
            const int cmd = text.indexOf(QString::fromUtf8("Команда передачи показаний от устройства."));
            const int clean = text.indexOf(QString::fromUtf8("Удаление старых записей из временной таблицы TmpDevTable."));
            // clean > cmd also rejects a missing clean-up line, since indexOf then returns -1.
            if (cmd >= 0 && clean > cmd)
                found = true;
        }
        QVERIFY(found);
    }

    void throughLighttpd_data()
    {
        QTest::addColumn<QStringList>("curl");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("text");
        QTest::newRow("POST test") << QStringList{"-d", "CMD=test"} << 0 << "INFO"
                                   << QString::fromUtf8("Версия ПО: 2.0.21.0715, Дата релиза: 2021-07-15.");
        // A "QUERY:" entry is not a curl argument; throughLighttpd moves it into the URL's query
        // string.
        QTest::newRow("GET debug") << QStringList{"QUERY:CMD=Debug"} << 0 << "INFO" << "Hello, world!";
        // The Origin header must not bring back an Access-Control-Allow-Origin header, which is
        // checked for every row.
        QTest::newRow("unknown with Origin") << QStringList{"-H", "Origin: http://example.test", "-d", "CMD=nothing"}
                                             << 1 << "ERROR" << "<DateTime>";
        // For these rows "<DateTime>" is only a prefix, since the default text carries the current
        // time.
        QTest::newRow("missing CMD") << QStringList{"-d", "X=1"} << 2 << "ERROR" << "<DateTime>";
        // Connects to the database as the web server's user, then the stub answers.
        QTest::newRow("devstat") << QStringList{"-d", "CMD=devstat"} << 156 << "ERROR" << "<DateTime>";
        // An empty part is dropped: no DATA.
        QTest::newRow("multipart devval") << QStringList{"-F", "CMD=devval", "-F", "DATA=@/dev/null"} << 156 << "ERROR"
                                          << "<DateTime>";
    }
    void throughLighttpd()
    {
        QFETCH(QStringList, curl);
        QFETCH(int, code);
        QFETCH(QString, type);
        QFETCH(QString, text);
        // Started once and reused by the later rows. A failed start fails only the current row and
        // is tried again on the next one.
        if (!lighttpd.running())
            QVERIFY(lighttpd.start(layouts.value("web")));

        QStringList args;
        QString query;
        // For example, {"QUERY:CMD=Debug"} yields no curl arguments and the query "CMD=Debug";
        // mid(6) drops "QUERY:".
        for (const QString &a : curl) {
            if (a.startsWith("QUERY:"))
                query = a.mid(6);
            else
                args << a;
        }
        // The URL goes last, after all curl options.
        const Answer a = web(args << webUrl(query));
        QVERIFY2(a.finished, a.raw.constData());
        // lighttpd's own status line comes first, and the program's headers follow among the rest.
        QVERIFY2(a.headers.startsWith("HTTP/1.1 200 OK\r\n"), a.headers.constData());
        QVERIFY2(a.headers.contains("Content-Type: application/json;charset=utf-8\r\n"), a.headers.constData());
        // The cookie is matched by pattern, with date and time joined by '_'.
        QVERIFY2(QRegularExpression("\r\nSet-Cookie: DateTime=\\d{4}-\\d\\d-\\d\\d_\\d\\d:\\d\\d:\\d\\d;\r\n")
                     .match(QString::fromLatin1(a.headers))
                     .hasMatch(),
                 a.headers.constData());
        // Lower-cased so the header is caught in any spelling.
        QVERIFY(!a.headers.toLower().contains("access-control-allow-origin"));
        QCOMPARE(a.code(), code);
        QCOMPARE(a.type(), type);
        if (text.startsWith("<DateTime>"))
            QVERIFY2(a.text().startsWith(text), qPrintable(a.text()));
        else
            QCOMPARE(a.text(), text);
    }

private:
    // Collects every *.log file under the layout's work/log, subdirectories included. The list is
    // empty if that directory is missing.
    QStringList logFiles(const QString &layout) const
    {
        QStringList out;
        QDirIterator it(layouts.value(layout) + "/work/log", {"*.log"}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            out << it.next();
        return out;
    }
};

// Runs the test slots under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestDeviceCgi)
#include "tst_device_cgi.moc"
