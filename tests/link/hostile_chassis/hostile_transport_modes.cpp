#include "link/hostile_chassis/hostile_chassis.h"

namespace SorvaneTest {

void AddTransportModes(HostileModes& /*modes*/) {}

}  // namespace SorvaneTest
