// Readings of a time window over the yearly archive tables, shared by the
// period readings and the month report. Window bounds are the object's own
// times (stored UTC plus the address's shift); a reading is stored in the
// table of its UTC year, so a window that crosses New Year in either time
// reads every table it touches.
#include "subscriber_api/api.h"

#include <QRegularExpression>

namespace abon {

namespace {

// The bounds the database can take as a timestamp of a yearly table.
const QDateTime firstStored(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);
const QDateTime lastStored(QDate(9999, 12, 31), QTime(23, 59, 59), Qt::UTC);

QString boundText(const QDateTime &t)
{
    return qBound(firstStored, t, lastStored).toString(ostrel::DateTimeFormat);
}

// "{1,2,3}": the device ids as one bound array.
QString idArray(const QVector<qint64> &ids)
{
    QStringList items;
    for (qint64 id : ids)
        items << QString::number(id);
    return QLatin1Char('{') + items.join(QLatin1Char(',')) + QLatin1Char('}');
}

} // namespace

quint16 Api::archiveTablesByYear(QSqlQuery &q, QMap<int, QString> &tables)
{
    QList<QString> names;
    int count = 0;
    const quint16 code = getNameArhivTable(q, names, count);
    if (code != 0)
        return code;
    static const QRegularExpression digits(QStringLiteral("([0-9]+)$"));
    for (const QString &name : names) {
        bool ok = false;
        const int year = digits.match(name).captured(1).toInt(&ok);
        // "ArchiveTable0999" and "ArchiveTable999" would both be 999: the first listed stays.
        if (ok && year >= 1 && year <= 9999 && !tables.contains(year))
            tables.insert(year, name);
    }
    return 0;
}

QVector<int> Api::windowYears(const QDateTime &from, const QDateTime &to, int shiftSec)
{
    QVector<int> years;
    if (!from.isValid() || !to.isValid() || to < from)
        return years;
    const int last = qMin(9999, to.addSecs(-shiftSec).date().year());
    for (int year = qMax(1, from.addSecs(-shiftSec).date().year()); year <= last; ++year)
        years << year;
    return years;
}

quint16 Api::windowRows(QSqlQuery &q, const QStringList &tables, const QVector<qint64> &devIds,
                        const QDateTime &from, const QDateTime &to, int shiftSec, const char *slotUnit,
                        bool last, int limit)
{
    q.clear();
    if (tables.isEmpty() || devIds.isEmpty() || to < from)
        return 0;
    QVariantList values;
    QString slot = QStringLiteral("NULL::timestamp");
    if (slotUnit) {
        slot = QStringLiteral("date_trunc(?::text, s.\"ArcDate\" + ?::integer * interval '1 second')");
        values << QString::fromLatin1(slotUnit) << shiftSec;
    }
    // Compared on the stored time, so the index on "ArcDate" serves.
    QStringList arms;
    for (const QString &table : tables) {
        arms << QStringLiteral("SELECT a.\"DeviceId\", a.\"ArcDate\", a.\"JsonVal\" FROM \"%1\" a "
                               "WHERE a.\"DeviceId\" = ANY (?::bigint[]) "
                               "AND a.\"ArcDate\" BETWEEN ?::timestamp AND ?::timestamp")
                    .arg(table);
        values << idArray(devIds) << boundText(from.addSecs(-shiftSec)) << boundText(to.addSecs(-shiftSec));
    }
    values << limit;
    // The time is written as text only for the rows kept.
    const QString sql =
        QStringLiteral("SELECT d.\"DeviceId\", to_char(d.\"ArcDate\", 'YYYY-MM-DD\"T\"HH24:MI:SS.MS') AS \"ArcDate\", "
                       "d.\"JsonVal\" FROM (SELECT DISTINCT ON (s.\"DeviceId\", \"Slot\") s.\"DeviceId\", s.\"ArcDate\", "
                       "s.\"JsonVal\", %1 AS \"Slot\" FROM (%2) s ORDER BY s.\"DeviceId\", \"Slot\", s.\"ArcDate\" %3 "
                       "LIMIT ?) d ORDER BY d.\"DeviceId\", d.\"Slot\";")
            .arg(slot, arms.join(QStringLiteral(" UNION ALL ")),
                 last ? QStringLiteral("DESC") : QStringLiteral("ASC"));
    return server->db().exec(sql, values, &q);
}

} // namespace abon
