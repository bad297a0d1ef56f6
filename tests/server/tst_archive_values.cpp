// The frame's queries over the yearly archive tables against seeded tables
// with gaps on the throwaway PostgreSQL: windows across New Year, series with
// gap filling, the one-day and latest-of-period readings, last values and flags.
#include <QtTest>
#include <QJsonArray>
#include <QJsonObject>
#include <QSqlQuery>
#include <QTemporaryDir>

#include "common/builders.h"
#include "common/subscriber_env.h"
#include "common/testdb.h"
#include "common/testfiles.h"
#include "server/http_ostrel_server.h"

using ostrel::HttpOstrelServer;
using ostrel::ValuesDataStruct;

namespace {

using SeriesFn = quint16 (HttpOstrelServer::*)(qint64, const wmbus::DevStruct &, const QDateTime &,
                                              const QDateTime &, QVector<ValuesDataStruct> &, qint32, bool);

// Maps each value of the "kind" column in series_data to a member of the shared series signature,
// so one test body calls all five series forms through a pointer to member. An unknown kind would
// yield a null pointer, so every kind in the data must be a key here.
const QMap<QString, SeriesFn> seriesFns = {
    {"day", &HttpOstrelServer::findDayValues},
    {"day_v2", &HttpOstrelServer::findDayValues_v2},
    {"delta", &HttpOstrelServer::findDayValuesDelta},
    {"hour", &HttpOstrelServer::findHourValues},
    {"month", &HttpOstrelServer::findMonthValues},
};

// Used both to write seeded times, with ":00" added for the seconds, and to print records, so
// expected records compare to the minute.
const QString shortTime = QStringLiteral("yyyy-MM-dd HH:mm");

// Every query in these tests gets this same device description. Only devType is set, and the rest
// keeps its defaults.
wmbus::DevStruct waterMeter()
{
    wmbus::DevStruct d;
    d.devType = 7;
    return d;
}

QDateTime at(const QString &text)
{
    // An empty text gives a null QDateTime; the "no time" rows use this to make the frame answer
    // 192.
    return text.isEmpty() ? QDateTime() : TestRecords::utc(text);
}

// "5=100.5 17=20.5": quantity and value of each reading in order.
QString valuesText(const QVector<ostrel::ValueStruct> &values, bool withUnit = false)
{
    // With withUnit each item reads "title/ed=val", for example "5/11=55500.0". An empty vector
    // gives an empty string, which the expected columns use for "no readings".
    QStringList items;
    for (const ostrel::ValueStruct &v : values)
        items << QString::number(v.titleId) + (withUnit ? "/" + QString::number(v.edId) : QString()) + "="
                     + v.val;
    return items.join(' ');
}

// "<slot> <reading time>: <values>".
QString recordText(const ValuesDataStruct &r)
{
    // Filled and empty slots have a reading time equal to the slot time, as in "2020-12-31 23:00
    // 2020-12-31 23:00:". A slot without values ends at the colon.
    return r.period.toString(shortTime) + " " + r.arcDate.toString(shortTime) + ":"
           + (r.values.isEmpty() ? QString() : " " + valuesText(r.values));
}

// Readings "UTC time | values | flags" of one device; flags in the seeding
// form, or a raw JSON text after "raw:".
struct Row
{
    // Device the reading is seeded for. Several test groups use their own device so their windows
    // never see each other's rows.
    qint64 device;
    // UTC minute of the reading; seed() adds the seconds.
    const char *time;
    // Triples "title,ed,value", separated by "; ", handed to SeedRows::values.
    const char *values;
    // Empty for no flags; otherwise SeedRows::flags converts it, unless it starts with "raw:".
    const char *flags;
    // An empty text passes a null string, so SeedRows chooses the recording time.
    const char *recTime;
};

// Seeded in this order by initTestCase. Device 99's only row is in 2022, so the "middle year"
// window ends in a year that has a row, and no test asks for device 99. Device 20's 2018 row lies
// three years before startDateTime in lastValues and before the "middle table missing" window.
const Row rows[] = {
    // last and first across New Year
    {1, "2020-12-29 10:00", "5,10,100.0", "", ""},
    {1, "2020-12-31 23:30", "5,10,101.0", "", ""},
    {1, "2021-01-01 00:30", "5,10,102.0", "", ""},
    {1, "2021-01-03 12:00", "5,10,103.0; 17,29,23.5", "2,0,0", "2021-01-03 12:05"},
    {2, "2020-12-31 10:00", "5,10,5.0", "", "2020-12-31 10:01"},
    {3, "2021-01-01 10:00", "5,10,7.0", "", ""},
    {4, "2021-06-15 10:00", "5,10,9.0", "", ""},
    {99, "2022-03-01 10:00", "5,10,1.0", "", ""},
    // days
    {10, "2020-12-20 12:00", "5,10,92.5", "", ""},
    {10, "2020-12-30 08:00", "5,10,100.2; 17,29,21.0", "", ""},
    {10, "2020-12-30 20:00", "5,10,100.5; 17,29,20.5", "", ""},
    {10, "2021-01-02 10:00", "5,10,103.5; 17,29,23.5", "", ""},
    {10, "2021-01-10 12:00", "5,10,111.5", "", ""},
    {11, "2020-12-01 10:00", "5,10,1.0", "", ""},
    {11, "2020-12-15 10:00", "5,10,3.0", "", ""},
    {12, "2020-12-31 22:00", "5,10,50.0", "", ""},
    {12, "2021-01-01 22:00", "5,10,51.0", "", ""},
    {13, "2020-12-30 23:10", "5,10,10.0", "", ""},
    {13, "2020-12-30 23:50", "5,10,10.4", "", ""},
    {13, "2020-12-31 22:00", "5,10,11.0", "", ""},
    {13, "2021-01-01 23:30", "5,10,12.4", "", ""},
    // hours
    {14, "2020-12-31 16:30", "5,10,0.5", "", ""},
    {14, "2020-12-31 21:30", "5,10,1.0; 17,29,30.0", "", ""},
    {14, "2021-01-01 00:30", "5,10,1.6; 17,29,33.0", "", ""},
    // months
    {15, "2020-07-15 10:00", "5,10,170.0", "", ""},
    {15, "2020-11-10 10:00", "5,10,200.0", "", ""},
    {15, "2020-11-20 10:00", "5,10,210.0", "", ""},
    {15, "2021-02-05 10:00", "5,10,240.0", "", ""},
    {15, "2021-06-10 10:00", "5,10,280.0", "", ""},
    {16, "2020-01-10 10:00", "5,10,0.0", "", ""},
    {16, "2021-01-10 10:00", "5,10,12.0", "", ""},
    {24, "2025-01-10 10:00", "5,10,0.0", "", ""},
    {24, "2026-01-10 10:00", "5,10,12.0", "", ""},
    {17, "2020-01-03 10:00", "5,10,1.0", "", ""},
    // several readings of one key in a record
    {25, "2020-12-30 10:00", "5,10,100.0; 5,10,10.0; 17,29,20.0", "", ""},
    {25, "2021-01-01 10:00", "5,10,102.0; 5,10,900.0; 17,29,24.0", "", ""},
    // readings of one day
    {18, "2021-01-01 22:40", "5,10,55.5; 17,29,20.0", "", ""},
    {19, "2021-01-01 10:00", "5,10,60.0", "", ""},
    {20, "2018-05-05 10:00", "5,10,1.0", "", ""},
    // flags
    {21, "2020-12-30 10:00", "5,10,1.0", "1,0,0", ""},
    {21, "2020-12-31 10:00", "5,10,1.0", "0,0,0; 4,0,0", ""},
    {21, "2021-01-01 10:00", "5,10,1.0", "", ""},
    {21, "2021-01-02 10:00", "5,10,1.0", "5,1,0", ""},
    {21, "2021-01-02 11:00", "5,10,1.0", "raw:{\"errorCode\":1}", ""},
    {21, "2021-01-04 10:00", "5,10,1.0", "-2147483647,0,0", ""},
    {22, "2020-12-25 10:00", "5,10,1.0", "1,0,0", ""},
    {22, "2020-12-30 10:00", "5,10,1.0", "2,0,0", ""},
    {22, "2020-12-31 10:00", "5,10,1.0", "4,0,0,fixed", ""},
    {22, "2021-01-01 10:00", "5,10,1.0", "0,0,0; 8,0,0", ""},
    {22, "2021-01-02 10:00", "5,10,1.0", "8,1,2", ""},
};

} // namespace

