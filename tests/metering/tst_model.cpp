// Reading model: JSON forms of the records, error/title/unit texts, answer
// kinds and the translation hook.

#include "common/builders.h"
#include "metering/ostrel_global.h"

#include <QJsonDocument>
#include <QSet>
#include <QTranslator>
#include <QtTest>

using ostrel::AnswerType;
using ostrel::FlagStruct;
using ostrel::Ostrel;
using ostrel::ValueStruct;

namespace {

// Serializes with the Compact flag so the expected texts can be matched character for character;
// QJsonObject keeps its keys sorted, which is why every expected text lists edId, postfixNum,
// prefixNum, titleId, val in that order and not in field order.
QString compact(const QJsonObject &obj)
{
    return QString::fromUtf8(QJsonDocument(obj).toJson(QJsonDocument::Compact));
}

// Invalid JSON or a top-level array yields an empty QJsonObject, so a broken test row behaves like
// the "{}" row and is not reported as a parse error.
QJsonObject parse(const QString &text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

// Marks every text it is asked for, so that a test can see which texts pass
// through the hook and under which context.
class MarkingTranslator : public QTranslator
{
public:
    // Any call that carries a disambiguation gets an empty result, which Qt treats as no
    // translation. Every other text comes back prefixed with its context, so "OK." asked under
    // QObject returns "<QObject>OK." and shows both that the text went through the hook and which
    // context it used.
    QString translate(const char *context, const char *sourceText, const char *disambiguation,
                      int n) const override
    {
        Q_UNUSED(n)
        if (disambiguation)
            return QString();
        return QStringLiteral("<%1>").arg(QLatin1String(context)) + QString::fromUtf8(sourceText);
    }
    // This translator loads no file, so the base class would report itself empty; the override
    // makes it report that it holds texts.
    bool isEmpty() const override { return false; }
};

} // namespace

// Checks the reading model without a decoder: JSON conversion of readings and flags, the record
// layout, the lookup texts for errors, titles, units and answer kinds, and which of those texts
// pass through an installed translator.
class TstModel : public QObject
{
    Q_OBJECT

private slots:
    void valueToJson_data();
    void valueToJson();
    void valueFromJson_data();
    void valueFromJson();
    void valueArrayRoundTrip();
    void flagJson_data();
    void flagJson();
    void defaultRecords();
    void devStructLayout();

    void errorText_data();
    void errorText();
    void errorTableGaps();
    void titleText_data();
    void titleText();
    void edText_data();
    void edText();
    void answerType_data();
    void answerType();

    void translationHook();
};

// The last row pins the edges of each field: 65535 is the quint16 maximum for titleId and edId,
// and prefixNum and postfixNum take the int extremes. The minimum is written as -2147483647 - 1
// because the literal 2147483648 does not fit in an int.
void TstModel::valueToJson_data()
{
    QTest::addColumn<ValueStruct>("value");
    QTest::addColumn<QString>("json");

    QTest::newRow("tariff reading") << TestRecords::reading(2, 2, "1234.56", 0, 1)
        << R"({"edId":2,"postfixNum":1,"prefixNum":0,"titleId":2,"val":"1234.56"})";
    QTest::newRow("digits stay a string") << TestRecords::reading(44, 10, "12", 3, 0)
        << R"({"edId":10,"postfixNum":0,"prefixNum":3,"titleId":44,"val":"12"})";
    QTest::newRow("negative channel, empty text") << TestRecords::reading(0, 0, "", -1, -2)
        << R"({"edId":0,"postfixNum":-2,"prefixNum":-1,"titleId":0,"val":""})";
    QTest::newRow("largest codes") << TestRecords::reading(65535, 65535, "nan", 2147483647, -2147483647 - 1)
        << R"({"edId":65535,"postfixNum":-2147483648,"prefixNum":2147483647,"titleId":65535,"val":"nan"})";
}

// Beyond the exact text, the test checks JSON types: the four numeric fields must be JSON numbers
// (isDouble, the only numeric kind QJsonValue has), and val must stay a string, so "12" is not
// turned into 12.
void TstModel::valueToJson()
{
    QFETCH(ValueStruct, value);
    QFETCH(QString, json);
    const QJsonObject obj = Ostrel::valueToJson(value);
    QCOMPARE(compact(obj), json);
    QVERIFY(obj.value("val").isString());
    for (const char *key : {"titleId", "edId", "prefixNum", "postfixNum"})
        QVERIFY2(obj.value(QLatin1String(key)).isDouble(), key);
}

// The rows show lenient reading. A missing key or a value of the wrong JSON type gives 0 or an
// empty string. Out-of-range values also give 0 instead of wrapping: 70000 would wrap to 4464 in a
// quint16 and -1 to 65535, but both are expected as 0, and ±3000000000 lies beyond int.
void TstModel::valueFromJson_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<ValueStruct>("expected");

