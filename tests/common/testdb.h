#pragma once
// A fresh PostgreSQL database per test, on the throwaway cluster named by
// PGHOST/PGPORT/PGUSER (set by scripts/test).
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
    static bool available();
};
