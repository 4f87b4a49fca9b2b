// Throughput of the FIFF layer beside MNE-Python on the same recording (300 channels, 5 kHz,
// 60 s, one buffer per second): writing the whole file, and opening it and reading one second
// from its middle, each as the median and the mean of its runs (a write now and then waits for
// the disk, which moves the mean, not the median). With --mne the MNE-Python figures are measured
// too, as shipped and tuned (bench/mne_option.h), and the ratios printed; the write's target is
// set against tuned MNE-Python.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/bench_figures.h"
#include "bench/mne_option.h"
#include "sorvane/fiff/fiff_constants.h"
#include "sorvane/fiff/fiff_raw_data.h"
#include "sorvane/fiff/fiff_stream.h"

namespace {

using namespace FIFFLIB;

// Each benchmark times its runs by hand and appends the times to the globals below, beside what
// the benchmark library itself reports. Once the benchmarks have returned, main reduces those
// times to a median and a mean and prints them, so the globals must be filled before it reads
// them. A failed write or read, or a wrong sample, sets one shared flag, on which main returns 1
// before printing any figures. The MNE-Python script is run last, as a child process given the
// same temporary directory and the same recording dimensions.
constexpr int kChannels = 300;
constexpr int kRate = 5000;
constexpr int kSeconds = 60;

bool g_wrongResult = false;
std::vector<double> g_writeSeconds;  // one figure per run
// Size of the last file written. One size serves for the median and the mean alike, since each run
// writes the same content.
double g_writeBytes = 0.0;
std::vector<double> g_readMs;
double g_load = 0.0;  // load average after the writes

QTemporaryDir& workDir()
{
    static QTemporaryDir dir;
    return dir;
}

QString benchFile() { return workDir().filePath("bench_raw.fif"); }

FiffInfo benchInfo()
{
    FiffInfo info;
    for (int k = 0; k < kChannels; ++k) {
        FiffChInfo ch;
        ch.ch_name = QString("s%1_bz").arg(k + 1);
        ch.kind = FIFFV_MEG_CH;
        ch.unit = FIFF_UNIT_T;
        // A calibration of 1 keeps the values read back equal to those written, which the exact
        // comparison after the read benchmark relies on.
        ch.cal = 1.0f;
        ch.chpos.coil_type = 8101;
        info.chs.append(ch);
        // Names go in alongside chs, in the same order, so that index k means the same channel in
        // both lists.
        info.ch_names.append(ch.ch_name);
    }
    info.nchan = kChannels;
    info.sfreq = float(kRate);
    info.dev_head_t = FiffCoordTrans(FIFFV_COORD_DEVICE, FIFFV_COORD_HEAD, Eigen::Matrix4f::Identity());
    return info;
}

// The value of channel ch at sample s; exact as a float.
float sampleValue(int ch, int64_t s) { return float((ch * 7919 + s) % 1000003) - 500000.0f; }

bool writeBenchFile(const QString& path)
{
    const FiffInfo info = benchInfo();
    QFile file(path);
    Eigen::RowVectorXd cals;
    auto stream = FiffStream::start_writing_raw(file, info, cals);
    if (!stream) {
        return false;
    }
    Eigen::MatrixXd buffer(kChannels, kRate);
    bool ok = true;
    for (int second = 0; second < kSeconds && ok; ++second) {
        for (int s = 0; s < kRate; ++s) {
            for (int ch = 0; ch < kChannels; ++ch) {
                // The sample number counts from the start of the file, so each second holds
                // different data and a read from the wrong offset shows up as a mismatch.
                buffer(ch, s) = sampleValue(ch, int64_t(second) * kRate + s);
            }
        }
        ok = stream->write_raw_buffer(buffer);
    }
    // Finishing comes first in the expression so that it also runs after a failed buffer; the
    // result is still false then.
    return stream->finish_writing_raw() && ok;
}

void BM_FiffWriteRaw(benchmark::State& state)
{
    const FiffInfo info = benchInfo();
    // Filled once, before the timing, and written 60 times per run, so that generating samples
    // does not count as writing.
    Eigen::MatrixXd buffer(kChannels, kRate);
    for (int s = 0; s < kRate; ++s) {
        for (int ch = 0; ch < kChannels; ++ch) {
            buffer(ch, s) = sampleValue(ch, s);
        }
    }
    const QString path = workDir().filePath("write_raw.fif");
    int64_t bytes = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        QFile file(path);
        Eigen::RowVectorXd cals;
        auto stream = FiffStream::start_writing_raw(file, info, cals);
        bool ok = stream != nullptr;
        for (int second = 0; second < kSeconds && ok; ++second) {
            ok = stream->write_raw_buffer(buffer);
        }
        ok = ok && stream->finish_writing_raw();
        // Taken after finish_writing_raw, so the time covers creating the file, the header, 60
        // buffers and the closing steps, but not the destruction of stream and file.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!ok) {
            g_wrongResult = true;
            state.SkipWithError("writing failed");
            return;
        }
        bytes = QFile(path).size();
        g_writeSeconds.push_back(seconds);
        g_writeBytes = double(bytes);
    }
    g_load = BenchFigures::LoadAverage();
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
    state.counters["file_MB"] = double(bytes) / 1e6;
}
// Real time rather than CPU time, because waiting for the disk is part of the cost of a write.
BENCHMARK(BM_FiffWriteRaw)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_FiffOpenAndReadMiddleSecond(benchmark::State& state)
{
    // The library may call this function several times while it settles the number of iterations;
    // the static makes the file once per process. The times of those trial calls land in g_readMs
    // too.
    static const bool written = writeBenchFile(benchFile());
    if (!written) {
        g_wrongResult = true;
        state.SkipWithError("writing the file failed");
        return;
    }
    // 5000 * 60 / 2 = 150000, so the read covers samples 150000 to 154999.
    const fiff_int_t middle = kRate * kSeconds / 2;
    Eigen::MatrixXd data, times;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        QFile file(benchFile());
        const FiffRawData raw(file);
        // The last sample is inclusive, hence the - 1 for exactly kRate columns.
        const bool ok = raw.read_raw_segment(data, times, middle, middle + kRate - 1);
        benchmark::DoNotOptimize(data.data());
        g_readMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (!ok) {
            g_wrongResult = true;
            state.SkipWithError("reading failed");
            return;
        }
    }
    // Checks the data of the last run only, outside the timing. For example, channel 0 at sample
    // 150000 must be 150000 - 500000 = -350000.
    for (int s = 0; s < kRate; ++s) {
        for (int ch = 0; ch < kChannels; ++ch) {
            if (data(ch, s) != double(sampleValue(ch, middle + s))) {
                g_wrongResult = true;
                state.SkipWithError("wrong sample read back");
                return;
            }
        }
    }
}
BENCHMARK(BM_FiffOpenAndReadMiddleSecond)->Unit(benchmark::kMillisecond)->UseRealTime();

