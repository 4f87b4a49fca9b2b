#pragma once
// The data link's packet cutter: says where the next CRC-checked packet lies in the bytes the link
// has received and not yet consumed. It keeps only its framing state; the bytes stay in the link's
// buffer (see chassis_data_framing.cpp), so a packet is handed on in place.
//
// In step with the stream, each header follows the packet before it: a header whose word count is
// zero is dropped whole, any other is taken when its CRC holds. A header whose CRC fails starts a
// search for the next header byte by byte, so that a stream that slipped by any number of bytes
// finds its packets again. One window in 256 passes the CRC by chance, so during the search a
// window is a candidate only when its CRC holds (a zero word count's as well) and its packet fits
// the buffer (the largest packet so far, at least 32 KiB), and a candidate is taken only once the
// header right behind its packet is one as well. Until then nothing of it is delivered: a chance
// window would hand noise to the decoder as a packet, and one that announced megabytes would swallow
// the good packets behind it.

#include <cstdint>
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
            Packet,    // a whole packet of `length` bytes starts at `skip`
            More,      // `length` bytes from `skip` on are needed before the cutter can say more
            Oversize,  // the header at `skip`, in step, announces `length` bytes, above the limit
        };
        Kind kind;
        int32_t skip;     // bytes before `skip` are consumed: noise, or dropped empty headers
        uint64_t length;  // More: at most kMaxPacketBytes + kHeaderBytes (a candidate and the header behind it)
    };

    // `host` names the link in the log records.
    explicit DataPacketCutter(std::string host) : host(std::move(host)) {}

    // Looks at the `available` bytes not yet consumed, which lie in a buffer of `capacity` bytes.
    // The caller consumes `skip` bytes, and the packet's as well once it has handed it on. The
    // steady road, a whole packet in step, is taken here without a call.
    Cut Next(const uint8_t* bytes, int32_t available, int32_t capacity)
    {
        if (!searching && available >= kHeaderBytes) {
            const uint64_t length =
                kHeaderBytes + uint64_t{ChassisHeaderWordCount(*reinterpret_cast<const chassisHeader*>(bytes))} * 4;
            if (length != kHeaderBytes && length <= static_cast<uint64_t>(available) && length <= kMaxPacketBytes &&
                crc8(0, bytes, kHeaderBytes) == 0) {
                return {Cut::Kind::Packet, 0, length};
            }
        }
        return Examine(bytes, available, capacity);
    }

    // The link ended or opened anew: the next byte starts a header.
    void Reset();

private:
    Cut Examine(const uint8_t* bytes, int32_t available, int32_t capacity);
    bool ReportFramingError(const char* what);
    void EndSearch();

    std::string host;
    bool searching = false;
    bool searchReported = false;  // the search's start was logged, so its end is as well
    uint64_t skippedBytes = 0;
    ReportLimiter framingReports;
};

}  // namespace Sorvane
