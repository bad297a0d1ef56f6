#pragma once
// The logs a test reads after the programs ran: their own per-request files,
// and the server log of the throwaway PostgreSQL cluster (scripts/test starts
// it with its log file beside the data directory), read through a superuser
// connection.
#include <QByteArray>
#include <QSqlDatabase>
#include <QString>

class TestLogs
{
public:
    // The text of every "*.log" below `dir`, the files removed: what the
    // programs logged since the last call.
    static QString takeProgramLogs(const QString &dir);
    // The cluster log's size now; -1 when it cannot be read.
    static qint64 clusterSize(QSqlDatabase db);
    // What the cluster log gained since it had `offset` bytes.
    static QByteArray clusterSince(QSqlDatabase db, qint64 offset);
};
