// A system object against the hostile chassis program's content modes (a process of its own, so
// that its memory is not counted as ours): floods of legal status messages, a gap bomb and
// undecodable packets. Each test asserts the bound the library keeps: resident memory, the time
// the connection thread needs, NaN samples per elapsed time, writes of the packet dump.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "common/own_loopback.h"
#include "common/process_memory.h"
#include "core/datapath_test_support.h"
#include "sim/test_certificates.h"
#include "sorvane/link/tls_trust.h"

extern char** environ;

namespace Sorvane::Test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr uint32_t kDin0 = StreamOf(133, 0);

bool Accepts(const std::string& address, uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &peer.sin_addr);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
    ::close(fd);
    return connected;
}

// A temporary directory, removed with its contents.
class TemporaryDirectory {
public:
    TemporaryDirectory()
    {
        char pattern[] = "/tmp/sorvane-hostile-XXXXXX";
        m_path = ::mkdtemp(pattern);
    }
    ~TemporaryDirectory()
    {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    const fs::path& Path() const { return m_path; }

private:
    fs::path m_path;
};

// The hostile chassis program in one mode, on a loopback address of this test program's own
// (index `index` of suite 61), until the object goes.
class HostileChassis {
public:
    HostileChassis(const std::string& mode, int index)
    {
        const SorvaneSim::TestCertificates& certificates = SorvaneSim::TestCertificates::Shared();
        SetPinnedCaCertificate(certificates.caCertPem);
        std::ofstream(m_dir.Path() / "cert.pem") << certificates.serverCertPem;
        std::ofstream(m_dir.Path() / "key.pem") << certificates.serverKeyPem;
        for (int attempt = 0; attempt < 8 && !m_ready; ++attempt) {
            const std::string candidate = SorvaneTest::OwnLoopbackAddress(61, index, attempt);
            if (Accepts(candidate, 7755)) continue;  // another program's chassis
            Spawn(candidate, mode);
            // Until its status port accepts, or it died (it could not listen there).
            const auto deadline = Clock::now() + 30s;
            while (!Accepts(candidate, 7755) && Clock::now() < deadline && ::waitpid(m_pid, nullptr, WNOHANG) == 0) {
                std::this_thread::sleep_for(10ms);
            }
            m_ready = ::waitpid(m_pid, nullptr, WNOHANG) == 0 && Accepts(candidate, 7755);
            if (m_ready) {
                address = candidate;
            } else {
                Stop();
            }
        }
    }
    ~HostileChassis() { Stop(); }
    bool Ready() const { return m_ready; }

    std::string address;

private:
    void Spawn(const std::string& at, const std::string& mode)
    {
        const std::string program = SORVANE_HOSTILE_CHASSIS;
        const std::string cert = (m_dir.Path() / "cert.pem").string();
        const std::string key = (m_dir.Path() / "key.pem").string();
        const char* argv[] = {program.c_str(), "--address", at.c_str(),   "--cert",    cert.c_str(), "--key",
                              key.c_str(),     "--mode",    mode.c_str(), "--seconds", "120",        nullptr};
        if (::posix_spawn(&m_pid, program.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            m_pid = -1;
        }
    }
    void Stop()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
    }

    TemporaryDirectory m_dir;
    pid_t m_pid = -1;
    bool m_ready = false;
};

// Counts what the application is told, for waiting on it.
class Application : public CallbackHandler {
public:
    void callbackChannelConfigChanged() override { Bump(channelConfigs); }
    void callbackDataReady(const SampleBlock& block) override
    {
        for (const ChannelSamples& row : block.channels) {
            if (row.streamId != kDin0) continue;
            for (double value : row.samples) ++(std::isnan(value) ? nan : values);
        }
        Bump(blocks);
    }
    void callbackChassisDisconnected(ChassisDisconnectReason) override { Bump(disconnects); }

    bool WaitFor(const std::atomic<long>& counter, long count, std::chrono::seconds timeout)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return counter.load() >= count; });
    }

    std::atomic<long> channelConfigs{0};
    std::atomic<long> blocks{0};
    std::atomic<long> nan{0};
    std::atomic<long> values{0};
    std::atomic<long> disconnects{0};

