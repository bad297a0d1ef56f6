// LoRa uplinks: the channel rows of a DevEUI ("ConcTable" with its devices and
// models), cached for the request, and the payload decoder chosen by the
// "loraDataFormat" of the first row's model.
#include "device_api/api.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QSqlQuery>
#include <QSqlRecord>

#include "foundation/convert.h"
#include "metering/ostrel_errors.h"
#include "metering/wmbus.h"
#include "server/program_start.h"

namespace kvel {

using namespace ostrel;

namespace {

using Decoder = quint16 (Api::*)(const Api::DeveuiList &, QDateTime, const QByteArray &, QVector<quint16> &);

// Payload format -> decoder. The one place that names the decoders; a format
// not listed has none and its uplink is refused.
struct DecoderRow
{
    int code;
    Decoder decoder;
};

const DecoderRow decoderTable[] = {
    {LoRaFormatWMBusDevice, &Api::readAndSaveWMBusDev},
    {LoRaFormatWMBusPulse, &Api::readAndSaveWMBusImpulseCounter},
    {LoRaFormatTarsa, &Api::readAndSaveVarnoLora},
    {LoRaFormatSelvin, &Api::readAndSaveSelvinLora},
    {LoRaFormatVarno4, &Api::readAndSaveVarnoLora},
    {LoRaFormatLuremWater, &Api::readAndSaveLuremWaterLora},
    {LoRaFormatDorvan, &Api::readAndSaveDorvanLora},
    {LoRaFormatLuremGas, &Api::readAndSaveLuremGasLora},
    {LoRaFormatTalu, &Api::readAndSaveTaluLora},
};

// At most this many channel rows of one DevEUI are seen.
const int maxChannelRows = 16;

// Equal rows of one channel are ordered by the device, so that the same
// DevEUI always gives the same first row.
const QString deviceLookupSql = QStringLiteral(
    "SELECT DISTINCT d.\"Id\", d.\"IdentNum\", d.\"ManId\", d.\"DevType\", d.\"Ver\", d.\"ModelId\", "
    "m.\"JsonData\"::varchar AS \"JsonData\", c.\"Channel\", dj.\"Id\" AS \"MasterId\", "
    "mj.\"JsonData\"::varchar AS \"JsonDataMaster\" "
    "FROM \"DeviceTable\" d, \"ModelTable\" m, \"ConcTable\" c "
    "LEFT JOIN \"DeviceTable\" dj ON c.\"MasterId\"=dj.\"Id\" "
    "LEFT JOIN \"ModelTable\" mj ON dj.\"ModelId\"=mj.\"Id\" "
    "WHERE (c.\"Deveui\"=?) AND (c.\"DeviceId\"=d.\"Id\") AND (d.\"ModelId\" = m.\"Id\") "
    "ORDER BY \"Channel\", \"Id\" LIMIT ?;");

const QString appEuiSql =
    QStringLiteral("select \"Id\", \"DataFormat\" from \"AppeuiTable\" where (\"Appeui\"=?) limit 1;");

QString devEuiText(quint64 devEui)
{
    return velk::Convert::intToHex(devEui, 16);
}

// "loraDataFormat" of a model's "JsonData" text: 0 when the text is not a JSON
// object or the key is missing or not a number.
int formatOfJson(const QString &json)
{
    const QJsonValue value = QJsonDocument::fromJson(json.toUtf8()).object().value(QStringLiteral("loraDataFormat"));
    return value.isDouble() ? value.toInt() : 0;
}

// Integer column cut to 8 bits; 0 when it is not a number.
quint8 byteColumn(const QVariant &value)
{
    return quint8(value.toLongLong() & 0xFF);
}

} // namespace

bool Api::runLookup(QSqlQuery &query, const QString &sql, const QVariantList &values)
{
    return server->db().exec(sql, values, &query, DbErrorLine::Indented) == ErrOk;
}

quint16 Api::readLoRaDevice(quint64 devEui, DeveuiList &cache, DeveuiList &rows)
{
    rows.clear();
    for (const DeveuiStruct &row : qAsConst(cache))
        if (row.devEui == devEui)
            rows.append(row);
    if (!rows.isEmpty())
        return ErrOk;

    server->debugLine(tr("   Поиск устройств DevEUI=%1 в БД.").arg(devEuiText(devEui)));
    QSqlQuery query(server->database());
    if (!runLookup(query, deviceLookupSql, {devEuiText(devEui), maxChannelRows}))
        return ErrQueryFailed;

    while (query.next() && rows.size() < maxChannelRows) {
        const QSqlRecord rec = query.record();
        DeveuiStruct row;
        row.devEui = devEui;
        row.id = rec.value(QStringLiteral("Id")).toLongLong();
        // The eight digits as a plain number, not as the BCD of an address.
        row.dev.identNum = quint32(velk::Convert::strToIntDef<qint32>(
            wmbus::WMBus::getIdentNumText(rec.value(QStringLiteral("IdentNum"))), 0));
        row.dev.manId = wmbus::WMBus::manIdToWord(rec.value(QStringLiteral("ManId")).toString());
        row.dev.version = byteColumn(rec.value(QStringLiteral("Ver")));
        row.dev.devType = byteColumn(rec.value(QStringLiteral("DevType")));
        row.modelId = rec.value(QStringLiteral("ModelId")).toInt();
        row.channel = rec.value(QStringLiteral("Channel")).toInt();
        int format = formatOfJson(rec.value(QStringLiteral("JsonData")).toString());
        if (format == 0)
            format = formatOfJson(rec.value(QStringLiteral("JsonDataMaster")).toString());
        row.loraDataFormat = LoRaDataFormat(format);
        rows.append(row);
    }
    if (rows.isEmpty())
        return ErrDeviceNotFound;
    cache += rows;
    return ErrOk;
}

quint16 Api::readLoRaData(quint64 devEui, DeveuiList &cache, QDateTime receptionTime, const QByteArray &payload,
                          QVector<quint16> &codes)
{
    emit server->toLog(velk::LogInf, tr("   Разбор пакета данных от DevEUI=%1.").arg(devEuiText(devEui)));
    emit server->toLog(velk::LogDbg, QStringLiteral("   ") + QString::fromLatin1(payload.toHex(' ').toUpper()));

    DeveuiList rows;
    const quint16 code = readLoRaDevice(devEui, cache, rows);
    // A lookup that failed must reach the network server: its uplink is not
    // stored. A DevEUI that nobody registered stays silent.
    if (code == ErrQueryFailed)
        codes.append(code);
    if (code != ErrOk)
        return code;
    if (rows.isEmpty())
        return ErrDeviceNotFound;

    const LoRaDataFormat format = rows.first().loraDataFormat;
    emit server->toLog(velk::LogDbg, tr("   Формат данных: ") + Ostrel::getLoRaDataFormatText(format));
    if (const DecoderRow *row = ProgramStart::findRow(decoderTable, int(format)))
        return (this->*row->decoder)(rows, receptionTime, payload, codes);

    codes.append(ErrUnknownFormat);
    logCode(tr("   Ошибка: "), ErrUnknownFormat);
    return ErrOk;
}

quint16 Api::getAppEuiDataFormat(quint64 appEui, QMap<quint64, LoRaDataFormat> &formats)
{
    const auto held = formats.constFind(appEui);
    if (held != formats.constEnd()) {
        if (held.value() == LoRaFormatNone)
            emit server->toLog(velk::LogWrn, tr("   Не определен формат данных для данного AppEUI."));
        return ErrOk;
    }

    QSqlQuery query(server->database());
    // A failed lookup is not held: it says nothing of the AppEUI's format.
    if (!runLookup(query, appEuiSql, {devEuiText(appEui)}))
        return ErrQueryFailed;
    if (query.next()) {
        formats.insert(appEui, LoRaDataFormat(query.value(QStringLiteral("DataFormat")).toInt()));
        return ErrOk;
    }
    emit server->toLog(velk::LogWrn,
                       tr("   Устройство с таким AppEUI не найдено в БД. Формат данных не определен."));
    formats.insert(appEui, LoRaFormatNone);
    return ErrOk;
}

} // namespace kvel
