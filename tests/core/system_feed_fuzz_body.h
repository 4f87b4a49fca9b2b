#pragma once
// What one fuzz input does to a system object: status messages and data packets, interleaved as
// the input says, all handled by one object as its connection thread would hand them over. Shared
// by the libFuzzer target and the test that replays the seed corpus under the sanitizers.
//
// Input: a sequence of chunks, each one kind byte (even: status message, odd: data packet), a
// 16-bit little-endian length and that many bytes (fewer at the end of the input).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "sorvane/core/sorvane_system_impl.h"

namespace SorvaneTest {

inline void FuzzSystemFeed(const uint8_t* data, size_t size)
{
    Sorvane::SorvaneSystemImpl system("127.0.0.1");
    system.SetQueueSize(4);  // blocks, and with them the block callbacks, come often
    size_t at = 0;
    while (size - at >= 3) {
        const bool isData = (data[at] & 1) != 0;
        const size_t length = std::min<size_t>(size_t{data[at + 1]} | size_t{data[at + 2]} << 8, size - at - 3);
        at += 3;
        // An exact-size copy, so that any read past the end is caught.
        auto chunk = std::make_unique<uint8_t[]>(length);
        if (length > 0) std::memcpy(chunk.get(), data + at, length);
        if (isData) {
            system.ParseData(chunk.get(), static_cast<int>(length));
        } else {
            system.ParseMessage(chunk.get(), static_cast<int>(length));
        }
        at += length;
    }
}

}  // namespace SorvaneTest
