// Decimal text arithmetic, the transformer ratio, unit conversion and the
// classes of readings and units.

#include "common/builders.h"
#include "metering/ostrel_global.h"

#include <QtTest>

using ostrel::Ostrel;
using ostrel::ValueStruct;

// Each slot named x_data feeds rows to the slot x, where one Ostrel call is compared with the
// row's expected text, flag or index. isValue_data builds its rows in a loop, and indexOfValue and
// unitClasses check their cases inline.
class TstDecimal : public QObject
{
    Q_OBJECT

private slots:
    void changePrecise_data();
    void changePrecise();
    void getMaxPrecise_data();
    void getMaxPrecise();
    void delPrevNulls_data();
    void delPrevNulls();
    void delPostNulls_data();
    void delPostNulls();
    void calcStepen_data();
    void calcStepen();
    void correctingBCD_data();
    void correctingBCD();
    void transKoef_data();
    void transKoef();
    void convert_data();
    void convert();
    void isValue_data();
    void isValue();
    void mainValue_data();
    void mainValue();
    void mainValueJson_data();
    void mainValueJson();
    void indexOfValue();
    void unitClasses();
};

void TstDecimal::changePrecise_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("n");
    QTest::addColumn<QString>("result");

    // The fraction is cut or zero-padded to n digits and never rounded, whatever the sign: 9.999
    // gives 9.99 and -0.999 gives -0.9. A leading point gains a 0, and a trailing point is padded,
    // as in "5." giving "5.00".
    QTest::newRow("cut") << "12.3456" << 2 << "12.34";
    QTest::newRow("cut, no rounding") << "9.999" << 2 << "9.99";
    QTest::newRow("pad integer") << "12" << 3 << "12.000";
    QTest::newRow("pad fraction") << "1.5" << 3 << "1.500";
    QTest::newRow("leading point") << ".5" << 1 << "0.5";
    QTest::newRow("zero drops fraction") << "7.9" << 0 << "7";
    QTest::newRow("negative cut") << "-12.3456" << 2 << "-12.34";
    QTest::newRow("negative, no rounding toward zero or away") << "-0.999" << 1 << "-0.9";
    QTest::newRow("negative pad") << "-3" << 2 << "-3.00";
    // A negative n returns the text untouched, blanks included, although otherwise the blanks are
    // trimmed. Blank text, words and texts with two points also come back exactly as given.
    QTest::newRow("negative n keeps text") << " 1.5 " << -1 << " 1.5 ";
    QTest::newRow("trimmed") << "  3.1  " << 3 << "3.100";
    QTest::newRow("blank returned as given") << "   " << 2 << "   ";
    QTest::newRow("word kept") << "nan" << 2 << "nan";
    QTest::newRow("label kept") << "v1.2.3" << 1 << "v1.2.3";
    QTest::newRow("point at the end") << "5." << 2 << "5.00";
}

void TstDecimal::changePrecise()
{
    QFETCH(QString, text);
    QFETCH(int, n);
    QFETCH(QString, result);
    QCOMPARE(Ostrel::changePrecise(text, n), result);
}

void TstDecimal::getMaxPrecise_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("result");

    // The result is the larger count of digits after the point in either text: "-0.12345" against
    // "7" gives 5. A point with nothing after it counts as zero digits, and so does empty text.
    QTest::newRow("second longer") << "1.5" << "2.250" << 3;
    QTest::newRow("integers") << "10" << "20" << 0;
    QTest::newRow("first longer") << "-0.12345" << "7" << 5;
    QTest::newRow("empty") << "" << "1." << 0;
}

void TstDecimal::getMaxPrecise()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, result);
    QCOMPARE(Ostrel::getMaxPrecise(a, b), result);
}

