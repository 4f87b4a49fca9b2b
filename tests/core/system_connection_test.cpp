// A system object against the chassis simulator over TLS on loopback: connecting, disconnecting,
// reconnecting and destruction, each connection reported exactly once and with its reason.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/log_capture.h"
#include "common/own_loopback.h"
#include "common/temp_home.h"
#include "core/sensor_card_status.h"
#include "sim/chassis_simulator.h"
#include "sim/test_certificates.h"
#include "sorvane/base/sorvane_logger.h"
#include "sorvane/core/sorvane_mgr.h"
#include "sorvane/link/tls_trust.h"

namespace Sorvane {
namespace {

using namespace std::chrono_literals;

// Every wait on state ends within this budget, which holds on two loaded cores under the sanitizers.
constexpr auto kBudget = 30s;

// Counts disconnections and checks that no two callbacks ever run at the same time.
class DisconnectHandler : public CallbackHandler {
public:
    void callbackChassisDisconnected(ChassisDisconnectReason reason) override
    {
        Enter();
        {
            std::lock_guard lock(mutex);
            reasons.push_back(reason);
        }
        changed.notify_all();
        Leave();
    }
    void callbackDataReady(const SampleBlock&) override
    {
        Enter();
        ++blocks;
        Leave();
    }
    void callbackAddChannel(StreamID) override
    {
        Enter();
        ++channels;
        Leave();
    }
    void callbackRemoveChannel(StreamID) override
    {
        Enter();
        Leave();
    }

    std::vector<ChassisDisconnectReason> Reasons()
    {
        std::lock_guard lock(mutex);
        return reasons;
    }
    bool WaitForDisconnects(size_t count, std::chrono::milliseconds timeout = kBudget)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return reasons.size() >= count; });
    }

    std::atomic<int> overlaps{0};
    std::atomic<int> blocks{0};
    std::atomic<int> channels{0};

private:
    void Enter()
    {
        if (inside.fetch_add(1) != 0) ++overlaps;
    }
    void Leave() { inside.fetch_sub(1); }

    std::atomic<int> inside{0};
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<ChassisDisconnectReason> reasons;
};

class SystemConnection : public ::testing::Test {
protected:
    // Each test listens on an address of its own (127.30.*.index), so tests run in parallel.
    void StartSimulator(int index)
    {
        SorvaneSim::SimulatorConfig config = SorvaneTest::TrustedSimulatorConfig();
        config.sampleRateHz = 200;
        simulator = SorvaneTest::StartSimulatorOnOwnAddress(config, 30, index, address);
        ASSERT_NE(simulator, nullptr);
    }

    bool WaitForStatusConnections(int count)
    {
        return simulator->WaitUntil(
            [count](const SorvaneSim::SimulatorObservations& seen) {
                return seen.statusConnections >= count && seen.dataLinksOpened >= count;
            },
            kBudget);
    }

    // The manager reads the device list under HOME and prints the log; the tests keep quiet.
    void SetUp() override { ReplaceLoggerSinks(nullptr); }
    void TearDown() override { ReplaceLoggerSinks(nullptr); }

    SorvaneTest::TempHome home;
    SorvaneMgr mgr;
    std::unique_ptr<SorvaneSim::ChassisSimulator> simulator;
    std::string address;  // of the simulator
    DisconnectHandler handler;
};

TEST_F(SystemConnection, ConnectAndDisconnectReportOnce)
{
    StartSimulator(1);
    auto system = mgr.GetSystem(address);
    system->RegisterCallbacks(&handler);
    ASSERT_TRUE(system->Connect());
    ASSERT_TRUE(WaitForStatusConnections(1));
    std::this_thread::sleep_for(100ms);  // let data flow through the system object
    system->Disconnect();
    EXPECT_EQ(handler.Reasons(), (std::vector<ChassisDisconnectReason>{ChassisDisconnectReason::Normal}));
    system->Disconnect();  // a second Disconnect finds nothing to stop
    EXPECT_EQ(handler.Reasons().size(), 1u);
    EXPECT_EQ(handler.overlaps, 0);
}

TEST_F(SystemConnection, ConnectWhileConnectedReplacesTheConnection)
{
    StartSimulator(2);
    auto system = mgr.GetSystem(address);
    system->RegisterCallbacks(&handler);
    ASSERT_TRUE(system->Connect());
    ASSERT_TRUE(WaitForStatusConnections(1));
    ASSERT_TRUE(system->Connect());
    EXPECT_EQ(handler.Reasons().size(), 1u) << "the old connection ended first";
    ASSERT_TRUE(WaitForStatusConnections(2));
    system->Disconnect();
    EXPECT_EQ(handler.Reasons(),
              (std::vector<ChassisDisconnectReason>{ChassisDisconnectReason::Normal, ChassisDisconnectReason::Normal}));
    EXPECT_EQ(handler.overlaps, 0);
}

