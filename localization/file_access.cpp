/*
 * Reads whole files into a string and replaces files through a temporary file and a rename, with
 * plain POSIX calls. Failures come back as false plus a text made from errno, so that text is
 * built before any cleanup call can change errno. A replacement passes through write, fsync, close
 * and rename in that order, and the target path is touched only by the last of them.
 */
#include "sorvane/localization/file_access.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace Sorvane {

namespace {

std::string ErrnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool WriteAll(int fd, const std::string& content)
{
    size_t written = 0;
    // write may take only part of the data: if 4 of 10 bytes go out, the next call starts at
    // offset 4 with 6 left. Empty content needs no call and succeeds.
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return true;
}

std::string DirectoryOf(const std::string& path)
{
    // "a.txt" gives ".", "/a.txt" gives "/" and "/etc/a.txt" gives "/etc".
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

bool ReadWholeFile(const std::string& path, std::string& content, std::string& error)
{
    content.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = ErrnoText("open");
        return false;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            error = ErrnoText("read");
            ::close(fd);
            content.clear();
            return false;
        }
        content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

bool WriteFileAtomically(const std::string& path, const std::string& content, std::string& error)
{
    static std::atomic<unsigned> counter{0};
    std::string temporary;
    int fd = -1;
    // O_EXCL: never write into a file that someone else placed under the temporary name.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        // The process id and the shared counter keep the names of processes and threads apart; a
        // name already taken gives EEXIST and the next number is tried. The file sits beside the
        // target because rename cannot cross file systems.
        temporary = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        error = ErrnoText("create");
        return false;
    }
    if (!WriteAll(fd, content)) {
        error = ErrnoText("write");
    } else if (::fsync(fd) != 0) {
        error = ErrnoText("fsync");
    } else if (::close(fd) != 0) {
        // The descriptor counts as gone even when close fails; -1 keeps the cleanup below from
        // closing it a second time.
        fd = -1;
        error = ErrnoText("close");
    } else {
        fd = -1;
        if (::rename(temporary.c_str(), path.c_str()) == 0) {
            // Make the rename itself durable; the content is already on disk either way.
            const int dirFd = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dirFd >= 0) {
                ::fsync(dirFd);
                ::close(dirFd);
            }
            return true;
        }
        error = ErrnoText("rename");
    }
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    return false;
}

}  // namespace Sorvane
