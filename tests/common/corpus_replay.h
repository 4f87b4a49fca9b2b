#pragma once
// Replays a fuzz target's seed corpus in a normal test, so that every test build (with its
// sanitizers) runs each seed through the same body as the fuzzer's entry point.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

namespace SorvaneTest {

// Feeds every file of `corpus` (a directory relative to the source tree) to `body`; returns the
// number of seeds.
inline size_t ReplayCorpus(const std::filesystem::path& corpus, const std::function<void(const uint8_t*, size_t)>& body)
{
    const char* source = std::getenv("SORVANE_SOURCE_DIR");
    EXPECT_NE(source, nullptr);
    if (source == nullptr) return 0;
    size_t seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(source) / corpus)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
        SCOPED_TRACE(entry.path().filename().string());
        body(bytes.data(), bytes.size());
        ++seeds;
    }
    return seeds;
}

}  // namespace SorvaneTest
