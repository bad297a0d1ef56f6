// Request reading of velk::HttpServer, seen from outside: the probe program runs as a
// real CGI child with a hand-made environment and the body on its standard input,
// and answers with every map the reading filled.
#include <QtTest>
#include <QTextCodec>

#include "common/cgirun.h"
#include "foundation/http_server.h"

using Env = QMap<QString, QString>;
// Registers the QMap alias as a metatype so that QTest::addColumn<Env> can take it as a column
// type and QFETCH can read it back.
Q_DECLARE_METATYPE(Env)

namespace {

// The probe's output is compared as exact text, so each constant must match the probe's message
// character for character. This one is expected for every CONTENT_LENGTH that is not a positive
// whole number.
const QString ErrLength = QString::fromUtf8("Неверный формат заголовка запроса 'Content-Length'.");
// Expected when a POST carries no CONTENT_TYPE at all, which post() produces when it is given a
// null type.
const QString ErrType = QString::fromUtf8("Не найден заголовок запроса 'Content-Type'.");
// Expected for a JSON body that is an array, an empty object or text that does not parse.
const QString ErrJson = QString::fromUtf8("Неверный формат запроса JSON.");
// Expected for a multipart type whose parameters hold no boundary.
const QString ErrBoundary = QString::fromUtf8("Не найдено значение разделителя 'Boundary'.");
// Expected when a multipart part typed application/json holds something other than an object.
// Parts read before it stay reported.
const QString ErrJsonPart = QString::fromUtf8("Неверный формат параметра запроса JSON.");
// Expected when the probe is started with --close-stdin.
const QString ErrOpen = QString::fromUtf8("Не удалось открыть стандартный поток на чтение.");
// Expected when no further data arrives within the probe's --idle limit.
const QString ErrIdle = QString::fromUtf8("Тайм-аут ожидания данных содержимого запроса.");
// Expected when the whole transfer outlasts --total even though each pause stays under --idle.
const QString ErrTotal = QString::fromUtf8("Тайм-аут запроса. Слишком долгая передача данных.");
// The limit of 1000 is part of the message text itself, so the bounds rows expect the same text
// whether the query string or the body pushes the count past it.
const QString ErrCount = QString::fromUtf8("Количество параметров запроса больше допустимого (1000).");
// A prefix only. shortBodyIsAWarning appends the number of bytes actually read and a newline, so
// the trailing blank here is part of the match.
const QString WarnLength = QString::fromUtf8("[wrn] Значение 'Content-Length' не соответствует фактической длине ");

QString probe()
{
    // Resolved through CgiRun::built. initTestCase stops the whole run when the file is not there.
    return CgiRun::built(QStringLiteral("tests/tool_cgi_probe"));
}

Env get(const QString &query)
{
    // Sets only the method and the query string. There is no CONTENT_LENGTH, so any body handed to
    // the run is there to show that a GET leaves standard input unread.
    Env e;
    e.insert(QStringLiteral("REQUEST_METHOD"), QStringLiteral("GET"));
    e.insert(QStringLiteral("QUERY_STRING"), query);
    return e;
}

Env post(const QString &type, const QByteArray &body, const Env &extra = Env())
{
    // Starts from `extra` so that a query string built by get() can travel with a POST; the method
    // set below replaces the GET it carries.
    Env e = extra;
    e.insert(QStringLiteral("REQUEST_METHOD"), QStringLiteral("POST"));
    // The length always comes from the body given here. Rows that need a wrong or malformed length
    // overwrite it afterwards with with().
    e.insert(QStringLiteral("CONTENT_LENGTH"), QString::number(body.size()));
    // isNull rather than isEmpty: post(QString(), ...) leaves CONTENT_TYPE out entirely, while an
    // empty but non-null type would still be set as an empty value.
    if (!type.isNull())
        e.insert(QStringLiteral("CONTENT_TYPE"), type);
    return e;
}

Env with(Env e, const QString &name, const QString &value)
{
    // `e` is taken by value, so the caller's map is untouched. QMap::insert replaces an existing
    // name, and nested calls add several entries, as in with(with(get(...), ...), ...).
    e.insert(name, value);
    return e;
}

QString hex(const QByteArray &b)
{
    // Lower-case hex digits with no separators, the form the probe uses for "content=" and "bin"
    // items. For example, "a=1" becomes "613d31".
    return QString::fromLatin1(b.toHex());
}

QString failed(const QString &text)
{
    // The first two items of a failed reading. Rows that expect type and charset lines after the
    // error append them to this text.
    return QStringLiteral("result=0\nerror=") + text;
}

// `count` pairs n<i>=<i> joined by `separator`.
QByteArray pairs(int count, const QByteArray &separator = "&", int first = 0)
{
    QByteArrayList list;
    // Example: pairs(3) gives "n0=0&n1=1&n2=2", and pairs(2, "&", 500) gives "n500=500&n501=501".
    // A body's names therefore do not repeat the names of a query string built from pairs(500).
    for (int i = first; i < first + count; ++i)
        list << "n" + QByteArray::number(i) + "=" + QByteArray::number(i);
    return list.join(separator);
}

// A JSON object of `count` keys, each holding an object with keys of its own.
QByteArray jsonKeys(int count)
{
    QByteArrayList list;
    for (int i = 0; i < count; ++i)
        list << "\"k" + QByteArray::number(i) + "\":{\"in\":{\"x\":\"a:b\"},\"arr\":[{\"y\":1}]}";
    return "{" + list.join(",") + "}";
}

QByteArray multipartParts(int count)
{
    QByteArray body;
    for (int i = 0; i < count; ++i)
        body += "--B\r\nContent-Disposition: form-data; name=\"p" + QByteArray::number(i) + "\"\r\n\r\nv\r\n";
    return body + "--B--\r\n";
}

// The probe's answer: the CGI header block, an empty line, then one item per line.
struct Probe
{
    // The raw child result. The tests read its standard output (`out`), standard error (`err`),
    // `finished` and `exitCode`.
    CgiResult run;
    QStringList lines;     // every item except the environment ("header ...")
    QStringList headers;   // the environment items
};

// Without `trickle`, the body, the delay, the arguments, the 60000 limit and `closeStdin` go
// straight to CgiRun::run. timeouts passes false for `closeStdin` so that standard input stays
// open after the body.
Probe runProbe(const Env &env, const QByteArray &body, int delayMs, const QStringList &args,
               const QStringList &trickle = QStringList(), bool closeStdin = true)
{
    Probe p;
    if (trickle.isEmpty()) {
        // Both branches end up with the probe's output in p.run, so the splitting below serves
        // either way of feeding the body.
        p.run = CgiRun::run(probe(), env, body, delayMs, args, 60000, closeStdin);
    } else {
        // A web server that hands the body over in pieces with pauses between them.
        QString script = QStringLiteral("(");
        for (int i = 0; i < trickle.size(); ++i)
            script += QStringLiteral("/bin/sleep 0.4; printf '%s' \"$%1\"; ").arg(i + 1);
        // Under sh -c, the first argument after the script becomes $0, here the probe's path, and
        // the pieces that follow become $1, $2 and so on.
        script += QStringLiteral(") | \"$0\"");
        for (const QString &a : args)
            script += QStringLiteral(" ") + a;
        // The body is empty and the delay is 0 because the pieces reach the probe through the
        // pipe. The time limit and the closeStdin flag are left to CgiRun::run's defaults here.
        p.run = CgiRun::run(QStringLiteral("/bin/sh"), env, QByteArray(), 0,
                            QStringList{QStringLiteral("-c"), script, probe()} + trickle);
    }
    // A CGI answer ends its header block with an empty line. Everything from the four bytes after
    // the first CRLF CRLF is the item list.
    const int split = p.run.out.indexOf("\r\n\r\n");
    // When the answer has no empty line, nothing is parsed, both lists stay empty, and the
    // comparisons in the tests fail on them.
    const QString text = QString::fromUtf8(split < 0 ? QByteArray() : p.run.out.mid(split + 4));
    // SkipEmptyParts drops the empty piece after the final newline, so a trailing newline adds no
    // item.
    for (const QString &line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (line.startsWith(QLatin1String("header ")))
            p.headers << line;
        else
            p.lines << line;
    }
    return p;
}

// Boundary XyZ. The reading row expects the blank part to read "1" and the empty part to produce
// no item at all. The DATA part with a filename, the binary-encoded "raw" part and the
// octet-stream "oct" part are expected as bytes, and "oct" is found despite its lower-case header
// name and upper-case NAME.
QByteArray richMultipart()
{
    // QByteArrayLiteral takes the literal's full size, so the NUL at the start of the DATA part's
    // bytes is kept instead of ending the array there.
    return QByteArrayLiteral(
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"CMD\"\r\n"
        "\r\n"
        "devval\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"blank\"\r\n"
        "\r\n"
        "   \r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"empty\"\r\n"
        "\r\n"
        "\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"DATA\"; filename=\"d.bin\"\r\n"
        "\r\n"
        "\x00\x01\r\n--XyZ-\r\n\xff\r\n"
        "\r\n--XyZ\r\n"
        "Content-Disposition: form-data; name=\"raw\"\r\n"
        "Content-Transfer-Encoding: binary\r\n"
        "\r\n"
        "ab\r\ncd"
        "\r\n--XyZ\r\n"
        "Content-Disposition: form-data; name=\"obj\"\r\n"
        "Content-Type: application/json\r\n"
        "\r\n"
        "{\"a\":1}"
        "\r\n--XyZ\r\n"
        "content-disposition: form-data; NAME=\"oct\"\r\n"
        "Content-Type: application/octet-stream\r\n"
        "\r\n"
        "xyz"
        "\r\n--XyZ--\r\n");
}

QByteArray part(const QByteArray &headers, const QByteArray &data, const QByteArray &boundary = "B")
{
    // Example: part("H", "1") gives "--B\r\nH\r\n\r\n1\r\n". Callers append the closing "--B--"
    // themselves, with or without a line end.
    return "--" + boundary + "\r\n" + headers + "\r\n\r\n" + data + "\r\n";
}

} // namespace

