// Arbitrary request bodies of each content type, parsed without the environment or
// standard input. First byte: the content type; for multipart the next byte gives the
// boundary length and that many bytes the boundary.
#include <cstddef>
#include <cstdint>

#include <QByteArray>
#include <QString>

#include "foundation/http_server.h"
#include "qt_json_leak.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const char *bytes = reinterpret_cast<const char *>(data);
    const uint8_t selector = data[0] % 5;
    QByteArray body(bytes + 1, int(size - 1));
    QString contentType;
    switch (selector) {
    case 0:
        contentType = velk::ContentTypeWWWForm;
        break;
    case 1:
        contentType = velk::ContentTypeJSON + QStringLiteral("; charset=utf8");
        break;
    case 2:
        contentType = velk::ContentTypeMultipartForm + QStringLiteral("; boundary=XyZ");
        break;
    case 3: {
        const int length = body.isEmpty() ? 0 : uint8_t(body.at(0)) % 72;
        const QByteArray boundary = body.mid(1, length);
        body = body.mid(1 + length);
        contentType = velk::ContentTypeMultipartForm + QStringLiteral("; boundary=\"")
                      + QString::fromLatin1(boundary) + QLatin1Char('"');
        break;
    }
    default:
        // The whole input as the CONTENT_TYPE text and the cookie text.
        contentType = QString::fromUtf8(body);
        velk::HttpServer::decodeQuery(contentType, QStringLiteral(";"));
        break;
    }

    // The check of text bytes agrees with the decoder: valid bytes without a NUL
    // come back from a decoding and encoding unchanged, any others do not.
    const bool text = velk::HttpServer::isTextBytes(body);
    const QString decoded = QString::fromUtf8(body.constData(), body.size());
    const bool bom = body.startsWith("\xEF\xBB\xBF");  // dropped by fromUtf8
    if (!bom && text != (!body.contains('\0') && decoded.toUtf8() == body))
        __builtin_trap();
    if (text && !velk::HttpServer::isCleanText(decoded))
        __builtin_trap();

    velk::HttpServer server;
    server.parseRequestBody(contentType, body);
    for (auto it = server.requestPost.cbegin(); it != server.requestPost.cend(); ++it) {
        server.requestParameter(it.key());
        // A text is marked exactly when it cannot be the bytes sent.
        if (!server.requestParameterMalformed(it.key()) && !velk::HttpServer::isCleanText(it.value()))
            __builtin_trap();
    }
    for (auto it = server.requestJson.cbegin(); it != server.requestJson.cend(); ++it)
        server.requestParameterMalformed(it.key());
    for (auto it = server.requestBin.cbegin(); it != server.requestBin.cend(); ++it)
        if (server.requestBinParameter(it.key()) != it.value())
            __builtin_trap();
    // What the log's guard is given of the request.
    server.requestSecrets();
    return 0;
}
