#pragma once
// Request handler of the device program: one CGI request of a meter, a
// concentrator or a LoRaWAN network server, from the command name to the answer.
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSqlQuery>
#include <QString>
#include <QVariantList>
#include <QVector>

#include "metering/ostrel_global.h"
#include "metering/wmbus.h"
#include "server/http_ostrel_server.h"

namespace kvel {

// One channel of a LoRa end device as found by its DevEUI.
struct DeveuiStruct
{
    qint64 id = -1;               // "DeviceTable" id of the channel's device; negative: not registered
    wmbus::DevStruct dev;         // its address; identNum holds the plain value of the eight digits
    qint32 channel = 0;           // "Channel" of the "ConcTable" row
    quint64 devEui = 0;
    qint32 modelId = 0;
    ostrel::LoRaDataFormat loraDataFormat = ostrel::LoRaFormatNone;
};

// One framed block of a "devval" request as decoded, dated and matched to its device.
struct DevValBlock
{
    quint16 code = 0;     // of the decoding, dating and lookup
    bool toStore = false; // decoded and dated: stored for its device or as an unregistered one
    wmbus::DevStruct dev;
    QDateTime time;
    QVector<ostrel::ValueStruct> values;
    QVector<ostrel::FlagStruct> flags;
    QVector<ostrel::ValueStruct> techValues;
    qint64 deviceId = -1;  // negative: not registered
    bool master = false;   // connection type 1: its readings go to the meters on its inputs
};

// What storing made of a reading, a block or the technical parameters: the
// code (0 stored), and how many rows were written for it.
struct Stored
{
    quint16 code = 0;
    int rows = 0;
};

// What became of a "devval" request: each block in block order, the
// technical parameters' row, and whether the concentrator number bound every
// device it named (true when there was nothing to bind).
struct DevValStored
{
    QVector<Stored> blocks;
    Stored tech;
    bool bound = true;
};

// The two log lines around the storing of a reading's archive row.
struct SaveLines
{
    const char *saving;
    const char *saved;
};

// Technical values of the request parameters with the device they name.
struct TechParams
{
    bool present = false;  // a device was named and found
    qint64 deviceId = -1;
    QVector<ostrel::ValueStruct> values;
};

class Api : public QObject
{
    Q_OBJECT

public:
    explicit Api(QObject *parent = nullptr);
    ~Api() override;

    // The frame of the current request; owned, null outside a request.
    ostrel::HttpOstrelServer *server = nullptr;
    // Command name -> command code, filled by cmdExists.
    QMap<QString, int> cmdList;

    void runProcess();
    // Fills the command table; answers error 1 for a name not in it.
    bool cmdExists(const QString &cmd);
    // Concentrator number of the request ("KORTAN", "Kortan" or "kortan"), trimmed.
    QString readKortanStr();
    // Exactly 8 characters holding a number of at least 0 (decimal or "0x" hex).
    static bool isKortanNumber(const QString &number);
    // 0 for a usable concentrator number, 152 when there is none, else 153.
    static quint16 kortanCode(const QString &number);

    // The bound on the blocks, entries or uplinks of one request ("max_blocks"):
    // true when `count` keeps to it; else false with ErrDataSize set and a log
    // line, before anything of the request is decoded or stored.
    bool blockCountAllowed(int count);
    // The same for the data records the blocks may hold ("max_records").
    bool recordCountAllowed(int count);
    // The byte parameter "DATA" in `data`: false with ErrNoData set when it was
    // not sent, with ErrDataSize when it has fewer than `minSize` bytes.
    bool requireData(QByteArray &data, int minSize = 0);

    // ---- command handlers: true on success, else the frame's code is set ----
    bool cmd_DevVal();
    bool cmd_DevStat();
    bool cmd_DevAdd();
    bool cmd_RSSIVal();
    bool cmd_BinData();
    bool cmd_GetTask();
    bool cmd_TaskResult();
    bool cmd_ImportTarsa();

