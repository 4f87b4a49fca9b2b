#include "sorvane/link/tls_link.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "sorvane/base/sorvane_logger.h"
#include "sorvane/link/pinned_ca_context.h"
#include "sorvane/link/tls_socket_bio.h"

namespace Sorvane {

namespace {

enum class WaitResult { Ready, TimedOut, Cancelled, Failed };

// Waits until `socketFd` is ready for `events`, the deadline passes or the opening is cancelled.
// A signal that interrupts the wait does not end it, whatever its handler's flags.
WaitResult WaitForSocket(int socketFd, short events, const OpenLimits& limits)
{
    using std::chrono::steady_clock;
    for (;;) {
        if (limits.cancelled != nullptr && limits.cancelled->load()) {
            return WaitResult::Cancelled;
        }
        const steady_clock::time_point now = steady_clock::now();
        if (now >= limits.deadline) {
            return WaitResult::TimedOut;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(limits.deadline - now).count();
        const int timeout = static_cast<int>(std::min<long long>(left, 60000));
        pollfd fds[2] = {{socketFd, events, 0}, {limits.cancelFd, POLLIN, 0}};
        const int ready = poll(fds, limits.cancelFd >= 0 ? 2 : 1, timeout);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return WaitResult::Failed;
        }
        if (ready > 0 && limits.cancelFd >= 0 && (fds[1].revents & POLLIN) != 0) {
            // A queued command also writes here. A cancel sets the flag before it writes, so the
            // check at the top of the next round sees every cancel whose write is drained now.
            uint64_t wakeups = 0;
            [[maybe_unused]] const ssize_t drained = read(limits.cancelFd, &wakeups, sizeof(wakeups));
        }
        if (fds[0].revents != 0) {
            return WaitResult::Ready;
        }
    }
}

// An opening that Stop cancelled is the application's own doing, not a failure.
template <typename... Args>
void LogOpeningEnd(WaitResult result, spdlog::format_string_t<Args...> format, Args&&... args)
{
    logger.log(result == WaitResult::Cancelled ? spdlog::level::debug : spdlog::level::err, format,
               std::forward<Args>(args)...);
}

const char* DescribeWait(WaitResult result)
{
    switch (result) {
    case WaitResult::TimedOut:
        return "no answer before the connection deadline";
    case WaitResult::Cancelled:
        return "cancelled by Stop";
    case WaitResult::Failed:
        return std::strerror(errno);
    case WaitResult::Ready:
        break;
    }
    return "ready";
}

// What the user can do about a certificate that did not verify: only an unknown issuer points at
// the pinned CA; dates point at a clock, weak keys and wrong purposes at the certificate itself.
const char* VerificationAdvice(long verifyResult)
{
    switch (verifyResult) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        return "the chassis certificate has expired: check this computer's clock, else the chassis needs a "
               "new certificate";
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        return "the chassis certificate is not valid yet: check this computer's clock and the chassis' clock";
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
    case X509_V_ERR_CA_MD_TOO_WEAK:
        return "the chassis certificate's key or signature is too weak (at least RSA 2048 bits or an EC "
               "key of 224 bits, signed with SHA-256 or better): the chassis needs a new certificate";
    case X509_V_ERR_INVALID_PURPOSE:
        return "the chassis certificate is not meant for a TLS server (its key usage or extended key usage "
               "does not allow it): the chassis needs a new certificate";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_CERT_UNTRUSTED:
        return "check that the pinned CA certificate is the one that issued the chassis certificate";
    default:
        return nullptr;
    }
}

// The TLS layer's last queued error, for the log ("bad record mac", "tlsv1 alert protocol version").
std::string DescribeQueuedError()
{
    const unsigned long queued = ERR_peek_last_error();
    if (queued == 0) {
        return "no further detail";
    }
    char text[256];
    ERR_error_string_n(queued, text, sizeof(text));
    return text;
}

// What the TLS layer knows about a failed handshake, for the log.
std::string DescribeHandshakeFailure(SSL* ssl, int error)
{
    const long verifyResult = SSL_get_verify_result(ssl);
    if (verifyResult != X509_V_OK) {
        std::string text =
            std::string("certificate verification failed: ") + X509_verify_cert_error_string(verifyResult);
        if (const char* advice = VerificationAdvice(verifyResult)) {
            text += std::string(" (") + advice + ")";
        }
        return text;
    }
    if (error == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0) {
        return errno != 0 ? std::strerror(errno) : "the peer closed the connection";
    }
    if (ERR_peek_last_error() != 0) {
        return DescribeQueuedError();
    }
    return "TLS error " + std::to_string(error);
}

// OpenSSL tells why a read or write failed from the thread's error queue, which must hold nothing
// older than the call. Each failure here clears the queue once it is logged; what other code on
// the thread left behind is cleared before the next call. Clearing walks every slot of the queue,
// looking at an empty one does not, and a read runs for every record.
void ClearStaleErrors()
{
    if (ERR_peek_error() != 0) {
        ERR_clear_error();
    }
}

// A read that ends because the peer dropped the connection without a TLS close is a dropped link,
// like a reset; OpenSSL 3 reports it as a protocol error.
bool IsUnexpectedEof()
{
    const unsigned long queued = ERR_peek_error();
    return ERR_GET_LIB(queued) == ERR_LIB_SSL && ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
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
    // One receive takes every record the socket holds (up to the TLS layer's buffer) instead of
    // two receives per record, header and body.
    SSL_CTX_set_read_ahead(context, 1);
    // And one receive takes what a resting data link gathered (see ChassisConnection's data rest):
    // 128 KiB is 8 ms of the largest system's stream, where the default of one record is 1 ms.
    SSL_CTX_set_default_read_buffer_len(context, kReadBufferBytes);
    // The chassis are addressed by IP: the chain is verified against the pinned CA, the names in
    // the certificate are not compared with the host.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // The library's own floor, whatever the host's configuration allows: a weak configuration must
    // not let a link fall back to TLS 1.0 or accept a weak chassis key. A stricter one is kept.
    const long minimumVersion = SSL_CTX_get_min_proto_version(context);
    if (minimumVersion == 0 || minimumVersion < TLS1_2_VERSION) {
        SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    }
    if (SSL_CTX_get_security_level(context) < 2) {
        SSL_CTX_set_security_level(context, 2);
    }
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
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

bool TlsLink::Connect(const std::string& hostName, int port, const OpenLimits& limits)
{
    host = hostName;
    writeWantsRead = false;
    readWantsWrite = false;
    readStalled = false;
    syscallError = false;
    protocolError = false;
    peerClosed = false;
    openingCancelled = false;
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
        const int fd =
            socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address->ai_protocol);
        if (fd < 0) {
            logger.error("Failed to create socket");
            continue;
        }
        if (!EnableKeepalive(fd)) {
            close(fd);
            continue;
        }
        SetSocket(fd);  // from here on ShutdownForStop can shut it down
        // A non-blocking connect that is interrupted goes on in the background like one in progress.
        int error = connect(fd, address->ai_addr, address->ai_addrlen) == 0 ? 0 : errno;
        if (error == EINPROGRESS || error == EINTR) {
            const WaitResult waited = WaitForSocket(fd, POLLOUT, limits);
            socklen_t length = sizeof(error);
            if (waited != WaitResult::Ready) {
                LogOpeningEnd(waited, "Failed to connect: {}", DescribeWait(waited));
                openingCancelled = waited == WaitResult::Cancelled;
                CloseSocket();
                break;  // the deadline holds for all addresses together
            }
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
                error = errno;
            }
        }
        if (error == 0) {
            break;
        }
        logger.error("Failed to connect: {}", std::strerror(error));
        CloseSocket();
    }
    freeaddrinfo(addresses);
    if (socketFd < 0) {
        logger.log(openingCancelled ? spdlog::level::debug : spdlog::level::err,
                   "Could not connect to any address for {}:{}", host, port);
        return false;
    }
    return true;
}

