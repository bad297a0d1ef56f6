// Subscriber accounts through the built subscriber program as a CGI script
// against the throwaway PostgreSQL: registration with an address, an object
// and devices, its checks and their order, repeated and simultaneous
// registrations, the token from a login and password, the profile and the
// password, and request texts that must stay plain text.
#include <QtTest>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlQuery>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>
#include <vector>

#include <sys/stat.h>

#include "common/subscriber_env.h"
#include "common/testdb.h"
#include "foundation/crypto.h"
#include "server/http_ostrel_server.h"
#include "server/schema.h"

using Answer = SubscriberAnswer;

namespace {

// Name of the Qt SQL connection the test opens in initTestCase to seed and read rows. db() looks
// it up by this name and cleanupTestCase removes it by the same name, so the three places must
// agree. together() and failedLookupIsNoRefusal open connections of their own under other names,
// so this one stays usable while they hold locks.
const char *const seedConnection = "account_seed";
// Any well-formed token opens the registration.
QString guestToken()
{
    // Built afresh on each call from the login "guest" and the password "guest". registration()
    // puts it in "Auth" of every registration, and registrationChecks and the simultaneous tests
    // rely on the program accepting it for "Add_Abonent_Extended".
    return SubscriberCgi::token(QStringLiteral("guest"), QStringLiteral("guest"));
}
// A parameter left out of a request.
const QString absent = QStringLiteral("<absent>");

// The white space a login loses at its ends, as a PostgreSQL bracket
// expression: QChar::isSpace, the Unicode spaces, NBSP and U+3000 among them.
const char *const loginSpace =
    "[\\u0009-\\u000d\\u0020\\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000]";

// Both of these blanks lie inside the loginSpace bracket (U+00A0 and U+3000), so blankEdgedRows
// counts any stored login or e-mail that still carries one at an end.
const QChar nbsp(0x00A0);
const QChar ideographicSpace(0x3000);

// Only the texts of data-row names come from here. Any form that is neither Json nor Url reads as
// "multipart".
QString formName(BodyForm form)
{
    return form == BodyForm::Json ? QStringLiteral("JSON")
                                  : form == BodyForm::Url ? QStringLiteral("url-encoded") : QStringLiteral("multipart");
}

// A device element of "devices"; `extra` is added inside the braces.
QString device(int devType, const QString &man, int ident, int ver, qint64 model, const QString &extra = QString())
{
    // The man argument is pasted in unquoted, so callers pass "\"QZV\"" for letters and a bare
    // number for a packed code. For example, device(7, "\"QZV\"", 30000001, 1, 5) gives
    // {"devType":7,"manId":"QZV","identNum":30000001,"ver":1,"modelId":5}. A non-empty extra is
    // added after a comma, before the closing brace.
    return QStringLiteral("{\"devType\":%1,\"manId\":%2,\"identNum\":%3,\"ver\":%4,\"modelId\":%5%6}")
        .arg(devType)
        .arg(man)
        .arg(ident)
        .arg(ver)
        .arg(model)
        .arg(extra.isEmpty() ? QString() : QStringLiteral(",") + extra);
}

// Wraps the elements in a JSON array text: two elements a and b give "[a,b]", and none gives "[]".
// registrationChecks expects the empty one to be refused with 312.
QString list(const QStringList &devices)
{
    // Elements are joined without checking them, so a malformed element passes straight through to
    // the program. registrationChecks uses this to send broken devices.
    return QLatin1Char('[') + devices.join(QLatin1Char(',')) + QLatin1Char(']');
}

} // namespace

// Every test runs the built program through cgi against one database created in initTestCase. Rows
// written by one test stay there for later ones. Each test therefore picks its own e-mails and
// meter numbers (30000001, 40000001, 50000001 and so on), and tests that must see an unchanged
// state compare counts() or accountState() around a request instead of assuming empty tables.
class TestAccount : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // Set once in initTestCase. together() and failedLookupIsNoRefusal open their own connections
    // to this database, and layoutWith points every extra layout at it.
    QString dbName;
    // Holds the program layouts under dir. ask and start run one process per request against the
    // layout named by their first argument.
    SubscriberCgi cgi;
    // Seeded in initTestCase into a fresh database. registrationChecks asserts this is 1, because
    // its data rows write model 1 into device elements instead of reading this field.
    qint64 modelWater = 0;
    // The second model, used by seedDevice for stored devices and by the take-over check in
    // registration(), so a device moved to the water model shows its own model id.
    qint64 modelHeat = 0;

    // Returns a handle by name on every call, and no member keeps one. cleanupTestCase can
    // therefore close the connection and remove it without a live copy lingering in this object.
    QSqlDatabase db() const { return QSqlDatabase::database(QLatin1String(seedConnection)); }
    QVariant scalar(const QString &sql, const QVariantList &values = {}) const { return TestDb::scalar(db(), sql, values); }

    // Every request goes to the layout "main" as a URL-encoded body unless a form is given. The
    // answer is read whole before returning, so calls run one after another.
    Answer ask(const Params &params, BodyForm form = BodyForm::Url) const { return cgi.ask("main", params, form); }

    // A complete registration; `changes` replaces values, `absent` drops the parameter.
    Params registration(const QString &email, const QString &devices, const QVariantMap &changes = {}) const
    {
        // Defaults for a registration that passes every check. The address text ends with the
        // e-mail, so each new e-mail gets an address row of its own unless changes names an
        // "address". The password "secret1" is the one every later login, token and hash check
        // assumes.
        QVariantMap p{{"CMD", "Add_Abonent_Extended"},
                      {"Auth", guestToken()},
                      {"name", QStringLiteral("Иван Петров")},
                      {"email", email},
                      {"phone", "89123456789"},
                      {"password", "secret1"},
                      {"address", QStringLiteral("Лесная 5, ") + email},
                      {"obj", QStringLiteral("кв. 12")},
                      {"objType", "3"},
                      {"timeShift", "180"},
                      {"postIndex", "620000"},
                      {"coordLat", "56.8389"},
                      {"coordLong", "60.6057"},
                      {"devices", devices}};
        // Changes are applied after the defaults. A value whose text is the absent marker removes
        // the key, so {"phone", absent} sends no phone at all rather than an empty one. Any other
        // value replaces an existing key or adds a new one.
        for (auto it = changes.cbegin(); it != changes.cend(); ++it) {
            // Compared as text, so an absent marker inside a QVariant of any type counts.
            if (it.value().toString() == absent)
                p.remove(it.key());
            else
                p.insert(it.key(), it.value());
        }
        // The map is a QMap, so parameters come out sorted by name, not in the order written
        // above. Every value is sent as its text.
        Params out;
        for (auto it = p.cbegin(); it != p.cend(); ++it)
            out << qMakePair(it.key(), it.value().toString());
        return out;
    }

    // Rows of every table a registration writes, as one text.
    QString counts() const
    {
        // Five row counts joined with "/", for example "3/2/2/4/4". Equal texts before and after a
        // request show that no row was added to or removed from these tables. A change to a column
        // in place does not show here; accountState() covers that for subscribers.
        return scalar("SELECT (SELECT count(*) FROM \"AbonentTable\") || '/' || (SELECT count(*) FROM \"AddressTable\") "
                      "|| '/' || (SELECT count(*) FROM \"ObjectTable\") || '/' || (SELECT count(*) FROM "
                      "\"DeviceTable\") || '/' || (SELECT count(*) FROM \"InstallTable\")")
            .toString();
    }

    // Every row a registration writes, and each subscriber's columns, as one text.
    QString accountState() const
    {
        // Adds an md5 over the text of every AbonentTable row, ordered by that text, so the digest
        // does not depend on the physical row order. A change to any column of any subscriber
        // alters the result, not just a change in row count.
        return counts()
               + scalar("SELECT md5(string_agg(t::text, '|' ORDER BY t::text)) FROM \"AbonentTable\" t").toString();
    }

    // A subscriber of `login` with password "secret1" and a meter of `identNum`,
    // registered by the first test that needs it.
    bool registeredOnce(const QString &login, int identNum) const
    {
        // The || short-circuits: when a row with this login exists, nothing is sent. Data-driven
        // tests can call this on every row, and only the first row registers. Registration stores
        // the e-mail as the login, which is why the login is looked up.
        return scalar("SELECT count(*) FROM \"AbonentTable\" WHERE \"Login\"=?", {login}).toInt() > 0
               || ask(registration(login, list({device(7, "\"QZV\"", identNum, 1, modelWater)}))).code() == 0;
    }

    // Writes a device row directly, with "old" as ZavNum and Note and modelHeat as its model, and
    // installs it nowhere. The returned id is taken as success when it is above 0.
    qint64 seedDevice(int devType, const QString &man, int ident, int ver, int status = 0)
    {
        // The values bind in order to the six "?" marks. ZavNum and Note are literals in the SQL,
        // so a take-over that rewrites them shows clearly.
        return TestDb::insert(db(),
                                "INSERT INTO \"DeviceTable\" (\"DevType\", \"ManId\", \"IdentNum\", \"Ver\", "
                                "\"ZavNum\", \"ModelId\", \"Status\", \"Note\") VALUES (?, ?, ?, ?, 'old', ?, ?, 'old')",
                                {devType, man, ident, ver, modelHeat, status});
    }

