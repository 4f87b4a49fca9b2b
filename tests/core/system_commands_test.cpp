// Sensor, stream and chassis commands of the system object, sent over a real TLS connection to a
// silent simulated chassis and decoded back from what the chassis received. A command that must not
// be sent is checked with a marker command queued right after the operation: the link keeps the
// order, so the next command the chassis sees must be the marker.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "sim/chassis_behaviour.h"
#include "sim/chassis_simulator.h"
#include "sim/test_certificates.h"
#include "sorvane/core/sorvane_system_impl.h"
#include "sorvane/link/tls_trust.h"
#include "sorvane/proto/sorvane-protocol.pb.h"

namespace {

using Sorvane::SensorAxisMode;
using Sorvane::SensorFieldCompensationMode;
using Sorvane::SensorStatus;
using Sorvane::SlotStatus;
using Sorvane::SlotType;
using Sorvane::SorvaneSystemImpl;
using Sorvane::WaveGenConfig;

// The marker queued after an operation that must send nothing.
const char* const kMarker = "wavegen_reset_message { }";

// A chassis that accepts the links and says nothing: the system's model is the test's alone.
class SilentChassis : public SorvaneSim::ChassisBehaviour {};

// One sensor record: sensor number, status and field-compensation mode.
struct SensorEntry {
    int number;
    SensorStatus status;
    int32_t mode;
};

// Two chassis: sensor cards in slots 1 and 3 of chassis 0 (sensor numbers 1-4 and 5-8 on sockets
// 0-3 and 8-11) and in slot 2 of chassis 1 (numbers 9-12 on sockets 4-7); an analog output card
// and an HPI card in slot 1 of chassis 1 (ident numbers 1-4 and 1-6, sockets from 0).
void BuildModel(SorvaneSystemImpl& system)
{
    struct SlotEntry {
        uint32_t chassis;
        uint32_t slot;
        SlotType type;
    };
    const SlotEntry slots[] = {
        {0, 1, SlotType::SensorCard}, {0, 3, SlotType::SensorCard}, {1, 1, SlotType::AnalogOutput},
        {1, 1, SlotType::Hpi},        {1, 2, SlotType::SensorCard},
    };
    system.AddChassis(2);
    const uint32_t ptc[3] = {1, 2, 3};
    system.ConfigChassis(0, 0x1234500, "1.0", ptc, 0);
    system.ConfigChassis(1, 0x1234501, "1.0", ptc, 0);
    for (const SlotEntry& entry : slots) {
        system.ConfigSlot(entry.chassis, entry.slot, entry.type, SlotStatus::Ok, 0, 0, 0);
    }
}

void AddSensors(SorvaneSystemImpl& system, const std::vector<SensorEntry>& sensors)
{
    for (const SensorEntry& sensor : sensors) {
        uint32_t sensorId = 0;
        ASSERT_TRUE(system.SensorNumToSensorId(sensorId, sensor.number));
        ASSERT_TRUE(system.AddSensor(sensorId, 0x100 + static_cast<uint64_t>(sensor.number)));
        system.UpdateSensorStatus(sensorId, sensor.status);
        system.UpdateSensorMode(sensorId, static_cast<SensorFieldCompensationMode>(sensor.mode));
    }
}

// One operation on a fresh system: the command the chassis must receive ("" for none) and the
// records of warning level or above that it must log, in order.
struct CommandCase {
    std::string name;
    bool triAxis;
    std::vector<SensorEntry> sensors;
    std::function<void(SorvaneSystemImpl&)> operation;
    std::string command;
    std::vector<std::string> logs;
};

class SystemCommandsTest : public ::testing::Test {
protected:
    // Starts a silent chassis on a loopback address of this test's own: the status port is fixed,
    // so tests running in parallel must not share an address.
    void StartChassis(int addressIndex)
    {
        const SorvaneSim::TestCertificates& certificates = SorvaneSim::TestCertificates::Shared();
        ASSERT_FALSE(certificates.caCertPem.empty());
        SorvaneSim::SimulatorConfig config;
        config.address = "127.0.31." + std::to_string(addressIndex);
        config.serverCertPem = certificates.serverCertPem;
        config.serverKeyPem = certificates.serverKeyPem;
        config.streamData = false;
        host = config.address;
        simulator = std::make_unique<SorvaneSim::ChassisSimulator>(config, std::make_unique<SilentChassis>());
        ASSERT_TRUE(simulator->Start());
        Sorvane::SetPinnedCaCertificate(certificates.caCertPem);
    }

