// HPI scans. The fit of a completed scan runs here; the interface operations that prepare and
// start a scan are not available yet: they report their failure with a log record and send
// nothing, and readiness is never reported.

#include "sorvane/base/sorvane_logger.h"
#include "sorvane/core/sorvane_system_impl.h"
#include "sorvane/core/unsupported_operation.h"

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

// Runs the HPI fit on the recording; blocks, on the connection thread, until the script ends or
// Disconnect ends it.
bool SorvaneSystemImpl::ProcessHpiRecording(std::string recordingFile, std::string& errorText) {
    if (m_stoppingConnection) {
        // The connection is being stopped and its thread joined: a fit started now would hold
        // that thread for as long as the script runs.
        errorText = "HPI fit skipped: the system is disconnecting";
        logger.warn("HPI fit of {} skipped: the system is disconnecting", recordingFile);
        return false;
    }
    if (!m_hpiProcessor.Process(recordingFile, errorText)) return false;
    return m_hpiProcessor.IsValid();
}

}  // namespace Sorvane
