#pragma once
// Request handler of the subscriber program: one CGI request of a subscriber,
// from the command name through the caller check to the answer.
#include <QDateTime>
#include <QJsonArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSqlQuery>
#include <QString>
#include <QVariant>
#include <QVector>

#include "metering/ostrel_global.h"
#include "metering/wmbus.h"
#include "server/http_ostrel_server.h"

namespace abon {

// One archive record: the reading time (UTC) and its values in stored order.
struct ValDatStrct
{
    QDateTime date;
    QVector<ostrel::ValueStruct> values;
    // Read with a unit asked for: the values left out from the first that
    // cannot be given in it on, each recalculated where it can be, else as
    // Api::unconvertedBase gives it. With `values` they are what the next
    // record's consumption counts from.
    QVector<ostrel::ValueStruct> leftOut;
};

// A device of the caller as the access check finds it, with the yearly
// archive tables that may hold its readings.
struct DeviceAccess
{
    qint64 devId = 0;
    int timeShiftSec = 0;  // of its address
    int transKoef = 1;     // as stored
    wmbus::DevStruct dev;
    QList<QString> tables;  // the newest name first
};

// One device of an object's month report.
struct DevListStrct
{
    QString dateInstall;  // "yyyy-MM-dd"
    qint64 devId = 0;
    qint32 manufId = 0;
    QString manufName;
    qint32 modelId = 0;
    QString modelName;
    QString devName;
    quint16 povInterval = 0;
    QString datePov;      // the last verification, empty when none
    quint16 resCode = 0;
    QString resName;
    QString zavNum;
    qint32 transKoef = 1;
    wmbus::DevStruct dev;
    // Last reading of the previous window, first and last of the current one.
    QVector<ValDatStrct> records;
};

// One object of the caller with its active devices (ascending ids).
struct ObjDevListStrct
{
    qint64 objectId = 0;
    qint64 abonentId = -1;
    QString objName;
    qint32 timeShiftSec = 0;  // limited to half a day either way
    qint64 addressId = 0;
    QString addressName;
    quint16 objType = 0;
    QString objTypeName;
    QString licName;
    QMap<qint64, DevListStrct> devices;
};

class Api : public QObject
{
    Q_OBJECT

public:
    explicit Api(QObject *parent = nullptr);
    ~Api() override;

    // The frame of the current request; owned, null outside a request.
    ostrel::HttpOstrelServer *server = nullptr;
    // Command name (exact, case-sensitive) -> command code, filled by cmdExists.
    QMap<QString, int> cmdList;

    void runProcess();
    // Fills the command table; answers error 1 for a name not in it.
    bool cmdExists(const QString &cmd);

    // ---- command handlers: true on success, else the frame's code is set ----
    bool cmd_Get_AbonentData();
    bool cmd_Add_Abonent_Extended();
    bool cmd_Get_ManufTable();
    bool cmd_Get_ModelTable();
    bool cmd_Get_Objects();
    bool cmd_Get_ObjDeviceList();
    bool cmd_Get_DeviceValue();
    bool cmd_Get_DeviceValuesPeriod();
    bool cmd_Get_ObjectsValue();
    bool cmd_Upd_Abonent();
    bool cmd_Upd_AbonentPass();
    bool cmd_Upd_DeviceName();

    // ---- text validators: at most `maxLen` characters and the pattern's verdict
    // under the classic regular-expression syntax ----
    static bool checkName(const QString &text, int maxLen);
    static bool checkLogin(const QString &text, int maxLen);
    static bool checkMail(const QString &text, int maxLen);
    static bool checkPhone(const QString &text, int maxLen);
    static bool checkPassword(const QString &text, int maxLen);
    static bool checkNote(const QString &text, int maxLen);
    // An id of the request ("DevId", "ObjectId"): a signed 32-bit whole number
    // (decimal or "0x" hex) of 0 or more. `missing` for an absent or empty text,
    // ErrBadNumberParam for any other text that is not such a number.
    static quint16 readId(const QString &text, quint16 missing, qint64 &id);

    // ---- archive records: 0 or an error code, the frame's code untouched ----
    // The device must be the caller's, not a master device and in service.
    // ErrNoDeviceId, ErrBadNumberParam, ErrQueryFailed, ErrDeviceNotFound, ErrAbonentNotFound,
    // ErrNoTimeShift.
    quint16 checkAccessDev(QSqlQuery &q, const QString &devIdText, qint64 userId, int &timeShiftSec,
                           qint64 &devId, int &transKoef);
    // The caller check, then the same checks of the device of `devIdText`, its
    // address and the archive tables, in one statement (the caller's alone when
    // the text is no device id): the codes of the caller check, of
    // checkAccessDev, then ErrBadQueryResult, ErrBadFieldDevType, ErrBadFieldVer.
    quint16 callerDevice(QSqlQuery &q, const QString &devIdText, DeviceAccess &access);
    // The device's newest reading, from the newest table that has one, with
    // the ratio `access` holds: ErrQueryFailed, or the codes of parsVelue.
    quint16 lastReading(QSqlQuery &q, const DeviceAccess &access, ValDatStrct &rec);
    // Yearly archive tables, the newest first. ErrQueryFailed when the query failed.
    quint16 getNameArhivTable(QSqlQuery &q, QList<QString> &names, int &count);
    // The current row of `q` into `rec`: ErrBadFieldArcDate (no date), ErrBadJson (bad "JsonVal").
    quint16 parsValDatStrct(QSqlQuery &q, ValDatStrct &rec);
    // The same with every main value recalculated; a value whose unit cannot be
    // converted ends the record (it and the values after it are left out), still 0.
    quint16 parsVelue(QSqlQuery &q, ValDatStrct &rec, const wmbus::DevStruct &dev, int transKoef);
    // Recalculation of a record already read; false at the first value whose unit
    // conversion failed, which stays as stored with the values after it.
    bool normVelue(ValDatStrct &rec, const wmbus::DevStruct &dev, int transKoef);
    // Main values of a record with their consumption against a previous record.
    void formJsonArray(const QVector<ostrel::ValueStruct> &values,
                       const QVector<ostrel::ValueStruct> &previous, const wmbus::DevStruct &dev,
                       QJsonArray &out)
    {
        formJsonArray(*server, values, previous, dev, out);
    }
    static void formJsonArray(const ostrel::HttpOstrelServer &frame,
                              const QVector<ostrel::ValueStruct> &values,
                              const QVector<ostrel::ValueStruct> &previous, const wmbus::DevStruct &dev,
                              QJsonArray &out);
    // The month report's values of a device's last record: each quantity but an
    // instantaneous one, with its consumption since the device's first record.
    static QJsonArray reportValues(const ostrel::HttpOstrelServer &frame, const QVector<ostrel::ValueStruct> &values,
                                   const QVector<ostrel::ValueStruct> &first, quint8 devType);
    // Keeps the last record of every run of records in one day, month or year.
    static void removeDuplicates(QVector<ValDatStrct> &recs, const QString &period);

