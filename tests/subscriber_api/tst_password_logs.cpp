// Passwords, their MD5 and tokens never reach a log: the requests that carry
// one, run through the built subscriber program against the throwaway
// PostgreSQL, with their statements made to fail (the subscriber table held by
// another session past the statement time-out, or a check that refuses every
// new row, whose detail would show the row) and made to succeed, with and
// without debug lines; neither the request's log nor the cluster's holds them.
// With debug lines, both programs keep a secret out of their log whatever
// separators a client puts it between and however it escapes it. A password
// is read as sent in every body form: a byte-order mark before it kept, a JSON
// number past a double's range no password.
#include <QtTest>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>

#include <sys/stat.h>

#include "common/builders.h"
#include "common/test_logs.h"
#include "common/subscriber_env.h"
#include "common/testdb.h"
#include "common/testfiles.h"
#include "device_api/device_env.h"
#include "foundation/crypto.h"
#include "server/schema.h"

using Answer = SubscriberAnswer;

namespace {

const char *const seedConnection = "password_logs_seed";
const QString holderLogin = QStringLiteral("holder");
const QString currentPassword = QStringLiteral("CurrentPass77");
// A subscriber who logs in by mail.
const QString mailLogin = QStringLiteral("a@example.org");
const QString mailPassword = QStringLiteral("Kq7Zr4Vw");

// What a request may carry of a password: the text, its MD5 in either case, a token.
QStringList secretsOf(const QString &password, const QString &login = QString())
{
    const QString md5 = velk::Crypto::md5(password);
    QStringList out{password, md5, md5.toUpper()};
    if (!login.isEmpty())
        out << SubscriberCgi::token(login, password);
    return out;
}

// `params` as a compact JSON object.
QByteArray jsonOf(const Params &params)
{
    QJsonObject object;
    for (const auto &p : params)
        object.insert(p.first, p.second);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

class TestPasswordLogs : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QString dbName;
    SubscriberCgi cgi;
    qint64 model = 0;
    qint64 holderId = 0;
    int serial = 0;

    QSqlDatabase db() const { return QSqlDatabase::database(QLatin1String(seedConnection)); }

    QString logDir(const QString &layout) const { return dir.path() + "/" + layout + "/work/log"; }
    // Both programs, with debug lines, laid out as in production.
    QString bothPrograms() const { return dir.path() + "/both"; }

    // Every log line the layout's program wrote since the last call.
    QString takeLog(const QString &layout) const { return TestLogs::takeProgramLogs(logDir(layout)); }

    // A layout whose statements fail after a second of waiting.
    bool layout(const QString &name, bool dbg)
    {
        if (!cgi.makeLayout(dir.path(), name, dbName))
            return false;
        const QString path = dir.path() + "/" + name + "/work/cnf/server.cnf";
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            return false;
        QByteArray cnf = f.readAll();
        f.close();
        cnf.replace("dbg=true\n", dbg ? "dbg=true\n" : "dbg=false\n");
        return TestFiles::write(path, cnf + "query_timeout=1\n");
    }

    Params registration(const QString &password)
    {
        const int n = ++serial;
        const QString email = QStringLiteral("reg%1@example.org").arg(n);
        return {{"CMD", "Add_Abonent_Extended"},
                {"Auth", SubscriberCgi::token("guest", "guest")},
                {"name", "Reg"},
                {"email", email},
                {"password", password},
                {"address", "Addr " + email},
                {"obj", "1"},
                {"objType", "3"},
                {"devices", QStringLiteral("[{\"devType\":7,\"manId\":\"QZV\",\"identNum\":%1,\"ver\":1,\"modelId\":%2}]")
                                .arg(81000000 + n)
                                .arg(model)}};
    }

    // The rows of secrets a client sends again in another encoding, or where
    // the dump would cut them between two lines.
    void escapedRows(bool subscriber)
    {
        const QString program = subscriber ? QStringLiteral("subscriber_api") : QStringLiteral("device_api");
        const auto row = [&](const char *spelling) -> QTestData & {
            return QTest::newRow(qPrintable(program + ", " + spelling)) << program;
        };
        const QString cmd = subscriber ? QStringLiteral("CMD=Get_Objects") : QStringLiteral("CMD=servertime");
        const int noCaller = subscriber ? 136 : 0;
        const QString json = QStringLiteral("application/json");
        const QString hidden = QStringLiteral("<не показано, %1 симв.>");
        const QString token = SubscriberCgi::token(mailLogin, mailPassword);
        const auto notDumped = [](const QByteArray &body) {
            return QStringLiteral("[dbg] Содержимое запроса (%1 Б) не показано.").arg(body.size());
        };

        // The token's value starts 14 bytes before the end of the dump's first line.
        const auto form = [&](const QString &pad, const QString &note) {
            return TestRequests::body({{"pad", pad}, {"note", note}}, BodyForm::Multipart);
        };
        const int padSize = 1010 - int(form(QString(), token).content.indexOf(token.toUtf8()));
        const RequestBody split = form(QString(padSize, QLatin1Char('p')), token);
        row("a token again in a part, across the dump's lines")
            << cmd + "&Auth=" + token << QStringList() << split.contentType << split.content << 0 << QStringList{token}
            << QStringList{"[dbg] note = ********", "[dbg] pad = " + QString(padSize, QLatin1Char('p'))} << 2;

        // '"' and '\\' escaped in JSON, or a letter as its code.
        const QString password = QStringLiteral("Kx9\"qL\\w7Zr43");
        const QString query = cmd + "&Password=" + QString::fromLatin1(QUrl::toPercentEncoding(password));
        for (const QByteArray &escaped : {QByteArray("Kx9\\\"qL\\\\w7Zr43"), QByteArray("\\u004Bx9\\\"qL\\\\w7Zr43")}) {
            const QByteArray body = "{\"note\":\"" + escaped + "\"}";
            row(escaped.startsWith("\\u") ? "a password again in JSON, a letter by its code"
                                          : "a password again in JSON, escaped")
                << query << QStringList() << json << body << noCaller
                << QStringList{password, QString::fromLatin1(escaped)}
                << QStringList{notDumped(body), "[dbg]     \"note\": \"********\""} << 0;
        }

        const QString sign = QStringLiteral("Kx9#qL!w7Zr");
        const QByteArray signBody = cmd.toUtf8() + "&Password=Kx9%23qL%21w7Zr";
        row("a password again, percent-encoded, in Referer")
            << QString() << QStringList{"HTTP_REFERER=http://app/page?p=Kx9%23qL%21w7Zr"}
            << QStringLiteral("application/x-www-form-urlencoded") << signBody << noCaller
            << QStringList{sign, QStringLiteral("Kx9%23qL%21w7Zr")}
            << QStringList{"[dbg] HTTP_REFERER: http://app/page?p=********", "[dbg] Password = ********"} << 0;

        // "пароль", escaped: no secret word, and no plain name.
        const QString cyrillic = cmd + "&%D0%BF%D0%B0%D1%80%D0%BE%D0%BB%D1%8C=Zr%21Kx9%23qL";
        row("a value under an escaped name that is no plain name")
            << cyrillic << QStringList{"HTTP_REFERER=http://app/page?" + cyrillic} << QString() << QByteArray()
            << noCaller << QStringList{QStringLiteral("Zr!Kx9#qL"), QStringLiteral("Zr%21Kx9%23qL")}
            << QStringList{"[dbg] GET параметры: 2, не показаны (не все имена - простые имена параметров).",
                           "[dbg] QUERY_STRING: " + cyrillic.left(cyrillic.size() - 13) + "********",
                           "[dbg] HTTP_REFERER: http://app/page?" + cyrillic.left(cyrillic.size() - 13) + "********"}
            << 0;

        const QString many = cmd + QStringLiteral("&n=1").repeated(999) + "&a%20b=Wq5Zt8Lm3x";
        row("a request refused for its parameters")
            << many << QStringList{"HTTP_REFERER=http://app/page?" + many} << QString() << QByteArray() << 208
            << QStringList{QStringLiteral("Wq5Zt8Lm3x")}
            << QStringList{"[dbg] QUERY_STRING: " + hidden.arg(many.size()),
                           "[dbg] HTTP_REFERER: " + hidden.arg(many.size() + 16)}
            << 0;

        const QByteArray word = "{\"note\":\"ru, \\u0041uth=" + token.toUtf8() + "\"}";
        row("an escaped secret word in a JSON value")
            << cmd << QStringList() << json << word << noCaller << QStringList{token}
            << QStringList{notDumped(word), "[dbg]     \"note\": \"" + hidden.arg(token.size() + 9) + "\""} << 0;

        // Shown as it always was: parameters, and a dump of two lines.
        const RequestBody plain = form(QString(1500, QLatin1Char('p')), QStringLiteral("plain note"));
        row("no secret, a form of two blocks")
            << cmd << QStringList() << plain.contentType << plain.content << noCaller << QStringList()
            << QStringList{"[dbg] note = plain note", "[dbg] pad = " + QString(1500, QLatin1Char('p'))} << 2;
    }

    // A token is read by its hex digits, whatever stands between them: sent as
    // Auth with separators it opens the request, and its digits, plain in
    // either case, are masked wherever else they stand; sent plain, so are its
    // digits in any other grouping.
    void separatedTokenRows(bool subscriber)
    {
        const QString program = subscriber ? QStringLiteral("subscriber_api") : QStringLiteral("device_api");
        const QString cmd = subscriber ? QStringLiteral("CMD=Get_Objects") : QStringLiteral("CMD=servertime");
        const QString token = SubscriberCgi::token(mailLogin, mailPassword);
        const auto separated = [&](int every, const QString &separator) {
            return TestRequests::separated(token, every, separator);
        };
        const QStringList headers{"HTTP_COOKIE=sid=" + token, "HTTP_REFERER=http://app/page?s=" + token.toUpper(),
                                  "HTTP_X_FORWARDED_FOR=203.0.113.7, " + token};
        const QStringList lines{"[dbg] HTTP_COOKIE: sid=********", "[dbg] sid: ********",
                                "[dbg] HTTP_REFERER: http://app/page?s=********",
                                "[dbg] HTTP_X_FORWARDED_FOR: 203.0.113.7, ********"};
        const QList<QPair<const char *, QString>> forms{{"'-' every 4 digits", separated(4, "-")},
                                                        {"a blank every 8 digits", separated(8, " ")},
                                                        {"':' every 2 digits", separated(2, ":")}};
        for (const auto &form : forms) {
            const QString query = cmd + "&Auth=" + QString::fromLatin1(QUrl::toPercentEncoding(form.second));
            QTest::newRow(qPrintable(program + ", a token sent with " + form.first + ", plain in other headers"))
                << program << query << headers << QString() << QByteArray() << 0
                << QStringList{form.second, token, token.toUpper()} << lines << 0;
        }

        // Sent plain, its digits grouped otherwise in other headers; a request id
        // of as many hex digits beside them is shown.
        const QString requestId = QStringLiteral("9f8e7d6c5b4a39281706f5e4d3c2b1a0");
        const QString dashed = separated(4, "-");
        const QString pairs = separated(2, ":");
        const QString eights = TestRequests::separated(token.toUpper(), 8, " ");
        QTest::newRow(qPrintable(program + ", a plain token, its digits grouped otherwise in other headers"))
            << program << cmd + "&Auth=" + token
            << QStringList{"HTTP_X_CUSTOM=" + dashed, "HTTP_COOKIE=lang=" + pairs,
                           "HTTP_X_FORWARDED_FOR=203.0.113.7, " + eights, "HTTP_X_REQUEST_ID=" + requestId}
            << QString() << QByteArray() << 0 << QStringList{token, dashed, pairs, eights}
            << QStringList{"[dbg] HTTP_X_CUSTOM: ********", "[dbg] HTTP_COOKIE: lang=********", "[dbg] lang: ********",
                           "[dbg] HTTP_X_FORWARDED_FOR: 203.0.113.7, ********", "[dbg] HTTP_X_REQUEST_ID: " + requestId}
            << 0;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(TestDb::available());
        QVERIFY(dir.isValid());
        QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);
        dbName = TestDb::create(QStringLiteral("password_logs"));
        QVERIFY(!dbName.isEmpty());
        QVERIFY(TestDb::open(dbName, QLatin1String(seedConnection)).isOpen());
        QSqlDatabase seed = db();
        QCOMPARE(ostrel::Schema::check(seed, QDateTime::currentDateTimeUtc().date().year()).code, quint16(0));
        // As a production cluster is set up: neither a failing statement's text
        // nor the details of its error are logged.
        QVERIFY(TestDb::exec(seed, QStringLiteral("ALTER DATABASE \"%1\" SET log_min_error_statement = panic").arg(dbName)));
        QVERIFY(TestDb::exec(seed, QStringLiteral("ALTER DATABASE \"%1\" SET log_error_verbosity = terse").arg(dbName)));
        model = SeedRows::model(seed, "Демо", "ВСХ-15", 2);
        holderId = TestDb::insert(seed, "INSERT INTO \"AbonentTable\" (\"Name\", \"Login\", \"Mail\", \"PasHash\", "
                                        "\"Status\") VALUES ('Holder', ?, 'holder@example.org', ?, 1)",
                                  {holderLogin, velk::Crypto::md5(currentPassword)});
        QVERIFY(model > 0 && holderId > 0);
        QVERIFY(TestDb::insert(seed, "INSERT INTO \"AbonentTable\" (\"Name\", \"Login\", \"Mail\", \"PasHash\", "
                                     "\"Status\") VALUES ('Mail', ?, ?, ?, 1)",
                               {mailLogin, mailLogin, velk::Crypto::md5(mailPassword)})
                > 0);
        QVERIFY(layout("quiet", false));
        QVERIFY(layout("debug", true));
        QVERIFY(devtest::layoutPrograms(
            bothPrograms(), devtest::serverCnf(dbName, "log=true\ndbg=true\nkey=" + SubscriberCgi::key.toUtf8() + "\n"),
            dbName));
        QVERIFY2(TestLogs::clusterSize(seed) >= 0, "the cluster's log cannot be read");
    }

