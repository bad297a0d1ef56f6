// Unit and precision a subscriber asks for, one pair per resource (heat,
// electricity, water, gas), and the recalculation of readings with them.
#include "server/http_ostrel_server.h"

#include "foundation/convert.h"
#include "metering/wmbus.h"

namespace ostrel {

namespace {

const qint32 energyUnits[] = {1, 2, 5, 6, 7, 8, 9, 23, 34, 35, 36, 42};
const qint32 volumeUnits[] = {10, 11};
const qint32 minPrecise = 0;
const qint32 maxPrecise = 10;

// One request parameter: a unit (checked against a list) or a precision
// (checked against minPrecise..maxPrecise) of one resource.
struct RecalcParam
{
    const char *name;
    RecalcStruct HttpOstrelServer::*resource;
    const qint32 *units;  // null: a precision
    int unitCount;
    quint16 error;
};

template <size_t N>
constexpr int count(const qint32 (&)[N])
{
    return int(N);
}

// Read in this order; the first invalid one is answered.
const RecalcParam recalcParams[] = {
    {"EdTeplo", &HttpOstrelServer::teploRecalc, energyUnits, count(energyUnits), ErrBadEdTeplo},
    {"EdElectro", &HttpOstrelServer::electroRecalc, energyUnits, count(energyUnits), ErrBadEdElectro},
    {"EdVoda", &HttpOstrelServer::waterRecalc, volumeUnits, count(volumeUnits), ErrBadEdVoda},
    {"EdGas", &HttpOstrelServer::gasRecalc, volumeUnits, count(volumeUnits), ErrBadEdGas},
    {"PreciseGas", &HttpOstrelServer::gasRecalc, nullptr, 0, ErrBadPrecise},
    {"PreciseVoda", &HttpOstrelServer::waterRecalc, nullptr, 0, ErrBadPrecise},
    {"PreciseTeplo", &HttpOstrelServer::teploRecalc, nullptr, 0, ErrBadPrecise},
    {"PreciseElectro", &HttpOstrelServer::electroRecalc, nullptr, 0, ErrBadPrecise},
};

// Resource of a device type; the tests are made in this order.
struct ResourceRow
{
    bool (*test)(quint8 devType);
    RecalcStruct HttpOstrelServer::*resource;
};
const ResourceRow resourceRows[] = {
    {&wmbus::WMBus::itsElectroRes, &HttpOstrelServer::electroRecalc},
    {&wmbus::WMBus::itsTeploRes, &HttpOstrelServer::teploRecalc},
    {&wmbus::WMBus::itsVodaRes, &HttpOstrelServer::waterRecalc},
    {&wmbus::WMBus::itsGasRes, &HttpOstrelServer::gasRecalc},
};

const RecalcStruct *resourceOf(const HttpOstrelServer &frame, quint8 devType)
{
    for (const ResourceRow &row : resourceRows)
        if (row.test(devType))
            return &(frame.*row.resource);
    return nullptr;
}

bool allowed(const RecalcParam &param, qint32 value)
{
    if (!param.units)
        return value >= minPrecise && value <= maxPrecise;
    for (int i = 0; i < param.unitCount; ++i)
        if (param.units[i] == value)
            return true;
    return false;
}

} // namespace

bool HttpOstrelServer::checkEdRecalcParameters()
{
    errorCode = 0;
    for (RecalcStruct *r : {&teploRecalc, &electroRecalc, &waterRecalc, &gasRecalc}) {
        // The unit code counts only with its flag.
        r->recalc = false;
        r->precise = -1;
    }
    for (const RecalcParam &param : recalcParams) {
        const QString text = requestParameter(QLatin1String(param.name)).toString();
        if (text.isEmpty())
            continue;
        // Not a number: -1, which no parameter allows.
        const qint32 value = velk::Convert::strToIntDef<qint32>(text, -1);
        if (!allowed(param, value)) {
            sendError(param.error);
            return false;
        }
        RecalcStruct &r = this->*param.resource;
        if (param.units) {
            r.recalc = true;
            r.edId = qint16(value);
        } else {
            r.precise = value;
        }
    }
    return true;
}

bool HttpOstrelServer::recalcEdResource(quint8 devType, ValueStruct &value)
{
    const RecalcStruct *r = resourceOf(*this, devType);
    if (!r)
        return true;
    if (r->recalc && !Ostrel::calcValueToEdId(quint16(r->edId), value))
        return false;
    value.val = Ostrel::changePrecise(value.val, r->precise);
    return true;
}

QString HttpOstrelServer::recalcPrecise(quint8 devType, const QString &text) const
{
    const RecalcStruct *r = resourceOf(*this, devType);
    return r ? Ostrel::changePrecise(text, r->precise) : text;
}

} // namespace ostrel
