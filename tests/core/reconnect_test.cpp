// A chassis that restarts while the application records: the simulator stops, starts again on the
// same address with another configuration (or the same), and the same system object connects
// again. The blocks' channels follow the new connection; every file holds one true rate and a true
// time axis (read back by our reader and by MNE-Python); each recording is reported once; a
// recording goes on across the outage only when the channels and the chassis clock did, with the
// outage marked as skipped.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Core>
#include <QString>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/own_loopback.h"
#include "common/watched_state.h"
#include "core/datapath_test_support.h"
#include "sim/chassis_simulator.h"
#include "sim/data_packet_builder.h"
#include "sim/steady_stream_behaviour.h"
#include "sorvane/base/sorvane_utils.h"
#include "sorvane/link/report_limiter.h"
#include "sorvane/recording/fiff_reader.h"

namespace Sorvane::Test {
namespace {

constexpr int kSuite = 47;
constexpr double kTicksPerSecond = 125000.0;

// What a chassis announces: chassis x sensors each, all at one rate, the sensor cards in the slots
// from `firstSensorSlot` on; with `inputs`, chassis `inputChassis` also has an analog input card
// (inputs 1-4) and a digital input card (input 1) in the slots after its sensor cards, or from
// `inputSlot` on.
// The chassis lists its slots in slot order, or last first; the sockets of each kind are numbered
// in the order listed, across the chassis.
struct Layout {
    int chassis = 1;
    int sensorsPerChassis = 8;
    double rate = 1000.0;
    uint32_t firstSensorSlot = 1;
    uint64_t firstSerial = 0x1000;  // of the first sensor; sensor s of chassis c has this + 64 c + s
    bool inputs = false;
    uint32_t inputSlot = 0;        // of the analog input card, the digital one in the next; 0: after the sensor cards
    bool frontInputs = false;      // a second analog and digital input card in the two slots before those
    bool listedLastFirst = false;  // the slots listed from the last to the first
    uint32_t inputChassis = 0;

    uint32_t SensorSocket(int s) const { return (firstSensorSlot - 1) * 4 + static_cast<uint32_t>(s); }
    uint32_t SensorCards() const { return static_cast<uint32_t>(sensorsPerChassis + 3) / 4; }
    uint32_t AnalogSlot() const { return inputSlot != 0 ? inputSlot : firstSensorSlot + SensorCards(); }
    uint32_t DigitalSlot() const { return AnalogSlot() + 1; }
    uint32_t AnalogInput(int input) const
    {
        return StreamOf(134, (AnalogSlot() - 1) * 4 + static_cast<uint32_t>(input)) | inputChassis;
    }
    uint32_t DigitalInput() const { return StreamOf(133, DigitalSlot() - 1) | inputChassis; }

    // The slots of chassis `c` as it lists them.
    std::vector<std::pair<uint32_t, SlotConfig::EnumSlotType>> Slots(int c) const
    {
        std::vector<std::pair<uint32_t, SlotConfig::EnumSlotType>> slots;
        for (uint32_t card = 0; card < SensorCards(); ++card) {
            slots.emplace_back(firstSensorSlot + card, SlotConfig::SLOT_TYPE_SENSOR_CARD);
        }
        if (inputs && static_cast<uint32_t>(c) == inputChassis) {
            if (frontInputs) {
                slots.emplace_back(AnalogSlot() - 2, SlotConfig::SLOT_TYPE_ANALOG_INPUT);
                slots.emplace_back(AnalogSlot() - 1, SlotConfig::SLOT_TYPE_DIGITAL_INPUT);
            }
            slots.emplace_back(AnalogSlot(), SlotConfig::SLOT_TYPE_ANALOG_INPUT);
            slots.emplace_back(DigitalSlot(), SlotConfig::SLOT_TYPE_DIGITAL_INPUT);
        }
        std::sort(slots.begin(), slots.end());
        if (listedLastFirst) std::reverse(slots.begin(), slots.end());
        return slots;
    }

    // Every announced stream with the name its ident number gives it.
    std::map<uint32_t, std::string> Names() const
    {
        std::map<uint32_t, std::string> names;
        int sensorNumbers = 0;
        int analogNumbers = 0;
        int digitalNumbers = 0;
        for (int c = 0; c < chassis; ++c) {
            for (const auto& [slot, type] : Slots(c)) {
                const uint32_t first = (slot - 1) * 4;
                if (type == SlotConfig::SLOT_TYPE_SENSOR_CARD) {
                    for (uint32_t p = 0; p < 4; ++p) {
                        if (first + p < SensorSocket(sensorsPerChassis)) {
                            const uint32_t id = StreamOf(26, first + p) | static_cast<uint32_t>(c);
                            names[id] = StreamIDBase::GetName(id, sensorNumbers + static_cast<int>(p) + 1);
                        }
                    }
                    sensorNumbers += 4;
                } else if (type == SlotConfig::SLOT_TYPE_ANALOG_INPUT) {
                    for (uint32_t p = 0; p < 4; ++p) {
                        const uint32_t id = StreamOf(134, first + p) | static_cast<uint32_t>(c);
                        names[id] = StreamIDBase::GetName(id, analogNumbers + static_cast<int>(p) + 1);
                    }
                    analogNumbers += 4;
                } else {
                    const uint32_t id = StreamOf(133, slot - 1) | static_cast<uint32_t>(c);
                    names[id] = StreamIDBase::GetName(id, ++digitalNumbers);
                }
            }
        }
        return names;
    }
    std::set<uint32_t> Streams() const
    {
        std::set<uint32_t> streams;
        for (const auto& [id, name] : Names()) streams.insert(id);
        return streams;
    }
    // The serial of the sensor behind a sensor stream.
    uint64_t SerialOf(uint32_t id) const
    {
        const uint32_t socket = id >> 16 & 0xFFu;
        return firstSerial + 64 * (id & 0xFFu) + (socket - SensorSocket(0));
    }
    // The name of the first sensor's bz channel, whose values CheckTimeAxis knows.
    std::string FirstSensorName() const { return Names().at(StreamOf(26, SensorSocket(0))); }
    // The serial of the sensor numbered `number`.
    uint64_t SerialOfNumber(int number) const
    {
        for (const auto& [id, name] : Names()) {
            if (StreamIDBase::GetBaseStreamType(id) == 26 && name == StreamIDBase::GetName(id, number)) {
                return SerialOf(id);
            }
        }
        return 0;
    }
    uint64_t Ticks() const { return static_cast<uint64_t>(std::llround(kTicksPerSecond / rate)); }
};

// The chassis clock: restarted at 0 with each connection, or continuing with the wall clock from
// the first data link of any chassis sharing the epoch, or resuming at a given tick.
struct ChassisClock {
    bool continues = false;
    std::optional<std::chrono::steady_clock::time_point> epoch;
    std::atomic<uint64_t> resumeAt{0};  // the first tick the next connection sends; 0: none
    std::atomic<bool> dataHeld{false};  // the chassis sends no data while set
};

// When the chassis sends its channel configuration: with the rest of its configuration, or only
// once `afterSamples` samples have gone out and `held` is false.
struct ChannelAnnouncement {
    std::atomic<bool> held{false};
    uint64_t afterSamples = 0;
};

// Streams the bz values of SteadyStreamBehaviour for every sensor of every chassis (and the input
// values of the input cards), one packet per chassis and sample, after the configuration a
// chassis reports when a client connects.
class RestartingChassis : public SorvaneSim::ChassisBehaviour {
public:
    RestartingChassis(Layout layout, double announcedRate, std::shared_ptr<ChassisClock> clock,
                      std::shared_ptr<ChannelAnnouncement> announcement = nullptr)
        : m_layout(layout), m_announcedRate(announcedRate), m_clock(std::move(clock)),
          m_announcement(std::move(announcement)), m_values(static_cast<size_t>(layout.sensorsPerChassis))
    {
    }

    void OnClientConnected(SorvaneSim::ChassisOutbox& outbox) override
    {
        m_samplesSent = 0;  // of this connection: a simulator whose links closed serves the next
        ProtocolPacket packet;
        StatusPacket* status = packet.mutable_status_message();
        status->set_hostname("restarting");
        for (int c = 0; c < m_layout.chassis; ++c) {
            ChassisConfig* chassis = status->add_chassis_config();
            chassis->set_chassis_num(static_cast<uint32_t>(c));
            chassis->set_serial_number(0x7100 + static_cast<uint64_t>(c));
            for (const auto& [slot, type] : m_layout.Slots(c)) AddSlot(*chassis, slot, type);
            for (int s = 0; s < m_layout.sensorsPerChassis; ++s) {
                SensorConfig* sensor = status->add_sensor_config();
                const uint32_t socket = m_layout.SensorSocket(s);
                sensor->set_sensor_id(static_cast<uint32_t>(c) << 16 | socket / 4 << 8 | socket % 4);
                sensor->set_status(SensorConfig::SENSOR_STATUS_READY);
                sensor->set_status_val(SensorConfig::SENSOR_STATUS_READY);
                sensor->set_serial_number(m_layout.firstSerial + static_cast<uint64_t>(c * 64 + s));
            }
        }
        m_channelsPending = m_announcement && (m_announcement->held || m_announcement->afterSamples > 0);
        if (!m_channelsPending) AddChannels(*status);
        outbox.SendStatus(packet.SerializeAsString());
    }

    void OnDataLinkOpen(SorvaneSim::ChassisOutbox& /*outbox*/) override
    {
        // The session's clock starts at 0; a continuing chassis clock adds the ticks since the
        // epoch, on the sample grid.
        const auto now = std::chrono::steady_clock::now();
        if (!m_clock->epoch) m_clock->epoch = now;
        if (m_clock->continues) {
            const double seconds = std::chrono::duration<double>(now - *m_clock->epoch).count();
            const uint64_t ticks = m_layout.Ticks();
            m_offset =
                static_cast<uint64_t>(std::llround(seconds * kTicksPerSecond / static_cast<double>(ticks))) * ticks;
        }
    }

