#pragma once
// The benchmarks that compare with MNE-Python take one option of their own, --mne; every other
// argument goes to Google Benchmark.

#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

// Runs the registered benchmarks; true when --mne was given.
inline bool RunBenchmarksWithMneOption(int argc, char** argv)
{
    bool withMne = false;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--mne") == 0) {
            withMne = true;
        } else {
            args.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return withMne;
}
