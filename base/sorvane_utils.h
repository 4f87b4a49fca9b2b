#pragma once
// Text forms of serial numbers, shared by logs, reports, the settings cache and the recorder.

#include <cstdint>
#include <string>

#include "sorvane/base/sorvane_export.h"

namespace Sorvane {

class SORVANE_API SorvaneUtils {
public:
    // Bits 8-39 of the serial as exactly six base-36 digits (0-9, A-Z), most significant first,
    // zero-padded; a value of 36^6 or more keeps its six lowest digits. Bits 0-7 take no part.
    static std::string Uint64ToSerialString(uint64_t serial);
    // "0x" and sixteen lower-case hexadecimal digits.
    static std::string Uint64ToHexString(uint64_t value);
};

}  // namespace Sorvane
