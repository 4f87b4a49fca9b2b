// The chassis simulator itself: its certificates, the admission of data links, a status packet
// from the protocol, and the program run as a child process (127.0.21.N, one address per case).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "link/link_test_support.h"
#include "sim/chassis_simulator.h"
#include "sim/test_certificates.h"
#include "sorvane-protocol.pb.h"

namespace SorvaneTest {
namespace {

using namespace std::chrono_literals;

// Whether `certPem` chains to `caPem`.
bool Verifies(const std::string& certPem, const std::string& caPem)
{
    BIO* certBio = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
    BIO* caBio = BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size()));
    X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    X509* ca = PEM_read_bio_X509(caBio, nullptr, nullptr, nullptr);
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, ca);
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    X509_STORE_CTX_init(context, store, cert, nullptr);
    const bool ok = X509_verify_cert(context) == 1;
    X509_STORE_CTX_free(context);
    X509_STORE_free(store);
    X509_free(ca);
    X509_free(cert);
    BIO_free(caBio);
    BIO_free(certBio);
    return ok;
}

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
    peer.sin_port = htons(7766);
    inet_pton(AF_INET, config.address.c_str(), &peer.sin_addr);
    ASSERT_EQ(connect(socketFd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)), 0);
    ASSERT_EQ(send(socketFd, "abcd", 4, MSG_NOSIGNAL), 4);
    timeval timeout{5, 0};
    setsockopt(socketFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    char byte = 0;
    EXPECT_EQ(recv(socketFd, &byte, 1, 0), 0);  // closed without a word
    close(socketFd);
    const SorvaneSim::SimulatorObservations seen = chassis.Observations();
    ASSERT_EQ(seen.dataPreambles.size(), 1u);
    EXPECT_EQ(seen.dataPreambles[0], "abcd");
    EXPECT_EQ(seen.dataLinksOpened, 0);
}

TEST_F(SimulatorTest, SendsProtocolPacketsFramedOnTheStatusLink)
{
    SorvaneSim::SimulatorConfig config;
    config.streamData = false;
    config.address = Address(2);
    const SorvaneSim::TestCertificates& certificates = SorvaneSim::TestCertificates::Shared();
    config.serverCertPem = certificates.serverCertPem;
    config.serverKeyPem = certificates.serverKeyPem;
    simulator = std::make_unique<SorvaneSim::ChassisSimulator>(config);
    ASSERT_TRUE(simulator->Start());
    Sorvane::SetPinnedCaCertificate(certificates.caCertPem);
    host = config.address;
    connection = MakeConnection();
    ASSERT_TRUE(connection->Start());
    ASSERT_TRUE(WaitForSimulator([](const auto& seen) { return seen.dataLinksOpened == 1; }));

    Sorvane::ProtocolPacket packet;
    packet.mutable_cmd_response()->set_seq_num(0xFFFFFFFFu);
    packet.mutable_cmd_response()->set_resp(Sorvane::CmdResponse::RESP_COMPLETE);
    simulator->SendPacket(packet);
    ASSERT_TRUE(owner.WaitUntil([&] { return owner.messages.size() == 1; }));
    Sorvane::ProtocolPacket received;
    ASSERT_TRUE(received.ParseFromString(owner.messages[0]));
    EXPECT_EQ(received.cmd_response().seq_num(), 0xFFFFFFFFu);
    EXPECT_EQ(received.cmd_response().resp(), Sorvane::CmdResponse::RESP_COMPLETE);
}

// The program, run as a child: it writes its CA for the client, streams until SIGTERM, and closes
// its links on the way out.
TEST_F(SimulatorTest, ProgramStreamsToTheLibraryAndEndsOnSigterm)
{
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("sorvane-sim-" + std::to_string(getpid()));
    std::filesystem::create_directories(directory);
    int output[2];
    ASSERT_EQ(pipe(output), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(output[1], STDOUT_FILENO);
        close(output[0]);
        execl(SORVANE_CHASSIS_SIM_PROGRAM, "sorvane-chassis-sim", "--certs", directory.c_str(),
              "--address", "127.0.21.3", "--rate", "500", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(output[1]);
    FILE* childOutput = fdopen(output[0], "r");
    char line[512] = {};
    ASSERT_NE(fgets(line, sizeof(line), childOutput), nullptr);  // ready once it printed
    EXPECT_NE(std::string(line).find("status port 7755"), std::string::npos) << line;

    std::ifstream caFile(directory / "ca.pem");
    std::stringstream ca;
    ca << caFile.rdbuf();
    Sorvane::SetPinnedCaCertificate(ca.str());
    host = "127.0.21.3";
    connection = std::make_unique<Sorvane::ChassisConnection>(host, 7755, true, &owner);
    ASSERT_TRUE(connection->Start());
    ASSERT_TRUE(owner.WaitUntil([&] { return owner.packets.size() >= 10; }));
    {
        std::lock_guard lock(owner.mutex);
        const auto* first = reinterpret_cast<const Sorvane::chassisHeader*>(owner.packets[0].data());
        const auto* second = reinterpret_cast<const Sorvane::chassisHeader*>(owner.packets[1].data());
        EXPECT_EQ(Sorvane::ChassisHeaderTimestamp(*second) - Sorvane::ChassisHeaderTimestamp(*first), 250u);
    }

    kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(owner.WaitUntil([&] { return !owner.reasons.empty(); }));
    EXPECT_EQ(owner.Reasons(), std::vector{Sorvane::ChassisDisconnectReason::Normal});
    fclose(childOutput);
    std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace SorvaneTest
