// Channel display names and the conversions between channel names and stream ids, on a system
// built from status messages whose socket tables number sensors and inputs differently from the
// stream ids' arithmetic (non-sensor cards in the first slots).

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "core/full_system_status.h"

namespace Sorvane::Test {
namespace {

// Sensor 1 (chassis 0, socket 4; arithmetic number 5), sensor 5 (chassis 0, socket 8; arithmetic
// number 9) and sensor 9 (chassis 1, socket 0).
constexpr uint32_t kS1Bz = StreamOn(0, 26, 4);
constexpr uint32_t kS1By = StreamOn(0, 27, 4);
constexpr uint32_t kS1Bx = StreamOn(0, 28, 4);
constexpr uint32_t kS5Bz = StreamOn(0, 26, 8);
constexpr uint32_t kS5By = StreamOn(0, 27, 8);
constexpr uint32_t kS5Bx = StreamOn(0, 28, 8);
constexpr uint32_t kS9Bz = StreamOn(1, 26, 0);
constexpr uint32_t kS1Acpd = StreamOn(0, 0, 4);       // an internal signal of sensor 1
constexpr uint32_t kUnnumbered = StreamOn(0, 26, 0);  // a field stream of a socket no sensor card holds
constexpr uint32_t kAi1 = StreamOn(0, 134, 0);
constexpr uint32_t kDi1 = StreamOn(0, 133, 5);
constexpr uint32_t kHpiOut1 = StreamOn(0, 141, 18);
constexpr uint32_t kTrigger1 = StreamOn(0, 143, 0);

// The event log with the name changes: "name 0x<id> <name>", and the callbacks' StreamID copies.
class NameLog : public EventLog {
public:
    void callbackAlternateChannelNameChanged(StreamID stream, std::string name) override
    {
        events.push_back(Hex("name", stream.value) + " " + name);
        named.push_back(stream);
        if (onNameChanged) onNameChanged(stream);
    }
    void callbackRemoveChannel(StreamID stream) override
    {
        EventLog::callbackRemoveChannel(stream);
        removed.push_back(stream);
    }

    std::vector<StreamID> named;
    std::vector<StreamID> removed;
    std::function<void(const StreamID&)> onNameChanged;
};

std::string NameEvent(uint32_t id, const std::string& name) { return EventLog::Hex("name", id) + " " + name; }

class DisplayNames : public ::testing::Test {
protected:
    void SetUp() override
    {
        system.RegisterCallbacks(&log);
        FeedStatus(system, FillFullSystem);
        FeedStatus(system, [](StatusPacket& status) {
            ReportSensor(status, 0x100, SensorConfig::SENSOR_STATUS_STARTED, 0x100);
            ReportSensor(status, 0x200, SensorConfig::SENSOR_STATUS_STARTED, 0x200);
            ReportSensor(status, 0x10000, SensorConfig::SENSOR_STATUS_STARTED, 0x300);
        });
        FeedStatus(system, [](StatusPacket& status) {
            ChannelConfig* config = status.mutable_channel_config();
            for (uint32_t id :
                 {kS1Bz, kS1By, kS1Bx, kS5Bz, kS5By, kS5Bx, kS9Bz, kS1Acpd, kUnnumbered, kAi1, kDi1, kHpiOut1}) {
                AddActiveChannel(*config, id, 1000.0);
            }
        });
        log.Clear();
        log.named.clear();
    }
    void TearDown() override { system.RegisterCallbacks(nullptr); }

    std::string DisplayName(uint32_t id)
    {
        const auto& channels = SorvaneSystemImplTestAccess::Channels(system);
        auto found = channels.find(id);
        return found == channels.end() ? "<no channel>" : found->second.streamId.alternateName;
    }

