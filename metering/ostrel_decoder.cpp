// Decoder of wireless M-Bus application data: the 8-byte device address and a
// sequence of EN 13757-3 data records become readings, status flags, technical
// values, the reading time and a human-readable trace.
//
// Every byte access is checked against the end of the input: a telegram is
// untrusted radio data. The bytes are read in place and a value's text is built on
// the stack, so that a reading costs one QString; the trace is built only when the
// caller asks for it.

#include "metering/ostrel_global.h"
#include "metering/ostrel_records.h"

#include "foundation/convert.h"
#include "metering/wmbus.h"

#include <QDate>
#include <QTime>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace ostrel {
namespace {

using records::Bytes;
using velk::Convert;
using wmbus::WMBus;

constexpr int kMinRecord = 3; // a DIF, a VIF and one byte of value
constexpr int kMaxDib = 12;
constexpr int kMaxVib = 12;
constexpr quint8 kIdleFiller = 0x2F;

// ---- data fields, by the low four bits of the DIF ---------------------------------

enum class FieldKind : quint8 { None, Integer, Real, Bcd, Lvar };

struct FieldType
{
    FieldKind kind;
    quint8 bytes;
    quint8 width; // bits; the width of an LVAR depends on its length byte
};

const FieldType kFieldTypes[16] = {
    {FieldKind::None, 0, 0},     // 0x0 no data
    {FieldKind::Integer, 1, 8},  // 0x1
    {FieldKind::Integer, 2, 16}, // 0x2
    {FieldKind::Integer, 3, 24}, // 0x3
    {FieldKind::Integer, 4, 32}, // 0x4
    {FieldKind::Real, 4, 32},    // 0x5 IEEE 754 single
    {FieldKind::Integer, 6, 48}, // 0x6
    {FieldKind::Integer, 8, 64}, // 0x7
    {FieldKind::None, 0, 0},     // 0x8 selection for readout
    {FieldKind::Bcd, 1, 8},      // 0x9 2 digits
    {FieldKind::Bcd, 2, 16},     // 0xA 4 digits
    {FieldKind::Bcd, 3, 24},     // 0xB 6 digits
    {FieldKind::Bcd, 4, 32},     // 0xC 8 digits
    {FieldKind::Lvar, 0, 0},     // 0xD variable length
    {FieldKind::Bcd, 6, 32},     // 0xE 12 digits
    {FieldKind::None, 0, 0},     // 0xF special functions
};

// The longest value text: an LVAR text of 191 characters (a real is under 60,
// a BCD LVAR 31, an integer 20).
constexpr int kMaxFieldText = 192;

struct DataField
{
    char16_t text[kMaxFieldText]; // signed decimal, BCD digits, real text or LVAR text
    int size = 0;
    bool integer = false; // an integer field: raw holds its unsigned value
    quint64 raw = 0;
    int width = 0;

