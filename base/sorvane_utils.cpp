/*
 * Turns serial numbers into fixed-width base-36 or hexadecimal text, keeping no state.
 */
#include "sorvane/base/sorvane_utils.h"

#include <fmt/format.h>

namespace Sorvane {

std::string SorvaneUtils::Uint64ToSerialString(uint64_t serial)
{
    static constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    auto n = static_cast<uint32_t>(serial >> 8);
    std::string text(6, '0');
    // Fills from the right, lowest digit first: serial 0x2400 gives n = 36, hence "000010".
    for (int i = 5; i >= 0; --i) {
        text[static_cast<size_t>(i)] = kDigits[n % 36];
        n /= 36;
    }
    return text;
}

std::string SorvaneUtils::Uint64ToHexString(uint64_t value) { return fmt::format("0x{:016x}", value); }

}  // namespace Sorvane
