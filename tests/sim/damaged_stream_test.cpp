// A faulty data stream as a lab meets it: the real library against a simulated system of several
// chassis over TLS on loopback, recording, while the simulator damages one data packet on its way
// out (a byte lost, bytes inserted, a bit flipped in a record, a header byte lost, records that no
// longer hold in a packet whose framing does, a header of another time where a slipped packet's
// header says it ends), damages a burst of them, lets a chassis fall silent, or moves its clock
// far ahead.
//
// One damaged packet must cost that packet's tick alone. When it did not, every channel was
// removed as missing and never turned valid again ("Detected new stream without add"): no more
// data for the rest of the connection, and a recording that never completed. A clock jump must
// cost no more NaN than the time that passed, and an outage must not cut the application's
// blocks short when nothing is recorded.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <Eigen/Core>
#include <QProcess>
#include <QString>
#include <nlohmann/json.hpp>

#include "common/log_capture.h"
#include "common/own_loopback.h"
#include "common/temp_home.h"
#include "common/watched_state.h"
#include "sim/chassis_simulator.h"
#include "sim/data_packet_builder.h"
#include "sim/simulated_chassis_behaviour.h"
#include "sorvane/core/sorvane_mgr.h"
#include "sorvane/link/report_limiter.h"
#include "sorvane/recording/fiff_reader.h"

namespace SorvaneTest {
namespace {

using namespace std::chrono_literals;
using Sorvane::RecordingCompleteStatus;
using SorvaneSim::DataPacketBuilder;
using SorvaneSim::SimulatedChassisBehaviour;

constexpr uint64_t kTicks = 125;  // per sample at 1000 Hz
constexpr size_t kHeaderBytes = DataPacketBuilder::kHeaderBytes;

// The library's moving-average taps at 1000 Hz for the bz and by streams of a tri-axis sensor,
// oldest input first (core/sorvane_system_triggers.cpp).
namespace DamageTableTaps {
constexpr double kTaps[] = {0.335, 0.3975, 0.1875, 0.25, -0.085, -0.1475, 0.0625};
constexpr size_t kTapCount = std::size(kTaps);
}  // namespace DamageTableTaps

// Damage to the bytes of one data packet.
using Damage = std::function<void(std::vector<uint8_t>&)>;

// A data packet the library cannot decode: the damaged one, or the one sent before it when the
// damage hit its header (whose header behind it is then out of place). Its chassis' filters miss
// the input of its tick.
struct LostPacket {
    uint64_t tick = 0;
    uint8_t source = 0;
    auto operator<=>(const LostPacket&) const = default;
};

uint64_t TickOf(const std::vector<uint8_t>& packet)
{
    uint64_t tick = 0;
    for (int i = 0; i < 7; ++i) tick |= uint64_t{packet[4 + static_cast<size_t>(i)]} << (8 * i);
    return tick;
}

// A simulated system whose next data packet from one chassis can be damaged. The damaged packet
// is held back until the two packets after it have been built: it goes out only when no window of
// twelve bytes in the damaged bytes and in the next packet (their own headers aside) passes the
// header check by chance, so that the damage is met as damage whichever way the client's framing
// searches; otherwise the packet goes out whole and the next one of that chassis is tried.
class DamagingChassis : public SimulatedChassisBehaviour {
public:
    using SimulatedChassisBehaviour::SimulatedChassisBehaviour;

    // On the simulator's event loop. With `plantsHeader`, the damage puts a header on purpose
    // where the packet's own header says it ends, and the search for chance windows leaves that
    // one aside.
    void DamageNextPacket(uint8_t source, Damage damage, bool plantsHeader = false)
    {
        m_source = source;
        m_damage = std::move(damage);
        m_plantsHeader = plantsHeader;
    }
    // A burst: `count` packets of `source`, one in every `spacing`, each damaged as it comes, with
    // no regard for windows that pass the header check by chance.
    void DamageBurst(uint8_t source, Damage damage, int count, int spacing)
    {
        m_source = source;
        m_burstDamage = std::move(damage);
        m_burstLeft = count;
        m_burstSpacing = spacing;
        m_burstCountdown = 0;
    }

    // The timestamps of every packet that went out damaged.
    std::vector<uint64_t> DamagedTicks() const
    {
        std::lock_guard lock(m_ticksMutex);
        return m_damagedTicks;
    }
    // Every packet that went out damaged, and each one sent before a damaged header.
    std::set<LostPacket> LostPackets() const
    {
        std::lock_guard lock(m_ticksMutex);
        return m_lostPackets;
    }

    void OnSample(uint64_t timestamp, SorvaneSim::ChassisOutbox& outbox) override
    {
        if (firstSampleTick == UINT64_MAX) {
            if (resumeAt != 0) {
                m_resumeOffset = resumeAt - timestamp;
                JumpTimestamp(m_resumeOffset);
            }
            firstSampleTick = timestamp + m_resumeOffset;
        }
        lastSampleTick = timestamp + m_resumeOffset;
        Outbox damaging(*this, outbox);
        SimulatedChassisBehaviour::OnSample(timestamp, damaging);
    }

    // The timestamp of the packet that went out damaged; 0 until one did.
    std::atomic<uint64_t> damagedTick{0};
    // The tick of the last sample built: read on the event loop, the next sample is one later.
    std::atomic<uint64_t> lastSampleTick{0};
    // The tick of the first sample built, the first the client decodes; the largest until then.
    std::atomic<uint64_t> firstSampleTick{UINT64_MAX};
    // The tick of the first sample when the chassis clock resumes there, as that of a chassis that
    // went on counting across a short loss of its links; 0: the session's clock, from 0. Set before
    // the simulator starts.
    uint64_t resumeAt = 0;

private:
    class Outbox : public SorvaneSim::ChassisOutbox {
    public:
        Outbox(DamagingChassis& chassis, SorvaneSim::ChassisOutbox& out) : m_chassis(chassis), m_out(out) {}
        void SendStatus(std::string payload) override { m_out.SendStatus(std::move(payload)); }
        void SendData(const uint8_t* packet, size_t length) override { m_chassis.Send(packet, length, m_out); }
        void SetSampleRate(double rateHz) override { m_out.SetSampleRate(rateHz); }

    private:
        DamagingChassis& m_chassis;
        SorvaneSim::ChassisOutbox& m_out;
    };

    void Send(const uint8_t* packet, size_t length, SorvaneSim::ChassisOutbox& out)
    {
        std::vector<uint8_t> bytes(packet, packet + length);
        if (!m_original.empty()) {
            m_following.push_back(std::move(bytes));
            if (m_following.size() == 2) {
                Release(out);
            }
            return;
        }
        if (m_burstLeft > 0 && length > kHeaderBytes && packet[3] == m_source && m_burstCountdown-- == 0) {
            std::vector<uint8_t> damaged = bytes;
            m_burstDamage(damaged);
            const bool headerIntact = std::equal(bytes.begin(), bytes.begin() + kHeaderBytes, damaged.begin());
            Damaged(bytes, headerIntact);
            SendOn(damaged, out);
            m_burstCountdown = m_burstSpacing - 1;
            --m_burstLeft;
            return;
        }
        if (m_damage && length > kHeaderBytes && packet[3] == m_source) {
            m_original = bytes;
            m_damaged = std::move(bytes);
            m_damage(m_damaged);
            return;
        }
        SendOn(bytes, out);
    }

    void SendOn(const std::vector<uint8_t>& bytes, SorvaneSim::ChassisOutbox& out)
    {
        out.SendData(bytes.data(), bytes.size());
        m_lastSent = {TickOf(bytes), bytes[3]};
    }

    void Release(SorvaneSim::ChassisOutbox& out)
    {
        std::vector<uint8_t> stream = m_damaged;
        const bool headerIntact = std::equal(m_original.begin(), m_original.begin() + kHeaderBytes, m_damaged.begin());
        const size_t next = stream.size();
        stream.insert(stream.end(), m_following[0].begin(), m_following[0].end());
        const size_t afterNext = stream.size();
        stream.insert(stream.end(), m_following[1].begin(), m_following[1].begin() + kHeaderBytes);
        bool chance = false;
        for (size_t at = headerIntact ? 1 : 0; at < afterNext; ++at) {
            chance |= at != next && !(m_plantsHeader && at == m_original.size()) &&
                      DataPacketBuilder::Crc8Maxim(stream.data() + at, kHeaderBytes) == 0;
        }
        if (!chance) {
            Damaged(m_original, headerIntact);
            m_damage = nullptr;
        }
        SendOn(chance ? m_original : m_damaged, out);
        std::vector<std::vector<uint8_t>> following = std::move(m_following);
        m_following.clear();
        m_original.clear();
        for (const std::vector<uint8_t>& packet : following) Send(packet.data(), packet.size(), out);
    }

    // Before the damaged packet goes out, so that the packet sent before it is the last one sent.
    void Damaged(const std::vector<uint8_t>& original, bool headerIntact)
    {
        const uint64_t tick = TickOf(original);
        damagedTick = tick;
        std::lock_guard lock(m_ticksMutex);
        m_damagedTicks.push_back(tick);
        m_lostPackets.insert({tick, original[3]});
        if (!headerIntact && m_lastSent.tick != 0) m_lostPackets.insert(m_lastSent);
    }

    uint64_t m_resumeOffset = 0;
    uint8_t m_source = 0;
    Damage m_damage;
    Damage m_burstDamage;
    int m_burstLeft = 0;
    int m_burstSpacing = 1;
    int m_burstCountdown = 0;
    mutable std::mutex m_ticksMutex;
    std::vector<uint64_t> m_damagedTicks;
    std::set<LostPacket> m_lostPackets;
    LostPacket m_lastSent;
    bool m_plantsHeader = false;
    std::vector<uint8_t> m_original;
    std::vector<uint8_t> m_damaged;
    std::vector<std::vector<uint8_t>> m_following;
};

// What the application sees: each stream's values, the length of every block, the channel events
// and the recordings' ends.
class Application : public Sorvane::CallbackHandler, public WatchedState {
public:
    void callbackAddChannel(Sorvane::StreamID stream) override
    {
        Change([&] {
            added.push_back(stream.Value());
            names[stream.GetName()] = stream.Value();
        });
    }
    void callbackRemoveChannel(Sorvane::StreamID stream) override
    {
        Change([&] { removed.push_back(stream.Value()); });
    }
    void callbackDataReady(const Sorvane::SampleBlock& block) override
    {
        Change([&] {
            for (const Sorvane::ChannelSamples& row : block.channels) {
                values[row.streamId].insert(values[row.streamId].end(), row.samples.begin(), row.samples.end());
            }
            if (!block.channels.empty()) blockLengths.push_back(block.channels.front().samples.size());
        });
    }
    void callbackChassisDisconnected(Sorvane::ChassisDisconnectReason) override
    {
        Change([&] {
            ++disconnections;
            if (disconnections > 1) return;
            for (const auto& [id, samples] : values) valuesAtDisconnection[id] = samples.size();
        });
    }
    void callbackRecordingComplete(std::string filePath, RecordingCompleteStatus status) override
    {
        Change([&] { completions.emplace_back(filePath, status); });
    }

