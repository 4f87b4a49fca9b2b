// Recording control: one recorder at a time, its end noticed with the next block, exactly one
// callbackRecordingComplete per recording, and the next recording started from that callback.
// Real recorders write real files into a temporary directory; MNE-Python reads one back.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <QFile>
#include <gtest/gtest.h>

#include "core/datapath_test_support.h"
#include "recording/recorder_test_support.h"

namespace Sorvane::Test {
namespace {

using SorvaneTest::ReadWithMne;

class RecordingControlTest : public SystemFixture {
protected:
    void SetUp() override
    {
        SystemFixture::SetUp();
        Announce({kBz1, kBz2});
        system->SetQueueSize(10);
        Samples(2);
        log.Clear();
    }

    RecordingParams Params(const std::string& stem, int32_t durationSeconds = 0) const
    {
        RecordingParams params;
        params.outputDir = home.Path().string() + "/recordings";
        params.fileStem = stem;
        params.durationSeconds = durationSeconds;
        return params;
    }

    // Sends `count` samples of both channels; raw values count up from the sample index.
    void Samples(int count)
    {
        for (int i = 0; i < count; ++i, m_next += kStep, ++m_index) {
            SendSample(*system, m_next, {{kBz1, m_index}, {kBz2, -m_index}});
        }
    }

