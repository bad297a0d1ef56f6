// The tables of data records in docs/device-api.md are what the decoder reads:
// every data field as its example shows, and the VIF codes as generated.
#include <QtTest>

#include "common/testfiles.h"

#include "common/record_table.h"

namespace {

// Two levels above TESTDATA_DIR; docsAgreeWithTheDecoder joins this with recordtable::docPath to
// open the markdown file.
const QString sourceRoot = QStringLiteral(TESTDATA_DIR "/../..");

} // namespace

class TstRecordTable : public QObject
{
    Q_OBJECT

private slots:
    void dataFields_data()
    {
        QTest::addColumn<int>("row");
        // Each row carries only its index into fieldRows and is named by that entry's bits;
        // dataFields looks the entry up again by index.
        for (int i = 0; i < int(std::size(recordtable::fieldRows)); ++i)
            QTest::newRow(qPrintable(QStringLiteral("DIF bits %1").arg(recordtable::fieldRows[i].bits)))
                << i;
    }
    void dataFields()
    {
        QFETCH(int, row);
        // checkField returns an empty string when the documented example decodes as stated,
        // otherwise a message that QVERIFY2 prints.
        const QString fault = recordtable::checkField(recordtable::fieldRows[row]);
        QVERIFY2(fault.isEmpty(), qPrintable(fault));
    }

    void lengthBytes_data()
    {
        QTest::addColumn<int>("row");
        // Rows are named by each entry's own lvar text, so a failing row shows which length code
        // disagreed.
        for (int i = 0; i < int(std::size(recordtable::lvarRows)); ++i)
            QTest::newRow(recordtable::lvarRows[i].lvar) << i;
    }
    void lengthBytes()
    {
        QFETCH(int, row);
        const QString fault = recordtable::checkLvar(recordtable::lvarRows[row]);
        QVERIFY2(fault.isEmpty(), qPrintable(fault));
    }

    // Rows as a reader relies on them: a range with its scale per meter kind.
    void vifRows_data()
    {
        QTest::addColumn<QByteArray>("prefix");
        QTest::addColumn<QString>("row");
        // A row passes only if this exact text, with its spacing, backticks, separators and
        // Cyrillic titles, appears in vifRows(prefix). The empty prefix selects the primary table.
        QTest::newRow("volume") << QByteArray()
                                << QStringLiteral("| `10`-`17` | 10 м³, x 10^-6 to 10^1 | 44 Объем воды (water); 45 Объем газа "
                                                  "(gas); 28 Объем теплоносителя (heat); 0 (composite); 5 Объем (others) |");
        QTest::newRow("mass by meter kind")
            << QByteArray() << QStringLiteral("| `18`-`1F` | 14 т, x 10^-6 to 10^1 (heat); 13 кг, x 10^-3 to 10^4 (others) "
                                              "| 46 Масса воды (water, heat); 6 Масса (others) |");
        QTest::newRow("durations") << QByteArray()
                                   << QStringLiteral("| `20`-`23` | 15 сек to 18 дн, x 1 | 7 Время работы |");
        // The explicit length of 1 keeps the single 0xFD byte as the whole prefix, which selects
        // the rows after 0xFD.
        QTest::newRow("voltage after FD") << QByteArray("\xFD", 1)
                                          << QStringLiteral("| `FD 40`-`FD 4F` | 58 В, x 10^-9 to 10^6 | 58 Напряжение |");
    }
    void vifRows()
    {
        QFETCH(QByteArray, prefix);
        QFETCH(QString, row);
        QVERIFY2(recordtable::vifRows(prefix).contains(row), qPrintable(row));
    }

    void docsAgreeWithTheDecoder()
    {
        QFile f(sourceRoot + QLatin1Char('/') + recordtable::docPath);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // generatedPart returns an empty string when the marks around the generated tables are
        // missing, which the next check turns into a clear failure.
        const QString part = recordtable::generatedPart(QString::fromUtf8(f.readAll()));
        QVERIFY2(!part.isEmpty(), "docs/device-api.md has lost the marks of its generated tables");
        // The expected text comes from recordtable::tables(), and a command line is passed as the
        // last argument. Any difference comes back as a non-empty message.
        const QString differs = TestFiles::generatedDiffers(
            recordtable::docPath + QStringLiteral(" (its generated tables)"), part, recordtable::tables(),
            QStringLiteral(BUILD_DIR "/tests/tool_record_table --write"));
        QVERIFY2(differs.isEmpty(), qPrintable(differs));
    }
};

QTEST_GUILESS_MAIN(TstRecordTable)
#include "tst_record_table.moc"
