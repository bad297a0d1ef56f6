// Wireless M-Bus link utilities: CRC, manufacturer codes, identification
// numbers, device types and resource classes, frame format A arithmetic.

#include "metering/wmbus.h"

#include <QtTest>

using wmbus::WMBus;

// Exercises the static helpers of WMBus through Qt Test data-driven slots: each name_data slot
// fills a table, and the slot of the same name runs once per row through QFETCH or QTEST. The CRC
// rows check the three crc16 overloads against one another and against fixed expected values.
// Manufacturer and identification-number tests cover both directions of each conversion, together
// with the validity checks that go with them. The last tables pin the frame format A length
// arithmetic and the result code, length, next position and both CRC values that readFramedBlock
// gives for good and broken blocks. No state is shared between slots.
class TstWmbus : public QObject
{
    Q_OBJECT

private slots:
    void crcCheckValue();
    void crcRanges_data();
    void crcRanges();
    void crcResidue_data();
    void crcResidue();

    void manIdFromWord_data();
    void manIdFromWord();
    void manIdToWord_data();
    void manIdToWord();
    void manIdRoundTrip();

    void identNumNumber_data();
    void identNumNumber();
    void identNumText_data();
    void identNumText();
    void identNumToText_data();
    void identNumToText();
    void identNumDecimal_data();
    void identNumDecimal();
    void identNumFromDecimalRefused();

    void devTypeName_data();
    void devTypeName();
    void resourceClasses();

    void blockArithmetic_data();
    void blockArithmetic();

    void framedBlock_data();
    void framedBlock();
};

void TstWmbus::crcCheckValue()
{
    // The ASCII digits 1 to 9 are the usual CRC check input, and the QByteArray, pointer-and-size
    // and QVector overloads must each give 0xC2B7 for them.
    const QByteArray check("123456789");
    QCOMPARE(WMBus::crc16(check), quint16(0xC2B7));
    QCOMPARE(WMBus::crc16(reinterpret_cast<const quint8 *>(check.constData()), check.size()),
             quint16(0xC2B7));
    QVector<quint8> vec;
    for (char c : check)
        vec.append(quint8(c));
    // Start 0 with count 9 covers all nine bytes, so the vector overload must match the
    // whole-array calls above.
    QCOMPARE(WMBus::crc16(vec, 0, 9), quint16(0xC2B7));
}

void TstWmbus::crcRanges_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("crc");

    // Splitting the literal stops the \x0B escape from absorbing the digit after it, and the
    // explicit size 12 keeps the trailing byte, so the digits sit at offsets 2 to 10.
    const QByteArray framed("\x0A\x0B" "123456789" "\xEE", 12);
    QTest::newRow("count 0 runs to the end") << QByteArray("123456789") << 0 << 0 << 0xC2B7;
    QTest::newRow("inner range") << framed << 2 << 9 << 0xC2B7;
    QTest::newRow("count past the end is cut") << QByteArray("xx123456789") << 2 << 100 << 0xC2B7;
    // Every row that selects no bytes expects 0xFFFF, the value for an empty range, whether the
    // range is empty by the data, the start or a negative count.
    QTest::newRow("empty data") << QByteArray() << 0 << 0 << 0xFFFF;
    QTest::newRow("start beyond the data") << QByteArray("123") << 3 << 1 << 0xFFFF;
    QTest::newRow("negative start") << QByteArray("123") << -1 << 2 << 0xFFFF;
    QTest::newRow("negative count") << QByteArray("123") << 1 << -5 << 0xFFFF;
    // 2 + 0x7FFFFFFF does not fit in an int, yet the expected CRC shows the count is cut to the 9
    // bytes after start.
    QTest::newRow("huge count") << QByteArray("xx123456789") << 2 << 0x7FFFFFFF << 0xC2B7;
}

void TstWmbus::crcRanges()
{
    QFETCH(QByteArray, data);
    QFETCH(int, start);
    QFETCH(int, count);
    QFETCH(int, crc);
    QCOMPARE(WMBus::crc16(data, start, count), quint16(crc));
    QVector<quint8> vec;
    for (char c : data)
        vec.append(quint8(c));
    // Each row must give the same CRC through the vector overload, so both overloads have to treat
    // ranges alike.
    QCOMPARE(WMBus::crc16(vec, start, count), quint16(crc));
}

