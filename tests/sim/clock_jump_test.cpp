// The chassis clock deviating as a lab meets it, with and without a recording: the real library
// against a simulated system over TLS on loopback, whose clock jumps ahead within the 5 s that a gap
// may fill, beyond them and by 70 s, whose packets are all dropped for 7 s while its links stay up,
// and whose clock goes back by one sample and by more.
//
// A gap that is not filled in full is told in one record that says what was done, in numbers the
// blocks and the file bear out: the samples filled with NaN (as many as each channel delivers), those
// marked skipped in the recording (the file's skip, which MNE-Python annotates as BAD_ACQ_SKIP) and
// those neither, where the stream resynchronised. Fill and skip together never exceed the time that
// passed since the samples before the gap arrived plus a second, for a jump within the allowance
// too; a drop within the allowance is filled in full also when the application delivers the pending
// samples meanwhile (a block size set, a trigger added or removed). A sample whose tick came twice
// is one record, not one per channel. Before, a silence without a recording was said to be marked
// skipped in it, a 70 s jump was said to be skipped and then not, a jump of 3 s filled 3 s of NaN
// after a few milliseconds, a repeated tick gave a record for every channel, and a drop of 3 s with
// the block size set 1.5 s into it was filled for 2.5 s and shortened the file by the rest.
//
// A trigger disabled while streaming, during such a drop or while the link is down leaves no row
// that nothing feeds: in a recording started afterwards none, in one running across NaN.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Core>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>

#include "common/log_capture.h"
#include "common/own_loopback.h"
#include "common/temp_home.h"
#include "common/watched_state.h"
#include "sim/chassis_simulator.h"
#include "sim/simulated_chassis_behaviour.h"
#include "sorvane/core/sorvane_mgr.h"
#include "sorvane/recording/fiff_reader.h"

namespace SorvaneTest {
namespace {

using namespace std::chrono_literals;
using Sorvane::RecordingCompleteStatus;
using SorvaneSim::SimulatedChassisBehaviour;

constexpr int kSuite = 71;  // 127.71.<block>.<index>
constexpr int64_t kTicksPerSecond = 125000;
// The by stream of the first sensor of chassis 0, which a case removes.
constexpr uint32_t kRemovedStream = uint32_t{Sorvane::StreamTypeBy} << 8;

// The simulated system, which notes on its event loop the tick of the last sample it sent and of
// the first it sent after a deviation of its clock.
class DeviatingChassis : public SimulatedChassisBehaviour {
public:
    using SimulatedChassisBehaviour::SimulatedChassisBehaviour;

    // On the simulator's event loop: every later tick moves by `ticks` (negative: back), or the
    // next `samples` are not sent.
    void Jump(int64_t ticks)
    {
        JumpTimestamp(static_cast<uint64_t>(ticks));
        m_offset += static_cast<uint64_t>(ticks);
        Deviated(0);
    }
    void Drop(int samples)
    {
        DropSamples(samples);
        Deviated(samples);
    }

    void OnSample(uint64_t timestamp, SorvaneSim::ChassisOutbox& outbox) override
    {
        SimulatedChassisBehaviour::OnSample(timestamp, outbox);
        if (m_dropping > 0) {
            --m_dropping;
            return;
        }
        m_lastSent = timestamp + m_offset;
        if (m_noteNext) {
            m_noteNext = false;
            firstAfter = m_lastSent;
        }
    }

    // The tick of the last sample sent before the last deviation, and of the first sent after it
    // (0 until it has gone out; the test sets it to 0 before a deviation).
    std::atomic<uint64_t> lastBefore{0};
    std::atomic<uint64_t> firstAfter{0};

private:
    void Deviated(int dropping)
    {
        m_dropping = dropping;
        m_noteNext = true;
        lastBefore = m_lastSent;
    }

    uint64_t m_offset = 0;
    uint64_t m_lastSent = 0;
    int m_dropping = 0;
    bool m_noteNext = false;
};

// What the application sees: each stream's values, when each block came, the recordings' ends.
class Application : public Sorvane::CallbackHandler, public WatchedState {
public:
    void callbackDataReady(const Sorvane::SampleBlock& block) override
    {
        const auto now = std::chrono::steady_clock::now();
        Change([&] {
            for (const Sorvane::ChannelSamples& row : block.channels) {
                values[row.streamId].insert(values[row.streamId].end(), row.samples.begin(), row.samples.end());
            }
            blockTimes.push_back(now);
        });
    }
    void callbackChassisDisconnected(Sorvane::ChassisDisconnectReason) override
    {
        Change([&] { ++disconnections; });
    }
    void callbackAddChannel(Sorvane::StreamID stream) override
    {
        Change([&] { added.push_back(stream.value); });
    }
    void callbackRemoveChannel(Sorvane::StreamID stream) override
    {
        Change([&] { removed.push_back(stream.value); });
    }
    void callbackRecordingComplete(std::string filePath, RecordingCompleteStatus status) override
    {
        Change([&] { completions.emplace_back(filePath, status); });
    }

