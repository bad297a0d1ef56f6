// The database unit against the throwaway PostgreSQL: bound statements, the
// row getters, the locked transaction and every way it can fail (BEGIN, lock,
// step, COMMIT), savepoints inside an open transaction, and the time-outs.
#include <QtTest>
#include <QSqlQuery>

#include <QSqlDriver>

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

#include "common/testdb.h"
#include "server/database.h"

using ostrel::Database;
using ostrel::DbErrorLine;
using ostrel::DbParams;

namespace {

DbParams paramsFor(const QString &db, int queryTimeoutSecs = 0, int port = 0, const QString &host = QString())
{
    DbParams p;
    p.host = host.isEmpty() ? TestDb::host() : host;
    p.port = port ? port : TestDb::port();
    p.user = TestDb::user();
    p.database = db;
    p.queryTimeoutSecs = queryTimeoutSecs;
    return p;
}

// A listening socket on 127.0.0.1 that never accepts: the kernel completes the
// handshake and the client then waits for an answer that never comes.
class SilentServer
{
public:
    SilentServer()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr *>(&a), len) == 0 && ::listen(m_fd, 4) == 0
            && ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            m_port = ntohs(a.sin_port);
    }
    ~SilentServer()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

// The libpq handle under a connection's driver; null once it is finished.
PGconn *handleOf(const QSqlDatabase &db)
{
    const QVariant v = db.driver() ? db.driver()->handle() : QVariant();
    return v.isValid() ? *static_cast<PGconn *const *>(v.constData()) : nullptr;
}

// What descriptor `fd` of this process is ("socket:[inode]"); empty when it is closed.
QString descriptor(int fd)
{
    char target[256];
    const QByteArray path = "/proc/self/fd/" + QByteArray::number(fd);
    const ssize_t n = fd < 0 ? -1 : ::readlink(path.constData(), target, sizeof(target));
    return n > 0 ? QString::fromLatin1(target, int(n)) : QString();
}

bool descriptorOpen(const QString &target)
{
    const QStringList fds = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    return std::any_of(fds.begin(), fds.end(), [&](const QString &fd) { return descriptor(fd.toInt()) == target; });
}

// What the client sends on a connection while it lives: its protocol trace,
// the lines of messages from the client.
class SentMessages
{
public:
    explicit SentMessages(PGconn *conn)
        : m_conn(conn),
          m_file(std::tmpfile())
    {
        if (m_conn && m_file) {
            PQtrace(m_conn, m_file);
            PQsetTraceFlags(m_conn, PQTRACE_SUPPRESS_TIMESTAMPS);
        }
    }
    ~SentMessages()
    {
        stop();
        if (m_file)
            std::fclose(m_file);
    }
    SentMessages(const SentMessages &) = delete;
    SentMessages &operator=(const SentMessages &) = delete;

    bool tracing() const { return m_conn && m_file; }
    QStringList lines()
    {
        stop();
        QFile file;
        if (!m_file || !file.open(m_file, QIODevice::ReadOnly))
            return {QStringLiteral("<no trace>")};
        file.seek(0);
        const QStringList all = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        return all.filter(QRegularExpression(QStringLiteral("^F\t")));
    }

private:
    void stop()
    {
        if (m_conn)
            PQuntrace(m_conn);
        m_conn = nullptr;
        if (m_file)
            std::fflush(m_file);
    }

    PGconn *m_conn;
    std::FILE *m_file;
};

// The POSIX timers of this process that signal SIGALRM (the stall watch's).
int alarmTimers()
{
    QFile timers(QStringLiteral("/proc/self/timers"));
    if (!timers.open(QIODevice::ReadOnly))
        return -1;
    return QString::fromLatin1(timers.readAll()).count(QStringLiteral("signal: %1/").arg(SIGALRM));
}

} // namespace

class TestDatabase : public QObject
{
    Q_OBJECT

    QString dbName;
    QSqlDatabase observer;  // a connection of its own, to look and to interfere
    Database *unit = nullptr;
    QStringList errors;     // error lines of the unit
    int connections = 0;

    Database *openUnit(int queryTimeoutSecs = 0)
    {
        auto *d = new Database(QStringLiteral("unit%1").arg(++connections), this);
        connect(d, &Database::toLog, this, [this](velk::LogType type, const QString &text) {
            if (type == velk::LogErr)
                errors << text;
        });
        d->open(paramsFor(dbName, queryTimeoutSecs));
        return d;
    }

    QVariant scalar(const QString &sql, const QVariantList &values = {})
    {
        return TestDb::scalar(observer, sql, values);
    }
    qint64 items() { return scalar(QStringLiteral("SELECT count(*) FROM \"Items\"")).toLongLong(); }

    Database::Step insert(int id, const QVariant &name)
    {
        return [this, id, name] {
            return unit->exec(QStringLiteral("INSERT INTO \"Items\" (id, name) VALUES (?, ?)"), {id, name});
        };
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(TestDb::available(), "no throwaway PostgreSQL (run through scripts/test)");
        dbName = TestDb::create(QStringLiteral("database_unit"));
        QVERIFY(!dbName.isEmpty());
        observer = TestDb::open(dbName, QStringLiteral("observer"));
        QVERIFY(observer.isOpen());
        QVERIFY(TestDb::exec(observer, QStringLiteral("CREATE TABLE \"Items\" (id int PRIMARY KEY, name text NOT NULL)")));
        QVERIFY(TestDb::exec(observer, QStringLiteral("CREATE TABLE \"Deferred\" (a int UNIQUE DEFERRABLE INITIALLY DEFERRED)")));
        QVERIFY(TestDb::exec(observer, QStringLiteral("INSERT INTO \"Deferred\" VALUES (1)")));
    }