void TstWmbus::crcResidue_data()
{
    QTest::addColumn<QByteArray>("block");
    // First blocks of frame format A telegrams (L, C, address) and a data block.
    QTest::newRow("L-field block") << QByteArray::fromHex("2C44A7320613996707 04");
    QTest::newRow("second address") << QByteArray::fromHex("1444AE0C785634120107");
    QTest::newRow("data block") << QByteArray::fromHex("7A821000202F2F0C06000000000C1400");
    // A one-byte block shows that the constant does not depend on block length.
    QTest::newRow("one byte") << QByteArray::fromHex("00");
}

void TstWmbus::crcResidue()
{
    // A block followed by its CRC, high byte first, always gives the same
    // CRC: the receiver's check of the link layer.
    QFETCH(QByteArray, block);
    const quint16 crc = WMBus::crc16(block);
    QByteArray withCrc = block;
    withCrc.append(char(crc >> 8));
    withCrc.append(char(crc & 0xFF));
    QCOMPARE(WMBus::crc16(withCrc), quint16(0x5C99));
    // And a single flipped bit is noticed.
    withCrc[0] = char(withCrc[0] ^ 0x01);
    // Flipping bit 0 of the first byte must move the result away from 0x5C99.
    QVERIFY(WMBus::crc16(withCrc) != quint16(0x5C99));
}

void TstWmbus::manIdFromWord_data()
{
    QTest::addColumn<int>("word");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("correct");

    // Three letters are packed five bits each, highest letter first, with the character being the
    // field value plus 64: X=24, Y=25, Z=26 give 24<<10 | 25<<5 | 26 = 0x633A.
    QTest::newRow("XYZ") << 0x633A << "XYZ" << true;
    QTest::newRow("ABC") << 0x0443 << "ABC" << true;
    // Codes of real meters.
    QTest::newRow("LUG") << 0x32A7 << "LUG" << true;
    QTest::newRow("KAM") << 0x2C2D << "KAM" << true;
    QTest::newRow("CEN") << 0x0CAE << "CEN" << true;
    // 0x8443 differs from ABC's 0x0443 only in bit 15, which wordToManId drops.
    QTest::newRow("bit 15 ignored") << 0x8443 << "ABC" << true;
    // Field value 0 shows as '@' and 31 as '_', and itsCorrectManId rejects both; only values 1 to
    // 26, the letters A to Z, count as correct.
    QTest::newRow("zero") << 0x0000 << "@@@" << false;
    QTest::newRow("all ones") << 0x7FFF << "___" << false;
    // Only the middle field is 27, shown as '[', and that alone makes the code incorrect while
    // both outer A fields stay valid.
    QTest::newRow("27 in the middle") << ((1 << 10) | (27 << 5) | 1) << "A[A" << false;
}

void TstWmbus::manIdFromWord()
{
    QFETCH(int, word);
    QFETCH(QString, text);
    QFETCH(bool, correct);
    QCOMPARE(WMBus::wordToManId(quint16(word)), text);
    QCOMPARE(WMBus::itsCorrectManId(quint16(word)), correct);
    // The text overload must agree with the word overload on every row, including the rejected
    // ones.
    QCOMPARE(WMBus::itsCorrectManId(text), correct);
}

void TstWmbus::manIdToWord_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("word");
    QTest::addColumn<bool>("correct");

    QTest::newRow("XYZ") << "XYZ" << 0x633A << true;
    QTest::newRow("LAS") << "LAS" << 0x3033 << true;
    QTest::newRow("LSE") << "LSE" << 0x3265 << true;
    // Each rejected text here gives word 0, and the at signs give 0 too because '@' stands for
    // field value 0.
    QTest::newRow("two letters") << "AB" << 0 << false;
    QTest::newRow("four letters") << "ABCD" << 0 << false;
    QTest::newRow("empty") << "" << 0 << false;
    QTest::newRow("lower case") << "abc" << 0 << false;
    QTest::newRow("mixed case") << "AbC" << 0 << false;
    QTest::newRow("digit") << "A1C" << 0 << false;
    // Cyrillic capitals lie outside A to Z and must be rejected.
    QTest::newRow("Cyrillic") << "АБВ" << 0 << false;
    QTest::newRow("at signs") << "@@@" << 0 << false;
}

void TstWmbus::manIdToWord()
{
    QFETCH(QString, text);
    QFETCH(int, word);
    QFETCH(bool, correct);
    QCOMPARE(WMBus::manIdToWord(text), quint16(word));
    QCOMPARE(WMBus::itsCorrectManId(text), correct);
}

