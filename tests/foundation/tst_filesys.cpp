// File utilities: existence checks, makePath, path pieces, JSON files.
#include <QtTest>
#include <QTemporaryDir>

#include "foundation/filesys.h"

using velk::FileSys;

class TestFileSys : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void existence_data();
    void existence();
    void makePath();
    void pathPieces_data();
    void pathPieces();
    void changeFileExt_data();
    void changeFileExt();
    void applicationPath();
    void jsonRoundTrip();
    void jsonFailures();

private:
    QTemporaryDir tmp;
    // All fixtures sit in the per-run temporary directory, so they vanish when tmp is destroyed.
    QString path(const QString& name) const { return tmp.path() + QLatin1Char('/') + name; }
    // QVERIFY returns from this void helper on failure, so a fixture that cannot be opened aborts
    // the calling test.
    void writeFile(const QString& name, const QByteArray& data)
    {
        QFile f(path(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(data);
    }
};

void TestFileSys::initTestCase()
{
    QVERIFY(tmp.isValid());
    QVERIFY(QDir(tmp.path()).mkdir("dir"));
    writeFile("file.txt", "x");
    // Three symbolic links: one to the file, one to the directory, and one to a path that never
    // exists.
    QVERIFY(QFile::link(path("file.txt"), path("link-file")));
    QVERIFY(QFile::link(path("dir"), path("link-dir")));
    QVERIFY(QFile::link(path("missing"), path("link-broken")));
}

void TestFileSys::existence_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("isDir");
    QTest::addColumn<bool>("isFile");
    QTest::newRow("directory") << "dir" << true << false;
    QTest::newRow("directory with slash") << "dir/" << true << false;
    QTest::newRow("file") << "file.txt" << false << true;
    QTest::newRow("missing") << "missing" << false << false;
    // Links are followed: a link counts as whatever it points to, and a broken link is neither a
    // file nor a directory.
    QTest::newRow("link to file") << "link-file" << false << true;
    QTest::newRow("link to directory") << "link-dir" << true << false;
    QTest::newRow("broken link") << "link-broken" << false << false;
}

void TestFileSys::existence()
{
    QFETCH(QString, name);
    QFETCH(bool, isDir);
    QFETCH(bool, isFile);
    QCOMPARE(FileSys::directoryExists(path(name)), isDir);
    QCOMPARE(FileSys::fileExists(path(name)), isFile);
    // An empty path is neither a directory nor a file.
    QVERIFY(!FileSys::directoryExists(QString()));
    QVERIFY(!FileSys::fileExists(QString()));
}

void TestFileSys::makePath()
{
    const QString deep = path("a/b/c/d");
    QVERIFY(FileSys::makePath(deep));
    QVERIFY(FileSys::directoryExists(deep));
    // makePath succeeds on a directory that already exists. It fails when a regular file sits at
    // the path or in the way, and on an empty path.
    QVERIFY(FileSys::makePath(deep)); // existing already is fine
    QVERIFY(!FileSys::makePath(path("file.txt/sub"))); // a file in the way
    QVERIFY(!FileSys::makePath(path("file.txt")));
    QVERIFY(!FileSys::makePath(QString()));
}

void TestFileSys::pathPieces_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("dir");
    QTest::addColumn<QString>("ext");
    QTest::addColumn<QString>("dotExt");
    QTest::newRow("plain") << "a/b/c" << "c" << "a/b/" << "" << "";
    // With trailing separators the name skips them and yields "c", while the directory part comes
    // back as the whole input unchanged.
    QTest::newRow("trailing separators") << "a/b/c//" << "c" << "a/b/c//" << "" << "";
    QTest::newRow("dir/") << "dir/" << "dir" << "dir/" << "" << "";
    QTest::newRow("bare name") << "name" << "name" << "" << "" << "";
    QTest::newRow("double extension") << "/x/y.tar.gz" << "y.tar.gz" << "/x/" << "gz" << ".gz";
    // For the root the name is empty and the directory is "/" itself.
    QTest::newRow("root") << "/" << "" << "/" << "" << "";
    // The extension is taken from the file name alone, so the dot in v1.2 gives none.
    QTest::newRow("dot in directory only") << "v1.2/readme" << "readme" << "v1.2/" << "" << "";
}

void TestFileSys::pathPieces()
{
    QFETCH(QString, input);
    QFETCH(QString, name);
    QFETCH(QString, dir);
    QFETCH(QString, ext);
    QFETCH(QString, dotExt);
    QCOMPARE(FileSys::extractFileName(input), name);
    QCOMPARE(FileSys::extractFilePath(input, true), dir);
    // Every row expects the same directory whatever the flag is, so the flag has no effect on
    // these inputs.
    QCOMPARE(FileSys::extractFilePath(input, false), dir);
    QCOMPARE(FileSys::extractFileExt(input, false), ext);
    // Only the last suffix counts: y.tar.gz gives "gz", or ".gz" when the dot is asked for.
    QCOMPARE(FileSys::extractFileExt(input, true), dotExt);
}

