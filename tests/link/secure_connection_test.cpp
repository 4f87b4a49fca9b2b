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
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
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

// Runs SecureConnection against a real SSH server and checks the return values, the bytes that
// arrive on either side and the error records. Tests that need the server run their body inside
// RunInSshNamespace, which hands them a server object with its directories, keys and ways to
// disturb its sessions. The usual order is to set the process-wide client configuration, construct
// a connection, open it and then transfer files. Where the server goes silent or dies, tests bound
// the elapsed time or end the wait from a second thread, so that a hang becomes a failure.
std::string RandomBytes(size_t count, uint32_t seed)
{
    // The output of mt19937 for a given seed is fixed by the C++ standard, so the same arguments
    // give the same bytes and a failure can be repeated.
    std::mt19937 random(seed);
    std::string bytes(count, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

// Compares the beginning only, since many records end in text that varies, such as a system error
// message. Only records captured at error level are searched, so the same text logged as a warning
// would not count.
bool HasRecord(const LogCapture& capture, const std::string& start)
{
    for (const std::string& text : capture.Texts(spdlog::level::err)) {
        // With start position 0, rfind can only match at the very beginning, which makes this a
        // prefix test that does not search the rest of the text.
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
        // The sizes cover an empty file, which must still be created, a single byte, one byte less
        // than a chunk, exactly one chunk, one byte more, and 256 full chunks.
        const size_t sizes[] = {0, 1, 4095, 4096, 4097, 1 << 20};
        for (const size_t size : sizes) {
            SCOPED_TRACE(size);
            // Seeding with the size gives the files different contents, so one that ended up under
            // another's name would not compare equal.
            const std::string bytes = RandomBytes(size, static_cast<uint32_t>(size));
            const std::string name = "file-" + std::to_string(size);
            const std::string local = server.WorkDir() + "/" + name;
            WriteFileBytes(local, bytes);
            ASSERT_TRUE(connection.SendFile(local, "/upload/" + name));
            const std::string onChassis = server.UploadDir() + "/" + name;
            EXPECT_EQ(ReadFileBytes(onChassis), bytes);
            struct stat info {};
            ASSERT_EQ(stat(onChassis.c_str(), &info), 0);
            // The mask drops the file type bits. An uploaded file must be readable and writable by
            // its owner only.
            EXPECT_EQ(info.st_mode & 0777, 0600u);

            const std::string back = local + ".back";
            ASSERT_TRUE(connection.ReceiveFile(back, "/upload/" + name));
            EXPECT_EQ(ReadFileBytes(back), bytes);
        }
        // A shorter download truncates a longer local file of the same name.
        const std::string longLocal = server.WorkDir() + "/long-local";
        // Without truncation, 9990 of these characters would remain behind the ten downloaded
        // bytes.
        WriteFileBytes(longLocal, std::string(10000, 'x'));
        WriteFileBytes(server.UploadDir() + "/ten", "0123456789");
        ASSERT_TRUE(connection.ReceiveFile(longLocal, "/upload/ten"));
        EXPECT_EQ(ReadFileBytes(longLocal), "0123456789");
        // A shorter upload truncates a longer file of the same name.
        const std::string shortFile = server.WorkDir() + "/short";
        WriteFileBytes(shortFile, "0123456789");
        // Reuses the 4097-byte file that the loop above left on the server.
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
        // An empty list means that no chassis is accepted, not that the check is off, and a line
        // that cannot be parsed must not loosen the check either.
        const Case cases[] = {
            {"a foreign host key", {server.ForeignHostKeyLine()}},
            {"no accepted key at all", {}},
            {"a line that is no key", {"ssh-ed25519 not-base64"}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Starts from the working configuration, so the client certificate is good and the
            // host key is the only possible reason for the refusal.
            Sorvane::SftpClientConfig config = server.ClientConfig();
            config.sftpAcceptedHostKeys = c.accepted;
            Sorvane::SetSftpClientConfig(config);
            LogCapture capture;
            SecureConnection connection(SshChassisServer::kHost, "log");
            EXPECT_FALSE(connection.Open());
            EXPECT_TRUE(HasRecord(capture, "SFTP host key of 127.0.0.1 is not among the accepted host keys"));
            // After a refused Open there is no session, so a transfer has to fail on its own check
            // and must not connect by itself.
            EXPECT_FALSE(connection.SendFile("/etc/hostname", "/upload/x"));
            EXPECT_TRUE(HasRecord(capture, "InitSftp sshSession not open"));
        }
        // The server never saw an authentication attempt.
        EXPECT_EQ(server.ServerLog().find("publickey"), std::string::npos) << server.ServerLog();
        EXPECT_FALSE(fs::exists(server.UploadDir() + "/x"));
    });
}

TEST_F(SecureConnectionTest, AnyAcceptedHostKeyOfTheChassisIsAccepted)
{
    SshChassisServer::RunInSshNamespace([](SshChassisServer& server) {
        // The server holds an ed25519 and an ECDSA host key; the client offers only the algorithms
        // of the keys it accepts, so that the server presents one of them.
        const std::string ed25519 = server.ClientConfig().sftpAcceptedHostKeys.at(0);
        const std::string ecdsa = server.SecondHostKeyLine();
        struct Case {
            const char* name;
            std::vector<std::string> accepted;
        };
        // Order in the list must not matter, and an unusable line has to be passed over without
        // spoiling the usable ones after it.
        const Case cases[] = {
            {"the chassis' key after a foreign one", {server.ForeignHostKeyLine(), ed25519}},
            {"the chassis' key before a foreign one", {ed25519, server.ForeignHostKeyLine()}},
            {"only the chassis' key of the algorithm it prefers less", {ecdsa}},
            {"an unusable line, then the chassis' key", {"ssh-ed25519 not-base64", ecdsa}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Sorvane::SftpClientConfig config = server.ClientConfig();
            config.sftpAcceptedHostKeys = c.accepted;
            Sorvane::SetSftpClientConfig(config);
            SecureConnection connection(SshChassisServer::kHost, "log");
            EXPECT_TRUE(connection.Open());
        }
    });
}

TEST_F(SecureConnectionTest, ClientCertificateOfAnotherCaIsRefused)
{
    SshChassisServer::RunInSshNamespace([](SshChassisServer& server) {
        Sorvane::SetSftpClientConfig(server.UntrustedClientConfig());
        LogCapture capture;
        SecureConnection connection(SshChassisServer::kHost, "log");
        EXPECT_FALSE(connection.Open());
        // This record comes from the step after the host key check, so the server itself was
        // accepted and it was the client's certificate that failed.
        EXPECT_TRUE(HasRecord(capture, "Failed to authenticate ssh session"));
        // No record holds a secret of the client.
        const std::string secret = server.UntrustedClientConfig().sftpPrivateKey;
        for (const LogRecord& record : capture.Records()) {
            EXPECT_EQ(record.text.find("PRIVATE KEY"), std::string::npos) << record.text;
            // Looks for a stretch from inside the key as well, past the PEM header line, so a key
            // logged without its header would also be found.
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
        // Sent again after each failure below, to prove that the session survived it.
        WriteFileBytes(work + "/good", "good");
        WriteFileBytes(server.UploadDir() + "/there", "there");
        // A small file system for a download that cannot be written whole.
        ASSERT_EQ(mkdir((work + "/small").c_str(), 0700), 0);
        // 64 KiB of space for a 1 MiB download, so the local write fails part of the way through.
        // Mounting needs privileges, which the namespace provides.
        ASSERT_EQ(mount("tmpfs", (work + "/small").c_str(), "tmpfs", 0, "size=64k"), 0);
        WriteFileBytes(server.UploadDir() + "/big", RandomBytes(1 << 20, 7));
        // The link points to a file that does not exist. Following it would create that file, and
        // the check after the loop would find it.
        ASSERT_EQ(symlink((work + "/victim").c_str(), (work + "/link").c_str()), 0);

        struct Case {
            const char* name;
            std::function<bool()> transfer;
            const char* record;
        };
        // Each row pairs a failing transfer with the start of the record it must leave. Sending
        // the work directory itself reaches the read step because Linux lets a directory be opened
        // for reading and only fails the read, so it is distinct from the missing file above it.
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
                 // CreateNew has to refuse any name that is already taken, including a symbolic
                 // link whose target is missing.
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

// Needs no server, because both calls stop before any connection is used.
TEST_F(SecureConnectionTest, TransfersWithoutOpenFail)
{
    LogCapture capture;
    SecureConnection connection("127.0.0.1", "log");
    EXPECT_FALSE(connection.SendFile("/etc/hostname", "/upload/x"));
    EXPECT_FALSE(connection.ReceiveFile("/nonexistent/x", "/upload/x"));
    // The whole list is compared, so each call leaves exactly two errors, the general one and then
    // its own. No record about a local file appears, which shows that the missing session is
    // noticed before the unusable local path.
    const std::vector<std::string> expected = {"InitSftp sshSession not open", "SendFile failed to InitSftp",
                                               "InitSftp sshSession not open", "ReceiveFile failed to InitSftp"};
    EXPECT_EQ(capture.Texts(spdlog::level::err), expected);
}

TEST_F(SecureConnectionTest, ServerKilledMidTransferIsAFailure)
{
    SshChassisServer::RunInSshNamespace([](SshChassisServer& server) {
        Sorvane::SetSftpClientConfig(server.ClientConfig());
        // 16 MiB is far more than the 64 KiB after which the server is killed, which leaves time
        // for the kill to land during the transfer.
        const size_t size = 16 << 20;
        WriteFileBytes(server.UploadDir() + "/large", RandomBytes(size, 3));
        SecureConnection connection(SshChassisServer::kHost, "log");
        ASSERT_TRUE(connection.Open());
        const std::string local = server.WorkDir() + "/large";
        // Releases the killer thread if the download ends before 64 KiB have arrived; otherwise
        // its loop would never finish and join would hang.
        std::atomic<bool> done{false};
        std::thread killer([&] {
            // Until the download has created its file, it has received nothing.
            const auto received = [&] {
                // The overload with an error code does not throw while the file is still missing;
                // that case counts as zero bytes.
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
        // Guards the test itself. If the file is complete, the kill came too late and the checks
        // that follow would say nothing about an interrupted transfer.
        ASSERT_LT(fs::file_size(local), size) << "the transfer ended before the server could be killed";
        EXPECT_FALSE(received);
        EXPECT_TRUE(HasRecord(capture, "Failed to sftp_read /upload/large"));
    });
}

TEST_F(SecureConnectionTest, SilentServerEndsTheSessionAfterTheSilenceLimit)
{
    SshChassisServer::RunInSshNamespace([](SshChassisServer& server) {
        // Sets a silence limit of 1000 ms, so that the stalls below end quickly.
        Sorvane::SetSftpClientConfig(server.ClientConfig(1000));
        WriteFileBytes(server.UploadDir() + "/file", "content");
        {
            // The server stops answering in the middle of a session.
            SecureConnection connection(SshChassisServer::kHost, "log");
            ASSERT_TRUE(connection.Open());
            // A stopped process keeps its TCP connection, and the kernel goes on acknowledging
            // data for it. The client sees neither a reset nor an end of stream, so only its own
            // time limit can free it.
            server.SignalSessions(SIGSTOP);
            const auto start = std::chrono::steady_clock::now();
            EXPECT_FALSE(connection.ReceiveFile(server.WorkDir() + "/file", "/upload/file"));
            EXPECT_FALSE(connection.SendFile(server.WorkDir() + "/file", "/upload/other"));
            connection.Close();
            // One bound covers the download, the upload and the close together. It leaves ample
            // room above the 1 s limit for a slow machine but still catches a hang.
            EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
            // SIGKILL also ends processes that are stopped, so none of them stays behind.
            server.SignalSessions(SIGKILL);
        }
        {
            // A listener that never says a word: no banner, no key exchange.
            const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(22);
            // A second loopback address keeps this listener apart from the real server, which has
            // port 22 on 127.0.0.1.
            inet_pton(AF_INET, "127.0.0.2", &address.sin_addr);
            ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
            // Nothing calls accept, but the kernel completes the TCP handshake for a listening
            // socket. The connection is therefore made, and Open is left waiting for the server's
            // first bytes.
            ASSERT_EQ(listen(listener, 4), 0);
            SecureConnection connection("127.0.0.2", "log");
            const auto start = std::chrono::steady_clock::now();
            EXPECT_FALSE(connection.Open());
            EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
            close(listener);
        }
    });
}

// Open file descriptors of this process, counted without /proc (unreadable after setuid).
int OpenDescriptors()
{
    int count = 0;
    // F_GETFD fails with -1 for a descriptor that is not open, and the comparison adds 0 or 1 to
    // the count. Descriptors from 4096 upwards are not seen.
    for (int fd = 0; fd < 4096; ++fd) count += fcntl(fd, F_GETFD) != -1;
    return count;
}

TEST_F(SecureConnectionTest, ProcessWithoutHomeOrPasswdEntryOpensSessionsAndLeaksNoSocket)
{
    SshChassisServer::RunInSshNamespace([](SshChassisServer& server) {
        // Both configurations are prepared before the fork, so the child needs nothing from the
        // server object once it has changed its identity.
        Sorvane::SftpClientConfig good = server.ClientConfig();
        Sorvane::SftpClientConfig refused = good;
        refused.sftpAcceptedHostKeys = {server.ForeignHostKeyLine()};
        // A child turns into a user the passwd file does not know, without HOME.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child leaves through _exit on every path, so it neither runs the parent's cleanup
        // nor returns into the test framework. Its exit code is its only report: 10 when the
        // identity change failed, 11 when no session could be opened, 12 when a foreign host key
        // was accepted.
        if (child == 0) {
            unsetenv("HOME");
            // The group has to change first, because after setuid the process no longer has the
            // right to change it.
            if (setgid(54321) != 0 || setuid(54321) != 0) _exit(10);
            Sorvane::SetSftpClientConfig(good);
            if (!SecureConnection(SshChassisServer::kHost, "log").Open()) _exit(11);
            Sorvane::SetSftpClientConfig(refused);
            // Counted after one complete session, so that descriptors which the libraries open
            // once and keep are already included and do not look like a leak.
            const int before = OpenDescriptors();
            for (int attempt = 0; attempt < 5; ++attempt) {
                if (SecureConnection(SshChassisServer::kHost, "log").Open()) _exit(12);
            }
            // Repeating the failure makes a leak add up: one descriptor lost in each of the five
            // attempts would give exit code 105.
            _exit(OpenDescriptors() == before ? 0 : 100 + OpenDescriptors() - before);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // Makes sure the child ended by itself, as the exit code has no meaning if a signal killed
        // it.
        ASSERT_TRUE(WIFEXITED(status));
        // 11: no session without a home; 13: a socket leaked by each failed attempt.
        EXPECT_EQ(WEXITSTATUS(status), 0);
    });
}

TEST_F(SecureConnectionTest, StallWhileOpeningTheRemoteFileEndsAfterTheSilenceLimit)
{
    SshChassisServer::RunInSshNamespace([](SshChassisServer& server) {
        Sorvane::SetSftpClientConfig(server.ClientConfig(1000));
        // Opening a pipe without a writer blocks the server's SFTP process inside the open.
        const std::string pipe = server.UploadDir() + "/pipe";
        ASSERT_EQ(mkfifo(pipe.c_str(), 0666), 0);
        SecureConnection connection(SshChassisServer::kHost, "log");
        // The session opens normally; the stall only begins with the download, so this covers a
        // wait after authentication.
        ASSERT_TRUE(connection.Open());
        LogCapture capture;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(connection.ReceiveFile(server.WorkDir() + "/pipe", "/upload/pipe"));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
        // The record has to name the limit as the reason, with the 1000 ms configured above, so a
        // failure for some other cause does not pass.
        EXPECT_TRUE(HasRecord(capture, "SFTP session with 127.0.0.1 ended: the chassis sent nothing for 1000 ms"))
            << capture.Text();
        server.SignalSessions(SIGKILL);
    });
}

// Every process the server started ends with the fixture, also a session that ignores its
// client: blocked opening a pipe without a writer, it outlives its parent in the server.
TEST_F(SecureConnectionTest, NoProcessOfTheServerOutlivesItsFixture)
{
    // The namespace child records the server's processes where this process reads them after it.
    const char* const kRecordVariable = "SORVANE_TEST_SERVER_PROCESSES";
    // True in the process that finds the variable unset. That process creates the record file and
    // removes it at the end; one that inherits the variable uses the same path and leaves the
    // cleanup to the creator.
    const bool outside = std::getenv(kRecordVariable) == nullptr;
    if (outside) {
        // A writable array, because mkstemp replaces the X characters in place with the name it
        // chose.
        char path[] = "/tmp/sorvane-ssh-processes-XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        setenv(kRecordVariable, path, 1);
    }
    const std::string record = std::getenv(kRecordVariable);
    // A process id with its start time, which a later process given the same id does not have.
    const auto identity = [](int pid) {
        const std::string stat = ReadFileBytes("/proc/" + std::to_string(pid) + "/stat");
        // The command name stands in parentheses and may itself contain spaces or parentheses, so
        // the fields are counted from the last closing one.
        const size_t nameEnd = stat.rfind(')');
        if (nameEnd == std::string::npos) return std::string();
        std::istringstream fields(stat.substr(nameEnd + 2));
        std::string field, state;
        fields >> state;
        // The state read before is field 3 of the stat line. This loop reads fields 4 to 22 and
        // leaves the last one, the start time, in field.
        for (int n = 4; n <= 22 && fields >> field; ++n) {}
        // A zombie has already ended and only waits to be collected, so it gives the same empty
        // result as a process that no longer exists.
        return state == "Z" ? std::string() : std::to_string(pid) + " " + field;
    };
    SshChassisServer::RunInSshNamespace([&](SshChassisServer& server) {
        // Two seconds of silence before the client gives up leave room for many rounds of the 20
        // ms listing below.
        Sorvane::SetSftpClientConfig(server.ClientConfig(2000));
        ASSERT_EQ(mkfifo((server.UploadDir() + "/pipe").c_str(), 0666), 0);
        SecureConnection connection(SshChassisServer::kHost, "log");
        ASSERT_TRUE(connection.Open());
        // The session's processes are listed while the open stalls: when the client gives up,
        // the SFTP process loses its parents.
        std::atomic<bool> ended{false};
        std::thread receive([&] {
            EXPECT_FALSE(connection.ReceiveFile(server.WorkDir() + "/pipe", "/upload/pipe"));
            ended = true;
        });
        std::set<std::string> seen;
        while (!ended) {
            // The set merges repeated sightings. A process that ends between the listing and the
            // look at /proc gives an empty string, which is erased after the loop.
            for (const int pid : server.Processes()) seen.insert(identity(pid));
            std::this_thread::sleep_for(20ms);
        }
        receive.join();
        seen.erase("");
        std::string processes;
        for (const std::string& process : seen) processes += process + "\n";
        WriteFileBytes(record, processes);
    });
    // A skipped run has recorded no processes, so there is nothing to compare and the count check
    // below would fail for no reason.
    if (IsSkipped()) return;
    std::istringstream recorded(ReadFileBytes(record));
    int count = 0;
    for (std::string pid, start; recorded >> pid >> start; ++count) {
        // By now the fixture is gone. A recorded process passes if its id is free, is a zombie or
        // belongs to a newer process with another start time.
        EXPECT_NE(identity(std::stoi(pid)), pid + " " + start) << "server process " << pid << " still runs";
    }
    // Keeps the loop above from passing just because nothing was recorded.
    EXPECT_GE(count, 3) << "the listener and the session's processes, its SFTP process among them";
    if (outside) {
        unlink(record.c_str());
        unsetenv(kRecordVariable);
    }
}

TEST_F(SecureConnectionTest, DownloadsStopAtTheirLimits)
{
    SshChassisServer::RunInSshNamespace([](SshChassisServer& server) {
        Sorvane::SetSftpClientConfig(server.ClientConfig());
        // A file without end: the zero device behind a name in the upload directory.
        ASSERT_EQ(mknod((server.UploadDir() + "/endless").c_str(), S_IFCHR | 0666, makedev(1, 5)), 0);
        const std::string small = server.WorkDir() + "/small";
        ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
        // A file system of its own with a known size makes the free-space case independent of the
        // machine's disk.
        ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=16m"), 0);
        struct Case {
            const char* name;
            uint64_t maxBytes;
            uint64_t minFreeBytes;
            const char* record;
        };
        // Each row leaves one limit to act. The first stops at 1 MiB with a floor of 0. In the
        // second the byte limit cannot be reached, and keeping 12 MiB of the 16 MiB free stops the
        // download after roughly 4 MiB.
        const Case cases[] = {
            {"byte limit", 1 << 20, 0,
             "Download of /upload/endless stopped: the file is longer than the limit of 1048576 bytes"},
            {"free-space floor", UINT64_MAX, 12 << 20, "Download of /upload/endless stopped after "},
        };
        SecureConnection connection(SshChassisServer::kHost, "log");
        ASSERT_TRUE(connection.Open());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            LogCapture capture;
            SecureConnection::ReceiveOptions options;
            options.maxBytes = c.maxBytes;
            options.minFreeBytes = c.minFreeBytes;
            const std::string local = small + "/endless";
            EXPECT_FALSE(connection.ReceiveFile(local, "/upload/endless", options));
            EXPECT_TRUE(HasRecord(capture, c.record)) << capture.Text();
            // A stopped download leaves its partial file in place, so the size can be checked: at
            // most 1 MiB in the first case and never more than the file system holds in the
            // second.
            EXPECT_LE(fs::file_size(local), std::min<uint64_t>(c.maxBytes, 16 << 20));
            // Gives the space back, so that the next case starts with an empty file system.
            fs::remove(local);
        }
    });
}

TEST_F(SecureConnectionTest, CancelEndsADownloadUnderWayAtOnce)
{
    SshChassisServer::RunInSshNamespace([](SshChassisServer& server) {
        // With 60 s of allowed silence, the silence limit cannot be what ends the download within
        // the 35 s checked below.
        Sorvane::SetSftpClientConfig(server.ClientConfig(60000));
        // A chassis that trickles a file without end out, 3 KiB/s, never silent for long.
        ASSERT_EQ(mknod((server.UploadDir() + "/trickle").c_str(), S_IFCHR | 0666, makedev(1, 5)), 0);
        // The argument is in bits per second: 24000 / 8 makes 3000 bytes per second.
        server.ThrottleSends(24000);
        SecureConnection connection(SshChassisServer::kHost, "log");
        ASSERT_TRUE(connection.Open());
        const std::string local = server.WorkDir() + "/trickle";
        std::thread canceller([&] {
            const auto received = [&] {
                std::error_code error;
                const auto size = fs::file_size(local, error);
                return error ? 0 : size;
            };
            // If no data arrives, the thread still cancels after 30 s, so neither the download nor
            // the join can wait without end.
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (received() < 64 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
            // Called from a second thread while ReceiveFile is still running in the first, which
            // is the use that Cancel has to support.
            connection.Cancel();
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(connection.ReceiveFile(local, "/upload/trickle"));
        const auto took = std::chrono::steady_clock::now() - start;
        canceller.join();
        // At least 64 bytes on disk show that the cancel hit a running transfer and not one that
        // had yet to start.
        EXPECT_GE(fs::file_size(local), 64u);
        // Allows the canceller's 30 s at worst, plus 5 s for the cancel to take effect.
        EXPECT_LT(took, 35s);
        // At 3000 bytes per second even 30 s bring only about 90 KB, so a larger file would mean
        // that the throttle did not work.
        EXPECT_LT(fs::file_size(local), 1u << 20);
        // Cancelled stays cancelled: nothing more goes through this object.
        EXPECT_FALSE(connection.SendFile(local, "/upload/after"));
        // The upload must not only report false but also leave no trace on the server.
        EXPECT_FALSE(fs::exists(server.UploadDir() + "/after"));
        server.SignalSessions(SIGKILL);
    });
}

TEST_F(SecureConnectionTest, ServerTextReachesTheLogEscaped)
{
    SshChassisServer::RunInSshNamespace([](SshChassisServer& server) {
        Sorvane::SetSftpClientConfig(server.ClientConfig());
        SecureConnection connection(SshChassisServer::kHost, "log");
        ASSERT_TRUE(connection.Open());
        LogCapture capture;
        // Contains terminal control sequences and a line break followed by text shaped like a log
        // record. Written raw, it would act on a terminal and look like a separate error line.
        const std::string name = "/upload/\x1b[2J\x1b]0;owned\x07\r\n[fake|error] line";
        // The three failing calls take different paths into the log: a remote file that cannot be
        // opened, a local file that is missing, and a remote directory that does not exist.
        EXPECT_FALSE(connection.ReceiveFile(server.WorkDir() + "/x", name));
        EXPECT_FALSE(connection.SendFile(server.WorkDir() + "/none", name));
        WriteFileBytes(server.WorkDir() + "/x", "x");
        EXPECT_FALSE(connection.SendFile(server.WorkDir() + "/x", "/no-dir/\x1b[2J"));
        // Without any record the loop below would pass without having checked anything.
        ASSERT_FALSE(capture.Records().empty());
        for (const LogRecord& record : capture.Records()) {
            for (const char c : record.text) {
                // The cast matters where char is signed: a byte from 0x80 up would be negative
                // there and would wrongly count as a control character.
                EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << record.text;
            }
        }
        // Control characters become \x and two hex digits, so the carriage return and line feed
        // appear as \x0d\x0a, while printable characters stay as they are.
        EXPECT_TRUE(
            HasRecord(capture, "Failed to sftp_open /upload/\\x1b[2J\\x1b]0;owned\\x07\\x0d\\x0a[fake|error] line"))
            << capture.Text();
    });
}

TEST_F(SecureConnectionTest, OutOfRangeSettingsAreRefused)
{
    using std::chrono::milliseconds;
    Sorvane::SftpClientConfig kept;
    // An unusual value that no case uses, so finding it later proves that the earlier settings are
    // still in force.
    kept.sftpSilenceTimeout = milliseconds(4321);
    ASSERT_TRUE(Sorvane::SetSftpClientConfig(kept));
    struct Case {
        const char* name;
        std::function<void(Sorvane::SftpClientConfig&)> change;
        const char* record;
    };
    // Each row spoils a single setting. The expected texts include the refused value where it is
    // short: 25 hours are 25 * 3600 * 1000 = 90000000 ms. The record for the largest possible
    // duration is compared only up to the number.
    const Case cases[] = {
        {"silence limit 0", [](auto& c) { c.sftpSilenceTimeout = milliseconds(0); },
         "SFTP setting sftpSilenceTimeout of 0 ms refused"},
        {"negative silence limit", [](auto& c) { c.sftpSilenceTimeout = milliseconds(-5); },
         "SFTP setting sftpSilenceTimeout of -5 ms refused"},
        {"endless silence limit", [](auto& c) { c.sftpSilenceTimeout = milliseconds::max(); },
         "SFTP setting sftpSilenceTimeout of "},
        {"collection time 0", [](auto& c) { c.sftpCollectionTimeout = milliseconds(0); },
         "SFTP setting sftpCollectionTimeout of 0 ms refused"},
        {"collection time of 25 h", [](auto& c) { c.sftpCollectionTimeout = std::chrono::hours(25); },
         "SFTP setting sftpCollectionTimeout of 90000000 ms refused"},
        {"file limit 0", [](auto& c) { c.sftpMaxFileBytes = 0; }, "SFTP byte limits of 0 refused"},
        {"collection limit 0", [](auto& c) { c.sftpMaxCollectionBytes = 0; }, "SFTP byte limits of 0 refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from the defaults, which the call above accepted for everything except the
        // silence timeout, so the changed setting is the only cause of the refusal.
        Sorvane::SftpClientConfig config;
        c.change(config);
        LogCapture capture;
        EXPECT_FALSE(Sorvane::SetSftpClientConfig(config));
        EXPECT_TRUE(HasRecord(capture, c.record)) << capture.Text();
        // A refused configuration must not be applied even in part, so the timeout set before the
        // loop has to survive every case.
        EXPECT_EQ(Sorvane::GetSftpClientConfig().sftpSilenceTimeout, milliseconds(4321));
    }
    // The limits of the range are accepted.
    kept.sftpSilenceTimeout = milliseconds(1);
    kept.sftpCollectionTimeout = std::chrono::hours(24);
    EXPECT_TRUE(Sorvane::SetSftpClientConfig(kept));
}

}  // namespace
}  // namespace SorvaneTest