    // A new system object connected to the chassis (replacing the one before), with the model of
    // BuildModel, tri-axis operation as given and the sensors listed.
    SorvaneSystemImpl& NewSystem(bool triAxis, const std::vector<SensorEntry>& sensors)
    {
        system.reset();
        system = std::make_unique<SorvaneSystemImpl>(host);
        EXPECT_TRUE(system->Connect());
        BuildModel(*system);
        system->AllowTriAxis(triAxis);
        AddSensors(*system, sensors);
        return *system;
    }

    // The next command the chassis received, its sequence number left out; "" after a time-out.
    std::string NextCommand()
    {
        const size_t index = received++;
        const bool arrived = simulator->WaitUntil(
            [index](const SorvaneSim::SimulatorObservations& seen) { return seen.messages.size() > index; });
        if (!arrived) return "";
        Sorvane::ProtocolPacket packet;
        EXPECT_TRUE(packet.ParseFromString(simulator->Observations().messages[index]));
        EXPECT_TRUE(packet.has_cmd_message());
        lastSeq = packet.cmd_message().seq_num();
        Sorvane::CmdPacket command = packet.cmd_message();
        command.clear_seq_num();
        return command.ShortDebugString();
    }

    // What the last operation sent: its command, or "" when the marker came next.
    std::string SentByLastOperation()
    {
        system->WavegenReset();
        const std::string command = NextCommand();
        if (command == kMarker) return "";
        EXPECT_EQ(NextCommand(), kMarker) << "after " << command;
        return command;
    }

    // Runs each case on a fresh system object connected to the same chassis.
    void Run(const std::vector<CommandCase>& cases);

    void TearDown() override
    {
        system.reset();
        if (simulator) simulator->Stop();
    }

