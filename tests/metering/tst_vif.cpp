// VIF tables: unit, scale, title and the DIFE rules for every VIF range.

#include "metering/ostrel_global.h"
#include "metering/wmbus.h"
#include "tests/common/record_table.h"

#include <QtTest>

using ostrel::Ostrel;
using ostrel::ValueStruct;

namespace {

using recordtable::device;

// Device types by class.
constexpr int Other = 0, Electricity = 2, Gas = 3, Heat = 4, Water = 7, Composite = 26;

} // namespace

class TestVif : public QObject
{
    Q_OBJECT

private slots:
    // Every range of the primary table, first and last code, with the value 12345.
    void primary_data();
    void primary();
    void primaryUnknown_data();
    void primaryUnknown();
    void extendedFB_data();
    void extendedFB();
    void extendedFD_data();
    void extendedFD();
    void extendedFF_data();
    void extendedFF();
    void combinable_data();
    void combinable();
    void nonMetric_data();
    void nonMetric();
    // Title, subunit (prefixNum) and tariff or pipe (postfixNum) from the DIFEs.
    void tariffRules_data();
    void tariffRules();
    void channel_data();
    void channel();
    void intervalTexts();
};

void TestVif::primary_data()
{
    QTest::addColumn<int>("devType");
    QTest::addColumn<QString>("man");
    QTest::addColumn<int>("version");
    QTest::addColumn<int>("vif");
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("titleId");
    QTest::addColumn<int>("edId");
    QTest::addColumn<QString>("val");

    const QString v = QStringLiteral("12345");
    // By default the manufacturer is "ABC" at version 1. The manufacturer and version only change
    // the heat energy and electricity rows.
    auto row = [&](const char *name, int dev, int vif, int title, int ed, const char *val,
                   const QString &value = QStringLiteral("12345"), const char *man = "ABC",
                   int version = 1) {
        QTest::newRow(name) << dev << QString::fromLatin1(man) << version << vif << value << title
                            << ed << QString::fromLatin1(val);
    };
    // The DIB is the single byte 04, so no DIFE applies. For Wh codes the low three bits n scale
    // the value to 12345 × 10^(n-6) in edId 2. So 0x00 gives 0.012345 and 0x07 gives 123450.
    row("energy Wh 0x00", Other, 0x00, 1, 2, "0.012345");
    row("energy Wh 0x07", Other, 0x07, 1, 2, "123450");
    // Joule codes scale by 10^(n-3): 0x08 gives 12.345 and 0x0F gives 123450000.
    row("energy J 0x08", Other, 0x08, 1, 6, "12.345");
    row("energy J 0x0F", Other, 0x0F, 1, 6, "123450000");
    // Heat meters of LRM and QZV at version 0 switch to edId 9 at 10^(n-9), so 0x08 gives
    // 0.000012345 and 0x0F gives 123.45. Version 1 and device type 12 keep the joule unit and
    // scale.
    row("energy Gcal LRM v0 0x08", Heat, 0x08, 4, 9, "0.000012345", v, "LRM", 0);
    row("energy Gcal QZV v0 0x0F", Heat, 0x0F, 4, 9, "123.45", v, "QZV", 0);
    row("energy LRM v1 0x0C", Heat, 0x0C, 4, 6, "123450", v, "LRM", 1);
    row("energy LRM v0 heat type 12", 12, 0x0C, 4, 6, "123450", v, "LRM", 0);
    // Volume uses 10^(n-6) in edId 10. Mass on a heat meter is edId 14 at 10^(n-6); elsewhere it
    // is edId 13 at 10^(n-3), so 0x18 gives 12.345.
    row("volume 0x10", Water, 0x10, 44, 10, "0.012345");
    row("volume 0x17", Water, 0x17, 44, 10, "123450");
    row("mass heat 0x18", Heat, 0x18, 46, 14, "0.012345");
    row("mass heat 0x1F", Heat, 0x1F, 46, 14, "123450");
    row("mass other 0x18", Other, 0x18, 6, 13, "12.345");
    row("mass other 0x1F", Other, 0x1F, 6, 13, "123450000");
    // For durations the low two bits choose the unit from edId 15 to 18, and the value is not
    // scaled.
    row("on time 0x20", Other, 0x20, 7, 15, "12345");
    row("on time 0x23", Other, 0x23, 7, 18, "12345");
    row("operating time 0x24", Other, 0x24, 37, 15, "12345");
    row("operating time 0x27", Other, 0x27, 37, 18, "12345");
    // Power has title 29 on heat meters and 9 elsewhere. Watts scale by 10^(n-3), J/h by 10^(n-6).
    row("power W 0x28", Other, 0x28, 9, 21, "12.345");
    row("power W 0x2F", Heat, 0x2F, 29, 21, "123450000");
    row("power J/h 0x30", Other, 0x30, 9, 47, "0.012345");
    row("power J/h 0x37", Other, 0x37, 9, 47, "123450");
    // Volume flow scales by 10^(n-6) per hour, 10^(n-7) per minute and 10^(n-9) per second.
    row("volume flow h 0x38", Water, 0x38, 32, 25, "0.012345");
    row("volume flow h 0x3F", Water, 0x3F, 32, 25, "123450");
    row("volume flow min 0x40", Other, 0x40, 32, 26, "0.0012345");
    row("volume flow min 0x47", Other, 0x47, 32, 26, "12345");
    row("volume flow s 0x48", Other, 0x48, 32, 27, "0.000012345");
    row("volume flow s 0x4F", Other, 0x4F, 32, 27, "123.45");
    row("mass flow 0x50", Other, 0x50, 11, 28, "12.345");
    row("mass flow 0x57", Other, 0x57, 11, 28, "123450000");
    // Temperatures and pressure use only the low two bits, at 10^(n-3). So 0x58 gives 12.345 and
    // 0x5B gives 12345.
    row("flow temperature 0x58", Heat, 0x58, 30, 29, "12.345");
    row("flow temperature 0x5B", Heat, 0x5B, 30, 29, "12345");
    row("return temperature 0x5C", Heat, 0x5C, 31, 29, "12.345");
    row("return temperature 0x5F", Heat, 0x5F, 31, 29, "12345");
    row("temperature difference 0x60", Heat, 0x60, 12, 30, "12.345");
    row("temperature difference 0x63", Heat, 0x63, 12, 30, "12345");
    row("external temperature 0x64", Other, 0x64, 13, 29, "12.345");
    row("external temperature 0x67", Other, 0x67, 13, 29, "12345");
    row("pressure 0x68", Other, 0x68, 14, 32, "12.345");
    row("pressure 0x6B", Other, 0x6B, 14, 32, "12345");
    // On heat meters pressure becomes edId 33 and is converted. 12.345 shows as 12.59, so it is
    // rounded to two decimals; cutting would give 12.58.
    row("pressure heat in kgf/cm2", Heat, 0x68, 14, 33, "12.59");
    row("averaging duration 0x70", Other, 0x70, 16, 15, "12345");
    row("averaging duration 0x73", Other, 0x73, 16, 18, "12345");
    row("actuality duration 0x74", Other, 0x74, 15, 15, "12345");
    row("actuality duration 0x77", Other, 0x77, 15, 18, "12345");
    // Bit 7 is not part of the code, so 0x93 decodes as 0x13 (n = 3, giving 12.345).
    row("extension bit ignored 0x93", Water, 0x93, 44, 10, "12.345");

    // Scaling moves the point digit by digit.
    row("10 Wh steps", Other, 0x04, 1, 2, "0.05", QStringLiteral("5"));
    // The point moves within the text, not through a number. Exponent 0 leaves "7" as it is, and
    // "12000" at 10^-3 keeps its zeros as "12.000".
    row("exponent 0", Water, 0x16, 44, 10, "7", QStringLiteral("7"));
    row("trailing zeros kept", Water, 0x13, 44, 10, "12.000", QStringLiteral("12000"));
    // A value that already has a point moves it further ("1.500" → "0.001500"). The sign stays in
    // front of the padding ("-5" → "-0.005"), and leading zeros fill digit places ("0012" →
    // "0.012").
    row("real text", Water, 0x13, 44, 10, "0.001500", QStringLiteral("1.500"));
    row("negative", Water, 0x13, 44, 10, "-12.345", QStringLiteral("-12345"));
    row("negative padded", Water, 0x13, 44, 10, "-0.005", QStringLiteral("-5"));
    row("leading zeros", Water, 0x13, 44, 10, "0.012", QStringLiteral("0012"));
    // Non-numeric texts such as nan, NaN and Inf pass through unscaled.
    row("nan unscaled", Water, 0x13, 44, 10, "nan", QStringLiteral("nan"));
    row("NaN unscaled", Water, 0x13, 44, 10, "NaN", QStringLiteral("NaN"));
    row("Inf unscaled", Water, 0x13, 44, 10, "Inf", QStringLiteral("Inf"));

    // Electricity meters of LRM and QZV: kWh cut (not rounded) to 2 decimals.
    row("LRM electricity cut", Electricity, 0x00, 2, 2, "0.01", QStringLiteral("19999"), "LRM");
    row("QZV electricity cut", Electricity, 0x01, 2, 2, "0.19", QStringLiteral("19999"), "QZV");
    // Fewer decimals are not padded (1.9 stays). Other makers, and joule codes such as 0x08, keep
    // every digit.
    row("LRM electricity short", Electricity, 0x05, 2, 2, "1.9", QStringLiteral("19"), "LRM");
    row("other electricity kept", Electricity, 0x00, 2, 2, "0.019999", QStringLiteral("19999"));
    row("LRM electricity in kJ kept", Electricity, 0x08, 2, 6, "19.999", QStringLiteral("19999"), "LRM");
}

