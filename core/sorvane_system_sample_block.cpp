// The sample block of the system object: decoded samples are queued, one value per row, and
// delivered as a block to the recorder and to callbackDataReady.
//
// One pass: a sample's values are written side by side into the stripe (sample after sample,
// each sample's values in row order), where they stay in the cache while the next few samples
// arrive. Every kStripeSamples samples, and at delivery, the stripe is turned: its values are
// copied into the application's rows, scaled to physical units, a cache line of each row at a
// time, and into the block's file words, the raw values as the recording stores them (big-endian
// 32-bit floats, sample after sample: the order of its file). At delivery the recorder takes the
// file words as they lie, one sequential read. Only the stripe holds doubles of the raw values,
// so the block's rows and words (600 and 300 KiB at the largest system) stay in the cache
// together.
//
// Called with m_systemMutex held (see sorvane_system_data_path.cpp).

#include <algorithm>
#include <limits>
#include <utility>

#include <immintrin.h>

#include "sorvane/base/sorvane_logger.h"
#include "sorvane/core/sorvane_system_impl.h"
#include "sorvane/fiff/fiff_tag.h"

namespace Sorvane {

namespace {

// Samples per row reserved when the rows are built: a block larger than this grows its rows as
// the samples arrive instead of reserving up to 4 G samples (32 GiB) per row at once.
constexpr uint32_t kMaxReservedSamplesPerRow = 1u << 16;

// Samples turned into the rows at once: a cache line of doubles in each row.
constexpr uint32_t kStripeSamples = 8;

// Turns samples [first, end) of rows [firstRow, endRow) of the stripe (`rows` values per sample)
// into the rows from sample `at`, scaled: rowData[r][at + s] = stripe[s * rows + r] * scale[r].
[[gnu::always_inline]] inline void TurnScalar(const double* stripe, size_t rows, size_t firstRow, size_t endRow,
                                              uint32_t first, uint32_t end, double* const* rowData, uint32_t at,
                                              const double* scale)
{
    for (size_t r = firstRow; r < endRow; ++r) {
        double* const values = rowData[r] + at;
        for (uint32_t s = first; s < end; ++s) {
            values[s] = stripe[s * rows + r] * scale[r];
        }
    }
}

// The same with 256-bit vectors: four rows of four samples at a time, transposed in registers.
[[gnu::target("avx2")]] void TurnWide(const double* stripe, size_t rows, uint32_t count, double* const* rowData,
                                      uint32_t at, const double* scale)
{
    size_t r = 0;
    for (; r + 4 <= rows; r += 4) {
        const __m256d factors = _mm256_loadu_pd(scale + r);
        uint32_t s = 0;
        for (; s + 4 <= count; s += 4) {
            const double* in = stripe + s * rows + r;
            const __m256d a0 = _mm256_mul_pd(_mm256_loadu_pd(in), factors);
            const __m256d a1 = _mm256_mul_pd(_mm256_loadu_pd(in + rows), factors);
            const __m256d a2 = _mm256_mul_pd(_mm256_loadu_pd(in + 2 * rows), factors);
            const __m256d a3 = _mm256_mul_pd(_mm256_loadu_pd(in + 3 * rows), factors);
            const __m256d t0 = _mm256_unpacklo_pd(a0, a1);
            const __m256d t1 = _mm256_unpackhi_pd(a0, a1);
            const __m256d t2 = _mm256_unpacklo_pd(a2, a3);
            const __m256d t3 = _mm256_unpackhi_pd(a2, a3);
            _mm256_storeu_pd(rowData[r] + at + s, _mm256_permute2f128_pd(t0, t2, 0x20));
            _mm256_storeu_pd(rowData[r + 1] + at + s, _mm256_permute2f128_pd(t1, t3, 0x20));
            _mm256_storeu_pd(rowData[r + 2] + at + s, _mm256_permute2f128_pd(t0, t2, 0x31));
            _mm256_storeu_pd(rowData[r + 3] + at + s, _mm256_permute2f128_pd(t1, t3, 0x31));
        }
        TurnScalar(stripe, rows, r, r + 4, s, count, rowData, at, scale);  // the samples short of four
    }
    TurnScalar(stripe, rows, r, rows, 0, count, rowData, at, scale);
}

}  // namespace

bool SorvaneSystemImpl::QueuePlannedSample(const DataSample& sample)
{
    if (m_planGeneration != m_channelGeneration || m_rebuildSampleBlock || !m_channelsGoingAway.empty()) {
        return false;
    }
    const std::vector<DataElement>& elements = sample.elements;
    const size_t count = elements.size();
    if (count != m_planStreamIds.size()) {
        return false;
    }
    // Values are written before their ids are known to match: a sample that leaves the plan takes
    // the checked road, which writes every row of the same place again.
    double* const out = SampleRoom();
    const uint32_t* planIds = m_planStreamIds.data();
    const uint32_t* rows = m_planRows.data();
    uint32_t differ = 0;
    for (size_t i = 0; i < count; ++i) {
        differ |= elements[i].streamId ^ planIds[i];
        const uint32_t row = rows[i];
        if (row != kPlanDropped) {
            out[row] = elements[i].value;
        }
    }
    if (differ != 0) {
        return false;
    }
    m_plannedTimestamp = sample.timestamp;
    m_plannedTimestampPending = true;
    SampleQueued();
    return true;
}

bool SorvaneSystemImpl::QueueSample(const DataSample& sample)
{
    if (m_rebuildSampleBlock) {
        if (m_activeChannels.empty()) {
            return false;
        }
        // Rows in ascending stream id, so a block's layout depends only on its channel set.
        std::vector<uint32_t> validIds;
        validIds.reserve(m_activeChannels.size());
        for (const auto& [id, record] : m_activeChannels) {
            m_sampleBlock.sampleRate = record.streamId.sampleRate;
            if (record.valid) {
                validIds.push_back(id);
            }
        }
        std::sort(validIds.begin(), validIds.end());

        m_sampleBlock.channels.clear();
        m_sampleRowIndex.clear();
        m_rowHints.clear();
        m_rowData.clear();
        m_rowLength = 0;
        m_rowScale.clear();
        m_fileWords.clear();
        // Samples queued before the rows existed read as 0.
        m_stripeSamples.assign(static_cast<size_t>(kStripeSamples) * validIds.size(), 0.0);
        m_sampleBlock.channels.reserve(validIds.size());
        for (uint32_t id : validIds) {
            m_sampleRowIndex[id] = static_cast<uint32_t>(m_sampleBlock.channels.size());
            ChannelSamples& row = m_sampleBlock.channels.emplace_back();
            row.streamId = id;
            // Rows without a calibration factor keep their raw values (x * 1.0 is x, NaN included).
            const auto factor =
                DataParser::m_calibrationMap.find(static_cast<uint32_t>(StreamIDBase::GetBaseStreamType(id)));
            m_rowScale.push_back(factor != DataParser::m_calibrationMap.end() ? factor->second : 1.0);
        }
        m_rowStreamIds = validIds;
        m_rowFilledBy.assign(validIds.size(), 0);
        if (!m_sampleBlock.channels.empty()) {
            m_rebuildSampleBlock = false;
            m_sampleBlock.channelsChanged = true;
        }
    }
    double* const out = SampleRoom();

    // Every row takes exactly one value per sample: a second value for a row in one sample is
    // dropped, and a row the sample did not fill gets NaN, so rows never differ in length.
    const uint64_t serial = ++m_sampleSerial;
    size_t inserted = 0;
    bool everyValuePlaced = true;
    size_t secondValues = 0;
    uint32_t firstSecondValue = 0;
    if (m_rowHints.size() < sample.elements.size()) {
        m_rowHints.resize(sample.elements.size());
    }
    for (size_t i = 0; i < sample.elements.size(); ++i) {
        const DataElement& element = sample.elements[i];
        const uint32_t row = FindRow(i, element.streamId);
        if (row == UINT32_MAX) {
            uint64_t unreported = 0;
            if (m_rowlessValueReports.Admit(unreported)) {
                logger.error("Failed to queue sample for stream 0x{:06x}{}", element.streamId,
                             unreported == 0 ? std::string()
                                             : fmt::format(" ({} more values without a row not logged)", unreported));
            }
            everyValuePlaced = false;
            continue;
        }
        if (m_rowFilledBy[row] == serial) {
            if (secondValues++ == 0) firstSecondValue = element.streamId;
            everyValuePlaced = false;
            continue;
        }
        m_rowFilledBy[row] = serial;
        out[row] = element.value;
        ++inserted;
    }
    if (secondValues != 0) {
        ReportSecondValues(sample.timestamp, secondValues, firstSecondValue);
    }
    const size_t rows = m_sampleBlock.channels.size();
    if (inserted != rows) {
        uint64_t unreported = 0;
        if (m_unfilledRowReports.Admit(unreported)) {
            logger.error("Failed to insert expected number of data samples. Expected: {} Inserted: {}{}", rows,
                         inserted,
                         unreported == 0 ? std::string()
                                         : fmt::format(" ({} more samples with unfilled rows not logged)", unreported));
        }
        for (size_t row = 0; row < rows; ++row) {
            if (m_rowFilledBy[row] != serial) {
                out[row] = std::numeric_limits<double>::quiet_NaN();
            }
        }
    }

    const bool everyRowOnce = everyValuePlaced && inserted == rows && rows != 0;
    SampleQueued();
    return everyRowOnce;
}

void SorvaneSystemImpl::ReportSecondValues(uint64_t timestamp, size_t streams, uint32_t firstStreamId)
{
    // One record for the sample, not one per stream: a chassis clock that repeats a tick gives
    // every stream of the system a second value at once.
    uint64_t unreported = 0;
    if (!m_secondValueReports.Admit(unreported)) {
        return;
    }
    const std::string leftOut =
        unreported == 0 ? std::string() : fmt::format(" ({} more samples with second values not logged)", unreported);
    if (streams == 1) {
        logger.error("Dropped a second value for stream 0x{:06x} in the sample of {}{}", firstStreamId, timestamp,
                     leftOut);
    } else {
        logger.error("Dropped a second value for {} streams in the sample of {} (0x{:06x} and {} more); each row "
                     "keeps the value that came first{}",
                     streams, timestamp, firstStreamId, streams - 1, leftOut);
    }
}

double* SorvaneSystemImpl::SampleRoom()
{
    std::vector<ChannelSamples>& rows = m_sampleBlock.channels;
    if (m_samplesInBlock >= m_rowLength && !rows.empty()) {
        // Up to a block's length; a block longer than the reserve grows its rows step by step.
        uint32_t length = std::min(m_queueSize, kMaxReservedSamplesPerRow);
        if (length <= m_samplesInBlock) {
            length = m_samplesInBlock + std::max<uint32_t>(1, std::min(m_samplesInBlock, kMaxReservedSamplesPerRow));
        }
        m_rowData.resize(rows.size());
        for (size_t r = 0; r < rows.size(); ++r) {
            rows[r].samples.resize(length);
            m_rowData[r] = rows[r].samples.data();
        }
        // Sample-major: growing keeps the samples already turned where they are.
        m_fileWords.resize(static_cast<size_t>(length) * rows.size());
        m_rowLength = length;
    }
    // Fewer than kStripeSamples samples wait in the stripe: SampleQueued turns it when full.
    return m_stripeSamples.data() + static_cast<size_t>(m_samplesInBlock - m_samplesTurned) * rows.size();
}

void SorvaneSystemImpl::SampleQueued()
{
    ++m_samplesInBlock;
    if (m_samplesInBlock >= m_queueSize) {
        PerformDataReady();
    } else if (m_samplesInBlock - m_samplesTurned >= kStripeSamples) {
        TurnSamples();
    }
}

void SorvaneSystemImpl::TurnSamples()
{
    const size_t rows = m_rowScale.size();
    const uint32_t first = m_samplesTurned;
    const uint32_t count = m_samplesInBlock - first;
    m_samplesTurned = m_samplesInBlock;
    if (count == 0 || rows == 0 || m_rowData.size() != rows) {
        return;
    }
    const double* const stripe = m_stripeSamples.data();
    static const bool wideVectors = __builtin_cpu_supports("avx2");
    if (wideVectors) {
        TurnWide(stripe, rows, count, m_rowData.data(), first, m_rowScale.data());
    } else {
        TurnScalar(stripe, rows, 0, rows, 0, count, m_rowData.data(), first, m_rowScale.data());
    }
    FIFFLIB::FiffTag::putFloats(reinterpret_cast<char*>(m_fileWords.data() + static_cast<size_t>(first) * rows), stripe,
                                static_cast<size_t>(count) * rows);
}

void SorvaneSystemImpl::PerformDataReady()
{
    TurnSamples();
    // Reset first: a flush asked for from inside a callback below then finds nothing pending, so
    // the block is neither recorded nor delivered twice.
    const uint32_t samplesInBlock = std::exchange(m_samplesInBlock, 0);
    m_samplesTurned = 0;

    std::vector<ChannelSamples>& rows = m_sampleBlock.channels;
    if (!rows.empty()) {
        // The rows hold m_rowLength values, of which the block's samples are the first.
        const size_t blockSamples = std::min<size_t>(samplesInBlock, m_rowLength);
        if (m_rowLength != blockSamples) {
            for (ChannelSamples& row : rows) {
                row.samples.resize(blockSamples);
            }
            m_rowLength = static_cast<uint32_t>(blockSamples);
        }

        // The recorder takes the raw values, as file words. A recording that has ended is released
        // and reported here when its writer has finished the file by now (until then the recorder
        // stays held, and no thread waits for the disk); else the writer's end wakes the connection
        // thread to do so. Released before the application hears of it, so that it may start the
        // next recording from the callback.
        bool recordingOver = false;
        {
            std::lock_guard<std::mutex> recorderLock(m_recorderMutex);
            recordingOver = m_recorder && !m_recorder->ProcessSamples(m_fileWords.data(), blockSamples, m_rowStreamIds);
        }
        if (recordingOver) {
            ReleaseFinishedRecording();
        }

        Notify("callbackDataReady", [&](CallbackHandler& handler) { handler.callbackDataReady(m_sampleBlock); });

        // The callbacks cannot rebuild the rows (only a queued sample does), so they are the
        // same rows here; they keep their length, and the next block overwrites them.
    }
    m_sampleBlock.channelsChanged = false;
}

void SorvaneSystemImpl::FlushSamples()
{
    SettlePlannedTimestamps();
    if (m_samplesInBlock != 0) {
        PerformDataReady();
    }
    m_rebuildSampleBlock = true;
    ++m_channelGeneration;
}

void SorvaneSystemImpl::SetQueueSize(uint32_t samplesPerBlock)
{
    std::lock_guard<ReentrantMutex> lock(m_systemMutex);
    FlushSamples();
    m_queueSize = samplesPerBlock;
}

}  // namespace Sorvane
