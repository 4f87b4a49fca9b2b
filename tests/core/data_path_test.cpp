// The data path: channel life cycle, sample blocks, gap filling and calibration, driven through
// the message parser (channel configurations) and ParseData (packets from the simulator's
// builder).

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "core/datapath_test_support.h"

namespace Sorvane::Test {
namespace {

class DataPathTest : public SystemFixture {
protected:
    static constexpr int64_t kDropped = 666;  // a value that must never reach a block
};

TEST_F(DataPathTest, AnnouncedChannelsBecomeValidWithTheirFirstValue)
{
    Announce({kBz1, kBz2});
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"channels"}));
    ASSERT_NE(Channel(kBz1), nullptr);
    EXPECT_FALSE(Channel(kBz1)->valid);
    EXPECT_EQ(Channel(kBz1)->streamId.identNum, 1);
    EXPECT_EQ(Channel(kBz2)->streamId.identNum, 2);
    EXPECT_TRUE(Access::ChannelsConfigured(*system));
    EXPECT_EQ(Access::TimestampDelta(*system), 0u);

    SendSample(*system, kStart, {{kBz1, 1}, {kBz2, 2}});
    EXPECT_TRUE(TakeEvents().empty()) << "a sample is handled when the next timestamp arrives";
    SendSample(*system, kStart + kStep, {{kBz1, 1}, {kBz2, 2}});
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{EventLog::Hex("add", kBz1), EventLog::Hex("add", kBz2)}));
    EXPECT_TRUE(Channel(kBz1)->valid);
    EXPECT_EQ(Channel(kBz1)->lastTimestamp, kStart);
    EXPECT_EQ(Access::TimestampDelta(*system), kStep);
}

TEST_F(DataPathTest, ChannelLifeCycle)
{
    LogCapture logs;
    Announce({kBz1, kBz2});
    uint64_t t = kStart;
    auto sample = [&](std::vector<StreamValue> values) {
        SendSample(*system, t, values);
        t += kStep;
    };
    sample({{kBz1, 1}, {kBz2, 2}});
    sample({{kBz1, 1}});  // completes the first sample: both valid
    EXPECT_EQ(TakeEvents(),
              (std::vector<std::string>{"channels", EventLog::Hex("add", kBz1), EventLog::Hex("add", kBz2)}));

    // A valid channel missing from a sample is removed at once.
    sample({{kBz1, 1}, {kBz2, 2}});
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{EventLog::Hex("remove", kBz2)}));
    EXPECT_EQ(Channel(kBz2), nullptr);

    // Its values that come back belong to an unannounced stream: dropped, logged once.
    for (int i = 0; i < 4; ++i) sample({{kBz1, 1}, {kBz2, kDropped}});
    sample({{kBz1, 1}, {kBz2, 2}});  // still being gathered when the channel is announced below
    EXPECT_TRUE(TakeEvents().empty());
    EXPECT_EQ(Access::StreamsWithoutAdd(*system).count(kBz2), 1u);
    EXPECT_EQ(logs.Count("Detected new stream without add: " + Id(kBz2)), 1u);

    // Announcing a stream whose values already arrive makes it valid inside the configuration.
    ChangeChannels({kBz2}, {});
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{EventLog::Hex("add", kBz2), "channels"}));
    EXPECT_TRUE(Channel(kBz2)->valid);
    EXPECT_TRUE(Access::StreamsWithoutAdd(*system).empty());

    // Removed by configuration while its values still arrive: reported at once, its values
    // dropped until a sample comes without it.
    ChangeChannels({}, {kBz2});
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{EventLog::Hex("remove", kBz2), "channels"}));
    EXPECT_EQ(Access::ChannelsGoingAway(*system).count(kBz2), 1u);
    sample({{kBz1, 1}, {kBz2, kDropped}});
    sample({{kBz1, 1}, {kBz2, kDropped}});
    EXPECT_EQ(Access::ChannelsGoingAway(*system).count(kBz2), 1u);
    EXPECT_GE(logs.Count("Received data for channel going away: " + Id(kBz2)), 1u);
    sample({{kBz1, 1}});
    sample({{kBz1, 1}});
    EXPECT_TRUE(Access::ChannelsGoingAway(*system).empty());
    EXPECT_EQ(logs.Count("No longer detected data for " + Id(kBz2)), 1u);
    EXPECT_TRUE(Access::StreamsWithoutAdd(*system).empty()) << "going-away values are not unannounced streams";
    EXPECT_TRUE(TakeEvents().empty());

    // The removal of the last channel forgets the step; the next valid channel sets it again.
    ChangeChannels({}, {kBz1});
    EXPECT_EQ(Access::TimestampDelta(*system), 0u);

    // No value of a stream without a record ever reached a block.
    system->SetQueueSize(1);
    for (double value : Row(kBz2)) EXPECT_NE(value, Calibrated(kBz2, kDropped));
    EXPECT_FALSE(Row(kBz2).empty());
}

