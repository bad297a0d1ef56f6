// The task protocol without database: the result packet's bounds, the value
// words at the edges of 32 bits and of the float, and task ids as 32-bit patterns.
#include <QtTest>
#include <QJsonDocument>

#include "common/concentrator_packets.h"
#include "device_api/task_protocol.h"
#include "devval_packets.h"

using kvel::TaskProtocol;

// Data-driven Qt Test slots: each `*_data` slot fills a row table, and the slot of the same name
// runs once per row with the values taken by QFETCH.
class TestTaskProtocol : public QObject
{
    Q_OBJECT

private slots:
    // Rows give the input bytes, the code `readResultPacket` must return, and, on code 0, the task
    // id and result byte. Every row is cut from or patterned on one packet for meter QZV
    // 0x12345678 (version 1, type 7), task 0xA1B2C3D4, result 0x7F.
    void resultPacket_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("code");
        QTest::addColumn<quint32>("taskId");
        QTest::addColumn<int>("result");
        const QByteArray address = packets::address("QZV", 0x12345678, 1, 7);
        const QByteArray packet = packets::taskResult(address, 0xA1B2C3D4, 0x7F);
        QTest::newRow("empty") << QByteArray() << 161 << 0u << 0;
        QTest::newRow("address only") << address << 161 << 0u << 0;
        // The whole packet is 13 bytes, so dropping its last byte gives 161, as do the empty and
        // address-only rows.
        QTest::newRow("12 bytes") << packet.left(12) << 161 << 0u << 0;
        QTest::newRow("13 bytes") << packet << 0 << 0xA1B2C3D4u << 0x7F;
        QTest::newRow("bytes past 13 ignored") << packet + QByteArray(7, '\xEE') << 0 << 0xA1B2C3D4u << 0x7F;
        // Only the first two bytes, the manufacturer field, are zeroed; the rest of a good packet
        // follows.
        QTest::newRow("bad manufacturer") << QByteArray(2, '\0') + packet.mid(2) << 14 << 0u << 0;
        // The identification number 0x1234567F ends in the nibble F, which is no decimal digit, so
        // the address fails its BCD check with 15.
        QTest::newRow("not BCD")
            << packets::taskResult(packets::address("QZV", 0x1234567F, 1, 7), 1, 0) << 15 << 0u << 0;
    }
    // Each input is a copy of exactly its size: a read past it is a sanitizer report.
    void resultPacket()
    {
        QFETCH(QByteArray, data);
        QFETCH(int, code);
        QFETCH(quint32, taskId);
        QFETCH(int, result);
        const QByteArray exact(data.constData(), data.size());
        kvel::TaskResultPacket packet;
        QString trace;
        QCOMPARE(int(TaskProtocol::readResultPacket(exact, packet, trace)), code);
        // Fields are compared only when parsing succeeded. The device fields are fixed because
        // both success rows use the same address.
        if (code == 0) {
            QCOMPARE(packet.taskId, taskId);
            QCOMPARE(int(packet.result), result);
            QCOMPARE(packet.dev.identNum, 0x12345678u);
            QCOMPARE(int(packet.dev.version), 1);
            QCOMPARE(int(packet.dev.devType), 7);
        }
    }

    // `word` is the 32-bit value sent for the JSON element. `isFloat` says whether it is a float
    // bit pattern rather than a rounded integer. Halves round upward: -0.5 becomes 0, -0.51
    // becomes -1 (0xFFFFFFFF), and -2147483648.5 becomes -2147483648. A number whose rounding
    // leaves the signed range is sent as a float instead.
    void valueWord_data()
    {
        QTest::addColumn<QByteArray>("element");  // as the one element of a JSON array
        QTest::addColumn<quint32>("word");
        QTest::addColumn<bool>("isFloat");
        QTest::newRow("largest") << QByteArray("2147483647") << 0x7FFFFFFFu << false;
        QTest::newRow("smallest") << QByteArray("-2147483648") << 0x80000000u << false;
        QTest::newRow("-2147483648.5 rounds up into range") << QByteArray("-2147483648.5") << 0x80000000u << false;
        QTest::newRow("2147483647.5 rounds out of range") << QByteArray("2147483647.5") << 0x4F000000u << true;
        QTest::newRow("1e300: infinity") << QByteArray("1e300") << 0x7F800000u << true;
        QTest::newRow("-1e300: minus infinity") << QByteArray("-1e300") << 0xFF800000u << true;
        QTest::newRow("0.49999") << QByteArray("0.49999") << 0u << false;
        QTest::newRow("-0.5") << QByteArray("-0.5") << 0u << false;
        QTest::newRow("-0.51") << QByteArray("-0.51") << 0xFFFFFFFFu << false;
        // Text is read as an integer and kept as its 32-bit pattern: "-7" gives 0xFFFFFFF9. Text
        // that does not fit, is hex, or is empty gives 0 flagged as float.
        QTest::newRow("text of a negative number") << QByteArray("\"-7\"") << 0xFFFFFFF9u << false;
        QTest::newRow("text beyond 32 bits") << QByteArray("\"4294967296\"") << 0u << true;
        QTest::newRow("hex text") << QByteArray("\"0x10\"") << 0u << true;
        QTest::newRow("empty text") << QByteArray("\"\"") << 0u << true;
    }
    void valueWord()
    {
        QFETCH(QByteArray, element);
        QFETCH(quint32, word);
        QFETCH(bool, isFloat);
        // The element is wrapped in brackets because `QJsonDocument::fromJson` needs an array or
        // object at the top level. A bare number or string would not parse.
        const QJsonDocument doc = QJsonDocument::fromJson("[" + element + "]");
        QVERIFY(doc.isArray());
        // It starts as the opposite of the expected flag, so the comparison below passes only if
        // `valueWord` actually wrote it.
        bool gotFloat = !isFloat;
        QCOMPARE(TaskProtocol::valueWord(doc.array().at(0), gotFloat), word);
        QCOMPARE(gotFloat, isFloat);
    }

    // A whole number from -2^31 up to 2^32-1 maps to its 32-bit pattern, so -1 and 4294967295 both
    // give 0xFFFFFFFF. Anything outside that range, any fraction, and any text give 0.
    void taskId_data()
    {
        QTest::addColumn<QByteArray>("element");
        QTest::addColumn<quint32>("id");
        QTest::newRow("small") << QByteArray("5") << 5u;
        QTest::newRow("-1 is all ones") << QByteArray("-1") << 0xFFFFFFFFu;
        QTest::newRow("2^32-1") << QByteArray("4294967295") << 0xFFFFFFFFu;
        QTest::newRow("-2^31") << QByteArray("-2147483648") << 0x80000000u;
        QTest::newRow("2^32: none") << QByteArray("4294967296") << 0u;
        QTest::newRow("below -2^31: none") << QByteArray("-2147483649") << 0u;
        QTest::newRow("fraction: none") << QByteArray("7.5") << 0u;
        QTest::newRow("text: none") << QByteArray("\"7\"") << 0u;
        QTest::newRow("1e300: none") << QByteArray("1e300") << 0u;
    }
    void taskId()
    {
        QFETCH(QByteArray, element);
        QFETCH(quint32, id);
        const QJsonDocument doc = QJsonDocument::fromJson("[" + element + "]");
        QVERIFY(doc.isArray());
        QCOMPARE(TaskProtocol::taskId(doc.array().at(0)), id);
    }
};

QTEST_GUILESS_MAIN(TestTaskProtocol)
#include "tst_task_protocol.moc"
