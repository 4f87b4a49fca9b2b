#pragma once
// A simulated chassis on a loopback address of the test program's own. The chassis ports are
// fixed, so test programs that listen at the same time on this machine, also those of another
// work tree, must not share an address: each program takes a block of addresses by its process
// id, and moves on to another block when an address is taken all the same.

#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "sim/chassis_simulator.h"
#include "sim/test_certificates.h"
#include "sorvane/link/tls_trust.h"

namespace SorvaneTest {

// 127.<suite>.<block>.<index>: `suite` (1 to 255) tells test suites apart, the block comes from
// the process id and `attempt`, `index` (1 to 254) tells the addresses of one test apart.
inline std::string OwnLoopbackAddress(int suite, int index, int attempt = 0)
{
    const long block = (static_cast<long>(getpid()) + 97L * attempt) % 254 + 1;
    return "127." + std::to_string(suite) + "." + std::to_string(block) + "." + std::to_string(index);
}

// A simulator configuration with the test certificates, whose CA the library is set to trust.
inline SorvaneSim::SimulatorConfig TrustedSimulatorConfig()
{
    const SorvaneSim::TestCertificates& certificates = SorvaneSim::TestCertificates::Shared();
    Sorvane::SetPinnedCaCertificate(certificates.caCertPem);
    SorvaneSim::SimulatorConfig config;
    config.serverCertPem = certificates.serverCertPem;
    config.serverKeyPem = certificates.serverKeyPem;
    return config;
}

// Starts a simulator with `config` on the first such address where it can listen, which goes to
// `address`; null when none could be used. `behaviour` makes the chassis for each try (none: the
// simulator's steady stream).
inline std::unique_ptr<SorvaneSim::ChassisSimulator>
StartSimulatorOnOwnAddress(SorvaneSim::SimulatorConfig config, int suite, int index, std::string& address,
                           const std::function<std::unique_ptr<SorvaneSim::ChassisBehaviour>()>& behaviour = nullptr)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        config.address = OwnLoopbackAddress(suite, index, attempt);
        auto simulator = std::make_unique<SorvaneSim::ChassisSimulator>(config, behaviour ? behaviour() : nullptr);
        if (simulator->Start()) {
            address = config.address;
            return simulator;
        }
    }
    return nullptr;
}

}  // namespace SorvaneTest
