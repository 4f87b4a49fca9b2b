#pragma once
// Helmet and HPI scans end to end: a simulated system on loopback, the installed paths pointed at
// a temporary tree with the stand-in wrapper and scripts, HOME at a temporary directory, and an
// application that records every callback it gets with the thread it came on.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/install_tree.h"
#include "common/own_loopback.h"
#include "common/system_test_access.h"
#include "common/temp_home.h"
#include "sim/chassis_simulator.h"
#include "sim/simulated_chassis_behaviour.h"
#include "sim/test_certificates.h"
#include "sorvane/core/sorvane_system_impl.h"
#include "sorvane/link/tls_trust.h"
#include "sorvane/proto/sorvane-protocol.pb.h"

namespace ScanTest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Event {
    std::string text;
    std::thread::id thread;
};

// Records callbacks as text lines, with the thread of each; the connection thread is the one that
// reports channels.
class Application : public Sorvane::CallbackHandler {
public:
    void callbackAddChannel(Sorvane::StreamID stream) override
    {
        std::lock_guard lock(m_mutex);
        connectionThread = std::this_thread::get_id();
        m_valid.insert(stream.value);
        m_addedNames[stream.value] = stream.alternateName;
        m_changed.notify_all();
    }
    void callbackRemoveChannel(Sorvane::StreamID stream) override
    {
        std::lock_guard lock(m_mutex);
        m_valid.erase(stream.value);
        ++m_removals[stream.value];
        m_changed.notify_all();
    }
    void callbackAlternateChannelNameChanged(Sorvane::StreamID stream, std::string name) override
    {
        std::lock_guard lock(m_mutex);
        m_names[stream.value] = std::move(name);
        m_changed.notify_all();
    }
    void callbackDataReady(const Sorvane::SampleBlock& /*block*/) override
    {
        std::lock_guard lock(m_mutex);
        ++m_blocks;
        m_changed.notify_all();
    }
    void callbackHelmetScanActive(int slot, bool active) override
    {
        Add("active " + std::to_string(slot) + " " + std::to_string(active));
    }
    void callbackLocalizationComplete(std::string file, bool success) override
    {
        // What the application reads from its callback: the result just reported.
        if (system != nullptr) {
            const Sorvane::LocalizationResult result = system->GetLocalizationResult();
            std::lock_guard lock(m_mutex);
            resultsSeen.push_back(result.helmetName + " " + std::to_string(result.success));
        }
        Add("localized " + file + " " + std::to_string(success));
    }
    void callbackHpiScanReady() override { Add("hpiReady"); }
    void callbackHpiScanComplete(std::string file, bool success, std::string error) override
    {
        Add("hpi " + file + " " + std::to_string(success) + " " + error);
    }
    void callbackRecordingComplete(std::string file, Sorvane::RecordingCompleteStatus status) override
    {
        Add("recorded " + file + " " + std::to_string(static_cast<int>(status)));
    }
    void callbackChassisDisconnected(Sorvane::ChassisDisconnectReason reason) override
    {
        Add("disconnected " + std::to_string(static_cast<int>(reason)));
    }

    std::vector<Event> Events()
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    // Events whose text begins with `prefix`.
    std::vector<Event> EventsOf(const std::string& prefix)
    {
        std::vector<Event> found;
        for (const Event& event : Events()) {
            if (event.text.rfind(prefix, 0) == 0) found.push_back(event);
        }
        return found;
    }
    bool WaitForEvents(const std::string& prefix, size_t count, std::chrono::seconds timeout = 60s)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] {
            size_t n = 0;
            for (const Event& event : m_events) n += event.text.rfind(prefix, 0) == 0 ? 1 : 0;
            return n >= count;
        });
    }
    bool WaitForValid(const std::vector<uint32_t>& streams, std::chrono::seconds timeout = 30s)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] {
            for (uint32_t id : streams) {
                if (m_valid.count(id) == 0) return false;
            }
            return true;
        });
    }
    // Until one of `streams` has been removed `count` times.
    bool WaitForRemovals(const std::vector<uint32_t>& streams, int count, std::chrono::seconds timeout = 30s)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] {
            for (uint32_t id : streams) {
                if (m_removals[id] >= count) return true;
            }
            return false;
        });
    }
    uint64_t Blocks()
    {
        std::lock_guard lock(m_mutex);
        return m_blocks;
    }
    bool WaitForBlocks(uint64_t count, std::chrono::seconds timeout = 30s)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_blocks >= count; });
    }
    // The display name last reported for a stream; empty when cleared, "(none)" when none was.
    std::string NameOf(uint32_t streamId)
    {
        std::lock_guard lock(m_mutex);
        const auto name = m_names.find(streamId);
        return name != m_names.end() ? name->second : std::string("(none)");
    }
    // The display name a stream was reported with when it became valid.
    std::string AddedName(uint32_t streamId)
    {
        std::lock_guard lock(m_mutex);
        const auto name = m_addedNames.find(streamId);
        return name != m_addedNames.end() ? name->second : std::string("(none)");
    }
    std::vector<std::string> ResultsSeen()
    {
        std::lock_guard lock(m_mutex);
        return resultsSeen;
    }
    std::thread::id ConnectionThread()
    {
        std::lock_guard lock(m_mutex);
        return connectionThread;
    }

