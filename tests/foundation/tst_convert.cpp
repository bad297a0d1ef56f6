// Conversions: hex, decimal text, integer parsing per width, BCD, byte orders,
// double text, point moving, dates and small text helpers.
#include <QtTest>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <limits>

#include "foundation/convert.h"

using velk::Convert;

// Most data functions make the Convert calls while building the table, so the test function itself
// only compares.
class TestConvert : public QObject
{
    Q_OBJECT
private slots:
    void intToHex_data();
    void intToHex();
    void intToTextZero();
    void halvesAndSwaps();
    void strToIntDef_data();
    void strToIntDef();
    void strToDouble_data();
    void strToDouble();
    void doubleToStr_data();
    void doubleToStr();
    void bcd_data();
    void bcd();
    void bcdRejectsBadCodes_data();
    void bcdRejectsBadCodes();
    void byteSequence_data();
    void byteSequence();
    void convToByteArray();
    void updatePrecise_data();
    void updatePrecise();
    void changeDecimalSeparator();
    void xmlRoundTrip();
    void decodeXMLText_data();
    void decodeXMLText();
    void textHelpers();
    void crc();
    void fileSizes_data();
    void fileSizes();
    void jsonToString();
    void wmbusDates();
    void strToDateTime_data();
    void strToDateTime();
};

// Every case is one call: a width name, the value's bits, len and prefix.
void TestConvert::intToHex_data()
{
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("expected");
    QTest::newRow("pad 10 to 2") << Convert::intToHex(quint8(10), 2, false) << "0A";
    QTest::newRow("prefix, upper digits") << Convert::intToHex(quint32(0xABC), 4, true) << "0x0ABC";
    // 0x1234 has four digits; len 2 keeps the rightmost two.
    QTest::newRow("cut from the left") << Convert::intToHex(quint16(0x1234), 2, false) << "34";
    QTest::newRow("16-bit 0x1FF len 2") << Convert::intToHex(quint16(0x1FF), 2, false) << "FF";
    // Negative values show the two's-complement bits of their own width: qint8 -1 is FF, not
    // FFFFFFFF.
    QTest::newRow("signed 8-bit -1") << Convert::intToHex(qint8(-1), 2, false) << "FF";
    QTest::newRow("signed 16-bit -2 keeps its width") << Convert::intToHex(qint16(-2), -1, false) << "FFFE";
    QTest::newRow("signed 32-bit -1") << Convert::intToHex(qint32(-1), 8, false) << "FFFFFFFF";
    QTest::newRow("signed 64-bit min") << Convert::intToHex(std::numeric_limits<qint64>::min(), 16, true)
                                       << "0x8000000000000000";
    QTest::newRow("unsigned 64-bit max") << Convert::intToHex(std::numeric_limits<quint64>::max(), 16, false)
                                         << "FFFFFFFFFFFFFFFF";
    // len 0 keeps no digits, so only the prefix is left.
    QTest::newRow("len 0 with prefix") << Convert::intToHex(quint32(0x55), 0, true) << "0x";
    // A negative len neither pads nor cuts: 0x12345 stays five digits, not eight.
    QTest::newRow("negative len keeps all") << Convert::intToHex(quint32(0x12345), -1, false) << "12345";
    QTest::newRow("len wider than the type") << Convert::intToHex(quint8(0xF), 6, false) << "00000F";
    // The default len is the type's width in hex digits; 16 bits gives 4.
    QTest::newRow("default len is the width") << Convert::intToHex(quint16(0xA)) << "000A";
}

void TestConvert::intToHex()
{
    QFETCH(QString, result);
    QFETCH(QString, expected);
    QCOMPARE(result, expected);
}

// Pads the decimal text with zeros up to len but never cuts it. The largest quint64 has 20 digits,
// so padding to 22 adds two zeros, and 1234 stays whole with len 2.
void TestConvert::intToTextZero()
{
    QCOMPARE(Convert::intToTextZero(quint8(7), 3), QString("007"));
    QCOMPARE(Convert::intToTextZero(quint16(1234), 2), QString("1234"));
    QCOMPARE(Convert::intToTextZero(quint64(18446744073709551615ULL), 22), QString("0018446744073709551615"));
    QCOMPARE(Convert::intToTextZero(quint32(0), 0), QString("0"));
}

