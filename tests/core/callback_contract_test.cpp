// What an application's callbacks may do to the library, against the chassis simulator over TLS
// on loopback (127.36.*.N, one address per case): a callback that throws is logged by name and
// the stream goes on; Connect and Disconnect from a callback that cannot wait for the connection
// thread are refused instead of hanging; a block size of 4 G samples reserves no memory for it.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/log_capture.h"
#include "common/own_loopback.h"
#include "common/temp_home.h"
#include "core/sensor_card_status.h"
#include "sim/chassis_simulator.h"
#include "sim/test_certificates.h"
#include "sorvane/core/sorvane_mgr.h"
#include "sorvane/link/tls_trust.h"

namespace Sorvane {
namespace {

using namespace std::chrono_literals;

// Generous: the budgets hold on two loaded cores under the sanitizers.
constexpr auto kBudget = 30s;

// Counts what arrives; the reaction runs inside each callback after the count, on whatever
// thread calls it, with the callback's name.
class CountingHandler : public CallbackHandler {
public:
    void React(std::function<void(const char* callback)> reaction)
    {
        std::lock_guard lock(m_reactionMutex);
        m_reaction = std::move(reaction);
    }

    void callbackHaveChassisConfig() override
    {
        Arrived("callbackHaveChassisConfig", [] {});
    }
    void callbackAddChannel(StreamID) override
    {
        Arrived("callbackAddChannel", [&] { ++channels; });
    }
    void callbackDataReady(const SampleBlock& block) override
    {
        const size_t length = block.channels.empty() ? 0 : block.channels.front().samples.size();
        Arrived("callbackDataReady", [&] {
            ++blocks;
            lastBlockLength = length;
        });
    }
    void callbackChassisDisconnected(ChassisDisconnectReason reason) override
    {
        Arrived("callbackChassisDisconnected", [&] { disconnects.push_back(reason); });
    }

    bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = kBudget)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, condition);
    }

    // Guarded by `mutex`, which is never held across a call into the library.
    std::mutex mutex;
    std::condition_variable changed;
    int channels = 0;
    int blocks = 0;
    size_t lastBlockLength = 0;
    std::vector<ChassisDisconnectReason> disconnects;

private:
    void Arrived(const char* callback, const std::function<void()>& count)
    {
        {
            std::lock_guard lock(mutex);
            count();
        }
        changed.notify_all();
        std::function<void(const char*)> reaction;
        {
            std::lock_guard lock(m_reactionMutex);
            reaction = m_reaction;
        }
        if (reaction) reaction(callback);
    }

    std::mutex m_reactionMutex;  // held only to copy the reaction
    std::function<void(const char*)> m_reaction;
};

using Test::ChassisAndChannels;

// Runs `operation` on a thread of its own and waits for it within the budget. A deadlock cannot be
// undone, so the test program ends at once with the failure.
void ReturnsWithinBudget(const char* what, std::function<void()> operation)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> returned = done->get_future();
    std::thread([operation = std::move(operation), done] {
        operation();
        done->set_value();
    }).detach();
    if (returned.wait_for(kBudget) != std::future_status::ready) {
        std::fprintf(stderr, "%s did not return within the budget: deadlock\n", what);
        std::fflush(nullptr);
        std::_Exit(1);
    }
}

// Virtual memory of the process in KiB.
long VirtualKiB()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
    }
    return -1;
}

class CallbackContract : public ::testing::Test {
protected:
    // Connects `system` to a simulator at an address of its own, numbered `index`, whose four channels stream at 500
    // Hz, and waits for the four channels.
    void ConnectStreaming(int index)
    {
        SorvaneSim::SimulatorConfig config = SorvaneTest::TrustedSimulatorConfig();
        config.sampleRateHz = 500;
        std::string address;
        simulator = SorvaneTest::StartSimulatorOnOwnAddress(config, 36, index, address);
        ASSERT_NE(simulator, nullptr);
        system = mgr.GetSystem(address);
        system->RegisterCallbacks(&handler);
        ASSERT_TRUE(system->Connect());
        ASSERT_TRUE(simulator->WaitUntil([](const SorvaneSim::SimulatorObservations& seen) {
            return seen.statusConnections >= 1 && seen.dataLinksOpened >= 1;
        }));
        simulator->SendStatusPayload(ChassisAndChannels(500));
        ASSERT_TRUE(handler.WaitUntil([&] { return handler.channels == 4; }));
    }

    void TearDown() override
    {
        handler.React(nullptr);
        if (system) system->Disconnect();
        if (simulator) simulator->Stop();
    }

    SorvaneTest::TempHome home;
    SorvaneMgr mgr;
    SorvaneTest::LogCapture capture;  // after the manager, whose console sink it replaces
    CountingHandler handler;
    std::unique_ptr<SorvaneSim::ChassisSimulator> simulator;
    std::shared_ptr<SorvaneSystem> system;
};

