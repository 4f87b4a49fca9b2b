/*
 * Tests the masked bits of one digital word against the configured rule and returns the outcome as
 * 1.0 or 0.0.
 */
#include "sorvane/link/stream_trigger.h"

#include <bit>

namespace Sorvane {

double DigitalTriggerConfig::Evaluate(uint32_t word) const
{
    const uint32_t selected = word & mask;
    bool fires = false;
    switch (static_cast<int32_t>(type)) {
    case 0:
    case 2:
        // A mask of 0 fires for every word, since both sides are 0.
        fires = selected == mask;
        break;
    case 1:
        fires = selected == 0;
        break;
    case 3:
        fires = selected != 0;
        break;
    case 4:
        fires = std::popcount(selected) == 1;
        break;
    default:
        break;
    }
    return fires ? 1.0 : 0.0;
}

}  // namespace Sorvane