TEST_F(DataPathTest, ReconnectionReadsConfigurationsAsChanges)
{
    Announce({kBz1});
    TakeEvents();
    // The first configuration of a new connection lists only active channels: nothing changes.
    FeedStatus(*system, [](StatusPacket& status) {
        AddActiveChannel(*status.mutable_channel_config(), kBz2, 1000.0);
        AddActiveChannel(*status.mutable_channel_config(), kBz1, 1000.0);
    });
    EXPECT_TRUE(TakeEvents().empty());
    EXPECT_EQ(Channel(kBz2), nullptr);
    // An added id without a record in active_channels is skipped.
    FeedStatus(*system, [](StatusPacket& status) { status.mutable_channel_config()->add_added_channels(kBy1); });
    EXPECT_EQ(Channel(kBy1), nullptr);
    EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(DataPathTest, BlocksHoldQueueSizeSamplesWithEqualRows)
{
    struct Case {
        uint32_t queueSize;
        size_t expectedRowLength;
    };
    for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{3, 3}, Case{100, 100}}) {
        SCOPED_TRACE(c.queueSize);
        log.Clear();
        auto fresh = std::make_unique<SorvaneSystemImpl>("127.0.0.1");
        fresh->RegisterCallbacks(&log);
        FeedStatus(*fresh, FillTestChassis);
        FeedStatus(*fresh, [](StatusPacket& status) {
            for (uint32_t id : {kBz1, kBz2, kBy1}) AddActiveChannel(*status.mutable_channel_config(), id, 1000.0);
        });
        fresh->SetQueueSize(c.queueSize);
        const size_t samples = 3 * c.expectedRowLength;
        for (size_t i = 0; i <= samples; ++i) {
            SendSample(*fresh, kStart + i * kStep, {{kBz1, int64_t(i)}, {kBz2, -int64_t(i)}, {kBy1, 7}});
        }
        ASSERT_EQ(log.blocks.size(), 3u);
        for (size_t b = 0; b < log.blocks.size(); ++b) {
            const SampleBlock& block = log.blocks[b];
            EXPECT_EQ(block.channelsChanged, b == 0);
            EXPECT_EQ(block.sampleRate, 1000.0);
            ASSERT_EQ(block.channels.size(), 3u);
            for (const ChannelSamples& row : block.channels) EXPECT_EQ(row.samples.size(), c.expectedRowLength);
        }
        fresh->RegisterCallbacks(nullptr);
    }
}

TEST_F(DataPathTest, NewChannelInTheMiddleOfABlockDeliversTheShorterBlock)
{
    Announce({kBz1, kBy1});
    system->SetQueueSize(4);
    uint64_t t = kStart;
    for (int i = 0; i < 3; ++i, t += kStep) SendSample(*system, t, {{kBz1, i}});
    // by1 starts: the three bz1-only samples go out as a shorter block.
    for (int i = 0; i < 5; ++i, t += kStep) SendSample(*system, t, {{kBz1, i}, {kBy1, i}});
    ASSERT_EQ(log.blocks.size(), 2u);
    EXPECT_TRUE(log.blocks[0].channelsChanged);
    ASSERT_EQ(log.blocks[0].channels.size(), 1u);
    EXPECT_EQ(log.blocks[0].channels[0].samples.size(), 3u);
    EXPECT_TRUE(log.blocks[1].channelsChanged);
    ASSERT_EQ(log.blocks[1].channels.size(), 2u);
    for (const ChannelSamples& row : log.blocks[1].channels) EXPECT_EQ(row.samples.size(), 4u);
}

