/*
 * Opens an SSH session to a chassis over a TCP socket made here, admits only a server whose host
 * key is in the configured list, logs in with a certificate and copies files over SFTP in both
 * directions. A successful Open must come before SendFile or ReceiveFile, and each transfer sets
 * up its own SFTP session and takes it down again. The watchdog is shared by all steps: it
 * receives the socket before the SSH handshake, hears of progress as the server answers, and lets
 * go before the socket is closed. Failures are logged and returned as false.
 */
#include "sorvane/link/secure_connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <vector>

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include "sorvane/base/peer_text.h"
#include "sorvane/base/sorvane_logger.h"
#include "sorvane/link/sftp_client_config.h"
#include "sorvane/link/silent_peer_watchdog.h"

namespace {

using Sorvane::PeerText;

// Size of the stack buffer in both transfer directions, and so the most data that moves between
// two progress reports to the watchdog.
constexpr size_t kChunkBytes = 4096;
// Chunks downloaded between two looks at the local file system's free space (1 MiB).
constexpr uint64_t kChunksPerSpaceCheck = 256;
// libssh would otherwise look for its directory under the user's home, and a process without a
// passwd entry and without HOME could open no session: nothing is read from it anyway.
const char* const kSshDirectory = "/nonexistent";

// ssh_key is itself a pointer type, so Key below strips the pointer to let unique_ptr hold the
// handle and release it through libssh on every return path.
struct KeyFree {
    void operator()(ssh_key key) const { ssh_key_free(key); }
};
using Key = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;

// The whitespace-separated fields of one line of OpenSSH key text.
std::vector<std::string> Fields(const std::string& text)
{
    std::istringstream stream(text);
    std::vector<std::string> fields;
    // Extraction skips runs of blanks and line ends, so no field is ever empty, and blank text
    // gives an empty vector.
    for (std::string field; stream >> field;) fields.push_back(field);
    return fields;
}

// An OpenSSH public-key line ("type base64 [comment]"); null when it is none.
Key ImportPublicKey(const std::string& line)
{
    const std::vector<std::string> fields = Fields(line);
    // Text after the second field is ignored. A line that starts with anything but a key type
    // name, such as an options field, ends as null at the type lookup.
    if (fields.size() < 2) return nullptr;
    const ssh_keytypes_e type = ssh_key_type_from_name(fields[0].c_str());
    if (type == SSH_KEYTYPE_UNKNOWN) return nullptr;
    ssh_key key = nullptr;
    if (ssh_pki_import_pubkey_base64(fields[1].c_str(), type, &key) != SSH_OK) return nullptr;
    return Key(key);
}

// Host-key algorithms offered to the server: those of the accepted keys, so that a server holding
// several host keys presents one the client can recognise.
std::string HostKeyAlgorithms(const std::vector<Key>& keys)
{
    std::string algorithms;
    auto add = [&algorithms](const char* name) {
        if (algorithms.find(name) != std::string::npos) return;
        if (!algorithms.empty()) algorithms += ',';
        algorithms += name;
    };
    for (const Key& key : keys) {
        const ssh_keytypes_e type = ssh_key_type(key.get());
        // An RSA key is offered under its two SHA-2 signature names, because the key's own type
        // name stands for the old SHA-1 signature. An RSA key followed by an Ed25519 key gives
        // "rsa-sha2-512,rsa-sha2-256,ssh-ed25519".
        if (type == SSH_KEYTYPE_RSA) {
            add("rsa-sha2-512");
            add("rsa-sha2-256");
        } else if (const char* name = ssh_key_type_to_char(type)) {
            add(name);
        }
    }
    return algorithms;
}

// A TCP connection to host:port made within `timeout`, without Nagle's delay (each SFTP request
// waits for its answer); -1 when none could be made or `watchdog` was cancelled meanwhile.
int ConnectTcp(const std::string& host, int port, std::chrono::milliseconds timeout,
               const Sorvane::SilentPeerWatchdog& watchdog)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* addresses = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &addresses) != 0) return -1;
    // One deadline, counted from the end of the name lookup, covers all addresses together, so a
    // host with several addresses does not multiply the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int connectedFd = -1;
    for (addrinfo* address = addresses; address != nullptr && connectedFd < 0 && !watchdog.Cancelled();
         address = address->ai_next) {
        // Non-blocking, so that connect returns at once with EINPROGRESS and the wait happens in
        // the poll loop, where the deadline and a cancel are seen.
        const int fd =
            socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address->ai_protocol);
        if (fd < 0) continue;
        bool ok = connect(fd, address->ai_addr, address->ai_addrlen) == 0;
        if (!ok && errno == EINPROGRESS) {
            pollfd waiting{fd, POLLOUT, 0};
            int ready = 0;
            // In slices, so that a Cancel from another thread ends the wait soon.
            while (!watchdog.Cancelled()) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) break;
                // With 250 ms left the waits are at most about 100, 100 and 50 ms.
                ready = poll(&waiting, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
                // A result of 0 means only that the slice ran out, and EINTR that a signal came in
                // between; both go round again. Anything else ends the wait.
                if (ready != 0 && !(ready < 0 && errno == EINTR)) break;
                ready = 0;
            }
            int error = 0;
            socklen_t length = sizeof(error);
            // A socket also becomes ready when the connection attempt failed, so SO_ERROR has to
            // tell success from refusal.
            ok = ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
        const int noDelay = 1;
        // An address counts only once blocking mode is restored and Nagle's delay is off;
        // otherwise its descriptor is closed and the next address gets its turn.
        if (ok && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0 &&
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay)) == 0) {
            connectedFd = fd;
        } else {
            close(fd);
        }
    }
    freeaddrinfo(addresses);
    return connectedFd;
}

