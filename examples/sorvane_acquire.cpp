// sorvane-acquire: the whole job of an acquisition program in one file. It connects to a chassis,
// brings its sensors up, streams their samples, records them to a FIFF raw file and prints what
// it got. Without --host it first starts the chassis simulator, so it runs on any machine.
//
// It uses only the library's public interface, the way an application would:
//   1. SorvaneMgr is the entry object; it hands out one SorvaneSystem per chassis.
//   2. The chassis is trusted through the certificate authority that signed its certificate
//      (SetPinnedCaCertificate), never by skipping the check.
//   3. Everything the chassis reports arrives through a CallbackHandler, on the library's
//      connection thread; the main thread waits for it and issues commands.
//   4. StartRecording hands every sample block to a recorder that writes on a thread of its own.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "examples/chassis_simulator_process.h"
#include "sorvane/base/sorvane_log_level.h"
#include "sorvane/core/callback_handler.h"
#include "sorvane/core/callback_handler_logger.h"
#include "sorvane/core/sorvane_mgr.h"
#include "sorvane/core/sorvane_system.h"
#include "sorvane/link/tls_trust.h"
#include "sorvane/recording/bids_writer.h"
#include "sorvane/recording/fiff_reader.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using SorvaneExample::ChassisSimulatorProcess;
using SorvaneExample::SimulatedSystem;

constexpr const char* kProgram = "sorvane-acquire";
constexpr int kStatusPort = 7755;  // the chassis' status link; the library connects to it

// ---- Command line ------------------------------------------------------------------------------

struct Options {
    std::string host;        // empty: start the simulator
    std::string caCertFile;  // PEM of the authority that signed the chassis' certificate
    int seconds = 10;
    std::string outDir = "recordings";
    bool outDirGiven = false;
    // A BIDS dataset instead of --out: its root and the recording's entities (labels).
    std::string bidsRoot;
    Sorvane::BidsEntities bids;
    bool record = true;
    bool verbose = false;
    bool help = false;
    SimulatedSystem simulated;
    bool shapesSimulator = false;  // --chassis, --sensors or --rate given
};

void PrintHelp()
{
    std::printf("Usage: %s [OPTION]...\n"
                "Connect to an OPM chassis, initialise its sensors, stream and record their samples to a\n"
                "FIFF raw file, and print a summary. Without --host a simulated chassis is started on a\n"
                "loopback address and used instead.\n"
                "\n"
                "  --host ADDRESS   connect to the chassis at ADDRESS (name or IP address, port 7755)\n"
                "                   instead of starting the simulator\n"
                "  --ca-cert FILE   PEM file of the certificate authority that signed the chassis'\n"
                "                   certificate (with --host; default: the CA built into the library)\n"
                "  --seconds N      stream and record for N seconds (default 10)\n"
                "  --out DIR        write the recording into DIR, created if needed (default ./recordings)\n"
                "  --bids-root DIR  record into the BIDS dataset at DIR instead (created if needed)\n"
                "  --subject LABEL  BIDS subject of the recording (default 01)\n"
                "  --session LABEL  BIDS session (default none)\n"
                "  --task LABEL     BIDS task (default rest)\n"
                "  --run LABEL      BIDS run (default: the next free run; a run in use is refused)\n"
                "                   Labels are letters and digits only.\n"
                "  --no-record      stream and count samples without recording them\n"
                "  --chassis N      simulated chassis, 1 to 4 (default 1)\n"
                "  --sensors N      simulated sensors per chassis, 0 to 64 (default 16)\n"
                "  --rate HZ        simulated sample rate, 1000 to 5000 Hz (default 1000)\n"
                "  --verbose        show the library's log on standard error\n"
                "  --help           show this help and exit\n"
                "\n"
                "Progress is shown once a second. The exit status is 0 when the recording is complete,\n"
                "1 on any failure (the message says which), 2 for a wrong command line, 130 when\n"
                "interrupted; the last line of the output names the recording.\n",
                kProgram);
}

