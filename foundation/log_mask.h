#pragma once
// What a debug log shows of a request, and what no log line shows.
//
// Secret words ("pass", "pwd", "token", "auth", "secret") make a name secret
// wherever they stand in it, in any case. Parameters as the reader parsed them
// show a secret name's value as "********", and a set of them with a name that
// is no plain name by its count alone. A raw text (a header, the query string,
// the URI, a body) is shown whole only when it holds no secret word, as it
// stands or unescaped (percent-encoding, JSON escapes); otherwise by its length
// alone: no rule about where its parameters start is needed. SecretSet is the
// last guard, in the log file itself: the values a request carries under
// secret names are replaced in every line, whatever wrote it, and in a body's
// dump read as one text.
#include <QCoreApplication>
#include <QHash>
#include <QJsonValue>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVector>

namespace velk {

class LogMask
{
    Q_DECLARE_TR_FUNCTIONS(LogMask)

public:
    // What stands in a line for a secret value.
    static const QString Mask;
    // Rounds of unescaping a raw text goes through while it changes: "%2550"
    // is "%50" after one and "P" after two.
    static constexpr int UnescapeRounds = 5;

    // Whether `text` holds a secret word anywhere, in any case, as it stands.
    static bool holdsSecretWord(const QString &text);
    // The same as it stands or after any of UnescapeRounds rounds of
    // unescaping (percent-encoding, JSON escapes), then "+" as a blank.
    static bool mayHoldSecret(const QString &text);
    // A name as forms and query strings carry them, blanks around it aside: 1
    // to 64 ASCII letters, digits and "_-.[]". A JSON text, or a text cut out
    // of one at "&" or "=", is none.
    static bool isPlainName(const QString &name);
    // A name that holds a secret word or is no plain name: its value is kept
    // out of every log.
    static bool isSecretName(const QString &name);

    // What a log shows of a text that is left out: its length.
    static QString hiddenText(int size);
    // A raw text: whole, or by its length when it may hold a secret.
    static QString rawText(const QString &text);
    // Whether a request header (an environment variable, "HTTP_" aside) or a
    // response header has a secret name.
    static bool isSecretHeader(const QString &name);
    // Such a header's value as the log shows it: "********" under a secret
    // name, else as a raw text.
    static QString headerValue(const QString &name, const QString &value);
    // The lines of a set of parameters: `title`, then "name<separator>value"
    // each with a secret name's value masked and any other value shown as a
    // raw text (a value cut at other separators, "ru, Auth=<token>", holds a
    // secret word); or one line, `title` with the
    // count, when a name is no plain name (its values may be pieces of it).
    static QStringList parameterLines(const QString &title, const QMap<QString, QString> &params,
                                      const QString &separator);

    // `value` with the value of each secret key, at any depth, masked.
    static QJsonValue maskJson(const QJsonValue &value);
    // The same for what a request sent: a text under any other key is shown
    // as a raw text, by its length when it holds a secret word.
    static QJsonValue maskRequestJson(const QJsonValue &value);
    // The lines of a body's dump: "БЛОК NN = " and the hex of each block of
    // `sizes` bytes of `bytes`, the bytes in `hidden` (offsets, in order)
    // replaced by one "********" per run in a line.
    struct Span
    {
        int start;
        int end;
    };
    static QStringList blockLines(const QByteArray &bytes, const QVector<int> &sizes, const QVector<Span> &hidden);

