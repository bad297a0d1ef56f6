// Archive records without the database: stored times, consumption of main
// values and one record per period.
#include "subscriber_api/api.h"

#include <QDate>
#include <QJsonObject>
#include <QTime>

#include <cmath>

#include "foundation/convert.h"

namespace abon {

namespace {

bool sameSlot(const ostrel::ValueStruct &a, const ostrel::ValueStruct &b)
{
    return a.postfixNum == b.postfixNum && a.prefixNum == b.prefixNum && a.titleId == b.titleId
           && a.edId == b.edId;
}

// v - p with 2 decimals, then the precision asked for the device's resource;
// empty when either is empty or not a finite number.
QString consumption(const ostrel::HttpOstrelServer &frame, quint8 devType, const QString &v, const QString &p)
{
    if (v.isEmpty() || p.isEmpty())
        return QString();
    bool okV = false;
    bool okP = false;
    const double a = velk::Convert::strToDouble(v, &okV);
    const double b = velk::Convert::strToDouble(p, &okP);
    if (!okV || !okP || !std::isfinite(a) || !std::isfinite(b))
        return QString();
    return frame.recalcPrecise(devType, velk::Convert::doubleToStr(a - b, 2));
}

QDate periodKey(const QDateTime &date, const QString &period)
{
    const QDate d = date.date();
    if (period == QLatin1String("month"))
        return QDate(d.year(), d.month(), 1);
    if (period == QLatin1String("year"))
        return QDate(d.year(), 1, 1);
    return d;
}

} // namespace

QString Api::consumptionText(const ostrel::HttpOstrelServer &frame, quint8 devType, const QString &v,
                             const QString &p)
{
    return consumption(frame, devType, v, p);
}

QDateTime Api::utcDateTime(const QVariant &value)
{
    return ostrel::Database::utcDateTime(value);
}

void Api::formJsonArray(const ostrel::HttpOstrelServer &frame, const QVector<ostrel::ValueStruct> &values,
                        const QVector<ostrel::ValueStruct> &previous, const wmbus::DevStruct &dev,
                        QJsonArray &out)
{
    if (values.isEmpty()) {
        out.append(QJsonObject());
        return;
    }
    // The device's main reading on channel 0, tariff 0 leads; of several such
    // values in one record (volume and mass of one meter) the last one does.
    QJsonObject leading;
    for (const ostrel::ValueStruct &v : values) {
        if (previous.isEmpty()
            || !ostrel::Ostrel::itsMainValueRec(dev.devType, v, v.prefixNum, v.postfixNum, true))
            continue;
        QJsonObject o;
        for (const ostrel::ValueStruct &p : previous) {
            if (!sameSlot(v, p))
                continue;
            o.insert(QStringLiteral("titleId"), int(v.titleId));
            o.insert(QStringLiteral("title"), ostrel::Ostrel::getTitleText(v));
            o.insert(QStringLiteral("edId"), int(v.edId));
            o.insert(QStringLiteral("ed"), ostrel::Ostrel::getEdText(v.edId));
            o.insert(QStringLiteral("prefixNum"), v.prefixNum);
            o.insert(QStringLiteral("postfixNum"), v.postfixNum);
            o.insert(QStringLiteral("val"), v.val);
            o.insert(QStringLiteral("consumption"), consumption(frame, dev.devType, v.val, p.val));
        }
        if (o.isEmpty())
            continue;
        if (ostrel::Ostrel::itsMainValueRec(dev.devType, v, 0, 0, false))
            leading = o;
        else
            out.append(o);
    }
    if (!leading.isEmpty())
        out.prepend(leading);
}

void Api::removeDuplicates(QVector<ValDatStrct> &recs, const QString &period)
{
    if (period == QLatin1String("hour") || recs.size() <= 2)
        return;
    QVector<ValDatStrct> kept;
    kept.reserve(recs.size());
    for (int i = 0; i < recs.size(); ++i) {
        // Of adjacent records of one period only the last stays.
        if (i + 1 < recs.size()
            && periodKey(recs.at(i).date, period) == periodKey(recs.at(i + 1).date, period))
            continue;
        kept.append(recs.at(i));
    }
    recs = kept;
}

} // namespace abon
