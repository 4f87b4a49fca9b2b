#pragma once
// What one fuzz input does to the decoder; shared by the libFuzzer target and the test that
// replays the seed corpus under the sanitizers.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "sorvane/link/data_parser.h"

namespace SorvaneTest {

// Decodes the input twice through one parser that has a filter and triggers set: once exactly as
// given, once with the header's word count set to the words present, so that the records
// themselves get exercised. Samples handed back are recycled, as the data path does.
inline void FuzzDataParser(const uint8_t* data, size_t size)
{
    static constexpr uint32_t kBz0 = (26u << 8);
    static constexpr uint32_t kAin0 = (134u << 8);
    static constexpr uint32_t kDin0 = (133u << 8);
    Sorvane::DataParser parser;
    parser.AddMovingAverageFilter(kBz0, 3);
    parser.SetAnalogTrigger(kBz0, (143u << 8), {0, "bz", 0.0, true});
    parser.SetAnalogTrigger(kAin0, (143u << 8) | (1u << 16), {0, "ain", -5.0, false});
    parser.SetDigitalTrigger(kDin0, (143u << 8) | (2u << 16), {0, "din", 0x5, Sorvane::TriggerDigitalConfig::OneSet});

    // An exact-size copy, so that any read past the end is caught.
    const size_t length = size > 0x7FFFFFFF ? 0x7FFFFFFF : size;
    auto packet = std::make_unique<uint8_t[]>(length);
    if (length > 0) std::memcpy(packet.get(), data, length);
    bool ok = false;
    parser.Recycle(parser.Parse(packet.get(), static_cast<int32_t>(length), ok));
    if (length >= 12) {
        const uint32_t words = static_cast<uint32_t>((length - 12) / 4) & 0xFFFFFFu;
        packet[0] = static_cast<uint8_t>(words);
        packet[1] = static_cast<uint8_t>(words >> 8);
        packet[2] = static_cast<uint8_t>(words >> 16);
        packet[4] ^= 1;  // another timestamp: closes the first sample
        parser.Recycle(parser.Parse(packet.get(), static_cast<int32_t>(length), ok));
    }
}

}  // namespace SorvaneTest
