// The connection thread's loop: one readiness wait per pass over both links and the wake-up
// descriptor, the status link's framing (a 4-byte little-endian length, then the payload) in both
// directions, the session id that opens the data link, and the drain of what a link still holds
// when the other one ends. The data link's packets are cut in chassis_data_framing.cpp.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "sorvane/base/sorvane_logger.h"
#include "sorvane/link/chassis_connection.h"

namespace Sorvane {

namespace {

constexpr int32_t kStatusHeaderBytes = 4;
constexpr int32_t kStatusBufferBytes = 16384;

uint32_t ReadLittleEndian32(const uint8_t* bytes)
{
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

}  // namespace

// The status link: the rest of the length prefix or of the payload.
bool ChassisConnection::ReadSslSocket(SslInfo& info)
{
    uint8_t* target = (info.headerDone ? info.buffer : info.header) + info.bufferOffset;
    const int result = info.link.Read(target, info.readLengthRemaining);
    if (result <= 0) {
        return result == 0;
    }
    info.bufferOffset += result;
    info.readLengthRemaining -= result;
    if (info.readLengthRemaining == 0 && !info.headerDone) {
        info.headerDone = true;
    }
    return true;
}

bool ChassisConnection::WriteSslSocket(SslInfo& info)
{
    while (info.currentCmd) {
        int result = 0;
        if (!info.headerSent) {
            const auto length = static_cast<uint32_t>(info.writeLength);
            const uint8_t prefix[4] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                                       static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
            result = info.link.Write(prefix, sizeof(prefix));
        } else {
            const char* data = info.currentCmd->data() + (info.writeLength - info.writeRemaining);
            result = info.link.Write(data, info.writeRemaining);
        }
        if (result <= 0) {
            return result == 0;  // 0: the TLS layer reads first, the loop waits for input
        }
        if (!info.headerSent) {
            info.headerSent = true;
        } else {
            info.writeRemaining -= result;
        }
        if (info.writeRemaining == 0) {  // an empty command is done with its prefix
            logger.debug("Finished write message");
            info.currentCmd.reset();
            info.headerSent = false;
        }
    }
    return true;
}

void ChassisConnection::ConnectionThread()
{
    {
        std::lock_guard published(stateMutex);  // Start has stored the handle of this thread
    }
    logger.info("Starting ConnectionThread");
    bool destroyed = false;
    destroyedFlag = &destroyed;
    ChassisDisconnectReason reason = ChassisDisconnectReason::Normal;

    SslInfo& status = sslInfoStatus;
    if (status.header == nullptr) {
        status.header = new uint8_t[kStatusHeaderBytes];
        status.headerLength = kStatusHeaderBytes;
    }
    if (status.buffer == nullptr && !GrowBuffer(status, kStatusBufferBytes)) {
        logger.error("Status message of {} bytes exceeds limit: no memory for the receive buffer", kStatusBufferBytes);
        reason = ChassisDisconnectReason::Error;
        stopRequested = true;
    }
    status.bufferOffset = 0;
    status.headerDone = false;
    status.lengthKnown = false;
    status.readLengthRemaining = status.headerLength;
    awaitingSessionId = true;

    while (!stopRequested) {
        const PassResult result = RunPass(reason);
        if (result == PassResult::Destroyed) {
            return;  // the owner released this connection from inside its call
        }
        if (result == PassResult::End) {
            stopRequested = true;
        }
    }
    logger.info("ConnectionThread loop ended");
    if (owner != nullptr) {
        owner->ServerDisconnected(reason);
        if (destroyed) {
            return;
        }
    }
    sslInfoData.link.Close();
    sslInfoStatus.link.Close();
    destroyedFlag = nullptr;
    {
        std::lock_guard lock(threadDoneMutex);
        threadDone = true;
    }
    threadDoneCondition.notify_all();
}

ChassisConnection::PassResult ChassisConnection::RunPass(ChassisDisconnectReason& reason)
{
    using Clock = std::chrono::steady_clock;
    SslInfo& status = sslInfoStatus;
    SslInfo& data = sslInfoData;
    if (!status.currentCmd) {
        LoadNextCmd();
    }

    pollfd fds[3];
    nfds_t count = 0;
    short statusEvents = POLLIN;
    if ((!status.link.WriteWantsRead() && status.currentCmd) || status.link.ReadWantsWrite()) {
        statusEvents |= POLLOUT;
    }
    fds[count++] = {status.link.SocketFd(), statusEvents, 0};
    int timeout = kWaitMilliseconds;
    const bool dataOpen = data.link.HasSession();
    bool dataResting = false;
    if (dataOpen && dataRestUntil != Clock::time_point{}) {
        const Clock::time_point now = Clock::now();
        dataResting = now < dataRestUntil;
        if (dataResting) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(dataRestUntil - now).count();
            timeout = static_cast<int>(std::min<int64_t>(left, kWaitMilliseconds));
        } else {
            dataRestUntil = {};
        }
    }
    int dataIndex = -1;
    if (dataOpen && !dataResting) {
        dataIndex = static_cast<int>(count);
        fds[count++] = {data.link.SocketFd(),
                        static_cast<short>(data.link.ReadWantsWrite() ? POLLIN | POLLOUT : POLLIN), 0};
    }
    int wakeIndex = -1;
    if (wakeFd >= 0) {
        wakeIndex = static_cast<int>(count);
        fds[count++] = {wakeFd, POLLIN, 0};
    }
    // Bytes the TLS layer already holds do not make the socket readable again: they are served
    // without waiting.
    const bool statusPending = status.link.HasPending();
    const bool dataPending = data.link.HasPending();
    const int ready = poll(fds, count, statusPending || dataPending ? 0 : timeout);
    // The rest is over: what arrived meanwhile is read without another wait.
    const bool restOver = dataResting && Clock::now() >= dataRestUntil;
    if (restOver) {
        dataRestUntil = {};
    }
    const bool dataReadable = dataPending || restOver || (ready > 0 && dataIndex >= 0 && fds[dataIndex].revents != 0);
    // The owner's clock: whether or not anything arrived, at most once per longest wait. The owner
    // tells a silence of the data stream by it, so it is called right after a wait that found the
    // data link with nothing to read, or once this pass has read what was there: a pass held by
    // the owner's own work (an application callback, the HPI fit) leaves packets waiting behind
    // it, which are no silence. False: the owner released this connection from inside its call.
    const auto tickOwner = [this] {
        if (stopRequested || owner == nullptr) {
            return true;
        }
        const Clock::time_point now = Clock::now();
        if (now - lastOwnerTick < std::chrono::milliseconds(kWaitMilliseconds)) {
            return true;
        }
        lastOwnerTick = now;
        bool* destroyed = destroyedFlag;
        owner->Tick();
        return !*destroyed;
    };
    if (ready >= 0 && !dataReadable && !tickOwner()) {
        return PassResult::Destroyed;
    }
    // Checked whatever woke the wait: without a wake-up descriptor the request is served at the
    // latest after kWaitMilliseconds.
    if (ownerWakeRequested.exchange(false) && !stopRequested && owner != nullptr) {
        bool* destroyed = destroyedFlag;
        owner->Woken();
        if (*destroyed) {
            return PassResult::Destroyed;
        }
    }
    if (ready < 0 || (ready == 0 && !statusPending && !dataPending && !restOver)) {
        return PassResult::Continue;
    }
    if (wakeIndex >= 0 && (fds[wakeIndex].revents & POLLIN) != 0) {
        uint64_t wakeups = 0;
        [[maybe_unused]] const ssize_t drained = read(wakeFd, &wakeups, sizeof(wakeups));
    }
    if (stopRequested) {
        return PassResult::Continue;
    }

