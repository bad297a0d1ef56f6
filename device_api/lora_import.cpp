// Commands "bindata" (raw dump) and "importtarsa" (LoRaWAN uplinks).
// Not served yet: answers error 255 until the real handler replaces this stub.
#include "device_api/api.h"

namespace kvel {

bool Api::cmd_BinData()
{
    server->setErrorCode(255);
    return false;
}

bool Api::cmd_ImportTarsa()
{
    server->setErrorCode(255);
    return false;
}

} // namespace kvel
