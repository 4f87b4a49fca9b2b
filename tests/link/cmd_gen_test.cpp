// The command generator: every Gen operation parsed back field by field, golden bytes worked out
// by hand from the schema, and the process-wide sequence counter (start, wrap, threads).

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <fmt/format.h>

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "proto/wire_bytes.h"
#include "sorvane/base/sensor_mode.h"
#include "sorvane/link/cmd_gen.h"
#include "sorvane/proto/sorvane-protocol.pb.h"

namespace Sorvane {

// Drives CmdGen through its static operations, decodes the returned bytes as a ProtocolPacket and
// compares the outcome with tables of expected text. ListSetFields flattens a parsed command into
// ordered path strings, using ScalarText for the leaf values, so one vector comparison catches
// missing, extra and wrong fields alike. A second table compares raw bytes, which also pins field
// numbers and encodings that a round trip through the same schema can't reveal. All tests share
// the process-wide counter in CmdGen::m_seqNum. Apart from the start-value test, they store a
// known value through this struct before generating, so their expected numbers don't depend on
// earlier draws.
struct CmdGenTestAccess {
    static void SetCounter(uint32_t value) { CmdGen::m_seqNum.store(value); }
    static uint32_t Counter() { return CmdGen::m_seqNum.load(); }
};

}  // namespace Sorvane

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using Sorvane::CmdGen;
using Sorvane::CmdGenTestAccess;
using WireBytes::Hex;
using WireBytes::ToHex;

// Turns one scalar into text by dispatching on the field's C++ type. The index matters only for
// repeated fields. Strings are put in quotes so that a present but empty one still shows, as in
// system_name=''. Enums appear as numbers.
std::string ScalarText(const Message& message, const FieldDescriptor* field, int index)
{
    const auto* r = message.GetReflection();
    // Protobuf reflection treats a singular getter on a repeated field, or the reverse, as a fatal
    // usage error, so each case below has to pick the matching getter.
    const bool repeated = field->is_repeated();
    switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_UINT32:
        return std::to_string(repeated ? r->GetRepeatedUInt32(message, field, index) : r->GetUInt32(message, field));
    case FieldDescriptor::CPPTYPE_UINT64:
        return std::to_string(repeated ? r->GetRepeatedUInt64(message, field, index) : r->GetUInt64(message, field));
    case FieldDescriptor::CPPTYPE_INT32:
        return std::to_string(repeated ? r->GetRepeatedInt32(message, field, index) : r->GetInt32(message, field));
    case FieldDescriptor::CPPTYPE_BOOL:
        return (repeated ? r->GetRepeatedBool(message, field, index) : r->GetBool(message, field)) ? "true" : "false";
    case FieldDescriptor::CPPTYPE_DOUBLE:
        return fmt::format("{}", repeated ? r->GetRepeatedDouble(message, field, index) : r->GetDouble(message, field));
    case FieldDescriptor::CPPTYPE_STRING:
        return "'" + (repeated ? r->GetRepeatedString(message, field, index) : r->GetString(message, field)) + "'";
    case FieldDescriptor::CPPTYPE_ENUM:
        return std::to_string(repeated ? r->GetRepeatedEnumValue(message, field, index)
                                       : r->GetEnumValue(message, field));
    default:
        // Types without a case, such as float or int64, end up here. The question mark then
        // appears in the listed path and won't match a row that expects a real value.
        return "?";
    }
}

