// Decoding speed of the wireless M-Bus record decoder over the 74 wired telegrams
// of tests/data/wmbus-peers/libmbus-wired.jsonl (or the .jsonl file given as the
// first argument), on one core, with the trace built and with the trace off.
// The two cases take turns; each figure is the median of its rounds.
//   bench_decoder [file.jsonl] [seconds per round, default 1] [rounds, default 5]

#include "metering/ostrel_global.h"
#include "metering/wmbus.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// One telegram as the decoder reads it: the address in the wireless order
// (manufacturer first) followed by the data records.
QVector<QByteArray> loadTelegrams(const QString &fileName)
{
    QVector<QByteArray> telegrams;
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly))
        return telegrams;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        if (line.isEmpty())
            continue;
        const QJsonObject peer = QJsonDocument::fromJson(line).object();
        const QByteArray a = QByteArray::fromHex(peer.value(QStringLiteral("address_hex")).toString().toLatin1());
        const QByteArray records =
            QByteArray::fromHex(peer.value(QStringLiteral("records_hex")).toString().toLatin1());
        if (a.size() == 8) // identification number first in the file
            telegrams.append(a.mid(4, 2) + a.mid(0, 4) + a.mid(6, 2) + records);
    }
    return telegrams;
}

struct Round
{
    qint64 decoded = 0;
    qint64 readings = 0;
    double seconds = 0;
    double rate() const { return decoded / seconds; }
};

// Decodes the telegrams over and over for about the given time. The address and
// the records are read in place, as a server reads them out of a request.
Round run(const QVector<QByteArray> &telegrams, bool withTrace, qint64 msecs)
{
    Round round;
    QString trace;
    QString *const tracePtr = withTrace ? &trace : nullptr;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < msecs) {
        for (const QByteArray &t : telegrams) {
            const QByteArray address = QByteArray::fromRawData(t.constData(), 8);
            const QByteArray records = QByteArray::fromRawData(t.constData() + 8, t.size() - 8);
            wmbus::DevStruct dev;
            ostrel::Ostrel::readDeviceFromArray(address, dev, tracePtr);
            QDateTime time;
            QVector<ostrel::ValueStruct> values, tech;
            QVector<ostrel::FlagStruct> flags;
            ostrel::Ostrel::readValuesFromArray(records, dev, time, values, flags, tracePtr, tech);
            round.readings += values.size() + tech.size();
            ++round.decoded;
        }
    }
    round.seconds = timer.nsecsElapsed() / 1e9;
    return round;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString fileName = argc > 1 ? QString::fromLocal8Bit(argv[1])
                                      : QFileInfo(QStringLiteral(__FILE__)).absolutePath()
                                            + QStringLiteral("/../tests/data/wmbus-peers/libmbus-wired.jsonl");
    const double secondsPerRound = argc > 2 ? qMax(0.1, QByteArray(argv[2]).toDouble()) : 1.0;
    const int rounds = argc > 3 ? qMax(1, QByteArray(argv[3]).toInt()) : 5;
    const QVector<QByteArray> telegrams = loadTelegrams(fileName);
    if (telegrams.isEmpty()) {
        std::fprintf(stderr, "no telegrams in %s\n", qPrintable(fileName));
        return 1;
    }

    run(telegrams, true, 200); // warm up
    std::vector<double> on, off;
    Round lastOn, lastOff;
    for (int i = 0; i < rounds; ++i) {
        lastOn = run(telegrams, true, qint64(secondsPerRound * 1000));
        on.push_back(lastOn.rate());
        lastOff = run(telegrams, false, qint64(secondsPerRound * 1000));
        off.push_back(lastOff.rate());
    }
    std::printf("decoder: %d telegrams from %s, %d rounds of %.1f s per case\n", telegrams.size(),
                qPrintable(QFileInfo(fileName).fileName()), rounds, secondsPerRound);
    std::printf("decoder: trace on:  %.0f telegrams/s (median; rounds %.0f to %.0f), %.1f readings and "
                "technical values per telegram\n",
                median(on), *std::min_element(on.begin(), on.end()), *std::max_element(on.begin(), on.end()),
                double(lastOn.readings) / lastOn.decoded);
    std::printf("decoder: trace off: %.0f telegrams/s (median; rounds %.0f to %.0f), %.1f readings and "
                "technical values per telegram\n",
                median(off), *std::min_element(off.begin(), off.end()),
                *std::max_element(off.begin(), off.end()), double(lastOff.readings) / lastOff.decoded);
    return 0;
}
