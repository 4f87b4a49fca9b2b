// Device discovery inside a private network namespace (a veth pair and loopback of its own), so
// that no probe ever leaves this machine: a responder answers as a chassis on port 7711.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "common/log_capture.h"
#include "common/temp_home.h"
#include "sorvane/link/device_discovery.h"
#include "sorvane/proto/discovery.pb.h"

namespace Sorvane {
namespace {

using namespace std::chrono_literals;
using Discovery::DeviceInfo;

// Answers every "Hi" on port 7711 (multicast group ff15::1234 joined on v0, and unicast on any
// address) with each configured reply in turn, after an optional delay per reply.
class Responder {
public:
    struct Reply {
        std::string payload;
        std::chrono::milliseconds delay{0};
    };

    explicit Responder(std::vector<Reply> replies) : m_replies(std::move(replies))
    {
        m_socket = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int off = 0;
        setsockopt(m_socket, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));  // IPv4 probes too
        sockaddr_in6 local{};
        local.sin6_family = AF_INET6;
        local.sin6_port = htons(7711);
        local.sin6_addr = in6addr_any;
        m_ready = bind(m_socket, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0;
        ipv6_mreq group{};
        inet_pton(AF_INET6, "ff15::1234", &group.ipv6mr_multiaddr);
        group.ipv6mr_interface = if_nametoindex("v0");
        m_ready = m_ready && setsockopt(m_socket, IPPROTO_IPV6, IPV6_JOIN_GROUP, &group, sizeof(group)) == 0;
        m_thread = std::thread([this] { Run(); });
    }
    ~Responder()
    {
        m_stop = true;
        m_thread.join();
        close(m_socket);
    }

    bool Ready() const { return m_ready; }
    int Probes() const { return m_probes; }

private:
    void Run()
    {
        while (!m_stop) {
            pollfd readable{m_socket, POLLIN, 0};
            if (poll(&readable, 1, 20) <= 0) continue;
            char probe[16];
            sockaddr_storage sender{};
            socklen_t senderLength = sizeof(sender);
            const ssize_t length =
                recvfrom(m_socket, probe, sizeof(probe), 0, reinterpret_cast<sockaddr*>(&sender), &senderLength);
            if (length != 2 || std::string(probe, 2) != "Hi") continue;
            ++m_probes;
            for (const Reply& reply : m_replies) {
                std::this_thread::sleep_for(reply.delay);
                sendto(m_socket, reply.payload.data(), reply.payload.size(), 0, reinterpret_cast<sockaddr*>(&sender),
                       senderLength);
            }
        }
    }

    std::vector<Reply> m_replies;
    int m_socket = -1;
    bool m_ready = false;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_probes{0};
    std::thread m_thread;
};

// True once `device` holds a link-local address that is no longer tentative. The kernel gives a
// veth its link-local address only when the carrier comes up, which the link watcher reports up to
// a second after "ip link set up" on a busy machine; until then a multicast probe has no route and
// the replies would come from no link-local address.
bool HasUsableLinkLocalAddress(const std::string& device)
{
    const std::string command = "ip -6 -o addr show dev " + device + " scope link 2>/dev/null";
    FILE* listing = popen(command.c_str(), "r");
    if (listing == nullptr) return false;
    std::string text;
    char chunk[512];
    for (size_t read; (read = fread(chunk, 1, sizeof(chunk), listing)) > 0;) text.append(chunk, read);
    pclose(listing);
    return text.find("inet6 fe80::") != std::string::npos && text.find("tentative") == std::string::npos;
}

std::string Info(const std::string& name, std::function<void(DeviceInfo&)> fill = nullptr)
{
    DeviceInfo info;
    info.set_name(name);
    if (fill) fill(info);
    return info.SerializeAsString();
}

class DeviceDiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
        // This thread, and the threads it starts, move into a network namespace of their own.
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "unshare: " << std::strerror(errno);
        ASSERT_EQ(std::system("sysctl -qw net.ipv6.conf.all.accept_dad=0 && "
                              "sysctl -qw net.ipv6.conf.default.accept_dad=0 && "
                              "ip link set lo up && ip link add v0 type veth peer name v1 && "
                              "ip link set v0 up && ip link set v1 up"),
                  0);
        // Scanning before both ends can carry link-local traffic loses the multicast replies.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!HasUsableLinkLocalAddress("v0") || !HasUsableLinkLocalAddress("v1")) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the veth pair got no usable link-local address";
            std::this_thread::sleep_for(10ms);
        }
        m_home.emplace();
    }

    void WriteDeviceList(const std::string& text)
    {
        const auto directory = m_home->Path() / ".local/share/SORvane/config";
        std::filesystem::create_directories(directory);
        std::ofstream(directory / "devices.list", std::ios::binary) << text;
    }

    std::vector<DeviceInfoStruct> ScanOnce(DeviceDiscovery& discovery)
    {
        discovery.Scan();
        discovery.Wait();
        return discovery.GetDevices();
    }

    std::optional<SorvaneTest::TempHome> m_home;
};

