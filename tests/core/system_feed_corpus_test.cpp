// Replays the system object's fuzz seed corpus (status messages and data packets interleaved)
// under the sanitizers of the test build.

#include <gtest/gtest.h>

#include "common/corpus_replay.h"
#include "common/log_capture.h"
#include "common/temp_home.h"
#include "core/system_feed_fuzz_body.h"

TEST(SystemFeedCorpus, EverySeedIsHandledWithoutFault)
{
    SorvaneTest::TempHome home;     // the settings cache of the seeds' chassis
    SorvaneTest::LogCapture quiet;  // malformed seeds log; keep the test output clean
    EXPECT_GE(SorvaneTest::ReplayCorpus("tests/core/system_feed_corpus", SorvaneTest::FuzzSystemFeed), 4u);
}
