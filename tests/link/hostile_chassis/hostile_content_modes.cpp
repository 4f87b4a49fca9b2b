#include "link/hostile_chassis/hostile_chassis.h"

namespace SorvaneTest {

void AddContentModes(HostileModes& /*modes*/) {}

}  // namespace SorvaneTest