    QStringView value() const { return QStringView(text, size); }
    void setLatin1(const char *s, int n)
    {
        size = qMin(n, kMaxFieldText);
        for (int i = 0; i < size; ++i)
            text[i] = char16_t(quint8(s[i]));
    }
};

const char kHexDigits[] = "0123456789ABCDEF";

// A byte of a text from the device as its Latin-1 character; a NUL, which no
// stored text or log line may hold, as U+FFFD. The text keeps its length.
char16_t textChar(quint8 byte)
{
    return byte == 0 ? u'\uFFFD' : char16_t(byte);
}

// Bytes as one hex number, the last byte first (little-endian on the wire).
void appendHexHighFirst(QString &trace, const quint8 *p, int count)
{
    const int start = trace.size();
    trace.resize(start + 2 * count);
    QChar *out = trace.data() + start;
    for (int i = count - 1; i >= 0; --i) {
        *out++ = QLatin1Char(kHexDigits[p[i] >> 4]);
        *out++ = QLatin1Char(kHexDigits[p[i] & 0x0F]);
    }
}

// BCD digits, the last byte first; a first nibble F is a minus sign. False when
// another nibble is above 9 (the digits are then kept as read, hex letters too).
bool bcdDigits(const quint8 *p, int count, char *out, int &size)
{
    size = 0;
    bool ok = true;
    for (int i = count - 1; i >= 0; --i) {
        for (const int nibble : {p[i] >> 4, p[i] & 0x0F}) {
            if (size == 0 && nibble == 0x0F) {
                out[size++] = '-';
                continue;
            }
            ok = ok && nibble <= 9;
            out[size++] = kHexDigits[nibble];
        }
    }
    return ok && size > (out[0] == '-' ? 1 : 0);
}

// A 32-bit real as fixed-point text: 3 decimals, or as many as the float's shortest
// exact form needs. The VIF scaling only moves the point, so no digit the meter
// sent is rounded away, however small the unit.
QString realText(float f)
{
    int decimals = 3;
    if (std::isfinite(f)) {
        char buf[128]; // the longest fixed form of a float is under 100 characters
        const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
        if (r.ec == std::errc()) {
            const char *point = std::find(buf, r.ptr, '.');
            if (point != r.ptr)
                decimals = qMax(decimals, int(r.ptr - point - 1));
        }
    }
    return Convert::doubleToStr(double(f), decimals);
}

void traceEnd(QString *trace)
{
    if (trace)
        *trace += QLatin1Char('\n');
}

// Reads the data field at pos; on success pos is past it.
quint16 readDataField(const quint8 *d, int size, int &pos, quint8 dif, DataField &field,
                      QString *trace)
{
    const FieldType &type = kFieldTypes[dif & 0x0F];

    if (type.kind == FieldKind::Lvar) {
        if (pos >= size) {
            traceEnd(trace);
            return ErrUnexpectedEnd;
        }
        const quint8 lvar = d[pos];
        int count = 0;
        if (lvar < 0xC0)
            count = lvar;
        else if (lvar < 0xE0)
            count = lvar & 0x0F;
        if (count > size - pos - 1) {
            traceEnd(trace);
            return ErrUnexpectedEnd;
        }
        const quint8 *p = d + pos + 1;
        if (lvar < 0xC0) {
            // Text from the device, least significant (last) character first; kept as bytes.
            for (int i = 0; i < count; ++i)
                field.text[i] = textChar(p[count - 1 - i]);
            field.size = count;
            field.width = count;
        } else if (lvar < 0xE0 && count > 0) {
            char digits[2 * 15 + 1];
            int n = 0;
            if (!bcdDigits(p, count, digits, n)) {
                traceEnd(trace);
                return ErrBadBcd;
            }
            const char *start = digits;
            if (lvar >= 0xD0) { // negative: a minus of the digits' own cancels it
                if (digits[0] == '-') {
                    ++start;
                    --n;
                } else {
                    field.text[0] = u'-';
                    field.size = 1;
                }
            }
            for (int i = 0; i < n; ++i)
                field.text[field.size++] = char16_t(start[i]);
            field.width = 2 * count;
        }
        // From 0xE0 on (binary and real forms) nothing is taken: the record has no value.
        if (trace)
            trace->append(reinterpret_cast<const QChar *>(field.text), field.size);
        pos += 1 + count;
        return 0;
    }

    const int count = type.bytes;
    if (count > size - pos) {
        traceEnd(trace);
        return ErrUnexpectedEnd;
    }
    const quint8 *p = d + pos;
    field.width = type.width;
    if (count == 0)
        return 0;

    if (trace) {
        *trace += QLatin1String("0x");
        appendHexHighFirst(*trace, p, count);
    }

    switch (type.kind) {
    case FieldKind::Integer: {
        quint64 u = 0;
        for (int i = count - 1; i >= 0; --i)
            u = (u << 8) | p[i];
        const int bits = 8 * count;
        qint64 s = qint64(u);
        if (bits < 64 && (u >> (bits - 1)) & 1)
            s = qint64(u) - qint64(quint64(1) << bits);
        char buf[24];
        const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, s);
        field.setLatin1(buf, int(r.ptr - buf));
        field.integer = true;
        field.raw = u;
        break;
    }
    case FieldKind::Real: {
        const quint32 bitsValue = quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16
                                  | quint32(p[3]) << 24;
        float f = 0;
        std::memcpy(&f, &bitsValue, sizeof f);
        const QByteArray text = realText(f).toLatin1();
        field.setLatin1(text.constData(), text.size());
        break;
    }
    case FieldKind::Bcd: {
        char digits[2 * 6];
        int n = 0;
        if (!bcdDigits(p, count, digits, n)) {
            traceEnd(trace);
            return ErrBadBcd;
        }
        field.setLatin1(digits, n);
        break;
    }
    case FieldKind::None:
    case FieldKind::Lvar:
        break;
    }
    pos += count;
    return 0;
}

// ---- dates ---------------------------------------------------------------------------

