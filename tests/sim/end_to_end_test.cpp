// The real library against the simulated chassis over TLS on loopback (127.34.*.N, one address
// per case): the configuration arrives, sensors walk through their states, every sample the
// chassis sent arrives once with its synthetic value times the calibration, and the scripted
// deviations (dropped samples, a jumping clock, a removed sensor, a lost link) reach the
// application as they should.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/own_loopback.h"
#include "common/temp_home.h"
#include "sim/chassis_simulator.h"
#include "sim/simulated_chassis_behaviour.h"
#include "sim/test_certificates.h"
#include "sorvane/base/sorvane_logger.h"
#include "sorvane/core/sorvane_mgr.h"
#include "sorvane/link/tls_trust.h"

namespace SorvaneTest {
namespace {

using namespace std::chrono_literals;
using Sorvane::SensorStatus;
using SorvaneSim::SimulatedChassisBehaviour;

// What the application sees, kept for the test to inspect. Each stream's values are kept in
// segments: a new one starts whenever the channel is added (again).
class Application : public Sorvane::CallbackHandler {
public:
    void callbackHaveChassisConfig() override
    {
        Change([&] { ++chassisConfigs; });
    }
    void callbackSensorStatusChanged(int number, SensorStatus status) override
    {
        Change([&] { statuses[number].push_back(status); });
    }
    void callbackSensorError(int number, uint32_t code) override
    {
        Change([&] { errors[number] = code; });
    }
    void callbackSensorRemoved(int number) override
    {
        Change([&] { removedSensors.push_back(number); });
    }
    void callbackAddChannel(Sorvane::StreamID stream) override
    {
        Change([&] {
            added.push_back(stream.Value());
            names[stream.Value()] = stream.GetName();
            segments[stream.Value()].emplace_back();
        });
    }
    void callbackRemoveChannel(Sorvane::StreamID stream) override
    {
        Change([&] { removed.push_back(stream.Value()); });
    }
    void callbackDataReady(const Sorvane::SampleBlock& block) override
    {
        Change([&] {
            rates.insert(block.sampleRate);
            for (const Sorvane::ChannelSamples& row : block.channels) {
                auto& streamSegments = segments[row.streamId];
                if (streamSegments.empty()) {
                    streamSegments.emplace_back();
                }
                streamSegments.back().insert(streamSegments.back().end(), row.samples.begin(), row.samples.end());
                if (row.samples.size() != block.channels.front().samples.size()) {
                    ++ragged;
                }
            }
        });
    }
    void callbackChassisDisconnected(Sorvane::ChassisDisconnectReason reason) override
    {
        Change([&] { disconnects.push_back(reason); });
    }

    bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, condition);
    }
    // Values of the last segment of `streamId`.
    size_t Count(uint32_t streamId) const
    {
        const auto found = segments.find(streamId);
        return found == segments.end() || found->second.empty() ? 0 : found->second.back().size();
    }

