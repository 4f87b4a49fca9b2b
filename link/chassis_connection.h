#pragma once
// The TLS client of one chassis: the status link (length-prefixed protocol messages in both
// directions) and the data link (CRC-protected sample packets from the chassis, port 7766), both
// served by one connection thread that hands what it receives to the connection's owner. Its
// rooms: chassis_connection.cpp (start, stop, the command queue, opening the data link),
// chassis_connection_loop.cpp (the thread's loop and the status link's framing) and
// chassis_data_framing.cpp (the data link's receive side, around its DataPacketCutter); each link's socket and TLS
// session is a TlsLink (link/tls_link.h). Both links are non-blocking and served from one `poll`, so a link whose peer
// stalls (mid-record, or by not reading) never holds the other.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sorvane/link/chassis_disconnect_reason.h"
#include "sorvane/link/chassis_header.h"
#include "sorvane/link/connection_owner.h"
#include "sorvane/link/crc8.h"
#include "sorvane/link/data_packet_cutter.h"
#include "sorvane/link/report_limiter.h"
#include "sorvane/link/tls_link.h"

namespace Sorvane {

// State of one link: its transport, the command being written (status link only) and the receive
// framing. Belongs to the connection thread while it runs.
//
// The status link reads each frame's length prefix, then its payload, into `buffer`. The data link
// reads whatever the TLS layer has (up to one record, 16 KiB) behind the bytes already there and
// cuts the whole packets out of [packetStart, bufferOffset) in place; the start of a packet that a
// read cut off stays and is completed by the next read.
struct SslInfo {
    SslInfo() = default;
    SslInfo(const SslInfo&) = delete;
    SslInfo& operator=(const SslInfo&) = delete;
    ~SslInfo();

    TlsLink link;
    // Bytes of the current command not yet written; equals writeLength until the prefix is out.
    int32_t writeRemaining = 0;
    int32_t writeLength = 0;
    std::shared_ptr<const std::string> currentCmd;
    bool headerSent = false;  // the 4-byte length prefix of currentCmd is written
    // Receive buffer, grown to exactly the largest frame (at least its initial size), never shrunk.
    // The data link's also holds a packet found by a search together with the header behind it.
    uint8_t* buffer = nullptr;
    int32_t bufferSize = 0;
    uint8_t* header = nullptr;  // status link: the 4-byte length prefix is read to here
    int32_t headerLength = 0;   // 4 on the status link
    // Status link: bytes read so far into the header or the buffer. Data link: bytes in the buffer.
    int32_t bufferOffset = 0;
    int32_t packetStart = 0;  // data link: the first byte not yet cut into a packet
    bool headerDone = false;  // status link, as the two below
    bool lengthKnown = false;
    int32_t readLengthRemaining = 0;
};

class ChassisConnection {
public:
    // Largest status payload, and largest data packet (header included), in bytes.
    static constexpr uint32_t kMaxFrameBytes = DataPacketCutter::kMaxPacketBytes;
    static constexpr int kDataPort = 7766;
    // Bound of the command queue while the status link cannot send (a peer that stopped reading):
    // commands beyond it are dropped, with a few error records a second (see ReportLimiter). One
    // command of any allowed size is always taken into an empty queue.
    static constexpr size_t kMaxQueuedCommands = 4096;
    static constexpr size_t kMaxQueuedBytes = 64 * 1024 * 1024;
    // How long the loop leaves the data link unwatched after a pass that emptied it: the packets
    // the chassis sends meanwhile are then taken in one wake-up (one receive of up to the TLS
    // layer's 128 KiB read buffer, see TlsLink) instead of one wake-up per write. The price is at
    // most this much more delivery latency: 5 ms, a quarter of a default block of 100 samples at
    // 5 kHz (20 ms), a twentieth of one at 1 kHz. The kernel holds what arrives meanwhile (77 KB at
    // the largest system). The status link, commands and Stop are watched all along. A stream
    // faster than the loop's share per pass never empties the link, so never rests.
    static constexpr std::chrono::microseconds kDefaultDataRest{5000};
    // Default time that opening one link (TCP connect and TLS handshake together) may take.
    static constexpr std::chrono::milliseconds kDefaultLinkDeadline{10000};
    // Longest wait of one pass of the loop, and so the latest a Stop without a wake-up is seen.
    static constexpr int kWaitMilliseconds = 250;

    // Builds the TLS client context; opens nothing. `owner` is not owned and must outlive the
    // connection thread.
    ChassisConnection(std::string host, uint32_t port, bool dataLink, ConnectionOwner* owner);
    ~ChassisConnection();
    ChassisConnection(const ChassisConnection&) = delete;
    ChassisConnection& operator=(const ChassisConnection&) = delete;

    // Opens the status link (TCP with keep-alive, then TLS, within the link deadline) and starts
    // the connection thread. False when the thread already exists, another Start runs, the status
    // link could not be opened in time or a Stop broke the opening off.
    bool Start();

