// Setting a connection up and down: the TLS context, Start and Stop with the connection thread's
// life, the command queue, and the opening of the data link with its session id. The loop that
// serves both links is in chassis_connection_loop.cpp, the data link's packet cutter in
// chassis_data_framing.cpp.

#include "sorvane/link/chassis_connection.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "sorvane/base/sorvane_logger.h"
#include "sorvane/base/thread_boundary.h"

namespace Sorvane {

namespace {

constexpr int32_t kDataBufferBytes = 32768;
// How long Stop lets the loop end by itself before it shuts the sockets down under a thread that
// is held in a long owner call.
constexpr std::chrono::milliseconds kStopGrace{500};

}  // namespace

SslInfo::~SslInfo()
{
    std::free(buffer);
    delete[] header;
}

ChassisConnection::ChassisConnection(std::string hostName, uint32_t statusPort, bool dataLink,
                                     ConnectionOwner* connectionOwner)
    : port(statusPort), host(std::move(hostName)), dataLinkEnabled(dataLink), owner(connectionOwner), dataCutter(host)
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
    bool report = false;
    uint64_t unreported = 0;
    {
        std::lock_guard lock(cmdQueueMutex);
        waiting = cmdQueue.size();
        waitingBytes = queuedBytes;
        if (waiting < kMaxQueuedCommands && (waiting == 0 || waitingBytes + cmd->size() <= kMaxQueuedBytes)) {
            queuedBytes += cmd->size();
            cmdQueue.push_back(std::move(cmd));
        } else {
            // An application may go on issuing commands to a chassis that stopped reading: a few
            // records a second, each with the count of the drops left unlogged.
            report = droppedCommandReports.Admit(unreported);
        }
    }
    if (cmd) {  // not taken
        if (report && unreported == 0) {
            logger.error("Command of {} bytes dropped: {} commands of {} bytes wait for the chassis at {} to read "
                         "them",
                         cmd->size(), waiting, waitingBytes, host);
        } else if (report) {
            logger.error("Command of {} bytes dropped: {} commands of {} bytes wait for the chassis at {} to read "
                         "them ({} more commands dropped since the last report not logged)",
                         cmd->size(), waiting, waitingBytes, host, unreported);
        }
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

void ChassisConnection::WakeOwner()
{
    ownerWakeRequested = true;  // before the wake-up, so the pass it starts sees the request
    WakeThread();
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
    dataCutter.Reset();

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