    // Drops every record of the connections before: the next connection's are its own.
    void Forget()
    {
        Change([&] {
            added.clear();
            names.clear();
            removed.clear();
            values.clear();
            blockLengths.clear();
            completions.clear();
            disconnections = 0;
            valuesAtDisconnection.clear();
        });
    }

    std::vector<uint32_t> added;
    std::map<std::string, uint32_t> names;
    std::vector<uint32_t> removed;
    std::map<uint32_t, std::vector<double>> values;
    std::vector<size_t> blockLengths;
    std::vector<std::pair<std::string, RecordingCompleteStatus>> completions;
    int disconnections = 0;
    // How many values of each stream had come when the link was first reported lost.
    std::map<uint32_t, size_t> valuesAtDisconnection;
};

class DamagedStream : public ::testing::Test {
protected:
    void TearDown() override { Stop(); }

    // A simulated system of `chassisCount` chassis with two tri-axis sensors each (chassis
    // `cardChassis` also streams four analog inputs and a digital input), connected, every channel
    // streaming; with `sensorFilters` the sensors report their filters on and the library filters them.
    void Connect(int index, int chassisCount, int cardChassis = 0, bool sensorFilters = false)
    {
        SorvaneSim::SimulatedSystem shape;
        shape.chassisCount = chassisCount;
        shape.sensorsPerChassis = 2;
        shape.cardChassis = cardChassis;
        shape.sensorFilters = sensorFilters;
        Connect(index, shape);
    }
    // A system of `chassisCount` chassis of `sensors` tri-axis sensors at `rate`, with the sensors'
    // filters on or off; the values are then judged at that rate, through the taps of a tri-axis
    // sensor's filter at that rate (1000 or 5000 Hz).
    SorvaneSim::SimulatedSystem JudgedShape(int chassisCount, int sensors, double rate, bool filters)
    {
        SorvaneSim::SimulatedSystem shape;
        shape.chassisCount = chassisCount;
        shape.sensorsPerChassis = sensors;
        shape.sampleRateHz = rate;
        shape.sensorFilters = filters;
        sampleTicks = SorvaneSim::SimulatedChassisBehaviour::TicksPerSample(rate);
        taps = rate == 1000 ? std::vector<double>(std::begin(DamageTableTaps::kTaps), std::end(DamageTableTaps::kTaps))
                            : std::vector<double>(static_cast<size_t>(rate / 250), 1.0 / (rate / 250));
        return shape;
    }
    // The same for a system of any shape.
    void Connect(int index, const SorvaneSim::SimulatedSystem& shape)
    {
        simulator = StartSimulatorOnOwnAddress(TrustedSimulatorConfig(), 38, index, address, [&] {
            auto owned = std::make_unique<DamagingChassis>(shape);
            chassis = owned.get();
            return owned;
        });
        ASSERT_NE(simulator, nullptr);
        system = manager.GetSystem(address);
        system->RegisterCallbacks(&application);
        ASSERT_TRUE(system->Connect());
        ASSERT_TRUE(application.WaitUntil([&] { return SamplesOfEveryChannel() >= 100; }));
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

    // The fewest values any initial channel has delivered. Called with the application's lock held.
    size_t SamplesOfEveryChannel()
    {
        size_t fewest = SIZE_MAX;
        for (uint32_t id : chassis->InitialStreamIds()) fewest = std::min(fewest, application.values[id].size());
        return fewest;
    }

    // Whether every channel goes on streaming: 200 more samples of each, 20 s at most.
    bool DataFlowsOn()
    {
        const size_t before = [&] {
            std::lock_guard lock(application.mutex);
            return SamplesOfEveryChannel();
        }();
        return application.WaitUntil([&] { return SamplesOfEveryChannel() >= before + 200; }, 20s);
    }

    // Starts a recording of `seconds` into a file of its own.
    void Record(int seconds)
    {
        Sorvane::RecordingParams params;
        params.outputDir = home.Path().string() + "/recordings";
        params.fileStem = "damaged" + std::to_string(++m_recordings);
        params.durationSeconds = seconds;
        ASSERT_TRUE(system->StartRecording(params, {}));
    }

    // The tick of the first of `values` (the signal of `streamId` one sample after the other, NaN
    // aside, within `tolerance` of its value times the calibration), searched within the first
    // minute of the chassis clock; UINT64_MAX when none fits.
    uint64_t FirstTick(uint32_t streamId, const std::vector<double>& values, double tolerance) const
    {
        const auto known = std::find_if(values.begin(), values.end(), [](double v) { return !std::isnan(v); });
        if (known == values.end()) return UINT64_MAX;
        const uint64_t offset = static_cast<uint64_t>(known - values.begin()) * sampleTicks;
        for (uint64_t tick = offset; tick < 60 * 125000 + offset; tick += sampleTicks) {
            if (Fits(streamId, values, tick - offset, tolerance)) return tick - offset;
        }
        return UINT64_MAX;
    }

    // The value of `streamId` at `tick`: the signal times its calibration, or for a trigger
    // channel whether its source is at or above the trigger's level (the analog trigger), or has a
    // bit of the trigger's mask set (the digital one).
    double Expected(uint32_t streamId, uint64_t tick) const
    {
        if (streamId == kTrigger) {
            return chassis->Signal().Value(triggerSource, tick) >= triggerRawLevel ? 1.0 : 0.0;
        }
        if (streamId == kDigitalTrigger) {
            const auto word = static_cast<uint32_t>(chassis->Signal().Value(digitalTriggerSource, tick));
            return (word & kDigitalTriggerMask) != 0 ? 1.0 : 0.0;
        }
        return chassis->Signal().Value(streamId, tick) *
               SorvaneSim::SyntheticSignal::Calibration((streamId >> 8) & 0xFF);
    }

    bool Fits(uint32_t streamId, const std::vector<double>& values, uint64_t first, double tolerance) const
    {
        for (size_t i = 0; i < values.size(); ++i) {
            const double expected = Expected(streamId, first + i * sampleTicks);
            if (!std::isnan(values[i]) && std::abs(values[i] - expected) > std::abs(expected) * tolerance) {
                return false;
            }
        }
        return true;
    }

    // Checks every stream's values against the signal from one first tick shared by all streams
    // (the sensors' noise makes the first bz value name its tick), and returns the ticks at which
    // any stream holds NaN.
    std::set<uint64_t> CheckStreams(const std::map<uint32_t, std::vector<double>>& streams, double tolerance)
    {
        const uint32_t bz = chassis->InitialStreamIds().front();
        EXPECT_EQ((bz >> 8) & 0xFF, 26u);
        const uint64_t first = FirstTick(bz, streams.at(bz), tolerance);
        EXPECT_NE(first, UINT64_MAX) << "the values are not the signal one sample after the other";
        std::set<uint64_t> nanTicks;
        if (first == UINT64_MAX) return nanTicks;
        for (const auto& [id, values] : streams) {
            EXPECT_EQ(values.size(), streams.at(bz).size()) << std::hex << id;
            EXPECT_TRUE(Fits(id, values, first, tolerance)) << "stream 0x" << std::hex << id;
            for (size_t i = 0; i < values.size(); ++i) {
                if (std::isnan(values[i])) nanTicks.insert(first + i * sampleTicks);
            }
        }
        return nanTicks;
    }

    // The recorded file, by stream, read with our reader.
    std::map<uint32_t, std::vector<double>> ReadFile(const std::string& path)
    {
        std::map<uint32_t, std::vector<double>> streams;
        FiffReader reader;
        EXPECT_TRUE(reader.loadFile(QString::fromStdString(path)));
        Eigen::MatrixXd data;
        Eigen::MatrixXd times;
        EXPECT_TRUE(reader.getData(data, times, -1, -1));
        const QStringList names = reader.channelNames();
        std::lock_guard lock(application.mutex);
        for (qsizetype row = 0; row < names.size() && row < data.rows(); ++row) {
            const auto id = application.names.find(names[row].toStdString());
            if (id == application.names.end()) {
                ADD_FAILURE() << "no channel " << names[row].toStdString();
                continue;
            }
            std::vector<double>& values = streams[id->second];
            for (Eigen::Index s = 0; s < data.cols(); ++s) values.push_back(data(row, s));
        }
        return streams;
    }

    // Records two seconds of three chassis while one packet of chassis 1 is damaged, and checks
    // what the application and the file hold (see OneDamagedPacketCostsItsTickAlone).
    void RecordThroughDamage(int index, const Damage& damage, bool decoderFails)
    {
        application.Forget();
        Connect(index, 3);
        const size_t channels = chassis->InitialStreamIds().size();
        ASSERT_EQ(channels, 3u * 2 * 3 + 4 + 1);
        Record(2);
        ASSERT_TRUE(application.WaitUntil([&] { return application.blockLengths.size() >= 5; }));
        simulator->Run([target = chassis, damage](SorvaneSim::ChassisOutbox&) { target->DamageNextPacket(1, damage); });
        ASSERT_TRUE(application.WaitUntil([&] { return application.completions.size() == 1; }))
            << "the recording did not complete";
        // The channels stream on after the recording.
        ASSERT_TRUE(DataFlowsOn()) << "the data stopped";
        Stop();

        const uint64_t damaged = chassis->damagedTick;
        ASSERT_NE(damaged, 0u) << "no packet was damaged";
        const std::map<uint32_t, std::vector<double>> delivered = CheckDamageCostsItsTicks(channels, {damaged}, 2000);
        if (decoderFails) {
            // The whole tick counts as missing: NaN in every channel.
            const uint32_t bz = chassis->InitialStreamIds().front();
            const uint64_t first = FirstTick(bz, delivered.at(bz), 0.0);
            ASSERT_GE(damaged, first);
            const size_t at = static_cast<size_t>((damaged - first) / kTicks);
            for (const auto& [id, values] : delivered) {
                ASSERT_LT(at, values.size());
                EXPECT_TRUE(std::isnan(values[at])) << std::hex << id;
            }
        }
    }

    // After the recording has completed and the system has stopped: no channel was removed or added
    // again, and the `channels` channels the application got, and the `fileSamples` samples of each
    // in the file, are the signal but for NaN at each damaged tick (and, where the framing had to
    // search past the damage into the next packet, the tick after it). With `tickBefore`, the tick
    // before each damaged one may hold NaN as well: a header damaged in the first chassis' packet
    // of a tick leaves the bytes behind the tick before's last packet out of place, and the framing
    // cannot tell that from a slip in that packet, which it then hands on as its header alone.
    // Returns what was delivered.
    std::map<uint32_t, std::vector<double>> CheckDamageCostsItsTicks(size_t channels,
                                                                     const std::vector<uint64_t>& damagedTicks,
                                                                     size_t fileSamples, bool tickBefore = false)
    {
        std::set<uint64_t> allowed;
        for (uint64_t tick : damagedTicks) {
            allowed.insert({tick, tick + kTicks});
            if (tickBefore) allowed.insert(tick - kTicks);
        }
        std::map<uint32_t, std::vector<double>> delivered;
        {
            std::lock_guard lock(application.mutex);
            EXPECT_TRUE(application.removed.empty()) << application.removed.size() << " channels removed";
            EXPECT_EQ(application.added.size(), channels) << "every channel was added once, none again";
            EXPECT_EQ(application.values.size(), channels);
            if (application.completions.empty()) return application.values;
            EXPECT_EQ(application.completions[0].second, RecordingCompleteStatus::DurationReached);
            delivered = application.values;
        }
        const std::set<uint64_t> deliveredNan = CheckStreams(delivered, 0.0);
        for (uint64_t tick : damagedTicks) EXPECT_TRUE(deliveredNan.count(tick) == 1) << "no NaN at " << tick;
        for (uint64_t tick : deliveredNan) EXPECT_TRUE(allowed.count(tick) == 1) << "NaN at tick " << tick;

        // The file: every channel, the damaged ticks among its samples.
        const std::map<uint32_t, std::vector<double>> file = ReadFile(application.completions[0].first);
        EXPECT_EQ(file.size(), channels);
        for (const auto& [id, values] : file) EXPECT_EQ(values.size(), fileSamples) << std::hex << id;
        const std::set<uint64_t> fileNan = CheckStreams(file, 1e-6);
        for (uint64_t tick : damagedTicks) EXPECT_TRUE(fileNan.count(tick) == 1) << "not in the file as NaN: " << tick;
        for (uint64_t tick : fileNan) EXPECT_TRUE(allowed.count(tick) == 1) << "NaN at tick " << tick;
        return delivered;
    }

    // Damages the next packet of chassis `source` and waits until it has gone out; its tick, 0 when
    // none went out in time.
    uint64_t DamageOnePacket(uint8_t source, const Damage& damage)
    {
        chassis->damagedTick = 0;
        simulator->Run([target = chassis, source, damage](SorvaneSim::ChassisOutbox&) {
            target->DamageNextPacket(source, damage);
        });
        application.WaitUntil([&] { return chassis->damagedTick != 0; });
        return chassis->damagedTick;
    }

    // The trigger channel of trigger 1 (its id names chassis 0, whatever its source's chassis),
    // its source and its level in the source's raw units; see Expected.
    static constexpr uint32_t kTrigger = uint32_t{Sorvane::StreamTypeTrigger} << 8;
    uint32_t triggerSource = 0;
    double triggerRawLevel = 0.0;
    // The trigger channel of trigger 2, on the digital input: any of bits 1 and 2 set. Its id too
    // names chassis 0.
    static constexpr uint32_t kDigitalTrigger = kTrigger | 1u << 16;
    static constexpr uint32_t kDigitalTriggerMask = 0x6;
    uint32_t digitalTriggerSource = 0;

    // The simulated chassis' sample step in ticks and the library's filter taps for the bz and by
    // streams of its tri-axis sensors at its rate, oldest first: 1000 Hz unless a test says else.
    uint64_t sampleTicks = kTicks;
    std::vector<double> taps{std::begin(DamageTableTaps::kTaps), std::end(DamageTableTaps::kTaps)};

    // The output of the filter of `id` at `tick`, in raw units, as the library computes it: one
    // product rounded and added per tap, from 0, oldest input first, over the last taps the filter
    // was given. Its inputs are the signal at each tick from `start` (its first, or its first after
    // a silence) on, but for those in `missed` (ticks whose packet of its chassis was not decoded:
    // a filter takes no input for them, and its window holds an older one in their place); before
    // its first input the history is zero, so that a starting filter's output ramps up from the
    // last tap times the signal (link/stream_filter.h).
    double FilterOutput(uint32_t id, uint64_t tick, uint64_t start, const std::set<uint64_t>& missed) const
    {
        const size_t tapCount = taps.size();
        std::vector<double> inputs(tapCount, 0.0);
        size_t filled = tapCount;
        for (uint64_t t = tick + sampleTicks; filled > 0 && t > start;) {
            t -= sampleTicks;
            if (missed.count(t) == 0) inputs[--filled] = static_cast<double>(chassis->Signal().Value(id, t));
        }
        double output = 0.0;
        for (size_t k = 0; k < tapCount; ++k) output += taps[k] * inputs[k];
        return output;
    }

    // Checks every stream against the simulator's signal as the library delivers it, exactly:
    // - NaN: at the tick of each `lost` packet the channels of its chassis hold NaN, and no
    //   channel holds NaN at a tick without a lost packet. The other chassis' channels hold NaN
    //   there as well as a rule (the sample of a tick with a packet that was not decoded is
    //   dropped whole, and the gap check fills its tick), but may hold their values: a window of
    //   the damaged bytes that passes the header check by chance (which a burst does not avoid)
    //   is handed on as a slipped header of another timestamp, and the packets of the tick after
    //   it then make a sample of their own.
    // - A channel without a filter holds the signal times its calibration.
    // - A filtered channel (bz and by of a tri-axis sensor, with `filters`) holds its filter's
    //   output (FilterOutput) times the calibration, whose inputs miss the ticks of the `lost`
    //   packets of its chassis, from its filter's first output on, or from the tick after two
    //   lost ticks or more in a row of its chassis (a silence), where the filter starts afresh;
    //   before its first output the application gets the raw values of the channel (the filter
    //   comes with the sensor's configuration), the file none. The first tick at which a filtered channel's values
    //   leave the raw signal is its filter's start, taken into `filterStarts` when the application's values are
    //   checked, and used from there for the file, which starts later.
    // Returns how many values do not fit or hold NaN unexplained.
    size_t CheckAgainstSignal(const std::map<uint32_t, std::vector<double>>& streams, bool filters,
                              const std::set<LostPacket>& lost, std::map<uint32_t, uint64_t>& filterStarts)
    {
        // The bx streams are never filtered, and the noise of their first hundred values names
        // their tick (all of them would not, when one is off).
        const auto bx = std::find_if(streams.begin(), streams.end(),
                                     [](const auto& stream) { return ((stream.first >> 8) & 0xFF) == 28; });
        EXPECT_NE(bx, streams.end());
        if (bx == streams.end()) return SIZE_MAX;
        const std::vector<double> opening(
            bx->second.begin(), bx->second.begin() + static_cast<ptrdiff_t>(std::min<size_t>(bx->second.size(), 100)));
        const uint64_t first = FirstTick(bx->first, opening, 1e-6);
        EXPECT_NE(first, UINT64_MAX) << "the values are not the signal one sample after the other";
        if (first == UINT64_MAX) return SIZE_MAX;
        const uint64_t end = first + bx->second.size() * sampleTicks;

        std::set<uint64_t> lostTicks;
        for (const LostPacket& packet : lost) lostTicks.insert(packet.tick);
        size_t unexplainedNan = 0;
        size_t missingNan = 0;
        for (const auto& [id, values] : streams) {
            EXPECT_EQ(values.size(), bx->second.size()) << "stream 0x" << std::hex << id;
            for (size_t i = 0; i < values.size(); ++i) {
                const uint64_t tick = first + i * sampleTicks;
                if (std::isnan(values[i]) && lostTicks.count(tick) == 0 && unexplainedNan++ < 3) {
                    ADD_FAILURE() << "stream 0x" << std::hex << id << std::dec << ": NaN at tick " << tick;
                }
            }
            for (const LostPacket& packet : lost) {
                const size_t at = static_cast<size_t>((packet.tick - first) / sampleTicks);
                if (packet.source == (id & 0xFF) && packet.tick >= first && packet.tick < end && at < values.size() &&
                    !std::isnan(values[at]) && missingNan++ < 3) {
                    ADD_FAILURE() << "stream 0x" << std::hex << id << std::dec << ": no NaN at tick " << packet.tick
                                  << " but " << values[at];
                }
            }
        }

        size_t unfit = 0;
        double worst = 0;  // the largest difference from the signal, in peak-to-peaks of its channel
        for (const auto& [id, values] : streams) {
            const uint32_t type = (id >> 8) & 0xFF;
            const double calibration = SorvaneSim::SyntheticSignal::Calibration(static_cast<int>(type));
            const bool filtered = filters && (type == 26 || type == 27);
            const auto raw = [&](uint64_t tick) { return static_cast<double>(chassis->Signal().Value(id, tick)); };
            double low = raw(first);
            double high = low;
            for (uint64_t tick = first; tick < end; tick += sampleTicks) {
                low = std::min(low, raw(tick));
                high = std::max(high, raw(tick));
            }
            const double range = (high - low) * std::abs(calibration);
            std::set<uint64_t> missed;  // the ticks whose packet of this channel's chassis was not decoded
            for (const LostPacket& packet : lost) {
                if (packet.source == (id & 0xFF)) missed.insert(packet.tick);
            }
            // Two missed ticks or more in a row are a silence of the chassis (or of the whole
            // stream): its filters start afresh at the tick after it, their history zero.
            std::set<uint64_t> restarts;
            for (auto tick = missed.begin(); tick != missed.end();) {
                auto last = tick;
                while (std::next(last) != missed.end() && *std::next(last) == *last + sampleTicks) ++last;
                if (last != tick) restarts.insert(*last + sampleTicks);
                tick = std::next(last);
            }
            const auto startAt = [&](uint64_t tick, uint64_t start) {
                const auto restart = restarts.upper_bound(tick);
                return restart == restarts.begin() ? start : std::max(start, *std::prev(restart));
            };
            if (filtered && filterStarts.count(id) == 0) {
                size_t off = 0;
                while (off < values.size() &&
                       (std::isnan(values[off]) ||
                        std::abs(values[off] - raw(first + off * sampleTicks) * calibration) <= range * 1e-6)) {
                    ++off;
                }
                EXPECT_LT(off, values.size()) << "stream 0x" << std::hex << id << " was never filtered";
                filterStarts[id] = first + off * sampleTicks;
            }
            const uint64_t start = filtered ? filterStarts.at(id) : end;
            for (size_t i = 0; i < values.size(); ++i) {
                const uint64_t tick = first + i * sampleTicks;
                if (std::isnan(values[i])) continue;  // judged above
                const bool output = filtered && tick >= start;
                const double expected =
                    (output ? FilterOutput(id, tick, startAt(tick, start), missed) : raw(tick)) * calibration;
                const double bound = output ? range * 1e-6 : std::abs(expected) * 1e-6;
                if (std::abs(values[i] - expected) > bound) {
                    worst = std::max(worst, std::abs(values[i] - expected) / range);
                    if (unfit++ < 3) {
                        ADD_FAILURE() << "stream 0x" << std::hex << id << std::dec << " at tick " << tick << ": "
                                      << values[i] << " where the signal gives " << expected << " (peak-to-peak "
                                      << range << (output ? ", filtered from tick " + std::to_string(start) : "")
                                      << ")";
                    }
                }
            }
        }
        EXPECT_EQ(unexplainedNan, 0u) << "NaN the damage does not explain";
        EXPECT_EQ(missingNan, 0u) << "a value where a packet of the tick was not decoded";
        EXPECT_EQ(unfit, 0u) << "values off the signal, the worst by " << worst << " times its peak-to-peak";
        return unfit + unexplainedNan + missingNan;
    }

    // Connects to a simulated system of three chassis, with or without the sensors' filters, with
    // none of the application's records left from a connection before.
    void ConnectAfresh(int index, bool filters)
    {
        application.Forget();
        Connect(index, 3, 0, filters);
    }

    // After a recording through damage has completed: the data flows on and the link stayed up;
    // then, the system stopped, no channel was removed or added again, the recording reached its
    // duration, and the application's values and the file's are the signal as CheckAgainstSignal
    // states, which MNE-Python reads from the file as well.
    void CheckRecordingThroughDamage(bool filters)
    {
        ASSERT_TRUE(DataFlowsOn()) << "the data stopped";
        EXPECT_EQ(application.disconnections, 0) << "the link ended";
        Stop();
        const std::set<LostPacket> lost = chassis->LostPackets();
        const size_t channels = chassis->InitialStreamIds().size();

        std::map<uint32_t, std::vector<double>> delivered;
        {
            std::lock_guard lock(application.mutex);
            EXPECT_TRUE(application.removed.empty()) << "a channel was removed";
            EXPECT_EQ(application.added.size(), channels) << "every channel was added once, none again";
            ASSERT_EQ(application.completions.size(), 1u);
            EXPECT_EQ(application.completions[0].second, RecordingCompleteStatus::DurationReached);
            delivered = application.values;
        }
        const std::map<uint32_t, std::vector<double>> file = ReadFile(application.completions[0].first);
        ASSERT_EQ(file.size(), channels);
        std::map<uint32_t, uint64_t> filterStarts;  // from the application's values, for the file
        for (const auto& [name, values] : std::map<std::string, const std::map<uint32_t, std::vector<double>>*>{
                 {"delivered", &delivered}, {"file", &file}}) {
            SCOPED_TRACE(name);
            CheckAgainstSignal(*values, filters, lost, filterStarts);
        }
        if (filters) CompareWithMne(application.completions[0].first, file);
    }

    // MNE-Python reads the file as our reader does.
    void CompareWithMne(const std::string& path, const std::map<uint32_t, std::vector<double>>& file)
    {
        const std::string out = home.Path().string() + "/mne.json";
        QProcess python;
        python.start("/usr/bin/python3",
                     {QString::fromLocal8Bit(qgetenv("SORVANE_SOURCE_DIR")) + "/tests/recording/read_fif.py",
                      QString::fromStdString(path), QString::fromStdString(out)});
        ASSERT_TRUE(python.waitForFinished(120000) && python.exitCode() == 0)
            << python.readAllStandardError().toStdString();
        std::ifstream json(out);
        const nlohmann::json mne = nlohmann::json::parse(json, nullptr, false);
        ASSERT_TRUE(mne.is_object());
        ASSERT_EQ(mne["ch_names"].size(), file.size());
        size_t differing = 0;
        for (size_t row = 0; row < mne["ch_names"].size(); ++row) {
            const std::vector<double>& ours = file.at(application.names.at(mne["ch_names"][row].get<std::string>()));
            const nlohmann::json& theirs = mne["data"][row];
            ASSERT_EQ(theirs.size(), ours.size());
            for (size_t i = 0; i < ours.size(); ++i) {
                const bool same = theirs[i].is_null()
                                      ? std::isnan(ours[i])
                                      : std::abs(theirs[i].get<double>() - ours[i]) <= std::abs(ours[i]) * 1e-6;
                differing += same ? 0 : 1;
            }
        }
        EXPECT_EQ(differing, 0u) << "values MNE-Python reads otherwise";
    }

    // A silence as FiltersStartAfreshAfterASilence states it, in a system of `c`'s shape.
    struct SilenceCase {
        const char* name;
        int chassisCount;
        int sensors;
        double rate;
        bool filters;
        bool record;
        bool wholeStream;   // else chassis 1 alone falls silent
        int silentSamples;  // 0: 1.3 s
    };
    void ThroughASilence(const SilenceCase& c, int index)
    {
        constexpr double kSilentSeconds = 1.3;
        constexpr int kRecordSeconds = 4;
        application.Forget();
        const SorvaneSim::SimulatedSystem shape = JudgedShape(c.chassisCount, c.sensors, c.rate, c.filters);
        Connect(index++, shape);
        if (c.record) Record(kRecordSeconds);
        ASSERT_TRUE(application.WaitUntil([&] { return application.blockLengths.size() >= 5; }));

        // The silent ticks: from the sample after the last one built before the silence to the last
        // one built during it.
        const int silentSamples = c.silentSamples != 0 ? c.silentSamples : static_cast<int>(kSilentSeconds * c.rate);
        std::atomic<uint64_t> silentFrom{0};
        std::atomic<uint64_t> silentTo{0};
        const uint32_t ofChassis1 =
            *std::find_if(chassis->InitialStreamIds().begin(), chassis->InitialStreamIds().end(),
                          [](uint32_t id) { return (id & 0xFF) == 1; });
        const auto nanCount = [&] {
            const std::vector<double>& values = application.values[ofChassis1];
            return static_cast<int>(
                std::count_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }));
        };
        if (c.wholeStream) {
            simulator->Run([target = chassis, &silentFrom, &silentTo, silentSamples,
                            step = sampleTicks](SorvaneSim::ChassisOutbox&) {
                silentFrom = target->lastSampleTick.load() + step;
                silentTo = silentFrom + static_cast<uint64_t>(silentSamples - 1) * step;
                target->DropSamples(silentSamples);
            });
        } else {
            simulator->Run([target = chassis, &silentFrom, step = sampleTicks](SorvaneSim::ChassisOutbox&) {
                target->MuteChassis(1, true);
                silentFrom = target->lastSampleTick.load() + step;
            });
        }
        // The simulator's event loop takes the actions when it comes to them.
        ASSERT_TRUE(application.WaitUntil([&] { return silentFrom != 0 && nanCount() >= silentSamples; }, 60s))
            << "the silence was not met";
        if (!c.wholeStream) {
            simulator->Run([target = chassis, &silentTo](SorvaneSim::ChassisOutbox&) {
                silentTo = target->lastSampleTick.load();
                target->MuteChassis(1, false);
            });
            ASSERT_TRUE(application.WaitUntil([&] { return silentTo != 0; }, 60s)) << "the silence did not end";
        }
        // The values after the silence, where the filters start afresh.
        const auto valuesAfter = [](const std::vector<double>& values) {
            const auto lastNan = std::find_if(values.rbegin(), values.rend(), [](double v) { return std::isnan(v); });
            return lastNan == values.rend() ? size_t{0} : static_cast<size_t>(lastNan - values.rbegin());
        };
        ASSERT_TRUE(application.WaitUntil([&] { return valuesAfter(application.values[ofChassis1]) >= 200; }, 60s))
            << "the silent chassis' data did not come back";
        if (c.record) {
            ASSERT_TRUE(application.WaitUntil([&] { return application.completions.size() == 1; }, 60s))
                << "the recording did not complete";
        }
        ASSERT_TRUE(DataFlowsOn()) << "the data stopped";
        Stop();
        ASSERT_LE(silentFrom, silentTo);