void TestVif::primary()
{
    QFETCH(int, devType);
    QFETCH(QString, man);
    QFETCH(int, version);
    QFETCH(int, vif);
    QFETCH(QString, value);
    wmbus::DevStruct dev = device(devType, man.toLatin1().constData(), version);
    ValueStruct r;
    QString trace;
    // Every known primary code returns true, leaves the trace empty, and with the one-byte DIB
    // leaves prefixNum and postfixNum at 0.
    QVERIFY(Ostrel::wmbus_pokazan(value, QByteArray::fromHex("04"), quint8(vif), dev, r, trace));
    QTEST(int(r.titleId), "titleId");
    QTEST(int(r.edId), "edId");
    QTEST(r.val, "val");
    QCOMPARE(r.prefixNum, 0);
    QCOMPARE(r.postfixNum, 0);
    QCOMPARE(trace, QString());
}

void TestVif::primaryUnknown_data()
{
    QTest::addColumn<int>("vif");
    QTest::addColumn<QString>("trace");
    // Codes with no entry in the primary table, including 0xFF.
    for (int vif : {0x6C, 0x6D, 0x6E, 0x6F, 0x78, 0x7B, 0x7C, 0x7F, 0xFF})
        QTest::newRow(qPrintable(QString::number(vif, 16)))
            << vif << QStringLiteral("   - Неизвестное значение VIF: 0x%1\n")
                          .arg(QString::number(vif, 16).toUpper().rightJustified(2, QLatin1Char('0')));
}

