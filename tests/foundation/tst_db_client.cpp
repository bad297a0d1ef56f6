// SQL client wrapper against the throwaway PostgreSQL: settings, connecting,
// statements with and without transactions, tables and columns, log lines.
#include <QtTest>
#include <QSqlQuery>

#include "common/testdb.h"
#include "foundation/db_client.h"

using velk::DBClient;
using velk::LogType;

namespace {

// One captured emission of the client's log signal: its level and its text, kept in arrival order
// so tests can check both the sequence and the content.
struct LogLine
{
    LogType type;
    QString text;
};

// Collects what a client logs and how often it signals open and close; the
// connections end with the watch, which may go before the client.
struct Watch : QObject
{
    explicit Watch(DBClient& client)
    {
        // Each connection uses the watch as its context object, so it is dropped when the watch is
        // destroyed, and the lambdas never touch a dead watch.
        connect(&client, &DBClient::toLog, this, [this](LogType t, const QString& s) { lines.append({t, s}); });
        connect(&client, &DBClient::dbOpen, this, [this] { ++opened; });
        connect(&client, &DBClient::dbClose, this, [this] { ++closed; });
    }
    // Flattens every captured line to "<numeric type> <text>", one per line, so a single
    // contains() can search the whole log, as the password check in openAndClose does.
    QString all() const
    {
        QStringList out;
        for (const LogLine& l : lines)
            out << QString::number(int(l.type)) + QLatin1Char(' ') + l.text;
        return out.join(QLatin1Char('\n'));
    }
    QList<LogLine> lines;
    int opened = 0;
    int closed = 0;
};

// The exact error text expected from a statement or table query on a client whose connection was
// never opened.
const QString NoConnection = QStringLiteral("Ошибка выполнения SQL запроса: Нет соединения с БД");

} // namespace

class TestDbClient : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void defaults();
    void namesAreUnique();
    void openAndClose();
    void openFailures_data();
    void openFailures();
    void setSettingsOnClosedConnection();
    void execStatements();
    void failingStatementRollsBack();
    void execWithoutConnectionOrQuery();
    void boundValues();
    void tables();
    void tableFields_data();
    void tableFields();
    void tableFieldsOpensAClosedConnection();
    void settingsFile();
    void settingsFileFailures();
    void driverChange();
    void destructorClosesAndUnregisters();

private:
    // An empty base selects the throwaway database made in initTestCase. Every client gets the
    // same non-empty password literal, which the tests later search for in logs and settings
    // files.
    void configure(DBClient& client, const QString& base = QString());
    QString dbName;
    QTemporaryDir tmp;
};

void TestDbClient::initTestCase()
{
    // Without the server every test would fail on connecting, so the whole class is skipped
    // instead.
    if (!TestDb::available())
        QSKIP("no throwaway PostgreSQL (run through scripts/test)");
    QVERIFY(tmp.isValid());
    dbName = TestDb::create(QStringLiteral("dbclient"));
    QVERIFY(!dbName.isEmpty());
    // Mixed-case and quoted names, created once for the table tests.
    DBClient client;
    configure(client);
    QVERIFY(client.open());
    // Quoted identifiers keep their case in PostgreSQL, so the tables test can tell "Meters" from
    // meters.
    QVERIFY2(client.execSQL(QStringLiteral("create table \"Meters\" (\"Id\" serial primary key, \"Name\" text, "
                                           "\"Ratio\" numeric)")),
             qPrintable(client.getLastError()));
    // "when" is quoted because it is an SQL keyword; readings is left unquoted and so stored in
    // lower case.
    QVERIFY(client.execSQL(QStringLiteral("create table readings (id int, val text, \"when\" timestamp)")));
    // A doubled quote inside a quoted identifier stands for one quote, so this table is named
    // odd"name.
    QVERIFY(client.execSQL(QStringLiteral("create table \"odd\"\"name\" (a int, b int)")));
}

void TestDbClient::configure(DBClient& client, const QString& base)
{
    client.setSettings(TestDb::host(), quint16(TestDb::port()), TestDb::user(), QStringLiteral("секрет-pw"),
                       base.isEmpty() ? dbName : base);
}

