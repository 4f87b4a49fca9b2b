#include "examples/chassis_simulator_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace SorvaneExample {

namespace {

constexpr const char* kProgramName = "sorvane-chassis-sim";
// Generating the certificates and binding takes well under a second; a sanitizer build is slower.
constexpr auto kReadyTimeout = std::chrono::seconds(20);
constexpr auto kStopGrace = std::chrono::seconds(3);
constexpr int kAddressAttempts = 8;

bool IsExecutable(const std::filesystem::path& path)
{
    return ::access(path.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(path);
}

// The last non-empty line of a text file, "" when there is none.
std::string LastLine(const std::string& file)
{
    std::ifstream in(file);
    std::string line;
    std::string last;
    while (std::getline(in, line)) {
        if (!line.empty()) last = line;
    }
    return last;
}

// Waits for `pid` to end for up to `timeout`; true when it has ended (and was reaped).
bool WaitForExit(pid_t pid, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        const pid_t result = ::waitpid(pid, nullptr, WNOHANG);
        if (result == pid || (result < 0 && errno == ECHILD)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

ChassisSimulatorProcess::~ChassisSimulatorProcess() { Stop(); }

std::string ChassisSimulatorProcess::FindProgram(const std::string& selfPath)
{
    const std::filesystem::path selfDir = std::filesystem::path(selfPath).parent_path();
    for (const std::filesystem::path& candidate : {selfDir / kProgramName, selfDir / ".." / "sim" / kProgramName}) {
        if (IsExecutable(candidate)) return std::filesystem::weakly_canonical(candidate).string();
    }
    return "";
}

bool ChassisSimulatorProcess::Start(const std::string& program, const SimulatedSystem& system, std::string& error,
                                    const std::atomic<bool>* cancelled)
{
    std::string pattern = std::filesystem::temp_directory_path() / "sorvane-acquire-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        error =
            "cannot create a temporary directory for the simulator's certificate: " + std::string(std::strerror(errno));
        return false;
    }
    m_certDir = pattern;

    // The chassis ports are fixed (7755 and 7766), so each simulator needs an address of its own;
    // the 127.0.0.0/8 block offers plenty. Start somewhere random to stay clear of others.
    std::mt19937 random(static_cast<uint32_t>(::getpid()) ^
                        static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < kAddressAttempts; ++attempt) {
        const std::string address =
            "127.100." + std::to_string(random() % 256) + "." + std::to_string(1 + random() % 254);
        const int result = TryAddress(program, system, address, error, cancelled);
        if (result == 1) return true;
        if (result < 0) break;
    }
    if (error.empty()) error = "no free loopback address found for the chassis simulator";
    RemoveCertDir();
    return false;
}

int ChassisSimulatorProcess::TryAddress(const std::string& program, const SimulatedSystem& system,
                                        const std::string& address, std::string& error,
                                        const std::atomic<bool>* cancelled)
{
    const std::string logFile = m_certDir + "/simulator.log";
    std::vector<std::string> args = {program,
                                     "--certs",
                                     m_certDir,
                                     "--address",
                                     address,
                                     "--chassis",
                                     std::to_string(system.chassisCount),
                                     "--sensors",
                                     std::to_string(system.sensorsPerChassis),
                                     "--rate",
                                     std::to_string(system.sampleRateHz)};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int readyPipe[2];
    if (::pipe2(readyPipe, O_CLOEXEC) != 0) {
        error = "cannot create a pipe to the chassis simulator: " + std::string(std::strerror(errno));
        return -1;
    }
    const int logFd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t parent = ::getpid();

    // Everything the child needs is prepared above: between fork and exec it may only make system
    // calls. No shell is involved, so no argument is ever interpreted.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Take the simulator down with us even if this program is killed outright.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        ::dup2(nullFd, STDIN_FILENO);
        ::dup2(readyPipe[1], STDOUT_FILENO);
        if (logFd >= 0) ::dup2(logFd, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(readyPipe[1]);
    if (logFd >= 0) ::close(logFd);
    if (nullFd >= 0) ::close(nullFd);
    if (pid < 0) {
        ::close(readyPipe[0]);
        error = "cannot start the chassis simulator: " + std::string(std::strerror(errno));
        return -1;
    }
    m_pid = pid;

    // The simulator prints "ready <address> <status port> <ca-pem-path>" once it listens.
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
    bool ended = false;
    bool stopped = false;
    while (output.find('\n') == std::string::npos && !ended) {
        stopped = cancelled != nullptr && cancelled->load();
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || stopped) break;
        // In slices, so that a cancel is seen soon.
        pollfd waitFor{readyPipe[0], POLLIN, 0};
        if (::poll(&waitFor, 1, static_cast<int>(std::min<long long>(left.count(), 100))) <= 0) continue;
        char buffer[256];
        const ssize_t count = ::read(readyPipe[0], buffer, sizeof buffer);
        if (count > 0) {
            output.append(buffer, static_cast<size_t>(count));
        } else if (count == 0 || errno != EINTR) {
            ended = true;
        }
    }
    // Later output is not read: the simulator would block, or die of SIGPIPE, only when it prints
    // more than a pipe holds, and it prints nothing more.
    ::close(readyPipe[0]);

    std::istringstream line(output.substr(0, output.find('\n')));
    std::string word;
    std::string readyAddress;
    std::string statusPort;
    std::string caPath;
    line >> word >> readyAddress >> statusPort >> caPath;
    if (word == "ready" && !caPath.empty()) {
        m_address = readyAddress;
        m_caCertFile = caPath;
        return 1;
    }

    StopProcess();
    if (stopped) {
        error = "the start of the chassis simulator was cancelled";
        return -1;
    }
    const std::string reason = LastLine(logFile);
    if (reason.find("Address already in use") != std::string::npos) return 0;
    error = "the chassis simulator " + program + " did not start" +
            (reason.empty() ? std::string(ended ? "" : " within 20 seconds") : ": " + reason);
    return -1;
}

void ChassisSimulatorProcess::Stop()
{
    StopProcess();
    RemoveCertDir();
}

void ChassisSimulatorProcess::StopProcess()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        if (!WaitForExit(m_pid, kStopGrace)) {
            ::kill(m_pid, SIGKILL);
            WaitForExit(m_pid, kStopGrace);
        }
        m_pid = -1;
    }
}

void ChassisSimulatorProcess::RemoveCertDir()
{
    if (m_certDir.empty() || m_pid > 0) return;
    std::error_code ignored;
    std::filesystem::remove_all(m_certDir, ignored);
    m_certDir.clear();
}

}  // namespace SorvaneExample
