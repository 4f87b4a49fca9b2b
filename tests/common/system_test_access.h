/*
 * Lets tests read and set the internal state of a SorvaneSystemImpl, log its callbacks as text and
 * build a chassis model without a connection. A typical test configures chassis, marks a command
 * as pending under a chosen sequence number, passes in a response and then checks the pending
 * flags and the recorded lines. Some accessors take the system's own mutexes, while others hand
 * out references or plain reads with no lock, so with other threads running the caller has to
 * provide the exclusion for those.
 */
#pragma once
// Test-side view of a system object's state, and a handler that records the callbacks it gets.

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sorvane/core/sorvane_system_impl.h"

namespace Sorvane {

struct SorvaneSystemImplTestAccess {
    static std::map<uint32_t, SensorInfo>& Sensors(SorvaneSystemImpl& system) { return system.m_sensors; }
    // Looks the type up with operator[], so asking for a type that has no table creates an empty
    // one, and HasTable then answers true for it. Ask HasTable first where absence matters.
    static const std::vector<AccessorySocketPositionStruct>& Table(SorvaneSystemImpl& system, SlotType type)
    {
        return system.m_socketTables[type];
    }
    static bool HasTable(SorvaneSystemImpl& system, SlotType type) { return system.m_socketTables.count(type) != 0; }
    // The returned pointer shares ownership, so the model a test holds stays alive even if the
    // system switches to another one.
    static std::shared_ptr<SorvaneModel> LiveModel(SorvaneSystemImpl& system) { return system.m_model; }
    static SystemSettingsCache& Cache(SorvaneSystemImpl& system) { return system.m_settingsCache; }
    static void SetHostNames(SorvaneSystemImpl& system, std::string host, std::string name)
    {
        system.m_hostName = std::move(host);
        system.m_systemName = std::move(name);
    }
    // Flag and sequence number change under one lock, so a thread holding the system mutex never
    // sees the flag with an old number. No command is sent.
    static void PendUpdate(SorvaneSystemImpl& system, uint32_t seq)
    {
        std::lock_guard lock(system.m_systemMutex);
        system.m_updatePending = true;
        system.m_updateSeq = seq;
    }
    static void PendFirmwareUpdate(SorvaneSystemImpl& system, uint32_t seq)
    {
        std::lock_guard lock(system.m_systemMutex);
        system.m_firmwareUpdatePending = true;
        system.m_firmwareUpdateSeq = seq;
    }
    static void PendDiagnostics(SorvaneSystemImpl& system, uint32_t seq)
    {
        std::lock_guard lock(system.m_systemMutex);
        system.m_diagnosticsPending = true;
        system.m_diagnosticsSeq = seq;
    }
    static void PendHpiSequence(SorvaneSystemImpl& system, uint32_t seq)
    {
        std::lock_guard lock(system.m_systemMutex);
        system.m_hpiSequencePending = true;
        system.m_hpiSequenceSeq = seq;
        // An hour ahead, so that the deadline does not pass while a test is running.
        system.m_hpiSequenceDeadline = std::chrono::steady_clock::now() + std::chrono::hours(1);
    }
    static bool UpdatePending(SorvaneSystemImpl& system) { return system.m_updatePending; }
    static bool FirmwareUpdatePending(SorvaneSystemImpl& system) { return system.m_firmwareUpdatePending; }
    static bool DiagnosticsPending(SorvaneSystemImpl& system) { return system.m_diagnosticsPending; }
    static bool HpiSequencePending(SorvaneSystemImpl& system) { return system.m_hpiSequencePending; }
    static int32_t FitProcess(SorvaneSystemImpl& system) { return system.m_hpiProcessor.pid.load(); }
    // Returns a copy made under the helmet info's own mutex, which is separate from the system
    // mutex.
    static RecordingHelmetInfo HelmetInfo(SorvaneSystemImpl& system)
    {
        std::lock_guard lock(system.m_helmetInfoMutex);
        return system.m_recordingHelmetInfo;
    }
    // Holding this across several of the unlocked accessors gives a test one consistent view of
    // what the mutex guards.
    static ReentrantMutex& SystemMutex(SorvaneSystemImpl& system) { return system.m_systemMutex; }
    // Waits until the held recorder's writer has finished its file (true without a recorder): a
    // stopped recording's file stays open until then.
    static bool WaitForRecorderFinished(SorvaneSystemImpl& system)
    {
        std::shared_ptr<FifRecorder> recorder;
        {
            // The lock covers only the copy of the pointer. The wait below can last 60 seconds and
            // would otherwise block every user of m_recorderMutex; the copy keeps the recorder
            // alive meanwhile.
            std::lock_guard<std::mutex> lock(system.m_recorderMutex);
            recorder = system.m_recorder;
        }
        return !recorder || recorder->WaitUntilFinished(std::chrono::seconds(60));
    }
    static ActiveChannelInfo& Channel(SorvaneSystemImpl& system, uint32_t streamId)
    {
        // An unknown stream id throws std::out_of_range instead of adding an entry.
        return system.m_activeChannels.at(streamId);
    }
    static bool HelmetScanRequested(SorvaneSystemImpl& system)
    {
        std::lock_guard lock(system.m_systemMutex);
        return system.m_helmetScanRequested;
    }
    static void SetHpiSequenceMargin(SorvaneSystemImpl& system, std::chrono::milliseconds margin)
    {
        std::lock_guard lock(system.m_systemMutex);
        system.m_hpiSequenceMargin = margin;
    }
    static bool RecorderHeld(SorvaneSystemImpl& system)
    {
        std::lock_guard lock(system.m_recorderMutex);
        return system.m_recorder != nullptr;
    }
    // Runs the response handling on the calling thread, with the system mutex held for the whole
    // call.
    static void HandleResponse(SorvaneSystemImpl& system, uint32_t seq, bool complete, CommandResponseStatus status,
                               MessageParser& parser)
    {
        std::lock_guard lock(system.m_systemMutex);
        system.HandleCommandResponse(seq, complete, status, parser);
    }
};

// Records every callback as one line of text, in order.
class RecordingHandler : public CallbackHandler {
public:
    // Returns a copy, so a test can compare it while later callbacks append. The mutex is not
    // recursive: code already holding it must read `events` directly, as calling this would
    // deadlock.
    std::vector<std::string> Events()
    {
        std::lock_guard lock(mutex);
        return events;
    }

