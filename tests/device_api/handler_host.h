#pragma once
// The device program's handler object, frame and reading storage, linked from
// the program's library (everything of device_api/ but main).
#include "device_api/api.h"
#include "device_api/device_frame.h"
#include "foundation/convert.h"
#include <QSqlQuery>
#include <QSqlError>
#include <QVariant>