    std::map<uint32_t, std::vector<double>> values;
    std::vector<std::chrono::steady_clock::time_point> blockTimes;
    std::vector<std::pair<std::string, RecordingCompleteStatus>> completions;
    std::vector<uint32_t> added;
    std::vector<uint32_t> removed;
    int disconnections = 0;
};

// One record's account of a gap not filled in full.
struct Account {
    uint64_t missing = 0;
    uint64_t from = 0;  // the ticks of the samples on either side of the gap
    uint64_t to = 0;
    uint64_t filled = 0;
    uint64_t skipped = 0;
    uint64_t neither = 0;
    std::string causes;  // why some were neither
};

// What one file holds: its samples on the time axis, the NaN of each channel, and the columns in
// which every channel reads 0 (a skip's samples).
struct FileContent {
    long long samples = 0;
    std::vector<long long> nan;
    long long zeroColumns = 0;
};

enum class Deviation { Jump, Drop };

// An application call that delivers the pending samples as a block, made during a drop.
enum class Flush { None, QueueSize, TriggerAdded, ChannelRemoved };

struct Case {
    const char* name;
    double rate;
    Deviation deviation;
    int64_t amount;  // ticks for a jump (negative: back), samples for a drop
    bool recording;
    Flush flush = Flush::None;  // made 1.5 s into a drop
    int chassisCount = 2;
};

// A recorded case, kept for MNE-Python's reading at the end.
struct RecordedCase {
    std::string name;
    std::string path;
    FileContent ours;
    uint64_t filled = 0;
    uint64_t skipped = 0;
};

class ClockJump : public ::testing::Test {
protected:
    void TearDown() override { Stop(); }

    // A simulated system of `chassisCount` chassis with two tri-axis sensors each, an analog input
    // card of four channels and a digital input, at `rate` Hz; connected, every channel streaming.
    void Connect(double rate, int chassisCount, int index)
    {
        SorvaneSim::SimulatedSystem shape;
        shape.chassisCount = chassisCount;
        shape.sensorsPerChassis = 2;
        shape.sampleRateHz = rate;
        simulator = StartSimulatorOnOwnAddress(TrustedSimulatorConfig(), kSuite, index, address, [&] {
            auto owned = std::make_unique<DeviatingChassis>(shape);
            chassis = owned.get();
            return owned;
        });
        ASSERT_NE(simulator, nullptr);
        {
            std::lock_guard lock(application.mutex);
            application.values.clear();  // those of the last connection
            application.disconnections = 0;
        }
        system = manager.GetSystem(address);
        system->RegisterCallbacks(&application);
        ASSERT_TRUE(system->Connect());
        ASSERT_TRUE(application.WaitUntil([&] {
            size_t fewest = SIZE_MAX;
            for (uint32_t id : chassis->InitialStreamIds()) fewest = std::min(fewest, application.values[id].size());
            return fewest >= 200;
        })) << "the channels did not stream";
    }

    void Stop()
    {
        if (system) {
            system->Disconnect();
            system->RegisterCallbacks(nullptr);
            system.reset();
        }
        if (simulator) {
            simulator->Stop();
            simulator.reset();
        }
        chassis = nullptr;
    }

    // The value of `streamId` at `tick`, as the application gets it.
    double Expected(uint32_t streamId, uint64_t tick) const
    {
        return chassis->Signal().Value(streamId, tick) *
               SorvaneSim::SyntheticSignal::Calibration(static_cast<int>((streamId >> 8) & 0xFF));
    }

    // Whether the values of `streamId` from `from` on hold those of `tick` and the two ticks after
    // it, `delta` apart. Called with the application's lock held.
    bool Delivered(uint32_t streamId, size_t from, uint64_t tick, uint64_t delta)
    {
        const std::vector<double>& values = application.values[streamId];
        const auto fits = [&](size_t i, uint64_t at) {
            const double expected = Expected(streamId, at);
            return !std::isnan(values[i]) && std::abs(values[i] - expected) <= std::abs(expected) * 1e-6;
        };
        for (size_t i = from; i + 2 < values.size(); ++i) {
            if (fits(i, tick) && fits(i + 1, tick + delta) && fits(i + 2, tick + 2 * delta)) return true;
        }
        return false;
    }