        std::set<LostPacket> silent;
        for (uint64_t tick = silentFrom; tick <= silentTo; tick += sampleTicks) {
            for (int source = c.wholeStream ? 0 : 1; source < (c.wholeStream ? c.chassisCount : 2); ++source) {
                silent.insert({tick, static_cast<uint8_t>(source)});
            }
        }
        std::map<uint32_t, std::vector<double>> delivered;
        {
            std::lock_guard lock(application.mutex);
            EXPECT_TRUE(application.removed.empty()) << "a channel was removed";
            EXPECT_EQ(application.added.size(), chassis->InitialStreamIds().size()) << "a channel was added again";
            delivered = application.values;
        }
        std::map<uint32_t, uint64_t> filterStarts;  // from the application's values, for the file
        {
            SCOPED_TRACE("delivered");
            CheckAgainstSignal(delivered, c.filters, silent, filterStarts);
        }
        if (!c.record) return;
        ASSERT_EQ(application.completions.size(), 1u);
        EXPECT_EQ(application.completions[0].second, RecordingCompleteStatus::DurationReached);
        const std::map<uint32_t, std::vector<double>> file = ReadFile(application.completions[0].first);
        ASSERT_EQ(file.size(), delivered.size());
        EXPECT_GE(valuesAfter(file.at(ofChassis1)), taps.size()) << "the recording ended in the silence";
        {
            SCOPED_TRACE("file");
            CheckAgainstSignal(file, c.filters, silent, filterStarts);
        }
        CompareWithMne(application.completions[0].first, file);
    }

