#pragma once
// Records of a sensor localization run: where each sensor sits, which sensor sits in each helmet
// position, and the outcome of one run. The recorder, the FIFF reader, the settings cache and the
// system core share them.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Sorvane {

// Placement of one sensor in the device frame, as the localization script writes it (metres for
// the position, unit vectors for the three sensor axes).
struct SensorPositionInfo {
    std::string label;                 // helmet position the sensor sits in
    std::array<double, 3> position{};  // x, y, z
    std::array<double, 3> xDir{};      // direction of the sensor's x axis
    std::array<double, 3> yDir{};      // direction of the sensor's y axis
    std::array<double, 3> zDir{};      // direction of the sensor's z axis

    bool operator==(const SensorPositionInfo&) const = default;
};

// The sensor placed at one helmet position.
struct LocationInfo {
    int32_t num = -1;    // 1-based sensor number by which the system names sensors
    std::string serial;  // the sensor's serial text (six base-36 digits), empty when unknown

    bool operator==(const LocationInfo&) const = default;
};

struct LocalizationResult {
    bool success = false;
    std::string recordingPath;
    std::string helmetName = "NA";
    int32_t helmetVersion = -1;
    std::string helmetVersionText;                    // filled by the system core after a successful run
    std::map<int32_t, SensorPositionInfo> positions;  // by sensor number
    std::map<std::string, LocationInfo> locations;    // by position label
    std::vector<std::string> selftestFailed;          // in file order, duplicates kept
    std::string error;                                // why the run failed; empty on success
};

}  // namespace Sorvane
