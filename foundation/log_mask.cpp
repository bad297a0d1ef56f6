// What the debug log may show of a request: secret names and words, raw
// texts by length, masked JSON, and the matcher of a request's own secrets.
#include "foundation/log_mask.h"

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <cstring>

#include "foundation/crypto.h"

namespace velk {

const QString LogMask::Mask = QStringLiteral("********");

namespace {

// Words that make a name, or a raw text, secret wherever they stand in it, in any case.
const char *const secretWords[] = {"pass", "pwd", "token", "auth", "secret"};
// The longest plain name, and the characters one holds besides ASCII letters and digits.
const int PlainNameLimit = 64;
const char PlainNameMarks[] = "_-.[]";

bool isPlainChar(QChar c)
{
    const ushort u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')
           || (u != 0 && u < 0x80 && std::strchr(PlainNameMarks, char(u)));
}

// One round of unescaping: percent-decoded (every byte kept, a NUL too), then "+" a blank.
QString unescapedOnce(const QString &text)
{
    const QByteArray bytes = QByteArray::fromPercentEncoding(text.toUtf8());
    return QString::fromUtf8(bytes.constData(), bytes.size()).replace(QLatin1Char('+'), QLatin1Char(' '));
}

void collectJsonSecrets(const QJsonValue &value, bool secret, QStringList &out)
{
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.constBegin(); it != object.constEnd(); ++it)
            collectJsonSecrets(it.value(), secret || LogMask::isSecretName(it.key()), out);
    } else if (value.isArray()) {
        const QJsonArray array = value.toArray();
        for (const QJsonValue &item : array)
            collectJsonSecrets(item, secret, out);
    } else if (secret && (value.isString() || value.isDouble())) {
        out << value.toVariant().toString();
    }
}

// ASCII letters in lower case; any other unit as it is.
ushort folded(ushort unit)
{
    return unit >= 'A' && unit <= 'Z' ? ushort(unit + ('a' - 'A')) : unit;
}

QString foldedText(const QString &text)
{
    QString out = text;
    for (QChar &c : out)
        c = QChar(folded(c.unicode()));
    return out;
}

quint64 edgeKey(int node, ushort unit)
{
    return (quint64(node) << 16) | unit;
}

} // namespace

bool LogMask::holdsSecretWord(const QString &text)
{
    for (const char *word : secretWords)
        if (text.contains(QLatin1String(word), Qt::CaseInsensitive))
            return true;
    return false;
}

bool LogMask::mayHoldSecret(const QString &text)
{
    QString current = text;
    for (int round = 0;; ++round) {
        if (holdsSecretWord(current))
            return true;
        if (round == UnescapeRounds)
            return false;
        QString next = unescapedOnce(current);
        if (next == current)
            return false;
        current.swap(next);
    }
}

bool LogMask::isPlainName(const QString &name)
{
    const QString n = name.trimmed();
    return !n.isEmpty() && n.size() <= PlainNameLimit && std::all_of(n.cbegin(), n.cend(), isPlainChar);
}

bool LogMask::isSecretName(const QString &name)
{
    return !isPlainName(name) || holdsSecretWord(name);
}

QString LogMask::hiddenText(int size)
{
    return tr("<не показано, %1 симв.>").arg(size);
}

QString LogMask::rawText(const QString &text)
{
    return mayHoldSecret(text) ? hiddenText(text.size()) : text;
}

bool LogMask::isSecretHeader(const QString &name)
{
    QString n = name.trimmed().toUpper();
    if (n.startsWith(QLatin1String("HTTP_")))
        n = n.mid(5);
    return isSecretName(n);
}

QString LogMask::headerValue(const QString &name, const QString &value)
{
    return isSecretHeader(name) ? Mask : rawText(value);
}

QStringList LogMask::parameterLines(const QString &title, const QMap<QString, QString> &params,
                                    const QString &separator)
{
    if (!std::all_of(params.keyBegin(), params.keyEnd(), isPlainName))
        return {title + QLatin1Char(' ')
                + tr("%1, не показаны (не все имена - простые имена параметров).").arg(params.size())};
    QStringList lines{title};
    for (auto it = params.cbegin(); it != params.cend(); ++it)
        lines << it.key() + separator + (holdsSecretWord(it.key()) ? Mask : rawText(it.value()));
    return lines;
}

QJsonValue LogMask::maskJson(const QJsonValue &value)
{
    return maskedJson(value, [](const QJsonValue &leaf) { return leaf; });
}

QJsonValue LogMask::maskRequestJson(const QJsonValue &value)
{
    return maskedJson(value, [](const QJsonValue &leaf) {
        return leaf.isString() ? QJsonValue(rawText(leaf.toString())) : leaf;
    });
}

QJsonValue LogMask::maskedJson(const QJsonValue &value, QJsonValue (*leaf)(const QJsonValue &))
{
    if (value.isObject()) {
        QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            it.value() = isSecretName(it.key()) ? QJsonValue(Mask) : maskedJson(it.value(), leaf);
        return object;
    }
    if (value.isArray()) {
        QJsonArray array = value.toArray();
        for (int i = 0; i < array.size(); ++i)
            array[i] = maskedJson(array.at(i), leaf);
        return array;
    }
    return leaf(value);
}

