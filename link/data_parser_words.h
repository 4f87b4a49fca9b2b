#pragma once
// Internal to the decoder (link/data_parser*.cpp): the packet's words and stream ids as both of
// its roads read them, and its rate-limited error report.

#include <cstddef>
#include <cstdint>
#include <utility>

#include "sorvane/base/sorvane_logger.h"
#include "sorvane/link/data_parser.h"
#include "sorvane/link/stream_id.h"

namespace Sorvane {

namespace packet_words {

inline constexpr size_t kHeaderBytes = 12;
inline constexpr uint32_t kCarrierFreqBit = 1u << 20;

// Words are read byte by byte: packets arrive in byte buffers with no alignment promise.
inline uint32_t ReadWord(const uint8_t* bytes)
{
    return uint32_t{bytes[0]} | (uint32_t{bytes[1]} << 8) | (uint32_t{bytes[2]} << 16) | (uint32_t{bytes[3]} << 24);
}

// The record kinds, by stream type, as the decoders and the structure check both tell them apart:
// sensor-kind records (two mask words, then a value per set bit) and 32-bit value records (one
// value per set bit of the header's ident mask; din among them, whose values are unsigned).
inline bool IsSensorRecord(int32_t type)
{
    return StreamIDBase::IsZFSChannel(type) || StreamIDBase::IsAnalogChannel(type) ||
           (type >= StreamTypeHpiIn && type <= StreamTypeHpiOutHigh) || StreamIDBase::IsSoftwareChannel(type);
}
inline bool IsInt32Record(int32_t type)
{
    return type == StreamTypeCoilCurrent || (type >= StreamTypeCoilNum && type <= StreamTypePtcPower);
}

inline uint32_t WithSocket(StreamId base, uint32_t socket) { return base.value | (socket << 16); }

// HPI channels 64-127 arrive as types of their own: folds `base` into the HPI input or output
// type and returns the socket offset of its channels (64; 0 for every other type).
inline uint32_t FoldHpiHigh(StreamId& base)
{
    const uint32_t type = (base.value >> 8) & 0xFFu;
    if (type != StreamTypeHpiInHigh && type != StreamTypeHpiOutHigh) return 0;
    const uint32_t folded = type == StreamTypeHpiInHigh ? StreamTypeHpiIn : StreamTypeHpiOut;
    base = StreamId((base.value & ~0xFF00u) | (folded << 8));
    return 64;
}

}  // namespace packet_words

template <typename... Args>
void DataParser::ReportError(spdlog::format_string_t<Args...> format, Args&&... args)
{
    if (ReportingThisFailure()) logger.error(format, std::forward<Args>(args)...);
}

}  // namespace Sorvane
