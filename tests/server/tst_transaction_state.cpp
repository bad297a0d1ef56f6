// The open transaction's state alone, without a database: what it answers
// after each step of the sequences the database unit drives it through, and a
// step out of balance, which fails its assertion in a debug build (run in a
// child process, so that the abort ends only the child) and is clamped in a
// release build.
#include <QtTest>
#include <QProcess>

#include <sys/resource.h>

#include "server/database.h"

using ostrel::TransactionState;

namespace {

// Set in the child's environment: the steps it runs, one a line.
const char *const childSteps = "TXSTATE_CHILD_STEPS";

// A step takes its argument and answers what it took, when it takes anything.
struct StepVerb
{
    // The word a step starts with, compared by apply after every "!" has been removed from that
    // word.
    const char *verb;
    // Calls one TransactionState method with the rest of the step. In this table only "take"
    // answers anything, and its answer ends in a space so that describe's words follow it on the
    // same line.
    QString (*run)(TransactionState &state, const QString &arg);
};

// Splits a comma list into keys in the order given, so "2,1" gives {2, 1}. A piece that is not a
// number becomes 0 through toLongLong, and an empty argument gives the single key 0.
QVector<qint64> keysOf(const QString &arg)
{
    QVector<qint64> keys;
    for (const QString &key : arg.split(QLatin1Char(',')))
        keys << key.toLongLong();
    return keys;
}

// Searched from the top by apply on each step. A verb missing from this table makes apply answer
// "unknown step", which no expected line matches.
const StepVerb stepVerbs[] = {
    {"begin", [](TransactionState &s, const QString &) { s.begin(); return QString(); }},
    {"end", [](TransactionState &s, const QString &) { s.end(); return QString(); }},
    {"lock", [](TransactionState &s, const QString &arg) { s.locked(keysOf(arg)); return QString(); }},
    {"made", [](TransactionState &s, const QString &arg) { s.savepointMade(arg); return QString(); }},
    {"rolledback", [](TransactionState &s, const QString &arg) { s.savepointRolledBack(arg); return QString(); }},
    {"released", [](TransactionState &s, const QString &arg) { s.savepointReleased(arg); return QString(); }},
    {"later", [](TransactionState &s, const QString &arg) { s.releaseLater(arg); return QString(); }},
    {"take",
     [](TransactionState &s, const QString &) {
         // An empty name means no release is waiting. Rows expect "took=none" for it, and they
         // expect a name to be handed out only once: a second take answers none.
         const QString name = s.takePendingRelease();
         return QStringLiteral("took=") + (name.isEmpty() ? QStringLiteral("none") : name) + QLatin1Char(' ');
     }},
    {"enter", [](TransactionState &s, const QString &) { s.enterNested(); return QString(); }},
    {"leave", [](TransactionState &s, const QString &) { s.leaveNested(); return QString(); }},
    {"defer", [](TransactionState &s, const QString &) { s.setDeferred(true); return QString(); }},
    {"undefer", [](TransactionState &s, const QString &) { s.setDeferred(false); return QString(); }},
    {"lose", [](TransactionState &s, const QString &) { s.lose(); return QString(); }},
};

// What the state answers: open or closed, then what is not at its start.
// Keys 1 to 9 are asked whether they are held.
QString describe(const TransactionState &s)
{
    // The first word is always open or closed. Each word after it appears only when its value
    // differs from a fresh state.
    QStringList words{QLatin1String(s.open() ? "open" : "closed")};
    // The words are appended in a fixed order: savepoints, nested, deferred, lost, held. Every
    // expected line in the rows depends on that order.
    if (s.savepoints() != 0)
        words << QStringLiteral("savepoints=%1").arg(s.savepoints());
    if (s.nested() != 0)
        words << QStringLiteral("nested=%1").arg(s.nested());
    if (s.deferred())
        words << QStringLiteral("deferred");
    if (s.lost())
        words << QStringLiteral("lost");
    QStringList held;
    // Only keys 1 to 9 are probed, so a lock on any other key never shows. The probe walks the
    // keys upward, which is why "lock 2,1" answers held=1,2.
    for (qint64 key = 1; key <= 9; ++key)
        if (s.held(key))
            held << QString::number(key);
    if (!held.isEmpty())
        words << QStringLiteral("held=") + held.join(QLatin1Char(','));
    return words.join(QLatin1Char(' '));
}

// Runs one step ("verb" or "verb argument") and answers what it took and the state after it.
// A "!" before a step marks it as the one out of balance; it runs as any other.
QString apply(TransactionState &state, const QString &step)
{
    // Takes the first space-separated word and strips the "!", so "!released a" looks up
    // "released" and runs exactly like an unmarked step.
    const QString verb = step.section(QLatin1Char(' '), 0, 0).remove(QLatin1Char('!'));
    for (const StepVerb &v : stepVerbs)
        if (verb == QLatin1String(v.verb)) {
            // Passes everything after the first space as the argument: "lock 2,1" passes "2,1",
            // and "begin" passes an empty string.
            const QString took = v.run(state, step.section(QLatin1Char(' '), 1));
            return took + describe(state);
        }
    // Leaves the state untouched, so a mistyped verb shows up as a mismatched answer rather than a
    // changed state.
    return QStringLiteral("unknown step ") + step;
}

// The child: runs its steps, printing the answer after each, so that a failed
// assertion shows by the answers printed before it which step it ended.
int runChild(const QByteArray &steps)
{
    // A zero core size keeps the child's assertion abort from writing a core file. The abort still
    // ends the child with a crash status.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    // Every child starts from a fresh state and runs its whole sequence from the first step.
    TransactionState state;
    // unbalancedStepFails joins the steps with newlines, and this split undoes that join.
    for (const QString &step : QString::fromUtf8(steps).split(QLatin1Char('\n'))) {
        printf("%s\n", apply(state, step).toUtf8().constData());
        // Flushing after each answer gets it to the parent before a later abort could discard
        // buffered output. The parent counts these answers to find which step aborted.
        fflush(stdout);
    }
    // A release build reaches this line after clamping, and the parent then requires exit code 0.
    return 0;
}

} // namespace

