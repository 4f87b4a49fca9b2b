#pragma once
// Where one data buffer of a raw file lies and which samples it holds.

#include <cstdint>

#include "sorvane/fiff/fiff_types.h"

namespace FIFFLIB {

struct FiffRawDir {
    int64_t pos = -1;      // file offset of the buffer's tag header; -1 for a skip
    fiff_int_t type = 0;   // data type of the samples (FIFFT_FLOAT, FIFFT_INT, ...)
    fiff_int_t size = 0;   // payload bytes
    fiff_int_t first = 0;  // first absolute sample number
    fiff_int_t last = 0;   // last absolute sample number, inclusive
    fiff_int_t nsamp = 0;

    bool operator==(const FiffRawDir&) const = default;
};

}  // namespace FIFFLIB
