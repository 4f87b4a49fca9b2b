#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "common/install_tree.h"
#include "common/log_capture.h"
#include "sorvane/localization/localization_processor.h"

using LocalizationTest::InstallTree;
using LocalizationTest::MakeTempDir;
using LocalizationTest::WriteFile;
using Sorvane::LocalizationProcessor;
using Sorvane::LocalizationResult;
using SorvaneTest::LogCapture;

namespace fs = std::filesystem;

namespace {

// The version has a fraction and there are keys the processor has no use for. A complete run still
// has to give the name H1 and the version 2.
const char* const kResults = R"({"helmet": {"name": "H1", "version": 2.9, "extra": [1, 2]}, "other": null})";
// A fails twice on purpose: the failed list is expected to hold both entries, so repeats are not
// merged.
const char* const kSelftest = "sensor,passed,detail\nA,False,x\nB,True,x\nA,False,again\n";
// Sensor 12 at position P1, sensor 5 at P2; numbers that fill every column differently.
const char* const kLocations = "name,unused,label,x,y,z,xx,xy,xz,yx,yy,yz,zx,zy,zz\n"
                               "s12_bz,-,P1,0.1,-0.2,3e-2,1,0,0,0,1,0,0,0,-1\n"
                               "s5_by,-,P2,-1.5,2.25,-0.125,0,1,0,1,0,0,0,0,1\n";

// Sensor 12 is 0C in hexadecimal, giving the six-digit 00000C. Any other number gets an empty
// serial, so sensor 5 covers a sensor whose serial is unknown.
std::string SerialOf(int32_t sensor) { return sensor == 12 ? "00000C" : ""; }

// Gives each test its own install tree and data directory, with SORVANE_HELMET_DIR unset so that
// the script comes from the tree unless a test sets the variable itself.
class LocalizationProcessorTest : public LocalizationTest::NoLeaksTest {
protected:
    void SetUp() override
    {
        // The base class is set up first and torn down last, so everything this fixture creates
        // lives and ends inside the base's own span.
        NoLeaksTest::SetUp();
        ::unsetenv("SORVANE_HELMET_DIR");
        m_tree = std::make_unique<InstallTree>();
        m_tree->Install("localize.py", m_tree->HelmetDir() / "localize.py");
        m_data = MakeTempDir();
    }
    void TearDown() override
    {
        ::unsetenv("SORVANE_HELMET_DIR");
        // Released here and not left to the destructor, which would run only after the base
        // class's TearDown.
        m_tree.reset();
        fs::remove_all(m_data);
        NoLeaksTest::TearDown();
    }
    // The result files the stand-in script copies beside the recording; an empty text: none.
    void ScriptWrites(const std::string& results, const std::string& selftest, const std::string& locations,
                      int exitStatus = 0) const
    {
        const auto dir = m_tree->HelmetDir();
        // Maps the three texts to fixed file names. The files go into the tree's helmet directory;
        // the copies beside the recording appear once the script runs.
        for (const auto& [name, content] : {std::pair{"results.json", results}, std::pair{"selftest.csv", selftest},
                                            std::pair{"locations.csv", locations}}) {
            if (content.empty()) {
                // An earlier call in the same test may have left this file, so an empty text has
                // to delete it. Skipping the write alone would let the old content through.
                fs::remove(dir / name);
            } else {
                WriteFile(dir / name, content);
            }
        }
        // Rewritten on each call, so a failing status from one case doesn't carry over to a later
        // one that uses the default 0.
        WriteFile(dir / "exit-status", std::to_string(exitStatus));
    }