// Every field present in the message, depth first in field-number order: "path" for a
// sub-message, "path=value" for a scalar, "[i]" after a repeated field's name.
void ListSetFields(const Message& message, const std::string& prefix, std::vector<std::string>& out)
{
    std::vector<const FieldDescriptor*> fields;
    // ListFields returns singular fields that are present and repeated fields that have elements.
    // A field explicitly set to false is therefore listed where the schema tracks presence, which
    // is how enable=false differs from leaving enable out.
    message.GetReflection()->ListFields(message, &fields);
    for (const FieldDescriptor* field : fields) {
        const std::string name = prefix + field->name();
        // A singular field counts as one element, so the same loop serves both kinds. FieldSize
        // may be called only on repeated fields.
        const int count = field->is_repeated() ? message.GetReflection()->FieldSize(message, field) : 1;
        for (int i = 0; i < count; ++i) {
            const std::string path = field->is_repeated() ? fmt::format("{}[{}]", name, i) : name;
            if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
                const Message& sub = field->is_repeated()
                                         ? message.GetReflection()->GetRepeatedMessage(message, field, i)
                                         : message.GetReflection()->GetMessage(message, field);
                // The sub-message's own path goes in before its children. Without this entry an
                // empty sub-message such as commit_message would leave no trace, and its presence
                // is the whole content of that command.
                out.push_back(path);
                ListSetFields(sub, path + ".", out);
            } else {
                out.push_back(path + "=" + ScalarText(message, field, i));
            }
        }
    }
}

// Fills in every optional value and raises its flag. The second wave generator row reuses it with
// the flags cleared, showing that the flags, not the stored values, decide what is sent.
Sorvane::WaveGenConfig FullWaveGen()
{
    Sorvane::WaveGenConfig config;
    config.id = 3;
    config.hasShapeVal = config.hasFrequency = config.hasPhase = true;
    config.hasAmplitude = config.hasDcOffset = config.hasPulseDelay = true;
    config.clear = true;
    config.shapeVal = 4;
    config.frequency = 12.5;
    config.phase = -0.25;
    // The lowest 32-bit integer, written as a subtraction because 2147483648 doesn't fit in a
    // 32-bit int and the plain literal would have a wider type.
    config.amplitude = -2147483647 - 1;
    // This is 2^24 + 1, the first positive integer a single-precision float can't hold. Passing
    // through a float would turn it into 16777216 and fail the row.
    config.dcOffset = 16777217;
    config.pulseDelay = 0.001;
    return config;
}

constexpr uint32_t kSeq = 41;  // the counter's value before each command of the table

// One row of the field table. The generate function receives a reference for the sequence number,
// which only operations with such an output parameter use; the others leave the caller's value
// alone.
struct GenCase {
    const char* name;
    std::function<CmdGen::Command(uint32_t& seq)> generate;
    bool reportsSeq;                  // the operation hands its sequence number back
    // The comparison covers the whole vector, so the order counts: paths must follow the schema's
    // field numbers, not the order of the generator's arguments. In the wave generator row,
    // shape_val therefore comes last although it is set first.
    std::vector<std::string> fields;  // below cmd_message, after seq_num
};