void TestDbClient::defaults()
{
    DBClient client;
    QCOMPARE(client.getSqlDriver(), QStringLiteral("QPSQL"));
    QCOMPARE(client.getServer(), QStringLiteral("localhost"));
    QCOMPARE(client.getPort(), quint16(5432));
    QVERIFY(client.getUser().isEmpty());
    QVERIFY(client.getPassword().isEmpty());
    QVERIFY(client.getBase().isEmpty());
    QVERIFY(client.getSettingsFileName().isEmpty());
    QVERIFY(client.getLastError().isEmpty());
    // Only the prefix is fixed; the rest of the name varies per client, as namesAreUnique checks.
    QVERIFY(client.getConnectionName().startsWith(QStringLiteral("connect_")));
    QVERIFY(!client.isOpen());
    QVERIFY(!client.isOpen(true)); // nothing registered yet to open
    // Closing a client that was never opened still counts as success.
    QVERIFY(client.close());
}

void TestDbClient::namesAreUnique()
{
    // Made within the same millisecond, the names still differ, and every
    // client keeps a connection of its own.
    std::vector<std::unique_ptr<DBClient>> clients;
    QSet<QString> names;
    for (int i = 0; i < 20; ++i) {
        clients.emplace_back(new DBClient);
        configure(*clients.back());
        QVERIFY2(clients.back()->open(), qPrintable(clients.back()->getLastError()));
        names.insert(clients.back()->getConnectionName());
    }
    // A set drops duplicates, so a size of 20 proves that all 20 clients got distinct connection
    // names.
    QCOMPARE(names.size(), 20);
    for (auto& c : clients) {
        QVERIFY(c->isOpen());
        // The query is built on this client's own database handle, so a statement that succeeds
        // here ran on that client's connection.
        QSqlQuery q(c->database());
        QVERIFY(c->execSQL(QStringLiteral("select 1"), &q));
    }
}

void TestDbClient::openAndClose()
{
    DBClient client;
    Watch watch(client);
    configure(client);
    const QString firstName = client.getConnectionName();
    QVERIFY2(client.open(), qPrintable(client.getLastError()));
    QVERIFY(client.isOpen());
    // Opening registers a fresh connection name rather than reusing the one the constructor
    // reported.
    QVERIFY(client.getConnectionName() != firstName);
    QCOMPARE(watch.opened, 1);
    // A successful open logs exactly two lines: an info line, then a debug line with the
    // connection details.
    QCOMPARE(watch.lines.size(), 2);
    QCOMPARE(int(watch.lines.at(0).type), int(velk::LogInf));
    QCOMPARE(watch.lines.at(0).text, QStringLiteral("Установлено подключение к СУБД"));
    QCOMPARE(int(watch.lines.at(1).type), int(velk::LogDbg));
    // The two-argument arg() fills %3 and %4 together. The expected text lists host, port, base
    // and user but never the password.
    QCOMPARE(watch.lines.at(1).text, QStringLiteral("host=%1; port=%2; base=%3; user=%4")
                                         .arg(TestDb::host()).arg(TestDb::port()).arg(dbName, TestDb::user()));

    // Open already: true without reconnecting.
    const QString openName = client.getConnectionName();
    // A plain open() on an open client returns true at once; the unchanged name and open count
    // show it did not reconnect.
    QVERIFY(client.open());
    QCOMPARE(client.getConnectionName(), openName);
    QCOMPARE(watch.opened, 1);

    // Reconnect: closed, a new name, the old registration gone.
    QVERIFY(client.open(true));
    QCOMPARE(watch.closed, 1);
    QCOMPARE(watch.opened, 2);
    QVERIFY(client.getConnectionName() != openName);
    QVERIFY(!QSqlDatabase::contains(openName));
    QVERIFY(QSqlDatabase::contains(client.getConnectionName()));

    QVERIFY(client.close());
    QVERIFY(!client.isOpen());
    QCOMPARE(watch.closed, 2);
    QCOMPARE(watch.lines.last().text, QStringLiteral("Завершение соединения с СУБД"));
    // A second close is a no-op that still returns true.
    QVERIFY(client.close()); // closed already: true, no second signal
    QCOMPARE(watch.closed, 2);
    // The log must never carry the password, at any level.
    QVERIFY2(!watch.all().contains(QStringLiteral("секрет-pw")), qPrintable(watch.all()));
}

