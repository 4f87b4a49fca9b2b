#pragma once
// Fuzz bodies of readers that take a path: the input goes into a file of a scratch directory
// that lives as long as the process (removed at exit), so each run costs one small write.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace SorvaneTest {

inline const std::filesystem::path& FuzzScratchDir()
{
    struct Scratch {
        Scratch()
        {
            char pattern[] = "/tmp/sorvane-fuzz-XXXXXX";
            if (mkdtemp(pattern) != nullptr) path = pattern;
        }
        ~Scratch()
        {
            std::error_code ignored;
            if (!path.empty()) std::filesystem::remove_all(path, ignored);
        }
        std::filesystem::path path;
    };
    static const Scratch scratch;
    return scratch.path;
}

// Writes the input to `name` in the scratch directory, replacing it; the file's path.
inline std::string WriteFuzzFile(const std::string& name, const uint8_t* data, size_t size)
{
    const std::filesystem::path path = FuzzScratchDir() / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return path.string();
}

}  // namespace SorvaneTest