    TempHome home;
    std::string address;  // the simulator's
    Sorvane::SorvaneMgr manager;
    Application application;
    DamagingChassis* chassis = nullptr;
    std::unique_ptr<SorvaneSim::ChassisSimulator> simulator;
    std::shared_ptr<Sorvane::SorvaneSystem> system;

private:
    int m_recordings = 0;
};

// Each kind of damage to one packet of the middle chassis, while a recording runs: every channel
// keeps streaming, the application's values and the file hold every sample but those of the
// damaged tick (and, where the framing had to search past the damage into the next packet, the
// tick after it), and the recording completes.
TEST_F(DamagedStream, OneDamagedPacketCostsItsTickAlone)
{
    // The first record's header word is bytes 12-15: mask (16 bits), length (bits 16-23, byte 14)
    // and stream type. A packet of two sensors holds well under 26 words, so a length read from
    // the type byte, or made larger by 128, overruns it, and the decoder notices the damage.
    const struct {
        const char* name;
        Damage damage;
        bool decoderFails;            // else the framing skips the packet, and the decoder never sees it
        bool headerCrcFails = false;  // by construction, not by chance
    } cases[] = {
        {"a byte lost", [](std::vector<uint8_t>& p) { p.erase(p.begin() + 14); }, true},
        {"bytes inserted", [](std::vector<uint8_t>& p) { p.insert(p.begin() + 14, 3, uint8_t{0xFF}); }, true},
        {"a bit flipped in a record", [](std::vector<uint8_t>& p) { p[14] ^= 0x80; }, true},
        {"a header byte lost", [](std::vector<uint8_t>& p) { p.erase(p.begin() + 5); }, false},
        {"a bit flipped in the header's CRC", [](std::vector<uint8_t>& p) { p[11] ^= 0x01; }, false, true},
    };
    int index = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        RecordThroughDamage(index++, c.damage, c.decoderFails);
        // A CRC that fails is told as one; none of these headers holds its CRC with another time.
        if (c.headerCrcFails) EXPECT_GE(logs.Count("Header CRC8 failed behind a packet"), 1u);
        EXPECT_EQ(logs.Count("holds its CRC"), 0u) << logs.Text(spdlog::level::warn);
    }
}

