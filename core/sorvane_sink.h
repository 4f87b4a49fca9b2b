#pragma once
// The logging sink that forwards each record to the application's CallbackHandlerLogger.

#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>

#include <spdlog/common.h>
#include <spdlog/sinks/base_sink.h>

#include "sorvane/core/callback_handler_logger.h"

// The base class calls the hooks with the sink's mutex held, so the handler sees one call at a
// time whatever thread logged. An exception the handler throws cannot be logged through the
// logger it came from: it becomes a logging error naming the callback, which the logger reports on
// standard error (at most once a second) instead of letting it reach the code that logged.
template <typename Mutex>
class sorvane_sink : public spdlog::sinks::base_sink<Mutex> {
public:
    explicit sorvane_sink(Sorvane::CallbackHandlerLogger* handler) : m_handler(handler) {}

protected:
    void sink_it_(const spdlog::details::log_msg& record) override
    {
        spdlog::memory_buf_t formatted;
        this->formatter_->format(record, formatted);
        // Only the formatter's own line ending goes; a line break inside the message stays.
        std::string message(formatted.data(), formatted.size() > 0 ? formatted.size() - 1 : 0);
        std::string loggerName(record.logger_name.data(), record.logger_name.size());
        const int64_t timeNs =
            std::chrono::duration_cast<std::chrono::nanoseconds>(record.time.time_since_epoch()).count();
        try {
            m_handler->callbackLog(timeNs, static_cast<int>(record.level), loggerName, message);
        } catch (...) {
            throw spdlog::spdlog_ex(Describe("callbackLog"));
        }
    }

    void flush_() override
    {
        try {
            m_handler->callbackFlush();
        } catch (...) {
            throw spdlog::spdlog_ex(Describe("callbackFlush"));
        }
    }

private:
    // Call only inside a catch block.
    static std::string Describe(const char* callback)
    {
        try {
            throw;
        } catch (const std::exception& error) {
            return std::string("the application's ") + callback + " threw: " + error.what();
        } catch (...) {
            return std::string("the application's ") + callback + " threw an exception of unknown type";
        }
    }

    Sorvane::CallbackHandlerLogger* m_handler;  // not owned
};

using sorvane_sink_mt = sorvane_sink<std::mutex>;
