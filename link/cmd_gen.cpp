/*
 * Builds commands as serialised ProtocolPacket messages; nothing is sent from here. Each public
 * generator hands a small lambda to Build, which takes a freshly numbered packet, lets the lambda
 * fill its CmdPacket and returns the bytes in a shared string. The only state that outlives a call
 * is the sequence counter, so generators can be called in any order. Callers that need the number
 * of their packet use the generators with a seq output; for the others the number exists only in
 * the packet and the log.
 */
#include "sorvane/link/cmd_gen.h"

#include "sorvane/base/sensor_mode.h"
#include "sorvane/base/sorvane_logger.h"
#include "sorvane/proto/sorvane-protocol.pb.h"

namespace Sorvane {

// One counter for all commands of the process. The first command gets 0, and after 4294967295 the
// count starts again at 0, so a number is unique only within 2^32 commands.
std::atomic<uint32_t> CmdGen::m_seqNum{0};

namespace {

// The common road of every command: number it, let `fill` set its variant, serialise it.
template <typename Fill>
CmdGen::Command Build(uint32_t& seq, Fill&& fill)
{
    // Writes the number to the caller's seq and into the packet before fill runs.
    // mutable_cmd_message below then returns that same CmdPacket, so fill must add to it and not
    // clear it, or the number is lost.
    ProtocolPacket packet = CmdGen::GetCmdPacket(seq);
    // Runs exactly once and before Build returns, which is why the generators' lambdas may capture
    // their parameters by reference and move from them.
    fill(*packet.mutable_cmd_message());
    return CmdGen::SerializeCmd(packet);
}

// For commands whose number the caller does not ask for: it is drawn and logged all the same, then
// dropped here.
template <typename Fill>
CmdGen::Command Build(Fill&& fill)
{
    uint32_t seq = 0;
    return Build(seq, std::forward<Fill>(fill));
}

}  // namespace

uint32_t CmdGen::GetSeqNum()
{
    // Only uniqueness matters, not ordering against other memory.
    return m_seqNum.fetch_add(1, std::memory_order_relaxed);
}

ProtocolPacket CmdGen::GetCmdPacket(uint32_t& seq)
{
    ProtocolPacket packet;
    CmdPacket* cmd = packet.mutable_cmd_message();
    seq = GetSeqNum();
    // Logged when the command is built, not when it is sent, so the log order of two threads need
    // not be the order on the link.
    logger.info("Generating message with seq: {}", seq);
    cmd->set_seq_num(seq);
    return packet;
}

CmdGen::Command CmdGen::SerializeCmd(const ProtocolPacket& packet)
{
    // Holds the message alone, without a length: ChassisConnection::WriteSslSocket sends the
    // 4-byte prefix ahead of a command's bytes.
    auto bytes = std::make_shared<std::string>();
    // Every required field is set by construction, so serialising cannot fail.
    packet.SerializeToString(bytes.get());
    return bytes;
}

// Appends one entry per id, in the given order and with duplicates kept. The ids go out unchanged,
// unlike generator ids and stream channels, which are lowered by one. An empty list leaves the
// message without sensor entries.
void CmdGen::AddSensors(CmdSensorMessage& message, const std::vector<uint32_t>& sensorIds)
{
    for (uint32_t id : sensorIds) message.add_sensor_id()->set_sensor_id(id);
}

// Shared by the single generator command and the steps of an analog sequence, so both number
// generators alike: id 1 goes out as 0. A value is written only if its has flag is set, which
// keeps an amplitude of 0 that was asked for distinct from an amplitude not given.
void CmdGen::PopulateWavegenConfig(CmdWavegenConfigMessage& message, const WaveGenConfig& config)
{
    message.set_id(config.id - 1u);  // generator 0 wraps to 4294967295, as the chassis expects
    if (config.clear) message.set_clear(true);
    if (config.hasShapeVal) message.set_shape_val(static_cast<uint32_t>(config.shapeVal));
    if (config.hasFrequency) message.set_frequency(config.frequency);
    if (config.hasPhase) message.set_phase(config.phase);
    if (config.hasAmplitude) message.set_amplitude(config.amplitude);
    if (config.hasDcOffset) message.set_dcoffset(config.dcOffset);
    if (config.hasPulseDelay) message.set_pulse_delay(config.pulseDelay);
}

CmdGen::Command CmdGen::GenRestartSensors(const std::vector<uint32_t>& sensorIds)
{
    return Build([&](CmdPacket& cmd) {
        CmdSensorMessage* sensors = cmd.mutable_sensor_message();
        AddSensors(*sensors, sensorIds);
        // Taking the mutable pointer marks the empty sub-message as present, and that presence is
        // the whole request. Without this call the packet would carry the sensor list and no
        // action. Stop, initialize, commit and the other commands without parameters work the same
        // way.
        sensors->mutable_restart_message();
    });
}

CmdGen::Command CmdGen::GenStopSensors(const std::vector<uint32_t>& sensorIds)
{
    return Build([&](CmdPacket& cmd) {
        CmdSensorMessage* sensors = cmd.mutable_sensor_message();
        AddSensors(*sensors, sensorIds);
        sensors->mutable_stop_message();
    });
}

CmdGen::Command CmdGen::GenInitializeSensors(const std::vector<uint32_t>& sensorIds)
{
    return Build([&](CmdPacket& cmd) {
        CmdSensorMessage* sensors = cmd.mutable_sensor_message();
        AddSensors(*sensors, sensorIds);
        sensors->mutable_initialize_message();
    });
}

CmdGen::Command CmdGen::GenSensorModeCommand(SensorFieldCompensationMode mode, const std::vector<uint32_t>& sensorIds)
{
    return Build([&](CmdPacket& cmd) {
        CmdSensorMessage* sensors = cmd.mutable_sensor_message();
        AddSensors(*sensors, sensorIds);
        sensors->mutable_set_mode_message()->set_mode_val(static_cast<uint32_t>(mode));
    });
}

CmdGen::Command CmdGen::GenUpdateCommand(const std::string& uri, uint32_t& seq)
{
    // The caller's seq holds the packet's number once this returns.
    return Build(seq, [&](CmdPacket& cmd) { cmd.mutable_update_message()->set_uri(uri); });
}

CmdGen::Command CmdGen::GenUpdateCommitMessage()
{
    return Build([](CmdPacket& cmd) { cmd.mutable_commit_message(); });
}

CmdGen::Command CmdGen::GenRebootCommand(bool poweroff)
{
    return Build([&](CmdPacket& cmd) {
        CmdRebootMessage* reboot = cmd.mutable_reboot_message();
        // Left unset for a plain reboot; the reboot message itself is already present through the
        // call above.
        if (poweroff) reboot->set_poweroff(true);
    });
}

CmdGen::Command CmdGen::GenPrepareLocalizeSensors(uint32_t slot, const std::vector<HelmetScanCoil>& coils)
{
    return Build([&](CmdPacket& cmd) {
        CmdHelmetScanMessage* scan = cmd.mutable_helmet_scan_message();
        scan->set_slot_num(slot);
        scan->set_command(CmdHelmetScanMessage_HelmetScanCommand_HELMET_SCAN_PREPARE);
        for (const HelmetScanCoil& coil : coils) {
            // The entry belongs to the scan message, which frees it; the pointer serves only to
            // fill it in.
            CmdHelmetScanMessage_CoilParams* entry = scan->add_coil_list();
            entry->set_coil_num(coil.coilNum);
            entry->set_coil_mux(coil.coilMux);
        }
    });
}

CmdGen::Command CmdGen::GenLocalizeSensors(uint32_t slot)
{
    return Build([&](CmdPacket& cmd) {
        CmdHelmetScanMessage* scan = cmd.mutable_helmet_scan_message();
        scan->set_slot_num(slot);
        // The same message as the prepare command, told apart by this value; it carries no coil
        // list.
        scan->set_command(CmdHelmetScanMessage_HelmetScanCommand_HELMET_SCAN_BEGIN);
    });
}

CmdGen::Command CmdGen::GenStreamCtrlCommand(bool enable, int32_t streamType, const std::vector<uint32_t>& channels,
                                             bool exclusive)
{
    return Build([&](CmdPacket& cmd) {
        CmdStreamCtrl* stream = cmd.mutable_streamctrl_message();
        stream->set_enable(enable);
        stream->set_stream(static_cast<uint32_t>(streamType));
        // Channels count from 1 for the caller and from 0 on the wire: {1, 5} goes out as 0 and 4.
        // A 0 would wrap to 4294967295.
        for (uint32_t channel : channels) stream->add_chan(channel - 1u);
        if (exclusive) stream->set_exclusive(true);
    });
}

CmdGen::Command CmdGen::GenStreamCtrlMuxCommand(int32_t streamType, int32_t mux)
{
    return Build([&](CmdPacket& cmd) {
        CmdStreamCtrl* stream = cmd.mutable_streamctrl_message();
        stream->set_stream(static_cast<uint32_t>(streamType));
        // Selecting a mux also enables the stream; no channels are listed.
        stream->set_enable(true);
        stream->set_mux(static_cast<uint32_t>(mux));
    });
}

CmdGen::Command CmdGen::GenStreamCtrlRateCommand(int32_t streamType, double rate)
{
    return Build([&](CmdPacket& cmd) {
        CmdStreamCtrl* stream = cmd.mutable_streamctrl_message();
        stream->set_stream(static_cast<uint32_t>(streamType));
        // Only the stream and its rate are set: enable, channels and mux stay absent from the
        // packet.
        stream->set_rate(rate);
    });
}

CmdGen::Command CmdGen::GenPrivilegeRestore()
{
    return Build([](CmdPacket& cmd) { cmd.mutable_privilege_message()->set_restore(true); });
}

CmdGen::Command CmdGen::GenTrueField(bool enable)
{
    return Build([&](CmdPacket& cmd) { cmd.mutable_truefield_message()->set_enable(enable); });
}

CmdGen::Command CmdGen::GenWavegenConfig(const WaveGenConfig& config)
{
    return Build([&](CmdPacket& cmd) { PopulateWavegenConfig(*cmd.mutable_wavegen_config_message(), config); });
}

CmdGen::Command CmdGen::GenWavegenReset()
{
    return Build([](CmdPacket& cmd) { cmd.mutable_wavegen_reset_message(); });
}

CmdGen::Command CmdGen::GenAoutWavegen(uint32_t aoutId, uint32_t wavegenMask)
{
    return Build([&](CmdPacket& cmd) {
        CmdAnalogOutChannelControl* output = cmd.mutable_aout_channel_control_message();
        // The output id goes out as given, with no step down by one; the same holds for the HPI id
        // below.
        output->set_aout_id(aoutId);
        output->set_wavegen_mask(wavegenMask);
    });
}

CmdGen::Command CmdGen::GenHpiWavegen(uint32_t hpiId, uint32_t wavegenMask)
{
    return Build([&](CmdPacket& cmd) {
        CmdHpiChannelControl* hpi = cmd.mutable_hpi_channel_control_message();
        hpi->set_hpi_id(hpiId);
        hpi->set_wavegen_mask(wavegenMask);
    });
}

CmdGen::Command CmdGen::GenSystemConfig(const std::string& name)
{
    return Build([&](CmdPacket& cmd) { cmd.mutable_system_config_message()->set_system_name(name); });
}

CmdGen::Command CmdGen::GenFirmwareUpdateCommand(const std::set<uint32_t>& slots, uint32_t& seq)
{
    return Build(seq, [&](CmdPacket& cmd) {
        CmdFirmwareUpdateMessage* update = cmd.mutable_firmware_update_message();
        for (uint32_t slot : slots) update->add_slot_num(slot);  // the set keeps them ascending and unique
    });
}

CmdGen::Command CmdGen::GenCollectDiagnostics(uint32_t& seq)
{
    return Build(seq, [](CmdPacket& cmd) { cmd.mutable_collect_diagnostics_message(); });
}

CmdGen::Command CmdGen::GenRemoveUploadFiles(const std::vector<std::string>& fileNames)
{
    return Build([&](CmdPacket& cmd) {
        CmdRemoveUploadFiles* remove = cmd.mutable_remove_upload_files_message();
        for (const std::string& name : fileNames) remove->add_filename(name);
    });
}

CmdGen::Command CmdGen::GenInstallParameterFile(std::string fileName)
{
    // fileName is this function's own copy, so its text can be moved into the message.
    return Build(
        [&](CmdPacket& cmd) { cmd.mutable_install_parameter_file_message()->set_filename(std::move(fileName)); });
}

CmdGen::Command CmdGen::GenRevokeCertificates()
{
    return Build([](CmdPacket& cmd) { cmd.mutable_revoke_certificates_message(); });
}

CmdGen::Command CmdGen::GenSetTime(uint64_t secondsSinceEpoch)
{
    return Build([&](CmdPacket& cmd) { cmd.mutable_set_time_message()->set_sec_since_epoch(secondsSinceEpoch); });
}

CmdGen::Command CmdGen::GenAnalogSequence(const std::vector<AnalogSequenceConfig>& steps, uint32_t& seq)
{
    return Build(seq, [&](CmdPacket& cmd) {
        CmdAnalogSequencer* sequencer = cmd.mutable_analog_sequencer_message();
        for (const AnalogSequenceConfig& step : steps) {
            // Skipped before an item is added, so an unused step leaves no empty entry: kinds 0,
            // 1, 2 give two items, the first for an analog output and the second for an HPI
            // channel. Order is kept.
            if (step.kind <= 0) continue;
            AnalogSequenceItem* item = sequencer->add_sequences();
            item->set_runtime_in_ms(step.runtimeInMs);
            PopulateWavegenConfig(*item->mutable_wavegen_config(), step.wavegen);
            // The kind decides which control message receives channelId and wavegenMask; runtime
            // and generator settings are written for either.
            if (step.kind == 1) {
                CmdAnalogOutChannelControl* output = item->mutable_analog_out_control();
                output->set_aout_id(step.channelId);
                output->set_wavegen_mask(step.wavegenMask);
            } else if (step.kind == 2) {
                CmdHpiChannelControl* hpi = item->mutable_hpi_channel_control();
                hpi->set_hpi_id(step.channelId);
                hpi->set_wavegen_mask(step.wavegenMask);
            }
        }
    });
}

}  // namespace Sorvane