    void OnSample(uint64_t timestamp, SorvaneSim::ChassisOutbox& outbox) override
    {
        if (m_channelsPending && !m_announcement->held && m_samplesSent >= m_announcement->afterSamples) {
            m_channelsPending = false;
            ProtocolPacket packet;
            AddChannels(*packet.mutable_status_message());
            outbox.SendStatus(packet.SerializeAsString());
        }
        if (m_clock->dataHeld) return;
        if (m_clock->resumeAt != 0 && m_samplesSent == 0) {
            m_offset = m_clock->resumeAt - timestamp;  // wraps below 0 and back at the addition
        }
        ++m_samplesSent;
        const uint64_t tick = timestamp + m_offset;
        for (size_t s = 0; s < m_values.size(); ++s) {
            m_values[s] = SorvaneSim::SteadyStreamBehaviour::ValueAt(tick, static_cast<int>(s));
        }
        const uint64_t mask = (uint64_t{1} << m_layout.sensorsPerChassis) - 1;
        for (int c = 0; c < m_layout.chassis; ++c) {
            m_builder.Reset(static_cast<uint8_t>(c), tick);
            m_builder.AddSensorRecord(StreamTypeBz, mask << m_layout.SensorSocket(0), m_values);
            if (m_layout.inputs && static_cast<uint32_t>(c) == m_layout.inputChassis) {
                // Inputs that change every sample, so that triggers on them fire now and then.
                const int32_t level = (tick / m_layout.Ticks()) % 4 < 2 ? 0 : 1'000'000;  // 0 V or above 1 V
                const uint32_t bits = static_cast<uint32_t>(tick / m_layout.Ticks()) % 4;
                uint64_t analogMask = 0;
                uint16_t digitalMask = 0;
                std::vector<int32_t> analog;
                std::vector<uint32_t> digital;
                for (const auto& [slot, type] : m_layout.Slots(c)) {
                    if (type == SlotConfig::SLOT_TYPE_ANALOG_INPUT) analogMask |= uint64_t{0xF} << (slot - 1) * 4;
                    if (type == SlotConfig::SLOT_TYPE_DIGITAL_INPUT)
                        digitalMask |= static_cast<uint16_t>(1u << ((slot - 1) & 15));
                }
                // One value per set bit, the lowest socket first.
                for (uint64_t m = analogMask; m != 0; m &= m - 1)
                    analog.push_back(analog.size() % 2 == 0 ? level : 1'000'000 - level);
                for (uint16_t m = digitalMask; m != 0; m &= static_cast<uint16_t>(m - 1)) digital.push_back(bits);
                m_builder.AddSensorRecord(134, analogMask, analog);
                m_builder.AddIdentMaskRecord(133, digitalMask, digital);
            }
            const std::vector<uint8_t>& bytes = m_builder.Build();
            outbox.SendData(bytes.data(), bytes.size());
        }
    }

private:
    void AddChannels(StatusPacket& status) const
    {
        for (uint32_t id : m_layout.Streams()) {
            AddActiveChannel(*status.mutable_channel_config(), id, m_announcedRate);
        }
    }

    Layout m_layout;
    double m_announcedRate;
    std::shared_ptr<ChassisClock> m_clock;
    std::shared_ptr<ChannelAnnouncement> m_announcement;
    bool m_channelsPending = false;
    uint64_t m_samplesSent = 0;
    uint64_t m_offset = 0;
    std::vector<int32_t> m_values;
    SorvaneSim::DataPacketBuilder m_builder;
};

// Records whenever no recording runs and a block carries the channels it is told to expect, and
// follows the channel list as an application keeps it.
class Application : public CallbackHandler, public SorvaneTest::WatchedState {
public:
    Application(SorvaneSystemImpl& system, std::string directory) : m_system(system), m_directory(std::move(directory))
    {
    }

    void callbackDataReady(const SampleBlock& block) override
    {
        std::set<uint32_t> rows;
        size_t nan = 0;
        for (const ChannelSamples& row : block.channels) {
            rows.insert(row.streamId);
            nan += static_cast<size_t>(
                std::count_if(row.samples.begin(), row.samples.end(), [](double v) { return std::isnan(v); }));
        }
        const size_t samples = block.channels.empty() ? 0 : block.channels[0].samples.size();
        bool start = false;
        Change([&] {
            if (rows != expected) {
                ++otherBlocks;
                return;
            }
            expectedSamples += samples;
            nanInExpected += nan;
            lastRate = block.sampleRate;
            start = !recording && recordAgain;
            if (recording) recordedSamples += samples;
        });
        if (start) {
            RecordingParams params;
            params.outputDir = m_directory;
            params.fileStem = "rec" + std::to_string(m_started++);
            const bool started = m_system.StartRecording(params, {});
            Change([&] {
                recording = started;
                recordedSamples = 0;
            });
        }
    }
    void callbackAddChannel(StreamID stream) override
    {
        Change([&] {
            channels.insert(stream.value);
            addedRates[stream.value] = stream.sampleRate;
            addedNames[stream.value] = stream.GetName();
            ++added;
        });
    }
    void callbackHaveChassisConfig() override
    {
        Change([&] { ++chassisConfigs; });
    }
    void callbackRemoveChannel(StreamID stream) override
    {
        Change([&] {
            channels.erase(stream.value);
            ++removed;
        });
    }
    void callbackRecordingComplete(std::string filePath, RecordingCompleteStatus status) override
    {
        Change([&] {
            completions.emplace_back(filePath, status);
            recording = false;
        });
    }
    void callbackChassisDisconnected(ChassisDisconnectReason) override
    {
        Change([&] {
            ++disconnects;
            disconnectedAt = std::chrono::steady_clock::now();
        });
    }

    // Counts blocks and samples of `streams` from now on.
    void Expect(const std::set<uint32_t>& streams)
    {
        Change([&] {
            expected = streams;
            expectedSamples = 0;
            nanInExpected = 0;
            otherBlocks = 0;
            lastRate = 0.0;
            added = 0;
            removed = 0;
        });
    }

