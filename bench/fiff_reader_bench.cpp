// Reading recordings back with FiffReader beside MNE-Python on the same files: opening a
// recording and reading one second from its middle, and opening it and finding the onsets on its
// trigger channel. Recordings of 64 tri-axis sensors and one digital input (193 channels) at
// 1 kHz, 1 and 10 minutes long, so that the figures show how time and memory follow the length.
//
// Peak memory is the growth of the resident set during one operation, measured in a fresh process
// (this program run again with --measure, and a fresh Python process), so that memory an earlier
// run freed but kept cannot hide it: the kernel's high-water mark is reset through
// /proc/self/clear_refs right before the operation. With --mne the same operations run in
// MNE-Python on the same files and the ratios are printed; the run fails when the two disagree on
// a sample or an onset. MNE-Python runs as shipped and tuned (bench/mne_option.h); the targets
// are set against the tuned figures.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "bench/bench_figures.h"
#include "bench/mne_option.h"
#include "sorvane/fiff/fiff_constants.h"
#include "sorvane/fiff/fiff_stream.h"
#include "sorvane/recording/fiff_reader.h"

namespace {

using namespace FIFFLIB;

constexpr int kSensors = 64;
constexpr int kChannels = kSensors * 3 + 1;  // the digital input last
constexpr int kRate = 1000;
const QString kTrigger = "di1";

bool g_wrongResult = false;

std::map<std::string, std::vector<double>> g_ms;  // by "read/<minutes>" and "events/<minutes>"
std::map<int, Eigen::MatrixXd> g_middle;          // the second read from the middle, by minutes
double g_load = 0.0;                              // load average after the reads of the 10-minute file

QTemporaryDir& workDir()
{
    static QTemporaryDir dir;
    return dir;
}
QString g_recordingDir;  // of the recordings: workDir(), or the directory a --measure run is given

QString recordingPath(int minutes)
{
    const QString dir = g_recordingDir.isEmpty() ? workDir().path() : g_recordingDir;
    return dir + QString("/bench%1_raw.fif").arg(minutes);
}

// The digital input: a value of 1 to 8 for 10 ms, four times a second, and now and then a pulse
// of one sample.
double triggerValue(int64_t s)
{
    const int64_t inSecond = s % kRate;
    if (inSecond % 250 < 10) return double(1 << (inSecond / 250));
    return s % 7919 == 0 ? 3.0 : 0.0;
}

bool writeRecording(int minutes)
{
    FiffInfo info;
    const char* axes[] = {"bx", "by", "bz"};
    for (int k = 0; k < kChannels; ++k) {
        FiffChInfo ch;
        const bool trigger = k == kChannels - 1;
        ch.ch_name = trigger ? kTrigger : QString("s%1_%2").arg(k / 3 + 1).arg(axes[k % 3]);
        ch.kind = trigger ? FIFFV_STIM_CH : FIFFV_MEG_CH;
        ch.unit = trigger ? FIFF_UNIT_NONE : FIFF_UNIT_T;
        ch.cal = trigger ? 1.0f : 1e-15f;
        ch.chpos.coil_type = trigger ? 0 : 8101;
        info.chs.append(ch);
        info.ch_names.append(ch.ch_name);
    }
    info.nchan = kChannels;
    info.sfreq = kRate;
    info.dev_head_t = FiffCoordTrans(FIFFV_COORD_DEVICE, FIFFV_COORD_HEAD, Eigen::Matrix4f::Identity());
    QFile file(recordingPath(minutes));
    Eigen::RowVectorXd cals;
    const FiffStream::SPtr stream = FiffStream::start_writing_raw(file, info, cals);
    if (!stream) return false;
    Eigen::MatrixXd buffer(kChannels, kRate);
    bool ok = true;
    for (int64_t second = 0; second < int64_t(minutes) * 60 && ok; ++second) {
        for (int s = 0; s < kRate; ++s) {
            const int64_t sample = second * kRate + s;
            for (int k = 0; k < kChannels - 1; ++k) buffer(k, s) = double((k * 7919 + sample) % 1000003) - 500000.0;
            buffer(kChannels - 1, s) = triggerValue(sample);
        }
        ok = stream->write_raw_buffer(buffer);
    }
    return stream->finish_writing_raw() && ok;
}

bool ensureRecording(int minutes)
{
    static std::map<int, bool> written;
    if (!written.contains(minutes)) written[minutes] = writeRecording(minutes);
    return written[minutes];
}

void record(const std::string& key, std::chrono::steady_clock::time_point start)
{
    g_ms[key].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
}

// The two operations; false when the result is wrong.
bool readMiddleSecond(int minutes, Eigen::MatrixXd& data)
{
    const int32_t middle = minutes * 60 * kRate / 2;
    Eigen::MatrixXd times;
    FiffReader reader;
    const bool ok = reader.loadFile(recordingPath(minutes)) && reader.getData(data, times, middle, middle + kRate - 1);
    // Stored as 32-bit floats, read times the calibration.
    const double expected = double(float(middle % 1000003 - 500000)) * double(1e-15f);
    return ok && data.cols() == kRate && data(0, 0) == expected && data(kChannels - 1, 5) == triggerValue(middle + 5);
}

bool findEvents(int minutes, std::vector<uint32_t>& onsets)
{
    FiffReader reader;
    onsets = reader.loadFile(recordingPath(minutes)) ? reader.findEvents(kTrigger, 1.0, 0) : std::vector<uint32_t>();
    return onsets.size() >= size_t(minutes) * 60 * 4;
}

void BM_OpenAndReadMiddleSecond(benchmark::State& state)
{
    const int minutes = int(state.range(0));
    if (!ensureRecording(minutes)) {
        g_wrongResult = true;
        state.SkipWithError("writing the recording failed");
        return;
    }
    Eigen::MatrixXd data;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = readMiddleSecond(minutes, data);
        benchmark::DoNotOptimize(data.data());
        record("read/" + std::to_string(minutes), start);
        if (!ok) {
            g_wrongResult = true;
            state.SkipWithError("wrong samples read");
            return;
        }
    }
    // Every value of the last read, against what was written.
    const int32_t middle = minutes * 60 * kRate / 2;
    for (int s = 0; s < kRate; ++s) {
        for (int k = 0; k < kChannels; ++k) {
            const int64_t sample = middle + s;
            const double expected = k == kChannels - 1
                                        ? triggerValue(sample)
                                        : double(float((k * 7919 + sample) % 1000003 - 500000)) * double(1e-15f);
            if (data(k, s) != expected) {
                g_wrongResult = true;
                state.SkipWithError("wrong sample read");
                return;
            }
        }
    }
    g_middle[minutes] = data;
    if (minutes == 10) g_load = BenchFigures::LoadAverage();
}
BENCHMARK(BM_OpenAndReadMiddleSecond)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

