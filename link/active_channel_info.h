#pragma once

#include <cstdint>

#include "sorvane/link/stream_id.h"

namespace Sorvane {

// One record of the channel table: a channel the chassis (or the trigger
// set-up) announced.
struct ActiveChannelInfo {
    StreamID streamId;           // id, sample rate (Hz), ident number, display name
    float calibration = 1.0f;    // as announced; carried to the recorder, never applied here
    bool valid = false;          // announced and seen in data
    uint64_t lastTimestamp = 0;  // ticks of 125 kHz of the last sample that carried it
};

}  // namespace Sorvane
