// Text parameters whose bytes are not valid UTF-8 or hold a NUL, sent to the
// built subscriber program as a CGI script against the throwaway PostgreSQL in
// each body form: refused with the parameter's own code before any statement
// runs, nothing written, nothing in the cluster's log; logins and passwords of
// such bytes name nobody. The same texts sent as valid UTF-8 are served.
#include <QtTest>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <sys/stat.h>

#include "common/cgirun.h"
#include "common/test_logs.h"
#include "common/subscriber_env.h"
#include "common/testdb.h"
#include "foundation/crypto.h"
#include "server/schema.h"

using Answer = SubscriberAnswer;
// Name and bytes of one parameter; in a JSON body the bytes are the JSON value's text.
using Fields = QList<QPair<QByteArray, QByteArray>>;

namespace {

// Named Qt SQL connection through which the test seeds rows and inspects tables; db() looks it up
// on each call, and cleanupTestCase closes and removes it.
const char *const seedConnection = "text_bytes_seed";
// UTF-8 bytes of U+FFFD, sent as valid text so it can be compared with ill-formed bytes that a
// lenient decoder would turn into the same character.
const QByteArray fffd("\xEF\xBF\xBD");

// UrlRaw puts value bytes into the form body without percent-encoding. Query sends no body, only a
// GET query string built in send().
enum class Form { Url, UrlRaw, Multipart, Json, Query };

// Names are always percent-encoded; values are encoded only when raw is false. For example,
// ("a","x y") gives "a=x%20y", but raw gives "a=x y". Pairs after the first are joined with "&".
QByteArray encoded(const Fields &fields, bool raw)
{
    QByteArray out;
    for (const auto &f : fields)
        out += (out.isEmpty() ? "" : "&") + f.first.toPercentEncoding() + "=" + (raw ? f.second : f.second.toPercentEncoding());
    return out;
}

// Values are copied verbatim into multipart parts and JSON members, so for Json the caller must
// supply JSON text (see jsonText). Query leaves both content type and content empty, because
// send() never uses this body for that form.
RequestBody body(const Fields &fields, Form form)
{
    RequestBody b;
    switch (form) {
    case Form::Url:
    case Form::UrlRaw:
        b.contentType = QStringLiteral("application/x-www-form-urlencoded");
        b.content = encoded(fields, form == Form::UrlRaw);
        break;
    case Form::Multipart:
        b.contentType = QStringLiteral("multipart/form-data; boundary=Bnd");
        for (const auto &f : fields)
            b.content += "--Bnd\r\nContent-Disposition: form-data; name=\"" + f.first + "\"\r\n\r\n" + f.second + "\r\n";
        b.content += "--Bnd--\r\n";
        break;
    case Form::Json:
        b.contentType = QStringLiteral("application/json");
        for (const auto &f : fields)
            b.content += (b.content.isEmpty() ? "{" : ",") + ("\"" + f.first + "\":") + f.second;
        b.content += "}";
        break;
    case Form::Query:
        break;
    }
    return b;
}

// A JSON text value of plain bytes.
QByteArray jsonText(const QByteArray &text)
{
    // No escaping is done, so ill-formed bytes reach the JSON body exactly as given.
    return "\"" + text + "\"";
}

} // namespace