    // The accounts of gaps of this system among the records; a record that begins as one but
    // does not read as one fails the test.
    std::vector<Account> Accounts(const LogCapture& logs) const
    {
        const std::string start = "The data stream of " + address + " at ";
        static const std::regex account(
            R"(missed [0-9.]+ s \((\d+) samples per channel, ticks (\d+) to (\d+)\); (\d+) samples are filled with )"
            R"(NaN(?:, the remaining (\d+) are marked skipped in the recording|(?:, (\d+) are marked skipped in the )"
            R"(recording)?, the remaining (\d+) are neither filled nor marked skipped; resynchronising at (\d+) )"
            R"(\(([^()]*)\))(?: \(\d+ more accounts of gaps not logged\))?$)");
        const auto number = [](const std::ssub_match& match) {
            return match.matched ? std::stoull(match.str()) : uint64_t{0};
        };
        std::vector<Account> accounts;
        for (const std::string& text : logs.Texts(spdlog::level::warn)) {
            if (text.rfind(start, 0) != 0) continue;
            std::smatch match;
            if (!std::regex_search(text, match, account)) {
                ADD_FAILURE() << "a record that does not give one account: " << text;
                continue;
            }
            Account read;
            read.missing = number(match[1]);
            read.from = number(match[2]);
            read.to = number(match[3]);
            read.filled = number(match[4]);
            read.skipped = number(match[5]) + number(match[6]);
            read.neither = number(match[7]);
            if (match[8].matched) EXPECT_EQ(number(match[8]), read.to) << text;
            read.causes = match[9].str();
            accounts.push_back(read);
        }
        return accounts;
    }

    // The recorded file as our reader reads it.
    static FileContent ReadFile(const std::string& path)
    {
        FileContent content;
        FiffReader reader;
        EXPECT_TRUE(reader.loadFile(QString::fromStdString(path))) << path;
        Eigen::MatrixXd data;
        Eigen::MatrixXd times;
        EXPECT_TRUE(reader.getData(data, times, -1, -1)) << path;
        content.samples = data.cols();
        for (Eigen::Index row = 0; row < data.rows(); ++row)
            content.nan.push_back(data.row(row).array().isNaN().count());
        for (Eigen::Index column = 0; column < data.cols(); ++column) {
            content.zeroColumns += (data.col(column).array() == 0.0).all() ? 1 : 0;
        }
        return content;
    }

