// Code tables of tasks, resources, objects, users and concentrators, text
// classifiers, login and mail checks, and the tables built at start.

#include "metering/ostrel_global.h"

#include <QtTest>

#include <functional>

using ostrel::Ostrel;

namespace {

using TextOf = std::function<QString(int)>;

// Maps each table name used in the rows of codeText_data to a call of that table's text function.
// The int code is cast to the function's own parameter type first, so -1 reaches getTaskFlagText
// as qint32 -1 and 0xABCD reaches getResCodeText as quint16 0xABCD.
const QMap<QString, TextOf> &textFunctions()
{
    // Static local: built once on the first call and then shared by every row of codeText, which
    // calls textFunctions() twice per row.
    static const QMap<QString, TextOf> map{
        {"taskCommand", [](int c) { return Ostrel::getTaskCommandText(quint8(c)); }},
        {"taskState", [](int c) { return Ostrel::getTaskStateText(quint8(c)); }},
        {"taskError", [](int c) { return Ostrel::getTaskErrorText(quint8(c)); }},
        {"taskFlag", [](int c) { return Ostrel::getTaskFlagText(qint32(c)); }},
        {"resCode", [](int c) { return Ostrel::getResCodeText(quint16(c)); }},
        {"objType", [](int c) { return Ostrel::getObjTypeText(quint16(c)); }},
        {"userType", [](int c) { return Ostrel::getUserTypeText(quint16(c)); }},
        {"userStatus", [](int c) { return Ostrel::getUserStatusText(quint8(c)); }},
        {"connectType", [](int c) { return Ostrel::getConnectTypeText(quint8(c)); }},
        {"devStatus", [](int c) { return Ostrel::getDevStatusText(quint16(c)); }},
        {"kortanType", [](int c) { return Ostrel::getKortanTypeText(quint8(c)); }},
        {"kortanStatus", [](int c) { return Ostrel::getKortanStatusText(quint8(c)); }},
        {"loRaFormat", [](int c) { return Ostrel::getLoRaDataFormatText(ostrel::LoRaDataFormat(c)); }},
    };
    return map;
}

// Builds a QJsonArray of the given ints in the given order. It compares equal to a devTypes or
// valueDevTypes array only when both the values and their order match.
QJsonArray ints(std::initializer_list<int> list)
{
    QJsonArray arr;
    for (int v : list)
        arr.append(v);
    return arr;
}

} // namespace

// Each slot named x_data fills rows that QtTest runs through the slot x. userTypeExists,
// resCodeForDevType and startupTexts take no rows and loop over their own ranges instead.
class TstCodeTables : public QObject
{
    Q_OBJECT

private slots:
    void codeText_data();
    void codeText();
    void userTypeExists();
    void shortDevType_data();
    void shortDevType();
    void devTypeFromStr_data();
    void devTypeFromStr();
    void resCodeFromStr_data();
    void resCodeFromStr();
    void resCodeForDevType();
    void login_data();
    void login();
    void email_data();
    void email();
    void loRaFormatTable_data();
    void loRaFormatTable();
    void startupTexts();
};

