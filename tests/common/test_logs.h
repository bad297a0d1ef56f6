#pragma once
// The logs a test reads after the programs ran: their own per-request files,
// and the server log of the throwaway PostgreSQL cluster (scripts/test starts
// it with its log file beside the data directory), read through a superuser
// connection.
#include <QByteArray>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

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
    // What a log may show of a secret: the text, its MD5 in both cases, and the
    // hex of each as the debug dump writes it ("4B 71 37") and plain in either case.
    static QStringList secretForms(const QString &secret);
};
