// Edits of a FIFF file's bytes for tests that damage a file on purpose.
#pragma once

#include <cstdint>

#include <QByteArray>

#include "sorvane/fiff/fiff_constants.h"

namespace SorvaneTest {

// Inserts `tag` in front of the file's last data buffer tag, found by walking the tags from the
// start; false when the file has none.
inline bool InsertBeforeLastDataBuffer(QByteArray& bytes, const QByteArray& tag)
{
    qsizetype lastBuffer = -1;
    for (qsizetype pos = 0; pos + 16 <= bytes.size();) {
        const char* header = bytes.constData() + pos;
        const auto word = [header](int k) {
            const auto* b = reinterpret_cast<const unsigned char*>(header + 4 * k);
            return int32_t(uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]);
        };
        if (word(0) == FIFFLIB::FIFF_DATA_BUFFER) {
            lastBuffer = pos;
        }
        pos += 16 + word(2);
    }
    if (lastBuffer <= 0) {
        return false;
    }
    bytes.insert(lastBuffer, tag);
    return true;
}

}  // namespace SorvaneTest
