// sorvane-chassis-sim: a simulated chassis on this machine, for the demo and for trying the
// library without hardware. It streams a steady field record until interrupted.
//
//   sorvane-chassis-sim --certs DIR [--address 127.0.0.1] [--port 7755] [--data-port 7766]
//                       [--rate 1000] [--channels 4]
//
// DIR receives "ca.pem", the authority to pin in the client, made afresh at every start together
// with the simulator's server certificate, which stays in memory.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <string>

#include "sim/chassis_simulator.h"
#include "sim/steady_stream_behaviour.h"
#include "sim/test_certificates.h"

namespace {

void Usage()
{
    std::fprintf(stderr,
                 "usage: sorvane-chassis-sim --certs DIR [--address ADDR] [--port N] "
                 "[--data-port N] [--rate HZ] [--channels N]\n");
}

}  // namespace

int main(int argc, char** argv)
{
    SorvaneSim::SimulatorConfig config;
    std::string certDir;
    int channels = 4;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string option = argv[i];
            if (i + 1 >= argc) {
                Usage();
                return 2;
            }
            const std::string value = argv[++i];
            if (option == "--certs") {
                certDir = value;
            } else if (option == "--address") {
                config.address = value;
            } else if (option == "--port") {
                config.statusPort = static_cast<uint16_t>(std::stoul(value));
            } else if (option == "--data-port") {
                config.dataPort = static_cast<uint16_t>(std::stoul(value));
            } else if (option == "--rate") {
                config.sampleRateHz = std::stod(value);
            } else if (option == "--channels") {
                channels = std::stoi(value);
            } else {
                Usage();
                return 2;
            }
        }
    } catch (const std::exception&) {  // a number that does not parse
        Usage();
        return 2;
    }
    if (certDir.empty()) {
        Usage();
        return 2;
    }

    const SorvaneSim::TestCertificates certificates = SorvaneSim::TestCertificates::Make();
    if (certificates.caCertPem.empty()) {
        return 1;
    }
    const std::string caPath = certDir + "/ca.pem";
    std::ofstream(caPath) << certificates.caCertPem;
    config.serverCertPem = certificates.serverCertPem;
    config.serverKeyPem = certificates.serverKeyPem;

    // SIGINT and SIGTERM end the simulator; blocked here so that every thread inherits the mask
    // and only sigwait below receives them.
    sigset_t endSignals;
    sigemptyset(&endSignals);
    sigaddset(&endSignals, SIGINT);
    sigaddset(&endSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);

    SorvaneSim::ChassisSimulator simulator(
        config, std::make_unique<SorvaneSim::SteadyStreamBehaviour>(channels));
    if (!simulator.Start()) {
        return 1;
    }
    std::printf("chassis simulator on %s, status port %u, data port %u, CA in %s\n",
                config.address.c_str(), simulator.StatusPort(), config.dataPort, caPath.c_str());
    std::fflush(stdout);
    int received = 0;
    sigwait(&endSignals, &received);
    simulator.Stop();
    return 0;
}