void TestConvert::halvesAndSwaps()
{
    // lo and hi return the half-width type; reverse swaps the byte order.
    QCOMPARE(Convert::lo(quint16(0x1234)), quint8(0x34));
    QCOMPARE(Convert::hi(quint16(0x1234)), quint8(0x12));
    QCOMPARE(Convert::lo(quint32(0x12345678)), quint16(0x5678));
    QCOMPARE(Convert::hi(quint32(0x12345678)), quint16(0x1234));
    QCOMPARE(Convert::lo(quint64(0x1122334455667788ULL)), quint32(0x55667788));
    QCOMPARE(Convert::hi(quint64(0x1122334455667788ULL)), quint32(0x11223344));
    QCOMPARE(Convert::reverse(quint16(0x1234)), quint16(0x3412));
    QCOMPARE(Convert::reverse(quint32(0x12345678)), quint32(0x78563412));
    QCOMPARE(Convert::reverse(quint64(0x1122334455667788ULL)), quint64(0x8877665544332211ULL));
}

// The width is chosen by the type of the default; results are compared as
// 64-bit numbers so one table serves every width.
void TestConvert::strToIntDef_data()
{
    QTest::addColumn<qint64>("result");
    QTest::addColumn<qint64>("expected");
    // The 0x prefix is accepted in either case: 0X1f is 31.
    QTest::newRow("hex, upper X") << qint64(Convert::strToIntDef("0X1f", 0)) << qint64(31);
    QTest::newRow("blanks around") << qint64(Convert::strToIntDef("  42 ", 0)) << qint64(42);
    // A prefix with no valid digits after it falls back to the default.
    QTest::newRow("0x alone") << qint64(Convert::strToIntDef("0x", 5)) << qint64(5);
    QTest::newRow("0x and junk") << qint64(Convert::strToIntDef("0xZZ", 5)) << qint64(5);
    QTest::newRow("empty") << qint64(Convert::strToIntDef("", 7)) << qint64(7);
    // The whole text must be the number; trailing letters give the default.
    QTest::newRow("digits then letters") << qint64(Convert::strToIntDef("12ab", 7)) << qint64(7);
    QTest::newRow("hex without prefix is not a number") << qint64(Convert::strToIntDef("1f", 7)) << qint64(7);
    QTest::newRow("negative") << qint64(Convert::strToIntDef("-12", 0)) << qint64(-12);
    // Unsigned forms give the default for negative text instead of wrapping it.
    QTest::newRow("u32 refuses -1") << qint64(Convert::strToIntDef("-1", quint32(9))) << qint64(9);
    QTest::newRow("u16 refuses -1") << qint64(Convert::strToIntDef("-1", quint16(9))) << qint64(9);
    QTest::newRow("u64 refuses -1") << qint64(Convert::strToIntDef("-1", quint64(9))) << qint64(9);
    // The range is that of the default's type: 40000 is above 32767.
    QTest::newRow("s16 40000 does not fit") << qint64(Convert::strToIntDef("40000", qint16(3))) << qint64(3);
    QTest::newRow("s16 max fits") << qint64(Convert::strToIntDef("32767", qint16(3))) << qint64(32767);
    QTest::newRow("u16 65535") << qint64(Convert::strToIntDef("65535", quint16(3))) << qint64(65535);
    QTest::newRow("u16 65536") << qint64(Convert::strToIntDef("65536", quint16(3))) << qint64(3);
    // 2147483648 is one more than the largest qint32.
    QTest::newRow("s32 2^31") << qint64(Convert::strToIntDef("2147483648", qint32(3))) << qint64(3);
    QTest::newRow("u32 0xFFFFFFFF") << qint64(Convert::strToIntDef("0xFFFFFFFF", quint32(3))) << qint64(0xFFFFFFFFLL);
    QTest::newRow("s64 min") << Convert::strToIntDef("-9223372036854775808", qint64(3))
                             << std::numeric_limits<qint64>::min();
    QTest::newRow("s64 overflow") << Convert::strToIntDef("9223372036854775808", qint64(3)) << qint64(3);
    // The largest quint64 does not fit in a qint64 column, so the row stores whether the result is
    // equal to it, as 1.
    QTest::newRow("u64 max") << qint64(Convert::strToIntDef("18446744073709551615", quint64(3))
                                       == std::numeric_limits<quint64>::max())
                             << qint64(1);
    // 8-bit forms read 32 bits and keep the low byte.
    QTest::newRow("u8 300 -> 44") << qint64(Convert::strToIntDef("300", quint8(1))) << qint64(44);
    // -1 read as 32 bits is 0xFFFFFFFF, and its low byte gives 255. In the row above, 300 is
    // 0x12C, whose low byte 0x2C is 44.
    QTest::newRow("u8 -1 -> 255") << qint64(Convert::strToIntDef("-1", quint8(1))) << qint64(255);
    // 255 is 0xFF, which as qint8 is -1; 0x1FF keeps the same low byte.
    QTest::newRow("s8 255 -> -1") << qint64(Convert::strToIntDef("255", qint8(1))) << qint64(-1);
    QTest::newRow("s8 0x1FF -> -1") << qint64(Convert::strToIntDef("0x1FF", qint8(1))) << qint64(-1);
    // 2^32 does not fit in 32 bits, so the default 1 comes back rather than the low byte 0.
    QTest::newRow("u8 beyond 32 bits") << qint64(Convert::strToIntDef("4294967296", quint8(1))) << qint64(1);
    QTest::newRow("u8 junk") << qint64(Convert::strToIntDef("x", quint8(1))) << qint64(1);
}

