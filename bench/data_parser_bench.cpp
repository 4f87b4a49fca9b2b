// Decoded values per second through DataParser::Parse for the packets of a full system: 4 chassis,
// 64 sensors each, three field axes, one packet per chassis per tick. Beside it, memcpy of the
// same bytes as the floor of what touching the data costs. Variants: empty tables, a 3-tap and a
// 20-tap moving-average filter on every field stream, 20-tap filters on bz and by alone (what
// sensors at 5 kHz in their filtered mode get: 512 of the 768 streams), and analog triggers.
//
// The decoder with empty tables is printed as a share of memcpy's rate (CPU time per tick of the
// two), beside its target.
//
// Before measuring, more ticks than the packets cycle through are decoded and checked value by
// value, filter histories included; after each timed run the same parser decodes another cycle,
// checked alike, so that the steady state the run timed is checked too. A wrong result exits
// non-zero.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_figures.h"
#include "sim/data_packet_builder.h"
#include "sorvane/base/sorvane_logger.h"
#include "sorvane/link/data_parser.h"

using Sorvane::DataParser;
using Sorvane::DataSample;

namespace {

constexpr int kChassis = 4;
constexpr int kSensors = 64;
constexpr int kAxes = 3;
constexpr int kValuesPerTick = kChassis * kSensors * kAxes;
constexpr int kTicks = 64;                    // distinct timestamps cycled through
constexpr double kDecoderShareTarget = 10.0;  // % of memcpy's rate

// CPU seconds per tick of the last run of memcpy and of the decoder with empty tables, and the
// load average then.
double g_memcpyCpuPerTick = 0.0;
double g_emptyCpuPerTick = 0.0;
double g_load = 0.0;
bool g_wrongResult = false;

constexpr uint32_t Id(uint32_t chassis, uint32_t type, uint32_t socket)
{
    return (socket << 16) | (type << 8) | chassis;
}

int32_t RawValue(int chassis, int axis, int sensor, uint64_t tick)
{
    // Full-width values: negative, above 2^24, different per stream and tick.
    return static_cast<int32_t>(0x9E3779B9u * static_cast<uint32_t>((chassis * 3 + axis) * 64 + sensor + 1) +
                                static_cast<uint32_t>(tick) * 0x01000193u);
}

struct Packets {
    std::vector<std::vector<uint8_t>> bytes;  // kTicks × kChassis packets
    size_t totalBytes = 0;
};

const Packets& SystemPackets()
{
    static const Packets packets = [] {
        Packets p;
        SorvaneSim::DataPacketBuilder builder;
        std::vector<int32_t> values(kSensors);
        for (uint64_t tick = 0; tick < kTicks; ++tick) {
            for (int chassis = 0; chassis < kChassis; ++chassis) {
                builder.Reset(static_cast<uint8_t>(chassis), 1000000 + tick * 125);
                for (int axis = 0; axis < kAxes; ++axis) {
                    for (int sensor = 0; sensor < kSensors; ++sensor)
                        values[sensor] = RawValue(chassis, axis, sensor, tick);
                    builder.AddSensorRecord(static_cast<uint8_t>(26 + axis), ~0ull, values);
                }
                p.bytes.push_back(builder.Build());
                p.totalBytes += p.bytes.back().size();
            }
        }
        return p;
    }();
    return packets;
}

enum class Setup { Empty, Fir3, Fir20, Fir20BzBy, AnalogTriggers };

void Configure(DataParser& parser, Setup setup)
{
    // As the library installs them when the sensors report theirs: sensor by sensor, bz then by,
    // so that a bank's lanes alternate between the two axes' streams.
    if (setup == Setup::Fir20BzBy) {
        for (uint32_t chassis = 0; chassis < kChassis; ++chassis) {
            for (uint32_t sensor = 0; sensor < kSensors; ++sensor) {
                for (uint32_t axis = 0; axis < 2; ++axis)
                    parser.AddMovingAverageFilter(Id(chassis, 26 + axis, sensor), 20);
            }
        }
    }
    for (uint32_t chassis = 0; chassis < kChassis; ++chassis) {
        for (uint32_t axis = 0; axis < kAxes; ++axis) {
            for (uint32_t sensor = 0; sensor < kSensors; ++sensor) {
                const uint32_t id = Id(chassis, 26 + axis, sensor);
                if (setup == Setup::Fir3) parser.AddMovingAverageFilter(id, 3);
                if (setup == Setup::Fir20) parser.AddMovingAverageFilter(id, 20);
                // The most a system can have: 256 trigger streams, here one per bz stream.
                if (setup == Setup::AnalogTriggers && axis == 0) {
                    parser.SetAnalogTrigger(id, Id(0, 143, chassis * kSensors + sensor), {0, "trigger", 0.0, true});
                }
            }
        }
    }
}

// Taps of the filter on axis `axis` (0 bz, 1 by, 2 bx); 1 stands for no filter.
int FilterLength(Setup setup, int axis)
{
    switch (setup) {
    case Setup::Fir3:
        return 3;
    case Setup::Fir20:
        return 20;
    case Setup::Fir20BzBy:
        return axis == 2 ? 1 : 20;
    default:
        return 1;
    }
}

// Whether `sample` is tick `tick` decoded with `setup`: every packet of tick t is that of t % kTicks,
// and a filter of n taps averages the last n ticks (fewer at the start, the missing ones zero).
bool SampleIsRight(const DataSample& sample, Setup setup, uint64_t tick)
{
    if (sample.timestamp != 1000000 + (tick % kTicks) * 125) return false;
    size_t at = 0;
    const auto& elements = sample.elements;
    for (int chassis = 0; chassis < kChassis; ++chassis) {
        for (int axis = 0; axis < kAxes; ++axis) {
            const int taps = FilterLength(setup, axis);
            for (int sensor = 0; sensor < kSensors; ++sensor) {
                const uint32_t id = Id(chassis, 26 + axis, sensor);
                double value = 0.0;
                double magnitude = 0.0;
                for (uint64_t back = 0; back < uint64_t(taps) && back <= tick; ++back) {
                    const double raw = RawValue(chassis, axis, sensor, (tick - back) % kTicks);
                    value += raw / taps;
                    magnitude += std::abs(raw) / taps;
                }
                if (setup == Setup::AnalogTriggers && axis == 0) {
                    const uint32_t trigger = Id(0, 143, chassis * kSensors + sensor);
                    if (at >= elements.size() || elements[at].streamId != trigger ||
                        elements[at].value != (value >= 0.0 ? 1.0 : 0.0)) {
                        return false;
                    }
                    ++at;
                }
                // Exact without a filter; a filter may sum in another order.
                if (at >= elements.size() || elements[at].streamId != id ||
                    std::abs(elements[at].value - value) > (taps == 1 ? 0.0 : 1e-12 * magnitude)) {
                    return false;
                }
                ++at;
            }
        }
    }
    return at == elements.size();
}

// Decodes the packets of ticks `firstTick` to `firstTick + ticks - 1` with `parser` and checks each
// sample that comes out (a tick's sample comes out with the next tick's first packet).
bool DecodesCorrectly(DataParser& parser, Setup setup, uint64_t firstTick, uint64_t ticks)
{
    const Packets& packets = SystemPackets();
    bool ok = true;
    for (uint64_t tick = firstTick; tick < firstTick + ticks; ++tick) {
        for (int chassis = 0; chassis < kChassis; ++chassis) {
            const std::vector<uint8_t>& packet = packets.bytes[(tick % kTicks) * kChassis + chassis];
            std::unique_ptr<DataSample> sample = parser.Parse(packet.data(), static_cast<int32_t>(packet.size()), ok);
            if (!ok) return false;
            if (sample) {
                if (chassis != 0 || tick == 0 || !SampleIsRight(*sample, setup, tick - 1)) return false;
                parser.Recycle(std::move(sample));
            } else if (chassis == 0 && tick > 0) {
                return false;
            }
        }
    }
    return true;
}

void BM_Memcpy(benchmark::State& state)
{
    const Packets& packets = SystemPackets();
    std::vector<uint8_t> destination(packets.bytes.front().size());
    size_t index = 0;
    const double cpuBefore = BenchFigures::ThreadCpuSeconds();
    for (auto _ : state) {
        for (int chassis = 0; chassis < kChassis; ++chassis) {
            const std::vector<uint8_t>& packet = packets.bytes[index];
            std::memcpy(destination.data(), packet.data(), packet.size());
            benchmark::DoNotOptimize(destination.data());
            benchmark::ClobberMemory();
            index = index + 1 == packets.bytes.size() ? 0 : index + 1;
        }
    }
    g_memcpyCpuPerTick = (BenchFigures::ThreadCpuSeconds() - cpuBefore) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * kValuesPerTick);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (packets.totalBytes / kTicks)));
}

