// "Get_DeviceValue": the newest stored reading of one of the caller's devices.
#include "subscriber_api/api.h"

#include <QJsonObject>

namespace abon {

bool Api::cmd_Get_DeviceValue()
{
    const QString devIdText = server->requestParameter(QStringLiteral("DevId")).toString();
    // Only exactly "1" asks for the transformer ratio.
    const bool withRatio = server->requestParameter(QStringLiteral("TransKoef")).toString() == QLatin1String("1");

    QSqlQuery q(server->database());
    int timeShiftSec = 0;
    qint64 devId = 0;
    int transKoef = 1;
    quint16 code = checkAccessDev(q, devIdText, server->callerId(), timeShiftSec, devId, transKoef);
    if (code != 0) {
        server->setErrorCode(code);
        return false;
    }
    if (!withRatio)
        transKoef = 1;

    wmbus::DevStruct dev;
    code = server->getDeviceWMBusData(devId, dev);
    if (code != 0) {
        server->setErrorCode(code);
        return false;
    }

    QList<QString> tables;
    int count = 0;
    code = getNameArhivTable(q, tables, count);
    if (code != 0) {
        server->setErrorCode(code);
        return false;
    }
    // The newest table with a row of the device holds its last reading; a
    // table that cannot be read stops the search rather than answer an older one.
    for (const QString &table : tables) {
        q.clear();
        code = getDevLastVelue(q, table, devId);
        if (code != 0) {
            server->setErrorCode(code);
            return false;
        }
        if (q.first() && !q.value(QStringLiteral("ArcDate")).isNull())
            break;
    }

    ValDatStrct rec;
    code = parsVelue(q, rec, dev, transKoef);
    if (code != 0) {
        server->setErrorCode(code);
        return false;
    }

    QJsonArray values;
    for (const ostrel::ValueStruct &v : rec.values) {
        QJsonObject o;
        o.insert(QStringLiteral("titleId"), int(v.titleId));
        o.insert(QStringLiteral("title"), ostrel::Ostrel::getTitleText(v.titleId));
        o.insert(QStringLiteral("edId"), int(v.edId));
        o.insert(QStringLiteral("ed"), ostrel::Ostrel::getEdText(v.edId));
        o.insert(QStringLiteral("prefixNum"), v.prefixNum);
        o.insert(QStringLiteral("postfixNum"), v.postfixNum);
        o.insert(QStringLiteral("val"), v.val);
        values.append(o);
    }
    QJsonObject item;
    item.insert(QStringLiteral("dateValues"), rec.date.addSecs(timeShiftSec).toString(QStringLiteral("yyyy-MM-dd")));
    item.insert(QStringLiteral("values"), values);
    server->responseData = QJsonArray{item};
    server->setErrorCode(ostrel::ErrOk);
    return true;
}

} // namespace abon
