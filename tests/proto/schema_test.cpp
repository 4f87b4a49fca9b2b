// The two protocol schemas against the wire contract with the chassis: every field's number, label,
// type and oneof, each field's encoding checked against bytes built by hand, and the decoding rules
// the message parser and device discovery rely on (presence, defaults, unknown enum numbers,
// packed input, repeated and merged fields).

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "proto/wire_bytes.h"
#include "sorvane/proto/discovery.pb.h"
#include "sorvane/proto/sorvane-protocol.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::LogSilencer;
using google::protobuf::Message;
using google::protobuf::MessageFactory;
using google::protobuf::UnknownFieldSet;
using namespace WireBytes;

// A table-level label, not protobuf's own. Protobuf gives a oneof member the label optional, so
// OneOf is a separate value here: it makes the declaration test demand a oneof of the given name,
// while Opt demands that the field belongs to none.
enum Label { Opt, Req, Rep, OneOf };
using T = FieldDescriptor::Type;

// One expected field, filled in by position. The defaults let a plain scalar row stop after its
// label. A message or enum field outside a oneof has to pass "" for oneof first, or its type name
// would land in the wrong member.
struct FieldRow {
    const char* message;  // full name
    const char* field;
    int number;
    // Compared with the descriptor's type and also used by OneValue to pick the encoding, so a
    // wrong type here fails in two tests.
    T type;
    Label label;
    // Looked at only when the label is OneOf; the text is the bare oneof name, without the
    // message's name.
    const char* oneof = "";     // oneof name, for Label OneOf
    // Compared for MSG and ENUM rows only. For an ENUM row it is also the key into kEnumSizes, so
    // a new enum type needs an entry there too.
    const char* typeName = "";  // full name of a message or enum field's type
    // Must be a number the enum lists. Any other would go to the unknown-field store on parsing,
    // and the round-trip test requires that store to be empty. The rows use the highest number of
    // each enum.
    int enumValue = 0;          // a valid number of that enum, used for the golden bytes
};

// Short names keep a table row on one line. They are constexpr because OneValue uses them as case
// labels, which have to be constant expressions. A field type without an alias here also has no
// case there.
constexpr T U32 = FieldDescriptor::TYPE_UINT32;
constexpr T U64 = FieldDescriptor::TYPE_UINT64;
constexpr T I32 = FieldDescriptor::TYPE_INT32;
constexpr T BOOL = FieldDescriptor::TYPE_BOOL;
constexpr T FLT = FieldDescriptor::TYPE_FLOAT;
constexpr T DBL = FieldDescriptor::TYPE_DOUBLE;
constexpr T STR = FieldDescriptor::TYPE_STRING;
constexpr T ENUM = FieldDescriptor::TYPE_ENUM;
constexpr T MSG = FieldDescriptor::TYPE_MESSAGE;

// Prefixes joined to the next literal by the compiler, so S "SensorId" becomes "Sorvane.SensorId".
// The trailing dot is part of the prefix. Both macros are undefined again after the tables, since
// such short names would otherwise replace any later identifier S or D.
#define S "Sorvane."
#define D "Sorvane.Discovery."

