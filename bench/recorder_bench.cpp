// The recorder under load: blocks of 100 samples (the default queue size) at 5 kHz through
// ProcessData to the FIFF file.
//   - ProcessData's time per block on the calling thread, for 300 channels and for the largest
//     system (4 chassis x 64 sensors x 3 axes = 768 channels);
//   - the writer's sustained rate: 20 s of 300 channels handed over as fast as possible, timed
//     until the writer has drained the queue and closed the file;
//   - the recorder's peak memory, paced in real time at the largest system (the normal case) and
//     when the writer falls behind (the flood above): the growth of the resident set from just
//     before the recorder is made until it is gone, so that every buffer it holds counts (sample
//     buffers, spares, the queue, the last partial buffer). Each of these two runs in a fresh
//     process of this program (--measure), so that memory an earlier run freed but kept cannot
//     hide it. A flood that outruns the disk by the recorder's whole buffer limit ends the
//     recording with the write-failure status; that is the bound at work and is reported
//     ("fell_behind"), and the file must then hold every sample taken;
//   - beside MNE-Python saving the same data (--mne), memory measured alike: the growth of its
//     resident set while raw.save writes, in a fresh interpreter (it also holds the whole
//     recording in memory before it writes, which is reported apart).
// Every file is read back; a wrong sample or sample count exits non-zero.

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

#include "bench/bench_figures.h"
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
        for (const auto& [id, info] : channels) {
            block.channels.push_back(ChannelSamples{id, std::vector<double>(kBlockSamples)});
        }
        block.sampleRate = kRate;
    }

    // Made apart from the rest, so that what is allocated from here on is the recorder's.
    void MakeRecorder()
    {
        recorder = std::make_unique<FifRecorder>(channels, params, std::map<int32_t, SensorPositionInfo>{},
                                                 std::map<uint32_t, SensorInfo>{}, nullptr, hpi, RecordingHelmetInfo{});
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

// ProcessData on the calling thread, blocks of 100 samples handed over at four times their real
// rate (the waits untimed), so that the writer keeps up in the background: a writer that falls
// behind by the recorder's whole buffer limit would end the recording.
void BM_ProcessData(benchmark::State& state)
{
    const int channelCount = static_cast<int>(state.range(0));
    // A file of its own for every run: a recording never replaces a file, and the benchmark
    // library runs each benchmark more than once.
    static int runs = 0;
    Setup setup(channelCount, "process" + std::to_string(channelCount) + "_" + std::to_string(++runs));
    setup.MakeRecorder();
    setup.recorder->StartRecording();
    int64_t sample = 0;
    const auto blockPeriod = std::chrono::microseconds(static_cast<int64_t>(1e6 * kBlockSamples / kRate / 4));
    auto next = std::chrono::steady_clock::now();
    for (auto _ : state) {
        state.PauseTiming();
        next += blockPeriod;
        std::this_thread::sleep_until(next);
        setup.Fill(sample);
        state.ResumeTiming();
        if (!setup.recorder->ProcessData(setup.block)) {
            state.SkipWithError("the recording ended: the writer fell behind at four times the real rate");
            g_wrongResult = true;
            return;
        }
        sample += static_cast<int64_t>(kBlockSamples);
    }
    setup.recorder->StopRecording();
    setup.recorder->WaitUntilFinished(std::chrono::minutes(2));  // the writer finishes the file
    state.counters["values/s"] = benchmark::Counter(static_cast<double>(channelCount * kBlockSamples),
                                                    benchmark::Counter::kIsIterationInvariantRate);
    state.counters["extra_buffers"] = setup.recorder->GetExtraBuffers();
    setup.Check(sample);
}
BENCHMARK(BM_ProcessData)->Arg(300)->Arg(768)->Unit(benchmark::kMicrosecond);

constexpr int kFloodChannels = 300;
constexpr int kFloodSeconds = 20;
constexpr int kRealTimeChannels = 768;
constexpr int kRealTimeSeconds = 5;

// --measure flood: 20 s of 300 channels handed over at once, timed until the file is complete.
// --measure realtime: the largest system paced in real time for 5 s; the writer must never fall
// behind; ProcessData's mean and worst time per block.
// Either prints its figures as JSON, with the growth of the resident set from just before the
// recorder was made until it was gone.
int MeasureOnce(const std::string& scenario)
{
    const bool flood = scenario == "flood";
    const int channelCount = flood ? kFloodChannels : kRealTimeChannels;
    const int64_t total = static_cast<int64_t>(kRate) * (flood ? kFloodSeconds : kRealTimeSeconds);
    Setup setup(channelCount, scenario);
    const long before = BenchFigures::ResetPeakResident();
    setup.MakeRecorder();
    setup.recorder->StartRecording();
    double processMicros = 0.0;
    double worstMicros = 0.0;
    int blocks = 0;
    bool fellBehind = false;
    const auto blockPeriod = std::chrono::microseconds(static_cast<int64_t>(1e6 * kBlockSamples / kRate));
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    for (int64_t sample = 0; sample < total; sample += static_cast<int64_t>(kBlockSamples)) {
        setup.Fill(sample);
        const auto called = std::chrono::steady_clock::now();
        if (!setup.recorder->ProcessData(setup.block)) {
            fellBehind = flood && setup.recorder->GetEndStatus() == RecordingCompleteStatus::WriteFailed;
            if (!fellBehind) {
                std::fprintf(stderr, "the recording ended early\n");
                return 1;
            }
            break;
        }
        const double took =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - called).count();
        processMicros += took;
        worstMicros = std::max(worstMicros, took);
        ++blocks;
        if (!flood) {
            next += blockPeriod;
            std::this_thread::sleep_until(next);
        }
    }
    if (!fellBehind) setup.recorder->StopRecording();
    setup.recorder->WaitUntilFinished(std::chrono::minutes(2));  // the writer finishes the file
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double peakQueue = static_cast<double>(setup.recorder->GetPeakQueueDepth());
    const int extraBuffers = setup.recorder->GetExtraBuffers();
    const auto recorded = static_cast<int64_t>(setup.recorder->GetSamplesRecorded());
    setup.recorder.reset();
    const double growthMiB = static_cast<double>(BenchFigures::StatusKiB("VmHWM:") - before) / 1024.0;
    const double processPeakMiB = BenchFigures::PeakResidentMiB();
    const double bytes =
        static_cast<double>(QFile(WorkDir().filePath(QString::fromStdString(scenario) + "_raw.fif")).size());
    setup.Check(fellBehind ? recorded : total);
    if (g_wrongResult) return 1;
    const nlohmann::json figures = {
        {"write_mb_s", bytes / seconds / 1e6},  {"peak_queue", peakQueue},
        {"fell_behind", fellBehind ? 1 : 0},    {"recorded_s", static_cast<double>(recorded) / kRate},
        {"extra_buffers", extraBuffers},        {"process_data_us", processMicros / blocks},
        {"process_data_worst_us", worstMicros}, {"recorder_peak_mib", growthMiB},
        {"process_peak_mib", processPeakMiB},   {"load", BenchFigures::LoadAverage()}};
    std::printf("%s\n", figures.dump().c_str());
    return 0;
}

