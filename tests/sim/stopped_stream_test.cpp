// A data stream that stops while the links stay up, as a lab meets it: the real library against a
// simulated system over TLS on loopback, and the log as the user reads it.
//
// Before, nothing at all was told while every chassis was silent: the records of silence ran only
// when some chassis' sample arrived, so a stream that stopped entirely was told only once it came
// back. A chassis clock that went back ended a silence that went on ("sends again ... after 0.000 s
// without data"), held back its next record, or made it last 2^56 ticks. And a chassis that sent
// data but no channel configuration after a reconnection had every sample dropped without a word.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Core>
#include <QString>

#include "common/log_capture.h"
#include "common/own_loopback.h"
#include "common/temp_home.h"
#include "common/watched_state.h"
#include "sim/chassis_simulator.h"
#include "sim/simulated_chassis_behaviour.h"
#include "sorvane/core/sorvane_mgr.h"
#include "sorvane/proto/sorvane-protocol.pb.h"
#include "sorvane/recording/fiff_reader.h"

namespace SorvaneTest {
namespace {

using namespace std::chrono_literals;
using Sorvane::RecordingCompleteStatus;
using SteadyClock = std::chrono::steady_clock;

constexpr int kSuite = 61;
constexpr double kRateHz = 1000.0;                        // the simulator's default
constexpr uint64_t kClockMask = (uint64_t{1} << 56) - 1;  // the chassis clock has 56 bits

// A simulated system whose chassis can fall silent for a number of samples, its clock jumping
// meanwhile, and which can hold back the channel configuration it sends a client that connects.
// Its own count of samples is state a test waits on.
class ScriptedChassis : public SorvaneSim::SimulatedChassisBehaviour, public WatchedState {
public:
    // The chassis clock reads 100 s when the data begins, so that it can go back a little without
    // wrapping.
    explicit ScriptedChassis(SorvaneSim::SimulatedSystem system) : SimulatedChassisBehaviour(system)
    {
        JumpTimestamp(100 * 125000);
    }

    // On the event loop: the chassis of `chassisMask` send nothing for the next `samples` samples
    // (the others send on); after `jumpAfter` of them the clock moves by `jumpTicks` (modulo 2^56:
    // 2^56 - n moves it n ticks back, below 0 it wraps).
    void Silence(uint32_t chassisMask, int samples, int jumpAfter = -1, uint64_t jumpTicks = 0)
    {
        m_silentMask = chassisMask;
        m_silenceTotal = samples;
        m_silenceLeft = samples;
        m_jumpAfter = jumpAfter;
        m_jumpTicks = jumpTicks;
        Mute(true);
        Change([&] { silenceOver = samples == 0; });
    }

    // On the event loop, or before a client connects: while set, the channel configuration a client
    // is sent when it connects is held back (what else the packet holds goes out).
    void WithholdChannelConfig(bool withhold) { m_withhold = withhold; }
    // On the event loop: sends the configuration held back, once.
    void ReleaseChannelConfig(SorvaneSim::ChassisOutbox& outbox)
    {
        if (m_held.has_status_message()) outbox.SendStatus(m_held.SerializeAsString());
        m_held.Clear();
    }

    void OnClientConnected(SorvaneSim::ChassisOutbox& outbox) override
    {
        Change([&] { samplesSinceConnect = 0; });
        if (!m_withhold) {
            SimulatedChassisBehaviour::OnClientConnected(outbox);
            return;
        }
        Holding holding(*this, outbox);
        SimulatedChassisBehaviour::OnClientConnected(holding);
    }

    void OnSample(uint64_t timestamp, SorvaneSim::ChassisOutbox& outbox) override
    {
        if (m_silenceLeft > 0 && m_silenceTotal - m_silenceLeft == m_jumpAfter) JumpTimestamp(m_jumpTicks);
        SimulatedChassisBehaviour::OnSample(timestamp, outbox);
        bool over = false;
        if (m_silenceLeft > 0 && --m_silenceLeft == 0) {
            Mute(false);
            over = true;
        }
        Change([&] {
            ++samplesSinceConnect;
            silenceOver |= over;
        });
    }

