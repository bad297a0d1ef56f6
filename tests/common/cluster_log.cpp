/*
 * Reads the cluster's server log through SQL file functions: size() asks for its length, and
 * since() reads the bytes added after an earlier size.
 */
#include "cluster_log.h"

#include "testdb.h"

namespace {

// pg_ctl -l writes it next to the data directory.
const char *const logPath = "regexp_replace(current_setting('data_directory'), '/[^/]+/?$', '') || '/server.log'";

} // namespace

qint64 ClusterLog::size(QSqlDatabase db)
{
    const QVariant v = TestDb::scalar(db, QStringLiteral("SELECT (pg_stat_file(%1, true)).size").arg(logPath));
    bool ok = false;
    const qint64 n = v.toLongLong(&ok);
    return ok ? n : -1;
}

QByteArray ClusterLog::since(QSqlDatabase db, qint64 offset)
{
    const qint64 now = size(db);
    // A negative offset, as size() gives on failure, or a log that has not grown returns an empty
    // array.
    if (offset < 0 || now <= offset)
        return QByteArray();
    return TestDb::scalar(db, QStringLiteral("SELECT pg_read_binary_file(%1, ?, ?, true)").arg(logPath),
                          {offset, now - offset})
        .toByteArray();
}
