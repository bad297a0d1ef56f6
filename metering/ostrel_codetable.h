#pragma once

// Rows of the metering core's code tables and their one lookup.

#include <QString>

#include <cstddef>

namespace ostrel {
namespace codetable {

struct CodeText
{
    quint32 code;
    const char *text; // UTF-8, translated (context "QObject") when returned
};

// The text of a code, or nullptr when the table has no such row.
const char *find(const CodeText *rows, std::size_t count, quint32 code);

template <std::size_t N>
inline const char *find(const CodeText (&rows)[N], quint32 code)
{
    return find(rows, N, code);
}

// Translated text of a row.
QString tr(const char *text);

// "0x" and the code as upper-case hex, zero-padded to digits.
QString hexCode(quint32 code, int digits);

// A table whose unknown codes read as the hex code, optionally followed by a
// translated suffix such as " - Неизвестно".
struct Table
{
    const CodeText *rows;
    std::size_t count;
    int hexDigits;
    const char *unknownSuffix; // nullptr: the hex code alone
};

template <std::size_t N>
constexpr Table table(const CodeText (&rows)[N], int hexDigits, const char *unknownSuffix = nullptr)
{
    return Table{rows, N, hexDigits, unknownSuffix};
}

QString text(const Table &table, quint32 code);

} // namespace codetable
} // namespace ostrel
