#pragma once
// The 12-byte header of a data-link packet, as it arrives on the wire. All fields are
// little-endian; a packet is this header followed by `WordCount` 32-bit words of stream records.

#include <cstdint>

namespace Sorvane {

struct chassisHeader {
    uint8_t wordCount[3];  // 32-bit words that follow the header
    uint8_t source;        // number of the chassis that produced the packet
    uint8_t timestamp[7];  // ticks of the 125 kHz chassis clock, 56 bits
    uint8_t crc;           // makes the CRC-8/MAXIM over all 12 bytes 0
};
static_assert(sizeof(chassisHeader) == 12, "the data-link header is 12 bytes on the wire");

inline uint32_t ChassisHeaderWordCount(const chassisHeader& header)
{
    return uint32_t{header.wordCount[0]} | uint32_t{header.wordCount[1]} << 8 | uint32_t{header.wordCount[2]} << 16;
}

inline uint64_t ChassisHeaderTimestamp(const chassisHeader& header)
{
    uint64_t timestamp = 0;
    for (int i = 6; i >= 0; --i) {
        timestamp = timestamp << 8 | header.timestamp[i];
    }
    return timestamp;
}

}  // namespace Sorvane
