#pragma once
// The links' side of the pinned CA (link/tls_trust.h): installing it into a TLS context.

#include <openssl/ssl.h>

namespace Sorvane {

// Makes the pinned certificates the only trust anchors of `context`. On failure logs which step
// failed and leaves the context without trust anchor, so that every handshake fails verification.
void InstallPinnedCa(SSL_CTX* context);

}  // namespace Sorvane
