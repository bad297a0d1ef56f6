#pragma once
// A hosted handler for tests that call its members directly.
#include "handler_host.h"

#include <QTemporaryDir>

#include "common/testdb.h"
#include "device_env.h"

// A handler whose frame is connected to a fresh test database (schema created),
// and a second connection `checkName` that reads back what the handler stored.
class HostedApi
{
public:
    kvel::Api *api = nullptr;

    bool start(const QString &prefix, const QString &checkName)
    {
        const QString dbName = TestDb::create(prefix);
        if (!dir.isValid() || dbName.isEmpty()
            || !TestFiles::write(dir.path() + QStringLiteral("/cnf/server.cnf"), devtest::serverCnf(dbName)))
            return false;
        api = new kvel::Api;
        api->server = new kvel::DeviceFrame(dir.path(), api);
        connection = checkName;
        return api->server->connectDataBase() && TestDb::open(dbName, connection).isOpen();
    }
    QSqlDatabase check() const { return QSqlDatabase::database(connection); }

    ~HostedApi()
    {
        delete api;
        if (!connection.isEmpty()) {
            QSqlDatabase::database(connection).close();
            QSqlDatabase::removeDatabase(connection);
        }
    }

private:
    QTemporaryDir dir;
    QString connection;
};
