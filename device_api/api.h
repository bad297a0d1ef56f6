#pragma once
// Request handler of the device program: one CGI request of a meter, a
// concentrator or a LoRaWAN network server, from the command name to the answer.
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVector>

#include "metering/ostrel_global.h"
#include "metering/wmbus.h"
#include "server/http_ostrel_server.h"

namespace kvel {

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
    // Each store is a transaction of its own: not to be called inside an open one.
    quint16 saveArchiveValues(qint64 deviceId, QDateTime time, const QVector<ostrel::ValueStruct> &values,
                              const QVector<ostrel::FlagStruct> &flags);
    quint16 saveTechnicalValues(qint64 deviceId, QDateTime time, const QVector<ostrel::ValueStruct> &values);
    quint16 saveTmpDevValues(const wmbus::DevStruct &dev, QDateTime time,
                             const QVector<ostrel::ValueStruct> &values,
                             const QVector<ostrel::FlagStruct> &flags);
    void deleteOldTmpDev();
    bool updateKortanNum(const QString &number, const QList<long long> &deviceIds);

    // Compact "JsonVal" and "JsonErr" texts, keys in ascending order.
    static QString valuesJsonText(const QVector<ostrel::ValueStruct> &values);
    static QString flagsJsonText(const QVector<ostrel::FlagStruct> &flags);

signals:
    void done();

public slots:
    void startProcess();

private:
    // One stored row under a transaction-scoped advisory lock: the duplicate
    // test and the insert see no concurrent writer of the same key.
    struct RowStore
    {
        QVariantList lockKeys;   // one bigint key, or two int keys
        QString testSql;
        QVariantList testValues;
        quint16 testFailCode;
        quint16 duplicateCode;
        QString insertSql;
        QVariantList insertValues;
    };
    quint16 storeRowOnce(const RowStore &row);
    quint16 bindKortan(const QString &number, qint64 deviceId);
};

} // namespace kvel
