#pragma once
// The helmet description that every recording carries in its FIFF description.

#include <cstdint>
#include <string>

namespace Sorvane {

// Written by the helmet scan and the localization worker, copied by value into each recorder.
struct RecordingHelmetInfo {
    std::string name;           // helmet model name; empty when none
    std::string helmetType;     // helmet type as the chassis reports it
    int32_t geoVersion = -1;    // helmet geometry version; -1 when none
    std::string helmetVersion;  // helmet version text
    uint64_t serial = 0;        // helmet serial; 0 when none
    // The helmet-scan recording the sensor positions came from: its file name up to, not
    // including, its second "_" (date and time); empty when none.
    std::string helmetScan;
};

}  // namespace Sorvane
