// The system object's side of the decoder's moving-average filters and triggers: which filter a
// magnetic-field channel gets from its sample rate, its sensor's mode and its axis; a sensor's
// filter-disable setting; and the analog and digital triggers of the system interface, each of
// which feeds a trigger stream (StreamTypeTrigger, "trig") that joins the channel table like an
// announced channel.
//
// The interface operations take m_systemMutex; the others are called with it held.

#include <map>
#include <vector>

#include <Eigen/Core>

#include "sorvane/base/sorvane_logger.h"
#include "sorvane/base/stream_types.h"
#include "sorvane/core/sorvane_system_impl.h"

namespace Sorvane {

namespace {

// Raw value of `level` (a physical value) for a stream type, through its calibration factor.
double RawLevel(double level, uint32_t streamType)
{
    const auto factor = DataParser::m_calibrationMap.find(streamType);
    return factor == DataParser::m_calibrationMap.end() ? level : level / factor->second;
}

// Equal taps summing to 1.
Eigen::VectorXd EqualTaps(int count) { return Eigen::VectorXd::Constant(count, 1.0 / count); }

// The moving-average taps for a channel, oldest input first; empty when the channel gets none.
// The filters suppress the sensor's modulation residue, which depends on its mode: single-axis
// modes (4, 9) filter only "by"; dual- and tri-axis modes filter "bz" and "by".
Eigen::VectorXd MovingAverageTaps(double sampleRate, int mode, int baseType)
{
    const bool bz = baseType == StreamTypeBz;
    const bool by = baseType == StreamTypeBy;
    const bool singleAxisMode = mode == 4 || mode == 9;
    const bool dualAxisMode = mode == 5 || mode == 10 || mode == 11;
    const bool triAxisMode = mode == 6;
    const bool filtered = (singleAxisMode && by) || ((dualAxisMode || triAxisMode) && (bz || by));
    if (!filtered) {
        return {};
    }

    if (sampleRate == 1000.0) {
        if (triAxisMode) {
            Eigen::VectorXd taps(7);
            taps << 0.335, 0.3975, 0.1875, 0.25, -0.085, -0.1475, 0.0625;
            return taps;
        }
        Eigen::VectorXd taps(3);
        taps << 0.61125, 0.5, -0.1112;
        return taps;
    }
    if (sampleRate == 2500.0 || sampleRate == 5000.0) {
        const int wholeRate = static_cast<int>(sampleRate);
        return EqualTaps(triAxisMode ? wholeRate / 250 : wholeRate / 500);
    }
    return {};
}

uint32_t SourceStream(int chassis, uint32_t streamType, int socket)
{
    return (static_cast<uint32_t>(chassis) & 0xFFu) | streamType << 8 | (static_cast<uint32_t>(socket) & 0xFFu) << 16;
}

uint32_t StreamTypeOfSource(SlotType table)
{
    if (table == SlotType::AnalogInput) return StreamTypeAnalogIn;
    if (table == SlotType::AnalogOutput) return StreamTypeAnalogOut;
    return StreamTypeDigitalIn;
}

const char* SourceKind(SlotType table)
{
    if (table == SlotType::AnalogInput) return "analog input";
    if (table == SlotType::AnalogOutput) return "analog output";
    return "digital input";
}

}  // namespace

uint32_t SorvaneSystemImpl::GenStreamForTrigger(uint32_t triggerNum)
{
    return ((triggerNum - 1) & 0xFFu) << 16 | static_cast<uint32_t>(StreamTypeTrigger) << 8;
}

bool SorvaneSystemImpl::AddMovingAverageFilter(uint32_t streamId, SensorFieldCompensationMode mode, double sampleRate)
{
    const int baseType = StreamIDBase::GetBaseStreamType(streamId);
    const int modeNumber = static_cast<int>(mode);
    const Eigen::VectorXd taps = MovingAverageTaps(sampleRate, modeNumber, baseType);
    if (taps.size() == 0) {
        logger.info("Not adding moving average for chan 0x{:06x} baseType {} sensorMode {}", streamId, baseType,
                    modeNumber);
        return true;
    }
    logger.info("Adding moving average for chan 0x{:06x} custom numCoeff {}", streamId, taps.size());
    if (!m_dataParser.AddMovingAverageFilter(streamId, taps)) {
        logger.error("Failed to add moving average filter");
        return false;
    }
    return true;
}

bool SorvaneSystemImpl::UpdateFilterDisable(uint32_t sensorId, bool disable)
{
    auto sensor = m_sensors.find(sensorId);
    if (sensor == m_sensors.end()) {
        logger.error("UpdateFilterDisable failed to find sensor: 0x{:06x}", sensorId);
        return false;
    }
    int sensorNumber = 0;
    if (!SensorIdToSensorNum(sensorNumber, sensorId)) {
        return true;
    }
    if (sensor->second.filterDisabled == disable) {
        return true;
    }
    sensor->second.filterDisabled = disable;
    const SensorFieldCompensationMode mode = sensor->second.mode;

    // The sensor's channels: sensor-kind streams numbered with the sensor's number.
    std::vector<std::pair<uint32_t, double>> channels;
    for (const auto& [id, record] : m_activeChannels) {
        if (record.streamId.IsZFSChannel() && record.streamId.identNum == sensorNumber) {
            channels.emplace_back(id, record.streamId.sampleRate);
        }
    }
    for (const auto& [id, sampleRate] : channels) {
        if (disable) {
            m_dataParser.RemoveMovingAverageFilter(id);
        } else {
            AddMovingAverageFilter(id, mode, sampleRate);
        }
    }
    return true;
}

bool SorvaneSystemImpl::ConfigureAnalogTrigger(uint32_t triggerNum, std::string name, uint32_t sourceNum,
                                               TriggerAnalogConfig rule, double level, bool analogInput)
{
    std::lock_guard<ReentrantMutex> lock(m_systemMutex);

    int chassis = 0;
    int socket = 0;
    const SlotType table = analogInput ? SlotType::AnalogInput : SlotType::AnalogOutput;
    if (!TypeNumToChassisAccessorySocket(table, static_cast<int>(sourceNum), chassis, socket)) {
        logger.error("Failed to ConfigureAnalogTrigger a: {} triggerNum: {}", sourceNum, triggerNum);
        return false;
    }
    const uint32_t sourceType = StreamTypeOfSource(table);
    const uint32_t sourceStream = SourceStream(chassis, sourceType, socket);
    const uint32_t triggerStream = GenStreamForTrigger(triggerNum);

    AnalogTriggerConfig config;
    config.triggerStream = triggerStream;
    config.name = std::move(name);
    config.level = RawLevel(level, sourceType);
    config.above = rule == TriggerAnalogConfig::Above;

    logger.info("ConfigureAnalogTrigger trignum: {} tchan: 0x{:06x} source: 0x{:06x}", triggerNum, triggerStream,
                sourceStream);
    m_triggerSourceChassis[triggerStream] = static_cast<uint32_t>(chassis) & 0xFFu;
    m_triggerDefinitions[triggerStream] = {triggerNum, table, static_cast<int>(sourceNum), sourceStream, true,
                                           config,     {}};
    const std::string channelName = config.name;
    m_dataParser.SetAnalogTrigger(sourceStream, triggerStream, std::move(config));
    AddTriggerChannels(sourceStream, m_dataParser.GetAnalogTriggerStreams(sourceStream));
    NameTriggerChannel(triggerStream, channelName);
    return true;
}

bool SorvaneSystemImpl::ConfigureDigitalTrigger(uint32_t triggerNum, std::string name, uint32_t sourceNum,
                                                TriggerDigitalConfig rule, uint32_t mask, bool /*unused*/)
{
    std::lock_guard<ReentrantMutex> lock(m_systemMutex);

    int chassis = 0;
    int socket = 0;
    if (!TypeNumToChassisAccessorySocket(SlotType::DigitalInput, static_cast<int>(sourceNum), chassis, socket)) {
        logger.error("Failed to ConfigureDigitalTrigger d: {} triggerNum: {}", sourceNum, triggerNum);
        return false;
    }
    const uint32_t sourceStream = SourceStream(chassis, StreamTypeDigitalIn, socket);
    const uint32_t triggerStream = GenStreamForTrigger(triggerNum);

    DigitalTriggerConfig config;
    config.triggerStream = triggerStream;
    config.name = std::move(name);
    config.mask = mask;
    config.type = rule;

    logger.info("ConfigureDigitalTrigger trignum: {} tchan: 0x{:06x} source: 0x{:06x}", triggerNum, triggerStream,
                sourceStream);
    m_triggerSourceChassis[triggerStream] = static_cast<uint32_t>(chassis) & 0xFFu;
    m_triggerDefinitions[triggerStream] = {
        triggerNum, SlotType::DigitalInput, static_cast<int>(sourceNum), sourceStream, false, {}, config};
    const std::string channelName = config.name;
    m_dataParser.SetDigitalTrigger(sourceStream, triggerStream, std::move(config));
    AddTriggerChannels(sourceStream, m_dataParser.GetDigitalTriggerStreams(sourceStream));
    NameTriggerChannel(triggerStream, channelName);
    return true;
}

bool SorvaneSystemImpl::DisableTrigger(uint32_t triggerNum)
{
    std::lock_guard<ReentrantMutex> lock(m_systemMutex);
    const uint32_t triggerStream = GenStreamForTrigger(triggerNum);
    m_dataParser.DisableTrigger(triggerStream);
    m_triggerDefinitions.erase(triggerStream);
    logger.debug("DisableTrigger: {}", triggerNum);
    // The channel goes now, not with the next sample of its source's chassis: during an outage
    // that sample may be seconds away, and a recording started meanwhile would take a row that
    // nothing feeds any more. A value the decoder took before the call may still come; it is
    // dropped as that of a channel going away. A running recording keeps the row.
    if (m_activeChannels.count(triggerStream) != 0) {
        RemoveChannel(triggerStream, true);
    }
    return true;
}

void SorvaneSystemImpl::NameTriggerChannel(uint32_t triggerStream, const std::string& name)
{
    // A trigger configured again under its number, of either kind, keeps the channel it had, whose
    // name is the one given last. A running recording keeps the names it started with.
    const auto channel = m_activeChannels.find(triggerStream);
    if (channel == m_activeChannels.end()) return;
    StreamID& stream = channel->second.streamId;
    if (stream.alternateName == name && stream.alternateNameReplaces) return;
    stream.alternateName = name;
    stream.alternateNameReplaces = true;
    logger.info("Trigger channel 0x{:06x} is now named {}", triggerStream, name);
    const StreamID renamed = stream;
    Notify("callbackAlternateChannelNameChanged",
           [&](CallbackHandler& handler) { handler.callbackAlternateChannelNameChanged(renamed, name); });
}

void SorvaneSystemImpl::FollowTriggerSources()
{
    for (auto& [triggerStream, definition] : m_triggerDefinitions) {
        const std::string& name = definition.analog ? definition.analogConfig.name : definition.digitalConfig.name;
        int chassis = 0;
        int socket = 0;
        if (!TypeNumToChassisAccessorySocket(definition.table, definition.sourceNum, chassis, socket)) {
            // Left on the stream it had, the trigger would follow whatever input a card in that
            // socket now carries under another number.
            if (definition.sourceStream != 0) m_dataParser.DisableTrigger(triggerStream);
            definition.sourceStream = 0;
            logger.warn("Trigger {} (\"{}\") has no channel on {}: its source, {} {}, is not in the chassis' "
                        "configuration; it returns with a configuration that has that input",
                        definition.triggerNum, name, m_host, SourceKind(definition.table), definition.sourceNum);
            continue;
        }
        const uint32_t sourceStream = SourceStream(chassis, StreamTypeOfSource(definition.table), socket);
        if (sourceStream == definition.sourceStream) continue;
        logger.info("Trigger {} follows its source, {} {}, to chassis {} socket {} (stream 0x{:06x})",
                    definition.triggerNum, SourceKind(definition.table), definition.sourceNum, chassis, socket,
                    sourceStream);
        definition.sourceStream = sourceStream;
        m_triggerSourceChassis[triggerStream] = static_cast<uint32_t>(chassis) & 0xFFu;
        if (definition.analog) {
            m_dataParser.SetAnalogTrigger(sourceStream, triggerStream, definition.analogConfig);
        } else {
            m_dataParser.SetDigitalTrigger(sourceStream, triggerStream, definition.digitalConfig);
        }
    }
}

bool SorvaneSystemImpl::AddTriggerChannels(uint32_t sourceStream, const std::map<StreamId, std::string>& triggerStreams)
{
    auto source = m_activeChannels.find(sourceStream);
    if (source == m_activeChannels.end()) {
        // The triggers stay in the decoder; their channels follow when the source is added.
        logger.error("Unable to configure trigger for missing stream: 0x{:06x}", sourceStream);
        return false;
    }
    logger.info("AddTriggerChannels found existing source channel: 0x{:06x}", sourceStream);
    const double sampleRate = source->second.streamId.sampleRate;

    for (const auto& [triggerStream, name] : triggerStreams) {
        const uint32_t id = triggerStream.value;
        if (m_activeChannels.count(id) != 0) {
            continue;
        }
        logger.info("New trigger channel 0x{:06x} doesn't exist yet", id);
        ActiveChannelInfo channel;
        channel.streamId = StreamID(id, static_cast<int32_t>(((id >> 16) & 0xFFu) + 1), sampleRate);
        channel.streamId.alternateName = name;
        channel.streamId.alternateNameReplaces = true;
        channel.calibration = 1.0f;
        channel.valid = false;
        channel.lastTimestamp = 0;
        // Flushes, and reports the channel at once if its values already arrive. Not AddChannel:
        // the application's set-up is no channel configuration of the chassis.
        InsertChannel(channel);
    }
    return true;
}

}  // namespace Sorvane
