// The request frame without a database: directories, settings, the log of a
// request, and the exact bytes of every kind of answer.
#include <QtTest>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <climits>
#include <unistd.h>

#include "common/cgirun.h"
#include "common/testfiles.h"
#include "server/http_ostrel_server.h"

using ostrel::HttpOstrelServer;
using ostrel::ServerSettings;

namespace {

QString toolPath() { return QStringLiteral(BUILD_DIR "/tests/tool_frame"); }

// Wrapped so that a failed write fails the calling test through QVERIFY; the caller still goes on,
// because QVERIFY only returns from this helper.
void writeFile(const QString &path, const QByteArray &text)
{
    QVERIFY(TestFiles::write(path, text));
}

// What a "server.cnf" of `lines` in `dir`/cnf gives.
ServerSettings settingsOf(const QString &dir, const QByteArray &lines)
{
    // The file always goes under "cnf" inside the given directory, with the "[ostrel]" section
    // header put before the lines, so callers pass bare "key=value" lines.
    const QString file = dir + "/cnf/server.cnf";
    writeFile(file, "[ostrel]\n" + lines);
    ServerSettings s;
    HttpOstrelServer::readSettingsFile(file, s);
    return s;
}

// Log lines without their 20-character time and tag prefix, tag kept apart.
QStringList logMessages(const QString &file)
{
    QFile f(file);
    // A missing or unreadable log gives an empty list, which the callers' size checks then catch.
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QStringList out;
    // Each non-empty line loses its first 14 characters, so what remains starts at the bracketed
    // tag, e.g. "[inf] Версия ПО: ...", as the tests compare it.
    for (const QString &line : QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts))
        out << line.mid(14);
    return out;
}

// "serverDateTime" changes with the clock; everything else is fixed.
QByteArray maskDateTime(QByteArray out)
{
    // Static so that the pattern is compiled once for all rows of the data-driven test.
    static const QRegularExpression re(
        QStringLiteral("\"serverDateTime\":\"\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\""));
    // Latin-1 keeps every byte as it is, byte answers included.
    QString text = QString::fromLatin1(out.constData(), out.size());
    // Only the digits inside the serverDateTime value become "#"; the rest of the answer, its
    // Content-Length included, is left as it was, so expected answers can be written out byte for
    // byte.
    text.replace(re, QStringLiteral("\"serverDateTime\":\"####-##-## ##:##:##\""));
    return text.toLatin1();
}

// A frame whose client goes away when all of the answer but its last byte is out.
class ClientGoesBeforeLastByte : public HttpOstrelServer
{
public:
    using HttpOstrelServer::HttpOstrelServer;
    // Read end of the test's pipe; -1 means the client stays and nothing is closed.
    int readEnd = -1;

protected:
    void beforeLastByte() override
    {
        // The base hook runs first, so whatever it writes or flushes happens while the reader
        // still exists.
        HttpOstrelServer::beforeLastByte();
        if (readEnd >= 0)
            ::close(readEnd);
        // Reset so that the end is closed at most once, even if the hook runs again; the test then
        // leaves that descriptor alone.
        readEnd = -1;
    }
};

} // namespace

class TestFrame : public QObject
{
    Q_OBJECT

private slots:
    void programDirectory_data()
    {
        QTest::addColumn<QString>("exeDir");
        QTest::addColumn<QString>("appDir");
        // Only a last component spelled exactly "bin" is dropped, with or without a trailing
        // separator. "binx", "Bin" and "sbin" are kept. Every result ends with "/".
        QTest::newRow("bin") << "/srv/app/bin" << "/srv/app/";
        QTest::newRow("bin with separator") << "/srv/app/bin/" << "/srv/app/";
        QTest::newRow("binx") << "/srv/app/binx" << "/srv/app/binx/";
        QTest::newRow("Bin in capitals") << "/srv/app/Bin" << "/srv/app/Bin/";
        QTest::newRow("sbin") << "/srv/app/sbin" << "/srv/app/sbin/";
        QTest::newRow("plain") << "/opt/x" << "/opt/x/";
    }
    void programDirectory()
    {
        QFETCH(QString, exeDir);
        QFETCH(QString, appDir);
        QCOMPARE(HttpOstrelServer::programDirectory(exeDir), appDir);
    }

