// Full titles, value lines and status flag texts per resource class.

#include "common/builders.h"
#include "metering/ostrel_global.h"

#include <QtTest>

using ostrel::Ostrel;
using ostrel::ValueStruct;

namespace {

// Only devType is set; every other field keeps DevStruct's default. flags() builds its device this
// way from the row's type.
wmbus::DevStruct device(quint8 devType)
{
    wmbus::DevStruct dev;
    dev.devType = devType;
    return dev;
}

// Unit text for kilowatt-hours with U+22C5 (dot operator) between the two words. Expected lines
// append it after the value and a space.
const QString kWh = QString("кВт") + QChar(0x22C5) + "час";

} // namespace

class TstTexts : public QObject
{
    Q_OBJECT

private slots:
    void titleOfReading_data();
    void titleOfReading();
    void titleOfJson_data();
    void titleOfJson();
    void valueLine_data();
    void valueLine();
    void valueLineJson_data();
    void valueLineJson();
    void flags_data();
    void flags();
    void idText();
};

void TstTexts::titleOfReading_data()
{
    QTest::addColumn<int>("titleId");
    QTest::addColumn<int>("prefix");
    QTest::addColumn<int>("postfix");
    QTest::addColumn<QString>("text");

    // getTitleText(ValueStruct) builds "(prefix) title (postfix)". Title 57 always gets "(Канал
    // n)", even for 0 or -1. Other titles get "(n)" only for a positive number, so -2 and -3 leave
    // "Объем воды" bare.
    QTest::newRow("plain") << 5 << 0 << 0 << "Объем";
    QTest::newRow("pulses without channel") << 57 << 0 << 0 << "(Канал 0) Кол-во импульсов";
    QTest::newRow("pulses negative channel") << 57 << -1 << 0 << "(Канал -1) Кол-во импульсов";
    QTest::newRow("pulses channel 3") << 57 << 3 << 0 << "(Канал 3) Кол-во импульсов";
    QTest::newRow("subunit") << 17 << 2 << 0 << "(2) Температура";
    // The postfix word follows the title here. Titles 2 and 41 give "(тариф n)", titles 4 and 54
    // give "(трубопровод n)", and title 17 gets only the bare "(4)".
    QTest::newRow("tariff") << 2 << 0 << 1 << "Электроэнергия (тариф 1)";
    QTest::newRow("tariff 41") << 41 << 0 << 3 << "Электроэнергия отпущенная (тариф 3)";
    QTest::newRow("pipe") << 4 << 0 << 2 << "Тепловая энергия (трубопровод 2)";
    QTest::newRow("pipe 54") << 54 << 0 << 1 << "Масса воды в обратном трубопроводе (трубопровод 1)";
    QTest::newRow("other postfix") << 17 << 1 << 4 << "(1) Температура (4)";
    QTest::newRow("negative numbers ignored") << 44 << -2 << -3 << "Объем воды";
    // Title 0 gives an empty text, or just "(n)" when a prefix is set.
    QTest::newRow("no title") << 0 << 0 << 0 << "";
    QTest::newRow("no title, channel") << 0 << 5 << 0 << "(5)";
}

void TstTexts::titleOfReading()
{
    QFETCH(int, titleId);
    QFETCH(int, prefix);
    QFETCH(int, postfix);
    QFETCH(QString, text);
    QCOMPARE(Ostrel::getTitleText(TestRecords::reading(quint16(titleId), 2, "1", prefix, postfix)), text);
}

void TstTexts::titleOfJson_data()
{
    QTest::addColumn<int>("resCode");
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("text");

    // With JSON the resource code picks the words. Code 4 gives tariff and code 6 gives pipe,
    // while code 2 gives bare numbers. With code 7 the prefix becomes "(Канал n)", but code 2
    // prints only "(3)".
    QTest::newRow("electricity tariff") << 4 << R"({"titleId":2,"prefixNum":0,"postfixNum":1})"
                                        << "Электроэнергия (тариф 1)";
    QTest::newRow("heat pipe") << 6 << R"({"titleId":17,"postfixNum":2})" << "Температура (трубопровод 2)";
    QTest::newRow("water postfix") << 2 << R"({"titleId":44,"postfixNum":2})" << "Объем воды (2)";
    QTest::newRow("composite channel") << 7 << R"({"titleId":44,"prefixNum":3})" << "(Канал 3) Объем воды";
    QTest::newRow("other channel") << 2 << R"({"titleId":44,"prefixNum":3})" << "(3) Объем воды";
    // Unlike the ValueStruct overload, title 57 without a prefixNum key gets no channel at all. An
    // object with no keys gives an empty text.
    QTest::newRow("pulses without channel") << 7 << R"({"titleId":57})" << "Кол-во импульсов";
    QTest::newRow("missing keys") << 4 << "{}" << "";
}

void TstTexts::titleOfJson()
{
    QFETCH(int, resCode);
    QFETCH(QString, json);
    QFETCH(QString, text);
    const QJsonObject obj = QJsonDocument::fromJson(json.toUtf8()).object();
    QCOMPARE(Ostrel::getTitleText(quint16(resCode), obj), text);
}

