#pragma once
// Builds the application payloads of LoRa meters and counters byte by byte,
// from their layouts: named offsets per format, little- and big-endian fields,
// clocks as seconds since 1970, state and flag bytes. Written from the layouts,
// independently of the program's decoders.
#include <QByteArray>
#include <QDateTime>
#include <QVector>

namespace lora {

// Lurem water meter (format 6).
namespace water {
enum : int { Type = 0, Battery = 1, Temperature = 2, Magnet = 3, Reader = 4, Time = 5, Leak = 9, Burst = 10,
             Volume = 11, Confirm = 15, SendPeriod = 16, KeepPeriod = 17, Zone = 18, Size = 20 };
}
// Lurem gas meter (format 8).
namespace gas {
enum : int { Type = 0, Battery = 1, Time = 2, Temperature = 6, Volume = 7, Size = 11 };
}
// Selvin and Talu water meters (formats 4 and 9).
namespace selvin {
enum : int { Volume = 0, Time = 4, State = 8, Unread = 9, Voltage = 10, Temperature = 11, Size = 12 };
}
// Four-input pulse counters (formats 3 and 5).
namespace counter {
enum : int { Type = 0, Battery = 1, Settings = 2, Time = 3, Temperature = 7, Inputs = 8, Size = 24 };
}
// Heat meter (format 7): the status word is the one big-endian field.
namespace heat {
enum : int { Type = 0, Time = 1, Energy = 5, Volume = 9, Mass = 13, Supply = 17, Return = 19, Status = 21,
             Input1 = 25, Input2 = 29, Size = 33 };
}

// A payload of zero bytes that fields are written into; writing past the end
// grows it.
class Payload
{
public:
    explicit Payload(int size = 0);
    Payload &u8(int offset, quint8 value);
    Payload &le(int offset, int width, quint64 value);
    Payload &be(int offset, int width, quint64 value);
    // Seconds since 1970-01-01 00:00:00 UTC, 4 bytes little-endian.
    Payload &time(int offset, const QDateTime &t);
    // Cut to, or padded with zeros up to, `size` bytes.
    Payload &resize(int size);
    QByteArray bytes() const { return data; }
    operator QByteArray() const { return data; }

private:
    QByteArray data;
};

// The layouts with their packet type, clock and main count filled in.
Payload luremWater(const QDateTime &t, quint32 volume);
Payload luremGas(quint8 type, const QDateTime &t, quint32 volume);
Payload selvinMeter(const QDateTime &t, quint32 volume);
// Type 1; the inputs given (at most four) follow the 8 bytes of the head.
Payload pulseCounter(const QDateTime &t, quint8 settings, const QVector<qint32> &inputs);
Payload heatMeter(const QDateTime &t, quint32 energy, quint32 status);

// One EN 13757-3 data record: DIF and DIFEs, VIF and VIFEs, value bytes.
QByteArray mbusRecord(const QByteArray &dib, const QByteArray &vib, const QByteArray &value);

} // namespace lora
