// The chassis simulator itself: its certificates, the admission of data links, a status packet
// from the protocol, the simulated system's answers to commands, its synthetic signal, and the
// program run as a child process (127.0.21.N, one address per case).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "link/link_test_support.h"
#include "sim/chassis_simulator.h"
#include "sim/simulated_chassis_behaviour.h"
#include "sim/synthetic_signal.h"
#include "sim/test_certificates.h"
#include "sorvane/link/cmd_gen.h"
#include "sorvane/proto/sorvane-protocol.pb.h"

namespace SorvaneTest {
namespace {

using namespace std::chrono_literals;

// Whether `certPem` chains to `caPem`.
bool Verifies(const std::string& certPem, const std::string& caPem)
{
    // The memory BIOs read straight from the caller's strings without copying them, so both
    // strings must stay alive and unchanged until the BIOs are freed below.
    BIO* certBio = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
    BIO* caBio = BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size()));
    X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    X509* ca = PEM_read_bio_X509(caBio, nullptr, nullptr, nullptr);
    // A new store starts empty and the system's trusted roots are not loaded into it, so the
    // verdict rests on `caPem` alone. The store takes its own reference to the certificate, which
    // is why `ca` is still freed separately at the end.
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, ca);
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    X509_STORE_CTX_init(context, store, cert, nullptr);
    // X509_verify_cert can return a negative value as well as 0 on failure. Converting the result
    // straight to bool would count that as success, hence the comparison with 1.
    const bool ok = X509_verify_cert(context) == 1;
    // The context refers to the store and the certificate, so it is freed before them.
    X509_STORE_CTX_free(context);
    X509_STORE_free(store);
    X509_free(ca);
    X509_free(cert);
    BIO_free(caBio);
    BIO_free(certBio);
    return ok;
}

// The same server certificate is checked against its own CA and against an unrelated one. The
// second check shows that `Verifies` can fail at all; without it, a helper that accepted
// everything would pass.
TEST(TestCertificates, ServerCertificateChainsToItsCaOnly)
{
    const SorvaneSim::TestCertificates certificates = SorvaneSim::TestCertificates::Make();
    ASSERT_FALSE(certificates.serverKeyPem.empty());
    EXPECT_TRUE(Verifies(certificates.serverCertPem, certificates.caCertPem));
    EXPECT_FALSE(Verifies(certificates.serverCertPem, certificates.otherCaCertPem));
    // Each set is new: no key is shared between runs.
    EXPECT_NE(SorvaneSim::TestCertificates::Make().caCertPem, certificates.caCertPem);
}

class SimulatorTest : public LinkTest {
protected:
    static std::string Address(int index) { return "127.0.21." + std::to_string(index); }
};

// Talks to the data port through a plain socket rather than the client library, so that it can
// send a session ID that no status link was given.
TEST_F(SimulatorTest, DataConnectionWithAnUnknownSessionIdIsClosedUnanswered)
{
    const SorvaneSim::TestCertificates& certificates = SorvaneSim::TestCertificates::Shared();
    SorvaneSim::SimulatorConfig config;
    config.address = Address(1);
    config.serverCertPem = certificates.serverCertPem;
    config.serverKeyPem = certificates.serverKeyPem;
    SorvaneSim::ChassisSimulator chassis(config);
    ASSERT_TRUE(chassis.Start());

    const int socketFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    // The configuration sets no port, so this number has to match the simulator's default data
    // port.
    peer.sin_port = htons(7766);
    inet_pton(AF_INET, config.address.c_str(), &peer.sin_addr);
    ASSERT_EQ(connect(socketFd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)), 0);
    // MSG_NOSIGNAL turns a write to a closed peer into an error return that the assertion reports,
    // instead of a SIGPIPE that would end the whole test program.
    ASSERT_EQ(send(socketFd, "abcd", 4, MSG_NOSIGNAL), 4);
    // Bounds the wait below: if the simulator kept the link open, recv would return -1 after 5 s.
    // An orderly close returns 0, so the two outcomes stay distinguishable.
    timeval timeout{5, 0};
    setsockopt(socketFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    char byte = 0;
    EXPECT_EQ(recv(socketFd, &byte, 1, 0), 0);  // closed without a word
    close(socketFd);
    // Read after the close has been seen, so the simulator has already dealt with the preamble. It
    // records the four bytes it received even though it does not count the link as opened.
    const SorvaneSim::SimulatorObservations seen = chassis.Observations();
    ASSERT_EQ(seen.dataPreambles.size(), 1u);
    EXPECT_EQ(seen.dataPreambles[0], "abcd");
    EXPECT_EQ(seen.dataLinksOpened, 0);
}

