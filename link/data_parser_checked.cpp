// The checked road of the decoder: every record kind decoded value by value, each step checked
// against what the record announced, each failure reported. Sensor records take it when they have
// no plan (link/data_parser_planned.cpp) or do not fit theirs.
#include "sorvane/link/data_parser.h"

#include <bit>

#include "sorvane/link/data_parser_words.h"

namespace Sorvane {

using packet_words::FoldHpiHigh;
using packet_words::kCarrierFreqBit;
using packet_words::ReadWord;
using packet_words::WithSocket;

// Reserves the places of a filtered value and of the triggers it feeds, then queues the input in
// its bank. The triggers' elements come directly before the output's: with 10 elements in use and
// two triggers, they take places 10 and 11, the output takes 12, and 12 is the position queued.
// The caller must pass a value whose bank is set.
void DataParser::AppendFilteredValue(const ValuePlan& value, double input)
{
    // The trigger values and the output are written by RunFilters; until then they hold 0.
    if (value.triggers != nullptr) {
        for (const AnalogTriggerConfig& trigger : *value.triggers) Append({trigger.triggerStream, 0.0});
    }
    // Taken after the trigger elements and before the output's own, since each Append advances
    // m_elementCount. It is an index, not a pointer, because a later Append may grow the vector
    // and move its elements.
    const uint32_t position = static_cast<uint32_t>(m_elementCount);
    Append({value.streamId, 0.0});
    FilterBank& bank = *value.bank;
    // A lane holds one queued input at a time. This comes before the AnyQueued test below, as
    // running the filters empties the queues and the bank then has to be listed again.
    if (bank.HasQueued(value.lane)) {
        RunFilters();  // a second value of the stream in one sample: the first is filtered first
    }
    // Tested before Queue, so that a bank enters m_banksQueued with its first input only, however
    // many of its lanes follow.
    if (!bank.AnyQueued()) m_banksQueued.push_back(&bank);
    bank.Queue(value.lane, input, position);
}

// The lookup made for each value when no plan holds its result. A filtered value is left to the
// queue, its triggers waiting for the filter's output; an unfiltered one has its triggers
// evaluated at once on the raw value. Either way the trigger values precede the value they come
// from.
inline void DataParser::AppendSensorValue(uint32_t id, double value)
{
    // An empty table is ruled out first, which spares a hash lookup per value when nothing is
    // configured.
    if (!m_filters.empty()) {
        const auto filter = m_filters.find(id);
        if (filter != m_filters.end()) {
            const auto triggers = m_analogTriggers.find(id);
            ValuePlan plan{id, filter->second.lane, m_filterBanks[filter->second.bank].get(),
                           triggers == m_analogTriggers.end() ? nullptr : &triggers->second};
            AppendFilteredValue(plan, value);
            return;
        }
    }
    if (!m_analogTriggers.empty()) {
        const auto triggers = m_analogTriggers.find(id);
        if (triggers != m_analogTriggers.end()) {
            for (const AnalogTriggerConfig& trigger : triggers->second) {
                Append({trigger.triggerStream, trigger.Evaluate(value)});
            }
        }
    }
    Append({id, value});
}

// Walks the records by their announced lengths and compares each length with the number of bits in
// the record's mask. Nothing is appended and no state changes.
bool DataParser::RecordsHold(const uint8_t* words, uint32_t count) const
{
    // The checks of the record decoders below, made before any of them runs, so that a packet is
    // either decoded whole or not at all.
    while (count != 0) {
        const uint32_t header = ReadWord(words);
        const uint32_t identBits = static_cast<uint32_t>(std::popcount(header & 0xFFFFu));
        const uint32_t lenWords = (header >> 16) & 0xFFu;
        const int32_t type = static_cast<int32_t>(header >> 24);
        words += 4;
        --count;
        // `count` no longer includes the header here, so it is the number of words left for the
        // payload. This has to precede the reads below, which rely on the payload lying within the
        // packet.
        if (count < lenWords) return false;
        // The first payload word: a sensor record's high mask bits, an NCO or carrier record's mask.
        const uint32_t first = lenWords != 0 ? ReadWord(words) : 0;
        // Two mask words, then one word per set bit: a mask of 0x5 needs 4 words. The length test
        // stands first so that the second mask word is read only when the record has one.
        if (packet_words::IsSensorRecord(type)) {
            if (lenWords < 2 ||
                std::popcount((uint64_t{first} << 32) | ReadWord(words + 4)) + 2 != static_cast<int>(lenWords)) {
                return false;
            }
        } else if (packet_words::IsInt32Record(type) || type == StreamTypeDigitalIn) {
            // The mask is in the header, so the payload is values alone: ident bits 0x0007 need
            // exactly 3 words. An empty record is refused even when its mask is empty too.
            if (lenWords == 0 || identBits != lenWords) return false;
        } else if (type == StreamTypeNco) {
            if (lenWords == 0 || std::popcount(first) + 1 != static_cast<int>(lenWords)) return false;
        } else if (type == StreamTypeCarrier) {
            // One mask word and a pair of words per set bit, hence an odd length: 5 words go with
            // 2 bits. A length of 0 is even and fails here as well.
            if (lenWords % 2 == 0 || std::popcount(first) != static_cast<int>(lenWords / 2)) return false;
        }
        // A record of any other type gets no check beyond fitting in the packet and is stepped
        // over by its length.
        words += 4 * static_cast<size_t>(lenWords);
        count -= lenWords;
    }
    return true;
}

bool DataParser::ParseSensor(const uint8_t* payload, uint32_t lenWords, StreamId base)
{
    if (lenWords < 2) {
        ReportError("Not enough data to ParseSensor, lenWords: {}", lenWords);
        return false;
    }
    const uint32_t socketOffset = FoldHpiHigh(base);

    // The high half comes first: payload words 0x1 and 0x2 give the mask 0x100000002, that is bits
    // 1 and 33.
    const uint64_t sensorMask = (uint64_t{ReadWord(payload)} << 32) | ReadWord(payload + 4);
    uint64_t mask = sensorMask;
    const uint8_t* word = payload + 8;
    for (uint32_t remaining = lenWords - 2; remaining != 0; --remaining, word += 4) {
        if (mask == 0) {
            ReportError("Still have sensor data remaining: {} sensorMask: 0x{:x} remainingMask: 0x{:x}", remaining,
                        sensorMask, mask);
            return false;
        }
        // Values come in ascending bit order. For a mask of 0x28 the first word belongs to bit 3;
        // clearing the lowest set bit leaves 0x20, so the next belongs to bit 5.
        const uint32_t bit = static_cast<uint32_t>(std::countr_zero(mask));
        mask &= mask - 1;
        AppendSensorValue(WithSocket(base, bit + socketOffset), static_cast<int32_t>(ReadWord(word)));
    }
    if (mask != 0) {
        ReportError("Still have sensors remaining: {}", std::popcount(mask));
        return false;
    }
    return true;
}

// The mask comes from the record header, so the payload's first word is already a value. Neither
// filters nor triggers are looked up for these streams.
bool DataParser::ParseInt32(const uint8_t* payload, uint16_t identMask, uint32_t lenWords, StreamId base)
{
    if (lenWords == 0) {
        ReportError("Not enough data to ParseInt32, lenWords: {}", lenWords);
        return false;
    }
    uint32_t mask = identMask;
    for (uint32_t index = 0; index < lenWords; ++index) {
        if (mask == 0) {
            ReportError("Still have int32 data remaining: {}", lenWords - index);
            return false;
        }
        const uint32_t bit = static_cast<uint32_t>(std::countr_zero(mask));
        mask &= mask - 1;
        const int32_t value = static_cast<int32_t>(ReadWord(payload + 4 * static_cast<size_t>(index)));
        Append({WithSocket(base, bit), static_cast<double>(value)});
    }
    if (mask != 0) {
        ReportError("Still have int32 remaining: {}", std::popcount(mask));
        return false;
    }
    return true;
}

// T decides how the word is read as a number: with uint32_t, 0xFFFFFFFF becomes 4294967295.0,
// where ParseInt32 would give -1.0.
template <typename T>
bool DataParser::ParseVal(const uint8_t* payload, uint16_t identMask, uint32_t lenWords, StreamId base)
{
    if (lenWords == 0) {
        ReportError("Not enough data to ParseVal, lenWords: {}", lenWords);
        return false;
    }
    uint32_t mask = identMask;
    for (uint32_t index = 0; index < lenWords; ++index) {
        if (mask == 0) {
            ReportError("Still have ParseVal data remaining: {}", lenWords - index);
            return false;
        }
        const uint32_t bit = static_cast<uint32_t>(std::countr_zero(mask));
        mask &= mask - 1;
        const uint32_t id = WithSocket(base, bit);
        const uint32_t word = ReadWord(payload + 4 * static_cast<size_t>(index));
        Append({id, static_cast<double>(static_cast<T>(word))});
        // Digital trigger values follow their source value.
        if (!m_digitalTriggers.empty()) {
            const auto triggers = m_digitalTriggers.find(id);
            if (triggers != m_digitalTriggers.end()) {
                for (const DigitalTriggerConfig& trigger : triggers->second) {
                    // Evaluated on the raw word, not on the double appended above, so its bits
                    // reach the trigger unchanged.
                    Append({trigger.triggerStream, trigger.Evaluate(word)});
                }
            }
        }
    }
    if (mask != 0) {
        ReportError("Still have parseval remaining: {}", std::popcount(mask));
        return false;
    }
    return true;
}

bool DataParser::ParseNco(const uint8_t* payload, uint32_t lenWords, StreamId base)
{
    if (lenWords == 0) {
        ReportError("Not enough data to ParseNco, lenWords: {}", lenWords);
        return false;
    }
    uint32_t mask = ReadWord(payload);
    const int expected = std::popcount(mask);
    // Only logs; the return follows below. With too many words the loop runs out of mask bits,
    // with too few the mask still has bits after it, and both return false.
    if (lenWords != static_cast<uint32_t>(expected) + 1) {
        ReportError("ncoTypes expected of {} does not match len remaining {}", expected, lenWords - 1);
    }
    for (uint32_t index = 1; index < lenWords; ++index) {
        if (mask == 0) {
            ReportError("Still have nco data remaining: {}", lenWords - index);
            return false;
        }
        // Only bits 16-17 name the sub-kind: mask bits 2 and 6 both give sub-kind 2.
        const uint32_t bit = static_cast<uint32_t>(std::countr_zero(mask));
        mask &= mask - 1;
        const int32_t value = static_cast<int32_t>(ReadWord(payload + 4 * static_cast<size_t>(index)));
        Append({WithSocket(base, bit & 3u), static_cast<double>(value)});
    }
    if (mask != 0) {
        ReportError("Still have ncoTypes remaining: {}", std::popcount(mask));
        return false;
    }
    return true;
}

// After the mask word, each set bit takes two words, a value and a frequency, and yields two
// elements whose ids differ in kCarrierFreqBit.
bool DataParser::ParseCarrier(const uint8_t* payload, uint32_t lenWords, StreamId base)
{
    if (lenWords == 0) {
        ReportError("Not enough data to ParseCarrier, lenWords: {}", lenWords);
        return false;
    }
    uint32_t mask = ReadWord(payload);
    uint32_t index = 1;
    while (index < lenWords) {
        // Checked before the pair is read, as the frequency at index + 1 would otherwise lie past
        // the record's end.
        if (lenWords - index == 1) {
            ReportError("Carrier record ends with an unpaired word, lenWords: {}", lenWords);
            return false;
        }
        if (mask == 0) {
            ReportError("Still have carrier data remaining: {}", lenWords - index);
            return false;
        }
        const uint32_t bit = static_cast<uint32_t>(std::countr_zero(mask));
        mask &= mask - 1;
        // Keeps the number within 0 to 15, so mask bits 1 and 17 give the same id.
        const uint32_t id = WithSocket(base, bit & 15u);
        const int32_t value = static_cast<int32_t>(ReadWord(payload + 4 * static_cast<size_t>(index)));
        const int32_t frequency = static_cast<int32_t>(ReadWord(payload + 4 * static_cast<size_t>(index + 1)));
        Append({id, static_cast<double>(value)});
        Append({id | kCarrierFreqBit, static_cast<double>(frequency)});
        index += 2;
    }
    if (mask != 0) {
        ReportError("Still have carrierTypes remaining: {}", std::popcount(mask));
        return false;
    }
    return true;
}

// The template's body is in this source file, so a call from another one links only to an
// instantiation made here; a further T needs its own line.
template bool DataParser::ParseVal<uint32_t>(const uint8_t* payload, uint16_t identMask, uint32_t lenWords,
                                             StreamId base);

}  // namespace Sorvane
