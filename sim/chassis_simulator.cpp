/*
 * Runs a TLS server for one client at a time on its own thread while other threads steer and watch
 * it. Start opens two listeners and an eventfd, then launches Loop; Stop raises a flag, wakes the
 * loop and joins it. Callers' requests become queued functions that Loop takes out and runs
 * between polls. What the loop sees goes into m_observations, and m_changed wakes the waiters.
 * m_mutex guards the queues, the observations and the stop flag; the session and the pending and
 * stalled sockets belong to the loop thread.
 */
#include "sim/chassis_simulator.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include "sim/chassis_session.h"
#include "sim/steady_stream_behaviour.h"
#include "sim/tls_endpoint.h"

namespace SorvaneSim {

namespace {

// Where a scripted action's messages go while no client is connected.
class DiscardingOutbox : public ChassisOutbox {
public:
    void SendStatus(std::string /*payload*/) override {}
    void SendData(const uint8_t* /*packet*/, size_t /*length*/) override {}
};

// The header keeps the context as void*, so it needs no OpenSSL include; this restores the type.
SSL_CTX* Context(void* context) { return static_cast<SSL_CTX*>(context); }

// Returns a context the caller must free with SSL_CTX_free, or null when either PEM text does not
// parse or the key does not match the certificate. Only the first certificate in certPem is read,
// so a chain after it is not loaded.
SSL_CTX* MakeServerContext(const std::string& certPem, const std::string& keyPem)
{
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr) {
        return nullptr;
    }
    BIO* certBio = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
    BIO* keyBio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    X509* cert = certBio ? PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY* key = keyBio ? PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr) : nullptr;
    const bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(context, cert) == 1 &&
                    SSL_CTX_use_PrivateKey(context, key) == 1 && SSL_CTX_check_private_key(context) == 1;
    // The context holds its own references to the certificate and key, so the local ones are
    // released on success and failure alike. These free functions accept null.
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(certBio);
    BIO_free(keyBio);
    if (!ok) {
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}

}  // namespace

ChassisSimulator::ChassisSimulator(SimulatorConfig config, std::unique_ptr<ChassisBehaviour> behaviour)
    : m_config(std::move(config)), m_behaviour(std::move(behaviour))
{
    // From here on m_behaviour is never null, which Behaviour() and AcceptStatus rely on when they
    // dereference it.
    if (!m_behaviour) {
        m_behaviour = std::make_unique<SteadyStreamBehaviour>();
    }
}

// Destroying a std::thread that is still joinable ends the process, so the loop has to be joined
// first.
ChassisSimulator::~ChassisSimulator() { Stop(); }

// Returns a non-blocking listening socket that the caller owns, or -1 after a message on stderr.
// `boundPort` is written only on success.
int ChassisSimulator::OpenListener(uint16_t port, uint16_t* boundPort)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // With these flags the address and port must be numeric, so no name lookup can delay or fail a
    // test.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* addresses = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(m_config.address.c_str(), service.c_str(), &hints, &addresses) != 0 || addresses == nullptr) {
        std::fprintf(stderr, "chassis simulator: %s is not a numeric address\n", m_config.address.c_str());
        return -1;
    }
    // Non-blocking, so that accept4 cannot hang the loop when a client gives up between poll and
    // accept.
    const int listener = socket(addresses->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    // SO_REUSEADDR lets a new simulator bind a fixed port while connections of an earlier one are
    // still in TIME_WAIT.
    if (listener < 0 || setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        bind(listener, addresses->ai_addr, addresses->ai_addrlen) != 0 || listen(listener, 16) != 0) {
        std::fprintf(stderr, "chassis simulator: cannot listen on %s port %u: %s\n", m_config.address.c_str(), port,
                     std::strerror(errno));
        if (listener >= 0) {
            close(listener);
        }
        freeaddrinfo(addresses);
        return -1;
    }
    freeaddrinfo(addresses);
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof(bound);
    // Asks the kernel for the port it bound: with port 0 in the configuration this is the only way
    // to learn the number.
    getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    *boundPort = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                             : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return listener;
}