    QTest::newRow("complete") << R"({"titleId":4,"edId":9,"val":"0.125","prefixNum":1,"postfixNum":2})"
                              << TestRecords::reading(4, 9, "0.125", 1, 2);
    QTest::newRow("missing keys read as zero and empty") << R"({"titleId":5})" << TestRecords::reading(5, 0, "", 0, 0);
    QTest::newRow("empty object") << "{}" << TestRecords::reading(0, 0, "", 0, 0);
    QTest::newRow("text where a number belongs") << R"({"titleId":"5","edId":10,"val":"1"})"
                                                 << TestRecords::reading(0, 10, "1", 0, 0);
    QTest::newRow("number where the text belongs") << R"({"titleId":5,"val":12})"
                                                   << TestRecords::reading(5, 0, "", 0, 0);
    QTest::newRow("out of range codes") << R"({"titleId":70000,"edId":-1,"val":"x"})"
                                        << TestRecords::reading(0, 0, "x", 0, 0);
    QTest::newRow("out of range numbers") << R"({"prefixNum":3000000000,"postfixNum":-3000000000})"
                                          << TestRecords::reading(0, 0, "", 0, 0);
}

// Compares the fields one by one so that a failure names the field that was read wrongly.
void TstModel::valueFromJson()
{
    QFETCH(QString, json);
    QFETCH(ValueStruct, expected);
    const ValueStruct v = Ostrel::valueFromJson(parse(json));
    QCOMPARE(v.titleId, expected.titleId);
    QCOMPARE(v.edId, expected.edId);
    QCOMPARE(v.val, expected.val);
    QCOMPARE(v.prefixNum, expected.prefixNum);
    QCOMPARE(v.postfixNum, expected.postfixNum);
}

// The first two readings share titleId, edId and prefixNum and differ only in val and postfixNum.
// For back[1] to be found at index 1 and not 0, indexOfValueStruct has to tell them apart by those
// fields as well.
void TstModel::valueArrayRoundTrip()
{
    const QVector<ValueStruct> values{TestRecords::reading(2, 2, "10.50", 0, 1), TestRecords::reading(2, 2, "2.25", 0, 2),
                                      TestRecords::reading(57, 0, "000123", 4, 0)};
    const QJsonArray arr = Ostrel::valuesToJson(values);
    const QString text = QString::fromUtf8(QJsonDocument(arr).toJson(QJsonDocument::Compact));
    const QVector<ValueStruct> back =
        Ostrel::valuesFromJson(QJsonDocument::fromJson(text.toUtf8()).array());
    QCOMPARE(back.size(), values.size());
    for (int i = 0; i < values.size(); ++i) {
        QCOMPARE(back[i].val, values[i].val); // leading zeros survive: a string
        QCOMPARE(Ostrel::indexOfValueStruct(back[i], values), i);
    }
}

