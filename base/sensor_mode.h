#pragma once
// The sensors' operating modes, as the chassis takes and reports them.

#include <cstdint>

namespace Sorvane {

// The sensor's field-compensation mode, passed to and from the chassis unchanged and referred to
// by number. Modes come in two families, 3-6 and 8-11; within a family the axis mode picks the
// member (3/8 single, 5/10 dual, 6/11 tri-axis).
enum class SensorFieldCompensationMode : int32_t {};

enum class SensorAxisMode : int32_t {
    None = 0,  // no axis mode; no command is sent for it
    Single = 1,
    Dual = 2,
    Tri = 3,
};

}  // namespace Sorvane