    // Runs one case on the connected system; a recorded one goes to `recorded`.
    void RunCase(const Case& c, LogCapture& logs, std::vector<RecordedCase>& recorded)
    {
        const uint64_t delta = SimulatedChassisBehaviour::TicksPerSample(c.rate);
        const std::vector<uint32_t> streams = chassis->InitialStreamIds();
        const uint32_t bz = streams.front();
        ASSERT_EQ((bz >> 8) & 0xFF, 26u);
        if (c.recording) {
            Sorvane::RecordingParams params;
            params.outputDir = home.Path().string() + "/recordings";
            params.fileStem = "jump" + std::to_string(++m_recordings);
            params.durationSeconds = 600;
            ASSERT_TRUE(system->StartRecording(params, {})) << logs.Text(spdlog::level::warn);
            // The recording has its first samples before the clock deviates.
            size_t blocks = 0;
            {
                std::lock_guard lock(application.mutex);
                blocks = application.blockTimes.size();
            }
            ASSERT_TRUE(application.WaitUntil([&] { return application.blockTimes.size() >= blocks + 3; }));
        }
        logs.Clear();
        std::map<uint32_t, size_t> from;
        std::chrono::steady_clock::time_point blockBeforeLast;
        {
            std::lock_guard lock(application.mutex);
            for (uint32_t id : streams) from[id] = application.values[id].size();
            ASSERT_GE(application.blockTimes.size(), 2u);
            // The library's last block before the gap began no earlier than this one's callback.
            blockBeforeLast = application.blockTimes[application.blockTimes.size() - 2];
        }
        // The simulator carries the deviation out on its event loop, later.
        chassis->firstAfter = 0;
        chassis->lastBefore = 0;
        simulator->Run([deviation = c.deviation, amount = c.amount, target = chassis](SorvaneSim::ChassisOutbox&) {
            if (deviation == Deviation::Jump) {
                target->Jump(amount);
            } else {
                target->Drop(static_cast<int>(amount));
            }
        });
        if (c.flush != Flush::None) {
            // The call comes well inside the drop, whose first dropped sample is due right after
            // the last one sent: the time since the last block is then far shorter than the drop.
            // Set on the simulator's event loop, which wakes no waiter: watched.
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (chassis->lastBefore == 0 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(1ms);
            }
            ASSERT_NE(chassis->lastBefore, 0u) << "the drop did not begin";
            std::this_thread::sleep_for(1500ms);
            Flushing(c.flush);
            ASSERT_EQ(chassis->firstAfter, 0u) << "the call came after the drop";
        }
        ASSERT_TRUE(application.WaitUntil([&] { return chassis->firstAfter != 0; }, 60s)) << "nothing was sent";
        const uint64_t first = chassis->firstAfter;
        const uint64_t lastBefore = chassis->lastBefore;
        ASSERT_NE(lastBefore, 0u);
        // Every sample up to 300 after the deviation has been delivered.
        ASSERT_TRUE(application.WaitUntil([&] { return Delivered(bz, from[bz], first + 300 * delta, delta); }, 60s))
            << "the stream did not go on after the deviation";
        const double passed = std::chrono::duration<double>(std::chrono::steady_clock::now() - blockBeforeLast).count();
        FileContent file;
        std::string path;
        if (c.recording) {
            size_t completed = 0;
            {
                std::lock_guard lock(application.mutex);
                completed = application.completions.size();
            }
            ASSERT_TRUE(system->StopRecording(path));
            ASSERT_TRUE(application.WaitUntil([&] { return application.completions.size() == completed + 1; }));
            EXPECT_EQ(application.completions.back().second, RecordingCompleteStatus::Stopped);
            path = application.completions.back().first;
            file = ReadFile(path);
        }

        // What each channel delivered from the case's start on.
        std::map<uint32_t, size_t> deliveredNan;
        {
            std::lock_guard lock(application.mutex);
            EXPECT_EQ(application.disconnections, 0) << "the link ended";
            for (uint32_t id : streams) {
                const std::vector<double>& values = application.values[id];
                deliveredNan[id] =
                    static_cast<size_t>(std::count_if(values.begin() + static_cast<ptrdiff_t>(from[id]), values.end(),
                                                      [](double v) { return std::isnan(v); }));
            }
        }

        const bool forward = c.deviation == Deviation::Drop || c.amount > 0;
        const bool repeatedTick = c.deviation == Deviation::Jump && c.amount == -static_cast<int64_t>(delta);
        const std::vector<Account> accounts = Accounts(logs);
        // Every record of these kinds, bounded: one for the deviation at most.
        EXPECT_EQ(logs.Count("Detected timestamp gap"), repeatedTick ? 0u : 1u);
        EXPECT_EQ(logs.Count("Dropped a second value"), repeatedTick ? 1u : 0u) << logs.Text(spdlog::level::warn);
        EXPECT_EQ(logs.Count("Failed to insert"), 0u);
        if (repeatedTick) {
            // The repeated tick is the last one sent before the clock went back.
            EXPECT_EQ(logs.Count("Dropped a second value for " + std::to_string(streams.size()) +
                                 " streams in the sample of " + std::to_string(lastBefore)),
                      1u)
                << logs.Text(spdlog::level::warn);
        }

        if (!forward) {
            EXPECT_TRUE(accounts.empty());
            for (const auto& [id, nan] : deliveredNan) EXPECT_EQ(nan, 0u) << std::hex << id;
            if (c.recording) {
                for (long long nan : file.nan) EXPECT_EQ(nan, 0);
                EXPECT_EQ(file.zeroColumns, 0);
                recorded.push_back({c.name, path, file, 0, 0});
            }
            return;
        }

        // A clock that jumps further than a minute also costs the packet before the jump: the
        // framing takes the header behind it for one out of step, and that tick joins the gap.
        const bool beyondAMinute = c.deviation == Deviation::Jump && c.amount > 60 * kTicksPerSecond;
        const uint64_t lastHandled = beyondAMinute ? lastBefore - delta : lastBefore;
        // Its CRC held: the record tells the time, not a CRC failure.
        EXPECT_EQ(logs.Count("CRC8 failed"), 0u) << logs.Text(spdlog::level::warn);
        EXPECT_EQ(logs.Count("Header behind a packet holds its CRC but its time is neither the packet's"),
                  beyondAMinute ? 1u : 0u)
            << logs.Text(spdlog::level::warn);
        const uint64_t missing = (first - lastHandled) / delta - 1;
        EXPECT_EQ(missing, (c.deviation == Deviation::Drop ? static_cast<uint64_t>(c.amount)
                                                           : static_cast<uint64_t>(c.amount) / delta) +
                               (beyondAMinute ? 1 : 0))
            << "the simulator's gap";
        // Fill and skip are bounded by the time that passed since the last block, plus a second:
        // no earlier than the callback of the block before the last one the application saw.
        const double bound = (passed + 1.0) * c.rate;
        size_t mostNan = 0;
        for (const auto& [id, nan] : deliveredNan) mostNan = std::max(mostNan, nan);
        EXPECT_LE(static_cast<double>(mostNan), bound)
            << "NaN delivered by a channel " << passed << " s after the block";
        if (c.flush != Flush::None) {
            // An outage within the allowance, all of whose time passed: filled in full, whatever
            // the application called meanwhile, and no account is due.
            EXPECT_TRUE(accounts.empty()) << logs.Text(spdlog::level::warn);
            for (const auto& [id, nan] : deliveredNan) {
                // A removed stream's row ends where the chassis said it stopped.
                if (c.flush == Flush::ChannelRemoved && id == kRemovedStream) continue;
                EXPECT_EQ(nan, missing) << "NaN delivered by 0x" << std::hex << id;
            }
            if (c.recording) {
                for (long long nan : file.nan) EXPECT_EQ(nan, static_cast<long long>(missing));
                EXPECT_EQ(file.zeroColumns, 0);
                recorded.push_back({c.name, path, file, missing, 0});
            }
            // The next cases have the initial channels (the trigger cases come last).
            if (c.flush == Flush::ChannelRemoved) {
                std::size_t before = 0;
                {
                    std::lock_guard lock(application.mutex);
                    before = application.values[kRemovedStream].size();
                }
                system->ConfigureStreams(true, Sorvane::StreamTypeBy, {1}, false);
                ASSERT_TRUE(application.WaitUntil([&] { return application.values[kRemovedStream].size() > before; }));
            }
            return;
        }
        if (accounts.size() != 1) {
            // Not fatal: the cases after it still run.
            ADD_FAILURE() << accounts.size() << " accounts of the gap, not filled in full, where one was due\n"
                          << logs.Text(spdlog::level::warn);
            return;
        }
        const Account& a = accounts.front();
        EXPECT_EQ(a.missing, missing);
        EXPECT_EQ(a.from, lastHandled);
        EXPECT_EQ(a.to, first);
        EXPECT_EQ(a.filled + a.skipped + a.neither, a.missing);
        EXPECT_LE(static_cast<double>(a.filled + a.skipped), bound) << passed << " s passed";
        for (const auto& [id, nan] : deliveredNan) EXPECT_EQ(nan, a.filled) << "NaN delivered by 0x" << std::hex << id;
        if (c.deviation == Deviation::Drop) {
            // Time passed for the whole silence: the allowance of 5 s filled, the rest skipped in
            // a recording and else resynchronised.
            const auto allowance = static_cast<uint64_t>(5 * c.rate);
            EXPECT_EQ(a.filled, allowance);
            EXPECT_EQ(a.skipped, c.recording ? missing - allowance : 0u);
            EXPECT_EQ(a.neither, c.recording ? 0u : missing - allowance);
            if (!c.recording) EXPECT_NE(a.causes.find("no recording runs"), std::string::npos) << a.causes;
        } else {
            // Hardly any time passed for the jump: most of it is neither filled nor skipped.
            EXPECT_GE(a.filled, 1u);
            EXPECT_GT(a.neither, 0u);
            const std::regex onlyPassed(R"(only ([0-9.]+) s passed since the samples before the gap arrived)");
            std::smatch match;
            EXPECT_TRUE(std::regex_search(a.causes, match, onlyPassed)) << a.causes;
            if (!match.empty()) EXPECT_LE(std::stod(match[1].str()), passed + 0.001);
        }
        if (!c.recording) {
            EXPECT_EQ(a.skipped, 0u);
            return;
        }
        // The file holds the NaN of the fill in every channel and, for the skip, as many samples
        // that read as 0 in every channel.
        for (size_t row = 0; row < file.nan.size(); ++row) {
            EXPECT_EQ(file.nan[row], static_cast<long long>(a.filled)) << "row " << row << " of " << file.nan.size();
        }
        EXPECT_EQ(file.zeroColumns, static_cast<long long>(a.skipped));
        recorded.push_back({c.name, path, file, a.filled, a.skipped});
    }

