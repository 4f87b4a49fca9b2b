// The system object fed through its connection-thread entry with real protocol messages: the first
// chassis configuration builds the model and loads the settings cache before the same message's
// sensors are added; command responses reach the pending operations.

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "common/system_test_access.h"
#include "common/temp_home.h"
#include "sorvane/core/sorvane_system_impl.h"
#include "sorvane/proto/sorvane-protocol.pb.h"

namespace Sorvane {
namespace {

using Access = SorvaneSystemImplTestAccess;

// Feeds serialized protocol messages into the system's parse entry and checks the resulting model,
// sensors, cache use and callbacks. A status message is built as a packet, turned into bytes and
// parsed; the first one with chassis data creates the model, and its sensors are added after that.
// This handler adds two events to the recorded ones, so that one list shows the order of all of
// them. Command responses take the same path but act only on a pending operation with a matching
// sequence number.
class StatusHandler : public RecordingHandler {
public:
    void callbackHaveChassisConfig() override { events.push_back("haveChassisConfig"); }
    void callbackSensorConfigChanged() override { events.push_back("sensorConfigChanged"); }
};

// Serialized data may contain zero bytes, so the length is passed along with the pointer. The
// local string keeps the bytes alive for the whole call.
void Feed(SorvaneSystemImpl& system, const ProtocolPacket& packet)
{
    const std::string bytes = packet.SerializeAsString();
    system.ParseMessage(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
}

// Chassis 0: sensor card in slot 1, peripheral driver with a helmet in slot 2; chassis 1: a sensor
// card in slot 4. Sensors 0x000 (serial text "000001") and 0x10301.
ProtocolPacket FirstStatus(bool withNames)
{
    ProtocolPacket packet;
    StatusPacket* status = packet.mutable_status_message();
    // Without this block both name fields stay unset, which lets a test see what the system uses
    // when a message brings no names.
    if (withNames) {
        status->set_hostname("opm-host");
        status->set_systemname("Lab A");
    }
    ChassisConfig* first = status->add_chassis_config();
    first->set_chassis_num(0);
    first->set_serial_number(0xC0FFEE);
    first->set_chassis_version("3.1");
    SlotConfig* card = first->add_slot_config();
    card->set_slot_num(1);
    card->set_slot_type(SlotConfig::SLOT_TYPE_SENSOR_CARD);
    // Version 1.2.3 in the packed layout: major from bit 26, minor from bit 18, patch below.
    card->set_version((1u << 26) | (2u << 18) | 3u);
    card->mutable_accessory_config()->mutable_sensor_card_config()->set_mdac_serial(0xABC);
    SlotConfig* driver = first->add_slot_config();
    driver->set_slot_num(2);
    driver->set_slot_type(SlotConfig::SLOT_TYPE_PERIPHERAL_DRIVER);
    PeripheralDriverConfig* peripheral = driver->mutable_accessory_config()->mutable_peripheral_driver_config();
    peripheral->set_breakout_board_connected(true);
    peripheral->set_breakout_board_serial(0x77);
    HelmetConfig* helmet = peripheral->mutable_helmet_config();
    helmet->set_helmet_serial(0x4242);
    helmet->set_helmet_type("tarn");
    // Sent as a float but kept as text by the system, where 2.0f reads back as "2.0".
    helmet->set_helmet_version(2.0f);
    ChassisConfig* second = status->add_chassis_config();
    second->set_chassis_num(1);
    second->set_serial_number(0xBEEF);
    SlotConfig* secondCard = second->add_slot_config();
    secondCard->set_slot_num(4);
    secondCard->set_slot_type(SlotConfig::SLOT_TYPE_SENSOR_CARD);
    // 0x10301 is chassis 1, card position 3 (slot 4), channel 1. The table holds four entries for
    // chassis 0 first, so this sensor has number 4 + 1 + 1 = 6.
    for (uint32_t sensorId : {0x000u, 0x10301u}) {
        SensorConfig* sensor = status->add_sensor_config();
        sensor->set_sensor_id(sensorId);
        sensor->set_status(SensorConfig::SENSOR_STATUS_READY);
        sensor->set_status_val(5);
        // The serial text leaves out the lowest 8 bits, so 0x100 becomes "000001" and 0x200
        // becomes "000002".
        sensor->set_serial_number(sensorId == 0 ? 0x100 : 0x200);
    }
    return packet;
}

TEST(StatusMessages, FirstChassisConfigurationBuildsTheModel)
{
    SorvaneTest::TempHome home;
    SorvaneSystemImpl system("127.0.0.1");
    StatusHandler handler;
    system.RegisterCallbacks(&handler);
    EXPECT_EQ(system.GetSystemName(), "");
    Feed(system, FirstStatus(true));

    EXPECT_EQ(system.GetHostName(), "opm-host");
    EXPECT_EQ(system.GetSystemName(), "Lab A");
    const auto model = system.GetSorvaneModel();
    // Stops the test if a chassis is missing, since the lines below index into the vector.
    ASSERT_EQ(model->chassis.size(), 2u);
    EXPECT_EQ(model->chassis[0].serial, 0xC0FFEEu);
    EXPECT_EQ(model->chassis[0].version, "3.1");
    EXPECT_EQ(model->chassis[0].slots[0].type, SlotType::SensorCard);
    EXPECT_EQ(model->chassis[0].slots[0].versionMinor, 2u);
    // The slot holds its config through a base class, and the cast gives null if another kind of
    // config was stored.
    const auto* card = dynamic_cast<const SorvaneSensorCardConfig*>(model->chassis[0].slots[0].config.get());
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->mdacSerial, 0xABCu);
    // Helmet 2 is slot 2 of chassis 0, where the peripheral driver sits.
    EXPECT_EQ(system.GetHelmetSerial(2), 0x4242u);
    EXPECT_EQ(system.GetHelmetConfig(2)->version, "2.0");
    // Sensor numbers: chassis 0 card 1 gives 1-4, chassis 1 card 4 gives 5-8.
    const auto sensors = system.GetSensorConfig();
    ASSERT_EQ(sensors.size(), 2u);
    EXPECT_EQ(sensors.at(1).status, SensorStatus::Ready);
    EXPECT_EQ(sensors.at(6).serial, 0x200u);
    ASSERT_GE(handler.events.size(), 4u);
    EXPECT_EQ(handler.events[0], "helmetAdded 2 1");
    // Follows the helmet event, so the model is already filled when a client hears that a chassis
    // configuration exists.
    EXPECT_EQ(handler.events[1], "haveChassisConfig");
    EXPECT_EQ(handler.events.back(), "sensorConfigChanged");

    // A later configuration changes version texts only.
    ProtocolPacket later;
    ChassisConfig* again = later.mutable_status_message()->add_chassis_config();
    again->set_chassis_num(0);
    // The serial must equal the one already stored, or the new version text would not be taken
    // over.
    again->set_serial_number(0xC0FFEE);
    again->set_chassis_version("3.2");
    Feed(system, later);
    EXPECT_EQ(system.GetSorvaneModel()->chassis[0].version, "3.2");
    // Chassis 1 is absent from the later message but stays in the model.
    EXPECT_EQ(system.GetSorvaneModel()->chassis.size(), 2u);
}

TEST(StatusMessages, SensorsOfTheFirstMessageReadTheLoadedCache)
{
    // Declared before both systems so that they share one home directory and it outlives them.
    SorvaneTest::TempHome home;
    {
        SorvaneSystemImpl first("127.0.0.1");
        Feed(first, FirstStatus(false));
        // A status message without a name replaces the initial empty text with "unknown".
        EXPECT_EQ(first.GetSystemName(), "unknown");
        // The flags are set by serial text rather than by sensor number, and they have to reach
        // the second system through the cache, as nothing else is shared.
        first.SetSensorDisabled("000001", true);
        first.SetSensorMarkedAsBad("000002", true);
    }
    // Created after the first system is destroyed at the end of the block, so the two never run
    // side by side.
    SorvaneSystemImpl system("127.0.0.1");
    SorvaneTest::LogCapture capture;
    Feed(system, FirstStatus(false));
    const auto sensors = system.GetSensorConfig();
    // One message both loads the cache and adds the sensors. Had the sensors come first, their
    // records would have been made without the stored flags.
    EXPECT_TRUE(sensors.at(1).disabled);
    EXPECT_FALSE(sensors.at(1).markedBad);
    EXPECT_TRUE(sensors.at(6).markedBad);
    bool loaded = false;
    for (const auto& text : capture.Texts()) loaded |= text == "Load system cache";
    EXPECT_TRUE(loaded);
}

TEST(StatusMessages, CommandResponsesReachThePendingUpdate)
{
    SorvaneSystemImpl system("127.0.0.1");
    StatusHandler handler;
    system.RegisterCallbacks(&handler);
    // Puts an update in the pending state under sequence number 31 without sending a command.
    Access::PendUpdate(system, 31);
    // Only the last response ends the update: the first merely reports a beginning, and the second
    // carries another sequence number. If 30 were accepted, a successful upgrade would be recorded
    // instead of the failed one.
    for (auto [seq, resp] : {std::pair{31u, CmdResponse::RESP_BEGIN}, std::pair{30u, CmdResponse::RESP_COMPLETE},
                             std::pair{31u, CmdResponse::RESP_ERROR}}) {
        ProtocolPacket packet;
        packet.mutable_cmd_response()->set_seq_num(seq);
        packet.mutable_cmd_response()->set_resp(resp);
        Feed(system, packet);
    }
    EXPECT_EQ(handler.events, (std::vector<std::string>{"upgrade false"}));
    EXPECT_FALSE(Access::UpdatePending(system));
}

TEST(StatusMessages, GarbageIsDroppedWithoutHarm)
{
    SorvaneSystemImpl system("127.0.0.1");
    const uint8_t garbage[] = {0xFF, 0xFF, 0xFF, 0x01, 0x02};
    system.ParseMessage(garbage, sizeof(garbage));
    // The same buffer with length 0 covers the case where no bytes arrive at all.
    system.ParseMessage(garbage, 0);
    EXPECT_FALSE(system.HasChassisConfig());
}

}  // namespace
}  // namespace Sorvane
