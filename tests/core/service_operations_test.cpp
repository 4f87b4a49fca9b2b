// Updates, parameter files and diagnostics end to end: the library against the simulated chassis
// over TLS, which answers with progress and completion responses, and, for the file transfers, a
// real OpenSSH server that serves the chassis' upload directory (common/ssh_chassis_server.h).
// The updates need no SSH server and run on 127.0.41.N; the rest runs as root inside the SSH
// server's private namespaces on 127.0.0.1.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "common/ssh_chassis_server.h"
#include "common/temp_home.h"
#include "sim/chassis_simulator.h"
#include "sim/simulated_chassis_behaviour.h"
#include "sim/test_certificates.h"
#include "sorvane/core/sorvane_mgr.h"
#include "sorvane/core/sorvane_system_impl.h"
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
    void callbackDiagnosticsComplete(std::string archive) override
    {
        Add("diagnostics " + archive);
        if (onDiagnostics) onDiagnostics();
    }
    void callbackChassisDisconnected(Sorvane::ChassisDisconnectReason /*reason*/) override
    {
        connectionThread = static_cast<pid_t>(syscall(SYS_gettid));
        held.reset();
    }
    void callbackDataReady(const Sorvane::SampleBlock& /*block*/) override
    {
        {
            std::lock_guard lock(m_mutex);
            ++m_blocks;
        }
        m_changed.notify_all();
    }

    // Waits until `count` events arrived and returns them all.
    std::vector<std::string> WaitForEvents(size_t count, std::chrono::milliseconds timeout = 30s)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, timeout, [&] { return m_events.size() >= count; });
        return m_events;
    }
    std::vector<std::string> Events()
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    // Waits until `count` more blocks than now have arrived; false after `timeout`.
    bool WaitForMoreBlocks(int count, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        const int target = m_blocks + count;
        return m_changed.wait_for(lock, timeout, [&] { return m_blocks >= target; });
    }

    // Let go of in callbackChassisDisconnected, on the connection thread, which is recorded.
    std::shared_ptr<Sorvane::SorvaneSystem> held;
    std::atomic<pid_t> connectionThread{0};
    std::function<void()> onDiagnostics;  // set before the first collection; after each report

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
    int m_blocks = 0;
};