// Every field of both schemas, messages in file order.
const std::vector<FieldRow> kFields = {
    {S "ChassisAddress", "chassis_num", 1, U32, Req},
    {S "ChassisAddress", "slot_num", 2, U32, Req},
    {S "ChassisAddress", "port_num", 3, U32, Req},
    {S "SensorId", "chassis_address", 1, MSG, OneOf, "oneof_address", S "ChassisAddress"},
    {S "SensorId", "sensor_location", 2, STR, OneOf, "oneof_address"},
    {S "SensorId", "sensor_num", 3, U32, OneOf, "oneof_address"},
    {S "SensorId", "sensor_id", 4, U32, OneOf, "oneof_address"},
    {S "CmdSensorSetModeMessage", "mode_val", 1, U32, Opt},
    {S "CmdSetSensorFiltering", "enable", 1, BOOL, Opt},
    {S "CmdSensorMessage", "sensor_id", 1, MSG, Rep, "", S "SensorId"},
    {S "CmdSensorMessage", "restart_message", 2, MSG, OneOf, "oneof_sensorcmd", S "CmdSensorRestartMessage"},
    {S "CmdSensorMessage", "stop_message", 3, MSG, OneOf, "oneof_sensorcmd", S "CmdSensorStopMessage"},
    {S "CmdSensorMessage", "initialize_message", 4, MSG, OneOf, "oneof_sensorcmd", S "CmdSensorInitializeMessage"},
    {S "CmdSensorMessage", "set_mode_message", 5, MSG, OneOf, "oneof_sensorcmd", S "CmdSensorSetModeMessage"},
    {S "CmdSensorMessage", "set_filtering_message", 6, MSG, OneOf, "oneof_sensorcmd", S "CmdSetSensorFiltering"},
    {S "CmdUpdateMessage", "uri", 1, STR, Req},
    {S "CmdFirmwareUpdateMessage", "slot_num", 1, U32, Rep},
    {S "CmdRebootMessage", "poweroff", 1, BOOL, Opt},
    {S "CmdHelmetScanMessage", "slot_num", 1, U32, Opt},
    {S "CmdHelmetScanMessage", "command", 3, ENUM, Req, "", S "CmdHelmetScanMessage.HelmetScanCommand", 3},
    {S "CmdHelmetScanMessage", "coil_list", 4, MSG, Rep, "", S "CmdHelmetScanMessage.CoilParams"},
    {S "CmdHelmetScanMessage.CoilParams", "coil_num", 1, U32, Opt},
    {S "CmdHelmetScanMessage.CoilParams", "coil_mux", 2, U32, Opt},
    {S "CmdStreamCtrl", "stream", 1, U32, Opt},
    {S "CmdStreamCtrl", "chan", 2, U32, Rep},
    {S "CmdStreamCtrl", "enable", 3, BOOL, Opt},
    {S "CmdStreamCtrl", "exclusive", 4, BOOL, Opt},
    {S "CmdStreamCtrl", "mux", 5, U32, Opt},
    {S "CmdStreamCtrl", "rate", 6, DBL, Opt},
    {S "CmdPrivilegeLevel", "from_level", 1, U32, Opt},
    {S "CmdPrivilegeLevel", "to_level", 2, U32, Opt},
    {S "CmdPrivilegeLevel", "restore", 3, BOOL, Opt},
    {S "CmdTrueField", "enable", 1, BOOL, Opt},
    {S "CmdWavegenConfigMessage", "id", 1, U32, Req},
    {S "CmdWavegenConfigMessage", "clear", 2, BOOL, Opt},
    {S "CmdWavegenConfigMessage", "shape", 3, ENUM, Opt, "", S "CmdWavegenConfigMessage.WavegenShape", 6},
    {S "CmdWavegenConfigMessage", "frequency", 4, DBL, Opt},
    {S "CmdWavegenConfigMessage", "phase", 5, DBL, Opt},
    {S "CmdWavegenConfigMessage", "amplitude", 6, I32, Opt},
    {S "CmdWavegenConfigMessage", "dcoffset", 7, I32, Opt},
    {S "CmdWavegenConfigMessage", "pulse_delay", 8, DBL, Opt},
    {S "CmdWavegenConfigMessage", "shape_val", 9, U32, Opt},
    {S "CmdAnalogOutChannelControl", "aout_id", 1, U32, Req},
    {S "CmdAnalogOutChannelControl", "wavegen_mask", 2, U32, Opt},
    {S "CmdHpiChannelControl", "hpi_id", 1, U32, Req},
    {S "CmdHpiChannelControl", "wavegen_mask", 2, U32, Opt},
    {S "CmdSystemConfigMessage", "system_name", 1, STR, Opt},
    {S "CmdRemoveUploadFiles", "filename", 1, STR, Rep},
    {S "CmdInstallParameterFile", "filename", 1, STR, Req},
    {S "CmdSetTime", "sec_since_epoch", 1, U64, Opt},
    {S "AnalogSequenceItem", "runtime_in_ms", 1, U32, Opt},
    {S "AnalogSequenceItem", "wavegen_config", 2, MSG, Opt, "", S "CmdWavegenConfigMessage"},
    {S "AnalogSequenceItem", "analog_out_control", 3, MSG, OneOf, "oneof_accessory_type",
     S "CmdAnalogOutChannelControl"},
    {S "AnalogSequenceItem", "hpi_channel_control", 4, MSG, OneOf, "oneof_accessory_type", S "CmdHpiChannelControl"},
    {S "CmdAnalogSequencer", "sequences", 1, MSG, Rep, "", S "AnalogSequenceItem"},
    {S "CmdLogLevel", "component", 1, STR, Opt},
    {S "CmdLogLevel", "level_val", 2, U32, Opt},
    {S "CmdLogLevel", "restore", 3, BOOL, Opt},
    {S "CmdPacket", "seq_num", 1, U32, Req},
    {S "CmdPacket", "sensor_message", 2, MSG, OneOf, "oneof_cmdmessage", S "CmdSensorMessage"},
    {S "CmdPacket", "update_message", 3, MSG, OneOf, "oneof_cmdmessage", S "CmdUpdateMessage"},
    {S "CmdPacket", "reboot_message", 4, MSG, OneOf, "oneof_cmdmessage", S "CmdRebootMessage"},
    {S "CmdPacket", "helmet_scan_message", 5, MSG, OneOf, "oneof_cmdmessage", S "CmdHelmetScanMessage"},
    {S "CmdPacket", "commit_message", 6, MSG, OneOf, "oneof_cmdmessage", S "CmdUpdateCommitMessage"},
    {S "CmdPacket", "streamctrl_message", 7, MSG, OneOf, "oneof_cmdmessage", S "CmdStreamCtrl"},
    {S "CmdPacket", "privilege_message", 8, MSG, OneOf, "oneof_cmdmessage", S "CmdPrivilegeLevel"},
    {S "CmdPacket", "truefield_message", 9, MSG, OneOf, "oneof_cmdmessage", S "CmdTrueField"},
    {S "CmdPacket", "firmware_update_message", 10, MSG, OneOf, "oneof_cmdmessage", S "CmdFirmwareUpdateMessage"},
    {S "CmdPacket", "wavegen_config_message", 11, MSG, OneOf, "oneof_cmdmessage", S "CmdWavegenConfigMessage"},
    {S "CmdPacket", "wavegen_reset_message", 12, MSG, OneOf, "oneof_cmdmessage", S "CmdWaveGenResetMessage"},
    {S "CmdPacket", "aout_channel_control_message", 13, MSG, OneOf, "oneof_cmdmessage", S "CmdAnalogOutChannelControl"},
    {S "CmdPacket", "hpi_channel_control_message", 14, MSG, OneOf, "oneof_cmdmessage", S "CmdHpiChannelControl"},
    {S "CmdPacket", "system_config_message", 15, MSG, OneOf, "oneof_cmdmessage", S "CmdSystemConfigMessage"},
    {S "CmdPacket", "collect_diagnostics_message", 16, MSG, OneOf, "oneof_cmdmessage", S "CmdCollectDiagnostics"},
    {S "CmdPacket", "remove_upload_files_message", 17, MSG, OneOf, "oneof_cmdmessage", S "CmdRemoveUploadFiles"},
    {S "CmdPacket", "install_parameter_file_message", 18, MSG, OneOf, "oneof_cmdmessage", S "CmdInstallParameterFile"},
    {S "CmdPacket", "revoke_certificates_message", 19, MSG, OneOf, "oneof_cmdmessage", S "CmdRevokeCertificates"},
    {S "CmdPacket", "set_time_message", 20, MSG, OneOf, "oneof_cmdmessage", S "CmdSetTime"},
    {S "CmdPacket", "analog_sequencer_message", 21, MSG, OneOf, "oneof_cmdmessage", S "CmdAnalogSequencer"},
    {S "CmdPacket", "log_level_message", 22, MSG, OneOf, "oneof_cmdmessage", S "CmdLogLevel"},
    {S "CmdCollectDiagnosticsResponseMessage", "filename", 1, STR, Rep},
    {S "CmdResponseMessage", "collect_diagnostics_response_message", 1, MSG, OneOf, "oneof_cmdrespmessage",
     S "CmdCollectDiagnosticsResponseMessage"},
    {S "CmdResponse", "seq_num", 1, U32, Req},
    {S "CmdResponse", "resp", 2, ENUM, Req, "", S "CmdResponse.EnumRespType", 5},
    {S "CmdResponse", "message", 3, STR, Opt},
    {S "CmdResponse", "progress", 4, U32, Opt},
    {S "CmdResponse", "status", 5, U32, Opt},
    {S "CmdResponse", "resp_message", 6, MSG, Opt, "", S "CmdResponseMessage"},
    {S "HelmetConfig", "helmet_serial", 1, U64, Opt},
    {S "HelmetConfig", "helmet_type", 2, STR, Opt},
    {S "HelmetConfig", "helmet_version", 3, FLT, Opt},
    {S "PeripheralDriverConfig", "helmet_config", 1, MSG, Opt, "", S "HelmetConfig"},
    {S "PeripheralDriverConfig", "breakout_board_connected", 2, BOOL, Opt},
    {S "PeripheralDriverConfig", "helmet_connected", 3, BOOL, Opt},
    {S "PeripheralDriverConfig", "breakout_board_serial", 4, U64, Opt},
    {S "SensorCardConfig", "mdac_serial", 1, U64, Opt},
    {S "AccessoryConfig", "sensor_card_config", 1, MSG, OneOf, "oneof_accessoryconfig", S "SensorCardConfig"},
    {S "AccessoryConfig", "helmet_card_config", 2, MSG, OneOf, "oneof_accessoryconfig", S "HelmetConfig"},
    {S "AccessoryConfig", "peripheral_driver_config", 3, MSG, OneOf, "oneof_accessoryconfig",
     S "PeripheralDriverConfig"},
    {S "SlotConfig", "slot_num", 1, U32, Req},
    {S "SlotConfig", "slot_type", 2, ENUM, Req, "", S "SlotConfig.EnumSlotType", 7},
    {S "SlotConfig", "serial_number", 3, U64, Opt},
    {S "SlotConfig", "firmware_version", 4, STR, Opt},
    {S "SlotConfig", "hardware_version", 5, STR, Opt},
    {S "SlotConfig", "slot_status", 6, ENUM, Opt, "", S "SlotConfig.EnumSlotStatus", 3},
    {S "SlotConfig", "version", 7, U32, Opt},
    {S "SlotConfig", "version_available", 8, U32, Opt},
    {S "SlotConfig", "accessory_config", 9, MSG, Opt, "", S "AccessoryConfig"},
    {S "PtcConfig", "serial_number", 1, U32, Rep},
    {S "PtcConfig", "firmware_version", 2, U32, Opt},
    {S "PtcConfig", "version_available", 3, U32, Opt},
    {S "ChassisConfig", "chassis_num", 1, U32, Req},
    {S "ChassisConfig", "slot_config", 2, MSG, Rep, "", S "SlotConfig"},
    {S "ChassisConfig", "serial_number", 3, U64, Opt},
    {S "ChassisConfig", "chassis_version", 4, STR, Opt},
    {S "ChassisConfig", "ptc_config", 5, MSG, Opt, "", S "PtcConfig"},
    {S "ChannelInfo", "stream_id", 1, U32, Req},
    {S "ChannelInfo", "data_rate", 2, U32, Req},
    {S "ChannelInfo", "calibration", 3, FLT, Opt},
    {S "ChannelInfo", "data_rate_float", 4, FLT, Opt},
    {S "ChannelConfig", "active_channels", 1, MSG, Rep, "", S "ChannelInfo"},
    {S "ChannelConfig", "added_channels", 2, U32, Rep},
    {S "ChannelConfig", "removed_channels", 3, U32, Rep},
    {S "BaseFields", "bx", 1, FLT, Opt},
    {S "BaseFields", "by", 2, FLT, Opt},
    {S "BaseFields", "bz", 3, FLT, Opt},
    {S "SensorConfig", "sensor_id", 1, U32, Req},
    {S "SensorConfig", "status", 2, ENUM, Req, "", S "SensorConfig.SensorStatusType", 7},
    {S "SensorConfig", "status_val", 3, U32, Req},
    {S "SensorConfig", "serial_number", 4, U64, Opt},
    {S "SensorConfig", "base_fields", 5, MSG, Opt, "", S "BaseFields"},
    {S "SensorConfig", "sensor_mode_val", 6, U32, Opt},
    {S "SensorConfig", "filter_disable", 7, BOOL, Opt},
    {S "HelmetScanStatusMessage", "slot_num", 1, U32, Rep},
    {S "HelmetScanStatusMessage", "progress", 2, U32, Opt},
    {S "AccessoryStatus", "helmet_scan_status", 1, MSG, Opt, "", S "HelmetScanStatusMessage"},
    {S "SystemConfig", "update_status", 1, ENUM, Opt, "", S "SystemConfig.UpdateStatusType", 2},
    {S "ErrorMessage", "component", 1, U32, Opt},
    {S "ErrorMessage", "error_code", 2, U32, Opt},
    {S "StatusPacket", "chassis_config", 1, MSG, Rep, "", S "ChassisConfig"},
    {S "StatusPacket", "channel_config", 2, MSG, Opt, "", S "ChannelConfig"},
    {S "StatusPacket", "hostname", 3, STR, Opt},
    {S "StatusPacket", "sensor_config", 4, MSG, Rep, "", S "SensorConfig"},
    {S "StatusPacket", "acc_status", 5, MSG, Opt, "", S "AccessoryStatus"},
    {S "StatusPacket", "system_config", 6, MSG, Opt, "", S "SystemConfig"},
    {S "StatusPacket", "sensor_removed", 7, U32, Rep},
    {S "StatusPacket", "systemname", 8, STR, Opt},
    {S "StatusPacket", "error_message", 9, MSG, Rep, "", S "ErrorMessage"},
    {S "StatusPacket", "bzcross_mode_only", 10, BOOL, Opt},
    {S "ProtocolPacket", "status_message", 1, MSG, OneOf, "oneof_protocol", S "StatusPacket"},
    {S "ProtocolPacket", "cmd_message", 2, MSG, OneOf, "oneof_protocol", S "CmdPacket"},
    {S "ProtocolPacket", "cmd_response", 3, MSG, OneOf, "oneof_protocol", S "CmdResponse"},
    {D "DeviceInfo", "name", 1, STR, Opt},
    {D "DeviceInfo", "version", 2, STR, Opt},
    {D "DeviceInfo", "device_type", 3, ENUM, Opt, "", D "DeviceInfo.EnumDeviceType", 0},
    {D "DeviceInfo", "serial_str", 4, STR, Opt},
    {D "DeviceInfo", "num_chassis", 5, U32, Opt},
    {D "DeviceInfo", "system_status", 6, ENUM, Opt, "", D "DeviceInfo.EnumSystemStatus", 3},
    {D "DeviceInfo", "status_message", 7, STR, Opt},
    {D "DeviceInfo", "serial_number", 8, U64, Opt},
    {D "DeviceInfo", "system_status_val", 9, U32, Opt},
    {D "DataConnect", "session_id", 1, U32, Opt},
};

