#pragma once
// Captures the records of the process-wide logger for the life of the object, so a test can check
// exactly which records an operation wrote.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "sorvane/base/sorvane_logger.h"

namespace SorvaneTest {

struct LogRecord {
    spdlog::level::level_enum level;
    std::string text;
};

class LogCapture {
public:
    LogCapture() : m_sink(std::make_shared<Sink>()), m_previousLevel(logger.level())
    {
        Sorvane::ReplaceLoggerSinks(m_sink);
        logger.set_level(spdlog::level::trace);
    }
    ~LogCapture()
    {
        logger.set_level(m_previousLevel);
        Sorvane::ReplaceLoggerSinks(nullptr);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> Records() const
    {
        std::lock_guard lock(m_sink->records_mutex);
        return m_sink->records;
    }
    // Texts of the records at `level` or above.
    std::vector<std::string> Texts(spdlog::level::level_enum level = spdlog::level::info) const
    {
        std::vector<std::string> texts;
        for (const LogRecord& record : Records()) {
            if (record.level >= level) texts.push_back(record.text);
        }
        return texts;
    }
    // The texts of the records at `level` or above, one line each.
    std::string Text(spdlog::level::level_enum level = spdlog::level::debug) const
    {
        std::string text;
        for (const std::string& line : Texts(level)) text += line + "\n";
        return text;
    }
    // Number of records whose text contains `fragment`.
    size_t Count(const std::string& fragment) const
    {
        size_t count = 0;
        for (const LogRecord& record : Records()) count += record.text.find(fragment) != std::string::npos ? 1 : 0;
        return count;
    }
    void Clear()
    {
        std::lock_guard lock(m_sink->records_mutex);
        m_sink->records.clear();
    }

private:
    struct Sink : spdlog::sinks::base_sink<std::mutex> {
        mutable std::mutex records_mutex;
        std::vector<LogRecord> records;

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override
        {
            std::lock_guard lock(records_mutex);
            records.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
        }
        void flush_() override {}
    };

    std::shared_ptr<Sink> m_sink;
    spdlog::level::level_enum m_previousLevel;
};

}  // namespace SorvaneTest