    // ---- reading storage: 0 or an error code, the frame's code untouched ----
    // Each store is a locked transaction of its own; inside an open transaction
    // a savepoint, or no savepoint while they are deferred (ostrel::SavepointsDeferred).
    quint16 saveArchiveValues(qint64 deviceId, QDateTime time, const QVector<ostrel::ValueStruct> &values,
                              const QVector<ostrel::FlagStruct> &flags);
    quint16 saveTechnicalValues(qint64 deviceId, QDateTime time, const QVector<ostrel::ValueStruct> &values);
    quint16 saveTmpDevValues(const wmbus::DevStruct &dev, QDateTime time,
                             const QVector<ostrel::ValueStruct> &values,
                             const QVector<ostrel::FlagStruct> &flags);
    void deleteOldTmpDev();
    bool updateKortanNum(const QString &number, const QList<long long> &deviceIds);
    // The technical row of a reading, stored ahead of its readings: code 0 when
    // there are no technical values, when they are stored, or when the device
    // has a row of that minute already (the first row of a minute wins). Any
    // other failure is the reading's code, and its readings are then not stored.
    Stored storeTechnicalRow(qint64 deviceId, const QDateTime &time, const QVector<ostrel::ValueStruct> &techValues);
    // The technical row, then the readings (through the channels for a
    // master), logged with `lines`: the code of whichever failed first, 0 when
    // both are stored. `archiveAhead`, when not negative, is the code of the
    // archive row already stored for the reading (in one statement with
    // others): it is not stored again.
    Stored storeReadings(qint64 deviceId, bool master, const QDateTime &time,
                         const QVector<ostrel::ValueStruct> &values, const QVector<ostrel::FlagStruct> &flags,
                         const QVector<ostrel::ValueStruct> &techValues, const SaveLines &lines,
                         int archiveAhead = -1);
    // The log lines of a framed block's or a LoRa meter's readings, and those
    // of a payload of data records (readAndSaveValues).
    static const SaveLines blockLines;
    static const SaveLines payloadLines;

    // ---- wireless M-Bus packets ------------------------------------------------
    // One payload of data records (no address, no CRC) of the device `row`,
    // dated by its records or else by `time`: 0 when stored, else the code.
    quint16 readAndSaveValues(const DeveuiStruct &row, QDateTime time, const QByteArray &payload);
    // 0 when a reading time may be stored at `now`: ErrNoDateTime unset, ErrTimeTooOld
    // more than six calendar months back, ErrTimeInFuture more than 300 seconds
    // ahead (the limits pass).
    static quint16 readingTimeCode(const QDateTime &time, const QDateTime &now);
    // Technical values sent as request parameters, stored for the device they
    // name; true also when no device is named, else false with the frame's code.
    bool readAndSaveTechData();
    // Its two halves, each 0 or the code: reading the parameters and finding
    // the device (`params` present only then), and storing.
    quint16 readTechData(TechParams &params);
    quint16 saveTechData(const TechParams &params);

    // ---- LoRaWAN uplinks ---------------------------------------------------------
    using DeveuiList = QList<DeveuiStruct>;
    // The uplink blocks of "DATA", each through readLoRaData with the one
    // `cache` of the request: 0, or the framing error (161, 167) that ended them.
    quint16 importUplinks(const QByteArray &data, DeveuiList &cache, QVector<quint16> &codes);
    // One uplink: its DevEUI's channel rows (through `cache`), then the decoder
    // of the first row's payload format; codes of the uplink go to `codes`.
    quint16 readLoRaData(quint64 devEui, DeveuiList &cache, QDateTime receptionTime,
                         const QByteArray &payload, QVector<quint16> &codes);
    // 0 with at least one row, 132 when the query failed, 246 when nothing matches.
    quint16 readLoRaDevice(quint64 devEui, DeveuiList &cache, DeveuiList &rows);
    quint16 getAppEuiDataFormat(quint64 appEui, QMap<quint64, ostrel::LoRaDataFormat> &formats);
    // The payload decoders, one per format; all take the DevEUI's rows.
    quint16 readAndSaveWMBusDev(const DeveuiList &rows, QDateTime time, const QByteArray &payload,
                                QVector<quint16> &codes);
    quint16 readAndSaveWMBusImpulseCounter(const DeveuiList &rows, QDateTime time, const QByteArray &payload,
                                           QVector<quint16> &codes);
    quint16 readAndSaveVarnoLora(const DeveuiList &rows, QDateTime time, const QByteArray &payload,
                                 QVector<quint16> &codes);
    quint16 readAndSaveLuremWaterLora(const DeveuiList &rows, QDateTime time, const QByteArray &payload,
                                      QVector<quint16> &codes);
    quint16 readAndSaveLuremGasLora(const DeveuiList &rows, QDateTime time, const QByteArray &payload,
                                    QVector<quint16> &codes);
    quint16 readAndSaveSelvinLora(const DeveuiList &rows, QDateTime time, const QByteArray &payload,
                                  QVector<quint16> &codes);
    quint16 readAndSaveTaluLora(const DeveuiList &rows, QDateTime time, const QByteArray &payload,
                                QVector<quint16> &codes);
    quint16 readAndSaveDorvanLora(const DeveuiList &rows, QDateTime time, const QByteArray &payload,
                                  QVector<quint16> &codes);