// The test builds one throwaway database and one CGI layout named "main" for all rows. Each case
// reads a digest of the written tables and the log positions, sends one request, then compares the
// answer code, the digest and both logs.
class TestTextBytes : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QString dbName;
    SubscriberCgi cgi;
    // Ids of the seeded model and device, set by initTestCase; request() embeds them in the
    // registration and device-name requests.
    qint64 model = 0;
    qint64 device = 0;

    QSqlDatabase db() const { return QSqlDatabase::database(QLatin1String(seedConnection)); }

    // Every row of the tables the commands write, as one digest.
    QString stored() const
    {
        // Each table's rows are cast to text, sorted and hashed, and coalesce gives a value even
        // when a table is empty. Any insert, update or delete in these tables therefore changes
        // the joined digest, whatever order the rows are stored in.
        QStringList parts;
        for (const char *table : {"AbonentTable", "AddressTable", "ObjectTable", "DeviceTable", "InstallTable"})
            parts << TestDb::scalar(db(), QStringLiteral("SELECT md5(coalesce(string_agg(t::text, '|' ORDER BY t::text), "
                                                         "'')) FROM \"%1\" t")
                                              .arg(QLatin1String(table)))
                         .toString();
        return parts.join(QLatin1Char(' '));
    }

    // What the program of "main" logged since the last call.
    QString takeLog() const { return TestLogs::takeProgramLogs(dir.path() + "/main/work/log"); }

    Answer send(const Fields &fields, Form form) const
    {
        // Every body form goes through cgi.ask; only Query builds its own environment.
        if (form != Form::Query)
            return cgi.ask("main", body(fields, form));
        // The query string is made with raw false, so a NUL is sent as %00 and FF as %FF rather
        // than as literal bytes.
        const QMap<QString, QString> env = CgiRun::postEnv(
            "/subscriber_api", QString(), QByteArray(),
            {{"REQUEST_METHOD", "GET"}, {"QUERY_STRING", QString::fromLatin1(encoded(fields, false))}});
        return SubscriberCgi::answer(CgiRun::run(cgi.program("main"), env));
    }

    // The valid request of a command, as fields of `form`.
    Fields request(const QString &command, Form form) const
    {
        // In a JSON body every text value must be quoted, so text() wraps each one; devices is
        // left alone because it is already JSON.
        const bool json = form == Form::Json;
        auto text = [&](const QByteArray &t) { return json ? jsonText(t) : t; };
        // The owner's token authorises every command except the login one, which sends Login and
        // Password instead.
        const QByteArray owner = SubscriberCgi::token("owner").toLatin1();
        if (command == "registration") {
            // The device array carries the seeded model's id. In a form body it is one parameter
            // holding JSON text; in a JSON body it is an array member.
            const QByteArray devices = QStringLiteral("[{\"devType\":7,\"manId\":\"QZV\",\"identNum\":82000001,\"ver\":1,"
                                                      "\"modelId\":%1}]")
                                           .arg(model)
                                           .toUtf8();
            return {{"CMD", text("Add_Abonent_Extended")}, {"Auth", text(owner)}, {"name", text("Reg")},
                    {"email", text("reg@example.org")}, {"phone", text("89123456789")}, {"password", text("pw1")},
                    {"address", text("Addr")}, {"obj", text("1")}, {"objType", text("3")},
                    {"postIndex", text("620000")}, {"coordLat", text("56.8")}, {"coordLong", text("60.6")},
                    {"devices", devices}};
        }
        if (command == "profile")
            return {{"CMD", text("Upd_Abonent")}, {"Auth", text(owner)}};
        if (command == "password")
            return {{"CMD", text("Upd_AbonentPass")}, {"Auth", text(owner)}};
        if (command == "device name")
            return {{"CMD", text("Upd_DeviceName")}, {"Auth", text(owner)}, {"DevId", text(QByteArray::number(device))}};
        if (command == "manufacturers")
            return {{"CMD", text("Get_ManufTable")}, {"Auth", text(owner)}};
        if (command == "models")
            return {{"CMD", text("Get_ModelTable")}, {"Auth", text(owner)}};
        // Any command not matched above, such as "login", falls through to Get_AbonentData.
        return {{"CMD", text("Get_AbonentData")}, {"Login", text("owner")}, {"Password", text("secret")}};
    }

    // Only the first field with that name is replaced; if none has it, the pair is appended. Rows
    // can therefore add parameters the valid request lacks, such as the profile's Name.
    static Fields with(Fields fields, const QByteArray &name, const QByteArray &value)
    {
        for (auto &f : fields) {
            if (f.first == name) {
                f.second = value;
                return fields;
            }
        }
        fields << qMakePair(name, value);
        return fields;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(TestDb::available());
        QVERIFY(dir.isValid());
        // QTemporaryDir creates its directory readable only by its owner; 0755 opens it to the
        // program run as a CGI script.
        QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);
        dbName = TestDb::create(QStringLiteral("text_bytes"));
        QVERIFY(!dbName.isEmpty());
        QVERIFY(TestDb::open(dbName, QLatin1String(seedConnection)).isOpen());
        QSqlDatabase seed = db();
        // Schema::check returns code 0 when the schema in the fresh database fits the current
        // year.
        QCOMPARE(ostrel::Schema::check(seed, QDateTime::currentDateTimeUtc().date().year()).code, quint16(0));
        QVERIFY(cgi.makeLayout(dir.path(), "main", dbName));
        model = SeedRows::model(seed, "Демо", "ВСХ-15", 2);
        const qint64 owner = SeedRows::abonent(seed, "owner");
        device = SeedRows::device(seed, 7, SeedRows::object(seed, SeedRows::address(seed, 0), owner, "кв. 1"));
        // Subscribers whose login or password holds U+FFFD, sent as valid UTF-8 or made of bad bytes.
        QVERIFY(TestDb::insert(seed, "INSERT INTO \"AbonentTable\" (\"Name\", \"Login\", \"Mail\", \"PasHash\", \"Status\") "
                                     "VALUES ('r', ?, 'r@example.org', ?, 1)",
                               {QString::fromUtf8("x\xEF\xBF\xBDy"), velk::Crypto::md5(SubscriberCgi::password)})
                > 0);
        // The stored hash is of "a", two U+FFFD and "b": the text a lenient decode gives the
        // ill-formed passwords in passwordOfBadBytes.
        QVERIFY(TestDb::insert(seed, "INSERT INTO \"AbonentTable\" (\"Name\", \"Login\", \"Mail\", \"PasHash\", \"Status\") "
                                     "VALUES ('p', 'replaced', 'p@example.org', ?, 1)",
                               {velk::Crypto::md5(QString::fromUtf8("a\xEF\xBF\xBD\xEF\xBF\xBD" "b"))})
                > 0);
        QVERIFY(model > 0 && device > 0 && owner > 0);
        // The refused rows compare the cluster's log from an offset, so the log must be readable
        // before any row runs.
        QVERIFY2(TestLogs::clusterSize(seed) >= 0, "the cluster's log cannot be read");
    }

    void cleanupTestCase()
    {
        // The connection is closed before removeDatabase; otherwise Qt warns that it is still in
        // use.
        db().close();
        QSqlDatabase::removeDatabase(QLatin1String(seedConnection));
    }

    void refusedBeforeAnyStatement_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<int>("form");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("value");  // "@" stands for a mark the cluster's log must not show
        QTest::addColumn<int>("code");

        // The explicit length keeps the NUL and the "x" after it; a plain C string would end at
        // the NUL.
        const QByteArray nul("@\0x", 3);
        // The string is split so that "b" is not read as another hex digit of the escape before
        // it.
        const QByteArray ff("@\xFF\xFE" "b");
        const QByteArray overlong("@\xC0\xAF" "b");
        const QByteArray surrogate("@\xED\xA0\x80");
        auto row = [](const char *name, const char *command, Form form, const QByteArray &param, const QByteArray &value,
                      int code) {
            QTest::newRow(name) << QString::fromLatin1(command) << int(form) << param << value << code;
        };
        // fromLatin1 followed by toLatin1 maps each byte to itself, so raw bytes in `member` reach
        // the array unchanged. The identNum differs from the one in the valid request.
        auto devices = [&](const QByteArray &member) {
            return QStringLiteral("[{\"devType\":7,\"manId\":\"QZV\",\"identNum\":82000002,\"ver\":1,\"modelId\":%1,%2}]")
                .arg(model)
                .arg(QString::fromLatin1(member))
                .toLatin1();
        };

        // Each row names the parameter to replace and the code the refusal must carry for it.
        // Several parameters share a code, and the manufacturer and model commands answer 208 for
        // every row.
        row("registration: name with NUL", "registration", Form::Url, "name", nul, 322);
        row("registration: name with NUL, form part", "registration", Form::Multipart, "name", nul, 322);
        row("registration: e-mail of FF FE", "registration", Form::Url, "email", ff + "@example.org", 324);
        row("registration: e-mail overlong", "registration", Form::Url, "email", overlong + "@example.org", 324);
        row("registration: e-mail of raw FF", "registration", Form::UrlRaw, "email", ff + "@example.org", 324);
        row("registration: phone with NUL", "registration", Form::Url, "phone", nul, 325);
        row("registration: phone with NUL, form part", "registration", Form::Multipart, "phone", nul, 325);
        row("registration: password with NUL", "registration", Form::Url, "password", nul, 208);
        row("registration: password of a surrogate", "registration", Form::Url, "password", surrogate, 208);
        row("registration: address with NUL", "registration", Form::Url, "address", nul, 176);
        row("registration: obj of FF FE", "registration", Form::Url, "obj", ff, 176);
        row("registration: postIndex with NUL", "registration", Form::Url, "postIndex", nul, 282);
        row("registration: coordLat with NUL", "registration", Form::Url, "coordLat", nul, 176);
        row("registration: coordLong overlong", "registration", Form::Url, "coordLong", overlong, 176);
        row("registration: devices with FF", "registration", Form::Url, "devices", devices("\"name\":\"" + ff + "\""), 312);
        row("registration: device name with an escaped NUL", "registration", Form::Url, "devices",
            devices("\"name\":\"@\\u0000x\""), 327);
        row("registration: device factory number with an escaped NUL", "registration", Form::Url, "devices",
            devices("\"zavNum\":\"@\\u0000x\""), 312);
        row("registration: device name of a lone surrogate", "registration", Form::Url, "devices",
            devices("\"name\":\"@\\ud800\""), 327);
        // with() does not quote values, so JSON rows give their values as complete JSON text.
        row("registration: JSON password with an escaped NUL", "registration", Form::Json, "password",
            "\"@\\u0000x\"", 208);
        row("registration: JSON name of a lone surrogate", "registration", Form::Json, "name", "\"@\\udc00\"", 322);
        row("registration: JSON device array, name with an escaped NUL", "registration", Form::Json, "devices",
            devices("\"name\":\"@\\u0000x\""), 327);

        row("profile: Name with NUL", "profile", Form::Url, "Name", nul, 322);
        row("profile: Login of FF FE", "profile", Form::Url, "Login", ff, 323);
        row("profile: Mail with NUL", "profile", Form::Multipart, "Mail", nul + "@bb.cc", 324);
        row("profile: Phone overlong", "profile", Form::Url, "Phone", "+7912\xC0\xAF", 325);
        row("profile: JSON Name with an escaped NUL", "profile", Form::Json, "Name", "\"@\\u0000x\"", 322);
        row("password: NUL", "password", Form::Url, "Password", nul, 326);
        row("password: overlong", "password", Form::Url, "Password", overlong, 326);
        row("password: NUL, form part", "password", Form::Multipart, "Password", nul, 326);
        // Sent as a GET; the NUL reaches the program as %00 in QUERY_STRING.
        row("password: NUL in the query string", "password", Form::Query, "Password", nul, 326);
        row("device name: NUL", "device name", Form::Url, "Name", nul, 322);
        row("device name: surrogate", "device name", Form::Url, "Name", surrogate, 322);
        row("manufacturers: Name with NUL", "manufacturers", Form::Url, "Name", nul, 208);
        row("manufacturers: NameFull of FF FE", "manufacturers", Form::Url, "NameFull", ff, 208);
        row("models: ModelName with NUL", "models", Form::Url, "ModelName", nul, 208);
        row("models: ManufNameFull overlong", "models", Form::Url, "ManufNameFull", overlong, 208);
        row("models: ManufName with NUL, query string", "models", Form::Query, "ManufName", nul, 208);

        // Logins and passwords of such bytes name nobody, whatever their text reads.
        row("login with NUL", "login", Form::Url, "Login", QByteArray("owner\0", 6), 139);
        // These login rows carry no "@", so no mark is inserted and the cluster check finds
        // nothing to match for them.
        row("login of FF reading as another's", "login", Form::Url, "Login", "x\xFFy", 139);
        row("password with NUL", "login", Form::Url, "Password", QByteArray("secret\0", 7), 139);
    }
    void refusedBeforeAnyStatement()
    {
        QFETCH(QString, command);
        QFETCH(int, form);
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, value);
        QFETCH(int, code);

        // Short: the phone and the post index hold few characters.
        const QByteArray mark = "m" + QByteArray::number(QRandomGenerator::global()->bounded(100000, 999999));
        // Every "@" becomes the mark, so the cluster's log can be searched for bytes that appear
        // only in this request.
        const QByteArray sent = QByteArray(value).replace('@', mark);
        // The digest, the drained program log and the cluster offset are all taken before sending,
        // so the checks below see only this request's effects.
        const QString before = stored();
        takeLog();
        const qint64 offset = TestLogs::clusterSize(db());
        const Answer a = send(with(request(command, Form(form)), name, sent), Form(form));
        QVERIFY2(a.finished, a.raw.constData());
        QCOMPARE(a.type(), QStringLiteral("ERROR"));
        QCOMPARE(a.code(), code);
        // An equal digest means no row in any written table was added, removed or changed.
        QCOMPARE(stored(), before);
        const QString log = takeLog();
        // The program's message for a failed query must not appear: the refusal has to come before
        // any statement is executed.
        QVERIFY2(!log.contains(QStringLiteral("Ошибка при выполнении запроса")), qPrintable(log));
        const QByteArray cluster = TestLogs::clusterSince(db(), offset);
        // The mark in the cluster's log would mean the value reached the server in a statement.
        QVERIFY2(!cluster.contains(mark), cluster.constData());
    }

    // The password of bad bytes that reads as a stored one's text.
    void passwordOfBadBytes()
    {
        const auto login = [&](const QByteArray &password) {
            // Login "replaced" is the subscriber seeded with the hash of "a", U+FFFD, U+FFFD, "b".
            return send({{"CMD", "Get_AbonentData"}, {"Login", "replaced"}, {"Password", password}}, Form::Url).code();
        };
        // Ill-formed bytes that a lenient decode reads as the stored text still match nobody.
        QCOMPARE(login("a\xFF\xFE" "b"), 139);
        QCOMPARE(login("a\xC0\xAF" "b"), 139);
        // The same text sent as valid UTF-8 logs in.
        QCOMPARE(login("a" + fffd + fffd + "b"), 0);
    }

    // Valid UTF-8 of any length passes, U+FFFD and a byte-order mark included, and is stored as sent.
    void wellFormedTextsPass()
    {
        // A login holding U+FFFD as valid UTF-8 finds the subscriber seeded with that login.
        QCOMPARE(send({{"CMD", "Get_AbonentData"}, {"Login", "x" + fffd + "y"}, {"Password", "secret"}}, Form::Url).code(),
                 0);
        // The name begins with a byte-order mark, holds four-byte and two-byte sequences and ends
        // in U+FFFD. All of it is valid UTF-8 and must come back unchanged from the table.
        const QByteArray name("\xEF\xBB\xBF\xF0\x9F\x98\x80 \xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD " + fffd);
        const Answer a = send(with(request("registration", Form::Url), "name", name), Form::Url);
        QCOMPARE(a.code(), 0);
        // The new id comes back as a JSON number, so it is read as a double for the query's bound
        // value.
        QCOMPARE(TestDb::scalar(db(), "SELECT \"Name\" FROM \"AbonentTable\" WHERE \"Id\"=?",
                                {a.first().value("abonentId").toDouble()})
                     .toString(),
                 QString::fromUtf8(name));
        // The stored hash must be md5 of the sent password, so the valid name did not affect the
        // other fields.
        QCOMPARE(TestDb::scalar(db(), "SELECT \"PasHash\" = md5('pw1') FROM \"AbonentTable\" WHERE \"Id\"=?",
                                {a.first().value("abonentId").toDouble()})
                     .toBool(),
                 true);
    }
};

// The test runs without a GUI application object.
QTEST_GUILESS_MAIN(TestTextBytes)
#include "tst_text_bytes.moc"
