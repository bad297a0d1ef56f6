/*
 * Builds the values the tests compare and send: readings and flags with fields set from arguments,
 * UTC times parsed from three fixed text lengths, the JSON text of a reading or flag word, request
 * bodies in url-encoded, multipart or JSON form, and an encrypted login token. All functions are
 * static and independent, but body() reuses urlEncoded() and json(), so its Json form gives
 * exactly the bytes and content type of json().
 */
#include "builders.h"

#include <QJsonDocument>
#include <QUrl>

#include "foundation/crypto.h"
#include "server/http_ostrel_server.h"

namespace {
// Shared by utc() for 19-character input and by text(), so a time written by text() parses back
// with utc().
const QString timeFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");
}

ostrel::ValueStruct TestRecords::reading(quint16 titleId, quint16 edId, const QString &val, qint32 prefix,
                                         qint32 postfix)
{
    ostrel::ValueStruct v;
    v.titleId = titleId;
    v.edId = edId;
    v.val = val;
    v.prefixNum = prefix;
    v.postfixNum = postfix;
    return v;
}

ostrel::FlagStruct TestRecords::flag(quint32 code, qint32 prefix, qint32 postfix)
{
    ostrel::FlagStruct f;
    f.errorCode = code;
    f.prefixNum = prefix;
    f.postfixNum = postfix;
    return f;
}

QDateTime TestRecords::utc(const QString &text)
{
    QString format;
    // The length alone picks the format: "2025-03-05 07:08" has 16 characters, adding ":09" makes
    // 19, adding ".123" makes 23; any other length, empty included, returns an invalid time
    // without parsing.
    switch (text.size()) {
    case 16: format = QStringLiteral("yyyy-MM-dd HH:mm"); break;
    case 19: format = timeFormat; break;
    case 23: format = timeFormat + QStringLiteral(".zzz"); break;
    default: return QDateTime();
    }
    QDateTime t = QDateTime::fromString(text, format);
    // Setting the spec after parsing keeps the clock fields as written and reads them as UTC; a
    // text that does not match its format is returned invalid.
    t.setTimeSpec(Qt::UTC);
    return t;
}

QString TestRecords::text(const QDateTime &time)
{
    return time.toString(timeFormat);
}

QString TestRecords::readingJson(quint16 titleId, quint16 edId, const QString &val, qint32 prefix, qint32 postfix)
{
    // The five placeholders are filled in order, so keys come out in ascending order; val goes
    // between the quotes as given.
    return QStringLiteral("{\"edId\":%1,\"postfixNum\":%2,\"prefixNum\":%3,\"titleId\":%4,\"val\":\"%5\"}")
        .arg(edId)
        .arg(postfix)
        .arg(prefix)
        .arg(titleId)
        .arg(val);
}

QString TestRecords::flagsJson(quint32 word)
{
    // The word is printed as qint32, so 0x80000000 appears as -2147483648.
    return word == 0 ? QStringLiteral("[]")
                     : QStringLiteral("[{\"errorCode\":%1,\"postfixNum\":0,\"prefixNum\":0}]").arg(qint32(word));
}

QByteArray TestRequests::urlEncoded(const QList<QPair<QString, QString>> &params)
{
    QByteArray out;
    for (const auto &p : params) {
        // The '&' goes only between pairs; an empty list gives an empty array.
        if (!out.isEmpty())
            out += '&';
        // Name and value are both percent-encoded, so a '+' in a value is sent as %2B and a blank
        // as %20.
        out += QUrl::toPercentEncoding(p.first) + '=' + QUrl::toPercentEncoding(p.second);
    }
    return out;
}

RequestBody TestRequests::body(const QList<QPair<QString, QString>> &params, BodyForm form)
{
    static const QByteArray boundary = QByteArrayLiteral("----testRequestsBoundary3fq9ZkQe");
    RequestBody b;
    switch (form) {
    case BodyForm::Url:
        return RequestBody{urlEncoded(params), QStringLiteral("application/x-www-form-urlencoded")};
    case BodyForm::Multipart:
        // Each pair becomes one part with only a Content-Disposition header, name and value as raw
        // UTF-8.
        for (const auto &p : params)
            b.content += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.first.toUtf8()
                         + "\"\r\n\r\n" + p.second.toUtf8() + "\r\n";
        // The closing delimiter carries "--" after the boundary and ends the multipart message.
        b.content += "--" + boundary + "--\r\n";
        b.contentType = QStringLiteral("multipart/form-data; boundary=") + QString::fromLatin1(boundary);
        return b;
    case BodyForm::Json: {
        QJsonObject o;
        // A repeated name replaces the earlier value, so only the last one is sent.
        for (const auto &p : params)
            o.insert(p.first, p.second);
        return json(o);
    }
    }
    // Reached only for a form outside the three cases: an empty body without a content type.
    return b;
}

RequestBody TestRequests::json(const QJsonObject &object)
{
    return RequestBody{QJsonDocument(object).toJson(QJsonDocument::Compact), QStringLiteral("application/json")};
}

QString TestRequests::token(const QString &login, const QString &password, const QString &key)
{
    QString t;
    // The plain text is login, ':' and the MD5 of the password; t stays empty when encryptToken
    // writes nothing into it.
    ostrel::HttpOstrelServer::encryptToken(login + QLatin1Char(':') + velk::Crypto::md5(password), key, t);
    return t;
}

QString TestRequests::separated(const QString &text, int every, const QString &separator)
{
    QStringList pieces;
    // The last piece may be shorter: "abcdefg" with every 3 and "-" gives "abc-def-g"; an empty
    // text gives an empty string.
    for (int i = 0; i < text.size(); i += every)
        pieces << text.mid(i, every);
    return pieces.join(separator);
}