// A simulated chassis and a connected system object.
class ServiceChassis {
public:
    ServiceChassis(const std::string& address, const std::string& uploadDir,
                   std::vector<SimulatedChassisBehaviour::DiagnosticsFile> diagnosticsFiles = {},
                   bool streamData = false)
    {
        const SorvaneSim::TestCertificates& certificates = SorvaneSim::TestCertificates::Shared();
        Sorvane::SetPinnedCaCertificate(certificates.caCertPem);
        SorvaneSim::SimulatorConfig config;
        config.address = address;
        config.serverCertPem = certificates.serverCertPem;
        config.serverKeyPem = certificates.serverKeyPem;
        config.streamData = streamData;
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
        // A command queued before the marker may still be on its way: the wait is for the marker.
        simulator->WaitUntil(
            [&](const SorvaneSim::SimulatorObservations& seen) {
                for (size_t n = before; n < seen.messages.size(); ++n) {
                    Sorvane::ProtocolPacket packet;
                    if (packet.ParseFromString(seen.messages[n]) && packet.has_cmd_message() &&
                        packet.cmd_message().has_commit_message()) {
                        return true;
                    }
                }
                return false;
            },
            10s);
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
    std::string listing;
    EXPECT_EQ(RunProgram({"tar", "-tzvf", archive}, listing), 0) << listing;
    std::set<std::string> members;
    std::istringstream lines(listing);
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

// The install command goes only after a whole upload: the chassis finds the file complete when
// the command arrives, and a failed upload sends no command at all.
TEST(ServiceOperations, InstallCommandFollowsOnlyAWholeUpload)
{
    SshChassisServer::RunInSshNamespace([](SshChassisServer& server) {
        Sorvane::SetSftpClientConfig(server.ClientConfig());
        ServiceChassis chassis(SshChassisServer::kHost, server.UploadDir());
        ASSERT_TRUE(chassis.started && chassis.connected);
        const std::string parameters = server.WorkDir() + "/large.par";
        const size_t size = 32 << 20;
        WriteFileBytes(parameters, std::string(size, 'p'));
        // Watches the chassis: how much of the file it holds when the command arrives.
        std::atomic<bool> done{false};
        std::atomic<int64_t> sizeAtCommand{-1};
        std::thread watcher([&] {
            // One more look once `done` is set: the command has arrived by then.
            for (bool last = false; !last; std::this_thread::sleep_for(1ms)) {
                last = done;
                for (const Sorvane::CmdPacket& command : chassis.Commands()) {
                    if (!command.has_install_parameter_file_message()) continue;
                    std::error_code error;
                    const auto onChassis = fs::file_size(server.UploadDir() + "/large.par", error);
                    sizeAtCommand = error ? 0 : static_cast<int64_t>(onChassis);
                    return;
                }
            }
        });
        chassis.system->InstallParameters(parameters);
        chassis.KindsBeforeMarker();
        done = true;
        watcher.join();
        EXPECT_EQ(sizeAtCommand, static_cast<int64_t>(size));

        // The chassis refuses the upload: no command.
        ASSERT_EQ(chmod(server.UploadDir().c_str(), 0555), 0);
        WriteFileBytes(server.WorkDir() + "/refused.par", "gain 2\n");
        chassis.system->InstallParameters(server.WorkDir() + "/refused.par");
        const auto kinds = chassis.KindsBeforeMarker();
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Sorvane::CmdPacket::kInstallParameterFileMessage), 1);
        ASSERT_EQ(chmod(server.UploadDir().c_str(), 0755), 0);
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
        std::string tarOutput;
        ASSERT_EQ(RunProgram({"tar", "-xzf", archive, "-C", unpacked}, tarOutput), 0) << tarOutput;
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

// The archive a collection reported, after waiting for it; empty when none came.
std::string CollectedArchive(ServiceChassis& chassis, size_t event = 1)
{
    const auto events = chassis.application.WaitForEvents(event, 60s);
    EXPECT_EQ(events.size(), event);
    if (events.size() < event) return {};
    return events[event - 1].substr(std::string("diagnostics ").size());
}

size_t RemoveCommands(ServiceChassis& chassis)
{
    const auto kinds = chassis.KindsBeforeMarker();
    return std::count(kinds.begin(), kinds.end(), Sorvane::CmdPacket::kRemoveUploadFilesMessage);
}

// True once some bytes of the chassis file `name` have arrived in the collection's temporary
// directory below `tempDir`.
bool DownloadUnderWay(const std::string& tempDir, const std::string& name)
{
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(tempDir, error)) {
        if (entry.path().filename() == name && fs::file_size(entry.path(), error) > 0) return true;
    }
    return false;
}

// Waits up to 60 s for `underWay`.
bool WaitFor(const std::function<bool()>& underWay)
{
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!underWay() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    return underWay();
}

size_t CountStartingWith(const std::vector<std::string>& texts, const std::string& prefix)
{
    return std::count_if(texts.begin(), texts.end(),
                         [&](const std::string& text) { return text.rfind(prefix, 0) == 0; });
}

TEST(ServiceOperations, ArchiveTagIsTakenFromTheLastNameWithThreeDashes)
{
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::string tag;
    };
    const Case cases[] = {
        {"the example", {"diag-ABC-DEF-ghi.log", "journal.txt"}, "ABC-DEF"},
        {"no name with three dashes", {"journal.txt", "a-b-c.log"}, ""},
        {"four dashes", {"a-b-c-d-e"}, "b-c"},
        {"the last tag counts", {"x-FIRST-1-.log", "journal.txt", "y-LAST-2-.log"}, "LAST-2"},
        {"empty parts", {"---"}, "-"},
        {"no files", {}, ""},
        {"the last tag is unfit for a file name", {"a-GOOD-1-.log", "a-B D-1-.log"}, ""},
        {"control characters", {"a-\x1b[2J-x-.log"}, ""},
        {"a long legal name is cut",
         {"a-" + std::string(120, 'T') + "-" + std::string(120, 'U') + "-.log"},
         std::string(64, 'T')},
        {"a name that is no plain file name gives no tag", {"a-OK-1-.log", "../b-BAD-2-.log"}, "OK-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Sorvane::SorvaneSystemImpl::DiagnosticsArchiveTag(c.files), c.tag);
    }
}

// A chassis that sends without end, or fills the disk, costs the collection that file only: the
// archive holds everything else, never a part of a file, and the chassis keeps its files.
TEST(ServiceOperations, EndlessChassisFileIsLeftOutAtItsLimits)
{
    SshChassisServer::RunInSshNamespace([](SshChassisServer& server) {
        const std::string work = server.WorkDir();
        // The temporary directory on a small file system of its own.
        fs::create_directories(work + "/tmp");
        ASSERT_EQ(mount("tmpfs", (work + "/tmp").c_str(), "tmpfs", 0, "size=32m"), 0);
        setenv("TMPDIR", (work + "/tmp").c_str(), 1);
        fs::create_directories(work + "/out");
        // Each limit lies below what the file system holds, and its own record shows that it,
        // not a full disk, ended the download.
        struct Case {
            const char* name;
            uint64_t maxFileBytes;
            uint64_t maxCollectionBytes;
            uint64_t minFreeBytes;
            std::string record;
        };
        const std::string endless = "Download of /upload/diag-A-B-endless.log stopped";
        const Case cases[] = {
            {"file limit", 2 << 20, UINT64_MAX, 0, endless + ": the file is longer than the limit of 2097152 bytes"},
            // What is left of the collection's bytes after journal.txt (7 bytes) came first.
            {"collection limit", UINT64_MAX, (2 << 20) + 100, 0,
             endless + ": the file is longer than the limit of 2097245 bytes"},
            {"free-space floor", UINT64_MAX, UINT64_MAX, 24 << 20, endless + " after "},
        };
        ASSERT_EQ(mknod((server.UploadDir() + "/diag-A-B-endless.log").c_str(), S_IFCHR | 0666, makedev(1, 5)), 0);
        ServiceChassis chassis(SshChassisServer::kHost, server.UploadDir(),
                               {{"journal.txt", "journal"}, {"diag-A-B-endless.log", ""}, {"last.txt", "last"}});
        ASSERT_TRUE(chassis.started && chassis.connected);
        size_t collections = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Sorvane::SftpClientConfig config = server.ClientConfig();
            config.sftpMaxFileBytes = c.maxFileBytes;
            config.sftpMaxCollectionBytes = c.maxCollectionBytes;
            config.sftpMinFreeBytes = c.minFreeBytes;
            ASSERT_TRUE(Sorvane::SetSftpClientConfig(config));
            LogCapture capture;
            chassis.system->CollectDiagnostics(work + "/out", {});
            const std::string archive = CollectedArchive(chassis, ++collections);
            ASSERT_FALSE(archive.empty());
            EXPECT_EQ(CountStartingWith(capture.Texts(spdlog::level::err), c.record), 1u) << capture.Text();
            std::set<std::string> members = ArchiveMembers(archive);
            EXPECT_EQ(members, (std::set<std::string>{"d./", "-./journal.txt", "-./system_config.txt", "-./last.txt"}));
            EXPECT_EQ(RemoveCommands(chassis), 0u);
            EXPECT_TRUE(fs::exists(server.UploadDir() + "/journal.txt"));
            EXPECT_TRUE(fs::is_empty(work + "/tmp"));
        }
    });
}

// Disconnect ends a collection at once, whether it waits on a chassis that trickles a file
// without end (3 KiB/s, never silent) or on an archiver that does not end.
TEST(ServiceOperations, DisconnectEndsACollectionUnderWay)
{
    SshChassisServer::RunInSshNamespace([](SshChassisServer& server) {
        const std::string work = server.WorkDir();
        fs::create_directories(work + "/out");
        // An archiver that never ends, found first on the search path.
        fs::create_directories(work + "/bin");
        WriteFileBytes(work + "/bin/tar", "#!/bin/sh\ntouch " + work + "/archiver-started\nexec sleep 600\n");
        fs::create_directories(work + "/tmp");
        setenv("TMPDIR", (work + "/tmp").c_str(), 1);
        fs::permissions(work + "/bin/tar", fs::perms::owner_all);
        struct Case {
            const char* name;
            bool trickle;
        };
        const Case cases[] = {{"trickled download", true}, {"hung archiver", false}};
        ASSERT_EQ(mknod((server.UploadDir() + "/trickle").c_str(), S_IFCHR | 0666, makedev(1, 5)), 0);
        const std::string path = std::getenv("PATH");
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Sorvane::SetSftpClientConfig(server.ClientConfig(60000));
            if (!c.trickle) setenv("PATH", (work + "/bin:" + path).c_str(), 1);
            ServiceChassis chassis(SshChassisServer::kHost, server.UploadDir(),
                                   {{c.trickle ? "trickle" : "journal.txt", c.trickle ? "" : "journal"}});
            ASSERT_TRUE(chassis.started && chassis.connected);
            if (c.trickle) server.ThrottleSends(24000);
            chassis.system->CollectDiagnostics(work + "/out", {});
            // Wait until the collection has got under way: the download has begun, or the
            // archiver runs.
            ASSERT_TRUE(WaitFor([&] {
                return c.trickle ? DownloadUnderWay(work + "/tmp", "trickle") : fs::exists(work + "/archiver-started");
            }));
            const auto start = std::chrono::steady_clock::now();
            chassis.system->Disconnect();
            EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
            EXPECT_TRUE(fs::is_empty(work + "/out"));
            EXPECT_TRUE(fs::exists(server.UploadDir() + (c.trickle ? "/trickle" : "/journal.txt")));
            setenv("PATH", path.c_str(), 1);
            std::system("tc qdisc del dev lo root 2> /dev/null");
        }
    });
}

