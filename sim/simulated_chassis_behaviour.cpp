/*
 * Plays the device side of a multi-chassis sensor system: it answers protobuf commands, reports
 * state in status packets and streams synthetic samples as binary data packets. The constructor
 * lays out sensors and cards as socket masks per chassis. Enable masks, intersected with those
 * socket masks, then decide both the stream list that clients are told about and the records
 * OnSample writes, so the two must change together. Handlers that switch streams take the
 * EnabledStreams list before the change and report the difference afterwards. Time comes only from
 * the timestamps given to OnSample, so helmet scans and analog sequences end only while samples
 * arrive.
 */
#include "sim/simulated_chassis_behaviour.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>

#include "sorvane/base/stream_types.h"
#include "sorvane/proto/sorvane-protocol.pb.h"

namespace SorvaneSim {

namespace {

using Sorvane::StreamTypeAnalogIn;
using Sorvane::StreamTypeBz;
using Sorvane::StreamTypeCoilCurrent;
using Sorvane::StreamTypeCoilNum;
using Sorvane::StreamTypeDigitalIn;
using Sorvane::StreamTypeHpiIn;
using Sorvane::StreamTypeHpiOut;
using Sorvane::StreamTypeNco;

// Dividing by 1000 gives exactly 125 ticks per millisecond, which the scan and sequence deadlines
// rely on.
constexpr uint64_t kTicksPerSecond = 125000;
// Slots are numbered 1 to 16. At four sensors per card, 16 slots give 64 sockets, exactly the
// width of the socket masks.
constexpr int kSlotsPerChassis = 16;

// SetSensorStatus accepts everything up to kStatusError, so a status added above 6 must also move
// that limit.
constexpr uint32_t kStatusOff = 1;
constexpr uint32_t kStatusStarting = 2;
constexpr uint32_t kStatusStarted = 3;
constexpr uint32_t kStatusFieldCompensating = 4;
constexpr uint32_t kStatusReady = 5;
constexpr uint32_t kStatusError = 6;

// Type and chassis must each fit in 8 bits or they spill into the neighbouring field. Type 132,
// chassis 1, socket 5 gives 0x058401. The socket is the most significant part, so sorted ids run
// by socket, then type, then chassis.
uint32_t StreamId(uint32_t type, int chassis, int socket)
{
    return static_cast<uint32_t>(socket) << 16 | type << 8 | static_cast<uint32_t>(chassis);
}

// The card part counts from 0, while slot numbers count from 1. Chassis 1, socket 6 gives
// 0x010102: second card, third sensor on it.
uint32_t SensorId(int chassis, int socket)
{
    return static_cast<uint32_t>(chassis) << 16 | static_cast<uint32_t>(socket / 4) << 8 |
           static_cast<uint32_t>(socket % 4);
}

// The socket must be 0 to 63, since a wider shift is undefined; callers check the range before
// they get here. The 64-bit one is needed for sockets from 31 up.
uint64_t Bit(int socket) { return uint64_t{1} << socket; }

// Packed card version: major in bits 26-30, minor in 18-25, patch in 0-17.
uint32_t PackedVersion(uint32_t major, uint32_t minor, uint32_t patch) { return major << 26 | minor << 18 | patch; }

}  // namespace

// Rounds to whole ticks: 1000 Hz gives 125 and 5000 Hz gives 25, while 3000 Hz gives 42 instead of
// 41.67. The lower limit of 1 keeps a very high rate from yielding a step of zero, and a rate that
// is zero, negative or not a number falls back to 125.
uint64_t SimulatedChassisBehaviour::TicksPerSample(double rateHz)
{
    return rateHz > 0 ? std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(125000.0 / rateHz))) : 125;
}