void TstTexts::valueLine_data()
{
    QTest::addColumn<int>("devType");
    QTest::addColumn<ValueStruct>("value");
    QTest::addColumn<QString>("text");

    // getValueStr(devType, ...) chooses the postfix word by device type, not by title. Heat title
    // 4 reads "трубопровод" on types 4 and 12 but only "(2)" on water type 7. Volume title 5 on
    // electricity type 2 reads "(тариф 2)".
    QTest::newRow("electricity tariff") << 2 << TestRecords::reading(2, 2, "1234.56", 0, 1)
                                        << "Электроэнергия (тариф 1): 1234.56 " + kWh;
    QTest::newRow("heat pipe on heat meter") << 4 << TestRecords::reading(4, 9, "0.5", 0, 2)
                                             << "Тепловая энергия (трубопровод 2): 0.5 Гкал";
    QTest::newRow("heat pipe on type 12") << 12 << TestRecords::reading(4, 9, "0.5", 0, 2)
                                          << "Тепловая энергия (трубопровод 2): 0.5 Гкал";
    QTest::newRow("heat title on water meter") << 7 << TestRecords::reading(4, 9, "0.5", 0, 2)
                                               << "Тепловая энергия (2): 0.5 Гкал";
    QTest::newRow("volume title on electricity meter") << 2 << TestRecords::reading(5, 10, "3", 0, 2)
                                                       << "Объем (тариф 2): 3 м³";
    // On composite type 26 a nonzero prefix becomes "(Канал n)" and zero adds nothing. On pulse
    // counter type 25 "(Канал 0)" is still printed.
    QTest::newRow("composite channel") << 26 << TestRecords::reading(44, 10, "3.000", 2, 0)
                                       << "(Канал 2) Объем воды: 3.000 м³";
    QTest::newRow("composite without channel") << 26 << TestRecords::reading(44, 10, "3", 0, 0) << "Объем воды: 3 м³";
    QTest::newRow("pulses channel 0") << 25 << TestRecords::reading(57, 0, "17", 0, 0)
                                      << "(Канал 0) Кол-во импульсов: 17";
    // The degree unit is "°" followed by the Cyrillic letter С (U+0421), not the Latin C.
    QTest::newRow("subunit") << 7 << TestRecords::reading(17, 29, "21.5", 1, 0)
                             << QString("(1) Температура: 21.5 °") + QChar(0x0421);
    // Title 0 and unit 0 leave the value alone, or "(n): value" with a channel. An empty value
    // blanks the whole line, title included.
    QTest::newRow("no title, no unit") << 7 << TestRecords::reading(0, 0, "label", 0, 0) << "label";
    QTest::newRow("no title, channel") << 7 << TestRecords::reading(0, 0, "x", 4, 0) << "(4): x";
    QTest::newRow("empty value") << 2 << TestRecords::reading(2, 2, "", 0, 0) << "";
}

void TstTexts::valueLine()
{
    QFETCH(int, devType);
    QFETCH(ValueStruct, value);
    QFETCH(QString, text);
    QCOMPARE(Ostrel::getValueStr(quint8(devType), value), text);
}

void TstTexts::valueLineJson_data()
{
    QTest::addColumn<int>("resCode");
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("text");

    // The key argument names the field whose text becomes the value, so "val" and "cons" share one
    // title and unit. A missing key, a JSON null or an empty string all give an empty line.
    const QString elec = R"({"titleId":2,"edId":2,"val":"10.5","cons":"1.25","prefixNum":0,"postfixNum":1,"nul":null})";
    QTest::newRow("value") << 4 << elec << "val" << "Электроэнергия (тариф 1): 10.5 " + kWh;
    QTest::newRow("another key") << 4 << elec << "cons" << "Электроэнергия (тариф 1): 1.25 " + kWh;
    QTest::newRow("missing key") << 4 << elec << "none" << "";
    QTest::newRow("null key") << 4 << elec << "nul" << "";
    QTest::newRow("empty string") << 4 << R"({"titleId":2,"val":""})" << "val" << "";
    // Without titleId the line is only the value and its unit, which here is edId 10, shown as м³.
    QTest::newRow("no title") << 2 << R"({"edId":10,"val":"7"})" << "val" << "7 м³";
}

void TstTexts::valueLineJson()
{
    QFETCH(int, resCode);
    QFETCH(QString, json);
    QFETCH(QString, key);
    QFETCH(QString, text);
    const QJsonObject obj = QJsonDocument::fromJson(json.toUtf8()).object();
    QCOMPARE(Ostrel::getValueStr(quint16(resCode), obj, key), text);
}

