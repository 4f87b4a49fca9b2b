// System reports written to files the application names. Not available yet: each operation
// reports failure with a log record and writes nothing.

#include "sorvane/core/sorvane_system_impl.h"
#include "sorvane/core/unsupported_operation.h"

namespace Sorvane {

bool SorvaneSystemImpl::SaveSensorInfo(std::string /*file*/,
                                       const std::map<int, std::string>& /*positions*/) {
    LogUnsupportedOperation("SaveSensorInfo");
    return false;
}

bool SorvaneSystemImpl::SaveSystemConfig(std::string /*file*/) {
    LogUnsupportedOperation("SaveSystemConfig");
    return false;
}

}  // namespace Sorvane
