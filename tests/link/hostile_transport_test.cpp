// The links against a chassis that misbehaves in its transport: the hostile chassis program
// (tests/link/hostile_chassis) runs as a child process on a loopback address of each test's own
// (127.44.B.N, see common/own_loopback.h), and each test asserts the bound that holds whatever the peer does: how long
// Start and Stop take, that the other link keeps delivering, the disconnect reason, the command queue.
//
// The whole program runs under an OpenSSL configuration as weak as it gets (TLS 1.0, security
// level 0), loaded before anything else uses OpenSSL: what is refused here, the library refuses
// by itself.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "common/log_capture.h"
#include "common/own_loopback.h"
#include "link_test_support.h"

extern char** environ;

namespace SorvaneTest {
namespace {

using Sorvane::ChassisConnection;
using Sorvane::ChassisDisconnectReason;
using SorvaneSim::IssuedCertificate;
using SorvaneSim::ServerCertificateOptions;
using SorvaneSim::TestCertificates;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class WeakHostConfiguration : public ::testing::Environment {
public:
    void SetUp() override
    {
        path = "/tmp/sorvane-weak-openssl-" + std::to_string(getpid()) + ".cnf";
        std::ofstream(path) << "openssl_conf = weak_init\n[weak_init]\nssl_conf = weak_ssl\n"
                               "[weak_ssl]\nsystem_default = weak_default\n"
                               "[weak_default]\nMinProtocol = TLSv1\nCipherString = DEFAULT:@SECLEVEL=0\n";
        setenv("OPENSSL_CONF", path.c_str(), 1);
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    }
    void TearDown() override { std::remove(path.c_str()); }

private:
    std::string path;
};

[[maybe_unused]] ::testing::Environment* const kWeakHost =
    ::testing::AddGlobalTestEnvironment(new WeakHostConfiguration);

// The hostile chassis as a child process of the test; killed when the object goes.
class HostileChassis {
public:
    HostileChassis(const std::string& mode, const std::string& address, const IssuedCertificate& certificate)
    {
        char directory[] = "/tmp/sorvane-hostile-XXXXXX";
        if (mkdtemp(directory) == nullptr) return;
        dir = directory;
        std::ofstream(dir + "/cert.pem") << certificate.certPem;
        std::ofstream(dir + "/key.pem") << certificate.keyPem;
        const char* binaryDir = std::getenv("SORVANE_BINARY_DIR");
        if (binaryDir == nullptr) return;
        const std::string program = std::string(binaryDir) + "/tests/link/hostile_chassis";
        const std::string certPath = dir + "/cert.pem";
        const std::string keyPath = dir + "/key.pem";
        std::vector<const char*> argv = {program.c_str(),  "--address", address.c_str(), "--cert",
                                         certPath.c_str(), "--key",     keyPath.c_str(), "--mode",
                                         mode.c_str(),     nullptr};
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const int spawned =
            posix_spawn(&pid, program.c_str(), &actions, nullptr, const_cast<char* const*>(argv.data()), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        outFd = out[0];
        if (spawned != 0) {
            pid = -1;
            return;
        }
        // The child says "listening" once its ports are set up (its start under the sanitizers
        // takes a while on a loaded machine).
        std::string said;
        const Clock::time_point deadline = Clock::now() + 30s;
        while (said.find("listening\n") == std::string::npos && Clock::now() < deadline) {
            pollfd ready{outFd, POLLIN, 0};
            if (poll(&ready, 1, 100) <= 0) continue;
            char buffer[64];
            const ssize_t got = read(outFd, buffer, sizeof(buffer));
            if (got <= 0) break;  // the child ended
            said.append(buffer, static_cast<size_t>(got));
        }
        listening = said.find("listening\n") != std::string::npos;
    }
    ~HostileChassis()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (outFd >= 0) close(outFd);
        if (!dir.empty()) {
            std::remove((dir + "/cert.pem").c_str());
            std::remove((dir + "/key.pem").c_str());
            rmdir(dir.c_str());
        }
    }
    HostileChassis(const HostileChassis&) = delete;
    HostileChassis& operator=(const HostileChassis&) = delete;

    bool Listening() const { return listening; }

private:
    std::string dir;
    pid_t pid = -1;
    int outFd = -1;
    bool listening = false;
};

IssuedCertificate GoodCertificate()
{
    const TestCertificates& certificates = TestCertificates::Shared();
    return {certificates.serverCertPem, certificates.serverKeyPem};
}

bool HasRecord(const LogCapture& log, const std::string& text) { return log.Count(text) > 0; }

class HostileTransport : public ::testing::Test {
protected:
    void StartPeer(const std::string& mode, int index, const IssuedCertificate& certificate = GoodCertificate())
    {
        ASSERT_FALSE(TestCertificates::Shared().caCertPem.empty());
        // Another program may hold the address all the same: the next block is tried.
        for (int attempt = 0; attempt < 8 && !(peer && peer->Listening()); ++attempt) {
            host = OwnLoopbackAddress(44, index, attempt);
            peer = std::make_unique<HostileChassis>(mode, host, certificate);
        }
        ASSERT_TRUE(peer->Listening()) << "hostile chassis, mode " << mode;
        Sorvane::SetPinnedCaCertificate(TestCertificates::Shared().caCertPem);
        connection = std::make_unique<ChassisConnection>(host, 7755, true, &owner);
    }