void TstDecimal::delPrevNulls_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("result");

    // Leading zeros are removed, but a single 0 stays before the point and the minus is kept.
    // Zeros after the first other digit stay, so "0012000" gives "12000". Empty text or a lone
    // minus gives "0", surrounding blanks are trimmed, and "-0.000" keeps its minus.
    QTest::newRow("all zeros") << "000" << "0";
    QTest::newRow("before point") << "00.25" << "0.25";
    QTest::newRow("negative") << "-007.50" << "-7.50";
    QTest::newRow("trailing kept") << "0012000" << "12000";
    QTest::newRow("negative zero fraction") << "-0.000" << "-0.000";
    QTest::newRow("leading point") << ".5" << "0.5";
    QTest::newRow("empty") << "" << "0";
    QTest::newRow("lone minus") << "-" << "0";
    QTest::newRow("blanks") << "  0042 " << "42";
}

void TstDecimal::delPrevNulls()
{
    QFETCH(QString, text);
    QFETCH(QString, result);
    QCOMPARE(Ostrel::delPrevNulls(text), result);
}

void TstDecimal::delPostNulls_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("minimum");
    QTest::addColumn<QString>("result");

    // Trailing zeros of the fraction go, but at least one fraction digit stays ("1.000" gives
    // "1.0"), and the fraction is padded up to minimum digits. An integer keeps its zeros and gets
    // no fraction, whatever the minimum. Empty text or "-" gives "0".
    QTest::newRow("fraction zeros") << "1.500" << 0 << "1.5";
    QTest::newRow("all fraction zeros") << "1.000" << 0 << "1.0";
    QTest::newRow("minimum digits") << "1.5" << 3 << "1.500";
    QTest::newRow("minimum 1 has no effect") << "2.000" << 1 << "2.0";
    QTest::newRow("negative") << "-2.50" << 0 << "-2.5";
    QTest::newRow("integer keeps its zeros") << "100" << 0 << "100";
    QTest::newRow("integer with minimum") << "100" << 2 << "100";
    QTest::newRow("empty") << "" << 2 << "0";
    QTest::newRow("lone minus") << "-" << 0 << "0";
}

void TstDecimal::delPostNulls()
{
    QFETCH(QString, text);
    QFETCH(int, minimum);
    QFETCH(QString, result);
    QCOMPARE(Ostrel::delPostNulls(text, minimum), result);
}

void TstDecimal::calcStepen_data()
{
    QTest::addColumn<int>("n");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("result");

    // Multiplies the decimal text by 10^n by moving the point. "12345" with -3 gives "12.345"; "5"
    // with -2 needs zeros added in front, giving "0.05"; "1.5" with +2 gives "150", dropping the
    // point once no fraction is left. Text with no digits gives "0".
    QTest::newRow("-3 on integer") << -3 << "12345" << "12.345";
    QTest::newRow("-2 past the digits") << -2 << "5" << "0.05";
    QTest::newRow("+2 with fraction") << 2 << "1.5" << "150";
    QTest::newRow("+1 inside fraction") << 1 << "1.25" << "12.5";
    QTest::newRow("negative number") << -1 << "-12.5" << "-1.25";
    QTest::newRow("zero power") << 0 << "3.14" << "3.14";
    QTest::newRow("no digits") << 2 << "-" << "0";
    QTest::newRow("no digits, point") << -1 << "." << "0";
}

void TstDecimal::calcStepen()
{
    QFETCH(int, n);
    QFETCH(QString, text);
    QFETCH(QString, result);
    QCOMPARE(Ostrel::calcStepen(n, text), result);
}

void TstDecimal::correctingBCD_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("result");
    QTest::addColumn<bool>("ok");

    // A leading F or f becomes a minus, and the rest is kept as it stands, zeros included. The
    // result counts as good only when that rest is non-empty and all decimal digits. "FFFF" gives
    // "-FFF" and fails, because only the first F is turned into a minus.
    QTest::newRow("leading F is minus, zeros stay") << "F0012" << "-0012" << true;
    QTest::newRow("lower-case f") << "f12" << "-12" << true;
    QTest::newRow("plain digits") << "00001234" << "00001234" << true;
    QTest::newRow("letter inside") << "12A4" << "12A4" << false;
    QTest::newRow("F not leading") << "12F4" << "12F4" << false;
    QTest::newRow("no-value fill") << "FFFF" << "-FFF" << false;
    QTest::newRow("lone F") << "F" << "-" << false;
    QTest::newRow("empty") << "" << "" << false;
    QTest::newRow("30 digits") << "123456789012345678901234567890" << "123456789012345678901234567890"
                               << true;
}

