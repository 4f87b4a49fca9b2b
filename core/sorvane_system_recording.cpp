// Recording control. Placeholder bodies until recording control lands: each reports its failure
// result with a log record.

#include "core/sorvane_system_impl.h"
#include "core/unsupported_operation.h"

namespace Sorvane {

bool SorvaneSystemImpl::StartRecording(const RecordingParams& /*params*/,
                                       const std::map<int, SensorPositionInfo>& /*positions*/) {
    LogUnsupportedOperation("StartRecording");
    return false;
}

bool SorvaneSystemImpl::StopRecording(std::string& /*filePath*/) {
    LogUnsupportedOperation("StopRecording");
    return false;
}

uint64_t SorvaneSystemImpl::GetFifRecordingSize(uint32_t /*seconds*/) {
    LogUnsupportedOperation("GetFifRecordingSize");
    return 0;
}

}  // namespace Sorvane