// The table is a function-local static, built on the first call and then returned by reference.
// New rows also feed the check on covered command kinds in the test that walks the table.
const std::vector<GenCase>& Cases()
{
    static const std::vector<GenCase> cases = {
        {"GenRestartSensors",
         [](uint32_t&) {
             // The two ids check byte order and range: 0x010203 is 66051, with three different
             // bytes, and 0xFFFFFFFF must stay 4294967295 rather than become negative.
             return CmdGen::GenRestartSensors({0x010203, 0xFFFFFFFF});
         },
         false,
         {"sensor_message", "sensor_message.sensor_id[0]", "sensor_message.sensor_id[0].sensor_id=66051",
          "sensor_message.sensor_id[1]", "sensor_message.sensor_id[1].sensor_id=4294967295",
          "sensor_message.restart_message"}},
        {"GenStopSensors",
         [](uint32_t&) { return CmdGen::GenStopSensors({5}); },
         false,
         {"sensor_message", "sensor_message.sensor_id[0]", "sensor_message.sensor_id[0].sensor_id=5",
          "sensor_message.stop_message"}},
        {"GenInitializeSensors without sensors",
         [](uint32_t&) { return CmdGen::GenInitializeSensors({}); },
         false,
         {"sensor_message", "sensor_message.initialize_message"}},
        {"GenSensorModeCommand",
         [](uint32_t&) {
             // The cast lets the row use the raw number 11, which must reach mode_val unchanged.
             return CmdGen::GenSensorModeCommand(static_cast<Sorvane::SensorFieldCompensationMode>(11), {0x20001});
         },
         false,
         {"sensor_message", "sensor_message.sensor_id[0]", "sensor_message.sensor_id[0].sensor_id=131073",
          "sensor_message.set_mode_message", "sensor_message.set_mode_message.mode_val=11"}},
        {"GenUpdateCommand",
         [](uint32_t& seq) { return CmdGen::GenUpdateCommand("https://host/u.swu", seq); },
         true,
         {"update_message", "update_message.uri='https://host/u.swu'"}},
        {"GenUpdateCommitMessage",
         [](uint32_t&) { return CmdGen::GenUpdateCommitMessage(); },
         false,
         {"commit_message"}},
        {"GenRebootCommand poweroff",
         [](uint32_t&) { return CmdGen::GenRebootCommand(true); },
         false,
         {"reboot_message", "reboot_message.poweroff=true"}},
        {"GenRebootCommand restart",
         [](uint32_t&) { return CmdGen::GenRebootCommand(false); },
         false,
         {"reboot_message"}},
        {"GenPrepareLocalizeSensors",
         [](uint32_t&) {
             // Slot, coil and mux numbers are sent as given, without the shift by one used for
             // stream channels. This operation and GenLocalizeSensors fill the same
             // helmet_scan_message and differ in the command value, 1 here and 2 there.
             return CmdGen::GenPrepareLocalizeSensors(18, {{1, 0}, {7, 0xFFFFFFFF}});
         },
         false,
         {"helmet_scan_message", "helmet_scan_message.slot_num=18", "helmet_scan_message.command=1",
          "helmet_scan_message.coil_list[0]", "helmet_scan_message.coil_list[0].coil_num=1",
          "helmet_scan_message.coil_list[0].coil_mux=0", "helmet_scan_message.coil_list[1]",
          "helmet_scan_message.coil_list[1].coil_num=7", "helmet_scan_message.coil_list[1].coil_mux=4294967295"}},
        {"GenLocalizeSensors",
         [](uint32_t&) { return CmdGen::GenLocalizeSensors(0); },
         false,
         {"helmet_scan_message", "helmet_scan_message.slot_num=0", "helmet_scan_message.command=2"}},
        {"GenStreamCtrlCommand enable exclusive",
         [](uint32_t&) {
             // Channels go out one lower than given while the stream number is unchanged: 1, 2, 0
             // become 0, 1 and 4294967295, the last because 0 - 1 wraps in 32 unsigned bits.
             // Stream 26 stays 26.
             return CmdGen::GenStreamCtrlCommand(true, 26, {1, 2, 0}, true);
         },
         false,
         {"streamctrl_message", "streamctrl_message.stream=26", "streamctrl_message.chan[0]=0",
          "streamctrl_message.chan[1]=1", "streamctrl_message.chan[2]=4294967295", "streamctrl_message.enable=true",
          "streamctrl_message.exclusive=true"}},
        {"GenStreamCtrlCommand disable",
         [](uint32_t&) { return CmdGen::GenStreamCtrlCommand(false, -1, {}, false); },
         false,
         {"streamctrl_message", "streamctrl_message.stream=4294967295", "streamctrl_message.enable=false"}},
        {"GenStreamCtrlMuxCommand",
         [](uint32_t&) { return CmdGen::GenStreamCtrlMuxCommand(143, 3); },
         false,
         {"streamctrl_message", "streamctrl_message.stream=143", "streamctrl_message.enable=true",
          "streamctrl_message.mux=3"}},
        {"GenStreamCtrlRateCommand",
         [](uint32_t&) { return CmdGen::GenStreamCtrlRateCommand(26, 1375.5); },
         false,
         {"streamctrl_message", "streamctrl_message.stream=26", "streamctrl_message.rate=1375.5"}},
        {"GenPrivilegeRestore",
         [](uint32_t&) { return CmdGen::GenPrivilegeRestore(); },
         false,
         {"privilege_message", "privilege_message.restore=true"}},
        {"GenTrueField on",
         [](uint32_t&) { return CmdGen::GenTrueField(true); },
         false,
         {"truefield_message", "truefield_message.enable=true"}},
        {"GenTrueField off",
         [](uint32_t&) { return CmdGen::GenTrueField(false); },
         false,
         {"truefield_message", "truefield_message.enable=false"}},
        {"GenWavegenConfig every value",
         [](uint32_t&) { return CmdGen::GenWavegenConfig(FullWaveGen()); },
         false,
         {"wavegen_config_message", "wavegen_config_message.id=2", "wavegen_config_message.clear=true",
          "wavegen_config_message.frequency=12.5", "wavegen_config_message.phase=-0.25",
          "wavegen_config_message.amplitude=-2147483648", "wavegen_config_message.dcoffset=16777217",
          "wavegen_config_message.pulse_delay=0.001", "wavegen_config_message.shape_val=4"}},
        {"GenWavegenConfig values without flags",
         [](uint32_t&) {
             Sorvane::WaveGenConfig config = FullWaveGen();
             config.hasShapeVal = config.hasFrequency = config.hasPhase = false;
             config.hasAmplitude = config.hasDcOffset = config.hasPulseDelay = config.clear = false;
             // The generator id is also sent one lower, so 3 becomes 2 in the row above and 0
             // wraps to 4294967295 here. The id has no flag and is sent even when nothing else is.
             config.id = 0;
             return CmdGen::GenWavegenConfig(config);
         },
         false,
         {"wavegen_config_message", "wavegen_config_message.id=4294967295"}},
        {"GenWavegenReset", [](uint32_t&) { return CmdGen::GenWavegenReset(); }, false, {"wavegen_reset_message"}},
        {"GenAoutWavegen",
         [](uint32_t&) { return CmdGen::GenAoutWavegen(2, 0); },
         false,
         {"aout_channel_control_message", "aout_channel_control_message.aout_id=2",
          "aout_channel_control_message.wavegen_mask=0"}},
        {"GenHpiWavegen",
         [](uint32_t&) { return CmdGen::GenHpiWavegen(5, 0x80000001); },
         false,
         {"hpi_channel_control_message", "hpi_channel_control_message.hpi_id=5",
          "hpi_channel_control_message.wavegen_mask=2147483649"}},
        {"GenSystemConfig empty name",
         [](uint32_t&) { return CmdGen::GenSystemConfig(""); },
         false,
         {"system_config_message", "system_config_message.system_name=''"}},
        {"GenFirmwareUpdateCommand",
         [](uint32_t& seq) {
             // The slots are given out of order and expected in ascending order, 1, 9, 16. Their
             // numbers aren't shifted.
             return CmdGen::GenFirmwareUpdateCommand({9, 1, 16}, seq);
         },
         true,
         {"firmware_update_message", "firmware_update_message.slot_num[0]=1", "firmware_update_message.slot_num[1]=9",
          "firmware_update_message.slot_num[2]=16"}},
        {"GenCollectDiagnostics",
         [](uint32_t& seq) { return CmdGen::GenCollectDiagnostics(seq); },
         true,
         {"collect_diagnostics_message"}},
        {"GenRemoveUploadFiles",
         [](uint32_t&) {
             // File names keep the order given; sorting would have put the name starting with a
             // first. The space must come through unescaped.
             return CmdGen::GenRemoveUploadFiles({"b.par", "a b.par"});
         },
         false,
         {"remove_upload_files_message", "remove_upload_files_message.filename[0]='b.par'",
          "remove_upload_files_message.filename[1]='a b.par'"}},
        {"GenInstallParameterFile",
         [](uint32_t&) { return CmdGen::GenInstallParameterFile("sensor.par"); },
         false,
         {"install_parameter_file_message", "install_parameter_file_message.filename='sensor.par'"}},
        {"GenRevokeCertificates",
         [](uint32_t&) { return CmdGen::GenRevokeCertificates(); },
         false,
         {"revoke_certificates_message"}},
        {"GenSetTime",
         [](uint32_t&) { return CmdGen::GenSetTime(1798761600123ull); },
         false,
         {"set_time_message", "set_time_message.sec_since_epoch=1798761600123"}},
        {"GenAnalogSequence",
         [](uint32_t& seq) {
             Sorvane::WaveGenConfig generator;
             generator.id = 1;
             generator.hasFrequency = true;
             generator.frequency = 20;
             // The last number of a step picks its output: 1 gives analog_out_control, 2 gives
             // hpi_channel_control, 3 keeps the step without either, and 0 or a negative number
             // drops it. Five steps thus yield three sequences, indexed 0 to 2 without gaps. The
             // generator id drops from 1 to 0, while the output ids 2 and 3 are sent as given.
             return CmdGen::GenAnalogSequence({{100, 2, generator, 1, 1},
                                               {0, 9, generator, 9, 0},  // left out
                                               {200, 3, generator, 6, 2},
                                               {300, 4, generator, 7, -5},  // left out
                                               {400, 5, generator, 8, 3}},  // no channel control
                                              seq);
         },
         true,
         {"analog_sequencer_message",
          "analog_sequencer_message.sequences[0]",
          "analog_sequencer_message.sequences[0].runtime_in_ms=100",
          "analog_sequencer_message.sequences[0].wavegen_config",
          "analog_sequencer_message.sequences[0].wavegen_config.id=0",
          "analog_sequencer_message.sequences[0].wavegen_config.frequency=20",
          "analog_sequencer_message.sequences[0].analog_out_control",
          "analog_sequencer_message.sequences[0].analog_out_control.aout_id=2",
          "analog_sequencer_message.sequences[0].analog_out_control.wavegen_mask=1",
          "analog_sequencer_message.sequences[1]",
          "analog_sequencer_message.sequences[1].runtime_in_ms=200",
          "analog_sequencer_message.sequences[1].wavegen_config",
          "analog_sequencer_message.sequences[1].wavegen_config.id=0",
          "analog_sequencer_message.sequences[1].wavegen_config.frequency=20",
          "analog_sequencer_message.sequences[1].hpi_channel_control",
          "analog_sequencer_message.sequences[1].hpi_channel_control.hpi_id=3",
          "analog_sequencer_message.sequences[1].hpi_channel_control.wavegen_mask=6",
          "analog_sequencer_message.sequences[2]",
          "analog_sequencer_message.sequences[2].runtime_in_ms=400",
          "analog_sequencer_message.sequences[2].wavegen_config",
          "analog_sequencer_message.sequences[2].wavegen_config.id=0",
          "analog_sequencer_message.sequences[2].wavegen_config.frequency=20"}},
        {"GenAnalogSequence without steps",
         [](uint32_t& seq) {
             // Both steps are dropped, for 0 and for -1, yet the command is still generated, with
             // an empty analog_sequencer_message, and still uses up a sequence number.
             return CmdGen::GenAnalogSequence({{100, 2, {}, 1, 0}, {100, 2, {}, 1, -1}}, seq);
         },
         true,
         {"analog_sequencer_message"}},
    };
    return cases;
}

