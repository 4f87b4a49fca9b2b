#pragma once
// Receives the library's log records once registered with SorvaneMgr::RegisterLogger. Called
// from every thread of the library, one call at a time; it must neither log through the library
// nor call operations of a system object.

#include <cstdint>
#include <string>

#include "sorvane/base/sorvane_export.h"

namespace Sorvane {

class SORVANE_API CallbackHandlerLogger {
public:
    virtual ~CallbackHandlerLogger() = default;

    // timeNs: nanoseconds since the Unix epoch (system clock); level: a SorvaneLogLevel value;
    // message: the record's text without the trailing line feed.
    virtual void callbackLog(int64_t timeNs, int level, std::string loggerName, std::string message) = 0;
    virtual void callbackFlush() = 0;
};

}  // namespace Sorvane