    // Guarded by the mutex.
    uint64_t samplesSinceConnect = 0;  // samples the chassis clock reached since a client connected
    bool silenceOver = false;          // the last Silence has ended

private:
    class Holding : public SorvaneSim::ChassisOutbox {
    public:
        Holding(ScriptedChassis& chassis, SorvaneSim::ChassisOutbox& out) : m_chassis(chassis), m_out(out) {}
        void SendStatus(std::string payload) override
        {
            Sorvane::ProtocolPacket packet;
            if (packet.ParseFromString(payload) && packet.has_status_message() &&
                packet.status_message().has_channel_config()) {
                m_chassis.m_held.Clear();
                *m_chassis.m_held.mutable_status_message()->mutable_channel_config() =
                    packet.status_message().channel_config();
                packet.mutable_status_message()->clear_channel_config();
                payload = packet.SerializeAsString();
            }
            m_out.SendStatus(std::move(payload));
        }
        void SendData(const uint8_t* packet, size_t length) override { m_out.SendData(packet, length); }
        void SetSampleRate(double rateHz) override { m_out.SetSampleRate(rateHz); }

    private:
        ScriptedChassis& m_chassis;
        SorvaneSim::ChassisOutbox& m_out;
    };

    void Mute(bool muted)
    {
        for (int c = 0; c < 32; ++c) {
            if ((m_silentMask >> c & 1u) != 0) MuteChassis(c, muted);
        }
    }

    uint32_t m_silentMask = 0;
    int m_silenceTotal = 0;
    int m_silenceLeft = 0;
    int m_jumpAfter = -1;
    uint64_t m_jumpTicks = 0;
    bool m_withhold = false;
    Sorvane::ProtocolPacket m_held;
};

// What the application sees of each channel: its values in all, those NaN and those known.
class Application : public Sorvane::CallbackHandler, public WatchedState {
public:
    struct Channel {
        size_t values = 0;
        size_t nan = 0;
        size_t known = 0;
    };

    void callbackDataReady(const Sorvane::SampleBlock& block) override
    {
        Change([&] {
            for (const Sorvane::ChannelSamples& row : block.channels) {
                Channel& channel = channels[row.streamId];
                for (double value : row.samples) {
                    ++channel.values;
                    if (std::isnan(value)) {
                        ++channel.nan;
                    } else {
                        ++channel.known;
                    }
                }
            }
        });
    }
    void callbackRemoveChannel(Sorvane::StreamID) override
    {
        // An application's own slow work, on the connection thread.
        std::this_thread::sleep_for(holdInRemove.load());
        Change([&] { ++removed; });
    }
    void callbackChassisDisconnected(Sorvane::ChassisDisconnectReason) override
    {
        Change([&] { ++disconnections; });
    }
    void callbackRecordingComplete(std::string filePath, RecordingCompleteStatus status) override
    {
        Change([&] { completions.emplace_back(filePath, status); });
    }

    // The fewest known values of any of `streams`. Called with the lock held.
    size_t FewestKnown(const std::vector<uint32_t>& streams)
    {
        size_t fewest = SIZE_MAX;
        for (uint32_t id : streams) fewest = std::min(fewest, channels[id].known);
        return fewest;
    }

    std::atomic<std::chrono::milliseconds> holdInRemove{std::chrono::milliseconds(0)};
    std::map<uint32_t, Channel> channels;
    int removed = 0;
    int disconnections = 0;
    std::vector<std::pair<std::string, RecordingCompleteStatus>> completions;
};

// The seconds a record states before `unit` (" s without data", " s)"...), from the first record
// that holds `fragment`; NaN when there is none.
double SecondsIn(const LogCapture& logs, const std::string& fragment, const std::string& pattern)
{
    for (const std::string& text : logs.Texts(spdlog::level::trace)) {
        if (text.find(fragment) == std::string::npos) continue;
        std::smatch match;
        if (std::regex_search(text, match, std::regex(pattern))) return std::stod(match[1].str());
    }
    return std::nan("");
}

class StoppedStream : public ::testing::Test {
protected:
    void TearDown() override { Stop(); }

