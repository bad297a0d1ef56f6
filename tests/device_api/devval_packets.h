#pragma once
// Builds what a meter or a concentrator posts with "devval": EN 13757-3 data
// records, the 8-byte address and the framing (little-endian length, CRC); the
// CRC and the multipart body are in common/frames.h. Written from the
// standards, independently of the program.
#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>

#include "common/frames.h"

namespace packets {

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

// One block: L (little-endian), address and records, CRC of those L bytes.
inline QByteArray block(const QByteArray &address, const QByteArray &records, Crc crc = Crc::MsbFirst)
{
    const QByteArray body = address + records;
    return littleEndian(quint64(body.size()), 2) + body + crcBytes(body, crc);
}

} // namespace packets