    void cleanupTestCase()
    {
        db().close();
        QSqlDatabase::removeDatabase(QLatin1String(seedConnection));
    }

    void init()
    {
        QVERIFY(TestDb::exec(db(), "UPDATE \"AbonentTable\" SET \"PasHash\"=? WHERE \"Id\"=?",
                             {velk::Crypto::md5(currentPassword), holderId}));
    }

    void passwordsStayOutOfTheLogs_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("failure");  // "held", "held whole", "checked" or "" for none
        QTest::addColumn<QString>("request");
        QTest::addColumn<int>("code");

        for (const char *layout : {"quiet", "debug"}) {
            auto row = [&](const char *name) -> QTestData & {
                return QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(QLatin1String(layout), QLatin1String(name))))
                       << QString::fromLatin1(layout);
            };
            // The insert of the new subscriber waits and fails; the look-ups before it read.
            row("registration fails") << "held" << "registration" << 132;
            row("new password fails") << "held" << "new password" << 117;
            row("registration refused") << "checked" << "registration" << 132;
            row("new password refused") << "checked" << "new password" << 117;
            // The caller check itself waits and fails.
            row("login and password fail") << "held whole" << "login" << 117;
            row("token fails") << "held whole" << "token" << 117;
            row("registration") << "" << "registration" << 0;
            row("new password") << "" << "new password" << 0;
            row("login and password") << "" << "login" << 0;
        }
    }
    void passwordsStayOutOfTheLogs()
    {
        QFETCH(QString, layout);
        QFETCH(QString, failure);
        QFETCH(QString, request);
        QFETCH(int, code);

        const QString fresh = QStringLiteral("Fresh%1Secret").arg(++serial);
        QStringList secrets = secretsOf(currentPassword, holderLogin);
        Params params;
        if (request == "registration") {
            params = registration(fresh);
            secrets << secretsOf(fresh);
        } else if (request == "new password") {
            params = {{"CMD", "Upd_AbonentPass"}, {"Auth", SubscriberCgi::token(holderLogin, currentPassword)},
                      {"Password", fresh}};
            secrets << secretsOf(fresh, holderLogin);
        } else if (request == "login") {
            params = {{"CMD", "Get_AbonentData"}, {"Login", holderLogin}, {"Password", currentPassword}};
        } else {
            params = {{"CMD", "Get_Objects"}, {"Auth", SubscriberCgi::token(holderLogin, currentPassword)}};
        }

        takeLog(layout);
        const qint64 offset = TestLogs::clusterSize(db());
        const QString refuse = QStringLiteral("ALTER TABLE \"AbonentTable\" ADD CONSTRAINT refuse_all CHECK (false) NOT VALID");
        if (failure == "checked")
            QVERIFY(TestDb::exec(db(), refuse));
        Answer a;
        {
            QSqlDatabase holder = TestDb::open(dbName, QStringLiteral("password_logs_holder"));
            QVERIFY(holder.transaction());
            if (failure.startsWith("held"))
                QVERIFY(TestDb::exec(holder, QStringLiteral("LOCK TABLE \"AbonentTable\" IN %1 MODE")
                                                 .arg(failure == "held" ? "EXCLUSIVE" : "ACCESS EXCLUSIVE")));
            a = cgi.ask(layout, params);
            holder.rollback();
            holder.close();
        }
        QSqlDatabase::removeDatabase(QStringLiteral("password_logs_holder"));
        if (failure == "checked")
            QVERIFY(TestDb::exec(db(), "ALTER TABLE \"AbonentTable\" DROP CONSTRAINT refuse_all"));
        QCOMPARE(a.code(), code);

        // The database's message and code, and nothing of the statement.
        const QString message = failure == "checked"
                                    ? QStringLiteral("ERROR:  new row for relation \"AbonentTable\" violates check "
                                                     "constraint \"refuse_all\" (23514)")
                                    : QStringLiteral("ERROR:  canceling statement due to statement timeout (57014)");
        const QString log = takeLog(layout);
        QVERIFY2(log.contains(QStringLiteral("Отправка ответа: ")), qPrintable(log));
        QCOMPARE(log.contains(QStringLiteral("Ошибка при выполнении запроса PostgreSql: ") + message + "\n"), code != 0);
        QCOMPARE(log.contains(QStringLiteral("[dbg]")), layout == "debug");
        const QString cluster = QString::fromUtf8(TestLogs::clusterSince(db(), offset));
        if (code != 0)
            QVERIFY2(cluster.contains(message.left(message.size() - 8).mid(8)), qPrintable(cluster));
        for (const QString &secret : secrets) {
            QVERIFY2(!log.contains(secret), qPrintable(secret + " in the request's log:\n" + log));
            QVERIFY2(!cluster.contains(secret), qPrintable(secret + " in the cluster's log:\n" + cluster));
        }
        // What failed left nothing behind; what succeeded is stored as the MD5.
        const QString hash = TestDb::scalar(db(), "SELECT \"PasHash\" FROM \"AbonentTable\" WHERE \"Id\"=?", {holderId})
                                 .toString();
        QCOMPARE(hash, velk::Crypto::md5(request == "new password" && code == 0 ? fresh : currentPassword));
        if (request == "registration")
            QCOMPARE(TestDb::scalar(db(), "SELECT count(*) FROM \"AbonentTable\" WHERE \"PasHash\"=?",
                                    {velk::Crypto::md5(fresh)})
                         .toInt(),
                     code == 0 ? 1 : 0);
    }

    // With debug lines a body is shown byte by byte only when it was read whole
    // into parameters and none of them is named as a secret, however the name
    // was escaped; any other body by its length alone.
    void escapedNamesStayOutOfTheDebugLog_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("dumped");
        const QString form = QStringLiteral("multipart/form-data; boundary=XyZ");
        const auto part = [](const QByteArray &name, const QByteArray &value, const QByteArray &type = QByteArray()) {
            return "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n"
                   + (type.isEmpty() ? QByteArray() : "Content-Type: " + type + "\r\n") + "\r\n" + value + "\r\n";
        };
        const QByteArray login = part("CMD", "Get_AbonentData") + part("Login", holderLogin.toUtf8());
        const QByteArray password = currentPassword.toUtf8();
        QTest::newRow("form, JSON part")
            << form << QByteArray(login + part("j", "{\"Pass\\u0077ord\":\"" + password + "\"}", "application/json")
                                  + "--XyZ--\r\n")
            << 218 << false;
        QTest::newRow("JSON that does not parse")
            << QStringLiteral("application/json")
            << QByteArray("{\"CMD\":\"Get_AbonentData\",\"Login\":\"holder\",\"Pass\\u0077ord\":\"" + password + "\"")
            << 208 << false;
        QTest::newRow("text") << QStringLiteral("text/plain")
                              << QByteArray("CMD=Get_AbonentData&Login=holder&Pass%77ord=" + password) << 136 << false;
        // What is shown of a body without a secret.
        QTest::newRow("form without a password") << form << QByteArray(login + "--XyZ--\r\n") << 218 << true;
    }
    void escapedNamesStayOutOfTheDebugLog()
    {
        QFETCH(QString, type);
        QFETCH(QByteArray, body);
        QFETCH(int, code);
        QFETCH(bool, dumped);
        takeLog("debug");
        QCOMPARE(cgi.ask("debug", RequestBody{body, type}).code(), code);
        const QString log = takeLog("debug");
        const auto hex = [](const QByteArray &bytes) { return QString::fromLatin1(bytes.toHex(' ').toUpper()); };
        QCOMPARE(log.contains(hex(body)), dumped);
        QVERIFY2(log.contains(QStringLiteral("[dbg] Содержимое запроса (%1 Б) не показано.").arg(body.size())) != dumped,
                 qPrintable(log));
        for (const QString &secret : secretsOf(currentPassword, holderLogin)) {
            QVERIFY2(!log.contains(secret), qPrintable(secret + " in the request's log:\n" + log));
            QVERIFY2(!log.contains(hex(secret.toUtf8())), qPrintable(secret + " in hex in the request's log:\n" + log));
        }
    }

    // However a client spells a request (a JSON text sent as a url-encoded form
    // or without a type, a secret word inside a longer name, JSON in the query
    // string), the log holds neither the password nor its MD5, with debug lines
    // or without; parameters of plain names are shown as they always were.
    void anySpellingStaysOutOfTheLogs_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("type");  // "": no CONTENT_TYPE
        QTest::addColumn<QString>("query");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("code");
        QTest::addColumn<QStringList>("lines");  // debug lines the debug log shows

        const QString form = QStringLiteral("application/x-www-form-urlencoded");
        const QString login = QStringLiteral("Get_AbonentData, ");
        const QString registration = QStringLiteral("Add_Abonent_Extended, ");
        const QString hidden = QStringLiteral("[dbg] POST параметры: 1, не показаны (не все имена - простые имена "
                                              "параметров).");
        const Params holder{{"CMD", "Get_AbonentData"}, {"Login", holderLogin}, {"Password", currentPassword}};
        const QByteArray loginJson = jsonOf(holder);
        const QString fresh = QStringLiteral("Fresh%1Secret").arg(++serial);
        const QByteArray registrationJson = jsonOf(this->registration(fresh));
        Params many = holder;
        for (int i = 0; i < 1500; ++i)
            many << qMakePair(QStringLiteral("k%1").arg(i), QString::number(i));
        const QString ampersand = QStringLiteral("Amp&Frag9Q=Tail7Z");

        for (const char *layout : {"quiet", "debug"}) {
            auto row = [&](const char *name) -> QTestData & {
                return QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(QLatin1String(layout), QLatin1String(name))))
                       << QString::fromLatin1(layout);
            };
            row("Get_AbonentData, JSON as a url-encoded form")
                << form << QString() << loginJson << currentPassword << 136 << QStringList{hidden};
            row("Get_AbonentData, JSON without a type")
                << QString() << QString() << loginJson << currentPassword << 208 << QStringList();
            row("Add_Abonent_Extended, JSON as a url-encoded form")
                << form << QString() << registrationJson << fresh << 136 << QStringList{hidden};
            row("Add_Abonent_Extended, JSON without a type")
                << QString() << QString() << registrationJson << fresh << 208 << QStringList();
            row("JSON of many keys as a url-encoded form")
                << form << QString() << jsonOf(many) << currentPassword << 136 << QStringList{hidden};
            row("JSON of many keys as JSON")
                << QStringLiteral("application/json") << QString() << jsonOf(many) << currentPassword << 208
                << QStringList();
            row("'&' and '=' inside a JSON value")
                << form << QString()
                << jsonOf({{"CMD", "Get_AbonentData"}, {"Login", holderLogin}, {"Password", ampersand}}) << ampersand
                << 136
                << QStringList{QStringLiteral("[dbg] POST параметры: 2, не показаны (не все имена - простые имена "
                                              "параметров).")};
            row("a secret word inside a longer name")
                << form << QString() << QByteArray("CMD=Get_AbonentData&Login=holder&myPasswordX=" + currentPassword.toUtf8())
                << currentPassword << 218 << QStringList{"[dbg] Login = holder", "[dbg] myPasswordX = ********"};
            row("a secret word inside a longer name, escaped, in the query string")
                << form << QStringLiteral("my%50ASSWORDx=") + currentPassword
                << QByteArray("CMD=Get_AbonentData&Login=holder") << currentPassword << 218
                << QStringList{"[dbg] myPASSWORDx = ********",
                               QStringLiteral("[dbg] QUERY_STRING: <не показано, %1 симв.>").arg(14 + currentPassword.size())};
            row("JSON in the query string")
                << form << QString::fromUtf8(jsonOf({{"Login", holderLogin}, {"Password", currentPassword}}))
                << QByteArray("CMD=Get_AbonentData") << currentPassword << 284
                << QStringList{"[dbg] GET параметры: 1, не показаны (не все имена - простые имена параметров).",
                               "[dbg] CMD = Get_AbonentData"};
            row("escaped JSON in the query string")
                << form
                << QString::fromLatin1(QUrl::toPercentEncoding(
                       QString::fromUtf8(jsonOf({{"Login", holderLogin}, {"Password", currentPassword}}))))
                << QByteArray("CMD=Get_AbonentData") << currentPassword << 284
                << QStringList{"[dbg] GET параметры: 1, не показаны (не все имена - простые имена параметров)."};
            // Shown as it always was.
            row("no secret") << form << QStringLiteral("n=1") << QByteArray("CMD=Get_AbonentData&Login=holder")
                                       << currentPassword << 218
                                       << QStringList{"[dbg] CMD = Get_AbonentData", "[dbg] Login = holder",
                                                      "[dbg] n = 1", "[dbg] QUERY_STRING: n=1",
                                                      "[dbg] REQUEST_URI: /subscriber_api?n=1"};
        }
    }

    void anySpellingStaysOutOfTheLogs()
    {
        QFETCH(QString, layout);
        QFETCH(QString, type);
        QFETCH(QString, query);
        QFETCH(QByteArray, body);
        QFETCH(QString, password);
        QFETCH(int, code);
        QFETCH(QStringList, lines);

        takeLog(layout);
        const QMap<QString, QString> env = CgiRun::postEnv(
            "/subscriber_api", type, body,
            {{"QUERY_STRING", query},
             {"REQUEST_URI", "/subscriber_api" + (query.isEmpty() ? QString() : "?" + query)}});
        QCOMPARE(SubscriberCgi::answer(CgiRun::run(cgi.program(layout), env, body)).code(), code);
        const QString log = takeLog(layout);
        QVERIFY2(log.contains(QStringLiteral("Отправка ответа: ")), qPrintable(log));
        QCOMPARE(log.contains(QStringLiteral("[dbg]")), layout == "debug");
        for (const QString &line : layout == "debug" ? lines : QStringList())
            QVERIFY2(log.contains(line + "\n"), qPrintable(line + " not in the request's log:\n" + log));
        QStringList secrets = secretsOf(password, holderLogin) << SubscriberCgi::token("guest", "guest");
        // Nor a piece of a password cut at '&' or '='.
        if (password.contains(QLatin1Char('&')))
            secrets << password.split(QRegularExpression(QStringLiteral("[&=]")));
        for (const QString &secret : secrets) {
            QVERIFY2(!log.contains(secret), qPrintable(secret + " in the request's log:\n" + log));
            const QString hex = QString::fromLatin1(secret.toUtf8().toHex(' ').toUpper());
            QVERIFY2(!log.contains(hex), qPrintable(secret + " in hex in the request's log:\n" + log));
        }
    }

    // Whatever separators a client puts a secret between, through both programs
    // with debug lines: a raw text (the query string, the URI, Referer, Cookie,
    // Origin and the answer's echo of it) that holds a secret word is shown by
    // its length alone; a JSON body that repeats a key is neither dumped nor
    // shown parsed; and what the request carries under a secret name is masked
    // in every line, wherever it stands, however a client escaped it, and in a
    // body's dump read across its lines. A body is dumped only when its parsed
    // view shows it whole; a request that could not be read shows lengths
    // only. Neither a secret, its MD5 nor their hex (in a line or across the
    // dump's lines) is in the request's log; a request without one is shown as
    // always, its body dumped.
    void separatorsStayOutOfTheDebugLog_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("headers");  // "NAME=value"
        QTest::addColumn<QString>("type");         // of the body; "": a GET
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("code");
        QTest::addColumn<QStringList>("secrets");  // each as sent, and as sent again escaped
        QTest::addColumn<QStringList>("lines");    // lines of the debug log
        QTest::addColumn<int>("blocks");           // lines of the body's dump

        const QString token = SubscriberCgi::token(mailLogin, mailPassword);
        const QString hidden = QStringLiteral("<не показано, %1 симв.>");
        const QString json = QStringLiteral("application/json");
        const QByteArray repeated("{\"CMD\":\"Get_AbonentData\",\"Login\":\"x\",\"a\":{\"Password\":\"Zq7SecretPw\"},\"a\":1}");
        for (const bool subscriber : {true, false}) {
            const QString program = subscriber ? QStringLiteral("subscriber_api") : QStringLiteral("device_api");
            const QString uri = "/" + program + "?";
            const auto row = [&](const char *spelling) -> QTestData & {
                return QTest::newRow(qPrintable(program + ", " + spelling)) << program;
            };
            // The device program answers "servertime" before anything else; the
            // subscriber program asks for a caller.
            const QString cmd = subscriber ? QStringLiteral("CMD=Get_Objects") : QStringLiteral("CMD=servertime");
            const int noCaller = subscriber ? 136 : 0;
            const auto rawLines = [&](const QString &query) {
                return QStringList{"[dbg] QUERY_STRING: " + hidden.arg(query.size()),
                                   "[dbg] REQUEST_URI: " + hidden.arg(uri.size() + query.size())};
            };

            const QString semicolons = subscriber ? "CMD=Get_AbonentData;Login=" + mailLogin + ";Password=" + mailPassword
                                                  : "CMD=servertime;Password=" + mailPassword;
            row("';' between parameters") << semicolons << QStringList() << QString() << QByteArray()
                                           << (subscriber ? 136 : 1) << QStringList{mailPassword} << rawLines(semicolons) << 0;
            const QString second = cmd + "&x=Auth=" + token;
            row("a second '=' in a piece") << second << QStringList() << QString() << QByteArray() << noCaller
                                           << QStringList{token} << rawLines(second) << 0;
            const QString comma = "lang=ru, Auth=" + token;
            row("a cookie after a comma") << cmd << QStringList{"HTTP_COOKIE=" + comma} << QString() << QByteArray()
                                          << noCaller << QStringList{token}
                                          << QStringList{"[dbg] HTTP_COOKIE: " + hidden.arg(comma.size())} << 0;
            const QString inValue = "sess=Auth=" + token;
            row("a cookie whose value holds '='")
                << cmd << QStringList{"HTTP_COOKIE=" + inValue} << QString() << QByteArray() << noCaller
                << QStringList{token} << QStringList{"[dbg] HTTP_COOKIE: " + hidden.arg(inValue.size())} << 0;
            const QString referer = "http://app/page?x=1;Auth=" + token;
            row("Referer") << cmd << QStringList{"HTTP_REFERER=" + referer} << QString() << QByteArray() << noCaller
                           << QStringList{token} << QStringList{"[dbg] HTTP_REFERER: " + hidden.arg(referer.size())} << 0;
            const QString origin = "http://app.example/?Auth=" + token;
            QStringList originLines{"[dbg] ORIGIN: " + hidden.arg(origin.size()),
                                    "[dbg] HTTP_ORIGIN: " + hidden.arg(origin.size())};
            if (subscriber)
                originLines << "[dbg] Access-Control-Allow-Origin: " + hidden.arg(origin.size());
            row("Origin") << cmd << QStringList{"ORIGIN=" + origin, "HTTP_ORIGIN=" + origin} << QString() << QByteArray()
                          << noCaller << QStringList{token} << originLines << 0;
            row("a JSON body that repeats a key")
                << QString() << QStringList() << json << repeated << (subscriber ? 218 : 1)
                << QStringList{QStringLiteral("Zq7SecretPw")}
                << QStringList{QStringLiteral("[dbg] Содержимое запроса (%1 Б) не показано.").arg(repeated.size()),
                               QStringLiteral("[dbg] JSON содержимое запроса (%1 Б) не показано (ключи повторяются).")
                                   .arg(repeated.size())}
                << 0;
            // No raw-text rule hides a header without a secret word: the guard of the log file does.
            const QByteArray login = subscriber ? "CMD=Get_AbonentData&Login=a%40example.org&Password=" + mailPassword.toUtf8()
                                                : "CMD=servertime&Password=" + mailPassword.toUtf8();
            row("the password again where no rule hides it")
                << QString() << QStringList{"HTTP_X_NOTE=" + mailPassword + " " + velk::Crypto::md5(mailPassword).toUpper()}
                << QStringLiteral("application/x-www-form-urlencoded") << login << 0 << QStringList{mailPassword, token}
                << QStringList{"[dbg] HTTP_X_NOTE: ******** ********", "[dbg] Password = ********"} << 0;

            // Shown as it always was.
            const QString plain = cmd + "&n=1";
            row("no secret") << plain << QStringList{"HTTP_REFERER=http://app/page?x=1"} << QString() << QByteArray()
                             << noCaller << QStringList()
                             << QStringList{"[dbg] QUERY_STRING: " + plain, "[dbg] REQUEST_URI: " + uri + plain,
                                            "[dbg] HTTP_REFERER: http://app/page?x=1", "[dbg] n = 1"}
                             << 0;
            const QByteArray plainJson = "{\"" + cmd.toUtf8().replace('=', "\":\"") + "\",\"n\":{\"a\":1}}";
            row("no secret, a JSON body")
                << QString() << QStringList() << json << plainJson << noCaller << QStringList()
                << QStringList{QStringLiteral("[dbg] БЛОК 00 = %1 [%2 Б]")
                                   .arg(QString::fromLatin1(plainJson.toHex(' ').toUpper()))
                                   .arg(plainJson.size()),
                               QStringLiteral("[dbg] JSON содержимое запроса:")}
                << 1;
            escapedRows(subscriber);
            separatedTokenRows(subscriber);
        }
    }

    void separatorsStayOutOfTheDebugLog()
    {
        QFETCH(QString, program);
        QFETCH(QString, query);
        QFETCH(QStringList, headers);
        QFETCH(QString, type);
        QFETCH(QByteArray, body);
        QFETCH(int, code);
        QFETCH(QStringList, secrets);
        QFETCH(QStringList, lines);
        QFETCH(int, blocks);

        QMap<QString, QString> extra;
        for (const QString &header : headers)
            extra.insert(header.section(QLatin1Char('='), 0, 0), header.section(QLatin1Char('='), 1));
        const QString script = "/" + program;
        if (type.isEmpty()) {
            extra = CgiRun::getEnv(script, query, extra);
        } else {
            extra.insert("QUERY_STRING", query);
            extra = CgiRun::postEnv(script, type, body, extra);
        }
        if (type == "application/json")
            extra = CgiRun::withSlowUnwind(extra);
        const QString logs = bothPrograms() + "/work/log";
        TestLogs::takeProgramLogs(logs);
        const devtest::Answer a = devtest::answerOf(CgiRun::run(bothPrograms() + "/app/bin/" + program, extra, body));
        QVERIFY2(a.finished, a.raw.constData());
        QCOMPARE(a.code(), code);
        const QString log = TestLogs::takeProgramLogs(logs);
        QVERIFY2(log.contains(QStringLiteral("Отправка ответа: ")), qPrintable(log));
        for (const QString &line : lines)
            QVERIFY2(log.contains(line + "\n"), qPrintable(line + " not in the request's log:\n" + log));
        // The answer's header that the log hides is sent as it came.
        for (const QString &header : headers)
            if (header.startsWith("ORIGIN=") && program == "subscriber_api")
                QVERIFY(a.raw.contains(("Access-Control-Allow-Origin: " + header.mid(7) + "\r\n").toUtf8()));
        // The dump's lines read as one run of hex.
        static const QRegularExpression blockLine(QStringLiteral("\\[dbg\\] БЛОК \\d+ =(.*) \\[\\d+ Б\\]$"),
                                                  QRegularExpression::MultilineOption);
        QString dump;
        int dumped = 0;
        for (auto it = blockLine.globalMatch(log); it.hasNext(); ++dumped)
            dump += it.next().captured(1);
        QCOMPARE(dumped, blocks);
        for (const QString &secret : secrets)
            for (const QString &form : TestLogs::secretForms(secret)) {
                QVERIFY2(!log.contains(form), qPrintable(form + " in the request's log:\n" + log));
                QVERIFY2(!dump.contains(form), qPrintable(form + " across the dump's lines:\n" + log));
            }
    }

    // A password that begins with a byte-order mark is that text in every body
    // form, a byte part of a form (curl -F 'password=@pw.bin;type=...') too:
    // stored as the MD5 of the text with the mark, it logs in with the mark,
    // in any body form, and not without it.
    void byteOrderMarkInAPassword_data()
    {
        QTest::addColumn<QString>("form");
        for (const char *form : {"byte part", "text part", "url-encoded", "JSON"})
            QTest::newRow(form) << QString::fromLatin1(form);
    }
    void byteOrderMarkInAPassword()
    {
        QFETCH(QString, form);
        const QString password = QString(QChar(0xFEFF)) + QStringLiteral("Bom%1Pw").arg(++serial);
        Params params = registration(password);
        const QString email = params.at(3).second;
        RequestBody body;
        if (form == "byte part") {
            params.removeAt(4);
            body = TestRequests::body(params, BodyForm::Multipart);
            const QByteArray boundary = "--" + body.contentType.section(QLatin1Char('='), 1).toLatin1();
            body.content.insert(body.content.lastIndexOf(boundary),
                                boundary + "\r\nContent-Disposition: form-data; name=\"password\"; filename=\"pw.bin\""
                                           "\r\nContent-Type: application/octet-stream\r\n\r\n"
                                    + password.toUtf8() + "\r\n");
        } else {
            body = TestRequests::body(params, form == "JSON"        ? BodyForm::Json
                                              : form == "text part" ? BodyForm::Multipart
                                                                    : BodyForm::Url);
        }
        QVERIFY(body.content.contains(form == "url-encoded" ? QByteArray("%EF%BB%BFBom") : QByteArray("\xEF\xBB\xBF" "Bom")));
        QCOMPARE(cgi.ask("quiet", body).code(), 0);
        QCOMPARE(TestDb::scalar(db(), "SELECT \"PasHash\" FROM \"AbonentTable\" WHERE \"Mail\"=?", {email}).toString(),
                 velk::Crypto::md5(password));
        const Params login{{"CMD", "Get_AbonentData"}, {"Login", email}};
        for (const BodyForm sent : {BodyForm::Url, BodyForm::Multipart, BodyForm::Json})
            QCOMPARE(cgi.ask("quiet", login + Params{{"Password", password}}, sent).code(), 0);
        QCOMPARE(cgi.ask("quiet", login + Params{{"Password", password.mid(1)}}).code(), 139);
    }

    // A JSON password past a double's range is read, and is no password (218)
    // in each command that takes one: nothing stored or changed, and the debug
    // log shows the body parsed, the password masked.
    void numberPastADoublesRange_data()
    {
        QTest::addColumn<QByteArray>("number");
        QTest::newRow("too large") << QByteArray("1e400");
        QTest::newRow("too large, negative") << QByteArray("-1e400");
        QTest::newRow("too small") << QByteArray("1e-400");
    }
    void numberPastADoublesRange()
    {
        QFETCH(QByteArray, number);
        // The parameters as JSON, and last the key `name` with the number as written.
        const auto withNumber = [&](const Params &params, const QString &name) {
            RequestBody body = TestRequests::body(params, BodyForm::Json);
            body.content.insert(body.content.lastIndexOf('}'), ",\"" + name.toUtf8() + "\":" + number);
            return body;
        };
        Params registration = this->registration(QString());
        const QString email = registration.at(3).second;
        registration.removeAt(4);
        const Params login{{"CMD", "Get_AbonentData"}, {"Login", holderLogin}};
        const Params change{{"CMD", "Upd_AbonentPass"}, {"Auth", SubscriberCgi::token(holderLogin, currentPassword)}};
        const QList<QPair<Params, QString>> requests{
            {registration, "password"}, {login, "Password"}, {change, "Password"}};
        for (const auto &request : requests) {
            takeLog("debug");
            QCOMPARE(cgi.ask("debug", withNumber(request.first, request.second)).code(), 218);
            const QString log = takeLog("debug");
            QVERIFY2(log.contains(QStringLiteral("[dbg] JSON содержимое запроса:\n")), qPrintable(log));
            QVERIFY2(log.contains("\"" + request.second + "\": \"********\""), qPrintable(log));
        }
        QCOMPARE(TestDb::scalar(db(), "SELECT count(*) FROM \"AbonentTable\" WHERE \"Mail\"=?", {email}).toInt(), 0);
        QCOMPARE(TestDb::scalar(db(), "SELECT \"PasHash\" FROM \"AbonentTable\" WHERE \"Id\"=?", {holderId}).toString(),
                 velk::Crypto::md5(currentPassword));
    }

    // A cluster that logs failing statements shows what the program sends: the
    // MD5 of a new password, never the password.
    void passwordNeverReachesTheDatabase()
    {
        QVERIFY(TestDb::exec(db(), QStringLiteral("ALTER DATABASE \"%1\" SET log_min_error_statement = error").arg(dbName)));
        const QString registered = QStringLiteral("Fresh%1Secret").arg(++serial);
        const QString changed = QStringLiteral("Fresh%1Secret").arg(++serial);
        const qint64 offset = TestLogs::clusterSize(db());
        // Refused when run, not when prepared: the failing statement is the one with the values.
        QVERIFY(TestDb::exec(db(), "ALTER TABLE \"AbonentTable\" ADD CONSTRAINT refuse_all CHECK (false) NOT VALID"));
        const int registration = cgi.ask("quiet", this->registration(registered)).code();
        const int update = cgi.ask("quiet", {{"CMD", "Upd_AbonentPass"},
                                             {"Auth", SubscriberCgi::token(holderLogin, currentPassword)},
                                             {"Password", changed}})
                               .code();
        QVERIFY(TestDb::exec(db(), "ALTER TABLE \"AbonentTable\" DROP CONSTRAINT refuse_all"));
        QVERIFY(TestDb::exec(db(), QStringLiteral("ALTER DATABASE \"%1\" SET log_min_error_statement = panic").arg(dbName)));
        QCOMPARE(registration, 132);
        QCOMPARE(update, 117);
        const QString cluster = QString::fromUtf8(TestLogs::clusterSince(db(), offset));
        QVERIFY2(cluster.contains("STATEMENT:  EXECUTE"), qPrintable(cluster));
        for (const QString &password : {registered, changed}) {
            QVERIFY2(cluster.contains(velk::Crypto::md5(password)), qPrintable(cluster));
            QVERIFY2(!cluster.contains(password), qPrintable(cluster));
        }
    }
};

QTEST_GUILESS_MAIN(TestPasswordLogs)
#include "tst_password_logs.moc"