// Messages without fields, which the field table cannot name.
const std::set<std::string> kEmptyMessages = {
    S "CmdSensorRestartMessage", S "CmdSensorStopMessage",  S "CmdSensorInitializeMessage", S "CmdUpdateCommitMessage",
    S "CmdWaveGenResetMessage",  S "CmdCollectDiagnostics", S "CmdRevokeCertificates",
};

// Top-level messages of the status-link schema, in file order.
const std::vector<std::string> kProtocolMessages = {
    "ChassisAddress",
    "SensorId",
    "CmdSensorRestartMessage",
    "CmdSensorStopMessage",
    "CmdSensorInitializeMessage",
    "CmdSensorSetModeMessage",
    "CmdSetSensorFiltering",
    "CmdSensorMessage",
    "CmdUpdateMessage",
    "CmdUpdateCommitMessage",
    "CmdFirmwareUpdateMessage",
    "CmdRebootMessage",
    "CmdHelmetScanMessage",
    "CmdStreamCtrl",
    "CmdPrivilegeLevel",
    "CmdTrueField",
    "CmdWavegenConfigMessage",
    "CmdWaveGenResetMessage",
    "CmdAnalogOutChannelControl",
    "CmdHpiChannelControl",
    "CmdSystemConfigMessage",
    "CmdCollectDiagnostics",
    "CmdRemoveUploadFiles",
    "CmdInstallParameterFile",
    "CmdRevokeCertificates",
    "CmdSetTime",
    "AnalogSequenceItem",
    "CmdAnalogSequencer",
    "CmdLogLevel",
    "CmdPacket",
    "CmdCollectDiagnosticsResponseMessage",
    "CmdResponseMessage",
    "CmdResponse",
    "HelmetConfig",
    "PeripheralDriverConfig",
    "SensorCardConfig",
    "AccessoryConfig",
    "SlotConfig",
    "PtcConfig",
    "ChassisConfig",
    "ChannelInfo",
    "ChannelConfig",
    "BaseFields",
    "SensorConfig",
    "HelmetScanStatusMessage",
    "AccessoryStatus",
    "SystemConfig",
    "ErrorMessage",
    "StatusPacket",
    "ProtocolPacket",
};

#undef S
#undef D

