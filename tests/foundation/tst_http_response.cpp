// Response writing of velk::HttpServer: the exact bytes that reach standard output
// for a set of response members, and the failures of a standard output that is gone.
#include <QtTest>
#include <QSignalSpy>
#include <QTemporaryFile>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/testfiles.h"
#include "foundation/http_server.h"

using StringMap = QMap<QString, QString>;
// The alias gives the two-argument map template one comma-free name, so it can be declared as a
// metatype and used as a QTest column type and in QFETCH.
Q_DECLARE_METATYPE(StringMap)

namespace {

// Runs writeResponse in its synchronous form `calls` times while standard output points at a
// temporary file, then reads back everything written. If the file cannot be opened, a marker text
// is returned instead, so the caller's comparison fails visibly rather than the capture throwing.
QByteArray captured(velk::HttpServer &server, bool *ok, int calls = 1)
{
    QTemporaryFile file;
    if (!file.open())
        return QByteArray("no temporary file");
    TestFiles::withStdout(file.handle(), [&] {
        for (int i = 0; i < calls; ++i)
            server.writeResponse(ok);
    });
    file.seek(0);
    return file.readAll();
}

// Collects each toLog emission as "<numeric type> <text>", so tests can match the level and the
// message in one string, e.g. "0 owner done" for LogInf.
struct LogLines
{
    QStringList lines;
    void attach(velk::HttpServer &server)
    {
        QObject::connect(&server, &velk::HttpServer::toLog, [this](velk::LogType type, const QString &text) {
            lines << QString::number(int(type)) + QLatin1Char(' ') + text;
        });
    }
};

// Notes what standard output held when the answer's last byte was still to come.
// With `readEnd` set, the reader goes away there: the last byte finds no one.
class HoldingServer : public velk::HttpServer
{
public:
    QList<qint64> heldAt;
    int readEnd = -1;

protected:
    // Records the size of whatever standard output refers to at the moment the hook runs, or -1 if
    // fstat fails.
    void beforeLastByte() override
    {
        struct stat st;
        heldAt << (::fstat(STDOUT_FILENO, &st) == 0 ? qint64(st.st_size) : -1);
        emit toLog(velk::LogInf, QStringLiteral("owner done"));
        // Closing the pipe's read end here makes only the remaining last byte meet a reader that
        // is gone; resetting to -1 keeps a later call from closing it twice.
        if (readEnd >= 0)
            ::close(readEnd);
        readEnd = -1;
    }
};

} // namespace

class TestHttpResponse : public QObject
{
    Q_OBJECT

private slots:
    void bytes_data()
    {
        QTest::addColumn<StringMap>("headers");
        QTest::addColumn<StringMap>("cookies");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("expected");

        // With no members set, the answer still carries a zero length and a default JSON type, and
        // the header block still ends with its empty line.
        QTest::newRow("empty body: length 0, JSON type, empty line")
            << StringMap() << StringMap() << QByteArray()
            << QByteArray("Content-Length: 0\r\nContent-Type: application/json\r\n\r\n");
        // QMap keeps keys sorted case-sensitively, so "X-b" comes before "a-lower" because
        // uppercase letters sort first. The given length of 999 is replaced by the body's real 7
        // bytes.
        QTest::newRow("name order whatever the insertion, owner's length replaced")
            << StringMap{{"X-b", "2"},
                         {"Content-Type", "application/json;charset=utf-8"},
                         {"Content-Length", "999"},
                         {"Access-Control-Allow-Origin", "*"},
                         {"a-lower", "1"}}
            << StringMap() << QByteArray("{\"x\":1}")
            << QByteArray("Access-Control-Allow-Origin: *\r\nContent-Length: 7\r\n"
                          "Content-Type: application/json;charset=utf-8\r\nX-b: 2\r\na-lower: 1\r\n\r\n{\"x\":1}");
        // An empty Content-Type drops the default JSON type rather than writing an empty one. The
        // empty cookie "gone" is not written either.
        QTest::newRow("empty values are not written, an empty type suppresses the type")
            << StringMap{{"Content-Type", ""}, {"X-Empty", ""}} << StringMap{{"gone", ""}}
            << QByteArray("text")
            << QByteArray("Content-Length: 4\r\n\r\ntext");
        QTest::newRow("cookies after headers, in name order, no attributes")
            << StringMap() << StringMap{{"DateTime", "2021-07-15_10:00:00;"}, {"A", "1"}}
            << QByteArray("{}")
            << QByteArray("Content-Length: 2\r\nContent-Type: application/json\r\n"
                          "Set-Cookie: A=1\r\nSet-Cookie: DateTime=2021-07-15_10:00:00;\r\n\r\n{}");
        // The body bytes 00 0D 0A FF give length 4. The expected tail's 8 bytes are the 4-byte
        // header terminator followed by those same 4 body bytes, which shows they are not altered
        // or cut at the zero byte.
        QTest::newRow("UTF-8 header value, byte body with zero bytes")
            << StringMap{{"Content-Type", "application/octet-stream"}, {"X-Name", QString::fromUtf8("Привет")}}
            << StringMap() << QByteArray("\x00\r\n\xff", 4)
            << QByteArray("Content-Length: 4\r\nContent-Type: application/octet-stream\r\nX-Name: ")
                   + QString::fromUtf8("Привет").toUtf8() + QByteArray("\r\n\r\n\x00\r\n\xff", 8);
        // A CR or LF in a header or cookie name or value would split one entry into extra lines of
        // the answer. Only the offending entries are dropped, while X-Ok and e=3 still go out.
        QTest::newRow("line breaks in a name or value drop that line only")
            << StringMap{{"X-Bad", "a\r\nSet-Cookie: evil=1"}, {"X-Bad2\n", "v"}, {"X-Ok", "ok"}}
            << StringMap{{"c", "1\nX: y"}, {"d\r", "2"}, {"e", "3"}}
            << QByteArray("{}")
            << QByteArray("Content-Length: 2\r\nContent-Type: application/json\r\nX-Ok: ok\r\n"
                          "Set-Cookie: e=3\r\n\r\n{}");
        const QByteArray big(200000, 'z');
        // Checks that a 200000-byte body reaches the output in full, not as a cut prefix.
        QTest::newRow("large body written whole")
            << StringMap{{"Content-Type", "text/plain"}} << StringMap() << big
            << QByteArray("Content-Length: 200000\r\nContent-Type: text/plain\r\n\r\n") + big;
    }

