/*
 * Fills one table from both families of modes, parses the options, then hands control to the
 * chosen mode. The table is filled before parsing because --help and usage errors print it. Bad
 * usage exits with 2, distinct from the 1 of a mode that cannot start.
 */
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "link/hostile_chassis/hostile_chassis.h"

namespace {

// A file that cannot be opened yields an empty string.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void PrintUsage(const SorvaneTest::HostileModes& modes)
{
    std::fputs("usage: hostile_chassis --address A --cert FILE --key FILE --mode NAME [--seconds N]\nmodes:\n", stderr);
    for (const auto& [name, mode] : modes) std::fprintf(stderr, "  %-24s %s\n", name.c_str(), mode.help.c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    SorvaneTest::HostileModes modes;
    SorvaneTest::AddTransportModes(modes);
    SorvaneTest::AddContentModes(modes);

    SorvaneTest::HostileOptions options;
    std::string mode;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help") {
            PrintUsage(modes);
            return 0;
        }
        if (i + 1 >= argc) {
            PrintUsage(modes);
            return 2;
        }
        // Advancing i here consumes the value, so "--mode --help" looks up a mode called "--help".
        const std::string value = argv[++i];
        if (option == "--address") {
            options.address = value;
        } else if (option == "--cert") {
            options.certPem = ReadFile(value);
        } else if (option == "--key") {
            options.keyPem = ReadFile(value);
        } else if (option == "--mode") {
            mode = value;
        } else if (option == "--seconds") {
            options.lifetime = std::chrono::seconds(std::stoi(value));
        } else {
            PrintUsage(modes);
            return 2;
        }
    }
    // Without --mode the name is empty, which no mode has, so the lookup fails.
    const auto chosen = modes.find(mode);
    if (chosen == modes.end() || options.address.empty()) {
        PrintUsage(modes);
        return 2;
    }
    // Transport modes normally leave through _exit, so code after this call would not run for
    // them.
    return chosen->second.run(options);
}