    std::mutex mutex;
    std::condition_variable changed;
    int chassisConfigs = 0;
    std::map<int, std::vector<SensorStatus>> statuses;
    std::map<int, uint32_t> errors;
    std::vector<int> removedSensors;
    std::vector<uint32_t> added;
    std::map<uint32_t, std::string> names;
    std::vector<uint32_t> removed;
    std::map<uint32_t, std::vector<std::vector<double>>> segments;
    std::set<double> rates;
    int ragged = 0;
    std::vector<Sorvane::ChassisDisconnectReason> disconnects;

private:
    void Change(const std::function<void()>& change)
    {
        {
            std::lock_guard lock(mutex);
            change();
        }
        changed.notify_all();
    }
};

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override { Sorvane::ReplaceLoggerSinks(nullptr); }
    void TearDown() override
    {
        if (system) {
            system->Disconnect();
        }
        if (simulator) {
            simulator->Stop();
        }
    }

    void Connect(int index, SorvaneSim::SimulatedSystem shape)
    {
        const SorvaneSim::TestCertificates& certificates = SorvaneSim::TestCertificates::Shared();
        ASSERT_FALSE(certificates.caCertPem.empty());
        Sorvane::SetPinnedCaCertificate(certificates.caCertPem);
        SorvaneSim::SimulatorConfig config;
        config.serverCertPem = certificates.serverCertPem;
        config.serverKeyPem = certificates.serverKeyPem;
        std::string address;
        simulator = StartSimulatorOnOwnAddress(config, 34, index, address, [&] {
            auto owned = std::make_unique<SimulatedChassisBehaviour>(shape);
            chassis = owned.get();
            return owned;
        });
        ASSERT_NE(simulator, nullptr);
        system = manager.GetSystem(address);
        system->RegisterCallbacks(&application);
        ASSERT_TRUE(system->Connect());
    }

    // Waits until every initial channel has delivered `count` values in its current segment.
    bool WaitForSamples(size_t count)
    {
        return application.WaitUntil([&] {
            return std::all_of(chassis->InitialStreamIds().begin(), chassis->InitialStreamIds().end(),
                               [&](uint32_t id) { return application.Count(id) >= count; });
        });
    }

    // Whether the current segment of `streamId` holds `nans` NaN values followed by at least a
    // block (100 values) of signal. Called with the application's lock held.
    bool HasNanRunThenBlock(uint32_t streamId, int nans) const
    {
        const auto found = application.segments.find(streamId);
        if (found == application.segments.end() || found->second.empty()) return false;
        const std::vector<double>& values = found->second.back();
        const auto lastNan = std::find_if(values.rbegin(), values.rend(), [](double v) { return std::isnan(v); });
        if (lastNan == values.rend()) return false;
        const auto nanCount = std::count_if(values.begin(), values.end(), [](double v) { return std::isnan(v); });
        return nanCount >= nans && lastNan - values.rbegin() >= 100;
    }

    std::vector<int> AllSensorNumbers() const
    {
        std::vector<int> numbers;
        for (uint32_t id : chassis->SensorIds()) {
            numbers.push_back(chassis->SensorNumber(id));
        }
        return numbers;
    }

    // Whether every value is NaN or the signal at start + i · ticks (times the calibration).
    bool Matches(uint32_t streamId, const std::vector<double>& values, uint64_t ticks, uint64_t start) const
    {
        const double calibration = SorvaneSim::SyntheticSignal::Calibration((streamId >> 8) & 0xFF);
        for (size_t i = 0; i < values.size(); ++i) {
            if (!std::isnan(values[i]) &&
                values[i] != chassis->Signal().Value(streamId, start + i * ticks) * calibration) {
                return false;
            }
        }
        return true;
    }

    // Checks that the values are the stream's signal at one timestamp after the other, `ticks`
    // apart, NaN aside, and returns the NaN count (-1 when they are not). The first may stand at any
    // multiple of `grid` ticks within 20 s: values that arrive before the chassis' channel
    // announcement has been read are dropped as unannounced, so the first delivered sample need
    // not be the chassis' first.
    int CheckSegment(uint32_t streamId, const std::vector<double>& values, uint64_t ticks, uint64_t grid)
    {
        bool found = false;
        for (uint64_t candidate = 0; !found && candidate < 20 * 125000; candidate += grid) {
            found = Matches(streamId, values, ticks, candidate);
        }
        if (!found) {
            ADD_FAILURE() << "stream 0x" << std::hex << streamId << std::dec << ": " << values.size()
                          << " values that are not its signal " << ticks << " ticks apart";
            return -1;
        }
        return static_cast<int>(std::count_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }));
    }

    TempHome home;
    Sorvane::SorvaneMgr manager;
    Application application;
    SimulatedChassisBehaviour* chassis = nullptr;
    std::unique_ptr<SorvaneSim::ChassisSimulator> simulator;
    std::shared_ptr<Sorvane::SorvaneSystem> system;
};