// QtTest runs the private slots in the order they are declared, and each slot named X_data
// supplies the rows for slot X.
class TestHttpRequest : public QObject
{
    Q_OBJECT

private slots:
    // Setting the locale codec before any child is started makes the environment values, including
    // non-Latin-1 query strings, reach the probe as UTF-8 bytes.
    void initTestCase()
    {
        // The children's environment is encoded with the locale codec.
        QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
        // Stops the run right away when the probe has not been built, instead of failing every row
        // later.
        QVERIFY2(QFile::exists(probe()), "build tests/tool_cgi_probe first");
    }

    // delayMs is handed to CgiRun::run for the first branch of runProbe. A non-empty `trickle`
    // switches runProbe to the shell pipe. `args` are the probe's own options.
    void reading_data()
    {
        QTest::addColumn<Env>("env");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("delayMs");
        QTest::addColumn<QStringList>("trickle");
        QTest::addColumn<QStringList>("args");
        // Every item the probe reports, environment items aside; "header X=v" must be
        // among the environment items and "!header X" must not.
        QTest::addColumn<QString>("expected");

        // Empty list used for the `trickle` and `args` columns of rows that need neither.
        const QStringList none;
        const QString form = QStringLiteral("application/x-www-form-urlencoded");
        const QString json = QStringLiteral("application/json");
        const QString multi = QStringLiteral("multipart/form-data; boundary=B");

        // Expected reading of the query: empty pieces between '&' vanish, "=5" reads as name "5"
        // with an empty value, "c=1=2" keeps only "1", and "d" without '=' reads as empty.
        // "x+y%2Bz" first becomes "x+y+z" by percent decoding and then "x y z" by turning each '+'
        // into a blank.
        QTest::newRow("get: percent before plus, empty pieces, extra parts")
            << get(QStringLiteral("a=1&b=x+y%2Bz&&=5&c=1=2&d&&"))
            << QByteArray("ignored=1") << 0 << none << none
            << QStringLiteral("result=1\nget 5=\nget a=1\nget b=x y z\nget c=1\nget d=");
        // The row expects each raw Cyrillic letter to read as '?', the raw é as a single U+FFFD,
        // and the percent-encoded UTF-8 bytes to decode intact. CMD and cmd stay two parameters,
        // since names are case-sensitive.
        QTest::newRow("get: raw non-Latin-1 is ?, raw Latin-1 is U+FFFD, encoded UTF-8 intact")
            << get(QString::fromUtf8("n=При&l=é&m=%D0%9F%D1%80&CMD=x&cmd=y"))
            << QByteArray() << 0 << none << none
            << QString::fromUtf8("result=1\nget CMD=x\nget cmd=y\nget l=\xEF\xBF\xBD\nget m=Пр\nget n=???");
        // --param=NAME makes the probe add a "param NAME=..." item for that name. The probe prints
        // a NUL character as a backslash followed by 0, so a decoded %00 appears as "\0" in the
        // item.
        QTest::newRow("get: %00 kept inside names and values")
            << get(QStringLiteral("Password=secretA%00junk&Login=alice%00@evil.org&n%00m=v&z=%00"))
            << QByteArray() << 0 << none << QStringList{QStringLiteral("--param=Password")}
            << QStringLiteral("result=1\nget Login=alice\\0@evil.org\nget Password=secretA\\0junk\n"
                              "get n\\0m=v\nget z=\\0\nparam Password=text:secretA\\0junk");
        // Nothing but separators gives no parameter at all; the reading still succeeds.
        QTest::newRow("get: separators only")
            << get(QStringLiteral("&&&=&")) << QByteArray() << 0 << none << none
            << QStringLiteral("result=1");
        // Cookies are split at ';' and are not trimmed, so " b" keeps its leading blank and prints
        // as "cookie  b=x y" with two blanks. "c" has no '=' and reads as empty, and %20 is
        // decoded to a blank.
        QTest::newRow("cookies split at ; untrimmed")
            << with(get(QString()), QStringLiteral("HTTP_COOKIE"), QStringLiteral("a=1; b=x%20y;c"))
            << QByteArray() << 0 << none << none
            << QStringLiteral("result=1\ncookie  b=x y\ncookie a=1\ncookie c=");
        QTest::newRow("cookies: %00 kept")
            << with(get(QString()), QStringLiteral("HTTP_COOKIE"), QStringLiteral("s=a%00b"))
            << QByteArray() << 0 << none << none
            << QStringLiteral("result=1\ncookie s=a\\0b");
        // The "!header" lines check that HTTPS and ORIGIN, set to empty values, are not reported.
        // "my_var" with value "  v  " must come back as "MY_VAR=v". Environment items that are not
        // listed are not checked.
        QTest::newRow("environment: empty values skipped, names trimmed and upper-cased")
            << with(with(with(get(QString()), QStringLiteral("HTTPS"), QString()),
                         QStringLiteral("ORIGIN"), QString()),
                    QStringLiteral("my_var"), QStringLiteral("  v  "))
            << QByteArray() << 0 << none << none
            << QStringLiteral("result=1\n!header HTTPS\n!header ORIGIN\nheader MY_VAR=v\nheader REQUEST_METHOD=GET");
        // Even with a length and a JSON type in the environment, a GET yields no type, charset,
        // JSON or content item; only the query string is read.
        QTest::newRow("get with a body: the body is not read")
            << with(with(get(QStringLiteral("a=1")), QStringLiteral("CONTENT_LENGTH"), QStringLiteral("5")),
                    QStringLiteral("CONTENT_TYPE"), json)
            << QByteArray("{\"b\":2}") << 0 << none << none
            << QStringLiteral("result=1\nget a=1");

        // The text after the CR LF must be ignored, so "c=3" never appears in the reading.
        const QByteArray formBody("a=1&b=x+y%2Bz&CMD=p\r\nc=3");
        // CMD comes both from the query string ("q") and from the form ("p"). Both are reported,
        // but --param=CMD reads "p", so the form takes precedence over the query string; "z",
        // which is only in the query string, still reads "1".
        QTest::newRow("form: first line only, form beats query")
            << post(form, formBody, get(QStringLiteral("CMD=q&z=1")))
            << formBody << 0 << none << QStringList{QStringLiteral("--param=CMD"), QStringLiteral("--param=z")}
            << QStringLiteral("result=1\ntype=%1\ncharset=utf-8\nget CMD=q\nget z=1\n"
                              "post CMD=p\npost a=1\npost b=x y z\n"
                              "param CMD=text:p\nparam z=text:1").arg(form);
        // The array holds a real NUL between "a" and "b". The QByteArray takes sizeof minus one
        // bytes, dropping only the terminating NUL, whereas a plain const char* constructor would
        // stop at the inner NUL.
        const char nulLine[] = "Password=secretA%00junk&raw=a\0b&CMD=x";
        const QByteArray nulForm(nulLine, sizeof nulLine - 1);
        QTest::newRow("form: %00 and raw NUL bytes kept")
            << post(form, nulForm) << nulForm << 0 << none << none
            << QStringLiteral("result=1\ntype=%1\ncharset=utf-8\npost CMD=x\npost Password=secretA\\0junk\n"
                              "post raw=a\\0b").arg(form);
        QTest::newRow("form: lower-case method is POST")
            << with(post(form, "k=v"), QStringLiteral("REQUEST_METHOD"), QStringLiteral("post"))
            << QByteArray("k=v") << 0 << none << none
            << QStringLiteral("result=1\ntype=%1\ncharset=utf-8\npost k=v").arg(form);

        // In the expected items, JSON values appear as compact JSON, with quotes around strings.
        // "content=" carries the whole body in hex.
        const QByteArray jsonBody("{\"CMD\":\"j\",\"n\":5,\"o\":{\"x\":[1]}}");
        // Opposite to the form row: here the query string's CMD ("q") wins over the JSON key's
        // "j". --param=cmd reads "none" because the body only has "CMD". The mixed-case type and
        // charset are reported as application/json and utf-8.
        QTest::newRow("json: keys, body kept, query beats JSON, case-sensitive names")
            << post(QStringLiteral("Application/JSON; Charset=UTF8"), jsonBody, get(QStringLiteral("CMD=q")))
            << jsonBody << 0 << none
            << QStringList{QStringLiteral("--param=CMD"), QStringLiteral("--param=n"), QStringLiteral("--param=cmd"),
                           QStringLiteral("--param=o")}
            << QStringLiteral("result=1\ntype=application/json\ncharset=utf-8\nget CMD=q\n"
                              "json CMD=\"j\"\njson n=5\njson o={\"x\":[1]}\ncontent=%1\n"
                              "param CMD=text:q\nparam n=value:5:5\nparam cmd=none\nparam o=value:{\"x\":[1]}:").arg(hex(jsonBody));
        // Blanks around '=' and ';' are allowed and other type parameters are ignored. The charset
        // is kept but lower-cased, to koi8-r.
        QTest::newRow("json: charset kept when not utf8")
            << post(QStringLiteral("application/json;charset = KOI8-R ;x=y"), "{\"a\":1}")
            << QByteArray("{\"a\":1}") << 0 << none << none
            << QStringLiteral("result=1\ntype=application/json\ncharset=koi8-r\njson a=1\ncontent=%1")
                   .arg(hex("{\"a\":1}"));
        // A JSON body that fails to parse into an object still reports the type and charset after
        // the error items.
        QTest::newRow("json: an array fails")
            << post(json, "[1]") << QByteArray("[1]") << 0 << none << none
            << failed(ErrJson) + QStringLiteral("\ntype=application/json\ncharset=utf-8");
        QTest::newRow("json: an empty object fails")
            << post(json, "{}") << QByteArray("{}") << 0 << none << none
            << failed(ErrJson) + QStringLiteral("\ntype=application/json\ncharset=utf-8");
        QTest::newRow("json: broken text fails")
            << post(json, "{\"a\":") << QByteArray("{\"a\":") << 0 << none << none
            << failed(ErrJson) + QStringLiteral("\ntype=application/json\ncharset=utf-8");
        // A body of any other type is kept only as "content", so text that looks like a form gives
        // no parameters.
        QTest::newRow("other type: body kept, no parameters")
            << post(QStringLiteral("text/plain"), "a=1") << QByteArray("a=1") << 0 << none << none
            << QStringLiteral("result=1\ntype=text/plain\ncharset=utf-8\ncontent=%1").arg(hex("a=1"));

        // Each of these lengths replaces the correct one. The expected items are the error alone,
        // with no type line, so the length is refused before a type is reported.
        for (const char *length : {"0", "", "abc", "-5", "12x"}) {
            QTest::newRow(qPrintable(QStringLiteral("content length '%1' fails").arg(QLatin1String(length))))
                << with(post(json, "{\"a\":1}"), QStringLiteral("CONTENT_LENGTH"), QLatin1String(length))
                << QByteArray("{\"a\":1}") << 0 << none << none << failed(ErrLength);
        }
        // The body is valid JSON, but without a CONTENT_TYPE the reading fails with ErrType alone.
        QTest::newRow("no content type fails")
            << post(QString(), "{\"a\":1}") << QByteArray("{\"a\":1}") << 0 << none << none
            << failed(ErrType);

        // --param=DATA reads the file part as the text of its bytes: NUL as "\0", byte 01 as
        // itself, CR LF as "\r\n", and FF as U+FFFD. The hex argument passes an explicit size of
        // 15 so that the leading NUL is kept.
        QTest::newRow("multipart: text, blank, empty, file, binary, JSON and octet parts")
            << post(QStringLiteral("multipart/form-data; boundary=XyZ"), richMultipart())
            << richMultipart() << 0 << none
            << QStringList{QStringLiteral("--param=DATA"), QStringLiteral("--param=obj")}
            << QStringLiteral("result=1\ntype=multipart/form-data\ncharset=utf-8\n"
                              "post CMD=devval\npost blank=1\n"
                              "bin DATA=%1\nbin oct=%2\nbin raw=%3\njson obj={\"a\":1}\n"
                              "param DATA=text:%4\nparam obj=value:{\"a\":1}:")
                   .arg(hex(QByteArray("\x00\x01\r\n--XyZ-\r\n\xff\r\n", 15)), hex("xyz"), hex("ab\r\ncd"),
                        // The text of its bytes, as a text part's.
                        "\\0" + QString(QChar(1)) + "\\r\\n--XyZ-\\r\\n" + QString(QChar::ReplacementCharacter) + "\\r\\n");

        // The boundary "q-1" is sent in quotes, and the closing delimiter has no line end after
        // it.
        const QByteArray quoted = part("Content-Disposition: form-data; name=\"a\"", "1", "q-1") + "--q-1--";
        // Two blanks after ';', an upper-case key and a trailing blank around the quoted boundary
        // must still give the boundary q-1.
        QTest::newRow("multipart: quoted boundary, upper-case key")
            << post(QStringLiteral("multipart/form-data;  BOUNDARY=\"q-1\" "), quoted) << quoted << 0 << none << none
            << QStringLiteral("result=1\ntype=multipart/form-data\ncharset=utf-8\npost a=1");

        // Lines may end in LF alone, both between part headers and before the delimiter.
        const QByteArray lf("--B\nContent-Disposition: form-data; name=\"a\"\n\nvalue\n--B--\n");
        QTest::newRow("multipart: one part with LF line ends")
            << post(multi, lf) << lf << 0 << none << none
            << QStringLiteral("result=1\ntype=multipart/form-data\ncharset=utf-8\npost a=value");

        // With LF line ends, the LF inside "x\ny" stays in the value, printed as "\n", while the
        // LF just before "--B" belongs to the delimiter. The body ends in "--B--" without a line
        // end.
        const QByteArray lf2("--B\nContent-Disposition: form-data; name=\"a\"\n\nx\ny\n--B\n"
                             "Content-Disposition: form-data; name=\"b\"\n\n2\n--B--");
        QTest::newRow("multipart: two parts with LF line ends")
            << post(multi, lf2) << lf2 << 0 << none << none
            << QStringLiteral("result=1\ntype=multipart/form-data\ncharset=utf-8\npost a=x\\ny\npost b=2");

        // The literal is split after \x9f because a hex escape takes in every hex digit that
        // follows, and 'e' is one. The filename comes before the name and holds UTF-8 bytes.
        const QByteArray odd = part("Content-Disposition: form-data; filename=\"stra\xc3\x9f" "e.txt\"; name=\"f\"", "F")
            + part("Content-Disposition: form-data; name=unquoted", "u")
            + part("Content-Disposition: form-data; name=\"DATA\"", "0102")
            + "--B--\r\n";
        // The part with a filename is reported as bytes. The DATA part without one is text. The
        // part with the unquoted name yields no item, as the expected list shows.
        QTest::newRow("multipart: names found in the line as sent; unquoted and text DATA")
            << post(multi, odd) << odd << 0 << none << QStringList{QStringLiteral("--param=DATA")}
            << QStringLiteral("result=1\ntype=multipart/form-data\ncharset=utf-8\npost DATA=0102\n"
                              "bin f=%1\nparam DATA=text:0102").arg(hex("F"));

        // The explicit sizes, 12 and 3, keep the NUL bytes that the literals carry.
        const QByteArray nulParts = part("Content-Disposition: form-data; name=\"Password\"", QByteArray("secretA\0junk", 12))
            + part("Content-Disposition: form-data; name=\"Note\"", QByteArray("a\0b", 3))
            + part("Content-Disposition: form-data; name=\"pct\"", "a%00b") + "--B--\r\n";
        // Text parts keep their NUL bytes, and "a%00b" is reported as sent, since multipart values
        // are not percent-decoded.
        QTest::newRow("multipart: NUL bytes kept in text parts, no percent decoding")
            << post(multi, nulParts) << nulParts << 0 << none << none
            << QStringLiteral("result=1\ntype=multipart/form-data\ncharset=utf-8\npost Note=a\\0b\n"
                              "post Password=secretA\\0junk\npost pct=a%00b");
        // A multipart body with no delimiter in it is a successful reading without parameters, not
        // an error.
        QTest::newRow("multipart: no delimiter gives nothing")
            << post(multi, "just text") << QByteArray("just text") << 0 << none << none
            << QStringLiteral("result=1\ntype=multipart/form-data\ncharset=utf-8");
        // The quoted body is valid, but the type names only a charset, so the reading fails before
        // any part is looked at.
        QTest::newRow("multipart: no boundary fails")
            << post(QStringLiteral("multipart/form-data; charset=utf-8"), quoted) << quoted << 0 << none << none
            << failed(ErrBoundary) + QStringLiteral("\ntype=multipart/form-data\ncharset=utf-8");
        // Three parts: text "t", JSON part "j" holding an array, then text "after". The final
        // "--B--" has no line end.
        const QByteArray badJson = part("Content-Disposition: form-data; name=\"t\"", "kept")
            + part("Content-Disposition: form-data; name=\"j\"\r\nContent-Type: application/json", "[1]")
            + part("Content-Disposition: form-data; name=\"after\"", "lost") + "--B--";
        // The reading stops at the failing JSON part: "t" is reported, "after" is not.
        QTest::newRow("multipart: a JSON part that is no object fails, earlier parts kept")
            << post(multi, badJson) << badJson << 0 << none << none
            << failed(ErrJsonPart) + QStringLiteral("\ntype=multipart/form-data\ncharset=utf-8\npost t=kept");

        const QByteArray slowJson("{\"CMD\":\"devval\",\"n\":1}");
        // CgiRun::run writes the body only after 1500 ms. The probe has to wait for it and must
        // not give up on the empty pipe.
        QTest::newRow("slow writer: body sent after 1.5 s is read whole")
            << post(json, slowJson) << slowJson << 1500 << none << none
            << QStringLiteral("result=1\ntype=application/json\ncharset=utf-8\njson CMD=\"devval\"\njson n=1\ncontent=%1")
                   .arg(hex(slowJson));
        // The body column is empty because the two pieces come through the shell pipe, each after
        // a 0.4 s pause. The split falls inside the string "devval", and the content item must
        // show the joined body.
        QTest::newRow("slow writer: body in two pieces with pauses")
            << post(json, slowJson) << QByteArray() << 0
            << QStringList{QStringLiteral("{\"CMD\":\"dev"), QStringLiteral("val\",\"n\":1}")} << none
            << QStringLiteral("result=1\ntype=application/json\ncharset=utf-8\njson CMD=\"devval\"\njson n=1\ncontent=%1")
                   .arg(hex(slowJson));
        const QByteArray slowForm("a=1&b=2");
        // The form line arrives in two pieces, so reading must not end at "a=1&" but wait for the
        // rest of the line.
        QTest::newRow("slow writer: form line in two pieces")
            << post(form, slowForm) << QByteArray() << 0
            << QStringList{QStringLiteral("a=1&"), QStringLiteral("b=2")} << none
            << QStringLiteral("result=1\ntype=%1\ncharset=utf-8\npost a=1\npost b=2").arg(form);
        // With --deferred and a 300 ms delay, the probe must report the same items as an immediate
        // reading.
        QTest::newRow("deferred form reads the same")
            << post(json, slowJson) << slowJson << 300 << none << QStringList{QStringLiteral("--deferred")}
            << QStringLiteral("result=1\ntype=application/json\ncharset=utf-8\njson CMD=\"devval\"\njson n=1\ncontent=%1")
                   .arg(hex(slowJson));
        // With --close-stdin the probe cannot read standard input. The type and charset items
        // still follow the error.
        QTest::newRow("standard input closed fails")
            << post(json, slowJson) << slowJson << 0 << none << QStringList{QStringLiteral("--close-stdin")}
            << failed(ErrOpen) + QStringLiteral("\ntype=application/json\ncharset=utf-8");
    }