TEST_F(SimulatorTest, SendsProtocolPacketsFramedOnTheStatusLink)
{
    SorvaneSim::SimulatorConfig config;
    // Without streamed data, the one thing the owner should receive is the packet sent by hand
    // below.
    config.streamData = false;
    config.address = Address(2);
    const SorvaneSim::TestCertificates& certificates = SorvaneSim::TestCertificates::Shared();
    config.serverCertPem = certificates.serverCertPem;
    config.serverKeyPem = certificates.serverKeyPem;
    simulator = std::make_unique<SorvaneSim::ChassisSimulator>(config);
    ASSERT_TRUE(simulator->Start());
    // The CA is pinned before the connection starts, because the TLS handshake checks the server
    // certificate against it.
    Sorvane::SetPinnedCaCertificate(certificates.caCertPem);
    host = config.address;
    connection = MakeConnection();
    ASSERT_TRUE(connection->Start());
    // Waits until the data link is admitted too, so the packet is not sent while the connection is
    // still being set up.
    ASSERT_TRUE(WaitForSimulator([](const auto& seen) { return seen.dataLinksOpened == 1; }));

    Sorvane::ProtocolPacket packet;
    // The largest 32-bit value: a sequence number that lost its high bits or was treated as signed
    // on the way would not compare equal.
    packet.mutable_cmd_response()->set_seq_num(0xFFFFFFFFu);
    packet.mutable_cmd_response()->set_resp(Sorvane::CmdResponse::RESP_COMPLETE);
    simulator->SendPacket(packet);
    ASSERT_TRUE(owner.WaitUntil([&] { return owner.messages.size() == 1; }));
    Sorvane::ProtocolPacket received;
    ASSERT_TRUE(received.ParseFromString(owner.messages[0]));
    EXPECT_EQ(received.cmd_response().seq_num(), 0xFFFFFFFFu);
    EXPECT_EQ(received.cmd_response().resp(), Sorvane::CmdResponse::RESP_COMPLETE);
}

// The simulator program as a child process, with its standard output as a pipe to read from
// (and, with `quiet`, its standard error sent to /dev/null). Killed and reaped if still running
// at the end.
class ProgramChild {
public:
    // If the pipe cannot be made, the members keep their initial values; if the fork fails,
    // `m_child` is -1. `Started` reports both, and callers must check it before reading.
    explicit ProgramChild(const std::vector<std::string>& arguments, bool quiet = false)
    {
        int output[2];
        if (pipe(output) != 0) {
            return;
        }
        m_child = fork();
        if (m_child == 0) {
            // The pipe's write end becomes the child's standard output before the exec, and the
            // new program inherits it.
            dup2(output[1], STDOUT_FILENO);
            if (quiet) {
                dup2(open("/dev/null", O_WRONLY), STDERR_FILENO);
            }
            close(output[0]);
            // execv wants an array of non-const pointers that ends with a null pointer. The
            // entries point into `arguments`, which outlives the call, and exec copies the text
            // into the new process image.
            std::vector<char*> argv = {const_cast<char*>("sorvane-chassis-sim")};
            for (const std::string& argument : arguments) {
                argv.push_back(const_cast<char*>(argument.c_str()));
            }
            argv.push_back(nullptr);
            execv(SORVANE_CHASSIS_SIM_PROGRAM, argv.data());
            // Reached when execv failed, since it does not return otherwise. _exit skips the exit
            // handlers and stdio buffers copied from the test process, which would otherwise run
            // or be flushed twice. Status 127 differs from the 0 and 2 that the cases expect.
            _exit(127);
        }
        // The parent must give up its copy of the write end: a pipe reports its end once every
        // write end is closed, so `ReadAll` would otherwise block forever after the child has
        // gone.
        close(output[1]);
        // The stream now owns the read descriptor, and fclose in the destructor closes it.
        m_output = fdopen(output[0], "r");
    }
    ~ProgramChild()
    {
        // The check matters beyond tidiness: `m_child` is -1 when there is no child left to reap,
        // and kill with a pid of -1 signals every process the caller is allowed to signal.
        if (m_child > 0) {
            kill(m_child, SIGKILL);
            waitpid(m_child, nullptr, 0);
        }
        if (m_output != nullptr) {
            fclose(m_output);
        }
    }
    // A copy would kill the same child and close the same stream a second time.
    ProgramChild(const ProgramChild&) = delete;
    ProgramChild& operator=(const ProgramChild&) = delete;