    // Stop, timed.
    Clock::duration TimedStop()
    {
        const Clock::time_point before = Clock::now();
        EXPECT_TRUE(connection->Stop());
        return Clock::now() - before;
    }

    void TearDown() override
    {
        connection.reset();
        peer.reset();
    }

    std::string host;
    RecordingOwner owner;
    std::unique_ptr<HostileChassis> peer;
    std::unique_ptr<ChassisConnection> connection;
};

// ---- Opening the status link ----

struct Unanswered {
    const char* name;
    const char* mode;
    int index;
};

void PrintTo(const Unanswered& peer, std::ostream* out) { *out << peer.mode; }

class UnansweredConnect : public HostileTransport, public ::testing::WithParamInterface<Unanswered> {};

// Neither a peer that drops every SYN nor one that trickles its handshake holds Start beyond the
// link deadline, and Stop from another thread breaks the opening off at once.
TEST_P(UnansweredConnect, StartEndsAtTheDeadlineAndStopBreaksItOff)
{
    LogCapture log;
    StartPeer(GetParam().mode, GetParam().index);
    connection->SetLinkDeadline(2s);
    const Clock::time_point before = Clock::now();
    EXPECT_FALSE(connection->Start());
    EXPECT_LT(Clock::now() - before, 8s);
    EXPECT_TRUE(HasRecord(log, "no answer before the connection deadline")) << log.Text();
    EXPECT_TRUE(HasRecord(log, "Failed to establish connection"));

    // Stop from another thread while Start waits: Start returns false before Stop returns.
    connection->SetLinkDeadline(60s);
    std::atomic<bool> started{true};
    std::thread opening([&] { started = connection->Start(); });
    Clock::duration stopping{};
    const Clock::time_point giveUp = Clock::now() + 30s;
    for (bool stopped = false; !stopped && Clock::now() < giveUp;) {
        const Clock::time_point attempt = Clock::now();
        stopped = connection->Stop();  // false until Start has begun
        stopping = Clock::now() - attempt;
        if (!stopped) std::this_thread::sleep_for(1ms);
    }
    opening.join();
    EXPECT_FALSE(started);
    EXPECT_LT(stopping, 2s);
    EXPECT_TRUE(owner.Reasons().empty());  // no connection thread ever ran
}

INSTANTIATE_TEST_SUITE_P(Peer, UnansweredConnect,
                         ::testing::Values(Unanswered{"SynBlackHole", "syn-black-hole", 1},
                                           Unanswered{"TrickledHandshake", "trickled-handshake", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

std::atomic<int> g_signalsCaught{0};
void CountSignal(int) { ++g_signalsCaught; }

TEST_F(HostileTransport, SignalsWithHandlersDoNotInterruptTheHandshake)
{
    StartPeer("slow-handshake", 3);
    struct sigaction counting {};
    counting.sa_handler = CountSignal;
    counting.sa_flags = SA_RESTART;
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR2, &counting, &previous), 0);
    g_signalsCaught = 0;

    std::atomic<bool> done{false};
    bool started = false;
    std::thread opening([&] {
        started = connection->Start();
        done = true;
    });
    while (!done) {
        pthread_kill(opening.native_handle(), SIGUSR2);
        std::this_thread::sleep_for(2ms);
    }
    opening.join();
    sigaction(SIGUSR2, &previous, nullptr);
    EXPECT_TRUE(started);
    EXPECT_GT(g_signalsCaught.load(), 20);  // the handshake went on through many of them
}

// ---- A stalled link never starves the other ----

TEST_F(HostileTransport, StatusLinkStalledMidRecordLeavesTheDataLinkDelivering)
{
    StartPeer("stalled-record", 4);
    ASSERT_TRUE(connection->Start());
    // Half a record reaches the status link once the data link has sent a hundred packets; at a
    // packet per millisecond, a thousand come well after it.
    EXPECT_TRUE(owner.WaitUntil([&] { return owner.packets.size() >= 1000; }, 30s)) << owner.PacketCount();
    EXPECT_EQ(owner.MessageCount(), 0u);
    EXPECT_LT(TimedStop(), 2s);
    EXPECT_EQ(owner.Reasons(), std::vector{ChassisDisconnectReason::Normal});
}

TEST_F(HostileTransport, PeerThatStopsReadingLeavesTheDataLinkDeliveringAndTheQueueBounded)
{
    StartPeer("stop-reading", 5);
    ASSERT_TRUE(connection->Start());
    ASSERT_TRUE(owner.WaitUntil([&] { return owner.packets.size() >= 10; }, 30s));

    LogCapture log;
    // Twice what the bound and the socket buffers together hold; one string shared by all.
    const auto command = std::make_shared<const std::string>(16384, 'c');
    size_t mostQueued = 0;
    const auto started = std::chrono::steady_clock::now();
    for (size_t i = 0; i < 2 * ChassisConnection::kMaxQueuedCommands; ++i) {
        connection->QueueCmd(command);
        mostQueued = std::max(mostQueued, connection->QueuedCommandCount());
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LE(mostQueued, ChassisConnection::kMaxQueuedCommands);
    EXPECT_GT(mostQueued, ChassisConnection::kMaxQueuedCommands / 2);
    // Thousands of commands were dropped; the application's logger got a few records a second.
    EXPECT_GT(log.Count("Command of 16384 bytes dropped"), 0u);
    EXPECT_LE(log.Count("Command of 16384 bytes dropped"),
              static_cast<size_t>(Sorvane::ReportLimiter::kReportsPerSecond * (seconds + 2)))
        << "in " << seconds << " s";

    const size_t delivered = owner.PacketCount();
    EXPECT_TRUE(owner.WaitUntil([&] { return owner.packets.size() >= delivered + 500; }, 30s))
        << owner.PacketCount() - delivered;
    EXPECT_LT(TimedStop(), 2s);
    EXPECT_EQ(owner.Reasons(), std::vector{ChassisDisconnectReason::Normal});
}

// ---- TLS policy ----

TEST_F(HostileTransport, DamagedRecordEndsTheConnectionWithError)
{
    LogCapture log;
    StartPeer("corrupt-record", 6);
    ASSERT_TRUE(connection->Start());
    ASSERT_TRUE(owner.WaitUntil([&] { return !owner.reasons.empty(); }, 30s));
    EXPECT_EQ(owner.Reasons(), std::vector{ChassisDisconnectReason::Error});
    EXPECT_TRUE(HasRecord(log, "bad record mac")) << log.Text();
    EXPECT_GT(owner.PacketCount(), 0u);  // it struck while the data link ran
}

TEST_F(HostileTransport, PeerThatSpeaksOnlyTls10IsRefused)
{
    // The host's configuration would allow it: the refusal is the library's.
    SSL_CTX* hostDefault = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(hostDefault, nullptr);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(hostDefault), TLS1_VERSION);
    EXPECT_EQ(SSL_CTX_get_security_level(hostDefault), 0);
    SSL_CTX_free(hostDefault);

    LogCapture log;
    StartPeer("tls1.0-only", 7);
    EXPECT_FALSE(connection->Start());
    EXPECT_TRUE(HasRecord(log, "Failed to do SSL_connect")) << log.Text();
}

struct BadCertificate {
    const char* name;
    int index;
    ServerCertificateOptions options;
    const char* cause;  // what the record must name
};

void PrintTo(const BadCertificate& certificate, std::ostream* out) { *out << certificate.name; }

class VerificationFailure : public HostileTransport, public ::testing::WithParamInterface<BadCertificate> {};

TEST_P(VerificationFailure, NamesItsCause)
{
    const IssuedCertificate certificate = TestCertificates::Shared().IssueServerCertificate(GetParam().options);
    ASSERT_FALSE(certificate.certPem.empty());
    LogCapture log;
    StartPeer("handshake", GetParam().index, certificate);
    EXPECT_FALSE(connection->Start());
    const std::vector<std::string> errors = log.Texts(spdlog::level::err);
    const auto failure = std::find_if(errors.begin(), errors.end(), [](const std::string& text) {
        return text.find("certificate verification failed") != std::string::npos;
    });
    ASSERT_NE(failure, errors.end()) << log.Text();
    EXPECT_NE(failure->find(GetParam().cause), std::string::npos) << *failure;
    EXPECT_EQ(failure->find("pinned CA"), std::string::npos) << *failure;  // the CA is the right one
}

ServerCertificateOptions Options(long notBefore, long notAfter, int rsaBits, const char* usage)
{
    return {notBefore, notAfter, rsaBits, usage};
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, VerificationFailure,
    ::testing::Values(BadCertificate{"Expired", 10, Options(-2 * 86400, -86400, 0, "serverAuth"), "has expired"},
                      BadCertificate{"NotYetValid", 11, Options(86400, 2 * 86400, 0, "serverAuth"), "not valid yet"},
                      BadCertificate{"WeakRsa1024Key", 12, Options(-3600, 86400, 1024, "serverAuth"), "too weak"},
                      BadCertificate{"ClientOnlyUsage", 13, Options(-3600, 86400, 0, "clientAuth"),
                                     "not meant for a TLS server"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace SorvaneTest
