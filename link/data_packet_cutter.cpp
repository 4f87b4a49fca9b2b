#include "sorvane/link/data_packet_cutter.h"

#include <algorithm>

#include "sorvane/base/sorvane_logger.h"

namespace Sorvane {

namespace {

bool HeaderCrcHolds(const uint8_t* header) { return crc8(0, header, DataPacketCutter::kHeaderBytes) == 0; }

uint64_t PacketLength(const uint8_t* header)
{
    return DataPacketCutter::kHeaderBytes +
           uint64_t{ChassisHeaderWordCount(*reinterpret_cast<const chassisHeader*>(header))} * 4;
}

// A window the search may take for a header: see the file's header.
bool IsCandidate(const uint8_t* header, int32_t capacity)
{
    const uint64_t limit = std::min<uint64_t>(static_cast<uint64_t>(capacity), DataPacketCutter::kMaxPacketBytes);
    return PacketLength(header) <= limit && HeaderCrcHolds(header);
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
        } else if (length != kHeaderBytes && !HeaderCrcHolds(header)) {
            searching = true;
            searchReported = ReportFramingError("Header CRC8 failed");
            skippedBytes = 1;
            ++at;
            continue;
        }
        if (length == kHeaderBytes) {
            ReportFramingError("Header parse of length zero");
            at += kHeaderBytes;
            continue;
        }
        if (length > kMaxPacketBytes) {
            return {Cut::Kind::Oversize, at, length};
        }
        if (static_cast<uint64_t>(available - at) < length) {
            return {Cut::Kind::More, at, length};
        }
        return {Cut::Kind::Packet, at, length};
    }
    return {Cut::Kind::More, at, kHeaderBytes};
}

void DataPacketCutter::Reset()
{
    searching = false;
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

void DataPacketCutter::EndSearch()
{
    if (searchReported) {
        logger.warn("Data link of {} in step again: {} bytes without a packet header skipped", host, skippedBytes);
    }
    Reset();
}

}  // namespace Sorvane
