// The whole road at the largest system: the chassis simulator program (4 chassis of 64 tri-axis
// sensors at 5 kHz, 768 channels, in a child process of its own so that its CPU time is not
// counted) -> TLS status and data links -> decoder with the filters a real 5 kHz tri-axis sensor
// runs (the sensors report their filters enabled: 20 taps on bz and by, none on bx) -> sample
// blocks -> callbackDataReady and, when recording, a FIFF recording.
//
// Every measurement runs in a fresh process of this program (--measure), so that its peak
// resident memory is its own: streaming alone, and streaming and recording for two recording
// lengths. It reports the CPU time of the library's threads per second of data (the share of one
// core the library needs; the application's callback and the sleeping main thread are not
// counted) and the peak resident memory, and prints the targets beside their figures: the
// library's share of one core while recording and while streaming alone, and the recording's
// memory above streaming alone, which must not grow with the recording's length.
//
// A lost or duplicated sample, a gap, a missing filter, or a recording of the wrong size exits
// non-zero.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench/bench_figures.h"
#include "bench/simulator_process.h"
#include "sorvane/core/sorvane_mgr.h"
#include "sorvane/link/tls_trust.h"

namespace {

using namespace std::chrono_literals;

constexpr int kChassis = 4;
constexpr int kSensors = 64;
constexpr int kChannels = kChassis * kSensors * 3;
constexpr int kFilteredChannels = kChassis * kSensors * 2;  // bz and by
constexpr double kRate = 5000;
constexpr const char* kAddress = "127.0.222.1";  // used by no test, which may run meanwhile
// Recording lengths, seconds: the memory above streaming alone must be the same for both.
constexpr int kShortSeconds = 8;
constexpr int kLongSeconds = 24;

constexpr double kCoreShareTarget = 5.0;       // % of one core, streaming and recording
constexpr double kStreamingShareTarget = 4.0;  // % of one core, streaming alone
constexpr double kRecordingMemoryTarget = 32;  // MiB above streaming alone
constexpr double kGrowthTolerance = 2;         // MiB a bounded recording may drift by chance

bool g_wrongResult = false;
std::map<std::string, nlohmann::json> g_figures;  // by "stream/<s>" and "record/<s>"

// Counts what arrives; the application side is kept as light as an application can be, and the
// CPU time it takes on the library's thread is measured so that it is not counted as the
// library's.
class Counter : public Sorvane::CallbackHandler {
public:
    void callbackAddChannel(Sorvane::StreamID) override { ++channels; }
    void callbackRemoveChannel(Sorvane::StreamID) override { ++removed; }
    void callbackDataReady(const Sorvane::SampleBlock& block) override
    {
        const double entered = BenchFigures::ThreadCpuSeconds();
        if (block.channels.size() == static_cast<size_t>(kChannels)) {  // else the channels are still coming in
            const size_t length = block.channels.front().samples.size();
            uint64_t blockNans = 0;
            for (const Sorvane::ChannelSamples& row : block.channels) {
                if (row.samples.size() != length) ++ragged;
                for (double value : row.samples) blockNans += std::isnan(value) ? 1 : 0;
            }
            nans += blockNans;
            samples += length;
        }
        callbackCpu.store(callbackCpu.load() + BenchFigures::ThreadCpuSeconds() - entered);
    }
    void callbackRecordingComplete(std::string, Sorvane::RecordingCompleteStatus status) override
    {
        completedEarly = status != Sorvane::RecordingCompleteStatus::Stopped;
    }

    std::atomic<int> channels{0};
    std::atomic<int> removed{0};
    std::atomic<uint64_t> samples{0};
    std::atomic<uint64_t> nans{0};
    std::atomic<int> ragged{0};
    std::atomic<double> callbackCpu{0.0};  // written by the connection thread only
    std::atomic<bool> completedEarly{false};
};

// Counts the filters the library installs: "Adding moving average for chan 0x... custom numCoeff N".
class FilterCounter : public Sorvane::CallbackHandlerLogger {
public:
    void callbackLog(int64_t, int, std::string, std::string message) override
    {
        if (message.find("Adding moving average for chan") != std::string::npos &&
            message.find("numCoeff 20") != std::string::npos) {
            ++filters;
        }
    }
    void callbackFlush() override {}

