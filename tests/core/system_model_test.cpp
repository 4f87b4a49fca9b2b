// The system object's model as the message parser builds it: socket tables, slots, versions,
// helmets and sensor records, with the callbacks they raise.

#include <gtest/gtest.h>

#include "common/log_capture.h"
#include "common/system_test_access.h"
#include "sorvane/core/sorvane_system_impl.h"

namespace Sorvane {
namespace {

using Access = SorvaneSystemImplTestAccess;
using Entries = std::vector<AccessorySocketPositionStruct>;

// Checks the model that configuration calls build up: socket tables, slot and chassis records,
// helmets and sensor records. Most tests create the chassis first, then configure slots, then read
// the state back through public getters, the test access class or the events a recording handler
// collects. The order of slot calls matters because each adds its sockets to the end of a table,
// and sensor numbers are positions in that table. Sensor records are stored by id but reported by
// number, so a sensor without a table entry behaves differently from one that has it.
Entries Sockets(int32_t chassis, std::initializer_list<int32_t> sockets)
{
    Entries entries;
    for (int32_t socket : sockets) entries.push_back({chassis, socket});
    return entries;
}

// Takes the first list by value, so the caller's list stays unchanged while the second is appended
// to the copy.
Entries Join(Entries first, const Entries& second)
{
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// The table to inspect is named apart from the slots because a card can fill tables of other
// types, as the peripheral driver does.
struct TableCase {
    const char* name;
    std::vector<std::vector<SlotEntry>> chassisSlots;
    SlotType table;
    Entries expected;
};

TEST(SocketTables, FollowTheOrderOfTheFirstChassisConfiguration)
{
    // A card's first socket is (slot - 1) * sockets per card: a sensor card in slot 3 starts at 2
    // * 4 = 8, an HPI card there at 2 * 6 = 12. Slot 10922 ends at 10921 * 6 + 5 = 65531, while
    // slot 10923 would end at 65537, past the 16 bits left for the socket in a stream id.
    const std::vector<TableCase> cases = {
        {"sensor cards in slots 1 and 3",
         {{{1, SlotType::SensorCard}, {3, SlotType::SensorCard}}},
         SlotType::SensorCard,
         Sockets(0, {0, 1, 2, 3, 8, 9, 10, 11})},
        {"the same cards listed slot 3 first",
         {{{3, SlotType::SensorCard}, {1, SlotType::SensorCard}}},
         SlotType::SensorCard,
         Sockets(0, {8, 9, 10, 11, 0, 1, 2, 3})},
        {"peripheral driver adds a helmet socket",
         {{{2, SlotType::PeripheralDriver}}},
         SlotType::HelmetDriver,
         Sockets(0, {1})},
        {"peripheral driver adds six HPI sockets",
         {{{2, SlotType::PeripheralDriver}}},
         SlotType::Hpi,
         Sockets(0, {6, 7, 8, 9, 10, 11})},
        {"HPI card in slot 3", {{{3, SlotType::Hpi}}}, SlotType::Hpi, Sockets(0, {12, 13, 14, 15, 16, 17})},
        {"digital input and helmet driver add one socket each",
         {{{5, SlotType::DigitalInput}, {16, SlotType::DigitalInput}}},
         SlotType::DigitalInput,
         Sockets(0, {4, 15})},
        {"analog output counts four per card",
         {{{2, SlotType::AnalogOutput}}},
         SlotType::AnalogOutput,
         Sockets(0, {4, 5, 6, 7})},
        {"a slot listed twice adds its sockets twice",
         {{{1, SlotType::SensorCard}, {1, SlotType::SensorCard}}},
         SlotType::SensorCard,
         Join(Sockets(0, {0, 1, 2, 3}), Sockets(0, {0, 1, 2, 3}))},
        {"second chassis follows the first",
         {{{2, SlotType::SensorCard}}, {{1, SlotType::SensorCard}}},
         SlotType::SensorCard,
         Join(Sockets(0, {4, 5, 6, 7}), Sockets(1, {0, 1, 2, 3}))},
        {"slot 17 counts like any slot; sockets beyond a stream id's reach add nothing",
         {{{17, SlotType::HelmetDriver}, {0, SlotType::HelmetDriver}, {0x40000001, SlotType::Hpi}}},
         SlotType::HelmetDriver,
         Sockets(0, {16})},
        {"the last HPI slot whose sockets a stream id can carry",
         {{{10922, SlotType::Hpi}, {10923, SlotType::Hpi}}},
         SlotType::Hpi,
         Sockets(0, {65526, 65527, 65528, 65529, 65530, 65531})},
    };
    for (const TableCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Tables only grow as slots are configured, so a system shared between cases would carry
        // entries over from one to the next.
        SorvaneSystemImpl system("127.0.0.1");
        ConfigureChassis(system, c.chassisSlots);
        EXPECT_EQ(Access::Table(system, c.table), c.expected);
    }
}

TEST(SocketTables, SlotNumbersWhoseSocketsNoStreamIdCarriesAreRefusedWithALogRecord)
{
    // 0x40000001 once overflowed the signed socket arithmetic; 10923 is the first HPI slot whose
    // last socket passes 0xFFFF.
    for (uint32_t slot : {0u, 10923u, 0x40000001u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(slot);
        SorvaneSystemImpl system("127.0.0.1");
        // The chassis has to exist before its slots; otherwise the call would be out of range and
        // the test would not reach the socket check.
        system.AddChassis(1);
        SorvaneTest::LogCapture capture;
        system.ConfigSlot(0, slot, SlotType::Hpi, SlotStatus::Ok, 0, 0, 0);
        EXPECT_FALSE(Access::HasTable(system, SlotType::Hpi));
        EXPECT_EQ(capture.Count("more than a stream id can carry; slot ignored"), 1u);
    }
}

TEST(SocketTables, TypesWithoutSocketsGetNoTable)
{
    SorvaneSystemImpl system("127.0.0.1");
    ConfigureChassis(system, {{{1, SlotType::DigitalOutput}, {2, SlotType::PeripheralDriver}, {3, SlotType::None}}});
    EXPECT_FALSE(Access::HasTable(system, SlotType::DigitalOutput));
    // The peripheral driver's sockets go into the helmet and HPI tables, so no table exists under
    // its own type.
    EXPECT_FALSE(Access::HasTable(system, SlotType::PeripheralDriver));
    EXPECT_FALSE(Access::HasTable(system, SlotType::None));
}

TEST(SocketTables, PeripheralDriverEntriesAreLoggedWithItsOwnType)
{
    SorvaneSystemImpl system("127.0.0.1");
    system.AddChassis(1);
    SorvaneTest::LogCapture capture;
    system.ConfigSlot(0, 2, SlotType::PeripheralDriver, SlotStatus::Ok, 0, 0, 0);
    std::vector<std::string> added;
    for (const auto& record : capture.Records()) {
        // Searching backwards from position 0 can match only at the start of the text, so this is
        // a prefix test that skips other records.
        if (record.text.rfind("Added type", 0) == 0) added.push_back(record.text);
    }
    // One helmet socket plus six HPI sockets. This must stop the test on failure, because front
    // and back are undefined on an empty vector.
    ASSERT_EQ(added.size(), 7u);
    EXPECT_EQ(added.front(), "Added type 9 num: 1 chassis: 0 socket: 1");
    // The number is the position within the table being filled: the HPI entries start again at 1
    // after the helmet entry, so the last is 6 and not 7.
    EXPECT_EQ(added.back(), "Added type 9 num: 6 chassis: 0 socket: 11");
}

TEST(ChassisModel, SecondAddChassisWarnsAndKeepsTheModel)
{
    SorvaneSystemImpl system("127.0.0.1");
    EXPECT_FALSE(system.HasChassisConfig());
    system.AddChassis(2);
    // Capturing starts after the first call, so the single record expected below can only come
    // from the second.
    SorvaneTest::LogCapture capture;
    system.AddChassis(5);
    EXPECT_TRUE(system.HasChassisConfig());
    EXPECT_EQ(system.GetSorvaneModel()->chassis.size(), 2u);
    ASSERT_EQ(capture.Records().size(), 1u);
    EXPECT_EQ(capture.Records()[0].text, "System already has a chassis config");
}

TEST(ChassisModel, NoModelYetGivesAnEmptyCopyAndNoHelmet)
{
    SorvaneSystemImpl system("127.0.0.1");
    auto model = system.GetSorvaneModel();
    // Callers get an empty model rather than a null pointer before any chassis is known, so they
    // may read it without a null check.
    ASSERT_NE(model, nullptr);
    EXPECT_TRUE(model->chassis.empty());
    EXPECT_EQ(system.GetHelmetConfig(3), nullptr);
    EXPECT_EQ(system.GetHelmetSerial(3), 0u);
}

TEST(ChassisModel, SlotRecordsUnpackVersions)
{
    SorvaneSystemImpl system("127.0.0.1");
    system.AddChassis(1);
    // Packed version: bit 31 is the dirty flag, bits 26 to 30 the major, 18 to 25 the minor and 0
    // to 17 the patch number.
    const uint32_t installed = (1u << 31) | (1u << 26) | (2u << 18) | 3u;
    // Each number has its largest value and the dirty flag is clear, which shows that no field
    // spills into its neighbour: 31, 255 and 0x3FFFF come back whole.
    const uint32_t available = (31u << 26) | (255u << 18) | 0x3FFFFu;
    system.ConfigSlot(0, 4, SlotType::Hpi, SlotStatus::LvdsLinkError, installed, available, 77);
    // Slot numbers start at 1 and the array at 0, so slot 4 is element 3. The copy does not depend
    // on how long the returned model lives.
    const SlotModel slot = system.GetSorvaneModel()->chassis[0].slots[3];
    EXPECT_EQ(slot.type, SlotType::Hpi);
    EXPECT_EQ(slot.status, SlotStatus::LvdsLinkError);
    EXPECT_EQ(slot.serial, 77u);
    EXPECT_EQ(slot.versionMajor, 1u);
    EXPECT_EQ(slot.versionMinor, 2u);
    EXPECT_EQ(slot.versionPatch, 3u);
    EXPECT_TRUE(slot.versionDirty);
    EXPECT_EQ(slot.availableMajor, 31u);
    EXPECT_EQ(slot.availableMinor, 255u);
    EXPECT_EQ(slot.availablePatch, 0x3FFFFu);
    EXPECT_FALSE(slot.availableDirty);

    const uint32_t ptc[3] = {0xFFFFFFFFu, 0, 0x80000000u};
    system.ConfigChassis(0, 0xABCDEF0123ull, "2.5.1", ptc, (3u << 26) | (4u << 18) | 5u);
    const SorvaneChassisModel chassis = system.GetSorvaneModel()->chassis[0];
    // The chassis serial needs 40 bits here; storing it in 32 would lose the leading 0xAB.
    EXPECT_EQ(chassis.serial, 0xABCDEF0123ull);
    EXPECT_EQ(chassis.version, "2.5.1");
    EXPECT_EQ(chassis.ptcSerial, (std::array<uint32_t, 3>{0xFFFFFFFFu, 0, 0x80000000u}));
    EXPECT_EQ(chassis.ptcVersionMajor, 3u);
    EXPECT_EQ(chassis.ptcVersionMinor, 4u);
    EXPECT_EQ(chassis.ptcVersionPatch, 5u);
    EXPECT_FALSE(chassis.ptcVersionDirty);
}

TEST(ChassisModel, OutOfRangeIndicesChangeNothing)
{
    SorvaneSystemImpl system("127.0.0.1");
    system.AddChassis(1);
    const uint32_t ptc[3] = {1, 2, 3};
    // With one chassis only index 0 is valid, so both the index just past the end and a negative
    // one are tried.
    system.ConfigChassis(1, 99, "x", ptc, 0);
    system.ConfigChassis(-1, 99, "x", ptc, 0);
    system.ConfigSlot(0, 0, SlotType::SensorCard, SlotStatus::Ok, 0, 0, 5);
    // A slot 17 can have sockets in the tables, but there is no slot record for it to change.
    system.ConfigSensorSlot(0, 17, 5);
    system.ConfigHelmetSlot(1, 1, 5, "tarn", "1.0");
    EXPECT_FALSE(system.UpdateChassis(3, 0, "x"));
    const auto model = system.GetSorvaneModel();
    EXPECT_EQ(model->chassis[0].serial, 0u);
    for (const SlotModel& slot : model->chassis[0].slots) {
        EXPECT_EQ(slot.type, SlotType::None);
        EXPECT_EQ(slot.config, nullptr);
        EXPECT_EQ(slot.helmet, nullptr);
    }
}

TEST(ChassisModel, UpdateChassisChangesOnlyTheVersionOfTheSameSerial)
{
    SorvaneSystemImpl system("127.0.0.1");
    ConfigureChassis(system, {{}}, 500);
    // Held across the update to prove that a returned model is a snapshot: it must still read 1.0
    // after the system has moved on to 1.1.
    const auto before = system.GetSorvaneModel();
    EXPECT_FALSE(system.UpdateChassis(0, 501, "9.9"));  // another chassis
    EXPECT_FALSE(system.UpdateChassis(0, 500, "1.0"));  // same text
    // Takes effect only because the serial matches and the text differs; the two calls before each
    // break one of these conditions.
    EXPECT_TRUE(system.UpdateChassis(0, 500, "1.1"));
    EXPECT_EQ(system.GetSorvaneModel()->chassis[0].version, "1.1");
    EXPECT_EQ(before->chassis[0].version, "1.0") << "an earlier copy must not change";
}

TEST(Helmets, AddedOnceAndReportedByHelmetSlot)
{
    SorvaneSystemImpl system("127.0.0.1");
    RecordingHandler handler;
    system.RegisterCallbacks(&handler);
    ConfigureChassis(system,
                     {{{1, SlotType::SensorCard}},
                      {{1, SlotType::HelmetDriver}, {3, SlotType::PeripheralDriver}, {4, SlotType::SensorCard}}});
    // Helmet numbers count 16 slots per chassis: chassis 1, slot 3 gives 1 * 16 + 3 = 19.
    system.ConfigHelmetSlot(1, 3, 0xBEEF, "tarn", "2.0");
    system.ConfigHelmetSlot(1, 3, 0xF00D, "other", "3.0");  // a helmet stays once set
    system.ConfigHelmetSlot(1, 1, 0x1111, "tarn", "1.0");
    system.ConfigHelmetSlot(1, 4, 0x2222, "tarn", "1.0");  // not a helmet slot type
    // The second call for slot 3 raises no event. The call for the sensor card in slot 4 does
    // raise one, as helmet 20, although no helmet is stored there, as the null config below shows.
    EXPECT_EQ(handler.events, (std::vector<std::string>{"helmetAdded 19 1", "helmetAdded 17 1", "helmetAdded 20 1"}));

    ASSERT_NE(system.GetHelmetConfig(19), nullptr);
    EXPECT_EQ(system.GetHelmetConfig(19)->type, "tarn");
    EXPECT_EQ(system.GetHelmetSerial(19), 0xBEEFu);
    EXPECT_EQ(system.GetHelmetSerial(17), 0x1111u);
    EXPECT_EQ(system.GetHelmetConfig(20), nullptr);
    EXPECT_EQ(system.GetHelmetConfig(0), nullptr);
    EXPECT_EQ(system.GetHelmetConfig(33), nullptr);  // no third chassis
}

class SensorRecords : public ::testing::Test {
protected:
    void SetUp() override
    {
        system.RegisterCallbacks(&handler);
        // Sensor cards in slots 1 and 3: sensors 1-4 are ids 0x000-0x003, 5-8 are 0x200-0x203.
        ConfigureChassis(system, {{{1, SlotType::SensorCard}, {3, SlotType::SensorCard}}});
    }
    SorvaneSystemImpl system{"127.0.0.1"};
    RecordingHandler handler;
};

TEST_F(SensorRecords, AddOnceWithNewRecordDefaults)
{
    EXPECT_TRUE(system.AddSensor(0x201, 0x123456789Aull));
    // A second add for the same id is refused and the first serial stays.
    EXPECT_FALSE(system.AddSensor(0x201, 1));
    EXPECT_TRUE(system.HasSensor(0x201));
    const SensorInfo record = Access::Sensors(system).at(0x201);
    EXPECT_EQ(record.serial, 0x123456789Aull);
    EXPECT_EQ(record.status, SensorStatus::NotReported);
    EXPECT_FALSE(record.fieldsValid);
    EXPECT_FALSE(record.disabled);
    EXPECT_FALSE(record.markedBad);
    EXPECT_EQ(system.GetSensorSerialNumber(6), "51U7I0");  // bits 8-39, 0x12345678, in base 36
    // Number 7 is a valid table position (id 0x202), but no sensor was added there, so the serial
    // text is empty.
    EXPECT_EQ(system.GetSensorSerialNumber(7), "");
}

TEST_F(SensorRecords, StatusChangesCallBackWithTheSensorNumber)
{
    system.AddSensor(0x203, 1);
    EXPECT_TRUE(system.UpdateSensorStatus(0x203, SensorStatus::Starting));
    EXPECT_FALSE(system.UpdateSensorStatus(0x203, SensorStatus::Starting));  // unchanged: silent
    // An id without a record is refused and raises no event.
    EXPECT_FALSE(system.UpdateSensorStatus(0x999, SensorStatus::Starting));
    // The handler gets the sensor number, not the id: 0x203 is the last of the eight entries, so
    // 8.
    EXPECT_EQ(handler.events, (std::vector<std::string>{"status 8 2"}));
}

TEST_F(SensorRecords, ErrorCodeSurvivesOnlyTheErrorStatus)
{
    system.AddSensor(0x001, 1);
    EXPECT_TRUE(system.UpdateSensorError(0x001, 0xDEADBEEF));
    // The code arrives before the status, so the change to Error must leave it in place; the later
    // change to Ready resets it to 0.
    EXPECT_TRUE(system.UpdateSensorStatus(0x001, SensorStatus::Error));
    EXPECT_EQ(Access::Sensors(system).at(0x001).errorCode, 0xDEADBEEFu);
    EXPECT_TRUE(system.UpdateSensorStatus(0x001, SensorStatus::Ready));
    EXPECT_EQ(Access::Sensors(system).at(0x001).errorCode, 0u);
    EXPECT_TRUE(system.UpdateSensorError(0x777, 5));  // unknown sensor: logged, still true
    // 3735928559 is 0xDEADBEEF in decimal. The unknown sensor 0x777 adds no event although its
    // call returned true.
    EXPECT_EQ(handler.events, (std::vector<std::string>{"error 2 3735928559", "status 2 6", "status 2 5"}));
}

TEST_F(SensorRecords, RemovedSensorIsErasedAndStartsAfreshWhenReportedAgain)
{
    system.AddSensor(0x002, 1);
    system.UpdateSensorStatus(0x002, SensorStatus::Ready);
    // Removal raises its own event instead of a status event, and the sensor number is still the
    // one from the socket table.
    EXPECT_TRUE(system.UpdateSensorStatus(0x002, SensorStatus::Removed));
    EXPECT_FALSE(system.HasSensor(0x002));
    EXPECT_TRUE(system.AddSensor(0x002, 1));
    EXPECT_EQ(Access::Sensors(system).at(0x002).status, SensorStatus::NotReported);
    EXPECT_EQ(handler.events, (std::vector<std::string>{"status 3 5", "removed 3"}));
}

TEST_F(SensorRecords, SensorWithoutNumberKeepsItsRecordButNoStatus)
{
    system.AddSensor(0x100, 1);  // card position 1: socket 4, in no table
    // A status change is reported by sensor number, so without one the update is refused and the
    // stored status stays as it was.
    EXPECT_FALSE(system.UpdateSensorStatus(0x100, SensorStatus::Ready));
    EXPECT_EQ(Access::Sensors(system).at(0x100).status, SensorStatus::NotReported);
    // This map is keyed by number, so a record without one cannot appear in it.
    EXPECT_TRUE(system.GetSensorConfig().empty());
    EXPECT_TRUE(handler.events.empty());
}

TEST_F(SensorRecords, ModeDerivesTheAxisMode)
{
    system.AddSensor(0x000, 1);
    const std::vector<std::pair<int, SensorAxisMode>> cases = {
        {3, SensorAxisMode::Single}, {8, SensorAxisMode::Single}, {5, SensorAxisMode::Dual}, {10, SensorAxisMode::Dual},
        {6, SensorAxisMode::Tri},    {11, SensorAxisMode::Tri},   {4, SensorAxisMode::None}, {9, SensorAxisMode::None},
        {12, SensorAxisMode::None},  {-1, SensorAxisMode::None},
    };
    for (const auto& [mode, axis] : cases) {
        SCOPED_TRACE(mode);
        // True means that the mode changed, not the axis mode: 3 and 8 both give Single, yet each
        // update counts. Neighbouring cases must therefore have different modes.
        EXPECT_TRUE(system.UpdateSensorMode(0x000, SensorFieldCompensationMode{mode}));
        EXPECT_EQ(Access::Sensors(system).at(0x000).axisMode, axis);
    }
    // Relies on -1 being the last case above: the same mode again is no change.
    EXPECT_FALSE(system.UpdateSensorMode(0x000, SensorFieldCompensationMode{-1}));
    EXPECT_FALSE(system.UpdateSensorMode(0x400, SensorFieldCompensationMode{3}));
}

TEST_F(SensorRecords, DcOffsetFieldsOnlyForReadySensors)
{
    system.AddSensor(0x200, 1);
    // The fields are stored while the sensor is not yet ready; only reading them waits for Ready.
    // Becoming ready keeps them, so the values read below are these.
    system.UpdateSensorFields(0x200, 1.5, -2.25, 3e-9);
    double bx = 7, by = 7, bz = 7;
    EXPECT_FALSE(system.GetSensorDcOffsetFields(5, bx, by, bz));
    // A refused read leaves the caller's value alone.
    EXPECT_EQ(bx, 7);
    system.UpdateSensorStatus(0x200, SensorStatus::Ready);
    EXPECT_TRUE(system.GetSensorDcOffsetFields(5, bx, by, bz));
    EXPECT_EQ(bx, 1.5);
    EXPECT_EQ(by, -2.25);
    EXPECT_EQ(bz, 3e-9);
    EXPECT_TRUE(system.ClearSensorFields(0x200));
    EXPECT_FALSE(Access::Sensors(system).at(0x200).fieldsValid);
    EXPECT_FALSE(system.ClearSensorFields(0x201));
    EXPECT_FALSE(system.GetSensorDcOffsetFields(9, bx, by, bz));
}

TEST_F(SensorRecords, ConfigIsKeyedBySensorNumber)
{
    system.AddSensor(0x200, 10);
    system.AddSensor(0x003, 20);
    // Ids become table positions: 0x200 is the fifth entry and 0x003 the fourth.
    const auto sensors = system.GetSensorConfig();
    ASSERT_EQ(sensors.size(), 2u);
    EXPECT_EQ(sensors.at(5).serial, 10u);
    EXPECT_EQ(sensors.at(4).serial, 20u);

    // A default record stands at number 5, where the system holds serial 10. It must keep serial
    // 0, while the missing number 4 is filled in.
    std::map<uint32_t, SensorInfo> prefilled{{5, SensorInfo{}}};
    system.GetSensorStatus(prefilled);
    EXPECT_EQ(prefilled.at(5).serial, 0u) << "existing entries are not replaced";
    EXPECT_EQ(prefilled.at(4).serial, 20u);
}

TEST(TriAxis, StoredByTheFirstConfiguration)
{
    SorvaneSystemImpl system("127.0.0.1");
    EXPECT_FALSE(system.IsTriAxisEnabled());
    // The result reports that the call succeeded; the setting itself is off until then and is read
    // back separately.
    EXPECT_TRUE(system.AllowTriAxis(true));
    EXPECT_TRUE(system.IsTriAxisEnabled());
}

}  // namespace
}  // namespace Sorvane
