// Replays the system object's fuzz seed corpus (status messages and data packets interleaved)
// under the sanitizers of the test build.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "common/temp_home.h"
#include "core/system_feed_fuzz_body.h"

TEST(SystemFeedCorpus, EverySeedIsHandledWithoutFault)
{
    const char* source = std::getenv("SORVANE_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    const std::filesystem::path corpus = std::filesystem::path(source) / "tests" / "core" / "system_feed_corpus";
    SorvaneTest::TempHome home;     // the settings cache of the seeds' chassis
    SorvaneTest::LogCapture quiet;  // malformed seeds log; keep the test output clean
    size_t seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
        SCOPED_TRACE(entry.path().filename().string());
        SorvaneTest::FuzzSystemFeed(bytes.data(), bytes.size());
        ++seeds;
    }
    EXPECT_GE(seeds, 4u);
}