// The rows take known codes and the first code past the end of each table. They pin the fallback
// for an unknown code: 0x plus the code in hex, two digits for quint8 tables, four for quint16 and
// eight for taskFlag. The loRaFormat table instead gives one fixed text for 0, 10 and -1, while
// 100 has a text of its own.
void TstCodeTables::codeText_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");

    // n and m are the suffixes added after the hex code of an unknown value. resCode, objType,
    // connectType, devStatus and the two kortan tables expect n; userType and userStatus expect m;
    // the four task tables add no suffix at all, as in "0x05".
    const QString n = " - Неизвестно";
    const QString m = " - Неизвестный";
    struct Row { const char *table; int code; QString text; };
    const Row rows[] = {
        {"taskCommand", 0, "Нет"},
        {"taskCommand", 4, "Запрос показаний прибора"},
        {"taskCommand", 5, "0x05"},
        {"taskCommand", 255, "0xFF"},
        {"taskState", 0, "Ожидание отправки прибору"},
        {"taskState", 3, "Ошибка выполнения"},
        {"taskState", 4, "0x04"},
        {"taskError", 1, "Ошибка выполнения"},
        {"taskError", 2, "0x02"},
        {"taskFlag", 0, "По умолчанию"},
        {"taskFlag", 1, "Не удалять после выполнения"},
        {"taskFlag", 2, "0x00000002"},
        {"taskFlag", -1, "0xFFFFFFFF"},
        {"resCode", 0, "Нет"},
        {"resCode", 1, "0x0001" + n},
        {"resCode", 2, "Водоснабжение (холодная вода)"},
        {"resCode", 7, "Составное устройство"},
        {"resCode", 8, "0x0008" + n},
        {"resCode", 0xABCD, "0xABCD" + n},
        {"objType", 0, "Нет"},
        {"objType", 8, "Общедомовые"},
        {"objType", 9, "0x0009" + n},
        {"userType", 0, "0x0000" + m},
        {"userType", 1, "root"},
        {"userType", 4, "Пользователь с расширенным доступом"},
        {"userType", 5, "0x0005" + m},
        {"userType", 129, "Администратор (организация)"},
        {"userType", 131, "Пользователь (организация)"},
        {"userType", 132, "0x0084" + m},
        {"userStatus", 0, "Учетная запись не активирована"},
        {"userStatus", 2, "Учетная запись выключена"},
        {"userStatus", 3, "0x03" + m},
        {"connectType", 0, "Самостоятельное устройство"},
        {"connectType", 2, "Устройство, подключенное к концентратору или СИ"},
        {"connectType", 3, "0x03" + n},
        {"devStatus", 0, "Действующее устройство"},
        {"devStatus", 1, "Недействующее устройство"},
        {"devStatus", 2, "0x0002" + n},
        {"kortanType", 0, "Kortan_G"},
        {"kortanType", 3, "Kortan_D.E"},
        {"kortanType", 4, "0x04" + n},
        {"kortanStatus", 0, "POWER_ON"},
        {"kortanStatus", 8, "RESTART_IrDA"},
        {"kortanStatus", 9, "0x09" + n},
        {"loRaFormat", 0, "Неизвестный формат"},
        {"loRaFormat", 1, "WMBus - отдельное устройство"},
        {"loRaFormat", 5, "Варно 4 - LoRa"},
        {"loRaFormat", 9, "ТАЛУ - LoRa"},
        {"loRaFormat", 10, "Неизвестный формат"},
        {"loRaFormat", 100, "Устра - Тепловычислитель"},
        {"loRaFormat", -1, "Неизвестный формат"},
    };
    // A row's name joins table and code through arg(int), so the code prints in decimal: the
    // 0xABCD row is named "resCode 43981", and the taskFlag row for -1 is "taskFlag -1", although
    // its text is the 32-bit pattern 0xFFFFFFFF.
    for (const Row &row : rows)
        QTest::newRow(qPrintable(QString("%1 %2").arg(row.table).arg(row.code)))
            << QString(row.table) << row.code << row.text;
}

void TstCodeTables::codeText()
{
    QFETCH(QString, table);
    QFETCH(int, code);
    QFETCH(QString, text);
    // Guards the call below: QMap::value on a missing key yields an empty std::function, and
    // calling that throws std::bad_function_call instead of failing the row with a clear message.
    QVERIFY(textFunctions().contains(table));
    QCOMPARE(textFunctions().value(table)(code), text);
}

void TstCodeTables::userTypeExists()
{
    // Sweeping 0..300 checks both ends of each accepted run and their neighbours: 0, 5, 128 and
    // 132 must be refused, while 1–4 and 129–131 must be accepted.
    for (int t = 0; t <= 300; ++t)
        QCOMPARE(Ostrel::userTypeExists(quint16(t)), (t >= 1 && t <= 4) || (t >= 129 && t <= 131));
}

void TstCodeTables::shortDevType_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("text");

    // Only these six types have short names. Any other type, 0 and 255 included, must print as its
    // decimal number.
    QTest::newRow("2") << 2 << "EM";
    QTest::newRow("3") << 3 << "GM";
    QTest::newRow("4") << 4 << "HM";
    QTest::newRow("6") << 6 << "WWM";
    QTest::newRow("7") << 7 << "WM";
    QTest::newRow("22") << 22 << "CWM";
    QTest::newRow("12 as number") << 12 << "12";
    QTest::newRow("0 as number") << 0 << "0";
    QTest::newRow("255 as number") << 255 << "255";
}

void TstCodeTables::shortDevType()
{
    QFETCH(int, type);
    QFETCH(QString, text);
    QCOMPARE(Ostrel::getShortStrFromDevType(quint8(type)), text);
    // The round trip also holds for the number texts. "255" must read back as 255, even though 255
    // is also what getDevTypeFromStr returns for text it cannot read.
    QCOMPARE(int(Ostrel::getDevTypeFromStr(text)), type); // and back
}