void TestConvert::strToIntDef()
{
    QFETCH(qint64, result);
    QFETCH(qint64, expected);
    QCOMPARE(result, expected);
}

void TestConvert::strToDouble_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("value");
    QTest::addColumn<bool>("ok");
    // A point is the only decimal separator accepted. Overflow, junk and empty text all give 0.0
    // with ok false, not a default.
    QTest::newRow("point") << "1.5" << 1.5 << true;
    QTest::newRow("comma fails") << "1,5" << 0.0 << false;
    QTest::newRow("blanks") << " -2.25 " << -2.25 << true;
    QTest::newRow("exponent") << "1e3" << 1000.0 << true;
    QTest::newRow("too big") << "1e400" << 0.0 << false;
    QTest::newRow("empty") << "" << 0.0 << false;
    QTest::newRow("junk") << "12abc" << 0.0 << false;
}

void TestConvert::strToDouble()
{
    QFETCH(QString, text);
    QFETCH(double, value);
    QFETCH(bool, ok);
    // Starts at the opposite of the expected value, so the row passes only if the call sets the
    // flag.
    bool gotOk = !ok;
    QCOMPARE(Convert::strToDouble(text, &gotOk), value);
    QCOMPARE(gotOk, ok);
    QCOMPARE(Convert::strToDouble(text), value); // the flag is optional
}

void TestConvert::doubleToStr_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<int>("precision");
    QTest::addColumn<QString>("expected");
    // NaN and both infinities have fixed texts, and infinity loses its sign.
    QTest::newRow("NaN") << std::nan("") << 2 << "NaN";
    QTest::newRow("+Inf") << std::numeric_limits<double>::infinity() << 2 << "Inf";
    QTest::newRow("-Inf") << -std::numeric_limits<double>::infinity() << 0 << "Inf";
    QTest::newRow("exact decimals") << 1.0 << 3 << "1.000";
    // 2.5 and 0.125 are exact in binary, so these rows check how a real tie rounds.
    QTest::newRow("2.5 rounds away") << 2.5 << 0 << "3";
    QTest::newRow("0.125 rounds up") << 0.125 << 2 << "0.13";
    // A negative value that rounds to zero keeps its minus sign.
    QTest::newRow("small negative keeps sign") << -0.001 << 2 << "-0.00";
    QTest::newRow("no group separators") << 1234567.891 << 1 << "1234567.9";
    // Fixed notation even for large values: 1e20 prints all 21 digits.
    QTest::newRow("fixed, not exponent") << 1e20 << 0 << "100000000000000000000";
}

