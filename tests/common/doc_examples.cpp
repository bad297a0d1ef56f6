/*
 * Splits a markdown text into fenced blocks, then pairs each sh block that opens with an example
 * heading with the next json or text block before any further sh block. Faults go into the
 * optional problems list. parseFile() reads a file as UTF-8 and hands it to parse(); masked() and
 * firstDifference() serve comparing what an example prints against its expected block.
 */
#include "doc_examples.h"

#include <QFile>
#include <QRegularExpression>

namespace {

// One fenced block: its language word, its body without fences and the number of its opening line,
// counted from 1.
struct Fence
{
    QString lang;
    QString body;
    int line = 0;
};

// Every fenced block: an opening line of optional indentation, three backticks and
// a language, closed by a line of the same indentation and three backticks. The
// indentation (a block inside a list) is taken off the body's lines.
QVector<Fence> fences(const QString &markdown, QStringList *problems)
{
    // Group 1 takes the indentation, group 2 the language, which may be empty; white space may
    // follow it.
    static const QRegularExpression open(QStringLiteral("^( *)```([A-Za-z0-9_+-]*)\\s*$"));
    const QStringList lines = markdown.split(QLatin1Char('\n'));
    QVector<Fence> out;
    for (int i = 0; i < lines.size(); ++i) {
        const QRegularExpressionMatch m = open.match(lines.at(i));
        if (!m.hasMatch())
            continue;
        const QString indent = m.captured(1);
        Fence f;
        f.lang = m.captured(2);
        f.line = i + 1;
        int j = i + 1;
        for (; j < lines.size(); ++j) {
            const QString &l = lines.at(j);
            // A closing line only needs to start with the opening's indentation, so a deeper "```"
            // closes the block too.
            if (l.trimmed() == QLatin1String("```") && l.startsWith(indent))
                break;
            // A line indented less than the fence, such as a blank one, is trimmed whole instead
            // of cut; every body line ends in '\n'.
            f.body += (l.startsWith(indent) ? l.mid(indent.size()) : l.trimmed()) + QLatin1Char('\n');
        }
        // An unclosed fence ends the scan: later blocks are not returned, and the problem is
        // recorded only when problems is given.
        if (j == lines.size()) {
            if (problems)
                *problems << QStringLiteral("line %1: the fenced block is never closed").arg(f.line);
            break;
        }
        out << f;
        // Resuming after the closing line keeps it from being read as a new opening.
        i = j;
    }
    return out;
}

} // namespace

QVector<DocExample> DocExamples::parse(const QString &markdown, QStringList *problems)
{
    // Only the body's first line is matched: "# example:  list  \n" names the example "list".
    static const QRegularExpression head(QStringLiteral("^# example: *(\\S.*?) *\n"));
    const QVector<Fence> blocks = fences(markdown, problems);
    QVector<DocExample> out;
    QStringList names;
    for (int i = 0; i < blocks.size(); ++i) {
        if (blocks.at(i).lang != QLatin1String("sh"))
            continue;
        const QRegularExpressionMatch m = head.match(blocks.at(i).body);
        if (!m.hasMatch())
            continue;
        DocExample e;
        e.name = m.captured(1);
        e.line = blocks.at(i).line;
        e.script = blocks.at(i).body;
        // Stops at the next sh block, so an example never takes the next example's answer; blocks
        // of other languages in between are skipped.
        for (int j = i + 1; j < blocks.size() && blocks.at(j).lang != QLatin1String("sh"); ++j) {
            if (blocks.at(j).lang == QLatin1String("json") || blocks.at(j).lang == QLatin1String("text")) {
                e.expected = blocks.at(j).body;
                e.hasExpected = true;
                break;
            }
        }
        if (problems && !e.hasExpected)
            *problems << QStringLiteral("line %1: example \"%2\" has no json or text block with its output")
                             .arg(e.line).arg(e.name);
        // A name used twice is still added, so both examples are returned.
        if (problems && names.contains(e.name))
            *problems << QStringLiteral("line %1: example name \"%2\" used twice").arg(e.line).arg(e.name);
        names << e.name;
        out << e;
    }
    return out;
}

QVector<DocExample> DocExamples::parseFile(const QString &path, QStringList *problems)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        if (problems)
            *problems << QStringLiteral("%1: cannot read").arg(path);
        return {};
    }
    return parse(QString::fromUtf8(f.readAll()), problems);
}

QString DocExamples::masked(QString text)
{
    // Hours, minutes and seconds are optional, joined by a blank, '_' or 'T': "2025-03-05
    // 07:08:09" and "2025-03-05" each become one "<date>", while fractions of a second stay.
    static const QRegularExpression date(
        QStringLiteral("\\d{4}-\\d\\d-\\d\\d([ _T]\\d\\d(:\\d\\d(:\\d\\d)?)?)?"));
    return text.replace(date, QStringLiteral("<date>"));
}

QString DocExamples::firstDifference(const QString &expected, const QString &actual)
{
    if (expected == actual)
        return QString();
    const QStringList want = expected.split(QLatin1Char('\n'));
    const QStringList got = actual.split(QLatin1Char('\n'));
    for (int i = 0; i < qMax(want.size(), got.size()); ++i) {
        const QString w = i < want.size() ? want.at(i) : QStringLiteral("<end>");
        const QString g = i < got.size() ? got.at(i) : QStringLiteral("<end>");
        if (w != g)
            return QStringLiteral("output line %1\n  expected: %2\n  got:      %3").arg(i + 1).arg(w, g);
    }
    return QStringLiteral("the texts differ");  // not reached: equal lines make equal texts
}
