// Commands "bindata" (raw dump) and "importtarsa" (LoRaWAN uplinks).
// Not served yet: answers error 255 until the real handler replaces this stub.
#include "device_api/api.h"

namespace kvel {

bool Api::cmd_BinData()
{
    server->setErrorCode(ostrel::ErrNotImplemented);
    return false;
}

bool Api::cmd_ImportTarsa()
{
    server->setErrorCode(ostrel::ErrNotImplemented);
    return false;
}

} // namespace kvel
