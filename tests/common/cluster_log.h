#pragma once
// The server log of the throwaway PostgreSQL cluster (scripts/test starts it
// with its log file beside the data directory), read through a superuser
// connection: what the cluster wrote while a test acted.
#include <QByteArray>
#include <QSqlDatabase>

class ClusterLog
{
public:
    // The log's size now; -1 when it cannot be read.
    static qint64 size(QSqlDatabase db);
    // What the log gained since it had `offset` bytes.
    static QByteArray since(QSqlDatabase db, qint64 offset);
};
