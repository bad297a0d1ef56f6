// The runnable examples of the users' documents (docs/*.md), run as a reader
// would run them: the examples of one document in order in one bash process,
// against the programs behind lighttpd, laid out and configured as scripts/serve
// does, on a fresh database of the throwaway PostgreSQL; each must print what
// the document shows after it.
#include <QtTest>
#include <QDir>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <memory>

#include "common/doc_examples.h"
#include "common/example_shell.h"
#include "common/testdb.h"
#include "common/webserver.h"

namespace {

const QString sourceRoot = QDir::cleanPath(QStringLiteral(TESTDATA_DIR "/../.."));
const char *const adminConnection = "doc_examples_admin";
// Login "guest", password "guest" under the key "dravik" that scripts/serve writes.
const char *const guestToken =
    "aa7edb7ded001bca6e4e27be33c039db53ee4bd5b3befd9002ba7a00ca427955495cad1e60aa62383a0fcf8a12a951b0";
const int exampleTimeoutMs = 180000;

QStringList documents()
{
    QStringList out;
    const QDir docs(sourceRoot + QStringLiteral("/docs"));
    for (const QString &name : docs.entryList({QStringLiteral("*.md")}, QDir::Files, QDir::Name))
        if (!DocExamples::parseFile(docs.filePath(name)).isEmpty())
            out << docs.filePath(name);
    return out;
}

// What one document's examples run against, and the shell they run in.
struct Session
{
    QString document;
    QVector<DocExample> examples;
    QTemporaryDir dir;
    WebServer web;
    ExampleShell shell;
    int next = 0;          // index of the next example to run
    QString broken;        // why the later examples cannot run
};

} // namespace

class TestDocExamples : public QObject
{
    Q_OBJECT

    std::unique_ptr<Session> session;

    QSqlDatabase admin() const { return QSqlDatabase::database(QLatin1String(adminConnection)); }

    // The role scripts/serve makes (another test may make it at the same moment).
    bool ensureRole()
    {
        const QString exists = QStringLiteral("SELECT count(*) FROM pg_roles WHERE rolname = 'ostrel'");
        if (TestDb::scalar(admin(), exists).toInt() == 1)
            return true;
        TestDb::exec(admin(), "CREATE ROLE ostrel LOGIN PASSWORD 'pendrix'");
        return TestDb::scalar(admin(), exists).toInt() == 1;
    }

    // A fresh database owned by the programs' role, the programs laid out by
    // scripts/lib.sh under a new directory, lighttpd serving them, and bash.
    QString open(Session &s)
    {
        if (!s.dir.isValid() || ::chmod(QFile::encodeName(s.dir.path()).constData(), 0755) != 0)
            return QStringLiteral("no temporary directory");
        if (!ensureRole())
            return QStringLiteral("no role ostrel");
        const QString db = TestDb::create(QStringLiteral("docs_") + QFileInfo(s.document).baseName());
        if (db.isEmpty() || !TestDb::exec(admin(), QStringLiteral("ALTER DATABASE \"%1\" OWNER TO ostrel").arg(db)))
            return QStringLiteral("no database");
        const QString base = s.dir.filePath(QStringLiteral("serve"));
        if (!WebServer::shell(QStringLiteral(". \"$1\" && layout_programs \"$2\" \"$3\" \"$4\" \"$5\""),
                              {WebServer::scriptsLib(), base, QStringLiteral(BUILD_DIR),
                               QString::number(TestDb::port()), db}))
            return QStringLiteral("the programs could not be laid out");
        if (!s.web.start(base))
            return QStringLiteral("lighttpd did not start");

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Only what the document's reader is given: nothing points psql at the test cluster.
        for (const char *name : {"PGHOST", "PGPORT", "PGUSER", "PGDATABASE", "PGPASSWORD"})
            env.remove(QLatin1String(name));
        env.insert(QStringLiteral("API"), QStringLiteral("http://127.0.0.1:%1").arg(s.web.port()));
        env.insert(QStringLiteral("DB"), QStringLiteral("postgresql://ostrel:pendrix@127.0.0.1:%1/%2")
                                             .arg(TestDb::port()).arg(db));
        env.insert(QStringLiteral("GUEST"), QLatin1String(guestToken));
        // A home of its own: the backups the examples make go under $HOME, and
        // no dotfile of the machine's user changes what psql or curl do.
        const QString home = s.dir.filePath(QStringLiteral("home"));
        if (!QDir().mkpath(home))
            return QStringLiteral("no home directory");
        env.insert(QStringLiteral("HOME"), home);
        env.remove(QStringLiteral("BACKUPS"));
        const QString scratch = s.dir.filePath(QStringLiteral("shell"));
        if (!QDir().mkpath(scratch) || !s.shell.start(sourceRoot, scratch, env))
            return QStringLiteral("bash did not start");
        return QString();
    }

