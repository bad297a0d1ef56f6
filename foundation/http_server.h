#pragma once
// One CGI exchange of the process: the request read from the environment and
// standard input, the response written to standard output.
#include <QByteArray>
#include <QJsonValue>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

#include "foundation/log.h"
#include "foundation/request_body.h"

namespace velk {

// Content types.
extern const QString ContentTypeImageGIF;
extern const QString ContentTypeImageJPEG;
extern const QString ContentTypeImageJPG;
extern const QString ContentTypeImagePNG;
extern const QString ContentTypeImageSVG;
extern const QString ContentTypeImageTIFF;
extern const QString ContentTypeFont;
extern const QString ContentTypeFontEOT;
extern const QString ContentTypeFontOTF;
extern const QString ContentTypeFontTTF;
extern const QString ContentTypeFontWOFF;
extern const QString ContentTypeScriptECMAS;
extern const QString ContentTypeScriptVB;
extern const QString ContentTypeCSS;
extern const QString ContentTypeHTML;
extern const QString ContentTypeJS;
extern const QString ContentTypeJSON;
extern const QString ContentTypeText;
extern const QString ContentTypeXML;
extern const QString ContentTypeWWWForm;
extern const QString ContentTypeMultipartForm;
extern const QString ContentTypeBinary;

// CGI environment variable names.
extern const QString ServerHeaderComSpec;
extern const QString ServerHeaderDocumentRoot;
extern const QString ServerHeaderGatewayInterface;
extern const QString ServerHeaderHttpAccept;
extern const QString ServerHeaderHttpAcceptEncoding;
extern const QString ServerHeaderHttpAcceptLanguage;
extern const QString ServerHeaderHttpConnection;
extern const QString ServerHeaderHttpCookie;
extern const QString ServerHeaderHttpHost;
extern const QString ServerHeaderHttpUserAgent;
extern const QString ServerHeaderHttps;
extern const QString ServerHeaderPath;
extern const QString ServerHeaderQueryString;
extern const QString ServerHeaderRemoteAddress;
extern const QString ServerHeaderRemotePort;
extern const QString ServerHeaderRequestMethod;
extern const QString ServerHeaderRequestScheme;
extern const QString ServerHeaderRequestUri;
extern const QString ServerHeaderScriptFilename;
extern const QString ServerHeaderScriptName;
extern const QString ServerHeaderServerAddress;
extern const QString ServerHeaderServerAdministrator;
extern const QString ServerHeaderServerName;
extern const QString ServerHeaderServerPort;
extern const QString ServerHeaderServerProtocol;
extern const QString ServerHeaderServerSignature;
extern const QString ServerHeaderServerSoftware;
extern const QString ServerHeaderContentType;
extern const QString ServerHeaderContentLength;
extern const QString ServerHeaderContextPrefix;
extern const QString ServerHeaderOrigin;

// Request methods.
extern const QString MethodDelete;
extern const QString MethodGet;
extern const QString MethodHead;
extern const QString MethodPost;
extern const QString MethodPut;

// Response header names.
extern const QString HeaderContentLength;
extern const QString HeaderContentType;
extern const QString HeaderCookie;

class HttpServer : public QObject
{
    Q_OBJECT

public:
    explicit HttpServer(QObject *parent = nullptr);
    ~HttpServer() override;

    // Request side, filled by readRequest.
    bool verbose = false;                     // debug lines: headers, parameters, body blocks
    QString requestContentType;               // CONTENT_TYPE before ";", trimmed, lower case
    QString requestCharset;                   // "utf-8" unless the content type names another
    bool readOk = true;
    bool writeOk = true;
    QMap<QString, QString> requestCookies;
    QMap<QString, QString> requestGet;
    QMap<QString, QString> requestPost;
    QMap<QString, QString> requestHeaders;    // every environment variable, name upper case
    QMap<QString, QByteArray> requestBin;     // byte parts of a multipart form
    QMap<QString, QJsonValue> requestJson;    // keys of a JSON body, JSON parts of a form
    QByteArray requestContent;                // raw body (JSON and other types)
    // Names of form fields (requestPost) and of query-string parameters (requestGet)
    // whose bytes were not valid UTF-8 or held a NUL: their texts are not what was sent.
    QSet<QString> requestPostMalformed;
    QSet<QString> requestGetMalformed;
    // Names of text parts of a multipart form that held blanks only (each
    // reads as "1" in requestPost).
    QSet<QString> requestPostBlank;