private:
    void Add(std::string text)
    {
        if (onEvent) onEvent(text);  // before the event shows, so a waiting test sees its effect
        std::lock_guard lock(m_mutex);
        m_events.push_back({std::move(text), std::this_thread::get_id()});
        m_changed.notify_all();
    }

public:
    // Set before the system calls back: read from the callbacks without the lock.
    Sorvane::SorvaneSystem* system = nullptr;         // when set, localization reports read the result
    std::function<void(const std::string&)> onEvent;  // runs inside each recorded callback

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
    std::set<uint32_t> m_valid;
    std::map<uint32_t, int> m_removals;  // callbackRemoveChannel calls by stream
    uint64_t m_blocks = 0;               // callbackDataReady calls
    std::map<uint32_t, std::string> m_names;
    std::map<uint32_t, std::string> m_addedNames;
    std::vector<std::string> resultsSeen;
    std::thread::id connectionThread;
};

// Records whose text is exactly `text`.
inline size_t Exactly(const std::vector<std::string>& texts, const std::string& text)
{
    return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
}

// One chassis with `sensors` single-axis sensors, no input cards, no noise.
inline SorvaneSim::SimulatedSystem SmallSystem(int sensors)
{
    SorvaneSim::SimulatedSystem shape;
    shape.sensorsPerChassis = sensors;
    shape.axes = 1;
    shape.analogInput = false;
    shape.digitalInput = false;
    shape.noise = false;
    return shape;
}

// One simulated system on its own loopback address, connected.
class ScanFixture : public LocalizationTest::NoLeaksTest {
protected:
    void Connect(const std::string& address, SorvaneSim::SimulatedSystem shape)
    {
        ASSERT_FALSE(SorvaneSim::TestCertificates::Shared().caCertPem.empty());
        SorvaneSim::SimulatorConfig config = SorvaneTest::TrustedSimulatorConfig();
        config.address = address;
        config.sampleRateHz = shape.sampleRateHz;
        auto owned = std::make_unique<SorvaneSim::SimulatedChassisBehaviour>(shape);
        chassis = owned.get();
        simulator = std::make_unique<SorvaneSim::ChassisSimulator>(config, std::move(owned));
        ASSERT_TRUE(simulator->Start());
        system = std::make_shared<Sorvane::SorvaneSystemImpl>(address);
        system->RegisterCallbacks(&application);
        ASSERT_TRUE(system->Connect());
        ASSERT_TRUE(application.WaitForValid(chassis->InitialStreamIds())) << "the channels never became valid";
    }

    void TearDown() override
    {
        if (system) system->Disconnect();
        system.reset();
        if (simulator) simulator->Stop();
        simulator.reset();
        LocalizationTest::NoLeaksTest::TearDown();
    }

    // Commands the chassis received, decoded, in order.
    std::vector<Sorvane::CmdPacket> Commands() const
    {
        std::vector<Sorvane::CmdPacket> commands;
        for (const std::string& message : simulator->Observations().messages) {
            Sorvane::ProtocolPacket packet;
            if (packet.ParseFromString(message) && packet.has_cmd_message()) commands.push_back(packet.cmd_message());
        }
        return commands;
    }

    SorvaneTest::TempHome home;
    LocalizationTest::InstallTree tree;
    Application application;
    SorvaneSim::SimulatedChassisBehaviour* chassis = nullptr;
    std::unique_ptr<SorvaneSim::ChassisSimulator> simulator;
    std::shared_ptr<Sorvane::SorvaneSystemImpl> system;
};

// Runs a Python program with MNE-Python on a recording and returns what it printed (fails the test
// when it fails).
inline std::string RunMne(const std::string& program, const std::string& file, const fs::path& workDir)
{
    const fs::path script = workDir / "mne_read.py";
    LocalizationTest::WriteFile(script, program);
    const std::string command = "/usr/bin/python3 " + script.string() + " '" + file + "' 2>&1";
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof(chunk), pipe)) > 0;) output.append(chunk, n);
    if (pclose(pipe) != 0) ADD_FAILURE() << output;
    return output;
}

}  // namespace ScanTest
