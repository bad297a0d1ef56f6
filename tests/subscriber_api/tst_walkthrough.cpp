// The README's first-reading walkthrough, run exactly as the README prints it
// against the programs behind lighttpd, laid out and configured as
// scripts/serve does, on the throwaway PostgreSQL; and the block script it uses.
#include <QtTest>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <sys/stat.h>

#include "common/testdb.h"
#include "common/webserver.h"
#include "device_api/devval_packets.h"

namespace {

// Two levels up from the test data directory; the README, the scripts and bash's working directory
// are all resolved against it.
const QString sourceRoot = QStringLiteral(TESTDATA_DIR "/../..");
// Name of the database connection opened in walkthrough() and removed in cleanupTestCase().
const char *const adminConnection = "walkthrough_admin";

// The first fenced block of `kind` ("sh", "text") after the README's walkthrough heading.
QString walkthroughBlock(const QString &kind)
{
    QFile f(sourceRoot + QStringLiteral("/README.md"));
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    const QString text = QString::fromUtf8(f.readAll());
    // For "sh" the fence is "\n```sh\n", 7 characters, and it is searched for only after the
    // heading.
    const QString fence = QStringLiteral("\n```") + kind + QLatin1Char('\n');
    const int heading = text.indexOf(QStringLiteral("\n## First reading"));
    const int start = heading < 0 ? -1 : text.indexOf(fence, heading);
    // The closing-fence search starts at the newline ending the opening fence, so an empty block
    // still finds its close; e.g. with the fence at s and body "ab\n", end is s+9 and mid returns
    // 9 - 7 + 1 = 3 characters, "ab\n" with its last newline. A missing README, heading or closing
    // fence gives an empty string.
    const int end = start < 0 ? -1 : text.indexOf(QStringLiteral("\n```\n"), start + fence.size() - 1);
    return end < 0 ? QString() : text.mid(start + fence.size(), end - start - fence.size() + 1);
}

// What changes from run to run: dates and times, and the block's date record and CRC.
QString masked(QString text)
{
    // Dates, optionally followed by a time of day, become "<date>" in both the output and the
    // README text before they are compared.
    text.replace(QRegularExpression(QStringLiteral("\\d{4}-\\d\\d-\\d\\d( \\d\\d:\\d\\d:\\d\\d)?")), QStringLiteral("<date>"));
    // Only the twelve hex digits after 066D and the four after the fixed record 0413FB300000 are
    // masked; the record itself is kept so it is still compared.
    text.replace(QRegularExpression(QStringLiteral("066D[0-9A-F]{12}(0413FB300000)[0-9A-F]{4}")),
                 QStringLiteral("066D<date>\\1<crc>"));
    return text;
}

// Captured output of one bash run; exitCode stays -1 when the process did not exit normally.
struct Run
{
    QByteArray out;
    QByteArray err;
    int exitCode = -1;
};

// Runs bash in the source root with the system environment plus the given overrides; after
// timeoutMs (120 s by default) it kills the process and waits up to 5 s more.
Run bash(const QStringList &args, const QMap<QString, QString> &env = {}, int timeoutMs = 120000)
{
    QProcess p;
    QProcessEnvironment pe = QProcessEnvironment::systemEnvironment();
    for (auto it = env.cbegin(); it != env.cend(); ++it)
        pe.insert(it.key(), it.value());
    p.setProcessEnvironment(pe);
    p.setWorkingDirectory(sourceRoot);
    p.start(QStringLiteral("bash"), args);
    Run r;
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(5000);
    }
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    // A killed or crashed run reports -1, so checks that expect 0 fail instead of reading a stale
    // code.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return r;
}

} // namespace

class TestWalkthrough : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // Started in walkthrough() on the laid-out tree and stopped in cleanupTestCase().
    WebServer web;

    // Looks the connection up by name; it exists only after walkthrough() has opened it.
    QSqlDatabase admin() const { return QSqlDatabase::database(QLatin1String(adminConnection)); }