void TstDecimal::correctingBCD()
{
    QFETCH(QString, text);
    QFETCH(QString, result);
    QFETCH(bool, ok);
    // The flag starts as the opposite of the expected value, so the comparison shows the function
    // sets it on both outcomes, not just on one.
    bool flag = !ok;
    QCOMPARE(Ostrel::correctingBCD(text, &flag), result);
    QCOMPARE(flag, ok);
    QCOMPARE(Ostrel::correctingBCD(text, nullptr), result); // the flag is optional
}

void TstDecimal::transKoef_data()
{
    QTest::addColumn<qint64>("koef");
    QTest::addColumn<QString>("val");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("result");

    // The value is multiplied by the transformer ratio, and a fraction keeps its number of
    // decimals: 12.50 × 40 gives "500.00". A ratio of 1 returns true without reading the text at
    // all. On refusal the text stays as it was.
    QTest::newRow("fraction keeps decimals") << qint64(40) << "12.50" << true << "500.00";
    QTest::newRow("integer") << qint64(40) << "7" << true << "280";
    QTest::newRow("negative integer refused") << qint64(40) << "-3" << false << "-3";
    QTest::newRow("negative fraction") << qint64(40) << "-1.5" << true << "-60.0";
    QTest::newRow("ratio 1 changes nothing") << qint64(1) << "abc" << true << "abc";
    QTest::newRow("point without digits") << qint64(40) << "12." << false << "12.";
    QTest::newRow("not a number") << qint64(40) << "abc" << false << "abc";
    QTest::newRow("nan") << qint64(40) << "nan" << false << "nan";
    // 3 × 3074457345618258602 = 9223372036854775806, which still fits in qint64. 1000 ×
    // 9223372036854775807 does not fit and is refused, and a 20-digit text cannot be read as
    // qint64 in the first place.
    QTest::newRow("largest fitting") << qint64(3) << "3074457345618258602" << true
                                     << "9223372036854775806";
    QTest::newRow("integer overflow refused") << qint64(1000) << "9223372036854775807" << false
                                              << "9223372036854775807";
    QTest::newRow("integer too big to read") << qint64(2) << "99999999999999999999" << false
                                             << "99999999999999999999";
}

void TstDecimal::transKoef()
{
    QFETCH(qint64, koef);
    QFETCH(QString, val);
    QFETCH(bool, ok);
    QFETCH(QString, result);
    ValueStruct v = TestRecords::reading(2, 2, val);
    QCOMPARE(Ostrel::recalcWithTransKoef(koef, v), ok);
    QCOMPARE(v.val, result);
    QCOMPARE(v.edId, quint16(2));
}

