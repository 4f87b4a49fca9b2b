#pragma once
// What several benchmarks measure the same way: CPU time of the process and of the calling thread,
// the resident set and its high-water mark, the load average beside a figure, the mean and median
// of per-iteration figures, a measurement in a fresh process of the same program, and the line
// that puts a figure beside its target (scripts/bench.sh collects those lines into its summary).

#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace BenchFigures {

inline double Seconds(const timeval& user, const timeval& system)
{
    return static_cast<double>(user.tv_sec + system.tv_sec) + static_cast<double>(user.tv_usec + system.tv_usec) * 1e-6;
}

// User and system CPU seconds of every thread of this process, ended threads included.
inline double ProcessCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return Seconds(usage.ru_utime, usage.ru_stime);
}

// CPU seconds of the calling thread, to the nanosecond.
inline double ThreadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A "Key:  N kB" line of /proc/self/status, KiB; 0 when absent.
inline long StatusKiB(const char* key)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
    }
    return 0;
}

// The high-water mark of this process's resident set, MiB. It starts afresh at exec, so a fresh
// process measures only itself.
inline double PeakResidentMiB() { return static_cast<double>(StatusKiB("VmHWM:")) / 1024.0; }

// Resets the high-water mark of the resident set to the present size; that size, KiB.
inline long ResetPeakResident()
{
    std::ofstream("/proc/self/clear_refs") << "5";
    return StatusKiB("VmRSS:");
}

// The one-minute load average of the machine now.
inline double LoadAverage()
{
    double load = 0.0;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

struct Spread {
    double mean = 0.0;
    double median = 0.0;
};

// Mean and median of per-iteration figures (the upper median for an even count).
inline Spread MeanAndMedian(std::vector<double> values)
{
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    return {std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size()),
            values[values.size() / 2]};
}

// Runs this program again with `arguments` and parses the last line of its standard output as
// JSON; null when it could not run, failed, or printed no JSON. Its standard error passes through.
inline nlohmann::json RunFreshProcess(const std::vector<std::string>& arguments)
{
    int output[2];
    if (pipe(output) != 0) return nullptr;
    std::vector<char*> argv;
    std::string self = "/proc/self/exe";
    argv.push_back(self.data());
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(output[1], STDOUT_FILENO);
        close(output[0]);
        close(output[1]);
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    close(output[1]);
    std::string text;
    char chunk[4096];
    for (ssize_t got; pid > 0 && (got = read(output[0], chunk, sizeof chunk)) > 0;) {
        text.append(chunk, static_cast<size_t>(got));
    }
    close(output[0]);
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the measurement in a fresh process failed (status %d)\n", status);
        return nullptr;
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const size_t lastLine = text.rfind('\n');
    nlohmann::json figures =
        nlohmann::json::parse(lastLine == std::string::npos ? text : text.substr(lastLine + 1), nullptr, false);
    return figures.is_discarded() ? nlohmann::json() : figures;
}

// One line "TARGET <what>: <figure> (target <target>, met|NOT MET; load average <n>)", with the
// load average of the machine when the figure was measured.
inline void PrintTarget(const std::string& what, const std::string& figure, const std::string& target, bool met,
                        double load)
{
    std::printf("TARGET %s: %s (target %s, %s; load average %.1f)\n", what.c_str(), figure.c_str(), target.c_str(),
                met ? "met" : "NOT MET", load);
    std::fflush(stdout);
}

}  // namespace BenchFigures
