/*
 * Computes a raw sample from a stream id and a timestamp. Value takes the stream type and socket
 * out of the id, builds a waveform in physical units, adds noise for the analog and magnetic types
 * if enabled, and lets ToRaw divide by the calibration factor. Apart from a sine table built on
 * first use, nothing is remembered between calls, so samples can be asked for in any order.
 */
#include "sim/synthetic_signal.h"

#include <array>
#include <cmath>
#include <memory>
#include <numbers>

#include "sorvane/base/stream_types.h"

namespace SorvaneSim {

namespace {

using Sorvane::StreamTypeAnalogIn;
using Sorvane::StreamTypeBx;
using Sorvane::StreamTypeBy;
using Sorvane::StreamTypeBz;
using Sorvane::StreamTypeDigitalIn;

constexpr uint64_t kTicksPerMs = SyntheticSignal::kTicksPerSecond / 1000;

// A bijective mixer: neighbouring inputs, such as consecutive timestamps, come out as unrelated
// 64-bit words.
uint64_t SplitMix64(uint64_t x)
{
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

// sin(2π k / 125000) for every tick of one second: a sinusoid of a whole number of hertz is then
// a table lookup at (f · timestamp + phase) mod 125000, exact and cheap enough for 4 chassis of
// 64 tri-axis sensors at 5 kHz.
const std::array<double, SyntheticSignal::kTicksPerSecond>& SineTable()
{
    // Built once, under the language's guarantee for local statics. The array takes 125000 · 8
    // bytes, about 1 MB, so it lives on the heap rather than on the stack.
    static const auto table = [] {
        auto values = std::make_unique<std::array<double, SyntheticSignal::kTicksPerSecond>>();
        for (uint64_t k = 0; k < SyntheticSignal::kTicksPerSecond; ++k) {
            (*values)[k] = std::sin(2.0 * std::numbers::pi * static_cast<double>(k) /
                                    static_cast<double>(SyntheticSignal::kTicksPerSecond));
        }
        return values;
    }();
    return *table;
}

double Sine(uint64_t hertz, uint64_t timestamp, uint64_t phaseTicks)
{
    // Reducing the timestamp first keeps the product far from overflow, and changes nothing
    // because a whole number of hertz repeats each second.
    return SineTable()[(hertz * (timestamp % SyntheticSignal::kTicksPerSecond) + phaseTicks) %
                       SyntheticSignal::kTicksPerSecond];
}

int32_t ToRaw(double physical, int baseStreamType)
{
    // The magnetic factors are negative, so the sign flips: 1.5e-12 T in bz becomes about -800.
    // Clamping comes before the cast because converting an out-of-range double to int32_t is
    // undefined.
    const double raw = std::nearbyint(physical / SyntheticSignal::Calibration(baseStreamType));
    return static_cast<int32_t>(std::fmax(std::fmin(raw, 2147483647.0), -2147483648.0));
}

}  // namespace

double SyntheticSignal::Calibration(int baseStreamType)
{
    switch (baseStreamType) {
    case StreamTypeBz:
        return -1.874980547570235e-15;
    case StreamTypeBy:
        return -2.1666376810045553e-15;
    case StreamTypeBx:
        return -1.9780021499503745e-15;
    case StreamTypeAnalogIn:
        return 1.1920930091946502e-06;
    default:
        return 1.0;
    }
}

double SyntheticSignal::UnitNoise(uint32_t streamId, uint64_t timestamp) const
{
    const uint64_t bits = SplitMix64(m_seed ^ SplitMix64((uint64_t{streamId} << 40) ^ timestamp));
    // The sum of four uniform 16-bit numbers: mean 2 · 65535, variance 4 · 65536² / 12.
    double sum = 0;
    for (int shift = 0; shift < 64; shift += 16) {
        sum += static_cast<double>((bits >> shift) & 0xFFFF);
    }
    // Subtracts the mean and divides by the standard deviation, about 37837, so results stay
    // within roughly ±3.46.
    return (sum - 2.0 * 65535.0) / (65536.0 * std::sqrt(4.0 / 12.0));
}

int32_t SyntheticSignal::Value(uint32_t streamId, uint64_t timestamp) const
{
    // Bits 8 to 15 hold the type and the bits from 16 up the socket: 0x00021A00 is type 26 on
    // socket 2.
    const int type = static_cast<int>((streamId >> 8) & 0xFF);
    const uint64_t socket = streamId >> 16;
    const uint64_t tickInSecond = timestamp % kTicksPerSecond;
    switch (type) {
    case StreamTypeBz:
    case StreamTypeBy:
    case StreamTypeBx: {
        const uint64_t phase = SplitMix64(streamId) % kTicksPerSecond;
        double tesla = 1.5e-12 * Sine(1, timestamp, phase) + 400e-15 * Sine(10, timestamp, phase / 3) +
                       150e-15 * Sine(50, timestamp, phase / 7);
        if (m_noise) {
            tesla += 30e-15 * UnitNoise(streamId, timestamp);
        }
        return ToRaw(tesla, type);
    }
    case StreamTypeAnalogIn: {
        // The pulse covers ticks 0 to 1249 of the second; socket 5 gives 5 % 4 + 1 = 2 volts.
        double volts = tickInSecond < 10 * kTicksPerMs ? static_cast<double>(socket % 4 + 1) : 0.0;
        if (m_noise) {
            volts += 1e-3 * UnitNoise(streamId, timestamp);
        }
        return ToRaw(volts, type);
    }
    case StreamTypeDigitalIn: {
        uint32_t bits = 0;
        for (uint32_t bit = 0; bit < 4; ++bit) {
            // Bit 2, for example, is set from tick 25000 up to but not including 26250.
            const uint64_t start = 100 * bit * kTicksPerMs;
            if (tickInSecond >= start && tickInSecond < start + 10 * kTicksPerMs) {
                bits |= 1u << bit;
            }
        }
        return static_cast<int32_t>(bits);
    }
    default:
        return 0;
    }
}

}  // namespace SorvaneSim