void TstDecimal::convert_data()
{
    QTest::addColumn<int>("target");
    QTest::addColumn<int>("source");
    QTest::addColumn<QString>("val");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("edId");
    QTest::addColumn<QString>("result");

    // Volume and pressure.
    QTest::newRow("l to m3") << 10 << 11 << "2500" << true << 10 << "2.50";
    QTest::newRow("m3 to l") << 11 << 10 << "2.5" << true << 11 << "2500.00";
    QTest::newRow("kgf to bar") << 32 << 33 << "100" << true << 32 << "98.07";
    QTest::newRow("bar to kgf") << 33 << 32 << "98.07" << true << 33 << "100.00";
    QTest::newRow("bar to kgf rounds") << 33 << 32 << "1" << true << 33 << "1.02";
    // Energy within a group: powers of 1000.
    QTest::newRow("Wh to kWh") << 2 << 1 << "1000" << true << 2 << "1.00";
    QTest::newRow("GWh to MWh") << 34 << 42 << "1.5" << true << 34 << "1500.00";
    QTest::newRow("kJ to GJ") << 36 << 6 << "2500000" << true << 36 << "2.50";
    QTest::newRow("Gcal to kcal") << 8 << 9 << "0.001" << true << 8 << "1000.00";
    // Energy between groups, with the stated constants.
    QTest::newRow("Gcal to kWh") << 2 << 9 << "1" << true << 2 << "1163.00";
    QTest::newRow("kWh to Gcal") << 9 << 2 << "1000000" << true << 9 << "859.50";
    QTest::newRow("kWh to Gcal, small") << 9 << 2 << "1" << true << 9 << "0.00";
    QTest::newRow("kcal to Wh") << 1 << 8 << "100" << true << 1 << "116.30";
    QTest::newRow("Wh to kcal") << 8 << 1 << "1000" << true << 8 << "859.50";
    QTest::newRow("GJ to Gcal") << 9 << 36 << "1000" << true << 9 << "239.00";
    QTest::newRow("Gcal to GJ") << 36 << 9 << "1000" << true << 36 << "4186.80";
    QTest::newRow("MWh to GJ") << 36 << 34 << "1" << true << 36 << "3.60";
    QTest::newRow("Wh to J") << 5 << 1 << "2" << true << 5 << "7200.00";
    QTest::newRow("cal to J") << 5 << 7 << "10" << true << 5 << "41.87";
    QTest::newRow("J to cal") << 7 << 5 << "100" << true << 7 << "23.90";
    QTest::newRow("J to Wh") << 1 << 5 << "1000000" << true << 1 << "277.78";
    QTest::newRow("kJ to Wh") << 1 << 6 << "100" << true << 1 << "27.78";
    QTest::newRow("MJ to Wh") << 1 << 35 << "1000000" << true << 1 << "277777778.00";
    QTest::newRow("GJ to Wh") << 1 << 36 << "1000" << true << 1 << "277777777.78";
    QTest::newRow("GJ to kWh") << 2 << 36 << "1000" << true << 2 << "277777.78";
    QTest::newRow("Mcal to MJ") << 35 << 23 << "1" << true << 35 << "4.19";
    QTest::newRow("negative value") << 10 << 11 << "-500" << true << 10 << "-0.50";
    // Nothing to do, still yes.
    QTest::newRow("same unit") << 2 << 2 << "1.23456" << true << 2 << "1.23456";
    QTest::newRow("other family") << 2 << 10 << "5" << true << 10 << "5";
    QTest::newRow("unit without family") << 2 << 37 << "5" << true << 37 << "5";
    QTest::newRow("no unit") << 10 << 0 << "5" << true << 0 << "5";
    // Refused.
    QTest::newRow("not a number") << 10 << 11 << "abc" << false << 11 << "abc";
    QTest::newRow("decimal comma") << 10 << 11 << "1,5" << false << 11 << "1,5";
    QTest::newRow("not a number, unrelated units") << 2 << 10 << "x" << false << 10 << "x";
    QTest::newRow("overflow refused") << 1 << 42 << "1e300" << false << 42 << "1e300";
}

void TstDecimal::convert()
{
    QFETCH(int, target);
    QFETCH(int, source);
    QFETCH(QString, val);
    QFETCH(bool, ok);
    QFETCH(int, edId);
    QFETCH(QString, result);
    // titleId, prefixNum and postfixNum are checked after the call, so the conversion may change
    // only val and edId.
    ValueStruct v = TestRecords::reading(2, quint16(source), val, 1, 2);
    QCOMPARE(Ostrel::calcValueToEdId(quint16(target), v), ok);
    QCOMPARE(int(v.edId), edId);
    QCOMPARE(v.val, result);
    QCOMPARE(v.titleId, quint16(2));
    QCOMPARE(v.prefixNum, 1);
    QCOMPARE(v.postfixNum, 2);
}

