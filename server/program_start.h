#pragma once
// Start-up shared by the two CGI programs: the application object's setup,
// the command-line answer, the event loop that runs one request and the
// table-driven command driver.
#include <cstddef>

#include <QCoreApplication>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include "server/http_ostrel_server.h"

namespace ostrel {

// Whether the driver checks the caller (checkAuthData) before the handler.
enum class CallerCheck { None, Before };

// One row of a program's command table: the name sent as "CMD", its code, the
// log line, the handler and how a success is answered; optionally the caller
// check, and what runs before and after the handler (set by name: withBefore,
// withAfter).
template <class Handler>
struct CommandRow
{
    const char *name;
    int code;
    const char *logText;  // translated in the handler's context
    bool (Handler::*handler)();
    AnswerType success;   // AnswerOK or AnswerTable
    CallerCheck callerCheck = CallerCheck::None;
    void (Handler::*before)() = nullptr;
    bool (Handler::*after)() = nullptr;     // only after a success; its result counts

    constexpr CommandRow withBefore(void (Handler::*run)()) const
    {
        CommandRow row = *this;
        row.before = run;
        return row;
    }
    constexpr CommandRow withAfter(bool (Handler::*run)()) const
    {
        CommandRow row = *this;
        row.after = run;
        return row;
    }
};

// Where the two programs' drivers differ.
enum class CallerData { None, InRequest };  // readHttpRequest(auth): the caller comes with the request
enum class CommandName { AsSent, Folded };  // Folded: "CMD" trimmed and lower-cased before the lookup
struct CommandRules
{
    CallerData callerData;
    CommandName commandName;
    bool (HttpOstrelServer::*beforeDatabase)();  // a check answered before connecting, or null
};

class ProgramStart
{
    Q_DECLARE_TR_FUNCTIONS(ProgramStart)

public:
    // Qt's messages dropped, library paths (the program's directory and its
    // "lib"), the UTF-8 locale codec, application name, version, organisation.
    static void setupApplication();

    // "2.0.21.0715" for the base "2.0" and the release date "2021-07-15".
    static QString versionText(const QString &base, const QString &releaseDate);

    // With an argument after the program name, answers it on standard output
    // (the version for -v/--ver/--version, in any case; an error line for
    // anything else) and returns true: no request is to be read then.
    static bool answerCommandLine(const QStringList &arguments);
    // The text that answerCommandLine writes for `argument`, line end included.
    static QString commandLineAnswer(const QString &argument);

    // Points standard output at /dev/null, so the web server sees the answer end.
    static void releaseStdout();

    // One request of the handler: unless the command line was answered, a frame
    // of type Frame is made with the handler as parent, the handler runs it and
    // the frame is deleted; done is emitted on every path.
    template <class Frame, class Handler>
    static void serveRequest(Handler &handler)
    {
        if (!answerCommandLine(QCoreApplication::arguments())) {
            handler.server = new Frame(&handler);
            handler.runProcess();
            // The answer is out, the log and the connection were closed before
            // its last byte: the web server may end the process from here on.
            releaseStdout();
            delete handler.server;
            handler.server = nullptr;
        }
        emit handler.done();
    }

    // The row of a command table with this code, or null.
    template <class Row, std::size_t N>
    static const Row *findRow(const Row (&table)[N], int code)
    {
        for (const Row &row : table)
            if (row.code == code)
                return &row;
        return nullptr;
    }

    // Fills `commands` from the table and looks `cmd` up; a name not in it is
    // answered with error 1.
    template <class Handler, std::size_t N>
    static bool commandExists(HttpOstrelServer &frame, const CommandRow<Handler> (&table)[N],
                              QMap<QString, int> &commands, const QString &cmd)
    {
        for (const CommandRow<Handler> &row : table)
            commands.insert(QLatin1String(row.name), row.code);
        if (commands.contains(cmd))
            return true;
        frame.sendError(ErrUnknownCmd);
        return false;
    }

    // One request through the handler's command table: request checks, command
    // lookup, the check before the database, connection, caller check, log
    // line, handler, one answer. A check that fails has answered already.
    template <class Handler, std::size_t N>
    static void runCommand(Handler &handler, const CommandRow<Handler> (&table)[N], const CommandRules &rules)
    {
        HttpOstrelServer &frame = *handler.server;
        if (!frame.readHttpRequest(rules.callerData == CallerData::InRequest) || frame.simpleCmdAnswered)
            return;
        QString cmd = frame.requestParameter(QStringLiteral("CMD")).toString();
        if (rules.commandName == CommandName::Folded)
            cmd = cmd.trimmed().toLower();
        if (!handler.cmdExists(cmd))
            return;
        if (rules.beforeDatabase && !(frame.*rules.beforeDatabase)())
            return;
        if (!frame.connectDataBase())
            return;
        const CommandRow<Handler> *row = findRow(table, handler.cmdList.value(cmd));
        if (!row) {
            frame.sendError(ErrUnknownCmd);
            return;
        }
        if (row->callerCheck == CallerCheck::Before && !frame.checkAuthData())
            return;

        emit frame.toLog(velk::LogInf, Handler::tr(row->logText));
        if (row->before)
            (handler.*row->before)();
        bool ok = (handler.*row->handler)();
        if (ok && row->after)
            ok = (handler.*row->after)();
        if (!ok)
            frame.sendError(HttpOstrelServer::KeepErrorCode);
        else if (row->success == AnswerTable)
            frame.sendTable();
        else
            frame.sendOK();
    }

    // Calls the handler's startProcess as soon as the event loop runs (a
    // zero single-shot: the loop starts first) and quits the loop (queued) on
    // its done; returns the loop's result.
    template <class Handler>
    static int exec(Handler &handler)
    {
        QObject::connect(&handler, &Handler::done, QCoreApplication::instance(),
                         &QCoreApplication::quit, Qt::QueuedConnection);
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &handler, &Handler::startProcess);
        timer.start(0);
        return QCoreApplication::exec();
    }
};

} // namespace ostrel
