#include "sorvane/link/data_packet_cutter.h"

#include <algorithm>

#include "sorvane/base/sorvane_logger.h"

namespace Sorvane {

namespace {

// A window the search may take for a header: see the file's header.
bool IsCandidate(const uint8_t* header, int32_t capacity)
{
    const uint64_t limit = std::min<uint64_t>(static_cast<uint64_t>(capacity), DataPacketCutter::kMaxPacketBytes);
    return DataPacketCutter::kHeaderBytes +
                   uint64_t{ChassisHeaderWordCount(*reinterpret_cast<const chassisHeader*>(header))} * 4 <=
               limit &&
           crc8(0, header, DataPacketCutter::kHeaderBytes) == 0;
}

}  // namespace

// Everything but the steady road that Next takes itself.
DataPacketCutter::Cut DataPacketCutter::Examine(const uint8_t* bytes, int32_t available, int32_t capacity)
{
    int32_t at = 0;
    while (available - at >= kHeaderBytes) {
        const uint8_t* header = bytes + at;
        const uint64_t length = PacketLength(header);
        if (searching) {
            if (!IsCandidate(header, capacity)) {
                ++at;
                ++skippedBytes;
                continue;
            }
            if (static_cast<uint64_t>(available - at) < length + kHeaderBytes) {
                return {Cut::Kind::More, at, length + kHeaderBytes};
            }
            if (!IsCandidate(header + length, capacity)) {
                ++at;  // a chance window: the true header may lie inside it
                ++skippedBytes;
                continue;
            }
            EndSearch();
            // Its CRC and size held, and so did those of the header behind it; whether that one is
            // its follower, its timestamp included, is asked below before the packet is handed on.
            headerConfirmed = true;
        }
        if (length == kHeaderBytes) {
            ReportFramingError("Header parse of length zero");
            headerConfirmed = false;
            at += kHeaderBytes;
            continue;
        }
        if (!headerConfirmed && (length > kMaxPacketBytes || crc8(0, header, kHeaderBytes) != 0)) {
            // An over-long announcement is damage as well: a window that passed the CRC by chance
            // after a slip announces more than the limit three times in four.
            StartSearch(length > kMaxPacketBytes ? "Header announces a packet above the size limit"
                                                 : "Header CRC8 failed");
            ++at;
            continue;
        }
        if (static_cast<uint64_t>(available - at) < length + kHeaderBytes) {
            return {Cut::Kind::More, at, length + kHeaderBytes};
        }
        if (!IsFollower(header, header + length)) {
            // A header behind it whose CRC and size hold is out of step by its time alone: a chance
            // window after a slip, or a chassis clock that stepped.
            const uint8_t* next = header + length;
            StartSearch(
                crc8(0, next, kHeaderBytes) != 0
                    ? "Header CRC8 failed behind a packet: the packet slipped and is handed on as its header alone"
                : PacketLength(next) > kMaxPacketBytes
                    ? "Header behind a packet announces a packet above the size limit: the packet slipped and "
                      "is handed on as its header alone"
                    : "Header behind a packet holds its CRC but its time is neither the packet's nor up to a "
                      "minute later (the chassis clock stepped, or the packet slipped): the packet is handed "
                      "on as its header alone");
            return {Cut::Kind::Slipped, at, static_cast<uint64_t>(kHeaderBytes)};
        }
        headerConfirmed = true;
        return {Cut::Kind::Packet, at, length};
    }
    return {Cut::Kind::More, at, kHeaderBytes};
}

void DataPacketCutter::Reset()
{
    searching = false;
    headerConfirmed = false;
    searchReported = false;
    skippedBytes = 0;
}

// One record for a framing error, a few a second at most: noise on the link must not reach the
// application's logger at the speed the cutter slides over it. True when it was logged.
bool DataPacketCutter::ReportFramingError(const char* what)
{
    uint64_t unreported = 0;
    if (!framingReports.Admit(unreported)) {
        return false;
    }
    if (unreported == 0) {
        logger.error("{}", what);
    } else {
        logger.error("{} ({} more framing errors on the data link of {} since the last report not logged)", what,
                     unreported, host);
    }
    return true;
}

void DataPacketCutter::StartSearch(const char* what)
{
    searching = true;
    headerConfirmed = false;
    searchReported = ReportFramingError(what);
    skippedBytes = 1;
}

void DataPacketCutter::EndSearch()
{
    if (searchReported) {
        logger.warn("Data link of {} in step again: {} bytes without a packet header skipped", host, skippedBytes);
    }
    Reset();
}

}  // namespace Sorvane
