// Conversions between numbers, hex, BCD, dates and text, and the small text
// helpers the programs share.
#include "foundation/convert.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QLocale>
#include <QStringList>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velk {

namespace {

// XML entities: characters and their texts at the same index.
const QChar charXML[] = {QLatin1Char('"'), QLatin1Char('&'), QLatin1Char('<'),
                         QLatin1Char('>'), QLatin1Char('\n'), QLatin1Char('\r')};
const char* const stringXML[] = {"&quot;", "&amp;", "&lt;", "&gt;", "&#10;", "&#13;"};
// charXML must have as many entries as stringXML, since the count is taken from stringXML alone.
const int xmlCount = int(sizeof(stringXML) / sizeof(stringXML[0]));

// For each byteSequence: the value byte (0 = least significant) found at each
// memory position.
const int byteLayout[4][4] = {{0, 1, 2, 3}, {3, 2, 1, 0}, {2, 3, 0, 1}, {1, 0, 3, 2}};

const int* layoutOf(byteSequence sequence)
{
    const int s = int(sequence);
    // Sequence values outside 0..3 fall back to row 0, the little-endian layout.
    return byteLayout[(s >= 0 && s < 4) ? s : 0];
}

// Trimmed text, hex when it has a "0x" prefix and more after it.
QString numberBody(const QString& text, int* base)
{
    const QString t = text.trimmed();
    // " 0x1F " gives base 16 and "1F". "0x" alone stays base 10 and then fails to parse, and a
    // sign before the prefix is not read as hex.
    if (t.size() > 2 && t.at(0) == QLatin1Char('0') && (t.at(1) == QLatin1Char('x') || t.at(1) == QLatin1Char('X'))) {
        *base = 16;
        return t.mid(2);
    }
    *base = 10;
    return t;
}

} // namespace

// ---- hex and decimal text ----------------------------------------------------

QString Convert::hexText(quint64 bits, int len, bool withPrefix)
{
    // Example: bits 0xABC with len 5 gives "00ABC", with len 2 "BC", and with len 0 an empty
    // string, since right(0) keeps nothing.
    QString s = QString::number(bits, 16);
    if (len >= 0) {
        if (s.size() < len)
            s = QString(len - s.size(), QLatin1Char('0')) + s;
        s = s.toUpper().right(len);
    } else {
        s = s.toUpper();
    }
    return withPrefix ? QStringLiteral("0x") + s : s;
}

QString Convert::decText(quint64 value, int len)
{
    QString s = QString::number(value);
    if (s.size() < len)
        s = QString(len - s.size(), QLatin1Char('0')) + s;
    return s;
}

quint16 Convert::reverse(quint16 value) { return qbswap(value); }
quint32 Convert::reverse(quint32 value) { return qbswap(value); }
quint64 Convert::reverse(quint64 value) { return qbswap(value); }

qint64 Convert::parseSigned(const QString& text, bool* ok)
{
    int base = 10;
    const QString body = numberBody(text, &base);
    // A parse failure, trailing characters or a value beyond qint64 set *ok false; strToIntDef
    // then checks the range of its own type.
    return body.toLongLong(ok, base);
}

quint64 Convert::parseUnsigned(const QString& text, bool* ok)
{
    int base = 10;
    const QString body = numberBody(text, &base);
    return body.toULongLong(ok, base);
}

double Convert::strToDouble(const QString& text, bool* ok)
{
    bool good = false;
    double v = text.toDouble(&good); // always the C locale
    if (!good)
        v = 0;
    if (ok)
        *ok = good;
    return v;
}

QString Convert::doubleToStr(double value, int precision)
{
    if (std::isnan(value))
        return QStringLiteral("NaN");
    if (std::isinf(value))
        return QStringLiteral("Inf");
    const QString s = QString::number(value, 'f', precision);
    // The formatted text is parsed back, and an empty string is returned when that fails.
    bool ok = false;
    strToDouble(s, &ok);
    return ok ? s : QString();
}

// ---- BCD -----------------------------------------------------------------------

quint64 Convert::bcdBits(quint64 magnitude, bool negative)
{
    // Digits from the least significant; whatever does not fit 64 bits is lost,
    // the caller's cast cuts to its width.
    quint64 code = 0;
    int shift = 0;
    // Magnitude 1234 puts the nibbles 4, 3, 2, 1 at shifts 0, 4, 8, 12, giving 0x1234 and ending
    // at shift 16. The do-while writes one nibble for 0, and the shift test skips shifts past 64
    // bits.
    do {
        if (shift < 64)
            code |= (magnitude % 10) << shift;
        magnitude /= 10;
        shift += 4;
    } while (magnitude != 0);
    // The sign nibble goes just above the last digit: -5 ends at shift 4 and gives 0xF5. With 16
    // or more digits there is no room, and no sign is written.
    if (negative && shift < 64)
        code |= quint64(0xF) << shift;
    return code;
}

