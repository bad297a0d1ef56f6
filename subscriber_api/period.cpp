// "Get_DeviceValuesPeriod": the readings of one of the caller's devices over a
// period, one slot per hour, day, month or year, each with the last reading
// of the slot and its consumption since the reading before.
#include "subscriber_api/api.h"

#include <QJsonObject>

namespace abon {

namespace {

// One kind of slot: the "Period" text, its date_trunc unit, the label of a
// slot, its length and how far the end of a window may lie from its start.
struct PeriodKind
{
    const char *name;
    const char *sqlUnit;
    const char *labelFormat;
    int months;  // length of one slot
    int days;
    int secs;
    int capMonths;  // the window's last slot starts at most this far after the first
    int capDays;
};

const PeriodKind periodKinds[] = {
    {"year", "year", "yyyy-MM-dd", 12, 0, 0, 60, 0},
    {"month", "month", "yyyy-MM-dd", 1, 0, 0, 11, 0},
    {"day", "day", "yyyy-MM-dd", 0, 1, 0, 0, 90},
    {"hour", "hour", "yyyy-MM-dd hh", 0, 0, 3600, 0, 10},
};

const PeriodKind *findPeriod(const QString &name)
{
    for (const PeriodKind &kind : periodKinds)
        if (name == QLatin1String(kind.name))
            return &kind;
    return nullptr;
}

bool isHour(const PeriodKind &kind) { return kind.secs != 0; }
bool isMonth(const PeriodKind &kind) { return kind.months == 1; }

// Start of the slot that holds `t`.
QDateTime slotStart(const PeriodKind &kind, const QDateTime &t)
{
    const QDate d = t.date();
    if (isHour(kind))
        return QDateTime(d, QTime(t.time().hour(), 0), Qt::UTC);
    if (kind.days)
        return QDateTime(d, QTime(0, 0), Qt::UTC);
    if (isMonth(kind))
        return QDateTime(QDate(d.year(), d.month(), 1), QTime(0, 0), Qt::UTC);
    return QDateTime(QDate(d.year(), 1, 1), QTime(0, 0), Qt::UTC);
}

QDateTime addSlots(const PeriodKind &kind, const QDateTime &t, int n)
{
    return t.addMonths(kind.months * n).addDays(qint64(kind.days) * n).addSecs(qint64(kind.secs) * n);
}

// Last second of the slot that holds `t`.
QDateTime slotEnd(const PeriodKind &kind, const QDateTime &t)
{
    return addSlots(kind, slotStart(kind, t), 1).addSecs(-1);
}

QDate lastDayOfMonth(const QDate &d)
{
    return QDate(d.year(), d.month(), d.daysInMonth());
}

// The window of the request: the first moment of its first slot, the lead-in
// one slot earlier (the base of the first consumption) and its last moment.
struct Window
{
    QDateTime from;
    QDateTime leadFrom;
    QDateTime to;
};

Window windowOf(const PeriodKind &kind, const QDate &start, QDate end)
{
    Window w;
    if (kind.capDays && end > start.addDays(kind.capDays))
        end = start.addDays(kind.capDays);
    QDate last = end;
    if (isMonth(kind)) {
        // Month by month, so a start on the 31st steps as the calendar does.
        QDate m = start;
        for (int i = 0; i < kind.capMonths; ++i) {
            m = m.addMonths(1);
            if (end < m) {
                m = end;
                break;
            }
        }
        last = lastDayOfMonth(m);
    } else if (kind.capMonths) {
        if (end.year() - start.year() > kind.capMonths / 12)
            end = QDate(start.year() + kind.capMonths / 12, 12, 31);
        last = QDate(end.year(), 12, 31);
    }
    w.from = isHour(kind) ? QDateTime(start, QTime(0, 0), Qt::UTC)
                          : slotStart(kind, QDateTime(start, QTime(0, 0), Qt::UTC));
    w.leadFrom = addSlots(kind, w.from, -1);
    w.to = QDateTime(last, QTime(23, 59, 59), Qt::UTC);
    return w;
}

// The last record of a slot read from two yearly tables (the shift moves New
// Year into the slot) stands for the slot; a lent first reading is left alone.
void mergeSplitSlots(const PeriodKind &kind, QVector<ValDatStrct> &recs, QVector<bool> &lent)
{
    for (int i = recs.size() - 2; i >= 0; --i) {
        if (!lent.at(i) && !lent.at(i + 1)
            && slotStart(kind, recs.at(i).date) == slotStart(kind, recs.at(i + 1).date)) {
            recs.remove(i);
            lent.remove(i);
        }
    }
}

// What the next record's consumption counts from: every value of the record,
// those its answer left out included.
QVector<ostrel::ValueStruct> baseOf(const ValDatStrct &rec)
{
    return rec.values + rec.leftOut;
}

QJsonObject slotObject(const QString &label, const QJsonArray &values)
{
    QJsonObject o;
    o.insert(QStringLiteral("dateValues"), label);
    o.insert(QStringLiteral("values"), values);
    return o;
}

// "DateStart" and "DateEnd", the earlier first; 0 or the code of the first
// that is wrong.
quint16 readDates(const ostrel::HttpOstrelServer &frame, QDate &start, QDate &end)
{
    const QString dateFormat = QStringLiteral("yyyy-MM-dd");
    start = QDate::fromString(frame.requestParameter(QStringLiteral("DateStart")).toString(), dateFormat);
    if (!start.isValid())
        return ostrel::ErrBadDateStart;
    const QString endText = frame.requestParameter(QStringLiteral("DateEnd")).toString();
    if (endText.isEmpty())
        return ostrel::ErrNoDate;
    end = QDate::fromString(endText, dateFormat);
    if (!end.isValid())
        return ostrel::ErrBadDate;
    if (end < start)
        qSwap(start, end);
    return 0;
}

// The answer's slots over the window: each record with its consumption against
// the record before it, and an empty slot for each slot without one.
QJsonArray periodSlots(const ostrel::HttpOstrelServer &frame, const PeriodKind &kind, const Window &w,
                       const QVector<ValDatStrct> &recs, const wmbus::DevStruct &dev)
{
    const QString labelFormat = QString::fromLatin1(kind.labelFormat);
    QJsonArray answer;
    if (!recs.isEmpty()) {
        // The first record is the base of the first consumption: of day, month
        // and year slots it is never answered itself, of hours only when it lies
        // in the window. A lone record is answered, under its own date even when
        // that lies before the window.
        int first = 0;
        if (recs.size() > 1 && (!isHour(kind) || recs.at(0).date < w.from))
            first = 1;
        // A record answered against itself counts from its answered values.
        QVector<ostrel::ValueStruct> previous = first == 0 ? recs.at(0).values : baseOf(recs.at(0));
        QDateTime x = slotEnd(kind, w.from);
        for (int i = first; i < recs.size(); ++i) {
            const ValDatStrct &rec = recs.at(i);
            const QDateTime k = slotStart(kind, rec.date);
            for (; x < k; x = slotEnd(kind, x.addSecs(1)))
                answer.append(slotObject(x.toString(labelFormat), QJsonArray()));
            QJsonArray values;
            Api::formJsonArray(frame, rec.values, previous, dev, values);
            answer.append(slotObject(rec.date.toString(labelFormat), values));
            previous = baseOf(rec);
            x = slotEnd(kind, x.addSecs(1));
        }
        for (; x <= w.to; x = slotEnd(kind, x.addSecs(1)))
            answer.append(slotObject(x.toString(labelFormat), QJsonArray()));
    } else {
        // Without readings the slots run up to, not including, the one that ends
        // the window; hourly slots are labelled by their start, and a month
        // after the first ends on its last day at midnight.
        QDateTime x = isHour(kind) ? w.from : slotEnd(kind, w.from);
        while (x < w.to) {
            answer.append(slotObject(x.toString(labelFormat), QJsonArray()));
            if (isMonth(kind))
                x = QDateTime(lastDayOfMonth(x.date().addMonths(1)), QTime(0, 0), Qt::UTC);
            else
                x = addSlots(kind, x, 1);
        }
    }
    return answer;
}

} // namespace

quint16 Api::getDevVelueMaxBetvin(QSqlQuery &q, const QString &table, qint64 devId, const QString &period,
                                  const QDateTime &from, const QDateTime &to, int shiftSec, int limit)
{
    const PeriodKind *kind = findPeriod(period);
    const QStringList tables = table.isEmpty() ? QStringList() : QStringList{table};
    return windowRows(q, tables, {devId}, from, to, shiftSec, kind ? kind->sqlUnit : "day", true, limit);
}

quint16 Api::getDevVelueMinBetvin(QSqlQuery &q, const QString &table, qint64 devId, const QDateTime &from,
                                  const QDateTime &to, int shiftSec)
{
    const QStringList tables = table.isEmpty() ? QStringList() : QStringList{table};
    return windowRows(q, tables, {devId}, from, to, shiftSec, nullptr, false, 1);
}

bool Api::cmd_Get_DeviceValuesPeriod()
{
    QString period = server->requestParameter(QStringLiteral("Period")).toString();
    if (period.isEmpty())
        period = QStringLiteral("month");
    period = period.toLower();
    const PeriodKind *kind = findPeriod(period);
    if (!kind) {
        server->setErrorCode(ostrel::ErrBadPeriod);
        return false;
    }
    // Only exactly "1" asks for the transformer ratio.
    const bool withRatio = server->requestParameter(QStringLiteral("TransKoef")).toString() == QLatin1String("1");

    QDate start, end;
    if (const quint16 dateCode = readDates(*server, start, end)) {
        server->setErrorCode(dateCode);
        return false;
    }

    QSqlQuery q(server->database());
    int shiftSec = 0;
    qint64 devId = 0;
    int transKoef = 1;
    quint16 code = checkAccessDev(q, server->requestParameter(QStringLiteral("DevId")).toString(), server->callerId(),
                                  shiftSec, devId, transKoef);
    if (code == 0 && !withRatio)
        transKoef = 1;
    wmbus::DevStruct dev;
    if (code == 0)
        code = server->getDeviceWMBusData(devId, dev);
    QMap<int, QString> tables;
    if (code == 0)
        code = archiveTablesByYear(q, tables);
    if (code != 0) {
        server->setErrorCode(code);
        return false;
    }

    // Window bounds are the object's own times, as is "now".
    const QDateTime now = QDateTime::currentDateTimeUtc().addSecs(shiftSec);
    Window w = windowOf(*kind, start, end);
    if (now < w.to)
        w.to = now;

    // Every yearly table the window touches in UTC, the lead-in included.
    const QVector<int> years = windowYears(w.leadFrom, w.to, shiftSec);
    QVector<ValDatStrct> recs;
    QVector<bool> lent;
    const auto readRows = [&](bool isLent, int &rows) -> quint16 {
        for (rows = 0; q.next(); ++rows) {
            ValDatStrct rec;
            const quint16 c = parsVelue(q, rec, dev, transKoef);
            if (c != 0)
                return c;
            rec.date = rec.date.addSecs(shiftSec);
            recs << rec;
            lent << isLent;
        }
        return 0;
    };
    for (int i = 0; i < years.size(); ++i) {
        int rows = 0;
        code = getDevVelueMaxBetvin(q, tables.value(years.at(i)), devId, period, w.leadFrom, w.to, shiftSec, 500);
        if (code == 0)
            code = readRows(false, rows);
        if (code == 0 && rows == 0 && i + 1 < years.size() && !isHour(*kind)) {
            // A year without readings in the window lends the next one's first reading as the base.
            code = getDevVelueMinBetvin(q, tables.value(years.at(i + 1)), devId, w.leadFrom, w.to, shiftSec);
            if (code == 0)
                code = readRows(true, rows);
        }
        if (code != 0) {
            server->setErrorCode(code);
            return false;
        }
    }
    mergeSplitSlots(*kind, recs, lent);
    removeDuplicates(recs, period);

    server->responseData = periodSlots(*server, *kind, w, recs, dev);
    server->setErrorCode(ostrel::ErrOk);
    return true;
}

} // namespace abon