// Runs first in its own process (ctest runs every case alone): nothing has drawn a number yet.
TEST(CmdGen, FirstCommandAfterLoadIsNumberedZero)
{
    // The counter is deliberately not set here, since storing 0 first would hide the start value
    // being tested. Two different operations are used to show that they share one counter.
    Sorvane::ProtocolPacket first;
    ASSERT_TRUE(first.ParseFromString(*CmdGen::GenWavegenReset()));
    EXPECT_EQ(first.cmd_message().seq_num(), 0u);
    Sorvane::ProtocolPacket second;
    ASSERT_TRUE(second.ParseFromString(*CmdGen::GenRevokeCertificates()));
    EXPECT_EQ(second.cmd_message().seq_num(), 1u);
}

TEST(CmdGen, EveryOperationSetsExactlyItsFields)
{
    std::set<int> kindsCovered;
    for (const GenCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        // Storing the value again for each row keeps a row's result independent of its position in
        // the table.
        CmdGenTestAccess::SetCounter(kSeq);
        // A filler different from kSeq, so an operation that fails to write its output parameter
        // is noticed.
        uint32_t seq = 12345;
        const CmdGen::Command command = c.generate(seq);
        ASSERT_NE(command, nullptr);
        // The counter must stand at 42 after a command numbered 41. An operation that drew twice
        // would leave 43 even if the number in its packet were right.
        EXPECT_EQ(CmdGenTestAccess::Counter(), kSeq + 1) << "one sequence number per command";
        if (c.reportsSeq) {
            EXPECT_EQ(seq, kSeq);
        }

        Sorvane::ProtocolPacket packet;
        // A complete parse: every required field, at every depth, is present.
        ASSERT_TRUE(packet.ParseFromString(*command));
        ASSERT_EQ(packet.oneof_protocol_case(), Sorvane::ProtocolPacket::kCmdMessage);
        EXPECT_TRUE(packet.GetReflection()->GetUnknownFields(packet).empty());
        // Several rows may produce the same kind, as the stream control rows do, so a set is used
        // and duplicates collapse.
        kindsCovered.insert(packet.cmd_message().oneof_cmdmessage_case());

        std::vector<std::string> fields;
        ListSetFields(packet.cmd_message(), "", fields);
        // The sequence number is field 1 of cmd_message, so it heads the list, and the row's own
        // paths follow.
        std::vector<std::string> expected = {fmt::format("seq_num={}", kSeq)};
        expected.insert(expected.end(), c.fields.begin(), c.fields.end());
        EXPECT_EQ(fields, expected);
    }
    // Every command kind the library sends (2 to 21; 22, the log-level command, is never built).
    EXPECT_EQ(kindsCovered.size(), 20u);
    // Together with the count these bounds leave no gap: 2 to 21 holds exactly 20 integers, so 20
    // distinct kinds with this minimum and maximum must be all of them.
    EXPECT_EQ(*kindsCovered.begin(), 2);
    EXPECT_EQ(*kindsCovered.rbegin(), 21);
}