// The order matters: settings are clamped first, sensor cards then fill slots 1 and up in each
// chassis, auxiliary cards go behind them, and the stream list is taken last.
SimulatedChassisBehaviour::SimulatedChassisBehaviour(SimulatedSystem system)
    : m_system(system), m_signal(system.noise, system.seed)
{
    // At least one chassis is needed, because placeCard takes a remainder by this count and the
    // limit for cardChassis below is derived from it.
    m_system.chassisCount = std::clamp(m_system.chassisCount, 1, 4);
    // More than 64 sensors would not fit the 64-bit socket masks.
    m_system.sensorsPerChassis = std::clamp(m_system.sensorsPerChassis, 0, 64);
    // There is no two-axis system: a setting of 2 falls back to a single axis.
    m_system.axes = m_system.axes >= 3 ? 3 : 1;
    m_system.sampleRateHz = std::clamp(m_system.sampleRateHz, 1000.0, 5000.0);
    m_system.errorShare = std::clamp(m_system.errorShare, 0.0, 1.0);
    m_system.cardChassis = std::clamp(m_system.cardChassis, 0, m_system.chassisCount - 1);
    m_rateHz = m_system.sampleRateHz;
    m_signal = SyntheticSignal(m_system.noise, m_system.seed);

    // Rounds up to whole cards: 5 sensors need 2 cards, and 0 sensors need none.
    const int sensorCards = (m_system.sensorsPerChassis + 3) / 4;
    m_chassis.resize(static_cast<size_t>(m_system.chassisCount));
    int sensorNumberBase = 0;
    int sensorIndex = 0;
    const uint32_t sensorMode = m_system.axes == 3 ? 6 : 3;  // tri-axis, or single-axis bz
    for (int c = 0; c < m_system.chassisCount; ++c) {
        ChassisState& chassis = m_chassis[static_cast<size_t>(c)];
        for (int card = 0; card < sensorCards; ++card) {
            chassis.slots.emplace_back(card + 1, Sorvane::SlotConfig::SLOT_TYPE_SENSOR_CARD);
        }
        for (int socket = 0; socket < m_system.sensorsPerChassis; ++socket) {
            chassis.sensorSockets |= Bit(socket);
            const uint32_t id = SensorId(c, socket);
            SensorState sensor;
            sensor.chassis = c;
            sensor.socket = socket;
            // Bits 8-39 carry the serial text; bits 0-7 do not show in it.
            sensor.serial = (uint64_t{0x5A000} + static_cast<uint64_t>(sensorIndex) + 1) << 8;
            sensor.status = kStatusStarted;
            sensor.mode = sensorMode;
            // Spread the failing share evenly: sensor i fails when floor((i+1)·share) > floor(i·share).
            sensor.failsInitialisation =
                std::floor((sensorIndex + 1) * m_system.errorShare) > std::floor(sensorIndex * m_system.errorShare);
            m_sensors.emplace(id, sensor);
            m_sensorNumbers.emplace(id, sensorNumberBase + socket + 1);
            // The index runs on across chassis, so the failing share holds for the whole system
            // and not for each chassis. With a share of 0.25, index 3 is the first to fail:
            // floor(1.0) is above floor(0.75).
            ++sensorIndex;
        }
        // Every sensor streams from the start; a single-axis system fills only entry 0.
        for (int axis = 0; axis < m_system.axes; ++axis) {
            chassis.fieldEnabled[axis] = chassis.sensorSockets;
        }
        // Advances by whole cards, so empty sockets use up numbers too. With 6 sensors per chassis
        // the first chassis has numbers 1 to 6 and the second starts at 9.
        sensorNumberBase += 4 * sensorCards;
    }

    // The auxiliary cards take the next free slot of the first chassis that has one.
    auto placeCard = [&](uint32_t wireType) -> std::pair<int, int> {
        // Begins at the configured chassis and wraps round: with 3 chassis and cardChassis 1, the
        // order is 1, 2, 0.
        for (int i = 0; i < m_system.chassisCount; ++i) {
            const int c = (m_system.cardChassis + i) % m_system.chassisCount;
            ChassisState& chassis = m_chassis[static_cast<size_t>(c)];
            // Slots are filled without gaps, so the next free number is the count plus one.
            const int slot = static_cast<int>(chassis.slots.size()) + 1;
            if (slot <= kSlotsPerChassis) {
                chassis.slots.emplace_back(slot, wireType);
                return {c, slot};
            }
        }
        // With every chassis full, the negative index makes the callers below leave the card out.
        return {-1, 0};
    };
    if (m_system.analogInput) {
        if (auto [c, slot] = placeCard(Sorvane::SlotConfig::SLOT_TYPE_ANALOG_INPUT); c >= 0) {
            // Four sockets per slot, at the positions a sensor card there would have: slot 3
            // covers sockets 8 to 11. Slot 16 shifts by 60, the largest shift that still fits.
            const uint64_t sockets = uint64_t{0xF} << (4 * (slot - 1));
            m_chassis[static_cast<size_t>(c)].ainSockets = sockets;
            m_chassis[static_cast<size_t>(c)].ainEnabled = sockets;
        }
    }
    if (m_system.digitalInput) {
        if (auto [c, slot] = placeCard(Sorvane::SlotConfig::SLOT_TYPE_DIGITAL_INPUT); c >= 0) {
            // One socket per slot: slot 3 sets bit 2. Sixteen slots just fit the 16-bit mask.
            const auto socket = static_cast<uint16_t>(1u << (slot - 1));
            m_chassis[static_cast<size_t>(c)].dinSockets = socket;
            m_chassis[static_cast<size_t>(c)].dinEnabled = socket;
        }
    }
    if (m_system.helmetDriver) {
        if (auto [c, slot] = placeCard(Sorvane::SlotConfig::SLOT_TYPE_HELMET_DRIVER); c >= 0) {
            // Kept as the slot number counted from 1, so that 0 can mean a chassis without a
            // helmet driver.
            m_chassis[static_cast<size_t>(c)].helmetSlot = static_cast<uint32_t>(slot);
        }
    }
    if (m_system.hpiCard) {
        // Six HPI sockets per card; their streams are off until the client enables them.
        // Sockets 6 x (slot - 1) on; those from 64 on, which travel as types 140 and 142, are not
        // simulated.
        if (auto [c, slot] = placeCard(Sorvane::SlotConfig::SLOT_TYPE_HPI); c >= 0 && 6 * slot <= 64) {
            // Slot 2 covers sockets 6 to 11. Slot 10 is the last one accepted, with sockets 54 to
            // 59. A card in a later slot is still listed in the chassis configuration but has no
            // sockets and therefore no streams.
            m_chassis[static_cast<size_t>(c)].hpiSockets = uint64_t{0x3F} << (6 * (slot - 1));
        }
    }

    for (const auto& [id, sensor] : m_sensors) {
        m_sensorIds.push_back(id);
    }
    // Must come after the cards are placed, because analog and digital inputs are enabled there.
    m_initialStreams = EnabledStreams();
    // A sensor record holds at most 64 values and an ident-mask record at most 16 words, so these
    // two buffers need not grow while samples are streamed.
    m_values.reserve(64);
    m_words.reserve(16);
}

// Returns -1 for an id that was never assigned. RemoveSensor leaves this table alone, so a removed
// sensor still has its number.
int SimulatedChassisBehaviour::SensorNumber(uint32_t sensorId) const
{
    const auto found = m_sensorNumbers.find(sensorId);
    return found == m_sensorNumbers.end() ? -1 : found->second;
}

// The result is sorted, which the std::set_difference calls in SendChannelChanges and RemoveSensor
// require of both their inputs.
std::vector<uint32_t> SimulatedChassisBehaviour::EnabledStreams() const
{
    std::vector<uint32_t> streams;
    for (int c = 0; c < static_cast<int>(m_chassis.size()); ++c) {
        const ChassisState& chassis = m_chassis[static_cast<size_t>(c)];
        for (int socket = 0; socket < 64; ++socket) {
            for (uint32_t axis = 0; axis < 3; ++axis) {
                // An enable bit counts only where a sensor is present. OnSample applies the same
                // intersection, so the list and the data agree.
                if ((chassis.fieldEnabled[axis] & chassis.sensorSockets & Bit(socket)) != 0) {
                    streams.push_back(StreamId(StreamTypeBz + axis, c, socket));
                }
            }
            if ((chassis.ainEnabled & chassis.ainSockets & Bit(socket)) != 0) {
                streams.push_back(StreamId(StreamTypeAnalogIn, c, socket));
            }
            // The range test comes first because the loop runs to 63, and a 32-bit one must not be
            // shifted that far.
            if (socket < 16 && (chassis.dinEnabled & chassis.dinSockets & (1u << socket)) != 0) {
                streams.push_back(StreamId(StreamTypeDigitalIn, c, socket));
            }
        }
    }
    // Appends in its own order, so it has to run before the sort.
    AddAccessoryStreams(streams);
    std::sort(streams.begin(), streams.end());
    return streams;
}

