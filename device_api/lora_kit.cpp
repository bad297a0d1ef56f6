// Shared pieces of the LoRa payload decoders: device lines, layout fields and
// their value texts, the reading-time window, and the storing of a meter.
#include "device_api/lora_kit.h"

#include "foundation/convert.h"

namespace kvel {

// Builds the count from the highest byte in range down to `offset`, shifting left by eight each
// step, so bytes {0x34, 0x12} at offsets 5 and 6 give 0x1234. A width above four keeps only the
// lowest four bytes, and an offset at or past the end gives 0.
quint32 LoRaKit::countAt(const QByteArray &payload, int offset, int width)
{
    quint32 count = 0;
    // Never past the end, whatever a layout says.
    for (int i = qMin(offset + width, payload.size()) - 1; i >= offset; --i)
        count = count << 8 | quint8(payload.at(i));
    return count;
}

void LoRaKit::line(LoRaReadout &out, velk::LogType type, const QString &text)
{
    out.lines.append({type, text});
}

QString LoRaKit::errorLine(quint16 code)
{
    return tr("   Ошибка: ") + ostrel::Ostrel::getErrorText(code);
}

void LoRaKit::deviceLines(const wmbus::DevStruct &dev, LoRaReadout &out)
{
    // The number is the plain value of the row's eight digits, not BCD.
    line(out, velk::LogDbg, QStringLiteral("   wmbManId: 0x") + velk::Convert::intToHex(dev.manId, 4)
                                + QStringLiteral(" (") + wmbus::WMBus::wordToManId(dev.manId) + QLatin1Char(')'));
    line(out, velk::LogDbg, QStringLiteral("   wmbIdentNum: ") + velk::Convert::intToTextZero(dev.identNum, 8));
    line(out, velk::LogDbg, QStringLiteral("   wmbVer: 0x") + velk::Convert::intToHex(dev.version, 2));
    line(out, velk::LogDbg, QStringLiteral("   wmbDevType: 0x") + velk::Convert::intToHex(dev.devType, 2)
                                + QStringLiteral(" - ") + wmbus::WMBus::getDevTypeNameText(dev.devType));
}

QString LoRaKit::timeText(const QDateTime &time)
{
    return time.toUTC().toString(ostrel::DateTimeFormat);
}

// The seconds are read as UTC; an unsigned 32-bit count reaches no further than the year 2106.
void LoRaKit::setTime(LoRaReadout &out, quint32 seconds)
{
    out.time = QDateTime::fromSecsSinceEpoch(qint64(seconds), Qt::UTC);
    line(out, velk::LogDbg, tr("   Дата и время: ") + timeText(out.time));
}

void LoRaKit::readLayout(const QByteArray &payload, const wmbus::DevStruct &dev, const LoRaField *layout, int count,
                         const QDateTime &now, LoRaReadout &out)
{
    // Fields run in table order, so a rule sees whatever earlier fields appended, and a later Time
    // field or rule replaces `out.time`.
    for (const LoRaField *field = layout; field != layout + count; ++field) {
        // Rule fields have offset and width 0, so their raw count is 0 and is not used.
        const quint32 raw = countAt(payload, field->offset, field->width);
        switch (field->target) {
        case LoRaTarget::Time:
            setTime(out, raw);
            break;
        case LoRaTarget::Log:
            line(out, velk::LogDbg, tr(field->text).arg(raw));
            break;
        case LoRaTarget::LogHex:
            line(out, velk::LogDbg,
                 tr(field->text).arg(QStringLiteral("0x") + velk::Convert::intToHex(raw, 2 * field->width)));
            break;
        case LoRaTarget::Rule:
            field->rule(payload, now, out);
            break;
        case LoRaTarget::Archive:
        case LoRaTarget::Technical:
        case LoRaTarget::Input: {
            ostrel::ValueStruct value;
            value.titleId = field->titleId;
            value.edId = field->edId;
            value.prefixNum = field->prefixNum;
            // Example: a heat reading of four bytes with divisor 1000 and 3 decimals turns raw
            // 123456 into "123.456"; the Selvin voltage byte 250 with divisor 100 and addend 1
            // becomes "3.50".
            value.val = velk::Convert::doubleToStr(double(raw) / field->divisor + field->addend, field->decimals);
            // Without a field text, the line comes from the reading's value text for the device
            // type.
            line(out, velk::LogDbg,
                 field->text ? tr(field->text).arg(value.val)
                             : QStringLiteral("   ") + ostrel::Ostrel::getValueStr(dev.devType, value));
            // Input fields fill `inputs`, the pulse readings that the heat meter stores through
            // its channel rows.
            if (field->target == LoRaTarget::Archive)
                out.values.append(value);
            else if (field->target == LoRaTarget::Technical)
                out.techValues.append(value);
            else
                out.inputs.append(value);
            break;
        }
        }
    }
}

void LoRaKit::setFlags(LoRaReadout &out, quint32 word)
{
    // A zero word adds no entry, so a readout without alarm bits carries no flags.
    if (word == 0)
        return;
    ostrel::FlagStruct flag;
    flag.errorCode = word;
    out.flags.append(flag);
}

quint16 LoRaKit::accept(LoRaReadout &out, const QDateTime &now, quint16 invalidCode)
{
    quint16 code = Api::readingTimeCode(out.time, now);
    // An invalid time is reported with the caller's code, not the window's own.
    if (code == ostrel::ErrNoDateTime)
        code = invalidCode;
    // A refused readout gets a logged error line, and `announce` later appends its code for the
    // uplink.
    if (code != 0)
        refuse(out, code, true);
    else
        out.store = true;
    return code;
}

LoRaReadout &LoRaKit::refuse(LoRaReadout &out, quint16 code, bool logged)
{
    // `store` false with `code` is the only way a readout hands its code to `announce`.
    out.store = false;
    out.code = code;
    if (logged)
        line(out, velk::LogErr, errorLine(code));
    return out;
}

LoRaReadout &LoRaKit::foreignType(LoRaReadout &out)
{
    line(out, velk::LogWrn, tr("   Тип пакета не соответствует заданному. Пропуск."));
    // Code 0 lists the uplink as handled even though nothing is stored.
    return refuse(out, 0, false);
}

bool LoRaKit::announce(Api &api, const LoRaReadout &readout, QVector<quint16> &codes)
{
    // Lines are emitted in the order they were gathered, before the code of a refused readout is
    // appended.
    for (const LoRaLine &l : readout.lines)
        emit api.server->toLog(l.type, l.text);
    if (!readout.store)
        codes.append(readout.code);
    return readout.store;
}

void LoRaKit::logError(Api &api, quint16 code)
{
    emit api.server->toLog(velk::LogErr, errorLine(code));
}

quint16 LoRaKit::storeMeter(Api &api, const Api::DeveuiList &rows, MeterParse parse, const QByteArray &payload,
                            QVector<quint16> &codes)
{
    if (rows.isEmpty())
        return ostrel::ErrDeviceNotFound;
    // Only the first row is read and stored; any further rows are ignored.
    const DeveuiStruct &row = rows.first();
    const LoRaReadout readout = parse(payload, row.dev, QDateTime::currentDateTimeUtc());
    // A refused readout has already appended its code, so 0 here means handled; only an empty row
    // list gives a nonzero return.
    if (!announce(api, readout, codes))
        return 0;
    // The technical row goes first and decides as it does for a framed packet:
    // lost, it fails the uplink and the volume waits for the resend.
    codes.append(api.storeReadings(row.id, false, readout.time, readout.values, readout.flags, readout.techValues,
                                   Api::blockLines)
                     .code);
    return 0;
}

} // namespace kvel