TEST(ServiceOperations, NoChassisNameReplacesAnotherSource)
{
    SshChassisServer::RunInSshNamespace([](SshChassisServer& server) {
        Sorvane::SetSftpClientConfig(server.ClientConfig());
        const std::string work = server.WorkDir();
        fs::create_directories(work + "/out");
        WriteFileBytes(work + "/journal.txt", "the application's journal");
        ServiceChassis chassis(SshChassisServer::kHost, server.UploadDir(),
                               {{"system_config.txt", "the chassis' own"}, {"journal.txt", "the chassis' journal"}});
        ASSERT_TRUE(chassis.started && chassis.connected);
        chassis.system->CollectDiagnostics(work + "/out", {work + "/journal.txt"});
        const std::string archive = CollectedArchive(chassis);
        ASSERT_FALSE(archive.empty());
        const std::string unpacked = work + "/unpacked";
        fs::create_directories(unpacked);
        std::string tarOutput;
        ASSERT_EQ(RunProgram({"tar", "-xzf", archive, "-C", unpacked}, tarOutput), 0) << tarOutput;
        EXPECT_EQ(ReadFileBytes(unpacked + "/journal.txt"), "the chassis' journal");
        EXPECT_NE(ReadFileBytes(unpacked + "/system_config.txt"), "the chassis' own");
        // The chassis' file that could not go into the archive stays on the chassis, and so do
        // the others.
        EXPECT_EQ(RemoveCommands(chassis), 0u);
        EXPECT_EQ(ReadFileBytes(server.UploadDir() + "/system_config.txt"), "the chassis' own");
    });
}

