// The built subscriber program as a CGI script, laid out as in production
// (program directory with cnf/ostrel.cnf, working directory with
// cnf/server.cnf), against the throwaway PostgreSQL with rows made here.
#include <QtTest>
#include <QDate>
#include <QTemporaryDir>

#include "common/cgirun.h"
#include "common/subscriber_env.h"
#include "common/testdb.h"
#include "server/http_ostrel_server.h"
#include "server/schema.h"

namespace {

// Runs the built subscriber program end to end as a CGI script. initTestCase seeds one throwaway
// database with subscribers, addresses, objects, devices and archived readings. It then lays out
// copies of the program that point either at that database ("main") or at a port where nothing
// listens ("down"). Each test sends a request through SubscriberCgi and compares the answer's
// code, type, text or data. The devices map is filled while seeding and turns device names into
// the ids the requests carry; year is set before seeding and is the year the newest readings are
// stored under. Error codes are compared as bare numbers, so each row name tells which check is
// meant to answer.
const QString version = QStringLiteral("2.0.21.0715");
// The children run in a zone east of UTC unless a test says otherwise.
const QString defaultZone = QStringLiteral("Asia/Yekaterinburg");

using Answer = SubscriberAnswer;

// "val edId" of every value of the one answered record, joined by "; ".
QString answeredValues(const Answer &a)
{
    // Reads only the first record of the answer's data, so a caller must first make sure there is
    // one, as deviceValues does. With the seeded water reading the result is "13.290 10; 21.5 29".
    QStringList out;
    for (const QJsonValue &v : a.data().at(0).toObject().value("values").toArray())
        out << v.toObject().value("val").toString() + QLatin1Char(' ')
                   + QString::number(v.toObject().value("edId").toInt());
    return out.join(QStringLiteral("; "));
}

// The answered date of the first record as the program wrote it, compared as text so that a year
// such as 0999 keeps its leading zero.
QString answeredDate(const Answer &a)
{
    return a.data().at(0).toObject().value("dateValues").toString();
}

// Without a password argument the token carries the shared test password, so a login made by seed
// passes the caller check.
QString token(const QString &login, const QString &pass = SubscriberCgi::password)
{
    return SubscriberCgi::token(login, pass);
}

// Turns "A=1&B=2" text into request pairs, so test rows can keep their parameters in one column.
Params pairs(const QString &text)
{
    return SubscriberCgi::pairs(text);
}

} // namespace