    // Guarded by the mutex.
    std::set<uint32_t> expected;
    uint64_t expectedSamples = 0;
    uint64_t nanInExpected = 0;
    uint64_t otherBlocks = 0;
    double lastRate = 0.0;  // of the last block of the expected channels
    std::set<uint32_t> channels;
    std::map<uint32_t, double> addedRates;       // the rate of each channel when it was last added
    std::map<uint32_t, std::string> addedNames;  // and its name
    int chassisConfigs = 0;
    int added = 0;
    int removed = 0;
    bool recording = false;
    bool recordAgain = true;
    uint64_t recordedSamples = 0;
    std::vector<std::pair<std::string, RecordingCompleteStatus>> completions;
    int disconnects = 0;
    std::chrono::steady_clock::time_point disconnectedAt;  // of the last disconnection told

private:
    SorvaneSystemImpl& m_system;
    std::string m_directory;
    int m_started = 0;
};

// What MNE-Python reads of each file: rate, samples, NaN count (but in the last sample: the link may
// end between the packets of two chassis, and a packet never received is NaN), rows all zero, the
// data-skip annotations and the values of one channel of each (NaN as 1e300, which JSON cannot
// hold).
nlohmann::json ReadWithMne(const std::vector<std::string>& files, const std::vector<std::string>& channels,
                           const std::string& workDir)
{
    const std::string script = workDir + "/read.py";
    std::ofstream(script) << "import sys, json, numpy as np, mne\n"
                             "out = []\n"
                             "for path, channel in zip(sys.argv[1::2], sys.argv[2::2]):\n"
                             "    raw = mne.io.read_raw_fif(path, preload=True, verbose='error')\n"
                             "    data = raw.get_data()\n"
                             "    out.append({'sfreq': float(raw.info['sfreq']), 'n_times': int(raw.n_times),\n"
                             "        'ch_names': raw.ch_names, 'nan': int(np.isnan(data[:, :-1]).sum()),\n"
                             "        'zero_rows': int((np.abs(data).max(axis=1) == 0).sum()),\n"
                             "        'skips': [float(a['duration']) for a in raw.annotations\n"
                             "                  if a['description'] == 'BAD_ACQ_SKIP'],\n"
                             "        'values': np.nan_to_num(data[raw.ch_names.index(channel)], nan=1e300).tolist()\n"
                             "                  if channel in raw.ch_names else []})\n"
                             "print(json.dumps(out))\n";
    std::string command = "/usr/bin/python3 " + script;
    for (size_t i = 0; i < files.size(); ++i) command += " " + files[i] + " " + channels[i];
    command += " 2>" + workDir + "/read.err";
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return nullptr;
    char chunk[65536];
    for (size_t n; (n = fread(chunk, 1, sizeof(chunk), pipe)) > 0;) output.append(chunk, n);
    if (pclose(pipe) != 0) {
        std::ifstream errors(workDir + "/read.err");
        ADD_FAILURE() << output << errors.rdbuf();
        return nullptr;
    }
    return nlohmann::json::parse(output, nullptr, false);
}

// Checks that `values` (socket 0 of chassis 0 in physical units) are consecutive samples of the
// chassis clock at `rate`, samples that read as 0 being the file's skips; the count of those.
uint64_t CheckTimeAxis(const std::vector<double>& values, double rate, const std::string& what)
{
    const double factor = static_cast<double>(static_cast<float>(DataParser::m_calibrationMap.at(26)));
    const auto ticks = static_cast<uint64_t>(std::llround(kTicksPerSecond / rate));
    auto raw = [&](uint64_t tick) {
        return static_cast<double>(static_cast<float>(SorvaneSim::SteadyStreamBehaviour::ValueAt(tick, 0)));
    };
    if (values.empty() || values[0] == 0.0) {
        ADD_FAILURE() << what << ": no first sample";
        return 0;
    }
    int64_t first = -1;
    for (uint64_t k = 0; k < 4'000'000 && first < 0; ++k) {
        if (std::abs(raw(k * ticks) * factor - values[0]) <= std::abs(values[0]) * 1e-6)
            first = static_cast<int64_t>(k);
    }
    if (first < 0) {
        ADD_FAILURE() << what << ": the first sample is no sample of the chassis clock at " << rate << " Hz";
        return 0;
    }
    uint64_t skipped = 0;
    size_t wrong = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        if (values[i] == 0.0) {
            ++skipped;
            continue;
        }
        const double expected = raw((static_cast<uint64_t>(first) + i) * ticks) * factor;
        if (!(std::abs(expected - values[i]) <= std::abs(expected) * 1e-6) && wrong++ < 3) {
            ADD_FAILURE() << what << ": sample " << i << " of " << values.size() << " is not the chassis' sample "
                          << (static_cast<uint64_t>(first) + i) << " at " << rate << " Hz";
        }
    }
    EXPECT_EQ(wrong, 0u) << what << ": samples off the time axis";
    return skipped;
}

struct ReconnectCase {
    const char* name;
    Layout before;
    Layout after;
    bool clockContinues;
    bool recordingGoesOn;  // else it ends at the loss and a second recording follows
    // The new chassis sends this many samples before its channel configuration.
    uint64_t samplesBeforeChannels = 0;
    // The application sets the block size 1.5 s into the outage, delivering the samples pending.
    bool blockSizeSetWhileDown = false;
};

// The channels of `after` that a connection keeps from `before`: the same stream, name, rate and
// sensor.
size_t KeptChannels(const Layout& before, const Layout& after)
{
    size_t kept = 0;
    const auto beforeNames = before.Names();
    for (const auto& [id, name] : after.Names()) {
        const auto found = beforeNames.find(id);
        kept += found != beforeNames.end() && found->second == name && before.rate == after.rate &&
                (StreamIDBase::GetBaseStreamType(id) != 26 || before.SerialOf(id) == after.SerialOf(id));
    }
    return kept;
}

TEST(Reconnect, TheChannelsFollowTheNewConnectionAndEveryFileHoldsOneTrueRateAndTimeAxis)
{
    const ReconnectCase cases[] = {
        {"2 x 16 then 1 x 8, clock continuing", {2, 16, 1000}, {1, 8, 1000}, true, false},
        {"1 x 8 then 2 x 16", {1, 8, 1000}, {2, 16, 1000}, false, false},
        {"1000 Hz then 5000 Hz", {1, 8, 1000}, {1, 8, 5000}, false, false},
        {"the same, clock restarted", {1, 8, 1000}, {1, 8, 1000}, false, false},
        {"the same, clock continuing", {1, 8, 1000}, {1, 8, 1000}, true, true},
        // Samples of the new connection that came before its channel configuration would have
        // entered the recording on the last connection's channels and rate.
        {"1000 Hz then 5000 Hz, clock continuing, data before the channel configuration",
         {1, 8, 1000},
         {1, 8, 5000},
         true,
         false,
         2500},
        {"the same, clock continuing, data before the channel configuration",
         {1, 8, 1000},
         {1, 8, 1000},
         true,
         true,
         500},
        // The clock is checked against the time since the last samples arrived, not since the
        // last block: this one's delivery comes long after them.
        {"the same, clock continuing, the block size set during the outage",
         {1, 8, 1000},
         {1, 8, 1000},
         true,
         true,
         0,
         true},
        // The same stream ids with other sensors behind them: other serials, or other cards before
        // them that give the same sockets other numbers.
        {"other sensors on the same sockets, clock continuing", {1, 8, 1000}, {1, 8, 1000, 1, 0x2000}, true, false},
        {"the same sockets numbered otherwise, clock continuing", {1, 8, 1000}, {1, 4, 1000, 2}, true, false},
        // The same sensors (the same serials) or inputs on the same sockets, numbered otherwise: a
        // card gone from before them or added there, or the slots listed in another order. Only
        // the number from the socket tables tells these channels from the last connection's; where
        // no other channel changes, it alone ends the recording.
        {"the same sensors, the card before them gone, clock continuing",
         {1, 8, 1000},
         {1, 4, 1000, 2, 0x1004},
         true,
         false},
        {"the same sensors, a card added before them, clock continuing",
         {1, 4, 1000, 2, 0x1004},
         {1, 8, 1000},
         true,
         false},
        {"the same sensor cards listed last first, clock continuing",
         {1, 8, 1000},
         {1, 8, 1000, 1, 0x1000, false, 0, false, true},
         true,
         false},
        {"the same input cards listed last first, clock continuing",
         {1, 4, 1000, 1, 0x1000, true, 4, true},
         {1, 4, 1000, 1, 0x1000, true, 4, true, true},
         true,
         false},
        {"an input card added before the inputs, clock continuing",
         {1, 4, 1000, 1, 0x1000, true, 4},
         {1, 4, 1000, 1, 0x1000, true, 4, true},
         true,
         false},
    };
    TemporaryHome home;
    struct Made {
        std::string name;
        std::vector<std::pair<std::string, const Layout*>> files;  // path, what it must hold
        bool goesOn;
    };
    std::vector<Made> made;
    int index = 0;
    // One case; a fatal failure ends only its own case.
    auto reconnect = [&](const ReconnectCase& run) {
        LogCapture logs;
        auto clock = std::make_shared<ChassisClock>();
        clock->continues = run.clockContinues;
        auto announcement = std::make_shared<ChannelAnnouncement>();
        announcement->afterSamples = run.samplesBeforeChannels;
        auto simulatorFor = [&](const Layout& layout, const std::string& address) {
            SorvaneSim::SimulatorConfig config = SorvaneTest::TrustedSimulatorConfig();
            config.sampleRateHz = layout.rate;
            config.address = address;
            return std::make_unique<SorvaneSim::ChassisSimulator>(
                config, std::make_unique<RestartingChassis>(layout, layout.rate, clock, announcement));
        };
        SorvaneSim::SimulatorConfig config = SorvaneTest::TrustedSimulatorConfig();
        config.sampleRateHz = run.before.rate;
        std::string address;
        auto simulator = SorvaneTest::StartSimulatorOnOwnAddress(config, kSuite, index, address, [&] {
            return std::make_unique<RestartingChassis>(run.before, run.before.rate, clock);
        });
        ASSERT_NE(simulator, nullptr);

        const std::string directory = home.Path().string() + "/case" + std::to_string(index);
        auto system = std::make_shared<SorvaneSystemImpl>(address);
        Application application(*system, directory);
        application.Expect(run.before.Streams());
        system->RegisterCallbacks(&application);
        ASSERT_TRUE(system->Connect());
        // Half a second recorded.
        const auto halfSecond = [](const Layout& layout) { return static_cast<uint64_t>(layout.rate / 2); };
        ASSERT_TRUE(application.WaitUntil(
            [&] { return application.recording && application.recordedSamples >= halfSecond(run.before); }));

        // The chassis restarts; the application connects the same system object again.
        simulator->Stop();
        ASSERT_TRUE(application.WaitUntil([&] { return application.disconnects == 1; }));
        if (run.blockSizeSetWhileDown) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            system->SetQueueSize(50);
        }
        application.Expect(run.after.Streams());
        simulator = simulatorFor(run.after, address);
        ASSERT_TRUE(simulator->Start());
        ASSERT_TRUE(system->Connect());
        // Half a second of the new connection's channels, and of the recording they are in.
        const bool flowing = application.WaitUntil([&] {
            return application.expectedSamples >= halfSecond(run.after) && application.recording &&
                   application.recordedSamples >= halfSecond(run.after);
        });
        {
            std::lock_guard lock(application.mutex);
            application.recordAgain = false;
        }
        std::string last;
        system->StopRecording(last);
        const size_t recordings = run.recordingGoesOn ? 1 : 2;
        const bool reported = application.WaitUntil([&] { return application.completions.size() >= recordings; });
        system->Disconnect();
        system->RegisterCallbacks(nullptr);
        simulator->Stop();
        EXPECT_TRUE(flowing) << application.expectedSamples << " samples of the new connection's channels";
        EXPECT_TRUE(reported) << application.completions.size() << " recording(s) reported";

        // The blocks and the application's channel list follow the new connection; a connection
        // that announces what the last one had removes and adds nothing.
        EXPECT_EQ(application.channels, run.after.Streams());
        EXPECT_EQ(application.nanInExpected, 0u) << "NaN in the new connection's blocks";
        EXPECT_EQ(application.lastRate, run.after.rate);
        // A channel is kept only when its name, rate and sensor are the same; the others are
        // removed and added again.
        const size_t kept = KeptChannels(run.before, run.after);
        EXPECT_EQ(static_cast<size_t>(application.removed), run.before.Streams().size() - kept);
        EXPECT_EQ(static_cast<size_t>(application.added), run.after.Streams().size() - kept);
        for (const auto& [id, name] : run.after.Names()) {
            std::string reported;
            EXPECT_TRUE(system->GetNameStringFromStreamId(id, reported));
            EXPECT_EQ(reported, name);
            EXPECT_EQ(application.addedNames[id], name) << "the name the channel was added with";
        }
        EXPECT_EQ(system->GetSensorSerialNumber(1), SorvaneUtils::Uint64ToSerialString(run.after.SerialOfNumber(1)));
        // So does the model: its chassis and sensors.
        EXPECT_EQ(system->GetSorvaneModel()->chassis.size(), static_cast<size_t>(run.after.chassis));
        EXPECT_EQ(system->GetSensorConfig().size(),
                  static_cast<size_t>(run.after.chassis * run.after.sensorsPerChassis));
        // Each recording reported once.
        EXPECT_EQ(application.completions.size(), recordings);
        for (const auto& [path, status] : application.completions) {
            EXPECT_EQ(status, RecordingCompleteStatus::Stopped) << path;
        }
        EXPECT_EQ(logs.Count("Detected timestamp gap"), 0u) << logs.Text();
        EXPECT_EQ(logs.Count("Failed to insert expected number of data samples"), 0u);

        // The files reported, each with the rate it must hold.
        Made entry{run.name, {}, run.recordingGoesOn};
        for (size_t i = 0; i < application.completions.size() && i < 2; ++i) {
            entry.files.emplace_back(application.completions[i].first, i == 0 ? &run.before : &run.after);
        }
        made.push_back(entry);
    };
    for (const ReconnectCase& run : cases) {
        SCOPED_TRACE(run.name);
        ++index;
        reconnect(run);
    }

    // Every file read back by MNE-Python and by our reader: one rate, the chassis clock's samples
    // one after the other (those of the first sensor, whatever number its connection gave it),
    // skips only where the recording went on across an outage.
    std::vector<std::string> paths;
    std::vector<std::string> channels;
    for (const Made& entry : made) {
        for (const auto& [path, layout] : entry.files) {
            paths.push_back(path);
            channels.push_back(layout->FirstSensorName());
        }
    }
    const nlohmann::json mne = ReadWithMne(paths, channels, home.Path().string());
    ASSERT_TRUE(mne.is_array() && mne.size() == paths.size()) << mne.dump().substr(0, 2000);
    size_t at = 0;
    for (const Made& entry : made) {
        SCOPED_TRACE(entry.name);
        for (const auto& [path, layout] : entry.files) {
            SCOPED_TRACE(path);
            const double rate = layout->rate;
            const nlohmann::json& file = mne[at++];
            EXPECT_EQ(file["sfreq"].get<double>(), rate);
            // The channels by the names the file's connection gave them, and the sensors behind them.
            std::set<std::string> names;
            for (const auto& [id, name] : layout->Names()) names.insert(name);
            EXPECT_EQ(file["ch_names"].get<std::set<std::string>>(), names);
            EXPECT_EQ(file["nan"].get<int>(), 0);
            EXPECT_EQ(file["zero_rows"].get<int>(), 0);
            const auto values = file["values"].get<std::vector<double>>();
            const uint64_t skipped = CheckTimeAxis(values, rate, "MNE-Python");
            if (entry.goesOn) {
                EXPECT_EQ(file["skips"].size(), 1u);
                EXPECT_GT(skipped, 0u);
                if (file["skips"].size() == 1) {
                    EXPECT_NEAR(file["skips"][0].get<double>(), static_cast<double>(skipped) / rate, 1.5 / rate);
                }
            } else {
                EXPECT_EQ(file["skips"].size(), 0u);
                EXPECT_EQ(skipped, 0u);
            }

            FiffReader reader;
            ASSERT_TRUE(reader.loadFile(QString::fromStdString(path))) << reader.errorString().toStdString();
            Eigen::MatrixXd data;
            Eigen::MatrixXd times;
            ASSERT_TRUE(reader.getData(data, times, -1, -1));
            ASSERT_EQ(static_cast<size_t>(data.cols()), file["n_times"].get<size_t>());
            EXPECT_EQ(static_cast<size_t>(data.rows()), file["ch_names"].size());
            EXPECT_NEAR(times(0, times.cols() - 1), static_cast<double>(data.cols() - 1) / rate, 1e-9);
            EXPECT_FALSE(data.leftCols(data.cols() - 1).hasNaN());
            const int32_t row = reader.getIndexForChannelName(QString::fromStdString(channels[at - 1]));
            ASSERT_GE(row, 0);
            std::vector<double> ours(static_cast<size_t>(data.cols()));
            for (Eigen::Index i = 0; i < data.cols(); ++i) ours[static_cast<size_t>(i)] = data(row, i);
            EXPECT_EQ(CheckTimeAxis(ours, rate, "our reader"), skipped);
        }
    }
}

