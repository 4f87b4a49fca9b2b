// Helmet scans end to end against the simulated chassis, with stand-in localization scripts: the
// request, the preparation with the geometry's coils, the scan's recording and its localization on
// the worker thread, and what the results change (positions, cached locations, the helmet
// description of later recordings). Also the worker's own rules on a system without connection.

#include <sys/syscall.h>
#include <unistd.h>

#include <future>
#include <regex>

#include "common/log_capture.h"
#include "core/scan_test_support.h"

namespace ScanTest {
namespace {

using Sorvane::LocalizationResult;
using Sorvane::RecordingParams;
using Access = Sorvane::SorvaneSystemImplTestAccess;
using LocalizationTest::WriteFile;

constexpr uint32_t kHelmetSlot = 3;  // chassis 0, slot 3: after two sensor cards

// Holes 3, 5 and 8 with their multiplexer addresses, in two regions; listed out of order.
const char* const kGeometry = R"({"name": "Sim helmet", "regions": ["front", "back"], "location": {
    "b": {"coil_num": 8, "mux": "3c", "position": [0, 0, 0.1], "polarity": 1, "region_index": 1},
    "a": {"coil_num": 3, "mux": "1a", "position": [0.1, 0, 0], "polarity": 1, "region_index": 0},
    "c": {"coil_num": 5, "mux": "2b", "position": [0, 0.1, 0], "polarity": -1, "region_index": 0}}})";
const char* const kResults = R"({"helmet": {"name": "SimHelm", "version": 3}})";
// Sensor 1 sits at A1, sensor 2 at B7.
const char* const kLocations = "name,unused,label,x,y,z,xx,xy,xz,yx,yy,yz,zx,zy,zz\n"
                               "s1_bz,-,A1,0.01,0.02,0.03,1,0,0,0,1,0,0,0,1\n"
                               "s2_bz,-,B7,-0.01,0.05,0.07,0,1,0,1,0,0,0,0,-1\n";

SorvaneSim::SimulatedSystem HelmetSystem()
{
    SorvaneSim::SimulatedSystem shape = SmallSystem(8);
    shape.helmetDriver = true;
    shape.helmetScanMsPerCoil = 150;
    return shape;
}

class HelmetScanTest : public ScanFixture {
protected:
    void SetUp() override
    {
        ScanFixture::SetUp();
        WriteFile(tree.GeoDir() / "sim_v2.0.geo", kGeometry);
        WriteFile(tree.HelmetDir() / "results.json", kResults);
        WriteFile(tree.HelmetDir() / "locations.csv", kLocations);
        tree.Install("localize.py", tree.HelmetDir() / "localize.py");
    }

