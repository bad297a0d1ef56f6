// "gettask" and "taskresult" end to end: the built device program run as a CGI
// script against task rows seeded in the throwaway PostgreSQL; answers are
// compared to the byte and the stored task arrays read back.
#include <QtTest>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <thread>
#include <vector>

#include "common/builders.h"
#include "common/cgirun.h"
#include "common/concentrator_packets.h"
#include "common/task_rows.h"
#include "common/testdb.h"
#include "common/testfiles.h"
#include "device_env.h"
#include "devval_packets.h"

using devtest::Answer;
using Params = QList<QPair<QString, QString>>;

// Registers the name/value list as a metatype so it can be a QTest column type
// (`addColumn<Params>`).
Q_DECLARE_METATYPE(Params)

namespace {

// Name of the test's own database connection. It seeds task rows and reads them back, separate
// from the program under test.
const char *const checkConnection = "tasks_check";
const QString timeFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");

QDate todayUtc()
{
    return QDateTime::currentDateTimeUtc().date();
}

// "@N" in a task text is the date N days before today at noon, "@Ne" the same
// date at 23:59:59 (N may be negative: a future date).
QString dated(QString text)
{
    // The regex takes an optional minus and an optional "e" suffix. Each pass replaces the first
    // remaining token and searches again from the start. The loop ends because the inserted date
    // contains no "@". Example: "@2e" becomes the date two days before today (UTC) at 23:59:59, in
    // the yyyy-MM-dd HH:mm:ss form.
    static const QRegularExpression token(QStringLiteral("@(-?\\d+)(e?)"));
    QRegularExpressionMatch m;
    while ((m = token.match(text)).hasMatch()) {
        const QTime time = m.captured(2).isEmpty() ? QTime(12, 0) : QTime(23, 59, 59);
        const QString when =
            QDateTime(todayUtc().addDays(-m.captured(1).toInt()), time, Qt::UTC).toString(timeFormat);
        text.replace(m.capturedStart(), m.capturedLength(), when);
    }
    return text;
}

// The whole output of a byte answer with this body (hex digits, blanks allowed).
QByteArray binRaw(const QByteArray &bodyHex)
{
    // The frame is "<BIN>", two zero bytes, the decoded body, then "</BIN>". Content-Length counts
    // the whole frame, tags included. Body "01 02" gives 5+2+2+6 = 15.
    const QByteArray frame =
        "<BIN>" + QByteArray(2, '\0') + QByteArray::fromHex(QByteArray(bodyHex).replace(' ', "")) + "</BIN>";
    return "Content-Length: " + QByteArray::number(frame.size())
           + "\r\nContent-Type: application/octet-stream\r\n\r\n" + frame;
}

// The whole output of a JSON answer (times masked) with this "data" (none when empty).
QByteArray jsonRaw(const QByteArray &data, int code = 0, const QByteArray &type = "TABLE")
{
    // Keys come in the order data, info, text. The masked time "####-##-## ##:##:##" has the same
    // 19 characters as a real time, so the Content-Length computed here matches the length of the
    // real answer.
    QByteArray body = "{";
    if (!data.isEmpty())
        body += "\"data\":" + data + ",";
    body += "\"info\":{\"errorCode\":" + QByteArray::number(code) + ",\"resultType\":\"" + type
            + "\",\"serverDateTime\":\"####-##-## ##:##:##\"},\"text\":\"<DateTime>####-##-## ##:##:##</DateTime>\"}";
    return "Content-Length: " + QByteArray::number(body.size())
           + "\r\nContent-Type: application/json;charset=utf-8\r\nSet-Cookie: DateTime=####-##-##_##:##:##;\r\n\r\n"
           + body;
}

// The task id of a byte answer (signed, as sent), or nothing for any other answer.
bool byteAnswerId(const QByteArray &raw, qint32 &id)
{
    // A byte answer is recognised by its octet-stream header and by "<BIN>" directly after the
    // blank line.
    const int start = raw.indexOf("\r\n\r\n<BIN>");
    if (start < 0 || !raw.contains("Content-Type: application/octet-stream"))
        return false;
    // The offset skips the 4-byte header terminator, the 5 bytes of "<BIN>" and the 2 zero bytes.
    // The body must hold at least the 13-byte task record plus the 6 bytes of "</BIN>".
    const QByteArray body = raw.mid(start + 4 + 7);
    if (body.size() < 13 + 6)
        return false;
    // The task id follows the 8 address bytes (2 manufacturer, 4 identification, 1 version, 1
    // type) as a little-endian word. For example, "feffffff" reads as -2.
    id = qint32(quint32(quint8(body[8])) | quint32(quint8(body[9])) << 8 | quint32(quint8(body[10])) << 16
                | quint32(quint8(body[11])) << 24);
    return true;
}

Answer gettaskOf(const QString &program, const Params &params)
{
    // CMD=gettask goes first, then the caller's parameters, all as one url-encoded POST body to
    // /device_api.
    const QByteArray body = TestRequests::urlEncoded(Params{{"CMD", "gettask"}} + params);
    return devtest::answerOf(
        CgiRun::run(program, CgiRun::postEnv("/device_api", "application/x-www-form-urlencoded", body), body));
}

Answer taskresultOf(const QString &program, const QString &kortan, const QByteArray &data,
                    const QString &query = QString(), bool withData = true)
{
    // With `withData` false the DATA part is left out, which the "no DATA" error row relies on.
    // `query` is passed on as the request's query string.
    packets::Form form = packets::commandForm("taskresult", data, withData);
    form.texts << qMakePair(QByteArray("KORTAN"), kortan.toUtf8());
    return devtest::postForm(program, form, query);
}

// The address of the seeded meter "QZV" 12345678, version 1, type 7.
QByteArray meterAddress(quint32 identBcd = 0x12345678, quint8 version = 1)
{
    return packets::address("QZV", identBcd, version, 7);
}

} // namespace

