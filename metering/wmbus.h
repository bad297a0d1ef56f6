#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QString>
#include <QVariant>
#include <QVector>

namespace wmbus {

#pragma pack(push, 1)
// Address of a wireless M-Bus device, in the field order of the device table.
struct DevStruct
{
    quint32 identNum = 0; // eight BCD digits
    quint16 manId = 0;    // three letters of five bits, first letter in bits 10-14
    quint8 version = 0;
    quint8 devType = 0;   // EN 13757-3 device type
};
#pragma pack(pop)
static_assert(sizeof(DevStruct) == 8, "DevStruct must stay 8 bytes");

// One block of a framed packet: a 16-bit little-endian length L, L bytes, and the
// CRC-16 of those L bytes, most significant byte first.
struct FramedBlock
{
    int length = 0;      // L
    int next = 0;        // where the next block starts: L + 4 bytes on
    quint16 crcRead = 0; // as sent
    quint16 crcCalc = 0; // byte-exchanged when only that form matches what was sent
};

// Link-layer helpers of wireless M-Bus (EN 13757-4) and device address checks.
class WMBus
{
    Q_DECLARE_TR_FUNCTIONS(QObject)

public:
    // CRC-16/EN-13757 (poly 0x3D65, init 0, MSB first, inverted).
    // count 0 runs to the last byte; a range past the end is cut to the data.
    static quint16 crc16(const QVector<quint8> &data, int start = 0, int count = 0);
    static quint16 crc16(const QByteArray &data, int start = 0, int count = 0);
    static quint16 crc16(const quint8 *data, int count);

    static QString wordToManId(quint16 manId);
    static quint16 manIdToWord(const QString &manId);
    static bool itsCorrectManId(const QString &manId);
    static bool itsCorrectManId(quint16 manId);

    static bool itsCorrectIdentNum(const QString &identNum);
    static bool itsCorrectIdentNum(quint32 identNum);
    static QString getIdentNumText(const QVariant &identNum);

    // The database keeps the eight BCD digits of an identification number as
    // the decimal number they read as (0x12345678 is 12345678).
    // -1 when a nibble is above 9.
    static qint64 identNumToDecimal(quint32 identNum);
    // False when the number is not from 0 to 99999999.
    static bool identNumFromDecimal(qint64 number, quint32 &identNum);
    // The whole address as one number, manufacturer, device type and version
    // above the identification number: the lock key of one address.
    static qint64 addressKey(const DevStruct &dev);

    static QString getDevTypeNameText(quint8 devType);

    // Resource classes of device types.
    static bool itsVodaRes(quint8 devType);
    static bool itsGasRes(quint8 devType);
    static bool itsElectroRes(quint8 devType);
    static bool itsTeploRes(quint8 devType);
    static bool itsCompositeRes(quint8 devType);

    // Frame format A: first block 10 bytes, further blocks up to 16, each with a CRC.
    static int calcFullPacketLen(quint8 lField);
    static int calcBlockCount(quint8 lField);
    static int calcLastBlockLen(quint8 lField);

    // Reads the block at pos of a framed packet, accepting a length L of at least
    // minLength. 0, or 161 when fewer than minLeft bytes are left, 167 when L is too
    // small or the block runs past the end (length is set), 162 when the CRC differs
    // in both byte orders. next is at most the end of the data.
    static quint16 readFramedBlock(const QByteArray &data, int pos, int minLeft, int minLength,
                                   FramedBlock &block);
};

} // namespace wmbus
