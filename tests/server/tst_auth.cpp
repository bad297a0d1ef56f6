// The authentication token through the frame's token functions, checked
// against vectors made with an independent AES-128 implementation, and the
// root user rule.
#include <QtTest>
#include <QTemporaryDir>

#include "foundation/crypto.h"
#include "server/http_ostrel_server.h"

using ostrel::HttpOstrelServer;

// Runs the token functions as static members with no server process; only rootUser builds a
// HttpOstrelServer, over a temporary directory whose cnf/server.cnf is written first.
class TestAuth : public QObject
{
    Q_OBJECT

private slots:
    // Encrypted, decrypted back, and decrypted from upper-case hex.
    void tokenVectors_data()
    {
        // The token is lower-case hex with 32 digits for each 16-byte block, so the 39-byte first
        // row ("ivanov:" is 7 bytes plus the 32-byte hash) fills three blocks and gives 96 digits.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("token");

        const QString secret = "5eb65d433a752f20d1da4eb86c784c8a";  // MD5 of "secret"
        QTest::newRow("login and hash, 39 bytes in three blocks")
            << "ivanov:" + secret << "dravik"
            << "311abdf9bdfe2ed61e2b349f25efa8943a27e799debe73ee4335ac27a5de3c094d3c7c421c857fcd53fd7771cc313819";
        QTest::newRow("16 bytes, no padding block") << "abcdefghijklmnop" << "dravik"
                                                     << "1226235e6803924bb9ecc9bba719195b";
        QTest::newRow("short text in one block") << "ivanov" << "dravik" << "96893ce93bece5d0bf0ac2180fd87076";
        // Lengths count UTF-8 bytes, not characters: the 13-character prefix takes 23 bytes, plus
        // 32 for the hash makes 55, which is four blocks and 128 hex digits.
        QTest::newRow("UTF-8 text and key")
            << QString::fromUtf8("абв@почта.рф:") + secret << QString::fromUtf8("ключ")
            << "57eb6e0d322a561e13d550285740f6fa91514a2a1b04d938f5a124b7f7bfe608"
               "63c6bc4e4155048e3a7eb70013ccbc6efa3edc5632948380caaf041db0843dc1";
        QTest::newRow("quotes and comment marks")
            << "x') OR 1=1 --:" + secret << "dravik"
            << "e841e956371dc06255ef49b67a6debecf34c1570e9266936a03dccf9f24cafa79aa7eb2d2ed53d019ed99664c202b6ba";
        // This row and rootUser_data use the same root hash, and tst_checks.cpp reuses this token
        // as rootToken.
        QTest::newRow("root")
            << "root:5e1f0c9a7b3d2e8f4a6c1b0d9e7f3a25" << "dravik"
            << "f4e92a442ef8251d71903c6e122a071ce4611897a094de9bb7c8c9f87038c970f650717f75a9e2023e6f957a6cf6de2d";
    }
    void tokenVectors()
    {
        QFETCH(QString, text);
        QFETCH(QString, key);
        QFETCH(QString, token);
        QString out;
        // The error text is preset so the test shows that success leaves it unwritten.
        QString error = "untouched";
        QVERIFY(HttpOstrelServer::encryptToken(text, key, out, &error));
        // An exact comparison also pins down the lower-case output.
        QCOMPARE(out, token);
        QCOMPARE(error, QString("untouched"));
        QString back;
        QVERIFY(HttpOstrelServer::decryptToken(token, key, back, &error));
        QCOMPARE(back, text);
        QString upper;
        // Upper-case hex decrypts to the same text, and the error argument may be left out.
        QVERIFY(HttpOstrelServer::decryptToken(token.toUpper(), key, upper));
        QCOMPARE(upper, text);
        // The token's own separators or line breaks are skipped, not refused.
        QString split;
        // The break goes in after the first block's 32 digits.
        QVERIFY(HttpOstrelServer::decryptToken(token.left(32) + "\r\n" + token.mid(32), key, split));
        QCOMPARE(split, text);
    }

    // The password hash in a token is the MD5 of the trimmed UTF-8 password.
    void passwordHash()
    {
        // Both results are 32 lower-case hex digits, the form the token rows put after the colon.
        QCOMPARE(velk::Crypto::md5("secret"), QString("5eb65d433a752f20d1da4eb86c784c8a"));
        QCOMPARE(velk::Crypto::md5(QString::fromUtf8("пароль")), QString("e242f36f4f95f12966da8fa2efd59992"));
    }

