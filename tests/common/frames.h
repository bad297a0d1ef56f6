#pragma once
// Pieces every framed device request of the tests shares: the wireless M-Bus
// CRC-16, little-endian fields and the multipart body that carries "DATA".
// Written from the standards, independently of the program.
#include <QByteArray>
#include <QList>
#include <QPair>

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

// How a block's CRC is written: as the program expects it, swapped, or wrong in both orders.
enum class Crc { MsbFirst, LsbFirst, Wrong };

// The CRC of `body` in the form asked for.
inline QByteArray crcBytes(const QByteArray &body, Crc crc)
{
    quint16 sum = crc16(body);
    // One byte changed: no CRC equals its own swap with a single byte flipped,
    // so the block fails in both orders whatever its sum.
    if (crc == Crc::Wrong)
        sum ^= 0x0100;
    if (crc == Crc::LsbFirst)
        return littleEndian(sum, 2);
    return QByteArray(1, char(sum >> 8)) + char(sum & 0xFF);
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
