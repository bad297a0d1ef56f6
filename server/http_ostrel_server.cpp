// The request frame shared by both programs: directories, settings, log,
// database connection and the answer envelope every command goes out through.
#include "server/http_ostrel_server.h"

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QJsonDocument>
#include <QSettings>
#include <QTextCodec>

#include <climits>

#include "foundation/convert.h"
#include "foundation/filesys.h"
#include "server/schema.h"

namespace ostrel {

// Sent as "serverRelease" in every JSON answer.
const QString ServerReleaseDate = QStringLiteral("2021-07-15");
const QString DefaultConnectionName = QStringLiteral("psql_ostrel");

namespace {

// Native separators with exactly one trailing separator: "/opt/app" becomes "/opt/app/" on Unix,
// and "/opt/app/" stays as it is.
QString withSeparator(const QString &dir)
{
    QString out = QDir::toNativeSeparators(dir);
    if (!out.endsWith(QDir::separator()))
        out += QDir::separator();
    return out;
}

// Keys of "server.cnf" with their fields and defaults.
struct TextKey
{
    const char *key;
    // A pointer to member, so readSettingsFile can assign each listed field in one loop.
    QString ServerSettings::*field;
    const char *def;
};
const TextKey textKeys[] = {
    {"ostrel/server", &ServerSettings::server, "localhost"},
    {"ostrel/db", &ServerSettings::db, "ostrel"},
    {"ostrel/user", &ServerSettings::user, "ostrel"},
    {"ostrel/password", &ServerSettings::password, "pendrix"},
    {"ostrel/key", &ServerSettings::key, "dravik"},
    {"ostrel/root_login", &ServerSettings::root_login, ""},
};

struct BoolKey
{
    const char *key;
    bool ServerSettings::*field;
    bool def;
};
// Read through settingToBool, so "yes", "on", "true" and nonzero numbers all count as true.
const BoolKey boolKeys[] = {
    {"ostrel/log", &ServerSettings::log, true},
    {"ostrel/dbg", &ServerSettings::dbg, false},
    {"ostrel/get_enable", &ServerSettings::get_enable, true},
    {"ostrel/https_only", &ServerSettings::https_only, false},
};

// Kept in 16 bits, as stored.
struct WordKey
{
    const char *key;
    quint16 ServerSettings::*field;
    int def;
};
// Cast to 16 bits when read, so a configured 70000 becomes 4464.
const WordKey wordKeys[] = {
    {"ostrel/query_timeout", &ServerSettings::query_timeout, 900},
    {"ostrel/read_timeout", &ServerSettings::read_timeout, 90},
};

// An unquoted value with commas comes back from the INI reader as a list.
QString settingText(const QVariant &value)
{
    // For example, PATH=a,b without quotes comes back as two strings and is joined again to "a,b".
    if (value.type() == QVariant::StringList)
        return value.toStringList().join(QLatin1Char(','));
    return value.toString();
}

const char *const portKey = "ostrel/port";
// The standard PostgreSQL port, used when "ostrel/port" is absent.
const int defaultPort = 5432;
// One request's log stays bounded whatever it sends; no value turns the limit off.
const char *const logMaxSizeKey = "ostrel/log_max_size";
const qint64 defaultLogMaxSize = 16 * 1024 * 1024;
// Blocks or entries of one device request: more are refused whole, so the work
// of a request stays bounded and the sender can split it.
const char *const maxBlocksKey = "ostrel/max_blocks";
const qint32 defaultMaxBlocks = 1000;
// Data records the blocks of one request may hold: 1000 telegrams of 255 bytes
// hold at most 85000 however short their records, so what concentrators send
// passes, while a request packed with records to the body's bound is refused.
const char *const maxRecordsKey = "ostrel/max_records";
const qint32 defaultMaxRecords = 100000;

// A count setting of at least 1; the default when it is missing or not a number.
qint32 countSetting(const QSettings &cnf, const char *key, qint32 def)
{
    bool isNumber = false;
    const qint64 value = cnf.value(QLatin1String(key), def).toLongLong(&isNumber);
    // "0" and "-5" become 1, 5000000000 becomes INT_MAX, and "abc" or a missing key gives `def`.
    return !isNumber ? def : qint32(qBound<qint64>(1, value, INT_MAX));
}

} // namespace

HttpOstrelServer::HttpOstrelServer(QObject *parent)
    : HttpOstrelServer(QCoreApplication::applicationDirPath(), parent)
{
}

HttpOstrelServer::HttpOstrelServer(const QString &exeDir, QObject *parent)
    : velk::HttpServer(parent),
      connectionName(DefaultConnectionName),
      startDateTime(QDateTime::currentDateTimeUtc()),
      startMSecs(QDateTime::currentMSecsSinceEpoch()),
      executableDir(exeDir),
      m_database(new Database(connectionName, this))
{
    // Connected first, so database messages reach the log once it is opened below.
    connect(m_database, &Database::toLog, this, &velk::HttpServer::toLog);
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    // The order matters: settings are read from workDir, and the log needs both the settings and
    // workDir.
    initDirectories();
    readSettings();
    if (settings.log)
        openLog();
}

HttpOstrelServer::~HttpOstrelServer()
{
    // Writes the end line if no answer did so; the log is deleted only after that.
    endRequest();
    delete log;
    log = nullptr;
}

void HttpOstrelServer::endRequest()
{
    // Makes every call after the first a no-op, because the destructor, beforeLastByte and
    // writeAnswer may all reach this point.
    if (requestEnded)
        return;
    requestEnded = true;
    qint64 ms = QDateTime::currentMSecsSinceEpoch() - startMSecs;
    // A request served within the same millisecond is still reported as 1 ms.
    if (ms < 1)
        ms = 1;
    emit toLog(velk::LogInf, tr("Время на обработку запроса и отправку ответа составило ")
                                 + QString::number(ms) + tr(" мсек."));
    // The database is closed before the log's end line, so its closing message is still logged.
    disconnectDataBase();
    // Flushed with its end line; the file stays open for the fate of the last byte.
    if (log)
        log->endLog();
}

void HttpOstrelServer::beforeLastByte()
{
    // The web server may end the process once it has the answer: the log gets
    // its last lines first.
    endRequest();
}

void HttpOstrelServer::logWriteFailure()
{
    // Before the end line the failure is logged like any other line. After it, writeAfterEnd adds
    // it behind the end line so that the earlier lines stay as written.
    if (!requestEnded) {
        emit toLog(velk::LogErr, lastError);
        return;
    }
    // The last byte: the lines before the end line said the answer was sent.
    if (log)
        log->writeAfterEnd(velk::LogErr, lastError + QLatin1Char(' ')
                                             + tr("Ответ не доставлен: его последний байт не отправлен."));
}

// ---- construction ---------------------------------------------------------------

QString HttpOstrelServer::programDirectory(const QString &executableDir)
{
    QString dir = withSeparator(executableDir);
    const QString bin = QDir::toNativeSeparators(QStringLiteral("/bin/"));
    // "/opt/app/bin" becomes "/opt/app/bin/", and chopping 4 characters gives "/opt/app/". Other
    // directories are kept as they are.
    if (dir.endsWith(bin))
        dir.chop(4);
    return dir;
}

QString HttpOstrelServer::workDirectory(const QString &appDir)
{
    // "ostrel.cnf" is read from the program directory, unlike "server.cnf", which is read from the
    // work directory.
    QSettings cnf(appDir + QStringLiteral("cnf") + QDir::separator() + QStringLiteral("ostrel.cnf"),
                  QSettings::IniFormat);
    cnf.setIniCodec("UTF-8");
    const QString path = settingText(cnf.value(QStringLiteral("ostrel/PATH"), appDir));
    // An empty PATH, or one that does not exist, falls back to the program directory.
    if (path.isEmpty() || !velk::FileSys::directoryExists(path))
        return appDir;
    return withSeparator(path);
}

void HttpOstrelServer::initDirectories()
{
    settings.appDir = programDirectory(executableDir);
    settings.workDir = workDirectory(settings.appDir);
}

bool HttpOstrelServer::settingToBool(const QVariant &value)
{
    if (value.type() == QVariant::Bool)
        return value.toBool();
    const QString text = value.toString().trimmed().toLower();
    // Case and surrounding spaces are ignored, so " Yes " is true, "2" is true, and "0", "false"
    // or an empty text is false.
    if (text == QLatin1String("true") || text == QLatin1String("on") || text == QLatin1String("yes"))
        return true;
    bool isNumber = false;
    const qlonglong n = text.toLongLong(&isNumber);
    return isNumber && n != 0;
}

void HttpOstrelServer::readSettingsFile(const QString &fileName, ServerSettings &out)
{
    QSettings cnf(fileName, QSettings::IniFormat);
    cnf.setIniCodec("UTF-8");
    for (const TextKey &k : textKeys)
        out.*k.field = settingText(cnf.value(QLatin1String(k.key), QString::fromUtf8(k.def)));
    // Taken as it is, without a range check.
    out.port = cnf.value(QLatin1String(portKey), defaultPort).toInt();
    for (const BoolKey &k : boolKeys)
        out.*k.field = settingToBool(cnf.value(QLatin1String(k.key), k.def));
    for (const WordKey &k : wordKeys)
        out.*k.field = quint16(cnf.value(QLatin1String(k.key), k.def).toInt());
    bool isNumber = false;
    // No default is passed here, so a missing key fails the number check and falls back to 16 MiB,
    // as do zero and negative values.
    out.log_max_size = cnf.value(QLatin1String(logMaxSizeKey)).toLongLong(&isNumber);
    if (!isNumber || out.log_max_size <= 0)
        out.log_max_size = defaultLogMaxSize;
    out.max_blocks = countSetting(cnf, maxBlocksKey, defaultMaxBlocks);
    out.max_records = countSetting(cnf, maxRecordsKey, defaultMaxRecords);
}

void HttpOstrelServer::readSettings()
{
    readSettingsFile(settings.workDir + QStringLiteral("cnf") + QDir::separator()
                         + QStringLiteral("server.cnf"),
                     settings);
}

void HttpOstrelServer::openLog()
{
    // Log files go into "log" under the work directory.
    log = new velk::Log(this, startDateTime, settings.workDir + QStringLiteral("log"), true);
    log->setMaxSize(settings.log_max_size);
    // Direct connections write each line while the signal is emitted, so nothing is left queued
    // when the process ends.
    connect(this, &velk::HttpServer::toLog, log, &velk::Log::onLog, Qt::DirectConnection);
    connect(this, &velk::HttpServer::toLogBlocks, log, &velk::Log::onBlocks, Qt::DirectConnection);
    connect(this, &velk::HttpServer::foundSecrets, log, &velk::Log::addSecrets, Qt::DirectConnection);
    // Debug lines follow the "ostrel/dbg" setting.
    verbose = settings.dbg;
    emit toLog(velk::LogInf, tr("Текущий скрипт: ") + QCoreApplication::applicationFilePath());
    emit toLog(velk::LogInf, tr("Отладочная информация ")
                                 + (settings.dbg ? tr("включена.") : tr("отключена.")));
    debugLine(tr("ВНИМАНИЕ! Дата и время используется по стандарту UTC."));
    emit toLog(velk::LogInf, tr("Версия ПО: ") + QCoreApplication::applicationVersion());
}

quint16 HttpOstrelServer::setErrorCode(quint16 code)
{
    // Returns the code so a handler can write `return setErrorCode(x);`.
    errorCode = code;
    return code;
}

// ---- answers ----------------------------------------------------------------------

void HttpOstrelServer::sendOK()
{
    answerType = AnswerOK;
    sendResponse();
}

void HttpOstrelServer::sendInfo()
{
    answerType = AnswerInfo;
    sendResponse();
}

void HttpOstrelServer::sendTable()
{
    answerType = AnswerTable;
    sendResponse();
}

void HttpOstrelServer::sendError(quint16 code)
{
    // 0 and KeepErrorCode keep the code already set. connectDataBase relies on this: it sets
    // ErrNoDatabase and then passes KeepErrorCode.
    if (code != 0 && code != KeepErrorCode)
        errorCode = code;
    answerType = AnswerError;
    sendResponse();
}

QByteArray HttpOstrelServer::binaryFrame(quint16 code, const QByteArray &body)
{
    QByteArray out;
    // 5 bytes of "<BIN>", 2 code bytes and 6 bytes of "</BIN>" add up to 13 bytes around the body.
    out.reserve(body.size() + 13);
    out.append("<BIN>", 5);
    // Low byte first, so code 0x0102 is sent as 0x02, 0x01.
    out.append(char(code & 0xFF));
    out.append(char(code >> 8));
    out.append(body);
    out.append("</BIN>", 6);
    return out;
}

void HttpOstrelServer::sendResponse()
{
    // Cleared so that headers from an earlier send do not carry over.
    responseHeaders.clear();
    emit toLog(velk::LogInf, tr("Отправка ответа: ")
                                 + Ostrel::getAnswerTypeStr(AnswerType(answerType)));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    setResponseHeaders(now);
    writeAnswer(now);
}

void HttpOstrelServer::setResponseHeaders(const QDateTime &)
{
    const QString origin = requestHeader(velk::ServerHeaderOrigin);
    // The request's Origin is echoed back, so a browser accepts the answer from that origin.
    if (!origin.isEmpty())
        responseHeaders.insert(QStringLiteral("Access-Control-Allow-Origin"), origin);
}

QJsonObject HttpOstrelServer::buildEnvelope(const QDateTime &now)
{
    QJsonObject info;
    info.insert(QStringLiteral("errorCode"), int(errorCode));
    info.insert(QStringLiteral("errorText"), Ostrel::getErrorText(errorCode));
    info.insert(QStringLiteral("resultType"), Ostrel::getAnswerTypeStr(AnswerType(answerType)));
    info.insert(QStringLiteral("serverDateTime"), now.toString(DateTimeFormat));
    info.insert(QStringLiteral("serverRelease"), ServerReleaseDate);
    info.insert(QStringLiteral("serverSoftVer"), QCoreApplication::applicationVersion());
    return envelope(info);
}

QJsonObject HttpOstrelServer::envelope(const QJsonObject &info) const
{
    QJsonObject doc;
    // "data", "id" and "text" are left out when empty; "info" is always present.
    if (!responseData.isEmpty())
        doc.insert(QStringLiteral("data"), responseData);
    if (!responseId.isEmpty())
        doc.insert(QStringLiteral("id"), responseId);
    doc.insert(QStringLiteral("info"), info);
    if (!responseText.isEmpty())
        doc.insert(QStringLiteral("text"), responseText);
    return doc;
}

void HttpOstrelServer::writeAnswer(const QDateTime &now)
{
    if (errorCode != 0)
        emit toLog(velk::LogErr, tr("Ошибка 0x") + velk::Convert::intToHex(errorCode, 4) + QStringLiteral(": ")
                                     + Ostrel::getErrorText(errorCode));
    // A binary body wins over the JSON envelope, and the error code then travels only inside the
    // frame.
    if (!responseBin.isEmpty()) {
        responseHeaders.insert(velk::HeaderContentType, velk::ContentTypeBinary);
        responseBin = binaryFrame(errorCode, responseBin);
        responseContent = responseBin;
    } else {
        responseHeaders.insert(velk::HeaderContentType,
                               velk::ContentTypeJSON + QStringLiteral(";charset=utf-8"));
        responseContent = QJsonDocument(buildEnvelope(now)).toJson(QJsonDocument::Compact);
    }
    bool ok = false;
    writeResponse(&ok);
    // If beforeLastByte has already ended the request, logWriteFailure writes the failure behind
    // the end line.
    if (!ok)
        logWriteFailure();
    // Nothing is left to do after an answer, sent or failed.
    endRequest();
}

// ---- database ----------------------------------------------------------------------

QSqlDatabase HttpOstrelServer::database() const
{
    // Passing false only fetches the named connection; it does not open it.
    return QSqlDatabase::database(connectionName, false);
}

Database &HttpOstrelServer::db()
{
    // The name is a public field that a test or an embedding program may change.
    m_database->setConnectionName(connectionName);
    return *m_database;
}

bool HttpOstrelServer::connectDataBase()
{
    DbParams params;
    params.host = settings.server;
    params.database = settings.db;
    params.user = settings.user;
    params.password = settings.password;
    params.port = settings.port;
    params.queryTimeoutSecs = settings.query_timeout;
    // On failure the error answer is sent from here, and callers must stop once false is returned.
    if (!db().open(params)) {
        errorCode = ErrNoDatabase;
        emit toLog(velk::LogErr, tr("Ошибка при подключении к СУБД PostgeSql: ") + db().lastError());
        sendError(KeepErrorCode);
        return false;
    }
    emit toLog(velk::LogInf, tr("Установлено подключение к СУБД PostgeSql."));
    debugLine(QStringLiteral("host=") + settings.server + QStringLiteral("; port=") + QString::number(settings.port)
              + QStringLiteral("; base=") + settings.db + QStringLiteral("; user=") + settings.user);
    // A failed table check is only reported; the connection still counts as made.
    const quint16 code = checkTablesDB();
    debugLine(code != 0 ? tr("Ошибка при проверке таблиц БД: ") + Ostrel::getErrorText(code)
                        : tr("Проверка таблиц БД выполнена."));
    return true;
}

void HttpOstrelServer::disconnectDataBase()
{
    if (db().close())
        emit toLog(velk::LogInf, tr("Завершение соединения с СУБД PostreSql."));
}

quint16 HttpOstrelServer::checkTablesDB()
{
    QSqlDatabase db = database();
    // The current year is passed to the schema check.
    const SchemaResult r = Schema::check(db, QDate::currentDate().year());
    if (r.code == ErrQueryFailed) {
        // Logged whatever the debug setting: a schema that cannot be brought
        // up to date breaks the commands that follow.
        if (r.upgradeFailed) {
            emit toLog(velk::LogErr, tr("   Ошибка при запросе в БД PostgreSql: ") + r.errorText);
            // Only a failed upgrade sets the answer's error code; other failures are just logged.
            setErrorCode(ErrQueryFailed);
        } else {
            emit toLog(velk::LogErr, tr("Ошибка при выполнении запроса PostgreSql: ") + r.errorText
                                         + QStringLiteral(" [") + r.failedStatement + QStringLiteral("]"));
        }
    }
    return r.code;
}

Lookup HttpOstrelServer::tableExist(const QString &name)
{
    QSqlDatabase db = database();
    return Schema::tableExist(db, name);
}

quint16 HttpOstrelServer::execQuery(const QString &sql, QSqlQuery *query, bool transaction, qint64 *id)
{
    return execQuery(sql, QVariantList(), query, transaction, id);
}

quint16 HttpOstrelServer::execQuery(const QString &sql, const QVariantList &values, QSqlQuery *query,
                                    bool transaction, qint64 *id)
{
    // Without a query object nothing runs.
    if (!query)
        return ErrQuery;
    Database &unit = db();
    const auto statement = [&] { return unit.exec(sql, values, query); };
    // With `transaction` the single statement runs inside a locked transaction; otherwise it runs
    // directly.
    const quint16 code = transaction ? unit.lockedTransaction({}, {statement}) : statement();
    // The row id is read only after success, and only when the caller asked for it.
    if (code != 0 || !id)
        return code;
    return Database::rowId(*query, *id);
}

quint16 HttpOstrelServer::execTransactionQuery(const QString &sql, qint64 *id)
{
    return execTransactionQuery(sql, QVariantList(), id);
}

quint16 HttpOstrelServer::execTransactionQuery(const QString &sql, const QVariantList &values, qint64 *id)
{
    // The query object lives only for this call, so only the code and the optional id reach the
    // caller.
    QSqlQuery query(database());
    return execQuery(sql, values, &query, true, id);
}

} // namespace ostrel
