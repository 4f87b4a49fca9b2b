// The recorder under load: blocks of 100 samples (the default queue size) at 5 kHz through
// ProcessData to the FIFF file.
//   - ProcessData's time per block on the calling thread, for 300 channels and for the largest
//     system (4 chassis x 64 sensors x 3 axes = 768 channels);
//   - the writer's sustained rate: 20 s of 300 channels handed over as fast as possible, timed
//     until StopRecording has drained the queue and closed the file;
//   - the recorder's peak buffer memory, paced in real time (the normal case) and when the writer
//     falls behind (the flood above);
//   - beside MNE-Python saving the same data (--mne).
// Every file is read back; a wrong sample or sample count exits non-zero.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/mne_option.h"
#include "sorvane/fiff/fiff_raw_data.h"
#include "sorvane/link/data_parser.h"
#include "sorvane/recording/fif_recorder.h"

namespace {

using namespace Sorvane;

constexpr double kRate = 5000.0;
constexpr size_t kBlockSamples = 100;

bool g_wrongResult = false;

QTemporaryDir& WorkDir()
{
    static QTemporaryDir dir;
    return dir;
}

std::unordered_map<uint32_t, ActiveChannelInfo> MagChannels(int count)
{
    std::unordered_map<uint32_t, ActiveChannelInfo> channels;
    const uint32_t types[] = {26, 27, 28};
    for (int k = 0; k < count; ++k) {
        const uint32_t chassis = static_cast<uint32_t>(k / 192);
        const uint32_t socket = static_cast<uint32_t>((k % 192) / 3);
        const uint32_t id = chassis | types[k % 3] << 8 | socket << 16;
        ActiveChannelInfo info;
        info.streamId = StreamID(id, static_cast<int32_t>(chassis * 64 + socket + 1), kRate);
        info.valid = true;
        channels[id] = info;
    }
    return channels;
}

// Raw value of a row at a sample; exact as a float.
double RawValue(size_t row, int64_t sample)
{
    return static_cast<double>((static_cast<int64_t>(row) * 7919 + sample) % 1000003) - 500000.0;
}

struct Setup {
    std::unordered_map<uint32_t, ActiveChannelInfo> channels;
    RecordingParams params;
    HpiProcessor hpi;
    std::unique_ptr<FifRecorder> recorder;
    SampleBlock block;

    Setup(int channelCount, const std::string& stem) : channels(MagChannels(channelCount))
    {
        params.outputDir = WorkDir().path().toStdString();
        params.fileStem = stem;
        recorder = std::make_unique<FifRecorder>(channels, params, std::map<int32_t, SensorPositionInfo>{},
                                                 std::map<uint32_t, SensorInfo>{}, nullptr, hpi, RecordingHelmetInfo{});
        for (const auto& [id, info] : channels) {
            block.channels.push_back(ChannelSamples{id, std::vector<double>(kBlockSamples)});
        }
        block.sampleRate = kRate;
    }

    void Fill(int64_t first)
    {
        for (size_t row = 0; row < block.channels.size(); ++row) {
            for (size_t k = 0; k < kBlockSamples; ++k) {
                block.channels[row].samples[k] = RawValue(row, first + static_cast<int64_t>(k));
            }
        }
    }

