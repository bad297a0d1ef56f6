#pragma once
// The record of the frame's queries over the yearly archive tables (the
// queries themselves are members of HttpOstrelServer).
#include <QDateTime>
#include <QString>
#include <QVector>

#include "metering/ostrel_global.h"

namespace ostrel {

// One archive record. Its times are the object's own: the stored UTC time
// plus the address's time shift.
struct ValuesDataStruct
{
    QDateTime period;   // the hour, day or month slot the record stands for
    QDateTime arcDate;  // time of the reading
    QDateTime recDate;  // time of storing
    QVector<ValueStruct> values;
    QString errorText;  // the flags as text, one line each
};

} // namespace ostrel
