/*
 * Pins down how the settings cache finds, accepts, changes and stores the file of one system, down
 * to the exact bytes. A test usually loads with a list of chassis serials, changes the cache
 * through its setters, which save at once, and then reads the file itself or loads it into a
 * second cache. Two conditions drive most outcomes: the loaded flag lets queries and setters work,
 * while a non-empty serial list lets save write, and the two can differ. The fixture redirects the
 * home directory, so files persist between caches within a test but not between tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "common/install_tree.h"
#include "common/log_capture.h"
#include "common/temp_home.h"
#include "sorvane/localization/system_settings_cache.h"

using LocalizationTest::MakeTempDir;
using LocalizationTest::ReadFile;
using LocalizationTest::WriteFile;
using Sorvane::LocationInfo;
using SorvaneTest::LogCapture;

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kA = 0x1a2b;  // 6699
// Uses all 16 hex digits and has the top bit set, so code that treats serials as signed or 32-bit
// values would give a wrong file name.
constexpr uint64_t kB = 0xfedcba9876543210;
constexpr uint64_t kC = 7;

// Every test has a home directory of its own.
class SettingsCacheTest : public ::testing::Test {
protected:
    fs::path CacheDir() const { return m_home.Path() / ".cache/sorvane-core/cache"; }
    // Builds the expected name on its own instead of asking the cache, so it can check
    // getCachePath. The name is lower-case hex without prefix or padding: 6699 gives "1a2b.json"
    // and 0 gives "0.json". The longest one, 16 digits plus ".json" and the terminator, takes 22
    // of the 32 bytes.
    fs::path FileOf(uint64_t serial) const
    {
        char name[32];
        std::snprintf(name, sizeof name, "%llx.json", static_cast<unsigned long long>(serial));
        return CacheDir() / name;
    }
    // Sorted because directory iteration has no fixed order. The iterator throws when the
    // directory does not exist, so callers must know that it does.
    std::vector<std::string> CacheDirEntries() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(CacheDir())) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    SorvaneTest::TempHome m_home;
};

TEST_F(SettingsCacheTest, PathOfASerialCreatesTheDirectory)
{
    SystemSettingsCache cache;
    EXPECT_EQ(cache.getCachePath(kA).toStdString(), (CacheDir() / "1a2b.json").string());
    // No file has been written yet, so the directory can only come from asking for the path.
    EXPECT_TRUE(fs::is_directory(CacheDir()));
    EXPECT_EQ(cache.getCachePath(0).toStdString(), (CacheDir() / "0.json").string());
    EXPECT_EQ(cache.getCachePath(kB).toStdString(), (CacheDir() / "fedcba9876543210.json").string());
}

TEST_F(SettingsCacheTest, FirstRunWritesOnlyWhatIsSet)
{
    SystemSettingsCache cache;
    // False means that nothing stored was taken over. The cache still counts as loaded and is
    // bound to the requested serials, which is what lets the setter below save.
    EXPECT_FALSE(cache.load({kA}));
    EXPECT_TRUE(cache.loaded);
    EXPECT_EQ(cache.chassisSerials, std::vector<uint64_t>{kA});
    EXPECT_FALSE(fs::exists(FileOf(kA)));
    cache.setSensorDisabled("00000A", true);
    // The setter has saved without a call to save. Empty sections are left out entirely, and the
    // text ends without a newline.
    EXPECT_EQ(ReadFile(FileOf(kA)), "{\n"
                                    "    \"chassis_serials\": [\n"
                                    "        \"1a2b\"\n"
                                    "    ],\n"
                                    "    \"sensors_excluded\": [\n"
                                    "        \"00000A\"\n"
                                    "    ]\n"
                                    "}");
    // Nothing but the cache file is left in the directory: no temporary file of the atomic write.
    EXPECT_EQ(CacheDirEntries(), std::vector<std::string>{"1a2b.json"});
    EXPECT_TRUE(cache.isSensorDisabled("00000A"));
    EXPECT_FALSE(cache.isSensorMarkedAsBad("00000A"));

    SystemSettingsCache serialsOnly;
    // Setting the serials by hand is enough for save, which does not need a load first. The first
    // serial picks the file, so this overwrites the one above, and its "sensors_excluded"
    // disappears: save replaces the content and does not merge.
    serialsOnly.chassisSerials = {kA, kB};
    EXPECT_TRUE(serialsOnly.save());
    EXPECT_EQ(ReadFile(FileOf(kA)),
              "{\n    \"chassis_serials\": [\n        \"1a2b\",\n        \"fedcba9876543210\"\n    ]\n}");
}

TEST_F(SettingsCacheTest, EverythingRoundTripsWithExactBytes)
{
    SystemSettingsCache cache;
    EXPECT_FALSE(cache.load({kA, kB}));
    cache.setSensorMarkedAsBad("ZZZZZZ", true);
    cache.setSensorDisabled("00000B", true);
    cache.setSensorDisabled("00000A", true);
    // The literal is split because a hex escape takes every hex digit that follows, so "\x841"
    // would be read as one escape. The label starts with a two-byte UTF-8 character, which must be
    // stored unescaped.
    EXPECT_TRUE(cache.updateSensorLocations("0x00000000000000ff", {{"\xc3\x84"
                                                                    "1",
                                                                    {12, "00000C"}},
                                                                   {"A2", {-5, ""}}}));
    // An empty list is stored as null under its key and not dropped.
    EXPECT_TRUE(cache.updateSensorLocations("0x0000000000000001", {}));
    const std::string expected = "{\n"
                                 "    \"chassis_serials\": [\n"
                                 "        \"1a2b\",\n"
                                 "        \"fedcba9876543210\"\n"
                                 "    ],\n"
                                 "    \"sensor_locations\": {\n"
                                 "        \"0x0000000000000001\": null,\n"
                                 "        \"0x00000000000000ff\": [\n"
                                 "            {\n"
                                 "                \"num\": -5,\n"
                                 "                \"pos\": \"A2\",\n"
                                 "                \"serial\": \"\"\n"
                                 "            },\n"
                                 "            {\n"
                                 "                \"num\": 12,\n"
                                 "                \"pos\": \"\xc3\x84"
                                 "1\",\n"
                                 "                \"serial\": \"00000C\"\n"
                                 "            }\n"
                                 "        ]\n"
                                 "    },\n"
                                 "    \"sensors_excluded\": [\n"
                                 "        \"00000A\",\n"
                                 "        \"00000B\"\n"
                                 "    ],\n"
                                 "    \"sensors_marked_as_bad\": [\n"
                                 "        \"ZZZZZZ\"\n"
                                 "    ]\n"
                                 "}";
    // The order in the file comes from sorting, not from the order of the calls: "00000A" precedes
    // "00000B" though it was added later, and "A2" precedes the label whose first byte is 0xc3.
    // This keeps the bytes the same for the same content.
    EXPECT_EQ(ReadFile(FileOf(kA)), expected);

    SystemSettingsCache reloaded;
    EXPECT_TRUE(reloaded.load({kA, kB}));
    EXPECT_EQ(reloaded.chassisSerials, (std::vector<uint64_t>{kA, kB}));
    EXPECT_EQ(reloaded.disabledSensors, (std::set<std::string>{"00000A", "00000B"}));
    EXPECT_EQ(reloaded.badSensors, std::set<std::string>{"ZZZZZZ"});
    EXPECT_TRUE(reloaded.getSensorLocations("0x0000000000000001").empty());
    // getSensorLocations returns an empty map for an unknown key as well, so only the count shows
    // that the null entry survived.
    EXPECT_EQ(reloaded.sensorLocations.count("0x0000000000000001"), 1u);
    const auto locations = reloaded.getSensorLocations("0x00000000000000ff");
    ASSERT_EQ(locations.size(), 2u);
    EXPECT_EQ(locations
                  .at("\xc3\x84"
                      "1")
                  .num,
              12);
    EXPECT_EQ(locations
                  .at("\xc3\x84"
                      "1")
                  .serial,
              "00000C");
    EXPECT_EQ(locations.at("A2").num, -5);
    // Saving what was just loaded must not change a byte.
    EXPECT_TRUE(reloaded.save());
    EXPECT_EQ(ReadFile(FileOf(kA)), expected);
}

// A stored file counts only if its serial list matches the requested one in length, order and
// spelling. Serials are compared as written, so "0x1a2b", "1A2B" and "01a2b" are refused although
// all of them mean 6699. A refused file is treated like a first run: load returns false, nothing
// is taken from it, and the cache is bound to the requested serials.
TEST_F(SettingsCacheTest, FilesOfOtherSystemsAreNotTaken)
{
    struct Case {
        const char* description;
        std::vector<uint64_t> loadedWith;
        std::string storedSerials;  // the "chassis_serials" value in the file of kA
        // The first serial in loadedWith names the file. With {kB, kA} the cache looks for the
        // file of kB, which does not exist here, and the file of kA plays no part.
        uint64_t fileLookedAt;
    };
    const Case cases[] = {
        {"one chassis less", {kA}, R"(["1a2b", "fedcba9876543210"])", kA},
        {"another second chassis", {kA, kC}, R"(["1a2b", "fedcba9876543210"])", kA},
        {"chassis in another order", {kB, kA}, R"(["1a2b", "fedcba9876543210"])", kB},
        {"a 0x prefix", {kA}, R"(["0x1a2b"])", kA},
        {"upper-case digits", {kA}, R"(["1A2B"])", kA},
        {"leading zero", {kA}, R"(["01a2b"])", kA},
        {"a number", {kA}, R"([6699])", kA},
        {"not an array", {kA}, R"("1a2b")", kA},
    };
    for (const auto& c : cases) {
        const std::string stored = R"({"chassis_serials": )" + c.storedSerials +
                                   R"(, "sensors_excluded": ["00000A"], "sensor_locations": {"h": []}})";
        WriteFile(FileOf(kA), stored);
        SystemSettingsCache cache;
        EXPECT_FALSE(cache.load(c.loadedWith)) << c.description;
        EXPECT_TRUE(cache.loaded) << c.description;
        EXPECT_EQ(cache.chassisSerials, c.loadedWith) << c.description;
        EXPECT_TRUE(cache.disabledSensors.empty() && cache.sensorLocations.empty()) << c.description;
        EXPECT_FALSE(cache.isSensorDisabled("00000A")) << c.description;
        EXPECT_EQ(ReadFile(FileOf(kA)), stored) << c.description;  // loading writes nothing
        // The next change writes a new file for this system.
        cache.setSensorMarkedAsBad("00000B", true);
        EXPECT_NE(ReadFile(FileOf(c.fileLookedAt)).find("\"00000B\""), std::string::npos) << c.description;
        // Both files go, since a case may have written either one and the next must not find it.
        // Removing a missing file is no error.
        fs::remove(FileOf(kA));
        fs::remove(FileOf(kB));
    }
}

// A file without a serial list is accepted, unlike one with the wrong list, but it leaves the
// cache unbound. Changes then live only in memory, and the file on disk can be neither overwritten
// nor deleted through this cache.
TEST_F(SettingsCacheTest, DocumentsWithoutSerialsAreReadButNotWritten)
{
    struct Case {
        const char* description;
        std::string content;
        std::set<std::string> disabled;
    };
    // Entries that are not strings, such as 3 and null, are skipped one by one, while a section of
    // the wrong type counts as empty. A top level that is not an object yields an empty cache,
    // still with a successful load.
    const Case cases[] = {
        {"no chassis_serials",
         R"({"sensors_excluded": ["00000A", 3, null, "00000B"], "sensors_marked_as_bad": "x"})",
         {"00000A", "00000B"}},
        {"top level array", R"(["1a2b"])", {}},
        {"top level number", "42", {}},
        {"top level string", R"("1a2b")", {}},
    };
    for (const auto& c : cases) {
        WriteFile(FileOf(kA), c.content);
        LogCapture log;
        SystemSettingsCache cache;
        EXPECT_TRUE(cache.load({kA})) << c.description;
        EXPECT_TRUE(cache.loaded);
        EXPECT_TRUE(cache.chassisSerials.empty());
        EXPECT_EQ(cache.disabledSensors, c.disabled) << c.description;
        EXPECT_TRUE(cache.badSensors.empty());
        for (const auto& serial : c.disabled) EXPECT_TRUE(cache.isSensorDisabled(serial));
        // Drops whatever loading logged, so that the next check sees only the message of the
        // failed save.
        log.Clear();
        cache.setSensorDisabled("00000C", true);
        EXPECT_TRUE(cache.isSensorDisabled("00000C"));  // in memory
        EXPECT_EQ(log.Texts(spdlog::level::err), std::vector<std::string>{"Cache save failed due to lack of serials"});
        // The update reports the result of its save, which fails for lack of serials.
        EXPECT_FALSE(cache.updateSensorLocations("h", {{"P", {1, "s"}}}));
        EXPECT_EQ(ReadFile(FileOf(kA)), c.content) << c.description;
        EXPECT_FALSE(cache.clearCache());
        EXPECT_TRUE(fs::exists(FileOf(kA)));
    }
}

// Text that is not entirely valid JSON is refused as a whole. Matching serials do not help:
// trailing text or a comment is enough for load to return false. The cache is nevertheless bound
// to the serials, so the next change replaces the bad file.
TEST_F(SettingsCacheTest, CorruptFilesAreReplaced)
{
    for (const std::string& content :
         {std::string(), std::string("{\n    \"chassis_serials\": [\n        \"1a"),
          std::string(R"({"chassis_serials": ["1a2b"]} trailing)"),
          std::string(R"({"chassis_serials": ["1a2b"], /* c */ "x": 1})"), std::string("\x00\x01\x02", 3)}) {
        WriteFile(FileOf(kA), content);
        SystemSettingsCache cache;
        EXPECT_FALSE(cache.load({kA})) << content;
        EXPECT_TRUE(cache.loaded);
        EXPECT_EQ(cache.chassisSerials, std::vector<uint64_t>{kA});
        cache.setSensorDisabled("00000A", true);
        SystemSettingsCache reloaded;
        EXPECT_TRUE(reloaded.load({kA})) << content;
        EXPECT_TRUE(reloaded.isSensorDisabled("00000A"));
    }
}

