// A technical row that cannot be stored, end to end through the built device
// program: a framed "devval" packet and a LoRa uplink of every payload format
// fail alike, keep no reading of their own, and their resend stores the whole.
// The technical table of the test's database refuses the rows of the devices
// listed in "refused_tech" by a trigger.
#include <QtTest>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <memory>

#include "common/lora_builders.h"
#include "common/lora_payloads.h"
#include "common/testdb.h"
#include "device_env.h"
#include "devval_packets.h"

using devtest::Answer;

namespace {

const char *const checkConnection = "technical_rule_check";
// What a payload is sent as: "devval" with a block of this kind, or a LoRa uplink of a format.
const int devvalOne = -1;
const int devvalBesideStored = -2;

// Two channels of a wireless M-Bus pulse counter, each with a volume and a
// record kept as technical values.
QByteArray channelRecords()
{
    return packets::volumeRecord(1200) + packets::unknownRecord(5)
           + lora::mbusRecord("\x84\x40", "\x13", packets::littleEndian(3400, 4))
           + lora::mbusRecord("\x81\x40", "\x93\x80\x01", "\x06");
}

} // namespace

class TestTechnicalRule : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QString program;
    std::unique_ptr<lora::Seed> seed;
    quint64 nextEui = 0x70B3D5C0DE100001ull;
    QDateTime t;  // the readings' time, also the uplinks' reception time

    QSqlDatabase check() const { return QSqlDatabase::database(QLatin1String(checkConnection)); }
    int count(const char *table, qint64 device)
    {
        return TestDb::scalar(check(),
                              QStringLiteral("SELECT count(*) FROM \"%1%2\" WHERE \"DeviceId\"=?")
                                  .arg(QLatin1String(table))
                                  .arg(t.date().year()),
                              {device})
            .toInt();
    }

    // One request of `kind`: its form, and the devices whose rows it stores.
    struct Request
    {
        packets::Form form;
        QList<qint64> devices;
    };

    Request build(int kind)
    {
        Request r;
        if (kind == devvalOne || kind == devvalBesideStored) {
            const qint64 model = seed->model(lora::Seed::formatJson(0));
            const auto block = [&](bool withTechnical, qint64 &id) {
                const quint32 bcd = QString::number(seed->nextIdent()).toUInt(nullptr, 16);
                id = seed->device(model);
                return packets::block(packets::address("QZV", bcd, 1, 7),
                                      packets::dateTimeRecord(t) + (withTechnical ? packets::unknownRecord(6) : QByteArray())
                                          + packets::volumeRecord(10));
            };
            qint64 id = -1;
            r.form.data = block(true, id);
            r.devices << id;
            // A block of another meter after it, its archive row stored in the
            // same statement as the failing block's.
            if (kind == devvalBesideStored) {
                qint64 other = -1;
                r.form.data += block(false, other);
            }
            r.form.texts << qMakePair(QByteArray("CMD"), QByteArray("devval"))
                         << qMakePair(QByteArray("AllErrors"), QByteArray("1"));
            return r;
        }

        const quint64 eui = nextEui++;
        QByteArray payload;
        switch (kind) {
        case 1:
            payload = packets::volumeRecord(2500) + packets::unknownRecord(5);
            break;
        case 2:
            payload = channelRecords();
            break;
        case 3:
        case 5:
            payload = lora::pulseCounter(t, 0x00, {1500});
            break;
        case 4:
        case 9:
            payload = lora::selvinMeter(t, 10000);
            break;
        case 6:
            payload = lora::luremWater(t, 1234567);
            break;
        case 7:
            payload = lora::heatMeter(t, 123456, 0);
            break;
        case 8:
            payload = lora::luremGas(1, t, 12345);
            break;
        }
        if (kind == 3 || kind == 5) {
            // The counter's pulses go to the meter on its input 1.
            const QString channelJson = QStringLiteral(
                "{\"imp\":[{\"postfixNum\":0,\"impW\":0.01,\"startVal\":100,\"edId\":10,\"titleId\":44}]}");
            const qint64 meter = seed->device(seed->model(lora::Seed::formatJson(kind)));
            seed->channel(meter, lora::devEuiText(eui), 0, 0, channelJson);
            r.devices << meter;
        } else {
            r.devices = seed->loraDevice(eui, kind, kind == 2 ? QList<int>{0, 1} : QList<int>{0});
        }
        r.form = lora::importForm(lora::uplink(eui, payload, t), "1");
        return r;
    }

    void refuse(const QList<qint64> &devices, bool refused)
    {
        for (const qint64 id : devices)
            QVERIFY(TestDb::exec(check(),
                                 refused ? QStringLiteral("INSERT INTO refused_tech VALUES (?)")
                                         : QStringLiteral("DELETE FROM refused_tech WHERE \"DeviceId\"=?"),
                                 {id}));
    }

    // "devval" answers ERROR 205 when a block failed; "importtarsa" with
    // "AllErrors" answers OK: both carry the codes as the text.
    static void expectCodes(int kind, const Answer &a, const QString &codes)
    {
        const bool failed = !QString(codes).remove(QStringLiteral("0000")).trimmed().isEmpty();
        const bool devval = kind < 0;
        devtest::expectAnswer(a, devval && failed ? "ERROR" : "OK", devval && failed ? 205 : 0, codes);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(TestDb::available());
        QVERIFY(dir.isValid());
        QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);
        const QString dbName = TestDb::create(QStringLiteral("technical_rule"));
        QVERIFY(!dbName.isEmpty());
        const QString base = dir.path() + QStringLiteral("/main");
        QVERIFY(devtest::layoutPrograms(base, devtest::serverCnf(dbName), dbName));
        program = base + QStringLiteral("/app/bin/device_api");
        // The first request creates the schema.
        devtest::expectAnswer(devtest::postForm(program, lora::importForm(QByteArray(3, '\x01'))), "ERROR", 161,
                              "<DateTime>*");
        QVERIFY(TestDb::open(dbName, QLatin1String(checkConnection)).isOpen());
        seed.reset(new lora::Seed(check(), 40000001));
        t = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch() - 60, Qt::UTC);

        QVERIFY(TestDb::exec(check(), "CREATE TABLE refused_tech (\"DeviceId\" bigint PRIMARY KEY)"));
        QVERIFY(TestDb::exec(check(), "CREATE FUNCTION refuse_tech() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN "
                                      "IF EXISTS (SELECT 1 FROM refused_tech r WHERE r.\"DeviceId\"=NEW.\"DeviceId\") "
                                      "THEN RAISE EXCEPTION 'technical row refused'; END IF; RETURN NEW; END$$"));
        QVERIFY(TestDb::exec(check(), QStringLiteral("CREATE TRIGGER refuse_tech BEFORE INSERT ON \"TechnicalTable%1\" "
                                                     "FOR EACH ROW EXECUTE FUNCTION refuse_tech()")
                                          .arg(t.date().year())));
    }

    void cleanupTestCase()
    {
        seed.reset();
        check().close();
        QSqlDatabase::removeDatabase(QLatin1String(checkConnection));
    }

    void lostTechnicalRow_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("refused");     // the codes while the technical rows are refused
        QTest::addColumn<QString>("resent");      // the codes of the same request once they are not
        QTest::addColumn<bool>("hasTechnical");   // the payload carries technical values
        // A lost technical row fails its block or uplink with the code of the
        // statement, and nothing of it stays; formats without technical values
        // are stored whole the first time.
        QTest::newRow("devval") << devvalOne << "0084 " << "0000 " << true;
        QTest::newRow("devval beside a stored block") << devvalBesideStored << "0084 0000 " << "0000 001C " << true;
        QTest::newRow("format 1, wireless M-Bus device") << 1 << "0084 " << "0000 " << true;
        QTest::newRow("format 2, wireless M-Bus pulse counter") << 2 << "0084 0084 " << "0000 0000 " << true;
        QTest::newRow("format 3, pulse counter") << 3 << "0000 " << "001C " << false;
        QTest::newRow("format 4, Selvin") << 4 << "0084 " << "0000 " << true;
        QTest::newRow("format 5, four-input counter") << 5 << "0000 " << "001C " << false;
        QTest::newRow("format 6, Lurem water") << 6 << "0084 " << "0000 " << true;
        QTest::newRow("format 7, Dorvan heat") << 7 << "0000 " << "001C " << false;
        QTest::newRow("format 8, Lurem gas") << 8 << "0084 " << "0000 " << true;
        QTest::newRow("format 9, Talu") << 9 << "0084 " << "0000 " << true;
    }

    void lostTechnicalRow()
    {
        QFETCH(int, kind);
        QFETCH(QString, refused);
        QFETCH(QString, resent);
        QFETCH(bool, hasTechnical);
        const Request r = build(kind);
        QVERIFY(!r.devices.contains(-1));

        refuse(r.devices, true);
        const Answer first = devtest::postForm(program, r.form);
        refuse(r.devices, false);
        expectCodes(kind, first, refused);
        if (QTest::currentTestFailed())
            return;
        for (const qint64 id : r.devices) {
            QCOMPARE(count("TechnicalTable", id), 0);
            // A reading whose technical values were lost is not kept without them.
            QCOMPARE(count("ArchiveTable", id), hasTechnical ? 0 : 1);
        }

        expectCodes(kind, devtest::postForm(program, r.form), resent);
        for (const qint64 id : r.devices) {
            QCOMPARE(count("TechnicalTable", id), hasTechnical ? 1 : 0);
            QCOMPARE(count("ArchiveTable", id), 1);
        }
    }
};

QTEST_GUILESS_MAIN(TestTechnicalRule)
#include "tst_technical_rule.moc"
