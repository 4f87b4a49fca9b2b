#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <thread>

#include "common/install_tree.h"
#include "sorvane/localization/subprocess_runner.h"

using LocalizationTest::MakeTempDir;
using LocalizationTest::ProcessIsGone;
using Sorvane::SubprocessRunner;

namespace {

std::vector<std::string> Shell(const std::string& script) { return {"/bin/sh", "-c", script}; }

// Everything the child writes until every holder of the pipe has closed it.
std::string ReadToEnd(int fd)
{
    std::string text;
    char buffer[256];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// Reads one line: the child says it is ready (and, for some, which process it started).
std::string ReadLine(int fd)
{
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

class SubprocessRunnerTest : public LocalizationTest::NoLeaksTest {};

TEST_F(SubprocessRunnerTest, ExitStatusOfNormalEnds)
{
    struct Case {
        std::vector<std::string> argv;
        int32_t exitCode;
    };
    const Case cases[] = {
        {Shell("exit 0"), 0},
        {Shell("exit 3"), 3},
        {Shell("exit 255"), 255},
        {{"/nonexistent/sorvane-program"}, 127},
        {{"sorvane-no-such-program-on-path"}, 127},
        {{"true"}, 0},  // found along PATH
    };
    for (const auto& c : cases) {
        SubprocessRunner runner;
        ASSERT_TRUE(runner.ForkExec(c.argv, false, nullptr)) << c.argv[0];
        EXPECT_GT(runner.pid.load(), 0);
        int32_t exitCode = -1;
        EXPECT_TRUE(runner.WaitForCompletion(&exitCode)) << c.argv.back();
        EXPECT_EQ(exitCode, c.exitCode) << c.argv.back();
        EXPECT_EQ(runner.pid.load(), -1);
        // Nothing left to wait for: false at once, the status untouched.
        exitCode = 99;
        EXPECT_FALSE(runner.WaitForCompletion(&exitCode));
        EXPECT_EQ(exitCode, 99);
    }
}

TEST_F(SubprocessRunnerTest, EndBySignalIsNoExitStatus)
{
    SubprocessRunner runner;
    ASSERT_TRUE(runner.ForkExec(Shell("kill -KILL $$"), false, nullptr));
    int32_t exitCode = -1;
    EXPECT_FALSE(runner.WaitForCompletion(&exitCode));
    EXPECT_EQ(exitCode, -1);
    EXPECT_EQ(runner.pid.load(), -1);
}

TEST_F(SubprocessRunnerTest, ArgumentsReachTheProgramUninterpreted)
{
    SubprocessRunner runner;
    int32_t fd = -1;
    const std::vector<std::string> argv = {"/bin/sh", "-c",    "printf '%s|' \"$@\"", "sh",
                                           "a b",     "$HOME", "; rm -rf x",          ""};
    ASSERT_TRUE(runner.ForkExec(argv, true, &fd));
    EXPECT_EQ(ReadToEnd(fd), "a b|$HOME|; rm -rf x||");
    ::close(fd);
    int32_t exitCode = -1;
    EXPECT_TRUE(runner.WaitForCompletion(&exitCode));
    EXPECT_EQ(exitCode, 0);
}

TEST_F(SubprocessRunnerTest, CapturedOutputWithoutDescriptorIsClosed)
{
    SubprocessRunner runner;
    ASSERT_TRUE(runner.ForkExec(Shell("exit 0"), true, nullptr));
    EXPECT_TRUE(runner.WaitForCompletion(nullptr));
}

TEST_F(SubprocessRunnerTest, EmptyArgumentListIsRefused)
{
    SubprocessRunner runner;
    EXPECT_FALSE(runner.ForkExec({}, true, nullptr));
    EXPECT_EQ(runner.pid.load(), -1);
}

TEST_F(SubprocessRunnerTest, ChildInheritsNoDescriptorOfTheLibrary)
{
    SubprocessRunner runner;
    int32_t fd = -1;
    // The child is asked about every close-on-exec descriptor of this process, its own pipe's
    // read end among them, and names those it finds open.
    std::vector<std::string> argv = {
        "/bin/sh", "-c", "for n in \"$@\"; do if (eval \": <&$n\") 2>/dev/null; then echo $n; fi; done", "sh"};
    const auto candidates = [] {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            const int candidate = std::stoi(entry.path().filename().string());
            const int flags = ::fcntl(candidate, F_GETFD);
            if (candidate > 2 && flags != -1 && (flags & FD_CLOEXEC)) found.push_back(std::to_string(candidate));
        }
        return found;
    };
    // The pipe does not exist before ForkExec, so the child learns its number from its argument
    // list only for the descriptors open now; its read end is checked through a second child.
    const auto openNow = candidates();
    argv.insert(argv.end(), openNow.begin(), openNow.end());
    ASSERT_TRUE(runner.ForkExec(argv, true, &fd));
    EXPECT_EQ(ReadToEnd(fd), "");
    EXPECT_TRUE(runner.WaitForCompletion(nullptr));

    // While this read end is open, a second child must not see it.
    SubprocessRunner second;
    int32_t secondFd = -1;
    ASSERT_TRUE(second.ForkExec({"/bin/sh", "-c", argv[2], "sh", std::to_string(fd)}, true, &secondFd));
    EXPECT_EQ(ReadToEnd(secondFd), "");
    EXPECT_TRUE(second.WaitForCompletion(nullptr));
    ::close(secondFd);
    ::close(fd);
}

TEST_F(SubprocessRunnerTest, ChildRunsInAProcessGroupOfItsOwn)
{
    SubprocessRunner runner;
    int32_t fd = -1;
    ASSERT_TRUE(runner.ForkExec(Shell("ps -o pgid= -p $$ 2>/dev/null || cut -d' ' -f5 /proc/$$/stat"), true, &fd));
    const std::string group = ReadToEnd(fd);
    ::close(fd);
    const int32_t child = runner.pid.load();
    EXPECT_TRUE(runner.WaitForCompletion(nullptr));
    EXPECT_EQ(std::stoi(group), child);
}

TEST_F(SubprocessRunnerTest, WaitOnPidWithoutChildDoesNothing)
{
    SubprocessRunner runner;
    runner.WaitOnPid();
    EXPECT_EQ(runner.pid.load(), -1);
}

TEST_F(SubprocessRunnerTest, WaitOnPidCollectsAnEndedChild)
{
    SubprocessRunner runner;
    ASSERT_TRUE(runner.ForkExec(Shell("exit 0"), false, nullptr));
    // Wait until it has ended, without collecting it.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(runner.pid.load()), &info, WEXITED | WNOWAIT), 0);
    runner.WaitOnPid();
    EXPECT_EQ(runner.pid.load(), -1);
}

// How a running child reacts to SIGTERM; each writes "term" into its marker file when the signal
// arrives, so the test sees that SIGTERM came first.
struct RunningCase {
    const char* name;
    const char* script;  // $1 is the marker file
    bool handlesTerm;    // its TERM handler leaves the marker
};

class WaitOnPidRunningTest : public SubprocessRunnerTest, public ::testing::WithParamInterface<RunningCase> {};

TEST_P(WaitOnPidRunningTest, EndsTheChildAndEverythingItStarted)
{
    const auto dir = MakeTempDir();
    const auto marker = dir / "marker";
    SubprocessRunner runner;
    int32_t fd = -1;
    ASSERT_TRUE(runner.ForkExec({"/bin/sh", "-c", GetParam().script, "sh", marker.string()}, true, &fd));
    const std::string ready = ReadLine(fd);  // "<pid of the process it started>" or "ready"
    ASSERT_FALSE(ready.empty());

    runner.WaitOnPid();
    EXPECT_EQ(runner.pid.load(), -1);
    // End of output: no process of the child's group holds the pipe any longer.
    EXPECT_EQ(ReadToEnd(fd), "");
    ::close(fd);
    if (ready != "ready") {
        EXPECT_TRUE(ProcessIsGone(std::stoi(ready)));
    }
    // SIGTERM came first, and a child that went on after it was killed all the same.
    EXPECT_EQ(LocalizationTest::ReadFile(marker), GetParam().handlesTerm ? "term\n" : "");
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Children, WaitOnPidRunningTest,
    ::testing::Values(
        RunningCase{"HonoursTerm", "trap 'echo term > \"$1\"; exit 0' TERM; echo ready; while :; do sleep 0.05; done",
                    true},
        RunningCase{"IgnoresTerm", "trap '' TERM; echo ready; exec sleep 30", false},
        RunningCase{"HandlesTermAndGoesOn", "trap 'echo term > \"$1\"' TERM; echo ready; while :; do sleep 0.05; done",
                    true},
        // A wrapper that does not exec: the grandchild shares the output pipe.
        RunningCase{"LeavesGrandchild", "sleep 30 & echo $!; wait", false},
        RunningCase{"LeavesGrandchildIgnoringTerm", "(trap '' TERM; exec sleep 30) & echo $!; wait", false},
        // The child itself has ended, its grandchild still holds the pipe.
        RunningCase{"ExitsLeavingGrandchild", "(trap '' TERM; exec sleep 30) & echo $!", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SubprocessRunnerTest, WaitForEndDoesNotCollect)
{
    SubprocessRunner runner;
    EXPECT_TRUE(runner.WaitForEnd(0));  // nothing to wait for
    ASSERT_TRUE(runner.ForkExec(Shell("exec sleep 30"), false, nullptr));
    EXPECT_FALSE(runner.WaitForEnd(20));
    runner.WaitOnPid();

    ASSERT_TRUE(runner.ForkExec(Shell("exit 4"), false, nullptr));
    EXPECT_TRUE(runner.WaitForEnd(10'000));
    EXPECT_NE(runner.pid.load(), -1);
    int32_t exitCode = -1;
    EXPECT_TRUE(runner.WaitForCompletion(&exitCode));
    EXPECT_EQ(exitCode, 4);
}

TEST_F(SubprocessRunnerTest, WaitOnPidFromAnotherThreadEndsABlockingWait)
{
    SubprocessRunner runner;
    int32_t fd = -1;
    ASSERT_TRUE(runner.ForkExec(Shell("echo ready; exec sleep 30"), true, &fd));
    ASSERT_EQ(ReadLine(fd), "ready");
    bool completed = true;
    int32_t exitCode = -1;
    std::thread waiter([&] { completed = runner.WaitForCompletion(&exitCode); });
    runner.WaitOnPid();
    waiter.join();
    // The waiting thread sees an end by signal, or finds the child collected by WaitOnPid.
    EXPECT_FALSE(completed);
    EXPECT_EQ(exitCode, -1);
    EXPECT_EQ(runner.pid.load(), -1);
    ::close(fd);
}

TEST_F(SubprocessRunnerTest, DestructorEndsARunningChild)
{
    pid_t child = -1;
    {
        SubprocessRunner runner;
        int32_t fd = -1;
        ASSERT_TRUE(runner.ForkExec(Shell("echo ready; exec sleep 30"), true, &fd));
        ASSERT_EQ(ReadLine(fd), "ready");
        ::close(fd);
        child = runner.pid.load();
    }
    EXPECT_TRUE(ProcessIsGone(child));
}

TEST_F(SubprocessRunnerTest, RunnerIsReusableAfterEachEnd)
{
    SubprocessRunner runner;
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(runner.ForkExec(Shell("exit " + std::to_string(round)), false, nullptr));
        if (round == 1) {
            runner.WaitOnPid();
            continue;
        }
        int32_t exitCode = -1;
        EXPECT_TRUE(runner.WaitForCompletion(&exitCode));
        EXPECT_EQ(exitCode, round);
    }
}

}  // namespace

namespace {

// An application that dies while its script runs must not leave the script, or what the script
// started, running under init. The application here is a process of the test that starts a shell
// which starts a sleep in the background; the test then kills the application.
TEST(SubprocessRunnerParentDeath, TheChildAndItsGroupEndWithTheApplication)
{
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t application = ::fork();
    ASSERT_NE(application, -1);
    if (application == 0) {
        ::close(report[0]);
        SubprocessRunner runner;
        int32_t fd = -1;
        // The shell reports its own number and its background sleep's, then waits.
        if (!runner.ForkExec(Shell("sleep 300 & echo $$ $!; wait"), true, &fd)) ::_exit(1);
        char buffer[64];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0 && ::write(report[1], buffer, static_cast<size_t>(n)) != n) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(report[1]);
    std::string line;
    char c;
    while (::read(report[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(report[0]);
    std::istringstream numbers(line);
    pid_t shell = 0;
    pid_t sleeper = 0;
    numbers >> shell >> sleeper;
    ASSERT_GT(shell, 0) << line;
    ASSERT_GT(sleeper, 0) << line;

    ::kill(application, SIGKILL);
    ASSERT_EQ(::waitpid(application, nullptr, 0), application);
    EXPECT_TRUE(ProcessIsGone(shell)) << "the script outlived the application";
    EXPECT_TRUE(ProcessIsGone(sleeper)) << "what the script started outlived the application";
    if (!ProcessIsGone(sleeper)) ::kill(sleeper, SIGKILL);
    if (!ProcessIsGone(shell)) ::kill(shell, SIGKILL);
}

}  // namespace