    const std::map<int, SensorPositionInfo> m_noPositions;
    uint64_t m_next = kStart;
    int64_t m_index = 0;
};

TEST_F(RecordingControlTest, StopIsReportedWithTheNextBlockAndTheNextRecordingStartsFromTheCallback)
{
    std::string path = "untouched";
    EXPECT_FALSE(system->StopRecording(path));
    EXPECT_EQ(path, "untouched");

    ASSERT_TRUE(system->StartRecording(Params("first"), m_noPositions));
    {
        LogCapture logs;
        EXPECT_FALSE(system->StartRecording(Params("again"), m_noPositions));
        EXPECT_EQ(logs.Count("Recording already active"), 1u);
    }
    Samples(30);

    ASSERT_TRUE(system->StopRecording(path));
    EXPECT_EQ(path, home.Path().string() + "/recordings/first_raw.fif");
    // Held until a block finds the recording over, also while no data arrives.
    EXPECT_FALSE(system->StartRecording(Params("too early"), m_noPositions));
    EXPECT_TRUE(Access::RecorderHeld(*system));
    EXPECT_TRUE(log.recordings.empty());

    // The next block after the writer has finished the file reports the end.
    ASSERT_TRUE(Access::WaitForRecorderFinished(*system));
    bool startedFromCallback = false;
    log.onRecordingComplete = [&](const std::string&, RecordingCompleteStatus) {
        startedFromCallback = system->StartRecording(Params("second"), m_noPositions);
    };
    Samples(10);
    ASSERT_EQ(log.recordings.size(), 1u);
    EXPECT_EQ(log.recordings[0].first, path);
    EXPECT_EQ(log.recordings[0].second, RecordingCompleteStatus::Stopped);
    EXPECT_TRUE(startedFromCallback);
    EXPECT_TRUE(Access::RecorderHeld(*system));

    log.onRecordingComplete = nullptr;
    Samples(30);
    EXPECT_EQ(log.recordings.size(), 1u) << "a running recording is not reported";
    ASSERT_TRUE(system->StopRecording(path));
    ASSERT_TRUE(Access::WaitForRecorderFinished(*system));
    Samples(20);
    ASSERT_EQ(log.recordings.size(), 2u);
    EXPECT_EQ(log.recordings[1].first, home.Path().string() + "/recordings/second_raw.fif");
    EXPECT_FALSE(Access::RecorderHeld(*system));
    EXPECT_TRUE(std::ifstream(log.recordings[1].first).good());
}

TEST_F(RecordingControlTest, DurationEndsTheRecordingOnceWithStatusDurationReached)
{
    ASSERT_TRUE(system->StartRecording(Params("timed", 1), m_noPositions));
    Samples(1000);  // 1 s is 1000 samples at 1000 Hz
    ASSERT_TRUE(Access::WaitForRecorderFinished(*system));
    Samples(500);
    ASSERT_EQ(log.recordings.size(), 1u);
    EXPECT_EQ(log.recordings[0].second, RecordingCompleteStatus::DurationReached);
    EXPECT_FALSE(Access::RecorderHeld(*system));
    std::string path;
    EXPECT_FALSE(system->StopRecording(path));
}

TEST_F(RecordingControlTest, ARecorderThatCannotPrepareItsOutputIsNotHeld)
{
    const std::string file = home.Path().string() + "/plain-file";
    std::ofstream(file) << "not a directory";
    RecordingParams params = Params("blocked");
    params.outputDir = file + "/below";
    EXPECT_FALSE(system->StartRecording(params, m_noPositions));
    EXPECT_FALSE(Access::RecorderHeld(*system));
    EXPECT_TRUE(system->StartRecording(Params("fine"), m_noPositions));
}

// A write failure (here: a 2 MiB file system, far below the recorder's free-space margin) ends
// the recording with status 4, reported once, and the recorder is released. The test runs its own
// binary again in a private mount namespace, where it mounts the small tmpfs.
TEST_F(RecordingControlTest, AWriteFailureIsReportedOnceWithStatusWriteFailed)
{
    const char* const kMountVariable = "SORVANE_DATAPATH_TMPFS_DIR";
    if (const char* mountPoint = std::getenv(kMountVariable)) {
        ASSERT_EQ(mount("tmpfs", mountPoint, "tmpfs", 0, "size=2m"), 0) << std::strerror(errno);
        RecordingParams params = Params("full");
        params.outputDir = mountPoint;
        ASSERT_TRUE(system->StartRecording(params, m_noPositions));
        // The writer checks the free space every few one-second buffers, on its own thread; the
        // data path notices the failure with the next block.
        for (int second = 0; second < 120 && log.recordings.empty(); ++second) {
            Samples(1000);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        Samples(2000);
        ASSERT_EQ(log.recordings.size(), 1u);
        EXPECT_EQ(log.recordings[0].second, RecordingCompleteStatus::WriteFailed);
        EXPECT_FALSE(Access::RecorderHeld(*system));
        return;
    }
    if (geteuid() != 0) {
        GTEST_SKIP() << "a private mount namespace needs root";
    }
    const std::string mountPoint = home.Path().string() + "/small";
    std::filesystem::create_directory(mountPoint);
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string command = std::string(kMountVariable) + "=" + mountPoint + " unshare -m --propagation private " +
                                self + " --gtest_filter=" + test->test_suite_name() + "." + test->name() + " > " +
                                home.Path().string() + "/child.log 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream childLog(home.Path().string() + "/child.log");
    const std::string output((std::istreambuf_iterator<char>(childLog)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(WIFEXITED(status)) << output;
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

TEST_F(RecordingControlTest, RecordingSizeCountsEveryAnnouncedChannel)
{
    ChangeChannels({kBy1}, {});  // announced, never valid
    EXPECT_EQ(system->GetFifRecordingSize(10), 4u * 3 * 10000 + 16 * 10 + 131072);
    EXPECT_EQ(system->GetFifRecordingSize(0), 0u);
    SorvaneSystemImpl empty("127.0.0.1");
    EXPECT_EQ(empty.GetFifRecordingSize(10), 0u);
}

// The recorder takes the raw block and the application the calibrated one: the file, read by
// MNE-Python, holds raw x calibration once, and equals what the application received.
TEST_F(RecordingControlTest, TheFileHoldsWhatTheApplicationReceived)
{
    ASSERT_TRUE(system->StartRecording(Params("readback"), m_noPositions));
    log.Clear();
    Samples(1200);
    std::string path;
    ASSERT_TRUE(system->StopRecording(path));
    ASSERT_TRUE(Access::WaitForRecorderFinished(*system));
    Samples(10);
    ASSERT_EQ(log.recordings.size(), 1u);

    const std::string script = "import sys, mne\n"
                               "raw = mne.io.read_raw_fif(sys.argv[1], preload=True, verbose='error')\n"
                               "for name, row in zip(raw.ch_names, raw.get_data()):\n"
                               "    print(name, ' '.join(repr(float(v)) for v in row))\n";
    const std::string scriptPath = home.Path().string() + "/read.py";
    std::ofstream(scriptPath) << script;
    const std::string command = "/usr/bin/python3 " + scriptPath + " " + path + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char chunk[65536];
    for (size_t n; (n = fread(chunk, 1, sizeof(chunk), pipe)) > 0;) output.append(chunk, n);
    ASSERT_EQ(pclose(pipe), 0) << output;

    std::map<std::string, std::vector<double>> fileRows;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        for (double v; fields >> v;) fileRows[name].push_back(v);
    }
    ASSERT_EQ(fileRows.size(), 2u) << output;

    for (uint32_t id : {kBz1, kBz2}) {
        const std::string name = StreamIDBase::GetName(id, static_cast<int32_t>((id >> 16) + 1));
        ASSERT_EQ(fileRows.count(name), 1u) << name << "\n" << output;
        const std::vector<double>& file = fileRows[name];
        // The blocks delivered while recording, up to the stop.
        std::vector<double> delivered = Row(id);
        ASSERT_GE(delivered.size(), file.size());
        delivered.resize(file.size());
        ASSERT_GE(file.size(), 1200u);
        for (size_t i = 0; i < file.size(); ++i) {
            ASSERT_NEAR(file[i], delivered[i], std::abs(delivered[i]) * 1e-6 + 1e-30) << name << " sample " << i;
        }
    }
}

// An outage longer than the 5 s that are filled with NaN: the application gets the NaN and a
// warning naming the stream and the outage's length; the file holds the NaN and a data skip for
// the rest, so that MNE-Python and our reader place every sample after it at its true time.
TEST_F(RecordingControlTest, ALongOutageIsASkipInTheFile)
{
    ASSERT_TRUE(system->StartRecording(Params("outage"), m_noPositions));
    Samples(1500);
    LogCapture logs;
    const int64_t outage = 8000;                                    // samples missed: 8 s at 1000 Hz
    Access::BackdateLastSamples(*system, std::chrono::seconds(8));  // the time the outage took
    m_next += outage * kStep;
    m_index += outage;
    Samples(1200);
    EXPECT_EQ(logs.Count("The data stream of 127.0.0.1 at 1000 Hz missed 8.000 s (8000 samples per "
                         "channel"),
              1u)
        << logs.Text(spdlog::level::warn);
    EXPECT_EQ(logs.Count("5000 samples are filled with NaN, the remaining 3000 are marked skipped"), 1u);
    std::string path;
    const int64_t sentBeforeStop = m_index;
    ASSERT_TRUE(system->StopRecording(path));
    ASSERT_TRUE(Access::WaitForRecorderFinished(*system));
    Samples(10);
    ASSERT_EQ(log.recordings.size(), 1u);

    // The application: the values before, 5000 NaN, the values after.
    const std::vector<double> delivered = Row(kBz1);
    const auto firstNan = std::find_if(delivered.begin(), delivered.end(), [](double v) { return std::isnan(v); });
    ASSERT_NE(firstNan, delivered.end());
    EXPECT_EQ(std::count_if(delivered.begin(), delivered.end(), [](double v) { return std::isnan(v); }), 5000);

    // The file, read by both readers: its samples span the time that passed.
    const QString file = QString::fromStdString(path);
    QFile device(file);
    FIFFLIB::FiffRawData raw(device);
    Eigen::MatrixXd ours;
    Eigen::MatrixXd times;
    ASSERT_TRUE(raw.read_raw_segment(ours, times, raw.first_samp, raw.last_samp));
    const nlohmann::json mne = ReadWithMne(file, QString::fromStdString(home.Path().string() + "/mne.json"));
    ASSERT_TRUE(mne.is_object());
    const nlohmann::json& mneRow = mne["data"][0];  // bz of sensor 1
    ASSERT_EQ(mneRow.size(), static_cast<size_t>(ours.cols()));
    // Every sample from the file's first to its last at its place: the 5000 NaN, then 3000 skipped.
    const double cal = DataParser::m_calibrationMap.at(26);
    const int64_t last = std::llround(ours(0, ours.cols() - 1) / cal);
    const int64_t first = last - (ours.cols() - 1);
    EXPECT_LE(first, 2) << "the recording starts with the first block";
    // The last sample sent is sentBeforeStop - 1; up to a block of 10 was still pending at the stop.
    EXPECT_GE(last, sentBeforeStop - 1 - 10) << "the recording ends with the last block";
    for (int64_t s = 0; s < ours.cols(); ++s) {
        const int64_t index = first + s;
        const int64_t gapStart = 1500 + 2;  // two samples before the recording, in SetUp
        const double expected = index < gapStart            ? static_cast<double>(index) * cal
                                : index < gapStart + 5000   ? std::nan("")
                                : index < gapStart + outage ? 0.0
                                                            : static_cast<double>(index) * cal;
        if (std::isnan(expected)) {
            ASSERT_TRUE(std::isnan(ours(0, s))) << s;
            ASSERT_TRUE(mneRow[s].is_null()) << s;
        } else {
            ASSERT_NEAR(ours(0, s), expected, std::abs(expected) * 1e-6) << s;
            ASSERT_NEAR(mneRow[s].get<double>(), expected, std::abs(expected) * 1e-6) << s;
        }
    }
    ASSERT_EQ(mne["annotations"].size(), 1u);
    EXPECT_EQ(mne["annotations"][0]["description"], "BAD_ACQ_SKIP");
    EXPECT_NEAR(mne["annotations"][0]["duration"].get<double>(), 3.0, 1e-9);
}

// A timestamp that jumps an hour ahead while the data keeps flowing is no outage (a corrupt one
// that passed the CRC, a chassis clock that moved): the NaN and the skip together are bounded by
// the time that passed, so the file does not announce an hour that no reader could load whole,
// nor put everything after the jump seconds late.
TEST_F(RecordingControlTest, AJumpFarBeyondTheTimeThatPassedSkipsNoMoreThanThatTime)
{
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(system->StartRecording(Params("jump"), m_noPositions));
    Samples(1500);
    LogCapture logs;
    const int64_t jump = int64_t{3600} * 1000;  // an hour at 1000 Hz
    m_next += jump * kStep;
    m_index += jump;
    Samples(1200);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(logs.Count("marked skipped; resynchronising"), 1u) << logs.Text(spdlog::level::warn);
    std::string path;
    ASSERT_TRUE(system->StopRecording(path));
    ASSERT_TRUE(Access::WaitForRecorderFinished(*system));

    QFile device(QString::fromStdString(path));
    FIFFLIB::FiffRawData raw(device);
    const int64_t samples = int64_t{raw.last_samp} - raw.first_samp + 1;
    // 1500 + NaN and skip of at least the bound's second, at most the seconds this test took plus
    // one + 1200; an hour is 3.6 M, and 5 s of NaN alone (the longest gap filled) are too many.
    EXPECT_LE(samples, 1500 + 1200 + static_cast<int64_t>((elapsed + 1.0) * 1000) + 20) << "in " << elapsed << " s";
    EXPECT_GE(samples, 1500 + 1000 + 1200 - 20);
}

// Announced channels are recorded only once they carry data. A recording started before the
// first sample would have no channel to write, and its file, which no reader accepts, would be
// reported as a completed recording: it is refused, and accepted once the data flows.
TEST_F(SystemFixture, ARecordingBeforeTheFirstSampleIsRefused)
{
    LogCapture logs;
    Announce({kBz1, kBz2});
    RecordingParams params;
    params.outputDir = home.Path().string() + "/recordings";
    params.fileStem = "early";
    EXPECT_FALSE(system->StartRecording(params, {}));
    EXPECT_EQ(logs.Count("FifRecorder: No channel carries data yet"), 1u);
    EXPECT_FALSE(Access::RecorderHeld(*system));

    uint64_t t = kStart;
    for (int i = 0; i < 3; ++i, t += kStep) SendSample(*system, t, {{kBz1, i}, {kBz2, -i}});
    EXPECT_TRUE(system->StartRecording(params, {}));
}

}  // namespace
}  // namespace Sorvane::Test
