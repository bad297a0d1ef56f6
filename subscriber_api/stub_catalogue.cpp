// Catalogue, object and device commands.
// Stubs until these commands are built: each answers error 255
// ("not implemented yet") through the driver's failing-handler path.
#include "subscriber_api/api.h"

namespace abon {

bool Api::cmd_Get_ManufTable()
{
    server->setErrorCode(ostrel::ErrNotImplemented);
    return false;
}

bool Api::cmd_Get_ModelTable()
{
    server->setErrorCode(ostrel::ErrNotImplemented);
    return false;
}

bool Api::cmd_Get_Objects()
{
    server->setErrorCode(ostrel::ErrNotImplemented);
    return false;
}

bool Api::cmd_Get_ObjDeviceList()
{
    server->setErrorCode(ostrel::ErrNotImplemented);
    return false;
}

bool Api::cmd_Upd_DeviceName()
{
    server->setErrorCode(ostrel::ErrNotImplemented);
    return false;
}

} // namespace abon
