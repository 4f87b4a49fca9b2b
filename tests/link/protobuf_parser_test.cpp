// The message parser over hand-built protocol packets, applied to a real system object.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <limits>

#include "common/process_memory.h"
#include "core/datapath_test_support.h"

namespace Sorvane::Test {
namespace {

// Feeds hand-built protocol packets to the message parser and checks three results: the return
// values, the callbacks recorded in the event log, and the text written to the log. A packet
// reaches the parser in one of two ways. ParserOf serialises it and returns a parser for direct
// calls, while Status passes a status message to the shared system object. What the system learns
// stays with it for the whole test, so the steps of a test build on each other, and log.Clear()
// separates the events of one step from the next. Tests that need a first configuration several
// times create a fresh system for each round.
class ProtobufParserTest : public ::testing::Test {
protected:
    void SetUp() override { system.RegisterCallbacks(&log); }
    void TearDown() override { system.RegisterCallbacks(nullptr); }

    // The parser receives a raw pointer and a length, so the bytes are kept in m_bytes to outlast
    // this call. The next ParserOf call overwrites them, so a parser must not be used after
    // another one has been made. Partial serialisation skips the check for required fields, which
    // lets tests build incomplete packets.
    std::unique_ptr<ProtobufParser> ParserOf(const ProtocolPacket& packet)
    {
        m_bytes = packet.SerializePartialAsString();
        return std::make_unique<ProtobufParser>(system, reinterpret_cast<const uint8_t*>(m_bytes.data()),
                                                static_cast<int>(m_bytes.size()));
    }

    void Status(const std::function<void(StatusPacket&)>& fill) { FeedStatus(system, fill); }

