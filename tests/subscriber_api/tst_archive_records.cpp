// Unit and precision of the frame, and the subscriber program's record
// operations that need no database: stored times, consumption, one record
// per period.
#include <QtTest>
#include <QJsonDocument>
#include <QTemporaryDir>

#include "common/builders.h"
#include "server/http_ostrel_server.h"
#include "subscriber_api/api.h"

using abon::Api;
using abon::ValDatStrct;
using ostrel::HttpOstrelServer;
using ostrel::ValueStruct;

namespace {

// "titleId,edId,prefixNum,postfixNum,val; ..."
QVector<ValueStruct> valuesOf(const QString &text)
{
    // Builds one reading per ';'-separated item, passing the text fields to TestRecords::reading
    // in a different order: titleId, edId, val, then prefixNum and postfixNum. For example,
    // "5,10,0,0,1.5" gives title 5, unit 10, channel 0, tariff 0 and val "1.5". Missing fields
    // become 0 or an empty val, and empty text gives an empty vector.
    QVector<ValueStruct> out;
    // Each item is trimmed, so "a; b" splits cleanly. The fifth field is kept as raw text, so
    // "abc", "nan" and "" reach the code under test unchanged.
    for (const QString &item : text.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QStringList f = item.trimmed().split(QLatin1Char(','));
        out << TestRecords::reading(quint16(f.value(0).toInt()), quint16(f.value(1).toInt()), f.value(4),
                                    f.value(2).toInt(), f.value(3).toInt());
    }
    return out;
}

// "titleId.prefixNum.postfixNum=val/consumption; ..." of formJsonArray's objects.
QString summary(const QJsonArray &out)
{
    // Rows in the formJsonArray data compare against the joined text, so order and count of
    // objects both matter.
    QStringList items;
    for (const QJsonValue &item : out) {
        const QJsonObject o = item.toObject();
        // An empty object is written as "{}". This tells a single empty object apart from an empty
        // array, which joins to "".
        if (o.isEmpty()) {
            items << QStringLiteral("{}");
            continue;
        }
        // val and consumption are read as strings. A missing or non-string consumption reads as
        // empty, so "5.0.0=abc/" means no consumption was given.
        items << QStringLiteral("%1.%2.%3=%4/%5")
                     .arg(o.value("titleId").toInt())
                     .arg(o.value("prefixNum").toInt())
                     .arg(o.value("postfixNum").toInt())
                     .arg(o.value("val").toString(), o.value("consumption").toString());
    }
    return items.join(QStringLiteral("; "));
}

} // namespace

