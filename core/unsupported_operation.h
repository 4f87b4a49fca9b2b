#pragma once
// The one log record of a system operation this build of the library does not provide yet.

#include "sorvane/base/sorvane_logger.h"

namespace Sorvane {

inline void LogUnsupportedOperation(const char* operation)
{
    logger.error("{} is not available in this version of the library; nothing was done", operation);
}

}  // namespace Sorvane
