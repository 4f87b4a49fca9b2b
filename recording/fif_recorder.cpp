// A running recording: start and stop, the sample buffers that the data path's blocks fill on
// the connection thread (fif_recorder_blocks.cpp), and the writer thread that appends them to the
// file. The set-up is in fif_recorder_setup.cpp.

#include "sorvane/recording/fif_recorder.h"

#include <malloc.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "sorvane/base/sorvane_logger.h"
#include "sorvane/base/thread_boundary.h"
#include "sorvane/fiff/fiff_tag.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" void __sanitizer_purge_allocator();  // the sanitizer runtime's; not every compiler has its header
#endif

namespace Sorvane {

namespace {

// Buffers of backlogs freed before the memory goes back to the system. The pages of a small backlog
// are left to the allocator: giving them back would only make the next backlog fault them in again.
constexpr size_t MIN_RETURNED_BYTES = size_t{64} << 20;

// The buffers of a backlog, once freed, stay with the allocator, which keeps their pages resident
// for allocations that may never come: hundreds of megabytes after a long stall. They go back to
// the system. A sanitizer's allocator holds freed memory in its quarantine instead.
void ReturnFreedMemoryToSystem()
{
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_purge_allocator();
#endif
    malloc_trim(0);
}

}  // namespace

// ---- Recording ---------------------------------------------------------------------------------

FifRecorder::~FifRecorder()
{
    // The owner has released its lock on us; nobody else can call in any more.
    if (recording) {
        EndRecording(RecordingCompleteStatus::Aborted);
    }
    if (writerThread) {
        JoinWriterThread();
    } else {
        DiscardUnstartedDataFile();
    }
}

int32_t FifRecorder::BufferSamples(int32_t samplesPerSecond, int32_t channels)
{
    if (samplesPerSecond <= 0) {
        return 0;
    }
    const int64_t sampleBytes = int64_t{4} * std::max(channels, 1);
    const int64_t fit = std::max<int64_t>(1, static_cast<int64_t>(MAX_BUFFER_BYTES) / sampleBytes);
    if (fit >= samplesPerSecond) {
        return samplesPerSecond;
    }
    // A whole fraction of a second starts every second with a buffer, and a recording of whole
    // seconds ends with a full one.
    const int64_t shortest = std::max<int64_t>(1, fit / 2);
    for (int64_t parts = (samplesPerSecond + fit - 1) / fit; samplesPerSecond / parts >= shortest; ++parts) {
        if (samplesPerSecond % parts == 0) {
            return static_cast<int32_t>(samplesPerSecond / parts);
        }
    }
    return static_cast<int32_t>(fit);
}

// The last step of set-up: the buffer being filled and one spare, so that the writer can take a
// full buffer while the next fills; more are allocated while the writer is behind, up to the
// backlog the parameters allow: seconds of data or bytes, whichever is less.
void FifRecorder::SizeBuffers()
{
    samplesPerBuffer = BufferSamples(samplesPerSecond, channelCount);
    bufferBytes = sizeof(uint32_t) * static_cast<size_t>(channelCount) * static_cast<size_t>(samplesPerBuffer);
    const uint64_t bytesPerSecond =
        uint64_t{sizeof(uint32_t)} * static_cast<uint64_t>(channelCount) * static_cast<uint64_t>(samplesPerSecond);
    const uint64_t backlogBytes = std::min<uint64_t>(uint64_t{recordingParams.maxBacklogSeconds} * bytesPerSecond,
                                                     recordingParams.maxBacklogBytes);
    maxBuffers = std::max<size_t>(2, bufferBytes == 0 ? 0 : static_cast<size_t>(backlogBytes / bufferBytes));
    const size_t buffersPerSecond =
        samplesPerBuffer > 0 ? static_cast<size_t>((samplesPerSecond + samplesPerBuffer - 1) / samplesPerBuffer) : 1;
    backlogWarningDepth = std::min<size_t>(BACKLOG_WARNING_SECONDS * buffersPerSecond, maxBuffers / 2);
    rowSeen.assign(static_cast<size_t>(channelCount), 0);
    bufferPool.reserve(1);  // the pool keeps one spare: the writer's returns never allocate
    currentBuffer = std::make_unique_for_overwrite<uint32_t[]>(bufferBytes / sizeof(uint32_t));
    bufferPool.push_back(std::make_unique_for_overwrite<uint32_t[]>(bufferBytes / sizeof(uint32_t)));
    buffersAllocated = 2;
    peakBuffersAllocated = 2;
}

bool FifRecorder::StartRecording()
{
    std::lock_guard<std::mutex> lock(recordingMutex);
    if (!ready) {
        logger.error("FifRecorder: Recording to {} was not set up; not started", fiffFilePath.toStdString());
        return false;
    }
    if (writerThread || recording) {
        logger.warn("FifRecorder: Recording to {} already started", fiffFilePath.toStdString());
        return false;
    }
    // A FIFF file without channel information is one no reader accepts.
    if (channelCount == 0) {
        logger.error("FifRecorder: No channel carries data yet, so {} would hold no channel; start "
                     "the recording once the channels deliver samples",
                     fiffFilePath.toStdString());
        DiscardUnstartedDataFile();
        return false;
    }

    startTime = std::chrono::system_clock::now();
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::microseconds>(startTime.time_since_epoch()).count();
    measInfo.meas_date = {static_cast<FIFFLIB::fiff_int_t>(sinceEpoch / 1000000),
                          static_cast<FIFFLIB::fiff_int_t>(sinceEpoch % 1000000)};

    if (!CreateDataFile()) {
        endStatus = RecordingCompleteStatus::WriteFailed;
        DiscardUnstartedDataFile();
        return false;
    }
    Eigen::RowVectorXd cals;  // filled by the stream, not needed here
    fiffStream = FIFFLIB::FiffStream::start_writing_raw(outputFile, measInfo, cals);
    if (!fiffStream) {
        logger.error("FifRecorder: Failed to open {} for writing: {}", fiffFilePath.toStdString(),
                     outputFile.errorString().toStdString());
        endStatus = RecordingCompleteStatus::WriteFailed;
        DiscardUnstartedDataFile();
        return false;
    }
    ownsDataFile = false;  // it holds a recording now
    // Written only now that the recording's own file exists: a recording that does not start
    // leaves nothing behind, and one that would replace a recording changes none of its files.
    WriteStartFiles();

    bufferSampleIndex = 0;
    bufferLength = samplesPerBuffer;
    pendingSkip = 0;
    samplesRecorded = 0;
    samplesSinceSpaceCheck = 0;
    fileSamples = 0;
    recording = true;
    StartWriterThread();
    return true;
}

// The full current buffer goes to the writer; a spare, when there is one, becomes the current
// buffer. Without one, currentBuffer stays null until the next sample needs it.
void FifRecorder::QueueCurrentBuffer()
{
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        writeQueue.push_back(WriteBlock{std::move(currentBuffer), bufferSampleIndex, pendingSkip});
        const size_t depth = writeQueue.size();
        peakQueueDepth = std::max<uint64_t>(peakQueueDepth, depth);
        uint64_t unreported = 0;
        if (depth > backlogWarningDepth && backlogReports.Admit(unreported)) {
            if (unreported == 0) {
                logger.warn("FifRecorder: write queue backlog of {} blocks; disk cannot keep up", depth);
            } else {
                logger.warn("FifRecorder: write queue backlog of {} blocks; disk cannot keep up ({} more backlog "
                            "warnings since the last report not logged)",
                            depth, unreported);
            }
        }
    }
    queueCondition.notify_one();
    bufferSampleIndex = 0;
    bufferLength = samplesPerBuffer;
    pendingSkip = 0;
    TakeSpareBuffer();
}

