// HPI scans: naming the coils of the HPI sockets, enabling their output and input streams and
// reporting when every one delivers data, driving the coils one after another with an analog
// sequence while a recording runs, and, when the chassis completes that sequence, ending the
// recording, running the fit on it and reporting the outcome.
//
// The scan remembers its own command's sequence number and the recording it started: an
// application's own analog sequence or recording is never taken for the scan's.

#include <chrono>
#include <cmath>

#include "sorvane/base/sorvane_logger.h"
#include "sorvane/base/stream_types.h"
#include "sorvane/core/sorvane_system_impl.h"
#include "sorvane/link/cmd_gen.h"

namespace Sorvane {

namespace {

constexpr uint32_t kHpiChannelsPerChassis = 96;  // 16 slots x 6 sockets

// Every step drives the coil with generator 27 (bit 26 of the mask) as a sine; HPI channel
// control is step kind 2.
constexpr uint32_t kHpiGenerator = 27;
constexpr uint32_t kHpiGeneratorMask = 1u << (kHpiGenerator - 1);
constexpr int32_t kHpiStepKind = 2;
constexpr int32_t kShapeSine = 4;
// Amplitude scale: -10 to 10 maps onto the generator's signed 16-bit range.
constexpr double kAmplitudeUnitsPerStep = 3276.75;

WaveGenConfig HpiDrive(const HpiConfigStruct& setting)
{
    WaveGenConfig drive;
    drive.id = kHpiGenerator;
    drive.clear = true;
    drive.hasShapeVal = true;
    drive.shapeVal = kShapeSine;
    drive.hasFrequency = setting.frequency > 0.0;
    drive.frequency = setting.frequency;
    // A NaN fails both comparisons.
    drive.hasAmplitude = setting.amplitude >= -10.0 && setting.amplitude <= 10.0;
    drive.amplitude =
        drive.hasAmplitude ? static_cast<int32_t>(std::trunc(setting.amplitude * kAmplitudeUnitsPerStep)) : 0;
    return drive;
}

}  // namespace

void SorvaneSystemImpl::UpdateHpiPosition(const std::vector<int>& hpiIdents,
                                          const std::map<int, std::string>& coilNames)
{
    std::lock_guard lock(m_systemMutex);
    for (int ident : hpiIdents) {
        const auto key = static_cast<uint32_t>(ident);
        m_hpiCoilNames.erase(key);
        const auto name = coilNames.find(ident);
        const bool named = name != coilNames.end();
        if (named) m_hpiCoilNames[key] = name->second;
        // hpiin first, then hpiout; an empty name clears the display name.
        for (const auto& [streamType, prefix] :
             {std::pair{StreamTypeHpiIn, "hpiin_"}, std::pair{StreamTypeHpiOut, "hpiout_"}}) {
            uint32_t streamId = 0;
            if (GetStreamIdFromIdentNumAndType(ident, streamType, streamId)) {
                UpdateAlternateChannelName(streamId, named ? prefix + name->second : std::string());
            }
        }
    }
}

bool SorvaneSystemImpl::ReadyForHpiScan()
{
    // Ready needs at least one coil whose ident names an HPI socket: coils that name none have no
    // channel that could ever deliver data.
    bool anyCoilResolved = false;
    for (const auto& [ident, name] : m_hpiCoilNames) {
        int hpiNum = 0;
        if (!HpiIdentToHpiNum(hpiNum, static_cast<int>(ident))) continue;
        anyCoilResolved = true;
        const auto chassis = static_cast<uint32_t>(hpiNum - 1) / kHpiChannelsPerChassis;
        const auto socket = static_cast<uint32_t>(hpiNum - 1) % kHpiChannelsPerChassis;
        for (int streamType : {StreamTypeHpiOut, StreamTypeHpiIn}) {
            const uint32_t id = chassis | static_cast<uint32_t>(streamType) << 8 | socket << 16;
            const auto channel = m_activeChannels.find(id);
            if (channel == m_activeChannels.end() || !channel->second.valid) return false;
        }
    }
    return anyCoilResolved;
}

void SorvaneSystemImpl::CheckHpiReady()
{
    if (!m_hpiScanPrepared || !ReadyForHpiScan()) return;
    m_hpiScanPrepared = false;
    logger.info("All HPI channels detected");
    Notify("callbackHpiScanReady", [](CallbackHandler& handler) { handler.callbackHpiScanReady(); });
}

void SorvaneSystemImpl::PrepareForHpiScan(const std::vector<HpiPositionStruct>& positions)
{
    // A fit runs on the connection thread with m_systemMutex held: end it before waiting for the
    // lock. This also collects a fit child that has already ended.
    m_hpiProcessor.WaitOnPid();
    std::lock_guard lock(m_systemMutex);
    m_hpiIdents.clear();
    for (const auto& [ident, name] : m_hpiCoilNames) m_hpiIdents.push_back(static_cast<int>(ident));
    if (m_hpiIdents.empty()) {
        logger.warn("PrepareForHpiScan: no HPI coil is named; call UpdateHpiPosition first");
        return;
    }
    const std::vector<int> idents = m_hpiIdents;
    ConfigureStreams(true, StreamTypeHpiOut, idents, false);
    ConfigureStreams(true, StreamTypeHpiIn, idents, false);
    m_hpiPositions = positions;
    m_hpiScanPrepared = true;
    CheckHpiReady();
}

void SorvaneSystemImpl::BeginHpiScan(const std::vector<HpiConfigStruct>& configs, const RecordingParams& params,
                                     const std::map<int, SensorPositionInfo>& positions)
{
    std::lock_guard lock(m_systemMutex);
    // Coil after coil: every enabled setting for the first coil, then for the next.
    std::vector<AnalogSequenceConfig> steps;
    for (const auto& [ident, name] : m_hpiCoilNames) {
        int chassis = 0;
        int socket = 0;
        if (!TypeNumToChassisAccessorySocket(SlotType::Hpi, static_cast<int>(ident), chassis, socket)) {
            continue;
        }
        for (const HpiConfigStruct& setting : configs) {
            if (!setting.enabled) continue;
            AnalogSequenceConfig step;
            step.runtimeInMs = static_cast<uint32_t>(setting.durationMs);
            step.channelId = static_cast<uint32_t>(chassis) * kHpiChannelsPerChassis + static_cast<uint32_t>(socket);
            step.wavegen = HpiDrive(setting);
            step.wavegenMask = kHpiGeneratorMask;
            step.kind = kHpiStepKind;
            steps.push_back(step);
        }
    }

    if (!StartRecording(params, positions)) {
        // StartRecording has logged why. The application hears of it as a failed scan rather
        // than waiting for a completion that would never come.
        const std::string errorText = "HPI scan not started: its recording could not start";
        logger.error("{} in {}", errorText, params.outputDir);
        Notify("callbackHpiScanComplete",
               [&](CallbackHandler& handler) { handler.callbackHpiScanComplete(std::string(), false, errorText); });
        return;
    }
    m_recorderOwner = RecordingOwner::HpiScan;
    m_scanRecordingEnded.erase(RecordingOwner::HpiScan);

    logger.info("Begin HPI scan");
    m_hpiSequencePending = true;
    // A chassis that never completes the sequence must not leave the scan, and its recording,
    // running for ever: it ends as a failure once its steps had time to run, plus a margin.
    uint64_t sequenceMs = 0;
    for (const AnalogSequenceConfig& step : steps) sequenceMs += step.runtimeInMs;
    m_hpiSequenceDeadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(sequenceMs) + m_hpiSequenceMargin;
    QueueCmd(CmdGen::GenAnalogSequence(steps, m_hpiSequenceSeq));
}

void SorvaneSystemImpl::CheckHpiSequenceDeadline()
{
    if (!m_hpiSequencePending || std::chrono::steady_clock::now() < m_hpiSequenceDeadline) return;
    const std::string failure = "HPI scan ended: the chassis did not complete its analog sequence in time";
    logger.error("{} (sequence {})", failure, m_hpiSequenceSeq);
    CompleteHpiScan(failure);
}

void SorvaneSystemImpl::CompleteHpiScan(const std::string& failure)
{
    m_hpiSequencePending = false;
    const std::string file = EndScanRecording(RecordingOwner::HpiScan);
    if (!m_hpiIdents.empty()) {
        const std::vector<int> idents = m_hpiIdents;
        ConfigureStreams(false, StreamTypeHpiOut, idents, false);
        ConfigureStreams(false, StreamTypeHpiIn, idents, false);
    }
    std::string errorText = failure;
    // A sequence that did not complete drove the coils partly, if at all: nothing to fit.
    const bool success = failure.empty() && ProcessHpiRecording(file, errorText);
    Notify("callbackHpiScanComplete",
           [&](CallbackHandler& handler) { handler.callbackHpiScanComplete(file, success, errorText); });
    logger.info("HPI scan complete to file {}", file);
}

void SorvaneSystemImpl::ClearHpiResults()
{
    std::lock_guard lock(m_systemMutex);
    m_hpiProcessor.ClearResults();
}

// Runs the HPI fit on the recording; blocks, on the connection thread, until the script ends or
// Disconnect ends it.
bool SorvaneSystemImpl::ProcessHpiRecording(std::string recordingFile, std::string& errorText)
{
    if (m_stoppingConnection) {
        // The connection is being stopped and its thread joined: a fit started now would hold
        // that thread for as long as the script runs.
        errorText = "HPI fit skipped: the system is disconnecting";
        logger.warn("HPI fit of {} skipped: the system is disconnecting", recordingFile);
        return false;
    }
    if (!m_hpiProcessor.Process(recordingFile, errorText)) return false;
    if (!m_hpiProcessor.IsValid()) {
        errorText = "HPI fit did not report the coils Nasion, LPA and RPA";
        logger.error("HPI fit of {}: {}", recordingFile, errorText);
        return false;
    }
    return true;
}

}  // namespace Sorvane