ssize_t TlsLink::SendInClear(const void* bytes, size_t length) { return send(socketFd, bytes, length, MSG_NOSIGNAL); }

bool TlsLink::Handshake(SSL_CTX* context, const OpenLimits& limits)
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
    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int result = SSL_connect(ssl);
        if (result == 1) {
            break;
        }
        const int error = SSL_get_error(ssl, result);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            logger.error("Failed to do SSL_connect with {}: {}", host, DescribeHandshakeFailure(ssl, error));
            Close();
            return false;
        }
        const WaitResult waited = WaitForSocket(socketFd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, limits);
        if (waited != WaitResult::Ready) {
            LogOpeningEnd(waited, "Failed to do SSL_connect with {}: {}", host, DescribeWait(waited));
            Close();
            return false;
        }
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

bool TlsLink::Drained() const
{
    return ssl != nullptr && SSL_has_pending(ssl) == 0 && SocketBioDrained(SSL_get_rbio(ssl));
}

int TlsLink::Read(uint8_t* target, int length)
{
    readWantsWrite = false;
    ClearStaleErrors();
    const int result = SSL_read(ssl, target, length);
    if (result > 0) {
        readStalled = false;
        return result;
    }
    const int error = SSL_get_error(ssl, result);
    switch (error) {
    case SSL_ERROR_WANT_READ:
        readStalled = true;
        return 0;
    case SSL_ERROR_WANT_WRITE:
        readWantsWrite = true;
        readStalled = true;
        return 0;
    case SSL_ERROR_SSL:
        protocolError = !IsUnexpectedEof();
        // Without a protocol error the TCP stream ended without a TLS close: the chassis went away.
        logger.error("SSL_ERROR_SSL on read, {} disconnected: {}", protocolError ? "client" : "the chassis",
                     DescribeQueuedError());
        break;
    case SSL_ERROR_SYSCALL:
        logger.error("SSL_ERROR_SYSCALL encountered on read. readLengthRemaining: {}", length);
        syscallError = true;
        break;
    case SSL_ERROR_ZERO_RETURN:
        // An orderly close by the chassis: the owner says so once, in its own words.
        peerClosed = true;
        logger.debug("SSL_ERROR_ZERO_RETURN encountered on read");
        break;
    default:
        logger.error("UNKNOWN SSL read error ({}) encountered", error);
        break;
    }
    ERR_clear_error();
    return -1;
}

int TlsLink::Write(const void* bytes, int length)
{
    writeWantsRead = false;
    ClearStaleErrors();
    const int result = SSL_write(ssl, bytes, length);
    if (result > 0) {
        return result;
    }
    const int error = SSL_get_error(ssl, result);
    switch (error) {
    case SSL_ERROR_WANT_WRITE:
        return 0;  // the socket is full: the loop waits until it is writable
    case SSL_ERROR_WANT_READ:
        writeWantsRead = true;
        return 0;
    case SSL_ERROR_SYSCALL:
        logger.error("SSL_ERROR_SYSCALL encountered on write");
        syscallError = true;
        break;
    case SSL_ERROR_SSL:
        protocolError = true;
        logger.error("SSL_ERROR_SSL encountered on write: {}", DescribeQueuedError());
        break;
    default:
        logger.error("UNKNOWN SSL write error ({}) encountered", error);
        break;
    }
    ERR_clear_error();
    return -1;
}

}  // namespace Sorvane
