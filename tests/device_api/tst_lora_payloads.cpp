// The LoRa payload decoders called on a hosted handler against the throwaway
// PostgreSQL: per format, payloads built from their layouts and the codes,
// readings, flags and technical values stored, read back from the tables.
#include <QtTest>

#include <ctime>

#include "common/builders.h"
#include "common/lora_payloads.h"
#include "device_api/lora_kit.h"
#include "device_env.h"
#include "devval_packets.h"
#include "hosted_api.h"

using lora::Payload;

namespace {

// Connection name handed to host.start; check() then returns the database connection through which
// the assertions insert devices and read back the stored rows.
const char *const checkConnection = "lora_payloads_check";
// Matches the to_char pattern 'YYYY-MM-DD HH24:MI:SS' used in rows(), so an expected date built
// with toString(timeFormat) compares character for character with a stored date.
const QString timeFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");

// A stored reading as the archive keeps it.
QString val(int titleId, int edId, const QString &text, int prefix = 0)
{
    // Narrows both ids to 16 bits and leaves the JSON layout to TestRecords, so expected readings
    // such as val(44, 10, "123.4567") follow whatever text it produces for the archive.
    return TestRecords::readingJson(quint16(titleId), quint16(edId), text, prefix);
}
QString list(const QStringList &items)
{
    // Joins texts that are already JSON into an array with no spaces, e.g. readings a and b give
    // "[a,b]", so the expected JsonVal text can be compared exactly with the column's ::text.
    return QLatin1Char('[') + items.join(QLatin1Char(',')) + QLatin1Char(']');
}
QString archiveRow(const QStringList &values, quint32 word = 0)
{
    // Builds the "JsonVal | JsonErr" half of an archive line. Word 0 stands for a row with no flag
    // raised, as most cases expect; other rows pass the expected flag word, e.g. 0x06 for leak
    // plus burst.
    return list(values) + QStringLiteral(" | ") + TestRecords::flagsJson(word);
}

QDateTime wholeSecond(const QDateTime &t)
{
    // Drops the milliseconds and pins the result to UTC. Payload times and dates read back through
    // to_char carry whole seconds, and luremGas relies on `before` not lying above a stored time
    // of the same second.
    return QDateTime::fromSecsSinceEpoch(t.toSecsSinceEpoch(), Qt::UTC);
}

// Pulses * 0.01 + 100 as a water volume on the meter of an input.
const QString waterChannel =
    QStringLiteral("{\"imp\":[{\"postfixNum\":0,\"impW\":0.01,\"startVal\":100,\"edId\":10,\"titleId\":44}]}");
// Litres to cubic metres.
const QString litreChannel =
    QStringLiteral("{\"imp\":[{\"postfixNum\":0,\"impW\":0.001,\"startVal\":0,\"edId\":10,\"titleId\":44}]}");

} // namespace

// Registers QVector<quint16> with the meta-type system so it can serve as a QTest data column and
// be read back with QFETCH in the slots below.
Q_DECLARE_METATYPE(QVector<quint16>)

class TestLoRaPayloads : public QObject
{
    Q_OBJECT

    HostedApi host;
    // Taken from host once it has started in initTestCase; every slot calls the decoders through
    // it, so none may run before initTestCase.
    kvel::Api *api = nullptr;
    // Id of the model row created in initTestCase. Every DeviceTable row inserted by newDevice and
    // every DeveuiStruct built by row() carries it.
    qint32 modelId = 0;
    // Incremented once per pulseCounter case, so the channel rows of different cases never share a
    // Deveui value and one counter cannot pick up the meters of another case.
    quint64 nextDevEui = 0x70B3D5E75E000001ull;
    // A recent reading time and the times outside the window.
    QDateTime t;
    // Seven months back from the start time; decoders refuse readings dated there with 119 in the
    // data rows below.
    QDateTime stale;
    // One hour ahead of the start time; readings dated there are refused with 125.
    QDateTime ahead;

    QSqlDatabase check() const { return host.check(); }
    // Runs one statement with positional ? values on the check connection and returns a single
    // value, used here for the RETURNING "Id" of inserts.
    QVariant scalar(const QString &sql, const QVariantList &values = {}) { return TestDb::scalar(check(), sql, values); }

    // Inserts a device under the test model and returns its Id. Type 7 is the default for meters,
    // the heat meter cases pass 4 and the pulse counter passes 0.
    qint64 newDevice(int devType = 7)
    {
        // Static, so numbering runs on across slots and data rows: the first call stores IdentNum
        // 20000001, the next 20000002, and no two devices of the run share one.
        static qint64 ident = 20000000;
        return scalar("INSERT INTO \"DeviceTable\" (\"DevType\", \"ManId\", \"IdentNum\", \"Ver\", \"ModelId\") "
                      "VALUES (?, 'QZV', ?, 1, ?) RETURNING \"Id\"",
                      {devType, ++ident, modelId})
            .toLongLong();
    }
    // Builds the row a decoder receives. Only id, channel, devEui and modelId come from the
    // arguments or the fixture; the address fields are fixed (QZV, 12345678, version 1, type 7)
    // whatever the DeviceTable row holds, which is why readoutLines expects those values in its
    // device lines.
    kvel::DeveuiStruct row(qint64 id, qint32 channel = 0, quint64 devEui = 0)
    {
        kvel::DeveuiStruct r;
        r.id = id;
        // readoutLines expects this word to be logged as 0x4756 next to the letters QZV.
        r.dev.manId = wmbus::WMBus::manIdToWord(QStringLiteral("QZV"));
        r.dev.identNum = 12345678;
        r.dev.version = 1;
        r.dev.devType = 7;
        r.channel = channel;
        // Stays 0 unless a case passes one; pulseCounter passes the value its channel rows hold in
        // Deveui.
        r.devEui = devEui;
        r.modelId = modelId;
        return r;
    }
    // Links a master device to a slave device on a channel in ConcTable. The JSON text is cast to
    // json, so it must parse; the default QVariant binds NULL for Deveui. Returns false when the
    // insert fails, which the callers wrap in QVERIFY.
    bool addChannel(const QVariant &master, qint64 device, int channel, const QString &json,
                    const QVariant &devEui = QVariant())
    {
        return TestDb::exec(check(),
                            "INSERT INTO \"ConcTable\" (\"MasterId\", \"DeviceId\", \"Channel\", \"JsonData\", "
                            "\"Deveui\") VALUES (?, ?, ?, ?::json, ?)",
                            {master, device, channel, json, devEui});
    }
    // "ArcDate | JsonVal | JsonErr" of each archive row of a device, in storing order.
    QStringList archive(qint64 device) { return rows(device, false); }
    // "TechDate | JsonVal" of each technical row.
    QStringList technical(qint64 device) { return rows(device, true); }
    // Reads one text line per row of the device in Id order, that is in the order the rows were
    // inserted. The table name carries the current year as its suffix, and the date comes back
    // through to_char at whole seconds, so a sub-second difference never shows.
    QStringList rows(qint64 device, bool tech)
    {
        const int year = QDate::currentDate().year();
        return TestDb::column(
            check(),
            tech ? QStringLiteral("SELECT to_char(\"TechDate\", 'YYYY-MM-DD HH24:MI:SS') || ' | ' || "
                                  "\"JsonVal\"::text FROM \"TechnicalTable%1\" WHERE \"DeviceId\"=? ORDER BY \"Id\"")
                       .arg(year)
                 : QStringLiteral("SELECT to_char(\"ArcDate\", 'YYYY-MM-DD HH24:MI:SS') || ' | ' || "
                                  "\"JsonVal\"::text || ' | ' || \"JsonErr\"::text FROM \"ArchiveTable%1\" "
                                  "WHERE \"DeviceId\"=? ORDER BY \"Id\"")
                       .arg(year),
            {device});
    }
    // The archive row expected at `time`, or none for an empty text.
    QStringList expected(const QDateTime &time, const QString &stored)
    {
        // An empty stored text stands for "nothing stored": the empty list then equals what rows()
        // returns for a device with no row.
        return stored.isEmpty() ? QStringList() : QStringList{time.toString(timeFormat) + " | " + stored};
    }

