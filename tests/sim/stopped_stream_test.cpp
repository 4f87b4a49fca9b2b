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
#include <climits>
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
#include "common/mne_reader_view.h"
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

    // On the event loop: the chassis of the last Silence send again from the next sample on.
    void EndSilence()
    {
        m_silenceLeft = 0;
        Mute(false);
        Change([&] { silenceOver = true; });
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
        StartChassis(index, chassisCount, sensors);
        ASSERT_NE(simulator, nullptr);
        system = manager.GetSystem(address);
        system->RegisterCallbacks(&application);
        ASSERT_TRUE(system->Connect());
        ASSERT_TRUE(application.WaitUntil([&] { return application.FewestKnown(chassis->InitialStreamIds()) >= 100; }))
            << "the data did not flow";
    }

    // Starts that simulated system at `rateHz`, the chassis of `silentMask` sending nothing from
    // the opening of a data link until the test ends it (ScriptedChassis::EndSilence).
    void StartChassis(int index, int chassisCount, int sensors, double rateHz = kRateHz, uint32_t silentMask = 0)
    {
        SorvaneSim::SimulatedSystem shape;
        shape.chassisCount = chassisCount;
        shape.sensorsPerChassis = sensors;
        shape.sampleRateHz = rateHz;
        simulator = StartSimulatorOnOwnAddress(TrustedSimulatorConfig(), kSuite, index, address, [&] {
            auto owned = std::make_unique<ScriptedChassis>(shape);
            if (silentMask != 0) owned->Silence(silentMask, INT_MAX);
            chassis = owned.get();
            return owned;
        });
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
            EXPECT_EQ(data.cols(), 5000);
        }
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        run(c);
    }
}

struct AbsentCase {
    const char* name;
    int chassisCount;
    int sensors;
    uint32_t absent;       // chassis mask: these send nothing on the connection until the test lets them
    double seconds;        // at least this long, on the chassis clock
    double reconnectRate;  // 0: on the first connection; else on a reconnection, from 1000 Hz to this rate
    bool record = false;   // a recording of 5 s starts once the others' data flows
};