// Reads an integer option value in [low, high]; false with `error` set otherwise.
bool ParseInt(const std::string& option, const std::string& text, int low, int high, int& value, std::string& error)
{
    int parsed = 0;
    const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (status != std::errc() || end != text.data() + text.size() || parsed < low || parsed > high) {
        error = option + " takes a whole number from " + std::to_string(low) + " to " + std::to_string(high) +
                ", not \"" + text + "\"";
        return false;
    }
    value = parsed;
    return true;
}

bool ParseOptions(int argc, char** argv, Options& options, std::string& error)
{
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // Options with a value take it from the next argument.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                error = option + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string text;
        if (option == "--help" || option == "-h") {
            options.help = true;
        } else if (option == "--no-record") {
            options.record = false;
        } else if (option == "--verbose") {
            options.verbose = true;
        } else if (option == "--host") {
            if (!value(options.host)) return false;
            if (options.host.empty()) {
                error = "--host needs an address";
                return false;
            }
        } else if (option == "--ca-cert") {
            if (!value(options.caCertFile)) return false;
        } else if (option == "--out") {
            if (!value(options.outDir)) return false;
            options.outDirGiven = true;
        } else if (option == "--bids-root") {
            if (!value(options.bidsRoot)) return false;
            if (options.bidsRoot.empty()) {
                error = "--bids-root needs a directory";
                return false;
            }
        } else if (option == "--subject" || option == "--session" || option == "--task" || option == "--run") {
            std::string& label = option == "--subject"   ? options.bids.sub
                                 : option == "--session" ? options.bids.ses
                                 : option == "--task"    ? options.bids.task
                                                         : options.bids.run;
            if (!value(label)) return false;
            // Labels become directory and file names inside the dataset.
            if (!Sorvane::BidsWriter::IsValidLabel(label)) {
                error = option + " takes letters and digits only, not \"" + label + "\"";
                return false;
            }
        } else if (option == "--seconds") {
            if (!value(text) || !ParseInt(option, text, 1, 86400, options.seconds, error)) return false;
        } else if (option == "--chassis") {
            if (!value(text) || !ParseInt(option, text, 1, 4, options.simulated.chassisCount, error)) {
                return false;
            }
            options.shapesSimulator = true;
        } else if (option == "--sensors") {
            if (!value(text) || !ParseInt(option, text, 0, 64, options.simulated.sensorsPerChassis, error)) {
                return false;
            }
            options.shapesSimulator = true;
        } else if (option == "--rate") {
            if (!value(text) || !ParseInt(option, text, 1000, 5000, options.simulated.sampleRateHz, error)) {
                return false;
            }
            options.shapesSimulator = true;
        } else {
            error = "unknown option \"" + option + "\" (see --help)";
            return false;
        }
    }
    if (!options.host.empty() && options.shapesSimulator) {
        error = "--chassis, --sensors and --rate shape the simulator and cannot be combined with --host";
        return false;
    }
    const Sorvane::BidsEntities& bids = options.bids;
    const bool entitiesGiven = !bids.sub.empty() || !bids.ses.empty() || !bids.task.empty() || !bids.run.empty();
    if (options.bidsRoot.empty() && entitiesGiven) {
        error = "--subject, --session, --task and --run name a recording in a BIDS dataset and need --bids-root";
        return false;
    }
    if (!options.bidsRoot.empty() && (options.outDirGiven || !options.record)) {
        error = "--bids-root names where to record; it cannot be combined with --out or --no-record";
        return false;
    }
    if (options.bids.sub.empty()) options.bids.sub = "01";
    if (options.bids.task.empty()) options.bids.task = "rest";
    if (options.host.empty() && !options.caCertFile.empty()) {
        error = "--ca-cert names the CA of a real chassis and needs --host";
        return false;
    }
    return true;
}

// ---- The library's log -------------------------------------------------------------------------

// Receives every log record of the library (SorvaneMgr::RegisterLogger). The library reports the
// cause of a failure in its log, so the program keeps the recent warnings and errors to explain a
// failed connection, and shows everything only with --verbose.
class LogCollector : public Sorvane::CallbackHandlerLogger {
public:
    explicit LogCollector(bool echo) : m_echo(echo) {}