    // Whether a key of `value`, at any depth, passes `test`.
    static bool anyJsonKey(const QJsonValue &value, bool (*test)(const QString &));
    // Keys of `value` at every depth.
    static int jsonKeyCount(const QJsonValue &value);
    // The texts of the strings and numbers under secret keys of `value` (and
    // of the keys of `object`), at any depth, as a request parameter reads them.
    static QStringList jsonSecrets(const QJsonValue &value);
    static QStringList jsonSecrets(const QMap<QString, QJsonValue> &object);

private:
    // `value` with secret keys' values masked and every other leaf through `leaf`.
    static QJsonValue maskedJson(const QJsonValue &value, QJsonValue (*leaf)(const QJsonValue &));
};

// The secrets of one request, and lines with each of them replaced by
// "********". A value is looked for as it is, trimmed, by the run of its hex
// digits when it holds at least TokenHexDigits of them among other characters
// (a token with separators is read by its digits), as its MD5, and as the
// hex of each of these, spaced as the body dump writes it and plain, with
// ASCII letters in any case and "+" the same as a blank. Each is looked for in
// the line as it stands and as it reads after 1 to DecodeRounds rounds of
// unescaping, each round one kind: percent-encoding of any characters, as
// UTF-8, or JSON escapes, a UTF-16 unit by its four hex digits among them.
// Whatever characters a client escaped, the escaped run is masked. A form
// shorter than MinLength characters is not looked for: it would mask
// ordinary text. A form is looked for by its first IndexedLength characters;
// where they stand, the line is masked for the form's whole length.
// A value's hex digits (TokenHexDigits or more) and its MD5 are also looked
// for as digits alone, in any grouping: in order, in either case, with at
// most DigitGap characters that are neither letters nor digits between two
// ("0A1B 2C3D", "0a:1b", "0a1b-2c3d"); the span from the first digit to the
// last is masked. One pass over a line and each of its readings whatever the
// number of secrets (the forms' automaton of prefixes with failure links).
class SecretSet
{
public:
    static constexpr int MinLength = 4;
    // One cipher block in hex, the least a token holds. Fewer would let the
    // letters a-f scattered through an ordinary password mask short runs of
    // ordinary hex (a dump's bytes, a hash) that are no secret.
    static constexpr int TokenHexDigits = 32;
    static constexpr int IndexedLength = 64;
    // A JSON text sent in a query string is escaped twice: six readings at most.
    static constexpr int DecodeRounds = 2;
    // Separators a grouping puts between two digits: ", ", " - ", "\r\n".
    static constexpr int DigitGap = 3;
    using Span = LogMask::Span;

    void add(const QString &value);
    bool isEmpty() const { return texts.isEmpty(); }
    QString masked(const QString &text);
    // The runs of `text` that show a secret, in order, none touching the next.
    QVector<Span> spans(const QString &text);
    // The same of bytes read as UTF-8 as one text (a body's dump); offsets in bytes.
    QVector<Span> byteSpans(const QByteArray &bytes);

private:
    // Forms looked for at once, each by its folded start (at most
    // IndexedLength units) with the whole length to mask where it stands:
    // an automaton of their prefixes with failure links.
    class Forms
    {
    public:
        struct Node
        {
            int parent = 0;
            int depth = 0;
            int fail = 0;
            int best = -1;   // the deepest node on the failure chain that ends a form, or -1
            int length = 0;  // the longest whole form this node's units begin; 0: none ends here
            ushort unit = 0;
        };

        void add(const QString &indexed, int length);
        bool isEmpty() const { return longest.isEmpty(); }
        // Builds the automaton after forms were added.
        void prepare();
        // The state after `unit` (folded) from `state`; 0 is the start.
        int step(int state, ushort unit) const;
        const Node &node(int state) const { return nodes.at(state); }

    private:
        QHash<QString, int> longest;  // folded start of each form -> its longest whole length
        QVector<Node> nodes;
        QHash<quint64, int> next;     // (node << 16 | unit) -> node
        bool built = false;
    };

    void addText(const QString &text);
    void addDigits(const QString &digits);
    // Counts into `edges` (offsets of the line, +1 where a run starts, -1
    // where it ends) every form found in `view`, a reading of the line whose
    // unit i stands at offsets from[i] to from[i + 1] (none: the line itself).
    void markForms(const QString &view, const QVector<int> *from, QVector<int> &edges) const;
    // The same for the digit runs, found among the hex digits of `view`.
    void markDigits(const QString &view, const QVector<int> *from, QVector<int> &edges) const;

    Forms texts;
    Forms digitRuns;  // lower-case hex digits alone
};

} // namespace velk