    constexpr short kReadable = POLLIN | POLLHUP | POLLERR | POLLNVAL;
    const bool statusReadable = statusPending || (fds[0].revents & kReadable) != 0;
    const bool statusWritable =
        (fds[0].revents & POLLOUT) != 0 ||
        ((statusEvents & POLLOUT) != 0 && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0);

    // Status receive.
    if ((statusReadable && !status.link.WriteWantsRead()) || (status.link.ReadWantsWrite() && statusWritable)) {
        if (!ReadSslSocket(status)) {
            LogReadEnd(status);
            if (status.link.ProtocolFailed()) {
                reason = ChassisDisconnectReason::Error;
            }
            return DrainLink(sslInfoData, reason);
        }
        if (status.readLengthRemaining == 0) {
            const PassResult result = HandleStatusFrame(reason);
            if (result != PassResult::Continue || stopRequested) {
                return result;  // a Stop during the owner's call ends the loop here
            }
        }
    }

    // Status send.
    if ((statusWritable && status.currentCmd) || (status.link.WriteWantsRead() && statusReadable)) {
        if (!WriteSslSocket(status)) {
            logger.error("WriteSslSocket failed for sslInfoStatus");
            if (status.link.ProtocolFailed()) {
                reason = ChassisDisconnectReason::Error;
            }
            return PassResult::End;
        }
    }

