#pragma once
// The system object: the state of one connected system and the only implementation of
// SorvaneSystem. The connection thread enters it through ParseMessage, ParseData, Woken, Tick and
// ServerDisconnected; the application through the interface operations; the localization worker
// through its own steps.
//
// Locking: m_systemMutex serialises all state below except the three mutexes' own members. Every
// interface operation holds it for its whole run (except Connect, Disconnect, the destructor,
// PrepareForHpiScan before it has ended a running fit, and InstallParameters while it uploads), and
// so does the connection thread for each message, packet and the end of the connection; callbacks
// therefore never overlap. Lock order: m_systemMutex, then at most one of m_recorderMutex,
// m_localizationMutex, m_helmetInfoMutex (held briefly, never across a callback), then the locks of
// other components, the logging sink's innermost. No thread waits for the connection thread or the
// localization worker while it holds m_systemMutex. No iterator or reference into the state is kept
// across a call that may issue a callback, remove a channel or release the lock.

#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "sorvane/base/hpi_types.h"
#include "sorvane/base/recording_helmet_info.h"
#include "sorvane/base/sample_block.h"
#include "sorvane/base/sorvane_model.h"
#include "sorvane/base/thread_boundary.h"
#include "sorvane/core/callback_handler.h"
#include "sorvane/core/reentrant_mutex.h"
#include "sorvane/core/sorvane_system.h"
#include "sorvane/link/active_channel_info.h"
#include "sorvane/link/chassis_connection.h"
#include "sorvane/link/cmd_types.h"
#include "sorvane/link/connection_owner.h"
#include "sorvane/link/data_parser.h"
#include "sorvane/link/report_limiter.h"
#include "sorvane/link/status_owner.h"
#include "sorvane/link/stream_id.h"
#include "sorvane/localization/geo_parser.h"
#include "sorvane/localization/hpi_processor.h"
#include "sorvane/localization/localization_processor.h"
#include "sorvane/localization/localization_result.h"
#include "sorvane/localization/subprocess_runner.h"
#include "sorvane/localization/system_settings_cache.h"
#include "sorvane/recording/fif_recorder.h"
#include "sorvane/recording/recording_params.h"

