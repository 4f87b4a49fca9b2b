// Transport misbehaviour: handshakes that trickle or never start, records cut in half or damaged,
// a peer that stops reading, a peer that speaks only TLS 1.0. Every mode prints "listening" on
// standard output once its ports are set up, so that a test knows when to connect (for the black
// hole no connect could tell it). The TLS server runs over memory BIOs, so that a mode decides
// exactly which bytes reach the socket and when.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "link/hostile_chassis/hostile_chassis.h"
#include "sim/data_packet_builder.h"

namespace SorvaneTest {

namespace {

using namespace std::chrono_literals;

constexpr uint16_t kStatusPort = 7755;
constexpr uint16_t kDataPort = 7766;
const std::string kSessionId("\x11\x22\x33\x44", 4);

// Packets the data link has sent: the status-link faults wait for the first hundred, so that they
// strike while both links run.
std::atomic<int> g_packetsSent{0};

int Listen(const std::string& address, uint16_t port, int backlog)
{
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = htons(port);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (fd < 0 || inet_pton(AF_INET, address.c_str(), &socketAddress.sin_addr) != 1 ||
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&socketAddress), sizeof(socketAddress)) != 0 || listen(fd, backlog) != 0) {
        std::perror("hostile_chassis: listen");
        std::exit(1);
    }
    return fd;
}

bool SendAll(int fd, const std::string& bytes)
{
    for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t result = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (result <= 0) {
            return false;
        }
        sent += static_cast<size_t>(result);
    }
    return true;
}

std::string Frame(const std::string& payload)
{
    const auto length = static_cast<uint32_t>(payload.size());
    return std::string{static_cast<char>(length), static_cast<char>(length >> 8), static_cast<char>(length >> 16),
                       static_cast<char>(length >> 24)} +
           payload;
}

// `maxVersion` 0: any version the client offers. Security level 0, so that the weak certificates
// and old versions a test asks for are served: judging them is the client's job.
SSL_CTX* ServerContext(const HostileOptions& options, int maxVersion = 0)
{
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_security_level(context, 0);
    if (maxVersion != 0) {
        SSL_CTX_set_min_proto_version(context, maxVersion);
        SSL_CTX_set_max_proto_version(context, maxVersion);
    }
    BIO* certBio = BIO_new_mem_buf(options.certPem.data(), static_cast<int>(options.certPem.size()));
    BIO* keyBio = BIO_new_mem_buf(options.keyPem.data(), static_cast<int>(options.keyPem.size()));
    X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    const bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(context, cert) == 1 &&
                    SSL_CTX_use_PrivateKey(context, key) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(certBio);
    BIO_free(keyBio);
    if (!ok) {
        ERR_print_errors_fp(stderr);
        std::exit(1);
    }
    return context;
}

// One server-side TLS session whose records this program sends itself.
class ServerTls {
public:
    ServerTls(SSL_CTX* context, int socketFd) : m_fd(socketFd), m_ssl(SSL_new(context))
    {
        SSL_set_bio(m_ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
        SSL_set_accept_state(m_ssl);
    }
    ~ServerTls()
    {
        SSL_free(m_ssl);
        close(m_fd);
    }
    ServerTls(const ServerTls&) = delete;
    ServerTls& operator=(const ServerTls&) = delete;

    // The server's handshake bytes leave one at a time, `gap` apart (all at once when zero).
    bool Handshake(std::chrono::milliseconds gap = 0ms)
    {
        for (;;) {
            const int result = SSL_do_handshake(m_ssl);
            const std::string flight = Take();
            if (gap == 0ms) {
                if (!SendAll(m_fd, flight)) return false;
            } else {
                for (char byte : flight) {
                    if (!SendAll(m_fd, std::string(1, byte))) return false;
                    std::this_thread::sleep_for(gap);
                }
            }
            if (result == 1) return true;
            if (SSL_get_error(m_ssl, result) != SSL_ERROR_WANT_READ || !Receive()) return false;
        }
    }
    // The records that carry `plain`, not sent yet.
    std::string Seal(const std::string& plain)
    {
        SSL_write(m_ssl, plain.data(), static_cast<int>(plain.size()));
        return Take();
    }
    bool Send(const std::string& plain) { return SendAll(m_fd, Seal(plain)); }
    bool SendRaw(const std::string& bytes) { return SendAll(m_fd, bytes); }
    // Takes in and discards what the client sends until it goes.
    void DrainUntilClosed()
    {
        char buffer[16384];
        while (Receive()) {
            while (SSL_read(m_ssl, buffer, sizeof(buffer)) > 0) {}
        }
    }

private:
    bool Receive()
    {
        char buffer[16384];
        const ssize_t received = recv(m_fd, buffer, sizeof(buffer), 0);
        if (received <= 0) return false;
        BIO_write(SSL_get_rbio(m_ssl), buffer, static_cast<int>(received));
        return true;
    }
    std::string Take()
    {
        std::string bytes;
        char buffer[16384];
        int taken = 0;
        while ((taken = BIO_read(SSL_get_wbio(m_ssl), buffer, sizeof(buffer))) > 0) {
            bytes.append(buffer, static_cast<size_t>(taken));
        }
        return bytes;
    }

    int m_fd;
    SSL* m_ssl;
};

// Calls `serve` on a thread of its own for every connection the listener takes.
void AcceptForever(int listener, std::function<void(int)> serve)
{
    std::thread([listener, serve = std::move(serve)] {
        for (;;) {
            const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) std::thread(serve, fd).detach();
        }
    }).detach();
}