// Every status packet leaves through here, so that the running scan's slot is added to each one. A
// status packet sent directly to the outbox during a scan would tell the client that the scan had
// ended.
void SimulatedChassisBehaviour::Send(const Sorvane::StatusPacket& status, ChassisOutbox& outbox) const
{
    Sorvane::ProtocolPacket packet;
    *packet.mutable_status_message() = status;
    AddUpdateStatus(*packet.mutable_status_message());
    AddAccessoryStatus(*packet.mutable_status_message());
    outbox.SendStatus(packet.SerializeAsString());
}

void SimulatedChassisBehaviour::AddChassisConfig(Sorvane::StatusPacket& status) const
{
    status.set_hostname("sorvane-sim");
    status.set_systemname("Simulated OPM system");
    status.set_bzcross_mode_only(m_system.axes != 3);
    for (size_t c = 0; c < m_chassis.size(); ++c) {
        const ChassisState& state = m_chassis[c];
        Sorvane::ChassisConfig* chassis = status.add_chassis_config();
        chassis->set_chassis_num(static_cast<uint32_t>(c));
        chassis->set_serial_number(0x5C0000000100ull + c);
        chassis->set_chassis_version("2.4.0-sim");
        Sorvane::PtcConfig* ptc = chassis->mutable_ptc_config();
        ptc->add_serial_number(0x50544300u + static_cast<uint32_t>(c));
        ptc->add_serial_number(0x00000001u);
        ptc->add_serial_number(0x00000002u);
        ptc->set_firmware_version(PackedVersion(1, 3, 0));
        for (const auto& [slotNumber, wireType] : state.slots) {
            Sorvane::SlotConfig* slot = chassis->add_slot_config();
            slot->set_slot_num(slotNumber);
            slot->set_slot_type(static_cast<Sorvane::SlotConfig::EnumSlotType>(wireType));
            // The chassis is worth 0x100 and the slot number stays at or below 16, so serial
            // numbers cannot collide: chassis 1, slot 3 gives 0x51000103.
            slot->set_serial_number(0x51000000ull + c * 0x100 + slotNumber);
            slot->set_slot_status(Sorvane::SlotConfig::SLOT_STATUS_OK);
            slot->set_version(PackedVersion(3, 1, 7));
            // Equal to the installed version, so by these two fields no card has a newer version
            // waiting.
            slot->set_version_available(PackedVersion(3, 1, 7));
            if (wireType == Sorvane::SlotConfig::SLOT_TYPE_SENSOR_CARD) {
                slot->mutable_accessory_config()->mutable_sensor_card_config()->set_mdac_serial(0x4D000000ull +
                                                                                                c * 0x100 + slotNumber);
            } else if (wireType == Sorvane::SlotConfig::SLOT_TYPE_HELMET_DRIVER) {
                Sorvane::HelmetConfig* helmet = slot->mutable_accessory_config()->mutable_helmet_card_config();
                helmet->set_helmet_serial(0x48454C4D00ull + c);
                helmet->set_helmet_type(m_system.helmetType);
                helmet->set_helmet_version(m_system.helmetVersion);
            }
        }
    }
}

// Shared by the connect packet and the change packets, so a client sees the same fields either
// way. An error goes into the packet's own error list, tied to the sensor by the component id,
// while base fields appear only once the sensor is ready.
void SimulatedChassisBehaviour::AddSensorEntry(Sorvane::StatusPacket& status, const SensorState& sensor) const
{
    const uint32_t id = SensorId(sensor.chassis, sensor.socket);
    Sorvane::SensorConfig* entry = status.add_sensor_config();
    entry->set_sensor_id(id);
    entry->set_status(static_cast<Sorvane::SensorConfig::SensorStatusType>(sensor.status));
    entry->set_status_val(sensor.status);
    entry->set_serial_number(sensor.serial);
    entry->set_sensor_mode_val(sensor.mode);
    entry->set_filter_disable(!m_system.sensorFilters);
    if (sensor.status == kStatusReady) {
        // Background field after compensation, nT.
        Sorvane::BaseFields* fields = entry->mutable_base_fields();
        // The values differ by socket and by chassis, which makes sensors distinguishable: socket
        // 3 on chassis 1 reports bx 0.53 and bz 1.98.
        fields->set_bx(0.5f + 0.01f * static_cast<float>(sensor.socket));
        fields->set_by(-1.25f);
        fields->set_bz(2.0f - 0.02f * static_cast<float>(sensor.chassis));
    }
    if (sensor.status == kStatusError) {
        Sorvane::ErrorMessage* error = status.add_error_message();
        error->set_component(id);
        error->set_error_code(kSensorErrorCode);
    }
}

// Lists the complete set of enabled streams at the current rate, so callers must change masks and
// m_rateHz before calling it.
void SimulatedChassisBehaviour::AddActiveChannels(Sorvane::StatusPacket& status) const
{
    Sorvane::ChannelConfig* channels = status.mutable_channel_config();
    for (uint32_t streamId : EnabledStreams()) {
        Sorvane::ChannelInfo* info = channels->add_active_channels();
        info->set_stream_id(streamId);
        // The integer field is rounded and the float field keeps the fraction: a rate of 2500.5 is
        // sent as 2501 and as 2500.5.
        info->set_data_rate(static_cast<uint32_t>(std::lround(m_rateHz)));
        info->set_data_rate_float(static_cast<float>(m_rateHz));
        // Bits 8-15 of the stream id are the type, so all channels of one type share a
        // calibration.
        info->set_calibration(static_cast<float>(SyntheticSignal::Calibration((streamId >> 8) & 0xFF)));
    }
}

