// The floor of a CGI request that stores something: a Qt program that reads
// the request body, opens a QPSQL connection, inserts one row and answers a
// small JSON document. Nothing else; the device program is measured against it.
//
// Settings: "../cnf/<program file name>.cnf" from the program's directory (INI,
// keys server, port, db, user under [floor]), so that copies under other names
// reach the database other ways; the table "bench_floor" must exist.
#include <QCoreApplication>
#include <QDateTime>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <cstdio>
#include <unistd.h>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);

    // The body is read so the web server never sees a closed pipe.
    qint64 left = qEnvironmentVariable("CONTENT_LENGTH").toLongLong();
    char buffer[4096];
    while (left > 0) {
        const ssize_t n = ::read(0, buffer, size_t(qMin<qint64>(left, sizeof buffer)));
        if (n <= 0)
            break;
        left -= n;
    }

    QSettings cnf(QCoreApplication::applicationDirPath() + QStringLiteral("/../cnf/")
                      + QCoreApplication::applicationName() + QStringLiteral(".cnf"),
                  QSettings::IniFormat);
    int code = 0;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("floor"));
        db.setHostName(cnf.value(QStringLiteral("floor/server")).toString());
        db.setPort(cnf.value(QStringLiteral("floor/port")).toInt());
        db.setDatabaseName(cnf.value(QStringLiteral("floor/db")).toString());
        db.setUserName(cnf.value(QStringLiteral("floor/user")).toString());
        if (!db.open()) {
            code = 20;
        } else {
            QSqlQuery q(db);
            q.prepare(QStringLiteral("INSERT INTO bench_floor (at) VALUES (?::timestamp)"));
            q.addBindValue(QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
            if (!q.exec())
                code = 132;
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("floor"));

    const QByteArray body = "{\"info\":{\"errorCode\":" + QByteArray::number(code) + ",\"resultType\":\""
                            + (code ? "ERROR" : "OK") + "\"}}";
    printf("Content-Length: %d\r\nContent-Type: application/json;charset=utf-8\r\n\r\n%s", int(body.size()),
           body.constData());
    return 0;
}
