// Receiving allocates nothing per packet: once the data link's buffer is in place, the connection
// thread hands each packet to ParseData in place. Counted here with a replaced operator new that
// tallies the allocations of the thread that makes them.

#include <atomic>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "link_test_support.h"

namespace {
thread_local uint64_t t_allocations = 0;
}

void* operator new(std::size_t size)
{
    ++t_allocations;
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace SorvaneTest {
namespace {

class CountingOwner : public RecordingOwner {
public:
    void ParseData(const uint8_t*, int) override
    {
        const uint64_t seen = ++packets;
        if (seen == kFirst) allocationsAtFirst = t_allocations;
        if (seen == kLast) allocationsAtLast = t_allocations;
    }
    static constexpr uint64_t kFirst = 100;
    static constexpr uint64_t kLast = 5100;
    std::atomic<uint64_t> packets{0};
    std::atomic<uint64_t> allocationsAtFirst{0};
    std::atomic<uint64_t> allocationsAtLast{0};
};

TEST_F(LinkTest, ReceivingAllocatesNothingPerPacket)
{
    SorvaneSim::SimulatorConfig config;
    config.sampleRateHz = 0;  // as fast as the link takes them
    StartSimulator(80, config);
    CountingOwner counting;
    connection = std::make_unique<Sorvane::ChassisConnection>(host, simulator->StatusPort(), true, &counting);
    ASSERT_TRUE(connection->Start());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (counting.packets.load() < CountingOwner::kLast && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(counting.packets.load(), CountingOwner::kLast);
    connection->Stop();
    EXPECT_EQ(counting.allocationsAtLast.load(), counting.allocationsAtFirst.load())
        << "allocations on the connection thread over " << CountingOwner::kLast - CountingOwner::kFirst << " packets";
}

}  // namespace
}  // namespace SorvaneTest
