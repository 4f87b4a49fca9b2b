#pragma once
// Replays a fuzz target's seed corpus through its body under the sanitizers of the test build.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace SorvaneTest {

// Runs `body` on every file of the corpus directory (relative to the source tree); the number
// of seeds run.
template <typename Body>
size_t ReplayCorpus(const std::string& corpusDir, Body body)
{
    const char* source = std::getenv("SORVANE_SOURCE_DIR");
    if (source == nullptr) {
        ADD_FAILURE() << "SORVANE_SOURCE_DIR is not set";
        return 0;
    }
    size_t seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(source) / corpusDir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
        SCOPED_TRACE(entry.path().filename().string());
        body(bytes.data(), bytes.size());
        ++seeds;
    }
    return seeds;
}

}  // namespace SorvaneTest