TEST_F(SystemConnection, DestroyingAConnectedSystemEndsItsConnection)
{
    StartSimulator(3);
    auto system = mgr.GetSystem(address);
    system->RegisterCallbacks(&handler);
    ASSERT_TRUE(system->Connect());
    ASSERT_TRUE(WaitForStatusConnections(1));
    system.reset();
    // When the connection thread held the object for a packet just then, the object ends on that
    // thread, and the end is reported from there.
    EXPECT_TRUE(handler.WaitForDisconnects(1));
    EXPECT_EQ(handler.Reasons().size(), 1u);
    EXPECT_TRUE(simulator->WaitUntil(
        [](const SorvaneSim::SimulatorObservations& seen) { return seen.statusLinksEnded >= 1; }, kBudget));
}

// Released while data flows, the last reference often ends on the connection thread (which holds
// the object for each packet): every connection is still reported ended exactly once.
TEST_F(SystemConnection, EveryDestroyedSystemReportsItsEndOnce)
{
    constexpr int kRounds = 12;
    for (int round = 1; round <= kRounds; ++round) {
        // A chassis of its own each round, so no round meets the last one's connections on the
        // fixed ports.
        StartSimulator(100 + round);
        auto system = mgr.GetSystem(address);
        system->RegisterCallbacks(&handler);
        ASSERT_TRUE(system->Connect());
        ASSERT_TRUE(WaitForStatusConnections(1));
        system.reset();
        ASSERT_TRUE(handler.WaitForDisconnects(static_cast<size_t>(round))) << "round " << round;
    }
    std::this_thread::sleep_for(50ms);  // a second report would come at once
    EXPECT_EQ(handler.Reasons(), std::vector<ChassisDisconnectReason>(kRounds, ChassisDisconnectReason::Normal));
    EXPECT_EQ(handler.overlaps, 0);
}

TEST_F(SystemConnection, OverlongStatusMessageEndsTheConnectionWithError)
{
    StartSimulator(4);
    auto system = mgr.GetSystem(address);
    system->RegisterCallbacks(&handler);
    ASSERT_TRUE(system->Connect());
    ASSERT_TRUE(WaitForStatusConnections(1));
    simulator->SendOversizeStatusMessage();
    ASSERT_TRUE(handler.WaitForDisconnects(1));
    EXPECT_EQ(handler.Reasons(), (std::vector<ChassisDisconnectReason>{ChassisDisconnectReason::Error}));
    system->Disconnect();  // joins the ended thread; no second report
    EXPECT_EQ(handler.Reasons().size(), 1u);
    // The system object reconnects on request.
    ASSERT_TRUE(system->Connect());
    ASSERT_TRUE(WaitForStatusConnections(2));
    system->Disconnect();
    EXPECT_EQ(handler.Reasons().size(), 2u);
}

TEST_F(SystemConnection, PeerClosingIsANormalEnd)
{
    StartSimulator(5);
    auto system = mgr.GetSystem(address);
    system->RegisterCallbacks(&handler);
    ASSERT_TRUE(system->Connect());
    ASSERT_TRUE(WaitForStatusConnections(1));
    SorvaneTest::LogCapture log;
    simulator->CloseLinks();
    ASSERT_TRUE(handler.WaitForDisconnects(1));
    EXPECT_EQ(handler.Reasons(), (std::vector<ChassisDisconnectReason>{ChassisDisconnectReason::Normal}));
    system->Disconnect();
    EXPECT_EQ(handler.Reasons().size(), 1u);
    // An orderly close is no failure: one information record that says the chassis closed the
    // link, no warning or error in the library's internal words.
    EXPECT_EQ(log.Texts(spdlog::level::warn), std::vector<std::string>{}) << log.Text();
    EXPECT_EQ(log.Count("The chassis at " + address + " closed the "), 1u) << log.Text();
    for (const std::string& text : log.Texts(spdlog::level::info)) {
        EXPECT_EQ(text.find("SSL_ERROR"), std::string::npos) << text;
        EXPECT_EQ(text.find("ReadSslSocket"), std::string::npos) << text;
    }
}

TEST_F(SystemConnection, HostThatDoesNotAnswerFailsWithoutCallback)
{
    auto system = mgr.GetSystem(SorvaneTest::OwnLoopbackAddress(30, 99));  // nothing listens there
    system->RegisterCallbacks(&handler);
    EXPECT_FALSE(system->Connect());
    const auto start = std::chrono::steady_clock::now();
    system->Disconnect();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(handler.Reasons().empty());
}

