#ifndef VELK_DB_CLIENT_H
#define VELK_DB_CLIENT_H

// One named connection of the SQL module with its settings (kept in an INI
// file, group "database"), SQL execution with optional transactions and the
// lists of tables and columns, reporting through toLog. The password is never
// logged.

#include <QObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include "foundation/log.h"

namespace velk {

class DBClient : public QObject
{
    Q_OBJECT
public:
    // Defaults: driver "QPSQL", server "localhost", port 5432, no user,
    // password or database; then the settings file, when it exists.
    explicit DBClient(QObject* parent = nullptr, const QString& settingsFile = QString(),
                      const QString& driver = QString());
    ~DBClient() override;

    // With openIfClosed the registered connection is first tried to open.
    bool isOpen(bool openIfClosed = false);
    // Registers a connection under a new name and opens it with the current
    // settings. Already open: true, or with reconnect closed and opened again.
    bool open(bool reconnect = false);
    bool close(); // always true

    // Stores the settings; an open connection reconnects with them (its result
    // is answered), a closed one answers false.
    bool setSettings(const QString& host, quint16 hostPort, const QString& login, const QString& secret,
                     const QString& baseName);
    void setSqlDriver(const QString& name);
    void setSettingsFileName(const QString& name);
    // An empty name means the settings file name.
    bool readSettings(const QString& fileName = QString());
    bool writeSettings(const QString& fileName = QString());

    // Runs the SQL text on query (which must belong to this connection).
    bool execSQL(const QString& sql, QSqlQuery* query, bool transaction = false);
    // Runs the SQL text on a new query, inside a transaction.
    bool execSQL(const QString& sql);
    // Runs SQL with "?" placeholders, binding values in order.
    bool execSQL(const QString& sql, const QVariantList& values, QSqlQuery* query, bool transaction = false);

    // The user tables; does not try to open a closed connection.
    bool getTables(QStringList* tables);
    // The columns of a user table named exactly `table`, in order.
    bool getTableFields(const QString& table, QStringList* fields);

    QString getConnectionName() const { return connectionName; }
    QSqlDatabase database() const;
    QString getLastError() const { return lastError; }
    QString getSettingsFileName() const { return settingsFileName; }
    QString getSqlDriver() const { return sqlDriver; }
    QString getServer() const { return server; }
    quint16 getPort() const { return port; }
    QString getUser() const { return user; }
    QString getPassword() const { return password; }
    QString getBase() const { return base; }

signals:
    void toLog(velk::LogType type, QString text);
    void dbOpen();
    void dbClose();

private:
    bool runQuery(const QString& sql, const QVariantList* values, QSqlQuery* query, bool transaction);
    bool fail(const QString& text);
    void dropConnection();
    static QString newConnectionName();

    QString connectionName;
    QString lastError;
    QString settingsFileName;
    QString sqlDriver;
    QString server;
    quint16 port;
    QString user;
    QString password;
    QString base;
};

} // namespace velk

#endif // VELK_DB_CLIENT_H
