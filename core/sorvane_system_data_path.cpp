// The data path of the system object: decoded samples become sample blocks for the application
// and the recorder, and the channel table follows the channel configuration and the data itself.
//
// Road of a sample: ParseData (decode, gap check, channel tracking) -> QueueSample or
// QueuePlannedSample (sorvane_system_sample_block.cpp: one value per row) -> PerformDataReady
// (raw block to the recorder, scaled block to callbackDataReady).
//
// The steady road: consecutive samples carry the same streams in the same order. Once a sample
// has gone the checked road without changing anything, its stream ids and the row of each value
// become the sample plan; a later sample with the same ids, while the channels are unchanged,
// only has its values written to their rows (QueuePlannedSample), with no lookup and no
// bookkeeping per value.
//
// What only the passing of time shows is told by Tick, about every pass of the connection loop
// whether or not packets arrive: a stream that stopped while the links stay up, samples dropped
// while a new connection's channel configuration is awaited, and a stream or a chassis that has
// sent nothing since the channel configuration. It compares counts the road above already keeps,
// and looks at the channels' validity until every chassis has sent, so the road gains nothing per
// sample.
//
// Callbacks may call interface operations that add channels or flush samples, so no loop here
// holds an iterator or a reference into the channel table across a call that may issue one.
// ParseData, Tick and SetQueueSize take m_systemMutex; every other operation here is called with it
// held.

#include <algorithm>
#include <bitset>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "sorvane/base/sorvane_logger.h"
#include "sorvane/base/stream_types.h"
#include "sorvane/core/sorvane_system_impl.h"