void TestVif::primaryUnknown()
{
    QFETCH(int, vif);
    ValueStruct r;
    // The trace starts with the 7-character "before\n", so mid(7) checks that the message is
    // appended after it, not written in its place. The code is printed as two uppercase hex
    // digits.
    QString trace = QStringLiteral("before\n");
    QVERIFY(!Ostrel::wmbus_pokazan(QStringLiteral("1"), QByteArray::fromHex("04"), quint8(vif),
                                   device(Water), r, trace));
    QTEST(trace.mid(7), "trace");
}

void TestVif::extendedFB_data()
{
    QTest::addColumn<int>("vife");
    QTest::addColumn<int>("devType");
    QTest::addColumn<bool>("known");
    QTest::addColumn<int>("titleId");
    QTest::addColumn<int>("edId");
    QTest::addColumn<QString>("val");

    auto row = [](const char *name, int vife, int dev, int title, int ed, const char *val) {
        QTest::newRow(name) << vife << dev << true << title << ed << QString::fromLatin1(val);
    };
    // After 0xFB the low bits also set the power of ten. MWh gives 1234.5 at 0x00, so 10^(n-1).
    // VARh runs from 10^0 at 0x04 to 10^3 at 0x07, and Mcal from 1234.5 at 0x0C to 1234500 at
    // 0x0F.
    row("MWh 0x00", 0x00, Heat, 4, 34, "1234.5");
    row("MWh 0x01", 0x01, Electricity, 2, 34, "12345");
    row("kVARh 0x02", 0x02, Electricity, 3, 4, "12345");
    row("kVARh 0x03", 0x03, Other, 3, 4, "123450");
    row("VARh 0x04", 0x04, Electricity, 3, 3, "12345");
    row("VARh 0x07", 0x07, Electricity, 3, 3, "12345000");
    // The title follows the meter kind. Energy is title 4 on heat and 1 elsewhere; tonnes are
    // title 46 on heat and 6 elsewhere.
    row("GJ 0x08", 0x08, Heat, 4, 36, "1234.5");
    row("GJ 0x09", 0x09, Other, 1, 36, "12345");
    row("Mcal 0x0C", 0x0C, Heat, 4, 23, "1234.5");
    row("Mcal 0x0F", 0x0F, Heat, 4, 23, "1234500");
    row("t 0x18", 0x18, Heat, 46, 14, "1234500");
    row("t 0x19", 0x19, Other, 6, 14, "12345000");
    // Non-metric volumes take titles by meter: 44 for water, 45 for gas, 5 for others. Their units
    // are edId 82 and 77, and flow is 78 per minute or 79 per hour.
    row("0.1 feet3 0x21", 0x21, Water, 44, 82, "1234.5");
    row("0.1 US gallon 0x22", 0x22, Gas, 45, 77, "1234.5");
    row("US gallon 0x23", 0x23, Other, 5, 77, "12345");
    row("0.001 US gallon/min 0x24", 0x24, Water, 32, 78, "12.345");
    row("US gallon/min 0x25", 0x25, Water, 32, 78, "12345");
    row("US gallon/h 0x26", 0x26, Water, 32, 79, "12345");
    row("MW 0x28", 0x28, Heat, 29, 38, "1234.5");
    row("MW 0x29", 0x29, Other, 9, 38, "12345");
    row("GJ/h 0x30", 0x30, Heat, 29, 48, "1234.5");
    row("GJ/h 0x31", 0x31, Heat, 29, 48, "12345");
    // Both 0x58–0x5B and 0x64–0x67 give flow title 30 in edId 31 at 10^(n-3) over the low two
    // bits. Return is title 31 and difference is title 12.
    row("flow F 0x58", 0x58, Heat, 30, 31, "12.345");
    row("flow F 0x5B", 0x5B, Heat, 30, 31, "12345");
    row("flow F 0x64", 0x64, Heat, 30, 31, "12.345");
    row("flow F 0x67", 0x67, Heat, 30, 31, "12345");
    row("return F 0x5C", 0x5C, Heat, 31, 31, "12.345");
    row("return F 0x5F", 0x5F, Heat, 31, 31, "12345");
    row("difference F 0x60", 0x60, Heat, 12, 31, "12.345");
    row("difference F 0x63", 0x63, Heat, 12, 31, "12345");
    // Limits are title 60: 0x70–0x73 give edId 31 and 0x74–0x77 give edId 29.
    row("limit F 0x70", 0x70, Heat, 60, 31, "12.345");
    row("limit F 0x73", 0x73, Heat, 60, 31, "12345");
    row("limit C 0x74", 0x74, Heat, 60, 29, "12.345");
    row("limit C 0x77", 0x77, Heat, 60, 29, "12345");
    // Maximum power is title 61 in edId 21 at 10^(n-3).
    row("max power 0x78", 0x78, Electricity, 61, 21, "12.345");
    row("max power 0x7F", 0x7F, Electricity, 61, 21, "123450000");
    // As with the primary table, bit 7 is dropped, so 0x81 decodes as 0x01.
    row("extension bit ignored 0x81", 0x81, Electricity, 2, 34, "12345");
    // Codes with no entry after 0xFB, tried on a heat meter.
    for (int vife : {0x0A, 0x0B, 0x10, 0x17, 0x1A, 0x20, 0x27, 0x2A, 0x32, 0x57, 0x68, 0x6F})
        QTest::newRow(qPrintable(QStringLiteral("unknown %1").arg(vife, 2, 16, QLatin1Char('0'))))
            << vife << Heat << false << 0 << 0 << QString();
}

