// Replays the system object's fuzz seed corpus (status messages and data packets interleaved)
// under the sanitizers of the test build.

#include <gtest/gtest.h>

#include "common/corpus_replay.h"
#include "common/log_capture.h"
#include "core/system_feed_fuzz_body.h"

TEST(SystemFeedCorpus, EverySeedIsHandledWithoutFault)
{
    SorvaneTest::LogCapture quiet;  // malformed seeds log; keep the test output clean
    size_t recorded = 0;
    EXPECT_GE(SorvaneTest::ReplayCorpus("tests/core/system_feed_corpus",
                                        [&](const uint8_t* data, size_t size) {
                                            recorded += SorvaneTest::FuzzSystemFeed(data, size).recorded ? 1 : 0;
                                        }),
              4u);
    // The seeds reach the blocks and the recorder, from which the fuzzer goes on.
    EXPECT_GE(recorded, 1u);
}
