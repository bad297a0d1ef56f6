/*
 * Builds LoRa uplink blocks and the form that posts them, and seeds database rows for end devices
 * through TestDb::insert. Uplink::bytes puts DevEUI, AppEUI and reception time as 8-byte
 * little-endian fields before the payload, then prefixes a 2-byte length and appends the CRC of
 * the body. Seed carries the next identification number from call to call, so each device added
 * without one gets a different number.
 */
#include "lora_builders.h"

#include "testdb.h"

namespace lora {

QByteArray Uplink::bytes() const
{
    const QByteArray body = packets::littleEndian(devEui, 8) + packets::littleEndian(appEui, 8)
                            + packets::littleEndian(quint64(receivedMs), 8) + payload;
    // A negative length writes the true body size: a 10-byte payload gives 8+8+8+10 = 34, written
    // as 22 00.
    const quint64 l = length < 0 ? quint64(body.size()) : quint64(length);
    // The CRC covers the body only, not the two length bytes.
    return packets::littleEndian(l, 2) + body + packets::crcBytes(body, crc);
}

QByteArray uplink(quint64 devEui, const QByteArray &payload, const QDateTime &received, packets::Crc crc)
{
    Uplink u;
    u.devEui = devEui;
    u.receivedMs = received.toMSecsSinceEpoch();
    u.payload = payload;
    u.crc = crc;
    return u.bytes();
}

QString devEuiText(quint64 devEui)
{
    // Zero-padded to 16 digits: 0xABC gives "0000000000000ABC".
    return QStringLiteral("%1").arg(devEui, 16, 16, QLatin1Char('0')).toUpper();
}

packets::Form importForm(const QByteArray &data, const QByteArray &allErrors)
{
    packets::Form form;
    // CMD is the first part, ahead of the optional AllErrors.
    form.texts << qMakePair(QByteArray("CMD"), QByteArray("importtarsa"));
    if (!allErrors.isEmpty())
        form.texts << qMakePair(QByteArray("AllErrors"), allErrors);
    form.data = data;
    return form;
}

Seed::Seed(const QSqlDatabase &db, qint64 firstIdent)
    : m_db(db)
    , m_nextIdent(firstIdent)
{
}

QString Seed::formatJson(int format)
{
    return QStringLiteral("{\"loraDataFormat\":%1}").arg(format);
}

qint64 Seed::model(const QString &jsonData)
{
    return TestDb::insert(m_db,
                          QStringLiteral("INSERT INTO \"ModelTable\" (\"Name\", \"ManufId\", \"JsonData\") "
                                         "VALUES ('LoRa test model', 0, ?::json)"),
                          {jsonData});
}

qint64 Seed::device(qint64 modelId, qint64 identNum, int devType, int connectType, const QString &manId,
                    int version)
{
    // Takes the number and then advances it: with the default start, the first two calls get
    // 30000001 and 30000002.
    if (identNum < 0)
        identNum = m_nextIdent++;
    return TestDb::insert(m_db,
                          QStringLiteral("INSERT INTO \"DeviceTable\" (\"DevType\", \"ManId\", \"IdentNum\", "
                                         "\"Ver\", \"ModelId\", \"ConnectType\") VALUES (?, ?, ?, ?, ?, ?)"),
                          {devType, manId, identNum, version, modelId, connectType});
}

qint64 Seed::channel(qint64 deviceId, const QString &devEui, int channel, qint64 masterId, const QString &jsonData)
{
    return TestDb::insert(m_db,
                          QStringLiteral("INSERT INTO \"ConcTable\" (\"MasterId\", \"DeviceId\", \"Deveui\", "
                                         "\"Channel\", \"JsonData\") VALUES (?, ?, ?, ?, ?::json)"),
                          {masterId > 0 ? QVariant(masterId) : QVariant(QVariant::LongLong), deviceId,
                           devEui.isEmpty() ? QVariant(QVariant::String) : QVariant(devEui), channel, jsonData});
}

QList<qint64> Seed::loraDevice(quint64 devEui, int format, const QList<int> &channels)
{
    // One model per call, shared by every device made below.
    const qint64 modelId = model(formatJson(format));
    QList<qint64> ids;
    for (const int c : channels) {
        // Each channel gets its own device with a fresh identification number; all the channel
        // rows carry the same DevEUI text.
        const qint64 id = device(modelId);
        channel(id, devEuiText(devEui), c);
        ids << id;
    }
    return ids;
}

} // namespace lora
