#pragma once
// The transport of one chassis link: a TCP connection with keep-alive and a TLS client session on
// it, verified against the pinned CA. The socket is non-blocking: opening the link waits in `poll`
// under one deadline that a wake-up descriptor can cut short, and reads and writes return at once
// when the socket cannot go on. The calls belong to one thread at a time, except ShutdownForStop,
// which any thread may call.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include <openssl/ssl.h>

namespace Sorvane {

// How long opening a link may take, and how another thread breaks it off: when `cancelFd` becomes
// readable and `cancelled` holds. The descriptor may also become readable for other reasons; the
// opening then drains it and goes on.
struct OpenLimits {
    std::chrono::steady_clock::time_point deadline;
    int cancelFd = -1;  // an eventfd, polled beside the socket; -1: none
    const std::atomic<bool>* cancelled = nullptr;
};

class TlsLink {
public:
    // The client context the links of a connection share: the pinned CA is the only trust anchor,
    // and the names in the chassis' certificate are not compared with the host (chassis are
    // addressed by IP). TLS 1.2 or later, security level 2 or above and no renegotiation, whatever
    // the host's OpenSSL configuration allows (a stricter one is kept). nullptr, logged, on failure;
    // the caller frees it with SSL_CTX_free.
    static SSL_CTX* NewClientContext();
    // What one receive from the socket may take into the TLS layer, records beyond the first
    // included.
    static constexpr size_t kReadBufferBytes = 131072;

    TlsLink() = default;
    ~TlsLink();
    TlsLink(const TlsLink&) = delete;
    TlsLink& operator=(const TlsLink&) = delete;

    // Resolves `host` and connects to `port` over TCP with keep-alive; false, logged, when no
    // address of the host takes the connection before the deadline or the opening is cancelled.
    bool Connect(const std::string& host, int port, const OpenLimits& limits);
    // Sends `length` bytes on the bare socket, ahead of the handshake, in one send: what send
    // returns, with errno set when that is -1.
    ssize_t SendInClear(const void* bytes, size_t length);
    // The client handshake over the connected socket, within the same limits, so that a peer that
    // accepts the TCP connection and then trickles or says nothing cannot hold the caller. On
    // failure logs what to check and closes the link.
    bool Handshake(SSL_CTX* context, const OpenLimits& limits);
    // Sends the TLS close notification once, when the session is up and its socket did not fail
    // (the peer's is not awaited), frees the session and closes the socket.
    void Close();
    // Any thread: shuts the socket down, so that a read, write or handshake blocked in it fails.
    void ShutdownForStop();
    // Bytes read into `target`, at most `length` (> 0) and at most one TLS record's; 0 when the TLS
    // layer has nothing to deliver yet (ReadWantsWrite tells whether it must write first); -1,
    // logged, when the link failed or the peer ended it.
    int Read(uint8_t* target, int length);
    // Bytes written, all `length` of them (> 0); 0 when the socket takes nothing more for now or
    // the TLS layer must read before it can go on (WriteWantsRead), to be called again with the
    // same bytes; -1, logged, when the link failed.
    int Write(const void* bytes, int length);

    bool HasSession() const { return ssl != nullptr; }
    int SocketFd() const { return socketFd; }
    // The TLS layer holds bytes that a read can go on with without the socket: decrypted bytes, or
    // received records not yet decrypted (it reads ahead, taking what the socket holds in one
    // receive). Neither makes the socket readable again. False after a read that found only part
    // of a record: the rest must come through the socket first.
    bool HasPending() const { return ssl != nullptr && !readStalled && SSL_has_pending(ssl) == 1; }
    // The last read used up what the TLS layer held and the socket had no more at its last
    // receive: a further read would find nothing now.
    bool Drained() const;
    bool ReadWantsWrite() const { return readWantsWrite; }
    bool WriteWantsRead() const { return writeWantsRead; }
    // The last read or write failed on a TLS protocol error (a corrupted record, a bad MAC, an
    // alert), not on an orderly close or a dropped connection.
    bool ProtocolFailed() const { return protocolError; }
    // The last read found the chassis' TLS close notification: an orderly end, not a failure.
    bool PeerClosed() const { return peerClosed; }

private:
    void SetSocket(int fd);
    void CloseSocket();

    std::string host;  // for the log
    int socketFd = -1;
    SSL* ssl = nullptr;
    bool writeWantsRead = false;  // the last write asked the TLS layer for a read first
    bool readWantsWrite = false;  // the last read asked the TLS layer for a write first
    bool readStalled = false;     // the last read delivered nothing: it waits for the socket
    bool syscallError = false;    // a read or write failed in the socket: no TLS close is sent
    bool protocolError = false;
    bool peerClosed = false;
    bool openingCancelled = false;  // Connect gave up because Stop cancelled it: not a failure
    // Guards socketFd against ShutdownForStop while the owning thread sets or closes it.
    std::mutex socketMutex;
};

}  // namespace Sorvane