// A trigger on an analog input of the last of three chassis, while a recording runs. The trigger
// channel's id names chassis 0 (files and applications know it so), yet its values come with its
// source's packet: a packet of chassis 0 skipped by the framing must not count as carried through
// the trigger value (which removed chassis 0's field channels for good), and a skipped packet of
// the last chassis must keep the trigger channel (which was removed for good) with NaN for its
// tick, like the chassis' own channels.
TEST_F(DamagedStream, ASkippedPacketRemovesNothingWithATriggerOnAnotherChassis)
{
    Connect(12, 3, 2);
    const std::vector<uint32_t>& initial = chassis->InitialStreamIds();
    const auto ain = std::find_if(initial.begin(), initial.end(),
                                  [](uint32_t id) { return ((id >> 8) & 0xFF) == Sorvane::StreamTypeAnalogIn; });
    ASSERT_NE(ain, initial.end());
    ASSERT_EQ(*ain & 0xFF, 2u) << "the analog inputs are on the last chassis";
    triggerSource = *ain;
    constexpr double kLevel = 0.5;  // volts: the input's pulse of 1 V crosses it once a second
    triggerRawLevel = kLevel / SorvaneSim::SyntheticSignal::Calibration(Sorvane::StreamTypeAnalogIn);
    ASSERT_TRUE(system->ConfigureAnalogTrigger(1, "stim", 1, Sorvane::TriggerAnalogConfig::Above, kLevel, true));
    ASSERT_TRUE(application.WaitUntil([&] { return application.values[kTrigger].size() >= 100; }));
    {
        // From here on every channel's values start at the same tick.
        std::lock_guard lock(application.mutex);
        application.values.clear();
    }
    Record(2);
    const Damage headerByteLost = [](std::vector<uint8_t>& p) { p.erase(p.begin() + 5); };
    const uint64_t first = DamageOnePacket(0, headerByteLost);
    ASSERT_NE(first, 0u) << "no packet of chassis 0 was damaged";
    const uint64_t last = DamageOnePacket(2, headerByteLost);
    ASSERT_NE(last, 0u) << "no packet of the last chassis was damaged";
    ASSERT_TRUE(application.WaitUntil([&] { return application.completions.size() == 1; }))
        << "the recording did not complete";
    const size_t before = [&] {
        std::lock_guard lock(application.mutex);
        return std::min(SamplesOfEveryChannel(), application.values[kTrigger].size());
    }();
    application.WaitUntil(
        [&] { return std::min(SamplesOfEveryChannel(), application.values[kTrigger].size()) >= before + 200; });
    Stop();
    // The header of chassis 0's packet lost a byte: the packet before it, the last chassis' of the tick
    // before, costs its tick too.
    CheckDamageCostsItsTicks(initial.size() + 1, {first, last}, 2000, true);
}

// An analog and a digital trigger on inputs of the last of three chassis, while a recording runs,
// and that chassis falls silent for 0.3 s (its links stay up). Each trigger channel's id names
// chassis 0, yet its values come with its source's packet: while the chassis is silent its own
// channels and the two trigger channels hold NaN, every other channel its values, and no channel
// is removed; before and after, every channel holds the signal (the triggers what their inputs
// give). Taken for chassis 0's, whose values still came, the trigger channels were removed for
// good at the silence's first tick.
TEST_F(DamagedStream, ASilentChassisKeepsTheTriggersOfItsInputs)
{
    constexpr uint8_t kSilent = 2;
    Connect(40, 3, kSilent);
    const std::vector<uint32_t>& initial = chassis->InitialStreamIds();
    const auto firstOfType = [&](int type) {
        const auto found = std::find_if(initial.begin(), initial.end(),
                                        [&](uint32_t id) { return static_cast<int>((id >> 8) & 0xFF) == type; });
        return found == initial.end() ? 0u : *found;
    };
    triggerSource = firstOfType(Sorvane::StreamTypeAnalogIn);
    digitalTriggerSource = firstOfType(Sorvane::StreamTypeDigitalIn);
    ASSERT_EQ(triggerSource & 0xFF, kSilent) << "the analog inputs are on the last chassis";
    ASSERT_EQ(digitalTriggerSource & 0xFF, kSilent) << "the digital input is on the last chassis";
    constexpr double kLevel = 0.5;  // volts: the input's pulse of 1 V crosses it once a second
    triggerRawLevel = kLevel / SorvaneSim::SyntheticSignal::Calibration(Sorvane::StreamTypeAnalogIn);
    ASSERT_TRUE(system->ConfigureAnalogTrigger(1, "stim", 1, Sorvane::TriggerAnalogConfig::Above, kLevel, true));
    ASSERT_TRUE(system->ConfigureDigitalTrigger(2, "button", 1, Sorvane::TriggerDigitalConfig::AnySet,
                                                kDigitalTriggerMask, false));
    ASSERT_TRUE(application.WaitUntil([&] {
        return application.values[kTrigger].size() >= 100 && application.values[kDigitalTrigger].size() >= 100;
    }));
    {
        // From here on every channel's values start at the same tick.
        std::lock_guard lock(application.mutex);
        application.values.clear();
    }
    Record(2);
    ASSERT_TRUE(application.WaitUntil([&] { return application.blockLengths.size() >= 5; }));

    // The silent ticks: from the sample after the last one built before the silence to the last
    // one built during it.
    std::atomic<uint64_t> silentFrom{0};
    std::atomic<uint64_t> silentTo{0};
    simulator->Run([target = chassis, &silentFrom](SorvaneSim::ChassisOutbox&) {
        target->MuteChassis(kSilent, true);
        silentFrom = target->lastSampleTick.load() + kTicks;
    });
    const auto nanCount = [&] {
        const std::vector<double>& values = application.values[triggerSource];
        return static_cast<size_t>(std::count_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }));
    };
    ASSERT_TRUE(application.WaitUntil([&] { return nanCount() >= 300; })) << "the silence was not met";
    simulator->Run([target = chassis, &silentTo](SorvaneSim::ChassisOutbox&) {
        silentTo = target->lastSampleTick.load();
        target->MuteChassis(kSilent, false);
    });
    ASSERT_TRUE(application.WaitUntil([&] { return application.completions.size() == 1; }))
        << "the recording did not complete";
    ASSERT_TRUE(DataFlowsOn()) << "the data stopped";
    Stop();
    ASSERT_LT(silentFrom, silentTo);
    std::set<uint64_t> silent;
    for (uint64_t tick = silentFrom; tick <= silentTo; tick += kTicks) silent.insert(tick);

    const size_t channels = initial.size() + 2;
    std::map<uint32_t, std::vector<double>> delivered;
    {
        std::lock_guard lock(application.mutex);
        EXPECT_TRUE(application.removed.empty()) << application.removed.size() << " channels removed";
        EXPECT_EQ(application.added.size(), channels) << "every channel was added once, none again";
        EXPECT_EQ(application.completions[0].second, RecordingCompleteStatus::DurationReached);
        delivered = application.values;
    }
    const std::map<uint32_t, std::vector<double>> file = ReadFile(application.completions[0].first);
    const uint32_t bz = initial.front();
    using Streams = const std::map<uint32_t, std::vector<double>>*;
    for (const auto& [name, streams, tolerance] :
         {std::tuple<const char*, Streams, double>{"delivered", &delivered, 0.0}, {"file", &file, 1e-6}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(streams->size(), channels);
        EXPECT_EQ(streams->count(kTrigger), 1u);
        EXPECT_EQ(streams->count(kDigitalTrigger), 1u);
        CheckStreams(*streams, tolerance);  // every value not NaN is the signal
        const uint64_t first = FirstTick(bz, streams->at(bz), tolerance);
        ASSERT_NE(first, UINT64_MAX);
        EXPECT_LE(first, silentFrom) << "the silence is not in the values";
        EXPECT_GT(first + streams->at(bz).size() * kTicks, silentTo.load()) << "the silence is not in the values";
        for (const auto& [id, values] : *streams) {
            const bool silentToo = (id & 0xFF) == kSilent || id == kTrigger || id == kDigitalTrigger;
            std::set<uint64_t> nan;
            for (size_t i = 0; i < values.size(); ++i) {
                if (std::isnan(values[i])) nan.insert(first + i * kTicks);
            }
            EXPECT_EQ(nan, silentToo ? silent : std::set<uint64_t>{})
                << "stream 0x" << std::hex << id << std::dec << ": " << nan.size() << " NaN ticks from "
                << (nan.empty() ? 0 : *nan.begin()) << ", silent " << silent.size() << " ticks from " << silentFrom;
        }
    }
}

