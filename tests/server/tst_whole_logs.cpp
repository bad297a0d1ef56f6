// Request logs of both programs behind lighttpd. The web server ends a CGI
// process with SIGTERM as soon as its answer is complete, so a log is whole only
// when every line of it, the end line included, was written before the answer's
// last byte: many requests of both programs, answering successes and errors,
// with debug lines on and off, and every log ends with its end line.
#include <QtTest>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <memory>
#include <vector>

#include <sys/stat.h>

#include "common/builders.h"
#include "common/subscriber_env.h"
#include "common/testdb.h"
#include "common/testfiles.h"
#include "common/webserver.h"
#include "device_api/device_env.h"
#include "device_api/devval_packets.h"

namespace {

const char *const login = "whole.logs";
const int requestCount = 150;
const int atOnce = 10;

// One kind of request: the program, its query, a body (posted when not empty)
// and the code it answers.
struct Call
{
    const char *name;
    QString program;
    QString query;
    QByteArray contentType;
    QByteArray body;
    int code;
};

QVector<Call> calls()
{
    const QString guest = SubscriberCgi::token(QStringLiteral("guest"), QStringLiteral("guest"));
    const QByteArray url = "application/x-www-form-urlencoded";
    const QByteArray loginForm = TestRequests::urlEncoded(
        {{"CMD", "Get_AbonentData"}, {"Login", login}, {"Password", SubscriberCgi::password}});
    const QByteArray wrongPassword = TestRequests::urlEncoded(
        {{"CMD", "Get_AbonentData"}, {"Login", login}, {"Password", "not-it"}});

    const QDateTime now = QDateTime::currentDateTimeUtc();
    packets::Form reading;
    reading.texts = {{"CMD", "devval"}};
    reading.data = packets::block(packets::address("QZV", 0x31415926, 1, 7),
                                  packets::dateTimeRecord(now) + packets::volumeRecord(12539));
    packets::Form noData;
    noData.texts = {{"CMD", "devval"}};
    noData.withData = false;

    const QString sub = QStringLiteral("subscriber_api");
    const QString dev = QStringLiteral("device_api");
    return {
        {"subscriber: test", sub, "CMD=test", {}, {}, 0},
        {"subscriber: models", sub, "CMD=Get_ModelTable&Auth=" + guest, {}, {}, 0},
        {"subscriber: login", sub, {}, url, loginForm, 0},
        {"subscriber: wrong password", sub, {}, url, wrongPassword, 139},
        {"subscriber: unknown command", sub, "CMD=No_Such&Auth=" + guest, {}, {}, 1},
        {"device: test", dev, "CMD=test", {}, {}, 0},
        {"device: reading of an unknown meter", dev, {}, reading.contentType(), reading.body(), 205},
        {"device: no DATA", dev, {}, noData.contentType(), noData.body(), 156},
        {"device: unknown command", dev, "CMD=nosuch", {}, {}, 1},
        {"device: no CMD", dev, "X=1", {}, {}, 2},
    };
}

// A log line without its time: "[inf] text".
QString untimed(const QString &line)
{
    return line.mid(14);
}

// Empty when the log at `path` is whole: its first line the start line, its
// last the end line, and after the answer was sent only the processing time,
// the database's closing and the end line; else what is wrong, with its tail.
QString wholeness(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return path + QStringLiteral(": not readable");
    QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    for (QString &line : lines)
        line = untimed(line);
    static const QRegularExpression endLine(QStringLiteral("^\\[inf\\] ----- Окончание\\. Время работы: \\d+ мсек\\. -+$"));
    static const QRegularExpression timeLine(
        QStringLiteral("^\\[inf\\] Время на обработку запроса и отправку ответа составило \\d+ мсек\\.$"));
    const int sent = lines.lastIndexOf(QStringLiteral("[inf] Отправка HTTP ответа завершена успешно."));
    QStringList tail = sent < 0 ? lines : lines.mid(sent + 1);
    tail.removeAll(QStringLiteral("[inf] Завершение соединения с СУБД PostreSql."));
    const bool whole = !lines.isEmpty() && lines.first().startsWith(QStringLiteral("[inf] ----- Начало работы -----"))
                       && sent > 0 && tail.size() == 2 && timeLine.match(tail.at(0)).hasMatch()
                       && endLine.match(tail.at(1)).hasMatch();
    return whole ? QString() : path + QStringLiteral(":\n  ") + lines.mid(qMax(0, lines.size() - 4)).join("\n  ");
}

} // namespace

