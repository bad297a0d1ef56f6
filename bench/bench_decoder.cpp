// Decoding speed of the wireless M-Bus record decoder over the corpus of real
// telegrams (address + records; tests/fuzz/corpus_fuzz_decoder, or the directory
// given as the first argument). Prints telegrams per second.

#include "metering/ostrel_global.h"
#include "metering/wmbus.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString dirName = argc > 1 ? QString::fromLocal8Bit(argv[1])
                                     : QFileInfo(QStringLiteral(__FILE__)).absolutePath()
                                           + QStringLiteral("/../tests/fuzz/corpus_fuzz_decoder");
    QVector<QByteArray> telegrams;
    const QDir dir(dirName);
    for (const QString &name : dir.entryList(QDir::Files, QDir::Name)) {
        QFile file(dir.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            telegrams.append(file.readAll());
    }
    if (telegrams.isEmpty()) {
        std::fprintf(stderr, "no telegrams in %s\n", qPrintable(dirName));
        return 1;
    }

    qint64 decoded = 0;
    qint64 readings = 0;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 3000) {
        for (const QByteArray &t : telegrams) {
            wmbus::DevStruct dev;
            QString trace;
            ostrel::Ostrel::readDeviceFromArray(t.left(8), dev, trace);
            QDateTime time;
            QVector<ostrel::ValueStruct> values, tech;
            QVector<ostrel::FlagStruct> flags;
            ostrel::Ostrel::readValuesFromArray(t.mid(8), dev, time, values, flags, trace, tech);
            readings += values.size() + tech.size();
            ++decoded;
        }
    }
    const double seconds = timer.nsecsElapsed() / 1e9;
    std::printf("decoder: %d telegrams in the corpus, %lld decoded in %.2f s\n", telegrams.size(),
                decoded, seconds);
    std::printf("decoder: %.0f telegrams/s, %.0f readings and technical values/s\n",
                decoded / seconds, readings / seconds);
    return 0;
}
