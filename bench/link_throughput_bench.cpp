// Data-link throughput from the chassis simulator through TLS and the link's framing to a no-op
// ParseData, beside a bare TLS client that reads the same byte stream from the same simulator on
// the same loopback. The ratio of the two is the cost of the connection thread's framing.
//
// Exits non-zero when a delivered packet is malformed or nothing arrived.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "sim/chassis_simulator.h"
#include "sim/steady_stream_behaviour.h"
#include "sim/test_certificates.h"
#include "sorvane/base/sorvane_logger.h"
#include "sorvane/link/chassis_connection.h"
#include "sorvane/link/tls_trust.h"

namespace {

constexpr uint64_t kBytesPerIteration = 64ull << 20;
std::atomic<bool> g_malformed{false};
// Measured rates by channel count.
std::map<int, double> g_linkBytesPerSecond;
std::map<int, double> g_rawBytesPerSecond;

class CountingOwner : public Sorvane::ConnectionOwner {
public:
    void ParseMessage(const uint8_t*, int) override {}
    void ParseData(const uint8_t* packet, int length) override
    {
        const auto* header = reinterpret_cast<const Sorvane::chassisHeader*>(packet);
        if (length != static_cast<int>(12 + 4 * Sorvane::ChassisHeaderWordCount(*header))) {
            g_malformed = true;
        }
        packets.fetch_add(1, std::memory_order_relaxed);
        bytes.fetch_add(static_cast<uint64_t>(length), std::memory_order_relaxed);
    }
    void ServerDisconnected(Sorvane::ChassisDisconnectReason) override {}

    std::atomic<uint64_t> packets{0};
    std::atomic<uint64_t> bytes{0};
};

std::unique_ptr<SorvaneSim::ChassisSimulator> StartSimulator(const std::string& address, int channels)
{
    const SorvaneSim::TestCertificates& certificates = SorvaneSim::TestCertificates::Shared();
    SorvaneSim::SimulatorConfig config;
    config.address = address;
    config.serverCertPem = certificates.serverCertPem;
    config.serverKeyPem = certificates.serverKeyPem;
    config.sampleRateHz = 0;  // as fast as the data link takes them
    auto simulator = std::make_unique<SorvaneSim::ChassisSimulator>(
        config, std::make_unique<SorvaneSim::SteadyStreamBehaviour>(channels));
    if (!simulator->Start()) {
        return nullptr;
    }
    Sorvane::SetPinnedCaCertificate(certificates.caCertPem);
    return simulator;
}

void BM_LinkDataThroughput(benchmark::State& state)
{
    const int channels = static_cast<int>(state.range(0));
    auto simulator = StartSimulator("127.0.22.1", channels);
    CountingOwner owner;
    Sorvane::ChassisConnection connection("127.0.22.1", simulator ? simulator->StatusPort() : 0, true, &owner);
    if (!simulator || !connection.Start()) {
        state.SkipWithError("cannot connect to the simulator");
        return;
    }
    while (owner.packets.load() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const uint64_t startBytes = owner.bytes.load();
    const uint64_t startPackets = owner.packets.load();
    const auto start = std::chrono::steady_clock::now();
    uint64_t target = startBytes;
    for (auto _ : state) {
        target += kBytesPerIteration;
        while (owner.bytes.load(std::memory_order_relaxed) < target) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const uint64_t bytes = owner.bytes.load() - startBytes;
    const uint64_t packets = owner.packets.load() - startPackets;
    connection.Stop();
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.SetItemsProcessed(static_cast<int64_t>(packets));
    state.counters["MB/s"] = bytes / seconds / 1e6;
    state.counters["packets/s"] = packets / seconds;
    state.counters["packet_bytes"] = 12 + 4 * (3 + channels);
    g_linkBytesPerSecond[channels] = bytes / seconds;
}

int ConnectTo(const std::string& address, uint16_t port)
{
    const int socketFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &peer.sin_addr);
    if (connect(socketFd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) != 0) {
        close(socketFd);
        return -1;
    }
    return socketFd;
}

SSL* Handshake(SSL_CTX* context, int socketFd)
{
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, socketFd);
    if (SSL_connect(ssl) != 1) {
        SSL_free(ssl);
        return nullptr;
    }
    return ssl;
}

bool ReadExactly(SSL* ssl, char* target, int length)
{
    while (length > 0) {
        const int result = SSL_read(ssl, target, length);
        if (result <= 0) {
            return false;
        }
        target += result;
        length -= result;
    }
    return true;
}

// The same byte stream read by a bare TLS client: a 16 KiB read at a time, no framing.
void BM_RawTlsThroughput(benchmark::State& state)
{
    const int channels = static_cast<int>(state.range(0));
    auto simulator = StartSimulator("127.0.22.2", channels);
    if (!simulator) {
        state.SkipWithError("cannot start the simulator");
        return;
    }
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    const std::string& ca = SorvaneSim::TestCertificates::Shared().caCertPem;
    BIO* caBio = BIO_new_mem_buf(ca.data(), static_cast<int>(ca.size()));
    X509* caCert = PEM_read_bio_X509(caBio, nullptr, nullptr, nullptr);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(context), caCert);
    X509_free(caCert);
    BIO_free(caBio);