// Of the ten entries under "h1" three are kept. For a repeated position the first entry wins.
// Numbers are cut toward zero, so 7.9 gives 7 and -7.9 gives -7, and true counts as 1. Entries are
// skipped when a field is missing, when "num" is a string or does not fit (4294967296 is 2^32), or
// when they are not objects.
TEST_F(SettingsCacheTest, LocationEntriesAsStored)
{
    WriteFile(FileOf(kA), R"({"chassis_serials": ["1a2b"], "sensor_locations": {
        "h1": [{"pos": "P", "num": 7.9, "serial": "first"}, {"pos": "P", "num": 8, "serial": "second"},
               {"pos": "Q", "num": true, "serial": "s"}, {"pos": "R", "num": -7.9, "serial": "s"},
               {"pos": "Bad1", "num": "1", "serial": "s"}, {"pos": "Bad2", "num": 1}, {"num": 1, "serial": "s"},
               {"pos": "Bad3", "num": 4294967296, "serial": "s"}, [1], "x"],
        "h2": null,
        "h3": "not a list"}})");
    // Must exist before load, which is what logs the skipped entries.
    LogCapture log;
    SystemSettingsCache cache;
    EXPECT_TRUE(cache.load({kA}));
    const auto h1 = cache.getSensorLocations("h1");
    ASSERT_EQ(h1.size(), 3u);
    EXPECT_EQ(h1.at("P").num, 7);
    EXPECT_EQ(h1.at("P").serial, "first");
    EXPECT_EQ(h1.at("Q").num, 1);
    EXPECT_EQ(h1.at("R").num, -7);
    // A null list keeps its key, so a known but empty entry stays distinct from an unknown one.
    EXPECT_EQ(cache.sensorLocations.count("h2"), 1u);
    EXPECT_TRUE(cache.getSensorLocations("h2").empty());
    EXPECT_TRUE(cache.getSensorLocations("h3").empty());
    EXPECT_TRUE(cache.getSensorLocations("unknown").empty());
    EXPECT_FALSE(log.Texts(spdlog::level::warn).empty());  // the skipped entries are reported
}

