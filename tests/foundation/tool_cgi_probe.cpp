// A CGI program that reads its request with velk::HttpServer and answers, through the
// same object, with what came out, one item per line:
//   result=1|0, error=<text>, type=<content type>, charset=<charset>,
//   header NAME=value, cookie name=value, get name=value, post name=value,
//   bin name=<hex>, json name=<compact JSON>, content=<hex>,
//   param name=none|text:<text>|value:<compact JSON>:<variant text>
// Values have "\", CR, LF and NUL escaped as \\, \r, \n and \0. Log lines go to standard error
// as "<tag>text", with the secrets the reading reported masked as the log file masks them
// (a body's dump read as one text).
// Options: --verbose, --deferred, --idle=ms, --total=ms, --close-stdin, --param=NAME.
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

#include "foundation/http_server.h"
#include "foundation/log_mask.h"

namespace {

// The backslash is doubled first, so the backslashes that the later replacements add are not
// doubled again. For example, a real LF comes out as the two characters \n, and a literal
// backslash followed by n comes out as \\n, so the reader can tell them apart. The parameter is
// taken by value because replace() changes the string in place.
QString esc(QString s)
{
    return s.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
        .replace(QLatin1Char('\r'), QLatin1String("\\r"))
        .replace(QLatin1Char('\n'), QLatin1String("\\n"))
        .replace(QChar(0), QLatin1String("\\0"));
}

// QJsonDocument serialises only objects and arrays, so a bare value is first wrapped as
// {"v":value}. The compact text then loses its first five characters {"v": and its last character
// }. For example, 1.5 gives {"v":1.5}, which is 9 characters, and mid(5, 3) leaves "1.5".
QString jsonText(const QJsonValue &v)
{
    QJsonObject wrap;
    wrap.insert(QStringLiteral("v"), v);
    const QByteArray text = QJsonDocument(wrap).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(text.mid(5, text.size() - 6));  // strip {"v": and }
}

// Builds the answer in a fixed order, one item per line, from the server's request fields. The
// error line appears only on failure. The type, charset and content lines appear only when they
// are non-empty. Each map is walked in its own iteration order. Bytes are shown as hex, which is
// why they skip esc().
QString report(const velk::HttpServer &s, bool ok, const QStringList &params)
{
    QStringList lines;
    lines << QStringLiteral("result=%1").arg(ok ? 1 : 0);
    if (!ok)
        lines << QStringLiteral("error=") + esc(s.lastError);
    if (!s.requestContentType.isEmpty())
        lines << QStringLiteral("type=") + esc(s.requestContentType);
    if (!s.requestCharset.isEmpty())
        lines << QStringLiteral("charset=") + esc(s.requestCharset);
    for (auto it = s.requestHeaders.cbegin(); it != s.requestHeaders.cend(); ++it)
        lines << QStringLiteral("header ") + esc(it.key()) + QLatin1Char('=') + esc(it.value());
    for (auto it = s.requestCookies.cbegin(); it != s.requestCookies.cend(); ++it)
        lines << QStringLiteral("cookie ") + esc(it.key()) + QLatin1Char('=') + esc(it.value());
    for (auto it = s.requestGet.cbegin(); it != s.requestGet.cend(); ++it)
        lines << QStringLiteral("get ") + esc(it.key()) + QLatin1Char('=') + esc(it.value());
    for (auto it = s.requestPost.cbegin(); it != s.requestPost.cend(); ++it)
        lines << QStringLiteral("post ") + esc(it.key()) + QLatin1Char('=') + esc(it.value());
    for (auto it = s.requestBin.cbegin(); it != s.requestBin.cend(); ++it)
        lines << QStringLiteral("bin ") + esc(it.key()) + QLatin1Char('=') + QString::fromLatin1(it.value().toHex());
    for (auto it = s.requestJson.cbegin(); it != s.requestJson.cend(); ++it)
        lines << QStringLiteral("json ") + esc(it.key()) + QLatin1Char('=') + esc(jsonText(it.value()));
    if (!s.requestContent.isEmpty())
        lines << QStringLiteral("content=") + QString::fromLatin1(s.requestContent.toHex());
    // One line for each --param name, in the order the names were given. An invalid variant gives
    // "none". A QString gives its plain text. Any other type gives its compact JSON and then its
    // toString() text, so the test sees both the stored type and its text form.
    for (const QString &name : params) {
        const QVariant v = s.requestParameter(name);
        QString value;
        if (!v.isValid())
            value = QStringLiteral("none");
        else if (v.userType() == QMetaType::QString)
            value = QStringLiteral("text:") + v.toString();
        else
            value = QStringLiteral("value:") + jsonText(QJsonValue::fromVariant(v)) + QLatin1Char(':') + v.toString();
        // esc() runs over the whole "text:..." or "value:..." string, so control characters inside
        // the value are escaped like every other item.
        lines << QStringLiteral("param ") + esc(name) + QLatin1Char('=') + esc(value);
    }
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

} // namespace

// Exit codes: 0 when the response was written, 3 when writing failed, 2 when the deferred read
// never finished, and 4 when the event loop returned non-zero. A failed read still answers, with
// result=0.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    velk::HttpServer server;
    bool deferred = false;
    QStringList params;
    // Unknown options are ignored. A number that does not parse becomes 0 through toInt().
    // --close-stdin closes descriptor 0 while the options are still being read, so it is already
    // closed before readRequest() runs.
    const QStringList args = app.arguments().mid(1);
    for (const QString &a : args) {
        if (a == QLatin1String("--verbose"))
            server.verbose = true;
        else if (a == QLatin1String("--deferred"))
            deferred = true;
        else if (a.startsWith(QLatin1String("--idle=")))
            server.readIdleTimeoutMs = a.mid(7).toInt();
        else if (a.startsWith(QLatin1String("--total=")))
            server.readTotalTimeoutMs = a.mid(8).toInt();
        else if (a == QLatin1String("--close-stdin"))
            ::close(STDIN_FILENO);
        else if (a.startsWith(QLatin1String("--param=")))
            params << a.mid(8);
    }
    // Every value that foundSecrets reports is added to one shared set. A log line is masked only
    // with the values collected before it is printed.
    velk::SecretSet secrets;
    QObject::connect(&server, &velk::HttpServer::foundSecrets, [&secrets](const QStringList &values) {
        for (const QString &value : values)
            secrets.add(value);
    });
    const auto print = [&secrets](velk::LogType type, const QString &text) {
        static const char *const tags[] = {"[inf] ", "[wrn] ", "[err] ", "[<<<] ", "[>>>] ", "[txt] ", "[dbg] "};
        const char *tag = (type >= 0 && type <= 6) ? tags[type] : "[???] ";
        std::fprintf(stderr, "%s%s\n", tag, secrets.masked(text).toUtf8().constData());
    };
    QObject::connect(&server, &velk::HttpServer::toLog, print);
    // Secret spans are found over the whole byte dump before it is split into lines by its block
    // sizes. A secret that crosses a block boundary is therefore still found.
    QObject::connect(&server, &velk::HttpServer::toLogBlocks,
                     [&secrets, print](velk::LogType type, const QByteArray &bytes, const QVector<int> &blocks) {
                         for (const QString &line : velk::LogMask::blockLines(bytes, blocks, secrets.byteSpans(bytes)))
                             print(type, line);
                     });

    // Captures everything by reference, so it reads the server and the params as they are at the
    // time it is called.
    auto answer = [&](bool ok) {
        server.responseHeaders.insert(velk::HeaderContentType, velk::ContentTypeText);
        server.responseContent = report(server, ok, params).toUtf8();
        bool written = false;
        server.writeResponse(&written);
        return written ? 0 : 3;
    };

    // Without --deferred, the request is read by a direct call with an ok flag, and main returns
    // without starting the event loop.
    if (!deferred) {
        bool ok = false;
        server.readRequest(&ok);
        return answer(ok);
    }
    // Stays 2 if the loop ends without readRequestFinished ever arriving.
    int code = 2;
    // The handler is connected before readRequest() starts, so the finish signal has a receiver.
    // It stores the exit code and then stops the loop.
    QObject::connect(&server, &velk::HttpServer::readRequestFinished, [&](bool ok) {
        code = answer(ok);
        app.quit();
    });
    server.readRequest();
    return app.exec() == 0 ? code : 4;
}
