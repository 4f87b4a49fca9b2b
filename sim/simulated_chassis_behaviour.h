#pragma once
// A whole simulated system behind one status link and one data link: 1 to 4 chassis with sensor
// cards, an analog input card, a digital input card and optionally a helmet driver. It reports
// that system in status packets, announces its channels, answers every command with a
// CmdResponse carrying the command's sequence number, walks sensors through their states on
// initialise, restart and stop, applies stream enable/disable and rate commands, and streams the
// SyntheticSignal of every enabled channel.
//
// Everything the chassis does is decided here, so that tests can script deviations on the
// simulator's event loop (ChassisSimulator::Run): drop samples, jump the clock, remove a sensor,
// set a sensor's state. Disconnecting is the simulator's CloseLinks.
//
// Layout, in the order the chassis lists its slots: chassis c holds ceil(sensors / 4) sensor
// cards from slot 1 on, sensor k of the chassis in socket k (sensor id c << 16 | (k / 4) << 8 |
// k % 4). The analog input card (ain, 4 channels), the digital input card (din, 1 channel) and
// the helmet driver and the HPI card take, in that order, the next free slot of the first chassis that has one
// (from chassis cardChassis on, wrapping round; chassis 0 by default); with 64 sensors in every chassis there is
// none, and those cards are left out.
//
// Sensors start in state Started (3). Initialise takes Started or Ready sensors through
// FieldCompensating (4) to Ready (5), or to Error (6) with an error message for an evenly spread
// share of the sensors; restart takes any sensor through Starting (2) to Started; stop turns it
// Off (1). Each step is a status packet of its own, sent at once. A sensor's field streams flow
// whatever its state: the chassis streams what it is told to stream.
//
// Sensors report their filter disabled, so that the library passes their raw values on
// unfiltered and every delivered value equals SyntheticSignal times the calibration; with
// sensorFilters they report it enabled, as a real chassis does, and the library filters them.
//
// Helmet scan: a prepare command for the helmet's slot brings up the coil driver's five streams
// (coilnum, coilcurrent, nco sin, cos and dcampmod); a begin command lists the slot as scanning in
// every status packet for helmetScanMsPerCoil per prepared coil, after which the slot leaves the
// status and the coil streams go. HPI card: its hpiin and hpiout streams flow once enabled. An
// analog sequence is answered at once with a progress response and completed once its steps' run
// times have passed on the chassis clock.
//
// A rate command applies to all streams (the library runs one sample rate for all channels):
// the chassis announces every channel removed, then added again with the new rate. Rates from
// 1000 to 5000 Hz are accepted; others are answered with status 1 (failure) and change nothing.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/chassis_behaviour.h"
#include "sim/data_packet_builder.h"
#include "sim/synthetic_signal.h"

namespace Sorvane {
class CmdPacket;
class StatusPacket;
}  // namespace Sorvane

namespace SorvaneSim {

struct SimulatedSystem {
    int chassisCount = 1;            // 1 to 4
    int sensorsPerChassis = 16;      // 0 to 64
    int axes = 3;                    // 1: bz only (bz-cross mode only); 3: bz, by and bx
    double sampleRateHz = 1000;      // 1000 to 5000
    bool analogInput = true;         // an analog input card with 4 channels
    bool digitalInput = true;        // a digital input card with 1 channel
    bool helmetDriver = false;       // a helmet driver with a helmet attached
    std::string helmetType = "sim";  // the attached helmet as the chassis reports it
    float helmetVersion = 2.0f;
    int helmetScanMsPerCoil = 20;  // a helmet scan drives each coil this long, in chassis time
    bool hpiCard = false;          // an HPI card (6 sockets) after the helmet driver
    bool sequencesHang = false;    // analog sequences get their progress response only, never completed
    double errorShare = 0;         // share of the sensors that an initialisation leaves in error
    bool noise = true;             // SyntheticSignal's noise
    bool sensorFilters = false;    // sensors report their filters enabled (values no longer raw)
    int cardChassis = 0;           // the chassis whose free slots the auxiliary cards take first
    uint64_t seed = 1;             // and its seed
};

class SimulatedChassisBehaviour : public ChassisBehaviour {
public:
    static constexpr uint32_t kSensorErrorCode = 0x00000101;  // reported for a failed initialisation