TEST_F(DataPathTest, SetQueueSizeDeliversPendingSamplesFirst)
{
    Announce({kBz1});
    for (int i = 0; i <= 5; ++i) SendSample(*system, kStart + i * kStep, {{kBz1, i}});
    EXPECT_TRUE(log.blocks.empty());
    system->SetQueueSize(2);
    ASSERT_EQ(log.blocks.size(), 1u);
    EXPECT_EQ(log.blocks[0].channels[0].samples.size(), 5u);
    for (int i = 6; i <= 9; ++i) SendSample(*system, kStart + i * kStep, {{kBz1, i}});
    ASSERT_EQ(log.blocks.size(), 3u);
    EXPECT_TRUE(log.blocks[1].channelsChanged) << "the new size starts with rebuilt rows";
    EXPECT_EQ(log.blocks[1].channels[0].samples.size(), 2u);
    EXPECT_EQ(Row(kBz1).size(), 9u) << "no sample lost or repeated across the change";
}

TEST_F(DataPathTest, BlocksAreCalibratedAndNaNStaysNaN)
{
    Announce({kBz1, kAin1});
    system->SetQueueSize(4);
    const std::vector<int64_t> raw = {-1, 16777219, INT32_MIN, INT32_MAX};
    uint64_t t = kStart;
    for (int64_t value : raw) {
        SendSample(*system, t, {{kBz1, value}, {kAin1, value}});
        t += kStep;
    }
    SendSample(*system, t + kStep, {{kBz1, 0}, {kAin1, 0}});  // one missing tick: NaN
    SendSample(*system, t + 2 * kStep, {{kBz1, 0}, {kAin1, 0}});
    system->SetQueueSize(4);
    const std::vector<double> bz = Row(kBz1);
    const std::vector<double> ain = Row(kAin1);
    ASSERT_EQ(bz.size(), 6u);
    for (size_t i = 0; i < raw.size(); ++i) {
        EXPECT_DOUBLE_EQ(bz[i], Calibrated(kBz1, double(raw[i])));
        EXPECT_DOUBLE_EQ(ain[i], Calibrated(kAin1, double(raw[i])));
    }
    EXPECT_TRUE(std::isnan(bz[4]));
    EXPECT_TRUE(std::isnan(ain[4]));
}

