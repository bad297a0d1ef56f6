#pragma once
// The request frame shared by both CGI programs: directories, settings, log,
// the PostgreSQL connection with its schema, and the answer envelope.
// A program that answers in its own way derives from it and overrides the
// virtual request reading, caller check or answer pieces.
#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include "foundation/http_server.h"
#include <QMetaMethod>

#include "foundation/log.h"
#include "metering/ostrel_global.h"
#include "metering/wmbus.h"
#include "server/archive_values.h"
#include "server/database.h"

namespace ostrel {

// Release date of the server software, sent in every answer.
extern const QString ServerReleaseDate;
// Name under which the process's one database connection is registered.
extern const QString DefaultConnectionName;

struct ServerSettings
{
    QString server;
    QString db;
    QString user;
    QString password;
    qint32 port = 0;
    bool log = false;
    bool dbg = false;
    bool get_enable = false;
    QString key;
    bool https_only = false;
    QString appDir;   // program directory, ends in a separator
    QString workDir;  // working directory, ends in a separator
    quint16 query_timeout = 0;
    quint16 read_timeout = 0;
    QString root_login;  // empty: there is no root user
    qint64 log_max_size = 0;  // bytes one request's log file may take
    qint32 max_blocks = 0;    // blocks or entries one device request may carry
    qint32 max_records = 0;   // data records the blocks of one device request may hold
};

// The caller of a request.
struct UserStruct
{
    quint8 status = 0;
    quint8 flag1 = 0;  // both set only for the root user
    quint8 flag2 = 0;
    qint16 type = 0;
    QDateTime dateReg;
    QDateTime date2;
    QDateTime date3;
    qint64 id = 0;
    QString name;
    QString login;
    QString pasHash;
    QString mail;
    QString phone;
    QString avatar;
    QString token;
};

// Unit and precision asked for one resource.
struct RecalcStruct
{
    bool recalc = false;
    qint16 edId = 0;
    qint32 precise = -1;
};

// A request's body is bounded by the reader's defaults (1 MiB, 1000 parameters);
// a program that takes more sets its own bounds in its frame.
class HttpOstrelServer : public velk::HttpServer
{
    Q_OBJECT

public:
    explicit HttpOstrelServer(QObject *parent = nullptr);
    // The same with the executable's directory given (an embedding program or a test).
    HttpOstrelServer(const QString &executableDir, QObject *parent);
    ~HttpOstrelServer() override;

    // ---- state of the request ------------------------------------------------
    QString connectionName;
    ServerSettings settings;
    UserStruct user;
    qint64 companyId = 0;
    QString companyName;
    quint16 errorCode = 0;
    velk::Log *log = nullptr;        // owned; null when logging is off or was dropped
    RecalcStruct teploRecalc;
    RecalcStruct electroRecalc;
    RecalcStruct waterRecalc;
    RecalcStruct gasRecalc;
    QString responseText;            // envelope "text"
    QString responseId;              // envelope "id"
    QJsonArray responseData;         // envelope "data"
    QDateTime startDateTime;         // UTC
    qint64 startMSecs = 0;
    qint32 answerType = AnswerTable;
    QByteArray responseBin;          // byte answer body; framed when sent
    bool simpleCmdAnswered = false;  // a built-in command was answered
    QString executableDir;           // where the directories are looked up from

    // ---- what command handlers read -------------------------------------------
    // A byte part of this name came with the request (multipart form).
    bool hasBinParameter(const QString &name) const { return requestBin.contains(name); }
    // The posted parameters, in the order of their names.
    const QMap<QString, QString> &postParameters() const { return requestPost; }
    bool debugEnabled() const { return settings.dbg; }
    // Someone takes the log lines (the log file, or a listener): texts built only
    // for the log can be left out otherwise.
    bool logListened() const { return isSignalConnected(QMetaMethod::fromSignal(&velk::HttpServer::toLog)); }
    // The program directory, ending in a separator.
    const QString &programDir() const { return settings.appDir; }
    // A debug line; written only when debug lines are on.
    void debugLine(const QString &text)
    {
        if (settings.dbg)
            emit toLog(velk::LogDbg, text);
    }
    // The caller found by checkAuthData (0 for the root user).
    qint64 callerId() const { return user.id; }

    // ---- construction pieces -------------------------------------------------
    void initDirectories();  // from the executable's directory
    void readSettings();
    quint16 setErrorCode(quint16 code);

