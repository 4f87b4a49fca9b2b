// sorvane-acquire run as a real child process: its refusals of bad input, each one sentence with a
// non-zero status, a whole run against the simulator whose recording MNE-Python reads back, and
// how it tells what went wrong: Ctrl-C while connecting, a connection the library ended, a stream
// that stalls, sensors left in error; and a closed output, which must not end a run. Chassis of the tests' own listen
// on addresses of this program's own (tests/common/own_loopback.h, suite 33), one index per case.

#include <fcntl.h>
#include <poll.h>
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
#include <cstdio>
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

#include "common/own_loopback.h"
#include "program_test_support.h"
#include "sim/chassis_simulator.h"
#include "sim/simulated_chassis_behaviour.h"
#include "sim/test_certificates.h"
#include "sorvane/base/sorvane_utils.h"
#include "sorvane/base/sorvane_version.h"

namespace {

using namespace std::chrono_literals;

constexpr int kSuite = 33;  // 127.33.<block>.<index>

struct RunResult {
    int exitCode = -1;  // -1: killed after the time-out
    std::string out;
    std::string err;
};

// The writing end of a pipe that takes the program's standard output instead of the test's file,
// and with `errorsToo` its standard error as well.
struct OutputPipe {
    int writeEnd = -1;
    bool errorsToo = false;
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

// The program's own lines on standard error. Every other line must be a record of the library's
// log (its warnings and errors are always shown), which the test reports otherwise.
std::vector<std::string> ProgramLines(const std::string& err)
{
    std::vector<std::string> own;
    for (const std::string& line : Lines(err)) {
        if (line.rfind("sorvane-acquire: ", 0) == 0) {
            own.push_back(line);
        } else {
            EXPECT_EQ(line.rfind("libsorvane: ", 0), 0u) << "neither the program's nor the library's: " << line;
        }
    }
    return own;
}

class AcquireTest : public ::testing::Test {
public:
    void SetUp() override
    {
        dir = SorvaneTest::MakeScratchDir("acquire-test");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override
    {
        if (simulator) simulator->Stop();
        std::filesystem::remove_all(dir);
    }

    // Runs sorvane-acquire with `args`, its output in files of the test directory (or into `pipe`);
    // `whileRunning` is called every 50 ms with the output so far and the child's pid.
    RunResult Run(const std::vector<std::string>& args, std::chrono::seconds timeout = 60s,
                  const std::function<void(pid_t, const std::string&)>& whileRunning = {}, const OutputPipe& pipe = {})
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
            ::dup2(pipe.writeEnd >= 0 ? pipe.writeEnd : outFd, STDOUT_FILENO);
            ::dup2(pipe.writeEnd >= 0 && pipe.errorsToo ? pipe.writeEnd : errFd, STDERR_FILENO);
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

    // A chassis of the test's own on an address of its own, with the test certificates: by
    // default a silent one; with `system`, a whole simulated system that streams.
    std::string StartChassis(int index, SorvaneSim::SimulatorConfig config = QuietConfig(),
                             std::optional<SorvaneSim::SimulatedSystem> system = std::nullopt)
    {
        std::string address;
        std::function<std::unique_ptr<SorvaneSim::ChassisBehaviour>()> behaviour;
        if (system) {
            config.sampleRateHz = system->sampleRateHz;
            behaviour = [system] { return std::make_unique<SorvaneSim::SimulatedChassisBehaviour>(*system); };
        }
        simulator = SorvaneTest::StartSimulatorOnOwnAddress(config, kSuite, index, address, behaviour);
        EXPECT_NE(simulator, nullptr) << "no loopback address free for a chassis";
        return address;
    }
    static SorvaneSim::SimulatorConfig QuietConfig()
    {
        const SorvaneSim::TestCertificates& certificates = SorvaneSim::TestCertificates::Shared();
        SorvaneSim::SimulatorConfig config;
        config.serverCertPem = certificates.serverCertPem;
        config.serverKeyPem = certificates.serverKeyPem;
        config.streamData = false;
        return config;
    }
    // The CA that issued the test certificates, as a file for --ca-cert.
    std::string TrustedCaFile() { return WriteFile("ca.pem", SorvaneSim::TestCertificates::Shared().caCertPem); }

    std::string WriteFile(const std::string& name, const std::string& text)
    {
        const std::string path = dir + "/" + name;
        std::ofstream(path) << text;
        return path;
    }

    std::string dir;
    std::unique_ptr<SorvaneSim::ChassisSimulator> simulator;
};

// Every refusal: the status, and one line of the program's on standard error that names the
// problem (after the library's warnings and errors that led to it).
struct BadInputCase {
    std::string name;
    std::function<std::vector<std::string>(AcquireTest&)> args;  // may start a chassis
    int exitCode;
    std::string sentence;  // part of the program's line on standard error
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const BadInputCase& testCase, std::ostream* out) { *out << testCase.name; }

using Args = std::vector<std::string>;

std::vector<BadInputCase> BadInputCases()
{
    return {
        {"UnknownOption", [](auto&) { return Args{"--frobnicate=2"}; }, 2, "unknown option \"--frobnicate\""},
        {"NumberOutOfRange",
         [](auto&) {
             return Args{"--rate", "9000"};
         },
         2, "--rate takes a whole number from 1000 to 5000, not \"9000\""},
        // The value joined to the option is the same value.
        {"JoinedValueThatIsNoNumber", [](auto&) { return Args{"--seconds=5s"}; }, 2,
         "--seconds takes a whole number from 1 to 86400, not \"5s\""},
        {"ValueMissing", [](auto&) { return Args{"--seconds"}; }, 2, "--seconds needs a value"},
        {"ValueForAnOptionWithout", [](auto&) { return Args{"--no-record=yes"}; }, 2, "--no-record takes no value"},
        {"StrayArgument",
         [](auto&) {
             return Args{"--seconds", "1", "recordings"};
         },
         2, "unexpected argument \"recordings\""},
        {"SimulatorOptionsWithARealChassis",
         [](auto&) {
             return Args{"--host", "127.0.0.1", "--sensors", "4"};
         },
         2, "cannot be combined with --host"},
        // A regular file where a directory should be stops even root.
        {"OutputDirectoryUnderAFile",
         [](AcquireTest& t) {
             const std::string file = t.WriteFile("plain-file", "x");
             return Args{"--out", file + "/recordings", "--seconds", "1"};
         },
         1, "cannot create the output directory"},
        {"BidsLabelThatIsAPath",
         [](AcquireTest& t) {
             return Args{"--bids-root", t.dir + "/ds", "--subject", "../x"};
         },
         2, "--subject takes letters and digits only, not \"../x\""},
        // A dataset the validator rejects is refused before anything is connected or created.
        {"BidsRunThatIsNoNumber",
         [](AcquireTest& t) {
             return Args{"--bids-root", t.dir + "/ds", "--run", "x"};
         },
         2, "--run takes a run number (digits only), not \"x\""},
        {"BidsEntityWithoutDataset",
         [](auto&) {
             return Args{"--task", "rest"};
         },
         2, "need --bids-root"},
        {"BidsDatasetAndOutputDirectory",
         [](AcquireTest& t) {
             return Args{"--bids-root", t.dir + "/ds", "--out", t.dir + "/out"};
         },
         2, "cannot be combined with --out"},
        {"UnreachableHost",
         [](auto&) {
             return Args{"--host", SorvaneTest::OwnLoopbackAddress(kSuite, 2), "--no-record", "--seconds", "1"};
         },
         1, " port 7755 (Failed to connect: Connection refused)"},
        {"CaFileMissing",
         [](AcquireTest& t) {
             return Args{"--host", "127.0.0.1", "--ca-cert", t.dir + "/none.pem"};
         },
         1, "cannot read"},
        {"UntrustedCertificate",
         [](AcquireTest& t) {
             const std::string host = t.StartChassis(3);
             const std::string otherCa =
                 t.WriteFile("other-ca.pem", SorvaneSim::TestCertificates::Shared().otherCaCertPem);
             return Args{"--host", host, "--ca-cert", otherCa, "--seconds", "1", "--no-record"};
         },
         1, "presented a certificate that the CA in"},
        // Issued by the trusted CA, but expired: not to be mistaken for the wrong CA.
        {"ExpiredCertificateOfTheTrustedCa",
         [](AcquireTest& t) {
             SorvaneSim::ServerCertificateOptions expired;
             expired.notBeforeSeconds = -2 * 24 * 3600;
             expired.notAfterSeconds = -24 * 3600;
             const SorvaneSim::IssuedCertificate issued =
                 SorvaneSim::TestCertificates::Shared().IssueServerCertificate(expired);
             SorvaneSim::SimulatorConfig config = AcquireTest::QuietConfig();
             config.serverCertPem = issued.certPem;
             config.serverKeyPem = issued.keyPem;
             const std::string host = t.StartChassis(4, config);
             return Args{"--host", host, "--ca-cert", t.TrustedCaFile(), "--seconds", "1", "--no-record"};
         },
         1, "that cannot be accepted: certificate has expired"},
        // The library ends the connection when the data link cannot be opened; the program says
        // so instead of blaming the chassis.
        {"DataPortRefused",
         [](AcquireTest& t) {
             SorvaneSim::SimulatorConfig config = AcquireTest::QuietConfig();
             config.dataPort = 0;  // any free port: nothing listens on the chassis' data port
             const std::string host = t.StartChassis(5, config);
             return Args{"--host", host, "--ca-cert", t.TrustedCaFile(), "--seconds", "1", "--no-record"};
         },
         1, " port 7766 and ended the connection (Failed to connect: Connection refused)"},
        {"DataPortSilent",
         [](AcquireTest& t) {
             SorvaneSim::SimulatorConfig config = AcquireTest::QuietConfig();
             config.stallDataHandshake = true;
             const std::string host = t.StartChassis(6, config);
             return Args{"--host", host, "--ca-cert", t.TrustedCaFile(), "--seconds", "1", "--no-record"};
         },
         1, " port 7766 and ended the connection (Failed to do SSL_connect with "},
        // This build compiles no CA in: without --ca-cert no chassis can be trusted, and the
        // program says so instead of naming a CA that does not exist.
        {"NoCaBuiltInAndNoneNamed",
         [](AcquireTest& t) {
             const std::string host = t.StartChassis(10);
             return Args{"--host", host, "--seconds", "1", "--no-record"};
         },
         1, "but no CA is built into the library to check it against; name the chassis' CA with --ca-cert"},
    };
}

class AcquireBadInputTest : public AcquireTest, public ::testing::WithParamInterface<BadInputCase> {};

TEST_P(AcquireBadInputTest, RefusedWithOneSentence)
{
    const BadInputCase& testCase = GetParam();
    const RunResult result = Run(testCase.args(*this), 40s);
    EXPECT_EQ(result.exitCode, testCase.exitCode);
    const std::vector<std::string> errLines = ProgramLines(result.err);
    ASSERT_EQ(errLines.size(), 1u) << result.err;
    EXPECT_NE(errLines[0].find(testCase.sentence), std::string::npos) << errLines[0];
    EXPECT_EQ(errLines[0].back(), '.') << errLines[0];
    EXPECT_EQ(Lines(result.err).back(), errLines[0]) << "the program's sentence comes last";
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
          "--version", "--help", "--bids-root", "--subject", "--session", "--task", "--run"}) {
        EXPECT_NE(result.out.find(std::string("  ") + option + " "), std::string::npos) << option;
    }
}

TEST_F(AcquireTest, VersionIsTheLibrarys)
{
    const RunResult result = Run({"--version"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, std::string("sorvane-acquire, library libsorvane ") + coreVERSION_STR + "\n");
    EXPECT_TRUE(result.err.empty()) << result.err;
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
    // The value joined to its option, as getopt_long takes it.
    const RunResult result =
        Run({"--seconds=2", "--out", dir + "/out", "--chassis", "2", "--sensors", "5", "--rate", "2000"});
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_TRUE(result.err.empty()) << result.err;

    // A progress line for every second, the last one too, then a summary whose counts add up:
    // the samples received are those recorded and those outside the recording.
    std::vector<std::string> progress;
    std::optional<uint64_t> received;
    std::optional<uint64_t> recorded;
    std::optional<uint64_t> outside;
    for (const std::string& line : Lines(result.out)) {
        if (line.find("samples/s") != std::string::npos) progress.push_back(line.substr(0, 7));
        unsigned long long a = 0;
        unsigned long long b = 0;
        if (std::sscanf(line.c_str(), "Samples received  %llu per channel", &a) == 1) received = a;
        if (std::sscanf(line.c_str(), " of these %llu recorded, the other %llu before", &a, &b) == 2) {
            recorded = a;
            outside = b;
        }
    }
    EXPECT_EQ(progress, (std::vector<std::string>{"    1 s", "    2 s"})) << result.out;
    ASSERT_TRUE(received && recorded && outside) << result.out;
    EXPECT_EQ(*recorded, 4000u);
    EXPECT_EQ(*recorded + *outside, *received);
    EXPECT_NE(result.out.find("Recording         4000 samples per channel, 2.0 s, "), std::string::npos) << result.out;
    const std::string fif = RecordingPath(result.out);
    ASSERT_FALSE(fif.empty()) << result.out;
    EXPECT_EQ(fif.rfind(dir + "/out/", 0), 0u) << fif;

    // The simulator it ran has ended with it.
    const std::string address = SimulatorAddress(result.out);
    ASSERT_FALSE(address.empty()) << result.out;
    EXPECT_FALSE(SorvaneTest::Listening(address, 7755));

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
    // The progress line shows the growing file, whose name the library chose.
    EXPECT_NE(first.out.find(" MB written"), std::string::npos) << first.out;
    const nlohmann::json recording = ReadWithMne(fif, dir + "/recording.json", {});
    ASSERT_FALSE(recording.is_discarded());
    EXPECT_EQ(recording["n_times"].get<int>(), 1000);
    for (const char* file :
         {"/dataset_description.json", "/README", "/participants.tsv", "/participants.json",
          "/sub-07/ses-2/sub-07_ses-2_scans.tsv", "/sub-07/ses-2/meg/sub-07_ses-2_task-rest_run-01_meg.json"}) {
        EXPECT_TRUE(std::filesystem::exists(root + file)) << file;
    }

    // The run again, also written with another number of leading zeros, is refused before the
    // chassis is connected (here: before the simulator is even started).
    const auto size = std::filesystem::file_size(fif);
    for (const char* run : {"01", "1"}) {
        SCOPED_TRACE(run);
        const RunResult again = Run({"--seconds", "1", "--sensors", "2", "--bids-root", root, "--subject", "07",
                                     "--session", "2", "--run", run});
        EXPECT_EQ(again.exitCode, 1);
        EXPECT_NE(again.err.find(fif + " exists already"), std::string::npos) << again.err;
        EXPECT_EQ(again.out.find("Started a simulated chassis"), std::string::npos) << again.out;
        EXPECT_EQ(again.out.find("Connecting"), std::string::npos) << again.out;
        EXPECT_EQ(std::filesystem::file_size(fif), size);
    }

    // What the lab curated by hand between runs stays: the dataset description and the
    // participant's values, which the program does not set.
    const std::string description = "{\"Authors\": [\"A. Lab\", \"B. Lab\"], \"BIDSVersion\": \"1.10.0\", "
                                    "\"DatasetType\": \"raw\", \"Keywords\": [\"opm\"], \"License\": \"CC-BY-4.0\", "
                                    "\"Name\": \"Curated\"}";
    const std::string participants = "participant_id\tage\tsex\thand\nsub-07\t34\tF\tR\n";
    WriteFile("ds/dataset_description.json", description);
    WriteFile("ds/participants.tsv", participants);
    const RunResult next =
        Run({"--seconds", "1", "--sensors", "2", "--bids-root", root, "--subject", "07", "--session", "2"});
    ASSERT_EQ(next.exitCode, 0) << next.out << next.err;
    EXPECT_EQ(RecordingPath(next.out), root + "/sub-07/ses-2/meg/sub-07_ses-2_task-rest_run-02_meg.fif");
    EXPECT_EQ(ReadAll(root + "/dataset_description.json"), description);
    EXPECT_EQ(ReadAll(root + "/participants.tsv"), participants);
}

// The rows of a BIDS scans table, without its header.
std::vector<std::string> ScanRows(const std::string& table)
{
    std::vector<std::string> rows = Lines(ReadAll(table));
    if (!rows.empty()) rows.erase(rows.begin());
    return rows;
}

// A run ended by a signal (Ctrl-C, SIGTERM, a hang-up of the terminal or ssh session) ends in
// order: the recording is stopped and completed in its dataset, with its sidecar and its row of
// the scans table, so that the dataset holds no orphan data file.
class AcquireSignalTest : public AcquireTest, public ::testing::WithParamInterface<int> {};

TEST_P(AcquireSignalTest, EndsABidsRunInOrder)
{
    const std::string root = dir + "/ds";
    bool signalled = false;
    const RunResult result =
        Run({"--seconds", "60", "--sensors", "2", "--bids-root", root}, 60s, [&](pid_t pid, const std::string& out) {
            if (!signalled && out.find("samples/s") != std::string::npos) {
                ::kill(pid, GetParam());
                signalled = true;
            }
        });
    ASSERT_TRUE(signalled) << result.out << result.err;
    EXPECT_EQ(result.exitCode, 130) << result.out << result.err;
    const std::vector<std::string> errLines = ProgramLines(result.err);
    ASSERT_EQ(errLines.size(), 1u) << result.err;
    EXPECT_NE(errLines[0].find("is incomplete: the run was interrupted"), std::string::npos) << errLines[0];
    const std::string stem = root + "/sub-01/meg/sub-01_task-rest_run-01_meg";
    EXPECT_EQ(RecordingPath(result.out), stem + ".fif") << result.out;
    EXPECT_TRUE(std::filesystem::exists(stem + ".json")) << "no sidecar";
    EXPECT_EQ(ScanRows(root + "/sub-01/sub-01_scans.tsv").size(), 1u);
    EXPECT_EQ(ScanRows(root + "/sub-01/sub-01_scans.tsv").at(0).rfind("meg/sub-01_task-rest_run-01_meg.fif\t", 0), 0u);
    const nlohmann::json recording = ReadWithMne(stem + ".fif", dir + "/recording.json", {});
    ASSERT_FALSE(recording.is_discarded());
    EXPECT_GT(recording["n_times"].get<int>(), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, AcquireSignalTest, ::testing::Values(SIGHUP, SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// The program's output read through a pipe, as `| head -c 1` or `| tee log` read it, whose
// reading end is closed early: from then on every write of the program meets a closed pipe.
class OutputReader {
public:
    OutputReader()
    {
        if (::pipe2(m_ends, O_CLOEXEC) != 0) return;
        ::fcntl(m_ends[0], F_SETFL, O_NONBLOCK);  // the reading end only: the program writes as usual
    }
    ~OutputReader()
    {
        for (const int end : m_ends) {
            if (end >= 0) ::close(end);
        }
    }
    OutputPipe Pipe(bool errorsToo) const { return {m_ends[1], errorsToo}; }
    // What the program has written so far, up to the close.
    const std::string& Read()
    {
        char buffer[4096];
        for (ssize_t got; m_ends[0] >= 0 && (got = ::read(m_ends[0], buffer, sizeof buffer)) > 0;) {
            m_text.append(buffer, static_cast<size_t>(got));
        }
        return m_text;
    }
    void CloseReadingEnd()
    {
        ::close(m_ends[0]);
        m_ends[0] = -1;
    }
    bool Closed() const { return m_ends[0] < 0; }

private:
    int m_ends[2] = {-1, -1};
    std::string m_text;
};

// A reader of the output that goes away while the program runs: it must not end the run. The
// program goes on, in order, to its end and its own exit status, its recording completed.
struct ClosedOutputCase {
    std::string name;
    std::string closeAfter;  // the pipe is closed once this has been read; "": at its first byte
    int signal;              // sent right after the close; 0: none
    bool errorsToo;          // standard error goes into the pipe too (`2>&1 | tee log`)
};

void PrintTo(const ClosedOutputCase& testCase, std::ostream* out) { *out << testCase.name; }

class AcquireClosedOutputTest : public AcquireTest, public ::testing::WithParamInterface<ClosedOutputCase> {};

TEST_P(AcquireClosedOutputTest, TheRunEndsAsItWould)
{
    const ClosedOutputCase& testCase = GetParam();
    const std::string root = dir + "/ds";
    OutputReader output;
    ASSERT_GE(output.Pipe(false).writeEnd, 0);
    bool closed = false;
    const RunResult result = Run(
        {"--seconds", testCase.signal != 0 ? "60" : "2", "--sensors", "2", "--bids-root", root}, 60s,
        [&](pid_t pid, const std::string&) {
            if (output.Closed() || output.Read().find(testCase.closeAfter) == std::string::npos ||
                output.Read().empty()) {
                return;
            }
            output.CloseReadingEnd();
            if (testCase.signal != 0) ::kill(pid, testCase.signal);
            closed = true;
        },
        output.Pipe(testCase.errorsToo));
    ASSERT_TRUE(closed) << output.Read() << result.err;
    EXPECT_EQ(result.exitCode, testCase.signal != 0 ? 130 : 0) << output.Read() << result.err;
    // What still reaches standard error is the program's verdict on the run.
    const std::vector<std::string> errLines = ProgramLines(result.err);
    if (testCase.errorsToo || testCase.signal == 0) {
        EXPECT_TRUE(errLines.empty()) << result.err;
    } else {
        ASSERT_EQ(errLines.size(), 1u) << result.err;
        EXPECT_NE(errLines[0].find("is incomplete: the run was interrupted"), std::string::npos) << errLines[0];
    }
    // The recording is complete in its dataset: its sidecar and its row of the scans table.
    const std::string stem = root + "/sub-01/meg/sub-01_task-rest_run-01_meg";
    EXPECT_TRUE(std::filesystem::exists(stem + ".json")) << "no sidecar";
    const std::vector<std::string> rows = ScanRows(root + "/sub-01/sub-01_scans.tsv");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].rfind("meg/sub-01_task-rest_run-01_meg.fif\t", 0), 0u) << rows[0];
    const nlohmann::json recording = ReadWithMne(stem + ".fif", dir + "/recording.json", {});
    ASSERT_FALSE(recording.is_discarded());
    if (testCase.signal != 0) {
        EXPECT_GT(recording["n_times"].get<int>(), 0);
    } else {
        EXPECT_EQ(recording["n_times"].get<int>(), 2000);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AcquireClosedOutputTest,
                         ::testing::Values(ClosedOutputCase{"HeadOfTheOutput", "", 0, false},
                                           ClosedOutputCase{"HangUpOfATee", "samples/s", SIGHUP, false},
                                           ClosedOutputCase{"HangUpOfATeeOfBothStreams", "samples/s", SIGHUP, true}),
                         [](const auto& info) { return info.param.name; });

// A dataset table the library cannot update (here a read-only participants table, which it leaves
// as it is): the recording is complete, but the summary names the file that lacks it and the exit
// status is not that of full success.
TEST_F(AcquireTest, ADatasetFileNotUpdatedIsNamedAndIsNoFullSuccess)
{
    const std::string root = dir + "/ds";
    std::filesystem::create_directory(root);
    const std::string description = "{\"BIDSVersion\": \"1.10.0\", \"DatasetType\": \"raw\", \"Name\": \"Lab\"}";
    const std::string participants = "participant_id\tage\tsex\thand\n";
    WriteFile("ds/dataset_description.json", description);
    const std::string table = WriteFile("ds/participants.tsv", participants);
    std::filesystem::permissions(table, std::filesystem::perms::owner_read | std::filesystem::perms::group_read |
                                            std::filesystem::perms::others_read);
    const RunResult result = Run({"--seconds", "1", "--sensors", "2", "--bids-root", root});
    EXPECT_EQ(result.exitCode, 3) << result.out << result.err;
    EXPECT_EQ(ReadAll(table), participants);
    EXPECT_NE(result.out.find("\nNot updated       " + table + "\n"), std::string::npos) << result.out;
    const std::vector<std::string> errLines = ProgramLines(result.err);
    ASSERT_EQ(errLines.size(), 1u) << result.err;
    EXPECT_EQ(errLines[0], "sorvane-acquire: the recording is complete, but the library could not update " + table +
                               " of its BIDS dataset (its error above says why).");
    EXPECT_NE(result.err.find("libsorvane: error: BidsWriter: failed to write " + table), std::string::npos)
        << result.err;
    // The recording itself is whole and named on the last line.
    EXPECT_EQ(RecordingPath(result.out), root + "/sub-01/meg/sub-01_task-rest_run-01_meg.fif") << result.out;
    EXPECT_NE(result.out.find("Recording         1000 samples per channel"), std::string::npos) << result.out;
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
    const std::vector<std::string> errLines = ProgramLines(result.err);
    ASSERT_EQ(errLines.size(), 1u) << result.err;
    EXPECT_NE(
        errLines[0].find("is incomplete: the chassis at " + SimulatorAddress(result.out) + " closed the connection"),
        std::string::npos)
        << errLines[0];
    const std::string fif = RecordingPath(result.out);
    ASSERT_FALSE(fif.empty()) << result.out;
    const nlohmann::json recording = ReadWithMne(fif, dir + "/recording.json", {});
    ASSERT_FALSE(recording.is_discarded());
    EXPECT_GT(recording["n_times"].get<int>(), 0);
}

// A disk that holds the file's header but not its first second of samples: the recording ends
// with a write failure and no sample reached its file, which the library removes and the program
// reports as nothing recorded and nothing kept, never as saved. The disk is a tmpfs in a mount
// namespace of this test's thread (as root), which the program inherits.
TEST_F(AcquireTest, ARecordingWithoutSamplesIsNotAnnouncedAsSaved)
{
    if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
    const std::string out = dir + "/out";
    std::filesystem::create_directory(out);
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount("tmpfs", out.c_str(), "tmpfs", 0, "size=16k"), 0) << std::strerror(errno);
    const RunResult result = Run({"--seconds", "5", "--out", out, "--sensors", "2", "--rate", "5000"});
    EXPECT_TRUE(std::filesystem::is_empty(out)) << "a file of the recording was left";
    ::umount2(out.c_str(), MNT_DETACH);
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    EXPECT_EQ(result.out.find("Recording saved"), std::string::npos) << result.out;
    const std::vector<std::string> errLines = ProgramLines(result.err);
    ASSERT_EQ(errLines.size(), 1u) << result.err;
    EXPECT_NE(errLines[0].find("nothing was recorded (writing failed (is the disk full?)) and nothing was kept"),
              std::string::npos)
        << errLines[0];
    EXPECT_NE(errLines[0].find("so the library removed " + out + "/"), std::string::npos) << errLines[0];
}

// A chassis that reports its sensors initialised a second late (streaming on meanwhile) and then
// sends no more samples: sorvane-acquire, which records once its sensors are initialised and the
// channels have held still, starts a recording that no sample reaches.
class FallsSilentOnceInitialised : public SorvaneSim::SimulatedChassisBehaviour {
public:
    using SimulatedChassisBehaviour::SimulatedChassisBehaviour;
    void OnStatusMessage(const std::string& payload, SorvaneSim::ChassisOutbox& outbox) override
    {
        const size_t readyBefore = Ready();
        Holding holding(outbox);
        SimulatedChassisBehaviour::OnStatusMessage(payload, holding);
        if (Ready() > readyBefore) {
            m_held = std::move(holding.payloads);
            m_samplesUntilReport = 1000;
        } else {
            for (std::string& held : holding.payloads) outbox.SendStatus(std::move(held));
        }
    }
    void OnSample(uint64_t timestamp, SorvaneSim::ChassisOutbox& outbox) override
    {
        if (m_silent) return;
        if (m_samplesUntilReport > 0 && --m_samplesUntilReport == 0) {
            for (std::string& held : m_held) outbox.SendStatus(std::move(held));
            m_silent = true;
            return;
        }
        SimulatedChassisBehaviour::OnSample(timestamp, outbox);
    }

private:
    // Keeps the status payloads; passes the rest on.
    struct Holding : SorvaneSim::ChassisOutbox {
        explicit Holding(SorvaneSim::ChassisOutbox& next) : next(next) {}
        void SendStatus(std::string payload) override { payloads.push_back(std::move(payload)); }
        void SendData(const uint8_t* packet, size_t length) override { next.SendData(packet, length); }
        void SetSampleRate(double rateHz) override { next.SetSampleRate(rateHz); }
        SorvaneSim::ChassisOutbox& next;
        std::vector<std::string> payloads;
    };
    size_t Ready() const
    {
        constexpr uint32_t kReady = 5;
        return static_cast<size_t>(std::count_if(Sensors().begin(), Sensors().end(),
                                                 [](const auto& entry) { return entry.second.status == kReady; }));
    }

    std::vector<std::string> m_held;
    int m_samplesUntilReport = 0;
    bool m_silent = false;
};

// A recording that ends before its first sample leaves nothing: the library removes its file, and
// the program says that nothing was kept instead of naming a file that is gone, or reading it back
// (the reader's "cannot read ...: No such file" would be a false alarm). It ends so when the stream
// stalls, and when Ctrl-C comes first.
struct EndsBeforeItsFirstSampleCase {
    std::string name;
    int signal;  // sent once the recording is under way; 0: none, the stream stalls
    int address;
    int exitCode;
    std::string why;
};

void PrintTo(const EndsBeforeItsFirstSampleCase& testCase, std::ostream* out) { *out << testCase.name; }

class AcquireEndsBeforeItsFirstSampleTest : public AcquireTest,
                                            public ::testing::WithParamInterface<EndsBeforeItsFirstSampleCase> {};

TEST_P(AcquireEndsBeforeItsFirstSampleTest, SaysNothingWasKept)
{
    const EndsBeforeItsFirstSampleCase& testCase = GetParam();
    SorvaneSim::SimulatedSystem system;
    system.sensorsPerChassis = 2;
    SorvaneSim::SimulatorConfig config = QuietConfig();
    config.streamData = true;
    std::string host;
    simulator = SorvaneTest::StartSimulatorOnOwnAddress(config, kSuite, testCase.address, host, [system] {
        return std::make_unique<FallsSilentOnceInitialised>(system);
    });
    ASSERT_NE(simulator, nullptr) << "no loopback address free for a chassis";
    const std::string out = dir + "/out";
    bool signalled = false;
    const RunResult result =
        Run({"--host", host, "--ca-cert", TrustedCaFile(), "--seconds", "60", "--out", out}, 90s,
            [&](pid_t pid, const std::string& soFar) {
                if (testCase.signal == 0 || signalled || soFar.find("samples/s") == std::string::npos) return;
                ::kill(pid, testCase.signal);
                signalled = true;
            });
    EXPECT_EQ(signalled, testCase.signal != 0) << result.out << result.err;
    EXPECT_EQ(result.exitCode, testCase.exitCode) << result.out << result.err;
    EXPECT_EQ(result.out.find("Recording saved"), std::string::npos) << result.out;
    EXPECT_EQ(result.err.find("cannot read"), std::string::npos) << result.err;
    const std::vector<std::string> errLines = ProgramLines(result.err);
    ASSERT_FALSE(errLines.empty()) << result.err;
    EXPECT_NE(errLines.back().find("nothing was recorded (" + testCase.why +
                                   ") and nothing was kept: the recording held no samples, so the library removed " +
                                   out + "/"),
              std::string::npos)
        << errLines.back();
    for (const auto& entry : std::filesystem::directory_iterator(out)) {
        EXPECT_FALSE(entry.path().string().ends_with("_raw.fif")) << entry.path();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AcquireEndsBeforeItsFirstSampleTest,
    ::testing::Values(EndsBeforeItsFirstSampleCase{"Stalled", 0, 12, 1, "the stream stalled: no data for 10 s"},
                      EndsBeforeItsFirstSampleCase{"Interrupted", SIGINT, 13, 130, "the run was interrupted"}),
    [](const auto& info) { return info.param.name; });

// A disk that fills up a few seconds into the recording: the summary and the last line say what
// the file holds, as MNE-Python reads it, not what was handed to the recorder before the failed
// write; the last progress line is labelled with the time the run took, not the planned length.
TEST_F(AcquireTest, SummaryAfterAFullDiskIsWhatTheFileHolds)
{
    if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
    const std::string out = dir + "/out";
    std::filesystem::create_directory(out);
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    // The header and a few seconds of 2 sensors at 1000 Hz fit, not 10.
    ASSERT_EQ(::mount("tmpfs", out.c_str(), "tmpfs", 0, "size=160k"), 0) << std::strerror(errno);
    const RunResult result = Run({"--seconds", "10", "--out", out, "--sensors", "2"});
    const std::string fif = RecordingPath(result.out);
    const nlohmann::json recording =
        fif.empty() ? nlohmann::json() : ReadWithMne(fif, dir + "/recording.json", {});  // before the unmount
    ::umount2(out.c_str(), MNT_DETACH);
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    ASSERT_FALSE(fif.empty()) << result.out << result.err;
    ASSERT_TRUE(recording.is_object()) << result.out;
    const int samples = recording["n_times"].get<int>();
    ASSERT_GT(samples, 0);
    ASSERT_LT(samples, 10000);
    const double seconds = samples / recording["sfreq"].get<double>();

    char expected[128];
    std::snprintf(expected, sizeof expected, "Recording         %d samples per channel, %.1f s, ", samples, seconds);
    EXPECT_NE(result.out.find(expected), std::string::npos) << result.out;
    std::snprintf(expected, sizeof expected, "of these %d recorded, ", samples);
    EXPECT_NE(result.out.find(expected), std::string::npos) << result.out;
    const std::vector<std::string> errLines = ProgramLines(result.err);
    ASSERT_EQ(errLines.size(), 1u) << result.err;
    std::snprintf(expected, sizeof expected, "; it holds about %.1f of 10 s.", seconds);
    EXPECT_NE(errLines[0].find("is incomplete: writing failed"), std::string::npos) << errLines[0];
    EXPECT_NE(errLines[0].find(expected), std::string::npos) << errLines[0];

    int lastLabel = 0;
    for (const std::string& line : Lines(result.out)) {
        if (line.find(" samples/s ") != std::string::npos) lastLabel = std::atoi(line.c_str());
    }
    EXPECT_GT(lastLabel, 0) << result.out;
    EXPECT_LT(lastLabel, 10) << result.out;
}

// The recorder's free-space guard (it keeps 250 MiB free and looks every 10 s) ends the run with
// space to spare on the disk: the program names the guard, not a full disk.
TEST_F(AcquireTest, TheFreeSpaceGuardIsNamedAsTheCause)
{
    if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
    const std::string out = dir + "/out";
    std::filesystem::create_directory(out);
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount("tmpfs", out.c_str(), "tmpfs", 0, "size=240m"), 0) << std::strerror(errno);
    const RunResult result = Run({"--seconds", "20", "--out", out, "--sensors", "2"});
    ::umount2(out.c_str(), MNT_DETACH);
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    const std::vector<std::string> errLines = ProgramLines(result.err);
    ASSERT_EQ(errLines.size(), 1u) << result.err;
    EXPECT_NE(errLines[0].find("is incomplete: free space on its disk fell below the 250 MiB that the recorder "
                               "keeps free; it holds about "),
              std::string::npos)
        << errLines[0];
    EXPECT_NE(result.err.find("FifRecorder: low disk space; avail "), std::string::npos) << result.err;
}

// A listener on the status port of one of this test's own loopback addresses (`host`): a peer
// that is not the simulator. -1 when no address could be had.
int ListenOnStatusPort(int purpose, std::string& host)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        host = SorvaneTest::OwnLoopbackAddress(kSuite, purpose, attempt);
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(7755);
        ::inet_pton(AF_INET, host.c_str(), &where.sin_addr);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0 && ::listen(listener, 4) == 0) {
            return listener;
        }
        ::close(listener);
    }
    return -1;
}

