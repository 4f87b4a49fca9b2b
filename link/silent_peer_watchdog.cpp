/*
 * One thread sleeps until the nearer of two deadlines and shuts the watched socket down when
 * either passes or on cancellation. The other methods exchange state with it under one mutex,
 * waking it where it could otherwise sleep too long. Watch arms it for one socket; firing or
 * Release disarms it.
 */
#include "sorvane/link/silent_peer_watchdog.h"

#include <sys/socket.h>

#include <algorithm>

namespace Sorvane {

SilentPeerWatchdog::SilentPeerWatchdog() : m_thread([this] { Run(); }) {}

SilentPeerWatchdog::~SilentPeerWatchdog()
{
    {
        std::lock_guard lock(m_mutex);
        m_socketFd = -1;
        m_stop = true;
    }
    m_changed.notify_one();
    m_thread.join();
}

void SilentPeerWatchdog::Watch(int socketFd, std::chrono::milliseconds silenceLimit)
{
    {
        std::lock_guard lock(m_mutex);
        m_socketFd = socketFd;
        m_silenceLimit = silenceLimit;
        // The reason starts afresh, but an overall deadline or a cancellation set earlier applies
        // to this socket too.
        m_fired = Reason::None;
        m_silenceDeadline = std::chrono::steady_clock::now() + m_silenceLimit;
    }
    m_changed.notify_one();
}

void SilentPeerWatchdog::Progress()
{
    // The thread wakes at the old deadline and finds the new one: no notification needed.
    std::lock_guard lock(m_mutex);
    m_silenceDeadline = std::chrono::steady_clock::now() + m_silenceLimit;
}

void SilentPeerWatchdog::SetDeadline(std::chrono::steady_clock::time_point deadline)
{
    {
        std::lock_guard lock(m_mutex);
        m_deadline = deadline;
    }
    m_changed.notify_one();
}

void SilentPeerWatchdog::Cancel()
{
    {
        std::lock_guard lock(m_mutex);
        m_cancelled = true;
    }
    m_changed.notify_one();
}

bool SilentPeerWatchdog::Cancelled() const
{
    std::lock_guard lock(m_mutex);
    return m_cancelled;
}

void SilentPeerWatchdog::Release()
{
    std::lock_guard lock(m_mutex);
    // No notification: the thread finds -1 at its old deadline and then waits untimed.
    m_socketFd = -1;
}

SilentPeerWatchdog::Reason SilentPeerWatchdog::Fired() const
{
    std::lock_guard lock(m_mutex);
    return m_fired;
}

void SilentPeerWatchdog::Run()
{
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        if (m_socketFd < 0) {
            m_changed.wait(lock);
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        Reason reason = Reason::None;
        // When several apply, cancellation outranks the deadline, and the deadline outranks
        // silence.
        if (m_cancelled) {
            reason = Reason::Cancelled;
        } else if (now >= m_deadline) {
            reason = Reason::Deadline;
        } else if (now >= m_silenceDeadline) {
            reason = Reason::Silence;
        }
        if (reason == Reason::None) {
            // With a 15 s limit and progress at 10 s, the thread wakes at 15 s, finds 25 s and
            // waits again.
            m_changed.wait_until(lock, std::min(m_deadline, m_silenceDeadline));
            continue;
        }
        // Under the lock: Release cannot return, and the owner cannot close the socket, meanwhile.
        ::shutdown(m_socketFd, SHUT_RDWR);
        // Disarms the watchdog, so it fires at most once per Watch.
        m_socketFd = -1;
        m_fired = reason;
    }
}

}  // namespace Sorvane