void TestFileSys::changeFileExt_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("ext");
    QTest::addColumn<QString>("expected");
    QTest::newRow("add") << "report" << "txt" << "report.txt";
    // A name that starts with a dot has no extension, so the new one is appended. A leading dot in
    // ext is not doubled.
    QTest::newRow("leading dot name") << ".profile" << ".bak" << ".profile.bak";
    // Only the last suffix is replaced: a.b.c with ".d" gives a.b.d.
    QTest::newRow("replace last") << "a.b.c" << ".d" << "a.b.d";
    // An empty extension leaves the name as it is rather than stripping ".b".
    QTest::newRow("empty ext") << "a.b" << "" << "a.b";
    QTest::newRow("with directory") << "/var/log/x.log" << "gz" << "/var/log/x.gz";
    // A dot in the directory part is no extension of the file.
    QTest::newRow("dotted directory") << "v1.2/readme" << "md" << "v1.2/readme.md";
    QTest::newRow("hidden file in directory") << "home/.profile" << "bak" << "home/.profile.bak";
}

void TestFileSys::changeFileExt()
{
    QFETCH(QString, name);
    QFETCH(QString, ext);
    QFETCH(QString, expected);
    QCOMPARE(FileSys::changeFileExt(name, ext), expected);
}

void TestFileSys::applicationPath()
{
    const QString dir = QCoreApplication::applicationDirPath();
    // The two calls differ only by the trailing slash on the application's directory.
    QCOMPARE(FileSys::applicationFullPath(true, true), dir + "/");
    QCOMPARE(FileSys::applicationFullPath(false, false), dir);
}

void TestFileSys::jsonRoundTrip()
{
    // The error string starts non-empty, and the successful write clears it.
    QString err = "stale";
    const QJsonObject obj{{"name", QStringLiteral("Счётчик")}, {"n", 5}};
    QVERIFY(FileSys::writeJsonToFile(path("o.json"), obj, err));
    QVERIFY(err.isEmpty());
    QJsonObject back;
    QVERIFY(FileSys::readJsonFromFile(path("o.json"), back, err));
    // The Cyrillic text survives the round trip unchanged.
    QCOMPARE(back, obj);

    const QJsonArray arr{1, 2};
    QVERIFY(FileSys::writeJsonToFile(path("a.json"), arr, err));
    QJsonArray arrBack;
    QVERIFY(FileSys::readJsonFromFile(path("a.json"), arrBack, err));
    QCOMPARE(arrBack, arr);
    QFile f(path("a.json"));
    QVERIFY(f.open(QIODevice::ReadOnly));
    // Written JSON is indented, so a two-element array spans several lines.
    QVERIFY(f.readAll().contains('\n')); // indented form

    // Writing replaces a longer old content entirely.
    QVERIFY(FileSys::writeJsonToFile(path("o.json"), QJsonDocument(QJsonArray{}), err));
    QJsonDocument doc;
    QVERIFY(FileSys::readJsonFromFile(path("o.json"), doc, err));
    QVERIFY(doc.isArray() && doc.array().isEmpty());
}

void TestFileSys::jsonFailures()
{
    QString err;
    writeFile("arr.json", "[1,2]");
    writeFile("bad.json", "{\"a\":");

    QJsonObject obj{{"keep", 1}};
    QVERIFY(!FileSys::readJsonFromFile(path("arr.json"), obj, err));
    // The messages quote only the file name, not its directory.
    QCOMPARE(err, QStringLiteral("Файл \"arr.json\" не является объектом JSON."));
    // When the top-level type does not match, the output object or array keeps its old content.
    QCOMPARE(obj, (QJsonObject{{"keep", 1}})); // untouched on failure

    QJsonArray arr{7};
    QVERIFY(!FileSys::readJsonFromFile(path("o-missing.json"), arr, err));
    QCOMPARE(err, QStringLiteral("Файл \"o-missing.json\" не существует."));
    QCOMPARE(arr, QJsonArray{7});
    writeFile("obj.json", "{}");
    QVERIFY(!FileSys::readJsonFromFile(path("obj.json"), arr, err));
    QCOMPARE(err, QStringLiteral("Файл \"obj.json\" не является массивом JSON."));

    QJsonDocument doc = QJsonDocument(QJsonArray{1});
    QVERIFY(!FileSys::readJsonFromFile(path("bad.json"), doc, err));
    // A parse error message has the fixed first line plus at least some detail from the parser
    // after it.
    QVERIFY2(err.startsWith(QStringLiteral("Ошибка при разборе файла \"bad.json\".\n")), qPrintable(err));
    QVERIFY(err.size() > QStringLiteral("Ошибка при разборе файла \"bad.json\".\n").size());
    // Unlike the object and array outputs, the document is reset to null on a parse failure.
    QVERIFY(doc.isNull());

    // A missing directory makes the open for writing fail.
    QVERIFY(!FileSys::writeJsonToFile(path("no-such-dir/x.json"), QJsonObject{}, err));
    QCOMPARE(err, QStringLiteral("Не удалось открыть файл \"x.json\" на запись."));

    // /dev/full opens but rejects writes on Linux, so this reaches the write-failure path. Its
    // message also ends with the quoted file name.
    QVERIFY(!FileSys::writeJsonToFile("/dev/full", QJsonObject{{"a", 1}}, err));
    QVERIFY2(err.endsWith(QStringLiteral("\"full\".")), qPrintable(err));
}

// applicationDirPath needs a QCoreApplication, so this main creates one.
QTEST_GUILESS_MAIN(TestFileSys)
#include "tst_filesys.moc"