// One packet describes chassis, sensors and channels together. It uses m_rateHz and the present
// masks, not the configured ones, so a client that connects after changes sees the state as it now
// is.
void SimulatedChassisBehaviour::OnClientConnected(ChassisOutbox& outbox)
{
    outbox.SetSampleRate(m_rateHz);
    Sorvane::StatusPacket status;
    AddChassisConfig(status);
    for (const auto& [id, sensor] : m_sensors) {
        AddSensorEntry(status, sensor);
    }
    AddActiveChannels(status);
    Send(status, outbox);
}

void SimulatedChassisBehaviour::OnStatusMessage(const std::string& payload, ChassisOutbox& outbox)
{
    Sorvane::ProtocolPacket packet;
    // A command missing a required field is still answered, by the sequence number it carries.
    if (!packet.ParsePartialFromString(payload) || !packet.has_cmd_message()) {
        // Dropped without a reply: there is no command here whose sequence number could be echoed.
        return;
    }
    HandleCommand(packet.cmd_message(), outbox);
}

// Closes a command. Failure is also sent as complete and shows only in the status, 0 for success
// and 1 for failure. Commands that take time get SendProgressResponse first and this one later
// with the same sequence number.
void SimulatedChassisBehaviour::SendResponse(uint32_t seq, bool success, ChassisOutbox& outbox)
{
    Sorvane::ProtocolPacket packet;
    Sorvane::CmdResponse* response = packet.mutable_cmd_response();
    response->set_seq_num(seq);
    response->set_resp(Sorvane::CmdResponse::RESP_COMPLETE);
    response->set_status(success ? 0 : 1);
    outbox.SendStatus(packet.SerializeAsString());
}

void SimulatedChassisBehaviour::HandleCommand(const Sorvane::CmdPacket& command, ChassisOutbox& outbox)
{
    // A handler that returns true has dealt with the command, so nothing further may answer it.
    // The accessory handler must come before the switch: it picks out the HPI stream requests and
    // leaves other stream control to HandleStreamControl.
    if (HandleServiceCommand(command, outbox) || HandleAccessoryCommand(command, outbox)) {
        return;
    }
    switch (command.oneof_cmdmessage_case()) {
    case Sorvane::CmdPacket::kSensorMessage:
        HandleSensorCommand(command, outbox);
        return;
    case Sorvane::CmdPacket::kStreamctrlMessage:
        HandleStreamControl(command, outbox);
        return;
    // An envelope with no command inside still gets an answer, marked as failed.
    case Sorvane::CmdPacket::ONEOF_CMDMESSAGE_NOT_SET:
        SendResponse(command.seq_num(), false, outbox);
        return;
    default:
        // Every other command is accepted and has no effect on what this chassis streams.
        SendResponse(command.seq_num(), true, outbox);
        return;
    }
}

// The response goes out before the status packets that show the effect. Its success depends only
// on whether a sensor command is set: ids that match no sensor are ignored, and a command that
// names none of the present sensors still succeeds.
bool SimulatedChassisBehaviour::HandleSensorCommand(const Sorvane::CmdPacket& command, ChassisOutbox& outbox)
{
    const Sorvane::CmdSensorMessage& message = command.sensor_message();
    std::vector<uint32_t> ids;
    for (const Sorvane::SensorId& address : message.sensor_id()) {
        // Keeping only known ids here is what lets the later m_sensors.at calls run without
        // throwing.
        if (address.has_sensor_id() && m_sensors.count(address.sensor_id()) != 0) {
            ids.push_back(address.sensor_id());
        }
    }
    SendResponse(command.seq_num(),
                 message.oneof_sensorcmd_case() != Sorvane::CmdSensorMessage::ONEOF_SENSORCMD_NOT_SET, outbox);

    // Each step of the walk is one status packet listing every sensor that took it.
    auto step = [&](const std::vector<uint32_t>& sensors, auto newStatus) {
        std::vector<uint32_t> moved;
        for (uint32_t id : sensors) {
            SensorState& sensor = m_sensors.at(id);
            const uint32_t status = newStatus(sensor);
            // A sensor already in the target state is neither reported nor returned, so a step
            // that moves nothing sends no packet.
            if (status != sensor.status) {
                sensor.status = status;
                moved.push_back(id);
            }
        }
        SendSensorStates(moved, outbox);
        return moved;
    };
    switch (message.oneof_sensorcmd_case()) {
    case Sorvane::CmdSensorMessage::kInitializeMessage: {
        // Sensors that are off, starting, compensating or in error are skipped. A sensor in error
        // therefore needs a restart to reach the started state before it can be initialised again.
        std::vector<uint32_t> startable;
        for (uint32_t id : ids) {
            const uint32_t status = m_sensors.at(id).status;
            if (status == kStatusStarted || status == kStatusReady) {
                startable.push_back(id);
            }
        }
        // Only the sensors that moved go on to the second step. Both packets are sent within this
        // call: first compensating, then ready or error as the constructor decided for each
        // sensor.
        const std::vector<uint32_t> compensating =
            step(startable, [](const SensorState&) { return kStatusFieldCompensating; });
        step(compensating,
             [](const SensorState& sensor) { return sensor.failsInitialisation ? kStatusError : kStatusReady; });
        return true;
    }
    case Sorvane::CmdSensorMessage::kRestartMessage: {
        // Both steps take the full id list and not the result of the first, so a sensor that was
        // already starting still ends up started. No state is excluded, which brings back sensors
        // that are off or in error.
        step(ids, [](const SensorState&) { return kStatusStarting; });
        step(ids, [](const SensorState&) { return kStatusStarted; });
        return true;
    }
    case Sorvane::CmdSensorMessage::kStopMessage:
        // Only the status changes. Field streams go by the enable masks, so their samples keep
        // flowing.
        step(ids, [](const SensorState&) { return kStatusOff; });
        return true;
    case Sorvane::CmdSensorMessage::kSetModeMessage: {
        std::vector<uint32_t> changed;
        for (uint32_t id : ids) {
            SensorState& sensor = m_sensors.at(id);
            // Just the sensors whose mode really differs are reported; repeating the same mode
            // sends no status packet.
            if (sensor.mode != message.set_mode_message().mode_val()) {
                sensor.mode = message.set_mode_message().mode_val();
                changed.push_back(id);
            }
        }
        SendSensorStates(changed, outbox);
        return true;
    }
    // Other sensor commands have been answered above and change nothing.
    default:
        return false;
    }
}

