#pragma once
// Why the connection to a chassis ended, as the application learns it through
// callbackChassisDisconnected.

#include <cstdint>

namespace Sorvane {

enum class ChassisDisconnectReason : int32_t {
    // Stop was requested, or a read or write on a link failed (the peer closed or reset it).
    Normal = 0,
    // A received status message or data packet exceeded 16777216 bytes, its receive buffer could
    // not grow, or the data link could not be connected or its TLS handshake failed.
    Error = 1,
};

}  // namespace Sorvane
