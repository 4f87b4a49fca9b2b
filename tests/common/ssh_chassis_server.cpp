#include "common/ssh_chassis_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <QProcess>
#include <QProcessEnvironment>

namespace SorvaneTest {

namespace {

const char* const kInsideVariable = "SORVANE_TEST_SSH_NAMESPACE";
// The user "log" of the private passwd copy; no account of the machine is changed.
constexpr unsigned kLogUid = 61234;

void Mount(const char* source, const std::string& target, const char* type, unsigned long flags, const char* options)
{
    ASSERT_EQ(mount(source, target.c_str(), type, flags, options), 0)
        << "mount " << target << ": " << std::strerror(errno);
}

// A private copy of an /etc file with `line` appended, mounted over the original.
void AddLineToEtcFile(const std::string& workDir, const std::string& name, const std::string& line)
{
    const std::string copy = workDir + "/" + name;
    WriteFileBytes(copy, ReadFileBytes("/etc/" + name) + line + "\n");
    chmod(copy.c_str(), name == "shadow" ? 0640 : 0644);
    Mount(copy.c_str(), "/etc/" + name, nullptr, MS_BIND, nullptr);
}

bool CanConnect(const char* address, uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    inet_pton(AF_INET, address, &peer.sin_addr);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) == 0;
    close(fd);
    return connected;
}

// State letter and parent process id of `pid` from /proc; parent -1 when it is gone.
struct ProcessState {
    char state = '?';
    int parent = -1;
};

ProcessState StateOf(int pid)
{
    const std::string stat = ReadFileBytes("/proc/" + std::to_string(pid) + "/stat");
    const size_t nameEnd = stat.rfind(')');  // the command name may hold blanks and parentheses
    if (nameEnd == std::string::npos) return {};
    std::istringstream rest(stat.substr(nameEnd + 1));
    ProcessState result;
    rest >> result.state >> result.parent;
    return result;
}

int ParentOf(int pid) { return StateOf(pid).parent; }

// The parent's process id as /proc gives it, read with calls that are safe in the child of a fork.
int ParentOfSelf()
{
    char stat[512];
    const int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const ssize_t length = read(fd, stat, sizeof(stat) - 1);
    close(fd);
    if (length <= 0) return -1;
    stat[length] = '\0';
    const char* field = strrchr(stat, ')');  // then " S <parent>"
    if (field == nullptr || field[1] == '\0' || field[2] == '\0' || field[3] == '\0') return -1;
    return atoi(field + 4);
}

}  // namespace

