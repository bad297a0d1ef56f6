// Period readings of a device.
// Stubs until these commands are built: each answers error 255
// ("not implemented yet") through the driver's failing-handler path.
#include "subscriber_api/api.h"

namespace abon {

bool Api::cmd_Get_DeviceValuesPeriod()
{
    server->setErrorCode(ostrel::ErrNotImplemented);
    return false;
}

} // namespace abon
