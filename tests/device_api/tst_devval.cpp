// "devval" end to end: the built device program run as a CGI script with a
// multipart body whose "DATA" part holds framed wireless M-Bus packets, against
// the throwaway PostgreSQL; what it stores is read back from the tables.
#include <QtTest>
#include <QDirIterator>
#include <QJsonArray>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>

#include <sys/stat.h>

#include "common/builders.h"
#include "common/cgirun.h"
#include "common/test_logs.h"
#include "common/testdb.h"
#include "device_env.h"
#include "devval_packets.h"

using devtest::Answer;
using packets::Crc;
using packets::Form;

namespace {

const char *const checkConnection = "devval_check";

// Whole seconds: the packets carry no milliseconds.
QDateTime wholeSecond(const QDateTime &t)
{
    return QDateTime::fromSecsSinceEpoch(t.toSecsSinceEpoch(), Qt::UTC);
}

QByteArray volumeJson(const QString &val)
{
    return "[{\"edId\":10,\"postfixNum\":0,\"prefixNum\":0,\"titleId\":44,\"val\":\"" + val.toUtf8() + "\"}]";
}

} // namespace

class TestDevval : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QString dbName;
    QString program;
    quint32 nextIdent = 10000001;  // decimal; sent as its BCD digits

    QSqlDatabase check() const { return QSqlDatabase::database(QLatin1String(checkConnection)); }

    Answer run(const Form &form, const QString &query = QString(), const QString &programPath = QString())
    {
        return devtest::postForm(programPath.isEmpty() ? program : programPath, form, query);
    }
    // A devval request with these blocks; "AllErrors" asks for the block codes.
    Answer devval(const QByteArray &data, bool allErrors = true,
                  const QList<QPair<QByteArray, QByteArray>> &more = {})
    {
        Form form;
        form.texts << qMakePair(QByteArray("CMD"), QByteArray("devval"));
        if (allErrors)
            form.texts << qMakePair(QByteArray("AllErrors"), QByteArray("1"));
        form.texts += more;
        form.data = data;
        return run(form);
    }

    // The program laid out with statements that give up after one second.
    QString impatientProgram() { return devtest::impatientProgram(dir.path() + QStringLiteral("/slow"), dbName); }

    QVariant scalar(const QString &sql, const QVariantList &values = {}) { return TestDb::scalar(check(), sql, values); }
    bool exec(const QString &sql, const QVariantList &values = {}) { return TestDb::exec(check(), sql, values); }

    // A fresh address: its BCD identification number.
    quint32 newIdent() { return QString::number(nextIdent++).toUInt(nullptr, 16); }
    static qint64 identNumber(quint32 bcd) { return QString::number(bcd, 16).toLongLong(); }

    // Registers the device "QZV", `ident`, version 1, `devType`; its "Id".
    qint64 registerDevice(quint32 ident, quint8 devType = 7, int connectType = 0)
    {
        return scalar("INSERT INTO \"DeviceTable\" (\"DevType\", \"ManId\", \"IdentNum\", \"Ver\", \"ModelId\", "
                      "\"ConnectType\") VALUES (?, 'QZV', ?, 1, 0, ?) RETURNING \"Id\"",
                      {int(devType), identNumber(ident), connectType})
            .toLongLong();
    }
    static QByteArray addressOf(quint32 ident, quint8 devType = 7) { return packets::address("QZV", ident, 1, devType); }

    static QString archive(const QDateTime &t) { return QStringLiteral("ArchiveTable%1").arg(t.date().year()); }
    // "ArcDate | JsonVal | JsonErr" of each archive row of a device, oldest first.
    QStringList archiveRows(qint64 deviceId, const QDateTime &t)
    {
        QSqlQuery q(check());
        q.prepare("SELECT to_char(\"ArcDate\", 'YYYY-MM-DD HH24:MI:SS') || ' | ' || \"JsonVal\"::text || ' | ' || "
                  "\"JsonErr\"::text FROM \""
                  + archive(t) + "\" WHERE \"DeviceId\"=? ORDER BY \"ArcDate\", \"Id\"");
        q.addBindValue(deviceId);
        QStringList rows;
        if (!q.exec())
            rows << q.lastError().text();
        while (q.next())
            rows << q.value(0).toString();
        return rows;
    }
    int archiveCount(qint64 deviceId, const QDateTime &t)
    {
        return scalar("SELECT count(*) FROM \"" + archive(t) + "\" WHERE \"DeviceId\"=?", {deviceId}).toInt();
    }
    int tmpCount(quint32 ident)
    {
        return scalar("SELECT count(*) FROM \"TmpDevTable\" WHERE \"IdentNum\"=?", {identNumber(ident)}).toInt();
    }

    // A current reading time, a minute in the past (seconds kept).
    static QDateTime recent() { return wholeSecond(QDateTime::currentDateTimeUtc().addSecs(-60)); }

    // `text` ending in '*' matches any rest.
    static void expectAnswer(const Answer &a, const QString &type, int code, const QString &text)
    {
        QVERIFY2(a.finished, a.raw.constData());
        QCOMPARE(a.type(), type);
        QCOMPARE(a.code(), code);
        if (text.endsWith('*'))
            QVERIFY2(a.text().startsWith(text.chopped(1)), qPrintable(a.text()));
        else
            QCOMPARE(a.text(), text);
    }
    static void expectOk(const Answer &a, const QString &text) { expectAnswer(a, "OK", 0, text); }
    static void expectError(const Answer &a, int code, const QString &text) { expectAnswer(a, "ERROR", code, text); }