void TestVif::extendedFB()
{
    QFETCH(int, vife);
    QFETCH(int, devType);
    QFETCH(bool, known);
    ValueStruct r;
    QString trace;
    // technical starts true, and the FB decoder must clear it for both known and unknown codes.
    bool technical = true;
    const bool ok = Ostrel::wmbus_pokazan_Extended_FB(QStringLiteral("12345"), QByteArray::fromHex("04"),
                                                      quint8(vife), device(devType), r, technical, trace);
    QCOMPARE(ok, known);
    QCOMPARE(technical, false);
    // An unknown code returns false and appends only the "Неизвестное значение VIFE" line, with
    // two uppercase hex digits.
    if (!known) {
        QCOMPARE(trace, QStringLiteral("   - Неизвестное значение VIFE: 0x%1\n")
                            .arg(QString::number(vife, 16).toUpper().rightJustified(2, QLatin1Char('0'))));
        return;
    }
    QTEST(int(r.titleId), "titleId");
    QTEST(int(r.edId), "edId");
    QTEST(r.val, "val");
    QCOMPARE(trace, QString());
}

void TestVif::extendedFD_data()
{
    QTest::addColumn<int>("vife");
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("known");
    QTest::addColumn<bool>("technical");
    QTest::addColumn<int>("titleId");
    QTest::addColumn<int>("edId");
    QTest::addColumn<QString>("val");

    const QString v = QStringLiteral("12345");
    // A label row is known and technical, leaves titleId and edId at 0, and puts the label, ": "
    // and the value unchanged into val.
    auto label = [&](int vife, const char *text) {
        QTest::newRow(qPrintable(QStringLiteral("label %1").arg(vife, 2, 16, QLatin1Char('0'))))
            << vife << v << true << true << 0 << 0 << QString::fromUtf8(text);
    };
    label(0x08, "Access Number (transmission count): 12345");
    label(0x09, "Device type: 12345");
    label(0x0A, "Manufacturer: 12345");
    label(0x0B, "Parameter set identification: 12345");
    label(0x0C, "Model/Version: 12345");
    label(0x0D, "Hardware version #: 12345");
    label(0x0F, "Other software version #: 12345");
    label(0x10, "Customer location: 12345");
    label(0x11, "Customer: 12345");
    label(0x12, "Access Code User: 12345");
    label(0x13, "Access Code Operator: 12345");
    label(0x14, "Access Code System Operator: 12345");
    label(0x15, "Access Code Developer: 12345");
    label(0x16, "Password: 12345");
    label(0x17, "Error flags (binary) (Device type specific): 12345");
    label(0x18, "Error mask: 12345");
    label(0x1A, "Digital Output (binary): 12345");
    label(0x1B, "Digital Input (binary): 12345");
    label(0x1C, "Baud rate [Baud]: 12345");
    label(0x1D, "Response delay time [bittimes]: 12345");
    label(0x1E, "Retry: 12345");
    label(0x1F, "Remote control (device specific): 12345");
    label(0x20, "First storage # for cyclic storage: 12345");
    label(0x21, "Last storage # for cyclic storage: 12345");
    label(0x22, "Size of storage block: 12345");
    label(0x28, "Storage interval month(s): 12345");
    label(0x29, "Storage interval year(s): 12345");
    label(0x2B, "Time point second: 12345");
    label(0x30, "Start (date/time) of tariff: 12345");
    label(0x38, "Period of tariff months(s): 12345");
    label(0x39, "Period of tariff year(s): 12345");
    label(0x3A, "Dimensionless/no VIF: 12345");
    label(0x60, "Reset counter: 12345");
    label(0x61, "Cumulation counter: 12345");
    label(0x62, "Control signal: 12345");
    label(0x63, "Day of week: 12345");
    label(0x64, "Week number: 12345");
    label(0x65, "Time point of day change: 12345");
    label(0x66, "State of parameter activation: 12345");
    label(0x67, "Special supplier information: 12345");
    label(0x70, "Date and time of battery change: 12345");
    label(0x72, "Day light saving (beginning, ending, deviation): 12345");
    label(0x73, "Listening window management: 12345");
    label(0x74, "Remaining battery life time (days): 12345");
    // Durations: unit of the low two bits.
    label(0x24, "Storage interval second(s): 12345");
    label(0x27, "Storage interval day(s): 12345");
    label(0x2C, "Duration since last readout second(s): 12345");
    label(0x2F, "Duration since last readout day(s): 12345");
    label(0x31, "Duration of tariff 1 min to days: 12345");
    label(0x33, "Duration of tariff 3 min to days: 12345");
    label(0x34, "Period of tariff second(s): 12345");
    label(0x37, "Period of tariff day(s): 12345");
    label(0x68, "Duration since last cumulation hour(s): 12345");
    label(0x6B, "Duration since last cumulation year(s): 12345");
    label(0x6C, "Operating time battery hour(s): 12345");
    label(0x6F, "Operating time battery year(s): 12345");
    // A value text that looks like a placeholder stays as it is.
    QTest::newRow("label keeps %2") << 0x10 << QStringLiteral("a%2b%1") << true << true << 0 << 0
                                    << QStringLiteral("Customer location: a%2b%1");

    // Code 0x0E is title 49, with the point placed before the last two digits: 5 gives 0.05 and
    // 1234 gives 12.34.
    QTest::newRow("firmware 5") << 0x0E << QStringLiteral("5") << true << true << 49 << 0 << QStringLiteral("0.05");
    QTest::newRow("firmware 123") << 0x0E << QStringLiteral("123") << true << true << 49 << 0 << QStringLiteral("1.23");
    QTest::newRow("firmware 1234") << 0x0E << QStringLiteral("1234") << true << true << 49 << 0 << QStringLiteral("12.34");
    // Code 0x75 is title 55, with the value left unscaled.
    QTest::newRow("meter stops") << 0x75 << v << true << true << 55 << 0 << v;
    // Voltage and current are not technical. Voltage scales by 10^(n-9), so 0x40 gives 0.000012345
    // and 0x4F (n = 15) gives 12345000000. Current scales by 10^(n-12), so 0x50 gives
    // 0.000000012345.
    QTest::newRow("voltage 0x40") << 0x40 << v << true << false << 58 << 58 << QStringLiteral("0.000012345");
    QTest::newRow("voltage 0x4F") << 0x4F << v << true << false << 58 << 58 << QStringLiteral("12345000000");
    QTest::newRow("current 0x50") << 0x50 << v << true << false << 59 << 59 << QStringLiteral("0.000000012345");
    QTest::newRow("current 0x5F") << 0x5F << v << true << false << 59 << 59 << QStringLiteral("12345000");
    // Unknown codes include 0x23 next to the 0x24 durations and 0x71 between two labels.
    for (int vife : {0x00, 0x07, 0x19, 0x23, 0x2A, 0x3B, 0x3F, 0x71, 0x76, 0x7F})
        QTest::newRow(qPrintable(QStringLiteral("unknown %1").arg(vife, 2, 16, QLatin1Char('0'))))
            << vife << v << false << false << 0 << 0 << QString();
}

