// What the debug log may show of a request: secret names and words, raw
// texts by length, masked JSON, and the matcher of a request's own secrets.
#include "foundation/log_mask.h"

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "foundation/crypto.h"
#include "foundation/request_body.h"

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

// A text read another way: unit i of `text` stands at offsets from[i] to
// from[i + 1] of what was read.
struct TextView
{
    QString text;
    QVector<int> from;
};

int hexDigit(ushort c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void appendUnit(TextView &view, ushort unit, int at)
{
    view.text += QChar(unit);
    view.from.append(at);
}

// `bytes` read as UTF-8 onto `view`, byte k standing at at[k]; a byte of no
// well-formed sequence reads as U+FFFD.
void appendUtf8(TextView &view, const QByteArray &bytes, const QVector<int> &at)
{
    const uchar *p = reinterpret_cast<const uchar *>(bytes.constData());
    const int size = bytes.size();
    for (int i = 0; i < size;) {
        uint c = 0;
        const int length = RequestBody::utf8Sequence(p + i, size - i, &c);
        if (length == 0) {
            appendUnit(view, QChar::ReplacementCharacter, at.at(i++));
            continue;
        }
        if (c >= 0x10000) {
            appendUnit(view, QChar::highSurrogate(c), at.at(i));
            appendUnit(view, QChar::lowSurrogate(c), at.at(i));
        } else {
            appendUnit(view, ushort(c), at.at(i));
        }
        i += length;
    }
}

// The JSON escape at text[i] ("\" first): its unit and length, or a length of 0.
int jsonEscape(const QString &text, int i, ushort *unit)
{
    static const char plain[] = "\"\\/bfnrt";
    static const char meant[] = "\"\\/\b\f\n\r\t";
    if (i + 1 >= text.size())
        return 0;
    const ushort c = text.at(i + 1).unicode();
    if (c == 'u') {
        if (i + 5 >= text.size())
            return 0;
        uint value = 0;
        for (int k = 2; k < 6; ++k) {
            const int digit = hexDigit(text.at(i + k).unicode());
            if (digit < 0)
                return 0;
            value = value * 16 + uint(digit);
        }
        *unit = ushort(value);
        return 6;
    }
    const char *found = c != 0 && c < 0x80 ? std::strchr(plain, char(c)) : nullptr;
    if (!found)
        return 0;
    *unit = ushort(meant[found - plain]);
    return 2;
}

// The escapes one round of unescaping reads.
enum Escapes { PercentEscapes = 1, JsonEscapes = 2 };

// One round of unescaping of `text`: runs of "%XX" read as UTF-8 bytes and JSON
// escapes as the units they stand for, as `escapes` says; every other unit as it is.
TextView unescapedView(const QString &text, int escapes)
{
    TextView view;
    const int size = text.size();
    view.text.reserve(size);
    view.from.reserve(size + 1);
    QByteArray bytes;
    QVector<int> at;
    for (int i = 0; i < size;) {
        const ushort c = text.at(i).unicode();
        if ((escapes & PercentEscapes) && c == '%' && i + 2 < size && hexDigit(text.at(i + 1).unicode()) >= 0
            && hexDigit(text.at(i + 2).unicode()) >= 0) {
            bytes += char(hexDigit(text.at(i + 1).unicode()) * 16 + hexDigit(text.at(i + 2).unicode()));
            at.append(i);
            i += 3;
            continue;
        }
        appendUtf8(view, bytes, at);
        bytes.clear();
        at.clear();
        ushort unit = c;
        const int length = (escapes & JsonEscapes) && c == '\\' ? jsonEscape(text, i, &unit) : 0;
        appendUnit(view, unit, i);
        i += qMax(1, length);
    }
    appendUtf8(view, bytes, at);
    view.from.append(size);
    return view;
}

// One round of unescaping: percent-decoded (every byte kept, a NUL too) and
// JSON escapes read, then "+" a blank.
QString unescapedOnce(const QString &text)
{
    return unescapedView(text, PercentEscapes | JsonEscapes).text.replace(QLatin1Char('+'), QLatin1Char(' '));
}

// Whether `text` holds what a round of unescaping of `escapes` could read.
bool mayBeEscaped(const QString &text, int escapes)
{
    return ((escapes & PercentEscapes) && text.contains(QLatin1Char('%')))
           || ((escapes & JsonEscapes) && text.contains(QLatin1Char('\\')));
}

// The readings of `view` after 1 to `rounds` rounds of unescaping, each round
// of one kind: percent-encoding and JSON escapes are layers a client puts one
// inside the other, and a literal "%41" in a JSON text is no escape. Offsets
// are of the text `view` was read from.
void appendReadings(const TextView &view, int rounds, QVector<TextView> &out)
{
    if (rounds <= 0)
        return;
    for (const int escapes : {int(PercentEscapes), int(JsonEscapes)}) {
        if (!mayBeEscaped(view.text, escapes))
            continue;
        TextView next = unescapedView(view.text, escapes);
        if (next.text == view.text)
            continue;
        if (!view.from.isEmpty())
            for (int &at : next.from)
                at = view.from.at(at);
        appendReadings(next, rounds - 1, out);
        out.append(next);
    }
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
        // A whole number below 10^15 reads the same as a password's name reads it.
        out << value.toVariant().toString();
    }
}

