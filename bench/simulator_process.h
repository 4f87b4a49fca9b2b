#pragma once
// The chassis simulator program (sorvane-chassis-sim) in a child process of its own, so that its
// CPU time and memory are not counted as the library's. It makes its own certificates and writes
// its CA to <certDir>/ca.pem; the benchmark trusts that CA. Ended with the benchmark (also when
// the benchmark dies, through the parent-death signal).

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

class SimulatorProcess {
public:
    // Starts the simulator on `address` with its options (e.g. "--chassis", "4") and waits for its
    // ready line; false when it did not start.
    bool Start(const std::string& certDir, const std::string& address, const std::vector<std::string>& options)
    {
        int output[2];
        if (pipe(output) != 0) return false;
        std::vector<std::string> arguments = {"sorvane-chassis-sim", "--certs", certDir, "--address", address};
        arguments.insert(arguments.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(output[1], STDOUT_FILENO);
            close(output[0]);
            close(output[1]);
            execv(SORVANE_CHASSIS_SIM_PROGRAM, argv.data());
            _exit(127);
        }
        close(output[1]);
        // "ready <address> <status port> <ca-pem-path>"
        std::string line;
        char c = 0;
        while (m_pid > 0 && read(output[0], &c, 1) == 1 && c != '\n') line += c;
        close(output[0]);
        std::istringstream words(line);
        std::string ready, listening;
        words >> ready >> listening >> m_statusPort;
        if (m_pid <= 0 || ready != "ready") return false;
        std::stringstream ca;
        ca << std::ifstream(certDir + "/ca.pem").rdbuf();
        m_caPem = ca.str();
        return !m_caPem.empty();
    }

    ~SimulatorProcess()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }

    uint16_t StatusPort() const { return m_statusPort; }
    const std::string& CaPem() const { return m_caPem; }

    // Ends the simulator; the CPU seconds it used.
    double StopAndCpuSeconds()
    {
        if (m_pid <= 0) return 0.0;
        rusage usage{};
        kill(m_pid, SIGTERM);
        int status = 0;
        wait4(m_pid, &status, 0, &usage);
        m_pid = -1;
        return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    }

private:
    pid_t m_pid = -1;
    uint16_t m_statusPort = 0;
    std::string m_caPem;
};