TEST_F(DeviceDiscoveryTest, NoAnswerGivesAnEmptyList)
{
    DeviceDiscovery discovery;
    SorvaneTest::LogCapture capture;
    EXPECT_TRUE(ScanOnce(discovery).empty());
    const auto texts = capture.Texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), "Starting discovery on port: 7711");
    EXPECT_EQ(texts.back(), "Got 0 responses");
}

TEST_F(DeviceDiscoveryTest, RepliesAreSortedByNameThenAddress)
{
    WriteDeviceList("::1\n");
    Responder responder({{Info("B")}, {Info("A")}});
    ASSERT_TRUE(responder.Ready());
    DeviceDiscovery discovery;
    SorvaneTest::LogCapture capture;
    const auto devices = ScanOnce(discovery);
    // Each system answers the multicast probe from its link-local address and the manual probe
    // from ::1; nothing is merged.
    ASSERT_EQ(devices.size(), 4u);
    EXPECT_EQ(devices[0].name, "A");
    EXPECT_EQ(devices[0].address, "::1");
    EXPECT_EQ(devices[1].name, "A");
    EXPECT_EQ(devices[1].address.rfind("fe80::", 0), 0u) << devices[1].address;
    EXPECT_EQ(devices[2].name, "B");
    EXPECT_EQ(devices[2].address, "::1");
    EXPECT_EQ(devices[3].name, "B");
    EXPECT_EQ(capture.Texts().back(), "Got 4 responses");
    EXPECT_EQ(responder.Probes(), 2);
}

// An application may hold more descriptors than an fd_set has bits: the scan's socket then gets a
// number above 1024, and the scan still waits for and reads the replies on it.
TEST_F(DeviceDiscoveryTest, ScanWorksWithMoreThan1024DescriptorsOpen)
{
    constexpr rlim_t kDescriptors = 1100;
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit previous = limit;
    if (limit.rlim_cur < kDescriptors + 64) {
        limit.rlim_cur = kDescriptors + 64;
        limit.rlim_max = std::max(limit.rlim_max, limit.rlim_cur);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0) << std::strerror(errno);
    }
    Responder responder({{Info("past the fd_set")}});
    ASSERT_TRUE(responder.Ready());
    std::vector<int> held;
    for (rlim_t n = 0; n < kDescriptors; ++n) {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        held.push_back(fd);
    }
    ASSERT_GT(held.back(), 1024);
    DeviceDiscovery discovery;
    const auto devices = ScanOnce(discovery);
    for (int fd : held) close(fd);
    setrlimit(RLIMIT_NOFILE, &previous);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, "past the fd_set");
}