TEST_F(DataPathTest, GapsAreFilledWithNaNUpToTheBound)
{
    struct Case {
        const char* name;
        double rate;
        int64_t step;  // ticks from the last sample to the next one
        size_t nanSamples;
        bool gapLogged;
        int outageSeconds = 0;  // how long before the gap the last block came
        size_t nanSlack = 0;    // NaN beyond nanSamples that the time the test takes may add
    };
    const Case cases[] = {
        {"exact step", 1000.0, 125, 0, false},
        {"one tick missing", 1000.0, 250, 1, true},
        {"two ticks missing", 1000.0, 375, 2, true},
        {"not a whole step", 1000.0, 200, 1, true},
        {"backwards", 1000.0, -125, 0, true},
        {"3000 Hz steps 42, 41 is a gap", 3000.0, 41, 0, true},
        {"3000 Hz, two steps", 3000.0, 84, 1, true},
        {"an hour after an outage of 8 s: capped at 5 s", 1000.0, 3600LL * 125000, 5000, true, 8},
        // No time passed: a corrupt or moved clock, whose NaN is bounded like its skip.
        {"an hour at once: the second the bound allows", 1000.0, 3600LL * 125000, 1000, true, 0, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        EventLog events;
        SorvaneSystemImpl fresh("127.0.0.1");
        fresh.RegisterCallbacks(&events);
        FeedStatus(fresh, FillTestChassis);
        FeedStatus(fresh, [&](StatusPacket& status) {
            AddActiveChannel(*status.mutable_channel_config(), kBz1, c.rate);
            AddActiveChannel(*status.mutable_channel_config(), kBz2, c.rate);
        });
        fresh.SetQueueSize(1000);
        const uint64_t delta = static_cast<uint64_t>(std::llround(125000.0 / c.rate));
        uint64_t t = 10'000'000;
        SendSample(fresh, t, {{kBz1, 1}, {kBz2, 1}});
        t += delta;
        SendSample(fresh, t, {{kBz1, 1}, {kBz2, 1}});
        t += static_cast<uint64_t>(c.step);
        Access::BackdateLastSamples(fresh, std::chrono::seconds(c.outageSeconds));
        SendSample(fresh, t, {{kBz1, 2}, {kBz2, 2}});
        // After the gap the stream goes on from the new timestamp without another gap.
        for (int i = 1; i <= 3; ++i) SendSample(fresh, t + i * delta, {{kBz1, 3}, {kBz2, 3}});
        fresh.SetQueueSize(1000);

        size_t nan = 0;
        size_t values = 0;
        for (const SampleBlock& block : events.blocks) {
            ASSERT_EQ(block.channels.size(), 2u);
            EXPECT_EQ(block.channels[0].samples.size(), block.channels[1].samples.size());
            for (double v : block.channels[0].samples) {
                ++values;
                if (std::isnan(v)) ++nan;
            }
        }
        EXPECT_GE(nan, c.nanSamples);
        EXPECT_LE(nan, c.nanSamples + c.nanSlack);
        EXPECT_EQ(values, 5 + nan);
        EXPECT_EQ(logs.Count("Detected timestamp gap"), c.gapLogged ? 1u : 0u);
        fresh.RegisterCallbacks(nullptr);
    }
}

TEST_F(DataPathTest, ASecondValueOfAStreamInOneSampleNeverLengthensItsRow)
{
    Announce({kBz1, kBz2});
    system->SetQueueSize(3);
    uint64_t t = kStart;
    for (int i = 0; i < 4; ++i, t += kStep) {
        // Two packets of one timestamp that both carry bz1.
        SendPacket(*system, BuildPacket(t, {{kBz1, 10 + i}, {kBz2, 20 + i}}));
        SendPacket(*system, BuildPacket(t, {{kBz1, 99}}));
    }
    ASSERT_EQ(log.blocks.size(), 1u);
    for (const ChannelSamples& row : log.blocks[0].channels) EXPECT_EQ(row.samples.size(), 3u);
    const std::vector<double> bz1 = Row(kBz1);
    for (size_t i = 0; i < bz1.size(); ++i) EXPECT_DOUBLE_EQ(bz1[i], Calibrated(kBz1, 10.0 + i));
}

// A chassis clock that keeps repeating ticks gives every stream of each repeated sample a second
// value: one record per sample, naming how many streams, and a few such records a second, however
// many samples repeat.
TEST_F(DataPathTest, SecondValuesAreToldOncePerSampleAFewTimesASecond)
{
    Announce({kBz1, kBz2});
    LogCapture logs;
    const auto start = std::chrono::steady_clock::now();
    constexpr int kRepeated = 200;
    uint64_t t = kStart;
    for (int i = 0; i < kRepeated; ++i, t += kStep) {
        SendPacket(*system, BuildPacket(t, {{kBz1, 10 + i}, {kBz2, 20 + i}}));
        SendPacket(*system, BuildPacket(t, {{kBz1, 99}, {kBz2, 99}}));
    }
    Flush(*system, t);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const size_t records = logs.Count("Dropped a second value");
    EXPECT_EQ(logs.Count("Dropped a second value for 2 streams in the sample of " + std::to_string(kStart)), 1u)
        << logs.Text(spdlog::level::warn);
    EXPECT_LE(static_cast<double>(records), (elapsed + 1.0) * ReportLimiter::kReportsPerSecond)
        << records << " records in " << elapsed << " s";
    const std::vector<double> bz1 = Row(kBz1);
    ASSERT_EQ(bz1.size(), static_cast<size_t>(kRepeated));
    for (size_t i = 0; i < bz1.size(); ++i) EXPECT_DOUBLE_EQ(bz1[i], Calibrated(kBz1, 10.0 + i));
}

// A channel table out of step with the rows does so sample after sample: the values without a row
// and the samples that leave a row unfilled are told a few times a second, each record after the
// first with the count of those left out, not once per sample.
TEST_F(DataPathTest, ValuesWithoutARowAreToldAFewTimesASecond)
{
    Announce({kBz1, kBz2});
    uint64_t t = kStart;
    SendSample(*system, t, {{kBz1, 1}, {kBz2, 2}});
    t += kStep;
    SendSample(*system, t, {{kBz1, 1}, {kBz2, 2}});
    Access::ForgetRow(*system, kBz2);
    LogCapture logs;
    const auto start = std::chrono::steady_clock::now();
    // For more than a second, so that a record after the first second says how many were left out.
    size_t samples = 0;
    while (samples < 400 || std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1200)) {
        t += kStep;
        SendSample(*system, t, {{kBz1, 1}, {kBz2, 2}});
        ++samples;
    }
    Flush(*system, t + kStep);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double allowed = (elapsed + 1.0) * ReportLimiter::kReportsPerSecond;
    const std::vector<std::string> texts = logs.Texts(spdlog::level::err);
    for (const std::string kind : {"Failed to queue sample for stream 0x" + fmt::format("{:06x}", kBz2),
                                   std::string("Failed to insert expected number of data samples. Expected: 2 "
                                               "Inserted: 1")}) {
        SCOPED_TRACE(kind);
        size_t records = 0;
        size_t withCount = 0;
        for (const std::string& text : texts) {
            if (text.rfind(kind, 0) != 0) continue;
            ++records;
            withCount += text.find(" not logged)") != std::string::npos ? 1 : 0;
        }
        EXPECT_GE(records, 1u) << logs.Text(spdlog::level::err);
        EXPECT_LE(static_cast<double>(records), allowed) << records << " records in " << elapsed << " s";
        // The samples outnumber the records: one after the first second says how many were left out.
        EXPECT_GT(static_cast<double>(samples), allowed);
        EXPECT_GE(withCount, 1u) << logs.Text(spdlog::level::err);
    }
    const std::vector<double> bz2 = Row(kBz2);
    ASSERT_FALSE(bz2.empty());
    EXPECT_TRUE(std::isnan(bz2.back())) << "the unfilled row holds NaN";
}