class TestWholeLogs : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QString dbName;
    // Debug lines off and on: a layout and a lighttpd each.
    QString bases[2];
    WebServer web[2];

    // Both programs laid out under <dir>/<name> as scripts/lib.sh does, logging
    // on, debug lines as `dbg` says; the base directory, empty when it failed.
    QString layout(const QString &name, bool dbg)
    {
        const QString base = dir.path() + QLatin1Char('/') + name;
        const QByteArray extra = QByteArray("log=true\ndbg=") + (dbg ? "true" : "false")
                                 + "\nget_enable=true\nkey=" + SubscriberCgi::key.toUtf8() + "\n";
        return devtest::layoutPrograms(base, devtest::serverCnf(dbName, extra), dbName) ? base : QString();
    }

    std::unique_ptr<QProcess> send(int server, const Call &call)
    {
        QStringList args{"-s", "--max-time", "60", "-H", "Expect:"};
        if (!call.body.isEmpty())
            args << "-H" << "Content-Type: " + QString::fromLatin1(call.contentType) << "--data-binary" << "@-";
        args << web[server].url(call.program) + (call.query.isEmpty() ? QString() : "?" + call.query);
        auto curl = std::make_unique<QProcess>();
        curl->start(QStringLiteral("curl"), args);
        curl->write(call.body);
        curl->closeWriteChannel();
        return curl;
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(TestDb::available(), "no throwaway PostgreSQL (run through scripts/test)");
        QVERIFY(dir.isValid());
        // lighttpd runs the programs as www-data: the tree must be reachable.
        QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);
        dbName = SeedRows::database(QStringLiteral("whole_logs"),
                                    [](QSqlDatabase db) { return SeedRows::abonent(db, login) > 0; });
        QVERIFY(!dbName.isEmpty());
        for (int i = 0; i < 2; ++i) {
            bases[i] = layout(i ? QStringLiteral("debug") : QStringLiteral("plain"), i == 1);
            QVERIFY(!bases[i].isEmpty());
            QVERIFY(web[i].start(bases[i]));
        }
    }

    void cleanupTestCase()
    {
        web[0].stop();
        web[1].stop();
    }

    // Requests of every kind, ten at a time, alternating between debug lines
    // off and on; each answers its code, and each leaves one whole log.
    void everyLogIsWhole()
    {
        const QVector<Call> kinds = calls();
        QStringList wrong;
        for (int first = 0; first < requestCount; first += atOnce) {
            std::vector<std::unique_ptr<QProcess>> running;
            for (int i = first; i < first + atOnce; ++i)
                running.push_back(send(i % 2, kinds.at((i / 2) % kinds.size())));
            for (int i = first; i < first + atOnce; ++i) {
                QProcess &curl = *running.at(size_t(i - first));
                const Call &call = kinds.at((i / 2) % kinds.size());
                curl.waitForFinished(70000);
                const QByteArray body = curl.readAllStandardOutput();
                const int code = QJsonDocument::fromJson(body).object().value("info").toObject()
                                     .value("errorCode").toInt(-1);
                if (curl.exitCode() != 0 || code != call.code)
                    wrong << QStringLiteral("%1 (debug %2): %3").arg(call.name).arg(i % 2).arg(QString::fromUtf8(body));
            }
        }
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join('\n')));

        // Read at once: a log is whole when the answer is, or never.
        QStringList logs = TestFiles::logFiles(bases[0] + QStringLiteral("/work/log"))
                           + TestFiles::logFiles(bases[1] + QStringLiteral("/work/log"));
        QCOMPARE(logs.size(), requestCount);
        QStringList cut;
        for (const QString &path : logs) {
            const QString fault = wholeness(path);
            if (!fault.isEmpty())
                cut << fault;
        }
        QVERIFY2(cut.isEmpty(), qPrintable(QString::number(cut.size()) + " of " + QString::number(requestCount)
                                           + " logs not whole:\n" + cut.mid(0, 5).join('\n')));
    }
};

QTEST_GUILESS_MAIN(TestWholeLogs)
#include "tst_whole_logs.moc"
