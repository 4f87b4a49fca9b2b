// Filter and trigger set-up of the system object, checked through the values that come out of
// the data path.

#include <cmath>

#include <gtest/gtest.h>

#include "core/datapath_test_support.h"

namespace Sorvane::Test {
namespace {

// Drives triggers and moving-average filters end to end: a test announces channels, sets up a
// trigger or filter, streams raw samples and checks the delivered rows, the channel records and
// the add and remove events. The tests share the fixture's system and event log, while the filter
// table builds a new system for each case. Order matters: the log is cleared before the samples of
// interest are sent, and SetQueueSize is called before a row is read so that queued samples have
// been delivered.
class TriggerTest : public SystemFixture {
protected:
    // Sends one sample per entry and completes the last one with an empty packet of the next
    // timestamp, whose sample the next call's first packet joins.
    void Stream(const std::vector<std::vector<StreamValue>>& samples)
    {
        for (const auto& values : samples) {
            SendSample(*system, m_next, values);
            m_next += kStep;
        }
        Flush(*system, m_next);
    }

    // A sensor report: sensor id 0 is sensor 1 (chassis 0, socket 0).
    void ReportSensor(uint32_t sensorId, uint32_t mode, bool filterDisable)
    {
        FeedStatus(*system, [&](StatusPacket& status) {
            SensorConfig* sensor = status.add_sensor_config();
            sensor->set_sensor_id(sensorId);
            sensor->set_status(SensorConfig::SENSOR_STATUS_READY);
            sensor->set_status_val(SensorConfig::SENSOR_STATUS_READY);
            sensor->set_sensor_mode_val(mode);
            sensor->set_filter_disable(filterDisable);
        });
    }

    // Timestamp of the next sample. It carries over from one Stream call to the next, so time
    // keeps rising through a test however often the trigger or filter is changed in between.
    uint64_t m_next = kStart;
};

TEST_F(TriggerTest, TriggerNumbersMapToTriggerStreams)
{
    // The top byte is (number - 1) modulo 256 and the rest is fixed at 0x8F00. 256 gives 0xFF, 257
    // wraps round to 0x00 and so shares the stream of trigger 1, and 0 wraps down to 0xFF.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {1, 0x008F00}, {2, 0x018F00}, {256, 0xFF8F00}, {257, 0x008F00}, {0, 0xFF8F00},
    };
    for (const auto& [number, stream] : cases) EXPECT_EQ(system->GenStreamForTrigger(number), stream) << number;
}

TEST_F(TriggerTest, AnalogTriggerFollowsTheLevelInVolts)
{
    Announce({kAin1});
    Stream({{{kAin1, 0}}, {{kAin1, 0}}});
    log.Clear();

    // 1.0 V on an analog input is 838860.72 raw.
    ASSERT_TRUE(system->ConfigureAnalogTrigger(1, "stim", 1, TriggerAnalogConfig::Above, 1.0, true));
    const ActiveChannelInfo* trigger = Channel(kTrig1);
    ASSERT_NE(trigger, nullptr);
    // The record exists as soon as the trigger is configured but is not yet valid; the add event
    // checked further down appears only once samples have been streamed.
    EXPECT_FALSE(trigger->valid);
    EXPECT_EQ(trigger->streamId.identNum, 1);
    EXPECT_EQ(trigger->streamId.alternateName, "stim");
    EXPECT_TRUE(trigger->streamId.alternateNameReplaces);
    EXPECT_EQ(trigger->streamId.sampleRate, 1000.0);
    EXPECT_EQ(log.events, (std::vector<std::string>{"data"})) << "the pending samples are delivered first";

    system->SetQueueSize(100);
    log.Clear();
    // The threshold lies between two raw values: 838861 is above 838860.72 and gives 1, 838860 is
    // below it and gives 0. The negative value and INT32_MAX check the sign and the top of the
    // range.
    Stream({{{kAin1, 838861}}, {{kAin1, 838860}}, {{kAin1, -5}}, {{kAin1, INT32_MAX}}});
    system->SetQueueSize(100);
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{EventLog::Hex("add", kTrig1)}));
    EXPECT_EQ(Row(kTrig1), (std::vector<double>{1.0, 0.0, 0.0, 1.0}));
    EXPECT_EQ(Row(kAin1).size(), 4u);

    // Redefined as "at or below" on the same trigger number: the channel stays, named as given last.
    ASSERT_TRUE(system->ConfigureAnalogTrigger(1, "other", 1, TriggerAnalogConfig::Below, 1.0, true));
    EXPECT_TRUE(TakeEvents().empty());
    log.Clear();
    Stream({{{kAin1, 838861}}, {{kAin1, 838860}}});
    system->SetQueueSize(100);
    // The same two inputs as before give the opposite results, so the new comparison has replaced
    // the old one.
    EXPECT_EQ(Row(kTrig1), (std::vector<double>{0.0, 1.0}));
    EXPECT_EQ(Channel(kTrig1)->streamId.alternateName, "other");
}

