// The system object's re-entrant lock: nesting, letting go of every level and taking it back.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sorvane/core/reentrant_mutex.h"

namespace Sorvane {
namespace {

// Exclusion is probed with try_lock on a second thread, because on the owning thread it would just
// nest. Each probe is joined before its result is read, so a plain bool is enough.
TEST(ReentrantMutex, NestsOnOneThreadAndExcludesOthers)
{
    ReentrantMutex mutex;
    mutex.lock();
    mutex.lock();
    // This success is a third level and needs its own unlock.
    EXPECT_TRUE(mutex.try_lock());
    bool otherGotIt = true;
    std::thread([&] { otherGotIt = mutex.try_lock(); }).join();
    EXPECT_FALSE(otherGotIt);
    mutex.unlock();
    mutex.unlock();
    std::thread([&] { otherGotIt = mutex.try_lock(); }).join();
    EXPECT_FALSE(otherGotIt) << "one level is still held";
    mutex.unlock();
    std::thread([&] {
        otherGotIt = mutex.try_lock();
        // The probe must release its level before its thread ends, as no other thread can.
        if (otherGotIt) mutex.unlock();
    }).join();
    EXPECT_TRUE(otherGotIt);
}

TEST(ReentrantMutex, UnlockAllLetsAnotherThreadInAndRestoresTheDepth)
{
    ReentrantMutex mutex;
    mutex.lock();
    mutex.lock();
    mutex.lock();
    std::atomic<bool> otherRan{false};
    {
        ReentrantUnlockAll released(mutex);
        EXPECT_FALSE(mutex.HeldByCaller());
        std::thread([&] {
            // If any of the three levels were still held, this would block and the join would
            // hang.
            std::lock_guard lock(mutex);
            otherRan = true;
        }).join();
    }
    EXPECT_TRUE(otherRan);
    EXPECT_TRUE(mutex.HeldByCaller());
    mutex.unlock();
    mutex.unlock();
    // Three levels restored less two unlocks leaves one.
    EXPECT_TRUE(mutex.HeldByCaller());
    mutex.unlock();
    EXPECT_FALSE(mutex.HeldByCaller());
    EXPECT_EQ(mutex.UnlockAll(), 0u) << "nothing to let go of";
}

TEST(ReentrantMutex, SerialisesCounting)
{
    ReentrantMutex mutex;
    int counter = 0;
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            std::lock_guard outer(mutex);
            std::lock_guard inner(mutex);
            // A plain int: lost increments would show as a total below 2 × 20000.
            ++counter;
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(counter, 40000);
}

}  // namespace
}  // namespace Sorvane