// Runs the installed device program as a CGI process against a temporary PostgreSQL database. Task
// arrays are seeded and read back through its own connection.
class TestTasks : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QString dbName;
    QString program;
    QString logBase;  // a second layout that writes its log
    // Each test takes a new 8-digit concentrator number. Rows from different tests never share a
    // number, and every number passes the 8-character rule checked in kortanRules.
    int nextKortan = 30000001;

    // Valid only after initTestCase has opened the named connection.
    QSqlDatabase check() const { return QSqlDatabase::database(QLatin1String(checkConnection)); }
    QString newKortan() { return QString::number(nextKortan++); }

    // One meter of concentrator `kortan` with this task array ("@N" dated); the row's "Id".
    qint64 seed(const QString &kortan, const QString &tasks, qint64 ident = 12345678, const QString &man = "QZV",
                int version = 1, int devType = 7, int status = 0)
    {
        // Adds a device row, then a task row linking that device to the concentrator. "@N" tokens
        // in the task text are dated first.
        const qint64 device = TaskRows::addDevice(check(), man, ident, version, devType, status);
        return TaskRows::addRow(check(), device, kortan, dated(tasks));
    }
    // The JsonTask text of that row exactly as stored, so tests can compare it byte for byte.
    QString stored(qint64 rowId) { return TaskRows::tasks(check(), rowId); }

    Answer gettask(const QString &kortan, const Params &more = {})
    {
        return gettaskOf(program, Params{{"KORTAN", kortan}} + more);
    }
    Answer taskresult(const QString &kortan, const QByteArray &data, const QString &query = QString())
    {
        return taskresultOf(program, kortan, data, query);
    }

    // Tasks handed out and not reported yet (state 1 with a send time) of a concentrator.
    int sentCount(const QString &kortan)
    {
        // Counts across all rows of the concentrator. An element counts only if its state text is
        // '1' and it has a dateSend.
        return TestDb::scalar(check(),
                              "SELECT count(*) FROM \"TaskTable\" t, json_array_elements(t.\"JsonTask\") e "
                              "WHERE t.\"KortanNum\"=? AND (e->>'state')='1' AND (e->>'dateSend') IS NOT NULL",
                              {kortan})
            .toInt();
    }

    // `text` with every value of `key` checked to lie within [from, to] (whole
    // seconds) and replaced by `mark`.
    static QString checkTimes(QString text, const QString &key, const QDateTime &from, const QDateTime &to,
                              const QString &mark, bool *ok)
    {
        // Stored times are whole seconds, so bounds are compared as seconds since the epoch; a
        // `from` taken mid-second still admits a time stored in that second. With no occurrence of
        // the key, `ok` stays true.
        const QRegularExpression re("\"" + key + "\":\"([^\"]*)\"");
        *ok = true;
        QRegularExpressionMatch m;
        int from0 = 0;
        while ((m = re.match(text, from0)).hasMatch()) {
            const QDateTime t = TestRecords::utc(m.captured(1));
            if (!t.isValid() || t.toSecsSinceEpoch() < from.toSecsSinceEpoch()
                || t.toSecsSinceEpoch() > to.toSecsSinceEpoch())
                *ok = false;
            const QString replacement = "\"" + key + "\":\"" + mark + "\"";
            text.replace(m.capturedStart(), m.capturedLength(), replacement);
            // Matching restarts after the replacement, because the regex would also match the
            // inserted mark and never finish.
            from0 = m.capturedStart() + replacement.size();
        }
        return text;
    }