    void reading()
    {
        QFETCH(Env, env);
        QFETCH(QByteArray, body);
        QFETCH(int, delayMs);
        QFETCH(QStringList, trickle);
        QFETCH(QStringList, args);
        QFETCH(QString, expected);

        const Probe p = runProbe(env, body, delayMs, args, trickle);
        // A failed reading still ends with exit code 0; the failure appears only as "result=0"
        // among the items. finished being false means the run did not complete, and its standard
        // error is shown.
        QVERIFY2(p.run.finished, p.run.err.constData());
        QCOMPARE(p.run.exitCode, 0);

        QStringList want;
        for (const QString &line : expected.split(QLatin1Char('\n'))) {
            // "header X=v" items only have to be among the environment items, in any order and
            // with others beside them.
            if (line.startsWith(QLatin1String("header ")))
                QVERIFY2(p.headers.contains(line), qPrintable(line + QLatin1String(" missing")));
            else if (line.startsWith(QLatin1String("!header ")))
                QVERIFY2(!p.headers.join(QLatin1Char('\n')).contains(QStringLiteral("header %1=").arg(line.mid(8))),
                         qPrintable(line));
            else
                want << line;
        }
        // Every other item is compared as a whole and in order, so the expected text must list all
        // of them exactly as the probe prints them.
        QCOMPARE(p.lines, want);
    }