    // Program directory for the directory of the executable: its parent when
    // it is a "bin" directory; always ends in the native separator.
    static QString programDirectory(const QString &executableDir);
    // Working directory named by "cnf/ostrel.cnf" under the program directory,
    // or the program directory itself.
    static QString workDirectory(const QString &appDir);
    // Settings of an INI file, the defaults for a missing file or key.
    static void readSettingsFile(const QString &fileName, ServerSettings &out);
    // Boolean setting: "true", "on", "yes" or a non-zero number; anything else is false.
    static bool settingToBool(const QVariant &value);

    // ---- request checks (the device program has its own forms) --------------
    virtual bool readHttpRequest(bool auth);
    virtual bool checkAuthData();
    bool checkForSimpleCmd();
    quint16 parseUserAuth();
    bool isRootUser() const;
    // The token of `text` (login + ":" + password hash) under `key`: lower-case
    // hex of its cipher form. False with the cipher's text in `error` when refused.
    static bool encryptToken(const QString &text, const QString &key, QString &token,
                             QString *error = nullptr);
    // The text of a token (hex in any case); false with the cipher's text in `error`.
    static bool decryptToken(const QString &token, const QString &key, QString &text,
                             QString *error = nullptr);
    // A login that a token can carry: no control character, no ":". Any other
    // would log in but make a token the token step refuses.
    static bool fitsToken(const QString &login);
    // A login or e-mail as the server takes it wherever one is sent: without
    // the white space at its ends (QChar::isSpace: blanks, tabs, line ends,
    // NBSP, U+3000 and the other Unicode spaces). Logging in, registering and
    // the profile change all read it so, or a stored one could never log in.
    static QString loginText(const QString &sent);

    // ---- answers -------------------------------------------------------------
    void sendOK();
    void sendInfo();
    void sendTable();
    // Stores `code` only when it is 1..65534; 0 and KeepErrorCode answer the stored code.
    static constexpr quint16 KeepErrorCode = 0xFFFF;
    void sendError(quint16 code);
    virtual void sendResponse();

    // "<BIN>", code low byte, code high byte, body, "</BIN>".
    static QByteArray binaryFrame(quint16 code, const QByteArray &body);

    // ---- database --------------------------------------------------------------
    bool connectDataBase();
    void disconnectDataBase();
    // The named connection (not opened by this call).
    QSqlDatabase database() const;
    // The database unit on the named connection: statements, locked
    // transactions, savepoints. Its failure lines go to this frame's log.
    Database &db();
    // Runs one statement on `query` (created on the named connection); with
    // `transaction` inside a transaction of its own (a savepoint when one is
    // open); with `id` the first row's "Id".
    // 0, ErrQuery (no query), ErrQueryFailed (logged) or ErrIdQuery (no usable "Id").
    quint16 execQuery(const QString &sql, QSqlQuery *query, bool transaction = false,
                      qint64 *id = nullptr);
    // The same with positional "?" placeholders bound to `values` in order.
    quint16 execQuery(const QString &sql, const QVariantList &values, QSqlQuery *query,
                      bool transaction = false, qint64 *id = nullptr);
    quint16 execTransactionQuery(const QString &sql, qint64 *id = nullptr);
    quint16 execTransactionQuery(const QString &sql, const QVariantList &values,
                                 qint64 *id = nullptr);
    // Creates missing tables and upgrades the schema: 0, ErrNoDbConnection or ErrQueryFailed.
    quint16 checkTablesDB();
    // Whether the table is there: found, missing, or failed (the catalog could not be asked).
    Lookup tableExist(const QString &name);

