// Replays the seed corpora of the FIFF reader's and the channel table's fuzz targets under the
// sanitizers of the test build.

#include <gtest/gtest.h>

#include "common/corpus_replay.h"
#include "common/log_capture.h"
#include "recording/channel_table_fuzz_body.h"
#include "recording/fiff_reader_fuzz_body.h"

TEST(RecordingCorpus, EveryFiffSeedIsReadWithoutFault)
{
    SorvaneTest::LogCapture quiet;  // malformed seeds log; keep the test output clean
    EXPECT_GE(SorvaneTest::ReplayCorpus("tests/recording/fiff_reader_corpus", SorvaneTest::FuzzFiffReader), 5u);
}

TEST(RecordingCorpus, EveryChannelTableSeedIsReadWithoutFault)
{
    SorvaneTest::LogCapture quiet;
    EXPECT_GE(SorvaneTest::ReplayCorpus("tests/recording/channel_table_corpus", SorvaneTest::FuzzChannelTable), 3u);
}