// Steady samples take a road without lookups (a plan made from an earlier sample of the same
// streams). Every disturbance must leave that road for exactly the samples it touches: a second
// value in a sample, a stream nobody announced, a channel that stops and comes back, a gap. The
// rows must then hold, stream by stream, exactly the values (or NaN) the checked road gives.
TEST_F(DataPathTest, SteadySamplesAroundDisturbancesKeepEveryValueInItsRow)
{
    Announce({kBz1, kBz2, kBy1});
    system->SetQueueSize(7);  // blocks straddle the disturbances
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    std::map<uint32_t, std::vector<double>> expected;
    uint64_t t = kStart;
    for (int i = 0; i < 60; ++i, t += kStep) {
        if (i == 40) ChangeChannels({kBy1}, {});  // by1 announced again: sample 39, pending, has it
        if (i == 50) {
            t += 2 * kStep;  // two samples missing: NaN in every valid row
            for (uint32_t id : {kBz1, kBz2, kBy1}) expected[id].insert(expected[id].end(), 2, kNaN);
        }
        std::vector<StreamValue> values = {{kBz1, 1000 + i}, {kBz2, -2000 - i}};
        const bool by1Sends = i < 30 || i >= 35;  // stops (removed at once), then sends unannounced
        if (by1Sends) values.push_back({kBy1, 0x7F000000 + i});
        if (i >= 25) values.push_back({kAin1, 5});  // never announced: dropped
        SendSample(*system, t, values);
        if (i == 20) SendPacket(*system, BuildPacket(t, {{kBz1, kDropped}}));  // a second bz1 value
        expected[kBz1].push_back(1000 + i);
        expected[kBz2].push_back(-2000 - i);
        if (i < 30 || i >= 39) expected[kBy1].push_back(0x7F000000 + i);
    }
    Flush(*system, t);
    system->SetQueueSize(100);  // delivers what is pending

    for (const SampleBlock& block : log.blocks) {
        for (const ChannelSamples& row : block.channels)
            EXPECT_EQ(row.samples.size(), block.channels.front().samples.size());
    }
    EXPECT_TRUE(Row(kAin1).empty());
    for (uint32_t id : {kBz1, kBz2, kBy1}) {
        SCOPED_TRACE(Id(id));
        const std::vector<double> row = Row(id);
        ASSERT_EQ(row.size(), expected[id].size());
        for (size_t i = 0; i < row.size(); ++i) {
            if (std::isnan(expected[id][i])) {
                EXPECT_TRUE(std::isnan(row[i])) << "sample " << i;
            } else {
                EXPECT_EQ(row[i], Calibrated(id, expected[id][i])) << "sample " << i;
            }
        }
    }
    EXPECT_EQ(Channel(kBz1)->lastTimestamp, t - kStep);
}

