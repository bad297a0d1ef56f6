// Opening the database when nothing takes the connection, or a session pooler
// refuses the client after its login: a few attempts, then the reason.
#include <QtTest>
#include <QTemporaryDir>

#include "common/refusing_pooler.h"
#include "common/testdb.h"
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
};

QTEST_GUILESS_MAIN(TestDbRefused)
#include "tst_db_refused.moc"