// Bytes worked out by hand from the schema's field numbers and wire types.
TEST(CmdGen, CommandsMatchGoldenBytes)
{
    Sorvane::WaveGenConfig generatorZero;  // id 0, nothing flagged
    Sorvane::WaveGenConfig hpiGenerator;
    hpiGenerator.id = 2;
    hpiGenerator.hasAmplitude = true;
    hpiGenerator.amplitude = -1;

    struct Case {
        const char* name;
        // Stored in the counter before generating, so it becomes the seq_num in the bytes. For
        // example, 300 is encoded as ac 02: the low seven bits, 0x2c, with the continuation bit
        // set, then 2 for 2 * 128.
        uint32_t seq;
        std::function<CmdGen::Command()> generate;
        const char* hex;
    };
    // Reading the first row: 12 06 opens cmd_message with 6 bytes, 08 05 is seq_num 5, 22 02 opens
    // field 4 with 2 bytes, and 08 01 is poweroff true. Without poweroff the inner length is 0,
    // and the outer one falls to 4. Two lambdas below capture the generators by reference, which
    // holds because they run inside this test.
    const Case cases[] = {
        {"reboot with poweroff", 5, [] { return CmdGen::GenRebootCommand(true); }, "12 06 08 05 22 02 08 01"},
        {"reboot without poweroff", 5, [] { return CmdGen::GenRebootCommand(false); }, "12 04 08 05 22 00"},
        {"commit numbered 0", 0, [] { return CmdGen::GenUpdateCommitMessage(); }, "12 04 08 00 32 00"},
        {"stream off, channels 1 and 0", 2,
         [] {
             // The inner 0c counts 12 bytes: 08 03 for the stream, 10 00 for channel 1, 10 ff ff
             // ff ff 0f for channel 0 after wrapping, and 18 00 for enable. The tag 10 repeats per
             // channel because the list is not packed, and the false enable is still written.
             return CmdGen::GenStreamCtrlCommand(false, 3, {1, 0}, false);
         },
         "12 10 08 02 3a 0c 08 03 10 00 10 ff ff ff ff 0f 18 00"},
        {"generator 0", 0, [&] { return CmdGen::GenWavegenConfig(generatorZero); },
         "12 0a 08 00 5a 06 08 ff ff ff ff 0f"},
        {"set time above 32 bits", 300, [] { return CmdGen::GenSetTime(0x100000000ull); },
         "12 0c 08 ac 02 a2 01 06 08 80 80 80 80 10"},
        {"one HPI step", 9,
         [&] {
             // This local only satisfies the output parameter; the packet's number 9 comes from
             // the counter. In the bytes, amplitude -1 takes ten bytes after tag 30, since
             // protobuf sign-extends a negative int32 to 64 bits. The step is 2 + 15 + 6 = 23
             // bytes, hex 17, and 22 04 08 03 10 05 holds HPI id 3 and mask 5.
             uint32_t seq = 0;
             return CmdGen::GenAnalogSequence({{10, 3, hpiGenerator, 5, 2}}, seq);
         },
         "12 1e 08 09 aa 01 19 0a 17 08 0a 12 0d 08 01 30 ff ff ff ff ff ff ff ff ff 01 22 04 08 03 10 05"},
        {"highest sequence number", 0xFFFFFFFF,
         [] {
             // The largest number needs a five-byte varint, ff ff ff ff 0f. The command's tag also
             // grows to two bytes, 82 01, because field numbers from 16 up don't fit in one.
             uint32_t seq = 0;
             return CmdGen::GenCollectDiagnostics(seq);
         },
         "12 09 08 ff ff ff ff 0f 82 01 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CmdGenTestAccess::SetCounter(c.seq);
        // Both sides pass through ToHex, so a mismatch is reported as readable hex instead of raw
        // binary strings.
        EXPECT_EQ(ToHex(*c.generate()), ToHex(Hex(c.hex)));
    }
}

// GetSeqNum returns the value before the increment, and unsigned overflow carries the counter from
// 4294967295 to 0. The command generated afterwards gets 1, showing that direct draws and
// generated commands use the same sequence.
TEST(CmdGen, CounterWrapsToZero)
{
    CmdGenTestAccess::SetCounter(4294967295u);
    EXPECT_EQ(CmdGen::GetSeqNum(), 4294967295u);
    EXPECT_EQ(CmdGen::GetSeqNum(), 0u);
    uint32_t seq = 99;
    CmdGen::GenUpdateCommand("u", seq);
    EXPECT_EQ(seq, 1u);
}

TEST(CmdGen, ThreadsDrawDistinctNumbers)
{
    constexpr int kThreads = 8;
    constexpr int kPerThread = 400;
    // Starts 1600 below the maximum. The 3200 draws take the 1601 numbers from 4294965695 to
    // 4294967295 and then the 1599 numbers from 0 to 1598.
    CmdGenTestAccess::SetCounter(4294967295u - kThreads * kPerThread / 2);  // wrap while they race
    // Sized before the threads start, so the outer vector doesn't change while they run. Each
    // thread appends only to its own element, and no lock is needed.
    std::vector<std::vector<uint32_t>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread index is captured by value because the loop goes on changing t while earlier
        // threads run.
        threads.emplace_back([&drawn, t] {
            for (int i = 0; i < kPerThread; ++i) {
                uint32_t seq = 0;
                CmdGen::GenCollectDiagnostics(seq);
                drawn[t].push_back(seq);
            }
        });
    }
    // Joining comes before any read of the results: it makes the threads' writes visible here and
    // ensures that none still refers to drawn when the test ends.
    for (std::thread& thread : threads) thread.join();

    std::set<uint32_t> all;
    for (const auto& numbers : drawn) all.insert(numbers.begin(), numbers.end());
    // A number drawn twice would collapse in the set and leave fewer than 3200 entries.
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
    // The last number drawn is 1598, so the counter must stand at 3200 / 2 - 1 = 1599. This would
    // also expose skipped numbers, which the check for distinct values alone would accept.
    EXPECT_EQ(CmdGenTestAccess::Counter(), static_cast<uint32_t>(kThreads * kPerThread / 2 - 1));
}

}  // namespace