void TestVif::extendedFD()
{
    QFETCH(int, vife);
    QFETCH(QString, value);
    QFETCH(bool, known);
    ValueStruct r;
    QString trace;
    bool technical = false;
    // The DIB 84 10 carries a DIFE, yet every known FD code leaves prefixNum and postfixNum at 0.
    const bool ok = Ostrel::wmbus_pokazan_Extended_FD(value, QByteArray::fromHex("8410"), quint8(vife),
                                                      device(Heat), r, technical, trace);
    QCOMPARE(ok, known);
    if (!known) {
        QCOMPARE(trace, QStringLiteral("   - Неизвестное значение VIFE: 0x%1\n")
                            .arg(QString::number(vife, 16).toUpper().rightJustified(2, QLatin1Char('0'))));
        return;
    }
    QTEST(technical, "technical");
    QTEST(int(r.titleId), "titleId");
    QTEST(int(r.edId), "edId");
    QTEST(r.val, "val");
    QCOMPARE(r.prefixNum, 0);
    QCOMPARE(r.postfixNum, 0);
}

void TestVif::extendedFF_data()
{
    QTest::addColumn<int>("vife");
    QTest::addColumn<bool>("known");
    QTest::addColumn<bool>("technical");
    QTest::addColumn<int>("titleId");
    QTest::addColumn<int>("edId");
    // After 0xFF, 0x11 gives title 56 and 0x17 gives 27 with edId 41, both technical. 0x18 gives
    // title 38 with edId 17 and is not technical.
    QTest::newRow("special flags") << 0x11 << true << true << 56 << 0;
    QTest::newRow("signal level") << 0x17 << true << true << 27 << 41;
    QTest::newRow("period without counting") << 0x18 << true << false << 38 << 17;
    QTest::newRow("0x12 unknown") << 0x12 << false << false << 0 << 0;
    QTest::newRow("0x00 unknown") << 0x00 << false << false << 0 << 0;
}

void TestVif::extendedFF()
{
    QFETCH(int, vife);
    QFETCH(bool, known);
    ValueStruct r;
    QString trace;
    bool technical = false;
    QCOMPARE(Ostrel::wmbus_pokazan_Extended_FF(QStringLiteral("-12345"), QByteArray::fromHex("04"),
                                               quint8(vife), device(Water), r, technical, trace),
             known);
    QTEST(technical, "technical");
    if (!known) {
        // Only the start of the message is checked here.
        QVERIFY(trace.startsWith(QStringLiteral("   - Неизвестное значение VIFE: 0x")));
        return;
    }
    QTEST(int(r.titleId), "titleId");
    QTEST(int(r.edId), "edId");
    QCOMPARE(r.val, QStringLiteral("-12345")); // unscaled
}

void TestVif::combinable_data()
{
    QTest::addColumn<int>("vife");
    QTest::addColumn<bool>("known");
    QTest::addColumn<QString>("val");
    // Codes 0x70–0x77 rescale r.val by 10^(n-6), so 0x70 gives 0.012345 and 0x77 gives 123450.
    // 0xF3 acts as 0x73, giving 12.345.
    QTest::newRow("0x70") << 0x70 << true << QStringLiteral("0.012345");
    QTest::newRow("0x77") << 0x77 << true << QStringLiteral("123450");
    QTest::newRow("0xF3") << 0xF3 << true << QStringLiteral("12.345");
    // Other codes return false and leave val as it was.
    QTest::newRow("0x6F") << 0x6F << false << QStringLiteral("12345");
    QTest::newRow("0x78") << 0x78 << false << QStringLiteral("12345");
    QTest::newRow("0x3D") << 0x3D << false << QStringLiteral("12345");
}