    using Decoder = quint16 (kvel::Api::*)(const kvel::Api::DeveuiList &, QDateTime, const QByteArray &,
                                           QVector<quint16> &);
    // One payload of a meter of one device row, checked against the codes and
    // the archive and technical rows expected at the payload's time `at`.
    void meterCase(Decoder decoder, const QByteArray &payload, const QVector<quint16> &codes, const QDateTime &at,
                   const QString &archived, const QString &tech)
    {
        // A fresh device per case, so rows left by earlier cases can neither collide with nor be
        // counted for this one.
        const qint64 id = newDevice();
        QVector<quint16> got{7};  // an entry of an earlier uplink stays as it is
        // The reception time is never the reading time of these formats.
        QCOMPARE((api->*decoder)({row(id)}, t.addDays(-400), payload, got), quint16(0));
        // One entry is appended per payload, e.g. {7} plus a refusal gives {7, 185}; the return
        // value checked above stays 0 even when the entry reports a refusal.
        QCOMPARE(got, QVector<quint16>{7} + codes);
        // Both rows are expected at `at`, the time written in the payload, never at the reception
        // time passed to the decoder.
        QCOMPARE(archive(id), expected(at, archived));
        QCOMPARE(technical(id), expected(at, tech));
    }

private slots:
    void initTestCase()
    {
        // Far from UTC: nothing stored may depend on the machine's zone.
        qputenv("TZ", "Pacific/Kiritimati");
        // tzset makes the C library read TZ again now; setting the variable alone would leave
        // later local-time conversions on the zone read at start.
        tzset();
        // A failure in initTestCase stops the run before any slot, so a missing database gives one
        // failure instead of one per case.
        QVERIFY(TestDb::available());
        QVERIFY(host.start(QStringLiteral("lora_payloads"), QLatin1String(checkConnection)));
        api = host.api;
        // The returned Id becomes modelId, carried by every device inserted afterwards and every
        // row passed to the decoders.
        modelId = scalar("INSERT INTO \"ModelTable\" (\"Name\", \"ManufId\", \"JsonData\") "
                         "VALUES ('LoRa', 1, '{\"loraDataFormat\":6}') RETURNING \"Id\"")
                      .toInt();
        QVERIFY(modelId > 0);
        // The clock is read once, so every case of the run shares the same t, stale and ahead.
        const QDateTime now = wholeSecond(QDateTime::currentDateTimeUtc());
        // Two minutes back: recent enough to be accepted, and never ahead of the clock the decoder
        // reads while storing.
        t = now.addSecs(-120);
        stale = now.addMonths(-7);
        ahead = now.addSecs(3600);
    }

    // The log lines of the parse step, with their kind: d debug, w warning, e error.
    void readoutLines_data()
    {
        QTest::addColumn<int>("format");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QStringList>("lines");
        // A fixed instant, the same one readoutLines passes as the server clock, so the expected
        // date texts do not depend on when the run happens.
        const QDateTime now = QDateTime(QDate(2025, 8, 20), QTime(12, 0), Qt::UTC);
        // Ninety seconds before the fixed clock, inside the accepted window.
        const QDateTime at = now.addSecs(-90);
        const QString when = at.toString(timeFormat);
        // Expected first in the output of the formats that log the device; the pulse counter logs
        // none, and the refused type cases stop at their warning before it.
        const QStringList device{"d    wmbManId: 0x4756 (QZV)", "d    wmbIdentNum: 12345678", "d    wmbVer: 0x01",
                                 "d    wmbDevType: 0x07 - " + wmbus::WMBus::getDevTypeNameText(7)};
        // Formats a reading line with the library's own getValueStr for device type 7, so these
        // rows check the order and the values of lines and not the wording of each value name.
        const auto valueLine = [](int titleId, int edId, const QString &text, int prefix = 0) {
            ostrel::ValueStruct v;
            v.titleId = quint16(titleId);
            v.edId = quint16(edId);
            v.val = text;
            v.prefixNum = prefix;
            return "d    " + ostrel::Ostrel::getValueStr(7, v);
        };
        {
            using namespace lora::water;
            // Every water field set: magnet 1, reader 2, leak 1, confirm 1, send period 2, keep
            // period 7 and zone -180, each logged as its text; the zone is logged as -180 minutes,
            // and the volume 1234567 as 123.4567.
            QTest::newRow("water") << 6
                                   << lora::luremWater(at, 1234567).u8(Battery, 87).u8(Temperature, 21).u8(Magnet, 1)
                                          .u8(Reader, 2).u8(Leak, 1).u8(Confirm, 1).u8(SendPeriod, 2)
                                          .u8(KeepPeriod, 7).le(Zone, 2, quint16(-180)).bytes()
                                   << device + QStringList{
                                          "d    Заряд батареи: 87 %", valueLine(17, 29, "21"),
                                          "d    Воздействие внешнего магитного поля: зафиксировано",
                                          "d    Признак блокировки цифрового индикатора: разблокирован",
                                          "d    Признак отсоединение считывателя от счётчика: зафиксировано",
                                          "d    Признак утечки: утечка", "d    Признак прорыва: норма",
                                          "d    Подтверждение пакетов: включено", "d    Период передачи данных: 6 часов",
                                          "d    Период сбора данных во внутренней памяти: 12 часов",
                                          "d    Часовой пояс, в минутах: -180", "d    Дата и время: " + when,
                                          valueLine(44, 10, "123.4567")};
            // Type byte 3 is not the water type: a single warning line and no device lines.
            QTest::newRow("water of type 3") << 6 << lora::luremWater(at, 1).u8(Type, 3).bytes()
                                             << QStringList{"w    Тип пакета не соответствует заданному. Пропуск."};
            // A zero payload of 20 bytes dated seven months back: every field is logged as zero,
            // the volume 1 as 0.0001, and the text of code 119 comes last, so the values are
            // logged before the time is judged.
            QTest::newRow("water too old")
                << 6 << lora::luremWater(now.addMonths(-7), 1).resize(20).bytes()
                << device + QStringList{"d    Заряд батареи: 0 %", valueLine(17, 29, "0"),
                                        "d    Воздействие внешнего магитного поля: не зафиксировано",
                                        "d    Признак блокировки цифрового индикатора: разблокирован",
                                        "d    Признак отсоединение считывателя от счётчика: не зафиксировано",
                                        "d    Признак утечки: норма", "d    Признак прорыва: норма",
                                        "d    Подтверждение пакетов: выключено",
                                        "d    Период передачи данных: не определено",
                                        "d    Период сбора данных во внутренней памяти: не определено",
                                        "d    Часовой пояс, в минутах: 0",
                                        "d    Дата и время: " + now.addMonths(-7).toString(timeFormat),
                                        valueLine(44, 10, "0.0001"),
                                        "e    Ошибка: " + ostrel::Ostrel::getErrorText(119)};
        }
        // Gas event type 4 with a clock two years back: an error line names the meter's time, the
        // fixed clock takes its place in the date line, and battery follows the date in this
        // format.
        QTest::newRow("gas event with a stale clock")
            << 8 << lora::luremGas(4, now.addYears(-2), 12345).u8(lora::gas::Battery, 64).u8(lora::gas::Temperature, 18).bytes()
            << device + QStringList{valueLine(17, 29, "18"),
                                    "d    Воздействие внешнего магитного поля: не зафиксировано",
                                    "d    Отсутствии ответа от электронного блока счетчика: зафиксировано",
                                    "d    Перезапуск электронного блока счетчика: не зафиксировано",
                                    "e    Ошибка дата и время от ПУ: " + now.addYears(-2).toString(timeFormat)
                                        + ", подстановка серверной даты времени",
                                    "d    Дата и время: " + now.toString(timeFormat), "d    Заряд батареи: 64 %",
                                    valueLine(45, 10, "12.3450")};
        // The state byte is logged in hex as 0x85, and the voltage byte 120 as 1 + 120/100 = 2.20
        // V.
        QTest::newRow("selvin") << 4 << lora::selvinMeter(at, 10000).u8(lora::selvin::State, 0x85)
                                            .u8(lora::selvin::Temperature, 21).u8(lora::selvin::Voltage, 120).bytes()
                                << device + QStringList{valueLine(44, 10, "10.000"), "d    Дата и время: " + when,
                                                        "d    Флаги состояния: 0x85", valueLine(17, 29, "21"),
                                                        "d    Напряжение элемента питания: 2.20 В"};
        // Settings 0x30 turn inputs 1 and 2 into alarm channels, logged closed for 1 and open for
        // 0; inputs 3 and 4 log raw counts, -1 included. Temperature 0xF6 is logged unsigned as
        // 246, and this format logs no device lines.
        QTest::newRow("pulse counter")
            << 3 << lora::pulseCounter(at, 0x30, {1, 0, 20, -1}).u8(lora::counter::Battery, 90)
                        .u8(lora::counter::Temperature, 0xF6).bytes()
            << QStringList{"d    Расчетная остаточная емкость батареи: 90 %",
                           "d    Битовое поле значение основных настроек: 0x30", "d    Дата и время: " + when,
                           "d    Температура: 246 °С", "d    Аварийный канал 1: замкнут",
                           "d    Аварийный канал 2: разомкнут", "d    Кол-во импульсов на канале 3: 20",
                           "d    Кол-во импульсов на канале 4: -1"};
        // Seven bytes are one short of the 8-byte header: a length error, then the text of code
        // 329.
        QTest::newRow("pulse counter of 7 bytes")
            << 3 << lora::pulseCounter(at, 0, {}).resize(7).bytes()
            << QStringList{"e    Длина пакета не соответствует заданному формату.",
                           "e    Ошибка: " + ostrel::Ostrel::getErrorText(329)};
        // The status 0x00052143 is logged in hex, then one indented line per nibble field, then
        // the flag word 0x00132405 derived from it; inputs 1 and 2 log their raw counts.
        QTest::newRow("heat meter")
            << 7 << lora::heatMeter(at, 123456, 0x00052143).le(lora::heat::Input1, 4, 1500).le(lora::heat::Input2, 4, 2500).bytes()
            << device + QStringList{"d    Дата и время: " + when, valueLine(4, 9, "123.456"), valueLine(28, 10, "0.000"),
                                    valueLine(62, 14, "0.000"), valueLine(30, 29, "0.00"), valueLine(31, 29, "0.00"),
                                    "d    Флаги состояния ПУ: 0x00052143", "d       Разность температур: 3",
                                    "d       Температура подающий трубопровод: 4",
                                    "d       Температура обратного трубопровода: 1", "d       Расход: 2",
                                    "d       Внешнее магнитное поле: 5", "d    Флаги состояния Острел: 0x00132405",
                                    "d    1 1500", "d    2 2500"};
        // Type byte 51 instead of 50 gives only the warning line.
        QTest::newRow("heat meter of type 51")
            << 7 << lora::heatMeter(at, 1, 0).u8(lora::heat::Type, 51).bytes()
            << QStringList{"w    Тип пакета не соответствует заданному типу 50. Пропуск."};
    }
    // Runs only the parse step, which takes no database: each format's function gets the payload,
    // the fixed device of row(0) and the fixed clock, and returns its log lines.
    void readoutLines()
    {
        QFETCH(int, format);
        QFETCH(QByteArray, payload);
        QFETCH(QStringList, lines);
        const QDateTime now = QDateTime(QDate(2025, 8, 20), QTime(12, 0), Qt::UTC);
        const wmbus::DevStruct dev = row(0).dev;
        kvel::LoRaReadout readout;
        // Format 8 takes the default branch, the gas parser.
        switch (format) {
        case 3: readout = kvel::LoRaPayload::varno(payload, now); break;
        case 4: readout = kvel::LoRaPayload::selvin(payload, dev, now); break;
        case 6: readout = kvel::LoRaPayload::luremWater(payload, dev, now); break;
        case 7: readout = kvel::LoRaPayload::dorvan(payload, dev, now); break;
        default: readout = kvel::LoRaPayload::luremGas(payload, dev, now); break;
        }
        QStringList got;
        // LogInf maps to "i " and any other type to "? ", so an unexpected kind of line shows up
        // in the diff.
        const QMap<int, QString> kinds{{velk::LogDbg, "d "}, {velk::LogWrn, "w "}, {velk::LogErr, "e "},
                                       {velk::LogInf, "i "}};
        for (const kvel::LoRaLine &l : readout.lines)
            got << kinds.value(l.type, "? ") + l.text;
        // The whole list is compared at once, so a missing, extra or reordered line fails the row.
        QCOMPARE(got, lines);
    }

