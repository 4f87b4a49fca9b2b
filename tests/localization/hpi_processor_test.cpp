/*
 * Checks the reading of a fit's text output and the running of the fit itself. The parser tests
 * feed text straight to HpiOutputParser, whole and in small pieces, and compare outcome, error
 * text and coils. The process tests lay out a temporary installation, let HpiProcessor start a
 * script there as a child process, and check what Process returns and logs and what becomes of the
 * child. The last two groups run Process on a second thread, so that the test can end a hanging
 * fit with WaitOnPid from its own.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iterator>
#include <thread>
#include <vector>

#include "common/install_tree.h"
#include "common/log_capture.h"
#include "sorvane/localization/hpi_output_parser.h"
#include "sorvane/localization/hpi_processor.h"

using LocalizationTest::InstallTree;
using LocalizationTest::WriteFile;
using SorvaneTest::LogCapture;

namespace {

// A coil's nine lines: its name and eight numbers base + 0.5 * i, i = 0..7.
std::string Group(const std::string& name, double base)
{
    std::string text = name + "\n";
    for (int i = 0; i < 8; ++i) text += std::to_string(base + 0.5 * i) + "\n";
    return text;
}

// The fit's order, Nasion, LPA, RPA, differs from the alphabetical order of the result map: checks
// of the log expect the first, checks of Names the second.
const std::string kThreeCoils = Group("Nasion", 1) + Group("LPA", 2) + Group("RPA", 3);

std::vector<std::string> Names(const std::map<std::string, HpiResult>& results)
{
    std::vector<std::string> names;
    for (const auto& [name, result] : results) names.push_back(name);
    return names;
}

// One output and the state the parser must be in after it. `coils` has to be listed
// alphabetically, as Names returns them.
struct GrammarCase {
    const char* description;
    std::string output;
    bool outcome;
    std::string errorText;  // as the reader leaves it; Process turns an empty one into "unknown"
    std::vector<std::string> coils;
};

std::vector<GrammarCase> GrammarCases()
{
    return {
        {"pass", "RESULTS START\n" + kThreeCoils + "RESULTS END\nSTATUS: PASS\n", true, "", {"LPA", "Nasion", "RPA"}},
        {"fail with reason",
         "RESULTS START\n" + kThreeCoils + "RESULTS END\nSTATUS: FAIL\nREASON: fit did diverge\n",
         false,
         "fit did diverge",
         {"LPA", "Nasion", "RPA"}},
        {"fail as the last line",
         "RESULTS START\n" + kThreeCoils + "RESULTS END\nSTATUS: FAIL\n",
         false,
         "",
         {"LPA", "Nasion", "RPA"}},
        {"blanks, tabs, CRLF and blank lines inside a group",
         "  RESULTS START\r\n\tLPA \r\n1\r\n\r\n 2\r\n3\t\r\n4\r\n\n5\r\n6\r\n7\r\n8\r\nRESULTS END\r\n  STATUS:  "
         "PASS\r\n",
         true,
         "",
         {"LPA"}},
        {"letters in a group drop that coil only",
         "RESULTS START\n" + Group("Nasion", 1) + "LPA\n1\nabc\n3\n4\n5\n6\n7\n8\n" + Group("RPA", 3) +
             "RESULTS END\nSTATUS: PASS\n",
         true,
         "",
         {"Nasion", "RPA"}},
        {"out of float range drops the coil",
         "RESULTS START\nLPA\n1\n1e999\n3\n4\n5\n6\n7\n8\n" + Group("RPA", 3) + "RESULTS END\nSTATUS: PASS\n",
         true,
         "",
         {"RPA"}},
        {"a repeated coil keeps its first values",
         "RESULTS START\n" + Group("LPA", 1) + Group("LPA", 9) + "RESULTS END\nSTATUS: PASS\n",
         true,
         "",
         {"LPA"}},
        {"a group cut short by RESULTS END is dropped",
         "RESULTS START\nLPA\n1\n2\nRESULTS END\nSTATUS: PASS\n",
         true,
         "",
         {}},
        {"a new RESULTS START drops the group in progress",
         "RESULTS START\nLPA\n1\n2\nRESULTS START\n" + Group("RPA", 3) + "RESULTS END\nSTATUS: PASS\n",
         true,
         "",
         {"RPA"}},
        {"status with three tokens", "RESULTS START\nRESULTS END\nSTATUS: PASS now\n", false, "Status error", {}},
        {"status with an unknown token, reading goes on",
         "RESULTS START\nRESULTS END\nSTATUS: MAYBE\nSTATUS: PASS\n",
         false,
         "Status error",
         {}},
        {"a reason after PASS is not read", "RESULTS START\nRESULTS END\nSTATUS: PASS\nREASON: late\n", true, "", {}},
        {"a reason without FAIL is unexpected",
         "RESULTS START\nRESULTS END\nREASON: none\nSTATUS: PASS\n",
         false,
         "Parse error",
         {}},
        {"an unexpected line ends reading",
         "RESULTS START\nRESULTS END\nwhat is this\nSTATUS: FAIL\nREASON: x\n",
         false,
         "Parse error",
         {}},
        {"free text and a status before RESULTS START are ignored",
         "loading\nSTATUS: FAIL\nREASON: no\n",
         true,
         "",
         {}},
        {"a final status line without line feed",
         "RESULTS START\n" + Group("LPA", 1) + "RESULTS END\nSTATUS: PASS",
         true,
         "",
         {"LPA"}},
        {"a final reason line without line feed",
         "RESULTS START\nRESULTS END\nSTATUS: FAIL\nREASON: cut",
         false,
         "cut",
         {}},
        // A line is kept up to MAX_LINE_BYTES: output without line feeds cannot grow the
        // parser's memory (nor the error text) without end.
        {"a free-text line of 1 MiB is passed over",
         std::string(1 << 20, 'x') + "\nRESULTS START\n" + Group("LPA", 1) + "RESULTS END\nSTATUS: PASS\n",
         true,
         "",
         {"LPA"}},
        {"an overlong reason is cut to the longest line kept",
         "RESULTS START\nRESULTS END\nSTATUS: FAIL\nREASON: " + std::string(200000, 'r') + "\n",
         false,
         std::string(HpiOutputParser::MAX_LINE_BYTES - 8, 'r'),
         {}},
    };
}

// Runs a case through a fresh parser in pieces of pieceSize bytes; the expectations are the same
// wherever a piece cuts a line.
void RunGrammar(const GrammarCase& c, size_t pieceSize)
{
    std::map<std::string, HpiResult> results;
    std::string errorText;
    HpiOutputParser parser(results, errorText);
    for (size_t pos = 0; pos < c.output.size() && !parser.Ended(); pos += pieceSize) {
        parser.Feed(c.output.data() + pos, std::min(pieceSize, c.output.size() - pos));
    }
    // Finish makes the parser take a last line that has no line feed, such as a closing "STATUS:
    // PASS".
    parser.Finish();
    EXPECT_EQ(parser.Outcome(), c.outcome) << c.description << ", pieces of " << pieceSize;
    EXPECT_EQ(errorText, c.errorText) << c.description << ", pieces of " << pieceSize;
    EXPECT_EQ(Names(results), c.coils) << c.description << ", pieces of " << pieceSize;
}

TEST(HpiOutputGrammar, WholeOutputAndLinesSplitAcrossReads)
{
    LogCapture quiet;
    for (const auto& c : GrammarCases()) {
        // 1 MiB passes an output whole, except the one whose free-text line alone is that long.
        // Pieces of 1 cut between CR and LF too, and 7 lets the cut wander through the lines.
        RunGrammar(c, 1 << 20);
        RunGrammar(c, 1);
        RunGrammar(c, 7);
    }
}

TEST(HpiOutputGrammar, NumbersAreReadAsFloatsInOrder)
{
    LogCapture log;
    std::map<std::string, HpiResult> results;
    std::string errorText;
    HpiOutputParser parser(results, errorText);
    // Text after a number is passed over, so "0.0015 m" is 0.0015. 16777217 is 2^24 + 1, which a
    // float cannot hold, and becomes 16777216. "0x10" is read as hexadecimal, 16, and -3.4e38 is
    // just inside the range of a float.
    const std::string output = "RESULTS START\nNasion\n-1\n0.0015 m\n-3.4e38\n1.5e-3 "
                               "mm\n16777217\n+7\n-0.0\n0x10\nRESULTS END\nSTATUS: PASS\n";
    parser.Feed(output.data(), output.size());
    ASSERT_EQ(results.count("Nasion"), 1u);
    const auto& v = results["Nasion"].values;
    EXPECT_FLOAT_EQ(v[0], -1.0f);
    EXPECT_FLOAT_EQ(v[1], 0.0015f);
    EXPECT_FLOAT_EQ(v[2], -3.4e38f);
    EXPECT_FLOAT_EQ(v[3], 0.0015f);
    EXPECT_EQ(v[4], 16777216.0f);  // nearest float
    EXPECT_FLOAT_EQ(v[5], 7.0f);
    EXPECT_EQ(v[6], 0.0f);
    EXPECT_FLOAT_EQ(v[7], 16.0f);
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"Detected HPI coil: Nasion"});
}

TEST(HpiOutputGrammar, LogRecordsOfBadLines)
{
    struct Case {
        std::string output;
        std::string record;
    };
    // One bad line gives exactly one error. It quotes the whole line if the line has the wrong
    // shape or was not expected, and the token alone if only that is unknown.
    const Case cases[] = {
        {"RESULTS START\nRESULTS END\nSTATUS: PASS now\n", "Invalid status: STATUS: PASS now"},
        {"RESULTS START\nRESULTS END\nSTATUS: MAYBE\n", "Invalid status token: MAYBE"},
        {"RESULTS START\nRESULTS END\nREASON: none\n", "Unexpected HPI output: REASON: none"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        std::map<std::string, HpiResult> results;
        std::string errorText;
        HpiOutputParser parser(results, errorText);
        parser.Feed(c.output.data(), c.output.size());
        EXPECT_EQ(log.Texts(spdlog::level::err), std::vector<std::string>{c.record});
    }
}

// The fit run as a real child process through the stand-in wrapper.
class HpiProcessorTest : public LocalizationTest::NoLeaksTest {
protected:
    void SetUp() override
    {
        NoLeaksTest::SetUp();
        ::unsetenv("SORVANE_HPI_FILENAME_OVERRIDE");
        // An override left in the environment would replace the file name given to Process, so it
        // is cleared before each test and again in TearDown.
        m_tree = std::make_unique<InstallTree>();
        m_tree->Install("fit_hpi.py", m_tree->HpiDir() / "fit_hpi.py");
    }
    void TearDown() override
    {
        m_tree.reset();
        ::unsetenv("SORVANE_HPI_FILENAME_OVERRIDE");
        NoLeaksTest::TearDown();
    }
    void FitPrints(const std::string& output, int exitStatus = 0) const
    {
        // The installed fit_hpi.py prints the file "output" and exits with the number in
        // "exit-status", so both must be written before Process starts the child.
        WriteFile(m_tree->HpiDir() / "output", output);
        WriteFile(m_tree->HpiDir() / "exit-status", std::to_string(exitStatus));
    }

    std::unique_ptr<InstallTree> m_tree;
};

TEST_F(HpiProcessorTest, PassingFitFillsResultsAndKeepsTheChildUntilTheNextRun)
{
    LogCapture log;
    FitPrints("fitting...\nRESULTS START\n" + kThreeCoils + "RESULTS END\nSTATUS: PASS\n");
    HpiProcessor processor;
    std::string errorText;
    EXPECT_TRUE(processor.Process("/data/scan_raw.fif", errorText));
    EXPECT_EQ(errorText, "");
    EXPECT_TRUE(processor.IsValid());
    EXPECT_EQ(Names(processor.results), (std::vector<std::string>{"LPA", "Nasion", "RPA"}));
    EXPECT_FLOAT_EQ(processor.results["LPA"].values[1], 2.5f);
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{"Detected HPI coil: Nasion", "Detected HPI coil: LPA",
                                                     "Detected HPI coil: RPA"}));
    EXPECT_EQ(m_tree->WrapperArguments(), (std::vector<std::string>{(m_tree->HpiDir() / "fit_hpi.py").string(), "-p",
                                                                    "--constraint", "spline", "/data/scan_raw.fif"}));
    // The fit's child stays held until the next run, which collects it first.
    EXPECT_NE(processor.pid.load(), -1);
    // Process can return while the fit is still ending. Waiting here makes the second run start
    // with a child that has ended but is still held.
    LocalizationTest::WaitUntilEnded(processor.pid.load());
    FitPrints("RESULTS START\n" + Group("LPA", 4) + "RESULTS END\nSTATUS: PASS\n");
    EXPECT_TRUE(processor.Process("/data/second_raw.fif", errorText));
    EXPECT_EQ(Names(processor.results), std::vector<std::string>{"LPA"});
    // Process answers for the fit's own status, IsValid for the coils found: with LPA alone the
    // first is true and the second false, so a caller needs both.
    EXPECT_FALSE(processor.IsValid());
    LocalizationTest::WaitUntilEnded(processor.pid.load());
    // ClearResults also collects the held child, hence the pid of -1 below.
    processor.ClearResults();
    EXPECT_TRUE(processor.results.empty());
    EXPECT_EQ(processor.pid.load(), -1);
}

TEST_F(HpiProcessorTest, FailuresAreReportedWithTheirText)
{
    struct Case {
        const char* description;
        std::string output;
        int exitStatus;
        std::string errorText;
    };
    // Without a status line the child's exit status picks the text: 0 gives "HPI fit reported no
    // status", 2 gives "HPI fit failed (exit 2)". A status before RESULTS START does not count.
    // The parser's Outcome is true there, so Process cannot rely on Outcome alone.
    const Case cases[] = {
        {"fail with reason", "RESULTS START\n" + kThreeCoils + "RESULTS END\nSTATUS: FAIL\nREASON: too much noise\n", 0,
         "too much noise"},
        {"fail without reason", "RESULTS START\nRESULTS END\nSTATUS: FAIL\n", 0, "unknown"},
        {"no status, exit 0", "RESULTS START\n" + kThreeCoils + "RESULTS END\n", 0, "HPI fit reported no status"},
        {"no output, exit 2", "", 2, "HPI fit failed (exit 2)"},
        {"traceback, exit 1", "Traceback (most recent call last):\n  File \"fit_hpi.py\"\n", 1,
         "HPI fit failed (exit 1)"},
        {"status before RESULTS START only", "STATUS: PASS\n", 0, "HPI fit reported no status"},
        {"unexpected line", "RESULTS START\nRESULTS END\n???\n", 0, "Parse error"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        FitPrints(c.output, c.exitStatus);
        HpiProcessor processor;
        std::string errorText;
        EXPECT_FALSE(processor.Process("scan_raw.fif", errorText)) << c.description;
        EXPECT_EQ(errorText, c.errorText) << c.description;
        const auto errors = log.Texts(spdlog::level::err);
        ASSERT_FALSE(errors.empty()) << c.description;
        // Only the last error is compared, since the parser may have logged the bad line before
        // it.
        EXPECT_EQ(errors.back(), "HpiProcessor: HPI fit of scan_raw.fif failed: " + c.errorText) << c.description;
        LocalizationTest::WaitUntilEnded(processor.pid.load());
    }
}

TEST_F(HpiProcessorTest, MissingWrapperIsAFailure)
{
    m_tree->RemoveWrapper();
    HpiProcessor processor;
    std::string errorText;
    LogCapture log;
    EXPECT_FALSE(processor.Process("scan_raw.fif", errorText));
    // 127 is the number by which a shell reports a command it cannot find; a missing wrapper is
    // reported like a fit that exits with an error.
    EXPECT_EQ(errorText, "HPI fit failed (exit 127)");
    EXPECT_TRUE(processor.results.empty());
}

TEST_F(HpiProcessorTest, FinalStatusLineWithoutLineFeedIsRead)
{
    // PASS is seen here only if Process finishes the parser once the output has ended.
    FitPrints("RESULTS START\n" + kThreeCoils + "RESULTS END\nSTATUS: PASS");
    HpiProcessor processor;
    std::string errorText;
    EXPECT_TRUE(processor.Process("scan_raw.fif", errorText));
    EXPECT_TRUE(processor.IsValid());
    LocalizationTest::WaitUntilEnded(processor.pid.load());
}

TEST_F(HpiProcessorTest, LinesSplitAcrossWritesOfTheFit)
{
    // The sleeps make it likely that each printf arrives as a read of its own. The cuts fall
    // inside "START", inside the name LPA, between the number 4 and its line feed, and between
    // "STATUS: " and its token.
    WriteFile(m_tree->HpiDir() / "fit_hpi.py",
              "#!/bin/sh\nprintf 'RESULTS STA'; sleep 0.05; printf 'RT\\r\\nLP'; sleep 0.05\n"
              "printf 'A\\n1\\n2\\n3\\n4'; sleep 0.05; printf '\\n5\\n6\\n7\\n8\\nRESULTS END\\nSTATUS: '; sleep 0.05\n"
              "printf 'PASS\\n'\n",
              true);
    HpiProcessor processor;
    std::string errorText;
    EXPECT_TRUE(processor.Process("scan_raw.fif", errorText));
    ASSERT_EQ(Names(processor.results), std::vector<std::string>{"LPA"});
    EXPECT_FLOAT_EQ(processor.results["LPA"].values[3], 4.0f);
    LocalizationTest::WaitUntilEnded(processor.pid.load());
}

TEST_F(HpiProcessorTest, FitThatClosesItsOutputAndRunsOnIsNotWaitedFor)
{
    // "exec >&-" closes the output while the process sleeps on for 30 seconds. The end of output
    // is thus no sign that the child has ended, and Process must not wait for an exit status.
    WriteFile(m_tree->HpiDir() / "fit_hpi.py", "#!/bin/sh\nprintf 'RESULTS START\\n'\nexec >&-\nexec sleep 30\n", true);
    LogCapture log;
    HpiProcessor processor;
    std::string errorText;
    EXPECT_FALSE(processor.Process("scan_raw.fif", errorText));
    EXPECT_EQ(errorText, "HPI fit closed its output without a status");
    EXPECT_NE(processor.pid.load(), -1);  // still held: the next WaitOnPid ends it
    processor.WaitOnPid();
    EXPECT_EQ(processor.pid.load(), -1);
}

TEST_F(HpiProcessorTest, FileNameOverrideFromTheEnvironment)
{
    for (const std::string value : {"/other/override_raw.fif", ""}) {
        LogCapture log;
        ::setenv("SORVANE_HPI_FILENAME_OVERRIDE", value.c_str(), 1);
        FitPrints("RESULTS START\nRESULTS END\nSTATUS: PASS\n");
        HpiProcessor processor;
        std::string errorText;
        EXPECT_TRUE(processor.Process("/data/scan_raw.fif", errorText));
        const auto arguments = m_tree->WrapperArguments();
        // The file name is the last of the wrapper's five arguments; the variable's value takes
        // the place of the one given to Process.
        ASSERT_EQ(arguments.size(), 5u);
        EXPECT_EQ(arguments[4], value);
        EXPECT_EQ(log.Texts(spdlog::level::warn),
                  std::vector<std::string>{"Using SORVANE_HPI_FILENAME_OVERRIDE value " + value});
        LocalizationTest::WaitUntilEnded(processor.pid.load());
    }
}

// Output of endless coil groups is read as far as the bound of groups: the coils kept, their log
// records and so the memory they take stay bounded, and the status after them still counts. Here
// 20 000 groups with names of a kilobyte, each name its own.
TEST_F(HpiProcessorTest, AFloodOfCoilGroupsIsBounded)
{
    // The fiducials are printed first so that they fall within the bound and IsValid can hold.
    // From i = 4 on, a name is "coil", the number and 1000 letters, so no name repeats and each
    // group would be a new entry.
    WriteFile(m_tree->HpiDir() / "fit_hpi.py",
              "#!/bin/sh\n"
              "awk 'BEGIN { pad = sprintf(\"%1000s\", \"\"); gsub(/ /, \"x\", pad); print \"RESULTS START\"\n"
              "  split(\"Nasion LPA RPA\", fiducial, \" \")\n"
              "  for (i = 1; i <= 20000; ++i) {\n"
              "    print (i <= 3 ? fiducial[i] : \"coil\" i pad)\n"
              "    for (k = 1; k <= 8; ++k) print i\n"
              "  }\n"
              "  print \"RESULTS END\"; print \"STATUS: PASS\" }'\n",
              true);
    LogCapture log;
    HpiProcessor processor;
    std::string errorText;
    EXPECT_TRUE(processor.Process("scan_raw.fif", errorText)) << errorText;
    EXPECT_TRUE(processor.IsValid());
    EXPECT_EQ(processor.results.size(), static_cast<size_t>(HpiOutputParser::MAX_COIL_GROUPS));
    EXPECT_EQ(log.Count("Detected HPI coil: "), static_cast<size_t>(HpiOutputParser::MAX_COIL_GROUPS));
    EXPECT_EQ(log.Texts(spdlog::level::warn),
              std::vector<std::string>{"HPI output holds more than " +
                                       std::to_string(HpiOutputParser::MAX_COIL_GROUPS) +
                                       " coil groups; the rest are ignored"});
    // One record for each group kept and a single warning for the rest, however many follow.
    EXPECT_LE(log.Records().size(), static_cast<size_t>(HpiOutputParser::MAX_COIL_GROUPS) + 1);
    LocalizationTest::WaitUntilEnded(processor.pid.load());
}

// Makes close_range fail with ENOSYS on the calling thread and in the processes it starts, as a
// kernel before 5.9 or a container's seccomp profile does; with `refuseListing` the opening of a
// directory fails too, as where /proc is not mounted. False when the filter could not be set.
bool RefuseCloseRange(bool refuseListing)
{
    // The last two numbers of BPF_JUMP are the statements to skip when the test is true and when
    // it is false. With 0 and 1, close_range goes on to the statement that returns ENOSYS, and
    // another call skips it.
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
    };
    // The call number is still loaded here. A call other than openat skips 3 statements, and an
    // openat without O_DIRECTORY skips 1; both land on the ALLOW appended below, so ordinary files
    // still open. A statement added in between means counting these jumps again.
    if (refuseListing) {
        // openat with O_DIRECTORY in its flags (the low half of its third argument): ENOENT.
        filter.insert(filter.end(), {
                                        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 3),
                                        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
                                        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_DIRECTORY, 0, 1),
                                        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOENT & SECCOMP_RET_DATA)),
                                    });
    }
    // Must stay last: the skips above land here, and the kernel takes only a program that ends in
    // a return.
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    // Without privileges a thread may set a filter only after no_new_privs, hence the order. The
    // close_range call then tests the filter: it names descriptor 1048576 alone, far above those a
    // test opens, so it would close nothing if it went through.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0 ||
        ::syscall(SYS_close_range, 1u << 20, 1u << 20, 0u) != -1 || errno != ENOSYS) {
        return false;
    }
    // The listing must fail exactly when it is to be refused. Where /proc is not mounted, the case
    // that needs it to work therefore returns false.
    const int listing = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing >= 0) ::close(listing);
    return (listing < 0) == refuseListing;
}

// The fit's process group holds a guard, which must close the fit's output pipe that it inherits,
// or a fit that dies without a status never ends the reading. Here close_range is refused on the
// thread that runs the fit (the filter ends with that thread), and with it the listing of the
// open descriptors in /proc or not.
class HpiProcessorCloseRangeTest : public HpiProcessorTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HpiProcessorCloseRangeTest, FitThatDiesWithoutStatusEndsWhereCloseRangeIsRefused)
{
    // The output stops after a coil group, with neither RESULTS END nor a status, and the fit
    // exits with 1.
    FitPrints("RESULTS START\n" + Group("LPA", 1), 1);
    LogCapture log;
    HpiProcessor processor;
    std::string errorText;
    // The promise lets the main thread wait with a time limit, which std::thread::join does not
    // offer.
    std::promise<bool> outcome;
    std::future<bool> result = outcome.get_future();
    std::thread run([&] {
        if (!RefuseCloseRange(GetParam())) {
            ADD_FAILURE() << "no seccomp filter: " << std::strerror(errno);
            // Without a value the main thread would wait its full 30 seconds for a run that never
            // began.
            outcome.set_value(false);
            return;
        }
        outcome.set_value(processor.Process("scan_raw.fif", errorText));
    });
    // Wide, for a loaded machine; the end of output comes as soon as the fit is gone.
    const bool ended = result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!ended) processor.WaitOnPid();  // ends the group, guard included: the read sees its end
    // Comes before the assertion, because leaving the test with a joinable thread ends the whole
    // program, and before errorText is read, because the other thread writes it.
    run.join();
    ASSERT_TRUE(ended) << "the fit's output never ended";
    EXPECT_FALSE(result.get());
    EXPECT_EQ(errorText, "HPI fit failed (exit 1)");
}

// The parameter is passed on as refuseListing, so true stands for a system without /proc.
INSTANTIATE_TEST_SUITE_P(Guard, HpiProcessorCloseRangeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WithoutProc" : "WithProc"; });

// A fit that never ends is ended from another thread, as the system core does when the
// application prepares a new HPI scan; Process then returns with what it has read.
struct HangingCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    // The wrapper to install: one replaces itself with the script, the other stays as its parent,
    // which makes the script a grandchild holding the output pipe.
    const char* wrapper;
    // Makes the script ignore SIGTERM, so that this signal alone cannot end it.
    bool ignoresTerm;
};

class HpiProcessorHangTest : public HpiProcessorTest, public ::testing::WithParamInterface<HangingCase> {};

TEST_P(HpiProcessorHangTest, WaitOnPidFromAnotherThreadEndsTheRun)
{
    m_tree->InstallWrapper(GetParam().wrapper);
    m_tree->Install("fit_hpi_hangs.py", m_tree->HpiDir() / "fit_hpi.py");
    if (GetParam().ignoresTerm) WriteFile(m_tree->HpiDir() / "ignore-term", "");
    LogCapture log;
    HpiProcessor processor;
    std::string errorText;
    // Starts as true, so the check below passes only if Process itself returned false.
    bool outcome = true;
    std::thread run([&] { outcome = processor.Process("scan_raw.fif", errorText); });
    const auto started = m_tree->HpiDir() / "started";
    // Waits up to 1000 times 10 ms, about 10 seconds. If WaitOnPid came before the child was
    // started, it would have nothing to end and the fit would hang afterwards.
    for (int i = 0; i < 1000 && !std::filesystem::exists(started); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(std::filesystem::exists(started));
    // The file holds the script's own process id, which is not the wrapper's when the wrapper
    // stays as its parent.
    const pid_t script = std::stoi(LocalizationTest::ReadFile(started));
    processor.WaitOnPid();
    run.join();
    EXPECT_FALSE(outcome);
    EXPECT_EQ(errorText, "HPI fit ended without a status");
    EXPECT_TRUE(processor.results.empty());
    // Looks at the script and not just the direct child: ending only a wrapper that stays as
    // parent would leave the script running.
    EXPECT_TRUE(LocalizationTest::ProcessIsGone(script));
}

INSTANTIATE_TEST_SUITE_P(Fits, HpiProcessorHangTest,
                         ::testing::Values(HangingCase{"Exec", "sorvane_run_in_venv.sh", false},
                                           HangingCase{"ExecIgnoringTerm", "sorvane_run_in_venv.sh", true},
                                           HangingCase{"GrandchildHoldsPipe", "sorvane_run_in_venv_no_exec.sh", false},
                                           HangingCase{"GrandchildIgnoringTerm", "sorvane_run_in_venv_no_exec.sh",
                                                       true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
