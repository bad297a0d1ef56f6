// The text validators of the profile and device commands as one table: each
// pattern as the classic regular-expression syntax reads it, and the length.
#include <QtTest>

#include "subscriber_api/api.h"

using abon::Api;

namespace {

using Check = bool (*)(const QString &, int);

// Named pairs a table key with its validator and the length limit that table() passes as the
// second argument, so each row is checked with the same limit its command uses.
struct Named
{
    const char *name;
    Check check;
    int maxLen;  // as the commands use it
};

// Keys here are unique; find() returns the first match, so a repeated key would hide the later
// entry.
const Named validators[] = {
    {"name", &Api::checkName, 100},   {"login", &Api::checkLogin, 40},       {"mail", &Api::checkMail, 40},
    {"phone", &Api::checkPhone, 15},  {"password", &Api::checkPassword, 100}, {"note", &Api::checkNote, 200},
};

// Linear search by exact key; an unknown key returns nullptr, which table() turns into a failed
// QVERIFY rather than a crash.
const Named *find(const QString &name)
{
    for (const Named &v : validators)
        if (name == QLatin1String(v.name))
            return &v;
    return nullptr;
}

} // namespace

class TestValidators : public QObject
{
    Q_OBJECT

private slots:
    // Each row names a validator, the text to check and the expected verdict; the data tag is
    // "validator: text", so a failing row shows which input broke.
    void table_data()
    {
        QTest::addColumn<QString>("validator");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("passes");

        // The text goes through UTF-8 because addRow formats the tag with %s, so Cyrillic inputs
        // still give readable tags.
        auto row = [](const char *validator, const QString &text, bool passes) {
            QTest::addRow("%s: %s", validator, text.toUtf8().constData()) << QString::fromLatin1(validator) << text
                                                                          << passes;
        };

        // Names: \W knows Cyrillic letters; blanks, dots and single hyphens pass.
        row("name", QStringLiteral("Иван Петров"), true);
        row("name", QStringLiteral("Анна-Мария Ёлкина"), true);
        row("name", QStringLiteral("J. R. R. Tolkien"), true);
        row("name", QStringLiteral("Ivan_Petrov2"), true);
        // A doubled hyphen is refused even though the single hyphen in "Анна-Мария" passes.
        row("name", QStringLiteral("a--b"), false);
        row("name", QStringLiteral("O'Brien"), false);
        row("name", QStringLiteral("x\"y"), false);
        row("name", QStringLiteral("a;b"), false);
        row("name", QStringLiteral("$sTewt$"), false);
        row("name", QStringLiteral("a@b"), false);
        // 100 characters is the limit from the table and passes; the next row's 101 fails.
        row("name", QString(100, QLatin1Char('a')), true);
        row("name", QString(101, QLatin1Char('a')), false);
        // 100 copies of U+0416 pass, so the limit counts QString characters, not UTF-8 bytes
        // (which would be 200 here).
        row("name", QString(100, QChar(0x0416)), true);
        // A null string passes the name check, so an empty name is not refused here.
        row("name", QString(), true);

        // Logins: the range "_-@" is '@'..'_', so '-' is refused and [ \ ] ^ pass.
        row("login", QStringLiteral("ivanov"), true);
        row("login", QStringLiteral("ivan.ov@mail.ru"), true);
        row("login", QStringLiteral("ivan_ov"), true);
        row("login", QStringLiteral("a-b"), false);
        row("login", QStringLiteral("a[b]"), true);
        row("login", QStringLiteral("a\\b"), true);
        row("login", QStringLiteral("a^b"), true);
        row("login", QStringLiteral("a'b"), false);
        row("login", QStringLiteral("a b"), false);
        row("login", QStringLiteral("a%b"), false);
        row("login", QStringLiteral("иван"), false);
        // Per these three rows, a login may start with '_' but not with a digit or a dot.
        row("login", QStringLiteral("1ivan"), false);
        row("login", QStringLiteral(".ivan"), false);
        row("login", QStringLiteral("_ivan"), true);
        row("login", QString(40, QLatin1Char('a')), true);
        row("login", QString(41, QLatin1Char('a')), false);

        // Mail: found anywhere in the text.
        row("mail", QStringLiteral("ivan@example.org"), true);
        // Because the address is searched for, leading text with '$' or quotes still passes.
        row("mail", QStringLiteral("x$sTewt$a@bb.cc"), true);
        row("mail", QStringLiteral("x' OR 'a@bb.cc"), true);
        row("mail", QStringLiteral("иван@почта.рф"), false);
        row("mail", QStringLiteral("ivan@example"), false);
        row("mail", QStringLiteral("ivan@example.o"), false);
        row("mail", QStringLiteral("@example.org"), false);
        // It would log in, but no token could carry it.
        row("mail", QStringLiteral("ivan@example.org\x01"), false);
        // These rows refuse a tab, a colon and blank before the address, or a trailing U+0085,
        // although the address alone matches.
        row("mail", QStringLiteral("iv\tan@example.org"), false);
        row("mail", QStringLiteral("a:b ivan@example.org"), false);
        row("mail", QStringLiteral("ivan@example.org") + QChar(0x85), false);
        // 7 + 34 = 41 characters, one over the 40 the table gives mail.
        row("mail", QStringLiteral("a@bb.cc") + QString(34, QLatin1Char('x')), false);

        // Phone: anchored; 4 to 14 digits with separators, at most 15 characters.
        row("phone", QStringLiteral("+79123456789"), true);
        row("phone", QStringLiteral("89123456789"), true);
        // A leading blank is accepted.
        row("phone", QStringLiteral(" 79123456789"), true);
        row("phone", QStringLiteral("(912)345-67-89"), true);
        // This form has 18 characters, over the 15-character limit, though its digits alone would
        // fit.
        row("phone", QStringLiteral("+7 (912) 345-67-89"), false);
        row("phone", QStringLiteral("12"), false);
        // Three digits is one short of the four-digit minimum; the next row's "1234" is the
        // shortest that passes.
        row("phone", QStringLiteral("123"), false);
        row("phone", QStringLiteral("1234"), true);
        // Fifteen digits fits the 15-character limit but exceeds the 14-digit maximum.
        row("phone", QStringLiteral("123456789012345"), false);
        row("phone", QStringLiteral("12a45"), false);
        row("phone", QStringLiteral("1234'"), false);

        // Passwords: any character but white space.
        row("password", QStringLiteral("secret"), true);
        row("password", QStringLiteral("$sTewt$');--"), true);
        row("password", QStringLiteral("пароль"), true);
        row("password", QStringLiteral("two words"), false);
        row("password", QStringLiteral("tab\there"), false);
        row("password", QString(101, QLatin1Char('p')), false);

        // Notes: the name rule with room for 200 characters.
        row("note", QStringLiteral("Кухня, горячая"), false);
        row("note", QStringLiteral("Кухня горячая"), true);
        row("note", QString(200, QLatin1Char('n')), true);
        row("note", QString(201, QLatin1Char('n')), false);
        row("note", QStringLiteral("a--b"), false);
        row("note", QStringLiteral("$sdfg$"), false);
    }
    // Looks the validator up by key, stops if it is unknown, then calls it with the table's
    // length.
    void table()
    {
        QFETCH(QString, validator);
        QFETCH(QString, text);
        QFETCH(bool, passes);
        const Named *v = find(validator);
        QVERIFY(v);
        QCOMPARE(v->check(text, v->maxLen), passes);
    }

