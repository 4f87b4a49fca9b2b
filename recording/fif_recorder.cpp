// A running recording: start and stop, the one-second buffers that ProcessData fills on the
// connection thread, and the writer thread that appends them to the file. The set-up is in
// fif_recorder_setup.cpp.

#include "sorvane/recording/fif_recorder.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "sorvane/base/sorvane_logger.h"
#include "sorvane/base/thread_boundary.h"

namespace Sorvane {

// ---- Recording ---------------------------------------------------------------------------------

FifRecorder::~FifRecorder()
{
    // The owner has released its lock on us; nobody else can call in any more.
    if (fiffStream) {
        EndRecording(RecordingCompleteStatus::Aborted);
    } else {
        DiscardUnstartedDataFile();
    }
}

bool FifRecorder::StartRecording()
{
    std::lock_guard<std::mutex> lock(recordingMutex);
    if (!ready) {
        logger.error("FifRecorder: Recording to {} was not set up; not started", fiffFilePath.toStdString());
        return false;
    }
    if (fiffStream || recording) {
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
    WriteChannelsFile();
    if (bidsEnabled) {
        WriteBidsStartSidecars();
    }

    bufferSampleIndex = 0;
    samplesRecorded = 0;
    blocksSinceSpaceCheck = 0;
    recording = true;
    StartWriterThread();
    return true;
}

bool FifRecorder::ProcessData(const SampleBlock& block)
{
    std::lock_guard<std::mutex> lock(recordingMutex);
    if (!recording) {
        return false;
    }
    if (writeFailed) {
        EndRecording(RecordingCompleteStatus::WriteFailed);
        return false;
    }
    if (block.channels.empty()) {
        // Not a reason to end the recording: the owner would release it as if it had ended.
        logger.error("FifRecorder: SampleBlock empty");
        return true;
    }
    const size_t sampleCount = block.channels.front().samples.size();
    if (sampleCount == 0 || samplesPerBuffer <= 0) {
        return true;  // nothing to take, or buffers without room for a sample
    }

    MapBlockRows(block);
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

    const size_t stride = static_cast<size_t>(channelCount);
    size_t taken = 0;
    while (taken < sampleCount) {
        size_t chunk = std::min(sampleCount - taken, static_cast<size_t>(samplesPerBuffer - bufferSampleIndex));
        if (maxSamples > 0) {
            const int64_t remaining = maxSamples - static_cast<int64_t>(samplesRecorded);
            chunk = std::min(chunk, static_cast<size_t>(remaining));
        }
        // Sample by sample: the writes of one sample stay within one stretch of the buffer, which
        // for hundreds of channels is far kinder to the caches than a row at a time.
        double* slot = currentBuffer.data() + static_cast<size_t>(bufferSampleIndex) * stride;
        for (size_t k = taken; k < taken + chunk; ++k, slot += stride) {
            for (const RowSource& source : rowSources) {
                slot[source.row] = source.samples[k];
            }
        }
        taken += chunk;
        bufferSampleIndex += static_cast<int32_t>(chunk);
        samplesRecorded += chunk;
        if (bufferSampleIndex == samplesPerBuffer) {
            QueueCurrentBuffer();
        }
        if (maxSamples > 0 && static_cast<int64_t>(samplesRecorded) >= maxSamples) {
            EndRecording(RecordingCompleteStatus::DurationReached);
            return false;  // the rest of the block is dropped
        }
    }
    return true;
}

// Pairs every row of the block with its recording row (rowSources), marks the rows seen and
// counts them. Streams not recorded, a repeat of a stream and a row shorter than the first are
// left out. The stream-to-row lookups are redone only when the block's streams change.
void FifRecorder::MapBlockRows(const SampleBlock& block)
{
    const size_t rows = block.channels.size();
    bool sameStreams = blockStreams.size() == rows;
    for (size_t i = 0; sameStreams && i < rows; ++i) {
        sameStreams = blockStreams[i] == block.channels[i].streamId;
    }
    if (!sameStreams) {
        blockStreams.resize(rows);
        mappedRows.resize(rows);
        for (size_t i = 0; i < rows; ++i) {
            blockStreams[i] = block.channels[i].streamId;
            const auto it = rowOfStream.find(blockStreams[i]);
            mappedRows[i] = it == rowOfStream.end() ? -1 : it->second;
        }
    }

    std::fill(rowSeen.begin(), rowSeen.end(), 0);
    blockHits = 0;
    rowSources.clear();  // keeps its capacity: no allocation per block
    const size_t sampleCount = block.channels.front().samples.size();
    for (size_t i = 0; i < rows; ++i) {
        const int32_t row = mappedRows[i];
        if (row < 0) {
            continue;
        }
        const std::vector<double>& samples = block.channels[i].samples;
        if (rowSeen[static_cast<size_t>(row)] || samples.size() < sampleCount) {
            if (!rowSeen[static_cast<size_t>(row)] && !raggedBlockLogged) {
                raggedBlockLogged = true;
                logger.error("FifRecorder: Row of stream 0x{:06x} holds {} samples, not {}; its "
                             "values are not recorded",
                             blockStreams[i], samples.size(), sampleCount);
            }
            continue;
        }
        rowSeen[static_cast<size_t>(row)] = 1;
        ++blockHits;
        rowSources.push_back(RowSource{samples.data(), static_cast<size_t>(row)});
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

void FifRecorder::QueueCurrentBuffer()
{
    Eigen::MatrixXd spare;
    bool poolEmpty = false;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        poolEmpty = bufferPool.empty();
        if (poolEmpty) {
            ++extraBuffers;
        } else {
            spare = std::move(bufferPool.back());
            bufferPool.pop_back();
        }
        writeQueue.push_back(WriteBlock{std::move(currentBuffer), bufferSampleIndex});
        const size_t depth = writeQueue.size();
        peakQueueDepth = std::max<uint64_t>(peakQueueDepth, depth);
        if (depth > BACKLOG_WARNING_DEPTH) {
            logger.warn("FifRecorder: write queue backlog of {} blocks; disk cannot keep up", depth);
        }
    }
    queueCondition.notify_one();
    if (poolEmpty) {  // allocated and zeroed outside the lock, so the writer is not held up
        spare = Eigen::MatrixXd::Zero(channelCount, samplesPerBuffer);
    }
    currentBuffer = std::move(spare);
    bufferSampleIndex = 0;
}

std::string FifRecorder::StopRecording()
{
    std::lock_guard<std::mutex> lock(recordingMutex);
    return EndRecording(RecordingCompleteStatus::Stopped).toStdString();
}

QString FifRecorder::EndRecording(RecordingCompleteStatus status)
{
    if (!fiffStream) {
        logger.warn("FifRecorder: Recording not active");
        return {};
    }
    recording = false;
    StopWriterThread();  // every queued buffer is written (or, after a failed write, dropped)

    if (!dataLost && !WriteBlockToStream(currentBuffer, bufferSampleIndex)) {
        dataLost = true;
    }
    bufferSampleIndex = 0;
    if (extraBuffers > 0) {
        logger.info("FifRecorder: writer fell behind {} time(s); allocated {} extra buffer(s), peak "
                    "queue depth {} blocks",
                    extraBuffers, extraBuffers, peakQueueDepth);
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
    if (dataLost && status != RecordingCompleteStatus::Aborted) {
        logger.error("FifRecorder: Writing {} failed; the file is incomplete", fiffFilePath.toStdString());
        status = RecordingCompleteStatus::WriteFailed;
    }
    logger.info("FifRecorder: Recording ended, wrote {} samples, status {}", samplesRecorded,
                static_cast<int32_t>(status));
    endStatus = status;
    if (bidsEnabled) {
        WriteBidsMegSidecar();  // now that the duration is known
    }
    return fiffFilePath;
}

// ---- Writer thread -----------------------------------------------------------------------------

void FifRecorder::StartWriterThread()
{
    stopWriter = false;
    writeFailed = false;
    dataLost = false;
    writerThread = std::make_shared<std::thread>(&FifRecorder::WriterWorker, this);
}

void FifRecorder::StopWriterThread()
{
    if (!writerThread) {
        return;
    }
    {
        // Under the lock, so the writer cannot miss the wake-up between its test and its wait.
        std::lock_guard<std::mutex> lock(queueMutex);
        stopWriter = true;
    }
    queueCondition.notify_one();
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
                return;  // stopped, and every queued buffer handled
            }
            block = std::move(writeQueue.front());
            writeQueue.pop_front();
        }
        // After a low-space warning the queued buffers are still written (the 250 MiB margin is
        // there for them); after a failed write nothing more is.
        if (!dataLost) {
            if (!CatchAtBoundary("The recording writer",
                                 [&] { return WriteBlockToStream(block.samples, block.sampleCount); })) {
                dataLost = true;
                writeFailed = true;
            } else if (!writeFailed && ++blocksSinceSpaceCheck >= SPACE_CHECK_INTERVAL) {
                if (EnoughFreeSpace()) {
                    blocksSinceSpaceCheck = 0;
                } else {
                    writeFailed = true;
                }
            }
        }
        block.samples.setZero();
        std::lock_guard<std::mutex> lock(queueMutex);
        bufferPool.push_back(std::move(block.samples));
    }
}

bool FifRecorder::WriteBlockToStream(const Eigen::MatrixXd& samples, int32_t sampleCount)
{
    if (sampleCount <= 0) {
        return true;
    }
    // A full buffer is written as it is; only the last, partial one is copied.
    const bool written = sampleCount == samples.cols() ? fiffStream->write_raw_buffer(samples)
                                                       : fiffStream->write_raw_buffer(samples.leftCols(sampleCount));
    if (!written) {
        logger.error("FifRecorder: Failed to write {} samples to {}: {}", sampleCount, fiffFilePath.toStdString(),
                     outputFile.errorString().toStdString());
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
    logger.warn("FifRecorder: low disk space; avail {} minfree {}", available, MIN_FREE_BYTES);
    if (!queried) {
        logger.warn("FifRecorder: error {}", std::generic_category().message(error));
    }
    return false;
}

}  // namespace Sorvane
