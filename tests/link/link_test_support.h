#pragma once
// Support for tests that drive a ChassisConnection against the chassis simulator: an owner that
// records what the connection thread hands it, and a fixture that starts a simulator with test
// certificates on a loopback address of the test's own (127.20.B.N, the block B by process id,
// see common/own_loopback.h), pinning the simulator's CA.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/own_loopback.h"
#include "sim/chassis_simulator.h"
#include "sim/test_certificates.h"
#include "sorvane/link/chassis_connection.h"
#include "sorvane/link/connection_owner.h"
#include "sorvane/link/tls_trust.h"

namespace SorvaneTest {

class RecordingOwner : public Sorvane::ConnectionOwner {
public:
    void ParseMessage(const uint8_t* data, int length) override
    {
        std::string message(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
        if (onMessage) onMessage(message);
        std::lock_guard lock(mutex);
        connectionThread = std::this_thread::get_id();
        messages.push_back(std::move(message));
        changed.notify_all();
    }
    void ParseData(const uint8_t* packet, int length) override
    {
        std::lock_guard lock(mutex);
        connectionThread = std::this_thread::get_id();
        packets.emplace_back(reinterpret_cast<const char*>(packet), static_cast<size_t>(length));
        changed.notify_all();
    }
    void Woken() override
    {
        std::lock_guard lock(mutex);
        wokenOn.push_back(std::this_thread::get_id());
        changed.notify_all();
    }
    void Tick() override
    {
        std::lock_guard lock(mutex);
        ticks.push_back({messages.size(), packets.size()});
        changed.notify_all();
    }
    void ServerDisconnected(Sorvane::ChassisDisconnectReason reason) override
    {
        {
            std::lock_guard lock(mutex);
            wokenAtDisconnect = wokenOn.size();
        }
        if (onDisconnected) onDisconnected(reason);
        std::lock_guard lock(mutex);
        reasons.push_back(reason);
        changed.notify_all();
    }

    bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, condition);
    }
    size_t MessageCount()
    {
        std::lock_guard lock(mutex);
        return messages.size();
    }
    size_t PacketCount()
    {
        std::lock_guard lock(mutex);
        return packets.size();
    }
    std::vector<Sorvane::ChassisDisconnectReason> Reasons()
    {
        std::lock_guard lock(mutex);
        return reasons;
    }

    // Hooks, called on the connection thread before the record is stored.
    std::function<void(const std::string&)> onMessage;
    std::function<void(Sorvane::ChassisDisconnectReason)> onDisconnected;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> messages;
    std::vector<std::string> packets;
    std::vector<Sorvane::ChassisDisconnectReason> reasons;
    std::thread::id connectionThread;      // the thread of the last ParseMessage or ParseData
    std::vector<std::thread::id> wokenOn;  // the thread of each Woken call, in order
    // The messages and packets stored at each Tick, in order.
    std::vector<std::pair<size_t, size_t>> ticks;
    size_t wokenAtDisconnect = SIZE_MAX;  // Woken calls before the last ServerDisconnected
};

class LinkTest : public ::testing::Test {
protected:
    // Starts a simulator on address <index> of this program's own and pins its CA in the library.
    void StartSimulator(int index, SorvaneSim::SimulatorConfig config = {})
    {
        const SorvaneSim::TestCertificates& certificates = SorvaneSim::TestCertificates::Shared();
        ASSERT_FALSE(certificates.caCertPem.empty());
        config.serverCertPem = certificates.serverCertPem;
        config.serverKeyPem = certificates.serverKeyPem;
        simulator = StartSimulatorOnOwnAddress(config, 20, index, host);
        ASSERT_TRUE(simulator);
        Sorvane::SetPinnedCaCertificate(certificates.caCertPem);
    }

    std::unique_ptr<Sorvane::ChassisConnection> MakeConnection(bool dataLink = true)
    {
        return std::make_unique<Sorvane::ChassisConnection>(host, simulator->StatusPort(), dataLink, &owner);
    }

    bool WaitForSimulator(const std::function<bool(const SorvaneSim::SimulatorObservations&)>& condition)
    {
        return simulator->WaitUntil(condition);
    }

    // A connection that has opened both links to the simulator; false when it did not start, or
    // the simulator saw no data link within its wait.
    bool ConnectBothLinks()
    {
        connection = MakeConnection();
        return connection->Start() && WaitForSimulator([](const SorvaneSim::SimulatorObservations& seen) {
                   return seen.dataLinksOpened == 1;
               });
    }

    void TearDown() override
    {
        if (connection) connection->Stop();
        connection.reset();
        if (simulator) simulator->Stop();
    }

    std::string host;
    RecordingOwner owner;
    std::unique_ptr<SorvaneSim::ChassisSimulator> simulator;
    std::unique_ptr<Sorvane::ChassisConnection> connection;
};

}  // namespace SorvaneTest