    // Members are built in this order and destroyed in reverse. The temporary home and the event
    // log therefore exist before the system is constructed and are still there while it is torn
    // down.
    TemporaryHome home;
    EventLog log;
    SorvaneSystemImpl system{"127.0.0.1"};
    std::string m_bytes;
};

TEST_F(ProtobufParserTest, CommandResponses)
{
    // The three has flags decide whether a field is set on the wire at all; when one is false, the
    // value beside it is not used. The last three columns are what the parser must return and
    // leave in its output arguments.
    struct Case {
        const char* name;
        bool hasSeq;
        bool hasResp;
        CmdResponse::EnumRespType resp;
        bool hasStatus;
        uint32_t wireStatus;
        bool result;
        bool complete;
        uint32_t status;
    };
    // The rows fix how the response kind and the wire status combine. BEGIN with status 9 yields
    // 0, so its status is ignored. ERROR yields 1 with no status sent, and COMPLETE without one
    // counts as 0. IN_PROGRESS is only accepted with a status, which is passed through unchanged.
    // Without a sequence number or a kind, the response is rejected.
    const Case cases[] = {
        {"ok", true, true, CmdResponse::RESP_OK, false, 0, true, true, 0},
        {"error", true, true, CmdResponse::RESP_ERROR, false, 0, true, true, 1},
        {"begin", true, true, CmdResponse::RESP_BEGIN, true, 9, true, false, 0},
        {"complete without status", true, true, CmdResponse::RESP_COMPLETE, false, 0, true, true, 0},
        {"complete with status 7", true, true, CmdResponse::RESP_COMPLETE, true, 7, true, true, 7},
        {"complete with failure", true, true, CmdResponse::RESP_COMPLETE, true, 1, true, true, 1},
        {"in progress with status", true, true, CmdResponse::RESP_IN_PROGRESS, true, 0xFFFFFFFF, true, false,
         0xFFFFFFFF},
        {"in progress without status", true, true, CmdResponse::RESP_IN_PROGRESS, false, 0, false, false, 42},
        {"no sequence number", false, true, CmdResponse::RESP_COMPLETE, true, 0, false, false, 42},
        {"no response kind", true, false, CmdResponse::RESP_COMPLETE, true, 0, false, false, 42},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProtocolPacket packet;
        CmdResponse* response = packet.mutable_cmd_response();
        // A value above the signed 32-bit range, so a sequence number that went through a signed
        // or narrower type on its way would show up in the comparison below.
        if (c.hasSeq) response->set_seq_num(0xFFFFFFF0);
        if (c.hasResp) response->set_resp(c.resp);
        if (c.hasStatus) response->set_status(c.wireStatus);
        auto parser = ParserOf(packet);
        uint32_t seq = 5;
        bool complete = false;
        // No row sends 42, so finding it afterwards proves that the parser left the status
        // untouched, as the rejected rows expect.
        auto status = static_cast<CommandResponseStatus>(42);
        EXPECT_EQ(parser->ParseCommandResponse(seq, complete, status), c.result);
        EXPECT_EQ(complete, c.complete);
        EXPECT_EQ(static_cast<uint32_t>(status), c.status);
        // The sequence number is only compared for accepted responses; what a rejected one leaves
        // in seq is not part of the contract tested here.
        if (c.result) {
            EXPECT_EQ(seq, 0xFFFFFFF0u);
        }
        EXPECT_FALSE(parser->ParseStatusMessage()) << "a response is no status message";
    }
}

TEST_F(ProtobufParserTest, EmptyAndUnparsablePayloadsDoNothing)
{
    // An empty payload is valid protobuf with no field set, while the second one cannot be
    // decoded. Both must end the same way: all three parse calls return false, no callback fires
    // and nothing is logged.
    for (const std::string& bytes : {std::string(), std::string("\xff\xff\xff\xff\x0f", 5)}) {
        // Created before the parser, so that a record written during its construction would be
        // caught too.
        LogCapture logs;
        ProtobufParser parser(system, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
        uint32_t seq = 0;
        bool complete = false;
        auto status = CommandResponseStatus::Success;
        EXPECT_FALSE(parser.ParseCommandResponse(seq, complete, status));
        EXPECT_FALSE(parser.ParseStatusMessage());
        std::vector<std::string> files;
        EXPECT_FALSE(parser.ParseDiagnosticsComplete(files));
        EXPECT_TRUE(log.events.empty());
        EXPECT_EQ(logs.Text(), "");
    }
}

TEST_F(ProtobufParserTest, DiagnosticsFileNames)
{
    // The existing entry shows that names are appended to the caller's list and that the list is
    // never cleared.
    std::vector<std::string> files = {"kept"};
    {
        // One packet grows step by step. The result turns true only once the innermost diagnostics
        // message is present, and then even with no file names in it, because a mutable_ call
        // marks a message as present while it is still empty.
        ProtocolPacket packet;
        packet.mutable_cmd_response()->set_seq_num(1);
        EXPECT_FALSE(ParserOf(packet)->ParseDiagnosticsComplete(files));
        packet.mutable_cmd_response()->mutable_resp_message();
        EXPECT_FALSE(ParserOf(packet)->ParseDiagnosticsComplete(files));
        packet.mutable_cmd_response()->mutable_resp_message()->mutable_collect_diagnostics_response_message();
        EXPECT_TRUE(ParserOf(packet)->ParseDiagnosticsComplete(files));
        EXPECT_EQ(files, (std::vector<std::string>{"kept"}));
        auto* message =
            packet.mutable_cmd_response()->mutable_resp_message()->mutable_collect_diagnostics_response_message();
        message->add_filename("a.log");
        message->add_filename("b.tar");
        EXPECT_TRUE(ParserOf(packet)->ParseDiagnosticsComplete(files));
        EXPECT_EQ(files, (std::vector<std::string>{"kept", "a.log", "b.tar"}));
    }
}

// One packet carries both the first chassis configuration and a sensor inside that chassis. The
// sensor can only be placed once the chassis is known, so the parser has to handle the chassis
// first whatever else the packet holds.
TEST_F(ProtobufParserTest, FirstChassisConfigurationBuildsTheModelBeforeTheSensorsOfThePacket)
{
    LogCapture logs;
    Status([](StatusPacket& status) {
        ChassisConfig* chassis = status.add_chassis_config();
        chassis->set_chassis_num(7);
        chassis->set_serial_number(0xABCDEF);
        AddSlot(*chassis, 1, SlotConfig::SLOT_TYPE_SENSOR_CARD);
        PtcConfig* ptc = chassis->mutable_ptc_config();
        // Four words are sent, but the model keeps the first three. The log prints them with the
        // last word first, which gives 0x33333333, 0x22222222, 0x11111111 as one number.
        for (uint32_t word : {0x11111111u, 0x22222222u, 0x33333333u, 0x44444444u}) ptc->add_serial_number(word);
        ptc->set_firmware_version(0x04080001);
        SensorConfig* sensor = status.add_sensor_config();
        sensor->set_sensor_id(0);
        sensor->set_status(SensorConfig::SENSOR_STATUS_OFF);
        sensor->set_status_val(5);
        sensor->set_serial_number(0x100);
    });
    // The order is the point of this check: the chassis callback comes before the sensor's status.
    // Sensor id 0 on the wire is reported as sensor 1.
    EXPECT_EQ(log.events, (std::vector<std::string>{"chassis", "status 1 5", "sensors"}));
    // The packet carried no host name, and the system then reports this placeholder.
    EXPECT_EQ(Access::HostName(system), "unknown");
    EXPECT_TRUE(system.IsTriAxisEnabled()) << "no bzcross_mode_only allows tri-axis operation";
    EXPECT_EQ(logs.Count("PTC SN 0x333333332222222211111111 has version: 0x04080001"), 1u);
    EXPECT_EQ(logs.Count("Chassis 0x0000000000abcdef has 1 slots, version: n/a"), 1u);
    ASSERT_EQ(system.GetSorvaneModel()->chassis.size(), 1u);
    EXPECT_EQ(system.GetSorvaneModel()->chassis[0].ptcSerial,
              (std::array<uint32_t, 3>{0x11111111, 0x22222222, 0x33333333}));
}

TEST_F(ProtobufParserTest, TriAxisFlagAndNamesComeFromTheFirstConfigurationOnly)
{
    struct Case {
        bool hasFlag;
        bool bzcrossOnly;
        bool triAxis;
    };
    // Only a flag that is present and true turns tri-axis operation off. A missing flag counts the
    // same as false.
    for (const Case& c : {Case{false, false, true}, Case{true, true, false}, Case{true, false, true}}) {
        // Only a system's first configuration sets these values, so each case needs a system that
        // has not seen one.
        SorvaneSystemImpl fresh("127.0.0.1");
        FeedStatus(fresh, [&](StatusPacket& status) {
            FillTestChassis(status);
            status.set_systemname("lab");
            if (c.hasFlag) status.set_bzcross_mode_only(c.bzcrossOnly);
        });
        EXPECT_EQ(fresh.IsTriAxisEnabled(), c.triAxis);
        EXPECT_EQ(fresh.GetHostName(), "testhost");
        EXPECT_EQ(fresh.GetSystemName(), "lab");
        // A later configuration changes neither.
        FeedStatus(fresh, [&](StatusPacket& status) {
            FillTestChassis(status);
            status.set_hostname("other");
            // triAxis is the opposite of what the first packet asked for in bzcross_mode_only, so
            // passing it here requests the reverse mode. In the first case tri-axis is on, and
            // this true would switch it off if later packets counted.
            status.set_bzcross_mode_only(c.triAxis);
        });
        EXPECT_EQ(fresh.IsTriAxisEnabled(), c.triAxis);
        EXPECT_EQ(fresh.GetHostName(), "testhost");
    }
}

TEST_F(ProtobufParserTest, LaterChassisConfigurationsUpdateVersionsAndPeripheralHelmets)
{
    // Returns a filler for FeedStatus. It captures by value because the returned lambda runs after
    // these parameters have gone out of scope.
    auto chassisWith = [](const std::string& version, uint64_t serial, bool helmet) {
        return [=](StatusPacket& status) {
            ChassisConfig* chassis = status.add_chassis_config();
            chassis->set_chassis_num(0);
            chassis->set_serial_number(serial);
            chassis->set_chassis_version(version);
            AddSlot(*chassis, 2, SlotConfig::SLOT_TYPE_PERIPHERAL_DRIVER);
            AddSlot(*chassis, 3, SlotConfig::SLOT_TYPE_HELMET_DRIVER);
            if (helmet) {
                // The two helmets sit at different depths. Entry 0 is slot 2, where the helmet is
                // nested inside the peripheral driver's configuration; entry 1 is slot 3, where it
                // belongs to the helmet card itself. They get serials 77 and 78.
                for (int i = 0; i < 2; ++i) {
                    SlotConfig* slot = chassis->mutable_slot_config(i);
                    HelmetConfig* config = i == 0 ? slot->mutable_accessory_config()
                                                        ->mutable_peripheral_driver_config()
                                                        ->mutable_helmet_config()
                                                  : slot->mutable_accessory_config()->mutable_helmet_card_config();
                    config->set_helmet_serial(77 + i);
                    config->set_helmet_type("tarn");
                    config->set_helmet_version(2.0f);
                }
            }
        };
    };
    Status(chassisWith("1.0", 5, false));
    EXPECT_EQ(log.events, (std::vector<std::string>{"chassis"}));
    log.Clear();

    Status(chassisWith("1.0", 5, false));
    EXPECT_TRUE(log.events.empty()) << "nothing changed";
    // A chassis is matched by serial number, so version 1.1 under serial 6 is dropped and the
    // stored version stays 1.0. That is why the next packet, 1.1 under serial 5, still counts as a
    // change and fires the callback.
    Status(chassisWith("1.1", 6, false));
    EXPECT_TRUE(log.events.empty()) << "another serial at that position changes nothing";
    Status(chassisWith("1.1", 5, false));
    EXPECT_EQ(log.events, (std::vector<std::string>{"chassis"}));
    log.Clear();

    // Only the peripheral driver's helmet is read from a later configuration.
    Status(chassisWith("1.1", 5, true));
    EXPECT_EQ(log.events, (std::vector<std::string>{"helmet 2 added"}));
    ASSERT_NE(system.GetHelmetConfig(2), nullptr);
    // The version travels as a float and is stored as text with one decimal, so 2.0f becomes "2.0"
    // and not "2".
    EXPECT_EQ(system.GetHelmetConfig(2)->version, "2.0");
    EXPECT_EQ(system.GetHelmetConfig(3), nullptr);
}

TEST_F(ProtobufParserTest, SensorErrorsAndRemovals)
{
    Status(FillTestChassis);
    log.Clear();
    // Four error messages accompany the sensor, and only two can be reported for it: 0x10 and 0x20
    // for component 1, which matches sensor id 1. One of the others names component 2, and the
    // last has no code.
    auto sensorWith = [](uint32_t statusVal) {
        return [=](StatusPacket& status) {
            SensorConfig* sensor = status.add_sensor_config();
            sensor->set_sensor_id(1);  // sensor 2
            sensor->set_status(SensorConfig::SENSOR_STATUS_READY);
            sensor->set_status_val(statusVal);
            for (uint32_t code : {0x10u, 0x20u}) {
                ErrorMessage* error = status.add_error_message();
                error->set_component(1);
                error->set_error_code(code);
            }
            ErrorMessage* other = status.add_error_message();
            other->set_component(2);
            other->set_error_code(0x30);
            status.add_error_message()->set_component(1);  // without a code
        };
    };
    Status(sensorWith(5));
    EXPECT_EQ(log.events, (std::vector<std::string>{"status 2 5", "sensors"})) << "codes only for status 6";
    log.Clear();
    Status(sensorWith(6));
    // The codes appear in decimal, 0x10 as 16 and 0x20 as 32, and are delivered before the status
    // change they explain.
    EXPECT_EQ(log.events, (std::vector<std::string>{"error 2 16", "error 2 32", "status 2 6", "sensors"}));
    log.Clear();

    // A removal for an id without a record changes nothing.
    LogCapture logs;
    // With the id layout of chassis, slot and sensor in successive bytes, 0x0F0000 means chassis
    // index 15, which the test chassis does not provide.
    Status([](StatusPacket& status) { status.add_sensor_removed(0x0F0000); });
    EXPECT_TRUE(log.events.empty());
    EXPECT_EQ(logs.Count("1 removed sensors that were not present ignored"), 1u);
}

// Wire bytes of a length-delimited field.
std::string Field(uint32_t number, const std::string& content)
{
    std::string bytes;
    // A length-delimited field starts with its tag, the field number shifted left by three with
    // wire type 2 in the low bits, followed by the content length. Both are written as varints.
    for (uint64_t value : {uint64_t{number} << 3 | 2, uint64_t{content.size()}}) {
        // A varint carries seven bits per byte, lowest first, with the top bit set while more
        // bytes follow. A length of 300 becomes 0xAC and then 0x02.
        for (; value >= 0x80; value >>= 7) bytes.push_back(static_cast<char>(value | 0x80));
        bytes.push_back(static_cast<char>(value));
    }
    return bytes + content;
}

// Repeating an encoded field is how protobuf writes several entries of a repeated field. For a
// single message field the decoder merges the copies instead, which the test below uses.
std::string Times(const std::string& bytes, size_t count)
{
    std::string all;
    for (size_t i = 0; i < count; ++i) all += bytes;
    return all;
}

TEST_F(ProtobufParserTest, MessagesBeyondWhatTheSystemCanAddressAreRefusedWholeWithOneRecord)
{
    // Decoded, each empty entry costs tens of bytes and a model entry or log record under the
    // system lock; 2 MiB of empty chassis entries once made a model of 1.95 GB.
    const std::string emptyChassis = Field(1, Field(1, ""));  // ProtocolPacket.status_message.chassis_config
    // The explicit length is needed because the content ends in a zero byte, which a plain string
    // literal conversion would cut off.
    const std::string slot = Field(2, std::string("\x08\x01\x10\x00", 4));
    const std::string removed = std::string("\x38\x01");  // StatusPacket.sensor_removed, one id
    struct Case {
        const char* name;
        std::string status;  // the content of ProtocolPacket.status_message
        int copies;          // of the whole status message field
        bool refused;
    };
    // The chassis and slot rows come in pairs around the limit: 256 and 16 pass, 257 and 17 do
    // not. In the merged row neither half exceeds 256, but together they hold 400 entries. The
    // packed row puts 65537 one-byte ids into a single field, so counting fields alone would miss
    // it. An empty chassis entry takes two bytes, so 1 << 20 of them make 2 MiB.
    const Case cases[] = {
        {"256 chassis", Times(Field(1, ""), 256), 1, false},
        {"257 chassis", Times(Field(1, ""), 257), 1, true},
        {"200 chassis in each of two merged status messages", Times(Field(1, ""), 200), 2, true},
        {"16 slots", Field(1, Times(slot, 16)), 1, false},
        {"17 slots", Field(1, Times(slot, 17)), 1, true},
        {"65537 removed sensors", Times(removed, 65537), 1, true},
        {"65537 removed sensors, packed", Field(7, std::string(65537, '\x01')), 1, true},
        {"65537 unknown fields", Times(std::string("\xf8\x07\x00", 3), 65537), 1, true},
        {"2 MiB of empty chassis entries", Times(Field(1, ""), 1 << 20), 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SorvaneSystemImpl fresh("127.0.0.1");
        const std::string bytes = Times(Field(1, c.status), static_cast<size_t>(c.copies));
        LogCapture logs;
        ProtobufParser parser(fresh, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
        EXPECT_EQ(parser.ParseStatusMessage(), !c.refused);
        // 0x0a is the tag of field 1, 1 << 3 | 2, so this asks whether the message carried chassis
        // entries. A refused message must leave no configuration behind, not even the entries
        // below the limit.
        EXPECT_EQ(fresh.HasChassisConfig(), !c.refused && c.status[0] == '\x0a');
        if (c.refused) {
            // The two checks together mean that the refusal is the only record, with no further
            // line per entry.
            EXPECT_EQ(logs.Records().size(), 1u) << logs.Text();
            EXPECT_EQ(logs.Count("refused"), 1u);
        }
    }
}

TEST_F(ProtobufParserTest, TheLargestMessageWithinTheBoundsCostsLittleMemoryAndLockTime)
{
    // Every chassis the numbering addresses, each full of HPI cards, a sensor in every sensor
    // socket and the most channels one message may announce: far beyond a real system.
    ProtocolPacket packet;
    StatusPacket& status = *packet.mutable_status_message();
    for (uint32_t c = 0; c < 256; ++c) {
        ChassisConfig* chassis = status.add_chassis_config();
        chassis->set_serial_number(c + 1);
        for (uint32_t slot = 1; slot <= 16; ++slot) AddSlot(*chassis, slot, SlotConfig::SLOT_TYPE_HPI);
    }
    // 256 chassis with 16 slots of 4 sensors make 16384 sensors.
    for (uint32_t id = 0; id < 16384; ++id) {
        SensorConfig* sensor = status.add_sensor_config();
        // Splits the running number into chassis, slot and sensor bytes. The last one, 16383,
        // gives chassis 255, slot index 15 and sensor 3, so 0xFF0F03.
        sensor->set_sensor_id((id / 64) << 16 | (id / 4 % 16) << 8 | id % 4);
        sensor->set_status_val(5);
    }
    for (uint32_t id = 0; id < 65536; ++id) AddActiveChannel(*status.mutable_channel_config(), id << 8 | 26, 1000.0);
    const std::string bytes = packet.SerializePartialAsString();
    packet.Clear();

    SorvaneSystemImpl fresh("127.0.0.1");
    // VmHWM is the peak resident size, which only rises, so the difference is how far this parse
    // pushed the peak up. It is read in KiB, hence the limit of 400 * 1024 below.
    const long before = SorvaneTest::ProcessStatusKiB("VmHWM");
    const auto start = std::chrono::steady_clock::now();
    // Goes through the system's own ParseMessage and not a parser built here, so the measured time
    // covers the whole path a received message takes.
    fresh.ParseMessage(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(fresh.GetSorvaneModel()->chassis.size(), 256u);
    EXPECT_EQ(Access::Sensors(fresh).size(), 16384u);
    EXPECT_EQ(Access::Channels(fresh).size(), 65536u);
    const long grown = SorvaneTest::ProcessStatusKiB("VmHWM") - before;
    std::printf("%zu bytes: %.2f s under the lock, resident memory grew by %ld KiB\n", bytes.size(), seconds, grown);
    // Wide margins: two loaded cores under the sanitizers; an optimised build takes a fraction.
    EXPECT_LT(seconds, 10.0);
    EXPECT_LT(grown, 400L * 1024);
}

TEST_F(ProtobufParserTest, ProblemsOfManyEntriesAreLoggedOncePerMessageWithACount)
{
    LogCapture logs;
    Status([](StatusPacket& status) {
        ChassisConfig* chassis = status.add_chassis_config();
        AddSlot(*chassis, 1, SlotConfig::SLOT_TYPE_SENSOR_CARD);
        // 0x40000001 once overflowed the signed socket arithmetic.
        for (uint32_t bad : {0u, 17u, 0x40000001u}) AddSlot(*chassis, bad, SlotConfig::SLOT_TYPE_HPI);
        // Of these six ids, 0x000000 and 0x000001 are good and the second 0x000000 is a repeat.
        // The other three are out of range: 0x01000000 means chassis 256, and 0x000104 and
        // 0x000004 both mean sensor index 4 where 0 to 3 exist. Two sensors remain.
        for (uint32_t id : {0x000000u, 0x000001u, 0x000000u, 0x01000000u, 0x000104u, 0x000004u}) {
            SensorConfig* sensor = status.add_sensor_config();
            sensor->set_sensor_id(id);
            sensor->set_status_val(5);
        }
    });
    // Slot 17 counts in the socket tables; 0 and 0x40000001 give sockets no stream id carries.
    EXPECT_EQ(logs.Count("3 slots with a number outside 1 to 16"), 1u);
    EXPECT_EQ(logs.Count("more than a stream id can carry; slot ignored"), 2u);
    EXPECT_EQ(logs.Count("3 entries with a sensor id outside"), 1u);
    EXPECT_EQ(logs.Count("1 repeated entries"), 1u);
    // The one sensor card brings four sockets, and slot 17 is the only HPI slot that adds its six.
    EXPECT_EQ(Access::Table(system, SlotType::SensorCard).size(), 4u);
    EXPECT_EQ(Access::Table(system, SlotType::Hpi).size(), 6u);
    EXPECT_EQ(Access::Sensors(system).size(), 2u);

    LogCapture removals;
    Status([](StatusPacket& status) {
        // The ids step through the slot and chassis bytes with sensor index 0, so sensor 0x000001
        // is not among them and is the one left at the end.
        for (uint32_t id = 0; id < 1000; ++id) status.add_sensor_removed(id << 8);  // only 0 is present
    });
    EXPECT_EQ(removals.Count("999 removed sensors that were not present ignored"), 1u);
    EXPECT_EQ(removals.Count("Removed sensor"), 1u) << "one record per removal of a present sensor only";
    EXPECT_EQ(Access::Sensors(system).size(), 1u);
}

TEST_F(ProtobufParserTest, ChannelsWithoutAPositiveFiniteRateAreRefused)
{
    // Such a rate once broke recording set-up (an assertion in Debug, bad_alloc in Release).
    Status(FillTestChassis);
    LogCapture logs;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    Status([&](StatusPacket& status) {
        ChannelConfig* config = status.mutable_channel_config();
        uint32_t socket = 0;
        // NaN needs its own attention because a comparison such as rate <= 0 is false for it. Each
        // channel gets its own socket, so none can be dropped as a repeat.
        for (float rate : {nan, inf, -inf, 0.0f, -1000.0f}) {
            ChannelInfo* info = config->add_active_channels();
            info->set_stream_id(StreamOf(26, socket++));
            // The integer rate is valid here, so the refusal shows that the float rate decides
            // when both are set. The channel after the loop sets only the integer rate, to 0, and
            // makes the sixth refusal.
            info->set_data_rate(1000);
            info->set_data_rate_float(rate);
        }
        ChannelInfo* zero = config->add_active_channels();
        zero->set_stream_id(StreamOf(27, 0));
        zero->set_data_rate(0);
        // One good channel in the same message shows that bad entries are dropped singly and do
        // not take the rest with them.
        AddActiveChannel(*config, kAin1, 1000.0);
    });
    EXPECT_EQ(logs.Count("6 channels with a sample rate that is not a positive number ignored"), 1u);
    ASSERT_EQ(Access::Channels(system).size(), 1u);
    EXPECT_EQ(Access::Channels(system).begin()->first, kAin1);
}

TEST_F(ProtobufParserTest, HelmetScanSlotsAreComparedWithThePreviousSet)
{
    LogCapture logs;
    Access::HelmetScanSlots(system) = {2};
    // Slot 2 was already scanning, so only slot 0 is new, and it is logged once although it is
    // listed twice.
    Status([](StatusPacket& status) {
        auto* scan = status.mutable_acc_status()->mutable_helmet_scan_status();
        scan->add_slot_num(0);
        scan->add_slot_num(2);
        scan->add_slot_num(0);
    });
    EXPECT_EQ(logs.Count("Started helmet scan slot: 0"), 1u);
    EXPECT_EQ(logs.Count("Started helmet scan slot: 2"), 0u);
    Access::HelmetScanSlots(system) = {0, 2};
    logs.Clear();
    // A status without any accessory part means that no slot is scanning any more, so both slots
    // in the set are reported as completed, in ascending order.
    Status([](StatusPacket& status) { status.set_hostname("no accessory status"); });
    const std::string text = logs.Text();
    const size_t first = text.find("Completed helmet scan slot: 0");
    const size_t second = text.find("Completed helmet scan slot: 2");
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    EXPECT_LT(first, second);
}

TEST_F(ProtobufParserTest, UpdateCommitIsReportedOnceAndCompletedByTheNextOtherStatus)
{
    // A negative argument leaves the system configuration out of the packet altogether, which is
    // different from sending some update status.
    auto update = [](int status) {
        return [=](StatusPacket& packet) {
            if (status >= 0) {
                packet.mutable_system_config()->set_update_status(static_cast<SystemConfig::UpdateStatusType>(status));
            }
        };
    };
    // Three pending reports give one event, and the second failure gives none because nothing is
    // pending by then. After that, a packet with no update status and one with UPDATE_IN_PROGRESS
    // each turn a pending commit into "commit ok".
    for (int i = 0; i < 3; ++i) Status(update(SystemConfig::UPDATE_PENDING_COMMIT));
    Status(update(SystemConfig::UPDATE_COMMIT_FAILED));
    Status(update(SystemConfig::UPDATE_COMMIT_FAILED));
    Status(update(SystemConfig::UPDATE_PENDING_COMMIT));
    Status(update(-1));
    Status(update(SystemConfig::UPDATE_PENDING_COMMIT));
    Status(update(SystemConfig::UPDATE_IN_PROGRESS));
    EXPECT_EQ(log.events, (std::vector<std::string>{"pending commit", "commit failed", "pending commit", "commit ok",
                                                    "pending commit", "commit ok"}));
    EXPECT_FALSE(Access::UpdateCommitPending(system));
}

}  // namespace
}  // namespace Sorvane::Test
