#pragma once
// lighttpd serving the programs laid out under a base directory (scripts/lib.sh:
// layout_programs) as CGI scripts, as scripts/serve runs them, on a free port.
#include <QProcess>
#include <QString>
#include <QStringList>

class WebServer
{
public:
    ~WebServer();
    // Writes the configuration under `base` and starts lighttpd; false when it
    // does not answer on any of a few ports tried.
    bool start(const QString &base);
    void stop();
    bool running() const { return m_process.state() != QProcess::NotRunning; }
    int port() const { return m_port; }
    // http://127.0.0.1:<port>/<path>
    QString url(const QString &path) const;

    // scripts/lib.sh of this source tree.
    static QString scriptsLib();
    // bash -c `script` with $1... set to `args`; false (its output warned) when it fails.
    static bool shell(const QString &script, const QStringList &args = {});

private:
    QProcess m_process;
    int m_port = 0;
};