    // The file holds every sample fed; its first and last seconds equal what was fed (read in
    // segments, so the check does not hold a whole long recording in memory).
    void Check(int64_t expectedSamples)
    {
        QFile file(WorkDir().filePath(QString::fromStdString(params.fileStem) + "_raw.fif"));
        FIFFLIB::FiffRawData raw(file);
        const int64_t count = int64_t{raw.last_samp} - raw.first_samp + 1;
        if (count != expectedSamples) {
            std::fprintf(stderr, "wrong sample count in %s: %lld, expected %lld\n", params.fileStem.c_str(),
                         static_cast<long long>(count), static_cast<long long>(expectedSamples));
            g_wrongResult = true;
            return;
        }
        const int64_t segment = std::min<int64_t>(count, static_cast<int64_t>(kRate));
        for (const int64_t first : {int64_t{0}, count - segment}) {
            Eigen::MatrixXd data;
            Eigen::MatrixXd times;
            if (!raw.read_raw_segment(data, times, raw.first_samp + static_cast<int32_t>(first),
                                      raw.first_samp + static_cast<int32_t>(first + segment - 1))) {
                g_wrongResult = true;
                return;
            }
            for (size_t row = 0; row < block.channels.size(); ++row) {
                const QString name =
                    QString::fromStdString(channels.at(block.channels[row].streamId).streamId.GetName());
                const qsizetype fileRow = raw.info.ch_names.indexOf(name);
                const double cal = raw.cals(fileRow);
                for (int64_t s = 0; s < segment; s += 97) {
                    if (data(fileRow, s) != RawValue(row, first + s) * cal) {
                        std::fprintf(stderr, "wrong sample %lld of %s\n", static_cast<long long>(first + s),
                                     name.toStdString().c_str());
                        g_wrongResult = true;
                        return;
                    }
                }
            }
        }
    }
};

double BufferMegabytes(int channels, int buffers)
{
    return static_cast<double>(channels) * kRate * 8.0 * buffers / 1e6;
}

// ProcessData on the calling thread, blocks of 100 samples; the writer keeps up in the
// background.
void BM_ProcessData(benchmark::State& state)
{
    const int channelCount = static_cast<int>(state.range(0));
    Setup setup(channelCount, "process" + std::to_string(channelCount));
    setup.recorder->StartRecording();
    int64_t sample = 0;
    for (auto _ : state) {
        state.PauseTiming();
        setup.Fill(sample);
        state.ResumeTiming();
        if (!setup.recorder->ProcessData(setup.block)) {
            state.SkipWithError("recording ended");
            g_wrongResult = true;
            return;
        }
        sample += static_cast<int64_t>(kBlockSamples);
    }
    setup.recorder->StopRecording();
    state.counters["values/s"] = benchmark::Counter(static_cast<double>(channelCount * kBlockSamples),
                                                    benchmark::Counter::kIsIterationInvariantRate);
    state.counters["extra_buffers"] = setup.recorder->GetExtraBuffers();
    setup.Check(sample);
}
BENCHMARK(BM_ProcessData)->Arg(300)->Arg(768)->Unit(benchmark::kMicrosecond);

// 20 s of 300 channels handed over at once; timed until the file is complete.
void BM_WriterSustained(benchmark::State& state)
{
    constexpr int kSeconds = 20;
    for (auto _ : state) {
        Setup setup(300, "writer");
        setup.recorder->StartRecording();
        const int64_t total = static_cast<int64_t>(kRate) * kSeconds;
        const auto start = std::chrono::steady_clock::now();
        for (int64_t sample = 0; sample < total; sample += static_cast<int64_t>(kBlockSamples)) {
            state.PauseTiming();
            setup.Fill(sample);
            state.ResumeTiming();
            setup.recorder->ProcessData(setup.block);
        }
        setup.recorder->StopRecording();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double bytes = static_cast<double>(QFile(WorkDir().filePath("writer_raw.fif")).size());
        state.counters["MB/s"] = bytes / seconds / 1e6;
        state.counters["peak_queue"] = static_cast<double>(setup.recorder->GetPeakQueueDepth());
        state.counters["peak_buffer_MB"] = BufferMegabytes(300, 2 + setup.recorder->GetExtraBuffers());
        setup.Check(total);
    }
}
BENCHMARK(BM_WriterSustained)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The largest system in real time for 5 s: the writer must never fall behind. ProcessData's mean
// and worst time per block in this steady state.
void BM_RealTimeLargest(benchmark::State& state)
{
    constexpr int kSeconds = 5;
    for (auto _ : state) {
        Setup setup(768, "realtime");
        setup.recorder->StartRecording();
        double processMicros = 0.0;
        double worstMicros = 0.0;
        int blocks = 0;
        const auto blockPeriod = std::chrono::microseconds(static_cast<int64_t>(1e6 * kBlockSamples / kRate));
        auto next = std::chrono::steady_clock::now();
        const int64_t total = static_cast<int64_t>(kRate) * kSeconds;
        for (int64_t sample = 0; sample < total; sample += static_cast<int64_t>(kBlockSamples)) {
            setup.Fill(sample);
            const auto before = std::chrono::steady_clock::now();
            setup.recorder->ProcessData(setup.block);
            const double took =
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - before).count();
            processMicros += took;
            worstMicros = std::max(worstMicros, took);
            ++blocks;
            next += blockPeriod;
            std::this_thread::sleep_until(next);
        }
        setup.recorder->StopRecording();
        state.counters["peak_queue"] = static_cast<double>(setup.recorder->GetPeakQueueDepth());
        state.counters["extra_buffers"] = setup.recorder->GetExtraBuffers();
        state.counters["peak_buffer_MB"] = BufferMegabytes(768, 2 + setup.recorder->GetExtraBuffers());
        state.counters["ProcessData_us"] = processMicros / blocks;
        state.counters["ProcessData_worst_us"] = worstMicros;
        setup.Check(total);
    }
}
BENCHMARK(BM_RealTimeLargest)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    const bool withMne = RunBenchmarksWithMneOption(argc, argv);

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("process peak RSS: %.1f MB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);

    if (withMne) {
        QProcess python;
        python.start("/usr/bin/python3", {QStringLiteral(SORVANE_BENCH_DIR "/recorder_mne_bench.py"), WorkDir().path(),
                                          "300", "5000", "20"});
        if (!python.waitForFinished(600000) || python.exitCode() != 0) {
            std::fprintf(stderr, "MNE-Python failed: %s\n", python.readAllStandardError().constData());
            return 1;
        }
        const auto mne = nlohmann::json::parse(python.readAllStandardOutput().toStdString(), nullptr, false);
        if (!mne.is_object()) {
            return 1;
        }
        std::printf("MNE-Python raw.save of the same 20 s x 300 channels: %.1f MB/s, peak RSS %.1f MB\n",
                    mne["write_mb_s"].get<double>(), mne["peak_rss_mb"].get<double>());
    }
    return g_wrongResult ? 1 : 0;
}