std::map<int, std::vector<uint32_t>> g_onsets;

void BM_OpenAndFindEvents(benchmark::State& state)
{
    const int minutes = int(state.range(0));
    if (!ensureRecording(minutes)) {
        g_wrongResult = true;
        state.SkipWithError("writing the recording failed");
        return;
    }
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<uint32_t> onsets;
        const bool ok = findEvents(minutes, onsets);
        record("events/" + std::to_string(minutes), start);
        if (!ok) {
            g_wrongResult = true;
            state.SkipWithError("too few onsets found");
            return;
        }
        g_onsets[minutes] = std::move(onsets);
    }
}
BENCHMARK(BM_OpenAndFindEvents)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Runs a program and parses its standard output as JSON; null when it failed.
nlohmann::json runJson(const QString& program, const QStringList& arguments,
                       const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForFinished(1800000) || process.exitCode() != 0) {
        std::fprintf(stderr, "%s failed: %s\n", program.toLocal8Bit().constData(),
                     process.readAllStandardError().constData());
        return nullptr;
    }
    return nlohmann::json::parse(process.readAllStandardOutput().toStdString(), nullptr, false);
}

// Whether MNE-Python's second from the middle (channels x samples, little-endian doubles in row
// order) equals ours value for value; names the first difference.
bool sameAsOurMiddle(const QString& path, int minutes)
{
    QFile file(path);
    const Eigen::MatrixXd& ours = g_middle[minutes];
    const QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    if (ours.size() == 0 || bytes.size() != qsizetype(ours.size() * sizeof(double))) {
        std::fprintf(stderr, "MNE-Python's second from the middle of the %d-minute recording is missing\n", minutes);
        return false;
    }
    for (Eigen::Index k = 0; k < ours.rows(); ++k) {
        for (Eigen::Index s = 0; s < ours.cols(); ++s) {
            double theirs;
            std::memcpy(&theirs, bytes.constData() + (k * ours.cols() + s) * qsizetype(sizeof(double)), sizeof theirs);
            if (theirs != ours(k, s)) {
                std::fprintf(stderr,
                             "MNE-Python reads %.17g for channel %ld sample %ld of the %d-minute recording, we "
                             "read %.17g\n",
                             theirs, long(k), long(s), minutes, ours(k, s));
                return false;
            }
        }
    }
    return true;
}