    std::unique_ptr<InstallTree> m_tree;
    fs::path m_data;
};

TEST_F(LocalizationProcessorTest, CompleteRunReadsAllThreeFiles)
{
    LogCapture log;
    ScriptWrites(kResults, kSelftest, kLocations);
    const std::string recording = (m_data / "20260101_120000_scan_raw.fif").string();
    LocalizationProcessor processor;
    LocalizationResult out;
    // Stale values are planted in the result first. The expectations below hold only if Process
    // clears them: the error must end up empty and "stale" must be gone from the failed list.
    out.error = "left from before";
    out.selftestFailed = {"stale"};
    ASSERT_TRUE(processor.Process(recording, "abc_v1.0", SerialOf, out));
    EXPECT_TRUE(out.success);
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.recordingPath, recording);
    EXPECT_EQ(out.helmetName, "H1");
    EXPECT_EQ(out.helmetVersion, 2);
    EXPECT_EQ(out.helmetVersionText, "");
    // Two entries from the two A rows; B passed and is left out.
    EXPECT_EQ(out.selftestFailed, (std::vector<std::string>{"A", "A"}));
    ASSERT_EQ(out.positions.size(), 2u);
    const auto& s12 = out.positions.at(12);
    EXPECT_EQ(s12.label, "P1");
    // The columns after the label are read in order as position, x, y and z direction, three
    // numbers apiece. The text 3e-2 has to arrive as 0.03.
    EXPECT_EQ(s12.position, (std::array<double, 3>{0.1, -0.2, 0.03}));
    EXPECT_EQ(s12.xDir, (std::array<double, 3>{1, 0, 0}));
    EXPECT_EQ(s12.yDir, (std::array<double, 3>{0, 1, 0}));
    EXPECT_EQ(s12.zDir, (std::array<double, 3>{0, 0, -1}));
    EXPECT_EQ(out.positions.at(5).position, (std::array<double, 3>{-1.5, 2.25, -0.125}));
    ASSERT_EQ(out.locations.size(), 2u);
    // Locations are keyed by label and positions by sensor number, so P1 leads to sensor 12 and
    // from there to its serial.
    EXPECT_EQ(out.locations.at("P1").num, 12);
    EXPECT_EQ(out.locations.at("P1").serial, "00000C");
    EXPECT_EQ(out.locations.at("P2").num, 5);
    EXPECT_EQ(out.locations.at("P2").serial, "");
    // The wrapper gets the script's path as its first argument, then the options. The recording is
    // passed on unchanged, with its _raw.fif ending.
    EXPECT_EQ(m_tree->WrapperArguments(), (std::vector<std::string>{(m_tree->HelmetDir() / "localize.py").string(),
                                                                    "-i", recording, "-g", "abc_v1.0"}));
    EXPECT_TRUE(log.Texts(spdlog::level::err).empty());
}

TEST_F(LocalizationProcessorTest, BaseNameOfTheResultFiles)
{
    struct Case {
        const char* recording;
        const char* base;
    };
    // Just a trailing, lower-case _raw.fif is cut off. So scan_raw.fif gives scan_results.json,
    // while scan.fif keeps its extension and gives scan.fif_results.json. A recording named
    // _raw.fif leaves an empty base, and its results file is simply _results.json.
    const Case cases[] = {{"scan_raw.fif", "scan"},
                          {"scan.fif", "scan.fif"},
                          {"scan_RAW.FIF", "scan_RAW.FIF"},
                          {"_raw.fif", ""},
                          {"scan_raw.fif.bak", "scan_raw.fif.bak"}};
    ScriptWrites(kResults, kSelftest, kLocations);
    for (const auto& c : cases) {
        const auto recording = m_data / c.recording;
        LocalizationProcessor processor;
        LocalizationResult out;
        EXPECT_TRUE(processor.Process(recording.string(), "", nullptr, out)) << c.recording;
        EXPECT_TRUE(fs::exists(m_data / (std::string(c.base) + "_results.json"))) << c.recording;
        // No recording is created in this test, so these runs also show that Process succeeds
        // without checking that the recording exists.
        EXPECT_TRUE(fs::exists(m_data / (std::string(c.base) + "_locations.csv"))) << c.recording;
        // Without a geometry name there is no -g; without a serial function every serial is empty.
        EXPECT_EQ(m_tree->WrapperArguments().size(), 3u);
        EXPECT_EQ(out.locations.at("P1").serial, "");
        // Empties the directory so that the existence checks of the next case can be met by its
        // own run alone.
        for (const auto& entry : fs::directory_iterator(m_data)) fs::remove(entry.path());
    }
}

