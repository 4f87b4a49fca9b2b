#pragma once
// File reads and writes of the localization components. Every descriptor is opened close-on-exec,
// so that the external scripts started meanwhile on another thread inherit none of them.

#include <string>

namespace Sorvane {

// Reads the whole file. False when it cannot be opened or read; `error` then says why.
bool ReadWholeFile(const std::string& path, std::string& content, std::string& error);

// Replaces the file's content atomically: the text goes to a new file beside it, is flushed to
// disk, and is renamed over the old one, so a crash or a full disk never leaves a truncated file.
// False when any step fails (the old file is then untouched); `error` then says why.
bool WriteFileAtomically(const std::string& path, const std::string& content, std::string& error);

}  // namespace Sorvane
