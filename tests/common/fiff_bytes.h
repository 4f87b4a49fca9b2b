// Edits of a FIFF file's bytes for tests that damage a file on purpose.
#pragma once

#include <cstdint>
#include <vector>

#include <QByteArray>

#include "sorvane/fiff/fiff_constants.h"

namespace SorvaneTest {

// Offsets of the file's data buffer tags, found by walking the tags from the start.
inline std::vector<qsizetype> DataBufferOffsets(const QByteArray& bytes)
{
    std::vector<qsizetype> buffers;
    for (qsizetype pos = 0; pos + 16 <= bytes.size();) {
        const char* header = bytes.constData() + pos;
        const auto word = [header](int k) {
            const auto* b = reinterpret_cast<const unsigned char*>(header + 4 * k);
            return int32_t(uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]);
        };
        if (word(0) == FIFFLIB::FIFF_DATA_BUFFER) {
            buffers.push_back(pos);
        }
        pos += 16 + word(2);
    }
    return buffers;
}

// Inserts `tag` in front of the file's last data buffer tag; false when the file has none.
inline bool InsertBeforeLastDataBuffer(QByteArray& bytes, const QByteArray& tag)
{
    const std::vector<qsizetype> buffers = DataBufferOffsets(bytes);
    if (buffers.empty() || buffers.back() <= 0) {
        return false;
    }
    bytes.insert(buffers.back(), tag);
    return true;
}

}  // namespace SorvaneTest