quint64 Convert::bcdUnsigned(quint64 code, int digits, bool* ok)
{
    // Uses the full width of the caller's type: the 16-bit code 0x0123 becomes "0123" and then
    // 123, while any nibble from A to F fails with 0.
    const QString text = hexText(code, digits, false);
    bool good = !text.isEmpty();
    for (const QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            good = false;
    const quint64 v = good ? text.toULongLong(&good, 10) : 0;
    if (ok)
        *ok = good;
    return good ? v : 0;
}

qint64 Convert::bcdSigned(quint64 code, int digits, bool* ok)
{
    QString text = hexText(code, digits, false);
    int start = 0;
    // Leading zeros go but one digit stays, so the sign test sees the first non-zero nibble: the
    // 16-bit code 0x00F5 becomes "F5".
    while (text.size() - start > 1 && text.at(start) == QLatin1Char('0'))
        ++start;
    text = text.mid(start);
    bool negative = false;
    if (text.startsWith(QLatin1Char('F'), Qt::CaseInsensitive)) {
        negative = true;
        text = text.mid(1);
    }
    // A lone 'F' leaves no digits and fails, and so does an 'F' further along, as in 0xF0F5.
    bool good = !text.isEmpty();
    for (const QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            good = false;
    qint64 v = good ? text.toLongLong(&good, 10) : 0;
    if (!good)
        v = 0;
    if (ok)
        *ok = good;
    return negative ? -v : v;
}

// ---- checks and text -----------------------------------------------------------

bool Convert::isHex(const QString& text)
{
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        const bool digit = c >= QLatin1Char('0') && c <= QLatin1Char('9');
        const QChar u = c.toUpper();
        if (!digit && !(u >= QLatin1Char('A') && u <= QLatin1Char('F')))
            return false;
    }
    return true;
}

bool Convert::isHex(const QByteArray& text)
{
    // Only the bytes before the first NUL are checked, read in the local 8-bit encoding.
    const int nul = text.indexOf('\0');
    return isHex(QString::fromLocal8Bit(nul < 0 ? text : text.left(nul)));
}

QString Convert::endLineToHTML(const QString& text)
{
    QString s = text;
    // Only '\n' is replaced, so a "\r\n" pair keeps its '\r' before the "<br>".
    return s.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
}

QString Convert::encodeXMLText(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        int i = 0;
        // Linear search of the entity table; a character not found is copied unchanged.
        while (i < xmlCount && charXML[i] != c)
            ++i;
        if (i < xmlCount)
            out += QLatin1String(stringXML[i]);
        else
            out += c;
    }
    return out;
}

QString Convert::decodeXMLText(const QString& text)
{
    // One entity after the other, each replaced until none is left, a
    // replacement being searched again as if from the start (so "&amp;lt;"
    // ends as '<' and "&amp;amp;" as '&').
    QString s = text;
    for (int i = 0; i < xmlCount; ++i) {
        const QLatin1String entity(stringXML[i]);
        int at = s.indexOf(entity);
        while (at >= 0) {
            s.replace(at, entity.size(), charXML[i]);
            // Nothing before `at` matched, so a new match must take in the
            // replaced character.
            at = s.indexOf(entity, std::max(0, at - entity.size() + 1));
        }
    }
    return s;
}

QString Convert::changeDecimalSeparator(const QString& text, QChar separator)
{
    QString s = text;
    // When a separator is given, text with any '.' has its dots replaced, and other text its
    // commas: "1,5" with '.' gives "1.5".
    if (!separator.isNull()) {
        if (s.contains(QLatin1Char('.')))
            return s.replace(QLatin1Char('.'), separator);
        return s.replace(QLatin1Char(','), separator);
    }
    // Without a separator, the default locale's separator is found by formatting 0.1 and looking
    // for a comma.
    if (QLocale().toString(0.1).contains(QLatin1Char(',')))
        return s.replace(QLatin1Char('.'), QLatin1Char(','));
    return s.replace(QLatin1Char(','), QLatin1Char('.'));
}