void TestVif::combinable()
{
    QFETCH(int, vife);
    ValueStruct r;
    // edId is preset to 10 and must come back unchanged; only the value text is scaled.
    r.edId = 10;
    r.val = QStringLiteral("12345");
    QTEST(Ostrel::wmbus_pokazan_Extended_Combinable(quint8(vife), r), "known");
    QTEST(r.val, "val");
    QCOMPARE(int(r.edId), 10);
}

void TestVif::nonMetric_data()
{
    QTest::addColumn<int>("vif");
    QTest::addColumn<int>("edId");
    // After decoding, only edId is replaced. Energy 0x80–0x87 becomes 83, volume 0x90–0x97 becomes
    // 77, power 0xA8–0xAF becomes 84, per-minute flow 0xC0–0xC7 becomes 78, and the temperature
    // codes become 31.
    QTest::newRow("energy 0x80") << 0x80 << 83;
    QTest::newRow("energy 0x87") << 0x87 << 83;
    QTest::newRow("volume 0x90") << 0x90 << 77;
    QTest::newRow("volume 0x97") << 0x97 << 77;
    QTest::newRow("power 0xA8") << 0xA8 << 84;
    QTest::newRow("power 0xAF") << 0xAF << 84;
    QTest::newRow("volume flow 0xC0") << 0xC0 << 78;
    QTest::newRow("volume flow 0xC7") << 0xC7 << 78;
    QTest::newRow("flow temperature 0xD8") << 0xD8 << 31;
    QTest::newRow("return temperature 0xDF") << 0xDF << 31;
    QTest::newRow("temperature difference 0xE0") << 0xE0 << 31;
    QTest::newRow("actuality 0xF7") << 0xF7 << 31;
    // Joule energy, per-hour flow and external temperature keep the unit from decoding.
    QTest::newRow("energy J kept") << 0x88 << 6;
    QTest::newRow("volume flow h kept") << 0xB8 << 25;
    QTest::newRow("external temperature kept") << 0xE4 << 29;
}

void TestVif::nonMetric()
{
    QFETCH(int, vif);
    ValueStruct r;
    QString trace;
    // wmbus_pokazan first decodes with bit 7 dropped; NonMetric then only adjusts the unit of the
    // result.
    QVERIFY(Ostrel::wmbus_pokazan(QStringLiteral("1"), QByteArray::fromHex("04"), quint8(vif),
                                  device(Heat), r, trace));
    Ostrel::wmbus_pokazan_NonMetric(quint8(vif), r);
    QTEST(int(r.edId), "edId");
}