// EN 13757-3 types G (16 bits), F (32 bits) and I (48 bits), chosen by the field
// width. The meter's clock is taken as it stands and marked UTC.
quint16 decodeDate(quint64 n, int width, QDateTime &out, QString *trace)
{
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    switch (width) {
    case 16:
        day = n & 0x1F;
        month = (n >> 8) & 0x0F;
        year = ((n >> 5) & 0x07) | (((n >> 12) & 0x0F) << 3);
        year += year > 80 ? 1900 : 2000;
        break;
    case 32:
        minute = n & 0x3F;
        hour = (n >> 8) & 0x1F;
        day = (n >> 16) & 0x1F;
        month = (n >> 24) & 0x0F;
        year = ((n >> 21) & 0x07) | (((n >> 28) & 0x0F) << 3);
        if (const int hundreds = (n >> 13) & 0x03)
            year += 1900 + 100 * hundreds;
        else // meters that leave the hundred-year bits at 0 mean 2000..2080
            year += year <= 80 ? 2000 : 1900;
        break;
    case 48:
        if (n & 0x8000) {
            if (trace)
                *trace += Ostrel::tr("   Дата и время: установлен бит <Time Invalid>.") + QLatin1Char('\n');
        } else {
            second = n & 0x3F;
            minute = (n >> 8) & 0x3F;
            hour = (n >> 16) & 0x1F;
        }
        day = (n >> 24) & 0x1F;
        month = (n >> 32) & 0x0F;
        year = ((n >> 29) & 0x07) | (((n >> 36) & 0x0F) << 3);
        year += year <= 80 ? 2000 : 1900;
        break;
    default:
        return ErrBadDateTime;
    }

    if (trace) { // every part is a small non-negative number
        char text[64];
        const int length = std::snprintf(text, sizeof text, "   Date and Time: %04d-%02d-%02d %02d:%02d:%02d\n",
                                         year, month, day, hour, minute, second);
        *trace += QLatin1String(text, length);
    }

    // Built from its parts rather than parsed in local time: no zone or
    // daylight-saving gap of the server can touch it.
    const QDate date(year, month, day);
    const QTime time(hour, minute, second);
    if (!date.isValid() || !time.isValid())
        return ErrBadDateTime;
    out = QDateTime(date, time, Qt::UTC);
    return 0;
}

// ---- heat power from a plain-text time unit and an energy VIFE -----------------------

struct HeatPowerRow
{
    quint16 energyEdId;
    quint16 perMinute;
    quint16 perHour;
};

const HeatPowerRow kHeatPowerRows[] = {
    {7, 54, 43},  // cal
    {8, 55, 44},  // kcal
    {9, 57, 45},  // Gcal
    {23, 56, 24}, // Mcal
};

// ---- plain-text units ----------------------------------------------------------------

struct AsciiUnit
{
    const char *text;
    quint16 edId;
    bool anyCase;
};

const AsciiUnit kAsciiUnits[] = {
    {"cal", 7, true},     {"kcal", 8, true},    {"MCal", 23, false},  {"Mcal", 23, false},
    {"GCal", 9, false},   {"Gcal", 9, false},   {"cal/h", 43, true},  {"kcal/h", 44, true},
    {"MCal/h", 24, false}, {"Mcal/h", 24, false}, {"GCal/h", 45, false}, {"Gcal/h", 45, false},
    {"c", 29, true},      {"k", 30, true},      {"f", 31, true},      {"j", 5, true},
    {"kj", 6, true},      {"MJ", 35, false},    {"GJ", 36, false},    {"J/h", 22, false},
    {"kJ/h", 46, false},  {"KJ/h", 46, false},  {"MJ/h", 47, false},  {"GJ/h", 48, false},
    {"Wh", 1, false},     {"kWh", 2, false},    {"KWh", 2, false},    {"MWh", 34, false},
    {"GWh", 42, false},   {"m3", 10, false},    {"m3/h", 25, false},  {"l", 11, false},
    {"W", 21, false},     {"kW", 37, false},    {"KW", 37, false},    {"MW", 38, false},
    {"GW", 39, false},
};

// Storage number not 0: the DIF's bit 6 and the storage bits (0-3) of every DIFE.
// Such a record is a value of the past (a billing date, a month ago), never a reading.
bool isArchiveRecord(Bytes dib)
{
    if (dib[0] & 0x40)
        return true;
    for (int i = 1; i < dib.size; ++i) {
        if (dib[i] & 0x0F)
            return true;
    }
    return false;
}

// Storage number 0 and function "instantaneous value": the meter's present time,
// as opposed to a billing date or the time of an error state.
bool isCurrentRecord(Bytes dib)
{
    return !(dib[0] & 0x30) && !isArchiveRecord(dib);
}

quint64 readUnsigned(const QString &text)
{
    bool ok = false;
    const quint64 u = text.toULongLong(&ok);
    if (ok)
        return u;
    const qint64 s = text.toLongLong(&ok);
    return ok ? quint64(s) : 0;
}