void BM_Parse(benchmark::State& state)
{
    const Packets& packets = SystemPackets();
    DataParser parser;
    Configure(parser, static_cast<Setup>(state.range(0)));
    size_t index = 0;
    bool ok = true;
    const double cpuBefore = BenchFigures::ThreadCpuSeconds();
    for (auto _ : state) {
        // One tick: a packet from each chassis; the first closes the previous tick's sample.
        for (int chassis = 0; chassis < kChassis; ++chassis) {
            const std::vector<uint8_t>& packet = packets.bytes[index];
            std::unique_ptr<DataSample> sample = parser.Parse(packet.data(), static_cast<int32_t>(packet.size()), ok);
            if (sample) {
                benchmark::DoNotOptimize(sample->elements.data());
                parser.Recycle(std::move(sample));
            }
            index = index + 1 == packets.bytes.size() ? 0 : index + 1;
        }
    }
    if (static_cast<Setup>(state.range(0)) == Setup::Empty) {
        g_emptyCpuPerTick = (BenchFigures::ThreadCpuSeconds() - cpuBefore) / static_cast<double>(state.iterations());
        g_load = BenchFigures::LoadAverage();
    }
    if (!ok) {
        state.SkipWithError("a packet failed to decode");
    } else if (!DecodesCorrectly(parser, static_cast<Setup>(state.range(0)), state.iterations(), kTicks + 1)) {
        g_wrongResult = true;
        state.SkipWithError("wrong decoding after the timed run");
    }
    state.SetItemsProcessed(state.iterations() * kValuesPerTick);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (packets.totalBytes / kTicks)));
}

