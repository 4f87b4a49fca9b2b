// Helmet scans and sensor localization. Not available yet: the interface operations report
// failure with a log record and send nothing; the hooks the message parser and the data path
// call find no requested scan and change nothing.

#include "sorvane/core/sorvane_system_impl.h"
#include "sorvane/core/unsupported_operation.h"

namespace Sorvane {

bool SorvaneSystemImpl::PrepareLocalizeSensors(uint32_t /*helmetSlot*/,
                                               const std::vector<int>& /*coils*/,
                                               const std::string& /*descriptionKey*/,
                                               const std::string& /*descriptionValue*/) {
    LogUnsupportedOperation("PrepareLocalizeSensors");
    return false;
}

bool SorvaneSystemImpl::LocalizeSensors(uint32_t /*helmetSlot*/) {
    LogUnsupportedOperation("LocalizeSensors");
    return false;
}

LocalizationResult SorvaneSystemImpl::GetLocalizationResult() {
    std::lock_guard lock(m_systemMutex);
    std::lock_guard resultLock(m_localizationMutex);
    return m_localizationResult;
}

std::shared_ptr<GeoParser> SorvaneSystemImpl::GetGeoParser(int /*helmetSlot*/) {
    LogUnsupportedOperation("GetGeoParser");
    return nullptr;
}

std::vector<std::string> SorvaneSystemImpl::GetSensorRegions(uint32_t /*helmetSlot*/) {
    LogUnsupportedOperation("GetSensorRegions");
    return {};
}

std::set<int> SorvaneSystemImpl::HelmetScanSlots() {
    std::lock_guard lock(m_systemMutex);
    return m_helmetScanSlots;
}

void SorvaneSystemImpl::SetHelmetScanStarted(int /*slot*/) {}

void SorvaneSystemImpl::SetHelmetScanCompleted(int /*slot*/) {}

void SorvaneSystemImpl::CheckHelmetScan() {}

bool SorvaneSystemImpl::ReadyForHelmetScan() { return false; }

void SorvaneSystemImpl::UpdateCoilStreamActive(bool /*active*/) {}

void SorvaneSystemImpl::StartLocalizationRecording() {
    LogUnsupportedOperation("StartLocalizationRecording");
}

bool SorvaneSystemImpl::PerformLocalization(std::string /*recordingFile*/) {
    LogUnsupportedOperation("PerformLocalization");
    return true;
}

void SorvaneSystemImpl::LocalizationWorker(std::string /*recordingFile*/, uint32_t /*helmetSlot*/,
                                           std::string /*geoName*/, std::string /*helmetType*/,
                                           std::string /*helmetVersion*/) {
    LogUnsupportedOperation("LocalizationWorker");
}

bool SorvaneSystemImpl::GetCoilList(int /*helmetSlot*/, std::vector<HelmetScanCoil>& /*coils*/,
                                    const std::set<int>& /*coilNumbers*/) {
    LogUnsupportedOperation("GetCoilList");
    return true;
}

}  // namespace Sorvane