// A chassis that stops sending while its links stay up: its channels hold NaN, none is removed, and
// the records tell it truly: when its silence begins (a lost packet or a chassis that stopped), again
// while it lasts (after a second, then every ten seconds, not for every sample), and when it sends
// again, after how long. Before, one record said its packet was lost, and nothing more.
TEST_F(DamagedStream, AMutedChassisIsToldSilentWhileItLasts)
{
    LogCapture logs;
    Connect(13, 3);
    const std::vector<uint32_t>& initial = chassis->InitialStreamIds();
    const auto muted = std::find_if(initial.begin(), initial.end(), [](uint32_t id) { return (id & 0xFF) == 1; });
    ASSERT_NE(muted, initial.end());
    const auto nanCount = [&] {
        const std::vector<double>& values = application.values[*muted];
        return static_cast<size_t>(std::count_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }));
    };
    simulator->Run([target = chassis](SorvaneSim::ChassisOutbox&) { target->MuteChassis(1, true); });
    // 2.5 s of silence at 1000 Hz: past the first report, short of the second.
    ASSERT_TRUE(application.WaitUntil([&] { return nanCount() >= 2500; }, 60s)) << "the silence was not met";
    simulator->Run([target = chassis](SorvaneSim::ChassisOutbox&) { target->MuteChassis(1, false); });
    ASSERT_TRUE(application.WaitUntil([&] { return !std::isnan(application.values[*muted].back()); }, 60s))
        << "the chassis' data did not come back";
    Stop();

    {
        std::lock_guard lock(application.mutex);
        EXPECT_TRUE(application.removed.empty());
        for (const auto& [id, values] : application.values) {
            const bool silent = (id & 0xFF) == 1;
            const auto nan = std::count_if(values.begin(), values.end(), [](double v) { return std::isnan(v); });
            EXPECT_EQ(nan != 0, silent) << std::hex << id;
        }
    }
    EXPECT_EQ(logs.Count("carries nothing of chassis 1: its packet was lost or it stopped sending"), 1u) << logs.Text();
    EXPECT_EQ(logs.Count("Chassis 1 of " + address + " has sent no data for 1.0 s"), 1u) << logs.Text();
    EXPECT_EQ(logs.Count("has sent no data"), 1u) << "told once a second or more seldom";
    EXPECT_EQ(logs.Count("Chassis 1 of " + address + " sends again"), 1u);
    EXPECT_EQ(logs.Count("chassis 0"), 0u);
    EXPECT_EQ(logs.Count("chassis 2"), 0u);
}

// A burst of packets of the first chassis whose header lost a byte: each costs that chassis one
// tick, a silence that begins and ends at once. The records of silences beginning and ending are
// a few a second, each saying how many were left out, however fast the packets are lost; before,
// two records came for every lost packet.
TEST_F(DamagedStream, ABurstOfLostPacketsIsToldAFewTimesASecond)
{
    LogCapture logs;
    Connect(14, 3);
    constexpr int kBurstPackets = 300;
    const auto start = std::chrono::steady_clock::now();
    simulator->Run([target = chassis](SorvaneSim::ChassisOutbox&) {
        target->DamageBurst(
            0, [](std::vector<uint8_t>& p) { p.erase(p.begin() + 5); }, kBurstPackets, 4);
    });
    ASSERT_TRUE(application.WaitUntil([&] { return chassis->DamagedTicks().size() == kBurstPackets; }))
        << "the burst did not go out";
    ASSERT_TRUE(DataFlowsOn()) << "the data stopped";
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Stop();

    {
        std::lock_guard lock(application.mutex);
        EXPECT_TRUE(application.removed.empty()) << application.removed.size() << " channels removed";
    }
    const size_t began = logs.Count("carries nothing of chassis 0");
    const size_t ended = logs.Count("Chassis 0 of " + address + " sends again");
    EXPECT_GE(began, 1u) << "the lost packets were not told";
    EXPECT_LE(static_cast<double>(began + ended), (seconds + 1) * Sorvane::ReportLimiter::kReportsPerSecond)
        << began << " records of silences beginning and " << ended << " of their end in " << seconds << " s";
    EXPECT_GE(logs.Count("records of chassis falling silent or sending again not logged"), 1u)
        << "none said how many were left out";
}

// The chassis clock jumps an hour ahead: far beyond the 5 s that a gap may fill, and no time has
// passed. The NaN before the jump's skip is bounded, like the skip itself, by the time that passed
// since the last block plus a second; neither the application nor the file gets 5 s of NaN.
TEST_F(DamagedStream, AClockJumpCostsNoMoreNanThanTheTimeThatPassed)
{
    Connect(10, 2);
    Record(6);
    ASSERT_TRUE(application.WaitUntil([&] { return application.blockLengths.size() >= 5; }));
    simulator->Run([target = chassis](SorvaneSim::ChassisOutbox&) { target->JumpTimestamp(3600 * 125000); });
    ASSERT_TRUE(application.WaitUntil([&] { return application.completions.size() == 1; }));
    Stop();
    ASSERT_EQ(application.completions[0].second, RecordingCompleteStatus::DurationReached);

    // The bound allows a second, and the last block may be up to a block (0.1 s) old, more on a
    // loaded machine: 2.5 s of NaN is a wide margin; unbounded, the fill was 5 s.
    constexpr size_t kMostNan = 2500;
    const uint32_t bz = chassis->InitialStreamIds().front();
    const std::vector<double>& delivered = application.values.at(bz);
    const auto nan =
        static_cast<size_t>(std::count_if(delivered.begin(), delivered.end(), [](double v) { return std::isnan(v); }));
    EXPECT_GE(nan, 1u) << "the jump was met";
    EXPECT_LE(nan, kMostNan);

    FiffReader reader;
    ASSERT_TRUE(reader.loadFile(QString::fromStdString(application.completions[0].first)));
    Eigen::MatrixXd data;
    Eigen::MatrixXd times;
    ASSERT_TRUE(reader.getData(data, times, -1, -1));
    const auto fileNan = static_cast<size_t>(data.row(0).array().isNaN().count());
    EXPECT_LE(fileNan, kMostNan);
    // The file spans its six seconds (the NaN included), plus the bounded skip.
    EXPECT_LE(times(0, times.cols() - 1), 6.0 + kMostNan / 1000.0);
}

// Without a recording an outage beyond the 5 s that are filled needs no early delivery: every
// block the application gets across it holds the queue size.
TEST_F(DamagedStream, BlocksStayFullAcrossAnOutage)
{
    Connect(11, 2);
    {
        std::lock_guard lock(application.mutex);
        application.blockLengths.clear();  // those before every channel had turned valid
    }
    simulator->Run([target = chassis](SorvaneSim::ChassisOutbox&) { target->JumpTimestamp(3600 * 125000); });
    const uint32_t bz = chassis->InitialStreamIds().front();
    ASSERT_TRUE(application.WaitUntil([&] {
        const std::vector<double>& values = application.values[bz];
        const auto lastNan = std::find_if(values.rbegin(), values.rend(), [](double v) { return std::isnan(v); });
        return lastNan != values.rend() && lastNan - values.rbegin() >= 300;
    })) << "the jump was not met";
    // The end of the connection delivers what it brought last, a short block as a rule.
    const std::vector<size_t> lengths = [&] {
        std::lock_guard lock(application.mutex);
        return application.blockLengths;
    }();
    Stop();
    ASSERT_FALSE(lengths.empty());
    for (size_t i = 0; i < lengths.size(); ++i) {
        EXPECT_EQ(lengths[i], 100u) << "block " << i;
    }
}

namespace DamageTable {
using namespace DamageTableTaps;

// The byte offset of record `index` (from 0; -1: the last) of a packet, and the number of records.
size_t RecordStart(const std::vector<uint8_t>& packet, int index)
{
    std::vector<size_t> starts;
    for (size_t at = kHeaderBytes; at + 4 <= packet.size(); at += 4 + 4 * size_t{packet[at + 2]}) starts.push_back(at);
    return starts.at(index < 0 ? starts.size() - 1 : static_cast<size_t>(index));
}

// Damage inside a value of record `index`: its second value word for a sensor record (two mask
// words, then the values), at byte 1 of that word.
Damage LostByte(int index)
{
    return
        [index](std::vector<uint8_t>& p) { p.erase(p.begin() + static_cast<ptrdiff_t>(RecordStart(p, index) + 17)); };
}
Damage InsertedBytes(int index)
{
    return [index](std::vector<uint8_t>& p) {
        p.insert(p.begin() + static_cast<ptrdiff_t>(RecordStart(p, index) + 17), 3, uint8_t{0x5A});
    };
}

// Damage the framing cannot see: the packet keeps its header and its length, the header behind it
// stays in place, and only its records no longer hold. A sensor record's words are its header
// (mask 16 bits, length byte 2, type byte 3), the mask's high and low words, then the values.
// The length of record `index` overruns the packet.
Damage LengthOverrun(int index)
{
    return [index](std::vector<uint8_t>& p) { p[RecordStart(p, index) + 2] = 0xFF; };
}
// Record `index` turned into a record of a type no decoder knows, whose length overruns the packet.
Damage UnknownTypeOverrunning(int index)
{
    return [index](std::vector<uint8_t>& p) {
        const size_t at = RecordStart(p, index);
        p[at + 2] = 0xFF;
        p[at + 3] = 0xA0;
    };
}
// The sensor mask of record `index` names one sensor fewer than its values (its lowest bit
// cleared): decoded value by value, the first value would go to the second sensor's channel.
Damage MaskOneShort(int index)
{
    return [index](std::vector<uint8_t>& p) {
        uint8_t& low = p[RecordStart(p, index) + 8];
        low = static_cast<uint8_t>(low & (low - 1));
    };
}

// A byte lost in the last value of a packet (byte 1 of its last word), and behind the packet bytes
// that put, where its own header says it ends, a header that holds (its CRC, a size within the
// limit) of the packet's chassis with a timestamp `ticksFromPacket` from the packet's (in 56 bits),
// announcing `words` words: records that do not hold (a record of a type no decoder knows whose
// length overruns them). After a lost byte, a window there that passes the CRC by chance is such
// a header; only the follower rule's timestamp tells it from the packet's follower.
Damage ChanceHeaderBehind(int64_t ticksFromPacket, uint32_t words)
{
    return [ticksFromPacket, words](std::vector<uint8_t>& p) {
        p.erase(p.end() - 3);
        p.push_back(0x5A);  // the packet's announced length again
        const uint64_t tick = (TickOf(p) + static_cast<uint64_t>(ticksFromPacket)) & ((uint64_t{1} << 56) - 1);
        uint8_t header[kHeaderBytes];
        DataPacketBuilder::WriteHeader(header, words, p[3], tick);
        p.insert(p.end(), header, header + kHeaderBytes);
        for (uint32_t word = 0; word < words; ++word) {
            const uint8_t overrunning[] = {0x00, 0x00, 0xFF, 0xA0};
            p.insert(p.end(), std::begin(overrunning), std::end(overrunning));
        }
    };
}

}  // namespace DamageTable

