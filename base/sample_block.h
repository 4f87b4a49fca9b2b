#pragma once

#include <cstdint>
#include <vector>

namespace Sorvane {

// One channel's row of a sample block: the values of one stream, one per
// queued sample, oldest first.
struct ChannelSamples {
    uint32_t streamId = 0;
    std::vector<double> samples;
};

// The unit of delivery to callbackDataReady and to the recorder. Every row of
// a delivered block holds the same number of values. The recorder receives
// the chassis' raw values; the application receives them scaled by the
// calibration of each stream type (tesla, volts, amperes, ...). Missing
// samples (a gap in the timestamps) are quiet NaN in every row.
struct SampleBlock {
    double sampleRate = 0.0;       // Hz, shared by every row
    bool channelsChanged = false;  // first block after the set of rows changed
    std::vector<ChannelSamples> channels;
};

}  // namespace Sorvane