    struct SensorState {
        int chassis = 0;
        int socket = 0;
        uint64_t serial = 0;
        uint32_t status = 3;  // SensorConfig.SensorStatusType
        uint32_t mode = 0;    // SensorFieldCompensationMode
        bool failsInitialisation = false;
    };

    // `system` is clamped to the ranges above.
    explicit SimulatedChassisBehaviour(SimulatedSystem system);

    // Fixed at construction, so safe to call from any thread.
    const SimulatedSystem& System() const { return m_system; }
    const SyntheticSignal& Signal() const { return m_signal; }
    // Sensor ids of the system in ascending order, and the library's sensor number of each
    // (1-based, four numbers per sensor card in the order the cards are listed).
    const std::vector<uint32_t>& SensorIds() const { return m_sensorIds; }
    int SensorNumber(uint32_t sensorId) const;
    // Stream ids of the channels announced at connection, ascending.
    const std::vector<uint32_t>& InitialStreamIds() const { return m_initialStreams; }
    // Ticks of 125 kHz between two samples at `rateHz`, as chassis and library both count them.
    static uint64_t TicksPerSample(double rateHz);

    // ChassisBehaviour, on the simulator's event loop.
    void OnClientConnected(ChassisOutbox& outbox) override;
    void OnStatusMessage(const std::string& payload, ChassisOutbox& outbox) override;
    void OnSample(uint64_t timestamp, ChassisOutbox& outbox) override;

    // Scripted deviations, on the simulator's event loop (ChassisSimulator::Run).
    // The next `count` samples are not sent; the clock runs on, so the client sees a gap.
    void DropSamples(int count) { m_samplesToDrop += count; }
    // Every later timestamp is `ticks` later than the clock's.
    void JumpTimestamp(uint64_t ticks) { m_timestampOffset += ticks; }
    // The chassis sends no data packets while muted; its links stay up and it answers as before.
    void MuteChassis(int chassis, bool muted);
    // The sensor leaves the system: reported removed, its channels removed and no longer sent.
    bool RemoveSensor(uint32_t sensorId, ChassisOutbox& outbox);
    // Reports `status` for the sensor (with the error code when it is 6).
    bool SetSensorStatus(uint32_t sensorId, uint32_t status, ChassisOutbox& outbox);
    // The sensor states as the chassis holds them now.
    const std::map<uint32_t, SensorState>& Sensors() const { return m_sensors; }
    double SampleRateHz() const { return m_rateHz; }

    // ---- Service operations (sim/simulated_chassis_service.cpp) ----
    // Updates answer with two progress responses and then their completion: a software update
    // fails for an empty location and otherwise awaits its commit, which every status packet
    // reports until the commit command; a firmware update fails unless every slot number
    // (chassis index × 16 + slot) holds a card. Diagnostics are written into the upload directory
    // and named in the completion; the remove command deletes the named files from it; the
    // install command succeeds when the parameter file is there. Set both before the simulator
    // starts, or on its event loop (ChassisSimulator::Run).
    struct DiagnosticsFile {
        std::string name;
        std::string content;
    };
    // The directory the chassis' SSH server serves as "/upload/"; empty: the chassis has none.
    void SetUploadDirectory(std::string directory);
    // The files a diagnostics collection produces, in the order the response names them. A name
    // that is not a single plain component is named but never written.
    void SetDiagnosticsFiles(std::vector<DiagnosticsFile> files);

private:
    // Per chassis: the slots it lists and which sockets stream what.
    struct ChassisState {
        std::vector<std::pair<uint32_t, uint32_t>> slots;  // (slot number, wire slot type)
        uint64_t sensorSockets = 0;
        uint64_t fieldEnabled[3] = {0, 0, 0};  // bz, by, bx
        uint64_t ainSockets = 0;
        uint64_t ainEnabled = 0;
        uint16_t dinSockets = 0;
        uint16_t dinEnabled = 0;
        uint32_t helmetSlot = 0;   // 0: none
        bool coilStreams = false;  // the helmet driver streams its coil drive (prepared scan)
        uint64_t hpiSockets = 0;
        uint64_t hpiInEnabled = 0;
        uint64_t hpiOutEnabled = 0;
    };

