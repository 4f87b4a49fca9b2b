#pragma once
// A two-chassis system with every kind of card, reported through hand-built status messages the
// way a chassis reports it. Chassis 0 lists non-sensor cards first, so sensor numbers (from the
// socket table) differ from the numbers the stream ids' arithmetic would give:
//
// chassis 0: slot 1 analog input (ai1-4, sockets 0-3), slots 2 and 3 sensor cards (sensors 1-4 in
//            sockets 4-7, sensors 5-8 in sockets 8-11), slot 4 HPI (hpi 1-6, sockets 18-23,
//            unconfigured), slot 5 peripheral driver with helmet and a board of serial 0 (helmet
//            position 1, socket 4; hpi 7-12), slot 6 digital input (di1, socket 5, in error),
//            slot 7 analog output (ao1-4, sockets 24-27), slot 8 helmet driver with helmet (helmet
//            position 2, socket 7), slot 9 digital output, slot 10 peripheral driver without
//            helmet, with a board (helmet position 3; hpi 13-18); slots 11-16 empty.
// chassis 1: slot 1 sensor card without card configuration (sensors 9-12, sockets 0-3), slot 2
//            peripheral driver without configuration (helmet position 4, socket 1; hpi 19-24).
//
// Sensor n's id: chassis << 16 | (socket / 4) << 8 | socket % 4, so sensor 1 is 0x100, sensor 5
// 0x200 and sensor 9 0x10000.

#include <cstdint>

#include "core/datapath_test_support.h"

namespace Sorvane::Test {

constexpr uint32_t StreamOn(uint32_t chassis, uint32_t type, uint32_t socket)
{
    return socket << 16 | type << 8 | chassis;
}

// A card or PTC version packed as the protocol carries it.
constexpr uint32_t PackedVersionWord(uint32_t major, uint32_t minor, uint32_t patch, bool dirty = false)
{
    return (dirty ? 1u << 31 : 0u) | major << 26 | minor << 18 | patch;
}

inline SlotConfig& AddCard(ChassisConfig& chassis, uint32_t slotNum, SlotConfig::EnumSlotType type, uint64_t serial,
                           uint32_t version, uint32_t available)
{
    SlotConfig* slot = chassis.add_slot_config();
    slot->set_slot_num(slotNum);
    slot->set_slot_type(type);
    slot->set_serial_number(serial);
    slot->set_version(version);
    slot->set_version_available(available);
    return *slot;
}

inline void FillFullSystem(StatusPacket& status)
{
    status.set_hostname("fullhost");
    const uint32_t v2 = PackedVersionWord(2, 0, 1);

    ChassisConfig* first = status.add_chassis_config();
    first->set_chassis_num(0);
    first->set_serial_number(0xABC123);
    first->set_chassis_version("2.4.1");
    PtcConfig* ptc = first->mutable_ptc_config();
    ptc->add_serial_number(1);
    ptc->add_serial_number(2);
    ptc->add_serial_number(3);
    ptc->set_firmware_version(PackedVersionWord(1, 12, 300, true));

    AddCard(*first, 1, SlotConfig::SLOT_TYPE_ANALOG_INPUT, 0x11, PackedVersionWord(1, 12, 300),
            PackedVersionWord(1, 12, 301));
    AddCard(*first, 2, SlotConfig::SLOT_TYPE_SENSOR_CARD, 0x22, v2, v2)
        .mutable_accessory_config()
        ->mutable_sensor_card_config()
        ->set_mdac_serial(0x5151);
    AddCard(*first, 3, SlotConfig::SLOT_TYPE_SENSOR_CARD, 0x33, PackedVersionWord(2, 0, 1, true),
            PackedVersionWord(2, 1, 0))
        .mutable_accessory_config()
        ->mutable_sensor_card_config()
        ->set_mdac_serial(0);
    AddCard(*first, 4, SlotConfig::SLOT_TYPE_HPI, 0x44, v2, v2).set_slot_status(SlotConfig::SLOT_STATUS_UNCONFIGURED);
    PeripheralDriverConfig* driver = AddCard(*first, 5, SlotConfig::SLOT_TYPE_PERIPHERAL_DRIVER, 0x55, v2, v2)
                                         .mutable_accessory_config()
                                         ->mutable_peripheral_driver_config();
    driver->mutable_helmet_config()->set_helmet_serial(0x4E11);
    driver->mutable_helmet_config()->set_helmet_type("tarn");
    driver->mutable_helmet_config()->set_helmet_version(2.0f);
    driver->set_breakout_board_connected(true);
    driver->set_breakout_board_serial(0);
    AddCard(*first, 6, SlotConfig::SLOT_TYPE_DIGITAL_INPUT, 0x66, v2, v2)
        .set_slot_status(SlotConfig::SLOT_STATUS_ERROR);
    AddCard(*first, 7, SlotConfig::SLOT_TYPE_ANALOG_OUTPUT, 0x77, v2, v2);
    HelmetConfig* helmet = AddCard(*first, 8, SlotConfig::SLOT_TYPE_HELMET_DRIVER, 0x88, v2, v2)
                               .mutable_accessory_config()
                               ->mutable_helmet_card_config();
    helmet->set_helmet_serial(0x4E22);
    helmet->set_helmet_type("fjord");
    helmet->set_helmet_version(1.0f);
    AddCard(*first, 9, SlotConfig::SLOT_TYPE_DIGITAL_OUTPUT, 0x99, v2, v2);
    PeripheralDriverConfig* board = AddCard(*first, 10, SlotConfig::SLOT_TYPE_PERIPHERAL_DRIVER, 0xAA, v2, v2)
                                        .mutable_accessory_config()
                                        ->mutable_peripheral_driver_config();
    board->set_breakout_board_connected(true);
    board->set_breakout_board_serial(0xB0B);

    ChassisConfig* second = status.add_chassis_config();
    second->set_chassis_num(1);
    second->set_serial_number(0xDEF);
    second->set_chassis_version("2.4.0");
    AddCard(*second, 1, SlotConfig::SLOT_TYPE_SENSOR_CARD, 0xC1, v2, v2);
    AddCard(*second, 2, SlotConfig::SLOT_TYPE_PERIPHERAL_DRIVER, 0xC2, v2, v2);
}

inline void ReportSensor(StatusPacket& status, uint32_t sensorId, SensorConfig::SensorStatusType state, uint64_t serial)
{
    SensorConfig* sensor = status.add_sensor_config();
    sensor->set_sensor_id(sensorId);
    sensor->set_status(state);
    sensor->set_status_val(static_cast<uint32_t>(state));
    sensor->set_serial_number(serial);
}

inline void ReportSensorFields(StatusPacket& status, uint32_t sensorId, SensorConfig::SensorStatusType state,
                               uint64_t serial, float bx, float by, float bz)
{
    ReportSensor(status, sensorId, state, serial);
    BaseFields* fields = status.mutable_sensor_config(status.sensor_config_size() - 1)->mutable_base_fields();
    fields->set_bx(bx);
    fields->set_by(by);
    fields->set_bz(bz);
}

}  // namespace Sorvane::Test