    // Ends the connection thread and waits for it; false when there is none and no Start runs.
    // A Start in progress on another thread is broken off at once and has returned false when Stop
    // returns (true). Returns within about half a second whatever the peer does (the data link's
    // opening is broken off as well); a thread held in a long owner call is released by shutting
    // its sockets down. Called on the connection thread itself it only asks the loop to end; a
    // later Stop or the destructor joins the thread.
    bool Stop();

    // Appends a serialised command to the send queue; any thread, any state. Dropped, with an
    // error record at most a few times a second, when the queue is full (see kMaxQueuedCommands).
    void QueueCmd(std::shared_ptr<const std::string> cmd);
    size_t QueuedCommandCount();

    // Any thread, any state, without waiting: the connection thread calls the owner's Woken in
    // its next pass (see ConnectionOwner). Nothing happens when no connection thread runs.
    void WakeOwner();

    // How long opening each link may take, from the TCP connect to the end of its handshake.
    void SetLinkDeadline(std::chrono::milliseconds deadline) { linkDeadline = deadline; }
    // How long the data link rests (see kDefaultDataRest); 0: never. Before Start.
    void SetDataRest(std::chrono::microseconds rest) { dataRest = rest; }

    // Receive state of the links, for inspection while no connection thread runs.
    const SslInfo& StatusLink() const { return sslInfoStatus; }
    const SslInfo& DataLink() const { return sslInfoData; }

    // True when the CRC-8/MAXIM over all 12 header bytes is 0.
    static bool ChassisHeaderIsValid(const chassisHeader* header);

private:
    bool ReadSslSocket(SslInfo& info);
    bool WriteSslSocket(SslInfo& info);
    void ConnectionThread();

    enum class PassResult {
        Continue,
        End,        // the loop ends, with the reason set
        Destroyed,  // the owner destroyed this object inside its call: touch nothing
    };
    PassResult RunPass(ChassisDisconnectReason& reason);
    PassResult HandleStatusFrame(ChassisDisconnectReason& reason);
    PassResult ReceiveData(ChassisDisconnectReason& reason);
    int ReadDataChunk();
    PassResult CutDataPackets(ChassisDisconnectReason& reason);
    void DropPartialPacket();
    void LogReadEnd(const SslInfo& info) const;
    PassResult DrainLink(SslInfo& info, ChassisDisconnectReason& reason);
    bool OpenDataLink();
    bool LoadNextCmd();
    void ResetLinkState(SslInfo& info);
    bool GrowBuffer(SslInfo& info, uint32_t size);
    void ShutdownSocketsForStop();
    void WakeThread();
    OpenLimits LinkLimits() const;

    // Guards connThread and starting. Start holds it while it creates the thread and publishes
    // the handle, and the thread takes it once before it does anything, so that a Stop from the
    // thread's first owner call finds the handle.
    std::mutex stateMutex;
    std::condition_variable startEnded;
    bool starting = false;  // a Start is opening the status link
    std::shared_ptr<std::thread> connThread;
    // Held by the Stop that joins the thread: a second Stop from another thread waits for it
    // instead of joining the same thread again.
    std::mutex joinMutex;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> ownerWakeRequested{false};  // WakeOwner was called since the last Woken
    std::chrono::milliseconds linkDeadline = kDefaultLinkDeadline;
    std::chrono::microseconds dataRest = kDefaultDataRest;
    uint32_t port;
    std::string host;
    SSL_CTX* sslContext = nullptr;
    SslInfo sslInfoStatus;
    SslInfo sslInfoData;
    bool dataLinkEnabled;
    std::deque<std::shared_ptr<const std::string>> cmdQueue;
    size_t queuedBytes = 0;  // of the commands in cmdQueue
    std::mutex cmdQueueMutex;
    ConnectionOwner* owner;

    DataPacketCutter dataCutter;          // connection thread
    ReportLimiter droppedCommandReports;  // guarded by cmdQueueMutex

    bool awaitingSessionId = false;  // the next status payload is the session id
    // Until then the loop does not wait on the data link (see ReceiveData); the epoch: no rest.
    std::chrono::steady_clock::time_point dataRestUntil{};
    // When the owner's Tick was last called (connection thread).
    std::chrono::steady_clock::time_point lastOwnerTick{};
    // Points at a flag on the connection thread's stack that the destructor sets when it runs on
    // that thread (the owner released the connection from inside one of its calls).
    bool* destroyedFlag = nullptr;
    // Wakes the connection thread's wait when a command is queued, the owner is to be woken or Stop
    // is asked, and breaks off the opening of a link; -1 if none.
    int wakeFd = -1;
    // Tells Stop that the thread has left its loop and closed the links.
    std::mutex threadDoneMutex;
    std::condition_variable threadDoneCondition;
    bool threadDone = false;
};

}  // namespace Sorvane