// What an application calls around a reconnection, which must leave the new connection's first
// channel configuration to its chassis: a trigger is a channel the library adds itself, and once
// taken for the chassis' configuration it made the next configuration look like a later change,
// so that the blocks and recordings of the new connection kept the last one's rate.
// Before the first connection the library has no socket tables and no channels: a trigger (its
// source is found by number in the tables), a channel's name and a stream command are refused
// then, and the case checks the refusal and that the connections are the chassis' alone. A trigger
// disabled then is accepted, and must not disable the trigger the first connection sets up. No
// name or stream call adds a channel or marks the channels configured; they are checked for the
// names they leave in the blocks and the file.
enum class Call { AnalogTrigger, DigitalTrigger, DisableTrigger, NamesAndStreams };
enum class When { BeforeTheFirstConnection, WhileTheLinkIsDown, BeforeTheNewChannelConfiguration };

const char* NameOf(Call call)
{
    switch (call) {
    case Call::AnalogTrigger:
        return "an analog trigger";
    case Call::DigitalTrigger:
        return "a digital trigger";
    case Call::DisableTrigger:
        return "a trigger disabled";
    case Call::NamesAndStreams:
        return "a channel named and its name cleared, stream settings";
    }
    return "";
}

const char* NameOf(When when)
{
    switch (when) {
    case When::BeforeTheFirstConnection:
        return "before the first connection";
    case When::WhileTheLinkIsDown:
        return "while the link is down";
    case When::BeforeTheNewChannelConfiguration:
        return "on the new connection before its channel configuration";
    }
    return "";
}

TEST(Reconnect, CallsAroundAReconnectionLeaveItsFirstChannelConfigurationToTheChassis)
{
    constexpr uint32_t kAnalogTrigger = StreamOf(143, 0);   // trigger 1
    constexpr uint32_t kDigitalTrigger = StreamOf(143, 1);  // trigger 2
    struct CallCase {
        Call call;
        When when;
        double rateAfter;
        std::string name;
    };
    std::vector<CallCase> cases;
    for (Call call : {Call::AnalogTrigger, Call::DigitalTrigger, Call::DisableTrigger, Call::NamesAndStreams}) {
        for (When when :
             {When::BeforeTheFirstConnection, When::WhileTheLinkIsDown, When::BeforeTheNewChannelConfiguration}) {
            for (double rateAfter : {5000.0, 1000.0}) {
                cases.push_back({call, when, rateAfter,
                                 std::string(NameOf(call)) + " " + NameOf(when) + ", 1000 Hz then " +
                                     std::to_string(static_cast<int>(rateAfter)) + " Hz"});
            }
        }
    }

    TemporaryHome home;
    struct Made {
        std::string name;
        std::string path;
        double rate;
        std::optional<std::string> trigger;  // the trigger channel the file must hold
    };
    std::vector<Made> made;
    int index = 100;
    auto reconnect = [&](const CallCase& run) {
        LogCapture logs;
        const Layout before{1, 4, 1000, 1, 0x1000, true};
        Layout after = before;
        after.rate = run.rateAfter;
        auto clock = std::make_shared<ChassisClock>();
        auto announcement = std::make_shared<ChannelAnnouncement>();
        SorvaneSim::SimulatorConfig config = SorvaneTest::TrustedSimulatorConfig();
        config.sampleRateHz = before.rate;
        std::string address;
        auto simulator = SorvaneTest::StartSimulatorOnOwnAddress(config, kSuite, index, address, [&] {
            return std::make_unique<RestartingChassis>(before, before.rate, clock, announcement);
        });
        ASSERT_NE(simulator, nullptr);
        auto system = std::make_shared<SorvaneSystemImpl>(address);
        Application application(*system, home.Path().string() + "/calls" + std::to_string(index));
        application.recordAgain = false;
        application.Expect(before.Streams());
        system->RegisterCallbacks(&application);

        // The trigger the new connection's blocks carry, if any.
        std::optional<uint32_t> trigger;
        std::optional<std::string> triggerName;
        auto call = [&] {
            const bool connectedBefore = run.when != When::BeforeTheFirstConnection;
            switch (run.call) {
            case Call::AnalogTrigger:
                EXPECT_EQ(system->ConfigureAnalogTrigger(1, "stim", 1, TriggerAnalogConfig::Above, 0.5, true),
                          connectedBefore);
                if (connectedBefore) trigger = kAnalogTrigger, triggerName = "stim";
                break;
            case Call::DigitalTrigger:
                EXPECT_EQ(system->ConfigureDigitalTrigger(2, "button", 1, TriggerDigitalConfig::AnySet, 0x1, false),
                          connectedBefore);
                if (connectedBefore) trigger = kDigitalTrigger, triggerName = "button";
                break;
            case Call::DisableTrigger:
                EXPECT_TRUE(system->DisableTrigger(1));
                // Before the first connection it comes before the trigger it names, which stays.
                if (!connectedBefore) trigger = kAnalogTrigger, triggerName = "stim";
                break;
            case Call::NamesAndStreams: {
                const uint32_t bz = StreamOf(26, 0);
                EXPECT_EQ(system->UpdateAlternateChannelName(bz, "front"), connectedBefore);
                system->ClearAlternateName(bz);
                system->ConfigureStreams(true, 26, {1}, false);
                system->ConfigureStreamRate(26, run.rateAfter);
                break;
            }
            }
        };

        if (run.when == When::BeforeTheFirstConnection) {
            call();
            // Refused for want of socket tables or channels, and told.
            const size_t refusals = logs.Count("Failed to ConfigureAnalogTrigger") +
                                    logs.Count("Failed to ConfigureDigitalTrigger") +
                                    logs.Count("Unable to get position") + logs.Count("Command dropped");
            EXPECT_EQ(refusals, run.call == Call::NamesAndStreams  ? 2u
                                : run.call == Call::DisableTrigger ? 0u
                                                                   : 1u)
                << logs.Text(spdlog::level::info);
        }
        ASSERT_TRUE(system->Connect());
        ASSERT_TRUE(application.WaitUntil([&] { return application.expectedSamples >= 200; }));
        {
            std::lock_guard lock(application.mutex);
            EXPECT_EQ(application.channels, before.Streams()) << "the first connection's channels";
        }
        if (run.call == Call::DisableTrigger) {
            // The trigger to disable, on the first connection.
            ASSERT_TRUE(system->ConfigureAnalogTrigger(1, "stim", 1, TriggerAnalogConfig::Above, 0.5, true));
        }

        simulator->Stop();
        ASSERT_TRUE(application.WaitUntil([&] { return application.disconnects == 1; }));
        if (run.when == When::WhileTheLinkIsDown) call();

        std::set<uint32_t> expected = after.Streams();
        if (trigger) expected.insert(*trigger);
        application.Expect(expected);
        announcement->held = run.when == When::BeforeTheNewChannelConfiguration;
        SorvaneSim::SimulatorConfig afterConfig = SorvaneTest::TrustedSimulatorConfig();
        afterConfig.sampleRateHz = after.rate;
        afterConfig.address = address;
        simulator = std::make_unique<SorvaneSim::ChassisSimulator>(
            afterConfig, std::make_unique<RestartingChassis>(after, after.rate, clock, announcement));
        ASSERT_TRUE(simulator->Start());
        ASSERT_TRUE(system->Connect());
        if (run.when == When::BeforeTheNewChannelConfiguration) {
            // The new chassis has told its cards (the trigger's source converts) and sends data, but
            // holds its channels back until the call is made.
            ASSERT_TRUE(application.WaitUntil([&] { return application.chassisConfigs == 2; }));
            call();
            if (trigger) expected.insert(*trigger);
            application.Expect(expected);
            announcement->held = false;
        }

        // Half a second of the new connection recorded, started on its first full blocks.
        {
            std::lock_guard lock(application.mutex);
            application.recordAgain = true;
        }
        const uint64_t halfSecond = static_cast<uint64_t>(after.rate / 2);
        const bool recorded =
            application.WaitUntil([&] { return application.recording && application.recordedSamples >= halfSecond; });
        {
            std::lock_guard lock(application.mutex);
            application.recordAgain = false;
        }
        std::string path;
        system->StopRecording(path);
        const bool reported = application.WaitUntil([&] {
            return std::any_of(application.completions.begin(), application.completions.end(),
                               [&](const auto& completion) { return completion.first == path; });
        });
        system->Disconnect();
        system->RegisterCallbacks(nullptr);
        simulator->Stop();

        EXPECT_TRUE(recorded) << application.expectedSamples << " samples of the new connection's channels, "
                              << application.otherBlocks << " blocks of other channels";
        ASSERT_TRUE(reported);
        // The blocks carry the new chassis' channels at its rate, a trigger among them at that rate.
        EXPECT_EQ(application.lastRate, after.rate);
        EXPECT_EQ(application.channels, expected);
        if (trigger) {
            EXPECT_EQ(application.addedRates[*trigger], after.rate);
        }
        EXPECT_EQ(application.nanInExpected, 0u);
        EXPECT_EQ(logs.Count("Detected timestamp gap"), 0u) << logs.Text(spdlog::level::info);
        made.push_back({run.name, path, after.rate, triggerName});
    };
    for (const CallCase& run : cases) {
        SCOPED_TRACE(run.name);
        ++index;
        reconnect(run);
    }

    // The recordings of the new connection, read back: its rate and its chassis' samples, one after
    // the other, the trigger among the channels.
    std::vector<std::string> paths;
    for (const Made& entry : made) paths.push_back(entry.path);
    const std::string channel = StreamIDBase::GetName(StreamOf(26, 0), 1);
    const nlohmann::json mne =
        ReadWithMne(paths, std::vector<std::string>(paths.size(), channel), home.Path().string());
    ASSERT_TRUE(mne.is_array() && mne.size() == paths.size()) << mne.dump().substr(0, 2000);
    for (size_t i = 0; i < made.size(); ++i) {
        const Made& entry = made[i];
        SCOPED_TRACE(entry.name);
        const nlohmann::json& file = mne[i];
        EXPECT_EQ(file["sfreq"].get<double>(), entry.rate);
        EXPECT_EQ(file["skips"].size(), 0u);
        EXPECT_EQ(CheckTimeAxis(file["values"].get<std::vector<double>>(), entry.rate, "MNE-Python"), 0u);
        // The chassis' channels by their own names (a name given and cleared leaves none), and the
        // trigger by the application's.
        std::set<std::string> names;
        for (const auto& [id, name] : Layout{1, 4, 1000, 1, 0x1000, true}.Names()) names.insert(name);
        if (entry.trigger) names.insert(*entry.trigger);
        EXPECT_EQ(file["ch_names"].get<std::set<std::string>>(), names);

        FiffReader reader;
        ASSERT_TRUE(reader.loadFile(QString::fromStdString(entry.path))) << reader.errorString().toStdString();
        Eigen::MatrixXd data;
        Eigen::MatrixXd times;
        ASSERT_TRUE(reader.getData(data, times, -1, -1));
        ASSERT_EQ(static_cast<size_t>(data.cols()), file["n_times"].get<size_t>());
        EXPECT_NEAR(times(0, times.cols() - 1), static_cast<double>(data.cols() - 1) / entry.rate, 1e-9);
    }
}