// The field as an unsigned number: the bits of an integer field, else its text read as one.
quint64 fieldUnsigned(const DataField &field)
{
    return field.integer ? field.raw : readUnsigned(field.value().toString());
}

int fractionDigits(const QString &text)
{
    const int point = text.indexOf(QLatin1Char('.'));
    return point < 0 ? 0 : text.size() - point - 1;
}

// ---- step 1: the bytes of one record --------------------------------------------------

// One data record as it stands in the bytes, before any table gives it a meaning.
struct Record
{
    Bytes dib;              // DIF and DIFEs, in the telegram
    quint8 vibBytes[kMaxVib]; // VIF and VIFEs (a plain-text unit may stand between them)
    int vibSize = 0;
    QString unitText;       // plain-text unit after a VIF 0x7C or 0xFC
    DataField field;

    Bytes vib() const { return Bytes{vibBytes, vibSize}; }
};

enum class Parsed { Record, Filler, End };

void traceBytes(QLatin1String label, Bytes bytes, QString &trace)
{
    trace += label;
    const int start = trace.size();
    trace.resize(start + 5 * bytes.size);
    QChar *out = trace.data() + start;
    for (int i = 0; i < bytes.size; ++i) {
        *out++ = QLatin1Char('0');
        *out++ = QLatin1Char('x');
        *out++ = QLatin1Char(kHexDigits[bytes[i] >> 4]);
        *out++ = QLatin1Char(kHexDigits[bytes[i] & 0x0F]);
        *out++ = QLatin1Char(' ');
    }
}

// Reads the record at pos into rec and writes its trace line; on success pos is
// past it. Fillers and the end marks read no record.
quint16 parseRecord(const quint8 *d, int size, int &pos, Record &rec, Parsed &parsed, QString *trace)
{
    parsed = Parsed::End;
    // 1. DIF
    const quint8 dif = d[pos];
    if (dif == 0xFF)
        return 0;
    if (dif == kIdleFiller) { // idle filler between records
        ++pos;
        parsed = Parsed::Filler;
        return 0;
    }
    if (dif == 0x0F || dif == 0x1F) // manufacturer data up to the end
        return 0;
    if (pos + 1 >= size)
        return ErrUnexpectedEnd;
    const int dibStart = pos++;

    // 2. DIFEs
    while (d[pos - 1] & 0x80) {
        if (pos - dibStart >= kMaxDib)
            return ErrTooManyDife;
        if (pos >= size || d[pos] == 0xFF)
            return ErrUnexpectedEnd;
        ++pos;
    }
    rec.dib = Bytes{d + dibStart, pos - dibStart};
    if (trace)
        traceBytes(QLatin1String("   DIB: "), rec.dib, *trace);

    // 3. VIF
    if (pos >= size - 1 || d[pos] == 0x00)
        return ErrUnexpectedEnd;
    const quint8 vif = d[pos++];

    // 4. Plain-text unit, right after the VIF
    if ((vif & 0x7F) == 0x7C) {
        const int length = d[pos];
        if (length > size - pos - 2) // the text and at least the byte after it
            return ErrUnexpectedEnd;
        rec.unitText.resize(length);
        for (int i = 0; i < length; ++i)
            rec.unitText[i] = QChar(textChar(d[pos + length - i]));
        pos += 1 + length;
    }

    // 5. VIFEs
    rec.vibBytes[0] = vif;
    rec.vibSize = 1;
    while (rec.vibBytes[rec.vibSize - 1] & 0x80) {
        if (rec.vibSize >= kMaxVib)
            return ErrTooManyVife;
        if (pos >= size)
            return ErrUnexpectedEnd;
        // 0x00 is refused, except as the first code of the table that 0xFB, 0xFD or
        // a manufacturer's 0xFF opens.
        const quint8 last = rec.vibBytes[rec.vibSize - 1];
        if (d[pos] == 0x00 && last != 0xFB && last != 0xFD && last != 0xFF)
            return ErrUnexpectedEnd;
        rec.vibBytes[rec.vibSize++] = d[pos++];
    }
    if (trace) {
        traceBytes(QLatin1String("  VIB: "), rec.vib(), *trace);
        *trace += QLatin1String("  VAL: ");
    }

    // 6. Data field
    if (const quint16 rc = readDataField(d, size, pos, dif, rec.field, trace))
        return rc;

    // 7. A record must carry a value.
    traceEnd(trace);
    if (rec.field.size == 0)
        return ErrBadDif;
    if (rec.field.width == 0)
        return ErrBadNumber;
    parsed = Parsed::Record;
    return 0;
}

// ---- step 2: the meaning of one record, through the VIF tables ------------------------