    void callbackLog(int64_t /*timeNs*/, int level, std::string /*loggerName*/, std::string message) override
    {
        if (m_echo) std::fprintf(stderr, "[library] %s\n", message.c_str());
        if (level < static_cast<int>(Sorvane::SorvaneLogLevel::Warn)) return;
        std::lock_guard lock(m_mutex);
        m_recent.push_back(std::move(message));
        if (m_recent.size() > 64) m_recent.pop_front();
    }
    void callbackFlush() override { std::fflush(stderr); }

    // The most recent warning or error that contains `text`, or "".
    std::string Find(const std::string& text)
    {
        std::lock_guard lock(m_mutex);
        for (auto record = m_recent.rbegin(); record != m_recent.rend(); ++record) {
            if (record->find(text) != std::string::npos) return *record;
        }
        return "";
    }

private:
    const bool m_echo;
    std::mutex m_mutex;
    std::deque<std::string> m_recent;
};

// ---- What the chassis reports ------------------------------------------------------------------

// The application's side of the callbacks. The library calls these on its connection thread, one
// at a time; they only note what happened and wake the main thread, which does the waiting. They
// must return quickly: while a callback runs, no data is read from the chassis.
class Acquisition : public Sorvane::CallbackHandler {
public:
    // Totals of the sample stream, as the main thread reads them.
    struct Counts {
        size_t channels = 0;          // rows of the latest block: the channels being streamed
        double sampleRate = 0.0;      // Hz
        uint64_t samples = 0;         // samples per channel received so far
        uint64_t values = 0;          // samples of all channels
        uint64_t gaps = 0;            // runs of missing samples, which arrive as NaN
        uint64_t missingSamples = 0;  // samples per channel inside those runs
        uint64_t blocks = 0;
        uint64_t recordedSamples = 0;  // samples per channel delivered while recording
    };

    void callbackHaveChassisConfig() override
    {
        Note([this] { m_haveChassisConfig = true; });
    }
    void callbackSensorConfigChanged() override
    {
        Note([this] { m_sensorConfigSeen = true; });
    }
    void callbackSensorStatusChanged(int, Sorvane::SensorStatus) override
    {
        Note([this] { ++m_statusChanges; });
    }
    void callbackChassisDisconnected(Sorvane::ChassisDisconnectReason) override
    {
        Note([this] { m_disconnected = true; });
    }

    // A block holds the same number of samples in every row, scaled to physical units; missing
    // samples (a gap in the chassis' timestamps) are NaN in every row.
    void callbackDataReady(const Sorvane::SampleBlock& block) override
    {
        std::lock_guard lock(m_mutex);
        const size_t sampleCount = block.channels.empty() ? 0 : block.channels[0].samples.size();
        m_counts.channels = block.channels.size();
        m_counts.sampleRate = block.sampleRate;
        m_counts.samples += sampleCount;
        m_counts.values += sampleCount * block.channels.size();
        ++m_counts.blocks;
        if (m_recording) m_counts.recordedSamples += sampleCount;
        if (!block.channels.empty()) {
            for (double value : block.channels[0].samples) {
                const bool missing = std::isnan(value);
                if (missing && !m_inGap) ++m_counts.gaps;
                if (missing) ++m_counts.missingSamples;
                m_inGap = missing;
            }
        }
        m_stableBlocks = block.channelsChanged ? 0 : m_stableBlocks + 1;  // under m_mutex
        m_changed.notify_all();
    }

    // The recording ended: its duration reached, stopped, or its writer failed.
    void callbackRecordingComplete(std::string filePath, Sorvane::RecordingCompleteStatus status) override
    {
        Note([&] {
            m_recording = false;
            m_recordingEnd = status;
            m_recordingEnded = true;
            m_recordingFile = std::move(filePath);
        });
    }

    // Waits until `ready` holds (checked under the handler's lock), the connection ends, Ctrl-C is
    // pressed or `timeout` passes. `ready` may be checked often: keep it cheap.
    bool WaitUntil(const std::function<bool()>& ready, Clock::duration timeout, const std::atomic<bool>& interrupted)
    {
        const auto deadline = Clock::now() + timeout;
        std::unique_lock lock(m_mutex);
        while (!ready()) {
            if (m_disconnected || interrupted || Clock::now() >= deadline) return false;
            m_changed.wait_for(lock, 100ms);
        }
        return true;
    }