    // A simulated system of `chassisCount` chassis of `sensors` tri-axis sensors each (chassis 0
    // also streams four analog inputs and a digital input), connected, every channel streaming.
    void Connect(int index, int chassisCount, int sensors)
    {
        {
            std::lock_guard lock(application.mutex);
            application.channels.clear();
            application.completions.clear();
            application.removed = 0;
            application.disconnections = 0;
        }
        SorvaneSim::SimulatedSystem shape;
        shape.chassisCount = chassisCount;
        shape.sensorsPerChassis = sensors;
        simulator = StartSimulatorOnOwnAddress(TrustedSimulatorConfig(), kSuite, index, address, [&] {
            auto owned = std::make_unique<ScriptedChassis>(shape);
            chassis = owned.get();
            return owned;
        });
        ASSERT_NE(simulator, nullptr);
        system = manager.GetSystem(address);
        system->RegisterCallbacks(&application);
        ASSERT_TRUE(system->Connect());
        ASSERT_TRUE(application.WaitUntil([&] { return application.FewestKnown(chassis->InitialStreamIds()) >= 100; }))
            << "the data did not flow";
    }

    void Stop()
    {
        if (system) {
            system->Disconnect();
            system->RegisterCallbacks(nullptr);
            system.reset();
        }
        if (simulator) {
            simulator->Stop();  // kept: the test reads its chassis afterwards
        }
    }

    void Record(int seconds)
    {
        Sorvane::RecordingParams params;
        params.outputDir = home.Path().string() + "/recordings";
        params.fileStem = "stopped" + std::to_string(++m_recordings);
        params.durationSeconds = seconds;
        ASSERT_TRUE(system->StartRecording(params, {}));
    }

    // Waits until every channel has `more` known values beyond what it had on entry.
    bool KnownValuesGrowBy(size_t more, std::chrono::milliseconds timeout = 60s)
    {
        const std::vector<uint32_t>& streams = chassis->InitialStreamIds();
        const size_t before = [&] {
            std::lock_guard lock(application.mutex);
            return application.FewestKnown(streams);
        }();
        return application.WaitUntil([&] { return application.FewestKnown(streams) >= before + more; }, timeout);
    }