namespace Sorvane {

namespace {

// Timestamps are ticks of the chassis' 125 kHz clock.
constexpr double kTicksPerSecond = 125000.0;

// Longest gap that is filled with NaN samples: 5 seconds of ticks. A real outage of the chassis is
// far shorter; a longer jump is a corrupt timestamp that passed the CRC or a chassis clock that
// moved (a reconnection much later). Filling it in full would deliver, and record, hours of NaN, so
// the fill stops at this bound and the stream resynchronises on the new timestamp.
constexpr uint64_t kMaxGapFillTicks = 5 * 125000;
// In all, gaps fill no more samples than the clock allows at the channel rate, plus one longest
// gap: a real outage takes as long as the samples it misses, timestamps that jump again and again
// do not.
constexpr double kMaxGapFillSeconds = static_cast<double>(kMaxGapFillTicks) / kTicksPerSecond;

// A chassis whose packets samples lack, a stream that stopped altogether, samples dropped while
// a channel configuration is awaited, and a stream or a chassis that has sent nothing since the
// channel configuration are told after kSilenceFirstReport and then every kSilenceReportInterval
// while it lasts, on this machine's clock, so that a chassis that stopped sending for good is told
// as such, and the log neither floods nor falls quiet.
constexpr std::chrono::seconds kSilenceFirstReport{1};
constexpr std::chrono::seconds kSilenceReportInterval{10};

double SecondsOf(std::chrono::steady_clock::duration duration)
{
    return std::chrono::duration<double>(duration).count();
}

// The seconds of a record of a silence that goes on, in tenths cut down: it has lasted at least
// this long.
double TenthsOf(std::chrono::steady_clock::duration duration) { return std::floor(SecondsOf(duration) * 10.0) / 10.0; }

// The next time a silence that goes on is told: the following multiple of the interval after its
// first record, never one already past (after a while without samples).
std::chrono::steady_clock::time_point NextSilenceReport(std::chrono::steady_clock::time_point due,
                                                        std::chrono::steady_clock::time_point now)
{
    do {
        due += kSilenceReportInterval;
    } while (due <= now);
    return due;
}

// The tail of a silence record that follows records left out.
std::string SilencesLeftOut(uint64_t unreported)
{
    return unreported == 0
               ? std::string()
               : fmt::format(" ({} more records of chassis falling silent or sending again not logged)", unreported);
}

// Streams that send without being announced are remembered up to this many: a peer sending
// random stream ids could otherwise fill memory with them (sources x types x sockets is millions).
constexpr size_t kMaxStreamsWithoutAdd = 65536;

// Step between samples in ticks for a sample rate in Hz; 0 when the rate gives none.
uint64_t TimestampDeltaForRate(double sampleRate)
{
    if (!(sampleRate > 0.0) || !std::isfinite(sampleRate)) {
        return 0;
    }
    return static_cast<uint64_t>(std::llround(kTicksPerSecond / sampleRate));
}

// The slot type whose socket table numbers a stream of this base type; None when no table does.
SlotType IdentTableOfStreamType(int baseType)
{
    if (StreamIDBase::IsZFSChannel(baseType)) return SlotType::SensorCard;
    if (StreamIDBase::IsHPIChannel(baseType)) return SlotType::Hpi;
    if (baseType == StreamTypeAnalogIn) return SlotType::AnalogInput;
    if (baseType == StreamTypeAnalogOut) return SlotType::AnalogOutput;
    if (baseType == StreamTypeDigitalIn) return SlotType::DigitalInput;
    if (StreamIDBase::IsHelmetChannel(baseType)) return SlotType::HelmetDriver;
    return SlotType::None;
}

}  // namespace

ActiveChannelInfo* SorvaneSystemImpl::FindRecord(size_t position, uint32_t streamId)
{
    if (position >= m_recordHints.size()) {
        m_recordHints.resize(position + 1);  // the hints were dropped by a callback's change
    }
    RecordHint& hint = m_recordHints[position];
    if (hint.record != nullptr && hint.streamId == streamId) {
        return hint.record;
    }
    auto found = m_activeChannels.find(streamId);
    if (found == m_activeChannels.end()) {
        return nullptr;  // not remembered: the stream may be added at any time
    }
    hint = {streamId, &found->second};
    return &found->second;
}

uint32_t SorvaneSystemImpl::FindRow(size_t position, uint32_t streamId)
{
    if (position >= m_rowHints.size()) {
        m_rowHints.resize(position + 1);
    }
    RowHint& hint = m_rowHints[position];
    if (hint.row != UINT32_MAX && hint.streamId == streamId) {
        return hint.row;
    }
    auto found = m_sampleRowIndex.find(streamId);
    if (found == m_sampleRowIndex.end()) {
        return UINT32_MAX;
    }
    hint = {streamId, found->second};
    return found->second;
}

void SorvaneSystemImpl::ParseData(const uint8_t* packet, int length)
{
    // Keeps this object alive while a callback releases the application's last reference.
    ConnectionThreadCall call(this);
    std::lock_guard<ReentrantMutex> lock(m_systemMutex);
    CatchAtBoundary("The HPI scan's deadline", [&] { CheckHpiSequenceDeadline(); });
    if (!CatchAtBoundary("The handling of a data packet", [&] { HandlePacket(packet, length); })) {
        DropPendingSamples();
    }
}

void SorvaneSystemImpl::Tick()
{
    ConnectionThreadCall call(this);
    std::lock_guard<ReentrantMutex> lock(m_systemMutex);
    CatchAtBoundary("The watch of the data stream", [this] {
        const auto now = std::chrono::steady_clock::now();
        WatchStream(now);
        TellAwaitedChannels(now);
        WatchExpectedData(now);
    });
}

void SorvaneSystemImpl::WatchStream(std::chrono::steady_clock::time_point now)
{
    // Packets that came since the last look arrived after it: a silence is timed from the last
    // look that saw some to the first that sees some again, true to a pass of the loop either way
    // (ChassisConnection::kWaitMilliseconds).
    StreamWatch& watch = m_streamWatch;
    const uint32_t packets = m_dataParser.PacketCount();
    if (packets != watch.packets) {
        watch.packets = packets;
        if (watch.stopped) {
            logger.warn("The data stream of {} sends again, after {:.3f} s without data", m_host,
                        SecondsOf(now - watch.lastArrival));
        }
        watch.started = true;
        watch.stopped = false;
        watch.lastArrival = now;
        return;
    }
    if (!watch.started) {
        return;  // nothing has come on this connection yet: its data link may not even be open
    }
    if (!watch.stopped) {
        if (now - watch.lastArrival < kSilenceFirstReport) {
            return;
        }
        watch.stopped = true;
        watch.nextReport = NextSilenceReport(watch.lastArrival + kSilenceFirstReport, now);
        logger.warn("The data stream of {} has stopped: no data for {:.1f} s while the links stay up; every chassis "
                    "stopped sending, or its packets are lost on the way; the channels get no samples until it "
                    "sends again",
                    m_host, TenthsOf(now - watch.lastArrival));
    } else if (now >= watch.nextReport) {
        watch.nextReport = NextSilenceReport(watch.nextReport, now);
        logger.warn("The data stream of {} has sent no data for {:.1f} s while the links stay up", m_host,
                    TenthsOf(now - watch.lastArrival));
    }
}

void SorvaneSystemImpl::TellAwaitedChannels(std::chrono::steady_clock::time_point now)
{
    // Once the configuration has come, the next sample passes; samples that stopped coming are the
    // stream's watch to tell.
    AwaitedChannels& awaited = m_awaitedChannels;
    if (awaited.samples == 0 || !m_connectionClockPending || m_channelsConfigured || now < awaited.nextReport) {
        return;
    }
    awaited.nextReport = NextSilenceReport(awaited.nextReport, now);
    if (awaited.samples == awaited.samplesTold) {
        return;
    }
    awaited.samplesTold = awaited.samples;
    if (!awaited.told) {
        awaited.told = true;
        logger.warn("Data from {} arrives but is dropped while the chassis' channel configuration is awaited ({} "
                    "samples in {:.1f} s): the chassis has not announced its channels on this connection",
                    m_host, awaited.samples, TenthsOf(now - awaited.since));
    } else {
        logger.warn("Data from {} is still dropped while the chassis' channel configuration is awaited ({} samples "
                    "in {:.1f} s)",
                    m_host, awaited.samples, TenthsOf(now - awaited.since));
    }
}

void SorvaneSystemImpl::EndAwaitedChannels()
{
    AwaitedChannels& awaited = m_awaitedChannels;
    if (awaited.samples == 0) {
        return;
    }
    // A moment's wait at a reconnection is no fault; one that was told gets its end told alike.
    logger.log(awaited.told ? spdlog::level::warn : spdlog::level::info,
               "The channel configuration of {} came after {} samples in {:.3f} s were dropped while it was awaited",
               m_host, awaited.samples, SecondsOf(std::chrono::steady_clock::now() - awaited.since));
    awaited = {};
}

void SorvaneSystemImpl::ExpectData()
{
    // On this machine's clock: the channels are expected from when they are announced, and no
    // chassis clock has begun for a chassis that has not sent.
    m_expectedData.watching = true;
    m_expectedData.since = std::chrono::steady_clock::now();
    m_expectedData.nextStreamReport = m_expectedData.since + kSilenceFirstReport;
}

std::map<uint32_t, SorvaneSystemImpl::AnnouncedOfChassis> SorvaneSystemImpl::AnnouncedByChassis() const
{
    std::map<uint32_t, AnnouncedOfChassis> chassis;
    for (const auto& [id, record] : m_activeChannels) {
        if (StreamIDBase::IsTriggerChannel(StreamIDBase::GetBaseStreamType(id))) {
            continue;  // the application's trigger set-up adds these; its source's channel tells
        }
        AnnouncedOfChassis& announced = chassis[id & 0xFFu];
        ++announced.channels;
        announced.valid += record.valid ? 1 : 0;
    }
    return chassis;
}

void SorvaneSystemImpl::WatchExpectedData(std::chrono::steady_clock::time_point now)
{
    ExpectedData& expected = m_expectedData;
    if (!expected.watching) {
        return;
    }
    // A chassis whose channels have all stayed invalid has sent nothing on this connection: a
    // channel turns valid with its first value, and the channels of the last connection that this
    // one keeps stay valid, their chassis' silence told by NoteSilentSources. Looked at on every
    // pass until each chassis has sent, which at a normal connection is the first pass or two.
    const std::map<uint32_t, AnnouncedOfChassis> chassis = AnnouncedByChassis();
    size_t announcedChannels = 0;
    for (const auto& [source, announced] : chassis) announcedChannels += announced.channels;
    if (!m_streamWatch.started) {
        // Nothing at all has come: the stream's to tell, as a stream that stops is told whole.
        if (chassis.empty()) {
            expected.watching = false;  // no channel announced, none expected
        } else if (now >= expected.nextStreamReport) {
            expected.nextStreamReport = NextSilenceReport(expected.nextStreamReport, now);
            if (!expected.streamTold) {
                logger.warn("The data stream of {} has sent nothing for {:.1f} s since the channel configuration was "
                            "applied, while the links stay up: no chassis sends, or its packets are lost on the way; "
                            "the {} announced channels get no samples until it sends",
                            m_host, TenthsOf(now - expected.since), announcedChannels);
            } else {
                logger.warn("The data stream of {} has still sent nothing, {:.1f} s after the channel configuration "
                            "was applied ({} channels announced)",
                            m_host, TenthsOf(now - expected.since), announcedChannels);
            }
            expected.streamTold = true;
        }
        return;
    }
    if (expected.streamTold) {
        expected.streamTold = false;
        logger.warn("The data stream of {} sends at last, {:.3f} s after the channel configuration was applied", m_host,
                    SecondsOf(now - expected.since));
    }
    // The decoder hands a sample on once a packet of the next one comes: until some chassis' channels
    // have had data, packets that came tell nothing of which chassis sent them.
    if (std::none_of(chassis.begin(), chassis.end(), [](const auto& entry) { return entry.second.valid != 0; })) {
        return;
    }
    bool absent = false;
    for (const auto& [source, announced] : chassis) {
        const auto told = expected.absentTold.find(source);
        if (announced.valid != 0) {
            if (told != expected.absentTold.end()) {
                logger.warn("Chassis {} of {} sends at last, {:.3f} s after the channel configuration was applied; "
                            "its channels join the blocks",
                            source, m_host, SecondsOf(now - expected.since));
                expected.absentTold.erase(told);
            }
            continue;
        }
        absent = true;
        if (told == expected.absentTold.end()) {
            if (now - expected.since >= kSilenceFirstReport) {
                expected.absentTold.emplace(source, NextSilenceReport(expected.since + kSilenceFirstReport, now));
                logger.warn("Chassis {} of {} has sent nothing for {:.1f} s since the channel configuration was "
                            "applied, while others send: {} channels it announced are absent from the blocks, and "
                            "from a recording started meanwhile, until it sends; it does not send, or its packets "
                            "are lost on the way",
                            source, m_host, TenthsOf(now - expected.since), announced.channels);
            }
        } else if (now >= told->second) {
            told->second = NextSilenceReport(told->second, now);
            logger.warn("Chassis {} of {} has still sent nothing, {:.1f} s after the channel configuration was "
                        "applied ({} channels it announced absent)",
                        source, m_host, TenthsOf(now - expected.since), announced.channels);
        }
    }
    if (!absent) {
        expected = {};  // each chassis has sent: what follows is a silence's to tell
    }
}

void SorvaneSystemImpl::DropPendingSamples()
{
    // The sample that failed may have reached some rows only: the block is dropped and started
    // afresh.
    logger.error("Dropped the {} samples of the block being filled", m_samplesInBlock);
    SettlePlannedTimestamps();
    m_samplesInBlock = 0;
    m_samplesTurned = 0;
    ++m_channelGeneration;  // what failed may have changed the channels half-way
}

void SorvaneSystemImpl::HandlePacket(const uint8_t* packet, int length)
{
    bool ok = true;
    std::unique_ptr<DataSample> sample = m_dataParser.Parse(packet, length, ok);
    if (!ok && m_dataParser.FailureReported()) {
        // Logged and saved a few times a second at most: a stream of bad packets must not slow
        // the connection thread down to the speed of the log and the disk.
        const uint64_t unreported = m_dataParser.TakeUnreportedFailures();
        if (unreported != 0) {
            logger.error("Error parsing packet; its timestamp counts as missing ({} more since the last report "
                         "neither logged nor saved)",
                         unreported);
        } else {
            logger.error("Error parsing packet; its timestamp counts as missing");
        }
        DataParser::SaveFailedPacket(packet, length, m_errorPacketPath);
    }
    if (sample) {
        HandleSample(std::move(sample));
    }
}

void SorvaneSystemImpl::HandleSample(std::unique_ptr<DataSample> sample)
{
    if (sample->damaged) {
        // The sample lacks the values of the packet that failed: none of them was decoded (the
        // decoder checks a packet's records before it decodes any value, and a slipped packet
        // comes as its header alone). The sample is dropped whole, the values of its other
        // packets included, and changes no channel; its tick is filled with NaN by the gap check
        // of the next sample, as if it had never arrived.
        m_dataParser.Recycle(std::move(sample));
        return;
    }
    const uint64_t ts = sample->timestamp;
    if (m_connectionClockPending) {
        if (!m_channelsConfigured) {
            // A connection after a lost one: its samples wait for its first channel configuration,
            // which decides its channels and whether a recording goes on; until then the last
            // connection's channel table would take them. Their ticks join the outage. Counted,
            // and told by Tick.
            if (m_awaitedChannels.samples++ == 0) {
                m_awaitedChannels.since = std::chrono::steady_clock::now();
                m_awaitedChannels.nextReport = m_awaitedChannels.since + kSilenceFirstReport;
            }
            m_dataParser.Recycle(std::move(sample));
            return;
        }
        EndAwaitedChannels();
        StartConnectionClock(ts);
    }

    if (m_timestampDelta != 0) {
        const uint64_t step = ts - m_lastTimestamp;  // wraps when time goes backwards
        if (step != m_timestampDelta) {
            // A few records a second, each after the first with the count of those left out.
            uint64_t unreported = 0;
            if (m_gapReports.Admit(unreported)) {
                if (unreported == 0) {
                    logger.warn("Detected timestamp gap from {} to {} delta: {} expected delta: {}", m_lastTimestamp,
                                ts, step, m_timestampDelta);
                } else {
                    logger.warn("Detected timestamp gap from {} to {} delta: {} expected delta: {} ({} more gaps "
                                "since the last report not logged)",
                                m_lastTimestamp, ts, step, m_timestampDelta, unreported);
                }
            }
            const uint32_t delta = static_cast<uint32_t>(m_timestampDelta);
            const uint64_t lastTimestamp = m_lastTimestamp;
            FillMissingData(ts, lastTimestamp, delta);
        }
    }

    if (m_silentSources.empty() && QueuePlannedSample(*sample)) {
        m_lastTimestamp = ts;
        m_sampleBeforeLastArrived = std::exchange(m_lastSampleArrived, sample->arrived);
        m_dataParser.Recycle(std::move(sample));
        return;
    }
    SettlePlannedTimestamps();
    const uint64_t serial = ++m_checkedSamples;
    const uint64_t generation = m_channelGeneration;
    const bool noneGoingAway = m_channelsGoingAway.empty();
    m_sampleStreamIds.clear();
    std::bitset<256> sourcesCarried;
    for (const DataElement& element : sample->elements) {
        m_sampleStreamIds.push_back(element.streamId);
        // A trigger value comes with its source's value, whose id names the chassis; the trigger's
        // own id names chassis 0 whatever chassis its source is on.
        if (StreamIDBase::GetBaseStreamType(element.streamId) != StreamTypeTrigger) {
            sourcesCarried.set(element.streamId & 0xFFu);
        }
    }

    // Channels going away that this sample still carries are struck from the copy; what is left
    // afterwards has stopped sending.
    std::set<uint32_t> goingAwayNotSeen = m_channelsGoingAway;

    // Tracks the channels and drops, in place, values of streams without a record. Counts the
    // distinct valid channels this sample carries, to tell cheaply whether one is missing.
    std::vector<DataElement>& elements = sample->elements;
    size_t kept = 0;
    size_t validCarried = 0;
    if (m_recordHints.size() < elements.size()) {
        m_recordHints.resize(elements.size());
    }
    for (size_t i = 0; i < elements.size(); ++i) {
        const uint32_t id = elements[i].streamId;
        ActiveChannelInfo* record = FindRecord(i, id);
        if (record != nullptr) {
            const bool firstInSample = record->carriedBy != serial;
            record->carriedBy = serial;
            record->lastTimestamp = ts;
            if (!record->valid) {
                logger.info("Data valid for 0x{:06x}", id);
                ChannelReady(*record);  // may call back; the record is not touched afterwards
                CheckHelmetScan();
                CheckHpiReady();
            } else if (firstInSample) {
                ++validCarried;
            }
            elements[kept++] = elements[i];
        } else if (m_channelsGoingAway.count(id) != 0) {
            logger.debug("Received data for channel going away: 0x{:06x}", id);
        } else if (m_streamsWithoutAdd.size() < kMaxStreamsWithoutAdd && m_streamsWithoutAdd.insert(id).second) {
            // Beyond the bound a stream is not remembered: once announced, it turns valid with
            // its next value instead of at once.
            logger.info("Detected new stream without add: 0x{:06x}", id);
        }
        if (!goingAwayNotSeen.empty()) {
            goingAwayNotSeen.erase(id);
        }
    }
    elements.resize(kept);

    // Valid channels missing from this sample are removed at once, unless the sample carries
    // nothing at all of their chassis: that chassis' packet was lost (a slipped or damaged stream
    // whose packet the framing skipped), and its channels stay, with NaN for this tick. While the
    // rows are current they are exactly the valid channels, so a sample that carried every row
    // needs no search. Whether a record was carried is told by the sample's number, not by its
    // tick: a chassis clock that went back reaches the tick a silent channel was last carried at.
    const bool everyRowCarried = !m_rebuildSampleBlock && validCarried == m_sampleBlock.channels.size();
    if (!everyRowCarried) {
        std::vector<uint32_t> missing;
        std::bitset<256> silent;
        for (const auto& [id, record] : m_activeChannels) {
            if (record.valid && record.carriedBy != serial) {
                const uint32_t source = ChassisOfChannel(id);
                if (sourcesCarried.test(source)) {
                    missing.push_back(id);
                } else {
                    silent.set(source);
                    elements.push_back({id, std::numeric_limits<double>::quiet_NaN()});
                }
            }
        }
        for (uint32_t id : missing) {
            logger.info("Removing missing stream 0x{:06x}", id);
            RemoveChannel(id, false);
        }
        NoteSilentSources(silent, ts);
    } else if (!m_silentSources.empty()) {
        NoteSilentSources({}, ts);
    }

    for (uint32_t id : goingAwayNotSeen) {
        logger.info("No longer detected data for 0x{:06x}", id);
        m_channelsGoingAway.erase(id);
    }

    const bool everyRowOnce = QueueSample(*sample);
    if (everyRowOnce && everyRowCarried && noneGoingAway && m_channelsGoingAway.empty() &&
        generation == m_channelGeneration && !m_rebuildSampleBlock) {
        MakeSamplePlan(m_sampleStreamIds);
    }

    m_lastTimestamp = ts;
    m_sampleBeforeLastArrived = std::exchange(m_lastSampleArrived, sample->arrived);
    m_dataParser.Recycle(std::move(sample));
}

uint32_t SorvaneSystemImpl::ChassisOfChannel(uint32_t streamId) const
{
    if (StreamIDBase::GetBaseStreamType(streamId) == StreamTypeTrigger) {
        const auto source = m_triggerSourceChassis.find(streamId);
        if (source != m_triggerSourceChassis.end()) {
            return source->second;
        }
    }
    return streamId & 0xFFu;
}

void SorvaneSystemImpl::NoteSilentSources(const std::bitset<256>& silent, uint64_t timestamp)
{
    const auto now = std::chrono::steady_clock::now();
    for (auto entry = m_silentSources.begin(); entry != m_silentSources.end();) {
        if (silent.test(entry->first)) {
            ++entry;
            continue;
        }
        uint64_t unreported = 0;
        if (m_silenceReports.Admit(unreported, now)) {
            logger.warn("Chassis {} of {} sends again from {}, after {:.3f} s without data{}", entry->first, m_host,
                        timestamp, SecondsOf(now - entry->second.since), SilencesLeftOut(unreported));
        }
        entry = m_silentSources.erase(entry);
    }
    if (silent.none()) {
        return;
    }
    for (uint32_t source = 0; source < silent.size(); ++source) {
        if (!silent.test(source)) {
            continue;
        }
        const auto [entry, began] =
            m_silentSources.try_emplace(source, Silence{timestamp, now, now + kSilenceFirstReport});
        Silence& silence = entry->second;
        if (began) {
            uint64_t unreported = 0;
            if (m_silenceReports.Admit(unreported, now)) {
                logger.warn("The sample of {} from {} carries nothing of chassis {}: its packet was lost or it "
                            "stopped sending; its channels hold NaN until it sends again{}",
                            timestamp, m_host, source, SilencesLeftOut(unreported));
            }
        } else if (now >= silence.nextReport) {
            logger.warn("Chassis {} of {} has sent no data for {:.1f} s (since {}); its channels hold NaN until it "
                        "sends again",
                        source, m_host, TenthsOf(now - silence.since), silence.sinceTick);
            silence.nextReport = NextSilenceReport(silence.nextReport, now);
        }
    }
}

void SorvaneSystemImpl::SettlePlannedTimestamps()
{
    if (!m_plannedTimestampPending) {
        return;
    }
    m_plannedTimestampPending = false;
    for (ActiveChannelInfo* record : m_planRecords) {
        if (record != nullptr) {
            record->lastTimestamp = m_plannedTimestamp;
        }
    }
}

void SorvaneSystemImpl::MakeSamplePlan(const std::vector<uint32_t>& streamIds)
{
    SettlePlannedTimestamps();
    m_planStreamIds = streamIds;
    m_planRows.assign(streamIds.size(), kPlanDropped);
    m_planRecords.assign(streamIds.size(), nullptr);
    for (size_t i = 0; i < streamIds.size(); ++i) {
        const auto record = m_activeChannels.find(streamIds[i]);
        const auto row = m_sampleRowIndex.find(streamIds[i]);
        if (record == m_activeChannels.end() || row == m_sampleRowIndex.end()) {
            continue;  // a stream without a record: dropped, as the checked road did
        }
        m_planRows[i] = row->second;
        m_planRecords[i] = &record->second;
    }
    m_planGeneration = m_channelGeneration;
}

void SorvaneSystemImpl::FillMissingData(const uint64_t& timestamp, const uint64_t& lastTimestamp, const uint32_t& delta)
{
    if (delta == 0 || timestamp <= lastTimestamp) {
        return;  // a step backwards fills nothing
    }
    // Ticks last + k * delta (k >= 1) that lie before `timestamp`.
    const uint64_t missingSamples = (timestamp - lastTimestamp - 1) / delta;
    if (missingSamples == 0) {
        return;
    }
    const uint64_t maxFill = std::max<uint64_t>(1, kMaxGapFillTicks / delta);
    const double samplesPerSecond = kTicksPerSecond / delta;
    const auto now = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(now - m_gapFillRefilled).count();
    m_gapFillBudget = std::min(m_gapFillBudget + elapsed * samplesPerSecond, kMaxGapFillSeconds * samplesPerSecond);
    m_gapFillRefilled = now;
    // A real outage lasts as long as the samples it misses. A timestamp that jumps further (a
    // corrupt one that passed the CRC, a chassis clock that moved) would fill seconds of NaN and
    // mark up to 2^31 samples as skipped, a file no reader can load whole, with everything after
    // it late: fill and skip of every gap together are bounded by the time that passed since the
    // samples before the gap arrived (m_sampleBeforeLastArrived), plus a second. A lost packet, or
    // a real outage up to the allowance, is filled in full; a jump within the allowance that no
    // time passed for is no more trusted than one beyond it.
    const double outageBound =
        (std::chrono::duration<double>(now - m_sampleBeforeLastArrived).count() + 1.0) * samplesPerSecond;
    const uint64_t timeBound = static_cast<uint64_t>(outageBound);
    const bool beyondAllowance = missingSamples > maxFill;
    uint64_t fill = std::min({missingSamples, maxFill, timeBound});
    const bool budgetShort = static_cast<double>(fill) > m_gapFillBudget;
    if (budgetShort) {
        fill = static_cast<uint64_t>(m_gapFillBudget);
    }
    m_gapFillBudget -= static_cast<double>(fill);

    // One sample serves every missing tick: the valid channels, each with a quiet NaN.
    DataSample filler;
    for (const auto& [id, record] : m_activeChannels) {
        if (record.valid) {
            filler.elements.push_back({id, std::numeric_limits<double>::quiet_NaN()});
        }
    }
    for (uint64_t k = 1; k <= fill; ++k) {
        filler.timestamp = lastTimestamp + k * delta;
        QueueSample(filler);
    }
    if (fill == missingSamples) {
        return;
    }

    // The rest of a gap beyond the allowance, as far as the time that passed holds it, is marked
    // skipped in a running recording, so that the file's time axis stays true against any other
    // clock. What is neither filled nor skipped is not in the stream: it resynchronises on the
    // new timestamp.
    const uint64_t rest = missingSamples - fill;
    const uint64_t skippable = beyondAllowance ? std::min<uint64_t>(rest, timeBound > fill ? timeBound - fill : 0) : 0;
    const uint64_t skipped = SkipInRecording(skippable);
    const uint64_t neither = rest - skipped;

    uint64_t unreported = 0;
    if (!m_gapAccountReports.Admit(unreported)) {
        return;
    }
    std::string account = fmt::format(
        "The data stream of {} at {} Hz missed {:.3f} s ({} samples per channel, ticks {} to {}); {} samples are "
        "filled with NaN",
        m_host, samplesPerSecond, static_cast<double>(missingSamples) / samplesPerSecond, missingSamples, lastTimestamp,
        timestamp, fill);
    if (neither == 0) {
        account += fmt::format(", the remaining {} are marked skipped in the recording", skipped);
    } else {
        // Why the rest is in neither: each cause that held some of it back.
        std::string causes;
        const auto cause = [&causes](const std::string& text) { causes += (causes.empty() ? "" : ", ") + text; };
        if (timeBound < missingSamples) {
            cause(fmt::format("only {:.3f} s passed since the samples before the gap arrived",
                              outageBound / samplesPerSecond - 1.0));
        }
        if (budgetShort && !beyondAllowance) {
            cause("timestamp gaps miss more samples than the time that passed holds");
        }
        if (skipped < skippable) {
            cause(skipped == 0 ? "no recording runs" : "one skip in the file holds no more");
        }
        if (skipped != 0) {
            account += fmt::format(", {} are marked skipped in the recording", skipped);
        }
        account += fmt::format(", the remaining {} are neither filled nor marked skipped; resynchronising at {} ({})",
                               neither, timestamp, causes);
    }
    if (unreported != 0) {
        account += fmt::format(" ({} more accounts of gaps not logged)", unreported);
    }
    logger.warn("{}", account);
}

void SorvaneSystemImpl::SetTimestampDelta(uint64_t ticks)
{
    m_timestampDelta = ticks;
    m_dataParser.SetSampleTicks(ticks);
}

uint64_t SorvaneSystemImpl::SkipInRecording(uint64_t samples)
{
    const auto recording = [this] {
        std::lock_guard<std::mutex> recorderLock(m_recorderMutex);
        return m_recorder != nullptr;
    };
    if (samples == 0 || !recording()) {
        return 0;  // the application's blocks stay full: only the file needs the gap's place
    }
    // The samples before the gap reach the file before its skip: a shorter block.
    if (m_samplesInBlock != 0) {
        PerformDataReady();
    }
    std::lock_guard<std::mutex> recorderLock(m_recorderMutex);
    return m_recorder ? m_recorder->SkipSamples(samples) : 0;
}

void SorvaneSystemImpl::ChannelReady(ActiveChannelInfo& channel)
{
    SettlePlannedTimestamps();
    if (!channel.valid) CountValidCoilChannel(channel.streamId.value, 1);
    channel.valid = true;
    ++m_channelGeneration;
    // Taken before the callback: the application may change the table from it.
    const StreamID streamId = channel.streamId;

    Notify("callbackAddChannel", [&](CallbackHandler& handler) { handler.callbackAddChannel(streamId); });

    if (m_timestampDelta == 0) {
        SetTimestampDelta(TimestampDeltaForRate(streamId.sampleRate));
        logger.info("New timestamp delta: {}", m_timestampDelta);
        m_gapFillBudget =
            kMaxGapFillSeconds * kTicksPerSecond / static_cast<double>(std::max<uint64_t>(1, m_timestampDelta));
        m_gapFillRefilled = std::chrono::steady_clock::now();
    }
    FlushSamples();
}

bool SorvaneSystemImpl::ChannelsConfigured()
{
    std::lock_guard lock(m_systemMutex);
    return m_channelsConfigured;
}

int SorvaneSystemImpl::IdentNumOfStream(uint32_t streamId, int otherwise)
{
    const SlotType identTable = IdentTableOfStreamType(StreamIDBase::GetBaseStreamType(streamId));
    int identNum = -1;
    if (identTable != SlotType::None &&
        TypeChassisAccessorySocketToNum(identTable, static_cast<int>(streamId & 0xFFu),
                                        static_cast<int>((streamId >> 16) & 0xFFu), identNum)) {
        return identNum;
    }
    return otherwise;
}

bool SorvaneSystemImpl::AddChannel(ActiveChannelInfo& channel)
{
    // Only the chassis' own configuration tells that the connection's channels are configured: a
    // channel the application's trigger set-up adds, also between two connections or before the
    // first configuration of the next, leaves the next configuration a first one.
    m_channelsConfigured = true;
    return InsertChannel(channel);
}

bool SorvaneSystemImpl::InsertChannel(ActiveChannelInfo& channel)
{
    const uint32_t id = channel.streamId.value;
    logger.info("Add channel: 0x{:06x}", id);
    SettlePlannedTimestamps();

    const int baseType = StreamIDBase::GetBaseStreamType(id);
    channel.streamId.identNum = IdentNumOfStream(id, channel.streamId.identNum);

    const auto [entry, inserted] = m_activeChannels.emplace(id, channel);
    ++m_channelGeneration;

    // Set-up by kind, on the table's record (new or existing). What the set-up needs of the
    // record is taken now: trigger channels add records and may call back.
    ActiveChannelInfo& record = entry->second;
    const int identNum = record.streamId.identNum;
    const double sampleRate = record.streamId.sampleRate;
    if (StreamIDBase::IsMagChannel(baseType) && identNum != -1) {
        uint32_t sensorId = 0;
        if (SensorNumToSensorId(sensorId, identNum)) {
            auto sensor = m_sensors.find(sensorId);
            if (sensor == m_sensors.end()) {
                logger.error("Unable to find sensorNum {} for MagChannel", identNum);
            } else if (!sensor->second.filterDisabled) {
                AddMovingAverageFilter(id, sensor->second.mode, sampleRate);
            }
        }
    } else if (StreamIDBase::IsAnalogChannel(baseType)) {
        AddTriggerChannels(id, m_dataParser.GetAnalogTriggerStreams(id));
    } else if (StreamIDBase::IsDigitalChannel(baseType)) {
        AddTriggerChannels(id, m_dataParser.GetDigitalTriggerStreams(id));
    } else if (StreamIDBase::IsHPIChannel(baseType) && identNum != -1) {
        auto coil = m_hpiCoilNames.find(static_cast<uint32_t>(identNum));
        if (coil != m_hpiCoilNames.end()) {
            StreamID& streamId = record.streamId;
            streamId.alternateName = (baseType == StreamTypeHpiOut ? "hpiout_" : "hpiin_") + coil->second;
            streamId.alternateNameReplaces = false;
        }
    }

    if (!inserted) {
        logger.warn("Trying to insert already existing channel 0x{:06x}", id);
    }

    bool becameValid = false;
    if (m_streamsWithoutAdd.erase(id) != 0) {
        // Its values were already arriving: valid at once.
        logger.info("Removed new stream without add from set: 0x{:06x}", id);
        auto arriving = m_activeChannels.find(id);
        if (arriving != m_activeChannels.end()) {
            ChannelReady(arriving->second);
            becameValid = true;
        }
    } else {
        logger.info("Channel add for undetected stream: 0x{:06x}", id);
    }

    if (m_channelsGoingAway.erase(id) != 0) {
        logger.info("Added channel was in removeChannelSet 0x{:06x}", id);
    }

    // The scan checks look at the valid channels only, and each scans the table: a message that
    // announces many channels would otherwise cost their number squared under the lock.
    if (becameValid) {
        CheckHelmetScan();
        CheckHpiReady();
    }

    if (inserted) {
        FlushSamples();
    }
    return inserted;
}

bool SorvaneSystemImpl::RemoveChannel(uint32_t streamId, bool waitForDataEnd)
{
    logger.info("Remove channel: 0x{:x}", streamId);
    SettlePlannedTimestamps();  // before a record the plan points at is erased
    bool erased = false;
    bool wasValid = false;
    if (m_activeChannels.find(streamId) == m_activeChannels.end()) {
        logger.warn("Channel already removed 0x{:06x}", streamId);
    } else {
        ClearAlternateName(streamId);
        // The name clearing may have called back; look the record up again.
        auto record = m_activeChannels.find(streamId);
        if (record != m_activeChannels.end()) {
            const StreamID removed = record->second.streamId;
            wasValid = record->second.valid;
            if (wasValid) CountValidCoilChannel(streamId, -1);
            if (waitForDataEnd) {
                logger.info("Waiting on data invalid");
                m_channelsGoingAway.insert(streamId);
            }
            m_activeChannels.erase(record);
            ++m_channelGeneration;  // the sample plan may point at the erased record
            m_recordHints.clear();  // a hint may point at the erased record
            erased = true;
            Notify("callbackRemoveChannel", [&](CallbackHandler& handler) { handler.callbackRemoveChannel(removed); });
        }
    }

    m_streamsWithoutAdd.erase(streamId);

    if (m_activeChannels.empty()) {
        logger.debug("Channels empty");
        SetTimestampDelta(0);
    }

    m_dataParser.RemoveMovingAverageFilter(streamId);
    if (wasValid) CheckHelmetScan();  // only a valid channel counts for the scan

    if (erased) {
        FlushSamples();
    }
    return erased;
}

}  // namespace Sorvane
