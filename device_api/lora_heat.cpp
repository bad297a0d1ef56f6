// LoRa heat meter (format 7, packet type 50): the heat readings with the
// meter's status go to the archive of the heat meter's row; each of its two
// pulse inputs goes through the channel row under the heat meter to the meter
// wired to it.
#include "device_api/lora_kit.h"

#include <iterator>

#include "foundation/convert.h"

namespace kvel {

namespace {

const quint8 heatPacket = 50;
const int heatSize = 33;
const int statusOffset = 21;

// A nibble of the meter's status: its line and where it goes in the flag word.
const struct
{
    quint8 offset;
    quint8 shift;
    quint8 flagShift;
    const char *text;
} statusNibbles[] = {
    {24, 0, 16, LORA_TEXT("      Разность температур: ")},
    {24, 4, 8, LORA_TEXT("      Температура подающий трубопровод: ")},
    {23, 0, 20, LORA_TEXT("      Температура обратного трубопровода: ")},
    {23, 4, 12, LORA_TEXT("      Расход: ")},
    {22, 0, 0, LORA_TEXT("      Внешнее магнитное поле: ")},
};

// The only big-endian field of the payload.
void heatStatus(const QByteArray &payload, const QDateTime &, LoRaReadout &out)
{
    quint32 status = 0;
    for (int i = statusOffset; i < statusOffset + 4; ++i)
        status = status << 8 | LoRaKit::countAt(payload, i, 1);
    LoRaKit::line(out, velk::LogDbg,
                  LoRaKit::tr("   Флаги состояния ПУ: ") + QStringLiteral("0x") + velk::Convert::intToHex(status, 8));
    quint32 word = 0;
    for (const auto &nibble : statusNibbles) {
        const quint32 value = LoRaKit::countAt(payload, nibble.offset, 1) >> nibble.shift & 0x0F;
        LoRaKit::line(out, velk::LogDbg, LoRaKit::tr(nibble.text) + QString::number(value));
        word |= value << nibble.flagShift;
    }
    LoRaKit::line(out, velk::LogDbg,
                  LoRaKit::tr("   Флаги состояния Острел: ") + QStringLiteral("0x") + velk::Convert::intToHex(word, 8));
    LoRaKit::setFlags(out, word);
}

const LoRaField heatLayout[] = {
    loraTime(1),
    loraReading(LoRaTarget::Archive, 5, 4, 4, 9, 1000, 3),
    loraReading(LoRaTarget::Archive, 9, 4, 28, 10, 1000, 3),
    loraReading(LoRaTarget::Archive, 13, 4, 62, 14, 1000, 3),
    loraReading(LoRaTarget::Archive, 17, 2, 30, 29, 100, 2),
    loraReading(LoRaTarget::Archive, 19, 2, 31, 29, 100, 2),
    loraRule(heatStatus),
    // Litres until the channel row's conversion gives them their meaning.
    loraReading(LoRaTarget::Input, 25, 4, 39, 11, 1, 0, LORA_TEXT("   1 %1"), 1),
    loraReading(LoRaTarget::Input, 29, 4, 39, 11, 1, 0, LORA_TEXT("   2 %1"), 2),
};

// The heat meter is the last row of channel 0, or the first row.
const DeveuiStruct &heatRow(const Api::DeveuiList &rows)
{
    for (int i = rows.size() - 1; i >= 0; --i)
        if (rows.at(i).channel == 0)
            return rows.at(i);
    return rows.first();
}

} // namespace

LoRaReadout LoRaPayload::dorvan(const QByteArray &payload, const wmbus::DevStruct &dev, const QDateTime &now)
{
    LoRaReadout out;
    if (payload.size() < heatSize)
        return LoRaKit::refuse(out, ostrel::ErrPacketSize, false);
    if (quint8(payload.at(0)) != heatPacket) {
        LoRaKit::line(out, velk::LogWrn, LoRaKit::tr("   Тип пакета не соответствует заданному типу 50. Пропуск."));
        return LoRaKit::refuse(out, ostrel::ErrUnknownFormat, false);
    }
    LoRaKit::deviceLines(dev, out);
    LoRaKit::readLayout(payload, dev, heatLayout, int(std::size(heatLayout)), now, out);
    LoRaKit::accept(out, now, ostrel::ErrBadDateTime);
    return out;
}

quint16 Api::readAndSaveDorvanLora(const DeveuiList &rows, QDateTime, const QByteArray &payload,
                                   QVector<quint16> &codes)
{
    if (rows.isEmpty())
        return ostrel::ErrDeviceNotFound;
    const DeveuiStruct &meter = heatRow(rows);
    const LoRaReadout readout = LoRaPayload::dorvan(payload, meter.dev, QDateTime::currentDateTimeUtc());
    if (!LoRaKit::announce(*this, readout, codes))
        return 0;
    LoRaCodeEntry entry(codes);
    emit server->toLog(velk::LogInf, tr("   Сохранение данных в БД."));
    const quint16 heatCode = saveArchiveValues(meter.id, readout.time, readout.values, readout.flags);
    if (heatCode != 0)
        emit server->toLog(velk::LogErr, tr("   \"DeviceID\" -> ") + QString::number(meter.id) + tr(", Ошибка: ")
                                             + ostrel::Ostrel::getErrorText(heatCode));
    // The heat readings' code wins; else the first input that failed. An input
    // without a channel row has no meter wired to it: nothing to store.
    quint16 inputCode = 0;
    for (const ostrel::ValueStruct &input : readout.inputs) {
        quint16 code = saveDorvanIPWArchiveValues(meter.id, readout.time, {input}, {});
        if (code == ostrel::ErrDeviceNotInDb)
            code = 0;
        if (code != 0)
            emit server->toLog(velk::LogErr, tr("   \"MasterId\" -> ") + QString::number(meter.id) + tr(", Дата: ")
                                                 + LoRaKit::timeText(readout.time) + tr(", Ошибка: ")
                                                 + ostrel::Ostrel::getErrorText(code));
        if (inputCode == 0)
            inputCode = code;
    }
    entry.set(heatCode != 0 ? heatCode : inputCode);
    if (heatCode == 0 && inputCode == 0)
        emit server->toLog(velk::LogInf, tr("   Данные успешно сохранены в БД."));
    return 0;
}

} // namespace kvel
