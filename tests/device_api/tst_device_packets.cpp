// The three concentrator packets read without a database: the status packet of
// "devstat" with its order of checks, the signal-strength blocks of "rssival"
// and the address entries of "devadd" with the text of each entry's code.
#include <QtTest>

#include "common/concentrator_packets.h"
#include "device_api/device_packets.h"
#include "devval_packets.h"

using kvel::DevicePackets;
using packets::Status;

namespace {

// Formats as four upper-case hex digits with a lower-case prefix, for example 0xab → "0x00ab" →
// "0X00AB" → "0x00AB".
QString crcText(quint16 crc)
{
    return QStringLiteral("0x%1").arg(crc, 4, 16, QLatin1Char('0')).toUpper().replace("0X", "0x");
}

// "titleId=val" of each value, in order.
QStringList valueTexts(const QVector<ostrel::ValueStruct> &values)
{
    // Any nonzero edId, prefixNum or postfixNum adds a marker string, so the caller's list
    // comparison fails instead of ignoring those fields.
    QStringList out;
    for (const ostrel::ValueStruct &v : values) {
        if (v.edId != 0 || v.prefixNum != 0 || v.postfixNum != 0)
            out << QStringLiteral("unexpected numbers");
        out << QString::number(v.titleId) + QLatin1Char('=') + v.val;
    }
    return out;
}

} // namespace

class TestDevicePackets : public QObject
{
    Q_OBJECT

private slots:
    // The default packet must pass every check, logging twelve trace lines and producing six
    // values.
    void statusPacket()
    {
        const Status s;
        // The CRC is computed over the 22 bytes that follow the first two, and both the CRC read
        // and the CRC calculated must equal it.
        const QByteArray body = s.bytes().mid(2, 22);
        kvel::StatusPacket packet;
        QCOMPARE(DevicePackets::readStatusPacket(s.bytes(), packet), quint16(0));
        const QString crc = crcText(packets::crc16(body));
        QCOMPARE(packet.trace, QStringList({"   CRC read: " + crc, "   CRC calc: " + crc, "   Date: 05.03.2025",
                                            "   Time: 07:08:09", "   Dev: Kortan_E",
                                            "   wmbDevType: 0x31 - " + wmbus::WMBus::getDevTypeNameText(0x31),
                                            "   wmbManId: QZV",
                                            // the BCD number's 32-bit value, in decimal
                                            "   wmbIdentNum: 305419896", "   wmbVer: 0x01", "   HardVer: 0201",
                                            "   SoftVer: 1A0B", "   Status: POWER_OFF"}));
        QCOMPARE(valueTexts(packet.values), QStringList({"24=05.03.2025", "25=07:08:09", "18=Kortan_E", "20=0201",
                                                         "19=1A0B", "22=POWER_OFF"}));
        // The clock as written: no zone conversion.
        QCOMPARE(packet.time, QDateTime(QDate(2025, 3, 5), QTime(7, 8, 9), Qt::UTC));
        QCOMPARE(packet.time.timeSpec(), Qt::UTC);
        QCOMPARE(packet.dev.manId, wmbus::WMBus::manIdToWord("QZV"));
        QCOMPARE(packet.dev.identNum, quint32(0x12345678));
        QCOMPARE(packet.dev.version, quint8(1));
        QCOMPARE(packet.dev.devType, quint8(0x31));
    }