TEST(ServiceOperations, ExtraDirectoriesThroughLinksAndAroundTheTemporaryDirectory)
{
    SshChassisServer::RunInSshNamespace([](SshChassisServer& server) {
        Sorvane::SetSftpClientConfig(server.ClientConfig());
        const std::string work = server.WorkDir();
        fs::create_directories(work + "/out");
        fs::create_directories(work + "/real-logs/sub");
        WriteFileBytes(work + "/real-logs/sub/a.txt", "a");
        fs::create_directory_symlink(work + "/real-logs", work + "/logs-link");
        // The temporary directory lies inside an extra directory.
        fs::create_directories(work + "/home/tmp");
        WriteFileBytes(work + "/home/notes.txt", "notes");
        setenv("TMPDIR", (work + "/home/tmp").c_str(), 1);
        ServiceChassis chassis(SshChassisServer::kHost, server.UploadDir());
        ASSERT_TRUE(chassis.started && chassis.connected);
        chassis.system->CollectDiagnostics(work + "/out", {work + "/logs-link/", work + "/home"});
        const std::string archive = CollectedArchive(chassis);
        ASSERT_FALSE(archive.empty());
        const std::set<std::string> expected = {
            "d./",      "-./system_config.txt", "d./logs-link/", "d./logs-link/sub/", "-./logs-link/sub/a.txt",
            "d./home/", "-./home/notes.txt",    "d./home/tmp/",
        };
        EXPECT_EQ(ArchiveMembers(archive), expected);
        // An empty list: nothing for the chassis to remove.
        EXPECT_EQ(RemoveCommands(chassis), 0u);
    });
}

