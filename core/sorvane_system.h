#pragma once
// One connected system as the application sees it. Obtain it from SorvaneMgr::GetSystem; the
// returned shared pointer destroys it correctly (there is no virtual destructor, so never delete it
// through a plain pointer to this interface). Operations report failure by their result and a log
// record; asynchronous outcomes arrive through the registered CallbackHandler.
//
// Numbering: stream ids, sensor ids and slot numbers are unsigned 32-bit; sensor numbers and ident
// numbers are 1-based int. A helmet slot is chassis index x 16 + slot number.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sorvane/base/hpi_types.h"
#include "sorvane/base/sorvane_export.h"
#include "sorvane/base/sorvane_model.h"
#include "sorvane/core/callback_handler.h"
#include "sorvane/link/cmd_types.h"
#include "sorvane/link/stream_id.h"
#include "sorvane/link/stream_trigger.h"
#include "sorvane/localization/geo_parser.h"
#include "sorvane/localization/localization_result.h"
#include "sorvane/recording/recording_params.h"

namespace Sorvane {

class SORVANE_API SorvaneSystem {
public:
    virtual void RegisterCallbacks(CallbackHandler* handler) = 0;
    // Delivers the pending samples, then sets the samples per channel of each block.
    virtual void SetQueueSize(uint32_t samplesPerBlock) = 0;
    virtual bool Connect() = 0;
    virtual void Disconnect() = 0;
    // A copy of the model; empty chassis list before the first chassis configuration.
    virtual std::shared_ptr<SorvaneModel> GetSorvaneModel() = 0;
    virtual void RestartSensors(std::vector<int> sensorNumbers) = 0;
    virtual void StopSensors(std::vector<int> sensorNumbers) = 0;
    virtual bool InitializeSensors(std::vector<int> sensorNumbers) = 0;
    virtual void PerformUpdate(const std::string& updateLocation) = 0;
    virtual void PerformUpdateCommit() = 0;
    virtual void PerformReboot(bool powerOff) = 0;
    virtual std::string GetSystemName() = 0;
    // The host name the chassis reports (not the address connected to).
    virtual std::string GetHostName() = 0;
    virtual void SetSystemName(const std::string& name) = 0;
    // Sensor records keyed by sensor number.
    virtual std::map<uint32_t, SensorInfo> GetSensorConfig() = 0;
    virtual bool PrepareLocalizeSensors(uint32_t helmetSlot, const std::vector<int>& coils,
                                        const std::string& descriptionKey, const std::string& descriptionValue) = 0;
    virtual bool LocalizeSensors(uint32_t helmetSlot) = 0;
    virtual void ConfigureStreams(bool enable, int streamType, const std::vector<int>& identNums, bool exclusive) = 0;
    virtual void ConfigureStreamMux(int streamType, int mux) = 0;
    virtual void ConfigureStreamRate(int streamType, double rate) = 0;
    virtual void ConfigureSensorMode(SensorFieldCompensationMode mode, const std::vector<int>& sensorNumbers) = 0;
    virtual void ConfigureSensorAxisMode(SensorAxisMode mode, const std::vector<int>& sensorNumbers) = 0;
    virtual void PrivilegeRestore() = 0;
    virtual void SetTrueField(bool enable) = 0;
    virtual void PerformFirmwareUpdate(const std::set<uint32_t>& slotNumbers) = 0;
    virtual void ConfigureWavegen(const WaveGenConfig& config) = 0;
    virtual void WavegenReset() = 0;
    virtual void ConfigureAoutWavegen(uint32_t aoutIdentNum, uint32_t wavegenMask) = 0;
    virtual void ConfigureHpiWavegen(uint32_t hpiIdentNum, uint32_t wavegenMask) = 0;
    virtual void CollectDiagnostics(std::string outputDir, const std::vector<std::string>& extraFiles) = 0;
    virtual void InstallParameters(std::string localFile) = 0;
    virtual bool SaveSensorInfo(std::string file, const std::map<int, std::string>& positions) = 0;
    virtual bool SaveSystemConfig(std::string file) = 0;
    virtual void SyncClock() = 0;
    // Deletes this system's settings-cache file; true when one was deleted.
    virtual bool ClearCache() = 0;
    // Background fields of a sensor in status Ready; false leaves the outputs unchanged.
    virtual bool GetSensorDcOffsetFields(int sensorNumber, double& bx, double& by, double& bz) = 0;
    // Six base-36 digits, or "" for an unknown sensor.
    virtual std::string GetSensorSerialNumber(int sensorNumber) = 0;
    virtual void RevokeCertificates() = 0;
    virtual bool StartRecording(const RecordingParams& params, const std::map<int, SensorPositionInfo>& positions) = 0;
    virtual bool StopRecording(std::string& filePath) = 0;
    virtual uint64_t GetFifRecordingSize(uint32_t seconds) = 0;
    virtual bool UpdateAlternateChannelName(uint32_t streamId, std::string name) = 0;
    virtual bool UpdateSensorPosition(int sensorNumber, std::string position) = 0;
    virtual void ClearAlternateName(uint32_t streamId) = 0;
    virtual void ClearSensorPosition(int sensorNumber) = 0;
    virtual std::shared_ptr<GeoParser> GetGeoParser(int helmetSlot) = 0;
    virtual uint64_t GetHelmetSerial(uint32_t helmetSlot) = 0;
    virtual std::shared_ptr<SorvaneHelmetConfig> GetHelmetConfig(uint32_t helmetSlot) = 0;
    // Sensor locations of a helmet from the settings cache, keyed by position label.
    virtual std::map<std::string, LocationInfo> GetSensorLocations(uint64_t helmetSerial) = 0;
    virtual LocalizationResult GetLocalizationResult() = 0;
    virtual std::vector<std::string> GetSensorRegions(uint32_t helmetSlot) = 0;
    // `serial` is the six-digit serial text of GetSensorSerialNumber.
    virtual void SetSensorDisabled(std::string serial, bool disabled) = 0;
    virtual void SetSensorMarkedAsBad(std::string serial, bool bad) = 0;
    virtual void UpdateSensorLocations(uint64_t helmetSerial, const std::map<std::string, LocationInfo>& locations) = 0;
    virtual void ConfigureAnalogSequence(const std::vector<AnalogSequenceConfig>& steps) = 0;
    virtual void PrepareForHpiScan(const std::vector<HpiPositionStruct>& positions) = 0;
    virtual void BeginHpiScan(const std::vector<HpiConfigStruct>& configs, const RecordingParams& params,
                              const std::map<int, SensorPositionInfo>& positions) = 0;
    virtual void UpdateHpiPosition(const std::vector<int>& hpiIdents, const std::map<int, std::string>& coilNames) = 0;
    virtual void ClearHpiResults() = 0;
    virtual bool ConfigureAnalogTrigger(uint32_t triggerNum, std::string name, uint32_t sourceNum,
                                        TriggerAnalogConfig rule, double level, bool analogInput) = 0;
    virtual bool ConfigureDigitalTrigger(uint32_t triggerNum, std::string name, uint32_t sourceNum,
                                         TriggerDigitalConfig rule, uint32_t mask, bool unused) = 0;
    virtual bool DisableTrigger(uint32_t triggerNum) = 0;
    virtual bool TypeChassisAccessorySocketToNum(SlotType type, int chassis, int socket, int& identNum) = 0;
    virtual bool TypeNumToChassisAccessorySocket(SlotType type, int identNum, int& chassis, int& socket) = 0;
    virtual bool GetStreamIdFromNameString(std::string name, uint32_t& streamId) = 0;
    virtual bool GetNameStringFromStreamId(uint32_t streamId, std::string& name) = 0;
    virtual bool GetIdentNumAndTypeFromStreamId(uint32_t streamId, int& identNum, int& streamType) = 0;
    virtual bool GetStreamIdFromIdentNumAndType(int identNum, int streamType, uint32_t& streamId) = 0;
    virtual bool IsTriAxisEnabled() const = 0;

protected:
    ~SorvaneSystem() = default;
};

}  // namespace Sorvane
