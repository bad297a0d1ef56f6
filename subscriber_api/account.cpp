// Subscriber accounts: the caller's profile with its token, the registration of
// a subscriber with an address, one object and its devices, the profile and the
// password. Request texts reach the database only as bound values, and only
// as they were sent (valid UTF-8 without a NUL), but for a login or e-mail,
// read as logging in reads a login; a password only as its MD5.
#include "subscriber_api/api.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlRecord>
#include <QtEndian>

#include <algorithm>
#include <limits>

#include "foundation/convert.h"
#include "foundation/crypto.h"
#include "metering/ostrel_errors.h"

namespace abon {

using namespace ostrel;

namespace {

// A text parameter of the registration: the code when it is absent or empty
// (0: optional), the size of the column it is stored in (0: not stored as it
// is), the code of a text it cannot take (longer, or not as sent) and whether
// it is a login, read as a login is read.
struct TextParam
{
    const char *name;
    quint16 missingCode;
    int size;
    quint16 badCode;
    bool login = false;
};

// In the order they are checked; "objType" and "timeShift" come between the two.
const TextParam subscriberTexts[] = {
    {"name", ErrNoName, 100, ErrInvalidName},         // "AbonentTable"."Name"
    {"email", ErrNoEmail, 40, ErrInvalidMail, true},  // "Login" and "Mail"
    {"phone", 0, 15, ErrInvalidPhone},                // "Phone"
    {"password", ErrNoPassword, 0, ErrRequestRead},   // only its MD5 is stored
    {"address", ErrNoAddress, 100, ErrBadContent},    // "AddressTable"."Name"
    {"obj", ErrNoObj, 40, ErrBadContent},             // "ObjectTable"."Obj"
};
const TextParam addressTexts[] = {
    {"postIndex", 0, 10, ErrBadPostIndex},
    {"coordLat", 0, 20, ErrBadContent},
    {"coordLong", 0, 20, ErrBadContent},
};

// "DeviceTable" columns of a device entry.
const int zavNumSize = 20;
const int noteSize = 200;
const int maxIdentNum = 99999999;  // numeric(8,0)
const int maxByteField = 255;      // type and version are bytes of the radio address
const int maxManIdWord = 0x7FFF;   // three letters of five bits
const int maxObjType = 32767;      // smallint
const qint32 badTimeShift = -99999;
// Bounded work per request: one object carries at most this many devices.
const int maxDevices = 100;

// A profile column that "Upd_Abonent" may set: its validator and size, the
// code of a value it refuses, whether a present empty value sets the column's
// default (else it leaves the column alone) and whether it is a login, read as
// a login is read (blanks alone are then a refused value).
struct ProfileField
{
    const char *name;
    bool (*check)(const QString &, int);
    int size;
    quint16 code;
    bool emptyResets;
    bool login;
};
const ProfileField profileFields[] = {
    {"Name", &Api::checkName, 100, ErrInvalidName, false, false},
    {"Login", &Api::checkLogin, 40, ErrInvalidLogin, false, true},
    {"Mail", &Api::checkMail, 40, ErrInvalidMail, true, true},
    {"Phone", &Api::checkPhone, 15, ErrInvalidPhone, true, false},
};
const int passwordSize = 100;

// A text as bound: an absent one is the empty text, never NULL.
QString plain(const QString &text)
{
    return text.isNull() ? QStringLiteral("") : text;
}

// A login or e-mail parameter as logging in reads a login. A form part of
// blanks, which the frame reads as "1", is blanks: nobody typed that "1".
QString sentLogin(const ostrel::HttpOstrelServer &server, const QString &name)
{
    if (server.requestPostBlank.contains(name))
        return QStringLiteral("");
    return HttpOstrelServer::loginText(plain(server.requestParameter(name).toString()));
}

// Advisory-lock keys. A text key is the first 8 bytes of an MD5 over a kind
// tag and the text; a radio address is keyed as the device program keys it.
qint64 textLockKey(const char *kind, const QString &text)
{
    const QByteArray hash =
        QCryptographicHash::hash(QByteArray(kind) + '\0' + text.toUtf8(), QCryptographicHash::Md5);
    return qint64(qFromBigEndian<quint64>(hash.constData()));
}

qint64 loginLockKey(const QString &login)
{
    return textLockKey("login", login);
}

// A subscriber row that holds the text ("?" twice) as its e-mail or login:
// compared exactly, as logging in compares them. Registering or taking either
// is tested with it under the text's loginLockKey.
const char *const holdsLogin = "(\"Mail\"=?) OR (\"Login\"=?)";

// An UPDATE ... RETURNING "Id" of one row: its code when it failed, `noRow`
// when it changed none (the row went, or the caller has none), else 0.
quint16 updateRow(Database &db, const QString &sql, const QVariantList &values, quint16 noRow)
{
    return db.lookup(sql, values).code(noRow);
}

// One element of "devices" as read from the request.
struct DeviceEntry
{
    quint16 code = 0;  // its format error, answered when its turn comes
    QString name;
    QString manId;
    QString zavNum;
    int devType = -1;
    int identNum = -1;
    int ver = -1;
    int modelId = -1;
    qint64 existingId = -1;  // a stored, uninstalled device of this address
    int sameAs = -1;         // an earlier element of the same address
    qint64 deviceId = -1;
    qint64 installId = -1;