TEST_F(DataPathTest, APacketThatFailsToDecodeStillCompletesThePreviousSample)
{
    Access::SetErrorPacketPath(*system, (home.Path() / "errorpacket.bin").string());
    Announce({kBz1});
    system->SetQueueSize(1);
    SendSample(*system, kStart, {{kBz1, 5}});
    SendSample(*system, kStart + kStep, {{kBz1, 6}});
    ASSERT_EQ(log.blocks.size(), 1u);

    SorvaneSim::DataPacketBuilder bad(0, kStart + 2 * kStep);
    const uint32_t payload[2] = {0, 1};
    bad.AddRecordWithLength(26, 0, 200, payload);  // claims 200 words
    const std::vector<uint8_t> bytes = bad.Build();
    SendPacket(*system, bytes);
    ASSERT_EQ(log.blocks.size(), 2u) << "the sample of the previous timestamp is delivered";
    EXPECT_DOUBLE_EQ(Row(kBz1).back(), Calibrated(kBz1, 6.0));

    std::ifstream saved(home.Path() / "errorpacket.bin", std::ios::binary);
    const std::vector<uint8_t> content((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, bytes);
}

TEST_F(DataPathTest, UndecodablePacketsAreLoggedAndSavedAFewTimesASecond)
{
    // A peer may send nothing else; each report costs a log record and a file rewrite.
    Access::SetErrorPacketPath(*system, (home.Path() / "errorpacket.bin").string());
    Announce({kBz1});
    LogCapture logs;
    const auto start = std::chrono::steady_clock::now();
    uint64_t t = kStart;
    for (int i = 0; i < 3000; ++i, t += kStep) {
        SorvaneSim::DataPacketBuilder bad(0, t);
        const uint32_t payload[2] = {0, 1};
        bad.AddRecordWithLength(26, 0, 200, payload);
        SendPacket(*system, bad.Build());
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const size_t reports = logs.Count("Error parsing packet");
    EXPECT_GE(reports, 1u);
    EXPECT_LE(reports, static_cast<size_t>(DataParser::kFailureReportsPerSecond * (elapsed + 1.0)))
        << "in " << elapsed << " s";
    EXPECT_LE(logs.Count("Invalid packet"), reports) << "the decoder's own records are limited with the reports";
    EXPECT_TRUE(std::filesystem::is_regular_file(home.Path() / "errorpacket.bin"));
}

TEST_F(DataPathTest, UnannouncedStreamsAreRememberedUpToABound)
{
    // Sources x sensor-kind types x 64 sockets: 70400 distinct streams nobody announced.
    uint64_t t = kStart;
    const std::vector<int32_t> values(64, 7);
    for (uint8_t source = 0; source < 11; ++source, t += kStep) {
        SorvaneSim::DataPacketBuilder builder(source, t);
        for (uint8_t type = 0; type < 100; ++type) builder.AddSensorRecord(type, ~uint64_t{0}, values);
        SendPacket(*system, builder.Build());
    }
    Flush(*system, t);
    EXPECT_EQ(Access::StreamsWithoutAdd(*system).size(), 65536u);

    // A stream that was not remembered still turns valid once announced, with its next value.
    const uint32_t forgotten = StreamOf(99, 63) | 10;
    ASSERT_EQ(Access::StreamsWithoutAdd(*system).count(forgotten), 0u);
    ChangeChannels({forgotten}, {});
    ASSERT_NE(Channel(forgotten), nullptr);
    EXPECT_FALSE(Channel(forgotten)->valid);
    SorvaneSim::DataPacketBuilder next(10, t + kStep);
    next.AddSensorRecord(99, uint64_t{1} << 63, std::vector<int32_t>{8});
    SendPacket(*system, next.Build());
    Flush(*system, t + 2 * kStep);
    EXPECT_TRUE(Channel(forgotten)->valid);
}

TEST_F(DataPathTest, GapsInAllFillNoMoreThanTheClockAllows)
{
    // Timestamps that jump one tick beyond the longest gap, again and again: each jump alone may
    // be filled, together they may fill no more than the time that passed (plus one longest gap).
    // The first jump comes after an outage as long as it, so that the time that passed holds it.
    Announce({kBz1});
    system->SetQueueSize(1000);
    LogCapture logs;
    const auto start = std::chrono::steady_clock::now();
    uint64_t t = kStart;
    constexpr int kJumps = 40;
    SendSample(*system, t, {{kBz1, 1}});
    Access::BackdateLastSamples(*system, std::chrono::seconds(5));
    for (int i = 0; i < kJumps; ++i) {
        t += 5 * 125000 + 1;
        SendSample(*system, t, {{kBz1, 2}});
    }
    Flush(*system, t + kStep);
    system->SetQueueSize(1000);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    size_t nan = 0;
    size_t values = 0;
    for (double v : Row(kBz1)) ++(std::isnan(v) ? nan : values);
    EXPECT_EQ(values, kJumps + 1u);
    EXPECT_GE(nan, 5000u) << "the first jump, as long as an outage may be, is filled";
    EXPECT_LE(static_cast<double>(nan), 5000.0 + elapsed * 1000.0 + 1.0) << "in " << elapsed << " s";
    EXPECT_GE(logs.Count("more samples than the time that passed"), 1u);
}

}  // namespace
}  // namespace Sorvane::Test

