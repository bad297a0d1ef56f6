// Writes one log the way a CGI process does, for tests that run several at once.
//   tool_logwriter <dir> <start ms since epoch, UTC> <lines> <tag>
// Prints the log file's full path; exit code 1 when the log could not be opened.
#include <QCoreApplication>
#include <QDateTime>
#include <QTextCodec>
#include <cstdio>

#include "foundation/log.h"

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    const QStringList args = app.arguments();
    if (args.size() != 5)
        return 2;
    const QDateTime start = QDateTime::fromMSecsSinceEpoch(args.at(2).toLongLong(), Qt::UTC);
    auto* log = new velk::Log(nullptr, start, args.at(1), true);
    if (!log->isOpen()) {
        std::fprintf(stderr, "%s\n", qPrintable(log->getLastError()));
        delete log;
        return 1;
    }
    std::printf("%s\n", qPrintable(log->getFullPath()));
    const int lines = args.at(3).toInt();
    for (int i = 0; i < lines; ++i)
        log->onLog(velk::LogTxt, args.at(4) + QLatin1Char(' ') + QString::number(i));
    delete log;
    return 0;
}