private:
    void Bump(std::atomic<long>& counter)
    {
        std::lock_guard lock(m_mutex);
        ++counter;
        m_changed.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

class HostileContentTest : public ::testing::Test {
protected:
    // Connects a system object to the hostile chassis in `mode` (address `index` of this suite).
    void Start(const std::string& mode, int index)
    {
        chassis = std::make_unique<HostileChassis>(mode, index);
        ASSERT_TRUE(chassis->Ready()) << "the hostile chassis did not come up in mode " << mode;
        system = std::make_unique<SorvaneSystemImpl>(chassis->address);
        system->RegisterCallbacks(&application);
        ASSERT_TRUE(system->Connect());
    }
    // Disconnect must return within a few seconds even on two loaded cores under the sanitizers.
    void DisconnectPromptly()
    {
        const auto start = Clock::now();
        system->Disconnect();
        EXPECT_LT(Clock::now() - start, 5s) << "Disconnect waited on the connection thread";
    }
    void TearDown() override
    {
        if (system) {
            system->Disconnect();
            system->RegisterCallbacks(nullptr);
        }
    }

    TemporaryHome home;
    Application application;
    std::unique_ptr<HostileChassis> chassis;
    std::unique_ptr<SorvaneSystemImpl> system;
};

TEST_F(HostileContentTest, StatusFloodsCostBoundedMemoryAndTime)
{
    struct Case {
        const char* mode;
        int index;
    };
    // The empty-chassis flood once took 1.95 GB; the removed-sensor flood 8.4 M log records and 42 s.
    const Case cases[] = {{"empty-chassis-flood", 1}, {"removed-sensor-flood", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const long before = SorvaneTest::ProcessStatusKiB("VmHWM");
        const auto start = Clock::now();
        ASSERT_NO_FATAL_FAILURE(Start(c.mode, c.index));
        // The valid system's channels stream once both floods around it have been handled.
        EXPECT_TRUE(application.WaitFor(application.blocks, 5, 60s));
        EXPECT_LT(Clock::now() - start, 30s);
        DisconnectPromptly();
        // Freed memory stays resident for a while under AddressSanitizer: the margin is wide, and
        // still far below what one flood made of the model.
        EXPECT_LT(SorvaneTest::ProcessStatusKiB("VmHWM") - before, 600L * 1024) << "KiB of resident memory grew";
        system->RegisterCallbacks(nullptr);
        system.reset();
        chassis.reset();
        application.blocks = 0;
    }
}

TEST_F(HostileContentTest, GapBombFillsNoMoreNaNThanTheClockAllows)
{
    const auto start = Clock::now();
    ASSERT_NO_FATAL_FAILURE(Start("gap-bomb", 3));
    // Every packet jumps beyond the longest gap that is filled; each once filled 5 s of NaN.
    EXPECT_TRUE(application.WaitFor(application.values, 300, 60s)) << application.values << " values";
    DisconnectPromptly();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // At 1000 Hz: the time that passed, one longest gap (5 s) and a little more.
    const double allowed = elapsed * 1000.0 + 5000.0 + 100.0;
    EXPECT_LE(static_cast<double>(application.nan), allowed) << application.values << " values in " << elapsed << " s";
}

TEST_F(HostileContentTest, UndecodablePacketsNeitherBlockNorFloodTheDump)
{
    struct Case {
        const char* name;
        int index;
        bool fifo;
    };
    const Case cases[] = {{"a FIFO at the dump path", 4, true}, {"a regular dump file", 5, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dump = home.Path() / (std::string(c.fifo ? "fifo" : "file") + "-errorpacket.bin");
        int reader = -1;
        if (c.fifo) {
            ASSERT_EQ(::mkfifo(dump.c_str(), 0600), 0);
            reader = ::open(dump.c_str(), O_RDONLY | O_NONBLOCK);  // so that an open for writing succeeds
        }
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(::inotify_add_watch(watch, home.Path().c_str(), IN_CLOSE_WRITE), 0);

        const auto start = Clock::now();
        chassis = std::make_unique<HostileChassis>("random-stream-types", c.index);
        ASSERT_TRUE(chassis->Ready());
        system = std::make_unique<SorvaneSystemImpl>(chassis->address);
        Access::SetErrorPacketPath(*system, dump.string());
        system->RegisterCallbacks(&application);
        ASSERT_TRUE(system->Connect());
        // The packets carry din values before their random records: the stream keeps flowing.
        EXPECT_TRUE(application.WaitFor(application.values, 3000, 30s)) << application.values << " values";
        auto disconnected = std::async(std::launch::async, [&] { DisconnectPromptly(); });
        if (disconnected.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "Disconnect blocked: the connection thread is stuck writing the dump";
            char drain[4096];
            while (disconnected.wait_for(10ms) != std::future_status::ready) {
                if (reader >= 0) (void)!::read(reader, drain, sizeof drain);
            }
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

        long writes = 0;
        alignas(inotify_event) char events[64 * 1024];
        for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
            for (char* at = events; at < events + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                if (event->len > 0 && dump.filename() == event->name) ++writes;
                at += sizeof(inotify_event) + event->len;
            }
        }
        ::close(watch);
        if (c.fifo) {
            char byte = 0;
            EXPECT_LE(::read(reader, &byte, 1), 0) << "a packet was written into the FIFO";
            ::close(reader);
        } else {
            EXPECT_GE(writes, 1);
            EXPECT_LE(writes, static_cast<long>(DataParser::kFailureReportsPerSecond * (elapsed + 1.0)))
                << "rewrites in " << elapsed << " s";
        }
        system->RegisterCallbacks(nullptr);
        system.reset();
        chassis.reset();
        application.values = 0;
    }
}

}  // namespace
}  // namespace Sorvane::Test