void TestDbClient::openFailures_data()
{
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("lastError");
    QTest::addColumn<QString>("logPrefix");
    // The server's error mentions the missing database, so checking that name inside lastError is
    // enough. The log line starts with a fixed prefix before the server text.
    QTest::newRow("no such database") << "QPSQL" << "no_such_db_here" << "no_such_db_here"
                                      << "Ошибка при подключении к СУБД: ";
    // An unknown driver fails before any server contact; both the error and the log line are the
    // fixed message.
    QTest::newRow("no such driver") << "QNOSUCH" << QString() << "Не удалось создать подключение к БД"
                                    << "Не удалось создать подключение к БД";
}

void TestDbClient::openFailures()
{
    QFETCH(QString, driver);
    QFETCH(QString, base);
    QFETCH(QString, lastError);
    QFETCH(QString, logPrefix);
    // Arguments are parent, settings file name and SQL driver; an empty file name means no
    // settings are read at construction.
    DBClient client(nullptr, QString(), driver);
    configure(client, base);
    // The watch is attached after configure, so only the lines produced by open() are counted.
    Watch watch(client);
    QVERIFY(!client.open());
    QVERIFY(!client.isOpen());
    QVERIFY2(client.getLastError().contains(lastError), qPrintable(client.getLastError()));
    // A failed open logs a single error line and emits no open signal.
    QCOMPARE(watch.lines.size(), 1);
    QCOMPARE(int(watch.lines.at(0).type), int(velk::LogErr));
    QVERIFY2(watch.lines.at(0).text.startsWith(logPrefix), qPrintable(watch.lines.at(0).text));
    QCOMPARE(watch.opened, 0);
}

void TestDbClient::setSettingsOnClosedConnection()
{
    DBClient client;
    // On a closed client setSettings returns false, yet it still stores all five values, as the
    // getters below show.
    QVERIFY(!client.setSettings(QStringLiteral("db.example"), 6543, QStringLiteral("u"), QStringLiteral("p"),
                                QStringLiteral("b")));
    QCOMPARE(client.getServer(), QStringLiteral("db.example"));
    QCOMPARE(client.getPort(), quint16(6543));
    QCOMPARE(client.getUser(), QStringLiteral("u"));
    QCOMPARE(client.getPassword(), QStringLiteral("p"));
    QCOMPARE(client.getBase(), QStringLiteral("b"));

    // On an open connection the new settings reconnect at once.
    configure(client);
    QVERIFY(client.open());
    Watch watch(client);
    // On an open client setSettings closes and reopens, and its result is the result of that
    // reopen. It succeeds here with a password different from the one configure set.
    QVERIFY(client.setSettings(TestDb::host(), quint16(TestDb::port()), TestDb::user(), QString(), dbName));
    QCOMPARE(watch.closed, 1);
    QCOMPARE(watch.opened, 1);
    // When the reconnect fails, the client is left closed.
    QVERIFY(!client.setSettings(TestDb::host(), quint16(TestDb::port()), TestDb::user(), QString(),
                                QStringLiteral("no_such_db_here")));
    QVERIFY(!client.isOpen());
}

void TestDbClient::execStatements()
{
    DBClient client;
    configure(client);
    QVERIFY(client.open());
    Watch watch(client);
    QVERIFY(client.execSQL(QStringLiteral("insert into readings (id, val) values (1, 'a')")));
    QSqlQuery q(client.database());
    // The third argument asks for the statement to be run in a transaction. With either form,
    // success writes nothing to the log.
    QVERIFY(client.execSQL(QStringLiteral("insert into readings (id, val) values (2, 'b')"), &q, true));
    QVERIFY(client.execSQL(QStringLiteral("select val from readings where id in (1, 2) order by id"), &q));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toString(), QStringLiteral("a"));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toString(), QStringLiteral("b"));
    QVERIFY(watch.lines.isEmpty());
    // readings is shared with the other tests, so rows added here are removed.
    // failingStatementRollsBack relies on the table holding no ids 10 or 11.
    QVERIFY(client.execSQL(QStringLiteral("delete from readings")));
}

