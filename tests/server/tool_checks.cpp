// The request checks of the subscriber program in a CGI process of their own.
//   tool_checks <exeDir> [db]
// Reads the request and runs the checks with authentication; with "db" it
// then connects and checks the caller against the subscriber table. A request
// that passes is answered as a TABLE with one object describing the caller.
// Log lines also go to standard error as "<type>|<text>".
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonObject>

#include <cstdio>

#include "server/http_ostrel_server.h"

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral("2.0.21.0715"));
    const QStringList args = app.arguments();
    if (args.size() < 2)
        return 2;
    const bool withDb = args.size() > 2 && args.at(2) == QLatin1String("db");

    auto *frame = new ostrel::HttpOstrelServer(args.at(1), nullptr);
    QObject::connect(frame, &velk::HttpServer::toLog, [](velk::LogType type, const QString &text) {
        fprintf(stderr, "%d|%s\n", int(type), text.toUtf8().constData());
    });

    bool pass = frame->readHttpRequest(true) && !frame->simpleCmdAnswered;
    if (pass && withDb)
        pass = frame->connectDataBase() && frame->checkAuthData();
    if (pass) {
        const ostrel::UserStruct &u = frame->user;
        frame->responseData.append(QJsonObject{
            {QStringLiteral("id"), double(u.id)},
            {QStringLiteral("name"), u.name},
            {QStringLiteral("login"), u.login},
            {QStringLiteral("pasHash"), u.pasHash},
            {QStringLiteral("mail"), u.mail},
            {QStringLiteral("phone"), u.phone},
            {QStringLiteral("status"), int(u.status)},
            {QStringLiteral("type"), int(u.type)},
            {QStringLiteral("flags"), int(u.flag1) * 10 + int(u.flag2)},
            {QStringLiteral("dateReg"), u.dateReg.toString(Qt::ISODate)},
            {QStringLiteral("token"), u.token},
            {QStringLiteral("root"), frame->isRootUser()},
            {QStringLiteral("logOpen"), frame->log != nullptr},
        });
        frame->sendTable();
    }
    delete frame;
    return 0;
}
