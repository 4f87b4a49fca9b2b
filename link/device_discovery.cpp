/*
 * Sends a two-byte UDP probe to a multicast group and to each manually listed host, then turns the
 * replies into a sorted list of device records. The constructor loads the manual list once; Scan
 * starts a thread running ScanThread, which hands each datagram to ParseDiscovery and sorts at the
 * end. The join in Wait orders that thread's writes to the list before a caller's read, so
 * GetDevices belongs after it.
 */
#include "sorvane/link/device_discovery.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <regex>

#include "sorvane/base/sorvane_logger.h"
#include "sorvane/base/thread_boundary.h"
#include "sorvane/proto/discovery.pb.h"

namespace Sorvane {

namespace {

constexpr int32_t kChassisPort = 7711;
// Probes leave from this port and replies are received on it. While another socket holds it, bind
// fails and the scan ends with no results.
constexpr uint16_t kLocalPort = 7712;
constexpr const char* kMulticastGroup = "ff15::1234";
// A char array without a terminating zero, so sizeof gives exactly the two bytes to send.
constexpr char kProbe[2] = {'H', 'i'};
// recvfrom cuts a longer datagram to this size, and the parser then sees only its beginning.
constexpr size_t kMaxDatagram = 2048;
// The receive phase ends once no reply has come for this long.
constexpr auto kQuietPeriod = std::chrono::milliseconds(501);
// Upper bound on one wait, so silence still lets the loop recheck its time limits; a scan can
// overrun a limit by about this long.
constexpr int kPollTimeoutMs = 100;
// Bound on the receive phase, so that a peer answering every few hundred milliseconds cannot keep
// WaitForDeviceDiscovery from returning.
constexpr auto kMaxReceivePhase = std::chrono::seconds(5);

}  // namespace

bool DeviceInfoStruct::operator<(const DeviceInfoStruct& other) const
{
    if (name != other.name) return name < other.name;
    return address < other.address;
}

DeviceDiscovery::DeviceDiscovery()
{
    static const std::string devicesPath = "/.local/share/SORvane/config/devices.list";
    const char* home = std::getenv("HOME");
    if (home == nullptr) return;  // no home, no manual list
    std::ifstream file(std::string(home) + devicesPath);
    if (!file) return;
    // Lines are kept unaltered and resolved only when a scan runs, so a host unknown now can still
    // be found by a later scan.
    std::string line;
    while (std::getline(file, line)) m_manualDevices.push_back(line);
}

// The join is required: the scan thread uses this object, and destroying a joinable std::thread
// terminates the process.
DeviceDiscovery::~DeviceDiscovery() { Clear(); }

void DeviceDiscovery::Scan()
{
    // Must precede the clear, since a scan still running appends to the same list. Scan therefore
    // blocks until the previous one ends.
    Wait();
    m_devices.clear();
    // An exception leaving a thread's function would terminate the process, hence the call through
    // CatchAtBoundary.
    m_scanThread =
        std::make_shared<std::thread>([this] { CatchAtBoundary("The discovery scan", [this] { ScanThread(); }); });
}

void DeviceDiscovery::Wait()
{
    if (!m_scanThread) return;
    if (m_scanThread->joinable()) m_scanThread->join();
    m_scanThread.reset();
}

void DeviceDiscovery::Clear() { Wait(); }

std::vector<DeviceInfoStruct> DeviceDiscovery::GetDevices() { return m_devices; }

std::string DeviceDiscovery::CheckAddress(const std::string& host)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps the resolver from listing each address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return {};
    std::string numeric;
    for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        char text[NI_MAXHOST];
        if (getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof(text), nullptr, 0, NI_NUMERICHOST) == 0) {
            // Overwritten on each pass, so the resolver's last convertible address wins.
            numeric = text;
        }
    }
    freeaddrinfo(found);
    return numeric;
}

int32_t DeviceDiscovery::PopulateSockaddr(int32_t port, const std::string& address, sockaddr_storage& destination,
                                          uint32_t& length)
{
    static const std::regex dottedQuad(R"(^\d+\.\d+\.\d+\.\d+$)");
    std::memset(&destination, 0, sizeof(destination));
    if (std::regex_match(address, dottedQuad)) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&destination);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof(sockaddr_in);
        return inet_pton(AF_INET, address.c_str(), &v4->sin_addr);
    }
    std::cout << "IPv6 address" << std::endl;
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&destination);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof(sockaddr_in6);
    return inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr);
}

