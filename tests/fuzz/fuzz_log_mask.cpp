// What the log shows of arbitrary texts: the unescaping of a raw text, the
// masking of JSON, and the guard's matcher, on lines and on a dump's bytes, and
// of a secret's hex digits grouped otherwise.
// The first byte modulo 16 gives how many of the first lines are secrets; the
// lines after them are the text.
#include <cstddef>
#include <cstdint>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <QString>
#include <QStringList>

#include "foundation/crypto.h"
#include "foundation/log_mask.h"
#include "qt_json_leak.h"

namespace {

// A secret the guard must have found wherever it stood: long enough, and
// without the mask's "*" (a mask beside other text could spell it anew).
bool lookedFor(const QString &secret)
{
    return secret.size() >= velk::SecretSet::MinLength && !secret.contains(QLatin1Char('*'));
}

// The secret as clients escape it: percent-encoded, JSON-escaped, and every
// unit as a JSON escape of its code.
QStringList escapedForms(const QString &secret)
{
    const QByteArray json = QJsonDocument(QJsonArray{secret}).toJson(QJsonDocument::Compact);
    QString coded;
    for (const QChar c : secret)
        coded += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
    return {QString::fromLatin1(QUrl::toPercentEncoding(secret)), QString::fromUtf8(json.mid(2, json.size() - 4)),
            coded};
}

// A text whose UTF-8 form is exact: no lone surrogate (a NUL reads back as itself).
bool exactText(const QString &text)
{
    return QString::fromUtf8(text.toUtf8()) == text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const int count = data[0] % 16;
    const QString input = QString::fromUtf8(reinterpret_cast<const char *>(data) + 1, int(size - 1));
    const QStringList lines = input.split(QLatin1Char('\n'));
    const QStringList secrets = lines.mid(0, count);
    const QString text = lines.mid(count).join(QLatin1Char('\n'));

    // A raw text is shown as it is or by its length, nothing between.
    const QString raw = velk::LogMask::rawText(text);
    if (raw != (velk::LogMask::mayHoldSecret(text) ? velk::LogMask::hiddenText(text.size()) : text))
        __builtin_trap();

    // Masking a JSON text never adds a key.
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    if (doc.isObject()) {
        const QJsonObject object = doc.object();
        if (velk::LogMask::jsonKeyCount(velk::LogMask::maskJson(object)) > velk::LogMask::jsonKeyCount(object))
            __builtin_trap();
        velk::LogMask::jsonSecrets(object);
    }

    // No secret is left in a text the guard masked, as given or trimmed.
    velk::SecretSet set;
    for (const QString &secret : secrets)
        set.add(secret);
    const QString masked = set.masked(text);
    for (const QString &secret : secrets)
        for (const QString &form : {secret, secret.trimmed()})
            if (lookedFor(form) && masked.contains(form))
                __builtin_trap();

    // However escaped, a secret standing alone is masked whole, and so are its bytes in a dump.
    for (const QString &secret : secrets) {
        if (!lookedFor(secret) || !exactText(secret))
            continue;
        for (const QString &escaped : escapedForms(secret))
            if (set.masked(escaped) != velk::LogMask::Mask)
                __builtin_trap();
        const QByteArray bytes = secret.toUtf8();
        const QVector<velk::SecretSet::Span> spans = set.byteSpans(bytes);
        if (spans.size() != 1 || spans.first().start != 0 || spans.first().end != bytes.size())
            __builtin_trap();
    }
    // A secret's hex digits, enough of them, in another grouping and case: masked whole.
    for (const QString &secret : secrets) {
        const QString digits = velk::Crypto::hexDigits(secret);
        if (digits.size() < velk::SecretSet::TokenHexDigits)
            continue;
        const int every = int(size % 7) + 1;
        QStringList groups;
        for (int i = 0; i < digits.size(); i += every)
            groups << digits.mid(i, every);
        if (set.masked(groups.join(QStringLiteral(": ")).toUpper()) != velk::LogMask::Mask)
            __builtin_trap();
    }
    // The dump's lines of the text's bytes in blocks of 7: every byte shown or masked, in order.
    const QByteArray bytes = text.toUtf8();
    QVector<int> blocks(bytes.size() / 7, 7);
    if (bytes.size() % 7)
        blocks.append(bytes.size() % 7);
    if (velk::LogMask::blockLines(bytes, blocks, set.byteSpans(bytes)).size() != blocks.size())
        __builtin_trap();
    return 0;
}
