/*
 * Builds the subscriber program's test layouts, runs the program as a CGI process and parses its
 * answers, and inserts the database rows that subscriber tests rely on. SubscriberCgi::makeLayout
 * copies the built program into a directory tree and records its path under the layout name. Every
 * ask, askGet and start looks that path up by name, builds a CGI environment through CgiRun and
 * hands the output to answer(), which parses the JSON after the headers. SeedRows creates a
 * database with the current year's schema and fills it through TestDb, each helper answering the
 * new row's "Id" or -1 so that callers can feed one id into the next insert.
 */
#include "subscriber_env.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>

#include "builders.h"
#include "cgirun.h"
#include "foundation/crypto.h"
#include "metering/ostrel_global.h"
#include "server/http_ostrel_server.h"
#include "server/schema.h"
#include "testdb.h"
#include "testfiles.h"

// Written as key= into every layout's server.cnf and used by token(), so the tokens made here
// match the key in the layout's settings.
const QString SubscriberCgi::key = QStringLiteral("dravik");
// Every seeded subscriber's PasHash is the MD5 of this text, and token() takes it by default.
const QString SubscriberCgi::password = QStringLiteral("secret");

int SubscriberAnswer::code() const
{
    // -1 when the answer had no envelope or no errorCode, as when answer() found no end of the
    // headers.
    return json.value("info").toObject().value("errorCode").toInt(-1);
}

QString SubscriberAnswer::type() const
{
    return json.value("info").toObject().value("resultType").toString();
}

QJsonArray SubscriberAnswer::data() const
{
    return json.value("data").toArray();
}

QString SubscriberAnswer::dataText() const
{
    return QString::fromUtf8(QJsonDocument(data()).toJson(QJsonDocument::Compact));
}

bool SubscriberCgi::makeLayout(const QString &baseDir, const QString &name, const QString &db, int port)
{
    // The layout is two trees under base: app holds the program and app/cnf/ostrel.cnf, whose PATH
    // points at base/work, and work/cnf/server.cnf there holds the database settings. QFile::copy
    // does not overwrite, so a second call with the same name under the same baseDir fails here.
    const QString base = baseDir + QLatin1Char('/') + name;
    const QString bin = base + QStringLiteral("/app/bin/subscriber_api");
    QDir().mkpath(base + QStringLiteral("/app/bin"));
    if (!QFile::copy(CgiRun::built(QStringLiteral("subscriber_api/subscriber_api")), bin))
        return false;
    // The copy is made executable for owner, group and others so that CgiRun can launch it.
    QFile::setPermissions(bin, QFile::permissions(bin) | QFileDevice::ExeOwner | QFileDevice::ExeGroup
                                   | QFileDevice::ExeOther);
    // A port of 0 falls back to TestDb::programPort(), which is the pooler's port when
    // TESTDB_POOLED is set; the password stays empty and log and dbg are switched on.
    const QByteArray cnf = "[ostrel]\nserver=" + TestDb::programHost().toUtf8() + "\nport="
                           + QByteArray::number(port ? port : TestDb::programPort()) + "\ndb=" + db.toUtf8() + "\nuser="
                           + TestDb::user().toUtf8() + "\npassword=\nlog=true\ndbg=true\nkey=" + key.toUtf8()
                           + "\n";
    if (!TestFiles::write(base + QStringLiteral("/app/cnf/ostrel.cnf"), "[ostrel]\nPATH=" + base.toUtf8() + "/work\n")
        || !TestFiles::write(base + QStringLiteral("/work/cnf/server.cnf"), cnf))
        return false;
    // The path is recorded only after both files are written; asking for an unrecorded layout
    // looks up an empty program path.
    programs.insert(name, bin);
    return true;
}

SubscriberAnswer SubscriberCgi::ask(const QString &layout, const Params &params, const QString &zone) const
{
    return ask(layout, TestRequests::body(params), zone);
}

SubscriberAnswer SubscriberCgi::ask(const QString &layout, const Params &params, BodyForm form) const
{
    // This overload runs in the default zone of the RequestBody overload.
    return ask(layout, TestRequests::body(params, form));
}

SubscriberAnswer SubscriberCgi::ask(const QString &layout, const RequestBody &body, const QString &zone) const
{
    return answer(CgiRun::run(programs.value(layout), postEnv(body, zone), body.content));
}

SubscriberAnswer SubscriberCgi::askGet(const QString &layout, const Params &params) const
{
    // No body is passed; the parameters travel only in the query string.
    return answer(CgiRun::run(programs.value(layout),
                              CgiRun::getEnv("/subscriber_api", QString::fromLatin1(TestRequests::urlEncoded(params)))));
}

std::unique_ptr<QProcess> SubscriberCgi::start(const QString &layout, const RequestBody &body,
                                               const QString &zone) const
{
    return CgiRun::start(programs.value(layout), postEnv(body, zone), body.content);
}