int Announce(const HostileOptions& options)
{
    std::puts("listening");
    std::fflush(stdout);
    std::this_thread::sleep_for(options.lifetime);
    std::fflush(nullptr);
    _exit(0);
}

// A data link that takes the session id in the clear, then streams a small packet every
// millisecond.
void ServeStreamingDataLink(SSL_CTX* context, int fd)
{
    char sessionId[4];
    if (recv(fd, sessionId, sizeof(sessionId), MSG_WAITALL) != 4) {
        close(fd);
        return;
    }
    ServerTls tls(context, fd);
    if (!tls.Handshake()) return;
    for (uint64_t timestamp = 125;; timestamp += 125) {
        SorvaneSim::DataPacketBuilder builder(3, timestamp);
        const int32_t values[] = {1, -2, 1 << 24, static_cast<int32_t>(timestamp)};
        builder.AddSensorRecord(26, 0xf, values);
        const std::vector<uint8_t>& packet = builder.Build();
        if (!tls.Send(std::string(packet.begin(), packet.end()))) return;
        ++g_packetsSent;
        std::this_thread::sleep_for(1ms);
    }
}

void WaitForDataLink()
{
    for (int i = 0; i < 3000 && g_packetsSent < 100; ++i) std::this_thread::sleep_for(10ms);
}

// Both links: a status link that completes its handshake, sends the session id and then does to
// the client what `fault` says, and a data link that streams.
int RunTwoLinks(const HostileOptions& options, std::function<void(ServerTls&)> fault)
{
    SSL_CTX* context = ServerContext(options);
    AcceptForever(Listen(options.address, kDataPort, 16), [context](int fd) { ServeStreamingDataLink(context, fd); });
    AcceptForever(Listen(options.address, kStatusPort, 16), [context, fault](int fd) {
        ServerTls tls(context, fd);
        if (tls.Handshake() && tls.Send(Frame(kSessionId))) fault(tls);
    });
    return Announce(options);
}

// The status link only: a handshake whose server bytes leave `gap` apart, then silence while the
// client's bytes are read and dropped.
int RunHandshake(const HostileOptions& options, std::chrono::milliseconds gap, int maxVersion = 0)
{
    SSL_CTX* context = ServerContext(options, maxVersion);
    AcceptForever(Listen(options.address, kStatusPort, 16), [context, gap](int fd) {
        ServerTls tls(context, fd);
        if (tls.Handshake(gap)) tls.DrainUntilClosed();
    });
    return Announce(options);
}

// A listener that never accepts, with its queue of one connection taken by a connection of its
// own: the kernel drops every further SYN, as a host that is not there.
int RunSynBlackHole(const HostileOptions& options)
{
    const int listener = Listen(options.address, kStatusPort, 0);
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = htons(kStatusPort);
    inet_pton(AF_INET, options.address.c_str(), &socketAddress.sin_addr);
    const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(filler, reinterpret_cast<sockaddr*>(&socketAddress), sizeof(socketAddress)) != 0) {
        std::perror("hostile_chassis: filling the queue");
        return 1;
    }
    (void)listener;
    return Announce(options);
}

}  // namespace

void AddTransportModes(HostileModes& modes)
{
    modes["handshake"] = {[](const HostileOptions& options) { return RunHandshake(options, 0ms); },
                          "status link: a plain handshake with the given certificate, then silence"};
    modes["slow-handshake"] = {[](const HostileOptions& options) { return RunHandshake(options, 1ms); },
                               "status link: the server's handshake bytes one per millisecond, then silence"};
    modes["trickled-handshake"] = {[](const HostileOptions& options) { return RunHandshake(options, 3000ms); },
                                   "status link: the server's handshake bytes one every 3 s"};
    modes["tls1.0-only"] = {[](const HostileOptions& options) { return RunHandshake(options, 0ms, TLS1_VERSION); },
                            "status link: a server that speaks TLS 1.0 and nothing else"};
    modes["syn-black-hole"] = {RunSynBlackHole, "status port: every SYN is dropped (a full queue, never accepted)"};
    modes["stalled-record"] = {[](const HostileOptions& options) {
                                   return RunTwoLinks(options, [](ServerTls& tls) {
                                       WaitForDataLink();
                                       const std::string record = tls.Seal(Frame("never whole"));
                                       if (tls.SendRaw(record.substr(0, record.size() / 2))) tls.DrainUntilClosed();
                                   });
                               },
                               "status link: half a TLS record, then silence, while the data link streams"};
    modes["stop-reading"] = {[](const HostileOptions& options) {
                                 return RunTwoLinks(options, [](ServerTls&) {
                                     for (;;) std::this_thread::sleep_for(1h);
                                 });
                             },
                             "status link: nothing is read after the session id, while the data link streams"};
    modes["corrupt-record"] = {[](const HostileOptions& options) {
                                   return RunTwoLinks(options, [](ServerTls& tls) {
                                       WaitForDataLink();
                                       std::string record = tls.Seal(Frame("damaged"));
                                       record[record.size() - 3] ^= 0x20;  // inside the record's MAC
                                       if (tls.SendRaw(record)) tls.DrainUntilClosed();
                                   });
                               },
                               "status link: a record with a bad MAC while the data link streams"};
}

}  // namespace SorvaneTest
