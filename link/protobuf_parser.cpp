#include "sorvane/link/protobuf_parser.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <set>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "sorvane/base/peer_text.h"
#include "sorvane/base/sorvane_logger.h"

namespace Sorvane {

namespace {

// The model's slot type for the wire's slot type.
SlotType ToSlotType(SlotConfig::EnumSlotType wireType)
{
    switch (wireType) {
    case SlotConfig::SLOT_TYPE_SENSOR_CARD:
        return SlotType::SensorCard;
    case SlotConfig::SLOT_TYPE_HELMET_DRIVER:
        return SlotType::HelmetDriver;
    case SlotConfig::SLOT_TYPE_DIGITAL_INPUT:
        return SlotType::DigitalInput;
    case SlotConfig::SLOT_TYPE_DIGITAL_OUTPUT:
        return SlotType::DigitalOutput;
    case SlotConfig::SLOT_TYPE_ANALOG_INPUT:
        return SlotType::AnalogInput;
    case SlotConfig::SLOT_TYPE_ANALOG_OUTPUT:
        return SlotType::AnalogOutput;
    case SlotConfig::SLOT_TYPE_HPI:
        return SlotType::Hpi;
    case SlotConfig::SLOT_TYPE_PERIPHERAL_DRIVER:
        return SlotType::PeripheralDriver;
    }
    return SlotType::None;
}

// A slot without a reported status counts as ok; wire statuses 0-3 are the model's 1-4.
SlotStatus ToSlotStatus(const SlotConfig& slot)
{
    if (!slot.has_slot_status()) {
        return SlotStatus::Ok;
    }
    return static_cast<SlotStatus>(static_cast<int32_t>(slot.slot_status()) + 1);
}

// The helmet version as the model keeps it: one decimal ("2.0"), at most 15 characters.
std::string HelmetVersionText(float version)
{
    char text[64];
    std::snprintf(text, sizeof(text), "%.1f", static_cast<double>(version));
    std::string result(text);
    if (result.size() > 15) {
        result.resize(15);
    }
    return result;
}

// ---- Bounds checked on the wire bytes before a message is decoded ----
//
// A legal message of 16 MiB can announce millions of empty entries; decoded, each costs tens of
// bytes of memory and one model entry, callback or log record, under the system lock. What the
// protocol's numbering can address is far less: the chassis index is one byte of every stream id,
// a chassis has 16 slots, and no message object of a full system carries more than a few thousand
// fields. A message beyond these bounds is refused whole, before decoding, with one log record.

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedInputStream;

constexpr size_t kMaxChassis = 256;
constexpr uint32_t kSlotsPerChassis = 16;
constexpr size_t kMaxFieldsPerObject = 65536;  // every occurrence, packed elements one by one
constexpr int kMaxNesting = 32;
// Sensor ids: chassis index in bits 16-23, slot index 0-15 in bits 8-15, card socket 0-3 in bits 0-7.
constexpr uint32_t kSensorsPerCard = 4;

// The bound of one repeated field within one object.
size_t FieldBound(const FieldDescriptor* field)
{
    static const FieldDescriptor* const chassis =
        StatusPacket::descriptor()->FindFieldByNumber(StatusPacket::kChassisConfigFieldNumber);
    static const FieldDescriptor* const slots =
        ChassisConfig::descriptor()->FindFieldByNumber(ChassisConfig::kSlotConfigFieldNumber);
    if (field == chassis) return kMaxChassis;
    if (field == slots) return kSlotsPerChassis;
    return kMaxFieldsPerObject;
}

// Field counts of one decoded object. The decoder merges every occurrence of a singular
// sub-message into one object, so those share their counts across occurrences.
struct FieldCounts {
    size_t total = 0;
    std::map<const FieldDescriptor*, size_t> repeated;
    std::map<const FieldDescriptor*, std::unique_ptr<FieldCounts>> singular;
};

// Elements of a packed run of `length` bytes of `field`'s scalar type, read from `input`.
size_t PackedElements(CodedInputStream& input, const FieldDescriptor* field, uint32_t length)
{
    switch (WireFormatLite::WireTypeForFieldType(static_cast<WireFormatLite::FieldType>(field->type()))) {
    case WireFormatLite::WIRETYPE_FIXED32:
        input.Skip(static_cast<int>(length));
        return length / 4;
    case WireFormatLite::WIRETYPE_FIXED64:
        input.Skip(static_cast<int>(length));
        return length / 8;
    default: {
        const auto limit = input.PushLimit(static_cast<int>(length));
        size_t count = 0;
        uint64_t value = 0;
        while (input.BytesUntilLimit() > 0 && input.ReadVarint64(&value)) ++count;
        input.Skip(input.BytesUntilLimit());
        input.PopLimit(limit);
        return count;
    }
    }
}

// Walks the wire bytes of one object of `type`, counting its fields against their bounds; false
// with `problem` set at the first one beyond. Malformed bytes end the walk without complaint: the
// decoder stops there as well.
bool WithinBounds(CodedInputStream& input, const Descriptor* type, FieldCounts& counts, int depth, std::string& problem)
{
    if (depth > kMaxNesting) {
        problem = "messages nested deeper than " + std::to_string(kMaxNesting);
        return false;
    }
    for (;;) {
        const uint32_t tag = input.ReadTag();
        if (tag == 0 || WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_END_GROUP) return true;
        const FieldDescriptor* field = type->FindFieldByNumber(WireFormatLite::GetTagFieldNumber(tag));
        size_t occurrences = 1;
        if (WireFormatLite::GetTagWireType(tag) != WireFormatLite::WIRETYPE_LENGTH_DELIMITED) {
            if (!WireFormatLite::SkipField(&input, tag)) return true;
        } else {
            uint32_t length = 0;
            if (!input.ReadVarint32(&length) || length > static_cast<uint32_t>(INT_MAX)) {
                return true;  // runs past any message: the decoder stops here too
            }
            if (field != nullptr && field->type() == FieldDescriptor::TYPE_MESSAGE) {
                FieldCounts element;
                FieldCounts* target = &element;
                if (!field->is_repeated()) {
                    std::unique_ptr<FieldCounts>& merged = counts.singular[field];
                    if (!merged) merged = std::make_unique<FieldCounts>();
                    target = merged.get();
                }
                const auto limit = input.PushLimit(static_cast<int>(length));
                if (!WithinBounds(input, field->message_type(), *target, depth + 1, problem)) return false;
                input.Skip(input.BytesUntilLimit());
                input.PopLimit(limit);
            } else if (field != nullptr && field->is_repeated() && field->is_packable()) {
                occurrences = PackedElements(input, field, length);
            } else if (!input.Skip(static_cast<int>(length))) {
                return true;
            }
        }
        counts.total += occurrences;
        if (counts.total > kMaxFieldsPerObject) {
            problem = std::string(type->name()) + " holds more than " + std::to_string(kMaxFieldsPerObject) + " fields";
            return false;
        }
        if (field != nullptr && field->is_repeated()) {
            size_t& entries = counts.repeated[field];
            entries += occurrences;
            if (entries > FieldBound(field)) {
                problem = std::string(type->name()) + " lists more than " + std::to_string(FieldBound(field)) + " " +
                          std::string(field->name()) + " entries";
                return false;
            }
        }
    }
}

// Slot numbers run from 1 to 16; another would index outside the slot model and socket tables.
bool IsSlotNumber(uint32_t slot) { return slot >= 1 && slot <= kSlotsPerChassis; }

// Whether a sensor id names a socket the protocol can address (chassis, slot index, card socket).
// Any slot index: a slot numbered beyond 16 still numbers its sensors.
bool IsAddressableSensorId(uint32_t id) { return (id >> 24) == 0 && (id & 0xFFu) < kSensorsPerCard; }

// Helmet slots count 1, 2, ... over all chassis, 16 per chassis (0 passes on as the chassis sent it).
bool IsHelmetSlot(uint32_t slot) { return slot <= kMaxChassis * kSlotsPerChassis; }

}  // namespace

ProtobufParser::ProtobufParser(StatusOwner& owner, const uint8_t* data, int length) : m_owner(owner)
{
    if (data == nullptr || length <= 0) return;
    CodedInputStream input(data, length);
    FieldCounts counts;
    std::string problem;
    if (!WithinBounds(input, ProtocolPacket::descriptor(), counts, 0, problem)) {
        logger.error("Message of {} bytes refused: {}, beyond what the system can address", length, problem);
        return;
    }
    // The partial parse keeps whatever fields arrived, as a full parse would, but does not make the
    // protobuf runtime print a complaint about missing required fields: those are checked here
    // where they matter.
    m_protocolPacket.ParsePartialFromArray(data, length);
}

const StatusPacket& ProtobufParser::Status() const
{
    if (m_protocolPacket.has_status_message()) {
        return m_protocolPacket.status_message();
    }
    return StatusPacket::default_instance();
}

bool ProtobufParser::ParseCommandResponse(uint32_t& seq, bool& complete, CommandResponseStatus& status)
{
    if (m_protocolPacket.oneof_protocol_case() != ProtocolPacket::kCmdResponse) {
        return false;
    }
    const CmdResponse& response = m_protocolPacket.cmd_response();
    if (!response.has_seq_num() || !response.has_resp()) {
        logger.error("Command response without {} ignored; it completes no pending command",
                     response.has_seq_num() ? "response kind" : "sequence number");
        return false;
    }

    logger.info("Cmd response for seq: {} with resp: {}", response.seq_num(), static_cast<int>(response.resp()));
    seq = response.seq_num();

    switch (response.resp()) {
    case CmdResponse::RESP_OK:
        logger.warn("Deprecated RESP_OK");
        complete = true;
        status = CommandResponseStatus::Success;
        return true;
    case CmdResponse::RESP_ERROR:
        logger.warn("Deprecated RESP_ERROR");
        complete = true;
        status = CommandResponseStatus::Failure;
        return true;
    case CmdResponse::RESP_BEGIN:
        logger.warn("Deprecated RESP_BEGIN");
        complete = false;
        status = CommandResponseStatus::Success;
        return true;
    case CmdResponse::RESP_COMPLETE:
        complete = true;
        status = static_cast<CommandResponseStatus>(response.status());
        return true;
    case CmdResponse::RESP_IN_PROGRESS:
        if (!response.has_status()) {
            logger.error("Failed to get response status");
            return false;
        }
        complete = false;
        status = static_cast<CommandResponseStatus>(response.status());
        return true;
    }
    return false;
}

bool ProtobufParser::ParseStatusMessage()
{
    if (m_protocolPacket.oneof_protocol_case() != ProtocolPacket::kStatusMessage) {
        return false;
    }
    logger.debug("Status message");

    // The chassis configuration (and with it the settings cache) comes first, so the sensors of
    // the same packet read their disabled and marked-bad flags from the loaded cache.
    if (ParseChassisConfig()) {
        m_owner.NotifyHaveChassisConfig();
    }
    if (ParseSensorConfig()) {
        m_owner.NotifySensorConfigChanged();
    }
    if (ParseChannelConfig()) {
        m_owner.NotifyChannelConfigChanged();
    }
    ParseAccessoryConfig();
    ParseSystemConfig();
    return true;
}

bool ProtobufParser::ConfigHelmetSlot(uint32_t chassis, uint32_t slot, const HelmetConfig& helmet)
{
    if (!helmet.has_helmet_serial()) {
        return false;
    }
    m_owner.ConfigHelmetSlot(chassis, slot, helmet.helmet_serial(), helmet.helmet_type(),
                             HelmetVersionText(helmet.helmet_version()));
    return true;
}

bool ProtobufParser::ParseChassisConfig()
{
    const StatusPacket& packet = Status();
    if (packet.chassis_config_size() == 0) {
        return false;
    }

    if (m_owner.HasChassisConfig()) {
        // A later configuration only updates version texts and adds helmets on peripheral drivers.
        bool changed = false;
        for (int i = 0; i < packet.chassis_config_size(); ++i) {
            const ChassisConfig& chassis = packet.chassis_config(i);
            const std::string version = chassis.has_chassis_version() ? chassis.chassis_version() : "n/a";
            changed |= m_owner.UpdateChassis(i, chassis.serial_number(), version);
            for (const SlotConfig& slot : chassis.slot_config()) {
                if (IsSlotNumber(slot.slot_num()) && slot.slot_type() == SlotConfig::SLOT_TYPE_PERIPHERAL_DRIVER &&
                    slot.has_accessory_config() && slot.accessory_config().has_peripheral_driver_config() &&
                    slot.accessory_config().peripheral_driver_config().has_helmet_config()) {
                    ConfigHelmetSlot(static_cast<uint32_t>(i), slot.slot_num(),
                                     slot.accessory_config().peripheral_driver_config().helmet_config());
                }
            }
        }
        return changed;
    }

    m_owner.SetReportedHostName(packet.has_hostname() ? packet.hostname() : "unknown");
    if (packet.has_systemname()) {
        m_owner.SetReportedSystemName(packet.systemname());
    }
    m_owner.AllowTriAxis(packet.has_bzcross_mode_only() ? !packet.bzcross_mode_only() : true);
    m_owner.AddChassis(packet.chassis_config_size());

    size_t badSlots = 0;
    for (int i = 0; i < packet.chassis_config_size(); ++i) {
        const ChassisConfig& chassis = packet.chassis_config(i);
        const std::string version = chassis.has_chassis_version() ? chassis.chassis_version() : "n/a";
        const uint64_t serial = chassis.serial_number();
        logger.info("Chassis 0x{:016x} has {} slots, version: {}", serial, chassis.slot_config_size(),
                    PeerText(version));

        uint32_t ptcSerial[3] = {0, 0, 0};
        uint32_t ptcVersion = 0;
        if (chassis.has_ptc_config()) {
            const PtcConfig& ptc = chassis.ptc_config();
            for (int word = 0; word < 3 && word < ptc.serial_number_size(); ++word) {
                ptcSerial[word] = ptc.serial_number(word);
            }
            if (ptc.has_firmware_version()) {
                ptcVersion = ptc.firmware_version();
            }
            logger.info("PTC SN 0x{:08x}{:08x}{:08x} has version: 0x{:08x}", ptcSerial[2], ptcSerial[1], ptcSerial[0],
                        ptcVersion);
        }
        m_owner.ConfigChassis(i, serial, version, ptcSerial, ptcVersion);

        const uint32_t chassisIndex = static_cast<uint32_t>(i);
        for (const SlotConfig& slot : chassis.slot_config()) {
            logger.info("Slot {} type: {}", slot.slot_num(), static_cast<int>(slot.slot_type()));
            const SlotType type = ToSlotType(slot.slot_type());
            // Every slot number counts in the socket tables (the owner refuses one whose sockets no
            // stream id can carry); only a slot of the chassis has a record, accessories and helmets.
            m_owner.ConfigSlot(chassisIndex, slot.slot_num(), type, ToSlotStatus(slot), slot.version(),
                               slot.version_available(), slot.serial_number());
            if (!IsSlotNumber(slot.slot_num())) {
                ++badSlots;
                continue;
            }
            if (!slot.has_accessory_config()) {
                continue;
            }
            const AccessoryConfig& accessory = slot.accessory_config();
            if (type == SlotType::SensorCard) {
                if (accessory.has_sensor_card_config() && accessory.sensor_card_config().has_mdac_serial()) {
                    m_owner.ConfigSensorSlot(chassisIndex, slot.slot_num(),
                                             accessory.sensor_card_config().mdac_serial());
                }
            } else if (type == SlotType::HelmetDriver) {
                if (accessory.has_helmet_card_config()) {
                    ConfigHelmetSlot(chassisIndex, slot.slot_num(), accessory.helmet_card_config());
                }
            } else if (type == SlotType::PeripheralDriver) {
                if (accessory.has_peripheral_driver_config()) {
                    const PeripheralDriverConfig& driver = accessory.peripheral_driver_config();
                    if (driver.has_helmet_config()) {
                        ConfigHelmetSlot(chassisIndex, slot.slot_num(), driver.helmet_config());
                    }
                    const bool connected = driver.has_breakout_board_connected() && driver.breakout_board_connected();
                    m_owner.ConfigPeripheralDriverSlot(chassisIndex, slot.slot_num(), connected,
                                                       connected ? driver.breakout_board_serial() : 0);
                }
            }
        }
    }

    if (badSlots != 0) {
        logger.warn("Chassis configuration: {} slots with a number outside 1 to {}: their sockets are counted, "
                    "their accessories and helmets ignored",
                    badSlots, kSlotsPerChassis);
    }
    m_owner.LoadCache();
    return true;
}

bool ProtobufParser::ParseChannelConfig()
{
    const StatusPacket& packet = Status();
    if (!packet.has_channel_config()) {
        return false;
    }
    const ChannelConfig& config = packet.channel_config();

    // Announced channels by ascending stream id; of several entries for one id the first counts.
    std::map<uint32_t, ActiveChannelInfo> announced;
    size_t badRates = 0;
    for (const ChannelInfo& channel : config.active_channels()) {
        const double rate = channel.has_data_rate_float() ? static_cast<double>(channel.data_rate_float())
                                                          : static_cast<double>(channel.data_rate());
        // Rows, recordings and the gap check all divide by the rate or size buffers from it.
        if (!std::isfinite(rate) || rate <= 0.0) {
            ++badRates;
            continue;
        }
        ActiveChannelInfo info;
        info.streamId = StreamID(channel.stream_id(), -1, rate);
        info.calibration = channel.has_calibration() ? channel.calibration() : 1.0f;
        info.valid = false;
        info.lastTimestamp = 0;
        announced.emplace(channel.stream_id(), info);
    }
    if (badRates != 0) {
        logger.error("Channel configuration: {} channels with a sample rate that is not a positive number ignored",
                     badRates);
    }

    bool changed = false;
    if (!m_owner.ChannelsConfigured()) {
        logger.info("New config of {} channels", announced.size());
        // The table may hold the channels of an earlier connection: those announced alike stay.
        changed |= m_owner.KeepAnnouncedChannels(announced);
        for (auto& [id, info] : announced) {
            changed |= m_owner.AddChannel(info);
        }
        return changed;
    }

    // A later configuration is a change; active_channels only supplies the added channels' records.
    if (config.added_channels_size() > 0) {
        logger.info("Adding {} new channels", config.added_channels_size());
        for (uint32_t id : config.added_channels()) {
            auto found = announced.find(id);
            if (found != announced.end()) {
                changed |= m_owner.AddChannel(found->second);
            }
        }
    }
    if (config.removed_channels_size() > 0) {
        logger.info("Removing {} existing channels", config.removed_channels_size());
        for (uint32_t id : config.removed_channels()) {
            changed |= m_owner.RemoveChannel(id, true);
        }
    }
    return changed;
}

bool ProtobufParser::ParseSensorConfig()
{
    const StatusPacket& packet = Status();
    if (packet.sensor_config_size() == 0 && packet.sensor_removed_size() == 0) {
        return false;
    }

    // The error codes by component, in message order, looked up once per sensor in error.
    std::map<uint32_t, std::vector<uint32_t>> errorCodes;
    for (const ErrorMessage& error : packet.error_message()) {
        if (error.has_component() && error.has_error_code()) {
            errorCodes[error.component()].push_back(error.error_code());
        }
    }

    // Problems that one message may repeat for many entries are counted and logged once.
    size_t unaddressable = 0;
    size_t repeated = 0;
    std::set<uint32_t> seen;
    bool changed = false;
    for (const SensorConfig& sensor : packet.sensor_config()) {
        const uint32_t id = sensor.sensor_id();
        if (!IsAddressableSensorId(id)) {
            ++unaddressable;
            continue;
        }
        if (!seen.insert(id).second) {
            ++repeated;  // of several entries for one sensor the first counts
            continue;
        }
        const uint32_t status = sensor.has_status_val() ? sensor.status_val() : static_cast<uint32_t>(sensor.status());
        logger.debug("Sensor id: 0x{:06x} status: {}", id, status);

        if (!m_owner.HasSensor(id) && !m_owner.AddSensor(id, sensor.serial_number())) {
            continue;
        }
        if (sensor.has_base_fields()) {
            const BaseFields& fields = sensor.base_fields();
            m_owner.UpdateSensorFields(id, static_cast<double>(fields.bx()), static_cast<double>(fields.by()),
                                       static_cast<double>(fields.bz()));
        } else {
            m_owner.ClearSensorFields(id);
        }
        if (sensor.has_sensor_mode_val()) {
            changed |= m_owner.UpdateSensorMode(
                id, static_cast<SensorFieldCompensationMode>(static_cast<int32_t>(sensor.sensor_mode_val())));
        }
        m_owner.UpdateFilterDisable(id, sensor.has_filter_disable() && sensor.filter_disable());

        if (status == static_cast<uint32_t>(SensorConfig::SENSOR_STATUS_ERROR)) {
            const auto codes = errorCodes.find(id);
            if (codes != errorCodes.end()) {
                for (uint32_t code : codes->second) {
                    logger.info("Found error code for 0x{:06x} of 0x{:08x}", id, code);
                    m_owner.UpdateSensorError(id, code);
                }
            }
        }
        changed |= m_owner.UpdateSensorStatus(id, static_cast<SensorStatus>(static_cast<int32_t>(status)));
    }

    size_t unknownRemoved = 0;
    for (uint32_t id : packet.sensor_removed()) {
        if (!IsAddressableSensorId(id) || !m_owner.HasSensor(id)) {
            ++unknownRemoved;
            continue;
        }
        logger.info("Removed sensor 0x{:06x}", id);
        changed |= m_owner.UpdateSensorStatus(id, SensorStatus::Removed);
    }

    if (unaddressable != 0) {
        logger.error("Sensor configuration: {} entries with a sensor id outside the chassis, slot and socket "
                     "numbering ignored",
                     unaddressable);
    }
    if (repeated != 0) {
        logger.warn("Sensor configuration: {} repeated entries for sensors listed earlier ignored", repeated);
    }
    if (unknownRemoved != 0) {
        logger.warn("Sensor configuration: {} removed sensors that were not present ignored", unknownRemoved);
    }
    if (changed) {
        logger.info("Sensor config changed");
    }
    return changed;
}

bool ProtobufParser::ParseAccessoryConfig()
{
    const StatusPacket& packet = Status();
    const std::set<int> previous = m_owner.HelmetScanSlots();

    std::set<int> current;
    size_t badSlots = 0;
    if (packet.has_acc_status() && packet.acc_status().has_helmet_scan_status()) {
        for (uint32_t slot : packet.acc_status().helmet_scan_status().slot_num()) {
            if (IsHelmetSlot(slot)) {
                current.insert(static_cast<int>(slot));
            } else {
                ++badSlots;
            }
        }
    }
    if (badSlots != 0) {
        logger.error("Helmet scan status: {} slots above {} ignored", badSlots, kMaxChassis * kSlotsPerChassis);
    }

    for (int slot : previous) {
        if (current.count(slot) == 0) {
            logger.info("Completed helmet scan slot: {}", slot);
            m_owner.SetHelmetScanCompleted(slot);
        }
    }
    for (int slot : current) {
        if (previous.count(slot) == 0) {
            logger.info("Started helmet scan slot: {}", slot);
            m_owner.SetHelmetScanStarted(slot);
        }
    }
    return true;
}

bool ProtobufParser::ParseSystemConfig()
{
    const StatusPacket& packet = Status();
    const bool hasStatus = packet.has_system_config() && packet.system_config().has_update_status();
    const SystemConfig::UpdateStatusType status =
        hasStatus ? packet.system_config().update_status() : SystemConfig::UPDATE_IN_PROGRESS;

    if (hasStatus && status == SystemConfig::UPDATE_PENDING_COMMIT) {
        if (!m_owner.UpdateCommitPending()) {
            logger.info("Pending commit");
            m_owner.SetUpdateCommitPending(true);
            m_owner.NotifyPendingUpdateCommit();
        }
        return true;
    }

    if (m_owner.UpdateCommitPending()) {
        const bool success = !(hasStatus && status == SystemConfig::UPDATE_COMMIT_FAILED);
        logger.info("Commit complete, status {}", success ? "success" : "failed");
        m_owner.SetUpdateCommitPending(false);
        m_owner.NotifyUpdateCommitComplete(success);
    }
    return true;
}

bool ProtobufParser::ParseDiagnosticsComplete(std::vector<std::string>& files)
{
    if (m_protocolPacket.oneof_protocol_case() != ProtocolPacket::kCmdResponse) {
        return false;
    }
    const CmdResponse& response = m_protocolPacket.cmd_response();
    if (!response.has_resp_message()) {
        logger.error("Failed to find response message for diagnostics complete");
        return false;
    }
    if (!response.resp_message().has_collect_diagnostics_response_message()) {
        logger.error("Failed to find collect diagnostics response message");
        return false;
    }
    for (const std::string& file : response.resp_message().collect_diagnostics_response_message().filename()) {
        logger.info("Diagnostics file ready: {}", PeerText(file));
        files.push_back(file);
    }
    return true;
}

}  // namespace Sorvane
