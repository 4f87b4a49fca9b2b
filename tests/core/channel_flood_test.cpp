// A chassis may announce tens of thousands of channels within the bounds of one message. Each
// channel that turns valid re-checks the scans' readiness under the system lock; a check that
// walked the channel table made one sample that brings them all cost their number squared (a
// minute and more), holding up Disconnect and every interface call meanwhile. The check must cost
// no more than what the channel brought.

#include <chrono>

#include "core/datapath_test_support.h"

namespace Sorvane::Test {
namespace {

// 16 chassis x 64 field types x 64 sockets.
constexpr uint32_t kChassis = 16;
constexpr uint32_t kTypes = 64;
constexpr uint32_t kSockets = 64;

class ChannelFlood : public SystemFixture {};

TEST_F(ChannelFlood, ASampleThatMakesEveryAnnouncedChannelValidCostsLinearTime)
{
    std::vector<uint32_t> channels;
    for (uint32_t chassis = 0; chassis < kChassis; ++chassis) {
        for (uint32_t type = 0; type < kTypes; ++type) {
            for (uint32_t socket = 0; socket < kSockets; ++socket) {
                channels.push_back(socket << 16 | type << 8 | chassis);
            }
        }
    }
    Announce(channels);
    ASSERT_EQ(Access::Channels(*system).size(), channels.size()) << "the announcement was refused";

    // One sample carrying every channel: a packet per chassis, completed by a later timestamp.
    const std::vector<int32_t> values(kSockets, 7);
    std::vector<std::vector<uint8_t>> packets;
    for (uint32_t chassis = 0; chassis < kChassis; ++chassis) {
        SorvaneSim::DataPacketBuilder builder(static_cast<uint8_t>(chassis), 1000);
        for (uint32_t type = 0; type < kTypes; ++type) {
            builder.AddSensorRecord(static_cast<uint8_t>(type), ~uint64_t{0}, values);
        }
        packets.push_back(builder.Build());
    }
    log.events.reserve(channels.size() + 16);
    const auto start = std::chrono::steady_clock::now();
    for (const auto& packet : packets) SendPacket(*system, packet);
    Flush(*system, 1000 + 125);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    size_t valid = 0;
    for (const auto& [id, record] : Access::Channels(*system)) valid += record.valid ? 1 : 0;
    EXPECT_EQ(valid, channels.size());
    // Linear work takes well under a second even under sanitizers; the squared walk took minutes.
    EXPECT_LT(elapsed, std::chrono::seconds(30));
}

}  // namespace
}  // namespace Sorvane::Test
