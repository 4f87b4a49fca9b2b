// The data path's blocks into the recording's buffers: each block's rows are paired with the
// file's rows and its samples converted into the buffer being filled, on the connection thread.

#include <algorithm>
#include <limits>
#include <utility>

#include <immintrin.h>

#include "sorvane/base/sorvane_logger.h"
#include "sorvane/fiff/fiff_tag.h"
#include "sorvane/recording/fif_recorder.h"

namespace Sorvane {

namespace {

// One sample's words in the file's row order, eight at a time: a 32-byte store takes one store
// slot where eight 4-byte ones take eight, and the buffer being filled is not in the cache, so
// the stores, not the reads, set the pace. Returns the rows written, a multiple of 8.
[[gnu::target("avx2")]] size_t GatherWordsWide(const uint32_t* in, const uint32_t* columns, size_t rows, uint32_t* out)
{
    size_t row = 0;
    for (; row + 8 <= rows; row += 8) {
        const uint32_t* c = columns + row;
        const __m256i words =
            _mm256_setr_epi32(static_cast<int>(in[c[0]]), static_cast<int>(in[c[1]]), static_cast<int>(in[c[2]]),
                              static_cast<int>(in[c[3]]), static_cast<int>(in[c[4]]), static_cast<int>(in[c[5]]),
                              static_cast<int>(in[c[6]]), static_cast<int>(in[c[7]]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + row), words);
    }
    return row;
}

}  // namespace

bool FifRecorder::ProcessData(const SampleBlock& block)
{
    std::lock_guard<std::mutex> lock(recordingMutex);
    if (!TakingBlock(block.channels.empty())) {
        return recording;
    }
    const size_t sampleCount = block.channels.front().samples.size();
    sampleWords = nullptr;
    MapBlockRows(
        block.channels.size(), sampleCount, [&](size_t i) { return block.channels[i].streamId; },
        [&](size_t i) { return std::make_pair(block.channels[i].samples.data(), block.channels[i].samples.size()); });
    return TakeSamples(sampleCount);
}

bool FifRecorder::ProcessSamples(const uint32_t* words, size_t sampleCount, const std::vector<uint32_t>& streamIds)
{
    std::lock_guard<std::mutex> lock(recordingMutex);
    if (!TakingBlock(streamIds.empty())) {
        return recording;
    }
    sampleWords = words;
    wordsPerSample = streamIds.size();
    MapBlockRows(
        streamIds.size(), sampleCount, [&](size_t i) { return streamIds[i]; },
        [&](size_t) { return std::make_pair(static_cast<const double*>(nullptr), sampleCount); });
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
// stream, `valuesOf(i)` its first value (null in a block of file words) and its length.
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
        rowSources.push_back(RowSource{values, i, row});
    }
    if (blockHits < channelCount) {
        for (size_t row = 0; row < rowSeen.size(); ++row) {
            if (!rowSeen[row]) {
                absentRows.push_back(row);
            }
        }
    }
    columnOfRow.clear();
    if (sampleWords != nullptr && absentRows.empty() && !rowSources.empty()) {
        columnOfRow.resize(static_cast<size_t>(channelCount));
        for (const RowSource& source : rowSources) {
            columnOfRow[source.row] = static_cast<uint32_t>(source.column);
        }
    }
}

// Stores `count` samples of the block from its sample `first` at bufferSampleIndex of the current
// buffer, in the file's format. Absent rows get NaN, as the data path gives a channel without a
// value: a channel removed while the recording runs (a stream the chassis stopped, a trigger
// disabled) has none, and 0.0 would read as one; buffers are not zeroed. A block of file
// words is copied sample by sample, read and written in order. A block of rows is converted as
// it is read, in runs of GATHER_RUN samples (a cache line of doubles) and written down the buffer's
// columns, so that the writes of one run stay in a few kilobytes of the buffer; rows come in
// recording-row order, so each sample's stretch fills in order.
void FifRecorder::GatherSamples(size_t first, size_t count)
{
    const auto stride = static_cast<size_t>(channelCount);
    uint32_t* const start = currentBuffer.get() + static_cast<size_t>(bufferSampleIndex) * stride;
    const uint32_t absent = FIFFLIB::FiffTag::fileWord(std::numeric_limits<float>::quiet_NaN());
    if (!columnOfRow.empty()) {
        const uint32_t* const columns = columnOfRow.data();
        static const bool wideVectors = __builtin_cpu_supports("avx2");
        for (size_t s = 0; s < count; ++s) {
            const uint32_t* const in = sampleWords + (first + s) * wordsPerSample;
            uint32_t* const out = start + s * stride;
            for (size_t row = wideVectors ? GatherWordsWide(in, columns, stride, out) : 0; row < stride; ++row) {
                out[row] = in[columns[row]];
            }
        }
        return;
    }
    if (sampleWords != nullptr) {
        for (size_t s = 0; s < count; ++s) {
            const uint32_t* const in = sampleWords + (first + s) * wordsPerSample;
            uint32_t* const out = start + s * stride;
            for (const RowSource& source : rowSources) {
                out[source.row] = in[source.column];
            }
            for (const size_t row : absentRows) {
                out[row] = absent;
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
                *out = absent;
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

}  // namespace Sorvane
