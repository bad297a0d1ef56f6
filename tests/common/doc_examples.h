#pragma once
// The runnable examples of a users' document: a fenced ```sh block whose first
// line is "# example: <name>", and the fenced ```json or ```text block after it
// (before any further sh block) holding what the example prints.
#include <QString>
#include <QStringList>
#include <QVector>

struct DocExample
{
    QString name;
    int line = 0;          // of the opening fence, counted from 1
    QString script;        // the sh block without its fences
    QString expected;      // the json/text block without its fences
    bool hasExpected = false;
};

class DocExamples
{
public:
    // The runnable examples of `markdown`, in the order they appear. Faults of the
    // document (a fence left open, an example without answer, a name used twice)
    // are added to `problems`.
    static QVector<DocExample> parse(const QString &markdown, QStringList *problems = nullptr);
    // The examples of a file; an unreadable file is a problem.
    static QVector<DocExample> parseFile(const QString &path, QStringList *problems = nullptr);
    // Dates and date-times replaced by "<date>", as the output of two runs differs only in them.
    static QString masked(QString text);
    // Where two texts first differ: "line N: expected ... / got ...", empty when equal.
    static QString firstDifference(const QString &expected, const QString &actual);
};
