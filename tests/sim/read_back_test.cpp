// An application's view of its own recordings: a simulated chassis streams over TLS on loopback,
// the system object records it with its channel table, and FiffReader reads the file back:
// serials, helmet positions, fields and coil geometry of every sensor as the system knew them,
// the samples as MNE-Python reads them, and the onsets of the simulator's digital and analog
// pulses as mne.find_events finds them. A recording stopped before its first block holds no
// samples, and the reader refuses it with a log record.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <QString>
#include <nlohmann/json.hpp>

#include "common/mne_reader_view.h"
#include "common/own_loopback.h"
#include "common/temp_home.h"
#include "sim/chassis_simulator.h"
#include "sim/simulated_chassis_behaviour.h"
#include "sim/test_certificates.h"
#include "sorvane/base/sorvane_utils.h"
#include "sorvane/core/sorvane_mgr.h"
#include "sorvane/link/tls_trust.h"
#include "sorvane/recording/fiff_reader.h"

namespace SorvaneTest {
namespace {

using namespace std::chrono_literals;
using Sorvane::RecordingCompleteStatus;
using Sorvane::SensorStatus;

constexpr const char* kAddress = "127.0.35.1";
constexpr int kSensors = 4;

class Application : public Sorvane::CallbackHandler {
public:
    void callbackSensorStatusChanged(int number, SensorStatus status) override
    {
        Change([&] { statuses[number] = status; });
    }
    void callbackAddChannel(Sorvane::StreamID stream) override
    {
        Change([&] { channels.push_back(stream.Value()); });
    }
    void callbackDataReady(const Sorvane::SampleBlock&) override
    {
        // A recording started and stopped before the next block reaches it holds no samples.
        if (startAndStop) {
            startAndStop = false;
            std::string path;
            const bool started = system->StartRecording(emptyParams, {});
            Change([&] { emptyRecordingStarted = started && system->StopRecording(path); });
        }
    }
    void callbackRecordingComplete(std::string filePath, RecordingCompleteStatus status) override
    {
        Change([&] { completions.emplace_back(filePath, status); });
    }

    bool WaitUntil(const std::function<bool()>& condition, std::chrono::seconds timeout = 60s)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, condition);
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::map<int, SensorStatus> statuses;
    std::vector<uint32_t> channels;
    std::vector<std::pair<std::string, RecordingCompleteStatus>> completions;
    bool emptyRecordingStarted = false;

