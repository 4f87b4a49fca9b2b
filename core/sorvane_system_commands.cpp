// Sensor, stream and chassis commands. Not available yet: each operation reports its failure
// result with a log record and sends nothing.

#include "core/sorvane_system_impl.h"
#include "core/unsupported_operation.h"

namespace Sorvane {

void SorvaneSystemImpl::RestartSensors(std::vector<int> /*sensorNumbers*/) {
    LogUnsupportedOperation("RestartSensors");
}

void SorvaneSystemImpl::StopSensors(std::vector<int> /*sensorNumbers*/) {
    LogUnsupportedOperation("StopSensors");
}

bool SorvaneSystemImpl::InitializeSensors(std::vector<int> /*sensorNumbers*/) {
    LogUnsupportedOperation("InitializeSensors");
    return false;
}

void SorvaneSystemImpl::PerformReboot(bool /*powerOff*/) { LogUnsupportedOperation("PerformReboot"); }

void SorvaneSystemImpl::SetSystemName(const std::string& /*name*/) {
    LogUnsupportedOperation("SetSystemName");
}

void SorvaneSystemImpl::ConfigureStreams(bool /*enable*/, int /*streamType*/,
                                         const std::vector<int>& /*identNums*/,
                                         bool /*exclusive*/) {
    LogUnsupportedOperation("ConfigureStreams");
}

void SorvaneSystemImpl::ConfigureStreamMux(int /*streamType*/, int /*mux*/) {
    LogUnsupportedOperation("ConfigureStreamMux");
}

void SorvaneSystemImpl::ConfigureStreamRate(int /*streamType*/, double /*rate*/) {
    LogUnsupportedOperation("ConfigureStreamRate");
}

void SorvaneSystemImpl::ConfigureSensorMode(SensorFieldCompensationMode /*mode*/,
                                            const std::vector<int>& /*sensorNumbers*/) {
    LogUnsupportedOperation("ConfigureSensorMode");
}

void SorvaneSystemImpl::ConfigureSensorAxisMode(SensorAxisMode /*mode*/,
                                                const std::vector<int>& /*sensorNumbers*/) {
    LogUnsupportedOperation("ConfigureSensorAxisMode");
}

void SorvaneSystemImpl::PrivilegeRestore() { LogUnsupportedOperation("PrivilegeRestore"); }

void SorvaneSystemImpl::SetTrueField(bool /*enable*/) { LogUnsupportedOperation("SetTrueField"); }

void SorvaneSystemImpl::ConfigureWavegen(const WaveGenConfig& /*config*/) {
    LogUnsupportedOperation("ConfigureWavegen");
}

void SorvaneSystemImpl::WavegenReset() { LogUnsupportedOperation("WavegenReset"); }

void SorvaneSystemImpl::ConfigureAoutWavegen(uint32_t /*aoutIdentNum*/, uint32_t /*wavegenMask*/) {
    LogUnsupportedOperation("ConfigureAoutWavegen");
}

void SorvaneSystemImpl::ConfigureHpiWavegen(uint32_t /*hpiIdentNum*/, uint32_t /*wavegenMask*/) {
    LogUnsupportedOperation("ConfigureHpiWavegen");
}

void SorvaneSystemImpl::RevokeCertificates() { LogUnsupportedOperation("RevokeCertificates"); }

void SorvaneSystemImpl::SyncClock() { LogUnsupportedOperation("SyncClock"); }

void SorvaneSystemImpl::ConfigureAnalogSequence(const std::vector<AnalogSequenceConfig>& /*steps*/) {
    LogUnsupportedOperation("ConfigureAnalogSequence");
}

}  // namespace Sorvane