// A port that something other than a chassis answers: it takes the connection and replies with
// no TLS at all. The program hints at that instead of only quoting the TLS layer.
TEST_F(AcquireTest, APeerThatSpeaksNoTlsIsNamedAsNoChassis)
{
    std::string host;
    const int listener = ListenOnStatusPort(11, host);
    ASSERT_GE(listener, 0);
    std::thread web([listener] {
        pollfd waiting{listener, POLLIN, 0};
        if (::poll(&waiting, 1, 40000) != 1) return;
        const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) return;
        const char reply[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
        [[maybe_unused]] const ssize_t sent = ::send(peer, reply, sizeof reply - 1, MSG_NOSIGNAL);
        ::close(peer);
    });
    const RunResult result = Run({"--host", host, "--ca-cert", TrustedCaFile(), "--no-record"}, 40s);
    ::shutdown(listener, SHUT_RDWR);
    web.join();
    ::close(listener);
    EXPECT_EQ(result.exitCode, 1) << result.err;
    const std::vector<std::string> errLines = ProgramLines(result.err);
    ASSERT_EQ(errLines.size(), 1u) << result.err;
    EXPECT_NE(errLines[0].find("the TLS handshake with " + host + " failed ("), std::string::npos) << errLines[0];
    EXPECT_NE(errLines[0].find("; something other than a chassis may answer on port 7755."), std::string::npos)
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
    const std::vector<std::string> errLines = ProgramLines(result.err);
    ASSERT_EQ(errLines.size(), 1u) << result.err;
    EXPECT_NE(errLines[0].find("is incomplete: the run was interrupted"), std::string::npos) << errLines[0];
    const std::string fif = RecordingPath(result.out);
    EXPECT_TRUE(std::filesystem::exists(fif)) << result.out;
    const std::string address = SimulatorAddress(result.out);
    ASSERT_FALSE(address.empty()) << result.out;
    EXPECT_FALSE(SorvaneTest::Listening(address, 7755));
}

