// "Get_DeviceValuesPeriod" through the built subscriber program: readings
// seeded into several yearly tables, answered as hour, day, month and year
// slots with their consumption. Every window lies in the past unless a test
// computes its expectation from the current date.
#include <QtTest>
#include <QDate>
#include <QTemporaryDir>

#include "common/subscriber_env.h"
#include "common/testdb.h"

namespace {

// "label=val/consumption,..." per slot, "label" alone for an empty slot and
// "label={}" for a reading without values; slots joined by " | ".
QString slotSummary(const QJsonArray &data)
{
    QStringList out;
    for (const QJsonValue &slot : data) {
        const QJsonObject o = slot.toObject();
        QStringList values;
        for (const QJsonValue &v : o.value("values").toArray()) {
            const QJsonObject value = v.toObject();
            values << (value.isEmpty() ? QStringLiteral("{}")
                                       : value.value("val").toString() + QLatin1Char('/')
                                             + value.value("consumption").toString());
        }
        out << o.value("dateValues").toString() + (values.isEmpty() ? QString() : "=" + values.join(QLatin1Char(',')));
    }
    return out.join(QStringLiteral(" | "));
}

// A long answer as `expected` shows it: the slots before its "...", those
// after it and the count, as in "a | b | ... | y | z (24)".
QString abridged(const QString &got, const QString &expected)
{
    const QStringList want = expected.split(QStringLiteral(" | "));
    const int head = want.indexOf(QStringLiteral("..."));
    if (head < 0)
        return got;
    const QStringList items = got.split(QStringLiteral(" | "));
    const int tail = want.size() - head - 1;
    return (items.mid(0, head) + QStringList{QStringLiteral("...")} + items.mid(items.size() - tail))
               .join(QStringLiteral(" | "))
           + QStringLiteral(" (%1)").arg(items.size());
}

QString water(const QString &val)
{
    return SeedRows::values(QStringLiteral("5,10,%1; 17,29,21.5").arg(val));
}

} // namespace

