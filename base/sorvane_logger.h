#pragma once
// The one process-wide logger "SorvaneCore" that every component of the library writes through.
// Internal: applications set the level through sorvane_log_level.h and receive records through
// SorvaneMgr::RegisterLogger.

#include <memory>

#include <spdlog/logger.h>

#include "sorvane/base/sorvane_log_level.h"

// Created when the library is loaded: level info, flush level off, no sink, so nothing is printed
// until a SorvaneMgr is constructed or a logger is registered.
extern spdlog::logger logger;

namespace Sorvane {

// Replaces every sink of the process-wide logger by `sink`, under a lock so that threads of the
// library that are logging never see a half-replaced sink list.
void ReplaceLoggerSinks(std::shared_ptr<spdlog::sinks::sink> sink);

}  // namespace Sorvane