// --measure OPERATION MINUTES PATH, in a fresh process: the growth of the resident set during one
// run of the operation, MiB, as JSON.
int measureOnce(const std::string& operation, int minutes)
{
    Eigen::MatrixXd data;
    std::vector<uint32_t> onsets;
    const long before = BenchFigures::ResetPeakResident();
    const bool ok = operation == "read" ? readMiddleSecond(minutes, data) : findEvents(minutes, onsets);
    const double peakMiB = double(BenchFigures::StatusKiB("VmHWM:") - before) / 1024.0;
    if (!ok) return 1;
    std::printf("{\"peak_mib\": %.3f}\n", peakMiB);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "--measure") == 0) {
        g_recordingDir = argv[4];
        return measureOnce(argv[2], std::atoi(argv[3]));
    }
    const bool withMne = RunBenchmarksWithMneOption(argc, argv);
    if (g_wrongResult) return 1;

    // Times: median and mean of the runs; the time ratios are those of the medians.
    std::printf("\n%-12s %17s %17s %17s %13s %13s %13s %11s %11s\n", "operation", "ours ms med/mean", "MNE ms med/mean",
                "tuned med/mean", "ours peak MiB", "MNE peak MiB", "tuned MiB", "time ratio", "tuned ratio");
    std::map<std::string, double> tunedMs;
    for (const int minutes : {1, 10}) {
        if (!g_onsets.contains(minutes) || !g_ms.contains("read/" + std::to_string(minutes))) continue;
        nlohmann::json mne[2];  // as shipped, tuned
        for (const bool tuned : {false, true}) {
            if (!withMne) break;
            nlohmann::json& figures = mne[tuned];
            figures = runJson("/usr/bin/python3",
                              {QStringLiteral(SORVANE_BENCH_DIR "/fiff_reader_mne_bench.py"), recordingPath(minutes),
                               QString::number(kRate), kTrigger},
                              MneEnvironment(tuned));
            if (!figures.is_object()) return 1;
            if (figures["onsets"].get<std::vector<uint32_t>>() != g_onsets[minutes]) {
                std::fprintf(stderr, "MNE-Python finds other onsets in the %d-minute recording\n", minutes);
                return 1;
            }
            if (!sameAsOurMiddle(QString::fromStdString(figures["middle"].get<std::string>()), minutes)) return 1;
        }
        for (const char* operation : {"read", "events"}) {
            const std::string key = std::string(operation) + "/" + std::to_string(minutes);
            const nlohmann::json ours =
                runJson("/proc/self/exe", {"--measure", operation, QString::number(minutes), workDir().path()});
            if (!ours.is_object()) return 1;
            const BenchFigures::Spread oursMs = BenchFigures::MeanAndMedian(g_ms[key]);
            const double oursPeak = ours["peak_mib"];
            if (!withMne) {
                std::printf("%-12s %8.2f/%8.2f %17s %17s %13.1f\n", key.c_str(), oursMs.median, oursMs.mean, "-", "-",
                            oursPeak);
                continue;
            }
            const nlohmann::json& shipped = mne[0][operation];
            const nlohmann::json& tuned = mne[1][operation];
            tunedMs[key] = tuned["ms"];
            std::printf("%-12s %8.2f/%8.2f %8.2f/%8.2f %8.2f/%8.2f %13.1f %13.1f %13.1f %10.1fx %10.1fx\n", key.c_str(),
                        oursMs.median, oursMs.mean, shipped["ms"].get<double>(), shipped["ms_mean"].get<double>(),
                        tuned["ms"].get<double>(), tuned["ms_mean"].get<double>(), oursPeak,
                        shipped["peak_mib"].get<double>(), tuned["peak_mib"].get<double>(),
                        shipped["ms"].get<double>() / oursMs.median, tuned["ms"].get<double>() / oursMs.median);
        }
    }

    if (g_ms.contains("read/1") && g_ms.contains("read/10")) {
        const double ms1 = BenchFigures::MeanAndMedian(g_ms["read/1"]).median;
        const double ms10 = BenchFigures::MeanAndMedian(g_ms["read/10"]).median;
        char figure[160];
        if (tunedMs.contains("read/10")) {
            const double ratio = tunedMs["read/10"] / ms10;
            std::snprintf(figure, sizeof figure, "%.1fx tuned MNE-Python (ours %.2f ms, MNE-Python %.2f ms, medians)",
                          ratio, ms10, tunedMs["read/10"]);
            BenchFigures::PrintTarget("one second from the middle of a 10-minute file", figure, ">= 10x", ratio >= 10.0,
                                      g_load);
        }
        std::snprintf(figure, sizeof figure, "%.2fx the same read from a 1-minute file (%.2f ms against %.2f ms)",
                      ms10 / ms1, ms10, ms1);
        BenchFigures::PrintTarget("one second from the middle of a 10-minute file, against a 1-minute file", figure,
                                  "<= 2x", ms10 <= 2.0 * ms1, g_load);
    }
    return 0;
}
