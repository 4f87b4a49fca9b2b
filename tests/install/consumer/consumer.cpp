// A small application built against the installed library only: it trusts the chassis' CA,
// connects, waits until channels deliver, records one second and disconnects.
//   consumer <host> <ca-pem-file> <output-dir>
// Exit 0 when a one-second recording was completed and its file exists.
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <sorvane/core/sorvane_mgr.h>
#include <sorvane/core/sorvane_system.h>
#include <sorvane/link/tls_trust.h>

namespace {

// Turns the library's callbacks into conditions that main can block on. Each callback records its
// event under the mutex and wakes the waiter; main waits first for samples, then for the end of
// the recording. Because main sleeps in WaitFor meanwhile, the callbacks have to come from another
// thread.
class Handler : public Sorvane::CallbackHandler {
public:
    void callbackDataReady(const Sorvane::SampleBlock& block) override
    {
        std::lock_guard lock(m_mutex);
        // Latches: a later block without channels does not clear it.
        if (!block.channels.empty()) m_delivering = true;
        m_changed.notify_all();
    }
    void callbackRecordingComplete(std::string filePath, Sorvane::RecordingCompleteStatus status) override
    {
        std::lock_guard lock(m_mutex);
        m_file = filePath;
        m_status = status;
        // Set under the same lock as the path and status, so a waiter that sees it also sees those
        // two.
        m_complete = true;
        m_changed.notify_all();
    }

    // The predicate runs with m_mutex held, so it must read the fields directly and not call
    // WaitFor again. It is tested before sleeping, so an event that came earlier still counts;
    // false means 60 seconds passed without it.
    template <typename Predicate>
    bool WaitFor(Predicate predicate)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return predicate(*this); });
    }

    bool m_delivering = false;
    bool m_complete = false;
    std::string m_file;
    Sorvane::RecordingCompleteStatus m_status = Sorvane::RecordingCompleteStatus::Aborted;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: consumer <host> <ca-pem-file> <output-dir>\n");
        return 2;
    }
    std::ifstream caFile(argv[2]);
    std::stringstream caText;
    caText << caFile.rdbuf();
    // Must precede Connect, whose TLS handshake is checked against this CA.
    Sorvane::SetPinnedCaCertificate(caText.str());

    Sorvane::SorvaneMgr manager;
    Handler handler;
    std::shared_ptr<Sorvane::SorvaneSystem> system = manager.GetSystem(argv[1]);
    // Registered before connecting so that the first blocks are not missed.
    system->RegisterCallbacks(&handler);
    if (!system->Connect()) {
        std::fprintf(stderr, "consumer: could not connect to %s\n", argv[1]);
        return 1;
    }
    if (!handler.WaitFor([](const Handler& h) { return h.m_delivering; })) {
        std::fprintf(stderr, "consumer: no channel delivered samples\n");
        return 1;
    }
    Sorvane::RecordingParams params;
    params.outputDir = argv[3];
    params.fileStem = "consumer";
    params.durationSeconds = 1;
    if (!system->StartRecording(params, {})) {
        std::fprintf(stderr, "consumer: the recording did not start\n");
        return 1;
    }
    if (!handler.WaitFor([](const Handler& h) { return h.m_complete; })) {
        std::fprintf(stderr, "consumer: the recording did not complete\n");
        return 1;
    }
    system->Disconnect();
    // The status is tested first because file_size throws when the path does not exist.
    const bool recorded = handler.m_status == Sorvane::RecordingCompleteStatus::DurationReached &&
                          std::filesystem::file_size(handler.m_file) > 0;
    std::printf("%s %s\n", recorded ? "recorded" : "not recorded", handler.m_file.c_str());
    return recorded ? 0 : 1;
}
