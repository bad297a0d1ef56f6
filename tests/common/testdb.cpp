#include "testdb.h"
#include <QCoreApplication>
#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QtGlobal>

QString TestDb::host() { return qEnvironmentVariable("PGHOST", "127.0.0.1"); }
// An unset or zero PGPORT gives 5432.
int TestDb::port() { return qEnvironmentVariableIntValue("PGPORT") ? qEnvironmentVariableIntValue("PGPORT") : 5432; }
QString TestDb::user() { return qEnvironmentVariable("PGUSER", "postgres"); }
bool TestDb::pooled() { return qEnvironmentVariableIsSet("TESTDB_POOLED"); }
QString TestDb::programHost() { return pooled() ? QStringLiteral("127.0.0.1") : host(); }
int TestDb::programPort() { return pooled() ? qEnvironmentVariableIntValue("POOLER_PORT") : port(); }
bool TestDb::available()
{
    if (pooled() && !qEnvironmentVariableIntValue("POOLER_PORT"))
        qWarning("TESTDB_POOLED without POOLER_PORT: no pooler to go through (run through scripts/test)");
    // PGPORT must be set even though port() has a default; pooled runs also need a nonzero
    // POOLER_PORT.
    return qEnvironmentVariableIsSet("PGPORT") && (!pooled() || qEnvironmentVariableIntValue("POOLER_PORT"));
}

QSqlDatabase TestDb::open(const QString &dbName, const QString &connName)
{
    QSqlDatabase db = QSqlDatabase::addDatabase("QPSQL", connName);
    db.setHostName(host());
    db.setPort(port());
    db.setUserName(user());
    db.setDatabaseName(dbName);
    // The result of open() is not checked here; callers test isOpen().
    db.open();
    return db;
}

QString TestDb::create(const QString &prefix)
{
    // Only letters, digits and '_' reach the identifier.
    QString clean;
    // For example, "My-Test 1" becomes "mytest1", giving the name "t_mytest1_" followed by the
    // first 12 hex digits of a new UUID; the cleaned prefix is cut to 30 characters.
    for (QChar c : prefix.toLower())
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')
            clean += c;
    const QString name = QString("t_%1_%2").arg(clean.left(30),
        QUuid::createUuid().toString(QUuid::Id128).left(12));
    bool ok = false;
    {
        // The admin connection's name carries the new database name so it does not clash with
        // others, and the block ends the handle before removeDatabase runs.
        QSqlDatabase admin = open(qEnvironmentVariable("PGDATABASE", "postgres"), "testdb_admin_" + name);
        if (admin.isOpen()) {
            QSqlQuery q(admin);
            ok = q.exec(QString("CREATE DATABASE \"%1\"").arg(name));
            if (!ok)
                qWarning("CREATE DATABASE failed: %s", qPrintable(q.lastError().text()));
        } else {
            qWarning("cannot reach the test cluster: %s", qPrintable(admin.lastError().text()));
        }
        admin.close();
    }
    QSqlDatabase::removeDatabase("testdb_admin_" + name);
    return ok ? name : QString();
}

bool TestDb::exec(QSqlDatabase db, const QString &sql, const QVariantList &values)
{
    QSqlQuery q(db);
    bool ok;
    if (values.isEmpty()) {
        ok = q.exec(sql);  // DDL cannot be prepared
    } else {
        q.prepare(sql);
        for (const QVariant &v : values)
            q.addBindValue(v);
        ok = q.exec();
    }
    if (!ok)
        qWarning("%s: %s", qPrintable(sql), qPrintable(q.lastError().text()));
    return ok;
}

qint64 TestDb::insert(QSqlDatabase db, const QString &sql, const QVariantList &values)
{
    QSqlQuery q(db);
    // RETURNING "Id" is appended, so only inserts into tables with an "Id" column work here.
    if (!q.prepare(sql + QStringLiteral(" RETURNING \"Id\""))) {
        qWarning("%s: %s", qPrintable(sql), qPrintable(q.lastError().text()));
        return -1;
    }
    for (const QVariant &v : values)
        q.addBindValue(v);
    // A statement that returns no row also counts as a failure.
    if (!q.exec() || !q.next()) {
        qWarning("%s: %s", qPrintable(sql), qPrintable(q.lastError().text()));
        return -1;
    }
    return q.value(0).toLongLong();
}

QVariant TestDb::scalar(QSqlDatabase db, const QString &sql, const QVariantList &values)
{
    QSqlQuery q(db);
    q.prepare(sql);
    for (const QVariant &v : values)
        q.addBindValue(v);
    if (!q.exec()) {
        qWarning("%s: %s", qPrintable(sql), qPrintable(q.lastError().text()));
        // Sentinel text is returned instead of an invalid QVariant, so a test comparing toString()
        // shows the failure in its message.
        return QStringLiteral("<failed>");
    }
    return q.next() ? q.value(0) : QVariant(QStringLiteral("<none>"));
}

QStringList TestDb::column(QSqlDatabase db, const QString &sql, const QVariantList &values)
{
    QSqlQuery q(db);
    q.prepare(sql);
    for (const QVariant &v : values)
        q.addBindValue(v);
    if (!q.exec())
        return {q.lastError().text()};
    QStringList out;
    while (q.next())
        out << q.value(0).toString();
    return out;
}