    if (dataOpen && dataReadable) {
        const PassResult result = ReceiveData(reason);
        if (result == PassResult::Continue && !tickOwner()) {
            return PassResult::Destroyed;
        }
        return result;
    }
    return PassResult::Continue;
}

ChassisConnection::PassResult ChassisConnection::DrainLink(SslInfo& info, ChassisDisconnectReason& reason)
{
    // A chassis that closes its links sends its last messages and packets right before: what the
    // other link already holds is delivered before the end is reported, without waiting for more.
    if (!info.link.HasSession() || info.link.SocketFd() < 0) {
        return PassResult::End;
    }
    if (&info == &sslInfoData) {
        while (!stopRequested && ReadDataChunk() > 0) {
            const PassResult result = CutDataPackets(reason);
            if (result != PassResult::Continue) {
                return result;
            }
        }
        DropPartialPacket();
        return PassResult::End;
    }
    while (!stopRequested) {
        const int32_t offset = info.bufferOffset;
        if (!ReadSslSocket(info) || info.bufferOffset == offset) {
            break;  // the link ended, or nothing more has arrived
        }
        if (info.readLengthRemaining == 0) {
            const PassResult result = HandleStatusFrame(reason);
            if (result != PassResult::Continue) {
                return result;
            }
        }
    }
    return PassResult::End;
}

ChassisConnection::PassResult ChassisConnection::HandleStatusFrame(ChassisDisconnectReason& reason)
{
    SslInfo& status = sslInfoStatus;
    if (status.headerDone && !status.lengthKnown) {
        const uint32_t length = ReadLittleEndian32(status.header);
        if (length > kMaxFrameBytes ||
            (length > static_cast<uint32_t>(status.bufferSize) && !GrowBuffer(status, length))) {
            logger.error("Status message of {} bytes exceeds limit", length);
            reason = ChassisDisconnectReason::Error;
            return PassResult::End;
        }
        status.bufferOffset = 0;
        status.readLengthRemaining = static_cast<int32_t>(length);
        status.lengthKnown = true;
        if (length != 0) {
            return PassResult::Continue;
        }
        // An empty frame is an empty payload, complete at once.
    }

    if (awaitingSessionId) {
        awaitingSessionId = false;
        if (status.bufferOffset == 4) {
            // The session id admits a client to the data link: its value is not logged.
            logger.debug("Got session id");
            if (dataLinkEnabled && !OpenDataLink()) {
                // A handshake that Stop broke off is the end Stop asked for, not a fault.
                reason = stopRequested ? ChassisDisconnectReason::Normal : ChassisDisconnectReason::Error;
                return PassResult::End;
            }
        } else {
            logger.error("Wrong bufferOffset size: the first status message has {} bytes, not a "
                         "4-byte session id; no data link on this connection",
                         status.bufferOffset);
        }
    } else {
        logger.debug("Process message");
        if (owner != nullptr) {
            bool* destroyed = destroyedFlag;
            owner->ParseMessage(status.buffer, status.bufferOffset);
            if (*destroyed) {
                return PassResult::Destroyed;
            }
        }
    }
    status.bufferOffset = 0;
    status.headerDone = false;
    status.lengthKnown = false;
    status.readLengthRemaining = status.headerLength;
    return PassResult::Continue;
}

// An orderly close by the chassis is one information record; any other end of a link an error.
void ChassisConnection::LogReadEnd(const SslInfo& info) const
{
    const bool statusLink = &info == &sslInfoStatus;
    if (info.link.PeerClosed()) {
        logger.info("The chassis at {} closed the {} link", host, statusLink ? "status" : "data");
    } else {
        logger.error("ReadSslSocket failed for {}", statusLink ? "sslInfoStatus" : "sslInfoData");
    }
}

}  // namespace Sorvane
