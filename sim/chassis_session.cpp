#include "sim/chassis_session.h"

#include <algorithm>
#include <cmath>

#include "sim/data_packet_builder.h"
#include "sorvane/base/stream_types.h"

namespace SorvaneSim {

namespace {
// The chassis keeps at most this much unsent data queued; the samples beyond are dropped, as a
// chassis whose client does not keep up drops them.
constexpr size_t kMaxQueuedDataBytes = 4 << 20;
// Unpaced streaming keeps this much queued ahead of the link.
constexpr size_t kUnpacedQueuedDataBytes = 1 << 20;
constexpr size_t kRecordBytes = 16384;
// A paced stream that falls further behind than this skips ahead instead of bursting.
constexpr int kMaxCatchUpSamples = 1000;

void QueueInRecords(TlsEndpoint* link, const std::string& bytes, size_t recordBytes)
{
    if (link == nullptr) {
        return;
    }
    recordBytes = std::clamp<size_t>(recordBytes, 1, kRecordBytes);
    for (size_t offset = 0; offset < bytes.size(); offset += recordBytes) {
        link->Queue(bytes.substr(offset, recordBytes));
    }
}
}  // namespace

ChassisSession::ChassisSession(std::unique_ptr<TlsEndpoint> statusLink, std::string sessionId,
                               ChassisBehaviour& behaviour, double sampleRateHz, bool streaming)
    : m_statusLink(std::move(statusLink)), m_sessionId(std::move(sessionId)), m_behaviour(behaviour),
      m_streaming(streaming)
{
    SetSampleRate(sampleRateHz);
}

void ChassisSession::SetSampleRate(double rateHz)
{
    m_sampleRateHz = rateHz;
    // The library expects round(125000 / rate) ticks between samples (42 at 3 kHz); the real-time
    // period follows the ticks, so that the chassis clock keeps pace with the wall clock.
    m_ticksPerSample =
        rateHz > 0 ? std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(kTicksPerSecond / rateHz))) : 125;
    if (rateHz > 0) {
        m_samplePeriod = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
            static_cast<double>(m_ticksPerSample) / static_cast<double>(kTicksPerSecond)));
    }
}

ChassisSession::~ChassisSession() = default;

std::string ChassisSession::FrameStatusPayload(const std::string& payload)
{
    const auto length = static_cast<uint32_t>(payload.size());
    std::string frame;
    frame.reserve(payload.size() + 4);
    for (int shift = 0; shift < 32; shift += 8) {
        frame.push_back(static_cast<char>(length >> shift));
    }
    frame += payload;
    return frame;
}

bool ChassisSession::AcceptsDataLink(const std::string& preamble) const
{
    return !m_dataLink && m_sessionIdSent && m_sessionId.size() == 4 && preamble == m_sessionId;
}

void ChassisSession::AttachDataLink(std::unique_ptr<TlsEndpoint> dataLink) { m_dataLink = std::move(dataLink); }

void ChassisSession::Process(Clock::time_point now, Events& events)
{
    if (!m_sessionIdSent && m_statusLink->IsOpen()) {
        m_statusLink->Queue(FrameStatusPayload(m_sessionId));
        m_sessionIdSent = true;
        events.clientConnected = true;
        m_behaviour.OnClientConnected(*this);
    }
    TakeStatusFrames(events);
    if (m_dataLink && m_dataLink->IsOpen() && !m_dataOpenReported) {
        m_dataOpenReported = true;
        events.dataLinkOpened = true;
        m_nextSampleTime = now;
        m_behaviour.OnDataLinkOpen(*this);
    }
    RunStream(now);
}

void ChassisSession::TakeStatusFrames(Events& events)
{
    std::string& received = m_statusLink->Received();
    size_t offset = 0;
    while (received.size() - offset >= 4) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(received.data() + offset);
        const uint32_t length =
            uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
        if (length > kMaxFrameBytes) {
            m_statusLink->Close();  // a client that breaks the framing is dropped
            received.clear();
            return;
        }
        if (received.size() - offset - 4 < length) {
            break;
        }
        std::string payload = received.substr(offset + 4, length);
        offset += 4 + length;
        m_behaviour.OnStatusMessage(payload, *this);
        events.messages.push_back(std::move(payload));
    }
    received.erase(0, offset);
}

