// "Get_DeviceValue": the newest stored reading of one of the caller's devices.
#include "subscriber_api/api.h"

#include <QJsonObject>

namespace abon {

bool Api::cmd_Get_DeviceValue()
{
    const QString devIdText = server->requestParameter(QStringLiteral("DevId")).toString();
    // Only exactly "1" asks for the transformer ratio.
    const bool withRatio = server->requestParameter(QStringLiteral("TransKoef")).toString() == QLatin1String("1");

    // The caller and the device in one statement, the reading in another.
    QSqlQuery q(server->database());
    DeviceAccess access;
    quint16 code = callerDevice(q, devIdText, access);
    if (code == 0 && !withRatio)
        access.transKoef = 1;
    ValDatStrct rec;
    if (code == 0)
        code = lastReading(q, access, rec);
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
    item.insert(QStringLiteral("dateValues"), rec.date.addSecs(access.timeShiftSec).toString(QStringLiteral("yyyy-MM-dd")));
    item.insert(QStringLiteral("values"), values);
    server->responseData = QJsonArray{item};
    server->setErrorCode(ostrel::ErrOk);
    return true;
}

} // namespace abon
