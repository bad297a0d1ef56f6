#pragma once
// Shared LoRa test builders: the uplink blocks a LoRaWAN network server posts
// with "importtarsa" (framing, DevEUI little-endian, CRC) and the database rows
// behind a DevEUI ("ModelTable" with "loraDataFormat", "DeviceTable",
// "ConcTable" channel rows). Written from the protocol, independently of the program.
#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QSqlDatabase>
#include <QString>

#include "common/frames.h"

namespace lora {

// One uplink block: L (little-endian, 24 + payload), DevEUI, AppEUI, reception
// time in milliseconds since 1970 UTC (all little-endian), payload, and the
// wireless M-Bus CRC-16 of the L bytes after the length.
struct Uplink
{
    quint64 devEui = 0;
    quint64 appEui = 0x70B3D57ED0000001ull;
    qint64 receivedMs = 0;
    QByteArray payload;
    packets::Crc crc = packets::Crc::MsbFirst;
    int length = -1;  // the L written; negative: the true one

    QByteArray bytes() const;
};

// The block of an uplink received at `received`.
QByteArray uplink(quint64 devEui, const QByteArray &payload, const QDateTime &received,
                  packets::Crc crc = packets::Crc::MsbFirst);

// A DevEUI as "ConcTable" holds it: 16 upper-case hex digits.
QString devEuiText(quint64 devEui);

// The form of an "importtarsa" request; "AllErrors" is sent when `allErrors` is not empty.
packets::Form importForm(const QByteArray &data, const QByteArray &allErrors = QByteArray());

// Rows of LoRa end devices in a test database. A row that cannot be stored is
// warned and gives -1.
class Seed
{
public:
    explicit Seed(const QSqlDatabase &db, qint64 firstIdent = 30000001);

    // "JsonData" of a model of this payload format: {"loraDataFormat":N}.
    static QString formatJson(int format);
    // A "ModelTable" row with this "JsonData"; its "Id".
    qint64 model(const QString &jsonData);
    // A "DeviceTable" row of the model; `identNum` below 0 takes the next fresh number.
    qint64 device(qint64 modelId, qint64 identNum = -1, int devType = 7, int connectType = 0,
                  const QString &manId = QStringLiteral("QZV"), int version = 1);
    // A "ConcTable" row: an empty `devEui` leaves "Deveui" NULL, a `masterId` of 0
    // or less leaves "MasterId" NULL.
    qint64 channel(qint64 deviceId, const QString &devEui, int channel, qint64 masterId = 0,
                   const QString &jsonData = QStringLiteral("{}"));
    // One end device: a model of `format`, a device per channel, each channel
    // row under the DevEUI. The devices' ids in the order of `channels`.
    QList<qint64> loraDevice(quint64 devEui, int format, const QList<int> &channels = {0});

    // The identification number the next device gets (eight decimal digits).
    qint64 nextIdent() const { return m_nextIdent; }

private:
    QSqlDatabase m_db;
    qint64 m_nextIdent;
};

} // namespace lora