// All 32768 words with bit 15 clear are turned into text and back, so manIdToWord must map every
// character from '@' to '_' back to its field value, even where itsCorrectManId rejects the text.
void TstWmbus::manIdRoundTrip()
{
    // Every field without bit 15 comes back from its text.
    for (int word = 0; word < 0x8000; ++word)
        QCOMPARE(WMBus::manIdToWord(WMBus::wordToManId(quint16(word))), quint16(word));
}

void TstWmbus::identNumNumber_data()
{
    QTest::addColumn<quint32>("ident");
    QTest::addColumn<bool>("correct");

    // The number is held as eight BCD digits, one per nibble, and counts as correct only when
    // every nibble is 0 to 9.
    QTest::newRow("12345678") << 0x12345678u << true;
    QTest::newRow("99999999") << 0x99999999u << true;
    QTest::newRow("0") << 0u << true;
    // A single nibble above 9, at either end or in the middle, is enough to fail.
    QTest::newRow("lowest nibble A") << 0x1234567Au << false;
    QTest::newRow("highest nibble A") << 0xA2345678u << false;
    QTest::newRow("middle nibble F") << 0x123F5678u << false;
    QTest::newRow("all F") << 0xFFFFFFFFu << false;
}

void TstWmbus::identNumNumber()
{
    QFETCH(quint32, ident);
    QFETCH(bool, correct);
    QCOMPARE(WMBus::itsCorrectIdentNum(ident), correct);
}

void TstWmbus::identNumText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("correct");

    // Text is read as decimal, or as hex after 0x or 0X; in both cases the value must lie in 0 to
    // 99999999.
    QTest::newRow("decimal") << "12345678" << true;
    QTest::newRow("max") << "99999999" << true;
    QTest::newRow("too big") << "100000000" << false;
    QTest::newRow("hex") << "0x1F" << true;
    // 0X5F5E0FF is 99999999 written in hex, the highest accepted value, and 0x5F5E100 just above
    // it is refused, so hex text is a plain number here and not BCD.
    QTest::newRow("hex upper X") << "0X5F5E0FF" << true;
    QTest::newRow("hex too big") << "0x5F5E100" << false;
    QTest::newRow("negative") << "-1" << false;
    // A prefix without digits, a sign, letters in decimal text and empty text are all refused.
    QTest::newRow("bare 0x") << "0x" << false;
    QTest::newRow("letters") << "12AB" << false;
    QTest::newRow("empty") << "" << false;
}

void TstWmbus::identNumText()
{
    QFETCH(QString, text);
    QFETCH(bool, correct);
    QCOMPARE(WMBus::itsCorrectIdentNum(text), correct);
}

void TstWmbus::identNumToText_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("text");

    // Values shorter than eight digits are padded with leading zeros, while longer ones are kept
    // whole rather than cut.
    QTest::newRow("padded") << QVariant(1234) << "00001234";
    QTest::newRow("zero") << QVariant(0) << "00000000";
    QTest::newRow("eight digits") << QVariant(12345678u) << "12345678";
    QTest::newRow("nine digits kept") << QVariant(123456789) << "123456789";
    QTest::newRow("numeric text") << QVariant(QString("42")) << "00000042";
    // Numeric text is converted like a number; text that is not a number and a null QVariant both
    // give an empty string.
    QTest::newRow("not a number") << QVariant(QString("abc")) << "";
    QTest::newRow("null") << QVariant() << "";
}

void TstWmbus::identNumToText()
{
    QFETCH(QVariant, value);
    QFETCH(QString, text);
    QCOMPARE(WMBus::getIdentNumText(value), text);
}

void TstWmbus::identNumDecimal_data()
{
    QTest::addColumn<quint32>("ident");
    QTest::addColumn<qint64>("number");

    // identNumToDecimal reads the BCD nibbles as decimal digits, so 0x12345678 becomes 12345678,
    // and it returns -1 if any nibble exceeds 9.
    QTest::newRow("12345678") << 0x12345678u << qint64(12345678);
    QTest::newRow("leading zeros") << 0x00001234u << qint64(1234);
    QTest::newRow("0") << 0u << qint64(0);
    QTest::newRow("99999999") << 0x99999999u << qint64(99999999);
    QTest::newRow("nibble A") << 0x1234567Au << qint64(-1);
    QTest::newRow("highest nibble F") << 0xF0000001u << qint64(-1);
}

