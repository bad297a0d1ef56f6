// Pieces of the device program in a process of their own.
//   tool_device store <dir> <archive|technical|tmp> <device id | MAN:IDENTHEX:TYPE:VER> <yyyy-MM-dd HH:mm:ss> <val> [barrier key]
//       stores one reading and prints the storage code; with a barrier key it
//       first waits for a shared advisory lock of that key (held by the test)
//   tool_device auth <dir> <login> <password hash>
//       runs the caller check: its answer (if any) on standard output, then
//       "result=<0|1> id=<id> company=<id>:<name> avatar=<address>" on standard error
//   tool_device bin <dir> <code> <hex body>
//       answers the byte body with the error code
// <dir>/cnf/server.cnf names the database.
#include <QCoreApplication>
#include <QSqlQuery>

#include <cstdio>

#include "handler_host.h"

namespace {

int store(kvel::Api &api, const QStringList &args)
{
    if (args.size() < 7)
        return 2;
    if (!api.server->connectDataBase())
        return 3;
    if (args.size() > 7) {
        QSqlQuery wait(api.server->database());
        for (const char *sql : {"SELECT pg_advisory_lock_shared(?)", "SELECT pg_advisory_unlock_shared(?)"}) {
            wait.prepare(QLatin1String(sql));
            wait.addBindValue(args.at(7).toLongLong());
            if (!wait.exec())
                return 4;
        }
    }
    const QString kind = args.at(3);
    QDateTime time = QDateTime::fromString(args.at(5), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    time.setTimeSpec(Qt::UTC);
    ostrel::ValueStruct value;
    value.titleId = 1;
    value.edId = 1;
    value.val = args.at(6);
    const QVector<ostrel::ValueStruct> values{value};
    quint16 code = 0xFFFF;
    if (kind == QLatin1String("archive")) {
        code = api.saveArchiveValues(args.at(4).toLongLong(), time, values, {});
    } else if (kind == QLatin1String("technical")) {
        code = api.saveTechnicalValues(args.at(4).toLongLong(), time, values);
    } else if (kind == QLatin1String("tmp")) {
        const QStringList a = args.at(4).split(QLatin1Char(':'));
        if (a.size() != 4)
            return 2;
        wmbus::DevStruct dev;
        dev.manId = wmbus::WMBus::manIdToWord(a.at(0));
        dev.identNum = a.at(1).toUInt(nullptr, 16);
        dev.devType = quint8(a.at(2).toUInt());
        dev.version = quint8(a.at(3).toUInt());
        code = api.saveTmpDevValues(dev, time, values, {});
    } else {
        return 2;
    }
    printf("%d\n", int(code));
    return 0;
}

int auth(kvel::Api &api, const QStringList &args)
{
    if (args.size() < 5)
        return 2;
    if (!api.server->connectDataBase())
        return 3;
    // The avatar address is built from the request's headers.
    bool read = false;
    api.server->readRequest(&read);
    if (!read)
        return 4;
    api.server->user.login = args.at(3);
    api.server->user.pasHash = args.at(4);
    const bool ok = api.server->checkAuthData();
    fflush(stdout);
    fprintf(stderr, "\nresult=%d id=%lld company=%lld:%s avatar=%s\n", ok ? 1 : 0,
            static_cast<long long>(api.server->user.id), static_cast<long long>(api.server->companyId),
            api.server->companyName.toUtf8().constData(), api.server->user.avatar.toUtf8().constData());
    return 0;
}

int bin(kvel::Api &api, const QStringList &args)
{
    if (args.size() < 5)
        return 2;
    api.server->setErrorCode(quint16(args.at(3).toUInt()));
    api.server->responseBin = QByteArray::fromHex(args.at(4).toLatin1());
    api.server->sendTable();
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3)
        return 2;
    kvel::Api api;
    api.server = new kvel::DeviceFrame(args.at(2), &api);
    const QString mode = args.at(1);
    if (mode == QLatin1String("store"))
        return store(api, args);
    if (mode == QLatin1String("auth"))
        return auth(api, args);
    if (mode == QLatin1String("bin"))
        return bin(api, args);
    return 2;
}
