// Replays the packet cutter's fuzz seed corpus under the sanitizers of the test build.

#include <gtest/gtest.h>

#include "common/corpus_replay.h"
#include "common/log_capture.h"
#include "link/data_framing_fuzz_body.h"

TEST(DataFramingCorpus, EverySeedDeliversTheUntouchedPacketsAndNothingElse)
{
    SorvaneTest::LogCapture quiet;  // damaged streams log; keep the test output clean
    const size_t seeds =
        SorvaneTest::ReplayCorpus("tests/link/data_framing_corpus", [](const uint8_t* data, size_t size) {
            EXPECT_EQ(SorvaneTest::FuzzDataFraming(data, size), "");
        });
    EXPECT_GE(seeds, 8u);
}
