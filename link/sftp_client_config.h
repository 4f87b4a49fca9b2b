#pragma once
// The SFTP client's credentials and the chassis host keys it trusts: settings the application
// supplies for the whole process, like the pinned CA of the TLS links. Sessions opened afterwards
// use the new values. None of them is ever logged.

#include <chrono>
#include <string>
#include <vector>

#include "sorvane/base/sorvane_export.h"

namespace Sorvane {

struct SftpClientConfig {
    // The client's ed25519 private key in the OpenSSH private-key text format, without pass
    // phrase.
    std::string sftpPrivateKey;
    // The OpenSSH user certificate of that key (ed25519 certificate type): the base64 text of its
    // blob, or the whole line of a "-cert.pub" file.
    std::string sftpUserCertificate;
    // The chassis host keys the client accepts, each an OpenSSH public-key line
    // ("ssh-ed25519 AAAA... comment"). A server whose host key is not listed is refused before
    // authentication; an empty list accepts no server.
    std::vector<std::string> sftpAcceptedHostKeys;
    // A chassis that sends nothing for this long while the client waits for it ends the session:
    // connecting, authenticating and every transfer step count, each answer restarts the clock.
    // Like sftpCollectionTimeout below, it must lie in 1 ms to 24 h.
    std::chrono::milliseconds sftpSilenceTimeout{15000};

    // Bounds of one diagnostics collection, so that a chassis cannot fill the computer's disk or
    // hold the connection thread: no downloaded file grows beyond sftpMaxFileBytes, all of them
    // together stay within sftpMaxCollectionBytes, the download stops before the free space of
    // the temporary directory's file system falls below sftpMinFreeBytes (as a recording stops),
    // and fetching ends sftpCollectionTimeout after it began. Far beyond any real collection; the
    // byte limits must not be 0.
    uint64_t sftpMaxFileBytes = uint64_t{4} << 30;
    uint64_t sftpMaxCollectionBytes = uint64_t{16} << 30;
    uint64_t sftpMinFreeBytes = 262144000;
    std::chrono::milliseconds sftpCollectionTimeout{30 * 60 * 1000};
};

// False, with an error record naming the setting, when a limit is out of range: the settings
// in force stay as they were.
SORVANE_API bool SetSftpClientConfig(SftpClientConfig config);
SORVANE_API SftpClientConfig GetSftpClientConfig();

}  // namespace Sorvane