TEST_F(SystemConnection, DisconnectFromAnotherThreadEndsAConnectInProgress)
{
    // A chassis that takes the TCP connection and never answers the TLS handshake.
    const SorvaneSim::SimulatorConfig defaults;
    int listener = -1;
    std::string silent;
    for (int attempt = 0; attempt < 8 && listener < 0; ++attempt) {
        silent = SorvaneTest::OwnLoopbackAddress(30, 97, attempt);
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(defaults.statusPort);
        inet_pton(AF_INET, silent.c_str(), &where.sin_addr);
        if (bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0 || listen(listener, 4) != 0) {
            close(listener);
            listener = -1;
        }
    }
    ASSERT_GE(listener, 0);
    auto system = mgr.GetSystem(silent);
    system->RegisterCallbacks(&handler);
    SorvaneTest::LogCapture log;
    std::atomic<bool> connected{true};
    std::thread connecting([&] { connected = system->Connect(); });
    // The handshake is under way once the connection waits in the listener's queue.
    pollfd waiting{listener, POLLIN, 0};
    EXPECT_EQ(poll(&waiting, 1, std::chrono::milliseconds(kBudget).count()), 1);
    const auto start = std::chrono::steady_clock::now();
    system->Disconnect();
    connecting.join();
    // Well inside the handshake's own deadline (10 s): the Disconnect broke it off.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(connected);
    EXPECT_TRUE(handler.Reasons().empty());
    close(listener);
    // The application's own cancel: one information record, no error (this test pins no CA,
    // which is warned about; the handshake was cut off before the certificate mattered).
    EXPECT_EQ(log.Texts(spdlog::level::err), std::vector<std::string>{}) << log.Text();
    EXPECT_EQ(log.Count("ended by a Disconnect from another thread"), 1u) << log.Text();
    for (const std::string& text : log.Texts(spdlog::level::info)) {
        for (const char* failure : {"cancelled by Stop", "Could not connect", "Failed to establish connection"}) {
            EXPECT_EQ(text.find(failure), std::string::npos) << text;
        }
    }
}

TEST_F(SystemConnection, WithoutHandlerNothingIsCalled)
{
    StartSimulator(6);
    auto system = mgr.GetSystem(address);
    system->RegisterCallbacks(&handler);
    system->RegisterCallbacks(nullptr);
    ASSERT_TRUE(system->Connect());
    ASSERT_TRUE(WaitForStatusConnections(1));
    system->Disconnect();
    EXPECT_TRUE(handler.Reasons().empty());
}

// Holds the only reference to its system object and lets go of it inside a callback.
class ReleasingHandler : public CallbackHandler {
public:
    void callbackChassisDisconnected(ChassisDisconnectReason) override
    {
        connectionThread = static_cast<pid_t>(syscall(SYS_gettid));
        system.reset();
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    bool WaitReleased()
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kBudget, [&] { return released; });
    }

    std::shared_ptr<SorvaneSystem> system;
    std::atomic<pid_t> connectionThread{0};
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
};

TEST_F(SystemConnection, LastReferenceReleasedOnTheConnectionThread)
{
    StartSimulator(8);
    ReleasingHandler releasing;
    releasing.system = mgr.GetSystem(address);
    std::weak_ptr<SorvaneSystem> watch = releasing.system;
    releasing.system->RegisterCallbacks(&releasing);
    ASSERT_TRUE(releasing.system->Connect());
    ASSERT_TRUE(WaitForStatusConnections(1));
    simulator->CloseLinks();
    ASSERT_TRUE(releasing.WaitReleased());
    // The object goes once the connection thread has left it; that thread cannot wait for itself
    // and ends by itself, freeing its TLS links on the way. It is waited for here, so that the
    // program never exits (and the leak check never runs) while it still frees them.
    const std::string threadEntry = "/proc/self/task/" + std::to_string(releasing.connectionThread.load());
    const auto deadline = std::chrono::steady_clock::now() + kBudget;
    while ((!watch.expired() || std::filesystem::exists(threadEntry)) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(std::filesystem::exists(threadEntry)) << "the connection thread has not ended";
    EXPECT_TRUE(simulator->WaitUntil(
        [](const SorvaneSim::SimulatorObservations& seen) { return seen.statusLinksEnded >= 1; }, kBudget));
}

using Test::ChassisAndChannels;

TEST_F(SystemConnection, CallbacksOfTheConnectionThreadAndTheCallerNeverOverlap)
{
    StartSimulator(7);
    auto system = mgr.GetSystem(address);
    system->RegisterCallbacks(&handler);
    ASSERT_TRUE(system->Connect());
    ASSERT_TRUE(WaitForStatusConnections(1));
    simulator->SendStatusPayload(ChassisAndChannels(200));
    // Blocks come from the connection thread, and from this thread whenever SetQueueSize delivers
    // the pending samples first.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    uint32_t size = 1;
    while ((handler.blocks < 50 || handler.channels < 4) && std::chrono::steady_clock::now() < deadline) {
        system->SetQueueSize(size);
        size = size % 3 + 1;
        std::this_thread::sleep_for(1ms);
    }
    system->Disconnect();
    EXPECT_EQ(handler.channels, 4);
    EXPECT_GE(handler.blocks, 50);
    EXPECT_EQ(handler.overlaps, 0);
    EXPECT_EQ(handler.Reasons().size(), 1u);
}

}  // namespace
}  // namespace Sorvane