// Enum numbers, checked at compile time through the generated names the library's code uses.
static_assert(Sorvane::CmdHelmetScanMessage_HelmetScanCommand_HELMET_SCAN_PREPARE == 1);
// This enum starts at 1, so 0 is not a command: a helmet scan message carrying command 0 ends up
// with the field absent, which the unknown-number test checks.
static_assert(Sorvane::CmdHelmetScanMessage_HelmetScanCommand_HELMET_SCAN_BEGIN == 2);
static_assert(Sorvane::CmdHelmetScanMessage_HelmetScanCommand_HELMET_SCAN_ABORT == 3);
// Zero is a listed shape, so an absent shape reads the same as an explicit DC. Only has_shape()
// tells them apart.
static_assert(Sorvane::CmdWavegenConfigMessage_WavegenShape_WAVEGEN_SHAPE_DC == 0);
static_assert(Sorvane::CmdWavegenConfigMessage_WavegenShape_WAVEGEN_SHAPE_SQUARE == 1);
static_assert(Sorvane::CmdWavegenConfigMessage_WavegenShape_WAVEGEN_SHAPE_SAWTOOTH == 2);
static_assert(Sorvane::CmdWavegenConfigMessage_WavegenShape_WAVEGEN_SHAPE_TRIANGLE == 3);
static_assert(Sorvane::CmdWavegenConfigMessage_WavegenShape_WAVEGEN_SHAPE_SINE == 4);
static_assert(Sorvane::CmdWavegenConfigMessage_WavegenShape_WAVEGEN_SHAPE_COSINE == 5);
static_assert(Sorvane::CmdWavegenConfigMessage_WavegenShape_WAVEGEN_SHAPE_TRNG == 6);
// The response codes have no zero. An absent resp reads as the first listed value, RESP_OK, so
// code that reads resp without checking has_resp() would take a missing or unknown code for
// success.
static_assert(Sorvane::CmdResponse_EnumRespType_RESP_OK == 1);
static_assert(Sorvane::CmdResponse_EnumRespType_RESP_ERROR == 2);
static_assert(Sorvane::CmdResponse_EnumRespType_RESP_BEGIN == 3);
static_assert(Sorvane::CmdResponse_EnumRespType_RESP_COMPLETE == 4);
static_assert(Sorvane::CmdResponse_EnumRespType_RESP_IN_PROGRESS == 5);
// Zero is the first slot type, and so what slot_type reads as when it is absent or carries an
// unknown number. A slot of type 8 therefore reads as a sensor card unless presence is checked.
static_assert(Sorvane::SlotConfig_EnumSlotType_SLOT_TYPE_SENSOR_CARD == 0);
static_assert(Sorvane::SlotConfig_EnumSlotType_SLOT_TYPE_HELMET_DRIVER == 1);
static_assert(Sorvane::SlotConfig_EnumSlotType_SLOT_TYPE_DIGITAL_INPUT == 2);
static_assert(Sorvane::SlotConfig_EnumSlotType_SLOT_TYPE_DIGITAL_OUTPUT == 3);
static_assert(Sorvane::SlotConfig_EnumSlotType_SLOT_TYPE_ANALOG_INPUT == 4);
static_assert(Sorvane::SlotConfig_EnumSlotType_SLOT_TYPE_ANALOG_OUTPUT == 5);
static_assert(Sorvane::SlotConfig_EnumSlotType_SLOT_TYPE_HPI == 6);
static_assert(Sorvane::SlotConfig_EnumSlotType_SLOT_TYPE_PERIPHERAL_DRIVER == 7);
// An absent slot_status reads as OK, because the first listed value serves as the default of an
// optional enum field.
static_assert(Sorvane::SlotConfig_EnumSlotStatus_SLOT_STATUS_OK == 0);
static_assert(Sorvane::SlotConfig_EnumSlotStatus_SLOT_STATUS_UNCONFIGURED == 1);
static_assert(Sorvane::SlotConfig_EnumSlotStatus_SLOT_STATUS_ERROR == 2);
static_assert(Sorvane::SlotConfig_EnumSlotStatus_SLOT_STATUS_LVDS_LINK_ERROR == 3);
// Here the default is the neutral value: a sensor whose status is missing or unknown reads as
// unavailable, not as ready or failed.
static_assert(Sorvane::SensorConfig_SensorStatusType_SENSOR_STATUS_UNAVAILABLE == 0);
static_assert(Sorvane::SensorConfig_SensorStatusType_SENSOR_STATUS_OFF == 1);
static_assert(Sorvane::SensorConfig_SensorStatusType_SENSOR_STATUS_STARTING == 2);
static_assert(Sorvane::SensorConfig_SensorStatusType_SENSOR_STATUS_STARTED == 3);
static_assert(Sorvane::SensorConfig_SensorStatusType_SENSOR_STATUS_FIELD_COMPENSATING == 4);
static_assert(Sorvane::SensorConfig_SensorStatusType_SENSOR_STATUS_READY == 5);
static_assert(Sorvane::SensorConfig_SensorStatusType_SENSOR_STATUS_ERROR == 6);
static_assert(Sorvane::SensorConfig_SensorStatusType_SENSOR_STATUS_REMOVED == 7);
// An absent update_status reads as UPDATE_IN_PROGRESS, so presence has to be checked before the
// value means that an update is running.
static_assert(Sorvane::SystemConfig_UpdateStatusType_UPDATE_IN_PROGRESS == 0);
static_assert(Sorvane::SystemConfig_UpdateStatusType_UPDATE_PENDING_COMMIT == 1);
static_assert(Sorvane::SystemConfig_UpdateStatusType_UPDATE_COMMIT_FAILED == 2);
// An absent or unknown system_status reads as OK. The number 4, one past the last listed value, is
// one of the cases in the unknown-number test.
static_assert(Sorvane::Discovery::DeviceInfo_EnumSystemStatus_SYSTEM_STATUS_OK == 0);
static_assert(Sorvane::Discovery::DeviceInfo_EnumSystemStatus_SYSTEM_STATUS_STARTING == 1);
static_assert(Sorvane::Discovery::DeviceInfo_EnumSystemStatus_SYSTEM_STATUS_WARNING == 2);
static_assert(Sorvane::Discovery::DeviceInfo_EnumSystemStatus_SYSTEM_STATUS_ERROR == 3);
// The only device type, numbered 0. Its table row encodes that zero, so the round trip also shows
// that an optional field explicitly set to 0 is still written.
static_assert(Sorvane::Discovery::DeviceInfo_EnumDeviceType_DEVICE_TYPE_SORVANE == 0);

// Enum types, with their number of values: no value may be missing or extra.
const std::map<std::string, int> kEnumSizes = {
    {"Sorvane.CmdHelmetScanMessage.HelmetScanCommand", 3},
    {"Sorvane.CmdWavegenConfigMessage.WavegenShape", 7},
    {"Sorvane.CmdResponse.EnumRespType", 5},
    {"Sorvane.SlotConfig.EnumSlotType", 8},
    {"Sorvane.SlotConfig.EnumSlotStatus", 4},
    {"Sorvane.SensorConfig.SensorStatusType", 8},
    {"Sorvane.SystemConfig.UpdateStatusType", 3},
    {"Sorvane.Discovery.DeviceInfo.EnumSystemStatus", 4},
    {"Sorvane.Discovery.DeviceInfo.EnumDeviceType", 1},
};