// Every id must still be present, because the lookup throws otherwise. An empty list sends
// nothing, which callers rely on when no sensor changed.
void SimulatedChassisBehaviour::SendSensorStates(const std::vector<uint32_t>& sensorIds, ChassisOutbox& outbox)
{
    if (sensorIds.empty()) {
        return;
    }
    Sorvane::StatusPacket status;
    for (uint32_t id : sensorIds) {
        AddSensorEntry(status, m_sensors.at(id));
    }
    Send(status, outbox);
}

// A request is read as one of three forms, in this order: a rate change, one that is acknowledged
// without effect, and an enable or disable. A rate wins over any stream fields in the same
// message.
bool SimulatedChassisBehaviour::HandleStreamControl(const Sorvane::CmdPacket& command, ChassisOutbox& outbox)
{
    const Sorvane::CmdStreamCtrl& control = command.streamctrl_message();
    if (control.has_rate()) {
        const double rate = control.rate();
        // The same limits as in the constructor, both ends included. Here a rate outside them is
        // refused instead of clamped, and a value that is not a number fails both comparisons.
        const bool accepted = rate >= 1000.0 && rate <= 5000.0;
        SendResponse(command.seq_num(), accepted, outbox);
        // Asking for the current rate is a success but causes no channel changes.
        if (!accepted || rate == m_rateHz) {
            return accepted;
        }
        // The library keeps one sample rate for all channels: every channel goes, then comes back
        // at the new rate.
        const std::vector<uint32_t> streams = EnabledStreams();
        Sorvane::StatusPacket removal;
        for (uint32_t streamId : streams) {
            removal.mutable_channel_config()->add_removed_channels(streamId);
        }
        Send(removal, outbox);
        // The rate changes between the two packets: the removal belongs to the old rate, and
        // AddActiveChannels reads m_rateHz for the entries of the addition.
        m_rateHz = rate;
        outbox.SetSampleRate(rate);
        Sorvane::StatusPacket addition;
        AddActiveChannels(addition);
        for (uint32_t streamId : streams) {
            addition.mutable_channel_config()->add_added_channels(streamId);
        }
        Send(addition, outbox);
        return true;
    }
    // A request that lacks the stream type or the enable flag is also acknowledged without effect.
    if (control.has_mux() || !control.has_enable() || !control.has_stream()) {
        SendResponse(command.seq_num(), true, outbox);  // multiplexers are not simulated
        return true;
    }

    const uint32_t type = control.stream();
    const bool enable = control.enable();
    // Channel values: chassis in bits 24-31, socket in bits 0-23.
    std::vector<std::pair<int, int>> listed;
    for (uint32_t channel : control.chan()) {
        const int chassis = static_cast<int>(channel >> 24);
        const int socket = static_cast<int>(channel & 0xFFFFFF);
        // Channels outside the system are skipped and do not fail the command. For example,
        // 0x01000005 means chassis 1, socket 5, and is dropped when there is only one chassis.
        if (chassis < static_cast<int>(m_chassis.size()) && socket < 64) {
            listed.emplace_back(chassis, socket);
        }
    }
    // The upper limit follows the number of axes, which also keeps the index into fieldEnabled
    // below within range.
    const bool known = (type >= StreamTypeBz && type < StreamTypeBz + static_cast<uint32_t>(m_system.axes)) ||
                       type == StreamTypeAnalogIn || type == StreamTypeDigitalIn;
    SendResponse(command.seq_num(), known, outbox);
    if (!known) {
        return false;
    }

    // Has to be taken before the masks change, or the comparison at the end would find no
    // difference.
    const std::vector<uint32_t> before = EnabledStreams();
    // Visits each chassis even if none of its channels are listed, so an exclusive enable also
    // switches off this type on the other chassis.
    for (size_t c = 0; c < m_chassis.size(); ++c) {
        ChassisState& chassis = m_chassis[c];
        uint64_t listedMask = 0;
        for (const auto& [listedChassis, socket] : listed) {
            if (listedChassis == static_cast<int>(c)) {
                listedMask |= Bit(socket);
            }
        }
        // With 0b0110 enabled and 0b0001 listed, a plain enable gives 0b0111 and an exclusive one
        // gives 0b0001. Disabling 0b0010 gives 0b0100, and the exclusive flag plays no part there.
        auto apply = [&](uint64_t enabled) {
            if (enable) {
                return (control.exclusive() ? 0 : enabled) | listedMask;
            }
            return enabled & ~listedMask;
        };
        if (type == StreamTypeAnalogIn) {
            // Masking with the sockets drops listed channels that have no hardware behind them.
            chassis.ainEnabled = apply(chassis.ainEnabled) & chassis.ainSockets;
        } else if (type == StreamTypeDigitalIn) {
            chassis.dinEnabled = static_cast<uint16_t>(apply(chassis.dinEnabled) & chassis.dinSockets);
        } else {
            uint64_t& enabled = chassis.fieldEnabled[type - StreamTypeBz];
            enabled = apply(enabled) & chassis.sensorSockets;
        }
    }
    SendChannelChanges(before, outbox);
    return true;
}

// Reports the sensor and its vanished channels in one packet, which is why it does not go through
// SendChannelChanges. From then on commands naming the sensor ignore it.
bool SimulatedChassisBehaviour::RemoveSensor(uint32_t sensorId, ChassisOutbox& outbox)
{
    const auto found = m_sensors.find(sensorId);
    if (found == m_sensors.end()) {
        return false;
    }
    // A copy, because the map entry is erased below while the socket is still needed.
    const SensorState sensor = found->second;
    ChassisState& chassis = m_chassis[static_cast<size_t>(sensor.chassis)];
    const std::vector<uint32_t> before = EnabledStreams();
    // Clearing the socket as well as the enable bits prevents a later stream command from bringing
    // the channels back.
    chassis.sensorSockets &= ~Bit(sensor.socket);
    for (uint64_t& enabled : chassis.fieldEnabled) {
        enabled &= ~Bit(sensor.socket);
    }
    m_sensors.erase(found);
    const std::vector<uint32_t> after = EnabledStreams();

    Sorvane::StatusPacket status;
    status.add_sensor_removed(sensorId);
    Sorvane::ChannelConfig* channels = status.mutable_channel_config();
    std::vector<uint32_t> removed;
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(removed));
    for (uint32_t streamId : removed) {
        channels->add_removed_channels(streamId);
    }
    Send(status, outbox);
    return true;
}