uint64_t FifRecorder::SkipSamples(uint64_t count)
{
    std::lock_guard<std::mutex> lock(recordingMutex);
    if (!recording || !firstCompleteSample || count == 0 || samplesPerBuffer <= 0) {
        return 0;  // before the first sample the file's time axis has not begun
    }
    if (bufferSampleIndex > 0) {
        QueueCurrentBuffer();  // a shorter buffer: readers take buffers of any length
    }
    // A skip counts buffers of the length of the buffer after it; one sample makes it exact.
    const int32_t before = pendingSkip;
    const uint64_t total = static_cast<uint64_t>(before) + count;
    pendingSkip = static_cast<int32_t>(std::min<uint64_t>(total, INT32_MAX));
    bufferLength = 1;
    return static_cast<uint64_t>(pendingSkip - before);
}

// A spare from the pool, else a new buffer while fewer than maxBuffers exist; false when every
// buffer is queued or being written.
bool FifRecorder::TakeSpareBuffer()
{
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (!bufferPool.empty()) {
            currentBuffer = std::move(bufferPool.back());
            bufferPool.pop_back();
            return true;
        }
        if (buffersAllocated >= maxBuffers) {
            return false;
        }
        ++buffersAllocated;
        peakBuffersAllocated = std::max(peakBuffersAllocated, buffersAllocated);
        ++extraBuffers;
    }
    // Allocated outside the lock, so the writer is not held up; not zeroed (see SampleBuffer).
    currentBuffer = std::make_unique_for_overwrite<uint32_t[]>(bufferBytes / sizeof(uint32_t));
    return true;
}

std::string FifRecorder::StopRecording()
{
    std::lock_guard<std::mutex> lock(recordingMutex);
    return EndRecording(RecordingCompleteStatus::Stopped).toStdString();
}