TEST_F(LocalizationProcessorTest, ScriptDirectoryFromTheEnvironment)
{
    ScriptWrites(kResults, kSelftest, kLocations);
    const auto userDir = m_data / "my-helmet";
    m_tree->Install("localize.py", userDir / "localize.py");
    // The directory is joined to the script name with a slash and no tidying, so a value ending in
    // a slash yields a double one. An empty value counts as unset and falls back to the tree's
    // helmet directory.
    for (const auto& [value, script] : {std::pair{userDir.string(), userDir / "localize.py"},
                                        std::pair{userDir.string() + "/", fs::path(userDir.string() + "//localize.py")},
                                        std::pair{std::string(), m_tree->HelmetDir() / "localize.py"}}) {
        ::setenv("SORVANE_HELMET_DIR", value.c_str(), 1);
        LocalizationProcessor processor;
        LocalizationResult out;
        // The outcome is not checked here, as the test is about which script path reaches the
        // wrapper.
        processor.Process((m_data / "scan_raw.fif").string(), "", nullptr, out);
        ASSERT_FALSE(m_tree->WrapperArguments().empty());
        EXPECT_EQ(m_tree->WrapperArguments()[0], script.string()) << "SORVANE_HELMET_DIR=" << value;
    }
}

TEST_F(LocalizationProcessorTest, FailedScriptRuns)
{
    struct Case {
        const char* description;
        int exitStatus;
        bool removeWrapper;
        std::string record;
    };
    // The missing wrapper must stay the last row, because RemoveWrapper is not undone inside the
    // loop. 127 is the shell's status for a command that can't be found.
    const Case cases[] = {
        {"exit 2", 2, false, "Localization script failed (exit 2)"},
        {"missing wrapper", 0, true, "Localization script failed (exit 127)"},
    };
    for (const auto& c : cases) {
        // Complete result files are provided even for failing runs. The NA and -1 expected below
        // therefore show that a non-zero exit keeps them from being used.
        ScriptWrites(kResults, kSelftest, kLocations, c.exitStatus);
        if (c.removeWrapper) m_tree->RemoveWrapper();
        LogCapture log;
        LocalizationProcessor processor;
        LocalizationResult out;
        EXPECT_FALSE(processor.Process((m_data / "scan_raw.fif").string(), "g", SerialOf, out)) << c.description;
        EXPECT_FALSE(out.success);
        EXPECT_EQ(out.error, "Localization script failed");
        EXPECT_EQ(out.helmetName, "NA");
        EXPECT_EQ(out.helmetVersion, -1);
        EXPECT_TRUE(out.positions.empty());
        EXPECT_EQ(log.Texts(spdlog::level::err), std::vector<std::string>{c.record}) << c.description;
    }
}

// The three files differ in weight. Without results or locations the run fails, while a missing
// self-test file is logged but leaves the run successful with an empty error. What was read before
// a failure stays: the helmet name is still H1 when the locations are missing.
TEST_F(LocalizationProcessorTest, MissingResultFiles)
{
    struct Case {
        const char* description;
        std::string results, selftest, locations;
        bool success;
        std::string error, helmetName;
        std::vector<std::string> records;  // error records, paths replaced by the file's suffix
    };
    const Case cases[] = {
        {"no results file",
         "",
         kSelftest,
         kLocations,
         false,
         "Failed to get localization results",
         "NA",
         {"Failed to open localization results _results.json"}},
        {"no self-test file", kResults, "", kLocations, true, "", "H1", {"Failed to open selftest file _selftest.csv"}},
        {"no locations file",
         kResults,
         kSelftest,
         "",
         false,
         "Sensor localization failed",
         "H1",
         {"Failed to open locations file _locations.csv"}},
        {"header only", kResults, kSelftest, "name,unused,label\n", true, "", "H1", {}},
    };
    // The recording is this base plus _raw.fif, so the result file paths start with it too.
    const std::string base = (m_data / "scan").string();
    for (const auto& c : cases) {
        ScriptWrites(c.results, c.selftest, c.locations);
        LogCapture log;
        LocalizationProcessor processor;
        LocalizationResult out;
        EXPECT_EQ(processor.Process(base + "_raw.fif", "", SerialOf, out), c.success) << c.description;
        EXPECT_EQ(out.success, c.success) << c.description;
        EXPECT_EQ(out.error, c.error) << c.description;
        EXPECT_EQ(out.helmetName, c.helmetName) << c.description;
        std::vector<std::string> records;
        for (auto text : log.Texts(spdlog::level::err)) {
            // Cuts the temporary directory out of the message, which differs from run to run. What
            // remains of a path is its ending, such as _results.json.
            if (const auto at = text.find(base); at != std::string::npos) text.erase(at, base.size());
            records.push_back(text);
        }
        EXPECT_EQ(records, c.records) << c.description;
        // Converted to std::string because comparing two const char pointers would compare
        // addresses and not text.
        if (c.description == std::string("no locations file")) {
            EXPECT_EQ(out.selftestFailed.size(), 2u);  // kept from the self-test file
        }
        if (c.description == std::string("header only")) {
            EXPECT_TRUE(out.positions.empty());
            EXPECT_TRUE(out.locations.empty());
        }
        // The rows share one base name, so a self-test file copied in the first row would
        // otherwise still be there for the row that needs it missing.
        for (const auto& entry : fs::directory_iterator(m_data)) fs::remove(entry.path());
    }
}

