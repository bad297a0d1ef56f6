// Command "devval": framed wireless M-Bus packets of meters and concentrators.
// Every block is checked, decoded, dated and matched to a registered device
// first; then all are stored in one transaction that holds the locks of all
// their devices from its start (taken in ascending order), and one COMMIT
// ends the request. The rows go without a savepoint each, the archive rows of
// many meters in one statement; only when a statement fails is the request
// rolled back and stored again, each row in a savepoint of its own, so that a
// block that fails never takes the rows of the other blocks along.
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

QVector<DevValBlock> Api::decodeDevValBlocks(const QByteArray &data)
{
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
    return blocks;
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

const SaveLines Api::blockLines = {QT_TRANSLATE_NOOP("kvel::Api", "   Сохранение данных в БД."),
                                   QT_TRANSLATE_NOOP("kvel::Api", "   Данные успешно сохранены в БД.")};
const SaveLines Api::payloadLines = {QT_TRANSLATE_NOOP("kvel::Api", "   Сохранение данных в БД PostgreSql."),
                                     QT_TRANSLATE_NOOP("kvel::Api", "   Данные успешно сохранены в БД PostgreSql.")};

Stored Api::storeReadings(qint64 deviceId, bool master, const QDateTime &time,
                          const QVector<ostrel::ValueStruct> &values, const QVector<ostrel::FlagStruct> &flags,
                          const QVector<ostrel::ValueStruct> &techValues, const SaveLines &lines, int archiveAhead)
{
    // Readings whose technical values were lost are not stored either: a
    // failed reading leaves no row that would refuse its resend as a duplicate.
    Stored stored = storeTechnicalRow(deviceId, time, techValues);
    if (stored.code != 0)
        return stored;

    if (values.isEmpty() && techValues.isEmpty()) {
        emit server->toLog(velk::LogInf, tr("   Показания отсутствуют."));
        return stored;
    }
    emit server->toLog(velk::LogInf, tr(lines.saving));
    // A master's readings are pulse counts of the meters on its inputs.
    if (master) {
        stored.code = saveVarnoArchiveValues(deviceId, time, values, flags, &stored.rows);
    } else {
        stored.code = archiveAhead >= 0 ? quint16(archiveAhead) : saveArchiveValues(deviceId, time, values, flags);
        stored.rows += stored.code == ostrel::ErrOk ? 1 : 0;
    }
    if (stored.code != 0) {
        logCode(tr("   Ошибка: "), stored.code);
        return stored;
    }
    emit server->toLog(velk::LogInf, tr(lines.saved));
    return stored;
}

Stored Api::storeDevValBlock(const DevValBlock &block, int archiveAhead)
{
    if (block.deviceId >= 0)
        return storeReadings(block.deviceId, block.master, block.time, block.values, block.flags, block.techValues,
                             blockLines, archiveAhead);
    return storeUnregisteredBlock(block);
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

QVector<qint64> Api::devValLocks(const QVector<DevValBlock> &blocks, const QString &kortan, const TechParams &tech,
                                 QList<long long> &bindList)
{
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
    return keys;
}

bool Api::bindToKortan(const QString &kortan, const QList<long long> &bindList)
{
    if (kortan.isEmpty() || bindList.isEmpty())
        return true;
    emit server->toLog(velk::LogInf, tr("Проверка номера концентратора \"Кортан\"."));
    // The binding does not change the answer: the readings are stored.
    if (isKortanNumber(kortan))
        return updateKortanNum(kortan, bindList);
    logCode(QString(), ostrel::ErrBadKortan);
    return true;
}

DevValStored Api::storeDevValRows(const QVector<DevValBlock> &blocks, const QVector<int> &archiveAhead,
                                  const QString &kortan, const QList<long long> &bindList)
{
    DevValStored stored;
    for (int i = 0; i < blocks.size(); ++i) {
        const DevValBlock &block = blocks.at(i);
        stored.blocks.append(block.toStore ? storeDevValBlock(block, archiveAhead.at(i)) : Stored{block.code, 0});
    }
    stored.bound = bindToKortan(kortan, bindList);
    return stored;
}

DevValStored Api::storeDevValRequest(const QVector<DevValBlock> &blocks, const QString &kortan, const TechParams &tech)
{
    ostrel::Database &db = server->db();
    QList<long long> bindList;
    const QVector<qint64> keys = devValLocks(blocks, kortan, tech, bindList);
    // Without it each row is stored in a transaction of its own.
    bool oneTransaction = !keys.isEmpty() && openRequestTransaction(keys);
    // A pulse counter's readings go to the meters on its inputs, which may be
    // blocks of the request too: then every row keeps its turn.
    bool batch = oneTransaction;
    for (const DevValBlock &block : blocks)
        batch = batch && !(block.toStore && block.master);

    DevValStored stored;
    bool again = false;
    {
        // First without a savepoint per row. When a statement fails, or a block
        // failed after its archive row went ahead in the batch, the request is
        // stored again, each row in a savepoint that keeps the failure to it.
        const ostrel::SavepointsDeferred deferred(db);
        const QVector<int> ahead = batch ? storeArchiveBatch(blocks) : QVector<int>(blocks.size(), -1);
        stored = storeDevValRows(blocks, ahead, kortan, bindList);
        for (int i = 0; i < blocks.size(); ++i)
            again = again || (ahead.at(i) == ostrel::ErrOk && stored.blocks.at(i).code != ostrel::ErrOk);
        again = oneTransaction && (again || deferred.lost());
    }
    if (again) {
        db.rollback();
        emit server->toLog(velk::LogWrn, tr("Запрос не выполнен в транзакции, данные сохраняются повторно."));
        oneTransaction = openRequestTransaction(keys);
        stored = storeDevValRows(blocks, QVector<int>(blocks.size(), -1), kortan, bindList);
    }
    // The technical parameters last, in a savepoint of their own (a
    // transaction when none is open): when they fail, by a time-out as well,
    // they take only themselves back and the blocks are kept.
    if (tech.present) {
        stored.tech.code = saveTechData(tech);
        stored.tech.rows = stored.tech.code == ostrel::ErrOk ? 1 : 0;
    }

    // Nothing is answered as kept before the COMMIT; when it fails, no row is
    // answered as kept, an unregistered device's neither. A COMMIT whose answer
    // was lost may have kept them: a resend of such a block answers 28.
    if (oneTransaction && db.commit() != 0) {
        const auto lost = [](Stored &part) {
            if (part.rows > 0 && (part.code == ostrel::ErrOk || part.code == ostrel::ErrDeviceNotInDb))
                part.code = ostrel::ErrQueryFailed;
        };
        for (Stored &block : stored.blocks)
            lost(block);
        lost(stored.tech);
    }
    return stored;
}

bool Api::cmd_DevVal()
{
    const QString kortan = readKortanStr();
    QByteArray data;
    if (!requireData(data, minBlockLength + 1)
        || !blockCountAllowed(DevicePackets::countFramedBlocks(data, minBlockSize, minBlockLength + 1, false))
        || !recordCountAllowed(
            DevicePackets::countFramedRecords(data, minBlockSize, minBlockLength + 1, false, addressSize)))
        return false;
    emit server->toLog(velk::LogInf, tr("Разбор пакета данных:"));
    prefetchDevValDevices(data);
    const QVector<DevValBlock> blocks = decodeDevValBlocks(data);
    if (blocks.isEmpty()) {
        server->setErrorCode(ostrel::ErrUnknownDataFormat);
        return false;
    }

    // Read before anything is stored, so that its device is locked with the others.
    emit server->toLog(velk::LogInf, tr("Проверка наличия технологических данных в параметрах запроса."));
    TechParams tech;
    const quint16 techReadCode = readTechData(tech);
    const DevValStored stored = storeDevValRequest(blocks, kortan, tech);
    if (!stored.bound)
        emit server->toLog(velk::LogErr, tr("Ошибка при привязке приборов к концентратору ") + kortan
                                             + QLatin1Char('.'));

    QVector<quint16> codes;
    for (const Stored &block : stored.blocks)
        codes.append(block.code);
    bool failed = false;
    const QString codeText = codeListText(codes, failed);
    // The blocks' codes whatever the answer: each says whether its block is kept.
    if (allErrorsAsked())
        server->responseText = codeText;
    // Refused or lost technical parameters are the answer; the blocks are stored as ever.
    const quint16 techCode = techReadCode != 0 ? techReadCode : stored.tech.code;
    if (techCode != 0) {
        server->setErrorCode(techCode);
        return false;
    }
    server->setErrorCode(failed ? ostrel::ErrSomeDevicesNotStored : ostrel::ErrOk);
    return !failed;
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

    return storeReadings(row.id, false, time, values, flags, techValues, payloadLines).code;
}

} // namespace kvel
