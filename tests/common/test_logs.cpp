/*
 * Collects what the programs and the PostgreSQL cluster logged during a test, and the forms a
 * secret could take in that text. Program logs are read and deleted file by file. The cluster log
 * is measured and read through SQL file functions, so a test records clusterSize before it acts
 * and passes that size to clusterSince afterwards.
 */
#include "test_logs.h"

#include <QFile>

#include "foundation/crypto.h"
#include "testdb.h"
#include "testfiles.h"

namespace {

// pg_ctl -l writes it next to the data directory.
const char *const clusterLogPath =
    "regexp_replace(current_setting('data_directory'), '/[^/]+/?$', '') || '/server.log'";

} // namespace

QString TestLogs::takeProgramLogs(const QString &dir)
{
    QString text;
    for (const QString &path : TestFiles::logFiles(dir)) {
        QFile f(path);
        if (f.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(f.readAll());
        f.close();
        // The file is removed even when it could not be opened, so the next call only sees newer
        // logs.
        QFile::remove(path);
    }
    return text;
}

qint64 TestLogs::clusterSize(QSqlDatabase db)
{
    // The second argument of pg_stat_file makes a missing file answer NULL; that NULL, like
    // scalar's "<failed>", fails the conversion and gives -1.
    const QVariant v = TestDb::scalar(db, QStringLiteral("SELECT (pg_stat_file(%1, true)).size").arg(clusterLogPath));
    bool ok = false;
    const qint64 n = v.toLongLong(&ok);
    return ok ? n : -1;
}

QByteArray TestLogs::clusterSince(QSqlDatabase db, qint64 offset)
{
    const qint64 now = clusterSize(db);
    // A failed earlier or current size, or a log that has not grown, gives empty bytes.
    if (offset < 0 || now <= offset)
        return QByteArray();
    return TestDb::scalar(db, QStringLiteral("SELECT pg_read_binary_file(%1, ?, ?, true)").arg(clusterLogPath),
                          {offset, now - offset})
        .toByteArray();
}

QStringList TestLogs::secretForms(const QString &secret)
{
    const QString md5 = velk::Crypto::md5(secret);
    QStringList out;
    // This gives twelve entries: each of the three texts, then its spaced upper-case hex and its
    // plain hex in lower and upper case.
    for (const QString &text : {secret, md5, md5.toUpper()}) {
        const QByteArray bytes = text.toUtf8();
        out << text << QString::fromLatin1(bytes.toHex(' ').toUpper()) << QString::fromLatin1(bytes.toHex())
            << QString::fromLatin1(bytes.toHex().toUpper());
    }
    return out;
}
