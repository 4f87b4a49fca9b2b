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

#include <getopt.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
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
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "examples/chassis_simulator_process.h"
#include "sorvane/base/sorvane_log_level.h"
#include "sorvane/base/sorvane_version.h"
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
constexpr int kDataPort = 7766;    // the data link, which the library opens once the status link is up
// The exit status of a complete recording whose BIDS dataset lacks some of it (a table or sidecar
// left as it was): neither full success nor a lost recording.
constexpr int kDatasetNotUpdated = 3;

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
    bool version = false;
    SimulatedSystem simulated;
    bool shapesSimulator = false;  // --chassis, --sensors or --rate given
};

// How long the stream may stay silent: a line on standard error from kStallReport on, once a
// second, and the run ends after kStallLimit.
constexpr auto kStallReport = std::chrono::seconds(3);
constexpr auto kStallLimit = std::chrono::seconds(10);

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
                "  --run NUMBER     BIDS run (default: the next free run; a run in use is refused)\n"
                "                   Labels are letters and digits only.\n"
                "  --no-record      stream and count samples without recording them\n"
                "  --chassis N      simulated chassis, 1 to 4 (default 1)\n"
                "  --sensors N      simulated sensors per chassis, 0 to 64 (default 16)\n"
                "  --rate HZ        simulated sample rate, 1000 to 5000 Hz (default 1000)\n"
                "  --verbose        show all of the library's log on standard error, not only its\n"
                "                   warnings and errors\n"
                "  --version        show the library's version and exit\n"
                "  --help           show this help and exit\n"
                "\n"
                "An option's value follows it (--seconds 5) or is joined to it (--seconds=5).\n"
                "\n"
                "Connecting waits up to 10 s for the status link (port 7755), then up to 15 s for the data\n"
                "link (port 7766) and the system's configuration; Ctrl-C ends any wait.\n"
                "Progress is shown once a second on standard output. Standard error gets the library's\n"
                "warnings and errors, and \"no data for N s\" once a second while no samples have arrived\n"
                "for %lld s or more; after %lld s without samples the stream counts as stalled and the run\n"
                "ends (status 1), keeping what was recorded.\n"
                "\n"
                "The exit status is 0 when the recording is complete, 1 on any failure (the message says\n"
                "which: an unreachable chassis, a refused certificate, a connection the chassis or the\n"
                "library ended, a stalled stream, a failed write), 2 for a wrong command line, 3 when the\n"
                "recording is complete but a file of its BIDS dataset (a table or sidecar) was not\n"
                "updated (the summary names it), 130 when interrupted (Ctrl-C, SIGTERM or a hang-up);\n"
                "the last line of the output names the recording.\n",
                kProgram, static_cast<long long>(kStallReport.count()), static_cast<long long>(kStallLimit.count()));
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

// The values getopt_long returns for the long options; the first is above every character.
enum OptionId : int {
    kOptHost = 256,
    kOptCaCert,
    kOptSeconds,
    kOptOut,
    kOptBidsRoot,
    kOptSubject,
    kOptSession,
    kOptTask,
    kOptRun,
    kOptNoRecord,
    kOptChassis,
    kOptSensors,
    kOptRate,
    kOptVerbose,
    kOptVersion,
    kOptHelp,
};

constexpr option kLongOptions[] = {
    {"host", required_argument, nullptr, kOptHost},
    {"ca-cert", required_argument, nullptr, kOptCaCert},
    {"seconds", required_argument, nullptr, kOptSeconds},
    {"out", required_argument, nullptr, kOptOut},
    {"bids-root", required_argument, nullptr, kOptBidsRoot},
    {"subject", required_argument, nullptr, kOptSubject},
    {"session", required_argument, nullptr, kOptSession},
    {"task", required_argument, nullptr, kOptTask},
    {"run", required_argument, nullptr, kOptRun},
    {"no-record", no_argument, nullptr, kOptNoRecord},
    {"chassis", required_argument, nullptr, kOptChassis},
    {"sensors", required_argument, nullptr, kOptSensors},
    {"rate", required_argument, nullptr, kOptRate},
    {"verbose", no_argument, nullptr, kOptVerbose},
    {"version", no_argument, nullptr, kOptVersion},
    {"help", no_argument, nullptr, kOptHelp},
    {nullptr, 0, nullptr, 0},
};

// "--name" of a long option's value, for messages.
std::string OptionName(int id)
{
    for (const option& entry : kLongOptions) {
        if (entry.name != nullptr && entry.val == id) return std::string("--") + entry.name;
    }
    std::string name = "-";
    name += static_cast<char>(id);
    return name;
}

