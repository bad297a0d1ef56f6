#pragma once
// A fresh PostgreSQL database per test, on the throwaway cluster named by
// PGHOST/PGPORT/PGUSER (set by scripts/test). With TESTDB_POOLED set the programs
// under test connect through the session pooler on 127.0.0.1:POOLER_PORT (also
// started by scripts/test) while the test's own connections stay direct.
#include <QString>
#include <QStringList>
#include <QSqlDatabase>
#include <QVariant>
#include <QVariantList>

class TestDb
{
public:
    // Creates a new empty database and returns its name ("" on failure).
    static QString create(const QString &prefix);
    // Opens a QPSQL connection to `dbName` under `connName`.
    static QSqlDatabase open(const QString &dbName, const QString &connName);
    // Runs `sql` with bound `values` (none: run as is, for DDL); a failure is
    // printed as a warning and answered false.
    static bool exec(QSqlDatabase db, const QString &sql, const QVariantList &values = {});
    // Runs an INSERT with bound `values` and " RETURNING \"Id\"" appended: the new
    // row's "Id", or -1 (warned) when it fails.
    static qint64 insert(QSqlDatabase db, const QString &sql, const QVariantList &values = {});
    // First column of the first row: "<failed>" when the query fails, "<none>" without a row.
    static QVariant scalar(QSqlDatabase db, const QString &sql, const QVariantList &values = {});
    // First column of every row as text, in the query's order; the error text
    // alone when the query fails.
    static QStringList column(QSqlDatabase db, const QString &sql, const QVariantList &values = {});
    static QString host();
    static int port();
    static QString user();
    // Where the programs under test connect (their "server.cnf").
    static QString programHost();
    static int programPort();
    static bool pooled();
    // The cluster, and the pooler when the programs are to go through it.
    static bool available();
};
