#pragma once
// Value types of an HPI scan: the coil list handed to PrepareForHpiScan and the drive settings
// handed to BeginHpiScan.

#include <cstdint>
#include <string>

namespace Sorvane {

// One drive setting that BeginHpiScan applies to every named coil.
struct HpiConfigStruct {
    double frequency = 0.0;  // Hz; sent only when above 0
    double amplitude = 0.0;  // -10 to 10; sent only within that range
    int32_t durationMs = 0;  // how long this setting drives one coil, milliseconds
    bool enabled = false;    // false: the setting produces no step
};

// One entry of the coil list given to PrepareForHpiScan; stored as given.
struct HpiPositionStruct {
    int32_t coil = 0;
    bool flag = false;
    std::string name;
};

}  // namespace Sorvane
