// Channel display names. Not available yet: the interface operations report failure with a log
// record; the hooks the model and the data path call (clearing names) change nothing, since no
// display name can have been set.

#include "sorvane/core/sorvane_system_impl.h"
#include "sorvane/core/unsupported_operation.h"

namespace Sorvane {

bool SorvaneSystemImpl::UpdateAlternateChannelName(uint32_t /*streamId*/, std::string /*name*/) {
    LogUnsupportedOperation("UpdateAlternateChannelName");
    return false;
}

bool SorvaneSystemImpl::UpdateSensorPosition(int /*sensorNumber*/, std::string /*position*/) {
    LogUnsupportedOperation("UpdateSensorPosition");
    return false;
}

void SorvaneSystemImpl::ClearAlternateName(uint32_t /*streamId*/) {}

void SorvaneSystemImpl::ClearSensorPosition(int /*sensorNumber*/) {}

void SorvaneSystemImpl::ClearAlternateSensorNames() {}

bool SorvaneSystemImpl::GetStreamIdFromNameString(std::string /*name*/, uint32_t& /*streamId*/) {
    LogUnsupportedOperation("GetStreamIdFromNameString");
    return false;
}

bool SorvaneSystemImpl::GetNameStringFromStreamId(uint32_t /*streamId*/, std::string& /*name*/) {
    LogUnsupportedOperation("GetNameStringFromStreamId");
    return false;
}

}  // namespace Sorvane
