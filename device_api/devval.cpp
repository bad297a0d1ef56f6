// Command "devval": framed wireless M-Bus packets of meters and concentrators.
// Every block is checked, decoded, dated and matched to a registered device
// first; then all are stored in one transaction that holds the locks of all
// their devices from its start (taken in ascending order). Each row is stored
// in a savepoint of its own, so a block that fails never takes the rows of the
// other blocks along; one COMMIT ends the request.
#include "device_api/api.h"

#include "device_api/device_packets.h"
#include "foundation/convert.h"
#include "metering/wmbus.h"

namespace kvel {

namespace {

// Fewer bytes cannot start a block: length, address, one record byte, CRC.
const int minBlockSize = 13;
const int addressSize = 8;
// L must exceed this (the address and a two-byte record); "DATA" likewise.
const int minBlockLength = 10;
const int monthsBack = 6;
const int secondsAhead = 300;

const QString dataName = QStringLiteral("DATA");

QString hex4(quint16 value)
{
    return QStringLiteral("0x") + velk::Convert::intToHex(value, 4);
}

} // namespace

void Api::logCode(const QString &prefix, quint16 code)
{
    emit server->toLog(velk::LogErr, prefix + ostrel::Ostrel::getErrorText(code));
}

QString Api::codeListText(const QVector<quint16> &codes, bool &failed)
{
    QString text;
    failed = false;
    for (const quint16 code : codes) {
        text += velk::Convert::intToHex(code, 4) + QLatin1Char(' ');
        failed = failed || code != 0;
    }
    return text;
}

bool Api::allErrorsAsked() const
{
    return !server->requestParameter(QStringLiteral("AllErrors")).toString().isEmpty();
}

quint16 Api::readingTimeCode(const QDateTime &time, const QDateTime &now)
{
    if (!time.isValid())
        return ostrel::ErrNoDateTime;
    if (time < now.addMonths(-monthsBack))
        return ostrel::ErrTimeTooOld;
    if (time > now.addSecs(secondsAhead))
        return ostrel::ErrTimeInFuture;
    return 0;
}

quint16 Api::decodeDevValBlock(const QByteArray &data, int pos, int &next, bool &stop, DevValBlock &block)
{
    const QString errorPrefix = tr("   Ошибка: ");
    wmbus::FramedBlock framed;
    quint16 code = wmbus::WMBus::readFramedBlock(data, pos, minBlockSize, minBlockLength + 1, framed);
    next = framed.next;
    stop = code == ostrel::ErrDataSize;
    if (stop) {
        logCode(errorPrefix, code);
        return code;
    }
    emit server->toLog(velk::LogInf, tr("   Length: ") + QString::number(framed.length));
    if (code == ostrel::ErrPacketLength) {
        logCode(errorPrefix, code);
        return code;
    }
    emit server->toLog(velk::LogInf, tr("   CRC read: ") + hex4(framed.crcRead));
    emit server->toLog(velk::LogInf, tr("   CRC calc: ") + hex4(framed.crcCalc));
    if (code != 0) {
        logCode(errorPrefix, code);
        return code;
    }
    const int length = framed.length;

    wmbus::DevStruct &dev = block.dev;
    // The decoder's trace costs more than the decoding: built only when it is logged.
    QString trace;
    QString *const traceOut = server->logListened() ? &trace : nullptr;
    code = ostrel::Ostrel::readDeviceFromArray(data.mid(pos + 2, addressSize), dev, traceOut);
    if (!trace.isEmpty())
        emit server->toLog(velk::LogInf, trace);
    if (code != 0) {
        logCode(errorPrefix, code);
        return code;
    }

    trace.clear();
    code = ostrel::Ostrel::readValuesFromArray(data.mid(pos + 2 + addressSize, length - addressSize), dev,
                                               block.time, block.values, block.flags, traceOut, block.techValues);
    if (!trace.isEmpty())
        emit server->toLog(velk::LogInf, trace);
    if (code != 0) {
        logCode(errorPrefix, code);
        return code;
    }

    // Dated before the device is looked up: a stale packet is kept nowhere.
    code = readingTimeCode(block.time, QDateTime::currentDateTimeUtc());
    if (code != 0) {
        logCode(errorPrefix, code);
        return code;
    }

    emit server->toLog(velk::LogInf, tr("   Проверка наличия устройства в БД."));
    qint32 connectType = 0;
    code = server->getDeviceId(dev, block.deviceId, &connectType);
    if (code != 0) {
        logCode(errorPrefix, code);
        // An unregistered device's readings are kept in the table of such devices.
        block.toStore = code == ostrel::ErrDeviceNotInDb;
        block.deviceId = -1;
        return code;
    }
    block.master = connectType == 1;
    block.toStore = true;
    return 0;
}

void Api::prefetchDevValDevices(const QByteArray &data)
{
    // The devices of a request of many blocks are looked up in one round trip
    // instead of one each; the blocks' own checks and log lines follow as ever.
    QVector<wmbus::DevStruct> devices;
    int pos = 0;
    while (pos < data.size()) {
        wmbus::FramedBlock framed;
        const quint16 code = wmbus::WMBus::readFramedBlock(data, pos, minBlockSize, minBlockLength + 1, framed);
        if (code == ostrel::ErrDataSize)
            break;
        wmbus::DevStruct dev;
        if (code == 0 && ostrel::Ostrel::readDeviceFromArray(data.mid(pos + 2, addressSize), dev, nullptr) == 0)
            devices.append(dev);
        pos = framed.next;
    }
    if (devices.size() > 1)
        server->prefetchDeviceIds(devices);
}

quint16 Api::storeDevValBlock(DevValBlock &block)
{
    if (block.deviceId < 0) {
        const quint16 tmpCode = saveTmpDevValues(block.dev, block.time, block.values, block.flags);
        if (tmpCode == 0)
            emit server->toLog(velk::LogInf, tr("   Сохранено во временную таблицу TmpDevTable."));
        else
            logCode(tr("   Ошибка при сохранении во временную таблицу: "), tmpCode);
        return block.code;
    }
    m_storedAheadCode = block.archiveCode;
    const quint16 code = storeReadings(block.deviceId, block.master, block.time, block.values, block.flags,
                                       block.techValues, false);
    m_storedAheadCode = -1;
    return code;
}

bool Api::openRequestTransaction(const QVector<qint64> &keys)
{
    ostrel::Database &db = server->db();
    if (!db.isOpen() || db.inTransaction() || db.begin() != 0)
        return false;
    if (db.lock(keys) != 0) {
        db.rollback();
        return false;
    }
    return true;
}

quint16 Api::storeReadings(qint64 deviceId, bool master, const QDateTime &time,
                           const QVector<ostrel::ValueStruct> &values, const QVector<ostrel::FlagStruct> &flags,
                           const QVector<ostrel::ValueStruct> &techValues, bool payloadRoad)
{
    // Readings whose technical values were lost are not stored either: a
    // failed reading leaves no row that would refuse its resend as a duplicate.
    const quint16 techCode = storeTechnicalRow(deviceId, time, techValues);
    if (techCode != 0)
        return techCode;

    if (values.isEmpty() && techValues.isEmpty()) {
        emit server->toLog(velk::LogInf, tr("   Показания отсутствуют."));
        return 0;
    }
    emit server->toLog(velk::LogInf, payloadRoad ? tr("   Сохранение данных в БД PostgreSql.")
                                                 : tr("   Сохранение данных в БД."));
    // A master's readings are pulse counts of the meters on its inputs.
    const quint16 code = master ? saveVarnoArchiveValues(deviceId, time, values, flags)
                                : saveArchiveValues(deviceId, time, values, flags);
    if (code != 0) {
        logCode(tr("   Ошибка: "), code);
        return code;
    }
    emit server->toLog(velk::LogInf, payloadRoad ? tr("   Данные успешно сохранены в БД PostgreSql.")
                                                 : tr("   Данные успешно сохранены в БД."));
    return 0;
}

bool Api::cmd_DevVal()
{
    const QString kortan = readKortanStr();
    if (!server->hasBinParameter(dataName)) {
        server->setErrorCode(ostrel::ErrNoData);
        return false;
    }
    const QByteArray data = server->requestBinParameter(dataName);
    if (data.size() <= minBlockLength) {
        server->setErrorCode(ostrel::ErrDataSize);
        return false;
    }
    if (!blockCountAllowed(DevicePackets::countFramedBlocks(data, minBlockSize, minBlockLength + 1, false)))
        return false;
    if (!recordCountAllowed(
            DevicePackets::countFramedRecords(data, minBlockSize, minBlockLength + 1, false, addressSize)))
        return false;
    emit server->toLog(velk::LogInf, tr("Разбор пакета данных:"));
    prefetchDevValDevices(data);

    QVector<DevValBlock> blocks;
    int pos = 0;
    while (pos < data.size()) {
        blocks.append(DevValBlock());
        emit server->toLog(velk::LogInf, tr("Устройство ") + QString::number(blocks.size()));
        int next = 0;
        bool stop = false;
        DevValBlock &block = blocks.last();
        block.code = decodeDevValBlock(data, pos, next, stop, block);
        if (stop)
            break;
        pos = next;
    }
    if (blocks.isEmpty()) {
        server->setErrorCode(ostrel::ErrUnknownDataFormat);
        return false;
    }

    // Read before anything is stored, so that its device is locked with the others.
    emit server->toLog(velk::LogInf, tr("Проверка наличия технологических данных в параметрах запроса."));
    TechParams tech;
    quint16 techFailCode = 0;
    if (!readTechData(tech))
        techFailCode = server->errorCode;

    QList<long long> bindList;
    QVector<qint64> keys;
    for (const DevValBlock &block : blocks) {
        if (!block.toStore)
            continue;
        if (block.deviceId < 0) {
            keys.append(wmbus::WMBus::addressKey(block.dev));
            continue;
        }
        keys.append(block.deviceId);
        if (block.master)
            addChannelDevices(block.deviceId, keys);
        if (!kortan.isEmpty() && !bindList.contains(block.deviceId))
            bindList.append(block.deviceId);
    }
    if (tech.present)
        keys.append(tech.deviceId);
    // Without it each row is stored in a transaction of its own.
    bool oneTransaction = !keys.isEmpty() && openRequestTransaction(keys);
    // First without a savepoint per row; only when a statement fails is the
    // request stored again, each row in a savepoint that keeps the failure to it.
    if (oneTransaction)
        server->db().setSavepointsDeferred(true);
    const QVector<DevValBlock> decoded = blocks;
    // A pulse counter's readings go to the meters on its inputs, which may be
    // blocks of the request too: then every row keeps its turn.
    bool anyMaster = false;
    for (const DevValBlock &block : blocks)
        anyMaster = anyMaster || (block.toStore && block.master);
    bool techStored = false;
    quint16 techStoreCode = 0;
    // A block that failed after its archive row went ahead in the batch (its
    // technical row was lost) must not keep that row.
    bool halfStored = false;
    const auto storeAll = [&](bool batch) {
        m_storedRows = 0;
        halfStored = false;
        // Archive rows of many meters in one statement; on failure the
        // transaction is lost and the request is stored again row by row.
        if (batch)
            storeArchiveBatch(blocks);
        for (DevValBlock &block : blocks) {
            if (!block.toStore)
                continue;
            const int before = m_storedRows;
            block.code = storeDevValBlock(block);
            block.stored = m_storedRows > before;
            halfStored = halfStored || (block.archiveCode == ostrel::ErrOk && block.code != ostrel::ErrOk);
        }

        server->setErrorCode(ostrel::ErrOk);
        if (!kortan.isEmpty() && !bindList.isEmpty()) {
            emit server->toLog(velk::LogInf, tr("Проверка номера концентратора \"Кортан\"."));
            // The binding does not change the answer: the readings are stored.
            if (isKortanNumber(kortan))
                updateKortanNum(kortan, bindList);
            else
                logCode(QString(), ostrel::ErrBadKortan);
        }

        techStored = false;
        techStoreCode = 0;
        if (techFailCode == 0 && tech.present) {
            const int before = m_storedRows;
            if (!saveTechData(tech))
                techStoreCode = server->errorCode;
            techStored = m_storedRows > before;
        }
    };
    storeAll(oneTransaction && !anyMaster);
    if (oneTransaction && (server->db().transactionLost() || halfStored)) {
        server->db().rollback();
        emit server->toLog(velk::LogWrn, tr("Запрос не выполнен в транзакции, данные сохраняются повторно."));
        blocks = decoded;
        oneTransaction = openRequestTransaction(keys);
        storeAll(false);
    }
    if (techStoreCode != 0)
        techFailCode = techStoreCode;

    // Nothing is answered as stored before the COMMIT; when it fails, no row
    // of the request is kept.
    if (oneTransaction && server->db().commit() != 0) {
        for (DevValBlock &block : blocks)
            if (block.stored && block.code == 0)
                block.code = ostrel::ErrQueryFailed;
        if (techStored && techFailCode == 0)
            techFailCode = ostrel::ErrQueryFailed;
    }
    if (techFailCode != 0) {
        server->setErrorCode(techFailCode);
        return false;
    }

    QVector<quint16> codes;
    for (const DevValBlock &block : blocks)
        codes.append(block.code);
    bool failed = false;
    const QString codeText = codeListText(codes, failed);
    if (allErrorsAsked())
        server->responseText = codeText;
    if (failed) {
        server->setErrorCode(ostrel::ErrSomeDevicesNotStored);
        return false;
    }
    server->setErrorCode(ostrel::ErrOk);
    return true;
}

quint16 Api::readAndSaveValues(const DeveuiStruct &row, QDateTime time, const QByteArray &payload)
{
    const QString errorPrefix = tr("   Ошибка: ");
    if (row.id < 0) {
        logCode(errorPrefix, ostrel::ErrDeviceNotInDb);
        return ostrel::ErrDeviceNotInDb;
    }

    QDateTime decoded;
    QVector<ostrel::ValueStruct> values;
    QVector<ostrel::FlagStruct> flags;
    QVector<ostrel::ValueStruct> techValues;
    QString trace;
    quint16 code = ostrel::Ostrel::readValuesFromArray(payload, row.dev, decoded, values, flags,
                                                       server->logListened() ? &trace : nullptr, techValues);
    if (!trace.isEmpty())
        emit server->toLog(velk::LogInf, trace);
    if (code != 0) {
        logCode(errorPrefix, code);
        return code;
    }

    if (decoded.isValid())
        time = decoded;
    code = readingTimeCode(time, QDateTime::currentDateTimeUtc());
    if (code != 0) {
        logCode(code == ostrel::ErrNoDateTime ? tr("      Ошибка: ") : errorPrefix, code);
        return code;
    }

    return storeReadings(row.id, false, time, values, flags, techValues, true);
}

} // namespace kvel
