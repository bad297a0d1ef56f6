#pragma once
// The users' table of error codes (docs/error-codes.md), made from the code's
// own list: the names of ostrel::ErrorCode as metering/ostrel_errors.h declares
// them and the texts of Ostrel::getErrorText. tool_error_table prints it and
// tst_error_table fails when the file in docs/ is not what it prints.
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <algorithm>

#include "metering/ostrel_global.h"

namespace errortable {

const QString headerPath = QStringLiteral("metering/ostrel_errors.h");
const QString docPath = QStringLiteral("docs/error-codes.md");

// Code -> name of every enumerator of the header's text; a code declared twice
// keeps its names joined by ", " so that the check below can see it.
inline QMap<int, QString> codeNames(const QString &header)
{
    QMap<int, QString> names;
    const QRegularExpression entry(QStringLiteral("^\\s*(Err\\w+)\\s*=\\s*(\\d+)\\s*,?"),
                                   QRegularExpression::MultilineOption);
    for (auto it = entry.globalMatch(header); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        QString &name = names[m.captured(2).toInt()];
        name += (name.isEmpty() ? QString() : QStringLiteral(", ")) + m.captured(1);
    }
    return names;
}

inline bool readHeader(const QString &sourceRoot, QString &text)
{
    QFile f(sourceRoot + QLatin1Char('/') + headerPath);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    text = QString::fromUtf8(f.readAll());
    return true;
}

// The codes that have a text, up to the first one past the table's end (whose
// text is that of an unknown code).
inline QList<int> textCodes()
{
    const QString unknown = ostrel::Ostrel::getErrorText(0xFFFF);
    QList<int> codes;
    for (int code = 0; code < 0xFFFF; ++code) {
        const QString text = ostrel::Ostrel::getErrorText(quint16(code));
        if (text == unknown)
            break;
        if (!text.isEmpty())
            codes << code;
    }
    return codes;
}

// A table cell: a line break or a bar would end the cell early.
inline QString cell(QString text)
{
    text.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    text.replace(QLatin1Char('|'), QStringLiteral("\\|"));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text;
}

// The whole file, for the names of `names`.
inline QString markdown(const QMap<int, QString> &names)
{
    QList<int> codes = textCodes();
    for (auto it = names.cbegin(); it != names.cend(); ++it)
        if (!codes.contains(it.key()))
            codes << it.key();
    std::sort(codes.begin(), codes.end());

    QString out = QStringLiteral(
        "# Error codes\n"
        "\n"
        "Every answer of both programs carries a code in `\"info\".\"errorCode\"`: 0 for success, any other for the\n"
        "reason of a refusal. The subscriber program adds the code's text as `\"info\".\"errorText\"`. The device\n"
        "program answers without texts: it reports the code of each block or uplink as four hexadecimal digits\n"
        "followed by a blank in `\"text\"` (`001C` is 28) and the code of each `devadd` entry as two or four\n"
        "hexadecimal digits (`6B` is 107); the **Hex** column gives these forms.\n"
        "\n"
        "The texts are the programs' own, in Russian, exactly as the subscriber program answers them; the **Name**\n"
        "column is the code's name in the source. A code between 0 and the last one listed that has no row here\n"
        "answers an empty `\"errorText\"`; a code beyond it answers \"Неизвестная ошибка.\".\n"
        "\n"
        "This file is generated from the programs' list of codes. Do not edit it: after a change to that list, run\n"
        "from the repository root (the tool is built with the tests)\n"
        "\n"
        "    build/test/tests/tool_error_table > docs/error-codes.md\n"
        "\n"
        "and the test `metering/tst_error_table` checks that the two agree.\n"
        "\n"
        "| Code | Hex | Name | Text |\n"
        "|---:|---|---|---|\n");
    for (const int code : qAsConst(codes)) {
        // Upper-case, as the device program writes the codes.
        const QString hex = QString::number(code, 16).toUpper().rightJustified(4, QLatin1Char('0'));
        out += QStringLiteral("| %1 | %2 | %3 | %4 |\n")
                   .arg(QString::number(code), hex, cell(names.value(code)),
                        cell(ostrel::Ostrel::getErrorText(quint16(code))));
    }
    return out;
}

} // namespace errortable
