// Proves the throwaway PostgreSQL cluster is reachable through QPSQL and that
// each test gets a database of its own.
#include <QtTest>
#include <QSqlQuery>
#include <QSqlError>
#include "common/testdb.h"

class TestDbHarness : public QObject
{
    Q_OBJECT
private slots:
    void ownDatabaseAnswersQueries()
    {
        const QString name = TestDb::create("harness");
        QVERIFY2(!name.isEmpty(), "could not create a test database");
        {
            QSqlDatabase db = TestDb::open(name, "harness");
            QVERIFY2(db.isOpen(), qPrintable(db.lastError().text()));
            QSqlQuery q(db);
            QVERIFY(q.exec("SELECT current_database(), 6 * 7, pg_encoding_to_char(encoding) FROM pg_database WHERE datname = current_database()"));
            QVERIFY(q.next());
            QCOMPARE(q.value(0).toString(), name);
            QCOMPARE(q.value(1).toInt(), 42);
            QCOMPARE(q.value(2).toString(), QString("UTF8"));
            QVERIFY(q.exec("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"));
            QVERIFY(q.next());
            QCOMPARE(q.value(0).toInt(), 0);
        }
        QSqlDatabase::removeDatabase("harness");
    }
};

QTEST_GUILESS_MAIN(TestDbHarness)
#include "tst_db_harness.moc"
