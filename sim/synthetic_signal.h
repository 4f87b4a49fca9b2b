#pragma once
// The simulated chassis' sample values: a pure function of (stream id, timestamp), so that a test
// or a reader of a recording can recompute every value the simulator sent.
//
// Magnetic-field streams (bz 26, by 27, bx 28) carry a recognisable brain-like trace: a 1 Hz
// "cardiac" wave of 1.5 pT, a 10 Hz alpha rhythm of 400 fT and a 50 Hz line component of 150 fT,
// each with a phase of its own per stream, plus white noise of 30 fT rms. Analog inputs (ain 134)
// carry a pulse of (socket % 4 + 1) volts for the first 10 ms of every second, plus 1 mV rms noise.
// Digital inputs (din 133) set bit b during [100 b, 100 b + 10) ms of every second, b = 0..3, so
// analog and digital triggers fire once a second. Values are the raw integers of the wire: the
// physical value divided by the stream type's calibration factor, rounded.
//
// The noise is a counter-based hash of (seed, stream id, timestamp), not a stateful generator, so
// it too is a pure function; it can be switched off for tests that compare values exactly without
// sharing the generator.

#include <cstdint>

namespace SorvaneSim {

class SyntheticSignal {
public:
    static constexpr uint64_t kTicksPerSecond = 125000;

    explicit SyntheticSignal(bool noise = true, uint64_t seed = 1) : m_noise(noise), m_seed(seed) {}

    // The raw value of stream `streamId` at `timestamp` (ticks of the 125 kHz chassis clock).
    // Stream types without a synthetic signal give 0.
    int32_t Value(uint32_t streamId, uint64_t timestamp) const;

    // The calibration factor of a base stream type as the chassis announces it (physical unit per
    // raw unit); 1 for types the chassis does not scale.
    static double Calibration(int baseStreamType);

    bool Noise() const { return m_noise; }
    uint64_t Seed() const { return m_seed; }

private:
    // Roughly normal noise of unit variance from the hash of (seed, stream, timestamp).
    double UnitNoise(uint32_t streamId, uint64_t timestamp) const;

    bool m_noise;
    uint64_t m_seed;
};

}  // namespace SorvaneSim
