// Subscriber account commands.
// Stubs until these commands are built: each answers error 255
// ("not implemented yet") through the driver's failing-handler path.
#include "subscriber_api/api.h"

namespace abon {

bool Api::cmd_Get_AbonentData()
{
    server->setErrorCode(ostrel::ErrNotImplemented);
    return false;
}

bool Api::cmd_Add_Abonent_Extended()
{
    server->setErrorCode(ostrel::ErrNotImplemented);
    return false;
}

bool Api::cmd_Upd_Abonent()
{
    server->setErrorCode(ostrel::ErrNotImplemented);
    return false;
}

bool Api::cmd_Upd_AbonentPass()
{
    server->setErrorCode(ostrel::ErrNotImplemented);
    return false;
}

} // namespace abon
