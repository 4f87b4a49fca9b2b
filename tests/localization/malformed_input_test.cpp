/*
 * Feeds randomly damaged copies of valid inputs to the readers of HPI output, geometry files, the
 * settings cache and localization results, and checks what must hold however bad the text is: the
 * call returns, sizes stay bounded and results agree with each other. Each test gives Mutator a
 * fixed seed, so a failing round comes back on the next run with the same standard library. Every
 * round damages the intact original again and reads into fresh objects, so nothing carries over
 * from the round before.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "common/install_tree.h"
#include "common/log_capture.h"
#include "common/temp_home.h"
#include "sorvane/localization/geo_parser.h"
#include "sorvane/localization/hpi_output_parser.h"
#include "sorvane/localization/localization_processor.h"
#include "sorvane/localization/system_settings_cache.h"

using LocalizationTest::InstallTree;
using LocalizationTest::MakeTempDir;
using LocalizationTest::WriteFile;

namespace fs = std::filesystem;

namespace {

// Damaged copies of a valid input: flipped bytes, cuts, duplicated and dropped pieces, and bytes
// that matter to the readers (quotes, braces, separators, line ends, signs, NUL and non-UTF-8).
class Mutator {
public:
    explicit Mutator(uint32_t seed) : m_random(seed) {}

    std::string operator()(std::string text)
    {
        static const std::string kSpecial = "\"{}[],:\n\r\t -+.e0x_\xff\x00";
        // One to four edits, each working on the result of the one before, so a later cut can
        // remove an earlier change.
        const int edits = 1 + Pick(4);
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const size_t at = Pick(text.size());
            switch (Pick(5)) {
            case 0:
                text[at] = static_cast<char>(Pick(256));
                break;
            case 1:
                text[at] = kSpecial[Pick(kSpecial.size())];
                break;
            case 2:
                // A cut at position 0 leaves nothing, and the loop condition then ends the edits
                // early.
                text.resize(at);
                break;
            case 3:
                // substr returns a copy, so the text can be inserted into itself. Its length is
                // clamped at the end: from position 8 of 10 bytes, a count of 16 copies 2.
                text.insert(at, text.substr(Pick(text.size()), 1 + Pick(16)));
                break;
            default:
                text.erase(at, 1 + Pick(16));
                break;
            }
        }
        return text;
    }

private:
    // The distribution includes both ends, so results run from 0 to bound - 1. A bound of 0 would
    // wrap around to the largest size_t, which is why the edits stop at an empty text.
    size_t Pick(size_t bound) { return std::uniform_int_distribution<size_t>(0, bound - 1)(m_random); }
    std::mt19937 m_random;
};

// Rounds per reader: the file-based readers write a file per round, the cache also flushes it.
constexpr int kTextRounds = 2000;
constexpr int kFileRounds = 100;
constexpr int kCacheRounds = 50;

TEST(MalformedInput, HpiOutputKeepsOnlyWholeCoils)
{
    SorvaneTest::LogCapture quiet;
    std::string valid = "log\nRESULTS START\n";
    for (const char* coil : {"Nasion", "LPA", "RPA"}) {
        valid += std::string(coil) + "\n1e-3\n-2.5\n3\n4\n5\n6\n7\n8\n";
    }
    valid += "RESULTS END\nSTATUS: FAIL\nREASON: noise\n";
    Mutator mutate(1);
    for (int round = 0; round < kTextRounds; ++round) {
        const std::string output = mutate(valid);
        std::map<std::string, HpiResult> results;
        std::string errorText;
        HpiOutputParser parser(results, errorText);
        // Pieces of five bytes split lines and numbers between calls: the intact text arrives as
        // "log\nR", then "ESULT". The last piece may be shorter, and an empty text goes straight
        // to Finish.
        for (size_t pos = 0; pos < output.size(); pos += 5)
            parser.Feed(output.data() + pos, std::min<size_t>(5, output.size() - pos));
        parser.Finish();
        // The intact text holds three coils; the bound leaves room for one more name made by the
        // damage.
        EXPECT_LE(results.size(), 4u) << output;
        for (const auto& [name, result] : results) EXPECT_FALSE(name.empty()) << output;
    }
}

TEST(MalformedInput, GeometryFilesNeverBreakTheReader)
{
    SorvaneTest::LogCapture quiet;
    InstallTree tree;
    const std::string valid = R"({"name": "H", "type": "t", "format": 1, "regions": ["a", "b"], "location": {
        "h1": {"coil_num": 3, "mux": "1f", "2d_coord": [0.5, 1], "position": [0.1, 0.2, 0.3], "ex": [1, 0, 0],
               "ey": [0, 1, 0], "ez": [0, 0, 1], "polarity": -1, "region_index": 1, "hole_label": "x"},
        "h2": {"coil_num": 1, "mux": "0x2", "polarity": 1, "region_index": 0},
        "r_dummy": {"coil_num": 2, "mux": "3"}}})";
    Mutator mutate(2);
    for (int round = 0; round < kFileRounds; ++round) {
        WriteFile(tree.GeoDir() / "h_v1.geo", mutate(valid));
        const Sorvane::GeoParser geometry("H", "1");
        // Three is the number of entries under "location" in the intact text, so damage may lose
        // coils but not add any.
        EXPECT_LE(geometry.coils.size(), 3u);
        const auto names = geometry.GetCoilsByRegion("a");
        EXPECT_LE(names.size(), geometry.coils.size());
    }
}

TEST(MalformedInput, CacheFilesAlwaysEndInAKnownState)
{
    SorvaneTest::LogCapture quiet;
    SorvaneTest::TempHome home;
    const auto file = home.Path() / ".cache/sorvane-core/cache/1a2b.json";
    const std::string valid = R"({"chassis_serials": ["1a2b"], "sensor_locations": {"0x01": [
        {"num": 1, "pos": "P1", "serial": "00000A"}, {"num": 2.5, "pos": "P2", "serial": "00000B"}], "0x02": null},
        "sensors_excluded": ["00000A"], "sensors_marked_as_bad": ["00000B"]})";
    Mutator mutate(3);
    for (int round = 0; round < kCacheRounds; ++round) {
        WriteFile(file, mutate(valid));
        SystemSettingsCache cache;
        // The return value is left unchecked, because a damaged file may be either accepted or
        // refused.
        cache.load({0x1a2b});
        EXPECT_TRUE(cache.loaded);
        // Serials are either missing, when the document was read without them, or exactly the
        // requested ones; a damaged serial must not get in.
        EXPECT_TRUE(cache.chassisSerials.empty() || cache.chassisSerials == std::vector<uint64_t>{0x1a2b});
        // A cache bound to its serials writes a file that it reads back unchanged.
        if (!cache.chassisSerials.empty() && cache.save()) {
            SystemSettingsCache reloaded;
            EXPECT_TRUE(reloaded.load({0x1a2b}));
            EXPECT_EQ(reloaded.disabledSensors, cache.disabledSensors);
            EXPECT_EQ(reloaded.badSensors, cache.badSensors);
            // Holds for fractions too, because numbers are cut to integers on loading: 2.5 is held
            // as 2, written as 2 and read as 2.
            EXPECT_EQ(reloaded.sensorLocations, cache.sensorLocations);
        }
    }
}

TEST(MalformedInput, LocalizationFilesNeverBreakTheReaders)
{
    SorvaneTest::LogCapture quiet;
    const auto dir = MakeTempDir();
    const std::string locations =
        "name,unused,label,x,y,z,xx,xy,xz,yx,yy,yz,zx,zy,zz\n"
        "s12_bz,-,P1,0.1,-0.2,3e-2,1,0,0,0,1,0,0,0,-1\ns5_by,-,P2,-1.5,2.25,-0.125,0,1,0,1,0,0,0,0,1\n";
    const std::string selftest = "sensor,passed,detail\nA,False,x\nB,True,x\n";
    const std::string results = R"({"helmet": {"name": "H1", "version": 2}})";
    Mutator mutate(4);
    // Each round writes three files, so a third of the rounds is run: 100 / 3 gives 33.
    for (int round = 0; round < kFileRounds / 3; ++round) {
        // A new result each round, since the checks after a failed parse expect the initial "NA"
        // and -1.
        Sorvane::LocalizationResult out;
        WriteFile(dir / "results.json", mutate(results));
        WriteFile(dir / "selftest.csv", mutate(selftest));
        WriteFile(dir / "locations.csv", mutate(locations));
        if (!Sorvane::LocalizationProcessor::ParseResultsJson((dir / "results.json").string(), out)) {
            EXPECT_EQ(out.helmetName, "NA");
            EXPECT_EQ(out.helmetVersion, -1);
        }
        Sorvane::LocalizationProcessor::ParseSelftestCsv((dir / "selftest.csv").string(), out);
        // Damaged rows must not make the call fail, whatever they contain.
        EXPECT_TRUE(Sorvane::LocalizationProcessor::ParseLocationsCsv((dir / "locations.csv").string(), nullptr, out));
        // Every position's label names a location (the location may name another sensor).
        for (const auto& [sensor, placement] : out.positions) EXPECT_EQ(out.locations.count(placement.label), 1u);
    }
    fs::remove_all(dir);
}

}  // namespace