    TemporaryHome home;
    NameLog log;
    SorvaneSystemImpl system{"127.0.0.1"};
};

TEST_F(DisplayNames, ChannelNamesAndStreamIdsConvertThroughTheSocketTables)
{
    struct Case {
        const char* name;
        uint32_t streamId;
    };
    const Case cases[] = {
        {"s1_bz", kS1Bz},
        {"s5_by", kS5By},
        {"s9_bx", StreamOn(1, 28, 0)},
        {"s1_acpd", kS1Acpd},
        {"ai2", StreamOn(0, 134, 1)},
        {"ao4", StreamOn(0, 137, 27)},
        {"di1", kDi1},
        {"hpiin1", StreamOn(0, 139, 18)},
        {"hpiout7", StreamOn(0, 141, 24)},  // the first HPI socket of the peripheral driver
        {"hpiout19", StreamOn(1, 141, 6)},  // the peripheral driver of chassis 1
        {"sl2_coilcurrent", StreamOn(0, 131, 7)},
        {"sl4_coilnum", StreamOn(1, 192, 1)},
        {"ch2_nco_cos", StreamOn(1, 132, 1)},                      // chassis signals: from the name
        {"ch1_carrier_by2bz_freq", StreamOn(0, 135, 1 << 4 | 3)},  // bit 20: the carrier's frequency
        {"sw2_70", StreamOn(1, 197, 5)},                           // software streams: 64 per chassis
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t streamId = 0;
        EXPECT_TRUE(system.GetStreamIdFromNameString(c.name, streamId));
        EXPECT_EQ(streamId, c.streamId) << std::hex << streamId;
        std::string name = "untouched";
        EXPECT_TRUE(system.GetNameStringFromStreamId(c.streamId, name));
        EXPECT_EQ(name, c.name);
    }

    // A name with the prefix "ch" is answered from the name alone, also one of a PTC signal; its id
    // has no ident number, so it has no generated name here.
    uint32_t ptc = 0;
    EXPECT_TRUE(system.GetStreamIdFromNameString("ch3_ptcvol", ptc));
    EXPECT_EQ(ptc, StreamOn(2, 193, 0));
}

TEST_F(DisplayNames, NamesAndIdsWithoutAChannelLeaveTheOutputUntouched)
{
    for (const char* name : {
             "s13_bz",  // 12 sensors
             "s0_bz",
             "s-3_bz",
             "ai5",
             "ao5",
             "di2",
             "hpiin25",
             "sl5_coilnum",
             "s1",      // a sensor name carries its data type
             "s1_ain",  // a data type of another kind of card than the prefix names
             "di1_ain",
             "trig1",  // triggers have no name prefix of their own
             "sw5_1",
             "xyz",
             "",
         }) {
        SCOPED_TRACE(name);
        uint32_t streamId = 0xDEADBEEF;
        EXPECT_FALSE(system.GetStreamIdFromNameString(name, streamId));
        EXPECT_EQ(streamId, 0xDEADBEEFu);
    }
    for (uint32_t id : {
             StreamOn(0, 26, 0),              // socket 0 of chassis 0 holds the analog input card
             StreamOn(1, 141, 0),             // chassis 1 has no HPI socket 0
             kTrigger1, StreamOn(0, 193, 0),  // PTC signal
         }) {
        SCOPED_TRACE(id);
        std::string name = "untouched";
        EXPECT_FALSE(system.GetNameStringFromStreamId(id, name));
        EXPECT_EQ(name, "untouched");
    }
}

TEST_F(DisplayNames, ANameChangeIsStoredBesideTheGeneratedNameAndReportedOnce)
{
    SorvaneTest::LogCapture capture;
    EXPECT_TRUE(system.UpdateAlternateChannelName(kAi1, "left ear"));
    EXPECT_TRUE(system.UpdateAlternateChannelName(kAi1, "left ear"));
    EXPECT_EQ(log.events, (std::vector<std::string>{NameEvent(kAi1, "left ear")}));
    ASSERT_EQ(log.named.size(), 1u);
    EXPECT_EQ(log.named[0].alternateName, "left ear") << "the callback's copy is taken after the change";
    EXPECT_FALSE(log.named[0].alternateNameReplaces);
    EXPECT_EQ(log.named[0].GetName(), "ai1");
    EXPECT_EQ(log.named[0].GetDisplayName(), "left ear");

    std::string name;
    EXPECT_TRUE(system.GetNameStringFromStreamId(kAi1, name));
    EXPECT_EQ(name, "ai1") << "display names play no part in channel names";

    system.ClearAlternateName(kAi1);
    system.ClearAlternateName(kAi1);
    system.ClearAlternateName(kS5Bz);  // never named
    EXPECT_EQ(log.events, (std::vector<std::string>{NameEvent(kAi1, "left ear"), NameEvent(kAi1, "")}));
    EXPECT_EQ(DisplayName(kAi1), "");
    EXPECT_EQ(capture.Texts(), (std::vector<std::string>{
                                   "UpdateAlternateChannelName streamId: 0x8600 name: left ear",
                                   "UpdateAlternateChannelName streamId: 0x8600 name: <empty>",
                               }));

    log.Clear();
    const uint32_t notAnnounced = StreamOn(0, 26, 5);  // sensor 2
    EXPECT_FALSE(system.UpdateAlternateChannelName(notAnnounced, "x"));
    system.ClearAlternateName(notAnnounced);
    EXPECT_TRUE(log.events.empty());
}

TEST_F(DisplayNames, SensorPositionsNameTheFieldChannelsOfTheSensorNumber)
{
    EXPECT_TRUE(system.UpdateSensorPosition(5, "A12"));
    EXPECT_TRUE(system.UpdateSensorPosition(1, "C3"));
    EXPECT_EQ(log.events, (std::vector<std::string>{
                              NameEvent(kS5Bz, "A12_bz-s5"),
                              NameEvent(kS5By, "A12_by-s5"),
                              NameEvent(kS5Bx, "A12_bx-s5"),
                              NameEvent(kS1Bz, "C3_bz-s1"),
                              NameEvent(kS1By, "C3_by-s1"),
                              NameEvent(kS1Bx, "C3_bx-s1"),
                          }));
    EXPECT_EQ(DisplayName(kS1Acpd), "") << "only field channels carry positions";

    log.Clear();
    EXPECT_FALSE(system.UpdateSensorPosition(5, ""));
    EXPECT_FALSE(system.UpdateSensorPosition(12, "B1")) << "sensor 12 has no channel";
    EXPECT_FALSE(system.UpdateSensorPosition(0, "B1"));
    EXPECT_FALSE(system.UpdateSensorPosition(-1, "B1")) << "the ident number of a channel without one";
    EXPECT_TRUE(system.UpdateSensorPosition(5, "A12")) << "unchanged names still count";
    EXPECT_TRUE(log.events.empty());
    EXPECT_EQ(DisplayName(kS5Bx), "A12_bx-s5");

    // Sensor 5 sits where the arithmetic numbering puts sensor 9, sensor 1 where it puts sensor 5:
    // clearing sensor 5 clears exactly what naming sensor 5 set.
    system.ClearSensorPosition(5);
    EXPECT_EQ(log.events, (std::vector<std::string>{NameEvent(kS5Bz, ""), NameEvent(kS5By, ""), NameEvent(kS5Bx, "")}));
    EXPECT_EQ(DisplayName(kS1Bz), "C3_bz-s1");
    EXPECT_EQ(DisplayName(kS9Bz), "");

    log.Clear();
    system.ClearAlternateSensorNames();
    EXPECT_EQ(log.events, (std::vector<std::string>{NameEvent(kS1Bz, ""), NameEvent(kS1By, ""), NameEvent(kS1Bx, "")}));
}

TEST_F(DisplayNames, ASensorStatusChangeClearsItsPositionNames)
{
    EXPECT_TRUE(system.UpdateSensorPosition(5, "A12"));
    EXPECT_TRUE(system.UpdateSensorPosition(1, "C3"));
    system.ClearAlternateName(kS5Bx);
    log.Clear();

    auto report = [&](uint32_t sensorId, SensorConfig::SensorStatusType state) {
        FeedStatus(system, [&](StatusPacket& status) { ReportSensor(status, sensorId, state, 0x200); });
    };
    report(0x200, SensorConfig::SENSOR_STATUS_STARTED);  // unchanged status: nothing happens
    EXPECT_EQ(log.Only("name"), std::vector<std::string>{});

    report(0x200, SensorConfig::SENSOR_STATUS_READY);
    EXPECT_EQ(log.events,
              (std::vector<std::string>{NameEvent(kS5Bz, ""), NameEvent(kS5By, ""), "status 5 5", "sensors"}));
    EXPECT_EQ(DisplayName(kS1Bz), "C3_bz-s1");

    log.Clear();
    FeedStatus(system, [](StatusPacket& status) { status.add_sensor_removed(0x100); });
    EXPECT_EQ(log.events,
              (std::vector<std::string>{NameEvent(kS1Bz, ""), NameEvent(kS1By, ""), NameEvent(kS1Bx, ""), "sensors"}));
}

TEST_F(DisplayNames, ARemovedChannelIsReportedWithoutItsDisplayName)
{
    // A channel the chassis removes loses its display name before its removal is reported.
    EXPECT_TRUE(system.UpdateSensorPosition(9, "D4"));
    log.Clear();
    FeedStatus(system, [](StatusPacket& status) { status.mutable_channel_config()->add_removed_channels(kS9Bz); });
    EXPECT_EQ(log.events, (std::vector<std::string>{NameEvent(kS9Bz, ""), EventLog::Hex("remove", kS9Bz), "channels"}));
    ASSERT_EQ(log.removed.size(), 1u);
    EXPECT_EQ(log.removed[0].alternateName, "");

    // A trigger channel carries its trigger's name in place of the generated one.
    ASSERT_TRUE(system.ConfigureDigitalTrigger(1, "button", 1, TriggerDigitalConfig::AnySet, 0x1, false));
    SendSample(system, 1000, {{kDi1, 1}});
    SendSample(system, 1125, {{kDi1, 1}});
    const std::vector<std::string> added = log.Only("add");
    ASSERT_NE(std::find(added.begin(), added.end(), EventLog::Hex("add", kTrigger1)), added.end());
    log.Clear();
    log.removed.clear();

    // Disabled, the trigger's channel goes at the call, without its name.
    ASSERT_TRUE(system.DisableTrigger(1));
    SendSample(system, 1250, {{kDi1, 1}});
    Flush(system, 1375);
    EXPECT_EQ(log.Only("name"), (std::vector<std::string>{NameEvent(kTrigger1, "")}));
    ASSERT_EQ(log.removed.size(), 1u);
    EXPECT_EQ(log.removed[0].value, kTrigger1);
    EXPECT_EQ(log.removed[0].alternateName, "");
    EXPECT_FALSE(log.removed[0].alternateNameReplaces);
    EXPECT_EQ(log.removed[0].GetName(), "trig1");
}

TEST_F(DisplayNames, CallbacksThatAddChannelsDoNotDisturbALoopOverTheTable)
{
    EXPECT_TRUE(system.UpdateSensorPosition(5, "A12"));
    EXPECT_TRUE(system.UpdateSensorPosition(1, "C3"));
    EXPECT_TRUE(system.UpdateSensorPosition(9, "D4"));
    log.Clear();

    // Each change adds trigger channels from the callback, enough to make the channel table grow.
    uint32_t nextTrigger = 1;
    log.onNameChanged = [&](const StreamID&) {
        for (int i = 0; i < 16; ++i, ++nextTrigger) {
            system.ConfigureDigitalTrigger(nextTrigger, "t", 1, TriggerDigitalConfig::AnySet, 0x1, false);
        }
    };
    system.ClearAlternateSensorNames();
    EXPECT_EQ(log.Only("name"), (std::vector<std::string>{
                                    NameEvent(kS9Bz, ""),
                                    NameEvent(kS1Bz, ""),
                                    NameEvent(kS1By, ""),
                                    NameEvent(kS1Bx, ""),
                                    NameEvent(kS5Bz, ""),
                                    NameEvent(kS5By, ""),
                                    NameEvent(kS5Bx, ""),
                                }));
    EXPECT_GE(SorvaneSystemImplTestAccess::Channels(system).size(), 12u + 7 * 16);
}

}  // namespace
}  // namespace Sorvane::Test