void TstDecimal::isValue_data()
{
    QTest::addColumn<int>("titleId");
    QTest::addColumn<bool>("value");
    QTest::addColumn<bool>("instantaneous");

    // Every titleId from 0 to 64 is placed in one of three groups: accumulated, instantaneous, or
    // neither. isValue must be true for either of the first two, and its flag must tell which;
    // 65535 falls in neither.
    const QList<int> accumulated{1, 2, 3, 4, 5, 6, 15, 28, 33, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 53, 54};
    const QList<int> instant{9, 10, 11, 12, 13, 14, 16, 17, 29, 30, 31, 32, 34, 35, 36, 47, 51, 52, 58, 59};
    for (int t = 0; t <= 64; ++t) {
        const bool acc = accumulated.contains(t);
        const bool ins = instant.contains(t);
        QTest::newRow(qPrintable(QString::number(t))) << t << (acc || ins) << ins;
    }
    QTest::newRow("65535") << 65535 << false << false;
}

void TstDecimal::isValue()
{
    QFETCH(int, titleId);
    QFETCH(bool, value);
    QFETCH(bool, instantaneous);
    // The flag starts true so that the rows expecting false show the function writes false, rather
    // than leaving the flag untouched.
    bool flag = true; // must be reset
    QCOMPARE(Ostrel::isValue(TestRecords::reading(quint16(titleId), 0, "1"), &flag), value);
    QCOMPARE(flag, instantaneous);
}

void TstDecimal::mainValue_data()
{
    QTest::addColumn<int>("devType");
    QTest::addColumn<int>("titleId");
    QTest::addColumn<int>("prefix");
    QTest::addColumn<int>("postfix");
    QTest::addColumn<bool>("heatExtras");
    QTest::addColumn<bool>("main");

    // The prefix and postfix compared here are passed separately from the reading's own 0 and 0. A
    // postfix of 1 against 0 is enough to make the electricity energy reading not the main one.
    QTest::newRow("electricity energy") << 2 << 2 << 0 << 0 << false << true;
    QTest::newRow("electricity energy title 1") << 2 << 1 << 0 << 0 << false << true;
    QTest::newRow("electricity tariff vs total") << 2 << 2 << 0 << 1 << false << false;
    QTest::newRow("electricity volume") << 2 << 5 << 0 << 0 << false << false;
    QTest::newRow("heat energy") << 4 << 4 << 0 << 0 << false << true;
    QTest::newRow("heat type 12 energy") << 12 << 1 << 0 << 0 << false << true;
    QTest::newRow("heat volume without extras") << 4 << 28 << 0 << 0 << false << false;
    // With heatExtras, the heat types 4 and 12 also count titles 28 and 54 as main. Power (29) is
    // still not counted, and the extras do not apply to water type 22.
    QTest::newRow("heat volume with extras") << 4 << 28 << 0 << 0 << true << true;
    QTest::newRow("heat mass 54 with extras") << 12 << 54 << 0 << 0 << true << true;
    QTest::newRow("heat power with extras") << 4 << 29 << 0 << 0 << true << false;
    QTest::newRow("water volume 44") << 22 << 44 << 0 << 0 << false << true;
    QTest::newRow("water volume 5") << 6 << 5 << 0 << 0 << false << true;
    QTest::newRow("water gas volume") << 7 << 45 << 0 << 0 << false << false;
    QTest::newRow("gas volume 45") << 3 << 45 << 0 << 0 << false << true;
    QTest::newRow("composite 46") << 26 << 46 << 0 << 0 << false << true;
    QTest::newRow("composite 4") << 26 << 4 << 0 << 0 << false << false;
    QTest::newRow("extras only for heat") << 22 << 33 << 0 << 0 << true << false;
    QTest::newRow("unknown type") << 0 << 5 << 0 << 0 << true << false;
}

