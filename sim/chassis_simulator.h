#pragma once
// A chassis on loopback for tests, benchmarks and the demo: it listens for the status link and the
// data link (TLS, with a server certificate the caller supplies), sends each client a session id,
// admits the data link that presents it, and streams packets at a steady cadence of the 125 kHz
// chassis clock. Everything runs on one event-loop thread; tests drive it through the actions
// below and watch it through its observations. The protocol logic lives in ChassisSession and in
// the ChassisBehaviour, the sockets and TLS in TlsEndpoint.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/message_lite.h>

#include "sim/chassis_behaviour.h"

namespace SorvaneSim {

class ChassisSession;

struct SimulatorConfig {
    std::string address = "127.0.0.1";  // numeric IPv4 or IPv6 address to listen on
    uint16_t statusPort = 7755;         // 0: any free port, see StatusPort()
    uint16_t dataPort = 7766;
    std::string serverCertPem;
    std::string serverKeyPem;
    size_t sessionIdBytes = 4;        // another size is the wrong-size session id fault
    double sampleRateHz = 1000;       // packets per second; 0: as fast as the data link takes them
    bool streamData = true;           // stream as soon as the data link is open
    bool stallDataHandshake = false;  // take the session id on the data link, then never answer
};

// What the simulator has seen so far.
struct SimulatorObservations {
    int statusConnections = 0;               // status links whose handshake finished
    std::vector<std::string> dataPreambles;  // the bytes each data connection sent in the clear
    int dataLinksOpened = 0;                 // data links whose handshake finished
    std::vector<std::string> messages;       // status payloads from the client, in order
    int statusLinksEnded = 0;                // status links that ended, closed by either side
    int dataLinksEnded = 0;
};

class ChassisSimulator {
public:
    using Clock = std::chrono::steady_clock;

    // Without a behaviour the chassis streams a SteadyStreamBehaviour.
    explicit ChassisSimulator(SimulatorConfig config, std::unique_ptr<ChassisBehaviour> behaviour = nullptr);
    ~ChassisSimulator();
    ChassisSimulator(const ChassisSimulator&) = delete;
    ChassisSimulator& operator=(const ChassisSimulator&) = delete;

    // Listens and starts the event loop. False, with a message on stderr, when a port cannot be
    // bound or the certificate or key is unusable.
    bool Start();
    void Stop();
    uint16_t StatusPort() const { return m_statusPort; }

    SimulatorObservations Observations() const;
    // Waits until `condition` holds for the observations; false after `timeout`.
    bool WaitUntil(const std::function<bool(const SimulatorObservations&)>& condition,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    // The behaviour, for the scripted actions passed to Run.
    ChassisBehaviour& Behaviour() { return *m_behaviour; }
    // Runs `action` on the event loop, where the behaviour lives, with the current client's outbox;
    // without a client, what the action sends is discarded (its effect on the chassis stays).
    void Run(std::function<void(ChassisOutbox&)> action);

    // Actions, carried out on the event loop for the current client (dropped when none).
    void SendStatusPayload(std::string payload);
    // Any message of the protocol, normally a Sorvane::ProtocolPacket, serialised now.
    void SendPacket(const google::protobuf::MessageLite& packet);
    void SendStatusRaw(std::string bytes, size_t recordBytes = 16384);
    void SendDataRaw(std::string bytes, size_t recordBytes = 16384);
    void SetStreaming(bool streaming);
    void SetSilent(bool silent);
    void StopReading(bool stopped);
    void SendOversizeStatusMessage();
    void SendOversizeDataPacket();
    void SendBadCrcPacket();
    void CloseLinks();
    void ResetLinks();

private:
    struct PendingDataConnection {
        int socketFd;
        std::string preamble;
    };

    void Post(std::function<void(ChassisSession&)> action);
    void Loop();
    void AcceptStatus();
    void AcceptData();
    void ReadPreamble(PendingDataConnection& pending);
    void EndSession();
    int OpenListener(uint16_t port, uint16_t* boundPort);

    SimulatorConfig m_config;
    std::unique_ptr<ChassisBehaviour> m_behaviour;
    void* m_sslContext = nullptr;  // SSL_CTX
    int m_statusListener = -1;
    int m_dataListener = -1;
    int m_wakeFd = -1;
    uint16_t m_statusPort = 0;
    std::thread m_thread;
    bool m_running = false;

    // Loop thread only.
    std::unique_ptr<ChassisSession> m_session;
    std::vector<PendingDataConnection> m_pendingData;
    std::vector<int> m_stalledData;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    SimulatorObservations m_observations;
    std::vector<std::function<void(ChassisSession&)>> m_actions;
    std::vector<std::function<void(ChassisOutbox&)>> m_behaviourActions;
    bool m_stopRequested = false;
};

}  // namespace SorvaneSim