QString Convert::updatePrecise(const QString& text, int precision)
{
    // Precision 0 returns the text untouched, including its sign and any point.
    if (precision == 0)
        return text;
    QString sign;
    QString s = text;
    if (s.startsWith(QLatin1Char('-'))) {
        sign = QStringLiteral("-");
        s = s.mid(1);
    }
    QString result;
    if (precision > 0) {
        // Positive precision treats the text as digits and puts a point precision places from the
        // right, padding on the left: "5", 3 gives "0.005". Trailing fraction zeros go, so
        // "12300", 2 gives "123".
        if (s.size() < precision)
            s = QString(precision - s.size(), QLatin1Char('0')) + s;
        QString whole = s.left(s.size() - precision);
        QString fraction = s.right(precision);
        int start = 0;
        while (start < whole.size() && whole.at(start) == QLatin1Char('0'))
            ++start;
        whole = whole.mid(start);
        if (whole.isEmpty())
            whole = QStringLiteral("0");
        int end = fraction.size();
        while (end > 0 && fraction.at(end - 1) == QLatin1Char('0'))
            --end;
        fraction.truncate(end);
        result = fraction.isEmpty() ? whole : whole + QLatin1Char('.') + fraction;
    } else {
        // Negative precision moves the point right, padding with zeros and cutting the rest:
        // "0.5", -3 gives "0" + "500", and dropping the leading zero leaves "500". Only the first
        // comma counts as the point.
        const int digits = -precision;
        const int comma = s.indexOf(QLatin1Char(','));
        if (comma >= 0)
            s[comma] = QLatin1Char('.');
        const int dot = s.indexOf(QLatin1Char('.'));
        const QString whole = dot < 0 ? s : s.left(dot);
        QString fraction = dot < 0 ? QString() : s.mid(dot + 1);
        if (fraction.size() < digits)
            fraction += QString(digits - fraction.size(), QLatin1Char('0'));
        fraction.truncate(digits);
        result = whole + fraction;
        int start = 0;
        while (start < result.size() && result.at(start) == QLatin1Char('0'))
            ++start;
        result = result.mid(start);
        if (result.isEmpty())
            result = QStringLiteral("0");
    }
    return sign + result;
}

QString Convert::changeLineFit(const QString& text, const QString& lineEnd)
{
    QStringList pieces;
    // "\r\n" is split first so that it counts as one line end, then a lone '\r', then '\n':
    // "a\r\nb\rc" with "\n" gives "a\nb\nc". A trailing line end leaves an empty last piece, so
    // the result ends with lineEnd.
    for (const QString& crlf : text.split(QStringLiteral("\r\n")))
        for (const QString& cr : crlf.split(QLatin1Char('\r')))
            pieces += cr.split(QLatin1Char('\n'));
    return pieces.join(lineEnd);
}

quint16 Convert::generateCrc(const QByteArray& data, bool straight)
{
    // Starts at 0xFFFF and shifts right with the reflected polynomial 0xA001; empty data gives
    // 0xFFFF.
    quint16 crc = 0xFFFF;
    for (const char byte : data) {
        crc ^= quint8(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1u) ? quint16((crc >> 1) ^ 0xA001u) : quint16(crc >> 1);
    }
    return straight ? crc : reverse(crc);
}

QString Convert::strFileSize(qint64 size)
{
    static const char letters[] = "BKMGT";
    // Integer division drops the remainder: 1536 gives "1K", and 1023 stays "1023B".
    if (size < 1024)
        return QString::number(size) + QLatin1Char('B');
    int steps = 0;
    // Stops at T: there is no letter beyond it.
    do {
        size /= 1024;
        ++steps;
    } while (size >= 1024 && steps < 4);
    return QString::number(size) + QLatin1Char(letters[steps]);
}

qint64 Convert::fileSize(const QString& text)
{
    static const char letters[] = "BKMGT";
    if (text.isEmpty())
        return 0;
    // The last character, upper-cased, is the unit, so "2m" works like "2M".
    const QChar last = text.at(text.size() - 1).toUpper();
    // letters ends with its terminating NUL, which strchr would also match; the zero test keeps a
    // NUL character from being taken as a unit.
    const char* pos = last.unicode() < 128 && last.unicode() != 0 ? std::strchr(letters, char(last.unicode())) : nullptr;
    if (!pos) {
        // With no unit the text must be digits only, so a sign or a space gives 0.
        for (const QChar c : text)
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return 0;
        bool ok = false;
        const qint64 v = text.toLongLong(&ok, 10);
        return ok ? v : 0;
    }
    bool ok = false;
    const qint64 number = text.left(text.size() - 1).toLongLong(&ok, 10);
    if (!ok)
        return 0;
    // The letter's index times 10 is the shift: 'M' is at index 2, so "2M" gives 2 << 20 =
    // 2097152, and 'B' gives a shift of 0.
    const int shift = 10 * int(pos - letters);
    qint64 result = 0;
    // A product beyond qint64 returns 0 instead of wrapping.
    if (__builtin_mul_overflow(number, qint64(1) << shift, &result))
        return 0;
    return result;
}