namespace Sorvane::Test {
namespace {

// Samples whose streams come in another order (another packet order, a record more or less) must
// still put every value into its own row.
TEST_F(DataPathTest, ValuesFollowTheirStreamsWhateverTheirOrderInASample)
{
    Announce({kBz1, kBz2, kAin1});
    uint64_t t = kStart;
    for (int i = 0; i < 40; ++i, t += kStep) {
        if (i % 3 == 0) {
            // ain first, then the sensor record: another order of the same streams.
            SendPacket(*system, BuildPacket(t, {{kAin1, 3000 + i}}));
            SendPacket(*system, BuildPacket(t, {{kBz1, 1000 + i}, {kBz2, 2000 + i}}));
        } else {
            SendSample(*system, t, {{kBz1, 1000 + i}, {kBz2, 2000 + i}, {kAin1, 3000 + i}});
        }
    }
    system->SetQueueSize(100);
    const std::vector<double> bz1 = Row(kBz1), bz2 = Row(kBz2), ain = Row(kAin1);
    ASSERT_EQ(bz1.size(), 39u);
    for (size_t i = 0; i < bz1.size(); ++i) {
        EXPECT_DOUBLE_EQ(bz1[i], Calibrated(kBz1, 1000.0 + i));
        EXPECT_DOUBLE_EQ(bz2[i], Calibrated(kBz2, 2000.0 + i));
        EXPECT_DOUBLE_EQ(ain[i], Calibrated(kAin1, 3000.0 + i));
    }
}

}  // namespace
}  // namespace Sorvane::Test
