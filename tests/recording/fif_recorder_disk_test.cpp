// The recorder on real small file systems: a tmpfs mounted in a private mount namespace. Each test
// runs its own binary again under "unshare -m" with a filter naming itself; the child mounts the
// tmpfs (visible to nobody else) and runs the body.

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include "recorder_test_support.h"
#include "sorvane/fiff/fiff_constants.h"
#include "sorvane/fiff/fiff_stream.h"
#include "sorvane/link/data_parser.h"
#include "sorvane/recording/fif_recorder.h"
#include "sorvane/recording/fiff_reader.h"

using namespace Sorvane;
using namespace SorvaneTest;

namespace {

const char* const MOUNT_VARIABLE = "SORVANE_TEST_TMPFS_DIR";

void RunOnTmpfs(const std::string& size, const std::function<void(const QString&)>& body)
{
    if (const char* inside = std::getenv(MOUNT_VARIABLE)) {
        ASSERT_EQ(mount("tmpfs", inside, "tmpfs", 0, ("size=" + size).c_str()), 0) << std::strerror(errno);
        body(QString::fromLocal8Bit(inside));
        return;
    }
    if (geteuid() != 0) {
        GTEST_SKIP() << "a private mount namespace needs root";
    }
    QTemporaryDir mountPoint;
    ASSERT_TRUE(mountPoint.isValid());
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(MOUNT_VARIABLE, mountPoint.path());
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start("unshare", {"-m", "--propagation", "private", QString::fromStdString(self),
                            QString("--gtest_filter=%1.%2").arg(test->test_suite_name(), test->name())});
    ASSERT_TRUE(child.waitForFinished(120000));
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << child.readAll().toStdString();
}

float Cal(int type)
{
    const auto it = DataParser::m_calibrationMap.find(static_cast<uint32_t>(type));
    return it == DataParser::m_calibrationMap.end() ? 1.0f : static_cast<float>(it->second);
}

class DiskTest : public ::testing::Test {
protected:
    void SetUp() override { capture = std::make_shared<LogCapture>(); }

    // A recorder of `count` analog input channels at 1000 Hz in directory `outputDir`.
    std::unique_ptr<FifRecorder> Make(const QString& outputDir, uint32_t count)
    {
        for (uint32_t socket = 0; socket < count; ++socket) {
            const uint32_t id = MakeStreamId(0, 134, socket);
            channels[id] = Channel(id, static_cast<int32_t>(socket + 1), 1000.0);
            streams.push_back(id);
            pattern.push_back(socket);
        }
        params.outputDir = outputDir.toStdString();
        params.fileStem = "disk";
        return std::make_unique<FifRecorder>(channels, params, std::map<int32_t, SensorPositionInfo>{},
                                             std::map<uint32_t, SensorInfo>{}, nullptr, hpi, helmet);
    }

    // Waits for the writer's failure itself (its log record comes before it). The writer gets
    // a generous minute: the test runs on loaded cores under the sanitizers.
    static bool WaitForWriterFailure(const FifRecorder& recorder)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!recorder.WriterFailed() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return recorder.WriterFailed();
    }

    // Every sample in the file equals what was fed; the number of samples in the file.
    int64_t CheckFile(const QString& path)
    {
        const OurRead ours = ReadWithOurLayer(path);
        EXPECT_TRUE(ours.ok);
        return CheckSamples(ours.data);
    }

    int64_t CheckSamples(const Eigen::MatrixXd& data)
    {
        for (Eigen::Index row = 0; row < data.rows(); ++row) {
            for (Eigen::Index s = 0; s < data.cols(); ++s) {
                EXPECT_DOUBLE_EQ(data(row, s), PatternValue(static_cast<size_t>(row), s) * Cal(134));
                if (HasFailure()) {
                    return -1;
                }
            }
        }
        return data.cols();
    }

    // The file as MNE-Python and the library's reader see it: both must read it whole, with
    // every sample equal to what was fed. The number of samples per channel.
    int64_t CheckFileWithBothReaders(const QString& path)
    {
        QTemporaryDir scratch;  // off the full file system
        const nlohmann::json mne = ReadWithMne(path, scratch.path() + "/mne.json");
        if (!mne.is_object()) {
            return -1;
        }
        FiffReader reader;
        EXPECT_TRUE(reader.loadFile(path));
        Eigen::MatrixXd data;
        Eigen::MatrixXd times;
        EXPECT_TRUE(reader.getData(data, times, -1, -1));
        const int64_t samples = CheckSamples(data);
        EXPECT_EQ(mne["data"].size(), static_cast<size_t>(data.rows()));
        for (size_t row = 0; row < mne["data"].size() && !HasFailure(); ++row) {
            const auto& values = mne["data"][row];
            EXPECT_EQ(values.size(), static_cast<size_t>(samples)) << row;
            for (size_t s = 0; s < values.size() && s < static_cast<size_t>(data.cols()) && !HasFailure(); ++s) {
                EXPECT_DOUBLE_EQ(values[s].get<double>(), data(static_cast<Eigen::Index>(row), s)) << row << " " << s;
            }
        }
        return HasFailure() ? -1 : samples;
    }

