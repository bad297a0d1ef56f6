#pragma once
// Builders shared by the tests: readings, status flags and times as the tests
// write them, and what a client sends (url-encoded forms, tokens).
#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QPair>
#include <QString>
#include <QVector>

#include "metering/ostrel_global.h"

Q_DECLARE_METATYPE(ostrel::ValueStruct)
Q_DECLARE_METATYPE(ostrel::FlagStruct)
Q_DECLARE_METATYPE(QVector<ostrel::ValueStruct>)
Q_DECLARE_METATYPE(QVector<ostrel::FlagStruct>)

class TestRecords
{
public:
    static ostrel::ValueStruct reading(quint16 titleId, quint16 edId, const QString &val, qint32 prefix = 0,
                                       qint32 postfix = 0);
    static ostrel::FlagStruct flag(quint32 code, qint32 prefix = 0, qint32 postfix = 0);
    // "yyyy-MM-dd HH:mm", "yyyy-MM-dd HH:mm:ss" or "yyyy-MM-dd HH:mm:ss.zzz" as UTC;
    // invalid for any other text.
    static QDateTime utc(const QString &text);
    // `time` as "yyyy-MM-dd HH:mm:ss", the form the programs store and answer.
    static QString text(const QDateTime &time);
    // One reading as "JsonVal" keeps it, keys in ascending order.
    static QString readingJson(quint16 titleId, quint16 edId, const QString &val, qint32 prefix = 0,
                               qint32 postfix = 0);
    // The "JsonErr" array of one flag word (of further numbers 0): "[]" for 0.
    static QString flagsJson(quint32 word);
};

// How a request's parameters travel in its body.
enum class BodyForm {
    Url,        // application/x-www-form-urlencoded: a "+" arrives as a blank
    Multipart,  // text parts of a form: trimmed, and an empty one arrives as "1"
    Json,       // one JSON object of text values, kept as sent
};

// A request body and its content type.
struct RequestBody
{
    QByteArray content;
    QString contentType;
};

class TestRequests
{
public:
    // `params` in the body form asked for, in the order given.
    static RequestBody body(const QList<QPair<QString, QString>> &params, BodyForm form = BodyForm::Url);
    static RequestBody json(const QJsonObject &object);
    // "name=value&...", both percent-encoded, in the order given.
    static QByteArray urlEncoded(const QList<QPair<QString, QString>> &params);
    // The token a subscriber sends: login, ":" and the MD5 of the password,
    // encrypted under `key` (empty when the cipher refuses).
    static QString token(const QString &login, const QString &password, const QString &key);
    // `text` in pieces of `every` characters joined by `separator` (a token as a client may space it).
    static QString separated(const QString &text, int every, const QString &separator);
};
