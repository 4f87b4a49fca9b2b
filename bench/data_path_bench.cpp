// Data path throughput: values per second from ParseData (decoding included) to a no-op
// callbackDataReady, for 64 to 1024 channels, queue sizes 1, 100 and 1000, with and without an
// active recorder; then the heap allocations per packet in steady state, counted by a replaced
// global operator new.
//
// A sample of N channels is N / 256 packets (at least one) of one chassis each, with one sensor
// record of 64 values per stream type, as a chassis sends them. The packets are built once; each
// sample only rewrites their timestamps (the data path does not check the header CRC, the link
// does).
//
// Exits non-zero when a delivered block lost or repeated a value, when a recorder did not start,
// or when the path without a recorder allocates in steady state.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "sim/data_packet_builder.h"
#include "sorvane/core/callback_handler.h"
#include "sorvane/core/sorvane_system_impl.h"
#include "sorvane/link/protobuf_parser.h"
#include "sorvane/proto/sorvane-protocol.pb.h"

namespace {

std::atomic<uint64_t> g_allocations{0};

}  // namespace

// Every plain form of operator new and delete, so that all of them pair malloc with free.
void* operator new(std::size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

namespace {

using namespace Sorvane;

constexpr uint64_t kTicksPerSample = 125;  // 1000 Hz

// Counts what it receives and checks that every row of every block has the block's length.
class CountingHandler : public CallbackHandler {
public:
    void callbackDataReady(const SampleBlock& block) override
    {
        const size_t length = block.channels.empty() ? 0 : block.channels.front().samples.size();
        for (const ChannelSamples& row : block.channels) {
            if (row.samples.size() != length) unequalRows = true;
            values += row.samples.size();
        }
    }
    void callbackRecordingComplete(std::string, RecordingCompleteStatus) override { recordingEnded = true; }

    uint64_t values = 0;
    bool unequalRows = false;
    bool recordingEnded = false;
};

void FeedStatus(SorvaneSystemImpl& system, const ProtocolPacket& packet)
{
    const std::string bytes = packet.SerializePartialAsString();
    ProtobufParser parser(system, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
    parser.ParseStatusMessage();
}

// A system of `channels` sensor-kind streams at 1000 Hz, with its packets.
struct Rig {
    explicit Rig(int channels) : system("127.0.0.1")
    {
        const int chassisCount = std::max(1, channels / 256);
        const int typesPerChassis = channels / chassisCount / 64;

        ProtocolPacket chassisConfig;
        StatusPacket* status = chassisConfig.mutable_status_message();
        for (int c = 0; c < chassisCount; ++c) {
            ChassisConfig* chassis = status->add_chassis_config();
            chassis->set_chassis_num(static_cast<uint32_t>(c));
            chassis->set_serial_number(static_cast<uint64_t>(c + 1));
            for (uint32_t slot = 1; slot <= 16; ++slot) {
                SlotConfig* config = chassis->add_slot_config();
                config->set_slot_num(slot);
                config->set_slot_type(SlotConfig::SLOT_TYPE_SENSOR_CARD);
            }
        }
        FeedStatus(system, chassisConfig);

        // bz, by, bx, then internal sensor signals: magnetic-field channels without sensor
        // records get no filter, as the internal ones.
        const uint8_t types[] = {26, 27, 28, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        ProtocolPacket channelConfig;
        ChannelConfig* announced = channelConfig.mutable_status_message()->mutable_channel_config();
        std::vector<int32_t> values(64);
        for (int c = 0; c < chassisCount; ++c) {
            SorvaneSim::DataPacketBuilder builder(static_cast<uint8_t>(c), 0);
            for (int t = 0; t < typesPerChassis; ++t) {
                for (int socket = 0; socket < 64; ++socket) {
                    ChannelInfo* info = announced->add_active_channels();
                    info->set_stream_id(static_cast<uint32_t>(socket) << 16 | uint32_t{types[t]} << 8 |
                                        static_cast<uint32_t>(c));
                    info->set_data_rate(1000);
                    values[static_cast<size_t>(socket)] = (socket * 2654435 + t * 40503) ^ (1 << 30);
                }
                builder.AddSensorRecord(types[t], ~uint64_t{0}, values);
            }
            packets.push_back(builder.Build());
        }
        FeedStatus(system, channelConfig);
        system.RegisterCallbacks(&handler);
        valuesPerSample = static_cast<uint64_t>(chassisCount) * typesPerChassis * 64;
    }

    ~Rig() { system.RegisterCallbacks(nullptr); }

    // Sends the packets of the next sample.
    void Sample()
    {
        for (std::vector<uint8_t>& packet : packets) {
            for (int i = 0; i < 7; ++i) packet[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(timestamp >> (8 * i));
            system.ParseData(packet.data(), static_cast<int>(packet.size()));
        }
        timestamp += kTicksPerSample;
    }

    SorvaneSystemImpl system;
    CountingHandler handler;
    std::vector<std::vector<uint8_t>> packets;
    uint64_t timestamp = 1'000'000;
    uint64_t valuesPerSample = 0;
};

std::string RecordingDirectory()
{
    return (std::filesystem::temp_directory_path() / ("sorvane-bench-" + std::to_string(getpid()))).string();
}

// A file of its own for every recording: a recording never replaces a file, and the benchmark
// library runs each benchmark more than once.
bool StartRecorder(Rig& rig)
{
    static int recordings = 0;
    RecordingParams params;
    params.outputDir = RecordingDirectory();
    params.fileStem = "bench" + std::to_string(++recordings);
    return rig.system.StartRecording(params, {});
}

bool g_wrong = false;

void BM_DataPath(benchmark::State& state)
{
    const int channels = static_cast<int>(state.range(0));
    Rig rig(channels);
    rig.system.SetQueueSize(static_cast<uint32_t>(state.range(1)));
    const bool record = state.range(2) != 0;
    for (int i = 0; i < 10; ++i) rig.Sample();  // channels become valid, rows are built
    if (record && !StartRecorder(rig)) {
        state.SkipWithError("the recorder did not start");
        g_wrong = true;
        return;
    }
    rig.system.SetQueueSize(static_cast<uint32_t>(state.range(1)));
    const uint64_t deliveredBefore = rig.handler.values;

    uint64_t samples = 0;
    for (auto _ : state) {
        rig.Sample();
        ++samples;
    }
    // Deliver what is queued.
    rig.system.SetQueueSize(static_cast<uint32_t>(state.range(1)));
    const uint64_t delivered = rig.handler.values - deliveredBefore;
    // The first timed packet completes the last warm-up sample; the last timed sample stays pending.
    const uint64_t expected = samples * rig.valuesPerSample;
    if (delivered != expected || rig.handler.unequalRows) {
        std::fprintf(stderr, "WRONG: %d channels, queue %lld: delivered %llu values of %llu\n", channels,
                     static_cast<long long>(state.range(1)), static_cast<unsigned long long>(delivered),
                     static_cast<unsigned long long>(expected));
        g_wrong = true;
    }
    if (record) {
        std::string path;
        rig.system.StopRecording(path);
    }
    state.SetItemsProcessed(static_cast<int64_t>(samples * rig.valuesPerSample));
    state.counters["channels"] = channels;
}

BENCHMARK(BM_DataPath)
    ->ArgNames({"channels", "queue", "recorder"})
    ->ArgsProduct({{64, 256, 1024}, {1, 100, 1000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(0.3);

// Heap allocations per packet once the path runs steadily: a few thousand samples after warm-up.
double AllocationsPerPacket(int channels, uint32_t queueSize, bool record)
{
    Rig rig(channels);
    rig.system.SetQueueSize(queueSize);
    for (int i = 0; i < 10; ++i) rig.Sample();
    if (record && !StartRecorder(rig)) return -1.0;
    for (int i = 0; i < 3000; ++i) rig.Sample();  // the recorder fills its buffer pool
    const int measured = 5000;
    const uint64_t before = g_allocations.load();
    for (int i = 0; i < measured; ++i) rig.Sample();
    const uint64_t allocations = g_allocations.load() - before;
    if (record) {
        std::string path;
        rig.system.StopRecording(path);
    }
    return static_cast<double>(allocations) / (static_cast<double>(measured) * rig.packets.size());
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\nHeap allocations per packet in steady state (5000 samples after warm-up):\n");
    for (const bool record : {false, true}) {
        for (const int channels : {64, 1024}) {
            for (const uint32_t queue : {1u, 100u, 1000u}) {
                const double perPacket = AllocationsPerPacket(channels, queue, record);
                std::printf("  %4d channels, queue %4u, %s: %.4f\n", channels, queue,
                            record ? "recording   " : "no recorder ", perPacket);
                if (perPacket < 0.0 || (!record && perPacket != 0.0)) g_wrong = true;
            }
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(RecordingDirectory(), ignored);
    if (g_wrong) {
        std::printf("WRONG: values lost or repeated, a recorder that did not start, or allocations on the path "
                    "without a recorder\n");
        return 1;
    }
    return 0;
}