    void bytes()
    {
        QFETCH(StringMap, headers);
        QFETCH(StringMap, cookies);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, expected);

        velk::HttpServer server;
        server.responseHeaders = headers;
        server.responseCookies = cookies;
        server.responseContent = body;
        bool ok = false;
        const QByteArray out = captured(server, &ok);
        // lastError is printed on failure so a broken row shows why the write failed.
        QVERIFY2(ok, qPrintable(server.lastError));
        QVERIFY(server.writeOk);
        QCOMPARE(out, expected);
        // Writing must leave the stored body as it was.
        QCOMPARE(server.responseContent, body);
    }

    // With debug lines, each header and cookie of the answer is logged as a raw
    // text: whole, or by its length when it holds a secret word; "********"
    // under a secret name. What is sent is whole either way.
    void debugLinesOfTheAnswer_data()
    {
        QTest::addColumn<bool>("cookie");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("line");
        QTest::newRow("a header as it is") << false << "X-Plain" << "a=1;b=2" << "X-Plain: a=1;b=2";
        QTest::newRow("an echo of Origin with a token")
            << false << "Access-Control-Allow-Origin" << "http://app/?Auth=0a1b"
            << QString::fromUtf8("Access-Control-Allow-Origin: <не показано, 21 симв.>");
        QTest::newRow("a header of a secret name") << false << "X-Token" << "0a1b" << "X-Token: ********";
        QTest::newRow("a cookie as it is") << true << "DateTime" << "2021-07-15_10:00:00;"
                                           << "Set-Cookie: DateTime=2021-07-15_10:00:00;";
        QTest::newRow("a cookie of a secret name") << true << "Auth" << "0a1b" << "Set-Cookie: Auth=********";
        // For a cookie the count covers the whole "sess=pwd=0a1b" text, which is 4 + 1 + 8 = 13
        // characters.
        QTest::newRow("a cookie with a secret word") << true << "sess" << "pwd=0a1b"
                                                     << QString::fromUtf8("Set-Cookie: <не показано, 13 симв.>");
    }
    void debugLinesOfTheAnswer()
    {
        QFETCH(bool, cookie);
        QFETCH(QString, name);
        QFETCH(QString, value);
        QFETCH(QString, line);
        velk::HttpServer server;
        server.verbose = true;
        LogLines log;
        log.attach(server);
        (cookie ? server.responseCookies : server.responseHeaders).insert(name, value);
        server.responseContent = "{\"token\":\"0a1b\",\"n\":1}";
        bool ok = false;
        const QByteArray out = captured(server, &ok);
        QVERIFY(ok);
        // Whatever the log shows, the bytes on the wire carry the value unmasked.
        QVERIFY(out.contains(((cookie ? "Set-Cookie: " + name + "=" : name + ": ") + value + "\r\n").toUtf8()));
        QVERIFY2(log.lines.contains("6 " + line), qPrintable(log.lines.join('\n')));
        // The JSON body is logged reindented with 4 spaces and its keys sorted, so "n" comes
        // before "token", and the token's value is masked.
        QVERIFY(log.lines.contains(QString::fromUtf8("6 {\n    \"n\": 1,\n    \"token\": \"********\"\n}")));
    }

    void droppedLinesAreWarned()
    {
        velk::HttpServer server;
        LogLines log;
        log.attach(server);
        server.responseHeaders.insert(QStringLiteral("X-Bad"), QStringLiteral("a\nb"));
        server.responseCookies.insert(QStringLiteral("c\r"), QStringLiteral("1"));
        bool ok = false;
        captured(server, &ok);
        QVERIFY(ok);
        // Type 1 lines come one per dropped entry, so the bad header and the bad cookie give
        // exactly two.
        QCOMPARE(log.lines.filter(QRegularExpression(QStringLiteral("^1 "))).size(), 2);
        QVERIFY(log.lines.filter(QStringLiteral("X-Bad")).size() == 1);
        // The first and last lines are the fixed info-level lines that open and close every
        // answer, so warnings fall between them.
        QCOMPARE(log.lines.first(), QString::fromUtf8("0 Отправка HTTP ответа."));
        QCOMPARE(log.lines.last(), QString::fromUtf8("0 Отправка HTTP ответа завершена успешно."));
    }

    // The owner's last work runs once per answer, with all of it out but the last
    // byte, after the lines about the answer.
    void lastByteWaitsForTheOwner_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("debug");
        QTest::newRow("no content") << QByteArray() << false;
        QTest::newRow("JSON, debug lines") << QByteArray("{\"a\":1}") << true;
        QTest::newRow("one byte") << QByteArray("x") << false;
    }
    void lastByteWaitsForTheOwner()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, debug);
        HoldingServer server;
        server.verbose = debug;
        LogLines log;
        log.attach(server);
        server.responseContent = body;
        bool ok = false;
        const QByteArray out = captured(server, &ok);
        QVERIFY(ok);
        QVERIFY(out.endsWith("\r\n\r\n" + body));
        // The stdout size seen by the hook is all of the output but one byte. With an empty body
        // that missing byte is the final LF of the header terminator.
        QCOMPARE(server.heldAt, QList<qint64>{out.size() - 1});
        // The success line is logged before the hook runs, so it precedes "owner done" even though
        // one byte is still unsent.
        QCOMPARE(log.lines.mid(log.lines.size() - 2),
                 (QStringList{QString::fromUtf8("0 Отправка HTTP ответа завершена успешно."), "0 owner done"}));
    }

    // A last byte that finds no reader fails the answer, after the owner's last work.
    void lastByteFails_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error");
        // With no content the held last byte belongs to the headers, so the failure is reported as
        // a header error. With content it is reported as a body error.
        QTest::newRow("no content") << QByteArray() << QString::fromUtf8("Не удалось отправить заголовки ответа.");
        QTest::newRow("content") << QByteArray("{\"a\":1}") << QString::fromUtf8("Не удалось отправить содержимое ответа.");
    }
    void lastByteFails()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        int fds[2];
        QCOMPARE(::pipe(fds), 0);
        HoldingServer server;
        server.readEnd = fds[0];
        LogLines log;
        log.attach(server);
        server.responseContent = body;
        bool ok = true;
        TestFiles::withStdout(fds[1], [&] { server.writeResponse(&ok); });
        ::close(fds[1]);
        QVERIFY(!ok);
        QCOMPARE(server.heldAt.size(), 1);
        QCOMPARE(server.lastError, error);
        // The success line has already been logged when the last byte fails, so the error comes
        // after it and after the owner's work, with type 2.
        QCOMPARE(log.lines.mid(log.lines.size() - 3),
                 (QStringList{QString::fromUtf8("0 Отправка HTTP ответа завершена успешно."), "0 owner done",
                              "2 " + error}));
    }

    void secondCallWritesAgain()
    {
        velk::HttpServer server;
        server.responseContent = "ab";
        bool ok = false;
        const QByteArray one("Content-Length: 2\r\nContent-Type: application/json\r\n\r\nab");
        // Both calls give identical bytes, so the first call's stored Content-Length is not
        // written twice or counted into the second answer.
        QCOMPARE(captured(server, &ok, 2), one + one);
        // The computed length remains in responseHeaders after writing.
        QCOMPARE(server.responseHeader(QStringLiteral("Content-Length")), QStringLiteral("2"));
    }

    void vanishedClientIsAFailure()
    {
        int fds[2];
        QCOMPARE(::pipe(fds), 0);
        ::close(fds[0]);
        velk::HttpServer server;
        LogLines log;
        log.attach(server);
        server.responseContent = "{}";
        bool ok = true;
        TestFiles::withStdout(fds[1], [&] { server.writeResponse(&ok); });
        ::close(fds[1]);
        QVERIFY(!ok);
        QVERIFY(!server.writeOk);
        QCOMPARE(server.lastError, QString::fromUtf8("Не удалось отправить заголовки ответа."));
        QCOMPARE(log.lines.last(), QString::fromUtf8("2 Не удалось отправить заголовки ответа."));
    }

    void closedStdoutIsAFailure()
    {
        velk::HttpServer server;
        bool ok = true;
        // Flushing stdio before fd 1 is closed keeps earlier buffered output from going to the
        // closed descriptor, and dup/dup2 put the original stdout back afterwards.
        std::fflush(stdout);
        const int saved = ::dup(STDOUT_FILENO);
        ::close(STDOUT_FILENO);
        server.writeResponse(&ok);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        QVERIFY(!ok);
        QCOMPARE(server.lastError, QString::fromUtf8("Не удалось открыть стандартный поток записи для отправки ответа."));
    }

    void deferredForm()
    {
        velk::HttpServer server;
        server.responseContent = "{}";
        QSignalSpy spy(&server, &velk::HttpServer::writeResponseFinished);
        QTemporaryFile file;
        QVERIFY(file.open());
        // The deferred form returns at once. The spy is still empty right after the call, and
        // wait() runs the event loop for up to 2000 ms while stdout is still redirected, so the
        // later write lands in the file.
        TestFiles::withStdout(file.handle(), [&] {
            server.writeResponse();
            QVERIFY(spy.isEmpty());
            spy.wait(2000);
        });
        QCOMPARE(spy.count(), 1);
        // The single signal argument reports success.
        QCOMPARE(spy.at(0).at(0).toBool(), true);
        file.seek(0);
        QCOMPARE(file.readAll(), QByteArray("Content-Length: 2\r\nContent-Type: application/json\r\n\r\n{}"));
    }

    void jsonDumpIsCut()
    {
        velk::HttpServer server;
        server.verbose = true;
        LogLines log;
        log.attach(server);
        QByteArray body = "{\"authToken\":\"s3cr3t\",\"data\":[";
        // Two thousand quoted numbers make the reindented JSON far longer than the dump limit.
        for (int i = 0; i < 2000; ++i)
            body += (i ? ",\"" : "\"") + QByteArray::number(i) + "\"";
        body += "]}";
        server.responseContent = body;
        bool ok = false;
        captured(server, &ok);
        QVERIFY(ok);
        const int at = log.lines.indexOf(QString::fromUtf8("6 JSON содержимое ответа:"));
        QVERIFY(at >= 0);
        // mid(2) strips the "6 " prefix. The dump is cut to 5000 characters and then gets "\n...",
        // which adds 4 more.
        const QString dump = log.lines.at(at + 1).mid(2);
        QCOMPARE(dump.size(), 5000 + 4);
        QVERIFY(dump.endsWith(QStringLiteral("\n...")));
        // The secret lies within the first 5000 characters, so this shows masking, not cutting,
        // keeps it out.
        QVERIFY(!dump.contains(QStringLiteral("s3cr3t")));
        QVERIFY(log.lines.contains(QStringLiteral("6 Content-Length: %1").arg(body.size())));

        // A body that is not JSON gets no dump.
        log.lines.clear();
        // The map entry replaces the default JSON type, so the same body is no longer treated as
        // JSON.
        server.responseHeaders.insert(QStringLiteral("Content-Type"), QStringLiteral("text/plain"));
        captured(server, &ok);
        QVERIFY(ok);
        QVERIFY(!log.lines.contains(QString::fromUtf8("6 JSON содержимое ответа:")));
    }
};

QTEST_GUILESS_MAIN(TestHttpResponse)
#include "tst_http_response.moc"