    void HandleCommand(const Sorvane::CmdPacket& command, ChassisOutbox& outbox);
    bool HandleSensorCommand(const Sorvane::CmdPacket& command, ChassisOutbox& outbox);
    bool HandleStreamControl(const Sorvane::CmdPacket& command, ChassisOutbox& outbox);
    void SendResponse(uint32_t seq, bool success, ChassisOutbox& outbox);
    void SendSensorStates(const std::vector<uint32_t>& sensorIds, ChassisOutbox& outbox);
    void AddSensorEntry(Sorvane::StatusPacket& status, const SensorState& sensor) const;
    void AddChassisConfig(Sorvane::StatusPacket& status) const;
    void AddActiveChannels(Sorvane::StatusPacket& status) const;
    std::vector<uint32_t> EnabledStreams() const;
    // Sends one status packet, with the update awaiting its commit (AddUpdateStatus) and the
    // helmet-scan status while a scan runs.
    void Send(const Sorvane::StatusPacket& status, ChassisOutbox& outbox) const;

    // Helmet scan, HPI card and analog sequences.
    static std::vector<uint32_t> CoilStreamIds(int chassis, uint32_t helmetSlot);
    void AddAccessoryStreams(std::vector<uint32_t>& streams) const;
    void AddAccessoryStatus(Sorvane::StatusPacket& status) const;
    // Announces the difference between `before` and the streams enabled now.
    void SendChannelChanges(const std::vector<uint32_t>& before, ChassisOutbox& outbox);
    void SendProgressResponse(uint32_t seq, ChassisOutbox& outbox);
    // True when the command is one of these accessories' and has been answered.
    bool HandleAccessoryCommand(const Sorvane::CmdPacket& command, ChassisOutbox& outbox);
    void HandleHelmetScan(const Sorvane::CmdPacket& command, ChassisOutbox& outbox);
    // Ends a scan and completes sequences whose time has come.
    void AdvanceAccessories(uint64_t timestamp, ChassisOutbox& outbox);
    // Adds the coil-driver and HPI records of one chassis to the packet being built.
    bool AddAccessoryRecords(int chassisIndex, uint64_t sampleTime);

    SimulatedSystem m_system;
    SyntheticSignal m_signal;
    std::vector<ChassisState> m_chassis;
    std::map<uint32_t, SensorState> m_sensors;
    std::map<uint32_t, int> m_sensorNumbers;
    std::vector<uint32_t> m_sensorIds;
    std::vector<uint32_t> m_initialStreams;
    double m_rateHz;

    // Helmet scan and analog sequences, timed on the chassis clock (ticks of 125 kHz).
    struct PendingSequence {
        uint32_t seq;
        uint64_t end;
    };
    uint64_t m_clock = 0;
    std::vector<uint32_t> m_scanCoils;
    bool m_scanning = false;
    uint32_t m_scanSlotNum = 0;
    uint64_t m_scanStart = 0;
    uint64_t m_scanEnd = 0;
    std::vector<PendingSequence> m_sequences;

    int m_samplesToDrop = 0;
    uint64_t m_timestampOffset = 0;
    uint32_t m_mutedChassis = 0;  // bit c: chassis c is muted
    DataPacketBuilder m_builder;
    std::vector<int32_t> m_values;
    std::vector<uint32_t> m_words;

    // ---- Service operations ----
    // True when the command was a service command and has been answered.
    bool HandleServiceCommand(const Sorvane::CmdPacket& command, ChassisOutbox& outbox);
    void AddUpdateStatus(Sorvane::StatusPacket& status) const;
    std::string m_uploadDirectory;
    std::vector<DiagnosticsFile> m_diagnosticsFiles;
    bool m_updateCommitPending = false;
};

}  // namespace SorvaneSim