    // A stored time as UTC: a "timestamp without time zone" comes from the
    // driver as local time, a text ("yyyy-MM-dd[ T]HH:mm:ss[.zzz]") as it is.
    static QDateTime utcDateTime(const QVariant &value);

    // ---- readings of a time window (period readings, month report) -------------
    // Times of a window are the object's own: stored UTC plus its time shift.
    // Existing yearly archive tables by year. 132 when the list failed.
    quint16 archiveTablesByYear(QSqlQuery &q, QMap<int, QString> &tables);
    // The years of the tables that hold the readings of [from, to] (shifted
    // times): readings are stored by their UTC year. Ascending; none when to < from.
    static QVector<int> windowYears(const QDateTime &from, const QDateTime &to, int shiftSec);
    // Per device (and per slot of `slotUnit`, a date_trunc unit, when given) the
    // last or first reading of [from, to] over `tables`, ordered by device and
    // time; "ArcDate" as stored (UTC text). 0 or 132.
    quint16 windowRows(QSqlQuery &q, const QStringList &tables, const QVector<qint64> &devIds,
                       const QDateTime &from, const QDateTime &to, int shiftSec, const char *slotUnit,
                       bool last, int limit);

    // ---- period readings ---------------------------------------------------------
    // The last reading of every slot of `period` in one yearly table. 0 or 132.
    quint16 getDevVelueMaxBetvin(QSqlQuery &q, const QString &table, qint64 devId, const QString &period,
                                 const QDateTime &from, const QDateTime &to, int shiftSec, int limit);
    // The first reading of the window in one yearly table. 0 or 132.
    quint16 getDevVelueMinBetvin(QSqlQuery &q, const QString &table, qint64 devId, const QDateTime &from,
                                 const QDateTime &to, int shiftSec);

    // ---- month report ------------------------------------------------------------
    // The object with its address; `found` false when there is no such object. 0 or 132.
    quint16 fillObjects(QSqlQuery &q, qint64 objectId, ObjDevListStrct &obj, bool &found);
    // Active devices whose current installation is on the object. 0, 132 or 26.
    quint16 fillDevice(QSqlQuery &q, qint64 objectId, QMap<qint64, DevListStrct> &devices, bool useRatio);
    // Appends to every device its last (first) reading of the window. 0, 132, 269, 131.
    quint16 getVelueMaxBetvin(QSqlQuery &q, const QMap<int, QString> &tables, const QDateTime &from,
                              const QDateTime &to, ObjDevListStrct &obj, int limit);
    quint16 getVelueMinBetvin(QSqlQuery &q, const QMap<int, QString> &tables, const QDateTime &from,
                              const QDateTime &to, ObjDevListStrct &obj, int limit);

signals:
    void done();

public slots:
    void startProcess();

private:
    quint16 readRecord(QSqlQuery &q, ValDatStrct &rec, const wmbus::DevStruct *dev, int transKoef);
    // With `dev`, main values are recalculated, and one whose unit cannot be
    // converted ends the record (it and the values after it are left out), still 0.
    quint16 readValues(const QVariant &arcDate, const QString &json, ValDatStrct &rec, const wmbus::DevStruct *dev,
                       int transKoef);
    // The verdict of checkAccessDev on the access columns of `q` from index
    // `first` (-1: no row).
    quint16 accessVerdict(const QSqlQuery &q, int first, qint64 devId, qint64 userId, int &timeShiftSec,
                          int &transKoef);
    // Ratio, unit and precision of a main value; false when the unit conversion failed.
    bool recalcValue(const wmbus::DevStruct &dev, int transKoef, ostrel::ValueStruct &value);
    // A value that cannot be given in the unit asked for, as the base of a
    // consumption: under the unit a number of its unit is given in, so that a
    // reading after it finds it as its counterpart, and without a text, so that
    // the consumption against it is empty.
    ostrel::ValueStruct unconvertedBase(quint8 devType, ostrel::ValueStruct value);
    // ValDatStrct::leftOut of a record whose reading ended at `failed`, the
    // stored item `next` on (an item that is no complete value ends it).
    QVector<ostrel::ValueStruct> leftOutValues(const QJsonArray &items, int next, const wmbus::DevStruct &dev,
                                               int transKoef, const ostrel::ValueStruct &failed);
    quint16 windowEdge(QSqlQuery &q, const QMap<int, QString> &tables, const QDateTime &from,
                       const QDateTime &to, ObjDevListStrct &obj, bool last, int limit);
};

} // namespace abon