TEST_F(DeviceDiscoveryTest, RepliesKeepTheScanOpenUntilTheyStop)
{
    // Each reply comes 250 ms after the previous one: every one restarts the 501 ms window, which
    // alone would have closed before the third. Half the window apart, a reply late by a loaded
    // machine's scheduling still comes within it.
    Responder responder({{Info("first"), 250ms}, {Info("second"), 250ms}, {Info("third"), 250ms}});
    ASSERT_TRUE(responder.Ready());
    DeviceDiscovery discovery;
    const auto devices = ScanOnce(discovery);
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0].name, "first");
    EXPECT_EQ(devices[2].name, "third");
}

TEST_F(DeviceDiscoveryTest, FieldsAndTheirDefaults)
{
    Responder responder({
        {Info("bare")},
        {Info("full",
              [](DeviceInfo& info) {
                  info.set_serial_number(0xFEDCBA9876543210ull);
                  info.set_num_chassis(3);
                  info.set_version("4.5.6");
                  info.set_system_status(DeviceInfo::SYSTEM_STATUS_ERROR);
                  info.set_system_status_val(0);
                  info.set_device_type(DeviceInfo::DEVICE_TYPE_SORVANE);
              })},
        {Info("old", [](DeviceInfo& info) { info.set_system_status(DeviceInfo::SYSTEM_STATUS_STARTING); })},
        {Info("zero", [](DeviceInfo& info) { info.set_num_chassis(0); })},
    });
    ASSERT_TRUE(responder.Ready());
    DeviceDiscovery discovery;
    const auto devices = ScanOnce(discovery);
    ASSERT_EQ(devices.size(), 4u);
    const DeviceInfoStruct& bare = devices[0];
    EXPECT_EQ(bare.name, "bare");
    EXPECT_EQ(bare.serialNumber, 0u);
    EXPECT_EQ(bare.numChassis, 1);
    EXPECT_EQ(bare.version, "");
    EXPECT_EQ(bare.status, 2);
    const DeviceInfoStruct& full = devices[1];
    EXPECT_EQ(full.serialNumber, 0xFEDCBA9876543210ull);
    EXPECT_EQ(full.numChassis, 3);
    EXPECT_EQ(full.version, "4.5.6");
    EXPECT_EQ(full.status, 0) << "system_status_val wins over system_status";
    EXPECT_EQ(devices[2].status, 1);
    EXPECT_EQ(devices[3].numChassis, 0);
}

TEST_F(DeviceDiscoveryTest, RepliesWithoutNameAreCountedButNotListed)
{
    DeviceInfo nameless;
    nameless.set_version("1.0");
    std::string truncated = Info("cut", [](DeviceInfo& info) { info.set_version(std::string(3000, 'v')); });
    Responder responder({{""}, {nameless.SerializeAsString()}, {"\xff\xff\xff"}, {truncated}});
    ASSERT_TRUE(responder.Ready());
    DeviceDiscovery discovery;
    SorvaneTest::LogCapture capture;
    const auto devices = ScanOnce(discovery);
    // Only the first 2048 bytes of the long reply are read: its name comes first and survives.
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, "cut");
    int nameless_errors = 0;
    for (const auto& text : capture.Texts(spdlog::level::err)) {
        nameless_errors += text.find("has no name, not adding to discovery list") != std::string::npos;
    }
    EXPECT_EQ(nameless_errors, 3);
    EXPECT_EQ(capture.Texts().back(), "Got 4 responses");
}