    std::shared_ptr<LogCapture> capture;
    std::unordered_map<uint32_t, ActiveChannelInfo> channels;
    std::vector<uint32_t> streams;
    std::vector<size_t> pattern;
    RecordingParams params;
    HpiProcessor hpi;
    RecordingHelmetInfo helmet;
};

// Less than 250 MiB free: the 10th written buffer's check fails and the next block ends the
// recording with status 4. Everything taken until then is in the file.
TEST_F(DiskTest, LowDiskSpaceEndsTheRecording)
{
    RunOnTmpfs("300m", [&](const QString& root) {
        QFile filler(root + "/filler");
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
        const QByteArray mebibyte(1 << 20, 'x');
        for (int i = 0; i < 55; ++i) {
            ASSERT_EQ(filler.write(mebibyte), mebibyte.size());
        }
        filler.close();

        auto recorder = Make(root + "/rec", 2);
        ASSERT_TRUE(recorder->StartRecording());
        for (int b = 0; b < 10; ++b) {  // the 10th buffer is queued after this block's test
            ASSERT_TRUE(recorder->ProcessData(MakeBlock(streams, pattern, b * 1000, 1000)));
        }
        ASSERT_TRUE(WaitForWriterFailure(*recorder));
        EXPECT_FALSE(recorder->ProcessData(MakeBlock(streams, pattern, 10000, 1000)));
        ASSERT_TRUE(recorder->WaitUntilFinished(std::chrono::seconds(60)));  // the writer has finished the file
        EXPECT_EQ(recorder->GetEndStatus(), RecordingCompleteStatus::WriteFailed);
        const int blocks = 10;
        EXPECT_EQ(capture->Count("FifRecorder: low disk space; avail "), 1u);
        // In MiB, naming the floor: 300 MiB less 55 MiB of filler leaves less than 250 MiB.
        EXPECT_EQ(capture->Count(" MiB in " + root.toStdString() + "/rec, below the 250 MiB the recorder keeps free"),
                  1u)
            << capture->Text();
        EXPECT_EQ(capture->Count("status 4"), 1u);
        EXPECT_EQ(CheckFile(root + "/rec/disk_raw.fif"), static_cast<int64_t>(blocks) * 1000);
        const nlohmann::json mne = ReadWithMne(root + "/rec/disk_raw.fif", root + "/mne.json");
        ASSERT_TRUE(mne.is_object());
        EXPECT_EQ(mne["data"][1].size(), static_cast<size_t>(blocks) * 1000);
    });
}

// A stop that comes before the next block after the warning: the data are whole, so the recording
// counts as stopped.
TEST_F(DiskTest, StopAfterLowDiskWarningIsAStop)
{
    RunOnTmpfs("249m", [&](const QString& root) {  // below 250 MiB free from the start
        auto recorder = Make(root, 2);
        ASSERT_TRUE(recorder->StartRecording());
        for (int b = 0; b < 10; ++b) {
            ASSERT_TRUE(recorder->ProcessData(MakeBlock(streams, pattern, b * 1000, 1000)));
        }
        ASSERT_TRUE(WaitForWriterFailure(*recorder));
        EXPECT_FALSE(recorder->StopRecording().empty());
        ASSERT_TRUE(recorder->WaitUntilFinished(std::chrono::seconds(60)));  // the writer has finished the file
        EXPECT_EQ(recorder->GetEndStatus(), RecordingCompleteStatus::Stopped);
        EXPECT_EQ(CheckFile(root + "/disk_raw.fif"), 10000);
    });
}