void ChassisSession::RunStream(Clock::time_point now)
{
    if (!m_dataOpenReported || !m_dataLink || !m_dataLink->IsOpen() || !m_streaming || m_silent) {
        return;
    }
    if (m_sampleRateHz <= 0) {
        while (m_dataLink->QueuedBytes() < kUnpacedQueuedDataBytes) {
            m_behaviour.OnSample(m_timestamp, *this);
            m_timestamp += m_ticksPerSample;
        }
        return;
    }
    int samples = 0;
    while (m_nextSampleTime <= now && samples++ < kMaxCatchUpSamples) {
        if (m_dataLink->QueuedBytes() < kMaxQueuedDataBytes) {
            m_behaviour.OnSample(m_timestamp, *this);
        }
        m_timestamp += m_ticksPerSample;
        m_nextSampleTime += m_samplePeriod;
    }
    if (m_nextSampleTime <= now) {
        m_nextSampleTime = now + m_samplePeriod;
    }
}

int ChassisSession::MillisecondsUntilNextSample(Clock::time_point now) const
{
    if (!m_dataOpenReported || !m_streaming || m_silent || !m_dataLink || !m_dataLink->IsOpen()) {
        return -1;
    }
    if (m_sampleRateHz <= 0) {
        // Unpaced: refill at once while the queue has room, else wait for the socket.
        return m_dataLink->QueuedBytes() < kUnpacedQueuedDataBytes ? 0 : -1;
    }
    if (m_nextSampleTime <= now) {
        return 0;
    }
    // Rounded up: a sample due in less than a millisecond waits for the next wake-up instead of
    // spinning the loop, and goes out with the ones due by then (at 5 kHz, about five at a time).
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(m_nextSampleTime - now).count();
    return static_cast<int>(std::max<int64_t>(wait, 0));
}

void ChassisSession::SendStatus(std::string payload)
{
    // Nothing may come before the session id, which the handshake's end sends.
    if (!m_silent && m_sessionIdSent) {
        m_statusLink->Queue(FrameStatusPayload(payload));
    }
}

void ChassisSession::SendData(const uint8_t* packet, size_t length)
{
    if (!m_silent && m_dataLink) {
        m_dataLink->Append(reinterpret_cast<const char*>(packet), length);
    }
}

void ChassisSession::SendStatusPayload(const std::string& payload) { m_statusLink->Queue(FrameStatusPayload(payload)); }

void ChassisSession::SendStatusRaw(const std::string& bytes, size_t recordBytes)
{
    QueueInRecords(m_statusLink.get(), bytes, recordBytes);
}

void ChassisSession::SendDataRaw(const std::string& bytes, size_t recordBytes)
{
    QueueInRecords(m_dataLink.get(), bytes, recordBytes);
}

void ChassisSession::SendOversizeStatusMessage()
{
    m_statusLink->Queue(FrameStatusPayload(std::string(kMaxFrameBytes + 1, '\x5a')));
}

void ChassisSession::SendOversizeDataPacket()
{
    // One word more than the largest packet the client accepts; the body never needs to follow.
    uint8_t header[DataPacketBuilder::kHeaderBytes];
    DataPacketBuilder::WriteHeader(header, (kMaxFrameBytes - 12) / 4 + 1, 0, m_timestamp);
    if (m_dataLink) {
        m_dataLink->Queue(std::string(reinterpret_cast<const char*>(header), sizeof(header)));
    }
}

void ChassisSession::SendBadCrcPacket()
{
    DataPacketBuilder builder(0, m_timestamp);
    const int32_t values[] = {-1, 1 << 24};
    builder.AddSensorRecord(Sorvane::StreamTypeBz, 0x3, values);
    std::vector<uint8_t> packet = builder.Build();
    packet[11] ^= 0x01;
    if (m_dataLink) {
        m_dataLink->Queue(std::string(packet.begin(), packet.end()));
    }
}

void ChassisSession::CloseLinks()
{
    if (m_dataLink) {
        m_dataLink->Close();
    }
    m_statusLink->Close();
}

void ChassisSession::ResetLinks()
{
    if (m_dataLink) {
        m_dataLink->Reset();
    }
    m_statusLink->Reset();
}

}  // namespace SorvaneSim
