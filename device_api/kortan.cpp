// The concentrator number that several device commands accept.
#include "device_api/api.h"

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

} // namespace kvel