    // A new analog trigger on the first analog input: a channel added. Its stream id.
    uint32_t AddTrigger()
    {
        const uint32_t number = ++m_triggers;
        EXPECT_TRUE(system->ConfigureAnalogTrigger(number, "stim" + std::to_string(number), 1,
                                                   Sorvane::TriggerAnalogConfig::Above, 0.5, true));
        return (number - 1) << 16 | uint32_t{Sorvane::StreamTypeTrigger} << 8;
    }

    // The application's call that delivers the samples pending in the block.
    void Flushing(Flush flush)
    {
        switch (flush) {
        case Flush::None:
            break;
        case Flush::QueueSize:
            m_queueSize = m_queueSize == 100 ? 50 : 100;
            system->SetQueueSize(m_queueSize);
            break;
        case Flush::TriggerAdded:
            AddTrigger();
            break;
        case Flush::ChannelRemoved:
            // The chassis stops the stream and says so on the status link, which stays up.
            system->ConfigureStreams(false, Sorvane::StreamTypeBy, {1}, false);
            break;
        }
    }

    // What MNE-Python reads of each file (tests/sim/read_gaps.py), by path; null when it failed.
    static nlohmann::json ReadWithMne(const std::vector<std::string>& paths)
    {
        QStringList arguments{QString::fromLocal8Bit(qgetenv("SORVANE_SOURCE_DIR")) + "/tests/sim/read_gaps.py"};
        for (const std::string& path : paths) arguments << QString::fromStdString(path);
        QProcess python;
        python.start("/usr/bin/python3", arguments);
        if (!python.waitForFinished(240000) || python.exitCode() != 0) {
            ADD_FAILURE() << python.readAllStandardError().toStdString();
            return nullptr;
        }
        return nlohmann::json::parse(python.readAllStandardOutput().toStdString(), nullptr, false);
    }