    // The lock key of the radio address: a concentrator's devadd of the same
    // address waits for this registration, and the other way round.
    qint64 lockKey() const
    {
        quint32 bcd = 0;
        wmbus::WMBus::identNumFromDecimal(identNum, bcd);
        wmbus::DevStruct dev;
        dev.identNum = bcd;
        dev.manId = wmbus::WMBus::manIdToWord(manId);
        dev.devType = quint8(devType);
        dev.version = quint8(ver);
        return wmbus::WMBus::addressKey(dev);
    }
    bool sameAddress(const DeviceEntry &o) const
    {
        return devType == o.devType && manId == o.manId && identNum == o.identNum && ver == o.ver;
    }
};

// An integer member of a JSON object (default -1) within 0..max, else `code`.
quint16 readNumber(const QJsonObject &o, const char *key, int max, quint16 code, int &out)
{
    out = o.value(QLatin1String(key)).toInt(-1);
    return out < 0 || out > max ? code : 0;
}

quint16 readDevice(const QJsonValue &item, DeviceEntry &d)
{
    if (!item.isObject())
        return ErrBadDeviceList;
    const QJsonObject o = item.toObject();
    d.name = plain(o.value(QStringLiteral("name")).toString());
    if (d.name.size() > noteSize || !velk::HttpServer::isCleanText(d.name))
        return ErrInvalidNote;
    if (quint16 code = readNumber(o, "devType", maxByteField, ErrBadDevType, d.devType))
        return code;
    const QJsonValue man = o.value(QStringLiteral("manId"));
    if (man.isString() && man.toString().size() == 3) {
        d.manId = man.toString();
    } else {
        const int word = man.toInt(-1);
        if (word > 0 && word <= maxManIdWord)
            d.manId = wmbus::WMBus::wordToManId(quint16(word));
    }
    if (!wmbus::WMBus::itsCorrectManId(d.manId))
        return ErrBadManId;
    if (quint16 code = readNumber(o, "identNum", maxIdentNum, ErrBadWmbId, d.identNum))
        return code;
    if (quint16 code = readNumber(o, "ver", maxByteField, ErrBadWmbVer, d.ver))
        return code;
    const QJsonValue zav = o.value(QStringLiteral("zavNum"));
    d.zavNum = zav.isString() ? plain(zav.toString()) : QString::number(d.identNum);
    if (d.zavNum.size() > zavNumSize || !velk::HttpServer::isCleanText(d.zavNum))
        return ErrBadDeviceList;
    return readNumber(o, "modelId", std::numeric_limits<int>::max(), ErrBadId, d.modelId);
}

// A registration as read from the request, checked in order before anything
// is looked up.
struct Registration
{
    QMap<QString, QString> text;  // of subscriberTexts and addressTexts, by name
    QString password;             // trimmed
    qint32 objType = 0;
    qint32 timeShift = 0;
    // Entries up to the first malformed one; its code is answered in its turn,
    // after the stored state of the entries before it was examined.
    QVector<DeviceEntry> devices;