    std::mutex mutex;  // guards events for the callbacks of the connection thread
    std::vector<std::string> events;

    void callbackHelmetAdded(int slot, bool added) override
    {
        // The bool is written as a number: slot 3 added gives "helmetAdded 3 1".
        events.push_back("helmetAdded " + std::to_string(slot) + " " + std::to_string(added));
    }
    void callbackSensorStatusChanged(int number, SensorStatus status) override
    {
        // The status appears as its enum value, so renumbering SensorStatus changes the expected
        // text.
        events.push_back("status " + std::to_string(number) + " " + std::to_string(static_cast<int>(status)));
    }
    void callbackSensorRemoved(int number) override { events.push_back("removed " + std::to_string(number)); }
    void callbackSensorError(int number, uint32_t code) override
    {
        events.push_back("error " + std::to_string(number) + " " + std::to_string(code));
    }
    void callbackUpgradeComplete(bool success) override
    {
        events.push_back(std::string("upgrade ") + (success ? "true" : "false"));
    }
    void callbackDiagnosticsComplete(std::string archive) override { events.push_back("diagnostics " + archive); }
    void callbackHpiScanComplete(std::string file, bool success, std::string error) override
    {
        std::lock_guard lock(mutex);
        // An empty error still leaves the separator, so a successful scan of "a.fif" reads "hpi
        // a.fif true " with a trailing space.
        events.push_back("hpi " + file + " " + (success ? "true" : "false") + " " + error);
    }
    void callbackChassisDisconnected(ChassisDisconnectReason reason) override
    {
        std::lock_guard lock(mutex);
        events.push_back("disconnected " + std::to_string(static_cast<int>(reason)));
    }
};

// Slot list of one chassis: slot number and type.
struct SlotEntry {
    uint32_t slot;
    SlotType type;
};

// Builds the model of one chassis configuration the way the message parser does.
inline void ConfigureChassis(SorvaneSystemImpl& system, const std::vector<std::vector<SlotEntry>>& chassisSlots,
                             uint64_t firstSerial = 0x1234500)
{
    // The count is announced before any chassis is configured; the index in the outer list then
    // serves as the chassis number.
    system.AddChassis(static_cast<int>(chassisSlots.size()));
    for (size_t chassis = 0; chassis < chassisSlots.size(); ++chassis) {
        const uint32_t ptc[3] = {1, 2, 3};
        // Serials count up from the first: with the default, chassis 0 gets 0x1234500 and chassis
        // 1 gets 0x1234501. A chassis with an empty slot list is still configured, just without
        // slots.
        system.ConfigChassis(static_cast<int>(chassis), firstSerial + chassis, "1.0", ptc, 0);
        for (const SlotEntry& entry : chassisSlots[chassis]) {
            system.ConfigSlot(static_cast<uint32_t>(chassis), entry.slot, entry.type, SlotStatus::Ok, 0, 0, 0);
        }
    }
}

}  // namespace Sorvane