// errorCode is an unsigned 32-bit word written as a signed JSON number: 0x3412 becomes 13330,
// 0xFFFFFFFF becomes -1 and 0x80000000 becomes -2147483648. The same FlagStruct is reused across
// rows, so each row resets any field that the previous row set.
void TstModel::flagJson_data()
{
    QTest::addColumn<FlagStruct>("flag");
    QTest::addColumn<QString>("json");

    FlagStruct f;
    f.errorCode = 0x3412;
    QTest::newRow("plain word") << f << R"({"errorCode":13330,"postfixNum":0,"prefixNum":0})";
    f.errorCode = 0xFFFFFFFF;
    f.prefixNum = 2;
    QTest::newRow("top bit set is written signed") << f << R"({"errorCode":-1,"postfixNum":0,"prefixNum":2})";
    f.errorCode = 0x80000000;
    f.prefixNum = 0;
    f.postfixNum = 7;
    QTest::newRow("lowest signed") << f << R"({"errorCode":-2147483648,"postfixNum":7,"prefixNum":0})";
}

// Each row goes both ways: the written text must match, and reading that text back must restore
// the unsigned word, so -1 reads as 0xFFFFFFFF.
void TstModel::flagJson()
{
    QFETCH(FlagStruct, flag);
    QFETCH(QString, json);
    QCOMPARE(compact(Ostrel::flagToJson(flag)), json);
    const FlagStruct back = Ostrel::flagFromJson(parse(json));
    QCOMPARE(back.errorCode, flag.errorCode);
    QCOMPARE(back.prefixNum, flag.prefixNum);
    QCOMPARE(back.postfixNum, flag.postfixNum);
}

// Default-constructed records are all zero and empty, and a flag object with no keys also reads as
// errorCode 0.
void TstModel::defaultRecords()
{
    const ValueStruct v;
    QCOMPARE(v.edId, quint16(0));
    QCOMPARE(v.titleId, quint16(0));
    QVERIFY(v.val.isEmpty());
    QCOMPARE(v.prefixNum, 0);
    QCOMPARE(v.postfixNum, 0);
    const FlagStruct f;
    QCOMPARE(f.errorCode, 0u);
    QCOMPARE(Ostrel::flagsFromJson(QJsonArray{QJsonObject{}}).at(0).errorCode, 0u);
    // A word written unsigned by another writer reads the same.
    QCOMPARE(Ostrel::flagFromJson(parse(R"({"errorCode":4294967295})")).errorCode, 0xFFFFFFFFu);
}

// The four members take 4 + 2 + 1 + 1 bytes with no padding. Pinning the size and offsets keeps
// byte-wise comparisons of DevStruct meaningful, such as the one in the trace-off test of the
// decoder.
void TstModel::devStructLayout()
{
    // The wire and table order: ident, manufacturer, version, type; 8 bytes packed.
    QCOMPARE(sizeof(wmbus::DevStruct), size_t(8));
    QCOMPARE(offsetof(wmbus::DevStruct, identNum), size_t(0));
    QCOMPARE(offsetof(wmbus::DevStruct, manId), size_t(4));
    QCOMPARE(offsetof(wmbus::DevStruct, version), size_t(6));
    QCOMPARE(offsetof(wmbus::DevStruct, devType), size_t(7));
}

// Codes inside 0..329 with no message give an empty string. Codes above 329, up to the quint16
// maximum 65535, give the generic unknown-error text. Code 146 shares its text with 128.
void TstModel::errorText_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");

    QTest::newRow("0") << 0 << "OK.";
    QTest::newRow("1") << 1 << "Неизвестная команда (параметр CMD).";
    QTest::newRow("14 decoder") << 14 << "Неправильный формат параметра wmbMan.";
    QTest::newRow("40 before gap") << 40 << "Параметр CompanyId не найден.";
    QTest::newRow("41 gap") << 41 << "";
    QTest::newRow("45 gap") << 45 << "";
    QTest::newRow("56 gap") << 56 << "";
    QTest::newRow("57") << 57 << "Неправильный формат параметра IndexId.";
    QTest::newRow("58 gap") << 58 << "";
    QTest::newRow("125") << 125
        << "Дата и время указаны неверно. Указанное время еще не настало в этой вселенной на нашей планете.";
    QTest::newRow("128") << 128 << "Неправильный формат параметра ObjectId.";
    QTest::newRow("146 same as 128") << 146 << "Неправильный формат параметра ObjectId.";
    QTest::newRow("165") << 165 << "Неожиданный конец данных - несоответствие формата.";
    QTest::newRow("192") << 192 << "Неверная дата или время.";
    QTest::newRow("193 gap") << 193 << "";
    QTest::newRow("202 gap") << 202 << "";
    QTest::newRow("203") << 203 << "В БД уже имеется такая запись.";
    QTest::newRow("232") << 232 << "Некорректное значение в BCD формате.";
    QTest::newRow("267 gap") << 267 << "";
    QTest::newRow("329 last") << 329 << "Неизвестный формат данных.";
    QTest::newRow("330 beyond") << 330 << "Неизвестная ошибка.";
    QTest::newRow("65535") << 65535 << "Неизвестная ошибка.";
}