// Muting withholds only the data packets. Status packets, command handling and the clock go on as
// before.
void SimulatedChassisBehaviour::MuteChassis(int chassis, bool muted)
{
    // Besides ignoring unknown chassis, this keeps the shift below within range.
    if (chassis < 0 || chassis >= m_system.chassisCount) {
        return;
    }
    const uint32_t bit = 1u << chassis;
    m_mutedChassis = muted ? m_mutedChassis | bit : m_mutedChassis & ~bit;
}

// Sets a status directly, without the steps of an initialise or restart, and sends it even if it
// equals the old one. Returns false for an unknown sensor or a status above 6.
bool SimulatedChassisBehaviour::SetSensorStatus(uint32_t sensorId, uint32_t status, ChassisOutbox& outbox)
{
    const auto found = m_sensors.find(sensorId);
    if (found == m_sensors.end() || status > kStatusError) {
        return false;
    }
    found->second.status = status;
    SendSensorStates({sensorId}, outbox);
    return true;
}

void SimulatedChassisBehaviour::OnSample(uint64_t timestamp, ChassisOutbox& outbox)
{
    // Comes before anything else, so that a scan ending at this timestamp contributes no more coil
    // records, and so that time passes for scans and sequences even during dropped samples.
    AdvanceAccessories(timestamp, outbox);
    if (m_samplesToDrop > 0) {
        --m_samplesToDrop;
        return;
    }
    // The offset shifts the packet timestamps and the signal, while m_clock keeps the unshifted
    // time.
    const uint64_t sampleTime = timestamp + m_timestampOffset;
    for (size_t c = 0; c < m_chassis.size(); ++c) {
        const ChassisState& chassis = m_chassis[c];
        const int chassisIndex = static_cast<int>(c);
        m_builder.Reset(static_cast<uint8_t>(c), sampleTime);
        bool any = false;
        auto addSensorKind = [&](uint32_t type, uint64_t mask) {
            if (mask == 0) {
                return;
            }
            m_values.clear();
            // Clearing the lowest set bit each round yields the sockets in ascending order, as the
            // record format demands: 0b1010 gives socket 1, then socket 3.
            for (uint64_t bits = mask; bits != 0; bits &= bits - 1) {
                const int socket = std::countr_zero(bits);
                m_values.push_back(m_signal.Value(StreamId(type, chassisIndex, socket), sampleTime));
            }
            m_builder.AddSensorRecord(static_cast<uint8_t>(type), mask, m_values);
            any = true;
        };
        for (uint32_t axis = 0; axis < 3; ++axis) {
            addSensorKind(StreamTypeBz + axis, chassis.fieldEnabled[axis] & chassis.sensorSockets);
        }
        addSensorKind(StreamTypeAnalogIn, chassis.ainEnabled & chassis.ainSockets);
        // Digital inputs use an ident-mask record with one word per set bit, so they are gathered
        // in m_words and not through addSensorKind.
        const auto dinMask = static_cast<uint16_t>(chassis.dinEnabled & chassis.dinSockets);
        if (dinMask != 0) {
            m_words.clear();
            for (uint32_t bits = dinMask; bits != 0; bits &= bits - 1) {
                const int socket = std::countr_zero(bits);
                m_words.push_back(static_cast<uint32_t>(
                    m_signal.Value(StreamId(StreamTypeDigitalIn, chassisIndex, socket), sampleTime)));
            }
            m_builder.AddIdentMaskRecord(static_cast<uint8_t>(StreamTypeDigitalIn), dinMask, m_words);
            any = true;
        }
        // The call must run even if other records exist already. A short-circuiting operator would
        // leave the accessory records out of the packet.
        any |= AddAccessoryRecords(chassisIndex, sampleTime);
        // A chassis with no enabled streams sends no packet at all, not an empty one.
        if (any && (m_mutedChassis & (1u << c)) == 0) {
            // The bytes belong to the shared builder and are overwritten for the next chassis, so
            // the pointer is good only until the next Reset.
            const std::vector<uint8_t>& packet = m_builder.Build();
            outbox.SendData(packet.data(), packet.size());
        }
    }
}

// ---- Helmet scan, HPI card and analog sequences ----

std::vector<uint32_t> SimulatedChassisBehaviour::CoilStreamIds(int chassis, uint32_t helmetSlot)
{
    // Slots count from 1 and stream sockets from 0, so the helmet slot must be at least 1 here.
    // The NCO sockets 0, 1 and 3 match the type mask 0b1011 written by AddAccessoryRecords, and
    // the two have to change together.
    const int socket = static_cast<int>(helmetSlot) - 1;
    return {StreamId(StreamTypeCoilNum, chassis, socket), StreamId(StreamTypeCoilCurrent, chassis, socket),
            StreamId(StreamTypeNco, chassis, 0), StreamId(StreamTypeNco, chassis, 1),
            StreamId(StreamTypeNco, chassis, 3)};
}

void SimulatedChassisBehaviour::AddAccessoryStreams(std::vector<uint32_t>& streams) const
{
    for (int c = 0; c < static_cast<int>(m_chassis.size()); ++c) {
        const ChassisState& chassis = m_chassis[static_cast<size_t>(c)];
        if (chassis.coilStreams) {
            const std::vector<uint32_t> coils = CoilStreamIds(c, chassis.helmetSlot);
            streams.insert(streams.end(), coils.begin(), coils.end());
        }
        for (int socket = 0; socket < 64; ++socket) {
            if ((chassis.hpiOutEnabled & chassis.hpiSockets & Bit(socket)) != 0) {
                streams.push_back(StreamId(StreamTypeHpiOut, c, socket));
            }
            if ((chassis.hpiInEnabled & chassis.hpiSockets & Bit(socket)) != 0) {
                streams.push_back(StreamId(StreamTypeHpiIn, c, socket));
            }
        }
    }
}