QString Convert::jsonToString(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::String:
        // The string goes between quotes as it is, without escaping.
        return QLatin1Char('"') + value.toString() + QLatin1Char('"');
    case QJsonValue::Array: {
        QStringList parts;
        for (const QJsonValue& v : value.toArray())
            parts += jsonToString(v);
        return QLatin1Char('[') + parts.join(QLatin1Char(',')) + QLatin1Char(']');
    }
    case QJsonValue::Object: {
        QStringList parts;
        const QJsonObject o = value.toObject();
        // Only the values are listed; the keys are not written.
        for (auto it = o.constBegin(); it != o.constEnd(); ++it)
            parts += jsonToString(it.value());
        return QStringLiteral("QObject -> ") + parts.join(QLatin1Char(',')) + QStringLiteral("\\QObject");
    }
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Null:
        return QStringLiteral(" NULL ");
    case QJsonValue::Double: {
        // Integer part without a cast, so huge values cannot overflow.
        const double whole = std::trunc(value.toDouble());
        // Only the integer part is kept: 3.9 gives "3", and -0.5 truncates to -0.0, which equals 0
        // and so gives "0".
        return whole == 0 ? QStringLiteral("0") : QString::number(whole, 'f', 0);
    }
    case QJsonValue::Undefined:
        break;
    }
    return QStringLiteral(" Undefined ");
}

// ---- bytes -----------------------------------------------------------------------

