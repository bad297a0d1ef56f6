// Opening the database when nothing takes the connection, or a session pooler
// refuses the client after its login: a few attempts, then error 20, with the
// reason in the request log and nothing of Qt's on the programs' standard error.
#include <QtTest>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "common/builders.h"
#include "common/cgirun.h"
#include "common/refusing_pooler.h"
#include "common/test_logs.h"
#include "common/testdb.h"
#include "device_api/device_env.h"
#include "server/database.h"

using ostrel::Database;

namespace {

// Port 1 of 127.0.0.1: nothing listens there.
const int closedPort = 1;
const char *const refusalText = "соединение закрыто сразу после входа";

} // namespace

class TestDbRefused : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    RefusingPooler pooler;

    // Both programs laid out under <dir>/<name> as scripts/lib.sh does, their
    // database `db` at 127.0.0.1:`port`, logging on; the base directory.
    QString layout(const QString &name, int port, const QString &db = QStringLiteral("metering"))
    {
        const QString base = dir.path() + QLatin1Char('/') + name;
        const QByteArray cnf = "[ostrel]\nserver=127.0.0.1\nport=" + QByteArray::number(port)
                               + "\ndb=" + db.toUtf8() + "\nuser=postgres\npassword=\nlog=true\ndbg=false\nkey=dravik\n";
        return devtest::layoutPrograms(base, cnf, db) ? base : QString();
    }

    static QString logText(const QString &base) { return TestLogs::takeProgramLogs(base + QStringLiteral("/work/log")); }