// The warning about a skipped entry shows a bounded part of it: an entry nested 100 000 deep once
// overflowed the stack in that warning, and a huge one would flood the log.
TEST_F(SettingsCacheTest, SkippedEntriesAreShownBounded)
{
    // Balanced brackets keep this valid JSON, so the document parses and only the entry is
    // rejected.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    std::string wide = "[1";
    for (int i = 0; i < 50000; ++i) wide += ",1";
    wide += "]";
    WriteFile(FileOf(kA), R"({"chassis_serials": ["1a2b"], "sensor_locations": {"h1": [)" + deep + "," + wide +
                              R"(, {"pos": "P", "num": 1, "serial": "s"}, {"pos": [[[[[[[[[[1]]]]]]]]]]}]}})");
    LogCapture log;
    SystemSettingsCache cache;
    EXPECT_TRUE(cache.load({kA}));
    EXPECT_EQ(cache.getSensorLocations("h1").size(), 1u);
    const auto warnings = log.Texts(spdlog::level::warn);
    // One warning for each bad entry, in file order: the deep one, the wide one and the object
    // with a nested "pos". The valid entry between them is still loaded.
    ASSERT_EQ(warnings.size(), 3u);
    for (const std::string& warning : warnings) {
        EXPECT_LT(warning.size(), 400u) << warning;
    }
    EXPECT_NE(warnings[0].find("[[[[[[[[[...]]]]]]]]]"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[1].find("[1,1,1,1,"), std::string::npos) << warnings[1];
    // The object itself uses up one level, so eight brackets fit inside it, where the bare array
    // above shows nine.
    EXPECT_NE(warnings[2].find(R"({"pos":[[[[[[[[...]]]]]]]]})"), std::string::npos) << warnings[2];
}

// Setters save even when they alter nothing, such as enabling a sensor that is already enabled.
// Code that skipped such saves would leave the file missing here.
TEST_F(SettingsCacheTest, EveryAcceptedChangeRewritesTheFile)
{
    SystemSettingsCache cache;
    cache.load({kA});
    using Change = std::function<void(SystemSettingsCache&)>;
    const std::pair<const char*, Change> changes[] = {
        {"disable an enabled sensor", [](auto& c) { c.setSensorDisabled("00000A", false); }},
        {"disable twice",
         [](auto& c) {
             c.setSensorDisabled("00000B", true);
             c.setSensorDisabled("00000B", true);
         }},
        {"unmark an unmarked sensor", [](auto& c) { c.setSensorMarkedAsBad("00000A", false); }},
        {"locations", [](auto& c) { c.updateSensorLocations("h", {}); }},
    };
    for (const auto& [description, change] : changes) {
        // With the file gone before each change, its presence afterwards proves that this change
        // wrote it.
        fs::remove(FileOf(kA));
        change(cache);
        EXPECT_TRUE(fs::exists(FileOf(kA))) << description;
    }
}

TEST_F(SettingsCacheTest, NotLoadedCacheIgnoresChanges)
{
    SystemSettingsCache cache;
    // Without serials there is no file to look for, so this is the one load here that leaves the
    // cache unloaded.
    EXPECT_FALSE(cache.load({}));
    EXPECT_FALSE(cache.loaded);
    cache.disabledSensors.insert("00000A");  // even with content, a cache that is not loaded answers false
    EXPECT_FALSE(cache.isSensorDisabled("00000A"));
    cache.setSensorDisabled("00000B", true);
    cache.setSensorMarkedAsBad("00000B", true);
    EXPECT_FALSE(cache.updateSensorLocations("h", {{"P", {1, "s"}}}));
    EXPECT_EQ(cache.disabledSensors, std::set<std::string>{"00000A"});
    EXPECT_TRUE(cache.badSensors.empty());
    EXPECT_TRUE(cache.sensorLocations.empty());
    EXPECT_FALSE(cache.clearCache());
    LogCapture log;
    EXPECT_FALSE(cache.save());
    EXPECT_EQ(log.Texts(spdlog::level::err), std::vector<std::string>{"Cache save failed due to lack of serials"});
    // The directory may be absent or empty. The existence check has to come first, because listing
    // a missing directory throws.
    EXPECT_FALSE(fs::exists(CacheDir()) && !CacheDirEntries().empty());
}

// clearCache deletes the file and resets the loaded flag, but keeps the data in memory. Queries
// for disabled sensors then answer false and setters are ignored, while getSensorLocations still
// returns what is held.
TEST_F(SettingsCacheTest, ClearCacheRemovesTheFileAndUnloads)
{
    SystemSettingsCache cache;
    cache.load({kA});
    cache.setSensorDisabled("00000A", true);
    cache.updateSensorLocations("h", {{"P", {1, "s"}}});
    LogCapture log;
    EXPECT_TRUE(cache.clearCache());
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"Cache cleared"});
    EXPECT_FALSE(fs::exists(FileOf(kA)));
    EXPECT_FALSE(cache.loaded);
    EXPECT_FALSE(cache.isSensorDisabled("00000A"));
    cache.setSensorDisabled("00000B", true);
    // An ignored setter must not bring the deleted file back.
    EXPECT_FALSE(fs::exists(FileOf(kA)));
    EXPECT_EQ(cache.getSensorLocations("h").size(), 1u);  // memory is kept
    log.Clear();
    EXPECT_FALSE(cache.clearCache());
    EXPECT_TRUE(log.Texts(spdlog::level::trace).empty());
}

