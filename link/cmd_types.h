#pragma once
// Plain values from which the command generator builds device commands: the settings of one
// waveform generator, one step of an analog sequence, and one coil of a helmet-scan preparation.

#include <cstdint>

namespace Sorvane {

// Settings of one waveform generator. Each value travels only when its has-flag is set; `clear`
// travels only when true.
struct WaveGenConfig {
    uint32_t id = 0;  // generator number, 1-based; the wire counts from 0
    bool hasShapeVal = false;
    bool hasFrequency = false;
    bool hasPhase = false;
    bool hasAmplitude = false;
    bool hasDcOffset = false;
    bool clear = false;  // ask the generator to clear its settings
    bool hasPulseDelay = false;
    int32_t shapeVal = 0;  // 0 DC, 1 square, 2 sawtooth, 3 triangle, 4 sine, 5 cosine, 6 TRNG
    double frequency = 0.0;
    double phase = 0.0;
    int32_t amplitude = 0;  // in the generator's integer units
    int32_t dcOffset = 0;   // in the generator's integer units
    double pulseDelay = 0.0;
};

// One step of an analog sequence.
struct AnalogSequenceConfig {
    uint32_t runtimeInMs = 0;
    uint32_t channelId = 0;  // the analog output or HPI channel the step drives
    WaveGenConfig wavegen;
    uint32_t wavegenMask = 0;  // bit mask of the waveform generators routed to the channel
    // 1 analog-output control, 2 HPI channel control, any other positive value no channel control;
    // 0 or negative leaves the step out.
    int32_t kind = 0;
};

// One coil of a helmet-scan preparation.
struct HelmetScanCoil {
    uint32_t coilNum = 0;
    uint32_t coilMux = 0;  // multiplexer setting that selects the coil
};

}  // namespace Sorvane
