// Counting and describing the device program's byte packets before anything
// is stored: framed blocks and their records, registration entries, signal blocks.
#include "device_api/device_packets.h"

#include <QDate>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTime>

#include "foundation/convert.h"
#include "metering/ostrel_errors.h"

namespace kvel {

namespace {

// Technical values of a status packet, by quantity.
enum StatusTitle : quint16 {
    TitleDate = 24,
    TitleTime = 25,
    TitleModel = 18,
    TitleHardVer = 20,
    TitleSoftVer = 19,
    TitleStatus = 22,
};

// The highest concentrator model and event codes that have a meaning.
const quint8 maxModel = 3;
const quint8 maxStatus = 8;

quint16 word16(const quint8 *d)
{
    return quint16(d[0] | d[1] << 8);
}

// Walks the framed blocks of `data` by their length fields: a rest of fewer than
// `minLeft` bytes is a block that ends the walk, as is one running past the end;
// one whose L is below `minLength` ends it when `badLengthEnds`. `whole(L)` is
// called for each block that lies within `data`. The blocks walked.
template <typename Whole>
int walkFramedBlocks(const QByteArray &data, int minLeft, int minLength, bool badLengthEnds, Whole whole)
{
    const auto *d = reinterpret_cast<const quint8 *>(data.constData());
    const qint64 size = data.size();
    int count = 0;
    qint64 pos = 0;
    while (pos < size) {
        ++count;
        if (size - pos < qMax(minLeft, 4))
            break;
        const int length = word16(d + pos);
        const qint64 next = pos + length + 4;
        if (next > size || (badLengthEnds && length < minLength))
            break;
        whole(length);
        pos = next;
    }
    return count;
}

// Two digits below 10, as they are otherwise.
QString twoDigits(int value)
{
    return velk::Convert::intToTextZero(value, 2);
}

ostrel::ValueStruct textValue(quint16 titleId, const QString &text)
{
    ostrel::ValueStruct value;
    value.titleId = titleId;
    value.val = text;
    return value;
}

// Device bytes shown in a log line: anything but printable ASCII as '?', so
// a line cannot be broken or forged.
QString printable(const QByteArray &bytes)
{
    QString text;
    for (const char c : bytes)
        text += (c >= 0x20 && c < 0x7F) ? QLatin1Char(c) : QLatin1Char('?');
    return text;
}

} // namespace

quint16 DevicePackets::readStatusPacket(const QByteArray &data, StatusPacket &packet)
{
    packet = StatusPacket();
    if (data.size() < statusPacketSize)
        return ostrel::ErrDataSize;
    const auto *d = reinterpret_cast<const quint8 *>(data.constData());
    if (word16(d) != statusBodyLength)
        return ostrel::ErrDataSize;

    // The body is one framed block of exactly 22 bytes: only the CRC can fail.
    wmbus::FramedBlock block;
    const quint16 crcCode =
        wmbus::WMBus::readFramedBlock(data.left(statusPacketSize), 0, statusPacketSize, statusBodyLength, block);
    packet.trace << tr("   CRC read: ") + velk::Convert::intToHex(block.crcRead, 4, true)
                 << tr("   CRC calc: ") + velk::Convert::intToHex(block.crcCalc, 4, true);
    if (crcCode != 0)
        return ostrel::ErrChecksum;

    // The year is written as it is, so one below 1000 does not parse.
    const QString dateText = twoDigits(d[2]) + QLatin1Char('.') + twoDigits(d[3]) + QLatin1Char('.')
                             + QString::number(word16(d + 4));
    const QString timeText =
        twoDigits(d[6]) + QLatin1Char(':') + twoDigits(d[7]) + QLatin1Char(':') + twoDigits(d[8]);
    packet.trace << tr("   Date: ") + dateText << tr("   Time: ") + timeText;
    // Date and time apart: the concentrator's clock has no zone, so no local
    // zone's gap may refuse it.
    const QDate date = QDate::fromString(dateText, QStringLiteral("dd.MM.yyyy"));
    const QTime time = QTime::fromString(timeText, QStringLiteral("HH:mm:ss"));
    if (!date.isValid() || !time.isValid())
        return ostrel::ErrBadDateTime;
    packet.time = QDateTime(date, time, Qt::UTC);
    packet.values << textValue(TitleDate, dateText) << textValue(TitleTime, timeText);

    const QString model = ostrel::Ostrel::getKortanTypeText(d[9]);
    packet.trace << tr("   Dev: ") + model;
    if (d[9] > maxModel)
        return ostrel::ErrBadDev;
    packet.values << textValue(TitleModel, model);

    packet.dev.devType = d[10];
    packet.trace << tr("   wmbDevType: ") + velk::Convert::intToHex(d[10], 2, true) + QStringLiteral(" - ")
                        + wmbus::WMBus::getDevTypeNameText(d[10]);

    // Three ASCII letters here, not the packed word of the other packets.
    const QByteArray letters = data.mid(11, 3);
    packet.trace << tr("   wmbManId: ") + printable(letters);
    const QString manText = QString::fromLatin1(letters);
    if (!wmbus::WMBus::itsCorrectManId(manText))
        return ostrel::ErrBadWmbMan;
    packet.dev.manId = wmbus::WMBus::manIdToWord(manText);

    packet.dev.identNum = quint32(d[14]) | quint32(d[15]) << 8 | quint32(d[16]) << 16 | quint32(d[17]) << 24;
    packet.trace << tr("   wmbIdentNum: ") + velk::Convert::intToTextZero(packet.dev.identNum, 8);
    if (!wmbus::WMBus::itsCorrectIdentNum(packet.dev.identNum))
        return ostrel::ErrBadWmbId;

    packet.dev.version = d[18];
    packet.trace << tr("   wmbVer: ") + velk::Convert::intToHex(d[18], 2, true);

    const QString hardVer = velk::Convert::intToHex(word16(d + 19), 4);
    const QString softVer = velk::Convert::intToHex(word16(d + 21), 4);
    packet.trace << tr("   HardVer: ") + hardVer;
    packet.values << textValue(TitleHardVer, hardVer);
    packet.trace << tr("   SoftVer: ") + softVer;
    packet.values << textValue(TitleSoftVer, softVer);

    const QString status = ostrel::Ostrel::getKortanStatusText(d[23]);
    packet.trace << tr("   Status: ") + status;
    if (d[23] > maxStatus)
        return ostrel::ErrBadStatus;
    packet.values << textValue(TitleStatus, status);
    return ostrel::ErrOk;
}

quint16 DevicePackets::readSignalBlocks(const QByteArray &data, QVector<SignalBlock> &blocks, int &rest)
{
    blocks.clear();
    rest = data.size() % signalBlockSize;
    if (data.size() < signalBlockSize)
        return ostrel::ErrDataSize;
    blocks.reserve(signalBlockCount(data));
    for (int pos = 0; pos + signalBlockSize <= data.size(); pos += signalBlockSize) {
        SignalBlock block;
        block.bytes = data.mid(pos, signalBlockSize);
        QString trace;
        block.addressCode = ostrel::Ostrel::readDeviceFromArray(
            block.bytes.mid(signalAddressOffset, registrationEntrySize), block.dev, trace);
        blocks.append(block);
    }
    return ostrel::ErrOk;
}

QString DevicePackets::signalBlockJson(const QByteArray &block)
{
    QJsonArray bytes;
    for (const char c : block)
        bytes.append(int(quint8(c)));
    return QString::fromUtf8(QJsonDocument(bytes).toJson(QJsonDocument::Compact));
}

quint16 DevicePackets::readRegistrationEntries(const QByteArray &data, QVector<RegistrationEntry> &entries)
{
    entries.clear();
    if (data.size() < registrationEntrySize)
        return ostrel::ErrDataSize;
    entries.reserve(registrationEntryCount(data));
    for (int pos = 0; pos < data.size(); pos += registrationEntrySize) {
        RegistrationEntry entry;
        if (data.size() - pos < registrationEntrySize) {
            entry.code = ostrel::ErrDataSize;
            entries.append(entry);
            break;
        }
        entry.code = ostrel::Ostrel::readDeviceFromArray(data.mid(pos, registrationEntrySize), entry.dev, entry.trace);
        entries.append(entry);
    }
    return ostrel::ErrOk;
}

int DevicePackets::countFramedBlocks(const QByteArray &data, int minLeft, int minLength, bool badLengthEnds)
{
    return walkFramedBlocks(data, minLeft, minLength, badLengthEnds, [](int) {});
}

int DevicePackets::countFramedRecords(const QByteArray &data, int minLeft, int minLength, bool badLengthEnds,
                                      int headerSize)
{
    int records = 0;
    walkFramedBlocks(data, minLeft, minLength, badLengthEnds, [&](int length) {
        if (length >= minLength)
            records += ostrel::Ostrel::mostRecords(length - headerSize);
    });
    return records;
}

int DevicePackets::registrationEntryCount(const QByteArray &data)
{
    return (data.size() + registrationEntrySize - 1) / registrationEntrySize;
}

int DevicePackets::signalBlockCount(const QByteArray &data)
{
    return data.size() / signalBlockSize;
}

QString DevicePackets::entryCodeText(quint16 code)
{
    QString text = velk::Convert::intToHex(code, 4);
    while (text.size() > 2 && text.startsWith(QLatin1String("00")))
        text.remove(0, 2);
    return text;
}

} // namespace kvel