    std::string host;
    std::unique_ptr<SorvaneSim::ChassisSimulator> simulator;
    std::unique_ptr<SorvaneSystemImpl> system;
    size_t received = 0;
    uint32_t lastSeq = 0;
};

// Sensor ids as the wire lists them: chassis << 16 | card position << 8 | sensor on the card.
std::string Ids(const std::vector<uint32_t>& ids)
{
    std::string text;
    for (uint32_t id : ids) text += "sensor_id { sensor_id: " + std::to_string(id) + " } ";
    return text;
}

std::string SensorCommand(const std::vector<uint32_t>& ids, const std::string& action)
{
    return "sensor_message { " + Ids(ids) + action + " }";
}

std::string ModeCommand(const std::vector<uint32_t>& ids, int mode)
{
    return SensorCommand(ids, "set_mode_message { mode_val: " + std::to_string(mode) + " }");
}

const std::vector<SensorEntry> kMixedSensors = {
    {1, SensorStatus::Ready, 0},   {2, SensorStatus::FieldCompensating, 0},
    {3, SensorStatus::Started, 0}, {5, SensorStatus::Error, 0},
    {9, SensorStatus::Ready, 0},
};

std::vector<SensorEntry> WithModes(const std::vector<int32_t>& modes)
{
    std::vector<SensorEntry> sensors;
    for (size_t i = 0; i < modes.size(); ++i) {
        sensors.push_back({static_cast<int>(i) + 1, SensorStatus::Ready, modes[i]});
    }
    return sensors;
}

void SystemCommandsTest::Run(const std::vector<CommandCase>& cases)
{
    for (const CommandCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        SorvaneSystemImpl& fresh = NewSystem(testCase.triAxis, testCase.sensors);
        std::vector<std::string> logs;
        {
            SorvaneTest::LogCapture capture;
            testCase.operation(fresh);
            logs = capture.Texts(spdlog::level::warn);
        }
        EXPECT_EQ(SentByLastOperation(), testCase.command);
        EXPECT_EQ(logs, testCase.logs);
    }
}

std::vector<CommandCase> SensorCases()
{
    using S = SorvaneSystemImpl;
    return {
        // Sensor 9 is chassis 1, card position 1 (socket 4), sensor 0: id 0x10100.
        {"initialize ready and started sensors",
         false,
         kMixedSensors,
         [](S& s) {
             EXPECT_TRUE(s.InitializeSensors({1, 3, 9}));
         },
         SensorCommand({0x000, 0x002, 0x10100}, "initialize_message { }"),
         {}},
        {"initialize skips the sensors it cannot initialise",
         false,
         kMixedSensors,
         [](S& s) {
             EXPECT_TRUE(s.InitializeSensors({1, 2, 13, 4, 5}));
         },
         SensorCommand({0x000}, "initialize_message { }"),
         {"Sensor num 2 id 0x000001 not in valid initialization state", "Unable to convert sensor num 13 to id",
          "Unable to find sensor num 4 id 0x000003", "Sensor num 5 id 0x000200 not in valid initialization state"}},
        {"initialize without a sensor that can be initialised",
         false,
         kMixedSensors,
         [](S& s) {
             EXPECT_FALSE(s.InitializeSensors({2, 0, -1}));
         },
         "",
         {"Sensor num 2 id 0x000001 not in valid initialization state", "Unable to convert sensor num 0 to id",
          "Unable to convert sensor num -1 to id", "Initialization has no sensors"}},
        {"initialize an empty list",
         false,
         kMixedSensors,
         [](S& s) { EXPECT_FALSE(s.InitializeSensors({})); },
         "",
         {"Initialization has no sensors"}},
        {"restart keeps order and repetitions",
         false,
         {},
         [](S& s) {
             s.RestartSensors({12, 5, 99, 5});
         },
         SensorCommand({0x10103, 0x200, 0x200}, "restart_message { }"),
         {"Failed SensorNumToSensorId 99"}},
        {"restart with no convertible number still sends",
         false,
         {},
         [](S& s) {
             s.RestartSensors({0, 13});
         },
         SensorCommand({}, "restart_message { }"),
         {"Failed SensorNumToSensorId 0", "Failed SensorNumToSensorId 13"}},
        {"stop",
         false,
         {},
         [](S& s) {
             s.StopSensors({8, 1});
         },
         SensorCommand({0x203, 0x000}, "stop_message { }"),
         {}},
        {"sensor mode without tri-axis operation",
         false,
         WithModes({3}),
         [](S& s) { s.ConfigureSensorMode(SensorFieldCompensationMode{9}, {1}); },
         "",
         {}},
        {"sensor mode passes the mode unchanged",
         true,
         WithModes({3}),
         [](S& s) {
             s.ConfigureSensorMode(SensorFieldCompensationMode{9}, {1, 14});
         },
         ModeCommand({0x000}, 9),
         {"Failed SensorNumToSensorId 14"}},
    };
}

std::vector<CommandCase> AxisModeCases()
{
    using S = SorvaneSystemImpl;
    auto axis = [](SensorAxisMode mode, std::vector<int> numbers) {
        return [mode, numbers](S& s) { s.ConfigureSensorAxisMode(mode, numbers); };
    };
    const char* mismatch = "ConfigureSensorAxisMode sensor modes don't match";
    return {
        // The family comes from every known sensor, also the ones not listed.
        {"tri axis, family 3-6, zero modes before the first ignored",
         true,
         WithModes({0, 4, 4}),
         axis(SensorAxisMode::Tri, {1}),
         ModeCommand({0x000}, 6),
         {}},
        {"tri axis, family 8-11",
         true,
         WithModes({9, 9}),
         axis(SensorAxisMode::Tri, {2}),
         ModeCommand({0x001}, 11),
         {}},
        {"single axis, family 8-11",
         true,
         WithModes({11}),
         axis(SensorAxisMode::Single, {1}),
         ModeCommand({0x000}, 8),
         {}},
        {"dual axis, family 3-6",
         true,
         WithModes({6, 6}),
         axis(SensorAxisMode::Dual, {1, 2}),
         ModeCommand({0x000, 0x001}, 5),
         {}},
        {"a zero mode after the first non-zero one",
         true,
         WithModes({4, 0}),
         axis(SensorAxisMode::Tri, {1}),
         "",
         {mismatch}},
        {"modes of both families", true, WithModes({4, 9}), axis(SensorAxisMode::Tri, {1}), "", {mismatch}},
        {"no sensor known", true, {}, axis(SensorAxisMode::Tri, {1}), "", {}},
        {"every sensor at mode 0", true, WithModes({0, 0}), axis(SensorAxisMode::Tri, {1}), "", {}},
        {"axis mode None", true, WithModes({4}), axis(SensorAxisMode::None, {1}), "", {}},
        {"axis mode above Tri", true, WithModes({4}), axis(SensorAxisMode{4}, {1}), "", {}},
        {"without tri-axis operation", false, WithModes({4}), axis(SensorAxisMode::Tri, {1}), "", {}},
    };
}

std::vector<CommandCase> StreamCases()
{
    using S = SorvaneSystemImpl;
    auto streams = [](bool enable, int type, std::vector<int> idents, bool exclusive) {
        return [=](S& s) { s.ConfigureStreams(enable, type, idents, exclusive); };
    };
    // The wire counts channels from 0: device channel chassis << 24 | index (1-based) travels as
    // that value minus one.
    return {
        {"carriers, 13 per chassis",
         false,
         {},
         streams(true, 135, {14, 1, 13}, false),
         "streamctrl_message { stream: 135 chan: 16777216 chan: 0 chan: 12 enable: true }",
         {}},
        {"software streams, 64 per chassis",
         false,
         {},
         streams(false, 196, {65, 1}, true),
         "streamctrl_message { stream: 196 chan: 16777216 chan: 0 enable: false exclusive: true }",
         {}},
        // Sensor 9 sits on socket 4 of chassis 1: index 5.
        {"sensor streams by the sensor-card table",
         false,
         {},
         streams(true, 26, {9, 99, 1}, false),
         "streamctrl_message { stream: 26 chan: 16777220 chan: 0 enable: true }",
         {"Unable to get position for chan 99 type 26"}},
        {"HPI streams by the HPI table",
         false,
         {},
         streams(true, 141, {2}, false),
         "streamctrl_message { stream: 141 chan: 16777217 enable: true }",
         {}},
        {"no ident number with a position",
         false,
         {},
         streams(true, 134, {1, 2}, false),
         "",
         {"Unable to get position for chan 1 type 134", "Unable to get position for chan 2 type 134"}},
        {"ident numbers below 1 of chassis streams",
         false,
         {},
         streams(true, 135, {0, -13}, false),
         "",
         {"Unable to get position for chan 0 type 135", "Unable to get position for chan -13 type 135"}},
        {"an empty ident list", false, {}, streams(true, 26, {}, false), "", {}},
        {"multiplexer",
         false,
         {},
         [](S& s) { s.ConfigureStreamMux(131, 7); },
         "streamctrl_message { stream: 131 enable: true mux: 7 }",
         {}},
        {"rate",
         false,
         {},
         [](S& s) { s.ConfigureStreamRate(26, 2500.5); },
         "streamctrl_message { stream: 26 rate: 2500.5 }",
         {}},
    };
}

std::vector<CommandCase> ChassisCases()
{
    using S = SorvaneSystemImpl;
    WaveGenConfig sine;
    sine.id = 2;
    sine.hasShapeVal = true;
    sine.shapeVal = 4;
    sine.hasFrequency = true;
    sine.frequency = 33.5;
    return {
        {"reboot", false, {}, [](S& s) { s.PerformReboot(false); }, "reboot_message { }", {}},
        {"power off", false, {}, [](S& s) { s.PerformReboot(true); }, "reboot_message { poweroff: true }", {}},
        {"system name",
         false,
         {},
         [](S& s) { s.SetSystemName("lab \"B\" 3"); },
         "system_config_message { system_name: \"lab \\\"B\\\" 3\" }",
         {}},
        {"privilege restore", false, {}, [](S& s) { s.PrivilegeRestore(); }, "privilege_message { restore: true }", {}},
        {"true field", false, {}, [](S& s) { s.SetTrueField(true); }, "truefield_message { enable: true }", {}},
        {"waveform generator",
         false,
         {},
         [sine](S& s) { s.ConfigureWavegen(sine); },
         "wavegen_config_message { id: 1 frequency: 33.5 shape_val: 4 }",
         {}},
        {"revoke certificates", false, {}, [](S& s) { s.RevokeCertificates(); }, "revoke_certificates_message { }", {}},
        // Socket 2 of chassis 1: 1 × 64 + 2 and 1 × 96 + 2.
        {"analog output generator",
         false,
         {},
         [](S& s) { s.ConfigureAoutWavegen(3, 0x5); },
         "aout_channel_control_message { aout_id: 66 wavegen_mask: 5 }",
         {}},
        {"HPI generator",
         false,
         {},
         [](S& s) { s.ConfigureHpiWavegen(3, 0xFFFFFFFFu); },
         "hpi_channel_control_message { hpi_id: 98 wavegen_mask: 4294967295 }",
         {}},
        {"analog output generator without a socket", false, {}, [](S& s) { s.ConfigureAoutWavegen(5, 1); }, "", {}},
        {"HPI generator without a socket", false, {}, [](S& s) { s.ConfigureHpiWavegen(0, 1); }, "", {}},
    };
}

TEST_F(SystemCommandsTest, SensorCommands)
{
    StartChassis(1);
    Run(SensorCases());
}

TEST_F(SystemCommandsTest, AxisModes)
{
    StartChassis(2);
    Run(AxisModeCases());
}

TEST_F(SystemCommandsTest, StreamControl)
{
    StartChassis(3);
    Run(StreamCases());
}

TEST_F(SystemCommandsTest, ChassisCommands)
{
    StartChassis(4);
    Run(ChassisCases());
}

TEST_F(SystemCommandsTest, SyncClockSendsWholeSecondsTruncated)
{
    StartChassis(5);
    SorvaneSystemImpl& system = NewSystem(false, {});
    const auto secondsNow = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const long long before = secondsNow();
    system.SyncClock();
    const long long after = secondsNow();
    const std::string command = NextCommand();
    const std::string prefix = "set_time_message { sec_since_epoch: ";
    ASSERT_EQ(command.rfind(prefix, 0), 0u) << command;
    const long long sent = std::stoll(command.substr(prefix.size()));
    // Rounding would send after + 1 in the second half of a second now and then; truncation never.
    EXPECT_GE(sent, before);
    EXPECT_LE(sent, after);
}

TEST_F(SystemCommandsTest, AnalogSequenceSendsItsSteps)
{
    StartChassis(6);
    SorvaneSystemImpl& system = NewSystem(false, {});
    Sorvane::AnalogSequenceConfig step;
    step.runtimeInMs = 250;
    step.channelId = 4;
    step.wavegenMask = 3;
    step.kind = 2;
    Sorvane::AnalogSequenceConfig skipped;
    skipped.kind = 0;
    system.ConfigureAnalogSequence({step, skipped});
    const std::string command = NextCommand();
    // The step of kind 0 is left out; kind 2 drives an HPI channel.
    EXPECT_EQ(command, "analog_sequencer_message { sequences { runtime_in_ms: 250 wavegen_config { id: "
                       "4294967295 } hpi_channel_control { hpi_id: 4 wavegen_mask: 3 } } }");
}

TEST_F(SystemCommandsTest, CommandsNumberedInOrderFromOneCounter)
{
    StartChassis(7);
    SorvaneSystemImpl& system = NewSystem(false, {});
    system.PrivilegeRestore();
    system.RevokeCertificates();
    NextCommand();
    const uint32_t first = lastSeq;
    NextCommand();
    EXPECT_EQ(lastSeq, first + 1);
}

TEST(SystemCommandsWithoutConnection, CommandIsDroppedWithARecord)
{
    SorvaneSystemImpl system("127.0.31.200");
    BuildModel(system);
    AddSensors(system, {{1, SensorStatus::Ready, 0}});
    SorvaneTest::LogCapture capture;
    // The command is built and handed on; only the road ends here.
    EXPECT_TRUE(system.InitializeSensors({1}));
    const std::vector<std::string> errors = capture.Texts(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("127.0.31.200 is not connected"), std::string::npos) << errors[0];
}

}  // namespace
