// The recorder on real small file systems: a tmpfs mounted in a private mount namespace. Each test
// runs its own binary again under "unshare -m" with a filter naming itself; the child mounts the
// tmpfs (visible to nobody else) and runs the body.

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
#include "temp_dir.h"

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
        return Recorder();
    }

    // A recorder of the channels Make added, with the parameters as they are now.
    std::unique_ptr<FifRecorder> Recorder()
    {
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

// The disk is full at the first buffer: no sample reaches the file, whose header alone no reader
// opens. The recording ends with status 4 and leaves nothing, as one without samples: in a BIDS
// dataset neither its channel, coordinate and meg sidecars nor a scans row. A disk that fills at a
// later buffer leaves the file cut back to its last complete buffer, which both readers open, with
// its sidecar and scans row.
TEST_F(DiskTest, AFullDiskAtTheFirstWriteLeavesNothing)
{
    RunOnTmpfs("4m", [&](const QString& root) {
        struct Case {
            const char* what;
            bool bids;
            int buffersThatFit;
        };
        const Case cases[] = {
            {"plain, the first buffer does not fit", false, 0},
            {"BIDS beside an earlier run, the first buffer does not fit", true, 0},
            {"BIDS beside an earlier run, the third buffer does not fit", true, 2},
        };
        // 60000 bytes of samples per second, a buffer of one second; the pattern's values of 15
        // channels are exact in single precision.
        Make(root, 15);
        // The file holds channels "ai1" to "ai15" sorted by name: each is fed the pattern of its row.
        std::vector<std::string> names;
        for (size_t socket = 0; socket < streams.size(); ++socket) {
            names.push_back("ai" + std::to_string(socket + 1));
        }
        std::vector<std::string> sorted = names;
        std::sort(sorted.begin(), sorted.end());
        for (size_t socket = 0; socket < streams.size(); ++socket) {
            pattern[socket] =
                static_cast<size_t>(std::find(sorted.begin(), sorted.end(), names[socket]) - sorted.begin());
        }
        params.writeChannelsFile = true;
        params.bidsEntities.sub = "01";
        params.bidsEntities.task = "rest";
        constexpr int64_t BUFFER_BYTES = 60000;
        int index = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const QString out = root + "/case" + QString::number(++index);
            params.bids = c.bids;
            params.bidsRoot = (out + "/ds").toStdString();
            params.outputDir = (out + "/plain").toStdString();
            std::filesystem::create_directories(params.bidsRoot);
            std::filesystem::create_directories(params.outputDir);
            if (c.bids) {
                auto earlier = Recorder();
                ASSERT_TRUE(earlier->StartRecording());
                ASSERT_TRUE(earlier->ProcessData(MakeBlock(streams, pattern, 0, 100)));
                ASSERT_FALSE(earlier->StopRecording().empty());
                ASSERT_TRUE(earlier->WaitUntilFinished(std::chrono::seconds(60)));
            }
            const auto before = ContentBelow(out.toStdString());
            const std::set<std::string> filesBefore = FilesBelow(out.toStdString());
            capture.reset();  // before the next one: the old capture's end removes every sink
            capture = std::make_shared<LogCapture>();

            // The file system keeps room for the header, the start files and the buffers that fit,
            // with less than a buffer to spare.
            auto recorder = Recorder();
            std::atomic<int> endReports{0};  // what the owner reports the end through
            recorder->SetFinishedHook([&] { ++endReports; });
            const QString filler = root + "/filler";
            {
                const std::filesystem::space_info space = std::filesystem::space(root.toStdString());
                QFile file(filler);
                ASSERT_TRUE(file.open(QIODevice::WriteOnly));
                const int64_t keep = 65536 + c.buffersThatFit * BUFFER_BYTES;
                ASSERT_GT(static_cast<int64_t>(space.available), keep);
                const QByteArray bytes(static_cast<qsizetype>(static_cast<int64_t>(space.available) - keep), 'x');
                ASSERT_EQ(file.write(bytes), bytes.size());
            }
            ASSERT_TRUE(recorder->StartRecording());
            for (int b = 0; b <= c.buffersThatFit; ++b) {  // the last one queued does not fit
                ASSERT_TRUE(recorder->ProcessData(MakeBlock(streams, pattern, b * 1000, 1000)));
            }
            ASSERT_TRUE(WaitForWriterFailure(*recorder));
            EXPECT_FALSE(recorder->ProcessData(MakeBlock(streams, pattern, (c.buffersThatFit + 1) * 1000, 1000)));
            ASSERT_TRUE(recorder->WaitUntilFinished(std::chrono::seconds(60)));
            EXPECT_EQ(recorder->GetEndStatus(), RecordingCompleteStatus::WriteFailed);
            // The records of a failed write, each once.
            EXPECT_EQ(capture->Count("status 4"), 1u) << capture->Text();
            EXPECT_EQ(capture->Count("No space left on device"), 1u) << capture->Text();
            EXPECT_EQ(capture->Count("FifRecorder: Failed to write 1000 samples to " + recorder->GetFiffFilePath() +
                                     "; the recording ends"),
                      1u);
            EXPECT_EQ(capture->Count("FifRecorder: Writing " + recorder->GetFiffFilePath() +
                                     " failed; the file is incomplete"),
                      1u);
            EXPECT_EQ(capture->Count("cut back to its last complete data buffer"), 1u);
            recorder.reset();  // the writer, and with it the hook, has run to its end
            EXPECT_EQ(endReports, 1);
            ASSERT_TRUE(QFile::remove(filler));

            const std::string fif = (c.bids ? params.bidsRoot + "/sub-01/meg/sub-01_task-rest_run-02_meg.fif"
                                            : params.outputDir + "/disk_raw.fif");
            if (c.buffersThatFit == 0) {
                EXPECT_EQ(FilesBelow(out.toStdString()), filesBefore);
                EXPECT_TRUE(ContentBelow(out.toStdString()) == before) << "a table the recording changed stays so";
                EXPECT_EQ(capture->Count("Recording " + fif + " left nothing: removed " + fif), 1u) << capture->Text();
                continue;
            }
            capture.reset();  // before the next one: the old capture's end removes every sink
            capture = std::make_shared<LogCapture>();
            EXPECT_EQ(CheckFileWithBothReaders(QString::fromStdString(fif)), c.buffersThatFit * 1000);
            const std::string base = fif.substr(0, fif.size() - std::string("_meg.fif").size());
            const auto meg = nlohmann::json::parse(
                ReadFileBytes(QString::fromStdString(base + "_meg.json")).toStdString(), nullptr, false);
            EXPECT_EQ(meg["RecordingDuration"], c.buffersThatFit * 1.0) << meg.dump();
            const std::string scans =
                ReadFileBytes(QString::fromStdString(params.bidsRoot + "/sub-01/sub-01_scans.tsv")).toStdString();
            EXPECT_NE(scans.find("meg/sub-01_task-rest_run-02_meg.fif\t"), std::string::npos) << scans;
        }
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