// MNE-Python's figures for the same recording, as shipped or tuned; false when it could not be
// run.
bool measureMne(bool tuned, double& writeMBps, double& readMs)
{
    QProcess process;
    process.setProcessEnvironment(MneEnvironment(tuned));
    process.start("/usr/bin/python3", {QStringLiteral(SORVANE_BENCH_DIR "/fiff_mne_bench.py"), workDir().path(),
                                       QString::number(kChannels), QString::number(kRate), QString::number(kSeconds)});
    // Waits up to ten minutes; a script that cannot be started also ends up here, as
    // waitForFinished then returns false.
    if (!process.waitForFinished(600000) || process.exitCode() != 0) {
        std::fprintf(stderr, "MNE-Python benchmark failed: %s\n", process.readAllStandardError().constData());
        return false;
    }
    const auto figures = nlohmann::json::parse(process.readAllStandardOutput().toStdString());
    writeMBps = figures["write_mb_s"];
    readMs = figures["read_ms"];
    std::printf("MNE-Python%s: write %.0f MB/s median, %.0f MB/s mean; open + read 1 s from the middle %.2f ms median, "
                "%.2f ms mean\n",
                tuned ? " (tuned)" : "", writeMBps, figures["write_mb_s_mean"].get<double>(), readMs,
                figures["read_ms_mean"].get<double>());
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    const bool withMne = RunBenchmarksWithMneOption(argc, argv);
    if (g_wrongResult) {
        return 1;
    }
    const BenchFigures::Spread write = BenchFigures::MeanAndMedian(g_writeSeconds);
    const BenchFigures::Spread read = BenchFigures::MeanAndMedian(g_readMs);
    // Bytes over the median time, in units of 10^6: 360 MB in 0.5 s gives 720 MB/s. A zero median
    // gives 0 instead of a division by zero.
    const double writeMBps = write.median > 0 ? g_writeBytes / write.median / 1e6 : 0.0;
    std::printf("ours: write %.0f MB/s median, %.0f MB/s mean (%zu runs); open + read 1 s from the middle %.2f ms "
                "median, %.2f ms mean (%zu runs)\n",
                writeMBps, write.mean > 0 ? g_writeBytes / write.mean / 1e6 : 0.0, g_writeSeconds.size(), read.median,
                read.mean, g_readMs.size());
    if (withMne) {
        double mneWriteMBps[2] = {0.0, 0.0};  // as shipped, tuned
        double mneReadMs[2] = {0.0, 0.0};
        for (const bool tuned : {false, true}) {
            // The bool serves as the index: false fills slot 0, true slot 1.
            if (!measureMne(tuned, mneWriteMBps[tuned], mneReadMs[tuned])) {
                return 1;
            }
        }
        const double readMs = read.median;
        std::printf("write (median): ours %.0f MB/s, MNE-Python %.0f MB/s, tuned %.0f MB/s, ratios %.1f and %.1f\n",
                    writeMBps, mneWriteMBps[0], mneWriteMBps[1], writeMBps / mneWriteMBps[0],
                    writeMBps / mneWriteMBps[1]);
        // Times are divided the other way round from the rates above, so that a ratio over 1 means
        // ours is faster in both lines: 30 ms against our 2 ms gives 15.
        std::printf("open + read 1 s from the middle (median): ours %.2f ms, MNE-Python %.2f ms, tuned %.2f ms, "
                    "ratios %.1f and %.1f\n",
                    readMs, mneReadMs[0], mneReadMs[1], mneReadMs[0] / readMs, mneReadMs[1] / readMs);
        const double ratio = writeMBps / mneWriteMBps[1];
        char figure[160];
        std::snprintf(figure, sizeof figure, "%.1fx tuned MNE-Python (ours %.0f MB/s, MNE-Python %.0f MB/s, medians)",
                      ratio, writeMBps, mneWriteMBps[1]);
        // A missed target is only reported; main still returns 0.
        BenchFigures::PrintTarget("FIFF write of 300 channels at 5 kHz", figure, ">= 3x", ratio >= 3.0, g_load);
    }
    return 0;
}