void DeviceDiscovery::ParseDiscovery(const uint8_t* data, int32_t length, const std::string& sender)
{
    Discovery::DeviceInfo reply;
    reply.ParseFromArray(data, length);  // a partial parse still yields the fields read so far
    // The name is the one field a reply must carry; the others fall back to defaults.
    if (!reply.has_name()) {
        logger.error("Chassis ip: {} has no name, not adding to discovery list", sender);
        return;
    }
    logger.info("Device name: {}", reply.name());
    DeviceInfoStruct device;
    device.name = reply.name();
    device.address = sender;
    device.serialNumber = reply.serial_number();
    device.numChassis = reply.has_num_chassis() ? static_cast<int32_t>(reply.num_chassis()) : 1;
    device.version = reply.version();
    // system_status_val takes precedence when both status fields are present; with neither, the
    // status is 2, a warning.
    if (reply.has_system_status_val()) {
        device.status = static_cast<int32_t>(reply.system_status_val());
    } else if (reply.has_system_status()) {
        device.status = static_cast<int32_t>(reply.system_status());
    } else {
        device.status = 2;
    }
    // Adds one record per named reply without merging, so a device that answers two probes appears
    // twice.
    m_devices.push_back(std::move(device));
    if (reply.has_device_type()) {
        logger.debug("Device type: {}", static_cast<int>(reply.device_type()));
    }
}

void DeviceDiscovery::ScanThread()
{
    logger.info("Starting discovery on port: {}", kChassisPort);
    const int sock = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        logger.error("Failed to open discovery socket");
        return;
    }
    // Closed on every way out of the scan, an exception included.
    struct SocketCloser {
        int fd;
        ~SocketCloser() { close(fd); }
    } closer{sock};
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_port = htons(kLocalPort);
    local.sin6_addr = in6addr_any;
    if (bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        logger.error("Failed to bind discovery port: {}", std::strerror(errno));
        return;
    }

    sockaddr_in6 group{};
    group.sin6_family = AF_INET6;
    group.sin6_port = htons(kChassisPort);
    inet_pton(AF_INET6, kMulticastGroup, &group.sin6_addr);
    sendto(sock, kProbe, sizeof(kProbe), 0, reinterpret_cast<sockaddr*>(&group), sizeof(group));

    for (const std::string& entry : m_manualDevices) {
        logger.info("Scanning manual device: {}", entry);
        std::string address = CheckAddress(entry);
        if (address.empty()) continue;
        sockaddr_storage destination{};
        uint32_t length = 0;
        // An address that does not convert would leave the unspecified address, which reaches
        // this machine; such an entry is not probed.
        if (PopulateSockaddr(kChassisPort, address, destination, length) != 1) {
            logger.warn("Skipping manual device {}: address {} does not convert", entry, address);
            continue;
        }
        sendto(sock, kProbe, sizeof(kProbe), 0, reinterpret_cast<sockaddr*>(&destination), length);
    }

    using Clock = std::chrono::steady_clock;
    // Taken after all probes are sent, so slow name resolution uses up neither time limit.
    const auto phaseStart = Clock::now();
    auto lastEvent = phaseStart;
    int responses = 0;
    uint8_t buffer[kMaxDatagram];
    for (;;) {
        const auto now = Clock::now();
        // Measured from the latest reply: if that came 300 ms into the phase, the quiet limit
        // falls at 801 ms.
        if (now - lastEvent >= kQuietPeriod) break;
        if (now - phaseStart >= kMaxReceivePhase) {
            logger.warn("Discovery replies kept arriving for {} s; ending the scan",
                        std::chrono::duration_cast<std::chrono::seconds>(kMaxReceivePhase).count());
            break;
        }
        // poll, not select: the application may hold more descriptors than an fd_set has bits.
        pollfd readable{sock, POLLIN, 0};
        const int ready = poll(&readable, 1, kPollTimeoutMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            logger.error("Discovery wait failed: {}", std::strerror(errno));
            break;
        }
        if (ready == 0) continue;
        sockaddr_storage sender{};
        socklen_t senderLength = sizeof(sender);
        ssize_t received =
            recvfrom(sock, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&sender), &senderLength);
        // Leaves lastEvent alone, so failed receives do not prolong the scan.
        if (received < 0) continue;  // no datagram to parse
        // Starts empty so that the log and the parser get a valid string even if getnameinfo
        // fails.
        char host[NI_MAXHOST] = "";
        char port[NI_MAXSERV] = "";
        getnameinfo(reinterpret_cast<sockaddr*>(&sender), senderLength, host, sizeof(host), port, sizeof(port),
                    NI_NUMERICHOST | NI_DGRAM);
        logger.info("Received discovery response from host: {} port: {}", host, port);
        // Any datagram restarts the quiet period and counts as a response, even one ParseDiscovery
        // rejects, so the count can exceed the list's size.
        lastEvent = Clock::now();
        ParseDiscovery(buffer, static_cast<int32_t>(received), host);
        ++responses;
    }

    // Reached after a poll error too, so replies gathered before it are kept and sorted.
    std::sort(m_devices.begin(), m_devices.end());
    logger.info("Got {} responses", responses);
}

}  // namespace Sorvane
