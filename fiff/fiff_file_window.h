#pragma once
// Reads a FIFF file at given offsets through one window of its bytes, so that neighbouring tags
// cost one read between them, and with positioned reads (pread) where the device is an open file,
// so that each read is one system call and leaves the device's own position alone.

#include <cstdint>

#include <QByteArray>
#include <QIODevice>

namespace FIFFLIB {

class FiffFileWindow {
public:
    // Bytes read at once when the window moves: the head of a raw file, or many small tags.
    static constexpr int64_t kWindowBytes = int64_t(256) << 10;

    // `device` must be open for reading, allow seeking and outlive the window.
    explicit FiffFileWindow(QIODevice& device);

    int64_t fileSize() const { return m_fileSize; }

    // `count` bytes at `pos`, valid until the next call; null when the file ends before them or
    // the read fails. When the window must move, it reads max(count, readAhead) bytes from `pos`
    // (fewer at the end of the file).
    const char* at(int64_t pos, int64_t count, int64_t readAhead = kWindowBytes);

private:
    bool readInto(int64_t pos, char* out, int64_t count);

    QIODevice& m_device;
    int m_fd = -1;  // of a file device, for pread; -1: seek and read the device
    int64_t m_fileSize = 0;
    QByteArray m_window;
    int64_t m_windowPos = 0;  // file offset of m_window's first byte
};

}  // namespace FIFFLIB
