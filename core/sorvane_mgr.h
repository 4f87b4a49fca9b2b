#pragma once
// The library's entry object: owns the device discovery, sets up the process-wide log output and
// hands out system objects.
//
// Threads: RegisterLogger and GetSystem may be called from any thread; the discovery operations
// from one thread at a time. Nothing here calls back into the application except the logger.

#include <memory>
#include <string>
#include <vector>

#include "sorvane/base/sorvane_export.h"
#include "sorvane/core/callback_handler_logger.h"
#include "sorvane/core/sorvane_system.h"
#include "sorvane/link/device_discovery.h"

namespace Sorvane {

class SORVANE_API SorvaneMgr {
public:
    // Reads the manual device list and switches the process' log output to a colour console sink
    // (replacing a logger registered before).
    SorvaneMgr();
    // Waits for a running scan.
    ~SorvaneMgr();

    SorvaneMgr(const SorvaneMgr&) = delete;
    SorvaneMgr& operator=(const SorvaneMgr&) = delete;

    // A new, independent system object for the host name or numeric address; neither connects nor
    // logs (SorvaneSystem::Connect does). The manager keeps no reference to it: it may outlive the
    // manager.
    std::shared_ptr<SorvaneSystem> GetSystem(const std::string& host);

    // Starts a scan on its own thread and returns once a previous scan has ended. The scan ends
    // when replies stop for 0.5 s, or after 5 s of replies.
    void StartDeviceDiscovery();
    // Waits for the scan and returns its results, sorted by name and address: those of the last
    // scan, empty when none found a system or none ran.
    std::vector<DeviceInfoStruct> WaitForDeviceDiscovery();

    // From now on every log record of the process goes to `handler` instead of the console. The
    // handler must stay valid for as long as the library may log, or until it is replaced: null
    // means no application logger, and records go nowhere until the next call or the next
    // SorvaneMgr, which logs to the console again. Once it returns, the previous handler is called
    // no more.
    void RegisterLogger(CallbackHandlerLogger* handler);

private:
    std::shared_ptr<DeviceDiscovery> m_discovery;
};

}  // namespace Sorvane
