// Pieces of the packet road against the throwaway PostgreSQL: the reading-time
// window at its exact limits, one payload of data records stored for a known
// device, and pulse-counter channels (counts become readings of the meters on
// the counter's inputs).
#include <QtTest>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include "common/builders.h"
#include "device_env.h"
#include "devval_packets.h"
#include "handler_host.h"

using ostrel::FlagStruct;
using ostrel::ValueStruct;

namespace {

// Name of the test's own database connection, used only to insert channel rows and read archive
// rows; it is opened in initTestCase and removed in cleanupTestCase.
const char *const checkConnection = "devval_units_check";

// A pulse count of one input of the counter.
ValueStruct count(qint32 input, const QString &val, qint32 postfix = 0, quint16 titleId = 57)
{
    // The title defaults to 57; the "any title, fractions" row passes 5 instead, and both are
    // stored under the title of the channel's imp record, never their own.
    return TestRecords::reading(titleId, 0, val, input, postfix);
}

// Builds the expected text of one stored reading with keys in this fixed order and prefixNum
// always 0; for example, reading(44, 10, "2.500") gives
// {"edId":10,"postfixNum":0,"prefixNum":0,"titleId":44,"val":"2.500"}.
QString reading(int titleId, int edId, const QString &val, int postfix = 0)
{
    return QStringLiteral("{\"edId\":%1,\"postfixNum\":%2,\"prefixNum\":0,\"titleId\":%3,\"val\":\"%4\"}")
        .arg(edId)
        .arg(postfix)
        .arg(titleId)
        .arg(val);
}

// One imp record for postfix 0 with pulse weight 0.01 and start value 100. A count of 1500 is
// stored as 100 + 1500 × 0.01 = 115.0000 under title 44 and edId 10.
const QString water = QStringLiteral("{\"imp\":[{\"postfixNum\":0,\"impW\":0.01,\"startVal\":100,\"edId\":10,\"titleId\":44}]}");

} // namespace

