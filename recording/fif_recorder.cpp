// A running recording: start and stop, the sample buffers that ProcessData fills on the
// connection thread, and the writer thread that appends them to the file. The set-up is in
// fif_recorder_setup.cpp.

#include "sorvane/recording/fif_recorder.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "sorvane/base/sorvane_logger.h"
#include "sorvane/base/thread_boundary.h"
#include "sorvane/fiff/fiff_tag.h"

namespace Sorvane {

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
    recording = true;
    StartWriterThread();
    return true;
}

bool FifRecorder::ProcessData(const SampleBlock& block)
{
    std::lock_guard<std::mutex> lock(recordingMutex);
    if (!TakingBlock(block.channels.empty())) {
        return recording;
    }
    const size_t sampleCount = block.channels.front().samples.size();
    sourceStride = 1;
    MapBlockRows(
        block.channels.size(), sampleCount, [&](size_t i) { return block.channels[i].streamId; },
        [&](size_t i) { return std::make_pair(block.channels[i].samples.data(), block.channels[i].samples.size()); });
    return TakeSamples(sampleCount);
}

bool FifRecorder::ProcessSamples(const double* values, size_t sampleCount, const std::vector<uint32_t>& streamIds)
{
    std::lock_guard<std::mutex> lock(recordingMutex);
    if (!TakingBlock(streamIds.empty())) {
        return recording;
    }
    sourceStride = streamIds.size();
    MapBlockRows(
        streamIds.size(), sampleCount, [&](size_t i) { return streamIds[i]; },
        [&](size_t i) { return std::make_pair(values + i, sampleCount); });
    return TakeSamples(sampleCount);
}

// Whether a block is to be taken: false when the recording is not active, or ends here because
// the writer failed (recording then false), or when the block has no rows (logged; not a reason
// to end the recording: the owner would release it as if it had ended).
bool FifRecorder::TakingBlock(bool empty)
{
    if (!recording) {
        return false;
    }
    if (writeFailed) {
        EndRecording(RecordingCompleteStatus::WriteFailed);
        return false;
    }
    if (empty) {
        logger.error("FifRecorder: SampleBlock empty");
        return false;
    }
    return samplesPerBuffer > 0;  // else buffers without room for a sample
}

// Stores the mapped block's `sampleCount` samples in the buffers, queueing each full buffer.
bool FifRecorder::TakeSamples(size_t sampleCount)
{
    if (sampleCount == 0) {
        return true;
    }
    if (blockHits < channelCount) {
        if (!firstCompleteSample) {
            // Nothing is recorded until every recorded channel has carried a value.
            for (const auto& [streamId, row] : rowOfStream) {
                if (!rowSeen[static_cast<size_t>(row)] && waitingStreams.insert(streamId).second) {
                    logger.warn("FifRecorder: No data for stream 0x{:06x}; samples are not recorded "
                                "until every recorded channel carries data",
                                streamId);
                }
            }
            return true;
        }
        ReportMissingStreams();
    }
    firstCompleteSample = true;

    size_t taken = 0;
    while (taken < sampleCount) {
        if (!currentBuffer && !TakeSpareBuffer()) {
            // Every buffer the recording may hold waits for the disk.
            logger.error("FifRecorder: The disk cannot keep up with {}: {} MiB of samples wait to be written, "
                         "as much as a recording holds; the recording ends with a write failure and the "
                         "queued samples are still written. Check the disk's speed and what else writes to it",
                         fiffFilePath.toStdString(), GetBufferBytes() >> 20);
            EndRecording(RecordingCompleteStatus::WriteFailed);
            return false;  // the rest of the block is dropped
        }
        size_t chunk = std::min(sampleCount - taken, static_cast<size_t>(bufferLength - bufferSampleIndex));
        if (maxSamples > 0) {
            const int64_t remaining = maxSamples - static_cast<int64_t>(samplesRecorded);
            chunk = std::min(chunk, static_cast<size_t>(remaining));
        }
        GatherSamples(taken, chunk);
        taken += chunk;
        bufferSampleIndex += static_cast<int32_t>(chunk);
        samplesRecorded += chunk;
        if (bufferSampleIndex == bufferLength) {
            QueueCurrentBuffer();
        }
        if (maxSamples > 0 && static_cast<int64_t>(samplesRecorded) >= maxSamples) {
            EndRecording(RecordingCompleteStatus::DurationReached);
            return false;  // the rest of the block is dropped
        }
    }
    return true;
}

