#pragma once
// Moves single files between this computer and a chassis over SFTP (SSH port 22). The client
// authenticates with its ed25519 key and an OpenSSH user certificate, and accepts only the chassis
// host keys the application listed (link/sftp_client_config.h). No SSH configuration file and no
// known_hosts file is read: what the application set is all that counts.
//
// Use: construct, Open, then any number of SendFile and ReceiveFile (each runs its own SFTP
// session), then destroy. One thread at a time uses an object; several objects may exist at once.
// A chassis that stays silent for the configured time ends the session: every later step fails at
// once, so no call blocks for longer than that limit without progress. Cancel, from any thread,
// and a deadline end it the same way.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "sorvane/base/sorvane_export.h"

// libssh's handle types, declared again so that applications need no libssh headers.
struct ssh_session_struct;
struct sftp_session_struct;
struct sftp_file_struct;

namespace Sorvane {
class SilentPeerWatchdog;
}

class SORVANE_API SecureConnection {
public:
    static constexpr int sshPort = 22;

    // How ReceiveFile creates its local file.
    enum class LocalFile {
        CreateOrTruncate,  // a file already there is overwritten
        CreateNew,         // fails when anything is there already, a symbolic link included
    };

    // Bounds of one download.
    struct ReceiveOptions {
        LocalFile localFile = LocalFile::CreateOrTruncate;
        uint64_t maxBytes = UINT64_MAX;  // a remote file longer than this fails the download
        uint64_t minFreeBytes = 0;       // free space the local file's file system keeps
        bool missingIsError = true;      // a remote file that is not there: an error record, else debug
    };

    // Stores both; opens nothing.
    SecureConnection(std::string host, std::string user);
    ~SecureConnection();
    SecureConnection(const SecureConnection&) = delete;
    SecureConnection& operator=(const SecureConnection&) = delete;

    // Connects, checks the chassis' host key and authenticates. False when any step fails, with
    // the session closed again.
    bool Open();
    // Uploads the local file to the remote path (created with permissions 0600, or truncated).
    // False when the local file cannot be read whole or the chassis does not take every byte.
    bool SendFile(std::string localPath, std::string remotePath);
    // Downloads the remote path into the local file. False when the remote file cannot be read to
    // its end or the local file cannot be written whole; the local file then holds a part.
    bool ReceiveFile(std::string localPath, std::string remotePath, LocalFile mode = LocalFile::CreateOrTruncate);
    bool ReceiveFile(std::string localPath, std::string remotePath, const ReceiveOptions& options);
    // Disconnects and frees the SSH session, if any.
    void Close();

    // From any thread: ends the session at once, also in the middle of a transfer or of Open; the
    // step under way and every later one fail.
    void Cancel();
    // The session was ended by the silence limit, the deadline or Cancel: every later step fails.
    bool Ended() const;
    // No step of this object goes on past `deadline`.
    void SetDeadline(std::chrono::steady_clock::time_point deadline);

    // Start and end the SFTP subsystem; each transfer runs InitSftp first and SftpCleanup last.
    bool InitSftp();
    void SftpCleanup();

private:
    std::string sshHost;
    std::string sshUser;
    ssh_session_struct* sshSession = nullptr;
    int sshSocket = -1;  // the session's TCP socket, made by Open, closed by Close
    bool connected = false;
    sftp_session_struct* sftpSession = nullptr;
    sftp_file_struct* sftpReadFile = nullptr;
    sftp_file_struct* sftpWriteFile = nullptr;
    // Logs, once per session, why the watchdog ended it; true when it did.
    bool ReportWatchdog();

    std::unique_ptr<Sorvane::SilentPeerWatchdog> watchdog;  // lives as long as the object
    std::chrono::milliseconds silenceLimit{0};
    bool watchdogReported = false;
};
