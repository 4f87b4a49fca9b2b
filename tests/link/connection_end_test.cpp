// What the chassis sent before it closed its links reaches the owner before the end is reported.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "link_test_support.h"
#include "sim/data_packet_builder.h"

namespace SorvaneTest {
namespace {

using Sorvane::ChassisDisconnectReason;
using namespace std::chrono_literals;

std::string Packet(uint64_t timestamp)
{
    SorvaneSim::DataPacketBuilder builder(3, timestamp);
    const int32_t values[] = {1, 2, 3, 4};
    builder.AddSensorRecord(26, 0xf, values);
    const std::vector<uint8_t> bytes = builder.Build();
    return std::string(bytes.begin(), bytes.end());
}

// Holds the connection thread inside the owner's message handler until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool open = false;

    void Hold()
    {
        std::unique_lock lock(mutex);
        held = true;
        changed.notify_all();
        changed.wait_for(lock, 10s, [&] { return open; });
    }
    bool WaitUntilHeld()
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return held; });
    }
    void Open()
    {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        changed.notify_all();
    }
};

// The last packets, whole or with the start of one more behind them that the close cut off: the
// whole ones arrive, the cut one is dropped with a record that says so. A packet is handed on once
// the header behind it has come: without one, the last whole packet is dropped with the cut one.
struct LastPackets {
    const char* name;
    int addressIndex;
    size_t cutOffBytes;  // of a further packet, sent after the whole ones; 0: none
};

void PrintTo(const LastPackets& last, std::ostream* out) { *out << last.name; }

class PacketsBeforeTheClose : public LinkTest, public ::testing::WithParamInterface<LastPackets> {};

TEST_P(PacketsBeforeTheClose, ArriveBeforeTheEnd)
{
    LogCapture log;
    SorvaneSim::SimulatorConfig config;
    config.streamData = false;
    StartSimulator(GetParam().addressIndex, config);

    // The owner holds the connection thread in a status message while the chassis sends its last
    // packets and closes both links, so that the packets wait in the socket with the close behind.
    Gate gate;
    owner.onMessage = [&](const std::string&) { gate.Hold(); };

    connection = MakeConnection();
    ASSERT_TRUE(connection->Start());
    ASSERT_TRUE(WaitForSimulator([](const auto& seen) { return seen.dataLinksOpened >= 1; }));

    simulator->SendStatusPayload("hold");
    ASSERT_TRUE(gate.WaitUntilHeld());
    constexpr int kPackets = 8;
    std::vector<std::string> packets;
    for (int i = 0; i < kPackets; ++i) {
        packets.push_back(Packet(125 * static_cast<uint64_t>(i + 1)));
        simulator->SendDataRaw(packets.back(), packets.back().size());  // one TLS record each
    }
    const size_t cutOff = GetParam().cutOffBytes;
    if (cutOff > 0) {
        simulator->SendDataRaw(Packet(125 * (kPackets + 1)).substr(0, cutOff));
    }
    simulator->CloseLinks();
    ASSERT_TRUE(WaitForSimulator([](const auto& seen) { return seen.statusLinksEnded >= 1; }));
    gate.Open();

    ASSERT_TRUE(owner.WaitUntil([&] { return !owner.reasons.empty(); }));
    EXPECT_EQ(owner.Reasons(), std::vector{ChassisDisconnectReason::Normal});
    std::lock_guard lock(owner.mutex);
    const bool lastConfirmed = cutOff >= 12;
    EXPECT_EQ(owner.packets, std::vector<std::string>(packets.begin(), packets.end() - (lastConfirmed ? 0 : 1)));
    const size_t droppedBytes = cutOff + (lastConfirmed ? 0 : packets.back().size());
    const std::string dropped =
        cutOff == 0
            ? "ended after a packet that no header follows: its " + std::to_string(droppedBytes) + " bytes are dropped"
            : "ended inside a packet: its first " + std::to_string(droppedBytes) + " bytes are dropped";
    EXPECT_EQ(log.Count(dropped), 1u) << log.Text();
}

INSTANTIATE_TEST_SUITE_P(Peer, PacketsBeforeTheClose,
                         ::testing::Values(LastPackets{"AllWhole", 200, 0}, LastPackets{"HeaderCutOff", 202, 5},
                                           LastPackets{"BodyCutOff", 203, 20}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkTest, StatusMessagesSentBeforeThePeerClosesArriveBeforeTheEnd)
{
    SorvaneSim::SimulatorConfig config;
    config.streamData = false;
    StartSimulator(201, config);

    // As above, with status messages waiting behind the one the owner holds.
    Gate gate;
    owner.onMessage = [&](const std::string& message) {
        if (message == "hold") gate.Hold();
    };

    connection = MakeConnection();
    ASSERT_TRUE(connection->Start());
    ASSERT_TRUE(WaitForSimulator([](const auto& seen) { return seen.dataLinksOpened >= 1; }));

    simulator->SendStatusPayload("hold");
    ASSERT_TRUE(gate.WaitUntilHeld());
    constexpr int kMessages = 8;
    for (int i = 0; i < kMessages; ++i) {
        simulator->SendStatusPayload("last " + std::to_string(i));
    }
    simulator->CloseLinks();
    ASSERT_TRUE(WaitForSimulator([](const auto& seen) { return seen.statusLinksEnded >= 1; }));
    gate.Open();

    ASSERT_TRUE(owner.WaitUntil([&] { return !owner.reasons.empty(); }));
    EXPECT_EQ(owner.MessageCount(), static_cast<size_t>(1 + kMessages));
    EXPECT_EQ(owner.Reasons(), std::vector{ChassisDisconnectReason::Normal});
}

}  // namespace
}  // namespace SorvaneTest