class TestPeriodCgi : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    SubscriberCgi cgi;
    QMap<QString, qint64> devices;
    QDate seededToday;  // UTC day of the reading stored a minute before the tests

    SubscriberAnswer period(const QString &device, const QString &params, const QString &login = "ivanov",
                            const QString &zone = QStringLiteral("Asia/Yekaterinburg"))
    {
        Params list{{"CMD", "Get_DeviceValuesPeriod"}, {"Auth", SubscriberCgi::token(login)}};
        if (!device.isEmpty())
            list << qMakePair(QStringLiteral("DevId"),
                              devices.contains(device) ? QString::number(devices.value(device)) : device);
        return cgi.ask("main", list + SubscriberCgi::pairs(params), zone);
    }

    // Readings "UTC time" -> "JsonVal" of one new device on `objectId`.
    bool seedDevice(QSqlDatabase db, const QString &name, int devType, qint64 objectId,
                    const QList<QPair<QString, QString>> &rows, int transKoef = 1)
    {
        const qint64 id = SeedRows::device(db, devType, objectId, transKoef);
        devices.insert(name, id);
        return SeedRows::archive(db, id, rows);
    }

    bool seed(QSqlDatabase db)
    {
        const qint64 ivanov = SeedRows::abonent(db, "ivanov");
        const qint64 petrov = SeedRows::abonent(db, "petrov");
        const qint64 utc = SeedRows::object(db, SeedRows::address(db, 0), ivanov);
        const qint64 east = SeedRows::object(db, SeedRows::address(db, 180), ivanov);
        const qint64 west = SeedRows::object(db, SeedRows::address(db, -300), ivanov);
        const qint64 india = SeedRows::object(db, SeedRows::address(db, 330), ivanov);
        const qint64 neighbour = SeedRows::object(db, SeedRows::address(db, 0), petrov);

        const QDateTime minuteAgo = QDateTime::currentDateTimeUtc().addSecs(-60);
        seededToday = minuteAgo.date();
        return seedDevice(db, "daily", 7, utc,
                          {{"2021-02-28 12:00:00", water("10.000")},
                           {"2021-03-01 12:00:00", water("11.000")},
                           {"2021-03-02 12:00:00", water("12.500")},
                           {"2021-03-02 18:00:00", water("12.900")},
                           {"2021-03-03 12:00:00", water("13.290")},
                           {"2021-03-05 12:00:00", water("15.000")}})
               && seedDevice(db, "hourly", 7, utc,
                             {{"2021-03-10 23:30:00", water("5.000")},
                              {"2021-03-11 00:10:00", water("5.100")},
                              {"2021-03-11 02:20:00", water("5.300")},
                              {"2021-03-11 02:40:00", water("5.350")}})
               && seedDevice(db, "monthly", 7, utc,
                             {{"2020-12-20 08:00:00", water("20.000")},
                              {"2021-01-10 08:00:00", water("21.000")},
                              {"2021-01-25 08:00:00", water("22.000")},
                              {"2021-02-15 08:00:00", water("23.500")},
                              {"2021-04-05 08:00:00", water("26.000")},
                              {"2021-05-02 08:00:00", water("27.000")}})
               && seedDevice(db, "yearly", 7, utc,
                             {{"2018-06-01 00:00:00", water("100.000")},
                              {"2019-03-01 00:00:00", water("110.000")},
                              {"2019-11-01 00:00:00", water("120.000")},
                              {"2021-02-01 00:00:00", water("150.000")}})
               && seedDevice(db, "lent", 7, utc,
                             {{"2021-01-05 08:00:00", water("1.000")}, {"2021-01-20 08:00:00", water("1.500")}})
               && seedDevice(db, "single", 7, utc, {{"2021-03-02 10:00:00", water("7.000")}})
               && seedDevice(db, "capped", 7, utc,
                             {{"2021-01-01 12:00:00", water("1.000")},
                              {"2021-04-01 12:00:00", water("2.000")},
                              {"2021-04-02 12:00:00", water("3.000")}})
               && seedDevice(db, "none", 7, utc, {})
               && seedDevice(db, "today", 7, utc,
                             {{minuteAgo.toString("yyyy-MM-dd HH:mm:ss"), water("9.000")}})
               && seedDevice(db, "east", 7, east,
                             {{"2021-02-28 23:00:00", water("1.000")},
                              {"2021-03-01 22:30:00", water("2.000")},
                              {"2021-03-02 20:00:00", water("3.000")},
                              {"2021-03-02 21:30:00", water("4.000")}})
               && seedDevice(db, "west", 7, west,
                             {{"2020-12-29 12:00:00", water("1.000")},
                              {"2020-12-30 12:00:00", water("2.000")},
                              {"2021-01-01 03:00:00", water("3.500")},
                              {"2021-01-01 06:00:00", water("4.000")}})
               && seedDevice(db, "india", 7, india,
                             {{"2020-12-31 18:00:00", water("1.000")},
                              {"2020-12-31 23:40:00", water("1.200")},
                              {"2021-01-01 00:20:00", water("1.500")}})
               && seedDevice(db, "heat", 4, utc,
                             {{"2021-03-01 12:00:00", SeedRows::values("4,9,1.500; 28,10,25.5; 17,29,70.19")},
                              {"2021-03-02 12:00:00", SeedRows::values("4,9,1.750; 28,10,26.0; 17,29,65.00")}})
               && seedDevice(db, "electro", 2, utc,
                             {{"2021-03-01 12:00:00", SeedRows::values("2,2,12.50; 58,58,230.1")},
                              {"2021-03-02 12:00:00", SeedRows::values("2,2,13.75; 58,58,229.9")}},
                             100)
               && seedDevice(db, "noValues", 7, utc,
                             {{"2021-03-01 12:00:00", "[]"},
                              {"2021-03-02 12:00:00", "[]"},
                              {"2021-03-03 12:00:00", water("1.000")}})
               && seedDevice(db, "textVal", 7, utc,
                             {{"2021-03-01 12:00:00", SeedRows::values("5,10,abc")},
                              {"2021-03-02 12:00:00", SeedRows::values("5,10,abc")}})
               && seedDevice(db, "textBetween", 7, utc,
                             {{"2021-03-01 12:00:00", SeedRows::values("5,10,1.000; 17,29,20.5")},
                              {"2021-03-02 12:00:00", SeedRows::values("5,10,0.ABC; 5,10,2.000,1,0")},
                              {"2021-03-03 12:00:00", SeedRows::values("5,10,3.000; 5,10,3.500,1,0")}})
               && seedDevice(db, "badJson", 7, utc, {{"2021-03-02 12:00:00", "{\"edId\":10}"}})
               // A text where a number belongs, among readings that convert.
               && seedDevice(db, "notAvailable", 7, utc,
                             {{"2021-03-01 12:00:00", SeedRows::values("5,10,1.000; 5,10,1.000,1,0")},
                              {"2021-03-02 12:00:00", SeedRows::values("5,10,2.000; 5,10,n/a,1,0; 5,10,2.000,2,0")},
                              {"2021-03-03 12:00:00", SeedRows::values("5,10,3.000; 5,10,3.000,1,0")}})
               // Volume and mass of one meter, both main readings of channel 0, tariff 0.
               && seedDevice(db, "composite", 26, utc,
                             {{"2021-03-01 12:00:00", SeedRows::values("5,10,12.000; 46,14,12.000")},
                              {"2021-03-02 12:00:00", SeedRows::values("5,10,12.500; 46,14,12.400")}})
               && seedDevice(db, "lateEvening", 7, utc, {{"2021-03-09 23:20:00", water("4.000")}})
               && seedDevice(db, "foreign", 7, neighbour, {{"2021-03-02 12:00:00", water("1.000")}});
    }

