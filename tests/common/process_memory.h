#pragma once
// Resident memory of the test process, for tests that check a memory bound.

#include <fstream>
#include <string>

namespace SorvaneTest {

// A field of /proc/self/status in KiB: "VmHWM" (the peak so far) or "VmRSS"; -1 when absent.
inline long ProcessStatusKiB(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

}  // namespace SorvaneTest
