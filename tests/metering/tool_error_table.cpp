// Prints the users' table of error codes, docs/error-codes.md, from the code's
// own list of codes, names and texts:
//   tool_error_table [source root, default the current directory] > docs/error-codes.md
#include <QCoreApplication>
#include <QTextStream>

#include "tests/common/error_table.h"

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QString root = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    QString header;
    if (!errortable::readHeader(root, header)) {
        QTextStream(stderr) << "tool_error_table: cannot read " << root << '/' << errortable::headerPath
                            << " (run it from the repository root or give the root)\n";
        return 1;
    }
    QTextStream out(stdout);
    out.setCodec("UTF-8");
    out << errortable::markdown(errortable::codeNames(header));
    return 0;
}
