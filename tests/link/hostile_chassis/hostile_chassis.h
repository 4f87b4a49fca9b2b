#pragma once
// A chassis that misbehaves on purpose, run as a process of its own by the robustness tests so
// that its memory and its stalls are not the library's:
//   hostile_chassis --address A --cert FILE --key FILE --mode NAME [--seconds N]
// It serves the chassis ports at address A with the given PEM certificate and key and does to
// every client what its mode says, until --seconds have passed (60 by default) or it is killed.
// `hostile_chassis --help` lists the modes.

#include <chrono>
#include <functional>
#include <map>
#include <string>

namespace SorvaneTest {

struct HostileOptions {
    std::string address;  // numeric address to listen on, 127.x.y.z in tests
    std::string certPem;  // contents of --cert and --key
    std::string keyPem;
    std::chrono::seconds lifetime{60};
};

struct HostileMode {
    std::function<int(const HostileOptions&)> run;  // the process's exit status
    std::string help;                               // one line for --help
};

using HostileModes = std::map<std::string, HostileMode>;

// Misbehaviour of the transport: handshakes, records, reading and connecting.
void AddTransportModes(HostileModes& modes);
// Misbehaviour of what is said: status messages and data packets.
void AddContentModes(HostileModes& modes);

}  // namespace SorvaneTest