bool ChassisSimulator::Start()
{
    if (m_running) {
        return false;
    }
    m_sslContext = MakeServerContext(m_config.serverCertPem, m_config.serverKeyPem);
    if (m_sslContext == nullptr) {
        std::fprintf(stderr, "chassis simulator: unusable server certificate or key\n");
        // OpenSSL's error queue belongs to the thread; entries left here could be mistaken for the
        // result of a later TLS call on it.
        ERR_clear_error();
        return false;
    }
    uint16_t dataPort = 0;
    m_statusListener = OpenListener(m_config.statusPort, &m_statusPort);
    // Not tried when the status listener failed, so one bad address gives one message.
    m_dataListener = m_statusListener >= 0 ? OpenListener(m_config.dataPort, &dataPort) : -1;
    m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_statusListener < 0 || m_dataListener < 0 || m_wakeFd < 0) {
        // Any of the three may have opened before another failed. Closing those and going back to
        // -1 leaves the object as it was, so Start can be called again.
        for (int fd : {m_statusListener, m_dataListener, m_wakeFd}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        m_statusListener = m_dataListener = m_wakeFd = -1;
        SSL_CTX_free(Context(m_sslContext));
        m_sslContext = nullptr;
        return false;
    }
    // Cleared before the thread starts; left set by an earlier Stop, it would end the new loop on
    // its first pass.
    m_stopRequested = false;
    m_thread = std::thread(&ChassisSimulator::Loop, this);
    m_running = true;
    return true;
}

void ChassisSimulator::Stop()
{
    if (!m_running) {
        return;
    }
    {
        // Set under the lock because Loop reads the flag under it at the top of each pass.
        std::lock_guard lock(m_mutex);
        m_stopRequested = true;
    }
    const uint64_t one = 1;
    // Wakes the poll; without it the loop could sleep on for up to 100 ms before it sees the flag.
    [[maybe_unused]] ssize_t written = write(m_wakeFd, &one, sizeof(one));
    // The loop uses the descriptors and the TLS context until it returns, so they are released
    // only after the join.
    m_thread.join();
    m_running = false;
    close(m_statusListener);
    close(m_dataListener);
    close(m_wakeFd);
    m_statusListener = m_dataListener = m_wakeFd = -1;
    SSL_CTX_free(Context(m_sslContext));
    m_sslContext = nullptr;
}

SimulatorObservations ChassisSimulator::Observations() const
{
    // The result is a copy made under the lock, so it stays consistent while the loop goes on
    // counting.
    std::lock_guard lock(m_mutex);
    return m_observations;
}

bool ChassisSimulator::WaitUntil(const std::function<bool(const SimulatorObservations&)>& condition,
                                 std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    // The condition is tested before the first wait, so one that already holds returns at once,
    // and tested again at the timeout. It runs with m_mutex held and must not call Observations,
    // Post or Run, which would lock the same mutex again.
    return m_changed.wait_for(lock, timeout, [&] { return condition(m_observations); });
}

// Queues `action` for the loop thread and returns without waiting for it to run. Posted actions
// run in the order they were queued.
void ChassisSimulator::Post(std::function<void(ChassisSession&)> action)
{
    {
        std::lock_guard lock(m_mutex);
        m_actions.push_back(std::move(action));
    }
    // Before Start there is no eventfd and the action just waits in the queue; the loop's first
    // pass then drops it, as no client is connected yet.
    if (m_wakeFd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t written = write(m_wakeFd, &one, sizeof(one));
    }
}

// Like Post, but on a separate queue whose actions run even when no client is connected.
void ChassisSimulator::Run(std::function<void(ChassisOutbox&)> action)
{
    {
        std::lock_guard lock(m_mutex);
        m_behaviourActions.push_back(std::move(action));
    }
    if (m_wakeFd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t written = write(m_wakeFd, &one, sizeof(one));
    }
}