    std::atomic<int> filters{0};
};

// --measure stream|record SECONDS: one measurement in this fresh process; its figures as JSON.
int MeasureOnce(bool record, int seconds)
{
    char pattern[] = "/tmp/sorvane-bench-e2e-XXXXXX";
    const std::filesystem::path work = mkdtemp(pattern);
    // Removed on every way out, after the simulator and the system object are gone.
    const std::unique_ptr<const std::filesystem::path, void (*)(const std::filesystem::path*)> removeWork(
        &work, [](const std::filesystem::path* path) {
            std::error_code ignored;
            std::filesystem::remove_all(*path, ignored);
        });
    setenv("HOME", work.c_str(), 1);  // the settings cache goes there
    FilterCounter filterCounter;      // outlives the manager and every system object, which log to it
    Sorvane::SorvaneMgr manager;
    manager.RegisterLogger(&filterCounter);

    SimulatorProcess simulator;
    if (!simulator.Start(work.string(), kAddress,
                         {"--chassis", std::to_string(kChassis), "--sensors", std::to_string(kSensors), "--axes", "3",
                          "--rate", std::to_string(static_cast<int>(kRate)), "--filters"})) {
        std::fprintf(stderr, "the chassis simulator did not start\n");
        return 1;
    }
    Sorvane::SetPinnedCaCertificate(simulator.CaPem());

    Counter counter;
    auto system = manager.GetSystem(kAddress);
    system->RegisterCallbacks(&counter);
    if (!system->Connect()) {
        std::fprintf(stderr, "cannot connect to the simulator\n");
        return 1;
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while ((counter.channels < kChannels || counter.samples < 1000) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    if (record) {
        Sorvane::RecordingParams params;
        params.outputDir = (work / "recordings").string();
        params.fileStem = "largest";
        if (!system->StartRecording(params, {})) {
            std::fprintf(stderr, "the recording did not start\n");
            return 1;
        }
    }

    // Settled first: starting a recording holds the data path up briefly, and the samples queued
    // meanwhile would arrive inside the measured window.
    std::this_thread::sleep_for(1s);
    const uint64_t samplesBefore = counter.samples;
    const double processCpuBefore = BenchFigures::ProcessCpuSeconds();
    const double mainCpuBefore = BenchFigures::ThreadCpuSeconds();
    const double callbackCpuBefore = counter.callbackCpu;
    const auto started = std::chrono::steady_clock::now();
    // The resident set in the last second before stopping, sampled a few times a second: its
    // largest, compared between recording lengths, shows whether a recording grows with its length
    // (the process's peak also holds what stopping needs, which depends on where in a second it
    // stops).
    const auto ends = started + std::chrono::seconds(seconds);
    long lastSecondKiB = 0;
    for (auto now = started; now < ends; now = std::chrono::steady_clock::now()) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(100ms, ends - now));
        if (ends - std::chrono::steady_clock::now() <= 1s) {
            lastSecondKiB = std::max(lastSecondKiB, BenchFigures::StatusKiB("VmRSS:"));
        }
    }
    const double processCpu = BenchFigures::ProcessCpuSeconds() - processCpuBefore;
    const double mainCpu = BenchFigures::ThreadCpuSeconds() - mainCpuBefore;
    const double callbackCpu = counter.callbackCpu - callbackCpuBefore;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const uint64_t samplesDuring = counter.samples - samplesBefore;

    std::string file;
    if (record) system->StopRecording(file);
    system->Disconnect();
    system->RegisterCallbacks(nullptr);
    const double simulatorCpu = simulator.StopAndCpuSeconds();
    const double peakMiB = BenchFigures::PeakResidentMiB();

    const double dataSeconds = static_cast<double>(samplesDuring) / kRate;
    const double libraryCpu = processCpu - mainCpu - callbackCpu;
    std::error_code ignored;
    const uint64_t fileBytes = record ? std::filesystem::file_size(file, ignored) : 0;

    // The data kept pace with the clock (a client that falls behind loses samples at the
    // chassis), nothing was lost on the way, every field filter is in place, and the file holds
    // 4 bytes per value.
    const bool paced = std::abs(dataSeconds - wall) < 0.05 * wall;
    const uint64_t recordedValues = static_cast<uint64_t>(kChannels) * samplesDuring;
    if (!paced || counter.nans != 0 || counter.ragged != 0 || counter.removed != 0 || counter.completedEarly ||
        filterCounter.filters != kFilteredChannels || (record && fileBytes < recordedValues * 4)) {
        std::fprintf(stderr,
                     "wrong result: %.2f s of data in %.2f s, %llu NaN, %d ragged blocks, %d channels removed, "
                     "%d filters of 20 taps (expected %d), %llu bytes recorded%s\n",
                     dataSeconds, wall, static_cast<unsigned long long>(counter.nans), counter.ragged.load(),
                     counter.removed.load(), filterCounter.filters.load(), kFilteredChannels,
                     static_cast<unsigned long long>(fileBytes),
                     counter.completedEarly ? ", the recording ended early" : "");
        return 1;
    }
    const nlohmann::json figures = {{"data_s", dataSeconds},
                                    {"wall_s", wall},
                                    {"library_cpu_s", libraryCpu},
                                    {"callback_cpu_s", callbackCpu},
                                    {"main_cpu_s", mainCpu},
                                    {"simulator_cpu_s", simulatorCpu},
                                    {"peak_rss_mib", peakMiB},
                                    {"last_second_rss_mib", static_cast<double>(lastSecondKiB) / 1024.0},
                                    {"file_mib", static_cast<double>(fileBytes) / (1 << 20)},
                                    {"filters", filterCounter.filters.load()},
                                    {"load", BenchFigures::LoadAverage()}};
    std::printf("%s\n", figures.dump().c_str());
    return 0;
}

void BM_WholeRoadLargestSystem(benchmark::State& state)
{
    const bool record = state.range(0) != 0;
    const int seconds = static_cast<int>(state.range(1));
    for (auto _ : state) {
        const nlohmann::json figures =
            BenchFigures::RunFreshProcess({"--measure", record ? "record" : "stream", std::to_string(seconds)});
        if (!figures.is_object()) {
            state.SkipWithError("the measurement failed");
            g_wrongResult = true;
            return;
        }
        const double dataSeconds = figures["data_s"];
        state.counters["data_s"] = dataSeconds;
        state.counters["core_share_%"] = 100 * figures["library_cpu_s"].get<double>() / dataSeconds;
        state.counters["callback_share_%"] = 100 * figures["callback_cpu_s"].get<double>() / dataSeconds;
        state.counters["sim_share_%"] = 100 * figures["simulator_cpu_s"].get<double>() / dataSeconds;
        state.counters["peak_rss_MiB"] = figures["peak_rss_mib"];
        state.counters["rss_last_s_MiB"] = figures["last_second_rss_mib"];
        state.counters["file_MiB"] = figures["file_mib"];
        state.counters["load"] = figures["load"];
        g_figures[std::string(record ? "record/" : "stream/") + std::to_string(seconds)] = figures;
    }
}
BENCHMARK(BM_WholeRoadLargestSystem)
    ->ArgNames({"record", "s"})
    ->Args({0, kShortSeconds})
    ->Args({1, kShortSeconds})
    ->Args({1, kLongSeconds})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void PrintTargets()
{
    const auto stream = g_figures.find("stream/" + std::to_string(kShortSeconds));
    const auto shortRecording = g_figures.find("record/" + std::to_string(kShortSeconds));
    const auto longRecording = g_figures.find("record/" + std::to_string(kLongSeconds));
    if (stream == g_figures.end() || shortRecording == g_figures.end() || longRecording == g_figures.end()) return;
    char figure[200];
    auto share = [](const nlohmann::json& f) {
        return 100 * f["library_cpu_s"].get<double>() / f["data_s"].get<double>();
    };
    std::snprintf(figure, sizeof figure, "%.1f %% of one core (%.1f %% over %d s)", share(longRecording->second),
                  share(shortRecording->second), kShortSeconds);
    BenchFigures::PrintTarget("library threads at the largest system, streaming and recording with filters", figure,
                              "<= 5 %", share(longRecording->second) <= kCoreShareTarget,
                              longRecording->second["load"]);

    std::snprintf(figure, sizeof figure, "%.1f %% of one core over %d s", share(stream->second), kShortSeconds);
    BenchFigures::PrintTarget("library threads at the largest system, streaming alone with filters", figure, "<= 4 %",
                              share(stream->second) <= kStreamingShareTarget, stream->second["load"]);

    const double streaming = stream->second["peak_rss_mib"];
    const double aboveShort = shortRecording->second["peak_rss_mib"].get<double>() - streaming;
    const double aboveLong = longRecording->second["peak_rss_mib"].get<double>() - streaming;
    const double growth = longRecording->second["last_second_rss_mib"].get<double>() -
                          shortRecording->second["last_second_rss_mib"].get<double>();
    std::snprintf(figure, sizeof figure,
                  "%.1f MiB for %d s, %.1f MiB for %d s (streaming alone %.1f MiB); resident set before stopping "
                  "%+.1f MiB from %d s to %d s",
                  aboveShort, kShortSeconds, aboveLong, kLongSeconds, streaming, growth, kShortSeconds, kLongSeconds);
    BenchFigures::PrintTarget("peak resident memory of a recording above streaming alone", figure,
                              "<= 32 MiB, not growing with the length",
                              std::max(aboveShort, aboveLong) <= kRecordingMemoryTarget && growth < kGrowthTolerance,
                              longRecording->second["load"]);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--measure") == 0) {
        return MeasureOnce(std::strcmp(argv[2], "record") == 0, std::atoi(argv[3]));
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintTargets();
    return g_wrongResult ? 1 : 0;
}
