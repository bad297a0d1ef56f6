// Arbitrary "DATA" of "importtarsa": first the block framing alone, walked
// block by block with its promises checked, then the whole import (framing,
// DevEUI lookup, dispatch to the payload decoders) through the handler with a
// cache of prepared channel rows, so that known DevEUIs never need the
// database; an unknown one finds no database and fails as a lookup does.
//
// Seed corpus: blocks for the prepared DevEUIs 1 to 12 (tests/fuzz/corpus_fuzz_importtarsa).

#include <cstddef>
#include <cstdint>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QVector>

#include "device_api/api.h"
#include "device_api/device_frame.h"
#include "device_api/lora_framing.h"
#include "metering/wmbus.h"

namespace {

void quiet(QtMsgType, const QMessageLogContext &, const QString &) {}

// A handler with a frame that logs nothing and has no database, and the rows
// of DevEUIs 1 to 12: one payload format each (0 to 9, 100 and -1), with one
// to four channels.
struct Host
{
    QTemporaryDir dir;
    // Never deleted: the frame's database connection cannot be removed once
    // Qt's own statics are gone at exit.
    kvel::Api &api = *new kvel::Api;
    kvel::Api::DeveuiList rows;

    Host()
    {
        qInstallMessageHandler(quiet);
        QDir().mkpath(dir.path() + QStringLiteral("/cnf"));
        QFile cnf(dir.path() + QStringLiteral("/cnf/server.cnf"));
        if (cnf.open(QIODevice::WriteOnly))
            cnf.write("[ostrel]\nlog=false\ndbg=true\n");
        cnf.close();
        api.server = new kvel::DeviceFrame(dir.path(), &api);

        const int formats[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 100, -1};
        qint64 id = 1;
        for (int i = 0; i < 12; ++i) {
            for (int channel = 0; channel <= i % 4; ++channel) {
                kvel::DeveuiStruct row;
                row.id = id++;
                row.dev.identNum = quint32(10000000 + row.id);
                row.dev.manId = wmbus::WMBus::manIdToWord(QStringLiteral("QZV"));
                row.dev.version = 1;
                row.dev.devType = 7;
                row.channel = channel;
                row.devEui = quint64(i + 1);
                row.modelId = i + 1;
                row.loraDataFormat = ostrel::LoRaDataFormat(formats[i]);
                rows.append(row);
            }
        }
    }
};

// The framing's promises: a block's fields lie inside the data, and a block
// that does not end the parsing moves on.
void walkBlocks(const QByteArray &data)
{
    int pos = 0;
    while (pos < data.size()) {
        kvel::LoRaUplink block;
        const quint16 code = kvel::LoRaFrame::readBlock(data, pos, block);
        if (code == 161 || code == 167)
            return;
        if (block.frame.next <= pos || block.frame.next > data.size())
            __builtin_trap();
        if (code == 0 && (block.payload.size() != block.frame.length - kvel::LoRaFrame::minLength
                          || block.received.timeSpec() != Qt::UTC))
            __builtin_trap();
        pos = block.frame.next;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Host host;
    // A copy of exactly the input length: a read past the end is a sanitizer report.
    const QByteArray input(reinterpret_cast<const char *>(data), int(size));
    walkBlocks(input);

    kvel::Api::DeveuiList cache = host.rows;
    QVector<quint16> codes;
    const quint16 code = host.api.importUplinks(input, cache, codes);
    if (code != 0 && code != 161 && code != 167)
        __builtin_trap();
    // Only rows found are cached; nothing could be found without a database.
    if (cache.size() != host.rows.size())
        __builtin_trap();
    return 0;
}