// Writes all of `length` bytes; false on an error.
bool WriteAll(int fd, const char* data, size_t length)
{
    // write may take only part of the data: if 1000 of 4096 bytes go out, the next round starts at
    // byte 1000 with 3096 left. A result of 0 counts as an error, which keeps the loop from
    // spinning without progress.
    while (length > 0) {
        const ssize_t written = write(fd, data, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

}  // namespace

// The watchdog is created with the object, not in Open, so Cancel, Ended and SetDeadline have
// something to act on before any connection exists.
SecureConnection::SecureConnection(std::string host, std::string user)
    : sshHost(std::move(host)), sshUser(std::move(user)), watchdog(std::make_unique<Sorvane::SilentPeerWatchdog>())
{
}

SecureConnection::~SecureConnection() { Close(); }

// Touches neither the session nor the socket directly; ConnectTcp notices the cancel between its
// poll slices.
void SecureConnection::Cancel() { watchdog->Cancel(); }

bool SecureConnection::Ended() const
{
    return watchdog->Cancelled() || watchdog->Fired() != Sorvane::SilentPeerWatchdog::Reason::None;
}

void SecureConnection::SetDeadline(std::chrono::steady_clock::time_point deadline) { watchdog->SetDeadline(deadline); }

// Adds the watchdog's reason to a failure that libssh reports only as a broken connection. True
// means the watchdog has fired, whether or not this call wrote the log line; false means the
// failure had another cause.
bool SecureConnection::ReportWatchdog()
{
    const Sorvane::SilentPeerWatchdog::Reason reason = watchdog->Fired();
    if (reason == Sorvane::SilentPeerWatchdog::Reason::None) return false;
    // One failure can pass through several callers of this method; the flag keeps the log to one
    // line per connection.
    if (watchdogReported) return true;
    watchdogReported = true;
    switch (reason) {
    case Sorvane::SilentPeerWatchdog::Reason::Silence:
        logger.error("SFTP session with {} ended: the chassis sent nothing for {} ms (the silence limit "
                     "sftpSilenceTimeout)",
                     sshHost, silenceLimit.count());
        break;
    case Sorvane::SilentPeerWatchdog::Reason::Deadline:
        logger.error("SFTP session with {} ended: its time limit passed", sshHost);
        break;
    default:
        logger.info("SFTP session with {} ended: stopped by the library", sshHost);
        break;
    }
    return true;
}

// Leaves either an authenticated session or nothing at all: each failure path after the session is
// created runs Close before returning false.
bool SecureConnection::Open()
{
    // A repeated Open drops the earlier session and socket first, which would otherwise leak.
    Close();
    // A single copy of the settings serves the whole attempt, so the keys, the certificate and the
    // timeout belong together.
    const Sorvane::SftpClientConfig config = Sorvane::GetSftpClientConfig();
    sshSession = ssh_new();
    if (sshSession == nullptr) {
        logger.error("Failed to get ssh session");
        Close();
        return false;
    }
    std::vector<Key> acceptedKeys;
    // An unreadable entry is skipped and the others still count. The log numbers entries from 1.
    // If none is usable, the host key check below refuses every server.
    for (size_t i = 0; i < config.sftpAcceptedHostKeys.size(); ++i) {
        if (Key key = ImportPublicKey(config.sftpAcceptedHostKeys[i])) {
            acceptedKeys.push_back(std::move(key));
        } else {
            logger.warn("Accepted SFTP host key {} is not an OpenSSH public-key line; it is ignored", i + 1);
        }
    }
    // Nothing but these settings: no configuration file, no known_hosts file.
    const bool processConfig = false;
    const int port = sshPort;
    silenceLimit = config.sftpSilenceTimeout;
    // libssh takes whole seconds here, so the limit is rounded up to avoid undercutting the
    // watchdog: 2500 ms becomes 3 s, and 0 ms becomes 1 s.
    const long timeoutSeconds =
        std::max<long>(1, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(silenceLimit).count()));
    ssh_options_set(sshSession, SSH_OPTIONS_PROCESS_CONFIG, &processConfig);
    ssh_options_set(sshSession, SSH_OPTIONS_HOST, sshHost.c_str());
    ssh_options_set(sshSession, SSH_OPTIONS_PORT, &port);
    ssh_options_set(sshSession, SSH_OPTIONS_USER, sshUser.c_str());
    ssh_options_set(sshSession, SSH_OPTIONS_SSH_DIR, kSshDirectory);
    ssh_options_set(sshSession, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_options_set(sshSession, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    ssh_options_set(sshSession, SSH_OPTIONS_TIMEOUT, &timeoutSeconds);
    // With no usable key the list stays at libssh's default, since an empty list would name no
    // algorithm.
    if (const std::string algorithms = HostKeyAlgorithms(acceptedKeys); !algorithms.empty()) {
        ssh_options_set(sshSession, SSH_OPTIONS_HOSTKEYS, algorithms.c_str());
    }

    logger.info("Connecting SFTP to {}", sshHost);
    // The socket is made here, so that the watchdog guards it from the first byte on.
    const int socketFd = ConnectTcp(sshHost, sshPort, silenceLimit, *watchdog);
    if (socketFd >= 0) {
        // The session uses the socket but never closes it: Close does.
        sshSocket = socketFd;
        ssh_options_set(sshSession, SSH_OPTIONS_FD, &socketFd);
        // Each new socket gets its own report; without this reset, a second Open on the same
        // object would end without its reason in the log.
        watchdogReported = false;
        watchdog->Watch(socketFd, silenceLimit);
    }
    // The socket test comes first because ssh_connect without a descriptor would open a connection
    // of its own, outside the watchdog's guard.
    if (socketFd < 0 || ssh_connect(sshSession) != SSH_OK) {
        logger.error("Failed to connect ssh session");
        ReportWatchdog();
        Close();
        return false;
    }
    // Means that the handshake is done, not that the user is logged in. Close relies on it to
    // decide whether to send a disconnect.
    connected = true;
    watchdog->Progress();

    ssh_key serverKey = nullptr;
    // Stays false when the server key cannot be fetched or the accepted list is empty, so refusal
    // is the default. The check has to stay ahead of the authentication calls, which would
    // otherwise present the certificate to an unknown host.
    bool accepted = false;
    if (ssh_get_server_publickey(sshSession, &serverKey) == SSH_OK) {
        for (const Key& key : acceptedKeys) {
            accepted = accepted || ssh_key_cmp(serverKey, key.get(), SSH_KEY_CMP_PUBLIC) == 0;
        }
        ssh_key_free(serverKey);
    }
    if (!accepted) {
        logger.error("SFTP host key of {} is not among the accepted host keys: refused before "
                     "authentication (check the accepted host keys the application sets)",
                     sshHost);
        Close();
        return false;
    }

    // The setting may be a full line or the bare base64 text: "type AAAA name" and "AAAA" both
    // yield "AAAA".
    const std::vector<std::string> certificateFields = Fields(config.sftpUserCertificate);
    const std::string certificateBase64 =
        certificateFields.size() >= 2 ? certificateFields[1] : (certificateFields.empty() ? "" : certificateFields[0]);
    ssh_key certificateKey = nullptr;
    // The type is fixed, so only an Ed25519 certificate can be imported.
    if (ssh_pki_import_cert_base64(certificateBase64.c_str(), SSH_KEYTYPE_ED25519_CERT01, &certificateKey) != SSH_OK) {
        logger.error("Failed to import cert");
        Close();
        return false;
    }
    const Key certificate(certificateKey);
    // Only asks whether the server would accept this certificate; nothing is signed yet. The null
    // user name makes libssh use the one set in the options above.
    if (ssh_userauth_try_publickey(sshSession, nullptr, certificate.get()) != SSH_AUTH_SUCCESS) {
        logger.error("Failed to authenticate ssh session");
        ReportWatchdog();
        Close();
        return false;
    }
    watchdog->Progress();
    ssh_key privateKeyHandle = nullptr;
    // No passphrase and no callback are given, so the key has to be stored unencrypted.
    if (ssh_pki_import_privkey_base64(config.sftpPrivateKey.c_str(), nullptr, nullptr, nullptr, &privateKeyHandle) !=
        SSH_OK) {
        logger.error("Failed to import privkey");
        Close();
        return false;
    }
    const Key privateKey(privateKeyHandle);
    // The certificate must be attached to the private key before the login, so that the signature
    // is presented together with it. A failed copy is turned into SSH_AUTH_ERROR and shares the
    // error path below.
    const int result = ssh_pki_copy_cert_to_privkey(certificate.get(), privateKey.get()) == SSH_OK
                           ? ssh_userauth_publickey(sshSession, nullptr, privateKey.get())
                           : SSH_AUTH_ERROR;
    if (result != SSH_AUTH_SUCCESS) {
        logger.error("Failed to authenticate private key, err: {}", result);
        ReportWatchdog();
        Close();
        return false;
    }
    watchdog->Progress();
    return true;
}

// May be called at any time and more than once, because each step is guarded and the members are
// reset. SFTP handles go first: they depend on the SSH session, and closing them exchanges
// messages with the server, which the watchdog should still be guarding.
void SecureConnection::Close()
{
    SftpCleanup();
    // The watchdog lets go of the socket before it is closed.
    watchdog->Release();
    if (sshSession != nullptr) {
        if (connected) ssh_disconnect(sshSession);
        ssh_free(sshSession);
    }
    if (sshSocket >= 0) close(sshSocket);
    sshSocket = -1;
    sshSession = nullptr;
    connected = false;
}

// On failure a half-made sftpSession may remain in the member, so the caller has to run
// SftpCleanup after false as well as after a finished transfer.
bool SecureConnection::InitSftp()
{
    if (sshSession == nullptr || !connected) {
        logger.error("InitSftp sshSession not open");
        return false;
    }
    sftpSession = sftp_new(sshSession);
    if (sftpSession == nullptr) {
        logger.error("Failed to create sftp session: {}", PeerText(ssh_get_error(sshSession)));
        ReportWatchdog();
        return false;
    }
    if (sftp_init(sftpSession) != SSH_OK) {
        logger.error("Failed to init sftp session");
        ReportWatchdog();
        return false;
    }
    watchdog->Progress();
    return true;
}

// File handles are closed before the SFTP session they belong to. The null checks let it run after
// a setup that stopped at any point.
void SecureConnection::SftpCleanup()
{
    if (sftpReadFile != nullptr) sftp_close(sftpReadFile);
    if (sftpWriteFile != nullptr) sftp_close(sftpWriteFile);
    if (sftpSession != nullptr) sftp_free(sftpSession);
    sftpReadFile = nullptr;
    sftpWriteFile = nullptr;
    sftpSession = nullptr;
}

bool SecureConnection::SendFile(std::string localPath, std::string remotePath)
{
    if (!InitSftp()) {
        logger.error("SendFile failed to InitSftp");
        SftpCleanup();
        return false;
    }
    // Opened before the remote file, so a missing local file does not create or empty the one on
    // the chassis.
    const int localFd = open(localPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (localFd < 0) {
        logger.error("Cannot open local file {}", localPath);
        SftpCleanup();
        return false;
    }
    // Replaces an existing remote file from the start; a newly created one is requested with
    // owner-only access. After a later failure the remote file may hold only part of the data.
    sftpWriteFile = sftp_open(sftpSession, remotePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (sftpWriteFile == nullptr) {
        logger.error("Failed to sftp_open {} err: {}", PeerText(remotePath), PeerText(ssh_get_error(sshSession)));
        ReportWatchdog();
        close(localFd);
        SftpCleanup();
        return false;
    }
    bool ok = true;
    char chunk[kChunkBytes];
    while (true) {
        const ssize_t count = read(localFd, chunk, sizeof(chunk));
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            logger.error("Failed to read local file {}; the upload to {} is incomplete", localPath,
                         PeerText(remotePath));
            ok = false;
            break;
        }
        // End of the local file. An empty file gets here on the first round and counts as a
        // successful upload of zero bytes.
        if (count == 0) break;
        // A write that took fewer bytes than offered is treated as a failure, not continued.
        if (sftp_write(sftpWriteFile, chunk, static_cast<size_t>(count)) != count) {
            logger.error("Failed to sftp_write {} bytes, err: {}", count, PeerText(ssh_get_error(sshSession)));
            ReportWatchdog();
            ok = false;
            break;
        }
        watchdog->Progress();
    }
    close(localFd);
    SftpCleanup();
    return ok;
}

bool SecureConnection::ReceiveFile(std::string localPath, std::string remotePath, LocalFile mode)
{
    // Every option except the file mode keeps the default that ReceiveOptions gives it.
    ReceiveOptions options;
    options.localFile = mode;
    return ReceiveFile(std::move(localPath), std::move(remotePath), options);
}

bool SecureConnection::ReceiveFile(std::string localPath, std::string remotePath, const ReceiveOptions& options)
{
    if (!InitSftp()) {
        logger.error("ReceiveFile failed to InitSftp");
        SftpCleanup();
        return false;
    }
    // The remote file is opened first, so that a missing one leaves the local path untouched.
    sftpReadFile = sftp_open(sftpSession, remotePath.c_str(), O_RDONLY, 0);
    if (sftpReadFile == nullptr) {
        // A missing file still returns false; only the log level drops to debug when the caller
        // has said that absence is normal.
        const bool missing = sftp_get_error(sftpSession) == SSH_FX_NO_SUCH_FILE;
        const auto level = missing && !options.missingIsError ? spdlog::level::debug : spdlog::level::err;
        logger.log(level, "Failed to sftp_open {} err: {}", PeerText(remotePath), PeerText(ssh_get_error(sshSession)));
        ReportWatchdog();
        SftpCleanup();
        return false;
    }
    watchdog->Progress();
    // CreateNew fails if the path already exists, even as a symbolic link, whereas the other mode
    // empties and reuses an existing file.
    const int flags = options.localFile == LocalFile::CreateNew ? O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC
                                                                : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    const int localFd = open(localPath.c_str(), flags, 0600);
    if (localFd < 0) {
        logger.error("Unable to open file: {}", PeerText(localPath));
        SftpCleanup();
        return false;
    }
    bool ok = true;
    uint64_t received = 0;
    char chunk[kChunkBytes];
    for (uint64_t chunks = 0;; ++chunks) {
        // Looks before the first read and then at chunks 256, 512 and so on. A read may return
        // less than a full buffer, so 1 MiB is the most that arrives between two looks. A minimum
        // of 0 turns the check off.
        if (options.minFreeBytes > 0 && chunks % kChunksPerSpaceCheck == 0) {
            struct statvfs space {};
            // A failed query counts as too little space. f_bavail counts blocks open to
            // unprivileged users, in units of f_frsize: 1000 blocks of 4096 bytes are 4096000
            // bytes. The cast keeps the product in 64 bits.
            if (fstatvfs(localFd, &space) != 0 ||
                static_cast<uint64_t>(space.f_bavail) * space.f_frsize < options.minFreeBytes) {
                logger.error("Download of {} stopped after {} bytes: less than {} bytes free beside {}",
                             PeerText(remotePath), received, options.minFreeBytes, PeerText(localPath));
                ok = false;
                break;
            }
        }
        const ssize_t count = sftp_read(sftpReadFile, chunk, sizeof(chunk));
        if (count == 0) break;
        if (count < 0) {
            logger.error("Failed to sftp_read {} err: {}", PeerText(remotePath), PeerText(ssh_get_error(sshSession)));
            ReportWatchdog();
            ok = false;
            break;
        }
        watchdog->Progress();
        received += static_cast<uint64_t>(count);
        // Tested before the write, so the local file never grows past the limit. With a limit of
        // 10000 and full chunks, the total goes 4096, 8192, 12288, and the third chunk is dropped.
        // A file of exactly the limit passes.
        if (received > options.maxBytes) {
            logger.error("Download of {} stopped: the file is longer than the limit of {} bytes", PeerText(remotePath),
                         options.maxBytes);
            ok = false;
            break;
        }
        if (!WriteAll(localFd, chunk, static_cast<size_t>(count))) {
            logger.error("Failed to write local file {}", PeerText(localPath));
            ok = false;
            break;
        }
    }
    SftpCleanup();
    // Some file systems report a failed write only at close, so its result decides too. The test
    // of ok avoids a second message after an earlier failure. When the result is false, the local
    // file may remain with partial content, and removing it is left to the caller.
    if (close(localFd) != 0 && ok) {
        logger.error("Failed to write local file {}", PeerText(localPath));
        ok = false;
    }
    return ok;
}
