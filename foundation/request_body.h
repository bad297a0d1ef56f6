#pragma once
// A request body read into parameters: a url-encoded line, a JSON object or a
// multipart form, each within the bounds of one request; and the checks of the
// texts those parameters carry.
#include <QByteArray>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonValue>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>

namespace velk {

// What the header lines of a multipart part say of it.
struct FormPartHeader
{
    QString name;
    QString fileName;
    bool binary = false;  // a byte part: Content-Type octet-stream or a binary transfer encoding
    bool json = false;
};

// The bounds a body is read within.
struct BodyBounds
{
    int allowance = 0;         // parameters the body may still carry
    int maxParameters = 0;     // the request's whole bound, for the refusal's text
    qint64 maxParsedLength = 0; // of a text parsed whole into values; 0 or less: none
    bool countKeys = false;    // JSON keys counted to tell whether every one was held
};

// What a body gave. On a refusal `ok` is false with `error`, and the maps hold
// what was read before it.
struct BodyValues
{
    bool ok = true;
    QString error;
    // Every byte of the body went into parameters and every parameter and JSON
    // key sent is held (none repeated); keys are looked at with countKeys only.
    bool whole = false;
    // A JSON text (the body or a part) held an escape: its values read otherwise than its bytes.
    bool escaped = false;
    QMap<QString, QString> post;
    // Names of form fields whose bytes were not valid UTF-8 or held a NUL.
    QSet<QString> postMalformed;
    // Names of text parts of a multipart form that held blanks only.
    QSet<QString> postBlank;
    QMap<QString, QByteArray> bin;
    QMap<QString, QJsonValue> json;
};

class RequestBody
{
    Q_DECLARE_TR_FUNCTIONS(RequestBody)

public:
    // The one line of a url-encoded body: its parameters counted, then decoded.
    static BodyValues readForm(const QByteArray &line, const BodyBounds &bounds);
    // A JSON text that must be a non-empty object.
    static BodyValues readJson(const QByteArray &json, const BodyBounds &bounds);
    // A multipart form; `contentTypePieces` is CONTENT_TYPE split at ";".
    static BodyValues readMultipart(const QByteArray &body, const QStringList &contentTypePieces,
                                    const BodyBounds &bounds);

    // A JSON text as sent, or a null document: a byte-order mark that begins a
    // string is kept (Qt's parser drops it), and a number past a double's range
    // (1e400, -1e-400), which the parser refuses, reads as the largest double of
    // its sign, or the least above zero: a number still, too large for any bound
    // or a fraction, and never a password (see passwordNumberText).
    static QJsonDocument parseJson(const QByteArray &json);
    // False with `error` set when `length` bytes are over `bound` (0 or less: none).
    static bool lengthFits(qint64 length, qint64 bound, QString *error);
    // False with `error` set when `count` parameters exceed `allowance`.
    static bool parametersFit(int count, int allowance, int maxParameters, QString *error);

    // Every byte of a request value: a NUL and a leading byte-order mark are kept.
    static QString utf8Whole(const QByteArray &bytes);
    static bool isTextBytes(const QByteArray &bytes);
    // The length of the well-formed UTF-8 sequence at p[0] (of `size` bytes
    // left, at least one) with its code point, or 0.
    static int utf8Sequence(const uchar *p, int size, uint *point);
    static bool isCleanText(const QString &text);
    // A JSON number as a password reads: a whole number below PasswordNumberLimit
    // in magnitude as its decimal digits ("-5"; 1e3 is "1000"); any other (a
    // fraction, one too large for a double to hold each whole number) a null text.
    static QString passwordNumberText(double value);
    static constexpr double PasswordNumberLimit = 1e15;
    static QMap<QString, QString> decodeQuery(const QString &text, const QString &separator,
                                              QSet<QString> *malformed);
    // Parameters counted without building them, each count stopping once it
    // passes `limit`: the non-empty pieces of a query text between separators,
    // and the keys of a JSON text at `depth` (outside strings; 1: the top-level
    // object's, AnyDepth: every key; a text that is no object gives what the
    // parser refuses anyway).
    static int countQueryPieces(const char *text, int size, char separator, int limit);
    static constexpr int AnyDepth = 0;
    static int countJsonKeys(const QByteArray &json, int limit, int depth);

private:
    // One part into `values`: `ok` false (the error in `values` when the part
    // is no JSON object) when the request must fail; `keptWhole` false when a
    // JSON part repeats a key (looked at with countKeys only).
    struct PartTaken
    {
        bool ok;
        bool keptWhole;
    };
    static PartTaken takePart(const FormPartHeader &header, const QByteArray &data, const BodyBounds &bounds,
                              BodyValues *values);
};

} // namespace velk