// ASCII letters in lower case and "+" a blank, as a form reads it; any other unit as it is.
ushort folded(ushort unit)
{
    if (unit == '+')
        return ' ';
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
    // A token is read by its hex digits alone ("0a1b-2c3d", "0a:1b"): they are
    // the secret as a cookie or another header may carry it, in any grouping.
    const QString digits = Crypto::hexDigits(value);
    if (digits.size() < TokenHexDigits)
        return;
    addDigits(digits);
    if (digits != trimmed)
        addText(digits);
}

void SecretSet::addText(const QString &text)
{
    const QString md5 = Crypto::md5(text);
    addDigits(md5);
    // A short text, and its hex, would mask ordinary text; its MD5 would not.
    QStringList forms{md5, md5.toUpper()};
    if (text.size() >= MinLength)
        forms.prepend(text);
    // The hex of the first bytes gives at least IndexedLength characters of each hex form.
    const int headBytes = IndexedLength / 2 + 1;
    for (const QString &form : forms) {
        texts.add(form.left(IndexedLength), form.size());
        const QByteArray bytes = form.toUtf8();
        const QByteArray head = QByteArray::fromRawData(bytes.constData(), qMin(bytes.size(), headBytes));
        texts.add(QString::fromLatin1(head.toHex(' ')).left(IndexedLength), bytes.size() * 3 - 1);
        texts.add(QString::fromLatin1(head.toHex()).left(IndexedLength), bytes.size() * 2);
    }
}

void SecretSet::addDigits(const QString &digits)
{
    digitRuns.add(digits.left(IndexedLength), digits.size());
}

void SecretSet::Forms::add(const QString &indexed, int length)
{
    if (length < MinLength)
        return;
    int &known = longest[foldedText(indexed)];
    if (length > known) {
        known = length;
        built = false;
    }
}

int SecretSet::Forms::step(int state, ushort unit) const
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

