// Arbitrary bytes as the "DATA" of three concentrator requests: the status
// packet of "devstat", the signal-strength blocks of "rssival" and the
// registration entries of "devadd", each read by its parser without a database;
// and the counts of blocks that bound a request, against the walks they stand for.

#include <cstddef>
#include <cstdint>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QVector>

#include "device_api/device_packets.h"
#include "metering/wmbus.h"

using kvel::DevicePackets;

namespace {

void statusPacket(const QByteArray &input)
{
    kvel::StatusPacket packet;
    const quint16 code = DevicePackets::readStatusPacket(input, packet);
    switch (code) {
    case 0:
        if (packet.values.size() != 6 || !packet.time.isValid() || packet.time.timeSpec() != Qt::UTC)
            __builtin_trap();
        break;
    case 14: case 15: case 158: case 159: case 160: case 161: case 162:
        break;
    default:
        __builtin_trap();
    }
}

void signalBlocks(const QByteArray &input)
{
    QVector<kvel::SignalBlock> blocks;
    int rest = -1;
    const quint16 code = DevicePackets::readSignalBlocks(input, blocks, rest);
    const int size = input.size();
    if ((code == 0) != (size >= DevicePackets::signalBlockSize) || rest != size % DevicePackets::signalBlockSize)
        __builtin_trap();
    if (blocks.size() != (code == 0 ? size / DevicePackets::signalBlockSize : 0))
        __builtin_trap();
    if (code == 0 && blocks.size() != DevicePackets::signalBlockCount(input))
        __builtin_trap();
    for (int i = 0; i < blocks.size(); ++i) {
        const kvel::SignalBlock &block = blocks.at(i);
        if (block.bytes != input.mid(i * DevicePackets::signalBlockSize, DevicePackets::signalBlockSize))
            __builtin_trap();
        const QJsonArray json =
            QJsonDocument::fromJson(DevicePackets::signalBlockJson(block.bytes).toUtf8()).array();
        if (json.size() != DevicePackets::signalBlockSize)
            __builtin_trap();
        for (int b = 0; b < json.size(); ++b)
            if (json.at(b).toInt(-1) != int(quint8(block.bytes.at(b))))
                __builtin_trap();
    }
}

void registrationEntries(const QByteArray &input)
{
    QVector<kvel::RegistrationEntry> entries;
    const quint16 code = DevicePackets::readRegistrationEntries(input, entries);
    const int size = input.size();
    const int whole = DevicePackets::registrationEntrySize;
    if ((code == 0) != (size >= whole))
        __builtin_trap();
    if (entries.size() != (code == 0 ? (size + whole - 1) / whole : 0))
        __builtin_trap();
    if (code == 0 && entries.size() != DevicePackets::registrationEntryCount(input))
        __builtin_trap();
    for (int i = 0; i < entries.size(); ++i) {
        const quint16 entryCode = entries.at(i).code;
        const bool shortRest = (i + 1) * whole > size;
        if (shortRest != (entryCode == 161) || (entryCode != 0 && entryCode != 14 && entryCode != 15 && !shortRest))
            __builtin_trap();
        const QString text = DevicePackets::entryCodeText(entryCode);
        if (text.size() != (entryCode < 256 ? 2 : 4) || text.toUInt(nullptr, 16) != entryCode)
            __builtin_trap();
    }
}

// The blocks counted by their lengths are those the commands start walking with
// the whole block reader: "devval" goes on after a length too small,
// "importtarsa" stops there. The records counted are those the bytes after the
// address or the uplink's header of each block it reads whole may hold.
void framedBlockCounts(const QByteArray &input)
{
    for (const bool badLengthEnds : {false, true}) {
        const int minLeft = badLengthEnds ? 27 : 13;
        const int minLength = badLengthEnds ? 24 : 11;
        const int headerSize = badLengthEnds ? 24 : 8;
        int walked = 0;
        int records = 0;
        int pos = 0;
        while (pos < input.size()) {
            ++walked;
            wmbus::FramedBlock block;
            const quint16 code = wmbus::WMBus::readFramedBlock(input, pos, minLeft, minLength, block);
            if (code == 161 || (code == 167 && badLengthEnds))
                break;
            if (code != 167)
                records += ostrel::Ostrel::mostRecords(block.length - headerSize);
            pos = block.next;
        }
        if (DevicePackets::countFramedBlocks(input, minLeft, minLength, badLengthEnds) != walked
            || DevicePackets::countFramedRecords(input, minLeft, minLength, badLengthEnds, headerSize) != records)
            __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A copy of exactly the input length: a read past the end is a sanitizer report.
    const QByteArray input(reinterpret_cast<const char *>(data), int(size));
    statusPacket(input);
    signalBlocks(input);
    registrationEntries(input);
    framedBlockCounts(input);
    // Any 16-bit code has its text.
    if (size >= 2)
        DevicePackets::entryCodeText(quint16(data[0] | data[1] << 8));
    return 0;
}