    QString value(const char *name) const { return text.value(QLatin1String(name)); }
};

quint16 readTexts(const ostrel::HttpOstrelServer &server, const TextParam *first, const TextParam *last,
                  QMap<QString, QString> &text)
{
    for (const TextParam *p = first; p != last; ++p) {
        const QString name = QLatin1String(p->name);
        const QString value = p->login ? sentLogin(server, name) : plain(server.requestParameter(name).toString());
        if (p->missingCode && value.isEmpty())
            return p->missingCode;
        if ((p->size && value.size() > p->size) || server.requestParameterMalformed(name))
            return p->badCode;
        text.insert(name, value);
    }
    return 0;
}

// "devices" is JSON text; a JSON body may carry the array itself. The code of
// the first entry, or of the list.
quint16 readDevices(const ostrel::HttpOstrelServer &server, QVector<DeviceEntry> &devices)
{
    QJsonArray items;
    const QJsonValue jsonDevices = server.requestJsonParameter(QStringLiteral("devices"));
    if (jsonDevices.isArray()) {
        items = jsonDevices.toArray();
    } else {
        const QString devicesText = server.requestParameter(QStringLiteral("devices")).toString();
        if (devicesText.isEmpty())
            return ErrNoDevicesParam;
        if (server.requestParameterMalformed(QStringLiteral("devices")))
            return ErrBadDeviceList;
        const QJsonDocument doc = QJsonDocument::fromJson(devicesText.toUtf8());
        if (!doc.isArray())
            return ErrBadDeviceList;
        items = doc.array();
    }
    if (items.isEmpty() || items.size() > maxDevices)
        return ErrBadDeviceList;
    for (const QJsonValue &item : items) {
        DeviceEntry d;
        d.code = readDevice(item, d);
        devices.append(d);
        if (d.code != 0)
            break;
    }
    return devices.first().code;
}

quint16 readRegistration(const ostrel::HttpOstrelServer &server, Registration &reg)
{
    if (quint16 code = readTexts(server, std::begin(subscriberTexts), std::end(subscriberTexts), reg.text))
        return code;
    if (!HttpOstrelServer::fitsToken(reg.value("email")))
        return ErrInvalidMail;
    // Logging in hashes the trimmed password: stored any other way, the
    // subscriber could never log in.
    reg.password = reg.value("password").trimmed();
    if (reg.password.isEmpty())
        return ErrNoPassword;
    const QString objTypeText = server.requestParameter(QStringLiteral("objType")).toString();
    if (objTypeText.isEmpty())
        return ErrNoObjType;
    reg.objType = velk::Convert::strToIntDef<qint32>(objTypeText, -1);
    if (reg.objType < 0 || reg.objType > maxObjType)
        return ErrBadObjType;
    const QString shiftText = server.requestParameter(QStringLiteral("timeShift")).toString();
    reg.timeShift = shiftText.isEmpty() ? 0 : velk::Convert::strToIntDef<qint32>(shiftText, badTimeShift);
    if (reg.timeShift == badTimeShift)
        return ErrBadTimeShift;
    if (quint16 code = readTexts(server, std::begin(addressTexts), std::end(addressTexts), reg.text))
        return code;
    return readDevices(server, reg.devices);
}

// The locks of the e-mail, the address and every radio address.
QVector<qint64> lockKeys(const Registration &reg)
{
    QVector<qint64> keys{loginLockKey(reg.value("email")), textLockKey("address", reg.value("address"))};
    for (const DeviceEntry &d : reg.devices)
        if (d.code == 0)
            keys.append(d.lockKey());
    return keys;
}

// Every entry in turn: its code, a device of its address installed already,
// or a model that is not there ends the registration. An address met before
// is registered once, as its first entry; a stored device without an
// installation is taken over.
quint16 checkDevices(ostrel::HttpOstrelServer &server, QVector<DeviceEntry> &devices)
{
    for (int i = 0; i < devices.size(); ++i) {
        DeviceEntry &d = devices[i];
        if (d.code != 0)
            return d.code;
        for (int j = 0; j < i && d.sameAs < 0; ++j)
            if (devices[j].sameAs < 0 && d.sameAddress(devices[j]))
                d.sameAs = j;
        if (d.sameAs >= 0)
            continue;
        quint16 c = server.getIdFromTableWhere(
            QStringLiteral("DeviceTable"),
            QStringLiteral("(\"DevType\"=?) and (\"ManId\"=?) and (\"IdentNum\"=?) AND (\"Ver\"=?)"),
            {d.devType, d.manId, d.identNum, d.ver}, d.existingId);
        if (c != 0)
            return c;
        if (d.existingId >= 1) {
            qint64 installId = -1;
            c = server.getIdFromTableWhere(QStringLiteral("InstallTable"), QStringLiteral("\"DeviceId\"=?"),
                                           {d.existingId}, installId);
            if (c != 0)
                return c;
            if (installId >= 0)
                return ErrDeviceDuplicate;
        }
        qint64 modelRow = -1;
        c = server.getIdFromTableWhere(QStringLiteral("ModelTable"), QStringLiteral("\"Id\"=?"), {d.modelId},
                                       modelRow);
        if (c != 0)
            return c;
        if (modelRow < 0)
            return ErrModelNotFound;
    }
    return 0;
}

// A statement that returns the new row's "Id".
quint16 insertRow(ostrel::HttpOstrelServer &server, const char *sql, const QVariantList &values, qint64 &id)
{
    QSqlQuery q(server.database());
    const quint16 failed = server.db().exec(QLatin1String(sql), values, &q);
    return failed != 0 ? failed : Database::rowId(q, id);
}

// The row found by `where`, or one inserted by `sql`: a row found answers
// `foundCode`, or, when that is 0, is taken as it is.
quint16 findOrInsert(ostrel::HttpOstrelServer &server, const QString &table, const QString &where,
                     const QVariantList &whereValues, quint16 foundCode, const char *sql, const QVariantList &values,
                     qint64 &id)
{
    qint64 found = -1;
    const quint16 c = server.getIdFromTableWhere(table, where, whereValues, found);
    if (c != 0)
        return c;
    if (found < 0)
        return insertRow(server, sql, values, id);
    if (foundCode == 0)
        id = found;
    return foundCode;
}

// The subscriber, unless one has the e-mail as its mail or login.
quint16 insertSubscriber(ostrel::HttpOstrelServer &server, const Registration &reg, qint64 &abonentId)
{
    const QString email = reg.value("email");
    // The password as sent never reaches the database: a failed statement's
    // text would carry it into the logs. Its MD5 is the one md5() gives there.
    return findOrInsert(server, QStringLiteral("AbonentTable"), QLatin1String(holdsLogin), {email, email},
                        ErrAbonentExists,
                        "insert into \"AbonentTable\" (\"Name\", \"Login\", \"Mail\", \"PasHash\", \"Phone\", "
                        "\"Status\") values (?, ?, ?, ?, ?, 1) returning \"Id\";",
                        {reg.value("name"), email, email, velk::Crypto::md5(reg.password), reg.value("phone")},
                        abonentId);
}

// The address of that name, made when there is none.
quint16 insertAddress(ostrel::HttpOstrelServer &server, const Registration &reg, qint64 &addressId)
{
    const QString name = reg.value("address");
    return findOrInsert(server, QStringLiteral("AddressTable"), QStringLiteral("\"Name\"=?"), {name}, 0,
                        "insert into \"AddressTable\" (\"Name\", \"PostIndex\", \"CoordLat\", \"CoordLong\", "
                        "\"TimeShift\") values (?, ?, ?, ?, ?) returning \"Id\";",
                        {name, reg.value("postIndex"), reg.value("coordLat"), reg.value("coordLong"), reg.timeShift},
                        addressId);
}

// The object, unless the address has one of that name and type.
quint16 insertObject(ostrel::HttpOstrelServer &server, const Registration &reg, qint64 addressId, qint64 abonentId,
                     qint64 &objectId)
{
    const QString obj = reg.value("obj");
    return findOrInsert(server, QStringLiteral("ObjectTable"),
                        QStringLiteral("(\"Obj\"=?) AND (\"AddressId\"=?) AND (\"ObjType\"=?)"),
                        {obj, addressId, reg.objType}, ErrObjectExists,
                        "insert into \"ObjectTable\" (\"Obj\", \"ObjType\", \"AddressId\", \"AbonentId\") values "
                        "(?, ?, ?, ?) returning \"Id\";",
                        {obj, reg.objType, addressId, abonentId}, objectId);
}

// Each address once: a taken-over device updated, a new one inserted, and
// installed on the object today.
quint16 insertDevices(ostrel::HttpOstrelServer &server, QVector<DeviceEntry> &devices, qint64 objectId)
{
    const QString today = QDateTime::currentDateTimeUtc().date().toString(QStringLiteral("yyyy-MM-dd"));
    for (DeviceEntry &d : devices) {
        if (d.sameAs >= 0)
            continue;
        quint16 c = 0;
        if (d.existingId >= 1) {
            d.deviceId = d.existingId;
            // A device deleted since it was looked up is not installed as a ghost.
            c = updateRow(server.db(),
                          QStringLiteral("update \"DeviceTable\" set \"ZavNum\"=?, \"ModelId\"=?, \"Status\"=0, "
                                         "\"Note\"=? where \"Id\"=? returning \"Id\";"),
                          {d.zavNum, d.modelId, d.name, d.existingId}, ErrDeviceNotFound);
        } else {
            c = insertRow(server,
                          "insert into \"DeviceTable\" (\"DevType\", \"ManId\", \"IdentNum\", \"Ver\", \"ZavNum\", "
                          "\"ModelId\", \"Status\", \"Note\") values (?, ?, ?, ?, ?, ?, 0, ?) returning \"Id\";",
                          {d.devType, d.manId, d.identNum, d.ver, d.zavNum, d.modelId, d.name}, d.deviceId);
        }
        if (c != 0)
            return c;
        c = insertRow(server,
                      "insert into \"InstallTable\" (\"DeviceId\", \"ObjectId\", \"DateInstall\", \"Actual\") values "
                      "(?, ?, ?::date, 1) returning \"Id\";",
                      {d.deviceId, objectId, today}, d.installId);
        if (c != 0)
            return c;
    }
    return 0;
}

// The columns "Upd_Abonent" sets, by name: a null value sets the column's
// default. 0, or the code of the first value refused.
quint16 readProfile(ostrel::HttpOstrelServer &server, QMap<QString, QVariant> &assign)
{
    for (const ProfileField &f : profileFields) {
        const QString name = QLatin1String(f.name);
        const QVariant param = server.requestParameter(name);
        const QString sent = param.toString();
        if (sent.isEmpty()) {
            if (f.emptyResets && param.isValid())
                assign.insert(name, QVariant());
            continue;
        }
        const QString value = f.login ? sentLogin(server, name) : sent;
        if (value.isEmpty() || !f.check(value, f.size) || server.requestParameterMalformed(name)) {
            emit server.toLog(velk::LogErr, Api::tr("Ошибка формата ") + name + QStringLiteral(": ") + sent);
            return f.code;
        }
        assign.insert(name, value);
    }
    return 0;
}

// The SET list of `assign`: a value bound (appended to `values`), a null one
// the column's default.
QString assignments(const QMap<QString, QVariant> &assign, QVariantList &values)
{
    QString set;
    for (auto it = assign.cbegin(); it != assign.cend(); ++it) {
        if (!set.isEmpty())
            set += QStringLiteral(", ");
        set += QLatin1Char('"') + it.key() + QLatin1Char('"');
        if (it.value().isNull()) {
            set += QStringLiteral(" = DEFAULT");
        } else {
            set += QStringLiteral(" = ?");
            values.append(it.value());
        }
    }
    return set;
}
} // namespace

bool Api::cmd_Get_AbonentData()
{
    QJsonObject o;
    o.insert(QStringLiteral("id"), double(server->callerId()));
    o.insert(QStringLiteral("login"), server->user.login);
    o.insert(QStringLiteral("name"), server->user.name);
    o.insert(QStringLiteral("mail"), server->user.mail);
    o.insert(QStringLiteral("phone"), server->user.phone);
    o.insert(QStringLiteral("authToken"), server->user.token);
    server->responseData = QJsonArray{o};
    server->setErrorCode(0);
    return true;
}

bool Api::cmd_Add_Abonent_Extended()
{
    Registration reg;
    quint16 code = readRegistration(*server, reg);
    qint64 abonentId = -1;
    qint64 addressId = -1;
    qint64 objectId = -1;
    // One transaction under the locks of the e-mail, the address and every radio address.
    if (code == 0)
        code = server->db().lockedTransaction(
            lockKeys(reg), {[&] { return checkDevices(*server, reg.devices); },
                            [&] { return insertSubscriber(*server, reg, abonentId); },
                            [&] { return insertAddress(*server, reg, addressId); },
                            [&] { return insertObject(*server, reg, addressId, abonentId, objectId); },
                            [&] { return insertDevices(*server, reg.devices, objectId); }});
    if (code != 0) {
        server->setErrorCode(code);
        return false;
    }

    QJsonArray installed;
    for (const DeviceEntry &d : reg.devices) {
        const DeviceEntry &stored = d.sameAs >= 0 ? reg.devices.at(d.sameAs) : d;
        installed.append(QJsonObject{{QStringLiteral("deviceId"), double(stored.deviceId)},
                                     {QStringLiteral("installId"), double(stored.installId)}});
    }
    server->responseData = QJsonArray{QJsonObject{{QStringLiteral("abonentId"), double(abonentId)},
                                                  {QStringLiteral("addressId"), double(addressId)},
                                                  {QStringLiteral("objectId"), double(objectId)},
                                                  {QStringLiteral("devices"), installed}}};
    server->setErrorCode(0);
    return true;
}

bool Api::cmd_Upd_Abonent()
{
    QMap<QString, QVariant> assign;
    if (const quint16 code = readProfile(*server, assign)) {
        server->setErrorCode(code);
        return false;
    }
    if (assign.isEmpty()) {
        server->setErrorCode(0);
        return true;
    }
    QVariantList values;
    const QString set = assignments(assign, values);
    values.append(server->callerId());

    // A new login or e-mail, each a login a subscriber logs in with: no other
    // subscriber may hold it as either.
    QStringList logins;
    for (const char *column : {"Login", "Mail"}) {
        const QString text = assign.value(QLatin1String(column)).toString();
        if (!text.isEmpty() && !logins.contains(text))
            logins << text;
    }
    QVector<qint64> keys;
    for (const QString &login : logins)
        keys << loginLockKey(login);

    Database &db = server->db();
    const Database::Step checkFree = [&]() -> quint16 {
        for (const QString &login : logins) {
            qint64 other = -1;
            const quint16 c = server->getIdFromTableWhere(
                QStringLiteral("AbonentTable"),
                QLatin1Char('(') + QLatin1String(holdsLogin) + QStringLiteral(") AND (\"Id\"<>?)"),
                {login, login, server->callerId()}, other);
            if (c != 0)
                return c;
            if (other >= 0) {
                emit server->toLog(velk::LogErr, tr("Логин : ") + login + tr(" существует в таблице"));
                return ErrAbonentExists;
            }
        }
        return 0;
    };
    const Database::Step update = [&] {
        return updateRow(db,
                         QStringLiteral(" UPDATE \"AbonentTable\"  SET ") + set
                             + QStringLiteral(" WHERE \"Id\" = ? RETURNING \"Id\";"),
                         values, ErrAbonentNotFound);
    };
    // Tested and set under the locks of the texts, which a registration of
    // one of them takes too: of requests for one text at once, one gets it.
    const quint16 code = keys.isEmpty() ? update() : db.lockedTransaction(keys, {checkFree, update});
    if (code != 0) {
        server->setErrorCode(code == ErrQueryFailed ? quint16(ErrAbonentQuery) : code);
        return false;
    }
    server->setErrorCode(0);
    return true;
}

bool Api::cmd_Upd_AbonentPass()
{
    // Absent, empty or blanks alone: no password, as when logging in. Stored,
    // the hash of the empty text would let any blank open the account.
    const QString password = server->requestParameter(QStringLiteral("Password")).toString();
    if (password.trimmed().isEmpty()) {
        server->setErrorCode(ErrNoPassword);
        return false;
    }
    if (!checkPassword(password, passwordSize) || server->requestParameterMalformed(QStringLiteral("Password"))) {
        server->setErrorCode(ErrInvalidPassword);
        return false;
    }
    // Only the MD5 reaches the database (see the registration). The root
    // user has no row to change.
    const quint16 code = updateRow(
        server->db(), QStringLiteral(" UPDATE \"AbonentTable\"  SET \"PasHash\"=? WHERE \"Id\" = ? RETURNING \"Id\";"),
        {velk::Crypto::md5(password), server->callerId()}, ErrAbonentNotFound);
    if (code != 0) {
        server->setErrorCode(code == ErrQueryFailed ? quint16(ErrAbonentQuery) : code);
        return false;
    }
    server->setErrorCode(0);
    return true;
}

} // namespace abon
