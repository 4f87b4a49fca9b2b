#pragma once
// Finds chassis systems on the local network: a two-byte UDP probe to a fixed IPv6 multicast group
// and to each host of the user's manual device list, then every DeviceInfo reply collected until
// the replies stop for 501 ms.

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sorvane/base/sorvane_export.h"

namespace Sorvane {

// One discovered system.
struct DeviceInfoStruct {
    std::string name;
    std::string address;  // the reply's sender, numeric host text
    uint64_t serialNumber = 0;
    int32_t numChassis = 1;
    std::string version;
    int32_t status = 2;  // 0 ok, 1 starting, 2 warning, 3 error

    // By name, then by address, byte-wise.
    bool operator<(const DeviceInfoStruct& other) const;
};

class SORVANE_API DeviceDiscovery {
public:
    // Reads the manual device list "$HOME/.local/share/SORvane/config/devices.list".
    DeviceDiscovery();
    ~DeviceDiscovery();

    DeviceDiscovery(const DeviceDiscovery&) = delete;
    DeviceDiscovery& operator=(const DeviceDiscovery&) = delete;

    // Waits for a previous scan, empties the result list and starts a scan on its own thread.
    void Scan();
    // Joins a running or finished scan; returns at once without one.
    void Wait();
    // The same as Wait; the results stay.
    void Clear();
    // The sorted results of the last scan; call after Wait.
    std::vector<DeviceInfoStruct> GetDevices();

    // The numeric text of the last address a manual entry resolves to, or "".
    static std::string CheckAddress(const std::string& host);
    // Destination of a probe: IPv4 for dotted-quad text (length 16), else IPv6 (length 28).
    // Returns 1 when the text converts, 0 when it is not valid for the chosen family.
    static int32_t PopulateSockaddr(int32_t port, const std::string& address, sockaddr_storage& destination,
                                    uint32_t& length);
    // Turns one reply into a record of the result list.
    void ParseDiscovery(const uint8_t* data, int32_t length, const std::string& sender);

    const std::vector<std::string>& GetManualDevices() const { return m_manualDevices; }

private:
    void ScanThread();

    std::shared_ptr<std::thread> m_scanThread;
    std::vector<DeviceInfoStruct> m_devices;
    std::vector<std::string> m_manualDevices;
};

}  // namespace Sorvane
