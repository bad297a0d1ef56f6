// The request checks of the subscriber program run as a real CGI process:
// environment and body set by hand, the answered code read from the envelope.
// The caller check runs against the throwaway PostgreSQL.
#include <QtTest>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include "common/builders.h"
#include "common/cgirun.h"
#include "common/testdb.h"
#include "common/testfiles.h"
#include "server/http_ostrel_server.h"

namespace {

// BUILD_DIR comes in at compile time; initTestCase refuses to run any row unless the tool exists
// at this path.
QString toolPath() { return QStringLiteral(BUILD_DIR "/tests/tool_checks"); }

// MD5 of "secret", and tokens made with an independent AES-128 implementation
// under the key "dravik" (or "ключ" where named).
const QString secretHash = "5eb65d433a752f20d1da4eb86c784c8a";
// Three blocks (96 digits): "ivanov:" plus secretHash, the same vector as the first row of
// tst_auth.cpp.
const QString ivanovToken = "311abdf9bdfe2ed61e2b349f25efa8943a27e799debe73ee4335ac27a5de3c09"
                            "4dc652be3916f7c5743b66d2903e23a3";              // ivanov:<secret>
// A colon and the hash with nothing before it; sent as Auth it is refused with 135, yet the login
// path makes this same token from a blank login.
const QString emptyLoginToken = "f351a1ffc4c4aca2e7cf3902f36f6d463cb5d9d99709aa49824d0a1d360ab7c3"
                                "a5c098b12c315131adedb5d5a55a5252";        // :<secret>
const QString mailKeyToken = "57eb6e0d322a561e13d550285740f6fa91514a2a1b04d938f5a124b7f7bfe608"
                             "63c6bc4e4155048e3a7eb70013ccbc6efa3edc5632948380caaf041db0843dc1";
                                                                            // абв@почта.рф:<secret>, key "ключ"
const QString rootToken = "f4e92a442ef8251d71903c6e122a071ce4611897a094de9bb7c8c9f87038c970"
                          "f650717f75a9e2023e6f957a6cf6de2d";              // root:<root hash>
const QString injectionToken = "e841e956371dc06255ef49b67a6debecf34c1570e9266936a03dccf9f24cafa7"
                               "9a735d2d0b4d3b52efb1661d52bc8975";         // x') OR 1=1 --:<secret>
// One block with no colon, so the text has the wrong shape (135) rather than being empty.
const QString noColonToken = "96893ce93bece5d0bf0ac2180fd87076";           // ivanov
// The part after the colon has 3 characters instead of 32, so it is also refused with 135.
const QString shortHashToken = "0c1289d60e953c11f183eef6809d1ff8";         // ivanov:abc
// These two decrypt without error but count as empty text, which gives 137.
const QString zeroBlockToken = "c3aaaaa1ad6243cf2c0d33ccfca7e64b";         // 16 zero bytes
const QString blanksToken = "e5853a4ce0727f429f0f4be4f0bc8637";            // 16 blanks

// code stays -1 when the tool does not finish, exits non-zero or prints no blank line between
// headers and body; the tests treat a.code >= 0 as proof that an answer was parsed.
struct Answer
{
    int code = -1;
    QString type;
    QString text;
    QJsonObject caller;  // the tool's description of a caller that passed
    // This is the whole output, headers included; it is printed in failure messages and searched
    // for "info" to show that only one answer was written.
    QByteArray raw;
    QString log;         // standard error of the tool
};

using Params = QList<QPair<QString, QString>>;

// The `request` argument of runChecks for these parameters.
QString get(const Params &p)
{
    // fromLatin1 maps each byte to one character, so the encoded bytes pass into the request
    // string unchanged.
    return "GET " + QString::fromLatin1(TestRequests::urlEncoded(p));
}

QString post(const Params &p)
{
    return "POST " + QString::fromLatin1(TestRequests::urlEncoded(p));
}

void writeCnf(const QString &dir, const QString &text)
{
    // A failed QVERIFY here returns only from this helper; the calling test goes on.
    QVERIFY(TestFiles::write(dir + "/cnf/server.cnf", text.toUtf8()));
}

// Runs the checks once. `request` is "GET <query>", "POST <form body>" or
// "JSON <json body>"; `env` adds or replaces variables.
Answer runChecks(const QString &dir, const QString &request, const QMap<QString, QString> &env = {},
                 bool withDb = false)
{
    QMap<QString, QString> e;
    QByteArray body;
    // Only the first word is the kind; section(' ', 1) keeps everything after it, blanks included,
    // so JSON bodies with spaces survive.
    const QString kind = request.section(' ', 0, 0);
    const QByteArray rest = request.section(' ', 1).toUtf8();
    if (kind == "GET") {
        e.insert("REQUEST_METHOD", "GET");
        e.insert("QUERY_STRING", QString::fromUtf8(rest));
    } else {
        e.insert("REQUEST_METHOD", "POST");
        e.insert("CONTENT_TYPE", kind == "JSON" ? "application/json" : "application/x-www-form-urlencoded");
        // CONTENT_LENGTH is the byte count of the UTF-8 body, so Cyrillic text counts two bytes
        // per letter.
        e.insert("CONTENT_LENGTH", QString::number(rest.size()));
        body = rest;
    }
    // Extra variables go in last so they can replace computed ones, as the 208 row does by giving
    // CONTENT_LENGTH the value "abc".
    for (auto it = env.cbegin(); it != env.cend(); ++it)
        e.insert(it.key(), it.value());
    // The tool takes the config directory first and gets "db" only when the database should be
    // used.
    QStringList args{dir};
    if (withDb)
        args << "db";
    const CgiResult r = CgiRun::run(toolPath(), e, body, 0, args);
    Answer a;
    a.raw = r.out;
    a.log = QString::fromUtf8(r.err);
    if (!r.finished || r.exitCode != 0)
        return a;
    // The CGI header block ends at the first CRLF CRLF, and the JSON body starts 4 bytes after it.
    const int head = r.out.indexOf("\r\n\r\n");
    if (head < 0)
        return a;
    const QJsonObject doc = QJsonDocument::fromJson(r.out.mid(head + 4)).object();
    const QJsonObject info = doc.value("info").toObject();
    a.code = info.value("errorCode").toInt(-1);
    a.type = info.value("resultType").toString();
    a.text = doc.value("text").toString();
    // A missing data array or element yields an empty object, so the caller fields read as
    // defaults.
    a.caller = doc.value("data").toArray().at(0).toObject();
    return a;
}

} // namespace

