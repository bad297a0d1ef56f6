#pragma once
// The subscriber program laid out as in production (program directory with
// cnf/ostrel.cnf, working directory with cnf/server.cnf) and asked as a CGI
// script, and the rows a subscriber test seeds into its database.
#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QPair>
#include <QSqlDatabase>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include <functional>

#include "builders.h"
#include "cgirun.h"

using Params = QList<QPair<QString, QString>>;

// One answer of the program: the JSON envelope and how the process ended.
struct SubscriberAnswer
{
    QByteArray raw;  // the program's output, headers included
    QJsonObject json;
    bool finished = false;
    int exitCode = -1;

    int code() const;
    QString type() const;
    QJsonArray data() const;
    // The first object of "data".
    QJsonObject first() const { return data().at(0).toObject(); }
    QString text() const { return json.value("text").toString(); }
    // "data" as compact JSON text.
    QString dataText() const;
};

class SubscriberCgi
{
public:
    static const QString key;       // of the tokens
    static const QString password;  // of every seeded subscriber

    // A layout named `name` under `baseDir` whose settings name database `db`
    // (port 0: the test cluster's).
    bool makeLayout(const QString &baseDir, const QString &name, const QString &db, int port = 0);
    // Path of the program of a layout.
    QString program(const QString &layout) const { return programs.value(layout); }
    // Posts `params` to the program of `layout`, the process running in time zone `zone`.
    SubscriberAnswer ask(const QString &layout, const Params &params,
                         const QString &zone = QStringLiteral("Asia/Yekaterinburg")) const;
    // The same with the parameters in another body form, or with a body made by the test.
    SubscriberAnswer ask(const QString &layout, const Params &params, BodyForm form) const;
    SubscriberAnswer ask(const QString &layout, const RequestBody &body,
                         const QString &zone = QStringLiteral("Asia/Yekaterinburg")) const;
    // The parameters in the query string of a GET request, percent-encoded.
    SubscriberAnswer askGet(const QString &layout, const Params &params) const;
    // The program of `layout` started on `body`, for requests that run at the same
    // time (null when it did not start); CgiRun::finish and answer() read it.
    std::unique_ptr<QProcess> start(const QString &layout, const RequestBody &body,
                                    const QString &zone = QStringLiteral("Asia/Yekaterinburg")) const;
    // The answer in the output of a run.
    static SubscriberAnswer answer(const CgiResult &result);

    // The token of a subscriber: login, ":" and the password's MD5, encrypted under `key`.
    static QString token(const QString &login, const QString &pass = password);
    // "k=v&k=v" of a test table into pairs (values carry no '&' or '=').
    static Params pairs(const QString &text);

private:
    static QMap<QString, QString> postEnv(const RequestBody &body, const QString &zone);

    QMap<QString, QString> programs;  // layout -> program path
};

// Rows of the subscriber side, inserted with bound values.
class SeedRows
{
public:
    // A new database with the schema of the current year and the rows of
    // `seed`; its name, or "" when a step failed.
    static QString database(const QString &prefix, const std::function<bool(QSqlDatabase)> &seed);
    static qint64 abonent(QSqlDatabase db, const QString &login, int status = 1);
    static qint64 address(QSqlDatabase db, int timeShiftMinutes, const QString &name = QStringLiteral("addr"));
    static qint64 object(QSqlDatabase db, qint64 addressId, const QVariant &abonentId,
                         const QString &name = QString(), int objType = 0);
    static qint64 model(QSqlDatabase db, const QString &manufacturer, const QString &name, int resCode,
                        int povInterval = 0);
    // A device with a new identification number; installed on `objectId` when it is above 0.
    static qint64 device(QSqlDatabase db, int devType, qint64 objectId, int transKoef = 1, int connectType = 0,
                         int status = 0, qint64 modelId = 1, const QString &zavNum = QString(),
                         const QString &note = QString());
    static qint64 install(QSqlDatabase db, qint64 deviceId, qint64 objectId, const QString &date);
    // The operator's move of a device to `objectId` on `date`: its installations
    // so far are no longer actual, the new one is. The new row's id, or -1.
    static qint64 move(QSqlDatabase db, qint64 deviceId, qint64 objectId, const QString &date);
    // A reading stored at UTC `time` ("yyyy-MM-dd HH:mm:ss") in the table of its
    // year, created from the schema's yearly script when missing, with the flags
    // `jsonErr` and, when given, the storing time `recTime`.
    static bool archive(QSqlDatabase db, qint64 deviceId, const QString &time, const QString &json,
                        const QString &jsonErr = QStringLiteral("[]"), const QString &recTime = QString());
    // Readings "UTC time" -> "JsonVal" of one device; false when `deviceId` is none.
    static bool archive(QSqlDatabase db, qint64 deviceId, const QList<QPair<QString, QString>> &rows);
    // A stored "JsonVal" of readings "titleId,edId,val[,prefixNum,postfixNum]; ...".
    static QString values(const QString &text);
    // A stored "JsonErr" of flags "errorCode,prefixNum,postfixNum[,fixed]; ...";
    // a fourth field adds "fixed": true.
    static QString flags(const QString &text);
};