QMap<QString, QString> SubscriberCgi::postEnv(const RequestBody &body, const QString &zone)
{
    // TZ is the only extra variable, so the program's local time follows `zone`.
    return CgiRun::postEnv("/subscriber_api", body.contentType, body.content, {{"TZ", zone}});
}

SubscriberAnswer SubscriberCgi::answer(const CgiResult &result)
{
    SubscriberAnswer a;
    a.raw = result.out;
    a.finished = result.finished;
    a.exitCode = result.exitCode;
    // The headers end at the first blank CRLF line: for "Content-Type:
    // application/json\r\n\r\n{...}" end is 30 and the JSON starts at 34. Without such a line json
    // stays an empty object, so code() answers -1.
    const int end = result.out.indexOf("\r\n\r\n");
    if (end >= 0)
        a.json = QJsonDocument::fromJson(result.out.mid(end + 4)).object();
    return a;
}

QString SubscriberCgi::token(const QString &login, const QString &pass)
{
    return TestRequests::token(login, pass, key);
}

Params SubscriberCgi::pairs(const QString &text)
{
    Params out;
    // Empty items from doubled or trailing '&' are skipped; each item is split at its first '='.
    for (const QString &item : text.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        const int eq = item.indexOf(QLatin1Char('='));
        out << qMakePair(item.left(eq), item.mid(eq + 1));
    }
    return out;
}

