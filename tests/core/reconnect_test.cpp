// A chassis that restarts while the application records: the simulator stops, starts again on the
// same address with another configuration (or the same), and the same system object connects
// again. The blocks' channels follow the new connection; every file holds one true rate and a true
// time axis (read back by our reader and by MNE-Python); each recording is reported once; a
// recording goes on across the outage only when the channels and the chassis clock did, with the
// outage marked as skipped.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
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
#include "sorvane/link/report_limiter.h"
#include "sorvane/recording/fiff_reader.h"

namespace Sorvane::Test {
namespace {

constexpr int kSuite = 47;
constexpr double kTicksPerSecond = 125000.0;

// What a chassis announces: chassis x sensors each, all at one rate.
struct Layout {
    int chassis = 1;
    int sensorsPerChassis = 8;
    double rate = 1000.0;

    std::set<uint32_t> Streams() const
    {
        std::set<uint32_t> streams;
        for (int c = 0; c < chassis; ++c) {
            for (int s = 0; s < sensorsPerChassis; ++s) {
                streams.insert(StreamOf(26, static_cast<uint32_t>(s)) | static_cast<uint32_t>(c));
            }
        }
        return streams;
    }
    uint64_t Ticks() const { return static_cast<uint64_t>(std::llround(kTicksPerSecond / rate)); }
};

// The chassis clock: restarted at 0 with each connection, or continuing with the wall clock from
// the first data link of any chassis sharing the epoch.
struct ChassisClock {
    bool continues = false;
    std::optional<std::chrono::steady_clock::time_point> epoch;
};

// Streams the bz values of SteadyStreamBehaviour for every sensor of every chassis, one packet
// per chassis and sample, after the configuration a chassis reports when a client connects.
class RestartingChassis : public SorvaneSim::ChassisBehaviour {
public:
    RestartingChassis(Layout layout, double announcedRate, std::shared_ptr<ChassisClock> clock)
        : m_layout(layout), m_announcedRate(announcedRate), m_clock(std::move(clock)),
          m_values(static_cast<size_t>(layout.sensorsPerChassis))
    {
    }

    void OnClientConnected(SorvaneSim::ChassisOutbox& outbox) override
    {
        ProtocolPacket packet;
        StatusPacket* status = packet.mutable_status_message();
        status->set_hostname("restarting");
        for (int c = 0; c < m_layout.chassis; ++c) {
            ChassisConfig* chassis = status->add_chassis_config();
            chassis->set_chassis_num(static_cast<uint32_t>(c));
            chassis->set_serial_number(0x7100 + static_cast<uint64_t>(c));
            for (int card = 0; card * 4 < m_layout.sensorsPerChassis; ++card) {
                AddSlot(*chassis, static_cast<uint32_t>(card + 1), SlotConfig::SLOT_TYPE_SENSOR_CARD);
            }
            for (int s = 0; s < m_layout.sensorsPerChassis; ++s) {
                SensorConfig* sensor = status->add_sensor_config();
                sensor->set_sensor_id(static_cast<uint32_t>(c) << 16 | static_cast<uint32_t>(s / 4) << 8 |
                                      static_cast<uint32_t>(s % 4));
                sensor->set_status(SensorConfig::SENSOR_STATUS_READY);
                sensor->set_status_val(SensorConfig::SENSOR_STATUS_READY);
                sensor->set_serial_number(0x1000 + static_cast<uint64_t>(c * 64 + s));
            }
        }
        for (uint32_t id : m_layout.Streams()) {
            AddActiveChannel(*status->mutable_channel_config(), id, m_announcedRate);
        }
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
        const uint64_t tick = timestamp + m_offset;
        for (size_t s = 0; s < m_values.size(); ++s) {
            m_values[s] = SorvaneSim::SteadyStreamBehaviour::ValueAt(tick, static_cast<int>(s));
        }
        const uint64_t mask = (uint64_t{1} << m_layout.sensorsPerChassis) - 1;
        for (int c = 0; c < m_layout.chassis; ++c) {
            m_builder.Reset(static_cast<uint8_t>(c), tick);
            m_builder.AddSensorRecord(StreamTypeBz, mask, m_values);
            const std::vector<uint8_t>& bytes = m_builder.Build();
            outbox.SendData(bytes.data(), bytes.size());
        }
    }

private:
    Layout m_layout;
    double m_announcedRate;
    std::shared_ptr<ChassisClock> m_clock;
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
            ++added;
        });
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
        Change([&] { ++disconnects; });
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
    int added = 0;
    int removed = 0;
    bool recording = false;
    bool recordAgain = true;
    uint64_t recordedSamples = 0;
    std::vector<std::pair<std::string, RecordingCompleteStatus>> completions;
    int disconnects = 0;

private:
    SorvaneSystemImpl& m_system;
    std::string m_directory;
    int m_started = 0;
};

