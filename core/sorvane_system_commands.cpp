// Sensor, stream and chassis commands: each operation turns the application's numbers into device
// identifiers, has CmdGen build the command with the next sequence number and queues it. None waits
// for the chassis; the effect comes back as status.

#include <chrono>

#include "sorvane/base/sorvane_logger.h"
#include "sorvane/base/stream_types.h"
#include "sorvane/core/sorvane_system_impl.h"
#include "sorvane/link/cmd_gen.h"

namespace Sorvane {

namespace {

// The chassis' carriers, 13 per chassis.
constexpr int kCarriersPerChassis = 13;
// Software streams, 64 per chassis.
constexpr int kSoftwareStreamsPerChassis = 64;
// Device ids of accessory outputs: chassis × outputs per chassis + socket.
constexpr uint32_t kAnalogOutputsPerChassis = 64;
constexpr uint32_t kHpiChannelsPerChassis = 96;

// A stream-control channel entry: chassis in bits 24-31, 1-based index within the chassis below.
uint32_t DeviceChannel(int chassis, int index)
{
    return (static_cast<uint32_t>(chassis) << 24) + static_cast<uint32_t>(index);
}

// The member of a field-compensation family that an axis mode selects: the family of modes 8-11
// when `commonMode` is one of them, else that of modes 3-6.
SensorFieldCompensationMode ModeForAxis(SensorAxisMode axisMode, int32_t commonMode)
{
    const int32_t base = (commonMode >= 8 && commonMode <= 11) ? 8 : 3;
    int32_t offset = 0;
    switch (axisMode) {
    case SensorAxisMode::Dual:
        offset = 2;
        break;
    case SensorAxisMode::Tri:
        offset = 3;
        break;
    default:
        break;
    }
    return static_cast<SensorFieldCompensationMode>(base + offset);
}

}  // namespace

void SorvaneSystemImpl::RestartSensors(std::vector<int> sensorNumbers)
{
    std::lock_guard lock(m_systemMutex);
    // Sent even when no number converts: the chassis reads an empty list as no sensor.
    QueueCmd(CmdGen::GenRestartSensors(SensorNumListToSensorIdList(sensorNumbers)));
}

void SorvaneSystemImpl::StopSensors(std::vector<int> sensorNumbers)
{
    std::lock_guard lock(m_systemMutex);
    QueueCmd(CmdGen::GenStopSensors(SensorNumListToSensorIdList(sensorNumbers)));
}

bool SorvaneSystemImpl::InitializeSensors(std::vector<int> sensorNumbers)
{
    std::lock_guard lock(m_systemMutex);
    std::vector<uint32_t> sensorIds;
    for (int sensorNumber : sensorNumbers) {
        uint32_t sensorId = 0;
        if (!SensorNumToSensorId(sensorId, sensorNumber)) {
            logger.warn("Unable to convert sensor num {} to id", sensorNumber);
            continue;
        }
        const auto sensor = m_sensors.find(sensorId);
        if (sensor == m_sensors.end()) {
            logger.warn("Unable to find sensor num {} id 0x{:06x}", sensorNumber, sensorId);
            continue;
        }
        // Only a sensor that is running (started or ready) can be initialised.
        if (sensor->second.status != SensorStatus::Started && sensor->second.status != SensorStatus::Ready) {
            logger.warn("Sensor num {} id 0x{:06x} not in valid initialization state", sensorNumber, sensorId);
            continue;
        }
        sensorIds.push_back(sensorId);
    }
    if (sensorIds.empty()) {
        logger.warn("Initialization has no sensors");
        return false;
    }
    logger.info("Initializing {} sensors", sensorIds.size());
    QueueCmd(CmdGen::GenInitializeSensors(sensorIds));
    return true;
}

void SorvaneSystemImpl::PerformReboot(bool powerOff)
{
    std::lock_guard lock(m_systemMutex);
    QueueCmd(CmdGen::GenRebootCommand(powerOff));
}

void SorvaneSystemImpl::SetSystemName(const std::string& name)
{
    std::lock_guard lock(m_systemMutex);
    QueueCmd(CmdGen::GenSystemConfig(name));
}

void SorvaneSystemImpl::ConfigureStreams(bool enable, int streamType, const std::vector<int>& identNums, bool exclusive)
{
    std::lock_guard lock(m_systemMutex);
    if (identNums.empty()) return;
    std::vector<uint32_t> channels;
    channels.reserve(identNums.size());
    for (int identNum : identNums) {
        // Carriers and software streams belong to the chassis itself and are numbered by fixed
        // counts per chassis; every other stream by the socket table of its slot type. Ident
        // numbers start at 1: below that no chassis has the channel.
        const bool fixedCount = streamType == StreamTypeCarrier || StreamIDBase::IsSoftwareChannel(streamType);
        if (fixedCount && identNum < 1) {
            logger.error("Unable to get position for chan {} type {}", identNum, streamType);
            continue;
        }
        if (streamType == StreamTypeCarrier) {
            channels.push_back(
                DeviceChannel((identNum - 1) / kCarriersPerChassis, (identNum - 1) % kCarriersPerChassis + 1));
        } else if (StreamIDBase::IsSoftwareChannel(streamType)) {
            channels.push_back(DeviceChannel((identNum - 1) / kSoftwareStreamsPerChassis,
                                             (identNum - 1) % kSoftwareStreamsPerChassis + 1));
        } else {
            int chassis = 0;
            int socket = 0;
            if (!TypeNumToChassisAccessorySocket(StreamIDBase::StreamTypeToSlotType(streamType), identNum, chassis,
                                                 socket)) {
                logger.error("Unable to get position for chan {} type {}", identNum, streamType);
                continue;
            }
            channels.push_back(DeviceChannel(chassis, socket + 1));
        }
    }
    if (channels.empty()) return;
    QueueCmd(CmdGen::GenStreamCtrlCommand(enable, streamType, channels, exclusive));
}

void SorvaneSystemImpl::ConfigureStreamMux(int streamType, int mux)
{
    std::lock_guard lock(m_systemMutex);
    QueueCmd(CmdGen::GenStreamCtrlMuxCommand(streamType, mux));
}

void SorvaneSystemImpl::ConfigureStreamRate(int streamType, double rate)
{
    std::lock_guard lock(m_systemMutex);
    QueueCmd(CmdGen::GenStreamCtrlRateCommand(streamType, rate));
}

void SorvaneSystemImpl::ConfigureSensorMode(SensorFieldCompensationMode mode, const std::vector<int>& sensorNumbers)
{
    std::lock_guard lock(m_systemMutex);
    if (!IsTriAxisEnabled()) return;
    QueueCmd(CmdGen::GenSensorModeCommand(mode, SensorNumListToSensorIdList(sensorNumbers)));
}

void SorvaneSystemImpl::ConfigureSensorAxisMode(SensorAxisMode mode, const std::vector<int>& sensorNumbers)
{
    std::lock_guard lock(m_systemMutex);
    if (mode == SensorAxisMode::None || !IsTriAxisEnabled()) return;

    // The family is that of the whole system, not only of the listed sensors: every sensor that
    // reports a mode must report the same one. Sensors before the first non-zero mode don't count.
    int32_t commonMode = 0;
    for (const auto& [sensorId, sensor] : m_sensors) {
        const int32_t sensorMode = static_cast<int32_t>(sensor.mode);
        if (commonMode == 0) {
            commonMode = sensorMode;
        } else if (sensorMode != commonMode) {
            logger.error("ConfigureSensorAxisMode sensor modes don't match");
            return;
        }
    }
    if (commonMode == 0) return;
    if (static_cast<int32_t>(mode) > static_cast<int32_t>(SensorAxisMode::Tri)) return;

    QueueCmd(CmdGen::GenSensorModeCommand(ModeForAxis(mode, commonMode), SensorNumListToSensorIdList(sensorNumbers)));
}

void SorvaneSystemImpl::PrivilegeRestore()
{
    std::lock_guard lock(m_systemMutex);
    QueueCmd(CmdGen::GenPrivilegeRestore());
}

void SorvaneSystemImpl::SetTrueField(bool enable)
{
    std::lock_guard lock(m_systemMutex);
    QueueCmd(CmdGen::GenTrueField(enable));
}

void SorvaneSystemImpl::ConfigureWavegen(const WaveGenConfig& config)
{
    std::lock_guard lock(m_systemMutex);
    QueueCmd(CmdGen::GenWavegenConfig(config));
}

void SorvaneSystemImpl::WavegenReset()
{
    std::lock_guard lock(m_systemMutex);
    QueueCmd(CmdGen::GenWavegenReset());
}

void SorvaneSystemImpl::ConfigureAoutWavegen(uint32_t aoutIdentNum, uint32_t wavegenMask)
{
    std::lock_guard lock(m_systemMutex);
    int chassis = 0;
    int socket = 0;
    if (!TypeNumToChassisAccessorySocket(SlotType::AnalogOutput, static_cast<int>(aoutIdentNum), chassis, socket)) {
        return;
    }
    const uint32_t aoutId = static_cast<uint32_t>(chassis) * kAnalogOutputsPerChassis + static_cast<uint32_t>(socket);
    QueueCmd(CmdGen::GenAoutWavegen(aoutId, wavegenMask));
}

void SorvaneSystemImpl::ConfigureHpiWavegen(uint32_t hpiIdentNum, uint32_t wavegenMask)
{
    std::lock_guard lock(m_systemMutex);
    int chassis = 0;
    int socket = 0;
    if (!TypeNumToChassisAccessorySocket(SlotType::Hpi, static_cast<int>(hpiIdentNum), chassis, socket)) {
        return;
    }
    const uint32_t hpiId = static_cast<uint32_t>(chassis) * kHpiChannelsPerChassis + static_cast<uint32_t>(socket);
    QueueCmd(CmdGen::GenHpiWavegen(hpiId, wavegenMask));
}

void SorvaneSystemImpl::RevokeCertificates()
{
    std::lock_guard lock(m_systemMutex);
    QueueCmd(CmdGen::GenRevokeCertificates());
}

void SorvaneSystemImpl::SyncClock()
{
    std::lock_guard lock(m_systemMutex);
    // Whole seconds since the Unix epoch, the fraction dropped (never rounded up).
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch).count();
    QueueCmd(CmdGen::GenSetTime(static_cast<uint64_t>(seconds)));
}

void SorvaneSystemImpl::ConfigureAnalogSequence(const std::vector<AnalogSequenceConfig>& steps)
{
    std::lock_guard lock(m_systemMutex);
    // The application's own sequence: an HPI scan remembers the sequence number of its own command
    // (BeginHpiScan), which this one must not replace.
    uint32_t seq = 0;
    QueueCmd(CmdGen::GenAnalogSequence(steps, seq));
}

}  // namespace Sorvane
