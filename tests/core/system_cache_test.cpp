// The system object's side of the settings cache: loading it with the chassis serials, the
// disabled and bad flags of sensor records, and helmet sensor locations.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "common/log_capture.h"
#include "common/system_test_access.h"
#include "common/temp_home.h"
#include "sorvane/core/sorvane_system_impl.h"

namespace Sorvane {
namespace {

using Access = SorvaneSystemImplTestAccess;

// Hex digits of this serial reappear in lower case as the cache file name, ab12.json, so a new
// value here needs the matching name in CacheFile.
constexpr uint64_t kChassisSerial = 0xAB12;
// Sensor serials whose texts (bits 8-39 in base 36) are "000001" and "000002".
constexpr uint64_t kFirstSensor = 0x100;
constexpr uint64_t kSecondSensor = 0x200;

// The path is spelled out by hand rather than asked of the system object, so the tests also pin
// where the cache lies under the home directory.
std::filesystem::path CacheFile(const SorvaneTest::TempHome& home)
{
    return home.Path() / ".cache" / "sorvane-core" / "cache" / "ab12.json";
}

// One chassis with one sensor card, as the first chassis configuration makes it.
void ConfigureOneCard(SorvaneSystemImpl& system)
{
    // The serial passed here is what ties the system object to ab12.json; the tests that load the
    // cache call this before LoadCache.
    ConfigureChassis(system, {{{1, SlotType::SensorCard}}}, kChassisSerial);
}

// Compares the whole record text, so a record that merely contains the text does not count.
bool LoggedText(const SorvaneTest::LogCapture& capture, const std::string& text)
{
    for (const auto& record : capture.Records()) {
        if (record.text == text) return true;
    }
    return false;
}

// The levels of the records whose text is `text`, in order.
std::vector<spdlog::level::level_enum> LevelsOf(const SorvaneTest::LogCapture& capture, const std::string& text)
{
    // Returning the levels as a list lets one comparison check both how often the text was logged
    // and how severely: a list of one element fails on a missing record as well as on a repeated
    // one.
    std::vector<spdlog::level::level_enum> levels;
    for (const auto& record : capture.Records()) {
        if (record.text == text) levels.push_back(record.level);
    }
    return levels;
}

// With zero chassis there is no serial to load a cache for. LoadCache then logs nothing, and a
// later flag change reaches the sensor record but creates no file.
TEST(SettingsCache, NoChassisLeavesTheCacheUnloaded)
{
    SorvaneTest::TempHome home;
    SorvaneSystemImpl system("127.0.0.1");
    system.AddChassis(0);
    SorvaneTest::LogCapture capture;
    system.LoadCache();
    EXPECT_TRUE(capture.Records().empty());
    system.AddSensor(0x000, kFirstSensor);
    system.SetSensorDisabled("000001", true);
    EXPECT_TRUE(Access::Sensors(system).at(0x000).disabled) << "the record changes anyway";
    // Looks for the top directory rather than the JSON file, so directories left behind without a
    // file would fail too.
    EXPECT_FALSE(std::filesystem::exists(home.Path() / ".cache"));
}

// Two system objects share one temporary home. The inner scope destroys the first before the
// second loads, so the flags can pass between them only through the file.
TEST(SettingsCache, FirstConnectionCreatesTheFileOnTheFirstChange)
{
    SorvaneTest::TempHome home;
    {
        SorvaneSystemImpl system("127.0.0.1");
        ConfigureOneCard(system);
        // Capturing starts after the chassis is configured, which keeps records of that step out
        // of the checks on LoadCache.
        SorvaneTest::LogCapture capture;
        system.LoadCache();
        EXPECT_TRUE(LoggedText(capture, "Load system cache"));
        // The usual first run: nothing failed, so no error record.
        EXPECT_EQ(LevelsOf(capture, "Failed to load cache"), std::vector{spdlog::level::info});
        EXPECT_TRUE(capture.Texts(spdlog::level::warn).empty()) << capture.Text();
        system.AddSensor(0x000, kFirstSensor);
        system.AddSensor(0x001, kSecondSensor);
        system.SetSensorDisabled("000001", true);
        system.SetSensorMarkedAsBad("000002", true);
        system.SetSensorMarkedAsBad("unknown", true);  // changes the cache only
        EXPECT_TRUE(Access::Sensors(system).at(0x000).disabled);
        EXPECT_FALSE(Access::Sensors(system).at(0x000).markedBad);
        EXPECT_TRUE(Access::Sensors(system).at(0x001).markedBad);
        EXPECT_TRUE(std::filesystem::exists(CacheFile(home)));
    }
    // A later run: sensors made after the load take their flags from the cache.
    SorvaneSystemImpl system("127.0.0.1");
    ConfigureOneCard(system);
    system.LoadCache();
    // The sensor ids differ from the first run (0x002 and 0x003 instead of 0x000 and 0x001) while
    // the serials stay the same, which proves that flags are found by serial and not by id.
    system.AddSensor(0x002, kFirstSensor);
    system.AddSensor(0x003, kSecondSensor);
    EXPECT_TRUE(Access::Sensors(system).at(0x002).disabled);
    EXPECT_FALSE(Access::Sensors(system).at(0x002).markedBad);
    EXPECT_FALSE(Access::Sensors(system).at(0x003).disabled);
    EXPECT_TRUE(Access::Sensors(system).at(0x003).markedBad);

    // A flag that came from the cache must still be clearable on the live record.
    system.SetSensorDisabled("000001", false);
    EXPECT_FALSE(Access::Sensors(system).at(0x002).disabled);
}

// A cache file that is there but cannot be taken loses the user's settings: that stays an error.
TEST(SettingsCache, AFileThatCannotBeTakenIsAnError)
{
    // The first content breaks off inside an array; the second is well-formed JSON but lists
    // serial ff, while the configured chassis is ab12.
    const struct {
        const char* name;
        const char* content;
    } cases[] = {
        {"not JSON", "{\"chassis_serials\": ["},
        {"other chassis", "{\"chassis_serials\": [\"ff\"]}"},
    };
    for (const auto& file : cases) {
        SCOPED_TRACE(file.name);
        SorvaneTest::TempHome home;
        // An ofstream does not create missing directories; without this step the write would fail
        // silently and the case would test a missing file instead.
        std::filesystem::create_directories(CacheFile(home).parent_path());
        // The temporary stream closes at the end of this statement, so the content is written out
        // before LoadCache reads it.
        std::ofstream(CacheFile(home)) << file.content;
        SorvaneSystemImpl system("127.0.0.1");
        ConfigureOneCard(system);
        SorvaneTest::LogCapture capture;
        system.LoadCache();
        EXPECT_EQ(LevelsOf(capture, "Failed to load cache"), std::vector{spdlog::level::err});
    }
}

// Serial 0xA00 shifted right by 8 bits is 10, which is the digit A in base 36, hence "00000A".
// Marking "00000a" leaves that sensor alone, yet the cache keeps the lower-case text as an entry
// of its own.
TEST(SettingsCache, SerialTextsCompareExactly)
{
    SorvaneTest::TempHome home;
    SorvaneSystemImpl system("127.0.0.1");
    ConfigureOneCard(system);
    system.LoadCache();
    system.AddSensor(0x000, 0xA00);  // "00000A"
    system.SetSensorMarkedAsBad("00000a", true);
    EXPECT_FALSE(Access::Sensors(system).at(0x000).markedBad);
    EXPECT_TRUE(Access::Cache(system).isSensorMarkedAsBad("00000a"));
}

// The higher id is added first, so picking the sensor by order of insertion would flag 0x003 and
// fail. The cache is not loaded here; the flag can come only from the SetSensorDisabled call.
TEST(SettingsCache, OnlyTheLowestSensorIdOfASharedSerialChanges)
{
    SorvaneTest::TempHome home;
    SorvaneSystemImpl system("127.0.0.1");
    ConfigureOneCard(system);
    system.AddSensor(0x003, kFirstSensor);
    system.AddSensor(0x001, kFirstSensor);
    system.SetSensorDisabled("000001", true);
    EXPECT_TRUE(Access::Sensors(system).at(0x001).disabled);
    EXPECT_FALSE(Access::Sensors(system).at(0x003).disabled);
}

// Helmet serial 4660 is 0x1234, and the cache key pads it to sixteen hex digits after the 0x
// prefix. Reading the cache directly with that text pins the key format, which a round trip
// through the system object alone would not.
TEST(SettingsCache, LocationsAreKeyedByTheHelmetSerialInHex)
{
    SorvaneTest::TempHome home;
    SorvaneSystemImpl system("127.0.0.1");
    ConfigureOneCard(system);
    system.LoadCache();
    EXPECT_TRUE(system.GetSensorLocations(4660).empty());
    const std::map<std::string, LocationInfo> locations = {{"A1", {3, "000001"}}, {"B7", {4, ""}}};
    system.UpdateSensorLocations(4660, locations);
    const auto stored = Access::Cache(system).getSensorLocations("0x0000000000001234");
    // Stops the test on a wrong count, because the at() calls below would throw on a missing key.
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored.at("A1").num, 3);
    EXPECT_EQ(system.GetSensorLocations(4660).at("A1").serial, "000001");
    EXPECT_TRUE(system.GetSensorLocations(4661).empty());
}

// The first clear deletes the file and returns true; the second returns false. Locations stored
// before the clear can still be read, while an update made after it is dropped.
TEST(SettingsCache, ClearTwiceKeepsWhatIsInMemory)
{
    SorvaneTest::TempHome home;
    SorvaneSystemImpl system("127.0.0.1");
    ConfigureOneCard(system);
    system.LoadCache();
    system.UpdateSensorLocations(1, {{"A1", {1, "000001"}}});
    EXPECT_TRUE(system.ClearCache());
    EXPECT_FALSE(std::filesystem::exists(CacheFile(home)));
    EXPECT_FALSE(system.ClearCache());
    EXPECT_EQ(system.GetSensorLocations(1).size(), 1u);
    system.UpdateSensorLocations(2, {{"A2", {2, "000002"}}});
    EXPECT_TRUE(system.GetSensorLocations(2).empty()) << "a cleared cache stores nothing";
}

}  // namespace
}  // namespace Sorvane
