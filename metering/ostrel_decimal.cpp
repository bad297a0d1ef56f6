// Numbers held as decimal text, unit conversion and reading classes.

#include "metering/ostrel_global.h"

#include "foundation/convert.h"

#include <cmath>
#include <cstddef>

namespace ostrel {

namespace {

// Empty text is refused, and so is a sign or a point: only the ASCII digits 0-9 pass, so "-5" and
// "1.0" both give false.
bool allDigits(const QString &text)
{
    if (text.isEmpty())
        return false;
    for (const QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    return true;
}

// Optional "-", digits, optional "." and digits; at least one digit.
bool isDecimalText(const QString &text)
{
    // A lone "-" sets no digit and gives false, and a second "." falls to the last branch, so
    // "5.", ".5" and "-0.25" pass while "1.2.3" and "1e5" do not.
    int i = text.startsWith(QLatin1Char('-')) ? 1 : 0;
    bool digits = false;
    bool point = false;
    for (; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            digits = true;
        else if (c == QLatin1Char('.') && !point)
            point = true;
        else
            return false;
    }
    return digits;
}

// Counts the characters after the first point, e.g. "12.340" gives 3 and "5." gives 0; text with
// no point gives 0.
int fractionDigits(const QString &text)
{
    const int dot = text.indexOf(QLatin1Char('.'));
    return dot < 0 ? 0 : text.size() - dot - 1;
}

// The trimmed text apart from its minus sign; false when nothing is left
// after the sign (the text then stands for zero).
bool splitSign(const QString &text, QString &sign, QString &rest)
{
    // The sign is set only when a minus is present, so callers pass an empty sign string; "  -"
    // leaves nothing after the sign and returns false.
    rest = text.trimmed();
    if (rest.startsWith(QLatin1Char('-'))) {
        sign = QStringLiteral("-");
        rest.remove(0, 1);
    }
    return !rest.isEmpty();
}

bool inList(quint32 code, std::initializer_list<quint32> list)
{
    for (quint32 c : list)
        if (c == code)
            return true;
    return false;
}

// ---------------------------------------------------------------------------
// Unit conversion. Each row gives one unit (prefix included) in the base unit
// of every group of its family; the target is reached by dividing by the
// target unit's size within its own group. Factors are applied exactly as
// stated per direction (they are not exact inverses of each other).

enum Family { Volume, Pressure, Energy };

struct Factor
{
    double mul;
    double div;
};

struct UnitRow
{
    quint16 edId;
    Family family;
    // Selects which perGroup entry of another row a conversion into this unit reads, and is paired
    // with size to scale within that group.
    int group;   // index into perGroup of the unit's own group
    double size; // the unit in its own group's base unit
    Factor perGroup[3];
};

// Volume and pressure rows have only groups 0 and 1, and conversion stays inside one family, so
// this third entry is not read for them.
const Factor none{0, 1};

// Example for kWh (2) into MJ (35): the target's group is 1, so the kWh row's factor {3.6e6, 1}
// applies, then division by the MJ size 1e6 gives 2 kWh -> 7.2 MJ.
const UnitRow unitRows[] = {
    // Volume: groups m³, l.
    {10, Volume, 0, 1, {{1, 1}, {1000, 1}, none}},
    {11, Volume, 1, 1, {{1, 1000}, {1, 1}, none}},
    // Pressure: groups bar, kgf/cm².
    {32, Pressure, 0, 1, {{1, 1}, {1, 0.9807}, none}},
    {33, Pressure, 1, 1, {{0.9807, 1}, {1, 1}, none}},
    // Energy: groups Wh, J, cal.         in Wh                  in J              in cal
    {1, Energy, 0, 1, {{1, 1}, {3600, 1}, {859.5, 1}}},
    {2, Energy, 0, 1e3, {{1e3, 1}, {3.6e6, 1}, {859.5e3, 1}}},
    {34, Energy, 0, 1e6, {{1e6, 1}, {3.6e9, 1}, {859.5e6, 1}}},
    {42, Energy, 0, 1e9, {{1e9, 1}, {3.6e12, 1}, {859.5e9, 1}}},
    {5, Energy, 1, 1, {{2.7778e-4, 1}, {1, 1}, {0.239, 1}}},
    {6, Energy, 1, 1e3, {{0.27778, 1}, {1e3, 1}, {0.239e3, 1}}},
    {35, Energy, 1, 1e6, {{277.777778, 1}, {1e6, 1}, {0.239e6, 1}}},
    {36, Energy, 1, 1e9, {{277777.7777778, 1}, {1e9, 1}, {0.239e9, 1}}},
    {7, Energy, 2, 1, {{1.163, 1e3}, {4.1868, 1}, {1, 1}}},
    {8, Energy, 2, 1e3, {{1.163, 1}, {4.1868e3, 1}, {1e3, 1}}},
    {23, Energy, 2, 1e6, {{1.163e3, 1}, {4.1868e6, 1}, {1e6, 1}}},
    {9, Energy, 2, 1e9, {{1.163e6, 1}, {4.1868e9, 1}, {1e9, 1}}},
};

// Linear scan; an edId with no row gives nullptr, which calcValueToEdId treats as "leave the value
// alone".
const UnitRow *findUnit(quint16 edId)
{
    for (const UnitRow &row : unitRows)
        if (row.edId == edId)
            return &row;
    return nullptr;
}

// Resource code -> device type, for readings stored without their device.
struct ResDevRow
{
    quint16 resCode;
    quint8 devType;
};

const ResDevRow resDevRows[] = {
    {2, 22}, {3, 6}, {4, 2}, {5, 3}, {6, 4},
};

// The two titles of a main quantity, by resource; the first resource that
// fits the device type decides.
struct MainTitleRow
{
    // Predicate on the device type; the rows are tried in order and the first one that accepts the
    // type decides.
    bool (*resource)(quint8 devType);
    quint16 titleA;
    quint16 titleB;
};

const MainTitleRow energyTitleRows[] = {
    {&wmbus::WMBus::itsElectroRes, 1, 2},
    {&wmbus::WMBus::itsTeploRes, 1, 4},
};

const MainTitleRow volumeTitleRows[] = {
    {&wmbus::WMBus::itsVodaRes, 5, 44},
    {&wmbus::WMBus::itsGasRes, 5, 45},
};

// Only the first row whose resource accepts devType is checked; later rows are never consulted,
// even when its titles do not match.
template <std::size_t N>
bool isMainTitle(const MainTitleRow (&rows)[N], quint8 devType, quint16 titleId)
{
    for (const MainTitleRow &row : rows)
        if (row.resource(devType))
            return titleId == row.titleA || titleId == row.titleB;
    return false;
}

} // namespace

// Truncates rather than rounds and pads with zeros, e.g. "12.3456" with n=2 gives "12.34", "3.1"
// with n=3 gives "3.100", ".5" with n=1 gives "0.5" and n=0 gives the integer part alone. The
// early returns give back the untrimmed input.
QString Ostrel::changePrecise(const QString &text, int n)
{
    if (n < 0)
        return text;
    const QString t = text.trimmed();
    if (t.isEmpty())
        return text;
    // Words such as "nan" and labels have no fraction to pad or cut.
    if (!isDecimalText(t))
        return text;
    const int dot = t.indexOf(QLatin1Char('.'));
    QString intPart = dot < 0 ? t : t.left(dot);
    QString fraction = dot < 0 ? QString() : t.mid(dot + 1);
    if (dot == 0)
        intPart = QStringLiteral("0");
    if (n == 0)
        return intPart;
    while (fraction.size() < n)
        fraction += QLatin1Char('0');
    return intPart + QLatin1Char('.') + fraction.left(n);
}

int Ostrel::getMaxPrecise(const QString &a, const QString &b)
{
    return qMax(fractionDigits(a), fractionDigits(b));
}

// The loop stops one character short of the end, so "000" keeps its last zero; "00.5" stops at the
// point and becomes ".5", then "0.5". A lone "-" returns "0" without its sign.
QString Ostrel::delPrevNulls(const QString &text)
{
    QString sign;
    QString t;
    if (!splitSign(text, sign, t))
        return QStringLiteral("0");
    int skip = 0;
    while (skip < t.size() - 1 && t.at(skip) == QLatin1Char('0'))
        ++skip;
    t.remove(0, skip);
    if (t.isEmpty())
        t = QStringLiteral("0");
    if (t.startsWith(QLatin1Char('.')))
        t.prepend(QLatin1Char('0'));
    return sign + t;
}

// "12.500" becomes "12.5" and "3.000" becomes "3." and then "3.0", so a fraction keeps at least
// one digit; with minPrecise 3 the same gives "3.000". A minPrecise of 1 or less adds nothing
// beyond that one digit.
QString Ostrel::delPostNulls(const QString &text, int minPrecise)
{
    QString sign;
    QString t;
    if (!splitSign(text, sign, t))
        return QStringLiteral("0");
    // Only zeros of a fraction are insignificant; "100" stays 100.
    const bool hasPoint = t.contains(QLatin1Char('.'));
    if (hasPoint) {
        int keep = t.size();
        while (keep > 1 && t.at(keep - 1) == QLatin1Char('0'))
            --keep;
        t.truncate(keep);
        if (t.endsWith(QLatin1Char('.')))
            t += QLatin1Char('0');
        if (minPrecise > 1)
            while (fractionDigits(t) < minPrecise)
                t += QLatin1Char('0');
    }
    return sign + t;
}

// Moves the decimal point by n places, right for positive n and left for negative, one digit per
// step. For "1.5" and n=-2 the fraction grows to "15" and then "015", giving "0.015"; with n=3 the
// result is "1500". Leading zeros are not removed, so "0.5" with n=1 gives "05".
QString Ostrel::calcStepen(int n, const QString &text)
{
    QString t = text;
    QString sign;
    if (t.startsWith(QLatin1Char('-'))) {
        sign = QStringLiteral("-");
        t.remove(0, 1);
    }
    bool anyDigit = false;
    for (const QChar c : t)
        anyDigit = anyDigit || c.isDigit();
    if (!anyDigit)
        return QStringLiteral("0");
    const int dot = t.indexOf(QLatin1Char('.'));
    QString intPart = dot < 0 ? t : t.left(dot);
    QString fraction = dot < 0 ? QString() : t.mid(dot + 1);
    for (int i = 0; i < -n; ++i) {
        if (intPart.isEmpty()) {
            fraction.prepend(QLatin1Char('0'));
        } else {
            fraction.prepend(intPart.at(intPart.size() - 1));
            intPart.chop(1);
        }
    }
    for (int i = 0; i < n; ++i) {
        if (fraction.isEmpty()) {
            intPart += QLatin1Char('0');
        } else {
            intPart += fraction.at(0);
            fraction.remove(0, 1);
        }
    }
    if (intPart.isEmpty())
        intPart = QStringLiteral("0");
    QString result = sign + intPart;
    if (!fraction.isEmpty())
        result += QLatin1Char('.') + fraction;
    return result;
}

// A leading F or f stands for the minus sign of a BCD field; "F" alone gives "-" with ok false,
// since an empty remainder fails allDigits. A null ok is allowed.
QString Ostrel::correctingBCD(const QString &text, bool *ok)
{
    if (text.isEmpty()) {
        if (ok)
            *ok = false;
        return text;
    }
    QString sign;
    QString rest = text;
    if (rest.at(0) == QLatin1Char('F') || rest.at(0) == QLatin1Char('f')) {
        sign = QStringLiteral("-");
        rest.remove(0, 1);
    }
    // Decimal digits of any length: long variable-length BCD fields are
    // legitimate and must not be refused for not fitting 64 bits.
    if (ok)
        *ok = allDigits(rest);
    return sign + rest;
}

// A factor of 1 returns true without looking at the text at all.
bool Ostrel::recalcWithTransKoef(qint64 koef, ValueStruct &value)
{
    if (koef == 1)
        return true;
    const int dot = value.val.indexOf(QLatin1Char('.'));
    // The real path is taken only when a digit follows the point, and the product keeps the
    // input's decimals: "1.25" times 100 gives "125.00". "5." and negative integers such as "-5"
    // fail allDigits below and return false.
    if (dot >= 0 && dot < value.val.size() - 1) {
        bool ok = false;
        const double v = velk::Convert::strToDouble(value.val, &ok);
        if (!ok)
            return false;
        const double product = v * double(koef);
        if (!std::isfinite(product))
            return false;
        value.val = velk::Convert::doubleToStr(product, fractionDigits(value.val));
        return true;
    }
    if (!allDigits(value.val))
        return false;
    bool ok = false;
    const qint64 v = value.val.toLongLong(&ok);
    qint64 product = 0;
    // The builtin reports an overflow of the signed 64-bit product, and the value is then left
    // unchanged.
    if (!ok || __builtin_mul_overflow(v, koef, &product))
        return false;
    value.val = QString::number(product);
    return true;
}

// Returns false only for non-numeric text or an overflowing result; an unknown unit, the same unit
// or another family leaves the value as it was and still returns true. Example: 1500 l (11) into
// m³ (10) uses {1, 1000} and size 1, giving "1.50".
bool Ostrel::calcValueToEdId(quint16 targetEdId, ValueStruct &value)
{
    bool ok = false;
    const double v = velk::Convert::strToDouble(value.val, &ok);
    if (!ok)
        return false;
    const UnitRow *from = findUnit(value.edId);
    const UnitRow *to = findUnit(targetEdId);
    if (!from || !to || from == to || from->family != to->family)
        return true;
    const Factor &f = from->perGroup[to->group];
    const double converted = v * f.mul / f.div / to->size;
    // A value that is already infinite passes this check and is stored as converted.
    if (std::isfinite(v) && !std::isfinite(converted))
        return false; // out of range: keep the reading as it was
    value.val = velk::Convert::doubleToStr(converted, 2);
    value.edId = targetEdId;
    return true;
}

// The first set of titles is a value that is not instantaneous; the second also sets
// instantaneous; any other title gives false with the flag cleared.
bool Ostrel::isValue(const ValueStruct &value, bool *instantaneous)
{
    if (instantaneous)
        *instantaneous = false;
    const quint16 t = value.titleId;
    if ((t >= 1 && t <= 6) || t == 15 || t == 28 || t == 33 || (t >= 37 && t <= 46) || t == 53
        || t == 54)
        return true;
    if ((t >= 9 && t <= 14) || t == 16 || t == 17 || (t >= 29 && t <= 32) || (t >= 34 && t <= 36)
        || t == 47 || t == 51 || t == 52 || t == 58 || t == 59) {
        if (instantaneous)
            *instantaneous = true;
        return true;
    }
    return false;
}

bool Ostrel::itsEnergyTitle(quint8 devType, quint16 titleId)
{
    return isMainTitle(energyTitleRows, devType, titleId);
}

bool Ostrel::itsVolumeTitle(quint8 devType, quint16 titleId)
{
    return isMainTitle(volumeTitleRows, devType, titleId);
}

bool Ostrel::itsMainValueRec(quint8 devType, const ValueStruct &value, qint32 prefixNum,
                             qint32 postfixNum, bool heatExtras)
{
    // Prefix and postfix must match exactly before any title is looked at.
    if (value.prefixNum != prefixNum || value.postfixNum != postfixNum)
        return false;
    if (itsEnergyTitle(devType, value.titleId) || itsVolumeTitle(devType, value.titleId))
        return true;
    if (wmbus::WMBus::itsCompositeRes(devType))
        return inList(value.titleId, {5, 28, 44, 46});
    if (heatExtras && wmbus::WMBus::itsTeploRes(devType))
        return inList(value.titleId, {5, 28, 33, 39, 44, 46, 53, 54});
    return false;
}

// A resource code missing from resDevRows leaves devType at 0; the value's own prefix and postfix
// are passed, so the first check in the overload always passes, and heatExtras is off.
bool Ostrel::itsMainValueRec(quint16 resCode, const QJsonObject &value)
{
    const ValueStruct v = valueFromJson(value);
    quint8 devType = 0;
    for (const ResDevRow &row : resDevRows)
        if (row.resCode == resCode)
            devType = row.devType;
    return itsMainValueRec(devType, v, v.prefixNum, v.postfixNum, false);
}

// Linear search by key; the first match wins and -1 means none.
int Ostrel::indexOfValueStruct(const ValueStruct &value, const QVector<ValueStruct> &values)
{
    const ValueKey key(value);
    for (int i = 0; i < values.size(); ++i)
        if (ValueKey(values.at(i)) == key)
            return i;
    return -1;
}

// With last set, a later duplicate key overwrites the earlier index; otherwise the first index of
// each key is kept.
QHash<ValueKey, int> Ostrel::indexByKey(const QVector<ValueStruct> &values, bool last)
{
    QHash<ValueKey, int> index;
    index.reserve(values.size());
    for (int i = 0; i < values.size(); ++i) {
        const ValueKey key(values.at(i));
        if (last || !index.contains(key))
            index.insert(key, i);
    }
    return index;
}

uint qHash(const ValueKey &key, uint seed)
{
    // titleId goes into the upper half of the first word beside edId, and prefixNum with
    // postfixNum fill one 64-bit word, so all four key fields feed the hash.
    return qHash(qMakePair((quint32(key.titleId) << 16) | key.edId,
                           (quint64(quint32(key.prefixNum)) << 32) | quint32(key.postfixNum)),
                 seed);
}

bool Ostrel::itsElectroEd(quint16 edId)
{
    return inList(edId, {1, 2, 34, 42});
}

bool Ostrel::itsVolumeEd(quint16 edId)
{
    // Codes 77 and 82 have no unit row, so calcValueToEdId leaves values in them unconverted.
    return inList(edId, {10, 11, 77, 82});
}

bool Ostrel::itsTeploEd(quint16 edId)
{
    return inList(edId, {5, 6, 7, 8, 9, 21, 23, 35, 36, 37, 38, 39, 83});
}

} // namespace ostrel