void TstWmbus::identNumDecimal()
{
    QFETCH(quint32, ident);
    QFETCH(qint64, number);
    QCOMPARE(WMBus::identNumToDecimal(ident), number);
    if (number < 0)
        return;
    // Presetting all ones lets the comparison below catch a true return that never wrote the
    // result, since no valid row expects 0xFFFFFFFF.
    quint32 back = 0xFFFFFFFF;
    QVERIFY(WMBus::identNumFromDecimal(number, back));
    QCOMPARE(back, ident);
}

void TstWmbus::identNumFromDecimalRefused()
{
    // Values below 0 or above 99999999 are refused, up to the largest qint64, and the output
    // argument must keep its earlier value.
    for (const qint64 number : {qint64(-1), qint64(100000000), qint64(0x7FFFFFFFFFFFFFFF)}) {
        quint32 ident = 0x11111111;
        QVERIFY(!WMBus::identNumFromDecimal(number, ident));
        QCOMPARE(ident, 0x11111111u); // untouched
    }
}

void TstWmbus::devTypeName_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("text");

    // Types 15, 56 and 255 all expect the same text, and 55 is the highest type with a name of its
    // own in these rows.
    QTest::newRow("0") << 0 << "Другие";
    QTest::newRow("2") << 2 << "Электричество (счетчик)";
    QTest::newRow("6") << 6 << "Горячая вода (счетчик 30°..90°)";
    QTest::newRow("8") << 8 << "Heat Cost Allocator";
    QTest::newRow("14") << 14 << "Шина (системный компонент)";
    QTest::newRow("15") << 15 << "Неизвестно";
    QTest::newRow("21") << 21 << "Горячая вода (счетчик >=90°)";
    QTest::newRow("26") << 26 << "Составное устройство";
    QTest::newRow("49") << 49 << "Концентратор";
    QTest::newRow("55") << 55 << "Преобразователь интерфейсов";
    QTest::newRow("56") << 56 << "Неизвестно";
    QTest::newRow("255") << 255 << "Неизвестно";
}

void TstWmbus::devTypeName()
{
    QFETCH(int, type);
    QFETCH(QString, text);
    QCOMPARE(WMBus::getDevTypeNameText(quint8(type)), text);
}

void TstWmbus::resourceClasses()
{
    // Each device type belongs to at most one class; the members are fixed.
    const QSet<int> water{6, 7, 21, 22}, gas{3}, electro{2}, heat{4, 12}, composite{26};
    // All 256 type values are tried, so each predicate must be false outside its set as well as
    // true inside it.
    for (int t = 0; t <= 255; ++t) {
        const quint8 type = quint8(t);
        QCOMPARE(WMBus::itsVodaRes(type), water.contains(t));
        QCOMPARE(WMBus::itsGasRes(type), gas.contains(t));
        QCOMPARE(WMBus::itsElectroRes(type), electro.contains(t));
        QCOMPARE(WMBus::itsTeploRes(type), heat.contains(t));
        QCOMPARE(WMBus::itsCompositeRes(type), composite.contains(t));
    }
}

void TstWmbus::blockArithmetic_data()
{
    QTest::addColumn<int>("lField");
    QTest::addColumn<int>("fullLen");
    QTest::addColumn<int>("blocks");
    QTest::addColumn<int>("lastLen");

    // A frame holds L+1 bytes counting the L byte, split into a first block of 10 and further
    // blocks of up to 16, each followed by 2 CRC bytes. So fullLen is L+1+2*blocks, and lastLen is
    // the size of the last block, or 0 when that block is full.
    QTest::newRow("L 9: first block only") << 9 << 12 << 1 << 0;
    QTest::newRow("L 10: one byte more") << 10 << 15 << 2 << 1;
    QTest::newRow("L 25: second block full") << 25 << 30 << 2 << 0;
    QTest::newRow("L 26") << 26 << 33 << 3 << 1;
    // L 44 gives 45 bytes, split as 10 + 16 + 16 + 3: that makes 4 blocks, a last block of 3
    // bytes, and 45 + 8 = 53 bytes in all.
    QTest::newRow("L 44") << 44 << 53 << 4 << 3;
    // L 255 gives 256 bytes, split as 10 + 15 blocks of 16 + 6: that makes 17 blocks and 256 + 34
    // = 290 bytes in all.
    QTest::newRow("L 255") << 255 << 290 << 17 << 6;
    // With L 5 the 6 bytes do not fill the first block, so fullLen is 6 + 2 = 8 and lastLen goes
    // negative as 6 - 10 = -4.
    QTest::newRow("L 5: below one block") << 5 << 8 << 1 << -4;
}

