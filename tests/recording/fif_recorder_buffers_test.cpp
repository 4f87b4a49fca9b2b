// The recorder's sample buffers: their length, their reuse without zeroing, and the bound on
// their memory when the disk falls behind. A slow disk is the writer held back by the test hook
// before each buffer it writes; without a bound the queue would grow with the recording, with too
// small a bound a stall of seconds would end it, and an end that waited for the disk would hold
// the connection thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <QTemporaryDir>

#include "common/process_memory.h"
#include "recorder_test_support.h"
#include "sorvane/fiff/fiff_constants.h"
#include "sorvane/link/data_parser.h"
#include "sorvane/link/report_limiter.h"
#include "sorvane/recording/fif_recorder.h"

using namespace Sorvane;
using namespace SorvaneTest;

namespace {

using Clock = std::chrono::steady_clock;

// A value for every row and sample that a float holds exactly (below 2^24 in magnitude, negative
// ones included) and that tells neighbouring rows and samples apart.
double Value(size_t row, int64_t sample)
{
    return static_cast<double>((static_cast<int64_t>(row) * 7919 + sample * 31) % 16777216 - 8388608);
}

// A disk that holds every write until it is opened: the writer hook waits at the gate.
class DiskGate {
public:
    std::function<void()> Hook()
    {
        return [this] {
            std::unique_lock lock(mutex);
            opened.wait(lock, [this] { return open; });
        };
    }
    void Open()
    {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        opened.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
};

// Opens the gate when the test leaves its scope, before the recorder declared ahead of it goes.
struct OpenOnExit {
    std::shared_ptr<DiskGate> gate;
    ~OpenOnExit() { gate->Open(); }
};

// Tri-axis magnetometer channels (bz, by, bx of 64 sensors per chassis) at `rate`, and the
// blocks the data path would hand over for them: rows in the reverse of the file's order.
class BufferTest : public ::testing::Test, protected RecorderInputs {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        capture = std::make_shared<LogCapture>();
        params.outputDir = dir.path().toStdString();
        params.fileStem = "b";
    }

    void AddChannels(int count, double rate)
    {
        const uint32_t types[] = {26, 27, 28};
        for (int k = 0; k < count; ++k) {
            const auto chassis = static_cast<uint32_t>(k / 192);
            const auto socket = static_cast<uint32_t>((k % 192) / 3);
            const uint32_t id = MakeStreamId(chassis, types[k % 3], socket);
            channels[id] = Channel(id, static_cast<int32_t>(chassis * 64 + socket + 1), rate);
            streams.push_back(id);
        }
        std::reverse(streams.begin(), streams.end());
        block.sampleRate = rate;
    }

    // The block of `count` samples from sample `first`, without the rows of `absent` (indices
    // into `streams`).
    const SampleBlock& Block(int64_t first, size_t count, const std::set<size_t>& absent = {})
    {
        block.channels.clear();
        for (size_t i = 0; i < streams.size(); ++i) {
            if (absent.contains(i)) {
                continue;
            }
            ChannelSamples row{streams[i], std::vector<double>(count)};
            for (size_t k = 0; k < count; ++k) {
                row.samples[k] = Value(i, first + static_cast<int64_t>(k));
            }
            block.channels.push_back(std::move(row));
        }
        return block;
    }

    // Reads the whole file (our reader, into `raw`); fileRow[i] is the file row of streams[i].
    Eigen::MatrixXd ReadFile(std::vector<Eigen::Index>& fileRow)
    {
        file = std::make_unique<QFile>(dir.filePath("b_raw.fif"));
        Eigen::MatrixXd data;
        try {
            raw = std::make_unique<FIFFLIB::FiffRawData>(*file);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "our reader failed: " << error.what();
            return data;
        }
        Eigen::MatrixXd times;
        if (raw->last_samp >= raw->first_samp) {
            EXPECT_TRUE(raw->read_raw_segment(data, times, raw->first_samp, raw->last_samp));
        }
        fileRow.clear();
        for (const uint32_t id : streams) {
            fileRow.push_back(raw->info.ch_names.indexOf(QString::fromStdString(channels.at(id).streamId.GetName())));
        }
        return data;
    }

