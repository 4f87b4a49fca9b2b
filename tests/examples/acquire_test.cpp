// sorvane-acquire run as a real child process: its refusals of bad input, each one sentence with a
// non-zero status, and a whole run against the simulator whose recording MNE-Python reads back.
// Chassis of the tests' own listen on 127.0.33.N, one address per case.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sim/chassis_simulator.h"
#include "sim/simulated_chassis_behaviour.h"
#include "sim/test_certificates.h"

namespace {

using namespace std::chrono_literals;

struct RunResult {
    int exitCode = -1;  // -1: killed after the time-out
    std::string out;
    std::string err;
};

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Whether something accepts TCP connections on address:port.
bool Listening(const std::string& address, uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &target.sin_addr);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0;
    ::close(fd);
    return connected;
}

class AcquireTest : public ::testing::Test {
public:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "acquire-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        if (simulator) simulator->Stop();
        std::filesystem::remove_all(dir);
    }

    // Runs sorvane-acquire with `args`, its output in files of the test directory; `whileRunning`
    // is called every 50 ms with the output so far and the child's pid.
    RunResult Run(const std::vector<std::string>& args, std::chrono::seconds timeout = 60s,
                  const std::function<void(pid_t, const std::string&)>& whileRunning = {})
    {
        const std::string outFile = dir + "/stdout.txt";
        const std::string errFile = dir + "/stderr.txt";
        std::vector<std::string> all = {SORVANE_ACQUIRE_PROGRAM};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& arg : all) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const int outFd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int errFd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(outFd, STDOUT_FILENO);
            ::dup2(errFd, STDERR_FILENO);
            ::chdir(dir.c_str());
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(outFd);
        ::close(errFd);
        RunResult result;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                ADD_FAILURE() << "sorvane-acquire did not end within " << timeout.count() << " s";
                result.out = ReadAll(outFile);
                result.err = ReadAll(errFile);
                return result;
            }
            if (whileRunning) whileRunning(pid, ReadAll(outFile));
            std::this_thread::sleep_for(50ms);
        }
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        result.out = ReadAll(outFile);
        result.err = ReadAll(errFile);
        return result;
    }

    // A chassis of the test's own on 127.0.33.<index>, with the test certificates.
    std::string StartChassis(int index)
    {
        const SorvaneSim::TestCertificates& certificates = SorvaneSim::TestCertificates::Shared();
        SorvaneSim::SimulatorConfig config;
        config.address = "127.0.33." + std::to_string(index);
        config.serverCertPem = certificates.serverCertPem;
        config.serverKeyPem = certificates.serverKeyPem;
        config.streamData = false;
        simulator = std::make_unique<SorvaneSim::ChassisSimulator>(config);
        EXPECT_TRUE(simulator->Start());
        return config.address;
    }

    std::string WriteFile(const std::string& name, const std::string& text)
    {
        const std::string path = dir + "/" + name;
        std::ofstream(path) << text;
        return path;
    }

    std::string dir;
    std::unique_ptr<SorvaneSim::ChassisSimulator> simulator;
};

// Every refusal: the status, and one line on standard error that names the problem.
struct BadInputCase {
    std::string name;
    std::function<std::vector<std::string>(AcquireTest&)> args;  // may start a chassis
    int exitCode;
    std::string sentence;  // part of the one line on standard error
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const BadInputCase& testCase, std::ostream* out) { *out << testCase.name; }