    // ---- device lookups and table getters (none of them answers) --------------
    // Values are bound; a table or column name must be a plain identifier, and a
    // condition is the caller's fixed text with "?" for each of `values`.
    // 0, ErrDeviceQuery, ErrDeviceNotInDb or ErrBadQueryResult ("Id" not a number).
    quint16 getDeviceId(const QString &manId, qint32 identNum, qint32 version, qint32 devType,
                        qint64 &id, qint32 *connectType = nullptr);
    // A number that is not eight BCD digits is no device: ErrDeviceNotInDb without a lookup.
    quint16 getDeviceId(const wmbus::DevStruct &dev, qint64 &id, qint32 *connectType = nullptr);
    // Looks all these devices up in one statement; getDeviceId answers them from
    // what it found until a device is added. False, nothing kept, when it fails:
    // each lookup then runs on its own.
    bool prefetchDeviceIds(const QVector<wmbus::DevStruct> &devices);
    // 0, ErrDeviceInsert (refused or failed, nothing stored) or ErrIdQuery (no "Id" returned).
    quint16 addDeviceToDBSimple(const wmbus::DevStruct &dev, qint64 *id = nullptr);
    // id -1 and 0 when nothing matches; ErrQueryFailed or ErrBadNumberParam ("Id" not a number).
    quint16 getIdFromTableWhere(const QString &table, const QString &condition,
                                const QVariantList &values, qint64 &id);
    // 0, ErrDeviceQuery, ErrDeviceNotFound, ErrBadFieldDevType/ErrBadFieldVer ("DevType"/"Ver"
    // not a number), ErrBadQueryResult ("IdentNum" not eight decimal digits).
    quint16 getDeviceWMBusData(qint64 deviceId, wmbus::DevStruct &dev);
    // "Res" of the first row; code ErrQueryFailed when failed or (this form) nothing matches.
    QString getStringFromTable(const QString &table, const QString &column, const QString &condition,
                               const QVariantList &values, quint16 *code = nullptr);
    // The same with code 0 when nothing matches.
    QString getStringFromTableIfExist(const QString &table, const QString &column,
                                      const QString &condition, const QVariantList &values,
                                      quint16 *code = nullptr);
    // 0, ErrQueryFailed, ErrRecordNotFound (not installed at an address) or ErrBadFieldId
    // ("CompanyId" not a number).
    quint16 getCompanyIdToDevice(qint64 deviceId, qint64 &addressCompanyId);
    // Minutes; 0 when not installed. code 0 or ErrDeviceQuery.
    qint32 getTimeShiftForDevice(qint64 deviceId, quint16 &code);
    // Resource text, line break, model name; sets the frame's error code (0 or ErrQueryFailed).
    QString getModelStr(qint64 modelId, qint32 resCode = -1, qint32 *outResCode = nullptr);
    // Drops malformed tasks and stale ones that are not kept (bit 0 of "flags").
    bool checkTaskList(QJsonArray &tasks);
    // Latest actual verification date; false when none (code 0) or failed (ErrQueryFailed).
    bool getDatePov(qint64 deviceId, QDate &date, quint16 *code = nullptr);
    // At most ten manufacturer texts of installed devices; an id of 0 or less: all.
    quint16 getManIdListForCompany(qint64 company, QStringList &list);
    quint16 getManIdListForAddress(qint64 addressId, QStringList &list);

    // ---- unit and precision asked for per resource (subscriber program) -------
    // Reads "EdTeplo" ... "PreciseElectro"; false when one is invalid (answered).
    bool checkEdRecalcParameters();
    // The unit and precision asked for the device's resource; false when the
    // unit conversion failed (the value keeps what the conversion left).
    bool recalcEdResource(quint8 devType, ValueStruct &value);
    // `text` cut or padded to the precision asked for the device's resource.
    QString recalcPrecise(quint8 devType, const QString &text) const;

