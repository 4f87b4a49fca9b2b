#include "sorvane/link/data_parser.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sorvane/base/sorvane_logger.h"
#include "sorvane/link/data_parser_words.h"

namespace Sorvane {

using packet_words::kHeaderBytes;
using packet_words::ReadWord;

// Load-time order: the stream-type names (the inline initialisers of link/stream_id.h, included
// above), then the calibration table, created empty and filled through initializeNamesCaller.

std::unordered_map<uint32_t, double> DataParser::m_calibrationMap;
int32_t DataParser::initializeNamesCaller = DataParser::initializeNames();

int32_t DataParser::initializeNames()
{
    // Some factors are single-precision constants of the chassis firmware, widened to double.
    const double acpd = std::bit_cast<float>(0x34A00001u);
    const double ain = std::bit_cast<float>(0x35A00001u);
    const double aout = std::bit_cast<float>(0x39A000A0u);
    const double nco = static_cast<float>(1.0 / 32768.0);
    const double twoToMinus27 = 7.450580596923828e-09;
    const double twoToMinus15 = 3.0517578125e-05;
    const double twoToMinus31 = 4.656612873077393e-10;
    const double hpiIn = 5.0 / 16777215.0;
    const double hpiOut = 6.152831409958235e-08;

    const std::pair<uint32_t, double> entries[] = {
        {0, acpd},
        {1, acpd},
        {2, acpd},
        {3, twoToMinus27},
        {4, twoToMinus27},
        {5, twoToMinus27},
        {6, twoToMinus27},
        {7, twoToMinus15},
        {8, twoToMinus15},
        {9, twoToMinus31},
        {10, twoToMinus31},
        {11, twoToMinus31},
        {12, twoToMinus31},
        {13, twoToMinus31},
        {14, twoToMinus31},
        {15, twoToMinus31},
        {16, twoToMinus31},
        {17, twoToMinus27},
        {18, twoToMinus27},
        {19, twoToMinus27},
        {20, twoToMinus15},
        {21, twoToMinus15},
        {22, twoToMinus15},
        {23, 1.1920928955078125e-07},
        {24, 1.1920928955078125e-07},
        {25, 5.960464477539063e-08},
        // tesla: the field axes have the opposite sign of the raw value
        {StreamTypeBz, -1.874980547570235e-15},
        {StreamTypeBy, -2.1666376810045553e-15},
        {StreamTypeBx, -1.9780021499503745e-15},
        {StreamTypeCoilCurrent, 5.960464477539063e-08},  // ampere
        {StreamTypeNco, nco},
        {StreamTypeAnalogIn, ain},    // volt
        {StreamTypeAnalogOut, aout},  // volt
        {StreamTypeHpiIn, hpiIn},
        {StreamTypeHpiInHigh, hpiIn},
        {StreamTypeHpiOut, hpiOut},
        {StreamTypeHpiOutHigh, hpiOut},
        {StreamTypePtcVoltage, 1e-06},
        {StreamTypePtcCurrent, 1e-06},
        {StreamTypePtcPower, 1e-06},
    };
    for (const auto& [type, factor] : entries) m_calibrationMap.emplace(type, factor);
    return 0;
}

void DataParser::StartSample(uint64_t timestamp)
{
    if (m_spareSample) {
        m_currentSample = std::move(m_spareSample);
    } else {
        m_currentSample = std::make_unique<DataSample>();
    }
    m_currentSample->timestamp = timestamp;
    m_currentSample->damaged = false;
    m_currentSample->arrived = std::chrono::steady_clock::now();
    m_currentTimestamp = timestamp;
    m_elementCount = 0;
}

void DataParser::GrowElements(size_t needed)
{
    // Grows by at least half, so that growth stays amortised when the vector is at its capacity
    // (resize alone would grow it to exactly `needed`).
    std::vector<DataElement>& elements = m_currentSample->elements;
    elements.resize(std::max(needed, elements.size() + elements.size() / 2));
}

bool DataParser::ReportingThisFailure()
{
    if (m_failureDecided) return m_failureReported;
    m_failureDecided = true;
    const auto now = std::chrono::steady_clock::now();
    if (now - m_reportWindowStart >= std::chrono::seconds(1)) {
        m_reportWindowStart = now;
        m_reportsInWindow = 0;
    }
    m_failureReported = m_reportsInWindow < kFailureReportsPerSecond;
    if (m_failureReported) {
        ++m_reportsInWindow;
    } else {
        ++m_unreportedFailures;
    }
    return m_failureReported;
}

uint64_t DataParser::TakeUnreportedFailures() { return std::exchange(m_unreportedFailures, 0); }

std::unique_ptr<DataSample> DataParser::Parse(const uint8_t* packet, int32_t length, bool& ok)
{
    ++m_packetCount;
    ok = true;
    m_failureDecided = false;
    m_failureReported = false;
    std::unique_ptr<DataSample> result;

    if (packet == nullptr || length < static_cast<int32_t>(kHeaderBytes)) {
        ReportError("Invalid packet, length: {} is shorter than its {}-byte header", length, kHeaderBytes);
        ok = false;
        return result;
    }

    const uint32_t announcedWords = uint32_t{packet[0]} | (uint32_t{packet[1]} << 8) | (uint32_t{packet[2]} << 16);
    const uint8_t source = packet[3];
    uint64_t timestamp = 0;
    for (int i = 0; i < 7; ++i) timestamp |= uint64_t{packet[4 + i]} << (8 * i);

    if (!m_currentSample || timestamp != m_currentTimestamp) {
        if (m_currentSample) {
            RunFilters();
            m_currentSample->elements.resize(m_elementCount);
        }
        result = std::move(m_currentSample);
        StartSample(timestamp);
    }

    if (m_packetCount % 125000 == 0) logger.debug("ts {} count: {}", timestamp, m_packetCount);

    // A packet whose structure does not hold is decoded not at all: its values would step the
    // filter histories and the triggers before the damage is found.
    const uint32_t availableWords = static_cast<uint32_t>((length - kHeaderBytes) / 4);
    uint32_t remaining = announcedWords;
    if (announcedWords > availableWords) {
        if (length == static_cast<int32_t>(kHeaderBytes)) {
            ReportError("Packet of {} words of chassis {} at ts {} slipped (the header behind it failed): none of its "
                        "values is decoded",
                        announcedWords, source, timestamp);
        } else {
            ReportError("Invalid packet, header announces {} words but the packet holds {}", announcedWords,
                        availableWords);
        }
        ok = false;
        remaining = 0;
    }

    const uint8_t* records = packet + kHeaderBytes;
    if (!RecordsHold(records, remaining)) {
        // Said a few times a second at most: the decoders' second run is only for the record.
        if (ReportingThisFailure()) ReportMalformedRecords(records, remaining, source, timestamp);
        ok = false;
    } else {
        if (ok && remaining != 0) {
            // A tick before the last one wraps to a step beyond any bound. A second packet of the
            // source for this tick steps 0: the values already queued stay.
            uint64_t& last = m_lastDecodedTick[source];
            if (timestamp - last > m_filterRestartTicks) RestartFiltersOf(source);
            last = timestamp;
        }
        if (!DecodeRecords(records, remaining, source, timestamp, true)) {
            ok = false;  // not met: the records that hold are decoded whole
        }
    }
    if (!ok) {
        m_currentSample->damaged = true;
    }
    return result;
}

void DataParser::ReportMalformedRecords(const uint8_t* records, uint32_t count, uint8_t source, uint64_t timestamp)
{
    // The record decoders say what failed: they run once more over the packet with empty filter and
    // trigger tables and without plans, which reach neither, and what they decode is dropped.
    struct EmptyTables {
        DataParser& parser;
        decltype(m_filters) filters;
        decltype(m_analogTriggers) analog;
        decltype(m_digitalTriggers) digital;
        size_t elementCount;
        explicit EmptyTables(DataParser& p) : parser(p), elementCount(p.m_elementCount) { Swap(); }
        ~EmptyTables()
        {
            Swap();
            parser.m_elementCount = elementCount;
        }
        void Swap()
        {
            filters.swap(parser.m_filters);
            analog.swap(parser.m_analogTriggers);
            digital.swap(parser.m_digitalTriggers);
        }
    } empty(*this);
    DecodeRecords(records, count, source, timestamp, false);
}

bool DataParser::DecodeRecords(const uint8_t* cursor, uint32_t remaining, uint8_t source, uint64_t timestamp,
                               bool planned)
{
    for (size_t recordIndex = 0; remaining != 0; ++recordIndex) {
        const uint32_t header = ReadWord(cursor);
        const uint16_t identMask = static_cast<uint16_t>(header & 0xFFFFu);
        const uint32_t lenWords = (header >> 16) & 0xFFu;
        const uint32_t streamType = header >> 24;
        cursor += 4;
        --remaining;
        if (remaining < lenWords) {
            ReportError("Invalid packet, lenStream: {} lenPaylod: {} streamType: {}", lenWords, remaining, streamType);
            return false;
        }

        const StreamId base(uint32_t{source} | (streamType << 8));
        const char* failure = nullptr;
        const int32_t type = static_cast<int32_t>(streamType);
        if (packet_words::IsSensorRecord(type)) {
            RecordPlan* plan = planned ? PlanFor(source, recordIndex) : nullptr;
            if (plan != nullptr && ParseSensorPlanned(cursor, lenWords, header, base, *plan)) {
                // decoded through the plan
            } else if (!ParseSensor(cursor, lenWords, base)) {
                failure = "Failed to ParseSensor";
            }
        } else if (packet_words::IsInt32Record(type)) {
            if (!ParseInt32(cursor, identMask, lenWords, base)) failure = "Failed to ParseInt32";
        } else if (type == StreamTypeDigitalIn) {
            if (!ParseVal<uint32_t>(cursor, identMask, lenWords, base)) failure = "Failed to ParseVal<uint32_t>";
        } else if (type == StreamTypeNco) {
            if (!ParseNco(cursor, lenWords, base)) failure = "Failed to ParseNco";
        } else if (type == StreamTypeCarrier) {
            if (!ParseCarrier(cursor, lenWords, base)) failure = "Failed to parse carrier";
        } else if (type == StreamTypeFlush) {
            logger.info("Stream type flush ts: {}", timestamp);
        } else if (type == StreamTypeError) {
            logger.info("Stream type error ts: {}", timestamp);
        }
        if (failure != nullptr) {
            ReportError("{}", failure);
            return false;
        }
        cursor += 4 * static_cast<size_t>(lenWords);
        remaining -= lenWords;
    }
    return true;
}

std::unique_ptr<DataSample> DataParser::TakeSample()
{
    if (m_currentSample) {
        RunFilters();
        m_currentSample->elements.resize(m_elementCount);
    }
    return std::move(m_currentSample);  // the next packet starts a sample afresh
}

void DataParser::EndStream()
{
    // The sample's queued inputs go with it.
    m_banksQueued.clear();
    for (const std::unique_ptr<FilterBank>& bank : m_filterBanks) {
        if (bank) bank->ClearHistory();
    }
    Recycle(std::move(m_currentSample));
    m_lastDecodedTick.fill(0);
}

void DataParser::SetSampleTicks(uint64_t ticks)
{
    // More than two samples and a half on from the last decoded packet: two samples or more were
    // missed, whatever the jitter of a tick.
    m_filterRestartTicks = ticks == 0 ? UINT64_MAX : 2 * ticks + ticks / 2;
}

void DataParser::RestartFiltersOf(uint8_t source)
{
    // A bank holds the filters of one source and stream type (AddMovingAverageFilter): no other
    // source's input is in its history.
    for (size_t index = 0; index < m_filterBanks.size(); ++index) {
        if (m_filterBanks[index] && (m_bankGroups[index] & 0xFFu) == source) m_filterBanks[index]->ClearHistory();
    }
}

void DataParser::Recycle(std::unique_ptr<DataSample> sample)
{
    if (!sample || m_spareSample) return;  // an extra sample is simply freed
    m_spareSample = std::move(sample);
}

void DataParser::RunFilters()
{
    if (m_banksQueued.empty()) return;
    DataElement* elements = m_currentSample->elements.data();
    for (FilterBank* queued : m_banksQueued) {
        FilterBank& bank = *queued;
        for (uint32_t stepped = bank.Step(); stepped != 0; stepped &= stepped - 1) {
            const int lane = std::countr_zero(stepped);
            const double output = bank.Output(lane);
            DataElement& element = elements[bank.Tag(lane)];
            element.value = output;
            if (m_analogTriggers.empty()) continue;
            const auto triggers = m_analogTriggers.find(element.streamId);
            if (triggers == m_analogTriggers.end()) continue;
            // The source's trigger values lie just before it, in the order of its triggers.
            DataElement* triggerValue = &element - triggers->second.size();
            for (const AnalogTriggerConfig& trigger : triggers->second)
                (triggerValue++)->value = trigger.Evaluate(output);
        }
    }
    m_banksQueued.clear();
}

void DataParser::TablesChanging()
{
    RunFilters();
    ++m_tableGeneration;
}

bool DataParser::AddMovingAverageFilter(uint32_t streamId, const Eigen::VectorXd& taps)
{
    if (taps.size() == 0 || m_filters.contains(streamId)) return false;
    TablesChanging();
    const size_t tapCount = static_cast<size_t>(taps.size());
    // A bank takes the filters of one chassis and stream type, the streams of one record: filters
    // come sensor by sensor, axis after axis and chassis beside chassis, and so a record's
    // filtered values feed a run of lanes of one bank.
    const uint32_t group = streamId & 0xFFFFu;
    try {
        size_t index = 0;
        while (index < m_filterBanks.size() && !(m_filterBanks[index] && m_filterBanks[index]->TapCount() == tapCount &&
                                                 m_filterBanks[index]->HasFreeLane() && m_bankGroups[index] == group)) {
            ++index;
        }
        if (index == m_filterBanks.size()) {
            // A freed slot first, so that the bank table is no larger than the filters need.
            index = 0;
            while (index < m_filterBanks.size() && m_filterBanks[index]) ++index;
            if (index == m_filterBanks.size()) {
                m_filterBanks.reserve(index + 1);
                m_bankGroups.reserve(index + 1);
                m_filterBanks.emplace_back();
                m_bankGroups.emplace_back();
            }
            m_filterBanks[index] = std::make_unique<FilterBank>(tapCount);
            m_bankGroups[index] = group;
            m_banksQueued.reserve(m_filterBanks.size());
        }
        // Reserved before the lane is claimed: an allocation failure leaves no lane in use.
        m_filters.reserve(m_filters.size() + 1);
        const int lane = m_filterBanks[index]->Claim(taps.data());
        m_filters.emplace(streamId, FilterLane{static_cast<uint32_t>(index), lane});
    } catch (const std::bad_alloc&) {
        logger.error("Out of memory adding a moving average filter of {} taps to stream 0x{:06x}", taps.size(),
                     streamId);
        return false;
    }
    return true;
}

bool DataParser::AddMovingAverageFilter(uint32_t streamId, int32_t n)
{
    if (n < 1 || m_filters.contains(streamId)) return false;
    try {
        return AddMovingAverageFilter(streamId, Eigen::VectorXd::Constant(n, 1.0 / n).eval());
    } catch (const std::bad_alloc&) {
        logger.error("Out of memory adding a moving average filter of {} taps to stream 0x{:06x}", n, streamId);
        return false;
    }
}

void DataParser::RemoveMovingAverageFilter(uint32_t streamId)
{
    const auto filter = m_filters.find(streamId);
    if (filter == m_filters.end()) return;
    TablesChanging();
    const FilterLane lane = filter->second;
    m_filters.erase(filter);
    std::unique_ptr<FilterBank>& bank = m_filterBanks[lane.bank];
    bank->Release(lane.lane);
    if (bank->Empty()) bank.reset();
}

namespace {

template <typename Config>
void RemoveTriggersFeeding(std::unordered_map<uint32_t, std::vector<Config>>& table, uint32_t triggerStream)
{
    for (auto entry = table.begin(); entry != table.end();) {
        std::erase_if(entry->second,
                      [triggerStream](const Config& config) { return config.triggerStream == triggerStream; });
        // A source whose last trigger went is dropped: no entry holds an empty list.
        entry = entry->second.empty() ? table.erase(entry) : std::next(entry);
    }
}

template <typename Config>
std::map<StreamId, std::string> TriggerStreamsOf(const std::unordered_map<uint32_t, std::vector<Config>>& table,
                                                 uint32_t sourceStream)
{
    std::map<StreamId, std::string> streams;
    const auto triggers = table.find(sourceStream);
    if (triggers == table.end()) return streams;
    for (const Config& config : triggers->second) streams.emplace(config.triggerStream, config.name);
    return streams;
}

}  // namespace

void DataParser::SetAnalogTrigger(uint32_t sourceStream, uint32_t triggerStream, AnalogTriggerConfig config)
{
    TablesChanging();
    // One source per trigger stream: a second source would put two values of the trigger stream
    // into one sample.
    DisableTrigger(triggerStream);
    config.triggerStream = triggerStream;
    m_analogTriggers[sourceStream].push_back(std::move(config));
}

void DataParser::SetDigitalTrigger(uint32_t sourceStream, uint32_t triggerStream, DigitalTriggerConfig config)
{
    TablesChanging();
    DisableTrigger(triggerStream);
    config.triggerStream = triggerStream;
    m_digitalTriggers[sourceStream].push_back(std::move(config));
}

void DataParser::DisableAnalogTrigger(uint32_t triggerStream)
{
    TablesChanging();
    RemoveTriggersFeeding(m_analogTriggers, triggerStream);
}

void DataParser::DisableDigitalTrigger(uint32_t triggerStream)
{
    TablesChanging();
    RemoveTriggersFeeding(m_digitalTriggers, triggerStream);
}

void DataParser::DisableTrigger(uint32_t triggerStream)
{
    DisableAnalogTrigger(triggerStream);
    DisableDigitalTrigger(triggerStream);
}

std::map<StreamId, std::string> DataParser::GetAnalogTriggerStreams(uint32_t sourceStream) const
{
    return TriggerStreamsOf(m_analogTriggers, sourceStream);
}

std::map<StreamId, std::string> DataParser::GetDigitalTriggerStreams(uint32_t sourceStream) const
{
    return TriggerStreamsOf(m_digitalTriggers, sourceStream);
}

bool DataParser::SaveFailedPacket(const uint8_t* packet, int32_t length, const std::string& path)
{
    if (packet == nullptr || length < 0) return false;
    // /tmp is shared with every user of the machine: never through a symbolic link, never into a
    // file of another user, and never waiting on a FIFO or device someone placed at the path
    // (O_NONBLOCK: the open of a FIFO without a reader fails at once, one with a reader is refused
    // below). Emptied only once it is known to be our own regular file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        logger.warn("Unable to save the failed data packet to {}: {}", path, std::strerror(errno));
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        logger.warn("Unable to save the failed data packet to {}: not a regular file of this user", path);
        ::close(fd);
        return false;
    }
    ::fchmod(fd, 0600);  // a file left by an earlier run may have been created with wider rights
    bool saved = ::ftruncate(fd, 0) == 0;
    size_t written = 0;
    const size_t total = static_cast<size_t>(length);
    while (saved && written < total) {
        const ssize_t n = ::write(fd, packet + written, total - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            saved = false;
            break;
        }
        written += static_cast<size_t>(n);
    }
    if (!saved) logger.warn("Unable to write the failed data packet to {}: {}", path, std::strerror(errno));
    ::close(fd);
    return saved;
}

}  // namespace Sorvane
