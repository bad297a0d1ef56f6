// Wireless M-Bus data records carried by LoRa: format 1, the records of one
// device; format 2, those of a four-channel pulse counter, split by the subunit
// bits of their DIFEs into one block of records per channel row.
#include "device_api/lora_kit.h"

#include "foundation/convert.h"

namespace kvel {

namespace {

const int maxExtensions = 10;
const int channelCount = 4;
// A shorter block holds no record worth storing (a DIF, a VIF and 8 bytes).
const int minChannelBlock = 10;
const quint8 extensionBit = 0x80;

// DIFEs after the DIF that name channels 1 to 3; no storage number, tariff or
// further subunit bit may be set.
const QByteArray channelDifes[channelCount] = {QByteArray(), QByteArray("\x40", 1), QByteArray("\x80\x40", 2),
                                               QByteArray("\xC0\x40", 2)};

// Bytes of the value for the low four bits of the DIF; 0: no value (refused),
// -1: a variable length from the first value byte.
const int valueSizes[16] = {0, 1, 2, 3, 4, 4, 6, 8, 0, 1, 2, 3, 4, -1, 6, 0};

// Value bytes of a variable-length field from its first byte L, which counts
// as one; 0 when L gives no length this splitter can take.
int variableSize(quint8 l)
{
    if (l < 0xC0)
        return l + 1;
    if (l <= 0xC9)
        return l - 0xBF;
    // 0xCA to 0xDF would give no length or a negative one.
    if (l >= 0xE0 && l <= 0xEF)
        return l - 0xDF;
    if (l == 0xF8)
        return 5;
    return 0;
}

QString hexBytes(const QByteArray &bytes)
{
    QString text;
    for (const char b : bytes)
        text += velk::Convert::intToHex(quint8(b), 2) + QLatin1Char(' ');
    return text;
}

void traceLine(LoRaChannelSplit &out, const char *title, const QByteArray &bytes)
{
    out.lines.append({velk::LogInf, LoRaKit::tr(title) + hexBytes(bytes)});
}

LoRaChannelSplit &stop(LoRaChannelSplit &out, quint16 code)
{
    out.code = code;
    if (code != ostrel::ErrBadDif)
        out.lines.append({velk::LogErr, LoRaKit::errorLine(code)});
    for (QByteArray &block : out.blocks)
        block.clear();
    return out;
}

// The DIF or VIF at `pos` and its extensions (bit 7: another byte follows), at
// most ten of them; false when an eleventh would follow.
bool takeBlock(const QByteArray &payload, int &pos, QByteArray &block)
{
    block = payload.mid(pos, 1);
    ++pos;
    while ((quint8(block.back()) & extensionBit) && pos < payload.size()) {
        if (block.size() > maxExtensions)
            return false;
        block.append(payload.at(pos++));
    }
    return true;
}

} // namespace

LoRaChannelSplit LoRaPayload::wmbusChannels(const QByteArray &payload)
{
    LoRaChannelSplit out;
    const int size = payload.size();
    int pos = 0;
    while (pos < size) {
        QByteArray dib;
        const bool dibTaken = takeBlock(payload, pos, dib);
        traceLine(out, LORA_TEXT("   Разбор DIB: "), dib);
        if (!dibTaken)
            return stop(out, ostrel::ErrTooManyDife);
        if (pos == size)
            return stop(out, dib.size() == 1 && (quint8(dib.at(0)) & extensionBit) ? ostrel::ErrUnexpectedEnd
                                                                                  : ostrel::ErrBadVif);

        QByteArray vib;
        const bool vibTaken = takeBlock(payload, pos, vib);
        traceLine(out, LORA_TEXT("   Разбор VIB: "), vib);
        if (!vibTaken)
            return stop(out, ostrel::ErrTooManyVife);
        if (pos == size)
            return stop(out, ostrel::ErrUnexpectedEnd);

        const quint8 dif = quint8(dib.at(0));
        int valueSize = valueSizes[dif & 0x0F];
        if (valueSize < 0)
            valueSize = variableSize(quint8(payload.at(pos)));
        if (valueSize == 0)
            return stop(out, ostrel::ErrBadReading);
        if (size - pos < valueSize)
            return stop(out, ostrel::ErrUnexpectedEnd);
        const QByteArray value = payload.mid(pos, valueSize);
        pos += valueSize;
        traceLine(out, LORA_TEXT("   Разбор VAL: "), value);

        int channel = 0;
        while (channel < channelCount && dib.mid(1) != channelDifes[channel])
            ++channel;
        if (channel == channelCount)
            return stop(out, ostrel::ErrBadDif);
        out.blocks[channel] += char(dif & ~extensionBit) + vib + value;
    }
    return out;
}

quint16 Api::readAndSaveWMBusDev(const DeveuiList &rows, QDateTime time, const QByteArray &payload,
                                 QVector<quint16> &codes)
{
    if (rows.isEmpty())
        return ostrel::ErrDeviceNotFound;
    const quint16 code = readAndSaveValues(rows.first(), time, payload);
    codes.append(code);
    if (code != 0)
        LoRaKit::logError(*this, code);
    return 0;
}

quint16 Api::readAndSaveWMBusImpulseCounter(const DeveuiList &rows, QDateTime time, const QByteArray &payload,
                                            QVector<quint16> &codes)
{
    const LoRaChannelSplit split = LoRaPayload::wmbusChannels(payload);
    for (const LoRaLine &l : split.lines)
        emit server->toLog(l.type, l.text);
    // A record of no known channel: the uplink is dropped without a code.
    if (split.code == ostrel::ErrBadDif)
        return split.code;
    if (split.code != 0) {
        codes.append(split.code);
        return 0;
    }
    for (const DeveuiStruct &row : rows) {
        if (row.channel < 0 || row.channel >= channelCount) {
            emit server->toLog(velk::LogWrn, tr("   Канал %1 вне диапазона 0..3: пропуск.").arg(row.channel));
            continue;
        }
        const QByteArray &block = split.blocks[row.channel];
        if (block.size() < minChannelBlock)
            continue;
        const quint16 code = readAndSaveValues(row, time, block);
        codes.append(code);
        if (code != 0)
            LoRaKit::logError(*this, code);
    }
    return 0;
}

} // namespace kvel
