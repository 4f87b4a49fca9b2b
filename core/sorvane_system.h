#pragma once
// One connected system as the application sees it. Obtain it from SorvaneMgr::GetSystem; the
// returned shared pointer destroys it correctly (there is no virtual destructor, so never delete it
// through a plain pointer to this interface). Operations report failure by their result and a log
// record; asynchronous outcomes arrive through the registered CallbackHandler.
//
// Threads: every operation may be called from any application thread, and from a callback of this
// object (its lock is re-entrant; callback_handler.h lists what a callback must not call). All but
// Connect, Disconnect and InstallParameters' upload hold the system's lock while they run, so they
// and the callbacks of one object never overlap. Operations that "queue a command" return once it
// is handed to the connection, without waiting for the chassis; while no connection runs it is
// never sent (before the first Connect it is dropped with an error record). The chassis' answer
// arrives later as status, on the connection thread, through the callbacks named.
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
    // The handler of every later callback; null for none. It must stay valid until it is replaced
    // or this object is gone (a Disconnect, also the destructor's, reports through it).
    virtual void RegisterCallbacks(CallbackHandler* handler) = 0;
    // Delivers the pending samples, then sets the samples per channel of each block (100 until
    // set). The pending block's callbackDataReady (and callbackRecordingComplete, when that block
    // finds the recording over) run on the caller's thread before it returns.
    virtual void SetQueueSize(uint32_t samplesPerBlock) = 0;
    // Opens the status link (TCP, then TLS verified against the pinned CA) within 10 s of resolving
    // the host name and starts the connection thread, ending a running connection first; blocks
    // until then. True when open; false (logged, no callback) when unreachable, untrusted, too slow
    // or broken off by Disconnect. A data link that fails afterwards ends the connection:
    // callbackChassisDisconnected(Error).
    // Each connection's first chassis and channel configurations are first ones, so a chassis that
    // restarted with another configuration is followed: the model is made anew (the sensors of a
    // chassis it no longer has are reported removed), channels the connection does not announce
    // alike (same rate, calibration and socket number, the same sensor behind it) are removed
    // (callbackRemoveChannel) and new ones added as they turn valid, and the blocks follow. A
    // connection that announces what the last one had removes and adds no channel. Triggers set
    // up before or between connections follow their source's channel on the next connection. A recording running across
    // the reconnection goes on, the outage marked skipped in its file, only when the channels are the same and the
    // chassis clock continued (its first sample follows the last one before the loss by the time that passed, within a
    // second); otherwise it ends with what the last connection delivered, status Stopped, reported once through
    // callbackRecordingComplete.
    virtual bool Connect() = 0;
    // Ends the connection, a diagnostics download at once, and any HPI fit, localization script or
    // diagnostics packing (500 ms, then killed), and waits for them (an ended collection reports
    // ""); callbackChassisDisconnected(Normal) runs on the connection thread before it returns (no
    // callback when not connected). A recording that has ended (by StopRecording, its duration or a
    // failed write) is reported before it returns: on the connection thread before
    // callbackChassisDisconnected when its writer has finished by then, else on the caller's thread
    // once the writer has finished (waiting 10 s at most for a stalled disk; after that the report
    // follows when the writer has finished, through the next Connect, Disconnect or the
    // destructor). Called from a callback on the connection thread, the recording is reported on
    // that thread before callbackChassisDisconnected, once the callback has returned and the
    // writer has finished (10 s at most, as above). A running recording gets no more samples: stop
    // it first.
    virtual void Disconnect() = 0;
    // A copy of the model; empty chassis list before the first chassis configuration
    // (callbackHaveChassisConfig).
    virtual std::shared_ptr<SorvaneModel> GetSorvaneModel() = 0;
    // Queue a command for the listed sensors (numbers that do not convert are left out, logged);
    // their progress comes as callbackSensorStatusChanged and callbackSensorError.
    virtual void RestartSensors(std::vector<int> sensorNumbers) = 0;
    virtual void StopSensors(std::vector<int> sensorNumbers) = 0;
    // Queues the initialisation of the listed sensors that are Started or Ready; false, with
    // nothing sent, when none is (each one left out is logged). Progress as for RestartSensors,
    // up to Ready.
    virtual bool InitializeSensors(std::vector<int> sensorNumbers) = 0;
    // Queues a software update from `updateLocation`; callbackUpgradeComplete reports its end.
    virtual void PerformUpdate(const std::string& updateLocation) = 0;
    // Queues the commit of an update the chassis announced with callbackPendingUpdateCommit;
    // callbackUpdateCommitComplete reports its end.
    virtual void PerformUpdateCommit() = 0;
    // Queues a reboot (or a power-off); the connection then ends (callbackChassisDisconnected).
    virtual void PerformReboot(bool powerOff) = 0;
    // The system name the chassis reported in its first configuration to this object, else its
    // host name; "" before it.
    virtual std::string GetSystemName() = 0;
    // The host name the chassis reports (not the address connected to).
    virtual std::string GetHostName() = 0;
    // Queues a new system name for the chassis. GetSystemName keeps the name this object read
    // first; a new system object reads the new one.
    virtual void SetSystemName(const std::string& name) = 0;
    // Sensor records keyed by sensor number.
    virtual std::map<uint32_t, SensorInfo> GetSensorConfig() = 0;
    // Requests a helmet scan of `helmetSlot` (from 1) with the listed coils (empty: every coil of its
    // geometry), clears the sensors' position names (callbackAlternateChannelNameChanged, caller's
    // thread) and queues the command; false (logged) for slot 0, no helmet or no coil to scan. The
    // scan then runs by itself: callbackHelmetScanActive, then callbackLocalizationComplete.
    virtual bool PrepareLocalizeSensors(uint32_t helmetSlot, const std::vector<int>& coils,
                                        const std::string& descriptionKey, const std::string& descriptionValue) = 0;
    // Queues the command that makes the chassis run the helmet scan of `helmetSlot` (from 1); the
    // scan requested by PrepareLocalizeSensors sends it itself. False for slot 0.
    virtual bool LocalizeSensors(uint32_t helmetSlot) = 0;
    // Queue stream commands. ConfigureStreams switches streams of one type on or off by ident number
    // (numbers without a socket are left out, logged; nothing is sent when none is left). The
    // channels come and go through callbackAddChannel and callbackRemoveChannel.
    virtual void ConfigureStreams(bool enable, int streamType, const std::vector<int>& identNums, bool exclusive) = 0;
    virtual void ConfigureStreamMux(int streamType, int mux) = 0;
    virtual void ConfigureStreamRate(int streamType, double rate) = 0;
    // Queue a mode change of the listed sensors; nothing is sent when the system allows only
    // single-axis modes, nor for an axis mode while the sensors' modes differ. The new mode comes
    // back as sensor status (callbackSensorConfigChanged).
    virtual void ConfigureSensorMode(SensorFieldCompensationMode mode, const std::vector<int>& sensorNumbers) = 0;
    virtual void ConfigureSensorAxisMode(SensorAxisMode mode, const std::vector<int>& sensorNumbers) = 0;
    // Each queues one command; nothing reports back but later status. The two wavegen routings
    // send nothing for an ident number without a socket.
    virtual void PrivilegeRestore() = 0;
    virtual void SetTrueField(bool enable) = 0;
    // Queues a firmware update of the listed slots; callbackUpgradeComplete reports its end.
    virtual void PerformFirmwareUpdate(const std::set<uint32_t>& slotNumbers) = 0;
    virtual void ConfigureWavegen(const WaveGenConfig& config) = 0;
    virtual void WavegenReset() = 0;
    virtual void ConfigureAoutWavegen(uint32_t aoutIdentNum, uint32_t wavegenMask) = 0;
    virtual void ConfigureHpiWavegen(uint32_t hpiIdentNum, uint32_t wavegenMask) = 0;
    // Queues the chassis' collection of its diagnostics files (nothing, logged, when `outputDir` is
    // not a directory). callbackDiagnosticsComplete reports the archive in `outputDir`, or "" when
    // that failed; the files are fetched and packed on a thread of the library's own, while data
    // and interface calls go on. One collection at a time: while one is under way, from its request
    // to its callbackDiagnosticsComplete, another is refused (logged; nothing sent, no callback).
    virtual void CollectDiagnostics(std::string outputDir, const std::vector<std::string>& extraFiles) = 0;
    // Uploads the file over SFTP, blocking the caller (without the system's lock), then queues its
    // installation. Nothing reports back; when `localFile` is not a regular file or the upload fails
    // (logged), nothing is queued.
    virtual void InstallParameters(std::string localFile) = 0;
    // Write a plain-text report to `file` (created or emptied) on the caller's thread: the sensor
    // table, or the system report. False when the file cannot be opened or written (the latter
    // logged).
    virtual bool SaveSensorInfo(std::string file, const std::map<int, std::string>& positions) = 0;
    virtual bool SaveSystemConfig(std::string file) = 0;
    // Queues setting the chassis clock to this computer's time, in whole seconds.
    virtual void SyncClock() = 0;
    // Deletes this system's settings-cache file; true when one was deleted.
    virtual bool ClearCache() = 0;
    // Background fields of a sensor in status Ready; false leaves the outputs unchanged.
    virtual bool GetSensorDcOffsetFields(int sensorNumber, double& bx, double& by, double& bz) = 0;
    // Six base-36 digits, or "" for an unknown sensor.
    virtual std::string GetSensorSerialNumber(int sensorNumber) = 0;
    // Queues the revocation of the chassis' certificates; nothing reports back.
    virtual void RevokeCertificates() = 0;
    // Starts a recording of the valid channels; false (logged) when one is held already (also one
    // that ended but was not yet reported), no channel delivers yet, or the output cannot be made.
    // It ends by StopRecording, its duration or a failed write; once its writer has finished the
    // file, callbackRecordingComplete reports that exactly once (connection thread, whether or not
    // more data arrive; see Disconnect for its end), and only then may the next start.
    virtual bool StartRecording(const RecordingParams& params, const std::map<int, SensorPositionInfo>& positions) = 0;
    // Ends the recording (status Stopped); false when none is held. `filePath` gets its FIFF path
    // ("" when it had already ended by itself). callbackRecordingComplete follows as above.
    // A recording none of whose samples reached its file (it ended before its first sample, or its
    // first write failed on a full disk) is removed with its files when it ends: the path that
    // StopRecording and callbackRecordingComplete give then names a file that is gone.
    // Into a BIDS dataset (RecordingParams::bids) a recording writes its own files, its row of the
    // scans table and its participant's row, but not the dataset's description, README or
    // participants.json: making those is the caller's step (BidsWriter::EnsureDataset), before
    // the first recording of a new dataset.
    virtual bool StopRecording(std::string& filePath) = 0;
    // Expected size in bytes of a recording of `seconds` of the current channels; 0 without any.
    virtual uint64_t GetFifRecordingSize(uint32_t seconds) = 0;
    // Channel display names. Each change is reported on the caller's thread through
    // callbackAlternateChannelNameChanged (an empty name: cleared). UpdateAlternateChannelName is
    // false for a stream without a channel; UpdateSensorPosition names the sensor's field channels
    // "<position>_<axis>-s<number>" and is false when it named none or `position` is empty.
    virtual bool UpdateAlternateChannelName(uint32_t streamId, std::string name) = 0;
    virtual bool UpdateSensorPosition(int sensorNumber, std::string position) = 0;
    virtual void ClearAlternateName(uint32_t streamId) = 0;
    virtual void ClearSensorPosition(int sensorNumber) = 0;
    // The geometry of the helmet in a slot, read once per helmet; null without a helmet.
    virtual std::shared_ptr<GeoParser> GetGeoParser(int helmetSlot) = 0;
    // Of the helmet in a slot: its serial (0 without one) and its configuration (null without one).
    virtual uint64_t GetHelmetSerial(uint32_t helmetSlot) = 0;
    virtual std::shared_ptr<SorvaneHelmetConfig> GetHelmetConfig(uint32_t helmetSlot) = 0;
    // Sensor locations of a helmet from the settings cache, keyed by position label.
    virtual std::map<std::string, LocationInfo> GetSensorLocations(uint64_t helmetSerial) = 0;
    // The outcome of the last localization, as callbackLocalizationComplete announced it.
    virtual LocalizationResult GetLocalizationResult() = 0;
    // The region names of the helmet geometry in a slot; empty without one.
    virtual std::vector<std::string> GetSensorRegions(uint32_t helmetSlot) = 0;
    // Settings cache, bound to the system by its first chassis configuration: each change is saved
    // to the cache file at once (a failed save is logged; the change stays in memory). Before that
    // binding only the sensor's record changes. No callback. `serial` is the six-digit serial text
    // of GetSensorSerialNumber.
    virtual void SetSensorDisabled(std::string serial, bool disabled) = 0;
    virtual void SetSensorMarkedAsBad(std::string serial, bool bad) = 0;
    virtual void UpdateSensorLocations(uint64_t helmetSerial, const std::map<std::string, LocationInfo>& locations) = 0;
    // Queues the application's own analog sequence (never taken for an HPI scan's); nothing
    // reports its end.
    virtual void ConfigureAnalogSequence(const std::vector<AnalogSequenceConfig>& steps) = 0;
    // HPI scan, in this order: UpdateHpiPosition names the coils of HPI ident numbers (reported
    // through callbackAlternateChannelNameChanged); PrepareForHpiScan ends an HPI fit still
    // running, switches the named coils' streams on and reports callbackHpiScanReady once every one
    // delivers (logged and nothing sent when no coil is named); BeginHpiScan starts the scan's
    // recording and its coil sequence, and callbackHpiScanComplete reports the fit on the
    // connection thread, or at once on the caller's thread when the recording cannot start. A
    // sequence the chassis has not completed by the sum of its steps' durations plus 10 s, or
    // whose link closes first, ends the scan as a failure. StopRecording ends the scan's recording
    // early; the scan then completes with what was recorded.
    virtual void PrepareForHpiScan(const std::vector<HpiPositionStruct>& positions) = 0;
    virtual void BeginHpiScan(const std::vector<HpiConfigStruct>& configs, const RecordingParams& params,
                              const std::map<int, SensorPositionInfo>& positions) = 0;
    virtual void UpdateHpiPosition(const std::vector<int>& hpiIdents, const std::map<int, std::string>& coilNames) = 0;
    // Forgets the last HPI fit's results.
    virtual void ClearHpiResults() = 0;
    // Triggers, computed by the library from an analog or digital input: true once set up; false
    // (logged) when the source's ident number has no socket. The trigger channel is reported by
    // callbackAddChannel, at once on the caller's thread when the source already delivers, else
    // when the source's channel comes; a new trigger channel first delivers the pending samples,
    // as SetQueueSize does. DisableTrigger is always true; the trigger's channel goes at once
    // (callbackRemoveChannel, caller's thread), also while no data comes or the link is down, and
    // a running recording keeps its row, which holds NaN from then on. A trigger follows its
    // source's number: a later connection whose chassis has that input elsewhere feeds it from
    // there, at that input's rate; one whose configuration lacks the input is told by a warning,
    // and the trigger comes back with a configuration that has it. Configured again under its
    // number (either kind) without DisableTrigger between, a trigger keeps its channel, which takes
    // the new name (callbackAlternateChannelNameChanged, caller's thread); a running recording
    // keeps the names it started with.
    virtual bool ConfigureAnalogTrigger(uint32_t triggerNum, std::string name, uint32_t sourceNum,
                                        TriggerAnalogConfig rule, double level, bool analogInput) = 0;
    virtual bool ConfigureDigitalTrigger(uint32_t triggerNum, std::string name, uint32_t sourceNum,
                                         TriggerDigitalConfig rule, uint32_t mask, bool unused) = 0;
    virtual bool DisableTrigger(uint32_t triggerNum) = 0;
    // Conversions through the chassis' socket tables and stream ids, no callback: true when the
    // number or name converts (the outputs mean something only then). Before the first chassis
    // configuration only what needs no table (chassis signals, software streams) converts.
    virtual bool TypeChassisAccessorySocketToNum(SlotType type, int chassis, int socket, int& identNum) = 0;
    virtual bool TypeNumToChassisAccessorySocket(SlotType type, int identNum, int& chassis, int& socket) = 0;
    virtual bool GetStreamIdFromNameString(std::string name, uint32_t& streamId) = 0;
    virtual bool GetNameStringFromStreamId(uint32_t streamId, std::string& name) = 0;
    virtual bool GetIdentNumAndTypeFromStreamId(uint32_t streamId, int& identNum, int& streamType) = 0;
    virtual bool GetStreamIdFromIdentNumAndType(int identNum, int streamType, uint32_t& streamId) = 0;
    // Whether the system allows dual- and tri-axis modes, as its first configuration said.
    virtual bool IsTriAxisEnabled() const = 0;

protected:
    ~SorvaneSystem() = default;
};

}  // namespace Sorvane