// Looks a message up by full name, with nested types separated by a dot as in
// "Sorvane.CmdHelmetScanMessage.CoilParams". The result is null for an unknown name, so callers
// assert on it before use. The pool owns the descriptor; callers must not delete it.
const Descriptor* FindMessage(const std::string& fullName)
{
    // Touching one class of each file makes sure both descriptors are registered.
    Sorvane::ProtocolPacket::descriptor();
    // The discovery schema is a file of its own, with no import linking the two, so touching
    // ProtocolPacket alone says nothing about this one.
    Sorvane::Discovery::DeviceInfo::descriptor();
    return DescriptorPool::generated_pool()->FindMessageTypeByName(fullName);
}

// One occurrence of the field, with a value that only round-trips through the declared type: a
// full 32-bit word, a 64-bit value above 2^63, a negative int32, a fixed32 float, a fixed64 double.
std::string OneValue(const FieldRow& row)
{
    // The table keeps the number as int because the descriptor API returns int; the byte builders
    // take it unsigned.
    const uint32_t n = static_cast<uint32_t>(row.number);
    switch (row.type) {
    case U32:
        // Were the field declared int32, this value would be read as -1 and written back
        // sign-extended in ten bytes instead of five, so the comparison would fail. For
        // chassis_num the bytes are 08 ff ff ff ff 0f.
        return VarintField(n, 0xFFFFFFFFu);
    case U64:
        // Bits 63 and 0 are set. A field cut to 32 bits would keep only the 1 and write a single
        // value byte instead of ten.
        return VarintField(n, 0x8000000000000001ull);
    case I32:
        // A negative int32 travels sign-extended to 64 bits, as a ten-byte varint. A uint32 field
        // would keep 0xFFFFFFFE and write five bytes, so the two kinds cannot be confused.
        return Int32Field(n, -2);
    case BOOL:
        return VarintField(n, 1);
    case FLT:
        // Exactly representable in binary, so the four bytes are not subject to rounding. A double
        // field expects a different wire type and would leave this value among the unknown fields.
        return FloatField(n, -1.25f);
    case DBL:
        // Has no exact binary form, so passing through a float on the way would drop low bits and
        // change the eight bytes.
        return DoubleField(n, 1234.5e-7);
    case STR:
        return LenField(n, "Ab");
    case ENUM:
        // The number comes from the row because no single value is listed in every enum: 0 is
        // missing from the response codes, and the device type has nothing but 0.
        return VarintField(n, static_cast<uint64_t>(row.enumValue));
    case MSG:
        // An empty sub-message is a tag and a zero length, and that is enough to make the field
        // present. Required fields inside it stay missing, which is why the round-trip test parses
        // and serialises with the partial calls.
        return LenField(n, "");
    default:
        // A row of a type without a case yields no bytes, and the round-trip test then fails on it
        // because the field is neither present nor counted.
        return {};
    }
}

// Serves as the trace label for a failing row and as the key that singles out the one field with
// an explicit default.
std::string RowName(const FieldRow& row) { return std::string(row.message) + "." + row.field; }

// Pins what belongs to a file as a whole: name, package, syntax, and the order of its messages.
// The table tests look messages up by name and would not notice a reordering or an extra message;
// this test does.
TEST(ProtocolSchema, FilesHoldTheExpectedMessagesInOrder)
{
    // Any message leads to its file's descriptor, so the one generated class is enough to reach
    // the whole schema.
    const FileDescriptor* protocol = Sorvane::ProtocolPacket::descriptor()->file();
    EXPECT_EQ(protocol->name(), "sorvane-protocol.proto");
    EXPECT_EQ(protocol->package(), "Sorvane");
    // The tests below depend on proto2 rules: presence for scalars, required fields, explicit
    // defaults, and enums that reject unlisted numbers.
    EXPECT_EQ(protocol->syntax(), FileDescriptor::SYNTAX_PROTO2);
    EXPECT_EQ(protocol->dependency_count(), 0);
    EXPECT_EQ(protocol->service_count(), 0);
    EXPECT_EQ(protocol->extension_count(), 0);
    EXPECT_EQ(protocol->enum_type_count(), 0);
    // An assertion that stops the test, because the loop indexes kProtocolMessages by the schema's
    // own count. With more messages in the schema than in the list, it would read past the end of
    // the vector.
    ASSERT_EQ(protocol->message_type_count(), static_cast<int>(kProtocolMessages.size()));
    for (int i = 0; i < protocol->message_type_count(); ++i) {
        // name() is the short name without the package, which is why that list carries no prefix.
        EXPECT_EQ(protocol->message_type(i)->name(), kProtocolMessages[static_cast<size_t>(i)]) << "position " << i;
    }

    const FileDescriptor* discovery = Sorvane::Discovery::DeviceInfo::descriptor()->file();
    EXPECT_EQ(discovery->name(), "discovery.proto");
    EXPECT_EQ(discovery->package(), "Sorvane.Discovery");
    EXPECT_EQ(discovery->syntax(), FileDescriptor::SYNTAX_PROTO2);
    // Stops the test on a mismatch, since the next lines read positions 0 and 1.
    ASSERT_EQ(discovery->message_type_count(), 2);
    EXPECT_EQ(discovery->message_type(0)->name(), "DeviceInfo");
    EXPECT_EQ(discovery->message_type(1)->name(), "DataConnect");

    // The only nested message; every enum is nested in a message.
    int nestedMessages = 0;
    int enums = 0;
    for (int i = 0; i < protocol->message_type_count(); ++i) {
        // Only direct children are counted; CoilParams inside CmdHelmetScanMessage gives the
        // single hit.
        nestedMessages += protocol->message_type(i)->nested_type_count();
        enums += protocol->message_type(i)->enum_type_count();
    }
    EXPECT_EQ(nestedMessages, 1);
    // Seven of the nine entries in kEnumSizes belong to this file; the other two are nested in
    // DeviceInfo.
    EXPECT_EQ(enums, 7);
    ASSERT_NE(FindMessage("Sorvane.CmdHelmetScanMessage.CoilParams"), nullptr);
}

// Catches a field that the schema has and the table lacks. The declaration test walks the table
// and so finds only missing or altered fields; equal counts here, together with every row being
// found by name there, leave no room for an untabled field.
TEST(ProtocolSchema, EveryMessageHasExactlyTheTabledFields)
{
    std::map<std::string, int> rowsPerMessage;
    // Indexing the map creates a missing entry at 0, so the first row of a message brings its
    // count to 1.
    for (const FieldRow& row : kFields) ++rowsPerMessage[row.message];
    // Sets the count outright instead of adding to it. A message that gains a field must therefore
    // move out of kEmptyMessages, or its rows would be counted and then overwritten with 0.
    for (const std::string& name : kEmptyMessages) rowsPerMessage[name] = 0;

    // 51 is the 50 top-level messages of the status-link schema plus the nested CoilParams; the 2
    // are DeviceInfo and DataConnect. A new message needs its rows, or an entry among the empty
    // ones, and this total raised.
    ASSERT_EQ(rowsPerMessage.size(), 51u + 2u);
    for (const auto& [name, count] : rowsPerMessage) {
        const Descriptor* message = FindMessage(name);
        ASSERT_NE(message, nullptr) << name;
        // Members of a oneof count as fields too: CmdPacket has seq_num and 21 oneof members,
        // matching its 22 rows.
        EXPECT_EQ(message->field_count(), count) << name;
        EXPECT_EQ(message->extension_range_count(), 0) << name;
        EXPECT_EQ(message->reserved_name_count(), 0) << name;
        const int reserved = name == "Sorvane.CmdHelmetScanMessage" ? 1 : 0;
        // Stops the test on a mismatch, because reserved_range(0) is read after the loop and needs
        // that one range to exist.
        ASSERT_EQ(message->reserved_range_count(), reserved) << name;
    }
    const Descriptor* helmetScan = FindMessage("Sorvane.CmdHelmetScanMessage");
    // A range of just the number 2, the gap between slot_num (1) and command (3). While it is
    // reserved, the protobuf compiler refuses a new field with that number, so bytes from a sender
    // still using it cannot be taken for something else.
    EXPECT_EQ(helmetScan->reserved_range(0)->start, 2);
    EXPECT_EQ(helmetScan->reserved_range(0)->end, 3);  // exclusive
}