private slots:
    void initTestCase()
    {
        QVERIFY(TestDb::available());
        QVERIFY(dir.isValid());
        QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);
        dbName = TestDb::create(QStringLiteral("devval"));
        QVERIFY(!dbName.isEmpty());
        const QString base = dir.path() + QStringLiteral("/main");
        QVERIFY(devtest::layoutPrograms(base, devtest::serverCnf(dbName, "log=true\ndbg=true\n"), dbName));
        program = base + QStringLiteral("/app/bin/device_api");
        QVERIFY(TestDb::open(dbName, QLatin1String(checkConnection)).isOpen());
        // The first request creates the schema.
        expectError(devval(QByteArray(3, '\x01')), 161, "<DateTime>*");
    }

    void cleanupTestCase()
    {
        check().close();
        QSqlDatabase::removeDatabase(QLatin1String(checkConnection));
    }

    void requestErrors_data()
    {
        QTest::addColumn<bool>("withData");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("code");
        QTest::newRow("no DATA") << false << QByteArray() << 156;
        QTest::newRow("one byte") << true << QByteArray(1, '\x0B') << 161;
        QTest::newRow("ten bytes") << true << QByteArray(10, '\x0B') << 161;
    }
    // Refused as a whole: no block codes, even when asked for.
    void requestErrors()
    {
        QFETCH(bool, withData);
        QFETCH(QByteArray, data);
        QFETCH(int, code);
        Form form;
        form.texts << qMakePair(QByteArray("CMD"), QByteArray("devval"))
                   << qMakePair(QByteArray("AllErrors"), QByteArray("1"));
        form.withData = withData;
        form.data = data;
        expectError(run(form), code, "<DateTime>*");
    }

    void allErrorsText_data()
    {
        QTest::addColumn<QByteArrayList>("parts");  // "AllErrors" form parts (0 or 1)
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("text");
        QTest::newRow("absent") << QByteArrayList{} << QString() << "<DateTime>*";
        QTest::newRow("set") << QByteArrayList{"1"} << QString() << "0000 ";
        // A form part of blanks is taken as "1"; an empty one is not sent at all.
        QTest::newRow("blanks") << QByteArrayList{"  "} << QString() << "0000 ";
        QTest::newRow("empty part") << QByteArrayList{""} << QString() << "<DateTime>*";
        QTest::newRow("present but empty") << QByteArrayList{} << "AllErrors=" << "<DateTime>*";
        QTest::newRow("in the query string") << QByteArrayList{} << "AllErrors=yes" << "0000 ";
    }
    void allErrorsText()
    {
        QFETCH(QByteArrayList, parts);
        QFETCH(QString, query);
        QFETCH(QString, text);
        const quint32 ident = newIdent();
        registerDevice(ident);
        Form form;
        form.texts << qMakePair(QByteArray("CMD"), QByteArray("devval"));
        for (const QByteArray &part : parts)
            form.texts << qMakePair(QByteArray("AllErrors"), part);
        form.data = packets::block(addressOf(ident), packets::dateTimeRecord(recent()) + packets::volumeRecord(4));
        expectOk(run(form, query), text);
    }

    void oneBlockStoredAndReadBack()
    {
        const quint32 ident = newIdent();
        const qint64 id = registerDevice(ident);
        const QDateTime t = recent();
        const QByteArray records =
            packets::dateTimeRecord(t) + packets::volumeRecord(12345) + packets::flagsRecord(0x0201);
        expectOk(devval(packets::block(addressOf(ident), records), false), "<DateTime>*");
        QCOMPARE(archiveRows(id, t),
                 QStringList{TestRecords::text(t) + " | " + volumeJson("12.345")
                             + " | [{\"errorCode\":258,\"postfixNum\":0,\"prefixNum\":0}]"});
        // Nothing under unregistered devices, no technical row.
        QCOMPARE(tmpCount(ident), 0);
        QCOMPARE(scalar(QStringLiteral("SELECT count(*) FROM \"TechnicalTable%1\" WHERE \"DeviceId\"=?")
                            .arg(t.date().year()),
                        {id})
                     .toInt(),
                 0);
    }

    // The first row of a device and minute wins; the repeat is refused with 28.
    void sameRequestTwice()
    {
        const quint32 ident = newIdent();
        const qint64 id = registerDevice(ident);
        const QDateTime t = recent();
        const QByteArray data =
            packets::block(addressOf(ident), packets::dateTimeRecord(t) + packets::volumeRecord(700));
        expectOk(devval(data), "0000 ");
        expectError(devval(data), 205, "001C ");
        QCOMPARE(archiveCount(id, t), 1);
    }

    // A database that keeps a statement waiting longer than "query_timeout"
    // fails the block (here the lock of the device's row is held elsewhere):
    // an error answer with the block's code, nothing stored, never an OK.
    void stalledDatabaseFailsTheBlock()
    {
        const auto restore = qScopeGuard([this, normal = program] { program = normal; });
        program = impatientProgram();
        QVERIFY(!program.isEmpty());
        const quint32 ident = newIdent();
        const qint64 id = registerDevice(ident);
        const QDateTime t = recent();
        const QByteArray data =
            packets::block(addressOf(ident), packets::dateTimeRecord(t) + packets::volumeRecord(701));
        QVERIFY(exec("SELECT pg_advisory_lock(?)", {id}));
        const Answer stalled = devval(data);
        QVERIFY(exec("SELECT pg_advisory_unlock(?)", {id}));
        expectError(stalled, 205, "001E ");
        QCOMPARE(archiveCount(id, t), 0);
        expectOk(devval(data), "0000 ");
        QCOMPARE(archiveCount(id, t), 1);
    }

    void unkeptUnregisteredReading_data()
    {
        QTest::addColumn<QString>("fault");   // "locked": "TmpDevTable" locked elsewhere; "lost": the connection ends
        QTest::addColumn<QString>("blocks");  // 'r' a registered meter, 'u' the unregistered one
        QTest::addColumn<QString>("codes");   // the codes of the request meeting the fault
        QTest::addColumn<QString>("resent");  // the codes of the same request afterwards
        // The request's clean-up of the table waits out "query_timeout" first, and
        // then nothing more is sent: 26 for every block, its device not looked up.
        QTest::newRow("locked, between registered ones") << "locked" << "rur" << "001A 001A 001A " << "0000 001B 0000 ";
        QTest::newRow("locked, first") << "locked" << "urr" << "001A 001A 001A " << "001B 0000 0000 ";
        QTest::newRow("locked, last") << "locked" << "rru" << "001A 001A 001A " << "0000 0000 001B ";
        QTest::newRow("locked, alone") << "locked" << "u" << "001A " << "001B ";
        // Without a connection nothing of the request is kept: 22 for every block.
        QTest::newRow("lost, between registered ones") << "lost" << "rur" << "0016 0016 0016 " << "0000 001B 0000 ";
        QTest::newRow("lost, alone") << "lost" << "u" << "0016 " << "001B ";
    }
    // A reading of an unregistered meter that "TmpDevTable" cannot take (the
    // table locked elsewhere past "query_timeout", or the connection lost while
    // it is written) is not answered as kept: it fails as a registered meter's
    // reading fails, and each block's code tells what was kept (nothing: the
    // blocks share one transaction, and a request whose statement waited out
    // its time sends no more). Sent again afterwards, it is kept and answered 27.
    void unkeptUnregisteredReading()
    {
        QFETCH(QString, fault);
        QFETCH(QString, blocks);
        QFETCH(QString, codes);
        QFETCH(QString, resent);
        const auto restore = qScopeGuard([this, normal = program] { program = normal; });
        program = impatientProgram();
        QVERIFY(!program.isEmpty());
        const QDateTime t = recent();
        const quint32 unknown = newIdent();
        QList<qint64> registered;
        QByteArray data;
        for (const QChar kind : blocks) {
            const bool unregistered = kind == QLatin1Char('u');
            const quint32 ident = unregistered ? unknown : newIdent();
            if (!unregistered)
                registered << registerDevice(ident);
            data += packets::block(addressOf(ident), packets::dateTimeRecord(t) + packets::volumeRecord(unregistered ? 2345 : 1));
        }
        // Each registered meter's reading, once.
        const auto registeredRows = [&] {
            QStringList rows;
            for (const qint64 id : registered)
                rows += archiveRows(id, t);
            return rows;
        };
        QStringList kept;
        for (int i = 0; i < registered.size(); ++i)
            kept << TestRecords::text(t) + " | " + volumeJson("0.001") + " | []";

        Answer a;
        if (fault == "locked") {
            QVERIFY(check().transaction());
            QVERIFY(exec("LOCK TABLE \"TmpDevTable\" IN ACCESS EXCLUSIVE MODE"));
            a = devval(data);
            QVERIFY(check().rollback());
        } else {
            // The server ends the connection that inserts the row.
            QVERIFY(exec("CREATE FUNCTION end_connection() RETURNS trigger LANGUAGE plpgsql AS "
                         "$$BEGIN PERFORM pg_terminate_backend(pg_backend_pid()); RETURN NEW; END$$"));
            QVERIFY(exec("CREATE TRIGGER end_connection BEFORE INSERT ON \"TmpDevTable\" FOR EACH ROW "
                         "EXECUTE FUNCTION end_connection()"));
            a = devval(data);
            QVERIFY(exec("DROP TRIGGER end_connection ON \"TmpDevTable\""));
            QVERIFY(exec("DROP FUNCTION end_connection()"));
        }
        expectError(a, 205, codes);
        QCOMPARE(registeredRows(), QStringList());
        QCOMPARE(tmpCount(unknown), 0);

        expectError(devval(data), 205, resent);
        QCOMPARE(registeredRows(), kept);
        QCOMPARE(scalar("SELECT \"ManId\" || '/' || \"DevType\" || '/' || \"Ver\" || ' | ' || "
                        "to_char(\"ArcDate\", 'YYYY-MM-DD HH24:MI:SS') || ' | ' || \"JsonVal\"::text FROM \"TmpDevTable\" "
                        "WHERE \"IdentNum\"=?",
                        {identNumber(unknown)})
                     .toString(),
                 "QZV/7/1 | " + TestRecords::text(t) + " | " + volumeJson("2.345"));
    }

    // An identification number with a digit above 9 is refused at the address
    // (15): such a meter's reading can never be kept in "TmpDevTable", and no
    // resend is asked for.
    void nonDecimalIdentKeptNowhere()
    {
        const quint32 ident = newIdent();
        const qint64 id = registerDevice(ident);
        const QDateTime t = recent();
        const QByteArray records = packets::dateTimeRecord(t) + packets::volumeRecord(6);
        const int tmpBefore = scalar("SELECT count(*) FROM \"TmpDevTable\"").toInt();
        expectError(devval(packets::block(addressOf(0x1234ABCD), records) + packets::block(addressOf(ident), records)),
                    205, "000F 0000 ");
        QCOMPARE(scalar("SELECT count(*) FROM \"TmpDevTable\"").toInt(), tmpBefore);
        QCOMPARE(archiveCount(id, t), 1);
    }

    void crcOrders_data()
    {
        QTest::addColumn<int>("order");
        QTest::addColumn<bool>("stored");
        QTest::addColumn<QString>("text");
        QTest::newRow("most significant byte first") << int(Crc::MsbFirst) << true << "0000 ";
        QTest::newRow("least significant byte first") << int(Crc::LsbFirst) << true << "0000 ";
        QTest::newRow("wrong in both orders") << int(Crc::Wrong) << false << "00A2 ";
    }
    void crcOrders()
    {
        QFETCH(int, order);
        QFETCH(bool, stored);
        QFETCH(QString, text);
        const quint32 ident = newIdent();
        const qint64 id = registerDevice(ident);
        const QDateTime t = recent();
        const Answer a = devval(packets::block(addressOf(ident), packets::dateTimeRecord(t) + packets::volumeRecord(1),
                                               Crc(order)));
        if (stored)
            expectOk(a, text);
        else
            expectError(a, 205, text);
        QCOMPARE(archiveCount(id, t), stored ? 1 : 0);
    }

    void twoBlocksOneBad_data()
    {
        QTest::addColumn<bool>("badFirst");
        QTest::addColumn<QString>("text");
        QTest::newRow("bad first") << true << "00A2 0000 ";
        QTest::newRow("bad second") << false << "0000 00A2 ";
    }
    // A bad block costs only itself: the good one is stored, before or after it.
    void twoBlocksOneBad()
    {
        QFETCH(bool, badFirst);
        QFETCH(QString, text);
        const quint32 good = newIdent();
        const quint32 bad = newIdent();
        const qint64 goodId = registerDevice(good);
        const qint64 badId = registerDevice(bad);
        const QDateTime t = recent();
        const QByteArray records = packets::dateTimeRecord(t) + packets::volumeRecord(42);
        const QByteArray goodBlock = packets::block(addressOf(good), records);
        const QByteArray badBlock = packets::block(addressOf(bad), records, Crc::Wrong);
        expectError(devval(badFirst ? badBlock + goodBlock : goodBlock + badBlock), 205, text);
        QCOMPARE(archiveRows(goodId, t), QStringList{TestRecords::text(t) + " | " + volumeJson("0.042") + " | []"});
        QCOMPARE(archiveCount(badId, t), 0);
    }

    void oneBlockFailsBetweenGoodOnes_data()
    {
        QTest::addColumn<QString>("middle");
        QTest::addColumn<QString>("text");
        QTest::newRow("duplicate of a stored reading") << "duplicate" << "0000 001C 0000 ";
        QTest::newRow("bad CRC") << "crc" << "0000 00A2 0000 ";
        QTest::newRow("unregistered device") << "unregistered" << "0000 001B 0000 ";
        QTest::newRow("insert refused by the database") << "refused" << "0000 0084 0000 ";
    }
    // All blocks go in one transaction: a block that fails between good ones,
    // even by a failing statement, keeps its own code and costs only itself.
    void oneBlockFailsBetweenGoodOnes()
    {
        QFETCH(QString, middle);
        QFETCH(QString, text);
        const quint32 first = newIdent();
        const quint32 last = newIdent();
        const quint32 other = newIdent();
        const qint64 firstId = registerDevice(first);
        const qint64 lastId = registerDevice(last);
        const qint64 otherId = middle == "unregistered" ? -1 : registerDevice(other);
        const QDateTime t = recent();
        const auto blockOf = [&](quint32 ident, int litres, Crc crc = Crc::MsbFirst) {
            return packets::block(addressOf(ident), packets::dateTimeRecord(t) + packets::volumeRecord(litres), crc);
        };
        QString refusedTrigger;
        if (middle == "duplicate") {
            expectOk(devval(blockOf(other, 5)), "0000 ");
        } else if (middle == "refused") {
            refusedTrigger = QStringLiteral("refuse_%1").arg(otherId);
            QVERIFY(exec("CREATE FUNCTION " + refusedTrigger + "() RETURNS trigger LANGUAGE plpgsql AS "
                         "$$BEGIN RAISE EXCEPTION 'refused'; END$$"));
            QVERIFY(exec("CREATE TRIGGER " + refusedTrigger + " BEFORE INSERT ON \"" + archive(t)
                         + "\" FOR EACH ROW WHEN (NEW.\"DeviceId\" = " + QString::number(otherId) + ") EXECUTE FUNCTION "
                         + refusedTrigger + "()"));
        }
        const QByteArray data =
            blockOf(first, 1) + blockOf(other, 2, middle == "crc" ? Crc::Wrong : Crc::MsbFirst) + blockOf(last, 3);
        const Answer a = devval(data);
        if (!refusedTrigger.isEmpty()) {
            QVERIFY(exec("DROP TRIGGER " + refusedTrigger + " ON \"" + archive(t) + "\""));
            QVERIFY(exec("DROP FUNCTION " + refusedTrigger + "()"));
        }
        expectError(a, 205, text);
        QCOMPARE(archiveRows(firstId, t), QStringList{TestRecords::text(t) + " | " + volumeJson("0.001") + " | []"});
        QCOMPARE(archiveRows(lastId, t), QStringList{TestRecords::text(t) + " | " + volumeJson("0.003") + " | []"});
        if (middle == "duplicate")
            QCOMPARE(archiveRows(otherId, t), QStringList{TestRecords::text(t) + " | " + volumeJson("0.005") + " | []"});
        else if (middle == "unregistered")
            QCOMPARE(tmpCount(other), 1);
        else
            QCOMPARE(archiveCount(otherId, t), 0);
    }

    // Rows of one request are stored in its order: of two readings of a meter
    // in one minute the first is kept and the second answers 28.
    void sameMinuteTwiceInOneRequest()
    {
        const quint32 a = newIdent();
        const quint32 b = newIdent();
        const qint64 aId = registerDevice(a);
        const qint64 bId = registerDevice(b);
        const QDateTime r = recent();
        const QDateTime t(r.date(), QTime(r.time().hour(), r.time().minute(), 0), Qt::UTC);
        const auto blockOf = [&](quint32 ident, const QDateTime &at, int litres) {
            return packets::block(addressOf(ident), packets::dateTimeRecord(at) + packets::volumeRecord(litres));
        };
        const Answer answer = devval(blockOf(a, t, 1) + blockOf(b, t, 2) + blockOf(a, t.addSecs(10), 3)
                                     + blockOf(a, t.addSecs(-60), 4));
        expectError(answer, 205, "0000 0000 001C 0000 ");
        QCOMPARE(archiveRows(aId, t), (QStringList{TestRecords::text(t.addSecs(-60)) + " | " + volumeJson("0.004") + " | []",
                                                   TestRecords::text(t) + " | " + volumeJson("0.001") + " | []"}));
        QCOMPARE(archiveRows(bId, t), QStringList{TestRecords::text(t) + " | " + volumeJson("0.002") + " | []"});
    }

    // When the one COMMIT fails, nothing of the request is kept and every block
    // that was to be stored answers 132, the unregistered meter's too; the
    // others keep their codes, a block without readings (nothing to store) too.
    void failedCommitFailsEveryStoredBlock()
    {
        const quint32 first = newIdent();
        const quint32 second = newIdent();
        const quint32 unknown = newIdent();
        const quint32 empty = newIdent();
        const qint64 firstId = registerDevice(first);
        const qint64 secondId = registerDevice(second);
        const qint64 emptyId = registerDevice(empty);
        const QDateTime t = recent();
        const auto blockOf = [&](quint32 ident, int litres, Crc crc = Crc::MsbFirst) {
            return packets::block(addressOf(ident), packets::dateTimeRecord(t) + packets::volumeRecord(litres), crc);
        };
        // A check deferred to the COMMIT refuses the second device's row.
        const QString name = QStringLiteral("refuse_at_commit_%1").arg(secondId);
        QVERIFY(exec("CREATE FUNCTION " + name + "() RETURNS trigger LANGUAGE plpgsql AS "
                     "$$BEGIN RAISE EXCEPTION 'refused at commit'; END$$"));
        QVERIFY(exec("CREATE CONSTRAINT TRIGGER " + name + " AFTER INSERT ON \"" + archive(t)
                     + "\" DEFERRABLE INITIALLY DEFERRED FOR EACH ROW WHEN (NEW.\"DeviceId\" = "
                     + QString::number(secondId) + ") EXECUTE FUNCTION " + name + "()"));
        const QByteArray noReadings = packets::block(addressOf(empty), packets::dateTimeRecord(t));
        const Answer a = devval(blockOf(first, 1) + blockOf(second, 2) + blockOf(first, 3, Crc::Wrong) + blockOf(unknown, 4)
                                + noReadings);
        QVERIFY(exec("DROP TRIGGER " + name + " ON \"" + archive(t) + "\""));
        QVERIFY(exec("DROP FUNCTION " + name + "()"));
        expectError(a, 205, "0084 0084 00A2 0084 0000 ");
        QCOMPARE(archiveCount(emptyId, t), 0);
        QCOMPARE(archiveCount(firstId, t), 0);
        QCOMPARE(archiveCount(secondId, t), 0);
        QCOMPARE(tmpCount(unknown), 0);
        // Nothing is left held: the same request goes through now.
        expectError(devval(blockOf(first, 1) + blockOf(second, 2) + blockOf(unknown, 4)), 205, "0000 0000 001B ");
        QCOMPARE(archiveCount(firstId, t), 1);
        QCOMPARE(archiveCount(secondId, t), 1);
        QCOMPARE(tmpCount(unknown), 1);
    }

    // Requests with the same readings in different block orders, all at once:
    // one row per device and minute, each stored by exactly one of them, and no
    // request fails otherwise (the locks of all devices come in one order).
    void sameBlocksFromManyProcesses()
    {
        const int devices = 4;
        const int processes = 8;
        QList<quint32> idents;
        QList<qint64> ids;
        for (int i = 0; i < devices; ++i) {
            idents << newIdent();
            ids << registerDevice(idents.last());
        }
        const QDateTime t = recent();
        std::vector<std::unique_ptr<QProcess>> running;
        for (int p = 0; p < processes; ++p) {
            QByteArray data;
            for (int i = 0; i < devices; ++i) {
                const int d = p % 2 ? devices - 1 - i : (i + p) % devices;
                data += packets::block(addressOf(idents.at(d)), packets::dateTimeRecord(t) + packets::volumeRecord(d));
            }
            Form form;
            form.texts << qMakePair(QByteArray("CMD"), QByteArray("devval"))
                       << qMakePair(QByteArray("AllErrors"), QByteArray("1"));
            form.data = data;
            running.push_back(devtest::startForm(program, form));
            QVERIFY(running.back());
        }
        QMap<QString, int> codes;
        for (auto &process : running) {
            const Answer a = devtest::answerOf(CgiRun::finish(*process));
            QVERIFY2(a.finished, a.raw.constData());
            for (const QString &code : a.text().split(' ', Qt::SkipEmptyParts))
                codes[code] += 1;
        }
        QCOMPARE(codes.value("0000"), devices);
        QCOMPARE(codes.value("001C"), devices * (processes - 1));
        QCOMPARE(codes.size(), 2);
        for (const qint64 id : ids)
            QCOMPARE(archiveCount(id, t), 1);
    }

    void blockErrors_data()
    {
        QTest::addColumn<QByteArray>("tail");  // after one good block
        QTest::addColumn<QString>("text");
        QTest::newRow("5 trailing bytes") << QByteArray(5, '\x20') << "0000 00A1 ";
        QTest::newRow("12 trailing bytes") << QByteArray(12, '\x20') << "0000 00A1 ";
        // L = 10: too short to hold an address and a record.
        QTest::newRow("length 10") << QByteArray("\x0A\x00", 2) + QByteArray(12, '\x01') << "0000 00A7 ";
        // L = 200 with far fewer bytes behind it.
        QTest::newRow("length past the end") << QByteArray("\xC8\x00", 2) + QByteArray(20, '\x01') << "0000 00A7 ";
    }
    void blockErrors()
    {
        QFETCH(QByteArray, tail);
        QFETCH(QString, text);
        const quint32 ident = newIdent();
        const qint64 id = registerDevice(ident);
        const QDateTime t = recent();
        const QByteArray data =
            packets::block(addressOf(ident), packets::dateTimeRecord(t) + packets::volumeRecord(5)) + tail;
        expectError(devval(data), 205, text);
        QCOMPARE(archiveCount(id, t), 1);
    }

    void noDateRecord()
    {
        const quint32 ident = newIdent();
        const qint64 id = registerDevice(ident);
        expectError(devval(packets::block(addressOf(ident), packets::volumeRecord(77))), 205, "00B6 ");
        QCOMPARE(scalar("SELECT count(*) FROM \"" + archive(QDateTime::currentDateTimeUtc()) + "\" WHERE \"DeviceId\"=?",
                        {id})
                     .toInt(),
                 0);
    }

    void timeLimits_data()
    {
        QTest::addColumn<bool>("back");     // six months back, else ahead
        QTest::addColumn<bool>("inside");   // the last second inside the limit, else the first outside
        QTest::addColumn<QString>("text");
        QTest::newRow("300 s ahead") << false << true << "0000 ";
        QTest::newRow("301 s ahead") << false << false << "007D ";
        QTest::newRow("6 months back") << true << true << "0000 ";
        QTest::newRow("6 months and 1 s back") << true << false << "0077 ";
    }
    // The program's clock runs on while it starts: each case is judged only when
    // the request ran within the second that its packet was built in.
    void timeLimits()
    {
        QFETCH(bool, back);
        QFETCH(bool, inside);
        QFETCH(QString, text);
        for (int attempt = 0; attempt < 6; ++attempt) {
            // Start right after a second begins.
            QThread::msleep(1000 - QDateTime::currentMSecsSinceEpoch() % 1000 + 5);
            const QDateTime t0 = QDateTime::currentDateTimeUtc();
            const QDateTime second = wholeSecond(t0);
            // Ahead: accepted while time <= now + 300 s. Back: accepted while
            // time >= now - 6 months, so the last second inside is the next one.
            const QDateTime t = back ? (inside ? second.addSecs(1) : second).addMonths(-6).addSecs(inside ? 0 : -1)
                                     : second.addSecs(inside ? 300 : 301);
            const quint32 ident = newIdent();
            const qint64 id = registerDevice(ident);
            const Answer a = devval(packets::block(addressOf(ident), packets::dateTimeRecord(t) + packets::volumeRecord(9)));
            if (QDateTime::currentDateTimeUtc() >= second.addSecs(1))
                continue;  // undecided: the program may have seen the next second
            if (inside)
                expectOk(a, text);
            else
                expectError(a, 205, text);
            QCOMPARE(archiveCount(id, t), inside ? 1 : 0);
            return;
        }
        QSKIP("no request finished within one second of the clock");
    }

    // Kept for later registration, but the block does not count as stored.
    void unregisteredDevice()
    {
        const quint32 ident = newIdent();
        const QDateTime t = recent();
        expectError(devval(packets::block(addressOf(ident), packets::dateTimeRecord(t) + packets::volumeRecord(3210))),
                    205, "001B ");
        QCOMPARE(scalar("SELECT \"ManId\" || '/' || \"DevType\" || '/' || \"Ver\" || ' | ' || "
                        "to_char(\"ArcDate\", 'YYYY-MM-DD HH24:MI:SS') || ' | ' || \"JsonVal\"::text FROM \"TmpDevTable\" "
                        "WHERE \"IdentNum\"=?",
                        {identNumber(ident)})
                     .toString(),
                 "QZV/7/1 | " + TestRecords::text(t) + " | " + volumeJson("3.210"));
        // Stale packets of unknown devices are not kept at all.
        const quint32 stale = newIdent();
        expectError(devval(packets::block(addressOf(stale), packets::dateTimeRecord(recent().addMonths(-7))
                                                                + packets::volumeRecord(1))),
                    205, "0077 ");
        QCOMPARE(tmpCount(stale), 0);
    }

    // The counts of a master are stored as readings of the meters on its inputs.
    void masterPulseChannels()
    {
        const quint32 masterIdent = newIdent();
        const qint64 master = registerDevice(masterIdent, 0, 1);
        const qint64 meterA = registerDevice(newIdent());
        const qint64 meterB = registerDevice(newIdent());
        const auto channel = [&](qint64 meter, int input, const QByteArray &json) {
            return exec("INSERT INTO \"ConcTable\" (\"MasterId\", \"DeviceId\", \"Channel\", \"JsonData\") "
                        "VALUES (?, ?, ?, ?::json)",
                        {master, meter, input, QString::fromUtf8(json)});
        };
        QVERIFY(channel(meterA, 1,
                        "{\"imp\":[{\"postfixNum\":0,\"impW\":0.01,\"startVal\":100,\"edId\":10,\"titleId\":44}]}"));
        QVERIFY(channel(meterB, 2,
                        "{\"imp\":[{\"impW\":0.001,\"startVal\":5.5,\"edId\":10,\"titleId\":44},"
                        "{\"postfixNum\":1,\"impW\":1,\"startVal\":0}]}"));
        const QDateTime t = recent();
        const QByteArray records = packets::dateTimeRecord(t) + packets::pulseRecord(1, 1500)
                                   + packets::pulseRecord(2, 2000) + packets::pulseRecord(3, 99);
        expectOk(devval(packets::block(addressOf(masterIdent, 0), records)), "0000 ");
        QCOMPARE(archiveRows(meterA, t), QStringList{TestRecords::text(t) + " | " + volumeJson("115.0000") + " | []"});
        QCOMPARE(archiveRows(meterB, t), QStringList{TestRecords::text(t) + " | " + volumeJson("7.5000") + " | []"});
        QCOMPARE(archiveCount(master, t), 0);

        // A master without channel rows stores nothing anywhere.
        const quint32 loneIdent = newIdent();
        const qint64 lone = registerDevice(loneIdent, 0, 1);
        expectError(devval(packets::block(addressOf(loneIdent, 0), records)), 205, "001B ");
        QCOMPARE(archiveCount(lone, t), 0);
        QCOMPARE(tmpCount(loneIdent), 0);
    }

    void technicalParameters()
    {
        const quint32 ident = newIdent();
        const qint64 id = registerDevice(ident);
        const QDateTime t = recent();
        const QByteArray identHex = QByteArray::number(ident, 16);
        // A part name ends at its first double quote.
        const QByteArray injected = "x');DROP TABLE DeviceTable;--";
        const QDateTime before = wholeSecond(QDateTime::currentDateTimeUtc());
        const Answer a = devval(packets::block(addressOf(ident), packets::dateTimeRecord(t) + packets::volumeRecord(8)),
                                false,
                                {{"wmbMan", "QZV"},
                                 {"wmbId", identHex},
                                 {"wmbDev", "07"},
                                 {"wmbVer", "0x01"},
                                 {"RSSI", "-70"},
                                 {"Battery", "3.6"},
                                 {"HardVer", "1.2"},
                                 {injected, "'); DELETE FROM \"TechnicalTable\"; --"}});
        expectOk(a, "<DateTime>*");
        const QDateTime after = QDateTime::currentDateTimeUtc();
        // Named in ascending order; names and values stored as sent.
        QCOMPARE(scalar(QStringLiteral("SELECT \"JsonVal\"::text FROM \"TechnicalTable%1\" WHERE \"DeviceId\"=?")
                            .arg(before.date().year()),
                        {id})
                     .toString(),
                 QString::fromUtf8("[{\"edId\":0,\"postfixNum\":0,\"prefixNum\":0,\"titleId\":0,\"val\":\"Battery: 3.6\"},"
                                   "{\"edId\":0,\"postfixNum\":0,\"prefixNum\":0,\"titleId\":20,\"val\":\"1.2\"},"
                                   "{\"edId\":41,\"postfixNum\":0,\"prefixNum\":0,\"titleId\":27,\"val\":\"-70\"},"
                                   "{\"edId\":0,\"postfixNum\":0,\"prefixNum\":0,\"titleId\":0,"
                                   "\"val\":\"x');DROP TABLE DeviceTable;--: '); DELETE FROM "
                                   "\\\"TechnicalTable\\\"; --\"}]"));
        // Dated when received.
        const QDateTime techDate = TestRecords::utc(
            scalar(QStringLiteral("SELECT to_char(\"TechDate\", 'YYYY-MM-DD HH24:MI:SS') FROM \"TechnicalTable%1\" "
                                  "WHERE \"DeviceId\"=?")
                       .arg(before.date().year()),
                   {id})
                .toString());
        QVERIFY(techDate >= before);
        QVERIFY(techDate <= after);
        QCOMPARE(archiveCount(id, t), 1);
    }

    void technicalTexts_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QString>("stored");  // the value's text in the row; empty: refused with 208
        QTest::newRow("UTF-8 kept as sent") << QByteArray("Заметка") << QByteArray("ä €") << "Заметка: ä €";
        QTest::newRow("NUL in a value") << QByteArray("Note") << QByteArray("a\0b", 3) << "";
        QTest::newRow("NUL in a known field's value") << QByteArray("RSSI") << QByteArray("-70\0", 4) << "";
        QTest::newRow("byte not UTF-8 in a value") << QByteArray("Note") << QByteArray("a\xFF" "b") << "";
        QTest::newRow("overlong form in a value") << QByteArray("Note") << QByteArray("\xC0\xAF") << "";
        QTest::newRow("NUL in a name") << QByteArray("No\0te", 5) << QByteArray("1") << "";
        QTest::newRow("byte not UTF-8 in a name") << QByteArray("No\xFEte") << QByteArray("1") << "";
    }
    // A technical field is stored as the text it was sent as, or refused whole
    // with 208: no technical row of the request, its blocks stored as ever
    // (their own technical values too).
    void technicalTexts()
    {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, value);
        QFETCH(QString, stored);
        const quint32 ident = newIdent();
        const qint64 id = registerDevice(ident);
        const QDateTime t = recent();
        const Answer a = devval(packets::block(addressOf(ident), packets::dateTimeRecord(t) + packets::unknownRecord(5)
                                                                     + packets::volumeRecord(8)),
                                false,
                                {{"wmbMan", "QZV"},
                                 {"wmbId", QByteArray::number(ident, 16)},
                                 {"wmbDev", "07"},
                                 {"wmbVer", "01"},
                                 {"Battery", "3.6"},
                                 {name, value}});
        if (stored.isEmpty())
            expectError(a, 208, "<DateTime>*");
        else
            expectOk(a, "<DateTime>*");
        QCOMPARE(archiveRows(id, t), QStringList{TestRecords::text(t) + " | " + volumeJson("0.008") + " | []"});
        QStringList rows;
        QSqlQuery q(check());
        q.prepare(QStringLiteral("SELECT \"JsonVal\"::jsonb::text FROM \"TechnicalTable%1\" WHERE \"DeviceId\"=? "
                                 "ORDER BY \"TechDate\"")
                      .arg(QDateTime::currentDateTimeUtc().date().year()));
        q.addBindValue(id);
        QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
        while (q.next())
            rows << q.value(0).toString();
        const QString block = QStringLiteral(
            "[{\"val\": \"0x938001\", \"edId\": 0, \"titleId\": 48, \"prefixNum\": 0, \"postfixNum\": 0}, "
            "{\"val\": \"5\", \"edId\": 0, \"titleId\": 0, \"prefixNum\": 0, \"postfixNum\": 0}]");
        const QString battery =
            QStringLiteral("{\"val\": \"Battery: 3.6\", \"edId\": 0, \"titleId\": 0, \"prefixNum\": 0, \"postfixNum\": 0}");
        if (stored.isEmpty())
            QCOMPARE(rows, QStringList{block});
        else
            QCOMPARE(rows, (QStringList{block, QStringLiteral("[") + battery
                                                   + QStringLiteral(", {\"val\": \"") + stored
                                                   + QStringLiteral("\", \"edId\": 0, \"titleId\": 0, \"prefixNum\": 0, "
                                                                    "\"postfixNum\": 0}]")}));
    }

    // A megabyte of zero bytes is a quarter of a million bad blocks (let in by a
    // block bound that high), each of them logged: the log file stops at its
    // limit with one line about it, and the answer is the one given without a log.
    void logLimitOfOneRequest()
    {
        const qint64 limit = 256 * 1024;
        const QString quiet = dir.path() + QStringLiteral("/nolog");
        const QString capped = dir.path() + QStringLiteral("/capped");
        QVERIFY(devtest::layoutPrograms(quiet, devtest::serverCnf(dbName, "log=false\nmax_blocks=300000\n"), dbName));
        QVERIFY(devtest::layoutPrograms(
            capped,
            devtest::serverCnf(dbName, "log=true\ndbg=true\nmax_blocks=300000\nlog_max_size="
                                           + QByteArray::number(limit) + "\n"),
            dbName));
        Form form;
        form.texts << qMakePair(QByteArray("CMD"), QByteArray("devval"))
                   << qMakePair(QByteArray("AllErrors"), QByteArray("1"));
        form.data = QByteArray(1024 * 1024, '\0');

        const Answer expected = run(form, QString(), quiet + QStringLiteral("/app/bin/device_api"));
        const Answer got = run(form, QString(), capped + QStringLiteral("/app/bin/device_api"));
        QVERIFY2(expected.finished && got.finished, got.raw.left(300).constData());
        QCOMPARE(got.exitCode, expected.exitCode);
        QCOMPARE(got.type(), expected.type());
        QCOMPARE(got.code(), expected.code());
        QCOMPARE(expected.code(), 205);
        QCOMPARE(got.text(), expected.text());
        QCOMPARE(got.json.value("data"), expected.json.value("data"));
        QVERIFY(!got.json.isEmpty());

        QStringList logs;
        QDirIterator it(capped + QStringLiteral("/work/log"), {QStringLiteral("*.log")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            logs << it.next();
        QCOMPARE(logs.size(), 1);
        QFile file(logs.first());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY2(file.size() <= limit, qPrintable(QString::number(file.size())));
        const QString text = QString::fromUtf8(file.readAll());
        QCOMPARE(text.count(QString::fromUtf8("[wrn] Размер лог-файла достиг предела в %1 байт, дальнейшие записи пропущены.")
                                .arg(limit)),
                 1);
        QVERIFY(text.trimmed().split(QLatin1Char('\n')).last().contains(QString::fromUtf8("----- Окончание.")));
    }

    void technicalParametersRefused_data()
    {
        QTest::addColumn<QByteArrayList>("params");  // name, value, ...; "{ident}": the device's digits
        QTest::addColumn<int>("code");               // 0: accepted and stored
        // The obsolete whole address (manufacturer, number, type, version) wins over the four parts.
        QTest::newRow("DeviceId wins") << QByteArrayList{"DeviceId", "4756{ident}0701", "wmbMan", "QZVX"} << 0;
        QTest::newRow("DeviceId with type and version swapped") << QByteArrayList{"DeviceId", "4756{ident}0107"} << 27;
        QTest::newRow("hex with or without 0x, type cut to 8 bits")
            << QByteArrayList{"wmbMan", "QZV", "wmbId", "0x{ident}", "wmbDev", "107", "wmbVer", "1"} << 0;
        QTest::newRow("wmbMan missing") << QByteArrayList{"wmbId", "1", "wmbDev", "7", "wmbVer", "1"} << 10;
        QTest::newRow("wmbVer missing") << QByteArrayList{"wmbMan", "QZV", "wmbId", "1", "wmbDev", "7"} << 13;
        QTest::newRow("wmbMan of 4 letters") << QByteArrayList{"wmbMan", "QZVX"} << 14;
        QTest::newRow("identification not BCD")
            << QByteArrayList{"wmbMan", "QZV", "wmbId", "1234567A", "wmbDev", "7", "wmbVer", "1"} << 15;
        QTest::newRow("device not registered")
            << QByteArrayList{"wmbMan", "QZV", "wmbId", "99999999", "wmbDev", "7", "wmbVer", "1"} << 27;
    }
    // The blocks are stored; the answer is the code of the technical values,
    // with the blocks' codes as the text.
    void technicalParametersRefused()
    {
        QFETCH(QByteArrayList, params);
        QFETCH(int, code);
        const quint32 ident = newIdent();
        const qint64 id = registerDevice(ident);
        const QDateTime t = recent();
        const QByteArray digits = QByteArray::number(ident, 16).rightJustified(8, '0');
        QList<QPair<QByteArray, QByteArray>> more;
        for (int i = 0; i + 1 < params.size(); i += 2)
            more << qMakePair(params.at(i), QByteArray(params.at(i + 1)).replace("{ident}", digits));
        const Answer a =
            devval(packets::block(addressOf(ident), packets::dateTimeRecord(t) + packets::volumeRecord(8)), true, more);
        if (code == 0)
            expectOk(a, "0000 ");
        else
            expectError(a, code, "0000 ");
        QCOMPARE(archiveCount(id, t), 1);
        QCOMPARE(scalar(QStringLiteral("SELECT count(*) FROM \"TechnicalTable%1\" WHERE \"DeviceId\"=?")
                            .arg(QDateTime::currentDateTimeUtc().date().year()),
                        {id})
                     .toInt(),
                 code == 0 ? 1 : 0);
    }

    // A packet of technical values only: technical row and an archive row
    // without readings. When the technical row cannot be stored, the block
    // fails and keeps no archive row, so that its resend stores both.
    void technicalRecords()
    {
        const quint32 ident = newIdent();
        const qint64 id = registerDevice(ident);
        const QDateTime t = recent();
        const QByteArray data = packets::block(addressOf(ident), packets::dateTimeRecord(t) + packets::unknownRecord(5));
        expectOk(devval(data), "0000 ");
        QCOMPARE(archiveRows(id, t), QStringList{TestRecords::text(t) + " | [] | []"});
        QCOMPARE(scalar(QStringLiteral("SELECT \"JsonVal\"::text FROM \"TechnicalTable%1\" WHERE \"DeviceId\"=?")
                            .arg(t.date().year()),
                        {id})
                     .toString(),
                 QString("[{\"edId\":0,\"postfixNum\":0,\"prefixNum\":0,\"titleId\":48,\"val\":\"0x938001\"},"
                         "{\"edId\":0,\"postfixNum\":0,\"prefixNum\":0,\"titleId\":0,\"val\":\"5\"}]"));

        const quint32 other = newIdent();
        const qint64 otherId = registerDevice(other);
        const QString table = QStringLiteral("TechnicalTable%1").arg(t.date().year());
        QVERIFY(exec("CREATE FUNCTION refuse_tech() RETURNS trigger LANGUAGE plpgsql AS "
                     "$$BEGIN RAISE EXCEPTION 'refused'; END$$"));
        QVERIFY(exec("CREATE TRIGGER refuse BEFORE INSERT ON \"" + table + "\" FOR EACH ROW EXECUTE FUNCTION refuse_tech()"));
        const QByteArray refused = packets::block(addressOf(other), packets::dateTimeRecord(t)
                                                                    + packets::unknownRecord(6) + packets::volumeRecord(10));
        const Answer a = devval(refused);
        QVERIFY(exec("DROP TRIGGER refuse ON \"" + table + "\""));
        expectError(a, 205, "0084 ");
        QCOMPARE(archiveRows(otherId, t), QStringList());
        expectOk(devval(refused), "0000 ");
        QCOMPARE(archiveRows(otherId, t), QStringList{TestRecords::text(t) + " | " + volumeJson("0.010") + " | []"});
    }

    void kortanBinding_data()
    {
        QTest::addColumn<QByteArray>("number");
        QTest::addColumn<QString>("bound");
        QTest::newRow("eight digits") << QByteArray("12345678") << "12345678";
        QTest::newRow("hex") << QByteArray("0x1A2B3C") << "0x1A2B3C";
        QTest::newRow("plus sign") << QByteArray("+1234567") << "+1234567";
        QTest::newRow("negative") << QByteArray("-1234567") << "<none>";
        QTest::newRow("seven characters") << QByteArray("1234567") << "<none>";
        QTest::newRow("nine characters") << QByteArray("123456789") << "<none>";
        QTest::newRow("not a number") << QByteArray("1234567Z") << "<none>";
    }
    // A malformed number binds nothing and does not change the answer.
    void kortanBinding()
    {
        QFETCH(QByteArray, number);
        QFETCH(QString, bound);
        const quint32 ident = newIdent();
        const qint64 id = registerDevice(ident);
        const QDateTime t = recent();
        const QByteArray block = packets::block(addressOf(ident), packets::dateTimeRecord(t) + packets::volumeRecord(8));
        // Twice in one request: one binding row.
        const QByteArray second =
            packets::block(addressOf(ident), packets::dateTimeRecord(t.addSecs(-60)) + packets::volumeRecord(7));
        expectOk(devval(block + second, true, {{"KORTAN", number}}), "0000 0000 ");
        QCOMPARE(scalar("SELECT \"KortanNum\" FROM \"TaskTable\" WHERE \"DeviceId\"=?", {id}).toString(), bound);
        QCOMPARE(scalar("SELECT count(*) FROM \"TaskTable\" WHERE \"DeviceId\"=?", {id}).toInt(),
                 bound == "<none>" ? 0 : 1);
    }

    // A binding the database refuses leaves the answer as it is (the readings
    // are stored) and says so in the log; gettask then knows no device of
    // that concentrator.
    void kortanBindingRefused()
    {
        const quint32 ident = newIdent();
        const qint64 id = registerDevice(ident);
        const QDateTime t = recent();
        QVERIFY(exec("CREATE FUNCTION refuse_binding() RETURNS trigger LANGUAGE plpgsql AS "
                     "$$BEGIN RAISE EXCEPTION 'refused'; END$$"));
        QVERIFY(exec("CREATE TRIGGER refuse BEFORE INSERT OR UPDATE ON \"TaskTable\" FOR EACH ROW "
                     "EXECUTE FUNCTION refuse_binding()"));
        const QString logDir = dir.path() + QStringLiteral("/main/work/log");
        TestLogs::takeProgramLogs(logDir);
        const Answer a = devval(packets::block(addressOf(ident), packets::dateTimeRecord(t) + packets::volumeRecord(8)),
                                true, {{"KORTAN", "23456789"}});
        const QString log = TestLogs::takeProgramLogs(logDir);
        QVERIFY(exec("DROP TRIGGER refuse ON \"TaskTable\""));
        QVERIFY(exec("DROP FUNCTION refuse_binding()"));
        expectOk(a, "0000 ");
        QCOMPARE(archiveCount(id, t), 1);
        QCOMPARE(scalar("SELECT count(*) FROM \"TaskTable\" WHERE \"DeviceId\"=?", {id}).toInt(), 0);
        const QString line = QString::fromUtf8("][err] Ошибка при привязке приборов к концентратору 23456789.\n");
        QVERIFY2(log.contains(line), qPrintable(log));

        Form gettask;
        gettask.texts << qMakePair(QByteArray("CMD"), QByteArray("gettask"))
                      << qMakePair(QByteArray("KORTAN"), QByteArray("23456789"))
                      << qMakePair(QByteArray("json"), QByteArray("1"));
        gettask.withData = false;
        expectError(run(gettask), 295, "<DateTime>*");
    }
};

QTEST_GUILESS_MAIN(TestDevval)
#include "tst_devval.moc"
