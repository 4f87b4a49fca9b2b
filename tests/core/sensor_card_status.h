#pragma once
// The smallest chassis that streams: one chassis whose sensor card in slot 1 announces its four bz
// channels, as the status message a chassis sends for it.

#include <cstdint>
#include <string>

#include "sorvane/proto/sorvane-protocol.pb.h"

namespace Sorvane::Test {

// The chassis configuration and the channel configuration, the four channels at `rateHz`; they
// match the simulator's steady stream.
inline std::string ChassisAndChannels(uint32_t rateHz)
{
    ProtocolPacket packet;
    StatusPacket* status = packet.mutable_status_message();
    ChassisConfig* chassis = status->add_chassis_config();
    chassis->set_chassis_num(0);
    chassis->set_serial_number(0x5150);
    SlotConfig* slot = chassis->add_slot_config();
    slot->set_slot_num(1);
    slot->set_slot_type(SlotConfig::SLOT_TYPE_SENSOR_CARD);
    for (uint32_t socket = 0; socket < 4; ++socket) {
        ChannelInfo* channel = status->mutable_channel_config()->add_active_channels();
        channel->set_stream_id(socket << 16 | 26u << 8);
        channel->set_data_rate(rateHz);
    }
    return packet.SerializeAsString();
}

}  // namespace Sorvane::Test
