#pragma once
// The one process-wide logger "SorvaneCore" that every component writes through, and the log
// levels of the public interface.

#include <cstdint>
#include <memory>

#include <spdlog/logger.h>

// Created when the library is loaded: level info, flush level off, no sink, so nothing is printed
// until a SorvaneMgr is constructed or a logger is registered.
extern spdlog::logger logger;

namespace Sorvane {

enum class SorvaneLogLevel : int32_t {
    Trace = 0,
    Debug = 1,
    Info = 2,
    Warn = 3,
    Error = 4,
    Critical = 5,
    Off = 6,
};

}  // namespace Sorvane

// Stores the level unchanged (no range test): above Off nothing is logged, below Trace everything.
void SetCoreLogLevel(Sorvane::SorvaneLogLevel level);
Sorvane::SorvaneLogLevel GetCoreLogLevel();

namespace Sorvane {

// Replaces every sink of the process-wide logger by `sink`, under a lock so that threads of the
// library that are logging never see a half-replaced sink list.
void ReplaceLoggerSinks(std::shared_ptr<spdlog::sinks::sink> sink);

}  // namespace Sorvane