    // ---- format 6 -------------------------------------------------------------------
    void luremWater_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QVector<quint16>>("codes");
        QTest::addColumn<QString>("archived");  // "JsonVal | JsonErr"; empty: nothing stored
        QTest::addColumn<QString>("tech");
        using namespace lora::water;
        // Every water case shares battery 87 and temperature 21, so most rows expect the same
        // technical row.
        const auto meter = [this](quint32 volume) {
            return lora::luremWater(t, volume).u8(Battery, 87).u8(Temperature, 21);
        };
        // Battery comes before temperature in the water technical row; the gas row stores them the
        // other way round.
        const QString tech = list({val(26, 40, "87"), val(17, 29, "21")});
        // The volume counts 0.0001 m3: 1234567 gives 123.4567 with four decimals.
        QTest::newRow("volume in 0.0001 m3, battery then temperature")
            << meter(1234567).bytes() << QVector<quint16>{0} << archiveRow({val(44, 10, "123.4567")}) << tech;
        // 0xFFFFFFFF = 4294967295 gives 429496.7295, so all 32 bits are read unsigned.
        QTest::newRow("largest volume") << meter(0xFFFFFFFF).bytes() << QVector<quint16>{0}
                                        << archiveRow({val(44, 10, "429496.7295")}) << tech;
        // Leak and burst set together give flag word 0x06.
        QTest::newRow("leak and burst: 0x06") << meter(10).u8(Leak, 1).u8(Burst, 1).bytes() << QVector<quint16>{0}
                                              << archiveRow({val(44, 10, "0.0010")}, 0x06) << tech;
        // Magnet together with reader value 0x02 gives 0x09.
        QTest::newRow("magnet and detached reader: 0x09")
            << meter(0).u8(Magnet, 1).u8(Reader, 0x02).bytes() << QVector<quint16>{0}
            << archiveRow({val(44, 10, "0.0000")}, 0x09) << tech;
        // Reader value 0x01 is logged but raises no flag bit.
        QTest::newRow("display lock is no flag") << meter(0).u8(Reader, 0x01).bytes() << QVector<quint16>{0}
                                                 << archiveRow({val(44, 10, "0.0000")}) << tech;
        // With bit 0 clear in the magnet, leak and burst bytes and both low bits clear in the
        // reader byte, the remaining set bits raise nothing.
        QTest::newRow("bits outside the table: no flag")
            << meter(5).u8(Magnet, 0xFE).u8(Reader, 0xFC).u8(Leak, 0xFE).u8(Burst, 0xFE).bytes()
            << QVector<quint16>{0} << archiveRow({val(44, 10, "0.0005")}) << tech;
        // The zone of -180 minutes, the periods and the confirm byte change neither the stored
        // time nor any value.
        QTest::newRow("time zone does not shift the time")
            << meter(1).le(Zone, 2, quint16(-180)).u8(SendPeriod, 2).u8(KeepPeriod, 3).u8(Confirm, 1).bytes()
            << QVector<quint16>{0} << archiveRow({val(44, 10, "0.0001")}) << tech;
        // 0xF6 is stored as 246, not -10: the temperature byte is read unsigned.
        QTest::newRow("temperature byte unsigned") << meter(1).u8(Temperature, 0xF6).bytes() << QVector<quint16>{0}
                                                   << archiveRow({val(44, 10, "0.0001")})
                                                   << list({val(26, 40, "87"), val(17, 29, "246")});
        // Bytes past the first 20 are ignored, even 0xFF at index 39.
        QTest::newRow("40 bytes: the first 20 read") << meter(1).resize(40).u8(39, 0xFF).bytes()
                                                     << QVector<quint16>{0} << archiveRow({val(44, 10, "0.0001")})
                                                     << tech;
        // An empty payload and one of 19 bytes both give 185; 20 bytes is the minimum.
        QTest::newRow("empty") << QByteArray() << QVector<quint16>{185} << QString() << QString();
        QTest::newRow("19 bytes") << meter(1).resize(19).bytes() << QVector<quint16>{185} << QString() << QString();
        // Type 2 is skipped with entry 0 and nothing stored, at 20 bytes and at 3, so the type is
        // checked before the length.
        QTest::newRow("type 2 of 20 bytes") << meter(1).u8(Type, 2).bytes() << QVector<quint16>{0} << QString()
                                            << QString();
        QTest::newRow("type 2 of 3 bytes") << meter(1).u8(Type, 2).resize(3).bytes() << QVector<quint16>{0}
                                           << QString() << QString();
        // Out-of-window readings give 119 or 125 and store nothing.
        QTest::newRow("seven months old") << meter(1).time(Time, stale).bytes() << QVector<quint16>{119} << QString()
                                          << QString();
        QTest::newRow("an hour ahead") << meter(1).time(Time, ahead).bytes() << QVector<quint16>{125} << QString()
                                       << QString();
    }
    void luremWater()
    {
        QFETCH(QByteArray, payload);
        QFETCH(QVector<quint16>, codes);
        QFETCH(QString, archived);
        QFETCH(QString, tech);
        // The expected time is always t; the refused cases store nothing, so `at` is not read for
        // them.
        meterCase(&kvel::Api::readAndSaveLuremWaterLora, payload, codes, t, archived, tech);
    }

    // ---- format 8 -------------------------------------------------------------------
    void luremGas_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QVector<quint16>>("codes");
        QTest::addColumn<bool>("serverTime");  // stored at the time of storing, not the meter's
        QTest::addColumn<QString>("archived");
        QTest::addColumn<QString>("tech");
        using namespace lora::gas;
        // Builds a gas payload whose first argument is the packet type; battery 64 and temperature
        // 18 are shared by every case.
        const auto meter = [](quint8 type, const QDateTime &at, quint32 volume) {
            return lora::luremGas(type, at, volume).u8(Battery, 64).u8(Temperature, 18);
        };
        // Temperature first, then battery, as the gas decoder stores them.
        const QString tech = list({val(17, 29, "18"), val(26, 40, "64")});
        // The gas volume counts 0.001 m3 but is written with four decimals: 12345 gives 12.3450.
        QTest::newRow("regular, 0.001 m3 written with 4 decimals")
            << meter(1, t, 12345).bytes() << QVector<quint16>{0} << false << archiveRow({val(45, 10, "12.3450")})
            << tech;
        // The event type itself sets the flag: type 3 gives 0x01, type 4 0x10, type 5 0x20.
        QTest::newRow("magnetic field: 0x01") << meter(3, t, 1).bytes() << QVector<quint16>{0} << false
                                              << archiveRow({val(45, 10, "0.0010")}, 0x01) << tech;
        QTest::newRow("no answer from the unit: 0x10") << meter(4, t, 1).bytes() << QVector<quint16>{0} << false
                                                       << archiveRow({val(45, 10, "0.0010")}, 0x10) << tech;
        QTest::newRow("restart: 0x20") << meter(5, t, 1).bytes() << QVector<quint16>{0} << false
                                       << archiveRow({val(45, 10, "0.0010")}, 0x20) << tech;
        // Event types 3 and 4 with a clock outside the window are kept and dated at the server's
        // time; type 1 with the same clocks is refused with 119 or 125.
        QTest::newRow("type 4, two years old: server time")
            << meter(4, t.addYears(-2), 7).bytes() << QVector<quint16>{0} << true
            << archiveRow({val(45, 10, "0.0070")}, 0x10) << tech;
        QTest::newRow("type 3, an hour ahead: server time") << meter(3, ahead, 7).bytes() << QVector<quint16>{0}
                                                            << true << archiveRow({val(45, 10, "0.0070")}, 0x01)
                                                            << tech;
        QTest::newRow("type 1, two years old") << meter(1, t.addYears(-2), 7).bytes() << QVector<quint16>{119}
                                               << false << QString() << QString();
        QTest::newRow("type 1, an hour ahead") << meter(1, ahead, 7).bytes() << QVector<quint16>{125} << false
                                               << QString() << QString();
        // Ten bytes of type 1 give 185, and so does a single byte of type 4, so event packets are
        // length-checked too.
        QTest::newRow("type 1 of 10 bytes: refused, nothing read past it")
            << meter(1, t, 7).resize(10).bytes() << QVector<quint16>{185} << false << QString() << QString();
        QTest::newRow("type 4 of 1 byte") << QByteArray(1, 4) << QVector<quint16>{185} << false << QString()
                                          << QString();
        // Type 2 and an empty payload give 0 and store nothing; empty here differs from format 6,
        // where it gives 185.
        QTest::newRow("type 2") << meter(2, t, 7).bytes() << QVector<quint16>{0} << false << QString() << QString();
        QTest::newRow("empty") << QByteArray() << QVector<quint16>{0} << false << QString() << QString();
    }
    void luremGas()
    {
        QFETCH(QByteArray, payload);
        QFETCH(QVector<quint16>, codes);
        QFETCH(bool, serverTime);
        QFETCH(QString, archived);
        QFETCH(QString, tech);
        // Cases that keep the meter's time go through meterCase, expected at t.
        if (!serverTime) {
            meterCase(&kvel::Api::readAndSaveLuremGasLora, payload, codes, t, archived, tech);
            return;
        }
        const qint64 id = newDevice();
        QVector<quint16> got;
        // Truncated to the second because the stored time is read back at whole seconds; `after`
        // keeps its fraction, which only widens the accepted range.
        const QDateTime before = wholeSecond(QDateTime::currentDateTimeUtc());
        // Neither t nor the payload's time is expected in the row: the stored time must fall
        // between `before` and `after`.
        QCOMPARE(api->readAndSaveLuremGasLora({row(id)}, t, payload, got), quint16(0));
        const QDateTime after = QDateTime::currentDateTimeUtc();
        QCOMPARE(got, codes);
        const QStringList stored = archive(id);
        QCOMPARE(stored.size(), 1);
        // fromString reads the text as local time in the Kiritimati zone; rebuilding date and time
        // as UTC reads it as UTC, the zone of the bounds it is compared with.
        const QDateTime at = QDateTime::fromString(stored.first().left(19), timeFormat);
        QVERIFY2(QDateTime(at.date(), at.time(), Qt::UTC) >= before && QDateTime(at.date(), at.time(), Qt::UTC) <= after,
                 qPrintable(stored.first()));
        // mid(19) keeps " | JsonVal | JsonErr" after the 19-character date.
        QCOMPARE(stored.first().mid(19), " | " + archived);
        // The technical row must carry the same server time as the archive row.
        QCOMPARE(technical(id), QStringList{stored.first().left(19) + " | " + tech});
    }

    // ---- formats 4 and 9 ------------------------------------------------------------
    void selvinTalu_data()
    {
        QTest::addColumn<int>("format");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QVector<quint16>>("codes");
        QTest::addColumn<QString>("archived");
        QTest::addColumn<QString>("tech");
        using namespace lora::selvin;
        // Temperature 0x15 is 21; the voltage byte left at 0 gives 1 + 0/100 = 1.00 in the shared
        // technical row.
        const auto meter = [this](quint32 volume) { return lora::selvinMeter(t, volume).u8(Temperature, 0x15); };
        const QString tech = list({val(17, 29, "21"), val(26, 58, "1.00")});
        // Each case is added for format 4 and for format 9, under names prefixed with the format
        // so the row names stay distinct.
        for (const int format : {4, 9}) {
            const bool selvin = format == 4;
            const auto name = [format](const char *text) {
                return QByteArray("format ") + QByteArray::number(format) + ": " + text;
            };
            // Format 4 counts 0.001 with three decimals (10000 gives 10.000), format 9 counts
            // 0.0001 with four (1.0000).
            QTest::newRow(name("10000 counts"))
                << format << meter(10000).bytes() << QVector<quint16>{0}
                << archiveRow({val(44, 10, selvin ? "10.000" : "1.0000")}) << tech;
            // The state byte 0x85 becomes the flag word unchanged; setting the Unread byte to 0xFF
            // changes neither value nor flags.
            QTest::newRow(name("state byte 0x85 is the flag word"))
                << format << meter(1).u8(State, 0x85).u8(Unread, 0xFF).bytes() << QVector<quint16>{0}
                << archiveRow({val(44, 10, selvin ? "0.001" : "0.0001")}, 0x85) << tech;
            // 1 + 255/100 = 3.55: the voltage byte is unsigned.
            QTest::newRow(name("supply voltage 1 + b/100 of the unsigned byte"))
                << format << meter(0).u8(Voltage, 0xFF).bytes() << QVector<quint16>{0}
                << archiveRow({val(44, 10, selvin ? "0.000" : "0.0000")})
                << list({val(17, 29, "21"), val(26, 58, "3.55")});
            // 1 + 128/100 = 2.28, and temperature 0 is stored as 0.
            QTest::newRow(name("supply voltage 0x80"))
                << format << meter(0).u8(Voltage, 0x80).u8(Temperature, 0).bytes() << QVector<quint16>{0}
                << archiveRow({val(44, 10, selvin ? "0.000" : "0.0000")})
                << list({val(17, 29, "0"), val(26, 58, "2.28")});
            // Bytes past the first 12 are ignored; 0xFFFFFFFF gives 4294967.295 or 429496.7295,
            // read unsigned.
            QTest::newRow(name("40 bytes: the first 12 read"))
                << format << meter(0xFFFFFFFF).resize(40).u8(39, 0x7F).bytes() << QVector<quint16>{0}
                << archiveRow({val(44, 10, selvin ? "4294967.295" : "429496.7295")}) << tech;
            // Eleven bytes and an empty payload give 185; 12 bytes is the minimum.
            QTest::newRow(name("11 bytes")) << format << meter(1).resize(11).bytes() << QVector<quint16>{185}
                                            << QString() << QString();
            QTest::newRow(name("empty")) << format << QByteArray() << QVector<quint16>{185} << QString() << QString();
            QTest::newRow(name("seven months old")) << format << meter(1).time(Time, stale).bytes()
                                                    << QVector<quint16>{119} << QString() << QString();
            QTest::newRow(name("an hour ahead")) << format << meter(1).time(Time, ahead).bytes()
                                                 << QVector<quint16>{125} << QString() << QString();
        }
    }
    void selvinTalu()
    {
        QFETCH(int, format);
        QFETCH(QByteArray, payload);
        QFETCH(QVector<quint16>, codes);
        QFETCH(QString, archived);
        QFETCH(QString, tech);
        // Format 9 runs readAndSaveTaluLora with the same cases as format 4.
        meterCase(format == 4 ? &kvel::Api::readAndSaveSelvinLora : &kvel::Api::readAndSaveTaluLora, payload, codes,
                  t, archived, tech);
    }

    // A second payload of the same minute: the archive refuses it (28), and the
    // technical row of the minute that exists already is only logged.
    void meterSameMinute()
    {
        const qint64 id = newDevice();
        QVector<quint16> codes;
        const QByteArray first = lora::luremWater(t, 10);
        // Moves the second payload one second within the same minute: +1 unless the second is 59,
        // then -1, so it never crosses into the next minute.
        const QByteArray second = lora::luremWater(t.addSecs(t.time().second() < 59 ? 1 : -1), 20);
        // The first call lists an extra device after id; the checks below read only the rows of
        // id.
        QCOMPARE(api->readAndSaveLuremWaterLora({row(id), row(newDevice())}, t, first, codes), quint16(0));
        QCOMPARE(api->readAndSaveLuremWaterLora({row(id)}, t, second, codes), quint16(0));
        // One entry per call: 0 for the first payload, 28 for the second.
        QCOMPARE(codes, (QVector<quint16>{0, 28}));
        // The archive keeps the first payload's volume 10 (0.0010), not the second's 20.
        QCOMPARE(archive(id), expected(t, archiveRow({val(44, 10, "0.0010")})));
        // Still one technical row; the clash there changes neither the row nor the entry.
        QCOMPARE(technical(id).size(), 1);
    }

    // ---- formats 3 and 5 ------------------------------------------------------------
    void pulseCounter_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<bool>("channelRows");
        QTest::addColumn<QVector<quint16>>("codes");
        QTest::addColumn<QStringList>("meters");  // the reading stored for the meter on input 1..4; "" none
        using namespace lora::counter;
        // waterChannel turns n pulses into n * 0.01 + 100: 1500 gives 115.0000, 0 gives 100.0000,
        // 20 gives 100.2000 and 7 gives 100.0700.
        QTest::newRow("four pulse inputs") << lora::pulseCounter(t, 0x00, {1500, 0, 20, 7}).bytes() << true
                                           << QVector<quint16>{0}
                                           << QStringList{"115.0000", "100.0000", "100.2000", "100.0700"};
        // Settings bits 0x10 and 0x20 make inputs 1 and 2 alarm channels, whose meters get no
        // reading.
        QTest::newRow("settings 0x30: inputs 1 and 2 are alarms")
            << lora::pulseCounter(t, 0x30, {1500, 0, 20, 7}).bytes() << true << QVector<quint16>{0}
            << QStringList{"", "", "100.2000", "100.0700"};
        // 0xC0 makes inputs 3 and 4 alarms; the low bits 0x05 change nothing stored.
        QTest::newRow("settings 0xC5: inputs 3 and 4 are alarms, low bits only logged")
            << lora::pulseCounter(t, 0xC5, {1500, 0, 1, 0}).bytes() << true << QVector<quint16>{0}
            << QStringList{"115.0000", "100.0000", "", ""};
        // An 8-byte header plus 4 bytes per input: 16 bytes carry inputs 1 and 2 only.
        QTest::newRow("16 bytes: inputs 1 and 2") << lora::pulseCounter(t, 0x00, {1, 2}).bytes() << true
                                                  << QVector<quint16>{0}
                                                  << QStringList{"100.0100", "100.0200", "", ""};
        // Input 4 needs bytes 20 to 23; with 23 bytes it is skipped while inputs 1 to 3 are still
        // stored.
        QTest::newRow("23 bytes: the cut input 4 is not read")
            << lora::pulseCounter(t, 0x00, {1, 2, 3, 4}).resize(23).bytes() << true << QVector<quint16>{0}
            << QStringList{"100.0100", "100.0200", "100.0300", ""};
        // Counts are signed: -1 and 0x80000000 store nothing, while 0x7FFFFFFF = 2147483647 gives
        // 21474836.47 + 100 = 21474936.4700.
        QTest::newRow("signed counts: FF FF FF FF is -1 and skipped")
            << lora::pulseCounter(t, 0x00, {-1, qint32(0x80000000), 0x7FFFFFFF, 3}).bytes() << true
            << QVector<quint16>{0} << QStringList{"", "", "21474936.4700", "100.0300"};
        // Eight bytes carry no input: entry 0 and no row.
        QTest::newRow("8 bytes: no input") << lora::pulseCounter(t, 0x00, {}).bytes() << true << QVector<quint16>{0}
                                           << QStringList{"", "", "", ""};
        QTest::newRow("all alarms") << lora::pulseCounter(t, 0xF0, {1, 1, 1, 1}).bytes() << true
                                    << QVector<quint16>{0} << QStringList{"", "", "", ""};
        // Without ConcTable rows for the counter the entry is 27 and nothing is stored.
        QTest::newRow("no channel rows") << lora::pulseCounter(t, 0x00, {1, 1, 1, 1}).bytes() << false
                                         << QVector<quint16>{27} << QStringList{"", "", "", ""};
        // Type 2 is skipped with entry 0, whether complete or a single byte.
        QTest::newRow("type 2") << lora::pulseCounter(t, 0x00, {1, 1, 1, 1}).u8(Type, 2).bytes() << true
                                << QVector<quint16>{0} << QStringList{"", "", "", ""};
        QTest::newRow("type 2 of 1 byte") << QByteArray(1, 2) << true << QVector<quint16>{0}
                                          << QStringList{"", "", "", ""};
        // Seven bytes and an empty payload give 329.
        QTest::newRow("7 bytes") << lora::pulseCounter(t, 0x00, {}).resize(7).bytes() << true
                                 << QVector<quint16>{329} << QStringList{"", "", "", ""};
        QTest::newRow("empty") << QByteArray() << true << QVector<quint16>{329} << QStringList{"", "", "", ""};
        // Out-of-window times give 119 or 125 and no row on any meter.
        QTest::newRow("seven months old") << lora::pulseCounter(stale, 0x00, {1, 1, 1, 1}).bytes() << true
                                          << QVector<quint16>{119} << QStringList{"", "", "", ""};
        QTest::newRow("an hour ahead") << lora::pulseCounter(ahead, 0x00, {1, 1, 1, 1}).bytes() << true
                                       << QVector<quint16>{125} << QStringList{"", "", "", ""};
    }
    void pulseCounter()
    {
        QFETCH(QByteArray, payload);
        QFETCH(bool, channelRows);
        QFETCH(QVector<quint16>, codes);
        QFETCH(QStringList, meters);
        // A fresh DevEUI per case; its 16-digit hex text goes into each channel row's Deveui, and
        // the number itself goes into the counter's row.
        const quint64 devEui = nextDevEui++;
        const QString devEuiText = velk::Convert::intToHex(devEui, 16);
        // The counter, of type 0, is the master of four meters on inputs 0 to 3, all with
        // waterChannel when channelRows is set.
        const qint64 counterId = newDevice(0);
        QVector<qint64> meterIds;
        for (int input = 0; input < 4; ++input) {
            meterIds << newDevice();
            if (channelRows)
                QVERIFY(addChannel(counterId, meterIds.last(), input, waterChannel, devEuiText));
        }
        QVector<quint16> got;
        // The reception time lies more than a year back, so every stored time must come from the
        // payload.
        QCOMPARE(api->readAndSaveVarnoLora({row(counterId, 0, devEui)}, t.addDays(-400), payload, got), quint16(0));
        QCOMPARE(got, codes);
        for (int input = 0; input < 4; ++input)
            QCOMPARE(archive(meterIds.at(input)),
                     expected(t, meters.at(input).isEmpty() ? QString() : archiveRow({val(44, 10, meters.at(input))})));
        // The counter itself never receives an archive row.
        QCOMPARE(archive(counterId), QStringList());
    }

    // ---- format 7 -------------------------------------------------------------------
    void heatMeter_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QVector<quint16>>("codes");
        QTest::addColumn<QString>("heat");       // "JsonVal | JsonErr" of the heat meter; "" none
        QTest::addColumn<QStringList>("inputs");  // the readings of the meters on inputs 1 and 2
        using namespace lora::heat;
        const auto meter = [this](quint32 status) {
            return lora::heatMeter(t, 123456, status)
                .le(Volume, 4, 2000)
                .le(Mass, 4, 1999)
                .u8(Supply, 0xD2)
                .u8(Supply + 1, 0x1E)
                .le(Return, 2, 4000)
                .le(Input1, 4, 1500)
                .le(Input2, 4, 2500);
        };
        // Energy 123456 gives 123.456, volume 2000 gives 2.000, mass 1999 gives 1.999; the supply
        // bytes D2 1E read little-endian are 0x1ED2 = 7890, giving 78.90, and return 4000 gives
        // 40.00.
        const QStringList readings{val(4, 9, "123.456"), val(28, 10, "2.000"), val(62, 14, "1.999"),
                                   val(30, 29, "78.90"), val(31, 29, "40.00")};
        // Both inputs use litreChannel: 1500 * 0.001 gives 1.5000 and 2500 gives 2.5000.
        const QStringList inputs{"1.5000", "2.5000"};
        // The status is read big-endian; 0x00052143 becomes the flag word 0x00132405.
        QTest::newRow("status 00 05 21 43, big-endian") << meter(0x00052143).bytes() << QVector<quint16>{0}
                                                        << archiveRow(readings, 0x00132405) << inputs;
        QTest::newRow("status 0: no flag") << meter(0).bytes() << QVector<quint16>{0} << archiveRow(readings)
                                           << inputs;
        // 0xFFF00000 raises no flag.
        QTest::newRow("status byte 21 and high nibble of 22 only logged")
            << meter(0xFFF00000).bytes() << QVector<quint16>{0} << archiveRow(readings) << inputs;
        // All ones give 0x00FFFF0F.
        QTest::newRow("status all ones") << meter(0xFFFFFFFF).bytes() << QVector<quint16>{0}
                                         << archiveRow(readings, 0x00FFFF0F) << inputs;
        // Energy 0xFFFFFFFF gives 4294967.295 and supply 0xFFFF gives 655.35, both unsigned; input
        // 1 at 0xFFFFFFFF * 0.001 gives 4294967.2950.
        QTest::newRow("largest counts")
            << meter(0).le(Energy, 4, 0xFFFFFFFF).le(Supply, 2, 0xFFFF).le(Input1, 4, 0xFFFFFFFF).bytes()
            << QVector<quint16>{0}
            << archiveRow({val(4, 9, "4294967.295"), val(28, 10, "2.000"), val(62, 14, "1.999"),
                           val(30, 29, "655.35"), val(31, 29, "40.00")})
            << QStringList{"4294967.2950", "2.5000"};
        // Bytes past the first 33 are ignored.
        QTest::newRow("40 bytes: the first 33 read") << meter(0).resize(40).u8(39, 1).bytes() << QVector<quint16>{0}
                                                     << archiveRow(readings) << inputs;
        // Type 51 at full length gives 329 and stores nothing; at 32 bytes the length check comes
        // first with 185, as for every payload shorter than 33.
        QTest::newRow("type 51") << meter(0).u8(Type, 51).bytes() << QVector<quint16>{329} << QString()
                                 << QStringList{"", ""};
        QTest::newRow("32 bytes") << meter(0).resize(32).bytes() << QVector<quint16>{185} << QString()
                                  << QStringList{"", ""};
        QTest::newRow("32 bytes of type 51") << meter(0).u8(Type, 51).resize(32).bytes() << QVector<quint16>{185}
                                             << QString() << QStringList{"", ""};
        QTest::newRow("empty") << QByteArray() << QVector<quint16>{185} << QString() << QStringList{"", ""};
        QTest::newRow("seven months old") << meter(0).time(Time, stale).bytes() << QVector<quint16>{119} << QString()
                                          << QStringList{"", ""};
        QTest::newRow("an hour ahead") << meter(0).time(Time, ahead).bytes() << QVector<quint16>{125} << QString()
                                       << QStringList{"", ""};
    }
    void heatMeter()
    {
        QFETCH(QByteArray, payload);
        QFETCH(QVector<quint16>, codes);
        QFETCH(QString, heat);
        QFETCH(QStringList, inputs);
        // The heat meter is type 4; its two input meters are type 7.
        const qint64 heatId = newDevice(4);
        const qint64 a = newDevice();
        const qint64 b = newDevice();
        // The heat meter's own row is never taken for an input.
        QVERIFY(addChannel(heatId, heatId, 1, litreChannel));
        QVERIFY(addChannel(heatId, a, 1, litreChannel));
        QVERIFY(addChannel(heatId, b, 2, litreChannel));
        QVector<quint16> got;
        // The heat meter's row sits on channel 0 and the inputs on 1 and 2; the reception time
        // lies far back, so all times must come from the payload.
        QCOMPARE(api->readAndSaveDorvanLora({row(heatId, 0), row(a, 1), row(b, 2)}, t.addDays(-400), payload, got),
                 quint16(0));
        QCOMPARE(got, codes);
        QCOMPARE(archive(heatId), expected(t, heat));
        QCOMPARE(archive(a), expected(t, inputs.at(0).isEmpty() ? QString() : archiveRow({val(44, 10, inputs.at(0))})));
        QCOMPARE(archive(b), expected(t, inputs.at(1).isEmpty() ? QString() : archiveRow({val(44, 10, inputs.at(1))})));
        // This format writes no technical row.
        QCOMPARE(technical(heatId), QStringList());
    }

    // The code entry: the heat readings' code when not 0, else the first input
    // that failed; inputs without channel rows are no failure.
    void heatMeterCodeEntry()
    {
        const QByteArray payload = lora::heatMeter(t, 1, 0).le(lora::heat::Input1, 4, 1).le(lora::heat::Input2, 4, 2);
        // Returns only the appended entry; the return value of the call is ignored.
        const auto run = [&](const kvel::Api::DeveuiList &rows) {
            QVector<quint16> codes;
            api->readAndSaveDorvanLora(rows, t, payload, codes);
            return codes;
        };

        // No channel rows at all: the heat readings are stored, the entry is 0.
        const qint64 lone = newDevice(4);
        QCOMPARE(run({row(lone)}), QVector<quint16>{0});
        // Energy count 1 gives 0.001; every other reading is zero.
        QCOMPARE(archive(lone), expected(t, archiveRow({val(4, 9, "0.001"), val(28, 10, "0.000"), val(62, 14, "0.000"),
                                                        val(30, 29, "0.00"), val(31, 29, "0.00")})));

        // Input 1's meter already has a row of this minute: 28 although heat and input 2 were stored.
        const qint64 heatId = newDevice(4);
        const qint64 a = newDevice();
        const qint64 b = newDevice();
        QVERIFY(addChannel(heatId, a, 1, litreChannel));
        QVERIFY(addChannel(heatId, b, 2, litreChannel));
        // Pre-stores an empty archive row for input 1's meter at t, so the input write lands on an
        // existing minute.
        QCOMPARE(api->saveArchiveValues(a, t, {}, {}), quint16(0));
        QCOMPARE(run({row(heatId)}), QVector<quint16>{28});
        QCOMPARE(archive(heatId).size(), 1);
        // Input 2 is still stored: 2 * 0.001 gives 0.0020.
        QCOMPARE(archive(b), expected(t, archiveRow({val(44, 10, "0.0020")})));

        // The same packet again: the heat readings' 28 is the entry.
        QCOMPARE(run({row(heatId)}), QVector<quint16>{28});

        // The heat meter is the last row of channel 0, else the first row.
        const qint64 first = newDevice(4);
        const qint64 last = newDevice(4);
        const qint64 other = newDevice(4);
        // Two rows on channel 0: the later one, `last`, takes the heat readings, while `first` and
        // `other` get nothing.
        QCOMPARE(run({row(other, 3), row(first, 0), row(last, 0)}), QVector<quint16>{0});
        QCOMPARE(archive(last).size(), 1);
        QCOMPARE(archive(first).size() + archive(other).size(), 0);
        const qint64 head = newDevice(4);
        // No row on channel 0: the first row in the list, head on channel 2, is taken.
        QCOMPARE(run({row(head, 2), row(other, 3)}), QVector<quint16>{0});
        QCOMPARE(archive(head).size(), 1);
        QCOMPARE(archive(other).size(), 0);
    }

    // ---- format 1 -------------------------------------------------------------------
    void wmbusDevice()
    {
        const qint64 first = newDevice();
        const qint64 second = newDevice();
        // Two rows on channels 0 and 1; only the first row's device is expected to receive data.
        const kvel::Api::DeveuiList rows{row(first), row(second, 1)};
        QVector<quint16> codes;
        // Dated by the record when it carries a date, else by the reception time.
        const QDateTime dated = t.addSecs(-3600);
        // Volume 2500 gives 2.500, dated one hour back by its date record.
        QCOMPARE(api->readAndSaveWMBusDev(rows, t, packets::volumeRecord(2500) + packets::dateTimeRecord(dated),
                                          codes),
                 quint16(0));
        // No date record: stored at the reception time t.
        QCOMPARE(api->readAndSaveWMBusDev(rows, t, packets::volumeRecord(3210), codes), quint16(0));
        // An empty payload gives 165 and stores nothing.
        QCOMPARE(api->readAndSaveWMBusDev(rows, t, QByteArray(), codes), quint16(0));
        // A reception time seven months back with no date record gives 119.
        QCOMPARE(api->readAndSaveWMBusDev(rows, stale, packets::volumeRecord(1), codes), quint16(0));
        // A date record an hour ahead gives 125.
        QCOMPARE(api->readAndSaveWMBusDev(rows, t, packets::volumeRecord(1) + packets::dateTimeRecord(ahead), codes),
                 quint16(0));
        QCOMPARE(codes, (QVector<quint16>{0, 0, 165, 119, 125}));
        QCOMPARE(archive(first), (expected(dated, archiveRow({val(44, 10, "2.500")}))
                                  + expected(t, archiveRow({val(44, 10, "3.210")}))));
        QCOMPARE(archive(second), QStringList());
    }

    // ---- format 2 -------------------------------------------------------------------
    // The split alone: channel blocks, the DIF without bit 7 and without DIFEs.
    void wmbusChannelSplit_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<int>("code");
        QTest::addColumn<QStringList>("blocks");  // hex of channel blocks 0 to 3
        using lora::mbusRecord;
        // A four-byte value shared by the records below.
        const QByteArray v4("\x01\x02\x03\x04", 4);
        const QStringList none{"", "", "", ""};
        // The channel comes from bit 0x40 of each DIFE, the first adding 1 and the second 2: 84 40
        // gives 1, 84 80 40 gives 2, 84 C0 40 gives 3. Each block keeps its records with bit 7 of
        // the DIF cleared and the DIFEs dropped; plain DIFs, 0x44 included, go to channel 0, which
        // here holds two records, and VIF and VIFEs stay as they are.
        QTest::newRow("channels 0 to 3")
            << mbusRecord("\x04", "\x13", v4) + mbusRecord("\x84\x40", "\x13", v4)
                   + mbusRecord("\x84\x80\x40", "\x13", v4) + mbusRecord("\x84\xC0\x40", "\x93\x3C", v4)
                   + mbusRecord("\x44", "\x13", v4)
            << 0 << QStringList{"041301020304441301020304", "041301020304", "041301020304", "04933c01020304"};
        // DIFE bit 0x01 and tariff bits 0x10 refuse the whole payload with 163 and leave every
        // block empty, even after a good record.
        QTest::newRow("storage number bit in the DIFE: 163") << mbusRecord("\x84\x01", "\x13", v4) << 163 << none;
        QTest::newRow("tariff in the DIFE: 163") << mbusRecord("\x04", "\x13", v4) + mbusRecord("\x84\x10", "\x13", v4)
                                                << 163 << none;
        // A third DIFE is refused with 163.
        QTest::newRow("three DIFEs: 163") << mbusRecord(QByteArray("\x84\xC0\x80\x00", 4), "\x13", v4) << 163 << none;
        // Empty: code 0 and four empty blocks.
        QTest::newRow("empty") << QByteArray() << 0 << none;
        // A payload that ends where a DIFE, VIFE or value byte is due gives 165; one that ends
        // right after a complete DIB with no VIF gives 164.
        QTest::newRow("DIF with bit 7, then the end: 165") << QByteArray("\x84", 1) << 165 << none;
        QTest::newRow("DIF alone: 164") << QByteArray("\x04", 1) << 164 << none;
        QTest::newRow("DIF and DIFE, then the end: 164") << QByteArray("\x84\x40", 2) << 164 << none;
        QTest::newRow("VIF with bit 7, then the end: 165") << QByteArray("\x04\x93", 2) << 165 << none;
        QTest::newRow("VIF, then the end: 165") << QByteArray("\x04\x13", 2) << 165 << none;
        // A cut in the third record refuses everything: the first two records leave no block
        // either.
        QTest::newRow("value cut in the third record: 165")
            << mbusRecord("\x04", "\x13", v4) + mbusRecord("\x04", "\x13", v4) + mbusRecord("\x04", "\x13", "\x01\x02")
            << 165 << none;
        // Ten DIFEs still parse and meet the DIFE rule with 163; eleven give 179. Ten VIFEs are
        // accepted whole, eleven give 180.
        QTest::newRow("ten DIFEs") << mbusRecord("\x84" + QByteArray(9, '\x80') + "\x40", "\x13", v4) << 163 << none;
        QTest::newRow("eleven DIFEs: 179") << mbusRecord("\x84" + QByteArray(10, '\x80') + "\x40", "\x13", v4) << 179
                                           << none;
        QTest::newRow("ten VIFEs") << mbusRecord("\x04", "\x93" + QByteArray(9, '\x80') + "\x01", v4) << 0
                                   << QStringList{"0493" + QString("80").repeated(9) + "0101020304", "", "", ""};
        QTest::newRow("eleven VIFEs: 180") << mbusRecord("\x04", "\x93" + QByteArray(10, '\x80') + "\x01", v4) << 180
                                           << none;
        // Fill byte 2F, DIF 0F and DIF 08 are refused with 166.
        QTest::newRow("fill byte 2F: 166") << QByteArray("\x2F\x2F\x2F", 3) << 166 << none;
        QTest::newRow("DIF 0F: 166") << QByteArray("\x0F\x01\x02", 3) << 166 << none;
        QTest::newRow("DIF 08: 166") << QByteArray("\x08\x13\x02", 3) << 166 << none;
        // DIF 0D takes its length from the first value byte: 02 with two text bytes, C2, E1 and F8
        // are accepted with the bytes shown; CA, D5, DF and F0 are refused with 166.
        QTest::newRow("LVAR text of 2") << mbusRecord("\x0D", "\xFD\x1A", "\x02\x41\x42") << 0
                                        << QStringList{"0dfd1a024142", "", "", ""};
        QTest::newRow("LVAR BCD C2") << mbusRecord("\x0D", "\x13", "\xC2\x12\x34") << 0
                                     << QStringList{"0d13c21234", "", "", ""};
        QTest::newRow("LVAR CA: 166") << mbusRecord("\x0D", "\x13", "\xCA\x12\x34") << 166 << none;
        QTest::newRow("LVAR D5: 166") << mbusRecord("\x0D", "\x13", "\xD5\x12\x34") << 166 << none;
        QTest::newRow("LVAR DF: 166") << mbusRecord("\x0D", "\x13", "\xDF\x12") << 166 << none;
        QTest::newRow("LVAR E1") << mbusRecord("\x0D", "\x13", "\xE1\x12") << 0 << QStringList{"0d13e112", "", "", ""};
        QTest::newRow("LVAR F8") << mbusRecord("\x0D", "\x13", QByteArray("\xF8\x00\x00\x80\x3F", 5)) << 0
                                 << QStringList{"0d13f80000803f", "", "", ""};
        QTest::newRow("LVAR F0: 166") << mbusRecord("\x0D", "\x13", "\xF0\x12") << 166 << none;
        // LVAR 05 announces five bytes but only two follow: 165.
        QTest::newRow("LVAR 5, cut: 165") << mbusRecord("\x0D", "\xFD\x1A", "\x05\x41\x42") << 165 << none;
    }
    void wmbusChannelSplit()
    {
        QFETCH(QByteArray, payload);
        QFETCH(int, code);
        QFETCH(QStringList, blocks);
        // A pure function: a code plus four blocks, compared as lowercase hex, and refused
        // payloads must leave all four blocks empty.
        const kvel::LoRaChannelSplit split = kvel::LoRaPayload::wmbusChannels(payload);
        QCOMPARE(int(split.code), code);
        for (int channel = 0; channel < 4; ++channel)
            QCOMPARE(QString::fromLatin1(split.blocks[channel].toHex()), blocks.at(channel));
    }

    void wmbusChannelTrace()
    {
        const kvel::LoRaChannelSplit split =
            kvel::LoRaPayload::wmbusChannels(lora::mbusRecord("\x84\x40", "\x13", QByteArray("\x01\x00\x00\x00", 4)));
        // One log line per part: the DIB as received, bit 7 still set, then the VIB, then the
        // value, each byte in hex followed by a space.
        QCOMPARE(split.lines.size(), 3);
        QCOMPARE(split.lines.at(0).text, QString::fromUtf8("   Разбор DIB: 84 40 "));
        QCOMPARE(split.lines.at(1).text, QString::fromUtf8("   Разбор VIB: 13 "));
        QCOMPARE(split.lines.at(2).text, QString::fromUtf8("   Разбор VAL: 01 00 00 00 "));
    }

    // The blocks stored under the rows of their channels.
    void wmbusPulseCounter()
    {
        // Four meters on channels 0 to 3, plus one on channel 4 that no DIB addresses.
        QVector<qint64> ids;
        kvel::Api::DeveuiList rows;
        for (int channel = 0; channel < 4; ++channel) {
            ids << newDevice();
            rows << row(ids.last(), channel);
        }
        const qint64 outside = newDevice();
        rows << row(outside, 4);
        const QDateTime dated = t.addSecs(-3600);
        // The date record without DIFE dates channel 0 only; channel 3's block is too short.
        const QByteArray eight("\x39\x30\x00\x00\x00\x00\x00\x00", 8);
        // Records in order: date (channel 0), DIF 87 with DIFE 40 (channel 1, 8 bytes), volume
        // 2500 (channel 0), 87 80 40 (channel 2), 84 C0 40 (channel 3, 4 bytes). The 8-byte value
        // 39 30 read little-endian is 0x3039 = 12345, stored as 12.345.
        const QByteArray payload = packets::dateTimeRecord(dated) + lora::mbusRecord("\x87\x40", "\x13", eight)
                                   + packets::volumeRecord(2500) + lora::mbusRecord("\x87\x80\x40", "\x13", eight)
                                   + lora::mbusRecord("\x84\xC0\x40", "\x13", QByteArray("\x01\x00\x00\x00", 4));
        // The existing entry 5 must stay in front of the new ones.
        QVector<quint16> codes{5};
        QCOMPARE(api->readAndSaveWMBusImpulseCounter(rows, t, payload, codes), quint16(0));
        // Three entries are appended; channel 3 and the row on channel 4 receive nothing.
        QCOMPARE(codes, (QVector<quint16>{5, 0, 0, 0}));
        // Channel 0's volume is dated by the date record, channels 1 and 2 by the reception time.
        QCOMPARE(archive(ids.at(0)), expected(dated, archiveRow({val(44, 10, "2.500")})));
        QCOMPARE(archive(ids.at(1)), expected(t, archiveRow({val(44, 10, "12.345")})));
        QCOMPARE(archive(ids.at(2)), expected(t, archiveRow({val(44, 10, "12.345")})));
        QCOMPARE(archive(ids.at(3)), QStringList());
        QCOMPARE(archive(outside), QStringList());

        // A DIB of no channel drops the whole uplink without a code; a cut one appends its code.
        const QByteArray bad = packets::volumeRecord(1) + lora::mbusRecord("\x84\x01", "\x13", eight.left(4));
        // DIFE bit 0x01 refuses the uplink: the call returns 163, appends no entry, and the volume
        // before it is not stored.
        QCOMPARE(api->readAndSaveWMBusImpulseCounter(rows, t.addSecs(-60), bad, codes), quint16(163));
        const QByteArray cut = packets::dateTimeRecord(t.addSecs(-60)) + packets::volumeRecord(1) + QByteArray("\x04\x13\x01", 3);
        // The cut third record gives return 0 and appends 165 with nothing stored; the empty
        // payload after it appends nothing.
        QCOMPARE(api->readAndSaveWMBusImpulseCounter(rows, t.addSecs(-60), cut, codes), quint16(0));
        QCOMPARE(api->readAndSaveWMBusImpulseCounter(rows, t.addSecs(-60), QByteArray(), codes), quint16(0));
        QCOMPARE(codes, (QVector<quint16>{5, 0, 0, 0, 165}));
        // Channel 0 still holds only the row of the first payload.
        QCOMPARE(archive(ids.at(0)).size(), 1);
    }
};

// Builds main on a QCoreApplication without a GUI; initTestCase runs first, then the private slots
// in declaration order, each _data function feeding its slot.
QTEST_GUILESS_MAIN(TestLoRaPayloads)
#include "tst_lora_payloads.moc"
