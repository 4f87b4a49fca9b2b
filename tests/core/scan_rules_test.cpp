// The rules of scan readiness and of the helmet-scan request, on a system without connection whose
// channel table the test fills: which channels make a helmet scan or an HPI scan ready, when the
// readiness is reported, and what a ready helmet starts with and without a request.

#include "common/log_capture.h"
#include "core/scan_test_support.h"

namespace ScanTest {
namespace {

using Access = Sorvane::SorvaneSystemImplTestAccess;
using Sorvane::SlotType;

constexpr uint32_t kHelmetSlot = 3;  // chassis 0, slot 3: socket 2 of the helmet drivers

// The five coil-driver streams of the helmet in slot 3: coilnum, coilcurrent, nco sin, cos and
// dcampmod.
constexpr uint32_t kCoilNum = 2u << 16 | 192u << 8;
constexpr uint32_t kCoilCurrent = 2u << 16 | 131u << 8;
constexpr uint32_t kNcoSin = 132u << 8;
constexpr uint32_t kNcoCos = 1u << 16 | 132u << 8;
constexpr uint32_t kNcoDcAmpMod = 3u << 16 | 132u << 8;
const std::vector<uint32_t> kCoilStreams = {kCoilNum, kCoilCurrent, kNcoSin, kNcoCos, kNcoDcAmpMod};

// HPI ident 1 is socket 18, the first of the HPI card in slot 4.
constexpr uint32_t kHpiOut1 = 18u << 16 | 141u << 8;
constexpr uint32_t kHpiIn1 = 18u << 16 | 139u << 8;
constexpr int kIdentWithoutSocket = 99;

class ScanRulesTest : public LocalizationTest::NoLeaksTest {
protected:
    void SetUp() override
    {
        NoLeaksTest::SetUp();
        system.RegisterCallbacks(&application);
        Sorvane::ConfigureChassis(
            system, {{{1, SlotType::SensorCard}, {kHelmetSlot, SlotType::HelmetDriver}, {4, SlotType::Hpi}}});
    }
    // Announces a channel; `valid`: its values arrive too.
    void Announce(uint32_t streamId, bool valid)
    {
        std::lock_guard lock(Access::SystemMutex(system));
        Sorvane::ActiveChannelInfo channel;
        channel.streamId = Sorvane::StreamID(streamId, -1, 1000.0);
        system.AddChannel(channel);
        if (valid) system.ChannelReady(Access::Channel(system, streamId));
    }
    void Remove(uint32_t streamId)
    {
        std::lock_guard lock(Access::SystemMutex(system));
        system.RemoveChannel(streamId, false);
    }
    bool HelmetReady()
    {
        std::lock_guard lock(Access::SystemMutex(system));
        return system.ReadyForHelmetScan();
    }
    bool HpiReady()
    {
        std::lock_guard lock(Access::SystemMutex(system));
        return system.ReadyForHpiScan();
    }
    void CheckHelmetScan()
    {
        std::lock_guard lock(Access::SystemMutex(system));
        system.CheckHelmetScan();
    }

