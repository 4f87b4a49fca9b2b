#include "sorvane/base/sorvane_logger.h"

#include <mutex>
#include <vector>

#include <spdlog/sinks/dist_sink.h>

namespace {

// The logger holds exactly one sink, a distributing sink whose own mutex guards its list: replacing
// the application-visible sinks then never races with a record being written on another thread.
std::shared_ptr<spdlog::sinks::dist_sink_mt> RootSink()
{
    static auto root = std::make_shared<spdlog::sinks::dist_sink_mt>();
    return root;
}

spdlog::logger MakeLogger()
{
    spdlog::logger made("SorvaneCore", RootSink());
    made.set_level(spdlog::level::info);
    made.flush_on(spdlog::level::off);
    return made;
}

}  // namespace

spdlog::logger logger = MakeLogger();

void SetCoreLogLevel(Sorvane::SorvaneLogLevel level)
{
    logger.set_level(static_cast<spdlog::level::level_enum>(level));
}

Sorvane::SorvaneLogLevel GetCoreLogLevel() { return static_cast<Sorvane::SorvaneLogLevel>(logger.level()); }

namespace Sorvane {

void ReplaceLoggerSinks(std::shared_ptr<spdlog::sinks::sink> sink)
{
    std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
    if (sink) sinks.push_back(std::move(sink));
    RootSink()->set_sinks(std::move(sinks));
}

}  // namespace Sorvane
