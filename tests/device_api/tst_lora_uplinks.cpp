// LoRaWAN uplinks of every payload format end to end: the built device program
// run as a CGI script with "importtarsa" blocks, against the throwaway
// PostgreSQL; the answer's codes and the rows stored are read back.
#include <QtTest>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <memory>

#include "common/builders.h"
#include "common/lora_builders.h"
#include "common/lora_payloads.h"
#include "common/testdb.h"
#include "device_env.h"
#include "devval_packets.h"

using devtest::Answer;
using devtest::expectAnswer;

namespace {

// Name of the test's own connection to the throwaway database, used only to read back rows and
// seed devices.
const char *const checkConnection = "lora_uplinks_check";
// Matches the to_char pattern 'YYYY-MM-DD HH24:MI:SS' in archive() and technical(), so expected
// and stored times compare as plain strings.
const QString timeFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");

// Builds the JSON of one stored reading; the title and unit ids are narrowed to 16 bits before
// TestRecords formats them.
QString val(int titleId, int edId, const QString &text)
{
    return TestRecords::readingJson(quint16(titleId), quint16(edId), text);
}

// Pulses * 0.01 + 100 as a water volume.
const QString waterChannel =
    QStringLiteral("{\"imp\":[{\"postfixNum\":0,\"impW\":0.01,\"startVal\":100,\"edId\":10,\"titleId\":44}]}");

} // namespace

// Seeds LoRa devices per test through `seed`, posts "importtarsa" forms to the built program, and
// compares archive and technical rows as "date | values | flags" strings.
class TestLoraUplinks : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QString program;
    // Writes models, devices and channels through the check connection. It is reset in
    // cleanupTestCase before that connection is closed.
    std::unique_ptr<lora::Seed> seed;
    // Each test takes new DevEUIs, so devices and rows of one test never match another's.
    quint64 nextEui = 0x70B3D5C0DE000001ull;
    // The meters' clock, a reception time an hour later.
    QDateTime t;
    // Whole seconds, so it survives the round trip through the to-the-second text format
    // unchanged.
    QDateTime received;

    QSqlDatabase check() const { return QSqlDatabase::database(QLatin1String(checkConnection)); }
    // Post-increment: the first call returns 0x70B3D5C0DE000001.
    quint64 newEui() { return nextEui++; }

    // The tests expect an ERROR 205 for the whole request when allErrors is empty, and with "1" an
    // OK whose text lists one four-digit code per uplink.
    Answer import(const QByteArray &data, const QByteArray &allErrors = "1")
    {
        return devtest::postForm(program, lora::importForm(data, allErrors));
    }
    // "ArcDate | JsonVal | JsonErr" of each archive row of a device.
    QStringList archive(qint64 device)
    {
        // The table name carries the current year. Ordering by Id keeps rows in insertion order,
        // so the list compares against stored().
        return TestDb::column(check(),
                              QStringLiteral("SELECT to_char(\"ArcDate\", 'YYYY-MM-DD HH24:MI:SS') || ' | ' || "
                                             "\"JsonVal\"::text || ' | ' || \"JsonErr\"::text FROM \"ArchiveTable%1\" "
                                             "WHERE \"DeviceId\"=? ORDER BY \"Id\"")
                                  .arg(QDate::currentDate().year()),
                              {device});
    }
    QString technical(qint64 device)
    {
        // Reads a single value, so a device is expected to have at most one technical row.
        return TestDb::scalar(check(),
                              QStringLiteral("SELECT to_char(\"TechDate\", 'YYYY-MM-DD HH24:MI:SS') || ' | ' || "
                                             "\"JsonVal\"::text FROM \"TechnicalTable%1\" WHERE \"DeviceId\"=?")
                                  .arg(QDate::currentDate().year()),
                              {device})
            .toString();
    }
    // Builds a one-row list in the same "date | [values] | flags" shape that archive() returns;
    // flagWord 0 gives the flags JSON of no flags.
    QStringList stored(const QDateTime &at, const QStringList &values, quint32 flagWord = 0)
    {
        return {at.toString(timeFormat) + " | [" + values.join(',') + "] | " + TestRecords::flagsJson(flagWord)};
    }