// What the records of one telegram fill.
struct Outputs
{
    const wmbus::DevStruct &dev;
    QDateTime &dateTime;
    QVector<ValueStruct> &values;
    QVector<FlagStruct> &flags;
    QVector<ValueStruct> &techValues;
    QString *trace; // null: no trace
    int dateRank = -1; // of the date that set dateTime
};

// The record's date: the meter's clock is the current date and time; a current date
// alone (such as a due date) comes next; billing dates and error-state times are
// used only when the packet has neither. The last of a rank wins.
quint16 takeDate(const Record &rec, Outputs &out)
{
    const bool current = isCurrentRecord(rec.dib);
    const int rank = !current ? 0 : rec.field.width == 16 ? 1 : 2;
    QDateTime date;
    if (const quint16 rc = decodeDate(fieldUnsigned(rec.field), rec.field.width, date, out.trace))
        return current ? rc : 0; // a billing date not yet set (zeros) does not spoil the readings
    if (rank >= out.dateRank) {
        out.dateTime = date;
        out.dateRank = rank;
    }
    return 0;
}

// Heat power: a plain-text time unit with an energy VIFE on a heat meter.
void applyHeatPower(const Record &rec, const wmbus::DevStruct &dev, quint8 vife, ValueStruct &value,
                    QString *trace, bool &known)
{
    known = true;
    if (Ostrel::wmbus_pokazan_Extended_Combinable(vife, value))
        return;
    ValueStruct energy;
    if (!records::primary(rec.field.value(), rec.dib, vife, dev, energy, trace)) {
        known = false; // neither table knows the VIFE: no reading
        return;
    }
    if (!WMBus::itsTeploRes(dev.devType) || (value.edId != 16 && value.edId != 17))
        return;
    for (const HeatPowerRow &row : kHeatPowerRows) {
        if (row.energyEdId == energy.edId) {
            value.titleId = 29;
            value.edId = value.edId == 16 ? row.perMinute : row.perHour;
            return;
        }
    }
}

// A value with a plain-text unit that no unit row knows: the value and the unit as sent.
QString plainValueText(const Record &rec)
{
    return (rec.field.value().toString() + QLatin1Char(' ') + rec.unitText).trimmed();
}