int RunProgram(const std::vector<std::string>& command, std::string& output, std::chrono::seconds limit)
{
    std::vector<char*> argv;
    for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    int outputPipe[2];
    if (pipe2(outputPipe, O_CLOEXEC) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        dup2(outputPipe[1], STDOUT_FILENO);
        dup2(outputPipe[1], STDERR_FILENO);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(outputPipe[1]);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char chunk[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{outputPipe[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) == 0) {
            output += "\n(ended after " + std::to_string(limit.count()) + " s)";
            if (child > 0) kill(child, SIGKILL);
            break;
        }
        const ssize_t length = read(outputPipe[0], chunk, sizeof(chunk));
        if (length < 0 && errno == EINTR) continue;
        if (length <= 0) break;
        output.append(chunk, static_cast<size_t>(length));
    }
    close(outputPipe[0]);
    if (child < 0) return -1;
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadFileBytes(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

void WriteFileBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

void SshChassisServer::RunInSshNamespace(const std::function<void(SshChassisServer&)>& body)
{
    if (std::getenv(kInsideVariable) != nullptr) {
        // The namespace child ends with the test process that started it, even one that aborts.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        SshChassisServer server;
        server.Start();
        if (!::testing::Test::HasFatalFailure()) body(server);
        return;
    }
    if (geteuid() != 0) {
        GTEST_SKIP() << "an OpenSSH server in private network and mount namespaces needs root";
    }
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(kInsideVariable, "1");
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start("unshare", {"-n", "-m", "--propagation", "private",
                            QString::fromStdString(std::filesystem::read_symlink("/proc/self/exe").string()),
                            QString("--gtest_filter=%1.%2").arg(test->test_suite_name(), test->name())});
    ASSERT_TRUE(child.waitForFinished(180000)) << "the test's namespace child did not end";
    const std::string output = child.readAll().toStdString();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output;
    EXPECT_EQ(child.exitCode(), 0) << output;
    // The child ran this one test, and it passed.
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
}

void SshChassisServer::Start()
{
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    char pattern[] = "/tmp/sorvane-ssh-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_workDir = pattern;

    // The server's file system: /srv/chassis is its root (every component root-owned and closed
    // to others, as sshd's chroot demands), /srv/chassis/upload belongs to "log".
    Mount("tmpfs", "/srv", "tmpfs", 0, "mode=755");
    m_rootDir = "/srv/chassis";
    m_uploadDir = m_rootDir + "/upload";
    ASSERT_EQ(mkdir(m_rootDir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(m_uploadDir.c_str(), 0755), 0);
    ASSERT_EQ(chown(m_uploadDir.c_str(), kLogUid, kLogUid), 0);
    Mount("tmpfs", "/run", "tmpfs", 0, "mode=755");
    ASSERT_EQ(mkdir("/run/sshd", 0755), 0);

    const std::string uid = std::to_string(kLogUid);
    AddLineToEtcFile(m_workDir, "passwd", "log:x:" + uid + ":" + uid + "::/:/usr/sbin/nologin");
    AddLineToEtcFile(m_workDir, "shadow", "log:*:19000:0:99999:7:::");
    AddLineToEtcFile(m_workDir, "group", "log:x:" + uid + ":");
    if (::testing::Test::HasFatalFailure()) return;

    KeyGen({"-t", "ed25519", "-N", "", "-C", "chassis-host", "-f", m_workDir + "/host"});
    KeyGen({"-t", "ecdsa", "-N", "", "-C", "chassis-host-ecdsa", "-f", m_workDir + "/host-ecdsa"});
    KeyGen({"-t", "ed25519", "-N", "", "-C", "user-ca", "-f", m_workDir + "/ca"});
    KeyGen({"-t", "ed25519", "-N", "", "-C", "client", "-f", m_workDir + "/client"});
    KeyGen({"-s", m_workDir + "/ca", "-I", "sorvane-test", "-n", "log", "-V", "-5m:+1h", m_workDir + "/client.pub"});
    KeyGen({"-t", "ed25519", "-N", "", "-C", "other-host", "-f", m_workDir + "/other-host"});
    KeyGen({"-t", "ed25519", "-N", "", "-C", "other-ca", "-f", m_workDir + "/other-ca"});
    KeyGen({"-t", "ed25519", "-N", "", "-C", "stranger", "-f", m_workDir + "/stranger"});
    KeyGen(
        {"-s", m_workDir + "/other-ca", "-I", "stranger", "-n", "log", "-V", "-5m:+1h", m_workDir + "/stranger.pub"});
    if (::testing::Test::HasFatalFailure()) return;

    // Configuration a client must not read: it would send it to another port as another user and
    // distrust the server's host key.
    Mount("tmpfs", "/root", "tmpfs", 0, "mode=700");
    ASSERT_EQ(mkdir("/root/.ssh", 0700), 0);
    const std::string misleading = "Host *\n    Port 2222\n    User nobody\n    HostKeyAlgorithms ssh-rsa\n";
    WriteFileBytes("/root/.ssh/config", misleading);
    WriteFileBytes("/root/.ssh/known_hosts", "127.0.0.1 " + ForeignHostKeyLine() + "\n");
    WriteFileBytes(m_workDir + "/ssh_config", misleading);
    if (std::filesystem::exists("/etc/ssh/ssh_config")) {
        Mount((m_workDir + "/ssh_config").c_str(), "/etc/ssh/ssh_config", nullptr, MS_BIND, nullptr);
    }
    setenv("HOME", "/root", 1);

    const std::string config = m_workDir + "/sshd_config";
    WriteFileBytes(config, "ListenAddress 127.0.0.1:22\n"
                           "HostKey " +
                               m_workDir +
                               "/host\n"
                               "HostKey " +
                               m_workDir +
                               "/host-ecdsa\n"
                               "TrustedUserCAKeys " +
                               m_workDir +
                               "/ca.pub\n"
                               "AuthorizedKeysFile none\n"
                               "PasswordAuthentication no\n"
                               "KbdInteractiveAuthentication no\n"
                               "PubkeyAuthentication yes\n"
                               "UsePAM no\n"
                               "StrictModes no\n"
                               "PidFile none\n"
                               "AllowUsers log\n"
                               "Subsystem sftp internal-sftp\n"
                               "ForceCommand internal-sftp\n"
                               "ChrootDirectory " +
                               m_rootDir +
                               "\n"
                               "LogLevel VERBOSE\n");
    const std::string log = m_workDir + "/sshd.log";
    // sshd runs as the first process of a PID namespace of its own, so that every process it
    // starts ends with it: a session whose parent ended is adopted by the listener instead of
    // escaping to the machine's init, and when the listener ends the kernel ends all the others.
    // A keeper process outside stays its parent (the namespace's first process must have one that
    // waits for it) and passes its process id back through a pipe.
    int listenerPipe[2];
    ASSERT_EQ(pipe2(listenerPipe, O_CLOEXEC), 0);
    const pid_t testPid = getpid();
    m_keeperPid = fork();
    ASSERT_GE(m_keeperPid, 0);
    if (m_keeperPid == 0) {
        // Both end with this process, even one that aborts (sshd keeps its own session apart).
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != testPid || unshare(CLONE_NEWPID) != 0) _exit(127);
        const pid_t keeper = getpid();
        const pid_t listener = fork();
        if (listener == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // getppid gives 0 across the namespace boundary; /proc, mounted for the machine's
            // namespace, names the parent as the keeper knows itself.
            if (ParentOfSelf() != keeper) _exit(127);
            execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-f", config.c_str(), "-E", log.c_str(), nullptr);
            _exit(127);
        }
        if (listener < 0 || write(listenerPipe[1], &listener, sizeof(listener)) != sizeof(listener)) _exit(127);
        int status = 0;
        while (waitpid(listener, &status, 0) < 0 && errno == EINTR) {}
        _exit(0);
    }
    close(listenerPipe[1]);
    pid_t listener = -1;
    const bool known = read(listenerPipe[0], &listener, sizeof(listener)) == sizeof(listener);
    close(listenerPipe[0]);
    ASSERT_TRUE(known) << "sshd's PID namespace could not be made";
    m_serverPid = listener;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!CanConnect(kHost, 22)) {
        int status = 0;
        ASSERT_EQ(waitpid(m_keeperPid, &status, WNOHANG), 0) << "sshd ended: " << ServerLog();
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "sshd does not listen: " << ServerLog();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

SshChassisServer::~SshChassisServer()
{
    if (m_keeperPid > 0) {
        // The listener's end ends every process of its namespace, and the keeper waits for the
        // listener, which the kernel reaps only once all the others are gone.
        kill(m_serverPid > 0 ? m_serverPid : m_keeperPid, SIGKILL);
        waitpid(m_keeperPid, nullptr, 0);
    }
    if (m_workDir.empty()) return;
    // Tests mount file systems of their own inside the work directory: detach them first, last
    // mounted first, or removing the directory stops at them.
    std::vector<std::string> mountPoints;
    std::istringstream mounts(ReadFileBytes("/proc/self/mounts"));
    for (std::string device, mountPoint, rest; mounts >> device >> mountPoint && std::getline(mounts, rest);) {
        if (mountPoint.rfind(m_workDir + "/", 0) == 0) mountPoints.push_back(mountPoint);
    }
    for (auto point = mountPoints.rbegin(); point != mountPoints.rend(); ++point) {
        umount2(point->c_str(), MNT_DETACH);
    }
    std::error_code error;
    std::filesystem::remove_all(m_workDir, error);
}

void SshChassisServer::KeyGen(const std::vector<std::string>& arguments) const
{
    std::vector<std::string> command{"ssh-keygen", "-q"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::string output;
    ASSERT_EQ(RunProgram(command, output), 0) << output;
}

Sorvane::SftpClientConfig SshChassisServer::ClientConfig(int silenceMs) const
{
    Sorvane::SftpClientConfig config;
    config.sftpPrivateKey = ReadFileBytes(m_workDir + "/client");
    config.sftpUserCertificate = ReadFileBytes(m_workDir + "/client-cert.pub");
    config.sftpAcceptedHostKeys = {ReadFileBytes(m_workDir + "/host.pub")};
    config.sftpSilenceTimeout = std::chrono::milliseconds(silenceMs);
    return config;
}

Sorvane::SftpClientConfig SshChassisServer::UntrustedClientConfig() const
{
    Sorvane::SftpClientConfig config = ClientConfig();
    config.sftpPrivateKey = ReadFileBytes(m_workDir + "/stranger");
    config.sftpUserCertificate = ReadFileBytes(m_workDir + "/stranger-cert.pub");
    return config;
}

std::string SshChassisServer::ForeignHostKeyLine() const { return ReadFileBytes(m_workDir + "/other-host.pub"); }

std::string SshChassisServer::SecondHostKeyLine() const { return ReadFileBytes(m_workDir + "/host-ecdsa.pub"); }

void SshChassisServer::ThrottleSends(int bitsPerSecond) const
{
    const std::string rate = std::to_string(bitsPerSecond) + "bit";
    const std::string commands = "tc qdisc add dev lo root handle 1: htb default 10 r2q 1 && "
                                 "tc class add dev lo parent 1: classid 1:10 htb rate 10gbit && "
                                 "tc class add dev lo parent 1: classid 1:20 htb rate " +
                                 rate + " ceil " + rate +
                                 " && tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip sport 22 0xffff "
                                 "flowid 1:20";
    ASSERT_EQ(std::system(commands.c_str()), 0);
}

std::string SshChassisServer::ServerLog() const { return ReadFileBytes(m_workDir + "/sshd.log"); }

std::vector<int> SshChassisServer::SessionPids() const
{
    // Descendants of the listener: every session runs in a child of it, or in a child of that.
    std::vector<int> pids;
    if (m_serverPid <= 0) return pids;
    std::vector<int> parents{m_serverPid};
    while (!parents.empty()) {
        const int parent = parents.back();
        parents.pop_back();
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const int pid = std::stoi(name);
            if (ParentOf(pid) == parent) {
                pids.push_back(pid);
                parents.push_back(pid);
            }
        }
    }
    return pids;
}

void SshChassisServer::SignalSessions(int signalNumber) const
{
    // A session may be forking while the tree is read (sshd starts its post-authentication child
    // after the client has heard of its success): signal until a reading finds no process that
    // was not signalled yet, and for a stop, until every one of them has stopped.
    std::set<int> signalled;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        bool settled = true;
        for (const int pid : SessionPids()) {
            if (signalled.insert(pid).second) {
                kill(pid, signalNumber);
                settled = false;
            } else if (signalNumber == SIGSTOP) {
                const char state = StateOf(pid).state;
                if (state != 'T' && state != 't' && state != 'Z' && state != '?') settled = false;
            }
        }
        if (settled) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::vector<int> SshChassisServer::Processes() const
{
    std::vector<int> pids = SessionPids();
    if (m_serverPid > 0) pids.push_back(m_serverPid);
    return pids;
}

void SshChassisServer::SignalListener(int signalNumber) const
{
    if (m_serverPid > 0) kill(m_serverPid, signalNumber);
}

}  // namespace SorvaneTest