class TestTransactionState : public QObject
{
    Q_OBJECT

private slots:
    // Each row: "step -> what the state answers after it".
    void legalSequences_data()
    {
        QTest::addColumn<QStringList>("sequence");
        // Expects locks taken with no savepoint open to stay held until end. It also expects a
        // begin while already open to answer a bare "open", dropping held=4.
        QTest::newRow("locks outside savepoints are held to the end")
            << QStringList{"begin -> open",
                           "lock 2,1 -> open held=1,2",
                           "lock 3 -> open held=1,2,3",
                           "end -> closed",
                           "begin -> open",
                           "lock 4 -> open held=4",
                           "begin -> open"};
        // The lock taken while savepoint a is open is not reported as held. Only after both
        // savepoints are released does lock 2 show as held=2.
        QTest::newRow("savepoints released in the reverse order of their making")
            << QStringList{"begin -> open",
                           "made a -> open savepoints=1",
                           "lock 1 -> open savepoints=1",
                           "made b -> open savepoints=2",
                           "released b -> open savepoints=1",
                           "released a -> open",
                           "lock 2 -> open held=2",
                           "end -> closed"};
        // Rolling back to a ends b, the newer one, but keeps a open, so the count goes from 2 to 1
        // rather than 0.
        QTest::newRow("a rollback ends the newer ones and keeps its own")
            << QStringList{"begin -> open",
                           "made a -> open savepoints=1",
                           "made b -> open savepoints=2",
                           "rolledback a -> open savepoints=1",
                           "lock 1 -> open savepoints=1",
                           "released a -> open",
                           "lock 1 -> open held=1"};
        // Names may repeat: after the rollback keeps the first "optional", a second one makes 3.
        // The release then ends only the newer "optional", leaving 2.
        QTest::newRow("a release ends the newer ones, the newest of its name first")
            << QStringList{"begin -> open",
                           "made step -> open savepoints=1",
                           "made optional -> open savepoints=2",
                           "rolledback optional -> open savepoints=2",
                           "made optional -> open savepoints=3",
                           "released optional -> open savepoints=2",
                           "released step -> open"};
        // "later" takes the savepoint out of the count at once, so lock 2 counts as held while
        // nested is still 1. The name waits for a single take.
        QTest::newRow("a nested transaction's release waits for the next savepoint statement")
            << QStringList{"begin -> open",
                           "take -> took=none open",
                           "made ostrel_nested_1 -> open savepoints=1",
                           "enter -> open savepoints=1 nested=1",
                           "lock 1 -> open savepoints=1 nested=1",
                           "later ostrel_nested_1 -> open nested=1",
                           "lock 2 -> open nested=1 held=2",
                           "leave -> open held=2",
                           "take -> took=ostrel_nested_1 open held=2",
                           "take -> took=none open held=2",
                           "made ostrel_nested_1 -> open savepoints=1 held=2",
                           "end -> closed"};
        // The second "later" replaces the waiting ostrel_nested_2 with ostrel_nested_1, so the
        // final take hands out only the outer name.
        QTest::newRow("the outer transaction's release covers the inner one's")
            << QStringList{"begin -> open",
                           "made ostrel_nested_1 -> open savepoints=1",
                           "enter -> open savepoints=1 nested=1",
                           "take -> took=none open savepoints=1 nested=1",
                           "made ostrel_nested_2 -> open savepoints=2 nested=1",
                           "enter -> open savepoints=2 nested=2",
                           "later ostrel_nested_2 -> open savepoints=1 nested=2",
                           "leave -> open savepoints=1 nested=1",
                           "later ostrel_nested_1 -> open nested=1",
                           "leave -> open",
                           "take -> took=ostrel_nested_1 open",
                           "end -> closed"};
        // The inner name is taken first. The later rollback to the outer savepoint keeps it open,
        // so savepoints=1 remains until it is released.
        QTest::newRow("an outer failure after an inner success rolls both back")
            << QStringList{"begin -> open",
                           "made ostrel_nested_1 -> open savepoints=1",
                           "enter -> open savepoints=1 nested=1",
                           "made ostrel_nested_2 -> open savepoints=2 nested=1",
                           "enter -> open savepoints=2 nested=2",
                           "later ostrel_nested_2 -> open savepoints=1 nested=2",
                           "leave -> open savepoints=1 nested=1",
                           "take -> took=ostrel_nested_2 open savepoints=1 nested=1",
                           "rolledback ostrel_nested_1 -> open savepoints=1 nested=1",
                           "take -> took=none open savepoints=1 nested=1",
                           "released ostrel_nested_1 -> open nested=1",
                           "leave -> open"};
        // Clearing deferred leaves lost set. Only end clears lost, as the final "closed" shows.
        QTest::newRow("deferred, then lost until the end")
            << QStringList{"begin -> open",
                           "defer -> open deferred",
                           "enter -> open nested=1 deferred",
                           "lock 5 -> open nested=1 deferred held=5",
                           "leave -> open deferred held=5",
                           "lose -> open deferred lost held=5",
                           "undefer -> open lost held=5",
                           "defer -> open deferred lost held=5",
                           "end -> closed"};
        // Each of these steps, run while closed, still answers a bare "closed" with no counts or
        // flags.
        QTest::newRow("outside a transaction nothing changes")
            << QStringList{"defer -> closed",
                           "lose -> closed",
                           "later ostrel_nested_1 -> closed",
                           "leave -> closed",
                           "take -> took=none closed",
                           "undefer -> closed",
                           "end -> closed"};
        // After end, a begin answers a bare "open": held keys, savepoints, nesting and deferral
        // are all gone.
        QTest::newRow("steps that ended the transaction leave nothing behind")
            << QStringList{"begin -> open",
                           "lock 1 -> open held=1",
                           "made ostrel_nested_1 -> open savepoints=1 held=1",
                           "enter -> open savepoints=1 nested=1 held=1",
                           "defer -> open savepoints=1 nested=1 deferred held=1",
                           "end -> closed",
                           "later ostrel_nested_1 -> closed",
                           "leave -> closed",
                           "begin -> open"};
    }