void TestDbClient::failingStatementRollsBack()
{
    DBClient client;
    configure(client);
    QVERIFY(client.open());
    Watch watch(client);
    const QString sql = QStringLiteral("select 1 / 0");
    // A failing statement logs two lines in order: the SQL at debug level, then the error.
    // lastError holds exactly the error line's text.
    QVERIFY(!client.execSQL(sql));
    QCOMPARE(watch.lines.size(), 2);
    QCOMPARE(int(watch.lines.at(0).type), int(velk::LogDbg));
    QCOMPARE(watch.lines.at(0).text, QStringLiteral("SQL: ") + sql);
    QCOMPARE(int(watch.lines.at(1).type), int(velk::LogErr));
    QVERIFY(watch.lines.at(1).text.startsWith(QStringLiteral("Ошибка выполнения SQL запроса: ")));
    QVERIFY2(watch.lines.at(1).text.contains(QStringLiteral("division by zero")), qPrintable(watch.lines.at(1).text));
    QCOMPARE(client.getLastError(), watch.lines.at(1).text);

    // The insert runs, the division fails: the statement's whole work goes and
    // the failure is reported (the driver answers the insert's success here and
    // only the commit tells), with the client's query and with its own, and the
    // connection works on.
    QSqlQuery q(client.database());
    // The default call, with no query and no flag, also undoes the insert that ran before the
    // failing part of the same text.
    QVERIFY(!client.execSQL(QStringLiteral("insert into readings (id) values (10); select 1 / 0;")));
    QVERIFY(!client.execSQL(QStringLiteral("insert into readings (id) values (11); select * from nowhere"), &q, true));
    // A count of zero shows that neither insert from the two failed calls survived.
    QVERIFY(client.execSQL(QStringLiteral("select count(*) from readings where id in (10, 11)"), &q));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), 0);
}

void TestDbClient::execWithoutConnectionOrQuery()
{
    DBClient never;
    configure(never);
    Watch watch(never);
    // A client that was never opened does not try to connect; it fails with the no-connection
    // error and one error line.
    QVERIFY(!never.execSQL(QStringLiteral("select 1")));
    QCOMPARE(never.getLastError(), NoConnection);
    QCOMPARE(watch.lines.size(), 1);
    QCOMPARE(int(watch.lines.at(0).type), int(velk::LogErr));

    DBClient client;
    configure(client);
    QVERIFY(client.open());
    // An explicit null query pointer is rejected with its own message, unlike the overload without
    // a query argument.
    QVERIFY(!client.execSQL(QStringLiteral("select 1"), nullptr));
    QCOMPARE(client.getLastError(), QStringLiteral("Ошибка выполнения SQL запроса: QSqlQuery не задан"));

    // A closed, registered connection is opened again for the statement.
    client.close();
    // close() leaves the connection registered, and execSQL opens it again on demand.
    QVERIFY(client.execSQL(QStringLiteral("select 1")));
    QVERIFY(client.isOpen());
}

void TestDbClient::boundValues()
{
    DBClient client;
    configure(client);
    QVERIFY(client.open());
    // Quotes, a statement separator, a comment marker and Cyrillic all go in as a bound value.
    // They must come back unchanged and must not alter the statement.
    const QString text = QStringLiteral("O'Brien\"; drop table readings; -- Привет");
    QSqlQuery q(client.database());
    // Values bind to the ? placeholders in order. The returning clause hands the new key back
    // through q.
    QVERIFY(client.execSQL(QStringLiteral("insert into \"Meters\" (\"Name\", \"Ratio\") values (?, ?) returning \"Id\""),
                           {text, 1.5}, &q, true));
    QVERIFY(q.next());
    const int id = q.value(0).toInt();
    QVERIFY(client.execSQL(QStringLiteral("select \"Name\", \"Ratio\" from \"Meters\" where \"Id\" = ?"), {id}, &q));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toString(), text);
    QCOMPARE(q.value(1).toDouble(), 1.5);
    Watch watch(client);
    // Binding text to an int cast fails at execution. The debug line shows the statement with its
    // placeholders, not the bound values.
    QVERIFY(!client.execSQL(QStringLiteral("select ?::int"), {QStringLiteral("x")}, &q));
    QCOMPARE(watch.lines.size(), 2);
    QCOMPARE(watch.lines.at(0).text, QStringLiteral("SQL: select ?::int"));
}