TEST_F(EndToEnd, ConfigurationArrivesAsTheChassisReportsIt)
{
    SorvaneSim::SimulatedSystem shape;
    shape.chassisCount = 2;
    shape.sensorsPerChassis = 6;
    shape.helmetDriver = true;
    Connect(1, shape);
    const std::vector<uint32_t>& streams = chassis->InitialStreamIds();
    // 12 sensors of three axes, 4 analog inputs and one digital input.
    ASSERT_EQ(streams.size(), 12u * 3 + 4 + 1);
    ASSERT_TRUE(application.WaitUntil([&] { return application.added.size() == streams.size(); }));
    {
        std::lock_guard lock(application.mutex);
        EXPECT_EQ(application.chassisConfigs, 1);
        EXPECT_EQ(std::set<uint32_t>(application.added.begin(), application.added.end()),
                  std::set<uint32_t>(streams.begin(), streams.end()));
    }

    const std::shared_ptr<Sorvane::SorvaneModel> model = system->GetSorvaneModel();
    ASSERT_EQ(model->chassis.size(), 2u);
    using Sorvane::SlotType;
    // Two sensor cards per chassis; the auxiliary cards follow on chassis 0.
    const std::vector<SlotType> chassis0 = {SlotType::SensorCard,   SlotType::SensorCard,   SlotType::AnalogInput,
                                            SlotType::DigitalInput, SlotType::HelmetDriver, SlotType::None};
    for (size_t slot = 0; slot < chassis0.size(); ++slot) {
        EXPECT_EQ(model->chassis[0].slots[slot].type, chassis0[slot]) << "slot " << slot + 1;
    }
    EXPECT_EQ(model->chassis[1].slots[2].type, SlotType::None);
    EXPECT_TRUE(system->IsTriAxisEnabled());
    EXPECT_EQ(system->GetHelmetConfig(5) != nullptr, true);

    const std::map<uint32_t, Sorvane::SensorInfo> sensors = system->GetSensorConfig();
    ASSERT_EQ(sensors.size(), 12u);
    for (uint32_t id : chassis->SensorIds()) {
        const auto found = sensors.find(static_cast<uint32_t>(chassis->SensorNumber(id)));
        ASSERT_NE(found, sensors.end()) << std::hex << id;
        EXPECT_EQ(found->second.status, SensorStatus::Started);
        EXPECT_EQ(found->second.serial, chassis->Sensors().at(id).serial);
        EXPECT_TRUE(found->second.filterDisabled);
    }
    // Chassis 1's sensors come after the 8 sockets of chassis 0's two cards.
    EXPECT_EQ(chassis->SensorNumber(1u << 16), 9);
    std::lock_guard lock(application.mutex);
    EXPECT_EQ(application.names[0x00011B01], "s10_by");  // by of chassis 1, socket 1
    EXPECT_EQ(application.names[0x00098600], "ai2");     // the analog input card in slot 3: socket 9
}

TEST_F(EndToEnd, SensorsWalkThroughTheirStates)
{
    SorvaneSim::SimulatedSystem shape;
    shape.sensorsPerChassis = 8;
    shape.errorShare = 0.25;
    Connect(2, shape);
    const std::vector<int> numbers = AllSensorNumbers();
    ASSERT_TRUE(application.WaitUntil([&] { return application.statuses.size() == numbers.size(); }));

    ASSERT_TRUE(system->InitializeSensors(numbers));
    auto settled = [&](SensorStatus a, SensorStatus b) {
        return application.WaitUntil([&] {
            return std::all_of(numbers.begin(), numbers.end(), [&](int number) {
                const SensorStatus last = application.statuses[number].back();
                return last == a || last == b;
            });
        });
    };
    ASSERT_TRUE(settled(SensorStatus::Ready, SensorStatus::Error));
    {
        std::lock_guard lock(application.mutex);
        int failed = 0;
        for (int number : numbers) {
            const std::vector<SensorStatus>& walk = application.statuses[number];
            ASSERT_EQ(walk.size(), 3u) << "sensor " << number;
            EXPECT_EQ(walk[0], SensorStatus::Started);
            EXPECT_EQ(walk[1], SensorStatus::FieldCompensating);
            if (walk[2] == SensorStatus::Error) {
                ++failed;
                EXPECT_EQ(application.errors[number], SimulatedChassisBehaviour::kSensorErrorCode);
            } else {
                EXPECT_EQ(walk[2], SensorStatus::Ready);
            }
        }
        EXPECT_EQ(failed, 2);  // a quarter of 8
    }
    // A ready sensor reports its background fields.
    double bx = 0, by = 0, bz = 0;
    const int ready = *std::find_if(numbers.begin(), numbers.end(), [&](int number) {
        std::lock_guard lock(application.mutex);
        return application.statuses[number].back() == SensorStatus::Ready;
    });
    EXPECT_TRUE(system->GetSensorDcOffsetFields(ready, bx, by, bz));
    EXPECT_FLOAT_EQ(by, -1.25);

    system->RestartSensors(numbers);
    ASSERT_TRUE(settled(SensorStatus::Started, SensorStatus::Started));
    system->StopSensors({numbers[0]});
    ASSERT_TRUE(application.WaitUntil([&] { return application.statuses[numbers[0]].back() == SensorStatus::Off; }));
    std::lock_guard lock(application.mutex);
    const std::vector<SensorStatus>& first = application.statuses[numbers[0]];
    EXPECT_EQ(std::vector<SensorStatus>(first.end() - 3, first.end()),
              (std::vector<SensorStatus>{SensorStatus::Starting, SensorStatus::Started, SensorStatus::Off}));
    EXPECT_EQ(application.statuses[numbers[1]].back(), SensorStatus::Started);
}