    // traceLines shows where each check sits. Length comes first (0 lines), then CRC (2), date and
    // time (4), model (5), manufacturer (7), number (8) and status (12). Each "X before Y" row
    // breaks two fields and expects the code of the earlier check. A longer packet and either CRC
    // byte order are accepted; 25 bytes or a length field of 21 are refused with 161.
    void statusChecks_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("traceLines");  // lines logged before the check that failed
        // Builds the default packet, applies one row's changes, and returns its bytes.
        const auto packet = [](const std::function<void(Status &)> &change) {
            Status s;
            change(s);
            return s.bytes();
        };
        QTest::newRow("good") << packet([](Status &) {}) << 0 << 12;
        QTest::newRow("27 bytes") << packet([](Status &) {}) + '\x55' << 0 << 12;
        QTest::newRow("CRC low byte first") << packet([](Status &s) { s.crc = packets::Crc::LsbFirst; }) << 0 << 12;
        QTest::newRow("25 bytes") << packet([](Status &) {}).left(25) << 161 << 0;
        QTest::newRow("empty") << QByteArray() << 161 << 0;
        QTest::newRow("length 21, all else wrong too") << packet([](Status &s) {
            s.length = 21;
            s.crc = packets::Crc::Wrong;
        }) << 161 << 0;
        QTest::newRow("CRC before date") << packet([](Status &s) {
            s.crc = packets::Crc::Wrong;
            s.day = 0;
        }) << 162 << 2;
        QTest::newRow("date before model") << packet([](Status &s) {
            s.month = 13;
            s.model = 4;
        }) << 158 << 4;
        QTest::newRow("31 February") << packet([](Status &s) {
            s.day = 31;
            s.month = 2;
        }) << 158 << 4;
        QTest::newRow("hour 24") << packet([](Status &s) { s.hour = 24; }) << 158 << 4;
        QTest::newRow("year 999") << packet([](Status &s) { s.year = 999; }) << 158 << 4;
        QTest::newRow("year 65535") << packet([](Status &s) { s.year = 65535; }) << 158 << 4;
        QTest::newRow("model before manufacturer") << packet([](Status &s) {
            s.model = 4;
            s.man = "q1v";
        }) << 159 << 5;
        QTest::newRow("model 3") << packet([](Status &s) { s.model = 3; }) << 0 << 12;
        QTest::newRow("manufacturer before number") << packet([](Status &s) {
            s.man = "QzV";
            s.identBcd = 0x1234567A;
        }) << 14 << 7;
        QTest::newRow("manufacturer with a NUL") << packet([](Status &s) { s.man = QByteArray("Q\0V", 3); }) << 14 << 7;
        QTest::newRow("number before status") << packet([](Status &s) {
            s.identBcd = 0x1234567A;
            s.status = 9;
        }) << 15 << 8;
        QTest::newRow("status 9") << packet([](Status &s) { s.status = 9; }) << 160 << 12;
        QTest::newRow("status 8") << packet([](Status &s) { s.status = 8; }) << 0 << 12;
    }
    void statusChecks()
    {
        QFETCH(QByteArray, data);
        QFETCH(int, code);
        QFETCH(int, traceLines);
        kvel::StatusPacket packet;
        QCOMPARE(int(DevicePackets::readStatusPacket(data, packet)), code);
        QCOMPARE(packet.trace.size(), traceLines);
        // The number of values is checked only on success; after a failure it is compared with
        // itself.
        QCOMPARE(packet.values.size(), code == 0 ? 6 : packet.values.size());
    }

    // Logged bytes stay on their line, whatever the concentrator sent.
    void statusTraceOfBadLetters()
    {
        // A newline in the manufacturer letters is logged as '?', so the trace line stays whole
        // while the packet still fails with 14.
        Status s;
        s.man = QByteArray("Q\nV", 3);
        kvel::StatusPacket packet;
        QCOMPARE(DevicePackets::readStatusPacket(s.bytes(), packet), quint16(14));
        QCOMPARE(packet.trace.last(), QStringLiteral("   wmbManId: Q?V"));
    }

    // Blocks are 20 bytes. With 45 bytes, two blocks are read and 5 are left over. With 19 bytes,
    // nothing is read and the answer is 161. A bad manufacturer (14) or a non-BCD number (15)
    // marks only its own block, while the overall code stays 0 and the next block is still read.
    void signalBlocks_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("code");
        QTest::addColumn<QList<int>>("addressCodes");
        QTest::addColumn<int>("rest");
        const QByteArray good = packets::signalBlock(packets::address("QZV", 0x12345678, 1, 7), 0x11);
        const QByteArray noMan = packets::signalBlock(packets::address("@@@", 0x12345678, 1, 7), 0x22);
        const QByteArray notBcd = packets::signalBlock(packets::address("QZV", 0x1234567F, 1, 7), 0x33);
        QTest::newRow("19 bytes") << good.left(19) << 161 << QList<int>{} << 19;
        QTest::newRow("one block") << good << 0 << QList<int>{0} << 0;
        QTest::newRow("45 bytes") << good + notBcd + QByteArray(5, '\x01') << 0 << QList<int>{0, 15} << 5;
        QTest::newRow("no manufacturer") << noMan + good << 0 << QList<int>{14, 0} << 0;
    }
    void signalBlocks()
    {
        QFETCH(QByteArray, data);
        QFETCH(int, code);
        QFETCH(QList<int>, addressCodes);
        QFETCH(int, rest);
        QVector<kvel::SignalBlock> blocks;
        // Starts at -1, so the test can tell the function actually wrote the count of unread
        // bytes.
        int left = -1;
        QCOMPARE(int(DevicePackets::readSignalBlocks(data, blocks, left)), code);
        QCOMPARE(left, rest);
        QList<int> codes;
        for (int i = 0; i < blocks.size(); ++i) {
            // Each block keeps its own 20-byte slice of the input, in order.
            QCOMPARE(blocks.at(i).bytes, data.mid(20 * i, 20));
            codes << blocks.at(i).addressCode;
        }
        QCOMPARE(codes, addressCodes);
        // Device fields are checked only when the first block's address was read successfully.
        if (!blocks.isEmpty() && blocks.first().addressCode == 0) {
            QCOMPARE(blocks.first().dev.identNum, quint32(0x12345678));
            QCOMPARE(blocks.first().dev.devType, quint8(7));
        }
    }

    // Bytes are written as unsigned decimals, so 0xFF gives 255, and any length is accepted. i *
    // 13 + 3 runs from 3 to 250, staying inside a byte.
    void signalBlockJson()
    {
        QByteArray block;
        for (int i = 0; i < 20; ++i)
            block += char(i * 13 + 3);
        QCOMPARE(DevicePackets::signalBlockJson(block),
                 QStringLiteral("[3,16,29,42,55,68,81,94,107,120,133,146,159,172,185,198,211,224,237,250]"));
        QCOMPARE(DevicePackets::signalBlockJson(QByteArray(2, '\xFF')), QStringLiteral("[255,255]"));
    }

    // Entries are 8 bytes. Seven bytes are refused as a whole (161). With 20 bytes, two entries
    // are read and the 4 left over become a third entry with code 161, while the call itself
    // returns 0.
    void registrationEntries_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("code");
        QTest::addColumn<QList<int>>("entryCodes");
        const QByteArray a = packets::address("QZV", 0x00000001, 1, 7);
        const QByteArray b = packets::address("ABC", 0x99999999, 255, 0);
        QTest::newRow("7 bytes") << a.left(7) << 161 << QList<int>{};
        QTest::newRow("one") << a << 0 << QList<int>{0};
        QTest::newRow("20 bytes") << a + b + a.left(4) << 0 << QList<int>{0, 0, 161};
        QTest::newRow("manufacturer 0, next still read")
            << packets::address("@@@", 1, 1, 7) + b << 0 << QList<int>{14, 0};
        QTest::newRow("number not BCD") << packets::address("QZV", 0xA0000000, 1, 7) << 0 << QList<int>{15};
    }
    void registrationEntries()
    {
        QFETCH(QByteArray, data);
        QFETCH(int, code);
        QFETCH(QList<int>, entryCodes);
        QVector<kvel::RegistrationEntry> entries;
        QCOMPARE(int(DevicePackets::readRegistrationEntries(data, entries)), code);
        QList<int> codes;
        for (const kvel::RegistrationEntry &e : qAsConst(entries))
            codes << e.code;
        QCOMPARE(codes, entryCodes);
        // value(0) also returns 0 for an empty list, so emptiness is checked separately.
        if (entryCodes.value(0) == 0 && !entries.isEmpty()) {
            QVERIFY(!entries.first().trace.isEmpty());
            QCOMPARE(entries.first().dev.manId, wmbus::WMBus::manIdToWord("QZV"));
            QCOMPARE(entries.first().dev.identNum, quint32(1));
        }
    }

    // Codes up to 255 are written as two hex digits and larger ones as four, for example 256 →
    // "0100".
    void entryCodeText_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("added") << 0 << "00";
        QTest::newRow("exists") << 107 << "6B";
        QTest::newRow("short rest") << 161 << "A1";
        QTest::newRow("manufacturer") << 14 << "0E";
        QTest::newRow("lookup failed") << 26 << "1A";
        QTest::newRow("255") << 255 << "FF";
        QTest::newRow("256") << 256 << "0100";
        QTest::newRow("0x1A2") << 0x1A2 << "01A2";
        QTest::newRow("0x1000") << 0x1000 << "1000";
        QTest::newRow("0xFFFF") << 0xFFFF << "FFFF";
    }
    void entryCodeText()
    {
        QFETCH(int, code);
        QFETCH(QString, text);
        QCOMPARE(DevicePackets::entryCodeText(quint16(code)), text);
    }
};

QTEST_GUILESS_MAIN(TestDevicePackets)
#include "tst_device_packets.moc"