QByteArray Convert::convToByteArray(const QString& hexText, bool forward)
{
    QByteArray bytes;
    // Pairs are read at even offsets. A pair that is not hex is skipped without shifting the
    // alignment, and an odd last character is ignored: "12G4AB" gives the bytes 0x12 and 0xAB.
    for (int i = 0; i + 1 < hexText.size(); i += 2) {
        const QString pair = hexText.mid(i, 2);
        if (!isHex(pair))
            continue;
        bytes.append(char(pair.toUInt(nullptr, 16)));
    }
    if (!forward)
        std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

QByteArray Convert::convToByteArray(quint8 value, bool forward)
{
    // A single byte has no order, so forward is not used.
    Q_UNUSED(forward)
    return QByteArray(1, char(value));
}

QByteArray Convert::convToByteArray(quint16 value, bool bigEndian)
{
    QByteArray bytes;
    if (bigEndian) {
        bytes.append(char(hi(value)));
        bytes.append(char(lo(value)));
    } else {
        bytes.append(char(lo(value)));
        bytes.append(char(hi(value)));
    }
    return bytes;
}

QByteArray Convert::convToByteArray(quint32 value, byteSequence sequence)
{
    const int* layout = layoutOf(sequence);
    QByteArray bytes(4, '\0');
    // Memory position i takes value byte layout[i]: with seqWordSwap, 0x11223344 is written as 22
    // 11 44 33.
    for (int i = 0; i < 4; ++i)
        bytes[i] = char((value >> (8 * layout[i])) & 0xFFu);
    return bytes;
}

quint32 Convert::toQuint32(const QByteArray& data, byteSequence sequence)
{
    if (data.size() < 4)
        return 0;
    const int* layout = layoutOf(sequence);
    quint32 value = 0;
    // The inverse of the quint32 convToByteArray; bytes after the fourth are ignored.
    for (int i = 0; i < 4; ++i)
        value |= quint32(quint8(data.at(i))) << (8 * layout[i]);
    return value;
}

float Convert::toFloat32(const QByteArray& data, byteSequence sequence)
{
    if (data.size() < 4)
        return 0;
    const quint32 bits = toQuint32(data, sequence);
    float f;
    // The bit pattern is copied as it is into the float, not converted as a number.
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

namespace {

int yearInCentury(int year)
{
    // The remainder stays positive even for years before 0: -1 gives 99.
    return ((year % 100) + 100) % 100;
}

} // namespace

QByteArray Convert::toDateTimeWmbus32(const QDateTime& dateTime)
{
    const QDate d = dateTime.date();
    const QTime t = dateTime.time();
    const int yy = yearInCentury(d.year());
    // Centuries since 1900, in two bits: 2024 gives (124 / 100) & 3 = 1.
    const int hundreds = ((d.year() - 1900) / 100) & 0x3;
    // Type F bits: minute in 0-5, hour in 8-12, century in 13-14, day in 16-20, then the
    // year-in-century split into low three bits (21-23) and high four bits (28-31), with the month
    // in 24-27. For 2024, yy is 24, so bits 21-23 are 0 and bits 28-31 are 3.
    quint32 v = quint32(t.minute() & 0x3F);
    v |= quint32(t.hour() & 0x1F) << 8;
    v |= quint32(hundreds) << 13;
    v |= quint32(d.day() & 0x1F) << 16;
    v |= quint32(yy & 0x7) << 21;
    v |= quint32(d.month() & 0xF) << 24;
    v |= quint32((yy >> 3) & 0xF) << 28;
    return convToByteArray(v, seqLittleEndian);
}

QByteArray Convert::toDateTimeWmbus32(qint64 secsSinceEpoch)
{
    return toDateTimeWmbus32(QDateTime::fromSecsSinceEpoch(secsSinceEpoch, Qt::UTC));
}

QByteArray Convert::toDateTimeWmbus48(const QDateTime& dateTime)
{
    const QDate d = dateTime.date();
    const QTime t = dateTime.time();
    const int yy = yearInCentury(d.year());
    QByteArray b(6, '\0');
    // Type I: seconds with bit 7 set in a leap year; then minute; hour with the day of the week (1
    // Monday to 7 Sunday) in bits 5-7; day with the year's low three bits; month with its high
    // four bits; and the ISO week number.
    b[0] = char((t.second() & 0x3F) | (QDate::isLeapYear(d.year()) ? 0x80 : 0));
    b[1] = char(t.minute() & 0x3F);
    b[2] = char((t.hour() & 0x1F) | ((d.dayOfWeek() & 0x7) << 5));
    b[3] = char((d.day() & 0x1F) | ((yy & 0x7) << 5));
    b[4] = char((d.month() & 0xF) | (((yy >> 3) & 0xF) << 4));
    b[5] = char(d.weekNumber() & 0x3F);
    return b;
}

QByteArray Convert::toDateTimeWmbus48(qint64 secsSinceEpoch)
{
    return toDateTimeWmbus48(QDateTime::fromSecsSinceEpoch(secsSinceEpoch, Qt::UTC));
}

QDateTime Convert::noDateTime()
{
    return QDateTime::fromMSecsSinceEpoch(-1, Qt::UTC);
}

QDateTime Convert::strToDateTime(const QString& text)
{
    const QString t = text.trimmed();
    // Date and time are split at spaces first, and at 'T' only when that does not give exactly two
    // pieces.
    QStringList pieces = t.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (pieces.size() != 2)
        pieces = t.split(QLatin1Char('T'), Qt::SkipEmptyParts);
    if (pieces.size() != 2)
        return noDateTime();

    int year = 0, month = 0, day = 0;
    // The separator is looked for in the whole text: a '-' anywhere means year-month-day,
    // otherwise a '.' means day.month.year. With neither, year, month and day stay 0 and the date
    // is invalid.
    const bool dashed = t.contains(QLatin1Char('-'));
    if (dashed || t.contains(QLatin1Char('.'))) {
        const QStringList parts = pieces.at(0).split(dashed ? QLatin1Char('-') : QLatin1Char('.'));
        if (parts.size() != 3)
            return noDateTime();
        // A part that is not a number becomes -1, which makes the QDate or QTime invalid. Such
        // input gives an invalid QDateTime, not noDateTime().
        const int a = strToIntDef(parts.at(0), -1);
        month = strToIntDef(parts.at(1), -1);
        const int c = strToIntDef(parts.at(2), -1);
        year = dashed ? a : c;
        day = dashed ? c : a;
    }
    // Short years are moved up: "24-03-05 10:00" gives the year 2024, while a year of 0 is left as
    // it is.
    if (year >= 1 && year <= 999)
        year += 2000;

    const QStringList clock = pieces.at(1).split(QLatin1Char(':'));
    if (clock.size() < 2)
        return noDateTime();
    const int hour = strToIntDef(clock.at(0), -1);
    const int minute = strToIntDef(clock.at(1), -1);
    // Seconds are optional, and clock parts after the third are ignored.
    const int second = clock.size() > 2 ? strToIntDef(clock.at(2), -1) : 0;
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second), Qt::LocalTime);
}

} // namespace velk
