// Replays the decoder's fuzz seed corpus under the sanitizers of the test build.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "link/data_parser_fuzz_body.h"

TEST(DataParserCorpus, EverySeedDecodesWithoutFault)
{
    const char* source = std::getenv("SORVANE_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    const std::filesystem::path corpus = std::filesystem::path(source) / "tests" / "link" / "data_parser_corpus";
    SorvaneTest::LogCapture quiet;  // malformed seeds log; keep the test output clean
    size_t seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
        SCOPED_TRACE(entry.path().filename().string());
        SorvaneTest::FuzzDataParser(bytes.data(), bytes.size());
        ++seeds;
    }
    EXPECT_GE(seeds, 8u);
}
