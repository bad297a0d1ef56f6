// The rules of what a debug log shows of a request (velk::LogMask) and the
// guard that masks a request's secrets in every line (velk::SecretSet).
#include <QtTest>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include "common/builders.h"
#include "foundation/crypto.h"
#include "foundation/log_mask.h"

using velk::LogMask;
using velk::SecretSet;

namespace {

// Builds the placeholder that a masked raw text or value becomes, which keeps only its character
// count. For example, hidden(18) stands for "lang=ru, Auth=0a1b": 4+1+2+1+1+4+1+4 = 18 characters.
QString hidden(int size)
{
    return QStringLiteral("<не показано, %1 симв.>").arg(size);
}

// `text` percent-encoded `times` times over ("P" twice: "%2550").
QString encoded(const QString &text, int times)
{
    // Each round percent-encodes the previous result. The first round also forces "P" into the
    // encoded set, because a text made only of unreserved letters would otherwise never change.
    // Later rounds pass no extras, so only '%' grows: "Pass" becomes "%50ass", then "%2550ass".
    QString out = text;
    for (int i = 0; i < times; ++i)
        out = QString::fromLatin1(QUrl::toPercentEncoding(out, QByteArray(), out == text ? "P" : QByteArray()));
    return out;
}

QJsonValue json(const QByteArray &text)
{
    // An invalid or non-object text gives an empty object here. A row with broken JSON would
    // therefore compare as {} rather than fail to parse.
    return QJsonDocument::fromJson(text).object();
}

} // namespace

