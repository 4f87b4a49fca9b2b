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
    // The data path's number of the last sample on its checked road that carried it: tells
    // whether the sample being handled did, whatever the chassis clock did meanwhile.
    uint64_t carriedBy = 0;
};

}  // namespace Sorvane