void TestConvert::doubleToStr()
{
    QFETCH(double, value);
    QFETCH(int, precision);
    QFETCH(QString, expected);
    QCOMPARE(Convert::doubleToStr(value, precision), expected);
}

void TestConvert::bcd_data()
{
    // value -> encoded bits (64-bit), then decoding the code of that width.
    QTest::addColumn<quint64>("encoded");
    QTest::addColumn<quint64>("expectedCode");
    QTest::addColumn<qint64>("decoded");
    QTest::addColumn<qint64>("expectedValue");
    // Each decimal digit takes one nibble, so 1234 becomes 0x1234.
    QTest::newRow("u16 1234") << quint64(Convert::bcdEncode(quint16(1234))) << quint64(0x1234)
                              << qint64(Convert::bcdDecode(quint16(0x1234))) << qint64(1234);
    // A negative value puts an F nibble just above its highest digit, not at the top of the width:
    // -5 is 0xF5 and -999 is 0xF999.
    QTest::newRow("s32 -5") << quint64(Convert::bcdEncode(qint32(-5))) << quint64(0xF5)
                            << qint64(Convert::bcdDecode(quint32(0xF5))) << qint64(-5);
    QTest::newRow("s16 -999") << quint64(Convert::bcdEncode(qint16(-999))) << quint64(0xF999)
                              << qint64(Convert::bcdDecode(quint16(0xF999))) << qint64(-999);
    QTest::newRow("u8 99") << quint64(Convert::bcdEncode(quint8(99))) << quint64(0x99)
                           << qint64(Convert::bcdDecodeUnsigned(quint8(0x99))) << qint64(99);
    QTest::newRow("s8 -9") << quint64(Convert::bcdEncode(qint8(-9))) << quint64(0xF9)
                           << qint64(Convert::bcdDecode(quint8(0xF9))) << qint64(-9);
    QTest::newRow("u32 0") << quint64(Convert::bcdEncode(quint32(0))) << quint64(0)
                           << qint64(Convert::bcdDecode(quint32(0))) << qint64(0);
    QTest::newRow("u64 16 digits") << quint64(Convert::bcdEncode(quint64(1234567890123456ULL)))
                                   << quint64(0x1234567890123456ULL)
                                   << qint64(Convert::bcdDecodeUnsigned(quint64(0x1234567890123456ULL)))
                                   << qint64(1234567890123456LL);
    QTest::newRow("s64 -42") << quint64(Convert::bcdEncode(qint64(-42))) << quint64(0xF42)
                             << qint64(Convert::bcdDecode(quint64(0xF42))) << qint64(-42);
    // These rows compare a fixed code with itself and test only decoding; the leading zero nibbles
    // decode as nothing.
    QTest::newRow("unsigned 0x0123") << quint64(0x0123) << quint64(0x0123)
                                     << qint64(Convert::bcdDecodeUnsigned(quint16(0x0123))) << qint64(123);
    QTest::newRow("signed 0x0015") << quint64(0x15) << quint64(0x15)
                                   << qint64(Convert::bcdDecode(quint16(0x0015))) << qint64(15);
    // 255 needs three digits, 0x255, and a quint8 keeps only 0x55. The decode columns compare 0
    // with 0, so this row checks only the encoding.
    QTest::newRow("u8 encode cut to width") << quint64(Convert::bcdEncode(quint8(255))) << quint64(0x55)
                                            << qint64(0) << qint64(0);
}

void TestConvert::bcd()
{
    QFETCH(quint64, encoded);
    QFETCH(quint64, expectedCode);
    QFETCH(qint64, decoded);
    QFETCH(qint64, expectedValue);
    QCOMPARE(encoded, expectedCode);
    QCOMPARE(decoded, expectedValue);
}

// Unsigned decoding refuses any nibble from A to F. Signed decoding accepts F only as the top sign
// nibble with digits below it, so F in the low nibble, F alone and FF are all refused.
void TestConvert::bcdRejectsBadCodes_data()
{
    QTest::addColumn<quint32>("code");
    QTest::addColumn<bool>("signedForm");
    QTest::newRow("unsigned A nibble") << quint32(0x1A) << false;
    QTest::newRow("unsigned F nibble") << quint32(0xF5) << false;
    QTest::newRow("signed A nibble") << quint32(0xA5) << true;
    QTest::newRow("signed F inside") << quint32(0x1F) << true;
    QTest::newRow("signed F alone") << quint32(0xF) << true;
    QTest::newRow("signed FF") << quint32(0xFF) << true;
}