    void init()
    {
        errors.clear();
        QVERIFY(TestDb::exec(observer, QStringLiteral("DELETE FROM \"Items\"")));
        unit = openUnit();
        QVERIFY(unit->isOpen());
    }

    void cleanup()
    {
        unit->close();
        delete unit;
        unit = nullptr;
    }

    // Values arrive as data; a statement without values runs as it is.
    void statementsAreBound()
    {
        const QString name = QString::fromUtf8("O'Brien\"); DROP TABLE \"Items\"; -- ё");
        QCOMPARE(insert(1, name)(), quint16(0));
        QSqlRecord row;
        QCOMPARE(unit->firstRow(QStringLiteral("SELECT name, id FROM \"Items\" WHERE id = ?"), {1}, row), quint16(0));
        QCOMPARE(row.value(QStringLiteral("name")).toString(), name);
        QCOMPARE(unit->firstRow(QStringLiteral("SELECT name FROM \"Items\" WHERE id = ?"), {2}, row), quint16(0));
        QVERIFY(row.isEmpty());

        // Fixed text may hold several statements.
        QCOMPARE(unit->exec(QStringLiteral("INSERT INTO \"Items\" VALUES (5, 'e'); INSERT INTO \"Items\" VALUES (6, 'f')")),
                 quint16(0));
        QSqlQuery q(unit->connection());
        QCOMPARE(unit->exec(QStringLiteral("SELECT id FROM \"Items\" WHERE id > ? ORDER BY id"), {1}, &q), quint16(0));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toInt(), 5);
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toInt(), 6);
        QVERIFY(errors.isEmpty());
    }

    void failedStatementLine_data()
    {
        QTest::addColumn<int>("line");
        QTest::addColumn<QString>("prefix");
        QTest::newRow("PostgreSql") << int(DbErrorLine::PostgreSql) << "Ошибка при выполнении запроса PostgreSql: ";
        QTest::newRow("plain") << int(DbErrorLine::Plain) << "Ошибка при выполнении запроса: ";
        QTest::newRow("PostgeSql") << int(DbErrorLine::PostgeSql) << "Ошибка при выполнении запроса PostgeSql: ";
    }
    void failedStatementLine()
    {
        QFETCH(int, line);
        QFETCH(QString, prefix);
        const QString sql = QStringLiteral("SELECT \"Absent\" FROM \"Items\" WHERE id = ?");
        QCOMPARE(unit->exec(sql, {1}, nullptr, DbErrorLine(line)), quint16(132));
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.first().startsWith(prefix), qPrintable(errors.first()));
        QVERIFY(errors.first().contains("Absent"));
        QVERIFY(unit->lastError().contains("Absent"));
        QCOMPARE(unit->lastStatement(), sql);
        // The connection goes on.
        QCOMPARE(unit->exec(QStringLiteral("SELECT 1")), quint16(0));
    }

    // A failed statement's line and lastError keep the database's message and
    // code, never the statement's values: not its excerpt, not the key of a
    // DETAIL, not a value quoted in the message itself.
    void failedStatementKeepsNoValues_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QVariantList>("values");
        QTest::addColumn<QString>("line");  // after the prefix
        const QString nul = QString::fromLatin1("x\0y", 3);
        QTest::newRow("a key that exists")
            << "INSERT INTO \"Items\" (id, name) VALUES (?, ?), (?, ?)"
            << QVariantList{7, "secretA", 7, "secretA"}
            << "ERROR:  duplicate key value violates unique constraint \"Items_pkey\" (23505)";
        QTest::newRow("a value that is no number")
            << "SELECT ?::text, ?::int" << QVariantList{"secretA", "secretB"}
            << "ERROR:  invalid input syntax for type integer: \"…\" (22P02)";
        QTest::newRow("a text with a NUL cuts the statement")
            << "SELECT ?::text, ?::text" << QVariantList{"secretA", nul}
            << "ERROR:  unterminated quoted string at or near \"…\" (42601)";
        QTest::newRow("a null where none may be")
            << "INSERT INTO \"Items\" (id, name) VALUES (?, ?::text || ?::text)" << QVariantList{8, "secretA", QVariant()}
            << "ERROR:  null value in column \"name\" of relation \"Items\" violates not-null constraint (23502)";
    }
    void failedStatementKeepsNoValues()
    {
        QFETCH(QString, sql);
        QFETCH(QVariantList, values);
        QFETCH(QString, line);
        QCOMPARE(unit->exec(sql, values), quint16(132));
        QCOMPARE(errors, QStringList{QStringLiteral("Ошибка при выполнении запроса PostgreSql: ") + line});
        QCOMPARE(unit->lastError(), line);
        QCOMPARE(unit->lastStatement(), sql);
        // The same through a query of the caller's.
        errors.clear();
        QSqlQuery q(unit->connection());
        QCOMPARE(unit->exec(sql, values, &q), quint16(132));
        QCOMPARE(errors, QStringList{QStringLiteral("Ошибка при выполнении запроса PostgreSql: ") + line});
    }

    void errorText_data()
    {
        QTest::addColumn<QString>("databaseText");
        QTest::addColumn<QString>("driverText");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("names of objects stay")
            << "ERROR:  column \"Absent\" of relation \"Items\" does not exist\nLINE 1: EXECUTE qpsqlpstmt_1 ('secret')\n"
               "                ^\n(42703)"
            << "QPSQL: Unable to create query" << "42703"
            << "ERROR:  column \"Absent\" of relation \"Items\" does not exist (42703)";
        QTest::newRow("details go")
            << "ERROR:  duplicate key value violates unique constraint \"u\"\nDETAIL:  Key (\"PasHash\")=(secret) already "
               "exists.\n(23505)"
            << "" << "23505" << "ERROR:  duplicate key value violates unique constraint \"u\" (23505)";
        QTest::newRow("a quoted value and what follows it")
            << "ERROR:  syntax error at or near \"'secret\" and \"more\"\n(42601)" << "" << "42601"
            << "ERROR:  syntax error at or near \"…\" (42601)";
        QTest::newRow("a value with a quote inside")
            << "ERROR:  invalid input syntax for type json: \"a\"secret\"\n(22P02)" << "" << "22P02"
            << "ERROR:  invalid input syntax for type json: \"…\" (22P02)";
        QTest::newRow("bytes of a value")
            << "ERROR:  invalid byte sequence for encoding \"UTF8\": 0xff 0xfe\n(22021)" << "" << "22021"
            << "ERROR:  invalid byte sequence for encoding \"UTF8\": … (22021)";
        QTest::newRow("an unclosed quote")
            << "ERROR:  relation \"secret\n(42P01)" << "" << "42P01" << "ERROR:  relation \"…\" (42P01)";
        QTest::newRow("no server text: the driver's")
            << "" << "QPSQL: Unable to begin transaction" << "" << "QPSQL: Unable to begin transaction";
        QTest::newRow("a lost connection")
            << "server closed the connection unexpectedly\n\tThis probably means the server terminated abnormally\n"
            << "QPSQL: Unable to create query" << "" << "server closed the connection unexpectedly";
    }
    void errorText()
    {
        QFETCH(QString, databaseText);
        QFETCH(QString, driverText);
        QFETCH(QString, code);
        QFETCH(QString, text);
        QCOMPARE(Database::errorText(QSqlError(driverText, databaseText, QSqlError::StatementError, code)), text);
    }

    void rowId_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<int>("code");
        QTest::addColumn<qint64>("id");
        QTest::newRow("number") << "SELECT 42::bigint AS \"Id\"" << 0 << qint64(42);
        QTest::newRow("first row") << "SELECT * FROM (VALUES (7), (8)) v(\"Id\")" << 0 << qint64(7);
        QTest::newRow("no row") << "SELECT 1 AS \"Id\" WHERE false" << 155 << qint64(-7);
        QTest::newRow("null") << "SELECT NULL::bigint AS \"Id\"" << 155 << qint64(-7);
        QTest::newRow("text") << "SELECT 'abc' AS \"Id\"" << 155 << qint64(-7);
        QTest::newRow("no Id column") << "SELECT 5 AS \"Other\"" << 155 << qint64(-7);
    }
    void rowId()
    {
        QFETCH(QString, sql);
        QFETCH(int, code);
        QFETCH(qint64, id);
        QSqlQuery q(unit->connection());
        QCOMPARE(unit->exec(sql, {}, &q), quint16(0));
        qint64 out = -7;
        QCOMPARE(Database::rowId(q, out), quint16(code));
        QCOMPARE(out, id);
    }

    void intValue()
    {
        qint64 out = -1;
        QVERIFY(Database::intValue(QVariant(qint64(12)), out));
        QCOMPARE(out, qint64(12));
        QVERIFY(Database::intValue(QVariant(QStringLiteral("34")), out));
        QCOMPARE(out, qint64(34));
        QVERIFY(!Database::intValue(QVariant(QStringLiteral("x")), out));
        QVERIFY(!Database::intValue(QVariant(QVariant::LongLong), out));
        QVERIFY(!Database::intValue(QVariant(), out));
        QCOMPARE(out, qint64(34));
        QVERIFY(Database::isPlainIdentifier(QStringLiteral("ArchiveTable2024")));
        QVERIFY(!Database::isPlainIdentifier(QStringLiteral("a\" --")));
        QVERIFY(!Database::isPlainIdentifier(QStringLiteral("9a")));
    }

    // The keys are held, each once, while the steps run, and let go at COMMIT.
    void lockedTransactionCommits()
    {
        QString held;
        const quint16 code = unit->lockedTransaction(
            {900002, 900001, 900002},
            {insert(1, "a"),
             [&] {
                 QSqlRecord row;
                 const quint16 c = unit->firstRow(
                     QStringLiteral("SELECT string_agg(objid::text, ',' ORDER BY objid) FROM pg_locks "
                                    "WHERE locktype = 'advisory' AND pid = pg_backend_pid() AND granted"),
                     {}, row);
                 held = row.value(0).toString();
                 return c;
             },
             insert(2, "b")});
        QCOMPARE(code, quint16(0));
        QCOMPARE(held, QString("900001,900002"));
        QVERIFY(!unit->inTransaction());
        QCOMPARE(items(), 2);
        QCOMPARE(scalar(QStringLiteral("SELECT pg_try_advisory_xact_lock(900001) AND pg_try_advisory_xact_lock(900002)"))
                     .toBool(),
                 true);
        QVERIFY(errors.isEmpty());
    }

    // A failed BEGIN, lock, step or COMMIT rolls back and gives its code; the
    // steps after the failure never run and no step runs outside a transaction.
    void lockedTransactionFailures_data()
    {
        QTest::addColumn<QString>("failing");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("stepsRun");
        QTest::newRow("BEGIN: backend terminated") << "begin" << 30 << 0;
        QTest::newRow("lock: held elsewhere, lock_timeout") << "lock" << 30 << 0;
        QTest::newRow("step: statement error") << "statement" << 132 << 2;
        QTest::newRow("step: own code") << "code" << 28 << 2;
        QTest::newRow("COMMIT: deferred constraint") << "commit" << 132 << 4;
    }
    void lockedTransactionFailures()
    {
        QFETCH(QString, failing);
        QFETCH(int, code);
        QFETCH(int, stepsRun);
        const qint64 key = 900100;
        if (failing == "begin") {
            QSqlRecord row;
            QCOMPARE(unit->firstRow(QStringLiteral("SELECT pg_backend_pid()"), {}, row), quint16(0));
            QCOMPARE(scalar(QStringLiteral("SELECT pg_terminate_backend(?, 10000)"), {row.value(0)}).toBool(), true);
        } else if (failing == "lock") {
            QVERIFY(TestDb::exec(observer, QStringLiteral("SELECT pg_advisory_lock(?)"), {key}));
            QCOMPARE(unit->exec(QStringLiteral("SET lock_timeout = '100ms'")), quint16(0));
        }

        int ran = 0;
        const auto counted = [&](const Database::Step &step) {
            return Database::Step([&ran, step] {
                ++ran;
                return step();
            });
        };
        QVector<Database::Step> steps{counted(insert(1, "a")), counted(insert(2, "b"))};
        if (failing == "statement")
            steps[1] = counted(insert(2, QVariant(QVariant::String)));
        else if (failing == "code")
            steps[1] = counted([] { return quint16(28); });
        else if (failing == "commit")
            steps << counted([this] { return unit->exec(QStringLiteral("INSERT INTO \"Deferred\" VALUES (1)")); });
        steps << counted(insert(3, "c"));

        QCOMPARE(unit->lockedTransaction({key}, steps, 30), quint16(code));
        QCOMPARE(ran, stepsRun);
        QVERIFY(!unit->inTransaction());
        QCOMPARE(items(), 0);
        QCOMPARE(scalar(QStringLiteral("SELECT count(*) FROM \"Deferred\"")).toLongLong(), 1);
        // One error line for a failed statement; a step's own code is no statement failure.
        QCOMPARE(errors.size(), failing == "code" ? 0 : 1);
        if (!errors.isEmpty())
            QVERIFY2(errors.first().startsWith("Ошибка при выполнении запроса PostgreSql: "), qPrintable(errors.first()));

        if (failing == "lock")
            QVERIFY(TestDb::exec(observer, QStringLiteral("SELECT pg_advisory_unlock(?)"), {key}));
        if (failing == "lock") {
            // A lock refused halts the unit: nothing more is sent until it opens again.
            QCOMPARE(unit->lockedTransaction({key}, {insert(4, "d")}), quint16(132));
            QCOMPARE(items(), 0);
        }
        if (failing == "begin" || failing == "lock") {
            // The connection is gone, or halted; opened again, it works.
            unit->close();
            QVERIFY(unit->open(paramsFor(dbName)));
        }
        // The next transaction on the same unit is unaffected.
        QCOMPARE(unit->lockedTransaction({key}, {insert(4, "d")}), quint16(0));
        QCOMPARE(items(), 1);
    }

    // Inside an open transaction a locked transaction is a savepoint: its
    // failure undoes only its own steps, and the outer COMMIT keeps the rest.
    void nestedFailureStaysInItsSavepoint()
    {
        QCOMPARE(unit->begin(), quint16(0));
        QCOMPARE(insert(10, "outer")(), quint16(0));
        QCOMPARE(unit->lockedTransaction({1}, {insert(11, "inner"), insert(12, QVariant(QVariant::String))}),
                 quint16(132));
        QVERIFY(unit->inTransaction());
        QCOMPARE(unit->lockedTransaction({1}, {insert(13, "kept"), [this] {
                                                return unit->lockedTransaction({2}, {insert(14, "deep")});
                                            }}),
                 quint16(0));
        QCOMPARE(unit->lockedTransaction({3}, {insert(15, "dropped"), [] { return quint16(28); }}), quint16(28));
        QCOMPARE(items(), 0);  // nothing visible before COMMIT
        QCOMPARE(unit->commit(), quint16(0));
        QCOMPARE(scalar(QStringLiteral("SELECT string_agg(id::text, ',' ORDER BY id) FROM \"Items\"")).toString(),
                 QString("10,13,14"));
        QCOMPARE(errors.size(), 1);
    }

    // Deferred savepoints: nested locked transactions run straight in the outer
    // one. The first failed statement loses it: nothing more is sent, and its
    // COMMIT fails and keeps nothing, so the caller can run it again.
    void deferredSavepoints()
    {
        {
            // Outside a transaction the guard changes nothing.
            ostrel::SavepointsDeferred outside(*unit);
            QCOMPARE(unit->lockedTransaction({1}, {[] { return quint16(28); }}), quint16(28));
            QVERIFY(!outside.lost());
        }
        QCOMPARE(unit->begin(), quint16(0));
        {
            ostrel::SavepointsDeferred deferred(*unit);
            QCOMPARE(unit->lockedTransaction({1}, {insert(20, "a")}), quint16(0));
            QCOMPARE(unit->lockedTransaction({2}, {[] { return quint16(28); }}), quint16(28));
            QVERIFY(!deferred.lost());
            QCOMPARE(unit->lockedTransaction({3}, {insert(21, QVariant(QVariant::String))}), quint16(132));
            QVERIFY(deferred.lost());
            QCOMPARE(errors.size(), 1);
            QCOMPARE(insert(22, "b")(), quint16(132));
            QCOMPARE(errors.size(), 1);  // not sent
        }
        // Still lost after the guard: its COMMIT keeps nothing.
        QCOMPARE(unit->commit(), quint16(132));
        QVERIFY(!unit->inTransaction());
        QCOMPARE(items(), 0);

        // A step that fails after another one wrote loses it too: nothing undoes that write.
        QCOMPARE(unit->begin(), quint16(0));
        {
            ostrel::SavepointsDeferred deferred(*unit);
            QCOMPARE(unit->lockedTransaction({1}, {insert(23, "c"), [] { return quint16(28); }}), quint16(28));
            QVERIFY(deferred.lost());
        }
        QCOMPARE(unit->commit(), quint16(132));
        QCOMPARE(items(), 0);

        // Again with savepoints: the failure stays with its own steps.
        QCOMPARE(unit->begin(), quint16(0));
        QCOMPARE(unit->lockedTransaction({1}, {insert(20, "a")}), quint16(0));
        QCOMPARE(unit->lockedTransaction({3}, {insert(21, QVariant(QVariant::String))}), quint16(132));
        QCOMPARE(unit->commit(), quint16(0));
        QCOMPARE(scalar(QStringLiteral("SELECT string_agg(id::text, ',' ORDER BY id) FROM \"Items\"")).toString(),
                 QString("20"));
    }

    // A key locked inside a savepoint goes with its rollback and is asked for
    // again; one locked outside any savepoint is held to the end.
    void locksFollowTheirSavepoints()
    {
        const auto held = [this] {
            QSqlRecord row;
            unit->firstRow(QStringLiteral("SELECT string_agg(objid::text, ',' ORDER BY objid) FROM pg_locks "
                                          "WHERE locktype = 'advisory' AND pid = pg_backend_pid() AND granted"),
                           {}, row);
            return row.value(0).toString();
        };
        QCOMPARE(unit->begin(), quint16(0));
        QCOMPARE(unit->lock({900301}), quint16(0));
        QCOMPARE(unit->lockedTransaction({900302}, {[] { return quint16(28); }}), quint16(28));
        QCOMPARE(held(), QString("900301"));
        QString inside;
        QCOMPARE(unit->lockedTransaction({900301, 900302}, {[&] {
                                             inside = held();
                                             return quint16(0);
                                         }}),
                 quint16(0));
        QCOMPARE(inside, QString("900301,900302"));

        QCOMPARE(unit->savepoint("block1"), quint16(0));
        QCOMPARE(unit->lock({900303}), quint16(0));
        QCOMPARE(unit->rollbackTo("block1"), quint16(0));
        QCOMPARE(unit->release("block1"), quint16(0));
        QCOMPARE(held(), QString("900301,900302"));
        QCOMPARE(unit->lock({900303}), quint16(0));
        QCOMPARE(held(), QString("900301,900302,900303"));
        QCOMPARE(unit->commit(), quint16(0));
        QCOMPARE(held(), QString());
        QVERIFY(errors.isEmpty());
    }

    void primitives()
    {
        // Savepoints by hand.
        QCOMPARE(unit->begin(), quint16(0));
        QCOMPARE(unit->lock({5, 4}), quint16(0));
        QCOMPARE(insert(20, "a")(), quint16(0));
        QCOMPARE(unit->savepoint("block1"), quint16(0));
        QCOMPARE(insert(21, QVariant(QVariant::String))(), quint16(132));
        QCOMPARE(unit->rollbackTo("block1"), quint16(0));
        QCOMPARE(unit->release("block1"), quint16(0));
        QCOMPARE(insert(22, "c")(), quint16(0));
        QCOMPARE(unit->commit(), quint16(0));
        QCOMPARE(scalar(QStringLiteral("SELECT string_agg(id::text, ',' ORDER BY id) FROM \"Items\"")).toString(),
                 QString("20,22"));
        errors.clear();

        // Misuse is refused, each with its line.
        QCOMPARE(unit->lock({1}), quint16(132));
        QCOMPARE(unit->savepoint("s"), quint16(132));
        QCOMPARE(unit->commit(), quint16(132));
        QCOMPARE(unit->begin(), quint16(0));
        QCOMPARE(unit->begin(), quint16(132));
        QCOMPARE(unit->savepoint("s; COMMIT"), quint16(132));
        QVERIFY(unit->inTransaction());
        QCOMPARE(insert(23, "d")(), quint16(0));
        unit->rollback();
        QVERIFY(!unit->inTransaction());
        QCOMPARE(items(), 2);
        QCOMPARE(errors.size(), 5);
        for (const QString &e : errors)
            QVERIFY2(e.startsWith("Ошибка при выполнении запроса PostgreSql: "), qPrintable(e));

        // Without a connection.
        Database none(QStringLiteral("never_opened"));
        QVERIFY(!none.isOpen());
        QCOMPARE(none.lockedTransaction({1}, {[] { return quint16(0); }}, 22), quint16(22));
        QVERIFY(!none.close());
    }

    // Every statement runs under the query time-out: one that runs longer is a
    // failure with its line, never a success, and the connection goes on.
    void statementTimeOut()
    {
        const std::unique_ptr<Database> slow(openUnit(1));
        QVERIFY(slow->isOpen());
        QSqlRecord row;
        QCOMPARE(slow->firstRow(QStringLiteral("SELECT current_setting('statement_timeout')"), {}, row), quint16(0));
        QCOMPARE(row.value(0).toString(), QString("1s"));
        QCOMPARE(slow->exec(QStringLiteral("SELECT pg_sleep(?)"), {3}), quint16(132));
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.first().contains("statement timeout"), qPrintable(errors.first()));
        // Halted until it is opened again (see haltingFailure).
        const auto reopen = [&] {
            slow->close();
            return slow->open(paramsFor(dbName, 1));
        };
        QVERIFY(reopen());
        QCOMPARE(slow->exec(QStringLiteral("SELECT 1")), quint16(0));

        // A lock that waits longer fails the same way.
        QVERIFY(TestDb::exec(observer, QStringLiteral("SELECT pg_advisory_lock(900200)")));
        const auto unlock = qScopeGuard([&] { TestDb::exec(observer, QStringLiteral("SELECT pg_advisory_unlock_all()")); });
        QCOMPARE(slow->lockedTransaction({900200}, {[&] {
                                             return slow->exec(QStringLiteral("INSERT INTO \"Items\" VALUES (30, 'x')"));
                                         }},
                                         30),
                 quint16(30));
        QVERIFY(TestDb::exec(observer, QStringLiteral("SELECT pg_advisory_unlock(900200)")));
        QVERIFY(reopen());
        QCOMPARE(slow->lockedTransaction({}, {[&] { return slow->exec(QStringLiteral("SELECT pg_sleep(3)")); }}),
                 quint16(132));
        QCOMPARE(errors.size(), 3);
        QVERIFY2(errors.last().contains("statement timeout"), qPrintable(errors.last()));
        QCOMPARE(items(), 0);
        slow->close();

        // Without a setting: fifteen minutes.
        QCOMPARE(unit->firstRow(QStringLiteral("SELECT current_setting('statement_timeout')"), {}, row), quint16(0));
        QCOMPARE(row.value(0).toString(), QString("15min"));
    }

    // A statement cancelled for time, a lock refused or a deadlock broken (by
    // SQLSTATE), or a connection the watch cut, halts the unit: every later
    // statement, BEGIN, lock and SAVEPOINT fails at once unsent, with one line
    // for them all, while ROLLBACK TO, RELEASE and COMMIT still run, so that
    // what the transaction kept before its failed savepoint is stored. Opened
    // again, the unit runs statements again.
    void haltingFailure_data()
    {
        QTest::addColumn<QString>("cause");
        QTest::addColumn<QString>("why");      // the end of the line of the statements not sent
        QTest::addColumn<QString>("stored");   // the rows of "Items" after the COMMIT
        QTest::newRow("statement time-out 57014") << "timeout" << "СУБД не ответила вовремя." << "1";
        QTest::newRow("lock not available 55P03") << "lock" << "СУБД отказала в блокировке." << "1";
        QTest::newRow("deadlock 40P01") << "deadlock" << "СУБД отказала в блокировке." << "1";
        QTest::newRow("cut by the watch") << "cut" << "СУБД не ответила вовремя." << "";
    }
    void haltingFailure()
    {
        QFETCH(QString, cause);
        QFETCH(QString, why);
        QFETCH(QString, stored);
        const qint64 held = 900401, wanted = 900402;
        // A failing check leaves nothing held for the next row: the unit rolls
        // back as it goes, the locks of the observer and the partner go, and
        // the partner waits nowhere without bound.
        const std::unique_ptr<Database> slow(openUnit(1));
        QVERIFY(slow->isOpen());
        QSqlRecord row;
        QCOMPARE(slow->firstRow(QStringLiteral("SELECT pg_backend_pid()"), {}, row), quint16(0));
        const qint64 backend = row.value(0).toLongLong();
        // Both end the wait well within the statement time-out.
        QCOMPARE(slow->exec(cause == "lock" ? QStringLiteral("SET lock_timeout = '200ms'")
                                            : QStringLiteral("SET deadlock_timeout = '100ms'")),
                 quint16(0));
        // The partner of the deadlock waits for the unit's lock while holding the
        // one the unit asks for; it leaves the detection to the unit.
        PGconn *partner = nullptr;
        const auto endPartner = qScopeGuard([&] {
            if (partner)
                PQfinish(partner);
        });
        const auto unlock = qScopeGuard([&] { TestDb::exec(observer, QStringLiteral("SELECT pg_advisory_unlock_all()")); });
        if (cause == "lock") {
            QVERIFY(TestDb::exec(observer, QStringLiteral("SELECT pg_advisory_lock(?)"), {wanted}));
        } else if (cause == "deadlock") {
            const QByteArray conninfo = QStringLiteral("host=%1 port=%2 user=%3 dbname=%4 options='-c statement_timeout=10s'")
                                            .arg(TestDb::host()).arg(TestDb::port()).arg(TestDb::user(), dbName)
                                            .toUtf8();
            partner = PQconnectdb(conninfo.constData());
            QCOMPARE(PQstatus(partner), CONNECTION_OK);
            PQclear(PQexec(partner, QByteArray("SET deadlock_timeout = '60s'; BEGIN; SELECT pg_advisory_xact_lock("
                                               + QByteArray::number(wanted) + ")").constData()));
        }

        // A transaction that keeps row 1, then a savepoint whose work fails; a
        // nested locked transaction waits for the release of its savepoint.
        QCOMPARE(slow->begin(), quint16(0));
        QCOMPARE(slow->lock({held}), quint16(0));
        QCOMPARE(slow->exec(QStringLiteral("INSERT INTO \"Items\" VALUES (1, 'kept')")), quint16(0));
        QCOMPARE(slow->savepoint(QStringLiteral("block1")), quint16(0));
        QCOMPARE(slow->lockedTransaction({}, {[&] { return slow->exec(QStringLiteral("INSERT INTO \"Items\" VALUES (2, 'x')")); }}),
                 quint16(0));
        if (cause == "timeout") {
            QCOMPARE(slow->exec(QStringLiteral("SELECT pg_sleep(3)")), quint16(132));
        } else if (cause == "lock") {
            QCOMPARE(slow->lock({wanted}), quint16(132));
        } else if (cause == "deadlock") {
            QVERIFY(PQsendQuery(partner, QByteArray("SELECT pg_advisory_xact_lock(" + QByteArray::number(held) + ")").constData()));
            QTRY_COMPARE(scalar(QStringLiteral("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND "
                                               "objid = ? AND NOT granted"),
                                {held})
                             .toInt(),
                         1);
            QCOMPARE(slow->lock({wanted}), quint16(132));
        } else {
            QCOMPARE(::kill(pid_t(backend), SIGSTOP), 0);
            const quint16 code = slow->exec(QStringLiteral("SELECT 1"));
            ::kill(pid_t(backend), SIGCONT);
            QCOMPARE(code, quint16(132));
        }
        QCOMPARE(errors.size(), 1);
        const QString last = scalar(QStringLiteral("SELECT query FROM pg_stat_activity WHERE pid = ?"), {backend}).toString();

        // Refused, unsent.
        QCOMPARE(slow->exec(QStringLiteral("INSERT INTO \"Items\" VALUES (3, 'x')")), quint16(132));
        QCOMPARE(slow->exec(QStringLiteral("INSERT INTO \"Items\" VALUES (?, ?)"), {4, "x"}), quint16(132));
        QCOMPARE(slow->firstRow(QStringLiteral("SELECT ?::int"), {5}, row), quint16(132));
        QCOMPARE(slow->lock({900403}), quint16(132));
        QCOMPARE(slow->savepoint(QStringLiteral("block2")), quint16(132));
        QCOMPARE(slow->lockedTransaction({}, {[] { return quint16(0); }}, 30), quint16(30));
        if (cause != "cut")
            QCOMPARE(scalar(QStringLiteral("SELECT query FROM pg_stat_activity WHERE pid = ?"), {backend}).toString(), last);
        QCOMPARE(errors.size(), 2);
        QCOMPARE(errors.at(1), "Ошибка при выполнении запроса PostgreSql: Запрос не отправлен: ранее при обработке "
                               "этого обращения " + why);

        // Transaction control runs: back to the savepoint, and the rest is stored.
        const quint16 control = cause == "cut" ? 132 : 0;
        QCOMPARE(slow->rollbackTo(QStringLiteral("block1")), control);
        QCOMPARE(slow->release(QStringLiteral("block1")), control);
        QCOMPARE(slow->commit(), control);
        QVERIFY(!slow->inTransaction());
        QCOMPARE(scalar(QStringLiteral("SELECT coalesce(string_agg(id::text, ',' ORDER BY id), '') FROM \"Items\"")).toString(),
                 stored);
        QCOMPARE(slow->begin(), quint16(132));
        QCOMPARE(errors.filter("Запрос не отправлен").size(), 1);

        if (cause == "lock")
            QVERIFY(TestDb::exec(observer, QStringLiteral("SELECT pg_advisory_unlock(?)"), {wanted}));
        if (partner) {
            // The unit's COMMIT let the partner have its lock.
            PGresult *res = PQgetResult(partner);
            QCOMPARE(PQresultStatus(res), PGRES_TUPLES_OK);
            PQclear(res);
            while ((res = PQgetResult(partner)))
                PQclear(res);
            PQclear(PQexec(partner, "COMMIT"));
        }
        slow->close();
        QVERIFY(slow->open(paramsFor(dbName, 1)));
        QCOMPARE(slow->exec(QStringLiteral("INSERT INTO \"Items\" VALUES (6, 'again')")), quint16(0));
        QCOMPARE(items(), stored.isEmpty() ? 1 : 2);
    }

    // The rows of a statement are read whole as it runs: reading them (by
    // column name, the columns, seeking, the count) asks the server nothing,
    // not even after the halt, when nothing may reach it; and other
    // statements may run between them.
    void readingRowsSendsNothing()
    {
        QVERIFY(TestDb::exec(observer, QStringLiteral("INSERT INTO \"Items\" VALUES (1, 'a'), (2, 'b'), (3, 'c')")));
        const std::unique_ptr<Database> slow(openUnit(1));
        QVERIFY(slow->isOpen());
        QSqlQuery bound(slow->connection()), fixed(slow->connection());
        QCOMPARE(slow->exec(QStringLiteral("SELECT id, name FROM \"Items\" WHERE id > ? ORDER BY id"), {0}, &bound),
                 quint16(0));
        QVERIFY(bound.next());
        QCOMPARE(slow->exec(QStringLiteral("SELECT id, name FROM \"Items\" ORDER BY id"), {}, &fixed), quint16(0));
        QVERIFY(fixed.next());
        QCOMPARE(slow->exec(QStringLiteral("SET statement_timeout = 50")), quint16(0));
        QCOMPARE(slow->exec(QStringLiteral("SELECT pg_sleep(1)")), quint16(132));

        SentMessages sent(handleOf(slow->connection()));
        QVERIFY(sent.tracing());
        for (QSqlQuery *q : {&bound, &fixed}) {
            QCOMPARE(q->value(QStringLiteral("name")).toString(), QString("a"));
            QCOMPARE(q->size(), 3);
            QStringList rows;
            for (bool row = q->first(); row; row = q->next())
                rows << q->record().value(QStringLiteral("id")).toString() + q->value(QStringLiteral("name")).toString();
            QCOMPARE(rows, QStringList({"1a", "2b", "3c"}));
            QVERIFY(q->seek(1));
            QCOMPARE(q->value(QStringLiteral("name")).toString(), QString("b"));
            QVERIFY(q->last());
            QCOMPARE(q->value(1).toString(), QString("c"));
            QVERIFY(!q->isNull(0));
            QCOMPARE(q->record().indexOf(QStringLiteral("name")), 1);
        }
        QCOMPARE(slow->exec(QStringLiteral("SELECT 2")), quint16(132));
        QCOMPARE(sent.lines(), QStringList());
    }

    // A statement that fails after its first rows have come, or a statement of
    // a text after the first, failed: never fewer rows read as all of them.
    void failureAfterFirstRows_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QVariantList>("values");
        const QString bound = QStringLiteral("SELECT 1 / (? - g) FROM generate_series(1, 5) AS g");
        QTest::newRow("a query of the caller's") << "query" << "SELECT 1 / (3 - g) FROM generate_series(1, 5) AS g"
                                                 << QVariantList();
        QTest::newRow("a query of the caller's, values bound") << "query" << bound << QVariantList{3};
        QTest::newRow("the prepared statement") << "prepared" << bound << QVariantList{3};
        QTest::newRow("the first row") << "firstRow" << bound << QVariantList{3};
        QTest::newRow("the first row, no values") << "firstRow" << "SELECT 1 / (3 - g) FROM generate_series(1, 5) AS g"
                                                  << QVariantList();
        QTest::newRow("the second statement of a text") << "query" << "SELECT 1; SELECT 1 / 0" << QVariantList();
    }
    void failureAfterFirstRows()
    {
        QFETCH(QString, how);
        QFETCH(QString, sql);
        QFETCH(QVariantList, values);
        QSqlQuery q(unit->connection());
        QCOMPARE(unit->exec(QStringLiteral("SELECT 7"), {}, &q), quint16(0));
        QSqlRecord row;
        quint16 code = 0;
        if (how == "query")
            code = unit->exec(sql, values, &q);
        else if (how == "prepared")
            code = unit->exec(sql, values);
        else
            code = unit->firstRow(sql, values, row);
        QCOMPARE(code, quint16(132));
        // No rows stay readable, not even those of the query's last statement.
        QCOMPARE(q.next(), how != "query");
        QVERIFY(row.isEmpty());
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.first().endsWith("division by zero (22012)"), qPrintable(errors.first()));
        QCOMPARE(unit->exec(QStringLiteral("SELECT 1")), quint16(0));
    }

    // A connection the watch cut reads as closed to its driver; close() still
    // finishes its libpq handle and ends the watch: no timer is left and no
    // socket of it stays open. A unit that opened its connection closes it when
    // it goes, and the next opening in the process is watched as ever.
    void cutConnectionIsFinished()
    {
        std::unique_ptr<Database> slow(openUnit(1));
        QVERIFY(slow->isOpen());
        PGconn *conn = handleOf(slow->connection());
        QVERIFY(conn);
        const QString socket = descriptor(PQsocket(conn));
        QVERIFY2(socket.startsWith("socket:"), qPrintable(socket));
        QSqlRecord row;
        QCOMPARE(slow->firstRow(QStringLiteral("SELECT pg_backend_pid()"), {}, row), quint16(0));
        const pid_t backend = pid_t(row.value(0).toLongLong());
        QVERIFY(backend > 0);
        QCOMPARE(::kill(backend, SIGSTOP), 0);
        const quint16 stalled = slow->exec(QStringLiteral("SELECT 1"));
        ::kill(backend, SIGCONT);
        QCOMPARE(stalled, quint16(132));
        QVERIFY2(slow->lastError().endsWith("(СУБД не ответила вовремя, соединение прервано)"),
                 qPrintable(slow->lastError()));
        QVERIFY(!slow->isOpen());
        QCOMPARE(alarmTimers(), 1);
        QVERIFY(!slow->close());
        QVERIFY(!handleOf(slow->connection()));
        QCOMPARE(alarmTimers(), 0);
        QVERIFY(!descriptorOpen(socket));

        // Opened again in the same process: watched again, and finished when its unit goes.
        slow.reset(openUnit(1));
        QVERIFY(slow->isOpen());
        QCOMPARE(alarmTimers(), 1);
        const QString name = slow->connectionName();
        slow.reset();
        QVERIFY(!handleOf(QSqlDatabase::database(name, false)));
        QCOMPARE(alarmTimers(), 0);
    }

    // A server that takes the connection and never answers fails the opening,
    // which leaves no timer behind.
    void connectTimeOut()
    {
        SilentServer silent;
        QVERIFY(silent.port() > 0);
        Database d(QStringLiteral("silent"));
        QVERIFY(!d.open(paramsFor(dbName, 0, silent.port(), QStringLiteral("127.0.0.1"))));
        QVERIFY2(d.lastError().contains("timeout"), qPrintable(d.lastError()));
        QVERIFY(!d.isOpen());
        QCOMPARE(alarmTimers(), 0);
    }
};

QTEST_GUILESS_MAIN(TestDatabase)
#include "tst_database.moc"
