#pragma once
// CRC-8/MAXIM (reflected polynomial 0x31, initial value 0, no final XOR) that protects the header
// of every data-link packet.

#include <cstddef>
#include <cstdint>

namespace Sorvane {

// One step of the CRC: feeds `byte` into `crc` and returns the new CRC. Start at 0 and feed the
// bytes in order; over the ASCII digits "123456789" the result is 0xA1.
uint8_t crc8(uint8_t crc, uint8_t byte);
// The same over `count` bytes in order.
uint8_t crc8(uint8_t crc, const uint8_t* bytes, size_t count);

}  // namespace Sorvane
