// The chassis simulator program as an application starts it: `--certs DIR` makes the directory
// (and its parents) when missing, readable only by its owner, and `--seconds N` ends the simulator
// by itself, cleanly. Its address is one of this test program's own (suite 35).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/own_loopback.h"
#include "program_test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A started simulator: its pid and the read end of its standard output.
struct Child {
    pid_t pid = -1;
    int out = -1;
};

Child Start(const std::vector<std::string>& args)
{
    std::vector<std::string> all = {SORVANE_CHASSIS_SIM_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        // Its complaints about bad options would only clutter the test's output.
        const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (quiet >= 0) ::dup2(quiet, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    return {pid, pipeFds[0]};
}

// Standard output until it ends or `deadline` passes.
std::string ReadUntilEnd(int fd, Clock::time_point deadline)
{
    std::string text;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return text;
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
        char buffer[512];
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count <= 0) return text;
        text.append(buffer, static_cast<size_t>(count));
    }
}

// The exit status, or -1 when the child has not ended by `deadline` (it is killed then).
int WaitForExit(pid_t pid, Clock::time_point deadline)
{
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(20ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class SimulatorProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = SorvaneTest::MakeScratchDir("sim-program-test");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string dir;
};

TEST_F(SimulatorProgramTest, CertsDirectoryIsCreatedAndSecondsEndIt)
{
    const std::string certs = dir + "/made/for/certs";
    // The ports are fixed: an address another program holds is skipped for the next one.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string address = SorvaneTest::OwnLoopbackAddress(35, 1, attempt);
        const auto started = Clock::now();
        const Child child = Start({"--certs", certs, "--address", address, "--sensors", "1", "--seconds", "2"});
        ASSERT_GT(child.pid, 0);
        // It prints the ready line, and nothing else, before it ends by itself.
        const std::string out = ReadUntilEnd(child.out, started + 60s);
        ::close(child.out);
        const int status = WaitForExit(child.pid, started + 60s);
        if (out.empty() && status == 1) continue;  // the address was taken
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out, "ready " + address + " 7755 " + certs + "/ca.pem\n");
        // Not before its time, and it no longer listens.
        EXPECT_GE(Clock::now() - started, 2s);
        struct stat made {};
        ASSERT_EQ(::stat(certs.c_str(), &made), 0);
        EXPECT_EQ(made.st_mode & 0777, 0700u);
        ASSERT_EQ(::stat((dir + "/made").c_str(), &made), 0);
        EXPECT_EQ(made.st_mode & 0777, 0700u);
        EXPECT_TRUE(std::filesystem::is_regular_file(certs + "/ca.pem"));
        EXPECT_FALSE(SorvaneTest::Listening(address, 7755));
        return;
    }
    FAIL() << "no loopback address free for the simulator";
}

// A directory that exists keeps its mode; a path through a file is refused with status 1.
TEST_F(SimulatorProgramTest, CertsPathThatCannotBeADirectoryIsRefused)
{
    const std::string file = dir + "/plain";
    {
        std::ofstream(file) << "x";
    }
    const auto started = Clock::now();
    const Child child = Start({"--certs", file + "/certs", "--address", "127.0.0.1", "--seconds", "1"});
    ASSERT_GT(child.pid, 0);
    const std::string out = ReadUntilEnd(child.out, started + 30s);
    ::close(child.out);
    EXPECT_EQ(WaitForExit(child.pid, started + 30s), 1);
    EXPECT_TRUE(out.empty()) << out;
}

TEST_F(SimulatorProgramTest, SecondsOutOfRangeIsABadOption)
{
    for (const char* seconds : {"0", "-1", "2x", "604801"}) {
        SCOPED_TRACE(seconds);
        const auto started = Clock::now();
        const Child child = Start({"--certs", dir, "--seconds", seconds});
        ASSERT_GT(child.pid, 0);
        ::close(child.out);
        EXPECT_EQ(WaitForExit(child.pid, started + 30s), 2);
    }
}

TEST_F(SimulatorProgramTest, HelpNamesCertsAndSeconds)
{
    const auto started = Clock::now();
    const Child child = Start({"--help"});
    ASSERT_GT(child.pid, 0);
    const std::string out = ReadUntilEnd(child.out, started + 30s);
    ::close(child.out);
    EXPECT_EQ(WaitForExit(child.pid, started + 30s), 0);
    EXPECT_NE(out.find("  --certs DIR "), std::string::npos);
    EXPECT_NE(out.find("created"), std::string::npos);
    EXPECT_NE(out.find("  --seconds N "), std::string::npos);
}

}  // namespace