// What MNE-Python reads of each file: rate, samples, NaN count (but in the last sample: the link may
// end between the packets of two chassis, and a packet never received is NaN), rows all zero, the
// data-skip annotations and the values of one channel (NaN as 1e300, which JSON cannot hold).
nlohmann::json ReadWithMne(const std::vector<std::string>& files, const std::string& channel,
                           const std::string& workDir)
{
    const std::string script = workDir + "/read.py";
    std::ofstream(script)
        << "import sys, json, numpy as np, mne\n"
           "out = []\n"
           "for path in sys.argv[2:]:\n"
           "    raw = mne.io.read_raw_fif(path, preload=True, verbose='error')\n"
           "    data = raw.get_data()\n"
           "    out.append({'sfreq': float(raw.info['sfreq']), 'n_times': int(raw.n_times),\n"
           "        'ch_names': raw.ch_names, 'nan': int(np.isnan(data[:, :-1]).sum()),\n"
           "        'zero_rows': int((np.abs(data).max(axis=1) == 0).sum()),\n"
           "        'skips': [float(a['duration']) for a in raw.annotations\n"
           "                  if a['description'] == 'BAD_ACQ_SKIP'],\n"
           "        'values': np.nan_to_num(data[raw.ch_names.index(sys.argv[1])], nan=1e300).tolist()})\n"
           "print(json.dumps(out))\n";
    std::string command = "/usr/bin/python3 " + script + " " + channel;
    for (const std::string& file : files) command += " " + file;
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
};

TEST(Reconnect, TheChannelsFollowTheNewConnectionAndEveryFileHoldsOneTrueRateAndTimeAxis)
{
    const ReconnectCase cases[] = {
        {"2 x 16 then 1 x 8, clock continuing", {2, 16, 1000}, {1, 8, 1000}, true, false},
        {"1 x 8 then 2 x 16", {1, 8, 1000}, {2, 16, 1000}, false, false},
        {"1000 Hz then 5000 Hz", {1, 8, 1000}, {1, 8, 5000}, false, false},
        {"the same, clock restarted", {1, 8, 1000}, {1, 8, 1000}, false, false},
        {"the same, clock continuing", {1, 8, 1000}, {1, 8, 1000}, true, true},
    };
    TemporaryHome home;
    struct Made {
        std::string name;
        std::vector<std::pair<std::string, double>> files;  // path, rate it must hold
        bool goesOn;
    };
    std::vector<Made> made;
    int index = 0;
    // One case; a fatal failure ends only its own case.
    auto reconnect = [&](const ReconnectCase& run) {
        LogCapture logs;
        auto clock = std::make_shared<ChassisClock>();
        clock->continues = run.clockContinues;
        auto simulatorFor = [&](const Layout& layout, const std::string& address) {
            SorvaneSim::SimulatorConfig config = SorvaneTest::TrustedSimulatorConfig();
            config.sampleRateHz = layout.rate;
            config.address = address;
            return std::make_unique<SorvaneSim::ChassisSimulator>(
                config, std::make_unique<RestartingChassis>(layout, layout.rate, clock));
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
        if (run.before.Streams() == run.after.Streams() && run.before.rate == run.after.rate) {
            EXPECT_EQ(application.added, 0);
            EXPECT_EQ(application.removed, 0);
        }
        // So does the model: its chassis and sensors.
        EXPECT_EQ(system->GetSorvaneModel()->chassis.size(), static_cast<size_t>(run.after.chassis));
        EXPECT_EQ(system->GetSensorConfig().size(),
                  static_cast<size_t>(run.after.chassis * run.after.sensorsPerChassis));
        // Each recording reported once.
        EXPECT_EQ(application.completions.size(), recordings);
        for (const auto& [path, status] : application.completions) {
            EXPECT_EQ(status, RecordingCompleteStatus::Stopped) << path;
        }
        EXPECT_LE(logs.Count("Detected timestamp gap"), 40u);
        EXPECT_EQ(logs.Count("Failed to insert expected number of data samples"), 0u);

        // The files reported, each with the rate it must hold.
        Made entry{run.name, {}, run.recordingGoesOn};
        for (size_t i = 0; i < application.completions.size() && i < 2; ++i) {
            entry.files.emplace_back(application.completions[i].first, i == 0 ? run.before.rate : run.after.rate);
        }
        made.push_back(entry);
    };
    for (const ReconnectCase& run : cases) {
        SCOPED_TRACE(run.name);
        ++index;
        reconnect(run);
    }

    // Every file read back by MNE-Python and by our reader: one rate, the chassis clock's samples
    // one after the other, skips only where the recording went on across an outage.
    std::vector<std::string> paths;
    for (const Made& entry : made) {
        for (const auto& file : entry.files) paths.push_back(file.first);
    }
    const std::string channel = StreamIDBase::GetName(StreamOf(26, 0), 1);
    const nlohmann::json mne = ReadWithMne(paths, channel, home.Path().string());
    ASSERT_TRUE(mne.is_array() && mne.size() == paths.size()) << mne.dump().substr(0, 2000);
    size_t at = 0;
    for (const Made& entry : made) {
        SCOPED_TRACE(entry.name);
        for (const auto& [path, rate] : entry.files) {
            SCOPED_TRACE(path);
            const nlohmann::json& file = mne[at++];
            EXPECT_EQ(file["sfreq"].get<double>(), rate);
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
            const int32_t row = reader.getIndexForChannelName(QString::fromStdString(channel));
            ASSERT_GE(row, 0);
            std::vector<double> ours(static_cast<size_t>(data.cols()));
            for (Eigen::Index i = 0; i < data.cols(); ++i) ours[static_cast<size_t>(i)] = data(row, i);
            EXPECT_EQ(CheckTimeAxis(ours, rate, "our reader"), skipped);
        }
    }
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

}  // namespace
}  // namespace Sorvane::Test
