#pragma once
// The library's version, written into every recording.

#include <cstdint>

extern const int32_t coreVERSION_MAJOR;
extern const int32_t coreVERSION_MINOR;
extern const int32_t coreVERSION_PATCH;
extern const int32_t coreVERSION_DIRTY;
extern const char coreVERSION_STR[17];