// Compares each row with the descriptor, in the direction from table to schema. The trace names
// the row in any failure. A missing message or field ends the test at once, as the checks after it
// would follow a null pointer.
TEST(ProtocolSchema, FieldDeclarationsMatchTheTable)
{
    int required = 0;
    for (const FieldRow& row : kFields) {
        SCOPED_TRACE(RowName(row));
        const Descriptor* message = FindMessage(row.message);
        ASSERT_NE(message, nullptr);
        const FieldDescriptor* field = message->FindFieldByName(row.field);
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->number(), row.number);
        EXPECT_EQ(field->type(), row.type);
        // Required and repeated are checked separately so that an Opt or OneOf row demands both to
        // be false.
        EXPECT_EQ(field->is_required(), row.label == Req);
        EXPECT_EQ(field->is_repeated(), row.label == Rep);
        // Unpacked is the form in which these fields are written, one tag per value. Parsing
        // accepts both forms, so switching a field to packed would change only the bytes sent, and
        // a reading test alone would not show it.
        EXPECT_FALSE(field->is_packed());
        EXPECT_FALSE(field->has_json_name());
        EXPECT_FALSE(field->options().deprecated());
        if (row.label == OneOf) {
            // Checked for null before the name is read. The "real" variant leaves out the
            // synthetic oneofs that protobuf creates for proto3 optional fields.
            ASSERT_NE(field->real_containing_oneof(), nullptr);
            EXPECT_EQ(field->real_containing_oneof()->name(), row.oneof);
        } else {
            // Moving a plain field into a oneof keeps its number and encoding, but setting another
            // member would then clear it; this catches such a move.
            EXPECT_EQ(field->containing_oneof(), nullptr);
        }
        // The type name is read only under the matching type, because message_type() is null for a
        // field that is not a message, and enum_type() likewise for one that is not an enum.
        if (row.type == MSG) {
            EXPECT_EQ(field->message_type()->full_name(), row.typeName);
        }
        if (row.type == ENUM) {
            EXPECT_EQ(field->enum_type()->full_name(), row.typeName);
            // at() throws for a type name missing from the map, so a forgotten entry fails the
            // test. The size completes the compile-time checks: they fix the known numbers, and
            // the count shows that no further value was added.
            EXPECT_EQ(field->enum_type()->value_count(), kEnumSizes.at(row.typeName));
        }
        // data_rate is the one field that declares its own default. The others fall back to zero,
        // an empty string or the first value of their enum.
        const bool explicitDefault = RowName(row) == "Sorvane.ChannelInfo.data_rate";
        EXPECT_EQ(field->has_default_value(), explicitDefault);
        required += row.label == Req ? 1 : 0;
    }
    // The total over both schemas. Changing a field to or from required in schema and table
    // together would pass the row checks but not this one. It matters because a peer that leaves
    // out a required field makes the whole parse report failure.
    EXPECT_EQ(required, 20);
}

// Each field, encoded by hand, parses into that field (not into the unknown-field store) and
// serialises back to the same bytes: the field number, wire type, integer kind and unpacked form
// all agree with the table.
TEST(ProtocolSchema, EachFieldRoundTripsHandEncodedBytes)
{
    // Works through reflection, so one loop serves every message class without naming its
    // accessors.
    for (const FieldRow& row : kFields) {
        SCOPED_TRACE(RowName(row));
        const Descriptor* descriptor = FindMessage(row.message);
        ASSERT_NE(descriptor, nullptr);
        // GetPrototype returns a shared default instance that must not be changed. New() makes a
        // fresh, mutable object of the same class, owned by the caller, hence the unique_ptr.
        std::unique_ptr<Message> message(MessageFactory::generated_factory()->GetPrototype(descriptor)->New());
        const FieldDescriptor* field = descriptor->FindFieldByName(row.field);
        ASSERT_NE(field, nullptr);

        // Two occurrences for a repeated field, each with its own tag. A singular field would keep
        // only the last and write one back, so the bytes would differ. For a singular row such as
        // CmdPacket.log_level_message, number 22, the bytes are b2 01 00: a two-byte tag and a
        // zero length.
        const std::string bytes = row.label == Rep ? OneValue(row) + OneValue(row) : OneValue(row);
        // Partial, because a single field is set at a time: ChassisAddress with only chassis_num
        // lacks two required fields, and the ordinary parse would return false.
        ASSERT_TRUE(message->ParsePartialFromString(bytes));
        const auto* reflection = message->GetReflection();
        // Needed beside the byte comparison. A field with a wrong number or wire type would be
        // kept as unknown and written back unchanged, so the bytes alone would still match.
        EXPECT_TRUE(reflection->GetUnknownFields(*message).empty());
        if (row.label == Rep) {
            // Reflection keeps the two apart: FieldSize is for repeated fields and HasField for
            // singular ones, and calling the wrong one is a fatal usage error.
            EXPECT_EQ(reflection->FieldSize(*message, field), 2);
        } else {
            EXPECT_TRUE(reflection->HasField(*message, field));
        }
        std::string again;
        // The partial form again, since the required fields left out above are still missing when
        // writing.
        ASSERT_TRUE(message->SerializePartialToString(&again));
        EXPECT_EQ(ToHex(again), ToHex(bytes));
    }
}