void TstModel::errorText()
{
    QFETCH(int, code);
    QFETCH(QString, text);
    QCOMPARE(Ostrel::getErrorText(quint16(code)), text);
}

// Text is present exactly when the code is outside the gap ranges, and each present text ends with
// a period. Worked count: the gaps hold 16 + 1 + 12 + 10 + 6 + 7 = 52 codes, so 330 − 52 = 278
// codes have text.
void TstModel::errorTableGaps()
{
    // Inside 0..329 exactly these codes have no message.
    QSet<int> gaps;
    // Both bounds are inclusive, so range(58, 58) adds the single code 58.
    auto range = [&gaps](int a, int b) { for (int c = a; c <= b; ++c) gaps.insert(c); };
    range(41, 56);
    range(58, 58);
    range(62, 73);
    range(193, 202);
    range(223, 228);
    range(261, 267);
    int withText = 0;
    for (int code = 0; code <= 329; ++code) {
        const QString text = Ostrel::getErrorText(quint16(code));
        QVERIFY2(text.isEmpty() == gaps.contains(code), qPrintable(QString::number(code)));
        if (!text.isEmpty()) {
            ++withText;
            QVERIFY2(text.endsWith(QLatin1Char('.')), qPrintable(QString::number(code)));
        }
    }
    QCOMPARE(withText, 278);
}

// Unlike error code 0, titleId 0 has no text. Ids past 63, the last listed, are empty as well.
void TstModel::titleText_data()
{
    QTest::addColumn<int>("titleId");
    QTest::addColumn<QString>("text");

    QTest::newRow("0") << 0 << "";
    QTest::newRow("1") << 1 << "Энергия";
    QTest::newRow("2") << 2 << "Электроэнергия";
    QTest::newRow("28") << 28 << "Объем теплоносителя";
    QTest::newRow("44") << 44 << "Объем воды";
    QTest::newRow("48") << 48 << "Неизвестное значение VIB";
    QTest::newRow("49") << 49 << "Firmware ver";
    QTest::newRow("57") << 57 << "Кол-во импульсов";
    QTest::newRow("63 last") << 63 << "Серийный номер";
    QTest::newRow("64") << 64 << "";
    QTest::newRow("65535") << 65535 << "";
}

void TstModel::titleText()
{
    QFETCH(int, titleId);
    QFETCH(QString, text);
    QCOMPARE(Ostrel::getTitleText(quint16(titleId)), text);
}

// The units are built from code points so that the exact characters are pinned. A dot operator
// U+22C5 joins power and hour. Celsius (ids 29 and 30) is a degree sign followed by Cyrillic Es
// U+0421, not a Latin C, while 31 uses a Latin F.
void TstModel::edText_data()
{
    QTest::addColumn<int>("edId");
    QTest::addColumn<QString>("text");

    const QChar dot(0x22C5);
    const QString celsius = QString(QChar(0xB0)) + QChar(0x0421);
    QTest::newRow("0") << 0 << "";
    QTest::newRow("1") << 1 << QString("Вт") + dot + "час";
    QTest::newRow("2") << 2 << QString("кВт") + dot + "час";
    QTest::newRow("9") << 9 << "Гкал";
    QTest::newRow("10") << 10 << "м³";
    QTest::newRow("29 Cyrillic Es") << 29 << celsius;
    QTest::newRow("30 Cyrillic Es") << 30 << celsius;
    QTest::newRow("31") << 31 << "°F";
    QTest::newRow("33") << 33 << "кг/см²";
    QTest::newRow("42") << 42 << QString("ГВт") + dot + "час";
    QTest::newRow("84 last") << 84 << "мБТЕ/сек";
    QTest::newRow("85") << 85 << "";
}