bool ParseOptions(int argc, char** argv, Options& options, std::string& error)
{
    ::opterr = 0;  // the messages below name the option and end in one sentence
    ::optind = 1;
    for (;;) {
        // A leading ':' reports a missing value apart from an unknown option.
        const int id = ::getopt_long(argc, argv, ":h", kLongOptions, nullptr);
        if (id == -1) break;
        const std::string value = ::optarg != nullptr ? ::optarg : "";
        const std::string name = OptionName(id);
        switch (id) {
        case 'h':
        case kOptHelp:
            options.help = true;
            break;
        case kOptVersion:
            options.version = true;
            break;
        case kOptNoRecord:
            options.record = false;
            break;
        case kOptVerbose:
            options.verbose = true;
            break;
        case kOptHost:
            options.host = value;
            if (options.host.empty()) {
                error = "--host needs an address";
                return false;
            }
            break;
        case kOptCaCert:
            options.caCertFile = value;
            break;
        case kOptOut:
            options.outDir = value;
            options.outDirGiven = true;
            break;
        case kOptBidsRoot:
            options.bidsRoot = value;
            if (options.bidsRoot.empty()) {
                error = "--bids-root needs a directory";
                return false;
            }
            break;
        case kOptSubject:
        case kOptSession:
        case kOptTask:
        case kOptRun: {
            std::string& label = id == kOptSubject   ? options.bids.sub
                                 : id == kOptSession ? options.bids.ses
                                 : id == kOptTask    ? options.bids.task
                                                     : options.bids.run;
            label = value;
            // Labels become directory and file names inside the dataset.
            if (!Sorvane::BidsWriter::IsValidLabel(label)) {
                error = name + " takes letters and digits only, not \"" + label + "\"";
                return false;
            }
            if (id == kOptRun && !Sorvane::BidsWriter::IsValidRun(label)) {
                error = name + " takes a run number (digits only), not \"" + label + "\"";
                return false;
            }
            break;
        }
        case kOptSeconds:
            if (!ParseInt(name, value, 1, 86400, options.seconds, error)) return false;
            break;
        case kOptChassis:
            if (!ParseInt(name, value, 1, 4, options.simulated.chassisCount, error)) return false;
            options.shapesSimulator = true;
            break;
        case kOptSensors:
            if (!ParseInt(name, value, 0, 64, options.simulated.sensorsPerChassis, error)) return false;
            options.shapesSimulator = true;
            break;
        case kOptRate:
            if (!ParseInt(name, value, 1000, 5000, options.simulated.sampleRateHz, error)) return false;
            options.shapesSimulator = true;
            break;
        case ':':
            error = OptionName(::optopt) + " needs a value";
            return false;
        default: {
            // getopt_long sets optopt to the option's value when a value was given to an option
            // that takes none, to the character of an unknown short option, and to 0 for an
            // unknown or ambiguous long option.
            if (::optopt >= kOptHost) {
                error = OptionName(::optopt) + " takes no value";
                return false;
            }
            std::string given = ::optopt != 0 ? OptionName(::optopt) : argv[::optind - 1];
            given = given.substr(0, given.find('='));
            error = "unknown option \"" + given + "\" (see --help)";
            return false;
        }
        }
    }
    if (::optind < argc) {
        error = "unexpected argument \"" + std::string(argv[::optind]) + "\" (see --help)";
        return false;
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

// ---- The terminal ------------------------------------------------------------------------------

// Standard output carries the progress line, which a terminal rewrites in place; standard error
// carries the library's warnings and the program's own notes, from the library's threads too. One
// lock keeps them apart: a note first clears an open progress line, and the next report draws it
// again. Never held across a call into the library.
class Console {
public:
    Console() : m_terminal(::isatty(STDOUT_FILENO) == 1) {}

    // One progress report: on one line rewritten in place on a terminal, else a line each.
    void Progress(const std::string& line)
    {
        std::lock_guard lock(m_mutex);
        if (m_terminal) {
            std::printf("\r\033[K%s", line.c_str());
        } else {
            std::printf("%s\n", line.c_str());
        }
        std::fflush(stdout);
        m_progressOpen = m_terminal;
    }
    // Ends an open progress line before other output.
    void EndProgress()
    {
        std::lock_guard lock(m_mutex);
        if (m_progressOpen) std::printf("\n");
        std::fflush(stdout);
        m_progressOpen = false;
    }
    // One line on standard error.
    void Note(const std::string& line)
    {
        std::lock_guard lock(m_mutex);
        if (m_progressOpen) {
            std::printf("\r\033[K");
            std::fflush(stdout);
            m_progressOpen = false;
        }
        std::fprintf(stderr, "%s\n", line.c_str());
    }

private:
    const bool m_terminal;
    std::mutex m_mutex;
    bool m_progressOpen = false;
};

Console g_console;

// ---- The library's log -------------------------------------------------------------------------

// Receives every log record of the library (SorvaneMgr::RegisterLogger). Warnings and errors are
// shown always, the rest only with --verbose (the level set with SetCoreLogLevel keeps the library
// from making them otherwise). The library names the cause of a failure only in its log, so the
// recent warnings and errors are also kept, numbered, to explain a failed or ended connection.
class LogCollector : public Sorvane::CallbackHandlerLogger {
public:
    void callbackLog(int64_t /*timeNs*/, int level, std::string /*loggerName*/, std::string message) override
    {
        if (level < static_cast<int>(GetCoreLogLevel())) return;
        g_console.Note(std::string("libsorvane: ") + LevelName(level) + ": " + message);
        if (level < static_cast<int>(Sorvane::SorvaneLogLevel::Warn)) return;
        std::lock_guard lock(m_mutex);
        const std::string notUpdated = FileLeftAsItWas(message);
        if (!notUpdated.empty() && m_filesNotUpdated.size() < kKept &&
            std::find(m_filesNotUpdated.begin(), m_filesNotUpdated.end(), notUpdated) == m_filesNotUpdated.end()) {
            m_filesNotUpdated.push_back(notUpdated);
        }
        m_recent.push_back(std::move(message));
        ++m_total;
        if (m_recent.size() > kKept) m_recent.pop_front();
    }
    void callbackFlush() override { std::fflush(stderr); }

    // The number of warnings and errors so far, to look at later ones with Since.
    uint64_t Mark()
    {
        std::lock_guard lock(m_mutex);
        return m_total;
    }
    // The warnings and errors after `mark` that are still kept, oldest first.
    std::vector<std::string> Since(uint64_t mark)
    {
        std::lock_guard lock(m_mutex);
        const uint64_t first = m_total - m_recent.size();
        const size_t skip = mark > first ? static_cast<size_t>(mark - first) : 0;
        return {m_recent.begin() + static_cast<std::ptrdiff_t>(std::min(skip, m_recent.size())), m_recent.end()};
    }
    // The files of a BIDS dataset that the library could not write or read, and so left as they
    // were: a recording's row or sidecar is missing from them. Oldest first.
    std::vector<std::string> FilesNotUpdated()
    {
        std::lock_guard lock(m_mutex);
        return m_filesNotUpdated;
    }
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
    static constexpr size_t kKept = 64;

    // The file named by a record of the BIDS writer that left it as it was: "failed to write PATH:
    // why" or "cannot read PATH (why); ..."; "" for any other record.
    static std::string FileLeftAsItWas(const std::string& message)
    {
        for (const auto& [prefix, end] :
             {std::pair{"BidsWriter: failed to write ", ": "}, std::pair{"BidsWriter: cannot read ", " ("}}) {
            const std::string_view start(prefix);
            if (message.rfind(start, 0) != 0) continue;
            const size_t stop = message.find(end, start.size());
            return stop == std::string::npos ? "" : message.substr(start.size(), stop - start.size());
        }
        return "";
    }

    static const char* LevelName(int level)
    {
        switch (static_cast<Sorvane::SorvaneLogLevel>(level)) {
        case Sorvane::SorvaneLogLevel::Trace:
            return "trace";
        case Sorvane::SorvaneLogLevel::Debug:
            return "debug";
        case Sorvane::SorvaneLogLevel::Info:
            return "info";
        case Sorvane::SorvaneLogLevel::Warn:
            return "warning";
        default:
            return "error";
        }
    }

    std::mutex m_mutex;
    std::deque<std::string> m_recent;
    uint64_t m_total = 0;                        // warnings and errors received
    std::vector<std::string> m_filesNotUpdated;  // at most kKept
};

// ---- What the chassis reports ------------------------------------------------------------------

// The application's side of the callbacks. The library calls these on its connection thread, one
// at a time; they only note what happened and wake the main thread, which does the waiting. They
// must return quickly: while a callback runs, no data is read from the chassis.
class Acquisition : public Sorvane::CallbackHandler {
public:
    // Totals of the sample stream, as the main thread reads them.
    struct Counts {
        size_t channels = 0;      // rows of the latest block: the channels being streamed
        double sampleRate = 0.0;  // Hz
        uint64_t samples = 0;     // samples per channel received so far
        uint64_t values = 0;      // samples of all channels
        // Missing samples arrive as NaN: in every row for a gap in the chassis' timestamps, in
        // the rows of one chassis while it sends nothing (a lost packet, or a chassis that stopped).
        uint64_t gaps = 0;            // runs of samples with NaN in any channel
        uint64_t missingSamples = 0;  // samples inside those runs
        uint64_t missingValues = 0;   // NaN values of all channels
        size_t silentChannels = 0;    // channels that held NaN at some time
        size_t channelsSeen = 0;      // channels streamed at some time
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
    // The connection ended: the chassis closed it (Normal), or the library ended it after an
    // error it logged (Error).
    void callbackChassisDisconnected(Sorvane::ChassisDisconnectReason reason) override
    {
        Note([&] {
            m_disconnectReason = reason;
            m_disconnected = true;
        });
    }

    // A block holds the same number of samples in every row, scaled to physical units; missing
    // samples are NaN (see Counts). Every row is looked at: a chassis that stopped sending leaves
    // NaN in its own rows only.
    void callbackDataReady(const Sorvane::SampleBlock& block) override
    {
        std::lock_guard lock(m_mutex);
        const size_t sampleCount = block.channels.empty() ? 0 : block.channels[0].samples.size();
        if (sampleCount > 0) m_lastData = Clock::now();
        m_counts.channels = block.channels.size();
        m_counts.sampleRate = block.sampleRate;
        m_counts.samples += sampleCount;
        m_counts.values += sampleCount * block.channels.size();
        ++m_counts.blocks;
        if (m_recording) m_counts.recordedSamples += sampleCount;
        m_sampleMissing.assign(sampleCount, 0);
        for (const Sorvane::ChannelSamples& row : block.channels) {
            m_channelsSeen.insert(row.streamId);
            uint64_t missing = 0;
            for (size_t s = 0; s < sampleCount && s < row.samples.size(); ++s) {
                if (std::isnan(row.samples[s])) {
                    m_sampleMissing[s] = 1;
                    ++missing;
                }
            }
            if (missing != 0) m_silentChannels.insert(row.streamId);
            m_counts.missingValues += missing;
        }
        for (const char missing : m_sampleMissing) {
            if (missing && !m_inGap) ++m_counts.gaps;
            if (missing) ++m_counts.missingSamples;
            m_inGap = missing;
        }
        m_counts.silentChannels = m_silentChannels.size();
        m_counts.channelsSeen = m_channelsSeen.size();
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
    Sorvane::ChassisDisconnectReason DisconnectReason()
    {
        std::lock_guard lock(m_mutex);
        return m_disconnectReason;
    }
    // When the last block with samples arrived; the epoch of Clock before the first.
    Clock::time_point LastData()
    {
        std::lock_guard lock(m_mutex);
        return m_lastData;
    }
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
    Sorvane::ChassisDisconnectReason m_disconnectReason = Sorvane::ChassisDisconnectReason::Normal;
    Counts m_counts;
    Clock::time_point m_lastData;
    bool m_inGap = false;
    std::vector<char> m_sampleMissing;  // of the block at hand: 1 where a channel holds NaN
    std::set<uint32_t> m_channelsSeen;
    std::set<uint32_t> m_silentChannels;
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
    g_console.Note(std::string(kProgram) + ": " + sentence + ".");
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

// Samples per channel in the recording's file, as the library's reader of recordings sees them;
// 0 when it holds none (logged by the reader) or cannot be read. Our recordings number their
// samples from 0, so the count is the first sample number that does not read, found by doubling
// and halving. The probes beyond the end fail by design: the library's log is off meanwhile
// (nothing else of the library runs by now).
int64_t SamplesInFile(const std::string& path)
{
    // The library removes the files of a recording that ended before its first sample: no file,
    // no samples, and nothing for the reader to complain about.
    std::error_code missing;
    if (!std::filesystem::exists(path, missing)) return 0;
    FiffReader reader;
    if (!reader.loadFile(QString::fromStdString(path))) return 0;
    const Sorvane::SorvaneLogLevel level = GetCoreLogLevel();
    SetCoreLogLevel(Sorvane::SorvaneLogLevel::Off);
    Eigen::MatrixXd data;
    Eigen::MatrixXd times;
    auto reads = [&](int64_t sample) {
        const auto number = static_cast<int32_t>(sample);
        return reader.getData(data, times, number, number);
    };
    int64_t present = 0;  // samples 0 to present - 1 are in the file
    int64_t absent = 1;   // once the doubling stops: sample absent - 1 is not
    while (absent <= INT32_MAX && reads(absent - 1)) {
        present = absent;
        absent *= 2;
    }
    absent = std::min<int64_t>(absent, int64_t{INT32_MAX} + 1);
    while (absent - present > 1) {
        const int64_t middle = present + (absent - present) / 2;
        (reads(middle - 1) ? present : absent) = middle;
    }
    SetCoreLogLevel(level);
    return present;
}

// The recordings of a BIDS dataset, to tell a new one from (the library names its file).
std::set<std::string> DatasetRecordings(const std::string& root)
{
    std::set<std::string> files;
    std::error_code code;
    for (auto entry = std::filesystem::recursive_directory_iterator(root, code);
         !code && entry != std::filesystem::recursive_directory_iterator(); entry.increment(code)) {
        const std::string path = entry->path().string();
        if (path.ends_with("_meg.fif")) files.insert(path);
    }
    return files;
}

// Explains why Connect failed, from the library's log: the host could not be reached, or the TLS
// handshake failed. A certificate that did not verify is either not from the trusted CA (the
// library's advice then points at the pinned CA) or from it but unusable (expired, not yet
// valid, too weak, not for a server): the library's own words say which.
std::string ConnectFailure(LogCollector& log, const std::string& host, const std::string& caSource)
{
    const std::string tls = log.Find("SSL_connect");
    const std::string verification = "certificate verification failed: ";
    const size_t verified = tls.find(verification);
    if (verified != std::string::npos && caSource.empty()) {
        return "the chassis at " + host + " presented a certificate, but no CA is built into the library to check " +
               "it against; name the chassis' CA with --ca-cert";
    }
    if (verified != std::string::npos) {
        if (tls.find("pinned CA certificate is the one") != std::string::npos) {
            return "the chassis at " + host + " presented a certificate that " + caSource +
                   " does not vouch for; name the right CA with --ca-cert";
        }
        return "the chassis at " + host + " presented a certificate issued by " + caSource +
               " that cannot be accepted: " + tls.substr(verified + verification.size());
    }
    if (!tls.empty()) {
        // A peer that closes at once or answers with something other than TLS is no chassis;
        // one that stays silent or sends a TLS alert may be.
        const bool notTls = tls.find("no answer before") == std::string::npos && tls.find("alert") == std::string::npos;
        return "the TLS handshake with " + host + " failed (" + tls + ")" +
               (notTls ? "; something other than a chassis may answer on port " + std::to_string(kStatusPort) : "");
    }
    std::string cause = log.Find("Failed to connect");
    if (cause.empty()) cause = log.Find("getaddrinfo");
    if (cause.empty()) cause = log.Find("Could not connect");
    return "cannot reach a chassis at " + host + " port " + std::to_string(kStatusPort) +
           (cause.empty() ? "" : " (" + cause + ")");
}

// Explains an ended connection. The callback tells only whether the chassis closed it (Normal) or
// the library ended it (Error); the library's error records since the connection opened say why.
std::string DisconnectCause(Sorvane::ChassisDisconnectReason reason, const std::vector<std::string>& records,
                            const std::string& host)
{
    if (reason == Sorvane::ChassisDisconnectReason::Normal) return "the chassis at " + host + " closed the connection";
    for (size_t i = 0; i < records.size(); ++i) {
        const std::string& record = records[i];
        if (record.find("data connection") != std::string::npos) {
            // A record just before names the failed step: the TCP connect (refused, no answer) or
            // the TLS handshake (a data port that takes the connection and then stays silent).
            std::string detail;
            for (size_t back = i; back > 0 && back + 3 > i && detail.empty(); --back) {
                const std::string& before = records[back - 1];
                if (before.rfind("Failed to connect", 0) == 0 || before.rfind("Failed to do SSL_connect", 0) == 0 ||
                    before.rfind("getaddrinfo", 0) == 0) {
                    detail = before;
                }
            }
            return "the library could not open the data link to " + host + " port " + std::to_string(kDataPort) +
                   " and ended the connection (" + (detail.empty() ? record : detail) + ")";
        }
        if (record.find("exceeds limit") != std::string::npos) {
            return "the library ended the connection to " + host + ": a message from the chassis was too large (" +
                   record + "; the limit is 16 MiB)";
        }
    }
    if (!records.empty()) {
        return "the library ended the connection to " + host + " after an error (" + records.front() + ")";
    }
    return "the library ended the connection to " + host + " after a link error";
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

std::string Format(const char* format, auto... values)
{
    std::string text(static_cast<size_t>(std::max(std::snprintf(nullptr, 0, format, values...), 0)), '\0');
    std::snprintf(text.data(), text.size() + 1, format, values...);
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
    if (options.version) {
        std::printf("%s, library libsorvane %s\n", kProgram, coreVERSION_STR);
        return 0;
    }

    // Ctrl-C ends the run in order: stop recording, disconnect, stop the simulator. So do SIGTERM
    // and a hang-up (a dropped ssh session, a closed terminal), which would otherwise end the
    // program before the recording's last files are written.
    struct sigaction interrupt {};
    interrupt.sa_handler = OnInterrupt;
    for (const int ending : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(ending, &interrupt, nullptr);
    // Nor does a closed output end it (`| head -c 1`, or a `| tee log` that the same hang-up
    // ended): a write to it then fails with EPIPE and is lost, and the run goes on to its end and
    // its own exit status, its recording completed.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, nullptr);

    // Check the output directory first: a scan session should not find out at the end.
    if (!options.bidsRoot.empty()) {
        // A run given twice is refused before the sensors are touched. "run-1" and "run-01" are
        // the same run.
        const std::string recorded = Sorvane::BidsWriter::FindRecordedRun(options.bidsRoot, options.bids);
        if (!recorded.empty()) {
            return Fail(recorded + " exists already: run " + options.bids.run +
                        " is recorded; a recording never replaces a file, so choose another --run or leave it "
                        "out for the next free one");
        }
        // The dataset's own files: its description, README and participants table, made only
        // for a new dataset, so that what the lab curated there stays as it is.
        std::error_code ignored;
        if (!std::filesystem::exists(std::filesystem::path(options.bidsRoot) / "dataset_description.json", ignored)) {
            Sorvane::BidsDatasetDescription dataset;
            dataset.name = "sorvane-acquire recordings";
            if (!Sorvane::BidsWriter::EnsureDataset(options.bidsRoot, dataset)) {
                return Fail("cannot prepare the BIDS dataset in " + options.bidsRoot +
                            " (its description, README and participants table); check that it is writable");
            }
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
        if (!simulator.Start(program, options.simulated, error, &g_interrupted)) {
            return g_interrupted ? Fail("interrupted while starting the chassis simulator", 130) : Fail(error);
        }
        host = simulator.Address();
        caCertFile = simulator.CaCertFile();
        std::printf("Started a simulated chassis on %s (%d chassis, %d sensors each, %d Hz)\n", host.c_str(),
                    options.simulated.chassisCount, options.simulated.sensorsPerChassis,
                    options.simulated.sampleRateHz);
    }

    // The library accepts a chassis only if its certificate chains to the pinned CA. A deployment
    // compiles its CA in; here the simulator's freshly made CA, or the one named on the command
    // line, replaces it.
    // Empty: no CA is built in and none is named, so no chassis can be trusted.
    std::string caSource = Sorvane::GetPinnedCaCertificate().empty() ? "" : "the CA built into the library";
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
    // Info and debug records are made only with --verbose; warnings and errors always, and they
    // explain failures.
    SetCoreLogLevel(options.verbose ? Sorvane::SorvaneLogLevel::Info : Sorvane::SorvaneLogLevel::Warn);
    LogCollector log;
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

    // Connect opens the status link and returns; the connection thread then opens the data link
    // and the chassis sends its configuration. It blocks for as long as the first step takes, so
    // it runs on a thread of its own while this one watches for Ctrl-C: a Disconnect from another
    // thread breaks the opening off at once.
    std::printf("Connecting to %s: waiting for the status link (port %d, up to 10 s)...\n", host.c_str(), kStatusPort);
    std::fflush(stdout);
    const uint64_t logBeforeConnect = log.Mark();
    auto connecting = std::async(std::launch::async, [&system] { return system->Connect(); });
    while (connecting.wait_for(100ms) != std::future_status::ready) {
        if (g_interrupted) {
            system->Disconnect();
            connecting.wait();
            return Fail("interrupted while connecting to " + host, 130);
        }
    }
    if (!connecting.get()) {
        if (g_interrupted) return Fail("interrupted while connecting to " + host, 130);
        return Fail(ConnectFailure(log, host, caSource));
    }
    std::printf("Connected to %s; waiting for the data link (port %d) and the system's configuration...\n",
                host.c_str(), kDataPort);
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

    auto disconnectCause = [&] {
        return DisconnectCause(acquisition.DisconnectReason(), log.Since(logBeforeConnect), host);
    };
    auto lost = [&](const std::string& when) {
        if (g_interrupted) return Fail("interrupted " + when, 130);
        if (acquisition.Disconnected()) return Fail(disconnectCause() + " " + when);
        return Fail("the chassis at " + host + " did not respond " + when);
    };

    // The chassis first describes itself: chassis, slots, sensors, then the channels it streams.
    if (!acquisition.WaitUntil([&] { return acquisition.HaveChassisConfig(); }, 15s, g_interrupted)) {
        return lost("while waiting for the system's configuration");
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
    std::string growingFile;  // the recording's file while it grows, for the progress lines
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
        const std::set<std::string> earlierRecordings =
            options.bidsRoot.empty() ? std::set<std::string>{} : DatasetRecordings(options.bidsRoot);
        if (!system->StartRecording(params, {})) {
            const std::string cause = log.Find("Recorder");
            return Fail("the library could not start a recording in " + destination +
                        (cause.empty() ? "" : " (" + cause + ")"));
        }
        // Every block delivered from now on goes to the recorder too.
        acquisition.SetRecording(true);
        growingFile = recordingFile;
        if (!options.bidsRoot.empty()) {
            // The recorder has created its file: the one recording the dataset did not hold before.
            for (const std::string& file : DatasetRecordings(options.bidsRoot)) {
                if (!earlierRecordings.contains(file)) growingFile = file;
            }
        }
    }

    // ---- Progress, once a second ------------------------------------------------------------
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::seconds(options.seconds);
    Acquisition::Counts previous = acquisition.GetCounts();
    auto previousTime = start;
    int reports = 0;  // reports are due at whole seconds after the start
    auto report = [&](int second) {
        const auto now = Clock::now();
        const Acquisition::Counts counts = acquisition.GetCounts();
        const double interval = std::chrono::duration<double>(now - previousTime).count();
        std::string line =
            Format("%5d s  %8.0f samples/s  %4zu channels", second,
                   static_cast<double>(counts.samples - previous.samples) / std::max(interval, 1e-3), counts.channels);
        if (!growingFile.empty()) line += Format("  %8.1f MB written", Megabytes(FileSize(growingFile)));
        g_console.Progress(line);
        previous = counts;
        previousTime = now;
    };
    auto finished = [&] {
        if (options.record) return acquisition.RecordingEnded();
        return Clock::now() >= deadline;
    };
    // A recording ends by itself after its duration; allow for a slow start of the stream.
    const auto giveUp = deadline + 10s;
    bool stalled = false;
    int silentSeconds = 0;  // reported so far for the current silence
    // Silence counts only while this program runs: stopped (SIGSTOP, a suspended machine) it
    // receives nothing, though the chassis streams on. A turn of this loop takes a second at most,
    // so a much longer one was such a pause, and the silence is counted from its end.
    auto awakeSince = Clock::time_point{};  // the silence before the first data counts as it did
    auto lastTurn = start;
    while (!finished() && !g_interrupted && !acquisition.Disconnected() && Clock::now() < giveUp) {
        const auto nextReport = start + std::chrono::seconds(reports + 1);
        acquisition.WaitUntil([&] { return options.record && acquisition.RecordingEnded(); }, nextReport - Clock::now(),
                              g_interrupted);
        const auto now = Clock::now();
        if (now - lastTurn > kStallReport) awakeSince = now;
        lastTurn = now;
        if (now < nextReport) continue;
        ++reports;
        report(reports);

        // A chassis that stops sending keeps its links open: only the silence tells.
        const auto silence =
            std::chrono::floor<std::chrono::seconds>(Clock::now() - std::max(acquisition.LastData(), awakeSince));
        if (silence >= kStallLimit) {
            stalled = true;
            break;
        }
        if (silence >= kStallReport) {
            silentSeconds = static_cast<int>(silence.count());
            g_console.Note(Format("%s: no data for %d s.", kProgram, silentSeconds));
        } else if (silentSeconds > 0) {
            g_console.Note(Format("%s: data again after %d s without.", kProgram, silentSeconds));
            silentSeconds = 0;
        }
    }
    // The last second: a recording ends when its samples are taken, which is before its last
    // report is due, as it began just before the reports' clock. One that ended early (a failed
    // write) is labelled with the time it ran.
    if (finished() && !stalled) {
        const bool fullLength =
            !options.record || acquisition.RecordingEnd() == Sorvane::RecordingCompleteStatus::DurationReached;
        const int ran = fullLength
                            ? options.seconds
                            : static_cast<int>(std::ceil(std::chrono::duration<double>(Clock::now() - start).count()));
        if (reports < ran) report(ran);
    }
    g_console.EndProgress();
    const std::string stallText = Format("the stream stalled: no data for %d s", static_cast<int>(kStallLimit.count()));

    // ---- Stop ---------------------------------------------------------------------------------
    // A recording that has not ended by itself is stopped; the library reports its end with the
    // next sample block, so wait a moment for it while data still flows.
    bool stoppedEarly = false;
    if (options.record && !acquisition.RecordingEnd()) {
        std::string stoppedFile;
        if (system->StopRecording(stoppedFile)) {
            stoppedEarly = true;
            if (!stoppedFile.empty()) recordingFile = stoppedFile;
            acquisition.WaitUntil([&] { return acquisition.RecordingEnded(); }, stalled ? 1s : 3s, g_interrupted);
        }
    }
    const bool wasDisconnected = acquisition.Disconnected();
    const bool wasInterrupted = g_interrupted;
    const std::string endedBecause = wasDisconnected ? disconnectCause() : "";
    // The sensors as they ended, with their serials, while the system still answers.
    const std::map<uint32_t, Sorvane::SensorInfo> finalSensors = sensors();
    std::vector<std::string> sensorsInError;
    for (const auto& [number, sensor] : finalSensors) {
        if (sensor.status != SensorStatus::Error) continue;
        std::string entry =
            Format("%u (serial %s", number, system->GetSensorSerialNumber(static_cast<int>(number)).c_str());
        if (sensor.errorCode != 0) entry += Format(", error 0x%x", sensor.errorCode);
        sensorsInError.push_back(entry + ")");
    }
    tally = Tally(finalSensors);
    system->Disconnect();
    system.reset();  // releases the recorder if the library still held it: the file is closed
    simulator.Stop();

    // ---- Summary ------------------------------------------------------------------------------
    const Acquisition::Counts counts = acquisition.GetCounts();
    const auto end = acquisition.RecordingEnd();
    if (!acquisition.RecordingFile().empty()) recordingFile = acquisition.RecordingFile();
    if (recordingFile.empty()) recordingFile = growingFile;  // a BIDS recording whose end was not reported
    const bool complete = options.record && end == Sorvane::RecordingCompleteStatus::DurationReached;
    const std::string why = wasInterrupted    ? "the run was interrupted"
                            : wasDisconnected ? endedBecause
                            : stalled         ? stallText
                            : end == Sorvane::RecordingCompleteStatus::WriteFailed
                                ? (log.Find("low disk space").empty()
                                       ? "writing failed (is the disk full?)"
                                       : "free space on its disk fell below the 250 MiB that the recorder keeps free")
                            : stoppedEarly ? "the data stopped arriving"
                                           : "the recording did not end properly";
    // The recorder stops itself after exactly its duration's samples. A recording that ended
    // otherwise holds what reached its file, which after a failed write is less than was
    // delivered to it: the file is asked. One that ended before its first sample leaves a file
    // without samples, which no reader opens as a recording: it is reported as nothing recorded,
    // never as saved. Streaming began before the recording and went on until the disconnect:
    // those samples were received, not recorded.
    const uint64_t recorded = complete ? static_cast<uint64_t>(std::llround(options.seconds * counts.sampleRate))
                              : options.record ? static_cast<uint64_t>(SamplesInFile(recordingFile))
                                               : 0;
    const bool nothingRecorded = options.record && recorded == 0;
    const double recordedSeconds = static_cast<double>(recorded) / std::max(counts.sampleRate, 1.0);

    std::printf("\n");
    std::printf("Chassis           %zu\n", chassisCount);
    std::printf("Sensors           %d ready, %d in error (of %d)\n", tally.ready, tally.error, tally.total);
    for (size_t i = 0; i < sensorsInError.size(); ++i) {
        std::printf("%s%s\n", i == 0 ? "Sensors in error  " : "                  ", sensorsInError[i].c_str());
    }
    std::printf("Channels          %zu at %.0f Hz\n", counts.channels, counts.sampleRate);
    std::printf("Samples received  %llu per channel, %llu in all\n", static_cast<unsigned long long>(counts.samples),
                static_cast<unsigned long long>(counts.values));
    if (options.record) {
        std::printf("                  of these %llu recorded, the other %llu before the recording began or after it "
                    "ended\n",
                    static_cast<unsigned long long>(recorded),
                    static_cast<unsigned long long>(counts.samples - std::min(recorded, counts.samples)));
    }
    if (counts.gaps == 0) {
        std::printf("Gaps              none\n");
    } else {
        std::printf("Gaps              %llu, %llu samples with NaN in %zu of %zu channels, %llu values in all\n",
                    static_cast<unsigned long long>(counts.gaps),
                    static_cast<unsigned long long>(counts.missingSamples), counts.silentChannels, counts.channelsSeen,
                    static_cast<unsigned long long>(counts.missingValues));
    }
    if (!options.record) {
        std::printf("Nothing recorded (--no-record)\n");
        if (wasInterrupted) return 130;
        if (wasDisconnected) return Fail(endedBecause + " early");
        if (stalled) return Fail(stallText);
        return 0;
    }
    if (nothingRecorded) {
        const int status = wasInterrupted ? 130 : 1;
        // The library removes the files of a recording without samples; one it could not remove
        // is named, so that nobody takes it for a recording.
        std::error_code ignored;
        if (recordingFile.empty() || !std::filesystem::exists(recordingFile, ignored)) {
            return Fail("nothing was recorded (" + why + ") and nothing was kept: the recording held no samples" +
                            (recordingFile.empty() ? "" : ", so the library removed " + recordingFile),
                        status);
        }
        return Fail("nothing was recorded: " + recordingFile + " holds no samples (" + why + ")", status);
    }
    std::printf("Recording         %llu samples per channel, %.1f s, %.1f MB\n",
                static_cast<unsigned long long>(recorded), recordedSeconds, Megabytes(FileSize(recordingFile)));
    // A table or sidecar of the dataset that the library left as it was lacks this recording.
    const std::vector<std::string> notUpdated = log.FilesNotUpdated();
    std::string notUpdatedList;
    for (size_t i = 0; i < notUpdated.size(); ++i) {
        std::printf("%s%s\n", i == 0 ? "Not updated       " : "                  ", notUpdated[i].c_str());
        notUpdatedList += (i == 0 ? "" : i + 1 == notUpdated.size() ? " and " : ", ") + notUpdated[i];
    }
    if (!complete) {
        // Never leave a short or broken file behind without saying so.
        Fail(Format("the recording %s is incomplete: %s; it holds about %.1f of %d s", recordingFile.c_str(),
                    why.c_str(), recordedSeconds, options.seconds));
    } else if (!notUpdated.empty()) {
        Fail("the recording is complete, but the library could not update " + notUpdatedList +
             " of its BIDS dataset (its error above says why)");
    }
    std::printf("Recording saved to %s\n", recordingFile.c_str());
    if (wasInterrupted) return 130;
    if (!complete) return 1;
    return notUpdated.empty() ? 0 : kDatasetNotUpdated;
}
