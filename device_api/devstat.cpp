// Command "devstat": concentrator status.
// Not served yet: answers error 255 until the real handler replaces this stub.
#include "device_api/api.h"

namespace kvel {

bool Api::cmd_DevStat()
{
    server->setErrorCode(ostrel::ErrNotImplemented);
    return false;
}

} // namespace kvel
