#pragma once
// A bound on the log records of one kind of fault that a peer or an application can repeat as fast
// as the connection thread runs (noise on the data link, commands to a chassis that stopped
// reading): a few records a second reach the application's logger, the others are only counted,
// and the next record that passes says how many were left out.

#include <chrono>
#include <cstdint>
#include <utility>

namespace Sorvane {

class ReportLimiter {
public:
    static constexpr int kReportsPerSecond = 4;

    // True when this occurrence is to be logged; `unreported` then holds the occurrences left
    // unlogged since the last one that was. False: counted, not to be logged. Not thread-safe.
    bool Admit(uint64_t& unreported, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now())
    {
        if (now - windowStart >= std::chrono::seconds(1)) {
            windowStart = now;
            reportsInWindow = 0;
        }
        if (reportsInWindow >= kReportsPerSecond) {
            ++unreportedCount;
            return false;
        }
        ++reportsInWindow;
        unreported = std::exchange(unreportedCount, 0);
        return true;
    }

private:
    std::chrono::steady_clock::time_point windowStart{};
    int reportsInWindow = 0;
    uint64_t unreportedCount = 0;
};

}  // namespace Sorvane
