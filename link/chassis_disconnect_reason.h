#pragma once
// Why the connection to a chassis ended, as the application learns it through
// callbackChassisDisconnected.

#include <cstdint>

namespace Sorvane {

enum class ChassisDisconnectReason : int32_t {
    // Stop was requested, or the peer closed a link or dropped it (a reset, or the end of the
    // connection without a TLS close).
    Normal = 0,
    // A received status message or data packet exceeded 16777216 bytes, its receive buffer could
    // not grow, the data link could not be connected or its TLS handshake failed (or did not finish
    // within the link deadline), or a link broke the TLS protocol (a damaged record, a bad MAC, a
    // fatal alert).
    Error = 1,
};

}  // namespace Sorvane
