// Data-link throughput from the chassis simulator program (a child process of its own, streaming
// as fast as the link takes the packets) through TLS and the link's framing to a no-op ParseData,
// beside a bare TLS client that reads the same byte stream from the same simulator on the same
// loopback. The ratio of the two is the cost of the connection thread's framing. Both are given as
// bytes per second of wall time and per second of the reading thread's CPU time (the figure a
// loaded machine disturbs less).
//
// Beside them, the link at a chassis' own pace: 64 values per sample at 5 kHz, the packet rate of
// a chassis of the largest system, for a few seconds, as the share of one core the connection thread takes and
// the times per second it wakes (the process's voluntary context switches; the measuring thread
// sleeps throughout).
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
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "bench/bench_figures.h"
#include "bench/simulator_process.h"
#include "sorvane/base/sorvane_logger.h"
#include "sorvane/link/chassis_connection.h"
#include "sorvane/link/tls_trust.h"

namespace {

constexpr uint64_t kBytesPerIteration = 64ull << 20;
std::atomic<bool> g_malformed{false};
bool g_pacedShort = false;  // the paced stream delivered far fewer packets than it sent
// Measured rates by channel count: bytes per wall second and per CPU second of the reader.
std::map<int, double> g_linkBytesPerSecond;
std::map<int, double> g_rawBytesPerSecond;
std::map<int, double> g_linkBytesPerCpuSecond;
std::map<int, double> g_rawBytesPerCpuSecond;
// Paced: share of one core (%) and wake-ups per second of the connection thread, by channel count.
std::map<int, std::pair<double, double>> g_paced;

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
    void Woken() override {}
    void ServerDisconnected(Sorvane::ChassisDisconnectReason) override {}

    std::atomic<uint64_t> packets{0};
    std::atomic<uint64_t> bytes{0};
};

// The simulator program streaming `channels` bz values per sample, unpaced, with its own
// certificates in a temporary directory; the library trusts its CA.
class SteadyStreamSimulator {
public:
    // `rate`: samples per second; 0: as fast as the link takes them.
    SteadyStreamSimulator(const std::string& address, int channels, int rate = 0)
    {
        char pattern[] = "/tmp/sorvane-bench-link-XXXXXX";
        m_certDir = mkdtemp(pattern) != nullptr ? pattern : "";
        m_started = !m_certDir.empty() &&
                    m_process.Start(m_certDir, address,
                                    {"--channels", std::to_string(channels), "--rate", std::to_string(rate)});
        if (m_started) Sorvane::SetPinnedCaCertificate(m_process.CaPem());
    }
    ~SteadyStreamSimulator()
    {
        m_process.StopAndCpuSeconds();
        std::error_code ignored;
        if (!m_certDir.empty()) std::filesystem::remove_all(m_certDir, ignored);
    }
    bool Started() const { return m_started; }
    uint16_t StatusPort() const { return m_process.StatusPort(); }
    const std::string& CaPem() const { return m_process.CaPem(); }

private:
    std::string m_certDir;
    SimulatorProcess m_process;
    bool m_started = false;
};

