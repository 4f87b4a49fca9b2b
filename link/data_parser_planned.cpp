// The planned road of the decoder: a sensor record at a remembered position, decoded through the
// plan built for its header, sensor mask and the filter and trigger tables (see link/data_parser.h).
// A record that does not fit a plan takes the checked road (link/data_parser_checked.cpp).
#include "sorvane/link/data_parser.h"

#include <bit>
#include <cstddef>
#include <new>
#include <vector>

#include <immintrin.h>

#include "sorvane/link/data_parser_words.h"

namespace Sorvane {

using packet_words::FoldHpiHigh;
using packet_words::ReadWord;
using packet_words::WithSocket;

namespace {

static_assert(sizeof(DataElement) == 16 && offsetof(DataElement, value) == 8);

// Elements of `count` raw values: {ids[k], the word at words + 4k as a signed integer}.
[[gnu::always_inline]] inline void WriteRaw(DataElement* out, const uint32_t* ids, const uint8_t* words, size_t count)
{
    for (size_t k = 0; k < count; ++k) {
        out[k] = {ids[k], static_cast<double>(static_cast<int32_t>(ReadWord(words + 4 * k)))};
    }
}

// The same with 256-bit vectors, four elements in two stores (their padding written as 0):
// the plain loop's two stores per element set its pace.
[[gnu::target("avx2")]] void WriteRawWide(DataElement* out, const uint32_t* ids, const uint8_t* words, size_t count)
{
    size_t k = 0;
    for (; k + 4 <= count; k += 4) {
        const __m256i id = _mm256_cvtepu32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ids + k)));
        const __m256i value =
            _mm256_castpd_si256(_mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words + 4 * k))));
        const __m256i even = _mm256_unpacklo_epi64(id, value);  // elements 0 and 2
        const __m256i odd = _mm256_unpackhi_epi64(id, value);   // elements 1 and 3
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), _mm256_permute2x128_si256(even, odd, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k + 2), _mm256_permute2x128_si256(even, odd, 0x31));
    }
    WriteRaw(out + k, ids + k, words + 4 * k, count - k);
}

void WriteRawValues(DataElement* out, const uint32_t* ids, const uint8_t* words, size_t count)
{
    static const bool wideVectors = __builtin_cpu_supports("avx2");
    if (wideVectors) {
        WriteRawWide(out, ids, words, count);
    } else {
        WriteRaw(out, ids, words, count);
    }
}

}  // namespace

DataParser::RecordPlan* DataParser::PlanFor(uint8_t source, size_t recordIndex)
{
    if (recordIndex >= kPlannedRecordsPerSource) return nullptr;
    std::vector<RecordPlan>& plans = m_plans[source];
    if (recordIndex >= plans.size()) {
        try {
            plans.resize(recordIndex + 1);
        } catch (const std::bad_alloc&) {
            return nullptr;  // decoded without a plan
        }
    }
    return &plans[recordIndex];
}

void DataParser::BuildPlan(RecordPlan& plan, uint32_t header, uint64_t sensorMask, StreamId base, uint32_t socketOffset)
{
    plan.header = header;
    plan.sensorMask = sensorMask;
    plan.generation = m_tableGeneration;
    plan.plain = true;
    plan.values.clear();
    plan.streamIds.clear();
    plan.banks.clear();
    plan.elementCount = 0;
    plan.triggered = false;
    plan.runs.clear();
    for (uint64_t mask = sensorMask; mask != 0; mask &= mask - 1) {
        ValuePlan value;
        value.streamId = WithSocket(base, static_cast<uint32_t>(std::countr_zero(mask)) + socketOffset);
        if (const auto filter = m_filters.find(value.streamId); filter != m_filters.end()) {
            value.bank = m_filterBanks[filter->second.bank].get();
            value.lane = filter->second.lane;
            plan.plain = false;
        }
        if (const auto triggers = m_analogTriggers.find(value.streamId); triggers != m_analogTriggers.end()) {
            value.triggers = &triggers->second;
            plan.plain = false;
        }
        const auto index = static_cast<uint32_t>(plan.values.size());
        plan.values.push_back(value);
        plan.triggered = plan.triggered || value.triggers != nullptr;
        RecordPlan::ValueRun* run = plan.runs.empty() ? nullptr : &plan.runs.back();
        if (run != nullptr && run->bank == value.bank &&
            (value.bank == nullptr || run->lane + static_cast<int32_t>(run->count) == value.lane)) {
            ++run->count;
        } else {
            plan.runs.push_back({index, 1, value.bank, value.lane});
        }
        plan.streamIds.push_back(value.streamId);
        plan.elementCount += 1 + (value.triggers != nullptr ? value.triggers->size() : 0);
        if (value.bank != nullptr) {
            if (plan.banks.empty() || plan.banks.back().bank != value.bank) plan.banks.push_back({value.bank, 0});
            plan.banks.back().lanes |= 1u << value.lane;
        }
    }
}

