// Archive records without the database: stored times, consumption of main
// values (period readings, month report) and one record per period.
#include "subscriber_api/api.h"

#include <QDate>
#include <QJsonObject>
#include <QTime>

#include <cmath>

#include "foundation/convert.h"

namespace abon {

namespace {

// A stored text as a finite number; false for an empty text or one that is none.
bool readingNumber(const QString &text, double &number)
{
    bool ok = false;
    number = velk::Convert::strToDouble(text, &ok);
    return ok && !text.isEmpty() && std::isfinite(number);
}

// v - p with 2 decimals, then the precision asked for the device's resource;
// empty when either is empty or not a finite number.
QString consumption(const ostrel::HttpOstrelServer &frame, quint8 devType, const QString &v, const QString &p)
{
    double a = 0;
    double b = 0;
    if (!readingNumber(v, a) || !readingNumber(p, b))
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
    if (previous.isEmpty())
        return;
    // Of several previous values of one key the last is the counterpart.
    const QHash<ostrel::ValueKey, int> counterpart = ostrel::Ostrel::indexByKey(previous, true);
    // The device's main reading on channel 0, tariff 0 leads; of several such
    // values in one record (volume and mass of one meter) the last one does.
    QJsonObject leading;
    for (const ostrel::ValueStruct &v : values) {
        if (!ostrel::Ostrel::itsMainValueRec(dev.devType, v, v.prefixNum, v.postfixNum, true))
            continue;
        const auto match = counterpart.constFind(ostrel::ValueKey(v));
        if (match == counterpart.constEnd())
            continue;
        QJsonObject o;
        o.insert(QStringLiteral("titleId"), int(v.titleId));
        o.insert(QStringLiteral("title"), ostrel::Ostrel::getTitleText(v));
        o.insert(QStringLiteral("edId"), int(v.edId));
        o.insert(QStringLiteral("ed"), ostrel::Ostrel::getEdText(v.edId));
        o.insert(QStringLiteral("prefixNum"), v.prefixNum);
        o.insert(QStringLiteral("postfixNum"), v.postfixNum);
        o.insert(QStringLiteral("val"), v.val);
        o.insert(QStringLiteral("consumption"), consumption(frame, dev.devType, v.val, previous.at(*match).val));
        if (ostrel::Ostrel::itsMainValueRec(dev.devType, v, 0, 0, false))
            leading = o;
        else
            out.append(o);
    }
    if (!leading.isEmpty())
        out.prepend(leading);
}

QJsonArray Api::reportValues(const ostrel::HttpOstrelServer &frame, const QVector<ostrel::ValueStruct> &values,
                             const QVector<ostrel::ValueStruct> &first, quint8 devType)
{
    // The counterpart of a key is its last value of the first record that is
    // a number: the one whose consumption stands.
    QHash<ostrel::ValueKey, int> counterpart;
    for (int i = 0; i < first.size(); ++i) {
        double number = 0;
        if (readingNumber(first.at(i).val, number))
            counterpart.insert(ostrel::ValueKey(first.at(i)), i);
    }
    QJsonArray out;
    for (const ostrel::ValueStruct &v : values) {
        bool instantaneous = false;
        if (!ostrel::Ostrel::isValue(v, &instantaneous) || instantaneous)
            continue;
        const auto match = counterpart.constFind(ostrel::ValueKey(v));
        QJsonObject o;
        o.insert(QStringLiteral("title"), ostrel::Ostrel::getTitleText(v.titleId));
        o.insert(QStringLiteral("ed"), ostrel::Ostrel::getEdText(v.edId));
        o.insert(QStringLiteral("prefixNum"), v.prefixNum);
        o.insert(QStringLiteral("postfixNum"), v.postfixNum);
        o.insert(QStringLiteral("val"), v.val);
        o.insert(QStringLiteral("consumption"), match == counterpart.constEnd()
                                                    ? QString()
                                                    : consumption(frame, devType, v.val, first.at(*match).val));
        out.append(o);
    }
    return out;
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
