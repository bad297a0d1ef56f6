#pragma once
// A device's wireless M-Bus address from the columns of a "DeviceTable" row,
// wherever the statement that read them came from.
#include <QVariant>

#include "metering/wmbus.h"

namespace ostrel {

class DeviceRow
{
public:
    // "DevType", "ManId", "IdentNum", "Ver" into `dev`: 0, ErrBadQueryResult ("IdentNum"
    // not eight decimal digits), ErrBadFieldDevType or ErrBadFieldVer (not a number), in that order.
    static quint16 read(const QVariant &devType, const QVariant &manId, const QVariant &identNum,
                        const QVariant &version, wmbus::DevStruct &dev);
};

} // namespace ostrel