void TestConvert::bcdRejectsBadCodes()
{
    QFETCH(quint32, code);
    QFETCH(bool, signedForm);
    bool ok = true;
    const qint64 v = signedForm ? qint64(Convert::bcdDecode(code, &ok)) : qint64(Convert::bcdDecodeUnsigned(code, &ok));
    // A refused code returns 0 and clears the flag.
    QCOMPARE(ok, false);
    QCOMPARE(v, qint64(0));
    // A valid code must set the flag back to true, so the flag is written on success too.
    ok = false;
    Convert::bcdDecode(quint32(0x42), &ok);
    QVERIFY(ok);
}

void TestConvert::byteSequence_data()
{
    QTest::addColumn<int>("sequence");
    QTest::addColumn<QByteArray>("bytes");
    // 0x44332211: byte 0 is 0x11.
    QTest::newRow("0 little-endian") << 0 << QByteArray::fromHex("11223344");
    QTest::newRow("1 big-endian") << 1 << QByteArray::fromHex("44332211");
    // The bytes of 0x44332211 in order 0..3 are 11 22 33 44. Sequence 2 takes them in the order
    // 2,3,0,1, giving 33 44 11 22, and sequence 3 takes 1,0,3,2, giving 22 11 44 33.
    QTest::newRow("2 = 2,3,0,1") << 2 << QByteArray::fromHex("33441122");
    QTest::newRow("3 = 1,0,3,2") << 3 << QByteArray::fromHex("22114433");
    // A value outside 0..3, cast to the enum, falls back to little-endian.
    QTest::newRow("unknown acts as 0") << 7 << QByteArray::fromHex("11223344");
    QTest::newRow("negative acts as 0") << -1 << QByteArray::fromHex("11223344");
}

void TestConvert::byteSequence()
{
    QFETCH(int, sequence);
    QFETCH(QByteArray, bytes);
    const auto seq = static_cast<velk::byteSequence>(sequence);
    QCOMPARE(Convert::convToByteArray(quint32(0x44332211), seq), bytes);
    QCOMPARE(Convert::toQuint32(bytes, seq), quint32(0x44332211));
    // Extra bytes are ignored; fewer than four give 0.
    QCOMPARE(Convert::toQuint32(bytes + "\x99", seq), quint32(0x44332211)); // only the first four
    QCOMPARE(Convert::toQuint32(bytes.left(3), seq), quint32(0));
    // 0x3F800000 is the IEEE 754 single-precision bit pattern of 1.0. It goes out and back through
    // the same order, and two bytes give 0.0f.
    const QByteArray one = Convert::convToByteArray(quint32(0x3F800000), seq);
    QCOMPARE(Convert::toFloat32(one, seq), 1.0f);
    QCOMPARE(Convert::toFloat32(one.left(2), seq), 0.0f);
}

void TestConvert::convToByteArray()
{
    QCOMPARE(Convert::convToByteArray(QString("0A0B"), true), QByteArray::fromHex("0A0B"));
    // false reverses the bytes of the parsed hex.
    QCOMPARE(Convert::convToByteArray(QString("0A0B"), false), QByteArray::fromHex("0B0A"));
    // The pairs are 0A, zz, 0B and f: zz is skipped and the odd tail f is dropped.
    QCOMPARE(Convert::convToByteArray(QString("0Azz0Bf"), true), QByteArray::fromHex("0A0B")); // bad pair, odd tail
    QCOMPARE(Convert::convToByteArray(quint8(0xFE), true), QByteArray::fromHex("FE"));
    // false gives the low byte first.
    QCOMPARE(Convert::convToByteArray(quint16(0x1234), false), QByteArray::fromHex("3412"));
    QCOMPARE(Convert::convToByteArray(quint16(0x1234), true), QByteArray::fromHex("1234"));
}

