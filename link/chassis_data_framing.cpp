// The data link's receive side: reads into the link's buffer and cuts the CRC-checked packets out
// of it in place for the owner's ParseData.

#include <chrono>
#include <cstdint>
#include <cstring>

#include "sorvane/base/sorvane_logger.h"
#include "sorvane/link/chassis_connection.h"
#include "sorvane/link/crc8.h"

namespace Sorvane {

namespace {

constexpr int32_t kDataHeaderBytes = 12;
// Received per pass at most, so that the status link waits behind a fast data stream for no more
// than a millisecond or so of decoding. Twice the TLS layer's read buffer: what the largest
// system sends during a rest (about 80 KiB in 5 ms) is taken in one pass, with no second poll.
constexpr int64_t kDataBytesPerPass = 2 * static_cast<int64_t>(TlsLink::kReadBufferBytes);

}  // namespace

bool ChassisConnection::ChassisHeaderIsValid(const chassisHeader* header)
{
    return crc8(0, reinterpret_cast<const uint8_t*>(header), sizeof(chassisHeader)) == 0;
}

// Data receive: reads until the link is empty or this pass has taken its share, cutting the
// packets out after each read. The link is empty when the TLS layer holds nothing more and its
// last receive took less than it asked for: no receive is made only to learn that. A read returns at most one TLS
// record, and the TLS layer takes what the socket holds in one receive, so a stream of small packets costs a read per
// record and a receive per wake-up instead of two reads per packet. A pass that emptied the link rests it for dataRest:
// the chassis writes every millisecond or so, and what it writes meanwhile is then taken in one wake-up.
ChassisConnection::PassResult ChassisConnection::ReceiveData(ChassisDisconnectReason& reason)
{
    int64_t received = 0;
    bool emptied = false;
    while (!stopRequested && received < kDataBytesPerPass) {
        const int result = ReadDataChunk();
        if (result < 0) {
            LogReadEnd(sslInfoData);
            if (sslInfoData.link.ProtocolFailed()) {
                reason = ChassisDisconnectReason::Error;
            }
            DropPartialPacket();
            return DrainLink(sslInfoStatus, reason);
        }
        if (result == 0) {
            emptied = true;
            break;
        }
        received += result;
        const PassResult cut = CutDataPackets(reason);
        if (cut != PassResult::Continue) {
            return cut;
        }
        if (sslInfoData.link.Drained()) {
            emptied = true;  // known without asking the socket again
            break;
        }
    }
    // A pass that took a whole read buffer or more is catching up (after a stall of ours, or a
    // chassis sending its backlog): its link is read again at once.
    if (emptied && received > 0 && received < static_cast<int64_t>(TlsLink::kReadBufferBytes) && dataRest.count() > 0) {
        dataRestUntil = std::chrono::steady_clock::now() + dataRest;
    }
    return PassResult::Continue;
}

// Bytes read onto the end of the data link's buffer; 0: nothing to read now; -1: the link ended.
int ChassisConnection::ReadDataChunk()
{
    SslInfo& data = sslInfoData;
    if (data.packetStart > 0) {
        // What is left is the start of one packet: it moves to the front, so that the packet is
        // completed in one run of the buffer, which holds the largest packet announced so far.
        const int32_t kept = data.bufferOffset - data.packetStart;
        std::memmove(data.buffer, data.buffer + data.packetStart, static_cast<size_t>(kept));
        data.bufferOffset = kept;
        data.packetStart = 0;
    }
    const int result = data.link.Read(data.buffer + data.bufferOffset, data.bufferSize - data.bufferOffset);
    if (result > 0) {
        data.bufferOffset += result;
    }
    return result;
}

// Hands every whole packet in [packetStart, bufferOffset) to the owner and moves packetStart past
// what it consumed. In step with the stream, a header whose word count is zero is dropped whole and
// a packet above the size limit ends the link. A header whose CRC fails starts a search for the
// next header byte by byte, so that a stream that slipped by any number of bytes finds its packets
// again. One window in 256 passes the CRC by chance, so until the search is over a window is taken
// for a header only when its CRC holds (a zero word count's as well) and its packet fits the
// buffer (the largest packet so far, at least 32 KiB): a chance window that announced megabytes
// would end the link or swallow the good packets behind it. The search is over when the header
// after the one it found holds as well; otherwise that one was a chance and the search goes on.
ChassisConnection::PassResult ChassisConnection::CutDataPackets(ChassisDisconnectReason& reason)
{
    SslInfo& data = sslInfoData;
    while (data.bufferOffset - data.packetStart >= kDataHeaderBytes) {
        const auto* header = reinterpret_cast<const chassisHeader*>(data.buffer + data.packetStart);
        const uint32_t wordCount = ChassisHeaderWordCount(*header);
        bool foundBySearch = false;
        if (dataSearch.state != DataSearch::State::InStep) {
            const uint64_t candidateLength = kDataHeaderBytes + uint64_t{wordCount} * 4;
            if (candidateLength > static_cast<uint64_t>(data.bufferSize) || !ChassisHeaderIsValid(header)) {
                dataSearch.state = DataSearch::State::Searching;
                ++data.packetStart;
                ++dataSearch.skippedBytes;
                continue;
            }
            if (dataSearch.state == DataSearch::State::Searching) {
                foundBySearch = true;  // Found once it is consumed: a later read may complete it
            } else {
                EndDataSearch();
            }
        } else if (wordCount != 0 && !ChassisHeaderIsValid(header)) {
            dataSearch.state = DataSearch::State::Searching;
            dataSearch.reported = ReportFramingError("Header CRC8 failed");
            dataSearch.skippedBytes = 1;
            ++data.packetStart;
            continue;
        }
        if (wordCount == 0) {
            ReportFramingError("Header parse of length zero");
            data.packetStart += kDataHeaderBytes;
            if (foundBySearch) {
                dataSearch.state = DataSearch::State::Found;
            }
            continue;
        }
        const uint64_t bodyLength = uint64_t{wordCount} * 4;
        const uint64_t packetLength = kDataHeaderBytes + bodyLength;
        if (packetLength > kMaxFrameBytes || (packetLength > static_cast<uint64_t>(data.bufferSize) &&
                                              !GrowBuffer(data, static_cast<uint32_t>(packetLength)))) {
            logger.error("Data payload of {} bytes exceeds limit", bodyLength);
            reason = ChassisDisconnectReason::Error;
            return PassResult::End;
        }
        const auto length = static_cast<int32_t>(packetLength);
        if (data.bufferOffset - data.packetStart < length) {
            break;  // a later read completes it
        }
        if (owner != nullptr) {
            bool* destroyed = destroyedFlag;
            owner->ParseData(data.buffer + data.packetStart, length);
            if (*destroyed) {
                return PassResult::Destroyed;
            }
        }
        data.packetStart += length;
        if (foundBySearch) {
            dataSearch.state = DataSearch::State::Found;
        }
        if (stopRequested) {
            break;  // a Stop during the owner's call: no further packet is delivered
        }
    }
    if (data.packetStart == data.bufferOffset) {
        data.packetStart = 0;
        data.bufferOffset = 0;
    }
    return PassResult::Continue;
}

// One record for a framing error, a few a second at most: noise on the link must not reach the
// application's logger at the speed the cutter slides over it. True when it was logged.
bool ChassisConnection::ReportFramingError(const char* what)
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

void ChassisConnection::EndDataSearch()
{
    if (dataSearch.reported) {
        logger.warn("Data link of {} in step again: {} bytes without a packet header skipped", host,
                    dataSearch.skippedBytes);
    }
    dataSearch = {};
}

// The data link ended: the start of a packet that it cut off can never be completed.
void ChassisConnection::DropPartialPacket()
{
    SslInfo& data = sslInfoData;
    const int32_t partial = data.bufferOffset - data.packetStart;
    if (partial > 0) {
        logger.warn("Data link of {} ended inside a packet: its first {} bytes are dropped", host, partial);
    }
    data.packetStart = 0;
    data.bufferOffset = 0;
    dataSearch = {};
}

}  // namespace Sorvane