// Damage anywhere in a packet, as a lab meets it, with the sensors' filters off and on: a byte lost
// and three bytes inserted in the first, a middle and the last record, a header byte lost; records
// that no longer hold in a packet whose framing does (a length overrunning the packet in the first
// and the last record, a middle record of an unknown type overrunning it, a sensor mask one sensor
// short); and a burst of packets with three bytes inserted in their last record, then one with
// the last record's mask one short, one after the other in one recording of three chassis. Every
// value the application gets and the file holds is the signal (filtered where the library filters
// it), exactly; every channel of a damaged packet's chassis holds NaN at its tick (and, when the
// damage hit its header, at the tick of the packet before it, which the framing then cannot tell
// from a slipped one), and no channel holds NaN at any other tick; the link stays up, no channel is
// removed and the recording completes.
//
// With filters, a packet that was not decoded is an input its chassis' filters missed: for the
// next taps - 1 outputs their window holds one older input in its place, and every output is the
// library's sum over the inputs it was given, exactly (CheckAgainstSignal). A damaged packet that
// stepped a filter (with its true values or with noise) shows in the outputs after it. Before, a
// damaged packet's values stepped the filters, and spikes of thousands of times the signal followed.
TEST_F(DamagedStream, DamageAnywhereInAPacketNeverBecomesValues)
{
    using namespace DamageTable;
    const struct {
        const char* name;
        Damage damage;
    } cases[] = {
        {"a byte lost in the first record", LostByte(0)},
        {"a byte lost in a middle record", LostByte(1)},
        {"a byte lost in the last record", LostByte(-1)},
        {"bytes inserted in the first record", InsertedBytes(0)},
        {"bytes inserted in a middle record", InsertedBytes(1)},
        {"bytes inserted in the last record", InsertedBytes(-1)},
        {"a header byte lost", [](std::vector<uint8_t>& p) { p.erase(p.begin() + 5); }},
        {"the first record's length overrunning the packet", LengthOverrun(0)},
        {"the last record's length overrunning the packet", LengthOverrun(-1)},
        {"a middle record of an unknown type overrunning the packet", UnknownTypeOverrunning(1)},
        {"a middle record's sensor mask one sensor short", MaskOneShort(1)},
    };
    constexpr int kBurstPackets = 300;
    constexpr int kMalformedBurstPackets = 100;
    constexpr int kRecordSeconds = 5;
    int index = 20;
    for (const bool filters : {false, true}) {
        SCOPED_TRACE(filters ? "filters on" : "filters off");
        ConnectAfresh(index++, filters);
        Record(kRecordSeconds);
        ASSERT_TRUE(application.WaitUntil([&] { return application.blockLengths.size() >= 5; }));
        for (const auto& c : cases) {
            const size_t before = chassis->DamagedTicks().size();
            simulator->Run([target = chassis, damage = c.damage](SorvaneSim::ChassisOutbox&) {
                target->DamageNextPacket(1, damage);
            });
            ASSERT_TRUE(application.WaitUntil([&] { return chassis->DamagedTicks().size() > before; }, 20s)) << c.name;
        }
        // The bursts: every fourth packet of chassis 1 for 1.2 s, then for 0.4 s with the framing
        // whole and the records not.
        simulator->Run([target = chassis](SorvaneSim::ChassisOutbox&) {
            target->DamageBurst(1, InsertedBytes(-1), kBurstPackets, 4);
        });
        ASSERT_TRUE(application.WaitUntil(
            [&] { return chassis->DamagedTicks().size() == std::size(cases) + kBurstPackets; }, 20s))
            << "the burst did not go out";
        simulator->Run([target = chassis](SorvaneSim::ChassisOutbox&) {
            target->DamageBurst(1, MaskOneShort(-1), kMalformedBurstPackets, 4);
        });
        ASSERT_TRUE(application.WaitUntil([&] { return application.completions.size() == 1; }, 60s))
            << "the recording did not complete";
        EXPECT_EQ(chassis->DamagedTicks().size(), std::size(cases) + kBurstPackets + kMalformedBurstPackets)
            << "the bursts outlasted the recording";
        CheckRecordingThroughDamage(filters);
    }
}

// A byte lost in a packet's last value, where the bytes behind the packet then hold, at the end its
// header announces, a header whose CRC and size hold but whose timestamp is neither the packet's
// nor up to a minute later: a minute and a tick later, announcing no words; a sample earlier, and
// far later, each announcing a word. The header is there by construction, where the framing meets
// such a one by chance (one window in 256 passes the CRC). Only the follower rule's timestamp tells
// that the packet slipped: its chassis' channels hold NaN at its tick, and every value the
// application gets and the file holds is the signal (filtered where the library filters it),
// exactly; no channel is removed and the recording completes. Taken for the packet's follower, the
// header let the slipped packet through with its last value torn, and its timestamp into the
// stream.
TEST_F(DamagedStream, AHeaderOfAnotherTimeBehindAPacketIsNoFollower)
{
    using namespace DamageTable;
    const struct {
        const char* name;
        int64_t ticksFromPacket;
        uint32_t words;
    } cases[] = {
        {"a minute and a tick later, no words", 60 * 125000 + 1, 0},
        {"a sample earlier, a word", -static_cast<int64_t>(kTicks), 1},
        {"half the clock's range later, a word", int64_t{1} << 55, 1},
    };
    constexpr bool kFilters = true;  // the filtered channels and the raw ones are both judged
    LogCapture logs;
    ConnectAfresh(50, kFilters);
    Record(3);
    ASSERT_TRUE(application.WaitUntil([&] { return application.blockLengths.size() >= 5; }));
    for (const auto& c : cases) {
        const size_t before = chassis->DamagedTicks().size();
        simulator->Run([target = chassis, damage = ChanceHeaderBehind(c.ticksFromPacket, c.words)](
                           SorvaneSim::ChassisOutbox&) { target->DamageNextPacket(1, damage, true); });
        ASSERT_TRUE(application.WaitUntil([&] { return chassis->DamagedTicks().size() > before; }, 20s)) << c.name;
    }
    ASSERT_TRUE(application.WaitUntil([&] { return application.completions.size() == 1; }, 60s))
        << "the recording did not complete";
    EXPECT_EQ(chassis->DamagedTicks().size(), std::size(cases));
    CheckRecordingThroughDamage(kFilters);
    // Each header's CRC held: its time is told, not a CRC failure.
    EXPECT_EQ(logs.Count("Header behind a packet holds its CRC but its time is neither the packet's nor up to a "
                         "minute later"),
              std::size(cases))
        << logs.Text(spdlog::level::warn);
    EXPECT_EQ(logs.Count("CRC8 failed"), 0u) << logs.Text(spdlog::level::warn);
}

// A chassis that falls silent while the others send, and a whole stream that misses samples, while
// the links stay up: 1.3 s at 1000 Hz (2 x 16 sensors) and at 5000 Hz (4 x 4), with the sensors'
// filters on and off, with and without a recording; and a whole stream that misses one sample (a
// lost packet, only missing from the filters' inputs) or two (a silence). Every value the application gets and the
// file holds is, exactly, the signal or NaN: NaN at the silent ticks of the silent chassis' channels
// and nowhere else, and where a filter works, the output of a filter that starts afresh after the
// silence, its history zero (CheckAgainstSignal). A filter that kept its history from before the
// silence blended inputs a silence apart into its first outputs after it.
TEST_F(DamagedStream, FiltersStartAfreshAfterASilence)
{
    const SilenceCase cases[] = {
        {"2 x 16 at 1000 Hz, chassis 1 silent, filters on, recording", 2, 16, 1000, true, true, false, 0},
        {"2 x 16 at 1000 Hz, chassis 1 silent, filters on", 2, 16, 1000, true, false, false, 0},
        {"2 x 16 at 1000 Hz, chassis 1 silent, filters off, recording", 2, 16, 1000, false, true, false, 0},
        {"2 x 16 at 1000 Hz, the whole stream silent, filters on, recording", 2, 16, 1000, true, true, true, 0},
        // Where a silence begins: one missing sample is a lost packet, two are a silence.
        {"2 x 16 at 1000 Hz, the whole stream misses a sample, filters on", 2, 16, 1000, true, false, true, 1},
        {"2 x 16 at 1000 Hz, the whole stream misses two samples, filters on", 2, 16, 1000, true, false, true, 2},
        {"4 x 4 at 5000 Hz, chassis 1 silent, filters on, recording", 4, 4, 5000, true, true, false, 0},
        {"4 x 4 at 5000 Hz, chassis 1 silent, filters on", 4, 4, 5000, true, false, false, 0},
        {"4 x 4 at 5000 Hz, the whole stream silent, filters on", 4, 4, 5000, true, false, true, 0},
    };
    int index = 60;
    for (const SilenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        ThroughASilence(c, index++);
    }
}

// The largest system, 4 x 64 sensors at 5000 Hz with the sensors' filters on, chassis 1 silent for
// 1.3 s, as FiltersStartAfreshAfterASilence states it (without a recording: the file of 768
// channels read back whole would outlast the budget under the sanitizers).
TEST_F(DamagedStream, FiltersStartAfreshAfterASilenceInTheLargestSystem)
{
    ThroughASilence({"4 x 64 at 5000 Hz, chassis 1 silent, filters on", 4, 64, 5000, true, false, false, 0}, 79);
}

