#pragma once
// Triggers: streams the decoder derives from a source stream, one value 1.0 or 0.0 for every
// value of the source, by comparing an analog value with a level or by testing the bits of a
// digital input word.

#include <cstdint>
#include <string>

namespace Sorvane {

// Comparison sense of an analog trigger. Only Above (1) selects "at or above"; every other value
// acts as Below.
enum class TriggerAnalogConfig : int32_t {
    Below = 0,
    Above = 1,
};

// Rule of a digital trigger over the input word w and the trigger's mask. The value 2 tests as
// AllSet; values above 4 never fire.
enum class TriggerDigitalConfig : int32_t {
    AllSet = 0,   // (w & mask) == mask
    NoneSet = 1,  // (w & mask) == 0
    AnySet = 3,   // (w & mask) != 0
    OneSet = 4,   // exactly one bit of (w & mask) set
};

struct AnalogTriggerConfig {
    uint32_t triggerStream = 0;  // the trigger stream this trigger feeds
    std::string name;            // display name of the trigger channel
    double level = 0.0;          // threshold, in the raw units of the source stream
    bool above = false;          // true: 1.0 while value >= level; false: 1.0 while value <= level

    // 1.0 or 0.0 for one (filtered) source value; both comparisons include equality.
    double Evaluate(double value) const { return (above ? value >= level : value <= level) ? 1.0 : 0.0; }
};

struct DigitalTriggerConfig {
    uint32_t triggerStream = 0;  // the trigger stream this trigger feeds
    std::string name;            // display name of the trigger channel
    uint32_t mask = 0;           // bits of the input word the rule tests
    TriggerDigitalConfig type = TriggerDigitalConfig::AllSet;

    // 1.0 or 0.0 for one digital input word.
    double Evaluate(uint32_t word) const;
};

}  // namespace Sorvane
