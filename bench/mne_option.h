#pragma once
// The benchmarks that compare with MNE-Python take one option of their own, --mne; every other
// argument goes to Google Benchmark.

#include <cstring>
#include <vector>

#include <QProcessEnvironment>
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

// MNE-Python is measured as shipped and tuned: glibc told to keep the memory it frees instead of
// handing it back and faulting in fresh pages for the next array, which this virtual machine
// charges for. The goals are set against the tuned figures.
inline QProcessEnvironment MneEnvironment(bool tuned)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (tuned) {
        environment.insert("MALLOC_TRIM_THRESHOLD_", "-1");
        environment.insert("MALLOC_MMAP_THRESHOLD_", "1073741824");
    }
    return environment;
}
