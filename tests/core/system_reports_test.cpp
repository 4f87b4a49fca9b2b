// The system report and the sensor table, compared with golden files for a system built from
// status messages with every kind of slot the report tells apart; and the files they cannot write.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "core/full_system_status.h"

namespace Sorvane::Test {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string Golden(const char* name)
{
    const char* source = std::getenv("SORVANE_SOURCE_DIR");
    EXPECT_NE(source, nullptr) << "SORVANE_SOURCE_DIR names the source tree";
    return ReadFile(fs::path(source != nullptr ? source : ".") / "tests/core/golden" / name);
}

class SystemReports : public ::testing::Test {
protected:
    void SetUp() override
    {
        FeedStatus(system, FillFullSystem);
        // Slots the chassis never reports as such: a type the report does not know, the chassis'
        // own type, and an unconfigured slot without a card.
        system.ConfigSlot(1, 14, static_cast<SlotType>(12), SlotStatus::Ok, 0, 0, 0);
        system.ConfigSlot(1, 15, SlotType::Chassis, SlotStatus::Ok, 0, 0, 0);
        system.ConfigSlot(1, 16, SlotType::None, SlotStatus::Unconfigured, 0, 0, 0);
        FeedStatus(system, [](StatusPacket& status) {
            using S = SensorConfig;
            ReportSensorFields(status, 0x100, S::SENSOR_STATUS_READY, 0x1E24000, 12.5f, -3.75f, 1000.0625f);
            ReportSensorFields(status, 0x101, S::SENSOR_STATUS_ERROR, 0xABCDEF00, 5.0f, 5.0f, 5.0f);
            ReportSensorFields(status, 0x102, S::SENSOR_STATUS_UNAVAILABLE, 0x100, 1.0f, 1.0f, 1.0f);
            ReportSensor(status, 0x103, S::SENSOR_STATUS_STARTED, 0xFFFFFFFFFF);
            ReportSensorFields(status, 0x200, S::SENSOR_STATUS_READY, 0x12345678AB, -0.5f, 0.0f, 250.25f);
            ReportSensor(status, 0x10000, S::SENSOR_STATUS_OFF, 0x7FFFFFFF00);
        });
    }

    std::string File(const char* name) const { return (home.Path() / name).string(); }