// Every channel, at each rate: the values are the synthetic signal times the calibration, one per
// step of the chassis clock, none lost, none repeated.
TEST_F(EndToEnd, EverySampleArrivesOnceWithItsValue)
{
    const struct {
        double rateHz;
        uint64_t ticks;
    } cases[] = {{1000, 125}, {3000, 42}, {5000, 25}};
    int index = 3;
    for (const auto& rate : cases) {
        SCOPED_TRACE(rate.rateHz);
        SorvaneSim::SimulatedSystem shape;
        shape.sensorsPerChassis = 3;
        shape.sampleRateHz = rate.rateHz;
        Connect(index++, shape);
        ASSERT_TRUE(WaitForSamples(static_cast<size_t>(rate.rateHz / 2)));
        system->Disconnect();
        std::lock_guard lock(application.mutex);
        EXPECT_EQ(application.rates, std::set<double>{rate.rateHz});
        EXPECT_EQ(application.ragged, 0);
        for (uint32_t streamId : chassis->InitialStreamIds()) {
            ASSERT_EQ(application.segments[streamId].size(), 1u);
            EXPECT_EQ(CheckSegment(streamId, application.segments[streamId][0], rate.ticks, rate.ticks), 0);
        }
        application.segments.clear();
        application.rates.clear();
        simulator->Stop();
    }
}

// Dropped samples and a clock that jumps ahead: one run of NaN as long as the gap, in every row,
// and every value around it in its place.
TEST_F(EndToEnd, GapsBecomeOneRunOfNan)
{
    const struct {
        const char* name;
        std::function<void(SimulatedChassisBehaviour&)> deviation;
        int nans;
    } cases[] = {
        {"one packet dropped", [](SimulatedChassisBehaviour& c) { c.DropSamples(1); }, 1},
        {"three packets dropped", [](SimulatedChassisBehaviour& c) { c.DropSamples(3); }, 3},
        {"clock jumps 7 samples", [](SimulatedChassisBehaviour& c) { c.JumpTimestamp(7 * 125); }, 7},
    };
    int index = 10;
    for (const auto& gap : cases) {
        SCOPED_TRACE(gap.name);
        SorvaneSim::SimulatedSystem shape;
        shape.sensorsPerChassis = 2;
        Connect(index++, shape);
        ASSERT_TRUE(WaitForSamples(150));
        // Copies: a deviation still queued on the simulator's loop when the case fails must not
        // read this frame.
        simulator->Run(
            [deviation = gap.deviation, target = chassis](SorvaneSim::ChassisOutbox&) { deviation(*target); });
        // The deviation has run and a whole block followed it in every stream; a count of samples
        // alone may be reached before the simulator's loop gets to the deviation.
        ASSERT_TRUE(application.WaitUntil(
            [&] {
                return std::all_of(chassis->InitialStreamIds().begin(), chassis->InitialStreamIds().end(),
                                   [&](uint32_t id) { return HasNanRunThenBlock(id, gap.nans); });
            },
            60s));
        system->Disconnect();
        std::lock_guard lock(application.mutex);
        for (uint32_t streamId : chassis->InitialStreamIds()) {
            ASSERT_EQ(application.segments[streamId].size(), 1u);
            const std::vector<double>& values = application.segments[streamId][0];
            EXPECT_EQ(CheckSegment(streamId, values, 125, 125), gap.nans);
            // The NaN form one run.
            const auto first = std::find_if(values.begin(), values.end(), [](double v) { return std::isnan(v); });
            ASSERT_NE(first, values.end());
            EXPECT_TRUE(std::all_of(first, first + gap.nans, [](double v) { return std::isnan(v); }));
        }
        application.segments.clear();
        simulator->Stop();
    }
}