BENCHMARK(BM_Memcpy);
BENCHMARK(BM_Parse)->ArgName("empty")->Arg(static_cast<int>(Setup::Empty));
BENCHMARK(BM_Parse)->ArgName("fir3")->Arg(static_cast<int>(Setup::Fir3));
BENCHMARK(BM_Parse)->ArgName("fir20")->Arg(static_cast<int>(Setup::Fir20));
BENCHMARK(BM_Parse)->ArgName("fir20_bz_by")->Arg(static_cast<int>(Setup::Fir20BzBy));
BENCHMARK(BM_Parse)->ArgName("analog_triggers")->Arg(static_cast<int>(Setup::AnalogTriggers));

}  // namespace

int main(int argc, char** argv)
{
    logger.set_level(spdlog::level::off);
    for (Setup setup : {Setup::Empty, Setup::Fir3, Setup::Fir20, Setup::Fir20BzBy, Setup::AnalogTriggers}) {
        DataParser parser;
        Configure(parser, setup);
        if (!DecodesCorrectly(parser, setup, 0, 2 * kTicks + 1)) {
            std::fprintf(stderr, "bench_data_parser: wrong decoding with set-up %d\n", static_cast<int>(setup));
            return 1;
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_wrongResult) {
        std::fprintf(stderr, "bench_data_parser: wrong decoding after a timed run\n");
        return 1;
    }
    if (g_memcpyCpuPerTick > 0 && g_emptyCpuPerTick > 0) {
        const double share = 100 * g_memcpyCpuPerTick / g_emptyCpuPerTick;
        char figure[160];
        std::snprintf(figure, sizeof figure, "%.1f %% of memcpy (%.0f ns against %.0f ns of CPU time per tick)", share,
                      g_emptyCpuPerTick * 1e9, g_memcpyCpuPerTick * 1e9);
        BenchFigures::PrintTarget("decoder with empty tables, as a share of memcpy of the same bytes", figure,
                                  ">= 10 %", share >= kDecoderShareTarget, g_load);
    }
    return 0;
}
