// What one connection leaves for the next. A chassis may restart with another configuration
// between two connections of the same system object, so each connection's first chassis and
// channel configurations are first ones of their own: the model, the channel table and the blocks
// follow them. A connection that announces the channels the last one had, at the same rates, with
// the same numbers for their sockets and the same sensors behind them, removes and adds none; a
// channel whose name, position or sensor would change is removed and added again. Channels the
// application's trigger set-up adds in between are no configuration of the chassis: the next
// connection's first one is still the first. A connection's samples reach the application, and a
// running recording, when it ends, and the next one's filters start afresh: no block, file or
// filter output joins the samples of two connections.
//
// A recording never holds samples at a wrong rate or on a wrong time axis. One that runs across
// the end of a connection goes on only when the next connection announces the same channels at
// the same rates and its chassis clock continued the last one's: its first sample is later than
// the last sample before the loss, by about the time that passed. The outage is then marked
// skipped in the file. Otherwise the recording ends with what the last connection delivered, as
// StopRecording ends it (status Stopped), and is reported once its writer has finished.
//
// Called on the connection thread with m_systemMutex held.

#include <chrono>
#include <set>
#include <vector>

#include "sorvane/base/sorvane_logger.h"
#include "sorvane/base/stream_types.h"
#include "sorvane/core/sorvane_system_impl.h"

