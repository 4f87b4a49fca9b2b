// Updates, parameter files and diagnostics end to end: the library against the simulated chassis
// over TLS, which answers with progress and completion responses, and, for the file transfers, a
// real OpenSSH server that serves the chassis' upload directory (common/ssh_chassis_server.h).
// The updates need no SSH server and run on 127.0.41.N; the rest runs as root inside the SSH
// server's private namespaces on 127.0.0.1.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <QProcess>

#include "common/log_capture.h"
#include "common/ssh_chassis_server.h"
#include "common/temp_home.h"
#include "sim/chassis_simulator.h"
#include "sim/simulated_chassis_behaviour.h"
#include "sim/test_certificates.h"
#include "sorvane/core/sorvane_mgr.h"
#include "sorvane/link/sftp_client_config.h"
#include "sorvane/link/tls_trust.h"
#include "sorvane/proto/sorvane-protocol.pb.h"

namespace SorvaneTest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SorvaneSim::SimulatedChassisBehaviour;

class Application : public Sorvane::CallbackHandler {
public:
    void callbackUpgradeComplete(bool success) override { Add(success ? "upgrade true" : "upgrade false"); }
    void callbackPendingUpdateCommit() override { Add("pending commit"); }
    void callbackUpdateCommitComplete(bool success) override { Add(success ? "commit true" : "commit false"); }
    void callbackDiagnosticsComplete(std::string archive) override { Add("diagnostics " + archive); }

    // Waits until `count` events arrived and returns them all.
    std::vector<std::string> WaitForEvents(size_t count, std::chrono::milliseconds timeout = 30s)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, timeout, [&] { return m_events.size() >= count; });
        return m_events;
    }

private:
    void Add(std::string event)
    {
        {
            std::lock_guard lock(m_mutex);
            m_events.push_back(std::move(event));
        }
        m_changed.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_events;
};

// A simulated chassis and a connected system object.
class ServiceChassis {
public:
    ServiceChassis(const std::string& address, const std::string& uploadDir,
                   std::vector<SimulatedChassisBehaviour::DiagnosticsFile> diagnosticsFiles = {})
    {
        const SorvaneSim::TestCertificates& certificates = SorvaneSim::TestCertificates::Shared();
        Sorvane::SetPinnedCaCertificate(certificates.caCertPem);
        SorvaneSim::SimulatorConfig config;
        config.address = address;
        config.serverCertPem = certificates.serverCertPem;
        config.serverKeyPem = certificates.serverKeyPem;
        config.streamData = false;
        auto behaviour = std::make_unique<SimulatedChassisBehaviour>(SorvaneSim::SimulatedSystem{});
        behaviour->SetUploadDirectory(uploadDir);
        behaviour->SetDiagnosticsFiles(std::move(diagnosticsFiles));
        simulator = std::make_unique<SorvaneSim::ChassisSimulator>(config, std::move(behaviour));
        started = simulator->Start();
        if (!started) return;
        system = manager.GetSystem(address);
        system->RegisterCallbacks(&application);
        connected = system->Connect();
    }
    ~ServiceChassis()
    {
        if (system) system->Disconnect();
        if (simulator) simulator->Stop();
    }

    // The commands the chassis received so far, in order.
    std::vector<Sorvane::CmdPacket> Commands() const
    {
        std::vector<Sorvane::CmdPacket> commands;
        for (const std::string& payload : simulator->Observations().messages) {
            Sorvane::ProtocolPacket packet;
            if (packet.ParseFromString(payload) && packet.has_cmd_message()) commands.push_back(packet.cmd_message());
        }
        return commands;
    }
    // Queues a marker (an update commit) and waits until the chassis received it: every command the
    // library queued before it has arrived by then. The kinds of commands received before it.
    std::vector<Sorvane::CmdPacket::OneofCmdmessageCase> KindsBeforeMarker()
    {
        const size_t before = Commands().size();
        system->PerformUpdateCommit();
        simulator->WaitUntil(
            [&](const SorvaneSim::SimulatorObservations& seen) { return seen.messages.size() > before; }, 10s);
        std::vector<Sorvane::CmdPacket::OneofCmdmessageCase> kinds;
        for (const Sorvane::CmdPacket& command : Commands()) kinds.push_back(command.oneof_cmdmessage_case());
        EXPECT_FALSE(kinds.empty());
        if (!kinds.empty()) {
            EXPECT_EQ(kinds.back(), Sorvane::CmdPacket::kCommitMessage);
            kinds.pop_back();
        }
        return kinds;
    }