    // Runs example `index` of the session's document (its earlier ones first
    // when a row filter skipped them); an empty text when it printed what the
    // document shows.
    QString runExample(Session &s, int index)
    {
        while (s.next <= index && s.broken.isEmpty()) {
            const DocExample &e = s.examples.at(s.next);
            QByteArray out, err;
            const bool ended = s.shell.run(e.script, exampleTimeoutMs, &out, &err);
            ++s.next;
            const QString where = QStringLiteral("%1:%2 \"%3\"").arg(QFileInfo(s.document).fileName()).arg(e.line).arg(e.name);
            if (!ended) {
                s.broken = QStringLiteral("example %1 failed; the later ones were not run").arg(where);
                return QStringLiteral("%1 did not finish\nstdout:\n%2\nstderr:\n%3")
                    .arg(where, QString::fromUtf8(out), QString::fromUtf8(err));
            }
            if (s.next <= index)
                continue;
            if (!e.hasExpected)
                return where + QStringLiteral(": no json or text block with its output follows it");
            const QString diff = DocExamples::firstDifference(DocExamples::masked(e.expected),
                                                              DocExamples::masked(QString::fromUtf8(out)));
            if (!diff.isEmpty())
                return QStringLiteral("%1 printed what the document does not show: %2\nstdout:\n%3stderr:\n%4")
                    .arg(where, diff, QString::fromUtf8(out), QString::fromUtf8(err));
            return QString();
        }
        return s.broken;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(TestDb::available());
        QSqlDatabase db = TestDb::open(qEnvironmentVariable("PGDATABASE", "postgres"), QLatin1String(adminConnection));
        QVERIFY(db.isOpen());
    }

    void cleanupTestCase()
    {
        session.reset();
        if (QSqlDatabase::contains(QLatin1String(adminConnection))) {
            admin().close();
            QSqlDatabase::removeDatabase(QLatin1String(adminConnection));
        }
    }

    // Every document's examples are well formed: each with its output, no name twice.
    void documentsWellFormed()
    {
        const QStringList docs = documents();
        QVERIFY2(docs.contains(sourceRoot + QStringLiteral("/docs/subscriber-api.md")),
                 "docs/subscriber-api.md has no runnable example");
        for (const QString &doc : docs) {
            QStringList problems;
            DocExamples::parseFile(doc, &problems);
            QVERIFY2(problems.isEmpty(), qPrintable(QFileInfo(doc).fileName() + QStringLiteral(": ") + problems.join("; ")));
        }
    }

    void example_data()
    {
        QTest::addColumn<QString>("document");
        QTest::addColumn<int>("index");
        for (const QString &doc : documents()) {
            const QVector<DocExample> examples = DocExamples::parseFile(doc);
            for (int i = 0; i < examples.size(); ++i)
                QTest::newRow(qPrintable(QFileInfo(doc).completeBaseName() + QStringLiteral(": ") + examples.at(i).name))
                    << doc << i;
        }
    }
    void example()
    {
        QFETCH(QString, document);
        QFETCH(int, index);
        if (!session || session->document != document || session->next > index) {
            session.reset(new Session);
            session->document = document;
            session->examples = DocExamples::parseFile(document);
            session->broken = open(*session);
        }
        QVERIFY(index < session->examples.size());
        const QString failure = runExample(*session, index);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    }

    // The masking and the reading of fences the examples rely on.
    void parsing()
    {
        const QString doc = QStringLiteral(
            "Intro\n\n```sh\n# example: first\necho \"2024-05-06 07:08:09\"\n```\n\n```sql\nSELECT 1;\n```\n"
            "```text\n2025-01-02 03:04:05\n```\n\n```sh\nnot run\n```\n\n"
            "- in a list:\n\n  ```sh\n  # example: second\n  echo a\n  ```\n  ```json\n  {\"a\":1}\n  ```\n"
            "```sh\n# example: third\necho\n```\n```sh\n# example: first\n```\n```text\n\n```\n");
        QStringList problems;
        const QVector<DocExample> ex = DocExamples::parse(doc, &problems);
        QCOMPARE(ex.size(), 4);
        QCOMPARE(ex.at(0).name, QStringLiteral("first"));
        QCOMPARE(ex.at(0).line, 3);
        QCOMPARE(ex.at(0).expected, QStringLiteral("2025-01-02 03:04:05\n"));
        QCOMPARE(ex.at(1).script, QStringLiteral("# example: second\necho a\n"));
        QCOMPARE(ex.at(1).expected, QStringLiteral("{\"a\":1}\n"));
        QCOMPARE(ex.at(2).hasExpected, false);
        QCOMPARE(ex.at(3).expected, QStringLiteral("\n"));
        QCOMPARE(problems.size(), 2);
        QVERIFY(problems.at(0).contains("third"));
        QVERIFY(problems.at(1).contains("used twice"));

        QCOMPARE(DocExamples::masked("\"serverDateTime\":\"2025-06-02 09:41:07\",\"d\":\"2025-06-02\",2025-06-02T09:41,"
                                     "2025-06-02_09,12345-67-89x"),
                 QStringLiteral("\"serverDateTime\":\"<date>\",\"d\":\"<date>\",<date>,<date>,1<date>x"));
        QVERIFY(DocExamples::firstDifference("a\nb\n", "a\nc\n").contains("line 2"));
        QVERIFY(DocExamples::firstDifference("a\n", "a").contains("<end>"));
        QVERIFY(DocExamples::firstDifference("a\n", "a\n").isEmpty());

        problems.clear();
        DocExamples::parse(QStringLiteral("```sh\n# example: open\n"), &problems);
        QCOMPARE(problems.size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestDocExamples)
#include "tst_doc_examples.moc"
