/*
 * Runs lighttpd for tests. start first writes a configuration under the base directory with a bash
 * helper from scripts/lib.sh. It then runs lighttpd in the foreground on a random port and polls
 * it with curl until it answers, trying up to eight ports. The port that answered is kept in
 * m_port, which url builds on and stop resets to 0. stop terminates the process and kills it if it
 * lingers; the destructor calls stop.
 */
#include "webserver.h"

#include <QRandomGenerator>
#include <QThread>

WebServer::~WebServer()
{
    stop();
}

QString WebServer::scriptsLib()
{
    return QStringLiteral(TESTDATA_DIR "/../../scripts/lib.sh");
}

bool WebServer::shell(const QString &script, const QStringList &args)
{
    QProcess p;
    // The extra "bash" becomes $0, so the entries of args are $1, $2 and so on inside the script.
    p.start(QStringLiteral("bash"), QStringList{QStringLiteral("-c"), script, QStringLiteral("bash")} + args);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        qWarning("%s%s", p.readAllStandardOutput().constData(), p.readAllStandardError().constData());
        return false;
    }
    return true;
}

bool WebServer::start(const QString &base)
{
    stop();
    for (int attempt = 0; attempt < 8; ++attempt) {
        // Below the usual ephemeral range (from 32768), which outgoing connections take.
        const int port = QRandomGenerator::global()->bounded(10000, 32000);
        // A failing configuration step ends the whole start instead of trying another port.
        if (!shell(QStringLiteral(". \"$1\" && lighttpd_conf \"$2\" \"$3\""), {scriptsLib(), base, QString::number(port)}))
            return false;
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral("lighttpd"), {QStringLiteral("-D"), QStringLiteral("-f"),
                                                     base + QStringLiteral("/lighttpd/lighttpd.conf")});
        if (!m_process.waitForStarted(10000))
            continue;
        // Up when it answers; a port taken by someone else makes it exit.
        for (int i = 0; i < 100 && m_process.state() == QProcess::Running; ++i) {
            QProcess probe;
            probe.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                                 QStringLiteral("--max-time"), QStringLiteral("2"),
                                                 QStringLiteral("http://127.0.0.1:%1/").arg(port)});
            probe.waitForFinished(5000);
            if (probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0) {
                m_port = port;
                return true;
            }
            QThread::msleep(100);
        }
        stop();
    }
    return false;
}

void WebServer::stop()
{
    m_port = 0;
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(10000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QString WebServer::url(const QString &path) const
{
    return QStringLiteral("http://127.0.0.1:%1/").arg(m_port) + path;
}
