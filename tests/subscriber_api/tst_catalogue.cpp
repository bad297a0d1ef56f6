// Catalogue, object and device commands through the built subscriber program
// as a CGI script against the throwaway PostgreSQL: the manufacturer and model
// filters, the caller's objects, the devices of one of its objects and the
// renaming of a device; filter texts are matched as plain text.
#include <QtTest>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <sys/stat.h>

#include "common/subscriber_env.h"
#include "common/testdb.h"
#include "server/schema.h"

using Answer = SubscriberAnswer;

namespace {

// Name of the test's own database connection, used to seed rows and read them back, apart from the
// connection the program under test opens for itself.
const char *const seedConnection = "catalogue_seed";
// Would match every row if it were pasted into the statement.
const QString orTrue = QStringLiteral("' OR ''='");

// Serializes the array with no whitespace so results can be compared as exact text; QJsonObject
// keeps its keys sorted, so objects come out in alphabetical key order, which is why the expected
// strings list keys alphabetically.
QString compact(const QJsonArray &a)
{
    return QString::fromUtf8(QJsonDocument(a).toJson(QJsonDocument::Compact));
}

// A JSON array written in any member order, as the program orders members.
QString normalized(const QString &json)
{
    // Parses the text and serializes it again, so an expected literal may list keys in any order;
    // text that is not a JSON array comes back as "[]".
    return compact(QJsonDocument::fromJson(json.toUtf8()).array());
}

} // namespace

// Runs the built subscriber program against a database created for this test; initTestCase seeds
// every row that the later slots look up by name.
class TestCatalogue : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // Name of the database created in initTestCase; the program's settings and the seed connection
    // both point at it.
    QString dbName;
    // Holds the laid-out program and runs one request per ask.
    SubscriberCgi cgi;
    // One map for manufacturers, models, logins, objects and devices, so a repeated name replaces
    // the earlier id (QMap::insert).
    QMap<QString, qint64> ids;  // seeded rows by a short name

    // Looks the connection up by name on each call, so no copy is kept that would stop
    // removeDatabase in cleanupTestCase.
    QSqlDatabase db() const { return QSqlDatabase::database(QLatin1String(seedConnection)); }

    // Returns the id unchanged so that a call site can wrap the seeding in a QVERIFY on a positive
    // id.
    qint64 seed(const QString &name, qint64 id)
    {
        ids.insert(name, id);
        return id;
    }
    // Stores the row's id from TestDb::insert under name, for later {name} placeholders and
    // lookups.
    qint64 seed(const QString &name, const QString &sql, const QVariantList &values)
    {
        return seed(name, TestDb::insert(db(), sql, values));
    }

    // Puts an Auth token for the login in front of the command's own parameters; "nobody" has no
    // subscriber row, which the catalogue reads accept and Get_Objects refuses with 139.
    Answer ask(const QString &login, const Params &params) const
    {
        return cgi.ask("main", Params{{"Auth", SubscriberCgi::token(login)}} + params);
    }

    // "k=v&k=v" into parameters, "{name}" replaced by the seeded row's id.
    Params params(const QString &text) const
    {
        // For example, "Id={Альфа}&Name=ab" becomes Id set to the seeded id of "Альфа" and Name
        // set to "ab"; "Id=" gives an empty value, and braces around an unknown name are passed
        // through as written.
        Params out;
        for (const QString &item : text.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
            // Everything after the first '=' is the value, so a value that itself contains '='
            // (such as orTrue) arrives whole.
            QString value = item.section(QLatin1Char('='), 1);
            // Every seeded name is tried, so the placeholder may appear anywhere inside the value.
            for (auto it = ids.cbegin(); it != ids.cend(); ++it)
                value.replace(QLatin1Char('{') + it.key() + QLatin1Char('}'), QString::number(it.value()));
            out << qMakePair(item.section(QLatin1Char('='), 0, 0), value);
        }
        return out;
    }

    // Creates an address with this text, then an object on it owned by the subscriber seeded under
    // abonentLogin; an unknown login looks up as 0.
    qint64 object(const QString &name, const QString &address, int objType, const QString &abonentLogin)
    {
        return seed(name, SeedRows::object(db(), SeedRows::address(db(), 0, address), ids.value(abonentLogin), name,
                                           objType));
    }
    // The serial number is "ZN-" plus the name and the note is the name, which deviceList expects
    // back; model and object are looked up by their seeded names.
    qint64 device(const QString &name, int devType, const QString &model, const QString &object, int transKoef = 1,
                  int connectType = 0, int status = 0)
    {
        return seed(name, SeedRows::device(db(), devType, ids.value(object), transKoef, connectType, status,
                                           ids.value(model), "ZN-" + name, name));
    }