void TestDbClient::tables()
{
    DBClient client;
    configure(client);
    Watch watch(client);
    QStringList list{QStringLiteral("stale")};
    // A null list pointer is rejected first, with its own message, before the connection is looked
    // at.
    QVERIFY(!client.getTables(nullptr));
    QCOMPARE(client.getLastError(), QStringLiteral("Неверный указатель на переменную списка."));
    // Closed: no attempt to open it.
    QVERIFY(!client.getTables(&list));
    QCOMPARE(client.getLastError(), NoConnection);
    QCOMPARE(watch.opened, 0);
    QCOMPARE(list, QStringList{QStringLiteral("stale")});
    // Each of the two failures above logged one line.
    QCOMPARE(watch.lines.size(), 2);

    QVERIFY(client.open());
    QVERIFY(client.getTables(&list));
    // The listing order is not relied on, so the list is sorted before comparing. The names come
    // back as stored, without identifier quoting.
    list.sort();
    QCOMPARE(list, QStringList({QStringLiteral("Meters"), QStringLiteral("odd\"name"), QStringLiteral("readings")}));
}

void TestDbClient::tableFields_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QStringList>("fields");
    // Names must match a table of this database exactly: case counts, system catalogs such as
    // pg_class do not count, and injected text or an empty name simply matches nothing.
    QTest::newRow("mixed case") << "Meters" << true << QStringList{"Id", "Name", "Ratio"};
    QTest::newRow("lower case") << "readings" << true << QStringList{"id", "val", "when"};
    QTest::newRow("a quote in the name") << "odd\"name" << true << QStringList{"a", "b"};
    QTest::newRow("case differs") << "meters" << false << QStringList{"kept"};
    QTest::newRow("not a table") << "pg_class" << false << QStringList{"kept"};
    QTest::newRow("injection text") << "readings\"; drop table readings; --" << false << QStringList{"kept"};
    QTest::newRow("empty") << "" << false << QStringList{"kept"};
}

void TestDbClient::tableFields()
{
    QFETCH(QString, table);
    QFETCH(bool, ok);
    QFETCH(QStringList, fields);
    DBClient client;
    configure(client);
    QVERIFY(client.open());
    QStringList got{QStringLiteral("kept")};
    QCOMPARE(client.getTableFields(table, &got), ok);
    // On failure the output list keeps its old content, which the "kept" rows check.
    QCOMPARE(got, fields);
    if (!ok)
        QCOMPARE(client.getLastError(), QStringLiteral("Ошибка выполнения SQL запроса: Таблица не найдена"));
}

void TestDbClient::tableFieldsOpensAClosedConnection()
{
    DBClient client;
    configure(client);
    // The null pointer is checked before the connection, which is why this error differs from
    // NoConnection.
    QVERIFY(!client.getTableFields(QStringLiteral("readings"), nullptr));
    QCOMPARE(client.getLastError(), QStringLiteral("Неверный указатель на переменную списка"));
    QStringList got;
    // Unlike a closed but registered connection, a client with no connection yet is not opened
    // here.
    QVERIFY(!client.getTableFields(QStringLiteral("readings"), &got)); // never opened: nothing to open
    QCOMPARE(client.getLastError(), NoConnection);
    QVERIFY(client.open());
    client.close();
    // After open() and close() the connection is still registered, so getTableFields reopens it
    // and succeeds.
    QVERIFY(client.getTableFields(QStringLiteral("readings"), &got));
    QCOMPARE(got, QStringList({QStringLiteral("id"), QStringLiteral("val"), QStringLiteral("when")}));
}

