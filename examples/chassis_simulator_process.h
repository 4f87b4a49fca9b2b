#pragma once
// The chassis simulator program, run as a child process so that the example has a chassis to talk
// to when there is no hardware. Nothing here uses the library: a real application would connect to
// a real chassis instead.

#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

namespace SorvaneExample {

// What the simulated system looks like.
struct SimulatedSystem {
    int chassisCount = 1;
    int sensorsPerChassis = 16;
    int sampleRateHz = 1000;
};

class ChassisSimulatorProcess {
public:
    ChassisSimulatorProcess() = default;
    // Stops the simulator and removes its certificate directory.
    ~ChassisSimulatorProcess();
    ChassisSimulatorProcess(const ChassisSimulatorProcess&) = delete;
    ChassisSimulatorProcess& operator=(const ChassisSimulatorProcess&) = delete;

    // The simulator program beside `selfPath` (installed together) or in the build tree; "" when
    // neither exists.
    static std::string FindProgram(const std::string& selfPath);

    // Starts `program` on a free loopback address and waits until it reports that it listens. The
    // chassis ports are fixed, so an address in use is skipped for another one. False with
    // `error` set to one sentence when the simulator cannot be started, or at once when
    // `cancelled` (if given) becomes true while it waits.
    bool Start(const std::string& program, const SimulatedSystem& system, std::string& error,
               const std::atomic<bool>* cancelled = nullptr);

    // Ends the simulator (terminate, then kill after a grace period) and waits for it. Safe to call
    // more than once.
    void Stop();

    const std::string& Address() const { return m_address; }
    // PEM file of the authority that issued the simulator's certificate.
    const std::string& CaCertFile() const { return m_caCertFile; }

private:
    // One attempt on one address: 1 started, 0 address in use (try another), -1 failed.
    int TryAddress(const std::string& program, const SimulatedSystem& system, const std::string& address,
                   std::string& error, const std::atomic<bool>* cancelled);
    void StopProcess();
    void RemoveCertDir();

    pid_t m_pid = -1;
    std::string m_certDir;
    std::string m_address;
    std::string m_caCertFile;
};

}  // namespace SorvaneExample