    TempHome home;
    Sorvane::SorvaneMgr manager;
    Application application;
    std::unique_ptr<SorvaneSim::ChassisSimulator> simulator;
    std::shared_ptr<Sorvane::SorvaneSystem> system;
    bool started = false;
    bool connected = false;
};

// The member names `tar -tzvf` lists, each prefixed by its type letter ("-", "d", "l").
std::set<std::string> ArchiveMembers(const std::string& archive)
{
    QProcess tar;
    tar.start("tar", {"-tzvf", QString::fromStdString(archive)});
    EXPECT_TRUE(tar.waitForFinished(30000));
    EXPECT_EQ(tar.exitCode(), 0);
    std::set<std::string> members;
    std::istringstream lines(tar.readAllStandardOutput().toStdString());
    for (std::string line; std::getline(lines, line);) {
        // "drwx------ root/root 0 2024-01-31 10:15 ./logs/" or "lrwx... ./logs/out -> /etc"
        std::istringstream fields(line);
        std::string mode, owner, size, date, time, name;
        fields >> mode >> owner >> size >> date >> time;
        std::getline(fields >> std::ws, name);
        if (const size_t arrow = name.find(" -> "); mode[0] == 'l' && arrow != std::string::npos) {
            name.resize(arrow);
        }
        members.insert(mode.substr(0, 1) + name);
    }
    return members;
}

TEST(ServiceOperations, UpdatesCompleteOnTheResponseThatCompletesThem)
{
    struct Case {
        const char* name;
        std::function<void(Sorvane::SorvaneSystem&)> start;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"software update, then its commit",
         [](Sorvane::SorvaneSystem& system) { system.PerformUpdate("file:///updates/chassis-2.5.0.swu"); },
         {"upgrade true", "pending commit"}},
        {"software update that fails",
         [](Sorvane::SorvaneSystem& system) { system.PerformUpdate(""); },
         {"upgrade false"}},
        {"firmware update of two slots",
         [](Sorvane::SorvaneSystem& system) {
             system.PerformFirmwareUpdate({2, 1});
         },
         {"upgrade true"}},
        {"firmware update of an empty slot",
         [](Sorvane::SorvaneSystem& system) {
             system.PerformFirmwareUpdate({1, 15});
         },
         {"upgrade false"}},
    };
    int index = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceChassis chassis("127.0.41." + std::to_string(index++), "");
        ASSERT_TRUE(chassis.started && chassis.connected);
        c.start(*chassis.system);
        // The chassis answers each with two progress responses before the completion; a library
        // that completed on a progress response would report success for the failing ones.
        EXPECT_EQ(chassis.application.WaitForEvents(c.events.size()), c.events);
        if (c.events.back() == "pending commit") {
            chassis.system->PerformUpdateCommit();
            std::vector<std::string> expected = c.events;
            expected.push_back("commit true");
            EXPECT_EQ(chassis.application.WaitForEvents(expected.size()), expected);
        }
        for (const Sorvane::CmdPacket& command : chassis.Commands()) {
            if (command.has_firmware_update_message()) {
                const auto& slots = command.firmware_update_message().slot_num();
                EXPECT_TRUE(std::is_sorted(slots.begin(), slots.end()));
            }
        }
    }
}

TEST(ServiceOperations, ParameterFileIsUploadedBeforeItsInstallCommand)
{
    SshChassisServer::RunInSshNamespace([](SshChassisServer& server) {
        Sorvane::SetSftpClientConfig(server.ClientConfig());
        ServiceChassis chassis(SshChassisServer::kHost, server.UploadDir());
        ASSERT_TRUE(chassis.started && chassis.connected);
        const std::string parameters = server.WorkDir() + "/sensor-gains.par";
        WriteFileBytes(parameters, "gain 1.25\n");
        chassis.system->InstallParameters(parameters);
        EXPECT_EQ(ReadFileBytes(server.UploadDir() + "/sensor-gains.par"), "gain 1.25\n");
        chassis.KindsBeforeMarker();
        bool installed = false;
        for (const Sorvane::CmdPacket& command : chassis.Commands()) {
            if (command.has_install_parameter_file_message()) {
                EXPECT_EQ(command.install_parameter_file_message().filename(), "sensor-gains.par");
                installed = true;
            }
        }
        EXPECT_TRUE(installed);

        // A directory is no parameter file: no SSH connection, no command.
        LogCapture capture;
        chassis.system->InstallParameters(server.WorkDir());
        const auto kinds = chassis.KindsBeforeMarker();
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Sorvane::CmdPacket::kInstallParameterFileMessage), 1);
        for (const std::string& text : capture.Texts(spdlog::level::trace)) {
            EXPECT_EQ(text.find("Connecting SFTP"), std::string::npos);
        }
    });
}

