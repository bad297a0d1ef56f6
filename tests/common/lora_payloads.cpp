/*
 * Writes meter payload fields into a zero-filled byte array at fixed offsets, and every setter
 * returns the payload so calls chain. le and be pad the array with zeros when a field ends past
 * it. The layout functions start from their format's Size and fill in type, clock and main count.
 * pulseCounter is the exception: it starts at the 8-byte head and grows with its inputs.
 */
#include "lora_payloads.h"

namespace lora {

Payload::Payload(int size) : data(size, '\0') {}

Payload &Payload::u8(int offset, quint8 value)
{
    return le(offset, 1, value);
}

Payload &Payload::le(int offset, int width, quint64 value)
{
    // Grows before writing: a 4-byte field at offset 8 of a 10-byte payload pads it to 12 bytes.
    if (data.size() < offset + width)
        data.append(QByteArray(offset + width - data.size(), '\0'));
    for (int i = 0; i < width; ++i)
        data[offset + i] = char(value >> (8 * i) & 0xFF);
    return *this;
}

Payload &Payload::be(int offset, int width, quint64 value)
{
    if (data.size() < offset + width)
        data.append(QByteArray(offset + width - data.size(), '\0'));
    for (int i = 0; i < width; ++i)
        data[offset + width - 1 - i] = char(value >> (8 * i) & 0xFF);
    return *this;
}

Payload &Payload::time(int offset, const QDateTime &t)
{
    return le(offset, 4, quint64(t.toSecsSinceEpoch()));
}

Payload &Payload::resize(int size)
{
    // Passing true makes leftJustified cut longer data down to size as well as pad shorter data.
    data = data.leftJustified(size, '\0', true);
    return *this;
}

Payload luremWater(const QDateTime &t, quint32 volume)
{
    return Payload(water::Size).u8(water::Type, 1).time(water::Time, t).le(water::Volume, 4, volume);
}

Payload luremGas(quint8 type, const QDateTime &t, quint32 volume)
{
    return Payload(gas::Size).u8(gas::Type, type).time(gas::Time, t).le(gas::Volume, 4, volume);
}

Payload selvinMeter(const QDateTime &t, quint32 volume)
{
    return Payload(selvin::Size).le(selvin::Volume, 4, volume).time(selvin::Time, t);
}

Payload pulseCounter(const QDateTime &t, quint8 settings, const QVector<qint32> &inputs)
{
    Payload p(counter::Inputs);
    p.u8(counter::Type, 1).u8(counter::Settings, settings).time(counter::Time, t);
    for (int i = 0; i < inputs.size(); ++i)
        p.le(counter::Inputs + 4 * i, 4, quint32(inputs.at(i)));
    return p;
}

Payload heatMeter(const QDateTime &t, quint32 energy, quint32 status)
{
    // The status word is written big-endian, unlike the other fields.
    return Payload(heat::Size).u8(heat::Type, 50).time(heat::Time, t).le(heat::Energy, 4, energy)
        .be(heat::Status, 4, status);
}

QByteArray mbusRecord(const QByteArray &dib, const QByteArray &vib, const QByteArray &value)
{
    return dib + vib + value;
}

} // namespace lora