void TestConvert::updatePrecise_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("precision");
    QTest::addColumn<QString>("expected");
    // A positive precision moves the point left by that many places. Trailing zeros and a bare
    // point are then removed, so 100 with 2 becomes 1.00 and then "1".
    QTest::newRow("12345, 2") << "12345" << 2 << "123.45";
    QTest::newRow("100, 2") << "100" << 2 << "1";
    // Missing digits are padded with zeros: 5 becomes 0.005. Leading zeros go, so -0012 becomes
    // -1.2.
    QTest::newRow("5, 3") << "5" << 3 << "0.005";
    QTest::newRow("-0012, 1") << "-0012" << 1 << "-1.2";
    QTest::newRow("0, 2") << "0" << 2 << "0";
    // A negative precision moves the point right, and any digits still after it are dropped, not
    // rounded: 12.345 becomes 1234.5 and then "1234".
    QTest::newRow("12.345, -2") << "12.345" << -2 << "1234";
    QTest::newRow("-0.5, -3") << "-0.5" << -3 << "-500";
    // A comma also works as the point: 3,75 moved one place is 37.5, which becomes "37".
    QTest::newRow("comma, -1") << "3,75" << -1 << "37";
    QTest::newRow("integer, -2") << "7" << -2 << "700";
    QTest::newRow("zeros, -2") << "0.00" << -2 << "0";
    // Precision 0 returns the text untouched, zeros included.
    QTest::newRow("precision 0 unchanged") << "-00.10" << 0 << "-00.10";
}

void TestConvert::updatePrecise()
{
    QFETCH(QString, text);
    QFETCH(int, precision);
    QFETCH(QString, expected);
    QCOMPARE(Convert::updatePrecise(text, precision), expected);
}

void TestConvert::changeDecimalSeparator()
{
    // An explicit separator replaces every point or comma, not just the first one.
    QCOMPARE(Convert::changeDecimalSeparator("1.5.6", QChar(',')), QString("1,5,6"));
    QCOMPARE(Convert::changeDecimalSeparator("1,5", QChar(';')), QString("1;5"));
    QLocale::setDefault(QLocale::c());
    // A null QChar uses the default locale's separator. The default is set back to the system
    // locale afterwards.
    QCOMPARE(Convert::changeDecimalSeparator("1,5", QChar()), QString("1.5"));
    QLocale::setDefault(QLocale(QLocale::Russian));
    QCOMPARE(Convert::changeDecimalSeparator("1.5", QChar()), QString("1,5"));
    QLocale::setDefault(QLocale::system());
}

void TestConvert::xmlRoundTrip()
{
    const QString raw = QStringLiteral("a\"b&c<d>e\nf\rg");
    const QString encoded = Convert::encodeXMLText(raw);
    // Encodes the quote, ampersand, less-than and greater-than signs as named entities, and LF and
    // CR as numeric references.
    QCOMPARE(encoded, QString("a&quot;b&amp;c&lt;d&gt;e&#10;f&#13;g"));
    QCOMPARE(Convert::decodeXMLText(encoded), raw);
}

void TestConvert::decodeXMLText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("every entity") << "&quot;&amp;&lt;&gt;&#10;&#13;" << "\"&<>\n\r";
    // The ampersand pass runs before the less-than pass.
    QTest::newRow("escaped lt") << "&amp;lt;" << "<";
    QTest::newRow("quot pass is over before amp") << "&amp;quot;" << "&quot;";
    // Each entity is searched again after every replacement.
    QTest::newRow("doubly escaped amp") << "&amp;amp;" << "&";
    // x&amp;amp;amp;y: each search after a replacement finds a new &amp;, until only x&y is left.
    QTest::newRow("triply escaped amp") << "x&amp;amp;amp;y" << "x&y";
    QTest::newRow("doubly escaped lt") << "&amp;amp;lt;" << "<";
    // Unknown entities and an &amp without its semicolon stay as they are.
    QTest::newRow("unknown entity kept") << "&apos;&amp" << "&apos;&amp";
}

void TestConvert::decodeXMLText()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(Convert::decodeXMLText(text), expected);
}

