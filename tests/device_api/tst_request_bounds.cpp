// The bounds of one request, end to end: the blocks, entries or uplinks a device
// command takes ("max_blocks"), the data records their blocks may hold
// ("max_records"), the body sizes and parameter counts of both programs, and
// lighttpd's own bound in front of them. A request over a bound is refused whole
// before anything of it is stored.
#include <QtTest>
#include <QDir>
#include <QJsonArray>
#include <QFile>
#include <QProcess>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <sys/stat.h>

#include "common/cgirun.h"
#include "common/concentrator_packets.h"
#include "common/lora_builders.h"
#include "common/testdb.h"
#include "common/testfiles.h"
#include "common/webserver.h"
#include "device_env.h"
#include "devval_packets.h"

using devtest::Answer;
using Env = QMap<QString, QString>;

namespace {

// Connection used only for reading back and seeding rows.
const char *const checkConnection = "bounds_check";
// 16 MiB + 64 KiB = 16842752 bytes, the device program's bound for a multipart body. The "2 GiB
// announced" row expects this bound in its log line.
const qint64 deviceBodyBound = 16 * 1024 * 1024 + 64 * 1024;
// 1 MiB. It is the subscriber program's body bound, and the device program's bound for url-encoded
// and JSON bodies and JSON parts.
const qint64 subscriberBodyBound = 1024 * 1024;

// Rows a request may leave behind in the tables its commands write.
const char *const footprintSql =
    "SELECT (SELECT count(*) FROM \"TmpDevTable\") + (SELECT count(*) FROM \"WatchTable\")"
    " + (SELECT count(*) FROM \"DeviceTable\")";

// `count` readings of meters not registered, one block each, dated now.
QByteArray devvalBlocks(int count, quint32 firstIdentBcd)
{
    QByteArray data;
    // Built once, so every block carries the same date and volume.
    const QByteArray records = packets::dateTimeRecord(QDateTime::currentDateTimeUtc()) + packets::volumeRecord(1234);
    // Adding to the BCD ident stays valid BCD only while the last digit does not pass 9. The
    // callers start at …01, …11 or …21 with at most four blocks.
    for (int i = 0; i < count; ++i)
        data += packets::block(packets::address("QZV", firstIdentBcd + quint32(i), 1, 7), records);
    return data;
}

// `count` uplinks of a DevEUI that names no device.
QByteArray uplinks(int count)
{
    QByteArray data;
    for (int i = 0; i < count; ++i)
        data += lora::uplink(0x0011223344556677ull, QByteArray("\x01\x02\x03", 3), QDateTime::currentDateTimeUtc());
    return data;
}

// A DevEUI whose model reads its payloads as wireless M-Bus records (format 1).
const quint64 recordsEui = 0x70B3D50000A0B0C0ull;

// A volume of one byte: the shortest record.
const QByteArray shortestRecord("\x01\x13\x07", 3);

// Blocks of meters not registered, dated now, each with `volumes` volume
// records and `shortest` records of one byte after its date record.
QByteArray recordBlocks(quint32 firstIdentBcd, const QList<QPair<int, int>> &volumesAndShortest)
{
    // Each pair in the list makes one block, with the next ident.
    QByteArray data;
    quint32 ident = firstIdentBcd;
    for (const auto &counts : volumesAndShortest)
        data += packets::block(packets::address("QZV", ident++, 1, 7),
                               packets::dateTimeRecord(QDateTime::currentDateTimeUtc())
                                   + packets::volumeRecord(1234).repeated(counts.first)
                                   + shortestRecord.repeated(counts.second));
    return data;
}

// Uplinks of the records DevEUI, a minute apart from `minutesBack` on, with
// `volumes` volume records and `shortest` records of one byte each.
QByteArray recordUplinks(int minutesBack, const QList<QPair<int, int>> &volumesAndShortest)
{
    QByteArray data;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (const auto &counts : volumesAndShortest)
        data += lora::uplink(recordsEui,
                             packets::volumeRecord(1234).repeated(counts.first)
                                 + shortestRecord.repeated(counts.second),
                             now.addSecs(-60 * minutesBack++));
    return data;
}

// `count` addresses of devices not registered yet.
QByteArray addresses(int count, quint32 firstIdentBcd)
{
    QByteArray data;
    for (int i = 0; i < count; ++i)
        data += packets::address("QZV", firstIdentBcd + quint32(i), 1, 7);
    return data;
}

// Signal blocks of unregistered meters; block i carries signal value i.
QByteArray signalBlocks(int count, quint32 firstIdentBcd)
{
    QByteArray data;
    for (int i = 0; i < count; ++i)
        data += packets::signalBlock(packets::address("QZV", firstIdentBcd + quint32(i), 1, 7), quint8(i));
    return data;
}

// A url-encoded form with "CMD" and `more` further parameters.
QByteArray formWith(const QByteArray &cmd, int more)
{
    // For example, more = 2 gives "CMD=x&p0=0&p1=1", three parameters in all.
    QByteArray body = "CMD=" + cmd;
    for (int i = 0; i < more; ++i)
        body += "&p" + QByteArray::number(i) + "=" + QByteArray::number(i);
    return body;
}

// A form of "CMD" and a JSON part of `size` bytes.
QByteArray jsonPartForm(const QByteArray &cmd, int size)
{
    // One form with a "CMD" text part and a part "J" of type application/json.
    const QByteArray boundary = packets::Form::boundary();
    // The wrapper {"v":"…"} adds 6 + 2 = 8 bytes, so the JSON part is exactly `size` bytes.
    const QByteArray json = "{\"v\":\"" + QByteArray(size - 8, 'x') + "\"}";
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"CMD\"\r\n\r\n" + cmd + "\r\n--" + boundary
           + "\r\nContent-Disposition: form-data; name=\"J\"\r\nContent-Type: application/json\r\n\r\n" + json
           + "\r\n--" + boundary + "--\r\n";
}

// A JSON object of "CMD" and `more` keys, each holding an object with one inner key. Top-level
// keys number 1 + more; inner keys add `more` again.
QByteArray jsonWith(const QByteArray &cmd, int more)
{
    QByteArray body = "{\"CMD\":\"" + cmd + "\"";
    for (int i = 0; i < more; ++i)
        body += ",\"p" + QByteArray::number(i) + "\":{\"inner\":" + QByteArray::number(i) + "}";
    return body + "}";
}

} // namespace

