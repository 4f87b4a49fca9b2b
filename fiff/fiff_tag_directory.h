#pragma once
// FIFF's tag directory: a FIFF_DIR tag in which the writer listed every tag of the file (kind,
// data type, payload size, offset), pointed at by the directory pointer tag at the head of the
// file. A reader that trusts it finds every data buffer without reading the file's tags one by
// one; a file cut short by a crash has none (its pointer is -1) or one that points past its end.

#include <cstdint>
#include <string>
#include <vector>

#include "sorvane/fiff/fiff_file_window.h"
#include "sorvane/fiff/fiff_types.h"

namespace FIFFLIB {

struct FiffDirEntry {
    fiff_int_t kind = 0;
    fiff_int_t type = 0;
    fiff_int_t size = 0;  // payload bytes
    int64_t pos = 0;      // file offset of the tag header
};

enum class FiffDirStatus {
    Absent,    // no directory pointer, or one that says "none"
    Usable,    // `entries` lists the file's tags in file order
    Unusable,  // a directory the file does not bear out; `problem` says why
};

// Largest directory read: 2 Mi entries, twice the data buffers our writer lists at most, which
// leaves room for the head of a file of many channels.
constexpr int64_t kMaxTagDirectoryBytes = int64_t(32) << 20;

// Reads the directory of `file` and checks it against the file before anyone relies on it: it
// must lie inside the file and be of the directory's kind and type; its entries must start with
// the file id at offset 0 and follow one another without gap or overlap up to the directory,
// inside the file; and the header in the file of every tag but the data buffers in between (the
// head, with the measurement info, and the tail), and of the first and the last data buffer,
// must match its entry. The entry that ends the list (and the directory's own, when it lists
// itself) is not returned.
FiffDirStatus ReadTagDirectory(FiffFileWindow& file, std::vector<FiffDirEntry>& entries, std::string& problem);

}  // namespace FIFFLIB
