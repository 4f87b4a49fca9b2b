/*
 * Builds a socket BIO from the standard one's methods, replacing only write and read. Writes pass
 * MSG_NOSIGNAL to send; each read notes in the BIO's ex-data whether it came back short, which
 * SocketBioDrained reports later. The method table and ex-data index are created once and shared.
 */
#include "sorvane/link/tls_socket_bio.h"

#include <sys/socket.h>

#include <cstdint>

namespace Sorvane {

namespace {

int WriteNoSigpipe(BIO* bio, const char* data, int length)
{
    BIO_clear_retry_flags(bio);
    const int written =
        static_cast<int>(::send(BIO_get_fd(bio, nullptr), data, static_cast<size_t>(length), MSG_NOSIGNAL));
    // Without the retry flag, SSL_get_error would report a full socket as SSL_ERROR_SYSCALL, and
    // TlsLink::Write would fail the link instead of returning 0.
    if (written <= 0 && BIO_sock_should_retry(written)) {
        BIO_set_retry_write(bio);
    }
    return written;
}

int DrainedIndex()
{
    static const int index = BIO_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// The standard socket read, noting whether the socket had less than was asked for.
int ReadNotingDrained(BIO* bio, char* data, int length)
{
    static const auto socketRead = BIO_meth_get_read(BIO_s_socket());
    const int received = socketRead(bio, data, length);
    // Of 131072 bytes asked for, 5000 received gives 1; a full 131072 gives 0, as more may be
    // waiting.
    const uintptr_t drained = received < length ? 1 : 0;
    BIO_set_ex_data(bio, DrainedIndex(), reinterpret_cast<void*>(drained));
    return received;
}

// Everything but the write and the read's note is the standard socket BIO's.
BIO_METHOD* MakeMethod()
{
    const BIO_METHOD* socketMethod = BIO_s_socket();
    BIO_METHOD* method = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
    if (method == nullptr) {
        return nullptr;
    }
    BIO_meth_set_write(method, WriteNoSigpipe);
    BIO_meth_set_read(method, ReadNotingDrained);
    BIO_meth_set_puts(method, BIO_meth_get_puts(socketMethod));
    BIO_meth_set_gets(method, BIO_meth_get_gets(socketMethod));
    BIO_meth_set_ctrl(method, BIO_meth_get_ctrl(socketMethod));
    BIO_meth_set_create(method, BIO_meth_get_create(socketMethod));
    BIO_meth_set_destroy(method, BIO_meth_get_destroy(socketMethod));
    BIO_meth_set_callback_ctrl(method, BIO_meth_get_callback_ctrl(socketMethod));
    return method;
}

}  // namespace

BIO* NewNoSigpipeSocketBio(int socketFd)
{
    static BIO_METHOD* const method = MakeMethod();  // lives as long as the process
    if (method == nullptr || DrainedIndex() < 0) {
        return nullptr;
    }
    BIO* bio = BIO_new(method);
    if (bio != nullptr) {
        // BIO_NOCLOSE leaves the descriptor to TlsLink: SSL_free must not close it ahead of
        // CloseSocket.
        BIO_set_fd(bio, socketFd, BIO_NOCLOSE);
    }
    return bio;
}

// Null ex-data, also the state before the first read, means not drained.
bool SocketBioDrained(BIO* bio) { return bio != nullptr && BIO_get_ex_data(bio, DrainedIndex()) != nullptr; }

}  // namespace Sorvane