// A chassis that sends nothing from the start of a connection, or the whole stream after the
// channel configuration, while the links stay up: told as a silence is, a second after the
// configuration, every ten seconds while it lasts and when it sends at last, with how long that
// took on this machine's clock; the chassis' channels then join the blocks. A recording that
// starts meanwhile lacks its channels for its whole length, and says so. Channels a reconnection
// keeps are valid already: a chassis of them that sends nothing is a silence of its own records.
// Nothing is told while every chassis sends, also when the data begins a few hundred ms after the
// configuration.
TEST_F(StoppedStream, AChassisOrAStreamThatSendsNothingFromTheStartIsTold)
{
    const AbsentCase cases[] = {
        {"every chassis sends, 3 x 4", 3, 4, 0x0, 0, 0},
        {"every chassis sends, 3 x 4, recording", 3, 4, 0x0, 0, 0, true},
        {"every chassis sends first 0.3 s into the connection, 3 x 4", 3, 4, 0x7, 0.3, 0},
        {"chassis 1 of 3 x 4 sends nothing for 2.5 s", 3, 4, 0x2, 2.5, 0},
        {"chassis 1 of 3 x 4 sends nothing for 2.5 s, recording", 3, 4, 0x2, 2.5, 0, true},
        {"chassis 0 and 2 of 4 x 4 send nothing for 2.5 s", 4, 4, 0x5, 2.5, 0},
        {"chassis 1 of 3 x 4 sends nothing for 12 s", 3, 4, 0x2, 12, 0},
        {"chassis 1 of 3 x 4 sends nothing for 2.5 s after a reconnection from 1000 to 5000 Hz", 3, 4, 0x2, 2.5, 5000},
        {"chassis 1 of 3 x 4 sends nothing for 2.5 s after a reconnection from 1000 to 5000 Hz, recording", 3, 4, 0x2,
         2.5, 5000, true},
        {"chassis 1 of 3 x 4 sends nothing for 2.5 s after a reconnection that keeps every channel", 3, 4, 0x2, 2.5,
         1000},
        {"3 x 4 send nothing for 2.5 s", 3, 4, 0x7, 2.5, 0},
        {"1 x 16 sends nothing for 12 s", 1, 16, 0x1, 12, 0},
        {"3 x 4 send nothing for 2.5 s after a reconnection from 1000 to 5000 Hz", 3, 4, 0x7, 2.5, 5000},
        {"3 x 4 send nothing for 2.5 s after a reconnection that keeps every channel", 3, 4, 0x7, 2.5, 1000},
    };
    int index = 60;
    auto run = [&](const AbsentCase& c) {
        LogCapture logs;
        {
            std::lock_guard lock(application.mutex);
            application.channels.clear();
            application.completions.clear();
            application.removed = 0;
            application.disconnections = 0;
        }
        ++index;
        if (c.reconnectRate != 0) {
            Connect(index, c.chassisCount, c.sensors);
            const std::string first = address;
            simulator->Stop();
            ASSERT_TRUE(application.WaitUntil([&] {
                if (application.disconnections != 1) return false;
                application.channels.clear();  // what the new connection delivers is counted afresh
                return true;
            }));
            simulator.reset();
            StartChassis(index, c.chassisCount, c.sensors, c.reconnectRate, c.absent);
            ASSERT_NE(simulator, nullptr);
            ASSERT_EQ(address, first) << "the chassis came back on another address";
        } else {
            StartChassis(index, c.chassisCount, c.sensors, kRateHz, c.absent);
            ASSERT_NE(simulator, nullptr);
            system = manager.GetSystem(address);
            system->RegisterCallbacks(&application);
        }
        const double rate = c.reconnectRate != 0 ? c.reconnectRate : kRateHz;
        const std::vector<uint32_t>& streams = chassis->InitialStreamIds();
        std::vector<uint32_t> sending;
        std::map<int, size_t> channelsOf;
        for (uint32_t id : streams) {
            const int k = static_cast<int>(id & 0xFFu);
            ++channelsOf[k];
            if ((c.absent >> k & 1u) == 0) sending.push_back(id);
        }

        const auto start = SteadyClock::now();
        ASSERT_TRUE(system->Connect());
        if (!sending.empty()) {
            ASSERT_TRUE(application.WaitUntil([&] { return application.FewestKnown(sending) >= 250; }))
                << "the data of the chassis that send did not flow";
        }
        std::set<std::string> recorded;  // the names of the channels with data when the recording starts
        if (c.record) {
            Record(5);
            for (uint32_t id : sending) {
                std::string name;
                ASSERT_TRUE(system->GetNameStringFromStreamId(id, name));
                recorded.insert(name);
            }
        }
        if (c.absent != 0) {
            // The chassis clock is the script's: the others' data and the recording first, however
            // slowly they come, then the silence ends no sooner than its length.
            const auto samples = static_cast<uint64_t>(c.seconds * rate);
            ASSERT_TRUE(chassis->WaitUntil([&] { return chassis->samplesSinceConnect >= samples; }, 60s));
            simulator->Run([target = chassis](SorvaneSim::ChassisOutbox&) { target->EndSilence(); });
        }
        // Every channel with data, those of the silent chassis too: more than half a second of each.
        ASSERT_TRUE(application.WaitUntil([&] { return application.FewestKnown(streams) >= 600; }, 60s))
            << "the channels of the chassis that sent nothing did not join the blocks";
        const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
        if (c.record) {
            ASSERT_TRUE(application.WaitUntil([&] { return application.completions.size() == 1; }, 60s))
                << "the recording did not complete";
        }
        Stop();

        const std::string host = address;
        const bool whole = c.absent != 0 && c.absent == (1u << c.chassisCount) - 1;
        const bool kept = c.reconnectRate == kRateHz;
        const bool told = c.seconds >= 1.0;  // a wait of 0.3 s is a normal start
        const size_t repeats = c.seconds >= 12 ? 1 : 0;
        const auto within = [&](const std::string& fragment, const std::string& pattern) {
            const double lasted = SecondsIn(logs, fragment, pattern);
            EXPECT_GE(lasted, c.seconds - 0.75) << fragment << "\n" << logs.Text();
            EXPECT_LE(lasted, seconds + 0.5) << fragment << "\n" << logs.Text();
        };
        if (c.reconnectRate != 5000) EXPECT_EQ(application.removed, 0) << "a channel was removed";
        // The stream as a whole: it never stops once it has begun.
        const std::string stream = "The data stream of " + host;
        EXPECT_EQ(logs.Count(stream + " has stopped"), 0u) << logs.Text();
        EXPECT_EQ(logs.Count(stream + " has sent nothing for"), whole && told ? 1u : 0u) << logs.Text();
        EXPECT_EQ(logs.Count(stream + " has still sent nothing"), whole ? repeats : 0u) << logs.Text();
        EXPECT_EQ(logs.Count(stream + " sends at last"), whole && told ? 1u : 0u) << logs.Text();
        if (whole && told) {
            const double first = SecondsIn(logs, stream + " has sent nothing for", R"(nothing for ([0-9.]+) s)");
            EXPECT_GE(first, 1.0) << logs.Text();
            EXPECT_LE(first, 2.0) << logs.Text();
            within(stream + " sends at last", R"(at last, ([0-9.]+) s after)");
        }
        // Each chassis.
        for (int k = 0; k < c.chassisCount; ++k) {
            SCOPED_TRACE("chassis " + std::to_string(k));
            const bool absent = !whole && told && (c.absent >> k & 1u) != 0;
            const std::string chassisOf = "Chassis " + std::to_string(k) + " of " + host;
            // Channels kept from the last connection: the chassis' silence.
            EXPECT_EQ(logs.Count("carries nothing of chassis " + std::to_string(k) + ":"), absent && kept ? 1u : 0u)
                << logs.Text();
            EXPECT_EQ(logs.Count(chassisOf + " sends again"), absent && kept ? 1u : 0u) << logs.Text();
            // Channels not yet valid: the chassis is absent.
            EXPECT_EQ(logs.Count(chassisOf + " has sent nothing for"), absent && !kept ? 1u : 0u) << logs.Text();
            EXPECT_EQ(logs.Count(chassisOf + " has still sent nothing"), absent && !kept ? repeats : 0u) << logs.Text();
            EXPECT_EQ(logs.Count(chassisOf + " sends at last"), absent && !kept ? 1u : 0u) << logs.Text();
            if (absent && !kept) {
                const double first = SecondsIn(logs, chassisOf + " has sent nothing for", R"(nothing for ([0-9.]+) s)");
                EXPECT_GE(first, 1.0) << logs.Text();
                EXPECT_LE(first, 2.0) << logs.Text();
                EXPECT_EQ(SecondsIn(logs, chassisOf + " has sent nothing for", R"(others send: ([0-9]+) channels)"),
                          static_cast<double>(channelsOf[k]))
                    << logs.Text();
                within(chassisOf + " sends at last", R"(at last, ([0-9.]+) s after)");
            }
            // The recording.
            const std::string without = "channels chassis " + std::to_string(k) + " of " + host + " announced";
            const bool lacks = c.record && (c.absent >> k & 1u) != 0;
            EXPECT_EQ(logs.Count(without), lacks ? 1u : 0u) << logs.Text();
            if (lacks) {
                EXPECT_EQ(SecondsIn(logs, without, R"(starts without ([0-9]+) channels)"),
                          static_cast<double>(channelsOf[k]))
                    << logs.Text();
            }
        }
        if (c.record) {
            ASSERT_EQ(application.completions.size(), 1u);
            EXPECT_EQ(application.completions[0].second, RecordingCompleteStatus::DurationReached);
            const std::string& file = application.completions[0].first;
            FiffReader reader;
            ASSERT_TRUE(reader.loadFile(QString::fromStdString(file)));
            std::set<std::string> names;
            for (const QString& name : reader.channelNames()) names.insert(name.toStdString());
            EXPECT_EQ(names, recorded) << "our reader";
            Eigen::MatrixXd data;
            Eigen::MatrixXd times;
            ASSERT_TRUE(reader.getData(data, times, -1, -1));
            EXPECT_GE(data.cols(), static_cast<Eigen::Index>(5 * rate));
            const nlohmann::json mne = MneReaderView({"read", QString::fromStdString(file)});
            ASSERT_TRUE(mne.is_object());
            EXPECT_EQ(mne["ch_names"].get<std::set<std::string>>(), recorded) << "MNE-Python";
            EXPECT_EQ(mne["n_times"].get<Eigen::Index>(), data.cols());
        }
    };
    for (const AbsentCase& c : cases) {
        SCOPED_TRACE(c.name);
        run(c);
    }
}