void TestConvert::textHelpers()
{
    QVERIFY(Convert::isHex(QString("09afAF")));
    QVERIFY(!Convert::isHex(QString("")));
    QVERIFY(!Convert::isHex(QString("0x1")));
    // The QByteArray overload checks only up to the first NUL, so "ab" is checked. A leading NUL
    // leaves an empty text, which is not hex.
    QVERIFY(Convert::isHex(QByteArray("ab\0zz", 5))); // stops at the NUL
    QVERIFY(!Convert::isHex(QByteArray("\0ab", 3)));
    // isASCII accepts only the printable range from space to tilde; DEL, LF and high bytes fail
    // for both signed and unsigned char.
    QVERIFY(Convert::isASCII(' ') && Convert::isASCII('~') && !Convert::isASCII('\x7f') && !Convert::isASCII('\n'));
    QVERIFY(!Convert::isASCII(static_cast<unsigned char>(200)) && !Convert::isASCII(static_cast<signed char>(-56)));
    QCOMPARE(Convert::endLineToHTML("a\nb\n"), QString("a<br>b<br>"));
    // CRLF, a lone CR and a lone LF each become one separator, so the blank line between d and e
    // gives two.
    QCOMPARE(Convert::changeLineFit("a\r\nb\rc\nd\n\ne", "|"), QString("a|b|c|d||e"));
}

void TestConvert::crc()
{
    // The flag chooses the byte order of the result: false swaps 0x4B37 to 0x374B. Empty input
    // returns the starting value 0xFFFF.
    QCOMPARE(Convert::generateCrc("123456789", true), quint16(0x4B37));
    QCOMPARE(Convert::generateCrc("123456789", false), quint16(0x374B));
    QCOMPARE(Convert::generateCrc(QByteArray(), true), quint16(0xFFFF));
}

void TestConvert::fileSizes_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("text");
    // strFileSize picks the largest unit that fits and divides with an integer division: 1536/1024
    // is 1, giving "1K", and 1023 stays in bytes.
    QTest::newRow("bytes") << qint64(1023) << "1023B";
    QTest::newRow("1536") << qint64(1536) << "1K";
    QTest::newRow("2M") << qint64(2097152) << "2M";
    QTest::newRow("1G") << (qint64(1) << 30) << "1G";
    // T is the largest unit: 2^52 / 2^40 is 4096.
    QTest::newRow("beyond T stays T") << (qint64(1) << 52) << "4096T";
}

void TestConvert::fileSizes()
{
    QFETCH(qint64, size);
    QFETCH(QString, text);
    QCOMPARE(Convert::strFileSize(size), text);
    // The 1K row is not read back, because the text has lost the half K: it would give 1024, not
    // 1536.
    if (text != QLatin1String("1K"))
        QCOMPARE(Convert::fileSize(text), size);
    // The unit letter may be lower case (3 × 1024 = 3072), and plain digits are bytes. An unknown
    // unit or no digits gives 0.
    QCOMPARE(Convert::fileSize("3k"), qint64(3072));
    QCOMPARE(Convert::fileSize("12345"), qint64(12345));
    QCOMPARE(Convert::fileSize("12x"), qint64(0));
    QCOMPARE(Convert::fileSize("K"), qint64(0));
    QCOMPARE(Convert::fileSize("99999999999T"), qint64(0)); // overflow is not a size
}

void TestConvert::jsonToString()
{
    const QJsonDocument doc = QJsonDocument::fromJson(R"([ "s", 1.9, -2.5, true, null, [ 1 ], { "k": false } ])");
    // Numbers are cut toward zero (1.9 becomes 1 and -2.5 becomes -2). null is written as " NULL
    // ", and an object shows its value without the key, in the QObject -> ...\QObject form.
    QCOMPARE(Convert::jsonToString(QJsonValue(doc.array())),
             QString("[\"s\",1,-2,true, NULL ,[1],QObject -> false\\QObject]"));
    QCOMPARE(Convert::jsonToString(QJsonValue(QJsonValue::Undefined)), QString(" Undefined "));
    // -0.5 is cut to 0 and its sign is lost.
    QCOMPARE(Convert::jsonToString(QJsonValue(-0.5)), QString("0"));
    // A large double is written out as its full integer: 1 followed by 300 zeros, 301 characters.
    QCOMPARE(Convert::jsonToString(QJsonValue(1e300)).size(), 301);
}

