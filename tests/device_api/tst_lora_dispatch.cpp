// The LoRa device lookup inside the program against the throwaway PostgreSQL:
// the rows of a DevEUI and their fields, the request's cache (shown by a
// closed connection that the cached rows do not need), the codes an uplink
// adds for each outcome, and the AppEUI format lookup.
#include <QtTest>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <memory>

#include "common/lora_builders.h"
#include "device_env.h"
#include "handler_host.h"

using kvel::Api;
using kvel::DeveuiStruct;

namespace {

const char *const checkConnection = "lora_dispatch_check";

// "channel/format" of each row, in order.
QStringList channelsAndFormats(const Api::DeveuiList &rows)
{
    QStringList out;
    for (const DeveuiStruct &row : rows)
        out << QStringLiteral("%1/%2").arg(row.channel).arg(int(row.loraDataFormat));
    return out;
}

} // namespace

class TestLoraDispatch : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QString dbName;
    Api *api = nullptr;
    std::unique_ptr<lora::Seed> seed;
    quint64 nextEui = 0x0004A30B00000001ull;

    QSqlDatabase check() const { return QSqlDatabase::database(QLatin1String(checkConnection)); }
    quint64 newEui() { return nextEui++; }

    // A device of its own model (format `format`) on `channel` of the DevEUI.
    qint64 channelOfFormat(quint64 eui, int format, int channel)
    {
        const qint64 id = seed->device(seed->model(lora::Seed::formatJson(format)));
        seed->channel(id, lora::devEuiText(eui), channel);
        return id;
    }

    // The program's connection closed while `body` runs, then opened again.
    template <class Body>
    void withoutDatabase(Body body)
    {
        QSqlDatabase db = api->server->database();
        db.close();
        body();
        QVERIFY(db.open());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(TestDb::available());
        QVERIFY(dir.isValid());
        dbName = TestDb::create(QStringLiteral("lora_dispatch"));
        QVERIFY(!dbName.isEmpty());
        QVERIFY(TestFiles::write(dir.path() + QStringLiteral("/cnf/server.cnf"), devtest::serverCnf(dbName)));
        api = new Api;
        api->server = new kvel::DeviceFrame(dir.path(), api);
        QVERIFY(api->server->connectDataBase());
        QVERIFY(TestDb::open(dbName, QLatin1String(checkConnection)).isOpen());
        seed.reset(new lora::Seed(check()));
    }

    void cleanupTestCase()
    {
        seed.reset();
        delete api;
        api = nullptr;
        check().close();
        QSqlDatabase::removeDatabase(QLatin1String(checkConnection));
    }

    // One row per channel, lowest channel first, each with its own model's format.
    void rowsOfDevEui()
    {
        const quint64 eui = newEui();
        const qint64 model = seed->model(lora::Seed::formatJson(2));
        // Type and version cut to 8 bits; the number read as its eight digits.
        const qint64 second = seed->device(model, 12345678, 300, 0, QStringLiteral("LUG"), 257);
        seed->channel(second, lora::devEuiText(eui), 2);
        const qint64 first = seed->device(seed->model(lora::Seed::formatJson(7)), 90, 7, 0, QStringLiteral("AB"), 3);
        seed->channel(first, lora::devEuiText(eui), 0);
        channelOfFormat(eui, 100, 1);

        Api::DeveuiList cache, rows;
        QCOMPARE(api->readLoRaDevice(eui, cache, rows), quint16(0));
        QCOMPARE(channelsAndFormats(rows), (QStringList{"0/7", "1/100", "2/2"}));
        const DeveuiStruct &a = rows.at(0);
        QCOMPARE(a.id, first);
        QCOMPARE(a.devEui, eui);
        QCOMPARE(a.dev.identNum, quint32(90));
        QCOMPARE(a.dev.manId, quint16(0));  // not three letters
        QCOMPARE(int(a.dev.version), 3);
        QCOMPARE(int(a.dev.devType), 7);
        const DeveuiStruct &c = rows.at(2);
        QCOMPARE(c.id, second);
        QCOMPARE(c.modelId, qint32(model));
        QCOMPARE(c.dev.identNum, quint32(12345678));
        QCOMPARE(c.dev.manId, wmbus::WMBus::manIdToWord(QStringLiteral("LUG")));
        QCOMPARE(int(c.dev.version), 1);
        QCOMPARE(int(c.dev.devType), 300 & 0xFF);
        QCOMPARE(cache.size(), 3);
    }

    // Sixteen rows at most, by channel; rows of one channel by device.
    void rowLimitAndOrder()
    {
        const quint64 eui = newEui();
        for (int ch = 16; ch >= 0; --ch)
            channelOfFormat(eui, 100, ch);
        Api::DeveuiList cache, rows;
        QCOMPARE(api->readLoRaDevice(eui, cache, rows), quint16(0));
        QCOMPARE(rows.size(), 16);
        QCOMPARE(rows.first().channel, 0);
        QCOMPARE(rows.last().channel, 15);

        const quint64 twice = newEui();
        const qint64 low = channelOfFormat(twice, 5, 0);
        const qint64 high = channelOfFormat(twice, 100, 0);
        QVERIFY(low < high);
        for (int i = 0; i < 3; ++i) {
            Api::DeveuiList none;
            QCOMPARE(api->readLoRaDevice(twice, none, rows), quint16(0));
            QCOMPARE(rows.size(), 2);
            QCOMPARE(rows.first().id, low);
        }
    }

    void notFound()
    {
        const quint64 lower = newEui() | 0xABCDEF0000ull;
        channelOfFormat(0, 100, 0);  // a row of another DevEUI
        seed->channel(seed->device(seed->model(lora::Seed::formatJson(100))), lora::devEuiText(lower).toLower(), 0);
        const quint64 modelless = newEui();
        seed->channel(seed->device(424242), lora::devEuiText(modelless), 0);
        for (const quint64 eui : {lower, modelless, newEui()}) {
            Api::DeveuiList cache, rows;
            QCOMPARE(api->readLoRaDevice(eui, cache, rows), quint16(246));
            QVERIFY(rows.isEmpty());
            QVERIFY(cache.isEmpty());
        }
    }

    // A master without a model keeps the row with the device's own format.
    void masterWithoutModel()
    {
        const quint64 eui = newEui();
        const qint64 master = seed->device(515151);
        seed->channel(seed->device(seed->model(lora::Seed::formatJson(6))), lora::devEuiText(eui), 1, master);
        const quint64 noFormat = newEui();
        seed->channel(seed->device(seed->model(QStringLiteral("{}"))), lora::devEuiText(noFormat), 1, master);
        Api::DeveuiList cache, rows;
        QCOMPARE(api->readLoRaDevice(eui, cache, rows), quint16(0));
        QCOMPARE(channelsAndFormats(rows), QStringList{"1/6"});
        QCOMPARE(api->readLoRaDevice(noFormat, cache, rows), quint16(0));
        QCOMPARE(channelsAndFormats(rows), QStringList{"1/0"});
    }

    // Rows once found come from the cache; what was not found is asked for again.
    void cache()
    {
        const quint64 a = newEui();
        const quint64 b = newEui();
        channelOfFormat(a, 100, 1);
        channelOfFormat(a, 100, 0);
        channelOfFormat(b, 0, 0);
        Api::DeveuiList cache, rows;
        QCOMPARE(api->readLoRaDevice(a, cache, rows), quint16(0));
        QCOMPARE(api->readLoRaDevice(b, cache, rows), quint16(0));
        QCOMPARE(cache.size(), 3);
        const quint64 missing = newEui();
        QCOMPARE(api->readLoRaDevice(missing, cache, rows), quint16(246));
        withoutDatabase([&] {
            QCOMPARE(api->readLoRaDevice(a, cache, rows), quint16(0));
            QCOMPARE(channelsAndFormats(rows), (QStringList{"0/100", "1/100"}));
            QCOMPARE(api->readLoRaDevice(missing, cache, rows), quint16(132));
            QVERIFY(rows.isEmpty());
        });
        QCOMPARE(cache.size(), 3);
    }

    // What one uplink adds to the request's codes.
    void uplinkCodes()
    {
        const quint64 ustra = newEui();
        channelOfFormat(ustra, 100, 0);
        Api::DeveuiList cache;
        QVector<quint16> codes;
        const QDateTime t = QDateTime::currentDateTimeUtc();
        QCOMPARE(api->readLoRaData(newEui(), cache, t, "\x01", codes), quint16(246));
        QVERIFY(codes.isEmpty());
        QCOMPARE(api->readLoRaData(ustra, cache, t, "\x01", codes), quint16(0));
        QCOMPARE(codes, QVector<quint16>{329});
        withoutDatabase([&] {
            QCOMPARE(api->readLoRaData(newEui(), cache, t, "\x01", codes), quint16(132));
            QCOMPARE(api->readLoRaData(ustra, cache, t, QByteArray(), codes), quint16(0));
        });
        QCOMPARE(codes, (QVector<quint16>{329, 132, 329}));
    }

    void appEuiFormat()
    {
        QVERIFY(TestDb::exec(check(), "INSERT INTO \"AppeuiTable\" (\"Appeui\", \"DataFormat\") VALUES (?, ?)",
                             {QStringLiteral("70B3D57ED00000A1"), 6}));
        QMap<quint64, ostrel::LoRaDataFormat> formats;
        QCOMPARE(api->getAppEuiDataFormat(0x70B3D57ED00000A1ull, formats), quint16(0));
        QCOMPARE(api->getAppEuiDataFormat(0x70B3D57ED00000A2ull, formats), quint16(0));
        QCOMPARE(formats.value(0x70B3D57ED00000A1ull), ostrel::LoRaFormatLuremWater);
        QVERIFY(formats.contains(0x70B3D57ED00000A2ull));
        QCOMPARE(formats.value(0x70B3D57ED00000A2ull), ostrel::LoRaFormatNone);
        withoutDatabase([&] {
            // Held: no query.
            QCOMPARE(api->getAppEuiDataFormat(0x70B3D57ED00000A1ull, formats), quint16(0));
            QCOMPARE(api->getAppEuiDataFormat(0x70B3D57ED00000A2ull, formats), quint16(0));
            QCOMPARE(api->getAppEuiDataFormat(0x70B3D57ED00000A3ull, formats), quint16(132));
        });
        // A failure is not held as "no format": the next call asks again.
        QVERIFY(!formats.contains(0x70B3D57ED00000A3ull));
    }
};

QTEST_GUILESS_MAIN(TestLoraDispatch)
#include "tst_lora_dispatch.moc"