// Ctrl-C while the status link waits for a chassis that takes the TCP connection and never answers
// its TLS handshake: the program ends at once with status 130, as --help promises, instead of
// after the handshake's 10 s deadline with a network error.
TEST_F(AcquireTest, InterruptWhileConnectingEndsAtOnceWith130)
{
    std::string host;
    const int listener = ListenOnStatusPort(7, host);
    ASSERT_GE(listener, 0);
    std::optional<std::chrono::steady_clock::time_point> interruptedAt;
    std::string outWhenWaiting;
    const RunResult result =
        Run({"--host", host, "--ca-cert", TrustedCaFile(), "--no-record"}, 30s, [&](pid_t pid, const std::string& out) {
            // The connection waits in the listener's queue: the handshake is under way.
            pollfd waiting{listener, POLLIN, 0};
            if (interruptedAt || ::poll(&waiting, 1, 0) != 1) return;
            outWhenWaiting = out;
            ::kill(pid, SIGINT);
            interruptedAt = std::chrono::steady_clock::now();
        });
    const auto ended = std::chrono::steady_clock::now();
    ::close(listener);
    ASSERT_TRUE(interruptedAt.has_value()) << result.out << result.err;
    EXPECT_EQ(result.exitCode, 130) << result.err;
    // Well inside the handshake's deadline, with room for a loaded machine.
    EXPECT_LT(ended - *interruptedAt, 5s);
    // Before the wait it said what it waits for.
    EXPECT_NE(outWhenWaiting.find("Connecting to " + host + ": waiting for the status link (port 7755"),
              std::string::npos)
        << outWhenWaiting;
    const std::vector<std::string> errLines = ProgramLines(result.err);
    ASSERT_EQ(errLines.size(), 1u) << result.err;
    EXPECT_EQ(errLines[0], "sorvane-acquire: interrupted while connecting to " + host + ".");
}

