/*
 * Runs the server side of one TLS connection over a non-blocking socket. The owner polls for
 * PollEvents and calls Pump, which finishes the handshake, then moves decrypted bytes into the
 * receive buffer and queued chunks out through SSL_write. Queue and Append merely store bytes, so
 * nothing leaves until Pump or Close runs. Closed is final: Fail, Close and Reset each release the
 * SSL object and the socket and mark both as gone.
 */
#include "sim/tls_endpoint.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <openssl/err.h>

namespace SorvaneSim {

namespace {
constexpr size_t kRecordBytes = 16384;
}

TlsEndpoint::TlsEndpoint(int socketFd, SSL_CTX* context) : m_socketFd(socketFd)
{
    // The other file flags are kept. Without O_NONBLOCK, a read in Pump would stall the whole
    // event loop.
    fcntl(m_socketFd, F_SETFL, fcntl(m_socketFd, F_GETFL) | O_NONBLOCK);
    // Records leave as soon as they are written, as a streaming chassis sends them.
    const int on = 1;
    setsockopt(m_socketFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    m_ssl = SSL_new(context);
    if (m_ssl == nullptr || SSL_set_fd(m_ssl, m_socketFd) != 1) {
        Fail();
        return;
    }
    SSL_set_accept_state(m_ssl);
    // A write may report part of its bytes as sent, and a retry may pass the same bytes at another
    // address.
    SSL_set_mode(m_ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

TlsEndpoint::~TlsEndpoint()
{
    // SSL_free leaves a descriptor given through SSL_set_fd open, so the socket is closed
    // separately. After Fail, Close or Reset both checks are false and nothing is released twice.
    if (m_ssl != nullptr) {
        SSL_free(m_ssl);
    }
    if (m_socketFd >= 0) {
        ::close(m_socketFd);
    }
}

short TlsEndpoint::PollEvents() const
{
    if (m_state == State::Closed) {
        return 0;
    }
    short events = 0;
    // Pausing does not hold up the handshake, which needs input to finish. Queued bytes ask for
    // output only once the connection is open; before that, a writable socket would wake the poll
    // again and again for nothing.
    if (m_state == State::Handshaking || !m_readingPaused) {
        events |= POLLIN;
    }
    if (m_wantsWrite || (m_state == State::Open && !m_outgoing.empty())) {
        events |= POLLOUT;
    }
    return events;
}

// Bytes already received are left in place, so the session can still take them after the
// connection ends.
void TlsEndpoint::Fail()
{
    m_peerGone = true;
    m_state = State::Closed;
    m_outgoing.clear();
    m_outgoingOffset = 0;
    m_queuedBytes = 0;
    if (m_ssl != nullptr) {
        SSL_free(m_ssl);
        m_ssl = nullptr;
    }
    if (m_socketFd >= 0) {
        ::close(m_socketFd);
        m_socketFd = -1;
    }
    ERR_clear_error();
}

bool TlsEndpoint::Pump()
{
    if (m_state == State::Closed) {
        return false;
    }
    m_wantsWrite = false;
    if (m_state == State::Handshaking) {
        // SSL_get_error also looks at the thread's error queue, so a stale entry could make a
        // plain "try again" look like a failure. The queue is therefore emptied before each SSL
        // call whose result is examined.
        ERR_clear_error();
        const int result = SSL_do_handshake(m_ssl);
        if (result != 1) {
            const int error = SSL_get_error(m_ssl, result);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                m_wantsWrite = error == SSL_ERROR_WANT_WRITE;
                return true;
            }
            Fail();
            return false;
        }
        // Control falls through to reading, since application data may have arrived with the end
        // of the handshake and already sit inside OpenSSL, where poll can't see it.
        m_state = State::Open;
    }
    if (!m_readingPaused) {
        char chunk[kRecordBytes];
        // Reads until OpenSSL wants more input, because one SSL_read returns data from at most one
        // record.
        while (true) {
            ERR_clear_error();
            const int result = SSL_read(m_ssl, chunk, sizeof(chunk));
            if (result > 0) {
                m_received.append(chunk, static_cast<size_t>(result));
                continue;
            }
            const int error = SSL_get_error(m_ssl, result);
            if (error == SSL_ERROR_WANT_READ) {
                break;
            }
            if (error == SSL_ERROR_WANT_WRITE) {
                m_wantsWrite = true;
                break;
            }
            Fail();  // close notification, reset or protocol error: the peer is gone
            return false;
        }
    }
    while (!m_outgoing.empty()) {
        const std::string& front = m_outgoing.front();
        // A chunk of 40000 bytes goes out in writes of up to 16384, 16384 and 7232 bytes.
        const size_t length = std::min(front.size() - m_outgoingOffset, kRecordBytes);
        ERR_clear_error();
        const int result = SSL_write(m_ssl, front.data() + m_outgoingOffset, static_cast<int>(length));
        if (result > 0) {
            m_outgoingOffset += static_cast<size_t>(result);
            m_queuedBytes -= static_cast<size_t>(result);
            m_frontPending = false;
            if (m_outgoingOffset == front.size()) {
                m_outgoing.pop_front();
                m_outgoingOffset = 0;
            }
            continue;
        }
        const int error = SSL_get_error(m_ssl, result);
        if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
            m_wantsWrite = error == SSL_ERROR_WANT_WRITE;
            // OpenSSL expects the interrupted write to be repeated with the same data, so this
            // flag stops Append from lengthening the chunk.
            m_frontPending = true;
            break;
        }
        Fail();
        return false;
    }
    return true;
}

void TlsEndpoint::Queue(std::string bytes)
{
    if (m_state == State::Closed || bytes.empty()) {
        return;
    }
    m_queuedBytes += bytes.size();
    m_outgoing.push_back(std::move(bytes));
}

void TlsEndpoint::Append(const char* bytes, size_t length)
{
    if (m_state == State::Closed || length == 0) {
        return;
    }
    // A chunk whose write has begun, or must be retried, keeps its length; others can grow.
    const bool backCanGrow =
        m_outgoing.size() > 1 || (m_outgoing.size() == 1 && m_outgoingOffset == 0 && !m_frontPending);
    // With 16000 bytes in the last chunk, 300 more still fit, while 400 would make 16400 and start
    // a new chunk.
    if (backCanGrow && m_outgoing.back().size() + length <= kRecordBytes) {
        m_outgoing.back().append(bytes, length);
    } else {
        m_outgoing.emplace_back(bytes, length);
    }
    m_queuedBytes += length;
}

void TlsEndpoint::Close()
{
    // What was queued before the close goes out first, as far as the socket takes it now.
    if (m_state == State::Open && !m_outgoing.empty()) {
        // Pump can fail and release everything itself, which is why the state is checked again
        // below.
        Pump();
    }
    if (m_state == State::Closed) {
        return;
    }
    if (m_state == State::Open) {
        ERR_clear_error();
        // Called once, this sends the close notification without waiting for the peer's answer.
        SSL_shutdown(m_ssl);
    }
    m_state = State::Closed;
    SSL_free(m_ssl);
    m_ssl = nullptr;
    ::close(m_socketFd);
    m_socketFd = -1;
    m_outgoing.clear();
    m_queuedBytes = 0;
    ERR_clear_error();
}

void TlsEndpoint::Reset()
{
    if (m_state == State::Closed) {
        return;
    }
    // Lingering switched on with a timeout of zero makes close drop unsent data and send a reset
    // instead of an orderly end.
    const linger abort{1, 0};
    setsockopt(m_socketFd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    m_state = State::Closed;
    SSL_free(m_ssl);
    m_ssl = nullptr;
    ::close(m_socketFd);
    m_socketFd = -1;
    m_outgoing.clear();
    m_queuedBytes = 0;
    ERR_clear_error();
}

}  // namespace SorvaneSim