    void workDirectory_data()
    {
        // "@WORK@" in the content is replaced by the real work directory before the file is
        // written.
        QTest::addColumn<QByteArray>("cnf");    // content of cnf/ostrel.cnf, "-" for no file
        QTest::addColumn<QString>("expected");  // "APP", "WORK"
        QTest::newRow("no file") << QByteArray("-") << "APP";
        QTest::newRow("no key") << QByteArray("[ostrel]\nother=1\n") << "APP";
        QTest::newRow("empty path") << QByteArray("[ostrel]\nPATH=\n") << "APP";
        // PATH is used only when it names a directory that exists; a missing path or a plain file
        // falls back to the program directory.
        QTest::newRow("missing directory") << QByteArray("[ostrel]\nPATH=@WORK@/absent\n") << "APP";
        QTest::newRow("existing directory") << QByteArray("[ostrel]\nPATH=@WORK@\n") << "WORK";
        QTest::newRow("existing directory with separator") << QByteArray("[ostrel]\nPATH=@WORK@/\n") << "WORK";
        QTest::newRow("path names a file") << QByteArray("[ostrel]\nPATH=@WORK@/file.txt\n") << "APP";
    }
    void workDirectory()
    {
        QFETCH(QByteArray, cnf);
        QFETCH(QString, expected);
        // Both directories and a plain file are made for every row, so only the configuration
        // content differs from row to row.
        QTemporaryDir tmp;
        const QString app = tmp.path() + "/app/";
        const QString work = tmp.path() + "/work";
        QDir().mkpath(app);
        QDir().mkpath(work);
        writeFile(work + "/file.txt", "x");
        if (cnf != "-")
            writeFile(app + "cnf/ostrel.cnf", cnf.replace("@WORK@", work.toUtf8()));
        // The work directory is expected back with a trailing "/" even when PATH had none.
        QCOMPARE(HttpOstrelServer::workDirectory(app), expected == "APP" ? app : work + "/");
    }

    void settingsDefaults()
    {
        ServerSettings s;
        // A path that cannot exist leaves every field at the value ServerSettings starts with,
        // which are the values checked below.
        HttpOstrelServer::readSettingsFile("/nonexistent/cnf/server.cnf", s);
        QCOMPARE(s.server, QString("localhost"));
        QCOMPARE(s.db, QString("ostrel"));
        QCOMPARE(s.user, QString("ostrel"));
        QCOMPARE(s.password, QString("pendrix"));
        QCOMPARE(s.port, 5432);
        QCOMPARE(s.log, true);
        QCOMPARE(s.dbg, false);
        QCOMPARE(s.get_enable, true);
        QCOMPARE(s.https_only, false);
        QCOMPARE(s.key, QString("dravik"));
        QCOMPARE(s.query_timeout, quint16(900));
        QCOMPARE(s.read_timeout, quint16(90));
    }

    void settingsFromFile()
    {
        QTemporaryDir tmp;
        const QString file = tmp.path() + "/server.cnf";
        // Non-ASCII in the key and a comma in the password check that values come back as one
        // UTF-8 string. The "[other]" section holds a db key that must not be read.
        writeFile(file, "[ostrel]\nserver=db.local\nport=6543\ndbg=true\nkey=ключ\npassword=a,b\n"
                        "query_timeout=70000\nlog=0\n[other]\ndb=elsewhere\n");
        ServerSettings s;
        HttpOstrelServer::readSettingsFile(file, s);
        QCOMPARE(s.server, QString("db.local"));
        QCOMPARE(s.port, 6543);
        QCOMPARE(s.dbg, true);
        QCOMPARE(s.log, false);
        QCOMPARE(s.key, QString::fromUtf8("ключ"));
        QCOMPARE(s.password, QString("a,b"));
        // query_timeout is a quint16, so 70000 wraps: 70000 − 65536 = 4464.
        QCOMPARE(s.query_timeout, quint16(70000 & 0xFFFF));
        // keys absent from the file, or in another section, keep their defaults
        QCOMPARE(s.db, QString("ostrel"));
        QCOMPARE(s.user, QString("ostrel"));
        QCOMPARE(s.get_enable, true);
        QCOMPARE(s.read_timeout, quint16(90));
    }