private slots:
    void initTestCase()
    {
        QVERIFY(TestDb::available());
        QVERIFY(dir.isValid());
        const QString dbName = SeedRows::database(QStringLiteral("period_cgi"), [this](QSqlDatabase db) { return seed(db); });
        QVERIFY(!dbName.isEmpty());
        QVERIFY(cgi.makeLayout(dir.path(), "main", dbName));
    }

    // Whole answers of the slots: labels, empty slots, consumption, lead-in
    // and base records, read from the yearly tables the window touches.
    void periods_data()
    {
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("params");
        QTest::addColumn<QString>("expected");
        const QString day15 = "2021-03-01=11.000/1.00 | 2021-03-02=12.900/1.90 | 2021-03-03=13.290/0.39"
                              " | 2021-03-04 | 2021-03-05=15.000/1.71";
        // The last reading of each day against the day before (1 March against 28 February).
        QTest::newRow("day, lead-in reading") << "daily" << "Period=day&DateStart=2021-03-01&DateEnd=2021-03-05" << day15;
        QTest::newRow("day, dates swapped") << "daily" << "Period=day&DateStart=2021-03-05&DateEnd=2021-03-01" << day15;
        QTest::newRow("Period in capitals") << "daily" << "Period=DAY&DateStart=2021-03-01&DateEnd=2021-03-05" << day15;
        // Without a reading before the window its first record is only the base.
        QTest::newRow("day, first record only the base")
            << "daily" << "Period=day&DateStart=2021-02-28&DateEnd=2021-03-02"
            << "2021-02-28 | 2021-03-01=11.000/1.00 | 2021-03-02=12.900/1.90";
        // No reading at all: the slots stop before the window's last day.
        QTest::newRow("day, no reading in the window") << "daily" << "Period=day&DateStart=2021-06-01&DateEnd=2021-06-03"
                                                       << "2021-06-01 | 2021-06-02";
        QTest::newRow("day, device without readings") << "none" << "Period=day&DateStart=2021-03-01&DateEnd=2021-03-03"
                                                      << "2021-03-01 | 2021-03-02";
        // One record in the window: answered, its consumption against itself.
        QTest::newRow("day, one record") << "single" << "Period=day&DateStart=2021-03-01&DateEnd=2021-03-03"
                                         << "2021-03-01 | 2021-03-02=7.000/0.00 | 2021-03-03";
        // A lone record is answered even before the window, under its own date,
        // in the place of the window's first slot.
        QTest::newRow("day, one record before the window")
            << "single" << "Period=day&DateStart=2021-03-03&DateEnd=2021-03-04" << "2021-03-02=7.000/0.00 | 2021-03-04";
        // The cap: 91 days from 1 January; a lent first reading and the one of 1 January
        // are one base; the 2 April reading lies beyond the window.
        QTest::newRow("day cap") << "capped" << "Period=day&DateStart=2021-01-01&DateEnd=2021-12-31"
                                 << "2021-01-01 | ... | 2021-03-31 | 2021-04-01=2.000/1.00 (91)";
        QTest::newRow("day cap, no reading") << "none" << "Period=day&DateStart=2021-01-01&DateEnd=2021-12-31"
                                             << "2021-01-01 | ... | 2021-03-31 (90)";

        // Hours: the reading of the hour before the window is the base.
        QTest::newRow("hour, lead-in reading")
            << "hourly" << "Period=hour&DateStart=2021-03-11&DateEnd=2021-03-11"
            << "2021-03-11 00=5.100/0.10 | 2021-03-11 01 | 2021-03-11 02=5.350/0.25 | ... | 2021-03-11 23 (24)";
        QTest::newRow("hour, one record in the window")
            << "hourly" << "Period=hour&DateStart=2021-03-10&DateEnd=2021-03-10"
            << "2021-03-10 00 | 2021-03-10 01 | 2021-03-10 02 | ... | 2021-03-10 23=5.000/0.00 (24)";
        QTest::newRow("hour, one record before the window")
            << "lateEvening" << "Period=hour&DateStart=2021-03-10&DateEnd=2021-03-10"
            << "2021-03-09 23=4.000/0.00 | 2021-03-10 01 | 2021-03-10 02 | ... | 2021-03-10 23 (24)";
        QTest::newRow("hour cap: 11 days") << "hourly" << "Period=hour&DateStart=2021-03-01&DateEnd=2021-03-31"
                                           << "2021-03-01 00 | 2021-03-01 01 | 2021-03-01 02 | ... | 2021-03-11 23 (264)";
        QTest::newRow("hour, no reading") << "none" << "Period=hour&DateStart=2021-03-01&DateEnd=2021-03-01"
                                          << "2021-03-01 00 | 2021-03-01 01 | 2021-03-01 02 | ... | 2021-03-01 23 (24)";

        // Months: the lead-in reading of December comes from the table of 2020.
        QTest::newRow("month, lead-in from the year before")
            << "monthly" << "Period=month&DateStart=2021-01-15&DateEnd=2021-04-10"
            << "2021-01-25=22.000/2.00 | 2021-02-15=23.500/1.50 | 2021-03-31 | 2021-04-05=26.000/2.50";
        QTest::newRow("month is the default")
            << "monthly" << "DateStart=2021-01-15&DateEnd=2021-04-10"
            << "2021-01-25=22.000/2.00 | 2021-02-15=23.500/1.50 | 2021-03-31 | 2021-04-05=26.000/2.50";
        QTest::newRow("month cap: 12 months")
            << "monthly" << "Period=month&DateStart=2021-01-15&DateEnd=2023-01-01"
            << "2021-01-25=22.000/2.00 | 2021-02-15=23.500/1.50 | 2021-03-31 | ... | 2021-12-31 (12)";
        // A year without readings lends the next one's first reading as the base.
        QTest::newRow("month, first reading of the year is the base")
            << "lent" << "Period=month&DateStart=2021-01-01&DateEnd=2021-02-28" << "2021-01-20=1.500/0.50 | 2021-02-28";
        QTest::newRow("month, no reading") << "none" << "Period=month&DateStart=2021-01-01&DateEnd=2021-03-31"
                                           << "2021-01-31 | 2021-02-28 | 2021-03-31";

        // Years: 2020 has no reading, so its slot is empty.
        QTest::newRow("year") << "yearly" << "Period=year&DateStart=2019-05-05&DateEnd=2021-01-01"
                              << "2019-11-01=120.000/20.00 | 2020-12-31 | 2021-02-01=150.000/30.00";
        QTest::newRow("year cap: 6 years") << "yearly" << "Period=year&DateStart=2013-01-01&DateEnd=2030-01-01"
                                           << "2013-12-31 | 2014-12-31 | 2015-12-31 | ... | 2018-06-01=100.000/0.00 (6)";
        QTest::newRow("year, no reading") << "none" << "Period=year&DateStart=2019-01-01&DateEnd=2020-12-31"
                                          << "2019-12-31";

        // Dates are the object's own (UTC + 3 h): the readings of 20:00 and 21:30
        // UTC on 2 March fall on 2 and 3 March.
        QTest::newRow("shift +3 h") << "east" << "Period=day&DateStart=2021-03-02&DateEnd=2021-03-03"
                                    << "2021-03-02=3.000/2.00 | 2021-03-03=4.000/1.00";
        // UTC - 5 h: the last reading of 31 December is stored in the table of 2021.
        QTest::newRow("shift -5 h, New Year in UTC") << "west" << "Period=day&DateStart=2020-12-30&DateEnd=2020-12-31"
                                                     << "2020-12-30=2.000/1.00 | 2020-12-31=3.500/1.50";

        // Units and precision of the main reading, then consumption of the recalculated values.
        QTest::newRow("water, precision 1 cuts") << "daily" << "Period=day&DateStart=2021-03-02&DateEnd=2021-03-03&PreciseVoda=1"
                                                 << "2021-03-02=12.9/1.9 | 2021-03-03=13.2/0.3";
        QTest::newRow("water, precision 0") << "daily" << "Period=day&DateStart=2021-03-02&DateEnd=2021-03-03&PreciseVoda=0"
                                            << "2021-03-02=12/1 | 2021-03-03=13/1";
        QTest::newRow("water in litres") << "daily" << "Period=day&DateStart=2021-03-02&DateEnd=2021-03-03&EdVoda=11"
                                         << "2021-03-02=12900.00/1900.00 | 2021-03-03=13290.00/390.00";
        QTest::newRow("heat: energy and the heat carrier's volume")
            << "heat" << "Period=day&DateStart=2021-03-02&DateEnd=2021-03-02" << "2021-03-02=1.750/0.25,26.0/0.50";
        QTest::newRow("heat in kWh") << "heat" << "Period=day&DateStart=2021-03-02&DateEnd=2021-03-02&EdTeplo=2"
                                     << "2021-03-02=2035.25/290.75,26.0/0.50";
        // Every consumption of a heat meter is cut to the heat precision.
        QTest::newRow("heat in kWh, whole") << "heat" << "Period=day&DateStart=2021-03-02&DateEnd=2021-03-02&EdTeplo=2&PreciseTeplo=0"
                                            << "2021-03-02=2035/291,26.0/0";
        QTest::newRow("electro without ratio") << "electro" << "Period=day&DateStart=2021-03-02&DateEnd=2021-03-02"
                                               << "2021-03-02=13.75/1.25";
        QTest::newRow("electro with ratio") << "electro" << "Period=day&DateStart=2021-03-02&DateEnd=2021-03-02&TransKoef=1"
                                            << "2021-03-02=1375.00/125.00";
        QTest::newRow("text reading, no consumption") << "textVal" << "Period=day&DateStart=2021-03-02&DateEnd=2021-03-02"
                                                      << "2021-03-02=abc/";
        // A value that cannot be given in the unit asked for ends its record:
        // the values before it are answered, the other slots too.
        QTest::newRow("text reading in litres: its record ends")
            << "textVal" << "Period=day&DateStart=2021-03-01&DateEnd=2021-03-03&EdVoda=11"
            << "2021-03-01 | 2021-03-02={} | 2021-03-03";
        // The values it left out are still the base of the next reading, which
        // is answered, its consumption against the value that was no number empty.
        QTest::newRow("n/a in litres: the values before it stay")
            << "notAvailable" << "Period=day&DateStart=2021-03-02&DateEnd=2021-03-03&EdVoda=11"
            << "2021-03-02=2000.00/1000.00 | 2021-03-03=3000.00/1000.00,3000.00/";
        QTest::newRow("reading after a text, as stored")
            << "textBetween" << "Period=day&DateStart=2021-03-02&DateEnd=2021-03-03"
            << "2021-03-02=0.ABC/ | 2021-03-03=3.000/,3.500/1.50";
        QTest::newRow("reading after a text, in litres")
            << "textBetween" << "Period=day&DateStart=2021-03-02&DateEnd=2021-03-03&EdVoda=11"
            << "2021-03-02={} | 2021-03-03=3000.00/,3500.00/1500.00";
        QTest::newRow("reading after a text, in its own unit")
            << "textBetween" << "Period=day&DateStart=2021-03-02&DateEnd=2021-03-03&EdVoda=10"
            << "2021-03-02={} | 2021-03-03=3.000/,3.500/1.50";
        QTest::newRow("reading after a text before the window, in litres")
            << "textBetween" << "Period=day&DateStart=2021-03-03&DateEnd=2021-03-03&EdVoda=11"
            << "2021-03-03=3000.00/,3500.00/1500.00";

        QTest::newRow("n/a as stored") << "notAvailable" << "Period=day&DateStart=2021-03-02&DateEnd=2021-03-03"
                                       << "2021-03-02=2.000/1.00,n/a/ | 2021-03-03=3.000/1.00,3.000/";
        // Of volume and mass on channel 0, tariff 0 the later one leads and stands alone.
        QTest::newRow("composite: one leading reading") << "composite" << "Period=day&DateStart=2021-03-02&DateEnd=2021-03-02"
                                                        << "2021-03-02=12.400/0.40";
        // A reading without values; a reading after one without values has nothing to compare with.
        QTest::newRow("records without values") << "noValues" << "Period=day&DateStart=2021-03-02&DateEnd=2021-03-03"
                                                << "2021-03-02={} | 2021-03-03";
    }
    void periods()
    {
        QFETCH(QString, device);
        QFETCH(QString, params);
        QFETCH(QString, expected);
        const SubscriberAnswer a = period(device, params);
        QCOMPARE(a.code(), 0);
        QCOMPARE(a.type(), QString("TABLE"));
        QCOMPARE(abridged(slotSummary(a.data()), expected), expected);
    }

    // Every key and text of the slots.
    void wholeAnswer()
    {
        const SubscriberAnswer a = period("daily", "Period=day&DateStart=2021-03-04&DateEnd=2021-03-05");
        QCOMPARE(a.code(), 0);
        QCOMPARE(a.dataText(),
                 QString::fromUtf8("[{\"dateValues\":\"2021-03-04\",\"values\":[]},"
                                   "{\"dateValues\":\"2021-03-05\",\"values\":[{\"consumption\":\"1.71\",\"ed\":\"м³\","
                                   "\"edId\":10,\"postfixNum\":0,\"prefixNum\":0,\"title\":\"Объем\",\"titleId\":5,"
                                   "\"val\":\"15.000\"}]}]"));
        const SubscriberAnswer h = period("hourly", "Period=hour&DateStart=2021-03-11&DateEnd=2021-03-11");
        QCOMPARE(h.data().at(0).toObject().value("dateValues").toString(), QString("2021-03-11 00"));
    }

    // UTC + 5:30: hour 05 of 1 January holds readings of the tables of 2020
    // and 2021; it is one slot with the last of them, against the lead-in hour.
    void hourInTwoTables()
    {
        const SubscriberAnswer a = period("india", "Period=hour&DateStart=2021-01-01&DateEnd=2021-01-01");
        QCOMPARE(a.code(), 0);
        QStringList want;
        for (int h = 0; h < 24; ++h)
            want << QStringLiteral("2021-01-01 %1").arg(h, 2, 10, QLatin1Char('0'))
                        + (h == 5 ? QStringLiteral("=1.500/0.50") : QString());
        QCOMPARE(slotSummary(a.data()), want.join(" | "));
    }

    // The answer does not depend on the time zone of the process.
    void processZone_data()
    {
        QTest::addColumn<QString>("zone");
        for (const char *zone : {"UTC", "Europe/Berlin", "Pacific/Honolulu", "Asia/Kolkata"})
            QTest::newRow(zone) << zone;
    }
    void processZone()
    {
        QFETCH(QString, zone);
        QCOMPARE(slotSummary(period("east", "Period=day&DateStart=2021-03-02&DateEnd=2021-03-03", "ivanov", zone).data()),
                 QString("2021-03-02=3.000/2.00 | 2021-03-03=4.000/1.00"));
        QCOMPARE(slotSummary(period("west", "Period=day&DateStart=2020-12-30&DateEnd=2020-12-31", "ivanov", zone).data()),
                 QString("2020-12-30=2.000/1.00 | 2020-12-31=3.500/1.50"));
    }

    // A window reaching into the future ends now: no empty slot after it, the
    // current one only with a reading.
    void windowEndsNow()
    {
        const QString from = seededToday.addDays(-2).toString("yyyy-MM-dd");
        const QString to = seededToday.addDays(5).toString("yyyy-MM-dd");
        const QString params = "Period=day&DateStart=" + from + "&DateEnd=" + to;
        QCOMPARE(slotSummary(period("today", params).data()),
                 from + " | " + seededToday.addDays(-1).toString("yyyy-MM-dd") + " | "
                     + seededToday.toString("yyyy-MM-dd") + "=9.000/0.00");
        // Without readings the walk stops before the current day.
        const QDate now = QDateTime::currentDateTimeUtc().date();
        QCOMPARE(slotSummary(period("none", "Period=day&DateStart=" + now.addDays(-2).toString("yyyy-MM-dd")
                                          + "&DateEnd=" + to)
                           .data()),
                 now.addDays(-2).toString("yyyy-MM-dd") + " | " + now.addDays(-1).toString("yyyy-MM-dd"));
        // A window wholly ahead answers no slot, and so no "data".
        const SubscriberAnswer a = period("none", "Period=day&DateStart=2999-01-01&DateEnd=2999-01-05");
        QCOMPARE(a.code(), 0);
        QVERIFY(!a.json.contains("data"));
    }

    // Parameters are checked in order, all before the device.
    void errors_data()
    {
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("params");
        QTest::addColumn<int>("code");
        const QString days = "&DateStart=2021-03-01&DateEnd=2021-03-05";
        QTest::newRow("Period week") << "daily" << "Period=week" + days << 257;
        QTest::newRow("Period before dates") << "" << "Period=week" << 257;
        QTest::newRow("no DateStart") << "daily" << "Period=day&DateEnd=2021-03-05" << 290;
        QTest::newRow("empty DateStart") << "daily" << "Period=day&DateStart=&DateEnd=2021-03-05" << 290;
        QTest::newRow("DateStart 2021-13-01") << "daily" << "Period=day&DateStart=2021-13-01&DateEnd=2021-03-05" << 290;
        QTest::newRow("no DateEnd") << "daily" << "Period=day&DateStart=2021-03-01" << 4;
        QTest::newRow("DateEnd 2021-02-30") << "daily" << "Period=day&DateStart=2021-03-01&DateEnd=2021-02-30" << 256;
        QTest::newRow("dates before DevId") << "" << "Period=day&DateEnd=2021-03-05" << 290;
        QTest::newRow("no DevId") << "" << "Period=day" + days << 110;
        QTest::newRow("DevId abc") << "abc" << "Period=day" + days << 177;
        QTest::newRow("no such device") << "987654321" << "Period=day" + days << 246;
        QTest::newRow("another subscriber's device") << "foreign" << "Period=day" + days << 246;
        QTest::newRow("JsonVal not an array") << "badJson" << "Period=day" + days << 131;
        QTest::newRow("DevId past 32 bits") << "2147483648" << "Period=day" + days << 177;
        QTest::newRow("DevId, the largest 32-bit") << "2147483647" << "Period=day" + days << 246;
    }
    void errors()
    {
        QFETCH(QString, device);
        QFETCH(QString, params);
        QFETCH(int, code);
        const SubscriberAnswer a = period(device, params);
        QVERIFY(a.finished);
        QCOMPARE(a.code(), code);
        QCOMPARE(a.type(), QString("ERROR"));
        QVERIFY(!a.json.contains("data"));
    }
};

QTEST_GUILESS_MAIN(TestPeriodCgi)
#include "tst_period_cgi.moc"