void TstCodeTables::devTypeFromStr_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("type");

    // Names match only in their exact case, so "em" misses. Numbers are read as decimal or 0x hex,
    // and only the low byte of a wider number is kept: 300 = 0x12C, whose low byte 0x2C is 44.
    // Text that is neither a name nor a number gives 255.
    QTest::newRow("CWM") << "CWM" << 22;
    QTest::newRow("lower case is no match") << "em" << 255;
    QTest::newRow("number") << "25" << 25;
    QTest::newRow("hex number") << "0x1A" << 26;
    QTest::newRow("low byte of a wider number") << "300" << 44;
    QTest::newRow("not a number") << "XX" << 255;
    QTest::newRow("empty") << "" << 255;
}

void TstCodeTables::devTypeFromStr()
{
    QFETCH(QString, text);
    QFETCH(int, type);
    QCOMPARE(int(Ostrel::getDevTypeFromStr(text)), type);
}

void TstCodeTables::resCodeFromStr_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("resCode");

    // Unlike getDevTypeFromStr, case is ignored here ("em", "Cwm", "ELECTRICITY"), and words are
    // accepted as well as short names. Text that matches nothing gives 0.
    QTest::newRow("EM") << "em" << 4;
    QTest::newRow("электр") << "Электроэнергия" << 4;
    QTest::newRow("electr") << "ELECTRICITY" << 4;
    QTest::newRow("WM") << "wm" << 2;
    QTest::newRow("CWM") << "Cwm" << 2;
    QTest::newRow("холодная") << "Холодная вода" << 2;
    QTest::newRow("хв") << "ХВ" << 2;
    // The two-letter water abbreviation must be the whole text: with one more letter it gives 0.
    // "вода" alone also gives 0, while "Холодная вода" is matched by its first word.
    QTest::newRow("хв not contained") << "хвс" << 0;
    QTest::newRow("HM") << "hm" << 6;
    QTest::newRow("тепло") << "Теплоснабжение" << 6;
    QTest::newRow("WWM") << "WWM" << 3;
    QTest::newRow("горяч") << "Горячая вода" << 3;
    QTest::newRow("гв") << "гв" << 3;
    QTest::newRow("GM") << "gm" << 5;
    QTest::newRow("газ") << "Газоснабжение" << 5;
    // The text holds both an electricity word and a gas word and must give 4. So the rules are
    // tried in a fixed order, with electricity before gas.
    QTest::newRow("first rule wins") << "электрогаз" << 4;
    QTest::newRow("nothing") << "вода" << 0;
    QTest::newRow("empty") << "" << 0;
}

void TstCodeTables::resCodeFromStr()
{
    QFETCH(QString, text);
    QFETCH(int, resCode);
    QCOMPARE(int(Ostrel::getResCodeFromStr(text)), resCode);
}

void TstCodeTables::resCodeForDevType()
{
    // Every one of the 256 types is checked. Only the eight keys have a resource code; any other
    // type must give 0, the default of expected.value. Types 4 and 12 share heat (6), 6 and 21
    // share hot water (3), and 7 and 22 share cold water (2).
    const QMap<int, int> expected{{2, 4}, {3, 5}, {4, 6}, {6, 3}, {7, 2}, {12, 6}, {21, 3}, {22, 2}};
    for (int t = 0; t <= 255; ++t)
        QCOMPARE(int(Ostrel::getResCodeForDevType(quint8(t))), expected.value(t, 0));
}

void TstCodeTables::login_data()
{
    QTest::addColumn<QString>("login");
    QTest::addColumn<bool>("valid");

    // Taken together, the rows ask for at least three characters, a first character that is
    // neither a digit nor @, and no blank, @, { or non-ASCII letter anywhere. Dot, dash, digits
    // after the first place, [ and ` are all accepted.
    QTest::newRow("too short") << "ab" << false;
    QTest::newRow("three letters") << "abc" << true;
    QTest::newRow("digit first") << "1abc" << false;
    QTest::newRow("dot and dash") << "user.name-1" << true;
    QTest::newRow("bracket and backquote") << "[a`" << true;
    QTest::newRow("at sign first") << "@bc" << false;
    QTest::newRow("blank inside") << "ab c" << false;
    QTest::newRow("at sign inside") << "ab@c" << false;
    QTest::newRow("brace") << "ab{" << false;
    QTest::newRow("Cyrillic") << "логин" << false;
    QTest::newRow("Latin-1 letter") << "abé" << false;
}

void TstCodeTables::login()
{
    QFETCH(QString, login);
    QFETCH(bool, valid);
    QCOMPARE(Ostrel::isValidLogin(login), valid);
}