private slots:
    void initTestCase()
    {
        QVERIFY(TestDb::available());
        QVERIFY(dir.isValid());
        // Widens the temporary directory from the owner-only mode QTemporaryDir creates to 0755.
        QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);
        const QString dbName = TestDb::create(QStringLiteral("lora_uplinks"));
        QVERIFY(!dbName.isEmpty());
        const QString base = dir.path() + QStringLiteral("/main");
        QVERIFY(devtest::layoutPrograms(base, devtest::serverCnf(dbName), dbName));
        program = base + QStringLiteral("/app/bin/device_api");
        // The first request creates the schema.
        expectAnswer(import(QByteArray(3, '\x01')), "ERROR", 161, "<DateTime>*");
        // Opened only after the first request, because that request is what creates the schema.
        QVERIFY(TestDb::open(dbName, QLatin1String(checkConnection)).isOpen());
        // Needs the schema, so it comes after the first import.
        seed.reset(new lora::Seed(check()));
        // A minute before now, so the reception time is never in the future. The meters' clock `t`
        // lies an hour before that.
        received = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch() - 60, Qt::UTC);
        t = received.addSecs(-3600);
    }

    void cleanupTestCase()
    {
        seed.reset();
        check().close();
        QSqlDatabase::removeDatabase(QLatin1String(checkConnection));
    }

    // One uplink of each format in one request, each stored where it belongs.
    void everyFormat()
    {
        // Eight new DevEUIs, one per payload format tried.
        const quint64 water = newEui(), gas = newEui(), selvin = newEui(), talu = newEui(), heat = newEui(),
                      counter = newEui(), wmbus = newEui(), channels = newEui();
        // The second argument is the format number of the device's model. first() takes the id of
        // its channel 0.
        const qint64 waterId = seed->loraDevice(water, 6).first();
        const qint64 gasId = seed->loraDevice(gas, 8).first();
        const qint64 selvinId = seed->loraDevice(selvin, 4).first();
        const qint64 taluId = seed->loraDevice(talu, 9).first();
        // The heat meter on channel 0 of its DevEUI, the meter of input 2 under it.
        const qint64 heatId = seed->loraDevice(heat, 7).first();
        // A device of a format-0 model with no DevEUI of its own, hung on input index 2 of the
        // heat meter. Input2 = 2500 pulses gives 100 + 2500 × 0.01 = 125.0000.
        const qint64 inputMeter = seed->device(seed->model(lora::Seed::formatJson(0)));
        seed->channel(inputMeter, QString(), 2, heatId, waterChannel);
        // A counter whose inputs 1 and 3 have meters on them.
        const qint64 counterModel = seed->model(lora::Seed::formatJson(5));
        const qint64 onInput1 = seed->device(counterModel);
        const qint64 onInput3 = seed->device(counterModel);
        // Channel indexes 0 and 2 are inputs 1 and 3. Pulses 1500 and 20 give 100 + 15 = 115.0000
        // and 100 + 0.2 = 100.2000.
        seed->channel(onInput1, lora::devEuiText(counter), 0, 0, waterChannel);
        seed->channel(onInput3, lora::devEuiText(counter), 2, 0, waterChannel);
        const qint64 wmbusId = seed->loraDevice(wmbus, 1).first();
        // One DevEUI with two channels, 0 and 1; each of the two M-Bus records of its uplink lands
        // on its own channel.
        const QList<qint64> channelIds = seed->loraDevice(channels, 2, {0, 1});

        const QByteArray data =
            lora::uplink(water, lora::luremWater(t, 1234567).u8(lora::water::Leak, 1), received)
            + lora::uplink(gas, lora::luremGas(5, t, 12345).u8(lora::gas::Temperature, 18), received)
            + lora::uplink(selvin, lora::selvinMeter(t, 10000).u8(lora::selvin::Temperature, 21), received)
            + lora::uplink(talu, lora::selvinMeter(t, 10000).u8(lora::selvin::State, 0x85), received)
            + lora::uplink(heat, lora::heatMeter(t, 123456, 0x00052143).le(lora::heat::Input2, 4, 2500), received)
            + lora::uplink(counter, lora::pulseCounter(t, 0x00, {1500, 7, 20, 3}), received)
            + lora::uplink(wmbus, packets::volumeRecord(2500), received)
            + lora::uplink(channels,
                           lora::mbusRecord("\x07", "\x13", QByteArray("\x8A\x0C\0\0\0\0\0\0", 8))
                               + lora::mbusRecord("\x87\x40", "\x13", QByteArray("\x39\x30\0\0\0\0\0\0", 8)),
                           received);
        // All codes are zero: every uplink was accepted.
        expectAnswer(import(data), "OK", 0, "0000 0000 0000 0000 0000 0000 0000 0000 0000 ");
        // Pulses 1234567 are stored as 123.4567. The leak byte set to 1 shows as flag word 0x02 in
        // the archive row.
        QCOMPARE(archive(waterId), stored(t, {val(44, 10, "123.4567")}, 0x02));
        QCOMPARE(technical(waterId), t.toString(timeFormat) + " | [" + val(26, 40, "0") + "," + val(17, 29, "0") + "]");
        QCOMPARE(archive(gasId), stored(t, {val(45, 10, "12.3450")}, 0x20));
        QCOMPARE(technical(gasId), t.toString(timeFormat) + " | [" + val(17, 29, "18") + "," + val(26, 40, "0") + "]");
        QCOMPARE(archive(selvinId), stored(t, {val(44, 10, "10.000")}));
        QCOMPARE(technical(selvinId),
                 t.toString(timeFormat) + " | [" + val(17, 29, "21") + "," + val(26, 58, "1.00") + "]");
        // The same selvinMeter payload read by the format-9 model gives 1.0000 instead of 10.000,
        // and its state byte 0x85 becomes the flag word.
        QCOMPARE(archive(taluId), stored(t, {val(44, 10, "1.0000")}, 0x85));
        QCOMPARE(archive(heatId), stored(t,
                                         {val(4, 9, "123.456"), val(28, 10, "0.000"), val(62, 14, "0.000"),
                                          val(30, 29, "0.00"), val(31, 29, "0.00")},
                                         0x00132405));
        QCOMPARE(archive(inputMeter), stored(t, {val(44, 10, "125.0000")}));
        QCOMPARE(archive(onInput1), stored(t, {val(44, 10, "115.0000")}));
        QCOMPARE(archive(onInput3), stored(t, {val(44, 10, "100.2000")}));
        // Records without a date: the reception time.
        QCOMPARE(archive(wmbusId), stored(received, {val(44, 10, "2.500")}));
        // Neither the wireless M-Bus record nor the channel records carry a date, so rows are
        // dated `received`.
        QCOMPARE(archive(channelIds.at(0)), stored(received, {val(44, 10, "3.210")}));
        QCOMPARE(archive(channelIds.at(1)), stored(received, {val(44, 10, "12.345")}));

        // The same uplinks again: every one refused as a reading of a minute stored already.
        expectAnswer(import(data, QByteArray()), "ERROR", 205, "<DateTime>*");
        // With allErrors each uplink gets its own code, the same one for all, and the answer stays
        // OK.
        expectAnswer(import(data), "OK", 0, "001C 001C 001C 001C 001C 001C 001C 001C 001C ");
    }

    // Payloads that are refused, each with its code; one that names no channel adds none.
    void refusedPayloads()
    {
        // New DevEUIs, so these refusals cannot collide with rows of everyFormat.
        const quint64 water = newEui(), gas = newEui(), heat = newEui(), counter = newEui(), channels = newEui();
        const qint64 waterId = seed->loraDevice(water, 6).first();
        const qint64 gasId = seed->loraDevice(gas, 8).first();
        const qint64 heatId = seed->loraDevice(heat, 7).first();
        // Its id is not kept, so the counter's archive is not checked below.
        seed->loraDevice(counter, 3);
        const QList<qint64> channelIds = seed->loraDevice(channels, 2, {0, 1});
        // Seven months before the meters' clock, for a reading dated too far back.
        const QDateTime stale = t.addMonths(-7);
        const QByteArray data =
            lora::uplink(water, lora::luremWater(t, 1).resize(19), received)
            + lora::uplink(water, lora::luremWater(t, 1).u8(lora::water::Type, 2), received)
            + lora::uplink(gas, lora::luremGas(1, stale, 1), received)
            + lora::uplink(gas, lora::luremGas(1, t, 1).resize(7), received)
            + lora::uplink(heat, lora::heatMeter(t, 1, 0).u8(lora::heat::Type, 51), received)
            + lora::uplink(counter, lora::pulseCounter(t, 0, {}).resize(5), received)
            + lora::uplink(channels, packets::volumeRecord(1) + lora::mbusRecord("\x84\x01", "\x13", "\x01\x02\x03\x04"),
                           received)
            + lora::uplink(channels, packets::volumeRecord(1) + QByteArray("\x0D\x13\xCA\x01", 4), received);
        // Without allErrors one refused uplink refuses the request as a whole.
        expectAnswer(import(data, QByteArray()), "ERROR", 205, "<DateTime>*");
        // One code per refused or unassigned uplink. The second, zero code belongs to the payload
        // the opening comment says adds nothing.
        expectAnswer(import(data), "OK", 0, "00B9 0000 0077 00B9 0149 0149 00A6 ");
        // Neither request left an archive row for any of these devices.
        for (const qint64 id : {waterId, gasId, heatId, channelIds.at(0), channelIds.at(1)})
            QCOMPARE(archive(id), QStringList());
    }
};

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestLoraUplinks)
#include "tst_lora_uplinks.moc"