    TempHome home;
    Sorvane::SorvaneMgr manager;
    Application application;
    std::unique_ptr<SorvaneSim::ChassisSimulator> simulator;
    ScriptedChassis* chassis = nullptr;  // owned by the simulator
    std::shared_ptr<Sorvane::SorvaneSystem> system;
    std::string address;

private:
    int m_recordings = 0;
};

struct StopCase {
    const char* name;
    int chassisCount;
    int sensors;
    uint32_t stopping;  // chassis mask; 0: every chassis sends on
    int samples;        // how long, at 1000 Hz
    bool record;
    int jumpAfter = -1;  // samples into the silence at which the chassis clock goes back
    double jumpBackSeconds = 0;
};

// Every chassis stops, or some of them, for a time, with and without a recording; the chassis
// clock going back or wrapping during a chassis' silence. A stream that stops is told after a
// second, every ten seconds while it lasts and when it ends, with how long it lasted on this
// machine's clock, whether or not a chassis still sends; a chassis that stops while another sends
// the same, under its own records; nothing when the data flows on.
TEST_F(StoppedStream, AStopIsToldWhenItBeginsWhileItLastsAndWhenItEnds)
{
    const StopCase cases[] = {
        {"nothing stops, 1 x 16", 1, 16, 0x0, 2000, false},
        {"1 x 16 stops for 2.5 s", 1, 16, 0x1, 2500, false},
        {"1 x 16 stops for 2.5 s while recording", 1, 16, 0x1, 2500, true},
        {"4 x 4 stop for 2.5 s", 4, 4, 0xF, 2500, false},
        {"4 x 4 stop for 2.5 s while recording", 4, 4, 0xF, 2500, true},
        {"chassis 1 of 2 stops for 2.5 s", 2, 4, 0x2, 2500, false},
        {"chassis 1 of 2 stops for 2.5 s while recording", 2, 4, 0x2, 2500, true},
        {"1 x 16 stops for 12 s", 1, 16, 0x1, 12000, false},
        {"chassis 1 of 2 stops for 2.5 s, its clock going back 2 s after 1.5 s", 2, 4, 0x2, 2500, false, 1500, 2.0},
        {"chassis 1 of 2 stops for 2.5 s, its clock wrapping back an hour after 0.5 s", 2, 4, 0x2, 2500, false, 500,
         3600.0},
    };
    int index = 0;
    auto run = [&](const StopCase& c) {
        LogCapture logs;
        Connect(++index, c.chassisCount, c.sensors);
        if (c.record) Record(5);
        const uint64_t jumpTicks = (uint64_t{1} << 56) - static_cast<uint64_t>(c.jumpBackSeconds * 125000.0);
        const auto start = SteadyClock::now();
        simulator->Run([target = chassis, c, jumpTicks](SorvaneSim::ChassisOutbox&) {
            target->Silence(c.stopping, c.samples, c.jumpAfter, jumpTicks & kClockMask);
        });
        ASSERT_TRUE(chassis->WaitUntil([&] { return chassis->silenceOver; }, 60s)) << "the silence did not end";
        // The data back: more than half a second of every channel after the silence.
        ASSERT_TRUE(KnownValuesGrowBy(600)) << "the data did not come back";
        const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
        if (c.record) {
            ASSERT_TRUE(application.WaitUntil([&] { return application.completions.size() == 1; }, 60s))
                << "the recording did not complete";
        }
        Stop();

        const std::string host = address;
        const double nominal = c.samples / kRateHz;
        const bool whole = c.stopping != 0 && c.stopping == (1u << c.chassisCount) - 1;
        const size_t repeats = c.samples >= 12000 ? 1 : 0;
        EXPECT_EQ(application.removed, 0) << "a channel was removed";
        // The stream as a whole.
        EXPECT_EQ(logs.Count("The data stream of " + host + " has stopped"), whole ? 1u : 0u) << logs.Text();
        EXPECT_EQ(logs.Count("The data stream of " + host + " has sent no data for"), whole ? repeats : 0u)
            << logs.Text();
        EXPECT_EQ(logs.Count("The data stream of " + host + " sends again"), whole ? 1u : 0u) << logs.Text();
        if (whole) {
            const double lasted =
                SecondsIn(logs, "The data stream of " + host + " sends again", R"(after ([0-9.]+) s without data)");
            EXPECT_GE(lasted, nominal - 0.75) << logs.Text();
            EXPECT_LE(lasted, seconds + 0.5) << logs.Text();
        }
        // Each chassis.
        for (int k = 0; k < c.chassisCount; ++k) {
            SCOPED_TRACE("chassis " + std::to_string(k));
            const bool silent = !whole && (c.stopping >> k & 1u) != 0;
            const std::string chassisOf = "Chassis " + std::to_string(k) + " of " + host;
            EXPECT_EQ(logs.Count("carries nothing of chassis " + std::to_string(k) + ":"), silent ? 1u : 0u)
                << logs.Text();
            EXPECT_EQ(logs.Count(chassisOf + " has sent no data for"), silent ? 1u + repeats : 0u) << logs.Text();
            EXPECT_EQ(logs.Count(chassisOf + " has sent no data for 1.0 s"), silent ? 1u : 0u) << logs.Text();
            EXPECT_EQ(logs.Count(chassisOf + " sends again"), silent ? 1u : 0u) << logs.Text();
            // Its end is a warning, as its start and the whole stream's end are.
            const std::vector<std::string> warned = logs.Texts(spdlog::level::warn);
            EXPECT_EQ(
                std::count_if(warned.begin(), warned.end(),
                              [&](const std::string& text) { return text.rfind(chassisOf + " sends again", 0) == 0; }),
                silent ? 1 : 0)
                << logs.Text();
            if (silent) {
                const double lasted = SecondsIn(logs, chassisOf + " sends again", R"(after ([0-9.]+) s without data)");
                EXPECT_GE(lasted, nominal - 0.75) << logs.Text();
                EXPECT_LE(lasted, seconds + 0.5) << logs.Text();
            }
        }
        if (c.record) {
            ASSERT_EQ(application.completions.size(), 1u);
            EXPECT_EQ(application.completions[0].second, RecordingCompleteStatus::DurationReached);
            FiffReader reader;
            ASSERT_TRUE(reader.loadFile(QString::fromStdString(application.completions[0].first)));
            Eigen::MatrixXd data;
            Eigen::MatrixXd times;
            ASSERT_TRUE(reader.getData(data, times, -1, -1));
            EXPECT_EQ(static_cast<size_t>(data.rows()), chassis->InitialStreamIds().size());
            EXPECT_GE(data.cols(), 5000);
        }
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        run(c);
    }
}

// A stream is watched only once its data has begun on the connection: a chassis that opens its
// links and sends nothing is not told as a stream that stopped; once it has sent and stops, it is.
TEST_F(StoppedStream, NothingIsToldBeforeTheFirstSample)
{
    LogCapture logs;
    SorvaneSim::SimulatorConfig config = TrustedSimulatorConfig();
    config.streamData = false;
    SorvaneSim::SimulatedSystem shape;
    shape.sensorsPerChassis = 4;
    simulator = StartSimulatorOnOwnAddress(config, kSuite, 40, address, [&] {
        auto owned = std::make_unique<ScriptedChassis>(shape);
        chassis = owned.get();
        return owned;
    });
    ASSERT_NE(simulator, nullptr);
    system = manager.GetSystem(address);
    system->RegisterCallbacks(&application);
    ASSERT_TRUE(system->Connect());
    ASSERT_TRUE(simulator->WaitUntil([](const SorvaneSim::SimulatorObservations& seen) {
        return seen.dataLinksOpened == 1;
    })) << "the data link did not open";
    // Two seconds with the links open and no data: nothing may be told meanwhile.
    EXPECT_FALSE(application.WaitUntil([&] { return !application.channels.empty(); }, 2s));
    EXPECT_EQ(logs.Count("The data stream of " + address + " has stopped"), 0u) << logs.Text();

    simulator->SetStreaming(true);
    ASSERT_TRUE(application.WaitUntil([&] { return application.FewestKnown(chassis->InitialStreamIds()) >= 300; }));
    simulator->SetStreaming(false);
    // The stream stopped; the links stay up. Three seconds hold its first record (after a second),
    // not the next (ten seconds later).
    EXPECT_FALSE(application.WaitUntil([&] { return application.disconnections != 0; }, 3s)) << "the links ended";
    Stop();
    EXPECT_EQ(logs.Count("The data stream of " + address + " has stopped"), 1u) << logs.Text();
    EXPECT_LE(SecondsIn(logs, "has stopped", R"(no data for ([0-9.]+) s)"), 1.6) << logs.Text();
    EXPECT_EQ(logs.Count("The data stream of " + address + " sends again"), 0u) << logs.Text();
}

// An application whose callback holds the connection thread for 1.8 s while the chassis sends on:
// the packets wait in the link behind the held thread, and the stream did not stop. Before, the
// watch looked at the packet count before the pass read them, and told "has stopped ... every
// chassis stopped sending" and then "sends again". A real stop is still told at about a second
// (AStopIsToldWhenItBeginsWhileItLastsAndWhenItEnds).
TEST_F(StoppedStream, AConnectionThreadHeldByTheApplicationIsNoStop)
{
    Connect(50, 1, 4);
    LogCapture logs;
    application.holdInRemove = 1800ms;
    for (int hold = 1; hold <= 3; ++hold) {
        SCOPED_TRACE("hold " + std::to_string(hold));
        // The chassis stops a stream and says so on the status link: the callback of its removal
        // holds the thread.
        system->ConfigureStreams(false, Sorvane::StreamTypeBy, {1}, false);
        ASSERT_TRUE(application.WaitUntil([&] { return application.removed == hold; })) << "no channel was removed";
        system->ConfigureStreams(true, Sorvane::StreamTypeBy, {1}, false);
        // More than a second of data after the hold, the stream included that came back.
        ASSERT_TRUE(KnownValuesGrowBy(1500)) << "the data did not flow after the hold";
    }
    application.holdInRemove = 0ms;
    EXPECT_EQ(logs.Count("has stopped"), 0u) << logs.Text(spdlog::level::warn);
    EXPECT_EQ(logs.Count("sends again"), 0u) << logs.Text(spdlog::level::warn);
    Stop();
}

struct AwaitedCase {
    const char* name;
    int releaseAfter;  // samples of the new connection before its channel configuration; -1: never
    int runFor;        // samples of the new connection the test waits for
};

// A chassis that reconnects and sends data but no channel configuration (or a late one): its data
// cannot be placed and is dropped. Told within about a second, every ten seconds while it lasts,
// and when the configuration comes, with how many samples were dropped over how long.
TEST_F(StoppedStream, DataDroppedWhileTheChannelConfigurationIsAwaitedIsTold)
{
    const AwaitedCase cases[] = {
        {"late, after 2 s", 2000, 0},
        {"never, for 12 s", -1, 12000},
    };
    int index = 20;
    auto run = [&](const AwaitedCase& c) {
        Connect(++index, 1, 4);
        // The chassis restarts and withholds its channel configuration from the next connection.
        simulator->Run([target = chassis](SorvaneSim::ChassisOutbox&) { target->WithholdChannelConfig(true); });
        simulator->CloseLinks();
        ASSERT_TRUE(application.WaitUntil([&] { return application.disconnections == 1; }));
        LogCapture logs;
        ASSERT_TRUE(system->Connect());
        uint64_t sentBeforeRelease = 0;
        if (c.releaseAfter >= 0) {
            ASSERT_TRUE(chassis->WaitUntil([&] { return chassis->samplesSinceConnect >= uint64_t(c.releaseAfter); }));
            simulator->Run(
                [target = chassis](SorvaneSim::ChassisOutbox& outbox) { target->ReleaseChannelConfig(outbox); });
            ASSERT_TRUE(KnownValuesGrowBy(300)) << "the data did not flow after the channel configuration";
            {
                std::lock_guard lock(chassis->mutex);
                sentBeforeRelease = chassis->samplesSinceConnect;
            }
        } else {
            ASSERT_TRUE(chassis->WaitUntil([&] { return chassis->samplesSinceConnect >= uint64_t(c.runFor); }, 60s));
        }
        Stop();

        const std::string host = address;
        const bool late = c.releaseAfter >= 0;
        EXPECT_EQ(logs.Count("Data from " + host + " arrives but is dropped"), 1u) << logs.Text();
        EXPECT_LE(SecondsIn(logs, "arrives but is dropped", R"(samples in ([0-9.]+) s)"), 1.6) << logs.Text();
        EXPECT_EQ(logs.Count("Data from " + host + " is still dropped"), late ? 0u : 1u) << logs.Text();
        EXPECT_EQ(logs.Count("The channel configuration of " + host + " came after"), late ? 1u : 0u) << logs.Text();
        EXPECT_EQ(logs.Count("The data stream of " + host + " has stopped"), 0u)
            << "data arrived all along" << logs.Text();
        if (late) {
            std::smatch match;
            bool found = false;
            for (const std::string& text : logs.Texts()) {
                if (std::regex_search(text, match, std::regex(R"(came after ([0-9]+) samples in ([0-9.]+) s)"))) {
                    found = true;
                    const double dropped = std::stod(match[1].str());
                    EXPECT_GE(dropped, c.releaseAfter - 300.0) << text;
                    EXPECT_LE(dropped, static_cast<double>(sentBeforeRelease)) << text;
                    EXPECT_NEAR(std::stod(match[2].str()), c.releaseAfter / kRateHz, 0.75) << text;
                }
            }
            EXPECT_TRUE(found) << logs.Text();
        }
    };
    for (const AwaitedCase& c : cases) {
        SCOPED_TRACE(c.name);
        run(c);
    }
}

}  // namespace
}  // namespace SorvaneTest
