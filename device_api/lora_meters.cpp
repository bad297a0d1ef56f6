// LoRa water and gas meters of one device row: Lurem water (format 6) and gas
// (format 8), Selvin and Talu water (formats 4 and 9). The volume and the
// meter's alarm states go to the archive, battery, temperature and supply
// voltage to the technical table, all at the meter's own clock.
#include "device_api/lora_kit.h"

#include <iterator>

#include "foundation/convert.h"

namespace kvel {

namespace {

using velk::LogDbg;

const quint8 regularPacket = 1;

// ---- Lurem water meter ---------------------------------------------------------

const int waterSize = 20;

// One state bit: its line, and the flag it raises (0: logged only).
struct StateBit
{
    quint8 offset;
    quint8 mask;
    quint32 flag;
    const char *text;
    const char *set;
    const char *clear;
};

const StateBit waterBits[] = {
    {3, 0x01, 0x01, LORA_TEXT("   Воздействие внешнего магитного поля: %1"),
     LORA_TEXT("зафиксировано"), LORA_TEXT("не зафиксировано")},
    {4, 0x01, 0, LORA_TEXT("   Признак блокировки цифрового индикатора: %1"),
     LORA_TEXT("заблокирован"), LORA_TEXT("разблокирован")},
    {4, 0x02, 0x08, LORA_TEXT("   Признак отсоединение считывателя от счётчика: %1"),
     LORA_TEXT("зафиксировано"), LORA_TEXT("не зафиксировано")},
    {9, 0x01, 0x02, LORA_TEXT("   Признак утечки: %1"),
     LORA_TEXT("утечка"), LORA_TEXT("норма")},
    {10, 0x01, 0x04, LORA_TEXT("   Признак прорыва: %1"),
     LORA_TEXT("прорыв"), LORA_TEXT("норма")},
    {15, 0x01, 0, LORA_TEXT("   Подтверждение пакетов: %1"),
     LORA_TEXT("включено"), LORA_TEXT("выключено")},
};

// Periods of bytes 16 and 17, by their two low bits.
const char *const periodTexts[4] = {
    LORA_TEXT("не определено"), LORA_TEXT("1 час"),
    LORA_TEXT("6 часов"), LORA_TEXT("12 часов")};

const struct
{
    quint8 offset;
    const char *text;
} waterPeriods[] = {
    {16, LORA_TEXT("   Период передачи данных: %1")},
    {17, LORA_TEXT("   Период сбора данных во внутренней памяти: %1")},
};

QString tr(const char *text)
{
    return LoRaKit::tr(text);
}

quint8 byteAt(const QByteArray &payload, int offset)
{
    return quint8(LoRaKit::countAt(payload, offset, 1));
}

void waterState(const QByteArray &payload, const QDateTime &, LoRaReadout &out)
{
    quint32 word = 0;
    for (const StateBit &bit : waterBits) {
        const bool set = byteAt(payload, bit.offset) & bit.mask;
        LoRaKit::line(out, LogDbg, tr(bit.text).arg(tr(set ? bit.set : bit.clear)));
        if (set)
            word |= bit.flag;
    }
    for (const auto &period : waterPeriods)
        LoRaKit::line(out, LogDbg, tr(period.text).arg(tr(periodTexts[byteAt(payload, period.offset) & 0x03])));
    // Logged only: the clock of byte 5 is taken as UTC as it stands.
    LoRaKit::line(out, LogDbg, tr("   Часовой пояс, в минутах: %1").arg(qint16(LoRaKit::countAt(payload, 18, 2))));
    LoRaKit::setFlags(out, word);
}

const char *const batteryText = LORA_TEXT("   Заряд батареи: %1 %");

const LoRaField waterLayout[] = {
    loraReading(LoRaTarget::Technical, 1, 1, 26, 40, 1, 0, batteryText),
    loraReading(LoRaTarget::Technical, 2, 1, 17, 29),
    loraRule(waterState),
    loraTime(5),
    loraReading(LoRaTarget::Archive, 11, 4, 44, 10, 10000, 4),
};

// ---- Lurem gas meter -------------------------------------------------------------

const int gasSize = 11;

// The packet types other than the regular one, each an event with its flag.
const struct
{
    quint8 type;
    quint32 flag;
    const char *text;
} gasEvents[] = {
    {3, 0x01, LORA_TEXT("   Воздействие внешнего магитного поля: %1")},
    {4, 0x10, LORA_TEXT("   Отсутствии ответа от электронного блока счетчика: %1")},
    {5, 0x20, LORA_TEXT("   Перезапуск электронного блока счетчика: %1")},
};

bool gasType(quint8 type)
{
    if (type == regularPacket)
        return true;
    for (const auto &event : gasEvents)
        if (event.type == type)
            return true;
    return false;
}

void gasState(const QByteArray &payload, const QDateTime &, LoRaReadout &out)
{
    quint32 word = 0;
    for (const auto &event : gasEvents) {
        const bool set = byteAt(payload, 0) == event.type;
        LoRaKit::line(out, LogDbg, tr(event.text).arg(set ? tr("зафиксировано") : tr("не зафиксировано")));
        if (set)
            word |= event.flag;
    }
    LoRaKit::setFlags(out, word);
}

// An event packet is kept even when the meter's clock is off: it is dated by
// the server instead.
void gasTime(const QByteArray &payload, const QDateTime &now, LoRaReadout &out)
{
    const quint32 seconds = LoRaKit::countAt(payload, 2, 4);
    const QDateTime time = QDateTime::fromSecsSinceEpoch(qint64(seconds), Qt::UTC);
    if (byteAt(payload, 0) != regularPacket && Api::readingTimeCode(time, now) != 0) {
        LoRaKit::line(out, velk::LogErr,
                      tr("   Ошибка дата и время от ПУ: ") + LoRaKit::timeText(time)
                          + tr(", подстановка серверной даты времени"));
        LoRaKit::setTime(out, quint32(now.toSecsSinceEpoch()));
        return;
    }
    LoRaKit::setTime(out, seconds);
}

const LoRaField gasLayout[] = {
    loraReading(LoRaTarget::Technical, 6, 1, 17, 29),
    loraRule(gasState),
    loraRule(gasTime),
    loraReading(LoRaTarget::Technical, 1, 1, 26, 40, 1, 0, batteryText),
    // Thousandths of a cubic metre, written with four decimals all the same.
    loraReading(LoRaTarget::Archive, 7, 4, 45, 10, 1000, 4),
};

// ---- Selvin and Talu water meters ------------------------------------------------

const int selvinSize = 12;

void selvinState(const QByteArray &payload, const QDateTime &, LoRaReadout &out)
{
    const quint8 state = byteAt(payload, 8);
    LoRaKit::line(out, LogDbg, tr("   Флаги состояния: ") + QStringLiteral("0x") + velk::Convert::intToHex(state, 2));
    LoRaKit::setFlags(out, state);
}

const LoRaField selvinVolume = loraReading(LoRaTarget::Archive, 0, 4, 44, 10, 1000, 3);
const LoRaField taluVolume = loraReading(LoRaTarget::Archive, 0, 4, 44, 10, 10000, 4);
// After the volume. Supply voltage: 1 + b / 100 volts for the unsigned byte b.
const LoRaField selvinLayout[] = {
    loraTime(4),
    loraRule(selvinState),
    loraReading(LoRaTarget::Technical, 11, 1, 17, 29),
    loraReading(LoRaTarget::Technical, 10, 1, 26, 58, 100, 2,
                LORA_TEXT("   Напряжение элемента питания: %1 В"), 0, 1),
};

LoRaReadout selvinReadout(const QByteArray &payload, const wmbus::DevStruct &dev, const QDateTime &now,
                          const LoRaField &volume)
{
    LoRaReadout out;
    // No packet type: the length alone tells a payload of this layout.
    if (payload.size() < selvinSize)
        return LoRaKit::refuse(out, ostrel::ErrPacketSize, false);
    LoRaKit::deviceLines(dev, out);
    LoRaKit::readLayout(payload, dev, &volume, 1, now, out);
    LoRaKit::readLayout(payload, dev, selvinLayout, int(std::size(selvinLayout)), now, out);
    LoRaKit::accept(out, now, ostrel::ErrBadDateTime);
    return out;
}

} // namespace

LoRaReadout LoRaPayload::luremWater(const QByteArray &payload, const wmbus::DevStruct &dev, const QDateTime &now)
{
    LoRaReadout out;
    if (payload.isEmpty())
        return LoRaKit::refuse(out, ostrel::ErrPacketSize, false);
    if (byteAt(payload, 0) != regularPacket)
        return LoRaKit::foreignType(out);
    if (payload.size() < waterSize)
        return LoRaKit::refuse(out, ostrel::ErrPacketSize, false);
    LoRaKit::deviceLines(dev, out);
    LoRaKit::readLayout(payload, dev, waterLayout, int(std::size(waterLayout)), now, out);
    LoRaKit::accept(out, now, ostrel::ErrBadDateTime);
    return out;
}

LoRaReadout LoRaPayload::luremGas(const QByteArray &payload, const wmbus::DevStruct &dev, const QDateTime &now)
{
    LoRaReadout out;
    if (payload.isEmpty() || !gasType(byteAt(payload, 0)))
        return LoRaKit::foreignType(out);
    // Shorter than its layout: refused as a water payload is, nothing read past it.
    if (payload.size() < gasSize)
        return LoRaKit::refuse(out, ostrel::ErrPacketSize, false);
    LoRaKit::deviceLines(dev, out);
    LoRaKit::readLayout(payload, dev, gasLayout, int(std::size(gasLayout)), now, out);
    LoRaKit::accept(out, now, ostrel::ErrBadDateTime);
    return out;
}

LoRaReadout LoRaPayload::selvin(const QByteArray &payload, const wmbus::DevStruct &dev, const QDateTime &now)
{
    return selvinReadout(payload, dev, now, selvinVolume);
}

LoRaReadout LoRaPayload::talu(const QByteArray &payload, const wmbus::DevStruct &dev, const QDateTime &now)
{
    return selvinReadout(payload, dev, now, taluVolume);
}

quint16 Api::readAndSaveLuremWaterLora(const DeveuiList &rows, QDateTime, const QByteArray &payload,
                                       QVector<quint16> &codes)
{
    return LoRaKit::storeMeter(*this, rows, LoRaPayload::luremWater, payload, codes);
}

quint16 Api::readAndSaveLuremGasLora(const DeveuiList &rows, QDateTime, const QByteArray &payload,
                                     QVector<quint16> &codes)
{
    return LoRaKit::storeMeter(*this, rows, LoRaPayload::luremGas, payload, codes);
}

quint16 Api::readAndSaveSelvinLora(const DeveuiList &rows, QDateTime, const QByteArray &payload,
                                   QVector<quint16> &codes)
{
    return LoRaKit::storeMeter(*this, rows, LoRaPayload::selvin, payload, codes);
}

quint16 Api::readAndSaveTaluLora(const DeveuiList &rows, QDateTime, const QByteArray &payload,
                                 QVector<quint16> &codes)
{
    return LoRaKit::storeMeter(*this, rows, LoRaPayload::talu, payload, codes);
}

} // namespace kvel