TEST_F(LocalizationProcessorTest, ScriptEndedFromAnotherThread)
{
    // Replaces the installed script with one that loops until it is ended. It writes its marker
    // under a temporary name and then renames it, so "started" appears in one step.
    WriteFile(m_tree->HelmetDir() / "localize.py",
              "#!/bin/sh\necho $$ > \"${0%/*}/started.tmp\"; mv \"${0%/*}/started.tmp\" \"${0%/*}/started\"\n"
              "while :; do sleep 1; done\n",
              true);
    LogCapture log;
    LocalizationProcessor processor;
    LocalizationResult out;
    // Starts as true so that the later check proves Process returned false.
    bool success = true;
    std::thread worker([&] { success = processor.Process((m_data / "scan_raw.fif").string(), "", nullptr, out); });
    const auto started = m_tree->HelmetDir() / "started";
    // Waits up to 1000 times 10 ms, about ten seconds, for the script to be running. Calling
    // WaitOnPid earlier could find no script to end.
    for (int i = 0; i < 1000 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(started));
    processor.WaitOnPid();
    // The join comes before the checks because the worker writes success and out. It can return
    // only once the endless script has ended, which the log reports as exit -1.
    worker.join();
    EXPECT_FALSE(success);
    EXPECT_EQ(out.error, "Localization script failed");
    EXPECT_EQ(log.Texts(spdlog::level::err), std::vector<std::string>{"Localization script failed (exit -1)"});
}

// The parse operations on their own, on files written by the test.
class ResultFileTest : public ::testing::Test {
protected:
    void SetUp() override { m_dir = MakeTempDir(); }
    void TearDown() override { fs::remove_all(m_dir); }
    // Reuses one path, so each call replaces the content of the previous one. ResultsJson relies
    // on this fixed name when it checks the logged path.
    std::string File(const std::string& content) const
    {
        const auto path = m_dir / "file";
        WriteFile(path, content);
        return path.string();
    }
    fs::path m_dir;
};

