// The device program's own frame forms and request parameters: the
// concentrator number, the byte answer, and the caller check over users with
// companies (present in the program, called by no command).
#include <QtTest>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include "common/cgirun.h"
#include "device_env.h"
#include "handler_host.h"
#include "common/testdb.h"

namespace {
// Path of the separately built helper program that byteAnswerHasNoCookie and callerCheck run as a
// child process with CgiRun, passing a command word and the temporary directory as arguments.
const QString tool = QStringLiteral(BUILD_DIR "/tests/tool_device");
}

// readKortanStr calls the frame in this process through api, while the other two tests start the
// helper program as a separate process on the same directory and database.
class TestDeviceFrame : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QString dbName;
    // Created in initTestCase and deleted in cleanupTestCase; every test reaches the frame through
    // api->server.
    kvel::Api *api = nullptr;

    // Runs SQL on the frame's own connection, so the rows inserted by callerCheck go into the
    // database named dbName that the helper program is configured with.
    bool exec(const QString &sql) { return TestDb::exec(api->server->database(), sql); }

private slots:
    // The configuration naming dbName must be written under cnf/ before the frame is built on
    // dir.path() and connected; a failed QVERIFY here fails the whole test case.
    void initTestCase()
    {
        QVERIFY(TestDb::available());
        QVERIFY(dir.isValid());
        dbName = TestDb::create(QStringLiteral("device_frame"));
        QVERIFY(!dbName.isEmpty());
        QVERIFY(TestFiles::write(dir.path() + QStringLiteral("/cnf/server.cnf"), devtest::serverCnf(dbName)));
        api = new kvel::Api;
        api->server = new kvel::DeviceFrame(dir.path(), api);
        QVERIFY(api->server->connectDataBase());
    }

    void cleanupTestCase()
    {
        delete api;
        api = nullptr;
    }

    // The rows fix the lookup rules. Only the exact spellings KORTAN, Kortan and kortan count,
    // tried in that order. An empty value is skipped, but a value of blanks is taken and trims to
    // "". The query string is used when the form has no entry.
    void readKortanStr_data()
    {
        QTest::addColumn<QStringList>("post");  // name=value pairs of the form
        QTest::addColumn<QStringList>("get");   // of the query string
        QTest::addColumn<QString>("number");
        QTest::newRow("none") << QStringList{} << QStringList{} << "";
        QTest::newRow("KORTAN") << QStringList{"KORTAN=12345678"} << QStringList{} << "12345678";
        QTest::newRow("KORTAN empty, kortan between blanks")
            << QStringList{"KORTAN=", "kortan= 12345678 "} << QStringList{} << "12345678";
        QTest::newRow("Kortan before kortan") << QStringList{"Kortan=11111111", "kortan=22222222"} << QStringList{}
                                              << "11111111";
        QTest::newRow("KORTAN of blanks is taken") << QStringList{"KORTAN=   ", "Kortan=11111111"} << QStringList{}
                                                   << "";
        QTest::newRow("from the query string") << QStringList{} << QStringList{"Kortan=33333333"} << "33333333";
        // "KORTAN " has no '=', so its name keeps the trailing blank and never matches.
        QTest::newRow("other spellings are not found") << QStringList{"KorTan=1", "kortan_=2", "KORTAN "}
                                                       << QStringList{} << "";
    }
    void readKortanStr()
    {
        QFETCH(QStringList, post);
        QFETCH(QStringList, get);
        QFETCH(QString, number);
        // Both maps belong to the shared frame, so entries from the previous row must be cleared
        // first.
        api->server->requestPost.clear();
        api->server->requestGet.clear();
        for (const QString &p : post)
            api->server->requestPost.insert(p.section('=', 0, 0), p.section('=', 1));
        for (const QString &p : get)
            api->server->requestGet.insert(p.section('=', 0, 0), p.section('=', 1));
        QCOMPARE(api->readKortanStr(), number);
    }

    void byteAnswerHasNoCookie()
    {
        // 0x0102 is passed as the decimal text "258", and the payload as hex text ("616263" is
        // "abc").
        const CgiResult r = CgiRun::run(tool, {}, QByteArray(), 0, {"bin", dir.path(), QString::number(0x0102), "616263"});
        QVERIFY(r.finished);
        QCOMPARE(r.exitCode, 0);
        // Only these two headers are allowed. The length is 5 + 2 + 3 + 6 = 16, and the number is
        // written low byte first.
        QCOMPARE(r.out, QByteArray("Content-Length: 16\r\nContent-Type: application/octet-stream\r\n\r\n"
                                   "<BIN>\x02\x01"
                                   "abc</BIN>"));
    }

    // alice's avatar name is her id 4660 (0x1234) as 16 hex digits, built from the scheme, server
    // and prefix variables. bob has no avatar file and no company, so "company=0:". eve@y contains
    // '@', so it is matched only against Mail ("other@y") and fails. gina's company 9 has no
    // CompanyTable row, so the name is empty. The statuses 0, 2 and 7 each give their own code.
    void callerCheck_data()
    {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("hash");
        QTest::addColumn<int>("code");         // answered code; 0: none answered
        QTest::addColumn<QString>("result");   // the check's result line
        QTest::newRow("status 1 with company, avatar")
            << "alice" << "h1" << 0
            << QString::fromUtf8("result=1 id=4660 company=5:Водоканал avatar=https://meter.test/api/images/avatar/0000000000001234.png");
        QTest::newRow("status 1 found by mail") << "bob@x.test" << "h2" << 0 << "result=1 id=4661 company=0: avatar=";
        QTest::newRow("a login with @ is not looked up as a login") << "eve@y" << "h5" << 139 << "result=0";
        QTest::newRow("status 0") << "carol" << "h3" << 212 << "result=0";
        QTest::newRow("status 2") << "dave" << "h4" << 140 << "result=0";
        QTest::newRow("other status") << "frank" << "h6" << 233 << "result=0";
        QTest::newRow("wrong hash") << "alice" << "h2" << 139 << "result=0";
        QTest::newRow("injection attempt") << "x') OR 1=1 --" << "h1" << 139 << "result=0";
        QTest::newRow("company missing") << "gina" << "h7" << 0 << "result=1 id=4667 company=9: avatar=";
    }
    void callerCheck()
    {
        QFETCH(QString, login);
        QFETCH(QString, hash);
        QFETCH(int, code);
        QFETCH(QString, result);
        // The test function runs once per data row, and the static flag keeps the users, the
        // company and the avatar file from being inserted twice.
        static bool filled = false;
        if (!filled) {
            filled = true;
            QVERIFY(exec("INSERT INTO \"CompanyTable\" (\"Id\", \"Name\") VALUES (5, 'Водоканал')"));
            QVERIFY(exec("INSERT INTO \"UserTable\" (\"Id\", \"Login\", \"PasHash\", \"Mail\", \"Status\", \"CompanyId\") VALUES "
                         "(4660, 'alice', 'h1', 'a@x.test', 1, 5), (4661, 'bob', 'h2', 'bob@x.test', 1, NULL), "
                         "(4662, 'carol', 'h3', '', 0, NULL), (4663, 'dave', 'h4', '', 2, NULL), "
                         "(4664, 'eve@y', 'h5', 'other@y', 1, NULL), (4666, 'frank', 'h6', '', 7, NULL), "
                         "(4667, 'gina', 'h7', '', 1, 9)"));
            QVERIFY(TestFiles::write(dir.path() + "/images/avatar/0000000000001234.png", "png"));
        }
        // The server variables are passed so the avatar URL can be built from them.
        const CgiResult r = CgiRun::run(tool,
                                        {{"REQUEST_METHOD", "GET"}, {"REQUEST_SCHEME", "https"},
                                         {"SERVER_NAME", "meter.test"}, {"CONTEXT_PREFIX", "/api"}},
                                        QByteArray(), 0, {"auth", dir.path(), login, hash});
        QVERIFY(r.finished);
        QCOMPARE(r.exitCode, 0);
        const QString err = QString::fromUtf8(r.err);
        // The result line must start a line. A space follows it when an error code was answered
        // and a newline when none was, so "result=0" cannot match a longer line by accident.
        QVERIFY2(err.contains("\n" + result + (code ? " " : "\n")), qPrintable(err));
        if (code == 0) {
            QCOMPARE(r.out, QByteArray());
        } else {
            // The JSON body starts after the blank line that ends the headers.
            const QJsonObject info = QJsonDocument::fromJson(r.out.mid(r.out.indexOf("\r\n\r\n") + 4))
                                         .object().value("info").toObject();
            QCOMPARE(info.value("errorCode").toInt(), code);
            QCOMPARE(info.value("resultType").toString(), QString("ERROR"));
        }
    }
};

QTEST_GUILESS_MAIN(TestDeviceFrame)
#include "tst_device_frame.moc"
