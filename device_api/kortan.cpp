// The concentrator number that several device commands accept.
#include "device_api/api.h"

#include "foundation/convert.h"

namespace kvel {

QString Api::readKortanStr()
{
    // Names are matched exactly; the first non-empty one wins, blanks included.
    for (const char *name : {"KORTAN", "Kortan", "kortan"}) {
        const QString text = server->requestParameter(QLatin1String(name)).toString();
        if (!text.isEmpty())
            return text.trimmed();
    }
    return QString();
}

bool Api::isKortanNumber(const QString &number)
{
    const int length = 8;
    return number.size() == length && velk::Convert::strToIntDef<qint32>(number, -1) >= 0;
}

quint16 Api::kortanCode(const QString &number)
{
    if (number.isEmpty())
        return ostrel::ErrNoKortan;
    return isKortanNumber(number) ? quint16(ostrel::ErrOk) : quint16(ostrel::ErrBadKortan);
}

} // namespace kvel
