// Command "devadd": a concentrator announces the meters it serves; every
// address not in "DeviceTable" yet is added, and each entry answers its code.
#include "device_api/api.h"

#include <QJsonArray>

#include "device_api/device_packets.h"
#include "foundation/convert.h"

namespace kvel {

quint16 Api::registerDevice(const wmbus::DevStruct &dev)
{
    emit server->toLog(velk::LogInf, tr("   Проверка наличия устройства в БД."));
    ostrel::Database &db = server->db();
    qint64 newId = -1;
    // The lookup and the insert under the address's lock: two concentrators
    // announcing one meter at once add it once, the later one finds it.
    const quint16 code = db.lockedTransaction(
        {wmbus::WMBus::addressKey(dev)},
        {[&]() -> quint16 {
             qint64 deviceId = -1;
             const quint16 lookup = server->getDeviceId(dev, deviceId);
             if (lookup == 0)
                 return ostrel::ErrDeviceExists;
             if (lookup == ostrel::ErrDeviceNotInDb)
                 emit server->toLog(velk::LogInf, tr("   Устройство отсутствует в БД. Попытка добавить устройство."));
             return lookup == ostrel::ErrDeviceNotInDb ? quint16(ostrel::ErrOk) : lookup;
         },
         [&] { return server->addDeviceToDBSimple(dev, &newId); }},
        ostrel::ErrDeviceQuery);
    if (code == 0)
        emit server->toLog(velk::LogInf,
                           tr("   Устройство добавлено успешно. Идентификатор нового устройства в БД: ")
                               + velk::Convert::intToHex(newId, 16, true));
    return code;
}

bool Api::cmd_DevAdd()
{
    QByteArray data;
    if (!requireData(data))
        return false;
    if (!blockCountAllowed(DevicePackets::registrationEntryCount(data)))
        return false;
    QVector<RegistrationEntry> entries;
    const quint16 sizeCode = DevicePackets::readRegistrationEntries(data, entries);
    if (sizeCode != 0) {
        server->setErrorCode(sizeCode);
        return false;
    }
    emit server->toLog(velk::LogInf, tr("Разбор пакета данных:"));

    QJsonArray codes;
    for (int i = 0; i < entries.size(); ++i) {
        const RegistrationEntry &entry = entries.at(i);
        emit server->toLog(velk::LogInf, tr("Устройство ") + QString::number(i + 1));
        if (!entry.trace.isEmpty())
            emit server->toLog(velk::LogInf, entry.trace);
        // A code of the address (or of a short rest) stands; a good address is registered.
        const quint16 code = entry.code != 0 ? entry.code : registerDevice(entry.dev);
        if (code != 0)
            logCode(tr("   Ошибка: "), code);
        codes.append(DevicePackets::entryCodeText(code));
    }
    // The answer is OK whatever the entries' codes: they travel in "data".
    server->responseData = codes;
    server->setErrorCode(ostrel::ErrOk);
    return true;
}

} // namespace kvel
