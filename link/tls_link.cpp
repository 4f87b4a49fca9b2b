#include "sorvane/link/tls_link.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "sorvane/base/sorvane_logger.h"
#include "sorvane/link/tls_socket_bio.h"
#include "sorvane/link/tls_trust.h"

namespace Sorvane {

namespace {

// A peer that accepts the TCP connection but never completes the TLS handshake must not hold
// Start (or the connection thread, for the data link) forever.
constexpr int kHandshakeTimeoutSeconds = 10;

void SetIoTimeout(int socketFd, int seconds)
{
    timeval timeout{};
    timeout.tv_sec = seconds;
    setsockopt(socketFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    setsockopt(socketFd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
}

// What the TLS layer knows about a failed handshake, for the log.
std::string DescribeHandshakeFailure(SSL* ssl, int result, int savedErrno)
{
    const long verifyResult = SSL_get_verify_result(ssl);
    if (verifyResult != X509_V_OK) {
        return std::string("certificate verification failed: ") + X509_verify_cert_error_string(verifyResult) +
               " (check that the pinned CA certificate is the one that issued the chassis "
               "certificate)";
    }
    const int error = SSL_get_error(ssl, result);
    if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        if (savedErrno == EAGAIN || savedErrno == EWOULDBLOCK) {
            return "the peer did not complete the handshake in time";
        }
        return savedErrno != 0 ? std::strerror(savedErrno) : "the peer closed the connection";
    }
    const unsigned long queued = ERR_peek_last_error();
    if (queued != 0) {
        char text[256];
        ERR_error_string_n(queued, text, sizeof(text));
        return text;
    }
    return "TLS error " + std::to_string(error);
}

bool EnableKeepalive(int socketFd)
{
    logger.debug("Enabling keepalive");
    const int on = 1;
    const int count = 3;
    const int idleSeconds = 30;
    const int intervalSeconds = 30;
    if (setsockopt(socketFd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0) {
        logger.error("Failed to setsockopt SO_KEEPALIVE");
        return false;
    }
    if (setsockopt(socketFd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count)) != 0) {
        logger.error("Failed to setsockopt TCP_KEEPCNT");
        return false;
    }
    if (setsockopt(socketFd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof(idleSeconds)) != 0) {
        logger.error("Failed to setsockopt TCP_KEEPIDLE");
        return false;
    }
    if (setsockopt(socketFd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof(intervalSeconds)) != 0) {
        logger.error("Failed to setsockopt TCP_KEEPINTVL");
        return false;
    }
    return true;
}

}  // namespace

SSL_CTX* TlsLink::NewClientContext()
{
    ERR_clear_error();
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) {
        logger.error("Failed to create SSL context");
        return nullptr;
    }
    // A TLS 1.3 session ticket must not keep the thread inside SSL_read waiting for application
    // data; and a write that is resumed may come from another buffer (the length prefix).
    SSL_CTX_clear_mode(context, SSL_MODE_AUTO_RETRY);
    SSL_CTX_set_mode(context, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The chassis are addressed by IP: the chain is verified against the pinned CA, the names in
    // the certificate are not compared with the host.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    InstallPinnedCa(context);
    return context;
}

TlsLink::~TlsLink() { Close(); }

void TlsLink::SetSocket(int fd)
{
    std::lock_guard lock(socketMutex);
    socketFd = fd;
}

void TlsLink::CloseSocket()
{
    std::lock_guard lock(socketMutex);
    if (socketFd >= 0) {
        close(socketFd);
        socketFd = -1;
    }
}

void TlsLink::ShutdownForStop()
{
    std::lock_guard lock(socketMutex);
    if (socketFd >= 0) {
        shutdown(socketFd, SHUT_RDWR);
    }
}

bool TlsLink::SetNonBlocking()
{
    const int flags = fcntl(socketFd, F_GETFL);
    return flags >= 0 && fcntl(socketFd, F_SETFL, flags | O_NONBLOCK) >= 0;
}

bool TlsLink::Connect(const std::string& hostName, int port)
{
    host = hostName;
    writeWantsRead = false;
    readWantsWrite = false;
    syscallError = false;
    logger.info("Establishing connection to {} on port {}", host, port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    const std::string service = std::to_string(port);
    const int resolved = getaddrinfo(host.c_str(), service.c_str(), &hints, &addresses);
    if (resolved != 0) {
        logger.error("getaddrinfo error: {}", gai_strerror(resolved));
        return false;
    }
    SetSocket(-1);
    for (const addrinfo* address = addresses; address != nullptr; address = address->ai_next) {
        const int fd = socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
        if (fd < 0) {
            logger.error("Failed to create socket");
            continue;
        }
        if (!EnableKeepalive(fd)) {
            close(fd);
            continue;
        }
        SetSocket(fd);  // from here on ShutdownForStop can shut it down
        if (connect(fd, address->ai_addr, address->ai_addrlen) == 0) {
            break;
        }
        logger.error("Failed to connect: {}", std::strerror(errno));
        CloseSocket();
    }
    freeaddrinfo(addresses);
    if (socketFd < 0) {
        logger.error("Could not connect to any address for {}:{}", host, port);
        return false;
    }
    return true;
}

ssize_t TlsLink::SendInClear(const void* bytes, size_t length) { return send(socketFd, bytes, length, MSG_NOSIGNAL); }

bool TlsLink::Handshake(SSL_CTX* context)
{
    if (context == nullptr) {
        return false;
    }
    ERR_clear_error();
    ssl = SSL_new(context);
    BIO* bio = ssl != nullptr ? NewNoSigpipeSocketBio(socketFd) : nullptr;
    if (bio == nullptr) {
        logger.error("Failed to do SSL_connect with {}: no memory for a TLS session", host);
        Close();
        return false;
    }
    SSL_set_bio(ssl, bio, bio);
    SetIoTimeout(socketFd, kHandshakeTimeoutSeconds);
    ERR_clear_error();
    errno = 0;
    const int result = SSL_connect(ssl);
    const int savedErrno = errno;
    SetIoTimeout(socketFd, 0);
    if (result != 1) {
        logger.error("Failed to do SSL_connect with {}: {}", host, DescribeHandshakeFailure(ssl, result, savedErrno));
        Close();
        return false;
    }
    logger.debug("Got SSL connection with {}", SSL_get_cipher(ssl));
    X509* certificate = SSL_get1_peer_certificate(ssl);
    if (certificate == nullptr) {
        logger.error("Failed to get server's certificate");
        return false;
    }
    X509_free(certificate);
    return true;
}

void TlsLink::Close()
{
    if (ssl != nullptr) {
        logger.info("Shutting down SSL connection");
        // The close notification is sent once; the peer's is not awaited. A handshake that never
        // finished has nothing to close.
        if (!syscallError && SSL_is_init_finished(ssl)) {
            ERR_clear_error();
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ssl = nullptr;
        ERR_clear_error();
    }
    CloseSocket();
}

int TlsLink::Read(uint8_t* target, int length)
{
    readWantsWrite = false;
    ERR_clear_error();
    const int result = SSL_read(ssl, target, length);
    if (result > 0) {
        return result;
    }
    const int error = SSL_get_error(ssl, result);
    switch (error) {
    case SSL_ERROR_WANT_READ:
        return 0;
    case SSL_ERROR_WANT_WRITE:
        readWantsWrite = true;
        return 0;
    case SSL_ERROR_SSL:
        logger.error("SSL_ERROR_SSL on read, client disconnected");
        return -1;
    case SSL_ERROR_SYSCALL:
        logger.error("SSL_ERROR_SYSCALL encountered on read. readLengthRemaining: {}", length);
        syscallError = true;
        return -1;
    case SSL_ERROR_ZERO_RETURN:
        logger.error("SSL_ERROR_ZERO_RETURN encountered on read");
        return -1;
    default:
        logger.error("UNKNOWN SSL read error ({}) encountered", error);
        return -1;
    }
}

int TlsLink::Write(const void* bytes, int length)
{
    for (;;) {
        writeWantsRead = false;
        ERR_clear_error();
        const int result = SSL_write(ssl, bytes, length);
        if (result > 0) {
            return result;
        }
        const int error = SSL_get_error(ssl, result);
        switch (error) {
        case SSL_ERROR_WANT_WRITE:
            continue;
        case SSL_ERROR_WANT_READ:
            writeWantsRead = true;
            return 0;
        case SSL_ERROR_SYSCALL:
            logger.error("SSL_ERROR_SYSCALL encountered on write");
            syscallError = true;
            return -1;
        default:
            logger.error("UNKNOWN SSL write error ({}) encountered", error);
            return -1;
        }
    }
}

}  // namespace Sorvane
