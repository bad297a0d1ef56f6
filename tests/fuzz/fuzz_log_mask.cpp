// What the log shows of arbitrary texts: the unescaping of a raw text, the
// masking of JSON, and the guard's matcher. The first byte modulo 16 gives how
// many of the first lines are secrets; the lines after them are the text.
#include <cstddef>
#include <cstdint>

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include "foundation/log_mask.h"
#include "qt_json_leak.h"

namespace {

// A secret the guard must have found wherever it stood: long enough, and
// without the mask's "*" (a mask beside other text could spell it anew).
bool lookedFor(const QString &secret)
{
    return secret.size() >= velk::SecretSet::MinLength && !secret.contains(QLatin1Char('*'));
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
    return 0;
}
