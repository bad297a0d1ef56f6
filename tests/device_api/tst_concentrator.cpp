// "devstat", "rssival" and "devadd" end to end: the built device program run as
// a CGI script with a multipart "DATA" part, against the throwaway PostgreSQL;
// what it stores is read back from the tables.
#include <QtTest>
#include <QJsonArray>
#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <vector>

#include <sys/stat.h>

#include "common/cgirun.h"
#include "common/concentrator_packets.h"
#include "common/testdb.h"
#include "common/testfiles.h"
#include "device_env.h"
#include "devval_packets.h"

using devtest::Answer;
using packets::Form;
using packets::Status;

// Registers std::function as a metatype so QTest can carry the packet-changing lambdas in a data
// column.
Q_DECLARE_METATYPE(std::function<void(Status &)>)

namespace {

// Name of the test's own connection to the database. It reads back stored rows and sets up the
// triggers and locks the tests need.
const char *const checkConnection = "concentrator_check";
// Device type of every concentrator registered here and of every status packet statusOf builds.
const quint8 concentratorType = 0x31;

// One table per year: "TechnicalTable" followed by the year's digits.
QString technicalTable(int year)
{
    return QStringLiteral("TechnicalTable%1").arg(year);
}

// Expected JsonVal of a stored status: six objects in a fixed title order, each with edId,
// postfixNum and prefixNum 0 and the value as a string. It has to match the text technicalRows
// reads back character for character.
QString statusJson(const QString &date, const QString &time, const QString &model, const QString &hard,
                   const QString &soft, const QString &status)
{
    const auto value = [](int title, const QString &val) {
        return QStringLiteral("{\"edId\":0,\"postfixNum\":0,\"prefixNum\":0,\"titleId\":%1,\"val\":\"%2\"}")
            .arg(title)
            .arg(val);
    };
    return QLatin1Char('[') + value(24, date) + QLatin1Char(',') + value(25, time) + QLatin1Char(',')
           + value(18, model) + QLatin1Char(',') + value(20, hard) + QLatin1Char(',') + value(19, soft)
           + QLatin1Char(',') + value(22, status) + QLatin1Char(']');
}

} // namespace

