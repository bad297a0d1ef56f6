// The device program's forms of the frame: no token or caller check, its own
// envelope with the "DateTime" cookie and its response headers.
#include "device_api/device_frame.h"

#include <QDir>
#include <QFileInfo>
#include <QSqlRecord>
#include <QVariant>

#include "foundation/convert.h"

namespace kvel {

namespace {
// Date and time are joined by '_' rather than a blank, and setResponseHeaders appends ';' to the
// cookie value.
const QString cookieDateTimeFormat = QStringLiteral("yyyy-MM-dd_HH:mm:ss");
const QString dateTimeCookie = QStringLiteral("DateTime");
} // namespace

DeviceFrame::DeviceFrame(QObject *parent)
    : ostrel::HttpOstrelServer(parent)
{
    // Both constructors apply the device rules after the base class is built, so they override the
    // base's settings.
    setDeviceRules();
}

DeviceFrame::DeviceFrame(const QString &exeDir, QObject *parent)
    : ostrel::HttpOstrelServer(exeDir, parent)
{
    setDeviceRules();
}

void DeviceFrame::setDeviceRules()
{
    // Meters and concentrators speak plain HTTP: the HTTPS-only setting is
    // the subscriber program's and never refuses a device.
    settings.https_only = false;
    // The body limit is 16,777,216 + 65,536 = 16,842,752 bytes.
    maxContentLength = maxDataSize + maxFormOverhead;
}

QString DeviceFrame::defaultText(const QDateTime &now)
{
    return QStringLiteral("<DateTime>") + now.toString(ostrel::DateTimeFormat) + QStringLiteral("</DateTime>");
}

void DeviceFrame::setResponseHeaders(const QDateTime &now)
{
    // Devices set their clock from the cookie; byte answers carry none.
    if (responseBin.isEmpty())
        responseCookies.insert(dateTimeCookie, now.toString(cookieDateTimeFormat) + QLatin1Char(';'));
}

QJsonObject DeviceFrame::buildEnvelope(const QDateTime &now)
{
    QJsonObject info;
    // The envelope carries just these three fields, plus whatever envelope(info) adds around them.
    info.insert(QStringLiteral("errorCode"), int(errorCode));
    info.insert(QStringLiteral("resultType"), ostrel::Ostrel::getAnswerTypeStr(ostrel::AnswerType(answerType)));
    info.insert(QStringLiteral("serverDateTime"), now.toString(ostrel::DateTimeFormat));

    // The text is always there: the time when nothing else was said.
    if (responseText.isEmpty())
        responseText = defaultText(now);
    return envelope(info);
}

bool DeviceFrame::checkAuthData()
{
    // Both IDs are reset first, so a root caller, or any path that returns early, leaves companyId
    // and user.id at 0.
    companyId = 0;
    user.id = 0;
    if (isRootUser())
        return true;

    QSqlRecord row;
    // When no caller row is read, the call returns false and the user fields stay as reset above.
    if (!callerRow(QStringLiteral("\"Id\", \"Login\", \"Mail\", \"Phone\", \"Status\", \"UserType\", \"DateReg\", "
                                  "\"CompanyId\" FROM \"UserTable\""),
                   ostrel::ErrUserQuery, tr("Пользователь не найден в БД PostgreSql."), row))
        return false;

    user.id = row.value(QStringLiteral("Id")).toLongLong();
    user.login = row.value(QStringLiteral("Login")).toString();
    user.mail = row.value(QStringLiteral("Mail")).toString();
    user.phone = row.value(QStringLiteral("Phone")).toString();
    user.status = quint8(row.value(QStringLiteral("Status")).toInt());
    user.type = qint16(row.value(QStringLiteral("UserType")).toInt());
    user.dateReg = row.value(QStringLiteral("DateReg")).toDateTime();
    // Both flags are set to 1 for every user read here, whatever the row holds.
    user.flag1 = 1;
    user.flag2 = 1;

    // The avatar name is the ID as 16 hex digits plus ".png", for example 255 gives
    // "00000000000000FF.png".
    const QString avatarName = velk::Convert::intToHex(quint64(user.id), 16) + QStringLiteral(".png");
    const QString avatarFile = QDir::toNativeSeparators(settings.appDir + QStringLiteral("images/avatar/") + avatarName);
    // The URL is built from the request's scheme, server name and context prefix only when the
    // file exists. Otherwise the avatar is cleared so no earlier value remains.
    if (QFileInfo(avatarFile).isFile())
        user.avatar = requestHeader(velk::ServerHeaderRequestScheme) + QStringLiteral("://")
                      + requestHeader(velk::ServerHeaderServerName)
                      + requestHeader(velk::ServerHeaderContextPrefix) + QStringLiteral("/images/avatar/")
                      + avatarName;
    else
        user.avatar.clear();

    // Only status 1 passes. Statuses 0 and 2, and any other value, each send their own error code.
    switch (user.status) {
    case 1: {
        const QVariant company = row.value(QStringLiteral("CompanyId"));
        // A null or zero CompanyId skips the company lookup and companyId stays 0.
        if (!company.isNull() && company.toLongLong() != 0) {
            companyId = company.toLongLong();
            const ostrel::Lookup name =
                db().lookup(QStringLiteral("SELECT \"Name\" FROM \"CompanyTable\" WHERE (\"Id\"=?) LIMIT 1;"),
                            {companyId});
            // A failed query refuses the caller. A missing company row is not an error and leaves
            // companyName untouched.
            if (name.isFailed()) {
                sendError(ostrel::ErrCompanyQuery);
                return false;
            }
            if (name.isFound())
                companyName = name.row().value(0).toString();
        }
        debugLine(QStringLiteral("CompanyId=") + velk::Convert::intToHex(quint64(companyId), 16, true)
                  + QStringLiteral(", CompanyName=") + companyName + QStringLiteral(", UserType=")
                  + velk::Convert::intToHex(quint16(user.type), 4, true));
        setErrorCode(ostrel::ErrOk);
        return true;
    }
    case 0:
        sendError(ostrel::ErrAccountNotActivated);
        return false;
    case 2:
        sendError(ostrel::ErrUserDisabled);
        return false;
    default:
        sendError(ostrel::ErrUnknownUserStatus);
        return false;
    }
}

} // namespace kvel
