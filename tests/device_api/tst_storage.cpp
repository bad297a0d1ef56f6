// Reading storage against the throwaway PostgreSQL: the stored JSON texts, one
// row per device and minute (also between concurrent processes), the yearly
// table of the reading, the clean-up of unregistered rows and the binding of
// devices to a concentrator.
#include <QtTest>
#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>

#include <ctime>
#include <memory>
#include <vector>

#include "common/builders.h"
#include "device_env.h"
#include "handler_host.h"

using ostrel::FlagStruct;
using ostrel::ValueStruct;

namespace {

// Name of the test's own connection, opened in initTestCase next to the Api's connection, so that
// every check reads the database independently of the code under test.
const char *const checkConnection = "storage_check";

// The address "QZV", identification digits `ident`, type 7, version `ver`.
wmbus::DevStruct address(quint32 ident, quint8 ver = 1)
{
    // The manufacturer word comes from three fixed letters and the type is always 7, so different
    // unregistered rows in these tests differ only by identification digits and version.
    wmbus::DevStruct dev;
    dev.manId = wmbus::WMBus::manIdToWord(QStringLiteral("QZV"));
    dev.identNum = ident;
    dev.devType = 7;
    dev.version = ver;
    return dev;
}

} // namespace

// The fixture holds a temporary directory with the server config, the Api under test and a second
// connection for checks. Slots run in declaration order against one shared database, so each test
// uses its own device ids or addresses (100s, 200s, 300s, 400s, 500s, 600s, 700) and its rows
// cannot collide with another test's rows.
class TestStorage : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // Name of the throwaway database made in initTestCase; it is written into the config so that
    // the Api and the check connection reach the same database.
    QString dbName;
    // Owned by the fixture and deleted in cleanupTestCase; the DeviceFrame is parented to it and
    // goes with it.
    kvel::Api *api = nullptr;
    int year = 0;  // the current year of the yearly tables

    // Looks the connection up by name on every call; it is only valid between initTestCase and
    // cleanupTestCase.
    QSqlDatabase check() const { return QSqlDatabase::database(QLatin1String(checkConnection)); }

    // One column of the first row of `sql` as text ("<none>" when there is no row).
    QString scalar(const QString &sql, const QVariantList &values = {})
    {
        // All checks read back through this, so a missing row shows up as a failed comparison
        // rather than as an exception.
        return TestDb::scalar(check(), sql, values).toString();
    }
    int count(const QString &table, const QString &where, const QVariantList &values = {})
    {
        // The table name is double-quoted because the tables have mixed-case names that PostgreSQL
        // would fold to lower case unquoted; `where` is pasted in as text and only `values` are
        // bound.
        return scalar(QStringLiteral("SELECT count(*) FROM \"") + table + QStringLiteral("\" WHERE ") + where,
                      values)
            .toInt();
    }
    // Runs a statement on the check connection and reports whether it succeeded.
    bool exec(const QString &sql, const QVariantList &values = {}) { return TestDb::exec(check(), sql, values); }
    QString tableOf(const QString &kind, int y) const
    {
        // Any kind other than "technical", "tmp" included, maps to the archive name;
        // tableOf("technical", year) gives "TechnicalTable" followed by the year's digits.
        return (kind == QLatin1String("technical") ? QStringLiteral("TechnicalTable") : QStringLiteral("ArchiveTable"))
               + QString::number(y);
    }
    // Stores one reading of the kind; `key` is the device id, or the address's
    // identification digits for unregistered rows.
    quint16 store(const QString &kind, qint64 key, const QDateTime &time, const QString &val = QStringLiteral("1"),
                  quint8 ver = 1)
    {
        // One reading with title id 1, unit id 1 and the given text, which is enough for the
        // per-minute rule and the yearly filing.
        const QVector<ValueStruct> values{TestRecords::reading(1, 1, val)};
        if (kind == QLatin1String("archive"))
            return api->saveArchiveValues(key, time, values, {TestRecords::flag(0)});
        if (kind == QLatin1String("technical"))
            return api->saveTechnicalValues(key, time, values);
        // Any other kind is an unregistered row: the key is cut to 32 bits as identification
        // digits and `ver` picks the address version.
        return api->saveTmpDevValues(address(quint32(key), ver), time, values, {TestRecords::flag(0)});
    }
    int rowsOf(const QString &kind, qint64 key)
    {
        // Unregistered rows are found by "IdentNum", the digits written as 8 hex digits and read
        // back as a decimal number: 0x00200000 gives "00200000" and then 200000.
        if (kind == QLatin1String("tmp"))
            return count(QStringLiteral("TmpDevTable"),
                         QStringLiteral("\"IdentNum\"=?"),
                         {velk::Convert::intToHex(quint32(key), 8).toLongLong()});
        // Registered kinds are looked up only in the current year's table.
        return count(tableOf(kind, year), QStringLiteral("\"DeviceId\"=?"), {key});
    }

