#pragma once
// Decodes data-link packets into timestamped samples, applying the per-stream moving-average
// filters and the analog and digital triggers on the way.
//
// A packet is a 12-byte header (word count, source chassis, 56-bit timestamp in 125 kHz ticks,
// CRC) followed by stream records; see sim/data_packet_builder.h for the byte layout. All values
// that consecutive packets carry for one timestamp are gathered into one DataSample, which Parse
// hands back when a packet with another timestamp arrives.
//
// Speed: a chassis sends the same records packet after packet, so the decoder remembers, for each
// source and record position, the record's header and sensor mask with what it decided for each
// value (stream id, filter lane, analog triggers). While the filter and trigger tables and the
// record stay the same, the values are written without a table lookup; a record without filters
// and triggers is a plain copy loop. Filtered values are queued in their filter bank and the
// outputs computed for all of them at once when the sample is complete (or before a table
// changes), so that the filters run several streams per vector instruction.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>
#include <spdlog/logger.h>

#include "sorvane/link/stream_filter.h"
#include "sorvane/link/stream_id.h"
#include "sorvane/link/stream_trigger.h"

namespace Sorvane {

// One decoded value.
struct DataElement {
    uint32_t streamId = 0;  // bits 0-7 chassis, 8-15 stream type, 16-31 accessory socket
    double value = 0.0;     // the raw integer, a filter's output, or a trigger value 1.0 / 0.0
};

// All values of one timestamp, in decoding order (packet by packet, record by record).
struct DataSample {
    static constexpr size_t kReservedElements = 1024;

    uint64_t timestamp = 0;  // ticks of the chassis' 125 kHz clock (56 bits)
    std::vector<DataElement> elements;
    // A packet of this timestamp failed to decode, or the framing found it slipped: its values are
    // missing (none of a damaged packet is decoded). A bit flipped inside a value word leaves every
    // record in place and is not seen: the packet carries no CRC over its body.
    bool damaged = false;
    // When its first packet reached the decoder: a packet is handed on once the header behind it
    // has come, so no earlier than that header arrived.
    std::chrono::steady_clock::time_point arrived;

    DataSample() { elements.reserve(kReservedElements); }
};

class DataParser {
public:
    DataParser() = default;
    ~DataParser() = default;
    DataParser(const DataParser&) = delete;
    DataParser& operator=(const DataParser&) = delete;

    // Decodes one packet of `length` bytes (12-byte header plus the words it announces). Returns
    // the finished sample of the previous timestamp when this packet's timestamp differs from the
    // one being gathered, else nothing. `ok` turns false when a record is malformed or the packet
    // is shorter than it announces (logged): none of its values is decoded, so that none reaches a
    // filter history or a trigger, and the sample is marked damaged. A packet of its 12-byte header
    // alone is one the framing found slipped. Never reads outside the `length` bytes.
    std::unique_ptr<DataSample> Parse(const uint8_t* packet, int32_t length, bool& ok);

    // Whether the failure of the last Parse (ok false) is one to report: its log records were
    // written and the caller may log and save the packet. A peer can send nothing but bad packets,
    // so at most kFailureReportsPerSecond failures a second are reported; the others are only
    // counted, and TakeUnreportedFailures hands over (and clears) that count.
    bool FailureReported() const { return m_failureReported; }
    uint64_t TakeUnreportedFailures();
    static constexpr int kFailureReportsPerSecond = 4;

    // Packets handed to Parse so far, whatever became of them; wraps at 2^32. Tells whether the
    // data link brought anything between two looks.
    uint32_t PacketCount() const { return m_packetCount; }

    // Hands over the sample being gathered, complete as far as it came, or nothing when none is:
    // the link ended, and no packet of another timestamp will hand it over.
    std::unique_ptr<DataSample> TakeSample();

    // The stream ended (its link closed): the sample being gathered is dropped, its packets' ticks
    // lost with the link's, and every filter starts afresh, as one just added; the next stream's
    // first packet starts a sample. The filters and triggers stay configured.
    void EndStream();

    // The ticks between two samples of the stream; 0 (the default): not known. Once known, a
    // source whose values resume after two samples or more without any (it fell silent, or the
    // whole stream did) or at an earlier tick (its clock went back) has its filters start afresh
    // at that packet, as filters just added: their history from before would blend into outputs
    // of another time. A single missing sample (a lost packet) is only missing from its source's
    // filters, which take the next input in its place.
    void SetSampleTicks(uint64_t ticks);