    // The localization waits for a file "release" beside it before it finishes.
    void InstallWaitingLocalization()
    {
        tree.Install("localize.py", tree.HelmetDir() / "localize_done.py");
        tree.Install("localize_waits.py", tree.HelmetDir() / "localize.py");
    }
    void ReleaseLocalization() { WriteFile(tree.HelmetDir() / "release", ""); }
    // A first scan of coil 3, over and held in its localization (see InstallWaitingLocalization).
    // The chassis may report the scan over after its coil streams have left the data, which
    // starts the localization: a request made before that report belongs to the scan it ends, so
    // the report is waited for too.
    void FirstScanHeldInItsLocalization()
    {
        ASSERT_TRUE(system->PrepareLocalizeSensors(kHelmetSlot, {3}, "", ""));
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (LocalizationRuns().empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(LocalizationRuns().size(), 1u) << "the first localization never started";
        ASSERT_TRUE(application.WaitForEvents("active 3 0", 1));
    }
    // A second scan, of coil 5, over while the first is held in its localization: its coil streams
    // have gone a second time. (The scan's start is reported on the status link, which may come
    // after its coil streams have left the data, so their going is what shows the scan over.)
    void SecondScanOverWhileTheFirstIsHeld()
    {
        // The five coil-driver streams: coilnum, coilcurrent, nco sin, cos and dcampmod.
        const std::vector<uint32_t> coilStreams = {(kHelmetSlot - 1) << 16 | 192u << 8,
                                                   (kHelmetSlot - 1) << 16 | 131u << 8, 132u << 8, 1u << 16 | 132u << 8,
                                                   3u << 16 | 132u << 8};
        ASSERT_TRUE(system->PrepareLocalizeSensors(kHelmetSlot, {5}, "", ""));
        ASSERT_TRUE(application.WaitForRemovals(coilStreams, 2)) << "the second scan's coil streams never went";
    }
    std::vector<std::string> LocalizationRuns() { return LocalizationTest::ReadLines(tree.HelmetDir() / "runs"); }

    // The helmet-scan commands the chassis received, as (command, slot, coil:mux list).
    std::vector<std::string> HelmetScanCommands() const
    {
        std::vector<std::string> commands;
        for (const Sorvane::CmdPacket& command : Commands()) {
            if (!command.has_helmet_scan_message()) continue;
            const auto& scan = command.helmet_scan_message();
            std::string text = std::to_string(scan.command()) + " " + std::to_string(scan.slot_num());
            for (const auto& coil : scan.coil_list()) {
                text += " " + std::to_string(coil.coil_num()) + ":" + std::to_string(coil.coil_mux());
            }
            commands.push_back(text);
        }
        return commands;
    }

    std::string LocalizedFile(size_t index)
    {
        const auto events = application.EventsOf("localized ");
        if (index >= events.size()) return {};
        const std::string& text = events[index].text;
        return text.substr(10, text.rfind(' ') - 10);
    }
};

TEST_F(HelmetScanTest, FromTheRequestToLocalizedSensorsCachedLocationsAndTheNextRecordingsDescription)
{
    ASSERT_NO_FATAL_FAILURE(Connect("127.0.19.1", HelmetSystem()));

    {
        // Slot 0 would reach the chassis as slot 0xFFFFFFFF.
        SorvaneTest::LogCapture log;
        EXPECT_FALSE(system->PrepareLocalizeSensors(0, {}, "", ""));
        EXPECT_FALSE(system->LocalizeSensors(0));
        EXPECT_EQ(log.Texts(spdlog::level::err).size(), 2u);
    }
    EXPECT_EQ(system->GetSensorRegions(kHelmetSlot), (std::vector<std::string>{"front", "back"}));

    // Coils 8, 3 and 8 again: coils 3 and 8, in the geometry's order, with their multiplexers.
    ASSERT_TRUE(system->PrepareLocalizeSensors(kHelmetSlot, {8, 3, 8}, "scan", R"({"operator": "test"})"));
    ASSERT_TRUE(application.WaitForEvents("localized ", 1)) << "the localization never completed";
    const std::string scanFile = LocalizedFile(0);

    EXPECT_EQ(HelmetScanCommands(), (std::vector<std::string>{"1 2 3:26 8:60", "2 2"}));
    const auto events = application.Events();
    std::vector<std::string> texts;
    for (const Event& event : events) texts.push_back(event.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"active 3 1", "active 3 0", "localized " + scanFile + " 1"}));
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].thread, application.ConnectionThread());
    EXPECT_EQ(events[1].thread, application.ConnectionThread());
    EXPECT_NE(events[2].thread, application.ConnectionThread()) << "localization reported on the connection thread";

    const fs::path scanPath(scanFile);
    EXPECT_EQ(scanPath.parent_path(), home.Path() / ".local/share/SORvane/helmetscan");
    EXPECT_TRUE(std::regex_match(scanPath.filename().string(), std::regex(R"(\d{8}_\d{6}_helmetscan_raw\.fif)")))
        << scanPath;
    EXPECT_EQ(tree.WrapperArguments(), (std::vector<std::string>{(tree.HelmetDir() / "localize.py").string(), "-i",
                                                                 scanFile, "-g", "sim_v2.0"}));

    const LocalizationResult result = system->GetLocalizationResult();
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.helmetName, "SimHelm");
    EXPECT_EQ(result.helmetVersion, 3);
    EXPECT_EQ(result.helmetVersionText, "2.0");  // the chassis' version: the name is not Tarn4
    ASSERT_EQ(result.positions.size(), 2u);
    EXPECT_EQ(result.positions.at(1).label, "A1");
    EXPECT_EQ(result.positions.at(2).label, "B7");
    const std::map<std::string, Sorvane::LocationInfo> expected = {{"A1", {1, system->GetSensorSerialNumber(1)}},
                                                                   {"B7", {2, system->GetSensorSerialNumber(2)}}};
    EXPECT_EQ(result.locations, expected);
    EXPECT_FALSE(system->GetSensorSerialNumber(1).empty());
    EXPECT_EQ(system->GetSensorLocations(system->GetHelmetSerial(kHelmetSlot)), expected);
    // The located sensors' field channels carry their positions as display names.
    EXPECT_EQ(application.NameOf(26u << 8), "A1_bz-s1");
    EXPECT_EQ(application.NameOf(1u << 16 | 26u << 8), "B7_bz-s2");
    EXPECT_EQ(Access::HelmetInfo(*system).serial, system->GetHelmetSerial(kHelmetSlot));
    EXPECT_NE(system->GetHelmetSerial(kHelmetSlot), 0u);

    // The scan's recording carries the description given with the request; the next recording
    // names the helmet and the scan its positions came from.
    const std::string program = "import sys, mne\n"
                                "raw = mne.io.read_raw_fif(sys.argv[1], verbose='error')\n"
                                "print(raw.info['description'])\n";
    EXPECT_NE(RunMne(program, scanFile, home.Path()).find(R"("scan":{"operator":"test"})"), std::string::npos);

    RecordingParams params;
    params.outputDir = (home.Path() / "recordings").string();
    params.fileStem = "after";
    params.durationSeconds = 1;
    ASSERT_TRUE(system->StartRecording(params, {}));
    ASSERT_TRUE(application.WaitForEvents("recorded ", 1));
    const std::string description = RunMne(program, params.outputDir + "/after_raw.fif", home.Path());
    const std::string reference = scanPath.filename().string().substr(0, 15);
    EXPECT_NE(description.find(R"("helmetscan":")" + reference + "\""), std::string::npos) << description;
    EXPECT_NE(description.find(R"("name":"SimHelm")"), std::string::npos) << description;
    EXPECT_NE(description.find(R"("helmet_version":"2.0")"), std::string::npos) << description;
    EXPECT_NE(description.find(R"("geo_version":3)"), std::string::npos) << description;
}