QString SeedRows::database(const QString &prefix, const std::function<bool(QSqlDatabase)> &seed)
{
    const QString name = TestDb::create(prefix);
    if (name.isEmpty())
        return name;
    // The connection name carries the database name so it does not collide with other open
    // connections.
    const QString connection = QStringLiteral("seed_") + name;
    bool ok = false;
    {
        // The handle lives in its own block so that no QSqlDatabase copy remains when
        // removeDatabase runs, which Qt needs in order to drop the connection.
        QSqlDatabase db = TestDb::open(name, connection);
        // Evaluation stops at the first failing step: seed runs only on an open database whose
        // schema check answered code 0.
        ok = db.isOpen() && ostrel::Schema::check(db, QDate::currentDate().year()).code == 0 && seed(db);
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
    return ok ? name : QString();
}

qint64 SeedRows::abonent(QSqlDatabase db, const QString &login, int status)
{
    return TestDb::insert(db,
                  "INSERT INTO \"AbonentTable\" (\"Name\", \"Login\", \"PasHash\", \"Mail\", \"Status\") "
                  "VALUES (?, ?, ?, ?, ?)",
                  {login, login, velk::Crypto::md5(SubscriberCgi::password), login + "@example.org", status});
}

qint64 SeedRows::address(QSqlDatabase db, int timeShiftMinutes, const QString &name)
{
    return TestDb::insert(db, "INSERT INTO \"AddressTable\" (\"Name\", \"TimeShift\") VALUES (?, ?)",
                  {name, timeShiftMinutes});
}

qint64 SeedRows::object(QSqlDatabase db, qint64 addressId, const QVariant &abonentId, const QString &name,
                        int objType)
{
    return TestDb::insert(db, "INSERT INTO \"ObjectTable\" (\"AddressId\", \"AbonentId\", \"Obj\", \"ObjType\") "
                      "VALUES (?, ?, ?, ?)",
                  {addressId, abonentId, name, objType});
}

qint64 SeedRows::model(QSqlDatabase db, const QString &manufacturer, const QString &name, int resCode,
                       int povInterval)
{
    // Each call adds a new manufacturer row, even when that name is already present.
    const qint64 manuf = TestDb::insert(db, "INSERT INTO \"ManufTable\" (\"Name\") VALUES (?)", {manufacturer});
    return TestDb::insert(db,
                  "INSERT INTO \"ModelTable\" (\"Name\", \"ManufId\", \"ResCode\", \"PovInterval\") "
                  "VALUES (?, ?, ?, ?)",
                  {name, manuf, resCode, povInterval});
}

qint64 SeedRows::device(QSqlDatabase db, int devType, qint64 objectId, int transKoef, int connectType,
                        int status, qint64 modelId, const QString &zavNum, const QString &note)
{
    // Eight decimal digits, one number per device.
    const QVariant next = TestDb::scalar(db, "SELECT 10000000 + count(*) FROM \"DeviceTable\"");
    // The number counts the existing rows: the first device gets 10000000 and the third 10000002.
    // ManId is always 'ABC' and Ver is always 1.
    const qint64 id = TestDb::insert(db,
                             "INSERT INTO \"DeviceTable\" (\"DevType\", \"ManId\", \"IdentNum\", \"Ver\", "
                             "\"ModelId\", \"Status\", \"ConnectType\", \"TransKoef\", \"ZavNum\", \"Note\") "
                             "VALUES (?, 'ABC', ?, 1, ?, ?, ?, ?, ?, ?)",
                             {devType, next, modelId, status, connectType, transKoef, zavNum, note});
    // The device is installed with the fixed date 2020-01-01 only when its insert succeeded; the
    // installation's own id is not returned.
    if (id > 0 && objectId > 0)
        install(db, id, objectId, QStringLiteral("2020-01-01"));
    return id;
}

qint64 SeedRows::install(QSqlDatabase db, qint64 deviceId, qint64 objectId, const QString &date)
{
    return TestDb::insert(db, "INSERT INTO \"InstallTable\" (\"DeviceId\", \"ObjectId\", \"DateInstall\") VALUES (?, ?, ?)",
                  {deviceId, objectId, date});
}

qint64 SeedRows::move(QSqlDatabase db, qint64 deviceId, qint64 objectId, const QString &date)
{
    // Every earlier installation row of the device is cleared first; if that update fails, no new
    // row is inserted.
    if (!TestDb::exec(db, "UPDATE \"InstallTable\" SET \"Actual\" = 0 WHERE \"DeviceId\" = ?", {deviceId}))
        return -1;
    return TestDb::insert(db, "INSERT INTO \"InstallTable\" (\"DeviceId\", \"ObjectId\", \"DateInstall\", \"Actual\") "
                              "VALUES (?, ?, ?, 1)",
                          {deviceId, objectId, date});
}

bool SeedRows::archive(QSqlDatabase db, qint64 deviceId, const QString &time, const QString &json,
                       const QString &jsonErr, const QString &recTime)
{
    // The year as written: "0999" names a table of its own.
    const QString year = time.left(4);
    // For example, time "2023-05-01 10:00:00" gives year "2023" and the first yearly table name
    // with its placeholder replaced by it.
    const QString table = QString(dbconst::yearTablesList.first()).replace(dbconst::yearPlaceholder, year);
    // The lookup tells a failed query apart from a missing table, and only a missing table is
    // created.
    const ostrel::Lookup exists = ostrel::Schema::tableExist(db, table);
    if (exists.isFailed())
        return false;
    if (exists.isMissing()) {
        const QString script = QString(ostrel::Schema::findScript(dbconst::sqlCreateTablesYearList,
                                                                  dbconst::yearTablesList.first()))
                                   .replace(dbconst::yearPlaceholder, year);
        // The statements run one by one without bound values, so TestDb::exec runs them unprepared
        // as DDL needs; the first failure aborts.
        for (const QString &statement : ostrel::Schema::splitScript(script))
            if (!TestDb::exec(db, statement))
                return false;
    }
    // The server casts the texts to timestamp and json. An empty recTime is bound as a null
    // string, so COALESCE falls back to the statement's time.
    return TestDb::insert(db,
                  QStringLiteral("INSERT INTO \"%1\" (\"DeviceId\", \"ArcDate\", \"JsonErr\", \"JsonVal\", \"RecDate\") "
                                 "VALUES (?, ?::timestamp, ?::json, ?::json, COALESCE(?::timestamp, statement_timestamp()))")
                      .arg(table),
                  {deviceId, time, jsonErr, json, recTime.isEmpty() ? QVariant(QVariant::String) : QVariant(recTime)})
           > 0;
}

bool SeedRows::archive(QSqlDatabase db, qint64 deviceId, const QList<QPair<QString, QString>> &rows)
{
    // Each row goes in with the default flags "[]" and the current storing time; the first failure
    // stops the rest.
    for (const auto &row : rows)
        if (!archive(db, deviceId, row.first, row.second))
            return false;
    // With no rows nothing is inserted, and the result only says whether deviceId is above 0.
    return deviceId > 0;
}

QString SeedRows::flags(const QString &text)
{
    QJsonArray out;
    // For example, "5,1,2; 7,0,0,x" gives two flag objects, the second with "fixed": true. Missing
    // fields read as 0, and errorCode passes through a 64-bit parse so codes above the int range
    // keep their value.
    for (const QString &item : text.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QStringList f = item.trimmed().split(QLatin1Char(','));
        ostrel::FlagStruct flag;
        flag.errorCode = quint32(f.value(0).toLongLong());
        flag.prefixNum = f.value(1).toInt();
        flag.postfixNum = f.value(2).toInt();
        QJsonObject o = ostrel::Ostrel::flagToJson(flag);
        if (f.size() > 3)
            o.insert(QStringLiteral("fixed"), true);
        out.append(o);
    }
    return QString::fromUtf8(QJsonDocument(out).toJson(QJsonDocument::Compact));
}

QString SeedRows::values(const QString &text)
{
    QVector<ostrel::ValueStruct> out;
    // A missing field gives 0, or an empty text for val; val keeps the field exactly as written.
    for (const QString &item : text.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QStringList f = item.trimmed().split(QLatin1Char(','));
        ostrel::ValueStruct v;
        v.titleId = quint16(f.value(0).toInt());
        v.edId = quint16(f.value(1).toInt());
        v.val = f.value(2);
        v.prefixNum = f.value(3).toInt();
        v.postfixNum = f.value(4).toInt();
        out << v;
    }
    return QString::fromUtf8(QJsonDocument(ostrel::Ostrel::valuesToJson(out)).toJson(QJsonDocument::Compact));
}