// Name and version are taken together or not at all: a readable name with a missing or unusable
// version still gives NA and -1. Fractions are cut towards zero, so -2.9 becomes -2, and booleans
// count as 1 and 0. 2147483647 is the largest version accepted; one more is rejected and not
// wrapped around.
TEST_F(ResultFileTest, ResultsJson)
{
    struct Case {
        std::string content;
        bool ok;
        std::string name;
        int32_t version;
    };
    const Case cases[] = {
        {R"({"helmet": {"name": "H1", "version": 2.9}})", true, "H1", 2},
        {R"({"helmet": {"name": "H1", "version": -2.9}})", true, "H1", -2},
        {R"({"helmet": {"name": "Ä-helm", "version": 2147483647}})", true, "Ä-helm", 2147483647},
        {R"({"helmet": {"name": "H1", "version": true}})", true, "H1", 1},
        {R"({"helmet": {"name": "H1", "version": false}})", true, "H1", 0},
        {R"({"helmet": {"name": "H1"}})", false, "NA", -1},
        {R"({"helmet": {"name": "H1", "version": "2"}})", false, "NA", -1},
        {R"({"helmet": {"name": "H1", "version": 2147483648}})", false, "NA", -1},
        {R"({"helmet": {"name": "H1", "version": -1e300}})", false, "NA", -1},
        {R"({"helmet": {"name": 7, "version": 1}})", false, "NA", -1},
        {R"({"helmet": ["H1", 1]})", false, "NA", -1},
        {R"({"name": "H1", "version": 1})", false, "NA", -1},
        {R"([{"helmet": {"name": "H1", "version": 1}}])", false, "NA", -1},
        {R"({"helmet": {"name": "H1", "version": 1}} trailing)", false, "NA", -1},
        {R"({"helmet": {"name": "H1", /* comment */ "version": 1}})", false, "NA", -1},
        {"", false, "NA", -1},
        {R"({"helmet": {"name": "H1", "vers)", false, "NA", -1},
    };
    for (const auto& c : cases) {
        LogCapture log;
        LocalizationResult out;
        // Planted so that a failed parse has to put NA back and can't merely leave the field
        // alone.
        out.helmetName = "before";
        EXPECT_EQ(LocalizationProcessor::ParseResultsJson(File(c.content), out), c.ok) << c.content;
        EXPECT_EQ(out.helmetName, c.name) << c.content;
        EXPECT_EQ(out.helmetVersion, c.version) << c.content;
        EXPECT_EQ(out.error, c.ok ? "" : "Failed to get localization results") << c.content;
        const auto errors = log.Texts(spdlog::level::err);
        EXPECT_EQ(errors.size(), c.ok ? 0u : 1u) << c.content;
        if (!c.ok && !errors.empty()) {
            // rfind with position 0 tests for a prefix. The reason after the colon is left open.
            EXPECT_EQ(errors[0].rfind("Failed to parse localization results " + (m_dir / "file").string() + ": ", 0),
                      0u);
        }
    }
}

// A row counts as failed when its second field is exactly False and a comma follows it. That drops
// C (lower case), D (no third field) and E (leading space). F stays because its carriage return
// falls into the third field, and H because the last line needs no newline. An empty name is kept
// as an empty string, and a blank line adds nothing.
TEST_F(ResultFileTest, SelftestRows)
{
    LocalizationResult out;
    LocalizationProcessor::ParseSelftestCsv(File("A,False,x\n"  // the header, whatever it holds
                                                 "A,False,x\nB,False,x\nC,false,x\nD,False\nE, False,x\nF,False,x\r\n"
                                                 "\n,False,empty name\nG,True,x\nA,False,x,more\nH,False,x"),
                                            out);
    EXPECT_EQ(out.selftestFailed, (std::vector<std::string>{"A", "B", "F", "", "A", "H"}));
}