    // MNE-Python reads every recorded file as our reader does, with the skip annotated.
    void CompareWithMne(const std::vector<RecordedCase>& recorded)
    {
        std::vector<std::string> paths;
        for (const RecordedCase& r : recorded) paths.push_back(r.path);
        const nlohmann::json mne = ReadWithMne(paths);
        ASSERT_TRUE(mne.is_object());
        for (const RecordedCase& r : recorded) {
            SCOPED_TRACE(r.name);
            ASSERT_TRUE(mne.contains(r.path));
            const nlohmann::json& file = mne[r.path];
            EXPECT_EQ(file["n_times"].get<long long>(), r.ours.samples);
            for (const nlohmann::json& nan : file["nan"])
                EXPECT_EQ(nan.get<long long>(), static_cast<long long>(r.filled));
            EXPECT_EQ(file["zero_columns"].get<long long>(), static_cast<long long>(r.skipped));
            std::vector<double> skips;
            for (const nlohmann::json& annotation : file["annotations"]) {
                if (annotation["description"] == "BAD_ACQ_SKIP") skips.push_back(annotation["duration"].get<double>());
            }
            ASSERT_EQ(skips.size(), r.skipped != 0 ? 1u : 0u);
            if (!skips.empty()) {
                EXPECT_EQ(std::llround(skips[0] * file["sfreq"].get<double>()), static_cast<long long>(r.skipped));
            }
        }
    }

    TempHome home;
    std::string address;
    Sorvane::SorvaneMgr manager;
    Application application;
    DeviatingChassis* chassis = nullptr;
    std::unique_ptr<SorvaneSim::ChassisSimulator> simulator;
    std::shared_ptr<Sorvane::SorvaneSystem> system;
    int m_recordings = 0;
    uint32_t m_triggers = 0;
    uint32_t m_queueSize = 100;
};

// Every deviation with and without a recording, one after the other on one connection at 1000 Hz,
// and a jump of 70 s while recording at 5000 Hz; at both rates, drops during which the application
// delivers the pending samples.
TEST_F(ClockJump, EveryGapIsAccountedForAsTheBlocksAndTheFileShowIt)
{
    const Case deviations[] = {
        {"3 s ahead, within the allowance", 1000, Deviation::Jump, 3 * kTicksPerSecond, false},
        {"8 s ahead, beyond the allowance", 1000, Deviation::Jump, 8 * kTicksPerSecond, false},
        {"70 s ahead", 1000, Deviation::Jump, 70 * kTicksPerSecond, false},
        {"7 s of packets dropped", 1000, Deviation::Drop, 7000, false},
        {"back one sample", 1000, Deviation::Jump, -125, false},
        {"back 50 samples", 1000, Deviation::Jump, -50 * 125, false},
    };
    std::vector<Case> cases;
    for (const bool recording : {false, true}) {
        for (Case c : deviations) {
            c.recording = recording;
            cases.push_back(c);
        }
    }
    // A drop of 3 s, filled in full, during which the application delivers the pending samples. A
    // trigger added stays, and adds a channel to the cases after it.
    const auto dropped = [&cases](double rate, const char* name, Flush flush, std::vector<bool> recording) {
        for (const bool r : recording) {
            cases.push_back({name, rate, Deviation::Drop, static_cast<int64_t>(3 * rate), r, flush});
        }
    };
    dropped(1000, "3 s dropped, the block size set meanwhile", Flush::QueueSize, {false, true});
    dropped(1000, "3 s dropped, a channel removed meanwhile", Flush::ChannelRemoved, {false});
    dropped(1000, "3 s dropped, a trigger added meanwhile", Flush::TriggerAdded, {false, true});
    cases.push_back({"70 s ahead at 5000 Hz", 5000, Deviation::Jump, 70 * kTicksPerSecond, true});
    dropped(5000, "3 s dropped at 5000 Hz, the block size set meanwhile", Flush::QueueSize, {false, true});
    dropped(5000, "3 s dropped at 5000 Hz, a trigger added meanwhile", Flush::TriggerAdded, {true});
    // One chassis: the last sample before the drop reaches the decoder only once the drop is over.
    for (const bool recording : {false, true}) {
        cases.push_back({"one chassis, 3 s dropped, the block size set meanwhile", 1000, Deviation::Drop, 3000,
                         recording, Flush::QueueSize, 1});
    }

    LogCapture logs;
    std::vector<RecordedCase> recorded;
    double rate = 0;
    int chassisCount = 0;
    int index = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.recording ? ", recording" : ", no recording"));
        if (c.rate != rate || c.chassisCount != chassisCount) {
            Stop();
            Connect(c.rate, c.chassisCount, index++);
            rate = c.rate;
            chassisCount = c.chassisCount;
        }
        RunCase(c, logs, recorded);
        if (HasFatalFailure()) return;
    }
    Stop();
    CompareWithMne(recorded);
}

// When the application disables a trigger.
enum class DisabledWhen { Streaming, Outage, LinkDown };

struct DisableCase {
    const char* name;
    DisabledWhen when;
    bool analog;
    bool recordingAcross;  // a recording runs from before the disable on; else one starts after it
};