    // Response side, filled by the owner and written by writeResponse.
    QMap<QString, QString> responseHeaders;
    QMap<QString, QString> responseCookies;
    QByteArray responseContent;

    QString lastError;

    // Waits of the body reader; the defaults are those of the service.
    int readIdleTimeoutMs = 60000;
    int readTotalTimeoutMs = 300000;

    // Bounds of one request, checked before the body is read or its parameters
    // are built: a CONTENT_LENGTH above maxContentLength bytes, or more than
    // maxParameters parameters in the query string and the body together, fails
    // the reading. A url-encoded or JSON body, and a JSON part of a form, is
    // parsed whole into values and has a bound of its own, maxParsedLength: the
    // values of a JSON text of nested arrays take some thirty times its size.
    // 0 or less: no bound. The owner sets its own before reading.
    static constexpr qint64 DefaultMaxContentLength = 1024 * 1024;
    static constexpr int DefaultMaxParameters = 1000;
    qint64 maxContentLength = DefaultMaxContentLength;
    qint64 maxParsedLength = DefaultMaxContentLength;
    int maxParameters = DefaultMaxParameters;

    QString requestHeader(const QString &name) const;
    QString requestCookie(const QString &name) const;
    QString requestGetParameter(const QString &name) const;
    QString requestPostParameter(const QString &name) const;
    QByteArray requestBinParameter(const QString &name) const;
    QJsonValue requestJsonParameter(const QString &name) const;
    // POST, then the query string, then byte parts (as the text of their bytes,
    // RequestBody::utf8Whole), then JSON keys (as QJsonValue::toVariant, so a
    // JSON number reads as text too); invalid when absent. Under a password
    // name, a form part of blanks and a JSON value that is no string or number
    // are absent too, and a JSON number reads as RequestBody::passwordNumberText.
    QVariant requestParameter(const QString &name) const;
    // A name whose value is a password: one that holds "password" in any case.
    static bool isPasswordName(const QString &name);
    // Whether the text that requestParameter gives for `name` differs from what was
    // sent: bytes that are not valid UTF-8 or a NUL (in a JSON text: a NUL or a lone
    // surrogate). False when absent.
    bool requestParameterMalformed(const QString &name) const;
    // Valid UTF-8 (no overlong form, surrogate or code point beyond U+10FFFF) without a NUL.
    static bool isTextBytes(const QByteArray &bytes);
    // Neither a NUL nor a lone surrogate: the text's UTF-8 form is exact.
    static bool isCleanText(const QString &text);

    QString responseHeader(const QString &name) const;
    QString responseCookie(const QString &name) const;

    // With `malformed`: the names of values whose bytes were not valid UTF-8 (a
    // U+FFFD in `text` counts as such) or held a NUL are added, the others removed.
    static QMap<QString, QString> decodeQuery(const QString &text, const QString &separator,
                                              QSet<QString> *malformed = nullptr);
    static QString encodeQuery(const QMap<QString, QVariant> &params, const QString &separator);
    static QString encodeQuery(const QMap<QString, QString> &params, const QString &separator);

    // Parses a body of the given CONTENT_TYPE without the environment or standard
    // input (the url-encoded form takes the first line of `body`). Fills the body
    // maps as a request reading does; false with lastError set on a bad body.
    bool parseRequestBody(const QString &contentType, const QByteArray &body);