void TestVif::tariffRules_data()
{
    QTest::addColumn<int>("table"); // 'P' primary, 'B' after 0xFB
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("devType");
    QTest::addColumn<QByteArray>("dib");
    QTest::addColumn<int>("titleId");
    QTest::addColumn<int>("prefixNum");
    QTest::addColumn<int>("postfixNum");

    auto row = [](const char *name, char table, int code, int dev, const char *dib, int title,
                  int prefix, int postfix) {
        // A DIB of 04 has no DIFE. In 84 the top bit says a DIFE byte follows, and each following
        // byte with its top bit set (80, C0) announces one more.
        QTest::newRow(name) << int(table) << code << dev << QByteArray::fromHex(dib) << title << prefix
                            << postfix;
    };
    // Energy of a heat meter: subunit and pipe from DIFE & 0xCF.
    row("heat energy bare", 'P', 0x03, Heat, "04", 4, 0, 0);
    // The rule holds only when DIFE & 0xCF is 0x00 or 0x40. Subunit is bit 6 plus 1 and pipe is
    // bits 4–5 plus 1, so 0x70 gives subunit 2, pipe 4. A storage bit (01) or a second DIFE (80
    // 10) leaves both at 0.
    row("heat energy 00", 'P', 0x03, Heat, "8400", 4, 1, 1);
    row("heat energy 10", 'P', 0x03, Heat, "8410", 4, 1, 2);
    row("heat energy 20", 'P', 0x03, Heat, "8420", 4, 1, 3);
    row("heat energy 40", 'P', 0x03, Heat, "8440", 4, 2, 1);
    row("heat energy 70", 'P', 0x03, Heat, "8470", 4, 2, 4);
    row("heat energy storage 1", 'P', 0x03, Heat, "8401", 4, 0, 0);
    row("heat energy 3 bytes", 'P', 0x03, Heat, "848010", 4, 0, 0);
    row("heat energy type 12", 'P', 0x0B, 12, "8410", 4, 1, 2);
    row("heat energy MWh", 'B', 0x01, Heat, "8440", 4, 2, 1);
    // Electricity: tariffs.
    row("electricity bare", 'P', 0x04, Electricity, "04", 2, 0, 0);
    // DIFE 0x00 gives no tariff, and bits 4–5 give tariffs 1–3. With bit 6 set the title becomes
    // 41 and the tariffs become 5–7.
    row("electricity 00", 'P', 0x04, Electricity, "8400", 2, 0, 0);
    row("electricity 10", 'P', 0x04, Electricity, "8410", 2, 0, 1);
    row("electricity 20", 'P', 0x04, Electricity, "8420", 2, 0, 2);
    row("electricity 30", 'P', 0x04, Electricity, "8430", 2, 0, 3);
    row("electricity 50", 'P', 0x04, Electricity, "8450", 41, 0, 5);
    row("electricity 60", 'P', 0x04, Electricity, "8460", 41, 0, 6);
    row("electricity 70", 'P', 0x04, Electricity, "8470", 41, 0, 7);
    // A second DIFE of 10, 20 or 30 gives tariffs 4, 5 or 6. Bit 6 in the first DIFE then switches
    // the title to 41. Bit 6 in the second DIFE, or a third DIFE, gives tariff 0.
    row("electricity 3 bytes 10", 'P', 0x04, Electricity, "848010", 2, 0, 4);
    row("electricity 3 bytes 20", 'P', 0x04, Electricity, "848020", 2, 0, 5);
    row("electricity 3 bytes 30", 'P', 0x04, Electricity, "848030", 2, 0, 6);
    row("electricity 3 bytes subunit", 'P', 0x04, Electricity, "84C010", 41, 0, 4);
    row("electricity 3 bytes 40", 'P', 0x04, Electricity, "848040", 2, 0, 0);
    row("electricity 4 bytes", 'P', 0x04, Electricity, "84808010", 2, 0, 0);
    // On other devices energy gets title 1 and no tariff. Reactive energy after 0xFB uses the
    // tariff rule on any device, with title 40 in place of 41.
    row("energy other device", 'P', 0x04, Water, "8410", 1, 0, 0);
    row("reactive 10", 'B', 0x02, Other, "8410", 3, 0, 1);
    row("reactive 50", 'B', 0x04, Electricity, "8450", 40, 0, 5);
    row("reactive 3 bytes subunit", 'B', 0x04, Heat, "84C020", 40, 0, 5);
    // Volume: exact DIFE values.
    row("water volume bare", 'P', 0x13, Water, "04", 44, 0, 0);
    // Only 00, 20, 40 and 60 give a subunit (1 or 2) and a pipe (1 or 3). 30 changes the title to
    // 39 with no numbers. 70 and the storage bit keep title 44 bare.
    row("water volume 00", 'P', 0x13, Water, "8400", 44, 1, 1);
    row("water volume 20", 'P', 0x13, Water, "8420", 44, 1, 3);
    row("water volume 40", 'P', 0x13, Water, "8440", 44, 2, 1);
    row("water volume 60", 'P', 0x13, Water, "8460", 44, 2, 3);
    row("water volume 30", 'P', 0x13, Water, "8430", 39, 0, 0);
    row("water volume storage 2", 'P', 0x13, Water, "8401", 44, 0, 0);
    row("water volume 70", 'P', 0x13, Water, "8470", 44, 0, 0);
    // The volume title depends on the meter: 44 for hot water type 6, 45 for gas, 28 for heat, 5
    // for others.
    row("hot water volume", 'P', 0x13, 6, "8410", 44, 1, 2);
    row("gas volume", 'P', 0x13, Gas, "8410", 45, 1, 2);
    row("heat volume", 'P', 0x13, Heat, "8450", 28, 2, 2);
    row("other volume", 'P', 0x13, Other, "04", 5, 0, 0);
    row("gallons", 'B', 0x22, Water, "8440", 44, 2, 1);
    // A bare composite volume has title 0. With a DIFE it becomes title 5 with only a prefix: 00
    // gives 1, 10 gives 2, and B0 20 gives 12.
    row("composite volume bare", 'P', 0x13, Composite, "04", 0, 0, 0);
    row("composite volume 00", 'P', 0x13, Composite, "8400", 5, 1, 0);
    row("composite volume 10", 'P', 0x13, Composite, "8410", 5, 2, 0);
    row("composite volume 3 bytes", 'P', 0x13, Composite, "84B020", 5, 12, 0);
    // Mass.
    row("water mass 10", 'P', 0x1B, Water, "8410", 46, 1, 2);
    row("heat mass 50", 'P', 0x1B, Heat, "8450", 46, 2, 2);
    row("mass 30", 'P', 0x1B, Water, "8430", 33, 1, 0);
    row("mass 70", 'P', 0x1B, Water, "8470", 33, 2, 0);
    row("other mass", 'P', 0x1B, Other, "04", 6, 0, 0);
    row("tonnes", 'B', 0x18, Gas, "8460", 6, 2, 3);
    // Power: no DIFE rule.
    row("heat power", 'P', 0x2B, Heat, "8410", 29, 0, 0);
    // Power keeps its title by meter, 29 for heat and 9 otherwise, and sets no numbers.
    row("other power", 'P', 0x2B, Electricity, "8410", 9, 0, 0);
    row("MW", 'B', 0x28, Heat, "04", 29, 0, 0);
    // Volume flow, flow temperature: DIFE & 0xCF.
    row("volume flow bare", 'P', 0x3B, Water, "04", 32, 0, 0);
    // When the DIFE rule matches, the title changes: volume flow goes from 32 to 10 and flow
    // temperature from 30 to 17. The storage bit keeps the bare title.
    row("volume flow 00", 'P', 0x3B, Water, "8400", 10, 1, 1);
    row("volume flow 50", 'P', 0x3B, Heat, "8450", 10, 2, 2);
    row("volume flow storage", 'P', 0x3B, Heat, "8401", 32, 0, 0);
    row("volume flow gallons", 'B', 0x26, Heat, "8420", 10, 1, 3);
    row("flow temperature bare", 'P', 0x59, Heat, "04", 30, 0, 0);
    row("flow temperature 40", 'P', 0x59, Heat, "8440", 17, 2, 1);
    row("flow temperature F", 'B', 0x66, Heat, "8410", 17, 1, 2);
    // Temperature difference, external temperature: exact values.
    row("difference 20", 'P', 0x61, Heat, "8420", 12, 1, 0);
    row("difference 40", 'P', 0x61, Heat, "8440", 12, 2, 0);
    row("difference 10", 'P', 0x61, Heat, "8410", 12, 0, 0);
    row("external bare", 'P', 0x65, Other, "04", 13, 0, 0);
    // For external temperature, 00 and 40 give title 34, and 10 and 50 give title 36, with subunit
    // 1 or 2. 20 keeps title 13 with no number.
    row("external 00", 'P', 0x65, Other, "8400", 34, 1, 0);
    row("external 10", 'P', 0x65, Other, "8410", 36, 1, 0);
    row("external 40", 'P', 0x65, Other, "8440", 34, 2, 0);
    row("external 50", 'P', 0x65, Other, "8450", 36, 2, 0);
    row("external 20", 'P', 0x65, Other, "8420", 13, 0, 0);
    // Pressure.
    row("pressure 10", 'P', 0x69, Other, "8410", 14, 1, 2);
    row("pressure 40", 'P', 0x69, Water, "8440", 14, 2, 1);
    // A bare composite pressure has title 0. With DIFE 10 it becomes title 14 with prefix 2 and no
    // pipe.
    row("composite pressure bare", 'P', 0x69, Composite, "04", 0, 0, 0);
    row("composite pressure 10", 'P', 0x69, Composite, "8410", 14, 2, 0);
    // Extension table rules.
    row("limit 40", 'B', 0x74, Heat, "8440", 60, 2, 1);
    row("limit bare", 'B', 0x70, Heat, "04", 60, 0, 0);
    // Maximum power on heat meters takes subunit and pipe. Elsewhere it takes only tariffs 1–2
    // from 10 and 20, while 50 or a second DIFE gives 0.
    row("max power heat 10", 'B', 0x78, Heat, "8410", 61, 1, 2);
    row("max power other 10", 'B', 0x78, Electricity, "8410", 61, 0, 1);
    row("max power other 20", 'B', 0x78, Electricity, "8420", 61, 0, 2);
    row("max power other 50", 'B', 0x78, Electricity, "8450", 61, 0, 0);
    row("max power other 3 bytes", 'B', 0x78, Electricity, "848010", 61, 0, 0);
    // Fixed titles ignore the DIFEs.
    row("on time 10", 'P', 0x22, Heat, "8410", 7, 0, 0);
    row("return temperature 40", 'P', 0x5D, Heat, "8440", 31, 0, 0);
    row("return temperature F 40", 'B', 0x5D, Heat, "8440", 31, 0, 0);
}

