// Tokens that decrypt but were never made by the server: crafted texts under
// the real key, random hex and guest tokens under other keys, refused by the
// token step itself (in process, many) and by the built subscriber program
// (a sample), while real tokens still open their commands; and an "Auth" of
// blanks only.
#include <QtTest>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <memory>

#include <sys/stat.h>

#include "common/subscriber_env.h"
#include "common/testdb.h"
#include "common/testfiles.h"
#include "foundation/crypto.h"
#include "metering/ostrel_errors.h"
#include "server/http_ostrel_server.h"

using Answer = SubscriberAnswer;
using ostrel::HttpOstrelServer;

namespace {

// The password hashes in tokens (functions: the test's texts are statics of another unit).
QString hashOf(const QString &password)
{
    return velk::Crypto::md5(password);
}

// The token of a plain text under `key`.
QString tokenOf(const QString &plain, const QString &key = SubscriberCgi::key)
{
    QString t;
    HttpOstrelServer::encryptToken(plain, key, t);
    return t;
}

// Whether the token step once took this token: any decrypted text with a
// login, ":" and 32 characters after it.
bool formerlyTaken(const QString &token)
{
    QString text;
    if (!HttpOstrelServer::decryptToken(token, SubscriberCgi::key, text))
        return false;
    const int colon = text.indexOf(QLatin1Char(':'));
    return colon > 0 && text.size() - colon - 1 == 32;
}

// `count` texts of `digits` lower-case hex digits from a fixed seed.
QStringList randomHex(quint32 seed, int count, int digits)
{
    QRandomGenerator gen(seed);
    QStringList out;
    for (int i = 0; i < count; ++i) {
        QString s;
        for (int k = 0; k < digits; ++k)
            s += QLatin1Char("0123456789abcdef"[gen.bounded(16)]);
        out << s;
    }
    return out;
}

} // namespace

class TestTokenForms : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    SubscriberCgi cgi;
    std::unique_ptr<HttpOstrelServer> frame;  // the token step in process, under the same key

    Answer ask(const QString &cmd, const QString &token) const
    {
        return cgi.ask("main", Params{{"CMD", cmd}, {"Auth", token}});
    }

    // The token step's code for a token of a command that needs no caller check.
    quint16 parse(const QString &token)
    {
        frame->requestPost = {{"CMD", "Get_ManufTable"}, {"Auth", token}};
        return frame->parseUserAuth();
    }

    // None of `tokens` opens a command, in process; those the former rule took
    // and the first `sample` others are sent through the program too.
    void noneOpens(const QStringList &tokens, int sample, int *formerly)
    {
        int sent = 0;
        for (const QString &t : tokens) {
            const quint16 code = parse(t);
            QVERIFY2(code == ostrel::ErrBadDecrypted || code == ostrel::ErrBadAuthData, qPrintable(t));
            const bool before = formerlyTaken(t);
            *formerly += before ? 1 : 0;
            if (!before && sent >= sample)
                continue;
            ++sent;
            const Answer a = ask("Get_ManufTable", t);
            QVERIFY2(a.finished, a.raw.constData());
            QCOMPARE(a.code(), int(code));
        }
    }

