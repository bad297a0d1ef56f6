// Command "rssival": signal-strength blocks of the meters a concentrator hears.
// Every block is kept as it is in "WatchTable", each in a transaction of its
// own, so a failing block leaves the blocks before it stored; a meter the
// system does not know yet is noted among the unregistered devices. The meter
// is looked up before its block is kept: a lookup that fails is no answer on
// whether it is known, so the request ends there as when a block cannot be
// kept, and a resend brings that block again, not twice.
#include "device_api/api.h"

#include "device_api/device_packets.h"
#include "foundation/convert.h"

namespace kvel {

bool Api::cmd_RSSIVal()
{
    QByteArray data;
    if (!requireData(data))
        return false;
    if (!blockCountAllowed(DevicePackets::signalBlockCount(data)))
        return false;
    QVector<SignalBlock> blocks;
    int rest = 0;
    const quint16 sizeCode = DevicePackets::readSignalBlocks(data, blocks, rest);
    if (sizeCode != 0) {
        server->setErrorCode(sizeCode);
        return false;
    }
    emit server->toLog(velk::LogInf, tr("Разбор пакета данных на блоки по 20 байт:"));

    ostrel::Database &db = server->db();
    const QString insertSql = QStringLiteral(
        "insert into \"WatchTable\" ( \"WatchDate\", \"JsonVal\") values (?::timestamp, ?::json );");
    for (int i = 0; i < blocks.size(); ++i) {
        const SignalBlock &block = blocks.at(i);
        emit server->toLog(velk::LogInf, tr("Блок ") + QString::number(i + 1) + QStringLiteral(": ")
                                             + QString::fromLatin1(block.bytes.toHex().toUpper()));
        // Whole seconds, as stored: the unregistered row's minute is this one.
        const QDateTime now = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC);
        // An address that does not parse names no meter to look up.
        qint64 deviceId = -1;
        const quint16 lookup =
            block.addressCode == 0 ? server->getDeviceId(block.dev, deviceId) : quint16(ostrel::ErrOk);
        if (lookup != ostrel::ErrOk && lookup != ostrel::ErrDeviceNotInDb) {
            logCode(tr("   Ошибка: "), lookup);
            server->setErrorCode(ostrel::ErrQueryFailed);
            return false;
        }
        const QVariantList values{now.toString(ostrel::DateTimeFormat),
                                  DevicePackets::signalBlockJson(block.bytes)};
        if (db.lockedTransaction({}, {[&] { return db.exec(insertSql, values); }}) != 0) {
            emit server->toLog(velk::LogErr, tr("   Ошибка при сохранении в БД: ") + db.lastError());
            server->setErrorCode(ostrel::ErrQueryFailed);
            return false;
        }
        if (server->debugEnabled())
            emit server->toLog(velk::LogDbg, tr("   Сохранено в БД."));

        if (lookup != ostrel::ErrDeviceNotInDb)
            continue;
        emit server->toLog(velk::LogInf, tr("   Устройство отсутствует в таблице приборов учета."));
        // Only a note for registering it later: the block itself is kept, and a
        // failure here is logged without changing the answer (a resend would
        // keep the block twice).
        logTmpDevCode(saveTmpDevValues(block.dev, now, {}, {}));
    }
    if (rest > 0 && server->debugEnabled())
        emit server->toLog(velk::LogDbg, tr("Последний блок данных меньше 20 байт: не будет сохранен."));
    server->setErrorCode(ostrel::ErrOk);
    return true;
}

} // namespace kvel
