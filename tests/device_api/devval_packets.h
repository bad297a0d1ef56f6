#pragma once
// Builds what a meter or a concentrator posts with "devval": EN 13757-3 data
// records, the 8-byte address, the framing (little-endian length, CRC) and the
// multipart body. Written from the standards, independently of the program.
#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>

namespace packets {

// CRC-16 of EN 13757-4: polynomial 0x3D65, initial 0, MSB first, result inverted.
inline quint16 crc16(const QByteArray &data)
{
    quint16 crc = 0;
    for (const char c : data) {
        crc ^= quint16(quint8(c)) << 8;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? quint16((crc << 1) ^ 0x3D65) : quint16(crc << 1);
    }
    return quint16(~crc);
}

inline QByteArray littleEndian(quint64 value, int bytes)
{
    QByteArray out;
    for (int i = 0; i < bytes; ++i)
        out.append(char((value >> (8 * i)) & 0xFF));
    return out;
}

// Manufacturer letters, identification number as eight BCD digits (0x12345678
// is the number 12345678), version, device type.
inline QByteArray address(const char *man, quint32 identBcd, quint8 version, quint8 devType)
{
    const quint16 word = quint16(((man[0] - 64) << 10) | ((man[1] - 64) << 5) | (man[2] - 64));
    return littleEndian(word, 2) + littleEndian(identBcd, 4) + char(version) + char(devType);
}

// Date and time, type I (6 bytes): seconds precision; the time is taken as UTC.
inline QByteArray dateTimeRecord(const QDateTime &time)
{
    const QDateTime t = time.toUTC();
    const quint64 year = quint64(t.date().year() % 100);
    const quint64 bits = quint64(t.time().second()) | quint64(t.time().minute()) << 8
                         | quint64(t.time().hour()) << 16 | quint64(t.date().day()) << 24
                         | (year & 0x07) << 29 | quint64(t.date().month()) << 32 | (year >> 3) << 36;
    return QByteArray("\x06\x6D", 2) + littleEndian(bits, 6);
}

// Volume in litres (VIF 0x13: m³ with three decimals), 32-bit integer.
inline QByteArray volumeRecord(quint32 litres)
{
    return QByteArray("\x04\x13", 2) + littleEndian(litres, 4);
}

// Manufacturer-specific count on input 1, 2 or 3 (subunit in the DIFE).
inline QByteArray pulseRecord(int input, quint32 count)
{
    return QByteArray(1, char(0x84)) + char(input << 4) + char(0x7F) + littleEndian(count, 4);
}

// Error flags (VIF 0xFD, VIFE 0x17), 16-bit field.
inline QByteArray flagsRecord(quint16 field)
{
    return QByteArray("\x02\xFD\x17", 3) + littleEndian(field, 2);
}

// A record whose three-byte VIB no table knows: kept as technical values.
inline QByteArray unknownRecord(quint8 value)
{
    return QByteArray("\x01\x93\x80\x01", 4) + char(value);
}

enum class Crc { MsbFirst, LsbFirst, Wrong };

// One block: L (little-endian), address and records, CRC of those L bytes.
inline QByteArray block(const QByteArray &address, const QByteArray &records, Crc crc = Crc::MsbFirst)
{
    const QByteArray body = address + records;
    quint16 sum = crc16(body);
    if (crc == Crc::Wrong)
        sum ^= 0x0101;
    QByteArray out = littleEndian(quint64(body.size()), 2) + body;
    if (crc == Crc::LsbFirst)
        out += littleEndian(sum, 2);
    else
        out += char(sum >> 8) + QByteArray(1, char(sum & 0xFF));
    return out;
}

// multipart/form-data: text parts in order, then "DATA" as a byte part.
struct Form
{
    QList<QPair<QByteArray, QByteArray>> texts;
    QByteArray data;
    bool withData = true;

    static QByteArray boundary() { return QByteArrayLiteral("----devvalTestBoundary7MA4YWxkTrZu0gW"); }
    QByteArray contentType() const { return "multipart/form-data; boundary=" + boundary(); }
    QByteArray body() const
    {
        QByteArray out;
        for (const auto &part : texts)
            out += "--" + boundary() + "\r\nContent-Disposition: form-data; name=\"" + part.first + "\"\r\n\r\n"
                   + part.second + "\r\n";
        if (withData)
            out += "--" + boundary()
                   + "\r\nContent-Disposition: form-data; name=\"DATA\"; filename=\"data.bin\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n"
                   + data + "\r\n";
        return out + "--" + boundary() + "--\r\n";
    }
};

} // namespace packets
