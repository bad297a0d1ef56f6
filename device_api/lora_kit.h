#pragma once
// Shared pieces of the LoRa payload decoders. Each decoder first parses its
// payload without touching the database (LoRaPayload: a layout table and the
// format's few rules, fed to LoRaKit::readLayout), then hands the readout to
// the storing helpers below. Every parse reads only bytes its length check let
// through, so arbitrary radio payloads can be fuzzed without a database.
#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QString>
#include <QVector>

#include "device_api/api.h"
#include "foundation/log.h"
#include "metering/ostrel_global.h"
#include "metering/wmbus.h"

// A text of the decoders, translated when it is logged (LoRaKit::tr).
#define LORA_TEXT(text) QT_TRANSLATE_NOOP("kvel::LoRaKit", text)

namespace kvel {

// One log line of a decoder, emitted when its payload is handled.
struct LoRaLine
{
    velk::LogType type;
    QString text;
};

// What one payload decodes to, before anything is stored.
struct LoRaReadout
{
    bool store = false;  // false: `code` is the uplink's only code and nothing is stored
    quint16 code = 0;
    QDateTime time;                            // the meter's clock, UTC
    QVector<ostrel::ValueStruct> values;       // archive readings (pulse counts for a counter)
    QVector<ostrel::FlagStruct> flags;
    QVector<ostrel::ValueStruct> techValues;
    QVector<ostrel::ValueStruct> inputs;       // pulse inputs of a meter with channels
    QVector<LoRaLine> lines;
};

// Data records of a wireless M-Bus pulse counter, one block per channel 0 to 3.
struct LoRaChannelSplit
{
    quint16 code = 0;  // 0, ErrBadDif (the uplink gets no code) or the code of a cut or bad record
    QByteArray blocks[4];
    QVector<LoRaLine> lines;
};

// What a field of a payload layout becomes.
enum class LoRaTarget : quint8 {
    Time,       // 4 bytes, seconds since 1970 UTC
    Archive,    // a reading of the archive row
    Technical,  // a technical value
    Input,      // a reading of a pulse input
    Log,        // logged only, in decimal
    LogHex,     // logged only, as "0x" and hex digits
    Rule        // the format's own rule at this point of the layout
};

using LoRaRule = void (*)(const QByteArray &payload, const QDateTime &now, LoRaReadout &out);

// One field of a payload layout: an unsigned little-endian count, scaled to
// count / divisor + addend in double precision and written with `decimals`.
struct LoRaField
{
    LoRaTarget target;
    quint8 offset;
    quint8 width;
    quint16 titleId;
    quint16 edId;
    qint32 prefixNum;
    double divisor;
    double addend;
    quint8 decimals;
    const char *text;  // log line with %1 for the value; null: the reading's value line
    LoRaRule rule;
};

// Layout entries.
constexpr LoRaField loraTime(quint8 offset)
{
    return {LoRaTarget::Time, offset, 4, 0, 0, 0, 1, 0, 0, nullptr, nullptr};
}
constexpr LoRaField loraReading(LoRaTarget target, quint8 offset, quint8 width, quint16 titleId, quint16 edId,
                                double divisor = 1, quint8 decimals = 0, const char *text = nullptr,
                                qint32 prefixNum = 0, double addend = 0)
{
    return {target, offset, width, titleId, edId, prefixNum, divisor, addend, decimals, text, nullptr};
}
constexpr LoRaField loraLog(LoRaTarget target, quint8 offset, const char *text)
{
    return {target, offset, 1, 0, 0, 0, 1, 0, 0, text, nullptr};
}
constexpr LoRaField loraRule(LoRaRule rule)
{
    return {LoRaTarget::Rule, 0, 0, 0, 0, 0, 1, 0, 0, nullptr, rule};
}

// One entry of the uplink's code list: appended once, then overwritten by
// the outcome of the storing.
class LoRaCodeEntry
{
public:
    explicit LoRaCodeEntry(QVector<quint16> &list) : codes(list), index(list.size()) { list.append(0); }
    void set(quint16 code) { codes[index] = code; }

private:
    QVector<quint16> &codes;
    int index;
};

class LoRaKit
{
    Q_DECLARE_TR_FUNCTIONS(kvel::LoRaKit)

public:
    // ---- parsing, no database ----
    // Unsigned little-endian count of `width` bytes at `offset`; the parse checks
    // the length first, and bytes past the end are never read (they count as none).
    static quint32 countAt(const QByteArray &payload, int offset, int width);
    // The four device lines of a decoder: manufacturer, number, version, type.
    static void deviceLines(const wmbus::DevStruct &dev, LoRaReadout &out);
    // Walks `layout` in order over a payload at least as long as its fields.
    static void readLayout(const QByteArray &payload, const wmbus::DevStruct &dev, const LoRaField *layout,
                           int count, const QDateTime &now, LoRaReadout &out);
    // The reading time as seconds since 1970 and its log line.
    static void setTime(LoRaReadout &out, quint32 seconds);
    static QString timeText(const QDateTime &time);
    // The flag word as the readout's one flag entry; none when it is 0.
    static void setFlags(LoRaReadout &out, quint32 word);
    // Marks the readout for storing when its reading time may be stored at
    // `now`; otherwise refuses it with the window's code (an invalid time is
    // `invalidCode`). Returns that code.
    static quint16 accept(LoRaReadout &out, const QDateTime &now, quint16 invalidCode);
    // Refused: `code` is the uplink's code; with `logged` an error line of its text.
    static LoRaReadout &refuse(LoRaReadout &out, quint16 code, bool logged);
    // A packet type the decoder does not read: a warning, code 0, nothing stored.
    static LoRaReadout &foreignType(LoRaReadout &out);
    static void line(LoRaReadout &out, velk::LogType type, const QString &text);
    static QString errorLine(quint16 code);

    // ---- storing ----
    // Emits the readout's lines; a refused readout appends its code and gives false.
    static bool announce(Api &api, const LoRaReadout &readout, QVector<quint16> &codes);
    using MeterParse = LoRaReadout (*)(const QByteArray &payload, const wmbus::DevStruct &dev,
                                       const QDateTime &now);
    // A meter of one device row (the first): its technical values, then its
    // readings with the flags to the archive, as a framed packet's are stored;
    // the code of that is the uplink's.
    static quint16 storeMeter(Api &api, const Api::DeveuiList &rows, MeterParse parse, const QByteArray &payload,
                              QVector<quint16> &codes);
    static void logError(Api &api, quint16 code);
};

// The parse step of each payload format.
class LoRaPayload
{
public:
    static LoRaChannelSplit wmbusChannels(const QByteArray &payload);       // format 2
    static LoRaReadout varno(const QByteArray &payload, const QDateTime &now);  // formats 3 and 5
    static LoRaReadout luremWater(const QByteArray &payload, const wmbus::DevStruct &dev, const QDateTime &now);
    static LoRaReadout luremGas(const QByteArray &payload, const wmbus::DevStruct &dev, const QDateTime &now);
    static LoRaReadout selvin(const QByteArray &payload, const wmbus::DevStruct &dev, const QDateTime &now);
    static LoRaReadout talu(const QByteArray &payload, const wmbus::DevStruct &dev, const QDateTime &now);
    static LoRaReadout dorvan(const QByteArray &payload, const wmbus::DevStruct &dev, const QDateTime &now);
};

} // namespace kvel