    // ---- archive value queries (no command of either program calls them) ------
    // `shift` is the address's time shift in minutes; every time of a record is
    // the stored UTC time plus the shift. A series takes its bounds in those
    // shifted times; findLastValues, findFirstValues and getLastFlags take UTC.
    // Every yearly table a window touches is read. Codes beside those of each
    // operation: 192 (a time not valid), 257 (a window longer than ten years or
    // a negative number of days), 259 (a yearly table the window needs is
    // missing), 30 (the catalog could not be asked which tables there are: no
    // table is then taken for missing; 132 for getLastErrorFlags).
    // The current row of `query` ("ArcDate", "RecDate", "JsonVal", "JsonErr"):
    // 0, 131, 269 or 270.
    quint16 readValuesDataStructFromQuery(QSqlQuery &query, const wmbus::DevStruct &dev, ValuesDataStruct &rec,
                                          qint32 shift);
    // The latest (earliest) row of [from, to]; the record stays as it was but for
    // its values when there is none. 0, 30 or the row reader's code.
    quint16 findLastValues(qint64 id, const wmbus::DevStruct &dev, const QDateTime &from, const QDateTime &to,
                           ValuesDataStruct &rec, qint32 shift);
    quint16 findFirstValues(qint64 id, const wmbus::DevStruct &dev, const QDateTime &from, const QDateTime &to,
                            ValuesDataStruct &rec, qint32 shift);
    // One record per slot from the slot of `from` to that of `to`, the latest row
    // of each: days (slot at 23:00; _v2 reads from `from` to the end of the hour
    // of `to`; Delta only the rows of the hour 23), hours (the slot at the end of
    // its hour) and months (the slot on the 25th). `fill` interpolates the gaps.
    quint16 findDayValues(qint64 id, const wmbus::DevStruct &dev, const QDateTime &from, const QDateTime &to,
                          QVector<ValuesDataStruct> &recs, qint32 shift, bool fill);
    quint16 findDayValues_v2(qint64 id, const wmbus::DevStruct &dev, const QDateTime &from, const QDateTime &to,
                             QVector<ValuesDataStruct> &recs, qint32 shift, bool fill);
    quint16 findDayValuesDelta(qint64 id, const wmbus::DevStruct &dev, const QDateTime &from, const QDateTime &to,
                               QVector<ValuesDataStruct> &recs, qint32 shift, bool fill);
    quint16 findMonthValues(qint64 id, const wmbus::DevStruct &dev, const QDateTime &from, const QDateTime &to,
                            QVector<ValuesDataStruct> &recs, qint32 shift, bool fill);
    quint16 findHourValues(qint64 id, const wmbus::DevStruct &dev, const QDateTime &from, const QDateTime &to,
                           QVector<ValuesDataStruct> &recs, qint32 shift, bool fill);
    // The main readings at the end of `date` (unit and precision asked for).
    quint16 getValuesOneMonth(qint64 id, const wmbus::DevStruct &dev, const QDate &date,
                              QVector<ValueStruct> &values, QDateTime &time, qint32 shift, bool fill);
    // The main readings of the latest row of the `days` days before `date` and `date` itself.
    quint16 getValuesMaxPeriod(qint64 id, const wmbus::DevStruct &dev, const QDate &date,
                               QVector<ValueStruct> &values, QDateTime &time, qint32 shift, qint32 days);
    // The latest row of this year's and the two earlier tables as texts: 0, or
    // 30 when a lookup failed (no older year answers for a year not read).
    quint16 getLastValues(qint64 id, const wmbus::DevStruct &dev, QString &valuesText, QString &errorsText,
                          QString &arcDateText, QString &recDateText, qint32 shift, qint32 transKoef);
    // "[dd.MM.yyyy HH:mm:ss]" and the latest flags of the `days` days before
    // `time` (UTC); empty when there are none, and when a lookup failed, which
    // `code` tells apart: 0, or 30 failed.
    QString getLastFlags(qint64 id, const wmbus::DevStruct &dev, const QDateTime &time, qint32 days,
                         qint32 shift, quint16 *code = nullptr);
    // Appends up to 10 flags not marked "fixed" of the last `days` days, newest
    // first. 0 or 132.
    quint16 getLastErrorFlags(qint64 id, QJsonArray &array, qint32 days, qint32 shift);

protected:
    // The caller's row ("<columns> FROM <table>", fixed text) by login, or by
    // mail for a login with "@", and password hash. False when answered:
    // `queryFailCode` when the query failed, ErrBadLogin when no row matched (with
    // `notFound` as a debug line).
    bool callerRow(const QString &columnsAndTable, quint16 queryFailCode, const QString &notFound, QSqlRecord &row);

    // Pieces of sendResponse that the forms of the two programs differ in.
    // Headers and cookies of a JSON or byte answer (ORIGIN here).
    virtual void setResponseHeaders(const QDateTime &now);
    // The JSON document of the answer.
    virtual QJsonObject buildEnvelope(const QDateTime &now);
    // The document around `info`: "data", "id" and "text" when they are not empty.
    QJsonObject envelope(const QJsonObject &info) const;
    // Shared tail: error line, byte or JSON body, writing; the request ends with it.
    void writeAnswer(const QDateTime &now);
    void beforeLastByte() override;

private:
    void openLog();
    // The processing time, the database closed and the log ended: once, at the
    // answer, or when the frame goes without one.
    void endRequest();
    bool requestEnded = false;
    // The writer's failure as a line of the log: before the log ended, as it
    // came; of the last byte, after the end line, saying the answer was not delivered.
    void logWriteFailure();
    // Shared body of the two string getters.
    QString stringFromTable(const QString &table, const QString &column, const QString &condition,
                            const QVariantList &values, quint16 *code, bool noRowIsError);
    quint16 manIdList(const QString &filter, qint64 id, QStringList &list);

    Database *m_database = nullptr;  // child of the frame

    // Devices looked up ahead by address ("DevType|ManId|IdentNum|Ver"): the row
    // found, or none when the address names no device.
    struct KnownDevice
    {
        bool found = false;
        QVariant id;
        QVariant connectType;
    };
    QHash<QString, KnownDevice> m_knownDevices;
};

} // namespace ostrel