void SimulatedChassisBehaviour::AddAccessoryStatus(Sorvane::StatusPacket& status) const
{
    // The chassis lists the scanning slot in every status packet while the scan runs: a status
    // packet without it says the scan is over.
    if (m_scanning) {
        status.mutable_acc_status()->mutable_helmet_scan_status()->add_slot_num(m_scanSlotNum);
    }
}

// The caller passes the sorted list from before its change. If that was A, B and the streams are
// now B, C, the packet adds C and removes A. Without a difference nothing is sent.
void SimulatedChassisBehaviour::SendChannelChanges(const std::vector<uint32_t>& before, ChassisOutbox& outbox)
{
    const std::vector<uint32_t> after = EnabledStreams();
    std::vector<uint32_t> added;
    std::vector<uint32_t> removed;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(removed));
    if (added.empty() && removed.empty()) {
        return;
    }
    Sorvane::StatusPacket status;
    AddActiveChannels(status);
    for (uint32_t streamId : added) {
        status.mutable_channel_config()->add_added_channels(streamId);
    }
    for (uint32_t streamId : removed) {
        status.mutable_channel_config()->add_removed_channels(streamId);
    }
    Send(status, outbox);
}

// Tells the client that the command is running. AdvanceAccessories later sends the final response
// with the same sequence number.
void SimulatedChassisBehaviour::SendProgressResponse(uint32_t seq, ChassisOutbox& outbox)
{
    Sorvane::ProtocolPacket packet;
    Sorvane::CmdResponse* response = packet.mutable_cmd_response();
    response->set_seq_num(seq);
    response->set_resp(Sorvane::CmdResponse::RESP_IN_PROGRESS);
    response->set_status(0);
    outbox.SendStatus(packet.SerializeAsString());
}

// Returns true only once the command has been answered. Where it returns false it has sent
// nothing, so HandleCommand can go on without the client receiving two responses.
bool SimulatedChassisBehaviour::HandleAccessoryCommand(const Sorvane::CmdPacket& command, ChassisOutbox& outbox)
{
    switch (command.oneof_cmdmessage_case()) {
    case Sorvane::CmdPacket::kHelmetScanMessage:
        HandleHelmetScan(command, outbox);
        return true;
    case Sorvane::CmdPacket::kAnalogSequencerMessage: {
        // Answered at once with a progress response; completed once the steps' run times have
        // passed on the chassis clock.
        uint64_t runtimeMs = 0;
        for (const Sorvane::AnalogSequenceItem& item : command.analog_sequencer_message().sequences()) {
            runtimeMs += item.runtime_in_ms();
        }
        SendProgressResponse(command.seq_num(), outbox);
        // In this mode the command is never queued, so the client gets the progress response and
        // no completion.
        if (m_system.sequencesHang) return true;
        // The deadline counts from the latest sample time: 200 ms adds 25000 ticks. With a run
        // time of zero the completion comes with the next sample.
        m_sequences.push_back({command.seq_num(), m_clock + runtimeMs * (kTicksPerSecond / 1000)});
        return true;
    }
    case Sorvane::CmdPacket::kStreamctrlMessage: {
        const Sorvane::CmdStreamCtrl& control = command.streamctrl_message();
        // Takes only a plain enable or disable of the two HPI stream types; rate and multiplexer
        // requests go on to HandleStreamControl.
        if (!control.has_stream() || !control.has_enable() || control.has_rate() || control.has_mux() ||
            (control.stream() != StreamTypeHpiIn && control.stream() != StreamTypeHpiOut)) {
            return false;
        }
        SendResponse(command.seq_num(), true, outbox);
        const std::vector<uint32_t> before = EnabledStreams();
        for (uint32_t channel : control.chan()) {
            // Chassis in bits 24-31, socket in bits 0-23.
            const auto chassis = static_cast<size_t>(channel >> 24);
            const uint32_t socket = channel & 0xFFFFFF;
            if (chassis >= m_chassis.size() || socket >= 64) {
                continue;
            }
            ChassisState& state = m_chassis[chassis];
            uint64_t& enabled = control.stream() == StreamTypeHpiIn ? state.hpiInEnabled : state.hpiOutEnabled;
            // Ends up as 0 for a socket the chassis lacks, so such a channel changes nothing in
            // either direction.
            const uint64_t bit = Bit(static_cast<int>(socket)) & state.hpiSockets;
            enabled = control.enable() ? (enabled | bit) : (enabled & ~bit);
        }
        SendChannelChanges(before, outbox);
        return true;
    }
    default:
        return false;
    }
}

