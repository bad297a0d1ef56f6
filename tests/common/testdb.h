#pragma once
// A fresh PostgreSQL database per test, on the throwaway cluster named by
// PGHOST/PGPORT/PGUSER (set by scripts/test).
#include <QString>
#include <QSqlDatabase>

class TestDb
{
public:
    // Creates a new empty database and returns its name ("" on failure).
    static QString create(const QString &prefix);
    // Opens a QPSQL connection to `dbName` under `connName`.
    static QSqlDatabase open(const QString &dbName, const QString &connName);
    static QString host();
    static int port();
    static QString user();
    static bool available();
};
