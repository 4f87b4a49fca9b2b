#pragma once
// The simulator's transport: one non-blocking, server-side TLS connection that the simulator's
// event loop pumps. Received bytes accumulate for the session to take; bytes to send wait in a
// queue of chunks, each written by its own SSL_write, so a chunk of up to 16 KiB leaves as one TLS
// record (tests rely on that to split frames across records or pack many into one).

#include <cstddef>
#include <deque>
#include <string>

#include <openssl/ssl.h>

namespace SorvaneSim {

class TlsEndpoint {
public:
    // Takes ownership of the connected socket `socketFd` and starts the server handshake.
    TlsEndpoint(int socketFd, SSL_CTX* context);
    ~TlsEndpoint();
    TlsEndpoint(const TlsEndpoint&) = delete;
    TlsEndpoint& operator=(const TlsEndpoint&) = delete;

    int SocketFd() const { return m_socketFd; }
    bool IsOpen() const { return m_state == State::Open; }
    bool IsClosed() const { return m_state == State::Closed; }
    // The peer ended its TLS session or the socket failed.
    bool PeerGone() const { return m_peerGone; }

    // Events for poll: input unless reading is paused, output while bytes wait.
    short PollEvents() const;
    // Does what the socket allows without blocking: the handshake, reads, queued writes. False
    // once the connection is closed.
    bool Pump();

    // Sends `bytes` as one chunk of its own (records of at most 16 KiB).
    void Queue(std::string bytes);
    // Sends `bytes` behind what is queued, in the same record as the last chunk while it has room.
    void Append(const char* bytes, size_t length);
    size_t QueuedBytes() const { return m_queuedBytes; }

    // Bytes received and not yet taken by the session.
    std::string& Received() { return m_received; }

    // A peer that stops reading: its socket's receive buffer fills up and the client's writes block.
    void PauseReading(bool paused) { m_readingPaused = paused; }

    // Sends what is queued as far as the socket takes it, ends the TLS session with a close
    // notification and closes the socket.
    void Close();
    // Closes the socket with a TCP reset, without any TLS close.
    void Reset();

private:
    enum class State { Handshaking, Open, Closed };
    void Fail();

    int m_socketFd;
    SSL* m_ssl = nullptr;
    State m_state = State::Handshaking;
    bool m_wantsWrite = false;
    bool m_readingPaused = false;
    bool m_peerGone = false;
    std::string m_received;
    std::deque<std::string> m_outgoing;
    size_t m_outgoingOffset = 0;  // bytes of the front chunk already written
    bool m_frontPending = false;  // a write of the front chunk must be retried as it stands
    size_t m_queuedBytes = 0;
};

}  // namespace SorvaneSim
