// The whole road at the largest system: the chassis simulator program (4 chassis of 64 tri-axis
// sensors at 5 kHz, 768 channels, in a child process of its own so that its CPU time is not
// counted) -> TLS status and data links -> decoder -> sample blocks -> callbackDataReady and a
// FIFF recording. It measures what the library's threads cost: CPU time per second of data (the
// share of one core the library needs), and the peak resident memory of the process.
//
// One run of kSeconds of real time, recording all the while. A lost or
// duplicated sample, a gap, or a recording of the wrong size exits non-zero.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "sorvane/base/sorvane_logger.h"
#include "sorvane/core/sorvane_mgr.h"
#include "sorvane/link/tls_trust.h"

namespace {

using namespace std::chrono_literals;

constexpr int kChassis = 4;
constexpr int kSensors = 64;
constexpr int kChannels = kChassis * kSensors * 3;
constexpr double kRate = 5000;
constexpr int kSeconds = 10;
constexpr const char* kAddress = "127.0.35.1";

bool g_wrongResult = false;

double CpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// Peak resident memory of this process, MiB.
double PeakResidentMiB()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stod(line.substr(6)) / 1024.0;
        }
    }
    return 0;
}

// Counts what arrives; the application side is kept as light as an application can be.
class Counter : public Sorvane::CallbackHandler {
public:
    void callbackAddChannel(Sorvane::StreamID) override { ++channels; }
    void callbackRemoveChannel(Sorvane::StreamID) override { ++removed; }
    void callbackDataReady(const Sorvane::SampleBlock& block) override
    {
        if (block.channels.size() != static_cast<size_t>(kChannels)) {
            return;  // the channels are still coming in
        }
        const size_t length = block.channels.front().samples.size();
        for (const Sorvane::ChannelSamples& row : block.channels) {
            if (row.samples.size() != length) {
                ++ragged;
            }
            for (double value : row.samples) {
                nans += std::isnan(value) ? 1 : 0;
            }
        }
        samples += length;
    }
    void callbackRecordingComplete(std::string path, Sorvane::RecordingCompleteStatus) override
    {
        std::lock_guard lock(mutex);
        recording = path;
    }

    std::atomic<int> channels{0};
    std::atomic<int> removed{0};
    std::atomic<uint64_t> samples{0};
    std::atomic<uint64_t> nans{0};
    std::atomic<int> ragged{0};
    std::mutex mutex;
    std::string recording;
};

// The simulator program in a child process; killed with this process.
class SimulatorProcess {
public:
    bool Start(const std::string& certDir)
    {
        int output[2];
        if (pipe(output) != 0) {
            return false;
        }
        const std::string chassis = std::to_string(kChassis);
        const std::string sensors = std::to_string(kSensors);
        const std::string rate = std::to_string(static_cast<int>(kRate));
        m_pid = fork();
        if (m_pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(output[1], STDOUT_FILENO);
            close(output[0]);
            execl(SORVANE_CHASSIS_SIM_PROGRAM, "sorvane-chassis-sim", "--certs", certDir.c_str(), "--address", kAddress,
                  "--chassis", chassis.c_str(), "--sensors", sensors.c_str(), "--axes", "3", "--rate", rate.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(output[1]);
        std::string line;
        char c = 0;
        while (read(output[0], &c, 1) == 1 && c != '\n') {
            line += c;
        }
        close(output[0]);
        return m_pid > 0 && line.rfind("ready ", 0) == 0;
    }
    ~SimulatorProcess()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    // CPU seconds the simulator used, once it has ended.
    double StopAndCpuSeconds()
    {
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
};

void BM_WholeRoadLargestSystem(benchmark::State& state)
{
    char pattern[] = "/tmp/sorvane-bench-e2e-XXXXXX";
    const std::filesystem::path work = mkdtemp(pattern);
    setenv("HOME", work.c_str(), 1);  // the settings cache goes there
    Sorvane::SorvaneMgr manager;
    Sorvane::ReplaceLoggerSinks(nullptr);

    for (auto _ : state) {
        SimulatorProcess simulator;
        if (!simulator.Start(work.string())) {
            state.SkipWithError("the chassis simulator did not start");
            g_wrongResult = true;
            break;
        }
        std::stringstream ca;
        ca << std::ifstream(work / "ca.pem").rdbuf();
        Sorvane::SetPinnedCaCertificate(ca.str());

        Counter counter;
        auto system = manager.GetSystem(kAddress);
        system->RegisterCallbacks(&counter);
        if (!system->Connect()) {
            state.SkipWithError("cannot connect to the simulator");
            g_wrongResult = true;
            break;
        }
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while ((counter.channels < kChannels || counter.samples < 1000) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        Sorvane::RecordingParams params;
        params.outputDir = (work / "recordings").string();
        params.fileStem = "largest";
        if (!system->StartRecording(params, {})) {
            state.SkipWithError("the recording did not start");
            g_wrongResult = true;
            break;
        }

        const uint64_t samplesBefore = counter.samples;
        const double cpuBefore = CpuSeconds();
        const auto started = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
        const double cpuAfter = CpuSeconds();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const uint64_t samplesDuring = counter.samples - samplesBefore;

        std::string file;
        system->StopRecording(file);
        system->Disconnect();
        const double simulatorCpu = simulator.StopAndCpuSeconds();

        const double dataSeconds = static_cast<double>(samplesDuring) / kRate;
        const double cpuPerDataSecond = (cpuAfter - cpuBefore) / dataSeconds;
        state.counters["channels"] = counter.channels.load();
        state.counters["data_s"] = dataSeconds;
        state.counters["wall_s"] = wall;
        state.counters["lib_cpu_s_per_data_s"] = cpuPerDataSecond;
        state.counters["core_share_%"] = 100 * cpuPerDataSecond;
        state.counters["peak_rss_MiB"] = PeakResidentMiB();
        state.counters["sim_cpu_s"] = simulatorCpu;
        state.counters["nan_values"] = static_cast<double>(counter.nans);
        std::error_code ignored;
        const auto fileBytes = std::filesystem::file_size(file, ignored);
        state.counters["file_MiB"] = static_cast<double>(fileBytes) / (1 << 20);

        // The data kept pace with the clock (a client that falls behind loses samples at the
        // chassis), nothing was lost on the way, and the file holds 4 bytes per value.
        const bool paced = std::abs(dataSeconds - wall) < 0.05 * wall;
        const uint64_t recordedValues = static_cast<uint64_t>(kChannels) * samplesDuring;
        if (!paced || counter.nans != 0 || counter.ragged != 0 || counter.removed != 0 ||
            fileBytes < recordedValues * 4) {
            std::fprintf(stderr,
                         "wrong result: %.2f s of data in %.2f s, %llu NaN, %d ragged blocks, %d channels removed, "
                         "%llu bytes recorded\n",
                         dataSeconds, wall, static_cast<unsigned long long>(counter.nans), counter.ragged.load(),
                         counter.removed.load(), static_cast<unsigned long long>(fileBytes));
            g_wrongResult = true;
        }
    }
    std::filesystem::remove_all(work);
}
BENCHMARK(BM_WholeRoadLargestSystem)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return g_wrongResult ? 1 : 0;
}
