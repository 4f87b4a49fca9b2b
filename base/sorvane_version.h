#pragma once
// The library's version, written into every recording.

#include <cstdint>

#include "sorvane/base/sorvane_export.h"

SORVANE_API extern const int32_t coreVERSION_MAJOR;
SORVANE_API extern const int32_t coreVERSION_MINOR;
SORVANE_API extern const int32_t coreVERSION_PATCH;
SORVANE_API extern const int32_t coreVERSION_DIRTY;
SORVANE_API extern const char coreVERSION_STR[17];
