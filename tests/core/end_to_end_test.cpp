// End to end: a simulated chassis on loopback reports its configuration and streams every sensor
// over TLS; the system object turns the stream into blocks and, started from callbackDataReady, a
// recording that ends at its duration. MNE-Python reads the file back: every sample equals what the
// simulator sent times the calibration, none lost or repeated, and so does every block the
// application received.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "core/datapath_test_support.h"
#include "sorvane/link/tls_trust.h"
#include "sim/chassis_simulator.h"
#include "sim/steady_stream_behaviour.h"
#include "sim/test_certificates.h"

namespace Sorvane::Test {
namespace {

constexpr int kSensors = 8;                 // two sensor cards
constexpr const char* kAddress = "127.0.0.147";
constexpr uint64_t kTicksPerSample = 125;  // 1000 Hz

// The simulator's steady stream of bz values, preceded by the configuration a chassis reports
// when a client connects.
class ConfiguredChassis : public SorvaneSim::SteadyStreamBehaviour {
public:
    ConfiguredChassis() : SteadyStreamBehaviour(kSensors) {}

    void OnClientConnected(SorvaneSim::ChassisOutbox& outbox) override {
        ProtocolPacket packet;
        StatusPacket* status = packet.mutable_status_message();
        status->set_hostname("simulated");
        ChassisConfig* chassis = status->add_chassis_config();
        chassis->set_chassis_num(0);
        chassis->set_serial_number(0x5151);
        AddSlot(*chassis, 1, SlotConfig::SLOT_TYPE_SENSOR_CARD);
        AddSlot(*chassis, 2, SlotConfig::SLOT_TYPE_SENSOR_CARD);
        for (uint32_t socket = 0; socket < kSensors; ++socket) {
            SensorConfig* sensor = status->add_sensor_config();
            sensor->set_sensor_id((socket / 4) << 8 | socket % 4);
            sensor->set_status(SensorConfig::SENSOR_STATUS_READY);
            sensor->set_status_val(SensorConfig::SENSOR_STATUS_READY);
            sensor->set_serial_number(0x1000 + socket);
            AddActiveChannel(*status->mutable_channel_config(), StreamOf(26, socket), 1000.0);
        }
        outbox.SendStatus(packet.SerializeAsString());
    }
};

// Starts a recording with the first block that carries every sensor and waits for its end.
class Application : public CallbackHandler {
public:
    explicit Application(SorvaneSystemImpl& system, RecordingParams params)
        : m_system(system), m_params(std::move(params)) {}

    void callbackDataReady(const SampleBlock& block) override {
        if (block.channels.size() != kSensors) return;
        for (const ChannelSamples& row : block.channels) {
            received[row.streamId].insert(received[row.streamId].end(), row.samples.begin(), row.samples.end());
        }
        if (!m_started) {
            m_started = true;
            startedFromCallback = m_system.StartRecording(m_params, {});
        }
    }

    void callbackRecordingComplete(std::string filePath, RecordingCompleteStatus status) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        completions.emplace_back(filePath, status);
        m_done.notify_all();
    }

    bool WaitForCompletion(std::chrono::seconds timeout) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_done.wait_for(lock, timeout, [this] { return !completions.empty(); });
    }

    // Written on the connection thread; read after Disconnect.
    std::map<uint32_t, std::vector<double>> received;
    bool startedFromCallback = false;
    std::vector<std::pair<std::string, RecordingCompleteStatus>> completions;

private:
    SorvaneSystemImpl& m_system;
    RecordingParams m_params;
    bool m_started = false;
    std::mutex m_mutex;
    std::condition_variable m_done;
};

// Reads every channel of a FIFF file with MNE-Python: name -> values in physical units.
std::map<std::string, std::vector<double>> ReadWithMne(const std::string& file, const std::string& workDir) {
    const std::string scriptPath = workDir + "/read.py";
    std::ofstream(scriptPath) << "import sys, mne\n"
                                 "raw = mne.io.read_raw_fif(sys.argv[1], preload=True, verbose='error')\n"
                                 "for name, row in zip(raw.ch_names, raw.get_data()):\n"
                                 "    print(name, ' '.join(repr(float(v)) for v in row))\n";
    const std::string command = "/usr/bin/python3 " + scriptPath + " " + file + " 2>&1";
    std::map<std::string, std::vector<double>> rows;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return rows;
    std::string output;
    char chunk[65536];
    for (size_t n; (n = fread(chunk, 1, sizeof(chunk), pipe)) > 0;) output.append(chunk, n);
    if (pclose(pipe) != 0) {
        ADD_FAILURE() << output;
        return rows;
    }
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        for (double v; fields >> v;) rows[name].push_back(v);
    }
    return rows;
}

