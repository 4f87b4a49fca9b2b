#pragma once
// The certificate authority that the chassis' server certificates must chain to. Its PEM text is
// the deployment's: it is compiled in from the file named by the CMake option SORVANE_CA_CERT_FILE
// (empty when none was named, so that every handshake fails verification) and can be replaced for
// the whole process at run time. Connections made afterwards use the new text.

#include <string>

#include "sorvane/base/sorvane_export.h"

namespace Sorvane {

// Replaces the pinned CA certificate(s), PEM text of one or more certificates.
SORVANE_API void SetPinnedCaCertificate(std::string pemText);

// The PEM text currently pinned.
SORVANE_API std::string GetPinnedCaCertificate();

}  // namespace Sorvane