    // A body over 1 MiB is refused on its length before a byte is read; more than
    // 1000 parameters (query string and body together) before any is built.
    void bounds_data()
    {
        // `body` is what the child actually gets on standard input, which may differ from the
        // CONTENT_LENGTH in `env`.
        QTest::addColumn<Env>("env");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error");  // empty: read
        // Only "get", "post" and "json" items are counted; see bounds().
        QTest::addColumn<int>("parameters"); // lines of parameters reported

        const QString form = QStringLiteral("application/x-www-form-urlencoded");
        const QString json = QStringLiteral("application/json");
        const QString multi = QStringLiteral("multipart/form-data; boundary=B");
        // %1 takes the refused CONTENT_LENGTH. The limit 1048576 is 1024 * 1024 and is part of the
        // message text.
        const QString size = QString::fromUtf8("Размер содержимого запроса (%1 Б) больше допустимого (1048576 Б).");

        // Standard input ends early: a body that were read would be read.
        QTest::newRow("length one byte over 1 MiB")
            << with(post(form, "a=1"), QStringLiteral("CONTENT_LENGTH"), QStringLiteral("1048577")) << QByteArray("a=1")
            << size.arg(1048577) << 0;
        // 9223372036854775807 is the largest qint64. The message must print it in full, so the
        // length has to be read as a 64-bit number without wrapping. Q_INT64_C gives arg() a
        // 64-bit value to match.
        QTest::newRow("length of 2^63 - 1")
            << with(post(json, "{}"), QStringLiteral("CONTENT_LENGTH"), QStringLiteral("9223372036854775807"))
            << QByteArray("{}") << size.arg(Q_INT64_C(9223372036854775807)) << 0;
        // "a=" plus 1048574 'x' is exactly 1048576 bytes, right at the limit, and must read as one
        // parameter.
        const QByteArray whole = "a=" + QByteArray(1024 * 1024 - 2, 'x');
        QTest::newRow("a body of 1 MiB") << post(form, whole) << whole << QString() << 1;
        // Exactly 1000 parameters are allowed; 1001 fails, and none of them is reported.
        QTest::newRow("1000 form parameters") << post(form, pairs(1000)) << pairs(1000) << QString() << 1000;
        QTest::newRow("1001 form parameters") << post(form, pairs(1001)) << pairs(1001) << ErrCount << 0;
        // Example for 2 pairs: "&&n0=0&&&n1=1&&". Empty pieces between '&' are no parameters, so
        // 1000 pairs count as 1000.
        const QByteArray sparse = "&&" + pairs(1000, "&&&") + "&&";
        QTest::newRow("empty pieces are no parameters") << post(form, sparse) << sparse << QString() << 1000;
        // pairs() is Latin-1, so QString::fromLatin1 reproduces it exactly as a query string.
        QTest::newRow("1001 in the query string") << get(QString::fromLatin1(pairs(1001))) << QByteArray() << ErrCount
                                                  << 0;
        QTest::newRow("1000 in the query string") << get(QString::fromLatin1(pairs(1000))) << QByteArray() << QString()
                                                  << 1000;
        // n0..n499 come from the query string and n500..n999 from the form, 1000 in all, with no
        // name shared.
        QTest::newRow("500 in the query string, 500 in the form")
            << post(form, pairs(500, "&", 500), get(QString::fromLatin1(pairs(500)))) << pairs(500, "&", 500)
            << QString() << 1000;
        // The query string is read before the body: only the body's are not built.
        QTest::newRow("500 in the query string, 501 in the form")
            << post(form, pairs(501, "&", 500), get(QString::fromLatin1(pairs(500)))) << pairs(501, "&", 500)
            << ErrCount << 500;
        // Each key's nested object holds four more keys and a text with a colon. Only the 1000
        // top-level keys may count.
        QTest::newRow("1000 JSON keys, nested keys and colons in texts not counted")
            << post(json, jsonKeys(1000)) << jsonKeys(1000) << QString() << 1000;
        QTest::newRow("1001 JSON keys") << post(json, jsonKeys(1001)) << jsonKeys(1001) << ErrCount << 0;
        // In JSON text this is {"a\":":"::","b\\":[{"c":1}]}. The top-level keys are a, an escaped
        // quote and a colon, holding "::", and b with an escaped backslash, holding an array. Two
        // keys must be counted despite the escapes, the colons inside strings and the nested "c".
        const QByteArray escaped("{\"a\\\":\":\"::\",\"b\\\\\":[{\"c\":1}]}");
        QTest::newRow("JSON: escaped quotes in keys") << post(json, escaped) << escaped << QString() << 2;
        // Multipart parts count as parameters in the same way: 1000 are read, 1001 fail with
        // nothing reported.
        QTest::newRow("1000 multipart parts") << post(multi, multipartParts(1000)) << multipartParts(1000) << QString()
                                              << 1000;
        QTest::newRow("1001 multipart parts") << post(multi, multipartParts(1001)) << multipartParts(1001) << ErrCount
                                              << 0;
    }
    void bounds()
    {
        QFETCH(Env, env);
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        QFETCH(int, parameters);
        // No delay and no probe options. By default standard input is closed after the body, so a
        // body that the probe goes on to read is read right away.
        const Probe p = runProbe(env, body, 0, {});
        QVERIFY2(p.run.finished, p.run.err.constData());
        // value() returns an empty string when the probe printed nothing, so a missing answer
        // fails here instead of going out of range.
        QCOMPARE(p.lines.value(0), error.isEmpty() ? QStringLiteral("result=1") : QStringLiteral("result=0"));
        if (!error.isEmpty())
            QCOMPARE(p.lines.value(1), QStringLiteral("error=") + error);
        int reported = 0;
        // Each matching line adds one, since the bool converts to 1. "bin", "cookie", "content",
        // "type" and "header" items are not counted.
        for (const QString &line : p.lines)
            reported += line.startsWith(QLatin1String("get ")) || line.startsWith(QLatin1String("post "))
                        || line.startsWith(QLatin1String("json "));
        QCOMPARE(reported, parameters);
    }

    void shortBodyIsAWarning()
    {
        // post() takes CONTENT_LENGTH 100 from these hundred bytes, while only the ten bytes given
        // below are written and standard input is then closed.
        Env env = post(QStringLiteral("text/plain"), QByteArray(100, 'x'));
        const Probe p = runProbe(env, "0123456789", 0, {});
        QVERIFY(p.run.finished);
        // The short body is still read and reported in full; the mismatch with the length only
        // makes the probe write a warning on standard error.
        QCOMPARE(p.lines, QStringList({QStringLiteral("result=1"), QStringLiteral("type=text/plain"),
                                       QStringLiteral("charset=utf-8"),
                                       QStringLiteral("content=") + hex("0123456789")}));
        // The warning must end with the ten bytes actually read and a newline.
        QVERIFY(QString::fromUtf8(p.run.err).contains(WarnLength + QStringLiteral("10\n")));
    }

    void timeouts_data()
    {
        // Options for the probe; --idle and --total set its waiting limits.
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error");
        // Standard input stays open: nothing more ever arrives.
        QTest::newRow("no data at all") << QStringList{QStringLiteral("--idle=300")} << QByteArray() << ErrIdle;
        // Part of a JSON object arrives, and then nothing more ever follows.
        QTest::newRow("data stops") << QStringList{QStringLiteral("--idle=300")} << QByteArray("{\"a\"") << ErrIdle;
        // The idle limit is so large that only the total limit of 300 can end the wait, with only
        // "{" having arrived.
        QTest::newRow("whole request too long")
            << QStringList{QStringLiteral("--idle=20000"), QStringLiteral("--total=300")} << QByteArray("{") << ErrTotal;
    }