    // ---- pulse-counter channels: pulse counts become readings of the meters
    // wired to the counter's inputs ("ConcTable"); 0 or an error code; the
    // archive rows written are added to `rows` when it is given ----
    quint16 saveVarnoArchiveValues(qint64 masterId, QDateTime time, const QVector<ostrel::ValueStruct> &values,
                                   const QVector<ostrel::FlagStruct> &flags, int *rows = nullptr);
    quint16 saveTarsaArchiveValues(quint64 devEui, QDateTime time, const QVector<ostrel::ValueStruct> &values);
    // One input of a master other than the master itself: the input of the first value.
    quint16 saveDorvanIPWArchiveValues(qint64 masterId, QDateTime time, const QVector<ostrel::ValueStruct> &values,
                                       const QVector<ostrel::FlagStruct> &flags);
    // `rows`: an executed selection of "Id", "DeviceId", "Channel", "JsonData" (text).
    quint16 calcAndSaveImpulseCounterValues(QSqlQuery &rows, QDateTime time,
                                            const QVector<ostrel::ValueStruct> &values,
                                            const QVector<ostrel::FlagStruct> &flags, int *written = nullptr);

    // Each code as four upper-case hex digits and a blank; `failed` tells
    // whether one of them is not 0.
    static QString codeListText(const QVector<quint16> &codes, bool &failed);
    // "AllErrors" came with a non-empty text: the codes are wanted as the answer's text.
    bool allErrorsAsked() const;

    // Compact "JsonVal" and "JsonErr" texts, keys in ascending order.
    static QString valuesJsonText(const QVector<ostrel::ValueStruct> &values);
    static QString flagsJsonText(const QVector<ostrel::FlagStruct> &flags);

signals:
    void done();

public slots:
    void startProcess();

private:
    // One framed block of "DATA" at `pos` decoded, dated and matched to its
    // device: its code; `next` is where the next block starts, `stop` ends the parsing.
    quint16 decodeDevValBlock(const QByteArray &data, int pos, int &next, bool &stop, DevValBlock &block);
    // Every block of "DATA" decoded, up to the one that ends the parsing.
    QVector<DevValBlock> decodeDevValBlocks(const QByteArray &data);
    // Looks up the devices of all blocks of "DATA" in one statement.
    void prefetchDevValDevices(const QByteArray &data);
    // The advisory-lock keys of every row the request may store; `bindList`
    // gets the registered devices a concentrator number binds, each once.
    QVector<qint64> devValLocks(const QVector<DevValBlock> &blocks, const QString &kortan, const TechParams &tech,
                                QList<long long> &bindList);
    // The decoded blocks, the binding and the technical parameters stored in
    // one transaction under the locks of all (row by row when it cannot be
    // opened), committed at the end: what became of each.
    DevValStored storeDevValRequest(const QVector<DevValBlock> &blocks, const QString &kortan,
                                    const TechParams &tech);
    // One run of the storing: the blocks in order (`archiveAhead`: the code of
    // each block's archive row stored ahead by storeArchiveBatch, -1 none) and
    // the binding.
    DevValStored storeDevValRows(const QVector<DevValBlock> &blocks, const QVector<int> &archiveAhead,
                                 const QString &kortan, const QList<long long> &bindList);
    // A decoded block stored; `archiveAhead` as for storeReadings.
    Stored storeDevValBlock(const DevValBlock &block, int archiveAhead);
    // The row of a block of an unregistered device: its code 27 when the
    // reading is kept (or a row of its minute is there already), else the
    // failure as a registered device's archive row answers it (30 for a
    // failed duplicate test or lock, 22 without a connection, the insert's
    // code); one row when it was written.
    Stored storeUnregisteredBlock(const DevValBlock &block);
    // The archive rows of the blocks of registered meters, one statement per
    // yearly table, in the open transaction that holds their locks: the code of
    // each block's row, -1 for a block left to its own storing (or when a
    // statement failed).
    QVector<int> storeArchiveBatch(const QVector<DevValBlock> &blocks);
    // The devices of the request bound to the concentrator number, when both
    // are there: false when one of them could not be bound.
    bool bindToKortan(const QString &kortan, const QList<long long> &bindList);
    // BEGIN and the locks of `keys`: false (nothing open) when either fails.
    bool openRequestTransaction(const QVector<qint64> &keys);
    // The meters on the inputs of a pulse counter, for its locks.
    void addChannelDevices(qint64 masterId, QVector<qint64> &ids);
    // Runs a channel selection with `values` bound and hands its rows on.
    quint16 saveChannelValues(const QString &sql, const QVariantList &bound, const QDateTime &time,
                              const QVector<ostrel::ValueStruct> &values,
                              const QVector<ostrel::FlagStruct> &flags, int *rows = nullptr);
    void logCode(const QString &prefix, quint16 code);
    // The log line of an unregistered device's row: kept, or the failure's text.
    void logTmpDevCode(quint16 code);
    // A selection of the LoRa lookups with `values` bound; its failure logged.
    bool runLookup(QSqlQuery &query, const QString &sql, const QVariantList &values);
    // One announced address: 0 added, 107 already registered, else the code
    // of the lookup or the insert.
    quint16 registerDevice(const wmbus::DevStruct &dev);
};

} // namespace kvel