namespace Sorvane {

class MessageParser;
enum class CommandResponseStatus : uint32_t;
}  // namespace Sorvane
class SecureConnection;
namespace Sorvane {

class SorvaneSystemImpl final : public SorvaneSystem,
                                public ConnectionOwner,
                                public StatusOwner,
                                public std::enable_shared_from_this<SorvaneSystemImpl> {
public:
    // Neither connects nor logs.
    explicit SorvaneSystemImpl(const std::string& host);
    // Disconnects, then ends running scripts and joins the worker before the members go.
    ~SorvaneSystemImpl() override;

    SorvaneSystemImpl(const SorvaneSystemImpl&) = delete;
    SorvaneSystemImpl& operator=(const SorvaneSystemImpl&) = delete;

    // ---- Interface operations, in the interface's slot order ----
    void RegisterCallbacks(CallbackHandler* handler) override;
    void SetQueueSize(uint32_t samplesPerBlock) override;
    bool Connect() override;
    void Disconnect() override;
    std::shared_ptr<SorvaneModel> GetSorvaneModel() override;
    void RestartSensors(std::vector<int> sensorNumbers) override;
    void StopSensors(std::vector<int> sensorNumbers) override;
    bool InitializeSensors(std::vector<int> sensorNumbers) override;
    void PerformUpdate(const std::string& updateLocation) override;
    void PerformUpdateCommit() override;
    void PerformReboot(bool powerOff) override;
    std::string GetSystemName() override;
    std::string GetHostName() override;
    void SetSystemName(const std::string& name) override;
    std::map<uint32_t, SensorInfo> GetSensorConfig() override;
    bool PrepareLocalizeSensors(uint32_t helmetSlot, const std::vector<int>& coils, const std::string& descriptionKey,
                                const std::string& descriptionValue) override;
    bool LocalizeSensors(uint32_t helmetSlot) override;
    void ConfigureStreams(bool enable, int streamType, const std::vector<int>& identNums, bool exclusive) override;
    void ConfigureStreamMux(int streamType, int mux) override;
    void ConfigureStreamRate(int streamType, double rate) override;
    void ConfigureSensorMode(SensorFieldCompensationMode mode, const std::vector<int>& sensorNumbers) override;
    void ConfigureSensorAxisMode(SensorAxisMode mode, const std::vector<int>& sensorNumbers) override;
    void PrivilegeRestore() override;
    void SetTrueField(bool enable) override;
    void PerformFirmwareUpdate(const std::set<uint32_t>& slotNumbers) override;
    void ConfigureWavegen(const WaveGenConfig& config) override;
    void WavegenReset() override;
    void ConfigureAoutWavegen(uint32_t aoutIdentNum, uint32_t wavegenMask) override;
    void ConfigureHpiWavegen(uint32_t hpiIdentNum, uint32_t wavegenMask) override;
    void CollectDiagnostics(std::string outputDir, const std::vector<std::string>& extraFiles) override;
    void InstallParameters(std::string localFile) override;
    bool SaveSensorInfo(std::string file, const std::map<int, std::string>& positions) override;
    bool SaveSystemConfig(std::string file) override;
    void SyncClock() override;
    bool ClearCache() override;
    bool GetSensorDcOffsetFields(int sensorNumber, double& bx, double& by, double& bz) override;
    std::string GetSensorSerialNumber(int sensorNumber) override;
    void RevokeCertificates() override;
    bool StartRecording(const RecordingParams& params, const std::map<int, SensorPositionInfo>& positions) override;
    bool StopRecording(std::string& filePath) override;
    uint64_t GetFifRecordingSize(uint32_t seconds) override;
    bool UpdateAlternateChannelName(uint32_t streamId, std::string name) override;
    bool UpdateSensorPosition(int sensorNumber, std::string position) override;
    void ClearAlternateName(uint32_t streamId) override;
    void ClearSensorPosition(int sensorNumber) override;
    std::shared_ptr<GeoParser> GetGeoParser(int helmetSlot) override;
    uint64_t GetHelmetSerial(uint32_t helmetSlot) override;
    std::shared_ptr<SorvaneHelmetConfig> GetHelmetConfig(uint32_t helmetSlot) override;
    std::map<std::string, LocationInfo> GetSensorLocations(uint64_t helmetSerial) override;
    LocalizationResult GetLocalizationResult() override;
    std::vector<std::string> GetSensorRegions(uint32_t helmetSlot) override;
    void SetSensorDisabled(std::string serial, bool disabled) override;
    void SetSensorMarkedAsBad(std::string serial, bool bad) override;
    void UpdateSensorLocations(uint64_t helmetSerial, const std::map<std::string, LocationInfo>& locations) override;
    void ConfigureAnalogSequence(const std::vector<AnalogSequenceConfig>& steps) override;
    void PrepareForHpiScan(const std::vector<HpiPositionStruct>& positions) override;
    void BeginHpiScan(const std::vector<HpiConfigStruct>& configs, const RecordingParams& params,
                      const std::map<int, SensorPositionInfo>& positions) override;
    void UpdateHpiPosition(const std::vector<int>& hpiIdents, const std::map<int, std::string>& coilNames) override;
    void ClearHpiResults() override;
    bool ConfigureAnalogTrigger(uint32_t triggerNum, std::string name, uint32_t sourceNum, TriggerAnalogConfig rule,
                                double level, bool analogInput) override;
    bool ConfigureDigitalTrigger(uint32_t triggerNum, std::string name, uint32_t sourceNum, TriggerDigitalConfig rule,
                                 uint32_t mask, bool unused) override;
    bool DisableTrigger(uint32_t triggerNum) override;
    bool TypeChassisAccessorySocketToNum(SlotType type, int chassis, int socket, int& identNum) override;
    bool TypeNumToChassisAccessorySocket(SlotType type, int identNum, int& chassis, int& socket) override;
    bool GetStreamIdFromNameString(std::string name, uint32_t& streamId) override;
    bool GetNameStringFromStreamId(uint32_t streamId, std::string& name) override;
    bool GetIdentNumAndTypeFromStreamId(uint32_t streamId, int& identNum, int& streamType) override;
    bool GetStreamIdFromIdentNumAndType(int identNum, int streamType, uint32_t& streamId) override;
    bool IsTriAxisEnabled() const override;

    // The tag a diagnostics archive's name takes from the chassis' file names: the text between
    // the first and the third "-" of the last name that holds three, cut to 64 characters; empty
    // when there is none or it holds a character unfit for a file name.
    static std::string DiagnosticsArchiveTag(const std::vector<std::string>& names);

    // ---- Connection thread entries ----
    void ParseMessage(const uint8_t* data, int length) override;
    void ParseData(const uint8_t* packet, int length) override;
    void ServerDisconnected(ChassisDisconnectReason reason) override;
    // The writer of the held recording has finished (see WakeForFinishedRecording).
    void Woken() override;
    // About every pass of the connection loop: tells a data stream that stopped, samples dropped
    // while a channel configuration is awaited, and a stream or a chassis that has sent nothing
    // since the channel configuration (sorvane_system_data_path.cpp).
    void Tick() override;

    // ---- Command road ----
    // Hands a serialised command to the connection; dropped with a log record before the first
    // Connect.
    void QueueCmd(std::shared_ptr<const std::string> cmd);

    // ---- Model building and updating (the message parser calls these through StatusOwner) ----
    bool HasChassisConfig() override;
    void SetReportedHostName(const std::string& hostName) override;
    void SetReportedSystemName(const std::string& systemName) override;
    bool AllowTriAxis(bool allow) override;
    void AddChassis(int count) override;
    void ConfigChassis(int index, uint64_t serial, const std::string& version, const uint32_t* ptcSerial,
                       uint32_t packedPtcVersion) override;
    bool UpdateChassis(int index, uint64_t serial, const std::string& version) override;
    void ConfigSlot(uint32_t chassis, uint32_t slot, SlotType type, SlotStatus status, uint32_t packedVersion,
                    uint32_t packedVersionAvailable, uint64_t serial) override;
    void ConfigSensorSlot(uint32_t chassis, uint32_t slot, uint64_t mdacSerial) override;
    void ConfigPeripheralDriverSlot(uint32_t chassis, uint32_t slot, bool boardConnected,
                                    uint64_t boardSerial) override;
    void ConfigHelmetSlot(uint32_t chassis, uint32_t slot, uint64_t serial, std::string type,
                          std::string version) override;
    bool HasSensor(uint32_t sensorId) override;
    bool AddSensor(uint32_t sensorId, uint64_t serial) override;
    bool UpdateSensorFields(uint32_t sensorId, double bx, double by, double bz) override;
    bool ClearSensorFields(uint32_t sensorId) override;
    bool UpdateSensorMode(uint32_t sensorId, SensorFieldCompensationMode mode) override;
    bool UpdateSensorError(uint32_t sensorId, uint32_t errorCode) override;
    bool UpdateSensorStatus(uint32_t sensorId, SensorStatus status) override;
    bool UpdateCommitPending() override;
    void SetUpdateCommitPending(bool pending) override;
    // Each calls the registered handler, if any.
    void NotifyHaveChassisConfig() override;
    void NotifySensorConfigChanged() override;
    void NotifyChannelConfigChanged() override;
    void NotifyPendingUpdateCommit() override;
    void NotifyUpdateCommitComplete(bool success) override;
    // Adds the records keyed by sensor number; entries already in `out` stay.
    void GetSensorStatus(std::map<uint32_t, SensorInfo>& out);

    // ---- Ident numbers and name conversions ----
    bool SensorNumToSensorId(uint32_t& sensorId, int sensorNumber);
    bool SensorIdToSensorNum(int& sensorNumber, uint32_t sensorId);
    bool ToAccessorySocketPositionByStreamType(AccessorySocketPositionStruct& position, int streamType, int identNum);
    bool HpiIdentToHpiNum(int& hpiNum, int identNum);
    std::vector<uint32_t> SensorNumListToSensorIdList(const std::vector<int>& sensorNumbers);

    // ---- Settings cache ----
    // Binds the cache to the chassis serials of the model; once, after the first chassis
    // configuration.
    void LoadCache() override;

    // ---- Data path and channel life cycle ----
    // ParseData's work, under the lock.
    void HandlePacket(const uint8_t* packet, int length);
    // A sample the decoder handed over: gap check, channel tracking, and its values to the block.
    void HandleSample(std::unique_ptr<DataSample> sample);
    // Tick's work: the records of a data stream that stopped, and of one that sends again.
    void WatchStream(std::chrono::steady_clock::time_point now);
    // Tick's work: the records of samples dropped while a channel configuration is awaited.
    void TellAwaitedChannels(std::chrono::steady_clock::time_point now);
    // The first sample of a connection passes: what was dropped before its channel configuration
    // came is told.
    void EndAwaitedChannels();
    // The connection's first channel configuration has been applied: its channels are expected
    // from now on (m_expectedData).
    void ExpectData();
    // Tick's work: the records of a stream that has sent nothing since the connection's channel
    // configuration, and of each chassis none of whose announced channels has had data, while
    // others send; and of their end.
    void WatchExpectedData(std::chrono::steady_clock::time_point now);
    // The channels in the table by chassis, trigger channels left out (the application's): how
    // many, and how many of them are valid (have had data).
    struct AnnouncedOfChassis {
        size_t channels = 0;
        size_t valid = 0;
    };
    std::map<uint32_t, AnnouncedOfChassis> AnnouncedByChassis() const;
    // Empties the block being filled, after the handling of a packet failed half-way.
    void DropPendingSamples();
    // Adds one sample to the block, looking every value's row up; true when it gave every row
    // exactly one value and every value a row.
    bool QueueSample(const DataSample& sample);
    // Logs, a few times a second, that the sample of `timestamp` gave `streams` rows a second
    // value (dropped), the first of them `firstStreamId`.
    void ReportSecondValues(uint64_t timestamp, size_t streams, uint32_t firstStreamId);
    // Marks `samples` per channel missing in a running recording, after delivering the pending
    // samples to it; without a recording nothing is delivered early. Returns the samples the
    // file took as skipped (0 without a recording, or one that has not begun or has ended).
    uint64_t SkipInRecording(uint64_t samples);
    // The steady road: true, with the sample queued, when the sample has the layout of the one
    // the plan was made from and nothing the plan rests on has changed since.
    bool QueuePlannedSample(const DataSample& sample);
    // Makes the plan from a sample that went the checked road without any change to the channels.
    void MakeSamplePlan(const std::vector<uint32_t>& streamIds);
    // Where the next sample's values go in the stripe (row r at [r]), with the rows and the file
    // words long enough for it.
    double* SampleRoom();
    // Counts the sample written at SampleRoom: turns a stripe into the rows, or delivers a full
    // block.
    void SampleQueued();
    // Copies the samples of the stripe into the rows, scaled, and into the file words.
    void TurnSamples();
    // Writes the timestamp of the last sample that went by the plan into the records of its
    // streams (the steady road leaves them alone: one write per record and sample would cost a
    // cache miss each). Called before anything reads or erases a record.
    void SettlePlannedTimestamps();
    void FillMissingData(const uint64_t& timestamp, const uint64_t& lastTimestamp, const uint32_t& delta);
    // Sets the ticks between two samples (0: not known until a channel turns valid), and the
    // decoder's with it, by which it tells a silence that restarts its filters.
    void SetTimestampDelta(uint64_t ticks);
    // Logs where chassis fall silent (`silent`: the sources whose packet the sample at `timestamp`
    // lacks), how long they have been silent while it lasts, and where they send again.
    void NoteSilentSources(const std::bitset<256>& silent, uint64_t timestamp);
    // The chassis whose packets carry a channel's values: a trigger channel's source's chassis,
    // else the chassis its id names.
    uint32_t ChassisOfChannel(uint32_t streamId) const;
    void PerformDataReady();
    void FlushSamples();
    bool ChannelsConfigured() override;
    bool KeepAnnouncedChannels(std::map<uint32_t, ActiveChannelInfo>& announced) override;
    // A channel the chassis announced: marks the connection's channels configured, then
    // InsertChannel.
    bool AddChannel(ActiveChannelInfo& channel) override;
    // Adds a channel to the table (the chassis' or a trigger's), its ident number from the socket
    // tables; true when it was not there yet.
    bool InsertChannel(ActiveChannelInfo& channel);
    // The ident number the socket tables give a stream's chassis and socket; `otherwise` when no
    // table numbers its kind or holds its socket.
    int IdentNumOfStream(uint32_t streamId, int otherwise);
    bool RemoveChannel(uint32_t streamId, bool waitForDataEnd) override;
    void ChannelReady(ActiveChannelInfo& channel);
    // The record and the row of the stream at `position` of a sample, through the lookup hints;
    // null and UINT32_MAX when there is none.
    ActiveChannelInfo* FindRecord(size_t position, uint32_t streamId);
    uint32_t FindRow(size_t position, uint32_t streamId);

    // ---- Filters and triggers ----
    uint32_t GenStreamForTrigger(uint32_t triggerNum);
    bool AddTriggerChannels(uint32_t sourceStream, const std::map<StreamId, std::string>& triggerStreams);
    void NameTriggerChannel(uint32_t triggerStream, const std::string& name);
    // Places each trigger on the stream its source number has in this connection's socket tables.
    void FollowTriggerSources();
    bool AddMovingAverageFilter(uint32_t streamId, SensorFieldCompensationMode mode, double sampleRate);
    bool UpdateFilterDisable(uint32_t sensorId, bool disable) override;

    // ---- Channel display names ----
    void ClearAlternateSensorNames();

    // ---- Helmet scan and sensor localization ----
    std::set<int> HelmetScanSlots() override;
    void SetHelmetScanStarted(int slot) override;
    void SetHelmetScanCompleted(int slot) override;
    void CheckHelmetScan();
    bool ReadyForHelmetScan();
    // Counts a channel of `streamId` that turned valid (+1) or, valid, went away (-1) when it is
    // one of the coil-driver streams a helmet scan needs.
    void CountValidCoilChannel(uint32_t streamId, int change);
    void UpdateCoilStreamActive(bool active);
    void StartLocalizationRecording();
    bool PerformLocalization(std::string recordingFile);
    void LocalizationWorker(std::string recordingFile, uint32_t helmetSlot, std::string geoName, std::string helmetType,
                            std::string helmetVersion);
    bool GetCoilList(int helmetSlot, std::vector<HelmetScanCoil>& coils, const std::set<int>& coilNumbers);
    // Starts a localization worker that runs `body` once every worker started before it has ended,
    // so that scans are localized and reported in scan order. Returns at once: the caller (the
    // connection thread in the middle of a data packet) never waits for a worker. False when no
    // thread could be made.
    bool StartLocalizationWorker(std::function<void()> body);
    // Reports a helmet scan that ended with nothing to localize (`failed` says why), after the
    // report of every scan before it.
    void ReportInScanOrder(const std::string& recordingFile, LocalizationResult failed);
    // Ends the helmet scan whose link closed: its recording ends, so that a later session never
    // enters its file, and it is reported failed.
    void EndHelmetScanOnLinkClose();
    // Stores the result of a localization run and reports it (callbackLocalizationComplete).
    void FinishLocalization(const std::string& recordingFile, LocalizationResult result);

    // ---- HPI scan ----
    bool ReadyForHpiScan();
    void CheckHpiReady();
    bool ProcessHpiRecording(std::string recordingFile, std::string& errorText);
    // The completion of the scan's analog sequence: ends the scan's recording, switches the HPI
    // streams off, runs the fit and reports it. With a `failure` text the sequence did not
    // complete: no fit runs, and the scan is reported failed with that text.
    void CompleteHpiScan(const std::string& failure = std::string());
    // Ends a pending scan as a failure once its deadline has passed. On the connection thread,
    // for every message and packet.
    void CheckHpiSequenceDeadline();

    // ---- Recordings the system starts itself ----
    // Who started the recording in m_recorder. A scan ends only its own recording, and a recording
    // the system started is never reported through callbackRecordingComplete.
    enum class RecordingOwner { Application, HelmetScan, HpiScan };
    // Ends and releases the recording `owner` started and returns its file; when that recording
    // already ended by itself, returns its file. Empty when there is none. Never touches a
    // recording of another owner.
    std::string EndScanRecording(RecordingOwner owner);
    // A recording the system started ended by itself (stopped by the application, duration, write
    // failure): its file is kept for the scan's end.
    void ScanRecordingEnded(RecordingOwner owner, const std::string& file, RecordingCompleteStatus status);

    // ---- Library threads: the localization workers and the diagnostics collection's worker ----
    struct WorkerThread {
        std::thread thread;
        // Set by the thread as its last step, so that its end can be waited for with a cancel
        // path (and join then returns at once), and so that a worker queued behind it may begin.
        // The collection's worker sets it already before its report (ReportDiagnostics).
        std::shared_ptr<std::atomic<bool>> ended;
    };
    // Starts `body` on a thread of its own into `worker`, which holds no running thread; what it
    // throws is logged under `name` and goes no further. False, logged, when no thread could be
    // made.
    static bool StartWorkerThread(const char* name, std::function<void()> body, WorkerThread& worker);
    // Waits until a worker has ended, calling `nudge` (which ends what it waits on) meanwhile, and
    // joins it; on that thread itself (it released the last reference to the system object) it is
    // marked ended, so that workers queued behind it go on, and detached instead.
    static void JoinWorkerThread(WorkerThread& worker, const std::function<void()>& nudge);

    // ---- The end of a recording ----
    // Releases the held recorder once its writer has finished the file and reports the end:
    // callbackRecordingComplete for the application's recording, ScanRecordingEnded for a scan's.
    // With m_systemMutex held; false when no finished recorder was held. The block path, Woken,
    // ServerDisconnected and EndConnectionAndWorker all end here, so a recording is reported once.
    bool ReleaseFinishedRecording();
    // The recorder's finished hook, on its writer thread: asks the connection thread to run
    // ReleaseFinishedRecording (Woken), so the end is reported whether or not blocks flow.
    void WakeForFinishedRecording();
    // Disconnect and the destructor, once the connection thread has ended: an ended recording
    // whose writer is still at work is waited for and reported on the caller's thread; one still
    // running is left alone. Disconnect waits FifRecorder::DRAIN_NOTICE at most (`untilFinished`
    // false), the destructor as long as the release of the recorder would.
    void ReportEndedRecording(bool untilFinished);
    // ServerDisconnected after a Disconnect from a callback on the connection thread, before it
    // takes the lock: no application thread waits to report an ended recording then, so the
    // writer still at work is waited for here, without the lock, FifRecorder::DRAIN_NOTICE at most
    // and until an application thread begins to end the connection (it then reports it itself).
    void AwaitWriterAfterDisconnectInCallback();
    // The held recorder when its recording has ended (its writer may still be at work); else null.
    std::shared_ptr<FifRecorder> EndedRecorder();

    // ---- The end of a connection and the start of the next (sorvane_system_connections.cpp) ----
    // At the end of a connection: hands its last sample over from the decoder and marks the next
    // connection's configurations and first sample as first ones.
    void EndConnectionData();
    // Another sensor is behind `sensorId`'s socket than on the last connection: its channels go,
    // ending a running recording, and are added again when this connection's channels are
    // configured (else its channel configuration adds them).
    void RenewChannelsOfSensor(uint32_t sensorId);
    // The first sample of a connection, at `timestamp`, before the gap check: a recording that
    // ran across the end of the last connection goes on, the outage marked skipped, when the
    // chassis clock continued, else ends; the gap check starts afresh at `timestamp`.
    void StartConnectionClock(uint64_t timestamp);
    // Ends a running recording after the samples still pending, as StopRecording would; `why` is
    // logged.
    void EndRecordingAtLinkLoss(const char* why);

    // ---- Service operations ----
    // A collection has been requested and not yet reported.
    bool DiagnosticsUnderWay() const;
    // Starts the collection of the chassis' `files` for the pending request on the collection's
    // worker; on the connection thread, under the lock.
    void StartDiagnosticsCollection(std::vector<std::string> files);
    // The collection's worker: fetches and packs without the lock, then takes it to report.
    void DiagnosticsWorker(const std::vector<std::string>& files, const std::string& outputDir,
                           const std::vector<std::string>& extraFiles);
    void ReportDiagnostics(const std::string& archive);
    std::string BundleDiagnostics(const std::vector<std::string>& files, const std::string& outputDir,
                                  const std::vector<std::string>& extraFiles);
    // Ends the SFTP session of a collection under way, at once (StopConnection).
    void CancelTransfer();
    // Ends a collection under way and waits for its worker, which then reports "" (StopConnection,
    // never under the lock: the worker needs it to report).
    void EndDiagnosticsCollection();
    // Packs the contents of `tempDir` into the archive with tar; false, with no archive left, when
    // tar fails or is ended.
    bool PackDiagnostics(const std::string& archive, const std::string& tempDir);

    // Held by each entry of the connection thread (ParseMessage, ParseData, Tick, ServerDisconnected)
    // for the whole call, before its lock: when a callback releases the application's last
    // reference, the object then lives until the call has returned and is destroyed on the
    // connection thread, which only asks its own loop to end instead of waiting for itself.
    class ConnectionThreadCall {
    public:
        explicit ConnectionThreadCall(SorvaneSystemImpl* system);
        ~ConnectionThreadCall();
        ConnectionThreadCall(const ConnectionThreadCall&) = delete;
        ConnectionThreadCall& operator=(const ConnectionThreadCall&) = delete;

    private:
        const SorvaneSystemImpl* m_previous;
        std::shared_ptr<SorvaneSystemImpl> m_keepAlive;
    };

private:
    // Calls `callback` on the registered handler, if any. An exception it throws is logged under
    // `name`, the callback's name, and goes no further: the library's state stays as if the
    // callback had returned.
    template <typename Callback>
    void Notify(const char* name, Callback&& callback)
    {
        if (m_callbacks == nullptr) return;
        CallbackScope scope(this);
        CatchAtBoundary(name, [&] { callback(*m_callbacks); });
    }
    // Marks the calling thread as running a callback of `system` for its lifetime.
    class CallbackScope {
    public:
        explicit CallbackScope(const SorvaneSystemImpl* system);
        ~CallbackScope();
        CallbackScope(const CallbackScope&) = delete;
        CallbackScope& operator=(const CallbackScope&) = delete;

    private:
        const SorvaneSystemImpl* m_previous;
    };
    // True, after an error record, when `operation` is called from a callback of this object
    // (on the connection thread too unless `allowedOnConnectionThread`): it would wait for the
    // connection thread or the localization worker, which may be waiting for the lock the callback
    // runs under. On the connection thread Disconnect only asks the loop to end.
    bool RefusedInCallback(const char* operation, bool allowedOnConnectionThread) const;
    // Disconnect's work, also done by the destructor.
    void EndConnectionAndWorker();
    // Chassis and slot record of a (chassis index, slot number); null when out of range or before
    // the first chassis configuration.
    SlotModel* FindSlot(uint32_t chassis, uint32_t slot);
    // Matches a command response against the pending long-running operations; `parser` holds the
    // response (a diagnostics response lists its files).
    void HandleCommandResponse(uint32_t seq, bool complete, CommandResponseStatus status, MessageParser& parser);
    // Ends the connection thread, ending an HPI fit first (the fit runs on that thread).
    void StopConnection();
    std::shared_ptr<ChassisConnection> CurrentConnection() const;

    // Tests inspect state through an accessor of their own.
    friend struct SorvaneSystemImplTestAccess;

    // Members in the order the design lists them.
    std::string m_hostName;
    std::string m_systemName;
    std::string m_host;
    // Written by Connect, read by Disconnect from any thread: guarded by a lock of its own, as
    // the connection thread may hold m_systemMutex for as long as an HPI fit runs.
    std::shared_ptr<ChassisConnection> m_connection;
    mutable std::mutex m_connectionMutex;
    // Counts Disconnect calls, so that a Connect on another thread that published its connection
    // too late for that Disconnect to see it gives up.
    std::atomic<uint64_t> m_disconnectRequests{0};
    std::shared_ptr<SorvaneModel> m_model;
    DataParser m_dataParser;
    std::unordered_map<uint32_t, ActiveChannelInfo> m_activeChannels;
    std::set<uint32_t> m_streamsWithoutAdd;
    std::set<uint32_t> m_channelsGoingAway;
    // Chassis (packet sources) whose packets samples lack while their channels stay valid, each
    // with the tick of the first sample without it, and on this machine's clock when that sample
    // was handled and from when its silence is told again, so that a silence is logged when it
    // begins, now and then while it lasts, and when it ends, not for every sample. The chassis
    // clock can go back or wrap: it names the sample, it does not time the silence.
    struct Silence {
        uint64_t sinceTick = 0;
        std::chrono::steady_clock::time_point since;
        std::chrono::steady_clock::time_point nextReport;
    };
    std::map<uint32_t, Silence> m_silentSources;
    // Counts the samples that went the checked road: a record carried by the sample being handled
    // holds its number (ActiveChannelInfo::carriedBy), whatever the chassis clock says.
    uint64_t m_checkedSamples = 0;
    // The data stream as Tick sees it, by the decoder's packet count: whether packets came since
    // the last look, and when one last saw some. Watched from the connection's first packet on.
    struct StreamWatch {
        uint32_t packets = 0;
        bool started = false;
        bool stopped = false;
        std::chrono::steady_clock::time_point lastArrival;
        std::chrono::steady_clock::time_point nextReport;
    };
    StreamWatch m_streamWatch;
    // Samples of a new connection dropped while its first channel configuration is awaited: how
    // many, since when, how many the last record told, and from when Tick tells it (again).
    struct AwaitedChannels {
        uint64_t samples = 0;
        uint64_t samplesTold = 0;
        bool told = false;
        std::chrono::steady_clock::time_point since;
        std::chrono::steady_clock::time_point nextReport;
    };
    AwaitedChannels m_awaitedChannels;
    // What the connection's first channel configuration leads Tick to expect, from when it was
    // applied until each chassis that announced channels has sent: a stream that sends nothing,
    // and a chassis that sends nothing while others send, are told after kSilenceFirstReport, again
    // every kSilenceReportInterval and at their end, as a silence is. `absentTold`: the chassis
    // told, with when each is told again.
    struct ExpectedData {
        bool watching = false;
        std::chrono::steady_clock::time_point since;
        bool streamTold = false;
        std::chrono::steady_clock::time_point nextStreamReport;
        std::map<uint32_t, std::chrono::steady_clock::time_point> absentTold;
    };
    ExpectedData m_expectedData;
    // The chassis of each trigger's source, by trigger stream: a trigger stream's id names chassis
    // 0 whatever its source's chassis, and its values come in its source's packets.
    std::unordered_map<uint32_t, uint32_t> m_triggerSourceChassis;
    // Each configured trigger as the application set it, by trigger stream: its source's number,
    // which a later connection may place on another chassis or socket, and the stream it is on now
    // (0 while that number is in no socket table).
    struct TriggerDefinition {
        uint32_t triggerNum = 0;
        SlotType table = SlotType::None;
        int sourceNum = 0;
        uint32_t sourceStream = 0;
        bool analog = false;
        AnalogTriggerConfig analogConfig;
        DigitalTriggerConfig digitalConfig;
    };
    std::map<uint32_t, TriggerDefinition> m_triggerDefinitions;
    // The connection's first channel and chassis configurations have been applied.
    bool m_channelsConfigured = false;
    bool m_chassisConfigured = false;
    // The model of the last connection, while the next builds its own: a helmet it had in a slot
    // is not reported again.
    std::shared_ptr<SorvaneModel> m_modelBefore;
    // The next sample is the first of its connection (StartConnectionClock).
    bool m_connectionClockPending = false;
    // When the last connection ended, and which recording ran then (its serial; 0 for none).
    std::chrono::steady_clock::time_point m_connectionEndedAt;
    uint64_t m_recordingAtConnectionEnd = 0;
    // Recordings started so far: the serial of the one in m_recorder.
    uint64_t m_recordingsStarted = 0;
    std::map<uint32_t, SensorInfo> m_sensors;
    // Sensors of the last connection that this one has not reported yet: reported again, they are
    // added again, with their serial, and another sensor renews the channels on its socket.
    std::set<uint32_t> m_sensorsToAnnounceAgain;
    std::set<int> m_helmetScanSlots;
    bool m_helmetScanRequested = false;
    bool m_coilStreamsActive = false;
    // Valid channels of each coil-driver stream kind (coilnum, coilcurrent, nco sin, cos and
    // dcampmod), kept by ChannelReady and RemoveChannel.
    std::array<int, 5> m_validCoilChannels{};
    bool m_updateCommitPending = false;
    uint64_t m_lastTimestamp = 0;
    uint64_t m_timestampDelta = 0;
    // A chassis whose timestamps step otherwise than its rate says does so sample after sample.
    ReportLimiter m_gapReports;
    // The records of silences beginning and ending: a burst of lost packets begins and ends one
    // silence per packet.
    ReportLimiter m_silenceReports;
    // NaN samples gap filling may still add: refilled at the channel rate by the clock, so that
    // timestamps that keep jumping cannot fill more than the time that passed.
    double m_gapFillBudget = 0.0;
    std::chrono::steady_clock::time_point m_gapFillRefilled;
    // When the first packets of the last sample the data path handled and of the one before it
    // reached the decoder (DataSample::arrived): an outage cannot have lasted longer than the time
    // since the one before the last. A packet is handed on once the header behind it has come and
    // a sample once the next timestamp's packet has, so the last sample before an outage of a
    // single chassis reaches the decoder only when the outage is over; the one before it, before.
    // Blocks are no measure: an application call that flushes one (SetQueueSize, a channel added
    // or removed) delivers it during the outage.
    std::chrono::steady_clock::time_point m_lastSampleArrived = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point m_sampleBeforeLastArrived = m_lastSampleArrived;
    // The accounts of gaps that were not filled in full: a clock that jumps sample after sample
    // would give one for every sample.
    ReportLimiter m_gapAccountReports;
    // Values that find no row, and samples that leave rows unfilled: a channel table out of step
    // with the rows does so sample after sample.
    ReportLimiter m_rowlessValueReports;
    ReportLimiter m_unfilledRowReports;
    std::string m_errorPacketPath = "/tmp/errorpacket.bin";  // where an undecodable packet is saved
    uint32_t m_queueSize = 100;
    CallbackHandler* m_callbacks = nullptr;
    SampleBlock m_sampleBlock;
    uint32_t m_samplesInBlock = 0;
    bool m_rebuildSampleBlock = true;
    std::unordered_map<uint32_t, uint32_t> m_sampleRowIndex;
    // Lookup hints of the data path, by position of a value in a sample: consecutive samples carry
    // their streams in the same order, so the record and the row found for position i last time
    // are checked first. A record hint lives until a record is erased, a row hint until the rows
    // are rebuilt.
    struct RecordHint {
        uint32_t streamId = 0;
        ActiveChannelInfo* record = nullptr;
    };
    struct RowHint {
        uint32_t streamId = 0;
        uint32_t row = UINT32_MAX;
    };
    std::vector<RecordHint> m_recordHints;
    std::vector<RowHint> m_rowHints;
    // The rows keep m_rowLength values each (all the same; shortened to the samples of a block
    // only for its delivery), so that values are written in place instead of appended;
    // m_rowData[r] is where row r's values start, m_rowScale[r] its calibration factor and
    // m_rowStreamIds[r] its stream.
    uint32_t m_rowLength = 0;
    std::vector<double*> m_rowData;
    std::vector<double> m_rowScale;
    std::vector<uint32_t> m_rowStreamIds;
    // The raw values of the samples not yet turned (fewer than a stripe), sample-major: row r of
    // the k-th of them at m_stripeSamples[k * rows + r].
    std::vector<double> m_stripeSamples;
    // The block's raw values as file words (FiffTag::fileWord), sample-major: row r of sample s at
    // m_fileWords[s * rows + r], room for m_rowLength samples. The first m_samplesTurned samples
    // are in the rows and the file words; the rest are in the stripe.
    std::vector<uint32_t> m_fileWords;
    uint32_t m_samplesTurned = 0;
    // By row: the serial of the last sample that gave it a value (a second value in one sample
    // is dropped, a row without one gets NaN).
    std::vector<uint64_t> m_rowFilledBy;
    uint64_t m_sampleSerial = 0;
    // The records of samples that gave rows a second value: a chassis clock that repeats a tick
    // gives every stream of a sample twice, sample after sample if it keeps doing so.
    ReportLimiter m_secondValueReports;
    // The sample plan: for the stream ids of a steady sample, position by position, the row each
    // value goes to (kPlanDropped: the stream has no record) and the record whose lastTimestamp
    // it settles.
    // Valid while m_planGeneration equals m_channelGeneration, which every change of the channel
    // table, of a record's validity and of the rows advances, and no channel is going away.
    static constexpr uint32_t kPlanDropped = UINT32_MAX;
    std::vector<uint32_t> m_planStreamIds;
    std::vector<uint32_t> m_planRows;
    std::vector<ActiveChannelInfo*> m_planRecords;
    uint64_t m_planGeneration = 0;
    uint64_t m_channelGeneration = 1;
    std::vector<uint32_t> m_sampleStreamIds;  // the ids of the sample being handled, before the drops
    uint64_t m_plannedTimestamp = 0;          // the last sample that went by the plan, while not yet settled
    bool m_plannedTimestampPending = false;
    bool m_updatePending = false;
    uint32_t m_updateSeq = 0;
    bool m_firmwareUpdatePending = false;
    uint32_t m_firmwareUpdateSeq = 0;
    bool m_diagnosticsPending = false;
    uint32_t m_diagnosticsSeq = 0;
    std::string m_diagnosticsDir;
    std::vector<std::string> m_diagnosticsExtraFiles;
    // The collection's worker, from the response that completes a collection to its report;
    // guarded by m_systemMutex.
    WorkerThread m_diagnosticsWorker;
    // Set by StopConnection: the collection under way fetches no further file and packs nothing.
    std::atomic<bool> m_diagnosticsCancelled{false};
    // The archiver runs on the collection's worker; stopping the connection ends it.
    SubprocessRunner m_diagnosticsArchiver;
    // The SFTP session of the collection under way, published so that StopConnection can end it
    // from another thread while the worker waits on the chassis in BundleDiagnostics.
    std::mutex m_transferMutex;
    SecureConnection* m_transfer = nullptr;  // guarded by m_transferMutex
    std::shared_ptr<FifRecorder> m_recorder;
    RecordingOwner m_recorderOwner = RecordingOwner::Application;  // guarded like m_recorder
    // Files of scan recordings that ended before their scan did, by owner.
    std::map<RecordingOwner, std::string> m_scanRecordingEnded;
    std::mutex m_recorderMutex;
    // Tests only: runs on each recorder before it starts (a slow disk, see SetWriterHooksForTesting).
    std::function<void(FifRecorder&)> m_prepareRecorderForTesting;
    SystemSettingsCache m_settingsCache;
    // The geometry of each helmet slot with the helmet (type, version) it was read for: another
    // helmet in the slot gets its own geometry.
    struct CachedGeometry {
        std::string helmetType;
        std::string helmetVersion;
        std::shared_ptr<GeoParser> parser;
    };
    std::map<int, CachedGeometry> m_geoParsers;
    std::vector<HpiPositionStruct> m_hpiPositions;
    std::map<uint32_t, std::string> m_hpiCoilNames;
    bool m_hpiScanPrepared = false;
    uint32_t m_hpiSequenceSeq = 0;
    bool m_hpiSequencePending = false;
    // When a pending sequence ends as a failure: its steps' run time plus m_hpiSequenceMargin.
    std::chrono::steady_clock::time_point m_hpiSequenceDeadline;
    std::chrono::milliseconds m_hpiSequenceMargin{10'000};
    std::vector<int> m_hpiIdents;
    HpiProcessor m_hpiProcessor;
    uint32_t m_localizeSlot = 0;
    std::string m_helmetScanDescriptionKey;
    std::string m_helmetScanDescription;
    // The localization workers not yet joined, in the order they were started.
    std::vector<WorkerThread> m_localizationThreads;
    LocalizationProcessor m_localizationProcessor;
    LocalizationResult m_localizationResult;
    std::mutex m_localizationMutex;
    RecordingHelmetInfo m_recordingHelmetInfo;
    std::mutex m_helmetInfoMutex;
    std::unordered_map<SlotType, std::vector<AccessorySocketPositionStruct>> m_socketTables;
    bool m_triAxisEnabled = false;
    mutable ReentrantMutex m_systemMutex;
    // Set while Connect, Disconnect or the destructor stop the connection thread: an HPI fit must
    // not start then, since it would hold that thread until the script ends.
    std::atomic<bool> m_stoppingConnection{false};
    // Set while Disconnect ends the localization: a worker does not start its script then.
    std::atomic<bool> m_endingLocalization{false};
    // The connection held in m_connection has reported its end (callbackChassisDisconnected).
    bool m_disconnectReported = false;
    // Disconnect was called from a callback on the connection thread, whose end is still to come
    // (see AwaitWriterAfterDisconnectInCallback).
    std::atomic<bool> m_disconnectedInCallback{false};
};

}  // namespace Sorvane
