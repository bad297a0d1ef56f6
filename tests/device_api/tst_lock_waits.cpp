// The device program while the archive table of the year is locked elsewhere
// (LOCK TABLE ... IN ACCESS EXCLUSIVE MODE from a second connection): the
// first statement that waits out "query_timeout" ends the request's work, so
// a devval of 30 blocks and an importtarsa of 30 uplinks each answer within
// 1.5 x query_timeout (waiting once, never twice) with nothing stored, and
// the same request sent after the lock stores every block and uplink. The
// built program runs as a CGI script against the throwaway PostgreSQL, also
// through the session pooler.
#include <QtTest>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <memory>

#include "common/lora_builders.h"
#include "common/testdb.h"
#include "common/test_logs.h"
#include "device_env.h"
#include "devval_packets.h"

using devtest::Answer;
using devtest::expectAnswer;

namespace {

const char *const checkConnection = "lock_waits_check";
const char *const lockConnection = "lock_waits_lock";
const int queryTimeoutSecs = 2;
const int requestCount = 30;
const QString notSentLine = QString::fromUtf8("Запрос не отправлен: ");

QString codes(const char *code)
{
    return QString::fromLatin1(code).repeated(requestCount);
}

} // namespace

class TestLockWaits : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QString base;
    QString program;
    std::unique_ptr<lora::Seed> seed;
    quint64 nextEui = 0x70B3D5A0C0000001ull;

    QSqlDatabase check() const { return QSqlDatabase::database(QLatin1String(checkConnection)); }
    QString logDir() const { return base + QStringLiteral("/work/log"); }

    Answer post(const packets::Form &form) { return devtest::postForm(program, form); }

    // The archive rows of these devices in the table of `t`'s year.
    int archiveRows(const QList<qint64> &devices, const QDateTime &t)
    {
        QStringList ids;
        for (const qint64 id : devices)
            ids << QString::number(id);
        return TestDb::scalar(check(), QStringLiteral("SELECT count(*) FROM \"ArchiveTable%1\" WHERE \"DeviceId\" = "
                                                      "ANY(?::bigint[])")
                                           .arg(t.date().year()),
                              {"{" + ids.join(',') + "}"})
            .toInt();
    }

    // A devval of one block for each of `requestCount` new meters; their ids to `devices`.
    packets::Form devval(const QDateTime &t, QList<qint64> &devices)
    {
        const qint64 model = seed->model(QStringLiteral("{}"));
        packets::Form form;
        form.texts << qMakePair(QByteArray("CMD"), QByteArray("devval"))
                   << qMakePair(QByteArray("AllErrors"), QByteArray("1"));
        for (int i = 0; i < requestCount; ++i) {
            const qint64 ident = seed->nextIdent();
            devices << seed->device(model);
            // The address carries the decimal digits as BCD.
            form.data += packets::block(packets::address("QZV", QString::number(ident).toUInt(nullptr, 16), 1, 7),
                                        packets::dateTimeRecord(t) + packets::volumeRecord(quint32(100 + i)));
        }
        return form;
    }

    // An importtarsa of one uplink for each of `requestCount` new LoRa meters.
    packets::Form importtarsa(const QDateTime &t, QList<qint64> &devices)
    {
        QByteArray data;
        for (int i = 0; i < requestCount; ++i) {
            const quint64 eui = nextEui++;
            devices << seed->loraDevice(eui, 1).first();
            data += lora::uplink(eui, packets::volumeRecord(quint32(100 + i)), t);
        }
        return lora::importForm(data, "1");
    }

private slots:
    void initTestCase()
    {
        QVERIFY(TestDb::available());
        QVERIFY(dir.isValid());
        QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);
        const QString dbName = TestDb::create(QStringLiteral("lock_waits"));
        QVERIFY(!dbName.isEmpty());
        base = dir.path() + QStringLiteral("/main");
        QVERIFY(devtest::layoutPrograms(
            base, devtest::serverCnf(dbName, "log=true\nquery_timeout=" + QByteArray::number(queryTimeoutSecs) + "\n"),
            dbName));
        program = base + QStringLiteral("/app/bin/device_api");
        // The first request creates the schema.
        expectAnswer(post(lora::importForm(QByteArray(3, '\x01'))), "ERROR", 161, "<DateTime>*");
        QVERIFY(TestDb::open(dbName, QLatin1String(checkConnection)).isOpen());
        QVERIFY(TestDb::open(dbName, QLatin1String(lockConnection)).isOpen());
        seed.reset(new lora::Seed(check()));
    }

    void cleanupTestCase()
    {
        seed.reset();
        for (const char *name : {checkConnection, lockConnection}) {
            QSqlDatabase::database(QLatin1String(name)).close();
            QSqlDatabase::removeDatabase(QLatin1String(name));
        }
    }

    void lockedArchive_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("answered");  // the codes of the request meeting the lock
        // The blocks go in one transaction: once it is lost, each answers the storing failure.
        QTest::newRow("devval of 30 blocks") << "devval" << codes("001E ");
        // The first uplink's row waits; the lookups of the others are not sent.
        QTest::newRow("importtarsa of 30 uplinks") << "importtarsa" << "001E " + QString::fromLatin1("0084 ").repeated(requestCount - 1);
    }
    void lockedArchive()
    {
        QFETCH(QString, command);
        QFETCH(QString, answered);
        const QDateTime t = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch() - 60, Qt::UTC);
        QList<qint64> devices;
        const packets::Form form = command == "devval" ? devval(t, devices) : importtarsa(t, devices);

        QSqlDatabase locker = QSqlDatabase::database(QLatin1String(lockConnection));
        QVERIFY(locker.transaction());
        QVERIFY(TestDb::exec(locker, QStringLiteral("LOCK TABLE \"ArchiveTable%1\" IN ACCESS EXCLUSIVE MODE")
                                         .arg(t.date().year())));
        TestLogs::takeProgramLogs(logDir());
        QElapsedTimer took;
        took.start();
        const Answer locked = post(form);
        const qint64 ms = took.elapsed();
        QVERIFY(locker.rollback());

        // A request takes about a tenth of a second besides its wait.
        QVERIFY2(ms < queryTimeoutSecs * 1500, qPrintable(QString::number(ms) + " ms"));
        expectAnswer(locked, command == "devval" ? "ERROR" : "OK", command == "devval" ? 205 : 0, answered);
        QCOMPARE(archiveRows(devices, t), 0);
        // One line says why the rest was not sent.
        QCOMPARE(TestLogs::takeProgramLogs(logDir()).count(notSentLine), 1);

        expectAnswer(post(form), "OK", 0, codes("0000 "));
        QCOMPARE(archiveRows(devices, t), requestCount);
    }
};

QTEST_GUILESS_MAIN(TestLockWaits)
#include "tst_lock_waits.moc"