    TemporaryHome home;
    SorvaneSystemImpl system{"127.0.0.1"};
};

TEST_F(SystemReports, SystemReportMatchesItsGoldenFile)
{
    ASSERT_TRUE(system.SaveSystemConfig(File("system.txt")));
    EXPECT_EQ(ReadFile(File("system.txt")), Golden("system_report.txt"));
}

TEST_F(SystemReports, SensorTableMatchesItsGoldenFile)
{
    // Sensor 7 has no record, sensor 9 an empty label.
    const std::map<int, std::string> positions{{1, "A12"}, {5, "B3"}, {7, "C1"}, {9, ""}};
    ASSERT_TRUE(system.SaveSensorInfo(File("sensors.tsv"), positions));
    EXPECT_EQ(ReadFile(File("sensors.tsv")), Golden("sensor_table.tsv"));

    // A file that exists is replaced, not appended to.
    ASSERT_TRUE(system.SaveSensorInfo(File("sensors.tsv"), positions));
    EXPECT_EQ(ReadFile(File("sensors.tsv")), Golden("sensor_table.tsv"));
}

TEST(SystemReportsOfAnEmptySystem, HoldOnlyTheirHeadings)
{
    TemporaryHome home;
    SorvaneSystemImpl system{"127.0.0.1"};
    ASSERT_TRUE(system.SaveSystemConfig(home.Path().string() + "/system.txt"));
    EXPECT_EQ(ReadFile(home.Path().string() + "/system.txt"), "Sensors:\n");
    ASSERT_TRUE(system.SaveSensorInfo(home.Path().string() + "/sensors.tsv", {}));
    EXPECT_EQ(ReadFile(home.Path().string() + "/sensors.tsv"),
              "sensor_num\tserial\tsensor_card_serial\tposition\tbx\tby\tbz\n");
}

TEST(SystemReportsOfAnEmptySystem, ASensorWhoseSlotHoldsNoSensorCardHasNoCardSerial)
{
    // Slot 1 is listed as a sensor card and again as a digital output: the socket table keeps the
    // sensor, the slot record the later type.
    TemporaryHome home;
    SorvaneSystemImpl system{"127.0.0.1"};
    FeedStatus(system, [](StatusPacket& status) {
        ChassisConfig* chassis = status.add_chassis_config();
        chassis->set_chassis_num(0);
        AddCard(*chassis, 1, SlotConfig::SLOT_TYPE_SENSOR_CARD, 0x11, 0, 0);
        AddCard(*chassis, 1, SlotConfig::SLOT_TYPE_DIGITAL_OUTPUT, 0x12, 0, 0);
    });
    FeedStatus(system, [](StatusPacket& status) { ReportSensor(status, 0x0, SensorConfig::SENSOR_STATUS_OFF, 0x100); });
    ASSERT_TRUE(system.SaveSensorInfo(home.Path().string() + "/sensors.tsv", {}));
    EXPECT_EQ(ReadFile(home.Path().string() + "/sensors.tsv"),
              "sensor_num\tserial\tsensor_card_serial\tposition\tbx\tby\tbz\n1\t000001\tn/a\tn/a\tn/a\tn/a\tn/a\n");
}

TEST(SystemReportsOfAnEmptySystem, ASensorCardBeyondSlot16NumbersAndListsItsSensors)
{
    // Slot 17 counts like any slot: its sensors follow those of slot 1, as sensors 5 to 8.
    TemporaryHome home;
    SorvaneSystemImpl system{"127.0.0.1"};
    FeedStatus(system, [](StatusPacket& status) {
        ChassisConfig* chassis = status.add_chassis_config();
        chassis->set_chassis_num(0);
        AddCard(*chassis, 1, SlotConfig::SLOT_TYPE_SENSOR_CARD, 0x11, 0, 0);
        AddCard(*chassis, 17, SlotConfig::SLOT_TYPE_SENSOR_CARD, 0x12, 0, 0);
    });
    FeedStatus(system, [](StatusPacket& status) {
        ReportSensor(status, 0x1000, SensorConfig::SENSOR_STATUS_OFF, 0x100);
        ReportSensor(status, 0x1003, SensorConfig::SENSOR_STATUS_OFF, 0x200);
    });
    ASSERT_TRUE(system.SaveSensorInfo(home.Path().string() + "/sensors.tsv", {{8, "A2"}}));
    EXPECT_EQ(ReadFile(home.Path().string() + "/sensors.tsv"),
              "sensor_num\tserial\tsensor_card_serial\tposition\tbx\tby\tbz\n"
              "5\t000001\tn/a\tn/a\tn/a\tn/a\tn/a\n"
              "8\t000002\tn/a\tA2\tn/a\tn/a\tn/a\n");
    ASSERT_TRUE(system.SaveSystemConfig(home.Path().string() + "/system.txt"));
    const std::string report = ReadFile(home.Path().string() + "/system.txt");
    EXPECT_NE(report.find("Sensors:\n\t5: 000001\n\t8: 000002\n"), std::string::npos) << report;
}

TEST_F(SystemReports, FilesThatCannotBeWrittenGiveFalse)
{
    const std::pair<const char*, std::function<bool(const std::string&)>> reports[] = {
        {"system report", [&](const std::string& path) { return system.SaveSystemConfig(path); }},
        {"sensor table",
         [&](const std::string& path) {
             return system.SaveSensorInfo(path, {{1, "A12"}});
         }},
    };
    // A sensor the socket tables do not know: reading the sensors logs an error for it, so a report
    // must not read them before its file is open.
    system.AddSensor(0x0F03, 0x300);
    for (const auto& [report, save] : reports) {
        SCOPED_TRACE(report);
        SorvaneTest::LogCapture capture;
        // Opening fails: the result says so, no record is written.
        const std::string missing = File("missing") + "/report.txt";
        EXPECT_FALSE(save(missing));
        EXPECT_FALSE(fs::exists(missing));
        EXPECT_FALSE(save(home.Path())) << "a directory";
        EXPECT_TRUE(capture.Texts(spdlog::level::warn).empty());

        // Writing fails after the file opened: reported, never taken for a written report.
        EXPECT_FALSE(save("/dev/full"));
        EXPECT_EQ(capture.Count(std::string("Failed to write the ") + report +
                                " to /dev/full: No space left on device; the file is incomplete"),
                  1u);
        EXPECT_EQ(capture.Count("Failed to write"), 1u);
    }
}

}  // namespace
}  // namespace Sorvane::Test