    // Accessors for the main thread; these may also be used inside a WaitUntil condition.
    bool HaveChassisConfig() const { return m_haveChassisConfig; }
    bool SensorConfigSeen() const { return m_sensorConfigSeen; }
    bool Disconnected() const { return m_disconnected; }
    uint64_t StableBlocks() const { return m_stableBlocks; }
    uint64_t StatusChanges() const { return m_statusChanges; }
    bool RecordingEnded() const { return m_recordingEnded; }
    Counts GetCounts()
    {
        std::lock_guard lock(m_mutex);
        return m_counts;
    }
    std::optional<Sorvane::RecordingCompleteStatus> RecordingEnd()
    {
        std::lock_guard lock(m_mutex);
        return m_recordingEnd;
    }
    // The file the library reports when the recording has ended.
    std::string RecordingFile()
    {
        std::lock_guard lock(m_mutex);
        return m_recordingFile;
    }
    void SetRecording(bool recording)
    {
        std::lock_guard lock(m_mutex);
        m_recording = recording;
    }

private:
    template <typename Change>
    void Note(Change&& change)
    {
        std::lock_guard lock(m_mutex);
        change();
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::atomic<bool> m_haveChassisConfig{false};
    std::atomic<bool> m_sensorConfigSeen{false};
    std::atomic<bool> m_disconnected{false};
    Counts m_counts;
    bool m_inGap = false;
    std::atomic<uint64_t> m_stableBlocks{0};   // blocks in a row with an unchanged channel set
    std::atomic<uint64_t> m_statusChanges{0};  // sensor status changes reported so far
    bool m_recording = false;
    std::optional<Sorvane::RecordingCompleteStatus> m_recordingEnd;
    std::atomic<bool> m_recordingEnded{false};
    std::string m_recordingFile;
};

// ---- Helpers -----------------------------------------------------------------------------------

std::atomic<bool> g_interrupted{false};

void OnInterrupt(int) { g_interrupted = true; }

// One sentence on standard error, prefixed with the program's name.
int Fail(const std::string& sentence, int status = 1)
{
    std::fprintf(stderr, "%s: %s.\n", kProgram, sentence.c_str());
    return status;
}

std::string ReadFile(const std::string& path, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return "";
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Creates `dir` and proves that a file can be written in it, before anything is streamed.
bool PrepareOutputDir(std::string& dir, std::string& error)
{
    std::error_code code;
    const std::filesystem::path path = std::filesystem::absolute(dir, code);
    std::filesystem::create_directories(path, code);
    if (code || !std::filesystem::is_directory(path)) {
        error = "cannot create the output directory " + dir + ": " +
                (code ? code.message() : std::string("a file is in the way"));
        return false;
    }
    std::string probe = (path / ".sorvane-acquire-XXXXXX").string();
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) {
        error = "cannot write to the output directory " + dir + ": " + std::strerror(errno);
        return false;
    }
    ::close(fd);
    ::unlink(probe.c_str());
    dir = std::filesystem::weakly_canonical(path).string();
    return true;
}

// "sorvane-20261216-104500", made unique within `dir`.
std::string NewFileStem(const std::string& dir)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "sorvane-%Y%m%d-%H%M%S", &local);
    std::string stem = stamp;
    for (int n = 2; std::filesystem::exists(dir + "/" + stem + "_raw.fif"); ++n) {
        stem = std::string(stamp) + "-" + std::to_string(n);
    }
    return stem;
}

uint64_t FileSize(const std::string& path)
{
    std::error_code code;
    const auto size = std::filesystem::file_size(path, code);
    return code ? 0 : size;
}

