#include "sorvane/link/chassis_connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include "sorvane/base/sorvane_logger.h"
#include "sorvane/base/thread_boundary.h"

namespace Sorvane {

namespace {

constexpr int32_t kStatusHeaderBytes = 4;
constexpr int32_t kDataHeaderBytes = 12;
constexpr int32_t kStatusBufferBytes = 16384;
constexpr int32_t kDataBufferBytes = 32768;
// Received per pass at most, so that the status link waits behind a fast data stream for no more
// than a few records' packets.
constexpr int64_t kDataBytesPerPass = 65536;
constexpr int kWaitMilliseconds = 250;
// How long Stop lets the loop end by itself before it shuts the sockets down under a thread that
// is held in a long owner call.
constexpr std::chrono::milliseconds kStopGrace{500};

uint32_t ReadLittleEndian32(const uint8_t* bytes)
{
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

}  // namespace

SslInfo::~SslInfo()
{
    std::free(buffer);
    delete[] header;
}

ChassisConnection::ChassisConnection(std::string hostName, uint32_t statusPort, bool dataLink,
                                     ConnectionOwner* connectionOwner)
    : port(statusPort), host(std::move(hostName)), dataLinkEnabled(dataLink), owner(connectionOwner)
{
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        logger.warn("No wake-up descriptor for the connection to {}: commands and Stop wait for "
                    "the next {} ms pass",
                    host, kWaitMilliseconds);
    }
    sslContext = TlsLink::NewClientContext();
}

ChassisConnection::~ChassisConnection()
{
    bool onConnectionThread = false;
    {
        std::lock_guard lock(stateMutex);
        onConnectionThread = connThread && connThread->get_id() == std::this_thread::get_id();
    }
    if (onConnectionThread) {
        // Released from inside one of the owner's calls on the connection thread itself: the
        // thread cannot be joined from itself, so it is told to return at once without touching
        // this object again, and the links are closed here.
        if (destroyedFlag != nullptr) {
            *destroyedFlag = true;
        }
        connThread->detach();
        connThread.reset();
        sslInfoData.link.Close();
        sslInfoStatus.link.Close();
    } else {
        Stop();
    }
    SSL_CTX_free(sslContext);
    if (wakeFd >= 0) {
        close(wakeFd);
    }
}

bool ChassisConnection::ChassisHeaderIsValid(const chassisHeader* header)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(header);
    uint8_t crc = 0;
    for (size_t i = 0; i < sizeof(chassisHeader); ++i) {
        crc = crc8(crc, bytes[i]);
    }
    return crc == 0;
}

bool ChassisConnection::Start()
{
    {
        std::lock_guard lock(stateMutex);
        if (connThread || starting) {
            return false;
        }
        starting = true;
        stopRequested = false;
    }
    ResetLinkState(sslInfoStatus);
    ResetLinkState(sslInfoData);
    {
        std::lock_guard lock(threadDoneMutex);
        threadDone = false;
    }
    const OpenLimits limits = LinkLimits();  // one deadline for the connect and the handshake
    bool opened = sslInfoStatus.link.Connect(host, static_cast<int>(port), limits) &&
                  sslInfoStatus.link.Handshake(sslContext, limits);
    // A Stop while the link opened is the owner's own doing: its caller reports it, once.
    if (!opened && !stopRequested) {
        logger.error("Failed to establish connection");
    }
    std::lock_guard lock(stateMutex);
    if (opened && stopRequested) {
        logger.debug("Connection to {} closed again: Stop was asked while it opened", host);
        opened = false;
    }
    if (opened) {
        try {
            // Nothing thrown on the thread (an allocation that fails) may end the application.
            connThread = std::make_shared<std::thread>(
                [this] { CatchAtBoundary("the connection thread", [this] { ConnectionThread(); }); });
        } catch (const std::system_error& error) {
            logger.error("Failed to establish connection: cannot start the connection thread: {}", error.what());
            opened = false;
        }
    }
    if (!opened) {
        sslInfoStatus.link.Close();
    }
    starting = false;
    startEnded.notify_all();
    return opened;
}

OpenLimits ChassisConnection::LinkLimits() const
{
    return OpenLimits{std::chrono::steady_clock::now() + linkDeadline, wakeFd, &stopRequested};
}

bool ChassisConnection::Stop()
{
    std::shared_ptr<std::thread> thread;
    {
        std::unique_lock lock(stateMutex);
        if (starting) {
            // The opening polls the wake-up descriptor beside its socket and gives up when it sees
            // the flag; it cannot have started the thread since the flag was set under this lock.
            stopRequested = true;
            WakeThread();
            startEnded.wait(lock, [this] { return !starting; });
            return true;
        }
        if (!connThread) {
            return false;
        }
        thread = connThread;
    }
    logger.debug("Stopping ClientConnectionMgr");
    stopRequested = true;
    WakeThread();
    if (thread->get_id() == std::this_thread::get_id()) {
        return true;  // the loop ends after the current owner call; a later Stop joins it
    }
    std::lock_guard joining(joinMutex);
    {
        std::lock_guard lock(stateMutex);
        if (connThread != thread) return true;  // joined by a Stop on another thread meanwhile
    }
    bool ended = false;
    {
        std::unique_lock lock(threadDoneMutex);
        ended = threadDoneCondition.wait_for(lock, kStopGrace, [this] { return threadDone; });
    }
    if (!ended) {
        // The thread is held in a long owner call: shutting the sockets down makes the loop's
        // next read or write fail.
        ShutdownSocketsForStop();
    }
    thread->join();
    {
        std::lock_guard lock(stateMutex);
        connThread.reset();
    }
    logger.debug("ClientConnectionMgr stopped");
    return true;
}

