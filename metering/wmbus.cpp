// Wireless M-Bus link utilities: block and packet lengths, identification
// numbers and manufacturer codes, device types and their resources.
#include "metering/wmbus.h"
#include "metering/ostrel_codetable.h"
#include "metering/ostrel_errors.h"

#include "foundation/convert.h"

namespace wmbus {

using ostrel::codetable::CodeText;

namespace {

// Generator polynomial of the CRC; crcUpdate feeds it most significant bit first, and crcRange
// starts the register at 0 and inverts the result.
const quint16 crcPolynomial = 0x3D65;

quint16 crcUpdate(quint16 crc, quint8 byte)
{
    // The byte enters the top half of the register. Each of the eight shifts that pushes out a set
    // top bit folds in the polynomial.
    crc ^= quint16(byte) << 8;
    for (int bit = 0; bit < 8; ++bit)
        crc = (crc & 0x8000) ? quint16((crc << 1) ^ crcPolynomial) : quint16(crc << 1);
    return crc;
}

// CRC over data[start..last], last = start + count - 1 (count 0: up to the end),
// cut to the data; an empty or inverted range gives the CRC of nothing.
quint16 crcRange(const quint8 *data, qint64 size, qint64 start, qint64 count)
{
    // A negative start or empty data gives 0xFFFF, the inverted CRC of no bytes, which is the same
    // value an empty range gives below.
    if (start < 0 || size <= 0)
        return 0xFFFF;
    // Example with size 10 and start 2: count 0 gives last 9; count 20 gives 21, which is cut to
    // 9; count 3 gives 4.
    qint64 last = count == 0 ? size - 1 : start + count - 1;
    if (last > size - 1)
        last = size - 1;
    if (last < start)
        return 0xFFFF;
    quint16 crc = 0;
    for (qint64 i = start; i <= last; ++i)
        crc = crcUpdate(crc, data[i]);
    return quint16(~crc);
}

// Code-to-name rows read by getDevTypeNameText through codetable::find; a code not listed here is
// named "Неизвестно".
const CodeText devTypeRows[] = {
    {0, "Другие"},
    {1, "Нефть"},
    {2, "Электричество (счетчик)"},
    {3, "Газ (счетчик)"},
    {4, "Тепло (счетчик)"},
    {5, "Steam"},
    {6, "Горячая вода (счетчик 30°..90°)"},
    {7, "Вода (счетчик)"},
    {8, "Heat Cost Allocator"},
    {9, "Сжатый воздух"},
    {10, "Датчик охлаждения (объем при темп. обратки на выходе)"},
    {11, "Датчик охлаждения (объем при темп. подачи на входе)"},
    {12, "Тепло (объем при темп. подачи на входе)"},
    {13, "Тепло (охлаждающий датчик)"},
    {14, "Шина (системный компонент)"},
    {21, "Горячая вода (счетчик >=90°)"},
    {22, "Холодная вода (счетчик)"},
    {23, "Вода - двойной регистр (холодная и горячая)"},
    {24, "Датчик давления"},
    {25, "Счетчик импульсов"},
    {26, "Составное устройство"},
    {32, "Электричество (привод)"},
    {33, "Газ (привод)"},
    {34, "Вода (привод)"},
    {37, "Индикатор"},
    {38, "Электронный замок"},
    {49, "Концентратор"},
    {54, "Радиомодем"},
    {55, "Преобразователь интерфейсов"},
};

// Letter value (1..26 for A..Z) of a character, or -1 when it cannot be a
// five-bit letter group.
int manLetterValue(QChar c)
{
    const ushort u = c.unicode();
    // Codes 64..95 map to 0..31, so '@' and '['..'_' also fit a group. Only the QString form of
    // itsCorrectManId limits a text to A..Z.
    return (u >= 64 && u <= 95) ? int(u) - 64 : -1;
}

} // namespace

quint16 WMBus::crc16(const QVector<quint8> &data, int start, int count)
{
    return crcRange(data.constData(), data.size(), start, count);
}

quint16 WMBus::crc16(const QByteArray &data, int start, int count)
{
    return crcRange(reinterpret_cast<const quint8 *>(data.constData()), data.size(), start, count);
}

quint16 WMBus::crc16(const quint8 *data, int count)
{
    // A null pointer or a count of zero or less gives the CRC of no bytes.
    if (!data || count <= 0)
        return 0xFFFF;
    return crcRange(data, count, 0, count);
}

QString WMBus::wordToManId(quint16 manId)
{
    QString text;
    // Each group of five bits becomes the character 64 plus its value. For 0x0443 the groups are
    // 1, 2 and 3, giving "ABC"; bit 15 is dropped.
    text += QChar(64 + ((manId >> 10) & 0x1F));
    text += QChar(64 + ((manId >> 5) & 0x1F));
    text += QChar(64 + (manId & 0x1F));
    return text;
}

quint16 WMBus::manIdToWord(const QString &manId)
{
    // 0 is returned for a bad length or character, and it is also the word of "@@@".
    if (manId.size() != 3)
        return 0;
    quint16 word = 0;
    for (int i = 0; i < 3; ++i) {
        // A character outside the five-bit groups would spill into its
        // neighbours; such a text has no code.
        const int v = manLetterValue(manId.at(i));
        if (v < 0)
            return 0;
        // Each new letter pushes the earlier ones up five bits, so "ABC" gives (1<<10)|(2<<5)|3 =
        // 0x0443.
        word = quint16((word << 5) | quint16(v));
    }
    return word;
}

bool WMBus::itsCorrectManId(const QString &manId)
{
    if (manId.size() != 3)
        return false;
    for (const QChar c : manId)
        if (c < QLatin1Char('A') || c > QLatin1Char('Z'))
            return false;
    return true;
}

bool WMBus::itsCorrectManId(quint16 manId)
{
    // The letters of wordToManId: each five-bit group 1..26 (A..Z); bit 15 is no letter's.
    for (int shift = 0; shift <= 10; shift += 5) {
        // Only bits 0-14 are tested; a set bit 15 does not make a code invalid.
        const int letter = (manId >> shift) & 0x1F;
        if (letter < 1 || letter > 26)
            return false;
    }
    return true;
}

bool WMBus::itsCorrectIdentNum(const QString &identNum)
{
    bool ok = false;
    qint64 value = 0;
    // A "0x" prefix parses hex, anything else decimal. The 0..99999999 limit applies to the parsed
    // value in either base, not to its BCD form.
    if (identNum.size() > 2 && identNum.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        value = identNum.mid(2).toLongLong(&ok, 16);
    else
        value = identNum.toLongLong(&ok, 10);
    return ok && value >= 0 && value <= 99999999;
}

bool WMBus::itsCorrectIdentNum(quint32 identNum)
{
    // All eight nibbles must be decimal digits, so 0x1234567A fails.
    for (int shift = 0; shift < 32; shift += 4)
        if (((identNum >> shift) & 0xF) > 9)
            return false;
    return true;
}

QString WMBus::getIdentNumText(const QVariant &identNum)
{
    bool ok = false;
    const uint value = identNum.toUInt(&ok);
    if (!ok)
        return QString();
    // Padded to eight digits: 42 gives "00000042". Wider values are not cut.
    return QStringLiteral("%1").arg(value, 8, 10, QLatin1Char('0'));
}

qint64 WMBus::identNumToDecimal(quint32 identNum)
{
    if (!itsCorrectIdentNum(identNum))
        return -1;
    qint64 number = 0;
    // Reads nibbles from the top down: 0x00012345 gives 12345.
    for (int shift = 28; shift >= 0; shift -= 4)
        number = number * 10 + ((identNum >> shift) & 0xF);
    return number;
}

bool WMBus::identNumFromDecimal(qint64 number, quint32 &identNum)
{
    if (number < 0 || number > 99999999)
        return false;
    quint32 bcd = 0;
    // Eight passes put the lowest decimal digit in the lowest nibble: 1234 gives 0x00001234. Any
    // number up to 99999999 fits.
    for (int shift = 0; shift < 32; shift += 4, number /= 10)
        bcd |= quint32(number % 10) << shift;
    identNum = bcd;
    return true;
}

qint64 WMBus::addressKey(const DevStruct &dev)
{
    // manId fills bits 48-63, devType 40-47, version 32-39 and identNum 0-31. A manId with bit 15
    // set makes the key negative.
    return qint64(quint64(quint32(dev.manId) << 16 | quint32(dev.devType) << 8 | dev.version) << 32 | dev.identNum);
}

QString WMBus::getDevTypeNameText(quint8 devType)
{
    if (const char *text = ostrel::codetable::find(devTypeRows, devType))
        return tr(text);
    return tr("Неизвестно");
}

bool WMBus::itsVodaRes(quint8 devType)
{
    // Codes 6, 7, 21 and 22 are the hot, general and cold water rows of devTypeRows.
    return devType == 6 || devType == 7 || devType == 21 || devType == 22;
}

bool WMBus::itsGasRes(quint8 devType)
{
    return devType == 3;
}

bool WMBus::itsElectroRes(quint8 devType)
{
    return devType == 2;
}

bool WMBus::itsTeploRes(quint8 devType)
{
    return devType == 4 || devType == 12;
}

bool WMBus::itsCompositeRes(quint8 devType)
{
    return devType == 26;
}

int WMBus::calcFullPacketLen(quint8 lField)
{
    const int l = lField;
    // Example for L = 44: 44 + 2*(50/16) + 3 = 53. For L = 9 the result is 12, and for L = 10 it
    // is 15.
    return l + 2 * ((l + 6) / 16) + 3;
}

int WMBus::calcBlockCount(quint8 lField)
{
    // Counts the two-byte CRCs: L = 44 gives (53-1-44)/2 = 4, and L = 9 gives 1.
    return (calcFullPacketLen(lField) - 1 - int(lField)) / 2;
}

int WMBus::calcLastBlockLen(quint8 lField)
{
    // C++ remainder keeps the sign of L - 9, as the callers expect.
    return (int(lField) - 9) % 16;
}

quint16 WMBus::readFramedBlock(const QByteArray &data, int pos, int minLeft, int minLength,
                               FramedBlock &block)
{
    // Cleared first, so a caller that gets an early error sees length 0 and next at the end of the
    // data.
    block = FramedBlock();
    block.next = data.size();
    // Four bytes are the least a block can take: the length word and the CRC.
    if (pos < 0 || data.size() - pos < qMax(minLeft, 4))
        return ostrel::ErrDataSize;
    const auto byteAt = [&data](int i) { return quint8(data.at(i)); };
    // The length word is little-endian: bytes 0x10 0x00 give L = 16.
    block.length = byteAt(pos) | byteAt(pos + 1) << 8;
    // In 64 bits: pos may lie just below the largest int.
    const qint64 next = qint64(pos) + block.length + 4;
    // next is clamped, so a block that claims to run past the end still leaves next at the end of
    // the data.
    block.next = int(qMin<qint64>(next, data.size()));
    if (block.length < minLength || next > data.size())
        return ostrel::ErrPacketLength;

    // Sent most significant byte first; some senders swap the two bytes.
    block.crcRead = quint16(byteAt(block.next - 2) << 8 | byteAt(block.next - 1));
    // Covers the L bytes after the length word; an L of 0 gives 0xFFFF.
    block.crcCalc = crc16(reinterpret_cast<const quint8 *>(data.constData()) + pos + 2, block.length);
    if (block.crcCalc != block.crcRead && velk::Convert::reverse(block.crcCalc) == block.crcRead)
        block.crcCalc = velk::Convert::reverse(block.crcCalc);
    return block.crcCalc == block.crcRead ? 0 : ostrel::ErrChecksum;
}

} // namespace wmbus
