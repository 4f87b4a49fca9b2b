/*
 * Streams one packet per sample, filled with numbers derived from timestamp and socket alone, so a
 * receiver can recompute them through ValueAt.
 */
#include "sim/steady_stream_behaviour.h"

#include <algorithm>

#include "sorvane/base/stream_types.h"

namespace SorvaneSim {

// The mask holds one bit per socket, so 4 channels give (1 << 4) - 1 = 0xF. Shifting by 64 would
// be undefined, hence the all-ones branch; a negative count gives an empty mask and no values.
SteadyStreamBehaviour::SteadyStreamBehaviour(int channelCount, uint8_t source)
    : m_mask(channelCount >= 64 ? ~uint64_t{0} : (uint64_t{1} << std::max(channelCount, 0)) - 1), m_source(source),
      m_values(static_cast<size_t>(std::clamp(channelCount, 0, 64)))
{
}

int32_t SteadyStreamBehaviour::ValueAt(uint64_t timestamp, int socket)
{
    // A multiplicative hash walks through the whole 32-bit range, sign bit included.
    return static_cast<int32_t>(static_cast<uint32_t>(timestamp * 2654435761u) ^ (static_cast<uint32_t>(socket) << 28));
}

void SteadyStreamBehaviour::OnSample(uint64_t timestamp, ChassisOutbox& outbox)
{
    for (size_t socket = 0; socket < m_values.size(); ++socket) {
        m_values[socket] = ValueAt(timestamp, static_cast<int>(socket));
    }
    m_builder.Reset(m_source, timestamp);
    m_builder.AddSensorRecord(Sorvane::StreamTypeBz, m_mask, m_values);
    const std::vector<uint8_t>& packet = m_builder.Build();
    outbox.SendData(packet.data(), packet.size());
}

}  // namespace SorvaneSim
