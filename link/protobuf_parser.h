#pragma once
// Reader of one status-link message. The system object makes one parser per received payload,
// asks it whether the payload is a command response and otherwise lets it apply the payload as a
// status message: the parser reads the generated message classes and hands plain values to its
// owner's model, channel, filter, helmet-scan and settings-cache operations (link/status_owner.h).
// The wire messages go no further than this class.

#include <cstdint>
#include <string>
#include <vector>

#include "sorvane/link/status_owner.h"
#include "sorvane/proto/sorvane-protocol.pb.h"

namespace Sorvane {

// Status of a command response: 0 success, 1 failure; any other number is the chassis' own status
// value passed through unchanged (the system object treats everything but 1 as success).
enum class CommandResponseStatus : uint32_t {
    Success = 0,
    Failure = 1,
};

class MessageParser {
public:
    virtual bool ParseCommandResponse(uint32_t& seq, bool& complete, CommandResponseStatus& status) = 0;
    virtual bool ParseStatusMessage() = 0;
    virtual bool ParseDiagnosticsComplete(std::vector<std::string>& files) = 0;
    virtual bool ParseChassisConfig() = 0;
    virtual bool ParseChannelConfig() = 0;
    virtual bool ParseSensorConfig() = 0;
    virtual bool ParseAccessoryConfig() = 0;
    virtual bool ParseSystemConfig() = 0;

protected:
    // Parsers are held by their own type, never deleted through this interface.
    ~MessageParser() = default;
};

class ProtobufParser final : public MessageParser {
public:
    // Parses the `length` bytes at `data` (valid for the constructor only). A payload that does
    // not parse, or parses only in part, is not rejected: the parser works on whatever fields the
    // parse produced. `owner` is not owned and must outlive the parser.
    ProtobufParser(StatusOwner& owner, const uint8_t* data, int length);

    bool ParseCommandResponse(uint32_t& seq, bool& complete, CommandResponseStatus& status) override;
    bool ParseStatusMessage() override;
    bool ParseDiagnosticsComplete(std::vector<std::string>& files) override;
    bool ParseChassisConfig() override;
    bool ParseChannelConfig() override;
    bool ParseSensorConfig() override;
    bool ParseAccessoryConfig() override;
    bool ParseSystemConfig() override;

    // Turns a wire helmet configuration into the owner's helmet slot set-up; false when
    // the helmet carries no serial.
    bool ConfigHelmetSlot(uint32_t chassis, uint32_t slot, const HelmetConfig& helmet);

private:
    // The status part of the packet, or an empty one when the packet carries none.
    const StatusPacket& Status() const;

    StatusOwner& m_owner;
    ProtocolPacket m_protocolPacket;
};

}  // namespace Sorvane
