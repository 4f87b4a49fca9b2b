// Filter and trigger set-up. Placeholder bodies until the trigger set-up lands: each reports its
// failure result with a log record.

#include "core/sorvane_system_impl.h"
#include "core/unsupported_operation.h"

namespace Sorvane {

bool SorvaneSystemImpl::ConfigureAnalogTrigger(uint32_t /*triggerNum*/, std::string /*name*/,
                                               uint32_t /*sourceNum*/, TriggerAnalogConfig /*rule*/,
                                               double /*level*/, bool /*analogInput*/) {
    LogUnsupportedOperation("ConfigureAnalogTrigger");
    return false;
}

bool SorvaneSystemImpl::ConfigureDigitalTrigger(uint32_t /*triggerNum*/, std::string /*name*/,
                                                uint32_t /*sourceNum*/,
                                                TriggerDigitalConfig /*rule*/, uint32_t /*mask*/,
                                                bool /*unused*/) {
    LogUnsupportedOperation("ConfigureDigitalTrigger");
    return false;
}

bool SorvaneSystemImpl::DisableTrigger(uint32_t /*triggerNum*/) {
    LogUnsupportedOperation("DisableTrigger");
    return false;
}

uint32_t SorvaneSystemImpl::GenStreamForTrigger(uint32_t triggerNum) {
    return ((triggerNum - 1) & 0xFFu) << 16 | 143u << 8;
}

bool SorvaneSystemImpl::AddTriggerChannels(uint32_t /*sourceStream*/,
                                           const std::map<StreamId, std::string>& /*triggerStreams*/) {
    LogUnsupportedOperation("AddTriggerChannels");
    return false;
}

bool SorvaneSystemImpl::AddMovingAverageFilter(uint32_t /*streamId*/,
                                               SensorFieldCompensationMode /*mode*/,
                                               double /*sampleRate*/) {
    LogUnsupportedOperation("AddMovingAverageFilter");
    return false;
}

bool SorvaneSystemImpl::UpdateFilterDisable(uint32_t /*sensorId*/, bool /*disable*/) {
    LogUnsupportedOperation("UpdateFilterDisable");
    return false;
}

}  // namespace Sorvane