// Nearly every test reads the rows seeded in initTestCase, so seed must succeed before anything
// else runs.
class TestSubscriberCgi : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // Name of the database seeded once in initTestCase; the main, down and root layouts all point
    // at it.
    QString dbName;
    // A second database made only by failedTableIsAnError, so that its extra table cannot disturb
    // the readings other tests expect.
    QString brokenDbName;
    // Builds the program layouts and runs requests against them; each layout is addressed by its
    // name, such as "main" or "down".
    SubscriberCgi cgi;
    // Device name to database id, filled by device() as rows are seeded.
    QMap<QString, qint64> devices;
    // Stays 0 until initTestCase sets it, and seed stamps this year's readings with it, so it must
    // be set before seeding.
    int year = 0;

    // Every request runs the child in defaultZone unless the test gives another zone, so the
    // answers cannot depend on the zone of the machine.
    Answer ask(const QString &layout, const Params &params, const QString &zone = defaultZone)
    {
        return cgi.ask(layout, params, zone);
    }
    // Builds a Get_DeviceValue request with the login's token. A device name found in devices is
    // sent as its id, and any other text is sent as it stands, which is how rows send "abc", "-5"
    // or "0x80000000". An empty device sends no DevId at all.
    Answer deviceValue(const QString &login, const QString &device, const QString &extra = QString(),
                       const QString &zone = defaultZone, const QString &layout = QStringLiteral("main"))
    {
        Params params{{"CMD", "Get_DeviceValue"}, {"Auth", token(login)}};
        if (!device.isEmpty())
            params << qMakePair(QStringLiteral("DevId"),
                                devices.contains(device) ? QString::number(devices.value(device)) : device);
        // The extra pairs follow DevId and the token, so a test can add units, precisions or
        // TransKoef without rebuilding the request.
        return ask(layout, params + pairs(extra), zone);
    }

    // ---- seed rows ------------------------------------------------------------------
    static qint64 abonent(QSqlDatabase db, const QString &login, int status)
    {
        return SeedRows::abonent(db, login, status);
    }
    static qint64 address(QSqlDatabase db, int timeShift) { return SeedRows::address(db, timeShift); }
    static qint64 object(QSqlDatabase db, qint64 addressId, const QVariant &abonentId)
    {
        return SeedRows::object(db, addressId, abonentId);
    }
    // Unlike the other seed helpers this one is not static, because it records the new id under
    // name in devices. A name used twice keeps only the last id.
    qint64 device(QSqlDatabase db, const QString &name, int devType, qint64 objectId, int transKoef = 1,
                  int connectType = 0, int status = 0)
    {
        const qint64 id = SeedRows::device(db, devType, objectId, transKoef, connectType, status);
        devices.insert(name, id);
        return id;
    }
    static void install(QSqlDatabase db, qint64 deviceId, qint64 objectId, const QString &date)
    {
        SeedRows::install(db, deviceId, objectId, date);
    }
    static bool archive(QSqlDatabase db, qint64 deviceId, const QString &time, const QString &json)
    {
        return SeedRows::archive(db, deviceId, time, json);
    }
    // Reports only whether the statement ran; waterWithTable uses that result to skip the request
    // when a statement fails.
    static bool exec(QSqlDatabase db, const QString &sql) { return TestDb::exec(db, sql); }

    // Returns false if any archive row was not written. Later archive calls are then skipped by
    // the && chain, and initTestCase fails on the empty database name.
    bool seed(QSqlDatabase db)
    {
        // The status numbers match the checkOrder rows: 1 reaches the command, 0 answers 212 and 2
        // answers 140.
        const qint64 ivanov = abonent(db, "ivanov", 1);
        const qint64 petrov = abonent(db, "petrov", 1);
        abonent(db, "blocked", 0);
        abonent(db, "removed", 2);
        // The argument is the address's shift in minutes: 180 gives the "+ 3 h" rows of timeShift
        // and -160 gives the "- 160 min" rows.
        const qint64 msk = address(db, 180);
        const qint64 west = address(db, -160);
        const qint64 home = object(db, msk, ivanov);
        const qint64 dacha = object(db, west, ivanov);
        const qint64 neighbour = object(db, msk, petrov);
        // A null LongLong QVariant leaves the object with no subscriber, which deviceValueErrors
        // expects to answer 144.
        const qint64 nobodys = object(db, msk, QVariant(QVariant::LongLong));
        // Address 999999 is never seeded, so this object points at an address that does not exist,
        // and its device answers 126.
        const qint64 lostAddress = object(db, 999999, ivanov);

        // The newest readings go into this year's table, so the program's search for the last
        // reading finds them first.
        const QString y = QString::number(year);
        const QString water = QStringLiteral(
            "[{\"edId\":10,\"postfixNum\":0,\"prefixNum\":0,\"titleId\":5,\"val\":\"13.290\"},"
            "{\"edId\":29,\"postfixNum\":0,\"prefixNum\":0,\"titleId\":17,\"val\":\"21.5\"}]");
        // The water meter holds three readings in three years. The February reading of this year
        // is the newest, so it is the one every water test expects.
        const qint64 w = device(db, "water", 7, home);
        bool ok = archive(db, w, y + "-02-10 08:15:00", water)
                  && archive(db, w, y + "-01-05 10:00:00",
                             "[{\"edId\":10,\"postfixNum\":0,\"prefixNum\":0,\"titleId\":5,\"val\":\"1.000\"}]")
                  && archive(db, w, "2019-12-31 23:59:00",
                             "[{\"edId\":10,\"postfixNum\":0,\"prefixNum\":0,\"titleId\":5,\"val\":\"0.500\"}]");
        const qint64 h = device(db, "heat", 4, home);
        ok = ok && archive(db, h, y + "-02-10 09:00:00",
                           "[{\"edId\":9,\"postfixNum\":0,\"prefixNum\":0,\"titleId\":4,\"val\":\"1.5\"},"
                           "{\"edId\":10,\"postfixNum\":0,\"prefixNum\":0,\"titleId\":28,\"val\":\"25.5\"},"
                           "{\"edId\":29,\"postfixNum\":1,\"prefixNum\":0,\"titleId\":30,\"val\":\"70.19\"}]");
        // A ratio of 100: with TransKoef=1 the stored 12.50 becomes 1250.00, and in the MWh unit
        // 1250 / 1000 gives 1.25.
        const qint64 e = device(db, "electro", 2, home, 100);
        ok = ok && archive(db, e, y + "-02-10 10:00:00",
                           "[{\"edId\":2,\"postfixNum\":0,\"prefixNum\":0,\"titleId\":2,\"val\":\"12.50\"},"
                           "{\"edId\":2,\"postfixNum\":1,\"prefixNum\":0,\"titleId\":2,\"val\":\"7.20\"},"
                           "{\"edId\":58,\"postfixNum\":0,\"prefixNum\":0,\"titleId\":58,\"val\":\"230.1\"}]");
        const QString one = QStringLiteral(
            "[{\"edId\":10,\"postfixNum\":0,\"prefixNum\":0,\"titleId\":5,\"val\":\"2.000\"}]");
        // The same one-value reading for the devices that stand on objects the caller does not
        // own. Object 0 leaves "loose" on no object at all.
        for (const auto &d : {qMakePair(QStringLiteral("foreign"), neighbour), qMakePair(QStringLiteral("loose"), qint64(0)),
                              qMakePair(QStringLiteral("nobodys"), nobodys),
                              qMakePair(QStringLiteral("lostAddress"), lostAddress)})
            ok = ok && archive(db, device(db, d.first, 7, d.second), y + "-02-10 08:00:00", one);
        // The connect type of 1 marks "master", which deviceValueErrors expects to answer 246 even
        // on the caller's own object.
        ok = ok && archive(db, device(db, "master", 7, home, 1, 1), y + "-02-10 08:00:00", one);
        // The status of 1 puts the device out of service, which is also expected to answer 246.
        ok = ok && archive(db, device(db, "retired", 7, home, 1, 0, 1), y + "-02-10 08:00:00", one);
        // Has no archive row in any table, so a request for it answers 269.
        device(db, "empty", 7, home);
        // Only the 2019 table holds a reading for this device, so the program must look past the
        // newer tables to find it.
        ok = ok && archive(db, device(db, "old", 7, home), "2019-06-01 12:00:00", one);
        // A yearly table whose name carries its year with a leading zero.
        ok = ok && archive(db, device(db, "ancient", 7, home), "0999-06-01 12:00:00", one);
        ok = ok && archive(db, device(db, "shifted", 7, home), y + "-05-01 22:30:00", one);
        // 02:30 of this day does not exist on a Central European clock.
        ok = ok && archive(db, device(db, "dst", 7, dacha), "2026-03-29 02:30:00", one);
        // JsonVal here is an object, not an array, and badKey's value lacks prefixNum; each is
        // expected to answer 131.
        ok = ok && archive(db, device(db, "badJson", 7, home), y + "-02-10 08:00:00", "{\"edId\":10}");
        ok = ok && archive(db, device(db, "badKey", 7, home), y + "-02-10 08:00:00",
                           "[{\"edId\":10,\"postfixNum\":0,\"titleId\":5,\"val\":\"1\"}]");
        // A main reading that is not a number: it is answered as stored when no unit change is
        // asked for, and it empties the record when EdVoda asks for one.
        ok = ok && archive(db, device(db, "textVal", 7, home), y + "-02-10 08:00:00",
                           "[{\"edId\":10,\"postfixNum\":0,\"prefixNum\":0,\"titleId\":5,\"val\":\"abc\"},"
                           "{\"edId\":29,\"postfixNum\":0,\"prefixNum\":0,\"titleId\":17,\"val\":\"4.5\"}]");
        ok = ok && archive(db, device(db, "noValues", 7, home), y + "-02-10 08:00:00", "[]");
        // Built from text: a temperature first, then a non-numeric main reading, then more values.
        // The record must stop at the failing reading and keep only the temperature before it.
        ok = ok && archive(db, device(db, "textMiddle", 7, home), y + "-02-10 08:00:00",
                           SeedRows::values("17,29,21.5; 5,10,abc; 5,10,2.5,1,0; 17,29,4.5"));
        // Installed with the neighbour first, then moved to ivanov's home.
        const qint64 moved = device(db, "moved", 7, 0);
        install(db, moved, neighbour, "2020-01-01");
        install(db, moved, home, "2024-01-01");
        ok = ok && archive(db, moved, y + "-02-10 08:00:00", one);
        return ok;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(TestDb::available());
        QVERIFY(dir.isValid());
        // Read before seed because seed writes this year's readings and the expected answers are
        // built from the same number.
        year = QDate::currentDate().year();
        // Seeds through the callback, so a seed that returns false gives an empty name and the
        // test case stops here.
        dbName = SeedRows::database(QStringLiteral("subscriber_cgi"), [this](QSqlDatabase db) { return seed(db); });
        QVERIFY(!dbName.isEmpty());
        // The "main" layout points at the seeded database, and "down" points at the same name on a
        // port where nothing listens, so any check that reaches the database answers 20 there.
        QVERIFY(cgi.makeLayout(dir.path(), "main", dbName));
        // Port 1: nothing listens there.
        QVERIFY(cgi.makeLayout(dir.path(), "down", dbName, 1));
    }

    void commandLine_data()
    {
        QTest::addColumn<QString>("arg");
        QTest::addColumn<QString>("out");
        QTest::newRow("--VERSION") << "--VERSION" << version + "\n";
        // The message shows the argument in lower case, so the program lowercases it before
        // printing it.
        QTest::newRow("-X") << "-X" << QString::fromUtf8("Неизвестный параметр: -x\n");
    }
    void commandLine()
    {
        QFETCH(QString, arg);
        QFETCH(QString, out);
        // Runs the down layout's program with the argument on its command line and no CGI
        // environment; it must answer and exit with 0 even with no database.
        const CgiResult r = CgiRun::run(cgi.program("down"), {}, QByteArray(), 0, {arg}, 60000, false);
        QVERIFY(r.finished);
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(QString::fromUtf8(r.out), out);
    }

    // Each check answers before the ones after it: token, command table, unit
    // parameters (before the database), database, caller.
    void checkOrder_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("login");  // "" no token; "!" a token that is not hex
        QTest::addColumn<QString>("params");
        QTest::addColumn<int>("code");
        // Rows on the down layout can only pass checks that come before the database, so an answer
        // of 20 proves every earlier check passed.
        const QString gdv = QStringLiteral("CMD=Get_DeviceValue");
        QTest::newRow("no token") << "down" << "" << gdv << 136;
        QTest::newRow("token not hex") << "down" << "!" << gdv << 134;
        QTest::newRow("token without a colon") << "down" << "nocolon" << gdv << 135;
        QTest::newRow("no token before an unknown command") << "down" << "" << "CMD=Nothing" << 136;
        QTest::newRow("unknown command before the database") << "down" << "ivanov" << "CMD=Nothing" << 1;
        // "Case kept", "not trimmed" and Get_UserData answer 1 as an unknown command would, so
        // command names match exactly.
        QTest::newRow("case kept") << "down" << "ivanov" << "CMD=get_devicevalue" << 1;
        QTest::newRow("not trimmed") << "down" << "ivanov" << "CMD= Get_DeviceValue" << 1;
        QTest::newRow("Get_UserData is no command") << "down" << "ivanov" << "CMD=Get_UserData" << 1;
        QTest::newRow("unknown command before units") << "down" << "ivanov" << "CMD=Nothing&EdVoda=5" << 1;
        QTest::newRow("EdTeplo") << "down" << "ivanov" << gdv + "&EdTeplo=10" << 271;
        QTest::newRow("EdElectro") << "down" << "ivanov" << gdv + "&EdElectro=10" << 272;
        QTest::newRow("EdVoda") << "down" << "ivanov" << gdv + "&EdVoda=5" << 273;
        QTest::newRow("EdGas") << "down" << "ivanov" << gdv + "&EdGas=2" << 274;
        // Each precision outside a whole number from 0 to 10 answers 315: 11, text, a negative
        // number and 1.5 all fail.
        QTest::newRow("PreciseTeplo 11") << "down" << "ivanov" << gdv + "&PreciseTeplo=11" << 315;
        QTest::newRow("PreciseVoda not a number") << "down" << "ivanov" << gdv + "&PreciseVoda=abc" << 315;
        QTest::newRow("PreciseGas negative") << "down" << "ivanov" << gdv + "&PreciseGas=-1" << 315;
        QTest::newRow("PreciseElectro 1.5") << "down" << "ivanov" << gdv + "&PreciseElectro=1.5" << 315;
        QTest::newRow("heat unit first") << "down" << "ivanov" << gdv + "&EdVoda=5&EdTeplo=10" << 271;
        QTest::newRow("units before precisions") << "down" << "ivanov" << gdv + "&PreciseGas=11&EdGas=2" << 274;
        // The unit parameters are checked on a catalogue command too, so the check does not depend
        // on which command is asked for.
        QTest::newRow("units on any command") << "down" << "ivanov" << "CMD=Get_ManufTable&EdGas=2" << 274;
        // Valid or empty parameters pass on to the database, which is down.
        QTest::newRow("EdElectro 0x2") << "down" << "ivanov" << gdv + "&EdElectro=0x2" << 20;
        QTest::newRow("all valid") << "down" << "ivanov"
                                   << gdv + "&EdTeplo=42&EdElectro=1&EdVoda=11&EdGas=10&PreciseGas=0"
                                            "&PreciseVoda=10&PreciseTeplo=3&PreciseElectro= 0x2"
                                   << 20;
        // An empty unit value is treated as absent rather than as an invalid unit.
        QTest::newRow("empty unit skipped") << "down" << "ivanov" << gdv + "&EdVoda=" << 20;
        // Caller statuses.
        QTest::newRow("unknown login") << "main" << "nobody" << gdv << 139;
        // Only the password differs from a good token, and it answers the same 139 as an unknown
        // login.
        QTest::newRow("wrong password") << "main" << "ivanov:wrong" << gdv << 139;
        // A NUL makes another login, not a shorter one.
        QTest::newRow("login with NUL") << "main" << ""
                                        << QString("CMD=Get_AbonentData&Password=secret&Login=ivanov") + QChar(0)
                                               + "junk"
                                        << 139;
        // A login or mail followed by a NUL is looked up as a different name, so it is not cut at
        // the NUL.
        QTest::newRow("mail with NUL") << "main" << ""
                                       << QString("CMD=Get_AbonentData&Password=secret&Login=ivanov@example.org")
                                              + QChar(0)
                                       << 139;
        QTest::newRow("status 0") << "main" << "blocked" << gdv << 212;
        QTest::newRow("status 2") << "main" << "removed" << gdv << 140;
        // 110 comes from Get_DeviceValue itself, which wants a DevId, so reaching it shows every
        // caller check passed.
        QTest::newRow("status 1 reaches the command") << "main" << "ivanov" << gdv << 110;
        QTest::newRow("login by mail") << "main" << "ivanov@example.org" << gdv << 110;
        // The same checks when the caller comes with a device to look at.
        const QString withDevice = gdv + "&DevId=1";
        QTest::newRow("unknown login, a device") << "main" << "nobody" << withDevice << 139;
        QTest::newRow("wrong password, a device") << "main" << "ivanov:wrong" << withDevice << 139;
        QTest::newRow("status 0, a device") << "main" << "blocked" << withDevice << 212;
        QTest::newRow("status 2, a device") << "main" << "removed" << withDevice << 140;
        QTest::newRow("unknown mail, a device") << "main" << "nobody@example.org" << withDevice << 139;
    }
    // The login column picks the token: empty sends none, "!" sends text that is not hex,
    // "nocolon" encrypts a token with no colon, "a:b" sends login a with password b, and anything
    // else sends that login with the test password.
    void checkOrder()
    {
        QFETCH(QString, layout);
        QFETCH(QString, login);
        QFETCH(QString, params);
        QFETCH(int, code);
        auto list = pairs(params);
        if (login == "!")
            list << qMakePair(QStringLiteral("Auth"), QStringLiteral("zz!"));
        else if (login == "nocolon")
            list << qMakePair(QStringLiteral("Auth"), [] {
                QString t;
                // Encrypted with the same key the program uses, so decryption succeeds and only
                // the missing colon can fail.
                ostrel::HttpOstrelServer::encryptToken(QStringLiteral("nocolon"), SubscriberCgi::key, t);
                return t;
            }());
        else if (login.contains(':'))
            list << qMakePair(QStringLiteral("Auth"), token(login.section(':', 0, 0), login.section(':', 1)));
        else if (!login.isEmpty())
            list << qMakePair(QStringLiteral("Auth"), token(login));
        const Answer a = ask(layout, list);
        QVERIFY(a.finished);
        QCOMPARE(a.exitCode, 0);
        QCOMPARE(a.code(), code);
        QCOMPARE(a.type(), QString("ERROR"));
        // Every row is an error, so the answer must carry no data key.
        QVERIFY(!a.json.contains("data"));
    }

    void builtInNeedsNothing()
    {
        // Works on the down layout with no token and with spaces around the name, so this built-in
        // command is trimmed and needs neither a caller nor a database.
        const Answer a = ask("down", {{"CMD", " TEST "}});
        QCOMPARE(a.code(), 0);
        QCOMPARE(a.type(), QString("INFO"));
        QCOMPARE(a.json.value("text").toString(),
                 QString::fromUtf8("Версия ПО: 2.0.21.0715, Дата релиза: 2021-07-15."));
    }

    // A name sent twice is taken from the first that has it of: a form's text
    // field, the query string, a byte part, a JSON key. "CMD" tells which
    // was read by the built-in command it names.
    void parameterOrder_data()
    {
        QTest::addColumn<QString>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("text");  // of the answer
        const QString form = QStringLiteral("multipart/form-data; boundary=XyZ");
        // Builds one multipart part with the boundary XyZ. Headers and value are split by a blank
        // line, as the form format needs.
        const auto part = [](const QByteArray &headers, const QByteArray &value) {
            return "--XyZ\r\n" + headers + "\r\n\r\n" + value + "\r\n";
        };
        const QByteArray textPart = part("Content-Disposition: form-data; name=\"CMD\"", "debug");
        const QByteArray bytePart =
            part("Content-Disposition: form-data; name=\"CMD\"; filename=\"c\"\r\nContent-Type: application/octet-stream",
                 "debug");
        const QByteArray jsonPart =
            part("Content-Disposition: form-data; name=\"CMD\"\r\nContent-Type: application/json", "{\"a\":1}");
        const QByteArray end("--XyZ--\r\n");
        const QString hello = QStringLiteral("Hello, world!");
        const QString servertime = QStringLiteral("Время сервера UTC: ");
        // Each row sends "debug" in the body or a part and "servertime" in the query string. A
        // text that starts with "Hello" shows the body won, and one that starts with the server
        // time shows the query string won.
        QTest::newRow("url-encoded body over the query string")
            << "application/x-www-form-urlencoded" << QByteArray("CMD=debug") << "CMD=servertime" << hello;
        QTest::newRow("form text part over the query string")
            << form << QByteArray(textPart + end) << "CMD=servertime" << hello;
        QTest::newRow("query string over a byte part") << form << QByteArray(bytePart + end) << "CMD=servertime"
                                                       << servertime;
        // Without a query string the byte part is still read, so it is only lower in the order,
        // not ignored.
        QTest::newRow("byte part without a query string") << form << QByteArray(bytePart + end) << "" << hello;
        QTest::newRow("query string over a JSON part") << form << QByteArray(jsonPart + end) << "CMD=servertime"
                                                       << servertime;
        QTest::newRow("query string over a JSON body")
            << "application/json" << QByteArray("{\"CMD\":\"debug\"}") << "CMD=servertime" << servertime;
        QTest::newRow("JSON body without a query string")
            << "application/json" << QByteArray("{\"CMD\":\"debug\"}") << "" << hello;
    }
    void parameterOrder()
    {
        QFETCH(QString, contentType);
        QFETCH(QByteArray, body);
        QFETCH(QString, query);
        QFETCH(QString, text);
        // The request is a POST made by hand, because the body and content type are what is being
        // tested.
        const CgiResult r = CgiRun::run(
            cgi.program("down"), CgiRun::postEnv("/subscriber_api", contentType, body, {{"QUERY_STRING", query}}), body);
        QVERIFY(r.finished);
        const Answer a = SubscriberCgi::answer(r);
        QCOMPARE(a.code(), 0);
        QVERIFY2(a.text().startsWith(text), qPrintable(a.text()));
    }

    // Catalogue commands take any token that decrypts; the caller is not looked up.
    void catalogueSkipsCaller()
    {
        // A token that decrypts is enough here, and a catalogue command must answer something
        // other than 139 or 136, whatever else it answers.
        for (const char *cmd : {"Get_ManufTable", "Get_ModelTable", "Add_Abonent_Extended"}) {
            const Answer a = ask("main", {{"CMD", cmd}, {"Auth", token("nobody")}});
            QVERIFY2(a.code() != 139 && a.code() != 136, cmd);
        }
        // The same token on a command that needs a caller answers 139, so the lookup is skipped
        // only for the catalogue commands.
        QCOMPARE(ask("main", {{"CMD", "Get_Objects"}, {"Auth", token("nobody")}}).code(), 139);
    }

    // The whole answer of one reading, every key and text.
    void deviceValueAnswer_data()
    {
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("params");
        QTest::addColumn<QString>("values");  // of the answer's one record, %1 the year
        // The titles and units are filled in by the program from edId and titleId; only val and
        // the ids come from the archive.
        const char *temperature = "{\"ed\":\"°С\",\"edId\":29,\"postfixNum\":0,\"prefixNum\":0,"
                                  "\"title\":\"Температура\",\"titleId\":17,\"val\":\"21.5\"}";
        QTest::newRow("water") << "water" << ""
                               << QString::fromUtf8("{\"ed\":\"м³\",\"edId\":10,\"postfixNum\":0,\"prefixNum\":0,"
                                                    "\"title\":\"Объем\",\"titleId\":5,\"val\":\"13.290\"},")
                                      + QString::fromUtf8(temperature);
        // A main reading that cannot be given in the unit asked for ends the
        // record: the values before it are answered, it and the ones after it not.
        QTest::newRow("unit conversion fails") << "textMiddle" << "EdVoda=11" << QString::fromUtf8(temperature);
        // The failing main reading comes first, so nothing of the record is left.
        QTest::newRow("unit conversion fails first") << "textVal" << "EdVoda=11" << "";
    }
    void deviceValueAnswer()
    {
        QFETCH(QString, device);
        QFETCH(QString, params);
        QFETCH(QString, values);
        const Answer a = deviceValue("ivanov", device, params);
        QCOMPARE(a.code(), 0);
        QCOMPARE(a.type(), QString("TABLE"));
        QVERIFY(!a.json.contains("text"));
        // Compares the whole data text, so key order and number text both count. %1 is the year
        // and %2 the values column.
        QCOMPARE(a.dataText(), QStringLiteral("[{\"dateValues\":\"%1-02-10\",\"values\":[%2]}]").arg(year).arg(values));
    }

    void deviceValues_data()
    {
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("params");
        QTest::addColumn<QString>("values");
        // Water: only the main reading changes; units are written with 2
        // decimals, precision cuts without rounding.
        QTest::newRow("water as stored") << "water" << "" << "13.290 10; 21.5 29";
        // Cutting, not rounding: 13.290 with precision 1 gives 13.2, where rounding would give
        // 13.3.
        QTest::newRow("water precision 1 cuts") << "water" << "PreciseVoda=1" << "13.2 10; 21.5 29";
        QTest::newRow("water precision 0") << "water" << "PreciseVoda=0" << "13 10; 21.5 29";
        // A unit change writes 2 decimals unless a precision is given: 13.290 in the litres unit
        // is 13290.00.
        QTest::newRow("water in litres") << "water" << "EdVoda=11" << "13290.00 11; 21.5 29";
        QTest::newRow("water in litres, 3 digits") << "water" << "EdVoda=11&PreciseVoda=3" << "13290.000 11; 21.5 29";
        QTest::newRow("water in m3 again") << "water" << "EdVoda=10&PreciseVoda=4" << "13.2900 10; 21.5 29";
        // Units and precisions of the other resources leave the water reading as stored.
        QTest::newRow("other resources leave water") << "water"
                                                     << "EdTeplo=2&EdGas=11&PreciseGas=0&PreciseTeplo=0&PreciseElectro=0"
                                                     << "13.290 10; 21.5 29";
        // Heat: energy only; the volume of the heat carrier is no main reading here.
        QTest::newRow("heat as stored") << "heat" << "" << "1.5 9; 25.5 10; 70.19 29";
        // 1.5 in the stored unit becomes 1744.50 in unit 2, so the factor applied is 1744.50 / 1.5
        // = 1163.
        QTest::newRow("heat in kWh") << "heat" << "EdTeplo=2" << "1744.50 2; 25.5 10; 70.19 29";
        // Precision 0 cuts 1744.50 to 1744.
        QTest::newRow("heat in kWh, whole") << "heat" << "EdTeplo=2&PreciseTeplo=0" << "1744 2; 25.5 10; 70.19 29";
        QTest::newRow("heat in GJ") << "heat" << "EdTeplo=36&PreciseTeplo=3" << "6.280 36; 25.5 10; 70.19 29";
        // Precision longer than the stored text pads with zeros: 1.5 becomes 1.500.
        QTest::newRow("heat precision pads") << "heat" << "PreciseTeplo=3" << "1.500 9; 25.5 10; 70.19 29";
        // Electricity: the ratio only for "TransKoef" exactly 1, before the unit.
        QTest::newRow("electro without ratio") << "electro" << "" << "12.50 2; 7.20 2; 230.1 58";
        // TransKoef=1 multiplies the electricity values by the device's ratio of 100, and the
        // voltage value is left alone.
        QTest::newRow("electro with ratio") << "electro" << "TransKoef=1" << "1250.00 2; 720.00 2; 230.1 58";
        // "true" and "01" are not exactly "1", so the ratio is not applied.
        QTest::newRow("ratio word true") << "electro" << "TransKoef=true" << "12.50 2; 7.20 2; 230.1 58";
        QTest::newRow("ratio 01") << "electro" << "TransKoef=01" << "12.50 2; 7.20 2; 230.1 58";
        QTest::newRow("ratio then MWh") << "electro" << "TransKoef=1&EdElectro=34" << "1.25 34; 0.72 34; 230.1 58";
        // The ratio first, then the unit: 12.50 × 100 = 1250, then × 1000 in unit 1 gives 1250000,
        // written whole with precision 0.
        QTest::newRow("ratio then Wh, whole") << "electro" << "TransKoef=1&EdElectro=1&PreciseElectro=0"
                                              << "1250000 1; 720000 1; 230.1 58";
        QTest::newRow("electro 0x2 is kWh") << "electro" << "EdElectro=0x2&PreciseElectro=1" << "12.5 2; 7.2 2; 230.1 58";
        // Readings found in the older tables when the newer ones have none.
        QTest::newRow("only an old year") << "old" << "" << "2.000 10";
        // The 0999 table must be read too, so the program finds yearly tables whose names carry
        // the year with a leading zero.
        QTest::newRow("year table with a leading zero") << "ancient" << "" << "2.000 10";
        QTest::newRow("moved to the caller") << "moved" << "" << "2.000 10";
        QTest::newRow("text reading as stored") << "textVal" << "PreciseVoda=1" << "abc 10; 4.5 29";
        // An empty value array gives one record with no values, not an error, even with a unit
        // change asked for.
        QTest::newRow("no values") << "noValues" << "EdVoda=11" << "";
    }
    void deviceValues()
    {
        QFETCH(QString, device);
        QFETCH(QString, params);
        QFETCH(QString, values);
        // Always asks as ivanov, who owns every device named in these rows.
        const Answer a = deviceValue("ivanov", device, params);
        QCOMPARE(a.code(), 0);
        // Exactly one record, the newest reading, must be answered.
        QCOMPARE(a.data().size(), 1);
        QVERIFY(a.data().at(0).toObject().value("values").isArray());
        QCOMPARE(answeredValues(a), values);
    }

    void deviceValueErrors_data()
    {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("params");
        QTest::addColumn<int>("code");
        // Without DevId the command answers 110, as in checkOrder.
        QTest::newRow("no DevId") << "ivanov" << "" << "" << 110;
        QTest::newRow("DevId abc") << "ivanov" << "abc" << "" << 177;
        QTest::newRow("DevId -5") << "ivanov" << "-5" << "" << 177;
        // A DevId must fit in a signed 32-bit number: 2147483648 and 0x80000000 are one past that
        // and both answer 177.
        QTest::newRow("DevId past 32 bits") << "ivanov" << "2147483648" << "" << 177;
        QTest::newRow("DevId hex past 32 bits") << "ivanov" << "0x80000000" << "" << 177;
        QTest::newRow("no such device") << "ivanov" << "987654321" << "" << 246;
        QTest::newRow("another subscriber's device") << "ivanov" << "foreign" << "" << 246;
        // Petrov installed this device first, but the later install on ivanov's home decides the
        // owner, so petrov gets 246.
        QTest::newRow("the neighbour's own device, moved away") << "petrov" << "moved" << "" << 246;
        QTest::newRow("his device is not the neighbour's") << "petrov" << "water" << "" << 246;
        QTest::newRow("master device") << "ivanov" << "master" << "" << 246;
        QTest::newRow("device out of service") << "ivanov" << "retired" << "" << 246;
        // The order of the object, subscriber and address checks shows in the codes: 144 for no
        // object or no subscriber, 126 for a missing address.
        QTest::newRow("device on no object") << "ivanov" << "loose" << "" << 144;
        QTest::newRow("object of no subscriber") << "ivanov" << "nobodys" << "" << 144;
        QTest::newRow("object without its address") << "ivanov" << "lostAddress" << "" << 126;
        QTest::newRow("no reading in any table") << "ivanov" << "empty" << "" << 269;
        QTest::newRow("JsonVal not an array") << "ivanov" << "badJson" << "" << 131;
        QTest::newRow("value without prefixNum") << "ivanov" << "badKey" << "" << 131;
    }
    // Every row must answer an error with no data key.
    void deviceValueErrors()
    {
        QFETCH(QString, login);
        QFETCH(QString, device);
        QFETCH(QString, params);
        QFETCH(int, code);
        const Answer a = deviceValue(login, device, params);
        QVERIFY(a.finished);
        QCOMPARE(a.code(), code);
        QCOMPARE(a.type(), QString("ERROR"));
        QVERIFY(!a.json.contains("data"));
    }

    // Stored times are UTC; the answer's date is that time plus the address's
    // shift, whatever the zone of the process.
    void timeShift_data()
    {
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("zone");
        QTest::addColumn<QString>("date");
        // The year is read again here, not taken from year, because data functions build their
        // rows on their own.
        const QString nextDay = QString::number(QDate::currentDate().year()) + "-05-02";
        // 22:30 UTC plus the address's 180 minutes is 01:30 of the next day, so the date is the
        // second of May in every zone.
        QTest::newRow("22:30 + 3 h, UTC") << "shifted" << "UTC" << nextDay;
        QTest::newRow("22:30 + 3 h, UTC+5") << "shifted" << "Asia/Yekaterinburg" << nextDay;
        QTest::newRow("22:30 + 3 h, UTC-10") << "shifted" << "Pacific/Honolulu" << nextDay;
        QTest::newRow("22:30 + 3 h, Berlin") << "shifted" << "Europe/Berlin" << nextDay;
        // 02:30 - 2 h 40 min is the day before; 02:30 is no Berlin wall-clock time.
        QTest::newRow("02:30 - 160 min, Berlin gap") << "dst" << "Europe/Berlin" << "2026-03-28";
        QTest::newRow("02:30 - 160 min, UTC+5") << "dst" << "Asia/Yekaterinburg" << "2026-03-28";
        // Year 999 plus three hours stays on the same day and must be written with four digits.
        QTest::newRow("year 999, + 3 h") << "ancient" << "UTC" << "0999-06-01";
        QTest::newRow("08:15 + 3 h") << "water" << "America/New_York"
                                     << QString::number(QDate::currentDate().year()) + "-02-10";
    }
    // The zone column only changes the child's zone; the expected date depends only on the stored
    // time and the address shift.
    void timeShift()
    {
        QFETCH(QString, device);
        QFETCH(QString, zone);
        QFETCH(QString, date);
        const Answer a = deviceValue("ivanov", device, QString(), zone);
        QCOMPARE(a.code(), 0);
        QCOMPARE(answeredDate(a), date);
    }

    // The root user has no row of its own: it passes the caller check and
    // owns no subscriber's device.
    void rootCaller()
    {
        // A separate layout, so that the root login added below cannot change the answers of the
        // main layout.
        QVERIFY(cgi.makeLayout(dir.path(), "root", dbName));
        QFile cnf(dir.path() + "/root/work/cnf/server.cnf");
        QVERIFY(cnf.open(QIODevice::Append));
        // The root login is set only in this layout's server.cnf, and no subscriber row exists for
        // it.
        cnf.write("root_login=root\n");
        cnf.close();
        QString rootToken;
        QVERIFY(ostrel::HttpOstrelServer::encryptToken("root:5e1f0c9a7b3d2e8f4a6c1b0d9e7f3a25", SubscriberCgi::key,
                                                       rootToken));
        const Params root{{"CMD", "Get_DeviceValue"}, {"Auth", rootToken}};
        // 110 shows the root caller passed the caller check and reached the command.
        QCOMPARE(ask("root", root).code(), 110);
        // Root owns no subscriber's device, so ivanov's water meter and a device id that does not
        // exist both answer 246.
        QCOMPARE(ask("root", root + Params{{"DevId", QString::number(devices.value("water"))}}).code(), 246);
        QCOMPARE(ask("root", root + Params{{"DevId", "987654321"}}).code(), 246);
    }

    // Get_DeviceValue of ivanov's water meter while the statements made a
    // table of `table`'s name, dropped afterwards.
    Answer waterWithTable(const QString &table, const QStringList &statements)
    {
        // A connection of its own, so the statements run beside the program's own connection and
        // the table is visible to the child.
        const QString name = QStringLiteral("extra_table");
        Answer a;
        {
            // The inner scope ends the QSqlDatabase handle before removeDatabase, which Qt needs
            // for the connection to be removed while not in use.
            QSqlDatabase db = TestDb::open(dbName, name);
            bool ok = db.isOpen();
            for (const QString &sql : statements)
                ok = ok && exec(db, sql);
            // The request runs only when the connection opened and every statement succeeded.
            // Otherwise a default Answer is returned and the test's code check fails.
            if (ok)
                a = deviceValue("ivanov", "water");
            // The table is dropped whether or not the request ran, so a failed row cannot leave it
            // behind for later tests.
            exec(db, "DROP TABLE IF EXISTS \"" + table + "\"");
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
        return a;
    }

    // The newest row of a table that has no time does not count, and an older
    // table that cannot be read does not matter: the table of this year answers.
    void otherTablesLeaveTheReading_data()
    {
        QTest::addColumn<QString>("table");
        QTest::addColumn<QStringList>("statements");
        // A table named after a later year holds a row for the water meter with no ArcDate, and
        // that row must not replace this year's reading.
        QTest::newRow("newest row without a time")
            << "ArchiveTable2097"
            << QStringList{"CREATE TABLE \"ArchiveTable2097\" (\"Id\" bigserial, \"DeviceId\" bigint, "
                           "\"ArcDate\" timestamp, \"JsonVal\" json)",
                           QStringLiteral("INSERT INTO \"ArchiveTable2097\" (\"DeviceId\", \"JsonVal\") VALUES (%1, '[]')")
                               .arg(devices.value("water"))};
        // A table of an older year without the archive columns is never needed, because this
        // year's table already has the reading.
        QTest::newRow("older table without the columns")
            << "ArchiveTable1990" << QStringList{"CREATE TABLE \"ArchiveTable1990\" (\"Id\" integer)"};
    }
    void otherTablesLeaveTheReading()
    {
        QFETCH(QString, table);
        QFETCH(QStringList, statements);
        const Answer a = waterWithTable(table, statements);
        QCOMPARE(a.code(), 0);
        // Date and values must be those of this year's water reading, so the extra table changed
        // nothing.
        QCOMPARE(answeredDate(a), QString::number(year) + "-02-10");
        QCOMPARE(answeredValues(a), QString("13.290 10; 21.5 29"));
    }

    // A yearly table that cannot be read is an error, not a reason to answer
    // an older reading as the last one.
    void failedTableIsAnError()
    {
        // A database of its own, because the broken table below must not reach the shared one.
        brokenDbName = TestDb::create(QStringLiteral("subscriber_broken"));
        QVERIFY(!brokenDbName.isEmpty());
        {
            QSqlDatabase db = TestDb::open(brokenDbName, QStringLiteral("broken"));
            QVERIFY(db.isOpen());
            // The schema must check clean for this year before rows are seeded into it.
            QCOMPARE(ostrel::Schema::check(db, year).code, quint16(0));
            const qint64 ivanov = abonent(db, "ivanov", 1);
            const qint64 home = object(db, address(db, 0), ivanov);
            QVERIFY(archive(db, device(db, "brokenWater", 7, home), QString::number(year) + "-02-10 08:00:00",
                            "[{\"edId\":10,\"postfixNum\":0,\"prefixNum\":0,\"titleId\":5,\"val\":\"2.000\"}]"));
            QVERIFY(cgi.makeLayout(dir.path(), "broken", brokenDbName));
            // Answers 0 before the broken table exists, so the 132 below can only come from that
            // table.
            QCOMPARE(deviceValue("ivanov", "brokenWater", QString(), defaultZone, "broken").code(), 0);
            // The newest table name, without the columns of an archive table.
            QVERIFY(exec(db, "CREATE TABLE \"ArchiveTable2099\" (\"Id\" integer)"));
            db.close();
        }
        // The connection is removed after the handle's scope ends, as in waterWithTable.
        QSqlDatabase::removeDatabase(QStringLiteral("broken"));
        // The unreadable newest table must answer 132, not the older reading of this year.
        const Answer a = deviceValue("ivanov", "brokenWater", QString(), defaultZone, "broken");
        QCOMPARE(a.code(), 132);
        QVERIFY(!a.json.contains("data"));
    }
};

// A main without a GUI application; the tests only start child processes and open database
// connections.
QTEST_GUILESS_MAIN(TestSubscriberCgi)
#include "tst_subscriber_cgi.moc"
