// LoRa pulse counters with four inputs (formats 3 and 5, one layout): the
// counts of the pulse inputs go through the counter's channel rows to the
// meters wired to them; alarm inputs are only logged.
#include "device_api/lora_kit.h"

#include <iterator>

namespace kvel {

namespace {

const quint8 countsPacket = 1;
const int headSize = 8;
const int settingsOffset = 2;
const int firstInput = 8;
const int inputCount = 4;
const quint16 pulseCountTitle = 57;

// Settings bits 4 to 7 make inputs 1 to 4 alarm contacts; the others count
// pulses. An input is read only when all four of its bytes came.
void inputs(const QByteArray &payload, const QDateTime &, LoRaReadout &out)
{
    const quint32 settings = LoRaKit::countAt(payload, settingsOffset, 1);
    for (int input = 0; input < inputCount; ++input) {
        const int offset = firstInput + 4 * input;
        if (offset + 4 > payload.size())
            break;
        const qint32 count = qint32(LoRaKit::countAt(payload, offset, 4));
        if (settings & (0x10u << input)) {
            LoRaKit::line(out, velk::LogDbg,
                          LoRaKit::tr("   Аварийный канал %1: %2")
                              .arg(input + 1)
                              .arg(count != 0 ? LoRaKit::tr("замкнут") : LoRaKit::tr("разомкнут")));
            continue;
        }
        LoRaKit::line(out, velk::LogDbg, LoRaKit::tr("   Кол-во импульсов на канале %1: %2").arg(input + 1).arg(count));
        ostrel::ValueStruct value;
        value.titleId = pulseCountTitle;
        value.val = QString::number(count);
        value.prefixNum = input;  // the input counted from 0, as the channel rows number them
        out.values.append(value);
    }
}

const LoRaField counterLayout[] = {
    loraLog(LoRaTarget::Log, 1, LORA_TEXT("   Расчетная остаточная емкость батареи: %1 %")),
    loraLog(LoRaTarget::LogHex, settingsOffset, LORA_TEXT("   Битовое поле значение основных настроек: %1")),
    loraTime(3),
    loraLog(LoRaTarget::Log, 7, LORA_TEXT("   Температура: %1 °С")),
    loraRule(inputs),
};

LoRaReadout &lengthError(LoRaReadout &out)
{
    LoRaKit::line(out, velk::LogErr, LoRaKit::tr("   Длина пакета не соответствует заданному формату."));
    return LoRaKit::refuse(out, ostrel::ErrUnknownFormat, true);
}

} // namespace

LoRaReadout LoRaPayload::varno(const QByteArray &payload, const QDateTime &now)
{
    LoRaReadout out;
    if (payload.isEmpty())
        return lengthError(out);
    if (quint8(payload.at(0)) != countsPacket)
        return LoRaKit::foreignType(out);
    if (payload.size() < headSize)
        return lengthError(out);
    LoRaKit::readLayout(payload, wmbus::DevStruct(), counterLayout, int(std::size(counterLayout)), now, out);
    LoRaKit::accept(out, now, ostrel::ErrNoDateTime);
    return out;
}

quint16 Api::readAndSaveVarnoLora(const DeveuiList &rows, QDateTime, const QByteArray &payload,
                                  QVector<quint16> &codes)
{
    if (rows.isEmpty())
        return ostrel::ErrDeviceNotFound;
    const LoRaReadout readout = LoRaPayload::varno(payload, QDateTime::currentDateTimeUtc());
    if (!LoRaKit::announce(*this, readout, codes))
        return 0;
    // Also with no pulse input: the channel rows are looked up all the same.
    const quint16 code = saveTarsaArchiveValues(rows.first().devEui, readout.time, readout.values);
    codes.append(code);
    if (code != 0)
        LoRaKit::logError(*this, code);
    return 0;
}

} // namespace kvel
