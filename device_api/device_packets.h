#pragma once
// Byte layouts of three concentrator requests, read without the database:
// the status packet ("devstat"), signal-strength blocks ("rssival") and
// registration entries ("devadd"). The handlers log and store what these give.
// Also the count of framed blocks ("devval", "importtarsa") and of the records
// they may hold, by their lengths alone.
#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVector>

#include "metering/ostrel_global.h"
#include "metering/wmbus.h"

namespace kvel {

// A concentrator's own state, as far as the checks got.
struct StatusPacket
{
    QStringList trace;                    // information lines, in the order of the checks
    QDateTime time;                       // the concentrator's clock as written, marked UTC, not converted
    wmbus::DevStruct dev;                 // the concentrator's address
    QVector<ostrel::ValueStruct> values;  // titles 24, 25, 18, 20, 19, 22
};

// One 20-byte signal-strength block.
struct SignalBlock
{
    QByteArray bytes;
    quint16 addressCode = 0;  // 0 when bytes 4 to 11 are a valid address
    wmbus::DevStruct dev;
};

// One announced address: its code so far and the address read.
struct RegistrationEntry
{
    quint16 code = 0;  // 0, 14, 15, or 161 for a short rest
    wmbus::DevStruct dev;
    QString trace;     // the address parser's trace
};

class DevicePackets
{
    Q_DECLARE_TR_FUNCTIONS(DevicePackets)

public:
    static constexpr int statusPacketSize = 26;
    static constexpr int statusBodyLength = 22;
    static constexpr int signalBlockSize = 20;
    static constexpr int signalAddressOffset = 4;
    static constexpr int registrationEntrySize = 8;

    // Checks in this order: 161 (size or length field), 162 (CRC in both byte
    // orders), 158 (date or time), 159 (model), 14 (manufacturer letters), 15
    // (identification not BCD), 160 (status). Bytes past 26 are ignored.
    static quint16 readStatusPacket(const QByteArray &data, StatusPacket &packet);

    // Whole blocks in order; `rest` bytes after the last one are left over.
    // 161 (no blocks) when shorter than one block.
    static quint16 readSignalBlocks(const QByteArray &data, QVector<SignalBlock> &blocks, int &rest);
    // The block's bytes as a compact JSON array of numbers 0..255.
    static QString signalBlockJson(const QByteArray &block);

    // One entry per 8 bytes, and one of code 161 for a shorter rest, which ends
    // the list. 161 (no entries) when shorter than one entry.
    static quint16 readRegistrationEntries(const QByteArray &data, QVector<RegistrationEntry> &entries);
    // Four upper-case hex digits without the leading "00" pairs while more than
    // two digits remain: 0 -> "00", 107 -> "6B", 0x1A2 -> "01A2".
    static QString entryCodeText(quint16 code);

    // The blocks a command starts on `data` framed as L (16-bit little-endian),
    // L bytes and a 2-byte CRC, walked by the length fields only (no CRC, no
    // decoding): a rest of fewer than `minLeft` bytes is a block that ends the
    // walk, as is one running past the end; one whose L is below `minLength`
    // ends it when `badLengthEnds`, else the walk goes on after it.
    static int countFramedBlocks(const QByteArray &data, int minLeft, int minLength, bool badLengthEnds);
    // The most data records the blocks of that walk can hold: Ostrel::mostRecords
    // of L - `headerSize` for each block of an L of at least `minLength` that lies
    // within `data`. Counted without decoding; whatever a block's format, the
    // records decoded from it are not more.
    static int countFramedRecords(const QByteArray &data, int minLeft, int minLength, bool badLengthEnds,
                                  int headerSize);
    // Entries of "devadd" (a shorter rest is one) and whole blocks of "rssival".
    static int registrationEntryCount(const QByteArray &data);
    static int signalBlockCount(const QByteArray &data);
};

} // namespace kvel