TEST_F(ResultFileTest, LocationRows)
{
    // Twelve numbers, which with the name, unused and label columns make the 15 fields a row
    // needs.
    const std::string numbers = "1,2,3,4,5,6,7,8,9,10,11,12";
    struct Case {
        std::string column0;
        bool kept;
        int32_t sensor;
    };
    // The name must be a lower-case s, a 32-bit integer, an underscore and at least one more
    // character. Blanks or a sign may come before the digits, but nothing may stand between them
    // and the underscore: "s 7_a_b" gives 7 and "s1 _a" is dropped. The 0 in rejected rows is not
    // compared.
    const Case cases[] = {
        {"s12_a", true, 12},
        {"s+12_a", true, 12},
        {"s-3_a", true, -3},
        {"s 7_a_b", true, 7},
        {"s2147483647_x", true, 2147483647},
        {"S12_a", false, 0},
        {"s12", false, 0},
        {"s12_", false, 0},
        {"s_a", false, 0},
        {"s12a_a", false, 0},
        {"s99999999999_a", false, 0},
        {"s2147483648_a", false, 0},
        {"_s12_a", false, 0},
        {"s+-1_a", false, 0},
        {"s1 _a", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        LocalizationResult out;
        // Must return true for rejected names as well: a bad row is skipped and doesn't fail the
        // file.
        ASSERT_TRUE(LocalizationProcessor::ParseLocationsCsv(File("header\n" + c.column0 + ",u,L," + numbers + "\n"),
                                                             nullptr, out));
        EXPECT_EQ(out.positions.size(), c.kept ? 1u : 0u) << c.column0;
        EXPECT_EQ(out.locations.size(), c.kept ? 1u : 0u) << c.column0;
        if (c.kept && !out.positions.empty()) {
            EXPECT_EQ(out.positions.begin()->first, c.sensor) << c.column0;
            EXPECT_EQ(out.locations.at("L").num, c.sensor) << c.column0;
        }
    }
}

// Numbers are read leniently. Text that is no number gives 0, trailing characters are ignored, so
// 1.5e3mm is 1500, and hexadecimal 0x10 is 16. Values too large or too small for a double become
// 0, yet a literal inf or nan is kept.
TEST_F(ResultFileTest, LocationNumbersAndShortRows)
{
    LocalizationResult out;
    ASSERT_TRUE(LocalizationProcessor::ParseLocationsCsv(
        File("header\n"
             "s1_a,u,L1,abc,1.5e3mm, 2.5,1e999,-1e-400,inf,nan,0x10,-0,+7,.5,8\r\n"
             "s2_a,u,L2,1,2,3,4,5,6,7,8,9,10,11\n"  // 14 fields: ignored
             "s3_a,u,L3,1,2,3,4,5,6,7,8,9,10,11,12,13,14\n"),
        nullptr, out));
    ASSERT_EQ(out.positions.count(1), 1u);
    const auto& p = out.positions.at(1);
    EXPECT_EQ(p.position, (std::array<double, 3>{0.0, 1500.0, 2.5}));
    EXPECT_EQ(p.xDir[0], 0.0);  // out of range
    EXPECT_EQ(p.xDir[1], 0.0);  // underflow counts as out of range
    EXPECT_TRUE(std::isinf(p.xDir[2]));
    // Needs isnan, since a NaN compares unequal even to itself.
    EXPECT_TRUE(std::isnan(p.yDir[0]));
    EXPECT_EQ(p.yDir[1], 16.0);
    EXPECT_EQ(p.yDir[2], 0.0);
    EXPECT_EQ(p.zDir, (std::array<double, 3>{7.0, 0.5, 8.0}));  // "8\r" reads as 8
    EXPECT_EQ(out.positions.count(2), 0u);
    // Row s3 has 17 fields; the 15th holds 12, and 13 and 14 are dropped.
    EXPECT_EQ(out.positions.at(3).zDir[2], 12.0);  // fields after the 15th are ignored
}

TEST_F(ResultFileTest, RepeatedSensorsAndLabels)
{
    const std::string tail = ",1,2,3,4,5,6,7,8,9,10,11,12\n";
    LocalizationResult out;
    std::vector<int32_t> asked;
    ASSERT_TRUE(LocalizationProcessor::ParseLocationsCsv(
        File("header\ns5_a,u,First" + tail + "s5_a,u,Second" + tail + "s6_a,u,First" + tail),
        [&](int32_t sensor) {
            // Records the order of calls. The serial is asked for once per row, even for the s6
            // row, whose label is already taken and whose serial is not stored.
            asked.push_back(sensor);
            return "serial-" + std::to_string(sensor);
        },
        out));
    // A sensor number's last line wins in positions; a label's first line wins in locations.
    EXPECT_EQ(out.positions.at(5).label, "Second");
    // Sensor 6 keeps its position although the label First belongs to sensor 5 in locations, so
    // the two maps need not agree.
    EXPECT_EQ(out.positions.at(6).label, "First");
    EXPECT_EQ(out.locations.at("First").num, 5);
    EXPECT_EQ(out.locations.at("First").serial, "serial-5");
    EXPECT_EQ(out.locations.at("Second").num, 5);
    EXPECT_EQ(asked, (std::vector<int32_t>{5, 5, 6}));
}

}  // namespace