TEST_F(DeviceDiscoveryTest, ManualHostsAreProbedByFamily)
{
    // An IPv4 entry, an IPv6 entry, an empty line, an entry with a carriage return, a name that
    // does not resolve, and a scoped address whose text does not convert back.
    WriteDeviceList("127.0.0.1\n::1\n\nlocalhost-nope\r\nno-such-host.invalid\nfe80::1%lo");
    Responder responder({{Info("sys")}});
    ASSERT_TRUE(responder.Ready());
    DeviceDiscovery discovery;
    ASSERT_EQ(discovery.GetManualDevices(), (std::vector<std::string>{"127.0.0.1", "::1", "", "localhost-nope\r",
                                                                      "no-such-host.invalid", "fe80::1%lo"}));

    fflush(stdout);
    char path[] = "/tmp/sorvane-stdout-XXXXXX";
    const int capture = mkstemp(path);
    const int savedStdout = dup(STDOUT_FILENO);
    dup2(capture, STDOUT_FILENO);
    SorvaneTest::LogCapture log;
    const auto devices = ScanOnce(discovery);
    fflush(stdout);
    dup2(savedStdout, STDOUT_FILENO);
    close(savedStdout);
    close(capture);
    std::stringstream printed;
    printed << std::ifstream(path).rdbuf();
    unlink(path);

    // Multicast, 127.0.0.1 and ::1 reach the responder; the unconvertible entry is not probed at
    // the unspecified address.
    EXPECT_EQ(responder.Probes(), 3);
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0].address, "::1");
    EXPECT_EQ(devices[1].address, "::ffff:127.0.0.1");
    EXPECT_EQ(printed.str(), "IPv6 address\nIPv6 address\n");
    int scanned = 0, skipped = 0;
    for (const auto& text : log.Texts()) {
        scanned += text.rfind("Scanning manual device: ", 0) == 0;
        skipped += text == "Skipping manual device fe80::1%lo: address fe80::1%lo does not convert";
    }
    EXPECT_EQ(scanned, 6);
    EXPECT_EQ(skipped, 1);
}

TEST_F(DeviceDiscoveryTest, BusyPortEndsTheScanWithAnError)
{
    const int blocker = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_port = htons(7712);
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&local), sizeof(local)), 0);
    DeviceDiscovery discovery;
    SorvaneTest::LogCapture capture;
    EXPECT_TRUE(ScanOnce(discovery).empty());
    close(blocker);
    const auto errors = capture.Texts(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Failed to bind discovery port: Address already in use");
}

TEST_F(DeviceDiscoveryTest, WaitWithoutScanAndClearKeepResults)
{
    Responder responder({{Info("kept")}});
    ASSERT_TRUE(responder.Ready());
    DeviceDiscovery discovery;
    discovery.Wait();
    EXPECT_TRUE(discovery.GetDevices().empty());
    discovery.Scan();
    discovery.Clear();
    ASSERT_EQ(discovery.GetDevices().size(), 1u);
    discovery.Wait();
    EXPECT_EQ(discovery.GetDevices()[0].name, "kept");
    // A second scan starts from an empty list.
    EXPECT_EQ(ScanOnce(discovery).size(), 1u);
}

TEST(DeviceList, MissingHomeOrFileGivesNoManualHosts)
{
    const char* previous = std::getenv("HOME");
    const std::string saved = previous ? previous : "";
    unsetenv("HOME");
    EXPECT_TRUE(DeviceDiscovery().GetManualDevices().empty());
    setenv("HOME", "/nonexistent-sorvane-home", 1);
    EXPECT_TRUE(DeviceDiscovery().GetManualDevices().empty());
    if (previous)
        setenv("HOME", saved.c_str(), 1);
    else
        unsetenv("HOME");
}

TEST(DeviceList, OrderIsByNameThenAddressBytewise)
{
    auto device = [](std::string name, std::string address) {
        DeviceInfoStruct made;
        made.name = std::move(name);
        made.address = std::move(address);
        return made;
    };
    const auto a = device("A", "10.0.0.2"), a2 = device("A", "10.0.0.10"), ab = device("AB", "1"), b = device("B", "0");
    EXPECT_TRUE(a2 < a);  // byte-wise, not numeric: "10.0.0.1..." before "10.0.0.2"
    EXPECT_TRUE(a < ab);
    EXPECT_TRUE(ab < b);
    EXPECT_FALSE(a < a);
}

}  // namespace
}  // namespace Sorvane
