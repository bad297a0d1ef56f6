// The CGI request reader and response writer: headers, query, cookies and
// body (read by RequestBody) become parameters; one answer with headers and
// body goes to stdout.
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

// The process environment, which processHeaders walks entry by entry to build the request headers.
extern char **environ;

namespace velk {

// Media types compared with the lower-cased request type and used as response defaults;
// ContentTypeJSON also decides which request and response bodies are logged as JSON.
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

// Names of CGI environment variables, in the upper case under which processHeaders stores them.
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

// Of these, MethodPost is the one compared here, against the upper-cased request method, to decide
// whether a body is read.
const QString MethodDelete = QStringLiteral("DELETE");
const QString MethodGet = QStringLiteral("GET");
const QString MethodHead = QStringLiteral("HEAD");
const QString MethodPost = QStringLiteral("POST");
const QString MethodPut = QStringLiteral("PUT");

// Response header names; HeaderCookie is the header each response cookie is sent under.
const QString HeaderContentLength = QStringLiteral("Content-Length");
const QString HeaderContentType = QStringLiteral("Content-Type");
const QString HeaderCookie = QStringLiteral("Set-Cookie");

namespace {

// ReadBlockSize bounds each read of standard input; ReadPauseMs is one poll step; WriteStallLimit
// is how many zero-byte writes in a row writeStdout tolerates; WriteWaitMs is how long it waits
// for a full standard output; ResponseDumpLimit cuts the logged JSON answer, in characters.
const int ReadBlockSize = 1024;
const int ReadPauseMs = 20;
const int WriteStallLimit = 10;
const int WriteWaitMs = 60000;
const int ResponseDumpLimit = 5000;
// Bytes of a body that a debug log shows block by block; the rest is only counted.
const qint64 BodyDumpLimit = 1024 * 1024;

// How a wait for standard input ended.
enum class InputEnd { Length, LineFeed, Eof, IdleTimeout, TotalTimeout, Failed };


bool hasLineBreak(const QString &text)
{
    // Either a carriage return or a line feed can end a header line, so both are refused in
    // response header names and values.
    return text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n'));
}

QString printable(QString text)
{
    // Writes line breaks as the two characters \r and \n so a refused header name stays on one log
    // line.
    return text.replace(QLatin1Char('\r'), QLatin1String("\\r")).replace(QLatin1Char('\n'), QLatin1String("\\n"));
}

// Waits for standard input in short poll() steps: a pipe from a slow web server is not
// at its end before its first byte, and the time-outs must fire while nothing arrives.
// `stats` and `blocks` (the sizes of the reads within the first BodyDumpLimit bytes,
// the blocks of a dump) may be null.
InputEnd readStdin(qint64 expected, bool stopAtLineFeed, int idleMs, int totalMs,
                   QByteArray *out, QStringList *stats, QVector<int> *blocks, qint64 *elapsedMs)
{
    // Time-outs use this clock: the idle limit counts from the last data (from the start until the
    // first byte), the total limit from the start. Example: expected 3000 reads at most 1024, 1024
    // and 952 bytes and ends as Length; a sender that goes quiet after 2048 bytes but keeps the
    // pipe open ends as IdleTimeout once idleMs pass.
    QElapsedTimer clock;
    clock.start();
    qint64 lastData = 0;
    qint64 lastRead = 0;
    char buffer[ReadBlockSize];
    InputEnd end = InputEnd::Failed;
    for (;;) {
        const qint64 now = clock.elapsed();
        // Both limits are checked before every poll, so they fire within about one ReadPauseMs
        // step even while nothing arrives.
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
        // A signal interrupting poll retries; any other poll error leaves the loop with end still
        // Failed.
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
        // POLLHUP is not tested: once the pipe is drained the read below returns 0 and the wait
        // ends as Eof.
        if (pfd.revents & POLLNVAL)
            break;
        // No byte past the expected length: the body's buffer is sized for it.
        const qint64 wanted = expected - out->size();
        // Example: expected 3000 with 2048 bytes already in out leaves wanted 952, so only 952
        // bytes are asked for. With expected zero or negative a full buffer is asked for, and the
        // first data ends the wait as Length.
        const size_t room = wanted > 0 && wanted < qint64(sizeof buffer) ? size_t(wanted) : sizeof buffer;
        const ssize_t got = ::read(STDIN_FILENO, buffer, room);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            break;
        }
        const qint64 t = clock.elapsed();
        // Each entry is the byte count of one read and the milliseconds since the previous read.
        if (stats)
            stats->append(QStringLiteral("%1=%2 мсек").arg(got).arg(t - lastRead));
        lastRead = t;
        if (got == 0) {
            end = InputEnd::Eof;
            break;
        }
        out->append(buffer, int(got));
        // A block is recorded only while the total stays within BodyDumpLimit; since out only
        // grows, the recorded sizes sum to a prefix of out no longer than that limit.
        if (blocks && out->size() <= BodyDumpLimit)
            blocks->append(int(got));
        if (out->size() >= expected) {
            end = InputEnd::Length;
            break;
        }
        // Only the latest block is searched: a line feed in an earlier block would already have
        // ended the wait.
        if (stopAtLineFeed && std::memchr(buffer, '\n', size_t(got))) {
            end = InputEnd::LineFeed;
            break;
        }
        // The idle clock restarts only after a read that neither completed the length nor hit a
        // line feed.
        lastData = t;
    }
    *elapsedMs = lastRead;
    return end;
}

// What a wait for standard input that failed says; empty when the input came.
QString inputError(InputEnd end)
{
    // Length, LineFeed and Eof all count as input that came, so a body cut short by end of file is
    // no error here; readRequestContent only warns about the length.
    switch (end) {
    case InputEnd::IdleTimeout:
        return HttpServer::tr("Тайм-аут ожидания данных содержимого запроса.");
    case InputEnd::TotalTimeout:
        return HttpServer::tr("Тайм-аут запроса. Слишком долгая передача данных.");
    case InputEnd::Failed:
        return HttpServer::tr("Не удалось открыть стандартный поток на чтение.");
    default:
        return QString();
    }
}

bool stdinOpen()
{
    // F_GETFL fails on a descriptor that is not open, so this tells whether the process was given
    // a standard input at all.
    return ::fcntl(STDIN_FILENO, F_GETFL) != -1;
}

bool stdoutOpen()
{
    return ::fcntl(STDOUT_FILENO, F_GETFL) != -1;
}

// Writes all bytes to standard output; returns the count written.
qint64 writeStdout(const QByteArray &data)
{
    // Partial writes continue where they stopped. A full non-blocking output is waited on for up
    // to WriteWaitMs; a time-out, POLLERR or POLLNVAL ends the loop. A write returning 0 is
    // retried up to WriteStallLimit - 1 times in a row. Callers detect failure by comparing the
    // returned count with the size.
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
    // An absent name gives a Null value, not an undefined one.
    return requestJson.value(name, QJsonValue(QJsonValue::Null));
}

bool HttpServer::requestParameterMalformed(const QString &name) const
{
    // The same order as requestParameter.
    if (requestPost.contains(name))
        return requestPostMalformed.contains(name);
    if (requestGet.contains(name))
        return requestGetMalformed.contains(name);
    // A byte part is malformed when its bytes fail RequestBody's text test; a JSON value only when
    // it is a string that is not clean text, so numbers, booleans, objects and arrays are reported
    // as not malformed.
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
    return RequestBody::isTextBytes(bytes);
}

bool HttpServer::isCleanText(const QString &text)
{
    return RequestBody::isCleanText(text);
}

bool HttpServer::isPasswordName(const QString &name)
{
    // Any name holding "password" in any letter case, such as "newPassword", gets the stricter
    // reading in requestParameter.
    return name.contains(QLatin1String("password"), Qt::CaseInsensitive);
}

QVariant HttpServer::requestParameter(const QString &name) const
{
    // A password is a text someone typed: a form part of blanks (which reads as
    // "1"), a JSON true, null, object or array, or a JSON number that is no
    // whole number below 10^15 is none, and reads as absent.
    const bool password = isPasswordName(name);
    // POST comes first, so a body parameter hides a query parameter of the same name.
    auto post = requestPost.constFind(name);
    if (post != requestPost.constEnd()) {
        if (password && requestPostBlank.contains(name))
            return QVariant();
        return QVariant(post.value());
    }
    auto get = requestGet.constFind(name);
    if (get != requestGet.constEnd())
        return QVariant(get.value());
    // A byte part's text as sent, as a text part's: a leading byte-order mark
    // and a NUL kept (malformed, see requestParameterMalformed).
    auto bin = requestBin.constFind(name);
    if (bin != requestBin.constEnd())
        return QVariant(RequestBody::utf8Whole(bin.value()));
    auto json = requestJson.constFind(name);
    if (json == requestJson.constEnd())
        return QVariant();
    // Only a password name changes the JSON reading; any other name gets QJsonValue::toVariant,
    // objects and arrays included.
    if (!password)
        return json.value().toVariant();
    if (json.value().isString())
        return QVariant(json.value().toString());
    // A number is a password only as the digits someone typed (see RequestBody).
    const QString digits = json.value().isDouble() ? RequestBody::passwordNumberText(json.value().toDouble())
                                                    : QString();
    return digits.isNull() ? QVariant() : QVariant(digits);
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
    return RequestBody::decodeQuery(text, separator, malformed);
}

QString HttpServer::encodeQuery(const QMap<QString, QVariant> &params, const QString &separator)
{
    // Keys and values are percent-encoded whole and pairs come in the map's key order. Example:
    // {"a b": "x&y"} with "&" gives "a%20b=x%26y".
    QStringList pairs;
    for (auto it = params.cbegin(); it != params.cend(); ++it)
        pairs.append(QString::fromLatin1(QUrl::toPercentEncoding(it.key())) + QLatin1Char('=')
                     + QString::fromLatin1(QUrl::toPercentEncoding(it.value().toString())));
    return pairs.join(separator);
}

QString HttpServer::encodeQuery(const QMap<QString, QString> &params, const QString &separator)
{
    // The conversion to QVariant only lets both overloads share one encoder.
    QMap<QString, QVariant> variants;
    for (auto it = params.cbegin(); it != params.cend(); ++it)
        variants.insert(it.key(), it.value());
    return encodeQuery(variants, separator);
}

int HttpServer::parameterAllowance() const
{
    // Example: maxParameters 100 with 30 query parameters leaves 70 for the body; a non-positive
    // maxParameters means no limit, and the result never drops below 0.
    if (maxParameters <= 0)
        return std::numeric_limits<int>::max();
    return qMax(0, maxParameters - queryParameterCount);
}

bool HttpServer::lengthFits(qint64 length, qint64 bound)
{
    // Both checks leave their text in lastError, which processReadRequest logs on failure.
    return RequestBody::lengthFits(length, bound, &lastError);
}

bool HttpServer::parametersFit(int count)
{
    return RequestBody::parametersFit(count, parameterAllowance(), maxParameters, &lastError);
}

bool HttpServer::parametersMayHoldSecret() const
{
    // Only names are tested, and GET names are not among them; dumpBody uses the answer to decide
    // whether body bytes may be shown. For JSON every nested key is tested too.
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
    // Collects the values under secret names from query, body and cookies, the text of secret byte
    // parts, JSON secrets and secret header values, so a log guard can mask them wherever they
    // appear.
    for (const QMap<QString, QString> *params : {&requestGet, &requestPost, &requestCookies})
        for (auto it = params->cbegin(); it != params->cend(); ++it)
            if (LogMask::isSecretName(it.key()))
                values << it.value();
    for (auto it = requestBin.cbegin(); it != requestBin.cend(); ++it)
        if (LogMask::isSecretName(it.key()))
            values << RequestBody::utf8Whole(it.value());
    values << LogMask::jsonSecrets(requestJson);
    for (auto it = requestHeaders.cbegin(); it != requestHeaders.cend(); ++it) {
        if (!LogMask::isSecretHeader(it.key()))
            continue;
        // The credentials after a scheme ("Bearer ...") are a secret of their own.
        values << it.value();
        // Example: "Bearer abc" yields both "Bearer abc" and "abc"; a value with no blank adds
        // only the whole value.
        const int blank = it.value().indexOf(QLatin1Char(' '));
        if (blank > 0)
            values << it.value().mid(blank + 1).trimmed();
    }
    return values;
}

void HttpServer::dumpBody(const BodyDump &body)
{
    // The dump adds nothing the parsed view did not show, masked: a body read
    // whole into parameters, none of them secret, none hidden for a secret
    // word, none read otherwise than sent. Any other shows its length alone.
    // Only the bytes a dump would show are looked at for a secret word.
    const QByteArray shown = QByteArray::fromRawData(body.bytes.constData(), qMin(body.bytes.size(), int(BodyDumpLimit)));
    if (!body.keptWhole || body.escaped || parametersMayHoldSecret()
        || LogMask::mayHoldSecret(RequestBody::utf8Whole(shown))) {
        emitLog(LogDbg, tr("Содержимое запроса (%1 Б) не показано.").arg(body.bytes.size()));
        return;
    }
    // One text for the log's guard: a secret may start in one block and end in the next.
    int dumped = 0;
    // The summed block sizes give the prefix to dump; since blocks are recorded only within the
    // first BodyDumpLimit bytes, this prefix never exceeds that limit.
    for (const int size : body.blocks)
        dumped += size;
    emit toLogBlocks(LogDbg, body.bytes.left(dumped), body.blocks);
    if (body.bytes.size() > BodyDumpLimit)
        emitLog(LogDbg, tr("Блоки содержимого запроса сверх первых %1 Б не показаны.").arg(BodyDumpLimit));
}

void HttpServer::emitLog(velk::LogType type, const QString &text)
{
    emit toLog(type, text);
}

void HttpServer::readRequest(bool *ok)
{
    // With ok the request is read now and the result returned through it; without ok the read
    // starts from the event loop a millisecond later and reports through readRequestFinished, so
    // an event loop must be running.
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
    // Same two modes as readRequest, reporting through writeResponseFinished when ok is null.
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
    // Every request map is cleared first so a second read on the same object starts empty; the
    // caller stores the real outcome in readOk afterwards.
    requestHeaders.clear();
    requestCookies.clear();
    requestGet.clear();
    requestPost.clear();
    requestBin.clear();
    requestJson.clear();
    requestContent.clear();
    requestPostMalformed.clear();
    requestPostBlank.clear();
    requestGetMalformed.clear();
    readOk = true;

    processHeaders();
    processCookies();
    // Parameters are counted before any of them is built.
    BodyDump body;
    // Counting comes before any decoding so an oversized query is refused without building its
    // map; the body is read only when the query fits.
    bool ok = checkQueryBound();
    if (ok) {
        processGet();
        ok = processPost(&body);
    }
    // Every secret of the request is known before a line that could show it.
    if (isSignalConnected(QMetaMethod::fromSignal(&HttpServer::foundSecrets)))
        emit foundSecrets(requestSecrets());
    // Verbose logging picks the dump by outcome: the masked view after success, lengths only after
    // failure.
    if (verbose && ok)
        dumpRequest(body);
    else if (verbose)
        dumpUnread(body);

    if (ok)
        emitLog(LogInf, tr("Чтение HTTP запроса завершено успешно."));
    else
        emitLog(LogErr, lastError);
    return ok;
}

void HttpServer::dumpRequest(const BodyDump &body)
{
    // Headers are masked by name; cookies and GET lines are skipped when empty, while the POST
    // title is logged even with none, and raw body bytes appear only if a body was read.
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

void HttpServer::dumpUnread(const BodyDump &body)
{
    // What was not read may hold secrets under names no one parsed: no raw text at all.
    emitLog(LogDbg, tr("Запрос не прочитан: его заголовки показаны длиной, параметры не показаны."));
    for (auto it = requestHeaders.cbegin(); it != requestHeaders.cend(); ++it)
        emitLog(LogDbg, it.key() + QStringLiteral(": ") + LogMask::hiddenText(it.value().size()));
    if (body.read)
        emitLog(LogDbg, tr("Содержимое запроса (%1 Б) не показано.").arg(body.bytes.size()));
}

void HttpServer::dumpRequestJson(bool keptWhole)
{
    // requestContent survives parsing only for a JSON body that parsed successfully, so only then
    // is there anything to show.
    if (requestContentType != ContentTypeJSON || requestContent.isEmpty())
        return;
    // Of a repeated key the parser kept one value: the others would not be masked.
    if (!keptWhole) {
        emitLog(LogDbg, tr("JSON содержимое запроса (%1 Б) не показано (ключи повторяются).")
                            .arg(requestContent.size()));
        return;
    }
    // Parsed again from requestContent; an array body stays an array.
    const QJsonDocument doc = RequestBody::parseJson(requestContent);
    const QJsonValue v = doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
    // Every key at any depth must be a plain parameter name; otherwise masking by name could miss
    // a secret, so the body is not shown.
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
    // Each entry NAME=value becomes a header under the trimmed, upper-cased name. Entries with no
    // '=' or an empty name are skipped, and a later entry with the same upper-cased name replaces
    // an earlier one.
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
    // The cookie header is split on ';' into name-value pairs by the same decoder as the query.
    const QString cookies = requestHeader(ServerHeaderHttpCookie);
    if (!cookies.isEmpty())
        requestCookies = decodeQuery(cookies, QStringLiteral(";"));
}

bool HttpServer::checkQueryBound()
{
    const QByteArray query = requestHeader(ServerHeaderQueryString).toUtf8();
    // The count is zeroed before counting because parameterAllowance subtracts it, and a count
    // left from an earlier read would shrink the allowance. It is stored only when the query fits,
    // so a refused query leaves it 0.
    queryParameterCount = 0;
    const int count = RequestBody::countQueryPieces(query.constData(), query.size(), '&', parameterAllowance());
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
    // Only POST reads a body; any other method succeeds with no body at all.
    if (requestHeader(ServerHeaderRequestMethod).toUpper() != MethodPost)
        return true;
    bool lengthOk = false;
    const qint64 length = requestHeader(ServerHeaderContentLength).toLongLong(&lengthOk, 10);
    // Content-Length must be a positive decimal number; zero is refused for a POST.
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
    // Form and JSON bodies are parsed in memory, so they must also fit maxParsedLength; other
    // types are bound by maxContentLength alone.
    if ((requestContentType == ContentTypeWWWForm || requestContentType == ContentTypeJSON)
        && !lengthFits(length, maxParsedLength))
        return false;

    // A form is read only up to its first line feed, and that line holds all its parameters; no
    // dump is filled, so raw form bytes never reach the log.
    if (requestContentType == ContentTypeWWWForm) {
        QByteArray line;
        if (!readRequestLine(&line))
            return false;
        return takeFormLine(line);
    }
    // Block sizes are collected only when a verbose dump may need them.
    if (!readRequestContent(verbose ? &dump->blocks : nullptr))
        return false;
    // Kept before the parsing below, which may drop them.
    if (verbose)
        dump->bytes = requestContent;
    bool readWhole = false;
    const bool ok = parseBody(&readWhole, &dump->escaped);
    dump->read = true;
    // keptWhole is true only when parsing succeeded and reported reading the body whole; dumpBody
    // shows raw bytes only then.
    dump->keptWhole = ok && readWhole;
    return ok;
}

// Parses a body handed in by the caller instead of standard input. Only the body state is cleared;
// headers, cookies and GET parameters stay as they are.
bool HttpServer::parseRequestBody(const QString &contentType, const QByteArray &body)
{
    requestPost.clear();
    requestBin.clear();
    requestJson.clear();
    requestContent.clear();
    requestPostMalformed.clear();
    requestPostBlank.clear();
    parseContentType(contentType);
    if (requestContentType == ContentTypeWWWForm) {
        // A form uses its first line without a trailing CR. Example: "a=1\r\nb=2" keeps "a=1", and
        // that line's length is what maxParsedLength limits.
        int end = body.indexOf('\n');
        if (end < 0)
            end = body.size();
        if (end > 0 && body.at(end - 1) == '\r')
            --end;
        if (!lengthFits(end, maxParsedLength))
            return false;
        // fromRawData avoids copying the line; body outlives the parse.
        return takeFormLine(QByteArray::fromRawData(body.constData(), end));
    }
    requestContent = body;
    bool readWhole = false;
    bool escaped = false;
    return parseBody(&readWhole, &escaped);
}

bool HttpServer::takeFormLine(const QByteArray &line)
{
    return takeValues(RequestBody::readForm(line, bodyBounds()));
}

BodyBounds HttpServer::bodyBounds() const
{
    BodyBounds bounds;
    // The allowance already subtracts the query's parameters, so query and body share one
    // maxParameters.
    bounds.allowance = parameterAllowance();
    bounds.maxParameters = maxParameters;
    bounds.maxParsedLength = maxParsedLength;
    bounds.countKeys = verbose;
    return bounds;
}

bool HttpServer::takeValues(const BodyValues &values)
{
    // All maps are taken even when parsing failed, so partial results stay readable; lastError
    // changes only on failure.
    requestPost = values.post;
    requestPostMalformed = values.postMalformed;
    requestBin = values.bin;
    requestJson = values.json;
    requestPostBlank = values.postBlank;
    if (!values.ok)
        lastError = values.error;
    return values.ok;
}

void HttpServer::parseContentType(const QString &contentType)
{
    // Example: "Multipart/Form-Data; boundary=x; charset=UTF8" gives type "multipart/form-data"
    // and charset "utf-8"; the pieces are kept for parseBody, which hands them to the multipart
    // reader.
    contentTypePieces = contentType.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    requestContentType = contentTypePieces.isEmpty() ? QString() : contentTypePieces.first().trimmed().toLower();
    requestCharset = QStringLiteral("utf-8");
    for (int i = 1; i < contentTypePieces.size(); ++i) {
        const QStringList parts = contentTypePieces.at(i).split(QLatin1Char('='), Qt::SkipEmptyParts);
        // A piece with an empty value or a second '=' does not split into two parts and is
        // ignored; the first charset piece wins, and "utf-8" stays when none is given.
        if (parts.size() == 2 && parts.at(0).trimmed().toLower() == QLatin1String("charset")) {
            requestCharset = parts.at(1).trimmed().toLower();
            if (requestCharset == QLatin1String("utf8"))
                requestCharset = QStringLiteral("utf-8");
            break;
        }
    }
}

bool HttpServer::parseBody(bool *readWhole, bool *escaped)
{
    *readWhole = false;
    *escaped = false;
    // Only JSON and multipart bodies are parsed; any other type succeeds with its raw bytes left
    // in requestContent and readWhole false.
    const bool json = requestContentType == ContentTypeJSON;
    if (!json && requestContentType != ContentTypeMultipartForm)
        return true;
    const BodyValues values = json ? RequestBody::readJson(requestContent, bodyBounds())
                                   : RequestBody::readMultipart(requestContent, contentTypePieces, bodyBounds());
    // A form's bytes live on in its parameters; a JSON text is shown parsed.
    if (!json || !values.ok)
        requestContent.clear();
    *readWhole = values.whole;
    *escaped = values.escaped;
    return takeValues(values);
}



bool HttpServer::readRequestLine(QByteArray *line)
{
    if (!stdinOpen()) {
        lastError = tr("Не удалось открыть стандартный поток на чтение.");
        return false;
    }
    // The length was checked in processPost; here it only caps how many bytes the wait takes.
    const qint64 expected = requestHeader(ServerHeaderContentLength).toLongLong();
    QByteArray data;
    qint64 elapsed = 0;
    const InputEnd end = readStdin(expected, true, readIdleTimeoutMs, readTotalTimeoutMs,
                                   &data, nullptr, nullptr, &elapsed);
    const QString error = inputError(end);
    if (!error.isEmpty()) {
        lastError = error;
        return false;
    }
    // Everything after the first line feed is dropped, and a CR before it is cut too. Example:
    // "a=1&b=2\r\nx" gives "a=1&b=2".
    int cut = data.indexOf('\n');
    if (cut < 0)
        cut = data.size();
    if (cut > 0 && data.at(cut - 1) == '\r')
        --cut;
    *line = data.left(cut);
    return true;
}

bool HttpServer::readRequestContent(QVector<int> *blocks)
{
    bool lengthOk = false;
    const qint64 expected = requestHeader(ServerHeaderContentLength).toLongLong(&lengthOk, 10);
    // Unlike processPost, zero is accepted here; a negative or non-numeric length is refused. A
    // capacity is reserved only when a positive maxContentLength bounds the length.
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

    const QString error = inputError(end);
    if (!error.isEmpty()) {
        lastError = error;
        return false;
    }
    // A shorter body ended by end of file is kept and only warned about.
    if (requestContent.size() != expected)
        emitLog(LogWrn, tr("Значение 'Content-Length' не соответствует фактической длине ")
                            + QString::number(requestContent.size()));
    return true;
}

bool HttpServer::processWriteResponse()
{
    emitLog(LogInf, tr("Отправка HTTP ответа."));
    // The bytes are built before standard output is checked, so response headers are logged even
    // when sending then fails.
    const QByteArray response = responseBytes();
    if (!stdoutOpen()) {
        lastError = tr("Не удалось открыть стандартный поток записи для отправки ответа.");
        emitLog(LogErr, lastError);
        return false;
    }
    // A client that went away is a failed write, not a killed process.
    std::signal(SIGPIPE, SIG_IGN);
    // Flushes stdio's buffer so anything already printed through stdout goes out before the raw
    // writes below.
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
    // Runs after the success log, so those log entries are made before the server can hold the
    // whole answer and end the process.
    beforeLastByte();
    if (!writeResponsePart(response, held, response.size())) {
        emitLog(LogErr, lastError);
        return false;
    }
    return true;
}

// Empty here; it marks the point between the held part and the last byte.
void HttpServer::beforeLastByte()
{
}

QByteArray HttpServer::responseBytes()
{
    // Content-Length is reset to the body size on each call, and Content-Type defaults to JSON. An
    // empty value keeps a header or cookie out of the answer. Headers go out in the map's key
    // order, then one Set-Cookie line per cookie.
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
            emitLog(LogDbg, it.key() + QStringLiteral(": ")
                                + (readOk ? LogMask::headerValue(it.key(), it.value())
                                          : LogMask::hiddenText(it.value().size())));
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
        // After a request that could not be read an answer may echo what no guard knows.
        if (verbose)
            emitLog(LogDbg, HeaderCookie + QStringLiteral(": ")
                                + (!readOk ? LogMask::hiddenText(cookie.size())
                                   : LogMask::isSecretName(it.key()) ? it.key() + QLatin1Char('=') + LogMask::Mask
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
    // The header size tells which part the failure hit. Example: 120 header bytes with 50 written
    // from offset 0 reports the headers; a failed last byte reports the content unless the body is
    // empty.
    const qint64 headerSize = response.size() - responseContent.size();
    lastError = from + written < headerSize ? tr("Не удалось отправить заголовки ответа.")
                                            : tr("Не удалось отправить содержимое ответа.");
    return false;
}

void HttpServer::dumpResponseJson()
{
    // contains lets a Content-Type with parameters, such as a charset, still count as JSON.
    if (!verbose || !responseHeaders.value(HeaderContentType).contains(ContentTypeJSON))
        return;
    emitLog(LogDbg, tr("JSON содержимое ответа:"));
    const QJsonDocument doc = QJsonDocument::fromJson(responseContent);
    const QJsonValue masked = LogMask::maskJson(doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array()));
    const QJsonDocument out = masked.isObject() ? QJsonDocument(masked.toObject())
                                                : QJsonDocument(masked.toArray());
    // A body that is not valid JSON gives a null document and an empty logged text; a longer text
    // is cut at ResponseDumpLimit characters and marked with "...".
    QString text = doc.isNull() ? QString() : QString::fromUtf8(out.toJson(QJsonDocument::Indented)).trimmed();
    if (text.size() > ResponseDumpLimit)
        text = text.left(ResponseDumpLimit) + QStringLiteral("\n...");
    emitLog(LogDbg, text);
}

} // namespace velk