// Commands serialised by the generated classes, against bytes worked out by hand.
TEST(ProtocolSchema, CommandsSerialiseToGoldenBytes)
{
    struct Case {
        const char* name;
        uint32_t seq;
        int kind;  // 0 reboot poweroff, 1 reboot no poweroff, 2 commit
        const char* hex;
    };
    // In the first row, 12 is field 2 of ProtocolPacket (cmd_message) with length 6. Inside, 08 05
    // is seq_num 5, 22 is field 4 (reboot_message) with length 2, and 08 01 is poweroff true.
    // Without poweroff the inner length is 0 and the outer one 4. In the last row, 32 is field 6,
    // the commit message.
    const Case cases[] = {
        {"reboot with poweroff", 5, 0, "12 06 08 05 22 02 08 01"},
        {"reboot without poweroff keeps the empty message", 5, 1, "12 04 08 05 22 00"},
        {"a zero sequence number is still written", 0, 2, "12 04 08 00 32 00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sorvane::ProtocolPacket packet;
        // Taking the mutable pointer already selects cmd_message in the packet's oneof. The packet
        // keeps ownership, so cmd stays valid only as long as the packet does.
        Sorvane::CmdPacket* cmd = packet.mutable_cmd_message();
        // Marks seq_num as present even when the value is 0. It is required, so the full
        // serialisation below depends on it being set.
        cmd->set_seq_num(c.seq);
        if (c.kind == 0) cmd->mutable_reboot_message()->set_poweroff(true);
        // The call alone does the work: it selects the empty reboot message, and its presence is
        // the command. Nothing has to be set inside it, and the commit case relies on the same
        // effect.
        if (c.kind == 1) cmd->mutable_reboot_message();
        if (c.kind == 2) cmd->mutable_commit_message();
        std::string bytes;
        ASSERT_TRUE(packet.SerializeToString(&bytes));
        // The expected text goes through Hex and back, so both sides have the same formatting and
        // the spaces in the table do not matter.
        EXPECT_EQ(ToHex(bytes), ToHex(Hex(c.hex)));

        Sorvane::ProtocolPacket back;
        ASSERT_TRUE(back.ParseFromString(Hex(c.hex)));
        EXPECT_EQ(back.cmd_message().seq_num(), c.seq);
        // Distinguishes a sent 0 from a missing number, which in the third case both read as 0.
        EXPECT_TRUE(back.cmd_message().has_seq_num());
    }
}

TEST(ProtocolSchema, AbsentRequiredFieldReadsItsDefault)
{
    const LogSilencer quiet;  // the runtime logs each failed parse
    Sorvane::ChannelInfo info;
    const std::string bytes = Hex("08 07");  // stream_id 7, no data_rate
    // Returns false only because data_rate is required and missing; the bytes themselves are well
    // formed. What was decoded stays readable, so a caller may still use the message after a false
    // result, as the next lines show.
    EXPECT_FALSE(info.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    EXPECT_EQ(info.stream_id(), 7u);
    EXPECT_FALSE(info.has_data_rate());
    // The declared default, not a received value. A caller that cares whether the rate was sent
    // has to ask has_data_rate().
    EXPECT_EQ(info.data_rate(), 5000u);

    Sorvane::ChannelInfo withRate;
    // 10 is the tag of field 2, and e8 07 decodes to 0x68 + 7 * 128 = 104 + 896 = 1000. The value
    // differs from the default on purpose, so that reading it shows the bytes were used.
    const std::string complete = Hex("08 07 10 e8 07");  // data_rate 1000
    EXPECT_TRUE(withRate.ParseFromArray(complete.data(), static_cast<int>(complete.size())));
    EXPECT_TRUE(withRate.has_data_rate());
    EXPECT_EQ(withRate.data_rate(), 1000u);
}

// An enum number outside the enum's list leaves the field absent, reading as its default, and
// goes to the unknown-field store with its field number.
TEST(ProtocolSchema, UnknownEnumNumbersLeaveTheFieldAbsent)
{
    const LogSilencer quiet;  // the runtime logs each failed parse
    // unknownNumber is the number of the enum field itself, and unknownValue the raw varint as it
    // came in, 64 bits wide. expectedDefault is the first value the enum lists: 1 for resp and the
    // helmet scan command, 0 for the rest.
    struct Case {
        const char* name;
        const Descriptor* descriptor;
        const char* hex;
        const char* field;
        int expectedDefault;
        uint32_t unknownNumber;
        uint64_t unknownValue;
    };
    // The rejected numbers lie next to or beyond the listed range: resp runs from 1 to 5, so 0 and
    // 6 are tried. In the third case, 80 80 80 80 10 is 0x10 shifted left by 28 bits, or 2^32. Its
    // low 32 bits are 0, which resp does not list either, and the store must keep the full value.
    const Case cases[] = {
        {"resp 0", Sorvane::CmdResponse::descriptor(), "08 01 10 00", "resp", 1, 2, 0},
        {"resp 6", Sorvane::CmdResponse::descriptor(), "08 01 10 06", "resp", 1, 2, 6},
        {"resp above 32 bits", Sorvane::CmdResponse::descriptor(), "08 01 10 80 80 80 80 10", "resp", 1, 2,
         0x100000000ull},
        {"slot_type 8", Sorvane::SlotConfig::descriptor(), "08 01 10 08", "slot_type", 0, 2, 8},
        {"slot_type 200", Sorvane::SlotConfig::descriptor(), "08 01 10 c8 01", "slot_type", 0, 2, 200},
        {"status 8", Sorvane::SensorConfig::descriptor(), "08 01 10 08 18 e8 07", "status", 0, 2, 8},
        {"update_status 3", Sorvane::SystemConfig::descriptor(), "08 03", "update_status", 0, 1, 3},
        {"system_status 4", Sorvane::Discovery::DeviceInfo::descriptor(), "30 04", "system_status", 0, 6, 4},
        {"helmet scan command 0", Sorvane::CmdHelmetScanMessage::descriptor(), "18 00", "command", 1, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Message> message(MessageFactory::generated_factory()->GetPrototype(c.descriptor)->New());
        const std::string bytes = Hex(c.hex);
        // Partial, since a rejected enum number can leave a required field missing. The result is
        // not checked here; only the state of the message matters.
        message->ParsePartialFromString(bytes);
        const auto* reflection = message->GetReflection();
        const FieldDescriptor* field = c.descriptor->FindFieldByName(c.field);
        EXPECT_FALSE(reflection->HasField(*message, field));
        // Read as a plain int, so one loop can compare fields of different enum types.
        EXPECT_EQ(reflection->GetEnumValue(*message, field), c.expectedDefault);
        const UnknownFieldSet& unknown = reflection->GetUnknownFields(*message);
        // Exactly one entry: the rejected number is kept once, and the other fields of the case,
        // such as status_val, were recognised. It stops the test because field(0) is read next.
        ASSERT_EQ(unknown.field_count(), 1);
        EXPECT_EQ(unknown.field(0).number(), static_cast<int>(c.unknownNumber));
        EXPECT_EQ(unknown.field(0).varint(), c.unknownValue);
    }

    // status_val carries any number unchanged, beside the absent status.
    Sorvane::SensorConfig sensor;
    // The full parse returns false here, as status is required and ends up absent. The values
    // decoded on either side of it are kept all the same.
    sensor.ParseFromString(Hex("08 01 10 08 18 e8 07"));
    EXPECT_EQ(sensor.status(), Sorvane::SensorConfig_SensorStatusType_SENSOR_STATUS_UNAVAILABLE);
    EXPECT_TRUE(sensor.has_status_val());
    // e8 07 is 1000. As a plain uint32 beside the enum, this field still delivers a code that the
    // enum does not know.
    EXPECT_EQ(sensor.status_val(), 1000u);
}

TEST(ProtocolSchema, EmptyInputParsesIntoAnEmptyMessage)
{
    Sorvane::ProtocolPacket packet;
    // ProtocolPacket has no required field of its own, so zero bytes are a valid message. Success
    // therefore does not mean that a packet was received; the oneof case has to be looked at.
    EXPECT_TRUE(packet.ParseFromArray("", 0));
    EXPECT_EQ(packet.oneof_protocol_case(), Sorvane::ProtocolPacket::ONEOF_PROTOCOL_NOT_SET);
    EXPECT_EQ(static_cast<int>(Sorvane::ProtocolPacket::ONEOF_PROTOCOL_NOT_SET), 0);

    Sorvane::Discovery::DeviceInfo device;
    // All DeviceInfo fields are optional, so an empty datagram also parses successfully, and
    // has_name() is what shows that nothing was named.
    EXPECT_TRUE(device.ParseFromArray("", 0));
    EXPECT_FALSE(device.has_name());
    EXPECT_EQ(device.name(), "");
}

// Repeated scalars arrive packed or unpacked, and read the same: 1, 2 and 300.
TEST(ProtocolSchema, RepeatedScalarsReadPackedAndUnpacked)
{
    // read picks the tested list out of the whole status packet, so fields at different depths
    // share one loop.
    struct Case {
        const char* name;
        const char* unpacked;
        const char* packed;
        std::vector<uint32_t> (*read)(const Sorvane::StatusPacket&);
    };
    auto sensorRemoved = [](const Sorvane::StatusPacket& p) {
        return std::vector<uint32_t>(p.sensor_removed().begin(), p.sensor_removed().end());
    };
    auto addedChannels = [](const Sorvane::StatusPacket& p) {
        // An absent sub-message reads as its default instance, so the accessor chain works without
        // a presence check and would give an empty list.
        const auto& ids = p.channel_config().added_channels();
        return std::vector<uint32_t>(ids.begin(), ids.end());
    };
    auto removedChannels = [](const Sorvane::StatusPacket& p) {
        const auto& ids = p.channel_config().removed_channels();
        return std::vector<uint32_t>(ids.begin(), ids.end());
    };
    auto helmetSlots = [](const Sorvane::StatusPacket& p) {
        const auto& slots = p.acc_status().helmet_scan_status().slot_num();
        return std::vector<uint32_t>(slots.begin(), slots.end());
    };
    // In the first row, 38 is field 7 as a varint, once per value, while 3a is the same field
    // length-delimited, followed by 04 and the values back to back. In the other rows the field
    // sits inside a sub-message, so the outer length changes too, such as 7 unpacked against 6
    // packed. The unary plus turns each captureless lambda into a plain function pointer.
    const Case cases[] = {
        {"StatusPacket.sensor_removed", "38 01 38 02 38 ac 02", "3a 04 01 02 ac 02", +sensorRemoved},
        {"ChannelConfig.added_channels", "12 07 10 01 10 02 10 ac 02", "12 06 12 04 01 02 ac 02", +addedChannels},
        {"ChannelConfig.removed_channels", "12 07 18 01 18 02 18 ac 02", "12 06 1a 04 01 02 ac 02", +removedChannels},
        {"HelmetScanStatusMessage.slot_num", "2a 09 0a 07 08 01 08 02 08 ac 02", "2a 08 0a 06 0a 04 01 02 ac 02",
         +helmetSlots},
    };
    // 300 is encoded in two bytes, ac 02 (44 + 2 * 128). The packed length is therefore 4 for
    // three values, which shows that it counts bytes and not elements.
    const std::vector<uint32_t> expected = {1, 2, 300};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sorvane::StatusPacket unpacked;
        Sorvane::StatusPacket packed;
        EXPECT_TRUE(unpacked.ParseFromString(Hex(c.unpacked)));
        EXPECT_TRUE(packed.ParseFromString(Hex(c.packed)));
        EXPECT_EQ(c.read(unpacked), expected);
        EXPECT_EQ(c.read(packed), expected);
    }
}

TEST(ProtocolSchema, ReservedFieldNumberIsSkipped)
{
    Sorvane::CmdHelmetScanMessage scan;
    // 08 03 is slot_num 3, 10 07 uses the reserved number 2, and 18 02 is the command. The command
    // after the reserved number must still be read: a skipped field ends where its wire type says,
    // and parsing goes on behind it.
    EXPECT_TRUE(scan.ParseFromString(Hex("08 03 10 07 18 02")));
    EXPECT_EQ(scan.slot_num(), 3u);
    EXPECT_EQ(scan.command(), Sorvane::CmdHelmetScanMessage_HelmetScanCommand_HELMET_SCAN_BEGIN);
    const UnknownFieldSet& unknown = scan.GetReflection()->GetUnknownFields(scan);
    // Skipped does not mean dropped: the value is kept as an unknown field and does not make the
    // parse fail.
    ASSERT_EQ(unknown.field_count(), 1);
    EXPECT_EQ(unknown.field(0).number(), 2);
}

// The last of several values counts; a sub-message read twice is merged; of a oneof the member
// read last is the one set.
TEST(ProtocolSchema, RepeatedOccurrencesFollowTheLastOrMerge)
{
    Sorvane::ProtocolPacket bothMembers;
    // 0a 00 is an empty status_message; 1a 04 is a cmd_response with seq_num 9 and resp 1. Reading
    // the second member clears the first, so the order of the bytes decides which one survives.
    EXPECT_TRUE(bothMembers.ParseFromString(Hex("0a 00 1a 04 08 09 10 01")));
    EXPECT_EQ(bothMembers.oneof_protocol_case(), Sorvane::ProtocolPacket::kCmdResponse);
    // The case constants equal the field numbers of the members, so kCmdResponse is 3, as in the
    // table.
    EXPECT_EQ(static_cast<int>(Sorvane::ProtocolPacket::kCmdResponse), 3);
    EXPECT_FALSE(bothMembers.has_status_message());
    EXPECT_EQ(bothMembers.cmd_response().seq_num(), 9u);

    Sorvane::CmdResponse twice;
    // seq_num comes as 1 and then as 2. The trailing 10 01 supplies resp, without which the full
    // parse would return false.
    EXPECT_TRUE(twice.ParseFromString(Hex("08 01 08 02 10 01")));
    EXPECT_EQ(twice.seq_num(), 2u);

    Sorvane::ProtocolPacket merged;
    // Neither half is complete: the first cmd_response has only seq_num 7, the second only resp 4.
    // The parse still succeeds because required fields are checked once the whole packet has been
    // read and both halves are merged.
    EXPECT_TRUE(merged.ParseFromString(Hex("1a 02 08 07 1a 02 10 04")));
    EXPECT_EQ(merged.cmd_response().seq_num(), 7u);
    EXPECT_EQ(merged.cmd_response().resp(), Sorvane::CmdResponse_EnumRespType_RESP_COMPLETE);
}

// A malformed message reports failure and keeps what was decoded before the fault.
TEST(ProtocolSchema, TruncatedInputKeepsItsLeadingFields)
{
    const LogSilencer quiet;  // the runtime logs each failed parse
    // Every input starts with 08 05, seq_num 5, and the fault comes after it. In the second, 1a 05
    // announces a string of five bytes and two follow; in the third, both ff bytes have the
    // continuation bit set and nothing follows.
    const char* inputs[] = {
        "08 05 10",           // tag without its value
        "08 05 1a 05 61 62",  // string running past the end
        "08 05 10 ff ff",     // truncated varint
        "08 05 07",           // wire type 7 does not exist
    };
    for (const char* hex : inputs) {
        SCOPED_TRACE(hex);
        Sorvane::CmdResponse response;
        const std::string bytes = Hex(hex);
        EXPECT_FALSE(response.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
        // Parsing works from front to back and does not undo anything on failure, so a caller can
        // still match the response to its command by sequence number.
        EXPECT_EQ(response.seq_num(), 5u);
    }
}

}  // namespace