TEST(ServiceOperations, ChassisNamesReachTheLogEscaped)
{
    SshChassisServer::RunInSshNamespace([](SshChassisServer& server) {
        Sorvane::SetSftpClientConfig(server.ClientConfig());
        fs::create_directories(server.WorkDir() + "/out");
        const std::string hostile = "x-\x1b]0;owned\x07-\x1b[2J-.log";
        WriteFileBytes(server.UploadDir() + "/" + hostile, "present");
        // This chassis writes no files of its own: only the one above is there.
        ServiceChassis chassis(SshChassisServer::kHost, "",
                               {{hostile, ""},
                                {"missing\r\n[2024-01-31 10:15:00.000|critical|SorvaneCore] forged", ""},
                                {"missing-too", ""},
                                {"../\x1b[H", ""}});
        ASSERT_TRUE(chassis.started && chassis.connected);
        LogCapture capture;
        chassis.system->CollectDiagnostics(server.WorkDir() + "/out", {});
        const std::string archive = CollectedArchive(chassis);
        ASSERT_FALSE(archive.empty());
        const std::string unpacked = server.WorkDir() + "/unpacked";
        fs::create_directories(unpacked);
        std::string tarOutput;
        ASSERT_EQ(RunProgram({"tar", "-xzf", archive, "-C", unpacked}, tarOutput), 0) << tarOutput;
        EXPECT_EQ(ReadFileBytes(unpacked + "/" + hostile), "present");
        std::vector<std::string> errors;
        for (const LogRecord& record : capture.Records()) {
            for (const char c : record.text) {
                EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << record.text;
            }
            const bool aboutFiles = record.text.rfind("Refused", 0) == 0 ||
                                    record.text.rfind("Failed to get", 0) == 0 ||
                                    record.text.rfind("Failed to sftp", 0) == 0;
            if (record.level >= spdlog::level::err && aboutFiles) errors.push_back(record.text);
        }
        // The refused name, and one record for both missing files.
        const std::vector<std::string> expected = {
            "Refused diagnostics file name '../\\x1b[H': not a single plain file name",
            "Failed to get file /upload/missing\\x0d\\x0a[2024-01-31 10:15:00.000|critical|SorvaneCore] forged and 1 "
            "more of the 4 files listed"};
        EXPECT_EQ(errors, expected) << capture.Text();
    });
}