// Four layouts of the programs with different settings share one database. Each test posts to one
// layout and checks the answer code, the rows left behind and the logged refusal.
class TestRequestBounds : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // One database serves every layout, so counts are always taken as before/after differences.
    QString dbName;
    // The layout that runs bodyBound, queryBound and formPartBound, and whose log those tests
    // read.
    QString capped;   // max_blocks=3, logging on
    QString plain;    // no max_blocks or max_records key: the defaults
    QString recordCapped;  // max_records=10, logging on
    QString webBase;  // served by lighttpd
    // Started only in webServerBound; cleanupTestCase stops it again in case that test failed
    // early.
    WebServer lighttpd;

    QSqlDatabase check() const { return QSqlDatabase::database(QLatin1String(checkConnection)); }
    // Sum of the rows in the three tables named by footprintSql. Tests compare it before and after
    // a request.
    qint64 footprint() { return TestDb::scalar(check(), QLatin1String(footprintSql)).toLongLong(); }
    // Readings stored this year, of registered meters or not.
    qint64 storedReadings()
    {
        // Archive tables are per year, taken here in UTC.
        const QString year = QString::number(QDateTime::currentDateTimeUtc().date().year());
        // Readings of unregistered meters go to TmpDevTable, those of registered ones to the
        // archive, so both count.
        return TestDb::scalar(check(), QStringLiteral("SELECT (SELECT count(*) FROM \"TmpDevTable\") + "
                                                      "(SELECT count(*) FROM \"ArchiveTable%1\")")
                                           .arg(year))
            .toLongLong();
    }

    // Any name other than "capped" maps to the plain layout.
    QString layout(const QString &name) const { return name == "capped" ? capped : plain; }
    QString logDir(const QString &base) const { return base + QStringLiteral("/work/log"); }
    QString logDir() const { return logDir(capped); }
    // Concatenates every log file of a layout; a file that cannot be opened is skipped.
    QString logText(const QString &base) const
    {
        QString text;
        for (const QString &file : TestFiles::logFiles(logDir(base))) {
            QFile f(file);
            if (f.open(QIODevice::ReadOnly))
                text += QString::fromUtf8(f.readAll());
        }
        return text;
    }
    QString logText() const { return logText(capped); }

    Answer runRaw(const QString &program, const Env &env, const QByteArray &body)
    {
        // Runs the program with the environment as given. Unlike postForm, CONTENT_LENGTH here may
        // disagree with the body.
        return devtest::answerOf(CgiRun::run(program, env, body));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(TestDb::available());
        QVERIFY(dir.isValid());
        QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);
        dbName = TestDb::create(QStringLiteral("request_bounds"));
        QVERIFY(!dbName.isEmpty());
        capped = dir.path() + QStringLiteral("/capped");
        plain = dir.path() + QStringLiteral("/plain");
        webBase = dir.path() + QStringLiteral("/web");
        // max_blocks=3 here; the plain layout has no key and so uses the default bound of 1000
        // that the devadd rows rely on.
        QVERIFY(devtest::layoutPrograms(capped, devtest::serverCnf(dbName, "log=true\nmax_blocks=3\n"), dbName));
        QVERIFY(devtest::layoutPrograms(plain, devtest::serverCnf(dbName, "log=false\n"), dbName));
        recordCapped = dir.path() + QStringLiteral("/records");
        // Only this layout bounds records, to 10; recordBound posts only here.
        QVERIFY(devtest::layoutPrograms(recordCapped, devtest::serverCnf(dbName, "log=true\nmax_records=10\n"), dbName));
        QVERIFY(devtest::layoutPrograms(webBase, devtest::serverCnf(dbName, "log=false\n"), dbName));
        // The first request creates the schema.
        devtest::postForm(plain + QStringLiteral("/app/bin/device_api"), packets::commandForm("devadd", "1"));
        QVERIFY(TestDb::open(dbName, QLatin1String(checkConnection)).isOpen());
        // Registered once, so uplinks in recordBound decode as records and store readings.
        lora::Seed(check()).loraDevice(recordsEui, 1);
    }

    void cleanupTestCase()
    {
        lighttpd.stop();
        check().close();
        QSqlDatabase::removeDatabase(QLatin1String(checkConnection));
    }

    // Runs before every test function and every data row, so a log check sees only lines of the
    // current request.
    void init()
    {
        for (const QString &base : {capped, recordCapped}) {
            QDir(logDir(base)).removeRecursively();
            QVERIFY(QDir().mkpath(logDir(base)));
        }
    }

    // Each command's blocks are counted before any is decoded or stored; a rest
    // too short for a block counts as one, as the command would start it.
    void blockBound_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QByteArray>("cmd");
        QTest::addColumn<QByteArray>("data");
        // The code of the answer expected for the row.
        QTest::addColumn<int>("code");     // 161: refused whole
        QTest::addColumn<bool>("stores");  // rows are written (only when not refused)

        // Three blocks are at the bound: decoded and kept as readings of unregistered meters
        // (205), so rows appear.
        QTest::newRow("devval, 3 blocks") << "capped" << QByteArray("devval") << devvalBlocks(3, 0x51000001) << 205
                                          << true;
        QTest::newRow("devval, 4 blocks") << "capped" << QByteArray("devval") << devvalBlocks(4, 0x51000011) << 161
                                          << false;
        // The 5-byte rest counts as a fourth block, so the request is refused.
        QTest::newRow("devval, 3 blocks and a short rest")
            << "capped" << QByteArray("devval") << devvalBlocks(3, 0x51000021) + QByteArray(5, '\x01') << 161 << false;
        // Length 0: each block is its length field and CRC; the last 12 bytes start one more.
        QTest::newRow("devval, 20 zero bytes are 3 blocks")
            << "capped" << QByteArray("devval") << QByteArray(20, '\0') << 205 << false;
        QTest::newRow("devval, 24 zero bytes are 4 blocks")
            << "capped" << QByteArray("devval") << QByteArray(24, '\0') << 161 << false;
        // At the bound, but the DevEUI names no device: 157, and nothing stored.
        QTest::newRow("importtarsa, 3 uplinks") << "capped" << QByteArray("importtarsa") << uplinks(3) << 157 << false;
        QTest::newRow("importtarsa, 4 uplinks") << "capped" << QByteArray("importtarsa") << uplinks(4) << 161 << false;
        QTest::newRow("rssival, 3 blocks") << "capped" << QByteArray("rssival") << signalBlocks(3, 0x52000001) << 0
                                           << true;
        // Unlike devval's 5-byte rest, these 19 trailing bytes still leave the request accepted
        // and stored.
        QTest::newRow("rssival, 3 blocks and 19 bytes")
            << "capped" << QByteArray("rssival") << signalBlocks(3, 0x52000011) + QByteArray(19, '\x01') << 0 << true;
        QTest::newRow("rssival, 4 blocks") << "capped" << QByteArray("rssival") << signalBlocks(4, 0x52000021) << 161
                                           << false;
        QTest::newRow("devadd, 3 entries") << "capped" << QByteArray("devadd") << addresses(3, 0x53000001) << 0 << true;
        // One byte past three 8-byte entries counts as a fourth entry.
        QTest::newRow("devadd, 3 entries and a short rest")
            << "capped" << QByteArray("devadd") << addresses(3, 0x53000011) + QByteArray(1, 'x') << 161 << false;
        // Without the key: 1000. Zero addresses are refused one by one, without the database.
        QTest::newRow("default, devadd of 1000 entries")
            << "plain" << QByteArray("devadd") << QByteArray(8000, '\0') << 0 << false;
        // 8000 / 8 = 1000 entries passes; 8001 bytes make a 1001st entry and are refused.
        QTest::newRow("default, devadd of 1001 entries")
            << "plain" << QByteArray("devadd") << QByteArray(8001, '\0') << 161 << false;
    }
    void blockBound()
    {
        QFETCH(QString, layout);
        QFETCH(QByteArray, cmd);
        QFETCH(QByteArray, data);
        QFETCH(int, code);
        QFETCH(bool, stores);

        // Taken before the request, so the check holds whatever earlier rows left in the shared
        // tables.
        const qint64 before = footprint();
        const Answer a = devtest::postForm(this->layout(layout) + QStringLiteral("/app/bin/device_api"),
                                           packets::commandForm(cmd, data));
        QVERIFY2(a.finished, a.raw.constData());
        QCOMPARE(a.code(), code);
        QCOMPARE(a.type(), QString(code == 0 ? "OK" : "ERROR"));
        if (stores)
            QVERIFY(footprint() > before);
        else
            QCOMPARE(footprint(), before);
        // Every refused row of the capped layout counts four blocks or entries, so one log line
        // fits them all.
        if (code == 161 && layout == "capped")
            QVERIFY2(logText().contains(QString::fromUtf8("[err] Блоков данных в запросе: 4, допускается не более 3. "
                                                          "Запрос не обработан, его следует разделить на части.")),
                     qPrintable(logText()));
        // Each accepted entry of 8 bytes gets one element in the answer's "data" array.
        if (cmd == "devadd" && code == 0)
            QCOMPARE(a.json.value("data").toArray().size(), data.size() / 8);
    }

    // The records the blocks may hold are counted by their bytes, one per three
    // bytes of a block's records (the date record of a devval block is 8 bytes),
    // before any is decoded or stored; the whole request is refused over the bound.
    void recordBound_data()
    {
        QTest::addColumn<QByteArray>("cmd");
        QTest::addColumn<QByteArray>("data");
        // The code of the answer expected for the row.
        QTest::addColumn<int>("code");  // 161: refused whole
        QTest::addColumn<int>("rows");  // readings stored

        // Readings of meters not registered are kept for them: 205.
        QTest::newRow("devval, 4 and 6 records") << QByteArray("devval") << recordBlocks(0x54000001, {{1, 0}, {2, 0}})
                                                 << 205 << 2;
        QTest::newRow("devval, 4 and 7 records")
            << QByteArray("devval") << recordBlocks(0x54000011, {{1, 0}, {2, 1}}) << 161 << 0;
        QTest::newRow("devval, 10 records of one block")
            << QByteArray("devval") << recordBlocks(0x54000021, {{0, 8}}) << 205 << 1;
        QTest::newRow("importtarsa, 4 and 6 records")
            << QByteArray("importtarsa") << recordUplinks(1, {{2, 0}, {3, 0}}) << 0 << 2;
        QTest::newRow("importtarsa, 4 and 7 records")
            << QByteArray("importtarsa") << recordUplinks(3, {{2, 0}, {3, 1}}) << 161 << 0;
        // Eleven records of 3 bytes are 33 bytes, 33 / 3 = 11, one over the bound of 10.
        QTest::newRow("importtarsa, 11 records of one uplink")
            << QByteArray("importtarsa") << recordUplinks(5, {{0, 11}}) << 161 << 0;
    }
    void recordBound()
    {
        QFETCH(QByteArray, cmd);
        QFETCH(QByteArray, data);
        QFETCH(int, code);
        QFETCH(int, rows);

        const qint64 before = storedReadings();
        // devval takes a plain command form; importtarsa takes the uplink import form.
        const Answer a = devtest::postForm(recordCapped + QStringLiteral("/app/bin/device_api"),
                                           cmd == "devval" ? packets::commandForm(cmd, data) : lora::importForm(data));
        QVERIFY2(a.finished, a.raw.constData());
        QCOMPARE(a.code(), code);
        // A refused request stores none of its readings, not even those of its first block.
        QCOMPARE(storedReadings(), before + rows);
        if (code == 161)
            QVERIFY2(logText(recordCapped)
                         .contains(QString::fromUtf8("[err] Записей данных в блоках запроса может быть до 11, "
                                                     "допускается не более 10. Запрос не обработан, его следует "
                                                     "разделить на части.")),
                     qPrintable(logText(recordCapped)));
    }

    // Under the default bound: the most that concentrators send, 1000 telegrams
    // of 255 bytes of the shortest records (82 each at most), is stored; a
    // request whose blocks may hold 100001 records is refused.
    void defaultRecordBound()
    {
        // Registers 1000 meters with idents 61000000–61000999, so their readings go to the archive
        // and the answer is 0 rather than 205.
        const QString year = QString::number(QDateTime::currentDateTimeUtc().date().year());
        QSqlQuery insert(check());
        QVERIFY(insert.exec(QStringLiteral("INSERT INTO \"DeviceTable\" (\"DevType\", \"ManId\", \"IdentNum\", "
                                           "\"Ver\", \"ModelId\", \"ConnectType\") SELECT 7, 'QZV', 61000000 + n, 1, 0, 0 "
                                           "FROM generate_series(0, 999) AS n")));
        // Telegrams for the 1000 registered meters, each holding a date record, 79 shortest
        // records and two filler bytes.
        QByteArray telegrams;
        const QByteArray records = packets::dateTimeRecord(QDateTime::currentDateTimeUtc())
                                   + shortestRecord.repeated(79) + QByteArray("\x2F\x2F", 2);
        for (int n = 0; n < 1000; ++n) {
            // Reads the decimal digits as hex to get the BCD ident: n = 5 gives "61000005", that
            // is 0x61000005.
            const quint32 identBcd = QString::number(61000000 + n).toUInt(nullptr, 16);
            telegrams += packets::block(packets::address("QZV", identBcd, 1, 7), records);
        }
        // Each block is 259 bytes, 255 of telegram plus 4, checked so the sizes stated above hold.
        QCOMPARE(telegrams.size(), 1000 * (255 + 4));
        const QString archive = QStringLiteral("SELECT count(*) FROM \"ArchiveTable%1\" a JOIN \"DeviceTable\" d "
                                               "ON d.\"Id\"=a.\"DeviceId\" WHERE d.\"IdentNum\" >= 61000000")
                                    .arg(year);
        const Answer stored = devtest::postForm(plain + QStringLiteral("/app/bin/device_api"),
                                                packets::commandForm("devval", telegrams));
        QVERIFY2(stored.finished, stored.raw.constData());
        QCOMPARE(stored.code(), 0);
        QCOMPARE(TestDb::scalar(check(), archive).toLongLong(), 1000LL);

        // Five blocks of 60000 bytes of records hold 100000; three bytes more, one more.
        const QByteArray zeros(60000, '\0');
        QByteArray most;
        for (int i = 0; i < 5; ++i)
            most += packets::block(packets::address("QZV", 0x55000001 + quint32(i), 1, 7), zeros);
        const qint64 before = storedReadings();
        // Unregistered meters, so the answer at the bound is 205, not 0.
        QCOMPARE(devtest::postForm(plain + QStringLiteral("/app/bin/device_api"), packets::commandForm("devval", most))
                     .code(),
                 205);
        const QByteArray over = most + packets::block(packets::address("QZV", 0x55000011, 1, 7), QByteArray(3, '\0'));
        QCOMPARE(devtest::postForm(plain + QStringLiteral("/app/bin/device_api"), packets::commandForm("devval", over))
                     .code(),
                 161);
        // Only the refused request is measured here: before is taken after the stored ones.
        QCOMPARE(storedReadings(), before);
    }

    // Bodies over a program's bound are refused on their length, before a byte
    // is read; parameters are counted before any is built.
    void bodyBound_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("contentType");
        // An empty value keeps the CONTENT_LENGTH of the actual body; any other value is put in
        // its place.
        QTest::addColumn<QString>("contentLength");  // empty: the body's
        QTest::addColumn<QString>("query");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("code");  // 0: the built-in "test" answers
        QTest::addColumn<QString>("log");  // a line of the log of the refusal

        const QString form = QStringLiteral("application/x-www-form-urlencoded");
        const QString json = QStringLiteral("application/json");
        const QString multi = QString::fromLatin1(packets::Form().contentType());
        const QByteArray test("CMD=test");
        // The multipart form of the "test" command with no data part.
        const QByteArray testForm = packets::commandForm("test", QByteArray(), false).body();
        const QString sizeLine = QString::fromUtf8("[err] Размер содержимого запроса (%1 Б) больше допустимого (%2 Б).");
        const QString countLine = QString::fromUtf8("[err] Количество параметров запроса больше допустимого (1000).");

        QTest::newRow("device: a body one byte over its bound")
            << "device_api" << form << QString::number(deviceBodyBound + 1) << QString() << test << 208
            << sizeLine.arg(deviceBodyBound + 1).arg(deviceBodyBound);
        // Announces exactly the bound; only the short body is actually sent, and it is answered.
        QTest::newRow("device: a form at its bound")
            << "device_api" << multi << QString::number(deviceBodyBound) << QString() << testForm << 0 << QString();
        // Parsed whole into values: 1 MiB, as in the subscriber program.
        QTest::newRow("device: a url-encoded body over 1 MiB")
            << "device_api" << form << QString::number(subscriberBodyBound + 1) << QString() << test << 208
            << sizeLine.arg(subscriberBodyBound + 1).arg(subscriberBodyBound);
        QTest::newRow("device: a JSON body over 1 MiB")
            << "device_api" << json << QString::number(subscriberBodyBound + 1) << QString()
            << QByteArray("{\"CMD\":\"test\"}") << 208 << sizeLine.arg(subscriberBodyBound + 1).arg(subscriberBodyBound);
        // The part is 1048577 bytes while the whole body stays under the device bound, so the
        // part's own bound refuses it.
        QTest::newRow("device: a JSON part over 1 MiB")
            << "device_api" << multi << QString() << QString() << jsonPartForm("test", subscriberBodyBound + 1) << 208
            << sizeLine.arg(subscriberBodyBound + 1).arg(subscriberBodyBound);
        QTest::newRow("device: a JSON part of 1 MiB")
            << "device_api" << multi << QString() << QString() << jsonPartForm("test", subscriberBodyBound) << 0
            << QString();
        // 2147483648 does not fit in 32 bits; the logged size must show it whole against the
        // device bound.
        QTest::newRow("device: 2 GiB announced")
            << "device_api" << form << QStringLiteral("2147483648") << QString() << test << 208
            << sizeLine.arg(2147483648LL).arg(deviceBodyBound);
        QTest::newRow("subscriber: a body one byte over 1 MiB")
            << "subscriber_api" << form << QString::number(subscriberBodyBound + 1) << QString() << test << 208
            << sizeLine.arg(subscriberBodyBound + 1).arg(subscriberBodyBound);
        QTest::newRow("subscriber: a body of 1 MiB")
            << "subscriber_api" << form << QString::number(subscriberBodyBound) << QString() << test << 0 << QString();
        // CMD plus 999 further parameters is exactly 1000 parameters.
        QTest::newRow("subscriber: 1000 form parameters")
            << "subscriber_api" << form << QString() << QString() << formWith("test", 999) << 0 << QString();
        QTest::newRow("subscriber: 1001 form parameters")
            << "subscriber_api" << form << QString() << QString() << formWith("test", 1000) << 208 << countLine;
        // 2 query parameters + 1 CMD + 998 others = 1001.
        QTest::newRow("subscriber: 1001 with the query string")
            << "subscriber_api" << form << QString() << QStringLiteral("a=1&b=2") << formWith("test", 998) << 208
            << countLine;
        QTest::newRow("subscriber: 1001 JSON keys")
            << "subscriber_api" << json << QString() << QString() << jsonWith("test", 1000) << 208 << countLine;
        // 1000 top-level keys answered, although counting the inner ones there are 1999 keys in
        // all.
        QTest::newRow("subscriber: 1000 JSON keys, more nested")
            << "subscriber_api" << json << QString() << QString() << jsonWith("test", 999) << 0 << QString();
        QTest::newRow("device: 1001 form parameters")
            << "device_api" << form << QString() << QString() << formWith("test", 1000) << 208 << countLine;
        QTest::newRow("device: 1001 JSON keys")
            << "device_api" << json << QString() << QString() << jsonWith("test", 1000) << 208 << countLine;
    }
    void bodyBound()
    {
        QFETCH(QString, program);
        QFETCH(QString, contentType);
        QFETCH(QString, contentLength);
        QFETCH(QString, query);
        QFETCH(QByteArray, body);
        QFETCH(int, code);
        QFETCH(QString, log);

        Env env = CgiRun::postEnv(QLatin1Char('/') + program, contentType, body, {{"QUERY_STRING", query}});
        // Replaces the length postEnv put in, so a small body can announce any size.
        if (!contentLength.isEmpty())
            env.insert(QStringLiteral("CONTENT_LENGTH"), contentLength);
        const Answer a = runRaw(capped + QStringLiteral("/app/bin/") + program, env, body);
        QVERIFY2(a.finished, a.raw.constData());
        // A refused request still exits with 0; the refusal is only in the answer.
        QCOMPARE(a.exitCode, 0);
        QCOMPARE(a.code(), code);
        // The "test" command answers with type INFO, not OK.
        QCOMPARE(a.type(), QString(code == 0 ? "INFO" : "ERROR"));
        if (!log.isEmpty())
            QVERIFY2(logText().contains(log), qPrintable(logText()));
    }

    void queryBound_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<int>("more");
        QTest::addColumn<int>("code");
        QTest::newRow("subscriber, 1000") << "subscriber_api" << 999 << 0;
        QTest::newRow("subscriber, 1001") << "subscriber_api" << 1000 << 208;
        QTest::newRow("device, 1001") << "device_api" << 1000 << 208;
    }
    void queryBound()
    {
        QFETCH(QString, program);
        QFETCH(int, more);
        QFETCH(int, code);
        // A GET with no body: every parameter comes from QUERY_STRING.
        const Env env{{"GATEWAY_INTERFACE", "CGI/1.1"},
                      {"REQUEST_METHOD", "GET"},
                      {"SCRIPT_NAME", QLatin1Char('/') + program},
                      {"QUERY_STRING", QString::fromLatin1(formWith("test", more))}};
        const Answer a = runRaw(capped + QStringLiteral("/app/bin/") + program, env, QByteArray());
        QVERIFY2(a.finished, a.raw.constData());
        QCOMPARE(a.code(), code);
    }

    // The parts of a form count as parameters with the query string's: a valid
    // reading beside too many of them is refused whole and not stored.
    void formPartBound_data()
    {
        QTest::addColumn<int>("fields");  // text parts beside "CMD" and "DATA"
        QTest::addColumn<QString>("query");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("rows");

        // "CMD" and "DATA" add 2 to the fields: 998 + 2 = 1000. With the query string, 996 + 2 + 2
        // = 1000.
        QTest::newRow("1000 parameters") << 998 << QString() << 205 << 1;
        QTest::newRow("1000 with the query string") << 996 << QStringLiteral("a=1&b=2") << 205 << 1;
        QTest::newRow("1001 parameters") << 999 << QString() << 208 << 0;
        QTest::newRow("1001 with the query string") << 997 << QStringLiteral("a=1&b=2") << 208 << 0;
        QTest::newRow("3000 parameters") << 2998 << QString() << 208 << 0;
    }
    void formPartBound()
    {
        QFETCH(int, fields);
        QFETCH(QString, query);
        QFETCH(int, code);
        QFETCH(int, rows);

        // Static, so each data row sends a reading of a meter that no other row used.
        static quint32 ident = 0x56000001;
        packets::Form form = packets::commandForm("devval", devvalBlocks(1, ident++));
        for (int i = 0; i < fields; ++i)
            form.texts << qMakePair("f" + QByteArray::number(i), QByteArray::number(i));
        const qint64 before = storedReadings();
        const Answer a = devtest::postForm(capped + QStringLiteral("/app/bin/device_api"), form, query);
        QVERIFY2(a.finished, a.raw.constData());
        QCOMPARE(a.code(), code);
        // A refused form stores not even its valid reading.
        QCOMPARE(storedReadings(), before + rows);
        if (code == 208)
            QVERIFY2(logText().contains(QString::fromUtf8("[err] Количество параметров запроса больше допустимого (1000).")),
                     qPrintable(logText()));
    }

    // The debug log shows the first megabyte of a body block by block, and says
    // that the rest is left out.
    void debugDumpBounded()
    {
        const QString base = dir.path() + QStringLiteral("/debug");
        // A separate layout with debug logging on and a log_max_size of 64 MiB.
        QVERIFY(devtest::layoutPrograms(
            base, devtest::serverCnf(dbName, "log=true\ndbg=true\nlog_max_size=67108864\n"), dbName));
        const Answer a = devtest::postForm(base + QStringLiteral("/app/bin/device_api"),
                                           packets::commandForm("bindata", QByteArray(2 * 1024 * 1024, '\x11')));
        QCOMPARE(a.code(), 0);
        qint64 dumped = 0;
        bool restLine = false;
        // Takes the byte count at the end of each dumped block line of the debug log.
        static const QRegularExpression block(QString::fromUtf8("\\[dbg\\] БЛОК \\d+ =.* \\[(\\d+) Б\\]$"));
        for (const QString &file : TestFiles::logFiles(base + QStringLiteral("/work/log"))) {
            QFile f(file);
            QVERIFY(f.open(QIODevice::ReadOnly));
            for (const QString &line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'))) {
                const QRegularExpressionMatch m = block.match(line);
                if (m.hasMatch())
                    dumped += m.captured(1).toLongLong();
                restLine = restLine
                           || line.endsWith(QString::fromUtf8("Блоки содержимого запроса сверх первых 1048576 Б не показаны."));
            }
        }
        // The dumped blocks add up to at most 1 MiB and within 1 KiB of it.
        QVERIFY2(dumped <= 1024 * 1024 && dumped > 1024 * 1024 - 1024, qPrintable(QString::number(dumped)));
        QVERIFY(restLine);
    }

    // lighttpd takes 16 MiB of "DATA" with its form and refuses a body over 17 MiB itself.
    void webServerBound()
    {
        QVERIFY(lighttpd.start(webBase));
        const QString url = lighttpd.url(QStringLiteral("device_api"));
        const auto curl = [&](const QStringList &args) {
            QProcess p;
            // An empty "Expect:" header keeps curl from waiting for "100 Continue" before sending
            // the body.
            p.start(QStringLiteral("curl"), QStringList{"-s", "-i", "--max-time", "120", "-H", "Expect:"} + args);
            p.waitForFinished(130000);
            return p.readAllStandardOutput();
        };

        const QString dataFile = dir.path() + QStringLiteral("/sixteen.bin");
        QVERIFY(TestFiles::write(dataFile, QByteArray(16 * 1024 * 1024, '\x3C')));
        const QString dump = webBase + QStringLiteral("/app/tmp/data.bin");
        // Removed first, so the size check below sees what this request wrote.
        QFile::remove(dump);
        // CMD and a 16 MiB DATA file posted as multipart through lighttpd.
        const QByteArray stored = curl({"-F", "CMD=bindata", "-F", "DATA=@" + dataFile + ";type=application/octet-stream",
                                        url});
        const Answer a = devtest::parseAnswer(stored);
        QVERIFY2(a.code() == 0, stored.left(600).constData());
        QCOMPARE(QFileInfo(dump).size(), qint64(16 * 1024 * 1024));

        const QString bigFile = dir.path() + QStringLiteral("/seventeen.bin");
        QVERIFY(TestFiles::write(bigFile, QByteArray(17 * 1024 * 1024 + 1, '\x3C')));
        // A raw body of 17 MiB + 1 byte, with CMD in the URL.
        const QByteArray refused = curl({"--data-binary", "@" + bigFile, "-H", "Content-Type: application/octet-stream",
                                         url + QStringLiteral("?CMD=bindata")});
        // lighttpd answers 413 itself.
        QVERIFY2(refused.startsWith("HTTP/1.1 413"), refused.left(200).constData());
        // Still 16 MiB: the refused body never reached the program.
        QCOMPARE(QFileInfo(dump).size(), qint64(16 * 1024 * 1024));
        lighttpd.stop();
    }
};

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestRequestBounds)
#include "tst_request_bounds.moc"