void TstCodeTables::email_data()
{
    QTest::addColumn<QString>("mail");
    QTest::addColumn<bool>("valid");

    // Exactly one @ is allowed, and it may be neither first nor last. There must also be a point
    // after the @. "ab@.cd" is refused but "ab@.cd.e" is accepted, so a point directly after the @
    // does not count, while a later one does.
    QTest::newRow("shortest") << "a@b.c" << true;
    QTest::newRow("four characters") << "a@.c" << false;
    QTest::newRow("point right after at") << "ab@.cd" << false;
    QTest::newRow("point later") << "ab@.cd.e" << true;
    QTest::newRow("two at signs") << "a@b@c.d" << false;
    QTest::newRow("at first") << "@abc.de" << false;
    QTest::newRow("at last") << "abc.de@" << false;
    QTest::newRow("no point after at") << "a.b@cde" << false;
    QTest::newRow("plain") << "user@example.org" << true;
}

void TstCodeTables::email()
{
    QFETCH(QString, mail);
    QFETCH(bool, valid);
    QCOMPARE(Ostrel::isValidEMail(mail), valid);
}

void TstCodeTables::loRaFormatTable_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("count");
    QTest::addColumn<QJsonArray>("devTypes");

    // One row per key of the format table. Note that code 4's prefix has no trailing blank, and
    // code 7's channels start at 3, number 3 and carry two device types.
    QTest::newRow("0") << 0 << "" << "" << 1 << 1 << ints({0});
    QTest::newRow("1") << 1 << "" << "Канал " << 1 << 1 << ints({0});
    QTest::newRow("2") << 2 << "Счетчик" << "Канал " << 1 << 8 << ints({25});
    QTest::newRow("3") << 3 << "Счетчик" << "Канал " << 1 << 8 << ints({25});
    QTest::newRow("4") << 4 << "" << "Канал" << 1 << 1 << ints({0});
    QTest::newRow("5") << 5 << "Концентратор " << "Канал " << 1 << 8 << ints({25});
    QTest::newRow("6") << 6 << "" << "Канал " << 1 << 1 << ints({0});
    QTest::newRow("7") << 7 << "Тепло" << "Имп.Вх. " << 3 << 3 << ints({4, 12});
    QTest::newRow("8") << 8 << "" << "Канал " << 1 << 1 << ints({0});
    QTest::newRow("9") << 9 << "" << "Канал " << 1 << 1 << ints({0});
    QTest::newRow("100") << 100 << "" << "Канал " << 1 << 1 << ints({0});
}

void TstCodeTables::loRaFormatTable()
{
    QFETCH(int, code);
    QFETCH(QString, name);
    QFETCH(QString, prefix);
    QFETCH(int, first);
    QFETCH(int, count);
    QFETCH(QJsonArray, devTypes);
    // Since there are exactly 11 entries, and each of the 11 rows' codes must be present, the keys
    // are exactly 0–9 and 100, with no further format.
    QCOMPARE(ostrel::LoRaDataFormatStructwe.size(), 11);
    QVERIFY(ostrel::LoRaDataFormatStructwe.contains(code));
    const ostrel::LoRaDataFormatStruct row = ostrel::LoRaDataFormatStructwe.value(code);
    QCOMPARE(row.name, name);
    QCOMPARE(row.channelPrefix, prefix);
    QCOMPARE(row.firstChannel, first);
    QCOMPARE(row.channelCount, count);
    QCOMPARE(row.devTypes, devTypes);
    // These three fields are checked the same way in every row, so all formats must share them.
    QCOMPARE(row.flag1, false);
    QCOMPARE(row.flag2, true);
    QCOMPARE(row.valueDevTypes, ints({2, 3, 4, 6, 7, 12, 22}));
}

void TstCodeTables::startupTexts()
{
    // Each startup table is checked at its first entry and at a later one, so the tables must be
    // filled before any test slot runs.
    QCOMPARE(ostrel::month_Names[0], QString("Январь"));
    QCOMPARE(ostrel::month_Names[11], QString("Декабрь"));
    QCOMPARE(ostrel::month_Names_Rod[2], QString("марта"));
    QCOMPARE(ostrel::month_Names_Rod[11], QString("декабря"));
    QCOMPARE(ostrel::repPeriodStr[0], QString("By the hours"));
    QCOMPARE(ostrel::repPeriodStr[4], QString("By the years"));
    QCOMPARE(ostrel::repObjectStr[0], QString("All"));
    QCOMPARE(ostrel::repObjectStr[5], QString("All offices, common areas and common brownies"));
}

QTEST_GUILESS_MAIN(TstCodeTables)
#include "tst_codetables.moc"
