// End to end: a simulated chassis on loopback reports its configuration and streams every sensor
// over TLS; the system object turns the stream into blocks and, started from callbackDataReady, a
// recording that ends at its duration. MNE-Python reads the file back: every sample equals what the
// simulator sent times the calibration, none lost or repeated, and so does every block the
// application received.

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <QProcess>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/own_loopback.h"
#include "core/datapath_test_support.h"
#include "sim/chassis_simulator.h"
#include "sim/steady_stream_behaviour.h"
#include "sim/test_certificates.h"
#include "sorvane/link/tls_trust.h"
#include "sorvane/recording/bids_writer.h"
#include "sorvane/recording/fiff_reader.h"

namespace Sorvane::Test {
namespace {

constexpr int kSensors = 8;                // two sensor cards
constexpr uint64_t kTicksPerSample = 125;  // 1000 Hz

// The simulator's steady stream of bz values, preceded by the configuration a chassis reports
// when a client connects.
class ConfiguredChassis : public SorvaneSim::SteadyStreamBehaviour {
public:
    // While `*paused` is set the chassis sends no data, as one whose streams were turned off.
    explicit ConfiguredChassis(std::shared_ptr<std::atomic<bool>> paused = nullptr)
        : SteadyStreamBehaviour(kSensors), m_paused(std::move(paused))
    {
    }

    void OnSample(uint64_t timestamp, SorvaneSim::ChassisOutbox& outbox) override
    {
        if (!m_paused || !*m_paused) SteadyStreamBehaviour::OnSample(timestamp, outbox);
    }

    void OnClientConnected(SorvaneSim::ChassisOutbox& outbox) override
    {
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

private:
    std::shared_ptr<std::atomic<bool>> m_paused;
};

// Starts a recording with the first block that carries every sensor and waits for its end.
class Application : public CallbackHandler {
public:
    explicit Application(SorvaneSystemImpl& system, RecordingParams params)
        : m_system(system), m_params(std::move(params))
    {
    }

    void callbackDataReady(const SampleBlock& block) override
    {
        if (block.channels.size() != kSensors) return;
        ++blocks;
        for (const ChannelSamples& row : block.channels) {
            received[row.streamId].insert(received[row.streamId].end(), row.samples.begin(), row.samples.end());
        }
        if (!m_started) {
            m_started = true;
            startedFromCallback = m_system.StartRecording(m_params, {});
        }
        // A recording stopped before its first sample: started and stopped between two blocks.
        if (m_startAndStop.exchange(false)) {
            std::string path;
            emptyRecordingStarted = m_system.StartRecording(m_emptyParams, {}) && m_system.StopRecording(path);
        }
        if (onBlock) onBlock();
    }

    // The next block starts a recording of `params` and stops it at once.
    void StartAndStop(RecordingParams params)
    {
        m_emptyParams = std::move(params);
        m_startAndStop = true;  // after the parameters: the connection thread reads them next
    }

    void callbackRecordingComplete(std::string filePath, RecordingCompleteStatus status) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        completions.emplace_back(filePath, status);
        m_done.notify_all();
    }

    bool WaitForCompletion(std::chrono::seconds timeout, size_t count = 1)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_done.wait_for(lock, timeout, [&] { return completions.size() >= count; });
    }

    size_t CompletionCount()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return completions.size();
    }

    void callbackChassisDisconnected(ChassisDisconnectReason) override
    {
        if (onDisconnected) onDisconnected();
    }

    // Written on the connection thread; read after Disconnect.
    std::map<uint32_t, std::vector<double>> received;
    bool startedFromCallback = false;
    std::atomic<bool> emptyRecordingStarted{false};
    std::vector<std::pair<std::string, RecordingCompleteStatus>> completions;
    std::atomic<size_t> blocks{0};         // of every sensor
    std::function<void()> onDisconnected;  // set before Connect
    std::function<void()> onBlock;         // set before Connect; after each block of every sensor

private:
    SorvaneSystemImpl& m_system;
    RecordingParams m_params;
    bool m_started = false;
    RecordingParams m_emptyParams;
    std::atomic<bool> m_startAndStop{false};
    std::mutex m_mutex;
    std::condition_variable m_done;
};