// The file system fills up between two free-space checks: the failed write ends the recording
// with status 4 at the next block. The cut-off buffer is cut away and the file's blocks are
// ended, so MNE-Python and our reader read every buffer written before the failure.
TEST_F(DiskTest, FullDiskEndsTheRecordingWithWriteFailure)
{
    RunOnTmpfs("64k", [&](const QString& root) {
        auto recorder = Make(root, 4);  // 16000 bytes of samples per second
        ASSERT_TRUE(recorder->StartRecording());
        // Four buffers and the header fit in 64 KiB, the 5th only in part; it is queued by the
        // 5th block, after that block's test of the writer's state.
        for (int b = 0; b < 5; ++b) {
            ASSERT_TRUE(recorder->ProcessData(MakeBlock(streams, pattern, b * 1000, 1000)));
        }
        ASSERT_TRUE(WaitForWriterFailure(*recorder));
        EXPECT_FALSE(recorder->ProcessData(MakeBlock(streams, pattern, 5000, 1000)));
        ASSERT_TRUE(recorder->WaitUntilFinished(std::chrono::seconds(60)));  // the writer has finished the file
        EXPECT_EQ(recorder->GetEndStatus(), RecordingCompleteStatus::WriteFailed);
        EXPECT_GE(capture->Count("FifRecorder: Failed to write"), 1u);
        // The cause is logged once, as the file system gave it, and no record names a lost one.
        EXPECT_EQ(capture->Count("No space left on device"), 1u) << capture->Text();
        EXPECT_EQ(capture->Count("Unknown error"), 0u) << capture->Text();
        EXPECT_EQ(capture->Count("FifRecorder: low disk space"), 0u);  // no check ran yet
        EXPECT_EQ(capture->Count("cut back to its last complete data buffer"), 1u);
        recorder.reset();

        const QString file = root + "/disk_raw.fif";
        capture.reset();  // before the next one: the old capture's end removes every sink
        capture = std::make_shared<LogCapture>();
        EXPECT_EQ(CheckFileWithBothReaders(file), 4000);
        // The end tags were written: the file is whole, not read "up to" a damaged end.
        EXPECT_EQ(capture->Count("reading up to there"), 0u) << capture->Text();
    });
}

// A disk that is full exactly at the end of a buffer: the next write writes nothing, and cutting
// back frees no space for the end tags. The file stays cut at its last complete buffer, which
// both readers read whole.
TEST_F(DiskTest, FullDiskAtABufferBoundaryLeavesTheFileReadable)
{
    RunOnTmpfs("64k", [&](const QString& root) {
        QFile device(root + "/edge_raw.fif");
        FIFFLIB::FiffInfo info;
        info.nchan = 1;
        info.sfreq = 1000.0f;
        FIFFLIB::FiffChInfo channel;
        channel.ch_name = "ai1";
        channel.kind = FIFFLIB::FIFFV_MISC_CH;
        channel.cal = Cal(134);
        info.chs.append(channel);
        Eigen::RowVectorXd cals;
        const auto stream = FIFFLIB::FiffStream::start_writing_raw(device, info, cals);
        ASSERT_TRUE(stream);
        // One buffer whose tag ends exactly at the 64 KiB of the file system.
        const int64_t samples = (65536 - device.pos() - 16) / 4;
        Eigen::MatrixXd buffer(1, samples);
        for (int64_t s = 0; s < samples; ++s) {
            buffer(0, s) = PatternValue(0, s);
        }
        ASSERT_TRUE(stream->write_raw_buffer(buffer));
        ASSERT_EQ(device.size(), 65536);
        EXPECT_FALSE(stream->write_raw_buffer(buffer));
        EXPECT_FALSE(stream->finish_writing_raw());
        EXPECT_EQ(capture->Count("its end tags did not fit on the disk"), 1u) << capture->Text();
        EXPECT_EQ(QFileInfo(device.fileName()).size(), 65536);

        capture.reset();  // before the next one: the old capture's end removes every sink
        capture = std::make_shared<LogCapture>();
        EXPECT_EQ(CheckFileWithBothReaders(device.fileName()), samples);
    });
}

// A write that failed is never reported as a stop.
TEST_F(DiskTest, StopAfterFailedWriteIsAWriteFailure)
{
    RunOnTmpfs("64k", [&](const QString& root) {
        auto recorder = Make(root, 4);
        ASSERT_TRUE(recorder->StartRecording());
        for (int b = 0; b < 5; ++b) {  // as above: the 5th buffer fails
            ASSERT_TRUE(recorder->ProcessData(MakeBlock(streams, pattern, b * 1000, 1000)));
        }
        ASSERT_TRUE(WaitForWriterFailure(*recorder));
        EXPECT_FALSE(recorder->StopRecording().empty());
        ASSERT_TRUE(recorder->WaitUntilFinished(std::chrono::seconds(60)));  // the writer has finished the file
        EXPECT_EQ(recorder->GetEndStatus(), RecordingCompleteStatus::WriteFailed);
        EXPECT_EQ(capture->Count("status 4"), 1u);
    });
}

}  // namespace