    // Refusals keep the output and give the cipher's text.
    void tokenRefused_data()
    {
        // The encrypt column picks the function that the row calls, and error is the exact text
        // that function must write.
        QTest::addColumn<bool>("encrypt");
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("error");

        const QString noData = QString::fromUtf8("Нет входящих данных.");
        const QString badLength = QString::fromUtf8("Неверная длина входящих данных.");
        const QString noKey = QString::fromUtf8("Не указан ключ шифрования.");
        const QString token = "1226235e6803924bb9ecc9bba719195b";
        QTest::newRow("encrypt empty text") << true << "" << "dravik" << noData;
        // With both text and key empty the empty-data text comes back, so the text is checked
        // before the key.
        QTest::newRow("encrypt empty text, empty key: data first") << true << "" << "" << noData;
        QTest::newRow("encrypt with empty key") << true << "ivanov" << "" << noKey;
        QTest::newRow("decrypt with empty key") << false << token << "" << noKey;
        // Empty input, blanks and letters that are not hex digits all leave zero bytes, which is
        // refused as a wrong length rather than as missing data.
        QTest::newRow("decrypt empty") << false << "" << "dravik" << badLength;
        QTest::newRow("decrypt blanks") << false << "   " << "dravik" << badLength;
        QTest::newRow("decrypt no hex digits") << false << "xyz" << "dravik" << badLength;
        // 30 digits give 15 bytes and 34 give 17, and neither is a whole number of 16-byte blocks.
        QTest::newRow("decrypt 15 bytes") << false << token.left(30) << "dravik" << badLength;
        QTest::newRow("decrypt 17 bytes") << false << token + "00" << "dravik" << badLength;
        // Decryption also checks its input before the key: a wrong length wins over an empty key.
        QTest::newRow("decrypt wrong length, empty key: length first") << false << token.left(30) << "" << badLength;
    }
    void tokenRefused()
    {
        QFETCH(bool, encrypt);
        QFETCH(QString, in);
        QFETCH(QString, key);
        QFETCH(QString, error);
        // The output is preset so a refusal can be shown to leave it unchanged.
        QString out = "kept";
        QString got;
        const bool ok = encrypt ? HttpOstrelServer::encryptToken(in, key, out, &got)
                                : HttpOstrelServer::decryptToken(in, key, out, &got);
        QVERIFY(!ok);
        QCOMPARE(got, error);
        QCOMPARE(out, QString("kept"));
    }

    // A key of one blank is a key.
    void blankKey()
    {
        QString token;
        // A 6-byte text under a one-blank key gives a single block of 32 digits.
        QVERIFY(HttpOstrelServer::encryptToken("ivanov", " ", token));
        QCOMPARE(token.size(), 32);
        QString back;
        QVERIFY(HttpOstrelServer::decryptToken(token, " ", back));
        QCOMPARE(back, QString("ivanov"));
        QString other;
        // Under another key the token still decrypts without refusal, only to different text; the
        // call reports no failure for a wrong key.
        QVERIFY(HttpOstrelServer::decryptToken(token, "dravik", other));
        QVERIFY(other != "ivanov");
    }

    void rootUser_data()
    {
        // rootLogin goes into the config file, while login and hash are set straight on the
        // frame's user.
        QTest::addColumn<QString>("rootLogin");
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("hash");
        QTest::addColumn<bool>("root");
        const QString rootHash = "5e1f0c9a7b3d2e8f4a6c1b0d9e7f3a25";
        // Only the row where the login matches root_login in exact case and the hash matches
        // rootHash in lower case gives true; an empty root_login never makes a root user.
        QTest::newRow("no root login, empty login") << "" << "" << rootHash << false;
        QTest::newRow("no root login") << "" << "root" << rootHash << false;
        QTest::newRow("root") << "root" << "root" << rootHash << true;
        QTest::newRow("login in other case") << "root" << "Root" << rootHash << false;
        // The hash comparison is case-sensitive, so the upper-case form of the same hash is
        // refused.
        QTest::newRow("hash in upper case") << "root" << "root" << rootHash.toUpper() << false;
        QTest::newRow("other hash") << "root" << "root" << "5eb65d433a752f20d1da4eb86c784c8a" << false;
    }
    void rootUser()
    {
        QFETCH(QString, rootLogin);
        QFETCH(QString, login);
        QFETCH(QString, hash);
        QFETCH(bool, root);
        QTemporaryDir tmp;
        // The config has to exist before the frame is built, because the constructor reads
        // root_login from it, as the next check shows.
        QDir().mkpath(tmp.path() + "/cnf");
        QFile f(tmp.path() + "/cnf/server.cnf");
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(("[ostrel]\nlog=false\nroot_login=" + rootLogin + "\n").toUtf8());
        f.close();
        HttpOstrelServer frame(tmp.path(), nullptr);
        QCOMPARE(frame.settings.root_login, rootLogin);
        // The user fields are assigned after construction, so isRootUser works only from these two
        // fields and the loaded setting.
        frame.user.login = login;
        frame.user.pasHash = hash;
        QCOMPARE(frame.isRootUser(), root);
    }
};

// Runs under a QCoreApplication, so no GUI is needed.
QTEST_GUILESS_MAIN(TestAuth)
#include "tst_auth.moc"
