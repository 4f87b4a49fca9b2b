#pragma once
// The transport of one chassis link: a TCP connection with keep-alive and a TLS client session on
// it, verified against the pinned CA. The calls block; they belong to one thread at a time, except
// ShutdownForStop, which any thread may call to break off a call blocked in the socket.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include <openssl/ssl.h>

namespace Sorvane {

class TlsLink {
public:
    // The client context the links of a connection share: the pinned CA is the only trust anchor,
    // and the names in the chassis' certificate are not compared with the host (chassis are
    // addressed by IP). nullptr, logged, on failure; the caller frees it with SSL_CTX_free.
    static SSL_CTX* NewClientContext();

    TlsLink() = default;
    ~TlsLink();
    TlsLink(const TlsLink&) = delete;
    TlsLink& operator=(const TlsLink&) = delete;

    // Resolves `host` and connects to `port` over TCP with keep-alive; false, logged, when no
    // address of the host takes the connection.
    bool Connect(const std::string& host, int port);
    // Sends `length` bytes on the bare socket, ahead of the handshake, in one send: what send
    // returns, with errno set when that is -1.
    ssize_t SendInClear(const void* bytes, size_t length);
    // The client handshake over the connected socket, bounded in time so that a peer that accepts
    // the TCP connection and then says nothing cannot hold the caller. On failure logs what to check
    // and (once the session exists) closes the link.
    bool Handshake(SSL_CTX* context);
    // Sends the TLS close notification once, when the session is up and its socket did not fail
    // (the peer's is not awaited), frees the session and closes the socket.
    void Close();
    // Any thread: shuts the socket down, so that a read, write or handshake blocked in it fails.
    void ShutdownForStop();
    // Later reads return at once when nothing has arrived.
    bool SetNonBlocking();

    // Bytes read into `target`, at most `length` (> 0); 0 when the TLS layer has nothing to deliver
    // yet (ReadWantsWrite tells whether it must write first); -1, logged, when the link failed or
    // the peer ended it.
    int Read(uint8_t* target, int length);
    // Bytes written, all `length` of them (> 0); 0 when the TLS layer must read before it can go on
    // (WriteWantsRead), to be called again with the same bytes; -1, logged, when the link failed.
    int Write(const void* bytes, int length);

    bool HasSession() const { return ssl != nullptr; }
    int SocketFd() const { return socketFd; }
    // Bytes the TLS layer already decrypted: they do not make the socket readable again.
    bool HasPending() const { return ssl != nullptr && SSL_pending(ssl) > 0; }
    bool ReadWantsWrite() const { return readWantsWrite; }
    bool WriteWantsRead() const { return writeWantsRead; }

private:
    void SetSocket(int fd);
    void CloseSocket();

    std::string host;  // for the log
    int socketFd = -1;
    SSL* ssl = nullptr;
    bool writeWantsRead = false;  // the last write asked the TLS layer for a read first
    bool readWantsWrite = false;  // the last read asked the TLS layer for a write first
    bool syscallError = false;    // a read or write failed in the socket: no TLS close is sent
    // Guards socketFd against ShutdownForStop while the owning thread sets or closes it.
    std::mutex socketMutex;
};

}  // namespace Sorvane
