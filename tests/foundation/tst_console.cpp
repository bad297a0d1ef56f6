// Terminal control: the exact bytes every function writes, read from a child
// process whose standard output is a pipe (so the terminal size falls back).
#include <QtTest>

#include "foundation/console.h"

// Each test runs tool_console as a child process and compares its standard output byte for byte,
// so nothing this process prints can mix into the result.
class TestConsole : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void sequences_data();
    void sequences();
    void colourCodes();
    void sizeFallsBack();
    void readLine_data();
    void readLine();

private:
    // input is written and then the write channel is closed, so a reading function sees end of
    // input. exitCode is filled only when the process finished.
    QByteArray run(const QStringList& args, const QByteArray& input = QByteArray(), int* exitCode = nullptr);
    // Set once in initTestCase from BUILD_DIR, which the build defines.
    QString tool;
};

namespace {
// Prefixes the ESC byte 0x1b to the rest of a control sequence.
QByteArray esc(const char* tail)
{
    return QByteArray("\x1b") + tail;
}
// Cursor-position sequence; for example, pos(2, 5) is ESC "[2;5H".
QByteArray pos(int row, int column)
{
    return esc("[") + QByteArray::number(row) + ';' + QByteArray::number(column) + 'H';
}
} // namespace

void TestConsole::initTestCase()
{
    tool = QStringLiteral(BUILD_DIR "/tests/tool_console");
    // A missing tool fails here, before any test row starts.
    QVERIFY2(QFileInfo(tool).isExecutable(), "tool_console is not built");
}

QByteArray TestConsole::run(const QStringList& args, const QByteArray& input, int* exitCode)
{
    QProcess p;
    p.start(tool, args);
    // Returns marker texts instead of output, so a start failure or a hang shows up as a mismatch
    // in the comparison.
    if (!p.waitForStarted(30000))
        return "<not started>";
    p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(30000)) {
        // After kill(), waitForFinished() reaps the child so that it does not outlive the test.
        p.kill();
        p.waitForFinished();
        return "<hung>";
    }
    if (exitCode)
        *exitCode = p.exitCode();
    // Only standard output is compared; standard error is not read.
    return p.readAllStandardOutput();
}

// args are the tool's command line. expected is the whole of its stdout; an empty value means the
// function must write nothing.
void TestConsole::sequences_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("clear") << QStringList{"clear"} << esc("[2J");
    QTest::newRow("clearUp") << QStringList{"clearUp"} << esc("[1J");
    QTest::newRow("clearDown") << QStringList{"clearDown"} << esc("[0J");
    QTest::newRow("savePos") << QStringList{"savePos"} << esc("[s");
    QTest::newRow("restorePos") << QStringList{"restorePos"} << esc("[u");
    QTest::newRow("setPos") << QStringList{"setPos", "12", "34"} << esc("[12;34H");
    QTest::newRow("setPosUp") << QStringList{"setPosUp", "3"} << esc("[3A");
    QTest::newRow("setPosDown") << QStringList{"setPosDown", "4"} << esc("[4B");
    QTest::newRow("setPosForward") << QStringList{"setPosForward", "15"} << esc("[15C");
    QTest::newRow("setPosBack") << QStringList{"setPosBack", "1"} << esc("[1D");
    QTest::newRow("toNextLine") << QStringList{"toNextLine", "2"} << esc("[2E");
    QTest::newRow("toPrevLine") << QStringList{"toPrevLine", "7"} << esc("[7F");
    QTest::newRow("eraseLine") << QStringList{"eraseLine"} << esc("[2K");
    QTest::newRow("eraseLineLeft") << QStringList{"eraseLineLeft"} << esc("[1K");
    QTest::newRow("eraseLineRight") << QStringList{"eraseLineRight"} << esc("[0K");
    QTest::newRow("hideCursor") << QStringList{"hideCursor"} << esc("[?25l");
    QTest::newRow("showCursor") << QStringList{"showCursor"} << esc("[?25h");
    QTest::newRow("cursor visible") << QStringList{"setCursorVisible", "1"} << esc("[?25h");
    QTest::newRow("cursor hidden") << QStringList{"setCursorVisible", "0"} << esc("[?25l");
    QTest::newRow("resetAttributes") << QStringList{"resetAttributes"} << esc("[0m");
    QTest::newRow("blink on") << QStringList{"blink", "1"} << esc("[5m");
    QTest::newRow("blink off") << QStringList{"blink", "0"} << esc("[25m");
    // Colours 0..7 give 30+c. Colours 8..15 give the same code for c-8 with ";1" added, so 15
    // gives 37;1. Anything outside 0..15 writes nothing.
    QTest::newRow("text colour 0") << QStringList{"setTextColor", "0"} << esc("[30m");
    QTest::newRow("text colour 7") << QStringList{"setTextColor", "7"} << esc("[37m");
    QTest::newRow("text colour 8 bright") << QStringList{"setTextColor", "8"} << esc("[30;1m");
    QTest::newRow("text colour 15 bright") << QStringList{"setTextColor", "15"} << esc("[37;1m");
    QTest::newRow("text colour 16 none") << QStringList{"setTextColor", "16"} << QByteArray();
    QTest::newRow("text colour -1 none") << QStringList{"setTextColor", "-1"} << QByteArray();
    QTest::newRow("background 0") << QStringList{"setBgColor", "0"} << esc("[40m");
    QTest::newRow("background 12 bright") << QStringList{"setBgColor", "12"} << esc("[44;1m");
    // setColors takes the text colour first but writes the background first, with a single ";1" at
    // the end when either colour is bright. 9 and 4 give 44;31;1, and 3 and 14 give 46;33;1. If
    // either colour is out of range, nothing at all is written.
    QTest::newRow("colours: background first, bright text") << QStringList{"setColors", "9", "4"} << esc("[44;31;1m");
    QTest::newRow("colours: normal") << QStringList{"setColors", "2", "0"} << esc("[40;32m");
    QTest::newRow("colours: bright background") << QStringList{"setColors", "3", "14"} << esc("[46;33;1m");
    QTest::newRow("colours: one out of range") << QStringList{"setColors", "3", "16"} << QByteArray();
    // The text is written as given; an escape sequence inside it is not filtered out.
    QTest::newRow("write unchanged") << QStringList{"write", "Привет \x1b[0m"} << QByteArray("Привет \x1b[0m");
    QTest::newRow("write at") << QStringList{"writeAt", "2", "5", "x"} << pos(2, 5) + "x";
    // The arguments are row, column, width, height, double flag and colour, where -1 means no
    // colour sequence. Each row is positioned on its own, the middle rows draw only their two
    // sides, and a 2x2 frame is corners only.
    QTest::newRow("frame 2x2: corners only, no colour")
        << QStringList{"frame", "1", "1", "2", "2", "0", "-1"}
        << pos(1, 1) + "┌┐" + pos(2, 1) + "└┘";
    QTest::newRow("frame 4x3 single, colour 2")
        << QStringList{"frame", "3", "5", "4", "3", "0", "2"}
        << esc("[32m") + pos(3, 5) + "┌──┐" + pos(4, 5) + "│" + pos(4, 8) + "│" + pos(5, 5) + "└──┘";
    QTest::newRow("frame 3x4 double, bright colour")
        << QStringList{"frame", "1", "2", "3", "4", "1", "11"}
        << esc("[33;1m") + pos(1, 2) + "╔═╗" + pos(2, 2) + "║" + pos(2, 4) + "║" + pos(3, 2) + "║"
               + pos(3, 4) + "║" + pos(4, 2) + "╚═╝";
    QTest::newRow("frame from a rect") << QStringList{"frameRect", "3", "5", "4", "3", "0", "-1"}
                                       << pos(3, 5) + "┌──┐" + pos(4, 5) + "│" + pos(4, 8) + "│" + pos(5, 5) + "└──┘";
    // The rectangle is filled with spaces under the background colour: colour 5 gives 45m, and
    // width 4 with height 2 gives two positioned runs of four spaces.
    QTest::newRow("rectangle") << QStringList{"rectangle", "2", "3", "4", "2", "5"}
                               << esc("[45m") + pos(2, 3) + "    " + pos(3, 3) + "    ";
    QTest::newRow("rectangle without colour") << QStringList{"rectangle", "1", "1", "1", "1", "-1"} << pos(1, 1) + " ";
    // The arguments are row 2, column 3, width 2, height 1. Colour 9 is bright red, so it writes
    // 41;1.
    QTest::newRow("rectangle from a rect") << QStringList{"rectangleRect", "2", "3", "2", "1", "9"}
                                           << esc("[41;1m") + pos(2, 3) + "  ";
    QTest::newRow("rectangle of no height") << QStringList{"rectangle", "1", "1", "5", "0", "-1"} << QByteArray();
    QTest::newRow("rectangle of no width") << QStringList{"rectangle", "1", "1", "0", "3", "-1"} << QByteArray();
}