    // Ids of the requests are signed 32-bit numbers of 0 or more.
    void readId_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("code");
        QTest::addColumn<qint64>("id");  // when it is read
        // The same 145 is passed to readId() in readId(), so empty and null text must return the
        // code the caller supplies; every other failure expects 177.
        const int missing = 145;
        QTest::newRow("empty") << "" << missing << qint64(-1);
        QTest::newRow("null") << QString() << missing << qint64(-1);
        QTest::newRow("zero") << "0" << 0 << qint64(0);
        QTest::newRow("decimal") << "42" << 0 << qint64(42);
        // Blanks around the number are accepted, and the 0x prefix is read as base 16 (0x10 gives
        // 16).
        QTest::newRow("blanks around") << " 42 " << 0 << qint64(42);
        QTest::newRow("hex") << "0x10" << 0 << qint64(16);
        QTest::newRow("largest") << "2147483647" << 0 << qint64(2147483647);
        // 2147483648 is one more than the largest signed 32-bit value, so it is refused though a
        // qint64 could hold it.
        QTest::newRow("one past the largest") << "2147483648" << 177 << qint64(-1);
        QTest::newRow("hex past the largest") << "0x80000000" << 177 << qint64(-1);
        QTest::newRow("64-bit") << "9223372036854775807" << 177 << qint64(-1);
        QTest::newRow("negative") << "-5" << 177 << qint64(-1);
        QTest::newRow("word") << "abc" << 177 << qint64(-1);
        QTest::newRow("fraction") << "1.5" << 177 << qint64(-1);
        QTest::newRow("number and text") << "12abc" << 177 << qint64(-1);
    }
    void readId()
    {
        QFETCH(QString, text);
        QFETCH(int, code);
        QFETCH(qint64, id);
        // got starts at -1 and is compared only when the code is 0, so the id column of failing
        // rows is never checked.
        qint64 got = -1;
        QCOMPARE(int(Api::readId(text, 145, got)), code);
        if (code == 0)
            QCOMPARE(got, id);
    }
};

QTEST_GUILESS_MAIN(TestValidators)
#include "tst_validators.moc"