TEST_F(EndToEnd, RemovedSensorTakesItsChannelsAlong)
{
    SorvaneSim::SimulatedSystem shape;
    shape.sensorsPerChassis = 4;
    Connect(20, shape);
    ASSERT_TRUE(WaitForSamples(100));
    const uint32_t sensorId = chassis->SensorIds()[1];  // socket 1
    const std::set<uint32_t> gone = {0x00011A00, 0x00011B00, 0x00011C00};
    simulator->Run([&](SorvaneSim::ChassisOutbox& outbox) { chassis->RemoveSensor(sensorId, outbox); });
    ASSERT_TRUE(application.WaitUntil([&] { return application.removedSensors.size() == 1; }));
    ASSERT_TRUE(application.WaitUntil([&] { return application.removed.size() == 3; }));
    const uint32_t kept = chassis->InitialStreamIds().front();
    const size_t before = [&] {
        std::lock_guard lock(application.mutex);
        return application.Count(kept);
    }();
    ASSERT_TRUE(application.WaitUntil([&] { return application.Count(kept) >= before + 300; }));
    system->Disconnect();
    // Asked before the application's lock is taken: a callback takes that lock under the system's.
    EXPECT_EQ(system->GetSensorConfig().count(static_cast<uint32_t>(chassis->SensorNumber(sensorId))), 0u);

    std::lock_guard lock(application.mutex);
    EXPECT_EQ(application.removedSensors, std::vector<int>{chassis->SensorNumber(sensorId)});
    EXPECT_EQ(std::set<uint32_t>(application.removed.begin(), application.removed.end()), gone);
    EXPECT_EQ(application.added.size(), chassis->InitialStreamIds().size()) << "nothing came back";
    for (uint32_t streamId : chassis->InitialStreamIds()) {
        const std::vector<double>& values = application.segments[streamId][0];
        if (gone.count(streamId) != 0) {
            EXPECT_LT(values.size(), application.Count(kept));
            EXPECT_EQ(CheckSegment(streamId, values, 125, 125), 0);
        } else {
            EXPECT_EQ(CheckSegment(streamId, values, 125, 125), 0) << "the other channels go on without a gap";
        }
    }
}

TEST_F(EndToEnd, StreamsFollowEnableDisableAndRate)
{
    SorvaneSim::SimulatedSystem shape;
    shape.sensorsPerChassis = 4;
    Connect(21, shape);
    ASSERT_TRUE(WaitForSamples(50));
    // The "by" streams of sensors 1 and 2 off, then back on.
    const std::set<uint32_t> by12 = {0x00001B00, 0x00011B00};
    system->ConfigureStreams(false, 27, {1, 2}, false);
    ASSERT_TRUE(application.WaitUntil([&] { return application.removed.size() == 2; }));
    EXPECT_EQ(std::set<uint32_t>(application.removed.begin(), application.removed.end()), by12);
    system->ConfigureStreams(true, 27, {1, 2}, false);
    const size_t initial = chassis->InitialStreamIds().size();
    ASSERT_TRUE(application.WaitUntil([&] { return application.added.size() == initial + 2; }));

    // A new rate: every channel leaves and comes back at 2500 Hz.
    system->ConfigureStreamRate(26, 2500);
    ASSERT_TRUE(application.WaitUntil([&] { return application.rates.count(2500) == 1; }));
    ASSERT_TRUE(WaitForSamples(500));
    system->Disconnect();
    std::lock_guard lock(application.mutex);
    for (uint32_t streamId : chassis->InitialStreamIds()) {
        // Samples sent at the old rate may still be on the data link when the channels return, so
        // only the last 400 are sure to be 50 ticks apart.
        const std::vector<double>& values = application.segments[streamId].back();
        ASSERT_GE(values.size(), 400u);
        EXPECT_EQ(CheckSegment(streamId, std::vector<double>(values.end() - 400, values.end()), 50, 25), 0);
    }
}

TEST_F(EndToEnd, LostLinkIsReportedOnce)
{
    SorvaneSim::SimulatedSystem shape;
    shape.sensorsPerChassis = 1;
    Connect(22, shape);
    ASSERT_TRUE(WaitForSamples(20));
    simulator->CloseLinks();
    ASSERT_TRUE(application.WaitUntil([&] { return !application.disconnects.empty(); }));
    // The link's end is reported once; the Disconnect of TearDown finds nothing more to report.
    system->Disconnect();
    std::lock_guard lock(application.mutex);
    EXPECT_EQ(application.disconnects,
              std::vector<Sorvane::ChassisDisconnectReason>{Sorvane::ChassisDisconnectReason::Normal});
}

}  // namespace
}  // namespace SorvaneTest
