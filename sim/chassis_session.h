#pragma once
// The protocol side of one simulated client connection: the status-link framing (4-byte
// little-endian length, then the payload) in both directions, the session id that opens the data
// link, the pacing of data packets on the 125 kHz chassis clock, and the faults a test can ask
// for. It reads and writes through TlsEndpoint objects and asks its ChassisBehaviour what to say.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/chassis_behaviour.h"
#include "sim/tls_endpoint.h"

namespace SorvaneSim {

class ChassisSession : private ChassisOutbox {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr uint32_t kMaxFrameBytes = 16777216;
    static constexpr uint64_t kTicksPerSecond = 125000;

    // What one Process call found, for the simulator to publish.
    struct Events {
        std::vector<std::string> messages;  // status payloads received from the client
        bool clientConnected = false;       // the status handshake finished, session id queued
        bool dataLinkOpened = false;        // the data link's handshake finished
    };

    // `sampleRateHz` paces the packets, round(125000 / sampleRateHz) ticks of the 125 kHz clock
    // apart and in real time; 0 sends them as fast as the data link takes them.
    ChassisSession(std::unique_ptr<TlsEndpoint> statusLink, std::string sessionId, ChassisBehaviour& behaviour,
                   double sampleRateHz, bool streaming);
    ~ChassisSession() override;

    TlsEndpoint& StatusLink() { return *m_statusLink; }
    // Where the behaviour's scripted actions send what they have to say.
    ChassisOutbox& Outbox() { return *this; }
    TlsEndpoint* DataLink() { return m_dataLink.get(); }

    // True when `preamble`, the bytes a new data connection sent in the clear, is this session's
    // 4-byte id and no data link is attached yet.
    bool AcceptsDataLink(const std::string& preamble) const;
    void AttachDataLink(std::unique_ptr<TlsEndpoint> dataLink);

    // Handles what the links brought in and what the clock asks for; call after pumping them.
    void Process(Clock::time_point now, Events& events);
    // Milliseconds until the next paced sample is due, rounded up; -1 when none is.
    int MillisecondsUntilNextSample(Clock::time_point now) const;

    void SetStreaming(bool streaming) { m_streaming = streaming; }
    // A silent chassis sends nothing at all (no packets, no answers) and keeps reading.
    void SetSilent(bool silent) { m_silent = silent; }
    void StopReading(bool stopped) { m_statusLink->PauseReading(stopped); }

    void SendStatusPayload(const std::string& payload);
    // Raw bytes on a link, cut into TLS records of `recordBytes` (at most 16384).
    void SendStatusRaw(const std::string& bytes, size_t recordBytes);
    void SendDataRaw(const std::string& bytes, size_t recordBytes);

    // Faults.
    void SendOversizeStatusMessage();  // a 16777217-byte payload
    void SendOversizeDataPacket();     // a valid header announcing 16777220 bytes in all
    void SendBadCrcPacket();           // a packet whose header CRC byte is wrong
    void CloseLinks();                 // TLS close, then the sockets
    void ResetLinks();                 // TCP reset, no TLS close

    static std::string FrameStatusPayload(const std::string& payload);

private:
    void SendStatus(std::string payload) override;
    void SendData(const uint8_t* packet, size_t length) override;
    void SetSampleRate(double rateHz) override;
    void TakeStatusFrames(Events& events);
    void RunStream(Clock::time_point now);

    std::unique_ptr<TlsEndpoint> m_statusLink;
    std::unique_ptr<TlsEndpoint> m_dataLink;
    std::string m_sessionId;
    ChassisBehaviour& m_behaviour;
    double m_sampleRateHz = 0;
    uint64_t m_ticksPerSample = 125;
    Clock::duration m_samplePeriod{};
    bool m_streaming;
    bool m_silent = false;
    bool m_sessionIdSent = false;
    bool m_dataOpenReported = false;
    uint64_t m_timestamp = 0;  // of the next sample, ticks of 125 kHz
    Clock::time_point m_nextSampleTime{};
};

}  // namespace SorvaneSim