void TstWmbus::blockArithmetic()
{
    QFETCH(int, lField);
    QFETCH(int, fullLen);
    QFETCH(int, blocks);
    QFETCH(int, lastLen);
    // L is passed as quint8, so 255 is the largest L to cover.
    QCOMPARE(WMBus::calcFullPacketLen(quint8(lField)), fullLen);
    QCOMPARE(WMBus::calcBlockCount(quint8(lField)), blocks);
    QCOMPARE(WMBus::calcLastBlockLen(quint8(lField)), lastLen);
}

void TstWmbus::framedBlock_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<int>("pos");
    QTest::addColumn<int>("minLeft");
    QTest::addColumn<int>("minLength");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("next");
    QTest::addColumn<int>("crcRead");
    QTest::addColumn<int>("crcCalc");

    // "123456789" has the CRC 0xC2B7.
    const QByteArray block = QByteArray::fromHex("0900313233343536373839C2B7");
    const QByteArray swapped = QByteArray::fromHex("0900313233343536373839B7C2");
    // Each block is a two-byte length, that many bytes, then a two-byte CRC; these headers give
    // length 9, so next is 0 + 2 + 9 + 2 = 13.
    QTest::newRow("valid") << block << 0 << 13 << 9 << 0 << 9 << 13 << 0xC2B7 << 0xC2B7;
    // With the CRC bytes swapped, crcRead and crcCalc both come out as 0xB7C2 and the code is
    // still 0. readFramedBlock therefore accepts either byte order and reports both values in the
    // order that matched.
    QTest::newRow("CRC least significant byte first") << swapped << 0 << 13 << 9 << 0 << 9 << 13 << 0xB7C2 << 0xB7C2;
    // A CRC that matches in neither order gives code 162, with the read 0xC2B6 beside the computed
    // 0xC2B7.
    QTest::newRow("CRC wrong") << QByteArray::fromHex("0900313233343536373839C2B6") << 0 << 13 << 9 << 162 << 9
                               << 13 << 0xC2B6 << 0xC2B7;
    // Starting at 13 reads the swapped copy that follows, and next becomes 26, the end of both
    // blocks.
    QTest::newRow("second block") << block + swapped << 13 << 13 << 9 << 0 << 9 << 26 << 0xB7C2 << 0xB7C2;
    // When fewer than minLeft bytes remain from pos, code 161 comes back with length and both CRCs
    // at 0 and next at the end of the data.
    QTest::newRow("too few bytes left") << block + block.left(12) << 13 << 13 << 9 << 161 << 0 << 25 << 0 << 0;
    QTest::newRow("nothing left") << block << 13 << 13 << 9 << 161 << 0 << 13 << 0 << 0;
    // A length below minLength, or one that runs past the data, gives code 167 with the length as
    // read and no CRC values, and next is 13 in each of these rows.
    QTest::newRow("length too small") << block << 0 << 13 << 10 << 167 << 9 << 13 << 0 << 0;
    QTest::newRow("length too small, next block follows") << block + block << 0 << 13 << 10 << 167 << 9 << 13 << 0
                                                          << 0;
    QTest::newRow("runs past the end") << QByteArray::fromHex("0A00313233343536373839C2B7") << 0 << 13 << 9 << 167
                                       << 10 << 13 << 0 << 0;
    QTest::newRow("largest length") << QByteArray::fromHex("FFFF0102030405060708090A0B") << 0 << 13 << 9 << 167
                                    << 65535 << 13 << 0 << 0;
    // An empty block's CRC is that of no bytes, not of the rest of the data.
    QTest::newRow("empty block") << QByteArray::fromHex("0000FFFF0900") << 0 << 4 << 0 << 0 << 0 << 4 << 0xFFFF
                                 << 0xFFFF;
}

void TstWmbus::framedBlock()
{
    QFETCH(QByteArray, data);
    QFETCH(int, pos);
    QFETCH(int, minLeft);
    QFETCH(int, minLength);
    wmbus::FramedBlock block;
    // Presetting -1 shows whether readFramedBlock writes length on every path, since the expected
    // column never holds -1.
    block.length = -1;
    // QTEST compares against the named column of the current row without a separate QFETCH.
    QTEST(int(WMBus::readFramedBlock(data, pos, minLeft, minLength, block)), "code");
    QTEST(block.length, "length");
    QTEST(block.next, "next");
    QTEST(int(block.crcRead), "crcRead");
    QTEST(int(block.crcCalc), "crcCalc");
}

QTEST_GUILESS_MAIN(TstWmbus)
#include "tst_wmbus.moc"
