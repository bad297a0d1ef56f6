#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QVector>

#include "metering/ostrel_errors.h"
#include "metering/wmbus.h"

namespace ostrel {

// A time as it is stored, logged and answered (UTC): "yyyy-MM-dd HH:mm:ss".
extern const QString DateTimeFormat;

// One reading. The codes are stored in the database and sent to clients.
struct ValueStruct
{
    quint16 edId = 0;    // unit, 0 = none
    quint16 titleId = 0; // quantity, 0 = none
    QString val;         // decimal text, "nan" or a free text
    qint32 prefixNum = 0;  // channel or subunit, 0 = none
    qint32 postfixNum = 0; // tariff or pipe, 0 = total
};

// What matches a value of one record with a value of another: its quantity,
// unit, channel and tariff.
struct ValueKey
{
    quint16 titleId = 0;
    quint16 edId = 0;
    qint32 prefixNum = 0;
    qint32 postfixNum = 0;

    explicit ValueKey(const ValueStruct &v)
        : titleId(v.titleId), edId(v.edId), prefixNum(v.prefixNum), postfixNum(v.postfixNum)
    {
    }
    bool operator==(const ValueKey &o) const
    {
        return titleId == o.titleId && edId == o.edId && prefixNum == o.prefixNum && postfixNum == o.postfixNum;
    }
};
uint qHash(const ValueKey &key, uint seed = 0);

// Status and error flag word of a device.
struct FlagStruct
{
    quint32 errorCode = 0;
    qint32 prefixNum = 0;
    qint32 postfixNum = 0;
};

// Kind of an answer; the value is sent as "resultType".
enum AnswerType : int {
    AnswerOK = 0,
    AnswerInfo = 1,
    AnswerTable = 2,
    AnswerError = 3
};

// Payload format of a LoRa or wireless M-Bus device model ("loraDataFormat").
enum LoRaDataFormat : int {
    LoRaFormatNone = 0,
    LoRaFormatWMBusDevice = 1,
    LoRaFormatWMBusPulse = 2,
    LoRaFormatTarsa = 3,
    LoRaFormatSelvin = 4,
    LoRaFormatVarno4 = 5,
    LoRaFormatLuremWater = 6,
    LoRaFormatDorvan = 7,
    LoRaFormatLuremGas = 8,
    LoRaFormatTalu = 9,
    LoRaFormatUstra = 100
};

// Properties of a payload format. Built at start for the model editor;
// the programs themselves do not read it.
struct LoRaDataFormatStruct
{
    QString name;
    QString channelPrefix;
    qint32 firstChannel = 1;
    qint32 channelCount = 1;
    QJsonArray devTypes;
    bool flag1 = false;
    bool flag2 = true;
    QJsonArray valueDevTypes;
};

extern const QMap<int, LoRaDataFormatStruct> LoRaDataFormatStructwe;
extern const QString month_Names[12];
extern const QString month_Names_Rod[12];
extern const QString repPeriodStr[5];
extern const QString repObjectStr[6];

// Code tables, texts and decimal arithmetic of the metering core (static only).
class Ostrel
{
    Q_DECLARE_TR_FUNCTIONS(QObject)

public:
    // --- reading model and its JSON forms ---
    static QJsonObject valueToJson(const ValueStruct &value);
    static ValueStruct valueFromJson(const QJsonObject &obj);
    static QJsonArray valuesToJson(const QVector<ValueStruct> &values);
    static QVector<ValueStruct> valuesFromJson(const QJsonArray &arr);
    static QJsonObject flagToJson(const FlagStruct &flag);
    static FlagStruct flagFromJson(const QJsonObject &obj);
    static QJsonArray flagsToJson(const QVector<FlagStruct> &flags);
    static QVector<FlagStruct> flagsFromJson(const QJsonArray &arr);

    // --- code tables: errors, titles, units, answers ---
    static QString getErrorText(quint16 code);
    static QString getTitleText(quint16 titleId);
    static QString getEdText(quint16 edId);
    static QString getAnswerTypeStr(AnswerType type);
    static QString getAnswerTitle(AnswerType type);

    // --- decimal text arithmetic and unit conversion ---
    static QString changePrecise(const QString &text, int n);
    static int getMaxPrecise(const QString &a, const QString &b);
    static QString delPrevNulls(const QString &text);
    static QString delPostNulls(const QString &text, int minPrecise);
    static QString calcStepen(int n, const QString &text);
    static QString correctingBCD(const QString &text, bool *ok = nullptr);
    static bool recalcWithTransKoef(qint64 koef, ValueStruct &value);
    static bool calcValueToEdId(quint16 targetEdId, ValueStruct &value);
    static bool isValue(const ValueStruct &value, bool *instantaneous);
    static bool itsMainValueRec(quint8 devType, const ValueStruct &value, qint32 prefixNum,
                                qint32 postfixNum, bool heatExtras);
    static bool itsMainValueRec(quint16 resCode, const QJsonObject &value);
    static int indexOfValueStruct(const ValueStruct &value, const QVector<ValueStruct> &values);
    // The index of every key's first value among `values` (its last one when
    // `last`), so that the values of two records are matched in one pass.
    static QHash<ValueKey, int> indexByKey(const QVector<ValueStruct> &values, bool last);
    static bool itsEnergyTitle(quint8 devType, quint16 titleId);
    static bool itsVolumeTitle(quint8 devType, quint16 titleId);
    static bool itsElectroEd(quint16 edId);
    static bool itsVolumeEd(quint16 edId);
    static bool itsTeploEd(quint16 edId);