// What was expected of a connection ends with it: a stream that sent nothing on the last
// connection is not told as sending at last when the next connection's data comes before its
// channel configuration (and is dropped).
TEST_F(StoppedStream, AStreamThatSentNothingEndsWithItsConnection)
{
    LogCapture logs;
    StartChassis(90, 3, 4, kRateHz, 0x7);
    ASSERT_NE(simulator, nullptr);
    system = manager.GetSystem(address);
    system->RegisterCallbacks(&application);
    ASSERT_TRUE(system->Connect());
    // 2.5 s on the chassis clock without data: told after one.
    ASSERT_TRUE(chassis->WaitUntil([&] { return chassis->samplesSinceConnect >= 2500; }, 60s));
    // The chassis restarts, sends, and withholds its channel configuration from the next connection.
    simulator->Run([target = chassis](SorvaneSim::ChassisOutbox&) {
        target->WithholdChannelConfig(true);
        target->EndSilence();
    });
    simulator->CloseLinks();
    ASSERT_TRUE(application.WaitUntil([&] { return application.disconnections == 1; }));
    ASSERT_TRUE(system->Connect());
    ASSERT_TRUE(simulator->WaitUntil([](const SorvaneSim::SimulatorObservations& seen) {
        return seen.dataLinksOpened == 2;
    })) << "the data link did not open again";
    ASSERT_TRUE(chassis->WaitUntil([&] { return chassis->samplesSinceConnect >= 2000; }, 60s));
    Stop();

    const std::string stream = "The data stream of " + address;
    EXPECT_EQ(logs.Count(stream + " has sent nothing for"), 1u) << logs.Text();
    EXPECT_EQ(logs.Count(" has sent nothing for"), 1u) << "a chassis told" << logs.Text();
    EXPECT_EQ(logs.Count(" sends at last"), 0u) << logs.Text();
    EXPECT_EQ(logs.Count("Data from " + address + " arrives but is dropped"), 1u) << logs.Text();
}

