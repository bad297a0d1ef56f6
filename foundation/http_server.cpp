#include "foundation/http_server.h"

#include "foundation/log_mask.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMetaMethod>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <poll.h>
#include <unistd.h>

extern char **environ;

namespace velk {

const QString ContentTypeImageGIF = QStringLiteral("image/gif");
const QString ContentTypeImageJPEG = QStringLiteral("image/jpeg");
const QString ContentTypeImageJPG = QStringLiteral("image/jpg");
const QString ContentTypeImagePNG = QStringLiteral("image/png");
const QString ContentTypeImageSVG = QStringLiteral("image/svg+xml");
const QString ContentTypeImageTIFF = QStringLiteral("image/tiff");
const QString ContentTypeFont = QStringLiteral("application/font");
const QString ContentTypeFontEOT = QStringLiteral("application/vnd.ms-fontobject");
const QString ContentTypeFontOTF = QStringLiteral("font/opentype");
const QString ContentTypeFontTTF = QStringLiteral("font/ttf");
const QString ContentTypeFontWOFF = QStringLiteral("font/woff");
const QString ContentTypeScriptECMAS = QStringLiteral("text/ecmascript");
const QString ContentTypeScriptVB = QStringLiteral("text/vbscript");
const QString ContentTypeCSS = QStringLiteral("text/css");
const QString ContentTypeHTML = QStringLiteral("text/html");
const QString ContentTypeJS = QStringLiteral("text/javascript");
const QString ContentTypeJSON = QStringLiteral("application/json");
const QString ContentTypeText = QStringLiteral("text/plain");
const QString ContentTypeXML = QStringLiteral("text/xml");
const QString ContentTypeWWWForm = QStringLiteral("application/x-www-form-urlencoded");
const QString ContentTypeMultipartForm = QStringLiteral("multipart/form-data");
const QString ContentTypeBinary = QStringLiteral("application/octet-stream");

const QString ServerHeaderComSpec = QStringLiteral("COMSPEC");
const QString ServerHeaderDocumentRoot = QStringLiteral("DOCUMENT_ROOT");
const QString ServerHeaderGatewayInterface = QStringLiteral("GATEWAY_INTERFACE");
const QString ServerHeaderHttpAccept = QStringLiteral("HTTP_ACCEPT");
const QString ServerHeaderHttpAcceptEncoding = QStringLiteral("HTTP_ACCEPT_ENCODING");
const QString ServerHeaderHttpAcceptLanguage = QStringLiteral("HTTP_ACCEPT_LANGUAGE");
const QString ServerHeaderHttpConnection = QStringLiteral("HTTP_CONNECTION");
const QString ServerHeaderHttpCookie = QStringLiteral("HTTP_COOKIE");
const QString ServerHeaderHttpHost = QStringLiteral("HTTP_HOST");
const QString ServerHeaderHttpUserAgent = QStringLiteral("HTTP_USER_AGENT");
const QString ServerHeaderHttps = QStringLiteral("HTTPS");
const QString ServerHeaderPath = QStringLiteral("PATH");
const QString ServerHeaderQueryString = QStringLiteral("QUERY_STRING");
const QString ServerHeaderRemoteAddress = QStringLiteral("REMOTE_ADDR");
const QString ServerHeaderRemotePort = QStringLiteral("REMOTE_PORT");
const QString ServerHeaderRequestMethod = QStringLiteral("REQUEST_METHOD");
const QString ServerHeaderRequestScheme = QStringLiteral("REQUEST_SCHEME");
const QString ServerHeaderRequestUri = QStringLiteral("REQUEST_URI");
const QString ServerHeaderScriptFilename = QStringLiteral("SCRIPT_FILENAME");
const QString ServerHeaderScriptName = QStringLiteral("SCRIPT_NAME");
const QString ServerHeaderServerAddress = QStringLiteral("SERVER_ADDR");
const QString ServerHeaderServerAdministrator = QStringLiteral("SERVER_ADMIN");
const QString ServerHeaderServerName = QStringLiteral("SERVER_NAME");
const QString ServerHeaderServerPort = QStringLiteral("SERVER_PORT");
const QString ServerHeaderServerProtocol = QStringLiteral("SERVER_PROTOCOL");
const QString ServerHeaderServerSignature = QStringLiteral("SERVER_SIGNATURE");
const QString ServerHeaderServerSoftware = QStringLiteral("SERVER_SOFTWARE");
const QString ServerHeaderContentType = QStringLiteral("CONTENT_TYPE");
const QString ServerHeaderContentLength = QStringLiteral("CONTENT_LENGTH");
const QString ServerHeaderContextPrefix = QStringLiteral("CONTEXT_PREFIX");
const QString ServerHeaderOrigin = QStringLiteral("ORIGIN");

const QString MethodDelete = QStringLiteral("DELETE");
const QString MethodGet = QStringLiteral("GET");
const QString MethodHead = QStringLiteral("HEAD");
const QString MethodPost = QStringLiteral("POST");
const QString MethodPut = QStringLiteral("PUT");

const QString HeaderContentLength = QStringLiteral("Content-Length");
const QString HeaderContentType = QStringLiteral("Content-Type");
const QString HeaderCookie = QStringLiteral("Set-Cookie");

namespace {

const int ReadBlockSize = 1024;
const int ReadPauseMs = 20;
const int WriteStallLimit = 10;
const int WriteWaitMs = 60000;
const int ResponseDumpLimit = 5000;
// Bytes of a body that a debug log shows block by block; the rest is only counted.
const qint64 BodyDumpLimit = 1024 * 1024;

// How a wait for standard input ended.
enum class InputEnd { Length, LineFeed, Eof, IdleTimeout, TotalTimeout, Failed };

// Every byte of a request value: QString::fromUtf8(QByteArray) stops at the first
// NUL, which would make "secret%00junk" the same value as "secret", and drops a
// leading byte-order mark, which would make "\xEF\xBB\xBFa" the same as "a".
QString utf8Whole(const QByteArray &bytes)
{
    static const char bom[] = "\xEF\xBB\xBF";
    int marks = 0;
    while (bytes.size() - 3 * marks >= 3 && std::memcmp(bytes.constData() + 3 * marks, bom, 3) == 0)
        ++marks;
    return QString(marks, QChar(0xFEFF)) + QString::fromUtf8(bytes.constData() + 3 * marks, bytes.size() - 3 * marks);
}

// Lead bytes of UTF-8 sequences of two to four bytes with the range of the byte
// after them (RFC 3629): the narrower ranges exclude overlong forms, surrogates
// and code points beyond U+10FFFF.
struct Utf8Lead
{
    uchar first;
    uchar last;
    int length;
    uchar secondMin;
    uchar secondMax;
};
const Utf8Lead utf8Leads[] = {
    {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
    {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
    {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
};

const Utf8Lead *utf8Lead(uchar b)
{
    for (const Utf8Lead &lead : utf8Leads)
        if (b >= lead.first && b <= lead.last)
            return &lead;
    return nullptr;
}

// The mark of one text value of `name`: a later value of the name replaces an earlier one.
void markText(QSet<QString> *malformed, const QString &name, bool wellFormed)
{
    if (!malformed)
        return;
    if (wellFormed)
        malformed->remove(name);
    else
        malformed->insert(name);
}

// A name or value of a query text as the parser reads it: percent-decoded,
// then "+" a blank (so "%2B" is a blank too).
QString decodedQueryPart(const QString &text)
{
    return utf8Whole(QByteArray::fromPercentEncoding(text.toLatin1())).replace(QLatin1Char('+'), QLatin1Char(' '));
}

// Whether the parsed `object` holds every key, at every depth, that its text `json` sent:
// of a repeated key the parser keeps the last.
bool keptWhole(const QByteArray &json, const QJsonObject &object)
{
    return HttpServer::countJsonKeys(json, std::numeric_limits<int>::max(), HttpServer::AnyDepth)
           == LogMask::jsonKeyCount(object);
}

bool hasLineBreak(const QString &text)
{
    return text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n'));
}

QString printable(QString text)
{
    return text.replace(QLatin1Char('\r'), QLatin1String("\\r")).replace(QLatin1Char('\n'), QLatin1String("\\n"));
}

QString blockDump(int number, const char *data, qint64 size)
{
    QString line = QStringLiteral("БЛОК %1 =").arg(number, 2, 10, QLatin1Char('0'));
    line.reserve(line.size() + int(size) * 3 + 16);
    static const char hex[] = "0123456789ABCDEF";
    for (qint64 i = 0; i < size; ++i) {
        const uchar b = uchar(data[i]);
        line += QLatin1Char(' ');
        line += QLatin1Char(hex[b >> 4]);
        line += QLatin1Char(hex[b & 0x0F]);
    }
    line += QStringLiteral(" [%1 Б]").arg(size);
    return line;
}

// Quoted value after the first marker found (case-insensitive, in the line as received).
// Returns false when neither marker is there, so the caller keeps its earlier value.
bool quotedValueAfter(const QString &line, const QString &marker, const QString &altMarker, QString *value)
{
    int at = line.indexOf(marker, 0, Qt::CaseInsensitive);
    int len = marker.size();
    if (at < 0) {
        at = line.indexOf(altMarker, 0, Qt::CaseInsensitive);
        len = altMarker.size();
    }
    if (at < 0)
        return false;
    const int start = at + len;
    const int quote = line.indexOf(QLatin1Char('"'), start);
    *value = quote < 0 ? QString() : line.mid(start, quote - start);
    return true;
}

// The delimiters of a multipart body, all ending in its line end.
struct MultipartMarks
{
    QByteArray lineEnd;
    QByteArray delimiter;       // "--" boundary, line end
    QByteArray nextDelimiter;   // a line end before the delimiter
    QByteArray closing;         // "--" boundary "--"
    QByteArray lineEndClosing;
    QByteArray headerEnd;       // an empty line
};

// Where a part starts and ends in the body, and whether it is the last.
struct PartSpan
{
    int start;
    int end;
    bool last;
};

// The boundary named by CONTENT_TYPE's pieces after the first, unquoted; empty when none.
QString multipartBoundary(const QStringList &contentTypePieces)
{
    for (int i = 1; i < contentTypePieces.size(); ++i) {
        const QString piece = contentTypePieces.at(i).trimmed();
        if (!piece.toUpper().startsWith(QLatin1String("BOUNDARY=")))
            continue;
        QString text = piece.mid(9).trimmed();
        if (text.size() > 2 && text.startsWith(QLatin1Char('"')) && text.endsWith(QLatin1Char('"')))
            text = text.mid(1, text.size() - 2);
        return text;
    }
    return QString();
}

// The line end is the one that follows the first delimiter.
QByteArray multipartLineEnd(const QByteArray &body, const QByteArray &dashBoundary)
{
    const int size = body.size();
    for (int at = body.indexOf(dashBoundary); at >= 0; at = body.indexOf(dashBoundary, at + 1)) {
        const int after = at + dashBoundary.size();
        if (after < size && body.at(after) == '\r')
            return (after + 1 < size && body.at(after + 1) == '\n') ? QByteArrayLiteral("\r\n")
                                                                      : QByteArrayLiteral("\r");
        if (after < size && body.at(after) == '\n')
            return QByteArrayLiteral("\n");
    }
    return QByteArrayLiteral("\r\n");
}

MultipartMarks multipartMarks(const QByteArray &body, const QByteArray &dashBoundary)
{
    MultipartMarks m;
    m.lineEnd = multipartLineEnd(body, dashBoundary);
    m.delimiter = dashBoundary + m.lineEnd;
    m.nextDelimiter = m.lineEnd + m.delimiter;
    m.closing = dashBoundary + QByteArrayLiteral("--");
    m.lineEndClosing = m.lineEnd + m.closing;
    m.headerEnd = m.lineEnd + m.lineEnd;
    return m;
}

// The part after the next delimiter from `pos`: up to the delimiter after it,
// else (the last part) up to the closing delimiter or the body's end. A start
// of -1: no part is left.
PartSpan nextPart(const QByteArray &body, const MultipartMarks &marks, int pos)
{
    const int at = body.indexOf(marks.delimiter, pos);
    if (at < 0)
        return {-1, pos, true};
    const int start = at + marks.delimiter.size();
    if (start >= body.size())
        return {-1, start, true};
    int end = body.indexOf(marks.nextDelimiter, start);
    if (end >= 0)
        return {end == start ? -1 : start, end, false};
    end = body.indexOf(marks.lineEndClosing, start);
    if (end < 0)
        end = body.indexOf(marks.closing, start);
    if (end < 0)
        end = body.size();
    return {end == start ? -1 : start, end, true};
}

FormPartHeader partHeader(const QStringList &lines)
{
    static const QString nameMarker = QStringLiteral(" NAME=\"");
    static const QString nameAltMarker = QStringLiteral(";NAME=\"");
    static const QString fileMarker = QStringLiteral(" FILENAME=\"");
    static const QString fileAltMarker = QStringLiteral(";FILENAME=\"");
    static const QString dispositionTag = QStringLiteral("CONTENT-DISPOSITION:");
    static const QString typeTag = QStringLiteral("CONTENT-TYPE:");
    static const QString encodingTag = QStringLiteral("CONTENT-TRANSFER-ENCODING:");
    FormPartHeader h;
    for (const QString &line : lines) {
        if (line.contains(dispositionTag, Qt::CaseInsensitive)) {
            quotedValueAfter(line, nameMarker, nameAltMarker, &h.name);
            quotedValueAfter(line, fileMarker, fileAltMarker, &h.fileName);
        } else if (line.contains(typeTag, Qt::CaseInsensitive)) {
            const QString lower = line.toLower();
            h.binary = lower.contains(ContentTypeBinary);
            h.json = lower.contains(ContentTypeJSON);
        } else {
            const int tag = line.indexOf(encodingTag, 0, Qt::CaseInsensitive);
            if (tag >= 0)
                h.binary = line.mid(tag + encodingTag.size()).trimmed().toUpper() == QLatin1String("BINARY");
        }
    }
    return h;
}

// Waits for standard input in short poll() steps: a pipe from a slow web server is not
// at its end before its first byte, and the time-outs must fire while nothing arrives.
// `stats` and `blocks` (the dump of the first BodyDumpLimit bytes) may be null: a body
// of many megabytes would otherwise cost several times its size in texts.
InputEnd readStdin(qint64 expected, bool stopAtLineFeed, int idleMs, int totalMs,
                   QByteArray *out, QStringList *stats, QStringList *blocks, qint64 *elapsedMs)
{
    QElapsedTimer clock;
    clock.start();
    qint64 lastData = 0;
    qint64 lastRead = 0;
    char buffer[ReadBlockSize];
    InputEnd end = InputEnd::Failed;
    for (;;) {
        const qint64 now = clock.elapsed();
        if (now - lastData > idleMs) {
            end = InputEnd::IdleTimeout;
            break;
        }
        if (now > totalMs) {
            end = InputEnd::TotalTimeout;
            break;
        }
        pollfd pfd;
        pfd.fd = STDIN_FILENO;
        pfd.events = POLLIN;
        pfd.revents = 0;
        const int ready = ::poll(&pfd, 1, ReadPauseMs);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (ready == 0) {
            // The pause keeps the event loop of the process running.
            if (QCoreApplication::instance())
                QCoreApplication::processEvents();
            continue;
        }
        if (pfd.revents & POLLNVAL)
            break;
        // No byte past the expected length: the body's buffer is sized for it.
        const qint64 wanted = expected - out->size();
        const size_t room = wanted > 0 && wanted < qint64(sizeof buffer) ? size_t(wanted) : sizeof buffer;
        const ssize_t got = ::read(STDIN_FILENO, buffer, room);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            break;
        }
        const qint64 t = clock.elapsed();
        if (stats)
            stats->append(QStringLiteral("%1=%2 мсек").arg(got).arg(t - lastRead));
        lastRead = t;
        if (got == 0) {
            end = InputEnd::Eof;
            break;
        }
        out->append(buffer, int(got));
        if (blocks && out->size() <= BodyDumpLimit)
            blocks->append(blockDump(blocks->size(), buffer, got));
        if (out->size() >= expected) {
            end = InputEnd::Length;
            break;
        }
        if (stopAtLineFeed && std::memchr(buffer, '\n', size_t(got))) {
            end = InputEnd::LineFeed;
            break;
        }
        lastData = t;
    }
    *elapsedMs = lastRead;
    return end;
}

bool stdinOpen()
{
    return ::fcntl(STDIN_FILENO, F_GETFL) != -1;
}

bool stdoutOpen()
{
    return ::fcntl(STDOUT_FILENO, F_GETFL) != -1;
}

// Writes all bytes to standard output; returns the count written.
qint64 writeStdout(const QByteArray &data)
{
    const char *p = data.constData();
    const qint64 size = data.size();
    qint64 done = 0;
    int stalls = 0;
    while (done < size) {
        const ssize_t n = ::write(STDOUT_FILENO, p + done, size_t(size - done));
        if (n > 0) {
            done += n;
            stalls = 0;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd pfd;
            pfd.fd = STDOUT_FILENO;
            pfd.events = POLLOUT;
            pfd.revents = 0;
            const int ready = ::poll(&pfd, 1, WriteWaitMs);
            if (ready > 0 && !(pfd.revents & (POLLERR | POLLNVAL)))
                continue;
            if (ready < 0 && errno == EINTR)
                continue;
            break;
        }
        if (n == 0 && ++stalls < WriteStallLimit)
            continue;
        break;
    }
    return done;
}

} // namespace

HttpServer::HttpServer(QObject *parent)
    : QObject(parent)
{
}

HttpServer::~HttpServer() = default;

QString HttpServer::requestHeader(const QString &name) const
{
    return requestHeaders.value(name);
}

QString HttpServer::requestCookie(const QString &name) const
{
    return requestCookies.value(name);
}

QString HttpServer::requestGetParameter(const QString &name) const
{
    return requestGet.value(name);
}

QString HttpServer::requestPostParameter(const QString &name) const
{
    return requestPost.value(name);
}

QByteArray HttpServer::requestBinParameter(const QString &name) const
{
    return requestBin.value(name);
}

QJsonValue HttpServer::requestJsonParameter(const QString &name) const
{
    return requestJson.value(name, QJsonValue(QJsonValue::Null));
}

bool HttpServer::requestParameterMalformed(const QString &name) const
{
    // The same order as requestParameter.
    if (requestPost.contains(name))
        return requestPostMalformed.contains(name);
    if (requestGet.contains(name))
        return requestGetMalformed.contains(name);
    auto bin = requestBin.constFind(name);
    if (bin != requestBin.constEnd())
        return !isTextBytes(bin.value());
    auto json = requestJson.constFind(name);
    if (json != requestJson.constEnd())
        return json.value().isString() && !isCleanText(json.value().toString());
    return false;
}

bool HttpServer::isTextBytes(const QByteArray &bytes)
{
    const uchar *p = reinterpret_cast<const uchar *>(bytes.constData());
    const int size = bytes.size();
    for (int i = 0; i < size;) {
        if (p[i] == 0)
            return false;
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const Utf8Lead *lead = utf8Lead(p[i]);
        if (!lead || size - i < lead->length || p[i + 1] < lead->secondMin || p[i + 1] > lead->secondMax)
            return false;
        for (int k = 2; k < lead->length; ++k)
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
        i += lead->length;
    }
    return true;
}

bool HttpServer::isCleanText(const QString &text)
{
    const int size = text.size();
    for (int i = 0; i < size; ++i) {
        const QChar c = text.at(i);
        if (c.isNull())
            return false;
        if (c.isHighSurrogate() && i + 1 < size && text.at(i + 1).isLowSurrogate())
            ++i;
        else if (c.isSurrogate())
            return false;
    }
    return true;
}

QVariant HttpServer::requestParameter(const QString &name) const
{
    auto post = requestPost.constFind(name);
    if (post != requestPost.constEnd())
        return QVariant(post.value());
    auto get = requestGet.constFind(name);
    if (get != requestGet.constEnd())
        return QVariant(get.value());
    auto bin = requestBin.constFind(name);
    if (bin != requestBin.constEnd())
        return QVariant(bin.value());
    auto json = requestJson.constFind(name);
    if (json != requestJson.constEnd())
        return json.value().toVariant();
    return QVariant();
}

QString HttpServer::responseHeader(const QString &name) const
{
    return responseHeaders.value(name);
}

QString HttpServer::responseCookie(const QString &name) const
{
    return responseCookies.value(name);
}

QMap<QString, QString> HttpServer::decodeQuery(const QString &text, const QString &separator,
                                               QSet<QString> *malformed)
{
    // Percent-decoding comes before "+" turns into a blank, so "%2B" arrives as a blank too.
    QMap<QString, QString> result;
    const QStringList pieces = text.split(separator, Qt::SkipEmptyParts);
    for (const QString &piece : pieces) {
        const QStringList parts = piece.split(QLatin1Char('='), Qt::SkipEmptyParts);
        if (parts.isEmpty())
            continue;
        const QString name = decodedQueryPart(parts.at(0));
        if (parts.size() < 2) {
            markText(malformed, name, true);
            result.insert(name, QString());
            continue;
        }
        const QByteArray value = QByteArray::fromPercentEncoding(parts.at(1).toLatin1());
        // A U+FFFD in `text` stands for raw bytes that were not UTF-8 before it got here.
        markText(malformed, name, isTextBytes(value) && !parts.at(1).contains(QChar::ReplacementCharacter));
        result.insert(name, utf8Whole(value).replace(QLatin1Char('+'), QLatin1Char(' ')));
    }
    return result;
}

QString HttpServer::encodeQuery(const QMap<QString, QVariant> &params, const QString &separator)
{
    QStringList pairs;
    for (auto it = params.cbegin(); it != params.cend(); ++it)
        pairs.append(QString::fromLatin1(QUrl::toPercentEncoding(it.key())) + QLatin1Char('=')
                     + QString::fromLatin1(QUrl::toPercentEncoding(it.value().toString())));
    return pairs.join(separator);
}

QString HttpServer::encodeQuery(const QMap<QString, QString> &params, const QString &separator)
{
    QMap<QString, QVariant> variants;
    for (auto it = params.cbegin(); it != params.cend(); ++it)
        variants.insert(it.key(), it.value());
    return encodeQuery(variants, separator);
}

int HttpServer::countQueryPieces(const char *text, int size, char separator, int limit)
{
    int pieces = 0;
    bool inPiece = false;
    for (int i = 0; i < size; ++i) {
        if (text[i] == separator) {
            inPiece = false;
            continue;
        }
        if (!inPiece) {
            inPiece = true;
            if (++pieces > limit)
                break;
        }
    }
    return pieces;
}

int HttpServer::countJsonKeys(const QByteArray &json, int limit, int depthCounted)
{
    int keys = 0;
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    const char *p = json.constData();
    const char *const end = p + json.size();
    for (; p < end; ++p) {
        const char c = *p;
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == ':' && (depthCounted == AnyDepth || depth == depthCounted) && ++keys > limit) {
            break;
        }
    }
    return keys;
}

int HttpServer::parameterAllowance() const
{
    if (maxParameters <= 0)
        return std::numeric_limits<int>::max();
    return qMax(0, maxParameters - queryParameterCount);
}

bool HttpServer::lengthFits(qint64 length, qint64 bound)
{
    if (bound <= 0 || length <= bound)
        return true;
    lastError = tr("Размер содержимого запроса (%1 Б) больше допустимого (%2 Б).").arg(length).arg(bound);
    return false;
}

bool HttpServer::parametersFit(int count)
{
    if (count <= parameterAllowance())
        return true;
    lastError = tr("Количество параметров запроса больше допустимого (%1).").arg(maxParameters);
    return false;
}

bool HttpServer::parametersMayHoldSecret() const
{
    if (std::any_of(requestPost.keyBegin(), requestPost.keyEnd(), LogMask::isSecretName)
        || std::any_of(requestBin.keyBegin(), requestBin.keyEnd(), LogMask::isSecretName))
        return true;
    for (auto it = requestJson.cbegin(); it != requestJson.cend(); ++it)
        if (LogMask::isSecretName(it.key()) || LogMask::anyJsonKey(it.value(), LogMask::isSecretName))
            return true;
    return false;
}

QStringList HttpServer::requestSecrets() const
{
    QStringList values;
    for (const QMap<QString, QString> *params : {&requestGet, &requestPost, &requestCookies})
        for (auto it = params->cbegin(); it != params->cend(); ++it)
            if (LogMask::isSecretName(it.key()))
                values << it.value();
    for (auto it = requestBin.cbegin(); it != requestBin.cend(); ++it)
        if (LogMask::isSecretName(it.key()))
            values << utf8Whole(it.value());
    values << LogMask::jsonSecrets(requestJson);
    for (auto it = requestHeaders.cbegin(); it != requestHeaders.cend(); ++it) {
        if (!LogMask::isSecretHeader(it.key()))
            continue;
        // The credentials after a scheme ("Bearer ...") are a secret of their own.
        values << it.value();
        const int blank = it.value().indexOf(QLatin1Char(' '));
        if (blank > 0)
            values << it.value().mid(blank + 1).trimmed();
    }
    return values;
}

void HttpServer::dumpBody(const BodyDump &body)
{
    // Only a body read whole into parameters is known to carry no secret under
    // some spelling of its name; any other shows its length alone.
    if (!body.keptWhole || !body.clean || parametersMayHoldSecret()) {
        emitLog(LogDbg, tr("Содержимое запроса (%1 Б) не показано.").arg(body.size));
        return;
    }
    for (const QString &block : body.blocks)
        emitLog(LogDbg, block);
    if (body.size > BodyDumpLimit)
        emitLog(LogDbg, tr("Блоки содержимого запроса сверх первых %1 Б не показаны.").arg(BodyDumpLimit));
}

void HttpServer::emitLog(velk::LogType type, const QString &text)
{
    emit toLog(type, text);
}

void HttpServer::readRequest(bool *ok)
{
    if (ok) {
        readOk = processReadRequest();
        *ok = readOk;
        return;
    }
    QTimer::singleShot(1, this, &HttpServer::startReadRequest);
}

void HttpServer::startReadRequest()
{
    readOk = processReadRequest();
    emit readRequestFinished(readOk);
}

void HttpServer::writeResponse(bool *ok)
{
    if (ok) {
        writeOk = processWriteResponse();
        *ok = writeOk;
        return;
    }
    QTimer::singleShot(1, this, &HttpServer::startWriteResponse);
}

void HttpServer::startWriteResponse()
{
    writeOk = processWriteResponse();
    emit writeResponseFinished(writeOk);
}

bool HttpServer::processReadRequest()
{
    emitLog(LogInf, tr("Чтение HTTP запроса."));
    requestHeaders.clear();
    requestCookies.clear();
    requestGet.clear();
    requestPost.clear();
    requestBin.clear();
    requestJson.clear();
    requestContent.clear();
    requestPostMalformed.clear();
    requestGetMalformed.clear();
    readOk = true;

    processHeaders();
    processCookies();
    // Parameters are counted before any of them is built.
    BodyDump body;
    bool ok = checkQueryBound();
    if (ok) {
        processGet();
        ok = processPost(&body);
    }
    // Every secret of the request is known before a line that could show it.
    if (isSignalConnected(QMetaMethod::fromSignal(&HttpServer::foundSecrets)))
        emit foundSecrets(requestSecrets());
    if (verbose)
        dumpRequest(body);

    if (ok)
        emitLog(LogInf, tr("Чтение HTTP запроса завершено успешно."));
    else
        emitLog(LogErr, lastError);
    return ok;
}

void HttpServer::dumpRequest(const BodyDump &body)
{
    if (!requestHeaders.isEmpty()) {
        emitLog(LogDbg, tr("Заголовки HTTP запроса:"));
        for (auto it = requestHeaders.cbegin(); it != requestHeaders.cend(); ++it)
            emitLog(LogDbg, it.key() + QStringLiteral(": ") + LogMask::headerValue(it.key(), it.value()));
    }
    dumpParameters(tr("Cookies:"), requestCookies, false, QStringLiteral(": "));
    dumpParameters(tr("GET параметры:"), requestGet, false, QStringLiteral(" = "));
    if (body.read)
        dumpBody(body);
    dumpParameters(tr("POST параметры:"), requestPost, true, QStringLiteral(" = "));
    dumpRequestJson(body.keptWhole);
}

void HttpServer::dumpRequestJson(bool keptWhole)
{
    if (requestContentType != ContentTypeJSON || requestContent.isEmpty())
        return;
    // Of a repeated key the parser kept one value: the others would not be masked.
    if (!keptWhole) {
        emitLog(LogDbg, tr("JSON содержимое запроса (%1 Б) не показано (ключи повторяются).")
                            .arg(requestContent.size()));
        return;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(requestContent);
    const QJsonValue v = doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
    if (LogMask::anyJsonKey(v, [](const QString &key) { return !LogMask::isPlainName(key); })) {
        emitLog(LogDbg, tr("JSON содержимое запроса (%1 Б) не показано (не все имена - простые имена параметров).")
                            .arg(requestContent.size()));
        return;
    }
    const QJsonValue masked = LogMask::maskRequestJson(v);
    const QJsonDocument out = masked.isObject() ? QJsonDocument(masked.toObject()) : QJsonDocument(masked.toArray());
    emitLog(LogDbg, tr("JSON содержимое запроса:") + QLatin1Char('\n')
                        + QString::fromUtf8(out.toJson(QJsonDocument::Indented)).trimmed());
}

void HttpServer::processHeaders()
{
    for (char **entry = environ; entry && *entry; ++entry) {
        const QString text = QString::fromUtf8(*entry);
        const int eq = text.indexOf(QLatin1Char('='));
        if (eq <= 0)
            continue;
        const QString value = text.mid(eq + 1).trimmed();
        // An empty value counts as absent (HTTPS= is no HTTPS).
        if (value.isEmpty())
            continue;
        requestHeaders.insert(text.left(eq).trimmed().toUpper(), value);
    }
}

void HttpServer::processCookies()
{
    const QString cookies = requestHeader(ServerHeaderHttpCookie);
    if (!cookies.isEmpty())
        requestCookies = decodeQuery(cookies, QStringLiteral(";"));
}

bool HttpServer::checkQueryBound()
{
    const QByteArray query = requestHeader(ServerHeaderQueryString).toUtf8();
    queryParameterCount = 0;
    const int count = countQueryPieces(query.constData(), query.size(), '&', parameterAllowance());
    if (!parametersFit(count))
        return false;
    queryParameterCount = count;
    return true;
}

void HttpServer::processGet()
{
    const QString query = requestHeader(ServerHeaderQueryString);
    if (!query.isEmpty())
        requestGet = decodeQuery(query, QStringLiteral("&"), &requestGetMalformed);
}

void HttpServer::dumpParameters(const QString &title, const QMap<QString, QString> &params, bool always,
                                const QString &separator)
{
    if (!always && params.isEmpty())
        return;
    for (const QString &line : LogMask::parameterLines(title, params, separator))
        emitLog(LogDbg, line);
}

bool HttpServer::processPost(BodyDump *dump)
{
    if (requestHeader(ServerHeaderRequestMethod).toUpper() != MethodPost)
        return true;
    bool lengthOk = false;
    const qint64 length = requestHeader(ServerHeaderContentLength).toLongLong(&lengthOk, 10);
    if (!lengthOk || length <= 0) {
        lastError = tr("Неверный формат заголовка запроса 'Content-Length'.");
        return false;
    }
    // Refused before a byte is read: the sender learns it at once, and the
    // process never holds more than the bound.
    if (!lengthFits(length, maxContentLength))
        return false;
    const QString contentType = requestHeader(ServerHeaderContentType);
    if (contentType.isEmpty()) {
        lastError = tr("Не найден заголовок запроса 'Content-Type'.");
        return false;
    }
    parseContentType(contentType);
    if ((requestContentType == ContentTypeWWWForm || requestContentType == ContentTypeJSON)
        && !lengthFits(length, maxParsedLength))
        return false;

    if (requestContentType == ContentTypeWWWForm) {
        QByteArray line;
        if (!readRequestLine(&line))
            return false;
        return takeFormLine(line);
    }
    if (!readRequestContent(verbose ? &dump->blocks : nullptr))
        return false;
    dump->size = requestContent.size();
    // Only the bytes a dump would show are looked at; the parsing below may drop them.
    dump->clean = verbose
                  && !LogMask::mayHoldSecret(
                      utf8Whole(QByteArray::fromRawData(requestContent.constData(),
                                                        int(qMin(dump->size, BodyDumpLimit)))));
    bool readWhole = false;
    const bool ok = parseBody(&readWhole);
    dump->read = true;
    dump->keptWhole = ok && readWhole;
    return ok;
}

bool HttpServer::parseRequestBody(const QString &contentType, const QByteArray &body)
{
    requestPost.clear();
    requestBin.clear();
    requestJson.clear();
    requestContent.clear();
    requestPostMalformed.clear();
    parseContentType(contentType);
    if (requestContentType == ContentTypeWWWForm) {
        int end = body.indexOf('\n');
        if (end < 0)
            end = body.size();
        if (end > 0 && body.at(end - 1) == '\r')
            --end;
        if (!lengthFits(end, maxParsedLength))
            return false;
        return takeFormLine(QByteArray::fromRawData(body.constData(), end));
    }
    requestContent = body;
    bool readWhole = false;
    return parseBody(&readWhole);
}

bool HttpServer::takeFormLine(const QByteArray &line)
{
    if (!parametersFit(countQueryPieces(line.constData(), line.size(), '&', parameterAllowance())))
        return false;
    if (!line.isEmpty())
        requestPost = decodeQuery(utf8Whole(line), QStringLiteral("&"), &requestPostMalformed);
    return true;
}

void HttpServer::parseContentType(const QString &contentType)
{
    contentTypePieces = contentType.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    requestContentType = contentTypePieces.isEmpty() ? QString() : contentTypePieces.first().trimmed().toLower();
    requestCharset = QStringLiteral("utf-8");
    for (int i = 1; i < contentTypePieces.size(); ++i) {
        const QStringList parts = contentTypePieces.at(i).split(QLatin1Char('='), Qt::SkipEmptyParts);
        if (parts.size() == 2 && parts.at(0).trimmed().toLower() == QLatin1String("charset")) {
            requestCharset = parts.at(1).trimmed().toLower();
            if (requestCharset == QLatin1String("utf8"))
                requestCharset = QStringLiteral("utf-8");
            break;
        }
    }
}

bool HttpServer::parseBody(bool *readWhole)
{
    *readWhole = false;
    if (requestContentType == ContentTypeJSON) {
        if (!lengthFits(requestContent.size(), maxParsedLength)
            || !parametersFit(countJsonKeys(requestContent, parameterAllowance()))) {
            requestContent.clear();
            return false;
        }
        const QJsonDocument doc = QJsonDocument::fromJson(requestContent);
        if (doc.isObject() && !doc.object().isEmpty()) {
            const QJsonObject object = doc.object();
            for (auto it = object.constBegin(); it != object.constEnd(); ++it)
                requestJson.insert(it.key(), it.value());
            // Keys are counted for the debug lines alone, not on every request.
            *readWhole = !verbose || keptWhole(requestContent, object);
            return true;
        }
        lastError = tr("Неверный формат запроса JSON.");
        requestContent.clear();
        return false;
    }
    if (requestContentType == ContentTypeMultipartForm)
        return parseMultipart(readWhole);
    return true;
}

bool HttpServer::parseMultipart(bool *readWhole)
{
    const QString boundaryText = multipartBoundary(contentTypePieces);
    if (boundaryText.isEmpty()) {
        lastError = tr("Не найдено значение разделителя 'Boundary'.");
        requestContent.clear();
        return false;
    }
    requestPostBlank.clear();
    const QByteArray &body = requestContent;
    const MultipartMarks marks = multipartMarks(body, QByteArrayLiteral("--") + boundaryText.toUtf8());

    // Every delimiter may start a parameter: counted before any part is built.
    const int allowance = parameterAllowance();
    int parts = 0;
    for (int at = body.indexOf(marks.delimiter); at >= 0 && parts <= allowance;
         at = body.indexOf(marks.delimiter, at + marks.delimiter.size()))
        ++parts;
    if (!parametersFit(parts)) {
        requestContent.clear();
        return false;
    }

    // One pass over the body by offset: no copy of the rest per part. Bytes
    // before the first part, after the last, or in a part that gives no
    // parameter are not read into parameters.
    bool whole = body.indexOf(marks.delimiter) == 0;
    QSet<QString> names;  // a repeated name keeps one value
    int pos = 0;
    for (bool last = false; pos < body.size() && !last;) {
        const PartSpan span = nextPart(body, marks, pos);
        pos = span.end;
        if (span.start < 0)
            break;
        last = span.last;
        const QByteArray part = QByteArray::fromRawData(body.constData() + span.start, span.end - span.start);
        const int headerSize = part.indexOf(marks.headerEnd);
        if (headerSize <= 0) {
            whole = false;
            continue;
        }
        const int dataStart = headerSize + marks.headerEnd.size();
        if (dataStart >= part.size())
            continue;
        const FormPartHeader header = partHeader(QString::fromUtf8(part.constData(), headerSize)
                                                 .split(QString::fromLatin1(marks.lineEnd), Qt::SkipEmptyParts));
        if (header.name.isEmpty()) {
            whole = false;
            continue;
        }
        whole = whole && !names.contains(header.name);
        names.insert(header.name);
        const PartTaken taken = takePart(header, QByteArray(part.constData() + dataStart, part.size() - dataStart));
        if (!taken.ok) {
            requestContent.clear();
            return false;
        }
        whole = whole && taken.keptWhole;
    }
    const QByteArray tail = QByteArray::fromRawData(body.constData() + pos, body.size() - pos).trimmed();
    *readWhole = whole && (tail.isEmpty() || tail == marks.closing);
    requestContent.clear();
    return true;
}

HttpServer::PartTaken HttpServer::takePart(const FormPartHeader &header, const QByteArray &data)
{
    if (header.binary || !header.fileName.isEmpty()) {
        requestBin.insert(header.name, data);
        return {true, true};
    }
    if (header.json) {
        if (!lengthFits(data.size(), maxParsedLength))
            return {false, false};
        const QJsonDocument doc = QJsonDocument::fromJson(data);
        if (!doc.isObject() || doc.object().isEmpty()) {
            lastError = tr("Неверный формат параметра запроса JSON.");
            return {false, false};
        }
        requestJson.insert(header.name, doc.object());
        return {true, !verbose || keptWhole(data, doc.object())};
    }
    const QString text = utf8Whole(data).trimmed();
    markText(&requestPostMalformed, header.name, isTextBytes(data));
    markText(&requestPostBlank, header.name, !text.isEmpty());
    requestPost.insert(header.name, text.isEmpty() ? QStringLiteral("1") : text);
    return {true, true};
}

bool HttpServer::readRequestLine(QByteArray *line)
{
    if (!stdinOpen()) {
        lastError = tr("Не удалось открыть стандартный поток на чтение.");
        return false;
    }
    const qint64 expected = requestHeader(ServerHeaderContentLength).toLongLong();
    QByteArray data;
    qint64 elapsed = 0;
    const InputEnd end = readStdin(expected, true, readIdleTimeoutMs, readTotalTimeoutMs,
                                   &data, nullptr, nullptr, &elapsed);
    switch (end) {
    case InputEnd::IdleTimeout:
        lastError = tr("Тайм-аут ожидания данных содержимого запроса.");
        return false;
    case InputEnd::TotalTimeout:
        lastError = tr("Тайм-аут запроса. Слишком долгая передача данных.");
        return false;
    case InputEnd::Failed:
        lastError = tr("Не удалось открыть стандартный поток на чтение.");
        return false;
    default:
        break;
    }
    int cut = data.indexOf('\n');
    if (cut < 0)
        cut = data.size();
    if (cut > 0 && data.at(cut - 1) == '\r')
        --cut;
    *line = data.left(cut);
    return true;
}

bool HttpServer::readRequestContent(QStringList *blocks)
{
    bool lengthOk = false;
    const qint64 expected = requestHeader(ServerHeaderContentLength).toLongLong(&lengthOk, 10);
    if (!lengthOk || expected < 0) {
        lastError = tr("Неверный формат заголовка запроса 'Content-Length'.");
        return false;
    }
    if (verbose)
        emitLog(LogDbg, tr("Начало получения содержимого запроса."));
    if (!stdinOpen()) {
        lastError = tr("Не удалось открыть стандартный поток на чтение.");
        return false;
    }

    // One allocation for a body within the bound, not a copy at each doubling.
    if (maxContentLength > 0 && expected <= maxContentLength)
        requestContent.reserve(int(expected));
    QStringList stats;
    qint64 elapsed = 0;
    const InputEnd end = readStdin(expected, false, readIdleTimeoutMs, readTotalTimeoutMs, &requestContent,
                                   verbose ? &stats : nullptr, blocks, &elapsed);

    if (verbose) {
        emitLog(LogDbg, tr("Окончание получения содержимого запроса."));
        emitLog(LogDbg, tr("Кол-во считанных байт и время передачи последовательно: ")
                            + stats.join(QStringLiteral(", ")));
        emitLog(LogDbg, tr("Всего прочитано байт: ") + QString::number(requestContent.size())
                            + tr("; Не прочитано (разница с 'Content-Length'): ")
                            + QString::number(expected - requestContent.size()));
        emitLog(LogDbg, tr("Общее время на чтение содержимого запроса: ") + QString::number(elapsed)
                            + tr(" мсек."));
    }

    switch (end) {
    case InputEnd::IdleTimeout:
        lastError = tr("Тайм-аут ожидания данных содержимого запроса.");
        return false;
    case InputEnd::TotalTimeout:
        lastError = tr("Тайм-аут запроса. Слишком долгая передача данных.");
        return false;
    case InputEnd::Failed:
        lastError = tr("Не удалось открыть стандартный поток на чтение.");
        return false;
    default:
        break;
    }
    if (requestContent.size() != expected)
        emitLog(LogWrn, tr("Значение 'Content-Length' не соответствует фактической длине ")
                            + QString::number(requestContent.size()));
    return true;
}

bool HttpServer::processWriteResponse()
{
    emitLog(LogInf, tr("Отправка HTTP ответа."));
    const QByteArray response = responseBytes();
    if (!stdoutOpen()) {
        lastError = tr("Не удалось открыть стандартный поток записи для отправки ответа.");
        emitLog(LogErr, lastError);
        return false;
    }
    // A client that went away is a failed write, not a killed process.
    std::signal(SIGPIPE, SIG_IGN);
    std::fflush(stdout);
    // A web server may end the process as soon as it holds the whole answer:
    // the last byte waits until the owner has done what must outlive the answer.
    const int held = response.size() - 1;
    if (!writeResponsePart(response, 0, held)) {
        emitLog(LogErr, lastError);
        return false;
    }
    dumpResponseJson();
    emitLog(LogInf, tr("Отправка HTTP ответа завершена успешно."));
    beforeLastByte();
    if (!writeResponsePart(response, held, response.size())) {
        emitLog(LogErr, lastError);
        return false;
    }
    return true;
}

void HttpServer::beforeLastByte()
{
}

QByteArray HttpServer::responseBytes()
{
    responseHeaders.insert(HeaderContentLength, QString::number(responseContent.size()));
    if (!responseHeaders.contains(HeaderContentType))
        responseHeaders.insert(HeaderContentType, ContentTypeJSON);
    if (verbose)
        emitLog(LogDbg, tr("Заголовки ответа:"));

    // A line break in a name or value would let the sender forge further headers.
    QByteArray response;
    for (auto it = responseHeaders.cbegin(); it != responseHeaders.cend(); ++it) {
        if (it.value().isEmpty())
            continue;
        if (hasLineBreak(it.key()) || hasLineBreak(it.value())) {
            emitLog(LogWrn, tr("Заголовок ответа '%1' содержит перевод строки и не отправлен.")
                                .arg(printable(it.key())));
            continue;
        }
        response += (it.key() + QStringLiteral(": ") + it.value()).toUtf8() + "\r\n";
        if (verbose)
            emitLog(LogDbg, it.key() + QStringLiteral(": ") + LogMask::headerValue(it.key(), it.value()));
    }
    for (auto it = responseCookies.cbegin(); it != responseCookies.cend(); ++it) {
        if (it.value().isEmpty())
            continue;
        if (hasLineBreak(it.key()) || hasLineBreak(it.value())) {
            emitLog(LogWrn, tr("Cookie ответа '%1' содержит перевод строки и не отправлен.")
                                .arg(printable(it.key())));
            continue;
        }
        const QString cookie = it.key() + QLatin1Char('=') + it.value();
        response += (HeaderCookie + QStringLiteral(": ") + cookie).toUtf8() + "\r\n";
        if (verbose)
            emitLog(LogDbg, HeaderCookie + QStringLiteral(": ")
                                + (LogMask::isSecretName(it.key()) ? it.key() + QLatin1Char('=') + LogMask::Mask
                                                                   : LogMask::rawText(cookie)));
    }
    response += "\r\n";
    return response + responseContent;
}

bool HttpServer::writeResponsePart(const QByteArray &response, int from, int to)
{
    const qint64 written = writeStdout(QByteArray::fromRawData(response.constData() + from, to - from));
    if (written == to - from)
        return true;
    const qint64 headerSize = response.size() - responseContent.size();
    lastError = from + written < headerSize ? tr("Не удалось отправить заголовки ответа.")
                                            : tr("Не удалось отправить содержимое ответа.");
    return false;
}

void HttpServer::dumpResponseJson()
{
    if (!verbose || !responseHeaders.value(HeaderContentType).contains(ContentTypeJSON))
        return;
    emitLog(LogDbg, tr("JSON содержимое ответа:"));
    const QJsonDocument doc = QJsonDocument::fromJson(responseContent);
    const QJsonValue masked = LogMask::maskJson(doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array()));
    const QJsonDocument out = masked.isObject() ? QJsonDocument(masked.toObject())
                                                : QJsonDocument(masked.toArray());
    QString text = doc.isNull() ? QString() : QString::fromUtf8(out.toJson(QJsonDocument::Indented)).trimmed();
    if (text.size() > ResponseDumpLimit)
        text = text.left(ResponseDumpLimit) + QStringLiteral("\n...");
    emitLog(LogDbg, text);
}

} // namespace velk