TEST(ServiceOperations, AnArchiveNeverReplacesAFile)
{
    SshChassisServer::RunInSshNamespace([](SshChassisServer& server) {
        Sorvane::SetSftpClientConfig(server.ClientConfig());
        const std::string out = server.WorkDir() + "/out";
        fs::create_directories(out);
        // Files already named as an archive of the next seconds would be.
        std::set<std::string> planted;
        const std::time_t now = std::time(nullptr);
        for (int second = 0; second < 30; ++second) {
            const std::time_t at = now + second;
            std::tm local{};
            localtime_r(&at, &local);
            char stamp[32];
            std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H-%M-%S", &local);
            const std::string name = std::string(stamp) + "-A-B-diagnostics.tar.gz";
            WriteFileBytes(out + "/" + name, "kept");
            planted.insert(name);
        }
        ServiceChassis chassis(SshChassisServer::kHost, server.UploadDir(), {{"x-A-B-.log", "log"}});
        ASSERT_TRUE(chassis.started && chassis.connected);
        chassis.system->CollectDiagnostics(out, {});
        const std::string first = CollectedArchive(chassis, 1);
        chassis.system->CollectDiagnostics(out, {});
        const std::string second = CollectedArchive(chassis, 2);
        ASSERT_FALSE(first.empty());
        ASSERT_FALSE(second.empty());
        EXPECT_NE(first, second);
        EXPECT_FALSE(planted.count(fs::path(first).filename().string()));
        EXPECT_TRUE(std::regex_match(fs::path(first).filename().string(),
                                     std::regex(R"(.*T\d\d-\d\d-\d\d-A-B-diagnostics-\d+\.tar\.gz)")))
            << first;
        for (const std::string& name : planted) EXPECT_EQ(ReadFileBytes(out + "/" + name), "kept");
        EXPECT_FALSE(ArchiveMembers(first).empty());
    });
}