// clear is the opposite of clearCache: it empties the memory and leaves the file. After it the
// same object can load another system without carrying over sensors of the first.
TEST_F(SettingsCacheTest, ClearThenLoadAnotherSystem)
{
    SystemSettingsCache first;
    first.load({kA});
    first.setSensorDisabled("00000A", true);
    first.setSensorMarkedAsBad("00000A", true);
    first.updateSensorLocations("h", {{"P", {1, "s"}}});
    first.clear();
    EXPECT_FALSE(first.loaded);
    EXPECT_TRUE(first.chassisSerials.empty() && first.disabledSensors.empty() && first.badSensors.empty() &&
                first.sensorLocations.empty());
    EXPECT_TRUE(fs::exists(FileOf(kA)));  // clear leaves the file
    EXPECT_FALSE(first.load({kC}));
    EXPECT_TRUE(first.disabledSensors.empty() && first.badSensors.empty() && first.sensorLocations.empty());
    EXPECT_EQ(first.chassisSerials, std::vector<uint64_t>{kC});
}

TEST_F(SettingsCacheTest, FailedWritesAreReportedAndKeepTheStoredFile)
{
    SystemSettingsCache cache;
    cache.load({kA});
    cache.setSensorDisabled("00000A", true);
    const std::string stored = ReadFile(FileOf(kA));
    {
        // Text that is not UTF-8 cannot become JSON.
        LogCapture log;
        // The byte 0xff never occurs in UTF-8. The failure must come before the stored file is
        // touched, as the comparison below shows.
        EXPECT_FALSE(cache.updateSensorLocations("h", {{"bad \xff label", {1, "s"}}}));
        EXPECT_EQ(log.Texts(spdlog::level::err).size(), 1u);
        EXPECT_EQ(ReadFile(FileOf(kA)), stored);
        cache.sensorLocations.clear();
    }
    // A cache directory that cannot be made: a file stands in its place.
    fs::remove_all(CacheDir());
    WriteFile(CacheDir(), "in the way");
    SystemSettingsCache blocked;
    // Loading only finds no file and binds the serials as on a first run; the obstacle shows when
    // the update tries to save.
    EXPECT_FALSE(blocked.load({kA}));
    LogCapture log;
    EXPECT_FALSE(blocked.updateSensorLocations("h", {{"P", {1, "s"}}}));
    EXPECT_EQ(blocked.getSensorLocations("h").size(), 1u);  // the change stays in memory
    EXPECT_EQ(log.Texts(spdlog::level::err).size(), 1u);
    // There is no cache file to delete, and the file standing in the way must not be removed
    // instead.
    EXPECT_FALSE(blocked.clearCache());
    EXPECT_EQ(ReadFile(CacheDir()), "in the way");
}

TEST_F(SettingsCacheTest, UnreadableFileGivesALoadedCacheThatCannotWrite)
{
    // A directory where the file should be: it exists, but cannot be read as a file.
    fs::create_directories(FileOf(kA));
    SystemSettingsCache cache;
    LogCapture log;
    // Unlike a corrupt file, one that cannot be read gives true and leaves the serials empty. The
    // cache can therefore be used in memory, but a change cannot replace what stands at that path.
    EXPECT_TRUE(cache.load({kA}));
    EXPECT_TRUE(cache.loaded);
    EXPECT_TRUE(cache.chassisSerials.empty());
    cache.setSensorDisabled("00000A", true);
    EXPECT_TRUE(cache.isSensorDisabled("00000A"));
    EXPECT_TRUE(fs::is_directory(FileOf(kA)));
}

}  // namespace
