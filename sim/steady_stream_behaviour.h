#pragma once
// A chassis that answers nothing and streams one packet per sample: a magnetic-field record
// (stream type 26, "bz") for `channelCount` sockets with values that fill every bit of a 32-bit
// word over time (negative numbers and values above 2^24 included).

#include <cstdint>
#include <vector>

#include "sim/chassis_behaviour.h"
#include "sim/data_packet_builder.h"

namespace SorvaneSim {

class SteadyStreamBehaviour : public ChassisBehaviour {
public:
    explicit SteadyStreamBehaviour(int channelCount = 4, uint8_t source = 0);

    void OnSample(uint64_t timestamp, ChassisOutbox& outbox) override;

    // The value that socket `socket` carries at `timestamp`.
    static int32_t ValueAt(uint64_t timestamp, int socket);

private:
    uint64_t m_mask;
    uint8_t m_source;
    std::vector<int32_t> m_values;
    DataPacketBuilder m_builder;
};

}  // namespace SorvaneSim
