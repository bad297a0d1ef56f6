// Commands "gettask" and "taskresult": the task protocol of concentrators.
// Not served yet: answers error 255 until the real handler replaces this stub.
#include "device_api/api.h"

namespace kvel {

bool Api::cmd_GetTask()
{
    server->setErrorCode(ostrel::ErrNotImplemented);
    return false;
}

bool Api::cmd_TaskResult()
{
    server->setErrorCode(ostrel::ErrNotImplemented);
    return false;
}

} // namespace kvel