    // Gives a consumed sample back, so that the steady state allocates nothing per packet. Its
    // elements are overwritten, not cleared, by the next sample.
    void Recycle(std::unique_ptr<DataSample> sample);

    // Moving-average filters (one per stream, applied to sensor-kind streams only).
    // False, changing nothing, when the stream already has a filter or `taps` is empty.
    bool AddMovingAverageFilter(uint32_t streamId, const Eigen::VectorXd& taps);
    // n taps of 1/n each. False when the stream already has a filter or n < 1.
    bool AddMovingAverageFilter(uint32_t streamId, int32_t n);
    void RemoveMovingAverageFilter(uint32_t streamId);

    // Triggers. A trigger stream takes exactly one value per sample, so setting a trigger for
    // `triggerStream` first removes every trigger, of any source and either kind, that feeds it.
    // Analog triggers act on sensor-kind streams (after filtering), digital triggers on din.
    void SetAnalogTrigger(uint32_t sourceStream, uint32_t triggerStream, AnalogTriggerConfig config);
    void SetDigitalTrigger(uint32_t sourceStream, uint32_t triggerStream, DigitalTriggerConfig config);
    void DisableAnalogTrigger(uint32_t triggerStream);
    void DisableDigitalTrigger(uint32_t triggerStream);
    void DisableTrigger(uint32_t triggerStream);
    // The trigger streams a source feeds, each with its trigger's name.
    std::map<StreamId, std::string> GetAnalogTriggerStreams(uint32_t sourceStream) const;
    std::map<StreamId, std::string> GetDigitalTriggerStreams(uint32_t sourceStream) const;

    // Writes the bytes of a packet that failed to decode to `path` (created or emptied, mode 0600,
    // never through a symbolic link, only into a regular file of this user, never blocking on
    // what lies at the path). False, with a log record, when that fails; a failure here must
    // never count as a decoding failure.
    static bool SaveFailedPacket(const uint8_t* packet, int32_t length,
                                 const std::string& path = "/tmp/errorpacket.bin");

    // Fills m_calibrationMap; runs once at load time. Returns 0.
    static int32_t initializeNames();

    // Factor from a base stream type's raw value to physical units (tesla, volt, ampere...).
    // Filled at load time, read-only afterwards; a type without an entry has the factor 1.0.
    static std::unordered_map<uint32_t, double> m_calibrationMap;
    static int32_t initializeNamesCaller;

private:
    // Whether the `count` words of records at `words` are records the decoders below take whole.
    bool RecordsHold(const uint8_t* words, uint32_t count) const;
    // Logs what makes these records fail, in the record decoders' words, changing no state.
    void ReportMalformedRecords(const uint8_t* records, uint32_t count, uint8_t source, uint64_t timestamp);
    // Decodes `remaining` words of records into the current sample; false at the first malformed
    // record (logged). `planned`: sensor records may take their plans.
    bool DecodeRecords(const uint8_t* cursor, uint32_t remaining, uint8_t source, uint64_t timestamp, bool planned);
    // Record decoders; each appends to m_currentSample and returns false (logged) on a malformed
    // record. `payload` points at `lenWords` readable words.
    bool ParseSensor(const uint8_t* payload, uint32_t lenWords, StreamId base);
    bool ParseInt32(const uint8_t* payload, uint16_t identMask, uint32_t lenWords, StreamId base);
    bool ParseNco(const uint8_t* payload, uint32_t lenWords, StreamId base);
    bool ParseCarrier(const uint8_t* payload, uint32_t lenWords, StreamId base);
    template <typename T>
    bool ParseVal(const uint8_t* payload, uint16_t identMask, uint32_t lenWords, StreamId base);

    // Decides once per packet, at its first failure, whether the failure is reported.
    bool ReportingThisFailure();
    template <typename... Args>
    void ReportError(spdlog::format_string_t<Args...> format, Args&&... args);

