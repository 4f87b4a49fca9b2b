// Replays the seed corpora of the settings cache's, the geometry's and the HPI output's fuzz
// targets under the sanitizers of the test build.

#include <gtest/gtest.h>

#include "common/corpus_replay.h"
#include "common/log_capture.h"
#include "common/temp_home.h"
#include "localization/localization_fuzz_bodies.h"

TEST(LocalizationCorpus, EverySettingsCacheSeedIsReadWithoutFault)
{
    SorvaneTest::LogCapture quiet;  // malformed seeds log; keep the test output clean
    SorvaneTest::TempHome home;
    EXPECT_GE(SorvaneTest::ReplayCorpus("tests/localization/settings_cache_corpus", SorvaneTest::FuzzSettingsCache),
              3u);
}

TEST(LocalizationCorpus, EveryGeometrySeedIsReadWithoutFault)
{
    SorvaneTest::LogCapture quiet;
    EXPECT_GE(SorvaneTest::ReplayCorpus("tests/localization/geometry_corpus", SorvaneTest::FuzzGeometry), 3u);
}

TEST(LocalizationCorpus, EveryHpiOutputSeedIsReadWithoutFault)
{
    SorvaneTest::LogCapture quiet;
    EXPECT_GE(SorvaneTest::ReplayCorpus("tests/localization/hpi_output_corpus", SorvaneTest::FuzzHpiOutput), 3u);
}
