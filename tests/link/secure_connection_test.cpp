// SecureConnection against a real OpenSSH server (common/ssh_chassis_server.h): files of every
// size around the 4096-byte chunk cross both ways unchanged, the chassis is refused when its host
// key is not accepted, a client whose certificate the chassis' CA did not sign is refused, and
// failures on either side (a missing file, a local read or write error, a server killed or gone
// silent mid-transfer) end in false with a record that names the file, never in a hang.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "common/log_capture.h"
#include "common/ssh_chassis_server.h"
#include "sorvane/link/secure_connection.h"
#include "sorvane/link/sftp_client_config.h"

namespace SorvaneTest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string RandomBytes(size_t count, uint32_t seed)
{
    std::mt19937 random(seed);
    std::string bytes(count, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

bool HasRecord(const LogCapture& capture, const std::string& start)
{
    for (const std::string& text : capture.Texts(spdlog::level::err)) {
        if (text.rfind(start, 0) == 0) return true;
    }
    return false;
}

// Restores the process-wide settings after each test.
class SecureConnectionTest : public ::testing::Test {
protected:
    void TearDown() override { Sorvane::SetSftpClientConfig({}); }
};

TEST_F(SecureConnectionTest, FilesCrossBothWaysUnchanged)
{
    SshChassisServer::RunInSshNamespace([](SshChassisServer& server) {
        Sorvane::SetSftpClientConfig(server.ClientConfig());
        SecureConnection connection(SshChassisServer::kHost, "log");
        ASSERT_TRUE(connection.Open());
        const size_t sizes[] = {0, 1, 4095, 4096, 4097, 1 << 20};
        for (const size_t size : sizes) {
            SCOPED_TRACE(size);
            const std::string bytes = RandomBytes(size, static_cast<uint32_t>(size));
            const std::string name = "file-" + std::to_string(size);
            const std::string local = server.WorkDir() + "/" + name;
            WriteFileBytes(local, bytes);
            ASSERT_TRUE(connection.SendFile(local, "/upload/" + name));
            const std::string onChassis = server.UploadDir() + "/" + name;
            EXPECT_EQ(ReadFileBytes(onChassis), bytes);
            struct stat info {};
            ASSERT_EQ(stat(onChassis.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0600u);

            const std::string back = local + ".back";
            ASSERT_TRUE(connection.ReceiveFile(back, "/upload/" + name));
            EXPECT_EQ(ReadFileBytes(back), bytes);
        }
        // A shorter upload truncates a longer file of the same name.
        const std::string shortFile = server.WorkDir() + "/short";
        WriteFileBytes(shortFile, "0123456789");
        ASSERT_TRUE(connection.SendFile(shortFile, "/upload/file-4097"));
        EXPECT_EQ(ReadFileBytes(server.UploadDir() + "/file-4097"), "0123456789");
    });
}

TEST_F(SecureConnectionTest, ChassisWithAnotherHostKeyIsRefusedBeforeAuthentication)
{
    SshChassisServer::RunInSshNamespace([](SshChassisServer& server) {
        struct Case {
            const char* name;
            std::vector<std::string> accepted;
        };
        const Case cases[] = {
            {"a foreign host key", {server.ForeignHostKeyLine()}},
            {"no accepted key at all", {}},
            {"a line that is no key", {"ssh-ed25519 not-base64"}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Sorvane::SftpClientConfig config = server.ClientConfig();
            config.sftpAcceptedHostKeys = c.accepted;
            Sorvane::SetSftpClientConfig(config);
            LogCapture capture;
            SecureConnection connection(SshChassisServer::kHost, "log");
            EXPECT_FALSE(connection.Open());
            EXPECT_TRUE(HasRecord(capture, "SFTP host key of 127.0.0.1 is not among the accepted host keys"));
            EXPECT_FALSE(connection.SendFile("/etc/hostname", "/upload/x"));
            EXPECT_TRUE(HasRecord(capture, "InitSftp sshSession not open"));
        }
        // The server never saw an authentication attempt.
        EXPECT_EQ(server.ServerLog().find("publickey"), std::string::npos) << server.ServerLog();
        EXPECT_FALSE(fs::exists(server.UploadDir() + "/x"));
    });
}

TEST_F(SecureConnectionTest, ClientCertificateOfAnotherCaIsRefused)
{
    SshChassisServer::RunInSshNamespace([](SshChassisServer& server) {
        Sorvane::SetSftpClientConfig(server.UntrustedClientConfig());
        LogCapture capture;
        SecureConnection connection(SshChassisServer::kHost, "log");
        EXPECT_FALSE(connection.Open());
        EXPECT_TRUE(HasRecord(capture, "Failed to authenticate ssh session"));
        // No record holds a secret of the client.
        const std::string secret = server.UntrustedClientConfig().sftpPrivateKey;
        for (const LogRecord& record : capture.Records()) {
            EXPECT_EQ(record.text.find("PRIVATE KEY"), std::string::npos) << record.text;
            EXPECT_EQ(record.text.find(secret.substr(40, 40)), std::string::npos) << record.text;
        }
    });
}

TEST_F(SecureConnectionTest, FailedTransfersReportFalseAndLeaveTheSessionUsable)
{
    SshChassisServer::RunInSshNamespace([](SshChassisServer& server) {
        Sorvane::SetSftpClientConfig(server.ClientConfig());
        SecureConnection connection(SshChassisServer::kHost, "log");
        ASSERT_TRUE(connection.Open());
        const std::string work = server.WorkDir();
        WriteFileBytes(work + "/good", "good");
        WriteFileBytes(server.UploadDir() + "/there", "there");
        // A small file system for a download that cannot be written whole.
        ASSERT_EQ(mkdir((work + "/small").c_str(), 0700), 0);
        ASSERT_EQ(mount("tmpfs", (work + "/small").c_str(), "tmpfs", 0, "size=64k"), 0);
        WriteFileBytes(server.UploadDir() + "/big", RandomBytes(1 << 20, 7));
        ASSERT_EQ(symlink((work + "/victim").c_str(), (work + "/link").c_str()), 0);

        struct Case {
            const char* name;
            std::function<bool()> transfer;
            const char* record;
        };
        const Case cases[] = {
            {"missing remote file", [&] { return connection.ReceiveFile(work + "/none", "/upload/none"); },
             "Failed to sftp_open /upload/none err: "},
            {"missing local file", [&] { return connection.SendFile(work + "/none", "/upload/none"); },
             "Cannot open local file "},
            {"local file that cannot be read", [&] { return connection.SendFile(work, "/upload/dir"); },
             "Failed to read local file "},
            {"local file that cannot be created",
             [&] { return connection.ReceiveFile(work + "/no/such/dir", "/upload/there"); }, "Unable to open file: "},
            {"local disk full", [&] { return connection.ReceiveFile(work + "/small/big", "/upload/big"); },
             "Failed to write local file "},
            {"new local file over a symbolic link",
             [&] {
                 return connection.ReceiveFile(work + "/link", "/upload/there", SecureConnection::LocalFile::CreateNew);
             },
             "Unable to open file: "},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            LogCapture capture;
            EXPECT_FALSE(c.transfer());
            EXPECT_TRUE(HasRecord(capture, c.record));
            // The session stays open for the next transfer.
            ASSERT_TRUE(connection.SendFile(work + "/good", "/upload/good"));
        }
        EXPECT_FALSE(fs::exists(work + "/victim"));
        EXPECT_EQ(ReadFileBytes(server.UploadDir() + "/good"), "good");
    });
}

TEST_F(SecureConnectionTest, TransfersWithoutOpenFail)
{
    LogCapture capture;
    SecureConnection connection("127.0.0.1", "log");
    EXPECT_FALSE(connection.SendFile("/etc/hostname", "/upload/x"));
    EXPECT_FALSE(connection.ReceiveFile("/nonexistent/x", "/upload/x"));
    const std::vector<std::string> expected = {"InitSftp sshSession not open", "SendFile failed to InitSftp",
                                               "InitSftp sshSession not open", "ReceiveFile failed to InitSftp"};
    EXPECT_EQ(capture.Texts(spdlog::level::err), expected);
}

TEST_F(SecureConnectionTest, ServerKilledMidTransferIsAFailure)
{
    SshChassisServer::RunInSshNamespace([](SshChassisServer& server) {
        Sorvane::SetSftpClientConfig(server.ClientConfig());
        const size_t size = 16 << 20;
        WriteFileBytes(server.UploadDir() + "/large", RandomBytes(size, 3));
        SecureConnection connection(SshChassisServer::kHost, "log");
        ASSERT_TRUE(connection.Open());
        const std::string local = server.WorkDir() + "/large";
        std::atomic<bool> done{false};
        std::thread killer([&] {
            // Until the download has created its file, it has received nothing.
            const auto received = [&] {
                std::error_code error;
                const auto size = fs::file_size(local, error);
                return error ? 0 : size;
            };
            while (!done && received() < 65536) std::this_thread::sleep_for(1ms);
            server.SignalSessions(SIGKILL);
        });
        LogCapture capture;
        const bool received = connection.ReceiveFile(local, "/upload/large");
        done = true;
        killer.join();
        ASSERT_LT(fs::file_size(local), size) << "the transfer ended before the server could be killed";
        EXPECT_FALSE(received);
        EXPECT_TRUE(HasRecord(capture, "Failed to sftp_read /upload/large"));
    });
}

TEST_F(SecureConnectionTest, SilentServerEndsTheSessionAfterTheSilenceLimit)
{
    SshChassisServer::RunInSshNamespace([](SshChassisServer& server) {
        Sorvane::SetSftpClientConfig(server.ClientConfig(1000));
        WriteFileBytes(server.UploadDir() + "/file", "content");
        {
            // The server stops answering in the middle of a session.
            SecureConnection connection(SshChassisServer::kHost, "log");
            ASSERT_TRUE(connection.Open());
            server.SignalSessions(SIGSTOP);
            const auto start = std::chrono::steady_clock::now();
            EXPECT_FALSE(connection.ReceiveFile(server.WorkDir() + "/file", "/upload/file"));
            EXPECT_FALSE(connection.SendFile(server.WorkDir() + "/file", "/upload/other"));
            connection.Close();
            EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
            server.SignalSessions(SIGKILL);
        }
        {
            // A listener that never says a word: no banner, no key exchange.
            const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(22);
            inet_pton(AF_INET, "127.0.0.2", &address.sin_addr);
            ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
            ASSERT_EQ(listen(listener, 4), 0);
            SecureConnection connection("127.0.0.2", "log");
            const auto start = std::chrono::steady_clock::now();
            EXPECT_FALSE(connection.Open());
            EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
            close(listener);
        }
    });
}

}  // namespace
}  // namespace SorvaneTest