// A chassis whose stream stops while its links stay open: after a few seconds without data the
// program says so, once a second, and after its limit ends the run with a clear message, keeping
// the recording made so far, instead of waiting for the recording's length and more.
TEST_F(AcquireTest, StalledStreamIsReportedAndEndsTheRun)
{
    SorvaneSim::SimulatedSystem system;
    system.sensorsPerChassis = 2;
    SorvaneSim::SimulatorConfig config = QuietConfig();
    config.streamData = true;
    const std::string host = StartChassis(8, config, system);
    ASSERT_NE(simulator, nullptr);
    bool stopped = false;
    const RunResult result =
        Run({"--host", host, "--ca-cert", TrustedCaFile(), "--seconds", "120", "--out", dir + "/out"}, 60s,
            [&](pid_t, const std::string& out) {
                if (stopped || out.find("samples/s") == std::string::npos) return;
                simulator->SetStreaming(false);
                stopped = true;
            });
    ASSERT_TRUE(stopped) << result.out << result.err;
    EXPECT_EQ(result.exitCode, 1);
    const std::vector<std::string> errLines = ProgramLines(result.err);
    ASSERT_GE(errLines.size(), 2u) << result.err;
    // Once a second from the third second without data (a report may come late on a loaded machine).
    EXPECT_EQ(errLines.front().rfind("sorvane-acquire: no data for ", 0), 0u) << result.err;
    EXPECT_EQ(errLines.front().back(), '.') << result.err;
    EXPECT_GE(std::atoi(errLines.front().c_str() + std::strlen("sorvane-acquire: no data for ")), 3) << result.err;
    EXPECT_NE(errLines.back().find("is incomplete: the stream stalled: no data for 10 s; it holds about "),
              std::string::npos)
        << errLines.back();
    const std::string fif = RecordingPath(result.out);
    ASSERT_FALSE(fif.empty()) << result.out;
    EXPECT_GT(std::filesystem::file_size(fif), 0u);
}

