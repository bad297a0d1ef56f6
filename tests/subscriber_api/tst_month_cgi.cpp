// "Get_ObjectsValue" through the built subscriber program: the month report
// of an object, every active device with the last reading of the report
// month and its consumption since the last reading of the month before.
// Report days are given explicitly unless a test computes its expectation
// from the current date.
#include <QtTest>
#include <QDate>
#include <QTemporaryDir>

#include "common/subscriber_env.h"
#include "common/testdb.h"

namespace {

const int homeShiftMinutes = 180;

QString water(const QString &val)
{
    return SeedRows::values(QStringLiteral("5,10,%1; 17,29,21.5").arg(val));
}

} // namespace

class TestMonthCgi : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    SubscriberCgi cgi;
    QMap<QString, qint64> objects;
    QMap<QString, qint64> devices;
    qint64 ivanov = 0;
    qint64 homeAddress = 0;

    SubscriberAnswer report(const QString &object, const QString &params, const QString &zone = "Asia/Yekaterinburg")
    {
        Params list{{"CMD", "Get_ObjectsValue"}, {"Auth", SubscriberCgi::token("ivanov")}};
        if (!object.isEmpty())
            list << qMakePair(QStringLiteral("ObjectId"),
                              objects.contains(object) ? QString::number(objects.value(object)) : object);
        return cgi.ask("main", list + SubscriberCgi::pairs(params), zone);
    }

    // "name date val/consumption,..." per device of the report, joined by " | ".
    QString summary(const SubscriberAnswer &a) const
    {
        QStringList out;
        for (const QJsonValue &d : a.data().at(0).toObject().value("devList").toArray()) {
            const QJsonObject o = d.toObject();
            QStringList values;
            for (const QJsonValue &v : o.value("values").toArray())
                values << v.toObject().value("val").toString() + QLatin1Char('/')
                              + v.toObject().value("consumption").toString();
            out << (devices.key(qint64(o.value("devId").toDouble()), QStringLiteral("?")) + QLatin1Char(' ')
                    + o.value("dateValues").toString() + QLatin1Char(' ') + values.join(QLatin1Char(',')))
                       .trimmed();
        }
        return out.join(QStringLiteral(" | "));
    }

    bool seedDevice(QSqlDatabase db, const QString &name, qint64 id, const QList<QPair<QString, QString>> &rows)
    {
        devices.insert(name, id);
        return SeedRows::archive(db, id, rows);
    }

    bool seed(QSqlDatabase db)
    {
        ivanov = SeedRows::abonent(db, "ivanov");
        const qint64 petrov = SeedRows::abonent(db, "petrov");
        homeAddress = SeedRows::address(db, homeShiftMinutes, QString::fromUtf8("ул. Ленина, 1"));
        const qint64 home = SeedRows::object(db, homeAddress, ivanov, QString::fromUtf8("кв. 5"), 3);
        const qint64 winter = SeedRows::object(db, SeedRows::address(db, 0), ivanov);
        const qint64 bare = SeedRows::object(db, SeedRows::address(db, 0), ivanov);
        objects = {{"home", home},
                   {"winter", winter},
                   {"bare", bare},
                   {"neighbour", SeedRows::object(db, SeedRows::address(db, 0), petrov)},
                   {"nobodys", SeedRows::object(db, SeedRows::address(db, 0), QVariant(QVariant::LongLong))},
                   {"farEast", SeedRows::object(db, SeedRows::address(db, 900), ivanov)},
                   {"farWest", SeedRows::object(db, SeedRows::address(db, -900), ivanov)}};
        TestDb::insert(db, "INSERT INTO \"LicAccountTable\" (\"ResCode\", \"ObjectId\", \"Name\") VALUES (2, ?, ?)",
                         {home, QString::fromUtf8("ЛС-001")});

        const qint64 waterModel = SeedRows::model(db, QString::fromUtf8("Акватек"), QString::fromUtf8("Вода-15"), 2);
        const qint64 heatModel = SeedRows::model(db, QString::fromUtf8("Теплоком"), QString::fromUtf8("Тепло-1"), 6);
        const qint64 electroModel = SeedRows::model(db, QString::fromUtf8("Энерго"), QString::fromUtf8("Счетчик-3"), 4);

        const qint64 w = SeedRows::device(db, 7, home, 1, 0, 0, waterModel, "W-1", QString::fromUtf8("Кухня"));
        // The last verification is answered.
        for (const char *date : {"2020-06-01", "2019-05-01"})
            TestDb::insert(db, "INSERT INTO \"PoverkaTable\" (\"DeviceId\", \"DatePov\") VALUES (?, ?)", {w, date});
        // UTC times; the object's own are 3 hours later.
        bool ok = seedDevice(db, "water", w,
                             {{"2021-01-20 09:00:00", water("100.000")},
                              {"2021-02-10 09:00:00", water("101.000")},
                              {"2021-02-25 09:00:00", water("102.000")},
                              {"2021-03-10 09:00:00", water("103.500")},
                              {"2021-03-25 19:30:00", water("104.250")},
                              {"2021-03-25 21:30:00", water("105.000")}});
        ok = ok && seedDevice(db, "heat", SeedRows::device(db, 4, home, 1, 0, 0, heatModel, "H-1"),
                              {{"2021-03-01 09:00:00", SeedRows::values("4,9,1.500; 28,10,25.5; 17,29,70.19")},
                               {"2021-03-20 09:00:00", SeedRows::values("4,9,1.750; 28,10,26.0; 17,29,65.00")}});
        ok = ok && seedDevice(db, "silent", SeedRows::device(db, 7, home, 1, 0, 0, waterModel, "W-2"), {});
        ok = ok && seedDevice(db, "ratio", SeedRows::device(db, 2, home, 100, 0, 0, electroModel, "E-1"),
                              {{"2021-02-01 09:00:00", SeedRows::values("2,2,10.00")},
                               {"2021-03-15 09:00:00", SeedRows::values("2,2,12.50")}});
        // Not in the report: a master device, one out of service, one of another object.
        for (const auto &d : {qMakePair(QStringLiteral("master"), SeedRows::device(db, 7, home, 1, 1)),
                              qMakePair(QStringLiteral("retired"), SeedRows::device(db, 7, home, 1, 0, 1)),
                              qMakePair(QStringLiteral("master2"), SeedRows::device(db, 7, bare, 1, 1)),
                              qMakePair(QStringLiteral("retired2"), SeedRows::device(db, 7, bare, 1, 0, 1))})
            ok = ok && seedDevice(db, d.first, d.second, {{"2021-03-10 09:00:00", water("1.000")}});
        // A device whose address cannot be read is left out, the ones after it stay.
        const qint64 mixed = SeedRows::object(db, SeedRows::address(db, 0), ivanov);
        objects.insert("mixed", mixed);
        const qint64 unreadable = SeedRows::device(db, 7, mixed);
        ok = ok && TestDb::exec(db, "UPDATE \"DeviceTable\" SET \"IdentNum\" = -1 WHERE \"Id\" = ?", {unreadable});
        ok = ok && seedDevice(db, "unreadable", unreadable, {{"2021-03-10 09:00:00", water("6.000")}});
        ok = ok && seedDevice(db, "after", SeedRows::device(db, 7, mixed), {{"2021-03-10 09:00:00", water("7.000")}});
        // A reading of text where a number belongs leaves the other devices alone.
        const qint64 units = SeedRows::object(db, SeedRows::address(db, 0), ivanov);
        objects.insert("units", units);
        ok = ok && seedDevice(db, "naWater", SeedRows::device(db, 7, units),
                              {{"2021-02-10 12:00:00", SeedRows::values("5,10,0.500; 5,10,1.500,1,0")},
                               {"2021-03-20 12:00:00", SeedRows::values("5,10,n/a; 5,10,3.000,1,0")}});
        ok = ok && seedDevice(db, "goodWater", SeedRows::device(db, 7, units),
                              {{"2021-02-10 12:00:00", water("0.500")}, {"2021-03-20 12:00:00", water("1.500")}});
        ok = ok && seedDevice(db, "winterWater", SeedRows::device(db, 7, winter),
                              {{"2020-12-01 12:00:00", water("50.000")},
                               {"2020-12-28 12:00:00", water("51.000")},
                               {"2021-02-05 12:00:00", water("53.000")}});
        return ok;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(TestDb::available());
        QVERIFY(dir.isValid());
        const QString dbName = SeedRows::database(QStringLiteral("month_cgi"), [this](QSqlDatabase db) { return seed(db); });
        QVERIFY(!dbName.isEmpty());
        QVERIFY(cgi.makeLayout(dir.path(), "main", dbName));
    }

    // Every key and text of the object and of one device.
    void wholeAnswer()
    {
        const SubscriberAnswer a = report("home", "Date=2021-03-25");
        QCOMPARE(a.code(), 0);
        QCOMPARE(a.type(), QString("TABLE"));
        QCOMPARE(a.data().size(), 1);
        QJsonObject o = a.data().at(0).toObject();
        const QJsonArray devList = o.take("devList").toArray();
        QCOMPARE(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)),
                 QString::fromUtf8("{\"abonentId\":%1,\"addressId\":%2,\"addressName\":\"ул. Ленина, 1\","
                                   "\"licName\":\"ЛС-001\",\"objId\":%3,\"objName\":\"кв. 5\",\"objType\":3,"
                                   "\"objTypeName\":\"Жилое помещение\",\"timeShiftSec\":10800}")
                     .arg(ivanov)
                     .arg(homeAddress)
                     .arg(objects.value("home")));
        QCOMPARE(devList.size(), 4);
        QCOMPARE(QString::fromUtf8(QJsonDocument(devList.at(0).toObject()).toJson(QJsonDocument::Compact)),
                 QString::fromUtf8("{\"datePov\":\"2020-06-01\",\"dateValues\":\"2021-03-25\",\"devId\":%1,"
                                   "\"devName\":\"Кухня\",\"modelName\":\"Вода-15\","
                                   "\"resName\":\"Водоснабжение (холодная вода)\",\"values\":[{\"consumption\":\"2.25\","
                                   "\"ed\":\"м³\",\"postfixNum\":0,\"prefixNum\":0,\"title\":\"Объем\","
                                   "\"val\":\"104.250\"}],\"zavNum\":\"W-1\"}")
                     .arg(devices.value("water")));
        // No verification: no "datePov".
        const QJsonObject heat = devList.at(1).toObject();
        QVERIFY(!heat.contains("datePov"));
        QCOMPARE(heat.value("resName").toString(), QString::fromUtf8("Теплоснабжение"));
        QCOMPARE(heat.value("modelName").toString(), QString::fromUtf8("Тепло-1"));
    }

    // The report day and the two windows: the previous one ends on the day a
    // month before the report day, which also starts the current one.
    void reports_data()
    {
        QTest::addColumn<QString>("object");
        QTest::addColumn<QString>("params");
        QTest::addColumn<QString>("expected");
        // Water: 104.250 (22:30 on the 25th, own time) against 102.000 (12:00 on
        // 25 February, in both windows); the reading of 00:30 on the 26th is after
        // the report. Heat: readings in the current window only, so no
        // consumption; the temperatures are instantaneous and left out.
        // No readings: an empty date and no values. With "Day" 10 the electricity
        // meter has no reading in the current window and repeats the previous one.
        const QString march = "water 2021-03-25 104.250/2.25 | heat 2021-03-20 1.750/,26.0/ | silent"
                              " | ratio 2021-03-15 12.50/2.50";
        QTest::newRow("Date") << "home" << "Date=2021-03-25" << march;
        QTest::newRow("Day 10") << "home" << "Date=2021-03-25&Day=10"
                                << "water 2021-03-10 103.500/2.50 | heat 2021-03-01 1.500/,25.5/ | silent"
                                   " | ratio 2021-02-01 10.00/0.00";
        QTest::newRow("Month 1") << "home" << "Date=2021-03-25&Month=1"
                                 << "water 2021-02-25 102.000/2.00 | heat | silent | ratio 2021-02-01 10.00/";
        QTest::newRow("Month -1") << "home" << "Date=2021-03-25&Month=-1"
                                  << "water 2021-02-25 102.000/2.00 | heat | silent | ratio 2021-02-01 10.00/";
        QTest::newRow("Month 100 is 60") << "home" << "Date=2021-03-25&Month=100" << "water | heat | silent | ratio";
        QTest::newRow("precision cuts") << "home" << "Date=2021-03-25&PreciseVoda=1&PreciseTeplo=0&PreciseElectro=0"
                                        << "water 2021-03-25 104.2/2.2 | heat 2021-03-20 1/,26.0/ | silent"
                                           " | ratio 2021-03-15 12/2";
        QTest::newRow("units and ratio") << "home" << "Date=2021-03-25&EdVoda=11&EdTeplo=2&TransKoef=1"
                                         << "water 2021-03-25 104250.00/2250.00 | heat 2021-03-20 2035.25/,26.0/"
                                            " | silent | ratio 2021-03-15 1250.00/250.00";
        // Windows across New Year read the tables of both years.
        QTest::newRow("current window across New Year") << "winter" << "Date=2021-01-25"
                                                        << "winterWater 2020-12-28 51.000/1.00";
        QTest::newRow("previous window across New Year") << "winter" << "Date=2021-02-10"
                                                         << "winterWater 2021-02-05 53.000/2.00";
        QTest::newRow("device without its address left out") << "mixed" << "Date=2021-03-25" << "after 2021-03-10 7.000/";
        // A value that cannot be given in the unit asked for stays as stored, and
        // so do the values after it; the other devices are converted.
        QTest::newRow("n/a in litres") << "units" << "Date=2021-03-25&EdVoda=11"
                                       << "naWater 2021-03-20 n/a/,3.000/ | goodWater 2021-03-20 1500.00/1000.00";
        QTest::newRow("n/a as stored") << "units" << "Date=2021-03-25"
                                       << "naWater 2021-03-20 n/a/,3.000/1.50 | goodWater 2021-03-20 1.500/1.00";
        // Nothing in the current window: the last reading before it, with no consumption.
        QTest::newRow("current window without readings") << "winter" << "Date=2021-01-31"
                                                         << "winterWater 2020-12-28 51.000/0.00";
    }
    void reports()
    {
        QFETCH(QString, object);
        QFETCH(QString, params);
        QFETCH(QString, expected);
        const SubscriberAnswer a = report(object, params);
        QCOMPARE(a.code(), 0);
        QCOMPARE(summary(a), expected);
    }

    // A day past the month's end is its last day.
    void dayPastMonthEnd()
    {
        const SubscriberAnswer a = report("home", "Date=2021-02-10&Day=31");
        QCOMPARE(a.code(), 0);
        QCOMPARE(a.dataText(), report("home", "Date=2021-02-28").dataText());
    }

    // Without "Date" the report ends on the 25th of the current month of the
    // object's own time, refused while that day is ahead.
    void defaultReportDay()
    {
        const QDate today = QDateTime::currentDateTimeUtc().addSecs(homeShiftMinutes * 60).date();
        const QString the25th = QDate(today.year(), today.month(), 25).toString("yyyy-MM-dd");
        const SubscriberAnswer a = report("home", QString());
        if (today.day() < 25) {
            QCOMPARE(a.code(), 125);
            QCOMPARE(report("home", "Date=" + the25th).code(), 125);
        } else {
            QCOMPARE(a.code(), 0);
            QCOMPARE(a.dataText(), report("home", "Date=" + the25th).dataText());
        }
        // An empty "Date" is no date.
        QCOMPARE(report("home", "Date=").code(), a.code());
        // Today passes, and "Day" moves it afterwards, into the future too.
        QCOMPARE(report("home", "Date=" + today.toString("yyyy-MM-dd") + "&Day=31").code(), 0);
    }

    // An object without active devices answers an empty device list.
    void objectWithoutDevices()
    {
        const SubscriberAnswer a = report("bare", "Date=2021-03-25");
        QCOMPARE(a.code(), 0);
        QCOMPARE(a.data().at(0).toObject().value("devList").toArray().size(), 0);
        QVERIFY(a.data().at(0).toObject().value("devList").isArray());
    }

    // The shift is limited to half a day either way.
    void shiftLimited_data()
    {
        QTest::addColumn<QString>("object");
        QTest::addColumn<int>("shift");
        QTest::newRow("900 minutes") << "farEast" << 43200;
        QTest::newRow("-900 minutes") << "farWest" << -43200;
        QTest::newRow("180 minutes") << "home" << 10800;
    }
    void shiftLimited()
    {
        QFETCH(QString, object);
        QFETCH(int, shift);
        const SubscriberAnswer a = report(object, "Date=2021-03-25");
        QCOMPARE(a.code(), 0);
        QCOMPARE(a.data().at(0).toObject().value("timeShiftSec").toInt(), shift);
    }

    // The process's time zone changes nothing.
    void processZone()
    {
        const QString expected = report("home", "Date=2021-03-25", "UTC").dataText();
        for (const char *zone : {"Europe/Berlin", "Pacific/Honolulu", "Asia/Kolkata"})
            QCOMPARE(report("home", "Date=2021-03-25", zone).dataText(), expected);
    }

    void errors_data()
    {
        QTest::addColumn<QString>("object");
        QTest::addColumn<QString>("params");
        QTest::addColumn<int>("code");
        QTest::newRow("no ObjectId") << "" << "Date=2021-03-25" << 145;
        QTest::newRow("empty ObjectId") << "" << "ObjectId=&Date=2021-03-25" << 145;
        QTest::newRow("ObjectId abc") << "abc" << "Date=2021-03-25" << 177;
        QTest::newRow("ObjectId -1") << "-1" << "Date=2021-03-25" << 177;
        QTest::newRow("ObjectId past 32 bits") << "2147483648" << "Date=2021-03-25" << 177;
        QTest::newRow("ObjectId, the largest 32-bit") << "2147483647" << "Date=2021-03-25" << 143;
        QTest::newRow("ObjectId before Date") << "" << "Date=x" << 145;
        QTest::newRow("another subscriber's object") << "neighbour" << "Date=2021-03-25" << 143;
        QTest::newRow("no such object") << "987654321" << "Date=2021-03-25" << 143;
        QTest::newRow("object of no subscriber") << "nobodys" << "Date=2021-03-25" << 144;
        QTest::newRow("Date 2021-02-30") << "home" << "Date=2021-02-30" << 256;
        QTest::newRow("Date ahead") << "home" << "Date=2999-01-25" << 125;
        QTest::newRow("Month applied after the check") << "home" << "Date=2999-01-25&Month=-3" << 125;
        QTest::newRow("Day empty") << "home" << "Date=2021-03-25&Day=" << 177;
        QTest::newRow("Day x") << "home" << "Date=2021-03-25&Day=x" << 177;
        QTest::newRow("Day 0") << "home" << "Date=2021-03-25&Day=0" << 177;
        QTest::newRow("Month x") << "home" << "Date=2021-03-25&Month=x" << 177;
        QTest::newRow("Month empty") << "home" << "Date=2021-03-25&Month=" << 177;
    }
    void errors()
    {
        QFETCH(QString, object);
        QFETCH(QString, params);
        QFETCH(int, code);
        const SubscriberAnswer a = report(object, params);
        QVERIFY(a.finished);
        QCOMPARE(a.code(), code);
        QCOMPARE(a.type(), QString("ERROR"));
        QVERIFY(!a.json.contains("data"));
    }
};

QTEST_GUILESS_MAIN(TestMonthCgi)
#include "tst_month_cgi.moc"