    void settingToBool_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("value");
        QTest::newRow("true") << "true" << true;
        QTest::newRow("True") << "True" << true;
        QTest::newRow("1") << "1" << true;
        // Any number other than zero counts as true, not just "1".
        QTest::newRow("2") << "2" << true;
        QTest::newRow("on") << "on" << true;
        QTest::newRow("yes") << "yes" << true;
        QTest::newRow("false") << "false" << false;
        QTest::newRow("0") << "0" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("off") << "off" << false;
        QTest::newRow("no") << "no" << false;
        // Text that is not recognised reads as false rather than failing.
        QTest::newRow("garbage") << "abc" << false;
    }
    void settingToBool()
    {
        QFETCH(QString, text);
        QFETCH(bool, value);
        QCOMPARE(HttpOstrelServer::settingToBool(text), value);
    }

    // The log size limit: a positive number of bytes, else 16 MiB; never off.
    void logMaxSize_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<qint64>("bytes");
        const qint64 def = 16 * 1024 * 1024;
        QTest::newRow("absent") << QByteArray() << def;
        QTest::newRow("1 MiB") << QByteArray("log_max_size=1048576\n") << qint64(1048576);
        // 5000000000 is above 2^32 and must survive as a qint64.
        QTest::newRow("above 4 GiB") << QByteArray("log_max_size=5000000000\n") << qint64(5000000000);
        QTest::newRow("zero") << QByteArray("log_max_size=0\n") << def;
        QTest::newRow("negative") << QByteArray("log_max_size=-5\n") << def;
        // "16M" is not taken as a size with a unit; it falls back to the default like zero and
        // negative values.
        QTest::newRow("not a number") << QByteArray("log_max_size=16M\n") << def;
    }
    void logMaxSize()
    {
        QFETCH(QByteArray, line);
        QFETCH(qint64, bytes);
        QTemporaryDir tmp;
        // Checked twice: once in the parsed settings, then in the log the frame opens from the
        // same tmp/cnf/server.cnf.
        QCOMPARE(settingsOf(tmp.path(), line).log_max_size, bytes);
        // The frame is deleted by hand so that its log is closed inside the test, before the
        // temporary directory goes.
        auto *frame = new HttpOstrelServer(tmp.path(), nullptr);
        QVERIFY(frame->log != nullptr);
        QCOMPARE(frame->log->getMaxSize(), bytes);
        delete frame;
    }

    // The counts a device request may carry: at least 1, the default when
    // missing or not a number.
    void countSettings_data()
    {
        QTest::addColumn<QByteArray>("lines");
        QTest::addColumn<int>("blocks");
        QTest::addColumn<int>("records");
        QTest::newRow("absent") << QByteArray() << 1000 << 100000;
        QTest::newRow("set") << QByteArray("max_blocks=3\nmax_records=250000\n") << 3 << 250000;
        // Zero and negative values are raised to the minimum of 1 and do not fall back to the
        // default.
        QTest::newRow("zero and negative") << QByteArray("max_blocks=0\nmax_records=-7\n") << 1 << 1;
        // 5000000000 does not fit an int, so it is clamped to INT_MAX instead of wrapping.
        QTest::newRow("above int") << QByteArray("max_records=5000000000\n") << 1000 << INT_MAX;
        // "1e5" is not accepted as a number, so the default 100000 stays.
        QTest::newRow("not a number") << QByteArray("max_blocks=many\nmax_records=1e5\n") << 1000 << 100000;
    }
    void countSettings()
    {
        QFETCH(QByteArray, lines);
        QFETCH(int, blocks);
        QFETCH(int, records);
        QTemporaryDir tmp;
        const ServerSettings s = settingsOf(tmp.path(), lines);
        QCOMPARE(s.max_blocks, blocks);
        QCOMPARE(s.max_records, records);
    }

    void portThatIsNotANumber()
    {
        QTemporaryDir tmp;
        // A non-numeric port becomes 0 and does not keep the default 5432, unlike the count
        // settings.
        QCOMPARE(settingsOf(tmp.path(), "port=abc\n").port, 0);
    }

    // The log of a request: start lines in order, the processing time at the end.
    void logOfARequest()
    {
        QTemporaryDir tmp;
        const QString app = tmp.path() + "/";
        writeFile(app + "cnf/server.cnf", "[ostrel]\ndbg=true\n");
        // Set before the frame is made, because the version line is written while the frame
        // starts.
        QCoreApplication::setApplicationVersion("2.0.21.0715");
        auto *frame = new HttpOstrelServer(tmp.path(), nullptr);
        // With no cnf/ostrel.cnf the working directory is the given directory with a trailing "/".
        QCOMPARE(frame->settings.workDir, app);
        QVERIFY(frame->log != nullptr);
        QVERIFY(frame->verbose);
        // Deleting the frame writes the closing lines of the log.
        delete frame;
        const QStringList files = TestFiles::logFiles(app + "log");
        QCOMPARE(files.size(), 1);
        // One file per request, under log/year/month/day; the name is nine digits followed by
        // "99.log".
        QVERIFY2(QRegularExpression("^" + QRegularExpression::escape(app)
                                    + "log/\\d{4}/\\d{2}/\\d{2}/\\d{9}99\\.log$")
                     .match(files.first()).hasMatch(),
                 qPrintable(files.first()));
        const QStringList lines = logMessages(files.first());
        QVERIFY(lines.size() >= 7);
        QVERIFY(lines.at(0).startsWith("[inf] -----"));
        QCOMPARE(lines.at(1), QString("[inf] Текущий скрипт: ") + QCoreApplication::applicationFilePath());
        QCOMPARE(lines.at(2), QString("[inf] Отладочная информация включена."));
        QCOMPARE(lines.at(3), QString("[dbg] ВНИМАНИЕ! Дата и время используется по стандарту UTC."));
        QCOMPARE(lines.at(4), QString("[inf] Версия ПО: 2.0.21.0715"));
        // The processing time must be at least 1 ms: a leading zero or 0 does not match.
        QVERIFY2(QRegularExpression("^\\[inf\\] Время на обработку запроса и отправку ответа составило [1-9][0-9]* мсек\\.$")
                     .match(lines.at(5)).hasMatch(),
                 qPrintable(lines.at(5)));
    }

    // The log ends, flushed, before the answer's last byte; a last byte that
    // fails is told after the end line, and no second end line follows.
    void lastByteOfTheAnswer_data()
    {
        QTest::addColumn<bool>("clientStays");
        QTest::newRow("sent") << true;
        QTest::newRow("not sent") << false;
    }
    void lastByteOfTheAnswer()
    {
        QFETCH(bool, clientStays);
        QTemporaryDir tmp;
        const QString app = tmp.path() + "/";
        writeFile(app + "cnf/server.cnf", "[ostrel]\n");
        int fds[2];
        // The pipe stands in for the client: the answer goes to its write end as standard output.
        QCOMPARE(::pipe(fds), 0);
        auto *frame = new ClientGoesBeforeLastByte(tmp.path(), nullptr);
        if (!clientStays)
            frame->readEnd = fds[0];
        TestFiles::withStdout(fds[1], [&] { frame->sendOK(); });
        ::close(fds[1]);
        // writeOk tells whether the last byte got out.
        QCOMPARE(frame->writeOk, clientStays);
        const QStringList files = TestFiles::logFiles(app + "log");
        QCOMPARE(files.size(), 1);
        // Written before the frame goes: a web server may end the process then.
        const QStringList written = logMessages(files.first());
        delete frame;
        if (clientStays)
            ::close(fds[0]);
        QStringList lines = logMessages(files.first());
        QCOMPARE(lines, written);
        const QRegularExpression endLine("^\\[inf\\] ----- Окончание\\. Время работы: \\d+ мсек\\. -+$");
        QCOMPARE(lines.filter(endLine).size(), 1);
        QVERIFY(lines.contains("[inf] Отправка HTTP ответа завершена успешно."));
        if (!clientStays) {
            // The failure of the last byte is the very last line, after the end line. Once it is
            // taken off, the end line must be last.
            QCOMPARE(lines.takeLast(), QString::fromUtf8("[err] Не удалось отправить содержимое ответа. "
                                                         "Ответ не доставлен: его последний байт не отправлен."));
        }
        QVERIFY2(endLine.match(lines.last()).hasMatch(), qPrintable(lines.join('\n')));
    }

    void noLogWhenOff()
    {
        QTemporaryDir tmp;
        writeFile(tmp.path() + "/cnf/server.cnf", "[ostrel]\nlog=false\ndbg=true\n");
        auto *frame = new HttpOstrelServer(tmp.path(), nullptr);
        // log=false wins over dbg=true: no log object, no verbose output and no log directory.
        QVERIFY(frame->log == nullptr);
        QVERIFY(!frame->verbose);
        delete frame;
        QVERIFY(!QFileInfo::exists(tmp.path() + "/log"));
    }

    // The real executable placed in a "bin" directory, with the working
    // directory moved by "cnf/ostrel.cnf".
    void executableInBin()
    {
        QTemporaryDir tmp;
        const QString app = tmp.path() + "/app/";
        const QString work = tmp.path() + "/work/";
        QDir().mkpath(app + "bin");
        QDir().mkpath(work);
        // The copy sits in app/bin, so the program directory must come out as app/ with "bin"
        // dropped.
        QVERIFY(QFile::copy(toolPath(), app + "bin/tool_frame"));
        writeFile(app + "cnf/ostrel.cnf", ("[ostrel]\nPATH=" + tmp.path() + "/work\n").toUtf8());
        // The settings in the work directory turn the log off, which shows that they, not the
        // program directory's, were read.
        writeFile(work + "cnf/server.cnf", "[ostrel]\ndb=moved\nlog=false\n");
        // "-" stands where the other tool runs pass a directory, so the tool works from its own
        // location.
        const CgiResult r = CgiRun::run(app + "bin/tool_frame", {}, {}, 0, {"-", "settings"});
        QVERIFY2(r.finished && r.exitCode == 0, r.err.constData());
        const QString out = QString::fromUtf8(r.out);
        QVERIFY2(out.contains("appDir=" + app + "\n"), qPrintable(out));
        QVERIFY2(out.contains("workDir=" + work + "\n"), qPrintable(out));
        QVERIFY(out.contains("db=moved\n"));
        QVERIFY(out.contains("logOpen=0\n"));
        // The log is off in the moved settings, so no log directory is made there.
        QVERIFY(!QFileInfo::exists(work + "log"));

        // Without the working directory the settings are looked for in the program directory.
        QVERIFY(QDir(work).removeRecursively());
        const CgiResult r2 = CgiRun::run(app + "bin/tool_frame", {}, {}, 0, {"-", "settings"});
        const QString out2 = QString::fromUtf8(r2.out);
        QVERIFY2(out2.contains("workDir=" + app + "\n"), qPrintable(out2));
        QVERIFY(out2.contains("db=ostrel\n"));
        // Back in app/ there is no server.cnf, so defaults apply: db "ostrel" and the log on, and
        // exactly one log file appears there.
        QVERIFY(out2.contains("logOpen=1\n"));
        QCOMPARE(TestFiles::logFiles(app + "log").size(), 1);
    }

    void answerBytes_data()
    {
        // Seven strings per row, passed to the tool after the directory and "answer".
        QTest::addColumn<QStringList>("args");  // kind, code, preset, text, id, data, binhex
        QTest::addColumn<QString>("origin");    // "-" for no ORIGIN variable
        QTest::addColumn<QByteArray>("expected");

        const QByteArray json = "Content-Type: application/json;charset=utf-8\r\n\r\n";
        // Content-Length is worked out from the body and comes before Content-Type; an
        // Access-Control-Allow-Origin header, when there is one, comes first of all.
        auto answer = [&](const QByteArray &head, const QByteArray &body) {
            return head + "Content-Length: " + QByteArray::number(body.size()) + "\r\n" + json + body;
        };
        // The info object in the fixed key order the answers use; the timestamp is written already
        // masked, to match maskDateTime.
        auto info = [](const QByteArray &code, const QByteArray &text, const QByteArray &type) {
            return "\"info\":{\"errorCode\":" + code + ",\"errorText\":\"" + text + "\",\"resultType\":\""
                   + type + "\",\"serverDateTime\":\"####-##-## ##:##:##\",\"serverRelease\":\"2021-07-15\","
                            "\"serverSoftVer\":\"2.0.21.0715\"}";
        };

        QTest::newRow("table, nothing set")
            << QStringList{"table", "0", "0", "", "", "", ""} << "-"
            << answer("", "{" + info("0", "OK.", "TABLE") + "}");
        QTest::newRow("ok")
            << QStringList{"ok", "0", "0", "", "", "", ""} << "-"
            << answer("", "{" + info("0", "OK.", "OK") + "}");
        QTest::newRow("info with text")
            << QStringList{"info", "0", "0", "Hello, world!", "", "", ""} << "-"
            << answer("", "{" + info("0", "OK.", "INFO") + ",\"text\":\"Hello, world!\"}");
        // Keys come out in sorted order at both levels: "data", "id", "info", "text", and "a"
        // before "b" inside the data.
        QTest::newRow("table with data, id and Russian text")
            << QStringList{"table", "0", "0", "Привет", "7", "[{\"b\":2,\"a\":\"x\"}]", ""} << "-"
            << answer("", "{\"data\":[{\"a\":\"x\",\"b\":2}],\"id\":\"7\"," + info("0", "OK.", "TABLE")
                              + ",\"text\":\"Привет\"}");
        QTest::newRow("text needing escapes")
            << QStringList{"ok", "0", "0", "a\"b\\c\nd", "", "", ""} << "-"
            << answer("", "{" + info("0", "OK.", "OK") + ",\"text\":\"a\\\"b\\\\c\\nd\"}");
        // The error text for a code is looked up from the code itself; 139 gives the login-failure
        // text.
        QTest::newRow("error 139")
            << QStringList{"error", "139", "0", "", "", "", ""} << "-"
            << answer("", "{" + info("139", "Неверное имя пользователя или пароль.", "ERROR") + "}");
        // For "error", a code of 65535 or 0 keeps the code already stored; any other code replaces
        // it.
        QTest::newRow("error 0xFFFF keeps the stored code")
            << QStringList{"error", "65535", "139", "", "", "", ""} << "-"
            << answer("", "{" + info("139", "Неверное имя пользователя или пароль.", "ERROR") + "}");
        QTest::newRow("error 0 with no code")
            << QStringList{"error", "0", "0", "", "", "", ""} << "-"
            << answer("", "{" + info("0", "OK.", "ERROR") + "}");
        QTest::newRow("error 0 keeps the stored code")
            << QStringList{"error", "0", "20", "", "", "", ""} << "-"
            << answer("", "{" + info("20", "Не удалось подключиться к БД после соединения с сервером.", "ERROR") + "}");
        QTest::newRow("error replaces the stored code")
            << QStringList{"error", "2", "20", "", "", "", ""} << "-"
            << answer("", "{" + info("2", "Параметр CMD отсутствует.", "ERROR") + "}");
        // An "ok" answer still reports a stored non-zero code and its text.
        QTest::newRow("stale code inside an OK answer")
            << QStringList{"ok", "0", "132", "", "", "", ""} << "-"
            << answer("", "{" + info("132", "Ошибка при выполнении SQL запроса.", "OK") + "}");
        // 330 has no text of its own and gets the unknown-error text.
        QTest::newRow("code beyond the table")
            << QStringList{"error", "330", "0", "", "", "", ""} << "-"
            << answer("", "{" + info("330", "Неизвестная ошибка.", "ERROR") + "}");
        QTest::newRow("error with text")
            << QStringList{"error", "1", "0", "0001 ", "", "", ""} << "-"
            << answer("", "{" + info("1", "Неизвестная команда (параметр CMD).", "ERROR") + ",\"text\":\"0001 \"}");
        // Only the ORIGIN variable is echoed; answerBytes always sets HTTP_ORIGIN to another value
        // that must never appear.
        QTest::newRow("origin")
            << QStringList{"table", "0", "0", "", "", "", ""} << "https://a.example"
            << answer("Access-Control-Allow-Origin: https://a.example\r\n", "{" + info("0", "OK.", "TABLE") + "}");
        // An ORIGIN that is set but empty adds no header.
        QTest::newRow("empty origin")
            << QStringList{"table", "0", "0", "", "", "", ""} << ""
            << answer("", "{" + info("0", "OK.", "TABLE") + "}");
        // A non-empty binhex makes a byte answer: "<BIN>", the code as two bytes, low byte first
        // (258 = 0x0102 gives 02 01), then the bytes 01 02 03 and "</BIN>". That is 5+2+3+6 = 16
        // bytes. The text and data are dropped.
        QTest::newRow("bytes with code 0x0102")
            << QStringList{"table", "0", "258", "ignored", "", "[1]", "010203"} << "-"
            << QByteArray("Content-Length: 16\r\nContent-Type: application/octet-stream\r\n\r\n"
                          "<BIN>\x02\x01\x01\x02\x03</BIN>");
        // 208 = 0x00D0 is written as D0 00, then ff: 5+2+1+6 = 14.
        QTest::newRow("bytes of an error")
            << QStringList{"error", "208", "0", "", "", "", "ff"} << "https://a.example"
            << QByteArray("Access-Control-Allow-Origin: https://a.example\r\nContent-Length: 14\r\n"
                          "Content-Type: application/octet-stream\r\n\r\n<BIN>")
                   + QByteArray("\xD0\x00\xFF", 3) + QByteArray("</BIN>");
    }
    void answerBytes()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, origin);
        QFETCH(QByteArray, expected);
        QTemporaryDir tmp;
        // The log is off so that the tool's standard output holds only the answer.
        writeFile(tmp.path() + "/cnf/server.cnf", "[ostrel]\nlog=false\n");
        QMap<QString, QString> env{{"REQUEST_METHOD", "GET"}, {"HTTP_ORIGIN", "https://wrong.example"}};
        if (origin != "-")
            env.insert("ORIGIN", origin);
        const CgiResult r = CgiRun::run(toolPath(), env, {}, 0, QStringList{tmp.path(), "answer"} + args);
        QVERIFY2(r.finished && r.exitCode == 0, r.err.constData());
        // Only the timestamp is masked before the byte-for-byte comparison.
        QCOMPARE(maskDateTime(r.out), expected);
    }

    // The error line of an answer goes to the log whatever the debug setting.
    void errorAnswerIsLogged()
    {
        QTemporaryDir tmp;
        // The log is off, yet the error lines below must still appear on standard error.
        writeFile(tmp.path() + "/cnf/server.cnf", "[ostrel]\nlog=false\n");
        const CgiResult r = CgiRun::run(toolPath(), {}, {}, 0,
                                        {tmp.path(), "answer", "error", "139", "0", "", "", "", ""});
        QVERIFY(r.finished);
        const QString err = QString::fromUtf8(r.err);
        QVERIFY2(err.contains("0|Отправка ответа: ERROR\n"), qPrintable(err));
        // The code is shown as four hex digits: 139 is 0x008B.
        QVERIFY2(err.contains("2|Ошибка 0x008B: Неверное имя пользователя или пароль.\n"), qPrintable(err));
    }
};

QTEST_GUILESS_MAIN(TestFrame)
#include "tst_frame.moc"