// Pairs every row of the block with its recording row (rowSources, in recording-row order), marks
// the rows seen, counts them and lists the recorded rows the block lacks. Streams not recorded, a
// repeat of a stream and a row shorter than the block are left out. The stream-to-row lookups
// and their order are redone only when the block's streams change. `streamOf(i)` is row i's
// stream, `valuesOf(i)` its first value and its length.
template <typename StreamOf, typename ValuesOf>
void FifRecorder::MapBlockRows(size_t rows, size_t sampleCount, StreamOf streamOf, ValuesOf valuesOf)
{
    bool sameStreams = blockStreams.size() == rows;
    for (size_t i = 0; sameStreams && i < rows; ++i) {
        sameStreams = blockStreams[i] == streamOf(i);
    }
    if (!sameStreams) {
        blockStreams.resize(rows);
        mappedRows.resize(rows);
        blockOrder.clear();
        for (size_t i = 0; i < rows; ++i) {
            blockStreams[i] = streamOf(i);
            const auto it = rowOfStream.find(blockStreams[i]);
            mappedRows[i] = it == rowOfStream.end() ? -1 : it->second;
            if (mappedRows[i] >= 0) {
                blockOrder.push_back(static_cast<uint32_t>(i));
            }
        }
        std::stable_sort(blockOrder.begin(), blockOrder.end(),
                         [this](uint32_t a, uint32_t b) { return mappedRows[a] < mappedRows[b]; });
    }

    std::fill(rowSeen.begin(), rowSeen.end(), 0);
    blockHits = 0;
    rowSources.clear();  // keeps its capacity: no allocation per block
    absentRows.clear();
    for (const uint32_t i : blockOrder) {
        const auto row = static_cast<size_t>(mappedRows[i]);
        const auto [values, length] = valuesOf(i);
        if (rowSeen[row] || length < sampleCount) {
            if (!rowSeen[row] && !raggedBlockLogged) {
                raggedBlockLogged = true;
                logger.error("FifRecorder: Row of stream 0x{:06x} holds {} samples, not {}; its "
                             "values are not recorded",
                             blockStreams[i], length, sampleCount);
            }
            continue;
        }
        rowSeen[row] = 1;
        ++blockHits;
        rowSources.push_back(RowSource{values, row});
    }
    if (blockHits < channelCount) {
        for (size_t row = 0; row < rowSeen.size(); ++row) {
            if (!rowSeen[row]) {
                absentRows.push_back(row);
            }
        }
    }
    columnOfRow.clear();
    if (sourceStride != 1 && absentRows.empty() && !rowSources.empty()) {
        sampleValues = valuesOf(0).first;
        columnOfRow.resize(static_cast<size_t>(channelCount));
        for (const RowSource& source : rowSources) {
            columnOfRow[source.row] = static_cast<uint32_t>(source.samples - sampleValues);
        }
    }
}

// Stores `count` samples of the block from its sample `first` at bufferSampleIndex of the current
// buffer, converted to the file's format. Absent rows get 0.0: buffers are not zeroed. A block
// laid out sample by sample is read and written sample by sample, both in order. A block of rows
// is read in runs of GATHER_RUN samples (a cache line of doubles) and written down the buffer's
// columns, so that the writes of one run stay in a few kilobytes of the buffer; rows come in
// recording-row order, so each sample's stretch fills in order.
void FifRecorder::GatherSamples(size_t first, size_t count)
{
    const auto stride = static_cast<size_t>(channelCount);
    uint32_t* const start = currentBuffer.get() + static_cast<size_t>(bufferSampleIndex) * stride;
    const uint32_t zero = FIFFLIB::FiffTag::fileWord(0.0f);
    if (!columnOfRow.empty()) {
        const uint32_t* const columns = columnOfRow.data();
        for (size_t s = 0; s < count; ++s) {
            const double* const in = sampleValues + (first + s) * sourceStride;
            uint32_t* const out = start + s * stride;
            for (size_t row = 0; row < stride; ++row) {
                out[row] = FIFFLIB::FiffTag::fileWord(static_cast<float>(in[columns[row]]));
            }
        }
        return;
    }
    if (sourceStride != 1) {
        for (size_t s = 0; s < count; ++s) {
            const size_t offset = (first + s) * sourceStride;
            uint32_t* const out = start + s * stride;
            for (const RowSource& source : rowSources) {
                out[source.row] = FIFFLIB::FiffTag::fileWord(static_cast<float>(source.samples[offset]));
            }
            for (const size_t row : absentRows) {
                out[row] = zero;
            }
        }
        return;
    }
    constexpr size_t GATHER_RUN = 8;
    for (size_t run = 0; run < count; run += GATHER_RUN) {
        const size_t length = std::min(GATHER_RUN, count - run);
        uint32_t* const slot = start + run * stride;
        for (const RowSource& source : rowSources) {
            const double* values = source.samples + first + run;
            uint32_t* out = slot + source.row;
            for (size_t k = 0; k < length; ++k, out += stride) {
                *out = FIFFLIB::FiffTag::fileWord(static_cast<float>(values[k]));
            }
        }
        for (const size_t row : absentRows) {
            uint32_t* out = slot + row;
            for (size_t k = 0; k < length; ++k, out += stride) {
                *out = zero;
            }
        }
    }
}