private slots:
    void initTestCase()
    {
        QVERIFY(TestDb::available());
        QVERIFY(dir.isValid());
        QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);
        const QString db = SeedRows::database("tokens", [](QSqlDatabase d) {
            return SeedRows::abonent(d, "ivanov") > 0;
        });
        QVERIFY(!db.isEmpty());
        QVERIFY(cgi.makeLayout(dir.path(), "main", db));
        QVERIFY(TestFiles::write(dir.path() + "/frame/cnf/server.cnf",
                                 "[ostrel]\nlog=false\nkey=" + SubscriberCgi::key.toUtf8() + "\n"));
        frame.reset(new HttpOstrelServer(dir.path() + "/frame", nullptr));
        QCOMPARE(frame->settings.key, SubscriberCgi::key);
    }

    void cleanupTestCase() { frame.reset(); }

    // Texts encrypted under the server's key: only a login without control
    // characters, ":" and 32 lower-case hex digits is a token.
    void craftedTexts_data()
    {
        QTest::addColumn<QString>("plain");
        QTest::addColumn<int>("code");     // of the token step, and of a command without a caller check
        QTest::addColumn<int>("caller");   // of a command with the caller check

        const QString hash = hashOf(SubscriberCgi::password);
        const QString guestHash = hashOf("guest");
        QTest::newRow("real token") << "ivanov:" + hash << 0 << 0;
        QTest::newRow("guest token") << "guest:" + guestHash << 0 << 139;
        QTest::newRow("login of blanks, letters and Cyrillic") << QString::fromUtf8("Иван Петров@почта.рф:") + hash
                                                               << 0 << 139;
        QTest::newRow("32 non-hex letters") << "ivanov:" + QString(32, 'z') << 135 << 135;
        QTest::newRow("32 letters past f") << "ivanov:ghijklmnopqrstuvwxyzghijklmnopqr" << 135 << 135;
        QTest::newRow("32 Cyrillic letters") << "ivanov:" + QString(32, QChar(0x0430)) << 135 << 135;
        QTest::newRow("32 full-width digits") << "ivanov:" + QString(32, QChar(0xFF10)) << 135 << 135;
        QTest::newRow("login of control characters") << QString::fromLatin1("\x01\x02\x03:") + hash << 135 << 135;
        QTest::newRow("tab in the login") << "iva\tnov:" + hash << 135 << 135;
        QTest::newRow("DEL in the login") << "ivanov\x7f:" + hash << 135 << 135;
        QTest::newRow("C1 control in the login") << "ivanov" + QString(QChar(0x0085)) + ":" + hash << 135 << 135;
        QTest::newRow("NUL in the login") << "iva" + QString(QChar(0)) + "nov:" + hash << 135 << 135;
        QTest::newRow("capitals in the hash") << "ivanov:" + hash.toUpper() << 135 << 135;
        QTest::newRow("one capital in the hash") << "ivanov:" + hash.left(1) + hash.mid(1, 1).toUpper() + hash.mid(2) << 135 << 135;
        QTest::newRow("a blank in the hash") << "ivanov:" + hash.left(15) + " " + hash.mid(16) << 135 << 135;
        QTest::newRow("a blank added in the hash") << "ivanov:" + hash.left(16) + " " + hash.mid(16) << 135 << 135;
        QTest::newRow("a colon in the hash") << "ivanov:" + hash.left(15) + ":" + hash.mid(16) << 135 << 135;
        QTest::newRow("31 hex digits") << "ivanov:" + hash.left(31) << 135 << 135;
        QTest::newRow("33 hex digits") << "ivanov:" + hash + "0" << 135 << 135;
        QTest::newRow("empty login") << ":" + hash << 135 << 135;
        QTest::newRow("no colon") << "ivanov" + hash << 135 << 135;
    }
    void craftedTexts()
    {
        QFETCH(QString, plain);
        QFETCH(int, code);
        QFETCH(int, caller);
        const QString token = tokenOf(plain);
        QVERIFY(!token.isEmpty());
        QCOMPARE(int(parse(token)), code);
        const Answer manuf = ask("Get_ManufTable", token);
        QVERIFY2(manuf.finished, manuf.raw.constData());
        QCOMPARE(manuf.code(), code);
        QCOMPARE(ask("Get_Objects", token).code(), caller);
        // The token's hex in capitals is the same token.
        QCOMPARE(ask("Get_ManufTable", token.toUpper()).code(), code);
    }

    // An "Auth" of blanks only is there and trims to no hex digit at all: it
    // cannot be decrypted (134), in every form a request takes, also for
    // Get_AbonentData without "Login". An empty one is no "Auth" (136, 284).
    void blankAuth_data()
    {
        QTest::addColumn<QString>("cmd");
        QTest::addColumn<QString>("auth");
        QTest::addColumn<int>("code");
        const QList<QPair<const char *, QString>> blanks{
            {"a blank", " "}, {"blanks", "   "}, {"a tab", "\t"}, {"NBSP and U+3000", QString(QChar(0x00A0)) + QChar(0x3000)}};
        for (const char *cmd : {"Get_Objects", "Get_ManufTable", "Get_AbonentData"}) {
            for (const auto &b : blanks)
                QTest::addRow("%s, %s", cmd, b.first) << QString::fromLatin1(cmd) << b.second << 134;
            QTest::addRow("%s, empty", cmd) << QString::fromLatin1(cmd) << QString()
                                            << (QByteArray(cmd) == "Get_AbonentData" ? 284 : 136);
        }
    }
    void blankAuth()
    {
        QFETCH(QString, cmd);
        QFETCH(QString, auth);
        QFETCH(int, code);
        const Params request{{"CMD", cmd}, {"Auth", auth}};
        for (BodyForm form : {BodyForm::Url, BodyForm::Json, BodyForm::Multipart}) {
            const Answer a = cgi.ask("main", request, form);
            QVERIFY2(a.finished, a.raw.constData());
            QCOMPARE(a.code(), code);
        }
        QCOMPARE(cgi.askGet("main", request).code(), code);
    }

    // Random hex of three blocks decrypts to bytes that once passed now and
    // then; none is a token now.
    void randomHexRefused()
    {
        const QStringList tokens = randomHex(20261213, 4000, 96);
        int formerly = 0;
        noneOpens(tokens, 12, &formerly);
        // The run holds texts the former rule took: it is a test of the rule.
        QVERIFY2(formerly > 0, "no random text passed the former rule");
        qInfo("%d of %d random tokens passed the former rule", formerly, int(tokens.size()));
    }

    // The guest's token under other keys decrypts, under this key, to other bytes.
    void otherKeysRefused()
    {
        const QString guestHash = hashOf("guest");
        QStringList tokens;
        for (const QString &key : {QStringLiteral("another"), QStringLiteral("Dravik"), QStringLiteral("dravik "),
                                   QStringLiteral(" "), QString::fromUtf8("ключ")})
            tokens << tokenOf("guest:" + guestHash, key);
        for (int i = 0; i < 3000; ++i)
            tokens << tokenOf("guest:" + guestHash, QStringLiteral("key%1").arg(i));
        int formerly = 0;
        noneOpens(tokens, 12, &formerly);
        QVERIFY2(formerly > 0, "no token under another key passed the former rule");
        qInfo("%d of %d tokens under other keys passed the former rule", formerly, int(tokens.size()));
        // The same token under the server's key still opens.
        QCOMPARE(ask("Get_ManufTable", tokenOf("guest:" + guestHash)).code(), 0);
    }
};

QTEST_GUILESS_MAIN(TestTokenForms)
#include "tst_token_forms.moc"