void ChassisSimulator::SendStatusPayload(std::string payload)
{
    // The lambda owns the payload because it runs later, on the loop thread, after this call has
    // returned.
    Post([payload = std::move(payload)](ChassisSession& session) { session.SendStatusPayload(payload); });
}

void ChassisSimulator::SendPacket(const google::protobuf::MessageLite& packet)
{
    // Serialised on the calling thread, so the caller may change or destroy `packet` as soon as
    // this returns.
    SendStatusPayload(packet.SerializeAsString());
}

void ChassisSimulator::SendStatusRaw(std::string bytes, size_t recordBytes)
{
    Post([bytes = std::move(bytes), recordBytes](ChassisSession& session) {
        session.SendStatusRaw(bytes, recordBytes);
    });
}

void ChassisSimulator::SendDataRaw(std::string bytes, size_t recordBytes)
{
    Post([bytes = std::move(bytes), recordBytes](ChassisSession& session) { session.SendDataRaw(bytes, recordBytes); });
}

void ChassisSimulator::SetStreaming(bool streaming)
{
    Post([streaming](ChassisSession& session) { session.SetStreaming(streaming); });
}

void ChassisSimulator::SetSilent(bool silent)
{
    Post([silent](ChassisSession& session) { session.SetSilent(silent); });
}

void ChassisSimulator::StopReading(bool stopped)
{
    Post([stopped](ChassisSession& session) { session.StopReading(stopped); });
}

void ChassisSimulator::SendOversizeStatusMessage()
{
    Post([](ChassisSession& session) { session.SendOversizeStatusMessage(); });
}

void ChassisSimulator::SendOversizeDataPacket()
{
    Post([](ChassisSession& session) { session.SendOversizeDataPacket(); });
}

void ChassisSimulator::SendBadCrcPacket()
{
    Post([](ChassisSession& session) { session.SendBadCrcPacket(); });
}

void ChassisSimulator::CloseLinks()
{
    Post([](ChassisSession& session) { session.CloseLinks(); });
}

void ChassisSimulator::ResetLinks()
{
    Post([](ChassisSession& session) { session.ResetLinks(); });
}

void ChassisSimulator::AcceptStatus()
{
    const int socketFd = accept4(m_statusListener, nullptr, nullptr, SOCK_CLOEXEC);
    if (socketFd < 0) {
        return;
    }
    if (m_session) {
        // One client at a time: a new one replaces the last, whose links end here. Counted, so
        // that a client that reconnects before its close was read still shows as ended.
        TlsEndpoint* data = m_session->DataLink();
        {
            // Published here directly, because the session is gone before Loop compares its state
            // again. A data link that has already closed is left out.
            std::lock_guard lock(m_mutex);
            ++m_observations.statusLinksEnded;
            if (data != nullptr && !data->IsClosed()) {
                ++m_observations.dataLinksEnded;
            }
        }
        m_changed.notify_all();
    }
    // The old session ends before the new one is built, as both use the same behaviour object.
    EndSession();
    // A fresh random id for each client, so a data connection that presents the previous client's
    // id is not matched to this one. The size comes from the configuration and may differ from the
    // 4 bytes ReadPreamble collects.
    std::string sessionId(m_config.sessionIdBytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(sessionId.data()), static_cast<int>(sessionId.size()));
    m_session = std::make_unique<ChassisSession>(std::make_unique<TlsEndpoint>(socketFd, Context(m_sslContext)),
                                                 std::move(sessionId), *m_behaviour, m_config.sampleRateHz,
                                                 m_config.streamData);
}