// The exit code is checked as well as the bytes. Otherwise an unknown function name, which exits 2
// with empty output, would pass every row that expects no output.
void TestConsole::sequences()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, expected);
    int code = -1;
    const QByteArray got = run(args, QByteArray(), &code);
    QCOMPARE(code, 0);
    QCOMPARE(got, expected);
}

// Calls the code builders directly in this process, without a child: text colours 0..7 and bright
// backgrounds 8..15.
void TestConsole::colourCodes()
{
    for (int c = 0; c < 8; ++c) {
        QCOMPARE(velk::Console::textColorCode(c), QStringLiteral("\x1b[%1m").arg(30 + c));
        QCOMPARE(velk::Console::bgColorCode(c + 8), QStringLiteral("\x1b[%1;1m").arg(40 + c));
    }
}

void TestConsole::sizeFallsBack()
{
    // Standard output is a pipe: the size query fails and the fallbacks answer.
    QCOMPARE(run({"size", "100", "40"}), QByteArray("100x40 80x25"));

    // The same with standard output redirected to a file.
    QTemporaryDir dir;
    // Checks the fallback once more with stdout as a regular file instead of a pipe. A fallback of
    // 0x0 comes back as it is.
    QVERIFY(dir.isValid());
    const QString file = dir.filePath(QStringLiteral("out.txt"));
    QProcess p;
    p.setStandardOutputFile(file);
    p.start(tool, {"size", "0", "0"});
    QVERIFY(p.waitForFinished(30000));
    QFile out(file);
    QVERIFY(out.open(QIODevice::ReadOnly));
    // QProcess must have finished before the file is read, so the whole output is present.
    QCOMPARE(out.readAll(), QByteArray("0x0 80x25"));
}

// read takes one line only. An empty first line uses the fallback even when later lines have text,
// a last line without a newline still counts, and end of input uses the fallback. The brackets
// make empty or blank answers visible.
void TestConsole::readLine_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("a line") << QByteArray("да\nnext\n") << QByteArray("[да]");
    QTest::newRow("last line without newline") << QByteArray("42") << QByteArray("[42]");
    QTest::newRow("empty line takes the fallback") << QByteArray("\nlater\n") << QByteArray("[none]");
    QTest::newRow("no input takes the fallback") << QByteArray() << QByteArray("[none]");
}

void TestConsole::readLine()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, expected);
    QCOMPARE(run({"read", "none"}, input), expected);
}

QTEST_GUILESS_MAIN(TestConsole)
#include "tst_console.moc"