// The second scan's localization waits for the first one's on a thread of its own: neither the data
// path nor the application waits, and the reports come in scan order.
TEST_F(HelmetScanTest, ASecondScanEndingWhileTheFirstIsLocalizedIsLocalizedAfterItWithoutStoppingTheData)
{
    InstallWaitingLocalization();
    ASSERT_NO_FATAL_FAILURE(Connect("127.0.19.2", HelmetSystem()));
    ASSERT_NO_FATAL_FAILURE(FirstScanHeldInItsLocalization());
    ASSERT_NO_FATAL_FAILURE(SecondScanOverWhileTheFirstIsHeld());

    EXPECT_TRUE(application.WaitForBlocks(application.Blocks() + 20)) << "the data path waits for the first script";
    auto answered = std::async(std::launch::async, [this] { return system->GetSensorConfig().size(); });
    EXPECT_EQ(answered.wait_for(20s), std::future_status::ready) << "the system lock was held during the wait";
    EXPECT_TRUE(application.EventsOf("localized ").empty());

    ReleaseLocalization();
    ASSERT_TRUE(application.WaitForEvents("localized ", 2));
    const auto runs = LocalizationRuns();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_NE(runs[0], runs[1]);
    EXPECT_EQ(LocalizedFile(0), runs[0]);
    EXPECT_EQ(LocalizedFile(1), runs[1]);
    for (const Event& event : application.EventsOf("localized ")) {
        EXPECT_EQ(event.text.back(), '1') << event.text;
    }
}

// Disconnect ends the first scan's hanging script; the second scan, waiting for it, is then
// reported after it, and the result stored is the second's.
TEST_F(HelmetScanTest, DisconnectWhileTheFirstScriptHangsReportsBothScansInScanOrder)
{
    InstallWaitingLocalization();  // never released
    ASSERT_NO_FATAL_FAILURE(Connect("127.0.19.6", HelmetSystem()));
    application.system = system.get();
    ASSERT_NO_FATAL_FAILURE(FirstScanHeldInItsLocalization());
    ASSERT_NO_FATAL_FAILURE(SecondScanOverWhileTheFirstIsHeld());
    EXPECT_TRUE(application.WaitForBlocks(application.Blocks() + 20)) << "the data path waits for the first script";

    system->Disconnect();
    const auto localized = application.EventsOf("localized ");
    ASSERT_EQ(localized.size(), 2u);
    const auto runs = LocalizationRuns();
    ASSERT_EQ(runs.size(), 1u) << "a script ran after Disconnect";
    EXPECT_EQ(localized[0].text, "localized " + runs[0] + " 0");
    const std::string second = LocalizedFile(1);
    EXPECT_NE(second, runs[0]);
    EXPECT_EQ(fs::path(second).parent_path(), home.Path() / ".local/share/SORvane/helmetscan");
    EXPECT_EQ(localized[1].text, "localized " + second + " 0");
    EXPECT_EQ(system->GetLocalizationResult().error, "Localization skipped: the system is disconnecting")
        << "the result is not the latest scan's";
}