void TstModel::edText()
{
    QFETCH(int, edId);
    QFETCH(QString, text);
    QCOMPARE(Ostrel::getEdText(quint16(edId)), text);
}

// Only the four kinds 0..3 have a wire word and a title. Casting 4 or -1 to AnswerType gives two
// empty strings.
void TstModel::answerType_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("word");
    QTest::addColumn<QString>("title");

    QTest::newRow("OK") << 0 << "OK" << "Запрос выполнен";
    QTest::newRow("INFO") << 1 << "INFO" << "Информация";
    QTest::newRow("TABLE") << 2 << "TABLE" << "Результат запроса";
    QTest::newRow("ERROR") << 3 << "ERROR" << "Ошибка при выполнении";
    QTest::newRow("4") << 4 << "" << "";
    QTest::newRow("-1") << -1 << "" << "";
}

void TstModel::answerType()
{
    QFETCH(int, type);
    QFETCH(QString, word);
    QFETCH(QString, title);
    QCOMPARE(Ostrel::getAnswerTypeStr(AnswerType(type)), word);
    QCOMPARE(Ostrel::getAnswerTitle(AnswerType(type)), title);
}

// Every text is fetched while the marker is installed, and the marker is removed before any
// QCOMPARE. A failing compare returns from the function, so comparing first could leave the marker
// installed for later tests.
void TstModel::translationHook()
{
    MarkingTranslator marker;
    QVERIFY(QCoreApplication::installTranslator(&marker));
    const QString ok = Ostrel::getErrorText(0);
    const QString unknown = Ostrel::getErrorText(400);
    const QString title = Ostrel::getTitleText(quint16(5));
    const QString unit = Ostrel::getEdText(10);
    const QString word = Ostrel::getAnswerTypeStr(ostrel::AnswerError);
    const QString answerTitle = Ostrel::getAnswerTitle(ostrel::AnswerError);
    const QString gap = Ostrel::getErrorText(45);
    // Format 0 stands for a format with no known text here, so this call takes the fallback path,
    // which the checks below expect to come back unmarked.
    const QString format = Ostrel::getLoRaDataFormatText(ostrel::LoRaDataFormat(0));
    const QString formatKnown = Ostrel::getLoRaDataFormatText(ostrel::LoRaFormatTalu);
    const QString devType = wmbus::WMBus::getDevTypeNameText(7);
    QCoreApplication::removeTranslator(&marker);

    // A "<QObject>" prefix proves that the text was passed through QCoreApplication translation
    // under the QObject context.
    QCOMPARE(ok, QString("<QObject>OK."));
    QCOMPARE(unknown, QString("<QObject>Неизвестная ошибка."));
    QCOMPARE(title, QString("<QObject>Объем"));
    QCOMPARE(unit, QString("<QObject>м³"));
    QCOMPARE(answerTitle, QString("<QObject>Ошибка при выполнении"));
    QCOMPARE(formatKnown, QString("<QObject>ТАЛУ - LoRa"));
    QCOMPARE(devType, QString("<QObject>Вода (счетчик)"));
    // Not translated: the wire word, an empty gap and the unknown-format fallback.
    QCOMPARE(word, QString("ERROR"));
    QCOMPARE(gap, QString());
    QCOMPARE(format, QString("Неизвестный формат"));
}

// Creates a QCoreApplication without a GUI, which the installTranslator call in translationHook
// needs.
QTEST_GUILESS_MAIN(TstModel)
#include "tst_model.moc"