// One frame and one throwaway database serve all slots. Seeded rows are never changed, so the
// slots can run in any order, except that failedLookups breaks the connection and then opens a new
// one.
class TestArchiveValues : public QObject
{
    Q_OBJECT

    QTemporaryDir tmp;
    // Created in initTestCase after the config file is written. waterRecalc is reset before each
    // slot, while startDateTime is set by each slot that reads it.
    HttpOstrelServer *frame = nullptr;
    // Compared by several slots to prove that a lookup with no row or no table logs nothing.
    QStringList errors;  // error lines of the frame
    // Filled only because the config sets dbg=true; readRow and hourIndexLines compare these lines
    // exactly.
    QStringList debugs;  // its debug lines

    // Returns false if SeedRows cannot insert, and initTestCase then fails with the reading time
    // as its message.
    bool seed(qint64 device, const QString &time, const QString &values, const QString &flags,
              const QString &recTime = QString())
    {
        // The "raw:" form passes its text unchanged. Device 21 at 2021-01-02 11:00 gets the object
        // {"errorCode":1} rather than an array, which lastFlags must pass over.
        const QString jsonErr = flags.startsWith("raw:") ? flags.mid(4) : SeedRows::flags(flags);
        return SeedRows::archive(frame->database(), device, time + ":00", SeedRows::values(values), jsonErr,
                                 recTime.isEmpty() ? QString() : recTime + ":00");
    }

    // Ids are assigned when seeding, so lastErrorFlags looks them up here to build its expected
    // objects. The year picks the table, and the time gets ":00" just as in seed().
    qint64 rowId(int year, qint64 device, const QString &time)
    {
        return TestDb::scalar(frame->database(),
                              QString("SELECT \"Id\" FROM \"ArchiveTable%1\" WHERE \"DeviceId\"=? AND \"ArcDate\"=?::timestamp")
                                  .arg(year),
                              {device, time + ":00"})
            .toLongLong();
    }

private slots:
    // The order matters. The config must exist before the frame is built from tmp, and the log
    // handler must be connected before connectDataBase so that its lines are caught. Seeding uses
    // the frame's own connection.
    void initTestCase()
    {
        QVERIFY2(TestDb::available(), "no throwaway PostgreSQL (run through scripts/test)");
        const QString db = TestDb::create("archvals");
        QVERIFY(!db.isEmpty());
        // Writes no password, turns the file log off and debug lines on; the database name comes
        // from TestDb::create.
        QVERIFY(TestFiles::write(tmp.path() + "/cnf/server.cnf",
                                 QStringLiteral("[ostrel]\nserver=%1\nport=%2\nuser=%3\ndb=%4\nlog=false\ndbg=true\n")
                                     .arg(TestDb::host())
                                     .arg(TestDb::port())
                                     .arg(TestDb::user(), db)
                                     .toUtf8()));
        frame = new HttpOstrelServer(tmp.path(), nullptr);
        // Only error and debug lines are kept; lines of other types are dropped.
        connect(frame, &velk::HttpServer::toLog, this, [this](velk::LogType type, const QString &text) {
            if (type == velk::LogErr)
                errors << text;
            else if (type == velk::LogDbg)
                debugs << text;
        });
        QVERIFY(frame->connectDataBase());
        for (const Row &r : rows)
            QVERIFY2(seed(r.device, r.time, r.values, r.flags, r.recTime), r.time);
        // Twelve open flags around New Year for the limit of ten.
        for (int h = 18; h < 30; ++h) {
            // For h from 18 to 29 this yields 2020-12-31 18:00 up to 2021-01-01 05:00, six hours
            // in each yearly table.
            const QDateTime t = at("2020-12-31 00:00").addSecs(h * 3600);
            QVERIFY(seed(23, t.toString(shortTime), "5,10,1.0", "1,0,0"));
        }
        // A yearly table of another form: every statement on it fails.
        QVERIFY(TestDb::exec(frame->database(), "CREATE TABLE \"ArchiveTable2016\" (\"Id\" bigint, \"DeviceId\" bigint)"));
    }

    void cleanupTestCase()
    {
        delete frame;
        frame = nullptr;
    }

    // Keeps each slot's log comparisons to its own lines. The "in litres" row of mainReadings
    // turns recalculation on, and without this reset later rows would get converted values.
    void init()
    {
        errors.clear();
        debugs.clear();
        frame->waterRecalc = ostrel::RecalcStruct();
    }

