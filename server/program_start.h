#pragma once
// Start-up shared by the two CGI programs: the application object's setup,
// the command-line answer and the event loop that runs one request.
#include <cstddef>

#include <QCoreApplication>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

namespace ostrel {

class ProgramStart
{
    Q_DECLARE_TR_FUNCTIONS(ProgramStart)

public:
    // Library paths (the program's directory and its "lib"), the UTF-8 locale
    // codec, application name, version, organisation.
    static void setupApplication();

    // "2.0.21.0715" for the base "2.0" and the release date "2021-07-15".
    static QString versionText(const QString &base, const QString &releaseDate);

    // With an argument after the program name, answers it on standard output
    // (the version for -v/--ver/--version, in any case; an error line for
    // anything else) and returns true: no request is to be read then.
    static bool answerCommandLine(const QStringList &arguments);
    // The text that answerCommandLine writes for `argument`, line end included.
    static QString commandLineAnswer(const QString &argument);

    // One request of the handler: unless the command line was answered, a frame
    // of type Frame is made with the handler as parent, the handler runs it and
    // the frame is deleted; done is emitted on every path.
    template <class Frame, class Handler>
    static void serveRequest(Handler &handler)
    {
        if (!answerCommandLine(QCoreApplication::arguments())) {
            handler.server = new Frame(&handler);
            handler.runProcess();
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

    // Calls the handler's startProcess 5 ms after the event loop starts and
    // quits the loop (queued) on its done; returns the loop's result.
    template <class Handler>
    static int exec(Handler &handler)
    {
        QObject::connect(&handler, &Handler::done, QCoreApplication::instance(),
                         &QCoreApplication::quit, Qt::QueuedConnection);
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &handler, &Handler::startProcess);
        timer.start(5);
        return QCoreApplication::exec();
    }
};

} // namespace ostrel
