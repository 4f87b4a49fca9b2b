// HPI scans end to end against the simulated chassis with stand-in fit scripts: naming the coils,
// enabling their streams and the readiness report, the analog sequence that drives them while the
// scan records, the completion with the fit, and the head transform that the next recording takes
// from the fitted coils, read back with MNE-Python.

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>

#include "common/log_capture.h"
#include "core/scan_test_support.h"

namespace ScanTest {
namespace {

using LocalizationTest::WriteFile;
using Sorvane::HpiConfigStruct;
using Sorvane::RecordingParams;
using Access = Sorvane::SorvaneSystemImplTestAccess;

// Coil positions in metres, device frame; the fit prints x, y and z as its numbers 2 to 4.
struct Coil {
    const char* name;
    double x, y, z;
};
const Coil kCoils[] = {
    {"Nasion", 0.01, 0.09, 0.02}, {"LPA", -0.07, 0.0, 0.01}, {"RPA", 0.075, 0.005, 0.0}, {"Coil4", 0.0, 0.05, 0.08}};

std::string FitOutput(const std::vector<Coil>& coils, const std::string& status)
{
    std::string output = "loading\nRESULTS START\n";
    for (const Coil& coil : coils) {
        char group[256];
        std::snprintf(group, sizeof group, "%s\n0.5\n%.6f\n%.6f\n%.6f\n0.1\n0.2\n0.3\n0.99\n", coil.name, coil.x,
                      coil.y, coil.z);
        output += group;
    }
    return output + "RESULTS END\n" + status;
}

SorvaneSim::SimulatedSystem HpiSystem()
{
    SorvaneSim::SimulatedSystem shape = SmallSystem(4);
    shape.hpiCard = true;  // slot 2: sockets 6 to 11, HPI idents 1 to 6
    return shape;
}

uint32_t HpiStream(int streamType, int socket)
{
    return static_cast<uint32_t>(socket) << 16 | static_cast<uint32_t>(streamType) << 8;
}

class HpiScanTest : public ScanFixture {
protected:
    void SetUp() override
    {
        ScanFixture::SetUp();
        tree.Install("fit_hpi.py", tree.HpiDir() / "fit_hpi.py");
    }
    void FitPrints(const std::string& output, int exitStatus = 0)
    {
        WriteFile(tree.HpiDir() / "output", output);
        WriteFile(tree.HpiDir() / "exit-status", std::to_string(exitStatus) + "\n");
    }
    RecordingParams Params(const std::string& stem) const
    {
        RecordingParams params;
        params.outputDir = (home.Path() / "hpi").string();
        params.fileStem = stem;
        return params;
    }
    std::string FileOf(const std::string& stem) const { return (home.Path() / "hpi" / (stem + "_raw.fif")).string(); }
};

TEST_F(HpiScanTest, FromPreparationToTheFittedHeadTransformOfTheNextRecording)
{
    FitPrints(FitOutput({kCoils[0], kCoils[1], kCoils[2], kCoils[3]}, "STATUS: PASS\n"));
    ASSERT_NO_FATAL_FAILURE(Connect("127.0.19.11", HpiSystem()));

    SorvaneTest::LogCapture log;
    system->UpdateHpiPosition({1, 2, 3, 4}, {{1, "Nasion"}, {2, "LPA"}, {3, "RPA"}, {4, "Coil4"}});
    system->PrepareForHpiScan({{1, true, "Nasion"}});
    ASSERT_TRUE(application.WaitForEvents("hpiReady", 1));
    EXPECT_EQ(Exactly(log.Texts(), "All HPI channels detected"), 1u);
    std::vector<uint32_t> hpiStreams;
    for (int socket = 6; socket < 10; ++socket) {
        hpiStreams.push_back(HpiStream(141, socket));
        hpiStreams.push_back(HpiStream(139, socket));
    }
    EXPECT_TRUE(application.WaitForValid(hpiStreams, 1s));
    EXPECT_EQ(application.EventsOf("hpiReady")[0].thread, application.ConnectionThread());

    // Six settings, one disabled, for each of the four coils: the step table's edge cases.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<HpiConfigStruct> settings = {
        {83.0, 10.0, 40, true}, {0.0, -10.0, 40, true}, {90.0, 10.5, 40, true},
        {91.0, nan, 40, true},  {92.0, 5.0, 40, false}, {93.0, -0.0001, 40, true},
    };
    // A command the application sends from the completion's callback: the scan switched the HPI
    // streams off before it.
    application.onEvent = [this](const std::string& text) {
        if (text.rfind("hpi ", 0) == 0) system->SyncClock();
    };
    system->BeginHpiScan(settings, Params("scan"), {});
    // The application's own sequence, answered at once, must not complete the scan.
    system->ConfigureAnalogSequence({});
    ASSERT_TRUE(application.WaitForEvents("hpi ", 1));
    const auto completions = application.EventsOf("hpi ");
    EXPECT_EQ(completions[0].text, "hpi " + FileOf("scan") + " 1 ");
    EXPECT_EQ(completions[0].thread, application.ConnectionThread());
    EXPECT_TRUE(application.EventsOf("recorded ").empty()) << "the scan's recording was reported as the application's";
    EXPECT_EQ(Exactly(log.Texts(), "Begin HPI scan"), 1u);
    EXPECT_EQ(Exactly(log.Texts(), "HPI scan complete to file " + FileOf("scan")), 1u);

