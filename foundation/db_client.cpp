// A thin wrapper over a named SQL connection with its settings kept in an
// INI file; a library utility the programs do not call.
#include "foundation/db_client.h"

#include <QAtomicInteger>
#include <QDateTime>
#include <QFile>
#include <QSettings>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlRecord>

namespace velk {

namespace {
const char* const DefaultDriver = "QPSQL";
const char* const DefaultServer = "localhost";
const quint16 DefaultPort = 5432;
const char* const SettingsGroup = "database";
} // namespace

// Only the name is chosen here. Nothing is registered with the SQL module until open. The driver
// is not read from the settings file.
DBClient::DBClient(QObject* parent, const QString& settingsFile, const QString& driver)
    : QObject(parent),
      connectionName(newConnectionName()),
      sqlDriver(QLatin1String(DefaultDriver)),
      server(QLatin1String(DefaultServer)),
      port(DefaultPort)
{
    if (!settingsFile.isEmpty())
        settingsFileName = settingsFile;
    if (!driver.isEmpty())
        sqlDriver = driver;
    readSettings();
}

DBClient::~DBClient()
{
    // The connection is closed before it is removed, so dbClose and its log line are still emitted
    // while the registration exists.
    close();
    dropConnection();
}

QString DBClient::newConnectionName()
{
    // The time alone repeats within a millisecond, and a second registration
    // under a name in use would take over the first client's connection.
    static QAtomicInteger<quint64> counter;
    // The static atomic counter is shared by every client in the process, so two clients created
    // in the same millisecond, even on different threads, still get different names of the form
    // connect_<ms>_<n>.
    return QStringLiteral("connect_%1_%2").arg(QDateTime::currentMSecsSinceEpoch()).arg(++counter);
}

QSqlDatabase DBClient::database() const
{
    // The name is checked first, so an unregistered client returns an invalid handle. Passing
    // false to database() means reading the handle never opens the connection.
    if (!QSqlDatabase::contains(connectionName))
        return QSqlDatabase();
    return QSqlDatabase::database(connectionName, false);
}

void DBClient::dropConnection()
{
    if (QSqlDatabase::contains(connectionName))
        QSqlDatabase::removeDatabase(connectionName);
}

bool DBClient::fail(const QString& text)
{
    // Returning false lets the checks below end with a single "return fail(...)".
    lastError = text;
    emit toLog(LogErr, text);
    return false;
}

bool DBClient::isOpen(bool openIfClosed)
{
    // An unregistered name counts as closed. With openIfClosed, the registered connection tries to
    // open with the settings it was given at registration.
    if (!QSqlDatabase::contains(connectionName))
        return false;
    return QSqlDatabase::database(connectionName, openIfClosed).isOpen();
}

bool DBClient::open(bool reconnect)
{
    if (reconnect)
        close();
    // Without reconnect, an open connection is kept as it is and the call answers true.
    if (isOpen())
        return !reconnect;

    // The earlier registration goes, so that reconnecting does not pile up
    // connections for the life of the process.
    dropConnection();
    connectionName = newConnectionName();
    // Each open registers under a fresh name, so connectionName changes after every successful or
    // failed attempt that gets this far.
    QSqlDatabase db = QSqlDatabase::addDatabase(sqlDriver, connectionName);
    // An invalid handle here means the driver named by sqlDriver could not be loaded.
    if (!db.isValid())
        return fail(tr("Не удалось создать подключение к БД"));

    db.setHostName(server);
    db.setDatabaseName(base);
    db.setUserName(user);
    db.setPassword(password);
    db.setPort(port);
    if (!db.open()) {
        // On a failed open, the driver's error text becomes lastError, and the new registration
        // stays in place until the next open or the destructor.
        lastError = db.lastError().text();
        emit toLog(LogErr, tr("Ошибка при подключении к СУБД: %1").arg(lastError));
        return false;
    }
    emit toLog(LogInf, tr("Установлено подключение к СУБД"));
    // Only the host, port, database and user are logged here.
    emit toLog(LogDbg, QStringLiteral("host=%1; port=%2; base=%3; user=%4")
                           .arg(db.hostName()).arg(db.port()).arg(db.databaseName(), db.userName()));
    emit dbOpen();
    return true;
}

bool DBClient::close()
{
    if (isOpen()) {
        database().close();
        emit toLog(LogInf, tr("Завершение соединения с СУБД"));
        emit dbClose();
    }
    return true;
}

bool DBClient::setSettings(const QString& host, quint16 hostPort, const QString& login, const QString& secret,
                           const QString& baseName)
{
    server = host;
    port = hostPort;
    user = login;
    password = secret;
    base = baseName;
    // A closed connection keeps the new values for the next open but answers false.
    return isOpen() ? open(true) : false;
}

void DBClient::setSqlDriver(const QString& name)
{
    if (name == sqlDriver)
        return;
    sqlDriver = name;
    // open(true) re-registers under the new driver, so the change takes effect at once for an open
    // connection.
    if (isOpen())
        open(true);
}

void DBClient::setSettingsFileName(const QString& name)
{
    if (name == settingsFileName)
        return;
    settingsFileName = name;
    // A reconnect happens only when the new file exists and was read.
    if (readSettings() && isOpen())
        open(true);
}

bool DBClient::readSettings(const QString& fileName)
{
    const QString name = fileName.isEmpty() ? settingsFileName : fileName;
    if (name.isEmpty() || !QFile::exists(name))
        return false;
    emit toLog(LogDbg, tr("Чтение настроек соединяния с БД из файла %1").arg(name));
    QSettings settings(name, QSettings::IniFormat);
    settings.setIniCodec("UTF-8");
    settings.beginGroup(QLatin1String(SettingsGroup));
    // Each value is read with the current value as its default, so keys missing from the file keep
    // the defaults or the earlier settings.
    server = settings.value(QStringLiteral("server"), server).toString();
    // A port that is no 16-bit number keeps the current one.
    bool portOk = false;
    const int filePort = settings.value(QStringLiteral("port"), port).toInt(&portOk);
    // For example, a port of "0", "70000" or "abc" leaves the port unchanged.
    if (portOk && filePort > 0 && filePort <= 65535)
        port = quint16(filePort);
    user = settings.value(QStringLiteral("user"), user).toString();
    password = settings.value(QStringLiteral("password"), password).toString();
    base = settings.value(QStringLiteral("base"), base).toString();
    settings.endGroup();
    return true;
}

bool DBClient::writeSettings(const QString& fileName)
{
    const QString name = fileName.isEmpty() ? settingsFileName : fileName;
    emit toLog(LogDbg, tr("Запись настроек соединяния с БД в файл %1").arg(name));
    // An empty file name fails, and the failure is logged like a write error.
    bool ok = !name.isEmpty();
    if (ok) {
        QSettings settings(name, QSettings::IniFormat);
        settings.setIniCodec("UTF-8");
        settings.beginGroup(QLatin1String(SettingsGroup));
        settings.setValue(QStringLiteral("server"), server);
        settings.setValue(QStringLiteral("port"), int(port));
        settings.setValue(QStringLiteral("user"), user);
        settings.setValue(QStringLiteral("password"), password);
        settings.setValue(QStringLiteral("base"), base);
        settings.endGroup();
        settings.sync();
        // sync() flushes the file, and only a status of NoError counts as saved.
        ok = settings.status() == QSettings::NoError;
    }
    if (!ok)
        emit toLog(LogErr, tr("Ошибка при сохранении настроек соединяния с БД"));
    return ok;
}

bool DBClient::execSQL(const QString& sql, QSqlQuery* query, bool transaction)
{
    return runQuery(sql, nullptr, query, transaction);
}

bool DBClient::execSQL(const QString& sql)
{
    // The temporary query is bound to this client's connection and is discarded after the call, so
    // results cannot be read back from it.
    QSqlQuery query(database());
    return runQuery(sql, nullptr, &query, true);
}

bool DBClient::execSQL(const QString& sql, const QVariantList& values, QSqlQuery* query, bool transaction)
{
    return runQuery(sql, &values, query, transaction);
}

bool DBClient::runQuery(const QString& sql, const QVariantList* values, QSqlQuery* query, bool transaction)
{
    // A registered but closed connection is first tried to open. An unregistered one fails here.
    if (!isOpen(true))
        return fail(tr("Ошибка выполнения SQL запроса: Нет соединения с БД"));
    if (!query)
        return fail(tr("Ошибка выполнения SQL запроса: QSqlQuery не задан"));

    QSqlDatabase db = database();
    QString error;
    // If the transaction cannot begin, the statement is not run and no rollback is attempted.
    if (transaction && !db.transaction()) {
        error = db.lastError().text();
    } else {
        bool ok;
        if (values) {
            ok = query->prepare(sql);
            // Values are bound positionally in list order, and binding stops once prepare has
            // failed.
            for (int i = 0; ok && i < values->size(); ++i)
                query->addBindValue(values->at(i));
            ok = ok && query->exec();
        } else {
            ok = query->exec(sql);
        }
        if (!ok)
            error = query->lastError().text();
        // A commit that fails loses the statement's work: that is a failure too.
        else if (transaction && !db.commit())
            error = db.lastError().text();
        else
            return true;
        // A rollback is issued after a failed statement or a failed commit, but only when this
        // call began the transaction.
        if (transaction)
            db.rollback();
    }
    lastError = tr("Ошибка выполнения SQL запроса: %1").arg(error);
    // The SQL text is logged at debug level before the error. Bound values are not logged.
    emit toLog(LogDbg, QStringLiteral("SQL: ") + sql);
    emit toLog(LogErr, lastError);
    return false;
}

bool DBClient::getTables(QStringList* tables)
{
    if (!tables)
        return fail(tr("Неверный указатель на переменную списка."));
    // Unlike getTableFields, this check does not try to open a closed connection.
    if (!isOpen())
        return fail(tr("Ошибка выполнения SQL запроса: Нет соединения с БД"));
    *tables = database().tables(QSql::Tables);
    return true;
}

bool DBClient::getTableFields(const QString& table, QStringList* fields)
{
    if (!fields)
        return fail(tr("Неверный указатель на переменную списка"));
    if (!isOpen(true))
        return fail(tr("Ошибка выполнения SQL запроса: Нет соединения с БД"));
    QSqlDatabase db = database();
    // The name must match a listed table exactly, case included.
    if (!db.tables(QSql::Tables).contains(table, Qt::CaseSensitive))
        return fail(tr("Ошибка выполнения SQL запроса: Таблица не найдена"));
    // Only a name the database itself listed gets here, quoted by its driver.
    const QString sql = QStringLiteral("select * from ") + db.driver()->escapeIdentifier(table, QSqlDriver::TableName)
                        + QStringLiteral(" limit 1;");
    QSqlQuery query(db);
    // The column names come from the result's record, and "limit 1" keeps the result to at most
    // one row. This runs without a transaction.
    const bool ok = execSQL(sql, &query, false);
    if (ok) {
        // The list is replaced only on success, so on failure the caller's list is unchanged.
        fields->clear();
        const QSqlRecord record = query.record();
        for (int i = 0; i < record.count(); ++i)
            fields->append(record.fieldName(i));
    }
    return ok;
}

} // namespace velk