// A chassis clock that continued across a short loss of the links, whose first tick on the new
// connection lies less than half a sample after the last sample before the loss: the recording goes
// on with nothing skipped, where the count of missing samples once wrapped into a skip of years.
// The library takes a clock as continued only when the time it says passed (here one tick) is
// within a second of the outage it measured, so the path needs a reconnection within that second.
// Each loss is timed from its disconnection: one that took longer than half a second resumes the
// clock with the outage's samples instead (a skip of that many), and the links are closed again,
// until one resumed a tick after its last sample. The recording goes on across all of them.
TEST(Reconnect, AFirstSampleWithinHalfASampleOfTheLastOneSkipsNothing)
{
    LogCapture logs;
    const Layout layout{1, 8, 1000};
    const uint64_t delta = layout.Ticks();
    auto clock = std::make_shared<ChassisClock>();
    SorvaneSim::SimulatorConfig config = SorvaneTest::TrustedSimulatorConfig();
    config.sampleRateHz = layout.rate;
    std::string address;
    auto simulator = SorvaneTest::StartSimulatorOnOwnAddress(
        config, kSuite, 30, address, [&] { return std::make_unique<RestartingChassis>(layout, layout.rate, clock); });
    ASSERT_NE(simulator, nullptr);
    TemporaryHome home;
    auto system = std::make_shared<SorvaneSystemImpl>(address);
    Application application(*system, home.Path().string());
    application.Expect(layout.Streams());
    system->RegisterCallbacks(&application);
    ASSERT_TRUE(system->Connect());
    ASSERT_TRUE(application.WaitUntil([&] { return application.recording && application.recordedSamples >= 300; }));
    {
        std::lock_guard lock(application.mutex);
        application.recordAgain = false;
    }

    constexpr int kLosses = 20;      // at most, each timed afresh
    std::set<uint64_t> resumedNext;  // the last tick before each loss after which the clock resumed a tick later
    std::vector<uint64_t> outages;   // samples marked skipped at each slower reconnection
    bool flowing = true;
    for (int loss = 1; loss <= kLosses && resumedNext.empty() && flowing; ++loss) {
        // The chassis holds its data from before the loss until the new connection's channels are
        // configured, so that its first sample is the first taken.
        clock->dataHeld = true;
        simulator->CloseLinks();
        ASSERT_TRUE(application.WaitUntil([&] { return application.disconnects == loss; }));
        const auto lostAt = [&] {
            std::lock_guard lock(application.mutex);
            return application.disconnectedAt;
        }();
        const uint64_t last = Access::LastTimestamp(*system);
        ASSERT_TRUE(system->Connect());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!Access::ChannelsConfigured(*system) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(Access::ChannelsConfigured(*system));
        const double outage = std::chrono::duration<double>(std::chrono::steady_clock::now() - lostAt).count();
        if (outage <= 0.5) {
            clock->resumeAt = last + 1;
            resumedNext.insert(last);
        } else {
            // On the sample grid, the outage's samples later, give or take a sample's way.
            const auto steps = static_cast<uint64_t>(std::llround(outage * layout.rate)) + 1;
            clock->resumeAt = last + steps * delta;
            outages.push_back(steps - 1);
        }
        const uint64_t before = [&] {
            std::lock_guard lock(application.mutex);
            return application.expectedSamples;
        }();
        clock->dataHeld = false;
        flowing = application.WaitUntil([&] { return application.expectedSamples >= before + 300; });
    }
    std::string path;
    system->StopRecording(path);
    const bool reported = application.WaitUntil([&] { return !application.completions.empty(); });
    uint64_t recordedSamples = 0;
    {
        std::lock_guard lock(application.mutex);
        recordedSamples = application.recordedSamples;
    }
    system->Disconnect();
    system->RegisterCallbacks(nullptr);
    simulator->Stop();
    ASSERT_TRUE(flowing);
    ASSERT_TRUE(reported);
    ASSERT_EQ(resumedNext.size(), 1u) << "no reconnection within half a second of its loss in " << kLosses << "; "
                                      << outages.size() << " slower ones";
    // One recording across every reconnection, never ended at a loss.
    ASSERT_EQ(application.completions.size(), 1u);
    EXPECT_EQ(application.completions[0].first, path);
    EXPECT_EQ(application.completions[0].second, RecordingCompleteStatus::Stopped);
    EXPECT_EQ(logs.Count("ends where the link"), 0u) << logs.Text(spdlog::level::info);
    EXPECT_EQ(logs.Count("did not continue"), 0u) << logs.Text(spdlog::level::info);
    EXPECT_EQ(logs.Count("The recording goes on across the reconnection"), outages.size() + 1);
    const uint64_t next = *resumedNext.begin();
    EXPECT_EQ(logs.Count("continued from " + std::to_string(next) + " to " + std::to_string(next + 1) +
                         "; 0 samples per channel"),
              1u)
        << logs.Text(spdlog::level::info);
    EXPECT_EQ(logs.Count("Detected timestamp gap"), 0u) << logs.Text(spdlog::level::info);

    // Read without loading the samples first: a wrapped skip would make the file years long.
    const std::string script = home.Path().string() + "/length.py";
    std::ofstream(script) << "import sys, json, numpy as np, mne\n"
                             "raw = mne.io.read_raw_fif(sys.argv[1], preload=False, verbose='error')\n"
                             "out = {'n_times': int(raw.n_times), 'sfreq': float(raw.info['sfreq']),\n"
                             "    'skips': [float(a['duration'])\n"
                             "        for a in raw.annotations if a['description'] == 'BAD_ACQ_SKIP']}\n"
                             "if raw.n_times < 10000000:\n"
                             "    values = raw.get_data(picks=[sys.argv[2]])[0]\n"
                             "    out['values'] = np.nan_to_num(values, nan=1e300).tolist()\n"
                             "print(json.dumps(out))\n";
    const std::string channel = layout.FirstSensorName();
    std::string output;
    FILE* pipe = popen(("/usr/bin/python3 " + script + " " + path + " " + channel).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char chunk[65536];
    for (size_t n; (n = fread(chunk, 1, sizeof(chunk), pipe)) > 0;) output.append(chunk, n);
    ASSERT_EQ(pclose(pipe), 0) << output.substr(0, 2000);
    const nlohmann::json file = nlohmann::json::parse(output, nullptr, false);
    ASSERT_TRUE(file.is_object()) << output.substr(0, 2000);
    EXPECT_EQ(file["sfreq"].get<double>(), layout.rate);
    // A skip for each slower reconnection, of its outage; none for the one a tick later.
    uint64_t skippedInAll = 0;
    for (uint64_t missing : outages) skippedInAll += missing;
    ASSERT_EQ(file["skips"].size(), outages.size()) << output.substr(0, 2000);
    for (size_t i = 0; i < outages.size(); ++i) {
        EXPECT_NEAR(file["skips"][i].get<double>(), static_cast<double>(outages[i]) / layout.rate, 0.5 / layout.rate);
    }
    // Every sample delivered while recording, and the skipped ones; give or take the block the
    // recording began in.
    const auto samples = file["n_times"].get<uint64_t>();
    EXPECT_GE(samples, recordedSamples + skippedInAll);
    EXPECT_LE(samples, recordedSamples + skippedInAll + 100);
    ASSERT_TRUE(file.contains("values"));

    // The first sensor's samples one after the other on the chassis clock: skipped samples read
    // as 0, and after each last sample before a loss at which the clock resumed a tick later,
    // that tick.
    const double factor = static_cast<double>(static_cast<float>(DataParser::m_calibrationMap.at(26)));
    auto physical = [&](uint64_t tick) {
        return static_cast<double>(static_cast<float>(SorvaneSim::SteadyStreamBehaviour::ValueAt(tick, 0))) * factor;
    };
    auto same = [](double a, double b) { return std::abs(a - b) <= std::abs(a) * 1e-6; };
    auto checkTicks = [&](const std::vector<double>& values, const std::string& what) {
        ASSERT_FALSE(values.empty()) << what;
        std::optional<uint64_t> tick;
        for (uint64_t k = 0; k < 4'000'000 && !tick; ++k) {
            if (same(physical(k * delta), values[0])) tick = k * delta;
        }
        ASSERT_TRUE(tick.has_value()) << what << ": the first sample is no sample of the chassis clock";
        uint64_t skipped = 0;
        size_t wrong = 0;
        size_t resumed = 0;
        uint64_t t = *tick;
        for (size_t i = 0; i < values.size(); ++i) {
            if (values[i] == 0.0) {
                ++skipped;
            } else if (i > 0 && resumedNext.count(t - delta) != 0 && same(physical(t - delta + 1), values[i])) {
                t = t - delta + 1;
                ++resumed;
            } else if (!same(physical(t), values[i]) && wrong++ < 3) {
                ADD_FAILURE() << what << ": sample " << i << " of " << values.size() << " is not the chassis' tick "
                              << t;
            }
            t += delta;
        }
        EXPECT_EQ(wrong, 0u) << what;
        EXPECT_EQ(resumed, 1u) << what << ": the sample a tick after the last one before the loss";
        EXPECT_EQ(skipped, skippedInAll) << what;
    };
    checkTicks(file["values"].get<std::vector<double>>(), "MNE-Python");

    FiffReader reader;
    ASSERT_TRUE(reader.loadFile(QString::fromStdString(path))) << reader.errorString().toStdString();
    Eigen::MatrixXd data;
    Eigen::MatrixXd times;
    ASSERT_TRUE(reader.getData(data, times, -1, -1));
    ASSERT_EQ(static_cast<uint64_t>(data.cols()), samples);
    const int32_t row = reader.getIndexForChannelName(QString::fromStdString(channel));
    ASSERT_GE(row, 0);
    std::vector<double> ours(static_cast<size_t>(data.cols()));
    for (Eigen::Index i = 0; i < data.cols(); ++i) ours[static_cast<size_t>(i)] = data(row, i);
    checkTicks(ours, "our reader");
}

// A chassis that stops sending 2.5 s before its link ends, and restarts with its clock continued:
// the recording goes on across the reconnection, the whole outage marked skipped. The last
// connection's samples are delivered when its link ends; that delivery must not count as the
// stream's last, or the chassis clock, which passed the silence as well, would seem to have run
// ahead of this machine's and the recording would end.
TEST(Reconnect, ARecordingGoesOnWhenTheLinkEndsSecondsAfterTheLastSample)
{
    LogCapture logs;
    const Layout layout{1, 8, 1000};
    auto clock = std::make_shared<ChassisClock>();
    clock->continues = true;
    SorvaneSim::SimulatorConfig config = SorvaneTest::TrustedSimulatorConfig();
    config.sampleRateHz = layout.rate;
    std::string address;
    auto simulator = SorvaneTest::StartSimulatorOnOwnAddress(
        config, kSuite, 31, address, [&] { return std::make_unique<RestartingChassis>(layout, layout.rate, clock); });
    ASSERT_NE(simulator, nullptr);
    TemporaryHome home;
    auto system = std::make_shared<SorvaneSystemImpl>(address);
    Application application(*system, home.Path().string());
    application.Expect(layout.Streams());
    system->RegisterCallbacks(&application);
    ASSERT_TRUE(system->Connect());
    ASSERT_TRUE(application.WaitUntil([&] { return application.recording && application.recordedSamples >= 300; }));
    {
        std::lock_guard lock(application.mutex);
        application.recordAgain = false;
    }

    // The chassis falls silent, its links up, then restarts. The sleep is the silence's length, no
    // wait for anything: a longer one on a loaded machine only lengthens the outage.
    clock->dataHeld = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    simulator->Stop();
    ASSERT_TRUE(application.WaitUntil([&] { return application.disconnects == 1; }));
    application.Expect(layout.Streams());
    clock->dataHeld = false;
    config.address = address;
    simulator = std::make_unique<SorvaneSim::ChassisSimulator>(
        config, std::make_unique<RestartingChassis>(layout, layout.rate, clock));
    ASSERT_TRUE(simulator->Start());
    ASSERT_TRUE(system->Connect());
    const bool flowing = application.WaitUntil([&] { return application.expectedSamples >= 300; });
    std::string path;
    system->StopRecording(path);
    const bool reported = application.WaitUntil([&] { return !application.completions.empty(); });
    system->Disconnect();
    system->RegisterCallbacks(nullptr);
    simulator->Stop();
    ASSERT_TRUE(flowing);
    ASSERT_TRUE(reported);
    // One recording, ended by StopRecording, not at the reconnection.
    ASSERT_EQ(application.completions.size(), 1u);
    EXPECT_EQ(application.completions[0].second, RecordingCompleteStatus::Stopped);
    EXPECT_EQ(logs.Count("The recording goes on across the reconnection"), 1u);
    EXPECT_EQ(logs.Count("did not continue across the reconnection"), 0u);

    // One skip in the file, of the outage: at least the silence.
    const std::string channel = StreamIDBase::GetName(StreamOf(26, 0), 1);
    const nlohmann::json mne = ReadWithMne({application.completions[0].first}, {channel}, home.Path().string());
    ASSERT_TRUE(mne.is_array() && mne.size() == 1u) << mne.dump().substr(0, 2000);
    const uint64_t skipped = CheckTimeAxis(mne[0]["values"].get<std::vector<double>>(), layout.rate, "MNE-Python");
    ASSERT_EQ(mne[0]["skips"].size(), 1u);
    EXPECT_GE(mne[0]["skips"][0].get<double>(), 2.5);
    EXPECT_NEAR(mne[0]["skips"][0].get<double>(), static_cast<double>(skipped) / layout.rate, 1.5 / layout.rate);
}

// A chassis whose timestamps step otherwise than its announced rate says, sample after sample: a
// few gap warnings a second reach the log, not one per sample.
TEST(Reconnect, TimestampGapWarningsAreLimited)
{
    LogCapture logs;
    SorvaneSim::SimulatorConfig config = SorvaneTest::TrustedSimulatorConfig();
    config.sampleRateHz = 5000;
    const Layout layout{1, 4, 5000};
    auto clock = std::make_shared<ChassisClock>();
    std::string address;
    auto simulator = SorvaneTest::StartSimulatorOnOwnAddress(config, kSuite, 20, address, [&] {
        return std::make_unique<RestartingChassis>(layout, 1000.0, clock);  // announced at 1000 Hz
    });
    ASSERT_NE(simulator, nullptr);
    auto system = std::make_shared<SorvaneSystemImpl>(address);
    TemporaryHome home;
    Application application(*system, home.Path().string());
    application.recordAgain = false;
    application.Expect(layout.Streams());
    system->RegisterCallbacks(&application);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(system->Connect());
    const bool streamed = application.WaitUntil([&] { return application.expectedSamples >= 5000; });
    system->Disconnect();
    system->RegisterCallbacks(nullptr);
    simulator->Stop();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_TRUE(streamed);
    const size_t warnings = logs.Count("Detected timestamp gap");
    EXPECT_GT(warnings, 0u);
    EXPECT_LE(static_cast<double>(warnings), (seconds + 1.0) * ReportLimiter::kReportsPerSecond)
        << warnings << " warnings in " << seconds << " s";
}

// Follows one trigger channel of the blocks: whether each of its values is the one its source's
// value gives (analog input 1 at or above 0.5 V, or bit 0 of digital input 1), and the channels'
// names as the callbacks last gave them.
class TriggerWatch : public Application {
public:
    using Application::Application;

    void callbackDataReady(const SampleBlock& block) override
    {
        Application::callbackDataReady(block);
        Change([&] {
            const ChannelSamples* trigger = nullptr;
            const ChannelSamples* source = nullptr;
            for (const ChannelSamples& row : block.channels) {
                if (row.streamId == watched) trigger = &row;
                if (row.streamId == watchedSource) source = &row;
            }
            if (trigger == nullptr || source == nullptr) return;
            for (size_t i = 0; i < trigger->samples.size(); ++i) {
                const double value = trigger->samples[i];
                const double input = source->samples[i];
                const bool fires = analogSource ? input >= 0.5 : (std::llround(input) & 1) != 0;
                ++compared;
                fired += value == 1.0;
                wrong += value != (fires ? 1.0 : 0.0);
            }
        });
    }
    void callbackAddChannel(StreamID stream) override
    {
        Application::callbackAddChannel(stream);
        Change([&] { names[stream.value] = stream.GetName(); });
    }
    void callbackAlternateChannelNameChanged(StreamID stream, std::string name) override
    {
        Change([&] { names[stream.value] = name; });
    }

    // Compares the trigger `trigger` with `source` from now on.
    void Watch(uint32_t trigger, uint32_t source, bool analog)
    {
        Change([&] {
            watched = trigger;
            watchedSource = source;
            analogSource = analog;
            compared = 0;
            fired = 0;
            wrong = 0;
        });
    }

    // Guarded by the mutex.
    uint32_t watched = 0;
    uint32_t watchedSource = 0;
    bool analogSource = true;
    uint64_t compared = 0;
    uint64_t fired = 0;
    uint64_t wrong = 0;
    std::map<uint32_t, std::string> names;
};

// What MNE-Python reads of each file: rate, channel names, the events of the stim channel
// `trigger`, and the values of it and of `source` (empty when the file lacks the channel).
nlohmann::json ReadTriggerWithMne(const std::vector<std::string>& files, const std::string& trigger,
                                  const std::string& source, const std::string& workDir)
{
    const std::string script = workDir + "/read_trigger.py";
    std::ofstream(script)
        << "import sys, json, numpy as np, mne\n"
           "out = []\n"
           "for path in sys.argv[3:]:\n"
           "    raw = mne.io.read_raw_fif(path, preload=True, verbose='error')\n"
           "    data = raw.get_data()\n"
           "    has = sys.argv[1] in raw.ch_names and sys.argv[2] in raw.ch_names\n"
           "    events = mne.find_events(raw, stim_channel=sys.argv[1], consecutive=False, verbose='error')\\\n"
           "        if has else []\n"
           "    out.append({'sfreq': float(raw.info['sfreq']), 'ch_names': raw.ch_names, 'events': len(events),\n"
           "        'trigger': data[raw.ch_names.index(sys.argv[1])].tolist() if has else [],\n"
           "        'source': data[raw.ch_names.index(sys.argv[2])].tolist() if has else []})\n"
           "print(json.dumps(out))\n";
    std::string command = "/usr/bin/python3 " + script + " " + trigger + " " + source;
    for (const std::string& file : files) command += " " + file;
    command += " 2>" + workDir + "/read_trigger.err";
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return nullptr;
    char chunk[65536];
    for (size_t n; (n = fread(chunk, 1, sizeof(chunk), pipe)) > 0;) output.append(chunk, n);
    if (pclose(pipe) != 0) {
        std::ifstream errors(workDir + "/read_trigger.err");
        ADD_FAILURE() << output << errors.rdbuf();
        return nullptr;
    }
    return nlohmann::json::parse(output, nullptr, false);
}

// Values of `trigger` that are not what `source` gives, over a file's samples but its last (the
// link may end between two chassis' packets); the count of its 1.0 values in `fired`.
size_t TriggerValuesOff(const std::vector<double>& trigger, const std::vector<double>& source, bool analog,
                        size_t& fired)
{
    size_t off = 0;
    fired = 0;
    for (size_t i = 0; i + 1 < trigger.size() && i < source.size(); ++i) {
        const bool fires = analog ? source[i] >= 0.5 : (std::llround(source[i]) & 1) != 0;
        fired += trigger[i] == 1.0;
        off += trigger[i] != (fires ? 1.0 : 0.0);
    }
    return off;
}

// Reads `path` with our reader: the rows of `trigger` and `source` by name, empty when absent.
void ReadTriggerWithOurReader(const std::string& path, const std::string& trigger, const std::string& source,
                              std::vector<double>& triggerValues, std::vector<double>& sourceValues)
{
    FiffReader reader;
    ASSERT_TRUE(reader.loadFile(QString::fromStdString(path))) << reader.errorString().toStdString();
    Eigen::MatrixXd data;
    Eigen::MatrixXd times;
    ASSERT_TRUE(reader.getData(data, times, -1, -1));
    const int32_t triggerRow = reader.getIndexForChannelName(QString::fromStdString(trigger));
    const int32_t sourceRow = reader.getIndexForChannelName(QString::fromStdString(source));
    triggerValues.clear();
    sourceValues.clear();
    if (triggerRow < 0 || sourceRow < 0) return;
    for (Eigen::Index i = 0; i < data.cols(); ++i) {
        triggerValues.push_back(data(triggerRow, i));
        sourceValues.push_back(data(sourceRow, i));
    }
}

// The moments an application sets a trigger around a reconnection.
enum class TriggerSet { OnTheFirstConnection, WhileTheLinkIsDown, BeforeTheNewChannelConfiguration };

const char* NameOf(TriggerSet when)
{
    switch (when) {
    case TriggerSet::OnTheFirstConnection:
        return "set on the first connection";
    case TriggerSet::WhileTheLinkIsDown:
        return "set while the link is down";
    case TriggerSet::BeforeTheNewChannelConfiguration:
        return "set on the new connection before its channel configuration";
    }
    return "";
}

// A trigger follows the number of its source (analog input 1, digital input 1) into a connection
// whose chassis has the input cards in another slot or on another chassis: its channel comes back
// on the new source stream at the new rate, its values follow the input, and a recording after the
// reconnection holds it. Where the new configuration has no such input, the channel is absent, a
// warning names the trigger and its source, and a later configuration with the input brings the
// trigger back. Before, bound to the socket it had when configured, the trigger never came back,
// and nothing said so.
TEST(Reconnect, ATriggerFollowsItsSourceNumberIntoTheNewConfiguration)
{
    struct Move {
        const char* name;
        Layout before;
        Layout after;
    };
    const Move moves[] = {
        {"1 x 4 then 1 x 8: the input cards move from slot 2 to slot 3",
         {1, 4, 1000, 1, 0x1000, true},
         {1, 8, 1000, 1, 0x1000, true}},
        {"2 x 4, 1000 Hz then 5000 Hz: the input cards move from chassis 1 to chassis 0",
         {2, 4, 1000, 1, 0x1000, true, 1},
         {2, 4, 5000, 1, 0x1000, true, 0}},
        {"1 x 4 then 1 x 8 without input cards", {1, 4, 1000, 1, 0x1000, true}, {1, 8, 1000, 1, 0x1000, false}},
    };
    struct TriggerCase {
        const Move* move;
        TriggerSet when;
        bool analog;
        std::string name;
    };
    std::vector<TriggerCase> cases;
    for (const Move& move : moves) {
        for (TriggerSet when : {TriggerSet::OnTheFirstConnection, TriggerSet::WhileTheLinkIsDown,
                                TriggerSet::BeforeTheNewChannelConfiguration}) {
            for (bool analog : {true, false}) {
                cases.push_back(
                    {&move, when, analog,
                     std::string(analog ? "an analog" : "a digital") + " trigger " + NameOf(when) + ", " + move.name});
            }
        }
    }

    TemporaryHome home;
    struct Made {
        std::string name;
        std::string path;
        double rate;
        bool analog;
        bool hasTrigger;
        std::string trigger;  // the trigger channel's name
        std::string source;   // its source's channel name in the new connection, when it has one
    };
    std::vector<Made> made;
    int index = 200;
    auto reconnect = [&](const TriggerCase& run) {
        LogCapture logs;
        const Layout& before = run.move->before;
        const Layout& after = run.move->after;
        const uint32_t trigger = run.analog ? StreamOf(143, 0) : StreamOf(143, 1);
        const std::string triggerName = run.analog ? "stim" : "button";
        auto sourceOf = [&](const Layout& layout) {
            return run.analog ? layout.AnalogInput(0) : layout.DigitalInput();
        };
        auto clock = std::make_shared<ChassisClock>();
        auto announcement = std::make_shared<ChannelAnnouncement>();
        SorvaneSim::SimulatorConfig config = SorvaneTest::TrustedSimulatorConfig();
        config.sampleRateHz = before.rate;
        std::string address;
        auto simulator = SorvaneTest::StartSimulatorOnOwnAddress(config, kSuite, index, address, [&] {
            return std::make_unique<RestartingChassis>(before, before.rate, clock, announcement);
        });
        ASSERT_NE(simulator, nullptr);
        auto system = std::make_shared<SorvaneSystemImpl>(address);
        TriggerWatch application(*system, home.Path().string() + "/moved" + std::to_string(index));
        application.recordAgain = false;
        application.Expect(before.Streams());
        system->RegisterCallbacks(&application);
        // Before the application goes, also where an assertion ends the case early.
        const std::unique_ptr<void, std::function<void(void*)>> disconnected(system.get(), [&](void*) {
            system->Disconnect();
            system->RegisterCallbacks(nullptr);
        });
        auto call = [&] {
            return run.analog
                       ? system->ConfigureAnalogTrigger(1, triggerName, 1, TriggerAnalogConfig::Above, 0.5, true)
                       : system->ConfigureDigitalTrigger(2, triggerName, 1, TriggerDigitalConfig::AnySet, 0x1, false);
        };

        ASSERT_TRUE(system->Connect());
        ASSERT_TRUE(application.WaitUntil([&] { return application.expectedSamples >= 200; }));
        if (run.when == TriggerSet::OnTheFirstConnection) {
            EXPECT_TRUE(call());
            // The trigger works on the connection it was set on.
            std::set<uint32_t> withTrigger = before.Streams();
            withTrigger.insert(trigger);
            application.Expect(withTrigger);
            application.Watch(trigger, sourceOf(before), run.analog);
            ASSERT_TRUE(application.WaitUntil([&] { return application.compared >= 200; }));
        }

        simulator->Stop();
        ASSERT_TRUE(application.WaitUntil([&] { return application.disconnects == 1; }));
        // The last connection's tables still convert the number.
        if (run.when == TriggerSet::WhileTheLinkIsDown) {
            EXPECT_TRUE(call());
        }

        const bool hasTrigger = after.inputs;
        std::set<uint32_t> expected = after.Streams();
        if (hasTrigger) expected.insert(trigger);
        application.Expect(expected);
        application.Watch(trigger, hasTrigger ? sourceOf(after) : 0, run.analog);
        announcement->held = run.when == TriggerSet::BeforeTheNewChannelConfiguration;
        SorvaneSim::SimulatorConfig afterConfig = SorvaneTest::TrustedSimulatorConfig();
        afterConfig.sampleRateHz = after.rate;
        afterConfig.address = address;
        simulator = std::make_unique<SorvaneSim::ChassisSimulator>(
            afterConfig, std::make_unique<RestartingChassis>(after, after.rate, clock, announcement));
        ASSERT_TRUE(simulator->Start());
        ASSERT_TRUE(system->Connect());
        if (run.when == TriggerSet::BeforeTheNewChannelConfiguration) {
            // The new chassis has told its cards: the number converts, or is refused when gone.
            ASSERT_TRUE(application.WaitUntil([&] { return application.chassisConfigs == 2; }));
            EXPECT_EQ(call(), hasTrigger);
            announcement->held = false;
        }

        // Half a second of the new connection, its trigger compared with its input, and recorded. A
        // trigger that does not come back shows as blocks of other rows, 3000 samples' worth at most.
        const uint64_t halfSecond = static_cast<uint64_t>(after.rate / 2);
        const bool flowing = application.WaitUntil([&] {
            return (application.expectedSamples >= halfSecond && (!hasTrigger || application.compared >= halfSecond)) ||
                   application.otherBlocks >= 30;
        });
        if (!flowing || application.expectedSamples < halfSecond) {
            system->Disconnect();
            system->RegisterCallbacks(nullptr);
            simulator->Stop();
            ADD_FAILURE() << application.expectedSamples << " samples of the new connection's channels with the "
                          << "trigger, " << application.otherBlocks << " blocks of other channels; the trigger "
                          << (application.channels.count(trigger) != 0 ? "among" : "absent from")
                          << " the channels; warnings:\n"
                          << logs.Text(spdlog::level::warn);
            return;
        }
        {
            std::lock_guard lock(application.mutex);
            application.recordAgain = true;
        }
        const bool recorded =
            application.WaitUntil([&] { return application.recording && application.recordedSamples >= halfSecond; });
        {
            std::lock_guard lock(application.mutex);
            application.recordAgain = false;
        }
        std::string path;
        system->StopRecording(path);
        const bool reported = application.WaitUntil([&] {
            return std::any_of(application.completions.begin(), application.completions.end(),
                               [&](const auto& completion) { return completion.first == path; });
        });
        system->Disconnect();
        system->RegisterCallbacks(nullptr);
        simulator->Stop();

        EXPECT_TRUE(recorded);
        ASSERT_TRUE(reported);
        EXPECT_EQ(application.channels, expected);
        EXPECT_EQ(application.lastRate, after.rate);
        EXPECT_EQ(application.nanInExpected, 0u);
        const std::string told = "Trigger " + std::to_string(run.analog ? 1 : 2) + " (\"" + triggerName + "\")";
        const std::string source = std::string(run.analog ? "analog input" : "digital input") + " 1";
        size_t warnings = 0;
        for (const std::string& text : logs.Texts(spdlog::level::warn)) {
            warnings += text.find(told) != std::string::npos && text.find(source) != std::string::npos;
        }
        if (hasTrigger) {
            EXPECT_EQ(application.addedRates[trigger], after.rate);
            EXPECT_EQ(application.names[trigger], triggerName);
            EXPECT_EQ(application.wrong, 0u) << "of " << application.compared << " trigger values";
            EXPECT_GT(application.fired, 0u);
            EXPECT_EQ(warnings, 0u) << logs.Text(spdlog::level::warn);
        } else {
            EXPECT_EQ(application.channels.count(trigger), 0u);
            // Told once, as the new configuration is applied; a call on the new connection is refused.
            EXPECT_EQ(warnings, run.when == TriggerSet::BeforeTheNewChannelConfiguration ? 0u : 1u)
                << logs.Text(spdlog::level::warn);
        }
        if (!hasTrigger && run.when != TriggerSet::BeforeTheNewChannelConfiguration) {
            // A third connection with the input cards again: the trigger is back on its input.
            std::set<uint32_t> again = before.Streams();
            again.insert(trigger);
            application.Expect(again);
            application.Watch(trigger, sourceOf(before), run.analog);
            afterConfig.sampleRateHz = before.rate;
            simulator = std::make_unique<SorvaneSim::ChassisSimulator>(
                afterConfig, std::make_unique<RestartingChassis>(before, before.rate, clock, announcement));
            ASSERT_TRUE(simulator->Start());
            system->RegisterCallbacks(&application);
            ASSERT_TRUE(system->Connect());
            const bool back =
                application.WaitUntil([&] { return application.compared >= 200 || application.otherBlocks >= 30; });
            system->Disconnect();
            system->RegisterCallbacks(nullptr);
            simulator->Stop();
            EXPECT_TRUE(back);
            EXPECT_GE(application.compared, 200u) << application.otherBlocks << " blocks without the trigger";
            EXPECT_EQ(application.wrong, 0u) << "of " << application.compared << " trigger values";
            EXPECT_GT(application.fired, 0u);
            EXPECT_EQ(application.names[trigger], triggerName);
        }
        made.push_back({run.name, path, after.rate, run.analog, hasTrigger, triggerName,
                        hasTrigger ? after.Names().at(sourceOf(after)) : "none"});
    };
    for (const TriggerCase& run : cases) {
        SCOPED_TRACE(run.name);
        ++index;
        reconnect(run);
    }

    // The recordings after the reconnection, read back by MNE-Python and by our reader: the trigger
    // channel among the channels with its events, its values those of its input.
    for (bool analog : {true, false}) {
        std::vector<const Made*> files;
        for (const Made& entry : made) {
            if (entry.analog == analog) files.push_back(&entry);
        }
        const std::string trigger = analog ? "stim" : "button";
        const std::string source = files.front()->source;
        std::vector<std::string> paths;
        for (const Made* entry : files) paths.push_back(entry->path);
        const nlohmann::json mne = ReadTriggerWithMne(paths, trigger, source, home.Path().string());
        ASSERT_TRUE(mne.is_array() && mne.size() == paths.size()) << mne.dump().substr(0, 2000);
        for (size_t i = 0; i < files.size(); ++i) {
            const Made& entry = *files[i];
            SCOPED_TRACE(entry.name);
            const nlohmann::json& file = mne[i];
            EXPECT_EQ(file["sfreq"].get<double>(), entry.rate);
            const auto names = file["ch_names"].get<std::set<std::string>>();
            EXPECT_EQ(names.count(trigger), entry.hasTrigger ? 1u : 0u);
            if (!entry.hasTrigger) continue;
            EXPECT_EQ(entry.source, source);  // the source channel's name is the same in every case
            size_t fired = 0;
            const auto values = file["trigger"].get<std::vector<double>>();
            EXPECT_GE(values.size(), static_cast<size_t>(entry.rate / 2));
            EXPECT_EQ(TriggerValuesOff(values, file["source"].get<std::vector<double>>(), analog, fired), 0u);
            EXPECT_GT(fired, 0u);
            EXPECT_GT(file["events"].get<int>(), 0);

            std::vector<double> ours;
            std::vector<double> oursSource;
            ReadTriggerWithOurReader(entry.path, trigger, source, ours, oursSource);
            EXPECT_EQ(ours.size(), values.size());
            EXPECT_EQ(TriggerValuesOff(ours, oursSource, analog, fired), 0u);
            EXPECT_GT(fired, 0u);
        }
    }
}

// A trigger redefined under its number, DisableTrigger and then a trigger of the other kind under
// another name, on one connection or while the link is down: the application hears the new name, a
// recording started afterwards names the channel so and holds values that follow the new source,
// and a recording that runs across the redefinition keeps the channel list it started with. The
// channel once kept its first name while its values followed the new input.
TEST(Reconnect, ATriggerRedefinedUnderItsNumberTakesItsNewName)
{
    struct RenameCase {
        bool analogFirst;
        bool whileDown;
        bool recordingAcross;
        std::string name;
    };
    std::vector<RenameCase> cases;
    for (bool analogFirst : {true, false}) {
        for (bool whileDown : {false, true}) {
            for (bool recordingAcross : {false, true}) {
                cases.push_back({analogFirst, whileDown, recordingAcross,
                                 std::string(analogFirst ? "analog then digital" : "digital then analog") +
                                     (whileDown ? ", while the link is down" : ", on one connection") +
                                     (recordingAcross ? ", a recording running across" : "")});
            }
        }
    }
    const Layout layout{1, 4, 1000, 1, 0x1000, true};
    const uint32_t trigger = StreamOf(143, 0);
    const std::string analogName = "stimA";
    const std::string digitalName = "ttlB";
    auto sourceOf = [&](bool analog) { return analog ? layout.AnalogInput(0) : layout.DigitalInput(); };

    TemporaryHome home;
    struct Made {
        std::string name;
        bool secondAnalog;
        std::string across;  // the recording running across the redefinition, if any
        std::string after;   // the recording started after it
    };
    std::vector<Made> made;
    int index = 230;
    auto redefine = [&](const RenameCase& run) {
        LogCapture logs;
        auto clock = std::make_shared<ChassisClock>();
        clock->continues = true;  // a recording goes on across the reconnection
        SorvaneSim::SimulatorConfig config = SorvaneTest::TrustedSimulatorConfig();
        config.sampleRateHz = layout.rate;
        std::string address;
        auto simulator = SorvaneTest::StartSimulatorOnOwnAddress(config, kSuite, index, address, [&] {
            return std::make_unique<RestartingChassis>(layout, layout.rate, clock);
        });
        ASSERT_NE(simulator, nullptr);
        auto system = std::make_shared<SorvaneSystemImpl>(address);
        TriggerWatch application(*system, home.Path().string() + "/renamed" + std::to_string(index));
        application.recordAgain = false;
        std::set<uint32_t> expected = layout.Streams();
        expected.insert(trigger);
        application.Expect(layout.Streams());
        system->RegisterCallbacks(&application);
        // Before the application goes, also where an assertion ends the case early.
        const std::unique_ptr<void, std::function<void(void*)>> disconnected(system.get(), [&](void*) {
            system->Disconnect();
            system->RegisterCallbacks(nullptr);
        });
        auto define = [&](bool analog) {
            return analog
                       ? system->ConfigureAnalogTrigger(1, analogName, 1, TriggerAnalogConfig::Above, 0.5, true)
                       : system->ConfigureDigitalTrigger(1, digitalName, 1, TriggerDigitalConfig::AnySet, 0x1, false);
        };
        auto record = [&](uint64_t samples) {
            {
                std::lock_guard lock(application.mutex);
                application.recordAgain = true;
            }
            const bool recorded =
                application.WaitUntil([&] { return application.recording && application.recordedSamples >= samples; });
            std::lock_guard lock(application.mutex);
            application.recordAgain = false;
            return recorded;
        };
        auto stop = [&] {
            std::string path;
            system->StopRecording(path);
            EXPECT_TRUE(application.WaitUntil([&] {
                return std::any_of(application.completions.begin(), application.completions.end(),
                                   [&](const auto& completion) { return completion.first == path; });
            })) << path;
            return path;
        };
        auto cleanUp = [&] {
            system->Disconnect();
            system->RegisterCallbacks(nullptr);
            simulator->Stop();
        };

        ASSERT_TRUE(system->Connect());
        ASSERT_TRUE(application.WaitUntil([&] { return application.expectedSamples >= 100; }));
        EXPECT_TRUE(define(run.analogFirst));
        application.Expect(expected);
        application.Watch(trigger, sourceOf(run.analogFirst), run.analogFirst);
        ASSERT_TRUE(application.WaitUntil([&] { return application.compared >= 200; }));
        if (run.recordingAcross) {
            ASSERT_TRUE(record(200));
        }
        if (run.whileDown) {
            simulator->Stop();
            ASSERT_TRUE(application.WaitUntil([&] { return application.disconnects == 1; }));
        }
        EXPECT_TRUE(system->DisableTrigger(1));
        EXPECT_TRUE(define(!run.analogFirst));
        if (run.whileDown) {
            config.address = address;
            simulator = std::make_unique<SorvaneSim::ChassisSimulator>(
                config, std::make_unique<RestartingChassis>(layout, layout.rate, clock));
            ASSERT_TRUE(simulator->Start());
            ASSERT_TRUE(system->Connect());
        }
        // Values the decoder took before the redefinition may still come; then every value follows
        // the new input.
        application.Watch(trigger, sourceOf(!run.analogFirst), !run.analogFirst);
        const bool settled = application.WaitUntil([&] { return application.compared >= 300; });
        application.Watch(trigger, sourceOf(!run.analogFirst), !run.analogFirst);
        const bool followed = application.WaitUntil([&] { return application.compared >= 500; });
        Made entry{run.name, !run.analogFirst, "", ""};
        if (run.recordingAcross) {
            // On the same connection, or across the reconnection: the same channels, a clock that
            // continued.
            EXPECT_TRUE(application.recording);
            entry.across = stop();
        }
        const bool recorded = record(500);
        entry.after = recorded ? stop() : "";
        cleanUp();
        ASSERT_TRUE(settled && followed) << application.compared << " trigger values compared";
        ASSERT_TRUE(recorded);

        EXPECT_EQ(application.channels, expected);
        EXPECT_EQ(application.names[trigger], run.analogFirst ? digitalName : analogName);
        EXPECT_EQ(application.wrong, 0u) << "of " << application.compared << " trigger values";
        EXPECT_GT(application.fired, 0u);
        made.push_back(entry);
    };
    for (const RenameCase& run : cases) {
        SCOPED_TRACE(run.name);
        ++index;
        redefine(run);
    }

    // The recordings read back by MNE-Python and by our reader.
    for (bool secondAnalog : {true, false}) {
        const std::string second = secondAnalog ? analogName : digitalName;
        const std::string first = secondAnalog ? digitalName : analogName;
        const std::string source = layout.Names().at(sourceOf(secondAnalog));
        std::vector<const Made*> entries;
        std::vector<std::string> paths;
        for (const Made& entry : made) {
            if (entry.secondAnalog != secondAnalog) continue;
            entries.push_back(&entry);
            paths.push_back(entry.after);
        }
        // Started after the redefinition: the new name, the new input's values.
        const nlohmann::json after = ReadTriggerWithMne(paths, second, source, home.Path().string());
        ASSERT_TRUE(after.is_array() && after.size() == paths.size()) << after.dump().substr(0, 2000);
        for (size_t i = 0; i < entries.size(); ++i) {
            SCOPED_TRACE(entries[i]->name);
            const nlohmann::json& file = after[i];
            const auto names = file["ch_names"].get<std::set<std::string>>();
            EXPECT_EQ(names.count(second), 1u);
            EXPECT_EQ(names.count(first), 0u);
            size_t fired = 0;
            const auto values = file["trigger"].get<std::vector<double>>();
            EXPECT_GE(values.size(), 500u);
            EXPECT_EQ(TriggerValuesOff(values, file["source"].get<std::vector<double>>(), secondAnalog, fired), 0u);
            EXPECT_GT(fired, 0u);
            EXPECT_GT(file["events"].get<int>(), 0);
            std::vector<double> ours;
            std::vector<double> oursSource;
            ReadTriggerWithOurReader(entries[i]->after, second, source, ours, oursSource);
            EXPECT_EQ(ours.size(), values.size());
            EXPECT_EQ(TriggerValuesOff(ours, oursSource, secondAnalog, fired), 0u);
        }
        // Running across it: the channel list it started with.
        paths.clear();
        std::vector<const Made*> across;
        for (const Made* entry : entries) {
            if (entry->across.empty()) continue;
            across.push_back(entry);
            paths.push_back(entry->across);
        }
        const nlohmann::json running = ReadTriggerWithMne(paths, first, source, home.Path().string());
        ASSERT_TRUE(running.is_array() && running.size() == paths.size()) << running.dump().substr(0, 2000);
        for (size_t i = 0; i < across.size(); ++i) {
            SCOPED_TRACE(across[i]->name);
            const auto names = running[i]["ch_names"].get<std::set<std::string>>();
            EXPECT_EQ(names.count(first), 1u);
            EXPECT_EQ(names.count(second), 0u);
            EXPECT_EQ(names.size(), layout.Streams().size() + 1);
            FiffReader reader;
            ASSERT_TRUE(reader.loadFile(QString::fromStdString(across[i]->across)));
            EXPECT_GE(reader.getIndexForChannelName(QString::fromStdString(first)), 0);
            EXPECT_LT(reader.getIndexForChannelName(QString::fromStdString(second)), 0);
        }
    }
}

}  // namespace
}  // namespace Sorvane::Test
