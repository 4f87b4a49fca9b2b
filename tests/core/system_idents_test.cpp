// Ident numbers, sensor numbers and stream ids, converted through the socket tables.

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "common/system_test_access.h"
#include "sorvane/core/sorvane_system_impl.h"

namespace Sorvane {
namespace {

// Checks how one chassis layout turns sensor numbers, ident numbers, sensor ids and stream ids
// into one another. For card types with sockets, a number is the one-based position of an entry in
// that type's socket table, so those expected values follow from the slot order in the fixture's
// setup. Other stream types count a fixed amount per chassis and need no table. This helper packs
// chassis, type and socket into a stream id for the cases that are converted both ways. Failed
// lookups return false and keep the caller's outputs, except for the stream type, which is still
// reported.
uint32_t StreamIdOf(uint32_t chassis, uint32_t type, uint32_t socket) { return chassis | type << 8 | socket << 16; }

class Idents : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Chassis 0: sensor cards in slots 1 and 3, an HPI card in slot 3, slot 1 listed a second
        // time; chassis 1: one sensor card in slot 2.
        ConfigureChassis(
            system,
            {{{1, SlotType::SensorCard}, {3, SlotType::SensorCard}, {3, SlotType::Hpi}, {1, SlotType::SensorCard}},
             {{2, SlotType::SensorCard}}});
    }
    SorvaneSystemImpl system{"127.0.0.1"};
};

TEST_F(Idents, SensorNumbersAndSensorIds)
{
    // A sensor id holds the chassis from bit 16, the card position (slot minus one) from bit 8 and
    // the channel below. Number 13 is the first entry of chassis 1, whose card is in slot 2, hence
    // 0x10100.
    struct Case {
        int sensorNumber;
        uint32_t sensorId;
    };
    // Table: {0,0..3} {0,8..11} {0,0..3 again} {1,4..7}.
    for (const Case c :
         {Case{1, 0x000}, Case{4, 0x003}, Case{5, 0x200}, Case{8, 0x203}, Case{13, 0x10100}, Case{16, 0x10103}}) {
        SCOPED_TRACE(c.sensorNumber);
        uint32_t sensorId = 0xFFFFFFFF;
        EXPECT_TRUE(system.SensorNumToSensorId(sensorId, c.sensorNumber));
        EXPECT_EQ(sensorId, c.sensorId);
    }
    // The repeated slot 1 (numbers 9-12) is always found at its first position.
    int sensorNumber = 0;
    EXPECT_TRUE(system.SensorIdToSensorNum(sensorNumber, 0x002));
    EXPECT_EQ(sensorNumber, 3);
    EXPECT_TRUE(system.SensorIdToSensorNum(sensorNumber, 0x203));
    EXPECT_EQ(sensorNumber, 8);

    uint32_t untouched = 42;
    // The table has 16 entries, so 17 is the first number past its end and 0 lies just before its
    // start.
    for (int missing : {0, -1, 17, 1000}) EXPECT_FALSE(system.SensorNumToSensorId(untouched, missing));
    EXPECT_EQ(untouched, 42u);

    SorvaneTest::LogCapture capture;
    sensorNumber = -5;
    // Card position 1 is slot 2, which is empty on chassis 0, so the id has no table entry.
    EXPECT_FALSE(system.SensorIdToSensorNum(sensorNumber, 0x100));
    EXPECT_EQ(sensorNumber, -5);
    ASSERT_EQ(capture.Records().size(), 1u);
    EXPECT_EQ(capture.Records()[0].text, "Failed to look up sensor id: 000100");
}

TEST_F(Idents, TableLookupsRefuseWhatTheyCannotFind)
{
    int chassis = 9, socket = 9, identNum = 9;
    EXPECT_FALSE(system.TypeNumToChassisAccessorySocket(SlotType::None, 1, chassis, socket));
    EXPECT_FALSE(system.TypeNumToChassisAccessorySocket(SlotType::AnalogInput, 1, chassis, socket));
    EXPECT_FALSE(system.TypeNumToChassisAccessorySocket(static_cast<SlotType>(-3), 1, chassis, socket));
    EXPECT_FALSE(system.TypeNumToChassisAccessorySocket(SlotType::Hpi, 7, chassis, socket));
    // Socket 11 would be the last one of an HPI card in slot 2, but the only HPI card is in slot 3
    // and covers sockets 12 to 17.
    EXPECT_FALSE(system.TypeChassisAccessorySocketToNum(SlotType::Hpi, 0, 11, identNum));
    EXPECT_EQ(chassis, 9);
    EXPECT_EQ(socket, 9);
    EXPECT_EQ(identNum, 9);
    EXPECT_TRUE(system.TypeNumToChassisAccessorySocket(SlotType::Hpi, 6, chassis, socket));
    EXPECT_EQ(chassis, 0);
    EXPECT_EQ(socket, 17);
}

