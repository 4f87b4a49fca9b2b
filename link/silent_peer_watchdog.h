#pragma once
// Ends a blocking conversation with a peer that stops answering. Some libraries wait on their
// socket without any limit (libssh's SFTP layer does); the watchdog shuts the watched socket down
// from its own thread once no progress was reported for the silence limit, so that the blocked
// call returns with an error instead of holding its thread for ever.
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
    explicit SilentPeerWatchdog(std::chrono::milliseconds silenceLimit);
    // Releases the socket and ends the watchdog's thread.
    ~SilentPeerWatchdog();
    SilentPeerWatchdog(const SilentPeerWatchdog&) = delete;
    SilentPeerWatchdog& operator=(const SilentPeerWatchdog&) = delete;

    // Starts watching `socketFd`; the silence limit runs from now.
    void Watch(int socketFd);
    // The peer answered: the silence limit runs again from now.
    void Progress();
    // Stops watching; afterwards the socket is never touched again.
    void Release();
    // The limit passed and the socket was shut down.
    bool Fired() const;

private:
    void Run();

    const std::chrono::milliseconds m_silenceLimit;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_socketFd = -1;  // guarded by m_mutex; -1 while nothing is watched
    std::chrono::steady_clock::time_point m_deadline;
    bool m_fired = false;
    bool m_stop = false;
    std::thread m_thread;  // started last
};

}  // namespace Sorvane
