// The planned road of the decoder: a sensor record at a remembered position, decoded through the
// plan built for its header, sensor mask and the filter and trigger tables (see link/data_parser.h).
// A record that does not fit a plan takes the checked road (link/data_parser_checked.cpp).
#include "sorvane/link/data_parser.h"

#include <bit>
#include <new>
#include <vector>

#include "sorvane/link/data_parser_words.h"

namespace Sorvane {

using packet_words::FoldHpiHigh;
using packet_words::ReadWord;
using packet_words::WithSocket;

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
        plan.values.push_back(value);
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
        DataElement* out = Extend(count);
        const uint32_t* streamIds = plan.streamIds.data();
        for (size_t i = 0; i < count; ++i) {
            out[i].streamId = streamIds[i];
            out[i].value = static_cast<int32_t>(ReadWord(word + 4 * i));
        }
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