// Starts the connection and waits until `packets` packets have arrived; false, with the benchmark
// skipped and the connection stopped, when that fails within 20 s.
bool ConnectAndAwaitPackets(benchmark::State& state, const SteadyStreamSimulator& simulator,
                            Sorvane::ChassisConnection& connection, const CountingOwner& owner, uint64_t packets)
{
    if (!simulator.Started() || !connection.Start()) {
        state.SkipWithError("cannot connect to the simulator");
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (owner.packets.load() < packets && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (owner.packets.load() < packets) {
        connection.Stop();
        state.SkipWithError("no data arrived");
        return false;
    }
    return true;
}

void BM_LinkDataThroughput(benchmark::State& state)
{
    const int channels = static_cast<int>(state.range(0));
    SteadyStreamSimulator simulator("127.0.22.1", channels);
    CountingOwner owner;
    Sorvane::ChassisConnection connection("127.0.22.1", simulator.StatusPort(), true, &owner);
    if (!ConnectAndAwaitPackets(state, simulator, connection, owner, 1)) {
        return;
    }
    const uint64_t startBytes = owner.bytes.load();
    const uint64_t startPackets = owner.packets.load();
    // The connection thread's CPU time: the process's, less this waiting thread's.
    const double cpuBefore = BenchFigures::ProcessCpuSeconds() - BenchFigures::ThreadCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    uint64_t target = startBytes;
    for (auto _ : state) {
        target += kBytesPerIteration;
        while (owner.bytes.load(std::memory_order_relaxed) < target) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = BenchFigures::ProcessCpuSeconds() - BenchFigures::ThreadCpuSeconds() - cpuBefore;
    const uint64_t bytes = owner.bytes.load() - startBytes;
    const uint64_t packets = owner.packets.load() - startPackets;
    connection.Stop();
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.SetItemsProcessed(static_cast<int64_t>(packets));
    state.counters["MB/s"] = bytes / seconds / 1e6;
    state.counters["packets/s"] = packets / seconds;
    state.counters["MB/cpu_s"] = bytes / cpu / 1e6;
    state.counters["packet_bytes"] = 12 + 4 * (3 + channels);
    g_linkBytesPerSecond[channels] = bytes / seconds;
    g_linkBytesPerCpuSecond[channels] = bytes / cpu;
}

long VoluntarySwitches()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
}

// A chassis' packet rate: what the connection thread costs per second.
void BM_LinkPacedCpu(benchmark::State& state)
{
    const int channels = static_cast<int>(state.range(0));
    constexpr int kRate = 5000;
    SteadyStreamSimulator simulator("127.0.22.3", channels, kRate);
    CountingOwner owner;
    Sorvane::ChassisConnection connection("127.0.22.3", simulator.StatusPort(), true, &owner);
    if (!ConnectAndAwaitPackets(state, simulator, connection, owner, 1000)) {
        return;
    }
    double cpu = 0;
    double seconds = 0;
    long wakeups = 0;
    uint64_t packets = 0;
    for (auto _ : state) {
        const uint64_t packetsBefore = owner.packets.load();
        const long switchesBefore = VoluntarySwitches();
        const double cpuBefore = BenchFigures::ProcessCpuSeconds() - BenchFigures::ThreadCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(4));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu += BenchFigures::ProcessCpuSeconds() - BenchFigures::ThreadCpuSeconds() - cpuBefore;
        wakeups += VoluntarySwitches() - switchesBefore;
        packets += owner.packets.load() - packetsBefore;
    }
    connection.Stop();
    if (packets < static_cast<uint64_t>(kRate * seconds * 0.9)) {
        std::fprintf(stderr, "paced link: %llu packets in %.1f s at %d Hz\n", static_cast<unsigned long long>(packets),
                     seconds, kRate);
        g_pacedShort = true;
    }
    state.counters["core_%"] = 100 * cpu / seconds;
    state.counters["wakeups/s"] = static_cast<double>(wakeups) / seconds;
    state.counters["packets/s"] = static_cast<double>(packets) / seconds;
    g_paced[channels] = {100 * cpu / seconds, static_cast<double>(wakeups) / seconds};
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
    SteadyStreamSimulator simulator("127.0.22.2", channels);
    if (!simulator.Started()) {
        state.SkipWithError("cannot start the simulator");
        return;
    }
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    const std::string& ca = simulator.CaPem();
    BIO* caBio = BIO_new_mem_buf(ca.data(), static_cast<int>(ca.size()));
    X509* caCert = PEM_read_bio_X509(caBio, nullptr, nullptr, nullptr);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(context), caCert);
    X509_free(caCert);
    BIO_free(caBio);

    const int statusFd = ConnectTo("127.0.22.2", simulator.StatusPort());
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
        const double cpuBefore = BenchFigures::ThreadCpuSeconds();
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
        const double cpu = BenchFigures::ThreadCpuSeconds() - cpuBefore;
        const double packetBytes = 12 + 4 * (3 + channels);
        state.SetBytesProcessed(static_cast<int64_t>(bytes));
        state.counters["MB/s"] = bytes / seconds / 1e6;
        state.counters["packets/s"] = bytes / packetBytes / seconds;
        state.counters["MB/cpu_s"] = bytes / cpu / 1e6;
        g_rawBytesPerSecond[channels] = bytes / seconds;
        g_rawBytesPerCpuSecond[channels] = bytes / cpu;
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
// 64 channels at 5 kHz: 280-byte packets.
BENCHMARK(BM_LinkPacedCpu)->Arg(64)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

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
    if (g_pacedShort) {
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
        const double linkPerCpu = g_linkBytesPerCpuSecond[channels];
        const double rawPerCpu = g_rawBytesPerCpuSecond[channels];
        std::printf("%d channels (%d-byte packets): link %.1f MB/s, raw TLS %.1f MB/s, ratio %.2f; per CPU second: "
                    "link %.1f MB, raw TLS %.1f MB, ratio %.2f\n",
                    channels, 12 + 4 * (3 + channels), linkRate / 1e6, raw->second / 1e6, linkRate / raw->second,
                    linkPerCpu / 1e6, rawPerCpu / 1e6, linkPerCpu / rawPerCpu);
    }
    for (const auto& [channels, figures] : g_paced) {
        std::printf("%d channels at 5 kHz (%d-byte packets): connection thread %.2f %% of one core, %.0f wake-ups/s\n",
                    channels, 12 + 4 * (3 + channels), figures.first, figures.second);
    }
    return 0;
}
