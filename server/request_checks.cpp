// Request checks of the frame: reading the request, the HTTPS and GET rules,
// the built-in commands, the authentication token and the caller check.
#include "server/http_ostrel_server.h"

#include <QCoreApplication>
#include <QFile>
#include <QSqlRecord>

#include "foundation/crypto.h"
#include "server/caller_check.h"

namespace ostrel {

namespace {

// Hash of the root user's password; the login comes from the settings.
const QString rootPasHash = QStringLiteral("5e1f0c9a7b3d2e8f4a6c1b0d9e7f3a25");
const QString rootDateReg = QStringLiteral("2017-01-01 00:00:00");
// Length of a password hash in a token (MD5 as hex).
const int pasHashLength = 32;

// The subscriber's columns of a caller check, in the order CallerCheck reads them.
const char *const subscriberColumns = "\"Id\", \"Name\", \"Login\", \"Mail\", \"Phone\", \"Status\"";
const char *const callerColumns = "c.\"Id\", c.\"Name\", c.\"Login\", c.\"Mail\", c.\"Phone\", c.\"Status\"";
const char *const rootCallerColumns = "NULL, NULL, NULL, NULL, NULL, NULL";

// The subscriber row of a login and password hash ("?" each, in this order).
QString subscriberBy(const char *column)
{
    return QStringLiteral("SELECT ") + QLatin1String(subscriberColumns)
           + QStringLiteral(" FROM \"AbonentTable\" WHERE (\"") + QLatin1String(column)
           + QStringLiteral("\"=?) AND (\"PasHash\"=?) LIMIT 1");
}

// The caller's row: by "Login", or for a login with "@" by "Mail" and, when
// no e-mail matches, by "Login" (an account whose e-mail was cleared or whose
// login holds "@" logs in all the same). Binds login and hash once per lookup.
QString subscriberLookup(bool byMail)
{
    if (!byMail)
        return subscriberBy("Login");
    return QStringLiteral("SELECT ") + QLatin1String(subscriberColumns)
           + QStringLiteral(" FROM (SELECT 0 AS k, m.* FROM (") + subscriberBy("Mail")
           + QStringLiteral(") AS m UNION ALL SELECT 1, l.* FROM (") + subscriberBy("Login")
           + QStringLiteral(") AS l) AS e ORDER BY k LIMIT 1");
}

// The only commands that may bring a login and password instead of a token.
const char *const loginCommands[] = {"Get_AbonentData", "Get_UserData"};

bool isLoginCommand(const QString &cmd)
{
    for (const char *name : loginCommands)
        if (cmd == QLatin1String(name))
            return true;
    return false;
}

// A caller that no row can be: a database text holds no NUL, so such a login
// names nobody (bound, it would fail the statement instead), and a login or
// password whose bytes were not valid UTF-8 is not the one its text reads.
bool namesNobody(const HttpOstrelServer &frame)
{
    if (frame.user.login.contains(QChar(0)))
        return true;
    if (!frame.requestParameter(QStringLiteral("Auth")).toString().isEmpty())
        return false;  // a token's login and hash are the decrypted text's own
    return frame.requestParameterMalformed(QStringLiteral("Login"))
           || frame.requestParameterMalformed(QStringLiteral("Password"));
}

// A decrypted token in the one form the server makes it: a login without
// control characters, ":" and the password's MD5 as 32 lower-case hex digits.
// Other bytes that happen to decrypt (another key's token, random hex) are
// no token.
bool splitTokenText(const QString &text, QString &login, QString &pasHash)
{
    const int colon = text.indexOf(QLatin1Char(':'));
    if (colon <= 0 || text.size() - colon - 1 != pasHashLength || !HttpOstrelServer::fitsToken(text.left(colon)))
        return false;
    for (int i = colon + 1; i < text.size(); ++i) {
        const ushort c = text.at(i).unicode();
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    login = text.left(colon);
    pasHash = text.mid(colon + 1);
    return true;
}

// One run of the token cipher; false with the cipher's text in `error`.
bool runTokenCipher(bool (velk::Crypto::*run)(const QString &, const QString &, QString &), const QString &in,
                    const QString &key, QString &out, QString *error)
{
    velk::Crypto crypto(velk::CryptoAES128);
    if ((crypto.*run)(in, key, out))
        return true;
    if (error)
        *error = crypto.lastError;
    return false;
}

} // namespace

bool HttpOstrelServer::readHttpRequest(bool auth)
{
    bool ok = false;
    readRequest(&ok);
    if (!ok) {
        errorCode = ErrRequestRead;
        emit toLog(velk::LogErr, lastError);
        sendError(KeepErrorCode);
        return false;
    }
    errorCode = 0;
    if (settings.https_only && requestHeader(velk::ServerHeaderHttps).isEmpty()) {
        sendError(ErrHttpsOnly);
        return false;
    }
    if (!settings.get_enable && requestHeader(velk::ServerHeaderRequestMethod) == velk::MethodGet) {
        sendError(ErrGetForbidden);
        return false;
    }
    if (checkForSimpleCmd())
        return true;
    if (auth) {
        errorCode = parseUserAuth();
        if (errorCode != 0) {
            sendError(KeepErrorCode);
            return false;
        }
        if (isRootUser() && log) {
            // A root user's request leaves no log file behind.
            const QString path = log->getFullPath();
            delete log;
            log = nullptr;
            QFile::remove(path);
        }
    }
    if (requestParameter(QStringLiteral("CMD")).toString().isEmpty()) {
        emit toLog(velk::LogErr, tr("Не найден основной параметр запроса 'CMD'."));
        sendError(ErrNoCmd);
        return false;
    }
    errorCode = 0;
    return true;
}

bool HttpOstrelServer::checkForSimpleCmd()
{
    const QString cmd = requestParameter(QStringLiteral("CMD")).toString().trimmed().toLower();
    responseText.clear();
    if (cmd == QLatin1String("test")) {
        emit toLog(velk::LogInf, tr("Команда для проверки."));
        responseText = tr("Версия ПО: ") + QCoreApplication::applicationVersion() + tr(", Дата релиза: ")
                       + ServerReleaseDate + QStringLiteral(".");
    } else if (cmd == QLatin1String("get_servertime") || cmd == QLatin1String("getservertime")
               || cmd == QLatin1String("servertime")) {
        emit toLog(velk::LogInf, tr("Команда проверки времени сервера."));
        responseText = tr("Время сервера UTC: ") + QDateTime::currentDateTimeUtc().toString(DateTimeFormat);
    } else if (cmd == QLatin1String("debug")) {
        emit toLog(velk::LogInf, tr("Команда для отладки."));
        responseText = QStringLiteral("Hello, world!");
    }
    if (responseText.isEmpty())
        return false;
    simpleCmdAnswered = true;
    emit toLog(velk::LogTxt, responseText);
    sendInfo();
    return true;
}

bool HttpOstrelServer::encryptToken(const QString &text, const QString &key, QString &token, QString *error)
{
    return runTokenCipher(&velk::Crypto::encryptData, text, key, token, error);
}

bool HttpOstrelServer::decryptToken(const QString &token, const QString &key, QString &text, QString *error)
{
    return runTokenCipher(&velk::Crypto::decryptData, token, key, text, error);
}

bool HttpOstrelServer::fitsToken(const QString &login)
{
    for (const QChar c : login) {
        if (c.category() == QChar::Other_Control || c == QLatin1Char(':'))
            return false;
    }
    return true;
}

QString HttpOstrelServer::loginText(const QString &sent)
{
    return sent.trimmed();
}

quint16 HttpOstrelServer::parseUserAuth()
{
    user.id = 0;
    user.token.clear();
    const QString auth = requestParameter(QStringLiteral("Auth")).toString();
    const QString cmd = requestParameter(QStringLiteral("CMD")).toString();

    QString login;
    QString pasHash;
    if (!auth.isEmpty()) {
        user.token = auth.trimmed();
        QString text;
        if (!decryptToken(user.token, settings.key, text))
            return ErrDecrypt;
        if (text.isEmpty())
            return ErrBadAuthData;
        if (!splitTokenText(text, login, pasHash))
            return ErrBadDecrypted;
    } else if (isLoginCommand(cmd)) {
        const QString loginParam = requestParameter(QStringLiteral("Login")).toString();
        if (loginParam.isEmpty())
            return ErrNoLogin;
        login = loginText(loginParam);
        // Blanks alone are no password: the hash of the empty text opens nothing.
        const QString password = requestParameter(QStringLiteral("Password")).toString().trimmed();
        if (password.isEmpty())
            return ErrNoPassword;
        pasHash = velk::Crypto::md5(password);
        if (!encryptToken(login + QLatin1Char(':') + pasHash, settings.key, user.token))
            return ErrNoPassword;
        // The token made here is as secret as the one a request carries.
        emit foundSecrets({user.token});
    } else {
        return ErrNoAuthData;
    }

    user.login = login;
    user.pasHash = pasHash;
    if (isRootUser()) {
        user.id = 0;
        user.mail = login;
        user.phone.clear();
        user.status = 1;
        user.type = 1;
        user.dateReg = QDateTime::fromString(rootDateReg, DateTimeFormat);
        user.dateReg.setTimeSpec(Qt::UTC);
        user.flag1 = 1;
        user.flag2 = 1;
    }
    return 0;
}

bool HttpOstrelServer::isRootUser() const
{
    // Without a configured root login nobody is the root user.
    return !settings.root_login.isEmpty() && user.login == settings.root_login
           && user.pasHash == rootPasHash;
}

bool HttpOstrelServer::callerRow(const QString &columnsAndTable, quint16 queryFailCode, const QString &notFound,
                                 QSqlRecord &row)
{
    const bool byMail = user.login.contains(QLatin1Char('@'));
    debugLine(tr("Логин пользователя: ") + user.login);
    if (namesNobody(*this)) {
        debugLine(notFound);
        sendError(ErrBadLogin);
        return false;
    }
    // The column is one of two fixed names; login and hash are bound.
    if (db().firstRow(QStringLiteral("SELECT ") + columnsAndTable + QStringLiteral(" WHERE (")
                          + (byMail ? QStringLiteral("\"Mail\"") : QStringLiteral("\"Login\""))
                          + QStringLiteral("=?) AND (\"PasHash\"=?) LIMIT 1;"),
                      {user.login, user.pasHash}, row)
        != 0) {
        sendError(queryFailCode);
        return false;
    }
    if (row.isEmpty()) {
        debugLine(notFound);
        sendError(ErrBadLogin);
        return false;
    }
    return true;
}

bool HttpOstrelServer::checkAuthData()
{
    user.id = 0;
    companyId = 0;
    if (isRootUser())
        return true;
    QSqlQuery q(database());
    const quint16 code = CallerCheck::run(*this, QString(), QString(), {}, q);
    if (code != 0) {
        sendError(code);
        return false;
    }
    errorCode = 0;
    return true;
}

quint16 CallerCheck::run(HttpOstrelServer &frame, const QString &columns, const QString &joins,
                         const QVariantList &values, QSqlQuery &q)
{
    UserStruct &user = frame.user;
    user.id = 0;
    frame.companyId = 0;
    const bool root = frame.isRootUser();
    if (root && columns.isEmpty())
        return 0;

    // One row whatever matches: the caller's columns are null when nobody does.
    QString sql = QStringLiteral("SELECT ") + QLatin1String(root ? rootCallerColumns : callerColumns) + columns
                  + QStringLiteral(" FROM (SELECT 1) AS one");
    // Debug lines are built only when they are written.
    const bool dbg = frame.debugEnabled();
    const auto notFound = [&] {
        if (dbg)
            frame.debugLine(HttpOstrelServer::tr("Абонент не найден в БД PostgreSql."));
        return quint16(ErrBadLogin);
    };
    QVariantList bound;
    if (!root) {
        if (dbg)
            frame.debugLine(HttpOstrelServer::tr("Логин пользователя: ") + user.login);
        if (namesNobody(frame))
            return notFound();
        // Login and hash are bound, and a failure's line carries neither.
        const bool byMail = user.login.contains(QLatin1Char('@'));
        sql += QStringLiteral(" LEFT JOIN (") + subscriberLookup(byMail) + QStringLiteral(") AS c ON true");
        bound << user.login << user.pasHash;
        if (byMail)
            bound << user.login << user.pasHash;
    }
    sql += joins;
    if (frame.db().exec(sql, bound + values, &q) != 0)
        return ErrAbonentQuery;
    // The statement gives one row whoever matches: none read is a failure.
    if (!q.first())
        return ErrAbonentQuery;
    if (root)
        return 0;
    // The caller's columns come first, in the order of callerColumns.
    if (q.isNull(0))
        return notFound();
    const quint8 status = quint8(q.value(5).toInt());
    if (status == 0)
        return ErrAccountNotActivated;
    if (status == 2)
        return ErrUserDisabled;
    user.id = q.value(0).toLongLong();
    user.name = q.value(1).toString();
    user.login = q.value(2).toString();
    user.mail = q.value(3).toString();
    user.phone = q.value(4).toString();
    user.status = status;
    user.type = 0;
    return 0;
}

} // namespace ostrel
