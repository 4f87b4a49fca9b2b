/*
 * Defines the library's version constants.
 */
#include "sorvane/base/sorvane_version.h"

const int32_t coreVERSION_MAJOR = 1;
const int32_t coreVERSION_MINOR = 0;
const int32_t coreVERSION_PATCH = 111;
const int32_t coreVERSION_DIRTY = 0;
// Sixteen characters plus terminator fill the array.
const char coreVERSION_STR[17] = "1.0.111-g9efd152";
