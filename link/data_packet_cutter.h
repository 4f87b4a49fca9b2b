#pragma once
// The data link's packet cutter: says where the next CRC-checked packet lies in the bytes the link
// has received and not yet consumed. It keeps only its framing state; the bytes stay in the link's
// buffer (see chassis_data_framing.cpp), so a packet is handed on in place.
//
// A packet is handed on only once the twelve bytes behind it have come and are a header as well
// (its CRC holds, it announces no more than the limit and its timestamp is the packet's or at most
// a minute later; a header of zero words behind it counts on these same terms, and is then
// dropped): a byte lost or inserted anywhere in a packet shows exactly as the header behind it
// being out of place, the last record's values included, where no later record header of the
// packet could tell. The decoder holds a sample until the next timestamp's packet anyway, so this
// costs no latency at the sample level; the last packet before a pause waits for the next one.
//
// In step with the stream, each header follows the packet before it: a header whose word count is
// zero is dropped whole, any other is taken when its CRC holds (it was checked already as the
// previous packet's follower). When the header behind a packet fails, that packet slipped: it is
// handed on as its header alone, which held, so that its timestamp counts as missing and none of its
// bytes is decoded as values; the search then starts at its second byte, so that a packet whose
// first byte it took (a byte lost in it) is found again. A header whose CRC fails, or that announces
// more than kMaxPacketBytes, starts a search for the next header byte by byte, so that a stream that
// slipped by any number of bytes finds its packets again. One window in 256 passes the CRC by
// chance, so during the search a window is a candidate only when its CRC holds (a zero word count's
// as well) and its packet fits the buffer (the largest packet so far, at least 32 KiB), and it is
// taken only once the header right behind its packet is a candidate as well. Until then nothing of
// it is delivered: a chance window would hand noise to the decoder as a packet, and one that
// announced megabytes would swallow the good packets behind it.
//
// What the framing cannot see: a bit flipped inside a value word leaves every header in place, and
// the packet carries no CRC over its body, so the flipped value is delivered as it came.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "sorvane/link/chassis_header.h"
#include "sorvane/link/crc8.h"
#include "sorvane/link/report_limiter.h"

namespace Sorvane {

class DataPacketCutter {
public:
    static constexpr int32_t kHeaderBytes = 12;
    // Largest data packet, header included.
    static constexpr uint32_t kMaxPacketBytes = 16777216;

    struct Cut {
        enum class Kind {
            Packet,   // a whole packet of `length` bytes starts at `skip`, the header behind it holds
            Slipped,  // the packet at `skip` slipped: its header alone (`length`, 12 bytes) is handed
                      // on, and its first byte only is consumed
            More,     // `length` bytes from `skip` on are needed before the cutter can say more
        };
        Kind kind;
        int32_t skip;     // bytes before `skip` are consumed: noise, or dropped empty headers
        uint64_t length;  // More: at most kMaxPacketBytes + kHeaderBytes (a packet and the header behind it)
    };

    // `host` names the link in the log records.
    explicit DataPacketCutter(std::string host) : host(std::move(host)) {}

    // Looks at the `available` bytes not yet consumed, which lie in a buffer of `capacity` bytes.
    // The caller consumes `skip` bytes, and the packet's as well once it has handed it on (a slipped
    // packet's first byte only). The steady road, a whole packet in step with a header behind it, is
    // taken here without a call.
    Cut Next(const uint8_t* bytes, int32_t available, int32_t capacity)
    {
        if (!searching && available >= kHeaderBytes) {
            const uint64_t length = PacketLength(bytes);
            if (length != kHeaderBytes && length + kHeaderBytes <= static_cast<uint64_t>(available) &&
                (headerConfirmed || (length <= kMaxPacketBytes && crc8(0, bytes, kHeaderBytes) == 0)) &&
                IsFollower(bytes, bytes + length)) {
                headerConfirmed = true;
                return {Cut::Kind::Packet, 0, length};
            }
        }
        return Examine(bytes, available, capacity);
    }

    // Whether the `available` bytes are exactly one packet in step, waiting for the header behind it.
    bool IsWholePacket(const uint8_t* bytes, int32_t available) const
    {
        return !searching && available > kHeaderBytes && PacketLength(bytes) == static_cast<uint64_t>(available) &&
               (headerConfirmed || crc8(0, bytes, kHeaderBytes) == 0);
    }

    // The link ended or opened anew: the next byte starts a header.
    void Reset();

private:
    static uint64_t PacketLength(const uint8_t* header)
    {
        return kHeaderBytes + uint64_t{ChassisHeaderWordCount(*reinterpret_cast<const chassisHeader*>(header))} * 4;
    }
    // Whether `next` may be the header that follows the packet of `header` in step: its CRC holds,
    // it announces no more than the limit, and its timestamp is that of `header` or up to
    // kFollowerTicks later. A window that passes the CRC by chance (one in 256) after a slip
    // would otherwise let the slipped packet through and put its random timestamp into the
    // stream; a true jump of the chassis clock costs the packet before it.
    static bool IsFollower(const uint8_t* header, const uint8_t* next)
    {
        // The low 56 bits of a difference depend on the low 56 bits of its operands alone.
        const uint64_t step = TimestampWord(next) - TimestampWord(header);
        return PacketLength(next) <= kMaxPacketBytes && (step & kTimestampMask) <= kFollowerTicks &&
               crc8(0, next, kHeaderBytes) == 0;
    }
    // The timestamp in the low 56 bits, the CRC byte above them.
    static uint64_t TimestampWord(const uint8_t* header)
    {
        if constexpr (std::endian::native == std::endian::little) {
            uint64_t word;
            std::memcpy(&word, header + 4, sizeof word);
            return word;
        } else {
            return ChassisHeaderTimestamp(*reinterpret_cast<const chassisHeader*>(header));
        }
    }
    static constexpr uint64_t kTimestampMask = (uint64_t{1} << 56) - 1;
    static constexpr uint64_t kFollowerTicks = 60 * 125000;  // a minute of the 125 kHz clock

    Cut Examine(const uint8_t* bytes, int32_t available, int32_t capacity);
    bool ReportFramingError(const char* what);
    void StartSearch(const char* what);
    void EndSearch();

    std::string host;
    bool searching = false;
    // In step: the header at the first unconsumed byte was checked as the follower of the packet
    // handed on before it.
    bool headerConfirmed = false;
    bool searchReported = false;  // the search's start was logged, so its end is as well
    uint64_t skippedBytes = 0;
    ReportLimiter framingReports;
};

}  // namespace Sorvane