void TestConvert::wmbusDates()
{
    // 2021-07-15 10:30:45 UTC, a Thursday of ISO week 28; 2021 is not leap.
    const QDateTime t(QDate(2021, 7, 15), QTime(10, 30, 45), Qt::UTC);
    // minute 30, hour 10, hundreds (121/100=1) in bits 13-14, day 15,
    // year 21 = 0b0010101: low bits 101 in 21-23, high bits 0010 in 28-31, month 7.
    const quint32 f = 30u | (10u << 8) | (1u << 13) | (15u << 16) | (5u << 21) | (7u << 24) | (2u << 28);
    // The 32-bit form is the packed value f, stored low byte first.
    QCOMPARE(Convert::toDateTimeWmbus32(t), Convert::convToByteArray(f, velk::seqLittleEndian));
    QCOMPARE(Convert::toDateTimeWmbus32(t.toSecsSinceEpoch()), Convert::toDateTimeWmbus32(t));
    // The 48-bit form starts with seconds (0x2d, which is 45) and minute 30. The hour byte carries
    // weekday 4 (Thursday) in bits 5-7, and the day byte carries year bits 101. The month byte
    // carries the year's high bits 0010, and the last byte is week 28.
    const QByteArray i = QByteArray::fromHex("2d") + char(30) + char(10 | (4 << 5)) + char(15 | (5 << 5))
                         + char(7 | (2 << 4)) + char(28);
    QCOMPARE(Convert::toDateTimeWmbus48(t), i);
    QCOMPARE(Convert::toDateTimeWmbus48(t.toSecsSinceEpoch()), i);
    // For a leap year, 2024, the seconds byte also has its top bit 0x80 set. The 2021 value above,
    // 0x2d, has that bit clear.
    const QByteArray leap = Convert::toDateTimeWmbus48(QDateTime(QDate(2024, 2, 29), QTime(0, 0, 5), Qt::UTC));
    QCOMPARE(quint8(leap.at(0)), quint8(0x80 | 5));
}

void TestConvert::strToDateTime_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QDateTime>("expected");
    // The failure value is the instant -1 ms UTC, the same one noDateTime() gives.
    const QDateTime none = QDateTime::fromMSecsSinceEpoch(-1, Qt::UTC);
    // A two-digit year is read as 20xx, and seconds are optional. The result is in local time.
    QTest::newRow("short year, no seconds") << "21-07-15 10:30"
                                            << QDateTime(QDate(2021, 7, 15), QTime(10, 30), Qt::LocalTime);
    // Dots also separate the date, and T may separate the date from the time.
    QTest::newRow("dotted with T") << "15.07.2021T10:30:05"
                                   << QDateTime(QDate(2021, 7, 15), QTime(10, 30, 5), Qt::LocalTime);
    QTest::newRow("blanks around and between") << "  2020-02-29   23:59:58 "
                                               << QDateTime(QDate(2020, 2, 29), QTime(23, 59, 58), Qt::LocalTime);
    // Exactly one date and one time are needed, after runs of blanks are collapsed. The date needs
    // three parts and the time at least an hour and a minute.
    QTest::newRow("one piece") << "2021-07-15" << none;
    QTest::newRow("three pieces") << "2021-07-15 10:30 x" << none;
    QTest::newRow("two-part date") << "2021-07 10:30" << none;
    QTest::newRow("no minute") << "2021-07-15 10" << none;
    QTest::newRow("empty") << "" << none;
}

void TestConvert::strToDateTime()
{
    QFETCH(QString, text);
    QFETCH(QDateTime, expected);
    const QDateTime got = Convert::strToDateTime(text);
    QCOMPARE(got, expected);
    // The instants are compared as well as the QDateTime values.
    QCOMPARE(got.toMSecsSinceEpoch(), expected.toMSecsSinceEpoch());
    QCOMPARE(Convert::noDateTime().toMSecsSinceEpoch(), qint64(-1));
    // No date separator gives an invalid date, not the no-date instant.
    QVERIFY(!Convert::strToDateTime("20210715 10:30").isValid());
}

QTEST_GUILESS_MAIN(TestConvert)
#include "tst_convert.moc"