// One server frame is built once and shared by every test and row. Each test therefore resets the
// recalc triples through ask, or sets them directly, before calling the code under test.
class TestArchiveRecords : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // Created in initTestCase over the temporary directory and deleted in cleanupTestCase.
    HttpOstrelServer *frame = nullptr;

    // "water" etc. -> the frame's triple of that resource.
    ostrel::RecalcStruct *resource(const QString &name)
    {
        // Only the four names that ask passes are mapped; anything else yields nullptr.
        if (name == "teplo")
            return &frame->teploRecalc;
        if (name == "electro")
            return &frame->electroRecalc;
        if (name == "water")
            return &frame->waterRecalc;
        if (name == "gas")
            return &frame->gasRecalc;
        return nullptr;
    }
    // Resource "all" sets every triple.
    void ask(const QString &name, int unit, int precise)
    {
        // All four triples are reset to defaults first, so settings from an earlier row never leak
        // into the next one. The name "none" leaves every triple at its default.
        for (ostrel::RecalcStruct *r : {&frame->teploRecalc, &frame->electroRecalc, &frame->waterRecalc,
                                        &frame->gasRecalc})
            *r = ostrel::RecalcStruct();
        for (const QString n : {"teplo", "electro", "water", "gas"}) {
            if (name != "all" && name != n)
                continue;
            ostrel::RecalcStruct *r = resource(n);
            // A unit of 0 switches conversion off but still stores precise. This lets a row test
            // precision alone, as "electro precision pads" does: unit 0 and precise 4 turn "7.5"
            // into "7.5000".
            r->recalc = unit > 0;
            r->edId = qint16(unit);
            r->precise = precise;
        }
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        // The minimal config with logging off is written before the server is created from the
        // same directory, so the file already exists at construction.
        QDir().mkpath(dir.path() + "/cnf");
        QFile cnf(dir.path() + "/cnf/server.cnf");
        QVERIFY(cnf.open(QIODevice::WriteOnly));
        cnf.write("[ostrel]\nlog=false\n");
        cnf.close();
        // No parent is given, so the test owns the frame and must delete it itself.
        frame = new HttpOstrelServer(dir.path(), nullptr);
    }
    void cleanupTestCase()
    {
        delete frame;
        frame = nullptr;
    }

    // Each row sets one resource triple, converts a single reading for a device type, and checks
    // the returned flag, the new text and the new unit. For example, "water m3 to litres, 3
    // digits" turns 1.5 with unit 11 into "1500.000" and edId 11.
    void recalcEdResource_data()
    {
        QTest::addColumn<int>("devType");
        QTest::addColumn<QString>("asked");  // resource, or "all"
        QTest::addColumn<int>("unit");       // 0: none
        QTest::addColumn<int>("precise");
        QTest::addColumn<QString>("value");  // titleId,edId,prefixNum,postfixNum,val
        QTest::addColumn<QString>("val");
        QTest::addColumn<int>("edId");
        QTest::addColumn<bool>("ok");
        // Rows with precise -1 and a conversion expect two decimals. Precision cuts rather than
        // rounds: "heat whole, cut" gives "12" from 12.99, and "unit of another family stays"
        // gives "3.2" from 3.25.
        QTest::newRow("water m3 to litres, 3 digits") << 7 << "water" << 11 << 3 << "5,10,0,0,1.5" << "1500.000" << 11 << true;
        QTest::newRow("warm water type 6") << 6 << "water" << 11 << -1 << "5,10,0,0,0.25" << "250.00" << 11 << true;
        QTest::newRow("water type 22 litres to m3") << 22 << "water" << 10 << 3 << "5,11,0,0,1234" << "1.230" << 10 << true;
        QTest::newRow("gas") << 3 << "gas" << 11 << -1 << "5,10,0,0,2.5" << "2500.00" << 11 << true;
        QTest::newRow("heat whole, cut") << 4 << "teplo" << 0 << 0 << "4,9,0,0,12.99" << "12" << 9 << true;
        QTest::newRow("heat type 12 Gcal to kWh") << 12 << "teplo" << 2 << -1 << "4,9,0,0,1" << "1163.00" << 2 << true;
        QTest::newRow("electro Wh to kWh") << 2 << "electro" << 2 << -1 << "2,1,0,0,1000" << "1.00" << 2 << true;
        QTest::newRow("electro precision pads") << 2 << "electro" << 0 << 4 << "2,2,0,0,7.5" << "7.5000" << 2 << true;
        // For type 0, even "all" leaves both value and unit untouched. The call still reports
        // success.
        QTest::newRow("no resource for type 0") << 0 << "all" << 2 << 0 << "2,1,0,0,1000.75" << "1000.75" << 1 << true;
        QTest::newRow("another resource asked") << 7 << "teplo" << 2 << 0 << "5,10,0,0,1.5" << "1.5" << 10 << true;
        QTest::newRow("nothing asked") << 7 << "none" << 0 << -1 << "5,10,0,0,13.290" << "13.290" << 10 << true;
        QTest::newRow("unit of another family stays") << 7 << "water" << 11 << 1 << "5,2,0,0,3.25" << "3.2" << 2 << true;
        // An unconvertible text makes the call return false and leaves val and edId as they were.
        QTest::newRow("text cannot be converted") << 7 << "water" << 11 << 2 << "5,10,0,0,abc" << "abc" << 10 << false;
    }
    void recalcEdResource()
    {
        QFETCH(int, devType);
        QFETCH(QString, asked);
        QFETCH(int, unit);
        QFETCH(int, precise);
        QFETCH(QString, value);
        QFETCH(QString, val);
        QFETCH(int, edId);
        QFETCH(bool, ok);
        // ask must run before the call, because the frame's triples are shared state.
        ask(asked, unit, precise);
        ValueStruct v = valuesOf(value).first();
        // v is changed in place, so val and edId are checked after the call.
        QCOMPARE(frame->recalcEdResource(quint8(devType), v), ok);
        QCOMPARE(v.val, val);
        QCOMPARE(int(v.edId), edId);
    }

    void recalcPrecise_data()
    {
        QTest::addColumn<int>("devType");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("out");
        // Digits past the precision are dropped, not rounded: 0.289 with precision 2 gives "0.28",
        // and 5.99 with precision 0 gives "5".
        QTest::newRow("water 2 digits") << 7 << "0.289" << "0.28";
        QTest::newRow("gas 0 digits") << 3 << "5.99" << "5";
        QTest::newRow("heat keeps") << 4 << "1.23456" << "1.23456";
        QTest::newRow("no resource") << 0 << "1.23456" << "1.23456";
    }
    void recalcPrecise()
    {
        QFETCH(int, devType);
        QFETCH(QString, text);
        QFETCH(QString, out);
        // The triples are reset and then water and gas precision are set directly. Heat and type 0
        // therefore see default triples, and their texts come back unchanged.
        ask("none", 0, -1);
        frame->waterRecalc.precise = 2;
        frame->gasRecalc.precise = 0;
        QCOMPARE(frame->recalcPrecise(quint8(devType), text), out);
    }

    // Consumption is val minus the previous reading with the same titleId, channel, tariff and
    // unit. A reading with no such counterpart is left out, and an empty previous record drops
    // everything. A text or nan reading stays but gets an empty consumption.
    void formJsonArray_data()
    {
        QTest::addColumn<int>("devType");
        QTest::addColumn<int>("precise");  // of every resource
        QTest::addColumn<QString>("values");
        QTest::addColumn<QString>("previous");
        QTest::addColumn<QString>("out");
        // With precise -1, val keeps its text while consumption gets two decimals: 13.29 - 13.0
        // gives "0.29".
        QTest::newRow("water, rounded to 2 then kept") << 7 << -1 << "5,10,0,0,13.29" << "5,10,0,0,13.0"
                                                       << "5.0.0=13.29/0.29";
        QTest::newRow("water, precision 0 cuts") << 7 << 0 << "5,10,0,0,12" << "5,10,0,0,10" << "5.0.0=12/2";
        QTest::newRow("equal values give 0") << 7 << 3 << "5,10,0,0,4.5" << "5,10,0,0,4.5" << "5.0.0=4.5/0.000";
        QTest::newRow("no values: one empty object") << 7 << -1 << "" << "5,10,0,0,1" << "{}";
        QTest::newRow("empty previous record drops all") << 7 << -1 << "5,10,0,0,2" << "" << "";
        QTest::newRow("no counterpart in another unit") << 7 << -1 << "5,10,0,0,2" << "5,11,0,0,1" << "";
        QTest::newRow("not a main reading") << 7 << -1 << "17,29,0,0,20" << "17,29,0,0,19" << "";
        QTest::newRow("text reading: empty consumption") << 7 << -1 << "5,10,0,0,abc" << "5,10,0,0,1" << "5.0.0=abc/";
        QTest::newRow("nan reading: empty consumption") << 7 << -1 << "5,10,0,0,nan" << "5,10,0,0,1" << "5.0.0=nan/";
        // The leading total (channel 0, tariff 0) comes first, and the others follow in input
        // order. 10 - 8 gives "2.00", and the tariffs give 5.5 - 4.5 and 4.5 - 3.5.
        QTest::newRow("tariffs follow the leading total") << 2 << -1 << "2,2,0,1,5.5; 2,2,0,0,10; 2,2,0,2,4.5"
                                                          << "2,2,0,0,8; 2,2,0,1,4.5; 2,2,0,2,3.5"
                                                          << "2.0.0=10/2.00; 2.0.1=5.5/1.00; 2.0.2=4.5/1.00";
        // The energy reading leads even though it arrives second: 2 - 1.5 gives "0.50", then the
        // volume 30 - 25 gives "5.00".
        QTest::newRow("heat carrier volume counts, after energy") << 4 << -1 << "28,10,0,0,30; 4,9,0,0,2"
                                                                  << "4,9,0,0,1.5; 28,10,0,0,25"
                                                                  << "4.0.0=2/0.50; 28.0.0=30/5.00";
        // One value leads: of several main readings on channel 0, tariff 0 the last.
        QTest::newRow("a later leading reading replaces an earlier one") << 4 << -1 << "1,2,0,0,100; 4,9,0,0,2"
                                                                         << "4,9,0,0,1; 1,2,0,0,90"
                                                                         << "4.0.0=2/1.00";
        // A replaced leading reading disappears entirely rather than being listed as an ordinary
        // value. Here 46 replaces 5.0.0, and only 5.1.0 follows it.
        QTest::newRow("composite: the mass leads, the volume goes")
            << 26 << -1 << "5,10,0,0,12.5; 5,10,1,0,3; 46,14,0,0,12.4" << "46,14,0,0,12; 5,10,0,0,12; 5,10,1,0,2"
            << "46.0.0=12.4/0.40; 5.1.0=3/1.00";
        QTest::newRow("composite: the volume leads, the mass goes")
            << 26 << -1 << "46,14,0,0,12.4; 5,10,0,0,12.5" << "46,14,0,0,12; 5,10,0,0,12" << "5.0.0=12.5/0.50";
        // Of several previous values of one key the last is the counterpart, a number or not.
        QTest::newRow("previous values of one key: the last counts")
            << 2 << -1 << "2,2,0,1,5" << "2,2,0,1,1; 2,2,0,1,3" << "2.0.1=5/2.00";
        // The last previous value of a key is the counterpart even when it is text, which leaves
        // consumption empty.
        QTest::newRow("previous values of one key: the last, a text")
            << 2 << -1 << "2,2,0,1,5" << "2,2,0,1,3; 2,2,0,1,abc" << "2.0.1=5/";
        QTest::newRow("values of one key: each answered") << 2 << -1 << "2,2,0,1,5; 2,2,0,1,6" << "2,2,0,1,4"
                                                          << "2.0.1=5/1.00; 2.0.1=6/2.00";
        QTest::newRow("values without a counterpart left out")
            << 2 << -1 << "2,2,0,2,4; 2,2,0,1,5; 2,2,0,0,10; 2,2,1,0,7" << "2,2,0,0,8; 2,2,0,2,3; 2,2,0,3,1"
            << "2.0.0=10/2.00; 2.0.2=4/1.00";
        QTest::newRow("leading values of one key: the last leads")
            << 7 << -1 << "5,10,0,0,1; 5,10,0,0,2; 5,10,0,0,3" << "5,10,0,0,0.5; 5,10,0,0,1" << "5.0.0=3/2.00";
        // The leading total has no counterpart, so it is dropped, and no other reading takes its
        // place at the front.
        QTest::newRow("leading value without a counterpart: none leads")
            << 2 << -1 << "2,2,0,0,10; 2,2,0,1,5" << "2,2,0,1,4" << "2.0.1=5/1.00";
    }
    void formJsonArray()
    {
        QFETCH(int, devType);
        QFETCH(int, precise);
        QFETCH(QString, values);
        QFETCH(QString, previous);
        QFETCH(QString, out);
        // Unit 0 switches conversion off for every resource, so only the row's precision affects
        // the output.
        ask("all", 0, precise);
        wmbus::DevStruct dev;
        dev.devType = quint8(devType);
        QJsonArray result;
        // The result array is filled by the call, starting empty.
        Api::formJsonArray(*frame, valuesOf(values), valuesOf(previous), dev, result);
        QCOMPARE(summary(result), out);
    }

    // Checks a single object in full: QJsonObject returns keys sorted, unit 10 is shown as "м³",
    // and consumption 13.29 - 13.0 at precision 2 is "0.29".
    void formJsonArrayObject()
    {
        ask("all", 0, 2);
        wmbus::DevStruct dev;
        dev.devType = 7;
        QJsonArray result;
        Api::formJsonArray(*frame, valuesOf("44,10,2,1,13.29"), valuesOf("44,10,2,1,13.0"), dev, result);
        QCOMPARE(result.size(), 1);
        const QJsonObject o = result.at(0).toObject();
        QCOMPARE(o.keys(), QStringList({"consumption", "ed", "edId", "postfixNum", "prefixNum", "title", "titleId",
                                        "val"}));
        QCOMPARE(o.value("ed").toString(), QString::fromUtf8("м³"));
        // The title comes from the whole reading, not just the titleId, since the two texts are
        // checked to differ.
        QCOMPARE(o.value("title").toString(), ostrel::Ostrel::getTitleText(valuesOf("44,10,2,1,1").first()));
        QVERIFY(o.value("title").toString() != ostrel::Ostrel::getTitleText(quint16(44)));
        QCOMPARE(o.value("consumption").toString(), QString("0.29"));
    }

    // Unlike formJsonArray, every value is kept in order and only instantaneous quantities are
    // left out. Consumption is measured from the first record, and a value with no numeric
    // counterpart keeps an empty consumption.
    void reportValues_data()
    {
        QTest::addColumn<int>("devType");
        QTest::addColumn<int>("precise");  // of every resource
        QTest::addColumn<QString>("values");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("out");  // "title.prefixNum.postfixNum=val/consumption; ..."
        QTest::newRow("consumption since the first record") << 7 << -1 << "5,10,0,0,13.29" << "5,10,0,0,13"
                                                            << "Объем.0.0=13.29/0.29";
        QTest::newRow("precision of the resource") << 7 << 0 << "5,10,0,0,13.29" << "5,10,0,0,11" << "Объем.0.0=13.29/2";
        QTest::newRow("every value of the record, in order")
            << 2 << -1 << "2,2,0,1,5; 2,2,0,0,9; 2,2,0,1,6" << "2,2,0,0,8; 2,2,0,1,4"
            << "Электроэнергия.0.1=5/1.00; Электроэнергия.0.0=9/1.00; Электроэнергия.0.1=6/2.00";
        // Of several first values of one key the last that is a number counts.
        QTest::newRow("first values of one key: the last number counts")
            << 7 << -1 << "5,10,0,0,5" << "5,10,0,0,1; 5,10,0,0,3; 5,10,0,0,abc; 5,10,0,0," << "Объем.0.0=5/2.00";
        QTest::newRow("first values of one key: no number") << 7 << -1 << "5,10,0,0,5" << "5,10,0,0,abc; 5,10,0,0,nan"
                                                           << "Объем.0.0=5/";
        QTest::newRow("no counterpart: no consumption") << 7 << -1 << "5,10,0,0,5; 5,10,1,0,2" << "5,11,0,0,3; 5,10,0,1,1"
                                                        << "Объем.0.0=5/; Объем.1.0=2/";
        QTest::newRow("text reading: no consumption") << 7 << -1 << "5,10,0,0,abc" << "5,10,0,0,1" << "Объем.0.0=abc/";
        QTest::newRow("instantaneous quantities left out") << 7 << -1 << "17,29,0,0,20; 5,10,0,0,2; 99,0,0,0,1"
                                                           << "17,29,0,0,19; 5,10,0,0,1" << "Объем.0.0=2/1.00";
        // An empty first record still reports the value, where formJsonArray's empty previous
        // record drops it.
        QTest::newRow("empty first record") << 7 << -1 << "5,10,0,0,2" << "" << "Объем.0.0=2/";
        QTest::newRow("record without values") << 7 << -1 << "" << "5,10,0,0,2" << "";
    }
    void reportValues()
    {
        QFETCH(int, devType);
        QFETCH(int, precise);
        QFETCH(QString, values);
        QFETCH(QString, first);
        QFETCH(QString, out);
        ask("all", 0, precise);
        QStringList items;
        // Each object must carry exactly these keys, with no titleId or edId.
        for (const QJsonValue &item : Api::reportValues(*frame, valuesOf(values), valuesOf(first), quint8(devType))) {
            const QJsonObject o = item.toObject();
            QCOMPARE(o.keys(), QStringList({"consumption", "ed", "postfixNum", "prefixNum", "title", "val"}));
            items << QStringLiteral("%1.%2.%3=%4/%5")
                         .arg(o.value("title").toString())
                         .arg(o.value("prefixNum").toInt())
                         .arg(o.value("postfixNum").toInt())
                         .arg(o.value("val").toString(), o.value("consumption").toString());
        }
        QCOMPARE(items.join(QStringLiteral("; ")), out);
    }

    // Within a run of adjacent records in the same period only the last is kept; equal periods
    // that are not adjacent stay apart. An unknown period such as "week" groups by date, like
    // "day".
    void removeDuplicates_data()
    {
        QTest::addColumn<QString>("period");
        QTest::addColumn<QStringList>("dates");
        QTest::addColumn<QString>("kept");  // indexes of the records left
        const QStringList days{"2024-01-01 01:00", "2024-01-01 05:00", "2024-01-01 23:00", "2024-01-02 00:00"};
        // The first three times share one day, so only record 2 survives before the next day's
        // record 3.
        QTest::newRow("day keeps the last of a day") << "day" << days << "2 3";
        QTest::newRow("hour keeps all") << "hour" << days << "0 1 2 3";
        QTest::newRow("two records stay") << "day" << QStringList{"2024-01-01 01:00", "2024-01-01 02:00"} << "0 1";
        QTest::newRow("month") << "month" << QStringList{"2024-01-05 00:00", "2024-01-20 00:00", "2024-02-01 00:00"}
                               << "1 2";
        QTest::newRow("year") << "year" << QStringList{"2024-03-01 00:00", "2024-12-31 23:00", "2025-01-01 00:00"}
                              << "1 2";
        QTest::newRow("only adjacent ones") << "day" << QStringList{"2024-01-01 01:00", "2024-01-02 01:00",
                                                                    "2024-01-01 02:00"}
                                            << "0 1 2";
        QTest::newRow("other period: by date") << "week" << days << "2 3";
    }
    void removeDuplicates()
    {
        QFETCH(QString, period);
        QFETCH(QStringList, dates);
        QFETCH(QString, kept);
        QVector<ValDatStrct> recs;
        // Each record's val is its index, so the surviving vals read off directly as the kept
        // indexes.
        for (int i = 0; i < dates.size(); ++i) {
            ValDatStrct r;
            r.date = TestRecords::utc(dates.at(i));
            r.values = valuesOf(QStringLiteral("5,10,0,0,%1").arg(i));
            recs << r;
        }
        // The vector is thinned in place.
        Api::removeDuplicates(recs, period);
        QStringList left;
        for (const ValDatStrct &r : recs)
            left << r.values.first().val;
        QCOMPARE(left.join(' '), kept);
    }

    // Stored times come as text with 'T' or a blank, with or without milliseconds, or as a date
    // alone meaning midnight. A local QDateTime keeps its clock reading and is relabelled UTC
    // without shifting.
    void utcDateTime_data()
    {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QString>("utc");  // "" for no time
        QTest::newRow("text with T and ms") << QVariant("2026-03-29T02:30:00.000") << "2026-03-29 02:30:00";
        QTest::newRow("text with a blank") << QVariant("2024-05-01 22:30:15") << "2024-05-01 22:30:15";
        QTest::newRow("date only") << QVariant("2024-05-01") << "2024-05-01 00:00:00";
        QTest::newRow("local clock taken as UTC")
            << QVariant(QDateTime(QDate(2024, 5, 1), QTime(22, 30), Qt::LocalTime)) << "2024-05-01 22:30:00";
        QTest::newRow("garbage") << QVariant("yesterday") << "";
        QTest::newRow("bad separator") << QVariant("2024-05-01X22:30:00") << "";
        QTest::newRow("bad time") << QVariant("2024-05-01 25:30:00") << "";
        // A null DateTime variant and an invalid variant must both give an invalid result.
        QTest::newRow("null") << QVariant(QVariant::DateTime) << "";
        QTest::newRow("invalid") << QVariant() << "";
    }
    void utcDateTime()
    {
        QFETCH(QVariant, stored);
        QFETCH(QString, utc);
        const QDateTime t = Api::utcDateTime(stored);
        if (utc.isEmpty()) {
            QVERIFY(!t.isValid());
            return;
        }
        // A valid result must be tagged UTC and print as the expected text.
        QCOMPARE(t.timeSpec(), Qt::UTC);
        QCOMPARE(TestRecords::text(t), utc);
    }
};

// Runs the tests without a GUI application object. The moc include below is needed because the
// Q_OBJECT class is defined in this file.
QTEST_GUILESS_MAIN(TestArchiveRecords)
#include "tst_archive_records.moc"