// Each data-driven check pairs a _data slot that adds columns and rows with a slot of the same
// name that QFETCHes them. QtTest runs the body once per row.
class TestLogMask : public QObject
{
    Q_OBJECT

private slots:
    // Rows give a name, whether isPlainName accepts it, and whether isSecretName flags it. Blanks
    // at the ends are accepted, while a blank inside, '%', NUL, non-ASCII, JSON, empty text and
    // more than 64 characters are not. In each row whose name is not plain, secret is also true.
    void names_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("plain");
        QTest::addColumn<bool>("secret");
        QTest::newRow("letters") << "CMD" << true << false;
        QTest::newRow("marks") << "a-b.c[]_1" << true << false;
        QTest::newRow("blanks around") << " id " << true << false;
        QTest::newRow("Password") << "Password" << true << true;
        // The secret word is matched anywhere inside the name and in any letter case.
        QTest::newRow("inside a name, any case") << "myPASSwordX" << true << true;
        QTest::newRow("pwd") << "new_pwd" << true << true;
        QTest::newRow("token") << "AccessToken" << true << true;
        QTest::newRow("Auth") << "Auth" << true << true;
        QTest::newRow("secret") << "clientSecret" << true << true;
        QTest::newRow("an escape is no plain name") << "p%61ssword" << false << true;
        QTest::newRow("a blank inside") << "my name" << false << true;
        // The 64- and 65-letter rows fix the length limit of a plain name at exactly 64.
        QTest::newRow("64 letters") << QString(64, QLatin1Char('n')) << true << false;
        QTest::newRow("65 letters") << QString(65, QLatin1Char('n')) << false << true;
        QTest::newRow("a NUL") << QString::fromLatin1("a\0b", 3) << false << true;
        QTest::newRow("Cyrillic") << QString::fromUtf8("имя") << false << true;
        QTest::newRow("JSON") << "{\"a\":1}" << false << true;
        QTest::newRow("empty") << "" << false << true;
    }
    // Both predicates are checked on the same name, so one row states how a name is read and
    // whether it counts as secret.
    void names()
    {
        QFETCH(QString, name);
        QFETCH(bool, plain);
        QFETCH(bool, secret);
        QCOMPARE(LogMask::isPlainName(name), plain);
        QCOMPARE(LogMask::isSecretName(name), secret);
    }

    // A raw text is shown whole only when it holds no secret word, as it
    // stands or unescaped; no separator matters.
    void rawTexts_data()
    {
        // When shown is true, rawText must return the text unchanged. Otherwise it must return
        // hidden() of the text's length.
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("shown");
        QTest::newRow("plain") << "text/html;q=0.9" << true;
        QTest::newRow("a URI without a secret word") << "/subscriber_api?CMD=Get_Objects&n=1" << true;
        // Only secret words are looked for, not secret-looking values, so a value under names like
        // sid or X-Api-Key passes whole.
        QTest::newRow("a secret value under another name") << "sid=Kq7Zr4Vw; X-Api-Key=Kq7Zr4Vw" << true;
        QTest::newRow("';' between parameters") << "CMD=Get_AbonentData;Login=a@example.org;Password=Kq7" << false;
        // These rows place the word after a second '=', after a comma, inside a value and in a URL
        // with ';'. No separator stops the search.
        QTest::newRow("a second '='") << "CMD=Get_Objects&x=Auth=0a1b" << false;
        QTest::newRow("after a comma") << "lang=ru, Auth=0a1b" << false;
        QTest::newRow("in a value") << "sess=Auth=0a1b" << false;
        QTest::newRow("a Referer") << "http://app/page?x=1;Auth=0a1b" << false;
        QTest::newRow("upper case") << "X=PWD" << false;
        QTest::newRow("JSON") << "{\"secret\":\"s3cr3t\"}" << false;
        QTest::newRow("escaped once") << "p%61ssword=x" << false;
        // encoded("Pass", 2) is "%2550ass", so the reader must unescape twice before "Pass"
        // appears.
        QTest::newRow("escaped twice") << encoded("Pass", 2) + "=x" << false;
        QTest::newRow("escaped five times") << encoded("Pass", 5) + "=x" << false;
        // More rounds than the reader ever decodes: not a name it reads.
        QTest::newRow("escaped six times") << encoded("Pass", 6) + "=x" << true;
        // An escaped NUL ahead of the word does not end the text that is searched.
        QTest::newRow("after an escaped NUL") << "%00P%61ssword=x" << false;
        // '+' is decoded as a blank, which splits "pa ss" so no secret word remains. The same
        // holds for the blank in "to ken".
        QTest::newRow("'+' is a blank") << "pa+ss=x" << true;
        QTest::newRow("a word cut by a blank") << "to ken=x" << true;
        QTest::newRow("a JSON escape") << "{\"n\":\"ru, \\u0041uth=0a1b\"}" << false;
    }
    // The two calls must agree: a text is masked exactly when mayHoldSecret reports it.
    void rawTexts()
    {
        QFETCH(QString, text);
        QFETCH(bool, shown);
        QCOMPARE(LogMask::rawText(text), shown ? text : hidden(text.size()));
        QCOMPARE(LogMask::mayHoldSecret(text), !shown);
    }

    // A header value comes out one of three ways. A secret or non-plain name gives the fixed mask
    // whatever the value. Cookie, query string, URI and an echoed Origin are raw texts that go
    // through the raw-text rule. Other values are shown.
    void headers_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("shown");
        QTest::newRow("a secret name") << "HTTP_AUTHORIZATION" << "Bearer 0a1b" << "********";
        // The secret word is still found after the HTTP_ prefix.
        QTest::newRow("a secret name after HTTP_") << "HTTP_X_TOKEN" << "0a1b" << "********";
        // A blank inside the name makes it non-plain, so the value is masked as if the name were
        // secret.
        QTest::newRow("no plain name") << "HTTP_X DATA" << "1" << "********";
        QTest::newRow("a cookie with a secret word") << "HTTP_COOKIE" << "lang=ru, Auth=0a1b" << hidden(18);
        // "x=1;pwd=2" is 9 characters, so it is hidden as 9.
        QTest::newRow("a query string") << "QUERY_STRING" << "x=1;pwd=2" << hidden(9);
        QTest::newRow("an answer's echo of Origin") << "Access-Control-Allow-Origin" << "http://a/?Auth=0a1b"
                                                    << hidden(19);
        QTest::newRow("a URI as it is") << "REQUEST_URI" << "/api?x=1&y=2" << "/api?x=1&y=2";
        // Not recognised: a secret under a name without a secret word.
        QTest::newRow("an API key") << "HTTP_X_API_KEY" << "0a1b2c3d" << "0a1b2c3d";
    }
    void headers()
    {
        QFETCH(QString, name);
        QFETCH(QString, value);
        QFETCH(QString, shown);
        QCOMPARE(LogMask::headerValue(name, value), shown);
    }

    // The output is the title line, then one line per parameter as name, separator and value in
    // QMap key order ("CMD" < "Password" < "n"). A secret name's value becomes the mask. If any
    // name is not plain, a single line with the title and the parameter count replaces every line.
    // An empty map leaves only the title.
    void parameterLines_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("plain names") << QStringList{"CMD", "Password", "n"}
                                     << QStringList{"T:", "CMD = v0", "Password = ********", "n = v2"};
        QTest::newRow("a name that is no plain name")
            << QStringList{"CMD", "{\"a\":1}"}
            << QStringList{"T: 2, не показаны (не все имена - простые имена параметров)."};
        QTest::newRow("none") << QStringList() << QStringList{"T:"};
    }
    // Each value is "v" plus the name's index in the row. The index stays readable in the output
    // even though the QMap reorders by key.
    void parameterLines()
    {
        QFETCH(QStringList, names);
        QFETCH(QStringList, lines);
        QMap<QString, QString> params;
        for (int i = 0; i < names.size(); ++i)
            params.insert(names.at(i), QStringLiteral("v%1").arg(i));
        QCOMPARE(LogMask::parameterLines(QStringLiteral("T:"), params, QStringLiteral(" = ")), lines);
    }

    // A value of a plain name that holds a secret word (the rest of a text cut
    // at separators the parser does not use) is shown by its length.
    void valuesWithSecretWords_data()
    {
        // "ru, Auth=0a1b2c3d" is 17 characters. "x%3Bp%61ss%3Dq" is 14 characters and reads as
        // "x;pass=q" once unescaped.
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain") << QStringLiteral("ru") << QStringLiteral("ru");
        QTest::newRow("a token after a comma") << QStringLiteral("ru, Auth=0a1b2c3d")
                                              << QStringLiteral("<не показано, 17 симв.>");
        QTest::newRow("escaped") << QStringLiteral("x%3Bp%61ss%3Dq") << QStringLiteral("<не показано, 14 симв.>");
    }
    // The same value goes through three paths. parameterLines and maskRequestJson hide it by
    // length, and maskRequestJson leaves the number beside it as it is. maskJson, used for
    // answers, keeps it whole because "lang" is not a secret key.
    void valuesWithSecretWords()
    {
        QFETCH(QString, value);
        QFETCH(QString, shown);
        const QMap<QString, QString> params{{QStringLiteral("lang"), value}};
        QCOMPARE(LogMask::parameterLines(QStringLiteral("T:"), params, QStringLiteral(" = ")),
                 (QStringList{QStringLiteral("T:"), QStringLiteral("lang = ") + shown}));
        const QJsonObject sent{{QStringLiteral("lang"), value}, {QStringLiteral("n"), 1}};
        const QJsonObject expected{{QStringLiteral("lang"), shown}, {QStringLiteral("n"), 1}};
        QCOMPARE(LogMask::maskRequestJson(sent), QJsonValue(expected));
        // What an answer holds is its own: only secret keys are masked there.
        QCOMPARE(LogMask::maskJson(sent), QJsonValue(sent));
    }

    // Secret keys at any depth: their values masked, counted and reported
    // as a request parameter reads them.
    void jsonKeys_data()
    {
        // Rows give the JSON text, its masked form, the number of keys at every depth and the
        // values taken as secrets. In the "deep" row the keys u, pwd, Auth, t, n and f make 6.
        // Auth's whole object becomes one mask, but its string and number leaves are still
        // collected.
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("masked");
        QTest::addColumn<int>("keys");
        QTest::addColumn<QStringList>("secrets");
        QTest::newRow("no secret") << QByteArray("{\"CMD\":\"x\",\"n\":{\"a\":[1,{\"b\":2}]}}")
                                   << QByteArray("{\"CMD\":\"x\",\"n\":{\"a\":[1,{\"b\":2}]}}") << 4 << QStringList();
        QTest::newRow("at the top") << QByteArray("{\"Password\":\"Kq7Zr4Vw\",\"n\":1}")
                                    << QByteArray("{\"Password\":\"********\",\"n\":1}") << 2
                                    << QStringList{"Kq7Zr4Vw"};
        QTest::newRow("deep, in an array")
            << QByteArray("{\"u\":[{\"pwd\":\"a1b2c3\"},{\"Auth\":{\"t\":\"0a1b\",\"n\":123456,\"f\":true}}]}")
            << QByteArray("{\"u\":[{\"pwd\":\"********\"},{\"Auth\":\"********\"}]}") << 6
            << QStringList{"a1b2c3", "123456", "0a1b"};
        // A number under a secret key is reported as its text: 1e3 gives "1000".
        QTest::newRow("a password's number") << QByteArray("{\"Password\":1e3}")
                                             << QByteArray("{\"Password\":\"********\"}") << 1
                                             << QStringList{"1000"};
        // A key that is not a plain name is treated as secret, and its value is masked.
        QTest::newRow("a key that is no plain name") << QByteArray("{\"my key\":\"a1b2\"}")
                                                     << QByteArray("{\"my key\":\"********\"}") << 1
                                                     << QStringList{"a1b2"};
    }
    // jsonSecrets promises no order, so both lists are sorted before comparing. The same secrets
    // must then come from the QMap overload, fed with the top-level members of the object.
    void jsonKeys()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, masked);
        QFETCH(int, keys);
        QFETCH(QStringList, secrets);
        const QJsonValue value = json(text);
        QCOMPARE(LogMask::maskJson(value), json(masked));
        QCOMPARE(LogMask::jsonKeyCount(value), keys);
        QStringList found = LogMask::jsonSecrets(value);
        found.sort();
        secrets.sort();
        QCOMPARE(found, secrets);
        QMap<QString, QJsonValue> object;
        const QJsonObject o = value.toObject();
        for (auto it = o.constBegin(); it != o.constEnd(); ++it)
            object.insert(it.key(), it.value());
        found = LogMask::jsonSecrets(object);
        found.sort();
        QCOMPARE(found, secrets);
    }

    // What the guard leaves of a line, for the secrets added.
    void secretSet_data()
    {
        // Rows give the secrets added to a fresh set, a line, and what masked() must leave. The
        // mask is always eight stars, whatever the length it covers.
        QTest::addColumn<QStringList>("secrets");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("masked");
        const QString pw = QStringLiteral("Kq7Zr4Vw");
        const QString md5 = velk::Crypto::md5(pw);
        const QString longSecret = QString(40, QLatin1Char('x')) + QString(60, QLatin1Char('y'));
        QTest::newRow("none") << QStringList() << "a Kq7Zr4Vw b" << "a Kq7Zr4Vw b";
        QTest::newRow("the value") << QStringList{pw} << "x=Kq7Zr4Vw;y" << "x=********;y";
        // ASCII letters match in either case. Non-ASCII letters, in the row further down, match
        // only as added.
        QTest::newRow("ASCII letters in any case") << QStringList{pw} << "KQ7ZR4VW kq7zr4vw" << "******** ********";
        QTest::newRow("each occurrence") << QStringList{pw} << "Kq7Zr4Vw, Kq7Zr4Vw" << "********, ********";
        // Adjacent or overlapping matches merge into one masked run, which becomes one mask.
        QTest::newRow("runs that meet make one") << QStringList{pw} << "Kq7Zr4VwKq7Zr4Vw." << "********.";
        QTest::newRow("its MD5") << QStringList{pw} << "h=" + md5 + " H=" + md5.toUpper() << "h=******** H=********";
        // In a dump the secret's bytes are written as spaced hex pairs. Those pairs become one
        // mask, and the bytes around them stay.
        QTest::newRow("its hex as the dump writes it")
            << QStringList{pw} << "БЛОК 00 = 7B 4B 71 37 5A 72 34 56 77 7D [10 Б]" << "БЛОК 00 = 7B ******** 7D [10 Б]";
        QTest::newRow("its plain hex") << QStringList{pw} << "4b71375a72345677 4B71375A72345677" << "******** ********";
        QTest::newRow("its MD5's hex, in either case")
            << QStringList{pw}
            << QString::fromLatin1(md5.toLatin1().toHex(' ')) + " " + QString::fromLatin1(md5.toUpper().toLatin1().toHex())
            << "******** ********";
        // A secret added with blanks around it is trimmed. Both the trimmed value and the MD5 of
        // the trimmed value are then looked for.
        QTest::newRow("trimmed, and the MD5 of that")
            << QStringList{" " + pw + " "} << pw + "|" + md5 << "********|********";
        QTest::newRow("overlapping secrets") << QStringList{"abcdef", "defghi"} << "-abcdefghi-" << "-********-";
        QTest::newRow("one inside another") << QStringList{"abcdefgh", "cdef"} << "abcdefgh cdef" << "******** ********";
        // The secret aaaaY starts at offset 4 of "aaaaaaaaY". A failed partial match must not skip
        // it, so the first "aaaa" stays visible.
        QTest::newRow("shared beginnings") << QStringList{"aaaaX", "aaaaY"} << "aaaaaaaaY aaaaZ" << "aaaa******** aaaaZ";
        // Nor its hex: that would mask ordinary bytes of a dump.
        QTest::newRow("a secret of three characters is not looked for, its MD5 is")
            << QStringList{"abc"} << "abc 61 62 63 616263 " + velk::Crypto::md5("abc") << "abc 61 62 63 616263 ********";
        QTest::newRow("non-ASCII letters as they are")
            << QStringList{QString::fromUtf8("пароль99")} << QString::fromUtf8("пароль99 ПАРОЛЬ99")
            << QString::fromUtf8("******** ПАРОЛЬ99");
        QTest::newRow("a long secret") << QStringList{longSecret} << "<" + longSecret + ">" << "<********>";
        // Found by its first characters, masked for its whole length.
        QTest::newRow("a long secret's start") << QStringList{longSecret}
                                               << "<" + longSecret.left(SecretSet::IndexedLength) + "..." + QString(40, 'z')
                                               << "<********zzzzzzz";
        QTest::newRow("across lines") << QStringList{pw} << "a\nKq7Zr4Vw\nb" << "a\n********\nb";
        // A token is read by its hex digits: with 32 or more of them among other
        // characters, the run of its digits is a secret too, in either case,
        // plain and as hex; with fewer, only as sent.
        const QString hex = QStringLiteral("0a1b2c3d4e5f60718293a4b5c6d7e8f9");
        const auto separated = TestRequests::separated;
        const QString dashed = separated(hex, 4, "-");
        // Added in dashed form, the token's 32 digits are also masked plain, upper case and as
        // sent. The dashes themselves are not required.
        QTest::newRow("a token's digits, '-' every 4")
            << QStringList{dashed} << "sid=" + hex + "; ref=" + hex.toUpper() + " " + dashed
            << "sid=********; ref=******** ********";
        QTest::newRow("a token's digits, a blank every 8")
            << QStringList{separated(hex, 8, " ")} << "X-Forwarded-For: 203.0.113.7, " + hex
            << "X-Forwarded-For: 203.0.113.7, ********";
        // Here the dump writes the digit characters' bytes as upper-case hex, and that run is
        // masked as well.
        QTest::newRow("a token's digits, ':' every 2, as the dump writes them")
            << QStringList{separated(hex, 2, ":")}
            << "БЛОК 00 = " + QString::fromLatin1(hex.toLatin1().toHex(' ').toUpper()) + " [32 Б]"
            << QStringLiteral("БЛОК 00 = ******** [32 Б]");
        // With only 31 digits the digit rule does not apply, so the plain run stays and only the
        // exact dashed form is masked.
        QTest::newRow("31 digits among other characters: only as sent")
            << QStringList{separated(hex.left(31), 4, "-")} << hex.left(31) + " " + separated(hex.left(31), 4, "-")
            << hex.left(31) + " ********";
        // "Kq7-deaf-bead" has far fewer than 32 hex digits, so its run "7deafbead" is not treated
        // as a token.
        QTest::newRow("a password's letters a-f are no token")
            << QStringList{QStringLiteral("Kq7-deaf-bead")} << "hash=7deafbead" << "hash=7deafbead";
        // Sent plain, a token's digits are found in any other grouping: the
        // span from its first digit to its last is masked, and an ordinary hex
        // value beside it (a request id) stays.
        const QString requestId = QStringLiteral("9f8e7d6c5b4a39281706f5e4d3c2b1a0");
        QTest::newRow("a plain token, '-' every 4 elsewhere")
            << QStringList{hex} << "X-Custom: " + dashed + "; id=" + requestId << "X-Custom: ********; id=" + requestId;
        QTest::newRow("a plain token, ':' every 2 in a cookie")
            << QStringList{hex} << "Cookie: lang=" + separated(hex, 2, ":") << "Cookie: lang=********";
        QTest::newRow("a plain token, a blank every 8, upper case, after an address")
            << QStringList{hex} << "X-Forwarded-For: 203.0.113.7, " + separated(hex.toUpper(), 8, " ")
            << "X-Forwarded-For: 203.0.113.7, ********";
        // Between consecutive digits, up to three separator characters are allowed, such as " - "
        // or ",\n". Mixed case is allowed too.
        QTest::newRow("a plain token, groups of any size, up to three separators")
            << QStringList{hex} << "t=" + hex.left(3) + " - " + hex.mid(3, 10) + ",\n" + hex.mid(13).toUpper() + "; x"
            << "t=********; x";
        QTest::newRow("a plain token in a percent-encoded grouping")
            << QStringList{hex} << "ref=" + separated(hex, 4, "%3A") + "&n=1" << "ref=********&n=1";
        QTest::newRow("a token's MD5 in groups")
            << QStringList{hex} << "h=" + separated(velk::Crypto::md5(hex).toUpper(), 4, ".") << "h=********";
        // Only the token's own digits are masked. The hex digits ab and cd around it stay.
        QTest::newRow("a token inside a longer run of digits")
            << QStringList{hex} << "run=ab:" + separated(hex, 2, ":") + ":cd" << "run=ab:********:cd";
        // Not the secret's digits: four separators, another letter, a digit out of order.
        QTest::newRow("four separators between two digits")
            << QStringList{hex} << "g=" + hex.left(16) + " -- " + hex.mid(16) << "g=" + hex.left(16) + " -- " + hex.mid(16);
        QTest::newRow("a letter that is no hex digit between two")
            << QStringList{hex} << "g=" + hex.left(16) + "-x-" + hex.mid(16) << "g=" + hex.left(16) + "-x-" + hex.mid(16);
        // The last digit '9' becomes '0', so the run no longer equals the token and stays.
        QTest::newRow("one digit changed")
            << QStringList{hex} << "g=" + separated(QString(hex).replace(31, 1, "0"), 4, "-")
            << "g=" + separated(QString(hex).replace(31, 1, "0"), 4, "-");
        QTest::newRow("a request id alone") << QStringList{hex} << "X-Request-Id: " + separated(requestId, 8, "-")
                                            << "X-Request-Id: " + separated(requestId, 8, "-");
        // However a client escaped it, the escaped run.
        const QString signs = QStringLiteral("Kx9#qL!w7");
        // Both %23 and %21 and a lower-case %4b for the first letter decode to the secret, so each
        // escaped run is masked.
        QTest::newRow("percent-encoded, any characters")
            << QStringList{signs} << "p=Kx9%23qL%21w7&q=%4bx9%23qL%21w7" << "p=********&q=********";
        QTest::newRow("'+' a blank") << QStringList{"Kx9 qL w7"} << "p=Kx9+qL+w7" << "p=********";
        // The Cyrillic letters are decoded from their UTF-8 percent escapes. The '.' after them
        // stays.
        QTest::newRow("UTF-8 percent-encoded")
            << QStringList{QString::fromUtf8("Zr!пароль")} << "Zr%21%D0%BF%D0%B0%D1%80%D0%BE%D0%BB%D1%8C." << "********.";
        const QString quoted = QStringLiteral("Kx9\"qL\\w7Zr43");
        QTest::newRow("JSON-escaped") << QStringList{quoted} << "{\"n\":\"Kx9\\\"qL\\\\w7Zr43\"}" << "{\"n\":\"********\"}";
        QTest::newRow("a letter by its code")
            << QStringList{quoted} << "\"\\u004Bx9\\\"qL\\\\w7Zr43\"" << "\"********\"";
        // Two layers apply here: percent escapes, then the JSON escape \" inside. The mask covers
        // only the encoded secret, and the quotes around it stay encoded.
        QTest::newRow("JSON in a query string")
            << QStringList{QStringLiteral("Kx9\"qL")} << "%7B%22p%22%3A%22Kx9%5C%22qL%22%7D" << "%7B%22p%22%3A%22********%22%7D";
        // Each round reads one kind of escape: "%41" in a JSON text is what was sent.
        QTest::newRow("escapes of two kinds, each as sent")
            << QStringList{QStringLiteral("a%41bc")} << "[\"\\u0061%41bc\"]" << "[\"********\"]";
    }
    // isEmpty reflects whether anything was added. The later add checks that a secret added after
    // masking has run is searched from then on.
    void secretSet()
    {
        QFETCH(QStringList, secrets);
        QFETCH(QString, line);
        QFETCH(QString, masked);
        SecretSet set;
        for (const QString &secret : secrets)
            set.add(secret);
        QCOMPARE(set.isEmpty(), secrets.isEmpty());
        QCOMPARE(set.masked(line), masked);
        // Added later, a secret is looked for from then on.
        set.add(QStringLiteral("later1"));
        QCOMPARE(set.masked(line + " later1"), masked + " ********");
    }

    // A body's dump is one text to the guard: a secret whose bytes two lines
    // share is masked in both, a byte of a character cut by a line too.
    void dumpLines_data()
    {
        // Rows give the body bytes, the byte count of each dump line, and the expected lines.
        // Lines are numbered from 00, and each ends with its byte count.
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QVector<int>>("sizes");
        QTest::addColumn<QStringList>("lines");
        const QString pw = QStringLiteral("Kq7Zr4Vw");
        QTest::newRow("no secret") << QByteArray("xyz") << QVector<int>{2, 1}
                                   << QStringList{"БЛОК 00 = 78 79 [2 Б]", "БЛОК 01 = 7A [1 Б]"};
        QTest::newRow("within a line") << QByteArray("x" + pw.toUtf8() + "z") << QVector<int>{10}
                                       << QStringList{"БЛОК 00 = 78 ******** 7A [10 Б]"};
        // Here there are 11 bytes split 5 and 6. The first line holds "xy" and 3 bytes of the
        // secret, and the second holds its other 5 bytes and "z". Both parts are masked.
        QTest::newRow("across lines") << QByteArray("xy" + pw.toUtf8() + "z") << QVector<int>{5, 6}
                                      << QStringList{"БЛОК 00 = 78 79 ******** [5 Б]", "БЛОК 01 = ******** 7A [6 Б]"};
        QTest::newRow("across three lines") << QByteArray("x" + pw.toUtf8()) << QVector<int>{3, 3, 3}
                                            << QStringList{"БЛОК 00 = 78 ******** [3 Б]", "БЛОК 01 = ******** [3 Б]",
                                                           "БЛОК 02 = ******** [3 Б]"};
        // "-пароль99" is 15 UTF-8 bytes. The first line ends on the first byte of the first
        // Cyrillic letter, and that byte is still masked.
        QTest::newRow("a character cut by a line") << QString::fromUtf8("-пароль99").toUtf8() << QVector<int>{2, 13}
                                                   << QStringList{"БЛОК 00 = 2D ******** [2 Б]", "БЛОК 01 = ******** [13 Б]"};
        // The secret is found with its percent escape in the bytes. The split at 4 and 7 masks
        // both parts, and the final byte stays.
        QTest::newRow("percent-encoded") << QByteArray("Kq7Zr%34Vw;") << QVector<int>{4, 7}
                                         << QStringList{"БЛОК 00 = ******** [4 Б]", "БЛОК 01 = ******** 3B [7 Б]"};
    }
    void dumpLines()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QVector<int>, sizes);
        QFETCH(QStringList, lines);
        SecretSet set;
        set.add(QStringLiteral("Kq7Zr4Vw"));
        set.add(QString::fromUtf8("пароль99"));
        // Spans are computed once over the whole body and then handed to blockLines. This lets a
        // secret cut by a line boundary be masked in every line it touches.
        QCOMPARE(LogMask::blockLines(bytes, sizes, set.byteSpans(bytes)), lines);
    }

    // A thousand secrets that share their beginnings, and a long line of them
    // and of near misses: each found, nothing else masked.
    void manySecrets()
    {
        // The secrets are "aaaa0000z" through "aaaa0999z". Each is followed by a near miss ending
        // in 'y' that differs only in its last character.
        SecretSet set;
        QString line;
        QString expected;
        for (int i = 0; i < 1000; ++i) {
            const QString secret = QStringLiteral("aaaa%1z").arg(i, 4, 10, QLatin1Char('0'));
            set.add(secret);
            line += secret + QStringLiteral(" aaaa%1y ").arg(i, 4, 10, QLatin1Char('0'));
            expected += QStringLiteral("******** aaaa%1y ").arg(i, 4, 10, QLatin1Char('0'));
        }
        QCOMPARE(set.masked(line), expected);
    }

    // Digits that almost show a token, again and again, then show it: found
    // where it stands, in a line of near misses as in a run of one digit.
    void digitNearMisses()
    {
        const auto separated = TestRequests::separated;
        // The misses repeat the first 31 digits ending in "f", then ':'. A '0' follows instead of
        // the token's final '9', so no miss completes the token until the dashed full token at the
        // end.
        const QString hex = QStringLiteral("0a1b2c3d4e5f60718293a4b5c6d7e8f9");
        SecretSet set;
        set.add(hex);
        QString misses;
        for (int i = 0; i < 500; ++i)
            misses += separated(hex.left(31), 2, ":") + ":";
        QCOMPARE(set.masked(misses + separated(hex, 4, "-")), misses + LogMask::Mask);

        // The periodic secret is 31 'a' then 'b'. Among 1000 'a', its digits start only at the
        // 970th 'a', so the 969 before it stay, still grouped by '-'.
        const QString periodic = QString(31, QLatin1Char('a')) + "b";
        set.add(periodic);
        QCOMPARE(set.masked(separated(QString(1000, QLatin1Char('a')) + "b", 2, "-")),
                 separated(QString(969, QLatin1Char('a')), 2, "-") + LogMask::Mask);
    }
};

// QTEST_GUILESS_MAIN makes a main without a GUI application. The .moc include follows because the
// Q_OBJECT class is declared in this .cpp.
QTEST_GUILESS_MAIN(TestLogMask)
#include "tst_log_mask.moc"