// The chassis restarts with the same channels (the simulator stops and starts again on the same
// address, its clock from 0, or resumed a sample after the last sample the application got, as a
// chassis that went on counting across a short loss of its links), and the application connects the
// same system object again: 2 x 16 sensors at 1000 Hz and 4 x 4 at 5000 Hz, the sensors' filters on
// and off, without a recording, with one started the moment Connect returns, and with one running at
// the loss (it ends where the clock did not continue; where it resumed, it goes on when the
// reconnection came within the library's clock tolerance of the outage, and is stopped once the new
// connection's data flows). The last connection's samples reach the application when its link is
// reported lost, all of them, and none later; the new connection's blocks and a recording started on
// it hold its own samples alone, each exactly the signal, or the output of a filter that starts
// afresh at its first packet (CheckAgainstSignal); a recording that ran at the loss holds the last
// connection's, and where it went on, the new connection's directly after them, their filters
// started afresh at the join. Before, the samples of the last connection's unfinished block opened
// the new connection's first block and a recording started on it, and its filters blended the last
// connection's inputs into its first outputs. A clock that resumes within two samples and a half of
// the last packet restarts no filter by the gap between the two: the end of the connection must.
TEST_F(DamagedStream, AReconnectionStartsItsSamplesAndFiltersAfresh)
{
    enum class Recording { None, StartedAsConnectReturns, RunningAtTheLoss };
    const struct {
        const char* name;
        int chassisCount;
        int sensors;
        double rate;
        bool filters;
        Recording recording;
        bool resumes;  // the chassis clock resumes a sample after the last sample delivered
    } cases[] = {
        {"2 x 16 at 1000 Hz, filters on, no recording", 2, 16, 1000, true, Recording::None, false},
        {"2 x 16 at 1000 Hz, filters on, recording started as Connect returns", 2, 16, 1000, true,
         Recording::StartedAsConnectReturns, false},
        {"2 x 16 at 1000 Hz, filters off, recording started as Connect returns", 2, 16, 1000, false,
         Recording::StartedAsConnectReturns, false},
        {"2 x 16 at 1000 Hz, filters on, recording running at the loss", 2, 16, 1000, true, Recording::RunningAtTheLoss,
         false},
        {"4 x 4 at 5000 Hz, filters on, recording started as Connect returns", 4, 4, 5000, true,
         Recording::StartedAsConnectReturns, false},
        {"4 x 4 at 5000 Hz, filters off, no recording", 4, 4, 5000, false, Recording::None, false},
        {"2 x 16 at 1000 Hz, filters on, clock resumed, recording running at the loss", 2, 16, 1000, true,
         Recording::RunningAtTheLoss, true},
        {"2 x 16 at 1000 Hz, filters on, clock resumed, recording started as Connect returns", 2, 16, 1000, true,
         Recording::StartedAsConnectReturns, true},
        {"4 x 4 at 5000 Hz, filters on, clock resumed, recording running at the loss", 4, 4, 5000, true,
         Recording::RunningAtTheLoss, true},
        {"4 x 4 at 5000 Hz, filters on, clock resumed, recording started as Connect returns", 4, 4, 5000, true,
         Recording::StartedAsConnectReturns, true},
    };
    LogCapture logs;
    int index = 70;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        application.Forget();
        const size_t wentOnBefore = logs.Count("The recording goes on across the reconnection");
        const SorvaneSim::SimulatedSystem shape = JudgedShape(c.chassisCount, c.sensors, c.rate, c.filters);
        Connect(index++, shape);
        if (c.recording == Recording::RunningAtTheLoss) Record(30);
        ASSERT_TRUE(application.WaitUntil([&] { return application.blockLengths.size() >= 5; }));
        // The bx streams are never filtered: their values name their ticks.
        const uint32_t bx = *std::find_if(chassis->InitialStreamIds().begin(), chassis->InitialStreamIds().end(),
                                          [](uint32_t id) { return ((id >> 8) & 0xFF) == 28; });
        const auto opening = [](const std::vector<double>& values) {
            return std::vector<double>(values.begin(),
                                       values.begin() + static_cast<ptrdiff_t>(std::min<size_t>(values.size(), 100)));
        };

        // The chassis restarts; the application connects again.
        simulator->Stop();
        ASSERT_TRUE(application.WaitUntil([&] { return application.disconnections == 1; }));
        // A sample after the last one delivered: the last packet the decoder took is of that tick,
        // or of the one after it, held when the link ended; either lies within two samples and a
        // half of the first packet of the new connection.
        uint64_t resumeAt = 0;
        if (c.resumes) {
            const std::vector<double> delivered = [&] {
                std::lock_guard lock(application.mutex);
                return application.values[bx];
            }();
            const uint64_t first = FirstTick(bx, opening(delivered), 1e-6);
            ASSERT_NE(first, UINT64_MAX);
            resumeAt = first + delivered.size() * sampleTicks;
        }
        SorvaneSim::SimulatorConfig config = TrustedSimulatorConfig();
        config.address = address;
        auto restartedChassis = std::make_unique<DamagingChassis>(shape);
        restartedChassis->resumeAt = resumeAt;
        chassis = restartedChassis.get();
        simulator = std::make_unique<SorvaneSim::ChassisSimulator>(config, std::move(restartedChassis));
        ASSERT_TRUE(simulator->Start());
        ASSERT_TRUE(system->Connect());
        if (c.recording == Recording::StartedAsConnectReturns) Record(2);
        if (c.recording == Recording::RunningAtTheLoss && c.resumes) {
            ASSERT_TRUE(DataFlowsOn()) << "the data stopped";
            std::string path;
            system->StopRecording(path);  // refused when the recording ended at the loss
        }
        const size_t recordings = c.recording == Recording::None ? 0 : 1;
        ASSERT_TRUE(application.WaitUntil([&] { return application.completions.size() == recordings; }, 60s))
            << "the recording did not complete";
        ASSERT_TRUE(DataFlowsOn()) << "the data stopped";
        Stop();
        if (c.resumes) {
            EXPECT_EQ(chassis->firstSampleTick.load(), resumeAt);
        }

        // Each stream's values, split where the link was reported lost.
        std::map<uint32_t, std::vector<double>> before;
        std::map<uint32_t, std::vector<double>> after;
        {
            std::lock_guard lock(application.mutex);
            EXPECT_TRUE(application.removed.empty()) << "a channel was removed";
            EXPECT_EQ(application.added.size(), chassis->InitialStreamIds().size()) << "a channel was added again";
            for (const auto& [id, values] : application.values) {
                const auto split = values.begin() + static_cast<ptrdiff_t>(application.valuesAtDisconnection[id]);
                before[id].assign(values.begin(), split);
                after[id].assign(split, values.end());
            }
        }
        // The last connection's samples that follow its last one delivered before the loss, at the
        // head of `values`: none may. Where the clock resumed, the new connection's samples follow
        // on that signal: none may come before its first.
        const std::vector<double>& lastBx = before.at(bx);
        const uint64_t firstBefore = FirstTick(bx, opening(lastBx), 1e-6);
        ASSERT_NE(firstBefore, UINT64_MAX);
        const uint64_t lastBefore = firstBefore + (lastBx.size() - 1) * sampleTicks;
        const auto heldOver = [&](const std::vector<double>& values) {
            size_t count = 0;
            while (count < values.size() &&
                   std::abs(values[count] - Expected(bx, lastBefore + (count + 1) * sampleTicks)) <=
                       std::abs(values[count]) * 1e-6) {
                ++count;
            }
            return count;
        };
        // The new connection's first delivered sample: its first packet's, or a later one when its
        // first packets came before its channel configuration (dropped, their ticks joining the
        // outage; its filters took them all the same).
        const uint64_t firstAfter = FirstTick(bx, opening(after.at(bx)), 1e-6);
        ASSERT_NE(firstAfter, UINT64_MAX) << "the values after the reconnection are not the signal";
        if (c.resumes) {
            EXPECT_GE(firstAfter, resumeAt) << "samples of the last connection after the loss";
            if (firstAfter != resumeAt) {
                std::cout << "[ note ] " << c.name << ": " << (firstAfter - resumeAt) / sampleTicks
                          << " samples of the new connection came before its channel configuration\n";
            }
        } else {
            EXPECT_EQ(heldOver(after.at(bx)), 0u) << "samples of the last connection after the loss";
        }

        std::map<uint32_t, uint64_t> filterStarts;  // the last connection's, from its values
        {
            SCOPED_TRACE("delivered before the loss");
            CheckAgainstSignal(before, c.filters, {}, filterStarts);
        }
        // The new connection's filters start with its first packet.
        std::map<uint32_t, uint64_t> restarted;
        for (const auto& [id, start] : filterStarts) restarted[id] = chassis->firstSampleTick;
        {
            SCOPED_TRACE("delivered after the reconnection");
            CheckAgainstSignal(after, c.filters, {}, restarted);
        }
        if (c.recording == Recording::None) continue;
        EXPECT_EQ(application.completions[0].second, c.recording == Recording::StartedAsConnectReturns
                                                         ? RecordingCompleteStatus::DurationReached
                                                         : RecordingCompleteStatus::Stopped);
        const std::map<uint32_t, std::vector<double>> file = ReadFile(application.completions[0].first);
        ASSERT_EQ(file.size(), before.size());
        const uint64_t fileFirst = FirstTick(bx, opening(file.at(bx)), 1e-6);
        ASSERT_NE(fileFirst, UINT64_MAX);
        if (c.recording == Recording::StartedAsConnectReturns) {
            if (c.resumes) {
                EXPECT_GE(fileFirst, resumeAt) << "samples of the last connection in the file";
            } else {
                EXPECT_EQ(heldOver(file.at(bx)), 0u) << "samples of the last connection in the file";
            }
            SCOPED_TRACE("file");
            CheckAgainstSignal(file, c.filters, {}, restarted);
        } else {
            // Split where the new connection's first sample lies, when it lies in the file.
            std::map<uint32_t, std::vector<double>> lastPart = file;
            std::map<uint32_t, std::vector<double>> newPart;
            const bool wentOn = c.resumes && fileFirst + (file.at(bx).size() - 1) * sampleTicks >= resumeAt;
            EXPECT_EQ(logs.Count("The recording goes on across the reconnection") - wentOnBefore, wentOn ? 1u : 0u);
            if (wentOn) {
                // The new connection's samples dropped before its channel configuration are marked
                // skipped, and read as zeros.
                const auto join = static_cast<ptrdiff_t>((resumeAt - fileFirst) / sampleTicks);
                const auto skipped = static_cast<ptrdiff_t>((firstAfter - resumeAt) / sampleTicks);
                for (auto& [id, values] : lastPart) {
                    ASSERT_GT(values.size(), static_cast<size_t>(join + skipped));
                    EXPECT_EQ(std::count(values.begin() + join, values.begin() + join + skipped, 0.0), skipped)
                        << "stream 0x" << std::hex << id << ": the samples dropped at the join are not skipped";
                    newPart[id].assign(values.begin() + join + skipped, values.end());
                    values.resize(static_cast<size_t>(join));
                }
                EXPECT_EQ(FirstTick(bx, opening(newPart.at(bx)), 1e-6), firstAfter) << "the file misplaces the join";
            } else if (c.resumes) {
                // The link came back later than the clock tolerance after the loss: the library
                // took the clock as not continued, and the recording ended where the link was lost.
                std::cout << "[ note ] " << c.name << ": the recording ended at the loss\n";
            }
            {
                SCOPED_TRACE("file, the last connection's part");
                CheckAgainstSignal(lastPart, c.filters, {}, filterStarts);
            }
            if (wentOn) {
                SCOPED_TRACE("file, the new connection's part");
                CheckAgainstSignal(newPart, c.filters, {}, restarted);
            }
        }
        CompareWithMne(application.completions[0].first, file);
    }
}

}  // namespace
}  // namespace SorvaneTest
