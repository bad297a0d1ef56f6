// The frame's database connection and statement execution against a
// throwaway PostgreSQL.
#include <QtTest>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <csignal>

#include "common/cgirun.h"
#include "common/testdb.h"
#include "server/http_ostrel_server.h"

using ostrel::HttpOstrelServer;

namespace {

void writeServerCnf(const QString &dir, const QString &db, const QString &extra = QString())
{
    QDir().mkpath(dir + "/cnf");
    QFile f(dir + "/cnf/server.cnf");
    // Truncate so that writing again replaces any earlier settings instead of adding to them.
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Host, port and user come from the throwaway server; log=false keeps log files out of the
    // temporary directories; extra lines go last.
    f.write(QStringLiteral("[ostrel]\nserver=%1\nport=%2\nuser=%3\ndb=%4\nlog=false\n%5")
                .arg(TestDb::programHost()).arg(TestDb::programPort()).arg(TestDb::user(), db, extra).toUtf8());
}

} // namespace

class TestFrameDb : public QObject
{
    Q_OBJECT

    QTemporaryDir tmp;
    QString dbName;
    HttpOstrelServer *frame = nullptr;
    QStringList errors;  // error lines of the frame

    qint64 count(const QString &sql)
    {
        QSqlQuery q(frame->database());
        // -1 when the statement fails or gives no row, so a failed count can never pass as a count
        // of 0.
        return q.exec(sql) && q.next() ? q.value(0).toLongLong() : -1;
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(TestDb::available(), "no throwaway PostgreSQL (run through scripts/test)");
        dbName = TestDb::create("frame_db");
        // An empty name means the database could not be created, and every later test would fail.
        QVERIFY(!dbName.isEmpty());
        writeServerCnf(tmp.path(), dbName);
    }

    void openFrame(const QString &dir)
    {
        frame = new HttpOstrelServer(dir, nullptr);
        // Connected before connectDataBase, so that error lines from connecting are collected too.
        connect(frame, &velk::HttpServer::toLog, this, [this](velk::LogType type, const QString &text) {
            if (type == velk::LogErr)
                errors << text;
        });
        QVERIFY(frame->connectDataBase());
        // A successful connection must leave the frame's error code at 0.
        QCOMPARE(frame->errorCode, quint16(0));
        QVERIFY(frame->database().isOpen());
    }

    void init()
    {
        errors.clear();
        openFrame(tmp.path());
    }

    void cleanup()
    {
        delete frame;
        frame = nullptr;
    }

    void connectionIsNamedAndChecked()
    {
        QCOMPARE(frame->connectionName, QString("psql_ostrel"));
        QVERIFY(QSqlDatabase::contains("psql_ostrel"));
        // Table names are matched case-sensitively: "devicetable" is reported missing.
        QVERIFY(frame->tableExist("DeviceTable").isFound());
        QVERIFY(frame->tableExist("devicetable").isMissing());
        // The archive table two years ahead must exist as well.
        QVERIFY(frame->tableExist(QString("ArchiveTable%1").arg(QDate::currentDate().year() + 2)).isFound());
        QCOMPARE(frame->checkTablesDB(), quint16(0));
        frame->disconnectDataBase();
        QVERIFY(!frame->database().isOpen());
        // With the connection closed, the check answers 22 instead of 0.
        QCOMPARE(frame->checkTablesDB(), quint16(22));
        // Not asked is not "missing".
        QVERIFY(frame->tableExist("DeviceTable").isFailed());
        QCOMPARE(frame->tableExist("DeviceTable").failure(), quint16(22));
    }

    void insertGivesItsId()
    {
        qint64 id = -1;
        QCOMPARE(frame->execTransactionQuery("INSERT INTO \"ManufTable\" (\"Name\") VALUES ('a') RETURNING \"Id\";", &id),
                 quint16(0));
        QVERIFY(id > 0);
        qint64 id2 = -1;
        QCOMPARE(frame->execTransactionQuery("INSERT INTO \"ManufTable\" (\"Name\") VALUES (?) RETURNING \"Id\";",
                                             {QStringLiteral("b")}, &id2),
                 quint16(0));
        QCOMPARE(id2, id + 1);
        // Stored, but there is no id to give.
        qint64 none = -7;
        // Without RETURNING the row is still stored, but the call reports 155 and leaves the id
        // variable as it was.
        QCOMPARE(frame->execTransactionQuery("INSERT INTO \"ManufTable\" (\"Name\") VALUES ('c');", &none), quint16(155));
        QCOMPARE(none, qint64(-7));
        QCOMPARE(count("SELECT count(*) FROM \"ManufTable\" WHERE \"Name\" = 'c'"), 1);
        QVERIFY(errors.isEmpty());
    }

