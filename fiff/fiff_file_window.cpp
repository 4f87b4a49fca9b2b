/*
 * Serves byte ranges of a file from one buffer: at() answers from the buffer when it holds the
 * whole range and otherwise refills it from the requested offset through readInto().
 */
#include "sorvane/fiff/fiff_file_window.h"

#include <algorithm>
#include <cerrno>

#include <QFileDevice>
#include <unistd.h>

namespace FIFFLIB {

FiffFileWindow::FiffFileWindow(QIODevice& device) : m_device(device), m_fileSize(device.size())
{
    if (auto* file = qobject_cast<QFileDevice*>(&device)) {
        m_fd = file->handle();
    }
}

const char* FiffFileWindow::at(int64_t pos, int64_t count, int64_t readAhead)
{
    // Compared by subtraction, so that a large `pos` plus `count` cannot overflow.
    if (pos < 0 || count < 0 || pos > m_fileSize - count) {
        return nullptr;
    }
    if (pos >= m_windowPos && pos - m_windowPos <= m_window.size() - count) {
        return m_window.constData() + (pos - m_windowPos);
    }
    const int64_t length = std::min(std::max(count, readAhead), m_fileSize - pos);
    m_window.resize(length);
    if (!readInto(pos, m_window.data(), length)) {
        // The failed read may have overwritten the buffer; emptied, it answers no later request
        // for bytes.
        m_window.clear();
        return nullptr;
    }
    m_windowPos = pos;
    return m_window.constData();
}

bool FiffFileWindow::readInto(int64_t pos, char* out, int64_t count)
{
    if (m_fd < 0) {
        return m_device.seek(pos) && m_device.read(out, count) == count;
    }
    while (count > 0) {
        // pread may deliver fewer bytes than asked, hence the loop; 0 means the file ended early.
        const ssize_t got = ::pread(m_fd, out, size_t(count), off_t(pos));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        out += got;
        pos += got;
        count -= got;
    }
    return true;
}

}  // namespace FIFFLIB
