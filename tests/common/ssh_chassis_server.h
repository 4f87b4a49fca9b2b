#pragma once
// A real OpenSSH server in the role of a chassis' SFTP side, for tests that run as root.
//
// RunInSshNamespace runs the calling test's body in a child: the test binary again, under
// "unshare -n -m" with a filter naming that test, so that the body runs in a private network and
// mount namespace of its own and nothing it does reaches the machine. Inside, loopback is brought
// up; the user "log" exists only through private copies of passwd, shadow and group mounted over
// /etc's; a tmpfs over /srv holds the chroot whose "upload" directory the server offers as
// "/upload/"; a tmpfs over /run gives sshd its privilege-separation directory; and root's home and
// /etc/ssh/ssh_config carry an SSH configuration and a known_hosts file that would break every
// connection if the client read them. The user CA, the host key and the client's key and
// certificate are made at test time with ssh-keygen; sshd listens on 127.0.0.1 port 22, as the first
// process of a PID namespace of its own. The namespace child, sshd and every process sshd started
// end with the test process that started them, also one that aborts.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "sorvane/link/sftp_client_config.h"

namespace SorvaneTest {

// Runs `command` (a program looked up in PATH, then its arguments) and returns its exit status,
// -1 when it did not exit; what it printed on either output is added to `output`. It is ended
// after `limit`. Threads of the library may run meanwhile: unlike QProcess, which starts its child
// in the parent's memory, a plain fork keeps ThreadSanitizer's view of the calling thread intact.
int RunProgram(const std::vector<std::string>& command, std::string& output,
               std::chrono::seconds limit = std::chrono::seconds(60));

// A whole file's bytes; empty when it cannot be read.
std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);

class SshChassisServer {
public:
    // Skips the test with a message when not root.
    static void RunInSshNamespace(const std::function<void(SshChassisServer&)>& body);

    static constexpr const char* kHost = "127.0.0.1";

    // Local paths of the server's "/upload/" and of its root ("/").
    const std::string& UploadDir() const { return m_uploadDir; }
    const std::string& RootDir() const { return m_rootDir; }
    // A directory of the test's own, removed afterwards.
    const std::string& WorkDir() const { return m_workDir; }
    // Key, certificate signed by the server's user CA, and the server's host key as the one
    // accepted key; a silence limit of `silenceMs`.
    Sorvane::SftpClientConfig ClientConfig(int silenceMs = 10000) const;
    // A fresh ed25519 key pair with a certificate for "log" signed by a CA the server does not
    // trust, and the public-key line of a host key that is not the server's.
    Sorvane::SftpClientConfig UntrustedClientConfig() const;
    std::string ForeignHostKeyLine() const;
    // The server holds a second host key, of another algorithm (ECDSA): its public-key line.
    std::string SecondHostKeyLine() const;
    // Everything the server sends from port 22 leaves at `bitsPerSecond` at most (traffic
    // control on the namespace's loopback); the other links keep their speed.
    void ThrottleSends(int bitsPerSecond) const;
    // What sshd logged so far.
    std::string ServerLog() const;
    // Signals every process the server started for its sessions (never the listener).
    void SignalSessions(int signalNumber) const;
    // Signals the listener alone: stopped, it leaves new connections unanswered.
    void SignalListener(int signalNumber) const;
    // The listener and every process it started that runs now.
    std::vector<int> Processes() const;

private:
    SshChassisServer() = default;
    ~SshChassisServer();
    void Start();
    // Runs ssh-keygen with `arguments`; fails the test when it fails.
    void KeyGen(const std::vector<std::string>& arguments) const;
    std::vector<int> SessionPids() const;

    std::string m_workDir;
    std::string m_rootDir;
    std::string m_uploadDir;
    int m_serverPid = -1;  // the listener, first process of the server's PID namespace
    int m_keeperPid = -1;  // the listener's parent, outside that namespace
};

}  // namespace SorvaneTest