    void idThatIsNotUsable_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::newRow("no row") << "SELECT 1 AS \"Id\" WHERE false";
        QTest::newRow("null") << "SELECT NULL::bigint AS \"Id\"";
        QTest::newRow("text") << "SELECT 'abc' AS \"Id\"";
        QTest::newRow("no Id column") << "SELECT 5 AS \"Other\"";
    }
    void idThatIsNotUsable()
    {
        QFETCH(QString, sql);
        QSqlQuery q(frame->database());
        qint64 id = -7;
        // Each row gives no usable integer "Id", so the call returns 155 and the id stays
        // untouched.
        QCOMPARE(frame->execQuery(sql, &q, false, &id), quint16(155));
        QCOMPARE(id, qint64(-7));
    }

    void noQueryObject()
    {
        // A null query object gives 104, and no error line is logged.
        QCOMPARE(frame->execQuery("SELECT 1", nullptr), quint16(104));
        QVERIFY(errors.isEmpty());
    }

    // A failing statement changes nothing, is logged, and leaves the frame's code alone.
    void failingStatementInATransaction()
    {
        frame->setErrorCode(7);
        // The second row fails, so the whole statement is rolled back and "x1" is not stored.
        QCOMPARE(frame->execTransactionQuery("INSERT INTO \"ManufTable\" (\"Name\") VALUES ('x1'), (NULL);"),
                 quint16(132));
        // The return value carries the failure; the code set before the call stays 7.
        QCOMPARE(frame->errorCode, quint16(7));
        QCOMPARE(count("SELECT count(*) FROM \"ManufTable\" WHERE \"Name\" = 'x1'"), 0);
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.first().startsWith("Ошибка при выполнении запроса PostgreSql: "), qPrintable(errors.first()));
        // The connection is usable afterwards, outside any transaction.
        QCOMPARE(frame->execTransactionQuery("INSERT INTO \"ManufTable\" (\"Name\") VALUES ('x2');"), quint16(0));
        QCOMPARE(count("SELECT count(*) FROM \"ManufTable\" WHERE \"Name\" = 'x2'"), 1);
    }

    // A commit that fails stored nothing and must not be reported as success.
    void failingCommit()
    {
        QSqlQuery q(frame->database());
        // The unique check is deferred to commit, so the duplicate below passes the INSERT and
        // fails only at COMMIT.
        QVERIFY(q.exec("CREATE TABLE \"Deferred\" (a int UNIQUE DEFERRABLE INITIALLY DEFERRED)"));
        QVERIFY(q.exec("INSERT INTO \"Deferred\" VALUES (1)"));
        QCOMPARE(frame->execTransactionQuery("INSERT INTO \"Deferred\" VALUES (1), (2);"), quint16(132));
        // Only the row inserted before the transaction remains: the 2 from the failed commit was
        // not stored.
        QCOMPARE(count("SELECT count(*) FROM \"Deferred\""), 1);
        QCOMPARE(errors.size(), 1);
    }

    // Bound values arrive as data, whatever they hold.
    void boundValuesAreData()
    {
        const QString name = QString::fromUtf8("O'Brien\"); DROP TABLE \"ManufTable\"; -- ё");
        qint64 id = 0;
        // The quotes, the semicolon and the comment marker in the name reach the table as plain
        // text; a null QString is stored as SQL NULL.
        QCOMPARE(frame->execTransactionQuery("INSERT INTO \"ManufTable\" (\"Name\", \"Note\") VALUES (?, ?) RETURNING \"Id\"",
                                             {name, QVariant(QVariant::String)}, &id),
                 quint16(0));
        QSqlQuery q(frame->database());
        QCOMPARE(frame->execQuery("SELECT \"Name\", \"Note\" IS NULL FROM \"ManufTable\" WHERE \"Id\" = ?", {id}, &q),
                 quint16(0));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toString(), name);
        QVERIFY(q.value(1).toBool());
        // The table is still there after the insert.
        QVERIFY(frame->tableExist("ManufTable").isFound());
    }

    void statementWithoutTransactionReturnsRows()
    {
        QSqlQuery q(frame->database());
        QCOMPARE(frame->execQuery("SELECT \"Login\" FROM \"UserTable\"", &q), quint16(0));
        QVERIFY(q.next());
        // The table must hold at least one row; only the length of the login is checked.
        QCOMPARE(q.value(0).toString().size(), 5);
    }

    // A statement that runs longer than the setting "query_timeout" (seconds)
    // fails like any other, alone or in a transaction, and changes nothing.
    // The request sends no further statement: each fails at once, and one line
    // says why. The next request (a new connection) runs them again.
    void statementTimeOut()
    {
        QTemporaryDir slow;
        // query_timeout=1 against pg_sleep(2) makes the statement time out.
        writeServerCnf(slow.path(), dbName, "query_timeout=1\n");
        delete frame;
        openFrame(slow.path());
        QCOMPARE(frame->settings.query_timeout, quint16(1));
        QSqlQuery q(frame->database());
        QCOMPARE(frame->execQuery("SELECT pg_sleep(?)", {2}, &q), quint16(132));
        // Unsent: a statement sent would fail with a line of its own.
        QCOMPARE(frame->execQuery("SELECT pg_sleep(?)", {2}, &q), quint16(132));
        QCOMPARE(frame->execTransactionQuery("INSERT INTO \"ManufTable\" (\"Name\") VALUES ('refused');"),
                 quint16(132));
        // Three failing calls but only two lines: the time-out, then one line for the refused
        // statements.
        QCOMPARE(errors.size(), 2);
        QCOMPARE(errors.at(1), "Ошибка при выполнении запроса PostgreSql: Запрос не отправлен: ранее при обработке "
                               "этого обращения СУБД не ответила вовремя.");
        frame->disconnectDataBase();
        // A new connection clears the refusal, so the transaction below is sent and times out on
        // its own.
        QVERIFY(frame->connectDataBase());
        QCOMPARE(frame->execTransactionQuery("INSERT INTO \"ManufTable\" (\"Name\") SELECT 'slow' FROM pg_sleep(2);"),
                 quint16(132));
        QCOMPARE(count("SELECT count(*) FROM \"ManufTable\" WHERE \"Name\" IN ('slow', 'refused')"), 0);
        QCOMPARE(errors.size(), 3);
        // The first and third lines come from the server's own time-out.
        for (const QString &e : {errors.at(0), errors.at(2)})
            QVERIFY2(e.startsWith("Ошибка при выполнении запроса PostgreSql: ") && e.contains("statement timeout"),
                     qPrintable(e));
        frame->disconnectDataBase();
        // After reconnecting, a statement shorter than the time-out runs normally.
        QVERIFY(frame->connectDataBase());
        QSqlQuery again(frame->database());
        QCOMPARE(frame->execQuery("SELECT pg_sleep(0.1)", &again), quint16(0));
    }

    // A server that stops answering (its backend stopped, as on a frozen host)
    // cannot end the statement with its own time-out: the program cuts the
    // connection after the time-out and a margin, the statement fails, the
    // line says why, and the next statement fails at once.
    void stoppedServerIsCut()
    {
        QTemporaryDir slow;
        writeServerCnf(slow.path(), dbName, "query_timeout=1\n");
        delete frame;
        openFrame(slow.path());
        QSqlQuery q(frame->database());
        qint64 backend = 0;
        // The backend's process id is read through the "Id" out value.
        QCOMPARE(frame->execQuery("SELECT pg_backend_pid() AS \"Id\"", &q, false, &backend), quint16(0));
        QVERIFY(backend > 0);
        // SIGSTOP freezes the backend, so it cannot answer or end the statement itself.
        QCOMPARE(::kill(pid_t(backend), SIGSTOP), 0);
        const quint16 stalled = frame->execQuery("SELECT 1", &q);
        const quint16 after = frame->execQuery("SELECT 2", &q);
        ::kill(pid_t(backend), SIGCONT);
        QCOMPARE(stalled, quint16(132));
        QCOMPARE(after, quint16(132));
        // One line for the cut connection and one for the refused second statement.
        QCOMPARE(errors.size(), 2);
        QVERIFY2(errors.at(0).endsWith("(СУБД не ответила вовремя, соединение прервано)"), qPrintable(errors.at(0)));
    }

    // A database that cannot be opened answers 20 at once.
    void unreachableDatabase()
    {
        QTemporaryDir other;
        writeServerCnf(other.path(), "no_such_database_here");
        // Run in a separate process, so the failed connection does not touch the frame this test
        // already has open.
        const CgiResult r = CgiRun::run(QStringLiteral(BUILD_DIR "/tests/tool_frame"), {}, {}, 0,
                                        {other.path(), "connect"});
        QVERIFY(r.finished);
        const QString out = QString::fromUtf8(r.out);
        QVERIFY2(out.contains("\"errorCode\":20,\"errorText\":\"Не удалось подключиться к БД после соединения с сервером.\","
                              "\"resultType\":\"ERROR\""),
                 qPrintable(out));
        // The tool writes the error answer, then its own line with the connect result and code.
        QVERIFY2(out.endsWith("}connected=0 code=20\n"), qPrintable(out));
        QVERIFY(QString::fromUtf8(r.err).contains("2|Ошибка при подключении к СУБД PostgeSql: "));
    }
};

QTEST_GUILESS_MAIN(TestFrameDb)
#include "tst_frame_db.moc"