// The index k of the sample at timestamp k * 125 whose value on `socket` is `value`, searching the
// first few minutes of the stream; -1 when none matches.
int64_t SampleIndexOf(double value, int socket, double scale) {
    for (int64_t k = 0; k < 2'000'000; ++k) {
        if (scale * SorvaneSim::SteadyStreamBehaviour::ValueAt(static_cast<uint64_t>(k) * kTicksPerSample, socket) == value) {
            return k;
        }
    }
    return -1;
}

TEST(EndToEnd, ARecordingOfASimulatedChassisHoldsEverySampleItSent) {
    TemporaryHome home;
    const SorvaneSim::TestCertificates& certificates = SorvaneSim::TestCertificates::Shared();
    ASSERT_FALSE(certificates.caCertPem.empty());
    SetPinnedCaCertificate(certificates.caCertPem);

    SorvaneSim::SimulatorConfig config;
    config.address = kAddress;
    config.serverCertPem = certificates.serverCertPem;
    config.serverKeyPem = certificates.serverKeyPem;
    config.sampleRateHz = 0;  // as fast as the client takes them; timestamps still step by 125
    SorvaneSim::ChassisSimulator simulator(config, std::make_unique<ConfiguredChassis>());
    ASSERT_TRUE(simulator.Start());

    auto system = std::make_shared<SorvaneSystemImpl>(kAddress);
    RecordingParams params;
    params.outputDir = home.Path().string() + "/recordings";
    params.fileStem = "e2e";
    params.durationSeconds = 2;
    Application application(*system, params);
    system->RegisterCallbacks(&application);
    ASSERT_TRUE(system->Connect());
    const bool completed = application.WaitForCompletion(std::chrono::seconds(60));
    system->Disconnect();
    system->RegisterCallbacks(nullptr);
    simulator.Stop();
    ASSERT_TRUE(completed) << "the recording did not end";

    EXPECT_TRUE(application.startedFromCallback);
    ASSERT_EQ(application.completions.size(), 1u);
    EXPECT_EQ(application.completions[0].second, RecordingCompleteStatus::DurationReached);

    // What the application received: consecutive samples of the simulator, calibrated.
    const double factor = DataParser::m_calibrationMap.at(26);
    ASSERT_EQ(application.received.size(), static_cast<size_t>(kSensors));
    for (const auto& [id, values] : application.received) {
        const int socket = static_cast<int>(id >> 16);
        ASSERT_GE(values.size(), 2000u);
        const int64_t first = SampleIndexOf(values[0], socket, factor);
        ASSERT_GE(first, 0) << "socket " << socket;
        for (size_t i = 0; i < values.size(); ++i) {
            const uint64_t timestamp = static_cast<uint64_t>(first + static_cast<int64_t>(i)) * kTicksPerSample;
            ASSERT_EQ(values[i], factor * SorvaneSim::SteadyStreamBehaviour::ValueAt(timestamp, socket))
                << "socket " << socket << " sample " << i;
        }
    }

    // The file: 2 s of every sensor, stored as single precision raw values with the calibration.
    const auto file = ReadWithMne(application.completions[0].first, home.Path().string());
    ASSERT_EQ(file.size(), static_cast<size_t>(kSensors));
    const double storedFactor = static_cast<double>(static_cast<float>(factor));
    for (int socket = 0; socket < kSensors; ++socket) {
        const std::string name = StreamIDBase::GetName(StreamOf(26, static_cast<uint32_t>(socket)), socket + 1);
        ASSERT_EQ(file.count(name), 1u) << name;
        const std::vector<double>& values = file.at(name);
        ASSERT_EQ(values.size(), 2000u) << name;
        auto stored = [&](uint64_t k) {
            const int32_t raw = SorvaneSim::SteadyStreamBehaviour::ValueAt(k * kTicksPerSample, socket);
            return static_cast<double>(static_cast<float>(raw)) * storedFactor;
        };
        int64_t first = -1;
        for (int64_t k = 0; k < 2'000'000 && first < 0; ++k) {
            if (stored(static_cast<uint64_t>(k)) == values[0]) first = k;
        }
        ASSERT_GE(first, 0) << name;
        for (size_t i = 0; i < values.size(); ++i) {
            ASSERT_NEAR(values[i], stored(static_cast<uint64_t>(first) + i), std::abs(values[i]) * 1e-12)
                << name << " sample " << i;
        }
    }
}

}  // namespace
}  // namespace Sorvane::Test