TEST_F(Idents, StreamIdsToIdentNumbers)
{
    struct Case {
        const char* name;
        uint32_t streamId;
        bool found;
        int identNum;
        int streamType;
    };
    // The fixed-count rows fit ident = chassis * count + index + 1: 1 * 4 + 2 + 1 = 7, 2 * 13 + 0
    // + 1 = 27 and 1 * 64 + 63 + 1 = 128. The sensor rows give the table position instead.
    const std::vector<Case> cases = {
        {"nco sub-kind 2 on chassis 1", StreamIdOf(1, 132, 2), true, 7, 132},
        {"carrier 0 on chassis 2", 0x8702, true, 27, 135},
        {"swfull0 index 5 on chassis 0", StreamIdOf(0, 196, 5), true, 6, 196},
        {"swfull3 index 63 on chassis 1", StreamIdOf(1, 199, 63), true, 128, 199},
        {"sensor stream at the fifth table entry", StreamIdOf(0, 26, 8), true, 5, 26},
        {"sensor stream on chassis 1", StreamIdOf(1, 27, 7), true, 16, 27},
        {"sensor stream in no table", StreamIdOf(0, 26, 4), false, -1, 26},
        {"trigger stream", StreamIdOf(0, 143, 0), false, -1, 143},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int identNum = -1;
        int streamType = -1;
        EXPECT_EQ(system.GetIdentNumAndTypeFromStreamId(c.streamId, identNum, streamType), c.found);
        EXPECT_EQ(identNum, c.identNum);
        // Checked for the failing rows too: the type is taken from the id even when no ident
        // number exists.
        EXPECT_EQ(streamType, c.streamType);
        if (c.found) {
            uint32_t back = 0;
            EXPECT_TRUE(system.GetStreamIdFromIdentNumAndType(c.identNum, c.streamType, back));
            EXPECT_EQ(back, c.streamId);
        }
    }
}

TEST_F(Idents, IdentNumbersBelowOneHaveNoStream)
{
    uint32_t streamId = 5;
    EXPECT_FALSE(system.GetStreamIdFromIdentNumAndType(0, 132, streamId));
    EXPECT_FALSE(system.GetStreamIdFromIdentNumAndType(-3, 196, streamId));
    EXPECT_FALSE(system.GetStreamIdFromIdentNumAndType(0, 26, streamId));
    // One past the 16 sensor entries, so the upper end of the table is refused like the lower one.
    EXPECT_FALSE(system.GetStreamIdFromIdentNumAndType(17, 26, streamId));
    EXPECT_EQ(streamId, 5u);
}

TEST_F(Idents, HpiIdentsCountNinetySixPerChassis)
{
    for (int ident = 1; ident <= 6; ++ident) {
        int hpiNum = 0;
        EXPECT_TRUE(system.HpiIdentToHpiNum(hpiNum, ident));
        // Ident 1 is the table's first entry, socket 12 on chassis 0. The HPI number counts
        // sockets whether or not a card is present, so it is 12 + 1 = 13.
        EXPECT_EQ(hpiNum, 12 + ident);
    }
    int hpiNum = -1;
    EXPECT_FALSE(system.HpiIdentToHpiNum(hpiNum, 7));
    EXPECT_EQ(hpiNum, -1);
}

TEST_F(Idents, PositionByStreamType)
{
    AccessorySocketPositionStruct position{-1, -1};
    // Twelve entries belong to chassis 0, the repeated slot included, so the 13th is the first
    // socket of slot 2 on chassis 1.
    EXPECT_TRUE(system.ToAccessorySocketPositionByStreamType(position, 26, 13));
    EXPECT_EQ(position, (AccessorySocketPositionStruct{1, 4}));
    EXPECT_FALSE(system.ToAccessorySocketPositionByStreamType(position, 132, 1));  // fixed counts
    EXPECT_FALSE(system.ToAccessorySocketPositionByStreamType(position, 143, 1));
}

TEST_F(Idents, SensorNumberListKeepsOrderAndRepetitions)
{
    SorvaneTest::LogCapture capture;
    // Number 99 is left out of the result and logged once, so the result can be shorter than the
    // input.
    EXPECT_EQ(system.SensorNumListToSensorIdList({5, 99, 5, 1}), (std::vector<uint32_t>{0x200, 0x200, 0x000}));
    ASSERT_EQ(capture.Records().size(), 1u);
    EXPECT_EQ(capture.Records()[0].text, "Failed SensorNumToSensorId 99");
}

}  // namespace
}  // namespace Sorvane
