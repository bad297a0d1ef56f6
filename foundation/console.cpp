// Terminal control by escape sequences: cursor, colours, frames, window size
// and line input.
#include "foundation/console.h"

#include <QTextStream>

#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

namespace velk {

namespace {

// Escape byte that starts every control sequence built below; csi() puts '[' after it.
const QChar Esc(27);
// Valid colours are 0 to ColourCount-1. Those from BrightFrom up reuse the eight base codes and
// add the bold attribute ";1".
const int ColourCount = 16;
const int BrightFrom = 8;
// SGR offsets: a colour's code is its base plus the colour modulo 8, so foreground codes run
// 30..37 and background codes 40..47.
const int ForegroundBase = 30;
const int BackgroundBase = 40;

// Corner, edge and side characters of a frame, single and double line.
struct FrameChars
{
    const char* topLeft;
    const char* horizontal;
    const char* topRight;
    const char* vertical;
    const char* bottomLeft;
    const char* bottomRight;
};
// Row 0 is the single-line set and row 1 the double-line set; frame() picks the row with
// doubleLine.
const FrameChars frameChars[2] = {
    {"┌", "─", "┐", "│", "└", "┘"},
    {"╔", "═", "╗", "║", "╚", "╝"},
};

// Every call writes through its own stream and flushes it before returning.
void out(const QString& text)
{
    QTextStream stream(stdout);
    stream << text;
    stream.flush();
}

QString csi(const QString& body)
{
    // Control Sequence Introducer plus body: the body "2J" becomes ESC [ 2 J.
    return Esc + QLatin1Char('[') + body;
}

QString csi(int n, char final)
{
    return csi(QString::number(n) + QLatin1Char(final));
}

QString posCode(qint64 row, qint64 column)
{
    // Takes 64-bit values so frame() and rectangle() can pass row + height without int overflow;
    // (2, 5) gives ESC [2;5H, row first.
    return csi(QStringLiteral("%1;%2H").arg(row).arg(column));
}

bool validColour(int colour)
{
    return colour >= 0 && colour < ColourCount;
}

int colourCode(int base, int colour)
{
    // Colour 9 with ForegroundBase gives 30 + 1 = 31; the bright part is added separately as ";1".
    return base + colour % BrightFrom;
}

QString colourSequence(int base, int colour)
{
    // Outside 0..15 the result is empty, so setTextColor and setBgColor then write nothing.
    if (!validColour(colour))
        return QString();
    return csi(QString::number(colourCode(base, colour))
               + (colour >= BrightFrom ? QStringLiteral(";1") : QString()) + QLatin1Char('m'));
}

QString repeated(const char* utf8, int count)
{
    // A count of zero or below gives an empty string, so a frame narrower than three columns has
    // no edge between its corners.
    return count > 0 ? QString::fromUtf8(utf8).repeated(count) : QString();
}

} // namespace

void clearUp()
{
    out(csi(QStringLiteral("1J")));
}

void clearDown()
{
    out(csi(QStringLiteral("0J")));
}

void Console::clear() { out(csi(QStringLiteral("2J"))); }
void Console::savePos() { out(csi(QStringLiteral("s"))); }
void Console::restorePos() { out(csi(QStringLiteral("u"))); }
void Console::setPos(int row, int column) { out(posCode(row, column)); }
void Console::setPosUp(int n) { out(csi(n, 'A')); }
void Console::setPosDown(int n) { out(csi(n, 'B')); }
void Console::setPosForward(int n) { out(csi(n, 'C')); }
void Console::setPosBack(int n) { out(csi(n, 'D')); }
void Console::toNextLine(int n) { out(csi(n, 'E')); }
void Console::toPrevLine(int n) { out(csi(n, 'F')); }
void Console::eraseLine() { out(csi(QStringLiteral("2K"))); }
void Console::eraseLineLeft() { out(csi(QStringLiteral("1K"))); }
void Console::eraseLineRight() { out(csi(QStringLiteral("0K"))); }
void Console::hideCursor() { out(csi(QStringLiteral("?25l"))); }
void Console::showCursor() { out(csi(QStringLiteral("?25h"))); }

void Console::setCursorVisible(bool visible)
{
    if (visible)
        showCursor();
    else
        hideCursor();
}

void Console::resetAttributes() { out(csi(QStringLiteral("0m"))); }
void Console::blink(bool on) { out(csi(on ? 5 : 25, 'm')); }

QString Console::textColorCode(int colour)
{
    return colourSequence(ForegroundBase, colour);
}

QString Console::bgColorCode(int colour)
{
    return colourSequence(BackgroundBase, colour);
}

void Console::setTextColor(int colour) { out(textColorCode(colour)); }
void Console::setBgColor(int colour) { out(bgColorCode(colour)); }

void Console::setColors(int textColour, int backgroundColour)
{
    if (!validColour(textColour) || !validColour(backgroundColour))
        return;
    // One ";1" serves both colours, so a bright background also makes the text bold: setColors(2,
    // 9) writes ESC [41;32;1m.
    const bool bright = textColour >= BrightFrom || backgroundColour >= BrightFrom;
    out(csi(QStringLiteral("%1;%2%3m")
                .arg(colourCode(BackgroundBase, backgroundColour))
                .arg(colourCode(ForegroundBase, textColour))
                .arg(bright ? QStringLiteral(";1") : QString())));
}

void Console::write(const QString& text) { out(text); }

void Console::write(int row, int column, const QString& text)
{
    setPos(row, column);
    out(text);
}

QSize Console::getSize(const QSize& fallback)
{
    winsize ws{};
    // Asks the terminal on standard output; when standard output is not a terminal the call fails
    // and the whole fallback is returned.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0)
        return fallback;
    // Each dimension falls back on its own: 0 rows reported with 120 columns gives 120 by the
    // fallback's height.
    return QSize(ws.ws_col ? int(ws.ws_col) : fallback.width(), ws.ws_row ? int(ws.ws_row) : fallback.height());
}

int Console::width() { return getSize().width(); }
int Console::height() { return getSize().height(); }

QVariant Console::read(const QVariant& fallback)
{
    QTextStream in(stdin);
    // readLine gives an empty string both for a blank line and at end of input, so both return the
    // fallback.
    const QString line = in.readLine();
    return line.isEmpty() ? fallback : QVariant(line);
}

void Console::frame(int row, int column, int width, int height, bool doubleLine, int colour)
{
    // The whole frame, colour code included, is built into one string and written by a single
    // out() call.
    const FrameChars& c = frameChars[doubleLine ? 1 : 0];
    QString text = colour >= 0 ? textColorCode(colour) : QString();
    const QString edge = repeated(c.horizontal, width - 2);
    text += posCode(row, column) + QString::fromUtf8(c.topLeft) + edge + QString::fromUtf8(c.topRight);
    const QString side = QString::fromUtf8(c.vertical);
    // 64-bit rows and columns: row + height must not overflow.
    for (qint64 r = qint64(row) + 1; r <= qint64(row) + height - 2; ++r)
        text += posCode(r, column) + side + posCode(r, qint64(column) + width - 1) + side;
    // Bottom row is row + height - 1: frame(1, 1, 4, 3) puts corners at rows 1 and 3, columns 1
    // and 4, with sides only on row 2.
    text += posCode(qint64(row) + height - 1, column) + QString::fromUtf8(c.bottomLeft) + edge
            + QString::fromUtf8(c.bottomRight);
    out(text);
}

void Console::frame(const QRect& rect, bool doubleLine, int colour)
{
    // QRect's top is taken as the row and its left as the column, so y maps to rows and x to
    // columns.
    frame(rect.top(), rect.left(), rect.width(), rect.height(), doubleLine, colour);
}

void Console::rectangle(int row, int column, int width, int height, int backgroundColour)
{
    QString text = backgroundColour >= 0 ? bgColorCode(backgroundColour) : QString();
    // A width of zero or below writes only the colour code; a height of zero or below gives no
    // rows.
    if (width > 0) {
        const QString blanks(width, QLatin1Char(' '));
        for (qint64 r = row; r < qint64(row) + height; ++r)
            text += posCode(r, column) + blanks;
    }
    out(text);
}

void Console::rectangle(const QRect& rect, int backgroundColour)
{
    rectangle(rect.top(), rect.left(), rect.width(), rect.height(), backgroundColour);
}

} // namespace velk