// Whatever a callback throws, on the connection thread or on the caller's thread of SetQueueSize,
// ends at the library's boundary with a record naming the callback; blocks keep coming.
TEST_F(CallbackContract, WhatACallbackThrowsIsLoggedAndTheStreamGoesOn)
{
    const struct {
        const char* name;
        std::function<void()> raise;
        const char* recorded;
    } cases[] = {
        {"a standard exception", [] { throw std::runtime_error("application fault"); }, "application fault"},
        {"out of memory", [] { throw std::bad_alloc(); }, "bad_alloc"},
        {"no standard exception", [] { throw 42; }, "exception of unknown type"},
    };
    int index = 1;
    for (const auto& thrown : cases) {
        SCOPED_TRACE(thrown.name);
        handler.React([&](const char*) { thrown.raise(); });
        ConnectStreaming(index++);
        ASSERT_TRUE(handler.WaitUntil([&] { return handler.blocks >= 2; }));
        system->SetQueueSize(7);  // delivers the pending samples on this thread
        ASSERT_TRUE(handler.WaitUntil([&] { return handler.blocks >= 20; }));
        system->Disconnect();
        {
            std::lock_guard lock(handler.mutex);
            EXPECT_EQ(handler.disconnects, std::vector<ChassisDisconnectReason>{ChassisDisconnectReason::Normal});
            handler.disconnects.clear();
            handler.channels = 0;
            handler.blocks = 0;
        }
        for (const char* callback :
             {"callbackHaveChassisConfig", "callbackAddChannel", "callbackDataReady", "callbackChassisDisconnected"}) {
            const std::string record = std::string(callback) + " threw ";
            EXPECT_GE(capture.Count(record), 1u) << callback;
        }
        EXPECT_GE(capture.Count(thrown.recorded), 1u);
        capture.Clear();
        simulator->Stop();
    }
}

// Disconnect waits for the connection thread, which waits for the lock a callback runs under:
// from a callback on the caller's thread of SetQueueSize it is refused (and so is Connect from
// any callback), from a callback on the connection thread it ends the connection afterwards.
TEST_F(CallbackContract, ConnectAndDisconnectFromCallbacksNeverHang)
{
    ConnectStreaming(10);
    static thread_local bool t_insideSetQueueSize = false;
    std::atomic<int> calls{0};
    std::atomic<bool> connected{true};
    handler.React([&](const char* callback) {
        if (std::string(callback) != "callbackDataReady" || !t_insideSetQueueSize) return;
        connected = system->Connect();
        system->Disconnect();
        ++calls;
    });
    ASSERT_TRUE(handler.WaitUntil([&] { return handler.blocks >= 3; }));
    // SetQueueSize hands over the samples waiting in the block, if any: try until one call did.
    ReturnsWithinBudget("SetQueueSize whose callbackDataReady calls Connect and Disconnect", [&] {
        const auto deadline = std::chrono::steady_clock::now() + kBudget / 2;
        while (calls == 0 && std::chrono::steady_clock::now() < deadline) {
            t_insideSetQueueSize = true;
            system->SetQueueSize(5);
            t_insideSetQueueSize = false;
            if (calls == 0) std::this_thread::sleep_for(1ms);
        }
    });
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(connected);
    EXPECT_EQ(capture.Count("Disconnect called from a callback"), 1u);
    EXPECT_EQ(capture.Count("Connect called from a callback"), 1u);
    // Still connected: blocks of the new size keep coming from the connection thread.
    const int before = [&] {
        std::lock_guard lock(handler.mutex);
        return handler.blocks;
    }();
    ASSERT_TRUE(handler.WaitUntil([&] { return handler.blocks >= before + 10 && handler.lastBlockLength == 5; }));

    // On the connection thread Disconnect asks the connection to end once the callback returned.
    handler.React([&](const char* callback) {
        if (std::string(callback) == "callbackDataReady") system->Disconnect();
    });
    ASSERT_TRUE(handler.WaitUntil([&] { return !handler.disconnects.empty(); }));
    handler.React(nullptr);
    system->Disconnect();
    std::lock_guard lock(handler.mutex);
    EXPECT_EQ(handler.disconnects, std::vector<ChassisDisconnectReason>{ChassisDisconnectReason::Normal});
}

// A block of 4 G samples per channel is a valid request: the rows grow with the samples instead
// of reserving 32 GiB each at once (an untouched reservation still shows in virtual memory).
TEST_F(CallbackContract, HugeBlockSizeReservesNoMemoryUpFront)
{
    const long before = VirtualKiB();
    ASSERT_GT(before, 0);
    ConnectStreaming(20);
    system->SetQueueSize(UINT32_MAX);  // the next sample rebuilds the rows for the new size
    const int blocksBefore = [&] {
        std::lock_guard lock(handler.mutex);
        return handler.blocks;
    }();
    // Until a flush finds samples in the rows built for the new size.
    const auto deadline = std::chrono::steady_clock::now() + kBudget;
    while (!handler.WaitUntil([&] { return handler.blocks > blocksBefore; }, 20ms) &&
           std::chrono::steady_clock::now() < deadline) {
        system->SetQueueSize(UINT32_MAX);
    }
    ASSERT_TRUE(handler.WaitUntil([&] { return handler.blocks > blocksBefore; }, 0ms));
    EXPECT_LT(VirtualKiB() - before, 1024L * 1024) << "KiB of virtual memory added";
    system->SetQueueSize(10);
    ASSERT_TRUE(
        handler.WaitUntil([&] { return handler.blocks >= blocksBefore + 10 && handler.lastBlockLength == 10; }));
}

}  // namespace
}  // namespace Sorvane