quint16 interpretRecord(const Record &rec, Outputs &out)
{
    const wmbus::DevStruct &dev = out.dev;
    QString *const trace = out.trace;
    const QStringView valueText = rec.field.value();
    const Bytes vib = rec.vib();
    const quint8 vif = vib[0];
    const bool archive = isArchiveRecord(rec.dib);
    ValueStruct value;

    auto traceValue = [&](const char *end) {
        if (trace)
            *trace += QLatin1String("   ") + Ostrel::getValueStr(dev.devType, value) + QLatin1String(end);
    };
    // A table's reading; one of the past is not kept.
    auto keepReading = [&](bool technical) {
        traceValue("\n");
        if (technical)
            out.techValues.append(std::move(value));
        else if (!archive)
            out.values.append(std::move(value));
    };
    // A reading without a table: one of the past goes to the technical values.
    auto keepPlain = [&]() {
        if (archive) {
            traceValue(" arhiv value\n");
            out.techValues.append(std::move(value));
        } else {
            traceValue("\n");
            out.values.append(std::move(value));
        }
    };
    auto keepTable = [&](bool ok, bool technical) {
        if (ok)
            keepReading(technical);
        else
            records::saveUnknownVib(valueText, vib, out.techValues);
    };

    if (vib.size == 1) {
        switch (vif) {
        case 0x6C:
        case 0x6D:
            return takeDate(rec, out);
        case 0x7C:
            if (!Ostrel::checkValueASCII(dev.devType, valueText.toString(), rec.unitText, value))
                value.val = plainValueText(rec);
            keepPlain();
            break;
        case 0x7F:
            // The manufacturer's own channel value, whatever its storage number.
            value.titleId = 57;
            value.val = valueText.toString();
            records::channelNumber(rec.dib, value);
            traceValue("\n");
            out.values.append(std::move(value));
            break;
        case 0x78: // the fabrication number: the trace alone shows it
            if (trace) {
                bool ok = false;
                const qint64 number = valueText.toString().toLongLong(&ok);
                if (ok && number != 0)
                    *trace += QLatin1String("   ") + Ostrel::getTitleText(quint16(63)) + QLatin1String(": ")
                              + QString::number(number) + QLatin1Char('\n');
                else
                    *trace += Ostrel::tr("    - Неизвестное значение VIF:") + valueText.toString() + QLatin1Char('\n');
            }
            break;
        case 0x6E:
            value.val = valueText.toString();
            if (trace)
                *trace += QLatin1String("   Value: ") + valueText.toString() + QLatin1Char('\n');
            (archive ? out.techValues : out.values).append(std::move(value));
            break;
        default:
            keepTable(records::primary(valueText, rec.dib, vif, dev, value, trace), false);
            break;
        }
        return 0;
    }

    if (vib.size > 2) {
        if (trace)
            *trace += Ostrel::tr("   - Неизвестное значение VIF: ") + Convert::intToHex(vif, 2, true)
                      + QLatin1Char('\n');
        records::saveUnknownVib(valueText, vib, out.techValues);
        return 0;
    }

    const quint8 vife = vib[1];
    bool technical = false;
    if (vif == 0xFB) {
        const bool ok = records::extendedFB(valueText, rec.dib, vife, dev, value, technical, trace);
        keepTable(ok, technical);
    } else if (vif == 0xFC) {
        if (Ostrel::checkValueASCII(dev.devType, valueText.toString(), rec.unitText, value)) {
            bool known = false;
            applyHeatPower(rec, dev, vife, value, trace, known);
            if (!known)
                return 0;
        } else {
            value.edId = 0;
            value.val = plainValueText(rec);
        }
        keepPlain();
    } else if (vif == 0xFD && vife == 0x17) {
        // Error flags: the first data byte is the most significant byte of the word.
        const quint64 number = fieldUnsigned(rec.field);
        const int count = qBound(8, rec.field.width, 32) / 8;
        quint32 word = 0;
        for (int i = 0; i < count; ++i)
            word = (word << 8) | quint32((number >> (8 * i)) & 0xFF);
        FlagStruct flag;
        flag.errorCode = word;
        out.flags.append(flag);
        if (trace)
            *trace += QLatin1String("   Flags: ") + Convert::intToHex(word, 8, true) + QLatin1Char('\n');
    } else if (vif == 0xFD) {
        const bool ok = records::extendedFD(valueText, rec.dib, vife, dev, value, technical, trace);
        keepTable(ok, technical);
    } else if (vif == 0xFF) {
        QString hexText;
        QStringView text = valueText;
        if (vife == 0x12) {
            hexText = Convert::intToHex(fieldUnsigned(rec.field), rec.field.width / 4, true);
            text = hexText;
        }
        if (records::extendedFF(text, vife, value, technical, trace))
            keepReading(technical);
        else
            records::saveUnknownVib(text, vib, out.techValues);
    } else if (vife == 0x3D) { // non-metric unit
        const bool ok = records::primary(valueText, rec.dib, vif, dev, value, trace);
        if (ok)
            Ostrel::wmbus_pokazan_NonMetric(vif, value);
        keepTable(ok, false);
    } else {
        if (trace)
            *trace += Ostrel::tr("   - Неизвестное значение VIFE: ") + Convert::intToHex(vife, 2, true)
                      + QLatin1Char('\n');
        records::saveUnknownVib(valueText, vib, out.techValues);
    }
    return 0;
}

quint16 decodeRecords(const quint8 *d, int size, Outputs &out)
{
    int pos = 0;
    while (pos < size) {
        Record rec;
        Parsed parsed = Parsed::End;
        if (const quint16 rc = parseRecord(d, size, pos, rec, parsed, out.trace))
            return rc;
        if (parsed == Parsed::End)
            return 0;
        if (parsed == Parsed::Record) {
            if (const quint16 rc = interpretRecord(rec, out))
                return rc;
        }
    }
    return 0;
}

// One payload of data records, whatever holds its bytes.
quint16 decodePayload(const quint8 *d, int size, const wmbus::DevStruct &dev, QDateTime &dateTime,
                      QVector<ValueStruct> &values, QVector<FlagStruct> &flags, QString *trace,
                      QVector<ValueStruct> &techValues)
{
    if (trace)
        trace->clear();
    dateTime = QDateTime();
    if (size < 3)
        return ErrUnexpectedEnd;
    Outputs out{dev, dateTime, values, flags, techValues, trace};
    return decodeRecords(d, size, out);
}

} // namespace

quint16 Ostrel::readDeviceFromArray(const QByteArray &bytes, wmbus::DevStruct &dev, QString &trace)
{
    return readDeviceFromArray(bytes, dev, &trace);
}