class TestDevvalUnits : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // Created in initTestCase and deleted in cleanupTestCase.
    kvel::Api *api = nullptr;
    // Each channels row and otherSelectors takes a fresh block of 100 device ids from here, so the
    // meters of one case never meet the rows of another; stored() reads only master to master +
    // 99.
    qint64 nextMaster = 1000;
    // Set in initTestCase to 1 March 08:30 UTC of the current year; every channel save uses it,
    // and stored() reads the archive table of its year.
    QDateTime time;

    QSqlDatabase check() const { return QSqlDatabase::database(QLatin1String(checkConnection)); }

    // Inserts one counter-channel row and reports whether the insert ran; an empty devEui binds a
    // null value, so Deveui stays NULL.
    bool addChannel(qint64 master, qint64 device, int input, const QString &json, const QString &devEui = QString())
    {
        QSqlQuery q(check());
        // JsonData is cast to json, so the text given must parse as JSON or the insert fails and
        // addChannel returns false.
        q.prepare("INSERT INTO \"ConcTable\" (\"MasterId\", \"DeviceId\", \"Channel\", \"JsonData\", \"Deveui\") "
                  "VALUES (?, ?, ?, ?::json, ?)");
        // The values are bound in the order of the five placeholders.
        for (const QVariant &v : QVariantList{master, device, input, json, devEui.isEmpty() ? QVariant() : devEui})
            q.addBindValue(v);
        if (!q.exec())
            qWarning("%s", qPrintable(q.lastError().text()));
        return q.isActive();
    }
    // "device: JsonVal JsonErr" of the archive rows of the devices from `first` on.
    QStringList stored(qint64 first, qint64 last)
    {
        QSqlQuery q(check());
        // The first placeholder subtracts `first`, so each row starts with the meter's offset from
        // the master; ordering by Id keeps the rows in insertion order.
        q.prepare(QStringLiteral("SELECT \"DeviceId\" - ?, \"JsonVal\"::text, \"JsonErr\"::text FROM \"ArchiveTable%1\" "
                                 "WHERE \"DeviceId\" BETWEEN ? AND ? ORDER BY \"Id\"")
                      .arg(time.date().year()));
        // `first` is bound twice: once for the subtraction and once as the lower bound of BETWEEN.
        q.addBindValue(first);
        q.addBindValue(first);
        q.addBindValue(last);
        QStringList rows;
        // A failed query puts its error text in the list, so the caller's comparison shows the
        // error instead of an empty list.
        if (!q.exec())
            rows << q.lastError().text();
        while (q.next())
            rows << q.value(0).toString() + ": " + q.value(1).toString() + " " + q.value(2).toString();
        return rows;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(TestDb::available());
        QVERIFY(dir.isValid());
        const QString dbName = TestDb::create(QStringLiteral("devval_units"));
        QVERIFY(!dbName.isEmpty());
        // The configuration must exist before DeviceFrame connects, since it is given this
        // directory.
        QVERIFY(TestFiles::write(dir.path() + QStringLiteral("/cnf/server.cnf"), devtest::serverCnf(dbName)));
        api = new kvel::Api;
        api->server = new kvel::DeviceFrame(dir.path(), api);
        QVERIFY(api->server->connectDataBase());
        QVERIFY(TestDb::open(dbName, QLatin1String(checkConnection)).isOpen());
        // The year is taken from today's date so stored() and the program use the same year's
        // archive table.
        time = QDateTime(QDate(QDate::currentDate().year(), 3, 1), QTime(8, 30), Qt::UTC);
    }

    void cleanupTestCase()
    {
        delete api;
        api = nullptr;
        // The connection is closed before removeDatabase drops its name.
        QSqlDatabase::database(QLatin1String(checkConnection)).close();
        QSqlDatabase::removeDatabase(QLatin1String(checkConnection));
    }

    // Expected codes: 182 when no time is set, 125 when the reading is more than 300 s after now,
    // and 119 when it is more than six calendar months before now. Both limits are inclusive, down
    // to the millisecond.
    void readingTimeWindow_data()
    {
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<QDateTime>("reading");
        QTest::addColumn<int>("code");
        const QDateTime now = TestRecords::utc("2025-08-20 12:00:00.000");
        QTest::newRow("unset") << now << QDateTime() << 182;
        QTest::newRow("now") << now << now << 0;
        QTest::newRow("300 s ahead") << now << TestRecords::utc("2025-08-20 12:05:00.000") << 0;
        QTest::newRow("300 s and 1 ms ahead") << now << TestRecords::utc("2025-08-20 12:05:00.001") << 125;
        QTest::newRow("6 months back") << now << TestRecords::utc("2025-02-20 12:00:00.000") << 0;
        QTest::newRow("6 months and 1 ms back") << now << TestRecords::utc("2025-02-20 11:59:59.999") << 119;
        // Calendar months: from the 31st of August six months back is the 28th of February.
        const QDateTime endOfMonth = TestRecords::utc("2025-08-31 12:00:00.000");
        // From 31 August, six months back falls on 28 February at 12:00, the same time of day.
        QTest::newRow("short month, at the limit") << endOfMonth << TestRecords::utc("2025-02-28 12:00:00.000") << 0;
        QTest::newRow("short month, beyond") << endOfMonth << TestRecords::utc("2025-02-28 11:59:59.000") << 119;
        // The same instants written in another zone.
        QTest::newRow("other zone, at the limit")
            << now << QDateTime(QDate(2025, 8, 20), QTime(15, 5), Qt::OffsetFromUTC, 3 * 3600) << 0;
        // 15:05:01 at +03:00 is 12:05:01 UTC, one second past the 300 s limit. The row before it,
        // 15:05, is exactly at the limit, so the times are compared as instants and not as
        // wall-clock values.
        QTest::newRow("other zone, beyond")
            << now << QDateTime(QDate(2025, 8, 20), QTime(15, 5, 1), Qt::OffsetFromUTC, 3 * 3600) << 125;
    }
    void readingTimeWindow()
    {
        QFETCH(QDateTime, now);
        QFETCH(QDateTime, reading);
        QFETCH(int, code);
        // readingTimeCode is called on the class with no instance, and the current time is passed
        // in, so the window is checked without any clock or database.
        QCOMPARE(int(kvel::Api::readingTimeCode(reading, now)), code);
    }

    void payload_data()
    {
        QTest::addColumn<qint64>("device");     // negative: not registered
        QTest::addColumn<int>("minutesBack");   // of the time passed in; -1: none
        QTest::addColumn<int>("recordMinutesBack");  // of the date record; -1: none
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("storedMinutesBack");  // -1: nothing stored
        QTest::newRow("time passed in") << qint64(5001) << 10 << -1 << 0 << 10;
        QTest::newRow("date record wins") << qint64(5002) << 10 << 20 << 0 << 20;
        QTest::newRow("no time at all") << qint64(5003) << -1 << -1 << 182 << -1;
        // 7 × 31 × 24 × 60 = 312480 minutes, about 217 days back, which is beyond six months and
        // gives 119.
        QTest::newRow("too old") << qint64(5004) << 7 * 31 * 24 * 60 << -1 << 119 << -1;
        QTest::newRow("date record too old") << qint64(5005) << 10 << 7 * 31 * 24 * 60 << 119 << -1;
        // Device id -1 has no registered meter, giving code 27 and no row stored.
        QTest::newRow("not registered") << qint64(-1) << 10 << -1 << 27 << -1;
    }
    void payload()
    {
        QFETCH(qint64, device);
        QFETCH(int, minutesBack);
        QFETCH(int, recordMinutesBack);
        QFETCH(int, code);
        QFETCH(int, storedMinutesBack);
        // Whole seconds only, so the ArcDate read back can equal now minus whole minutes exactly.
        const QDateTime now = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC);
        kvel::DeveuiStruct row;
        row.id = device;
        row.dev.manId = wmbus::WMBus::manIdToWord(QStringLiteral("QZV"));
        row.dev.identNum = 12345678;
        row.dev.devType = 7;
        // A volume of 2500 is expected back as the reading "2.500" with title 44 and edId 10.
        QByteArray records = packets::volumeRecord(2500);
        if (recordMinutesBack >= 0)
            records += packets::dateTimeRecord(now.addSecs(-60 * recordMinutesBack));
        const QDateTime passed = minutesBack >= 0 ? now.addSecs(-60 * minutesBack) : QDateTime();
        QCOMPARE(int(api->readAndSaveValues(row, passed, records)), code);
        QSqlQuery q(check());
        q.prepare(QStringLiteral("SELECT \"ArcDate\", \"JsonVal\"::text FROM \"ArchiveTable%1\" WHERE \"DeviceId\"=?")
                      .arg(now.date().year()));
        q.addBindValue(device);
        QVERIFY(q.exec());
        if (storedMinutesBack < 0) {
            QVERIFY(!q.next());
            return;
        }
        QVERIFY(q.next());
        QDateTime arcDate = q.value(0).toDateTime();
        // toDateTime yields a local-time value; setTimeSpec relabels the same wall-clock fields as
        // UTC without shifting them, so the comparison with the UTC `now` matches.
        arcDate.setTimeSpec(Qt::UTC);
        QCOMPARE(arcDate, now.addSecs(-60 * storedMinutesBack));
        QCOMPARE(q.value(1).toString(), "[" + reading(44, 10, "2.500") + "]");
        // Once per device and minute.
        QCOMPARE(int(api->readAndSaveValues(row, passed, records)), 28);
    }

    void channels_data()
    {
        QTest::addColumn<QStringList>("rows");  // "input|meter|JsonData"; meters are offsets from the master
        QTest::addColumn<QVector<ValueStruct>>("values");
        QTest::addColumn<QVector<FlagStruct>>("flags");
        QTest::addColumn<int>("code");
        QTest::addColumn<QStringList>("stored");  // "meter: JsonVal JsonErr"

        QTest::newRow("pulse weight and start value")
            << QStringList{"1|1|" + water} << QVector<ValueStruct>{count(1, "1500")} << QVector<FlagStruct>{} << 0
            << QStringList{"1: [" + reading(44, 10, "115.0000") + "] []"};
        QTest::newRow("no pulses") << QStringList{"1|1|" + water} << QVector<ValueStruct>{count(1, "0")}
                                   << QVector<FlagStruct>{} << 0
                                   << QStringList{"1: [" + reading(44, 10, "100.0000") + "] []"};
        // Whatever the decoder titled it, a reading on an input is a count.
        QTest::newRow("any title, fractions") << QStringList{"2|1|" + water} << QVector<ValueStruct>{count(2, "12.5", 0, 5)}
                                              << QVector<FlagStruct>{} << 0
                                              << QStringList{"1: [" + reading(44, 10, "100.1250") + "] []"};
        // Negative, non-numeric, nan, inf and empty counts are skipped: the call still answers 0
        // but stores nothing.
        for (const char *bad : {"-5", "abc", "nan", "inf", ""})
            QTest::addRow("count '%s' skipped", bad)
                << QStringList{"1|1|" + water} << QVector<ValueStruct>{count(1, bad)} << QVector<FlagStruct>{} << 0
                << QStringList{};
        // A pulse weight given as a JSON string is not used, so nothing is stored.
        QTest::newRow("pulse weight as text") << QStringList{"1|1|{\"imp\":[{\"impW\":\"0.01\",\"startVal\":1}]}"}
                                              << QVector<ValueStruct>{count(1, "10")} << QVector<FlagStruct>{} << 0
                                              << QStringList{};
        QTest::newRow("no start value") << QStringList{"1|1|{\"imp\":[{\"impW\":1}]}"}
                                        << QVector<ValueStruct>{count(1, "10")} << QVector<FlagStruct>{} << 0
                                        << QStringList{};
        // With no titleId or edId both are stored as 0; 3 × 2 + 0.5 = 6.5000.
        QTest::newRow("unknown quantity is 0")
            << QStringList{"1|1|{\"imp\":[{\"impW\":2,\"startVal\":0.5}]}"} << QVector<ValueStruct>{count(1, "3")}
            << QVector<FlagStruct>{} << 0 << QStringList{"1: [" + reading(0, 0, "6.5000") + "] []"};
        // Postfix 1 matches two records: 7 × 1 = 7 under title 44 and 7 × 10 = 70 under title 5.
        // Postfix 2 gives 8 × 2 = 16, and the count with postfix 3 matches no record.
        QTest::newRow("records by tariff, two for one tariff")
            << QStringList{"1|1|{\"imp\":[{\"postfixNum\":1,\"impW\":1,\"startVal\":0,\"titleId\":44,\"edId\":11},"
                           "{\"postfixNum\":2,\"impW\":2,\"startVal\":0,\"titleId\":44,\"edId\":11},"
                           "{\"postfixNum\":1,\"impW\":10,\"startVal\":0,\"titleId\":5,\"edId\":10}]}"}
            << QVector<ValueStruct>{count(1, "7", 1), count(1, "8", 2), count(1, "9", 3)} << QVector<FlagStruct>{} << 0
            << QStringList{"1: [" + reading(44, 11, "7.0000", 1) + "," + reading(5, 10, "70.0000", 1) + ","
                           + reading(44, 11, "16.0000", 2) + "] []"};
        // Flags reach the row of their input only; readings of other inputs are not counted.
        QTest::newRow("two inputs, flags by input")
            << QStringList{"1|1|" + water, "2|2|" + water, "3|3|" + water}
            << QVector<ValueStruct>{count(2, "200"), count(1, "100"), count(4, "400")}
            << QVector<FlagStruct>{TestRecords::flag(7, 0), TestRecords::flag(5, 2), TestRecords::flag(0xFFFFFFFF, 2)}
            << 0
            << QStringList{"1: [" + reading(44, 10, "101.0000") + "] []",
                           "2: [" + reading(44, 10, "102.0000")
                               + "] [{\"errorCode\":5,\"postfixNum\":0,\"prefixNum\":2},"
                                 "{\"errorCode\":-1,\"postfixNum\":0,\"prefixNum\":2}]"};
        // A master with no channel rows answers 27.
        QTest::newRow("no channel rows") << QStringList{} << QVector<ValueStruct>{count(1, "1")} << QVector<FlagStruct>{}
                                         << 27 << QStringList{};
        // Rows whose JSON has no usable imp array store nothing but still answer 0.
        QTest::newRow("rows without records") << QStringList{"1|1|{}", "2|2|{\"imp\":[]}", "3|3|{\"imp\":{}}"}
                                              << QVector<ValueStruct>{count(1, "1"), count(2, "1"), count(3, "1")}
                                              << QVector<FlagStruct>{} << 0 << QStringList{};
        // One meter on two inputs: its second row of the minute is refused and stops the rest.
        QTest::newRow("duplicate stops the later inputs")
            << QStringList{"1|1|" + water, "2|1|" + water, "3|3|" + water}
            << QVector<ValueStruct>{count(1, "1"), count(2, "2"), count(3, "3")} << QVector<FlagStruct>{} << 28
            << QStringList{"1: [" + reading(44, 10, "100.0100") + "] []"};
    }
    void channels()
    {
        QFETCH(QStringList, rows);
        QFETCH(QVector<ValueStruct>, values);
        QFETCH(QVector<FlagStruct>, flags);
        QFETCH(int, code);
        QFETCH(QStringList, stored);
        // A new master for each data row keeps the archive rows of separate cases apart.
        const qint64 master = nextMaster;
        nextMaster += 100;
        for (const QString &row : rows) {
            const QStringList parts = row.split('|');
            // The meter is an offset added to the master. Joining the parts after the second '|'
            // gives back any '|' inside the JSON.
            QVERIFY(addChannel(master, master + parts.at(1).toLongLong(), parts.at(0).toInt(), parts.mid(2).join('|')));
        }
        // All saves use the fixed `time`, so the duplicate row counts as the same minute.
        QCOMPARE(int(api->saveVarnoArchiveValues(master, time, values, flags)), code);
        QCOMPARE(this->stored(master, master + 99), stored);
    }

    // The LoRa counter's rows by its DevEUI; the heat meter's by input, never the master's own.
    void otherSelectors()
    {
        const qint64 master = nextMaster;
        nextMaster += 100;
        // Three rows under one master: meter 1 on input 1 with a DevEUI, the master itself on
        // input 1, and meter 2 on input 2.
        QVERIFY(addChannel(master, master + 1, 1, water, QStringLiteral("00A1B2C3D4E5F607")));
        QVERIFY(addChannel(master, master, 1, water));
        QVERIFY(addChannel(master, master + 2, 2, water));
        // The counter is found by its DevEUI as a 64-bit number, which matches only meter 1's row.
        // The next call, with an EUI one higher, finds no row and answers 27.
        QCOMPARE(int(api->saveTarsaArchiveValues(0x00A1B2C3D4E5F607ull, time, {count(1, "1")})), 0);
        QCOMPARE(int(api->saveTarsaArchiveValues(0x00A1B2C3D4E5F608ull, time, {count(1, "1")})), 27);
        QCOMPARE(stored(master, master + 99), QStringList{"1: [" + reading(44, 10, "100.0100") + "] []"});

        // Two minutes later, so meter 1's second reading is not refused as a duplicate of the same
        // minute.
        const QDateTime later = time.addSecs(120);
        // Selected by master and input, input 1 goes to meter 1 (100.02), never to the master's
        // own row. The expected list has no offset-0 row.
        QCOMPARE(int(api->saveDorvanIPWArchiveValues(master, later, {count(1, "2")}, {})), 0);
        QCOMPARE(int(api->saveDorvanIPWArchiveValues(master, later, {count(2, "3")}, {})), 0);
        // Input 3 has no row under this master and answers 27.
        QCOMPARE(int(api->saveDorvanIPWArchiveValues(master, later, {count(3, "3")}, {})), 27);
        // An empty set of readings answers 0 and stores nothing.
        QCOMPARE(int(api->saveDorvanIPWArchiveValues(master, later, {}, {})), 0);
        QCOMPARE(stored(master, master + 99),
                 (QStringList{"1: [" + reading(44, 10, "100.0100") + "] []", "1: [" + reading(44, 10, "100.0200") + "] []",
                              "2: [" + reading(44, 10, "100.0300") + "] []"}));
    }
};

// Runs the test with a core application and no GUI.
QTEST_GUILESS_MAIN(TestDevvalUnits)
#include "tst_devval_units.moc"