    static double Cal(uint32_t streamId)
    {
        const auto it = DataParser::m_calibrationMap.find(streamId >> 8 & 0xFF);
        return it == DataParser::m_calibrationMap.end() ? 1.0 : static_cast<double>(static_cast<float>(it->second));
    }

    // Every sample of the file is what was fed (NaN where `absent(i, s)`); false at the first
    // that is not.
    template <typename Absent>
    bool FileHoldsPattern(const Eigen::MatrixXd& data, const std::vector<Eigen::Index>& fileRow, Absent absent)
    {
        for (size_t i = 0; i < streams.size(); ++i) {
            const double cal = Cal(streams[i]);
            for (Eigen::Index s = 0; s < data.cols(); ++s) {
                const bool gone = absent(i, s);
                const double expected = gone ? std::numeric_limits<double>::quiet_NaN() : Value(i, s) * cal;
                if (gone ? !std::isnan(data(fileRow[i], s)) : data(fileRow[i], s) != expected) {
                    ADD_FAILURE() << "row " << i << " sample " << s << ": " << data(fileRow[i], s) << ", expected "
                                  << expected;
                    return false;
                }
            }
        }
        return true;
    }

    QTemporaryDir dir;
    std::shared_ptr<LogCapture> capture;
    std::vector<uint32_t> streams;  // block row order
    SampleBlock block;
    std::unique_ptr<QFile> file;
    std::unique_ptr<FIFFLIB::FiffRawData> raw;
};

// Buffers hold one second when it fits in MAX_BUFFER_BYTES, else a whole fraction of a second
// not much shorter than what fits.
TEST(FifRecorderBufferSize, OneSecondOrAWholeFractionOfIt)
{
    struct Case {
        int32_t rate;
        int32_t channels;
        int32_t samples;
    };
    const Case cases[] = {
        {1000, 2, 1000},    // one second of a small system
        {5000, 104, 5000},  // 2080000 bytes: a second still fits
        {5000, 105, 2500},  // 2100000 bytes do not: half a second
        {5000, 300, 1250},  // 1747 samples fit; 5000 / 3 is not whole
        {5000, 768, 625},   // the largest system: 682 fit, an eighth of a second
        {1009, 1100, 476},  // a prime rate: no fraction of at least half of the 476 that fit
        {1000, 600000, 1},  // one sample is more than 2 MiB
        {0, 10, 0},         // no rate: no buffer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz x " << c.channels);
        EXPECT_EQ(FifRecorder::BufferSamples(c.rate, c.channels), c.samples);
    }
}

// Buffers of an eighth of a second, reused many times and never zeroed: blocks whose lengths do
// not divide a buffer, rows in another order than the file's, a channel absent for a while and
// NaN in a gap. Every value in the file is the one fed, NaN where its channel was absent, in data
// buffers of exactly one buffer's samples.
TEST_F(BufferTest, ReusedBuffersHoldExactlyWhatWasFed)
{
    AddChannels(768, 5000.0);
    auto recorder = Make();
    ASSERT_TRUE(recorder->StartRecording());
    ASSERT_EQ(recorder->GetSamplesPerBuffer(), 625);
    const size_t dropped = 5;  // index into streams of the channel that drops out
    const int64_t total = 5000 * 3 + 311;
    const size_t perBlock = 137;
    for (int64_t first = 0; first < total; first += perBlock) {
        const size_t count = static_cast<size_t>(std::min<int64_t>(perBlock, total - first));
        const bool absent = first >= 9000 && first < 11000;  // in buffers used many times before
        ASSERT_TRUE(
            recorder->ProcessData(Block(first, count, absent ? std::set<size_t>{dropped} : std::set<size_t>{})));
    }
    recorder->StopRecording();
    ASSERT_TRUE(recorder->WaitUntilFinished(std::chrono::seconds(60)));  // the writer has finished the file
    EXPECT_EQ(recorder->GetEndStatus(), RecordingCompleteStatus::Stopped);
    EXPECT_EQ(capture->Count("FifRecorder: Missing data for stream"), 1u);

    std::vector<Eigen::Index> fileRow;
    const Eigen::MatrixXd data = ReadFile(fileRow);
    ASSERT_EQ(data.cols(), total);
    // The channel is absent from the blocks that start in [9000, 11000).
    const auto blockStart = [&](int64_t s) { return s - s % static_cast<int64_t>(perBlock); };
    EXPECT_TRUE(FileHoldsPattern(data, fileRow, [&](size_t i, int64_t s) {
        return i == dropped && blockStart(s) >= 9000 && blockStart(s) < 11000;
    }));
    ASSERT_EQ(raw->rawdir.size(), static_cast<size_t>((total + 624) / 625));
    for (size_t b = 0; b < raw->rawdir.size(); ++b) {
        EXPECT_EQ(raw->rawdir[b].nsamp, b + 1 < raw->rawdir.size() ? 625 : total % 625) << b;
        EXPECT_EQ(raw->rawdir[b].type, FIFFLIB::FIFFT_FLOAT);
    }
}

// Seconds split into several buffers read the same with MNE-Python as with our reader: every
// value, the sampling frequency and the sample count.
TEST_F(BufferTest, SplitSecondsReadTheSameWithMne)
{
    AddChannels(120, 5000.0);
    auto recorder = Make();
    ASSERT_TRUE(recorder->StartRecording());
    ASSERT_EQ(recorder->GetSamplesPerBuffer(), 2500);
    const int64_t total = 6500;
    for (int64_t first = 0; first < total; first += 500) {
        ASSERT_TRUE(recorder->ProcessData(Block(first, 500)));
    }
    recorder->StopRecording();
    ASSERT_TRUE(recorder->WaitUntilFinished(std::chrono::seconds(60)));  // the writer has finished the file
    std::vector<Eigen::Index> fileRow;
    const Eigen::MatrixXd data = ReadFile(fileRow);
    ASSERT_EQ(data.cols(), total);
    EXPECT_TRUE(FileHoldsPattern(data, fileRow, [](size_t, int64_t) { return false; }));

    const nlohmann::json mne = ReadWithMne(dir.filePath("b_raw.fif"), dir.filePath("mne.json"));
    ASSERT_TRUE(mne.is_object());
    EXPECT_EQ(mne["sfreq"], 5000.0);
    ASSERT_EQ(mne["data"].size(), static_cast<size_t>(data.rows()));
    for (size_t row = 0; row < mne["data"].size(); ++row) {
        const auto& values = mne["data"][row];
        ASSERT_EQ(values.size(), static_cast<size_t>(total)) << row;
        for (int64_t s = 0; s < total; ++s) {
            ASSERT_EQ(values[static_cast<size_t>(s)].get<double>(), data(static_cast<Eigen::Index>(row), s))
                << row << " " << s;
        }
    }
}

// A disk slower than the data: buffers queue up until the recording holds the backlog its
// parameters allow, seconds of data or bytes, whichever is less; the next sample that needs a
// buffer ends the recording with a write failure, at once, and the writer still writes what is
// queued. Every sample taken is in the file.
TEST_F(BufferTest, DiskThatFallsBehindEndsTheRecordingAtItsBacklogLimit)
{
    AddChannels(520, 1000.0);  // 2080 bytes a sample: buffers of one second, 2.08 MB
    const struct {
        const char* name;
        uint32_t seconds;
        uint64_t bytes;
        size_t buffers;
    } cases[] = {
        {"the defaults: 30 s of data", RecordingParams{}.maxBacklogSeconds, RecordingParams{}.maxBacklogBytes, 30},
        {"fewer seconds", 4, RecordingParams{}.maxBacklogBytes, 4},
        {"less memory", 30, 7'000'000, 3},
        {"never fewer than two buffers", 0, 0, 2},
    };
    for (const auto& limit : cases) {
        SCOPED_TRACE(limit.name);
        params.maxBacklogSeconds = limit.seconds;
        params.maxBacklogBytes = limit.bytes;
        capture.reset();  // one capture at a time
        capture = std::make_shared<LogCapture>();
        QFile::remove(dir.filePath("b_raw.fif"));  // a recording never replaces a file
        auto recorder = Make();
        std::atomic<int> writes{0};
        // The disk takes nothing until the feed has stopped, so the writer falls behind however
        // slowly a loaded machine feeds; then 100 ms a buffer, about 20 MB/s.
        std::atomic<bool> feedOver{false};
        recorder->SetWriterHooksForTesting(
            [&] {
                ++writes;
                const auto deadline = Clock::now() + std::chrono::seconds(60);
                while (!feedOver && Clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            },
            std::chrono::seconds(60));
        ASSERT_TRUE(recorder->StartRecording());
        ASSERT_EQ(recorder->GetSamplesPerBuffer(), 1000);
        EXPECT_EQ(recorder->GetMaxBuffers(), limit.buffers);

        int blocks = 0;
        bool going = true;
        auto slowestCall = Clock::duration::zero();
        // Far more blocks than the buffers: the limit, not the length of the feed, ends it.
        while (going && blocks < 200) {
            const SampleBlock& next = Block(blocks * 1000, 1000);
            const auto called = Clock::now();
            going = recorder->ProcessData(next);
            slowestCall = std::max(slowestCall, Clock::now() - called);
            ++blocks;
        }
        feedOver = true;
        ASSERT_FALSE(going) << "the recording went on with the writer " << blocks - writes << " buffers behind";
        // Ending did not wait for the queue, at most a few buffers of which are written by now.
        EXPECT_LT(slowestCall, std::chrono::seconds(2));
        EXPECT_FALSE(recorder->ProcessData(Block(blocks * 1000, 1000)));
        ASSERT_TRUE(recorder->WaitUntilFinished(std::chrono::seconds(60)));
        EXPECT_EQ(recorder->GetEndStatus(), RecordingCompleteStatus::WriteFailed);
        EXPECT_EQ(capture->Count("FifRecorder: The disk cannot keep up with "), 1u) << capture->Text();
        EXPECT_EQ(capture->Count("status 4"), 1u);
        EXPECT_EQ(recorder->GetBufferBytes(), limit.buffers * 2080 * 1000);
        EXPECT_LE(recorder->GetPeakQueueDepth(), limit.buffers);
        EXPECT_EQ(capture->Count("took too long"), 0u);
        // The backlog's buffers are freed as the writer catches up.
        EXPECT_LE(recorder->GetBufferBytesNow(), 2u * 2080 * 1000);

        std::vector<Eigen::Index> fileRow;
        const Eigen::MatrixXd data = ReadFile(fileRow);
        EXPECT_EQ(static_cast<uint64_t>(data.cols()), recorder->GetSamplesRecorded());
        EXPECT_EQ(data.cols(), static_cast<Eigen::Index>(writes.load()) * 1000);
        EXPECT_TRUE(FileHoldsPattern(data, fileRow, [](size_t, int64_t) { return false; }));
    }
}

// A disk that stalls for seconds at the largest system (768 channels at 5 kHz, 15 MB of samples a
// second), while the data keep coming at their real pace: the backlog holds the stall, no block
// waits for the disk, the buffers return to the steady two once the disk is back, and the file
// holds every sample.
TEST_F(BufferTest, AMultiSecondDiskStallAtTheLargestSystemLosesNothing)
{
    AddChannels(768, 5000.0);
    auto recorder = Make();
    std::atomic<bool> stalled{false};
    std::atomic<bool> stallOver{false};
    recorder->SetWriterHooksForTesting(
        [&] {
            if (!stalled.exchange(true)) {
                // The first write stalls 3 s, as a journal commit or a USB disk can.
                std::this_thread::sleep_for(std::chrono::seconds(3));
                stallOver = true;
            }
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(recorder->StartRecording());
    const int32_t perBuffer = recorder->GetSamplesPerBuffer();
    const size_t bufferBytes = size_t{4} * 768 * static_cast<size_t>(perBuffer);
    EXPECT_GE(recorder->GetMaxBuffers() * bufferBytes, size_t{15'360'000} * 29);  // about 30 s of data

    // Blocks of 500 samples (0.1 s), handed over no faster than real time, until well after the
    // stall.
    const auto started = Clock::now();
    int64_t next = 0;
    auto slowestCall = Clock::duration::zero();
    while (!stallOver || next < 5000 * 5) {
        const auto due = started + std::chrono::microseconds(next * 200);
        std::this_thread::sleep_until(due);
        const auto called = Clock::now();
        ASSERT_TRUE(recorder->ProcessData(Block(next, 500))) << "sample " << next;
        slowestCall = std::max(slowestCall, Clock::now() - called);
        next += 500;
        ASSERT_LT(Clock::now() - started, std::chrono::seconds(120));
    }
    EXPECT_LT(slowestCall, std::chrono::seconds(2)) << "a block waited for the disk";
    EXPECT_EQ(capture->Count("FifRecorder: The disk cannot keep up"), 0u);
    EXPECT_GT(recorder->GetExtraBuffers(), 0);
    EXPECT_FALSE(recorder->StopRecording().empty());
    ASSERT_TRUE(recorder->WaitUntilFinished(std::chrono::seconds(60)));
    EXPECT_EQ(recorder->GetEndStatus(), RecordingCompleteStatus::Stopped);
    EXPECT_LE(recorder->GetBufferBytesNow(), 2 * bufferBytes);

    std::vector<Eigen::Index> fileRow;
    const Eigen::MatrixXd data = ReadFile(fileRow);
    EXPECT_EQ(data.cols(), next);
    EXPECT_TRUE(FileHoldsPattern(data, fileRow, [](size_t, int64_t) { return false; }));
}

// Ending a recording never waits for the disk: a stop while the disk holds every write returns at
// once and the writer finishes the file on its own thread. Destroying the recorder then (the
// system going away, the program exiting) waits until the disk has taken every queued buffer, and
// says so once the wait passes its notice delay: nothing that the disk takes once it recovers is
// dropped, and the recording is a stop. Both readers read every sample.
TEST_F(BufferTest, DestroyingDuringADiskStallWaitsForTheDiskAndDropsNothing)
{
    AddChannels(3, 1000.0);
    params.maxBacklogSeconds = 60;
    auto recorder = Make();
    const auto gate = std::make_shared<DiskGate>();
    const OpenOnExit opener{gate};  // a failed check does not leave the destructor waiting
    const auto notice = std::chrono::milliseconds(200);
    recorder->SetWriterHooksForTesting(gate->Hook(), notice);
    ASSERT_TRUE(recorder->StartRecording());
    const int seconds = 40;
    for (int b = 0; b < seconds; ++b) {
        ASSERT_TRUE(recorder->ProcessData(Block(b * 1000, 1000)));
    }
    ASSERT_TRUE(recorder->ProcessData(Block(seconds * 1000, 500)));  // a partial last buffer
    auto stopping = Clock::now();
    EXPECT_FALSE(recorder->StopRecording().empty());
    EXPECT_LT(Clock::now() - stopping, std::chrono::seconds(1)) << "the stop waited for the disk";
    EXPECT_FALSE(recorder->IsFinished());
    EXPECT_FALSE(recorder->ProcessData(Block(seconds * 1000 + 500, 1000)));

    std::atomic<bool> destroying{false};
    auto destroyed = std::async(std::launch::async, [&] {
        destroying = true;
        recorder.reset();
    });
    while (!destroying) {
        std::this_thread::yield();
    }
    // The disk stays stalled well past the notice delay, then recovers.
    std::this_thread::sleep_for(notice * 10);
    EXPECT_EQ(destroyed.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "the destructor returned while the disk still held the queue";
    gate->Open();
    ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(capture->Count("FifRecorder: Waiting for the disk to take the last samples of "), 1u) << capture->Text();
    EXPECT_EQ(capture->Count("dropped"), 0u) << capture->Text();
    EXPECT_EQ(capture->Count("status 1"), 1u) << "a stop whose samples all reached the disk: " << capture->Text();

    std::vector<Eigen::Index> fileRow;
    const Eigen::MatrixXd data = ReadFile(fileRow);
    EXPECT_EQ(data.cols(), seconds * 1000 + 500);
    EXPECT_TRUE(FileHoldsPattern(data, fileRow, [](size_t, int64_t) { return false; }));
    const nlohmann::json mne = ReadWithMne(dir.filePath("b_raw.fif"), dir.filePath("mne.json"));
    ASSERT_TRUE(mne.is_object());
    EXPECT_EQ(mne["data"][0].size(), static_cast<size_t>(data.cols()));
}

// A backlog of hundreds of megabytes while the disk stalls: once it has drained, the memory of its
// buffers goes back to the system, not only to the allocator.
TEST_F(BufferTest, TheMemoryOfABacklogGoesBackToTheSystemOnceItDrains)
{
    AddChannels(520, 1000.0);  // buffers of one second, 2.08 MB
    params.maxBacklogSeconds = 300;
    auto recorder = Make();
    const auto gate = std::make_shared<DiskGate>();
    const OpenOnExit opener{gate};
    recorder->SetWriterHooksForTesting(gate->Hook(), std::chrono::seconds(60));
    ASSERT_TRUE(recorder->StartRecording());
    const SampleBlock& second = Block(0, 1000);  // the values do not matter here, the memory does
    const long before = ProcessStatusKiB("VmRSS");
    const int seconds = 150;  // 312 MB queued
    for (int b = 0; b < seconds; ++b) {
        ASSERT_TRUE(recorder->ProcessData(second));
    }
    const long stalled = ProcessStatusKiB("VmRSS");
    ASSERT_GT(stalled - before, 250L * 1024) << "KiB resident while the disk stalls";
    gate->Open();
    EXPECT_FALSE(recorder->StopRecording().empty());
    ASSERT_TRUE(recorder->WaitUntilFinished(std::chrono::seconds(120)));
    EXPECT_EQ(recorder->GetEndStatus(), RecordingCompleteStatus::Stopped);
    EXPECT_LE(recorder->GetBufferBytesNow(), 2u * 2080 * 1000);
    // A wide margin: more than two thirds of the backlog is given back.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (ProcessStatusKiB("VmRSS") - before > 100L * 1024 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_LE(ProcessStatusKiB("VmRSS") - before, 100L * 1024)
        << "KiB still resident after the backlog drained (" << stalled - before << " KiB at its peak)";
}

// A disk that stalls while buffers keep coming: the backlog warning is a few records a second,
// however many buffers queue up past its depth.
TEST_F(BufferTest, TheBacklogWarningIsAFewRecordsASecond)
{
    AddChannels(3, 1000.0);
    params.maxBacklogSeconds = 400;  // warned past 60 buffers
    auto recorder = Make();
    const auto gate = std::make_shared<DiskGate>();
    const OpenOnExit opener{gate};
    recorder->SetWriterHooksForTesting(gate->Hook(), std::chrono::seconds(60));
    ASSERT_TRUE(recorder->StartRecording());
    const auto started = Clock::now();
    for (int b = 0; b < 399; ++b) {
        ASSERT_TRUE(recorder->ProcessData(Block(b * 1000, 1000)));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    const size_t warnings = capture->Count("FifRecorder: write queue backlog of ");
    EXPECT_GE(warnings, 1u);
    EXPECT_LE(warnings, static_cast<size_t>(ReportLimiter::kReportsPerSecond * (seconds + 2)))
        << "in " << seconds << " s: " << capture->Text();
    gate->Open();
    EXPECT_FALSE(recorder->StopRecording().empty());
    ASSERT_TRUE(recorder->WaitUntilFinished(std::chrono::seconds(60)));
    EXPECT_EQ(recorder->GetEndStatus(), RecordingCompleteStatus::Stopped);
}

}  // namespace