TEST(ServiceOperations, DiagnosticsArchiveHoldsChassisFilesAndExtras)
{
    SshChassisServer::RunInSshNamespace([](SshChassisServer& server) {
        Sorvane::SetSftpClientConfig(server.ClientConfig());
        const std::string work = server.WorkDir();
        // The private temporary directory goes where the test can see that it is removed.
        fs::create_directories(work + "/tmp");
        setenv("TMPDIR", (work + "/tmp").c_str(), 1);
        fs::create_directories(work + "/out dir; 'quoted'");
        fs::create_directories(work + "/logs/sub");
        WriteFileBytes(work + "/logs/sub/a.txt", "a");
        fs::create_symlink("/etc", work + "/logs/etc-link");
        WriteFileBytes(work + "/extra.txt", "extra");
        const std::string chassisLog = std::string(70000, 'x') + "end";

        ServiceChassis chassis(SshChassisServer::kHost, server.UploadDir(),
                               {{"diag-ABC-DEF-ghi.log", chassisLog}, {"journal.txt", "journal"}});
        ASSERT_TRUE(chassis.started && chassis.connected);
        chassis.system->CollectDiagnostics(work + "/out dir; 'quoted'",
                                           {work + "/extra.txt", work + "/logs/", work + "/missing.txt"});
        const auto events = chassis.application.WaitForEvents(1);
        ASSERT_EQ(events.size(), 1u);
        const std::string archive = events[0].substr(std::string("diagnostics ").size());
        ASSERT_FALSE(archive.empty()) << events[0];
        EXPECT_EQ(fs::path(archive).parent_path(), fs::path(work + "/out dir; 'quoted'"));
        EXPECT_TRUE(std::regex_match(fs::path(archive).filename().string(),
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d-ABC-DEF-diagnostics\.tar\.gz)")))
            << archive;

        std::set<std::string> members = ArchiveMembers(archive);
        members.erase("-./system_config.txt");  // the system report, where this build writes one
        const std::set<std::string> expected = {
            "d./",          "-./diag-ABC-DEF-ghi.log", "-./journal.txt",   "-./extra.txt", "d./logs/",
            "d./logs/sub/", "-./logs/sub/a.txt",       "l./logs/etc-link",
        };
        EXPECT_EQ(members, expected);
        const std::string unpacked = work + "/unpacked";
        fs::create_directories(unpacked);
        QProcess tar;
        tar.start("tar", {"-xzf", QString::fromStdString(archive), "-C", QString::fromStdString(unpacked)});
        ASSERT_TRUE(tar.waitForFinished(30000));
        EXPECT_EQ(ReadFileBytes(unpacked + "/diag-ABC-DEF-ghi.log"), chassisLog);

        // Fetched and packed: the chassis was told to delete its files, and the temporary
        // directory is gone.
        const auto kinds = chassis.KindsBeforeMarker();
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Sorvane::CmdPacket::kRemoveUploadFilesMessage), 1);
        EXPECT_TRUE(fs::is_empty(server.UploadDir()));
        EXPECT_TRUE(fs::is_empty(work + "/tmp"));
    });
}

