// Cost of the frame's connection with its schema check on an up-to-date
// database, next to a bare connection, measured in the same run.
// Reads PGHOST, PGPORT and PGUSER (a cluster on which it may create a database);
// optional first argument: the number of rounds (default 100).
#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUuid>

#include <algorithm>
#include <cstdio>

#include "server/http_ostrel_server.h"
#include "server/schema.h"

namespace {

QString host() { return qEnvironmentVariable("PGHOST", "127.0.0.1"); }
// qEnvironmentVariableIntValue gives 0 when PGPORT is unset or not a number, and 0 falls back to
// 5432, so a port of 0 can never be chosen.
int port() { return qEnvironmentVariableIntValue("PGPORT") ? qEnvironmentVariableIntValue("PGPORT") : 5432; }
QString user() { return qEnvironmentVariable("PGUSER", "postgres"); }

// Registers a QPSQL connection under the name `conn` and tries to open it. The handle comes back
// even when opening failed, so callers test isOpen.
QSqlDatabase open(const QString &db, const QString &conn)
{
    QSqlDatabase d = QSqlDatabase::addDatabase("QPSQL", conn);
    d.setHostName(host());
    d.setPort(port());
    d.setUserName(user());
    d.setDatabaseName(db);
    d.open();
    return d;
}

struct Stats
{
    QVector<double> ms;
    void add(qint64 ns) { ms << ns / 1e6; }
    // Sorts the samples and takes element n/2 as the median and element n*9/10 as p90: with n =
    // 100 these are indices 50 and 90, and with one sample both are index 0. At least one sample
    // must have been added, or at() runs out of range.
    void print(const char *label)
    {
        std::sort(ms.begin(), ms.end());
        double sum = 0;
        for (double v : ms)
            sum += v;
        printf("%-44s median %7.3f ms  mean %7.3f ms  p90 %7.3f ms  (n=%d)\n", label, ms.at(ms.size() / 2),
               sum / ms.size(), ms.at(ms.size() * 9 / 10), int(ms.size()));
    }
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // atoi gives 0 for a non-number, and qMax then keeps one round, so every Stats printed below
    // holds at least one sample.
    const int rounds = argc > 1 ? qMax(1, atoi(argv[1])) : 100;
    const int year = QDate::currentDate().year();

    // A new database name for each run, so runs on one cluster never share a database.
    const QString dbName = "bench_connect_" + QUuid::createUuid().toString(QUuid::Id128).left(12);
    {
        // This connection stays registered until the end, where it is fetched again by name to
        // drop the bench database.
        QSqlDatabase admin = open(qEnvironmentVariable("PGDATABASE", "postgres"), "admin");
        if (!admin.isOpen()) {
            fprintf(stderr, "cannot connect: %s\n", qPrintable(admin.lastError().text()));
            return 1;
        }
        QSqlQuery q(admin);
        if (!q.exec(QString("CREATE DATABASE \"%1\"").arg(dbName))) {
            fprintf(stderr, "cannot create a database: %s\n", qPrintable(q.lastError().text()));
            return 1;
        }
    }

    QTemporaryDir dir;
    QDir().mkpath(dir.path() + "/cnf");
    {
        QFile cnf(dir.path() + "/cnf/server.cnf");
        cnf.open(QIODevice::WriteOnly);
        cnf.write(QString("[ostrel]\nserver=%1\nport=%2\nuser=%3\ndb=%4\nlog=false\n")
                      .arg(host()).arg(port()).arg(user(), dbName).toUtf8());
    }

    Stats creation, bare, frame, quick, full;
    {
        // First connection: the whole schema is created.
        QElapsedTimer t;
        t.start();
        // The first connection on the empty database creates the schema, so it is timed on its
        // own; the rounds that follow all meet an up-to-date database.
        auto *f = new ostrel::HttpOstrelServer(dir.path(), nullptr);
        if (!f->connectDataBase() || f->errorCode != 0) {
            fprintf(stderr, "first connection failed\n");
            return 1;
        }
        creation.add(t.nsecsElapsed());
        delete f;
    }

    // Each round times a bare open, the schema check on that same connection, and then a frame
    // connection. The bare connection is closed and removed before the frame opens.
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer t;
        {
            t.start();
            QSqlDatabase d = open(dbName, "bare");
            bare.add(t.nsecsElapsed());
            if (!d.isOpen())
                return 1;
            // The check alone, and the creation steps run in full (what every
            // request did before the quick check), on an open connection.
            t.start();
            const bool ok = ostrel::Schema::upToDate(d, year);
            quick.add(t.nsecsElapsed());
            if (!ok)
                return 1;
            d.close();
        }
        // Removed only after the scope has ended and `d` is gone, because Qt warns when a
        // connection is removed while a handle to it still exists.
        QSqlDatabase::removeDatabase("bare");

        auto *f = new ostrel::HttpOstrelServer(dir.path(), nullptr);
        // The timer starts after the frame is constructed, so only connectDataBase is measured.
        t.start();
        const bool ok = f->connectDataBase();
        frame.add(t.nsecsElapsed());
        delete f;
        if (!ok)
            return 1;
    }

    printf("schema check on connection, up-to-date database, %d rounds\n", rounds);
    creation.print("first connection (creates the schema)");
    bare.print("bare connection");
    frame.print("frame connection + schema check");
    quick.print("schema check alone (one catalog query)");
    printf("check overhead per request: %.3f ms (median)\n",
           frame.ms.at(frame.ms.size() / 2) - bare.ms.at(bare.ms.size() / 2));

    // The frame's connection is removed before the drop, because PostgreSQL will not drop a
    // database that still has sessions on it.
    QSqlDatabase::removeDatabase(ostrel::DefaultConnectionName);
    {
        QSqlDatabase admin = QSqlDatabase::database("admin");
        QSqlQuery(admin).exec(QString("DROP DATABASE \"%1\"").arg(dbName));
    }
    QSqlDatabase::removeDatabase("admin");
    return 0;
}
