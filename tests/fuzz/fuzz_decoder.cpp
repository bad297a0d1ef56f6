// Arbitrary wireless M-Bus application data through the record decoder. The first
// 8 bytes, when present, are the device address (its device type and manufacturer
// select rules of the tables); the rest are the data records. The same bytes are
// also read as a framed "DATA" parameter, block by block, as devval reads it. The
// address and the records are decoded once more without a trace, which must give
// the same.
//
// Seed corpus: real telegrams (address + records) from the test suites of
// rscada/libmbus (BSD-3-Clause) and lvogt/wireless-mbus-parser (MIT).

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QVector>

#include "foundation/http_server.h"
#include "metering/ostrel_global.h"
#include "metering/wmbus.h"

namespace {

bool sameValues(const QVector<ostrel::ValueStruct> &a, const QVector<ostrel::ValueStruct> &b)
{
    if (a.size() != b.size())
        return false;
    for (int i = 0; i < a.size(); ++i) {
        if (a[i].edId != b[i].edId || a[i].titleId != b[i].titleId || a[i].val != b[i].val
            || a[i].prefixNum != b[i].prefixNum || a[i].postfixNum != b[i].postfixNum)
            return false;
    }
    return true;
}

bool sameFlags(const QVector<ostrel::FlagStruct> &a, const QVector<ostrel::FlagStruct> &b)
{
    if (a.size() != b.size())
        return false;
    for (int i = 0; i < a.size(); ++i) {
        if (a[i].errorCode != b[i].errorCode || a[i].prefixNum != b[i].prefixNum
            || a[i].postfixNum != b[i].postfixNum)
            return false;
    }
    return true;
}

// Every text is one a database may store: no NUL, no lone surrogate.
bool cleanTexts(const QVector<ostrel::ValueStruct> &values)
{
    for (const ostrel::ValueStruct &value : values)
        if (!velk::HttpServer::isCleanText(value.val))
            return false;
    return true;
}

// Every block's bounds lie inside the data, and the walk always moves on.
void walkBlocks(const QByteArray &input, int minLeft, int minLength)
{
    int pos = 0;
    while (pos < input.size()) {
        wmbus::FramedBlock block;
        const quint16 code = wmbus::WMBus::readFramedBlock(input, pos, minLeft, minLength, block);
        if (block.next > input.size() || (code != 161 && block.next <= pos))
            __builtin_trap();
        if (code == 0 && (block.length < minLength || pos + block.length + 4 != block.next))
            __builtin_trap();
        if (code == 161)
            break;
        pos = block.next;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Copies of exactly the input length: a read past the end is a sanitizer report.
    const QByteArray input(reinterpret_cast<const char *>(data), int(size));
    walkBlocks(input, 13, 11);
    walkBlocks(input, 4, 0);
    wmbus::DevStruct dev;
    QString trace;
    QByteArray records = input;
    if (input.size() >= 8) {
        const quint16 addressCode = ostrel::Ostrel::readDeviceFromArray(input.left(8), dev, trace);
        wmbus::DevStruct plainDev;
        if (ostrel::Ostrel::readDeviceFromArray(input.left(8), plainDev, nullptr) != addressCode
            || std::memcmp(&plainDev, &dev, sizeof dev) != 0)
            __builtin_trap();
        records = input.mid(8);
    }

    QDateTime time;
    QVector<ostrel::ValueStruct> values, tech;
    QVector<ostrel::FlagStruct> flags;
    const quint16 code =
        ostrel::Ostrel::readValuesFromArray(records, dev, time, values, flags, trace, tech);
    if (code == 0 && time.isValid() && time.timeSpec() != Qt::UTC)
        __builtin_trap(); // reading times are always UTC
    // The bound a request's records are counted by holds whatever the bytes:
    // at most two values or flags a record and one sum.
    if (values.size() + tech.size() + flags.size() > 2 * ostrel::Ostrel::mostRecords(records.size()) + 1)
        __builtin_trap();
    if (!cleanTexts(values) || !cleanTexts(tech))
        __builtin_trap(); // stored as JSON text

    QDateTime plainTime;
    QVector<ostrel::ValueStruct> plainValues, plainTech;
    QVector<ostrel::FlagStruct> plainFlags;
    const quint16 plainCode = ostrel::Ostrel::readValuesFromArray(records, dev, plainTime, plainValues,
                                                                  plainFlags, nullptr, plainTech);
    if (plainCode != code || plainTime != time || plainTime.timeSpec() != time.timeSpec()
        || !sameValues(plainValues, values) || !sameValues(plainTech, tech) || !sameFlags(plainFlags, flags))
        __builtin_trap(); // the trace changes nothing but itself

    QVector<quint8> vector(records.size());
    for (int i = 0; i < records.size(); ++i)
        vector[i] = quint8(records.at(i));
    values.clear();
    tech.clear();
    flags.clear();
    ostrel::Ostrel::readValuesFromByteVector(vector, dev, time, values, flags, trace, tech);
    return 0;
}
