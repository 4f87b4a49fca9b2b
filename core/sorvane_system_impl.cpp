// The system object's life cycle and command road: construction, connection, the handling of
// status-link messages and the matching of command responses against pending operations.

#include "sorvane/core/sorvane_system_impl.h"

#include <chrono>
#include <exception>
#include <future>
#include <thread>

#include "sorvane/base/sorvane_logger.h"
#include "sorvane/base/stream_types.h"
#include "sorvane/link/protobuf_parser.h"

namespace Sorvane {

namespace {

constexpr uint32_t kStatusLinkPort = 7755;

// Completion of an update: 1 is failure, every other status success.
bool UpdateSucceeded(CommandResponseStatus status, const char* successText, const char* failureText)
{
    if (status == CommandResponseStatus::Success) {
        logger.info("{}", successText);
        return true;
    }
    if (status == CommandResponseStatus::Failure) {
        logger.error("{}", failureText);
        return false;
    }
    return true;
}

// The system object whose connection-thread entry this thread is running, if any.
thread_local const SorvaneSystemImpl* t_connectionThreadOf = nullptr;
// The system object whose callback this thread is running, if any (the innermost one).
thread_local const SorvaneSystemImpl* t_callbackOf = nullptr;

}  // namespace

SorvaneSystemImpl::ConnectionThreadCall::ConnectionThreadCall(SorvaneSystemImpl* system)
    : m_previous(t_connectionThreadOf), m_keepAlive(system->weak_from_this().lock())
{
    t_connectionThreadOf = system;
}

SorvaneSystemImpl::ConnectionThreadCall::~ConnectionThreadCall()
{
    m_keepAlive.reset();  // may destroy the system object, still marked as on its own thread
    t_connectionThreadOf = m_previous;
}

SorvaneSystemImpl::CallbackScope::CallbackScope(const SorvaneSystemImpl* system) : m_previous(t_callbackOf)
{
    t_callbackOf = system;
}

SorvaneSystemImpl::CallbackScope::~CallbackScope() { t_callbackOf = m_previous; }

bool SorvaneSystemImpl::RefusedInCallback(const char* operation, bool allowedOnConnectionThread) const
{
    if (t_callbackOf != this || (allowedOnConnectionThread && t_connectionThreadOf == this)) return false;
    logger.error("{} called from a callback of the system {} is refused: it would wait for a thread that waits "
                 "for this callback; call it once the callback has returned",
                 operation, m_host);
    return true;
}

SorvaneSystemImpl::SorvaneSystemImpl(const std::string& host) : m_host(host) {}

SorvaneSystemImpl::~SorvaneSystemImpl()
{
    const bool onConnectionThread = t_connectionThreadOf == this;
    const bool connected = CurrentConnection() != nullptr;
    EndConnectionAndWorker();
    ReportEndedRecording(true);
    // A recording still running ends here with status Aborted, and is reported once its writer has
    // finished the file (the release waits for it); a scan's recording goes with its scan.
    // Released before any member goes: its writer's finished hook reaches m_connection.
    std::shared_ptr<FifRecorder> recorder;
    bool applicationRecording = false;
    {
        std::lock_guard<std::mutex> recorderLock(m_recorderMutex);
        recorder = std::move(m_recorder);
        applicationRecording = m_recorderOwner == RecordingOwner::Application;
    }
    if (recorder) {
        const std::string file = recorder->GetFiffFilePath();
        recorder.reset();
        if (applicationRecording) {
            std::lock_guard lock(m_systemMutex);
            Notify("callbackRecordingComplete", [&file](CallbackHandler& handler) {
                handler.callbackRecordingComplete(file, RecordingCompleteStatus::Aborted);
            });
        }
    }
    // Released last on its own connection thread (which held the object alive for a message),
    // the connection ends without calling back into this object: its end is reported here.
    if (onConnectionThread && connected && !m_disconnectReported) {
        std::lock_guard lock(m_systemMutex);
        Notify("callbackChassisDisconnected",
               [](CallbackHandler& handler) { handler.callbackChassisDisconnected(ChassisDisconnectReason::Normal); });
    }
}

void SorvaneSystemImpl::RegisterCallbacks(CallbackHandler* handler)
{
    std::lock_guard lock(m_systemMutex);
    m_callbacks = handler;
}

std::shared_ptr<ChassisConnection> SorvaneSystemImpl::CurrentConnection() const
{
    std::lock_guard lock(m_connectionMutex);
    return m_connection;
}

void SorvaneSystemImpl::StopConnection()
{
    // A connection still opening in Connect on another thread is broken off: Stop wakes its
    // connect or handshake and waits until Start has given up.
    const std::shared_ptr<ChassisConnection> connection = CurrentConnection();
    if (!connection) return;
    // A diagnostics collection ends with its connection: its download is cancelled at once (the
    // stop reaches into the SFTP session, so that a chassis that sends slowly, or without end,
    // cannot hold it), and it packs nothing.
    m_diagnosticsCancelled = true;
    CancelTransfer();
    if (m_systemMutex.HeldByCaller() || t_connectionThreadOf == this) {
        // Inside a callback, or the last reference released on the connection thread: waiting
        // for any thread could wait for this one. On the connection thread Stop only asks the
        // loop to end; the collection's worker reports "" by itself.
        connection->Stop();
        return;
    }
    // An HPI fit runs on the connection thread with the system lock held, so that thread cannot
    // end before the fit does: keep new fits from starting, and end any fit that runs, also one
    // that started just before, for as long as Stop waits for the thread.
    m_stoppingConnection = true;
    auto stopping = std::async(std::launch::async, [connection] { return connection->Stop(); });
    while (stopping.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        m_hpiProcessor.WaitOnPid();
    }
    if (stopping.get()) m_hpiProcessor.WaitOnPid();
    EndDiagnosticsCollection();
    m_stoppingConnection = false;
}

bool SorvaneSystemImpl::Connect()
{
    if (RefusedInCallback("Connect", false)) return false;
    const uint64_t disconnects = m_disconnectRequests.load();
    StopConnection();
    auto connection = std::make_shared<ChassisConnection>(m_host, kStatusLinkPort, true, this);
    std::shared_ptr<ChassisConnection> previous;
    {
        std::lock_guard lock(m_systemMutex);
        m_disconnectReported = false;
        std::lock_guard connectionLock(m_connectionMutex);
        previous = std::exchange(m_connection, connection);
    }
    previous.reset();  // its thread has ended; freed outside the lock
    const bool started = connection->Start();
    if (started) {
        connection->WakeOwner();  // a recording whose writer finished while no connection ran
    }
    // A Disconnect on another thread while this ran either broke the opening off (Start gave
    // up) or came before Start could see it: the connection does not outlive it either way.
    if (m_disconnectRequests.load() != disconnects) {
        if (started) StopConnection();
        logger.info("Connect to {} ended by a Disconnect from another thread", m_host);
        return false;
    }
    return started;
}

void SorvaneSystemImpl::Disconnect()
{
    if (RefusedInCallback("Disconnect", true)) return;
    ++m_disconnectRequests;
    EndConnectionAndWorker();
    if (m_systemMutex.HeldByCaller()) {
        // Inside a callback on the connection thread, which cannot wait for the writer here: the
        // end of the connection reports the recording, waiting for its writer.
        m_disconnectedInCallback = true;
        return;
    }
    ReportEndedRecording(false);
}

void SorvaneSystemImpl::EndConnectionAndWorker()
{
    if (m_systemMutex.HeldByCaller()) {
        // Inside a callback on the connection thread (RefusedInCallback turns the others away):
        // the loop is asked to end after this call. The localization worker is not waited for, as
        // it may be waiting for the lock this thread holds; it ends by itself, or with the next
        // Disconnect or the destructor.
        StopConnection();
        return;
    }
    // No localization script starts from here on: one that did would only be ended.
    m_endingLocalization = true;
    StopConnection();
    // Also here: on the connection thread (the last reference released there) StopConnection
    // does not wait for the collection's worker.
    EndDiagnosticsCollection();
    // The connection thread has ended; an application thread may still start a worker (a helmet
    // scan whose recording could not start reports through one), so the workers are taken under
    // the lock, which a worker holds only briefly.
    std::vector<WorkerThread> workers;
    {
        std::lock_guard lock(m_systemMutex);
        workers = std::move(m_localizationThreads);
        m_localizationThreads.clear();
    }
    // In the order they were started, as each waits for the one before it. A script a worker runs,
    // or starts while this waits, is ended (terminate, 500 ms grace, kill) until every worker is
    // done; each skips its script once the one before it ends.
    for (WorkerThread& worker : workers) {
        JoinWorkerThread(worker, [this] { m_localizationProcessor.WaitOnPid(); });
    }
    m_localizationProcessor.WaitOnPid();
    m_endingLocalization = false;
}

bool SorvaneSystemImpl::StartWorkerThread(const char* name, std::function<void()> body, WorkerThread& worker)
{
    auto ended = std::make_shared<std::atomic<bool>>(false);
    try {
        worker.thread = std::thread([name, body = std::move(body), ended] {
            CatchAtBoundary(name, body);
            ended->store(true);
        });
    } catch (const std::exception& error) {
        logger.error("{} could not start: {}", name, error.what());
        worker.ended.reset();
        return false;
    }
    worker.ended = std::move(ended);
    return true;
}

void SorvaneSystemImpl::JoinWorkerThread(WorkerThread& worker, const std::function<void()>& nudge)
{
    if (!worker.thread.joinable()) return;
    if (worker.thread.get_id() == std::this_thread::get_id()) {
        worker.ended->store(true);  // it cannot wait for itself
        worker.thread.detach();
        return;
    }
    while (!worker.ended->load()) {
        nudge();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    worker.thread.join();
}

std::string SorvaneSystemImpl::GetHostName()
{
    std::lock_guard lock(m_systemMutex);
    return m_hostName;
}

std::string SorvaneSystemImpl::GetSystemName()
{
    std::lock_guard lock(m_systemMutex);
    return m_systemName.empty() ? m_hostName : m_systemName;
}

void SorvaneSystemImpl::SetReportedHostName(const std::string& hostName)
{
    std::lock_guard lock(m_systemMutex);
    m_hostName = hostName;
}

void SorvaneSystemImpl::SetReportedSystemName(const std::string& systemName)
{
    std::lock_guard lock(m_systemMutex);
    m_systemName = systemName;
}

void SorvaneSystemImpl::QueueCmd(std::shared_ptr<const std::string> cmd)
{
    const std::shared_ptr<ChassisConnection> connection = CurrentConnection();
    if (!connection) {
        logger.error("Command dropped: {} is not connected; call Connect first", m_host);
        return;
    }
    connection->QueueCmd(std::move(cmd));
}

void SorvaneSystemImpl::ServerDisconnected(ChassisDisconnectReason reason)
{
    ConnectionThreadCall call(this);
    AwaitWriterAfterDisconnectInCallback();
    std::lock_guard lock(m_systemMutex);
    m_disconnectReported = true;
    if (m_diagnosticsPending) {
        // Its response would come over this link; a later request is no longer refused for it.
        logger.warn("Diagnostics collection ended: the link to the chassis closed before the chassis "
                    "answered");
        m_diagnosticsPending = false;
    }
    CatchAtBoundary("The end of the connection's data", [this] { EndConnectionData(); });
    // Reported before the disconnection; a writer still at work is waited for by Disconnect.
    CatchAtBoundary("The end of a recording", [this] { ReleaseFinishedRecording(); });
    if (m_hpiSequencePending) {
        // The response would come over this link: the scan can no longer complete.
        const std::string failure = "HPI scan ended: the link to the chassis closed before its sequence completed";
        logger.error("{} (sequence {})", failure, m_hpiSequenceSeq);
        CatchAtBoundary("The end of the HPI scan", [&] { CompleteHpiScan(failure); });
    }
    CatchAtBoundary("The end of the helmet scan", [&] { EndHelmetScanOnLinkClose(); });
    Notify("callbackChassisDisconnected",
           [reason](CallbackHandler& handler) { handler.callbackChassisDisconnected(reason); });
}

void SorvaneSystemImpl::Woken()
{
    ConnectionThreadCall call(this);
    std::lock_guard lock(m_systemMutex);
    CatchAtBoundary("The end of a recording", [this] { ReleaseFinishedRecording(); });
}

void SorvaneSystemImpl::ParseMessage(const uint8_t* data, int length)
{
    ConnectionThreadCall call(this);
    std::lock_guard lock(m_systemMutex);
    CatchAtBoundary("The handling of a status message", [&] {
        CheckHpiSequenceDeadline();
        ProtobufParser parser(*this, data, length);
        uint32_t seq = 0;
        bool complete = false;
        auto status = CommandResponseStatus::Success;
        if (!parser.ParseCommandResponse(seq, complete, status)) {
            const bool channelsConfigured = m_channelsConfigured;
            parser.ParseStatusMessage();
            if (!channelsConfigured && m_channelsConfigured) ExpectData();
            return;
        }
        HandleCommandResponse(seq, complete, status, parser);
    });
}

void SorvaneSystemImpl::NotifyHaveChassisConfig()
{
    Notify("callbackHaveChassisConfig", [](CallbackHandler& handler) { handler.callbackHaveChassisConfig(); });
}

void SorvaneSystemImpl::NotifySensorConfigChanged()
{
    Notify("callbackSensorConfigChanged", [](CallbackHandler& handler) { handler.callbackSensorConfigChanged(); });
}

void SorvaneSystemImpl::NotifyChannelConfigChanged()
{
    Notify("callbackChannelConfigChanged", [](CallbackHandler& handler) { handler.callbackChannelConfigChanged(); });
}

void SorvaneSystemImpl::NotifyPendingUpdateCommit()
{
    Notify("callbackPendingUpdateCommit", [](CallbackHandler& handler) { handler.callbackPendingUpdateCommit(); });
}

void SorvaneSystemImpl::NotifyUpdateCommitComplete(bool success)
{
    Notify("callbackUpdateCommitComplete",
           [success](CallbackHandler& handler) { handler.callbackUpdateCommitComplete(success); });
}

void SorvaneSystemImpl::HandleCommandResponse(uint32_t seq, bool complete, CommandResponseStatus status,
                                              MessageParser& parser)
{
    const auto statusNumber = static_cast<uint32_t>(status);
    if (m_updatePending && m_updateSeq == seq) {
        logger.info("Got update status: {}", statusNumber);
        if (!complete) {
            logger.info("Beginning update");
            return;
        }
        const bool success = UpdateSucceeded(status, "Update completed successfully", "Update completed with failure");
        m_updatePending = false;
        Notify("callbackUpgradeComplete",
               [success](CallbackHandler& handler) { handler.callbackUpgradeComplete(success); });
        return;
    }
    if (m_firmwareUpdatePending && m_firmwareUpdateSeq == seq) {
        logger.info("Got fw update status: {}", statusNumber);
        if (!complete) {
            logger.info("Beginning fw update");
            return;
        }
        const bool success =
            UpdateSucceeded(status, "Fw update completed successfully", "Fw update completed with failure");
        m_firmwareUpdatePending = false;
        Notify("callbackUpgradeComplete",
               [success](CallbackHandler& handler) { handler.callbackUpgradeComplete(success); });
        return;
    }
    if (m_diagnosticsPending && m_diagnosticsSeq == seq) {
        if (!complete) return;  // the chassis is still collecting
        // Cleared first: a chassis that repeats its response gets no second collection.
        m_diagnosticsPending = false;
        std::vector<std::string> files;
        parser.ParseDiagnosticsComplete(files);
        StartDiagnosticsCollection(std::move(files));
        return;
    }
    if (m_hpiSequencePending && m_hpiSequenceSeq == seq) {
        // The sequence runs until the response that completes it; a progress response keeps the
        // scan and its recording going.
        if (!complete) {
            logger.info("HPI scan sequence in progress");
            return;
        }
        CompleteHpiScan();
    }
}

}  // namespace Sorvane
