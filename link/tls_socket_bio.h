#pragma once
// A socket BIO for the links' TLS sessions whose writes never raise SIGPIPE: a write to a peer that
// has gone away fails with EPIPE instead of ending the process, and the library changes no
// process-wide signal disposition to get there.

#include <openssl/bio.h>

namespace Sorvane {

// A BIO over the connected socket `socketFd`, which the BIO does not close; nullptr on failure.
BIO* NewNoSigpipeSocketBio(int socketFd);

// Whether the last receive of such a BIO took all the socket held: it returned less than it asked
// for (nothing included). A reader that has used up what the TLS layer holds need not ask the
// socket once more only to hear that it is empty.
bool SocketBioDrained(BIO* bio);

}  // namespace Sorvane
