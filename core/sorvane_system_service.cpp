// Software and firmware updates, parameter files and diagnostics. Not available yet: each
// operation reports its failure result with a log record, sends nothing and leaves no operation
// pending.

#include "sorvane/core/sorvane_system_impl.h"
#include "sorvane/core/unsupported_operation.h"

namespace Sorvane {

void SorvaneSystemImpl::PerformUpdate(const std::string& /*updateLocation*/) {
    LogUnsupportedOperation("PerformUpdate");
}

void SorvaneSystemImpl::PerformUpdateCommit() { LogUnsupportedOperation("PerformUpdateCommit"); }

// The chassis reports an update waiting for its commit in its status messages; the message parser
// keeps this flag to report the wait and its end once each.
bool SorvaneSystemImpl::UpdateCommitPending() {
    std::lock_guard lock(m_systemMutex);
    return m_updateCommitPending;
}

void SorvaneSystemImpl::SetUpdateCommitPending(bool pending) {
    std::lock_guard lock(m_systemMutex);
    m_updateCommitPending = pending;
}

void SorvaneSystemImpl::PerformFirmwareUpdate(const std::set<uint32_t>& /*slotNumbers*/) {
    LogUnsupportedOperation("PerformFirmwareUpdate");
}

void SorvaneSystemImpl::InstallParameters(std::string /*localFile*/) {
    LogUnsupportedOperation("InstallParameters");
}

void SorvaneSystemImpl::CollectDiagnostics(std::string /*outputDir*/,
                                           const std::vector<std::string>& /*extraFiles*/) {
    LogUnsupportedOperation("CollectDiagnostics");
}

std::string SorvaneSystemImpl::BundleDiagnostics(const std::vector<std::string>& /*files*/) {
    LogUnsupportedOperation("BundleDiagnostics");
    return {};
}

}  // namespace Sorvane