private slots:
    // Sets up two program layouts on one database: "main" with logging off for most tests, and
    // "logged" with logging on for logLines. Seeding needs the schema, which only the first
    // request creates, so the check connection opens after that request.
    void initTestCase()
    {
        QVERIFY(TestDb::available());
        QVERIFY(dir.isValid());
        // The layouts live inside the temporary directory, which is widened to 0755 so that
        // others, not only its owner, can read and enter it.
        QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);
        dbName = TestDb::create(QStringLiteral("tasks"));
        QVERIFY(!dbName.isEmpty());
        const QString base = dir.path() + QStringLiteral("/main");
        QVERIFY(devtest::layoutPrograms(base, devtest::serverCnf(dbName, "log=false\n"), dbName));
        program = base + QStringLiteral("/app/bin/device_api");
        logBase = dir.path() + QStringLiteral("/logged");
        QVERIFY(devtest::layoutPrograms(logBase, devtest::serverCnf(dbName, "log=true\n"), dbName));
        // The first request creates the schema; a concentrator without rows is 295.
        QCOMPARE(gettask(newKortan()).code(), 295);
        QVERIFY(TestDb::open(dbName, QLatin1String(checkConnection)).isOpen());
    }

    void cleanupTestCase()
    {
        // The connection is closed before removeDatabase so that the name is no longer in use when
        // it is removed.
        check().close();
        QSqlDatabase::removeDatabase(QLatin1String(checkConnection));
    }

    // The expected body is the address (manufacturer, BCD number with its lowest digit pair first,
    // version, type), then the task id as a little-endian word, one command byte, and one
    // little-endian word per value.
    void byteAnswer_data()
    {
        QTest::addColumn<QString>("man");
        QTest::addColumn<qint64>("ident");
        QTest::addColumn<int>("version");
        QTest::addColumn<int>("devType");
        QTest::addColumn<QString>("task");  // one record, dated today by the test
        QTest::addColumn<QByteArray>("body");
        // QZV packs to 0x4756; 12345678 goes out as its BCD digits.
        const QByteArray meter = "5647 78563412 01 07";
        // Values map in order: 3→3, 2.5→3, -2.5→-2, "12"→12, true→1, false→0. "abc", null, [1],
        // {"a":1} and "2.5" all give 0, and -1→0xFFFFFFFF. 3000000000 and -3000000000 do not fit
        // and go as float patterns, as do 2147483647.5 (rounds out of range) and 2147483647.4
        // (rounds to 0x7FFFFFFF). " 12 " gives 12 and "2147483648" gives 0.
        QTest::newRow("value words")
            << "QZV" << qint64(12345678) << 1 << 7
            << R"({"id":7,"command":4,"value":[3,2.5,-2.5,"12",true,false,"abc",null,[1],{"a":1},"2.5",-1,)"
               R"(3000000000,2147483647.4,2147483647.5,-3000000000," 12 ","2147483648"]})"
            << meter + " 07000000 04"
                       " 03000000 03000000 feffffff 0c000000 01000000 00000000 00000000 00000000 00000000"
                       " 00000000 00000000 ffffffff 5ed0324f ffffff7f 0000004f 5ed032cf 0c000000 00000000";
        QTest::newRow("empty value: 13 bytes") << "QZV" << qint64(12345678) << 1 << 7
                                               << R"({"id":1,"command":1,"value":[]})" << meter + " 01000000 01";
        // A missing id is sent as 0 and a missing command as 0xFF.
        QTest::newRow("no id, command or value") << "QZV" << qint64(12345678) << 1 << 7 << "{}"
                                                 << meter + " 00000000 ff";
        QTest::newRow("value not an array") << "QZV" << qint64(12345678) << 1 << 7
                                            << R"({"id":1,"command":2,"value":5})" << meter + " 01000000 02";
        // Id -2 goes as its pattern feffffff. Command 260 keeps only its low byte, 4.
        QTest::newRow("negative id, command's low byte") << "QZV" << qint64(12345678) << 1 << 7
                                                         << R"({"id":-2,"command":260})" << meter + " feffffff 04";
        QTest::newRow("id 2^32-1, command -1") << "QZV" << qint64(12345678) << 1 << 7
                                               << R"({"id":4294967295,"command":-1})" << meter + " ffffffff ff";
        // A fractional id falls back to 0 and a command given as text to 0xFF, as if they were
        // absent.
        QTest::newRow("id and command not whole numbers")
            << "QZV" << qint64(12345678) << 1 << 7 << R"({"id":1.5,"command":"4"})" << meter + " 00000000 ff";
        // "ABC" packs to 0x0443 and 5 goes out as BCD 05000000. Version 0x12 comes before type
        // 0x34.
        QTest::newRow("version before type") << "ABC" << qint64(5) << 0x12 << 0x34 << R"({"id":1,"command":0})"
                                             << QByteArray("4304 05000000 12 34 01000000 00");
        // A manufacturer that is not three letters is sent as 0000.
        QTest::newRow("manufacturer not three letters")
            << "QZ" << qint64(99999999) << 1 << 7 << R"({"id":1,"command":0})"
            << QByteArray("0000 99999999 01 07 01000000 00");
    }
    // One task as bytes; no cookie.
    void byteAnswer()
    {
        QFETCH(QString, man);
        QFETCH(qint64, ident);
        QFETCH(int, version);
        QFETCH(int, devType);
        QFETCH(QString, task);
        QFETCH(QByteArray, body);
        QJsonObject record = QJsonDocument::fromJson(task.toUtf8()).object();
        record.insert("dateStart", dated("@0"));
        const QString kortan = newKortan();
        seed(kortan, QString::fromUtf8(QJsonDocument(QJsonArray{record}).toJson(QJsonDocument::Compact)), ident, man,
             version, devType);
        const Answer a = gettask(kortan);
        QVERIFY(a.finished);
        QCOMPARE(a.raw, binRaw(body));
        // Handing out the task marks it sent in the stored array.
        QCOMPARE(sentCount(kortan), 1);
    }

    // The JSON answer lists each device with its keys in alphabetical order. A task keeps only id,
    // command and a "values" copy of its value array. Keys such as dateStart, flags and note are
    // left out.
    void jsonAnswer_data()
    {
        QTest::addColumn<QString>("tasks");
        QTest::addColumn<QByteArray>("data");
        const QByteArray device = R"([{"devType":7,"identNum":12345678,"manId":"QZV","task":)";
        QTest::newRow("values passed on unchanged")
            << R"([{"id":7,"command":4,"value":[3,2.5,"abc",true,null,"O'Brien"],"dateStart":"@0","flags":1,"note":"x"}])"
            << device + R"([{"command":4,"id":7,"values":[3,2.5,"abc",true,null,"O'Brien"]}],"ver":1}])";
        // An empty value array produces no "values" key. With id and command both absent the task
        // is an empty object.
        QTest::newRow("no values key for an empty array; no id or command when absent")
            << R"([{"dateStart":"@0","value":[]}])" << device + R"([{}],"ver":1}])";
        // Non-numeric id and command are passed on as stored. A value that is not an array is
        // dropped.
        QTest::newRow("id and command as stored") << R"([{"id":"x","command":1.5,"dateStart":"@0","value":5}])"
                                                  << device + R"([{"command":1.5,"id":"x"}],"ver":1}])";
    }
    void jsonAnswer()
    {
        QFETCH(QString, tasks);
        QFETCH(QByteArray, data);
        const QString kortan = newKortan();
        seed(kortan, tasks);
        const Answer a = gettask(kortan, {{"json", ""}});
        QVERIFY(a.finished);
        QCOMPARE(devtest::masked(a.raw), jsonRaw(data));
    }

    // Only the all-lowercase and all-uppercase spellings count, and their value is ignored: empty,
    // "0" and "no" all switch the mode on. Mixed case such as "Json" or "All" is another
    // parameter. "all" matters only together with json. `handed` is the number of tasks marked
    // sent: 4 means both meters with both of their tasks.
    void modeByPresence_data()
    {
        QTest::addColumn<Params>("params");
        QTest::addColumn<bool>("bytes");
        QTest::addColumn<int>("handed");
        QTest::newRow("neither") << Params{} << true << 1;
        QTest::newRow("json empty") << Params{{"json", ""}} << false << 1;
        QTest::newRow("JSON 0") << Params{{"JSON", "0"}} << false << 1;
        QTest::newRow("Json is another name") << Params{{"Json", "1"}} << true << 1;
        QTest::newRow("json and all, both empty") << Params{{"json", ""}, {"all", ""}} << false << 4;
        QTest::newRow("JSON and ALL") << Params{{"JSON", "1"}, {"ALL", "no"}} << false << 4;
        QTest::newRow("all without json: one task") << Params{{"all", "1"}} << true << 1;
        QTest::newRow("All is another name") << Params{{"json", "1"}, {"All", "1"}} << false << 1;
    }
    // Two meters with two queued tasks each.
    void modeByPresence()
    {
        QFETCH(Params, params);
        QFETCH(bool, bytes);
        QFETCH(int, handed);
        const QString kortan = newKortan();
        const QString two = R"([{"id":1,"command":4,"dateStart":"@0"},{"id":2,"command":4,"dateStart":"@0"}])";
        seed(kortan, two, 11111111);
        seed(kortan, two, 22222222);
        const Answer a = gettask(kortan, params);
        QVERIFY(a.finished);
        qint32 id = 0;
        // `byteAnswerId` succeeds only on a byte answer, so it also tells the mode. A byte answer
        // carries the first task of the first meter, id 1.
        QCOMPARE(byteAnswerId(a.raw, id), bytes);
        if (bytes) {
            QCOMPARE(id, 1);
        } else {
            QCOMPARE(a.code(), 0);
            int tasks = 0;
            for (const QJsonValue &device : a.json.value("data").toArray())
                tasks += device.toObject().value("task").toArray().size();
            QCOMPARE(tasks, handed);
            // With all, both meters appear as two device entries; otherwise only the single handed
            // task's device.
            QCOMPARE(a.json.value("data").toArray().size(), handed == 4 ? 2 : 1);
        }
        // Every task placed in an answer is marked sent, in both modes.
        QCOMPARE(sentCount(kortan), handed);
    }

    // Byte mode: one task per answer, in array order; then the JSON envelope without data.
    void oneTaskPerByteAnswer()
    {
        const QString kortan = newKortan();
        const qint64 row = seed(kortan, R"([{"id":1,"command":1,"dateStart":"@0"},{"id":2,"command":2,"dateStart":"@0"},)"
                                        R"({"id":3,"command":3,"dateStart":"@0"}])");
        // Each byte request hands out the next queued task in array order, one per answer.
        for (const QByteArray &task : QByteArrayList{"01000000 01", "02000000 02", "03000000 03"})
            QCOMPARE(gettask(kortan).raw, binRaw("5647 78563412 01 07 " + task));
        // Once nothing is queued, even byte mode answers with the JSON envelope without data.
        QCOMPARE(devtest::masked(gettask(kortan).raw), jsonRaw(QByteArray()));
        QCOMPARE(sentCount(kortan), 3);
        // No handed task is left with state 0.
        QVERIFY(!stored(row).contains("\"state\":0"));
    }

    // Due means a dateStart from today back to 90 days before. The cut-off falls between calendar
    // days 90 and 91, whatever the time of day. Future dates are handed out. Unparsable or
    // impossible date text counts as due at once. A missing or numeric dateStart never does. Only
    // an absent or numeric 0 state queues a task; the text "0" does not.
    void window_data()
    {
        QTest::addColumn<QString>("tasks");
        QTest::addColumn<bool>("handed");
        QTest::newRow("today") << R"([{"id":1,"dateStart":"@0"}])" << true;
        QTest::newRow("90 days") << R"([{"id":1,"dateStart":"@90"}])" << true;
        QTest::newRow("90 days, late that day") << R"([{"id":1,"dateStart":"@90e"}])" << true;
        QTest::newRow("91 days") << R"([{"id":1,"dateStart":"@91"}])" << false;
        QTest::newRow("91 days, late that day") << R"([{"id":1,"dateStart":"@91e"}])" << false;
        QTest::newRow("future") << R"([{"id":1,"dateStart":"@-30"}])" << true;
        QTest::newRow("missing: never") << R"([{"id":1}])" << false;
        QTest::newRow("a number is no date") << R"([{"id":1,"dateStart":20240101}])" << false;
        QTest::newRow("unparsable: at once") << R"([{"id":1,"dateStart":"soon"}])" << true;
        QTest::newRow("impossible date: at once") << R"([{"id":1,"dateStart":"2024-02-30 00:00:00"}])" << true;
        QTest::newRow("state 0") << R"([{"id":1,"state":0,"dateStart":"@0"}])" << true;
        QTest::newRow("state 1") << R"([{"id":1,"state":1,"dateStart":"@0"}])" << false;
        QTest::newRow("state 2") << R"([{"id":1,"state":2,"dateStart":"@0"}])" << false;
        QTest::newRow("state 3") << R"([{"id":1,"state":3,"dateStart":"@0"}])" << false;
        QTest::newRow("state as text") << R"([{"id":1,"state":"0","dateStart":"@0"}])" << false;
        QTest::newRow("elements that are not objects skipped") << R"([5,"x",null,{"id":1,"dateStart":"@0"}])" << true;
    }
    void window()
    {
        QFETCH(QString, tasks);
        QFETCH(bool, handed);
        const QString kortan = newKortan();
        const qint64 row = seed(kortan, tasks);
        const QString before = stored(row);
        const Answer a = gettask(kortan, {{"json", ""}});
        QVERIFY(a.finished);
        QCOMPARE(a.code(), 0);
        QCOMPARE(a.json.contains("data"), handed);
        QCOMPARE(sentCount(kortan), handed ? 1 : 0);
        // When nothing is handed out, the array is not rewritten at all.
        if (!handed)
            QCOMPARE(stored(row), before);
    }

    // The whole array goes back, compact, keys in order, every other key and
    // record kept; a quote in a text breaks nothing.
    void storedAfterGettask()
    {
        // The first element holds an escaped quote, and the other elements include a bare 5, a
        // done task with extra keys, and a second due task.
        const QString kortan = newKortan();
        // (Normal literals: moc loses its way in raw strings with a backslash
        // or a quote just before the closing delimiter.)
        const qint64 row = seed(kortan, "[{\"zeta\":\"it's \\\"q\\\"\",\"id\":1,\"command\":4,\"value\":[1],"
                                        "\"dateStart\":\"@0\"},5,{\"id\":2,\"state\":2,\"b\":1,\"a\":2},"
                                        "{\"id\":3,\"dateStart\":\"@0\"}]");
        // `from` and `to` bracket the request, so the dateSend it writes must fall between them.
        const QDateTime from = QDateTime::currentDateTimeUtc();
        // Only task 1 is handed, with its value [1] as one word. Task 3 is also due but a byte
        // answer carries one task.
        QCOMPARE(gettask(kortan).raw, binRaw("5647 78563412 01 07 01000000 04 01000000"));
        const QDateTime to = QDateTime::currentDateTimeUtc();
        bool inWindow = false;
        const QString text = checkTimes(stored(row), "dateSend", from, to, "S", &inWindow);
        QVERIFY(inWindow);
        // The stored array comes back compact with every object's keys sorted. Task 1 gains state
        // 1 and dateSend, and all other elements stay as they were.
        QCOMPARE(text, dated("[{\"command\":4,\"dateSend\":\"S\",\"dateStart\":\"@0\",\"id\":1,\"state\":1,"
                             "\"value\":[1],\"zeta\":\"it's \\\"q\\\"\"},5,{\"a\":2,\"b\":1,\"id\":2,\"state\":2},"
                             "{\"dateStart\":\"@0\",\"id\":3}]"));
    }

    void noRowsAndNoTasks()
    {
        // No row at all, or only rows of meters not in service: 295.
        QCOMPARE(devtest::masked(gettask(newKortan()).raw), jsonRaw(QByteArray(), 295, "ERROR"));
        const QString retired = newKortan();
        // The last argument seeds the device with status 1. Its due task is still not served, and
        // a result for it is refused with 295 as well.
        seed(retired, R"([{"id":1,"dateStart":"@0"}])", 12345678, "QZV", 1, 7, 1);
        QCOMPARE(gettask(retired, {{"json", ""}}).code(), 295);
        QCOMPARE(taskresult(retired, packets::taskResult(meterAddress(), 1, 0)).code(), 295);

        // Rows without a queued task: success without data, in both modes.
        const QString idle = newKortan();
        // One row holds only a task already sent, the other an empty array. Neither is an error.
        seed(idle, R"([{"id":1,"state":1}])");
        seed(idle, "[]", 22222222);
        QCOMPARE(devtest::masked(gettask(idle).raw), jsonRaw(QByteArray()));
        QCOMPARE(devtest::masked(gettask(idle, {{"json", ""}, {"all", ""}}).raw), jsonRaw(QByteArray()));
    }

    // A row whose array cannot be read is skipped; the others are served.
    void unreadableRowSkipped()
    {
        const QString kortan = newKortan();
        // One row stores an object instead of an array, another a JSON string. Neither is served
        // or rewritten.
        const qint64 object = seed(kortan, R"({"id":1,"dateStart":"@0"})", 11111111);
        const qint64 text = seed(kortan, "\"[]\"", 22222222);
        seed(kortan, R"([{"id":9,"command":4,"dateStart":"@0"}])", 33333333);
        const Answer a = gettask(kortan, {{"json", ""}, {"all", ""}});
        QCOMPARE(devtest::masked(a.raw),
                 jsonRaw(R"([{"devType":7,"identNum":33333333,"manId":"QZV","task":[{"command":4,"id":9}],"ver":1}])"));
        // The unreadable rows are compared with their seeded text, showing the answer did not
        // write them back.
        QCOMPARE(stored(object), dated(R"({"id":1,"dateStart":"@0"})"));
        QCOMPARE(stored(text), QString("\"[]\""));
    }

    // The same rows run for both commands. The query KORTAN is read first, and Kortan is consulted
    // only when it is empty. A value of blanks is still a present KORTAN and gives 152. After
    // trimming, exactly 8 characters are needed. A sign or a 0x hex prefix is accepted, but
    // "-1234567" and "0x12ABCG" give 153. 39999999 has no rows.
    void kortanRules_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<Params>("params");
        QTest::addColumn<int>("code");
        for (const char *command : {"gettask", "taskresult"}) {
            // A usable number without rows: 295 for gettask, the missing DATA for taskresult.
            const int usable = QByteArray(command) == "gettask" ? 295 : 156;
            // Rows are named "<command>: <case>" so both commands' rows stay distinct in the
            // output.
            const auto row = [&](const char *name, const Params &params, int code) {
                QTest::addRow("%s: %s", command, name) << command << params << code;
            };
            row("none", {}, 152);
            row("KORTAN empty", {{"?KORTAN", ""}}, 152);
            row("KORTAN blanks win over Kortan", {{"?KORTAN", "   "}, {"Kortan", "39999999"}}, 152);
            row("Kortan when KORTAN is empty", {{"?KORTAN", ""}, {"Kortan", "39999999"}}, usable);
            row("kortan", {{"kortan", "39999999"}}, usable);
            row("blanks around", {{"KORTAN", " 39999999 "}}, usable);
            row("-0000000", {{"KORTAN", "-0000000"}}, usable);
            row("+1234567", {{"KORTAN", "+1234567"}}, usable);
            row("0x12ABCD", {{"KORTAN", "0x12ABCD"}}, usable);
            row("7 characters", {{"KORTAN", "1234567"}}, 153);
            row("9 characters", {{"KORTAN", "123456789"}}, 153);
            row("negative", {{"KORTAN", "-1234567"}}, 153);
            row("not hex", {{"KORTAN", "0x12ABCG"}}, 153);
            row("blank inside", {{"KORTAN", "1234 678"}}, 153);
        }
    }
    // Checked before any SQL, and before "DATA".
    void kortanRules()
    {
        QFETCH(QString, command);
        QFETCH(Params, params);
        QFETCH(int, code);
        // Form parts keep a "+" that a url-encoded text turns into a blank; a
        // name starting with "?" goes to the query string (a part of blanks would read "1").
        packets::Form form;
        // No DATA part is sent. For taskresult a valid number then reaches 156, which shows the
        // number was checked first.
        form.withData = false;
        Params query;
        for (const auto &p : Params{{"CMD", command}} + params) {
            if (p.first.startsWith('?'))
                query << qMakePair(p.first.mid(1), p.second);
            else
                form.texts << qMakePair(p.first.toUtf8(), p.second.toUtf8());
        }
        // Only names marked with "?" are url-encoded into the query string; the rest travel as
        // form parts.
        const Answer a = devtest::postForm(program, form, QString::fromLatin1(TestRequests::urlEncoded(query)));
        QVERIFY(a.finished);
        QCOMPARE(a.code(), code);
        QCOMPARE(a.type(), QString("ERROR"));
    }

    // Each row breaks a taskresult for the seeded meter: no DATA, a short packet, a bad
    // manufacturer, a non-BCD number, or a meter or version with no row (295).
    void taskResultErrors_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<bool>("withData");
        QTest::addColumn<int>("code");
        const QByteArray good = packets::taskResult(meterAddress(), 5, 0);
        QTest::newRow("no DATA") << QByteArray() << false << 156;
        QTest::newRow("12 bytes") << good.left(12) << true << 161;
        QTest::newRow("bad manufacturer") << QByteArray(2, '\0') + good.mid(2) << true << 14;
        QTest::newRow("identification number not BCD")
            << packets::taskResult(meterAddress(0x1234567A), 5, 0) << true << 15;
        QTest::newRow("another meter") << packets::taskResult(meterAddress(0x87654321), 5, 0) << true << 295;
        QTest::newRow("another version") << packets::taskResult(meterAddress(0x12345678, 2), 5, 0) << true << 295;
    }
    // Nothing stored, nothing handed out, no task list in the answer.
    void taskResultErrors()
    {
        QFETCH(QByteArray, data);
        QFETCH(bool, withData);
        QFETCH(int, code);
        const QString kortan = newKortan();
        // Task 5 is waiting for a result and task 6 is due. An unchanged array proves no result
        // was stored and task 6 was not handed out.
        const qint64 row = seed(kortan, R"([{"id":5,"state":1},{"id":6,"dateStart":"@0"}])");
        const QString before = stored(row);
        // "json=" asks for a JSON answer, so an error arrives as the JSON envelope with no data.
        const Answer a = taskresultOf(program, kortan, data, "json=", withData);
        QVERIFY(a.finished);
        QCOMPARE(devtest::masked(a.raw), jsonRaw(QByteArray(), code, "ERROR"));
        QCOMPARE(stored(row), before);
    }

    // A result matches an element whose state is the number 1 and whose id has the same 32-bit
    // pattern. A success (0) keeps the element as state 2 only when flags has bit 0 set (1 or 3);
    // with flags 0, 2 or none the element is removed. Any other result keeps it as state 3 with
    // "error" set to the result byte. Both kept cases get a dateAnswer.
    void taskResult_data()
    {
        QTest::addColumn<QString>("tasks");  // compact, keys in order
        QTest::addColumn<quint32>("id");
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("after");  // "A": the request time
        QTest::newRow("success kept by flags 1")
            << R"([{"flags":1,"id":5,"state":1,"x":"y"}])" << 5u << 0 << 0
            << R"([{"dateAnswer":"A","error":0,"flags":1,"id":5,"state":2,"x":"y"}])";
        QTest::newRow("success kept by flags 3") << R"([{"flags":3,"id":5,"state":1}])" << 5u << 0 << 0
                                                 << R"([{"dateAnswer":"A","error":0,"flags":3,"id":5,"state":2}])";
        QTest::newRow("success removed, flags 0") << R"([{"flags":0,"id":5,"state":1},{"id":6,"state":1}])" << 5u
                                                  << 0 << 0 << R"([{"id":6,"state":1}])";
        QTest::newRow("success removed, flags 2") << R"([{"flags":2,"id":5,"state":1}])" << 5u << 0 << 0 << "[]";
        QTest::newRow("success removed, no flags") << R"([{"id":5,"state":1}])" << 5u << 0 << 0 << "[]";
        QTest::newRow("failure") << R"([{"flags":0,"id":5,"state":1}])" << 5u << 1 << 0
                                 << R"([{"dateAnswer":"A","error":1,"flags":0,"id":5,"state":3}])";
        QTest::newRow("failure 255") << R"([{"id":5,"state":1}])" << 5u << 255 << 0
                                     << R"([{"dateAnswer":"A","error":255,"id":5,"state":3}])";
        QTest::newRow("queued task untouched") << R"([{"id":5,"state":0}])" << 5u << 0 << 0 << R"([{"id":5,"state":0}])";
        QTest::newRow("task without state untouched") << R"([{"id":5}])" << 5u << 0 << 0 << R"([{"id":5}])";
        QTest::newRow("state 1 as text is no match") << R"([{"id":5,"state":"1"}])" << 5u << 0 << 0
                                                     << R"([{"id":5,"state":"1"}])";
        QTest::newRow("done task untouched") << R"([{"error":0,"id":5,"state":2}])" << 5u << 1 << 0
                                             << R"([{"error":0,"id":5,"state":2}])";
        QTest::newRow("id not there") << R"([{"id":6,"state":1}])" << 5u << 0 << 0 << R"([{"id":6,"state":1}])";
        // The array is searched from its end, so of two sent elements with id 5 the later one is
        // updated.
        QTest::newRow("last sent of one id wins") << R"([{"id":5,"n":1,"state":1},{"id":5,"n":2,"state":1}])" << 5u
                                                  << 1 << 0
                                                  << R"([{"id":5,"n":1,"state":1},{"dateAnswer":"A","error":1,"id":5,"n":2,"state":3}])";
        QTest::newRow("a later done one passed over") << R"([{"id":5,"n":1,"state":1},{"id":5,"n":2,"state":2}])"
                                                      << 5u << 0 << 0 << R"([{"id":5,"n":2,"state":2}])";
        QTest::newRow("unsigned id of a negative one") << R"([{"id":-1,"state":1}])" << 0xFFFFFFFFu << 0 << 0 << "[]";
        QTest::newRow("missing id is 0") << R"([{"state":1}])" << 0u << 0 << 0 << "[]";
        // Scanning from the end reaches the match before the 7, so the 7 is kept.
        QTest::newRow("not an object before the match") << R"([7,{"id":5,"state":1}])" << 5u << 0 << 0 << "[7]";
        // Scanning from the end meets the 7 first, which gives 131 and leaves the array untouched.
        // A top-level object gives 131 too.
        QTest::newRow("not an object met first: 131") << R"([{"id":5,"state":1},7])" << 5u << 0 << 131
                                                      << R"([{"id":5,"state":1},7])";
        QTest::newRow("not an array: 131") << R"({"id":5,"state":1})" << 5u << 0 << 131 << R"({"id":5,"state":1})";
        QTest::newRow("empty array") << "[]" << 5u << 0 << 0 << "[]";
    }
    void taskResult()
    {
        QFETCH(QString, tasks);
        QFETCH(quint32, id);
        QFETCH(int, result);
        QFETCH(int, code);
        QFETCH(QString, after);
        const QString kortan = newKortan();
        const qint64 row = seed(kortan, tasks);
        const QDateTime from = QDateTime::currentDateTimeUtc();
        // The result byte is the row's result truncated to 8 bits, so 255 goes as 0xFF.
        const Answer a = taskresult(kortan, packets::taskResult(meterAddress(), id, quint8(result)));
        const QDateTime to = QDateTime::currentDateTimeUtc();
        QVERIFY(a.finished);
        // Answered as gettask, which finds nothing queued.
        QCOMPARE(devtest::masked(a.raw), jsonRaw(QByteArray(), code, code ? "ERROR" : "TABLE"));
        bool inWindow = false;
        // Rows without a match have no dateAnswer, so `checkTimes` leaves `inWindow` true and
        // compares the text only.
        QCOMPARE(checkTimes(stored(row), "dateAnswer", from, to, "A", &inWindow), after);
        QVERIFY(inWindow);
    }

    // A stored result goes on as gettask in the same request, in the form its
    // own json/all ask for; the reported task is not sent again.
    void resultChainedToGettask()
    {
        const QString kortan = newKortan();
        const qint64 row = seed(kortan, R"([{"flags":1,"id":1,"state":1},{"command":4,"dateStart":"@0","id":2,"value":[9]}])");
        // Task 1 is kept (flags 1), and the chained gettask hands out task 2 as bytes with value
        // word 9.
        QCOMPARE(taskresult(kortan, packets::taskResult(meterAddress(), 1, 0)).raw,
                 binRaw("5647 78563412 01 07 02000000 04 09000000"));
        const QString text = stored(row);
        QVERIFY2(text.contains(R"("error":0,"flags":1,"id":1,"state":2})"), qPrintable(text));
        QVERIFY2(text.contains(R"("id":2,"state":1,"value":[9]})"), qPrintable(text));

        const QString other = newKortan();
        seed(other, R"([{"id":1,"state":1},{"command":1,"dateStart":"@0","id":2},{"command":2,"dateStart":"@0","id":3}])");
        // The query of this taskresult selects JSON with all, so after failing task 1 both queued
        // tasks are listed.
        const Answer a = taskresult(other, packets::taskResult(meterAddress(), 1, 1), "json=&all=");
        QCOMPARE(devtest::masked(a.raw),
                 jsonRaw(R"([{"devType":7,"identNum":12345678,"manId":"QZV","task":[{"command":1,"id":2},{"command":2,"id":3}],"ver":1}])"));

        // A result that fails is answered alone: the queued task stays queued.
        const QString third = newKortan();
        seed(third, R"([{"command":4,"dateStart":"@0","id":2}])");
        // Meter 0x11111111 has no row, so 295 ends the request before any gettask runs and task 2
        // stays unsent.
        const Answer failed = taskresult(third, packets::taskResult(meterAddress(0x11111111), 2, 0));
        QCOMPARE(devtest::masked(failed.raw), jsonRaw(QByteArray(), 295, "ERROR"));
        QCOMPARE(sentCount(third), 0);
    }

    // A failed selection is no "nothing due": taskresult and gettask are both
    // refused with 132, and the concentrator asks again.
    void selectionFails()
    {
        const QString kortan = newKortan();
        const qint64 row = seed(kortan, R"([{"id":5,"state":1},{"id":6,"dateStart":"@0"}])");
        const QString before = stored(row);
        // Renaming the column makes the selection by concentrator fail.
        QVERIFY(TestDb::exec(check(), "ALTER TABLE \"TaskTable\" RENAME COLUMN \"KortanNum\" TO \"KortanGone\""));
        const Answer result = taskresult(kortan, packets::taskResult(meterAddress(), 5, 0));
        const Answer list = gettask(kortan);
        // The rename is undone before any comparison, since a failing QCOMPARE returns from the
        // test at once and would leave the table broken for later tests.
        QVERIFY(TestDb::exec(check(), "ALTER TABLE \"TaskTable\" RENAME COLUMN \"KortanGone\" TO \"KortanNum\""));
        QCOMPARE(devtest::masked(result.raw), jsonRaw(QByteArray(), 132, "ERROR"));
        QCOMPARE(devtest::masked(list.raw), jsonRaw(QByteArray(), 132, "ERROR"));
        QCOMPARE(stored(row), before);
    }

    // The log names the meter, the task with its value words and the result.
    void logLines()
    {
        const QString kortan = newKortan();
        seed(kortan, R"([{"id":7,"command":4,"dateStart":"@0","value":[3,2.5,-2.5,"abc",3000000000]},{"id":8}])");
        const QString logDir = logBase + QStringLiteral("/work/log");
        const QString logged = logBase + QStringLiteral("/app/bin/device_api");
        // Reads every log file, then deletes it, so each check sees only what the requests since
        // the previous call wrote. The first call clears anything left from before.
        const auto logText = [&]() {
            QString text;
            for (const QString &file : TestFiles::logFiles(logDir)) {
                QFile f(file);
                if (f.open(QIODevice::ReadOnly))
                    text += QString::fromUtf8(f.readAll());
                f.remove();
            }
            return text;
        };
        logText();
        QVERIFY(gettaskOf(logged, {{"KORTAN", kortan}}).finished);
        QString text = logText();
        // The value words are logged as 3; 3 (2.5 rounded); -2; 0 ("abc"); and 3e+09 for the word
        // sent as a float.
        for (const char *line : {"Получение списка приборов из БД",
                                 "Проверка очереди заданий для устройства: QZV 12345678 01 07",
                                 "Найдена команда: id=0x00000007, command=4 - Запрос показаний прибора, "
                                 "values=3; 3; -2; 0; 3e+09; ",
                                 "Обновление статуса заданий в БД."})
            QVERIFY2(text.contains(QString::fromUtf8(line)), qPrintable(text));

        // After reporting task 7 with result 1, the chained gettask finds nothing, because task 8
        // has no dateStart.
        QVERIFY(taskresultOf(logged, kortan, packets::taskResult(meterAddress(), 7, 1)).finished);
        text = logText();
        for (const char *line : {"Разбор пакета данных:", "   TaskId: 0x00000007",
                                 "   Результат: 0x01 - Ошибка выполнения", "Проверка очереди заданий для устройства",
                                 "Нет заданий на выполнение."})
            QVERIFY2(text.contains(QString::fromUtf8(line)), qPrintable(text));
    }

    // Several processes fetch tasks and report results for one concentrator at
    // once: every task is handed out exactly once and every result is stored.
    void concurrentRequests()
    {
        // Three meters with eight tasks each give ids 101..108, 201..208 and 301..308.
        const QString kortan = newKortan();
        const int meters = 3;
        const int perMeter = 8;
        QMap<qint32, quint32> identOf;  // task id -> BCD number of its meter
        QList<qint64> rows;
        for (int m = 0; m < meters; ++m) {
            const qint64 ident = 41000001 + m;
            QJsonArray tasks;
            for (int k = 1; k <= perMeter; ++k) {
                const qint32 id = (m + 1) * 100 + k;
                // The decimal number's digits are read as hex to get the BCD word: 41000001
                // becomes 0x41000001.
                identOf.insert(id, QString::number(ident).toUInt(nullptr, 16));
                // Odd k gets flags 1, so a successful result keeps only odd-numbered tasks.
                tasks.append(QJsonObject{{"id", id}, {"command", 4}, {"flags", k % 2}, {"dateStart", dated("@0")}});
            }
            rows << seed(kortan, QString::fromUtf8(QJsonDocument(tasks).toJson(QJsonDocument::Compact)), ident);
        }
        // Every third task fails; results of the others are kept only with flags 1.
        const auto resultOf = [](qint32 id) { return quint8(id % 3 == 0 ? 2 : 0); };

        QMutex mutex;
        QList<qint32> handed;
        QList<qint32> reported;
        QStringList failures;
        const auto note = [&](const char *what, const Answer &a) {
            QMutexLocker lock(&mutex);
            failures << QString::fromUtf8(what) + ": " + QString::fromUtf8(a.raw.right(300));
        };
        // Each worker fetches a task and reports it, which fetches the next, until none is left.
        const QMap<qint32, quint32> idents = identOf;
        const auto worker = [&]() {
            Answer a = gettaskOf(program, {{"KORTAN", kortan}});
            qint32 id = 0;
            while (byteAnswerId(a.raw, id)) {
                const qint32 sent = id;
                {
                    QMutexLocker lock(&mutex);
                    handed << sent;
                }
                a = taskresultOf(program, kortan,
                                 packets::taskResult(packets::address("QZV", idents.value(sent), 1, 7),
                                                        quint32(sent), resultOf(sent)));
                qint32 next = 0;
                // A byte answer is the chained next task, whatever `code()` reports. Any other
                // answer must have code 0, which ends the loop as nothing left.
                if (!a.finished || (a.code() != 0 && !byteAnswerId(a.raw, next))) {
                    note("taskresult", a);
                    return;
                }
                QMutexLocker lock(&mutex);
                reported << sent;
            }
            if (!a.finished || a.code() != 0)
                note("gettask", a);
        };
        std::vector<std::thread> workers;
        // Six workers compete for 24 tasks. QTest checks run only after join, on the test thread;
        // workers only record what they saw.
        for (int i = 0; i < 6; ++i)
            workers.emplace_back(worker);
        for (std::thread &t : workers)
            t.join();

        QVERIFY2(failures.isEmpty(), qPrintable(failures.join("\n")));
        QList<qint32> all = identOf.keys();
        std::sort(handed.begin(), handed.end());
        std::sort(reported.begin(), reported.end());
        // Sorted lists equal to all ids mean every task was handed out and reported exactly once.
        // A duplicate would make a list longer.
        QCOMPARE(handed, all);
        QCOMPARE(reported, all);
        QCOMPARE(sentCount(kortan), 0);
        for (int m = 0; m < meters; ++m) {
            // Each kept element must carry state 3 with its error byte when its result failed,
            // otherwise state 2 with error 0. Elements stay in seeded order.
            const QJsonArray tasks = QJsonDocument::fromJson(stored(rows.at(m)).toUtf8()).array();
            QList<qint32> kept;
            for (const QJsonValue &v : tasks) {
                const QJsonObject task = v.toObject();
                const qint32 id = task.value("id").toInt();
                kept << id;
                QCOMPARE(task.value("state").toInt(), resultOf(id) ? 3 : 2);
                QCOMPARE(task.value("error").toInt(), int(resultOf(id)));
            }
            QList<qint32> expected;
            for (int k = 1; k <= perMeter; ++k) {
                const qint32 id = (m + 1) * 100 + k;
                if (resultOf(id) != 0 || k % 2 == 1)
                    expected << id;
            }
            QCOMPARE(kept, expected);
        }
    }
};

QTEST_GUILESS_MAIN(TestTasks)
#include "tst_tasks.moc"