// Polls `condition` until it holds, 60 s at most; its last result.
bool WaitFor(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Reads every channel of a FIFF file with MNE-Python: name -> values in physical units.
std::map<std::string, std::vector<double>> ReadWithMne(const std::string& file, const std::string& workDir)
{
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
int64_t SampleIndexOf(double value, int socket, double scale)
{
    for (int64_t k = 0; k < 2'000'000; ++k) {
        if (scale * SorvaneSim::SteadyStreamBehaviour::ValueAt(static_cast<uint64_t>(k) * kTicksPerSample, socket) ==
            value) {
            return k;
        }
    }
    return -1;
}

TEST(EndToEnd, ARecordingOfASimulatedChassisHoldsEverySampleItSent)
{
    TemporaryHome home;
    const SorvaneSim::TestCertificates& certificates = SorvaneSim::TestCertificates::Shared();
    ASSERT_FALSE(certificates.caCertPem.empty());
    SetPinnedCaCertificate(certificates.caCertPem);

    SorvaneSim::SimulatorConfig config;
    config.serverCertPem = certificates.serverCertPem;
    config.serverKeyPem = certificates.serverKeyPem;
    config.sampleRateHz = 0;  // as fast as the client takes them; timestamps still step by 125
    std::string address;
    const auto simulator = SorvaneTest::StartSimulatorOnOwnAddress(
        config, 35, 1, address, [] { return std::make_unique<ConfiguredChassis>(); });
    ASSERT_NE(simulator, nullptr);

    auto system = std::make_shared<SorvaneSystemImpl>(address);
    RecordingParams params;
    params.outputDir = home.Path().string() + "/recordings";
    params.fileStem = "e2e";
    params.durationSeconds = 2;
    Application application(*system, params);
    system->RegisterCallbacks(&application);
    ASSERT_TRUE(system->Connect());
    bool completed = application.WaitForCompletion(std::chrono::seconds(60));
    // Blocks keep flowing after the end: the recording is still reported once.
    const size_t blocksAtEnd = application.blocks;
    completed = completed && WaitFor([&] { return application.blocks >= blocksAtEnd + 20; });
    system->Disconnect();
    system->RegisterCallbacks(nullptr);
    simulator->Stop();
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

// The BIDS validator that scripts/install-deps.sh installs into the project's .cache.
std::string BidsValidator()
{
    const char* source = std::getenv("SORVANE_SOURCE_DIR");
    return std::string(source != nullptr ? source : ".") +
           "/.cache/bids-validator-1.15.0/node_modules/.bin/bids-validator";
}

// Runs a program to its end (at most `seconds`); its standard output, empty when it failed.
std::string RunProgram(const QString& program, const QStringList& arguments, int seconds, bool& ok)
{
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, arguments);
    ok = process.waitForFinished(seconds * 1000) && process.exitStatus() == QProcess::NormalExit;
    if (!ok) {
        process.kill();
        process.waitForFinished();
        ADD_FAILURE() << program.toStdString() << " did not finish: " << process.readAllStandardError().toStdString();
    }
    return process.readAllStandardOutput().toStdString();
}

// A dataset of three recordings made through the system object (two runs of one subject, one of a
// second subject in a session with an acquisition label) passes the BIDS validator, and MNE-Python
// reads each data file with the channels, rate and samples that its sidecars announce. What the
// lab curated by hand stays across the recordings, and a recording stopped before its first
// sample leaves nothing the validator or a pipeline would meet.
TEST(EndToEnd, RecordingsIntoABidsDatasetPassTheValidator)
{
    const std::string validator = BidsValidator();
    if (access(validator.c_str(), X_OK) != 0) {
        if (std::getenv("CI") != nullptr)
            FAIL() << "no BIDS validator at " << validator << "; run scripts/install-deps.sh";
        GTEST_SKIP() << "no BIDS validator at " << validator << "; scripts/install-deps.sh installs it";
    }
    TemporaryHome home;
    const std::string root = home.Path().string() + "/dataset";
    BidsDatasetDescription description;
    description.name = "Simulated OPM recordings";
    description.authors = {"A. Engineer", "B. Scientist"};
    ASSERT_TRUE(BidsWriter::EnsureDataset(root, description));
    const std::string curatedDescription =
        "{\"Authors\": [\"A. Lab\", \"B. Lab\"], \"BIDSVersion\": \"1.10.0\", \"DatasetType\": \"raw\", "
        "\"Keywords\": [\"opm\"], \"License\": \"CC-BY-4.0\", \"Name\": \"Curated\"}";
    std::ofstream(root + "/dataset_description.json") << curatedDescription;
    std::ofstream(root + "/participants.tsv") << "participant_id\tage\tsex\thand\nsub-01\t34\tF\tR\n";

    const SorvaneSim::TestCertificates& certificates = SorvaneSim::TestCertificates::Shared();
    SetPinnedCaCertificate(certificates.caCertPem);
    SorvaneSim::SimulatorConfig config;
    config.serverCertPem = certificates.serverCertPem;
    config.serverKeyPem = certificates.serverKeyPem;
    config.sampleRateHz = 0;
    std::string address;
    const auto simulator = SorvaneTest::StartSimulatorOnOwnAddress(
        config, 35, 2, address, [] { return std::make_unique<ConfiguredChassis>(); });
    ASSERT_NE(simulator, nullptr);

    auto recording = [&](const char* sub, const char* ses, const char* acq = "") {
        RecordingParams params;
        params.bids = true;
        params.bidsRoot = root;
        params.bidsEntities.sub = sub;
        params.bidsEntities.ses = ses;
        params.bidsEntities.task = "rest";
        params.bidsEntities.acq = acq;
        params.durationSeconds = 1;
        params.writeChannelsFile = true;
        params.powerLineFrequency = 50;
        if (std::string(sub) != "01") params.participantAge = "30";  // sub-01's values are the lab's
        return params;
    };
    auto system = std::make_shared<SorvaneSystemImpl>(address);
    Application application(*system, recording("01", ""));  // started by the first block
    system->RegisterCallbacks(&application);
    ASSERT_TRUE(system->Connect());
    bool completed = application.WaitForCompletion(std::chrono::seconds(60), 1);
    // An application preparing the dataset before each recording, with a name only.
    BidsDatasetDescription nameOnly;
    nameOnly.name = "Simulated OPM recordings";
    EXPECT_TRUE(BidsWriter::EnsureDataset(root, nameOnly));
    // Each later recording starts once the previous one has been released.
    completed = completed && system->StartRecording(recording("01", ""), {}) &&
                application.WaitForCompletion(std::chrono::seconds(60), 2);
    completed = completed && system->StartRecording(recording("02", "a", "fast"), {}) &&
                application.WaitForCompletion(std::chrono::seconds(60), 3);
    application.StartAndStop(recording("03", ""));
    completed = completed && application.WaitForCompletion(std::chrono::seconds(60), 4);
    system->Disconnect();
    system->RegisterCallbacks(nullptr);
    simulator->Stop();
    ASSERT_TRUE(completed) << application.completions.size() << " recording(s) ended";

    const std::vector<std::string> expected = {
        root + "/sub-01/meg/sub-01_task-rest_run-01_meg.fif", root + "/sub-01/meg/sub-01_task-rest_run-02_meg.fif",
        root + "/sub-02/ses-a/meg/sub-02_ses-a_task-rest_acq-fast_run-01_meg.fif"};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(application.completions[i].first, expected[i]);
        EXPECT_EQ(application.completions[i].second, RecordingCompleteStatus::DurationReached);
    }
    EXPECT_TRUE(application.emptyRecordingStarted);
    EXPECT_EQ(application.completions[3].first, root + "/sub-03/meg/sub-03_task-rest_run-01_meg.fif");
    EXPECT_EQ(application.completions[3].second, RecordingCompleteStatus::Stopped);
    EXPECT_FALSE(std::filesystem::exists(root + "/sub-03"));

    // The lab's description and participant values, the other participant's given ones.
    auto readText = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    nlohmann::json keptDescription = nlohmann::json::parse(curatedDescription);
    keptDescription["Name"] = nameOnly.name;  // given, so it replaces; what was not given stays
    EXPECT_EQ(nlohmann::json::parse(readText(root + "/dataset_description.json")), keptDescription);
    EXPECT_EQ(readText(root + "/participants.tsv"),
              "participant_id\tage\tsex\thand\nsub-01\t34\tF\tR\nsub-02\t30\tn/a\tn/a\n");

    // The validator reads no network; as root it runs where there is none to read.
    QStringList command = {QString::fromStdString(validator), "--json", QString::fromStdString(root)};
    QString program = "unshare";
    if (geteuid() == 0) {
        command.prepend("-n");
    } else {
        program = command.takeFirst();
    }
    bool ran = false;
    const std::string report = RunProgram(program, command, 120, ran);
    ASSERT_TRUE(ran);
    const nlohmann::json result = nlohmann::json::parse(report, nullptr, false);
    ASSERT_TRUE(result.is_object()) << report;
    for (const nlohmann::json& issue : result["issues"]["errors"]) {
        ADD_FAILURE() << "validator error " << issue.value("key", "") << ": " << issue.value("reason", "") << "\n"
                      << issue.dump().substr(0, 2000);
    }
    for (const nlohmann::json& issue : result["issues"]["warnings"]) {
        std::cout << "validator warning " << issue.value("key", "") << ": " << issue.value("reason", "") << "\n";
    }

    // MNE-Python reads every data file with what its sidecars say.
    const QString reader = QString::fromLocal8Bit(qgetenv("SORVANE_SOURCE_DIR")) + "/tests/recording/read_fif.py";
    for (const std::string& fif : expected) {
        SCOPED_TRACE(fif);
        const std::string base = fif.substr(0, fif.size() - std::string("_meg.fif").size());
        std::ifstream sidecarFile(base + "_meg.json");
        const nlohmann::json sidecar = nlohmann::json::parse(sidecarFile, nullptr, false);
        ASSERT_TRUE(sidecar.is_object());
        const std::string out = home.Path().string() + "/mne.json";
        RunProgram("/usr/bin/python3", {reader, QString::fromStdString(fif), QString::fromStdString(out)}, 120, ran);
        std::ifstream mneFile(out);
        const nlohmann::json mne = nlohmann::json::parse(mneFile, nullptr, false);
        ASSERT_TRUE(mne.is_object());
        EXPECT_EQ(mne["ch_names"].size(), sidecar["MEGChannelCount"].get<size_t>());
        EXPECT_EQ(mne["ch_names"].size(), static_cast<size_t>(kSensors));
        EXPECT_EQ(mne["sfreq"].get<double>(), sidecar["SamplingFrequency"].get<double>());
        EXPECT_EQ(mne["sfreq"].get<double>(), 1000.0);
        for (const nlohmann::json& row : mne["data"]) {
            EXPECT_EQ(row.size(), static_cast<size_t>(sidecar["RecordingDuration"].get<double>() * 1000.0));
            EXPECT_EQ(row.size(), 1000u);
        }
    }
}

// The end of a recording reaches the application once the writer has finished the file, whether
// or not another block follows: after Disconnect, and while the chassis sends nothing. The
// recordings' writers wait at each write while the test holds the gate closed, as a disk that
// stalls.
class RecordingEndTest : public ::testing::Test {
protected:
    void SetUp() override { SetPinnedCaCertificate(SorvaneSim::TestCertificates::Shared().caCertPem); }
    void TearDown() override { End(); }

    // A chassis at 1000 Hz and a system whose application starts a recording with its first
    // block; false when either could not be set up. On address `index` of the program's own.
    bool Connect(int index)
    {
        const SorvaneSim::TestCertificates& certificates = SorvaneSim::TestCertificates::Shared();
        SorvaneSim::SimulatorConfig config;
        config.serverCertPem = certificates.serverCertPem;
        config.serverKeyPem = certificates.serverKeyPem;
        std::string address;
        simulator = SorvaneTest::StartSimulatorOnOwnAddress(
            config, 35, index, address, [this] { return std::make_unique<ConfiguredChassis>(paused); });
        if (!simulator) return false;
        system = std::make_shared<SorvaneSystemImpl>(address);
        // The hook's promise goes with the system object's members, after its destructor has made
        // its last callback.
        auto gone = std::make_shared<std::promise<void>>();
        systemGone = gone->get_future().share();
        Access::PrepareRecorders(*system, [this, gone](FifRecorder& recorder) {
            recorder.SetWriterHooksForTesting([this] { WaitAtGate(); }, std::chrono::seconds(60));
        });
        application = std::make_unique<Application>(*system, Params("first-" + std::to_string(index)));
        Application* const app = application.get();
        application->onDisconnected = [this, app] {
            completionsAtDisconnect = app->CompletionCount();
            if (openGateOnDisconnect) SetGate(true);
        };
        SorvaneSystemImpl* const raw = system.get();
        application->onBlock = [this, raw] {
            if (releaseInCallback.exchange(false)) {
                releasedOnThread = static_cast<pid_t>(syscall(SYS_gettid));
                handedOver.reset();
            }
            if (stopInCallback.exchange(false)) raw->StopRecording(stoppedInCallback);
            if (disconnectInCallback.exchange(false)) {
                raw->Disconnect();
                disconnectAsked = true;
            }
        };
        system->RegisterCallbacks(application.get());
        return system->Connect();
    }

    // Releases what Connect made; the gate is open afterwards.
    void End()
    {
        SetGate(true);  // a writer still held would hold the recorder's release
        if (releaseInCallback.exchange(false)) handedOver.reset();  // no callback took it
        if (system) {
            system->Disconnect();
            system->RegisterCallbacks(nullptr);
        }
        system.reset();
        if (simulator) simulator->Stop();
        simulator.reset();
        application.reset();
        *paused = false;
        openGateOnDisconnect = false;
        stopInCallback = false;
        disconnectInCallback = false;
        disconnectAsked = false;
        completionsAtDisconnect = SIZE_MAX;
    }

    RecordingParams Params(const std::string& stem) const
    {
        RecordingParams params;
        params.outputDir = home.Path().string() + "/recordings";
        params.fileStem = stem;
        return params;
    }

    // The recording has taken a few blocks.
    bool RecordingRuns()
    {
        return WaitFor([&] { return application->blocks >= 5; });
    }

    void SetGate(bool open)
    {
        {
            std::lock_guard<std::mutex> lock(m_gateMutex);
            m_gateOpen = open;
        }
        m_gateChanged.notify_all();
    }

    TemporaryHome home;
    std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> openGateOnDisconnect{false};  // at callbackChassisDisconnected
    std::unique_ptr<SorvaneSim::ChassisSimulator> simulator;
    std::shared_ptr<SorvaneSystemImpl> system;
    std::unique_ptr<Application> application;
    std::shared_future<void> systemGone;  // ready once the system object's members are gone
    // What the next block does on the connection thread: releases handedOver (the last reference
    // to the system object), stops the recording (its file into stoppedInCallback), calls
    // Disconnect (then sets disconnectAsked), in this order.
    std::shared_ptr<SorvaneSystemImpl> handedOver;
    std::atomic<bool> releaseInCallback{false};
    std::atomic<pid_t> releasedOnThread{0};
    std::atomic<bool> stopInCallback{false};
    std::string stoppedInCallback;
    std::atomic<bool> disconnectInCallback{false};
    std::atomic<bool> disconnectAsked{false};
    // The completions reported when callbackChassisDisconnected came.
    std::atomic<size_t> completionsAtDisconnect{SIZE_MAX};

private:
    void WaitAtGate()
    {
        std::unique_lock<std::mutex> lock(m_gateMutex);
        // Bounded, so that a failing test cannot hang.
        m_gateChanged.wait_for(lock, std::chrono::seconds(120), [&] { return m_gateOpen; });
    }

    std::mutex m_gateMutex;
    std::condition_variable m_gateChanged;
    bool m_gateOpen = true;
};

// StopRecording and Disconnect at once: the completion comes before Disconnect returns, also when
// the writer finishes only after the link has ended, so that no block can follow.
TEST_F(RecordingEndTest, StopThenDisconnectReportsTheRecordingOnceBeforeDisconnectReturns)
{
    const struct {
        const char* name;
        int index;
        bool writerHeldUntilTheLinkEnds;
    } cases[] = {{"a writer that finishes at once", 3, false}, {"a writer that finishes after the link", 4, true}};
    for (const auto& run : cases) {
        SCOPED_TRACE(run.name);
        End();
        SetGate(!run.writerHeldUntilTheLinkEnds);
        openGateOnDisconnect = run.writerHeldUntilTheLinkEnds;
        ASSERT_TRUE(Connect(run.index));
        ASSERT_TRUE(RecordingRuns());
        std::string path;
        ASSERT_TRUE(system->StopRecording(path));
        system->Disconnect();

        ASSERT_EQ(application->CompletionCount(), 1u);
        EXPECT_EQ(application->completions[0].first, path);
        EXPECT_EQ(application->completions[0].second, RecordingCompleteStatus::Stopped);
        EXPECT_TRUE(std::filesystem::exists(path));
        EXPECT_FALSE(Access::RecorderHeld(*system));
    }
}

// A chassis whose streams stopped: the recording stopped while its writer is held is reported
// once the writer has finished, with no block after it, and the next recording starts.
TEST_F(RecordingEndTest, AStopWithoutALaterBlockIsReportedOnceTheWriterHasFinished)
{
    SetGate(false);
    ASSERT_TRUE(Connect(5));
    ASSERT_TRUE(RecordingRuns());
    *paused = true;
    // What was on its way has arrived once no block has come for a while.
    size_t blocks = application->blocks;
    auto quietSince = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor([&] {
        if (application->blocks != blocks) {
            blocks = application->blocks;
            quietSince = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - quietSince > std::chrono::milliseconds(500);
    }));

    std::string path;
    ASSERT_TRUE(system->StopRecording(path));
    {
        LogCapture logs;
        EXPECT_FALSE(system->StartRecording(Params("too early"), {}));
        EXPECT_EQ(logs.Count("Recording already active"), 1u);
    }
    EXPECT_EQ(application->CompletionCount(), 0u);
    SetGate(true);
    ASSERT_TRUE(application->WaitForCompletion(std::chrono::seconds(30)));
    EXPECT_EQ(application->blocks, blocks) << "a block came after the chassis had stopped";
    EXPECT_TRUE(WaitFor([&] { return !Access::RecorderHeld(*system); }));
    EXPECT_TRUE(system->StartRecording(Params("second"), {}));
    std::string second;
    EXPECT_TRUE(system->StopRecording(second));
    EXPECT_TRUE(application->WaitForCompletion(std::chrono::seconds(30), 2));
    system->Disconnect();

    ASSERT_EQ(application->CompletionCount(), 2u);
    EXPECT_EQ(application->completions[0].first, path);
    EXPECT_EQ(application->completions[0].second, RecordingCompleteStatus::Stopped);
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(application->completions[1].first, second);  // no samples: removed, as the header says
    EXPECT_FALSE(std::filesystem::exists(second));
}

// The system object released while it records: the recording ends with status Aborted and is
// reported once, when its writer has finished the file, whether the application lets go of the
// object on its own thread or in a callback on the connection thread (where the object goes once
// the callback has returned).
TEST_F(RecordingEndTest, ReleasingTheSystemWhileItRecordsReportsTheRecordingOnce)
{
    const struct {
        const char* name;
        int index;
        bool inCallback;
    } cases[] = {{"released on an application thread", 6, false}, {"released in a callback", 7, true}};
    for (const auto& run : cases) {
        SCOPED_TRACE(run.name);
        End();
        ASSERT_TRUE(Connect(run.index));
        ASSERT_TRUE(RecordingRuns());
        const std::shared_future<void> gone = systemGone;
        const size_t blocks = application->blocks;  // each after the first is in the file
        if (run.inCallback) {
            handedOver = std::move(system);
            releaseInCallback = true;  // after the hand-over: the connection thread reads it next
        } else {
            system.reset();
        }
        ASSERT_EQ(gone.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        if (run.inCallback) {
            // The connection thread ends by itself once it has destroyed the object.
            const std::string task = "/proc/self/task/" + std::to_string(releasedOnThread.load());
            EXPECT_TRUE(WaitFor([&] { return !std::filesystem::exists(task); }));
        }

        ASSERT_EQ(application->CompletionCount(), 1u);
        const auto [path, status] = application->completions[0];
        EXPECT_EQ(status, RecordingCompleteStatus::Aborted);
        EXPECT_EQ(path, home.Path().string() + "/recordings/first-" + std::to_string(run.index) + "_raw.fif");
        FiffReader reader;
        ASSERT_TRUE(reader.loadFile(QString::fromStdString(path))) << reader.errorString().toStdString();
        EXPECT_EQ(reader.channelNames().size(), kSensors);
        Eigen::MatrixXd data;
        Eigen::MatrixXd times;
        ASSERT_TRUE(reader.getData(data, times, -1, -1));
        EXPECT_GE(static_cast<size_t>(data.cols()), (blocks - 1) * 100) << "blocks recorded before the release lack";
    }
}

// StopRecording, then Disconnect from a callback on the connection thread while the application
// holds the system object: the recording is reported once its writer has finished, before
// callbackChassisDisconnected, and once only.
TEST_F(RecordingEndTest, DisconnectFromACallbackAfterAStopReportsTheRecordingOnceItsWriterHasFinished)
{
    const struct {
        const char* name;
        int index;
        bool stopInTheCallback;  // else by the application before the block, its writer held until Disconnect
    } cases[] = {{"stopped in the same callback, a free writer", 8, true},
                 {"stopped before, the writer held until Disconnect was asked", 9, false}};
    for (const auto& run : cases) {
        SCOPED_TRACE(run.name);
        End();
        SetGate(run.stopInTheCallback);
        ASSERT_TRUE(Connect(run.index));
        ASSERT_TRUE(RecordingRuns());
        std::string path;
        if (run.stopInTheCallback) {
            stopInCallback = true;
        } else {
            ASSERT_TRUE(system->StopRecording(path));
        }
        disconnectInCallback = true;
        ASSERT_TRUE(WaitFor([&] { return disconnectAsked.load(); }));
        SetGate(true);
        // Seconds at most for a writer with a free disk; without the report it never comes while
        // the object is held.
        ASSERT_TRUE(application->WaitForCompletion(std::chrono::seconds(30))) << "no completion";
        ASSERT_TRUE(WaitFor([&] { return completionsAtDisconnect != SIZE_MAX; }));
        EXPECT_EQ(completionsAtDisconnect, 1u) << "reported after callbackChassisDisconnected";
        if (run.stopInTheCallback) path = stoppedInCallback;
        EXPECT_EQ(application->completions[0].first, path);
        EXPECT_EQ(application->completions[0].second, RecordingCompleteStatus::Stopped);
        EXPECT_TRUE(std::filesystem::exists(path));
        EXPECT_FALSE(Access::RecorderHeld(*system));
        system->Disconnect();
        system.reset();
        EXPECT_EQ(application->CompletionCount(), 1u);
    }
}

}  // namespace
}  // namespace Sorvane::Test