private slots:
    // Order matters: the zone is set before any time is computed and the config is written before
    // the Api connects.
    void initTestCase()
    {
        // Far from UTC: nothing stored may depend on the machine's zone.
        qputenv("TZ", "Pacific/Kiritimati");
        // tzset makes the C library in this process take up the changed TZ; without it local-time
        // functions could keep the old zone.
        tzset();
        QVERIFY(TestDb::available());
        QVERIFY(dir.isValid());
        // An empty name means the database could not be made, which the next check catches.
        dbName = TestDb::create(QStringLiteral("storage"));
        QVERIFY(!dbName.isEmpty());
        QVERIFY(TestFiles::write(dir.path() + QStringLiteral("/cnf/server.cnf"), devtest::serverCnf(dbName)));
        api = new kvel::Api;
        // The frame gets the directory that holds cnf/server.cnf.
        api->server = new kvel::DeviceFrame(dir.path(), api);
        QVERIFY(api->server->connectDataBase());
        // The check connection is opened only after the Api has connected, on the same database
        // name.
        QVERIFY(TestDb::open(dbName, QLatin1String(checkConnection)).isOpen());
        year = QDate::currentDate().year();
    }

    // The Api goes first, then the check connection is closed and removed.
    void cleanupTestCase()
    {
        delete api;
        api = nullptr;
        QSqlDatabase::database(QLatin1String(checkConnection)).close();
        // removeDatabase runs after the temporary handle above has been destroyed, so no copy of
        // the connection is still alive when it is removed.
        QSqlDatabase::removeDatabase(QLatin1String(checkConnection));
    }

    // Expected texts list keys in alphabetical order; values stay text, never numbers; the flag
    // word appears as a signed 32-bit number.
    void jsonForms_data()
    {
        QTest::addColumn<QVector<ValueStruct>>("values");
        QTest::addColumn<QVector<FlagStruct>>("flags");
        QTest::addColumn<QString>("jsonVal");
        QTest::addColumn<QString>("jsonErr");
        // Empty vectors give the empty JSON array, not an empty string or null.
        QTest::newRow("empty") << QVector<ValueStruct>{} << QVector<FlagStruct>{} << "[]"
                               << "[]";
        // A flag word of 0xFFFFFFFF reads back as errorCode -1; the flag's two extra arguments
        // become prefixNum 2 and postfixNum 3.
        QTest::newRow("one of each, flag word all ones")
            << QVector<ValueStruct>{TestRecords::reading(1, 5, "123.456")}
            << QVector<FlagStruct>{TestRecords::flag(0xFFFFFFFF, 2, 3)}
            << "[{\"edId\":5,\"postfixNum\":0,\"prefixNum\":0,\"titleId\":1,\"val\":\"123.456\"}]"
            << "[{\"errorCode\":-1,\"postfixNum\":3,\"prefixNum\":2}]";
        // Here 0x80000000 becomes -2147483648, postfixNum 65536 goes beyond 16 bits, and
        // "00012.3400" and "nan" are kept as given, not reformatted.
        QTest::newRow("vector order kept, text unchanged")
            << QVector<ValueStruct>{TestRecords::reading(40, 3, "00012.3400", 2, 1), TestRecords::reading(2, 1, "nan"),
                                    TestRecords::reading(7, 0, "-0.5", -1, 65536)}
            << QVector<FlagStruct>{TestRecords::flag(0x80000000u), TestRecords::flag(17, 1, 0)}
            << "[{\"edId\":3,\"postfixNum\":1,\"prefixNum\":2,\"titleId\":40,\"val\":\"00012.3400\"},"
               "{\"edId\":1,\"postfixNum\":0,\"prefixNum\":0,\"titleId\":2,\"val\":\"nan\"},"
               "{\"edId\":0,\"postfixNum\":65536,\"prefixNum\":-1,\"titleId\":7,\"val\":\"-0.5\"}]"
            << "[{\"errorCode\":-2147483648,\"postfixNum\":0,\"prefixNum\":0},{\"errorCode\":17,\"postfixNum\":0,\"prefixNum\":1}]";
        // Quotes and backslash are escaped JSON-style, Cyrillic stays as UTF-8, and SQL-looking
        // text is stored as a plain value.
        QTest::newRow("quotes, backslash and Cyrillic in the text")
            << QVector<ValueStruct>{
                   TestRecords::reading(1, 1, QString::fromUtf8("it's \"q\" \\ ');DROP TABLE \"TmpDevTable\";-- Ж"))}
            << QVector<FlagStruct>{}
            << QString::fromUtf8(
                   "[{\"edId\":1,\"postfixNum\":0,\"prefixNum\":0,\"titleId\":1,\"val\":\"it's \\\"q\\\" \\\\ ');DROP TABLE \\\"TmpDevTable\\\";-- Ж\"}]")
            << "[]";
    }
    void jsonForms()
    {
        QFETCH(QVector<ValueStruct>, values);
        QFETCH(QVector<FlagStruct>, flags);
        QFETCH(QString, jsonVal);
        QFETCH(QString, jsonErr);
        // The text builders are static, so they are checked without touching the database before
        // the same texts are stored.
        QCOMPARE(kvel::Api::valuesJsonText(values), jsonVal);
        QCOMPARE(kvel::Api::flagsJsonText(flags), jsonErr);

        // Stored byte for byte: the json columns keep the text as written.
        static qint64 device = 100;
        ++device;
        static quint32 ident = 0x00100000;
        ++ident;
        // A mid-June time of the current year lands in this year's tables.
        const QDateTime t = TestRecords::utc(QStringLiteral("%1-06-15 10:15:07").arg(year));
        QCOMPARE(api->saveArchiveValues(device, t, values, flags), quint16(0));
        QCOMPARE(api->saveTechnicalValues(device, t, values), quint16(0));
        QCOMPARE(api->saveTmpDevValues(address(ident), t, values, flags), quint16(0));
        const QString archive = QStringLiteral("ArchiveTable%1").arg(year);
        const QString where = QStringLiteral(" WHERE \"DeviceId\"=?");
        // The ::text cast returns the column as PostgreSQL keeps it, so the comparison shows the
        // stored text equals the built text.
        QCOMPARE(scalar(QStringLiteral("SELECT \"JsonVal\"::text FROM \"") + archive + '"' + where, {device}), jsonVal);
        QCOMPARE(scalar(QStringLiteral("SELECT \"JsonErr\"::text FROM \"") + archive + '"' + where, {device}), jsonErr);
        QCOMPARE(scalar(QStringLiteral("SELECT \"JsonVal\"::text FROM \"TechnicalTable%1\"").arg(year) + where, {device}),
                 jsonVal);
        const QString tmpWhere = QStringLiteral(" WHERE \"IdentNum\"=?");
        // Same conversion as rowsOf: 0x00100001 gives "00100001", read as 100001.
        const qint64 identNumber = velk::Convert::intToHex(ident, 8).toLongLong();
        QCOMPARE(scalar(QStringLiteral("SELECT \"JsonVal\"::text FROM \"TmpDevTable\"") + tmpWhere, {identNumber}), jsonVal);
        QCOMPARE(scalar(QStringLiteral("SELECT \"JsonErr\"::text FROM \"TmpDevTable\"") + tmpWhere, {identNumber}), jsonErr);
        // Times with seconds, the unregistered address in its columns.
        QCOMPARE(scalar(QStringLiteral("SELECT to_char(\"ArcDate\", 'YYYY-MM-DD HH24:MI:SS') FROM \"") + archive + '"' + where,
                        {device}),
                 TestRecords::text(t));
        // One concatenation checks all four address columns: the letters, the decimal digits, type
        // 7 and version 1.
        QCOMPARE(scalar(QStringLiteral("SELECT \"ManId\" || '/' || \"IdentNum\" || '/' || \"DevType\" || '/' || \"Ver\" "
                                       "FROM \"TmpDevTable\"") + tmpWhere,
                        {identNumber}),
                 QStringLiteral("QZV/%1/7/1").arg(identNumber));
        // "RecDate" is the time of storing, in UTC.
        const QDateTime rec = TestRecords::utc(
            scalar(QStringLiteral("SELECT to_char(\"RecDate\", 'YYYY-MM-DD HH24:MI:SS') FROM \"") + archive + '"' + where,
                   {device}));
        // An hour of slack for a slow run; a RecDate written in local time would be 14 hours off
        // with the zone set above, and would fail.
        QVERIFY(qAbs(rec.secsTo(QDateTime::currentDateTimeUtc())) < 3600);
    }

    // `duplicate` is the code a second store in an occupied minute must return; archive and
    // unregistered rows expect one value, technical rows another.
    void oneRowPerMinute_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<qint64>("key");
        QTest::addColumn<int>("duplicate");
        // Archive and technical rows share key 200 without conflict because they go to different
        // tables.
        QTest::newRow("archive") << "archive" << qint64(200) << 28;
        QTest::newRow("technical") << "technical" << qint64(200) << 203;
        // Stored as IdentNum 200000.
        QTest::newRow("unregistered") << "tmp" << qint64(0x00200000) << 28;
    }
    void oneRowPerMinute()
    {
        QFETCH(QString, kind);
        QFETCH(qint64, key);
        QFETCH(int, duplicate);
        const QString day = QString::number(year) + QStringLiteral("-06-15 ");
        // The first row of the minute, marked "first" so that later overwrites would show.
        QCOMPARE(store(kind, key, TestRecords::utc(day + "10:15:07"), "first"), quint16(0));
        // Same minute, other seconds: refused, the first row stays as it was.
        QCOMPARE(store(kind, key, TestRecords::utc(day + "10:15:59"), "second"), quint16(duplicate));
        // The exact start of the minute also counts as that minute.
        QCOMPARE(store(kind, key, TestRecords::utc(day + "10:15:00"), "third"), quint16(duplicate));
        // The minutes around it are free.
        QCOMPARE(store(kind, key, TestRecords::utc(day + "10:16:00")), quint16(0));
        QCOMPARE(store(kind, key, TestRecords::utc(day + "10:14:59")), quint16(0));
        // Another day, same clock time.
        QCOMPARE(store(kind, key, TestRecords::utc(QString::number(year) + "-06-16 10:15:07")), quint16(0));
        // Four rows: 10:14, 10:15, 10:16 and the next day's 10:15; the two refused stores added
        // none.
        QCOMPARE(rowsOf(kind, key), 4);
        // Another device (for unregistered rows: another version of the address) in the same minute.
        if (kind == QLatin1String("tmp"))
            QCOMPARE(store(kind, key, TestRecords::utc(day + "10:15:30"), "x", 2), quint16(0));
        else
            QCOMPARE(store(kind, key + 1, TestRecords::utc(day + "10:15:30")), quint16(0));
        // All stored texts of the key are joined; "first" among them shows that the refused stores
        // left the original row unchanged.
        QVERIFY(scalar(kind == QLatin1String("tmp")
                           ? QStringLiteral("SELECT string_agg(\"JsonVal\"::text, '') FROM \"TmpDevTable\" WHERE \"Ver\"=1 AND \"IdentNum\"=?")
                           : QStringLiteral("SELECT string_agg(\"JsonVal\"::text, '') FROM \"") + tableOf(kind, year)
                                 + QStringLiteral("\" WHERE \"DeviceId\"=?"),
                       {kind == QLatin1String("tmp") ? velk::Convert::intToHex(quint32(key), 8).toLongLong() : key})
                    .contains(QLatin1String("first")));
    }

    // The per-minute rule holds within each table, so device 300 can have an archive row and a
    // technical row at 08:00, while a second technical row at 08:00:30 is refused.
    void archiveAndTechnicalShareAMinute()
    {
        const QDateTime t = TestRecords::utc(QStringLiteral("%1-03-01 08:00:00").arg(year));
        QCOMPARE(api->saveArchiveValues(300, t, {TestRecords::reading(1, 1, "1")}, {}), quint16(0));
        QCOMPARE(api->saveTechnicalValues(300, t, {TestRecords::reading(1, 1, "1")}), quint16(0));
        QCOMPARE(api->saveTechnicalValues(300, t.addSecs(30), {TestRecords::reading(1, 1, "2")}), quint16(203));
        // Empty readings still make an archive row (a packet of technical values only).
        QCOMPARE(api->saveArchiveValues(301, t, {}, {}), quint16(0));
        QCOMPARE(scalar(QStringLiteral("SELECT \"JsonVal\"::text FROM \"ArchiveTable%1\" WHERE \"DeviceId\"=301").arg(year)),
                 QStringLiteral("[]"));
    }

    void yearlyTable_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<int>("tableYear");
        QTest::addColumn<QString>("stored");  // "ArcDate"/"TechDate" as stored
        const int y = QDate::currentDate().year();
        // Every case runs for both kinds.
        for (const char *kind : {"archive", "technical"}) {
            QTest::addRow("%s last second of last year", kind)
                << kind << TestRecords::utc(QStringLiteral("%1-12-31 23:59:59").arg(y - 1)) << y - 1
                << QStringLiteral("%1-12-31 23:59:59").arg(y - 1);
            QTest::addRow("%s first second of this year", kind)
                << kind << TestRecords::utc(QStringLiteral("%1-01-01 00:00:00").arg(y)) << y
                << QStringLiteral("%1-01-01 00:00:00").arg(y);
            QTest::addRow("%s next year", kind)
                << kind << TestRecords::utc(QStringLiteral("%1-07-01 12:00:00").arg(y + 1)) << y + 1
                << QStringLiteral("%1-07-01 12:00:00").arg(y + 1);
            // A time given with an offset is stored, and filed, as UTC.
            QTest::addRow("%s offset time of new year's night", kind)
                << kind << QDateTime(QDate(y, 1, 1), QTime(2, 30), Qt::OffsetFromUTC, 3 * 3600) << y - 1
                << QStringLiteral("%1-12-31 23:30:00").arg(y - 1);
        }
    }
    // Each data row gets a fresh device from 401 upward; of the tables for year-1 to year+2, only
    // the expected one may hold the row.
    void yearlyTable()
    {
        QFETCH(QString, kind);
        QFETCH(QDateTime, time);
        QFETCH(int, tableYear);
        QFETCH(QString, stored);
        static qint64 device = 400;
        ++device;
        QCOMPARE(store(kind, device, time), quint16(0));
        const QString column = kind == QLatin1String("technical") ? QStringLiteral("TechDate") : QStringLiteral("ArcDate");
        for (int y = year - 1; y <= year + 2; ++y) {
            const QString table = tableOf(kind, y);
            QCOMPARE(count(table, QStringLiteral("\"DeviceId\"=?"), {device}), y == tableYear ? 1 : 0);
        }
        // Column and table names are put in with arg because identifiers cannot be bound as
        // values.
        QCOMPARE(scalar(QStringLiteral("SELECT to_char(\"%1\", 'YYYY-MM-DD HH24:MI:SS') FROM \"%2\" WHERE \"DeviceId\"=?")
                            .arg(column, tableOf(kind, tableYear)),
                        {device}),
                 stored);
    }

    void failedQueriesAreCodes()
    {
        // No yearly table for the reading: the duplicate test fails.
        const QDateTime far = TestRecords::utc(QStringLiteral("%1-06-01 00:00:00").arg(year + 5));
        // With no table five years ahead, archive and technical stores each return their own code.
        QCOMPARE(api->saveArchiveValues(500, far, {TestRecords::reading(1, 1, "1")}, {}), quint16(30));
        QCOMPARE(api->saveTechnicalValues(500, far, {TestRecords::reading(1, 1, "1")}), quint16(132));
        // An invalid QDateTime gives the same code as a missing yearly table.
        QCOMPARE(api->saveArchiveValues(500, QDateTime(), {TestRecords::reading(1, 1, "1")}, {}), quint16(30));

        // An insert the database refuses: its code, nothing stored, the connection usable.
        const QString table = QStringLiteral("ArchiveTable%1").arg(year + 1);
        // A check constraint makes the database refuse device 501 in next year's table, while the
        // duplicate lookup still succeeds.
        QVERIFY(exec(QStringLiteral("ALTER TABLE \"%1\" ADD CONSTRAINT no_501 CHECK (\"DeviceId\" <> 501)").arg(table)));
        const QDateTime t = TestRecords::utc(QStringLiteral("%1-02-02 02:02:02").arg(year + 1));
        QCOMPARE(api->saveArchiveValues(501, t, {TestRecords::reading(1, 1, "1")}, {}), quint16(132));
        QCOMPARE(count(table, QStringLiteral("\"DeviceId\"=501")), 0);
        QVERIFY(exec(QStringLiteral("ALTER TABLE \"%1\" DROP CONSTRAINT no_501").arg(table)));
        // With the constraint gone, the same call succeeds: the refused insert left no row in that
        // minute and the connection still works.
        QCOMPARE(api->saveArchiveValues(501, t, {TestRecords::reading(1, 1, "1")}, {}), quint16(0));

        // An address whose digits are not decimal has no "IdentNum".
        QCOMPARE(api->saveTmpDevValues(address(0x1234ABCD), t, {TestRecords::reading(1, 1, "1")}, {}), quint16(132));
        QCOMPARE(count(QStringLiteral("TmpDevTable"), QStringLiteral("\"ArcDate\"=?::timestamp"),
                       {TestRecords::text(t)}),
                 0);
    }

    // A frame on an empty directory with a connection name that was never opened: every call must
    // fail with a code or false and store nothing.
    void noConnection()
    {
        QTemporaryDir other;
        kvel::Api bare;
        bare.server = new kvel::DeviceFrame(other.path(), &bare);
        // No QSqlDatabase was ever added under this name.
        bare.server->connectionName = QStringLiteral("storage_never_opened");
        const QDateTime t = TestRecords::utc(QStringLiteral("%1-06-15 10:15:07").arg(year));
        QCOMPARE(bare.saveArchiveValues(1, t, {}, {}), quint16(22));
        QCOMPARE(bare.saveTechnicalValues(1, t, {}), quint16(22));
        QCOMPARE(bare.saveTmpDevValues(address(1), t, {}, {}), quint16(22));
        QCOMPARE(bare.updateKortanNum(QStringLiteral("12345678"), {1}), false);
    }

    void cleanUpUnregistered_data()
    {
        QTest::addColumn<qint64>("arcAgeSecs");  // reading time before now
        QTest::addColumn<qint64>("recAgeSecs");  // time of storing before now
        QTest::addColumn<bool>("kept");
        // Each case inserts one row with a reading time and a storing time before now; the 30-day
        // limit is tested one minute on either side.
        const qint64 days30 = 30LL * 86400;
        QTest::newRow("one minute inside 30 days") << days30 - 60 << qint64(0) << true;
        QTest::newRow("one minute beyond 30 days") << days30 + 60 << qint64(0) << false;
        QTest::newRow("yesterday") << qint64(86400) << qint64(0) << true;
        QTest::newRow("a year old") << 365LL * 86400 << qint64(0) << false;
        // The reading time counts, not the time of storing.
        QTest::newRow("recent reading stored long ago") << qint64(3600) << 90LL * 86400 << true;
        QTest::newRow("old reading stored now") << days30 + 3600 << qint64(0) << false;
    }
    void cleanUpUnregistered()
    {
        QFETCH(qint64, arcAgeSecs);
        QFETCH(qint64, recAgeSecs);
        QFETCH(bool, kept);
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // The table is emptied first so that the single inserted row is the only one the clean-up
        // can act on.
        QVERIFY(exec(QStringLiteral("DELETE FROM \"TmpDevTable\"")));
        // The row is inserted with SQL because the Api sets RecDate to the time of storing itself.
        QVERIFY(exec(QStringLiteral("INSERT INTO \"TmpDevTable\" (\"ManId\", \"IdentNum\", \"DevType\", \"Ver\", \"ArcDate\", "
                                    "\"RecDate\", \"JsonVal\", \"JsonErr\") VALUES ('QZV', 1, 7, 1, ?::timestamp, "
                                    "?::timestamp, '[]', '[]')"),
                     {TestRecords::text(now.addSecs(-arcAgeSecs)), TestRecords::text(now.addSecs(-recAgeSecs))}));
        api->deleteOldTmpDev();
        // The "true" condition counts every row left.
        QCOMPARE(count(QStringLiteral("TmpDevTable"), QStringLiteral("true")), kept ? 1 : 0);
    }

    void concentratorBinding()
    {
        // Device 601 already exists with a task list that must survive rebinding.
        QVERIFY(exec(QStringLiteral("INSERT INTO \"TaskTable\" (\"DeviceId\", \"KortanNum\", \"JsonTask\") "
                                    "VALUES (601, 'OLD', '[{\"id\":1}]')")));
        QVERIFY(api->updateKortanNum(QStringLiteral("12345678"), {601, 602, 603}));
        // An existing row changes its number only; a new row has an empty task list.
        QCOMPARE(scalar(QStringLiteral("SELECT \"KortanNum\" || ' ' || \"JsonTask\"::text FROM \"TaskTable\" WHERE \"DeviceId\"=601")),
                 QStringLiteral("12345678 [{\"id\":1}]"));
        for (int device : {602, 603})
            QCOMPARE(scalar(QStringLiteral("SELECT \"KortanNum\" || ' ' || \"JsonTask\"::text FROM \"TaskTable\" WHERE \"DeviceId\"=?"),
                            {device}),
                     QStringLiteral("12345678 []"));
        // Binding again rebinds; it never adds a second row.
        QVERIFY(api->updateKortanNum(QStringLiteral("0x1A2B3C"), {602, 601}));
        QCOMPARE(count(QStringLiteral("TaskTable"), QStringLiteral("\"DeviceId\" IN (601, 602, 603)")), 3);
        QCOMPARE(scalar(QStringLiteral("SELECT string_agg(\"KortanNum\", ',' ORDER BY \"DeviceId\") FROM \"TaskTable\" "
                                       "WHERE \"DeviceId\" IN (601, 602, 603)")),
                 QStringLiteral("0x1A2B3C,0x1A2B3C,12345678"));
        // A number is a value, whatever it holds.
        QVERIFY(api->updateKortanNum(QStringLiteral("1'2\"3;--"), {603}));
        QCOMPARE(scalar(QStringLiteral("SELECT \"KortanNum\" FROM \"TaskTable\" WHERE \"DeviceId\"=603")),
                 QStringLiteral("1'2\"3;--"));
        // A statement that fails makes the result false; the other devices are still bound.
        QVERIFY(exec(QStringLiteral("ALTER TABLE \"TaskTable\" ADD CONSTRAINT no_605 CHECK (\"DeviceId\" <> 605)")));
        // 605 is refused while 604 and 606 are still written, so each device is bound by its own
        // statement.
        QVERIFY(!api->updateKortanNum(QStringLiteral("87654321"), {604, 605, 606}));
        QVERIFY(exec(QStringLiteral("ALTER TABLE \"TaskTable\" DROP CONSTRAINT no_605")));
        QCOMPARE(scalar(QStringLiteral("SELECT string_agg(\"DeviceId\"::text || '=' || \"KortanNum\", ',' ORDER BY \"DeviceId\") "
                                       "FROM \"TaskTable\" WHERE \"DeviceId\" BETWEEN 604 AND 606")),
                 QStringLiteral("604=87654321,606=87654321"));
    }

    void concurrentProcesses_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("duplicate");
        // The key goes on the command line as text; an unregistered address is written as
        // letters:digits:type:version.
        QTest::newRow("archive") << "archive" << "700" << 28;
        QTest::newRow("technical") << "technical" << "700" << 203;
        QTest::newRow("unregistered") << "tmp" << "QZV:00700000:7:1" << 28;
    }
    void concurrentProcesses()
    {
        QFETCH(QString, kind);
        QFETCH(QString, key);
        QFETCH(int, duplicate);
        // Eight separate processes store the same reading in the same minute; exactly one must win
        // and the other seven must get the duplicate code.
        const int writers = 8;
        static qint64 barrier = -7000000;
        // Each data row uses its own advisory lock key.
        --barrier;
        // The test holds the barrier; every writer connects, then waits on it,
        // and all of them are let go at once.
        QVERIFY(exec(QStringLiteral("SELECT pg_advisory_lock(?)"), {barrier}));
        const QString time = QStringLiteral("%1-09-09 09:09:09").arg(year);
        std::vector<std::unique_ptr<QProcess>> procs;
        for (int i = 0; i < writers; ++i) {
            // Each writer gets the config directory, the reading, its own value text (w0 to w7)
            // and the lock key.
            procs.emplace_back(new QProcess);
            procs.back()->start(QStringLiteral(BUILD_DIR "/tests/tool_device"),
                                {QStringLiteral("store"), dir.path(), kind, key, time, QStringLiteral("w%1").arg(i), QString::number(barrier)});
        }
        int waiting = 0;
        // Polls every 50 ms, up to 600 times (30 seconds), until eight advisory locks in this
        // database are not granted, meaning every writer has connected and is blocked.
        for (int tries = 0; tries < 600 && waiting < writers; ++tries) {
            QThread::msleep(50);
            waiting = scalar(QStringLiteral("SELECT count(*) FROM pg_locks WHERE locktype='advisory' AND NOT granted "
                                           "AND database=(SELECT oid FROM pg_database WHERE datname=current_database())")).toInt();
        }
        // The unlock comes before the comparison: a failed QCOMPARE returns at once and would
        // leave the writers blocked.
        QVERIFY(exec(QStringLiteral("SELECT pg_advisory_unlock(?)"), {barrier}));
        QCOMPARE(waiting, writers);

        // Maps each code the writers print to how many writers printed it.
        QMap<int, int> codes;
        for (auto &p : procs) {
            QVERIFY(p->waitForFinished(60000));
            QCOMPARE(p->exitCode(), 0);
            // Each writer prints its result code on standard output.
            codes[p->readAllStandardOutput().trimmed().toInt()] += 1;
        }
        QCOMPARE(codes.value(0), 1);
        QCOMPARE(codes.value(duplicate), writers - 1);
        if (kind == QLatin1String("tmp"))
            QCOMPARE(rowsOf(kind, 0x00700000), 1);
        else
            QCOMPARE(rowsOf(kind, key.toLongLong()), 1);
    }
};

// Runs the tests with a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestStorage)
#include "tst_storage.moc"