TEST_F(HelmetScanTest, DisconnectEndsAHangingLocalizationPromptly)
{
    InstallWaitingLocalization();  // never released
    ASSERT_NO_FATAL_FAILURE(Connect("127.0.19.3", HelmetSystem()));
    ASSERT_TRUE(system->PrepareLocalizeSensors(kHelmetSlot, {}, "", ""));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (LocalizationRuns().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(LocalizationRuns().size(), 1u) << "the localization never started";

    const auto start = std::chrono::steady_clock::now();
    system->Disconnect();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // a guard against waiting for the script
    const auto localized = application.EventsOf("localized ");
    ASSERT_EQ(localized.size(), 1u);
    EXPECT_EQ(localized[0].text, "localized " + LocalizationRuns()[0] + " 0");
    EXPECT_FALSE(system->GetLocalizationResult().success);
    // No child left and no descriptor open: checked as the test ends.
}

// The application lets go of the system in the first scan's report while the second scan waits for
// it: the system is destroyed on the first worker, which lets the second one end (its script
// skipped) before it goes.
TEST_F(HelmetScanTest, TheLastReferenceReleasedInAReportWhileALaterScanWaitsEndsBothScans)
{
    struct Holder {
        std::mutex mutex;
        std::shared_ptr<Sorvane::SorvaneSystemImpl> system;  // the application's only reference, once taken
        pid_t releasingThread = 0;
    };
    const auto holder = std::make_shared<Holder>();  // outlives the test body, as the callbacks may
    application.onEvent = [holder](const std::string& text) {
        std::lock_guard lock(holder->mutex);
        if (text.rfind("localized ", 0) != 0 || !holder->system) return;
        holder->system.reset();
        holder->releasingThread = static_cast<pid_t>(::syscall(SYS_gettid));
    };
    InstallWaitingLocalization();
    ASSERT_NO_FATAL_FAILURE(Connect("127.0.19.8", HelmetSystem()));
    ASSERT_NO_FATAL_FAILURE(FirstScanHeldInItsLocalization());
    ASSERT_NO_FATAL_FAILURE(SecondScanOverWhileTheFirstIsHeld());
    const std::weak_ptr<Sorvane::SorvaneSystemImpl> watch = system;
    {
        std::lock_guard lock(holder->mutex);
        holder->system = std::move(system);
    }
    // With the link gone, no connection thread holds the system for a packet: the first worker
    // holds the last reference once its report has returned.
    simulator->Stop();
    ASSERT_TRUE(application.WaitForEvents("disconnected ", 1));

    ReleaseLocalization();
    ASSERT_TRUE(application.WaitForEvents("localized ", 2));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!watch.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(watch.expired()) << "the system was never destroyed";
    // The destructor runs on, on that worker, once the reference count is 0: the worker's end
    // shows it done.
    const std::string releasingThread = [&] {
        std::lock_guard lock(holder->mutex);
        return "/proc/self/task/" + std::to_string(holder->releasingThread);
    }();
    while (fs::exists(releasingThread) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(fs::exists(releasingThread)) << "the worker that destroyed the system has not ended";
    EXPECT_EQ(application.EventsOf("localized ")[0].text, "localized " + LocalizationRuns()[0] + " 1");
    EXPECT_EQ(application.EventsOf("localized ")[1].text, "localized " + LocalizedFile(1) + " 0");
    EXPECT_EQ(LocalizationRuns().size(), 1u) << "a script ran while the system was destroyed";
}

// The chassis closes the link in the middle of a scan: the scan ends then, once and failed, and the
// next session's data never enters its file.
TEST_F(HelmetScanTest, AScanWhoseLinkClosesEndsFailedAndItsFileHoldsThatSessionOnly)
{
    SorvaneSim::SimulatedSystem shape = HelmetSystem();
    shape.helmetScanMsPerCoil = 600'000;  // only the link's end ends the scan
    ASSERT_NO_FATAL_FAILURE(Connect("127.0.19.7", shape));
    ASSERT_TRUE(system->PrepareLocalizeSensors(kHelmetSlot, {3}, "", ""));
    ASSERT_TRUE(application.WaitForEvents("active 3 1", 1));
    ASSERT_TRUE(Access::RecorderHeld(*system)) << "the scan is not recording";
    ASSERT_TRUE(application.WaitForBlocks(application.Blocks() + 20));  // a recording with samples

    simulator->CloseLinks();
    ASSERT_TRUE(application.WaitForEvents("localized ", 1, 30s)) << "the scan never ended";
    const std::string scanFile = LocalizedFile(0);
    EXPECT_EQ(fs::path(scanFile).parent_path(), home.Path() / ".local/share/SORvane/helmetscan");
    EXPECT_EQ(application.EventsOf("localized ")[0].text, "localized " + scanFile + " 0");
    const LocalizationResult result = system->GetLocalizationResult();
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error, "Helmet scan ended: the link to the chassis closed before the scan completed");
    EXPECT_FALSE(Access::RecorderHeld(*system));
    ASSERT_TRUE(fs::exists(scanFile));
    const auto scanSize = fs::file_size(scanFile);

    // A second session, still scanning: the application records a second of it.
    ASSERT_TRUE(system->Connect());
    RecordingParams params;
    params.outputDir = (home.Path() / "recordings").string();
    params.fileStem = "next";
    params.durationSeconds = 1;
    ASSERT_TRUE(system->StartRecording(params, {}));
    ASSERT_TRUE(application.WaitForEvents("recorded ", 1));
    EXPECT_EQ(fs::file_size(scanFile), scanSize) << "the next session entered the scan's file";
    system->Disconnect();
    EXPECT_EQ(application.EventsOf("localized ").size(), 1u);
    EXPECT_TRUE(tree.WrapperArguments().empty()) << "the scan's file was localized";
    const std::string samples = RunMne("import sys, mne\n"
                                       "print(mne.io.read_raw_fif(sys.argv[1], verbose='error').n_times)\n",
                                       scanFile, home.Path());
    EXPECT_GT(std::stol(samples), 0) << samples;
}

TEST_F(HelmetScanTest, AnApplicationsRecordingIsNeverCutShortByAScan)
{
    ASSERT_NO_FATAL_FAILURE(Connect("127.0.19.4", HelmetSystem()));
    RecordingParams params;
    params.outputDir = (home.Path() / "recordings").string();
    params.fileStem = "mine";
    ASSERT_TRUE(system->StartRecording(params, {}));

    // The scan cannot record while the application does: the application hears so at once, and
    // the scan still runs to its end.
    ASSERT_TRUE(system->PrepareLocalizeSensors(kHelmetSlot, {}, "", ""));
    ASSERT_TRUE(application.WaitForEvents("localized ", 1));
    EXPECT_EQ(application.EventsOf("localized ")[0].text, "localized  0");
    ASSERT_TRUE(application.WaitForEvents("active 3 0", 1));
    ASSERT_TRUE(application.WaitForValid(chassis->InitialStreamIds()));
    std::string file;
    ASSERT_TRUE(system->StopRecording(file));
    EXPECT_EQ(file, params.outputDir + "/mine_raw.fif");
    ASSERT_TRUE(application.WaitForEvents("recorded ", 1));
    EXPECT_EQ(application.EventsOf("recorded ")[0].text, "recorded " + file + " 1");
    EXPECT_EQ(application.EventsOf("localized ").size(), 1u);
}

TEST_F(HelmetScanTest, AScanThatCannotRecordIsReportedAfterTheScanStillBeingLocalized)
{
    InstallWaitingLocalization();
    ASSERT_NO_FATAL_FAILURE(Connect("127.0.19.5", HelmetSystem()));
    application.system = system.get();
    ASSERT_NO_FATAL_FAILURE(FirstScanHeldInItsLocalization());

    // The second scan cannot record while the application does; it runs to its end meanwhile.
    RecordingParams params;
    params.outputDir = (home.Path() / "recordings").string();
    params.fileStem = "mine";
    ASSERT_TRUE(system->StartRecording(params, {}));
    ASSERT_TRUE(system->PrepareLocalizeSensors(kHelmetSlot, {5}, "", ""));
    ASSERT_TRUE(application.WaitForEvents("active 3 0", 2));
    EXPECT_TRUE(application.EventsOf("localized ").empty()) << "the later scan was reported before the earlier one";

    ReleaseLocalization();
    ASSERT_TRUE(application.WaitForEvents("localized ", 2));
    const auto localized = application.EventsOf("localized ");
    EXPECT_EQ(localized[0].text, "localized " + LocalizationRuns()[0] + " 1");
    EXPECT_EQ(localized[1].text, "localized  0");
    EXPECT_FALSE(system->GetLocalizationResult().success) << "the result is not the latest scan's";
    // Each report found its own result stored.
    EXPECT_EQ(application.ResultsSeen(), (std::vector<std::string>{"SimHelm 1", "NA 0"}));
    std::string file;
    EXPECT_TRUE(system->StopRecording(file));
}

// ---- The worker's rules, on a system without connection ----

class LocalizationRulesTest : public LocalizationTest::NoLeaksTest {
protected:
    void SetUp() override
    {
        NoLeaksTest::SetUp();
        tree.Install("localize.py", tree.HelmetDir() / "localize.py");
        WriteFile(tree.HelmetDir() / "locations.csv", "name,unused,label\n");
        system.RegisterCallbacks(&application);
        application.system = &system;
        Sorvane::ConfigureChassis(
            system, {{{1, Sorvane::SlotType::SensorCard}, {kHelmetSlot, Sorvane::SlotType::HelmetDriver}}});
    }
    void SetHelmet(const std::string& type, const std::string& version)
    {
        Access::LiveModel(system)->chassis[0].slots[kHelmetSlot - 1].helmet =
            std::make_shared<Sorvane::SorvaneHelmetConfig>(Sorvane::SorvaneHelmetConfig{0xABC, type, version});
    }

    SorvaneTest::TempHome home;
    LocalizationTest::InstallTree tree;
    Application application;  // outlives the system, which may still call back as it goes
    Sorvane::SorvaneSystemImpl system{"127.0.19.250"};
};

TEST_F(LocalizationRulesTest, VersionTextAndHelmetScanReferenceFollowTheResultsAndTheFileName)
{
    struct Case {
        std::string helmetName;
        std::string fileName;
        std::string versionText;
        std::string reference;
    };
    const Case cases[] = {
        {"Tarn4", "20240131_101500_helmetscan_raw.fif", "4.0", "20240131_101500"},
        {"Tarn4.R", "20240131_101500_helmetscan_2_raw.fif", "4.R", "20240131_101500"},
        {"Tarn45", "a__b_raw.fif", "45.0", "a_"},
        {"Tarn", "single_raw.fif", "2.0", ""},
        {"Other4", "nounderscore.fif", "2.0", ""},
    };
    SetHelmet("sim", "2.0");
    std::vector<std::string> reported;
    for (const Case& c : cases) {
        WriteFile(tree.HelmetDir() / "results.json",
                  R"({"helmet": {"name": ")" + c.helmetName + R"(", "version": 5}})");
        const std::string file = (home.Path() / c.fileName).string();
        system.LocalizationWorker(file, kHelmetSlot, "", "sim", "2.0");
        const LocalizationResult result = system.GetLocalizationResult();
        ASSERT_TRUE(result.success) << c.helmetName << ": " << result.error;
        EXPECT_EQ(result.helmetVersionText, c.versionText) << c.helmetName;
        const Sorvane::RecordingHelmetInfo helmet = Access::HelmetInfo(system);
        EXPECT_EQ(helmet.helmetScan, c.reference) << c.fileName;
        EXPECT_EQ(helmet.helmetVersion, c.versionText) << c.helmetName;
        EXPECT_EQ(helmet.name, c.helmetName);
        EXPECT_EQ(helmet.geoVersion, 5);
        EXPECT_EQ(helmet.helmetType, "sim");
        EXPECT_EQ(helmet.serial, 0xABCu);  // the helmet's serial, for later recordings
        reported.push_back(c.helmetName + " 1");
    }
    // The result is stored before it is reported: the callback reads the run it reports.
    EXPECT_EQ(application.ResultsSeen(), reported);
}

TEST_F(LocalizationRulesTest, AScanStartResetsTheHelmetDescriptionOfAnyHelmet)
{
    SetHelmet("sim", "2.0");
    WriteFile(tree.HelmetDir() / "results.json", R"({"helmet": {"name": "SimHelm", "version": 3}})");
    system.LocalizationWorker((home.Path() / "20240131_101500_helmetscan_raw.fif").string(), kHelmetSlot, "", "sim",
                              "2.0");
    ASSERT_EQ(Access::HelmetInfo(system).name, "SimHelm");
    system.StartLocalizationRecording();
    const Sorvane::RecordingHelmetInfo helmet = Access::HelmetInfo(system);
    const Sorvane::RecordingHelmetInfo defaults;
    EXPECT_EQ(helmet.name, defaults.name);
    EXPECT_EQ(helmet.helmetType, defaults.helmetType);
    EXPECT_EQ(helmet.geoVersion, -1);
    EXPECT_EQ(helmet.helmetVersion, defaults.helmetVersion);
    EXPECT_EQ(helmet.serial, 0u);
    EXPECT_EQ(helmet.helmetScan, defaults.helmetScan);
}

TEST_F(LocalizationRulesTest, ATarnHelmetIsScannedAsTarn4RAndLocalizedWithoutGeometryName)
{
    SetHelmet("tarn", "1.0");
    EXPECT_TRUE(system.PrepareLocalizeSensors(kHelmetSlot, {}, "", "") == false);  // tarn_v1.0.geo is missing
    system.StartLocalizationRecording();  // no channel carries data: the recording cannot start
    const Sorvane::RecordingHelmetInfo helmet = Access::HelmetInfo(system);
    EXPECT_EQ(helmet.name, "Tarn4.R");
    EXPECT_EQ(helmet.helmetType, "tarn");
    EXPECT_EQ(helmet.geoVersion, -1);
    EXPECT_EQ(helmet.helmetVersion, "0.0");
    EXPECT_EQ(helmet.serial, 0xABCu);

    WriteFile(tree.HelmetDir() / "results.json", R"({"helmet": {"name": "Tarn4", "version": 1}})");
    {
        std::lock_guard lock(Access::SystemMutex(system));
        system.PerformLocalization((home.Path() / "20240131_101500_helmetscan_raw.fif").string());
    }
    ASSERT_TRUE(application.WaitForEvents("localized ", 2));
    EXPECT_EQ(application.EventsOf("localized ")[0].text, "localized  0");  // the recording could not start
    const auto arguments = tree.WrapperArguments();
    ASSERT_FALSE(arguments.empty());
    EXPECT_EQ(std::count(arguments.begin(), arguments.end(), "-g"), 0);
}

TEST_F(LocalizationRulesTest, AnotherHelmetInTheSlotGetsItsOwnGeometryTheSameHelmetKeepsItsFirst)
{
    const char* geometry = R"({"name": "%s", "location": {"0": {"coil_num": %d, "mux": "1", "polarity": 1}}})";
    auto document = [&](const char* name, int coil) {
        char text[256];
        std::snprintf(text, sizeof text, geometry, name, coil);
        return std::string(text);
    };
    auto coilsOf = [](const std::shared_ptr<Sorvane::GeoParser>& parser) {
        std::vector<int> coils;
        for (const auto& coil : parser ? parser->coils : std::vector<Sorvane::GeoParser::CoilInfo>{}) {
            coils.push_back(coil.coilNum);
        }
        return coils;
    };
    WriteFile(tree.GeoDir() / "alpha_v1.0.geo", document("alpha", 4));
    SetHelmet("alpha", "1.0");
    const auto alpha = system.GetGeoParser(kHelmetSlot);
    ASSERT_TRUE(alpha);
    EXPECT_EQ(coilsOf(alpha), std::vector<int>{4});
    EXPECT_EQ(system.GetGeoParser(kHelmetSlot), alpha);

    // A helmet whose geometry is missing keeps its empty geometry once the file appears.
    SetHelmet("beta", "1.0");
    const auto beta = system.GetGeoParser(kHelmetSlot);
    ASSERT_TRUE(beta);
    EXPECT_NE(beta, alpha);
    EXPECT_TRUE(coilsOf(beta).empty());
    WriteFile(tree.GeoDir() / "beta_v1.0.geo", document("beta", 9));
    EXPECT_EQ(system.GetGeoParser(kHelmetSlot), beta);

    // The same type in another version is another helmet.
    WriteFile(tree.GeoDir() / "beta_v2.0.geo", document("beta", 11));
    SetHelmet("beta", "2.0");
    EXPECT_EQ(coilsOf(system.GetGeoParser(kHelmetSlot)), std::vector<int>{11});
    EXPECT_EQ(system.GetGeoParser(kHelmetSlot + 1), nullptr);  // no helmet there
}

}  // namespace
}  // namespace ScanTest
