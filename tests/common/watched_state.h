#pragma once
// State that an application's callbacks change on the library's threads and a test waits on:
// each change runs under the lock and wakes the waiters.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace SorvaneTest {

class WatchedState {
public:
    // Waits, with the lock held while `condition` is asked, until it holds or `timeout` passed.
    bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(60))
    {
        std::unique_lock lock(mutex);
        return m_changed.wait_for(lock, timeout, condition);
    }

    std::mutex mutex;  // guards the state of the deriving class

protected:
    void Change(const std::function<void()>& change)
    {
        {
            std::lock_guard lock(mutex);
            change();
        }
        m_changed.notify_all();
    }

private:
    std::condition_variable m_changed;
};

}  // namespace SorvaneTest