bool DataParser::ParseSensorPlanned(const uint8_t* payload, uint32_t lenWords, uint32_t header, StreamId base,
                                    RecordPlan& plan)
{
    // Only a well-formed record gets a plan; any other takes the checked decoder and its reports.
    if (lenWords < 2) return false;
    const uint64_t sensorMask = (uint64_t{ReadWord(payload)} << 32) | ReadWord(payload + 4);
    if (plan.generation != m_tableGeneration || plan.header != header || plan.sensorMask != sensorMask) {
        if (static_cast<uint32_t>(std::popcount(sensorMask)) != lenWords - 2) return false;
        const uint32_t socketOffset = FoldHpiHigh(base);
        try {
            BuildPlan(plan, header, sensorMask, base, socketOffset);
        } catch (const std::bad_alloc&) {
            plan.generation = 0;
            return false;
        }
    }

    const uint8_t* word = payload + 8;
    const size_t count = plan.values.size();
    const ValuePlan* values = plan.values.data();
    if (plan.plain) {
        WriteRawValues(Extend(count), plan.streamIds.data(), word, count);
        return true;
    }
    // The filtered values join their banks' next step, marked bank by bank rather than value by
    // value. A bank already holding an input of one of them (a second value of a stream in this
    // sample) steps first.
    for (const RecordPlan::BankLanes& feeds : plan.banks) {
        if (feeds.bank->AnyQueuedOf(feeds.lanes)) {
            RunFilters();
            break;
        }
    }
    for (const RecordPlan::BankLanes& feeds : plan.banks) {
        if (!feeds.bank->AnyQueued()) m_banksQueued.push_back(feeds.bank);
        feeds.bank->MarkQueued(feeds.lanes);
    }
    DataElement* out = Extend(plan.elementCount);
    const DataElement* const elements = m_currentSample->elements.data();
    if (!plan.triggered) {
        // One element per value: value i is element `start + i`.
        const auto start = static_cast<uint32_t>(out - elements);
        const uint32_t* const streamIds = plan.streamIds.data();
        for (const RecordPlan::ValueRun& run : plan.runs) {
            const uint8_t* const words = word + 4 * size_t{run.first};
            DataElement* const runOut = out + run.first;
            const uint32_t* const runIds = streamIds + run.first;
            const size_t n = run.count;
            if (run.bank == nullptr) {
                WriteRawValues(runOut, runIds, words, n);
                continue;
            }
            double* const inputs = run.bank->InputRow() + run.lane;
            uint32_t* const tags = run.bank->Tags() + run.lane;
            const uint32_t firstTag = start + run.first;
            for (size_t k = 0; k < n; ++k) inputs[k] = static_cast<int32_t>(ReadWord(words + 4 * k));
            for (size_t k = 0; k < n; ++k) tags[k] = firstTag + static_cast<uint32_t>(k);
            for (size_t k = 0; k < n; ++k) runOut[k] = {runIds[k], 0.0};
        }
        return true;
    }
    for (size_t i = 0; i < count; ++i, word += 4) {
        const double raw = static_cast<int32_t>(ReadWord(word));
        const ValuePlan& value = values[i];
        if (value.triggers != nullptr) {
            // Trigger values of a filtered stream are written by RunFilters; until then they hold 0.
            for (const AnalogTriggerConfig& trigger : *value.triggers) {
                *out++ = {trigger.triggerStream, value.bank != nullptr ? 0.0 : trigger.Evaluate(raw)};
            }
        }
        if (value.bank != nullptr) {
            value.bank->SetInput(value.lane, raw, static_cast<uint32_t>(out - elements));
            *out++ = {value.streamId, 0.0};
        } else {
            *out++ = {value.streamId, raw};
        }
    }
    return true;
}

}  // namespace Sorvane
