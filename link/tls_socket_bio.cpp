#include "sorvane/link/tls_socket_bio.h"

#include <sys/socket.h>

namespace Sorvane {

namespace {

int WriteNoSigpipe(BIO* bio, const char* data, int length)
{
    BIO_clear_retry_flags(bio);
    const int written =
        static_cast<int>(::send(BIO_get_fd(bio, nullptr), data, static_cast<size_t>(length), MSG_NOSIGNAL));
    if (written <= 0 && BIO_sock_should_retry(written)) {
        BIO_set_retry_write(bio);
    }
    return written;
}

// Everything but the write is the standard socket BIO's.
BIO_METHOD* MakeMethod()
{
    const BIO_METHOD* socketMethod = BIO_s_socket();
    BIO_METHOD* method = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
    if (method == nullptr) {
        return nullptr;
    }
    BIO_meth_set_write(method, WriteNoSigpipe);
    BIO_meth_set_read(method, BIO_meth_get_read(socketMethod));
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
    if (method == nullptr) {
        return nullptr;
    }
    BIO* bio = BIO_new(method);
    if (bio != nullptr) {
        BIO_set_fd(bio, socketFd, BIO_NOCLOSE);
    }
    return bio;
}

}  // namespace Sorvane
