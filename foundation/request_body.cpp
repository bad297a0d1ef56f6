// Reading a request body into parameters: the url-encoded line, a JSON object
// and a multipart form, each counted against the request's bounds before its
// values are built; and the checks of the bytes and texts of those values.
#include "foundation/request_body.h"

#include "foundation/http_server.h"
#include "foundation/log_mask.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <cstring>
#include <limits>

namespace velk {

namespace {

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
    return RequestBody::utf8Whole(QByteArray::fromPercentEncoding(text.toLatin1())).replace(QLatin1Char('+'), QLatin1Char(' '));
}

// Whether the parsed `object` holds every key, at every depth, that its text `json` sent:
// of a repeated key the parser keeps the last.
bool keptWhole(const QByteArray &json, const QJsonObject &object)
{
    return RequestBody::countJsonKeys(json, std::numeric_limits<int>::max(), RequestBody::AnyDepth)
           == LogMask::jsonKeyCount(object);
}

const char ByteOrderMark[] = "\xEF\xBB\xBF";

// Whether a JSON string goes on past its byte `c` (false: `c` closes it);
// `escaped` says whether a backslash stands before `c`.
bool staysInString(char c, bool *escaped)
{
    if (*escaped) {
        *escaped = false;
        return true;
    }
    *escaped = c == '\\';
    return c != '"';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The length of `number` when it is a number of the JSON grammar, else -1.
int jsonNumberLength(const QByteArray &number)
{
    const char *p = number.constData();
    const char *const end = p + number.size();
    const auto digits = [&]() {
        const char *first = p;
        while (p < end && isDigit(*p))
            ++p;
        return p > first;
    };
    if (p < end && *p == '-')
        ++p;
    if (p < end && *p == '0')
        ++p;
    else if (!digits())
        return -1;
    if (p < end && *p == '.') {
        ++p;
        if (!digits())
            return -1;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-'))
            ++p;
        if (!digits())
            return -1;
    }
    return p == end ? number.size() : -1;
}

// A number as sent; one past a double's range (which the parser refuses) as the
// largest double of its sign, or the least above zero: still too large for any
// bound, or a fraction, and never a whole number below 10^15 that was not sent.
QByteArray numberInRange(const QByteArray &number)
{
    if (jsonNumberLength(number) != number.size())
        return number;
    bool ok = false;
    const double value = number.toDouble(&ok);
    if (ok)
        return number;
    const QByteArray limit = std::isinf(value) ? QByteArrayLiteral("1.7976931348623157e308")
                                               : QByteArrayLiteral("4.9406564584124654e-324");
    return number.startsWith('-') ? '-' + limit : limit;
}

// `json` as the parser must read what was sent: a byte-order mark in a string
// written as its escape (the parser drops one that begins a string) and, with
// `inRange`, each number past a double's range through numberInRange. One pass.
QByteArray readableJson(const QByteArray &json, bool inRange)
{
    QByteArray out;
    out.reserve(json.size() + 16);
    const char *p = json.constData();
    const char *const end = p + json.size();
    bool inString = false;
    bool escaped = false;
    while (p < end) {
        const char c = *p;
        if (inString) {
            if (!escaped && end - p >= 3 && std::memcmp(p, ByteOrderMark, 3) == 0) {
                out += "\\ufeff";
                p += 3;
                continue;
            }
            inString = staysInString(c, &escaped);
            out += c;
            ++p;
            continue;
        }
        if (c != '-' && !isDigit(c)) {
            if (c == '"')
                inString = true;
            out += c;
            ++p;
            continue;
        }
        const char *q = p;
        while (q < end && (isDigit(*q) || *q == '+' || *q == '-' || *q == '.' || *q == 'e' || *q == 'E'))
            ++q;
        const QByteArray number = QByteArray::fromRawData(p, int(q - p));
        out += inRange ? numberInRange(number) : number;
        p = q;
    }
    return out;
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

} // namespace

// Every byte of a request value: QString::fromUtf8(QByteArray) stops at the first
// NUL, which would make "secret%00junk" the same value as "secret", and drops a
// leading byte-order mark, which would make "\xEF\xBB\xBFa" the same as "a".
QString RequestBody::utf8Whole(const QByteArray &bytes)
{
    static const char bom[] = "\xEF\xBB\xBF";
    int marks = 0;
    while (bytes.size() - 3 * marks >= 3 && std::memcmp(bytes.constData() + 3 * marks, bom, 3) == 0)
        ++marks;
    return QString(marks, QChar(0xFEFF)) + QString::fromUtf8(bytes.constData() + 3 * marks, bytes.size() - 3 * marks);
}

QJsonDocument RequestBody::parseJson(const QByteArray &json)
{
    QJsonParseError error;
    QJsonDocument doc = QJsonDocument::fromJson(json.contains(ByteOrderMark) ? readableJson(json, false) : json, &error);
    if (error.error == QJsonParseError::IllegalNumber)
        doc = QJsonDocument::fromJson(readableJson(json, true));
    return doc;
}

int RequestBody::utf8Sequence(const uchar *p, int size, uint *point)
{
    if (p[0] < 0x80) {
        *point = p[0];
        return 1;
    }
    const Utf8Lead *lead = utf8Lead(p[0]);
    if (!lead || size < lead->length || p[1] < lead->secondMin || p[1] > lead->secondMax)
        return 0;
    uint c = p[0] & (0x7Fu >> lead->length);
    for (int k = 1; k < lead->length; ++k) {
        if ((p[k] & 0xC0) != 0x80)
            return 0;
        c = (c << 6) | (p[k] & 0x3Fu);
    }
    *point = c;
    return lead->length;
}

bool RequestBody::isTextBytes(const QByteArray &bytes)
{
    const uchar *p = reinterpret_cast<const uchar *>(bytes.constData());
    const int size = bytes.size();
    for (int i = 0; i < size;) {
        uint c = 0;
        const int length = utf8Sequence(p + i, size - i, &c);
        if (length == 0 || c == 0)
            return false;
        i += length;
    }
    return true;
}

bool RequestBody::isCleanText(const QString &text)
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

QString RequestBody::passwordNumberText(double value)
{
    // Below the limit a double holds every whole number, so the digits read
    // are those sent; past it 12345678901234567890123 would read as other digits.
    if (!(std::fabs(value) < PasswordNumberLimit) || value != std::trunc(value))
        return QString();
    return QString::number(qint64(value));
}

QMap<QString, QString> RequestBody::decodeQuery(const QString &text, const QString &separator,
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
        result.insert(name, RequestBody::utf8Whole(value).replace(QLatin1Char('+'), QLatin1Char(' ')));
    }
    return result;
}

int RequestBody::countQueryPieces(const char *text, int size, char separator, int limit)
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

int RequestBody::countJsonKeys(const QByteArray &json, int limit, int depthCounted)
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
            inString = staysInString(c, &escaped);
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
bool RequestBody::lengthFits(qint64 length, qint64 bound, QString *error)
{
    if (bound <= 0 || length <= bound)
        return true;
    *error = tr("Размер содержимого запроса (%1 Б) больше допустимого (%2 Б).").arg(length).arg(bound);
    return false;
}

bool RequestBody::parametersFit(int count, int allowance, int maxParameters, QString *error)
{
    if (count <= allowance)
        return true;
    *error = tr("Количество параметров запроса больше допустимого (%1).").arg(maxParameters);
    return false;
}

BodyValues RequestBody::readForm(const QByteArray &line, const BodyBounds &bounds)
{
    BodyValues values;
    values.ok = parametersFit(countQueryPieces(line.constData(), line.size(), '&', bounds.allowance),
                              bounds.allowance, bounds.maxParameters, &values.error);
    if (values.ok && !line.isEmpty())
        values.post = decodeQuery(utf8Whole(line), QStringLiteral("&"), &values.postMalformed);
    return values;
}

BodyValues RequestBody::readJson(const QByteArray &json, const BodyBounds &bounds)
{
    BodyValues values;
    values.ok = lengthFits(json.size(), bounds.maxParsedLength, &values.error)
                && parametersFit(countJsonKeys(json, bounds.allowance, 1), bounds.allowance, bounds.maxParameters,
                                 &values.error);
    if (!values.ok)
        return values;
    const QJsonDocument doc = parseJson(json);
    if (!doc.isObject() || doc.object().isEmpty()) {
        values.ok = false;
        values.error = tr("Неверный формат запроса JSON.");
        return values;
    }
    const QJsonObject object = doc.object();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it)
        values.json.insert(it.key(), it.value());
    values.escaped = json.contains('\\');
    // Keys are counted for the debug lines alone, not on every request.
    values.whole = !bounds.countKeys || keptWhole(json, object);
    return values;
}

