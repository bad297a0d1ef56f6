// Code tables of tasks, resources, objects, users and concentrators, and the
// tables built at start.

#include "metering/ostrel_global.h"
#include "metering/ostrel_codetable.h"

#include "foundation/convert.h"

namespace ostrel {

using codetable::CodeText;

namespace {

// Suffixes handed to codetable::table for the tables that take one; the two forms agree with
// neuter and masculine nouns, so each table is given the one that fits its entries.
const char unknownN[] = " - Неизвестно";
const char unknownM[] = " - Неизвестный";

// Each table below pairs a code with its display text; the lookups search them by code, so a code
// must not appear twice in one table.
const CodeText taskCommandRows[] = {
    {0, "Нет"},
    {1, "Управление режимом ограничения"},
    {2, "Задание внешней уставки мощности"},
    {3, "Задание счетчика усреднения по уставке"},
    {4, "Запрос показаний прибора"},
};

const CodeText taskStateRows[] = {
    {0, "Ожидание отправки прибору"},
    {1, "Ожидание ответа от прибора"},
    {2, "Выполнено успешно"},
    {3, "Ошибка выполнения"},
};

const CodeText taskErrorRows[] = {
    {0, "Ошибок нет"},
    {1, "Ошибка выполнения"},
};

const CodeText taskFlagRows[] = {
    {0, "По умолчанию"},
    {1, "Не удалять после выполнения"},
};

const CodeText resCodeRows[] = {
    {0, "Нет"},
    {2, "Водоснабжение (холодная вода)"},
    {3, "Водоснабжение (горячая вода)"},
    {4, "Электроснабжение"},
    {5, "Газоснабжение"},
    {6, "Теплоснабжение"},
    {7, "Составное устройство"},
};

const CodeText objTypeRows[] = {
    {0, "Нет"},
    {1, "Частный дом"},
    {2, "Многоквартирный дом"},
    {3, "Жилое помещение"},
    {4, "Места общего пользования"},
    {5, "Нежилое помещение"},
    {6, "Хозяйственная постройка"},
    {7, "Смотровой колодец"},
    {8, "Общедомовые"},
};

const CodeText userTypeRows[] = {
    {1, "root"},
    {2, "Администратор с расширенным доступом"},
    {3, "Оператор с расширенным доступом"},
    {4, "Пользователь с расширенным доступом"},
    {129, "Администратор (организация)"},
    {130, "Оператор (организация)"},
    {131, "Пользователь (организация)"},
};

const CodeText userStatusRows[] = {
    {0, "Учетная запись не активирована"},
    {1, "Действующий пользователь"},
    {2, "Учетная запись выключена"},
};

const CodeText connectTypeRows[] = {
    {0, "Самостоятельное устройство"},
    {1, "Мастер: концентратор или СИ"},
    {2, "Устройство, подключенное к концентратору или СИ"},
};

const CodeText devStatusRows[] = {
    {0, "Действующее устройство"},
    {1, "Недействующее устройство"},
};

const CodeText kortanTypeRows[] = {
    {0, "Kortan_G"},
    {1, "Kortan_E"},
    {2, "Kortan_D.G"},
    {3, "Kortan_D.E"},
};

const CodeText kortanStatusRows[] = {
    {0, "POWER_ON"},
    {1, "POWER_ON1"},
    {2, "POWER_OFF"},
    {3, "RESTART_RF"},
    {4, "CASE_OPEN"},
    {5, "CASE_CLOSED"},
    {6, "EX_CASE_OPEN"},
    {7, "EX_CASE_CLOSED"},
    {8, "RESTART_IrDA"},
};

// LoRaFormatNone has no row, so getLoRaDataFormatText gives it the same fallback text as an
// unknown format.
const CodeText loRaFormatRows[] = {
    {LoRaFormatWMBusDevice, "WMBus - отдельное устройство"},
    {LoRaFormatWMBusPulse, "WMBus - Счетчик импульсов"},
    {LoRaFormatTarsa, "Тарса - Счетчик импульсов"},
    {LoRaFormatSelvin, "Селвин - LoRa"},
    {LoRaFormatVarno4, "Варно 4 - LoRa"},
    {LoRaFormatLuremWater, "Лурем - Счетчик воды LoRa"},
    {LoRaFormatDorvan, "Дорван - LoRa"},
    {LoRaFormatLuremGas, "Лурем - Счетчик газа LoRa"},
    {LoRaFormatTalu, "ТАЛУ - LoRa"},
    {LoRaFormatUstra, "Устра - Тепловычислитель"},
};

// Device type <-> short text of the device lists.
const CodeText shortDevTypeRows[] = {
    {2, "EM"},
    {3, "GM"},
    {4, "HM"},
    {6, "WWM"},
    {7, "WM"},
    {22, "CWM"},
};

// Device type -> resource code.
struct DevResRow
{
    quint8 devType;
    quint16 resCode;
};

// Pairs of device type and resource code; types 12 and 21 have a resource code here but no short
// text in shortDevTypeRows.
const DevResRow devResRows[] = {
    {2, 4}, {3, 5}, {4, 6}, {6, 3}, {7, 2}, {12, 6}, {21, 3}, {22, 2},
};

// Resource code from a free text: the first matching rule wins.
struct ResTextRule
{
    quint16 resCode;
    const char *upperEquals[2]; // upper-cased text equals
    const char *lowerContains[2]; // lower-cased text contains
    const char *lowerEquals; // lower-cased text equals
};

// Rules are tried in this order, and within a rule the upper-case equality, then the substrings,
// then the lower-case equality, so earlier rules win on mixed text: "электр" in any text gives 4
// before "горяч" is ever checked. Null entries fill the unused slots.
const ResTextRule resTextRules[] = {
    {4, {"EM", nullptr}, {"электр", "electr"}, nullptr},
    {2, {"WM", "CWM"}, {"холодная", nullptr}, "хв"},
    {6, {"HM", nullptr}, {"тепло", nullptr}, nullptr},
    {3, {"WWM", nullptr}, {"горяч", nullptr}, "гв"},
    {5, {"GM", nullptr}, {"газ", nullptr}, nullptr},
};

// Turns a brace list into a JSON array of numbers, e.g. {4, 12} becomes [4,12].
QJsonArray jsonInts(std::initializer_list<int> list)
{
    QJsonArray arr;
    for (int v : list)
        arr.append(v);
    return arr;
}

// Every row gets the same two flags and the same list of value device types; only the name,
// channel prefix, first channel, channel count and device types differ between formats.
LoRaDataFormatStruct formatRow(const char *name, const char *channelPrefix, qint32 first,
                               qint32 count, std::initializer_list<int> devTypes)
{
    LoRaDataFormatStruct row;
    row.name = QString::fromUtf8(name);
    row.channelPrefix = QString::fromUtf8(channelPrefix);
    row.firstChannel = first;
    row.channelCount = count;
    row.devTypes = jsonInts(devTypes);
    row.flag1 = false;
    row.flag2 = true;
    row.valueDevTypes = jsonInts({2, 3, 4, 6, 7, 12, 22});
    return row;
}

// Keys are the LoRaDataFormat values, and every value of that enum, LoRaFormatNone included, gets
// a row.
QMap<int, LoRaDataFormatStruct> buildLoRaFormats()
{
    QMap<int, LoRaDataFormatStruct> map;
    map.insert(LoRaFormatNone, formatRow("", "", 1, 1, {0}));
    map.insert(LoRaFormatWMBusDevice, formatRow("", "Канал ", 1, 1, {0}));
    map.insert(LoRaFormatWMBusPulse, formatRow("Счетчик", "Канал ", 1, 8, {25}));
    map.insert(LoRaFormatTarsa, formatRow("Счетчик", "Канал ", 1, 8, {25}));
    map.insert(LoRaFormatSelvin, formatRow("", "Канал", 1, 1, {0}));
    map.insert(LoRaFormatVarno4, formatRow("Концентратор ", "Канал ", 1, 8, {25}));
    map.insert(LoRaFormatLuremWater, formatRow("", "Канал ", 1, 1, {0}));
    map.insert(LoRaFormatDorvan, formatRow("Тепло", "Имп.Вх. ", 3, 3, {4, 12}));
    map.insert(LoRaFormatLuremGas, formatRow("", "Канал ", 1, 1, {0}));
    map.insert(LoRaFormatTalu, formatRow("", "Канал ", 1, 1, {0}));
    map.insert(LoRaFormatUstra, formatRow("", "Канал ", 1, 1, {0}));
    return map;
}

// A single range test on character codes from 'A' to 'z'.
bool isLoginChar(ushort u)
{
    return u >= 'A' && u <= 'z';
}

} // namespace

// Tables built at start.
const QMap<int, LoRaDataFormatStruct> LoRaDataFormatStructwe = buildLoRaFormats();

// Nominative month names, index 0 for January; month_Names_Rod below holds the genitive forms in
// the same order.
const QString month_Names[12] = {
    QStringLiteral("Январь"), QStringLiteral("Февраль"), QStringLiteral("Март"),
    QStringLiteral("Апрель"), QStringLiteral("Май"), QStringLiteral("Июнь"),
    QStringLiteral("Июль"), QStringLiteral("Август"), QStringLiteral("Сентябрь"),
    QStringLiteral("Октябрь"), QStringLiteral("Ноябрь"), QStringLiteral("Декабрь"),
};

const QString month_Names_Rod[12] = {
    QStringLiteral("января"), QStringLiteral("февраля"), QStringLiteral("марта"),
    QStringLiteral("апреля"), QStringLiteral("мая"), QStringLiteral("июня"),
    QStringLiteral("июля"), QStringLiteral("августа"), QStringLiteral("сентября"),
    QStringLiteral("октября"), QStringLiteral("ноября"), QStringLiteral("декабря"),
};

// Index 0 is hours and 4 is years.
const QString repPeriodStr[5] = {
    QStringLiteral("By the hours"), QStringLiteral("By the days"),
    QStringLiteral("By the weeks"), QStringLiteral("By the months"),
    QStringLiteral("By the years"),
};

const QString repObjectStr[6] = {
    QStringLiteral("All"),
    QStringLiteral("Only living quarters"),
    QStringLiteral("Non-residential (offices)"),
    QStringLiteral("Common areas"),
    QStringLiteral("Only common brownies"),
    QStringLiteral("All offices, common areas and common brownies"),
};

QString Ostrel::getTaskCommandText(quint8 code)
{
    return codetable::text(codetable::table(taskCommandRows, 2), code);
}

QString Ostrel::getTaskStateText(quint8 code)
{
    return codetable::text(codetable::table(taskStateRows, 2), code);
}

QString Ostrel::getTaskErrorText(quint8 code)
{
    return codetable::text(codetable::table(taskErrorRows, 2), code);
}

// The signed code is cast to unsigned before lookup, so -1 is looked up as 4294967295.
QString Ostrel::getTaskFlagText(qint32 code)
{
    return codetable::text(codetable::table(taskFlagRows, 8), quint32(code));
}

QString Ostrel::getResCodeText(quint16 code)
{
    return codetable::text(codetable::table(resCodeRows, 4, unknownN), code);
}

QString Ostrel::getObjTypeText(quint16 code)
{
    return codetable::text(codetable::table(objTypeRows, 4, unknownN), code);
}

QString Ostrel::getUserTypeText(quint16 code)
{
    return codetable::text(codetable::table(userTypeRows, 4, unknownM), code);
}

QString Ostrel::getUserStatusText(quint8 code)
{
    return codetable::text(codetable::table(userStatusRows, 2, unknownM), code);
}

QString Ostrel::getConnectTypeText(quint8 code)
{
    return codetable::text(codetable::table(connectTypeRows, 2, unknownN), code);
}

QString Ostrel::getDevStatusText(quint16 code)
{
    return codetable::text(codetable::table(devStatusRows, 4, unknownN), code);
}

QString Ostrel::getKortanTypeText(quint8 code)
{
    return codetable::text(codetable::table(kortanTypeRows, 2, unknownN), code);
}

QString Ostrel::getKortanStatusText(quint8 code)
{
    return codetable::text(codetable::table(kortanStatusRows, 2, unknownN), code);
}

// Unlike the other lookups, a found text goes through tr(), whose context comes from
// Q_DECLARE_TR_FUNCTIONS(QObject) in the class.
QString Ostrel::getLoRaDataFormatText(LoRaDataFormat format)
{
    if (const char *text = codetable::find(loRaFormatRows, quint32(format)))
        return tr(text);
    return QString::fromUtf8("Неизвестный формат");
}

bool Ostrel::userTypeExists(quint16 userType)
{
    // True only for the seven codes of userTypeRows; for example 5 and 128 are not user types.
    return codetable::find(userTypeRows, userType) != nullptr;
}

// A type with no short text comes back as its decimal number, e.g. 12 gives "12".
QString Ostrel::getShortStrFromDevType(quint8 devType)
{
    if (const char *text = codetable::find(shortDevTypeRows, devType))
        return QString::fromLatin1(text);
    return QString::number(devType);
}

// Short texts are compared exactly and with case, so "em" does not match "EM" and goes on to
// velk::Convert::strToIntDef with 255 as its default; "12" therefore reaches the conversion as
// well.
quint8 Ostrel::getDevTypeFromStr(const QString &text)
{
    for (const CodeText &row : shortDevTypeRows)
        if (text == QLatin1String(row.text))
            return quint8(row.code);
    return velk::Convert::strToIntDef(text, quint8(255));
}

// Traced: "CWM" fails rule 4 and then matches the second upper-case text of rule 2, giving 2;
// "Горячая вода" passes rules 4, 2 and 6 and matches "горяч" of rule 3, giving 3. Text no rule
// matches gives 0.
quint16 Ostrel::getResCodeFromStr(const QString &text)
{
    // Both case forms are made once, before the loop, and reused by every rule.
    const QString upper = text.toUpper();
    const QString lower = text.toLower();
    for (const ResTextRule &rule : resTextRules) {
        for (const char *u : rule.upperEquals)
            if (u && upper == QLatin1String(u))
                return rule.resCode;
        for (const char *l : rule.lowerContains)
            if (l && lower.contains(QString::fromUtf8(l)))
                return rule.resCode;
        if (rule.lowerEquals && lower == QString::fromUtf8(rule.lowerEquals))
            return rule.resCode;
    }
    return 0;
}

// Types not in devResRows give 0, the "none" resource code.
quint16 Ostrel::getResCodeForDevType(quint8 devType)
{
    for (const DevResRow &row : devResRows)
        if (row.devType == devType)
            return row.resCode;
    return 0;
}

// At least three characters; the first must fall in the 'A'..'z' range, and later ones may also be
// digits, '-' or '.'. For example "ab1" passes, "1ab" fails on its first character and "a b" fails
// on the space.
bool Ostrel::isValidLogin(const QString &login)
{
    if (login.size() < 3)
        return false;
    for (int i = 0; i < login.size(); ++i) {
        const ushort u = login.at(i).unicode();
        // Any character above code 255 ends the check at once, before the range tests.
        if (u > 255)
            return false;
        if (i == 0 ? !isLoginChar(u)
                   : !(isLoginChar(u) || u == '-' || u == '.' || (u >= '0' && u <= '9')))
            return false;
    }
    return true;
}

bool Ostrel::isValidEMail(const QString &mail)
{
    if (mail.size() <= 4)
        return false;
    const int at = mail.indexOf(QLatin1Char('@'));
    if (at <= 0 || at == mail.size() - 1 || mail.count(QLatin1Char('@')) != 1)
        return false;
    return mail.indexOf(QLatin1Char('.'), at + 2) >= 0;
}

} // namespace ostrel
