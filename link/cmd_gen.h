#pragma once
// Builds the serialised device commands that the status link sends. Each command is one
// ProtocolPacket carrying a CmdPacket with the next process-wide sequence number; the chassis
// echoes that number in its CmdResponse. Callers see only the serialised bytes, never the message
// classes.

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sorvane/link/cmd_types.h"

namespace Sorvane {

class ProtocolPacket;
class CmdSensorMessage;
class CmdWavegenConfigMessage;
// Defined in link/sensor_mode.h; its fixed underlying type makes this declaration complete.
enum class SensorFieldCompensationMode : int32_t;

// Static operations only: the sequence counter is the one piece of state.
class CmdGen {
public:
    CmdGen() = delete;

    // A serialised ProtocolPacket, never changed once built, shared until the link has written it.
    using Command = std::shared_ptr<const std::string>;

    // Takes the sequence counter's value and advances it, as one atomic step: commands generated
    // at once on different threads never share a number. Wraps from 4294967295 to 0.
    static uint32_t GetSeqNum();
    // A new packet with an empty CmdPacket numbered by GetSeqNum; the number also goes to `seq`.
    static ProtocolPacket GetCmdPacket(uint32_t& seq);
    static Command SerializeCmd(const ProtocolPacket& packet);
    // Appends one SensorId per id (chassis << 16 | (socket / 4) << 8 | socket % 4), in order.
    static void AddSensors(CmdSensorMessage& message, const std::vector<uint32_t>& sensorIds);
    // Sends the 1-based generator id counting from 0; every other value only when flagged.
    static void PopulateWavegenConfig(CmdWavegenConfigMessage& message, const WaveGenConfig& config);

    static Command GenRestartSensors(const std::vector<uint32_t>& sensorIds);
    static Command GenStopSensors(const std::vector<uint32_t>& sensorIds);
    static Command GenInitializeSensors(const std::vector<uint32_t>& sensorIds);
    static Command GenSensorModeCommand(SensorFieldCompensationMode mode, const std::vector<uint32_t>& sensorIds);
    static Command GenUpdateCommand(const std::string& uri, uint32_t& seq);
    static Command GenUpdateCommitMessage();
    static Command GenRebootCommand(bool poweroff);
    static Command GenPrepareLocalizeSensors(uint32_t slot, const std::vector<HelmetScanCoil>& coils);
    static Command GenLocalizeSensors(uint32_t slot);
    // Channel numbers are 1-based; the wire counts from 0.
    static Command GenStreamCtrlCommand(bool enable, int32_t streamType, const std::vector<uint32_t>& channels,
                                        bool exclusive);
    static Command GenStreamCtrlMuxCommand(int32_t streamType, int32_t mux);
    static Command GenStreamCtrlRateCommand(int32_t streamType, double rate);
    static Command GenPrivilegeRestore();
    static Command GenTrueField(bool enable);
    static Command GenWavegenConfig(const WaveGenConfig& config);
    static Command GenWavegenReset();
    static Command GenAoutWavegen(uint32_t aoutId, uint32_t wavegenMask);
    static Command GenHpiWavegen(uint32_t hpiId, uint32_t wavegenMask);
    static Command GenSystemConfig(const std::string& name);
    static Command GenFirmwareUpdateCommand(const std::set<uint32_t>& slots, uint32_t& seq);
    static Command GenCollectDiagnostics(uint32_t& seq);
    static Command GenRemoveUploadFiles(const std::vector<std::string>& fileNames);
    static Command GenInstallParameterFile(std::string fileName);
    static Command GenRevokeCertificates();
    static Command GenSetTime(uint64_t secondsSinceEpoch);
    // Steps of kind 0 or below are left out; the command is sent (and numbered) even when empty.
    static Command GenAnalogSequence(const std::vector<AnalogSequenceConfig>& steps, uint32_t& seq);

private:
    // One counter for the whole process, shared by every system object; 0 at load.
    static std::atomic<uint32_t> m_seqNum;

    friend struct CmdGenTestAccess;
};

}  // namespace Sorvane
