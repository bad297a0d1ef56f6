// Pulse-counter channels: a counter's pulse counts, input by input, become
// readings of the meters wired to its inputs, by the conversion records that
// "ConcTable" keeps per input (pulse weight, start value, quantity and unit).
#include "device_api/api.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

#include "foundation/convert.h"

namespace kvel {

namespace {

// Shared head of the channel-row query: each caller appends its own condition, order and limit.
// "JsonData" is cast to varchar so that it reads as text, which calcAndSaveImpulseCounterValues
// then parses as JSON.
const QString channelColumns =
    QStringLiteral("SELECT DISTINCT \"Id\", \"DeviceId\", \"Channel\", \"JsonData\"::varchar AS \"JsonData\" "
                   "FROM \"ConcTable\" WHERE ");

// The pulse count of a reading; false for a text that is no count.
bool pulseCount(const QString &text, double &count)
{
    // Rejects NaN, infinities and negative numbers as well as non-numbers: "12.5" gives 12.5 and
    // true, while "-3" gives false.
    bool ok = false;
    count = velk::Convert::strToDouble(text, &ok);
    return ok && std::isfinite(count) && count >= 0;
}

} // namespace

// Takes up to 100 channel rows of the master, in channel order. `rows` is handed on and is
// incremented once for each meter stored.
quint16 Api::saveVarnoArchiveValues(qint64 masterId, QDateTime time, const QVector<ostrel::ValueStruct> &values,
                                    const QVector<ostrel::FlagStruct> &flags, int *rows)
{
    return saveChannelValues(channelColumns + QStringLiteral("(\"MasterId\"=?) ORDER BY \"Channel\" ASC LIMIT 100;"),
                             {masterId}, time, values, flags, rows);
}

// Rows are keyed by DevEUI as 16-digit hex text, the same form the rows hold. No flags are passed,
// and no counter of stored meters.
quint16 Api::saveTarsaArchiveValues(quint64 devEui, QDateTime time, const QVector<ostrel::ValueStruct> &values)
{
    return saveChannelValues(channelColumns + QStringLiteral("(\"Deveui\"=?) ORDER BY \"Channel\" ASC LIMIT 100;"),
                             {velk::Convert::intToHex(devEui, 16)}, time, values, {});
}

quint16 Api::saveDorvanIPWArchiveValues(qint64 masterId, QDateTime time, const QVector<ostrel::ValueStruct> &values,
                                        const QVector<ostrel::FlagStruct> &flags)
{
    // The input is that of the first value: with none there is nothing to compute.
    if (values.isEmpty())
        return 0;
    // Only the channel named by the first value's prefixNum is read, and rows where the master is
    // its own device are left out. Values with another prefixNum are then skipped, because they
    // match no row's channel.
    return saveChannelValues(channelColumns
                                 + QStringLiteral("(\"MasterId\"=? AND \"MasterId\" <> \"DeviceId\")  AND \"Channel\" = ? "
                                                  "ORDER BY \"Channel\"  ASC LIMIT 100; "),
                             {masterId, values.first().prefixNum}, time, values, flags);
}

// Appends the DeviceId of every channel row of the master. Ids already in `ids` are not checked,
// so duplicates can occur.
void Api::addChannelDevices(qint64 masterId, QVector<qint64> &ids)
{
    ostrel::Database &db = server->db();
    QSqlQuery rows(db.connection());
    // A failure here only leaves the meters to be locked when they are stored.
    if (db.exec(QStringLiteral("SELECT \"DeviceId\" FROM \"ConcTable\" WHERE (\"MasterId\"=?);"), {masterId}, &rows,
                ostrel::DbErrorLine::Silent)
        != 0)
        return;
    while (rows.next())
        ids.append(rows.value(0).toLongLong());
}

// Fails with ErrNoDbConnection before querying and with ErrQueryFailed if the query fails.
// Otherwise it returns the result of the per-row computation.
quint16 Api::saveChannelValues(const QString &sql, const QVariantList &bound, const QDateTime &time,
                               const QVector<ostrel::ValueStruct> &values,
                               const QVector<ostrel::FlagStruct> &flags, int *rows)
{
    ostrel::Database &db = server->db();
    if (!db.isOpen())
        return ostrel::ErrNoDbConnection;
    // The unit reads the rows whole: they stay readable while each meter's
    // store runs its own statements on the same connection.
    QSqlQuery channels(db.connection());
    if (db.exec(sql, bound, &channels, ostrel::DbErrorLine::Plain) != 0)
        return ostrel::ErrQueryFailed;
    return calcAndSaveImpulseCounterValues(channels, time, values, flags, rows);
}

// For each channel row, the counts whose prefixNum equals the row's Channel are matched by
// postfixNum to the row's "imp" records. Each match gives a reading of impW * pulses + startVal.
// For example, impW 0.01 with 1234 pulses and startVal 100 gives 112.34, formatted with precision
// 4.
quint16 Api::calcAndSaveImpulseCounterValues(QSqlQuery &rows, QDateTime time,
                                             const QVector<ostrel::ValueStruct> &values,
                                             const QVector<ostrel::FlagStruct> &flags, int *written)
{
    int rowCount = 0;
    while (rows.next()) {
        ++rowCount;
        const qint32 channel = rows.value(QStringLiteral("Channel")).toInt();
        server->debugLine(tr("    Пересчет импульсов для канала ") + QString::number(channel));
        const qint64 deviceId = rows.value(QStringLiteral("DeviceId")).toLongLong();
        // JsonData that is not valid JSON gives an empty object. "imp" is then undefined and not
        // an array, so the row is skipped.
        const QJsonValue imp = QJsonDocument::fromJson(rows.value(QStringLiteral("JsonData")).toString().toUtf8())
                                   .object()
                                   .value(QStringLiteral("imp"));
        const QJsonArray records = imp.toArray();
        if (!imp.isArray() || records.isEmpty()) {
            server->debugLine(tr("    Нет начальных данных в БД"));
            continue;
        }

        QVector<ostrel::ValueStruct> readings;
        for (const ostrel::ValueStruct &count : values) {
            if (count.prefixNum != channel)
                continue;
            // Each record with the same postfixNum gives its own reading, so one count can feed
            // several quantities.
            for (const QJsonValue &item : records) {
                const QJsonObject record = item.toObject();
                // A record without a numeric postfixNum counts as input 0.
                if (record.value(QStringLiteral("postfixNum")).toInt(0) != count.postfixNum)
                    continue;
                double pulses = 0;
                if (!pulseCount(count.val, pulses)) {
                    server->debugLine(tr("      Неправильный формат числовых данных кол-ва импульсов"));
                    continue;
                }
                const QJsonValue weight = record.value(QStringLiteral("impW"));
                // Weight and start value must be JSON numbers: a quoted "0.01" is treated as
                // missing.
                if (!weight.isDouble()) {
                    server->debugLine(tr("      Нет данных о весе импульса в БД"));
                    continue;
                }
                const QJsonValue start = record.value(QStringLiteral("startVal"));
                if (!start.isDouble()) {
                    server->debugLine(tr("      Нет данных о начальном значении в БД"));
                    continue;
                }
                ostrel::ValueStruct reading;
                // A missing edId or titleId becomes 0.
                reading.edId = quint16(record.value(QStringLiteral("edId")).toInt(0));
                reading.titleId = quint16(record.value(QStringLiteral("titleId")).toInt(0));
                // The reading now belongs to the meter, so it no longer carries the channel.
                reading.prefixNum = 0;
                reading.postfixNum = count.postfixNum;
                reading.val = velk::Convert::doubleToStr(weight.toDouble() * pulses + start.toDouble(), 4);
                readings.append(reading);
                server->debugLine(tr("        Кол-во импульсов: ") + count.val + tr("; Вес импульса: ")
                                  + velk::Convert::doubleToStr(weight.toDouble(), 8) + tr("; Начальное значение: ")
                                  + velk::Convert::doubleToStr(start.toDouble(), 3));
                server->debugLine(QStringLiteral("        ") + ostrel::Ostrel::getTitleText(reading.titleId)
                                  + QStringLiteral(": ") + reading.val + QLatin1Char(' ')
                                  + ostrel::Ostrel::getEdText(reading.edId));
            }
        }

        QVector<ostrel::FlagStruct> channelFlags;
        for (const ostrel::FlagStruct &flag : flags)
            if (flag.prefixNum == channel)
                channelFlags.append(flag);

        // Flags alone are not stored: a row with no readings saves nothing.
        if (readings.isEmpty()) {
            server->debugLine(tr("      Нет данных для сохранения"));
            continue;
        }
        // The first failed store ends the loop. Meters already stored stay stored, and later rows
        // are not processed.
        const quint16 code = saveArchiveValues(deviceId, time, readings, channelFlags);
        if (code != 0) {
            logCode(tr("      Ошибка: "), code);
            return code;
        }
        // `written` counts stored meters, not readings. It adds to the caller's value without
        // resetting it.
        if (written)
            ++*written;
    }
    // Every row read is counted, even a skipped one, so ErrDeviceNotInDb means the query returned
    // no rows at all. Rows that stored nothing still end in 0.
    if (rowCount == 0) {
        emit server->toLog(velk::LogDbg, tr("   В БД нет данных о подключенных приборах учета по каналам."));
        return ostrel::ErrDeviceNotInDb;
    }
    return 0;
}

} // namespace kvel