TEST(ServiceOperations, DiagnosticsRefuseNamesOutsideTheUploadDirectory)
{
    SshChassisServer::RunInSshNamespace([](SshChassisServer& server) {
        Sorvane::SetSftpClientConfig(server.ClientConfig());
        WriteFileBytes(server.RootDir() + "/secret.txt", "secret");  // what "/upload/../secret.txt" names
        fs::create_directories(server.WorkDir() + "/out");
        ServiceChassis chassis(SshChassisServer::kHost, server.UploadDir(),
                               {{"../secret.txt", ""}, {"ok-A B-C-.log", "ok"}, {"", ""}, {"..", ""}});
        ASSERT_TRUE(chassis.started && chassis.connected);
        LogCapture capture;
        chassis.system->CollectDiagnostics(server.WorkDir() + "/out", {});
        const auto events = chassis.application.WaitForEvents(1);
        ASSERT_EQ(events.size(), 1u);
        const std::string archive = events[0].substr(std::string("diagnostics ").size());
        ASSERT_FALSE(archive.empty());
        // The only tag offered holds a blank: the archive has none.
        EXPECT_TRUE(std::regex_match(fs::path(archive).filename().string(),
                                     std::regex(R"(.*T\d\d-\d\d-\d\d--diagnostics\.tar\.gz)")))
            << archive;
        std::set<std::string> members = ArchiveMembers(archive);
        members.erase("-./system_config.txt");
        EXPECT_EQ(members, (std::set<std::string>{"d./", "-./ok-A B-C-.log"}));
        int refused = 0;
        for (const std::string& text : capture.Texts(spdlog::level::err)) {
            refused += text.rfind("Refused diagnostics file name", 0) == 0;
        }
        EXPECT_EQ(refused, 3);
        // Not every file could be fetched: the chassis keeps them all.
        const auto kinds = chassis.KindsBeforeMarker();
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Sorvane::CmdPacket::kRemoveUploadFilesMessage), 0);
        EXPECT_TRUE(fs::exists(server.UploadDir() + "/ok-A B-C-.log"));
    });
}

TEST(ServiceOperations, FailingArchiverLeavesTheChassisFilesInPlace)
{
    SshChassisServer::RunInSshNamespace([](SshChassisServer& server) {
        Sorvane::SetSftpClientConfig(server.ClientConfig());
        // An output directory tar cannot write into, even as root.
        const std::string out = server.WorkDir() + "/read-only";
        fs::create_directories(out);
        ASSERT_EQ(mount(out.c_str(), out.c_str(), nullptr, MS_BIND, nullptr), 0);
        ASSERT_EQ(mount(nullptr, out.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
        ServiceChassis chassis(SshChassisServer::kHost, server.UploadDir(), {{"diag-1-2-3.log", "log"}});
        ASSERT_TRUE(chassis.started && chassis.connected);
        LogCapture capture;
        chassis.system->CollectDiagnostics(out, {});
        EXPECT_EQ(chassis.application.WaitForEvents(1), (std::vector<std::string>{"diagnostics "}));
        bool reported = false;
        for (const std::string& text : capture.Texts(spdlog::level::err)) {
            reported = reported || text.rfind("Failed to write the diagnostics archive", 0) == 0;
        }
        EXPECT_TRUE(reported);
        const auto kinds = chassis.KindsBeforeMarker();
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Sorvane::CmdPacket::kRemoveUploadFilesMessage), 0);
        EXPECT_EQ(ReadFileBytes(server.UploadDir() + "/diag-1-2-3.log"), "log");
        EXPECT_TRUE(fs::is_empty(out));
    });
}

TEST(ServiceOperations, SilentSshServerHoldsTheConnectionThreadOnlyForTheSilenceLimit)
{
    SshChassisServer::RunInSshNamespace([](SshChassisServer& server) {
        Sorvane::SetSftpClientConfig(server.ClientConfig(1000));
        fs::create_directories(server.WorkDir() + "/out");
        ServiceChassis chassis(SshChassisServer::kHost, server.UploadDir(), {{"diag-1-2-3.log", "log"}});
        ASSERT_TRUE(chassis.started && chassis.connected);
        // Stopped, the listener leaves the connection that the kernel accepts for it unanswered.
        server.SignalListener(SIGSTOP);
        const auto start = std::chrono::steady_clock::now();
        chassis.system->CollectDiagnostics(server.WorkDir() + "/out", {});
        EXPECT_EQ(chassis.application.WaitForEvents(1), (std::vector<std::string>{"diagnostics "}));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
        // The connection thread serves the link again; the chassis keeps its files.
        const auto kinds = chassis.KindsBeforeMarker();
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Sorvane::CmdPacket::kRemoveUploadFilesMessage), 0);
        EXPECT_EQ(ReadFileBytes(server.UploadDir() + "/diag-1-2-3.log"), "log");
    });
}

}  // namespace
}  // namespace SorvaneTest