TEST_F(TriggerTest, TriggerChannelFollowsItsSourceChannel)
{
    LogCapture logs;
    // A source that is not announced yet is no error: the call succeeds with a logged message, and
    // the definition is kept until the channel appears. The trigger has no channel of its own
    // before then.
    EXPECT_TRUE(system->ConfigureAnalogTrigger(3, "late", 1, TriggerAnalogConfig::Above, 0.5, true));
    EXPECT_EQ(logs.Count("Unable to configure trigger for missing stream: " + Id(kAin1)), 1u);
    EXPECT_EQ(Channel(system->GenStreamForTrigger(3)), nullptr);

    Announce({kAin1});
    const ActiveChannelInfo* trigger = Channel(system->GenStreamForTrigger(3));
    ASSERT_NE(trigger, nullptr);
    EXPECT_EQ(trigger->streamId.alternateName, "late");
    EXPECT_EQ(trigger->streamId.identNum, 3);
}

TEST_F(TriggerTest, SourceNumbersThatNameNoInputAreRefused)
{
    Announce({kAin1, kDin1});
    EXPECT_FALSE(system->ConfigureAnalogTrigger(1, "x", 5, TriggerAnalogConfig::Above, 1.0, true));
    // Input 1 is announced and is accepted elsewhere with true as the last argument, so that
    // argument alone causes this refusal. For digital triggers false is accepted with input 1, so
    // the next two calls fail because of the numbers 2 and 0.
    EXPECT_FALSE(system->ConfigureAnalogTrigger(1, "x", 1, TriggerAnalogConfig::Above, 1.0, false));
    EXPECT_FALSE(system->ConfigureDigitalTrigger(1, "x", 2, TriggerDigitalConfig::AnySet, 1, false));
    EXPECT_FALSE(system->ConfigureDigitalTrigger(1, "x", 0, TriggerDigitalConfig::AnySet, 1, false));
    EXPECT_EQ(Channel(kTrig1), nullptr);
    EXPECT_TRUE(system->DisableTrigger(42)) << "disabling what was never configured succeeds";
}

TEST_F(TriggerTest, DigitalTriggerTestsTheInputWord)
{
    Announce({kDin1});
    Stream({{{kDin1, 0}}});
    const uint32_t trigger2 = system->GenStreamForTrigger(2);
    ASSERT_TRUE(system->ConfigureDigitalTrigger(2, "button", 1, TriggerDigitalConfig::AnySet, 0x6, true));
    log.Clear();
    // With mask 0x6 one common bit is enough: 0x4 shares bit 2 and gives 1, while 0x9 has only
    // bits 0 and 3 set and gives 0.
    Stream({{{kDin1, 0x4}}, {{kDin1, 0x0}}, {{kDin1, 0xFFFFFFFF}}, {{kDin1, 0x9}}});
    system->SetQueueSize(100);
    EXPECT_EQ(Row(trigger2), (std::vector<double>{1.0, 0.0, 1.0, 0.0}));
    // The input word is delivered unsigned: all bits set reads as 4294967295, not -1.
    EXPECT_EQ(Row(kDin1), (std::vector<double>{4.0, 0.0, 4294967295.0, 9.0}));
}

