/*
 * Connects the entry object to its parts: scans go to the discovery object, each request builds a
 * new system, and log output changes by replacing the process-wide logger's sinks, so the latest
 * constructor or RegisterLogger call decides for all managers.
 */
#include "sorvane/core/sorvane_mgr.h"

#include <spdlog/sinks/ansicolor_sink.h>

#include "sorvane/base/sorvane_logger.h"
#include "sorvane/core/sorvane_sink.h"
#include "sorvane/core/sorvane_system_impl.h"

namespace Sorvane {

SorvaneMgr::SorvaneMgr() : m_discovery(std::make_shared<DeviceDiscovery>())
{
    // Colours only when standard output is a colour-capable terminal.
    auto console = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(spdlog::color_mode::automatic);
    console->set_pattern("[%Y-%m-%d %H:%M:%S.%e|%^%l%$|%n] %v");
    ReplaceLoggerSinks(std::move(console));
}

SorvaneMgr::~SorvaneMgr() = default;

std::shared_ptr<SorvaneSystem> SorvaneMgr::GetSystem(const std::string& host)
{
    return std::make_shared<SorvaneSystemImpl>(host);
}

void SorvaneMgr::StartDeviceDiscovery() { m_discovery->Scan(); }

std::vector<DeviceInfoStruct> SorvaneMgr::WaitForDeviceDiscovery()
{
    m_discovery->Wait();
    return m_discovery->GetDevices();
}

void SorvaneMgr::RegisterLogger(CallbackHandlerLogger* handler)
{
    if (handler == nullptr) {
        ReplaceLoggerSinks(nullptr);
        return;
    }
    auto forwarding = std::make_shared<sorvane_sink_mt>(handler);
    // Message text only, since callbackLog gets time, level and logger name as separate arguments;
    // the sink cuts off the line ending the formatter still appends.
    forwarding->set_pattern("%v");
    ReplaceLoggerSinks(std::move(forwarding));
}

}  // namespace Sorvane
