// HPI scans. Not available yet: the interface operations report their failure with a log record
// and send nothing; readiness is never reported, so no scan can start.

#include "core/sorvane_system_impl.h"
#include "core/unsupported_operation.h"

namespace Sorvane {

void SorvaneSystemImpl::UpdateHpiPosition(const std::vector<int>& /*hpiIdents*/,
                                          const std::map<int, std::string>& /*coilNames*/) {
    LogUnsupportedOperation("UpdateHpiPosition");
}

void SorvaneSystemImpl::PrepareForHpiScan(const std::vector<HpiPositionStruct>& /*positions*/) {
    LogUnsupportedOperation("PrepareForHpiScan");
}

void SorvaneSystemImpl::BeginHpiScan(const std::vector<HpiConfigStruct>& /*configs*/,
                                     const RecordingParams& /*params*/,
                                     const std::map<int, SensorPositionInfo>& /*positions*/) {
    LogUnsupportedOperation("BeginHpiScan");
}

void SorvaneSystemImpl::ClearHpiResults() { LogUnsupportedOperation("ClearHpiResults"); }

bool SorvaneSystemImpl::ReadyForHpiScan() { return false; }

void SorvaneSystemImpl::CheckHpiReady() {}

// Whoever builds the fit must not start it while m_stoppingConnection is set.
bool SorvaneSystemImpl::ProcessHpiRecording(std::string /*recordingFile*/, std::string& errorText) {
    LogUnsupportedOperation("ProcessHpiRecording");
    errorText = "HPI fit not available";
    return false;
}

}  // namespace Sorvane
