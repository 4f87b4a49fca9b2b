#pragma once
// The log levels of the public interface, set and read process-wide.

#include <cstdint>

#include "sorvane/base/sorvane_export.h"

namespace Sorvane {

enum class SorvaneLogLevel : int32_t {
    Trace = 0,
    Debug = 1,
    Info = 2,
    Warn = 3,
    Error = 4,
    Critical = 5,
    Off = 6,
};

}  // namespace Sorvane

// Stores the level unchanged (no range test): above Off nothing is logged, below Trace everything.
SORVANE_API void SetCoreLogLevel(Sorvane::SorvaneLogLevel level);
SORVANE_API Sorvane::SorvaneLogLevel GetCoreLogLevel();