void FifRecorder::ReportMissingStreams()
{
    for (const auto& [streamId, row] : rowOfStream) {
        if (!rowSeen[static_cast<size_t>(row)] && missingStreams.insert(streamId).second) {
            logger.info("FifRecorder: Missing data for stream 0x{:06x}", streamId);
        }
    }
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
        if (depth > backlogWarningDepth) {
            logger.warn("FifRecorder: write queue backlog of {} blocks; disk cannot keep up", depth);
        }
    }
    queueCondition.notify_one();
    bufferSampleIndex = 0;
    bufferLength = samplesPerBuffer;
    pendingSkip = 0;
    TakeSpareBuffer();
}

void FifRecorder::SkipSamples(uint64_t count)
{
    std::lock_guard<std::mutex> lock(recordingMutex);
    if (!recording || !firstCompleteSample || count == 0 || samplesPerBuffer <= 0) {
        return;  // before the first sample the file's time axis has not begun
    }
    if (bufferSampleIndex > 0) {
        QueueCurrentBuffer();  // a shorter buffer: readers take buffers of any length
    }
    // A skip counts buffers of the length of the buffer after it; one sample makes it exact.
    const uint64_t total = static_cast<uint64_t>(pendingSkip) + count;
    pendingSkip = static_cast<int32_t>(std::min<uint64_t>(total, INT32_MAX));
    bufferLength = 1;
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

// On the writer thread, once every queued buffer is written (or dropped after a failed write or
// the destructor's deadline): ends the file and settles the end status.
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
    if (samplesRecorded == 0) {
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

// The release of a recorder whose writer has not finished (the system going away, a scan that
// needs its file) waits for the queue, but not for ever: after the deadline the writer drops what
// is still queued. A write under way cannot be cut short.
void FifRecorder::JoinWriterThread()
{
    if (!WaitUntilFinished(drainDeadline)) {
        dataLost = true;
        size_t queued = 0;
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            queued = writeQueue.size();
        }
        logger.error("FifRecorder: The disk took too long to write the last samples of {}: {} buffer(s) of "
                     "{} samples still queued after {} ms are dropped. Check the disk's speed and what else "
                     "writes to it",
                     fiffFilePath.toStdString(), queued, samplesPerBuffer, drainDeadline.count());
    }
    writerThread->join();
    writerThread.reset();
}

void FifRecorder::WriterWorker()
{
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
            } else if (!writeFailed) {
                samplesSinceSpaceCheck += block.sampleCount;
                if (samplesSinceSpaceCheck >= int64_t{SPACE_CHECK_INTERVAL} * samplesPerSecond) {
                    if (EnoughFreeSpace()) {
                        samplesSinceSpaceCheck = 0;
                    } else {
                        writeFailed = true;
                    }
                }
            }
        }
        // One spare is kept; the buffers of a backlog are freed as the writer catches up, outside
        // the lock.
        SampleBuffer surplus;
        std::lock_guard<std::mutex> lock(queueMutex);
        if (bufferPool.empty()) {
            bufferPool.push_back(std::move(block.samples));
        } else {
            surplus = std::move(block.samples);
            --buffersAllocated;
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