void TstTexts::flags_data()
{
    QTest::addColumn<int>("devType");
    QTest::addColumn<quint32>("flags");
    QTest::addColumn<int>("channel");
    QTest::addColumn<int>("number");
    QTest::addColumn<QStringList>("lines");

    // Lines come out joined by '\n'. A nonzero channel prefixes each line with "Канал n: " and a
    // nonzero number appends " (n)", as in the 0x2040 row. Zero adds neither.
    const QString magnet = "Воздействие внешнего магнитного поля";
    // Electricity: listed order, not bit order.
    QTest::newRow("electricity none") << 2 << 0u << 0 << 0 << QStringList();
    // 0x101 sets bits 0 and 8, and the two texts appear in the device's listed order.
    QTest::newRow("electricity order") << 2 << 0x101u << 0 << 0
        << QStringList{"Различный ток нагрузки по нулевому и фазному проводам",
                       "Ранее токи нагрузки по нулевому и фазному проводам были различны"};
    // Bits 10 and 11 act as one two-bit field. Value 1 reads low, 2 reads high, and 3 (0xC00) has
    // no text.
    QTest::newRow("electricity current low") << 2 << 0x400u << 0 << 0 << QStringList{"Ток нагрузки предельно мал"};
    QTest::newRow("electricity current high") << 2 << 0x800u << 0 << 0
                                              << QStringList{"Ток нагрузки превышает максимальный"};
    QTest::newRow("electricity current field 3") << 2 << 0xC00u << 0 << 0 << QStringList();
    QTest::newRow("electricity voltage high, magnet") << 2 << 0x2040u << 1 << 2
        << QStringList{"Канал 1: Напряжение выше максимального (2)", "Канал 1: " + magnet + " (2)"};
    // For electricity the upper sixteen bits produce no lines.
    QTest::newRow("electricity high bits ignored") << 2 << 0xFFFF0000u << 0 << 0 << QStringList();
    // Heat: four-bit fields.
    QTest::newRow("heat magnet now and month") << 4 << 0x3u << 0 << 0
        << QStringList{"Воздействие внешнего магнитного поля в данный момент и в текущем месяце"};
    QTest::newRow("heat fields") << 12 << 0x00543500u << 0 << 0
        << QStringList{"Короткое замыкание потенциальной цепи датчика подающего трубопровода",
                       "Обратное вращение вертушки",
                       "Ошибка расчета разности температур из-за ошибки измерения одной из температур",
                       "Короткое замыкание потенциальной цепи датчика обратного трубопровода"};
    // 0x50000 is value 5 in the field at bits 16–19.
    QTest::newRow("heat difference below -5") << 4 << 0x50000u << 0 << 0
        << QStringList{QString("Разность температуры меньше -5 °") + QChar(0x0421)};
    // Field values with no text, such as F, 2 and 4 in this word, add no lines.
    QTest::newRow("heat unlisted field values") << 4 << 0x00F2F2F4u << 0 << 0 << QStringList();
    // Gas, water, pulse counter.
    QTest::newRow("gas") << 3 << 0x31u << 0 << 0
        << QStringList{magnet, "Отсутствии ответа от электронного блока счетчика",
                       "Перезапуск электронного блока счетчика"};
    QTest::newRow("gas unlisted bits") << 3 << 0x0Eu << 0 << 0 << QStringList();
    // Water-like types differ by bit: type 22 reads bits 0 and 1, type 6 reads bits 2 and 3, and
    // type 21 reads bit 0 as magnet.
    QTest::newRow("water channel 2") << 22 << 0x3u << 2 << 0
        << QStringList{"Канал 2: " + magnet, "Канал 2: Признак утечки"};
    QTest::newRow("hot water") << 6 << 0xCu << 0 << 0
        << QStringList{"Признак прорыва", "Признак отсоединение считывателя"};
    QTest::newRow("water types 7 and 21") << 21 << 0x1u << 0 << 3 << QStringList{magnet + " (3)"};
    QTest::newRow("pulse counter") << 25 << 0x6u << 0 << 0
        << QStringList{"Обрыв линии", "Короткое замыкание линии"};
    // Any other device: the word itself.
    QTest::newRow("other device") << 0 << 0x10u << 5 << 5 << QStringList{"0x00000010"};
    QTest::newRow("other device, zero") << 0 << 0u << 0 << 0 << QStringList();
    QTest::newRow("composite") << 26 << 0x80000001u << 0 << 0 << QStringList{"0x80000001"};
}

void TstTexts::flags()
{
    QFETCH(int, devType);
    QFETCH(quint32, flags);
    QFETCH(int, channel);
    QFETCH(int, number);
    QFETCH(QStringList, lines);
    // An empty expected list joins to an empty string, so these rows require getErrorsFlagsText to
    // return "".
    QCOMPARE(Ostrel::getErrorsFlagsText(device(quint8(devType)), flags, channel, number),
             lines.join('\n'));
}

void TstTexts::idText()
{
    // Manufacturer XYZ, ident 12345678, version 0x1A, type 7.
    const quint64 id = (quint64(0x633A) << 48) | (quint64(0x12345678) << 16) | (0x1A << 8) | 0x07;
    QCOMPARE(Ostrel::getIdText(id), QString("XYZ 12345678 1A 07"));
    // An all-zero id shows each letter as 0 + 64, which is '@'.
    QCOMPARE(Ostrel::getIdText(0), QString("@@@ 00000000 00 00"));
}

QTEST_GUILESS_MAIN(TstTexts)
#include "tst_texts.moc"