    const int statusFd = ConnectTo("127.0.22.2", simulator->StatusPort());
    SSL* status = statusFd >= 0 ? Handshake(context, statusFd) : nullptr;
    char frame[8];
    const int dataFd = status != nullptr && ReadExactly(status, frame, 8) ? ConnectTo("127.0.22.2", 7766) : -1;
    SSL* data = nullptr;
    if (dataFd >= 0 && send(dataFd, frame + 4, 4, MSG_NOSIGNAL) == 4) {
        data = Handshake(context, dataFd);
    }
    if (data == nullptr) {
        state.SkipWithError("cannot open the data link");
    } else {
        std::unique_ptr<char[]> buffer(new char[16384]);
        uint64_t bytes = 0;
        const auto start = std::chrono::steady_clock::now();
        for (auto _ : state) {
            const uint64_t target = bytes + kBytesPerIteration;
            while (bytes < target) {
                const int result = SSL_read(data, buffer.get(), 16384);
                if (result <= 0) {
                    state.SkipWithError("data link ended");
                    break;
                }
                bytes += static_cast<uint64_t>(result);
            }
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double packetBytes = 12 + 4 * (3 + channels);
        state.SetBytesProcessed(static_cast<int64_t>(bytes));
        state.counters["MB/s"] = bytes / seconds / 1e6;
        state.counters["packets/s"] = bytes / packetBytes / seconds;
        g_rawBytesPerSecond[channels] = bytes / seconds;
        SSL_shutdown(data);
        SSL_free(data);
    }
    if (status != nullptr) {
        SSL_shutdown(status);
        SSL_free(status);
    }
    for (int fd : {statusFd, dataFd}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    SSL_CTX_free(context);
}

// 4 channels: 40-byte packets; 64 channels: 280-byte packets.
BENCHMARK(BM_LinkDataThroughput)->Arg(4)->Arg(64)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawTlsThroughput)->Arg(4)->Arg(64)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    logger.set_level(spdlog::level::off);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_malformed) {
        std::fprintf(stderr, "a packet reached ParseData with a length that disagrees with its header\n");
        return 1;
    }
    if (g_linkBytesPerSecond.empty() || g_rawBytesPerSecond.empty()) {
        std::fprintf(stderr, "no data arrived\n");
        return 1;
    }
    for (const auto& [channels, linkRate] : g_linkBytesPerSecond) {
        const auto raw = g_rawBytesPerSecond.find(channels);
        if (linkRate <= 0 || raw == g_rawBytesPerSecond.end() || raw->second <= 0) {
            std::fprintf(stderr, "no data arrived with %d channels\n", channels);
            return 1;
        }
        std::printf("%d channels (%d-byte packets): link %.1f MB/s, raw TLS %.1f MB/s, ratio %.2f\n", channels,
                    12 + 4 * (3 + channels), linkRate / 1e6, raw->second / 1e6, linkRate / raw->second);
    }
    return 0;
}