size_t FifRecorder::GetBufferBytesNow()
{
    std::lock_guard<std::mutex> lock(queueMutex);
    return bufferBytes * buffersAllocated;
}

bool FifRecorder::HasEnded()
{
    std::lock_guard<std::mutex> lock(recordingMutex);
    return !recording;
}

bool FifRecorder::WaitUntilFinished(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(queueMutex);
    return finishedCondition.wait_for(lock, timeout, [this] { return finished.load(); });
}

// Hands the partial last buffer to the writer, after the queued ones, and lets it finish the file
// on its own thread: the caller (often the connection thread) never waits for the disk.
QString FifRecorder::EndRecording(RecordingCompleteStatus status)
{
    if (!recording) {
        logger.warn("FifRecorder: Recording not active");
        return {};
    }
    recording = false;
    endStatus = status;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (bufferSampleIndex > 0) {
            writeQueue.push_back(WriteBlock{std::move(currentBuffer), bufferSampleIndex, pendingSkip});
        }
        // Under the lock, so the writer cannot miss the wake-up between its test and its wait.
        stopWriter = true;
    }
    queueCondition.notify_one();
    bufferSampleIndex = 0;
    return fiffFilePath;
}

// On the writer thread, once every queued buffer is written (or dropped after a failed write): ends
// the file and settles the end status.
void FifRecorder::FinishFile()
{
    int32_t extra = 0;
    uint64_t peakDepth = 0;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        extra = extraBuffers;
        peakDepth = peakQueueDepth;
    }
    if (extra > 0) {
        logger.info("FifRecorder: writer fell behind {} time(s); allocated {} extra buffer(s), peak "
                    "queue depth {} blocks",
                    extra, extra, peakDepth);
    }
    // The file of a recording without samples is no recording: no reader opens it as one.
    if (samplesRecorded == 0 && !waitingStreams.empty()) {
        logger.warn("FifRecorder: Recording {} holds no samples: {} recorded stream(s) never carried "
                    "data",
                    fiffFilePath.toStdString(), waitingStreams.size());
    } else if (samplesRecorded == 0) {
        logger.warn("FifRecorder: Recording {} holds no samples: it ended before its first sample was taken",
                    fiffFilePath.toStdString());
    }
    if (!fiffStream->finish_writing_raw()) {
        dataLost = true;
    }
    fiffStream.reset();
    // Samples that did not reach the file make the recording a failed one, however it ended.
    RecordingCompleteStatus status = endStatus;
    if (dataLost && status != RecordingCompleteStatus::Aborted) {
        logger.error("FifRecorder: Writing {} failed; the file is incomplete", fiffFilePath.toStdString());
        status = RecordingCompleteStatus::WriteFailed;
    }
    logger.info("FifRecorder: Recording ended, wrote {} samples, status {}", samplesRecorded,
                static_cast<int32_t>(status));
    endStatus = status;
    // Samples taken whose first buffer did not reach the file (a full disk at the first write)
    // leave a file as empty as a recording stopped before its first sample.
    if (fileSamples == 0) {
        RemoveEmptyRecording();  // a file no reader opens is no recording; no pipeline should meet it
    } else if (bidsEnabled) {
        WriteBidsMegSidecar();  // now that the duration is known
    }
}

// ---- Writer thread -----------------------------------------------------------------------------

void FifRecorder::StartWriterThread()
{
    stopWriter = false;
    writeFailed = false;
    dataLost = false;
    finished = false;
    writerThread = std::make_shared<std::thread>(&FifRecorder::WriterWorker, this);
}

// The release of a recorder whose writer has not finished (the system going away, the program
// exiting, a scan that needs its file) waits until every queued buffer is on disk: a lab wants the
// samples that a stalled disk takes once it recovers, and a write under way cannot be cut short
// anyway (nor can a program end while one of its threads is inside a write the disk holds). A
// wait past the notice delay is logged, so that a program that seems to hang says why.
void FifRecorder::JoinWriterThread()
{
    if (!WaitUntilFinished(drainNotice)) {
        size_t queued = 0;
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            queued = writeQueue.size();
        }
        logger.warn("FifRecorder: Waiting for the disk to take the last samples of {}: {} buffer(s) of {} "
                    "samples still queued after {} ms. The file is finished once they are written; check the "
                    "disk's speed and what else writes to it",
                    fiffFilePath.toStdString(), queued, samplesPerBuffer, drainNotice.count());
    }
    writerThread->join();
    writerThread.reset();
}