    // --- texts of titles, values and status flags ---
    static QString getTitleText(const ValueStruct &value);
    static QString getTitleText(quint16 resCode, const QJsonObject &value);
    static QString getValueStr(quint8 devType, const ValueStruct &value);
    static QString getValueStr(quint16 resCode, const QJsonObject &value, const QString &key);
    static QString getErrorsFlagsText(const wmbus::DevStruct &dev, quint32 flags, qint32 channel,
                                      qint32 number);
    static QString getIdText(quint64 id);

    // --- code tables of tasks, resources, objects, users, concentrators ---
    static QString getTaskCommandText(quint8 code);
    static QString getTaskStateText(quint8 code);
    static QString getTaskErrorText(quint8 code);
    static QString getTaskFlagText(qint32 code);
    static QString getResCodeText(quint16 code);
    static QString getObjTypeText(quint16 code);
    static QString getUserTypeText(quint16 code);
    static QString getUserStatusText(quint8 code);
    static QString getConnectTypeText(quint8 code);
    static QString getDevStatusText(quint16 code);
    static QString getKortanTypeText(quint8 code);
    static QString getKortanStatusText(quint8 code);
    static QString getLoRaDataFormatText(LoRaDataFormat format);
    static bool userTypeExists(quint16 userType);
    static QString getShortStrFromDevType(quint8 devType);
    static quint8 getDevTypeFromStr(const QString &text);
    static quint16 getResCodeFromStr(const QString &text);
    static quint16 getResCodeForDevType(quint8 devType);
    static bool isValidLogin(const QString &login);
    static bool isValidEMail(const QString &mail);

    // --- VIF tables and data-record decoder ---
    // VIF tables: fill a reading from a record's value text, DIB and VIF/VIFE.
    // The extension tables also say whether the reading is a technical value.
    static bool wmbus_pokazan(const QString &valueText, const QByteArray &dib, quint8 vif,
                              const wmbus::DevStruct &dev, ValueStruct &value, QString &trace);
    static bool wmbus_pokazan_Extended_FB(const QString &valueText, const QByteArray &dib,
                                          quint8 vife, const wmbus::DevStruct &dev,
                                          ValueStruct &value, bool &technical, QString &trace);
    static bool wmbus_pokazan_Extended_FD(const QString &valueText, const QByteArray &dib,
                                          quint8 vife, const wmbus::DevStruct &dev,
                                          ValueStruct &value, bool &technical, QString &trace);
    static bool wmbus_pokazan_Extended_FF(const QString &valueText, const QByteArray &dib,
                                          quint8 vife, const wmbus::DevStruct &dev,
                                          ValueStruct &value, bool &technical, QString &trace);
    static bool wmbus_pokazan_Extended_Combinable(quint8 vife, ValueStruct &value);
    static bool wmbus_pokazan_NonMetric(quint8 vif, ValueStruct &value);
    static void getChannelNumRec(const QByteArray &dib, ValueStruct &value);
    static QString getDateIntervalA(quint8 nn);
    static QString getDateIntervalP(quint8 nn);

    // Data-record decoder of wireless M-Bus telegrams; 0 or an error code.
    // The trace is replaced by the decoder's account; with a null trace pointer none
    // is built, and the results are the same.
    static quint16 readDeviceFromArray(const QByteArray &bytes, wmbus::DevStruct &dev,
                                       QString &trace);
    static quint16 readDeviceFromArray(const QByteArray &bytes, wmbus::DevStruct &dev,
                                       QString *trace);
    static quint16 readValuesFromArray(const QByteArray &bytes, const wmbus::DevStruct &dev,
                                       QDateTime &dateTime, QVector<ValueStruct> &values,
                                       QVector<FlagStruct> &flags, QString &trace,
                                       QVector<ValueStruct> &techValues);
    static quint16 readValuesFromArray(const QByteArray &bytes, const wmbus::DevStruct &dev,
                                       QDateTime &dateTime, QVector<ValueStruct> &values,
                                       QVector<FlagStruct> &flags, QString *trace,
                                       QVector<ValueStruct> &techValues);
    static quint16 readValuesFromByteVector(const QVector<quint8> &bytes,
                                            const wmbus::DevStruct &dev, QDateTime &dateTime,
                                            QVector<ValueStruct> &values,
                                            QVector<FlagStruct> &flags, QString &trace,
                                            QVector<ValueStruct> &techValues);
    // The most data records `size` bytes can hold, whatever the bytes: a record
    // takes a DIF, a VIF and a byte of value at least. The decoder reads no more,
    // and makes at most two values or flags of a record and one sum.
    static int mostRecords(int size);
    static bool checkValueASCII(quint8 devType, const QString &valueText, const QString &unitText,
                                ValueStruct &value);
    static quint16 calcSummFromTarifs(const wmbus::DevStruct &dev, QVector<ValueStruct> &values,
                                      QString &trace);
    static void saveErrorVIFToTech(const QString &valueText, const QByteArray &vib,
                                   QVector<ValueStruct> &techValues);
    // --- end of VIF tables and data-record decoder ---
};

} // namespace ostrel

// Moved in memory as they stand when a vector grows.
Q_DECLARE_TYPEINFO(ostrel::ValueStruct, Q_MOVABLE_TYPE);
Q_DECLARE_TYPEINFO(ostrel::FlagStruct, Q_PRIMITIVE_TYPE);
