// Start-up shared by both programs: the application's names and version,
// the command-line answers, and running one request.
#include "server/program_start.h"

#include <QTextCodec>
#include <QTextStream>

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include "server/http_ostrel_server.h"

namespace ostrel {

namespace {
const char *const versionBase = "2.0";

// Qt's own messages go nowhere: under a web server standard error ends up in its
// log or terminal, where the SQL driver's warnings about a failed connection
// only mislead (the request log has the failure's text), and a message about a
// statement may carry its text and values. A fatal one (a failed assertion)
// ends the process and is the only trace of why: it is kept.
void dropQtMessage(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type == QtFatalMsg)
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
}
}

QString ProgramStart::versionText(const QString &base, const QString &releaseDate)
{
    // yyyy-MM-dd: two-digit year, then month and day run together.
    return base + QLatin1Char('.') + releaseDate.mid(2, 2) + QLatin1Char('.') + releaseDate.mid(5, 2)
           + releaseDate.mid(8, 2);
}

void ProgramStart::setupApplication()
{
    qInstallMessageHandler(dropQtMessage);
    const QString dir = QCoreApplication::applicationDirPath();
    QCoreApplication::addLibraryPath(dir);
    QCoreApplication::addLibraryPath(dir + QStringLiteral("/lib"));
    // CGI children get no LANG: the codec is set here, not taken from the environment.
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    QCoreApplication::setApplicationName(tr("ОСТРЕЛ Сервер"));
    QCoreApplication::setApplicationVersion(versionText(QLatin1String(versionBase), ServerReleaseDate));
    QCoreApplication::setOrganizationName(QStringLiteral("Ostrel"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("ostrel.local"));
}

QString ProgramStart::commandLineAnswer(const QString &argument)
{
    const QString arg = argument.toLower();
    if (arg == QLatin1String("-v") || arg == QLatin1String("--ver") || arg == QLatin1String("--version"))
        return QCoreApplication::applicationVersion() + QLatin1Char('\n');
    return tr("Неизвестный параметр: ") + arg + QLatin1Char('\n');
}

void ProgramStart::releaseStdout()
{
    std::fflush(stdout);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0)
        return;
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
}

bool ProgramStart::answerCommandLine(const QStringList &arguments)
{
    if (arguments.size() < 2)
        return false;
    QTextStream out(stdout);
    out.setCodec("UTF-8");
    out << commandLineAnswer(arguments.at(1));
    out.flush();
    return true;
}

} // namespace ostrel