BodyValues RequestBody::readMultipart(const QByteArray &body, const QStringList &contentTypePieces,
                                      const BodyBounds &bounds)
{
    BodyValues values;
    const QString boundaryText = multipartBoundary(contentTypePieces);
    if (boundaryText.isEmpty()) {
        values.ok = false;
        values.error = tr("Не найдено значение разделителя 'Boundary'.");
        return values;
    }
    const MultipartMarks marks = multipartMarks(body, QByteArrayLiteral("--") + boundaryText.toUtf8());

    // Every delimiter may start a parameter: counted before any part is built.
    int parts = 0;
    for (int at = body.indexOf(marks.delimiter); at >= 0 && parts <= bounds.allowance;
         at = body.indexOf(marks.delimiter, at + marks.delimiter.size()))
        ++parts;
    values.ok = parametersFit(parts, bounds.allowance, bounds.maxParameters, &values.error);
    if (!values.ok)
        return values;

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
        const PartTaken taken = takePart(header, QByteArray(part.constData() + dataStart, part.size() - dataStart),
                                         bounds, &values);
        values.ok = taken.ok;
        if (!values.ok)
            return values;
        whole = whole && taken.keptWhole;
    }
    // Trimmed from a named view: trimming a temporary would move the body's own bytes.
    const QByteArray rest = QByteArray::fromRawData(body.constData() + pos, body.size() - pos);
    const QByteArray tail = rest.trimmed();
    values.whole = whole && (tail.isEmpty() || tail == marks.closing);
    return values;
}

RequestBody::PartTaken RequestBody::takePart(const FormPartHeader &header, const QByteArray &data,
                                             const BodyBounds &bounds, BodyValues *values)
{
    if (header.binary || !header.fileName.isEmpty()) {
        values->bin.insert(header.name, data);
        return {true, true};
    }
    if (header.json) {
        if (!lengthFits(data.size(), bounds.maxParsedLength, &values->error))
            return {false, false};
        const QJsonDocument doc = parseJson(data);
        if (!doc.isObject() || doc.object().isEmpty()) {
            values->error = tr("Неверный формат параметра запроса JSON.");
            return {false, false};
        }
        values->json.insert(header.name, doc.object());
        values->escaped = values->escaped || data.contains('\\');
        return {true, !bounds.countKeys || keptWhole(data, doc.object())};
    }
    const QString text = utf8Whole(data).trimmed();
    markText(&values->postMalformed, header.name, isTextBytes(data));
    markText(&values->postBlank, header.name, !text.isEmpty());
    values->post.insert(header.name, text.isEmpty() ? QStringLiteral("1") : text);
    return {true, true};
}

} // namespace velk
