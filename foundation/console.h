#ifndef VELK_CONSOLE_H
#define VELK_CONSOLE_H

// Text terminal control through ANSI (VT100) escape sequences on standard
// output. Rows and columns are 1-based, the row first. Colours are 0..15:
// 0..7 normal, 8..15 the same colours bright; any other colour writes nothing.

#include <QRect>
#include <QSize>
#include <QString>
#include <QVariant>

namespace velk {

void clearUp();   // from the screen's start to the cursor
void clearDown(); // from the cursor to the screen's end

class Console
{
public:
    static void clear();
    static void savePos();
    static void restorePos();
    static void setPos(int row, int column);
    static void setPosUp(int n);
    static void setPosDown(int n);
    static void setPosForward(int n);
    static void setPosBack(int n);
    static void toNextLine(int n);
    static void toPrevLine(int n);
    static void eraseLine();
    static void eraseLineLeft();
    static void eraseLineRight();
    static void hideCursor();
    static void showCursor();
    static void setCursorVisible(bool visible);
    static void resetAttributes();
    static void blink(bool on);
    static void setTextColor(int colour);
    static void setBgColor(int colour);
    // Background code first; ";1" when either colour is bright.
    static void setColors(int textColour, int backgroundColour);
    static void write(const QString& text);
    static void write(int row, int column, const QString& text);

    // Columns and rows of the terminal on standard output; a zero or an
    // unanswered query takes the fallback's width or height.
    static QSize getSize(const QSize& fallback = QSize(80, 25));
    static int width();
    static int height();
    // One line from standard input; the fallback for an empty line.
    static QVariant read(const QVariant& fallback = QVariant());

    // A line-drawn frame; colour < 0 keeps the current text colour, otherwise
    // it is left set afterwards.
    static void frame(int row, int column, int width, int height, bool doubleLine = false, int colour = -1);
    static void frame(const QRect& rect, bool doubleLine = false, int colour = -1);
    // A rectangle of blanks; backgroundColour < 0 keeps the current one.
    static void rectangle(int row, int column, int width, int height, int backgroundColour = -1);
    static void rectangle(const QRect& rect, int backgroundColour = -1);

    // The escape sequence of a colour: "" outside 0..15.
    static QString textColorCode(int colour);
    static QString bgColorCode(int colour);
};

} // namespace velk

#endif // VELK_CONSOLE_H
