// Runs one terminal function, so that a test can read exactly what it writes.
//   tool_console <function> [integer or text arguments...]
// "size" prints the width and height; "read <fallback>" prints what read() answered.
// Exit code 2 for an unknown function.
#include <QCoreApplication>
#include <QRect>
#include <QTextCodec>
#include <QTextStream>

#include <functional>

#include "foundation/console.h"

using velk::Console;

// Each function's output goes to stdout with nothing else added, so the caller can compare the
// exact bytes. The process exits 0 after a known function ran, and 2 otherwise.
int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    const QStringList args = app.arguments().mid(1);
    // A missing function name is treated the same as an unknown one.
    if (args.isEmpty())
        return 2;
    const QString fn = args.at(0);
    // k counts from the first argument after the function name. A missing argument gives an empty
    // string, and toInt() turns that into 0.
    const auto i = [&](int k) { return args.value(k + 1).toInt(); };
    const auto s = [&](int k) { return args.value(k + 1); };
    const auto print = [](const QString& text) {
        // The stream is flushed when it is destroyed at the end of the lambda, so the text is
        // written before main returns.
        QTextStream out(stdout);
        out << text;
    };

    struct Entry
    {
        const char* name;
        std::function<void()> run;
    };
    // Searched from top to bottom by exact name. The lambdas capture locals of main by reference,
    // which stay valid because the table never leaves main.
    const Entry table[] = {
        {"clear", [] { Console::clear(); }},
        {"clearUp", [] { velk::clearUp(); }},
        {"clearDown", [] { velk::clearDown(); }},
        {"savePos", [] { Console::savePos(); }},
        {"restorePos", [] { Console::restorePos(); }},
        {"setPos", [&] { Console::setPos(i(0), i(1)); }},
        {"setPosUp", [&] { Console::setPosUp(i(0)); }},
        {"setPosDown", [&] { Console::setPosDown(i(0)); }},
        {"setPosForward", [&] { Console::setPosForward(i(0)); }},
        {"setPosBack", [&] { Console::setPosBack(i(0)); }},
        {"toNextLine", [&] { Console::toNextLine(i(0)); }},
        {"toPrevLine", [&] { Console::toPrevLine(i(0)); }},
        {"eraseLine", [] { Console::eraseLine(); }},
        {"eraseLineLeft", [] { Console::eraseLineLeft(); }},
        {"eraseLineRight", [] { Console::eraseLineRight(); }},
        {"hideCursor", [] { Console::hideCursor(); }},
        {"showCursor", [] { Console::showCursor(); }},
        {"setCursorVisible", [&] { Console::setCursorVisible(i(0) != 0); }},
        {"resetAttributes", [] { Console::resetAttributes(); }},
        {"blink", [&] { Console::blink(i(0) != 0); }},
        {"setTextColor", [&] { Console::setTextColor(i(0)); }},
        {"setBgColor", [&] { Console::setBgColor(i(0)); }},
        {"setColors", [&] { Console::setColors(i(0), i(1)); }},
        {"write", [&] { Console::write(s(0)); }},
        {"writeAt", [&] { Console::write(i(0), i(1), s(2)); }},
        {"frame", [&] { Console::frame(i(0), i(1), i(2), i(3), i(4) != 0, i(5)); }},
        // QRect(left, top, width, height): the row is the top, the column the left.
        {"frameRect", [&] { Console::frame(QRect(i(1), i(0), i(2), i(3)), i(4) != 0, i(5)); }},
        {"rectangle", [&] { Console::rectangle(i(0), i(1), i(2), i(3), i(4)); }},
        {"rectangleRect", [&] { Console::rectangle(QRect(i(1), i(0), i(2), i(3)), i(4)); }},
        {"size", [&] {
             // The two command-line numbers are given as the fallback size. The output is
             // getSize's answer followed by width() and height(), as "WxH WxH", with no newline.
             const QSize size = Console::getSize(QSize(i(0), i(1)));
             print(QStringLiteral("%1x%2 %3x%4").arg(size.width()).arg(size.height())
                       .arg(Console::width()).arg(Console::height()));
         }},
        {"read", [&] { print(QLatin1Char('[') + Console::read(s(0)).toString() + QLatin1Char(']')); }},
    };
    // Only the first entry with a matching name runs.
    for (const Entry& e : table) {
        if (fn == QLatin1String(e.name)) {
            e.run();
            return 0;
        }
    }
    return 2;
}