private slots:
    void initTestCase()
    {
        QVERIFY(TestDb::available());
        QVERIFY(dir.isValid());
        // lighttpd runs the programs as www-data: the tree must be reachable.
        QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);
    }

    // The connection is removed only if it was registered, since walkthrough() may fail before
    // opening it.
    void cleanupTestCase()
    {
        web.stop();
        if (QSqlDatabase::contains(QLatin1String(adminConnection))) {
            admin().close();
            QSqlDatabase::removeDatabase(QLatin1String(adminConnection));
        }
    }

    // The script's block is the framing the device program reads, for either address form.
    void blockScript_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("records");
        QTest::addColumn<QByteArray>("block");

        // This fixed time matches DEVVAL_TIME set in blockScript(), so the expected bytes do not
        // depend on the clock.
        const QDateTime t(QDate(2024, 5, 6), QTime(7, 8, 9), Qt::UTC);
        const QByteArray water = packets::block(packets::address("QZV", 0x12345678, 1, 7),
                                                packets::dateTimeRecord(t) + packets::volumeRecord(12539));
        QTest::newRow("letters") << "QZV,12345678,1,7" << "0413FB300000" << water;
        // Same expected block as the row above, so the 16-digit hex address and the lower-case
        // records must encode to the same bytes as the letters form.
        QTest::newRow("hex as sent, records in lower case") << "5647785634120107" << "0413fb300000" << water;
        // With empty records the block holds only the date record.
        QTest::newRow("no records, heat meter")
            << "EFE,00000042,255,4" << ""
            << packets::block(packets::address("EFE", 0x42, 255, 4), packets::dateTimeRecord(t));
    }
    // Each row is checked in three forms: hex (upper case, one trailing newline) on stdout, raw
    // bytes with -o into a file, and raw bytes with "-o -" on stdout.
    void blockScript()
    {
        QFETCH(QString, address);
        QFETCH(QString, records);
        QFETCH(QByteArray, block);
        const QMap<QString, QString> at{{"DEVVAL_TIME", "2024-05-06 07:08:09"}};
        const Run hex = bash({"scripts/devval-block", address, records}, at);
        QCOMPARE(hex.exitCode, 0);
        QCOMPARE(hex.out, block.toHex().toUpper() + "\n");
        const QString file = dir.filePath("block.bin");
        QCOMPARE(bash({"scripts/devval-block", address, records, "-o", file}, at).exitCode, 0);
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), block);
        const Run out = bash({"scripts/devval-block", address, records, "-o", "-"}, at);
        QCOMPARE(out.out, block);
    }

    void blockScriptRefusals_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("no arguments") << QStringList();
        QTest::newRow("lower-case letters") << QStringList{"qzv,12345678,1,7", "00"};
        QTest::newRow("seven digits") << QStringList{"QZV,1234567,1,7", "00"};
        QTest::newRow("version beyond a byte") << QStringList{"QZV,12345678,256,7", "00"};
        QTest::newRow("odd records") << QStringList{"QZV,12345678,1,7", "041"};
        QTest::newRow("records not hex") << QStringList{"QZV,12345678,1,7", "0x13"};
        QTest::newRow("unknown option") << QStringList{"QZV,12345678,1,7", "00", "-x", "f"};
    }
    // A refusal must exit non-zero, write nothing to stdout and explain itself on stderr.
    void blockScriptRefusals()
    {
        QFETCH(QStringList, args);
        const Run r = bash(QStringList{"scripts/devval-block"} + args);
        QVERIFY(r.exitCode != 0);
        QVERIFY(r.out.isEmpty());
        QVERIFY(!r.err.isEmpty());
    }

    void walkthrough()
    {
        const QString commands = walkthroughBlock(QStringLiteral("sh"));
        QVERIFY2(commands.contains("Add_Abonent_Extended") && commands.contains("devval-block"),
                 "the walkthrough's commands are not in README.md");

        // As scripts/serve sets it up: the role, the database and the layout with its settings.
        QSqlDatabase db = TestDb::open(qEnvironmentVariable("PGDATABASE", "postgres"), QLatin1String(adminConnection));
        QVERIFY(db.isOpen());
        // CREATE ROLE has no IF NOT EXISTS, so the check runs in a DO block; an existing role is
        // reused as it is.
        QVERIFY(TestDb::exec(db, "DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname='ostrel') THEN "
                                 "CREATE ROLE ostrel LOGIN PASSWORD 'pendrix'; END IF; END $$;"));
        // WITH (FORCE) ends other sessions on the database so the drop cannot be blocked by a
        // leftover connection.
        QVERIFY(TestDb::exec(db, "DROP DATABASE IF EXISTS ostrel WITH (FORCE)"));
        QVERIFY(TestDb::exec(db, "CREATE DATABASE ostrel OWNER ostrel"));
        const QString base = dir.filePath("serve");
        // Sources the scripts library and calls layout_programs with the layout directory, the
        // build directory, the database port and the database name.
        QVERIFY(WebServer::shell(". \"$1\" && layout_programs \"$2\" \"$3\" \"$4\" ostrel",
                                 {WebServer::scriptsLib(), base, QStringLiteral(BUILD_DIR), QString::number(TestDb::port())}));
        QVERIFY(web.start(base));

        // The reading is dated in the address's time, 180 minutes ahead of UTC.
        const QString dayBefore = QDateTime::currentDateTimeUtc().addSecs(180 * 60).date().toString(Qt::ISODate);
        // -e and pipefail make any failing command, even inside a pipe, fail the whole run; PORT
        // and PG_PORT point the commands at this server and database.
        const Run r = bash({"-e", "-o", "pipefail", "-c", commands},
                           {{"PORT", QString::number(web.port())}, {"PG_PORT", QString::number(TestDb::port())}});
        QVERIFY2(r.exitCode == 0, (r.out + r.err).constData());

        // It prints what the README says it prints.
        QCOMPARE(masked(QString::fromUtf8(r.out)), masked(walkthroughBlock(QStringLiteral("text"))));

        // Every answer succeeded; the last one is the reading.
        QVector<QJsonObject> answers;
        // Only lines starting with '{' count as JSON answers; other printed lines are skipped.
        for (const QByteArray &line : r.out.split('\n'))
            if (line.startsWith('{'))
                answers << QJsonDocument::fromJson(line).object();
        QCOMPARE(answers.size(), 6);
        for (const QJsonObject &a : answers)
            QVERIFY2(a.value("info").toObject().value("errorCode").toInt(-1) == 0,
                     QJsonDocument(a).toJson(QJsonDocument::Compact).constData());
        QCOMPARE(answers.at(0).contains("data"), false);
        QCOMPARE(answers.at(1).value("data").toArray().at(0).toObject().value("modelName").toString(),
                 QStringLiteral("Water DN15"));
        QCOMPARE(answers.at(4).value("text").toString(), QStringLiteral("0000 "));
        const QJsonObject reading = answers.at(5).value("data").toArray().at(0).toObject();
        QCOMPARE(reading.value("values").toArray().at(0).toObject().value("val").toString(), QStringLiteral("12.539"));
        const QString dayAfter = QDateTime::currentDateTimeUtc().addSecs(180 * 60).date().toString(Qt::ISODate);
        const QString day = reading.value("dateValues").toString();
        QVERIFY2(day == dayBefore || day == dayAfter, qPrintable(day));

        // The per-request logs are where the README says: one file per request.
        int logs = 0;
        // Walks the log tree recursively, taking only .log files.
        QDirIterator it(base + "/work/log", {"*.log"}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            // Each log must sit under year/month/day directories and be named with eleven digits.
            QVERIFY2(QRegularExpression("/work/log/\\d{4}/\\d\\d/\\d\\d/\\d{11}\\.log$").match(path).hasMatch(),
                     qPrintable(path));
            ++logs;
        }
        // Six logs, one for each of the six answers counted above.
        QCOMPARE(logs, 6);
    }
};

QTEST_GUILESS_MAIN(TestWalkthrough)
#include "tst_walkthrough.moc"
