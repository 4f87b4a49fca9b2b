#pragma once
// Ends a blocking conversation with a peer that stops answering. Some libraries wait on their
// socket without any limit (libssh's SFTP layer does); the watchdog shuts the watched socket down
// from its own thread once no progress was reported for the silence limit, once an overall
// deadline passes, or at once when its owner is told to stop from another thread, so that the
// blocked call returns with an error instead of holding its thread.
//
// The socket is only shut down, never closed: its owner closes it, and must call Release before
// it does, so that a descriptor number the system may give to another file is never touched.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace Sorvane {

class SilentPeerWatchdog {
public:
    // Why the socket was shut down.
    enum class Reason { None, Silence, Deadline, Cancelled };

    SilentPeerWatchdog();
    // Releases the socket and ends the watchdog's thread.
    ~SilentPeerWatchdog();
    SilentPeerWatchdog(const SilentPeerWatchdog&) = delete;
    SilentPeerWatchdog& operator=(const SilentPeerWatchdog&) = delete;

    // Starts watching `socketFd`; the silence limit runs from now. After Cancel the socket is
    // shut down at once.
    void Watch(int socketFd, std::chrono::milliseconds silenceLimit);
    // The peer answered: the silence limit runs again from now.
    void Progress();
    // No conversation goes on past `deadline`, however lively the peer.
    void SetDeadline(std::chrono::steady_clock::time_point deadline);
    // Shuts the watched socket down now, and every socket watched later; any thread may call it.
    void Cancel();
    bool Cancelled() const;
    // Stops watching; afterwards the socket is never touched again.
    void Release();
    // Why the watched socket was shut down; None while it was not.
    Reason Fired() const;

private:
    void Run();

    std::chrono::milliseconds m_silenceLimit{0};  // guarded by m_mutex, like every member below
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_socketFd = -1;  // guarded by m_mutex; -1 while nothing is watched
    std::chrono::steady_clock::time_point m_silenceDeadline;
    std::chrono::steady_clock::time_point m_deadline = std::chrono::steady_clock::time_point::max();
    Reason m_fired = Reason::None;
    bool m_cancelled = false;
    bool m_stop = false;
    std::thread m_thread;  // started last
};

}  // namespace Sorvane