// One chassis of two stops sending for good while its links stay up, a second into the recording:
// its channels hold NaN to the end. The summary counts the gap over every channel (before, it
// looked at the first channel only and said "Gaps none"), and the library's records on standard
// error tell the silence as it begins and again while it lasts. The recording is complete, its
// duration reached: the status stays 0, the summary and the records tell what it lacks.
TEST_F(AcquireTest, AChassisThatStopsSendingIsCountedInTheSummary)
{
    SorvaneSim::SimulatedSystem system;
    system.chassisCount = 2;
    system.sensorsPerChassis = 2;
    SorvaneSim::SimulatorConfig config = QuietConfig();
    config.streamData = true;
    SorvaneSim::SimulatedChassisBehaviour* chassis = nullptr;
    std::string host;
    simulator = SorvaneTest::StartSimulatorOnOwnAddress(config, kSuite, 13, host, [&] {
        auto owned = std::make_unique<SorvaneSim::SimulatedChassisBehaviour>(system);
        chassis = owned.get();
        return owned;
    });
    ASSERT_NE(simulator, nullptr) << "no loopback address free for a chassis";
    bool muted = false;
    const RunResult result =
        Run({"--host", host, "--ca-cert", TrustedCaFile(), "--seconds", "4", "--out", dir + "/out"}, 60s,
            [&](pid_t, const std::string& out) {
                if (muted || out.find("samples/s") == std::string::npos) return;
                simulator->Run([chassis](SorvaneSim::ChassisOutbox&) { chassis->MuteChassis(1, true); });
                muted = true;
            });
    ASSERT_TRUE(muted) << result.out << result.err;
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_FALSE(RecordingPath(result.out).empty()) << result.out;

    // Chassis 1 streams its two sensors' three axes; chassis 0 also the four analog inputs and
    // the digital input.
    unsigned long long gaps = 0, samples = 0, values = 0;
    size_t silent = 0, channels = 0;
    bool found = false;
    for (const std::string& line : Lines(result.out)) {
        found |= std::sscanf(line.c_str(),
                             "Gaps              %llu, %llu samples with NaN in %zu of %zu channels, %llu values in all",
                             &gaps, &samples, &silent, &channels, &values) == 5;
    }
    ASSERT_TRUE(found) << result.out;
    EXPECT_EQ(gaps, 1u) << result.out;
    EXPECT_EQ(silent, 6u) << result.out;
    EXPECT_EQ(channels, 17u) << result.out;
    EXPECT_GE(samples, 1000u) << "at least the second after the first progress line" << result.out;
    EXPECT_EQ(values, 6 * samples) << result.out;

    EXPECT_NE(result.err.find("carries nothing of chassis 1: its packet was lost or it stopped sending"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("Chassis 1 of " + host + " has sent no data for 1.0 s"), std::string::npos) << result.err;
    EXPECT_TRUE(ProgramLines(result.err).empty()) << result.err;
}

// The program itself stopped for longer than the stall limit (SIGSTOP, a suspended laptop): once
// it runs again, the time it did not run is not counted as silence. The chassis pauses its stream
// from a second before the stop until a moment after the program runs again, so that no data wait
// on the link when it wakes: counting from its last data, it would call the stream stalled at once.
TEST_F(AcquireTest, APauseOfTheProgramIsNoStall)
{
    using SteadyClock = std::chrono::steady_clock;
    SorvaneSim::SimulatedSystem system;
    system.sensorsPerChassis = 2;
    SorvaneSim::SimulatorConfig config = QuietConfig();
    config.streamData = true;
    const std::string host = StartChassis(11, config, system);
    ASSERT_NE(simulator, nullptr);
    std::optional<SteadyClock::time_point> paused, stopped, resumed;
    bool streamingAgain = false;
    const RunResult result =
        Run({"--host", host, "--ca-cert", TrustedCaFile(), "--seconds", "25", "--no-record"}, 90s,
            [&](pid_t pid, const std::string& out) {
                const auto now = SteadyClock::now();
                if (!paused) {
                    if (out.find("samples/s") == std::string::npos) return;
                    simulator->SetStreaming(false);
                    paused = now;
                } else if (!stopped && now - *paused > 1s) {
                    ::kill(pid, SIGSTOP);
                    stopped = now;
                } else if (stopped && !resumed && now - *stopped > 12s) {  // longer than the 10 s stall limit
                    ::kill(pid, SIGCONT);
                    resumed = now;
                } else if (resumed && !streamingAgain && now - *resumed > 1500ms) {
                    simulator->SetStreaming(true);
                    streamingAgain = true;
                }
            });
    ASSERT_TRUE(streamingAgain) << result.out << result.err;
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(result.err.find("stalled"), std::string::npos) << result.err;
}

// Sensors that initialisation leaves in error are listed by number and serial in the summary.
TEST_F(AcquireTest, SummaryListsTheSensorsInError)
{
    SorvaneSim::SimulatedSystem system;
    system.sensorsPerChassis = 8;
    system.errorShare = 0.25;
    SorvaneSim::SimulatorConfig config = QuietConfig();
    config.streamData = true;
    const std::string host = StartChassis(9, config, system);
    ASSERT_NE(simulator, nullptr);
    const RunResult result = Run({"--host", host, "--ca-cert", TrustedCaFile(), "--seconds", "1", "--no-record"});
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;

    // The same system, built here to know which sensors fail and their serials.
    const SorvaneSim::SimulatedChassisBehaviour chassis(system);
    std::vector<std::string> expected;
    for (const auto& [sensorId, sensor] : chassis.Sensors()) {
        if (!sensor.failsInitialisation) continue;
        std::ostringstream entry;
        entry << chassis.SensorNumber(sensorId) << " (serial "
              << Sorvane::SorvaneUtils::Uint64ToSerialString(sensor.serial) << ", error 0x" << std::hex
              << SorvaneSim::SimulatedChassisBehaviour::kSensorErrorCode << ")";
        expected.push_back(entry.str());
    }
    ASSERT_EQ(expected.size(), 2u);
    std::vector<std::string> listed;
    bool inList = false;
    for (const std::string& line : Lines(result.out)) {
        if (line.rfind("Sensors in error  ", 0) == 0) {
            inList = true;
        } else if (line.rfind("                  ", 0) != 0) {
            inList = false;
        }
        if (inList) listed.push_back(line.substr(18));
    }
    std::sort(listed.begin(), listed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected) << result.out;
    EXPECT_NE(result.out.find("Sensors           6 ready, 2 in error (of 8)"), std::string::npos) << result.out;
}

}  // namespace
