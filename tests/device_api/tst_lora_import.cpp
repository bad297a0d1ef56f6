// "importtarsa" and "bindata" end to end: the built device program run as a CGI
// script with framed LoRaWAN uplinks (or raw bytes) in "DATA", against the
// throwaway PostgreSQL. Which decoder an uplink reached is read from the
// request's log; the raw dump is read back from the program directory.
#include <QtTest>
#include <QProcess>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <vector>

#include "common/cgirun.h"
#include "common/lora_builders.h"
#include "common/testdb.h"
#include "common/testfiles.h"
#include "device_env.h"
#include "metering/ostrel_global.h"

using devtest::Answer;
using packets::Crc;

namespace {

const char *const checkConnection = "lora_import_check";

// Texts of the log that tell which way an uplink went.
const QString formatLine = QString::fromUtf8("   Формат данных: ");
const QString lookupLine = QString::fromUtf8("   Поиск устройств DevEUI=%1 в БД.");
const QString parseLine = QString::fromUtf8("   Разбор пакета данных от DevEUI=%1.");
const QString ustraText = QString::fromUtf8("Устра - Тепловычислитель");
const QString noFormatText = QString::fromUtf8("Неизвестный формат");
const QString varnoText = QString::fromUtf8("Варно 4 - LoRa");

QDateTime recent()
{
    return QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch() - 60, Qt::UTC);
}

} // namespace