double Megabytes(uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

// Whether the recording's file holds samples, as the library's reader of recordings sees it.
bool HoldsSamples(const std::string& path)
{
    FiffReader reader;
    return reader.loadFile(QString::fromStdString(path));
}

// Explains why Connect failed, from the library's log: the host could not be reached, or the TLS
// handshake failed, most often because the chassis' certificate is not signed by the trusted CA.
std::string ConnectFailure(LogCollector& log, const std::string& host, const std::string& caSource)
{
    const std::string tls = log.Find("SSL_connect");
    if (tls.find("certificate verif") != std::string::npos) {
        return "the chassis at " + host + " presented a certificate that " + caSource +
               " does not vouch for; name the right CA with --ca-cert";
    }
    if (!tls.empty()) return "the TLS handshake with " + host + " failed (" + tls + ")";
    std::string cause = log.Find("Failed to connect");
    if (cause.empty()) cause = log.Find("getaddrinfo");
    if (cause.empty()) cause = log.Find("Could not connect");
    return "cannot reach a chassis at " + host + " port " + std::to_string(kStatusPort) +
           (cause.empty() ? "" : " (" + cause + ")");
}

// Counts the sensors in each status.
struct SensorTally {
    int total = 0;
    int ready = 0;
    int error = 0;
    int off = 0;       // off or unavailable: needs a restart before it can be initialised
    int starting = 0;  // on its way to "started"
    int busy = 0;      // started and field compensating: initialisation in progress
};

SensorTally Tally(const std::map<uint32_t, Sorvane::SensorInfo>& sensors)
{
    using Sorvane::SensorStatus;
    SensorTally tally;
    for (const auto& [number, sensor] : sensors) {
        if (sensor.status == SensorStatus::Removed) continue;
        ++tally.total;
        switch (sensor.status) {
        case SensorStatus::Ready:
            ++tally.ready;
            break;
        case SensorStatus::Error:
            ++tally.error;
            break;
        case SensorStatus::Off:
        case SensorStatus::Unavailable:
            ++tally.off;
            break;
        case SensorStatus::Starting:
        case SensorStatus::NotReported:
            ++tally.starting;
            break;
        default:
            ++tally.busy;
            break;
        }
    }
    return tally;
}

std::vector<int> SensorsIn(const std::map<uint32_t, Sorvane::SensorInfo>& sensors,
                           std::initializer_list<Sorvane::SensorStatus> statuses)
{
    std::vector<int> numbers;
    for (const auto& [number, sensor] : sensors) {
        for (Sorvane::SensorStatus status : statuses) {
            if (sensor.status == status) numbers.push_back(static_cast<int>(number));
        }
    }
    return numbers;
}

// Prints one progress report: on one line rewritten in place on a terminal, else a line each.
class Progress {
public:
    Progress() : m_terminal(::isatty(STDOUT_FILENO) == 1) {}

    void Show(const std::string& line)
    {
        if (m_terminal) {
            std::printf("\r\033[K%s", line.c_str());
        } else {
            std::printf("%s\n", line.c_str());
        }
        std::fflush(stdout);
        m_open = m_terminal;
    }
    // Ends the updating line before other output.
    void Finish()
    {
        if (m_open) std::printf("\n");
        m_open = false;
    }

private:
    const bool m_terminal;
    bool m_open = false;
};

std::string Format(const char* format, auto... values)
{
    char text[256];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    std::string error;
    if (!ParseOptions(argc, argv, options, error)) return Fail(error, 2);
    if (options.help) {
        PrintHelp();
        return 0;
    }

    // Ctrl-C ends the run in order: stop recording, disconnect, stop the simulator.
    struct sigaction interrupt {};
    interrupt.sa_handler = OnInterrupt;
    ::sigaction(SIGINT, &interrupt, nullptr);
    ::sigaction(SIGTERM, &interrupt, nullptr);

    // Check the output directory first: a scan session should not find out at the end.
    if (!options.bidsRoot.empty()) {
        // The dataset's own files: its description, README and participants table.
        Sorvane::BidsDatasetDescription dataset;
        dataset.name = "sorvane-acquire recordings";
        if (!Sorvane::BidsWriter::EnsureDataset(options.bidsRoot, dataset)) {
            return Fail("cannot prepare the BIDS dataset in " + options.bidsRoot +
                        " (its description, README and participants table); check that it is writable");
        }
    } else if (options.record && !PrepareOutputDir(options.outDir, error)) {
        return Fail(error);
    }

    // ---- The chassis: a real one, or the simulator -------------------------------------------
    ChassisSimulatorProcess simulator;  // stopped by its destructor on every way out of main
    std::string host = options.host;
    std::string caCertFile = options.caCertFile;
    if (host.empty()) {
        std::error_code ignored;
        const std::string self = std::filesystem::read_symlink("/proc/self/exe", ignored).string();
        const std::string program = ChassisSimulatorProcess::FindProgram(self);
        if (program.empty()) {
            return Fail("cannot find the chassis simulator sorvane-chassis-sim beside this program "
                        "or in the build tree; build it, or connect to a chassis with --host");
        }
        if (!simulator.Start(program, options.simulated, error)) return Fail(error);
        host = simulator.Address();
        caCertFile = simulator.CaCertFile();
        std::printf("Started a simulated chassis on %s (%d chassis, %d sensors each, %d Hz)\n", host.c_str(),
                    options.simulated.chassisCount, options.simulated.sensorsPerChassis,
                    options.simulated.sampleRateHz);
    }

    // The library accepts a chassis only if its certificate chains to the pinned CA. A deployment
    // compiles its CA in; here the simulator's freshly made CA, or the one named on the command
    // line, replaces it.
    std::string caSource = "the library's built-in CA";
    if (!caCertFile.empty()) {
        const std::string pem = ReadFile(caCertFile, error);
        if (!error.empty()) return Fail(error);
        if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
            return Fail(caCertFile + " holds no PEM certificate");
        }
        Sorvane::SetPinnedCaCertificate(pem);
        caSource = "the CA in " + caCertFile;
    }

    // ---- Connect ------------------------------------------------------------------------------
    // Without --verbose only warnings and errors are made at all; they explain failures.
    SetCoreLogLevel(options.verbose ? Sorvane::SorvaneLogLevel::Info : Sorvane::SorvaneLogLevel::Warn);
    LogCollector log(options.verbose);
    // The library keeps a plain pointer to the log handler for the rest of the process: silence
    // the log before `log` goes, after everything declared below it has ended.
    struct SilenceLogOnExit {
        ~SilenceLogOnExit() { SetCoreLogLevel(Sorvane::SorvaneLogLevel::Off); }
    } silenceLogOnExit;
    Sorvane::SorvaneMgr manager;  // logs to the console until RegisterLogger
    manager.RegisterLogger(&log);

    Acquisition acquisition;  // declared before the system: it must outlive the connection
    std::shared_ptr<Sorvane::SorvaneSystem> system = manager.GetSystem(host);
    system->RegisterCallbacks(&acquisition);
    if (!system->Connect()) return Fail(ConnectFailure(log, host, caSource));
    std::printf("Connected to %s\n", host.c_str());
    std::fflush(stdout);

    // The rest of main may end early; this ends the connection (and with it any recording still
    // held) before the simulator goes.
    struct DisconnectOnExit {
        std::shared_ptr<Sorvane::SorvaneSystem>& system;
        ~DisconnectOnExit()
        {
            if (system) system->Disconnect();
        }
    } disconnectOnExit{system};

    auto lost = [&](const std::string& when) {
        if (g_interrupted) return Fail("interrupted " + when, 130);
        if (acquisition.Disconnected()) {
            return Fail("the chassis at " + host + " closed the connection " + when);
        }
        return Fail("the chassis at " + host + " did not respond " + when);
    };

    // The chassis first describes itself: chassis, slots, sensors, then the channels it streams.
    if (!acquisition.WaitUntil([&] { return acquisition.HaveChassisConfig(); }, 15s, g_interrupted)) {
        return lost("while waiting for its configuration");
    }
    acquisition.WaitUntil([&] { return acquisition.SensorConfigSeen(); }, 3s, g_interrupted);
    const std::shared_ptr<Sorvane::SorvaneModel> model = system->GetSorvaneModel();
    const size_t chassisCount = model ? model->chassis.size() : 0;

    // ---- Bring the sensors up -----------------------------------------------------------------
    // A sensor goes off -> starting -> started; initialisation then compensates the background
    // field (field compensating) and ends in ready, or in error.
    using Sorvane::SensorStatus;
    auto sensors = [&] { return system->GetSensorConfig(); };
    SensorTally tally = Tally(sensors());
    std::printf("The system has %zu chassis and %d sensors\n", chassisCount, tally.total);
    if (tally.off > 0) {
        system->RestartSensors(SensorsIn(sensors(), {SensorStatus::Off, SensorStatus::Unavailable}));
    }
    auto poll = [&](const std::function<bool(const SensorTally&)>& done, Clock::duration timeout) {
        const auto deadline = Clock::now() + timeout;
        while (!g_interrupted && !acquisition.Disconnected() && Clock::now() < deadline) {
            tally = Tally(sensors());
            if (done(tally)) return true;
            acquisition.WaitUntil([] { return false; }, 200ms, g_interrupted);
        }
        return false;
    };
    poll([](const SensorTally& t) { return t.off == 0 && t.starting == 0; }, 30s);
    if (g_interrupted || acquisition.Disconnected()) return lost("while starting the sensors");

    const std::vector<int> toInitialize = SensorsIn(sensors(), {SensorStatus::Started, SensorStatus::Ready});
    const uint64_t changesBefore = acquisition.StatusChanges();
    if (!toInitialize.empty() && system->InitializeSensors(toInitialize)) {
        std::printf("Initialising %zu sensors...\n", toInitialize.size());
        std::fflush(stdout);
        // The command only starts the work; the sensors report each step. Sensors that were ready
        // are initialised again, so first wait for the chassis to report that it has begun.
        acquisition.WaitUntil([&] { return acquisition.StatusChanges() > changesBefore; }, 5s, g_interrupted);
        poll([](const SensorTally& t) { return t.ready + t.error == t.total; }, 60s);
    }
    if (g_interrupted || acquisition.Disconnected()) return lost("while initialising the sensors");
    tally = Tally(sensors());
    std::printf("Sensors: %d ready, %d in error\n", tally.ready, tally.error);

    // ---- Stream -------------------------------------------------------------------------------
    // Channels become valid as their first values arrive. Record once the channel set has held
    // still for a few blocks, so that the file holds every channel from its first sample.
    if (!acquisition.WaitUntil([&] { return acquisition.StableBlocks() >= 3; }, 15s, g_interrupted)) {
        return lost("while waiting for data");
    }

    std::string recordingFile;
    if (options.record) {
        Sorvane::RecordingParams params;
        params.projectName = "sorvane-acquire";
        params.durationSeconds = options.seconds;  // the recorder stops itself, to the sample
        params.writeChannelsFile = true;
        std::string destination = options.outDir;
        if (options.bidsRoot.empty()) {
            params.outputDir = options.outDir;
            params.fileStem = NewFileStem(options.outDir);
            recordingFile = options.outDir + "/" + params.fileStem + "_raw.fif";
        } else {
            // The library names the file; with an automatic run it is known once the recording ends.
            params.bids = true;
            params.bidsRoot = options.bidsRoot;
            params.bidsEntities = options.bids;
            destination = "the BIDS dataset " + options.bidsRoot;
        }
        acquisition.SetRecording(true);
        if (!system->StartRecording(params, {})) {
            const std::string cause = log.Find("Recorder");
            return Fail("the library could not start a recording in " + destination +
                        (cause.empty() ? "" : " (" + cause + ")"));
        }
    }

    // ---- Progress, once a second ------------------------------------------------------------
    Progress progress;
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(options.seconds);
    Acquisition::Counts previous = acquisition.GetCounts();
    auto previousTime = start;
    int reports = 0;  // reports are due at whole seconds after the start
    auto finished = [&] {
        if (options.record) return acquisition.RecordingEnded();
        return Clock::now() >= deadline;
    };
    // A recording ends by itself after its duration; allow for a slow start of the stream.
    const auto giveUp = deadline + 10s;
    while (!finished() && !g_interrupted && !acquisition.Disconnected() && Clock::now() < giveUp) {
        const auto nextReport = start + std::chrono::seconds(reports + 1);
        acquisition.WaitUntil([&] { return options.record && acquisition.RecordingEnded(); }, nextReport - Clock::now(),
                              g_interrupted);
        if (Clock::now() < nextReport) continue;
        ++reports;
        const auto now = Clock::now();
        const Acquisition::Counts counts = acquisition.GetCounts();
        const double interval = std::chrono::duration<double>(now - previousTime).count();
        std::string line = Format("%5d s  %8.0f samples/s  %4zu channels", reports,
                                  static_cast<double>(counts.samples - previous.samples) / interval, counts.channels);
        if (!recordingFile.empty()) line += Format("  %8.1f MB written", Megabytes(FileSize(recordingFile)));
        progress.Show(line);
        previous = counts;
        previousTime = now;
    }
    progress.Finish();

    // ---- Stop ---------------------------------------------------------------------------------
    // A recording that has not ended by itself is stopped; the library reports its end with the
    // next sample block, so wait a moment for it while data still flows.
    bool stoppedEarly = false;
    if (options.record && !acquisition.RecordingEnd()) {
        std::string stoppedFile;
        if (system->StopRecording(stoppedFile)) {
            stoppedEarly = true;
            if (!stoppedFile.empty()) recordingFile = stoppedFile;
            acquisition.WaitUntil([&] { return acquisition.RecordingEnded(); }, 3s, g_interrupted);
        }
    }
    const bool wasDisconnected = acquisition.Disconnected();
    const bool wasInterrupted = g_interrupted;
    system->Disconnect();
    system.reset();  // releases the recorder if the library still held it: the file is closed
    simulator.Stop();

    // ---- Summary ------------------------------------------------------------------------------
    const Acquisition::Counts counts = acquisition.GetCounts();
    std::printf("\n");
    std::printf("Chassis           %zu\n", chassisCount);
    std::printf("Sensors           %d ready, %d in error (of %d)\n", tally.ready, tally.error, tally.total);
    std::printf("Channels          %zu at %.0f Hz\n", counts.channels, counts.sampleRate);
    std::printf("Samples received  %llu per channel, %llu in all\n", static_cast<unsigned long long>(counts.samples),
                static_cast<unsigned long long>(counts.values));
    if (counts.gaps == 0) {
        std::printf("Gaps              none\n");
    } else {
        std::printf("Gaps              %llu, %llu samples per channel filled with NaN\n",
                    static_cast<unsigned long long>(counts.gaps),
                    static_cast<unsigned long long>(counts.missingSamples));
    }
    if (!options.record) {
        std::printf("Nothing recorded (--no-record)\n");
        if (wasInterrupted) return 130;
        return wasDisconnected ? Fail("the chassis at " + host + " closed the connection early") : 0;
    }

    const auto end = acquisition.RecordingEnd();
    if (!acquisition.RecordingFile().empty()) recordingFile = acquisition.RecordingFile();
    const bool complete = end == Sorvane::RecordingCompleteStatus::DurationReached;
    const std::string why = wasInterrupted    ? "the run was interrupted"
                            : wasDisconnected ? "the chassis closed the connection"
                            : end == Sorvane::RecordingCompleteStatus::WriteFailed
                                ? "writing failed (is the disk full?)"
                            : stoppedEarly ? "the data stopped arriving"
                                           : "the recording did not end properly";
    // A recording that ended before its first sample leaves a file without samples, which no
    // reader opens as a recording: it is reported as nothing recorded, never as saved.
    if (!complete && !HoldsSamples(recordingFile)) {
        std::fprintf(stderr, "%s: nothing was recorded: %s holds no samples (%s).\n", kProgram, recordingFile.c_str(),
                     why.c_str());
        return wasInterrupted ? 130 : 1;
    }
    const double recordedSeconds =
        complete ? options.seconds : static_cast<double>(counts.recordedSamples) / std::max(counts.sampleRate, 1.0);
    std::printf("Recording         %.1f MB, %.1f s\n", Megabytes(FileSize(recordingFile)), recordedSeconds);
    if (!complete) {
        // Never leave a short or broken file behind without saying so.
        std::fprintf(stderr, "%s: the recording %s is incomplete: %s; it holds about %.1f of %d s.\n", kProgram,
                     recordingFile.c_str(), why.c_str(), recordedSeconds, options.seconds);
    }
    std::printf("Recording saved to %s\n", recordingFile.c_str());
    if (wasInterrupted) return 130;
    return complete ? 0 : 1;
}