quint16 Ostrel::readDeviceFromArray(const QByteArray &bytes, wmbus::DevStruct &dev, QString *trace)
{
    if (trace)
        trace->clear();
    if (bytes.size() < 8)
        return ErrUnexpectedEnd;
    const auto *d = reinterpret_cast<const quint8 *>(bytes.constData());

    dev.manId = quint16(d[0] | d[1] << 8);
    if (trace)
        *trace += QLatin1String("   wmbManId: ") + Convert::intToHex(dev.manId, 4, true)
                  + QLatin1String(" (") + WMBus::wordToManId(dev.manId) + QLatin1String(")\n");
    if (!WMBus::itsCorrectManId(dev.manId))
        return ErrBadWmbMan;

    dev.identNum = quint32(d[2]) | quint32(d[3]) << 8 | quint32(d[4]) << 16 | quint32(d[5]) << 24;
    if (trace)
        *trace += QLatin1String("   wmbIdentNum: ") + Convert::intToHex(dev.identNum, 8) + QLatin1Char('\n');
    if (!WMBus::itsCorrectIdentNum(dev.identNum))
        return ErrBadWmbId;

    dev.version = d[6];
    dev.devType = d[7];
    if (trace) {
        *trace += QLatin1String("   wmbVer: ") + Convert::intToHex(dev.version, 2, true) + QLatin1Char('\n');
        *trace += QLatin1String("   wmbDevType: ") + Convert::intToHex(dev.devType, 2, true)
                  + QLatin1String(" - ") + WMBus::getDevTypeNameText(dev.devType) + QLatin1Char('\n');
    }
    return 0;
}

quint16 Ostrel::readValuesFromArray(const QByteArray &bytes, const wmbus::DevStruct &dev,
                                    QDateTime &dateTime, QVector<ValueStruct> &values,
                                    QVector<FlagStruct> &flags, QString &trace,
                                    QVector<ValueStruct> &techValues)
{
    return readValuesFromArray(bytes, dev, dateTime, values, flags, &trace, techValues);
}

quint16 Ostrel::readValuesFromArray(const QByteArray &bytes, const wmbus::DevStruct &dev,
                                    QDateTime &dateTime, QVector<ValueStruct> &values,
                                    QVector<FlagStruct> &flags, QString *trace,
                                    QVector<ValueStruct> &techValues)
{
    const quint16 rc = decodePayload(reinterpret_cast<const quint8 *>(bytes.constData()), bytes.size(), dev,
                                     dateTime, values, flags, trace, techValues);
    if (rc != 0)
        return rc;
    return records::sumTariffs(dev, values, trace);
}

quint16 Ostrel::readValuesFromByteVector(const QVector<quint8> &bytes, const wmbus::DevStruct &dev,
                                         QDateTime &dateTime, QVector<ValueStruct> &values,
                                         QVector<FlagStruct> &flags, QString &trace,
                                         QVector<ValueStruct> &techValues)
{
    return decodePayload(bytes.constData(), bytes.size(), dev, dateTime, values, flags, &trace, techValues);
}

int Ostrel::mostRecords(int size)
{
    return qMax(size, 0) / kMinRecord;
}

bool Ostrel::checkValueASCII(quint8 devType, const QString &valueText, const QString &unitText,
                             ValueStruct &value)
{
    QString number;
    QString unit = unitText.trimmed();
    if (!unit.isEmpty()) {
        number = valueText.trimmed();
    } else {
        const QStringList parts = valueText.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (parts.size() != 2)
            return false;
        number = parts.at(0);
        unit = parts.at(1);
    }
    if (number.isEmpty() || unit.isEmpty())
        return false;
    number.replace(QLatin1Char(','), QLatin1Char('.'));

    const AsciiUnit *found = nullptr;
    for (const AsciiUnit &u : kAsciiUnits) {
        const Qt::CaseSensitivity cs = u.anyCase ? Qt::CaseInsensitive : Qt::CaseSensitive;
        if (unit.compare(QLatin1String(u.text), cs) == 0) {
            found = &u;
            break;
        }
    }
    if (!found)
        return false;

    QString val;
    bool ok = false;
    const qint64 integer = number.toLongLong(&ok);
    if (ok) {
        val = QString::number(integer);
    } else {
        Convert::strToDouble(number, &ok);
        if (!ok)
            return false;
        val = number;
    }

    const quint16 ed = found->edId;
    quint16 title = 0;
    if (WMBus::itsElectroRes(devType) && (ed == 1 || ed == 2 || ed == 34 || ed == 42))
        title = 2;
    else if (WMBus::itsTeploRes(devType)
             && (ed == 5 || ed == 6 || ed == 7 || ed == 8 || ed == 9 || ed == 23 || ed == 35
                 || ed == 36))
        title = 4;
    else if ((WMBus::itsVodaRes(devType) || WMBus::itsGasRes(devType)) && (ed == 10 || ed == 11))
        title = 5;

    value.edId = ed;
    value.titleId = title;
    value.val = val;
    return true;
}

quint16 Ostrel::calcSummFromTarifs(const wmbus::DevStruct &dev, QVector<ValueStruct> &values,
                                   QString &trace)
{
    return records::sumTariffs(dev, values, &trace);
}