    // Says that the pipe and the fork worked, not that the program ran: a failed exec shows up as
    // output that ends at once and exit status 127.
    bool Started() const { return m_child > 0 && m_output != nullptr; }
    // The next line the program printed, with its line feed; empty once its output ended.
    std::string ReadLine()
    {
        // Blocks until a line or the end of the output arrives. A line over 511 characters would
        // come back in pieces over several calls.
        char line[512] = {};
        return fgets(line, sizeof(line), m_output) != nullptr ? std::string(line) : std::string();
    }
    // Everything the program prints until it ends.
    std::string ReadAll()
    {
        std::string text;
        char buffer[4096];
        for (size_t count; (count = fread(buffer, 1, sizeof(buffer), m_output)) > 0;) {
            text.append(buffer, count);
        }
        return text;
    }
    // Sends `signal` (none for 0), reaps the program and returns its exit code; -1 when it did not
    // exit by itself.
    int End(int signal)
    {
        // With 0 the child is left to finish by itself, so the call blocks until it does.
        if (signal != 0) {
            kill(m_child, signal);
        }
        int status = 0;
        const bool reaped = waitpid(m_child, &status, 0) == m_child;
        // Marks the child as reaped, so the destructor neither signals nor waits for a pid that
        // the system may have given to another process.
        m_child = -1;
        // A process killed by a signal has not exited in this sense and yields -1. An expected 0
        // after SIGTERM therefore proves that the program caught the signal and ended in its own
        // way.
        return reaped && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_child = -1;
    FILE* m_output = nullptr;
};

// Trusts the CA that the program wrote into `directory`.
void TrustProgramCa(const std::filesystem::path& directory)
{
    // Call this after the ready line has been read, since the program has written the file by
    // then.
    std::ifstream caFile(directory / "ca.pem");
    std::stringstream ca;
    ca << caFile.rdbuf();
    Sorvane::SetPinnedCaCertificate(ca.str());
}

// The program, run as a child: it writes its CA for the client, says where it listens, streams
// until SIGTERM, and closes its links on the way out.
TEST_F(SimulatorTest, ProgramStreamsToTheLibraryAndEndsOnSigterm)
{
    // The process ID in the name keeps test processes that run at the same time out of each
    // other's directory.
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("sorvane-sim-" + std::to_string(getpid()));
    std::filesystem::create_directories(directory);
    ProgramChild program(
        {"--certs", directory.string(), "--address", "127.0.21.3", "--rate", "500", "--channels", "4"});
    ASSERT_TRUE(program.Started());
    // ready once it printed
    EXPECT_EQ(program.ReadLine(), "ready 127.0.21.3 7755 " + (directory / "ca.pem").string() + "\n");

    TrustProgramCa(directory);
    host = "127.0.21.3";
    connection = std::make_unique<Sorvane::ChassisConnection>(host, 7755, true, &owner);
    ASSERT_TRUE(connection->Start());
    ASSERT_TRUE(owner.WaitUntil([&] { return owner.packets.size() >= 10; }));
    {
        // The program is still streaming, and a packet appended meanwhile could move the vector's
        // elements, so the header pointers are used under the lock.
        std::lock_guard lock(owner.mutex);
        const auto* first = reinterpret_cast<const Sorvane::chassisHeader*>(owner.packets[0].data());
        const auto* second = reinterpret_cast<const Sorvane::chassisHeader*>(owner.packets[1].data());
        // The chassis clock runs at 125000 ticks per second, so at 500 Hz neighbouring samples are
        // 125000 / 500 = 250 ticks apart.
        EXPECT_EQ(Sorvane::ChassisHeaderTimestamp(*second) - Sorvane::ChassisHeaderTimestamp(*first), 250u);
    }

    EXPECT_EQ(program.End(SIGTERM), 0);
    // The program may have been reaped before the client noticed the closed links, hence the wait.
    // The reason must be `Normal`: an announced end, not a lost link.
    ASSERT_TRUE(owner.WaitUntil([&] { return !owner.reasons.empty(); }));
    EXPECT_EQ(owner.Reasons(), std::vector{Sorvane::ChassisDisconnectReason::Normal});
    std::filesystem::remove_all(directory);
}

// Runs the program with `arguments` to its end; its exit status and standard output.
std::pair<int, std::string> RunProgram(const std::vector<std::string>& arguments)
{
    ProgramChild program(arguments, /*quiet=*/true);
    // The same -1 that `End` gives for an abnormal end, so a program that could not be started
    // fails checks for 0 and for 2 alike.
    if (!program.Started()) {
        return {-1, ""};
    }
    // The output is drained before the child is reaped. In the opposite order, a child that
    // printed more than the pipe holds would block on its write while this process waited for its
    // exit.
    std::string text = program.ReadAll();
    return {program.End(0), text};
}

TEST(SimulatorProgram, HelpExplainsTheReadyLineAndBadOptionsAreRefused)
{
    const auto [helpStatus, help] = RunProgram({"--help"});
    EXPECT_EQ(helpStatus, 0);
    EXPECT_NE(help.find("ready <address> <status port> <ca-pem-path>"), std::string::npos) << help;
    for (const char* option : {"--chassis", "--sensors", "--rate", "--error-share", "--cert", "--key"}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
    // Each command line has one fault. `--certs` is supplied so that a missing certificate is not
    // what gets the others refused; the last entry leaves it out because that is its fault. An
    // entry the program accepted would keep running, and `RunProgram` would not return.
    const std::vector<std::vector<std::string>> refused = {
        {"--certs", "/tmp", "--frobnicate", "1"},
        {"--certs", "/tmp", "--chassis", "5"},
        {"--certs", "/tmp", "--sensors", "65"},
        {"--certs", "/tmp", "--rate", "9000"},
        {"--certs", "/tmp", "--error-share", "1.5"},
        {"--certs", "/tmp", "--rate", "fast"},
        {"--certs", "/tmp", "--cert", "a.pem", "--key", "b.pem"},
        {"--address", "127.0.21.9"},
    };
    for (const std::vector<std::string>& arguments : refused) {
        // On failure the last two arguments are printed, normally the offending option and its
        // value, so each entry needs at least two arguments.
        EXPECT_EQ(RunProgram(arguments).first, 2) << arguments[arguments.size() - 2] << " " << arguments.back();
    }
}

// Given certificate files instead of a directory, and any free port: the ready line names the port
// taken and the CA file given.
TEST(SimulatorProgram, ServesGivenCertificateOnAFreePort)
{
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("sorvane-sim-files-" + std::to_string(getpid()));
    std::filesystem::create_directories(directory);
    const SorvaneSim::TestCertificates& certificates = SorvaneSim::TestCertificates::Shared();
    // Each temporary stream is destroyed at the end of its statement, which flushes and closes the
    // file before the program is started to read it.
    std::ofstream(directory / "server.pem") << certificates.serverCertPem;
    std::ofstream(directory / "server.key") << certificates.serverKeyPem;
    std::ofstream(directory / "ca.pem") << certificates.caCertPem;
    ProgramChild program({"--cert", (directory / "server.pem").string(), "--key", (directory / "server.key").string(),
                          "--ca", (directory / "ca.pem").string(), "--address", "127.0.21.6", "--port", "0",
                          "--data-port", "0"});
    ASSERT_TRUE(program.Started());
    const std::string line = program.ReadLine();
    ASSERT_FALSE(line.empty());
    std::istringstream words(line);
    std::string ready, address, caPath;
    int port = 0;
    // Extraction splits at whitespace, so the check on `caPath` needs a temporary directory whose
    // path has no spaces. A ready line without a readable number leaves `port` at 0, which the
    // check for a positive port catches.
    words >> ready >> address >> port >> caPath;
    EXPECT_EQ(ready, "ready");
    EXPECT_EQ(address, "127.0.21.6");
    EXPECT_GT(port, 0);
    // 7755 is the default status port; getting it here would suggest that `--port 0` had been
    // ignored.
    EXPECT_NE(port, 7755);
    EXPECT_EQ(caPath, (directory / "ca.pem").string());
    EXPECT_EQ(program.End(SIGTERM), 0);
    std::filesystem::remove_all(directory);
}

// The program with a whole system: two chassis report on the status link and each sends one
// packet per sample, 50 ticks apart at 2500 Hz.
TEST_F(SimulatorTest, ProgramReportsAndStreamsAWholeSystem)
{
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("sorvane-sim-system-" + std::to_string(getpid()));
    std::filesystem::create_directories(directory);
    ProgramChild program({"--certs", directory.string(), "--address", "127.0.21.4", "--chassis", "2", "--sensors", "4",
                          "--rate", "2500"});
    ASSERT_TRUE(program.Started());
    // Blocks until the ready line is there, which must happen before the CA file is read and the
    // client connects.
    ASSERT_FALSE(program.ReadLine().empty());
    TrustProgramCa(directory);
    host = "127.0.21.4";
    connection = std::make_unique<Sorvane::ChassisConnection>(host, 7755, true, &owner);
    ASSERT_TRUE(connection->Start());
    // Packets and status messages travel on separate links with no fixed order between them, so
    // both conditions are awaited together.
    ASSERT_TRUE(owner.WaitUntil([&] { return owner.packets.size() >= 20 && !owner.messages.empty(); }));
    {
        std::lock_guard lock(owner.mutex);
        Sorvane::ProtocolPacket status;
        ASSERT_TRUE(status.ParseFromString(owner.messages[0]));
        EXPECT_EQ(status.status_message().chassis_config_size(), 2);
        // `--sensors` counts per chassis: 2 chassis of 4 sensors make 8.
        EXPECT_EQ(status.status_message().sensor_config_size(), 8);
        // 8 sensors of 3 axes, 4 analog inputs and one digital input.
        EXPECT_EQ(status.status_message().channel_config().active_channels_size(), 8 * 3 + 5);
        // Packets alternate between chassis 0 and chassis 1 of the same sample, and `next` is
        // chassis 0 one sample later. The last pass has i = 16 and reads packets 16, 17 and 18,
        // within the 20 awaited.
        for (size_t i = 0; i + 2 < 20; i += 2) {
            const auto* first = reinterpret_cast<const Sorvane::chassisHeader*>(owner.packets[i].data());
            const auto* second = reinterpret_cast<const Sorvane::chassisHeader*>(owner.packets[i + 1].data());
            const auto* next = reinterpret_cast<const Sorvane::chassisHeader*>(owner.packets[i + 2].data());
            EXPECT_EQ(first->source, 0);
            EXPECT_EQ(second->source, 1);
            EXPECT_EQ(Sorvane::ChassisHeaderTimestamp(*second), Sorvane::ChassisHeaderTimestamp(*first));
            EXPECT_EQ(Sorvane::ChassisHeaderTimestamp(*next) - Sorvane::ChassisHeaderTimestamp(*first), 50u);
        }
    }
    // SIGINT must end the program as cleanly as SIGTERM does in the other cases.
    EXPECT_EQ(program.End(SIGINT), 0);
    std::filesystem::remove_all(directory);
}

// The simulated system answers every command with the command's sequence number, and sensor
// commands with one status packet per step of the sensors' walk.
TEST_F(SimulatorTest, CommandsAreAnsweredAndSensorsWalk)
{
    SorvaneSim::SimulatedSystem system;
    system.sensorsPerChassis = 4;
    // Half of the sensors fail to initialise: of the four, those at positions 1 and 3 end at
    // status 6 in the first case below.
    system.errorShare = 0.5;
    const SorvaneSim::TestCertificates& certificates = SorvaneSim::TestCertificates::Shared();
    SorvaneSim::SimulatorConfig config;
    config.address = Address(5);
    config.serverCertPem = certificates.serverCertPem;
    config.serverKeyPem = certificates.serverKeyPem;
    config.streamData = false;
    simulator = std::make_unique<SorvaneSim::ChassisSimulator>(
        config, std::make_unique<SorvaneSim::SimulatedChassisBehaviour>(system));
    ASSERT_TRUE(simulator->Start());
    Sorvane::SetPinnedCaCertificate(certificates.caCertPem);
    host = config.address;
    connection = MakeConnection();
    ASSERT_TRUE(connection->Start());
    // This report takes index 0 of the messages, so the first command's response is message 1.
    ASSERT_TRUE(owner.WaitUntil([&] { return owner.messages.size() == 1; }));  // the system's report

    // Parses under the lock and returns a copy, so the caller can examine it without holding the
    // mutex. It uses EXPECT because an ASSERT cannot be used in a lambda that returns a value.
    auto parsed = [&](size_t index) {
        Sorvane::ProtocolPacket packet;
        std::lock_guard lock(owner.mutex);
        EXPECT_TRUE(packet.ParseFromString(owner.messages.at(index)));
        return packet;
    };
    auto statusesOf = [](const Sorvane::ProtocolPacket& packet) {
        std::vector<uint32_t> statuses;
        for (const Sorvane::SensorConfig& sensor : packet.status_message().sensor_config()) {
            statuses.push_back(sensor.status_val());
        }
        return statuses;
    };
    struct Case {
        const char* name;
        Sorvane::CmdGen::Command command;
        // A refused command is still answered with RESP_COMPLETE; the refusal shows here as a
        // nonzero status.
        uint32_t responseStatus;
        std::vector<std::vector<uint32_t>> walk;  // the sensor statuses of each status packet
    };
    const std::vector<uint32_t> sensors = {0x000000, 0x000001, 0x000002, 0x000003};
    // The cases share one connection and the sensors' state, so their order matters. The first
    // leaves {5, 6, 5, 6}; the second therefore moves just the two sensors at 5. The restart takes
    // sensor 1 from its failure through 2 to 3. The stop names one sensor that does not exist,
    // 0x000042, and its status packet lists just the other.
    const std::vector<Case> cases = {
        {"initialise", Sorvane::CmdGen::GenInitializeSensors(sensors), 0, {{4, 4, 4, 4}, {5, 6, 5, 6}}},
        {"initialise again: the ready ones only", Sorvane::CmdGen::GenInitializeSensors(sensors), 0, {{4, 4}, {5, 5}}},
        {"restart", Sorvane::CmdGen::GenRestartSensors({0x000001}), 0, {{2}, {3}}},
        {"stop", Sorvane::CmdGen::GenStopSensors({0x000002, 0x000042}), 0, {{1}}},
        {"rate out of range", Sorvane::CmdGen::GenStreamCtrlRateCommand(26, 9000), 1, {}},
        {"reboot", Sorvane::CmdGen::GenRebootCommand(false), 0, {}},
    };
    for (const Case& command : cases) {
        SCOPED_TRACE(command.name);
        // The response is expected at this index and the status packets of the walk right after
        // it. With 1 message before and 2 steps, the first case waits for 4 in all.
        const size_t before = owner.MessageCount();
        // The generator chooses the sequence number, so the command is parsed back to learn which
        // one the response must carry.
        Sorvane::ProtocolPacket sent;
        ASSERT_TRUE(sent.ParseFromString(*command.command));
        connection->QueueCmd(command.command);
        ASSERT_TRUE(owner.WaitUntil([&] { return owner.messages.size() == before + 1 + command.walk.size(); }));
        const Sorvane::ProtocolPacket response = parsed(before);
        EXPECT_EQ(response.cmd_response().seq_num(), sent.cmd_message().seq_num());
        EXPECT_EQ(response.cmd_response().resp(), Sorvane::CmdResponse::RESP_COMPLETE);
        EXPECT_EQ(response.cmd_response().status(), command.responseStatus);
        for (size_t step = 0; step < command.walk.size(); ++step) {
            EXPECT_EQ(statusesOf(parsed(before + 1 + step)), command.walk[step]) << "step " << step;
        }
    }
    // Error reports name the sensor and its code.
    const Sorvane::ProtocolPacket failed = parsed(3);
    // Message 3 is the second step of the first case, after the report, the response and the first
    // step. Two of its sensors have status 6, and the first of them is sensor 1.
    ASSERT_EQ(failed.status_message().error_message_size(), 2);
    EXPECT_EQ(failed.status_message().error_message(0).component(), 0x000001u);
    EXPECT_EQ(failed.status_message().error_message(0).error_code(),
              SorvaneSim::SimulatedChassisBehaviour::kSensorErrorCode);
}

TEST(SyntheticSignal, IsAPureFunctionOfStreamAndTimestamp)
{
    const SorvaneSim::SyntheticSignal noisy(true, 7);
    const SorvaneSim::SyntheticSignal sameSeed(true, 7);
    const SorvaneSim::SyntheticSignal otherSeed(true, 8);
    const SorvaneSim::SyntheticSignal quiet(false);
    const uint32_t bz = 0x00051A01;  // chassis 1, socket 5
    int differentFromOtherSeed = 0;
    int differentFromQuiet = 0;
    // Steps of 125 ticks are 1 ms, so this covers one second in 1000 samples.
    for (uint64_t timestamp = 0; timestamp < 125000; timestamp += 125) {
        EXPECT_EQ(noisy.Value(bz, timestamp), sameSeed.Value(bz, timestamp));
        // Adds 1 for each sample that differs. The thresholds of 900 in 1000 below leave room for
        // samples whose values happen to coincide.
        differentFromOtherSeed += noisy.Value(bz, timestamp) != otherSeed.Value(bz, timestamp);
        differentFromQuiet += noisy.Value(bz, timestamp) != quiet.Value(bz, timestamp);
        // Within 2.1 pT of zero, 2.05 pT from the sinusoids and a few fT of noise.
        EXPECT_LT(std::abs(noisy.Value(bz, timestamp) * SorvaneSim::SyntheticSignal::Calibration(26)), 2.2e-12);
    }
    EXPECT_GT(differentFromOtherSeed, 900);
    EXPECT_GT(differentFromQuiet, 900);
    // Each axis and sensor has its own phase.
    EXPECT_NE(quiet.Value(0x00051A01, 1000), quiet.Value(0x00061A01, 1000));
    // Differs in the type byte, 0x1A against 0x1B, where the line above differs in the socket
    // byte.
    EXPECT_NE(quiet.Value(0x00051A01, 1000), quiet.Value(0x00051B01, 1000));

    // Pulses: analog input socket 2 at 3 V for the first 10 ms of each second; digital bit b in
    // [100 b, 100 b + 10) ms.
    const struct {
        uint32_t streamId;
        uint64_t timestamp;
        // In physical units, that is after calibration. At 125 ticks per millisecond a 10 ms pulse
        // lasts 1250 ticks, so 1249 is the last tick inside and 1250 the first outside. Digital
        // bit b counts 2^b: tick 12500 is 100 ms, bit 1, value 2; tick 37500 is 300 ms, bit 3,
        // value 8, and the same again one second later.
        double expected;
    } pulses[] = {
        {0x00028600, 0, 3.0},          {0x00028600, 1249, 3.0},      {0x00028600, 1250, 0.0},
        {0x00028600, 125000 + 5, 3.0}, {0x00008500, 0, 1.0},         {0x00008500, 12500, 2.0},
        {0x00008500, 12500 + 1250, 0}, {0x00008500, 3 * 12500, 8.0}, {0x00008500, 125000 + 37500, 8.0},
    };
    for (const auto& pulse : pulses) {
        // The second-lowest byte of the stream ID is the type that selects the calibration: 0x86
        // for the analog input and 0x85 for the digital one.
        const int type = static_cast<int>((pulse.streamId >> 8) & 0xFF);
        // A tolerance instead of equality, since scaling the raw value back can leave a rounding
        // error.
        EXPECT_NEAR(quiet.Value(pulse.streamId, pulse.timestamp) * SorvaneSim::SyntheticSignal::Calibration(type),
                    pulse.expected, 1e-5)
            << std::hex << pulse.streamId << std::dec << " at " << pulse.timestamp;
    }
}

}  // namespace
}  // namespace SorvaneTest
