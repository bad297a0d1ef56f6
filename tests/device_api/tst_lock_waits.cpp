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

#include "common/concentrator_packets.h"
#include "common/lora_builders.h"
#include "common/task_rows.h"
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

    // The address of a meter row of `seed` by its identification number.
    static QByteArray addressOf(qint64 ident)
    {
        return packets::address("QZV", QString::number(ident).toUInt(nullptr, 16), 1, 7);
    }

    // Runs `request` while `lockSql` holds its lock in a transaction of the
    // second connection: the answer, after the lock is let go.
    template <typename Request>
    Answer whileLocked(const QString &lockSql, Request request)
    {
        QSqlDatabase locker = QSqlDatabase::database(QLatin1String(lockConnection));
        if (!locker.transaction() || !TestDb::exec(locker, lockSql))
            return Answer();
        const Answer answer = request();
        locker.rollback();
        return answer;
    }

    // A gettask of concentrator `kortan`, with `json` for the JSON answer.
    packets::Form gettask(const QString &kortan, bool json)
    {
        packets::Form form = packets::commandForm("gettask", QByteArray(), false);
        form.texts << qMakePair(QByteArray("KORTAN"), kortan.toUtf8());
        if (json)
            form.texts << qMakePair(QByteArray("json"), QByteArray("1"));
        return form;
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

    // A gettask whose statements fail is no "nothing due": it answers the
    // failure (132, send again) and marks nothing sent, whether the listing
    // fails (the table locked) or the storing back of one meter's array (its
    // row locked); after the lock the task is handed out.
    void gettaskLocked_data()
    {
        QTest::addColumn<bool>("json");
        QTest::addColumn<bool>("wholeTable");
        QTest::newRow("JSON, table locked") << true << true;
        QTest::newRow("bytes, table locked") << false << true;
        QTest::newRow("JSON, the meter's row locked") << true << false;
    }
    void gettaskLocked()
    {
        QFETCH(bool, json);
        QFETCH(bool, wholeTable);
        static int nextKortan = 40000001;
        const QString kortan = QString::number(nextKortan++);
        const qint64 ident = seed->nextIdent();
        const qint64 device = seed->device(seed->model(QStringLiteral("{}")));
        const QString queued = QStringLiteral("[{\"command\":4,\"dateStart\":\"%1\",\"id\":7,\"state\":0}]")
                                   .arg(QDateTime::currentDateTimeUtc().toString("yyyy-MM-dd HH:mm:ss"));
        const qint64 row = TaskRows::addRow(check(), device, kortan, queued);
        const QString lockSql =
            wholeTable ? QStringLiteral("LOCK TABLE \"TaskTable\" IN ACCESS EXCLUSIVE MODE")
                       : QStringLiteral("SELECT 1 FROM \"TaskTable\" WHERE \"Id\" = %1 FOR UPDATE").arg(row);

        const Answer locked = whileLocked(lockSql, [&] { return post(gettask(kortan, json)); });
        expectAnswer(locked, "ERROR", 132, "<DateTime>*");
        QCOMPARE(TaskRows::tasks(check(), row), queued);

        const Answer after = post(gettask(kortan, json));
        QVERIFY2(after.finished, after.raw.constData());
        if (json) {
            QCOMPARE(after.code(), 0);
            const QJsonArray data = after.json.value("data").toArray();
            QCOMPARE(data.size(), 1);
            QCOMPARE(data.at(0).toObject().value("task").toArray().at(0).toObject().value("id").toInt(), 7);
        } else {
            // The frame, code 0, the meter's address, task 7, command 4.
            const QByteArray task = "<BIN>" + QByteArray(2, '\0') + addressOf(ident) + QByteArray::fromHex("0700000004");
            QVERIFY2(after.raw.contains(task), after.raw.toHex().constData());
        }
        QVERIFY(TaskRows::tasks(check(), row).contains("\"state\":1"));
    }

    // taskresult's gettask that fails (another meter's row locked) answers the
    // failure; the result is stored, and its resend changes nothing more and
    // hands out the other meter's task after the lock.
    void taskresultThenGettaskLocked()
    {
        const QString kortan = QStringLiteral("41000001");
        const QString now = QDateTime::currentDateTimeUtc().toString("yyyy-MM-dd HH:mm:ss");
        const qint64 identA = seed->nextIdent();
        const qint64 rowA = TaskRows::addRow(
            check(), seed->device(seed->model(QStringLiteral("{}"))), kortan,
            QStringLiteral("[{\"dateStart\":\"%1\",\"flags\":1,\"id\":5,\"state\":1}]").arg(now));
        const QString queued =
            QStringLiteral("[{\"command\":4,\"dateStart\":\"%1\",\"id\":9,\"state\":0}]").arg(now);
        const qint64 rowB = TaskRows::addRow(check(), seed->device(seed->model(QStringLiteral("{}"))), kortan, queued);
        packets::Form result = packets::commandForm("taskresult", packets::taskResult(addressOf(identA), 5, 0));
        result.texts << qMakePair(QByteArray("KORTAN"), kortan.toUtf8())
                     << qMakePair(QByteArray("json"), QByteArray("1"));

        const Answer locked = whileLocked(QStringLiteral("SELECT 1 FROM \"TaskTable\" WHERE \"Id\" = %1 FOR UPDATE").arg(rowB),
                                          [&] { return post(result); });
        expectAnswer(locked, "ERROR", 132, "<DateTime>*");
        const QString done = TaskRows::tasks(check(), rowA);
        QVERIFY2(done.contains("\"state\":2"), qPrintable(done));
        QCOMPARE(TaskRows::tasks(check(), rowB), queued);

        const Answer after = post(result);
        expectAnswer(after, "TABLE", 0, "<DateTime>*");
        const QJsonObject device = after.json.value("data").toArray().at(0).toObject();
        QCOMPARE(device.value("task").toArray().at(0).toObject().value("id").toInt(), 9);
        QCOMPARE(TaskRows::tasks(check(), rowA), done);
    }

    // A devval whose technical parameters cannot be stored (their year's table
    // locked) answers that failure, 132, with the code of every block: the
    // blocks are stored all the same. A resend stores the technical values and
    // finds each block stored (28).
    void devvalTechnicalLocked()
    {
        const QDateTime t = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch() - 60, Qt::UTC);
        QList<qint64> devices;
        packets::Form form = devval(t, devices);
        const qint64 ident = seed->nextIdent();
        const qint64 gateway = seed->device(seed->model(QStringLiteral("{}")));
        form.texts << qMakePair(QByteArray("wmbMan"), QByteArray("QZV"))
                   << qMakePair(QByteArray("wmbId"), QByteArray::number(ident))
                   << qMakePair(QByteArray("wmbDev"), QByteArray("07"))
                   << qMakePair(QByteArray("wmbVer"), QByteArray("01"))
                   << qMakePair(QByteArray("RSSI"), QByteArray("-70"));
        const QString technicalRows = QStringLiteral("SELECT count(*) FROM \"TechnicalTable%1\" WHERE \"DeviceId\" = ?")
                                          .arg(QDate::currentDate().year());

        const Answer locked = whileLocked(
            QStringLiteral("LOCK TABLE \"TechnicalTable%1\" IN ACCESS EXCLUSIVE MODE").arg(QDate::currentDate().year()),
            [&] { return post(form); });
        expectAnswer(locked, "ERROR", 132, codes("0000 "));
        QCOMPARE(archiveRows(devices, t), requestCount);
        QCOMPARE(TestDb::scalar(check(), technicalRows, {gateway}).toInt(), 0);

        expectAnswer(post(form), "ERROR", 205, codes("001C "));
        QCOMPARE(archiveRows(devices, t), requestCount);
        QCOMPARE(TestDb::scalar(check(), technicalRows, {gateway}).toInt(), 1);
    }

    // A failed lookup of a meter is not "registered": rssival answers the
    // failure (132) before the block is kept, so that its resend keeps it once,
    // with the meter noted among the unregistered.
    void rssivalDeviceLookupLocked()
    {
        const qint64 ident = 49000000 + seed->nextIdent() % 1000000;
        const QByteArray block = packets::signalBlock(addressOf(ident), 0x21);
        const QString watchRows = QStringLiteral("SELECT count(*) FROM \"WatchTable\" WHERE \"JsonVal\"::text = ?");
        QStringList bytes;
        for (const char c : block)
            bytes << QString::number(quint8(c));
        const QString json = '[' + bytes.join(',') + ']';
        const QString noted = QStringLiteral("SELECT count(*) FROM \"TmpDevTable\" WHERE \"IdentNum\" = ?");

        const Answer locked = whileLocked(QStringLiteral("LOCK TABLE \"DeviceTable\" IN ACCESS EXCLUSIVE MODE"),
                                          [&] { return post(packets::commandForm("rssival", block)); });
        expectAnswer(locked, "ERROR", 132, "<DateTime>*");
        QCOMPARE(TestDb::scalar(check(), watchRows, {json}).toInt(), 0);
        QCOMPARE(TestDb::scalar(check(), noted, {ident}).toInt(), 0);

        expectAnswer(post(packets::commandForm("rssival", block)), "OK", 0, "<DateTime>*");
        QCOMPARE(TestDb::scalar(check(), watchRows, {json}).toInt(), 1);
        QCOMPARE(TestDb::scalar(check(), noted, {ident}).toInt(), 1);
    }
};

QTEST_GUILESS_MAIN(TestLockWaits)
#include "tst_lock_waits.moc"
