// Data-record decoder: hand-built record sequences, one per behaviour.

#include "metering/ostrel_global.h"
#include "metering/wmbus.h"

#include <QtTest>

using ostrel::FlagStruct;
using ostrel::Ostrel;
using ostrel::ValueStruct;

namespace {

// Device-type numbers passed to device(). The expected titleIds show that the type changes the
// mapping: VIF 0x13 gives 44/10 on a water meter, 28/10 on a heat meter and 5/10 on an electricity
// meter.
constexpr int Other = 0, Electricity = 2, Gas = 3, Heat = 4, Water = 7;

// Only devType varies between calls. Manufacturer, version and ident number stay fixed, so any
// difference in output comes from the type and the bytes.
wmbus::DevStruct device(int devType)
{
    wmbus::DevStruct dev;
    dev.devType = quint8(devType);
    dev.manId = wmbus::WMBus::manIdToWord(QStringLiteral("ABC"));
    dev.version = 1;
    dev.identNum = 0x12345678;
    return dev;
}

// "titleId/edId/val/prefixNum/postfixNum", joined with "; ".
QString describe(const QVector<ValueStruct> &values)
{
    QStringList parts;
    // Entries are joined in decode order, so each expected string also checks the order, such as
    // tariff readings before the computed total.
    for (const ValueStruct &v : values)
        parts << QStringLiteral("%1/%2/%3/%4/%5").arg(v.titleId).arg(v.edId).arg(v.val).arg(v.prefixNum).arg(v.postfixNum);
    return parts.join(QLatin1String("; "));
}

// errorCode is printed as eight zero-padded hex digits, so 0x3412 reads "0x00003412/0/0".
QString describe(const QVector<FlagStruct> &flags)
{
    QStringList parts;
    for (const FlagStruct &f : flags)
        parts << QStringLiteral("0x%1/%2/%3").arg(f.errorCode, 8, 16, QLatin1Char('0')).arg(f.prefixNum).arg(f.postfixNum);
    return parts.join(QLatin1String("; "));
}

QByteArray hex(const char *text)
{
    // Turns spaced hex such as "04 13" into the two bytes 0x04 and 0x13. replace works on the
    // temporary copy made from the literal.
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// Holds every output of one call. code starts at 0, and time is an invalid QDateTime, the state
// records() reads as "no date used".
struct Decoded
{
    quint16 code = 0;
    QDateTime time;
    QVector<ValueStruct> values, tech;
    QVector<FlagStruct> flags;
    QString trace;
};

Decoded decode(int devType, const QByteArray &bytes)
{
    Decoded d;
    // A trace string is passed, so tracing is on. traceOff repeats the call with nullptr to show
    // that tracing changes no other output.
    d.code = Ostrel::readValuesFromArray(bytes, device(devType), d.time, d.values, d.flags, d.trace, d.tech);
    return d;
}

} // namespace

// Data-driven slots come in pairs: QtTest calls each _data slot to build the rows, then runs the
// matching slot once per row.
class TestDecoder : public QObject
{
    Q_OBJECT

private slots:
    void records_data();
    void records();
    void traceOff_data();
    void traceOff();
    void traces_data();
    void traces();
    void address_data();
    void address();
    void outputsAreAppended();
    void byteVectorForm();
    void truncatedPacketsStayInside();
};

void TestDecoder::records_data()
{
    // Each row holds one record sequence, the expected return code, and the outputs as describe()
    // strings. An empty string means nothing is expected. An empty time means the time must stay
    // invalid.
    QTest::addColumn<int>("devType");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("values");
    QTest::addColumn<QString>("tech");
    QTest::addColumn<QString>("flags");
    QTest::addColumn<QString>("time");

    // tech, flags and time default to empty, so most rows name only the readings. values and tech
    // go through fromUtf8 because some expectations contain U+FFFD.
    auto row = [](const char *name, int dev, const char *bytes, int code, const char *values,
                  const char *tech = "", const char *flags = "", const char *time = "") {
        QTest::newRow(name) << dev << hex(bytes) << code << QString::fromUtf8(values)
                            << QString::fromUtf8(tech) << QString::fromLatin1(flags)
                            << QString::fromLatin1(time);
    };

    // Data fields (VIF 0x67: external temperature, exponent 0, so the value shows as read).
    row("int8 negative", Other, "01 67 85", 0, "13/29/-123/0/0");
    // 0x7F reads as 127 and 0x85 above reads as -123, so one-byte data is signed.
    row("int8 positive", Other, "01 67 7F", 0, "13/29/127/0/0");
    // Data is little-endian: the bytes 34 12 form 0x1234, which is 4660.
    row("int16", Other, "02 67 34 12", 0, "13/29/4660/0/0");
    row("int16 negative", Other, "02 67 FE FF", 0, "13/29/-2/0/0");
    row("int24 -1", Other, "03 67 FF FF FF", 0, "13/29/-1/0/0");
    // The bytes 00 00 80 form 0x800000. Sign extension from bit 23 gives -8388608, so three-byte
    // data is not read as unsigned.
    row("int24 minimum", Other, "03 67 00 00 80", 0, "13/29/-8388608/0/0");
    row("int24 maximum", Other, "03 67 FF FF 7F", 0, "13/29/8388607/0/0");
    row("int32 -1", Other, "04 67 FF FF FF FF", 0, "13/29/-1/0/0");
    // The bytes 31 D4 00 00 give 0xD431 = 54321. VIF 0x13 on a water meter scales this by 10^-3 to
    // 54.321.
    row("int32 volume", Water, "04 13 31 D4 00 00", 0, "44/10/54.321/0/0");
    // 00 00 C0 3F is the IEEE float 0x3FC00000 = 1.5, printed with three decimals under VIF 0x67.
    row("real", Other, "05 67 00 00 C0 3F", 0, "13/29/1.500/0/0");
    // The same 1.5 under VIF 0x13 is scaled by 10^-3 and printed with six decimals, 0.001500.
    row("real volume", Water, "05 13 00 00 C0 3F", 0, "44/10/0.001500/0/0");
    row("real negative", Other, "05 67 00 00 20 C1", 0, "13/29/-10.000/0/0");
    row("int48 -1", Other, "06 67 FF FF FF FF FF FF", 0, "13/29/-1/0/0");
    // 0x800000000000 is -2^47, the smallest six-byte value.
    row("int48 minimum", Other, "06 67 00 00 00 00 00 80", 0, "13/29/-140737488355328/0/0");
    row("int64 -1", Other, "07 67 FF FF FF FF FF FF FF FF", 0, "13/29/-1/0/0");
    // The bytes form 0x1122334455667788 = 1234605616436508552. The expected text keeps all
    // nineteen digits after scaling by 10^-3, more than a double holds exactly.
    row("int64 volume", Water, "07 13 88 77 66 55 44 33 22 11", 0, "44/10/1234605616436508.552/0/0");
    row("bcd2", Other, "09 67 42", 0, "13/29/42/0/0");
    // BCD reads the last byte first: F0 12 gives the digits F012, and the leading F makes the
    // value -12.
    row("bcd4 negative F", Other, "0A 67 12 F0", 0, "13/29/-12/0/0");
    // 56 34 12 gives BCD 123456, scaled by 10^-3 to 123.456.
    row("bcd6", Water, "0B 13 56 34 12", 0, "44/10/123.456/0/0");
    row("bcd8", Water, "0C 13 78 56 34 12", 0, "44/10/12345.678/0/0");
    row("bcd12", Water, "0E 13 12 90 78 56 34 12", 0, "44/10/123456789.012/0/0");
    // After the length byte 03, the three characters arrive last first, so 43 42 41 reads ABC. FD
    // 0C is a labelled text and goes to tech, not values.
    row("lvar text", Other, "0D FD 0C 03 43 42 41", 0, "", "0/0/Model/Version: ABC/0/0");
    // A NUL is no character of a stored text: it shows as U+FFFD.
    row("lvar text kept as sent, a NUL as U+FFFD", Other, "0D FD 11 06 00 5C 22 27 3B 2D", 0, "",
        "0/0/Customer: -;'\"\\\uFFFD/0/0");
    // The LVAR byte C2 announces two BCD bytes, so 34 12 reads 1234. D2 in the next row marks the
    // same digits negative.
    row("lvar bcd", Other, "0D 67 C2 34 12", 0, "13/29/1234/0/0");
    row("lvar bcd negative", Other, "0D 67 D2 34 12", 0, "13/29/-1234/0/0");
    // CF announces fifteen BCD bytes, which is thirty digits. That is wider than any 64-bit
    // integer, and the text keeps every digit.
    row("lvar bcd 30 digits", Other, "0D 67 CF 01 00 00 00 00 00 00 00 00 00 00 00 00 00 90", 0,
        "13/29/900000000000000000000000000001/0/0");

    // Dates; the width chooses the type.
    row("type G", Water, "02 6C 7F 1C", 0, "", "", "", "2011-12-31 00:00:00");
    row("type G year 81", Water, "02 6C 21 A1", 0, "", "", "", "1981-01-01 00:00:00");
    // Two-digit years 81 and 80 land in 1981 and 2080, so the century boundary lies between them.
    row("type G year 80", Water, "02 6C 01 A1", 0, "", "", "", "2080-01-01 00:00:00");
    row("type F", Water, "04 6D 0B 0B CD 13", 0, "", "", "", "2014-03-13 11:11:00");
    row("type F hundred years 1", Water, "04 6D 17 2E CC 13", 0, "", "", "", "2014-03-12 14:23:00");
    row("type F year 95", Water, "04 6D 00 00 E1 B1", 0, "", "", "", "1995-01-01 00:00:00");
    // A four-byte field under VIF 0x6C still decodes as type F, because the width decides the
    // type.
    row("type F through 6C", Water, "04 6C 0B 0B CD 13", 0, "", "", "", "2014-03-13 11:11:00");
    row("type I", Water, "06 6D 05 1E 0A AF 27 00", 0, "", "", "", "2021-07-15 10:30:05");
    // With the time-invalid bit set, the date is kept and the clock part drops to midnight.
    row("type I time invalid", Water, "06 6D 05 9E 0A AF 27 00", 0, "", "", "", "2021-07-15 00:00:00");
    row("no date leaves the time unset", Water, "04 13 01 00 00 00", 0, "44/10/0.001/0/0");
    // These rows fix the precedence of dates. A current date and time beats a billing date in
    // either order and beats a date-only current date. A billing date is used only when nothing
    // better comes.
    row("current date wins over a later billing date", Water,
        "04 6D 0B 0B CD 13 42 6C 7F 1C 04 13 01 00 00 00", 0, "44/10/0.001/0/0", "", "",
        "2014-03-13 11:11:00");
    row("current date wins over an earlier billing date", Water,
        "42 6C 7F 1C 04 6D 0B 0B CD 13", 0, "", "", "", "2014-03-13 11:11:00");
    row("billing date without a current date", Water, "42 6C 7F 1C 04 13 01 00 00 00", 0,
        "44/10/0.001/0/0", "", "", "2011-12-31 00:00:00");
    row("date and time wins over a current date alone", Water, "04 6D 0B 0B CD 13 02 6C DF 1C", 0,
        "", "", "", "2014-03-13 11:11:00");
    row("error-state date does not replace the clock", Water, "04 6D 0B 0B CD 13 34 6D 00 00 01 01",
        0, "", "", "", "2014-03-13 11:11:00");
    // An all-zero billing date (DIF 0x42) is skipped with code 0. The same zero bytes under DIF 02
    // fail with 158 in the "158 month 0" row.
    row("billing date not set is skipped", Water, "42 6C 00 00 04 13 01 00 00 00", 0,
        "44/10/0.001/0/0");

    // Plain-text units (the text is sent last character first).
    row("plain-text unit", Electricity, "04 7C 03 68 57 6B 39 30 00 00", 0, "2/2/12345/0/0");
    row("plain-text unit real", Heat, "0D 7C 04 6C 61 63 47 04 35 2C 32 31", 0, "4/9/12.5/0/0");
    // A length of 00 means the unit travels inside the value text.
    row("plain-text unit in the value", Water, "0D 7C 00 07 33 6D 20 35 2E 32 31", 0, "5/10/12.5/0/0");
    // An unknown unit keeps the number and the unit text together under titleId 0.
    row("plain-text unit unknown", Water, "04 7C 03 7A 79 78 39 30 00 00", 0, "0/0/12345 xyz/0/0");
    row("plain-text unit with a NUL", Water, "04 7C 03 00 79 78 39 30 00 00", 0, "0/0/12345 xy\uFFFD/0/0");
    row("plain-text unit stored value", Water, "44 7C 02 33 6D 39 30 00 00", 0, "", "5/10/12345/0/0");
    // After FC, VIFE 0x74 scales 12345 to 123.45. A known VIFE such as 0x13 leaves the value as it
    // is, and an unknown one drops the record with code 0.
    row("plain-text unit correction factor", Water, "04 FC 02 33 6D 74 39 30 00 00", 0, "5/10/123.45/0/0");
    row("plain-text unit with a known VIFE", Water, "04 FC 02 33 6D 13 39 30 00 00", 0, "5/10/12345/0/0");
    row("plain-text unit with an unknown VIFE", Water, "04 FC 02 33 6D 7E 39 30 00 00", 0, "");
    row("plain-text unit refused with a VIFE", Water, "04 FC 01 71 13 39 30 00 00", 0, "0/0/12345 q/0/0");

    // Special VIFs.
    row("manufacturer-specific", Other, "84 10 7F 05 00 00 00", 0, "57/0/5/1/0");
    // A stored manufacturer-specific value still becomes a reading, while a stored volume is
    // dropped in a row below.
    row("manufacturer-specific stored", Other, "44 7F 05 00 00 00", 0, "57/0/5/0/0");
    // The fabrication number yields no output entry; it appears only in the trace.
    row("fabrication number", Water, "0C 78 78 03 49 11", 0, "");
    row("units for H.C.A.", Other, "02 6E 10 00", 0, "0/0/16/0/0");
    row("stored primary value dropped", Water, "44 13 01 00 00 00", 0, "");
    row("extension FB", Electricity, "04 FB 01 05 00 00 00", 0, "2/34/5/0/0");
    // After FB, the VIFE moves the decimal point: 00 turns the value 5 into 0.5, while 01 leaves
    // it as 5.
    row("extension FB 0x00", Electricity, "04 FB 00 05 00 00 00", 0, "2/34/0.5/0/0");
    row("extension FD label", Other, "01 FD 08 2A", 0, "", "0/0/Access Number (transmission count): 42/0/0");
    row("extension FD voltage", Electricity, "02 FD 46 E6 00", 0, "58/58/0.230/0/0");
    row("extension FF", Other, "01 FF 18 0C", 0, "38/17/12/0/0");
    // FF 17 is read as a signed byte, so B5 gives -75, and it goes to tech.
    row("extension FF signal", Other, "01 FF 17 B5", 0, "", "27/41/-75/0/0");
    // VIF 0x93 is 0x13 with the extension bit set. VIFE 0x3D changes edId to 77, and the value 10
    // prints as 0.010.
    row("non-metric unit", Water, "04 93 3D 0A 00 00 00", 0, "44/77/0.010/0/0");

    // Error flags: the first data byte is the most significant.
    row("flags 16 bit", Water, "02 FD 17 34 12", 0, "", "", "0x00003412/0/0");
    row("flags 32 bit", Water, "04 FD 17 01 02 03 04", 0, "", "", "0x01020304/0/0");
    row("flags 8 bit", Water, "01 FD 17 80", 0, "", "", "0x00000080/0/0");
    // Of six flag bytes, only the first four reach the 32-bit code.
    row("flags 48 bit", Water, "06 FD 17 01 02 03 04 05 06", 0, "", "", "0x01020304/0/0");

    // Unknown VIF and VIFE: kept as technical values.
    row("unknown VIF", Water, "04 7B 01 00 00 00", 0, "", "48/0/0x7B/0/0; 0/0/1/0/0");
    row("unknown VIFE", Water, "04 93 3B 05 00 00 00", 0, "", "48/0/0x933B/0/0; 0/0/5/0/0");
    row("unknown FB VIFE", Water, "04 FB 10 05 00 00 00", 0, "", "48/0/0xFB10/0/0; 0/0/5/0/0");
    row("unknown FD VIFE", Water, "04 FD 3F 05 00 00 00", 0, "", "48/0/0xFD3F/0/0; 0/0/5/0/0");
    row("three-byte VIB", Water, "04 93 BC 01 05 00 00 00", 0, "", "48/0/0x93BC01/0/0; 0/0/5/0/0");
    row("FD with two VIFEs", Water, "04 FD 97 1D 05 00 00 00", 0, "", "48/0/0xFD971D/0/0; 0/0/5/0/0");
    row("FF 12 as hex", Water, "04 FF 12 78 56 34 12", 0, "", "48/0/0xFF12/0/0; 0/0/0x12345678/0/0");

    // Archive values: the storage number counts the DIFEs' storage bits too. Such a
    // record never becomes a reading, next to the current one, nor fails the packet.
    row("storage 34 fill value on a heat meter", Heat, "04 06 E8 03 00 00 84 81 01 06 00 00 00 80", 0,
        "4/2/1000/0/0");
    // DIFE 04 gives storage 4 << 1 = 8. Its FF FF FF FF would be negative, yet the code stays 0.
    row("storage 8 fill value on a water meter", Water, "04 13 E8 03 00 00 84 04 13 FF FF FF FF", 0,
        "44/10/1.000/0/0");
    row("storage 2 volume is no reading", Water, "04 13 01 00 00 00 84 01 13 4C 01 00 00", 0,
        "44/10/0.001/0/0");
    row("storage 2 plain-text unit", Water, "84 01 7C 02 33 6D 39 30 00 00", 0, "", "5/10/12345/0/0");
    row("storage 2 extension FB", Heat, "84 01 FB 00 05 00 00 00", 0, "");
    row("storage 1 extension FB", Electricity, "44 FB 01 05 00 00 00", 0, "");
    row("storage 2 extension FD voltage", Electricity, "82 01 FD 46 E6 00", 0, "");
    row("storage 2 extension FF", Other, "81 01 FF 18 0C", 0, "");
    row("storage 2 non-metric unit", Water, "84 01 93 3D 0A 00 00 00", 0, "");
    row("storage 2 plain-text unit with a VIFE", Water, "84 01 FC 02 33 6D 74 39 30 00 00", 0, "",
        "5/10/123.45/0/0");
    row("storage 2 units for H.C.A.", Other, "82 01 6E 10 00", 0, "", "0/0/16/0/0");
    row("storage 2 FD label stays technical", Other, "81 01 FD 08 2A", 0, "",
        "0/0/Access Number (transmission count): 42/0/0");
    // DIFE 0x10 has a zero low nibble, so the record keeps storage 0 with tariff 1 and stays a
    // reading, followed by a heat total.
    row("tariff DIFE is no storage", Heat, "84 10 06 01 00 00 00", 0, "4/2/1/1/2; 4/2/1.00/1/0");

    // Reals keep the float's significant digits, whatever the scale.
    row("real power in W", Other, "05 2E 49 3A AD 3D", 0, "9/21/84.58383/0/0");
    row("real scaled down", Water, "05 13 DD 87 45 41", 0, "44/10/0.01234567/0/0");
    row("real small", Other, "05 67 95 BF D6 33", 0, "13/29/0.0000001/0/0");
    row("real large", Other, "05 2E A0 C8 51 46", 0, "9/21/13426156/0/0");

    // Totals from tariffs.
    row("electricity total", Electricity, "84 10 05 69 00 00 00 84 20 04 E1 00 00 00", 0,
        "2/2/10.5/0/1; 2/2/2.25/0/2; 2/2/12.75/0/0");
    // Values in different units are converted before summing: 0.5 under edId 34 adds as 500 to
    // 10.00, giving 510.00.
    row("electricity total across units", Electricity, "84 10 04 E8 03 00 00 84 20 FB 00 05 00 00 00", 0,
        "2/2/10.00/0/1; 2/34/0.5/0/2; 2/2/510.00/0/0");
    // A total sent without a tariff stops the computed total from being added.
    row("electricity total sent", Electricity, "84 10 04 E8 03 00 00 04 04 E8 03 00 00", 0,
        "2/2/10.00/0/1; 2/2/10.00/0/0");
    // For heat, tariffs 1 and 2 come out as postfixNum 2 and 3. A total is added when at most one
    // of them is positive, so the two-positive and two-subunit rows below get none.
    row("heat total", Heat, "84 10 03 88 13 00 00 84 20 03 00 00 00 00", 0,
        "4/2/5.000/1/2; 4/2/0.000/1/3; 4/2/5.000/1/0");
    row("heat total none positive", Heat, "84 10 03 00 00 00 00 84 20 03 00 00 00 00", 0,
        "4/2/0.000/1/2; 4/2/0.000/1/3; 4/2/0.00/1/0");
    row("heat two positive", Heat, "84 10 03 01 00 00 00 84 20 03 01 00 00 00", 0,
        "4/2/0.001/1/2; 4/2/0.001/1/3");
    row("heat two subunits", Heat, "84 10 03 01 00 00 00 84 40 03 00 00 00 00", 0,
        "4/2/0.001/1/2; 4/2/0.000/2/1");
    // The heat meter maps the negative volume to 28/10 and returns 0, unlike the water row with
    // code 166.
    row("heat negative volume is not checked", Heat, "04 13 FF FF FF FF", 0, "28/10/-0.001/0/0");

    // Idle fillers and manufacturer data.
    row("idle fillers", Water, "2F 2F 04 13 01 00 00 00 2F", 0, "44/10/0.001/0/0");
    row("only fillers", Water, "2F 2F 2F", 0, "");
    // 0F, 1F and FF end record parsing with code 0. The bytes after them are not read as records.
    row("manufacturer data 0F", Water, "04 13 01 00 00 00 0F 01 02 03", 0, "44/10/0.001/0/0");
    row("manufacturer data 1F", Water, "04 13 01 00 00 00 1F 00", 0, "44/10/0.001/0/0");
    row("end mark FF", Water, "04 13 01 00 00 00 FF 12 34", 0, "44/10/0.001/0/0");

    // Error codes: what was decoded before the error stays.
    row("158 width", Water, "04 13 01 00 00 00 01 6C 05", 158, "44/10/0.001/0/0");
    row("158 month 0", Water, "02 6C 00 00", 158, "");
    row("158 hour 24", Water, "04 6D 00 18 CD 13", 158, "");
    row("158 30 February", Water, "02 6C 1E 82", 158, "");
    // A DIF with no data (00) ends decoding with 163 although a valid record follows.
    row("163 no data", Water, "00 13 04 13 01 00 00 00", 163, "");
    row("163 lvar 0", Water, "0D FD 0C 00 04 13 01 00 00 00", 163, "");
    row("163 lvar binary", Water, "0D 13 E0 04 13 01 00 00 00", 163, "");
    row("165 short input", Water, "04 13", 165, "");
    row("165 lone DIF", Water, "04 13 01 00 00 00 04", 165, "44/10/0.001/0/0");
    row("165 short field", Water, "04 13 01 00 00", 165, "");
    row("165 VIF 0x00", Water, "04 00 01 00 00 00", 165, "");
    row("165 VIF last", Water, "04 13 01 00 00 00 04 13", 165, "44/10/0.001/0/0");
    row("165 DIFE 0xFF", Water, "84 FF 13 01 00 00 00", 165, "");
    row("165 DIFE missing", Water, "84 80 80", 165, "");
    row("165 VIFE 0x00", Water, "04 93 00 01 00 00 00", 165, "");
    row("165 VIFE missing", Water, "04 93 93", 165, "");
    row("165 unit text too long", Water, "04 7C 09 41 42", 165, "");
    row("165 unit text without data", Water, "04 7C 02 41 42", 165, "");
    row("165 lvar too long", Water, "0D FD 0C 05 41 42", 165, "");
    row("165 lvar length missing", Water, "0D FD 0C", 165, "");
    // Negative water, energy and real readings return 166, yet the reading itself is still
    // reported.
    row("166 negative volume", Water, "04 13 FF FF FF FF", 166, "44/10/-0.001/0/0");
    row("166 negative energy", Electricity, "04 04 FE FF FF FF", 166, "2/2/-0.02/0/0");
    row("166 negative real", Water, "05 13 00 00 80 BF", 166, "44/10/-0.001000/0/0");
    row("179", Water, "84 80 80 80 80 80 80 80 80 80 80 80 80 13 01", 179, "");
    row("179 after 11 DIFEs", Water, "84 80 80 80 80 80 80 80 80 80 80 80 00 13 01", 179, "");
    // Eleven DIFEs after the DIF make a 12-byte DIB, which is accepted. The 179 rows above each
    // have one byte more.
    row("12-byte DIB accepted", Water, "84 80 80 80 80 80 80 80 80 80 80 00 67 01 00 00 00", 0,
        "13/29/1/0/0");
    row("180", Water, "04 93 80 80 80 80 80 80 80 80 80 80 80 80 01 00 00 00", 180, "");
    // The tariff text arrives last first and gets the tariff's decimal point, giving "a.bc". The
    // total then fails with 181, and the tariff value stays.
    row("181 tariff not a number", Electricity, "8D 10 04 03 63 62 61", 181, "2/2/a.bc/0/1");
    row("181 heat pipe not a number after two positive", Heat,
        "84 10 03 01 00 00 00 84 20 03 01 00 00 00 8D 30 03 03 63 62 61", 181,
        "4/2/0.001/1/2; 4/2/0.001/1/3; 4/2/0.abc/1/4");
    // BCD digits above 9 give 232, in fixed-width BCD and in LVAR BCD alike.
    row("232 bcd FF", Water, "0C 13 FF FF FF FF", 232, "");
    row("232 bcd A", Water, "04 13 01 00 00 00 0A 13 A0 00", 232, "44/10/0.001/0/0");
    row("232 lvar bcd", Water, "0D 13 C1 1A", 232, "");
}

void TestDecoder::records()
{
    QFETCH(int, devType);
    QFETCH(QByteArray, bytes);
    // The slot fetches only the inputs. QTEST fetches each expected column by name and compares
    // it, so describe() turns a mismatch into a readable diff.
    const Decoded d = decode(devType, bytes);
    QTEST(int(d.code), "code");
    QTEST(describe(d.values), "values");
    QTEST(describe(d.tech), "tech");
    QTEST(describe(d.flags), "flags");
    QFETCH(QString, time);
    // An empty expectation means no date record was used, so the time must remain invalid.
    if (time.isEmpty()) {
        QVERIFY(!d.time.isValid());
    } else {
        // A decoded time must carry Qt::UTC, not just the right wall-clock text.
        QCOMPARE(d.time.timeSpec(), Qt::UTC);
        QCOMPARE(d.time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")), time);
    }
}

// The same rows without a trace: the same code, readings, flags and time, no trace text.
void TestDecoder::traceOff_data()
{
    // The same rows, reused: each packet is run with tracing off and compared against the traced
    // run, not against the expectations.
    records_data();
}

void TestDecoder::traceOff()
{
    QFETCH(int, devType);
    QFETCH(QByteArray, bytes);
    const Decoded traced = decode(devType, bytes);
    Decoded plain;
    // nullptr for the trace turns tracing off. Every other output must match the traced call.
    plain.code = Ostrel::readValuesFromArray(bytes, device(devType), plain.time, plain.values, plain.flags, nullptr,
                                             plain.tech);
    QCOMPARE(plain.code, traced.code);
    QCOMPARE(describe(plain.values), describe(traced.values));
    QCOMPARE(describe(plain.tech), describe(traced.tech));
    QCOMPARE(describe(plain.flags), describe(traced.flags));
    // QDateTime equality compares instants only, so the time spec is checked separately.
    QCOMPARE(plain.time, traced.time);
    QCOMPARE(plain.time.timeSpec(), traced.time.timeSpec());
}

void TestDecoder::traces_data()
{
    QTest::addColumn<int>("devType");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("trace");

    // Each row holds the full expected trace text; the lines written for one record end with "\n".
    auto row = [](const char *name, int dev, const char *bytes, const char *trace) {
        QTest::newRow(name) << dev << hex(bytes) << QString::fromUtf8(trace);
    };
    // The header shows the DIB, VIB and value bytes, with the value most significant first: 31 D4
    // 00 00 prints as 0x0000D431.
    row("volume", Water, "04 13 31 D4 00 00",
        "   DIB: 0x04   VIB: 0x13   VAL: 0x0000D431\n"
        "   Объем воды: 54.321 м³\n");
    // Computing a tariff total writes a line of its own before the total's value.
    row("tariff and DIFE", Electricity, "84 10 04 E8 03 00 00",
        "   DIB: 0x84 0x10   VIB: 0x04   VAL: 0x000003E8\n"
        "   Электроэнергия (тариф 1): 10.00 кВт⋅час\n"
        "   Сумма показаний по тарифам...\n"
        "   Электроэнергия: 10.00 кВт⋅час\n");
    row("heat total", Heat, "84 10 03 88 13 00 00",
        "   DIB: 0x84 0x10   VIB: 0x03   VAL: 0x00001388\n"
        "   (1) Тепловая энергия (трубопровод 2): 5.000 кВт⋅час\n"
        "   Расчет тепловой энергии...\n"
        "   (1) Тепловая энергия: 5.000 кВт⋅час\n");
    row("date", Water, "04 6D 0B 0B CD 13",
        "   DIB: 0x04   VIB: 0x6D   VAL: 0x13CD0B0B\n"
        "   Date and Time: 2014-03-13 11:11:00\n");
    row("time invalid", Water, "06 6D 05 9E 0A AF 27 00",
        "   DIB: 0x06   VIB: 0x6D   VAL: 0x0027AF0A9E05\n"
        "   Дата и время: установлен бит <Time Invalid>.\n"
        "   Date and Time: 2021-07-15 00:00:00\n");
    row("flags", Water, "02 FD 17 34 12",
        "   DIB: 0x02   VIB: 0xFD 0x17   VAL: 0x1234\n"
        "   Flags: 0x00003412\n");
    row("fabrication number", Water, "0C 78 78 03 49 11",
        "   DIB: 0x0C   VIB: 0x78   VAL: 0x11490378\n"
        "   Серийный номер: 11490378\n");
    // A fabrication number of all zeros is traced as an unknown value and gives no output.
    row("fabrication number 0", Water, "0C 78 00 00 00 00",
        "   DIB: 0x0C   VIB: 0x78   VAL: 0x00000000\n"
        "    - Неизвестное значение VIF:00000000\n");
    row("plain-text unit stored", Water, "44 7C 02 33 6D 39 30 00 00",
        "   DIB: 0x44   VIB: 0x7C   VAL: 0x00003039\n"
        "   Объем: 12345 м³ arhiv value\n");
    row("H.C.A.", Other, "02 6E 10 00",
        "   DIB: 0x02   VIB: 0x6E   VAL: 0x0010\n"
        "   Value: 16\n");
    row("lvar", Other, "0D FD 0C 03 43 42 41",
        "   DIB: 0x0D   VIB: 0xFD 0x0C   VAL: ABC\n"
        "   Model/Version: ABC\n");
    row("unknown VIFE", Water, "04 93 3B 05 00 00 00",
        "   DIB: 0x04   VIB: 0x93 0x3B   VAL: 0x00000005\n"
        "   - Неизвестное значение VIFE: 0x3B\n");
    row("unknown VIF", Water, "04 93 BC 01 05 00 00 00",
        "   DIB: 0x04   VIB: 0x93 0xBC 0x01   VAL: 0x00000005\n"
        "   - Неизвестное значение VIF: 0x93\n");
    // A dropped archive value is still traced with its decoded number.
    row("archive value dropped", Water, "84 04 13 FF FF FF FF",
        "   DIB: 0x84 0x04   VIB: 0x13   VAL: 0xFFFFFFFF\n"
        "   Объем воды: -0.001 м³\n");
    row("archive plain-text unit", Water, "84 01 7C 02 33 6D 39 30 00 00",
        "   DIB: 0x84 0x01   VIB: 0x7C   VAL: 0x00003039\n"
        "   Объем: 12345 м³ arhiv value\n");
    row("real", Other, "05 2E 49 3A AD 3D",
        "   DIB: 0x05   VIB: 0x2E   VAL: 0x3DAD3A49\n"
        "   Мощность: 84.58383 Вт\n");
    // When the field is cut short, the trace stops after the empty VAL, and no value line follows.
    row("short field", Water, "04 13 31 D4",
        "   DIB: 0x04   VIB: 0x13   VAL: \n");
    row("bad bcd", Water, "0A 13 A0 00",
        "   DIB: 0x0A   VIB: 0x13   VAL: 0x00A0\n");
}

void TestDecoder::traces()
{
    QFETCH(int, devType);
    QFETCH(QByteArray, bytes);
    QTEST(decode(devType, bytes).trace, "trace");
}

// readDeviceFromArray reads the 8-byte address: the manufacturer word (little-endian), the ident
// number (four BCD bytes, last first), the version and the device type.
void TestDecoder::address_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("man");
    QTest::addColumn<uint>("identNum");
    QTest::addColumn<int>("version");
    QTest::addColumn<int>("devType");
    QTest::addColumn<QString>("trace");

    // 77 04 gives 0x0477 = "ACW". 78 03 49 11 gives 11490378, 0E gives 14 and 16 gives 22.
    QTest::newRow("valid") << hex("77 04 78 03 49 11 0E 16") << 0 << QStringLiteral("ACW") << 0x11490378u
                           << 14 << 22
                           << QStringLiteral("   wmbManId: 0x0477 (ACW)\n"
                                             "   wmbIdentNum: 11490378\n"
                                             "   wmbVer: 0x0E\n"
                                             "   wmbDevType: 0x16 - Холодная вода (счетчик)\n");
    // Bytes beyond the eighth are ignored.
    QTest::newRow("longer input") << hex("77 04 78 03 49 11 0E 16 FF") << 0 << QStringLiteral("ACW")
                                  << 0x11490378u << 14 << 22
                                  << QStringLiteral("   wmbManId: 0x0477 (ACW)\n"
                                                    "   wmbIdentNum: 11490378\n"
                                                    "   wmbVer: 0x0E\n"
                                                    "   wmbDevType: 0x16 - Холодная вода (счетчик)\n");
    // A zero manufacturer word returns 14 and stops decoding there: the other fields stay 0, and
    // the trace holds one line.
    QTest::newRow("14 manufacturer") << hex("00 00 78 03 49 11 0E 16") << 14 << QStringLiteral("@@@") << 0u
                                     << 0 << 0 << QStringLiteral("   wmbManId: 0x0000 (@@@)\n");
    // The ident 0500023E holds the hex digit E, so it is no valid BCD: the code is 15, the raw
    // number is stored, and version and type stay 0.
    QTest::newRow("15 ident") << hex("77 04 3E 02 00 05 12 02") << 15 << QStringLiteral("ACW") << 0x0500023Eu
                              << 0 << 0
                              << QStringLiteral("   wmbManId: 0x0477 (ACW)\n   wmbIdentNum: 0500023E\n");
    // Seven bytes return 165 and leave the trace empty, although it started as "old".
    QTest::newRow("165 short") << hex("77 04 78 03 49 11 0E") << 165 << QStringLiteral("@@@") << 0u << 0
                               << 0 << QString();
}

void TestDecoder::address()
{
    QFETCH(QByteArray, bytes);
    wmbus::DevStruct dev;
    // "old" shows that the trace is replaced, not appended to.
    QString trace = QStringLiteral("old");
    const quint16 code = Ostrel::readDeviceFromArray(bytes, dev, trace);
    QTEST(int(code), "code");
    QTEST(wmbus::WMBus::wordToManId(dev.manId), "man");
    QTEST(uint(dev.identNum), "identNum");
    QTEST(int(dev.version), "version");
    QTEST(int(dev.devType), "devType");
    QTEST(trace, "trace");
}

void TestDecoder::outputsAreAppended()
{
    // The vectors start with one element each, so their sizes after the call show that results are
    // appended, not assigned.
    QVector<ValueStruct> values(1), tech(1);
    QVector<FlagStruct> flags(1);
    QDateTime time = QDateTime::currentDateTimeUtc();
    QString trace = QStringLiteral("old");
    const quint16 code = Ostrel::readValuesFromArray(hex("04 13 01 00 00 00 02 FD 17 01 00 04 7B 01 00 00 00"),
                                                     device(Water), time, values, flags, trace, tech);
    QCOMPARE(code, quint16(0));
    QCOMPARE(values.size(), 2);
    QCOMPARE(flags.size(), 2);
    // The unknown VIF adds two tech entries, so tech grows from 1 to 3, while values and flags
    // grow by one each.
    QCOMPARE(tech.size(), 3);
    QVERIFY(!time.isValid()); // reset: the packet has no date
    // The trace starts with the first record's header, so "old" is gone.
    QVERIFY(trace.startsWith(QLatin1String("   DIB: 0x04 ")));

    // A too short input still resets the time and the trace.
    time = QDateTime::currentDateTimeUtc();
    // A single byte fails with 165.
    QCOMPARE(Ostrel::readValuesFromArray(hex("04"), device(Water), time, values, flags, trace, tech),
             quint16(165));
    QVERIFY(!time.isValid());
    QVERIFY(trace.isEmpty());
}

void TestDecoder::byteVectorForm()
{
    // The record loop alone: no totals from tariffs, no check of negative readings.
    const QByteArray bytes = hex("84 10 04 E8 03 00 00 04 13 FF FF FF FF");
    QVector<quint8> vector;
    for (char b : bytes)
        vector.append(quint8(b));
    QDateTime time;
    QVector<ValueStruct> values, tech;
    QVector<FlagStruct> flags;
    QString trace;
    QCOMPARE(Ostrel::readValuesFromByteVector(vector, device(Electricity), time, values, flags, trace, tech),
             quint16(0));
    // Without a total, the tariff reading keeps postfixNum 1, and the volume maps to 5/10 on an
    // electricity meter.
    QCOMPARE(describe(values), QStringLiteral("2/2/10.00/0/1; 5/10/-0.001/0/0"));
    QCOMPARE(decode(Electricity, bytes).code, quint16(166));
}

void TestDecoder::truncatedPacketsStayInside()
{
    // Every prefix of a packet with every field kind: decoded without reading past
    // its end (the sanitizers watch), ending in success or a defined code.
    const QByteArray packet = hex("2F 04 6D 0B 0B CD 13 84 10 04 E8 03 00 00 0D FD 0C 03 43 42 41 "
                                  "04 7C 03 68 57 6B 39 30 00 00 0D 67 C2 34 12 06 6D 05 1E 0A AF 27 00 "
                                  "05 67 00 00 C0 3F 0E 13 12 90 78 56 34 12 02 FD 17 34 12 0F 01");
    // The full packet must decode cleanly before its prefixes are tried.
    QCOMPARE(decode(Electricity, packet).code, quint16(0));
    for (int n = 0; n < packet.size(); ++n) {
        // A vector of exactly n bytes (no terminating zero as in a byte array), so
        // that a read past it is caught.
        QVector<quint8> part(n);
        for (int i = 0; i < n; ++i)
            part[i] = quint8(packet.at(i));
        QDateTime time;
        QVector<ValueStruct> values, tech;
        QVector<FlagStruct> flags;
        QString trace;
        const quint16 code = Ostrel::readValuesFromByteVector(part, device(Electricity), time, values,
                                                              flags, trace, tech);
        // Each prefix ends in 0, 163 or 165; QVERIFY2 reports the failing length n.
        QVERIFY2(code == 0 || code == 163 || code == 165, qPrintable(QString::number(n)));
        // Both forms must agree on each prefix.
        QCOMPARE(decode(Electricity, packet.left(n)).code, code);
    }
}

// QTEST_GUILESS_MAIN runs the slots under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestDecoder)
#include "tst_decoder.moc"