void FifRecorder::WriterWorker()
{
    size_t backlogFreed = 0;  // bytes of backlog buffers freed since memory was last given back
    for (;;) {
        WriteBlock block;
        {
            std::unique_lock<std::mutex> lock(queueMutex);
            queueCondition.wait(lock, [this] { return !writeQueue.empty() || stopWriter; });
            if (writeQueue.empty()) {
                break;  // stopped, and every queued buffer handled
            }
            block = std::move(writeQueue.front());
            writeQueue.pop_front();
        }
        // After a low-space warning the queued buffers are still written (the 250 MiB margin is
        // there for them); after a failed write nothing more is.
        if (!dataLost) {
            if (!CatchAtBoundary("The recording writer", [&] {
                    if (beforeWriteForTesting) {
                        beforeWriteForTesting();
                    }
                    if (block.skippedBefore > 0 && !fiffStream->write_data_skip(block.skippedBefore)) {
                        logger.error("FifRecorder: Failed to mark {} skipped samples in {}: {}", block.skippedBefore,
                                     fiffFilePath.toStdString(), outputFile.errorString().toStdString());
                        return false;
                    }
                    return WriteBlockToStream(block.samples.get(), block.sampleCount);
                })) {
                dataLost = true;
                writeFailed = true;
            } else {
                fileSamples += static_cast<uint64_t>(block.skippedBefore) + static_cast<uint64_t>(block.sampleCount);
                samplesSinceSpaceCheck += block.sampleCount;
                if (!writeFailed && samplesSinceSpaceCheck >= int64_t{SPACE_CHECK_INTERVAL} * samplesPerSecond) {
                    if (EnoughFreeSpace()) {
                        samplesSinceSpaceCheck = 0;
                    } else {
                        writeFailed = true;
                    }
                }
            }
        }
        // One spare is kept; the buffers of a backlog are freed as the writer catches up, outside
        // the lock, and their memory is given back once the queue is empty.
        bool drained = false;
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            if (bufferPool.empty()) {
                bufferPool.push_back(std::move(block.samples));
            } else {
                backlogFreed += bufferBytes;
                --buffersAllocated;
            }
            drained = writeQueue.empty();
        }
        block.samples.reset();
        if (drained && backlogFreed >= MIN_RETURNED_BYTES) {
            ReturnFreedMemoryToSystem();
            backlogFreed = 0;
        }
    }
    if (!CatchAtBoundary("The recording writer", [this] { FinishFile(); })) {
        dataLost = true;
    }
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        finished = true;
    }
    finishedCondition.notify_all();
    if (finishedHook) {
        CatchAtBoundary("The recording writer's end", finishedHook);
    }
}

bool FifRecorder::WriteBlockToStream(const uint32_t* samples, int32_t sampleCount)
{
    if (sampleCount <= 0) {
        return true;
    }
    if (!fiffStream->append_raw_samples(reinterpret_cast<const char*>(samples), sampleCount)) {
        // The stream has logged the cause; cutting the file back since has reset the file's own.
        logger.error("FifRecorder: Failed to write {} samples to {}; the recording ends", sampleCount,
                     fiffFilePath.toStdString());
        return false;
    }
    // Push the buffer to the file now, so a full disk shows at this buffer, not at the end.
    if (!outputFile.flush() || outputFile.error() != QFileDevice::NoError) {
        logger.error("FifRecorder: Failed to write {} samples to {}: {}", sampleCount, fiffFilePath.toStdString(),
                     outputFile.errorString().toStdString());
        return false;
    }
    return true;
}

bool FifRecorder::EnoughFreeSpace()
{
    const QByteArray directory = QFile::encodeName(recordingDirectory);
    struct statvfs fileSystem {};
    int error = 0;
    bool queried = false;
    for (int attempt = 0; attempt < 3 && !queried; ++attempt) {
        if (attempt > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // resumes after signals
        }
        queried = statvfs(directory.constData(), &fileSystem) == 0;
        error = queried ? 0 : errno;
    }
    // f_bavail counts blocks of f_frsize bytes, the unit POSIX defines for it.
    const uint64_t available =
        queried ? static_cast<uint64_t>(fileSystem.f_bavail) * static_cast<uint64_t>(fileSystem.f_frsize) : 0;
    if (available >= MIN_FREE_BYTES) {
        return true;
    }
    constexpr uint64_t kMiB = 1024 * 1024;
    std::string shownDirectory = recordingDirectory.toStdString();
    if (shownDirectory.size() > 1 && shownDirectory.back() == '/') shownDirectory.pop_back();
    logger.warn("FifRecorder: low disk space; avail {} MiB in {}, below the {} MiB the recorder keeps free; "
                "the recording ends",
                available / kMiB, shownDirectory, MIN_FREE_BYTES / kMiB);
    if (!queried) {
        logger.warn("FifRecorder: error {}", std::generic_category().message(error));
    }
    return false;
}

}  // namespace Sorvane
