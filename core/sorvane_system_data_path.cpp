// Data path and channel life cycle: from decoded samples to sample blocks and the application's
// callbacks. Placeholder bodies until the data path lands: each reports its failure result with a
// log record.

#include "core/sorvane_system_impl.h"
#include "core/unsupported_operation.h"

namespace Sorvane {

void SorvaneSystemImpl::ParseData(const uint8_t* /*packet*/, int /*length*/) {
    LogUnsupportedOperation("ParseData");
}

void SorvaneSystemImpl::QueueSample(const DataSample& /*sample*/) {
    LogUnsupportedOperation("QueueSample");
}

void SorvaneSystemImpl::FillMissingData(const uint64_t& /*timestamp*/,
                                        const uint64_t& /*lastTimestamp*/,
                                        const uint32_t& /*delta*/) {
    LogUnsupportedOperation("FillMissingData");
}

void SorvaneSystemImpl::PerformDataReady() { LogUnsupportedOperation("PerformDataReady"); }

void SorvaneSystemImpl::FlushSamples() { LogUnsupportedOperation("FlushSamples"); }

void SorvaneSystemImpl::SetQueueSize(uint32_t /*samplesPerBlock*/) {
    LogUnsupportedOperation("SetQueueSize");
}

bool SorvaneSystemImpl::AddChannel(ActiveChannelInfo& /*channel*/) {
    LogUnsupportedOperation("AddChannel");
    return false;
}

bool SorvaneSystemImpl::RemoveChannel(uint32_t /*streamId*/, bool /*waitForDataEnd*/) {
    LogUnsupportedOperation("RemoveChannel");
    return false;
}

void SorvaneSystemImpl::ChannelReady(ActiveChannelInfo& /*channel*/) {
    LogUnsupportedOperation("ChannelReady");
}

}  // namespace Sorvane