void TstDecimal::mainValue()
{
    QFETCH(int, devType);
    QFETCH(int, titleId);
    QFETCH(int, prefix);
    QFETCH(int, postfix);
    QFETCH(bool, heatExtras);
    QFETCH(bool, main);
    const ValueStruct v = TestRecords::reading(quint16(titleId), 2, "1", 0, 0);
    QCOMPARE(Ostrel::itsMainValueRec(quint8(devType), v, prefix, postfix, heatExtras), main);
}

void TstDecimal::mainValueJson_data()
{
    QTest::addColumn<int>("resCode");
    QTest::addColumn<int>("titleId");
    QTest::addColumn<bool>("main");

    // This overload takes a resource code instead of a device type. The rows pair each resource
    // with a type from resCodeForDevType, and 7, a code that no device type maps to, must give
    // false.
    QTest::newRow("cold water 44") << 2 << 44 << true;
    QTest::newRow("hot water 5") << 3 << 5 << true;
    QTest::newRow("electricity 2") << 4 << 2 << true;
    QTest::newRow("gas 45") << 5 << 45 << true;
    QTest::newRow("heat 4") << 6 << 4 << true;
    QTest::newRow("heat 28 without extras") << 6 << 28 << false;
    QTest::newRow("composite has no device type") << 7 << 46 << false;
    QTest::newRow("unknown resource") << 1 << 5 << false;
}

void TstDecimal::mainValueJson()
{
    QFETCH(int, resCode);
    QFETCH(int, titleId);
    QFETCH(bool, main);
    QJsonObject obj{{"titleId", titleId}, {"edId", 2}, {"val", "1"}, {"prefixNum", 3}, {"postfixNum", 0}};
    QCOMPARE(Ostrel::itsMainValueRec(quint16(resCode), obj), main);
    obj.insert("postfixNum", 1); // the reading's own numbers are compared with themselves
    QCOMPARE(Ostrel::itsMainValueRec(quint16(resCode), obj), main);
}

void TstDecimal::indexOfValue()
{
    const QVector<ValueStruct> values{TestRecords::reading(2, 2, "1", 0, 1), TestRecords::reading(2, 2, "2", 0, 2),
                                      TestRecords::reading(2, 1, "3", 0, 2), TestRecords::reading(2, 2, "4", 0, 2)};
    // Only the value text differs from entries 1 and 3, and entry 1 is returned. So val is ignored
    // in matching, and the first match wins.
    QCOMPARE(Ostrel::indexOfValueStruct(TestRecords::reading(2, 2, "other", 0, 2), values), 1);
    // Entry 2 differs from entry 1 only in its unit (1 rather than 2), so the unit takes part in
    // the match.
    QCOMPARE(Ostrel::indexOfValueStruct(TestRecords::reading(2, 1, "", 0, 2), values), 2);
    // Differs from entry 0 only in its fourth argument (1 rather than 0), which is enough for no
    // match. An empty vector also gives -1.
    QCOMPARE(Ostrel::indexOfValueStruct(TestRecords::reading(2, 2, "1", 1, 1), values), -1);
    QCOMPARE(Ostrel::indexOfValueStruct(TestRecords::reading(2, 2, "1", 0, 1), {}), -1);
}

void TstDecimal::unitClasses()
{
    const QSet<int> electro{1, 2, 34, 42}, volume{10, 11, 77, 82},
        teplo{5, 6, 7, 8, 9, 21, 23, 35, 36, 37, 38, 39, 83};
    // Sweeps unit ids 0..90 against three disjoint sets, so each id must belong to at most one of
    // the classes, and ids outside all three sets to none.
    for (int ed = 0; ed <= 90; ++ed) {
        QCOMPARE(Ostrel::itsElectroEd(quint16(ed)), electro.contains(ed));
        QCOMPARE(Ostrel::itsVolumeEd(quint16(ed)), volume.contains(ed));
        QCOMPARE(Ostrel::itsTeploEd(quint16(ed)), teplo.contains(ed));
    }
}

QTEST_GUILESS_MAIN(TstDecimal)
#include "tst_decimal.moc"
