// Catalogue, object and device commands: manufacturers and models with their
// optional filters, the caller's objects, the devices of one of them and the
// name of a device. Filter texts are bound; LIKE keeps its wildcards.
#include "subscriber_api/api.h"

#include <QJsonObject>
#include <QSqlRecord>

#include "foundation/convert.h"
#include "metering/ostrel_errors.h"

namespace abon {

using namespace ostrel;

namespace {

// Only Always adds a condition without a bound value, and it is applied whatever the request
// holds; each other kind binds exactly one value to its condition's "?".
enum class FilterKind {
    Always,    // a fixed condition (a join)
    Number,    // a whole number of 0 or more, else 177
    Exact,     // equal text
    Contains,  // LIKE '%text%'
};

// One optional condition: used when its parameter is present and not empty,
// and not when the parameter of `overriddenBy` is.
struct Filter
{
    // The request parameter read by the filter. It is null only for Always, and given() treats a
    // null name as absent.
    const char *param;
    FilterKind kind;
    // Appended to the WHERE text as written; every non-Always filter appends one value, so the
    // count of "?" must stay at one.
    const char *condition;  // with one "?" unless Always
    // When this parameter is given and not empty, the filter is skipped. For example, with both
    // NameFull and Name sent, only the exact match on "Name" is used.
    const char *overriddenBy;
};

// Conditions and their values are appended in the same loop, so the order of this array fixes the
// order of the "?" in the statement and of the bound values.
const Filter manufFilters[] = {
    {"Id", FilterKind::Number, "(\"Id\"=?)", nullptr},
    {"NameFull", FilterKind::Exact, "(\"Name\"=?)", nullptr},
    {"Name", FilterKind::Contains, "(\"Name\" LIKE ?)", "NameFull"},
};

// The Always entry joins the two tables listed in modelSql's FROM. It is emitted even when no
// parameter is sent, so the WHERE clause is never empty for models.
const Filter modelFilters[] = {
    {"Id", FilterKind::Number, "(m.\"Id\"=?)", nullptr},
    {"ModelNameFull", FilterKind::Exact, "(m.\"Name\"=?)", nullptr},
    {"ModelName", FilterKind::Contains, "(m.\"Name\" LIKE ?)", "ModelNameFull"},
    {"ResCode", FilterKind::Number, "(m.\"ResCode\"=?)", nullptr},
    {"PovInterval", FilterKind::Number, "(m.\"PovInterval\"=?)", nullptr},
    {nullptr, FilterKind::Always, "(m.\"ManufId\"=p.\"Id\")", nullptr},
    {"ManufId", FilterKind::Number, "(p.\"Id\"=?)", nullptr},
    {"ManufNameFull", FilterKind::Exact, "(p.\"Name\"=?)", nullptr},
    {"ManufName", FilterKind::Contains, "(p.\"Name\" LIKE ?)", "ManufNameFull"},
};

// The trailing space lets "WHERE ..." follow directly; with no conditions the order text, which
// starts with a space, follows instead.
const char *const manufSql = "SELECT DISTINCT \"Id\", \"Name\", \"Note\" FROM \"ManufTable\" ";
const char *const manufOrder = " ORDER BY \"Name\" ASC LIMIT 9999;";
const char *const modelSql =
    "SELECT m.\"Id\", m.\"ManufId\", m.\"Name\" AS \"ModelName\", m.\"Photo\", m.\"ResCode\", m.\"PovInterval\", "
    "m.\"Note\", p.\"Name\" AS \"ManufName\" FROM \"ModelTable\" m, \"ManufTable\" p ";
// Sorts on the output aliases "ManufName" and "ModelName" from modelSql, not on the column names.
const char *const modelOrder = " ORDER BY \"ManufName\" ASC, \"ModelName\" ASC LIMIT 9999;";

// Bound to the caller's id only, so a subscriber lists just their own objects, at most 1000 of
// them.
const char *const objectsSql =
    "SELECT o.\"Id\", o.\"AddressId\", o.\"ObjType\", o.\"Obj\", a.\"Name\" as \"Address\" FROM \"ObjectTable\" o, "
    "\"AddressTable\" a WHERE o.\"AddressId\" = a.\"Id\" and o.\"AbonentId\" = ? ORDER BY \"Address\" ASC, "
    "\"Obj\" ASC LIMIT 1000;";

// The owner is found through an installation row of the object. An object without any installation
// gives no row, and DISTINCT turns many installation rows into one owner.
const char *const objectOwnerSql =
    "SELECT DISTINCT o.\"AbonentId\" FROM \"InstallTable\" i, \"ObjectTable\" o WHERE i.\"ObjectId\"=? AND "
    "i.\"ObjectId\"=o.\"Id\"; ";

// The longest name accepted by checkNote in cmd_Upd_DeviceName.
const int deviceNoteSize = 200;  // "DeviceTable"."Note"

// " WHERE " and the conditions of the filters in use, with their values; 177
// for a numeric filter that is not a whole number of 0 or more, 208 for a text
// filter that is not as it was sent (bytes not UTF-8, or a NUL).
quint16 buildFilters(const ostrel::HttpOstrelServer &frame, const Filter *first, const Filter *last, QString &where,
                     QVariantList &values)
{
    // A parameter counts as given only when it is present and its text is not empty; "Id=" with no
    // value is ignored, not rejected.
    auto given = [&](const char *param) {
        return param && !frame.requestParameter(QLatin1String(param)).toString().isEmpty();
    };
    QStringList conditions;
    for (const Filter *f = first; f != last; ++f) {
        // Always filters are never skipped. The others need their own parameter and must not be
        // overridden by theirs.
        if (f->kind != FilterKind::Always && (!given(f->param) || given(f->overriddenBy)))
            continue;
        const QString value = f->param ? frame.requestParameter(QLatin1String(f->param)).toString() : QString();
        switch (f->kind) {
        case FilterKind::Always:
            break;
        case FilterKind::Number: {
            // Text that does not convert gives -1, so unparseable and negative values are both
            // refused, while "0" is accepted. For example, "ResCode=-5" returns ErrBadNumberParam.
            const qint32 n = velk::Convert::strToIntDef<qint32>(value, -1);
            // The early return leaves `where` as it was and `values` partly filled;
            // selectCatalogue then skips the query.
            if (n < 0)
                return ErrBadNumberParam;
            values.append(n);
            break;
        }
        case FilterKind::Exact:
        case FilterKind::Contains:
            if (frame.requestParameterMalformed(QLatin1String(f->param)))
                return ErrRequestRead;
            // The text is not escaped, so a "%" or "_" sent by the caller keeps its LIKE meaning.
            // For example, "Name=ab" binds "%ab%".
            values.append(f->kind == FilterKind::Exact ? value : QLatin1Char('%') + value + QLatin1Char('%'));
            break;
        }
        // Appended after the value, so the n-th condition with a "?" pairs with the n-th bound
        // value.
        conditions.append(QLatin1String(f->condition));
    }
    // With no condition in use `where` stays empty, and the select and order texts are joined
    // directly.
    if (!conditions.isEmpty())
        where = QStringLiteral("WHERE ") + conditions.join(QStringLiteral(" AND "));
    return 0;
}

// A catalogue selection with the filters in use, its rows left in `q`: 0, 177 or 132.
quint16 selectCatalogue(ostrel::HttpOstrelServer &frame, const char *select, const Filter *first, const Filter *last,
                        const char *order, QSqlQuery &q)
{
    QString where;
    QVariantList values;
    quint16 code = buildFilters(frame, first, last, where, values);
    // The statement runs only when every filter was accepted. Any failure of exec is answered as
    // ErrQueryFailed.
    if (code == 0 && frame.db().exec(QLatin1String(select) + where + QLatin1String(order), values, &q) != 0)
        code = ErrQueryFailed;
    return code;
}

} // namespace

bool Api::cmd_Get_ManufTable()
{
    QSqlQuery q(server->database());
    if (const quint16 code = selectCatalogue(*server, manufSql, std::begin(manufFilters), std::end(manufFilters), manufOrder, q)) {
        server->setErrorCode(code);
        return false;
    }
    QJsonArray rows;
    // Ids go into the JSON as doubles; the other columns go in as text.
    while (q.next())
        rows.append(QJsonObject{{QStringLiteral("id"), double(q.value(QStringLiteral("Id")).toLongLong())},
                                {QStringLiteral("name"), q.value(QStringLiteral("Name")).toString()},
                                {QStringLiteral("note"), q.value(QStringLiteral("Note")).toString()}});
    server->responseData = rows;
    server->setErrorCode(0);
    return true;
}

bool Api::cmd_Get_ModelTable()
{
    QSqlQuery q(server->database());
    if (const quint16 code = selectCatalogue(*server, modelSql, std::begin(modelFilters), std::end(modelFilters), modelOrder, q)) {
        server->setErrorCode(code);
        return false;
    }
    QJsonArray rows;
    while (q.next()) {
        // A NULL ResCode is answered as JSON null, while a NULL PovInterval becomes 0 through
        // toInt.
        const QVariant resCode = q.value(QStringLiteral("ResCode"));
        rows.append(QJsonObject{
            {QStringLiteral("id"), double(q.value(QStringLiteral("Id")).toLongLong())},
            {QStringLiteral("modelName"), q.value(QStringLiteral("ModelName")).toString()},
            {QStringLiteral("manufId"), double(q.value(QStringLiteral("ManufId")).toLongLong())},
            {QStringLiteral("manufName"), q.value(QStringLiteral("ManufName")).toString()},
            {QStringLiteral("photo"), q.value(QStringLiteral("Photo")).toString()},
            {QStringLiteral("resCode"), resCode.isNull() ? QJsonValue() : QJsonValue(resCode.toInt())},
            {QStringLiteral("povInterval"), q.value(QStringLiteral("PovInterval")).toInt()},
            {QStringLiteral("note"), q.value(QStringLiteral("Note")).toString()}});
    }
    server->responseData = rows;
    server->setErrorCode(0);
    return true;
}

bool Api::cmd_Get_Objects()
{
    QSqlQuery q(server->database());
    if (server->db().exec(QLatin1String(objectsSql), {server->callerId()}, &q) != 0) {
        server->setErrorCode(ErrQueryFailed);
        return false;
    }
    QJsonArray rows;
    while (q.next()) {
        const int objType = q.value(QStringLiteral("ObjType")).toInt();
        rows.append(QJsonObject{{QStringLiteral("id"), double(q.value(QStringLiteral("Id")).toLongLong())},
                                {QStringLiteral("addressId"), double(q.value(QStringLiteral("AddressId")).toLongLong())},
                                {QStringLiteral("objType"), objType},
                                {QStringLiteral("objTypeName"), Ostrel::getObjTypeText(quint16(objType))},
                                {QStringLiteral("obj"), q.value(QStringLiteral("Obj")).toString()},
                                {QStringLiteral("addressName"), q.value(QStringLiteral("Address")).toString()}});
    }
    server->responseData = rows;
    server->setErrorCode(0);
    return true;
}

bool Api::cmd_Get_ObjDeviceList()
{
    qint64 objectId = -1;
    if (const quint16 code =
            readId(server->requestParameter(QStringLiteral("ObjectId")).toString(), ErrNoObjectId, objectId)) {
        server->setErrorCode(code);
        return false;
    }

    // A failed lookup is answered as ErrQueryFailed. A lookup that finds no owner leaves `owner`
    // at -1 below, which is answered as ErrAbonentNotFound.
    const Lookup object = server->db().lookup(QLatin1String(objectOwnerSql), {objectId});
    if (object.isFailed()) {
        server->setErrorCode(ErrQueryFailed);
        return false;
    }
    qint64 owner = -1;
    Database::intValue(object.row(), QStringLiteral("AbonentId"), owner);
    if (owner < 0) {
        server->setErrorCode(ErrAbonentNotFound);
        return false;
    }
    // An object owned by another subscriber is refused before any device is read.
    if (owner != server->callerId()) {
        server->setErrorCode(ErrCommandDenied);
        return false;
    }

    // The object's personal account, and its devices with their own ratio.
    QSqlQuery q(server->database());
    ObjDevListStrct obj;
    bool found = false;
    quint16 code = fillObjects(q, objectId, obj, found);
    if (code == 0)
        code = fillDevice(q, objectId, obj.devices, true);
    if (code != 0) {
        server->setErrorCode(code);
        return false;
    }
    QJsonArray rows;
    // obj.devices is a QMap, so the rows come out in ascending device id.
    for (const DevListStrct &d : qAsConst(obj.devices)) {
        QJsonObject o{{QStringLiteral("devId"), double(d.devId)},
                      {QStringLiteral("modelId"), d.modelId},
                      {QStringLiteral("manufId"), d.manufId},
                      {QStringLiteral("resCode"), d.resCode},
                      {QStringLiteral("povInterval"), d.povInterval},
                      {QStringLiteral("zavNum"), d.zavNum},
                      {QStringLiteral("modelName"), d.modelName},
                      {QStringLiteral("manufName"), d.manufName},
                      {QStringLiteral("resName"), d.resName},
                      {QStringLiteral("licName"), obj.licName},
                      {QStringLiteral("devName"), d.devName},
                      {QStringLiteral("dateInstall"), d.dateInstall}};
        if (!d.datePov.isEmpty())
            o.insert(QStringLiteral("datePov"), d.datePov);
        // The ratio is reported only when it differs from 1, as a text note under "info".
        if (d.transKoef != 1)
            o.insert(QStringLiteral("info"), tr("Коэф.трансформации: ") + QString::number(d.transKoef));
        rows.append(o);
    }
    server->responseData = rows;
    server->setErrorCode(0);
    return true;
}

bool Api::cmd_Upd_DeviceName()
{
    const QVariant param = server->requestParameter(QStringLiteral("Name"));
    // An absent Name is refused with ErrNoName, while a present but empty Name is accepted and
    // clears the stored name.
    if (!param.isValid()) {
        server->setErrorCode(ErrNoName);
        return false;
    }
    // Never NULL: an empty name is the empty text.
    const QString name = param.toString().isNull() ? QStringLiteral("") : param.toString();
    // Only a non-empty name is checked for length and for being received as it was sent.
    if (!name.isEmpty() && (!checkNote(name, deviceNoteSize) || server->requestParameterMalformed(QStringLiteral("Name")))) {
        server->setErrorCode(ErrInvalidName);
        return false;
    }
    QSqlQuery q(server->database());
    int timeShiftSec = 0;
    qint64 devId = 0;
    int transKoef = 1;
    // checkAccessDev reads DevId and checks it against the caller, giving the device id that the
    // update uses.
    quint16 code = checkAccessDev(q, server->requestParameter(QStringLiteral("DevId")).toString(), server->callerId(),
                                  timeShiftSec, devId, transKoef);
    // RETURNING yields one row for each row updated, which the q.next() test below relies on.
    if (code == 0
        && server->db().exec(QStringLiteral(" UPDATE \"DeviceTable\"  SET \"Note\" = ? WHERE \"Id\" = ?  RETURNING \"Note\";"),
                             {name, devId}, &q)
               != 0)
        code = ErrQueryFailed;
    // A device gone since its check changes no row: no name was stored.
    if (code == 0 && !q.next())
        code = ErrDeviceNotFound;
    if (code != 0) {
        server->setErrorCode(code);
        return false;
    }
    server->setErrorCode(0);
    return true;
}

} // namespace abon