// A scan takes two commands: prepare stores the coil list and brings up the coil streams, then
// begin starts the clock. AdvanceAccessories ends it.
void SimulatedChassisBehaviour::HandleHelmetScan(const Sorvane::CmdPacket& command, ChassisOutbox& outbox)
{
    const Sorvane::CmdHelmetScanMessage& scan = command.helmet_scan_message();
    // The helmet-scan command names the helmet by chassis x 16 + slot - 1.
    int helmetChassis = -1;
    for (size_t c = 0; c < m_chassis.size(); ++c) {
        const uint32_t slot = m_chassis[c].helmetSlot;
        // A helmet on chassis 1, slot 5 is addressed as 16 + 5 - 1 = 20. The test for 0 is needed
        // because chassis 1 without a helmet would otherwise compute 15, the address of chassis 0,
        // slot 16.
        if (slot != 0 &&
            scan.slot_num() == static_cast<uint32_t>(c) * static_cast<uint32_t>(kSlotsPerChassis) + slot - 1) {
            helmetChassis = static_cast<int>(c);
        }
    }
    const bool prepare = scan.command() == Sorvane::CmdHelmetScanMessage::HELMET_SCAN_PREPARE;
    const bool begin = scan.command() == Sorvane::CmdHelmetScanMessage::HELMET_SCAN_BEGIN;
    ChassisState* chassis = helmetChassis >= 0 ? &m_chassis[static_cast<size_t>(helmetChassis)] : nullptr;
    // Begin is refused unless a prepare has brought the coil streams up and no scan is running;
    // prepare needs at least one coil.
    const bool accepted = chassis != nullptr &&
                          ((prepare && scan.coil_list_size() > 0) || (begin && chassis->coilStreams && !m_scanning));
    SendResponse(command.seq_num(), accepted, outbox);
    if (!accepted) {
        return;
    }
    if (prepare) {
        m_scanCoils.clear();
        for (const auto& coil : scan.coil_list()) {
            m_scanCoils.push_back(coil.coil_num());
        }
        // The coil driver's streams come up for the scan.
        const std::vector<uint32_t> before = EnabledStreams();
        chassis->coilStreams = true;
        SendChannelChanges(before, outbox);
        return;
    }
    // Set together with the slot before sending, because Send adds the scanning slot from these
    // two members.
    m_scanning = true;
    m_scanSlotNum = scan.slot_num();
    m_scanStart = m_clock;
    // Three coils at 100 ms each take 300 x 125 = 37500 ticks.
    m_scanEnd =
        m_clock + m_scanCoils.size() * static_cast<uint64_t>(m_system.helmetScanMsPerCoil) * (kTicksPerSecond / 1000);
    Sorvane::StatusPacket status;  // carries the scanning slot
    Send(status, outbox);
}

void SimulatedChassisBehaviour::AdvanceAccessories(uint64_t timestamp, ChassisOutbox& outbox)
{
    // Stored first, as the starting point for commands that arrive before the next sample.
    m_clock = timestamp;
    if (m_scanning && timestamp >= m_scanEnd) {
        // The scan is over: its slot leaves the helmet-scan status, then the coil streams go.
        m_scanning = false;
        Send(Sorvane::StatusPacket(), outbox);
        const std::vector<uint32_t> before = EnabledStreams();
        // Clears the flag on all chassis, so another helmet that was prepared has to be prepared
        // again.
        for (ChassisState& chassis : m_chassis) {
            chassis.coilStreams = false;
        }
        SendChannelChanges(before, outbox);
    }
    // The index moves on only when nothing is erased, since erasing shifts the next sequence into
    // the current place.
    for (size_t i = 0; i < m_sequences.size();) {
        if (timestamp >= m_sequences[i].end) {
            SendResponse(m_sequences[i].seq, true, outbox);
            m_sequences.erase(m_sequences.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
}

// Appends to the packet OnSample has begun for this chassis, so the builder must have been reset
// for it. The return value tells whether anything was added.
bool SimulatedChassisBehaviour::AddAccessoryRecords(int chassisIndex, uint64_t sampleTime)
{
    const ChassisState& chassis = m_chassis[static_cast<size_t>(chassisIndex)];
    bool any = false;
    if (chassis.coilStreams) {
        // While scanning, the coil being driven and a 1 kHz-ish drive of 10 mA; idle, zeros.
        uint32_t coil = 0;
        // The test on the time per coil also prevents a division by zero below.
        if (m_scanning && !m_scanCoils.empty() && m_system.helmetScanMsPerCoil > 0) {
            const uint64_t perCoil = static_cast<uint64_t>(m_system.helmetScanMsPerCoil) * (kTicksPerSecond / 1000);
            // At 100 ms per coil one coil lasts 12500 ticks, so 30000 ticks after the start the
            // third coil is driven. The limit holds the last coil if the shifted sample time runs
            // past the end of the list.
            coil = m_scanCoils[std::min<size_t>((sampleTime - m_scanStart) / perCoil, m_scanCoils.size() - 1)];
        }
        // One cycle lasts 125 ticks, that is 1 ms; at 5000 Hz five samples cover it. Taking the
        // remainder as an integer first keeps the phase exact for large timestamps.
        const double phase = 2.0 * 3.14159265358979 * static_cast<double>(sampleTime % 125) / 125.0;
        const auto current =
            static_cast<uint32_t>(static_cast<int32_t>(coil == 0 ? 0 : std::lround(1e4 * std::sin(phase))));
        // A single bit for the helmet's slot, so both coil records carry exactly one word.
        const auto mask = static_cast<uint16_t>(1u << (chassis.helmetSlot - 1));
        m_words.assign({coil});
        m_builder.AddIdentMaskRecord(static_cast<uint8_t>(StreamTypeCoilNum), mask, m_words);
        m_words.assign({current});
        m_builder.AddIdentMaskRecord(static_cast<uint8_t>(StreamTypeCoilCurrent), mask, m_words);
        // The order follows the set bits 0, 1 and 3 of the type mask. Sine and cosine run even
        // between scans; only the third value drops to 0 when no coil is driven.
        m_values.assign({static_cast<int32_t>(std::lround(1e6 * std::sin(phase))),
                         static_cast<int32_t>(std::lround(1e6 * std::cos(phase))), coil == 0 ? 0 : 1000000});
        m_builder.AddNcoRecord(0b1011, m_values);  // sin, cos, dcampmod
        any = true;
    }
    for (const auto& [type, enabled] :
         {std::pair{StreamTypeHpiOut, chassis.hpiOutEnabled}, std::pair{StreamTypeHpiIn, chassis.hpiInEnabled}}) {
        const uint64_t mask = enabled & chassis.hpiSockets;
        if (mask == 0) {
            continue;
        }
        m_values.clear();
        for (uint64_t bits = mask; bits != 0; bits &= bits - 1) {
            const int socket = std::countr_zero(bits);
            // A millisecond counter that wraps at 1000, with neighbouring sockets one apart: at
            // tick 250000 socket 5 gives (2000 + 5) % 1000 = 5.
            m_values.push_back(static_cast<int32_t>((sampleTime / 125 + static_cast<uint64_t>(socket)) % 1000));
        }
        m_builder.AddSensorRecord(static_cast<uint8_t>(type), mask, m_values);
        any = true;
    }
    return any;
}

}  // namespace SorvaneSim
