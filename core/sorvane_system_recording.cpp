// Recording control: the system object owns at most one FifRecorder, which the data path feeds
// with every delivered block. A recording ends by StopRecording, by its duration or by a failure of
// its writer, and its writer then finishes the file on its own thread; until then the recorder
// stays held and StartRecording refuses. Once the writer has finished, ReleaseFinishedRecording
// releases the recorder and reports callbackRecordingComplete (outside m_recorderMutex, so the
// application may start the next recording from that callback), whichever comes first: the
// connection thread woken by the writer's finished hook, the next block handed to the recorder,
// the end of the connection (which waits for the writer after a Disconnect from a callback), or
// Disconnect and the destructor, which wait for a writer still at work. All of them run under
// m_systemMutex and release the recorder under m_recorderMutex, so a recording is reported exactly
// once; the destructor takes a recording still running the same way, ends it (status Aborted) and
// reports it once its writer has finished.

#include <chrono>
#include <exception>
#include <utility>

#include "sorvane/base/sorvane_logger.h"
#include "sorvane/core/sorvane_system_impl.h"

namespace Sorvane {

bool SorvaneSystemImpl::StartRecording(const RecordingParams& params,
                                       const std::map<int, SensorPositionInfo>& positions)
{
    std::lock_guard<ReentrantMutex> lock(m_systemMutex);

    RecordingHelmetInfo helmet;
    {
        std::lock_guard<std::mutex> helmetLock(m_helmetInfoMutex);
        helmet = m_recordingHelmetInfo;
    }

    std::lock_guard<std::mutex> recorderLock(m_recorderMutex);
    if (m_recorder) {
        logger.error("Recording already active");
        return false;
    }

    const std::string& destination = params.bids ? params.bidsRoot : params.outputDir;
    std::shared_ptr<FifRecorder> recorder;
    try {
        recorder = std::make_shared<FifRecorder>(m_activeChannels, params, positions, m_sensors, m_model,
                                                 m_hpiProcessor, helmet);
    } catch (const std::exception& error) {
        logger.error("Failed to prepare the recording in {}: {}", destination, error.what());
        return false;
    }
    if (!recorder->IsReady()) {
        // The recorder has logged what it could not prepare (for example the output directory).
        logger.error("Recording not started: the recorder could not prepare its output in {}", destination);
        return false;
    }
    // The hook runs on the writer thread while the recorder lives, and the destructor releases
    // the recorder before any member goes.
    recorder->SetFinishedHook([this] { WakeForFinishedRecording(); });
    if (m_prepareRecorderForTesting) {
        m_prepareRecorderForTesting(*recorder);
    }
    if (!recorder->StartRecording()) {
        // Reported here rather than as a completed recording at the next block: the caller learns
        // at once that nothing is being recorded. The recorder has logged why (no channel carries
        // data yet, or the file cannot be opened).
        logger.error("Recording not started: the recorder could not start writing {}", recorder->GetFiffFilePath());
        return false;
    }
    // The recording's channels are the valid ones now, for its whole length: a chassis that has
    // not sent yet is left out of it.
    for (const auto& [chassis, announced] : AnnouncedByChassis()) {
        if (announced.valid < announced.channels) {
            logger.warn("The recording {} starts without {} channels chassis {} of {} announced: no data has come "
                        "for them yet, and the file lacks them for its whole length",
                        recorder->GetFiffFilePath(), announced.channels - announced.valid, chassis, m_host);
        }
    }
    m_recorder = std::move(recorder);
    ++m_recordingsStarted;
    m_recorderOwner = RecordingOwner::Application;  // a scan marks its own recording afterwards
    return true;
}

bool SorvaneSystemImpl::StopRecording(std::string& filePath)
{
    std::lock_guard<ReentrantMutex> lock(m_systemMutex);
    std::lock_guard<std::mutex> recorderLock(m_recorderMutex);
    if (!m_recorder) {
        return false;
    }
    // The recorder stays held while its writer finishes the file; ReleaseFinishedRecording then
    // reports it.
    filePath = m_recorder->StopRecording();
    return true;
}

std::string SorvaneSystemImpl::EndScanRecording(RecordingOwner owner)
{
    std::lock_guard<ReentrantMutex> lock(m_systemMutex);
    std::shared_ptr<FifRecorder> ended;
    std::string file;
    {
        std::lock_guard<std::mutex> recorderLock(m_recorderMutex);
        if (m_recorder && m_recorderOwner == owner) {
            file = m_recorder->StopRecording();
            if (file.empty()) file = m_recorder->GetFiffFilePath();  // it had just ended by itself
            ended = std::move(m_recorder);
            m_recorderOwner = RecordingOwner::Application;
        }
    }
    // Released without callbackRecordingComplete; the release waits for the writer to write every
    // queued buffer and finish the file before the scan hands it on.
    ended.reset();
    const auto earlier = m_scanRecordingEnded.find(owner);
    if (earlier != m_scanRecordingEnded.end()) {
        if (file.empty()) file = earlier->second;
        m_scanRecordingEnded.erase(earlier);
    }
    return file;
}

void SorvaneSystemImpl::ScanRecordingEnded(RecordingOwner owner, const std::string& file,
                                           RecordingCompleteStatus status)
{
    logger.warn("The {} recording {} ended before its scan did (status {}); the scan will use it as it is",
                owner == RecordingOwner::HpiScan ? "HPI scan" : "helmet scan", file, static_cast<int32_t>(status));
    m_scanRecordingEnded[owner] = file;
}

bool SorvaneSystemImpl::ReleaseFinishedRecording()
{
    std::shared_ptr<FifRecorder> ended;
    RecordingOwner owner = RecordingOwner::Application;
    {
        std::lock_guard<std::mutex> recorderLock(m_recorderMutex);
        if (!m_recorder || !m_recorder->IsFinished()) {
            return false;
        }
        ended = std::move(m_recorder);
        owner = std::exchange(m_recorderOwner, RecordingOwner::Application);
    }
    const std::string file = ended->GetFiffFilePath();
    const RecordingCompleteStatus status = ended->GetEndStatus();
    ended.reset();  // joins a writer that has finished
    if (owner != RecordingOwner::Application) {
        ScanRecordingEnded(owner, file, status);  // the scan's end takes it
    } else {
        Notify("callbackRecordingComplete",
               [&](CallbackHandler& handler) { handler.callbackRecordingComplete(file, status); });
    }
    return true;
}

void SorvaneSystemImpl::WakeForFinishedRecording()
{
    // Neither waits nor takes m_systemMutex: the thread that releases the recorder joins this one
    // while it holds that lock. Without a connection thread the end is reported by the next
    // Connect, Disconnect or the destructor.
    std::lock_guard lock(m_connectionMutex);
    if (m_connection) {
        m_connection->WakeOwner();
    }
}

std::shared_ptr<FifRecorder> SorvaneSystemImpl::EndedRecorder()
{
    std::lock_guard lock(m_systemMutex);
    std::lock_guard<std::mutex> recorderLock(m_recorderMutex);
    if (m_recorder && m_recorder->HasEnded()) {
        return m_recorder;
    }
    return nullptr;
}

void SorvaneSystemImpl::AwaitWriterAfterDisconnectInCallback()
{
    if (!m_disconnectedInCallback.exchange(false)) {
        return;
    }
    const std::shared_ptr<FifRecorder> ending = EndedRecorder();
    if (!ending) {
        return;
    }
    // The writer's finished hook cannot wake this thread any more: its loop has ended.
    const auto deadline = std::chrono::steady_clock::now() + FifRecorder::DRAIN_NOTICE;
    while (!ending->WaitUntilFinished(std::chrono::milliseconds(20))) {
        if (m_stoppingConnection) {
            return;  // that thread's Disconnect, Connect or the destructor reports it
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            logger.warn("The recording {} still waits for the disk after {} ms; its end is reported once its writer "
                        "has finished: by the next Connect, Disconnect or by the release of the system",
                        ending->GetFiffFilePath(), FifRecorder::DRAIN_NOTICE.count());
            return;
        }
    }
}

void SorvaneSystemImpl::ReportEndedRecording(bool untilFinished)
{
    const std::shared_ptr<FifRecorder> ending = EndedRecorder();
    if (!ending) {
        return;
    }
    // Waited for without the system lock, so that application threads are not held meanwhile.
    if (!ending->WaitUntilFinished(FifRecorder::DRAIN_NOTICE)) {
        if (!untilFinished) {
            logger.warn("The recording {} still waits for the disk after {} ms; its end is reported once its writer "
                        "has finished: on the connection thread, by the next Disconnect or by the release of the "
                        "system",
                        ending->GetFiffFilePath(), FifRecorder::DRAIN_NOTICE.count());
            return;
        }
        // As the release of the recorder would: it writes every buffer the disk takes.
        logger.warn("Waiting for the disk to finish the recording {} before it is reported", ending->GetFiffFilePath());
        while (!ending->WaitUntilFinished(FifRecorder::DRAIN_NOTICE)) {}
    }
    std::lock_guard lock(m_systemMutex);
    ReleaseFinishedRecording();  // nothing when another thread has reported it meanwhile
}

uint64_t SorvaneSystemImpl::GetFifRecordingSize(uint32_t seconds)
{
    std::lock_guard<ReentrantMutex> lock(m_systemMutex);
    return FifRecorder::GetRecordingSize(m_activeChannels, seconds);
}

}  // namespace Sorvane