private slots:
    // Steps run in order: database, schema, program layout, models, then the two fixed subscribers
    // that the data-driven checks compare against. Any failed QVERIFY here skips every test.
    void initTestCase()
    {
        // Without the throwaway PostgreSQL, nothing below can run.
        QVERIFY(TestDb::available());
        // The layout and every extra layout from layoutWith live under this directory.
        QVERIFY(dir.isValid());
        // QTemporaryDir creates its directory for the owner only. 0755 lets others read and enter
        // it.
        QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);
        // A database of its own for this run, named from "account". An empty name means creation
        // failed.
        dbName = TestDb::create(QStringLiteral("account"));
        QVERIFY(!dbName.isEmpty());
        // Opened once under seedConnection. db() returns this connection for the rest of the run.
        QVERIFY(TestDb::open(dbName, QLatin1String(seedConnection)).isOpen());
        QSqlDatabase seed = db();
        // The schema check for the current UTC year must answer code 0 before any row is seeded.
        QCOMPARE(ostrel::Schema::check(seed, QDateTime::currentDateTimeUtc().date().year()).code, quint16(0));
        // The program laid out as "main" against dbName. ask() sends every request here unless a
        // layout name is given.
        QVERIFY(cgi.makeLayout(dir.path(), "main", dbName));
        // Seeded first, so in the fresh database it takes id 1, which registrationChecks asserts.
        modelWater = SeedRows::model(db(), "Демо", "ВСХ-15", 2);
        modelHeat = SeedRows::model(db(), "Демо-2", "Тепло-1", 6);
        // Ids of 0 or below mean the seeding failed.
        QVERIFY(modelWater > 0 && modelHeat > 0);

        // A subscriber whose device 90000001 is installed, for the checks below.
        const Answer a = ask(registration("known@example.org", list({device(7, "\"QZV\"", 90000001, 1, modelWater)})));
        QCOMPARE(a.code(), 0);
        QVERIFY(TestDb::insert(db(), "INSERT INTO \"AbonentTable\" (\"Name\", \"Login\", \"Mail\", \"PasHash\", "
                                       "\"Status\") VALUES ('x', 'login-only@example.org', 'elsewhere@example.org', 'x', 1)")
                > 0);
    }

    // Runs after every test function.
    void cleanupTestCase()
    {
        // Closed before removal, since removeDatabase expects no open use of the connection.
        db().close();
        QSqlDatabase::removeDatabase(QLatin1String(seedConnection));
    }

    // A new meter given by its letters and one given by its packed code, an
    // uninstalled stored device taken over, and an installed one refused.
    void registration()
    {
        // Type 4, maker EFE, number 30000002, version 2, stored with status 3, note "old" and the
        // heat model. The request names the same four keys. The expected row below shows status 0,
        // ZavNum T-9 and Note "Тепло" under the same id, so the take-over rewrites those columns
        // of the existing row.
        const qint64 stored = seedDevice(4, "EFE", 30000002, 2, 3);
        QVERIFY(stored > 0);
        // The date is read before and after the request. A run that crosses midnight may install
        // on either day, so the install check below accepts both.
        const QDate before = QDateTime::currentDateTimeUtc().date();
        // "ELS" as its packed code: 5 << 10 | 12 << 5 | 19.
        const QString devices =
            list({device(7, "\"QZV\"", 30000001, 1, modelWater, "\"name\":\"Кухня\",\"zavNum\":\"ZN-7\""),
                  device(4, "\"EFE\"", 30000002, 2, modelHeat, "\"name\":\"Тепло\",\"zavNum\":\"T-9\""),
                  device(6, QString::number(5 << 10 | 12 << 5 | 19), 30000003, 1, modelWater)});
        // Three meters: a new one by letters with a name and a factory number, the stored one, and
        // one by packed code.
        const Answer a = ask(registration("new@example.org", devices));
        // On failure, the raw answer is printed.
        QVERIFY2(a.finished, a.raw.constData());
        // Code 0 with type "TABLE" is a successful registration.
        QCOMPARE(a.code(), 0);
        QCOMPARE(a.type(), QStringLiteral("TABLE"));
        const QDate after = QDateTime::currentDateTimeUtc().date();

        // The first row of the answer's data.
        const QJsonObject r = a.first();
        // Ids arrive as JSON numbers, which are doubles, and are cast back to whole numbers.
        const qint64 abonentId = qint64(r.value("abonentId").toDouble());
        const qint64 addressId = qint64(r.value("addressId").toDouble());
        const qint64 objectId = qint64(r.value("objectId").toDouble());
        // QJsonObject::keys() returns its keys sorted, so this pins the exact set of four keys and
        // no others.
        QCOMPARE(QStringList(r.keys()), QStringList({"abonentId", "addressId", "devices", "objectId"}));
        // Login and Mail both hold the e-mail, PasHash the md5 of "secret1", and Status 1.
        QCOMPARE(scalar("SELECT concat_ws('|', \"Name\", \"Login\", \"Mail\", \"PasHash\", \"Phone\", \"Status\") FROM "
                        "\"AbonentTable\" WHERE \"Id\"=?", {abonentId})
                     .toString(),
                 QStringLiteral("Иван Петров|new@example.org|new@example.org|") + velk::Crypto::md5("secret1")
                     + "|89123456789|1");
        // The address row keeps the post index and coordinates as sent, and the time shift 180.
        QCOMPARE(scalar("SELECT concat_ws('|', \"Name\", \"PostIndex\", \"CoordLat\", \"CoordLong\", \"TimeShift\") FROM "
                        "\"AddressTable\" WHERE \"Id\"=?", {addressId})
                     .toString(),
                 QStringLiteral("Лесная 5, new@example.org|620000|56.8389|60.6057|180"));
        // The object row ties the address and the subscriber together, with ObjType 3 from the
        // request.
        QCOMPARE(scalar("SELECT concat_ws('|', \"Obj\", \"ObjType\", \"AddressId\", \"AbonentId\") FROM \"ObjectTable\" "
                        "WHERE \"Id\"=?", {objectId})
                     .toString(),
                 QStringLiteral("кв. 12|3|%1|%2").arg(addressId).arg(abonentId));

        // One entry per element sent, in the order sent.
        const QJsonArray installed = r.value("devices").toArray();
        // Exactly one installation per meter sent.
        QCOMPARE(installed.size(), 3);
        // The third meter was sent with no zavNum and no name. It is stored with its ident number
        // as ZavNum and an empty Note, and concat_ws keeps the empty text, which gives the
        // trailing "|". Its packed maker code 5 << 10 | 12 << 5 | 19 = 5120 + 384 + 19 = 5523 is
        // stored as the letters ELS.
        const QStringList expected{
            QStringLiteral("7|QZV|30000001|1|ZN-7|%1|0|Кухня").arg(modelWater),
            QStringLiteral("4|EFE|30000002|2|T-9|%1|0|Тепло").arg(modelHeat),
            QStringLiteral("6|ELS|30000003|1|30000003|%1|0|").arg(modelWater)};
        // Each answered device is checked against its DeviceTable row and its InstallTable row.
        for (int i = 0; i < 3; ++i) {
            const QJsonObject d = installed.at(i).toObject();
            // Each answer entry carries "deviceId" and "installId".
            const qint64 deviceId = qint64(d.value("deviceId").toDouble());
            // Status 0 for all three, including the stored device that had status 3.
            QCOMPARE(scalar("SELECT concat_ws('|', \"DevType\", \"ManId\", \"IdentNum\", \"Ver\", \"ZavNum\", "
                            "\"ModelId\", \"Status\", \"Note\") FROM \"DeviceTable\" WHERE \"Id\"=?", {deviceId})
                         .toString(),
                     expected.at(i));
            // The install id comes back as a double and is bound as one.
            const QString install = scalar("SELECT concat_ws('|', \"DeviceId\", \"ObjectId\", \"DateInstall\", "
                                           "\"Actual\") FROM \"InstallTable\" WHERE \"Id\"=?",
                                           {d.value("installId").toDouble()})
                                        .toString();
            // Actual is 1, and the date is the UTC date either before or after the request.
            QVERIFY2(install == QStringLiteral("%1|%2|%3|1").arg(deviceId).arg(objectId).arg(before.toString(Qt::ISODate))
                         || install
                                == QStringLiteral("%1|%2|%3|1").arg(deviceId).arg(objectId).arg(after.toString(Qt::ISODate)),
                     qPrintable(install));
        }
        // The stored device was taken over, not copied.
        QCOMPARE(qint64(installed.at(1).toObject().value("deviceId").toDouble()), stored);
        // Only one row with that number exists, so the take-over did not add a copy.
        QCOMPARE(scalar("SELECT count(*) FROM \"DeviceTable\" WHERE \"IdentNum\"=30000002").toInt(), 1);

        // Another subscriber at the same address name shares the address row.
        const Answer b = ask(registration("neighbour@example.org", list({device(7, "\"QZV\"", 30000004, 1, modelWater)}),
                                          {{"address", QStringLiteral("Лесная 5, new@example.org")},
                                           {"obj", QStringLiteral("кв. 14")},
                                           {"phone", absent}}));
        QCOMPARE(b.code(), 0);
        // The same address id as the first registration.
        QCOMPARE(qint64(b.first().value("addressId").toDouble()), addressId);
        // An absent phone or device name is the empty text, not NULL.
        QCOMPARE(scalar("SELECT \"Phone\" IS NOT NULL AND \"Phone\"='' FROM \"AbonentTable\" WHERE \"Id\"=?",
                        {b.first().value("abonentId").toDouble()})
                     .toBool(),
                 true);

        // A device installed elsewhere is refused and nothing is written.
        const QString before2 = counts();
        const Answer c = ask(registration("third@example.org",
                                          list({device(7, "\"QZV\"", 30000005, 1, modelWater),
                                                device(7, "\"QZV\"", 30000001, 1, modelWater)})));
        // The whole registration is refused when any one device is installed elsewhere.
        QCOMPARE(c.code(), 151);
        // No table gained or lost a row.
        QCOMPARE(counts(), before2);
    }

    // Each refused registration answers its code and leaves every table as it was.
    void registrationChecks_data()
    {
        // Parameters to replace or drop, as registration() takes them.
        QTest::addColumn<QVariantMap>("changes");
        // The error code the program must answer.
        QTest::addColumn<int>("code");

        // Uses model 1 directly, which registrationChecks asserts is modelWater.
        const QString ok = list({device(7, "\"QZV\"", 40000001, 1, 1)});
        // Maps each name to the absent marker, so registration() drops those parameters.
        auto drop = [](const QStringList &names) {
            QVariantMap m;
            for (const QString &n : names)
                m.insert(n, absent);
            return m;
        };
        // Every parameter except CMD and Auth.
        const QStringList all{"name", "email", "phone", "password", "address", "obj", "objType", "timeShift",
                              "postIndex", "coordLat", "coordLong", "devices"};
        // With all parameters gone, the name is the first check: 234.
        QTest::newRow("nothing at all: name first") << drop(all) << 234;
        // Each "no x" row also drops the field checked next, so the code shows which check comes
        // first. Here e-mail and password are both gone, and the answer is 309, the e-mail's code,
        // not 218.
        QTest::newRow("no email") << drop({"email", "password"}) << 309;
        // An empty e-mail gives the same code as a missing one.
        QTest::newRow("empty email") << QVariantMap{{"email", ""}} << 309;
        // Password and address gone: 218, the password's code, so the password is checked before
        // the address.
        QTest::newRow("no password") << drop({"password", "address"}) << 218;
        // A password made only of blanks counts as none.
        QTest::newRow("password of blanks only") << QVariantMap{{"password", "  \t "}} << 218;
        // Address and obj gone: 310, so the address is checked before obj.
        QTest::newRow("no address") << drop({"address", "obj"}) << 310;
        // obj and objType gone: 230, so obj is checked before objType.
        QTest::newRow("no obj") << drop({"obj", "objType"}) << 230;
        // objType and devices gone: 219, so objType is checked before devices.
        QTest::newRow("no objType") << drop({"objType", "devices"}) << 219;
        // A negative number, a non-number and 40000, which is above a smallint's 32767, all give
        // 220.
        QTest::newRow("objType -1") << QVariantMap{{"objType", "-1"}} << 220;
        QTest::newRow("objType x") << QVariantMap{{"objType", "x"}} << 220;
        QTest::newRow("objType beyond smallint") << QVariantMap{{"objType", "40000"}} << 220;
        // A non-number and -99999 both give 127.
        QTest::newRow("timeShift x") << QVariantMap{{"timeShift", "x"}} << 127;
        QTest::newRow("timeShift -99999") << QVariantMap{{"timeShift", "-99999"}} << 127;
        // No devices parameter gives 311. An empty array, an object, broken JSON or a non-object
        // element give 312.
        QTest::newRow("no devices") << drop({"devices"}) << 311;
        QTest::newRow("devices empty array") << QVariantMap{{"devices", "[]"}} << 312;
        QTest::newRow("devices an object") << QVariantMap{{"devices", "{}"}} << 312;
        QTest::newRow("devices no JSON") << QVariantMap{{"devices", "[1,"}} << 312;
        QTest::newRow("element not an object") << QVariantMap{{"devices", "[1]"}} << 312;
        // Elements for numbers 40000101 up to 40000201.
        QStringList many;
        for (int i = 0; i < 101; ++i)
            many << device(7, "\"QZV\"", 40000101 + i, 1, 1);
        // 101 elements are one too many. The same list with 100 would pass this check.
        QTest::newRow("101 devices") << QVariantMap{{"devices", list(many)}} << 312;

        // Lengths against the columns, before anything is looked up or written.
        QTest::newRow("name of 101") << QVariantMap{{"name", QString(101, QChar(0x0416))}} << 322;
        // 29 e's plus the 12 characters of "@example.org" make 41 characters, one past the limit,
        // which gives 324.
        QTest::newRow("email of 41") << QVariantMap{{"email", QString(29, 'e') + "@example.org"}} << 324;
        // The e-mail is the login a token carries: no colon, no control character.
        QTest::newRow("email with a colon") << QVariantMap{{"email", "a:b@example.org"}} << 324;
        // A control character at the end of the e-mail.
        QTest::newRow("email with a control character") << QVariantMap{{"email", "ab@example.org\x01"}} << 324;
        // 16 digits gives 325.
        QTest::newRow("phone of 16") << QVariantMap{{"phone", QString(16, '1')}} << 325;
        // Over-long address, obj and coordinate texts all give 176. The post index gives its own
        // code, 282.
        QTest::newRow("address of 101") << QVariantMap{{"address", QString(101, 'a')}} << 176;
        QTest::newRow("obj of 41") << QVariantMap{{"obj", QString(41, 'o')}} << 176;
        QTest::newRow("postIndex of 11") << QVariantMap{{"postIndex", QString(11, '1')}} << 282;
        QTest::newRow("coordLat of 21") << QVariantMap{{"coordLat", QString(21, '1')}} << 176;
        QTest::newRow("coordLong of 21") << QVariantMap{{"coordLong", QString(21, '1')}} << 176;
        // A device name of 201 characters gives 327.
        QTest::newRow("device name of 201")
            << QVariantMap{{"devices", list({device(7, "\"QZV\"", 40000001, 1, 1, "\"name\":\"" + QString(201, 'n') + "\"")})}}
            << 327;
        // An over-long factory number gives 312, the same code as a malformed devices list.
        QTest::newRow("zavNum of 21")
            << QVariantMap{{"devices", list({device(7, "\"QZV\"", 40000001, 1, 1, "\"zavNum\":\"" + QString(21, 'z') + "\"")})}}
            << 312;

        // Device elements.
        QTest::newRow("devType -1") << QVariantMap{{"devices", list({device(-1, "\"QZV\"", 40000001, 1, 1)})}} << 84;
        // 256 is one past the largest accepted type.
        QTest::newRow("devType 256") << QVariantMap{{"devices", list({device(256, "\"QZV\"", 40000001, 1, 1)})}} << 84;
        // A string devType is refused before the other fields are missing matters.
        QTest::newRow("devType as text") << QVariantMap{{"devices", "[{\"devType\":\"7\",\"manId\":\"QZV\"}]"}} << 84;
        // A maker given as letters must be three upper-case letters. "ab1", "qzv" and "QZ" all
        // give 103.
        QTest::newRow("manId ab1") << QVariantMap{{"devices", list({device(7, "\"ab1\"", 40000001, 1, 1)})}} << 103;
        QTest::newRow("manId qzv") << QVariantMap{{"devices", list({device(7, "\"qzv\"", 40000001, 1, 1)})}} << 103;
        QTest::newRow("manId of two letters") << QVariantMap{{"devices", list({device(7, "\"QZ\"", 40000001, 1, 1)})}} << 103;
        // A packed maker code of 0 is refused.
        QTest::newRow("manId 0") << QVariantMap{{"devices", list({device(7, "0", 40000001, 1, 1)})}} << 103;
        // 50774 is above 32767, the largest 15-bit value, so it gives 103.
        QTest::newRow("manId beyond 15 bits") << QVariantMap{{"devices", list({device(7, "50774", 40000001, 1, 1)})}} << 103;
        // Ident numbers must be 0..99999999. -1 and 100000000 give 15, while the 8-digit numbers
        // used everywhere else pass.
        QTest::newRow("identNum -1") << QVariantMap{{"devices", list({device(7, "\"QZV\"", -1, 1, 1)})}} << 15;
        QTest::newRow("identNum of nine digits") << QVariantMap{{"devices", list({device(7, "\"QZV\"", 100000000, 1, 1)})}}
                                                 << 15;
        // The version must lie in 0..255: -1 and 256 give 17.
        QTest::newRow("ver -1") << QVariantMap{{"devices", list({device(7, "\"QZV\"", 40000001, -1, 1)})}} << 17;
        QTest::newRow("ver 256") << QVariantMap{{"devices", list({device(7, "\"QZV\"", 40000001, 256, 1)})}} << 17;
        // A negative model id gives 216. A model id with no row gives 313.
        QTest::newRow("modelId -1") << QVariantMap{{"devices", list({device(7, "\"QZV\"", 40000001, 1, -1)})}} << 216;
        QTest::newRow("no such model") << QVariantMap{{"devices", list({device(7, "\"QZV\"", 40000001, 1, 9999)})}} << 313;

        // The order: devices in turn, each looked up before the next is read, then the subscriber.
        const QString installed = device(7, "\"QZV\"", 90000001, 1, 1);
        // The installed first element answers 151 before the broken second one is read.
        QTest::newRow("installed device before a later bad element")
            << QVariantMap{{"devices", list({installed, device(-1, "\"QZV\"", 40000001, 1, 1)})}} << 151;
        // A broken first element answers its own code, 17, before the installed second one is
        // looked up.
        QTest::newRow("bad element before a later installed device")
            << QVariantMap{{"devices", list({device(7, "\"QZV\"", 40000001, -1, 1), installed})}} << 17;
        // A missing model in the first element, 313, wins over the installed second one.
        QTest::newRow("missing model before a later installed device")
            << QVariantMap{{"devices", list({device(7, "\"QZV\"", 40000001, 1, 9999), installed})}} << 313;
        // A device check comes before the e-mail check: 151, not 122.
        QTest::newRow("installed device before the known e-mail")
            << QVariantMap{{"email", "known@example.org"}, {"devices", list({installed})}} << 151;
        // With a free meter, the known e-mail gives 122.
        QTest::newRow("known e-mail, new device") << QVariantMap{{"email", "known@example.org"}, {"devices", ok}} << 122;
        // An e-mail that another subscriber holds only as a login is taken too.
        QTest::newRow("e-mail that is another's login") << QVariantMap{{"email", "login-only@example.org"}} << 122;
        // Compared as it is stored: without its blank ends.
        QTest::newRow("known e-mail with blank ends")
            << QVariantMap{{"email", QStringLiteral(" known@example.org") + ideographicSpace}, {"devices", ok}} << 122;
        // The object exists after the subscriber and the address were written: all undone.
        QTest::newRow("object exists")
            << QVariantMap{{"email", "other@example.org"}, {"address", "Лесная 5, known@example.org"}} << 314;
    }
    void registrationChecks()
    {
        // The row's changes and expected code.
        QFETCH(QVariantMap, changes);
        QFETCH(int, code);
        // A copy of the fetched map, handed to registration().
        QVariantMap c = changes;
        // Model 1 is the water meter seeded first.
        QCOMPARE(modelWater, qint64(1));
        // Row counts before the request.
        const QString before = counts();
        const Answer a = ask(registration("checks@example.org", list({device(7, "\"QZV\"", 40000001, 1, 1)}), c));
        // The program must have finished and answered.
        QVERIFY2(a.finished, a.raw.constData());
        // Every row is a refusal, answered as type "ERROR".
        QCOMPARE(a.type(), QStringLiteral("ERROR"));
        QCOMPARE(a.code(), code);
        // Counts only. A refusal that changed a column in place would not show here.
        QCOMPARE(counts(), before);
    }

    // The same registration again meets its own device, installed now.
    void repeatedRegistration()
    {
        // A new e-mail and a new meter, sent twice unchanged.
        const Params request = registration("again@example.org", list({device(7, "\"QZV\"", 50000001, 1, modelWater)}));
        QCOMPARE(ask(request).code(), 0);
        const QString after = counts();
        // The second time, the meter is the first registration's own installed device, and the
        // device check answers 151 before the e-mail is looked at.
        QCOMPARE(ask(request).code(), 151);
        // Same e-mail with a fresh meter: now the e-mail clash answers 122.
        QCOMPARE(ask(registration("again@example.org", list({device(7, "\"QZV\"", 50000002, 1, modelWater)}))).code(),
                 122);
        // Neither refusal left a row behind.
        QCOMPARE(counts(), after);
    }

    // One address twice in one request: one device row, one installation.
    void sameDeviceTwiceInOneRequest()
    {
        // Meter 50000011 is sent first with the name "first" and the water model, and again third
        // with "second" and the heat model.
        const QString meter = device(7, "\"QZV\"", 50000011, 1, modelWater, "\"name\":\"first\"");
        const Answer a = ask(registration("twice@example.org",
                                          list({meter, device(7, "\"QZV\"", 50000012, 1, modelWater),
                                                device(7, "\"QZV\"", 50000011, 1, modelHeat, "\"name\":\"second\"")})));
        // A repeated device in one request is no refusal.
        QCOMPARE(a.code(), 0);
        const QJsonArray d = a.first().value("devices").toArray();
        QCOMPARE(d.size(), 3);
        // The third entry carries the same ids as the first, so the repeat maps to the row and
        // installation made for its first occurrence.
        QCOMPARE(d.at(2), d.at(0));
        // The middle meter is a separate device.
        QVERIFY(d.at(1) != d.at(0));
        // One row for that number, with the first occurrence's name as Note, so the later
        // duplicate changed nothing.
        QCOMPARE(scalar("SELECT count(*) || ' ' || min(\"Note\") FROM \"DeviceTable\" WHERE \"IdentNum\"=50000011")
                     .toString(),
                 QStringLiteral("1 first"));
        // Only one installation of that device.
        QCOMPARE(scalar("SELECT count(*) FROM \"InstallTable\" WHERE \"DeviceId\"=?", {d.at(0).toObject().value("deviceId").toDouble()})
                     .toInt(),
                 1);
    }

    // Registrations sent together, lined up by holding the subscriber table:
    // each reaches its first write (or a lock of its own) and waits there until
    // all of them wait; then they go on at once. The codes answered, sorted.
    QStringList together(const QVector<Params> &requests)
    {
        // A connection of its own, so the lock below belongs to a session other than the seed
        // connection that polls.
        QSqlDatabase holder = TestDb::open(dbName, QStringLiteral("account_holder"));
        // In PostgreSQL an EXCLUSIVE lock still lets others read the table but blocks every insert
        // or update of it. Each program can run its reads and then stops at its first write to
        // AbonentTable, or at any lock of its own that conflicts. If the transaction or the lock
        // fails, held is false and the processes just run unhindered.
        bool held = holder.transaction() && TestDb::exec(holder, "LOCK TABLE \"AbonentTable\" IN EXCLUSIVE MODE");
        // Empty pointers stand for processes that did not start and are reported as "not started".
        std::vector<std::unique_ptr<QProcess>> running;
        // Every process is started before any answer is read, so all of them run at once.
        for (const Params &p : requests)
            running.push_back(cgi.start("main", TestRequests::body(p)));
        // Polls at most 600 times, 100 ms apart, about 60 seconds, for the number of sessions on
        // this database that are waiting on a lock.
        for (int i = 0; i < 600 && held; ++i) {
            const int waiting = TestDb::scalar(db(), "SELECT count(*) FROM pg_stat_activity WHERE datname=? AND "
                                                     "wait_event_type='Lock'", {dbName})
                                    .toInt();
            // Stops polling once at least as many sessions wait as requests were sent.
            if (waiting >= requests.size())
                break;
            QThread::msleep(100);
        }
        // The commit releases the lock, and every waiting program goes on at the same moment. A
        // failed commit also marks the result.
        held = held && holder.commit();
        QStringList codes;
        // Each answer is read with up to 120 seconds per process, in the order started.
        for (auto &p : running)
            codes << (p ? QString::number(SubscriberCgi::answer(CgiRun::finish(*p, 120000)).code())
                        : QStringLiteral("not started"));
        // Closed, its handle dropped and removed, so the next call can open "account_holder"
        // again.
        holder.close();
        holder = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("account_holder"));
        // Sorted as text: "0" comes before "122" and "151", so a single success leads the list.
        codes.sort();
        // Added after sorting, so it stays last and the expected list cannot match it.
        if (!held)
            codes << QStringLiteral("subscriber table not held");
        return codes;
    }

    // Identical registrations at the same moment: one subscriber, one device row.
    void simultaneousRegistrations()
    {
        // Six processes per round.
        const int n = 6;
        // The same parameters for all six: one e-mail, one meter.
        const Params same = registration("race@example.org", list({device(7, "\"QZV\"", 60000001, 1, modelWater)}));
        // One succeeds. The other five meet the meter now installed and answer 151, since the
        // device check comes before the e-mail check.
        QCOMPARE(together(QVector<Params>(n, same)), QStringList({"0", "151", "151", "151", "151", "151"}));
        // Exactly one subscriber, one device row and one object at that address.
        QCOMPARE(scalar("SELECT count(*) FROM \"AbonentTable\" WHERE \"Mail\"='race@example.org'").toInt(), 1);
        QCOMPARE(scalar("SELECT count(*) FROM \"DeviceTable\" WHERE \"IdentNum\"=60000001").toInt(), 1);
        QCOMPARE(scalar("SELECT count(*) FROM \"ObjectTable\" o, \"AddressTable\" a WHERE o.\"AddressId\"=a.\"Id\" "
                        "AND a.\"Name\"=?",
                        {QStringLiteral("Лесная 5, race@example.org")})
                     .toInt(),
                 1);

        // Different e-mails with one meter: the meter goes to one of them only.
        QVector<Params> rivals;
        // Six e-mails, rival0 to rival5, all naming meter 60000002.
        for (int i = 0; i < n; ++i)
            rivals << registration(QStringLiteral("rival%1@example.org").arg(i),
                                   list({device(7, "\"QZV\"", 60000002, 1, modelWater)}));
        // One gets the meter. The other five answer 151 and leave no subscriber.
        QCOMPARE(together(rivals), QStringList({"0", "151", "151", "151", "151", "151"}));
        QCOMPARE(scalar("SELECT count(*) FROM \"AbonentTable\" WHERE \"Mail\" LIKE 'rival%'").toInt(), 1);
        QCOMPARE(scalar("SELECT count(*) FROM \"DeviceTable\" WHERE \"IdentNum\"=60000002").toInt(), 1);

        // One new e-mail with different meters at one address name: one subscriber.
        QVector<Params> sameMail;
        // One e-mail with six different meters, so no device clashes and only the e-mail can
        // decide.
        for (int i = 0; i < n; ++i)
            sameMail << registration("one@example.org", list({device(7, "\"QZV\"", 60000011 + i, 1, modelWater)}));
        // One succeeds and five answer 122.
        QCOMPARE(together(sameMail), QStringList({"0", "122", "122", "122", "122", "122"}));
        QCOMPARE(scalar("SELECT count(*) FROM \"AbonentTable\" WHERE \"Mail\"='one@example.org'").toInt(), 1);
    }

    // Accounts asking for one e-mail at once, as their e-mail or login, with
    // a registration of it among them: one gets it, the others answer 122.
    void simultaneousProfileChanges()
    {
        // Six accounts, each then asking for the same e-mail.
        const int n = 6;
        const QString shared = QStringLiteral("shared@example.org");
        QVector<Params> asks;
        for (int i = 0; i < n; ++i) {
            const QString email = QStringLiteral("claim%1@example.org").arg(i);
            // claim0 to claim5, each with its own meter 72200001 + i.
            QCOMPARE(ask(registration(email, list({device(7, "\"QZV\"", 72200001 + i, 1, modelWater)}))).code(), 0);
            // Each token is made from the account's e-mail and "secret1".
            asks << Params{{"CMD", "Upd_Abonent"}, {"Auth", SubscriberCgi::token(email, "secret1")}, {"Mail", shared}};
        }
        // One change succeeds and five answer 122.
        QCOMPARE(together(asks), QStringList({"0", "122", "122", "122", "122", "122"}));
        // Counts rows holding the text as e-mail or as login. Exactly one is allowed.
        const QString holders = QStringLiteral("SELECT count(*) FROM \"AbonentTable\" WHERE \"Mail\"=? OR \"Login\"=?");
        QCOMPARE(scalar(holders, {shared, shared}).toInt(), 1);

        const QString contested = QStringLiteral("contested@example.org");
        QVector<Params> mixed;
        // Five changes: even i asks for the text as Mail, odd i as Login. A registration of it as
        // e-mail is added below.
        for (int i = 0; i < n - 1; ++i)
            mixed << Params{{"CMD", "Upd_Abonent"},
                            {"Auth", SubscriberCgi::token(QStringLiteral("claim%1@example.org").arg(i), "secret1")},
                            {i % 2 ? "Login" : "Mail", contested}};
        mixed << registration(contested, list({device(7, "\"QZV\"", 72200011, 1, modelWater)}));
        // Across changes of either field and a registration, still one success.
        QCOMPARE(together(mixed), QStringList({"0", "122", "122", "122", "122", "122"}));
        QCOMPARE(scalar(holders, {contested, contested}).toInt(), 1);
    }

    // Rows whose "Login" or "Mail" has white space at an end.
    int blankEdgedRows() const
    {
        // Builds the SQL regex '^[...]|[...]$' from loginSpace, so that ~ (PostgreSQL's
        // case-sensitive regular-expression match) catches a blank at either end.
        const QString ends = QStringLiteral("'^%1|%1$'").arg(QLatin1String(loginSpace));
        // The same pattern is applied to both columns.
        return scalar(QStringLiteral("SELECT count(*) FROM \"AbonentTable\" WHERE \"Login\" ~ %1 OR \"Mail\" ~ %1")
                          .arg(ends))
            .toInt();
    }

    // An e-mail or login with white space at its ends is taken as a login is,
    // without it: stored so, it logs in, as sent or as trimmed.
    void blankEnds_data()
    {
        // Three fields, two forms and six blank sets make 36 rows.
        QTest::addColumn<QString>("field");  // "email" of a registration, "Mail" or "Login" of a profile change
        QTest::addColumn<int>("form");
        QTest::addColumn<QString>("lead");
        QTest::addColumn<QString>("trail");
        const QList<QPair<const char *, QPair<QString, QString>>> blanks{
            {"a blank before", {" ", ""}},
            {"blanks after", {"", "  "}},
            {"NBSP before and after", {nbsp, nbsp}},
            {"U+3000 after", {"", ideographicSpace}},
            {"tabs", {"\t", "\t"}},
            {"all of them", {QStringLiteral(" \t") + nbsp, ideographicSpace + QStringLiteral(" ") + nbsp}}};
        // Every field with every form and every blank set.
        for (const char *field : {"email", "Mail", "Login"})
            for (BodyForm form : {BodyForm::Url, BodyForm::Json})
                for (const auto &b : blanks)
                    QTest::addRow("%s, %s, %s", field, qPrintable(formName(form)), b.first)
                        << QString::fromLatin1(field) << int(form) << b.second.first << b.second.second;
    }
    // Each row sends a value with blanks around it and expects it stored trimmed, with no
    // blank-edged row anywhere, and able to log in with either text.
    void blankEnds()
    {
        QFETCH(QString, field);
        QFETCH(int, form);
        QFETCH(QString, lead);
        QFETCH(QString, trail);
        // Counts rows across calls, since QtTest calls the function once per data row. Each row
        // therefore gets its own name edgeN and meter 71000000 + N.
        static int row = 0;
        ++row;
        const QString name = QStringLiteral("edge%1").arg(row);
        const QString email = name + QStringLiteral("@example.org");
        const QString stored = field == QLatin1String("Login") ? name : email;
        // The text sent: the row's lead blanks, the stored value, then the trail blanks.
        const QString sent = lead + stored + trail;
        // For "email" the padded value goes into a registration.
        if (field == QLatin1String("email")) {
            const Answer a = ask(registration(sent, list({device(7, "\"QZV\"", 71000000 + row, 1, modelWater)})),
                                 BodyForm(form));
            QVERIFY2(a.code() == 0, a.raw.constData());
        } else {
            // For Mail and Login, an owner account is registered first and then changes that field
            // through "Upd_Abonent".
            const QString owner = QStringLiteral("owner-") + email;
            QCOMPARE(ask(registration(owner, list({device(7, "\"QZV\"", 71000000 + row, 1, modelWater)}))).code(), 0);
            const Answer a = ask({{"CMD", "Upd_Abonent"}, {"Auth", SubscriberCgi::token(owner, "secret1")}, {field, sent}},
                                 BodyForm(form));
            QVERIFY2(a.code() == 0, a.raw.constData());
        }
        // The registration's "email" lands in the Mail column.
        const QString column = field == QLatin1String("email") ? QStringLiteral("Mail") : field;
        // Exactly one row holds the trimmed value.
        QCOMPARE(scalar(QStringLiteral("SELECT count(*) FROM \"AbonentTable\" WHERE \"%1\"=?").arg(column), {stored})
                     .toInt(),
                 1);
        // No row anywhere keeps a blank at an end.
        QCOMPARE(blankEdgedRows(), 0);
        // Logging in trims the login: the stored one opens with either.
        for (const QString &login : {stored, sent}) {
            // Logs in with the row's form. The answer names the field in lower case, "mail" or
            // "login".
            const Answer in = ask({{"CMD", "Get_AbonentData"}, {"Login", login}, {"Password", "secret1"}},
                                  BodyForm(form));
            QVERIFY2(in.code() == 0, in.raw.constData());
            // The field comes back trimmed, whichever text was sent.
            QCOMPARE(in.first().value(column.toLower()).toString(), stored);
        }
    }

    // Blanks alone are no e-mail or login: a registration answers 309 and
    // stores nothing, a profile change answers 324 or 323 and keeps the row.
    void blanksAlone_data()
    {
        // Three fields, three forms and four blank texts make 36 rows.
        QTest::addColumn<QString>("field");
        QTest::addColumn<int>("form");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("code");
        const QList<QPair<const char *, QString>> texts{
            {"a blank", " "},
            {"a tab", "\t"},
            {"NBSP and U+3000", QString(nbsp) + ideographicSpace},
            {"blanks, a tab and NBSP", QStringLiteral(" \t ") + nbsp}};
        // Each field with its code: 309 for a registration e-mail, 324 for Mail, 323 for Login.
        const QList<QPair<const char *, int>> fields{{"email", 309}, {"Mail", 324}, {"Login", 323}};
        for (const auto &f : fields)
            for (BodyForm form : {BodyForm::Url, BodyForm::Json, BodyForm::Multipart})
                for (const auto &t : texts)
                    QTest::addRow("%s, %s, %s", f.first, qPrintable(formName(form)), t.first)
                        << QString::fromLatin1(f.first) << int(form) << t.second << f.second;
    }
    // Sends blanks alone as the field's whole value. The code must be the field's, and
    // accountState() must not change.
    void blanksAlone()
    {
        QFETCH(QString, field);
        QFETCH(int, form);
        QFETCH(QString, text);
        QFETCH(int, code);
        const QString owner = QStringLiteral("alone@example.org");
        // The owner is registered by the first row that reaches this point and reused by the rest.
        QVERIFY(registeredOnce(owner, 71100001));
        // The full subscriber state before the request.
        const QString before = accountState();
        // For "email" a whole registration is sent with meter 71100002, which is never stored,
        // since the request is refused. For Mail and Login, the owner's profile change is sent.
        const Params request =
            field == QLatin1String("email")
                ? registration(text, list({device(7, "\"QZV\"", 71100002, 1, modelWater)}))
                : Params{{"CMD", "Upd_Abonent"}, {"Auth", SubscriberCgi::token(owner, "secret1")}, {field, text}};
        // Sent in the row's body form.
        const Answer a = ask(request, BodyForm(form));
        QVERIFY2(a.finished, a.raw.constData());
        QCOMPARE(a.code(), code);
        // Neither row counts nor any subscriber column changed.
        QCOMPARE(accountState(), before);
    }

    // Registrations of one e-mail with different blank ends, each with meters
    // and an address of its own, at the same moment: they take the lock of the
    // one trimmed e-mail, so one subscriber is registered.
    void blankEndedEmailsTogether()
    {
        // One e-mail written six ways: bare, with a leading blank, a trailing tab, a leading NBSP,
        // a trailing U+3000, and two blanks on both sides.
        const QStringList forms{"pad@example.org", " pad@example.org", "pad@example.org\t", nbsp + QStringLiteral("pad@example.org"),
                                QStringLiteral("pad@example.org") + ideographicSpace, "  pad@example.org  "};
        QVector<Params> requests;
        // Each request has its own meter 71200001 + i, so no device clash can decide the race,
        // only the e-mail.
        for (int i = 0; i < forms.size(); ++i)
            requests << registration(forms.at(i), list({device(7, "\"QZV\"", 71200001 + i, 1, modelWater)}));
        // One success and five 122s: all six clash on the one trimmed e-mail.
        QCOMPARE(together(requests), QStringList({"0", "122", "122", "122", "122", "122"}));
        // LIKE with % on both sides finds the row however it was stored. One row, and
        // blankEdgedRows shows it was stored trimmed.
        QCOMPARE(scalar("SELECT count(*) FROM \"AbonentTable\" WHERE \"Mail\" LIKE '%pad@example.org%'").toInt(), 1);
        QCOMPARE(blankEdgedRows(), 0);
    }

    // Logging in trims the password, so a password registered with blanks
    // around it is stored as the trimmed one: its subscriber can log in.
    void passwordWithBlanksAround()
    {
        // Registered with the password " secret1  ".
        const QString email = QStringLiteral("blanks@example.org");
        QCOMPARE(ask(registration(email, list({device(7, "\"QZV\"", 70000091, 1, modelWater)}),
                                  {{"password", " secret1  "}}))
                     .code(),
                 0);
        // The stored hash is the md5 of "secret1", not of the padded text.
        QCOMPARE(scalar("SELECT \"PasHash\" FROM \"AbonentTable\" WHERE \"Login\"='blanks@example.org'").toString(),
                 velk::Crypto::md5(QStringLiteral("secret1")));
        // Both the padded and the bare password log in.
        for (const char *sent : {" secret1  ", "secret1"})
            QCOMPARE(ask({{"CMD", "Get_AbonentData"}, {"Login", email}, {"Password", QString::fromLatin1(sent)}}).code(), 0);
    }

    // A password that is empty, blanks alone or, in a JSON body, no string or
    // number is no password, in every command that reads one and every form a
    // request takes: 218, and no stored row changes. A text part of blanks would
    // read as "1", which nobody typed; an empty one stored would be the MD5 of
    // the empty text, which any blank then opened.
    void noPassword_data()
    {
        // Four forms, three commands and four blank texts make 48 rows. Seven JSON values for
        // three commands add 21 more.
        QTest::addColumn<QString>("command");   // "login", "change" or "registration"
        QTest::addColumn<QString>("form");
        QTest::addColumn<QJsonValue>("password");
        const QStringList commands{"login", "change", "registration"};
        // The query-string form is sent as a GET request below.
        for (const char *form : {"url-encoded", "JSON", "multipart", "query string"})
            for (const QString &command : commands)
                for (const char *text : {"", " ", "   ", " \t "})
                    QTest::addRow("%s, %s, \"%s\"", qPrintable(command), form, text)
                        << command << form << QJsonValue(QString::fromLatin1(text));
        // JSON values that are neither a string nor a number.
        const QList<QPair<const char *, QJsonValue>> values{
            {"true", true},
            {"false", false},
            {"null", QJsonValue::Null},
            {"object", QJsonObject{{"Password", "secret1"}}},
            {"empty object", QJsonObject{}},
            {"array", QJsonArray{"secret1"}},
            {"empty array", QJsonArray{}}};
        for (const auto &v : values)
            for (const QString &command : commands)
                QTest::addRow("%s, JSON %s", qPrintable(command), v.first) << command << "JSON" << v.second;
    }
    // The row's password goes into a login, a password change or a registration. It must answer
    // 218 and leave the owner's row and hash as they were.
    void noPassword()
    {
        QFETCH(QString, command);
        QFETCH(QString, form);
        QFETCH(QJsonValue, password);
        const QString owner = QStringLiteral("blankpass@example.org");
        // The owner, with meter 70000095, is registered on the first row that gets here.
        QVERIFY(registeredOnce(owner, 70000095));
        // A login by default.
        Params request{{"CMD", "Get_AbonentData"}, {"Login", owner}};
        // A change is authorised by the owner's token, so only the new password is in question.
        if (command == QLatin1String("change"))
            request = {{"CMD", "Upd_AbonentPass"}, {"Auth", SubscriberCgi::token(owner, "secret1")}};
        // The registration's own password is dropped here and then added back with the row's
        // value.
        if (command == QLatin1String("registration"))
            request = registration("blank@example.org", list({device(7, "\"QZV\"", 70000096, 1, modelWater)}),
                                   {{"password", absent}});
        // Registration names the parameter "password", while the other two use "Password".
        const QString name = command == QLatin1String("registration") ? "password" : "Password";
        // The state of every subscriber row before the request.
        const QString before = accountState();
        Answer a;
        // In JSON, the other parameters go in as strings and the password as the row's raw JSON
        // value, so true, null, objects and arrays arrive as such.
        if (form == QLatin1String("JSON")) {
            QJsonObject o;
            for (const auto &p : request)
                o.insert(p.first, p.second);
            o.insert(name, password);
            a = cgi.ask("main", TestRequests::json(o));
        } else {
            // In the other forms the password goes in as text. For the text rows this is the text
            // itself.
            request << qMakePair(name, password.toString());
            // Form names map to bodies. "query string" is not in the map and is sent with askGet.
            const QMap<QString, BodyForm> bodies{{"url-encoded", BodyForm::Url}, {"multipart", BodyForm::Multipart}};
            a = bodies.contains(form) ? ask(request, bodies.value(form)) : cgi.askGet("main", request);
        }
        QVERIFY2(a.finished, a.raw.constData());
        // Every row must be refused with 218.
        QCOMPARE(a.code(), 218);
        QCOMPARE(accountState(), before);
        // The owner's hash is still that of "secret1", and the owner can still log in with it.
        QCOMPARE(scalar("SELECT \"PasHash\" FROM \"AbonentTable\" WHERE \"Login\"=?", {owner}).toString(),
                 velk::Crypto::md5("secret1"));
        QCOMPARE(ask({{"CMD", "Get_AbonentData"}, {"Login", owner}, {"Password", "secret1"}}).code(), 0);
    }

    // A JSON number is a password, read as its text, in each command.
    void numberPassword()
    {
        // A new account whose password is the JSON number 4711.
        const QString email = QStringLiteral("number@example.org");
        QJsonObject reg;
        for (const auto &p : registration(email, list({device(7, "\"QZV\"", 70000098, 1, modelWater)})))
            reg.insert(p.first, p.second);
        // A number, not a string: the program reads it as the text "4711".
        reg.insert("password", 4711);
        QCOMPARE(cgi.ask("main", TestRequests::json(reg)).code(), 0);
        // Reads the stored hash of this account each time it is called.
        auto hash = [&] { return scalar("SELECT \"PasHash\" FROM \"AbonentTable\" WHERE \"Login\"=?", {email}).toString(); };
        QCOMPARE(hash(), velk::Crypto::md5("4711"));
        // Logging in with the same number opens the account.
        const QJsonObject login{{"CMD", "Get_AbonentData"}, {"Login", email}, {"Password", 4711}};
        QCOMPARE(cgi.ask("main", TestRequests::json(login)).code(), 0);
        // The token is built from the text "4711". The new password is the number 815.
        const QJsonObject change{{"CMD", "Upd_AbonentPass"}, {"Auth", SubscriberCgi::token(email, "4711")}, {"Password", 815}};
        QCOMPARE(cgi.ask("main", TestRequests::json(change)).code(), 0);
        // The stored hash is now that of "815".
        QCOMPARE(hash(), velk::Crypto::md5("815"));
    }

    // A JSON number is a password only as a whole number below 10^15, by its
    // decimal digits: so it registers, logs in and is set, and those digits
    // typed into a form open the account. Any other number is no password
    // (218) in each of the three, and nothing is stored or changed.
    void numberPasswordDigits_data()
    {
        // The number exactly as it will appear in the JSON body.
        QTest::addColumn<QByteArray>("number");  // as the JSON text writes it
        // The password text it stands for, or the absent marker when the program must refuse it.
        QTest::addColumn<QString>("digits");     // the password it is, or absent
        // Accepted forms, traced: "1e3" becomes "1000", "12.0" becomes "12", "-5" stays "-5", and
        // 999999999999999 is just below the 10^15 limit.
        QTest::newRow("an exponent") << QByteArray("1e3") << "1000";
        QTest::newRow("negative") << QByteArray("-5") << "-5";
        QTest::newRow("a zero fraction") << QByteArray("12.0") << "12";
        QTest::newRow("just below 10^15") << QByteArray("999999999999999") << "999999999999999";
        // A fraction, 10^15 itself, and a number too long for a double to hold exactly are all
        // refused.
        QTest::newRow("a fraction") << QByteArray("1.5") << absent;
        QTest::newRow("10^15") << QByteArray("1e15") << absent;
        QTest::newRow("past a double's whole numbers") << QByteArray("12345678901234567890123") << absent;
    }
    // Each row registers, logs in and changes its password with the row's number. It then checks
    // the stored hash and that the digits, typed as text, open the account.
    void numberPasswordDigits()
    {
        QFETCH(QByteArray, number);
        QFETCH(QString, digits);
        // A row counter across calls. Each row gets its own account digitsN and meter 70000200 +
        // N.
        static int serial = 0;
        ++serial;
        const QString email = QStringLiteral("digits%1@example.org").arg(serial);
        const QString devices = list({device(7, "\"QZV\"", 70000200 + serial, 1, modelWater)});
        // `object` as JSON with `name` the number as written.
        const auto withNumber = [&](const Params &params, const QString &name) {
            QJsonObject object;
            for (const auto &p : params)
                object.insert(p.first, p.second);
            object.insert(name, QStringLiteral("@number@"));
            RequestBody body = TestRequests::json(object);
            // The quotes are replaced too, so a bare JSON number takes their place.
            body.content.replace("\"@number@\"", number);
            return body;
        };
        auto hash = [&] { return scalar("SELECT \"PasHash\" FROM \"AbonentTable\" WHERE \"Login\"=?", {email}); };
        // Whether the row's number must be accepted.
        const bool taken = digits != absent;

        // The registration with the number succeeds only when taken; otherwise it answers 218.
        QCOMPARE(cgi.ask("main", withNumber(registration(email, devices), "password")).code(), taken ? 0 : 218);
        if (!taken) {
            // A refused registration leaves no row for this login.
            QCOMPARE(hash().toString(), QStringLiteral("<none>"));
            // The account is then registered normally with "secret1", so the login and change
            // steps below can run for refused numbers as well.
            QCOMPARE(ask(registration(email, devices)).code(), 0);
        }
        // The password the account now has: the digits, or "secret1".
        const QString password = taken ? digits : QStringLiteral("secret1");
        // For example, the "12.0" row expects the md5 of "12".
        QCOMPARE(hash().toString(), velk::Crypto::md5(password));
        const Params login{{"CMD", "Get_AbonentData"}, {"Login", email}};
        // Logging in with the number opens the account only when the number was taken.
        QCOMPARE(cgi.ask("main", withNumber(login, "Password")).code(), taken ? 0 : 218);
        // The digits typed as ordinary form text always open it.
        QCOMPARE(ask(login + Params{{"Password", password}}).code(), 0);

        // Set from another password: the number's digits, or nothing.
        const Params other{{"CMD", "Upd_AbonentPass"}, {"Auth", SubscriberCgi::token(email, password)},
                           {"Password", "other7"}};
        // First the password is set to "other7", so the number change below starts from a known
        // password.
        QCOMPARE(ask(other).code(), 0);
        const Params change{{"CMD", "Upd_AbonentPass"}, {"Auth", SubscriberCgi::token(email, "other7")}};
        // The number is set as the password only when it is taken. Otherwise the answer is 218 and
        // the password stays "other7".
        QCOMPARE(cgi.ask("main", withNumber(change, "Password")).code(), taken ? 0 : 218);
        const QString now = taken ? digits : QStringLiteral("other7");
        // The hash must be that of the digits, or still that of "other7".
        QCOMPARE(hash().toString(), velk::Crypto::md5(now));
        QCOMPARE(ask(login + Params{{"Password", now}}).code(), 0);
    }

    // An account that holds the MD5 of the empty text (stored before blank
    // passwords were refused) opens to no blank, in any form; the operator's
    // UPDATE with the MD5 of a new password gives it one that opens it.
    void emptyHashAccountStaysShut()
    {
        // An account registered normally, whose hash is then overwritten.
        const QString email = QStringLiteral("emptyhash@example.org");
        QCOMPARE(ask(registration(email, list({device(7, "\"QZV\"", 70000099, 1, modelWater)}))).code(), 0);
        // The hash is set directly in the database, past the program's checks.
        QVERIFY(TestDb::exec(db(), "UPDATE \"AbonentTable\" SET \"PasHash\"=md5('') WHERE \"Login\"=?", {email}));
        // Exactly one row may hold this hash, so the UPDATE below, which selects by hash, touches
        // only this account.
        QCOMPARE(scalar("SELECT count(*) FROM \"AbonentTable\" WHERE \"PasHash\"='d41d8cd98f00b204e9800998ecf8427e'")
                     .toInt(),
                 1);
        // An empty password, one blank and three blanks.
        for (const QString &blank : {QString(), QStringLiteral(" "), QStringLiteral("   ")}) {
            const Params p{{"CMD", "Get_AbonentData"}, {"Login", email}, {"Password", blank}};
            // Each in three body forms and once as a query string, all answering 218.
            for (BodyForm form : {BodyForm::Url, BodyForm::Json, BodyForm::Multipart})
                QCOMPARE(ask(p, form).code(), 218);
            QCOMPARE(cgi.askGet("main", p).code(), 218);
        }
        // Gives every row holding md5('') the hash of "fresh1". After the count above, that is
        // only this account.
        QVERIFY(TestDb::exec(db(), "UPDATE \"AbonentTable\" SET \"PasHash\"=md5('fresh1') WHERE \"PasHash\"=md5('')"));
        // The new password opens the account.
        QCOMPARE(ask({{"CMD", "Get_AbonentData"}, {"Login", email}, {"Password", "fresh1"}}).code(), 0);
    }

    // Any other text part of blanks reads as "1": an object type of blanks is type 1.
    void formPartOfBlanksIsOne()
    {
        // A multipart objType of three blanks must not refuse the registration.
        const Answer a = ask(registration("blanktype@example.org", list({device(7, "\"QZV\"", 70000097, 1, modelWater)}),
                                          {{"objType", "   "}}),
                             BodyForm::Multipart);
        QCOMPARE(a.code(), 0);
        // The object type is stored as 1.
        QCOMPARE(scalar("SELECT \"ObjType\" FROM \"ObjectTable\" WHERE \"Id\"=?", {a.first().value("objectId").toDouble()})
                     .toInt(),
                 1);
        // The account registered this way logs in normally.
        QCOMPARE(ask({{"CMD", "Get_AbonentData"}, {"Login", "blanktype@example.org"}, {"Password", "secret1"}}).code(), 0);
    }

    // The token made from "Login" and "Password" is answered as "authToken" and opens the next request.
    void tokenFromLogin()
    {
        // A password with $ and ' in it.
        const Answer reg = ask(registration("token@example.org", list({device(7, "\"QZV\"", 70000001, 1, modelWater)}),
                                            {{"password", "pa$$'word"}}));
        QCOMPARE(reg.code(), 0);
        // Needed below to match the "id" in the login answer.
        const qint64 abonentId = qint64(reg.first().value("abonentId").toDouble());

        // Logging in with "Login" and "Password".
        const Answer a = ask({{"CMD", "Get_AbonentData"}, {"Login", "token@example.org"}, {"Password", "pa$$'word"}});
        QCOMPARE(a.code(), 0);
        QCOMPARE(a.type(), QStringLiteral("TABLE"));
        // The expected token, built locally from the same login and password.
        const QString token = SubscriberCgi::token("token@example.org", "pa$$'word");
        // QJsonObject writes its keys sorted, so the compact text pins every field and its value:
        // the token, id, login, mail, name and phone.
        QCOMPARE(QString::fromUtf8(QJsonDocument(a.data()).toJson(QJsonDocument::Compact)),
                 QStringLiteral("[{\"authToken\":\"%1\",\"id\":%2,\"login\":\"token@example.org\",\"mail\":"
                                "\"token@example.org\",\"name\":\"Иван Петров\",\"phone\":\"89123456789\"}]")
                     .arg(token)
                     .arg(abonentId));

        // The next request brings the token and is served as this subscriber.
        const Answer objects = ask({{"CMD", "Get_Objects"}, {"Auth", a.first().value("authToken").toString()}});
        // The token from the answer opens "Get_Objects" as this subscriber.
        QCOMPARE(objects.code(), 0);
        // Registration made one object.
        QCOMPARE(objects.data().size(), 1);
        QCOMPARE(objects.first().value("obj").toString(), QStringLiteral("кв. 12"));
        // Asked with the token, the same token comes back.
        QCOMPARE(ask({{"CMD", "Get_AbonentData"}, {"Auth", token}}).first().value("authToken").toString(), token);

        // A wrong password answers 139.
        QCOMPARE(ask({{"CMD", "Get_AbonentData"}, {"Login", "token@example.org"}, {"Password", "wrong"}}).code(), 139);
        // A login and password made of SQL quote text are read as plain text, match no one, and
        // also answer 139.
        QCOMPARE(ask({{"CMD", "Get_AbonentData"}, {"Login", "x' OR '1'='1"}, {"Password", "x' OR '1'='1"}}).code(), 139);
    }

    void profileUpdates_data()
    {
        // Parsed with QJsonDocument and sent as a JSON body.
        QTest::addColumn<QString>("params");   // JSON object of the request's parameters
        QTest::addColumn<int>("code");
        // Read back with concat_ws and coalesce, so NULL shows as "<null>".
        QTest::addColumn<QString>("profile");  // Login|Mail|Name|Phone afterwards, NULL as <null>

        // The profile every row starts from. profileUpdates resets the row to it before each
        // request.
        const QString start = QStringLiteral("prof@example.org|prof@example.org|Иван Петров|89123456789");
        QTest::newRow("nothing to change") << "{}" << 0 << start;
        // An empty Name or Login leaves those fields as they were.
        QTest::newRow("empty name and login change nothing") << "{\"Name\":\"\",\"Login\":\"\"}" << 0 << start;
        QTest::newRow("name") << "{\"Name\":\"Пётр Иванов\"}" << 0
                              << QStringLiteral("prof@example.org|prof@example.org|Пётр Иванов|89123456789");
        // An empty Mail or Phone sets the column to NULL.
        QTest::newRow("empty mail and phone: their defaults") << "{\"Mail\":\"\",\"Phone\":\"\"}" << 0
                                                              << QStringLiteral("prof@example.org|<null>|Иван Петров|<null>");
        // All four fields changed in one request.
        QTest::newRow("all four") << "{\"Login\":\"petr\",\"Mail\":\"p@mail.ru\",\"Name\":\"Пётр\",\"Phone\":\"+79001234567\"}"
                                  << 0 << QStringLiteral("petr|p@mail.ru|Пётр|+79001234567");
        // Setting one's own login again is no clash.
        QTest::newRow("own login again") << "{\"Login\":\"prof@example.org\"}" << 0 << start;
        // Quotes and dollars in the e-mail are stored as written.
        QTest::newRow("mail stays plain text") << "{\"Mail\":\"x$sTewt$'a@bb.cc\"}" << 0
                                               << QStringLiteral("prof@example.org|x$sTewt$'a@bb.cc|Иван Петров|89123456789");
        QTest::newRow("another's login") << "{\"Login\":\"known@example.org\"}" << 122 << start;
        // A login or e-mail is free when no other subscriber holds it as either.
        QTest::newRow("another's e-mail as login") << "{\"Login\":\"elsewhere@example.org\"}" << 122 << start;
        QTest::newRow("another's e-mail as mail") << "{\"Mail\":\"known@example.org\"}" << 122 << start;
        QTest::newRow("another's login as mail") << "{\"Mail\":\"login-only@example.org\"}" << 122 << start;
        QTest::newRow("another's e-mail with blank ends") << "{\"Mail\":\" known@example.org\\u3000\"}" << 122
                                                          << start;
        // A free login does not go through beside a taken e-mail: the whole change is refused and
        // the login stays.
        QTest::newRow("a free login beside a taken mail") << "{\"Login\":\"petr\",\"Mail\":\"known@example.org\"}"
                                                          << 122 << start;
        // Compared exactly: "_" and "%" stand for themselves.
        QTest::newRow("a login like another's with _") << "{\"Login\":\"known_example.org\"}" << 0
                                                       << QStringLiteral("known_example.org|prof@example.org|Иван "
                                                                         "Петров|89123456789");
        QTest::newRow("a mail like another's with _") << "{\"Mail\":\"know_@example.org\"}" << 0
                                                      << QStringLiteral("prof@example.org|know_@example.org|Иван "
                                                                        "Петров|89123456789");
        QTest::newRow("a mail like another's with %") << "{\"Mail\":\"kn%n@example.org\"}" << 0
                                                      << QStringLiteral("prof@example.org|kn%n@example.org|Иван "
                                                                        "Петров|89123456789");
        // Both one's own login and e-mail together are no clash.
        QTest::newRow("own login and mail again") << "{\"Login\":\"prof@example.org\",\"Mail\":\"prof@example.org\"}"
                                                  << 0 << start;
        // A bad name with a valid new login: 322, and the login is not changed either.
        QTest::newRow("bad name") << "{\"Name\":\"a--b\",\"Login\":\"petr\"}" << 322 << start;
        QTest::newRow("bad login") << "{\"Login\":\"a-b\"}" << 323 << start;
        QTest::newRow("login with a quote") << "{\"Login\":\"a'b\"}" << 323 << start;
        // An e-mail with no "@", a colon or a tab gives 324.
        QTest::newRow("bad mail") << "{\"Mail\":\"nomail\"}" << 324 << start;
        QTest::newRow("mail with a colon") << "{\"Mail\":\"a:b@bb.cc\"}" << 324 << start;
        QTest::newRow("mail with a tab") << "{\"Mail\":\"a\\tb@bb.cc\"}" << 324 << start;
        // The phone "+7 (912) 345-67-89" is 18 characters, above the 15 that passing rows keep to.
        // "12" is too short. Both give 325.
        QTest::newRow("phone of 18") << "{\"Phone\":\"+7 (912) 345-67-89\"}" << 325 << start;
        QTest::newRow("phone of 2 digits") << "{\"Phone\":\"12\"}" << 325 << start;
    }
    // Each row changes one shared account through a JSON "Upd_Abonent" and compares the code, the
    // answer type and the stored profile.
    void profileUpdates()
    {
        QFETCH(QString, params);
        QFETCH(int, code);
        QFETCH(QString, profile);
        static qint64 id = 0;
        if (id == 0) {
            const Answer reg = ask(registration("prof@example.org", list({device(7, "\"QZV\"", 70000011, 1, modelWater)})));
            QCOMPARE(reg.code(), 0);
            id = qint64(reg.first().value("abonentId").toDouble());
        }
        // Puts the profile back to the start values before every row, whatever the last row left.
        // The result of the exec is not checked.
        TestDb::exec(db(), "UPDATE \"AbonentTable\" SET \"Login\"='prof@example.org', \"Mail\"='prof@example.org', "
                           "\"Name\"='Иван Петров', \"Phone\"='89123456789' WHERE \"Id\"=?",
                     {id});
        // The row's parameters, with CMD and Auth added.
        QJsonObject o = QJsonDocument::fromJson(params.toUtf8()).object();
        o.insert("CMD", "Upd_Abonent");
        // Looked up by mail, so a changed login keeps the token valid.
        o.insert("Auth", SubscriberCgi::token("prof@example.org", "secret1"));
        // Sent as a JSON body.
        const Answer a = cgi.ask("main", TestRequests::json(o));
        QCOMPARE(a.code(), code);
        // Success is answered as type "OK", not "TABLE".
        QCOMPARE(a.type(), code == 0 ? QStringLiteral("OK") : QStringLiteral("ERROR"));
        // A profile change answers without a "data" key, whether it succeeds or not.
        QVERIFY(!a.json.contains("data"));
        QCOMPARE(scalar("SELECT concat_ws('|', \"Login\", coalesce(\"Mail\", '<null>'), \"Name\", coalesce(\"Phone\", "
                        "'<null>')) FROM \"AbonentTable\" WHERE \"Id\"=?",
                        {id})
                     .toString(),
                 profile);
    }

    // An account whose e-mail was cleared, or whose login was given an "@",
    // logs in with its stored login: a login with "@" that no e-mail matches
    // is looked up as a login. The old token and the new one both serve.
    void loginAfterProfileChange_data()
    {
        // Mail or Login, the field the row changes.
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");  // "#" stands for the row's number
        // The body form of the change request.
        QTest::addColumn<int>("form");
        // Two rows clear the e-mail, one URL-encoded and one in JSON. The third gives the login an
        // "@".
        QTest::newRow("Mail= url-encoded") << "Mail" << "" << int(BodyForm::Url);
        QTest::newRow("\"Mail\":\"\" in JSON") << "Mail" << "" << int(BodyForm::Json);
        QTest::newRow("Login=zz@example.net") << "Login" << "zz#@example.net" << int(BodyForm::Url);
    }
    // Changes one field of a fresh account. The account must then log in with its stored login,
    // and both the token from before and the one from after the change must serve.
    void loginAfterProfileChange()
    {
        QFETCH(QString, field);
        QFETCH(QString, value);
        QFETCH(int, form);
        // A row counter across calls, giving relogin1, relogin2 and so on, with meters 72000001
        // and onward.
        static int row = 0;
        ++row;
        const QString email = QStringLiteral("relogin%1@example.org").arg(row);
        QCOMPARE(ask(registration(email, list({device(7, "\"QZV\"", 72000000 + row, 1, modelWater)}))).code(), 0);
        value.replace('#', QString::number(row));
        // Made before the change, from the registration's e-mail and "secret1".
        const QString oldToken = SubscriberCgi::token(email, "secret1");
        QCOMPARE(ask({{"CMD", "Upd_Abonent"}, {"Auth", oldToken}, {field, value}}, BodyForm(form)).code(), 0);

        // Whether this row changes the login.
        const bool login = field == QLatin1String("Login");
        // The login the row now has: the new value, or the unchanged e-mail.
        const QString stored = login ? value : email;
        QCOMPARE(scalar("SELECT \"Login\" || '|' || coalesce(\"Mail\", '<null>') FROM \"AbonentTable\" WHERE \"Login\"=?",
                        {stored})
                     .toString(),
                 stored + (login ? QStringLiteral("|") + email : QStringLiteral("|<null>")));
        // Logs in with the stored login.
        const Answer in = ask({{"CMD", "Get_AbonentData"}, {"Login", stored}, {"Password", "secret1"}});
        QVERIFY2(in.code() == 0, in.raw.constData());
        QCOMPARE(in.first().value("login").toString(), stored);
        // The answer's "mail" is empty after the e-mail was cleared.
        QCOMPARE(in.first().value("mail").toString(), login ? email : QString());
        // The token answered after the change.
        const QString newToken = in.first().value("authToken").toString();
        // Both the old token and the new one open "Get_Objects" and see the one object.
        for (const QString &token : {oldToken, newToken}) {
            const Answer objects = ask({{"CMD", "Get_Objects"}, {"Auth", token}});
            QCOMPARE(objects.code(), 0);
            QCOMPARE(objects.data().size(), 1);
        }
        // A wrong password still answers 139.
        QCOMPARE(ask({{"CMD", "Get_AbonentData"}, {"Login", stored}, {"Password", "wrong"}}).code(), 139);
        // The account can set its e-mail back.
        QCOMPARE(ask({{"CMD", "Upd_Abonent"}, {"Auth", newToken}, {"Mail", email}}).code(), 0);
        // The e-mail is back in its column.
        QCOMPARE(scalar("SELECT \"Mail\" FROM \"AbonentTable\" WHERE \"Login\"=?", {stored}).toString(), email);
    }

    // Two rows, one with the text as its e-mail, the other as its login: the
    // e-mail's row is the caller, status rules and all; the login's row only
    // when the e-mail's row has another password.
    void mailBeforeLogin()
    {
        // The text is one row's e-mail and another row's login, and both rows share the password
        // "secret1".
        const QString text = QStringLiteral("both@example.org");
        const QString hash = velk::Crypto::md5("secret1");
        // Login "both-mail", with the text as Mail and Status 1.
        const qint64 byMail = TestDb::insert(db(), "INSERT INTO \"AbonentTable\" (\"Name\", \"Login\", \"Mail\", "
                                                   "\"PasHash\", \"Status\") VALUES ('m', 'both-mail', ?, ?, 1)",
                                             {text, hash});
        // The text as Login, with no Mail.
        const qint64 byLogin = TestDb::insert(db(), "INSERT INTO \"AbonentTable\" (\"Name\", \"Login\", \"PasHash\", "
                                                    "\"Status\") VALUES ('l', ?, ?, 1)",
                                              {text, hash});
        QVERIFY(byMail > 0 && byLogin > 0);
        const Params in{{"CMD", "Get_AbonentData"}, {"Login", text}, {"Password", "secret1"}};
        // With both passwords matching, the e-mail's row answers.
        QCOMPARE(qint64(ask(in).first().value("id").toDouble()), byMail);
        // With the e-mail's row at status 2, the answer is 140, and the login's row is not tried
        // instead.
        QVERIFY(TestDb::exec(db(), "UPDATE \"AbonentTable\" SET \"Status\"=2 WHERE \"Id\"=?", {byMail}));
        QCOMPARE(ask(in).code(), 140);
        // With status 1 again but another password, the login's row is the caller.
        QVERIFY(TestDb::exec(db(), "UPDATE \"AbonentTable\" SET \"Status\"=1, \"PasHash\"=md5('other') WHERE \"Id\"=?",
                             {byMail}));
        QCOMPARE(qint64(ask(in).first().value("id").toDouble()), byLogin);
        // A token made from the text and "secret1" finds the login's row in the same way.
        QCOMPARE(qint64(ask({{"CMD", "Get_AbonentData"}, {"Auth", SubscriberCgi::token(text, "secret1")}})
                            .first()
                            .value("id")
                            .toDouble()),
                 byLogin);
        // Both rows are deleted, so neither the text nor the extra rows stay for later tests.
        QVERIFY(TestDb::exec(db(), "DELETE FROM \"AbonentTable\" WHERE \"Id\" IN (?, ?)", {byMail, byLogin}));
    }

    // A layout of the program with a setting added to its server.cnf.
    bool layoutWith(const QString &name, const QByteArray &setting)
    {
        // A fresh layout under dir with the given name, against the same database.
        if (!cgi.makeLayout(dir.path(), name, dbName))
            return false;
        // The layout's configuration file, to which the setting is appended.
        QFile cnf(dir.path() + "/" + name + "/work/cnf/server.cnf");
        // True only when the file opens for appending and the whole setting is written.
        return cnf.open(QIODevice::Append) && cnf.write(setting) == setting.size();
    }

    // A caller look-up that fails (the subscriber table locked past
    // query_timeout) answers 117, never "no such subscriber" (139), for a
    // login with "@" and one without, by login and password or by token.
    void failedLookupIsNoRefusal()
    {
        // A layout "slow" with query_timeout=1 appended.
        QVERIFY(layoutWith("slow", "query_timeout=1\n"));
        // The account is registered with meter 72100001 if it is not there yet.
        QVERIFY(registeredOnce("slowlookup@example.org", 72100001));
        // The login is changed to "slowlookup" while the e-mail stays. The first request then
        // finds the account by e-mail and the second by login.
        QVERIFY(TestDb::exec(db(), "UPDATE \"AbonentTable\" SET \"Login\"='slowlookup' WHERE \"Login\"=?",
                             {"slowlookup@example.org"}));
        // By e-mail, by login, by token, and by a token of a login no row holds.
        const QVector<Params> requests{
            {{"CMD", "Get_AbonentData"}, {"Login", "slowlookup@example.org"}, {"Password", "secret1"}},
            {{"CMD", "Get_AbonentData"}, {"Login", "slowlookup"}, {"Password", "secret1"}},
            {{"CMD", "Get_Objects"}, {"Auth", SubscriberCgi::token("slowlookup@example.org", "secret1")}},
            {{"CMD", "Get_Objects"}, {"Auth", SubscriberCgi::token("nobody@example.org", "secret1")}}};
        // A connection of its own for the lock.
        QSqlDatabase holder = TestDb::open(dbName, QStringLiteral("account_lock"));
        QVERIFY(holder.transaction());
        // ACCESS EXCLUSIVE blocks even reads of the table, so every caller look-up waits until
        // query_timeout ends it.
        QVERIFY(TestDb::exec(holder, "LOCK TABLE \"AbonentTable\" IN ACCESS EXCLUSIVE MODE"));
        QStringList locked;
        // The requests are sent one after another, each waiting out its own time-out.
        for (const Params &p : requests)
            locked << QString::number(cgi.ask("slow", p).code());
        // Rolling back releases the lock. The connection is then closed, its handle dropped and
        // the name removed.
        holder.rollback();
        holder.close();
        holder = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("account_lock"));
        // Every look-up, even the one for no such login, answers 117 while the table is locked.
        QCOMPARE(locked, QStringList({"117", "117", "117", "117"}));
        QStringList free;
        for (const Params &p : requests)
            free << QString::number(cgi.ask("slow", p).code());
        // With the lock gone, the same four answer 0, 0, 0 and 139, the last for the login no row
        // holds.
        QCOMPARE(free, QStringList({"0", "0", "0", "139"}));
    }

    // The root user has no row: a change of its profile or password changes
    // none and answers 144; nothing to change is still OK, and a taken login
    // still 122. No row changes.
    void rootChangesNoRow_data()
    {
        // Parsed by SubscriberCgi::pairs into parameters, and the root token is added to them.
        QTest::addColumn<QString>("params");  // k=v&k=v
        QTest::addColumn<int>("code");
        // Changes that would touch a row answer 144. A taken login still answers 122, and a
        // request with nothing to change still answers 0.
        QTest::newRow("Upd_Abonent, a name") << "CMD=Upd_Abonent&Name=Root" << 144;
        QTest::newRow("Upd_Abonent, mail cleared") << "CMD=Upd_Abonent&Mail=" << 144;
        QTest::newRow("Upd_Abonent, a free login") << "CMD=Upd_Abonent&Login=rootlogin" << 144;
        QTest::newRow("Upd_Abonent, a taken login") << "CMD=Upd_Abonent&Login=known@example.org" << 122;
        QTest::newRow("Upd_Abonent, nothing") << "CMD=Upd_Abonent" << 0;
        QTest::newRow("Upd_AbonentPass") << "CMD=Upd_AbonentPass&Password=root2" << 144;
    }
    // Sends each row as the root user to the layout "root" and checks that no subscriber row
    // changes.
    void rootChangesNoRow()
    {
        QFETCH(QString, params);
        QFETCH(int, code);
        // The first row makes the "root" layout with root_login=root appended. Later rows find its
        // program already there.
        if (!QFile::exists(cgi.program("root")))
            QVERIFY(layoutWith("root", "root_login=root\n"));
        QString rootToken;
        // A token for the login "root", encrypted with SubscriberCgi::key.
        QVERIFY(ostrel::HttpOstrelServer::encryptToken("root:5e1f0c9a7b3d2e8f4a6c1b0d9e7f3a25", SubscriberCgi::key,
                                                       rootToken));
        const QString before = accountState();
        // The row's parameters plus "Auth".
        const Answer a = cgi.ask("root", SubscriberCgi::pairs(params) + Params{{"Auth", rootToken}});
        QVERIFY2(a.finished, a.raw.constData());
        QCOMPARE(a.code(), code);
        // OK for code 0, ERROR otherwise.
        QCOMPARE(a.type(), code == 0 ? QStringLiteral("OK") : QStringLiteral("ERROR"));
        // No subscriber row or column changed.
        QCOMPARE(accountState(), before);
    }

    // A "+" survives a text part of a form; in a URL-encoded body it arrives as a blank.
    void phonePlus()
    {
        // An account whose phone the test changes twice.
        const Answer reg = ask(registration("plus@example.org", list({device(7, "\"QZV\"", 70000021, 1, modelWater)})));
        QCOMPARE(reg.code(), 0);
        const QVariant id = reg.first().value("abonentId").toDouble();
        const Params p{{"CMD", "Upd_Abonent"}, {"Auth", SubscriberCgi::token("plus@example.org", "secret1")}, {"Phone", "+79001112233"}};
        // Multipart keeps the "+".
        QCOMPARE(ask(p, BodyForm::Multipart).code(), 0);
        QCOMPARE(scalar("SELECT \"Phone\" FROM \"AbonentTable\" WHERE \"Id\"=?", {id}).toString(), QStringLiteral("+79001112233"));
        // In a URL-encoded body "+" decodes as a blank, so the stored phone begins with a blank: "
        // 79001112233".
        QCOMPARE(ask(p, BodyForm::Url).code(), 0);
        QCOMPARE(scalar("SELECT \"Phone\" FROM \"AbonentTable\" WHERE \"Id\"=?", {id}).toString(), QStringLiteral(" 79001112233"));
    }

    // Each change is authorised by a token of the current password, and the stored hash shows the
    // outcome.
    void passwordUpdate()
    {
        const Answer reg = ask(registration("pass@example.org", list({device(7, "\"QZV\"", 70000031, 1, modelWater)})));
        QCOMPARE(reg.code(), 0);
        const QVariant id = reg.first().value("abonentId").toDouble();
        // Reads this account's stored hash.
        auto hash = [&] { return scalar("SELECT \"PasHash\" FROM \"AbonentTable\" WHERE \"Id\"=?", {id}).toString(); };
        // Builds "Upd_AbonentPass" with a token of the given current password, plus any extra
        // parameters.
        auto change = [&](const QString &current, const Params &extra) {
            return ask(Params{{"CMD", "Upd_AbonentPass"}, {"Auth", SubscriberCgi::token("pass@example.org", current)}} + extra);
        };

        // No Password at all answers 218.
        QCOMPARE(change("secret1", {}).code(), 218);
        // A blank inside the password, or 101 characters, answers 326.
        QCOMPARE(change("secret1", {{"Password", "two words"}}).code(), 326);
        QCOMPARE(change("secret1", {{"Password", QString(101, 'p')}}).code(), 326);
        // None of the three refusals changed the hash.
        QCOMPARE(hash(), velk::Crypto::md5("secret1"));

        // Quotes and dollar quotes are part of the password, hashed as sent.
        const QString odd = QStringLiteral("$sTewt$');DELETE\\");
        // The password holds quotes, dollars and a backslash.
        const Answer a = change("secret1", {{"Password", odd}});
        QCOMPARE(a.code(), 0);
        QCOMPARE(a.type(), QStringLiteral("OK"));
        // The stored hash is the md5 of the text exactly as sent.
        QCOMPARE(hash(), velk::Crypto::md5(odd));
        QCOMPARE(ask({{"CMD", "Get_AbonentData"}, {"Login", "pass@example.org"}, {"Password", odd}}).code(), 0);
        // The old password no longer opens the account.
        QCOMPARE(ask({{"CMD", "Get_AbonentData"}, {"Login", "pass@example.org"}, {"Password", "secret1"}}).code(), 139);

        // An empty password is none: refused, the hash kept.
        QCOMPARE(change(odd, {{"Password", ""}}).code(), 218);
        // The refused empty password kept the hash of odd.
        QCOMPARE(hash(), velk::Crypto::md5(odd));
    }

    // Every text of a registration is stored as sent, quotes, dollar quotes and backslashes included.
    void registrationTextsStayText()
    {
        // Quotes, a statement, dollar quotes and a backslash, appended to every text below.
        const QString tail = QStringLiteral("'); DROP TABLE \"DeviceTable\"; -- $sTewt$ $$ \\");
        // The e-mail itself holds a quote and dollar quotes.
        const QString email = QStringLiteral("o'hara$sTewt$@example.org");
        // The password holds quotes and an md5 call written as text.
        const QString password = QStringLiteral("p') || md5('x") + tail;
        // A meter whose name and factory number hold quotes, dollars and backslashes. The name is
        // cut to "N" plus 40 characters of tail.
        const QJsonObject meter{{"devType", 7},          {"manId", "QZV"},
                                {"identNum", 70000041},  {"ver", 1},
                                {"modelId", double(modelWater)}, {"name", "N" + tail.left(40)},
                                {"zavNum", "z'$$\\"}};
        // The devices parameter as compact JSON text.
        const QString devices = QString::fromUtf8(QJsonDocument(QJsonArray{meter}).toJson(QJsonDocument::Compact));
        // The whole registration goes as a JSON body, every text carrying the tail.
        const Answer a = ask(registration(email, devices,
                                          {{"name", "Name" + tail},
                                           {"phone", "1'2$$"},
                                           {"password", password},
                                           {"address", "Addr" + tail},
                                           {"obj", "O" + tail.left(30)},
                                           {"postIndex", "'1$$\\"},
                                           {"coordLat", "'$sTewt$"},
                                           {"coordLong", "\\'--"}}),
                             BodyForm::Json);
        QVERIFY2(a.code() == 0, a.raw.constData());
        const QJsonObject r = a.first();
        // Name, login, e-mail and phone come back exactly as sent, and the hash is that of the
        // full password.
        QCOMPARE(scalar("SELECT concat_ws('|', \"Name\", \"Login\", \"Mail\", \"PasHash\", \"Phone\") FROM \"AbonentTable\" "
                        "WHERE \"Id\"=?", {r.value("abonentId").toDouble()})
                     .toString(),
                 QStringList({"Name" + tail, email, email, velk::Crypto::md5(password), "1'2$$"}).join('|'));
        // The address texts come back exactly as sent.
        QCOMPARE(scalar("SELECT concat_ws('|', \"Name\", \"PostIndex\", \"CoordLat\", \"CoordLong\") FROM \"AddressTable\" "
                        "WHERE \"Id\"=?", {r.value("addressId").toDouble()})
                     .toString(),
                 QStringList({"Addr" + tail, "'1$$\\", "'$sTewt$", "\\'--"}).join('|'));
        // The object text comes back as sent.
        QCOMPARE(scalar("SELECT \"Obj\" FROM \"ObjectTable\" WHERE \"Id\"=?", {r.value("objectId").toDouble()}).toString(),
                 "O" + tail.left(30));
        // Note and ZavNum of the meter come back as sent, and the device table still exists to
        // answer.
        QCOMPARE(scalar("SELECT \"Note\" || '|' || \"ZavNum\" FROM \"DeviceTable\" WHERE \"IdentNum\"=70000041").toString(),
                 "N" + tail.left(40) + "|z'$$\\");
        // The token of that e-mail and password works.
        QCOMPARE(ask({{"CMD", "Get_AbonentData"}, {"Auth", SubscriberCgi::token(email, password)}}).code(), 0);
    }
};

// Runs the tests with a QCoreApplication, no GUI. The .moc include that follows is needed because
// the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestAccount)
#include "tst_account.moc"