    // Set before startAndStop; used on the connection thread only.
    Sorvane::SorvaneSystem* system = nullptr;
    Sorvane::RecordingParams emptyParams;
    std::atomic<bool> startAndStop{false};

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

// Keeps onsets at least `spacing` samples after the last kept one.
std::vector<uint32_t> Spaced(const std::vector<uint32_t>& onsets, uint32_t spacing)
{
    std::vector<uint32_t> kept;
    for (uint32_t onset : onsets) {
        if (kept.empty() || onset - kept.back() >= spacing) kept.push_back(onset);
    }
    return kept;
}

TEST(ReadBack, ARecordingOfTheSimulatedChassisReadsBackAsTheSystemKnewIt)
{
    TempHome home;
    ASSERT_FALSE(SorvaneSim::TestCertificates::Shared().caCertPem.empty());
    SorvaneSim::SimulatorConfig config = SorvaneTest::TrustedSimulatorConfig();
    config.address = kAddress;
    config.sampleRateHz = 0;  // as fast as the client takes them; timestamps still 1 ms apart
    SorvaneSim::SimulatedSystem shape;
    shape.sensorsPerChassis = kSensors;
    auto owned = std::make_unique<SorvaneSim::SimulatedChassisBehaviour>(shape);
    const SorvaneSim::SimulatedChassisBehaviour& chassis = *owned;
    SorvaneSim::ChassisSimulator simulator(config, std::move(owned));
    ASSERT_TRUE(simulator.Start());

    Sorvane::SorvaneMgr manager;
    Application application;
    const std::shared_ptr<Sorvane::SorvaneSystem> system = manager.GetSystem(kAddress);
    application.system = system.get();
    system->RegisterCallbacks(&application);
    ASSERT_TRUE(system->Connect());
    const size_t channelCount = chassis.InitialStreamIds().size();  // 4 x 3 fields, 4 ai, 1 di
    ASSERT_EQ(channelCount, 17u);
    std::vector<int> numbers;
    for (uint32_t id : chassis.SensorIds()) numbers.push_back(chassis.SensorNumber(id));
    ASSERT_TRUE(application.WaitUntil([&] { return application.statuses.size() == numbers.size(); }));
    ASSERT_TRUE(system->InitializeSensors(numbers));
    ASSERT_TRUE(application.WaitUntil([&] {
        return application.channels.size() >= channelCount && std::all_of(numbers.begin(), numbers.end(), [&](int n) {
                   return application.statuses[n] == SensorStatus::Ready;
               });
    }));

    std::map<int32_t, Sorvane::SensorPositionInfo> positions;
    for (int n : numbers) {
        Sorvane::SensorPositionInfo& position = positions[n];
        position.label = "P" + std::to_string(n);
        position.position = {0.01 * n, 0.02, 0.03};
        position.xDir = {1, 0, 0};
        position.yDir = {0, 1, 0};
        position.zDir = {0, 0, 1};
    }
    Sorvane::RecordingParams params;
    params.outputDir = home.Path().string() + "/recordings";
    params.fileStem = "readback";
    params.durationSeconds = 2;
    params.writeChannelsFile = true;
    params.description = R"({"helmet":{"helmet_type":"tarn","helmet_version":"2","name":"Tarn4.R"}})";
    ASSERT_TRUE(system->StartRecording(params, positions));
    ASSERT_TRUE(application.WaitUntil([&] { return application.completions.size() == 1; }));
    const std::map<uint32_t, Sorvane::SensorInfo> sensors = system->GetSensorConfig();

    // A second recording, started and stopped between two blocks.
    application.emptyParams = params;
    application.emptyParams.fileStem = "empty";
    application.startAndStop = true;
    ASSERT_TRUE(application.WaitUntil([&] { return application.completions.size() == 2; }));
    system->Disconnect();
    system->RegisterCallbacks(nullptr);
    simulator.Stop();
    ASSERT_TRUE(application.emptyRecordingStarted);
    EXPECT_EQ(application.completions[0].second, RecordingCompleteStatus::DurationReached);
    EXPECT_EQ(application.completions[1].second, RecordingCompleteStatus::Stopped);
    const QString path = QString::fromStdString(application.completions[0].first);

    FiffReader reader;
    ASSERT_TRUE(reader.loadFile(path));
    EXPECT_EQ(reader.channelNames().size(), qsizetype(channelCount));
    EXPECT_EQ(reader.stimChannels(), QStringList({"ai1", "ai2", "ai3", "ai4", "di1"}));
    EXPECT_EQ(reader.stimChannelInfo().size(), 5u);
    EXPECT_EQ(reader.magChannels().size(), size_t(kSensors) * 3);
    EXPECT_TRUE(reader.badChannels().isEmpty());
    QString type;
    QString version;
    ASSERT_TRUE(reader.helmetType(type, version));
    EXPECT_EQ(type, "tarn");
    EXPECT_EQ(version, "2");

    std::map<std::string, Sorvane::LocationInfo> locations;
    for (uint32_t id : chassis.SensorIds()) {
        const int n = chassis.SensorNumber(id);
        SCOPED_TRACE(n);
        const std::string serial = Sorvane::SorvaneUtils::Uint64ToSerialString(chassis.Sensors().at(id).serial);
        locations["P" + std::to_string(n)] = {n, serial};
        const Sorvane::FiffSensorInfo* sensor = reader.getSensorInfo(n);
        ASSERT_NE(sensor, nullptr);
        EXPECT_EQ(sensor->serial.toStdString(), serial);
        EXPECT_TRUE(sensor->serialFromTable);
        EXPECT_EQ(sensor->label.toStdString(), "P" + std::to_string(n));
        // The table holds the fields the system had, to two decimals.
        const Sorvane::SensorInfo& info = sensors.at(uint32_t(n));
        ASSERT_TRUE(sensor->hasFields);
        EXPECT_EQ(sensor->fields, (std::array<float, 3>{QString::number(info.bx, 'f', 2).toFloat(),
                                                        QString::number(info.by, 'f', 2).toFloat(),
                                                        QString::number(info.bz, 'f', 2).toFloat()}));
        // Built from the sensor's first channel in file order, s<n>_bx, which measures along xDir.
        EXPECT_EQ(sensor->r0, (std::array<float, 3>{float(0.01 * n), 0.02f, 0.03f}));
        EXPECT_EQ(sensor->ez, (std::array<float, 3>{1, 0, 0}));
        EXPECT_EQ(reader.getSensorNumForChannel(QString("s%1_by").arg(n)), n);
    }
    EXPECT_EQ(reader.getLocations(), locations);

    // Samples as MNE-Python reads them.
    const nlohmann::json mne = MneReaderView({"read", path, "di1"});
    ASSERT_TRUE(mne.is_object());
    Eigen::MatrixXd data;
    Eigen::MatrixXd times;
    ASSERT_TRUE(reader.getData(data, times, -1, -1));
    ASSERT_EQ(data.cols(), 2000);
    ASSERT_EQ(mne["n_times"], 2000);
    for (Eigen::Index k = 0; k < data.rows(); ++k) {
        EXPECT_EQ(mne["ch_names"][size_t(k)].get<std::string>(), reader.channelNames()[k].toStdString());
        for (Eigen::Index s = 0; s < data.cols(); ++s) {
            ASSERT_EQ(data(k, s), mne["data"][size_t(k)][size_t(s)].get<double>()) << k << ", " << s;
        }
    }

    // The digital input sets bits 0 to 3 for 10 ms at 0, 100, 200 and 300 ms of every second.
    const std::vector<uint32_t> mneOnsets = mne["onsets"].get<std::vector<uint32_t>>();
    EXPECT_GE(mneOnsets.size(), 6u);
    EXPECT_EQ(reader.findEvents("di1", 1.0, 0), mneOnsets);
    EXPECT_EQ(reader.findEvents("di1", 1.0, 150), Spaced(mneOnsets, 150));
    // At level 4 only bits 2 and 3 count.
    const Eigen::Index digitalRow = reader.getIndexForChannelName("di1");
    std::vector<uint32_t> high;
    std::copy_if(mneOnsets.begin(), mneOnsets.end(), std::back_inserter(high),
                 [&](uint32_t onset) { return data(digitalRow, onset) >= 4.0; });
    EXPECT_EQ(reader.findEvents("di1", 4.0, 0), high);
    // Each analog input pulses to at least 1 V for the first 10 ms of every second; a recording
    // that begins inside a pulse has an onset at 0 besides.
    const std::vector<uint32_t> analog = reader.findEvents("ai1", 0.5, 0);
    ASSERT_GE(analog.size(), 2u);
    for (size_t k = 1; k < analog.size(); ++k) {
        const bool startsInsidePulse = k == 1 && analog[0] == 0 && analog[1] < 1000;
        if (!startsInsidePulse) {
            EXPECT_EQ(analog[k] - analog[k - 1], 1000u) << k;
        }
    }

    // The recording stopped before its first sample is no recording: it left no file behind.
    EXPECT_EQ(application.completions[1].first, params.outputDir + "/empty_raw.fif");
    EXPECT_FALSE(std::filesystem::exists(application.completions[1].first));
    EXPECT_FALSE(std::filesystem::exists(params.outputDir + "/empty_channels.tsv"));
}

}  // namespace
}  // namespace SorvaneTest