nlohmann::json g_flood;  // the flood's figures, compared with MNE-Python's

// The figures of one scenario measured in a fresh process; null, and the benchmark failed, when
// the measurement failed.
nlohmann::json MeasureInFreshProcess(benchmark::State& state, const std::string& scenario)
{
    nlohmann::json figures = BenchFigures::RunFreshProcess({"--measure", scenario});
    if (!figures.is_object()) {
        state.SkipWithError("the measurement failed");
        g_wrongResult = true;
        return nullptr;
    }
    for (const char* name : {"peak_queue", "extra_buffers", "recorder_peak_mib", "fell_behind"}) {
        state.counters[name] = figures[name];
    }
    return figures;
}

void BM_WriterSustained(benchmark::State& state)
{
    for (auto _ : state) {
        g_flood = MeasureInFreshProcess(state, "flood");
        if (g_flood.is_object()) state.counters["MB/s"] = g_flood["write_mb_s"];
    }
}
BENCHMARK(BM_WriterSustained)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RealTimeLargest(benchmark::State& state)
{
    for (auto _ : state) {
        const nlohmann::json figures = MeasureInFreshProcess(state, "realtime");
        if (!figures.is_object()) return;
        state.counters["ProcessData_us"] = figures["process_data_us"];
        state.counters["ProcessData_worst_us"] = figures["process_data_worst_us"];
    }
}
BENCHMARK(BM_RealTimeLargest)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--measure") == 0) return MeasureOnce(argv[2]);
    const bool withMne = RunBenchmarksWithMneOption(argc, argv);
    if (withMne && g_flood.is_object()) {
        QProcess python;
        python.start("/usr/bin/python3", {QStringLiteral(SORVANE_BENCH_DIR "/recorder_mne_bench.py"), WorkDir().path(),
                                          QString::number(kFloodChannels), QString::number(static_cast<int>(kRate)),
                                          QString::number(kFloodSeconds)});
        if (!python.waitForFinished(600000) || python.exitCode() != 0) {
            std::fprintf(stderr, "MNE-Python failed: %s\n", python.readAllStandardError().constData());
            return 1;
        }
        const auto mne = nlohmann::json::parse(python.readAllStandardOutput().toStdString(), nullptr, false);
        if (!mne.is_object()) {
            return 1;
        }
        std::printf("20 s x 300 channels written: ours %.1f MB/s; MNE-Python raw.save %.1f MB/s median, %.1f MB/s "
                    "mean\n",
                    g_flood["write_mb_s"].get<double>(), mne["write_mb_s_median"].get<double>(),
                    mne["write_mb_s_mean"].get<double>());
        std::printf("memory added while writing it: ours %.1f MiB (the recorder, fed as fast as it takes blocks), "
                    "MNE-Python %.1f MiB (raw.save); whole process: ours %.1f MiB, MNE-Python %.1f MiB, of which "
                    "%.1f MiB the recording it holds before saving\n",
                    g_flood["recorder_peak_mib"].get<double>(), mne["save_growth_mib"].get<double>(),
                    g_flood["process_peak_mib"].get<double>(), mne["process_peak_mib"].get<double>(),
                    mne["data_mib"].get<double>());
    }
    return g_wrongResult ? 1 : 0;
}
