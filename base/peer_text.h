#pragma once
// Text a peer chose (a chassis' file names, versions and error texts, an SSH server's messages)
// on its way into a log record: control bytes and invalid UTF-8 could clear the reader's screen,
// set a terminal's title or forge a record of their own.

#include <string>
#include <string_view>

namespace Sorvane {

// `text` with every C0 and C1 control character, DEL and every byte that is not part of a valid
// UTF-8 sequence written as "\xNN", and "\" as "\\"; valid printable UTF-8 passes unchanged.
std::string PeerText(std::string_view text);

}  // namespace Sorvane
