// Arbitrary LoRa payloads through the parse step of every payload format. The
// first byte picks the format (its value modulo 10) and the device type of the
// row; the rest is the payload. Each payload is parsed twice: at a fixed time,
// and at the meter's own clock, so that the readings are built and accepted too.
//
// Seed corpus: payloads built by hand from the layouts, one or two per format.

#include <cstddef>
#include <cstdint>
#include <iterator>

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QVector>

#include "device_api/lora_kit.h"
#include "metering/ostrel_global.h"

namespace {

using kvel::LoRaPayload;
using kvel::LoRaReadout;

void check(const LoRaReadout &r, const QDateTime &now)
{
    if (r.store && (r.code != 0 || kvel::Api::readingTimeCode(r.time, now) != 0))
        __builtin_trap(); // only a reading of the window is stored
    if (r.store && r.time.timeSpec() != Qt::UTC)
        __builtin_trap();
    for (const ostrel::ValueStruct &v : r.values + r.techValues + r.inputs)
        if (v.val.isEmpty())
            __builtin_trap(); // every reading has its number text
}

template <typename Parse>
void twice(Parse parse)
{
    const QDateTime fixed = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
    const LoRaReadout first = parse(fixed);
    check(first, fixed);
    if (first.time.isValid()) {
        const QDateTime own = first.time.addSecs(60);
        check(parse(own), own);
    }
}

// The values and flags of a block of records.
int records(const QByteArray &block, const wmbus::DevStruct &dev)
{
    QDateTime time;
    QVector<ostrel::ValueStruct> values, tech;
    QVector<ostrel::FlagStruct> flags;
    QString trace;
    ostrel::Ostrel::readValuesFromArray(block, dev, time, values, flags, trace, tech);
    return values.size() + tech.size() + flags.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // A copy of exactly the payload's length: a read past the end is a sanitizer report.
    const QByteArray payload(reinterpret_cast<const char *>(data + 1), int(size - 1));
    wmbus::DevStruct dev;
    dev.manId = 0x4614;
    dev.identNum = 12345678;
    dev.devType = data[0];

    switch (data[0] % 10) {
    case 1:
        records(payload, dev);
        break;
    case 2: {
        const kvel::LoRaChannelSplit split = LoRaPayload::wmbusChannels(payload);
        int total = 0;
        int decoded = 0;
        for (const QByteArray &block : split.blocks) {
            total += block.size();
            decoded += records(block, dev);
        }
        if (total > payload.size() || (split.code != 0 && total != 0))
            __builtin_trap(); // blocks only drop bytes, and a refused payload keeps none
        // Split by channel, the payload's records stay within the bound counted
        // on its bytes: at most two values or flags a record and a sum a block.
        if (decoded > 2 * ostrel::Ostrel::mostRecords(payload.size()) + int(std::size(split.blocks)))
            __builtin_trap();
        break;
    }
    case 3:
    case 5:
        twice([&](const QDateTime &now) { return LoRaPayload::varno(payload, now); });
        break;
    case 4:
        twice([&](const QDateTime &now) { return LoRaPayload::selvin(payload, dev, now); });
        break;
    case 6:
        twice([&](const QDateTime &now) { return LoRaPayload::luremWater(payload, dev, now); });
        break;
    case 7:
        twice([&](const QDateTime &now) { return LoRaPayload::dorvan(payload, dev, now); });
        break;
    case 8:
        twice([&](const QDateTime &now) { return LoRaPayload::luremGas(payload, dev, now); });
        break;
    case 9:
        twice([&](const QDateTime &now) { return LoRaPayload::talu(payload, dev, now); });
        break;
    default:
        break;
    }
    return 0;
}