// The QTemporaryDir lives as long as the test object, so the subscriber database that
// prepareCallers sets up on the first callerCheck row is reused by every later row.
class TestChecks : public QObject
{
    Q_OBJECT

    QTemporaryDir tmp;
    // This stays empty until prepareCallers finishes; callerCheck uses that to decide whether to
    // prepare, so a failed setup is tried again on the next row.
    QString callerDir;          // settings of the subscriber database
    // callerCheck's 1-based id column indexes this list at id - 1.
    QList<qint64> callerIds;    // ids of its rows, in insertion order

    // A database with the schema and a few subscribers, made once.
    void prepareCallers()
    {
        QVERIFY2(TestDb::available(), "no throwaway PostgreSQL (run through scripts/test)");
        const QString db = TestDb::create("checks");
        QVERIFY(!db.isEmpty());
        const QString dir = tmp.path() + "/caller";
        // The two-argument arg call fills %3 and %4 at once.
        writeCnf(dir, QStringLiteral("[ostrel]\nlog=false\ndbg=true\nserver=%1\nport=%2\nuser=%3\ndb=%4\n")
                          .arg(TestDb::host()).arg(TestDb::port()).arg(TestDb::user(), db));
        // The first request creates the schema.
        const Answer first = runChecks(dir, post({{"CMD", "x"}, {"Auth", ivanovToken}}), {}, true);
        QCOMPARE(first.code, 139);
        QSqlDatabase conn = TestDb::open(db, "checks_rows");
        QSqlQuery q(conn);
        // RETURNING hands back the generated Id, which q.next() then makes readable.
        QVERIFY(q.prepare("INSERT INTO \"AbonentTable\" (\"Name\", \"Login\", \"PasHash\", \"Mail\", \"Phone\", "
                          "\"Status\") VALUES (?, ?, ?, ?, ?, ?) RETURNING \"Id\""));
        // The order fixes the ids that callerCheck expects: 1 is ivanov, 2 petrov (found by Mail),
        // 3, 4 and 5 have status 0, 2 and 3, and 6 is a login containing "@" whose Mail is another
        // address.
        const QList<QVariantList> rows{
            {"Иванов", "ivanov", secretHash, "ivanov@mail.example", "+70000000001", 1},
            {"Петров", "petrov", secretHash, "petrov@mail.example", "", 1},
            {"Сидоров", "sidorov", secretHash, "", "", 0},
            {"Смирнов", "smirnov", secretHash, "", "", 2},
            {"Кузнецов", "kuznetsov", secretHash, "", "", 3},
            {"Почта", "x@y.example", secretHash, "other@y.example", "", 1},
        };
        for (const QVariantList &row : rows) {
            for (const QVariant &v : row)
                q.addBindValue(v);
            QVERIFY2(q.exec() && q.next(), qPrintable(q.lastError().text()));
            // Column 0 is the Id from RETURNING.
            callerIds << q.value(0).toLongLong();
        }
        callerDir = dir;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo::exists(toolPath()));
    }

    // Every code the checks answer without a database, in the order they are
    // tested, and the paths that pass.
    void checks_data()
    {
        // These lines are appended after "[ostrel]\nlog=false\n" in a fresh directory for each
        // row.
        QTest::addColumn<QString>("cnf");       // lines added to [ostrel]
        QTest::addColumn<QString>("request");
        QTest::addColumn<QStringList>("env");   // NAME=value pairs
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("login");     // of a caller that passed
        QTest::addColumn<QString>("token");     // of a caller that passed

        const QString cmd = "Get_DeviceValue";

        // 208: the request cannot be read
        QTest::newRow("208 Content-Length not a number") << "" << "POST CMD=test"
            << QStringList{"CONTENT_LENGTH=abc"} << 208 << "ERROR" << "" << "";
        QTest::newRow("208 JSON body that is no object") << "" << "JSON [1,2]"
            << QStringList{} << 208 << "ERROR" << "" << "";
        // 130 before 25 and before the built-ins
        QTest::newRow("130 before the built-in") << "https_only=true\nget_enable=false\n"
            << get({{"CMD", "test"}}) << QStringList{} << 130 << "ERROR" << "" << "";
        QTest::newRow("HTTPS given") << "https_only=true\n" << get({{"CMD", "test"}})
            << QStringList{"HTTPS=on"} << 0 << "INFO" << "" << "";
        // Once HTTPS is given, disabled GET gives 25 before built-ins are looked at, while POST
        // with the same setting passes.
        QTest::newRow("25 before the built-in") << "get_enable=false\n" << get({{"CMD", "test"}})
            << QStringList{"HTTPS=on"} << 25 << "ERROR" << "" << "";
        QTest::newRow("POST with GET refused") << "get_enable=false\n" << post({{"CMD", "test"}})
            << QStringList{} << 0 << "INFO" << "" << "";
        // built-in commands: no token asked for
        QTest::newRow("built-in in capitals with blanks") << "" << get({{"CMD", "  TEST "}})
            << QStringList{} << 0 << "INFO" << "" << "";
        QTest::newRow("built-in with a bad token") << "" << post({{"CMD", "Debug"}, {"Auth", "zz"}})
            << QStringList{} << 0 << "INFO" << "" << "";
        // 134: the token cannot be decrypted
        QTest::newRow("134 blanks only") << "" << post({{"CMD", cmd}, {"Auth", "   "}})
            << QStringList{} << 134 << "ERROR" << "" << "";
        QTest::newRow("134 no hex digits") << "" << post({{"CMD", cmd}, {"Auth", "zz"}})
            << QStringList{} << 134 << "ERROR" << "" << "";
        QTest::newRow("134 fifteen bytes") << "" << post({{"CMD", cmd}, {"Auth", ivanovToken.left(30)}})
            << QStringList{} << 134 << "ERROR" << "" << "";
        QTest::newRow("134 empty key") << "key=\n" << post({{"CMD", cmd}, {"Auth", ivanovToken}})
            << QStringList{} << 134 << "ERROR" << "" << "";
        // A present Auth is decrypted even when Login and Password are sent with a login command,
        // so its refusal decides the answer.
        QTest::newRow("134 wins over a login") << ""
            << post({{"CMD", "Get_AbonentData"}, {"Auth", "zz"}, {"Login", "ivanov"}, {"Password", "secret"}})
            << QStringList{} << 134 << "ERROR" << "" << "";
        // 137: decrypts to nothing
        QTest::newRow("137 zero block") << "" << post({{"CMD", cmd}, {"Auth", zeroBlockToken}})
            << QStringList{} << 137 << "ERROR" << "" << "";
        QTest::newRow("137 blanks block") << "" << post({{"CMD", cmd}, {"Auth", blanksToken}})
            << QStringList{} << 137 << "ERROR" << "" << "";
        // 135: not login, ":" and 32 characters
        QTest::newRow("135 no colon") << "" << post({{"CMD", cmd}, {"Auth", noColonToken}})
            << QStringList{} << 135 << "ERROR" << "" << "";
        QTest::newRow("135 empty login") << "" << post({{"CMD", cmd}, {"Auth", emptyLoginToken}})
            << QStringList{} << 135 << "ERROR" << "" << "";
        QTest::newRow("135 short hash") << "" << post({{"CMD", cmd}, {"Auth", shortHashToken}})
            << QStringList{} << 135 << "ERROR" << "" << "";
        // Under another key the token decrypts without error into text of the wrong shape, so the
        // answer is 135, not 134.
        QTest::newRow("135 wrong key") << "key=other\n" << post({{"CMD", cmd}, {"Auth", ivanovToken}})
            << QStringList{} << 135 << "ERROR" << "" << "";
        // 284 and 218: the login request
        QTest::newRow("284 no login") << "" << post({{"CMD", "Get_AbonentData"}})
            << QStringList{} << 284 << "ERROR" << "" << "";
        QTest::newRow("284 empty login") << "" << post({{"CMD", "Get_AbonentData"}, {"Login", ""}, {"Password", "x"}})
            << QStringList{} << 284 << "ERROR" << "" << "";
        QTest::newRow("218 no password") << "" << post({{"CMD", "Get_UserData"}, {"Login", "ivanov"}})
            << QStringList{} << 218 << "ERROR" << "" << "";
        QTest::newRow("218 empty key") << "key=\n"
            << post({{"CMD", "Get_AbonentData"}, {"Login", "ivanov"}, {"Password", "secret"}})
            << QStringList{} << 218 << "ERROR" << "" << "";
        // 136: neither a token nor a login request
        QTest::newRow("136 other command") << "" << post({{"CMD", cmd}, {"Login", "ivanov"}, {"Password", "secret"}})
            << QStringList{} << 136 << "ERROR" << "" << "";
        QTest::newRow("136 login command in other case") << ""
            << post({{"CMD", "get_abonentdata"}, {"Login", "ivanov"}, {"Password", "secret"}})
            << QStringList{} << 136 << "ERROR" << "" << "";
        QTest::newRow("136 no CMD and no token") << "" << post({{"Other", "1"}})
            << QStringList{} << 136 << "ERROR" << "" << "";
        // 2: no CMD after a good token
        QTest::newRow("2 no CMD") << "" << post({{"Auth", ivanovToken}})
            << QStringList{} << 2 << "ERROR" << "" << "";
        // passing requests
        QTest::newRow("token") << "" << post({{"CMD", cmd}, {"Auth", ivanovToken}})
            << QStringList{} << 0 << "TABLE" << "ivanov" << ivanovToken;
        // The surrounding blanks are dropped, but the token keeps the upper case it was sent in.
        QTest::newRow("token in capitals with blanks, kept as sent") << ""
            << get({{"CMD", cmd}, {"Auth", " " + ivanovToken.toUpper() + " "}})
            << QStringList{} << 0 << "TABLE" << "ivanov" << ivanovToken.toUpper();
        QTest::newRow("CMD of blanks passes the checks") << "" << post({{"CMD", "   "}, {"Auth", ivanovToken}})
            << QStringList{} << 0 << "TABLE" << "ivanov" << ivanovToken;
        // Login and password are trimmed and the password hashed, then "ivanov:" plus the hash is
        // encrypted into exactly ivanovToken.
        QTest::newRow("login builds the token") << ""
            << post({{"CMD", "Get_AbonentData"}, {"Login", " ivanov "}, {"Password", " secret "}})
            << QStringList{} << 0 << "TABLE" << "ivanov" << ivanovToken;
        QTest::newRow("login of Get_UserData") << ""
            << get({{"CMD", "Get_UserData"}, {"Login", "ivanov"}, {"Password", "secret"}})
            << QStringList{} << 0 << "TABLE" << "ivanov" << ivanovToken;
        QTest::newRow("login in a JSON body") << ""
            << "JSON {\"CMD\":\"Get_AbonentData\",\"Login\":\"ivanov\",\"Password\":\"secret\"}"
            << QStringList{} << 0 << "TABLE" << "ivanov" << ivanovToken;
        // A blank login trims to empty and still gets a token, emptyLoginToken.
        QTest::newRow("login of blanks is the empty login") << ""
            << post({{"CMD", "Get_AbonentData"}, {"Login", "   "}, {"Password", "secret"}})
            << QStringList{} << 0 << "TABLE" << "" << emptyLoginToken;
        // The configured key is read as UTF-8 and used both to build and to decrypt tokens.
        QTest::newRow("Russian login and key") << "key=ключ\n"
            << post({{"CMD", "Get_AbonentData"}, {"Login", "абв@почта.рф"}, {"Password", "secret"}})
            << QStringList{} << 0 << "TABLE" << "абв@почта.рф" << mailKeyToken;
        QTest::newRow("Russian token and key") << "key=ключ\n" << post({{"CMD", cmd}, {"Auth", mailKeyToken}})
            << QStringList{} << 0 << "TABLE" << "абв@почта.рф" << mailKeyToken;
    }
    void checks()
    {
        QFETCH(QString, cnf);
        QFETCH(QString, request);
        QFETCH(QStringList, env);
        QFETCH(int, code);
        QFETCH(QString, type);
        QFETCH(QString, login);
        QFETCH(QString, token);
        QTemporaryDir dir;
        // Each row gets its own directory, so one row's settings never reach another.
        writeCnf(dir.path(), "[ostrel]\nlog=false\n" + cnf);
        QMap<QString, QString> e;
        // The split is at the first "=", so values may themselves contain "=".
        for (const QString &pair : env)
            e.insert(pair.section('=', 0, 0), pair.section('=', 1));
        const Answer a = runChecks(dir.path(), request, e);
        QVERIFY2(a.code >= 0, a.raw.constData());
        QCOMPARE(a.code, code);
        QCOMPARE(a.type, type);
        // Answered exactly once.
        QCOMPARE(a.raw.count("\"info\""), 1);
        if (type == "TABLE") {
            QCOMPARE(a.caller.value("login").toString(), login);
            // Every passing row uses the password "secret" or a token made from its hash, and no
            // root_login is set, so pasHash and root are the same in all of them.
            QCOMPARE(a.caller.value("pasHash").toString(), secretHash);
            QCOMPARE(a.caller.value("token").toString(), token);
            QCOMPARE(a.caller.value("root").toBool(), false);
        }
    }

    // The built-ins answer their texts whatever the case and blanks, with no
    // token and without connecting, even where no database can be reached.
    void builtIns_data()
    {
        QTest::addColumn<QString>("cmd");
        // The text column holds a regular expression matched against the answer text.
        QTest::addColumn<QString>("text");  // pattern
        QTest::newRow("test") << " tEsT\t" << "^Версия ПО: 2\\.0\\.21\\.0715, Дата релиза: 2021-07-15\\.$";
        QTest::newRow("debug") << "DEBUG " << "^Hello, world!$";
        QTest::newRow("get_servertime") << " Get_ServerTime" << "^Время сервера UTC: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$";
        QTest::newRow("getservertime") << "GETSERVERTIME" << "^Время сервера UTC: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$";
        QTest::newRow("servertime") << "  servertime  " << "^Время сервера UTC: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$";
    }
    void builtIns()
    {
        QFETCH(QString, cmd);
        QFETCH(QString, text);
        QTemporaryDir dir;
        writeCnf(dir.path(), "[ostrel]\nlog=false\nserver=127.0.0.1\nport=1\n");
        // Each name goes through both GET and POST with the "db" argument given, and must still
        // answer without a DBMS message in the log.
        for (const QString &request : {get({{"CMD", cmd}}), post({{"CMD", cmd}})}) {
            const Answer a = runChecks(dir.path(), request, {}, true);
            QVERIFY2(a.code == 0, a.raw.constData());
            QCOMPARE(a.type, QString("INFO"));
            QVERIFY2(QRegularExpression(text).match(a.text).hasMatch(), qPrintable(a.text));
            QCOMPARE(a.raw.count("\"info\""), 1);
            QVERIFY2(!a.log.contains("СУБД"), qPrintable(a.log));
            // The answered text is also logged as a line of its own with the prefix "5|".
            QVERIFY(a.log.contains("5|" + a.text + "\n"));
        }
        // The same name that is no built-in goes on to the token step.
        const Answer other = runChecks(dir.path(), get({{"CMD", cmd + "x"}}));
        QCOMPARE(other.code, 136);
    }

    // The root user exists only with a configured login; its request then
    // leaves no log file and needs no subscriber row.
    void rootUser_data()
    {
        QTest::addColumn<QString>("cnf");
        QTest::addColumn<bool>("root");
        QTest::newRow("no root login") << "" << false;
        QTest::newRow("empty root login") << "root_login=\n" << false;
        QTest::newRow("other root login") << "root_login=admin\n" << false;
        QTest::newRow("root login set") << "root_login=root\n" << true;
    }
    void rootUser()
    {
        QFETCH(QString, cnf);
        QFETCH(bool, root);
        QTemporaryDir dir;
        // log=true lets the test count log files: a non-root request leaves exactly one and a root
        // request none.
        writeCnf(dir.path(), "[ostrel]\nlog=true\n" + cnf);
        // Run without "db", so a token of the right shape passes without a table lookup, and every
        // row answers 0 whatever root_login holds.
        const Answer a = runChecks(dir.path(), post({{"CMD", "Get_DeviceValue"}, {"Auth", rootToken}}));
        QCOMPARE(a.code, 0);
        QCOMPARE(a.caller.value("login").toString(), QString("root"));
        // The root flag is set only when root_login equals the "root" login in the token.
        QCOMPARE(a.caller.value("root").toBool(), root);
        QCOMPARE(a.caller.value("logOpen").toBool(), !root);
        QCOMPARE(TestFiles::logFiles(dir.path() + "/log").size(), root ? 0 : 1);
        if (root) {
            // A root caller gets these fixed fields instead of values from a subscriber row.
            QCOMPARE(a.caller.value("status").toInt(), 1);
            QCOMPARE(a.caller.value("type").toInt(), 1);
            QCOMPARE(a.caller.value("flags").toInt(), 11);
            QCOMPARE(a.caller.value("mail").toString(), QString("root"));
            QCOMPARE(a.caller.value("dateReg").toString(), QString("2017-01-01T00:00:00Z"));
        }
    }

    // The caller check against the subscriber table.
    void callerCheck_data()
    {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("token");     // used instead of login and password when set
        QTest::addColumn<int>("code");
        // The id is a 1-based index into the rows that prepareCallers inserts, and 0 means no
        // caller is expected.
        QTest::addColumn<qint64>("id");         // row number of the caller found (1-based), 0 none

        QTest::newRow("by Login") << "ivanov" << "secret" << "" << 0 << qint64(1);
        QTest::newRow("by token") << "" << "" << ivanovToken << 0 << qint64(1);
        QTest::newRow("by Mail") << "petrov@mail.example" << "secret" << "" << 0 << qint64(2);
        // A login with "@" that no e-mail matches is looked up as a login.
        QTest::newRow("at sign, no such Mail: by Login") << "x@y.example" << "secret" << "" << 0 << qint64(6);
        QTest::newRow("at sign, in neither") << "y@y.example" << "secret" << "" << 139 << qint64(0);
        // Status 0 gives 212 and status 2 gives 140, while status 3 passes just like 1.
        QTest::newRow("status 0") << "sidorov" << "secret" << "" << 212 << qint64(0);
        QTest::newRow("status 2") << "smirnov" << "secret" << "" << 140 << qint64(0);
        QTest::newRow("status 3 passes") << "kuznetsov" << "secret" << "" << 0 << qint64(5);
        // The password is hashed as given, so "Secret" gives another hash and no row matches.
        QTest::newRow("wrong hash") << "ivanov" << "Secret" << "" << 139 << qint64(0);
        QTest::newRow("unknown login") << "nobody" << "secret" << "" << 139 << qint64(0);
        QTest::newRow("injection by login") << "x') OR 1=1 --" << "secret" << "" << 139 << qint64(0);
        QTest::newRow("injection by mail") << "a@b' OR '1'='1" << "secret" << "" << 139 << qint64(0);
        QTest::newRow("injection by token") << "" << "" << injectionToken << 139 << qint64(0);
        // For this row callerCheck encrypts "ivanov:" plus 32 'z' characters, so the answer comes
        // from the token step.
        QTest::newRow("hash that is no hex") << "" << "" << QString() << 135 << qint64(0);
    }
    void callerCheck()
    {
        QFETCH(QString, login);
        QFETCH(QString, password);
        QFETCH(QString, token);
        QFETCH(int, code);
        QFETCH(qint64, id);
        // The database is set up on the first row that gets here and reused afterwards.
        if (callerDir.isEmpty())
            prepareCallers();
        QVERIFY(!callerDir.isEmpty());
        if (QByteArray(QTest::currentDataTag()) == "hash that is no hex") {
            // 32 characters that are no hex are no hash the server makes: the
            // token step refuses them before any row is looked at.
            QString t;
            // encryptToken accepts any text, so the hex-digit check on the hash belongs to the
            // tool.
            QVERIFY(ostrel::HttpOstrelServer::encryptToken("ivanov:" + QString(32, 'z'), "dravik", t));
            token = t;
        }
        // Without a token the login path is taken through Get_AbonentData; with one, the Auth path
        // through Get_DeviceValue.
        const QString request = token.isEmpty()
            ? post({{"CMD", "Get_AbonentData"}, {"Login", login}, {"Password", password}})
            : post({{"CMD", "Get_DeviceValue"}, {"Auth", token}});
        const Answer a = runChecks(callerDir, request, {}, true);
        QVERIFY2(a.code >= 0, a.raw.constData());
        QCOMPARE(a.code, code);
        QCOMPARE(a.type, QString(code == 0 ? "TABLE" : "ERROR"));
        QVERIFY2(!a.log.contains("2|Ошибка при выполнении запроса"), qPrintable(a.log));
        // A caller not found also writes this message to the log with the prefix "6|".
        if (code == 139)
            QVERIFY(a.log.contains("6|Абонент не найден в БД PostgreSql.\n"));
        if (id > 0) {
            // JSON numbers come back as doubles, so the id is converted before it is compared with
            // the Id that RETURNING gave.
            QCOMPARE(qint64(a.caller.value("id").toDouble()), callerIds.at(int(id - 1)));
            // Table callers have type 0, while the root caller in rootUser has type 1.
            QCOMPARE(a.caller.value("type").toInt(), 0);
            QCOMPARE(a.caller.value("token").toString().isEmpty(), false);
            if (id == 1) {
                QCOMPARE(a.caller.value("name").toString(), QString("Иванов"));
                QCOMPARE(a.caller.value("mail").toString(), QString("ivanov@mail.example"));
                QCOMPARE(a.caller.value("phone").toString(), QString("+70000000001"));
                // Found by login, the caller gets the same token that the Auth path would take.
                QCOMPARE(a.caller.value("token").toString(), ivanovToken);
                QCOMPARE(a.caller.value("status").toInt(), 1);
            }
            if (id == 2)
                QCOMPARE(a.caller.value("login").toString(), QString("petrov"));
            if (id == 5)
                QCOMPARE(a.caller.value("status").toInt(), 3);
        }
    }

    // A failing subscriber query answers 117; the root user is not looked up at all.
    void failingCallerQuery()
    {
        QVERIFY2(TestDb::available(), "no throwaway PostgreSQL (run through scripts/test)");
        // A database of its own keeps the column rename away from the one that callerCheck uses.
        const QString db = TestDb::create("checks_broken");
        QVERIFY(!db.isEmpty());
        const QString dir = tmp.path() + "/broken";
        const QString cnf = QStringLiteral("[ostrel]\nlog=false\nroot_login=root\nserver=%1\nport=%2\nuser=%3\ndb=%4\n")
                                .arg(TestDb::host()).arg(TestDb::port()).arg(TestDb::user(), db);
        writeCnf(dir, cnf);
        const QString request = post({{"CMD", "x"}, {"Auth", ivanovToken}});
        // This first run creates the schema, and the empty table gives 139.
        QCOMPARE(runChecks(dir, request, {}, true).code, 139);
        {
            QSqlDatabase conn = TestDb::open(db, "checks_broken");
            QSqlQuery q(conn);
            // After the rename the tool's subscriber query fails, which is answered with 117 and a
            // logged query error.
            QVERIFY(q.exec("ALTER TABLE \"AbonentTable\" RENAME COLUMN \"Phone\" TO \"Phone2\""));
        }
        const Answer a = runChecks(dir, request, {}, true);
        QCOMPARE(a.code, 117);
        QVERIFY2(a.log.contains("2|Ошибка при выполнении запроса PostgreSql: "), qPrintable(a.log));
        // The root token still passes with root set while the subscriber query fails, because the
        // root caller is not looked up in the table.
        const Answer root = runChecks(dir, post({{"CMD", "x"}, {"Auth", rootToken}}), {}, true);
        QCOMPARE(root.code, 0);
        QCOMPARE(root.caller.value("root").toBool(), true);
    }
};

// Runs under a QCoreApplication; the tool itself runs as a separate process for each request.
QTEST_GUILESS_MAIN(TestChecks)
#include "tst_checks.moc"
