#pragma once
// The system object's lock: re-entrant like std::recursive_mutex, and in addition able to let go
// of every level at once and take the lock back at the same depth, which a thread needs when it
// must wait for another thread that takes the same lock. Uncontended lock and unlock cost a few
// atomic operations and never allocate.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

namespace Sorvane {

class ReentrantMutex {
public:
    void lock()
    {
        const auto self = std::this_thread::get_id();
        if (m_owner.load(std::memory_order_relaxed) == self) {
            ++m_depth;
            return;
        }
        m_mutex.lock();
        m_owner.store(self, std::memory_order_relaxed);
        m_depth = 1;
    }

    bool try_lock()
    {
        const auto self = std::this_thread::get_id();
        if (m_owner.load(std::memory_order_relaxed) == self) {
            ++m_depth;
            return true;
        }
        if (!m_mutex.try_lock()) return false;
        m_owner.store(self, std::memory_order_relaxed);
        m_depth = 1;
        return true;
    }

    void unlock()
    {
        if (--m_depth == 0) {
            m_owner.store(std::thread::id(), std::memory_order_relaxed);
            m_mutex.unlock();
        }
    }

    // True when the calling thread holds the lock at any depth.
    bool HeldByCaller() const { return m_owner.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

    // Lets go of every level the calling thread holds and returns how many there were (0 when it
    // held none). The caller must expect the guarded state to change until RelockAll.
    uint32_t UnlockAll()
    {
        if (!HeldByCaller()) return 0;
        const uint32_t depth = m_depth;
        m_depth = 0;
        m_owner.store(std::thread::id(), std::memory_order_relaxed);
        m_mutex.unlock();
        return depth;
    }

    // Takes the lock back at the depth UnlockAll returned.
    void RelockAll(uint32_t depth)
    {
        if (depth == 0) return;
        m_mutex.lock();
        m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
        m_depth = depth;
    }

private:
    std::mutex m_mutex;
    // Written only by the holder; another thread reading it can only ever see an id that is not
    // its own, which is all lock() needs to know.
    std::atomic<std::thread::id> m_owner{};
    uint32_t m_depth = 0;  // guarded by m_mutex
};

// Scope that lets go of every level of `mutex` the calling thread holds and takes them back.
class ReentrantUnlockAll {
public:
    explicit ReentrantUnlockAll(ReentrantMutex& mutex) : m_mutex(mutex), m_depth(mutex.UnlockAll()) {}
    ~ReentrantUnlockAll() { m_mutex.RelockAll(m_depth); }
    ReentrantUnlockAll(const ReentrantUnlockAll&) = delete;
    ReentrantUnlockAll& operator=(const ReentrantUnlockAll&) = delete;

private:
    ReentrantMutex& m_mutex;
    uint32_t m_depth;
};

}  // namespace Sorvane
