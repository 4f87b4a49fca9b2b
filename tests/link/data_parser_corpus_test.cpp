// Replays the decoder's fuzz seed corpus under the sanitizers of the test build.

#include <gtest/gtest.h>

#include "common/corpus_replay.h"
#include "common/log_capture.h"
#include "link/data_parser_fuzz_body.h"

TEST(DataParserCorpus, EverySeedDecodesWithoutFault)
{
    SorvaneTest::LogCapture quiet;  // malformed seeds log; keep the test output clean
    EXPECT_GE(SorvaneTest::ReplayCorpus("tests/link/data_parser_corpus", SorvaneTest::FuzzDataParser), 8u);
}
