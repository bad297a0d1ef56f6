// Command "devstat": a concentrator reports its clock, model, versions and last
// event; the state is stored as technical values of the concentrator's device.
#include "device_api/api.h"

#include "device_api/device_packets.h"

namespace kvel {

bool Api::cmd_DevStat()
{
    QByteArray data;
    if (!requireData(data))
        return false;
    StatusPacket packet;
    quint16 code = DevicePackets::readStatusPacket(data, packet);
    for (const QString &line : qAsConst(packet.trace))
        emit server->toLog(velk::LogInf, line);
    if (code != 0) {
        server->setErrorCode(code);
        return false;
    }

    emit server->toLog(velk::LogInf, tr("   Проверка наличия устройства в БД."));
    qint64 deviceId = -1;
    code = server->getDeviceId(packet.dev, deviceId);
    // The concentrator's clock as it reports it: its time is stored unconverted.
    if (code == 0)
        code = saveTechnicalValues(deviceId, packet.time, packet.values);
    if (code != 0) {
        server->setErrorCode(code);
        return false;
    }
    emit server->toLog(velk::LogInf, tr("   Данные успешно сохранены."));
    server->setErrorCode(ostrel::ErrOk);
    return true;
}

} // namespace kvel