class TestConcentrator : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // Throwaway database made in initTestCase; both the main layout and the slow layout name it in
    // their server.cnf.
    QString dbName;
    QString base;
    // The device program of the main layout; run takes it unless another executable is given.
    QString program;
    // newIdent takes a fresh number for every device, so rows left by earlier tests in the same
    // database never match a later test's queries.
    quint32 nextIdent = 40000001;  // decimal; sent as its BCD digits
    int year = 0;                  // the current year: its yearly tables exist

    QSqlDatabase check() const { return QSqlDatabase::database(QLatin1String(checkConnection)); }
    QVariant scalar(const QString &sql, const QVariantList &values = {}) { return TestDb::scalar(check(), sql, values); }
    bool exec(const QString &sql, const QVariantList &values = {}) { return TestDb::exec(check(), sql, values); }
    // Runs a prepared query with positional values and returns its first column as strings. A
    // failed exec yields the error text as the only element, so a QCOMPARE against the expected
    // rows prints the error.
    QStringList rows(const QString &sql, const QVariantList &values = {})
    {
        QSqlQuery q(check());
        q.prepare(sql);
        for (const QVariant &v : values)
            q.addBindValue(v);
        QStringList out;
        if (!q.exec())
            out << q.lastError().text();
        while (q.next())
            out << q.value(0).toString();
        return out;
    }

    // Posts to the main layout, or to another one such as the impatient layout when exe is given.
    Answer run(const Form &form, const QString &exe = QString())
    {
        return devtest::postForm(exe.isEmpty() ? program : exe, form);
    }
    // withData is handed to packets::commandForm; the "no DATA" rows pass false.
    Answer post(const QByteArray &cmd, const QByteArray &data, bool withData = true)
    {
        return run(packets::commandForm(cmd, data, withData));
    }

    // The next decimal number read again as hexadecimal, so its digits become BCD nibbles:
    // 40000001 turns into 0x40000001.
    quint32 newIdent() { return QString::number(nextIdent++).toUInt(nullptr, 16); }
    // Inverse of newIdent: 0x40000001 printed in hex is "40000001", which is read back as the
    // decimal 40000001. The queries match IdentNum against this value.
    static qint64 identNumber(quint32 bcd) { return QString::number(bcd, 16).toLongLong(); }
    // Stores version 1, the same version addressOf puts into the packet address. Returns the new
    // row's id.
    qint64 registerDevice(quint32 ident, quint8 devType = 7, const QString &man = QStringLiteral("QZV"))
    {
        return TestDb::insert(check(),
                              "INSERT INTO \"DeviceTable\" (\"DevType\", \"ManId\", \"IdentNum\", \"Ver\", \"ModelId\") "
                              "VALUES (?, ?, ?, 1, 7)",
                              {int(devType), man, identNumber(ident)});
    }
    int deviceCount(quint32 ident, quint8 devType = 7)
    {
        return scalar("SELECT count(*) FROM \"DeviceTable\" WHERE \"IdentNum\"=? AND \"DevType\"=?",
                      {identNumber(ident), int(devType)})
            .toInt();
    }
    // Manufacturer QZV and version 1, matching what registerDevice writes.
    static QByteArray addressOf(quint32 ident, quint8 devType = 7) { return packets::address("QZV", ident, 1, devType); }

    // "TechDate | JsonVal" of a device's technical rows in `y`, oldest first.
    QStringList technicalRows(qint64 deviceId, int y)
    {
        // Ordering by TechDate and then Id gives a fixed order even when two rows share a date.
        return rows("SELECT to_char(\"TechDate\", 'YYYY-MM-DD HH24:MI:SS') || ' | ' || \"JsonVal\"::text FROM \""
                        + technicalTable(y) + "\" WHERE \"DeviceId\"=? ORDER BY \"TechDate\", \"Id\"",
                    {deviceId});
    }
    // A concentrator's status packet dated `time`, for a registered concentrator.
    Status statusOf(quint32 ident, const QDateTime &time)
    {
        // Sets only date, time, number and type. Model, versions, status, length and CRC keep
        // Status's defaults unless a test changes them.
        Status s;
        s.identBcd = ident;
        s.devType = concentratorType;
        s.day = quint8(time.date().day());
        s.month = quint8(time.date().month());
        s.year = quint16(time.date().year());
        s.hour = quint8(time.time().hour());
        s.minute = quint8(time.time().minute());
        s.second = quint8(time.time().second());
        return s;
    }

    // "WatchDate | JsonVal" of the signal blocks whose first byte is `tag`, in order.
    QStringList watchRows(quint8 tag)
    {
        // Rows are picked by the first element of the stored array, which is the block's first
        // byte as blockJson shows. Each test tags its blocks with a byte of its own.
        return rows("SELECT to_char(\"WatchDate\", 'YYYY-MM-DD HH24:MI:SS') || ' | ' || \"JsonVal\"::text FROM "
                    "\"WatchTable\" WHERE (\"JsonVal\"->>0)::int=? ORDER BY \"Id\"",
                    {int(tag)});
    }
    // Bytes as a JSON array of unsigned decimals: bytes 41 FF give [65,255], the form a block has
    // in WatchTable.JsonVal.
    static QString blockJson(const QByteArray &block)
    {
        QStringList numbers;
        for (const char c : block)
            numbers << QString::number(quint8(c));
        return QLatin1Char('[') + numbers.join(QLatin1Char(',')) + QLatin1Char(']');
    }
    int tmpCount(quint32 ident)
    {
        return scalar("SELECT count(*) FROM \"TmpDevTable\" WHERE \"IdentNum\"=?", {identNumber(ident)}).toInt();
    }

    // The lines the request left in its log file, whatever the time tags.
    QStringList logLinesSince(const QStringList &before)
    {
        QStringList lines;
        // Only log files that were absent from before are read; before is the list taken just
        // ahead of the request.
        for (const QString &file : TestFiles::logFiles(base + "/work/log")) {
            if (before.contains(file))
                continue;
            QFile f(file);
            if (f.open(QIODevice::ReadOnly))
                lines += QString::fromUtf8(f.readAll()).split('\n');
        }
        for (QString &line : lines)
            line = line.mid(QStringLiteral("[HH:mm:ss.zzz]").size());  // the time tag
        return lines;
    }

    // The per-entry code texts from a devadd answer's data array; empty when the answer has no
    // such array.
    static QStringList codesOf(const Answer &a)
    {
        QStringList codes;
        for (const QJsonValue &v : a.json.value("data").toArray())
            codes << v.toString();
        return codes;
    }
    static void expectOk(const Answer &a)
    {
        QVERIFY2(a.finished, a.raw.constData());
        QCOMPARE(a.type(), QStringLiteral("OK"));
        QCOMPARE(a.code(), 0);
        QVERIFY2(a.text().startsWith("<DateTime>"), qPrintable(a.text()));
    }
    // An error must carry no data array. devaddRefused relies on this to tell a refusal of the
    // whole command from per-entry codes.
    static void expectError(const Answer &a, int code)
    {
        QVERIFY2(a.finished, a.raw.constData());
        QCOMPARE(a.type(), QStringLiteral("ERROR"));
        QCOMPARE(a.code(), code);
        QVERIFY(!a.json.contains("data"));
    }

    // A layout of the programs whose statements give up after one second.
    QString impatientProgram() { return devtest::impatientProgram(dir.path() + QStringLiteral("/slow"), dbName); }

