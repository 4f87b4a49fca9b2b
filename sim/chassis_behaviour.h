#pragma once
// What a simulated chassis says: the behaviour decides the content of status messages and data
// packets; the session (framing, session id, pacing) and the transport (TLS, sockets) around it
// are the same for every behaviour.

#include <cstddef>
#include <cstdint>
#include <string>

namespace SorvaneSim {

// Where a behaviour puts what the chassis sends.
class ChassisOutbox {
public:
    virtual ~ChassisOutbox() = default;
    // One status-link payload, normally a serialised ProtocolPacket; the session frames it.
    virtual void SendStatus(std::string payload) = 0;
    // One whole data-link packet, its 12-byte header included.
    virtual void SendData(const uint8_t* packet, size_t length) = 0;
    // Paces the following samples at `rateHz`, each round(125000 / rateHz) ticks of the 125 kHz
    // clock after the last.
    virtual void SetSampleRate(double /*rateHz*/) {}
};

class ChassisBehaviour {
public:
    virtual ~ChassisBehaviour() = default;
    // A client finished the status-link handshake and has been sent its session id.
    virtual void OnClientConnected(ChassisOutbox& /*outbox*/) {}
    // One status payload from the client (a serialised ProtocolPacket).
    virtual void OnStatusMessage(const std::string& /*payload*/, ChassisOutbox& /*outbox*/) {}
    // The client's data link finished its handshake.
    virtual void OnDataLinkOpen(ChassisOutbox& /*outbox*/) {}
    // The chassis clock reached the next sample, `timestamp` in ticks of 125 kHz: send its packets.
    virtual void OnSample(uint64_t /*timestamp*/, ChassisOutbox& /*outbox*/) {}
};

}  // namespace SorvaneSim
