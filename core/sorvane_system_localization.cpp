// Helmet scans and sensor localization.
//
// A scan is driven by three facts: the application's request (PrepareLocalizeSensors), the
// presence of the helmet's five coil-driver streams among the valid channels, and the helmet-scan
// status the chassis reports. When the coil streams are all valid and a scan was requested, the
// system records the scan and tells the chassis to begin; when one of them goes away, it ends that
// recording and localizes it on the worker thread. Only the recording the scan started is ended:
// an application's own recording is never cut short.
//
// The worker runs the localization script without m_systemMutex and takes the lock for each change
// it makes and for its callback. Each scan gets a worker of its own, which first waits for the
// workers of the scans before it: one script runs at a time, reports come in scan order, and the
// thread that ends a scan (the connection thread) never waits. A scan whose link closes ends then:
// its recording ends and it is reported failed, in its turn.

#include <chrono>
#include <cstdint>
#include <exception>
#include <iterator>
#include <system_error>
#include <utility>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include "sorvane/base/sorvane_logger.h"
#include "sorvane/base/stream_types.h"
#include "sorvane/core/sorvane_system_impl.h"
#include "sorvane/link/cmd_gen.h"

namespace Sorvane {

namespace {

// Extended stream types of the coil-driver streams a helmet scan needs, one valid channel each:
// coilnum, coilcurrent, and the NCO's sin, cos and dcampmod.
constexpr uint32_t kCoilStreamTypes[] = {StreamTypeCoilNum, StreamTypeCoilCurrent, StreamTypeNco,
                                         1u << 8 | StreamTypeNco, 3u << 8 | StreamTypeNco};

// The helmet type whose geometry the localization finds by itself.
constexpr const char* kTarnType = "tarn";

// The helmet-scan recording a helmet description refers to: the file name up to, not including,
// its second "_" (the date and time of the scan); empty when there is no second "_".
std::string HelmetScanReference(const std::string& recordingFile)
{
    const std::string name = QFileInfo(QString::fromStdString(recordingFile)).fileName().toStdString();
    const size_t first = name.find('_');
    if (first == std::string::npos) return {};
    const size_t second = name.find('_', first + 1);
    if (second == std::string::npos) return {};
    return name.substr(0, second);
}

// The helmet version a description carries after a localization: a Tarn4 helmet names its version
// in its model name ("Tarn4" is 4.0, "Tarn4.R" is 4.R); any other keeps the chassis' version text.
std::string LocalizedVersionText(const std::string& helmetName, const std::string& chassisVersion)
{
    if (helmetName.size() >= 5 && helmetName.compare(0, 5, "Tarn4") == 0) {
        std::string version = helmetName.substr(4);
        if (version.find('.') == std::string::npos) version += ".0";
        return version;
    }
    return chassisVersion;
}

}  // namespace

bool SorvaneSystemImpl::PrepareLocalizeSensors(uint32_t helmetSlot, const std::vector<int>& coils,
                                               const std::string& descriptionKey, const std::string& descriptionValue)
{
    std::lock_guard lock(m_systemMutex);
    if (helmetSlot == 0) {
        // The chassis counts helmet slots from 0 and this interface from 1: slot 0 would be sent
        // as 0xFFFFFFFF.
        logger.error("PrepareLocalizeSensors: helmet slot 0 does not exist; helmet slots count from 1");
        return false;
    }
    m_helmetScanRequested = true;
    m_localizeSlot = helmetSlot;
    m_helmetScanDescriptionKey = descriptionKey;
    m_helmetScanDescription = descriptionValue;

    ClearAlternateSensorNames();

    if (!GetHelmetConfig(helmetSlot)) {
        logger.warn("PrepareLocalizeSensors: no helmet in slot {}; nothing sent", helmetSlot);
        return false;
    }
    std::vector<HelmetScanCoil> coilList;
    const std::set<int> coilNumbers(coils.begin(), coils.end());  // duplicates collapse
    GetCoilList(static_cast<int>(helmetSlot), coilList, coilNumbers);
    if (coilList.empty()) {
        logger.warn("PrepareLocalizeSensors: the geometry of the helmet in slot {} has no coil to scan "
                    "(missing geometry file, or no coil number matched); nothing sent",
                    helmetSlot);
        return false;
    }
    QueueCmd(CmdGen::GenPrepareLocalizeSensors(helmetSlot - 1, coilList));
    return true;
}

bool SorvaneSystemImpl::LocalizeSensors(uint32_t helmetSlot)
{
    std::lock_guard lock(m_systemMutex);
    if (helmetSlot == 0) {
        logger.error("LocalizeSensors: helmet slot 0 does not exist; helmet slots count from 1");
        return false;
    }
    m_localizeSlot = helmetSlot;
    QueueCmd(CmdGen::GenLocalizeSensors(helmetSlot - 1));
    return true;
}

LocalizationResult SorvaneSystemImpl::GetLocalizationResult()
{
    std::lock_guard lock(m_systemMutex);
    std::lock_guard resultLock(m_localizationMutex);
    return m_localizationResult;
}

std::shared_ptr<GeoParser> SorvaneSystemImpl::GetGeoParser(int helmetSlot)
{
    std::lock_guard lock(m_systemMutex);
    const std::shared_ptr<SorvaneHelmetConfig> helmet =
        helmetSlot > 0 ? GetHelmetConfig(static_cast<uint32_t>(helmetSlot)) : nullptr;
    const auto cached = m_geoParsers.find(helmetSlot);
    if (cached != m_geoParsers.end() &&
        (!helmet || (cached->second.helmetType == helmet->type && cached->second.helmetVersion == helmet->version))) {
        // Also a parser that found no geometry file: it is not retried for the same helmet.
        return cached->second.parser;
    }
    if (!helmet) return nullptr;
    // A new helmet, or another helmet than the one the cached geometry was read for.
    auto parser = std::make_shared<GeoParser>(helmet->type, helmet->version);
    m_geoParsers[helmetSlot] = {helmet->type, helmet->version, parser};
    return parser;
}

std::vector<std::string> SorvaneSystemImpl::GetSensorRegions(uint32_t helmetSlot)
{
    std::lock_guard lock(m_systemMutex);
    if (helmetSlot > static_cast<uint32_t>(INT32_MAX)) return {};
    const std::shared_ptr<GeoParser> parser = GetGeoParser(static_cast<int>(helmetSlot));
    return parser ? parser->regions : std::vector<std::string>{};
}

std::set<int> SorvaneSystemImpl::HelmetScanSlots()
{
    std::lock_guard lock(m_systemMutex);
    return m_helmetScanSlots;
}

bool SorvaneSystemImpl::GetCoilList(int helmetSlot, std::vector<HelmetScanCoil>& coils,
                                    const std::set<int>& coilNumbers)
{
    const std::shared_ptr<GeoParser> parser = GetGeoParser(helmetSlot);
    if (!parser) return true;
    for (const GeoParser::CoilInfo& coil : parser->coils) {
        if (coilNumbers.empty() || coilNumbers.count(coil.coilNum) != 0) {
            coils.push_back({static_cast<uint32_t>(coil.coilNum), coil.mux});
        }
    }
    return true;
}

void SorvaneSystemImpl::SetHelmetScanStarted(int slot)
{
    m_helmetScanSlots.insert(slot);
    Notify("callbackHelmetScanActive",
           [slot](CallbackHandler& handler) { handler.callbackHelmetScanActive(slot + 1, true); });
}

void SorvaneSystemImpl::SetHelmetScanCompleted(int slot)
{
    m_helmetScanSlots.erase(slot);
    Notify("callbackHelmetScanActive",
           [slot](CallbackHandler& handler) { handler.callbackHelmetScanActive(slot + 1, false); });
    if (m_helmetScanSlots.empty()) m_helmetScanRequested = false;
}

void SorvaneSystemImpl::CountValidCoilChannel(uint32_t streamId, int change)
{
    const uint32_t type = StreamIDBase::GetStreamType(streamId);
    for (size_t kind = 0; kind < std::size(kCoilStreamTypes); ++kind) {
        if (type == kCoilStreamTypes[kind]) m_validCoilChannels[kind] += change;
    }
}

bool SorvaneSystemImpl::ReadyForHelmetScan()
{
    // Kept by count as channels turn valid and go, not by a walk over the channel table: this runs
    // for every channel that changes, and a walk would cost a message that changes many channels
    // their number squared under the lock.
    for (int validChannels : m_validCoilChannels) {
        if (validChannels <= 0) return false;
    }
    return true;
}

void SorvaneSystemImpl::UpdateCoilStreamActive(bool active)
{
    m_coilStreamsActive = active;
    logger.info("Helmet coils streams {}", active ? "active" : "inactive");
}

void SorvaneSystemImpl::CheckHelmetScan()
{
    if (m_coilStreamsActive) {
        if (ReadyForHelmetScan()) return;
        UpdateCoilStreamActive(false);
        const std::string file = EndScanRecording(RecordingOwner::HelmetScan);
        if (!file.empty()) PerformLocalization(file);
        return;
    }
    if (ReadyForHelmetScan()) {
        UpdateCoilStreamActive(true);
        if (m_helmetScanRequested) StartLocalizationRecording();
    }
}

void SorvaneSystemImpl::StartLocalizationRecording()
{
    const QString directory = QDir::homePath() + "/.local/share/SORvane/helmetscan/";
    QDir().mkpath(directory);  // a failure shows when the recording cannot start

    // Two scans within one second would share a name; the later must not overwrite the file the
    // earlier one is being localized from.
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_hhmmss"));
    QString stem = stamp + QStringLiteral("_helmetscan");
    for (int n = 2; QFileInfo::exists(directory + stem + QStringLiteral("_raw.fif")); ++n) {
        stem = stamp + QStringLiteral("_helmetscan_") + QString::number(n);
    }

    RecordingParams params;
    params.outputDir = directory.toStdString();
    params.fileStem = stem.toStdString();
    params.descriptionExtraKey = m_helmetScanDescriptionKey;
    params.descriptionExtra = m_helmetScanDescription;

    const std::shared_ptr<SorvaneHelmetConfig> helmet = GetHelmetConfig(m_localizeSlot);
    {
        std::lock_guard helmetLock(m_helmetInfoMutex);
        m_recordingHelmetInfo = RecordingHelmetInfo();
        if (helmet && helmet->type == kTarnType) {
            m_recordingHelmetInfo.name = "Tarn4.R";
            m_recordingHelmetInfo.helmetType = helmet->type;
            m_recordingHelmetInfo.geoVersion = -1;
            m_recordingHelmetInfo.helmetVersion = "0.0";
            m_recordingHelmetInfo.serial = helmet->serial;
        }
    }

    m_scanRecordingEnded.erase(RecordingOwner::HelmetScan);
    if (StartRecording(params, {})) {
        m_recorderOwner = RecordingOwner::HelmetScan;
    } else {
        // StartRecording has logged why. The chassis is still told to begin, so that the scan
        // runs to its end and the coil streams go; the application learns now that nothing will
        // be localized, after the report of an earlier scan still being localized.
        logger.error("Helmet scan of slot {}: its recording could not start in {}; the scan will not "
                     "be localized",
                     m_localizeSlot, params.outputDir);
        LocalizationResult failed;
        failed.error = "The helmet-scan recording could not start";
        ReportInScanOrder(std::string(), std::move(failed));
    }
    LocalizeSensors(m_localizeSlot);
}

bool SorvaneSystemImpl::PerformLocalization(std::string recordingFile)
{
    std::string geoName;
    std::string helmetType;
    std::string helmetVersion;
    const uint32_t slot = m_localizeSlot;
    if (const std::shared_ptr<SorvaneHelmetConfig> helmet = GetHelmetConfig(slot)) {
        helmetType = helmet->type;
        helmetVersion = helmet->version;
        if (helmetType != kTarnType) geoName = GeoParser::GetGeoString(helmetType, helmetVersion);
    }
    const bool started = StartLocalizationWorker([this, recordingFile, slot, geoName, helmetType, helmetVersion] {
        LocalizationWorker(recordingFile, slot, geoName, helmetType, helmetVersion);
    });
    if (!started) {
        LocalizationResult failed;
        failed.error = "The localization could not start";
        FinishLocalization(recordingFile, std::move(failed));
    }
    return true;
}

bool SorvaneSystemImpl::StartLocalizationWorker(std::function<void()> body)
{
    // Workers that have ended are joined here; join returns at once for them.
    std::erase_if(m_localizationThreads, [](WorkerThread& worker) {
        if (!worker.ended->load()) return false;
        worker.thread.join();
        return true;
    });
    // A worker waits for the one before it by its flag, not by joining it: a worker whose callback
    // released the application's last reference destroys the system object, and the destructor,
    // on that worker, marks it ended so that the later ones can finish before it joins them.
    std::shared_ptr<std::atomic<bool>> previous =
        m_localizationThreads.empty() ? nullptr : m_localizationThreads.back().ended;
    m_localizationThreads.reserve(m_localizationThreads.size() + 1);  // no throw once it runs
    WorkerThread worker;
    const bool started = StartWorkerThread(
        "The localization worker",
        [body = std::move(body), previous] {
            while (previous && !previous->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            body();
        },
        worker);
    if (started) m_localizationThreads.push_back(std::move(worker));
    return started;
}

void SorvaneSystemImpl::ReportInScanOrder(const std::string& recordingFile, LocalizationResult failed)
{
    // Workers end in the order they were started: the last one ended means all have.
    if (m_localizationThreads.empty() || m_localizationThreads.back().ended->load()) {
        FinishLocalization(recordingFile, std::move(failed));
        return;
    }
    const bool started = StartLocalizationWorker([this, recordingFile, failed]() mutable {
        // The callback may release the application's last reference: see LocalizationWorker.
        const std::shared_ptr<SorvaneSystemImpl> keepAlive = weak_from_this().lock();
        FinishLocalization(recordingFile, std::move(failed));
    });
    if (!started) FinishLocalization(recordingFile, std::move(failed));
}

void SorvaneSystemImpl::EndHelmetScanOnLinkClose()
{
    const std::string file = EndScanRecording(RecordingOwner::HelmetScan);
    if (file.empty()) return;  // no scan recorded: none began, or its failure is reported
    // The request belonged to the session that ended: a later session's coil streams start no
    // scan until the application asks again.
    m_helmetScanRequested = false;
    LocalizationResult failed;
    failed.error = "Helmet scan ended: the link to the chassis closed before the scan completed";
    logger.error("Helmet scan of slot {}: {}; its recording {} is not localized", m_localizeSlot, failed.error, file);
    ReportInScanOrder(file, std::move(failed));
}

void SorvaneSystemImpl::LocalizationWorker(std::string recordingFile, uint32_t helmetSlot, std::string geoName,
                                           std::string helmetType, std::string helmetVersion)
{
    LocalizationResult result;
    bool ok = false;
    try {
        if (m_endingLocalization) {
            // Disconnect ends every localization script; one started now would only be ended.
            result.error = "Localization skipped: the system is disconnecting";
            logger.warn("Localization of {} skipped: the system is disconnecting", recordingFile);
        } else {
            const auto serialOfSensor = [this](int32_t sensorNumber) {
                return GetSensorSerialNumber(sensorNumber);  // takes m_systemMutex per lookup
            };
            ok = m_localizationProcessor.Process(recordingFile, geoName, serialOfSensor, result);
        }
    } catch (const std::exception& error) {
        logger.error("Localization of {} failed: {}", recordingFile, error.what());
        result = LocalizationResult();
        result.error = error.what();
        ok = false;
    }
    // A callback below may release the application's last reference: the object then lives until
    // the worker is done with it, and is destroyed here, on the worker.
    const std::shared_ptr<SorvaneSystemImpl> keepAlive = weak_from_this().lock();
    if (ok) {
        try {
            std::lock_guard lock(m_systemMutex);
            result.helmetVersionText = LocalizedVersionText(result.helmetName, helmetVersion);
            for (const auto& [sensorNumber, position] : result.positions) {
                UpdateSensorPosition(sensorNumber, position.label);
            }
            const uint64_t helmetSerial = GetHelmetSerial(helmetSlot);
            UpdateSensorLocations(helmetSerial, result.locations);
            std::lock_guard helmetLock(m_helmetInfoMutex);
            m_recordingHelmetInfo.name = result.helmetName;
            m_recordingHelmetInfo.helmetType = helmetType;
            m_recordingHelmetInfo.geoVersion = result.helmetVersion;
            m_recordingHelmetInfo.helmetVersion = result.helmetVersionText;
            m_recordingHelmetInfo.serial = helmetSerial;
            m_recordingHelmetInfo.helmetScan = HelmetScanReference(recordingFile);
        } catch (const std::exception& error) {
            logger.error("Localization of {}: applying its results failed: {}", recordingFile, error.what());
        }
    }
    FinishLocalization(recordingFile, std::move(result));
}

void SorvaneSystemImpl::FinishLocalization(const std::string& recordingFile, LocalizationResult result)
{
    const bool ok = result.success;
    try {
        {
            std::lock_guard resultLock(m_localizationMutex);
            m_localizationResult = std::move(result);
        }
        std::lock_guard lock(m_systemMutex);
        Notify("callbackLocalizationComplete",
               [&](CallbackHandler& handler) { handler.callbackLocalizationComplete(recordingFile, ok); });
    } catch (const std::exception& error) {
        logger.error("Localization of {}: callbackLocalizationComplete threw: {}", recordingFile, error.what());
    } catch (...) {
        logger.error("Localization of {}: callbackLocalizationComplete threw", recordingFile);
    }
}

}  // namespace Sorvane