    // A row of any query: shifted times, values and the flags as text.
    void readRow_data()
    {
        QTest::addColumn<QString>("arcDate");
        QTest::addColumn<QString>("recDate");
        QTest::addColumn<QString>("jsonVal");
        QTest::addColumn<QString>("jsonErr");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("values");
        QTest::addColumn<QString>("errorText");
        QTest::addColumn<QString>("debug");
        // ISO text with milliseconds. The rows are read with a shift of 60, so 10:00 is expected
        // back as 11:00.
        const QString arc = "2021-01-01T10:00:00.000";
        const QString rec = "2021-01-01 10:01:00";
        const QString val = R"([{"titleId":5,"edId":10,"val":"1.5","prefixNum":0,"postfixNum":0}])";
        const QString err = R"([{"errorCode":3,"prefixNum":0,"postfixNum":0},{"errorCode":0,"prefixNum":0,"postfixNum":0}])";
        // The flag array holds codes 3 and 0. The expected text is the text that code 1 gives in
        // lastFlags, followed by the text that code 2 gives in lastValues; the zero entry adds
        // nothing.
        QTest::newRow("ok") << arc << rec << val << err << 0 << "5=1.5"
                            << "Воздействие внешнего магнитного поля\nПризнак утечки" << "";
        QTest::newRow("no flags") << arc << rec << val << "[]" << 0 << "5=1.5" << "" << "";
        // Month 13 does not parse, so the row is refused with 269 and no values or debug line.
        QTest::newRow("bad ArcDate") << "2021-13-01" << rec << val << err << 269 << "" << "" << "";
        QTest::newRow("bad RecDate") << arc << "x" << val << err << 270 << "" << "" << "";
        // A JsonVal that is not an array fails with 131 and leaves one debug line, while the flag
        // text stays empty.
        QTest::newRow("JsonVal object") << arc << rec << "{}" << err << 131 << "" << ""
                                        << "Неправильный формат поля JsonVal.";
        QTest::newRow("JsonVal number item") << arc << rec << "[1]" << err << 131 << "" << ""
                                             << "Неправильный формат массива JsonVal.";
        QTest::newRow("JsonVal member missing") << arc << rec << R"([{"titleId":5,"edId":10,"val":"1"}])" << err
                                                << 131 << "" << "" << "Неправильный формат объекта в массиве JsonVal.";
        // Values are read before the flags and kept: the row still has "5=1.5" although it fails
        // with 131.
        QTest::newRow("JsonErr scalar") << arc << rec << val << "5" << 131 << "5=1.5" << ""
                                        << "Неправильный формат поля JsonErr.";
        QTest::newRow("JsonErr member missing") << arc << rec << val << R"([{"errorCode":1}])" << 131 << "5=1.5"
                                                << "" << "Неправильный формат объекта в массиве JsonErr.";
    }
    void readRow()
    {
        QFETCH(QString, arcDate);
        QFETCH(QString, recDate);
        QFETCH(QString, jsonVal);
        QFETCH(QString, jsonErr);
        QFETCH(int, code);
        QFETCH(QString, values);
        QFETCH(QString, errorText);
        QFETCH(QString, debug);
        // All four columns are selected as text, so malformed dates and JSON reach
        // readValuesDataStructFromQuery unchanged instead of failing in PostgreSQL.
        QSqlQuery q(frame->database());
        QCOMPARE(frame->db().exec("SELECT ?::text AS \"ArcDate\", ?::text AS \"RecDate\", ?::text AS \"JsonVal\", "
                                  "?::text AS \"JsonErr\"",
                                  {arcDate, recDate, jsonVal, jsonErr}, &q),
                 quint16(0));
        QVERIFY(q.next());
        ValuesDataStruct rec;
        // The last argument is the shift in minutes that is applied to both times.
        QCOMPARE(int(frame->readValuesDataStructFromQuery(q, waterMeter(), rec, 60)), code);
        QCOMPARE(valuesText(rec.values), values);
        QCOMPARE(rec.errorText, errorText);
        QCOMPARE(debugs.join('|'), debug);
        // Times are only checked on success: 10:00 and 10:01 plus 60 minutes give 11:00 and 11:01.
        if (code == 0) {
            QCOMPARE(rec.arcDate, at("2021-01-01 11:00"));
            QCOMPARE(rec.recDate, at("2021-01-01 11:01"));
        }
    }

    // The latest or earliest reading of a UTC window, from every yearly table it touches.
    void lastAndFirst_data()
    {
        // Device whose rows fall in the window.
        QTest::addColumn<qint64>("device");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        // true calls findLastValues, false calls findFirstValues.
        QTest::addColumn<bool>("latest");
        QTest::addColumn<int>("shift");
        QTest::addColumn<int>("code");
        // With an empty arcDate the row expects the preset time to stay.
        QTest::addColumn<QString>("arcDate");  // empty: the record stays as it was
        QTest::addColumn<QString>("values");
        const QString from = "2020-12-30 00:00";
        const QString to = "2021-01-02 00:00";
        // The window's end, 2021-01-02 00:00, leaves out the 2021-01-03 reading, so the latest one
        // is 00:30 of New Year's Day from the 2021 table.
        QTest::newRow("last across New Year") << qint64(1) << from << to << true << 0 << 0 << "2021-01-01 00:30" << "5=102.0";
        // 2020-12-29 is before the window, so the earliest one is 23:30 on New Year's Eve.
        QTest::newRow("first across New Year") << qint64(1) << from << to << false << 0 << 0 << "2020-12-31 23:30" << "5=101.0";
        QTest::newRow("last in the older table") << qint64(2) << from << to << true << 0 << 0 << "2020-12-31 10:00" << "5=5.0";
        QTest::newRow("first in the newer table") << qint64(3) << from << to << false << 0 << 0 << "2021-01-01 10:00" << "5=7.0";
        // The reading found is the same as in the first row; only its time moves 180 minutes to
        // 03:30.
        QTest::newRow("shifted") << qint64(1) << from << to << true << 180 << 0 << "2021-01-01 03:30" << "5=102.0";
        // A window that starts exactly at a reading's time includes that reading.
        QTest::newRow("bound included") << qint64(1) << "2020-12-31 23:30" << "2021-01-01 00:00" << false << 0 << 0
                                        << "2020-12-31 23:30" << "5=101.0";
        QTest::newRow("middle year") << qint64(4) << "2020-12-01 00:00" << "2022-01-10 00:00" << true << 0 << 0
                                     << "2021-06-15 10:00" << "5=9.0";
        // The window runs through 2018, 2019 and 2020. No row was seeded in 2019, yet the answer
        // is 0 with the 2020 reading.
        QTest::newRow("middle table missing") << qint64(17) << "2018-12-30 00:00" << "2020-01-05 00:00" << false << 0
                                              << 0 << "2020-01-03 10:00" << "5=1.0";
        // Both tables exist but hold no row of device 1 in the window: code 0, and the record
        // keeps its time.
        QTest::newRow("no row") << qint64(1) << "2020-12-01 00:00" << "2020-12-10 00:00" << true << 0 << 0 << "" << "";
        // The window starts in 2019, where no row was seeded, and the answer is 259 although 2020
        // and 2021 hold readings.
        QTest::newRow("table missing") << qint64(1) << "2019-12-30 00:00" << to << true << 0 << 259 << "" << "";
        // A window from 2009 through 2020 gets 257, not the missing-table code.
        QTest::newRow("eleven years") << qint64(1) << "2009-01-01 00:00" << "2020-12-31 00:00" << true << 0 << 257 << "" << "";
        QTest::newRow("no time") << qint64(1) << "" << to << true << 0 << 192 << "" << "";
        // ArchiveTable2016 lacks the reading columns, so the statement itself fails with 30 and
        // one error line.
        QTest::newRow("statement fails") << qint64(1) << "2016-03-01 00:00" << "2016-03-02 00:00" << false << 0 << 30
                                         << "" << "";
    }
    void lastAndFirst()
    {
        QFETCH(qint64, device);
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(bool, latest);
        QFETCH(int, shift);
        QFETCH(int, code);
        QFETCH(QString, arcDate);
        QFETCH(QString, values);
        ValuesDataStruct rec;
        // Preset time and reading. In every row whose values column is empty the preset reading is
        // gone, while arcDate keeps the preset time.
        const QDateTime untouched = at("2000-01-01 00:00");
        rec.arcDate = untouched;
        rec.values << TestRecords::reading(1, 1, "old");
        const quint16 got = latest ? frame->findLastValues(device, waterMeter(), at(from), at(to), rec, shift)
                                   : frame->findFirstValues(device, waterMeter(), at(from), at(to), rec, shift);
        QCOMPARE(int(got), code);
        QCOMPARE(rec.arcDate, arcDate.isEmpty() ? untouched : at(arcDate));
        QCOMPARE(valuesText(rec.values), values);
        // Only a statement that fails logs an error; a missing table or an empty result logs none.
        QCOMPARE(errors.size(), code == 30 ? 1 : 0);
        if (code == 30)
            QVERIFY(errors.first().startsWith("Ошибка при выполнении запроса PostgreSql: "));
    }

