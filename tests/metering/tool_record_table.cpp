// Prints the generated tables of data records of docs/device-api.md, or with
// --write puts them in place of the ones between the document's marks:
//   tool_record_table [--write] [source root, default the current directory]
#include <QCoreApplication>
#include <QTextStream>

#include "tests/common/record_table.h"

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    const bool write = args.removeAll(QStringLiteral("--write")) > 0;
    const QString root = args.isEmpty() ? QStringLiteral(".") : args.first();
    QTextStream err(stderr);
    const QStringList faults = recordtable::fieldFaults();
    for (const QString &fault : faults)
        err << "tool_record_table: " << fault << '\n';
    if (!faults.isEmpty())
        return 1;
    const QString tables = recordtable::tables();
    if (!write) {
        QTextStream out(stdout);
        out.setCodec("UTF-8");
        out << tables;
        return 0;
    }
    QFile f(root + QLatin1Char('/') + recordtable::docPath);
    if (!f.open(QIODevice::ReadOnly)) {
        err << "tool_record_table: cannot read " << f.fileName() << '\n';
        return 1;
    }
    QString doc = QString::fromUtf8(f.readAll());
    f.close();
    const QString old = recordtable::generatedPart(doc);
    if (old.isEmpty()) {
        err << "tool_record_table: " << f.fileName() << " has no marks of the generated tables\n";
        return 1;
    }
    doc.replace(doc.indexOf(old), old.size(), tables);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(doc.toUtf8()) < 0) {
        err << "tool_record_table: cannot write " << f.fileName() << '\n';
        return 1;
    }
    return 0;
}
