#ifndef VELK_CONVERT_H
#define VELK_CONVERT_H

// Conversions between numbers, hex, BCD, dates and text. Stateless: every
// function depends only on its arguments (except changeDecimalSeparator with a
// null separator and strToDateTime, which use the machine's locale and zone).
// Failures give a default value or an empty text, never an exception.

#include <QByteArray>
#include <QChar>
#include <QDateTime>
#include <QJsonValue>
#include <QString>
#include <QtGlobal>

#include <limits>
#include <type_traits>

namespace velk {

// Memory order of the four bytes of a 32-bit value, bytes named 0 (least
// significant) to 3. Any other value behaves as LittleEndian.
enum byteSequence {
    seqLittleEndian = 0, // 0 1 2 3
    seqBigEndian = 1,    // 3 2 1 0
    seqWordSwap = 2,     // 2 3 0 1
    seqByteSwap = 3      // 1 0 3 2
};

class Convert
{
public:
    // ---- hex and decimal text ------------------------------------------------

    // Upper-case hex digits, left-padded with '0' to len and cut to the LAST len
    // digits (0x1234, 2 -> "34"); len 0 gives no digits, a negative len keeps all.
    // A signed value is written as the unsigned value of its bits.
    template <typename T, typename = std::enable_if_t<std::is_integral<T>::value>>
    static QString intToHex(T value, int len = int(2 * sizeof(T)), bool withPrefix = false)
    {
        using U = std::make_unsigned_t<T>;
        return hexText(quint64(U(value)), len, withPrefix);
    }

    // Decimal text left-padded with '0' to at least len digits; never cut.
    // (A negative value of a signed type keeps its '-' in front of the padding.)
    template <typename T, typename = std::enable_if_t<std::is_integral<T>::value>>
    static QString intToTextZero(T value, int len)
    {
        if constexpr (std::is_signed<T>::value) {
            if (value < 0)
                return QLatin1Char('-') + decText(quint64(0) - quint64(value), len);
        }
        return decText(quint64(value), len);
    }

    // Low and high halves.
    static quint8 lo(quint16 value) { return quint8(value & 0xFFu); }
    static quint16 lo(quint32 value) { return quint16(value & 0xFFFFu); }
    static quint32 lo(quint64 value) { return quint32(value & 0xFFFFFFFFu); }
    static quint8 hi(quint16 value) { return quint8(value >> 8); }
    static quint16 hi(quint32 value) { return quint16(value >> 16); }
    static quint32 hi(quint64 value) { return quint32(value >> 32); }

    // Full byte swap.
    static quint16 reverse(quint16 value);
    static quint32 reverse(quint32 value);
    static quint64 reverse(quint64 value);

    // The number in text (trimmed; "0x"/"0X" prefix = hex when the text is
    // longer than two characters), or def when the text is not completely a
    // number of the type's width. The 8-bit forms read a 32-bit integer and keep
    // its low byte ("300" -> 44, "-1" -> 255 / -1).
    template <typename T, typename = std::enable_if_t<std::is_integral<T>::value>>
    static T strToIntDef(const QString& text, T def)
    {
        bool ok = false;
        if constexpr (sizeof(T) == 1) {
            const qint64 v = parseSigned(text, &ok);
            if (!ok || v < std::numeric_limits<qint32>::min() || v > std::numeric_limits<qint32>::max())
                return def;
            return T(quint8(quint64(v) & 0xFFu));
        } else if constexpr (std::is_signed<T>::value) {
            const qint64 v = parseSigned(text, &ok);
            if (!ok || v < qint64(std::numeric_limits<T>::min()) || v > qint64(std::numeric_limits<T>::max()))
                return def;
            return T(v);
        } else {
            const quint64 v = parseUnsigned(text, &ok);
            if (!ok || v > quint64(std::numeric_limits<T>::max()))
                return def;
            return T(v);
        }
    }

    // POSIX-locale number; 0 (and *ok false) when the text is not a number.
    static double strToDouble(const QString& text, bool* ok = nullptr);

    // Fixed notation with exactly precision decimals, no group separators;
    // NaN -> "NaN", either infinity -> "Inf".
    static QString doubleToStr(double value, int precision);

    // ---- BCD -------------------------------------------------------------------

    // Decimal digits read as hex digits (1234 -> 0x1234); a negative value is
    // 'F' followed by the digits of its magnitude (-5 -> 0xF5). Digits that do
    // not fit the width are cut from the left.
    template <typename T, typename = std::enable_if_t<std::is_integral<T>::value>>
    static std::make_unsigned_t<T> bcdEncode(T value)
    {
        using U = std::make_unsigned_t<T>;
        bool negative = false;
        if constexpr (std::is_signed<T>::value)
            negative = value < 0;
        const quint64 magnitude = negative ? quint64(0) - quint64(value) : quint64(value);
        return U(bcdBits(magnitude, negative));
    }