void ChassisSimulator::AcceptData()
{
    // Non-blocking, so that the recv in ReadPreamble cannot stall the loop. The entry owns the
    // socket until its preamble is complete.
    const int socketFd = accept4(m_dataListener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (socketFd >= 0) {
        m_pendingData.push_back({socketFd, {}});
    }
}

// Collects the 4 clear bytes that precede TLS, over several calls if they arrive in pieces, then
// hands the socket to the session, parks it or closes it.
void ChassisSimulator::ReadPreamble(PendingDataConnection& pending)
{
    char bytes[4];
    // Asks only for the bytes still missing: with 3 already held it reads 1. Reading further would
    // swallow the start of the TLS handshake, which the TlsEndpoint has to see.
    const ssize_t received = recv(pending.socketFd, bytes, 4 - pending.preamble.size(), 0);
    if (received > 0) {
        pending.preamble.append(bytes, static_cast<size_t>(received));
        if (pending.preamble.size() < 4) {
            return;
        }
    } else if (received < 0 && (errno == EAGAIN || errno == EINTR)) {
        return;
    }
    {
        // Also reached when the peer closed or the read failed, so a short preamble, say 2 bytes,
        // is recorded too. It is published whether or not it matches.
        std::lock_guard lock(m_mutex);
        m_observations.dataPreambles.push_back(pending.preamble);
    }
    m_changed.notify_all();
    const int socketFd = pending.socketFd;
    // Marks the entry as done: the socket now belongs to this function, and Loop erases entries
    // whose descriptor is negative.
    pending.socketFd = -1;
    if (m_session && pending.preamble.size() == 4 && m_session->AcceptsDataLink(pending.preamble)) {
        if (m_config.stallDataHandshake) {
            // Kept open but never read or answered, so the client's handshake hangs until
            // EndSession closes the socket.
            m_stalledData.push_back(socketFd);
            return;
        }
        m_session->AttachDataLink(std::make_unique<TlsEndpoint>(socketFd, Context(m_sslContext)));
        return;
    }
    close(socketFd);  // an unknown session id, or a connection that ended early
}

// Does nothing without a session or stalled sockets, so it can be called at any point on the loop
// thread. The stalled sockets go too, since they were admitted under this session's id.
void ChassisSimulator::EndSession()
{
    if (m_session) {
        m_session->CloseLinks();
        m_session.reset();
    }
    for (int socketFd : m_stalledData) {
        close(socketFd);
    }
    m_stalledData.clear();
}

void ChassisSimulator::Loop()
{
    // A client that goes away must not end the process through SIGPIPE; this thread is ours.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);

    while (true) {
        std::vector<std::function<void(ChassisSession&)>> actions;
        std::vector<std::function<void(ChassisOutbox&)>> behaviourActions;
        {
            std::lock_guard lock(m_mutex);
            // Tested before the queues are taken, so actions still waiting when a stop is seen are
            // not run by this loop.
            if (m_stopRequested) {
                break;
            }
            // The queues are emptied by swapping and run after the lock is released, so an action
            // may itself call Post or Run without deadlock; what it queues runs on the next pass.
            actions.swap(m_actions);
            behaviourActions.swap(m_behaviourActions);
        }
        // These run before the posted actions of the same pass, whichever were queued first. Order
        // holds within each queue, not between the two.
        for (auto& action : behaviourActions) {
            DiscardingOutbox discard;
            action(m_session ? m_session->Outbox() : discard);
        }
        for (auto& action : actions) {
            if (m_session) {
                action(*m_session);
            }
        }

        // One pass's findings are gathered here without the lock and merged below in a single
        // step, so a waiter sees them together.
        SimulatorObservations changes;
        bool changed = false;
        if (m_session) {
            TlsEndpoint& status = m_session->StatusLink();
            TlsEndpoint* data = m_session->DataLink();
            // Pumped before Process so that it works on what has just arrived. A false result is
            // acted on only after Process, so messages that came in just before the link ended are
            // still published.
            const bool statusAlive = status.Pump();
            // Noted before the pump, so a data link that closes during this pass is counted now
            // and not again on later passes.
            const bool dataWasOpen = data != nullptr && !data->IsClosed();
            if (data != nullptr) {
                data->Pump();
            }
            ChassisSession::Events events;
            m_session->Process(Clock::now(), events);
            status.Pump();  // send what the session queued
            if (data != nullptr) {
                data->Pump();
            }
            changes.messages = std::move(events.messages);
            changes.statusConnections = events.clientConnected ? 1 : 0;
            changes.dataLinksOpened = events.dataLinkOpened ? 1 : 0;
            changes.dataLinksEnded = dataWasOpen && data->IsClosed() ? 1 : 0;
            if (!statusAlive || status.IsClosed()) {
                changes.statusLinksEnded = 1;
                // EndSession is about to close a data link that is still open, so its end is
                // counted here; otherwise the count from above stands.
                changes.dataLinksEnded = (data != nullptr && !data->IsClosed()) ? 1 : changes.dataLinksEnded;
                EndSession();
            }
            changed = !changes.messages.empty() || changes.statusConnections != 0 || changes.dataLinksOpened != 0 ||
                      changes.dataLinksEnded != 0 || changes.statusLinksEnded != 0;
        }
        if (changed) {
            {
                std::lock_guard lock(m_mutex);
                for (std::string& message : changes.messages) {
                    m_observations.messages.push_back(std::move(message));
                }
                m_observations.statusConnections += changes.statusConnections;
                m_observations.dataLinksOpened += changes.dataLinksOpened;
                m_observations.dataLinksEnded += changes.dataLinksEnded;
                m_observations.statusLinksEnded += changes.statusLinksEnded;
            }
            m_changed.notify_all();
        }

        // The order matters: entries 0 to 2 are the eventfd and the two listeners, the pending
        // connections start at 3, and the session's sockets come last. The session's results are
        // not read; they only end the wait, and the next pass pumps the links.
        std::vector<pollfd> fds;
        fds.push_back({m_wakeFd, POLLIN, 0});
        fds.push_back({m_statusListener, POLLIN, 0});
        fds.push_back({m_dataListener, POLLIN, 0});
        const size_t pendingPolled = m_pendingData.size();
        for (const PendingDataConnection& pending : m_pendingData) {
            fds.push_back({pending.socketFd, POLLIN, 0});
        }
        // Waits at most 100 ms, or less when a paced sample is due sooner: 3 ms to the next sample
        // gives 3, and -1 for none leaves 100.
        int timeout = 100;
        if (m_session) {
            fds.push_back({m_session->StatusLink().SocketFd(), m_session->StatusLink().PollEvents(), 0});
            if (TlsEndpoint* data = m_session->DataLink(); data != nullptr && !data->IsClosed()) {
                fds.push_back({data->SocketFd(), data->PollEvents(), 0});
            }
            const int untilSample = m_session->MillisecondsUntilNextSample(Clock::now());
            if (untilSample >= 0 && untilSample < timeout) {
                timeout = untilSample;
            }
        }
        poll(fds.data(), fds.size(), timeout);
        if ((fds[0].revents & POLLIN) != 0) {
            uint64_t wakeups = 0;
            // Reading resets the eventfd to zero; otherwise every later poll would return at once.
            // Several writes may merge into one wakeup, which is enough because a pass takes the
            // whole queue.
            [[maybe_unused]] ssize_t drained = read(m_wakeFd, &wakeups, sizeof(wakeups));
        }
        if ((fds[1].revents & POLLIN) != 0) {
            AcceptStatus();
        }
        if ((fds[2].revents & POLLIN) != 0) {
            AcceptData();
        }
        // AcceptData may have added entries since the poll, and those have no slot in `fds`, so
        // only the first pendingPolled are looked at.
        for (size_t i = 0; i < pendingPolled; ++i) {
            if ((fds[3 + i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                ReadPreamble(m_pendingData[i]);
            }
        }
        // Finished entries are removed only after the loop, so that index i and slot 3 + i keep
        // meaning the same connection.
        std::erase_if(m_pendingData, [](const PendingDataConnection& p) { return p.socketFd < 0; });
    }
    // Cleanup happens on the loop thread, so the session is destroyed on the thread that used it.
    EndSession();
    for (PendingDataConnection& pending : m_pendingData) {
        close(pending.socketFd);
    }
    m_pendingData.clear();
}

}  // namespace SorvaneSim