    // What the chassis received: the scan's sequence, coil after coil, then the application's,
    // then the HPI output streams off before the input streams.
    struct Drive {
        bool hasFrequency;
        double frequency;
        bool hasAmplitude;
        int32_t amplitude;
    };
    const Drive drives[] = {{true, 83.0, true, 32767},
                            {false, 0, true, -32767},
                            {true, 90.0, false, 0},
                            {true, 91.0, false, 0},
                            {true, 93.0, true, 0}};
    // The streams are switched off before the fit runs; the connection sends those commands once
    // it has handled the completion.
    auto switchedOff = [](const Sorvane::CmdPacket& command, uint32_t streamType) {
        return command.has_streamctrl_message() && command.streamctrl_message().has_enable() &&
               !command.streamctrl_message().enable() && command.streamctrl_message().stream() == streamType;
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    auto inputsOff = [&] {
        const auto all = Commands();
        return std::any_of(all.begin(), all.end(), [&](const auto& command) { return switchedOff(command, 139); });
    };
    while (!inputsOff() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    std::vector<Sorvane::CmdPacket> sequences;
    int outOff = -1;
    int inOff = -1;
    int outOn = -1;
    int inOn = -1;
    int fromCallback = -1;
    auto switchedOn = [](const Sorvane::CmdPacket& command, uint32_t streamType) {
        return command.has_streamctrl_message() && command.streamctrl_message().enable() &&
               command.streamctrl_message().stream() == streamType;
    };
    while (fromCallback < 0 && std::chrono::steady_clock::now() < deadline) {
        const auto all = Commands();
        for (size_t i = 0; i < all.size(); ++i) {
            if (all[i].has_set_time_message()) fromCallback = static_cast<int>(i);
        }
        if (fromCallback < 0) std::this_thread::sleep_for(10ms);
    }
    const auto commands = Commands();
    for (size_t i = 0; i < commands.size(); ++i) {
        const auto& command = commands[i];
        if (command.has_analog_sequencer_message()) sequences.push_back(command);
        if (switchedOff(command, 141)) outOff = static_cast<int>(i);
        if (switchedOff(command, 139)) inOff = static_cast<int>(i);
        if (switchedOn(command, 141) && outOn < 0) outOn = static_cast<int>(i);
        if (switchedOn(command, 139) && inOn < 0) inOn = static_cast<int>(i);
    }
    // On: outputs before inputs; off likewise, both before the completion was reported.
    ASSERT_GE(outOn, 0);
    EXPECT_GT(inOn, outOn);
    ASSERT_GE(fromCallback, 0);
    EXPECT_LT(inOff, fromCallback) << "the HPI streams were switched off after the completion's callback";
    ASSERT_EQ(sequences.size(), 2u);
    const auto& items = sequences[0].analog_sequencer_message().sequences();
    ASSERT_EQ(items.size(), 20);
    for (int coil = 0; coil < 4; ++coil) {
        for (int setting = 0; setting < 5; ++setting) {
            const auto& item = items[coil * 5 + setting];
            const Drive& drive = drives[setting];
            SCOPED_TRACE("coil " + std::to_string(coil) + " setting " + std::to_string(setting));
            EXPECT_EQ(item.runtime_in_ms(), 40u);
            ASSERT_TRUE(item.has_hpi_channel_control());
            EXPECT_EQ(item.hpi_channel_control().hpi_id(), static_cast<uint32_t>(6 + coil));
            EXPECT_EQ(item.hpi_channel_control().wavegen_mask(), 0x04000000u);
            const auto& wavegen = item.wavegen_config();
            EXPECT_EQ(wavegen.id(), 26u);
            EXPECT_TRUE(wavegen.clear());
            EXPECT_EQ(wavegen.shape_val(), 4u);
            EXPECT_EQ(wavegen.has_frequency(), drive.hasFrequency);
            if (drive.hasFrequency) {
                EXPECT_EQ(wavegen.frequency(), drive.frequency);
            }
            EXPECT_EQ(wavegen.has_amplitude(), drive.hasAmplitude);
            if (drive.hasAmplitude) {
                EXPECT_EQ(wavegen.amplitude(), drive.amplitude);
            }
            EXPECT_FALSE(wavegen.has_phase() || wavegen.has_dcoffset() || wavegen.has_pulse_delay());
        }
    }
    EXPECT_EQ(sequences[1].analog_sequencer_message().sequences_size(), 0);
    ASSERT_GE(outOff, 0);
    EXPECT_GT(inOff, outOff);

    // The scan recorded for the whole sequence (20 steps of 40 ms), not until a progress response
    // or the application's sequence: at least 0.7 s at 1 kHz.
    const std::string lengthProgram = "import sys, mne\n"
                                      "print(mne.io.read_raw_fif(sys.argv[1], verbose='error').n_times)\n";
    EXPECT_GE(std::stoi(RunMne(lengthProgram, FileOf("scan"), home.Path())), 700);

    // The next recording takes its head frame from the fitted coils: every HPI point, taken back
    // into the device frame with MNE-Python's dev_head_t, is where the fit put its coil.
    const std::string pointsProgram = "import sys, mne, numpy as np\n"
                                      "raw = mne.io.read_raw_fif(sys.argv[1], verbose='error')\n"
                                      "to_device = np.linalg.inv(raw.info['dev_head_t']['trans'])\n"
                                      "for d in raw.info['dig']:\n"
                                      "    if d['kind'] == 2:\n"
                                      "        p = to_device @ np.append(d['r'], 1.0)\n"
                                      "        q = [0.0 if abs(v) < 5e-7 else v for v in p[:3]]\n"
                                      "        print(d['ident'], '%.6f %.6f %.6f' % tuple(q))\n"
                                      "print('identity', np.allclose(to_device, np.eye(4)))\n";
    RecordingParams withHead = Params("head");
    withHead.useHpiResults = true;
    withHead.durationSeconds = 1;
    ASSERT_TRUE(system->StartRecording(withHead, {}));
    ASSERT_TRUE(application.WaitForEvents("recorded ", 1));
    std::string expected;
    for (int i = 0; i < 4; ++i) {
        char line[128];
        std::snprintf(line, sizeof line, "%d %.6f %.6f %.6f\n", i, kCoils[i].x, kCoils[i].y, kCoils[i].z);
        expected += line;
    }
    EXPECT_EQ(RunMne(pointsProgram, FileOf("head"), home.Path()), expected + "identity False\n");

    // Cleared results: the next recording knows the three default fiducials only.
    system->ClearHpiResults();
    RecordingParams cleared = Params("cleared");
    cleared.useHpiResults = true;
    cleared.durationSeconds = 1;
    ASSERT_TRUE(system->StartRecording(cleared, {}));
    ASSERT_TRUE(application.WaitForEvents("recorded ", 2));
    const std::string points = RunMne(pointsProgram, FileOf("cleared"), home.Path());
    EXPECT_EQ(std::count(points.begin(), points.end(), '\n'), 4) << points;
    EXPECT_EQ(points.find(expected.substr(0, expected.find('\n'))), std::string::npos) << points;
}

TEST_F(HpiScanTest, CoilNamesFollowUpdateHpiPositionAndAnIdentListedWithoutNameIsForgotten)
{
    ASSERT_NO_FATAL_FAILURE(Connect("127.0.19.15", HpiSystem()));
    system->UpdateHpiPosition({1, 2}, {{1, "Nasion"}, {2, "LPA"}});
    system->PrepareForHpiScan({});
    ASSERT_TRUE(application.WaitForEvents("hpiReady", 1));
    // Named as they were added.
    EXPECT_EQ(application.AddedName(HpiStream(139, 6)), "hpiin_Nasion");
    EXPECT_EQ(application.AddedName(HpiStream(141, 6)), "hpiout_Nasion");
    EXPECT_EQ(application.AddedName(HpiStream(139, 7)), "hpiin_LPA");
    EXPECT_EQ(application.AddedName(HpiStream(141, 7)), "hpiout_LPA");

    // Renamed while they deliver; a listed ident without a name loses its names and its coil.
    system->UpdateHpiPosition({1, 2}, {{1, "Front"}});
    EXPECT_EQ(application.NameOf(HpiStream(139, 6)), "hpiin_Front");
    EXPECT_EQ(application.NameOf(HpiStream(141, 6)), "hpiout_Front");
    EXPECT_EQ(application.NameOf(HpiStream(139, 7)), "");
    EXPECT_EQ(application.NameOf(HpiStream(141, 7)), "");
    system->BeginHpiScan({{50.0, 1.0, 20, true}}, Params("one"), {});
    ASSERT_TRUE(application.WaitForEvents("hpi ", 1));
    std::vector<uint32_t> driven;
    for (const auto& command : Commands()) {
        if (!command.has_analog_sequencer_message()) continue;
        for (const auto& item : command.analog_sequencer_message().sequences()) {
            driven.push_back(item.hpi_channel_control().hpi_id());
        }
    }
    EXPECT_EQ(driven, std::vector<uint32_t>{6});
}

TEST_F(HpiScanTest, PrepareForHpiScanEndsAHangingFitInsteadOfWaitingForIt)
{
    tree.Install("fit_hpi_hangs.py", tree.HpiDir() / "fit_hpi.py");
    ASSERT_NO_FATAL_FAILURE(Connect("127.0.19.16", HpiSystem()));
    system->UpdateHpiPosition({1}, {{1, "Nasion"}});
    system->BeginHpiScan({}, Params("hang"), {});
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(tree.HpiDir() / "started") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(fs::exists(tree.HpiDir() / "started")) << "the fit never started";

    auto prepared = std::async(std::launch::async, [this] { system->PrepareForHpiScan({}); });
    ASSERT_EQ(prepared.wait_for(20s), std::future_status::ready) << "PrepareForHpiScan waited for the fit";
    ASSERT_TRUE(application.WaitForEvents("hpi ", 1));
    EXPECT_EQ(application.EventsOf("hpi ")[0].text.rfind("hpi " + FileOf("hang") + " 0 ", 0), 0u);
}

TEST_F(HpiScanTest, ASequenceNeverCompletedEndsTheScanAtItsDeadlineOrWhenTheLinkCloses)
{
    SorvaneSim::SimulatedSystem shape = HpiSystem();
    shape.sequencesHang = true;  // progress responses only
    ASSERT_NO_FATAL_FAILURE(Connect("127.0.19.17", shape));
    system->UpdateHpiPosition({1}, {{1, "Nasion"}});

    // One step of 200 ms, and a margin of 500 ms.
    Access::SetHpiSequenceMargin(*system, 500ms);
    system->BeginHpiScan({{50.0, 1.0, 200, true}}, Params("late"), {});
    ASSERT_TRUE(application.WaitForEvents("hpi ", 1));
    EXPECT_EQ(application.EventsOf("hpi ")[0].text,
              "hpi " + FileOf("late") + " 0 HPI scan ended: the chassis did not complete its analog sequence in time");
    EXPECT_FALSE(Access::RecorderHeld(*system)) << "the scan's recording still runs";
    EXPECT_TRUE(fs::exists(FileOf("late")));
    EXPECT_TRUE(tree.WrapperArguments().empty()) << "a fit ran on an incomplete sequence";

    // The link closes before the response: the scan ends then.
    Access::SetHpiSequenceMargin(*system, std::chrono::hours(1));
    system->BeginHpiScan({{50.0, 1.0, 200, true}}, Params("dropped"), {});
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    auto sequencesSent = [&] {
        size_t sent = 0;
        for (const auto& command : Commands()) sent += command.has_analog_sequencer_message() ? 1 : 0;
        return sent;
    };
    while (sequencesSent() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(sequencesSent(), 2u);
    simulator->Stop();
    ASSERT_TRUE(application.WaitForEvents("hpi ", 2));
    EXPECT_EQ(application.EventsOf("hpi ")[1].text,
              "hpi " + FileOf("dropped") +
                  " 0 HPI scan ended: the link to the chassis closed before its sequence "
                  "completed");
    EXPECT_FALSE(Access::RecorderHeld(*system));
    EXPECT_TRUE(application.EventsOf("recorded ").empty());
}

// The deadline counts every step's run time: a chassis that completes the sequence when its steps
// have run, the last one far longer than the margin, completes the scan.
TEST_F(HpiScanTest, TheSequenceDeadlineCountsEveryStepUpToTheLast)
{
    FitPrints(FitOutput({kCoils[0], kCoils[1], kCoils[2]}, "STATUS: PASS\n"));
    ASSERT_NO_FATAL_FAILURE(Connect("127.0.19.18", HpiSystem()));
    system->UpdateHpiPosition({1}, {{1, "Nasion"}});
    Access::SetHpiSequenceMargin(*system, 3s);
    system->BeginHpiScan({{50.0, 1.0, 100, true}, {60.0, 1.0, 5000, true}}, Params("long"), {});
    ASSERT_TRUE(application.WaitForEvents("hpi ", 1));
    EXPECT_EQ(application.EventsOf("hpi ")[0].text, "hpi " + FileOf("long") + " 1 ");
}

TEST_F(HpiScanTest, AFitThatFailsOrLacksAFiducialReportsFailureWithItsReason)
{
    ASSERT_NO_FATAL_FAILURE(Connect("127.0.19.12", HpiSystem()));
    struct Case {
        std::string name;
        std::string output;
        int exitStatus;
        std::string error;
    };
    const Case cases[] = {
        {"fails", FitOutput({kCoils[0]}, "STATUS: FAIL\nREASON: fit did diverge\n"), 0, "fit did diverge"},
        {"no RPA", FitOutput({kCoils[0], kCoils[1], kCoils[3]}, "STATUS: PASS\n"), 0,
         "HPI fit did not report the coils Nasion, LPA and RPA"},
        {"crashes", "", 3, "HPI fit failed (exit 3)"},
    };
    size_t done = 0;
    for (const Case& c : cases) {
        FitPrints(c.output, c.exitStatus);
        // No coil is named: the sequence has no step, and its response completes the scan at once.
        system->BeginHpiScan({{50.0, 1.0, 20, true}}, Params(c.name), {});
        ASSERT_TRUE(application.WaitForEvents("hpi ", ++done)) << c.name;
        EXPECT_EQ(application.EventsOf("hpi ").back().text, "hpi " + FileOf(c.name) + " 0 " + c.error);
    }

    // A scan that cannot record reports so at once and sends nothing; the application's own
    // recording goes on until the application stops it.
    RecordingParams mine = Params("mine");
    ASSERT_TRUE(system->StartRecording(mine, {}));
    system->BeginHpiScan({{50.0, 1.0, 20, true}}, Params("refused"), {});
    const auto completions = application.EventsOf("hpi ");
    ASSERT_EQ(completions.size(), done + 1);
    EXPECT_EQ(completions.back().text, "hpi  0 HPI scan not started: its recording could not start");
    EXPECT_EQ(completions.back().thread, std::this_thread::get_id());
    std::string file;
    ASSERT_TRUE(system->StopRecording(file));
    EXPECT_EQ(file, FileOf("mine"));
    ASSERT_TRUE(application.WaitForEvents("recorded ", 1));
    EXPECT_EQ(application.EventsOf("recorded ")[0].text, "recorded " + FileOf("mine") + " 1");
    size_t sequences = 0;
    for (const auto& command : Commands()) sequences += command.has_analog_sequencer_message() ? 1 : 0;
    EXPECT_EQ(sequences, std::size(cases));
}

TEST_F(HpiScanTest, AScanRecordingThatEndsBeforeItsSequenceIsFittedAndNeverReportedAsTheApplications)
{
    FitPrints(FitOutput({kCoils[0], kCoils[1], kCoils[2]}, "STATUS: PASS\n"));
    ASSERT_NO_FATAL_FAILURE(Connect("127.0.19.14", HpiSystem()));
    system->UpdateHpiPosition({1}, {{1, "Nasion"}});
    // One step of 1.5 s; the recording ends by its duration after 1 s.
    RecordingParams params = Params("short");
    params.durationSeconds = 1;
    system->BeginHpiScan({{50.0, 1.0, 1500, true}}, params, {});
    ASSERT_TRUE(application.WaitForEvents("hpi ", 1));
    EXPECT_EQ(application.EventsOf("hpi ")[0].text, "hpi " + FileOf("short") + " 1 ");
    EXPECT_TRUE(application.EventsOf("recorded ").empty());
    const std::string program = "import sys, mne\n"
                                "print(mne.io.read_raw_fif(sys.argv[1], verbose='error').n_times)\n";
    EXPECT_EQ(RunMne(program, FileOf("short"), home.Path()), "1000\n");
}

TEST_F(HpiScanTest, DisconnectEndsAHangingFitPromptly)
{
    tree.Install("fit_hpi_hangs.py", tree.HpiDir() / "fit_hpi.py");
    ASSERT_NO_FATAL_FAILURE(Connect("127.0.19.13", HpiSystem()));
    system->BeginHpiScan({}, Params("hang"), {});
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(tree.HpiDir() / "started") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(fs::exists(tree.HpiDir() / "started")) << "the fit never started";

    const auto start = std::chrono::steady_clock::now();
    system->Disconnect();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // a guard against waiting for the script
    const auto completions = application.EventsOf("hpi ");
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].text.rfind("hpi " + FileOf("hang") + " 0 ", 0), 0u) << completions[0].text;
    // No child left and no descriptor open: checked as the test ends.
}

}  // namespace
}  // namespace ScanTest