    // Series: one record per slot, gaps filled when asked.
    void series_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<qint64>("device");
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<int>("shift");
        // true asks the frame to fill the empty slots.
        QTest::addColumn<bool>("fill");
        QTest::addColumn<int>("code");
        QTest::addColumn<QStringList>("records");

        // Device 10, daily slots at 23:00. On 2020-12-30 the 20:00 reading wins over the 08:00
        // one. The two empty days show the slot time and no values.
        const QStringList newYearDays = {"2020-12-30 23:00 2020-12-30 20:00: 5=100.5 17=20.5",
                                         "2020-12-31 23:00 2020-12-31 23:00:", "2021-01-01 23:00 2021-01-01 23:00:",
                                         "2021-01-02 23:00 2021-01-02 10:00: 5=103.5 17=23.5"};
        // Without filling, the empty slots stay in the series, one record per day of the window.
        QTest::newRow("days, gaps") << "day" << qint64(10) << "2020-12-30 00:00" << "2021-01-02 00:00" << 0 << false
                                    << 0 << newYearDays;
        // Volume is drawn on a line: 100.5 to 103.5 over three slots gives 101.5 and 102.5.
        // Temperature takes the mean of 20.5 and 23.5, which is 22.0, in both gaps.
        QTest::newRow("days, linear and mean")
            << "day" << qint64(10) << "2020-12-30 00:00" << "2021-01-02 00:00" << 0 << true << 0
            << QStringList{newYearDays[0], "2020-12-31 23:00 2020-12-31 23:00: 5=101.5 17=22.0",
                           "2021-01-01 23:00 2021-01-01 23:00: 5=102.5 17=22.0", newYearDays[3]};
        // Before: 92.5 ten days ahead of 100.5; after: 111.5 eight days behind 103.5.
        QTest::newRow("days, 10-day windows")
            << "day" << qint64(10) << "2020-12-28 12:00" << "2021-01-05 00:00" << 0 << true << 0
            << QStringList{"2020-12-28 23:00 2020-12-28 23:00: 5=98.9",
                           "2020-12-29 23:00 2020-12-29 23:00: 5=99.7",
                           newYearDays[0],
                           "2020-12-31 23:00 2020-12-31 23:00: 5=101.5 17=22.0",
                           "2021-01-01 23:00 2021-01-01 23:00: 5=102.5 17=22.0",
                           newYearDays[3],
                           "2021-01-03 23:00 2021-01-03 23:00: 5=104.5",
                           "2021-01-04 23:00 2021-01-04 23:00: 5=105.5",
                           "2021-01-05 23:00 2021-01-05 23:00: 5=106.5"};
        // Device 11's reading of 2020-12-01 is fourteen days before the window, so the first two
        // slots stay empty even though filling is asked.
        QTest::newRow("days, no neighbour within ten days")
            << "day" << qint64(11) << "2020-12-13 00:00" << "2020-12-15 00:00" << 0 << true << 0
            << QStringList{"2020-12-13 23:00 2020-12-13 23:00:", "2020-12-14 23:00 2020-12-14 23:00:",
                           "2020-12-15 23:00 2020-12-15 10:00: 5=3.0"};
        // Filling must look into 2019, where no row was seeded; this is neither an error nor a
        // filled value.
        QTest::newRow("days, neighbour year without a table")
            << "day" << qint64(17) << "2020-01-01 00:00" << "2020-01-03 00:00" << 0 << true << 0
            << QStringList{"2020-01-01 23:00 2020-01-01 23:00:", "2020-01-02 23:00 2020-01-02 23:00:",
                           "2020-01-03 23:00 2020-01-03 10:00: 5=1.0"};
        // With a shift of 180, the local day of 2020-01-01 begins in 2019 UTC, and the answer is
        // still 0. The 10:00 reading is shown at 13:00.
        QTest::newRow("days, shifted into a year without a table")
            << "day" << qint64(17) << "2020-01-01 00:00" << "2020-01-03 00:00" << 180 << false << 0
            << QStringList{"2020-01-01 23:00 2020-01-01 23:00:", "2020-01-02 23:00 2020-01-02 23:00:",
                           "2020-01-03 23:00 2020-01-03 13:00: 5=1.0"};
        // 22:00 UTC on New Year's Eve is 01:00 of the next day three hours east.
        QTest::newRow("days, shifted across New Year")
            << "day" << qint64(12) << "2021-01-01 00:00" << "2021-01-02 00:00" << 180 << false << 0
            << QStringList{"2021-01-01 23:00 2021-01-01 01:00: 5=50.0", "2021-01-02 23:00 2021-01-02 01:00: 5=51.0"};
        // Without a shift the 22:00 reading of New Year's Eve falls before the window, the one of
        // New Year's Day lands in its own day, and 2021-01-02 is empty.
        QTest::newRow("days, not shifted")
            << "day" << qint64(12) << "2021-01-01 00:00" << "2021-01-02 00:00" << 0 << false << 0
            << QStringList{"2021-01-01 23:00 2021-01-01 22:00: 5=51.0", "2021-01-02 23:00 2021-01-02 23:00:"};
        // The second form reads up to the end of the hour of `to`: 10:00 of the
        // last day is after it, and stands at that day's slot when filling.
        QTest::newRow("days v2, window ends with the hour")
            << "day_v2" << qint64(10) << "2020-12-30 12:00" << "2021-01-02 09:30" << 0 << true << 0
            << QStringList{newYearDays[0], "2020-12-31 23:00 2020-12-31 23:00: 5=101.5 17=22.0",
                           "2021-01-01 23:00 2021-01-01 23:00: 5=102.5 17=22.0",
                           "2021-01-02 23:00 2021-01-02 23:00: 5=103.5 17=22.0"};
        // Ending at 23:00, the second form returns the same records as the first one does in
        // "days, gaps".
        QTest::newRow("days v2, gaps") << "day_v2" << qint64(10) << "2020-12-30 00:00" << "2021-01-02 23:00" << 0
                                       << false << 0 << newYearDays;
        // Only readings of hour 23 count, and the latest of them: 23:50 beats 23:10, and the 22:00
        // reading of 2020-12-31 leaves its day empty.
        QTest::newRow("days of hour 23")
            << "delta" << qint64(13) << "2020-12-30 00:00" << "2021-01-01 00:00" << 0 << false << 0
            << QStringList{"2020-12-30 23:00 2020-12-30 23:50: 5=10.4", "2020-12-31 23:00 2020-12-31 23:00:",
                           "2021-01-01 23:00 2021-01-01 23:30: 5=12.4"};
        // Filled on the line between 10.4 and 12.4, which gives 11.4.
        QTest::newRow("days of hour 23, filled")
            << "delta" << qint64(13) << "2020-12-30 00:00" << "2021-01-01 00:00" << 0 << true << 0
            << QStringList{"2020-12-30 23:00 2020-12-30 23:50: 5=10.4", "2020-12-31 23:00 2020-12-31 23:00: 5=11.4",
                           "2021-01-01 23:00 2021-01-01 23:30: 5=12.4"};
        // Each hourly slot holds the reading of the hour before it: the one at 21:30 stands at
        // slot 22:00, and the one at 00:30 stands at slot 01:00.
        const QStringList newYearHours = {"2020-12-31 22:00 2020-12-31 21:30: 5=1.0 17=30.0",
                                          "2020-12-31 23:00 2020-12-31 23:00:", "2021-01-01 00:00 2021-01-01 00:00:",
                                          "2021-01-01 01:00 2021-01-01 00:30: 5=1.6 17=33.0"};
        QTest::newRow("hours, gaps") << "hour" << qint64(14) << "2020-12-31 22:00" << "2021-01-01 01:00" << 0 << false
                                     << 0 << newYearHours;
        // Two steps between 1.0 and 1.6 give 1.2 and 1.4, and the temperature takes the mean,
        // 31.5.
        QTest::newRow("hours, linear and mean")
            << "hour" << qint64(14) << "2020-12-31 22:00" << "2021-01-01 01:00" << 0 << true << 0
            << QStringList{newYearHours[0], "2020-12-31 23:00 2020-12-31 23:00: 5=1.2 17=31.5",
                           "2021-01-01 00:00 2021-01-01 00:00: 5=1.4 17=31.5", newYearHours[3]};
        // A shift of 180 moves the UTC reading at 21:30 to 00:30 local, which falls in slot 01:00,
        // and moves the one at 00:30 to slot 04:00.
        QTest::newRow("hours, shifted") << "hour" << qint64(14) << "2021-01-01 01:00" << "2021-01-01 04:00" << 180
                                        << false << 0
                                        << QStringList{"2021-01-01 01:00 2021-01-01 00:30: 5=1.0 17=30.0",
                                                       "2021-01-01 02:00 2021-01-01 02:00:",
                                                       "2021-01-01 03:00 2021-01-01 03:00:",
                                                       "2021-01-01 04:00 2021-01-01 03:30: 5=1.6 17=33.0"};
        // Before: 0.5 at 16:30, five hours ahead of the 21:xx slot.
        QTest::newRow("hours, 5-day window before")
            << "hour" << qint64(14) << "2020-12-31 20:00" << "2020-12-31 22:00" << 0 << true << 0
            << QStringList{"2020-12-31 20:00 2020-12-31 20:00: 5=0.8", "2020-12-31 21:00 2020-12-31 21:00: 5=0.9",
                           newYearHours[0]};
        // Each reading before the gap is matched with the first one of its key after it.
        QTest::newRow("days, several readings of one key")
            << "day" << qint64(25) << "2020-12-30 00:00" << "2021-01-01 00:00" << 0 << true << 0
            << QStringList{"2020-12-30 23:00 2020-12-30 10:00: 5=100.0 5=10.0 17=20.0",
                           "2020-12-31 23:00 2020-12-31 23:00: 5=101.0 5=56.0 17=22.0",
                           "2021-01-01 23:00 2021-01-01 10:00: 5=102.0 5=900.0 17=24.0"};
        // Monthly slots fall on the 25th at 00:00. November holds the reading of the 20th, the
        // later of its two.
        QTest::newRow("months, gaps")
            << "month" << qint64(15) << "2020-11-01 00:00" << "2021-02-28 00:00" << 0 << false << 0
            << QStringList{"2020-11-25 00:00 2020-11-20 10:00: 5=210.0", "2020-12-25 00:00 2020-12-25 00:00:",
                           "2021-01-25 00:00 2021-01-25 00:00:", "2021-02-25 00:00 2021-02-05 10:00: 5=240.0"};
        // Filling reaches back to the July value 170, four slots before 210, at 10 a month:
        // September 190, October 200. It reaches forward to June's 280: March 250, April 260.
        // December and January lie on the line from 210 to 240.
        QTest::newRow("months, 2-month windows")
            << "month" << qint64(15) << "2020-09-01 00:00" << "2021-04-15 00:00" << 0 << true << 0
            << QStringList{"2020-09-25 00:00 2020-09-25 00:00: 5=190.0", "2020-10-25 00:00 2020-10-25 00:00: 5=200.0",
                           "2020-11-25 00:00 2020-11-20 10:00: 5=210.0", "2020-12-25 00:00 2020-12-25 00:00: 5=220.0",
                           "2021-01-25 00:00 2021-01-25 00:00: 5=230.0", "2021-02-25 00:00 2021-02-05 10:00: 5=240.0",
                           "2021-03-25 00:00 2021-03-25 00:00: 5=250.0", "2021-04-25 00:00 2021-04-25 00:00: 5=260.0"};
        // A year between the readings is 366 or 365 days, 13 steps of 28 days:
        // the line climbs 12/13 a month.
        const QStringList yearSteps{"0.0", "0.9", "1.8", "2.8", "3.7", "4.6", "5.5",
                                    "6.5", "7.4", "8.3", "9.2", "10.2", "12.0"};
        // 2020 is a leap year and 2025 is not; both years give the same steps.
        for (const int first : {2020, 2025}) {
            QStringList year;
            for (int m = 0; m <= 12; ++m) {
                const QDateTime slot = QDateTime(QDate(first, 1, 25), QTime(0, 0), Qt::UTC).addMonths(m);
                // Only the two end slots keep a reading time, the readings of 10 January. The
                // filled slots show their own slot time.
                const QString arc = m == 0 || m == 12 ? QString::number(first + m / 12) + "-01-10 10:00"
                                                      : slot.toString(shortTime);
                year << slot.toString(shortTime) + " " + arc + ": 5=" + yearSteps.at(m);
            }
            // Devices 16 and 24 each have just the two January readings, so every month between
            // them is filled.
            QTest::addRow("months, a year's gap from %d", first)
                << "month" << qint64(first == 2020 ? 16 : 24) << QString::number(first) + "-01-01 00:00"
                << QString::number(first + 1) + "-01-31 00:00" << 0 << true << 0 << year;
        }
        // A reversed window gives code 0 and no record, since series() compares an empty list.
        QTest::newRow("end before start") << "day" << qint64(10) << "2021-01-02 00:00" << "2020-12-30 00:00" << 0
                                          << true << 0 << QStringList();
        QTest::newRow("table missing") << "day" << qint64(10) << "2019-12-30 00:00" << "2020-01-02 00:00" << 0 << true
                                       << 259 << QStringList();
        // A year and an hour of hourly slots is refused with 257.
        QTest::newRow("too many hours") << "hour" << qint64(14) << "2020-01-01 00:00" << "2021-01-01 01:00" << 0
                                        << false << 257 << QStringList();
        QTest::newRow("no time") << "month" << qint64(15) << "2020-01-01 00:00" << "" << 0 << false << 192
                                 << QStringList();
        // Runs on the malformed 2016 table and is answered with 30.
        QTest::newRow("statement fails") << "day" << qint64(10) << "2016-03-01 00:00" << "2016-03-02 00:00" << 0
                                         << false << 30 << QStringList();
    }
    // Filled values are compared as one-decimal text. For device 25, the second volume reading
    // 10.0 pairs with 102.0 across the gap and gives 56.0 at the middle slot. Records are only
    // compared when the code is 0.
    void series()
    {
        QFETCH(QString, kind);
        QFETCH(qint64, device);
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(int, shift);
        QFETCH(bool, fill);
        QFETCH(int, code);
        QFETCH(QStringList, records);
        QVector<ValuesDataStruct> recs;
        const SeriesFn fn = seriesFns.value(kind);
        // Calls the member through the pointer chosen from the kind column.
        QCOMPARE(int((frame->*fn)(device, waterMeter(), at(from), at(to), recs, shift, fill)), code);
        if (code != 0)
            return;
        QStringList got;
        for (const ValuesDataStruct &r : recs)
            got << recordText(r);
        QCOMPARE(got, records);
        QVERIFY(errors.isEmpty());
    }

    // The hour series tells where its filled slots begin and end.
    void hourIndexLines()
    {
        // The same vector is passed to both calls, so it also shows whether a call replaces
        // earlier records.
        QVector<ValuesDataStruct> recs;
        QCOMPARE(frame->findHourValues(14, waterMeter(), at("2020-12-31 22:00"), at("2021-01-01 01:00"), recs, 0, true),
                 quint16(0));
        // In this window the first slot (22:00) and the last slot (01:00) both hold readings, so
        // the filled part runs from index 0 to 3.
        QCOMPARE(debugs, QStringList({"firstIndex=0", "lastIndex=3"}));
        debugs.clear();
        QCOMPARE(frame->findHourValues(14, waterMeter(), at("2020-06-01 00:00"), at("2020-06-01 02:00"), recs, 0, true),
                 quint16(0));
        // June 2020 has no reading of device 14, so only "firstIndex=-1" is logged. Three slots
        // replace the four records of the first call.
        QCOMPARE(debugs, QStringList({"firstIndex=-1"}));
        QCOMPARE(recs.size(), 3);
    }

    // The main readings at the end of a day and the latest of a period.
    void mainReadings_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<qint64>("device");
        QTest::addColumn<QString>("date");
        QTest::addColumn<int>("shift");
        // For getValuesMaxPeriod, this is the number of days to look back.
        QTest::addColumn<int>("days");  // of the period; for the one-day form 1 asks for the filling
        // Turns on recalculation to unit 11 with one decimal.
        QTest::addColumn<bool>("litres");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("time");
        QTest::addColumn<QString>("values");
        QTest::newRow("day end: last hour") << "day" << qint64(18) << "2021-01-01" << 0 << 0 << false << 0
                                            << "2021-01-01 22:40" << "5/10=55.5";
        // 55.5 becomes 55500.0, and the unit is reported as 11 instead of 10.
        QTest::newRow("day end: in litres") << "day" << qint64(18) << "2021-01-01" << 0 << 0 << true << 0
                                            << "2021-01-01 22:40" << "5/11=55500.0";
        // With the flag set, device 19's 10:00 reading is returned for the day.
        QTest::newRow("day end: the day's latest") << "day" << qint64(19) << "2021-01-01" << 0 << 1 << false << 0
                                                   << "2021-01-01 10:00" << "5/10=60.0";
        // A shift of 180 moves the 22:40 reading to 01:40 of 2 January, so 1 January has no
        // values. Code is still 0, and the time is that day's 23:00.
        QTest::newRow("day end: shifted, nothing that day") << "day" << qint64(18) << "2021-01-01" << 180 << 0 << false
                                                            << 0 << "2021-01-01 23:00" << "";
        // The same reading is found for the next local day, at 01:40.
        QTest::newRow("day end: shifted into the next day") << "day" << qint64(18) << "2021-01-02" << 180 << 0 << false
                                                            << 0 << "2021-01-02 01:40" << "5/10=55.5";
        QTest::newRow("day end: table missing") << "day" << qint64(18) << "2019-06-01" << 0 << 0 << false << 259 << ""
                                                << "";
        // Looking back three days from 2 January finds the latest reading on or before that day,
        // 00:30 of New Year's Day in the 2021 table.
        QTest::newRow("period across New Year") << "max" << qint64(1) << "2021-01-02" << 0 << 3 << false << 0
                                                << "2021-01-01 00:30" << "5/10=102.0";
        // The 2021-01-03 row also holds a temperature, but only the volume is returned.
        QTest::newRow("period: main readings only") << "max" << qint64(1) << "2021-01-03" << 0 << 0 << false << 0
                                                    << "2021-01-03 12:00" << "5/10=103.0";
        QTest::newRow("period: one day") << "max" << qint64(1) << "2020-12-31" << 0 << 0 << false << 0
                                                      << "2020-12-31 23:30" << "5/10=101.0";
        // A shift of 60 moves 23:30 into 1 January, and the 29 December reading lies outside a
        // period of zero days. Values are empty and the time is the day's 00:00.
        QTest::newRow("period: shifted east, none") << "max" << qint64(1) << "2020-12-31" << 60 << 0 << false << 0
                                                    << "2020-12-31 00:00" << "";
        // A shift of -60 turns 00:30 of New Year's Day in the 2021 table into 23:30 local on 31
        // December. It beats the 2020 reading, which now stands at 22:30.
        QTest::newRow("period: shifted west into the next year's table")
            << "max" << qint64(1) << "2020-12-31" << -60 << 0 << false << 0 << "2020-12-31 23:30" << "5/10=102.0";
        QTest::newRow("period: table missing") << "max" << qint64(1) << "1995-05-05" << 0 << 0 << false << 259 << ""
                                               << "";
        // Negative days are refused with 257.
        QTest::newRow("period: negative days") << "max" << qint64(1) << "2021-01-02" << 0 << -1 << false << 257 << ""
                                               << "";
    }
    void mainReadings()
    {
        QFETCH(QString, op);
        QFETCH(qint64, device);
        QFETCH(QString, date);
        QFETCH(int, shift);
        QFETCH(int, days);
        QFETCH(bool, litres);
        QFETCH(int, code);
        QFETCH(QString, time);
        QFETCH(QString, values);
        // init resets these fields before the next row.
        if (litres) {
            frame->waterRecalc.recalc = true;
            frame->waterRecalc.edId = 11;
            frame->waterRecalc.precise = 1;
        }
        const QDate d = QDate::fromString(date, "yyyy-MM-dd");
        QVector<ostrel::ValueStruct> got;
        QDateTime t;
        const quint16 result = op == "day" ? frame->getValuesOneMonth(device, waterMeter(), d, got, t, shift, days == 1)
                                           : frame->getValuesMaxPeriod(device, waterMeter(), d, got, t, shift, days);
        QCOMPARE(int(result), code);
        if (code != 0)
            return;
        QCOMPARE(t, at(time));
        QCOMPARE(valuesText(got, true), values);
    }

    // The latest row of this year's table or of the two before, as texts.
    void lastValues_data()
    {
        QTest::addColumn<qint64>("device");
        QTest::addColumn<int>("shift");
        QTest::addColumn<int>("ratio");
        QTest::addColumn<QString>("values");
        QTest::addColumn<QString>("flags");
        QTest::addColumn<QString>("arcDate");
        QTest::addColumn<QString>("recDate");
        // Device 1's latest row is 2021-01-03 12:00, with two readings and flag code 2. Both times
        // are printed as date, newline and time.
        QTest::newRow("this year") << qint64(1) << 0 << 1 << "Объем: 103.0 м³\nТемпература: 23.5 °С" << "Признак утечки"
                                   << "03.01.2021\n12:00:00" << "03.01.2021\n12:05:00";
        // The ratio multiplies the volume, 103.0 × 100 = 10300.0, and leaves the temperature as it
        // is; the shift moves both times three hours.
        QTest::newRow("ratio and shift") << qint64(1) << 180 << 100 << "Объем: 10300.0 м³\nТемпература: 23.5 °С"
                                         << "Признак утечки" << "03.01.2021\n15:00:00" << "03.01.2021\n15:05:00";
        QTest::newRow("last year") << qint64(2) << 0 << 1 << "Объем: 5.0 м³" << "" << "31.12.2020\n10:00:00"
                                   << "31.12.2020\n10:01:00";
        // Device 20's only row is in 2018, outside 2021 and the two years before it.
        QTest::newRow("three years back") << qint64(20) << 0 << 1 << "" << "" << "" << "";
        QTest::newRow("no readings") << qint64(777) << 0 << 1 << "" << "" << "" << "";
    }
    void lastValues()
    {
        QFETCH(qint64, device);
        QFETCH(int, shift);
        QFETCH(int, ratio);
        QFETCH(QString, values);
        QFETCH(QString, flags);
        QFETCH(QString, arcDate);
        QFETCH(QString, recDate);
        // Fixes the current year at 2021, so the tables searched are 2021 and the two years before
        // it.
        frame->startDateTime = at("2021-03-01 00:00");
        // Preset to "x" so that the empty expected columns prove the function clears each output
        // when it finds nothing. It still answers 0.
        QString v = "x", f = "x", a = "x", r = "x";
        QCOMPARE(frame->getLastValues(device, waterMeter(), v, f, a, r, shift, ratio), quint16(0));
        QCOMPARE(v, values);
        QCOMPARE(f, flags);
        QCOMPARE(a, arcDate);
        QCOMPARE(r, recDate);
    }

    // The latest row whose first flag is set, before a UTC time.
    void lastFlags_data()
    {
        QTest::addColumn<QString>("time");
        QTest::addColumn<int>("days");
        QTest::addColumn<int>("shift");
        QTest::addColumn<QString>("text");
        // Looking five days back from noon of New Year's Day, the 31 December row is passed over
        // because its first code is 0, although its second is 4. The 30 December row with code 1
        // is found.
        QTest::newRow("across New Year") << "2021-01-01 12:00" << 5 << 0
                                         << "[30.12.2020 10:00:00]\nВоздействие внешнего магнитного поля";
        // The latest row before the time holds a JSON object, not an array, and is passed over.
        // The 10:00 row with code 5 and prefix 1 gives two lines, each after the channel text,
        // with the time shifted to 13:00.
        QTest::newRow("channel, shifted")
            << "2021-01-03 00:00" << 5 << 180
            << "[02.01.2021 13:00:00]\nКанал 1: Воздействие внешнего магнитного поля\nКанал 1: Признак прорыва";
        // One day back reaches only the 31 December row, whose first code is 0.
        QTest::newRow("first flag clear") << "2021-01-01 12:00" << 1 << 0 << "";
        // A negative first code is still reported, with the same text as code 1.
        QTest::newRow("top bit set") << "2021-01-05 00:00" << 1 << 0
                                     << "[04.01.2021 10:00:00]\nВоздействие внешнего магнитного поля";
        QTest::newRow("negative days") << "2021-01-05 00:00" << -1 << 0 << "";
        // A time with no tables gives an empty text and logs no error.
        QTest::newRow("no tables") << "1995-01-05 00:00" << 3 << 0 << "";
    }
    void lastFlags()
    {
        QFETCH(QString, time);
        QFETCH(int, days);
        QFETCH(int, shift);
        QFETCH(QString, text);
        // The error list must stay empty in every row, including the one with no tables.
        QCOMPARE(frame->getLastFlags(21, waterMeter(), at(time), days, shift), text);
        QVERIFY(errors.isEmpty());
    }

    // Open flags of the last days, newest first, at most ten in the array.
    void lastErrorFlags()
    {
        frame->startDateTime = at("2021-01-02 12:00");
        QJsonArray got;
        // Five days back from 2021-01-02 12:00 leaves out 25 December. The 1 January row has 0 as
        // its first code, and the row seeded with the extra "fixed" field is not listed. "date" is
        // shifted 180 minutes; "dateUTC" is not.
        QCOMPARE(frame->getLastErrorFlags(22, got, 5, 180), quint16(0));
        const QJsonArray expected = {
            QJsonObject{{"id", double(rowId(2021, 22, "2021-01-02 10:00"))}, {"date", "2021-01-02 13:00:00"},
                        {"dateUTC", "2021-01-02 10:00:00"}, {"errorCode", 8}, {"prefixNum", 1}, {"postfixNum", 2}},
            QJsonObject{{"id", double(rowId(2020, 22, "2020-12-30 10:00"))}, {"date", "2020-12-30 13:00:00"},
                        {"dateUTC", "2020-12-30 10:00:00"}, {"errorCode", 2}, {"prefixNum", 0}, {"postfixNum", 0}}};
        QCOMPARE(got, expected);

        // Twelve open flags: the ten newest, from both years.
        frame->startDateTime = at("2021-01-01 12:00");
        got = QJsonArray();
        // Looking one day back from noon covers all twelve rows of device 23; the result runs
        // newest first and stops at ten.
        QCOMPARE(frame->getLastErrorFlags(23, got, 1, 0), quint16(0));
        QStringList times;
        for (const QJsonValue &v : qAsConst(got))
            times << v.toObject().value("dateUTC").toString().mid(11, 2);
        QCOMPARE(times, QStringList({"05", "04", "03", "02", "01", "00", "23", "22", "21", "20"}));

        // The array is not emptied and holds ten at the most.
        got = QJsonArray{QJsonObject{{"id", 0}}};
        // The existing object stays at index 0, and only nine rows are added to reach ten: 05:00
        // down to 21:00, which is why index 9 holds 21:00.
        QCOMPARE(frame->getLastErrorFlags(23, got, 1, 0), quint16(0));
        QCOMPARE(got.size(), 10);
        QCOMPARE(got.at(9).toObject().value("dateUTC").toString(), QString("2020-12-31 21:00:00"));

        // Refused with 257 before any statement runs, so nothing is logged.
        QCOMPARE(frame->getLastErrorFlags(23, got, -1, 0), quint16(257));
        QVERIFY(errors.isEmpty());

        frame->startDateTime = at("2016-06-01 00:00");
        got = QJsonArray();
        // The malformed 2016 table gives 132 here and one error line, where findLastValues gives
        // 30 for the same table.
        QCOMPARE(frame->getLastErrorFlags(23, got, 3, 0), quint16(132));
        QCOMPARE(errors.size(), 1);
        QVERIFY(errors.first().startsWith("Ошибка при выполнении запроса PostgreSql: "));
    }

    // Lookups that fail (after a time-out the unit sends no more statements)
    // are no missing table and no absent reading: every function answers the
    // failure, none the readings of an older year or an empty result.
    void failedLookups()
    {
        frame->startDateTime = at("2021-03-01 00:00");
        // SET lasts for the database session, so only the new connection at the end clears the
        // limit.
        QVERIFY(TestDb::exec(frame->database(), "SET statement_timeout = 50"));
        // The two-second sleep exceeds the 50 ms limit and fails with 132. After that, table
        // lookups on this connection report failure instead of absence.
        QCOMPARE(frame->db().exec("SELECT pg_sleep(2)"), quint16(132));
        QVERIFY(frame->tableExist("ArchiveTable2021").isFailed());

        QString v, f, a, r;
        // Answered with 30 rather than with device 2's 2020 reading. The outputs stay empty.
        QCOMPARE(frame->getLastValues(2, waterMeter(), v, f, a, r, 0, 1), quint16(30));
        QCOMPARE(v + f + a + r, QString());
        ValuesDataStruct rec;
        QCOMPARE(frame->findLastValues(1, waterMeter(), at("2020-12-30 00:00"), at("2021-01-02 00:00"), rec, 0),
                 quint16(30));
        QVector<ValuesDataStruct> recs;
        QCOMPARE(frame->findDayValues(10, waterMeter(), at("2020-12-30 00:00"), at("2021-01-02 00:00"), recs, 0, true),
                 quint16(30));
        QVector<ostrel::ValueStruct> values;
        QDateTime time;
        QCOMPARE(frame->getValuesMaxPeriod(2, waterMeter(), QDate(2021, 1, 1), values, time, 0, 5), quint16(30));
        quint16 code = 0;
        QCOMPARE(frame->getLastFlags(21, waterMeter(), at("2021-01-01 12:00"), 5, 0, &code), QString());
        QCOMPARE(code, quint16(30));
        QJsonArray got;
        // This function gives 132 on failure and adds nothing to the array.
        QCOMPARE(frame->getLastErrorFlags(22, got, 5, 180), quint16(132));
        QVERIFY(got.isEmpty());

        // A new connection reads them again.
        frame->disconnectDataBase();
        // Must succeed, since this slot leaves the shared frame connected again.
        QVERIFY(frame->connectDataBase());
        // With a new connection the limit is gone and device 2's 2020 reading is found once more.
        QCOMPARE(frame->getLastValues(2, waterMeter(), v, f, a, r, 0, 1), quint16(0));
        QCOMPARE(v, QString("Объем: 5.0 м³"));
        QCOMPARE(frame->getLastFlags(21, waterMeter(), at("2021-01-01 12:00"), 5, 0, &code),
                 QString("[30.12.2020 10:00:00]\nВоздействие внешнего магнитного поля"));
        QCOMPARE(code, quint16(0));
    }
};

// Runs the tests with a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestArchiveValues)
#include "tst_archive_values.moc"