    SorvaneTest::TempHome home;
    Application application;  // outlives the system, which may still call back as it goes
    Sorvane::SorvaneSystemImpl system{"127.0.19.251"};
};

TEST_F(ScanRulesTest, ReadinessNeedsEveryCoilKindForAHelmetAndBothStreamsOfAResolvedCoilForHpi)
{
    struct Case {
        std::string name;
        std::vector<uint32_t> valid;      // announced, values arriving
        std::vector<uint32_t> announced;  // announced only
        std::vector<uint32_t> removed;    // valid, then removed
        std::vector<int> hpiIdents;       // named HPI coils
        bool helmetReady;
        bool hpiReady;
    };
    std::vector<Case> cases = {
        {"every coil kind valid", kCoilStreams, {}, {}, {}, true, false},
        {"the fifth kind announced, not valid",
         {kCoilNum, kCoilCurrent, kNcoSin, kNcoCos},
         {kNcoDcAmpMod},
         {},
         {},
         false,
         false},
        {"a valid coil kind removed", {kCoilNum, kCoilCurrent, kNcoSin, kNcoCos}, {}, {kNcoDcAmpMod}, {}, false, false},
        {"HPI streams valid, no coil named", {kHpiOut1, kHpiIn1}, {}, {}, {}, false, false},
        {"both streams of the named coil valid", {kHpiOut1, kHpiIn1}, {}, {}, {1}, false, true},
        {"the output only", {kHpiOut1}, {kHpiIn1}, {}, {1}, false, false},
        {"the input only", {kHpiIn1}, {}, {}, {1}, false, false},
        {"only coils without HPI socket", {kHpiOut1, kHpiIn1}, {}, {}, {kIdentWithoutSocket}, false, false},
        {"a coil without socket beside a ready one",
         {kHpiOut1, kHpiIn1},
         {},
         {},
         {1, kIdentWithoutSocket},
         false,
         true},
    };
    for (size_t missing = 0; missing < kCoilStreams.size(); ++missing) {
        std::vector<uint32_t> others = kCoilStreams;
        others.erase(others.begin() + static_cast<std::ptrdiff_t>(missing));
        cases.push_back({"coil kind " + std::to_string(missing) + " missing", others, {}, {}, {}, false, false});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> all = kCoilStreams;
        all.push_back(kHpiOut1);
        all.push_back(kHpiIn1);
        for (uint32_t id : all) Remove(id);
        std::vector<int> everyIdent = {1, kIdentWithoutSocket};
        system.UpdateHpiPosition(everyIdent, {});  // forgets every coil
        std::map<int, std::string> names;
        for (int ident : c.hpiIdents) names[ident] = "coil" + std::to_string(ident);
        system.UpdateHpiPosition(c.hpiIdents, names);

        for (uint32_t id : c.valid) Announce(id, true);
        for (uint32_t id : c.announced) Announce(id, false);
        for (uint32_t id : c.removed) {
            Announce(id, true);
            Remove(id);
        }
        EXPECT_EQ(HelmetReady(), c.helmetReady);
        EXPECT_EQ(HpiReady(), c.hpiReady);
    }
}

TEST_F(ScanRulesTest, HpiReadinessIsReportedOncePerPrepare)
{
    system.UpdateHpiPosition({1}, {{1, "Nasion"}});
    Announce(kHpiOut1, true);
    Announce(kHpiIn1, true);
    SorvaneTest::LogCapture log;
    system.PrepareForHpiScan({});
    EXPECT_EQ(application.EventsOf("hpiReady").size(), 1u);
    {
        std::lock_guard lock(Access::SystemMutex(system));
        system.CheckHpiReady();  // as the next channel change does
    }
    EXPECT_EQ(application.EventsOf("hpiReady").size(), 1u);
    EXPECT_EQ(Exactly(log.Texts(), "All HPI channels detected"), 1u);
    system.PrepareForHpiScan({});
    EXPECT_EQ(application.EventsOf("hpiReady").size(), 2u);
}

TEST_F(ScanRulesTest, ReadyCoilStreamsRecordOnlyWhenAScanWasRequestedAndTheRequestLastsUntilNoSlotScans)
{
    const fs::path scans = home.Path() / ".local/share/SORvane/helmetscan";
    SorvaneTest::LogCapture log;
    for (uint32_t id : kCoilStreams) Announce(id, true);
    CheckHelmetScan();
    Remove(kNcoCos);
    CheckHelmetScan();
    EXPECT_EQ(Exactly(log.Texts(), "Helmet coils streams active"), 1u);
    EXPECT_EQ(Exactly(log.Texts(), "Helmet coils streams inactive"), 1u);
    EXPECT_FALSE(fs::exists(scans)) << "a scan recording started without a request";

    // The request lasts until the chassis reports no slot scanning any more.
    EXPECT_FALSE(system.PrepareLocalizeSensors(kHelmetSlot, {}, "", ""));  // no helmet: nothing sent
    EXPECT_TRUE(Access::HelmetScanRequested(system));
    {
        std::lock_guard lock(Access::SystemMutex(system));
        system.SetHelmetScanStarted(2);
        system.SetHelmetScanStarted(7);
        system.SetHelmetScanCompleted(2);
    }
    EXPECT_TRUE(Access::HelmetScanRequested(system)) << "the request ended while slot 8 still scans";
    Announce(kNcoCos, true);
    CheckHelmetScan();
    EXPECT_TRUE(fs::exists(scans)) << "no scan recording for a request";
    {
        std::lock_guard lock(Access::SystemMutex(system));
        system.SetHelmetScanCompleted(7);
    }
    EXPECT_FALSE(Access::HelmetScanRequested(system));
    std::string file;
    system.StopRecording(file);                            // the scan's recording, which no data reached
    EXPECT_TRUE(Access::WaitForRecorderFinished(system));  // its writer closes the file
}

}  // namespace
}  // namespace ScanTest