void TestVif::tariffRules()
{
    QFETCH(int, table);
    QFETCH(int, code);
    QFETCH(int, devType);
    QFETCH(QByteArray, dib);
    ValueStruct r;
    QString trace;
    bool technical = false;
    // 'P' calls the primary decoder and any other table value calls the 0xFB one. technical is not
    // checked in these rows.
    const bool ok = table == 'P'
                        ? Ostrel::wmbus_pokazan(QStringLiteral("1"), dib, quint8(code), device(devType), r, trace)
                        : Ostrel::wmbus_pokazan_Extended_FB(QStringLiteral("1"), dib, quint8(code),
                                                            device(devType), r, technical, trace);
    QVERIFY(ok);
    QTEST(int(r.titleId), "titleId");
    QTEST(int(r.prefixNum), "prefixNum");
    QTEST(int(r.postfixNum), "postfixNum");
}

void TestVif::channel_data()
{
    QTest::addColumn<QByteArray>("dib");
    QTest::addColumn<int>("prefixNum");
    QTest::newRow("bare") << QByteArray::fromHex("04") << 0;
    // getChannelNumRec writes prefixNum from bits 4–5 of the single DIFE, so 10–30 give 1–3. Bit
    // 6, the storage bit or a second DIFE give 0.
    QTest::newRow("10") << QByteArray::fromHex("8410") << 1;
    QTest::newRow("20") << QByteArray::fromHex("8420") << 2;
    QTest::newRow("30") << QByteArray::fromHex("8430") << 3;
    QTest::newRow("40") << QByteArray::fromHex("8440") << 0;
    QTest::newRow("50") << QByteArray::fromHex("8450") << 0;
    QTest::newRow("storage") << QByteArray::fromHex("8401") << 0;
    QTest::newRow("3 bytes") << QByteArray::fromHex("849010") << 0;
}

void TestVif::channel()
{
    QFETCH(QByteArray, dib);
    ValueStruct r;
    // titleId and postfixNum are preset to check that only prefixNum is written.
    r.titleId = 57;
    r.postfixNum = 9;
    Ostrel::getChannelNumRec(dib, r);
    QTEST(int(r.prefixNum), "prefixNum");
    QCOMPARE(int(r.titleId), 57);
    QCOMPARE(r.postfixNum, 9);
}

void TestVif::intervalTexts()
{
    // Indexes 0–3 give the units. Index 4 is past them and must give an empty text from both
    // functions.
    const char *a[] = {"second(s)", "minute(s)", "hour(s)", "day(s)", ""};
    const char *p[] = {"hour(s)", "day(s)", "month(s)", "year(s)", ""};
    for (int nn = 0; nn < 5; ++nn) {
        QCOMPARE(Ostrel::getDateIntervalA(quint8(nn)), QLatin1String(a[nn]));
        QCOMPARE(Ostrel::getDateIntervalP(quint8(nn)), QLatin1String(p[nn]));
    }
}

QTEST_GUILESS_MAIN(TestVif)
#include "tst_vif.moc"