void ChassisConnection::QueueCmd(std::shared_ptr<const std::string> cmd)
{
    if (!cmd) {
        logger.error("Queue cmd: empty command pointer dropped");
        return;
    }
    size_t waiting = 0;
    size_t waitingBytes = 0;
    {
        std::lock_guard lock(cmdQueueMutex);
        waiting = cmdQueue.size();
        waitingBytes = queuedBytes;
        if (waiting < kMaxQueuedCommands && (waiting == 0 || waitingBytes + cmd->size() <= kMaxQueuedBytes)) {
            queuedBytes += cmd->size();
            cmdQueue.push_back(std::move(cmd));
        }
    }
    if (cmd) {  // not taken
        logger.error("Command of {} bytes dropped: {} commands of {} bytes wait for the chassis at {} to read them",
                     cmd->size(), waiting, waitingBytes, host);
        return;
    }
    logger.debug("Queue cmd");
    WakeThread();
}

size_t ChassisConnection::QueuedCommandCount()
{
    std::lock_guard lock(cmdQueueMutex);
    return cmdQueue.size();
}

void ChassisConnection::WakeThread()
{
    if (wakeFd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(wakeFd, &one, sizeof(one));
    }
}

void ChassisConnection::ShutdownSocketsForStop()
{
    sslInfoStatus.link.ShutdownForStop();
    sslInfoData.link.ShutdownForStop();
}

void ChassisConnection::ResetLinkState(SslInfo& info)
{
    if (info.currentCmd) {
        // A command cut off by the end of the last loop is sent again, whole, on the new link.
        std::lock_guard lock(cmdQueueMutex);
        queuedBytes += info.currentCmd->size();
        cmdQueue.push_front(std::move(info.currentCmd));
    }
    info.currentCmd.reset();
    info.headerSent = false;
    info.writeRemaining = 0;
    info.writeLength = 0;
    info.bufferOffset = 0;
    info.packetStart = 0;
    info.headerDone = false;
    info.lengthKnown = false;
    info.readLengthRemaining = info.headerLength;
}

bool ChassisConnection::GrowBuffer(SslInfo& info, uint32_t size)
{
    auto* grown = static_cast<uint8_t*>(std::realloc(info.buffer, size));
    if (grown == nullptr) {
        return false;
    }
    info.buffer = grown;
    info.bufferSize = static_cast<int32_t>(size);
    return true;
}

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

bool ChassisConnection::LoadNextCmd()
{
    std::lock_guard lock(cmdQueueMutex);
    while (!cmdQueue.empty()) {
        std::shared_ptr<const std::string> cmd = std::move(cmdQueue.front());
        cmdQueue.pop_front();
        queuedBytes -= cmd->size();
        if (cmd->size() > kMaxFrameBytes) {
            logger.error("Command of {} bytes dropped: above the {} byte limit of a status message", cmd->size(),
                         kMaxFrameBytes);
            continue;
        }
        SslInfo& status = sslInfoStatus;
        status.currentCmd = std::move(cmd);
        status.headerSent = false;
        status.writeLength = static_cast<int32_t>(status.currentCmd->size());
        status.writeRemaining = status.writeLength;
        logger.debug("Loaded new cmd of length: {}", status.writeLength);
        return true;
    }
    return false;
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
    const bool dataReadable = dataPending || restOver || (dataIndex >= 0 && fds[dataIndex].revents != 0);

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
        return ReceiveData(reason);
    }
    return PassResult::Continue;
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

bool ChassisConnection::OpenDataLink()
{
    SslInfo& data = sslInfoData;
    const OpenLimits limits = LinkLimits();  // one deadline for the connect and the handshake
    if (!data.link.Connect(host, kDataPort, limits)) {
        logger.error("Failed to establish data connection");
        return false;
    }
    if (data.buffer == nullptr && !GrowBuffer(data, kDataBufferBytes)) {
        logger.error("Failed to establish data connection: no memory for the receive buffer");
        return false;
    }
    data.bufferOffset = 0;
    data.packetStart = 0;
    dataRestUntil = {};

    // The session id goes in the clear, in one send, ahead of the data link's handshake.
    const ssize_t sent = data.link.SendInClear(sslInfoStatus.buffer, 4);
    if (sent != 4) {
        logger.error("Failed to establish data connection: sending the session id to {}:{} "
                     "failed: {}",
                     host, kDataPort, sent < 0 ? std::strerror(errno) : "short send");
        return false;
    }
    if (!data.link.Handshake(sslContext, limits)) {
        logger.error("Failed to establish ssl data connection");
        return false;
    }
    return true;
}

}  // namespace Sorvane