namespace Sorvane {

namespace {

constexpr double kTicksPerSecond = 125000.0;

// How far the time the chassis clock says passed over an outage may differ from what this
// machine's clock measured before the clock counts as not continued: the last and the first
// sample spend different times on their way, and the end of a link may be seen late.
constexpr double kClockToleranceSeconds = 1.0;

}  // namespace

void SorvaneSystemImpl::EndConnectionData()
{
    // The decoder holds the connection's last sample until a packet of another timestamp comes,
    // which this link will not bring: whether every chassis' packet of it came cannot be known, so
    // it goes with the link, its tick lost as the outage's others are, and the next connection's
    // first packet starts a sample afresh. Its filters start afresh too: their history is of
    // another time, or another chassis clock.
    m_dataParser.EndStream();
    // The connection's samples reach the application, and a running recording, with it: held,
    // they would open the next connection's first block, or a recording started before it
    // sends. The outage counts from when they arrived, not from this delivery.
    if (m_samplesInBlock != 0) PerformDataReady();

    m_channelsConfigured = false;
    m_chassisConfigured = false;
    m_connectionClockPending = true;
    m_connectionEndedAt = std::chrono::steady_clock::now();
    // Seen on the link that ended, on its clock.
    m_streamsWithoutAdd.clear();
    m_channelsGoingAway.clear();
    m_silentSources.clear();
    // The next connection's stream is watched from its own first packet on.
    m_streamWatch = {};
    m_streamWatch.packets = m_dataParser.PacketCount();
    m_awaitedChannels = {};
    m_expectedData = {};
    std::lock_guard<std::mutex> recorderLock(m_recorderMutex);
    m_recordingAtConnectionEnd = m_recorder && !m_recorder->HasEnded() ? m_recordingsStarted : 0;
}

bool SorvaneSystemImpl::KeepAnnouncedChannels(std::map<uint32_t, ActiveChannelInfo>& announced)
{
    std::lock_guard lock(m_systemMutex);
    // Before the keep rule asks the decoder which triggers a source feeds.
    FollowTriggerSources();
    std::vector<uint32_t> kept;
    std::vector<uint32_t> gone;
    std::vector<uint32_t> triggerChannels;
    for (const auto& [id, record] : m_activeChannels) {
        if (StreamIDBase::IsTriggerChannel(StreamIDBase::GetBaseStreamType(id))) {
            triggerChannels.push_back(id);  // a trigger channel goes with its source
            continue;
        }
        // Alike: the same rate and calibration, and the same number from this connection's socket
        // tables, which gives the channel its name and, for a sensor, its position; another sensor
        // behind the socket has already renewed its channels (RenewChannelsOfSensor).
        const auto found = announced.find(id);
        if (found != announced.end() && found->second.streamId.sampleRate == record.streamId.sampleRate &&
            found->second.calibration == record.calibration &&
            IdentNumOfStream(id, found->second.streamId.identNum) == record.streamId.identNum) {
            kept.push_back(id);
        } else {
            gone.push_back(id);
        }
    }
    for (uint32_t id : kept) announced.erase(id);
    if (!kept.empty()) m_channelsConfigured = true;
    // A trigger channel stays with a source that stays and is still its source; one whose trigger
    // was disabled or given another source meanwhile goes (the decoder no longer knows it as the
    // gone source's), and is made again when its source is added.
    std::set<uint32_t> triggersOfKept;
    for (uint32_t id : kept) {
        for (const auto& [trigger, name] : m_dataParser.GetAnalogTriggerStreams(id))
            triggersOfKept.insert(trigger.value);
        for (const auto& [trigger, name] : m_dataParser.GetDigitalTriggerStreams(id))
            triggersOfKept.insert(trigger.value);
    }
    for (uint32_t id : triggerChannels) {
        if (triggersOfKept.count(id) == 0) gone.push_back(id);
    }
    if (gone.empty() && announced.empty()) {
        return false;  // what the last connection had: the recording's fate waits for the clock
    }

    EndRecordingAtLinkLoss("the chassis announces other channels or rates");
    if (!gone.empty()) {
        logger.info("The channel configuration of {} lacks {} channels of the last connection, or announces them "
                    "otherwise (rate, calibration or the number of their socket): removed",
                    m_host, gone.size());
    }
    for (uint32_t id : gone) {
        // A callback may have removed it already. Trigger channels are among `gone`, made again at
        // their source's new rate when it is added again.
        if (m_activeChannels.count(id) != 0) RemoveChannel(id, false);
    }
    if (kept.empty()) {
        SetTimestampDelta(0);  // set from the rate of the first channel that turns valid
    }
    return !gone.empty();
}

void SorvaneSystemImpl::RenewChannelsOfSensor(uint32_t sensorId)
{
    // The sensor-card channels on the sensor's socket (a sensor id holds its card and its place
    // on the card, a stream id the socket numbered across the cards).
    const int chassis = static_cast<int>(sensorId >> 16 & 0xFFu);
    const int socket = static_cast<int>((sensorId >> 8 & 0xFFu) * 4 + (sensorId & 0xFFu));
    std::vector<uint32_t> ids;
    for (const auto& [id, record] : m_activeChannels) {
        if (StreamIDBase::IsZFSChannel(StreamIDBase::GetBaseStreamType(id)) &&
            StreamIDBase::GetChassis(id) == chassis && StreamIDBase::GetAccessorySocket(id) == socket) {
            ids.push_back(id);
        }
    }
    if (ids.empty()) return;
    EndRecordingAtLinkLoss("the chassis has another sensor behind channels of the recording");
    logger.info("{} channels of sensor 0x{:06x} of {} are removed: another sensor is behind them", ids.size(), sensorId,
                m_host);
    for (uint32_t id : ids) {
        const auto found = m_activeChannels.find(id);
        if (found == m_activeChannels.end()) continue;  // a callback removed it
        // Added again as the chassis announced it, once its configuration has been applied; else
        // that configuration adds it.
        ActiveChannelInfo announced = found->second;
        announced.streamId = StreamID(id, -1, found->second.streamId.sampleRate);
        announced.valid = false;
        announced.lastTimestamp = 0;
        RemoveChannel(id, false);
        if (m_channelsConfigured && m_activeChannels.count(id) == 0) InsertChannel(announced);
    }
}

void SorvaneSystemImpl::StartConnectionClock(uint64_t timestamp)
{
    m_connectionClockPending = false;
    const uint64_t last = m_lastTimestamp;
    const uint64_t delta = m_timestampDelta;
    const bool acrossTheEnd = [this] {
        std::lock_guard<std::mutex> recorderLock(m_recorderMutex);
        return m_recordingAtConnectionEnd != 0 && m_recordingAtConnectionEnd == m_recordingsStarted && m_recorder &&
               !m_recorder->HasEnded();
    }();
    m_recordingAtConnectionEnd = 0;
    if (acrossTheEnd) {
        // The sample before the last one reached the decoder before the last one arrived: the time
        // since is no shorter than the time since the last sample before the loss arrived.
        const auto now = std::chrono::steady_clock::now();
        const double sinceLoss = std::chrono::duration<double>(now - m_connectionEndedAt).count();
        const double sinceLastSamples = std::chrono::duration<double>(now - m_sampleBeforeLastArrived).count();
        const double chassisSeconds = static_cast<double>(timestamp - last) / kTicksPerSecond;
        const bool continued = delta != 0 && timestamp > last && chassisSeconds >= sinceLoss - kClockToleranceSeconds &&
                               chassisSeconds <= sinceLastSamples + kClockToleranceSeconds;
        if (continued) {
            // On the sample grid: a clock that continued keeps it to a fraction of a sample. A first
            // sample less than half a sample after the last one is the next one, none missing.
            const uint64_t steps = (timestamp - last + delta / 2) / delta;
            const uint64_t missing = steps > 0 ? steps - 1 : 0;
            logger.info(
                "The recording goes on across the reconnection of {}: the chassis clock continued from {} to {}; "
                "{} samples per channel ({:.3f} s) are marked skipped",
                m_host, last, timestamp, missing, chassisSeconds);
            SkipInRecording(missing);
        } else {
            logger.warn("The chassis clock of {} did not continue across the reconnection (last sample {}, first {}, "
                        "{:.3f} s after the loss)",
                        m_host, last, timestamp, sinceLoss);
            EndRecordingAtLinkLoss("the chassis clock did not continue");
        }
    }
    // The outage is no gap in the stream: the gap check starts at this sample.
    m_lastTimestamp = timestamp - m_timestampDelta;
}

void SorvaneSystemImpl::EndRecordingAtLinkLoss(const char* why)
{
    // What the last connection delivered reaches the application and the file before the end, also
    // without a recording: a recording the application starts from that delivery would take the
    // channels about to change, and ends here as well.
    if (m_samplesInBlock != 0) PerformDataReady();
    std::lock_guard<std::mutex> recorderLock(m_recorderMutex);
    if (m_recorder && !m_recorder->HasEnded()) {
        const std::string file = m_recorder->StopRecording();
        logger.warn("The recording {} ends where the link to {} was lost: {}; start a new one to record on", file,
                    m_host, why);
    }
}

}  // namespace Sorvane
