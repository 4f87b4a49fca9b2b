#include "sorvane/link/silent_peer_watchdog.h"

#include <sys/socket.h>

namespace Sorvane {

SilentPeerWatchdog::SilentPeerWatchdog(std::chrono::milliseconds silenceLimit)
    : m_silenceLimit(silenceLimit), m_thread([this] { Run(); })
{
}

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

void SilentPeerWatchdog::Watch(int socketFd)
{
    {
        std::lock_guard lock(m_mutex);
        m_socketFd = socketFd;
        m_fired = false;
        m_deadline = std::chrono::steady_clock::now() + m_silenceLimit;
    }
    m_changed.notify_one();
}

void SilentPeerWatchdog::Progress()
{
    // The thread wakes at the old deadline and finds the new one: no notification needed.
    std::lock_guard lock(m_mutex);
    m_deadline = std::chrono::steady_clock::now() + m_silenceLimit;
}

void SilentPeerWatchdog::Release()
{
    std::lock_guard lock(m_mutex);
    m_socketFd = -1;
}

bool SilentPeerWatchdog::Fired() const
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
        if (std::chrono::steady_clock::now() < m_deadline) {
            m_changed.wait_until(lock, m_deadline);
            continue;
        }
        // Under the lock: Release cannot return, and the owner cannot close the socket, meanwhile.
        ::shutdown(m_socketFd, SHUT_RDWR);
        m_socketFd = -1;
        m_fired = true;
    }
}

}  // namespace Sorvane
