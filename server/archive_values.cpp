// Queries of the frame over the yearly archive tables: the last or first row
// of a window, one row per hour, day or month with the gaps interpolated, and
// the latest values and flags as texts. A reading lies in the table of its UTC
// year, so every window is read from each yearly table it touches.
#include "server/http_ostrel_server.h"

#include <QHash>
#include <QJsonDocument>
#include <QSqlQuery>

#include <algorithm>
#include <cmath>

#include "foundation/convert.h"

namespace ostrel {

namespace {

const QString archiveTablePrefix = QStringLiteral("ArchiveTable");
const int maxYearSpan = 10;  // a window reads at most eleven yearly tables
const int maxErrorFlags = 10;

// A stored time leaves the database as text and is read as UTC, whatever the
// time zone of the process.
const char *const storedTime = "to_char(%1, 'YYYY-MM-DD\"T\"HH24:MI:SS.MS')";
// A bound time keeps its milliseconds.
const QString boundTimeFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz");
const QString flagTimeFormat = QStringLiteral("dd.MM.yyyy HH:mm:ss");
const QString lastTimeFormat = QStringLiteral("dd.MM.yyyy\nHH:mm:ss");

const QStringList valueKeys = {QStringLiteral("titleId"), QStringLiteral("edId"), QStringLiteral("val"),
                               QStringLiteral("prefixNum"), QStringLiteral("postfixNum")};
const QStringList flagKeys = {QStringLiteral("errorCode"), QStringLiteral("prefixNum"),
                              QStringLiteral("postfixNum")};

// Debug lines of a stored array that is not one of complete objects, by fault.
const char *const jsonFaultLines[] = {
    "Неправильный формат поля %1.",
    "Неправильный формат массива %1.",
    "Неправильный формат объекта в массиве %1.",
};

// The first flag of a row is set. A flag word is stored as a signed number, so
// one with its top bit set is negative; a row whose flags are not an array of
// objects with a numeric "errorCode" has none (instead of failing the statement).
const char *const firstFlagSet =
    "CASE WHEN json_typeof(a.\"JsonErr\") = 'array' AND json_typeof(a.\"JsonErr\"->0->'errorCode') = 'number' "
    "THEN (a.\"JsonErr\"->0->>'errorCode')::numeric <> 0 ELSE false END";
// ... and not marked as fixed.
const char *const firstFlagOpen =
    "CASE WHEN json_typeof(a.\"JsonErr\") = 'array' AND json_typeof(a.\"JsonErr\"->0->'errorCode') = 'number' "
    "THEN (a.\"JsonErr\"->0->>'errorCode')::numeric <> 0 AND (a.\"JsonErr\"->0->>'fixed') IS NULL ELSE false END";

enum class SlotUnit { Hour, Day, Month };

// What a series reads around its slots (times of the object).
enum class Reach {
    WholeDays,       // the first slot's day to the end of the last slot's day
    LastHours,       // the hour 23 of each day
    FromToHourEnd,   // `from` to the end of the hour of `to`
    SlotHours,       // the hour before each slot
    FromToMonthEnd,  // `from` to the end of the month of `to`
};

struct SeriesKind
{
    SlotUnit unit;
    Reach reach;
    const char *keyUnit;  // date_trunc unit of a row's slot
    int onlyHour;         // rows of this hour of the object's day only; -1: all
    int fillDays;         // how far the gap filling looks before and after
    int fillMonths;
    int maxSlots;
};

const SeriesKind daySeries{SlotUnit::Day, Reach::WholeDays, "day", -1, 10, 0, 3660};
const SeriesKind daySeriesV2{SlotUnit::Day, Reach::FromToHourEnd, "day", -1, 10, 0, 3660};
const SeriesKind dayDeltaSeries{SlotUnit::Day, Reach::LastHours, "hour", 23, 10, 0, 3660};
const SeriesKind hourSeries{SlotUnit::Hour, Reach::SlotHours, "hour", -1, 5, 0, 24 * 366};
const SeriesKind monthSeries{SlotUnit::Month, Reach::FromToMonthEnd, "month", -1, 0, 2, 120};

QString archiveTable(int year)
{
    return archiveTablePrefix + QString::number(year);
}

// The clock time of `t` whatever its time spec, held as UTC so that no
// daylight-saving change of the process's zone can move it.
QDateTime wall(const QDateTime &t)
{
    return t.isValid() ? QDateTime(t.date(), t.time(), Qt::UTC) : QDateTime();
}

QDateTime minutesLater(const QDateTime &t, qint32 shift)
{
    return t.addSecs(qint64(shift) * 60);
}

QString bound(const QDateTime &t)
{
    return t.toString(boundTimeFormat);
}

QString timeColumn(const QString &column)
{
    return QString::fromLatin1(storedTime).arg(column);
}

// ---- slots --------------------------------------------------------------------

// The slot a reading of the object's time `t` stands at: the end of its hour,
// its day at 23:00, its month's 25th.
QDateTime slotOf(SlotUnit unit, const QDateTime &t)
{
    const QDate d = t.date();
    switch (unit) {
    case SlotUnit::Hour:
        return QDateTime(d, QTime(t.time().hour(), 0), Qt::UTC).addSecs(3600);
    case SlotUnit::Day:
        return QDateTime(d, QTime(23, 0), Qt::UTC);
    case SlotUnit::Month:
        break;
    }
    return QDateTime(QDate(d.year(), d.month(), 25), QTime(0, 0), Qt::UTC);
}

// The slot a bound of a series names: for hours the full hour it lies in.
QDateTime slotNamed(SlotUnit unit, const QDateTime &t)
{
    return unit == SlotUnit::Hour ? slotOf(unit, t).addSecs(-3600) : slotOf(unit, t);
}

QDateTime nextSlot(SlotUnit unit, const QDateTime &slot)
{
    switch (unit) {
    case SlotUnit::Hour:
        return slot.addSecs(3600);
    case SlotUnit::Day:
        return slot.addDays(1);
    case SlotUnit::Month:
        break;
    }
    return slot.addMonths(1);
}

// Whole slots from `a` to `b`; months are calendar months.
qint64 slotDistance(SlotUnit unit, const QDateTime &a, const QDateTime &b)
{
    switch (unit) {
    case SlotUnit::Hour:
        return a.secsTo(b) / 3600;
    case SlotUnit::Day:
        return a.date().daysTo(b.date());
    case SlotUnit::Month:
        break;
    }
    return qint64(b.date().year() - a.date().year()) * 12 + b.date().month() - a.date().month();
}

// The steps of a straight line between two readings: months are counted as
// whole days divided by 28, so a long gap has more steps than calendar months.
qint64 fillSteps(SlotUnit unit, const QDateTime &a, const QDateTime &b)
{
    if (unit == SlotUnit::Month)
        return a.date().daysTo(b.date()) / 28;
    return slotDistance(unit, a, b);
}

// The window [lo, hi) a series reads, in the object's times.
void seriesWindow(const SeriesKind &kind, const QDateTime &from, const QDateTime &to, const QDateTime &first,
                  const QDateTime &last, QDateTime &lo, QDateTime &hi)
{
    const QTime midnight(0, 0);
    switch (kind.reach) {
    case Reach::WholeDays:
        lo = QDateTime(first.date(), midnight, Qt::UTC);
        hi = QDateTime(last.date().addDays(1), midnight, Qt::UTC);
        return;
    case Reach::LastHours:
        lo = QDateTime(first.date(), QTime(23, 0), Qt::UTC);
        hi = QDateTime(last.date().addDays(1), midnight, Qt::UTC);
        return;
    case Reach::FromToHourEnd:
        lo = from;
        hi = QDateTime(to.date(), QTime(to.time().hour(), 0), Qt::UTC).addSecs(3600);
        return;
    case Reach::SlotHours:
        lo = first.addSecs(-3600);
        hi = last;
        return;
    case Reach::FromToMonthEnd:
        break;
    }
    lo = from;
    hi = QDateTime(QDate(to.date().year(), to.date().month(), 1).addMonths(1), midnight, Qt::UTC);
}

// ---- tables and rows ----------------------------------------------------------

// The yearly tables of the UTC window [from, to], oldest first: 259 when the
// table of a year in `needed` is missing; any other missing table holds no
// readings. 30 when the catalog could not be asked: no table is taken for missing then.
quint16 windowTables(HttpOstrelServer &frame, const QDateTime &from, const QDateTime &to,
                     const QVector<int> &needed, QStringList &tables)
{
    tables.clear();
    if (!from.isValid() || !to.isValid())
        return ErrInvalidDateTime;
    if (to < from)
        return ErrOk;
    const int first = from.date().year();
    const int last = to.date().year();
    if (first < 1 || last > 9999)
        return ErrInvalidDateTime;
    if (last - first > maxYearSpan)
        return ErrBadPeriod;
    for (int year = first; year <= last; ++year) {
        const QString table = archiveTable(year);
        const Lookup exists = frame.tableExist(table);
        if (exists.isFailed())
            return ErrArchiveQuery;
        if (exists.isFound())
            tables << table;
        else if (needed.contains(year))
            return ErrNoTable;
    }
    return ErrOk;
}

// The device's rows of one yearly table in the UTC window [from, to] that meet
// `condition` (fixed text), newest or oldest first.
quint16 tableRows(HttpOstrelServer &frame, const QString &table, qint64 id, const QDateTime &from,
                  const QDateTime &to, const char *condition, bool newest, int limit, QSqlQuery &q)
{
    const QString sql =
        QStringLiteral("SELECT a.\"Id\", %1 AS \"ArcDate\", %2 AS \"RecDate\", (a.\"JsonVal\"::varchar) AS \"JsonVal\", "
                       "(a.\"JsonErr\"::varchar) AS \"JsonErr\" FROM \"%3\" a WHERE (a.\"DeviceId\"=?) AND "
                       "(a.\"ArcDate\" BETWEEN ?::timestamp AND ?::timestamp)%4 ORDER BY a.\"ArcDate\" %5, a.\"Id\" %5 "
                       "LIMIT ?;")
            .arg(timeColumn(QStringLiteral("a.\"ArcDate\"")), timeColumn(QStringLiteral("a.\"RecDate\"")), table,
                 condition ? QStringLiteral(" AND (") + QLatin1String(condition) + QLatin1Char(')') : QString(),
                 newest ? QStringLiteral("DESC") : QStringLiteral("ASC"));
    return frame.db().exec(sql, {id, bound(from), bound(to), limit}, &q);
}

bool hasAllKeys(const QJsonObject &o, const QStringList &keys)
{
    return std::all_of(keys.begin(), keys.end(), [&o](const QString &k) { return o.contains(k); });
}

// A stored JSON array whose elements are objects holding all of `keys`; 131
// with its debug line otherwise.
quint16 storedArray(HttpOstrelServer &frame, const QVariant &field, const QString &name, const QStringList &keys,
                    QJsonArray &out)
{
    const QJsonDocument doc = QJsonDocument::fromJson(field.toString().toUtf8());
    int fault = 0;
    if (!doc.isArray()) {
        fault = 1;
    } else {
        out = doc.array();
        for (const QJsonValue &item : qAsConst(out)) {
            if (!item.isObject()) {
                fault = 2;
                break;
            }
            if (!hasAllKeys(item.toObject(), keys)) {
                fault = 3;
                break;
            }
        }
    }
    if (fault == 0)
        return ErrOk;
    out = QJsonArray();
    frame.debugLine(HttpOstrelServer::tr(jsonFaultLines[fault - 1]).arg(name));
    return ErrBadJson;
}

// The text of one stored flag object; empty when it says nothing.
QString flagText(const wmbus::DevStruct &dev, const QJsonObject &o)
{
    const FlagStruct f = Ostrel::flagFromJson(o);
    return Ostrel::getErrorsFlagsText(dev, f.errorCode, f.prefixNum, f.postfixNum);
}

// The latest (earliest) row of the UTC window [from, to].
quint16 edgeValues(HttpOstrelServer &frame, qint64 id, const wmbus::DevStruct &dev, const QDateTime &fromTime,
                   const QDateTime &toTime, ValuesDataStruct &rec, qint32 shift, bool latest, bool needAll)
{
    rec.values.clear();
    const QDateTime from = wall(fromTime);
    const QDateTime to = wall(toTime);
    QStringList tables;
    const QVector<int> needed = needAll && from.isValid() && to.isValid()
                                    ? QVector<int>{from.date().year(), to.date().year()}
                                    : QVector<int>();
    const quint16 code = windowTables(frame, from, to, needed, tables);
    if (code != ErrOk)
        return code;
    if (latest)
        std::reverse(tables.begin(), tables.end());
    for (const QString &table : qAsConst(tables)) {
        QSqlQuery q(frame.database());
        if (tableRows(frame, table, id, from, to, nullptr, latest, 1, q) != ErrOk)
            return ErrArchiveQuery;
        if (q.next())
            return frame.readValuesDataStructFromQuery(q, dev, rec, shift);
    }
    return ErrOk;
}

// ---- gap filling --------------------------------------------------------------

// Fills the empty slots [begin, end] between reading A at slot `slotA` and
// reading B at slot `slotB`: the mean for an instantaneous quantity, else the
// straight line, stepped forward from A or backward from B.
void fillRun(SlotUnit unit, const QVector<ValueStruct> &a, const QDateTime &slotA, const QVector<ValueStruct> &b,
             const QDateTime &slotB, QVector<ValuesDataStruct> &recs, int begin, int end, bool forward)
{
    const qint64 n = fillSteps(unit, slotA, slotB);
    if (n <= 0)
        return;
    // A value of A is matched with the first value of B of its key.
    const QHash<ValueKey, int> counterpart = Ostrel::indexByKey(b, false);
    for (const ValueStruct &va : a) {
        const auto match = counterpart.constFind(ValueKey(va));
        if (match == counterpart.constEnd())
            continue;
        const ValueStruct &vb = b.at(*match);
        bool instant = false;
        if (va.val.isEmpty() || vb.val.isEmpty() || !Ostrel::isValue(va, &instant))
            continue;
        // A text that is not a number has nothing to interpolate.
        bool okA = false;
        bool okB = false;
        const double x = velk::Convert::strToDouble(va.val, &okA);
        const double y = velk::Convert::strToDouble(vb.val, &okB);
        if (!okA || !okB || !std::isfinite(x) || !std::isfinite(y))
            continue;
        const int precise = Ostrel::getMaxPrecise(va.val, vb.val);
        const double step = (y - x) / double(n);
        for (int s = begin; s <= end; ++s) {
            const double v = instant ? (x + y) / 2 : forward ? x + double(s - begin + 1) * step
                                                            : y - double(end - s + 1) * step;
            if (!std::isfinite(v))
                continue;
            ValueStruct filled = vb;
            filled.val = velk::Convert::doubleToStr(v, precise);
            recs[s].values.append(filled);
        }
    }
}

quint16 fillGaps(HttpOstrelServer &frame, const SeriesKind &kind, qint64 id, const wmbus::DevStruct &dev,
                 QVector<ValuesDataStruct> &recs, const QDateTime &lo, const QDateTime &hi, qint32 shift)
{
    int first = -1;
    int last = -1;
    for (int i = 0; i < recs.size(); ++i) {
        if (recs.at(i).values.isEmpty())
            continue;
        if (first < 0)
            first = i;
        last = i;
    }
    const bool hours = kind.unit == SlotUnit::Hour;
    if (hours)
        frame.debugLine(QStringLiteral("firstIndex=") + QString::number(first));
    if (first < 0)
        return ErrOk;
    if (hours)
        frame.debugLine(QStringLiteral("lastIndex=") + QString::number(last));

    // Neighbour tables that were never created hold no readings.
    if (first > 0) {
        ValuesDataStruct before;
        const QDateTime start = lo.addMonths(-kind.fillMonths).addDays(-kind.fillDays);
        const quint16 code = edgeValues(frame, id, dev, minutesLater(start, -shift),
                                        minutesLater(lo, -shift).addMSecs(-1), before, shift, true, false);
        if (code != ErrOk)
            return code;
        if (!before.values.isEmpty()) {
            const ValuesDataStruct b = recs.at(first);
            fillRun(kind.unit, before.values, slotOf(kind.unit, before.arcDate), b.values, b.period, recs, 0,
                    first - 1, false);
        }
    }
    for (int i = first; i < last;) {
        int j = i + 1;
        while (recs.at(j).values.isEmpty())
            ++j;
        if (j > i + 1) {
            const ValuesDataStruct a = recs.at(i);
            const ValuesDataStruct b = recs.at(j);
            fillRun(kind.unit, a.values, a.period, b.values, b.period, recs, i + 1, j - 1, true);
        }
        i = j;
    }
    if (last < recs.size() - 1) {
        ValuesDataStruct after;
        const QDateTime end = hi.addMonths(kind.fillMonths).addDays(kind.fillDays);
        const quint16 code = edgeValues(frame, id, dev, minutesLater(hi, -shift),
                                        minutesLater(end, -shift).addMSecs(-1), after, shift, false, false);
        if (code != ErrOk)
            return code;
        if (!after.values.isEmpty()) {
            const ValuesDataStruct a = recs.at(last);
            fillRun(kind.unit, a.values, a.period, after.values, slotOf(kind.unit, after.arcDate), recs, last + 1,
                    recs.size() - 1, true);
        }
    }
    return ErrOk;
}

// ---- series -------------------------------------------------------------------

quint16 valueSeries(HttpOstrelServer &frame, const SeriesKind &kind, qint64 id, const wmbus::DevStruct &dev,
                    const QDateTime &fromTime, const QDateTime &toTime, QVector<ValuesDataStruct> &recs,
                    qint32 shift, bool fill)
{
    recs.clear();
    const QDateTime from = wall(fromTime);
    const QDateTime to = wall(toTime);
    if (!from.isValid() || !to.isValid())
        return ErrInvalidDateTime;
    const QDateTime first = slotNamed(kind.unit, from);
    const QDateTime last = slotNamed(kind.unit, to);
    if (last < first)
        return ErrOk;
    if (slotDistance(kind.unit, first, last) >= kind.maxSlots)
        return ErrBadPeriod;
    QDateTime lo;
    QDateTime hi;
    seriesWindow(kind, from, to, first, last, lo, hi);
    QStringList tables;
    // The tables of the first and the last slot must be there; one that only
    // the shift or a long window touches may be missing.
    const QVector<int> needed{minutesLater(first, -shift).date().year(), minutesLater(last, -shift).date().year()};
    quint16 code = windowTables(frame, minutesLater(lo, -shift), minutesLater(hi, -shift).addMSecs(-1), needed, tables);
    if (code != ErrOk)
        return code;

    QHash<qint64, int> slotIndex;
    for (QDateTime s = first; s <= last; s = nextSlot(kind.unit, s)) {
        ValuesDataStruct rec;
        rec.period = s;
        rec.arcDate = s;
        rec.recDate = s;
        slotIndex.insert(s.toMSecsSinceEpoch(), recs.size());
        recs.append(rec);
    }

    if (!tables.isEmpty()) {
        // The latest row of each slot; its time is written out only for the rows kept.
        QVariantList values{QLatin1String(kind.keyUnit), shift};
        QStringList arms;
        for (const QString &table : qAsConst(tables)) {
            arms << QStringLiteral("SELECT a.\"Id\", a.\"ArcDate\", a.\"RecDate\", a.\"JsonVal\", a.\"JsonErr\" "
                                   "FROM \"%1\" a WHERE a.\"DeviceId\" = ? AND a.\"ArcDate\" >= ?::timestamp "
                                   "AND a.\"ArcDate\" < ?::timestamp")
                        .arg(table);
            values << id << bound(minutesLater(lo, -shift)) << bound(minutesLater(hi, -shift));
        }
        QString onlyHour;
        if (kind.onlyHour >= 0) {
            onlyHour = QStringLiteral(" WHERE extract(hour from k.\"Slot\") = ?::integer");
            values << kind.onlyHour;
        }
        const QString sql =
            QStringLiteral("SELECT s.\"Id\", %1 AS \"ArcDate\", %2 AS \"RecDate\", (s.\"JsonVal\"::varchar) AS \"JsonVal\", "
                           "(s.\"JsonErr\"::varchar) AS \"JsonErr\" FROM (SELECT DISTINCT ON (k.\"Slot\") k.* FROM "
                           "(SELECT u.*, date_trunc(?::text, u.\"ArcDate\" + ?::integer * interval '1 minute') AS \"Slot\" "
                           "FROM (%3) u) k%4 ORDER BY k.\"Slot\", k.\"ArcDate\" DESC, k.\"Id\" DESC) s ORDER BY s.\"Slot\";")
                .arg(timeColumn(QStringLiteral("s.\"ArcDate\"")), timeColumn(QStringLiteral("s.\"RecDate\"")),
                     arms.join(QStringLiteral(" UNION ALL ")), onlyHour);
        QSqlQuery q(frame.database());
        if (frame.db().exec(sql, values, &q) != ErrOk)
            return ErrArchiveQuery;
        while (q.next()) {
            ValuesDataStruct rec;
            code = frame.readValuesDataStructFromQuery(q, dev, rec, shift);
            if (code != ErrOk)
                return code;
            const QDateTime slot = slotOf(kind.unit, rec.arcDate);
            const int i = slotIndex.value(slot.toMSecsSinceEpoch(), -1);
            if (i < 0)
                continue;
            rec.period = slot;
            recs[i] = rec;
        }
    }
    if (!fill)
        return ErrOk;
    return fillGaps(frame, kind, id, dev, recs, lo, hi, shift);
}

// The main readings of `from` in the unit and precision asked for.
void appendMainValues(HttpOstrelServer &frame, const wmbus::DevStruct &dev, const QVector<ValueStruct> &from,
                      QVector<ValueStruct> &to)
{
    for (ValueStruct v : from) {
        if (!Ostrel::itsMainValueRec(dev.devType, v, v.prefixNum, v.postfixNum, false))
            continue;
        // A unit that cannot be converted keeps the reading as stored, with its own unit.
        frame.recalcEdResource(dev.devType, v);
        to.append(v);
    }
}

} // namespace

quint16 HttpOstrelServer::readValuesDataStructFromQuery(QSqlQuery &query, const wmbus::DevStruct &dev,
                                                        ValuesDataStruct &rec, qint32 shift)
{
    const bool onRow = query.isValid();
    const QDateTime arcDate = Database::utcDateTime(onRow ? query.value(QStringLiteral("ArcDate")) : QVariant());
    if (!arcDate.isValid())
        return ErrBadFieldArcDate;
    rec.arcDate = minutesLater(arcDate, shift);
    const QDateTime recDate = Database::utcDateTime(query.value(QStringLiteral("RecDate")));
    if (!recDate.isValid())
        return ErrBadFieldRecDate;
    rec.recDate = minutesLater(recDate, shift);
    rec.errorText.clear();
    rec.values.clear();

    QJsonArray items;
    quint16 code = storedArray(*this, query.value(QStringLiteral("JsonVal")), QStringLiteral("JsonVal"), valueKeys, items);
    if (code != ErrOk)
        return code;
    for (const QJsonValue &item : qAsConst(items))
        rec.values.append(Ostrel::valueFromJson(item.toObject()));

    code = storedArray(*this, query.value(QStringLiteral("JsonErr")), QStringLiteral("JsonErr"), flagKeys, items);
    if (code != ErrOk)
        return code;
    QStringList lines;
    for (const QJsonValue &item : qAsConst(items)) {
        const QString text = flagText(dev, item.toObject());
        if (!text.isEmpty())
            lines << text;
    }
    rec.errorText = lines.join(QLatin1Char('\n'));
    return ErrOk;
}

quint16 HttpOstrelServer::findLastValues(qint64 id, const wmbus::DevStruct &dev, const QDateTime &from,
                                         const QDateTime &to, ValuesDataStruct &rec, qint32 shift)
{
    return edgeValues(*this, id, dev, from, to, rec, shift, true, true);
}

quint16 HttpOstrelServer::findFirstValues(qint64 id, const wmbus::DevStruct &dev, const QDateTime &from,
                                          const QDateTime &to, ValuesDataStruct &rec, qint32 shift)
{
    return edgeValues(*this, id, dev, from, to, rec, shift, false, true);
}

quint16 HttpOstrelServer::findDayValues(qint64 id, const wmbus::DevStruct &dev, const QDateTime &from,
                                        const QDateTime &to, QVector<ValuesDataStruct> &recs, qint32 shift, bool fill)
{
    return valueSeries(*this, daySeries, id, dev, from, to, recs, shift, fill);
}

quint16 HttpOstrelServer::findDayValues_v2(qint64 id, const wmbus::DevStruct &dev, const QDateTime &from,
                                           const QDateTime &to, QVector<ValuesDataStruct> &recs, qint32 shift,
                                           bool fill)
{
    return valueSeries(*this, daySeriesV2, id, dev, from, to, recs, shift, fill);
}

quint16 HttpOstrelServer::findDayValuesDelta(qint64 id, const wmbus::DevStruct &dev, const QDateTime &from,
                                             const QDateTime &to, QVector<ValuesDataStruct> &recs, qint32 shift,
                                             bool fill)
{
    return valueSeries(*this, dayDeltaSeries, id, dev, from, to, recs, shift, fill);
}

quint16 HttpOstrelServer::findMonthValues(qint64 id, const wmbus::DevStruct &dev, const QDateTime &from,
                                          const QDateTime &to, QVector<ValuesDataStruct> &recs, qint32 shift,
                                          bool fill)
{
    return valueSeries(*this, monthSeries, id, dev, from, to, recs, shift, fill);
}

quint16 HttpOstrelServer::findHourValues(qint64 id, const wmbus::DevStruct &dev, const QDateTime &from,
                                         const QDateTime &to, QVector<ValuesDataStruct> &recs, qint32 shift, bool fill)
{
    return valueSeries(*this, hourSeries, id, dev, from, to, recs, shift, fill);
}

quint16 HttpOstrelServer::getValuesOneMonth(qint64 id, const wmbus::DevStruct &dev, const QDate &date,
                                            QVector<ValueStruct> &values, QDateTime &time, qint32 shift, bool fill)
{
    values.clear();
    if (!date.isValid())
        return ErrInvalidDateTime;
    const QDateTime end(date, QTime(23, 0), Qt::UTC);
    time = end;
    QVector<ValuesDataStruct> recs;
    quint16 code = findHourValues(id, dev, end.addDays(-1), end, recs, shift, fill);
    if (code != ErrOk)
        return code;
    // The last hour says nothing: the day's own latest reading stands for it.
    if (recs.isEmpty() || recs.constLast().values.isEmpty()) {
        code = findDayValues(id, dev, end, end, recs, shift, fill);
        if (code != ErrOk)
            return code;
    }
    if (recs.isEmpty())
        return ErrOk;
    const ValuesDataStruct &rec = recs.constLast();
    time = rec.arcDate;
    appendMainValues(*this, dev, rec.values, values);
    return ErrOk;
}

quint16 HttpOstrelServer::getValuesMaxPeriod(qint64 id, const wmbus::DevStruct &dev, const QDate &date,
                                             QVector<ValueStruct> &values, QDateTime &time, qint32 shift,
                                             qint32 days)
{
    values.clear();
    if (!date.isValid())
        return ErrInvalidDateTime;
    if (days < 0)
        return ErrBadPeriod;
    const QDateTime start(date.addDays(-days), QTime(0, 0), Qt::UTC);
    const QDateTime end = QDateTime(date.addDays(1), QTime(0, 0), Qt::UTC).addMSecs(-1);
    time = start;
    ValuesDataStruct rec;
    const quint16 code =
        edgeValues(*this, id, dev, minutesLater(start, -shift), minutesLater(end, -shift), rec, shift, true, true);
    if (code != ErrOk)
        return code;
    if (!rec.arcDate.isValid())
        return ErrOk;
    time = rec.arcDate;
    appendMainValues(*this, dev, rec.values, values);
    return ErrOk;
}

quint16 HttpOstrelServer::getLastValues(qint64 id, const wmbus::DevStruct &dev, QString &valuesText,
                                        QString &errorsText, QString &arcDateText, QString &recDateText,
                                        qint32 shift, qint32 transKoef)
{
    valuesText.clear();
    errorsText.clear();
    arcDateText.clear();
    recDateText.clear();
    // Readings lie in the table of their UTC year.
    const int year = startDateTime.toUTC().date().year();
    for (int y = year; y > year - 3; --y) {
        const QDateTime from(QDate(y, 1, 1), QTime(0, 0), Qt::UTC);
        const QDateTime to = from.addYears(1).addMSecs(-1);
        QStringList tables;
        // Only a year without a table or without a reading lets an older year answer.
        const quint16 code = windowTables(*this, from, to, {y}, tables);
        if (code == ErrNoTable)
            continue;
        if (code != ErrOk)
            return code;
        QSqlQuery q(database());
        if (tableRows(*this, tables.constFirst(), id, from, to, nullptr, true, 1, q) != ErrOk)
            return ErrArchiveQuery;
        if (!q.next())
            continue;
        ValuesDataStruct rec;
        // A format fault ends the reading; what was read is shown.
        readValuesDataStructFromQuery(q, dev, rec, shift);
        if (rec.arcDate.isValid())
            arcDateText = rec.arcDate.toString(lastTimeFormat);
        if (rec.recDate.isValid())
            recDateText = rec.recDate.toString(lastTimeFormat);
        QStringList lines;
        for (ValueStruct v : qAsConst(rec.values)) {
            if (Ostrel::itsMainValueRec(dev.devType, v, v.prefixNum, v.postfixNum, false)) {
                if (transKoef != 1)
                    Ostrel::recalcWithTransKoef(transKoef, v);
                recalcEdResource(dev.devType, v);
            }
            const QString line = Ostrel::getValueStr(dev.devType, v);
            if (!line.isEmpty())
                lines << line;
        }
        valuesText = lines.join(QLatin1Char('\n'));
        errorsText = rec.errorText;
        return ErrOk;
    }
    return ErrOk;
}

QString HttpOstrelServer::getLastFlags(qint64 id, const wmbus::DevStruct &dev, const QDateTime &time, qint32 days,
                                       qint32 shift, quint16 *code)
{
    quint16 unused = 0;
    quint16 &result = code ? *code : unused;
    result = ErrOk;
    const QDateTime to = wall(time);
    if (!to.isValid() || days < 0)
        return QString();
    const QDateTime from = to.addDays(-days);
    QStringList tables;
    const quint16 tablesCode = windowTables(*this, from, to, {}, tables);
    if (tablesCode != ErrOk) {
        result = tablesCode == ErrArchiveQuery ? tablesCode : quint16(ErrOk);
        return QString();
    }
    std::reverse(tables.begin(), tables.end());
    for (const QString &table : qAsConst(tables)) {
        QSqlQuery q(database());
        if (tableRows(*this, table, id, from, to, firstFlagSet, true, 1, q) != ErrOk) {
            result = ErrArchiveQuery;
            return QString();
        }
        if (!q.next())
            continue;
        QString text;
        const QJsonArray flags = QJsonDocument::fromJson(q.value(QStringLiteral("JsonErr")).toString().toUtf8()).array();
        for (const QJsonValue &item : flags) {
            const QJsonObject o = item.toObject();
            if (!hasAllKeys(o, flagKeys))
                continue;
            const QString line = flagText(dev, o);
            if (!line.isEmpty())
                text += QLatin1Char('\n') + line;
        }
        const QDateTime arcDate = Database::utcDateTime(q.value(QStringLiteral("ArcDate")));
        if (text.isEmpty() || !arcDate.isValid())
            return QString();
        return QLatin1Char('[') + minutesLater(arcDate, shift).toString(flagTimeFormat) + QLatin1Char(']') + text;
    }
    return QString();
}

quint16 HttpOstrelServer::getLastErrorFlags(qint64 id, QJsonArray &array, qint32 days, qint32 shift)
{
    if (days < 0)
        return ErrBadPeriod;
    const QDateTime to = wall(startDateTime.toUTC());
    const QDateTime from = to.addDays(-days);
    QStringList tables;
    const quint16 code = windowTables(*this, from, to, {}, tables);
    if (code == ErrArchiveQuery)
        return ErrQueryFailed;
    if (code != ErrOk)
        return code;
    std::reverse(tables.begin(), tables.end());
    for (const QString &table : qAsConst(tables)) {
        QSqlQuery q(database());
        if (tableRows(*this, table, id, from, to, firstFlagOpen, true, maxErrorFlags, q) != ErrOk)
            return ErrQueryFailed;
        while (q.next()) {
            const QJsonObject flag = QJsonDocument::fromJson(q.value(QStringLiteral("JsonErr")).toString().toUtf8())
                                         .array()
                                         .at(0)
                                         .toObject();
            const bool numbers = std::all_of(flagKeys.begin(), flagKeys.end(),
                                             [&flag](const QString &k) { return flag.value(k).isDouble(); });
            const QJsonValue fixed = flag.value(QStringLiteral("fixed"));
            const QDateTime arcDate = Database::utcDateTime(q.value(QStringLiteral("ArcDate")));
            if (!numbers || !(fixed.isUndefined() || fixed.isNull()) || !arcDate.isValid())
                continue;
            QJsonObject o;
            o.insert(QStringLiteral("id"), double(q.value(QStringLiteral("Id")).toLongLong()));
            o.insert(QStringLiteral("date"), minutesLater(arcDate, shift).toString(DateTimeFormat));
            o.insert(QStringLiteral("dateUTC"), arcDate.toString(DateTimeFormat));
            for (const QString &key : flagKeys)
                o.insert(key, flag.value(key));
            array.append(o);
            if (array.size() >= maxErrorFlags)
                return ErrOk;
        }
    }
    return ErrOk;
}

} // namespace ostrel
