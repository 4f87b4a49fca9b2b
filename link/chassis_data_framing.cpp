// The data link's receive side: reads into the link's buffer and hands the CRC-checked packets that
// its DataPacketCutter finds there to the owner's ParseData, in place.

#include <chrono>
#include <cstdint>
#include <cstring>

#include "sorvane/base/sorvane_logger.h"
#include "sorvane/link/chassis_connection.h"
#include "sorvane/link/crc8.h"

namespace Sorvane {

namespace {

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

// Hands every whole packet in [packetStart, bufferOffset) to the owner, in place, and a slipped
// packet as its header alone, and moves packetStart past what it consumed. A packet that the
// buffer cannot grow to hold ends the link.
ChassisConnection::PassResult ChassisConnection::CutDataPackets(ChassisDisconnectReason& reason)
{
    SslInfo& data = sslInfoData;
    while (true) {
        const DataPacketCutter::Cut cut =
            dataCutter.Next(data.buffer + data.packetStart, data.bufferOffset - data.packetStart, data.bufferSize);
        data.packetStart += cut.skip;
        using Kind = DataPacketCutter::Cut::Kind;
        if (cut.kind == Kind::More && cut.length > static_cast<uint64_t>(data.bufferSize) &&
            !GrowBuffer(data, static_cast<uint32_t>(cut.length))) {
            logger.error("Data payload of {} bytes exceeds limit", cut.length - DataPacketCutter::kHeaderBytes);
            reason = ChassisDisconnectReason::Error;
            return PassResult::End;
        }
        if (cut.kind == Kind::More) {
            break;  // a later read completes it
        }
        const auto length = static_cast<int32_t>(cut.length);
        if (owner != nullptr) {
            bool* destroyed = destroyedFlag;
            owner->ParseData(data.buffer + data.packetStart, length);
            if (*destroyed) {
                return PassResult::Destroyed;
            }
        }
        data.packetStart += cut.kind == Kind::Slipped ? 1 : length;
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
    if (partial > 0 && dataCutter.IsWholePacket(data.buffer + data.packetStart, partial)) {
        // The usual end of a stream: its last packet waited for the header behind it. Its sample
        // could not have been completed anyway, as that waits for the next timestamp.
        logger.info("Data link of {} ended after a packet that no header follows: its {} bytes are dropped", host,
                    partial);
    } else if (partial > 0) {
        logger.warn("Data link of {} ended inside a packet: its first {} bytes are dropped", host, partial);
    }
    data.packetStart = 0;
    data.bufferOffset = 0;
    dataCutter.Reset();
}

}  // namespace Sorvane
