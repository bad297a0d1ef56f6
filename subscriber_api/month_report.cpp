// "Get_ObjectsValue": the month report of one of the caller's objects. A
// report month ends on a report day (the 25th unless asked otherwise); every
// active device of the object answers the last reading of that month and its
// consumption since the last reading of the month before.
#include "subscriber_api/api.h"

#include <QJsonObject>
#include <QSqlRecord>

#include <limits>

#include "foundation/convert.h"
#include "server/caller_check.h"

namespace abon {

namespace {

// The LEFT JOIN keeps an object whose address row is missing; its TimeShift is then NULL and reads
// as 0. LicName is the account with the lowest Id, or NULL when the object has none.
const char *const objectSql =
    "SELECT o.\"Id\", o.\"AddressId\", o.\"ObjType\", o.\"Obj\", a.\"Name\" AS \"Address\", a.\"TimeShift\", "
    "o.\"AbonentId\", (SELECT l.\"Name\" FROM \"LicAccountTable\" l WHERE l.\"ObjectId\" = o.\"Id\" "
    "ORDER BY l.\"Id\" LIMIT 1) AS \"LicName\" "
    "FROM \"ObjectTable\" o LEFT JOIN \"AddressTable\" a ON o.\"AddressId\" = a.\"Id\" WHERE o.\"Id\" = ?;";

// The devices whose current installation is on the object, one row each
// whatever their verification rows; the last verification is the one answered.
// A device moved to another object is that object's alone.
const QString &devicesSql()
{
    // Built once, on the first call. The MAX subquery keeps one row per device however many
    // verifications it has. Only devices with ConnectType other than 1 and Status 0 are read, at
    // most 100 of them, in ascending id.
    static const QString sql = QStringLiteral(
               "SELECT d.\"Id\" AS \"devId\", d.\"ZavNum\", d.\"ModelId\", m.\"Name\" AS \"ModelName\", "
               "m.\"ManufId\", f.\"Name\" AS \"ManufName\", m.\"ResCode\", d.\"TransKoef\", m.\"PovInterval\", "
               "(SELECT MAX(p.\"DatePov\") FROM \"PoverkaTable\" p WHERE p.\"DeviceId\" = d.\"Id\") AS \"DatePov\", "
               "i.\"DateInstall\", d.\"Note\" "
               "FROM \"InstallTable\" i JOIN \"DeviceTable\" d ON d.\"Id\" = i.\"DeviceId\" "
               "LEFT JOIN \"ModelTable\" m ON d.\"ModelId\" = m.\"Id\" "
               "LEFT JOIN \"ManufTable\" f ON m.\"ManufId\" = f.\"Id\" "
               "WHERE i.\"ObjectId\" = ? AND ")
           + ostrel::CurrentInstall::condition("i")
           + QStringLiteral(" AND d.\"ConnectType\" <> 1 AND d.\"Status\" = 0 ORDER BY d.\"Id\" ASC LIMIT 100;");
    return sql;
}

// The bound, in seconds, of an address's shift: 12 hours either way.
const int maxShiftSec = 43200;
// The most months a report can go back through the Month parameter.
const int maxMonthsBack = 60;
// Each window reads one row per device, and at most 100 devices are read, so 240 rows hold every
// device's reading.
const int rowsPerWindow = 240;
const int defaultReportDay = 25;

// A whole number of the request ("0x" hex too); false when it is none.
bool intParameter(const QVariant &value, qint64 &out)
{
    // The smallest qint64 marks failure, so that value sent as text is refused too.
    const qint64 none = std::numeric_limits<qint64>::min();
    out = velk::Convert::strToIntDef<qint64>(value.toString(), none);
    return out != none;
}

QString dateText(const QDate &d)
{
    return d.toString(QStringLiteral("yyyy-MM-dd"));
}

QJsonObject deviceObject(const ostrel::HttpOstrelServer &frame, const DevListStrct &device)
{
    const ValDatStrct empty;
    // After the three window reads, records hold the last reading of the previous month first and
    // the last reading of the report month last; a device without records answers empty values.
    const ValDatStrct &first = device.records.isEmpty() ? empty : device.records.first();
    const ValDatStrct &last = device.records.isEmpty() ? empty : device.records.last();
    // Every quantity but an instantaneous one, with its consumption since the first record.
    const QJsonArray values = Api::reportValues(frame, last.values, first.values, device.dev.devType);
    QJsonObject o;
    o.insert(QStringLiteral("devId"), double(device.devId));
    o.insert(QStringLiteral("zavNum"), device.zavNum);
    o.insert(QStringLiteral("modelName"), device.modelName);
    o.insert(QStringLiteral("resName"), device.resName);
    if (!device.datePov.isEmpty())
        o.insert(QStringLiteral("datePov"), device.datePov);
    o.insert(QStringLiteral("devName"), device.devName);
    // A device with no reading in any window answers an empty date.
    o.insert(QStringLiteral("dateValues"), last.date.isValid() ? dateText(last.date.date()) : QString());
    o.insert(QStringLiteral("values"), values);
    return o;
}

} // namespace

quint16 Api::fillObjects(QSqlQuery &q, qint64 objectId, ObjDevListStrct &obj, bool &found)
{
    q.clear();
    const ostrel::Lookup object = server->db().lookup(QLatin1String(objectSql), {objectId});
    found = object.isFound();
    // A missing object is not an error here: the callers test `found`, and only a failed lookup
    // returns its code.
    if (!found)
        return object.code(ostrel::ErrOk);
    const QSqlRecord &row = object.row();
    obj.objectId = row.value(QStringLiteral("Id")).toLongLong();
    const QVariant abonent = row.value(QStringLiteral("AbonentId"));
    // A NULL owner becomes -1, which cmd_Get_ObjectsValue answers as ErrAbonentNotFound.
    obj.abonentId = abonent.isNull() ? -1 : abonent.toLongLong();
    obj.objName = row.value(QStringLiteral("Obj")).toString();
    // TimeShift is stored in minutes. For example, 900 minutes gives 54000 s, which is bounded to
    // 43200.
    const qint64 shift = row.value(QStringLiteral("TimeShift")).toLongLong() * 60;
    obj.timeShiftSec = int(qBound<qint64>(-maxShiftSec, shift, maxShiftSec));
    obj.addressId = row.value(QStringLiteral("AddressId")).toLongLong();
    obj.addressName = row.value(QStringLiteral("Address")).toString();
    obj.objType = quint16(row.value(QStringLiteral("ObjType")).toUInt());
    obj.objTypeName = ostrel::Ostrel::getObjTypeText(obj.objType);
    obj.licName = row.value(QStringLiteral("LicName")).toString();
    return ostrel::ErrOk;
}

quint16 Api::fillDevice(QSqlQuery &q, qint64 objectId, QMap<qint64, DevListStrct> &devices, bool useRatio)
{
    q.clear();
    if (server->db().exec(devicesSql(), {objectId}, &q) != 0)
        return ostrel::ErrQueryFailed;
    while (q.next()) {
        DevListStrct d;
        d.devId = q.value(QStringLiteral("devId")).toLongLong();
        // A device already in the map keeps its entry, so the first row read for a device wins.
        if (devices.contains(d.devId))
            continue;
        d.dateInstall = dateText(q.value(QStringLiteral("DateInstall")).toDate());
        d.manufId = q.value(QStringLiteral("ManufId")).toInt();
        d.manufName = q.value(QStringLiteral("ManufName")).toString();
        d.modelId = q.value(QStringLiteral("ModelId")).toInt();
        d.modelName = q.value(QStringLiteral("ModelName")).toString();
        d.devName = q.value(QStringLiteral("Note")).toString();
        d.povInterval = quint16(q.value(QStringLiteral("PovInterval")).toUInt());
        const QVariant datePov = q.value(QStringLiteral("DatePov"));
        d.datePov = datePov.isNull() ? QString() : dateText(datePov.toDate());
        d.resCode = quint16(q.value(QStringLiteral("ResCode")).toUInt());
        d.resName = ostrel::Ostrel::getResCodeText(d.resCode);
        d.zavNum = q.value(QStringLiteral("ZavNum")).toString();
        bool isNumber = false;
        // A ratio that is not a number (such as NULL) or not asked for becomes 1.
        const int koef = q.value(QStringLiteral("TransKoef")).toInt(&isNumber);
        d.transKoef = useRatio && isNumber ? koef : 1;
        const quint16 code = server->getDeviceWMBusData(d.devId, d.dev);
        // A failed device query stops the whole report, while any other failure leaves out only
        // this device.
        if (code == ostrel::ErrDeviceQuery)
            return code;
        if (code != 0) {
            // Only this device is left out of the report, not the ones after it.
            emit server->toLog(velk::LogErr, tr("Адрес прибора не прочитан, Id: ") + QString::number(d.devId));
            continue;
        }
        devices.insert(d.devId, d);
    }
    q.clear();
    return ostrel::ErrOk;
}

quint16 Api::getVelueMaxBetvin(QSqlQuery &q, const QMap<int, QString> &tables, const QDateTime &from,
                               const QDateTime &to, ObjDevListStrct &obj, int limit)
{
    // The newest reading of each device in the window.
    return windowEdge(q, tables, from, to, obj, true, limit);
}

quint16 Api::getVelueMinBetvin(QSqlQuery &q, const QMap<int, QString> &tables, const QDateTime &from,
                               const QDateTime &to, ObjDevListStrct &obj, int limit)
{
    // The oldest reading of each device in the window.
    return windowEdge(q, tables, from, to, obj, false, limit);
}

quint16 Api::windowEdge(QSqlQuery &q, const QMap<int, QString> &tables, const QDateTime &from,
                        const QDateTime &to, ObjDevListStrct &obj, bool last, int limit)
{
    // Only the yearly tables the window touches and the database has are read; when there are
    // none, windowRows returns 0 with no rows.
    QStringList names;
    for (int year : windowYears(from, to, obj.timeShiftSec))
        if (tables.contains(year))
            names << tables.value(year);
    // With no slot unit every row has a NULL slot, so DISTINCT ON keeps one reading per device:
    // the newest when `last` is set, else the oldest.
    quint16 code = windowRows(q, names, obj.devices.keys().toVector(), from, to, obj.timeShiftSec, nullptr, last,
                              limit);
    QMap<qint64, ValDatStrct> rows;
    while (code == 0 && q.next()) {
        const qint64 id = q.value(QStringLiteral("DeviceId")).toLongLong();
        const auto device = obj.devices.constFind(id);
        // A row of a device not in the report is skipped.
        if (device == obj.devices.constEnd())
            continue;
        ValDatStrct rec;
        code = parsValDatStrct(q, rec);
        // A reading that cannot be parsed stops the window before any record is appended, so no
        // device gets a record from this call.
        if (code != 0)
            break;
        // A value that cannot be given in the unit asked for stays as stored
        // (logged), and so do the values after it; the report goes on.
        normVelue(rec, device->dev, device->transKoef);
        // Stored times are UTC; the report shows the object's own time.
        rec.date = rec.date.addSecs(obj.timeShiftSec);
        rows.insert(id, rec);
    }
    if (code != 0)
        return code;
    // A device without a reading here repeats its first record (or an empty one).
    for (auto device = obj.devices.begin(); device != obj.devices.end(); ++device) {
        if (rows.contains(device.key()))
            device->records << rows.value(device.key());
        else
            device->records << (device->records.isEmpty() ? ValDatStrct() : device->records.first());
    }
    return ostrel::ErrOk;
}

bool Api::cmd_Get_ObjectsValue()
{
    qint64 objectId = -1;
    if (const quint16 code =
            readId(server->requestParameter(QStringLiteral("ObjectId")).toString(), ostrel::ErrNoObjectId, objectId)) {
        server->setErrorCode(code);
        return false;
    }
    // Only exactly "1" asks for the transformer ratios.
    const bool withRatio = server->requestParameter(QStringLiteral("TransKoef")).toString() == QLatin1String("1");

    QSqlQuery q(server->database());
    ObjDevListStrct obj;
    bool found = false;
    quint16 code = fillObjects(q, objectId, obj, found);
    // An object that does not exist is refused as another subscriber's is.
    if (code == 0 && (!found || (obj.abonentId >= 0 && obj.abonentId != server->callerId())))
        code = ostrel::ErrCommandDenied;
    else if (code == 0 && obj.abonentId < 0)
        code = ostrel::ErrAbonentNotFound;
    if (code == 0)
        code = fillDevice(q, objectId, obj.devices, withRatio);
    if (code != 0) {
        server->setErrorCode(code);
        return false;
    }

    // The report day, in the object's own time.
    const QDateTime now = QDateTime::currentDateTimeUtc().addSecs(obj.timeShiftSec);
    const QString dateParam = server->requestParameter(QStringLiteral("Date")).toString();
    // Without Date the report day is the 25th of the current month in object time; a given Date
    // must be exactly yyyy-MM-dd.
    QDate day = dateParam.isEmpty() ? QDate(now.date().year(), now.date().month(), defaultReportDay)
                                    : QDate::fromString(dateParam, QStringLiteral("yyyy-MM-dd"));
    if (!day.isValid()) {
        server->setErrorCode(ostrel::ErrBadDate);
        return false;
    }
    if (QDateTime(day, QTime(0, 0), Qt::UTC) > now) {
        server->setErrorCode(ostrel::ErrTimeInFuture);
        return false;
    }
    const QVariant dayParam = server->requestParameter(QStringLiteral("Day"));
    if (dayParam.isValid()) {
        qint64 n = 0;
        if (!intParameter(dayParam, n) || n < 1) {
            server->setErrorCode(ostrel::ErrBadNumberParam);
            return false;
        }
        // A Day past the month's end is cut to its last day. For example, Day=31 in February 2023
        // gives the 28th.
        day = QDate(day.year(), day.month(), int(qMin<qint64>(n, day.daysInMonth())));
    }
    const QVariant monthParam = server->requestParameter(QStringLiteral("Month"));
    if (monthParam.isValid()) {
        qint64 n = 0;
        if (!intParameter(monthParam, n)) {
            server->setErrorCode(ostrel::ErrBadNumberParam);
            return false;
        }
        // Back either way: -3 and 3 are the same.
        day = day.addMonths(-int(qMin<quint64>(n < 0 ? quint64(0) - quint64(n) : quint64(n), maxMonthsBack)));
    }

    // The day a month before the report day belongs to both windows.
    const QDateTime previousFrom(day.addMonths(-2), QTime(0, 0), Qt::UTC);
    const QDateTime previousTo(day.addMonths(-1), QTime(23, 59, 59), Qt::UTC);
    const QDateTime currentFrom(day.addMonths(-1), QTime(0, 0), Qt::UTC);
    const QDateTime currentTo(day, QTime(23, 59, 59), Qt::UTC);
    // An object without devices reads no archive and answers an empty devList.
    if (!obj.devices.isEmpty()) {
        QMap<int, QString> tables;
        code = archiveTablesByYear(q, tables);
        if (code == 0)
            code = getVelueMaxBetvin(q, tables, previousFrom, previousTo, obj, rowsPerWindow);
        if (code == 0)
            code = getVelueMinBetvin(q, tables, currentFrom, currentTo, obj, rowsPerWindow);
        if (code == 0)
            code = getVelueMaxBetvin(q, tables, currentFrom, currentTo, obj, rowsPerWindow);
        if (code != 0) {
            server->setErrorCode(code);
            return false;
        }
    }

    QJsonArray devList;
    // Devices come out in ascending id, one object each.
    for (const DevListStrct &device : qAsConst(obj.devices))
        devList.append(deviceObject(*server, device));
    QJsonObject o;
    o.insert(QStringLiteral("objId"), double(obj.objectId));
    o.insert(QStringLiteral("abonentId"), double(obj.abonentId));
    o.insert(QStringLiteral("objName"), obj.objName);
    o.insert(QStringLiteral("timeShiftSec"), obj.timeShiftSec);
    o.insert(QStringLiteral("addressId"), double(obj.addressId));
    o.insert(QStringLiteral("addressName"), obj.addressName);
    o.insert(QStringLiteral("objType"), int(obj.objType));
    o.insert(QStringLiteral("objTypeName"), obj.objTypeName);
    o.insert(QStringLiteral("licName"), obj.licName);
    o.insert(QStringLiteral("devList"), devList);
    server->responseData = QJsonArray{o};
    server->setErrorCode(ostrel::ErrOk);
    return true;
}

} // namespace abon