    // The values the request carries under secret names (see LogMask): of its
    // parameters, cookies, JSON keys at any depth, byte parts and headers.
    QStringList requestSecrets() const;

public slots:
    // With `ok`: at once, the result in readOk and *ok. Without: on the event loop,
    // the result reported by readRequestFinished.
    virtual void readRequest(bool *ok = nullptr);
    virtual void writeResponse(bool *ok = nullptr);

signals:
    void toLog(velk::LogType type, QString text);
    // The dump of a body's first bytes, block by block (see Log::writeBlocks).
    void toLogBlocks(velk::LogType type, QByteArray bytes, QVector<int> blocks);
    // Values no log line may show: reported by the request reading before it
    // writes a line that could hold one, and by an owner that makes one.
    void foundSecrets(QStringList values);
    void readRequestFinished(bool ok);
    void writeResponseFinished(bool ok);

protected:
    virtual bool processReadRequest();
    // Writes the answer, holding its last byte back until beforeLastByte ran.
    virtual bool processWriteResponse();
    // Runs when every byte of the answer but the last is out. A web server may
    // end the process as soon as it holds the whole answer (lighttpd sends
    // SIGTERM), so what must not be cut short, such as the end of a log, is done
    // here. Does nothing here.
    virtual void beforeLastByte();

    void processHeaders();
    void processCookies();
    // False (lastError set) when the query string alone has too many parameters.
    bool checkQueryBound();
    void processGet();
    // What the debug log may show of a body: its bytes (with debug lines on)
    // with the sizes of its first blocks, and whether every key sent is held
    // (`keptWhole`) and a JSON text of it held an escape (`escaped`). `read`:
    // the body was read and parsed.
    struct BodyDump
    {
        QVector<int> blocks;
        QByteArray bytes;
        bool read = false;
        bool keptWhole = false;
        bool escaped = false;
    };
    virtual bool processPost(BodyDump *dump);
    // `blocks` (may be null) receives the sizes of the body's first blocks.
    bool readRequestContent(QVector<int> *blocks);
    bool readRequestLine(QByteArray *line);
    // The one line of a url-encoded body: its parameters counted, then decoded
    // into requestPost with their marks; false (lastError set) when too many.
    bool takeFormLine(const QByteArray &line);
    // The answer's headers (shown with debug lines on), the blank line and the content.
    QByteArray responseBytes();
    // Writes bytes [from, to) of `response` to standard output; false with lastError set.
    bool writeResponsePart(const QByteArray &response, int from, int to);
    void dumpResponseJson();

private slots:
    void startReadRequest();
    void startWriteResponse();

private:
    void parseContentType(const QString &contentType);
    // `readWhole`: whether every byte of the body went into parameters and
    // every parameter and JSON key sent is held (none repeated); JSON keys are
    // counted only with debug lines on, the one reader of it.
    // `escaped`: a JSON text of the body held an escape.
    bool parseBody(bool *readWhole, bool *escaped);
    // The bounds a body of this request is read within.
    BodyBounds bodyBounds() const;
    // What a body gave into the request's maps; false (lastError set) on a refusal.
    bool takeValues(const BodyValues &values);
    // The debug lines of the request read, after its secrets were reported.
    void dumpRequest(const BodyDump &body);
    // The debug lines of a request whose parameters could not be read: lengths only.
    void dumpUnread(const BodyDump &body);
    // `separator` between each name and its value.
    void dumpParameters(const QString &title, const QMap<QString, QString> &params, bool always,
                        const QString &separator);
    void dumpRequestJson(bool keptWhole);
    // Whether a parameter of the body has a secret name, as the masking reads names.
    bool parametersMayHoldSecret() const;
    // The body's blocks only when it was read whole into parameters, none of
    // them secret, and its text holds no secret word; else its length alone.
    void dumpBody(const BodyDump &body);
    void emitLog(velk::LogType type, const QString &text);

    // Parameters still allowed (the query string's counted); false with lastError
    // set when `count` exceeds them.
    bool parametersFit(int count);
    // False with lastError set when `length` bytes are over `bound` (0 or less: none).
    bool lengthFits(qint64 length, qint64 bound);
    int parameterAllowance() const;

    QStringList contentTypePieces;            // CONTENT_TYPE split at ";"
    int queryParameterCount = 0;              // pieces of the query string, counted before decoding
};

} // namespace velk