void SecretSet::Forms::prepare()
{
    if (built)
        return;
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

void SecretSet::markForms(const QString &view, const QVector<int> *from, QVector<int> &edges) const
{
    const int size = view.size();
    int state = 0;
    for (int j = 0; j < size; ++j) {
        state = texts.step(state, folded(view.at(j).unicode()));
        const int best = texts.node(state).best;
        if (best < 0)
            continue;
        const int start = j - texts.node(best).depth + 1;
        const int end = qMin(size, start + texts.node(best).length);
        ++edges[from ? from->at(start) : start];
        --edges[from ? from->at(end) : end];
    }
}

void SecretSet::markDigits(const QString &view, const QVector<int> *from, QVector<int> &edges) const
{
    const auto offset = [from](int i) { return from ? from->at(i) : i; };
    QVector<int> at;       // where each hex digit of the current run stands in `view`
    QVector<Span> found;   // digits of the run (first, past the last wanted) that show a secret
    int state = 0;
    int gap = 0;           // units since the run's last digit
    const auto closeRun = [&]() {
        for (const Span &digits : found) {
            const int last = at.at(qMin(digits.end, at.size()) - 1);
            ++edges[offset(at.at(digits.start))];
            --edges[offset(last + 1)];
        }
        at.clear();
        found.clear();
        state = 0;
    };
    for (int j = 0; j < view.size(); ++j) {
        const QChar c = view.at(j);
        if (hexDigit(c.unicode()) < 0) {
            // Any other letter or digit ends the run; a few separators do not.
            if (c.isLetterOrNumber())
                closeRun();
            ++gap;
            continue;
        }
        if (gap > DigitGap)
            closeRun();
        gap = 0;
        at.append(j);
        state = digitRuns.step(state, folded(c.unicode()));
        const int best = digitRuns.node(state).best;
        if (best >= 0) {
            const int start = at.size() - digitRuns.node(best).depth;
            found.append({start, start + digitRuns.node(best).length});
        }
    }
    closeRun();
}

QVector<SecretSet::Span> SecretSet::spans(const QString &text)
{
    if (texts.isEmpty())
        return {};
    texts.prepare();
    digitRuns.prepare();
    // +1 where a masked run starts, -1 where it ends; runs that meet or overlap make one.
    const int size = text.size();
    QVector<int> edges(size + 1, 0);
    markForms(text, nullptr, edges);
    markDigits(text, nullptr, edges);
    QVector<TextView> readings;
    appendReadings(TextView{text, {}}, DecodeRounds, readings);
    for (const TextView &view : readings) {
        markForms(view.text, &view.from, edges);
        markDigits(view.text, &view.from, edges);
    }
    QVector<Span> out;
    int open = 0;
    for (int i = 0; i < size; ++i) {
        const bool wasOpen = open > 0;
        open += edges.at(i);
        if (open > 0 && !wasOpen)
            out.append({i, size});
        else if (open == 0 && wasOpen)
            out.last().end = i;
    }
    return out;
}

QVector<SecretSet::Span> SecretSet::byteSpans(const QByteArray &bytes)
{
    if (texts.isEmpty())
        return {};
    QVector<int> at(bytes.size());
    std::iota(at.begin(), at.end(), 0);
    TextView view;
    appendUtf8(view, bytes, at);
    view.from.append(bytes.size());
    QVector<Span> out = spans(view.text);
    for (Span &span : out)
        span = {view.from.at(span.start), view.from.at(span.end)};
    return out;
}

QString SecretSet::masked(const QString &text)
{
    const QVector<Span> runs = spans(text);
    if (runs.isEmpty())
        return text;
    QString out;
    out.reserve(text.size());
    int pos = 0;
    for (const Span &run : runs) {
        out += text.midRef(pos, run.start - pos);
        out += LogMask::Mask;
        pos = run.end;
    }
    out += text.midRef(pos);
    return out;
}

QStringList LogMask::blockLines(const QByteArray &bytes, const QVector<int> &sizes, const QVector<Span> &hidden)
{
    static const char hex[] = "0123456789ABCDEF";
    QStringList lines;
    int pos = 0;
    int run = 0;  // the first span of `hidden` not yet passed
    for (int number = 0; number < sizes.size(); ++number) {
        const int end = qMin(bytes.size(), pos + sizes.at(number));
        QString line = QStringLiteral("БЛОК %1 =").arg(number, 2, 10, QLatin1Char('0'));
        line.reserve(line.size() + (end - pos) * 3 + 16);
        for (int i = pos; i < end; ++i) {
            while (run < hidden.size() && hidden.at(run).end <= i)
                ++run;
            if (run < hidden.size() && hidden.at(run).start <= i) {
                // One mask for the run's piece in this line.
                if (i == pos || i == hidden.at(run).start)
                    line += QLatin1Char(' ') + Mask;
                continue;
            }
            const uchar b = uchar(bytes.at(i));
            line += QLatin1Char(' ');
            line += QLatin1Char(hex[b >> 4]);
            line += QLatin1Char(hex[b & 0x0F]);
        }
        lines << line + QStringLiteral(" [%1 Б]").arg(sizes.at(number));
        pos = end;
    }
    return lines;
}

} // namespace velk