// A stream is watched for a stop only once its data has begun on the connection: a chassis that
// opens its links and sends nothing is not told as a stream that stopped, but as one that has sent
// nothing since its channel configuration; once it has sent and stops, it is told as stopped.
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
    // Two seconds with the links open and no data: no stop may be told meanwhile.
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
    EXPECT_EQ(logs.Count("The data stream of " + address + " has sent nothing for"), 1u) << logs.Text();
    EXPECT_EQ(logs.Count("The data stream of " + address + " sends at last"), 1u) << logs.Text();
}

struct ReconnectedCase {
    const char* name;
    int quietBeforeTheLoss;  // samples the chassis does not send before the link is lost; -1: until told
    int quietSamples;        // the new connection's first samples the chassis does not send
};

// A connection after a lost one watches its stream from its own first packet on: the last
// connection's watch, which saw its last packet before the outage, must not tell the new
// connection's stream stopped before it sends, nor a stop of the last connection ended with the
// outage's length. The outage lasts over 1.5 s, longer than a stop takes to be told.
TEST_F(StoppedStream, AReconnectedStreamIsWatchedFromItsOwnFirstPacket)
{
    const ReconnectedCase cases[] = {
        // Half a second without data before the loss lets the last connection's watch see its
        // last packet; told of nothing, as under a second.
        {"quiet 0.5 s before the loss, the new connection's data beginning 0.4 s after its data link", 500, 400},
        {"the stream stopped and told before the loss, the new connection's data flowing at once", -1, 1},
    };
    int index = 30;
    auto run = [&](const ReconnectedCase& c) {
        LogCapture logs;
        Connect(++index, 1, 4);
        const std::string host = address;
        const uint64_t sent = [&] {
            std::lock_guard lock(chassis->mutex);
            return chassis->samplesSinceConnect;
        }();
        simulator->Run([target = chassis](SorvaneSim::ChassisOutbox&) { target->Silence(0x1, 1'000'000); });
        if (c.quietBeforeTheLoss < 0) {
            const auto deadline = SteadyClock::now() + 60s;
            while (logs.Count("The data stream of " + host + " has stopped") == 0 && SteadyClock::now() < deadline) {
                std::this_thread::sleep_for(10ms);
            }
            ASSERT_EQ(logs.Count("The data stream of " + host + " has stopped"), 1u) << logs.Text();
        } else {
            ASSERT_TRUE(chassis->WaitUntil(
                [&] { return chassis->samplesSinceConnect >= sent + static_cast<uint64_t>(c.quietBeforeTheLoss); }));
        }
        simulator->CloseLinks();
        ASSERT_TRUE(application.WaitUntil([&] { return application.disconnections == 1; }));
        std::this_thread::sleep_for(1500ms);  // the outage: at least this long
        {
            std::lock_guard lock(chassis->mutex);
            chassis->silenceOver = true;
        }
        simulator->Run([target = chassis, c](SorvaneSim::ChassisOutbox&) { target->Silence(0x1, c.quietSamples); });
        ASSERT_TRUE(chassis->WaitUntil([&] { return !chassis->silenceOver; }));
        ASSERT_TRUE(system->Connect());
        ASSERT_TRUE(KnownValuesGrowBy(300)) << "the data did not flow on the new connection";
        Stop();

        EXPECT_EQ(logs.Count("The data stream of " + host + " has stopped"), c.quietBeforeTheLoss < 0 ? 1u : 0u)
            << logs.Text();
        EXPECT_EQ(logs.Count("The data stream of " + host + " sends again"), 0u) << logs.Text();
        EXPECT_EQ(logs.Count("The data stream of " + host + " has sent no data for"), 0u) << logs.Text();
    };
    for (const ReconnectedCase& c : cases) {
        SCOPED_TRACE(c.name);
        run(c);
    }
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