private slots:
    // Each step needs the one before it: the database must exist and pass the schema check before
    // the program is laid out against it.
    void initTestCase()
    {
        QVERIFY(TestDb::available());
        QVERIFY(dir.isValid());
        // QTemporaryDir creates the directory for its owner only; this opens it for reading and
        // searching by all users.
        QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);
        dbName = TestDb::create(QStringLiteral("catalogue"));
        QVERIFY(!dbName.isEmpty());
        QSqlDatabase seedDb = TestDb::open(dbName, QLatin1String(seedConnection));
        QVERIFY(seedDb.isOpen());
        // The schema check is given the current UTC year and returns code 0 when it succeeds.
        QCOMPARE(ostrel::Schema::check(seedDb, QDateTime::currentDateTimeUtc().date().year()).code, quint16(0));
        QVERIFY(cgi.makeLayout(dir.path(), "main", dbName));

        // Names picked for the filter cases: Cyrillic and Latin text, LIKE wildcards, a percent
        // sign and single quotes.
        for (const QString &name : {QStringLiteral("Альфа"), QStringLiteral("Бета ab"), QStringLiteral("Гамма"),
                                    QStringLiteral("abc"), QStringLiteral("x' OR '1'='1"), QStringLiteral("50% скидка"),
                                    QStringLiteral("a_b"), QStringLiteral("aXb")})
            QVERIFY(seed(name, "INSERT INTO \"ManufTable\" (\"Name\", \"Note\") VALUES (?, ?)", {name, "note " + name}) > 0);
        // A model without a resource needs the column to allow it.
        QVERIFY(TestDb::exec(db(), "ALTER TABLE \"ModelTable\" ALTER COLUMN \"ResCode\" DROP NOT NULL"));
        // resCode is a QVariant so that one model can be stored with a NULL resource.
        const struct
        {
            const char *name;
            const char *manuf;
            QVariant resCode;
            int pov;
        } models[] = {{"ВСХ-15", "Альфа", 2, 6},
                      {"ВСГ-15", "Альфа", 3, 6},
                      {"Тепло-1", "Гамма", 6, 4},
                      {"Счётчик 'газ'", "Гамма", 5, 10},
                      {"Без ресурса", "Бета ab", QVariant(QVariant::Int), 0}};
        // Each model's manufacturer id is taken from the names seeded just above, so the
        // manufacturers must be seeded first.
        for (const auto &m : models)
            QVERIFY(seed(QString::fromUtf8(m.name),
                         "INSERT INTO \"ModelTable\" (\"Name\", \"ManufId\", \"ResCode\", \"PovInterval\", \"Photo\") "
                         "VALUES (?, ?, ?, ?, 'p.png')",
                         {QString::fromUtf8(m.name), ids.value(QString::fromUtf8(m.manuf)), m.resCode, m.pov})
                    > 0);

        // Subscribers: "anna" with two objects, "boris" with one, "vera" with none.
        for (const char *login : {"anna", "boris", "vera"})
            QVERIFY(seed(login, SeedRows::abonent(db(), login)) > 0);
        // Creates the objects of anna, then anna's second object, then boris's single object; vera
        // is left with none.
        QVERIFY(object("кв. 7", "Садовая 3", 3, "anna") > 0);
        QVERIFY(object("дом", "Берёзовая 1", 1, "anna") > 0);
        QVERIFY(object("кв. 9", "Садовая 3а", 3, "boris") > 0);
        QVERIFY(device("Кухня", 7, "ВСХ-15", "кв. 7") > 0);
        // Its radio address cannot be read: left out alone, the meters after it stay.
        QVERIFY(device("Без адреса", 7, "ВСХ-15", "кв. 7") > 0);
        // The IdentNum of -1 is what leaves this meter out of the device list.
        QVERIFY(TestDb::exec(db(), "UPDATE \"DeviceTable\" SET \"IdentNum\" = -1 WHERE \"Id\" = ?", {ids.value("Без адреса")}));
        // A transformation ratio of 100 shows up as the "info" text in the device list.
        QVERIFY(device("Щиток", 2, "ВСХ-15", "кв. 7", 100) > 0);
        // ConnectType 1 marks this device as a master: deviceList leaves it out and
        // renameMasterDevice expects a refusal.
        QVERIFY(device("Концентратор", 7, "ВСХ-15", "кв. 7", 1, 1) > 0);
        // Status 1 takes this meter out of service, so the device list leaves it out.
        QVERIFY(device("Снят", 7, "ВСХ-15", "кв. 7", 1, 0, 1) > 0);
        // The only device on boris's object; renameDevice changes its note.
        QVERIFY(device("Ванная", 7, "ВСГ-15", "кв. 9") > 0);
        // Two verifications of one meter: it is listed once, with the newer date.
        for (const char *date : {"2023-05-05", "2020-01-01"})
            QVERIFY(TestDb::insert(db(), "INSERT INTO \"PoverkaTable\" (\"DeviceId\", \"DatePov\", \"Actual\") VALUES (?, ?, 1)",
                                     {ids.value("Кухня"), date})
                    > 0);
        // The personal account for resource 2 on "кв. 7" gives the listed meters their licName
        // "ЛС-1".
        QVERIFY(TestDb::insert(db(), "INSERT INTO \"LicAccountTable\" (\"ResCode\", \"ObjectId\", \"Name\") VALUES (2, ?, 'ЛС-1')",
                                 {ids.value("кв. 7")})
                > 0);
    }

    // The connection is closed before it is removed; db() returns only temporaries, so no handle
    // is still alive at removeDatabase.
    void cleanupTestCase()
    {
        db().close();
        QSqlDatabase::removeDatabase(QLatin1String(seedConnection));
    }

    // Each row gives the request's filters in params() syntax, the expected answer code and the
    // expected names in the order answered.
    void manufacturers_data()
    {
        QTest::addColumn<QString>("filters");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("names");

        // Every manufacturer, in the order the program sorts them by name.
        const QString all = QStringLiteral("50% скидка,aXb,a_b,abc,x' OR '1'='1,Альфа,Бета ab,Гамма");
        QTest::newRow("no filter: all, by name") << "" << 0 << all;
        // A filter with an empty value counts as not given.
        QTest::newRow("empty filters are not used") << "Id=&Name=&NameFull=" << 0 << all;
        QTest::newRow("name contains ab") << "Name=ab" << 0 << "abc,Бета ab";
        // When both are sent, the exact NameFull is used and Name is ignored.
        QTest::newRow("NameFull before Name") << "Name=ab&NameFull=Гамма" << 0 << "Гамма";
        QTest::newRow("NameFull is exact") << "NameFull=Гам" << 0 << "";
        QTest::newRow("id") << "Id={Альфа}" << 0 << "Альфа";
        // Filters combine, so an id whose name does not contain "ab" yields nothing.
        QTest::newRow("id and name") << "Id={Альфа}&Name=ab" << 0 << "";
        // A negative or non-numeric id is refused with 177, even when another filter is well
        // formed.
        QTest::newRow("id -1") << "Id=-1" << 177 << "";
        QTest::newRow("id x") << "Id=x&Name=ab" << 177 << "";
        // LIKE keeps its wildcards; quotes are only text.
        QTest::newRow("_ is any one character") << "Name=a_b" << 0 << "aXb,a_b";
        // A lone "%" matches every name, since the filter text goes to LIKE with its wildcards
        // kept.
        QTest::newRow("% is any text") << "Name=%" << 0 << all;
        QTest::newRow("quote in a name") << "Name=' OR '1" << 0 << "x' OR '1'='1";
        QTest::newRow("exact name with quotes") << "NameFull=x' OR '1'='1" << 0 << "x' OR '1'='1";
        // The or-true text only matches a name that contains it literally, and none does.
        QTest::newRow("or-true is text") << "Name=" + orTrue << 0 << "";
        QTest::newRow("or-true is text, exact") << "NameFull=" + orTrue << 0 << "";
    }
    // Lists the names from each data row, then checks the last row field by field.
    void manufacturers()
    {
        QFETCH(QString, filters);
        QFETCH(int, code);
        QFETCH(QString, names);
        // Anyone with a well-formed token may read the catalogue.
        const Answer a = ask(QStringLiteral("nobody"), Params{{"CMD", "Get_ManufTable"}} + params(filters));
        QVERIFY2(a.finished, a.raw.constData());
        QCOMPARE(a.code(), code);
        QStringList got;
        for (const QJsonValue &v : a.data())
            got << v.toObject().value("name").toString();
        QCOMPARE(got.join(','), names);
        // The expected JSON is built from the last name; double quotes in it would be escaped
        // (none of the seeded names has one).
        if (code == 0 && !names.isEmpty())
            QCOMPARE(compact(QJsonArray{a.data().last()}),
                     QStringLiteral("[{\"id\":%1,\"name\":\"%2\",\"note\":\"note %2\"}]")
                         .arg(ids.value(names.section(',', -1)))
                         .arg(names.section(',', -1).replace("\"", "\\\"")));
        // An empty result carries no "data" key at all, rather than an empty array.
        QCOMPARE(a.json.contains("data"), !names.isEmpty());
    }

    // Expected rows are written as manufacturer/model pairs.
    void models_data()
    {
        QTest::addColumn<QString>("filters");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("models");  // manufacturer/model

        // Every model joined with its manufacturer, ordered by manufacturer and then by model.
        const QString all = QStringLiteral("Альфа/ВСГ-15,Альфа/ВСХ-15,Бета ab/Без ресурса,Гамма/Счётчик 'газ',Гамма/Тепло-1");
        QTest::newRow("no filter: the join only") << "" << 0 << all;
        QTest::newRow("model name contains") << "ModelName=15" << 0 << "Альфа/ВСГ-15,Альфа/ВСХ-15";
        QTest::newRow("ModelNameFull before ModelName") << "ModelName=Тепло&ModelNameFull=ВСХ-15" << 0 << "Альфа/ВСХ-15";
        QTest::newRow("resource") << "ResCode=6" << 0 << "Гамма/Тепло-1";
        QTest::newRow("verification interval") << "PovInterval=6" << 0 << "Альфа/ВСГ-15,Альфа/ВСХ-15";
        QTest::newRow("id") << "Id={Тепло-1}" << 0 << "Гамма/Тепло-1";
        QTest::newRow("manufacturer id") << "ManufId={Гамма}" << 0 << "Гамма/Счётчик 'газ',Гамма/Тепло-1";
        QTest::newRow("manufacturer name contains") << "ManufName=амм" << 0 << "Гамма/Счётчик 'газ',Гамма/Тепло-1";
        QTest::newRow("ManufNameFull before ManufName") << "ManufName=Альфа&ManufNameFull=Гамма" << 0
                                                        << "Гамма/Счётчик 'газ',Гамма/Тепло-1";
        // All four filters apply together; only ВСХ-15 has resource 2, interval 6 and a
        // manufacturer containing "льф".
        QTest::newRow("all at once") << "ModelName=15&ResCode=2&PovInterval=6&ManufName=льф" << 0 << "Альфа/ВСХ-15";
        QTest::newRow("quote in a model name") << "ModelName='газ'" << 0 << "Гамма/Счётчик 'газ'";
        // A manufacturer with no models drops out of the join, so the answer is empty but not
        // refused.
        QTest::newRow("a manufacturer without models") << "ManufId={abc}" << 0 << "";
        QTest::newRow("or-true is text") << "ManufName=" + orTrue << 0 << "";
        QTest::newRow("or-true is text, exact manufacturer") << "ManufNameFull=" + orTrue << 0 << "";
        QTest::newRow("or-true is text, model") << "ModelName=" + orTrue << 0 << "";
        QTest::newRow("or-true is text, exact model") << "ModelNameFull=" + orTrue << 0 << "";
        // Negative or non-numeric numeric filters are refused with 177.
        QTest::newRow("resource -1") << "ResCode=-1" << 177 << "";
        QTest::newRow("interval x") << "PovInterval=x" << 177 << "";
        QTest::newRow("manufacturer id -1") << "ManufId=-1" << 177 << "";
    }
    // Runs each row of models_data as one Get_ModelTable request and compares the joined
    // manufacturer/model pairs.
    void models()
    {
        QFETCH(QString, filters);
        QFETCH(int, code);
        QFETCH(QString, models);
        const Answer a = ask(QStringLiteral("nobody"), Params{{"CMD", "Get_ModelTable"}} + params(filters));
        QVERIFY2(a.finished, a.raw.constData());
        QCOMPARE(a.code(), code);
        QStringList got;
        for (const QJsonValue &v : a.data())
            got << v.toObject().value("manufName").toString() + "/" + v.toObject().value("modelName").toString();
        QCOMPARE(got.join(','), models);
    }

    // "Бета" matches only "Бета ab", so exactly one row comes back; its NULL resource is sent as
    // JSON null, and its note, never inserted, comes back as an empty string.
    void modelFields()
    {
        const Answer a = ask(QStringLiteral("nobody"), {{"CMD", "Get_ModelTable"}, {"ManufName", "Бета"}});
        QCOMPARE(compact(a.data()),
                 QStringLiteral("[{\"id\":%1,\"manufId\":%2,\"manufName\":\"Бета ab\",\"modelName\":\"Без ресурса\","
                                "\"note\":\"\",\"photo\":\"p.png\",\"povInterval\":0,\"resCode\":null}]")
                     .arg(ids.value("Без ресурса"))
                     .arg(ids.value("Бета ab")));
    }

    // Each caller sees its own objects only.
    void objects()
    {
        // anna's two objects come back with "дом" before "кв. 7"; their address ids were not
        // recorded at seeding, so they are read from ObjectTable.
        const Answer anna = ask("anna", {{"CMD", "Get_Objects"}});
        QCOMPARE(anna.code(), 0);
        QCOMPARE(compact(anna.data()),
                 QStringLiteral("[{\"addressId\":%1,\"addressName\":\"Берёзовая 1\",\"id\":%2,\"obj\":\"дом\",\"objType\":1,"
                                "\"objTypeName\":\"Частный дом\"},"
                                "{\"addressId\":%3,\"addressName\":\"Садовая 3\",\"id\":%4,\"obj\":\"кв. 7\",\"objType\":3,"
                                "\"objTypeName\":\"Жилое помещение\"}]")
                     .arg(TestDb::scalar(db(), "SELECT \"AddressId\" FROM \"ObjectTable\" WHERE \"Id\"=?", {ids.value("дом")}).toLongLong())
                     .arg(ids.value("дом"))
                     .arg(TestDb::scalar(db(), "SELECT \"AddressId\" FROM \"ObjectTable\" WHERE \"Id\"=?", {ids.value("кв. 7")}).toLongLong())
                     .arg(ids.value("кв. 7")));
        const Answer boris = ask("boris", {{"CMD", "Get_Objects"}});
        QCOMPARE(boris.data().size(), 1);
        QCOMPARE(boris.first().value("obj").toString(), QStringLiteral("кв. 9"));
        // A subscriber with no objects still gets success and type TABLE, but with no "data" key.
        const Answer vera = ask("vera", {{"CMD", "Get_Objects"}});
        QCOMPARE(vera.code(), 0);
        QCOMPARE(vera.type(), QStringLiteral("TABLE"));
        QVERIFY(!vera.json.contains("data"));
        // Not a subscriber: refused by the caller check.
        QCOMPARE(ask("nobody", {{"CMD", "Get_Objects"}}).code(), 139);
    }

    // Lists the devices installed on anna's "кв. 7".
    void deviceList()
    {
        const Answer a = ask("anna", {{"CMD", "Get_ObjDeviceList"}, {"ObjectId", QString::number(ids.value("кв. 7"))}});
        QCOMPARE(a.code(), 0);
        // %1 is the device id, %2 the name, used for both devName and the serial number, %3 the
        // manufacturer id and %4 the model id.
        const QString common = QStringLiteral("\"dateInstall\":\"2020-01-01\",\"devId\":%1,\"devName\":\"%2\","
                                              "\"licName\":\"ЛС-1\",\"manufId\":%3,\"manufName\":\"Альфа\",\"modelId\":%4,"
                                              "\"modelName\":\"ВСХ-15\",\"povInterval\":6,\"resCode\":2,"
                                              "\"resName\":\"Водоснабжение (холодная вода)\",\"zavNum\":\"ZN-%2\"");
        // QString::arg fills the lowest-numbered placeholder everywhere it appears, so the single
        // arg(name) fills both %2 slots.
        auto fields = [&](const QString &name) {
            return common.arg(ids.value(name)).arg(name).arg(ids.value("Альфа")).arg(ids.value("ВСХ-15"));
        };
        // The master device, the one out of service and the one whose address
        // cannot be read are left out; the one after the last is listed.
        QCOMPARE(compact(a.data()),
                 normalized("[{" + fields("Кухня") + ",\"datePov\":\"2023-05-05\"},{" + fields("Щиток")
                            + ",\"info\":\"Коэф.трансформации: 100\"}]"));
    }

    // Each row gives the caller's login, the filters and the refusal code expected.
    void deviceListRefusals_data()
    {
        QTest::addColumn<QString>("caller");
        QTest::addColumn<QString>("filters");
        QTest::addColumn<int>("code");
        // A missing or empty ObjectId is refused with 145, a malformed one with 177.
        QTest::newRow("no ObjectId") << "anna" << "" << 145;
        QTest::newRow("empty ObjectId") << "anna" << "ObjectId=" << 145;
        QTest::newRow("ObjectId x") << "anna" << "ObjectId=x" << 177;
        QTest::newRow("ObjectId -5") << "anna" << "ObjectId=-5" << 177;
        // 2147483648 is one more than the largest signed 32-bit integer.
        QTest::newRow("ObjectId past 32 bits") << "anna" << "ObjectId=2147483648" << 177;
        // boris asking for anna's object is refused with 143 rather than answered with an empty
        // list.
        QTest::newRow("another's object") << "boris" << "ObjectId={кв. 7}" << 143;
        // An object with no installed devices and an id that does not exist both get 144.
        QTest::newRow("nothing installed") << "anna" << "ObjectId={дом}" << 144;
        QTest::newRow("no such object") << "anna" << "ObjectId=999999" << 144;
    }
    // Runs each refusal row and checks the code; a refusal never carries "data".
    void deviceListRefusals()
    {
        QFETCH(QString, caller);
        QFETCH(QString, filters);
        QFETCH(int, code);
        const Answer a = ask(caller, Params{{"CMD", "Get_ObjDeviceList"}} + params(filters));
        QCOMPARE(a.code(), code);
        QVERIFY(!a.json.contains("data"));
    }

    // The note column is the meter's note read back afterwards: unchanged on every refusal.
    void renameDevice_data()
    {
        QTest::addColumn<QString>("caller");
        QTest::addColumn<QString>("filters");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("note");  // of the meter "Ванная" afterwards

        QTest::newRow("renamed") << "boris" << "DevId={Ванная}&Name=Ванная комната" << 0 << "Ванная комната";
        // An empty Name is accepted and stored as empty text; renameDevice checks it is not NULL.
        QTest::newRow("emptied") << "boris" << "DevId={Ванная}&Name=" << 0 << "";
        QTest::newRow("no Name") << "boris" << "DevId={Ванная}" << 234 << "Ванная";
        // Names that are too long, or that contain a double hyphen, a single quote or a dollar
        // sign, are all refused with 322, and the note stays unchanged.
        QTest::newRow("201 characters") << "boris" << "DevId={Ванная}&Name=" + QString(201, 'n') << 322 << "Ванная";
        QTest::newRow("double hyphen") << "boris" << "DevId={Ванная}&Name=a--b" << 322 << "Ванная";
        QTest::newRow("a quote is refused") << "boris" << "DevId={Ванная}&Name=it's" << 322 << "Ванная";
        QTest::newRow("dollar quotes are refused") << "boris" << "DevId={Ванная}&Name=$sdfg$x" << 322 << "Ванная";
        // Without DevId the code is 110, while a malformed DevId gets 177.
        QTest::newRow("no DevId") << "boris" << "Name=x" << 110 << "Ванная";
        QTest::newRow("DevId x") << "boris" << "DevId=x&Name=x" << 177 << "Ванная";
        QTest::newRow("DevId past 32 bits") << "boris" << "DevId=2147483648&Name=x" << 177 << "Ванная";
        // anna renaming boris's meter gets 246, the same code renameMasterDevice expects.
        QTest::newRow("another's device") << "anna" << "DevId={Ванная}&Name=x" << 246 << "Ванная";
    }
    void renameDevice()
    {
        QFETCH(QString, caller);
        QFETCH(QString, filters);
        QFETCH(int, code);
        QFETCH(QString, note);
        // Resets the note before each row, so no row depends on what the one before it stored.
        QVERIFY(TestDb::exec(db(), "UPDATE \"DeviceTable\" SET \"Note\"='Ванная' WHERE \"Id\"=?", {ids.value("Ванная")}));
        const Answer a = ask(caller, Params{{"CMD", "Upd_DeviceName"}} + params(filters));
        QCOMPARE(a.code(), code);
        QCOMPARE(a.type(), code == 0 ? QStringLiteral("OK") : QStringLiteral("ERROR"));
        QVERIFY(!a.json.contains("data"));
        // coalesce turns NULL into "<null>", so the "emptied" row proves the stored name is empty
        // text rather than NULL.
        QCOMPARE(TestDb::scalar(db(), "SELECT coalesce(\"Note\", '<null>') FROM \"DeviceTable\" WHERE \"Id\"=?",
                                {ids.value("Ванная")})
                     .toString(),
                 note);
    }

    // An update that changes no row (the device gone since its check, here a
    // trigger that skips it) stored no name: it is no success.
    void renameChangesNoRow()
    {
        // A BEFORE ROW trigger that returns NULL makes PostgreSQL skip the row, so the program's
        // UPDATE changes no row.
        QVERIFY(TestDb::exec(db(), "CREATE FUNCTION skip_rename() RETURNS trigger LANGUAGE plpgsql AS "
                                   "$$BEGIN RETURN NULL; END$$"));
        QVERIFY(TestDb::exec(db(), "CREATE TRIGGER skip BEFORE UPDATE ON \"DeviceTable\" FOR EACH ROW "
                                   "EXECUTE FUNCTION skip_rename()"));
        const Answer a =
            ask("boris", {{"CMD", "Upd_DeviceName"}, {"DevId", QString::number(ids.value("Ванная"))}, {"Name", "x"}});
        // The trigger and function are dropped before any check, because a failing QCOMPARE
        // returns at once and would leave them in place for later slots.
        QVERIFY(TestDb::exec(db(), "DROP TRIGGER skip ON \"DeviceTable\""));
        QVERIFY(TestDb::exec(db(), "DROP FUNCTION skip_rename()"));
        QCOMPARE(a.code(), 246);
        QCOMPARE(a.type(), QStringLiteral("ERROR"));
    }

    // A master device is not the caller's to rename.
    void renameMasterDevice()
    {
        // anna owns the object the "Концентратор" is installed on, yet the rename is refused with
        // 246 because it is a master device.
        QCOMPARE(ask("anna", {{"CMD", "Upd_DeviceName"}, {"DevId", QString::number(ids.value("Концентратор"))}, {"Name", "x"}})
                     .code(),
                 246);
    }
};

// Runs the private slots in order of declaration, under a QCoreApplication.
QTEST_GUILESS_MAIN(TestCatalogue)
#include "tst_catalogue.moc"
