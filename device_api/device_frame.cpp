#include "device_api/device_frame.h"

#include <QDir>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include "foundation/convert.h"

namespace kvel {

namespace {
const QString cookieDateTimeFormat = QStringLiteral("yyyy-MM-dd_HH:mm:ss");
const QString dateTimeCookie = QStringLiteral("DateTime");
} // namespace

DeviceFrame::DeviceFrame(QObject *parent)
    : ostrel::HttpOstrelServer(parent)
{
    dropHttpsRule();
}

DeviceFrame::DeviceFrame(const QString &executableDir, QObject *parent)
    : ostrel::HttpOstrelServer(executableDir, parent)
{
    dropHttpsRule();
}

void DeviceFrame::dropHttpsRule()
{
    // Meters and concentrators speak plain HTTP: the HTTPS-only setting is
    // the subscriber program's and never refuses a device.
    settings.https_only = false;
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
    companyId = 0;
    user.id = 0;
    if (isRootUser())
        return true;

    const bool byMail = user.login.contains(QLatin1Char('@'));
    if (settings.dbg)
        emit toLog(velk::LogDbg, tr("Логин пользователя: ") + user.login);

    // The column is one of two fixed names; login and hash are bound.
    QSqlQuery query(database());
    query.prepare(QStringLiteral("SELECT \"Id\", \"Login\", \"Mail\", \"Phone\", \"Status\", \"UserType\", "
                                 "\"DateReg\", \"CompanyId\" FROM \"UserTable\" WHERE (")
                  + (byMail ? QStringLiteral("\"Mail\"") : QStringLiteral("\"Login\""))
                  + QStringLiteral("=?) AND (\"PasHash\"=?) LIMIT 1;"));
    query.addBindValue(user.login);
    query.addBindValue(user.pasHash);
    if (!query.exec()) {
        emit toLog(velk::LogErr, tr("Ошибка при выполнении запроса PostgreSql: ") + query.lastError().text());
        sendError(138);
        return false;
    }
    if (!query.next()) {
        if (settings.dbg)
            emit toLog(velk::LogDbg, tr("Пользователь не найден в БД PostgreSql."));
        sendError(139);
        return false;
    }

    user.id = query.value(QStringLiteral("Id")).toLongLong();
    user.login = query.value(QStringLiteral("Login")).toString();
    user.mail = query.value(QStringLiteral("Mail")).toString();
    user.phone = query.value(QStringLiteral("Phone")).toString();
    user.status = quint8(query.value(QStringLiteral("Status")).toInt());
    user.type = qint16(query.value(QStringLiteral("UserType")).toInt());
    user.dateReg = query.value(QStringLiteral("DateReg")).toDateTime();
    user.flag1 = 1;
    user.flag2 = 1;

    const QString avatarName = velk::Convert::intToHex(quint64(user.id), 16) + QStringLiteral(".png");
    const QString avatarFile = QDir::toNativeSeparators(settings.appDir + QStringLiteral("images/avatar/") + avatarName);
    if (QFileInfo(avatarFile).isFile())
        user.avatar = requestHeader(velk::ServerHeaderRequestScheme) + QStringLiteral("://")
                      + requestHeader(velk::ServerHeaderServerName)
                      + requestHeader(velk::ServerHeaderContextPrefix) + QStringLiteral("/images/avatar/")
                      + avatarName;
    else
        user.avatar.clear();

    switch (user.status) {
    case 1: {
        const QVariant company = query.value(QStringLiteral("CompanyId"));
        if (!company.isNull() && company.toLongLong() != 0) {
            companyId = company.toLongLong();
            QSqlQuery name(database());
            name.prepare(QStringLiteral("SELECT \"Name\" FROM \"CompanyTable\" WHERE (\"Id\"=?) LIMIT 1;"));
            name.addBindValue(companyId);
            if (!name.exec()) {
                emit toLog(velk::LogErr,
                           tr("Ошибка при выполнении запроса PostgreSql: ") + name.lastError().text());
                sendError(260);
                return false;
            }
            if (name.next())
                companyName = name.value(0).toString();
        }
        if (settings.dbg)
            emit toLog(velk::LogDbg, QStringLiteral("CompanyId=")
                                         + velk::Convert::intToHex(quint64(companyId), 16, true)
                                         + QStringLiteral(", CompanyName=") + companyName
                                         + QStringLiteral(", UserType=")
                                         + velk::Convert::intToHex(quint16(user.type), 4, true));
        setErrorCode(0);
        return true;
    }
    case 0:
        sendError(212);
        return false;
    case 2:
        sendError(140);
        return false;
    default:
        sendError(233);
        return false;
    }
}

} // namespace kvel