    // What the decoder decided for one value of a sensor record.
    struct ValuePlan {
        uint32_t streamId = 0;
        int32_t lane = 0;
        FilterBank* bank = nullptr;                                  // null: not filtered
        const std::vector<AnalogTriggerConfig>* triggers = nullptr;  // null: none
    };
    // One sensor record position of one source: valid while the header word, the sensor mask
    // and m_tableGeneration are those it was built for.
    struct RecordPlan {
        uint32_t header = 0;
        uint64_t sensorMask = 0;
        uint64_t generation = 0;  // 0: never built
        bool plain = true;        // no value filtered or triggered
        std::vector<ValuePlan> values;
        std::vector<uint32_t> streamIds;  // the values' stream ids alone, for the plain copy loop
        // The filter lanes the record feeds, bank by bank (a bank may come more than once).
        struct BankLanes {
            FilterBank* bank = nullptr;
            uint32_t lanes = 0;
        };
        std::vector<BankLanes> banks;
        size_t elementCount = 0;  // the values and the trigger values they feed
        // A record without triggers is decoded run by run: a run of unfiltered values, or one of
        // values that feed consecutive lanes of one bank, each a loop without branches.
        bool triggered = false;  // a value feeds an analog trigger
        struct ValueRun {
            uint32_t first = 0;  // the run's first value
            uint32_t count = 0;
            FilterBank* bank = nullptr;  // null: not filtered
            int32_t lane = 0;            // the first value's lane
        };
        std::vector<ValueRun> runs;
    };
    // Record positions remembered per source: a chassis sends a handful of sensor records per
    // packet; further records are decoded without a plan. A bound on what a peer can make us keep
    // (256 sources x 8 plans of at most 64 values).
    static constexpr size_t kPlannedRecordsPerSource = 8;

    bool ParseSensorPlanned(const uint8_t* payload, uint32_t lenWords, uint32_t header, StreamId base,
                            RecordPlan& plan);
    void BuildPlan(RecordPlan& plan, uint32_t header, uint64_t sensorMask, StreamId base, uint32_t socketOffset);
    RecordPlan* PlanFor(uint8_t source, size_t recordIndex);

    void AppendSensorValue(uint32_t id, double value);
    void AppendFilteredValue(const ValuePlan& value, double input);
    // Room for `count` more elements of the current sample, written in place without being zeroed
    // first: the sample's vector keeps the size of its largest use and m_elementCount tells how
    // much of it is this sample's.
    DataElement* Extend(size_t count)
    {
        std::vector<DataElement>& elements = m_currentSample->elements;
        if (m_elementCount + count > elements.size()) GrowElements(m_elementCount + count);
        DataElement* room = elements.data() + m_elementCount;
        m_elementCount += count;
        return room;
    }
    void GrowElements(size_t needed);
    void Append(DataElement element) { *Extend(1) = element; }
    void StartSample(uint64_t timestamp);
    // Runs the filter banks on their queued inputs and writes the outputs, and the analog
    // triggers they feed, into the current sample.
    void RunFilters();
    // Zeroes the histories of the filters of `source`'s streams.
    void RestartFiltersOf(uint8_t source);
    // Before the filter or trigger tables change: the values already decoded keep the tables they
    // were decoded under, and every remembered plan is outdated.
    void TablesChanging();

    uint32_t m_packetCount = 0;
    bool m_failureDecided = false;
    bool m_failureReported = false;
    std::chrono::steady_clock::time_point m_reportWindowStart;
    int m_reportsInWindow = 0;
    uint64_t m_unreportedFailures = 0;
    std::unique_ptr<DataSample> m_currentSample;
    std::unique_ptr<DataSample> m_spareSample;
    uint64_t m_currentTimestamp = 0;
    size_t m_elementCount = 0;  // elements of m_currentSample in use
    // Filters: each stream's bank and lane. Banks are never moved; a bank whose last lane is
    // released is freed and its slot reused.
    struct FilterLane {
        uint32_t bank = 0;
        int32_t lane = 0;
    };
    std::unordered_map<uint32_t, FilterLane> m_filters;
    std::vector<std::unique_ptr<FilterBank>> m_filterBanks;
    std::vector<uint32_t> m_bankGroups;  // each bank's chassis and stream type (stream id bits 0-15)
    // Banks with queued inputs since the last RunFilters: exactly those whose AnyQueued holds.
    std::vector<FilterBank*> m_banksQueued;
    uint64_t m_tableGeneration = 1;
    std::array<std::vector<RecordPlan>, 256> m_plans;  // by source chassis
    // The tick of each source's last packet whose values were decoded, and the step past it beyond
    // which its filters restart (SetSampleTicks; the largest: never).
    std::array<uint64_t, 256> m_lastDecodedTick{};
    uint64_t m_filterRestartTicks = UINT64_MAX;
    std::unordered_map<uint32_t, std::vector<DigitalTriggerConfig>> m_digitalTriggers;
    std::unordered_map<uint32_t, std::vector<AnalogTriggerConfig>> m_analogTriggers;
};

}  // namespace Sorvane