private slots:
    // The order matters. The database must exist before the programs are laid out with its name,
    // and the check connection must be open before the first request.
    void initTestCase()
    {
        QVERIFY(TestDb::available());
        QVERIFY(dir.isValid());
        // QTemporaryDir creates its directory readable by the owner only; 0755 opens it to other
        // users.
        QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);
        dbName = TestDb::create(QStringLiteral("concentrator"));
        QVERIFY(!dbName.isEmpty());
        base = dir.path() + QStringLiteral("/main");
        // The main layout logs with dbg on, so devstatStored can follow the program's checks in
        // its log.
        QVERIFY(devtest::layoutPrograms(base, devtest::serverCnf(dbName, "log=true\ndbg=true\n"), dbName));
        program = base + QStringLiteral("/app/bin/device_api");
        QVERIFY(TestDb::open(dbName, QLatin1String(checkConnection)).isOpen());
        // The first request creates the schema.
        expectError(post("devstat", QByteArray(3, '\x01')), 161);
        // Read after the schema exists; packets dated in this year land in a yearly table that is
        // there.
        year = QDate::currentDate().year();
    }

    void cleanupTestCase()
    {
        check().close();
        QSqlDatabase::removeDatabase(QLatin1String(checkConnection));
    }

    // ---- devstat ---------------------------------------------------------------

    void devstatCheckOrder_data()
    {
        QTest::addColumn<bool>("withData");
        QTest::addColumn<bool>("registered");
        QTest::addColumn<std::function<void(Status &)>>("change");
        QTest::addColumn<int>("code");
        // Leaves the valid packet as it is, for the rows where only the form or the registration
        // is wrong.
        const auto none = [](Status &) {};
        QTest::newRow("no DATA") << false << true << std::function<void(Status &)>(none) << 156;
        // 0xFFFF is only a marker: devstatCheckOrder puts the length back to 22 and sends just the
        // first 25 bytes.
        QTest::newRow("25 bytes") << true << true << std::function<void(Status &)>([](Status &s) {
            s.length = 0xFFFF;  // marks the cut below
        }) << 161;
        // Declared length 21 with a wrong CRC answers 161, the same code as the cut packet. So the
        // length is checked before the CRC.
        QTest::newRow("length 21 before CRC") << true << true << std::function<void(Status &)>([](Status &s) {
            s.length = 21;
            s.crc = packets::Crc::Wrong;
        }) << 161;
        // A wrong CRC together with day 32 answers 162, so the CRC comes before the date. The
        // following rows show that 158 belongs to the date and time.
        QTest::newRow("CRC before date") << true << true << std::function<void(Status &)>([](Status &s) {
            s.crc = packets::Crc::Wrong;
            s.day = 32;
        }) << 162;
        QTest::newRow("date before model") << true << true << std::function<void(Status &)>([](Status &s) {
            s.day = 31;
            s.month = 2;
            s.model = 4;
        }) << 158;
        QTest::newRow("hour 24") << true << true << std::function<void(Status &)>([](Status &s) { s.hour = 24; })
                                 << 158;
        QTest::newRow("year 999") << true << true << std::function<void(Status &)>([](Status &s) { s.year = 999; })
                                  << 158;
        // Lower-case letters in the manufacturer. Model 4 answers 159, so the model is checked
        // first.
        QTest::newRow("model before manufacturer") << true << true << std::function<void(Status &)>([](Status &s) {
            s.model = 4;
            s.man = "qzv";
        }) << 159;
        // 0x4000000C holds the nibble C, which is not a BCD digit. Together with the manufacturer
        // "Q7V" the answer is 14, so the manufacturer is checked before the number.
        QTest::newRow("manufacturer before number") << true << true << std::function<void(Status &)>([](Status &s) {
            s.man = "Q7V";
            s.identBcd = 0x4000000C;
        }) << 14;
        QTest::newRow("number before status") << true << true << std::function<void(Status &)>([](Status &s) {
            s.identBcd = 0x4000000C;
            s.status = 9;
        }) << 15;
        // Status 9 alone answers 160. That makes 15 in the row before the number's code.
        QTest::newRow("status 9") << true << true << std::function<void(Status &)>([](Status &s) { s.status = 9; })
                                  << 160;
        // A valid packet from a concentrator that is not in DeviceTable.
        QTest::newRow("concentrator not registered") << true << false << std::function<void(Status &)>(none) << 27;
    }
    // Each packet is wrong in two ways: the first check in order answers.
    // Nothing is stored for any of them.
    void devstatCheckOrder()
    {
        QFETCH(bool, withData);
        QFETCH(bool, registered);
        QFETCH(std::function<void(Status &)>, change);
        QFETCH(int, code);
        const quint32 ident = newIdent();
        if (registered)
            registerDevice(ident, concentratorType);
        // Counts the whole yearly table, so any row stored for any device fails the check after
        // the post.
        const int before = scalar("SELECT count(*) FROM \"" + technicalTable(year) + "\"").toInt();
        Status s = statusOf(ident, QDateTime(QDate(year, 1, 2), QTime(3, 4, 5), Qt::UTC));
        change(s);
        // The cut row keeps a declared length of 22 but sends only 25 bytes; the 0xFFFF marker
        // itself never reaches the bytes.
        const bool cut = s.length == 0xFFFF;
        if (cut)
            s.length = 22;
        const QByteArray data = cut ? s.bytes().left(25) : s.bytes();
        expectError(post("devstat", data, withData), code);
        QCOMPARE(scalar("SELECT count(*) FROM \"" + technicalTable(year) + "\"").toInt(), before);
    }

    void devstatStored()
    {
        const quint32 ident = newIdent();
        const qint64 id = registerDevice(ident, concentratorType);
        // The concentrator's clock, far from the server's: stored as written.
        const QDateTime clock(QDate(year, 1, 2), QTime(3, 4, 5), Qt::UTC);
        Status s = statusOf(ident, clock);
        // 0x0201 is expected as the text "0201" in both the stored JSON and the log.
        s.hardVer = 0x0201;  // bytes 01 02
        s.softVer = 0x1A0B;
        s.model = 1;
        s.status = 2;
        // Listed before the request, so logLinesSince reads only the files the request creates.
        const QStringList logsBefore = TestFiles::logFiles(base + "/work/log");
        expectOk(post("devstat", s.bytes()));
        // The stored date (dd.MM.yyyy) and time come from the packet's clock.
        const QString date = clock.toString("dd.MM.yyyy");
        const QString first = QString::number(year) + "-01-02 03:04:05 | "
                              + statusJson(date, "03:04:05", "Kortan_E", "0201", "1A0B", "POWER_OFF");
        QCOMPARE(technicalRows(id, year), QStringList{first});

        // The log follows the checks; the number is its BCD value in decimal.
        const QStringList lines = logLinesSince(logsBefore);
        const QStringList expected{"[inf]    Date: " + date,
                                   "[inf]    Time: 03:04:05",
                                   "[inf]    Dev: Kortan_E",
                                   "[inf]    wmbManId: QZV",
                                   "[inf]    wmbIdentNum: " + QString::number(ident).rightJustified(8, '0'),
                                   "[inf]    wmbVer: 0x01",
                                   "[inf]    HardVer: 0201",
                                   "[inf]    SoftVer: 1A0B",
                                   "[inf]    Status: POWER_OFF",
                                   QString::fromUtf8("[inf]    Проверка наличия устройства в БД."),
                                   QString::fromUtf8("[inf]    Данные успешно сохранены.")};
        // The expected lines must appear in order, with other lines allowed in between. at stops
        // at the first expected line that is not found, and the message shows that line above the
        // whole log.
        int at = 0;
        for (const QString &line : lines)
            if (at < expected.size() && line == expected.at(at))
                ++at;
        QVERIFY2(at == expected.size(), qPrintable(expected.value(at) + "\n---\n" + lines.join('\n')));

        // A second status in the same minute is refused; the first stays.
        Status again = statusOf(ident, clock.addSecs(40));
        // 40 seconds later is 03:04:45, still the same minute, so the status is refused with 203.
        expectError(post("devstat", again.bytes()), 203);
        QCOMPARE(technicalRows(id, year), QStringList{first});

        // The next minute: CRC low byte first, a 27th byte, the highest model and event.
        Status next = statusOf(ident, clock.addSecs(60));
        // The CRC with its low byte first is accepted as well.
        next.crc = packets::Crc::LsbFirst;
        next.model = 3;
        next.status = 8;
        next.hardVer = 0xFFFF;
        next.softVer = 0x0000;
        // The byte after the 26-byte packet is ignored: the stored row holds only the packet's
        // fields.
        expectOk(post("devstat", next.bytes() + '\x99'));
        // Model 3 and status 8 are expected as "Kortan_D.E" and "RESTART_IrDA".
        QCOMPARE(technicalRows(id, year),
                 QStringList({first, QString::number(year) + "-01-02 03:05:05 | "
                                         + statusJson(date, "03:05:05", "Kortan_D.E", "FFFF", "0000",
                                                      "RESTART_IrDA")}));

        // A year without its yearly table: the duplicate test fails.
        Status old = statusOf(ident, QDateTime(QDate(year - 5, 6, 7), QTime(8, 9, 10), Qt::UTC));
        // Five years back there is no yearly table, so the duplicate lookup fails with 132 and the
        // current year keeps its two rows.
        expectError(post("devstat", old.bytes()), 132);
        QCOMPARE(technicalRows(id, year).size(), 2);
    }

    // ---- rssival ---------------------------------------------------------------

    void rssivalRefused_data()
    {
        QTest::addColumn<bool>("withData");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("code");
        QTest::newRow("no DATA") << false << 0 << 156;
        // An empty byte part is no parameter at all.
        QTest::newRow("empty part") << true << 0 << 156;
        // One byte short of a 20-byte block; the 45-byte test below holds two blocks and 5 spare
        // bytes.
        QTest::newRow("19 bytes") << true << 19 << 161;
    }
    void rssivalRefused()
    {
        QFETCH(bool, withData);
        QFETCH(int, size);
        QFETCH(int, code);
        const int before = scalar("SELECT count(*) FROM \"WatchTable\"").toInt();
        expectError(post("rssival", QByteArray(size, '\x21'), withData), code);
        QCOMPARE(scalar("SELECT count(*) FROM \"WatchTable\"").toInt(), before);
    }

    // 45 bytes: two blocks kept as they are, the five left over dropped.
    void rssivalWholeAndPartialBlocks()
    {
        const quint32 a = newIdent();
        const quint32 b = newIdent();
        registerDevice(a);
        // Device type 6, so the second block's address differs in type as well as in its tag.
        registerDevice(b, 6);
        const QByteArray blockA = packets::signalBlock(addressOf(a), 0x41);
        const QByteArray blockB = packets::signalBlock(addressOf(b, 6), 0x42);
        // before is cut to whole seconds because WatchDate is read back at seconds precision;
        // after needs no cut to bound a truncated time.
        const QDateTime before = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC);
        expectOk(post("rssival", blockA + blockB + QByteArray(5, '\x43')));
        const QDateTime after = QDateTime::currentDateTimeUtc();
        const QStringList a41 = watchRows(0x41);
        const QStringList b42 = watchRows(0x42);
        QCOMPARE(a41.size(), 1);
        QCOMPARE(b42.size(), 1);
        // The five 0x43 bytes make no block, so nothing is stored for them.
        QCOMPARE(watchRows(0x43), QStringList());
        QCOMPARE(a41.first().section(" | ", 1), blockJson(blockA));
        QCOMPARE(b42.first().section(" | ", 1), blockJson(blockB));
        // Stored when handled, in UTC.
        for (const QString &row : a41 + b42) {
            // to_char gives the stored time without a zone; read as UTC it has to lie between
            // before and after.
            const QDateTime t = QDateTime::fromString(row.section(" | ", 0, 0), "yyyy-MM-dd HH:mm:ss");
            const QDateTime utc(t.date(), t.time(), Qt::UTC);
            QVERIFY2(utc >= before && utc <= after, qPrintable(row));
        }
        // Registered meters are not noted as unknown.
        QCOMPARE(tmpCount(a), 0);
        QCOMPARE(tmpCount(b), 0);
    }

    // A meter the system does not know is kept among the unregistered devices,
    // dated when its block was handled, without readings; a block whose
    // address does not parse is kept in "WatchTable" only.
    void rssivalUnregisteredKept()
    {
        const quint32 unknown = newIdent();
        // The nibble F is not a BCD digit, so this address does not parse.
        const quint32 badNumber = 0x4000000F;
        const QByteArray blockU = packets::signalBlock(addressOf(unknown), 0x51);
        const QByteArray blockBad = packets::signalBlock(addressOf(badNumber), 0x52);
        // "@@@" gives letters of value 0 in packets::address, so this address does not parse
        // either.
        const QByteArray blockNoMan = packets::signalBlock(packets::address("@@@", newIdent(), 1, 7), 0x53);
        const int tmpBefore = scalar("SELECT count(*) FROM \"TmpDevTable\"").toInt();
        expectOk(post("rssival", blockU + blockBad + blockNoMan));
        QCOMPARE(watchRows(0x52).size(), 1);
        QCOMPARE(watchRows(0x53).size(), 1);
        const QStringList kept = watchRows(0x51);
        QCOMPARE(kept.size(), 1);
        // The unregistered row takes manufacturer, type and version from the address and the time
        // of its WatchTable row. Its reading and error arrays are empty.
        QCOMPARE(rows("SELECT \"ManId\" || '/' || \"DevType\" || '/' || \"Ver\" || ' | ' || "
                      "to_char(\"ArcDate\", 'YYYY-MM-DD HH24:MI:SS') || ' | ' || \"JsonVal\"::text || ' | ' || "
                      "\"JsonErr\"::text FROM \"TmpDevTable\" WHERE \"IdentNum\"=?",
                      {identNumber(unknown)}),
                 QStringList{"QZV/7/1 | " + kept.first().section(" | ", 0, 0) + " | [] | []"});
        // Only the unknown meter adds a row; the two addresses that do not parse add none.
        QCOMPARE(scalar("SELECT count(*) FROM \"TmpDevTable\"").toInt(), tmpBefore + 1);

        // Once more: kept again in "WatchTable"; a second unregistered row only
        // in another minute (the same minute's duplicate is only logged).
        expectOk(post("rssival", blockU));
        QCOMPARE(watchRows(0x51).size(), 2);
        // Tag 0x51 is 81 in decimal. A second unregistered row appears only in a new minute, so
        // the two posts give one row if they fell in the same minute and two otherwise.
        const int minutes = scalar("SELECT count(DISTINCT date_trunc('minute', \"WatchDate\")) FROM \"WatchTable\" "
                                   "WHERE (\"JsonVal\"->>0)::int=81")
                                .toInt();
        QCOMPARE(tmpCount(unknown), minutes);
    }

    // Each block is a transaction of its own: a block the database refuses ends
    // the command with 132, the blocks before it stay stored.
    void rssivalBlockTransactions()
    {
        const quint32 unknown = newIdent();
        const QByteArray first = packets::signalBlock(addressOf(unknown), 0x61);
        // Tag 0xEE is 238, the value the trigger below refuses.
        const QByteArray refused = packets::signalBlock(addressOf(newIdent()), 0xEE);
        const QByteArray third = packets::signalBlock(addressOf(newIdent()), 0x62);
        // The trigger goes through the check connection and is dropped right after the post,
        // before any check that could end the test early.
        QVERIFY(exec("CREATE FUNCTION refuse_watch() RETURNS trigger LANGUAGE plpgsql AS "
                     "$$BEGIN IF (NEW.\"JsonVal\"->>0)::int = 238 THEN RAISE EXCEPTION 'refused'; END IF; "
                     "RETURN NEW; END$$"));
        QVERIFY(exec("CREATE TRIGGER refuse BEFORE INSERT ON \"WatchTable\" FOR EACH ROW EXECUTE FUNCTION refuse_watch()"));
        const Answer a = post("rssival", first + refused + third);
        QVERIFY(exec("DROP TRIGGER refuse ON \"WatchTable\""));
        expectError(a, 132);
        QCOMPARE(watchRows(0x61).size(), 1);
        // The first block's unregistered row stays, so it was committed with its own block before
        // the refusal.
        QCOMPARE(tmpCount(unknown), 1);
        QCOMPARE(watchRows(0xEE), QStringList());
        // The block after the refused one is not stored.
        QCOMPARE(watchRows(0x62), QStringList());
    }

    // ---- devadd ----------------------------------------------------------------

    void devaddRefused_data()
    {
        QTest::addColumn<bool>("withData");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("code");
        QTest::newRow("no DATA") << false << 0 << 156;
        // One byte short of an 8-byte address.
        QTest::newRow("7 bytes") << true << 7 << 161;
    }
    // Refused as a whole: no code array.
    void devaddRefused()
    {
        QFETCH(bool, withData);
        QFETCH(int, size);
        QFETCH(int, code);
        // Sends the first size bytes of a valid address; with size 0 and no DATA nothing is sent.
        expectError(post("devadd", addressOf(newIdent()).left(size), withData), code);
    }

    // One code text per entry, in order; OK whatever they are.
    void devaddCodes()
    {
        const quint32 fresh = newIdent();
        const quint32 known = newIdent();
        const quint32 other = newIdent();
        registerDevice(known);
        // In order: a new address, the same address again, a manufacturer "@@@", a number with the
        // nibble A, a registered meter, a new meter of type 2, and a 4-byte rest.
        const QByteArray data = addressOf(fresh) + addressOf(fresh) + packets::address("@@@", newIdent(), 1, 7)
                                + addressOf(0x4000001A) + addressOf(known) + addressOf(other, 2)
                                + addressOf(newIdent()).left(4);
        const Answer a = post("devadd", data);
        expectOk(a);
        // The repeated address answers "6B" like the registered one, so an address added earlier
        // in the same request is found. 0E and 0F are 14 and 15, the manufacturer and number codes
        // devstat answers.
        QCOMPARE(codesOf(a), QStringList({"00", "6B", "0E", "0F", "6B", "00", "A1"}));
        // Added devices get model 0 and connect type 0. The registered meter keeps a single row.
        QCOMPARE(rows("SELECT \"ManId\" || '/' || \"IdentNum\" || '/' || \"Ver\" || '/' || \"DevType\" || '/' || "
                      "\"ModelId\" || '/' || \"ConnectType\" FROM \"DeviceTable\" WHERE \"IdentNum\" IN (?, ?) "
                      "ORDER BY \"Id\"",
                      {identNumber(fresh), identNumber(other)}),
                 QStringList({QStringLiteral("QZV/%1/1/7/0/0").arg(identNumber(fresh)),
                              QStringLiteral("QZV/%1/1/2/0/0").arg(identNumber(other))}));
        QCOMPARE(deviceCount(known), 1);
    }

    // 20 bytes of new addresses: two added, the 4-byte rest is an entry of its own.
    void devaddShortRest()
    {
        const quint32 a = newIdent();
        const quint32 b = newIdent();
        // 8 + 8 + 4 = 20 bytes. The rest answers "A1", which is 161, the short-data code of the
        // other commands.
        const Answer answer = post("devadd", addressOf(a) + addressOf(b) + addressOf(newIdent()).left(4));
        expectOk(answer);
        QCOMPARE(codesOf(answer), QStringList({"00", "00", "A1"}));
        QCOMPARE(deviceCount(a), 1);
        QCOMPARE(deviceCount(b), 1);
    }

    // A lookup that fails answers its code for the entry (26: "1A"), an insert
    // the database refuses 109 ("6D"); the walk goes on after both.
    void devaddLookupAndInsertFailures()
    {
        // A layout with query_timeout=1, so a blocked statement gives up after a second.
        const QString impatient = impatientProgram();
        QVERIFY(!impatient.isEmpty());
        const quint32 stalled = newIdent();
        // The device table locked elsewhere: the lookup waits past the time-out.
        QVERIFY(check().transaction());
        QVERIFY(exec("LOCK TABLE \"DeviceTable\" IN ACCESS EXCLUSIVE MODE"));
        const Answer a = run(packets::commandForm("devadd", addressOf(stalled)), impatient);
        QVERIFY(check().rollback());
        expectOk(a);
        QCOMPARE(codesOf(a), QStringList{"1A"});
        QCOMPARE(deviceCount(stalled), 0);

        const quint32 refused = newIdent();
        const quint32 next = newIdent();
        // Refuses inserts with manufacturer ZZZ only, so the next address in the same request goes
        // in.
        QVERIFY(exec("CREATE FUNCTION refuse_device() RETURNS trigger LANGUAGE plpgsql AS "
                     "$$BEGIN IF NEW.\"ManId\" = 'ZZZ' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END$$"));
        QVERIFY(exec("CREATE TRIGGER refuse BEFORE INSERT ON \"DeviceTable\" FOR EACH ROW EXECUTE FUNCTION refuse_device()"));
        const Answer b = post("devadd", packets::address("ZZZ", refused, 1, 7) + addressOf(next));
        QVERIFY(exec("DROP TRIGGER refuse ON \"DeviceTable\""));
        expectOk(b);
        QCOMPARE(codesOf(b), QStringList({"6D", "00"}));
        QCOMPARE(scalar("SELECT count(*) FROM \"DeviceTable\" WHERE \"IdentNum\"=?", {identNumber(refused)}).toInt(), 0);
        QCOMPARE(deviceCount(next), 1);
    }

    // Several concentrators announce the same new meters at once, half of them
    // in the opposite order so that they meet on the way: each meter is added
    // once, by one of them; every other one finds it.
    void devaddConcurrentRegistrations()
    {
        const int processes = 8;
        const int meters = 30;
        QList<quint32> idents;
        QByteArray forward;
        QByteArray backward;
        for (int i = 0; i < meters; ++i) {
            idents << newIdent();
            forward += addressOf(idents.last());
            // prepend builds the same addresses in reverse order.
            backward.prepend(addressOf(idents.last()));
        }
        std::vector<std::unique_ptr<QProcess>> running;
        for (int i = 0; i < processes; ++i) {
            // Odd-numbered processes send the reverse order, even ones the forward order. All are
            // started before any answer is collected, so they run together.
            running.push_back(devtest::startForm(program, packets::commandForm("devadd", i % 2 ? backward : forward)));
            QVERIFY(running.back());
        }
        QMap<quint32, QStringList> codes;  // per meter, of every process
        for (int i = 0; i < processes; ++i) {
            const Answer a = devtest::answerOf(CgiRun::finish(*running.at(i)));
            expectOk(a);
            const QStringList answer = codesOf(a);
            QCOMPARE(answer.size(), meters);
            // Maps each answer position back to its meter: for a reverse-order process with 30
            // meters, entry 0 belongs to idents[29].
            for (int entry = 0; entry < meters; ++entry)
                codes[idents.at(i % 2 ? meters - 1 - entry : entry)] << answer.at(entry);
        }
        for (const quint32 ident : qAsConst(idents)) {
            // With 8 processes every meter has exactly one "00" and seven "6B".
            QCOMPARE(codes.value(ident).count("00"), 1);
            QCOMPARE(codes.value(ident).count("6B"), processes - 1);
            QCOMPARE(deviceCount(ident), 1);
        }
    }

    // The lookup waits for the address's lock: a meter registered while the
    // lock was held elsewhere is found, not added a second time.
    void devaddLookupUnderTheAddressLock()
    {
        const quint32 ident = newIdent();
        // Manufacturer word packed as packets::address packs it: each letter minus 64 in five
        // bits.
        const quint16 man = quint16((('Q' - 64) << 10) | (('Z' - 64) << 5) | ('V' - 64));
        // Manufacturer word in bits 48-63, type 7 in bits 40-47, version 1 in bits 32-39, and the
        // BCD number in the low 32 bits; ident 0x40000001 fills bits 0-31 with 0x40000001.
        const qint64 key = qint64(quint64(quint32(man) << 16 | 7u << 8 | 1u) << 32 | ident);
        QVERIFY(exec("SELECT pg_advisory_lock(?)", {key}));
        // Releases the lock if a QVERIFY ends the test early; it is dismissed before the explicit
        // unlock below.
        auto unlock = qScopeGuard([&] { exec("SELECT pg_advisory_unlock(?)", {key}); });
        auto process = devtest::startForm(program, packets::commandForm("devadd", addressOf(ident)));
        QVERIFY(process);
        // Until the program waits for the lock (bounded: it must come to it).
        bool waiting = false;
        // Polls up to 600 times, 50 ms apart, for one ungranted advisory lock. PostgreSQL lists a
        // bigint key split in two, with the high 32 bits in classid and the low 32 bits in objid.
        for (int i = 0; i < 600 && !waiting; ++i) {
            waiting = scalar("SELECT count(*) FROM pg_locks WHERE locktype='advisory' AND NOT granted "
                             "AND objid::bigint=? AND classid::bigint=?",
                             {qint64(quint32(key)), qint64(quint64(key) >> 32)})
                          .toInt()
                      == 1;
            if (!waiting)
                QTest::qWait(50);
        }
        QVERIFY(waiting);
        // Registered while the program waits, so once the lock is released its lookup finds the
        // meter and answers 6B.
        registerDevice(ident);
        unlock.dismiss();
        QVERIFY(exec("SELECT pg_advisory_unlock(?)", {key}));
        const Answer a = devtest::answerOf(CgiRun::finish(*process));
        expectOk(a);
        QCOMPARE(codesOf(a), QStringList{"6B"});
        QCOMPARE(deviceCount(ident), 1);
    }
};

// Runs the tests under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestConcentrator)
#include "tst_concentrator.moc"