// A recorded file: its channel names and rows, as our reader reads them.
struct FileRows {
    std::vector<std::string> names;
    std::vector<std::vector<double>> rows;
};

FileRows ReadRows(const std::string& path)
{
    FileRows file;
    FiffReader reader;
    EXPECT_TRUE(reader.loadFile(QString::fromStdString(path))) << path;
    Eigen::MatrixXd data;
    Eigen::MatrixXd times;
    EXPECT_TRUE(reader.getData(data, times, -1, -1)) << path;
    for (const QString& name : reader.channelNames()) file.names.push_back(name.toStdString());
    for (Eigen::Index row = 0; row < data.rows(); ++row) {
        const Eigen::RowVectorXd values = data.row(row);
        file.rows.emplace_back(values.data(), values.data() + values.size());
    }
    return file;
}

long long NanIn(const std::vector<double>& values)
{
    return std::count_if(values.begin(), values.end(), [](double v) { return std::isnan(v); });
}

// A trigger disabled while its source streams, while every packet is dropped and the links stay
// up, and while the link is down: its channel goes at the call, with callbackRemoveChannel, and
// does not come back; a recording started afterwards has no row for it, before data resumes too;
// a recording running across keeps its row, which holds NaN from the disable on, as our reader and
// MNE-Python read it. Before, the channel stayed until a sample of its source's chassis came, so a
// recording started during an outage had a row for the disabled trigger that read 0.0 from the
// resumption to its end; and a row whose channel went read 0.0 in a running recording.
TEST_F(ClockJump, ADisabledTriggerGoesAtOnceAndLeavesNoRowItDoesNotFeed)
{
    std::vector<DisableCase> cases;
    for (const bool analog : {true, false}) {
        for (const bool across : {false, true}) {
            cases.push_back({"while streaming", DisabledWhen::Streaming, analog, across});
            cases.push_back({"during an outage", DisabledWhen::Outage, analog, across});
        }
        cases.push_back({"while the link is down", DisabledWhen::LinkDown, analog, false});
    }
    const uint32_t trigger = uint32_t{Sorvane::StreamTypeTrigger} << 8;  // trigger 1
    struct Recorded {
        std::string name;
        std::string path;
        FileRows ours;
    };
    std::vector<Recorded> recorded;
    LogCapture logs;
    int index = 40;
    for (const DisableCase& c : cases) {
        const std::string name = std::string(c.analog ? "analog, " : "digital, ") + c.name +
                                 (c.recordingAcross ? ", a recording running across" : "");
        SCOPED_TRACE(name);
        Stop();
        {
            std::lock_guard lock(application.mutex);
            application.added.clear();
            application.removed.clear();
        }
        Connect(1000, 2, ++index);
        const std::string triggerName = c.analog ? "stim1" : "ttl1";
        ASSERT_TRUE(
            c.analog ? system->ConfigureAnalogTrigger(1, triggerName, 1, Sorvane::TriggerAnalogConfig::Above, 0.5, true)
                     : system->ConfigureDigitalTrigger(1, triggerName, 1, Sorvane::TriggerDigitalConfig::AnySet, 0x1,
                                                       false));
        ASSERT_TRUE(application.WaitUntil([&] { return application.values[trigger].size() >= 200; }))
            << "the trigger did not deliver";
        const uint32_t bz = chassis->InitialStreamIds().front();
        const auto start = [&] {
            Sorvane::RecordingParams params;
            params.outputDir = home.Path().string() + "/disabled";
            params.fileStem = "disabled" + std::to_string(index);
            params.durationSeconds = 600;
            ASSERT_TRUE(system->StartRecording(params, {})) << logs.Text(spdlog::level::warn);
        };
        const auto moreSamples = [&](size_t count) {
            size_t now = 0;
            {
                std::lock_guard lock(application.mutex);
                now = application.values[bz].size();
            }
            return application.WaitUntil([&] { return application.values[bz].size() >= now + count; }, 60s);
        };
        size_t addedBefore = 0;
        const auto disable = [&] {
            ASSERT_TRUE(system->DisableTrigger(1));
            std::lock_guard lock(application.mutex);
            EXPECT_EQ(std::count(application.removed.begin(), application.removed.end(), trigger), 1)
                << "the trigger's channel removals at the call";
            addedBefore = application.added.size();
        };
        if (c.recordingAcross) {
            start();
            ASSERT_TRUE(moreSamples(300));
        }
        uint64_t missing = 0;
        switch (c.when) {
        case DisabledWhen::Streaming:
            disable();
            if (!c.recordingAcross) start();
            break;
        case DisabledWhen::Outage: {
            chassis->firstAfter = 0;
            chassis->lastBefore = 0;
            simulator->Run([target = chassis](SorvaneSim::ChassisOutbox&) { target->Drop(3000); });
            // Set on the simulator's event loop, which wakes no waiter: watched.
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (chassis->lastBefore == 0 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(1ms);
            }
            ASSERT_NE(chassis->lastBefore, 0u) << "the drop did not begin";
            std::this_thread::sleep_for(1000ms);  // well inside the 3 s drop
            disable();
            if (!c.recordingAcross) start();
            ASSERT_EQ(chassis->firstAfter, 0u) << "the calls came after the drop";
            ASSERT_TRUE(application.WaitUntil([&] { return chassis->firstAfter != 0; }, 60s)) << "nothing was sent";
            const uint64_t delta = SimulatedChassisBehaviour::TicksPerSample(1000);
            missing = (chassis->firstAfter - chassis->lastBefore) / delta - 1;
            // The fill reaches the application in blocks: the samples after the outage have come.
            ASSERT_TRUE(
                application.WaitUntil([&] { return Delivered(bz, 0, chassis->firstAfter + 300 * delta, delta); }, 60s))
                << "the stream did not go on after the outage";
            break;
        }
        case DisabledWhen::LinkDown: {
            simulator->Stop();
            ASSERT_TRUE(application.WaitUntil([&] { return application.disconnections == 1; }));
            disable();
            SorvaneSim::SimulatedSystem shape;
            shape.chassisCount = 2;
            shape.sensorsPerChassis = 2;
            shape.sampleRateHz = 1000;
            SorvaneSim::SimulatorConfig config = TrustedSimulatorConfig();
            config.address = address;
            auto owned = std::make_unique<DeviatingChassis>(shape);
            chassis = owned.get();
            simulator = std::make_unique<SorvaneSim::ChassisSimulator>(config, std::move(owned));
            ASSERT_TRUE(simulator->Start());
            ASSERT_TRUE(system->Connect());
            ASSERT_TRUE(moreSamples(300));
            start();
            break;
        }
        }
        ASSERT_TRUE(moreSamples(500));
        std::string path;
        ASSERT_TRUE(system->StopRecording(path));
        ASSERT_TRUE(application.WaitUntil([&] {
            return std::any_of(application.completions.begin(), application.completions.end(),
                               [&](const auto& completion) { return completion.first == path; });
        }));
        {
            std::lock_guard lock(application.mutex);
            EXPECT_EQ(std::count(application.removed.begin(), application.removed.end(), trigger), 1);
            EXPECT_EQ(std::count(application.added.begin() + static_cast<ptrdiff_t>(addedBefore),
                                 application.added.end(), trigger),
                      0)
                << "the disabled trigger came back";
        }

        // Every channel of the chassis holds NaN across the outage, as many as it missed.
        const FileRows file = ReadRows(path);
        ASSERT_EQ(file.names.size(), file.rows.size());
        const auto row = std::find(file.names.begin(), file.names.end(), triggerName);
        EXPECT_EQ(row != file.names.end(), c.recordingAcross) << "the trigger's row in the file";
        for (size_t r = 0; r < file.rows.size(); ++r) {
            if (file.names[r] == triggerName) continue;
            EXPECT_EQ(NanIn(file.rows[r]), static_cast<long long>(missing)) << file.names[r];
        }
        if (row != file.names.end()) {
            // Trigger values up to the disable, NaN from there to the end of the file.
            const std::vector<double>& values = file.rows[static_cast<size_t>(row - file.names.begin())];
            const auto firstNan = std::find_if(values.begin(), values.end(), [](double v) { return std::isnan(v); });
            EXPECT_GE(firstNan - values.begin(), 300) << "trigger values before the disable";
            EXPECT_TRUE(std::all_of(values.begin(), firstNan, [](double v) { return v == 0.0 || v == 1.0; }));
            EXPECT_TRUE(std::all_of(firstNan, values.end(), [](double v) { return std::isnan(v); }))
                << "the row of the disabled trigger after the disable: " << NanIn(values) << " NaN of "
                << values.end() - firstNan;
            EXPECT_GE(values.end() - firstNan, static_cast<long long>(missing) + 500);
        }
        recorded.push_back({name, path, file});
    }
    Stop();

    // MNE-Python reads each file as our reader does.
    std::vector<std::string> paths;
    for (const Recorded& r : recorded) paths.push_back(r.path);
    const nlohmann::json mne = ReadWithMne(paths);
    ASSERT_TRUE(mne.is_object());
    for (const Recorded& r : recorded) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(mne.contains(r.path));
        const nlohmann::json& file = mne[r.path];
        EXPECT_EQ(file["ch_names"].get<std::vector<std::string>>(), r.ours.names);
        std::vector<long long> nan;
        for (const std::vector<double>& values : r.ours.rows) nan.push_back(NanIn(values));
        EXPECT_EQ(file["nan"].get<std::vector<long long>>(), nan);
        EXPECT_EQ(file["zero_columns"].get<long long>(), 0);
        EXPECT_EQ(file["n_times"].get<long long>(),
                  r.ours.rows.empty() ? 0 : static_cast<long long>(r.ours.rows[0].size()));
    }
}

}  // namespace
}  // namespace SorvaneTest