bool LogMask::anyJsonKey(const QJsonValue &value, bool (*test)(const QString &))
{
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.constBegin(); it != object.constEnd(); ++it)
            if (test(it.key()) || anyJsonKey(it.value(), test))
                return true;
    } else if (value.isArray()) {
        const QJsonArray array = value.toArray();
        for (const QJsonValue &item : array)
            if (anyJsonKey(item, test))
                return true;
    }
    return false;
}

int LogMask::jsonKeyCount(const QJsonValue &value)
{
    int keys = 0;
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        keys += object.size();
        for (auto it = object.constBegin(); it != object.constEnd(); ++it)
            keys += jsonKeyCount(it.value());
    } else if (value.isArray()) {
        const QJsonArray array = value.toArray();
        for (const QJsonValue &item : array)
            keys += jsonKeyCount(item);
    }
    return keys;
}

QStringList LogMask::jsonSecrets(const QJsonValue &value)
{
    QStringList out;
    collectJsonSecrets(value, false, out);
    return out;
}

QStringList LogMask::jsonSecrets(const QMap<QString, QJsonValue> &object)
{
    QStringList out;
    for (auto it = object.cbegin(); it != object.cend(); ++it)
        collectJsonSecrets(it.value(), isSecretName(it.key()), out);
    return out;
}

void SecretSet::add(const QString &value)
{
    addText(value);
    const QString trimmed = value.trimmed();
    if (trimmed != value)
        addText(trimmed);
}

void SecretSet::addText(const QString &text)
{
    const QString md5 = Crypto::md5(text);
    // A short text, and its hex, would mask ordinary text; its MD5 would not.
    QStringList forms{md5, md5.toUpper()};
    if (text.size() >= MinLength)
        forms.prepend(text);
    // The hex of the first bytes gives at least IndexedLength characters of each hex form.
    const int headBytes = IndexedLength / 2 + 1;
    for (const QString &form : forms) {
        addForm(form.left(IndexedLength), form.size());
        const QByteArray bytes = form.toUtf8();
        const QByteArray head = QByteArray::fromRawData(bytes.constData(), qMin(bytes.size(), headBytes));
        addForm(QString::fromLatin1(head.toHex(' ')).left(IndexedLength), bytes.size() * 3 - 1);
        addForm(QString::fromLatin1(head.toHex()).left(IndexedLength), bytes.size() * 2);
    }
}

void SecretSet::addForm(const QString &indexed, int length)
{
    if (length < MinLength)
        return;
    int &known = longest[foldedText(indexed)];
    if (length > known) {
        known = length;
        built = false;
    }
}

int SecretSet::step(int state, ushort unit) const
{
    for (;;) {
        const auto it = next.constFind(edgeKey(state, unit));
        if (it != next.constEnd())
            return it.value();
        if (state == 0)
            return 0;
        state = nodes.at(state).fail;
    }
}

void SecretSet::build()
{
    int units = 0;
    for (auto it = longest.cbegin(); it != longest.cend(); ++it)
        units += it.key().size();
    nodes = {Node()};
    nodes.reserve(units + 1);
    next.clear();
    next.reserve(units);
    for (auto it = longest.cbegin(); it != longest.cend(); ++it) {
        int node = 0;
        for (const QChar c : it.key()) {
            const quint64 edge = edgeKey(node, c.unicode());
            const auto found = next.constFind(edge);
            if (found != next.constEnd()) {
                node = found.value();
                continue;
            }
            Node child;
            child.parent = node;
            child.depth = nodes.at(node).depth + 1;
            child.unit = c.unicode();
            nodes.append(child);
            node = nodes.size() - 1;
            next.insert(edge, node);
        }
        nodes[node].length = qMax(nodes.at(node).length, it.value());
    }
    // A node's failure link comes from its parent's: nodes are linked depth by depth.
    QVector<QVector<int>> levels(IndexedLength + 1);
    for (int i = 1; i < nodes.size(); ++i)
        levels[nodes.at(i).depth].append(i);
    for (const QVector<int> &level : levels) {
        for (const int i : level) {
            const Node &n = nodes.at(i);
            const int fail = n.depth == 1 ? 0 : step(nodes.at(n.parent).fail, n.unit);
            nodes[i].fail = fail;
            nodes[i].best = n.length > 0 ? i : nodes.at(fail).best;
        }
    }
    built = true;
}

QString SecretSet::masked(const QString &text)
{
    if (longest.isEmpty())
        return text;
    if (!built)
        build();
    // +1 where a masked run starts, -1 where it ends; runs that meet or overlap make one.
    QVector<int> edges;
    const int size = text.size();
    int state = 0;
    for (int j = 0; j < size; ++j) {
        state = step(state, folded(text.at(j).unicode()));
        const int best = nodes.at(state).best;
        if (best < 0)
            continue;
        if (edges.isEmpty())
            edges.fill(0, size + 1);
        const int start = j - nodes.at(best).depth + 1;
        ++edges[start];
        --edges[qMin(size, start + nodes.at(best).length)];
    }
    if (edges.isEmpty())
        return text;
    QString out;
    out.reserve(size);
    int open = 0;
    for (int i = 0; i < size; ++i) {
        const bool wasOpen = open > 0;
        open += edges.at(i);
        if (open == 0)
            out += text.at(i);
        else if (!wasOpen)
            out += LogMask::Mask;
    }
    return out;
}

} // namespace velk
