// docs/error-codes.md is the table the code's own list of error codes gives,
// and that list names every code that has a text.
#include <QtTest>

#include "common/testfiles.h"

#include "common/error_table.h"

namespace {

const QString sourceRoot = QStringLiteral(TESTDATA_DIR "/../..");

} // namespace

class TstErrorTable : public QObject
{
    Q_OBJECT

    QMap<int, QString> names;

private slots:
    void initTestCase()
    {
        QString header;
        QVERIFY(errortable::readHeader(sourceRoot, header));
        names = errortable::codeNames(header);
        QVERIFY(names.size() > 200);
    }

    // One name per code, and a text for every name: else the table has a hole.
    void everyCodeHasOneNameAndAText()
    {
        for (const int code : errortable::textCodes()) {
            QVERIFY2(names.contains(code), qPrintable(QStringLiteral("code %1 has a text and no name").arg(code)));
            QVERIFY2(!names.value(code).contains(QLatin1Char(',')),
                     qPrintable(QStringLiteral("code %1 has two names: %2").arg(code).arg(names.value(code))));
        }
        const QList<int> withText = errortable::textCodes();
        for (auto it = names.cbegin(); it != names.cend(); ++it)
            QVERIFY2(withText.contains(it.key()),
                     qPrintable(QStringLiteral("%1 (%2) has no text").arg(it.value()).arg(it.key())));
    }

    // Every code the programs' sources name says when it is answered, and every
    // such line belongs to a code of the list.
    void everyUsedCodeHasAMeaning()
    {
        const QStringList used = errortable::usedNames(sourceRoot);
        QVERIFY(used.contains(QStringLiteral("ErrBadFieldArcDate")));
        const QStringList declared = names.values();
        for (const QString &name : used) {
            if (!declared.contains(name))
                continue;  // another enumeration's name of the same form
            QVERIFY2(!errortable::meaningOf(name).isEmpty(),
                     qPrintable(name + QStringLiteral(" is answered by the programs and has no meaning in "
                                                      "tests/common/error_table.h")));
        }
        for (const errortable::Meaning &m : errortable::meanings) {
            QVERIFY2(declared.contains(QLatin1String(m.name)), m.name);
            QVERIFY2(used.contains(QLatin1String(m.name)),
                     qPrintable(QStringLiteral("%1 is named nowhere in the programs: its meaning goes").arg(m.name)));
        }
    }

    // Rows as a user reads them: the code, its hex form as the device program
    // writes it, the name, the text as the subscriber program answers it and
    // when it is answered.
    void rows_data()
    {
        QTest::addColumn<QString>("row");
        QTest::newRow("success") << QStringLiteral("| 0 | 0000 | ErrOk | OK. | Success. |");
        QTest::newRow("duplicate reading") << QStringLiteral("| 28 | 001C | ErrArchiveRecordExists | %1 | %2 |")
                                                  .arg(ostrel::Ostrel::getErrorText(28),
                                                       errortable::meaningOf(QStringLiteral("ErrArchiveRecordExists")));
        QTest::newRow("hex letters upper-case") << QStringLiteral("| 162 | 00A2 | ErrChecksum | %1 | %2 |")
                                                       .arg(ostrel::Ostrel::getErrorText(162),
                                                            errortable::meaningOf(QStringLiteral("ErrChecksum")));
        QTest::newRow("last code") << QStringLiteral("| 329 | 0149 | ErrUnknownFormat | %1 | %2 |")
                                          .arg(ostrel::Ostrel::getErrorText(329),
                                               errortable::meaningOf(QStringLiteral("ErrUnknownFormat")));
        // A code no program names has no meaning.
        QTest::newRow("never answered") << QStringLiteral("| 3 | 0003 | ErrEmptyParams | %1 |  |")
                                               .arg(ostrel::Ostrel::getErrorText(3));
    }
    void rows()
    {
        QFETCH(QString, row);
        QVERIFY2(errortable::markdown(names).split(QLatin1Char('\n')).contains(row), qPrintable(row));
    }

    void cellsKeepTheTableWhole()
    {
        QCOMPARE(errortable::cell(QStringLiteral("a|b\\c\nd")), QStringLiteral("a\\|b\\\\c d"));
    }

    void docsAgreeWithTheList()
    {
        QFile f(sourceRoot + QLatin1Char('/') + errortable::docPath);
        QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(errortable::docPath + QStringLiteral(" is missing")));
        const QString differs = TestFiles::generatedDiffers(
            errortable::docPath, QString::fromUtf8(f.readAll()), errortable::markdown(names),
            QStringLiteral(BUILD_DIR "/tests/tool_error_table > ") + errortable::docPath);
        QVERIFY2(differs.isEmpty(), qPrintable(differs));
    }
};

QTEST_GUILESS_MAIN(TstErrorTable)
#include "tst_error_table.moc"
