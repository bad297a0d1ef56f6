#pragma once
// Framing of the uplinks a LoRaWAN network server posts with "importtarsa":
// each block is L (16-bit), DevEUI, AppEUI, reception time (milliseconds since
// 1970 UTC), the device's payload and a CRC-16 of the L bytes after the length.
// All numbers little-endian except the CRC, which is sent most significant byte
// first (or swapped by some senders).
#include <QByteArray>
#include <QDateTime>

#include "metering/wmbus.h"

namespace kvel {

// One block as read from "DATA"; what is filled depends on how far it got.
struct LoRaUplink
{
    wmbus::FramedBlock frame;  // length, where the next block starts, CRC
    quint64 devEui = 0;
    quint64 appEui = 0;
    QDateTime received;      // UTC
    QByteArray payload;
};

class LoRaFrame
{
public:
    // Length field, DevEUI, AppEUI and reception time.
    static constexpr int headerSize = 26;
    // L covers at least DevEUI, AppEUI and time.
    static constexpr int minLength = 24;

    // Reads the block at `pos` of `data`. The block's code:
    //  0    good: every field of `out` is set;
    //  161  headerSize bytes or fewer remain (nothing read but `frame.next`);
    //  167  L below minLength or the block runs past the end (`frame.length`, `frame.next`);
    //  162  CRC wrong in both byte orders (also the CRCs of `frame`);
    //  192  reception time not a date of years 1 to 9999 (also DevEUI and AppEUI).
    // 161 and 167 end the parsing; 162 and 192 skip the block.
    // Never reads outside `data`.
    static quint16 readBlock(const QByteArray &data, int pos, LoRaUplink &out);
};

} // namespace kvel