    // The BCD code as a plain number (0x0123 -> 123); a nibble above 9 fails
    // (result 0, *ok false).
    template <typename T, typename = std::enable_if_t<std::is_integral<T>::value>>
    static std::make_unsigned_t<T> bcdDecodeUnsigned(T code, bool* ok = nullptr)
    {
        using U = std::make_unsigned_t<T>;
        return U(bcdUnsigned(quint64(U(code)), int(2 * sizeof(T)), ok));
    }

    // As bcdDecodeUnsigned, but a leading 'F' nibble (after leading zeros) is a
    // minus sign (0xF5 -> -5).
    template <typename T, typename = std::enable_if_t<std::is_integral<T>::value>>
    static std::make_signed_t<T> bcdDecode(T code, bool* ok = nullptr)
    {
        using U = std::make_unsigned_t<T>;
        return std::make_signed_t<T>(bcdSigned(quint64(U(code)), int(2 * sizeof(T)), ok));
    }

    // ---- checks and text -----------------------------------------------------

    static bool isHex(const QString& text);
    static bool isHex(const QByteArray& text);
    static bool isASCII(unsigned char c) { return c >= 32 && c <= 126; }
    static bool isASCII(signed char c) { return c >= 32 && c <= 126; }
    static bool isASCII(char c) { return c >= 32 && c <= 126; }

    static QString endLineToHTML(const QString& text);
    static QString encodeXMLText(const QString& text);
    static QString decodeXMLText(const QString& text);
    // A null separator means the default locale's decimal separator.
    static QString changeDecimalSeparator(const QString& text, QChar separator = QChar());
    // Moves the decimal point of a number held as text, without rounding:
    // "12345", 2 -> "123.45"; "12.345", -2 -> "1234".
    static QString updatePrecise(const QString& text, int precision);
    // Replaces every kind of line end by lineEnd.
    static QString changeLineFit(const QString& text, const QString& lineEnd);

    // CRC-16/MODBUS; with straight false the two bytes of the result are swapped.
    static quint16 generateCrc(const QByteArray& data, bool straight = true);

    // 1536 -> "1K"; and back: "2M" -> 2097152.
    static QString strFileSize(qint64 size);
    static qint64 fileSize(const QString& text);

    static QString jsonToString(const QJsonValue& value);

    // ---- bytes -----------------------------------------------------------------

    // Two-digit hex pairs; forward false appends them from the last to the first.
    static QByteArray convToByteArray(const QString& hexText, bool forward);
    static QByteArray convToByteArray(quint8 value, bool forward = true);
    // bigEndian false: low byte then high byte.
    static QByteArray convToByteArray(quint16 value, bool bigEndian);
    static QByteArray convToByteArray(quint32 value, byteSequence sequence);
    // 0 when fewer than four bytes are given.
    static quint32 toQuint32(const QByteArray& data, byteSequence sequence);
    static float toFloat32(const QByteArray& data, byteSequence sequence);

    // EN 13757-3 date/time types F (4 bytes) and I (6 bytes), least significant
    // byte first. The seconds forms take UTC date and time.
    static QByteArray toDateTimeWmbus32(const QDateTime& dateTime);
    static QByteArray toDateTimeWmbus32(qint64 secsSinceEpoch);
    static QByteArray toDateTimeWmbus48(const QDateTime& dateTime);
    static QByteArray toDateTimeWmbus48(qint64 secsSinceEpoch);

    // "yyyy-MM-dd HH:mm[:ss]" or "dd.MM.yyyy HH:mm[:ss]" ('T' may separate the
    // two) in local time; years 1..999 get 2000 added. Anything else gives
    // noDateTime().
    static QDateTime strToDateTime(const QString& text);
    // One millisecond before the epoch, UTC: the "no date" value.
    static QDateTime noDateTime();

private:
    static QString hexText(quint64 bits, int len, bool withPrefix);
    static QString decText(quint64 value, int len);
    static qint64 parseSigned(const QString& text, bool* ok);
    static quint64 parseUnsigned(const QString& text, bool* ok);
    static quint64 bcdBits(quint64 magnitude, bool negative);
    static quint64 bcdUnsigned(quint64 code, int digits, bool* ok);
    static qint64 bcdSigned(quint64 code, int digits, bool* ok);
};

} // namespace velk

#endif // VELK_CONVERT_H
