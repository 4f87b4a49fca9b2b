// Disconnect must end a running HPI fit rather than wait for it: the fit runs on the connection
// thread, so joining that thread first would wait as long as the script runs.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/system_test_access.h"
#include "common/temp_home.h"
#include "sim/chassis_simulator.h"
#include "sim/test_certificates.h"
#include "sorvane/core/sorvane_mgr.h"
#include "sorvane/core/sorvane_system_impl.h"
#include "sorvane/link/tls_trust.h"
#include "sorvane/proto/sorvane-protocol.pb.h"

namespace Sorvane::SorvanePathsForTests {
void SetInstallRoot(const std::string& root);
}

namespace Sorvane {
namespace {

using namespace std::chrono_literals;
using Access = SorvaneSystemImplTestAccess;

std::string CompleteResponse(uint32_t seq)
{
    ProtocolPacket packet;
    CmdResponse* response = packet.mutable_cmd_response();
    response->set_seq_num(seq);
    response->set_resp(CmdResponse::RESP_COMPLETE);
    return packet.SerializeAsString();
}

TEST(HpiFit, DisconnectEndsAHangingFitPromptly)
{
    SorvaneTest::TempHome home;
    // A stand-in for the virtual-environment wrapper that never finishes.
    const auto wrapper = home.Path() / "usr/bin/sorvane_run_in_venv.sh";
    std::filesystem::create_directories(wrapper.parent_path());
    std::ofstream(wrapper) << "#!/bin/sh\nexec sleep 60\n";
    chmod(wrapper.c_str(), 0755);
    SorvanePathsForTests::SetInstallRoot(home.Path().string());

    const auto& certificates = SorvaneSim::TestCertificates::Shared();
    ASSERT_FALSE(certificates.caCertPem.empty());
    SetPinnedCaCertificate(certificates.caCertPem);
    SorvaneSim::SimulatorConfig config;
    config.address = "127.0.30.40";
    config.serverCertPem = certificates.serverCertPem;
    config.serverKeyPem = certificates.serverKeyPem;
    config.streamData = false;
    SorvaneSim::ChassisSimulator simulator(config);
    ASSERT_TRUE(simulator.Start());

    auto system = std::make_shared<SorvaneSystemImpl>(config.address);
    RecordingHandler handler;
    system->RegisterCallbacks(&handler);
    ASSERT_TRUE(system->Connect());
    ASSERT_TRUE(
        simulator.WaitUntil([](const SorvaneSim::SimulatorObservations& seen) { return seen.dataLinksOpened >= 1; }));

    // The analog sequence of an HPI scan completes: the fit starts on the connection thread.
    Access::PendHpiSequence(*system, 77);
    simulator.SendStatusPayload(CompleteResponse(77));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (Access::FitProcess(*system) == -1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(Access::FitProcess(*system), -1) << "the fit never started";

    const auto start = std::chrono::steady_clock::now();
    system->Disconnect();
    // Far below the script's 60 s: a guard against waiting for the script, not a timing test.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(Access::FitProcess(*system), -1);
    const auto events = handler.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].rfind("hpi  false", 0), 0u) << events[0];
    EXPECT_EQ(events[1], "disconnected 0");
    SorvanePathsForTests::SetInstallRoot("");
}

}  // namespace
}  // namespace Sorvane
