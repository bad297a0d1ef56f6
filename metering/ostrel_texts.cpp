// Texts of readings and of device status words.

#include "metering/ostrel_global.h"
#include "metering/ostrel_codetable.h"

#include "foundation/convert.h"

#include <QJsonValue>

namespace ostrel {

namespace {

using wmbus::WMBus;

// Linear scan of a short literal list; an empty list gives false. Used by getTitleText to pick the
// suffix form by title id.
bool inList(quint32 code, std::initializer_list<quint32> list)
{
    for (quint32 c : list)
        if (c == code)
            return true;
    return false;
}

QString channelPrefix(qint32 n)
{
    // Prefixes end with a space and suffixes start with one, so callers join them to a title
    // without extra separators and trim the result afterwards. The texts go through Ostrel::tr so
    // a Qt translation can replace them.
    return Ostrel::tr("(Канал %1) ").arg(n);
}

QString plainPrefix(qint32 n)
{
    return Ostrel::tr("(%1) ").arg(n);
}

QString tariffSuffix(qint32 n)
{
    return Ostrel::tr(" (тариф %1)").arg(n);
}

QString pipeSuffix(qint32 n)
{
    return Ostrel::tr(" (трубопровод %1)").arg(n);
}

QString plainSuffix(qint32 n)
{
    return Ostrel::tr(" (%1)").arg(n);
}

// One condition of a status word: ((flags >> shift) & mask) == value.
struct FlagRow
{
    quint8 shift;
    quint8 mask;
    quint8 value;
    // A source literal, passed through tr only when the row matches, so the literal itself is the
    // translation key.
    const char *text;
};

// One-bit condition: bit number `bit` of the status word must be set.
#define FLAG_BIT(bit, text) {bit, 0x1, 1, text}

// The two-bit fields at 10 and 12 each have two rows that exclude each other; field values 0 and 3
// match neither. Example: flags 0x0800 give (0x0800 >> 10) & 3 = 2, so only the "exceeds maximum"
// line appears.
const FlagRow electroFlags[] = {
    FLAG_BIT(8, "Различный ток нагрузки по нулевому и фазному проводам"),
    FLAG_BIT(9, "Отрицательная потребляемая мощность"),
    {10, 0x3, 1, "Ток нагрузки предельно мал"},
    {10, 0x3, 2, "Ток нагрузки превышает максимальный"},
    {12, 0x3, 1, "Напряжение ниже минимального"},
    {12, 0x3, 2, "Напряжение выше максимального"},
    FLAG_BIT(14, "Отсутствует ток нагрузки"),
    FLAG_BIT(0, "Ранее токи нагрузки по нулевому и фазному проводам были различны"),
    FLAG_BIT(1, "Ранее была отрицательная потребляемая мощность"),
    FLAG_BIT(2, "Ранее было воздействие внешнего магнитного поля"),
    FLAG_BIT(3, "Ранее была открыта крышка клеммной коробки"),
    FLAG_BIT(4, "Ранее был вскрыт корпус"),
    FLAG_BIT(5, "Открыт корпус"),
    FLAG_BIT(6, "Воздействие внешнего магнитного поля"),
    FLAG_BIT(7, "Открыта крышка клеммной коробки"),
};

// Each four-bit field is compared with a code, and codes not listed produce no line. Example:
// flags 0x00050300 give nibble 3 at shift 8 (current circuit break of the supply pipe sensor) and
// nibble 5 at shift 16 (difference below -5 °С). Every other nibble is 0, so these two lines are
// the whole text.
const FlagRow teploFlags[] = {
    {0, 0xF, 1, "Воздействие внешнего магнитного поля в данный момент"},
    {0, 0xF, 2, "Воздействие внешнего магнитного поля в текущем месяце"},
    {0, 0xF, 3, "Воздействие внешнего магнитного поля в данный момент и в текущем месяце"},
    {8, 0xF, 3, "Обрыв токовой цепи датчика подающего трубопровода"},
    {8, 0xF, 4, "Обрыв потенциальной цепи датчика подающего трубопровода"},
    {8, 0xF, 5, "Короткое замыкание потенциальной цепи датчика подающего трубопровода"},
    {12, 0xF, 3, "Обратное вращение вертушки"},
    {12, 0xF, 5, "Обрыв цепи датчика расхода"},
    {16, 0xF, 1, "Разность температуры отрицательна"},
    {16, 0xF, 4, "Ошибка расчета разности температур из-за ошибки измерения одной из температур"},
    {16, 0xF, 5, "Разность температуры меньше -5 °С"},
    {20, 0xF, 3, "Обрыв токовой цепи датчика обратного трубопровода"},
    {20, 0xF, 4, "Обрыв потенциальной цепи датчика обратного трубопровода"},
    {20, 0xF, 5, "Короткое замыкание потенциальной цепи датчика обратного трубопровода"},
};

const FlagRow gasFlags[] = {
    FLAG_BIT(0, "Воздействие внешнего магнитного поля"),
    FLAG_BIT(4, "Отсутствии ответа от электронного блока счетчика"),
    FLAG_BIT(5, "Перезапуск электронного блока счетчика"),
};

const FlagRow vodaFlags[] = {
    FLAG_BIT(0, "Воздействие внешнего магнитного поля"),
    FLAG_BIT(1, "Признак утечки"),
    FLAG_BIT(2, "Признак прорыва"),
    FLAG_BIT(3, "Признак отсоединение считывателя"),
};

const FlagRow pulseFlags[] = {
    FLAG_BIT(0, "Воздействие внешнего магнитного поля"),
    FLAG_BIT(1, "Обрыв линии"),
    FLAG_BIT(2, "Короткое замыкание линии"),
};

#undef FLAG_BIT

struct FlagTable
{
    // Predicate on the device type that decides whether this table describes the device's status
    // word.
    bool (*matches)(quint8 devType);
    const FlagRow *rows;
    std::size_t count;
};

// The row count is deduced from the array itself, so it cannot drift from the table's length.
template <std::size_t N>
constexpr FlagTable flagTable(bool (*matches)(quint8), const FlagRow (&rows)[N])
{
    return FlagTable{matches, rows, N};
}

bool isPulseCounter(quint8 devType)
{
    // Only device type 25 uses the pulse table. No WMBus class predicate is used for it here.
    return devType == 25;
}

// Order matters: getErrorsFlagsText takes the first table whose predicate accepts the device type.
// A type that satisfies more than one class therefore gets the earlier table.
const FlagTable flagTables[] = {
    flagTable(&WMBus::itsElectroRes, electroFlags),
    flagTable(&WMBus::itsTeploRes, teploFlags),
    flagTable(&WMBus::itsGasRes, gasFlags),
    flagTable(&WMBus::itsVodaRes, vodaFlags),
    flagTable(&isPulseCounter, pulseFlags),
};

} // namespace

// Title 57 takes the channel form of the prefix whatever prefixNum is. Other titles get the plain
// "(n) " prefix only when prefixNum is positive.
QString Ostrel::getTitleText(const ValueStruct &value)
{
    QString title = getTitleText(value.titleId);
    if (value.titleId == 57)
        title.prepend(channelPrefix(value.prefixNum));
    else if (value.prefixNum > 0)
        title.prepend(plainPrefix(value.prefixNum));
    if (value.postfixNum > 0) {
        // The suffix form depends on the title id. Example: titleId 4 with postfixNum 2 appends "
        // (трубопровод 2)", while an unlisted id with postfixNum 2 appends " (2)".
        if (inList(value.titleId, {2, 3, 40, 41}))
            title += tariffSuffix(value.postfixNum);
        else if (inList(value.titleId, {4, 5, 6, 10, 11, 12, 28, 33, 39, 44, 46, 53, 54}))
            title += pipeSuffix(value.postfixNum);
        else
            title += plainSuffix(value.postfixNum);
    }
    // Trimming removes the prefix's trailing space or the suffix's leading space when the base
    // title is empty.
    return title.trimmed();
}

// Same layout as the ValueStruct overload, but the forms are chosen by resCode instead of title
// id. Code 7 gives the channel prefix, 4 the tariff suffix and 6 the pipe suffix.
QString Ostrel::getTitleText(quint16 resCode, const QJsonObject &value)
{
    const ValueStruct v = valueFromJson(value);
    QString title = getTitleText(v.titleId);
    if (v.prefixNum > 0)
        title.prepend(resCode == 7 ? channelPrefix(v.prefixNum) : plainPrefix(v.prefixNum));
    if (v.postfixNum > 0) {
        if (resCode == 4)
            title += tariffSuffix(v.postfixNum);
        else if (resCode == 6)
            title += pipeSuffix(v.postfixNum);
        else
            title += plainSuffix(v.postfixNum);
    }
    return title.trimmed();
}

QString Ostrel::getValueStr(quint8 devType, const ValueStruct &value)
{
    // An empty reading yields an empty line, so callers can skip it.
    if (value.val.isEmpty())
        return QString();
    QString title = getTitleText(value.titleId);
    // Composite devices with a positive prefix, like title 57, get the channel form. The suffix
    // form follows the device class: electricity gives tariff, heat gives pipe.
    if (value.titleId == 57 || (value.prefixNum > 0 && WMBus::itsCompositeRes(devType)))
        title.prepend(channelPrefix(value.prefixNum));
    else if (value.prefixNum > 0)
        title.prepend(plainPrefix(value.prefixNum));
    if (value.postfixNum > 0) {
        if (WMBus::itsElectroRes(devType))
            title += tariffSuffix(value.postfixNum);
        else if (WMBus::itsTeploRes(devType))
            title += pipeSuffix(value.postfixNum);
        else
            title += plainSuffix(value.postfixNum);
    }
    // The title is trimmed before the test, so the ": " separator appears only when there is real
    // title text. The final trim drops the trailing space when getEdText returns no unit.
    title = title.trimmed();
    QString line = title;
    if (!title.isEmpty())
        line += QStringLiteral(": ");
    line += value.val + QLatin1Char(' ') + getEdText(value.edId);
    return line.trimmed();
}

QString Ostrel::getValueStr(quint16 resCode, const QJsonObject &value, const QString &key)
{
    // A missing key or a non-string JSON value turns into an empty text, which yields an empty
    // line.
    const QString text = value.value(key).toString();
    if (text.isEmpty())
        return QString();
    const QString title = getTitleText(resCode, value);
    QString line = title;
    if (!title.isEmpty())
        line += QStringLiteral(": ");
    // valueFromJson is read a second time here just for the unit id. getTitleText already parsed
    // the same object for the title fields.
    line += text + QLatin1Char(' ') + getEdText(valueFromJson(value).edId);
    return line.trimmed();
}

QString Ostrel::getErrorsFlagsText(const wmbus::DevStruct &dev, quint32 flags, qint32 channel,
                                   qint32 number)
{
    const FlagTable *table = nullptr;
    for (const FlagTable &t : flagTables)
        if (t.matches(dev.devType)) {
            table = &t;
            break;
        }
    // For a device type with no table, the raw word is shown as 8 hex digits. A zero word gives no
    // text at all.
    if (!table)
        return flags ? codetable::hexCode(flags, 8) : QString();

    // The channel prefix and number suffix are added to every matched line, and only when they are
    // positive.
    const QString prefix = channel > 0 ? tr("Канал %1: ").arg(channel) : QString();
    const QString suffix = number > 0 ? plainSuffix(number) : QString();
    QStringList lines;
    // Each row is tested on its own, so several lines can come from one word, in table order,
    // joined by newlines. No match gives an empty string.
    for (std::size_t i = 0; i < table->count; ++i) {
        const FlagRow &row = table->rows[i];
        if (((flags >> row.shift) & row.mask) == row.value)
            lines << prefix + tr(row.text) + suffix;
    }
    return lines.join(QLatin1Char('\n'));
}

QString Ostrel::getIdText(quint64 id)
{
    using velk::Convert;
    // The 64-bit id is split into four parts: the top 16 bits as manufacturer letters, bits 16-47
    // as 8 hex digits, then bits 8-15 and 0-7 as two hex digits each. Example: 0x123456789ABCDEF0
    // yields the letters of word 0x1234, then 56789ABC, DE, F0.
    return wmbus::WMBus::wordToManId(quint16(id >> 48)) + QLatin1Char(' ')
        + Convert::intToHex(quint32(id >> 16), 8) + QLatin1Char(' ')
        + Convert::intToHex(quint8(id >> 8), 2) + QLatin1Char(' ')
        + Convert::intToHex(quint8(id), 2);
}

} // namespace ostrel