TEST_F(TriggerTest, ATriggerOfTheOtherKindReplacesTheFirst)
{
    Announce({kAin1, kDin1});
    Stream({{{kAin1, 0}, {kDin1, 0}}});
    ASSERT_TRUE(system->ConfigureAnalogTrigger(1, "analog", 1, TriggerAnalogConfig::Above, 0.0, true));
    Stream({{{kAin1, 10}, {kDin1, 0}}});
    ASSERT_TRUE(system->ConfigureDigitalTrigger(1, "digital", 1, TriggerDigitalConfig::AllSet, 0x1, false));
    EXPECT_EQ(Channel(kTrig1)->streamId.alternateName, "digital") << "the existing record stays, named as given last";
    // Delivers the samples the analog trigger has already marked, so that clearing the log leaves
    // only values of the digital trigger to be compared.
    system->SetQueueSize(100);
    log.Clear();
    // The analog input no longer feeds the trigger stream; the digital input does, one value per
    // sample.
    Stream({{{kAin1, 10}, {kDin1, 1}}, {{kAin1, 10}, {kDin1, 0}}});
    system->SetQueueSize(100);
    // The analog input stays at 10, which the old trigger would turn into 1 both times, so the 0
    // can only come from the digital input. Exactly two values also show that the two sources do
    // not both write to the stream.
    EXPECT_EQ(Row(kTrig1), (std::vector<double>{1.0, 0.0}));
    EXPECT_TRUE(Access::Parser(*system).GetAnalogTriggerStreams(kAin1).empty());

    // Disabled: its channel goes at the call, and the samples after it no longer carry the
    // trigger stream.
    log.Clear();
    EXPECT_TRUE(system->DisableTrigger(1));
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{EventLog::Hex("remove", kTrig1)}));
    Stream({{{kAin1, 10}, {kDin1, 1}}});
    EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(TriggerTest, MovingAverageFilterFollowsRateModeAndAxis)
{
    struct Case {
        double rate;
        int mode;
        uint32_t type;
        double firstOutput;  // for a first input of 1000: the newest tap times 1000
    };
    // With an empty history the first output is the newest tap times the input: a tap of -0.1112
    // gives -111.2 and one of 0.0625 gives 62.5. An entry of 1000.0 means that this combination
    // gets no filter and the input passes unchanged.
    const Case cases[] = {
        {1000.0, 4, 27, -111.2},  {1000.0, 4, 26, 1000.0}, {1000.0, 9, 27, -111.2}, {1000.0, 5, 26, -111.2},
        {1000.0, 11, 27, -111.2}, {1000.0, 6, 27, 62.5},   {2500.0, 4, 27, 200.0},  {2500.0, 6, 26, 100.0},
        {5000.0, 6, 26, 50.0},    {5000.0, 5, 27, 100.0},  {5000.0, 10, 26, 100.0}, {2000.0, 5, 26, 1000.0},
        {1000.5, 5, 26, 1000.0},  {1000.0, 7, 26, 1000.0}, {5000.0, 8, 27, 1000.0}, {1000.0, 5, 28, 1000.0},
        {1000.0, 3, 27, 1000.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, mode " << c.mode << ", type " << c.type);
        // Declared before the system, so it is destroyed after it and the registered pointer stays
        // valid for the system's whole life.
        EventLog events;
        SorvaneSystemImpl fresh("127.0.0.1");
        fresh.RegisterCallbacks(&events);
        FeedStatus(fresh, FillTestChassis);
        const uint32_t id = StreamOf(c.type, 0);
        FeedStatus(fresh,
                   [&](StatusPacket& status) { AddActiveChannel(*status.mutable_channel_config(), id, c.rate); });
        const bool filtered = c.firstOutput != 1000.0;

        const auto mode = static_cast<SensorFieldCompensationMode>(c.mode);
        EXPECT_TRUE(fresh.AddMovingAverageFilter(id, mode, c.rate));
        // The first call returns true even when the combination has no filter, so only the second
        // call tells the two apart: it fails if a filter is in place and succeeds again if none
        // was made.
        EXPECT_EQ(fresh.AddMovingAverageFilter(id, mode, c.rate), !filtered) << "a second filter is refused";

        // Timestamp step between samples, rounded to a whole number: 1000 Hz gives 125, 5000 Hz
        // gives 25, and 2000 Hz gives 62.5, which becomes 63.
        const uint64_t delta = static_cast<uint64_t>(std::llround(125000.0 / c.rate));
        // A sample is completed by a packet with a later timestamp, so the later ones push out the
        // first, which is the only one checked.
        for (uint64_t i = 0; i < 3; ++i) SendSample(fresh, kStart + i * delta, {{id, 1000}});
        fresh.SetQueueSize(10);
        ASSERT_FALSE(events.blocks.empty());
        ASSERT_FALSE(events.blocks[0].channels.empty());
        // The tolerance is 1e-9 raw units put through the same calibration, because a fixed one
        // would not suit every channel type; abs keeps it positive if the calibration is negative.
        EXPECT_NEAR(events.blocks[0].channels[0].samples[0], Calibrated(id, c.firstOutput),
                    std::abs(Calibrated(id, 1e-9)));
        fresh.RegisterCallbacks(nullptr);
    }
}

TEST_F(TriggerTest, SensorFiltersFollowTheFilterDisableSetting)
{
    ReportSensor(0, 5, false);  // sensor 1, dual-axis mode
    Announce({kBz1, kBz2});     // sensor 2 has no record: no filter
    Stream({{{kBz1, 1000}, {kBz2, 1000}}, {{kBz1, 1000}, {kBz2, 1000}}});
    system->SetQueueSize(100);
    EXPECT_NEAR(Row(kBz1)[0], Calibrated(kBz1, -111.2), 1e-20);
    // The second output adds the next tap, 0.5, applied to the first input: 1000 * (0.5 - 0.1112)
    // = 388.8.
    EXPECT_NEAR(Row(kBz1)[1], Calibrated(kBz1, 1000 * (0.5 - 0.1112)), 1e-20);
    EXPECT_DOUBLE_EQ(Row(kBz2)[0], Calibrated(kBz2, 1000));

    // Disabled: raw values.
    ReportSensor(0, 5, true);
    EXPECT_TRUE(Access::Sensors(*system).at(0).filterDisabled);
    log.Clear();
    Stream({{{kBz1, 1000}, {kBz2, 1000}}});
    system->SetQueueSize(100);
    EXPECT_DOUBLE_EQ(Row(kBz1).back(), Calibrated(kBz1, 1000));

    // Enabled again: a new filter from a zeroed history.
    ReportSensor(0, 5, false);
    log.Clear();
    Stream({{{kBz1, 1000}, {kBz2, 1000}}});
    system->SetQueueSize(100);
    // A history kept from before the filter was disabled would add the shares of earlier inputs,
    // as in the second output above; -111.2 is the newest tap alone.
    EXPECT_NEAR(Row(kBz1).back(), Calibrated(kBz1, -111.2), 1e-20);

    // A report of the current setting changes nothing.
    EXPECT_TRUE(system->UpdateFilterDisable(0, false));
    // A sensor id without a record is answered with false, unlike the repeated setting above,
    // which counts as success.
    EXPECT_FALSE(system->UpdateFilterDisable(0x0F0F0F, true));
}

}  // namespace
}  // namespace Sorvane::Test
