// A frame in a process of its own, for tests that need the real executable
// directory, standard output as the web server sees it, or several processes.
//   tool_frame <exeDir|-> settings
//       prints the directories and settings, one "name=value" line each
//   tool_frame <exeDir|-> connect
//       connects (schema check included); prints "connected=<0|1> code=<error code>"
//   tool_frame <exeDir|-> answer <ok|info|table|error> <code> <preset> <text> <id> <data> <binhex>
//       reads the CGI request, sets the response state and answers once
// "-" as exeDir takes the directory of this executable. Log lines also go to
// standard error as "<type>|<text>".
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTextStream>

#include <cstdio>

#include "server/http_ostrel_server.h"

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral("2.0.21.0715"));
    const QStringList args = app.arguments();
    if (args.size() < 3)
        return 2;

    ostrel::HttpOstrelServer *frame = args.at(1) == QLatin1String("-")
                                          ? new ostrel::HttpOstrelServer(nullptr)
                                          : new ostrel::HttpOstrelServer(args.at(1), nullptr);
    QObject::connect(frame, &velk::HttpServer::toLog, [](velk::LogType type, const QString &text) {
        fprintf(stderr, "%d|%s\n", int(type), text.toUtf8().constData());
    });

    const QString mode = args.at(2);
    int rc = 0;
    if (mode == QLatin1String("settings")) {
        const ostrel::ServerSettings &s = frame->settings;
        QTextStream out(stdout);
        out.setCodec("UTF-8");
        out << "appDir=" << s.appDir << "\nworkDir=" << s.workDir << "\nserver=" << s.server
            << "\ndb=" << s.db << "\nuser=" << s.user << "\npassword=" << s.password
            << "\nport=" << s.port << "\nlog=" << s.log << "\ndbg=" << s.dbg
            << "\nget_enable=" << s.get_enable << "\nkey=" << s.key << "\nhttps_only=" << s.https_only
            << "\nquery_timeout=" << s.query_timeout << "\nread_timeout=" << s.read_timeout
            << "\nlogOpen=" << (frame->log != nullptr) << "\n";
    } else if (mode == QLatin1String("connect")) {
        const bool ok = frame->connectDataBase();
        printf("connected=%d code=%d\n", ok ? 1 : 0, int(frame->errorCode));
    } else if (mode == QLatin1String("answer") && args.size() >= 10) {
        bool ok = false;
        frame->readRequest(&ok);
        const QString kind = args.at(3);
        const quint16 code = quint16(args.at(4).toUInt());
        frame->setErrorCode(quint16(args.at(5).toUInt()));
        frame->responseText = args.at(6);
        frame->responseId = args.at(7);
        frame->responseData = QJsonDocument::fromJson(args.at(8).toUtf8()).array();
        frame->responseBin = QByteArray::fromHex(args.at(9).toLatin1());
        // A header set by a handler must not reach the wire.
        frame->responseHeaders.insert(QStringLiteral("X-Handler"), QStringLiteral("1"));
        if (kind == QLatin1String("ok"))
            frame->sendOK();
        else if (kind == QLatin1String("info"))
            frame->sendInfo();
        else if (kind == QLatin1String("table"))
            frame->sendTable();
        else
            frame->sendError(code);
    } else {
        rc = 2;
    }
    delete frame;
    return rc;
}