std::vector<BadInputCase> BadInputCases()
{
    return {
        {"UnknownOption", [](auto&) { return std::vector<std::string>{"--frobnicate"}; }, 2,
         "unknown option \"--frobnicate\""},
        {"NumberOutOfRange",
         [](auto&) {
             return std::vector<std::string>{"--rate", "9000"};
         },
         2, "--rate takes a whole number from 1000 to 5000, not \"9000\""},
        {"ValueMissing", [](auto&) { return std::vector<std::string>{"--seconds"}; }, 2, "--seconds needs a value"},
        {"SimulatorOptionsWithARealChassis",
         [](auto&) {
             return std::vector<std::string>{"--host", "127.0.33.1", "--sensors", "4"};
         },
         2, "cannot be combined with --host"},
        // A regular file where a directory should be stops even root.
        {"OutputDirectoryUnderAFile",
         [](AcquireTest& t) {
             const std::string file = t.WriteFile("plain-file", "x");
             return std::vector<std::string>{"--out", file + "/recordings", "--seconds", "1"};
         },
         1, "cannot create the output directory"},
        {"BidsLabelThatIsAPath",
         [](AcquireTest& t) {
             return std::vector<std::string>{"--bids-root", t.dir + "/ds", "--subject", "../x"};
         },
         2, "--subject takes letters and digits only, not \"../x\""},
        {"BidsEntityWithoutDataset",
         [](auto&) {
             return std::vector<std::string>{"--task", "rest"};
         },
         2, "need --bids-root"},
        {"BidsDatasetAndOutputDirectory",
         [](AcquireTest& t) {
             return std::vector<std::string>{"--bids-root", t.dir + "/ds", "--out", t.dir + "/out"};
         },
         2, "cannot be combined with --out"},
        {"UnreachableHost",
         [](auto&) {
             return std::vector<std::string>{"--host", "127.0.33.2", "--no-record", "--seconds", "1"};
         },
         1, "cannot reach a chassis at 127.0.33.2 port 7755"},
        {"CaFileMissing",
         [](AcquireTest& t) {
             return std::vector<std::string>{"--host", "127.0.33.2", "--ca-cert", t.dir + "/none.pem"};
         },
         1, "cannot read"},
        {"UntrustedCertificate",
         [](AcquireTest& t) {
             const std::string host = t.StartChassis(3);
             const std::string otherCa =
                 t.WriteFile("other-ca.pem", SorvaneSim::TestCertificates::Shared().otherCaCertPem);
             return std::vector<std::string>{"--host", host, "--ca-cert", otherCa, "--seconds", "1", "--no-record"};
         },
         1, "presented a certificate that the CA in"},
    };
}

class AcquireBadInputTest : public AcquireTest, public ::testing::WithParamInterface<BadInputCase> {};

TEST_P(AcquireBadInputTest, RefusedWithOneSentence)
{
    const BadInputCase& testCase = GetParam();
    const RunResult result = Run(testCase.args(*this), 30s);
    EXPECT_EQ(result.exitCode, testCase.exitCode);
    const std::vector<std::string> errLines = Lines(result.err);
    ASSERT_EQ(errLines.size(), 1u) << result.err;
    EXPECT_NE(errLines[0].find(testCase.sentence), std::string::npos) << errLines[0];
    EXPECT_EQ(errLines[0].rfind("sorvane-acquire: ", 0), 0u) << errLines[0];
    EXPECT_EQ(errLines[0].back(), '.') << errLines[0];
}

