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
// than a few records' packets.
constexpr int64_t kDataBytesPerPass = 65536;

}  // namespace

bool ChassisConnection::ChassisHeaderIsValid(const chassisHeader* header)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(header);
    uint8_t crc = 0;
    for (size_t i = 0; i < sizeof(chassisHeader); ++i) {
        crc = crc8(crc, bytes[i]);
    }
    return crc == 0;
}

// Data receive: reads until the link is empty or this pass has taken its share, cutting the
// packets out after each read. A read returns at most one TLS record, and the TLS layer takes what
// the socket holds in one receive, so a stream of small packets costs a read per record and a
// receive per wake-up instead of two reads per packet. A pass that emptied the link rests it for
// dataRest: the chassis writes every millisecond or so, and what it writes meanwhile is then
// taken in one wake-up.
ChassisConnection::PassResult ChassisConnection::ReceiveData(ChassisDisconnectReason& reason)
{
    int64_t received = 0;
    bool emptied = false;
    while (!stopRequested && received < kDataBytesPerPass) {
        const int result = ReadDataChunk();
        if (result < 0) {
            logger.error("ReadSslSocket failed for sslInfoData");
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
    }
    if (emptied && received > 0 && dataRest.count() > 0) {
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
// what it consumed. A header whose word count is zero is dropped whole; one whose CRC fails moves
// the search on by one 32-bit word; a packet above the size limit ends the link.
ChassisConnection::PassResult ChassisConnection::CutDataPackets(ChassisDisconnectReason& reason)
{
    SslInfo& data = sslInfoData;
    while (data.bufferOffset - data.packetStart >= kDataHeaderBytes) {
        const auto* header = reinterpret_cast<const chassisHeader*>(data.buffer + data.packetStart);
        const uint32_t wordCount = ChassisHeaderWordCount(*header);
        if (wordCount == 0) {
            logger.error("Header parse of length zero");
            data.packetStart += kDataHeaderBytes;
            continue;
        }
        if (!ChassisHeaderIsValid(header)) {
            // The next candidate header starts at the next word.
            logger.error("Header CRC8 failed");
            data.packetStart += 4;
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
}

}  // namespace Sorvane
