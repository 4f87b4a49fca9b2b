#include "sorvane/link/protobuf_parser.h"

#include <cstdio>
#include <map>
#include <set>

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

}  // namespace

ProtobufParser::ProtobufParser(StatusOwner& owner, const uint8_t* data, int length) : m_owner(owner)
{
    // The partial parse keeps whatever fields arrived, as a full parse would, but does not make the
    // protobuf runtime print a complaint about missing required fields: those are checked here
    // where they matter.
    if (data != nullptr && length > 0) {
        m_protocolPacket.ParsePartialFromArray(data, length);
    }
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
                if (slot.slot_type() == SlotConfig::SLOT_TYPE_PERIPHERAL_DRIVER && slot.has_accessory_config() &&
                    slot.accessory_config().has_peripheral_driver_config() &&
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

    for (int i = 0; i < packet.chassis_config_size(); ++i) {
        const ChassisConfig& chassis = packet.chassis_config(i);
        const std::string version = chassis.has_chassis_version() ? chassis.chassis_version() : "n/a";
        const uint64_t serial = chassis.serial_number();
        logger.info("Chassis 0x{:016x} has {} slots, version: {}", serial, chassis.slot_config_size(), version);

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
            m_owner.ConfigSlot(chassisIndex, slot.slot_num(), type, ToSlotStatus(slot), slot.version(),
                               slot.version_available(), slot.serial_number());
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
    for (const ChannelInfo& channel : config.active_channels()) {
        const double rate = channel.has_data_rate_float() ? static_cast<double>(channel.data_rate_float())
                                                          : static_cast<double>(channel.data_rate());
        ActiveChannelInfo info;
        info.streamId = StreamID(channel.stream_id(), -1, rate);
        info.calibration = channel.has_calibration() ? channel.calibration() : 1.0f;
        info.valid = false;
        info.lastTimestamp = 0;
        announced.emplace(channel.stream_id(), info);
    }

    bool changed = false;
    if (!m_owner.ChannelsConfigured()) {
        logger.info("New config of {} channels", announced.size());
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

    bool changed = false;
    for (const SensorConfig& sensor : packet.sensor_config()) {
        const uint32_t id = sensor.sensor_id();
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
            for (const ErrorMessage& error : packet.error_message()) {
                if (error.has_component() && error.has_error_code() && error.component() == id) {
                    logger.info("Found error code for 0x{:06x} of 0x{:08x}", id, error.error_code());
                    m_owner.UpdateSensorError(id, error.error_code());
                }
            }
        }
        changed |= m_owner.UpdateSensorStatus(id, static_cast<SensorStatus>(static_cast<int32_t>(status)));
    }

    for (uint32_t id : packet.sensor_removed()) {
        logger.info("Removed sensor 0x{:06x}", id);
        changed |= m_owner.UpdateSensorStatus(id, SensorStatus::Removed);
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
    if (packet.has_acc_status() && packet.acc_status().has_helmet_scan_status()) {
        for (uint32_t slot : packet.acc_status().helmet_scan_status().slot_num()) {
            current.insert(static_cast<int>(slot));
        }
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
        logger.info("Diagnostics file ready: {}", file);
        files.push_back(file);
    }
    return true;
}

}  // namespace Sorvane