void TestDbClient::settingsFile()
{
    const QString file = tmp.filePath(QStringLiteral("db.ini"));
    {
        DBClient writer;
        configure(writer);
        Watch watch(writer);
        QVERIFY(writer.writeSettings(file));
        QCOMPARE(watch.lines.size(), 1);
        QCOMPARE(int(watch.lines.at(0).type), int(velk::LogDbg));
        QCOMPARE(watch.lines.at(0).text, QStringLiteral("Запись настроек соединяния с БД в файл ") + file);
    }
    QFile raw(file);
    QVERIFY(raw.open(QIODevice::ReadOnly));
    const QString content = QString::fromUtf8(raw.readAll());
    QVERIFY2(content.contains(QStringLiteral("[database]")), qPrintable(content));
    // The password is written to the file as given, under the [database] group.
    QVERIFY2(content.contains(QStringLiteral("password=секрет-pw")), qPrintable(content));

    // A new client reads the file at construction and connects with it.
    DBClient reader(nullptr, file);
    QCOMPARE(reader.getSettingsFileName(), file);
    QCOMPARE(reader.getServer(), TestDb::host());
    QCOMPARE(reader.getPort(), quint16(TestDb::port()));
    QCOMPARE(reader.getUser(), TestDb::user());
    QCOMPARE(reader.getPassword(), QStringLiteral("секрет-pw"));
    QCOMPARE(reader.getBase(), dbName);
    QVERIFY(reader.open());

    // Missing keys keep the current values; a new file name reconnects an open client.
    const QString partial = tmp.filePath(QStringLiteral("partial.ini"));
    QFile p(partial);
    QVERIFY(p.open(QIODevice::WriteOnly));
    // 99999 is above 65535, the largest quint16, so the port is rejected and kept. The file has no
    // base key, so the base is kept too.
    p.write("[database]\nuser=" + TestDb::user().toUtf8() + "\nport=99999\n");
    p.close();
    Watch watch(reader);
    // A new file name is read at once and, because the client is open, leads to one close and one
    // open.
    reader.setSettingsFileName(partial);
    QCOMPARE(reader.getBase(), dbName);
    QCOMPARE(reader.getPort(), quint16(TestDb::port())); // no 16-bit port: kept
    QCOMPARE(watch.lines.at(0).text, QStringLiteral("Чтение настроек соединяния с БД из файла ") + partial);
    QCOMPARE(watch.closed, 1);
    QCOMPARE(watch.opened, 1);
    // Setting the name already in use does nothing: no read, no reconnect.
    reader.setSettingsFileName(partial); // the same name: nothing happens
    QCOMPARE(watch.opened, 1);
}

void TestDbClient::settingsFileFailures()
{
    DBClient client;
    configure(client);
    Watch watch(client);
    // Reading with no file name, or from a missing file, fails without logging and leaves the
    // settings untouched.
    QVERIFY(!client.readSettings()); // no file name
    QVERIFY(!client.readSettings(tmp.filePath(QStringLiteral("missing.ini"))));
    QCOMPARE(client.getBase(), dbName);
    QVERIFY(watch.lines.isEmpty());

    // A file stands where the directory should be.
    QFile blocker(tmp.filePath(QStringLiteral("blocker")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString bad = tmp.filePath(QStringLiteral("blocker/db.ini"));
    QVERIFY(!client.writeSettings(bad));
    // A failed write logs two lines, the second being the error. lastError stays empty, so this
    // failure is visible only in the log.
    QCOMPARE(watch.lines.size(), 2);
    QCOMPARE(int(watch.lines.at(1).type), int(velk::LogErr));
    QCOMPARE(watch.lines.at(1).text, QStringLiteral("Ошибка при сохранении настроек соединяния с БД"));
    QVERIFY(client.getLastError().isEmpty());
    QVERIFY(!client.writeSettings()); // no file name
}

void TestDbClient::driverChange()
{
    DBClient client;
    configure(client);
    QVERIFY(client.open());
    Watch watch(client);
    // Setting the current driver again is ignored and causes no reconnect.
    client.setSqlDriver(QStringLiteral("QPSQL")); // unchanged: nothing
    QCOMPARE(watch.closed, 0);
    // On an open client a different driver closes the connection and tries to reopen with the new
    // driver. Here that fails, leaving the client closed with the driver-creation error.
    client.setSqlDriver(QStringLiteral("QNOSUCH"));
    QCOMPARE(client.getSqlDriver(), QStringLiteral("QNOSUCH"));
    QCOMPARE(watch.closed, 1);
    QVERIFY(!client.isOpen());
    QCOMPARE(client.getLastError(), QStringLiteral("Не удалось создать подключение к БД"));
    // A closed client only stores the driver.
    client.setSqlDriver(QStringLiteral("QPSQL"));
    QVERIFY(!client.isOpen());
    QVERIFY(client.open());
}

void TestDbClient::destructorClosesAndUnregisters()
{
    auto* client = new DBClient;
    configure(*client);
    QVERIFY(client->open());
    const QString name = client->getConnectionName();
    int closed = 0;
    // The counter lives on this stack frame until after the delete, so the close signal sent from
    // the destructor can still reach it.
    connect(client, &DBClient::dbClose, this, [&closed] { ++closed; });
    delete client;
    QCOMPARE(closed, 1);
    // Destruction closes the connection and removes its name from the global registry.
    QVERIFY(!QSqlDatabase::contains(name));
}

// The SQL module needs a QCoreApplication instance, but no GUI, so this main creates only a core
// application.
QTEST_GUILESS_MAIN(TestDbClient)
#include "tst_db_client.moc"