    void timeouts()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        // Both body forms are checked, JSON and form, since a form is read line by line and JSON
        // is read up to its length.
        for (const QString &type : {QStringLiteral("application/json"),
                                    QStringLiteral("application/x-www-form-urlencoded")}) {
            // CONTENT_LENGTH is 10, taken from the ten 'x', while at most four bytes are sent.
            // false for closeStdin keeps standard input open, so the probe waits until one of its
            // limits fires.
            const Probe p = runProbe(post(type, QByteArray(10, 'x')), body, 0, args, {}, false);
            QVERIFY2(p.run.finished, p.run.err.constData());
            QCOMPARE(p.lines.mid(0, 2), QStringList({QStringLiteral("result=0"), QStringLiteral("error=") + error}));
            // The error also has to appear on standard error with the "[err] " prefix.
            QVERIFY(QString::fromUtf8(p.run.err).contains(QStringLiteral("[err] ") + error));
        }
    }

    void secretsStayOutOfTheLog()
    {
        // The form body and a query string each carry a secret, and the four lines that follow add
        // more in the URI, a cookie, the Authorization header and a header without a secret name.
        // Each differs in its last letter, so the log is checked for the shared "s3cr3t" alone.
        Env env = post(QStringLiteral("application/x-www-form-urlencoded"), "Password=s3cr3tA&CMD=x",
                       get(QStringLiteral("auth=s3cr3tB&x=1")));
        // "%61" is a percent-escaped 'a', so the name reads as "password" only once it is decoded.
        env.insert(QStringLiteral("REQUEST_URI"), QStringLiteral("/api?p%61ssword=s3cr3tC&Token=s3cr3tD"));
        env.insert(QStringLiteral("HTTP_COOKIE"), QStringLiteral("token=s3cr3tE; id=7"));
        env.insert(QStringLiteral("HTTP_AUTHORIZATION"), QStringLiteral("Bearer s3cr3tF"));
        // No rule hides a header without a secret word: the reported secrets are masked in it.
        env.insert(QStringLiteral("HTTP_X_NOTE"), QStringLiteral("s3cr3tA, s3cr3tF"));
        // With --verbose the probe writes its debug log to standard error, and that log is what
        // gets searched here.
        Probe p = runProbe(env, "Password=s3cr3tA&CMD=x", 0, {QStringLiteral("--verbose")});
        QString log = QString::fromUtf8(p.run.err);
        // The secret must still be read intact as a parameter; only the log hides it.
        QVERIFY(p.lines.contains(QStringLiteral("post Password=s3cr3tA")));
        QVERIFY2(!log.contains(QStringLiteral("s3cr3t")), qPrintable(log));
        QVERIFY(log.contains(QStringLiteral("[dbg] Password = ********")));
        QVERIFY(log.contains(QStringLiteral("[dbg] CMD = x")));
        // A raw text with a secret word, escaped or not, is shown by its length alone.
        QVERIFY(log.contains(QStringLiteral("[dbg] QUERY_STRING: <не показано, 16 симв.>\n")));
        // "/api?p%61ssword=s3cr3tC&Token=s3cr3tD" is 37 characters long and is shown only by its
        // length.
        QVERIFY(log.contains(QStringLiteral("[dbg] REQUEST_URI: <не показано, 37 симв.>\n")));
        // Cookie pieces are not trimmed, so "id" is logged with its leading blank; only the token
        // cookie is hidden.
        QVERIFY(log.contains(QStringLiteral("[dbg]  id: 7")));
        QVERIFY(log.contains(QStringLiteral("[dbg] HTTP_AUTHORIZATION: ********\n")));
        // The header's name is no secret name, so it is shown, but each reported secret inside it,
        // A and F, is replaced by eight asterisks.
        QVERIFY(log.contains(QStringLiteral("[dbg] HTTP_X_NOTE: ********, ********\n")));

        const QByteArray jsonBody("{\"CMD\":\"x\",\"user\":{\"pass\\u0077ord\":\"s3cr3tG\"},\"n\":1}");
        p = runProbe(post(QStringLiteral("application/json"), jsonBody), jsonBody, 0, {QStringLiteral("--verbose")});
        log = QString::fromUtf8(p.run.err);
        QVERIFY(p.lines.contains(QStringLiteral("result=1")));
        QVERIFY2(!log.contains(QStringLiteral("s3cr3t")), qPrintable(log));
        // The block dump, the line that bodyBlocksAreDumped looks for, must not appear for a body
        // that holds a secret.
        QVERIFY(!log.contains(QString::fromUtf8("БЛОК")));
        // The parsed body is shown with the key written out plainly and its value masked.
        QVERIFY(log.contains(QStringLiteral("\"password\": \"********\"")));
        QVERIFY(log.contains(QStringLiteral("\"CMD\": \"x\"")));

        // Of a repeated key the parser keeps one value: the body is shown neither
        // byte by byte nor parsed.
        const QByteArray repeated("{\"CMD\":\"x\",\"a\":{\"Password\":\"s3cr3tK\"},\"a\":1}");
        // JSON keeps one value of a repeated key, so the object holding Password under the first
        // "a" would be lost from a parsed view. Both lines below must therefore say that the body
        // is not shown.
        p = runProbe(CgiRun::withSlowUnwind(post(QStringLiteral("application/json"), repeated)), repeated, 0,
                     {QStringLiteral("--verbose")});
        log = QString::fromUtf8(p.run.err);
        QVERIFY2(p.run.finished, p.run.err.constData());
        QVERIFY2(!log.contains(QStringLiteral("s3cr3t")), qPrintable(log));
        QVERIFY(log.contains(QStringLiteral("[dbg] Содержимое запроса (%1 Б) не показано.\n").arg(repeated.size())));
        QVERIFY(log.contains(QStringLiteral("[dbg] JSON содержимое запроса (%1 Б) не показано (ключи повторяются).\n")
                                 .arg(repeated.size())));

        // A name with a NUL byte is another parameter, but still a secret one.
        const QByteArray nulForm("Password%00x=s3cr3tH&x%00Token=s3cr3tI&CMD=x");
        // "Password%00x" and "x%00Token" decode to names holding a NUL, and "auth%00" in the query
        // string does too. All three must still be treated as secret.
        p = runProbe(post(QStringLiteral("application/x-www-form-urlencoded"), nulForm,
                          get(QStringLiteral("auth%00=s3cr3tJ"))),
                     nulForm, 0, {QStringLiteral("--verbose")});
        log = QString::fromUtf8(p.run.err);
        // The probe prints the decoded NUL in the name as "\0".
        QVERIFY(p.lines.contains(QStringLiteral("post Password\\0x=s3cr3tH")));
        QVERIFY2(!log.contains(QStringLiteral("s3cr3t")), qPrintable(log));
    }

    // A set of parameters (the query string, a body, the cookies, a URI's query)
    // with a name that is no plain name is shown by its count or length alone:
    // its values may be pieces of a text cut at "&" or "=". Each row hides
    // "s3cr3t" somewhere and shows `lines` in the debug log.
    void namesThatAreNoPlainNames_data()
    {
        QTest::addColumn<Env>("env");
        QTest::addColumn<QByteArray>("body");
        // Log lines that must each appear complete, ending in a newline.
        QTest::addColumn<QStringList>("lines");

        const QString form = QStringLiteral("application/x-www-form-urlencoded");
        // %1 takes the number of parameters the set holds.
        const QString hidden = QStringLiteral("%1, не показаны (не все имена - простые имена параметров).");
        const QByteArray json("{\"CMD\":\"x\",\"Password\":\"a&b=s3cr3t&c\"}");
        // Split at '&', the JSON text gives three pieces: {"CMD":"x","Password":"a, then b=s3cr3t,
        // then c"}. That makes 3 parameters, not all with plain names.
        QTest::newRow("JSON as a form") << post(form, json) << json
                                        << QStringList{QStringLiteral("[dbg] POST параметры: ") + hidden.arg(3)};
        // Read as a query string the same text is shown only by its length, which is json.size()
        // characters.
        QTest::newRow("JSON in the query string")
            << get(QString::fromLatin1(json)) << QByteArray()
            << QStringList{QStringLiteral("[dbg] QUERY_STRING: <не показано, %1 симв.>").arg(json.size())};
        // "/api?x=1&" adds 9 characters to the JSON, so the logged length is json.size() + 9.
        QTest::newRow("JSON in a URI's query")
            << with(get(QStringLiteral("x=1")), QStringLiteral("REQUEST_URI"), "/api?x=1&" + QString::fromLatin1(json))
            << QByteArray()
            << QStringList{QStringLiteral("[dbg] REQUEST_URI: <не показано, %1 симв.>").arg(json.size() + 9)};
        // The name holds "Auth", so only its value is masked and the name is still shown.
        QTest::newRow("a secret word inside a name")
            << post(form, "CMD=x&theAuthCode=s3cr3t") << QByteArray("CMD=x&theAuthCode=s3cr3t")
            << QStringList{QStringLiteral("[dbg] theAuthCode = ********")};
        // The leading '=' is dropped, so the name reads as "Password" and its value is masked.
        QTest::newRow("a name after an '='") << get(QStringLiteral("=Password=s3cr3t")) << QByteArray()
                                            << QStringList{QStringLiteral("[dbg] Password = ********")};
        // '+' decodes to a blank inside the name, so both parameters of the query string are
        // hidden.
        QTest::newRow("a blank inside a name") << get(QStringLiteral("my+name=s3cr3t&x=1")) << QByteArray()
                                               << QStringList{QStringLiteral("[dbg] GET параметры: ") + hidden.arg(2)};
        // A name of 65 letters is not a plain name, so the one parameter is shown only as a count.
        QTest::newRow("a name of 65 letters")
            << get(QString(65, QLatin1Char('n')) + QStringLiteral("=s3cr3t")) << QByteArray()
            << QStringList{QStringLiteral("[dbg] GET параметры: ") + hidden.arg(1)};
        // The cookie header splits into "id=7" and the JSON piece, 2 cookies in all, and both are
        // hidden.
        QTest::newRow("JSON in a cookie")
            << with(get(QString()), QStringLiteral("HTTP_COOKIE"), QStringLiteral("id=7; {\"pwd\":\"s3cr3t\"}"))
            << QByteArray() << QStringList{QStringLiteral("[dbg] Cookies: ") + hidden.arg(2)};
        // {"secret":"s3cr3t"} is 19 characters, so the header is shown only by its length.
        QTest::newRow("JSON in another header")
            << with(get(QString()), QStringLiteral("HTTP_X_DATA"), QStringLiteral("{\"secret\":\"s3cr3t\"}"))
            << QByteArray() << QStringList{QStringLiteral("[dbg] HTTP_X_DATA: <не показано, 19 симв.>")};
        // The key "my key" holds a blank. The body is 35 bytes.
        QTest::newRow("a JSON key that is no plain name")
            << post(QStringLiteral("application/json"), "{\"CMD\":\"x\",\"a\":{\"my key\":\"s3cr3t\"}}")
            << QByteArray("{\"CMD\":\"x\",\"a\":{\"my key\":\"s3cr3t\"}}")
            << QStringList{QStringLiteral("[dbg] JSON содержимое запроса (35 Б) не показано (не все имена - "
                                          "простые имена параметров).")};
        // Plain names are shown as they always were.
        QTest::newRow("plain names")
            << with(post(form, "CMD=x&a-b.c[]=1"), QStringLiteral("HTTP_ACCEPT"), QStringLiteral("text/html;q=0.9"))
            << QByteArray("CMD=x&a-b.c[]=1")
            << QStringList{"[dbg] HTTP_ACCEPT: text/html;q=0.9",
                           "[dbg] POST параметры:\n[dbg] CMD = x\n[dbg] a-b.c[] = 1"};
    }
    void namesThatAreNoPlainNames()
    {
        QFETCH(Env, env);
        QFETCH(QByteArray, body);
        QFETCH(QStringList, lines);
        const Probe p = runProbe(env, body, 0, {QStringLiteral("--verbose")});
        QVERIFY2(p.run.finished, p.run.err.constData());
        const QString log = QString::fromUtf8(p.run.err);
        // Appending the newline makes each expected entry end where a log line ends, so it cannot
        // match merely as the start of a longer line.
        for (const QString &line : lines)
            QVERIFY2(log.contains(line + QLatin1Char('\n')), qPrintable(line + " not in\n" + log));
        QVERIFY2(!log.contains(QStringLiteral("s3cr3t")), qPrintable(log));
    }

    void textBytes_data()
    {
        // Expected result of velk::HttpServer::isTextBytes: well-formed UTF-8 without NUL is text,
        // and anything else is not.
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("text");
        QTest::newRow("empty") << QByteArray() << true;
        QTest::newRow("ASCII") << QByteArray("abc") << true;
        QTest::newRow("Cyrillic") << QByteArray("\xD0\x9F\xD1\x80") << true;
        QTest::newRow("three bytes, U+FFFF") << QByteArray("\xE2\x82\xAC\xEF\xBF\xBF") << true;
        QTest::newRow("four bytes, U+10FFFF") << QByteArray("\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF") << true;
        // The literal is split because 'a' is a hex digit and would otherwise extend the \xBF
        // escape. The same holds for the "b" after \xFE and \xAF below.
        QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF" "a") << true;
        // The explicit size 3 keeps the inner NUL.
        QTest::newRow("NUL") << QByteArray("a\0b", 3) << false;
        QTest::newRow("lone NUL") << QByteArray(1, '\0') << false;
        QTest::newRow("FF FE") << QByteArray("a\xFF\xFE" "b") << false;
        QTest::newRow("overlong slash") << QByteArray("a\xC0\xAF" "b") << false;
        QTest::newRow("overlong C1") << QByteArray("\xC1\xBF") << false;
        QTest::newRow("overlong three bytes") << QByteArray("\xE0\x9F\xBF") << false;
        QTest::newRow("overlong four bytes") << QByteArray("\xF0\x8F\xBF\xBF") << false;
        QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80") << false;
        QTest::newRow("beyond U+10FFFF") << QByteArray("\xF4\x90\x80\x80") << false;
        QTest::newRow("five-byte lead") << QByteArray("\xF8\x88\x80\x80\x80") << false;
        QTest::newRow("lone continuation") << QByteArray("a\x80") << false;
        // A multi-byte sequence that is cut short fails both at the end of the bytes and before an
        // ASCII byte.
        QTest::newRow("cut at the end") << QByteArray("a\xE2\x82") << false;
        QTest::newRow("cut before ASCII") << QByteArray("\xE2\x82" "a") << false;
        QTest::newRow("lead at the very end") << QByteArray("ab\xF0") << false;
    }
    void textBytes()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, text);
        QCOMPARE(velk::HttpServer::isTextBytes(bytes), text);
    }

    void cleanText_data()
    {
        // Expected result of velk::HttpServer::isCleanText: no NUL and no unpaired surrogate.
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("clean");
        QTest::newRow("empty") << QString() << true;
        QTest::newRow("letters") << QString::fromUtf8("Иван") << true;
        // The four UTF-8 bytes decode to a proper surrogate pair, which is clean.
        QTest::newRow("pair") << QString::fromUtf8("\xF0\x9F\x98\x80") << true;
        // U+FFFD counts as clean in itself, even though a decoder inserts it for bytes it cannot
        // read.
        QTest::newRow("U+FFFD itself") << QString(QChar::ReplacementCharacter) << true;
        QTest::newRow("NUL") << QString::fromLatin1("a\0b", 3) << false;
        QTest::newRow("lone high") << QString(QChar(0xD800)) + QLatin1Char('a') << false;
        QTest::newRow("high at the end") << QStringLiteral("a") + QChar(0xD83D) << false;
        QTest::newRow("lone low") << QString(QChar(0xDC00)) << false;
        // A low surrogate followed by a high one is two unpaired halves, not a pair.
        QTest::newRow("low before high") << QString(QChar(0xDE00)) + QChar(0xD83D) << false;
    }
    void cleanText()
    {
        QFETCH(QString, value);
        QFETCH(bool, clean);
        QCOMPARE(velk::HttpServer::isCleanText(value), clean);
    }

    // Which text parameters are not what was sent, in each form a request brings them.
    void malformedParameters_data()
    {
        QTest::addColumn<QString>("contentType");  // "" for the query string
        QTest::addColumn<QByteArray>("request");   // query string or body
        QTest::addColumn<QString>("text");         // the text of "v", "<absent>" when none
        QTest::addColumn<bool>("malformed");

        // The query rows go through readRequest and the environment, the other rows through
        // parseRequestBody; see malformedParameters().
        const QString form = QStringLiteral("application/x-www-form-urlencoded");
        const QString multi = QStringLiteral("multipart/form-data; boundary=B");
        const QString json = QStringLiteral("application/json");
        // The replacement character that a decoder puts in for bytes it cannot read.
        const QString fffd(QChar::ReplacementCharacter);
        const QByteArray textPart("Content-Disposition: form-data; name=\"v\"");
        const QByteArray filePart("Content-Disposition: form-data; name=\"v\"; filename=\"v.bin\"");

        // The `text` column is what requestParameter("v") gives; `malformed` is what
        // requestParameterMalformed("v") gives.
        QTest::newRow("query: plain") << QString() << QByteArray("v=abc") << "abc" << false;
        QTest::newRow("query: encoded Cyrillic") << QString() << QByteArray("v=%D0%9F") << QString::fromUtf8("П") << false;
        QTest::newRow("query: encoded four bytes") << QString() << QByteArray("v=%F0%9F%98%80")
                                                   << QString::fromUtf8("\xF0\x9F\x98\x80") << false;
        QTest::newRow("query: byte-order mark kept") << QString() << QByteArray("v=%EF%BB%BFa")
                                                     << QString(QChar(0xFEFF)) + "a" << false;
        QTest::newRow("query: %00") << QString() << QByteArray("v=a%00b") << QString::fromLatin1("a\0b", 3) << true;
        // Each invalid byte becomes its own U+FFFD, so FF FE gives two of them.
        QTest::newRow("query: %FF%FE") << QString() << QByteArray("v=a%FF%FEb") << "a" + fffd + fffd + "b" << true;
        QTest::newRow("query: overlong") << QString() << QByteArray("v=a%C0%AFb") << "a" + fffd + fffd + "b" << true;
        // ED A0 80 gives three U+FFFD, one per byte.
        QTest::newRow("query: surrogate") << QString() << QByteArray("v=%ED%A0%80") << fffd + fffd + fffd << true;
        // A raw invalid byte reads as '?' and marks the value malformed, while a raw Cyrillic
        // letter, in the row after this one, reads as '?' without the mark.
        QTest::newRow("query: raw FF") << QString() << QByteArray("v=a\xFF" "b") << "a?b" << true;
        QTest::newRow("query: raw Cyrillic stays ? as ever")
            << QString() << QByteArray("v=\xD0\x9F") << "?" << false;
        // When a name repeats, the last value decides both its text and its mark: a clean "ok"
        // after a bad value clears the mark, and a bad value after "ok" sets it.
        QTest::newRow("query: a later clean value") << QString() << QByteArray("v=%00&v=ok") << "ok" << false;
        QTest::newRow("query: a later bad value") << QString() << QByteArray("v=ok&v=%FF") << fffd << true;
        // A name that fails to decode does not produce "v", and an absent parameter is never
        // marked.
        QTest::newRow("query: bad name, absent v") << QString() << QByteArray("%FF=1") << "<absent>" << false;

        QTest::newRow("form: plain") << form << QByteArray("v=a+b") << "a b" << false;
        QTest::newRow("form: %FF") << form << QByteArray("v=a%FFb") << "a" + fffd + "b" << true;
        QTest::newRow("form: raw FF") << form << QByteArray("v=a\xFF" "b") << "a?b" << true;
        // The explicit size 5 keeps the raw NUL in the body.
        QTest::newRow("form: raw NUL") << form << QByteArray("v=a\0b", 5) << QString::fromLatin1("a\0b", 3) << true;

        QTest::newRow("text part: plain") << multi << part(textPart, "ok") + "--B--" << "ok" << false;
        QTest::newRow("text part: FF") << multi << part(textPart, "a\xFF" "b") + "--B--" << "a" + fffd + "b" << true;
        QTest::newRow("text part: NUL") << multi << part(textPart, QByteArray("a\0b", 3)) + "--B--"
                                        << QString::fromLatin1("a\0b", 3) << true;
        QTest::newRow("text part: Cyrillic") << multi << part(textPart, "\xD0\x9F") + "--B--" << QString::fromUtf8("П")
                                             << false;
        // A byte part's text is its bytes as sent, as a text part's is.
        QTest::newRow("file part read as text: NUL") << multi << part(filePart, QByteArray("a\0b", 3)) + "--B--"
                                                     << QString::fromLatin1("a\0b", 3) << true;
        QTest::newRow("file part read as text: plain") << multi << part(filePart, "ab") + "--B--" << "ab" << false;
        // A byte-order mark is a character sent, in every body form.
        const QString bom = QString(QChar(0xFEFF)) + "a";
        const QByteArray bomBytes("\xEF\xBB\xBF" "a");
        QTest::newRow("byte-order mark: text part") << multi << part(textPart, bomBytes) + "--B--" << bom << false;
        QTest::newRow("byte-order mark: file part") << multi << part(filePart, bomBytes) + "--B--" << bom << false;
        QTest::newRow("byte-order mark: octet-stream part")
            << multi << part(textPart + "\r\nContent-Type: application/octet-stream", bomBytes) + "--B--" << bom << false;
        QTest::newRow("byte-order mark: binary part")
            << multi << part(textPart + "\r\nContent-Transfer-Encoding: binary", "\xEF\xBB\xBF\xEF\xBB\xBF" "a") + "--B--"
            << QString(QChar(0xFEFF)) + bom << false;
        QTest::newRow("byte-order mark: url-encoded") << form << QByteArray("v=%EF%BB%BFa") << bom << false;
        QTest::newRow("byte-order mark: JSON") << json << QByteArray("{\"v\":\"" + bomBytes + "\"}") << bom << false;

        QTest::newRow("JSON: plain") << json << QByteArray("{\"v\":\"ok\"}") << "ok" << false;
        // An escaped NUL or a lone escaped surrogate inside a JSON string marks the value
        // malformed. A number reads as its text.
        QTest::newRow("JSON: escaped NUL") << json << QByteArray("{\"v\":\"a\\u0000b\"}") << QString::fromLatin1("a\0b", 3)
                                           << true;
        QTest::newRow("JSON: lone surrogate") << json << QByteArray("{\"v\":\"\\ud800\"}") << QString(QChar(0xD800)) << true;
        QTest::newRow("JSON: a number") << json << QByteArray("{\"v\":5}") << "5" << false;
    }
    void malformedParameters()
    {
        QFETCH(QString, contentType);
        QFETCH(QByteArray, request);
        QFETCH(QString, text);
        QFETCH(bool, malformed);

        // A fresh server for each row, so no earlier row's parameters or marks carry over.
        velk::HttpServer server;
        if (contentType.isEmpty()) {
            // The query string as the web server passes it: raw bytes in the environment.
            qputenv("REQUEST_METHOD", "GET");
            // qputenv passes the raw bytes without the locale codec, so invalid bytes such as a
            // raw FF reach readRequest as sent.
            qputenv("QUERY_STRING", request);
            bool ok = false;
            server.readRequest(&ok);
            // The variables are removed again so that later rows and tests do not read them.
            qunsetenv("QUERY_STRING");
            qunsetenv("REQUEST_METHOD");
            QVERIFY(ok);
        } else {
            // Body rows need no environment: the content type and the bytes go straight to
            // parseRequestBody.
            QVERIFY(server.parseRequestBody(contentType, request));
        }
        const QVariant v = server.requestParameter(QStringLiteral("v"));
        // requestParameter gives an invalid QVariant for an absent name, which is shown as
        // "<absent>".
        QCOMPARE(v.isValid() ? v.toString() : QStringLiteral("<absent>"), text);
        QCOMPARE(server.requestParameterMalformed(QStringLiteral("v")), malformed);
    }

    // The text parts of blanks only are named: each reads as "1", as a part
    // holding "1" does; the last part of a name decides, and the next form
    // forgets them.
    void blankFormParts()
    {
        const QString form = QStringLiteral("multipart/form-data; boundary=B");
        // "blank" holds only blanks and a tab, "one" holds "1", and "later" is first blank and
        // then "x".
        const QByteArray body = part("Content-Disposition: form-data; name=\"blank\"", " \t ")
                                + part("Content-Disposition: form-data; name=\"one\"", "1")
                                + part("Content-Disposition: form-data; name=\"later\"", "  ")
                                + part("Content-Disposition: form-data; name=\"later\"", "x") + "--B--";
        velk::HttpServer server;
        QVERIFY(server.parseRequestBody(form, body));
        // A part of blanks alone reads as "1", exactly like the part that actually holds "1".
        QCOMPARE(server.requestPost.value(QStringLiteral("blank")), QStringLiteral("1"));
        QCOMPARE(server.requestPost.value(QStringLiteral("one")), QStringLiteral("1"));
        // Only "blank" is in the set: "one" was sent as "1", and for "later" the final "x"
        // decides.
        QCOMPARE(server.requestPostBlank, QSet<QString>{QStringLiteral("blank")});
        // A second body replaces the first, and its lack of blank parts empties the set again.
        QVERIFY(server.parseRequestBody(form, part("Content-Disposition: form-data; name=\"one\"", "1") + "--B--"));
        QVERIFY(server.requestPostBlank.isEmpty());
    }

    // A parameter whose name holds "password" reads as a text only when one was
    // sent: a form part of blanks, a JSON value that is no string or number, or
    // a JSON number that is no whole number below 10^15, is absent; under any
    // other name each reads as before.
    void passwordsAreTexts_data()
    {
        QTest::addColumn<QString>("contentType");
        QTest::addColumn<QByteArray>("body");
        // "<absent>" means requestParameter gives an invalid QVariant.
        QTest::addColumn<QString>("password");  // what "Password" reads as
        QTest::addColumn<QString>("other");     // what "Other" reads as

        const QString json = QStringLiteral("application/json");
        const QString form = QStringLiteral("multipart/form-data; boundary=B");
        const QString absent = QStringLiteral("<absent>");
        auto jsonOf = [](const char *value) {
            // Example: jsonOf("4711") gives {"Password":4711,"Other":4711}, so both names see the
            // same value.
            return QByteArray("{\"Password\":") + value + ",\"Other\":" + value + "}";
        };
        QTest::newRow("JSON string") << json << jsonOf("\"pw1\"") << "pw1" << "pw1";
        QTest::newRow("JSON number") << json << jsonOf("4711") << "4711" << "4711";
        // A number is a password only as a whole number below 10^15, by its decimal digits.
        QTest::newRow("JSON number with an exponent") << json << jsonOf("1e3") << "1000" << "1000";
        QTest::newRow("JSON negative number") << json << jsonOf("-5") << "-5" << "-5";
        // A zero fraction still makes a whole number, which reads as "12".
        QTest::newRow("JSON whole number with a zero fraction") << json << jsonOf("12.0") << "12" << "12";
        QTest::newRow("JSON number just below 10^15")
            << json << jsonOf("999999999999999") << "999999999999999" << "999999999999999";
        // At 10^15 and beyond, the password reads as absent while "Other" still reads as the
        // number.
        QTest::newRow("JSON 10^15") << json << jsonOf("1e15") << absent << "1000000000000000";
        QTest::newRow("JSON -10^15") << json << jsonOf("-1000000000000000") << absent << "-1000000000000000";
        QTest::newRow("JSON fraction") << json << jsonOf("1.5") << absent << "1.5";
        // This value is past the doubles that hold whole numbers exactly. "Other" reads as the
        // rounded double, and the password reads as absent.
        QTest::newRow("JSON number past a double's whole numbers")
            << json << jsonOf("12345678901234567890123") << absent << "1.2345678901234568e+22";
        QTest::newRow("JSON true") << json << jsonOf("true") << absent << "true";
        QTest::newRow("JSON false") << json << jsonOf("false") << absent << "false";
        // For null, an object or an array, "Other" reads as an empty text while the password reads
        // as absent.
        QTest::newRow("JSON null") << json << jsonOf("null") << absent << "";
        QTest::newRow("JSON object") << json << jsonOf("{\"a\":\"pw1\"}") << absent << "";
        QTest::newRow("JSON array") << json << jsonOf("[\"pw1\"]") << absent << "";
        auto formOf = [](const QByteArray &value) {
            return part("Content-Disposition: form-data; name=\"Password\"", value)
                   + part("Content-Disposition: form-data; name=\"Other\"", value) + "--B--";
        };
        // A form part is trimmed: " pw1 " reads as "pw1" under both names.
        QTest::newRow("form part") << form << formOf(" pw1 ") << "pw1" << "pw1";
        // Blanks alone read as "1" under another name, as blankFormParts shows, but a password
        // built that way reads as absent.
        QTest::newRow("form part of blanks") << form << formOf(" \t ") << absent << "1";
        // The blank rule covers multipart parts only: an encoded blank in a url-encoded body reads
        // as " " even for the password.
        QTest::newRow("url-encoded blank") << QStringLiteral("application/x-www-form-urlencoded")
                                           << QByteArray("Password=%20&Other=%20") << " " << " ";
    }
    void passwordsAreTexts()
    {
        QFETCH(QString, contentType);
        QFETCH(QByteArray, body);
        QFETCH(QString, password);
        QFETCH(QString, other);
        velk::HttpServer server;
        QVERIFY(server.parseRequestBody(contentType, body));
        // Reads a name the same way the data rows write it, with "<absent>" for an invalid
        // QVariant.
        auto read = [&](const char *name) {
            const QVariant v = server.requestParameter(QLatin1String(name));
            return v.isValid() ? v.toString() : QStringLiteral("<absent>");
        };
        QCOMPARE(read("Password"), password);
        QCOMPARE(read("Other"), other);
        // Every name that holds the word, in any case, is a password's.
        for (const char *name : {"password", "NewPassword", "old_PASSWORD"})
            QVERIFY(velk::HttpServer::isPasswordName(QLatin1String(name)));
        QVERIFY(!velk::HttpServer::isPasswordName(QStringLiteral("Pass")));
    }

    // A number past a double's range, which Qt's parser refuses, is read as the
    // largest double of its sign or the least above zero, wherever it stands:
    // the body is read, and the number is no password. A text the parser
    // refuses for anything else is refused as before.
    void numbersPastADoublesRange_data()
    {
        QTest::addColumn<QString>("contentType");
        QTest::addColumn<QByteArray>("body");
        // "<refused>" means parseRequestBody must return false, and then "Other" is not looked at.
        QTest::addColumn<QString>("password");  // what "Password" reads as; "<refused>": the body is not read
        QTest::addColumn<QByteArray>("other");  // "Other" as compact JSON

        const QString json = QStringLiteral("application/json");
        auto jsonOf = [](const char *value) {
            return QByteArray("{\"Password\":") + value + ",\"Other\":" + value + "}";
        };
        // 1e400 is past the double range, so it becomes the largest double,
        // 1.7976931348623157e+308, and the password reads as absent.
        QTest::newRow("too large") << json << jsonOf("1e400") << "<absent>"
                                   << QByteArray("{\"Other\":1.7976931348623157e+308}");
        QTest::newRow("too large, negative") << json << jsonOf("-1E+400") << "<absent>"
                                             << QByteArray("{\"Other\":-1.7976931348623157e+308}");
        QTest::newRow("too many digits") << json << jsonOf(QByteArray(400, '9').constData()) << "<absent>"
                                         << QByteArray("{\"Other\":1.7976931348623157e+308}");
        // 1e-400 becomes the least positive double, 5e-324; the negative form becomes -5e-324.
        QTest::newRow("too small") << json << jsonOf("1e-400") << "<absent>" << QByteArray("{\"Other\":5e-324}");
        QTest::newRow("too small, negative") << json << jsonOf("-0.1e-999") << "<absent>"
                                             << QByteArray("{\"Other\":-5e-324}");
        // Only numbers are replaced: the string "1e400" stays a string, and the password reads as
        // that text. Inside the nested array, 1e400 becomes the largest double while "-1e400"
        // stays a string.
        QTest::newRow("deep, beside a string that looks like one")
            << json << QByteArray("{\"Password\":\"1e400\",\"Other\":{\"a\":[1e400,\"-1e400\",2]}}") << "1e400"
            << QByteArray("{\"Other\":{\"a\":[1.7976931348623157e+308,\"-1e400\",2]}}");
        // The same replacement happens inside a JSON part of a multipart body.
        QTest::newRow("in a JSON part of a form")
            << QStringLiteral("multipart/form-data; boundary=B")
            << part("Content-Disposition: form-data; name=\"Other\"\r\nContent-Type: application/json", "{\"a\":1e400}")
                   + "--B--"
            << "<absent>" << QByteArray("{\"Other\":{\"a\":1.7976931348623157e+308}}");
        // A number past the range does not rescue a body that fails elsewhere.
        QTest::newRow("broken elsewhere") << json << QByteArray("{\"Password\":1e400,\"Other\":}") << "<refused>"
                                          << QByteArray();
        // "1.e400" has no digit after the point, and "-" has no digits at all. Neither is a number
        // of the JSON grammar, so both bodies are refused.
        QTest::newRow("no number of the grammar") << json << jsonOf("1.e400") << "<refused>" << QByteArray();
        QTest::newRow("a sign alone") << json << jsonOf("-") << "<refused>" << QByteArray();
    }
    void numbersPastADoublesRange()
    {
        QFETCH(QString, contentType);
        QFETCH(QByteArray, body);
        QFETCH(QString, password);
        QFETCH(QByteArray, other);
        velk::HttpServer server;
        // The return value alone decides whether the row's body was read.
        const bool read = server.parseRequestBody(contentType, body);
        QCOMPARE(read, password != "<refused>");
        if (!read)
            return;
        const QVariant v = server.requestParameter(QStringLiteral("Password"));
        QCOMPARE(v.isValid() ? v.toString() : QStringLiteral("<absent>"), password);
        // Wrapping the value in an object under its own name lets it be compared as compact JSON
        // text, byte for byte.
        const QJsonObject o{{QStringLiteral("Other"), server.requestJsonParameter(QStringLiteral("Other"))}};
        QCOMPARE(QJsonDocument(o).toJson(QJsonDocument::Compact), other);
    }

    // The first source of a name decides, as it does for its text.
    void malformedFollowsTheParameterOrder()
    {
        velk::HttpServer server;
        // The maps and the mark sets are filled directly here, without reading any request.
        server.requestGet.insert(QStringLiteral("v"), QStringLiteral("bad"));
        server.requestGetMalformed.insert(QStringLiteral("v"));
        // With only the query-string value present, its mark counts.
        QVERIFY(server.requestParameterMalformed(QStringLiteral("v")));
        server.requestPost.insert(QStringLiteral("v"), QStringLiteral("good"));
        // Once a POST value exists for the name, it decides instead, and it carries no mark.
        QVERIFY(!server.requestParameterMalformed(QStringLiteral("v")));
        // A name that is in no source is never malformed.
        QVERIFY(!server.requestParameterMalformed(QStringLiteral("absent")));
        // A new body forgets the marks of the last one.
        QVERIFY(server.parseRequestBody(QStringLiteral("application/x-www-form-urlencoded"), "w=%00"));
        QVERIFY(server.requestParameterMalformed(QStringLiteral("w")));
        QVERIFY(server.parseRequestBody(QStringLiteral("application/x-www-form-urlencoded"), "x=1"));
        // A second body clears the POST marks of the first.
        QVERIFY(server.requestPostMalformed.isEmpty());
    }

    // A body read whole into parameters, every name and key once, none of them
    // secret, and whose text holds no secret word, is shown block by block; any
    // other body by its length alone.
    void bodyBlocksAreDumped_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QByteArray>("body");
        // true: the body must appear in the log as one block of hex bytes. false: only by its
        // length.
        QTest::addColumn<bool>("dumped");
        const QString form = QStringLiteral("multipart/form-data; boundary=XyZ");
        // This lambda takes the place of the file-level part() inside this function and uses the
        // boundary XyZ.
        const auto part = [](const QByteArray &headers, const QByteArray &value) {
            return "--XyZ\r\n" + headers + "\r\n\r\n" + value + "\r\n";
        };
        const QByteArray cmd = part("Content-Disposition: form-data; name=\"CMD\"", "x");
        const QByteArray end("--XyZ--\r\n");
        QTest::newRow("form") << form << QByteArray(cmd + end) << true;
        // A byte part whose bytes look like a form, "a=1", still lets the body be shown.
        QTest::newRow("form, byte part") << form
            << QByteArray(cmd + part("Content-Disposition: form-data; name=\"DATA\"; filename=\"d\"\r\n"
                                     "Content-Type: application/octet-stream", "a=1") + end)
            << true;
        QTest::newRow("JSON") << QStringLiteral("application/json") << QByteArray("{\"CMD\":\"x\",\"n\":{\"a\":1}}")
                              << true;
        // Text and octet-stream bodies are never read into parameters, so they are shown only by
        // their length.
        QTest::newRow("text") << QStringLiteral("text/plain") << QByteArray("a=1") << false;
        QTest::newRow("bytes") << QStringLiteral("application/octet-stream") << QByteArray("a=1") << false;
        QTest::newRow("JSON that does not parse") << QStringLiteral("application/json")
                                                  << QByteArray("{\"CMD\":\"x\",}") << false;
        QTest::newRow("form, password part") << form
            << QByteArray(cmd + part("Content-Disposition: form-data; name=\"Password\"", "a") + end) << false;
        // The name " AUTH " still holds the secret word despite its blanks and case.
        QTest::newRow("form, auth text part") << form
            << QByteArray(cmd + part("Content-Disposition: form-data; name=\" AUTH \"", "a") + end) << false;
        // The escaped 'w' turns the key deep inside the JSON part into "Password".
        QTest::newRow("form, secret JSON part") << form
            << QByteArray(cmd + part("Content-Disposition: form-data; name=\"j\"\r\nContent-Type: application/json",
                                     "{\"u\":[{\"Pass\\u0077ord\":\"a\"}]}") + end)
            << false;
        QTest::newRow("form, JSON part that does not parse") << form
            << QByteArray(cmd + part("Content-Disposition: form-data; name=\"j\"\r\nContent-Type: application/json",
                                     "{\"a\"") + end)
            << false;
        // Bytes outside the parts are read into no parameter, so the body is not shown.
        QTest::newRow("form, bytes before the first part") << form << QByteArray("a=1\r\n" + cmd + end) << false;
        QTest::newRow("form, bytes after the last part") << form << QByteArray(cmd + end + "a=1") << false;
        QTest::newRow("form, part without a name") << form
            << QByteArray(cmd + part("Content-Disposition: form-data", "a=1") + end) << false;
        // Of a repeated name or key one value is kept: the others are not known to be no secret.
        QTest::newRow("form, a name repeated") << form
            << QByteArray(cmd + part("Content-Disposition: form-data; name=\"CMD\"", "y") + end) << false;
        // A byte part that repeats a text part's name counts as a repeated name as well.
        QTest::newRow("form, a byte part's name repeated") << form
            << QByteArray(cmd + part("Content-Disposition: form-data; name=\"CMD\"; filename=\"d\"\r\n"
                                     "Content-Type: application/octet-stream", "a=1") + end)
            << false;
        QTest::newRow("form, a JSON part repeating a key") << form
            << QByteArray(cmd + part("Content-Disposition: form-data; name=\"j\"\r\nContent-Type: application/json",
                                     "{\"u\":{\"a\":1},\"u\":2}") + end)
            << false;
        QTest::newRow("JSON, a key repeated deep") << QStringLiteral("application/json")
                                                   << QByteArray("{\"CMD\":\"x\",\"n\":[{\"a\":1,\"a\":2}]}") << false;
        // A secret word anywhere in the text, escaped or not.
        QTest::newRow("JSON, a secret word in a value") << QStringLiteral("application/json")
                                                        << QByteArray("{\"CMD\":\"x\",\"n\":\"my Password\"}") << false;
        // "%25" is a percent-escaped '%', so decoding twice turns "p%2561ss" into "pass". The
        // secret word is found even through such escapes.
        QTest::newRow("JSON, an escaped secret word in a value")
            << QStringLiteral("application/json") << QByteArray("{\"CMD\":\"x\",\"n\":\"p%2561ss\"}") << false;
        // "token" inside an ordinary part's value is enough to hide the body.
        QTest::newRow("form, a secret word in a part") << form
            << QByteArray(cmd + part("Content-Disposition: form-data; name=\"n\"", "a token") + end) << false;
    }
    void bodyBlocksAreDumped()
    {
        QFETCH(QString, type);
        QFETCH(QByteArray, body);
        QFETCH(bool, dumped);
        // The probe runs with the environment from CgiRun::withSlowUnwind and with --verbose, so
        // its debug log is written to standard error.
        const Probe p = runProbe(CgiRun::withSlowUnwind(post(type, body)), body, 0, {QStringLiteral("--verbose")});
        QVERIFY2(p.run.finished, p.run.err.constData());
        const QString log = QString::fromUtf8(p.run.err);
        // The dump line holds the whole body as upper-case hex bytes separated by blanks, numbered
        // 00, followed by its size. Example: "a=1" gives "[dbg] БЛОК 00 = 61 3D 31 [3 Б]".
        const QString block = QStringLiteral("[dbg] БЛОК 00 = ") + QString::fromLatin1(body.toHex(' ').toUpper())
                              + QStringLiteral(" [%1 Б]\n").arg(body.size());
        QVERIFY2(log.contains(block) == dumped, qPrintable(log));
        // Exactly one of the two appears: the block line, or the line giving only the body's
        // length.
        QCOMPARE(log.contains(QStringLiteral("[dbg] Содержимое запроса (%1 Б) не показано.\n").arg(body.size())),
                 !dumped);
        // Every body is read in full, so the byte total matches the body and the difference from
        // Content-Length is 0.
        QVERIFY(log.contains(QStringLiteral("[dbg] Всего прочитано байт: %1; Не прочитано (разница с "
                                            "'Content-Length'): 0\n").arg(body.size())));
        // No warning at all, since each body matches its CONTENT_LENGTH.
        QVERIFY(!log.contains(QStringLiteral("[wrn]")));
    }
};

// Builds main() on a QCoreApplication without a GUI. The moc file included below is needed because
// the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestHttpRequest)
#include "tst_http_request.moc"