private slots:
    void initTestCase()
    {
        QVERIFY2(TestDb::available(), "no throwaway PostgreSQL (run through scripts/test)");
        QVERIFY(dir.isValid());
        QVERIFY(pooler.port() > 0);
    }

    void openAttempts_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<int>("attempts");
        QTest::addColumn<QString>("reason");  // how lastError() starts
        QTest::newRow("pooler refuses after the login") << "pooler" << int(Database::openAttempts) << refusalText;
        QTest::newRow("nothing listens") << "closed" << int(Database::openAttempts)
                                         << "connection to server at \"127.0.0.1\", port 1 failed: Connection refused";
        QTest::newRow("the server refuses the login") << "cluster" << 1
                                                      << "connection to server at \"127.0.0.1\"";
    }

    // The database unit tries again what may pass later, up to openAttempts
    // times, and says how often it tried; a login the server refuses, once.
    void openAttempts()
    {
        QFETCH(QString, server);
        QFETCH(int, attempts);
        QFETCH(QString, reason);
        Database unit(QStringLiteral("unit_") + server);
        ostrel::DbParams params;
        params.host = QStringLiteral("127.0.0.1");
        params.port = server == "pooler" ? pooler.port() : server == "closed" ? closedPort : TestDb::port();
        params.user = TestDb::user();
        params.database = QStringLiteral("no_such_database_here");
        const int before = pooler.refused();
        QVERIFY(!unit.open(params));
        QVERIFY(!unit.isOpen());
        if (server == "pooler")
            QCOMPARE(pooler.refused() - before, attempts);
        const QString error = unit.lastError();
        QVERIFY2(error.startsWith(reason), qPrintable(error));
        const QString count = QStringLiteral(" (попыток: %1)").arg(attempts);
        QVERIFY2(attempts > 1 ? error.endsWith(count) : !error.contains(QStringLiteral("попыток")), qPrintable(error));
        if (server == "cluster")
            QVERIFY2(error.contains(QStringLiteral("FATAL:  database \"no_such_database_here\" does not exist")),
                     qPrintable(error));
    }

    void refusalCodes_data()
    {
        QTest::addColumn<QByteArray>("severity");
        QTest::addColumn<QByteArray>("sqlState");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("attempts");
        const int again = Database::openAttempts;
        const QByteArray ru = "ВАЖНО";
        const QByteArray noDb = "база данных \"x\" не существует";
        QTest::newRow("wrong password, English") << QByteArray("FATAL") << QByteArray("28P01")
                                                 << QByteArray("password authentication failed") << 1;
        QTest::newRow("wrong password, Russian") << ru << QByteArray("28P01")
                                                 << QByteArray("пользователь не прошёл проверку подлинности") << 1;
        QTest::newRow("unknown role, Russian") << ru << QByteArray("28000") << QByteArray("роль не существует") << 1;
        QTest::newRow("unknown database, Russian") << ru << QByteArray("3D000") << noDb << 1;
        QTest::newRow("starting up, Russian") << ru << QByteArray("57P03") << QByteArray("система запускается") << again;
        QTest::newRow("too many clients, English") << QByteArray("FATAL") << QByteArray("53300")
                                                   << QByteArray("sorry, too many clients already") << again;
        QTest::newRow("pooler, Russian words") << ru << QByteArray("08P01") << QByteArray("нет соединения") << again;
        QTest::newRow("connection failure, English")
            << QByteArray("FATAL") << QByteArray("08006") << QByteArray("connection failure") << again;
    }

    // Whether a refused login is tried again follows the refusal's SQLSTATE,
    // not the language of its words: a server answering in Russian is
    // refused once for a wrong password, tried again while it starts up.
    void refusalCodes()
    {
        QFETCH(QByteArray, severity);
        QFETCH(QByteArray, sqlState);
        QFETCH(QByteArray, text);
        QFETCH(int, attempts);
        RefusingPooler server(RefusingPooler::errorMessage(severity, "FATAL", sqlState, text));
        QVERIFY(server.port() > 0);
        Database unit(QStringLiteral("unit_refusal_") + QString::fromLatin1(sqlState));
        ostrel::DbParams params;
        params.host = QStringLiteral("127.0.0.1");
        params.port = server.port();
        params.user = TestDb::user();
        params.database = QStringLiteral("x");
        QVERIFY(!unit.open(params));
        const QString error = unit.lastError();
        QVERIFY2(error.contains(QString::fromUtf8(severity + ":  " + text)), qPrintable(error));
        const QString count = QStringLiteral(" (попыток: %1)").arg(attempts);
        QVERIFY2(attempts > 1 ? error.endsWith(count) : !error.contains(QStringLiteral("попыток")), qPrintable(error));
    }

    void programsStayQuiet_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("viaPooler");
        QTest::addColumn<QString>("reason");  // in the request log's line
        const QByteArray gettask = "CMD=gettask&KORTAN=12345678";
        const QByteArray manufacturers =
            "CMD=Get_ManufTable&Auth=" + TestRequests::token("guest", "guest", "dravik").toLatin1();
        QTest::newRow("device, pooler refuses") << "device_api" << gettask << true << refusalText;
        QTest::newRow("device, nothing listens") << "device_api" << gettask << false << "Connection refused";
        QTest::newRow("subscriber, pooler refuses") << "subscriber_api" << manufacturers << true << refusalText;
        QTest::newRow("subscriber, nothing listens") << "subscriber_api" << manufacturers << false
                                                     << "Connection refused";
    }

    // Error 20 after every attempt, the reason in the request log, and an empty
    // standard error: the SQL driver's warnings about the connection stay out.
    void programsStayQuiet()
    {
        QFETCH(QString, program);
        QFETCH(QByteArray, body);
        QFETCH(bool, viaPooler);
        QFETCH(QString, reason);
        const QString base = layout(QString::fromUtf8(QTest::currentDataTag()).replace(QRegularExpression("\\W+"), "-"),
                                    viaPooler ? pooler.port() : closedPort);
        QVERIFY(!base.isEmpty());
        const int before = pooler.refused();
        const CgiResult r = CgiRun::run(base + QStringLiteral("/app/bin/") + program,
                                        CgiRun::postEnv("/" + program, "application/x-www-form-urlencoded", body),
                                        body);
        QVERIFY(r.finished);
        QVERIFY2(r.out.contains("\"errorCode\":20,"), r.out.constData());
        QVERIFY2(r.err.isEmpty(), r.err.constData());
        if (viaPooler)
            QCOMPARE(pooler.refused() - before, Database::openAttempts);
        const QString log = logText(base);
        QVERIFY2(log.contains(QStringLiteral("Ошибка при подключении к СУБД PostgeSql: ")) && log.contains(reason)
                     && log.contains(QStringLiteral("(попыток: %1)").arg(Database::openAttempts)),
                 qPrintable(log));
    }

    void libpqTextsInTheLog_data()
    {
        QTest::addColumn<QString>("then");  // what the trigger does after its warning
        QTest::addColumn<QString>("logged");
        QTest::newRow("a warning") << QString() << "Сообщение СУБД: WARNING:  schema step CREATE TABLE";
        QTest::newRow("a terminated connection")
            << "PERFORM pg_terminate_backend(pg_backend_pid());"
            << "FATAL:  terminating connection due to administrator command";
    }

    // What the server says to the program's connection besides the results: a
    // warning while the schema is made (an event trigger of the database), and
    // the end of its connection. libpq writes such texts to standard error
    // unless told otherwise: they go to the request log, the program's standard
    // error stays empty.
    void libpqTextsInTheLog()
    {
        QFETCH(QString, then);
        QFETCH(QString, logged);
        const QString name = TestDb::create(QStringLiteral("notices"));
        QVERIFY(!name.isEmpty());
        QSqlDatabase admin = TestDb::open(name, QStringLiteral("admin_") + name);
        QVERIFY(TestDb::exec(admin, QStringLiteral("CREATE FUNCTION schema_step() RETURNS event_trigger LANGUAGE plpgsql AS "
                                                   "$$BEGIN RAISE WARNING 'schema step %', tg_tag; %1 END$$")
                                        .arg(then)));
        QVERIFY(TestDb::exec(admin, QStringLiteral("CREATE EVENT TRIGGER schema_step ON ddl_command_start "
                                                   "EXECUTE FUNCTION schema_step()")));
        admin.close();
        const QString base = layout(name, TestDb::port(), name);
        QVERIFY(!base.isEmpty());
        const QByteArray body =
            "CMD=Get_ManufTable&Auth=" + TestRequests::token("guest", "guest", "dravik").toLatin1();
        const CgiResult r = CgiRun::run(base + QStringLiteral("/app/bin/subscriber_api"),
                                        CgiRun::postEnv("/subscriber_api", "application/x-www-form-urlencoded", body),
                                        body);
        QVERIFY(r.finished);
        QVERIFY2(r.err.isEmpty(), r.err.constData());
        const QString log = logText(base);
        QVERIFY2(log.contains(logged), qPrintable(log));
    }

    // A notice that comes with the login, before the program can take libpq's
    // messages over: it too reaches the request log, not standard error.
    void loginNoticeInTheLog()
    {
        RefusingPooler server(RefusingPooler::loginNotice("notice of the login")
                              + RefusingPooler::errorMessage("FATAL", "FATAL", "3D000", "database does not exist"));
        QVERIFY(server.port() > 0);
        const QString base = layout(QStringLiteral("login-notice"), server.port());
        QVERIFY(!base.isEmpty());
        const QByteArray body = "CMD=gettask&KORTAN=12345678";
        const CgiResult r = CgiRun::run(base + QStringLiteral("/app/bin/device_api"),
                                        CgiRun::postEnv("/device_api", "application/x-www-form-urlencoded", body), body);
        QVERIFY(r.finished);
        QVERIFY2(r.out.contains("\"errorCode\":20,"), r.out.constData());
        QVERIFY2(r.err.isEmpty(), r.err.constData());
        const QString log = logText(base);
        QVERIFY2(log.contains(QStringLiteral("Сообщение СУБД: WARNING:  notice of the login")), qPrintable(log));
    }
};

QTEST_GUILESS_MAIN(TestDbRefused)
#include "tst_db_refused.moc"
