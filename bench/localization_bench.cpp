// Throughput of the localization readers and the cost of a settings-cache save and of running an
// external program. Every run checks what it read; a wrong result makes the program exit non-zero.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "sorvane/base/sorvane_logger.h"
#include "sorvane/localization/hpi_output_parser.h"
#include "sorvane/localization/localization_processor.h"
#include "sorvane/localization/subprocess_runner.h"
#include "sorvane/localization/system_settings_cache.h"

namespace {

// Set by Check and never cleared, so one bad result in any benchmark still decides the exit code
// after the later ones pass.
bool g_wrong = false;

// Reports through two channels: SkipWithError marks the benchmark itself as failed, and g_wrong
// carries the failure to main. Only the first failure of the whole program is printed to stderr,
// so a fault repeated in each iteration does not flood it.
void Check(benchmark::State& state, bool ok, const char* what)
{
    if (!ok && !g_wrong) std::fprintf(stderr, "wrong result: %s\n", what);
    if (!ok) {
        g_wrong = true;
        state.SkipWithError(what);
    }
}

std::filesystem::path TempDir()
{
    // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string, not a
    // literal.
    std::string pattern = "/tmp/sorvane-bench-XXXXXX";
    return ::mkdtemp(pattern.data()) != nullptr ? pattern : "/tmp";
}

// An HPI fit's output for `coils` coils, fed in the 4096-byte pieces a pipe read gives.
void BM_HpiOutput(benchmark::State& state)
{
    const int coils = static_cast<int>(state.range(0));
    std::string output = "fit log line\nRESULTS START\n";
    for (int c = 0; c < coils; ++c) {
        output += "coil" + std::to_string(c) + "\n";
        // The value lines end in CR LF while the others end in a bare LF, so the parser has to
        // cope with both.
        for (int i = 0; i < 8; ++i) output += "  -1.2345678e-02\r\n";
    }
    output += "RESULTS END\nSTATUS: PASS\n";
    for (auto _ : state) {
        // Made anew in each iteration, so that results left from an earlier pass cannot satisfy
        // the check.
        std::map<std::string, HpiResult> results;
        std::string errorText;
        HpiOutputParser parser(results, errorText);
        // Pieces ignore line ends. With 1000 coils, 27 header bytes, ten coils of 150 bytes and
        // seventeen of 151 make 4094, so the first piece ends after the "co" of "coil27" and the
        // parser must join the rest from the next Feed.
        for (size_t pos = 0; pos < output.size(); pos += 4096) {
            parser.Feed(output.data() + pos, std::min<size_t>(4096, output.size() - pos));
        }
        parser.Finish();
        Check(state,
              parser.Outcome() && results.size() == static_cast<size_t>(coils) &&
                  results.begin()->second.values[7] == -1.2345678e-02f,
              "HPI output");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * output.size()));
}
BENCHMARK(BM_HpiOutput)->Arg(1000);

void BM_LocationsFile(benchmark::State& state)
{
    const auto dir = TempDir();
    const auto path = (dir / "scan_locations.csv").string();
    const int sensors = static_cast<int>(state.range(0));
    {
        // The inner scope closes the stream, which flushes the file before the timed loop reads
        // it.
        std::ofstream file(path);
        file << "name,unused,label,x,y,z,xx,xy,xz,yx,yy,yz,zx,zy,zz\n";
        for (int s = 1; s <= sensors; ++s) {
            file << "s" << s << "_bz,-,P" << s << ",0.0123,-0.0456,0.0789,1,0,0,0,1,0,0,0,-1\n";
        }
    }
    for (auto _ : state) {
        Sorvane::LocalizationResult out;
        Sorvane::LocalizationProcessor::ParseLocationsCsv(path, nullptr, out);
        Check(state, out.positions.size() == static_cast<size_t>(sensors) && out.positions[1].position[1] == -0.0456,
              "locations file");
    }
    state.SetItemsProcessed(state.iterations() * sensors);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LocationsFile)->Arg(512);

// One atomic save (write, fsync, rename) of a cache holding 4 helmets of 128 sensors.
void BM_CacheSave(benchmark::State& state)
{
    const auto home = TempDir();
    const char* oldHome = std::getenv("HOME");
    // Copied before setenv runs, since changing the environment may invalidate the text getenv
    // points to.
    const std::string savedHome = oldHome != nullptr ? oldHome : "";
    ::setenv("HOME", home.c_str(), 1);
    SystemSettingsCache cache;
    cache.load({0x1a2b});
    for (int h = 0; h < 4; ++h) {
        SystemSettingsCache::LocationMap locations;
        // Keys and numbers are distinct but the strings repeat after 100: P5 and P105 both get
        // "00005".
        for (int s = 1; s <= 128; ++s) locations["P" + std::to_string(s)] = {s, "0000" + std::to_string(s % 100)};
        cache.sensorLocations["0x000000000000000" + std::to_string(h)] = locations;
    }
    for (auto _ : state) Check(state, cache.save(), "cache save");
    // A second object, so the comparison covers what was read back and not what is still in
    // memory. It loads before HOME is restored, while the scratch directory is still the home.
    SystemSettingsCache reloaded;
    Check(state, reloaded.load({0x1a2b}) && reloaded.sensorLocations == cache.sensorLocations, "cache reload");
    ::setenv("HOME", savedHome.c_str(), 1);
    std::filesystem::remove_all(home);
}
BENCHMARK(BM_CacheSave)->Unit(benchmark::kMicrosecond);

// Starting a program and collecting it: the fixed cost of every script run.
void BM_RunProgram(benchmark::State& state)
{
    Sorvane::SubprocessRunner runner;
    for (auto _ : state) {
        // Starts at -1 so that a code never filled in cannot pass for success.
        int32_t exitCode = -1;
        Check(state,
              runner.ForkExec({"/bin/true"}, false, nullptr) && runner.WaitForCompletion(&exitCode) && exitCode == 0,
              "run /bin/true");
    }
}
BENCHMARK(BM_RunProgram)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    logger.set_level(spdlog::level::warn);  // no "Detected HPI coil" records in the figures
    // Initialize takes the flags it knows out of argv; whatever remains is unrecognized and ends
    // the program with 2 before anything is measured, apart from the failure code of a wrong
    // result.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return g_wrong ? EXIT_FAILURE : EXIT_SUCCESS;
}