class TestLoraImport : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QString dbName;
    QString base;
    QString program;
    std::unique_ptr<lora::Seed> seed;
    quint64 nextEui = 0x70B3D50000000001ull;

    QSqlDatabase check() const { return QSqlDatabase::database(QLatin1String(checkConnection)); }
    bool exec(const QString &sql, const QVariantList &values = {}) { return TestDb::exec(check(), sql, values); }

    quint64 newEui() { return nextEui++; }
    QString logDir() const { return base + QStringLiteral("/work/log"); }
    QString dumpFile() const { return base + QStringLiteral("/app/tmp/data.bin"); }

    // One request with an empty log directory before it; its log is then the only file.
    Answer post(const packets::Form &form)
    {
        QDir(logDir()).removeRecursively();
        QDir().mkpath(logDir());
        return devtest::postForm(program, form);
    }
    Answer import(const QByteArray &data, const QByteArray &allErrors = "1")
    {
        return post(lora::importForm(data, allErrors));
    }
    Answer binData(const QByteArray &data, bool withData = true)
    {
        packets::Form form;
        form.texts << qMakePair(QByteArray("CMD"), QByteArray("bindata"));
        form.data = data;
        form.withData = withData;
        return post(form);
    }
    // Lines of the last request's log that contain `text`.
    QStringList logLines(const QString &text) const
    {
        QStringList lines;
        for (const QString &file : TestFiles::logFiles(logDir())) {
            QFile f(file);
            if (!f.open(QIODevice::ReadOnly))
                continue;
            for (const QString &line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n')))
                if (line.contains(text))
                    lines << line;
        }
        return lines;
    }
    // The formats the uplinks of the last request were dispatched by, in order.
    QStringList dispatchedFormats() const
    {
        QStringList formats;
        for (const QString &line : logLines(formatLine))
            formats << line.mid(line.indexOf(formatLine) + formatLine.size());
        return formats;
    }
    int lookups(quint64 devEui) const { return logLines(lookupLine.arg(lora::devEuiText(devEui))).size(); }

    QByteArray readDump() const
    {
        QFile f(dumpFile());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    static void expectAnswer(const Answer &a, const QString &type, int code, const QString &text)
    {
        QVERIFY2(a.finished, a.raw.constData());
        QCOMPARE(a.type(), type);
        QCOMPARE(a.code(), code);
        if (text.endsWith('*'))
            QVERIFY2(a.text().startsWith(text.chopped(1)), qPrintable(a.text()));
        else
            QCOMPARE(a.text(), text);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(TestDb::available());
        QVERIFY(dir.isValid());
        QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);
        dbName = TestDb::create(QStringLiteral("lora_import"));
        QVERIFY(!dbName.isEmpty());
        base = dir.path() + QStringLiteral("/main");
        // The log holds the dump of a 16 MiB body and the lines after it.
        QVERIFY(devtest::layoutPrograms(
            base, devtest::serverCnf(dbName, "log=true\ndbg=true\nlog_max_size=67108864\n"), dbName));
        program = base + QStringLiteral("/app/bin/device_api");
        // The first request creates the schema.
        expectAnswer(import(QByteArray(3, '\x01')), "ERROR", 161, "<DateTime>*");
        QVERIFY(TestDb::open(dbName, QLatin1String(checkConnection)).isOpen());
        seed.reset(new lora::Seed(check()));
    }

    void cleanupTestCase()
    {
        seed.reset();
        check().close();
        QSqlDatabase::removeDatabase(QLatin1String(checkConnection));
    }

    // ---- importtarsa: the request as a whole ------------------------------------

    void requestErrors_data()
    {
        QTest::addColumn<bool>("withData");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("code");
        QTest::newRow("no DATA") << false << QByteArray() << 156;
        QTest::newRow("25 bytes") << true << QByteArray(25, '\x20') << 161;
        // Enough for the first test, not for a block.
        QTest::newRow("exactly 26 bytes") << true << QByteArray(26, '\x20') << 161;
    }
    void requestErrors()
    {
        QFETCH(bool, withData);
        QFETCH(QByteArray, data);
        QFETCH(int, code);
        packets::Form form = lora::importForm(data, "1");
        form.withData = withData;
        expectAnswer(post(form), "ERROR", code, "<DateTime>*");
    }

    void framingErrors_data()
    {
        QTest::addColumn<QByteArray>("tail");  // after one good block
        QTest::addColumn<int>("code");
        QTest::newRow("26 trailing bytes") << QByteArray(26, '\x30') << 161;
        lora::Uplink shortL;
        shortL.devEui = 1;
        shortL.length = 23;
        QTest::newRow("L of 23") << shortL.bytes() << 167;
        lora::Uplink overrun;
        overrun.devEui = 1;
        overrun.payload = QByteArray(10, '\x01');
        overrun.length = 24 + 11;
        QTest::newRow("L one past the end") << overrun.bytes() << 167;
    }
    // A framing error ends the request with its own code after the blocks
    // before it were handled, whatever "AllErrors" asks for.
    void framingErrors()
    {
        QFETCH(QByteArray, tail);
        QFETCH(int, code);
        const quint64 eui = newEui();
        seed->loraDevice(eui, 100);
        const QByteArray data = lora::uplink(eui, "\x01\x02", recent()) + tail;
        for (const QByteArray &allErrors : {QByteArray("1"), QByteArray()}) {
            expectAnswer(import(data, allErrors), "ERROR", code, "<DateTime>*");
            QCOMPARE(logLines(parseLine.arg(lora::devEuiText(eui))).size(), 1);
            QCOMPARE(dispatchedFormats(), QStringList{ustraText});
        }
    }

    void blocksSkipped_data()
    {
        QTest::addColumn<QByteArray>("bad");
        QTest::addColumn<int>("logged");
        QTest::newRow("CRC wrong in both orders")
            << lora::uplink(0x1111, "\x05", recent(), Crc::Wrong) << 162;
        lora::Uplink farFuture;
        farFuture.devEui = 0x1111;
        farFuture.receivedMs = std::numeric_limits<qint64>::max();
        QTest::newRow("time beyond year 9999") << farFuture.bytes() << 192;
        lora::Uplink farPast = farFuture;
        farPast.receivedMs = std::numeric_limits<qint64>::min();
        QTest::newRow("time before year 1") << farPast.bytes() << 192;
    }
    // A bad CRC or time costs the block only, and adds no code: alone it
    // answers 157; beside a good block only the good one's code is seen.
    void blocksSkipped()
    {
        QFETCH(QByteArray, bad);
        QFETCH(int, logged);
        const QString errorLine = QStringLiteral("[err]    ") + QString::fromUtf8("Ошибка: ")
                                  + ostrel::Ostrel::getErrorText(quint16(logged));
        expectAnswer(import(bad), "ERROR", 157, "<DateTime>*");
        QVERIFY(dispatchedFormats().isEmpty());
        QCOMPARE(logLines(errorLine).size(), 1);
        const quint64 eui = newEui();
        seed->loraDevice(eui, 100);
        expectAnswer(import(bad + lora::uplink(eui, "\x01", recent()) + bad), "OK", 0, "0149 ");
        QCOMPARE(dispatchedFormats(), QStringList{ustraText});
        QCOMPARE(logLines(errorLine).size(), 2);
    }

    void crcOrders_data()
    {
        QTest::addColumn<int>("order");
        QTest::newRow("most significant byte first") << int(Crc::MsbFirst);
        QTest::newRow("least significant byte first") << int(Crc::LsbFirst);
    }
    void crcOrders()
    {
        QFETCH(int, order);
        const quint64 eui = newEui();
        seed->loraDevice(eui, 100);
        expectAnswer(import(lora::uplink(eui, "\xAA\xBB", recent(), Crc(order))), "OK", 0, "0149 ");
        QCOMPARE(dispatchedFormats(), QStringList{ustraText});
        // The payload reaches the log as it came.
        QCOMPARE(logLines(QStringLiteral("[dbg]    AA BB")).size(), 1);
    }

    // ---- lookup and dispatch ---------------------------------------------------------

    void formatsWithoutDecoder_data()
    {
        QTest::addColumn<int>("format");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << 0 << noFormatText;
        QTest::newRow("100") << 100 << ustraText;
        QTest::newRow("10") << 10 << noFormatText;
        QTest::newRow("negative") << -3 << noFormatText;
        QTest::newRow("large") << 65536 << noFormatText;
    }
    // 329 per uplink: ERROR 205, or OK with the codes when "AllErrors" asks.
    void formatsWithoutDecoder()
    {
        QFETCH(int, format);
        QFETCH(QString, text);
        const quint64 eui = newEui();
        seed->loraDevice(eui, format);
        const QByteArray data = lora::uplink(eui, "\x01", recent()) + lora::uplink(eui, "\x02", recent());
        expectAnswer(import(data, QByteArray()), "ERROR", 205, "<DateTime>*");
        QCOMPARE(dispatchedFormats(), (QStringList{text, text}));
        QCOMPARE(logLines(QStringLiteral("[err]    ") + QString::fromUtf8("Ошибка: ")
                          + ostrel::Ostrel::getErrorText(329))
                     .size(),
                 2);
        expectAnswer(import(data), "OK", 0, "0149 0149 ");
    }

    // The row of the lowest channel decides, whatever the others' models say.
    void lowestChannelDecides()
    {
        const quint64 eui = newEui();
        const QString text = lora::devEuiText(eui);
        const auto channelOfFormat = [&](int format, int channel) {
            seed->channel(seed->device(seed->model(lora::Seed::formatJson(format))), text, channel);
        };
        channelOfFormat(5, 3);
        channelOfFormat(100, 1);
        channelOfFormat(0, 2);
        expectAnswer(import(lora::uplink(eui, "\x01", recent())), "OK", 0, "0149 ");
        QCOMPARE(dispatchedFormats(), QStringList{ustraText});
        // Channel 0 added later takes over.
        channelOfFormat(5, 0);
        import(lora::uplink(eui, "\x01", recent()));
        QCOMPARE(dispatchedFormats(), QStringList{varnoText});
    }

    void masterFallback_data()
    {
        QTest::addColumn<QString>("ownJson");
        QTest::addColumn<int>("masterFormat");  // -1: the channel row names no master
        QTest::addColumn<QString>("text");
        QTest::newRow("key missing") << "{}" << 100 << ustraText;
        QTest::newRow("format 0") << "{\"loraDataFormat\":0}" << 100 << ustraText;
        QTest::newRow("not a number") << "{\"loraDataFormat\":\"5\"}" << 100 << ustraText;
        QTest::newRow("not an object") << "[5]" << 100 << ustraText;
        QTest::newRow("null") << "{\"loraDataFormat\":null}" << 5 << varnoText;
        QTest::newRow("own format wins") << "{\"loraDataFormat\":100}" << 5 << ustraText;
        QTest::newRow("master's format 0") << "{}" << 0 << noFormatText;
        QTest::newRow("no master") << "{}" << -1 << noFormatText;
    }
    // A model without a format of its own takes the format of its master's model.
    void masterFallback()
    {
        QFETCH(QString, ownJson);
        QFETCH(int, masterFormat);
        QFETCH(QString, text);
        const quint64 eui = newEui();
        qint64 master = 0;
        if (masterFormat >= 0)
            master = seed->device(seed->model(lora::Seed::formatJson(masterFormat)), -1, 0, 1);
        seed->channel(seed->device(seed->model(ownJson)), lora::devEuiText(eui), 1, master);
        // Only formats without decoder have a known code here.
        expectAnswer(import(lora::uplink(eui, "\x01", recent())), "OK", 0, text == varnoText ? "*" : "0149 ");
        QCOMPARE(dispatchedFormats(), QStringList{text});
    }

    // Nobody registered the DevEUI (or only in lower case): the uplink adds no code.
    void unknownDevEui()
    {
        const quint64 lower = 0x70B3D5ABCDEF0001ull;
        seed->channel(seed->device(seed->model(lora::Seed::formatJson(100))), lora::devEuiText(lower).toLower(), 0);
        for (const quint64 eui : {newEui(), lower}) {
            expectAnswer(import(lora::uplink(eui, "\x01", recent())), "ERROR", 157, "<DateTime>*");
            QVERIFY(dispatchedFormats().isEmpty());
            QCOMPARE(logLines(parseLine.arg(lora::devEuiText(eui))).size(), 1);
        }
        // A channel row whose device has no model is not found either.
        const quint64 modelless = newEui();
        seed->channel(seed->device(987654), lora::devEuiText(modelless), 0);
        expectAnswer(import(lora::uplink(modelless, "\x01", recent())), "ERROR", 157, "<DateTime>*");
    }

    // Rows found are asked for once per request; a DevEUI not found is asked for again.
    void lookupCache()
    {
        const quint64 known = newEui();
        const quint64 other = newEui();
        const quint64 unknown = newEui();
        seed->loraDevice(known, 100, {0, 1});
        seed->loraDevice(other, 0);
        const QDateTime t = recent();
        const QByteArray data = lora::uplink(known, "\x01", t) + lora::uplink(unknown, "\x02", t)
                                + lora::uplink(other, "\x03", t) + lora::uplink(known, "\x04", t)
                                + lora::uplink(unknown, "\x05", t) + lora::uplink(known, "\x06", t);
        expectAnswer(import(data), "OK", 0, "0149 0149 0149 0149 ");
        QCOMPARE(lookups(known), 1);
        QCOMPARE(lookups(other), 1);
        QCOMPARE(lookups(unknown), 2);
        QCOMPARE(dispatchedFormats(), (QStringList{ustraText, noFormatText, ustraText, ustraText}));
        // A new request asks again.
        import(lora::uplink(known, "\x01", t));
        QCOMPARE(lookups(known), 1);
    }

    // Codes of every kind in one request: "AllErrors" turns the failure into
    // success with the codes as the text; without it the answer is ERROR 205.
    void allErrorsMixed()
    {
        const quint64 ustra = newEui();
        const quint64 none = newEui();
        seed->loraDevice(ustra, 100);
        seed->loraDevice(none, 0);
        const QDateTime t = recent();
        const QByteArray data = lora::uplink(ustra, "\x01", t) + lora::uplink(newEui(), "\x02", t)
                                + lora::uplink(none, "\x03", t, Crc::Wrong) + lora::uplink(none, "\x04", t, Crc::LsbFirst);
        expectAnswer(import(data, QByteArray()), "ERROR", 205, "<DateTime>*");
        expectAnswer(import(data, "yes"), "OK", 0, "0149 0149 ");
        expectAnswer(import(data, " "), "OK", 0, "0149 0149 ");
    }

    // A lookup that fails in the database reaches the answer as 132.
    void lookupFailure()
    {
        const quint64 eui = newEui();
        seed->loraDevice(eui, 100);
        const QByteArray data = lora::uplink(eui, "\x01", recent());
        QVERIFY(exec("ALTER TABLE \"ConcTable\" RENAME COLUMN \"Deveui\" TO \"DeveuiAway\""));
        const Answer withCodes = import(data + data);
        const QStringList failures = logLines(QString::fromUtf8("[err]    Ошибка при выполнении запроса: "));
        const Answer plain = import(data, QByteArray());
        QVERIFY(exec("ALTER TABLE \"ConcTable\" RENAME COLUMN \"DeveuiAway\" TO \"Deveui\""));
        // Not cached: each block asks again.
        expectAnswer(withCodes, "OK", 0, "0084 0084 ");
        QCOMPARE(failures.size(), 2);
        expectAnswer(plain, "ERROR", 205, "<DateTime>*");
        expectAnswer(import(data), "OK", 0, "0149 ");
    }

    // ---- bindata ---------------------------------------------------------------------

    void binDataRefused_data()
    {
        QTest::addColumn<bool>("withData");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("code");
        QTest::newRow("no DATA") << false << QByteArray() << 156;
        QTest::newRow("empty DATA") << true << QByteArray() << 156;
        QTest::newRow("one byte over 16 MiB") << true << QByteArray(16 * 1024 * 1024 + 1, '\x5A') << 169;
    }
    void binDataRefused()
    {
        QFETCH(bool, withData);
        QFETCH(QByteArray, data);
        QFETCH(int, code);
        const QByteArray before = readDump();
        expectAnswer(binData(data, withData), "ERROR", code, "<DateTime>*");
        QCOMPARE(readDump().size(), before.size());
    }

    // Raw bytes, one body after the other, no separator; "tmp" is made when missing.
    void binDataAppends()
    {
        QVERIFY(QDir(base + QStringLiteral("/app/tmp")).removeRecursively());
        const QByteArray first("\x00\x01\x02\r\n", 5);
        const QByteArray second = QByteArray(16 * 1024 * 1024, '\xEE');
        expectAnswer(binData(first), "OK", 0, "<DateTime>*");
        QCOMPARE(readDump(), first);
        QCOMPARE(logLines(QString::fromUtf8("[inf] Файл сохранен.")).size(), 1);
        // A 16 MiB body lands whole.
        expectAnswer(binData(second), "OK", 0, "<DateTime>*");
        QVERIFY(readDump() == first + second);
        QVERIFY(QFile::resize(dumpFile(), first.size()));
    }

    // Many requests at once: each body lands whole, never mixed with another.
    void binDataConcurrent()
    {
        const QByteArray before = readDump();
        const int count = 8;
        const int size = 192 * 1024;
        std::vector<std::unique_ptr<QProcess>> runs;
        QList<QByteArray> bodies;
        for (int i = 0; i < count; ++i) {
            QByteArray data(size, char('a' + i));
            data[0] = '<';
            data[size - 1] = '>';
            bodies << data;
            packets::Form form;
            form.texts << qMakePair(QByteArray("CMD"), QByteArray("bindata"));
            form.data = data;
            const QByteArray body = form.body();
            // From a file: every process reads its body at once, none waits for the test.
            const QString bodyFile = dir.path() + QStringLiteral("/body%1").arg(i);
            QVERIFY(TestFiles::write(bodyFile, body));
            auto p = std::make_unique<QProcess>();
            p->setStandardInputFile(bodyFile);
            QProcessEnvironment env;
            const auto vars = CgiRun::postEnv("/device_api", QString::fromLatin1(form.contentType()), body);
            for (auto it = vars.cbegin(); it != vars.cend(); ++it)
                env.insert(it.key(), it.value());
            for (const char *keep : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
                if (qEnvironmentVariableIsSet(keep))
                    env.insert(keep, qEnvironmentVariable(keep));
            p->setProcessEnvironment(env);
            p->start(program, QStringList());
            QVERIFY(p->waitForStarted(10000));
            runs.push_back(std::move(p));
        }
        for (auto &p : runs) {
            QVERIFY(p->waitForFinished(120000));
            const Answer a = devtest::parseAnswer(p->readAllStandardOutput());
            QCOMPARE(a.type(), QStringLiteral("OK"));
        }
        const QByteArray dump = readDump();
        QVERIFY(dump.startsWith(before));
        QCOMPARE(dump.size(), before.size() + count * size);
        QList<QByteArray> found;
        for (int at = before.size(); at < dump.size(); at += size)
            found << dump.mid(at, size);
        std::sort(found.begin(), found.end());
        QVERIFY(found == bodies);
    }

    // A dump file that is a symbolic link is not followed.
    void binDataSymlink()
    {
        const QString target = dir.path() + QStringLiteral("/elsewhere.bin");
        const QByteArray before = readDump();
        QVERIFY(QFile::rename(dumpFile(), dumpFile() + ".kept"));
        QVERIFY(QFile::link(target, dumpFile()));
        const Answer a = binData("abc");
        QFile::remove(dumpFile());
        QVERIFY(QFile::rename(dumpFile() + ".kept", dumpFile()));
        expectAnswer(a, "ERROR", 169, "<DateTime>*");
        QVERIFY(!QFile::exists(target));
        QCOMPARE(readDump(), before);
        QCOMPARE(logLines(QString::fromUtf8("[err] Не удалось открыть файл на запись.")).size(), 1);
    }

    // A write that stops halfway (the file size limit of the process) leaves
    // the file as it was and is answered as a failed write.
    void binDataCutBack()
    {
        QVERIFY(QFile::resize(dumpFile(), 1000));
        const QByteArray before = readDump();
        packets::Form form;
        form.texts << qMakePair(QByteArray("CMD"), QByteArray("bindata"));
        form.data = QByteArray(5000, '\x42');
        const QByteArray body = form.body();
        QDir(logDir()).removeRecursively();
        // The limit counts 1024-byte blocks; a write past it fails instead of
        // killing the process, as the signal is ignored.
        const QMap<QString, QString> env =
            CgiRun::postEnv("/device_api", QString::fromLatin1(form.contentType()), body);
        const QStringList args{QStringLiteral("-c"), QStringLiteral("trap '' XFSZ; ulimit -f 2; exec \"$0\""), program};
        const Answer a = devtest::answerOf(CgiRun::run(QStringLiteral("/bin/bash"), env, body, 0, args));
        expectAnswer(a, "ERROR", 169, "<DateTime>*");
        QCOMPARE(readDump(), before);
    }
};

QTEST_GUILESS_MAIN(TestLoraImport)
#include "tst_lora_import.moc"