quint16 records::sumTariffs(const wmbus::DevStruct &dev, QVector<ValueStruct> &values, QString *trace)
{
    using Tr = Ostrel;
    static const quint16 mainTitles[] = {1, 2, 4, 5, 6, 44, 45, 46};
    for (const ValueStruct &v : values) {
        if (!v.val.startsWith(QLatin1Char('-')))
            continue;
        for (quint16 t : mainTitles) {
            if (v.titleId == t)
                return ErrBadReading;
        }
    }

    if (WMBus::itsElectroRes(dev.devType)) {
        QVector<const ValueStruct *> tariffs;
        for (const ValueStruct &v : values) {
            if (v.titleId != 1 && v.titleId != 2)
                continue;
            if (v.postfixNum == 0)
                return 0; // the meter sends its own total
            tariffs.append(&v);
        }
        if (tariffs.isEmpty())
            return 0;
        if (trace)
            *trace += Tr::tr("   Сумма показаний по тарифам...") + QLatin1Char('\n');
        const quint16 unit = tariffs.first()->edId;
        double sum = 0;
        int decimals = 2;
        for (const ValueStruct *t : tariffs) {
            ValueStruct converted = *t;
            if (!Ostrel::calcValueToEdId(unit, converted))
                return ErrBadNumber;
            bool ok = false;
            sum += Convert::strToDouble(converted.val, &ok);
            if (!ok)
                return ErrBadNumber;
            decimals = qMax(decimals, fractionDigits(converted.val));
        }
        ValueStruct total;
        total.titleId = 2;
        total.edId = unit;
        total.val = Convert::doubleToStr(sum, decimals);
        values.append(total);
        if (trace)
            *trace += QLatin1String("   ") + Ostrel::getValueStr(dev.devType, total) + QLatin1Char('\n');
        return 0;
    }

    if (WMBus::itsTeploRes(dev.devType)) {
        QVector<const ValueStruct *> pipes;
        for (const ValueStruct &v : values) {
            if (v.titleId != 4 && v.titleId != 1)
                continue;
            if (v.postfixNum == 0)
                return 0;
            if (!pipes.isEmpty() && pipes.first()->prefixNum != v.prefixNum)
                return 0;
            pipes.append(&v);
        }
        if (pipes.isEmpty())
            return 0;
        if (trace)
            *trace += Tr::tr("   Расчет тепловой энергии...") + QLatin1Char('\n');
        // Every pipe must hold a number, whatever the others hold.
        const ValueStruct *positive = nullptr;
        int positives = 0;
        for (const ValueStruct *p : pipes) {
            bool ok = false;
            const double v = Convert::strToDouble(p->val, &ok);
            if (!ok)
                return ErrBadNumber;
            if (v > 0) {
                ++positives;
                positive = p;
            }
        }
        if (positives > 1)
            return 0; // heat flows in more than one pipe: no total to make
        ValueStruct total;
        total.titleId = 4;
        total.prefixNum = pipes.first()->prefixNum;
        if (positive) {
            total.edId = positive->edId;
            total.val = Convert::doubleToStr(Convert::strToDouble(positive->val),
                                             qMax(2, fractionDigits(positive->val)));
        } else {
            total.edId = pipes.first()->edId;
            total.val = Convert::doubleToStr(0, 2);
        }
        values.append(total);
        if (trace)
            *trace += QLatin1String("   ") + Ostrel::getValueStr(dev.devType, total) + QLatin1Char('\n');
    }
    return 0;
}

void Ostrel::saveErrorVIFToTech(const QString &valueText, const QByteArray &vib,
                                QVector<ValueStruct> &techValues)
{
    records::saveUnknownVib(valueText, Bytes::of(vib), techValues);
}

void records::saveUnknownVib(QStringView valueText, Bytes vib, QVector<ValueStruct> &techValues)
{
    ValueStruct unknown;
    unknown.titleId = 48;
    unknown.val.resize(2 + 2 * vib.size); // "0x" and the bytes in their order
    QChar *out = unknown.val.data();
    *out++ = QLatin1Char('0');
    *out++ = QLatin1Char('x');
    for (int i = 0; i < vib.size; ++i) {
        *out++ = QLatin1Char(kHexDigits[vib[i] >> 4]);
        *out++ = QLatin1Char(kHexDigits[vib[i] & 0x0F]);
    }
    techValues.append(std::move(unknown));
    if (!valueText.isEmpty()) {
        ValueStruct text;
        text.val = valueText.toString();
        techValues.append(std::move(text));
    }
}

} // namespace ostrel