// A chassis file "trickle" without end, to be collected into WorkDir()/out through a temporary
// directory in WorkDir()/tmp, with a silence limit the trickle never reaches.
bool PrepareEndlessFile(SshChassisServer& server)
{
    Sorvane::SetSftpClientConfig(server.ClientConfig(60000));
    const std::string work = server.WorkDir();
    fs::create_directories(work + "/out");
    fs::create_directories(work + "/tmp");
    setenv("TMPDIR", (work + "/tmp").c_str(), 1);
    return mknod((server.UploadDir() + "/trickle").c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0;
}

// A collection runs beside the data path and the interface: while the chassis trickles a file
// without end (3 KiB/s, never silent), blocks keep coming, an interface call is answered at once,
// a second request is refused with a record, and Disconnect ends the collection with its one
// report. The calls run on threads of their own, so that one held up cannot hold up the test:
// the Disconnect at its end frees them.
TEST(ServiceOperations, DataAndCallsGoOnDuringACollection)
{
    SshChassisServer::RunInSshNamespace([](SshChassisServer& server) {
        const std::string work = server.WorkDir();
        ASSERT_TRUE(PrepareEndlessFile(server));
        ServiceChassis chassis(SshChassisServer::kHost, server.UploadDir(), {{"trickle", ""}}, true);
        ASSERT_TRUE(chassis.started && chassis.connected);
        ASSERT_TRUE(chassis.application.WaitForMoreBlocks(1, 30s));
        server.ThrottleSends(24000);
        LogCapture capture;
        chassis.system->CollectDiagnostics(work + "/out", {});
        ASSERT_TRUE(WaitFor([&] { return DownloadUnderWay(work + "/tmp", "trickle"); }));

        auto answered = std::async(std::launch::async, [&] { return chassis.system->GetSensorConfig().size(); });
        EXPECT_EQ(answered.wait_for(1s), std::future_status::ready);
        // A second of data at 1000 Hz in blocks of 100.
        EXPECT_TRUE(chassis.application.WaitForMoreBlocks(10, 30s));
        auto second = std::async(std::launch::async, [&] { chassis.system->CollectDiagnostics(work + "/out", {}); });
        EXPECT_EQ(second.wait_for(1s), std::future_status::ready);
        EXPECT_TRUE(chassis.application.Events().empty());

        const auto start = std::chrono::steady_clock::now();
        chassis.system->Disconnect();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        EXPECT_EQ(answered.get(), 16u);
        second.get();
        // The collection's one report came before Disconnect returned; the second request sent
        // nothing and left its record.
        EXPECT_EQ(chassis.application.Events(), (std::vector<std::string>{"diagnostics "}));
        const auto commands = chassis.Commands();
        EXPECT_EQ(
            std::count_if(commands.begin(), commands.end(),
                          [](const Sorvane::CmdPacket& command) { return command.has_collect_diagnostics_message(); }),
            1);
        EXPECT_EQ(CountStartingWith(capture.Texts(spdlog::level::err),
                                    "Diagnostics collection into " + work + "/out refused"),
                  1u);
        EXPECT_TRUE(fs::is_empty(work + "/out"));
        std::system("tc qdisc del dev lo root 2> /dev/null");
    });
}

// The application lets go of the system object in a callback on the connection thread while a
// collection runs: the object ends the collection, which reports "" once, before it goes.
TEST(ServiceOperations, ObjectReleasedOnTheConnectionThreadEndsItsCollection)
{
    SshChassisServer::RunInSshNamespace([](SshChassisServer& server) {
        const std::string work = server.WorkDir();
        ASSERT_TRUE(PrepareEndlessFile(server));
        ServiceChassis chassis(SshChassisServer::kHost, server.UploadDir(), {{"trickle", ""}});
        ASSERT_TRUE(chassis.started && chassis.connected);
        server.ThrottleSends(24000);
        chassis.system->CollectDiagnostics(work + "/out", {});
        ASSERT_TRUE(WaitFor([&] { return DownloadUnderWay(work + "/tmp", "trickle"); }));
        const std::weak_ptr<Sorvane::SorvaneSystem> watch = chassis.system;
        chassis.application.held = std::move(chassis.system);
        chassis.simulator->CloseLinks();
        // The connection thread ends by itself once it has destroyed the object.
        ASSERT_TRUE(WaitFor([&] {
            const pid_t thread = chassis.application.connectionThread;
            return watch.expired() && thread != 0 && !fs::exists("/proc/self/task/" + std::to_string(thread));
        }));
        EXPECT_EQ(chassis.application.Events(), (std::vector<std::string>{"diagnostics "}));
        EXPECT_TRUE(fs::is_empty(work + "/out"));
        std::system("tc qdisc del dev lo root 2> /dev/null");
    });
}

// A chassis that repeats the response that completed a collection gets no second download, and
// the application no second report: the next report is the next request's.
TEST(ServiceOperations, RepeatedDiagnosticsResponseStartsNoSecondCollection)
{
    SshChassisServer::RunInSshNamespace([](SshChassisServer& server) {
        Sorvane::SetSftpClientConfig(server.ClientConfig());
        const std::string work = server.WorkDir();
        fs::create_directories(work + "/first");
        fs::create_directories(work + "/next");
        ServiceChassis chassis(SshChassisServer::kHost, server.UploadDir(), {{"diag-1-2-3.log", "log"}});
        ASSERT_TRUE(chassis.started && chassis.connected);
        LogCapture capture;
        chassis.system->CollectDiagnostics(work + "/first", {});
        EXPECT_EQ(fs::path(CollectedArchive(chassis, 1)).parent_path(), fs::path(work + "/first"));

        Sorvane::ProtocolPacket repeated;
        for (const Sorvane::CmdPacket& command : chassis.Commands()) {
            if (command.has_collect_diagnostics_message())
                repeated.mutable_cmd_response()->set_seq_num(command.seq_num());
        }
        Sorvane::CmdResponse* response = repeated.mutable_cmd_response();
        response->set_resp(Sorvane::CmdResponse::RESP_COMPLETE);
        response->set_progress(100);
        response->mutable_resp_message()->mutable_collect_diagnostics_response_message()->add_filename(
            "diag-1-2-3.log");
        // Sent before the next request goes out, so that the library has it first.
        std::atomic<bool> sent{false};
        chassis.simulator->Run([&](SorvaneSim::ChassisOutbox& outbox) {
            outbox.SendStatus(repeated.SerializeAsString());
            sent = true;
        });
        ASSERT_TRUE(WaitFor([&] { return sent.load(); }));
        chassis.system->CollectDiagnostics(work + "/next", {});
        EXPECT_EQ(fs::path(CollectedArchive(chassis, 2)).parent_path(), fs::path(work + "/next"));
        // One SFTP session for each request.
        EXPECT_EQ(CountStartingWith(capture.Texts(), "Connecting SFTP to "), 2u);
    });
}

// An application that retries from callbackDiagnosticsComplete, after a failed ("") collection or
// after one that succeeded: the retry is taken, not refused, and completes with a report of its own.
TEST(ServiceOperations, ARetryFromTheDiagnosticsCallbackStartsACollection)
{
    SshChassisServer::RunInSshNamespace([](SshChassisServer& server) {
        Sorvane::SetSftpClientConfig(server.ClientConfig());
        const std::string work = server.WorkDir();
        // An output directory tar cannot write into, even as root: the collection fails.
        const std::string readOnly = work + "/read-only";
        fs::create_directories(readOnly);
        ASSERT_EQ(mount(readOnly.c_str(), readOnly.c_str(), nullptr, MS_BIND, nullptr), 0);
        ASSERT_EQ(mount(nullptr, readOnly.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
        fs::create_directories(work + "/first");
        fs::create_directories(work + "/retry");
        ServiceChassis chassis(SshChassisServer::kHost, server.UploadDir(), {{"diag-1-2-3.log", "log"}});
        ASSERT_TRUE(chassis.started && chassis.connected);
        // The report that retries, by its number: the test thread wakes on a report before its
        // callback has returned, so a flag it sets for the next case could be taken by this one.
        std::atomic<size_t> reports{0};
        std::atomic<size_t> retryAtReport{0};
        chassis.application.onDiagnostics = [&] {
            if (++reports == retryAtReport) chassis.system->CollectDiagnostics(work + "/retry", {});
        };
        const struct {
            const char* name;
            std::string first;
        } cases[] = {{"after a failed collection", readOnly}, {"after a collection that succeeded", work + "/first"}};
        size_t events = 0;
        for (const auto& run : cases) {
            SCOPED_TRACE(run.name);
            LogCapture capture;
            retryAtReport = events + 1;
            chassis.system->CollectDiagnostics(run.first, {});
            const std::string first = CollectedArchive(chassis, ++events);
            EXPECT_EQ(first.empty(), run.first == readOnly) << first;
            const std::string retried = CollectedArchive(chassis, ++events);
            ASSERT_FALSE(retried.empty()) << "the retry did not complete";
            EXPECT_EQ(fs::path(retried).parent_path(), fs::path(work + "/retry"));
            EXPECT_EQ(CountStartingWith(capture.Texts(spdlog::level::err), "Diagnostics collection into"), 0u);
        }
    });
}

}  // namespace
}  // namespace SorvaneTest
