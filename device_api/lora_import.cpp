// Commands "importtarsa" (LoRaWAN uplinks forwarded by a network server) and
// "bindata" (raw bytes appended to a dump file for later inspection).
#include "device_api/api.h"
#include "device_api/device_frame.h"
#include "device_api/device_packets.h"
#include "device_api/lora_framing.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/convert.h"
#include "foundation/filesys.h"
#include "metering/ostrel_errors.h"
#include "metering/wmbus.h"

namespace kvel {

using namespace ostrel;

namespace {

const QString dataName = QStringLiteral("DATA");
// A dump body beyond this is refused: the file must not grow without bound.
const qint64 maxDumpSize = DeviceFrame::maxDataSize;

quint64 littleEndian(const QByteArray &data, int pos, int bytes)
{
    quint64 value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = value << 8 | quint8(data.at(pos + i));
    return value;
}

QString hex4(quint16 value)
{
    return QStringLiteral("0x") + velk::Convert::intToHex(value, 4);
}

// Appends all of `data` to `path` under an exclusive lock, so concurrent
// requests never interleave, and cuts the file back to its old size when not
// every byte could be written. A symbolic link or a file that is not a plain
// file is refused. False when nothing was appended.
bool appendWhole(const QString &path, const QByteArray &data, bool &opened)
{
    opened = false;
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    opened = true;
    int rc;
    do
        rc = ::flock(fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    // Under the lock the end of the file is where this body starts.
    if (rc != 0 || ::fstat(fd, &st) != 0) {
        ::close(fd);
        return false;
    }
    const off_t oldSize = st.st_size;
    qint64 written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + written, size_t(data.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += n;
    }
    bool ok = written == data.size();
    // Back to the old end; should even that fail, the answer still tells
    // that the write failed.
    if (!ok && ::ftruncate(fd, oldSize) != 0) {
    }
    // The lock goes with the descriptor.
    if (::close(fd) != 0)
        ok = false;
    return ok;
}

} // namespace

quint16 LoRaFrame::readBlock(const QByteArray &data, int pos, LoRaUplink &out)
{
    out = LoRaUplink();
    const quint16 code = wmbus::WMBus::readFramedBlock(data, pos, headerSize + 1, minLength, out.frame);
    if (code != ErrOk)
        return code;

    out.devEui = littleEndian(data, pos + 2, 8);
    out.appEui = littleEndian(data, pos + 10, 8);
    // Any 64-bit count is some date; only those "yyyy-MM-dd HH:mm:ss" can
    // write (years 1 to 9999) are taken for a time.
    out.received = QDateTime::fromMSecsSinceEpoch(qint64(littleEndian(data, pos + 18, 8)), Qt::UTC);
    const int year = out.received.date().year();
    if (!out.received.isValid() || year < 1 || year > 9999)
        return ErrInvalidDateTime;
    out.payload = data.mid(pos + headerSize, out.frame.length - minLength);
    return ErrOk;
}

quint16 Api::importUplinks(const QByteArray &data, DeveuiList &cache, QVector<quint16> &codes)
{
    const QString errorPrefix = tr("   Ошибка: ");
    int pos = 0;
    int blockNumber = 0;
    while (pos < data.size()) {
        emit server->toLog(velk::LogInf, tr("Блок данных ") + QString::number(++blockNumber));
        LoRaUplink block;
        const quint16 code = LoRaFrame::readBlock(data, pos, block);
        if (code == ErrDataSize) {
            logCode(errorPrefix, code);
            return code;
        }
        emit server->toLog(velk::LogInf, tr("   Block Length: ") + QString::number(block.frame.length));
        if (code == ErrPacketLength) {
            logCode(errorPrefix, code);
            return code;
        }
        pos = block.frame.next;
        emit server->toLog(velk::LogInf, tr("   CRC read: ") + hex4(block.frame.crcRead));
        emit server->toLog(velk::LogInf, tr("   CRC calc: ") + hex4(block.frame.crcCalc));
        if (code == ErrChecksum) {
            logCode(errorPrefix, code);
            continue;
        }
        emit server->toLog(velk::LogInf, tr("   deveui: ") + velk::Convert::intToHex(block.devEui, 16));
        emit server->toLog(velk::LogInf, tr("   appeui: ") + velk::Convert::intToHex(block.appEui, 16));
        if (code != ErrOk) {
            logCode(errorPrefix, code);
            continue;
        }
        emit server->toLog(velk::LogInf,
                           tr("   datetime: ") + block.received.toString(ostrel::DateTimeFormat));
        const quint16 result = readLoRaData(block.devEui, cache, block.received, block.payload, codes);
        if (result != ErrOk)
            logCode(errorPrefix, result);
    }
    return ErrOk;
}

bool Api::cmd_ImportTarsa()
{
    QByteArray data;
    if (!requireData(data, LoRaFrame::headerSize))
        return false;
    if (!blockCountAllowed(
            DevicePackets::countFramedBlocks(data, LoRaFrame::headerSize + 1, LoRaFrame::minLength, true)))
        return false;
    if (!recordCountAllowed(DevicePackets::countFramedRecords(data, LoRaFrame::headerSize + 1, LoRaFrame::minLength,
                                                              true, LoRaFrame::minLength)))
        return false;

    DeveuiList cache;
    QVector<quint16> codes;
    // A framing error ends the request, even after stored blocks: what follows
    // cannot be told apart from noise.
    const quint16 code = importUplinks(data, cache, codes);
    if (code != ErrOk) {
        server->setErrorCode(code);
        return false;
    }
    if (codes.isEmpty()) {
        server->setErrorCode(ErrUnknownDataFormat);
        return false;
    }

    bool failed = false;
    const QString codeText = codeListText(codes, failed);
    if (allErrorsAsked()) {
        // The network server reads the codes of its uplinks from the text.
        server->responseText = codeText;
        server->setErrorCode(ErrOk);
        return true;
    }
    server->setErrorCode(failed ? ErrSomeDevicesNotStored : ErrOk);
    return !failed;
}

bool Api::cmd_BinData()
{
    const QByteArray data = server->requestBinParameter(dataName);
    if (!server->hasBinParameter(dataName) || data.isEmpty()) {
        server->setErrorCode(ErrNoData);
        return false;
    }
    if (data.size() > maxDumpSize) {
        emit server->toLog(velk::LogErr, tr("Не удалось записать в файл."));
        server->setErrorCode(ErrFileOpen);
        return false;
    }

    const QString dir = server->programDir() + QStringLiteral("tmp") + QDir::separator();
    velk::FileSys::makePath(dir);
    bool opened = false;
    if (!appendWhole(dir + QStringLiteral("data.bin"), data, opened)) {
        emit server->toLog(velk::LogErr, opened ? tr("Не удалось записать в файл.")
                                                : tr("Не удалось открыть файл на запись."));
        server->setErrorCode(ErrFileOpen);
        return false;
    }
    emit server->toLog(velk::LogInf, tr("Файл сохранен."));
    server->setErrorCode(ErrOk);
    return true;
}

} // namespace kvel