    // Each step is cut from its line at " -> " and the line is rebuilt from the actual answer. A
    // failing compare therefore prints the whole expected line beside the whole actual one.
    void legalSequences()
    {
        QFETCH(QStringList, sequence);
        TransactionState state;
        for (const QString &line : sequence) {
            const QString step = line.section(QStringLiteral(" -> "), 0, 0);
            QCOMPARE(step + QStringLiteral(" -> ") + apply(state, step), line);
        }
    }

    // The step marked "!" is out of balance: a debug build aborts there with
    // the assertion's text; a release build clamps it and answers as given
    // after the last step.
    void unbalancedStepFails_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("assertion");
        QTest::addColumn<QString>("clamped");
        // The same assertion text is expected by the three release rows that follow.
        const QString released = QStringLiteral(
            "ASSERT failure in TransactionState::savepointReleased: \"released a savepoint that is not open\"");
        QTest::newRow("release with none open") << QStringList{"begin", "!released a"} << released << "open";
        // Releasing a also ends b, which is newer, so the release of b finds it no longer open. A
        // release build then counts only c, giving savepoints=1.
        QTest::newRow("release of one released already")
            << QStringList{"begin", "made a", "made b", "released a", "!released b", "made c"} << released
            << "open savepoints=1";
        // "later" has already taken the savepoint out of the count, so releasing it is out of
        // balance. The name still waits for take in a release build.
        QTest::newRow("release of the one waiting for its release")
            << QStringList{"begin", "made ostrel_nested_1", "later ostrel_nested_1", "!released ostrel_nested_1",
                           "take"}
            << released << "took=ostrel_nested_1 open";
        QTest::newRow("rollback to one not open")
            << QStringList{"begin", "made a", "released a", "!rolledback a"}
            << "ASSERT failure in TransactionState::savepointRolledBack: \"rolled back to a savepoint that is not "
               "open\""
            << "open";
        QTest::newRow("leave with none entered")
            << QStringList{"begin", "enter", "leave", "!leave"}
            << "ASSERT failure in TransactionState::leaveNested: \"left a locked transaction that was not entered\""
            << "open";
        // With a newer than ostrel_nested_1, putting the older one off is out of balance. The
        // clamped answer expects both savepoints gone and the older name still handed to take.
        QTest::newRow("release put off for one older than the newest")
            << QStringList{"begin", "made ostrel_nested_1", "enter", "made a", "!later ostrel_nested_1", "take"}
            << "ASSERT failure in TransactionState::releaseLater: \"the savepoint to release later is not the "
               "newest open one\""
            << "took=ostrel_nested_1 open nested=1";
        // A release build expects the waiting name dropped, so take answers none, and both
        // savepoints counted.
        QTest::newRow("savepoint made over the one waiting for its release")
            << QStringList{"begin", "made ostrel_nested_1", "later ostrel_nested_1", "!made ostrel_nested_2", "take"}
            << "ASSERT failure in TransactionState::savepointMade: \"a savepoint made over the one waiting for its "
               "release\""
            << "took=none open savepoints=2";
    }

    void unbalancedStepFails()
    {
        QFETCH(QStringList, steps);
        QFETCH(QString, assertion);
        QFETCH(QString, clamped);
        // The child is this same binary, started again with childSteps set, so main runs runChild
        // instead of the tests.
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QLatin1String(childSteps), steps.join(QLatin1Char('\n')));
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), QStringList());
        // A timeout of -1 waits for the child however long it takes.
        QVERIFY(child.waitForFinished(-1));
        const QStringList answers =
            QString::fromUtf8(child.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        const QString err = QString::fromUtf8(child.readAllStandardError());
#ifdef QT_NO_DEBUG
        Q_UNUSED(assertion);
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        // Every step, the marked one included, printed an answer.
        QCOMPARE(answers.size(), steps.size());
        QCOMPARE(answers.last(), clamped);
        QVERIFY2(err.isEmpty(), qPrintable(err));
#else
        Q_UNUSED(clamped);
        // An assertion failure aborts the child, which QProcess reports as CrashExit. The failure
        // message carries everything the child printed.
        QVERIFY2(child.exitStatus() == QProcess::CrashExit, qPrintable(answers.join('\n') + err));
        QVERIFY2(err.contains(assertion), qPrintable(err));
        // indexOf with a regular expression matches the whole entry, so this finds the "!" step.
        // For {"begin", "!released a"} it gives 1: begin printed its answer and the marked step
        // printed none.
        QCOMPARE(answers.size(), steps.indexOf(QRegularExpression(QStringLiteral("!.*"))));
#endif
    }
};

int main(int argc, char *argv[])
{
    // Checked before any QCoreApplication exists, so the child runs its steps without the test
    // framework.
    const QByteArray steps = qgetenv(childSteps);
    // An unset or empty variable means this is the parent, which goes on to run the tests.
    if (!steps.isEmpty())
        return runChild(steps);
    QCoreApplication app(argc, argv);
    TestTransactionState test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_transaction_state.moc"