INSTANTIATE_TEST_SUITE_P(Cases, AcquireBadInputTest, ::testing::ValuesIn(BadInputCases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(AcquireTest, HelpExplainsEveryOption)
{
    const RunResult result = Run({"--help"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(result.err.empty()) << result.err;
    for (const char* option :
         {"--host", "--ca-cert", "--seconds", "--out", "--no-record", "--chassis", "--sensors", "--rate", "--verbose",
          "--help", "--bids-root", "--subject", "--session", "--task", "--run"}) {
        EXPECT_NE(result.out.find(std::string("  ") + option + " "), std::string::npos) << option;
    }
}

// The simulated chassis' address, from "Started a simulated chassis on <address> (...".
std::string SimulatorAddress(const std::string& out)
{
    const std::string marker = "Started a simulated chassis on ";
    const size_t start = out.find(marker);
    if (start == std::string::npos) return "";
    const size_t from = start + marker.size();
    return out.substr(from, out.find(' ', from) - from);
}

// The recording named by the last line of the output: "Recording saved to <path>".
std::string RecordingPath(const std::string& out)
{
    const std::vector<std::string> lines = Lines(out);
    const std::string marker = "Recording saved to ";
    if (lines.empty() || lines.back().rfind(marker, 0) != 0) return "";
    return lines.back().substr(marker.size());
}

// Reads the recording with MNE-Python: names, rate, length and the samples of `channels`.
nlohmann::json ReadWithMne(const std::string& fif, const std::string& jsonFile,
                           const std::vector<std::string>& channels)
{
    std::string command = "/usr/bin/python3 " READ_RECORDING_SCRIPT " '" + fif + "' '" + jsonFile + "'";
    for (const std::string& channel : channels) command += " " + channel;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return nlohmann::json::parse(ReadAll(jsonFile), nullptr, false);
}

// The channels the simulator announces, by the name the library gives them: sensors by sensor
// number and axis ("s5_by"), analog and digital inputs by their place among the inputs of their
// kind, chassis by chassis in socket order ("ai2").
std::map<std::string, uint32_t> AnnouncedChannels(const SorvaneSim::SimulatedChassisBehaviour& chassis)
{
    std::map<std::string, uint32_t> channels;
    std::vector<uint32_t> inputs;
    for (uint32_t streamId : chassis.InitialStreamIds()) {
        const int type = static_cast<int>((streamId >> 8) & 0xFF);
        if (type >= 26 && type <= 28) {
            const uint32_t socket = streamId >> 16;
            const uint32_t sensorId = (streamId & 0xFF) << 16 | (socket / 4) << 8 | socket % 4;
            const char* axis = type == 26 ? "bz" : type == 27 ? "by" : "bx";
            channels["s" + std::to_string(chassis.SensorNumber(sensorId)) + "_" + axis] = streamId;
        } else {
            inputs.push_back(streamId);
        }
    }
    std::sort(inputs.begin(), inputs.end(), [](uint32_t a, uint32_t b) {
        return std::make_pair(a & 0xFF, a >> 16) < std::make_pair(b & 0xFF, b >> 16);
    });
    std::map<int, int> inputsOfType;
    for (uint32_t streamId : inputs) {
        const int type = static_cast<int>((streamId >> 8) & 0xFF);
        const std::string prefix = type == 134 ? "ai" : type == 133 ? "di" : "type" + std::to_string(type) + "_";
        channels[prefix + std::to_string(++inputsOfType[type])] = streamId;
    }
    return channels;
}

// Checks that `data` equals the simulator's signal of `streamId`, times the calibration, sample
// by sample. The file starts at some sample of the simulator's clock: find it from the first
// values, then compare them all.
void ExpectSimulatorSignal(const SorvaneSim::SimulatedChassisBehaviour& chassis, uint32_t streamId,
                           const std::vector<double>& data, double calibration)
{
    ASSERT_FALSE(data.empty());
    const uint64_t ticks = SorvaneSim::SimulatedChassisBehaviour::TicksPerSample(chassis.System().sampleRateHz);
    const SorvaneSim::SyntheticSignal& signal = chassis.Signal();
    auto matches = [&](uint64_t first, size_t index) {
        const double expected = signal.Value(streamId, (first + index) * ticks) * calibration;
        return std::abs(data[index] - expected) <= 1e-9 * std::abs(expected);
    };
    // Two minutes of samples is far more than the program waits before it records.
    const uint64_t searchLimit = static_cast<uint64_t>(chassis.System().sampleRateHz) * 120;
    std::optional<uint64_t> first;
    for (uint64_t candidate = 0; candidate < searchLimit && !first; ++candidate) {
        bool all = true;
        for (size_t index = 0; index < std::min<size_t>(data.size(), 16) && all; ++index) {
            all = matches(candidate, index);
        }
        if (all) first = candidate;
    }
    ASSERT_TRUE(first.has_value()) << "no stretch of the simulator's signal matches the recording";
    size_t mismatches = 0;
    for (size_t index = 0; index < data.size(); ++index) {
        if (!matches(*first, index) && mismatches++ < 5) {
            ADD_FAILURE() << "sample " << index << ": " << data[index] << " recorded, "
                          << signal.Value(streamId, (*first + index) * ticks) * calibration << " sent";
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST_F(AcquireTest, RecordsWhatTheSimulatorSends)
{
    const RunResult result =
        Run({"--seconds", "2", "--out", dir + "/out", "--chassis", "2", "--sensors", "5", "--rate", "2000"});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_TRUE(result.err.empty()) << result.err;
    const std::string fif = RecordingPath(result.out);
    ASSERT_FALSE(fif.empty()) << result.out;
    EXPECT_EQ(fif.rfind(dir + "/out/", 0), 0u) << fif;

    // The simulator it ran has ended with it.
    const std::string address = SimulatorAddress(result.out);
    ASSERT_FALSE(address.empty()) << result.out;
    EXPECT_FALSE(Listening(address, 7755));

    SorvaneSim::SimulatedSystem system;
    system.chassisCount = 2;
    system.sensorsPerChassis = 5;
    system.sampleRateHz = 2000;
    const SorvaneSim::SimulatedChassisBehaviour chassis(system);
    const std::map<std::string, uint32_t> announced = AnnouncedChannels(chassis);
    // The by axis of the last sensor of the second chassis (cards of four: numbers 9 to 13), and
    // an analog input with a calibration of its own.
    const std::vector<std::string> chosen = {
        "s" + std::to_string(chassis.SensorNumber(chassis.SensorIds().back())) + "_by", "ai2"};
    ASSERT_EQ(chosen[0], "s13_by");
    const nlohmann::json recording = ReadWithMne(fif, dir + "/recording.json", chosen);
    ASSERT_FALSE(recording.is_discarded());

    std::vector<std::string> expectedNames;
    for (const auto& [name, streamId] : announced) expectedNames.push_back(name);
    std::vector<std::string> names = recording["ch_names"].get<std::vector<std::string>>();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, expectedNames);
    EXPECT_EQ(recording["sfreq"].get<double>(), 2000.0);
    EXPECT_EQ(recording["n_times"].get<int>(), 4000);  // the recorder stops itself at 2 s

    for (const std::string& name : chosen) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(announced.count(name));
        const uint32_t streamId = announced.at(name);
        const double calibration = recording["channels"][name]["calibration"].get<double>();
        // The file keeps the chassis' calibration as a 32-bit float.
        const double announcedCalibration =
            SorvaneSim::SyntheticSignal::Calibration(static_cast<int>((streamId >> 8) & 0xFF));
        EXPECT_NEAR(calibration, announcedCalibration, 1e-7 * std::abs(announcedCalibration));
        ExpectSimulatorSignal(chassis, streamId, recording["channels"][name]["data"].get<std::vector<double>>(),
                              calibration);
    }
}

// Into a BIDS dataset: the next free run of the subject, session and task; the run again is
// refused, and the recording made first is left as it was.
TEST_F(AcquireTest, RecordsIntoABidsDataset)
{
    const std::string root = dir + "/ds";
    const RunResult first =
        Run({"--seconds", "1", "--sensors", "2", "--bids-root", root, "--subject", "07", "--session", "2"});
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    const std::string fif = root + "/sub-07/ses-2/meg/sub-07_ses-2_task-rest_run-01_meg.fif";
    EXPECT_EQ(RecordingPath(first.out), fif);
    const nlohmann::json recording = ReadWithMne(fif, dir + "/recording.json", {});
    ASSERT_FALSE(recording.is_discarded());
    EXPECT_EQ(recording["n_times"].get<int>(), 1000);
    for (const char* file :
         {"/dataset_description.json", "/README", "/participants.tsv", "/participants.json",
          "/sub-07/ses-2/sub-07_ses-2_scans.tsv", "/sub-07/ses-2/meg/sub-07_ses-2_task-rest_run-01_meg.json"}) {
        EXPECT_TRUE(std::filesystem::exists(root + file)) << file;
    }

    const auto size = std::filesystem::file_size(fif);
    const RunResult again = Run(
        {"--seconds", "1", "--sensors", "2", "--bids-root", root, "--subject", "07", "--session", "2", "--run", "01"});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("exists already"), std::string::npos) << again.err;
    EXPECT_EQ(std::filesystem::file_size(fif), size);
}

// The children of `pid` (its simulator).
std::vector<pid_t> Children(pid_t pid)
{
    std::vector<pid_t> children;
    std::istringstream list(ReadAll("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    for (pid_t child; list >> child;) children.push_back(child);
    return children;
}

TEST_F(AcquireTest, ChassisLostWhileRecordingLeavesAReadableFileAndSaysSo)
{
    bool killed = false;
    const RunResult result =
        Run({"--seconds", "60", "--out", dir + "/out", "--sensors", "2"}, 60s, [&](pid_t pid, const std::string& out) {
            if (killed || out.find("samples/s") == std::string::npos) return;
            for (pid_t child : Children(pid)) ::kill(child, SIGKILL);
            killed = true;
        });
    ASSERT_TRUE(killed) << result.out;
    EXPECT_EQ(result.exitCode, 1);
    const std::vector<std::string> errLines = Lines(result.err);
    ASSERT_EQ(errLines.size(), 1u) << result.err;
    EXPECT_NE(errLines[0].find("is incomplete: the chassis closed the connection"), std::string::npos) << errLines[0];
    const std::string fif = RecordingPath(result.out);
    ASSERT_FALSE(fif.empty()) << result.out;
    const nlohmann::json recording = ReadWithMne(fif, dir + "/recording.json", {});
    ASSERT_FALSE(recording.is_discarded());
    EXPECT_GT(recording["n_times"].get<int>(), 0);
}

// A disk that holds the file's header but not its first second of samples: the recording ends
// with a write failure and holds no samples, which the program reports as nothing recorded,
// never as saved. The disk is a tmpfs in a mount namespace of this test's thread (as root), which
// the program inherits.
TEST_F(AcquireTest, ARecordingWithoutSamplesIsNotAnnouncedAsSaved)
{
    if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
    const std::string out = dir + "/out";
    std::filesystem::create_directory(out);
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount("tmpfs", out.c_str(), "tmpfs", 0, "size=16k"), 0) << std::strerror(errno);
    const RunResult result = Run({"--seconds", "5", "--out", out, "--sensors", "2", "--rate", "5000"});
    ::umount2(out.c_str(), MNT_DETACH);
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    EXPECT_EQ(result.out.find("Recording saved"), std::string::npos) << result.out;
    const std::vector<std::string> errLines = Lines(result.err);
    ASSERT_EQ(errLines.size(), 1u) << result.err;
    EXPECT_NE(errLines[0].find("nothing was recorded: " + out + "/"), std::string::npos) << errLines[0];
    EXPECT_NE(errLines[0].find("holds no samples (writing failed (is the disk full?))"), std::string::npos)
        << errLines[0];
}

TEST_F(AcquireTest, InterruptStopsEverythingAndSaysWhatIsOnDisk)
{
    bool interrupted = false;
    const RunResult result =
        Run({"--seconds", "60", "--out", dir + "/out", "--sensors", "2"}, 60s, [&](pid_t pid, const std::string& out) {
            if (!interrupted && out.find("samples/s") != std::string::npos) {
                ::kill(pid, SIGINT);
                interrupted = true;
            }
        });
    EXPECT_TRUE(interrupted) << result.out;
    EXPECT_EQ(result.exitCode, 130);
    const std::vector<std::string> errLines = Lines(result.err);
    ASSERT_EQ(errLines.size(), 1u) << result.err;
    EXPECT_NE(errLines[0].find("is incomplete: the run was interrupted"), std::string::npos) << errLines[0];
    const std::string fif = RecordingPath(result.out);
    EXPECT_TRUE(std::filesystem::exists(fif)) << result.out;
    const std::string address = SimulatorAddress(result.out);
    ASSERT_FALSE(address.empty()) << result.out;
    EXPECT_FALSE(Listening(address, 7755));
}

}  // namespace
