// The system object's side of the per-system settings cache: loading it once the chassis have
// identified themselves, and the application's operations on disabled and bad sensors and on
// sensor locations.

#include <filesystem>

#include "sorvane/base/sorvane_logger.h"
#include "sorvane/base/sorvane_utils.h"
#include "sorvane/core/sorvane_system_impl.h"

namespace Sorvane {

void SorvaneSystemImpl::LoadCache()
{
    std::lock_guard lock(m_systemMutex);
    std::vector<uint64_t> serials;
    if (m_model) {
        for (const SorvaneChassisModel& chassis : m_model->chassis) serials.push_back(chassis.serial);
    }
    if (serials.empty()) return;
    logger.info("Load system cache");
    // A system seen for the first time has no cache file: the cache is then empty but bound to
    // the serials, and the first change creates the file. That is the usual first run, not an
    // error; a file that is there and cannot be taken is.
    std::error_code existsError;
    const bool fileExists =
        std::filesystem::exists(m_settingsCache.getCachePath(serials.front()).toStdString(), existsError) ||
        existsError;
    if (!m_settingsCache.load(serials)) {
        logger.log(fileExists ? spdlog::level::err : spdlog::level::info, "Failed to load cache");
    }
}

bool SorvaneSystemImpl::ClearCache()
{
    std::lock_guard lock(m_systemMutex);
    return m_settingsCache.clearCache();
}

void SorvaneSystemImpl::SetSensorDisabled(std::string serial, bool disabled)
{
    std::lock_guard lock(m_systemMutex);
    for (auto& [sensorId, record] : m_sensors) {
        if (SorvaneUtils::Uint64ToSerialString(record.serial) == serial) {
            record.disabled = disabled;
            break;
        }
    }
    m_settingsCache.setSensorDisabled(serial, disabled);
}

void SorvaneSystemImpl::SetSensorMarkedAsBad(std::string serial, bool bad)
{
    std::lock_guard lock(m_systemMutex);
    for (auto& [sensorId, record] : m_sensors) {
        if (SorvaneUtils::Uint64ToSerialString(record.serial) == serial) {
            record.markedBad = bad;
            break;
        }
    }
    m_settingsCache.setSensorMarkedAsBad(serial, bad);
}

std::map<std::string, LocationInfo> SorvaneSystemImpl::GetSensorLocations(uint64_t helmetSerial)
{
    std::lock_guard lock(m_systemMutex);
    return m_settingsCache.getSensorLocations(SorvaneUtils::Uint64ToHexString(helmetSerial));
}

void SorvaneSystemImpl::UpdateSensorLocations(uint64_t helmetSerial,
                                              const std::map<std::string, LocationInfo>& locations)
{
    std::lock_guard lock(m_systemMutex);
    m_settingsCache.updateSensorLocations(SorvaneUtils::Uint64ToHexString(helmetSerial), locations);
}

}  // namespace Sorvane
