// sorvane-chassis-sim: a simulated chassis on this machine, for the demo and for trying the
// library without hardware. See Usage() for the options and the line it prints when ready.

#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "sim/chassis_simulator.h"
#include "sim/simulated_chassis_behaviour.h"
#include "sim/steady_stream_behaviour.h"
#include "sim/test_certificates.h"

namespace {

// Serves both the help request, which passes stdout, and option errors, which pass stderr so that
// standard output carries nothing but the ready line. The defaults quoted in the text are plain
// words: the values themselves are set in SimulatorConfig and SimulatedSystem, and the limits are
// tested in main, so a change in one place needs the same change here.
void Usage(FILE* out)
{
    std::fputs("usage: sorvane-chassis-sim (--certs DIR | --cert FILE --key FILE [--ca FILE]) [options]\n"
               "\n"
               "A simulated OPM chassis system on this machine: status link (TLS) on the status port, data\n"
               "link (TLS) on the data port, one client at a time. It reports its chassis, cards, sensors\n"
               "and channels, answers every command, walks sensors through their states when told to\n"
               "initialise, restart or stop them, and streams synthetic data in real time until SIGINT or\n"
               "SIGTERM (or the end of --seconds) ends it cleanly.\n"
               "\n"
               "Certificates:\n"
               "  --certs DIR        make a new CA and server certificate at every start; the CA is written\n"
               "                     to DIR/ca.pem for the client to trust (the key stays in memory);\n"
               "                     DIR and its missing parents are created, readable only by you\n"
               "  --cert FILE        server certificate (PEM) to present instead\n"
               "  --key FILE         its private key (PEM)\n"
               "  --ca FILE          the CA that issued it, only to be named in the ready line\n"
               "Network:\n"
               "  --address ADDR     numeric address to listen on (default 127.0.0.1)\n"
               "  --port N           status port (default 7755; 0 picks a free one)\n"
               "  --data-port N      data port (default 7766)\n"
               "System:\n"
               "  --chassis N        number of chassis, 1 to 4 (default 1)\n"
               "  --sensors N        sensors per chassis, 0 to 64, four per sensor card (default 16);\n"
               "                     an analog input card (4 channels) and a digital input card follow in\n"
               "                     the first free slots, when there are any\n"
               "  --axes N           1 (bz) or 3 (bz, by, bx) field axes per sensor (default 3)\n"
               "  --rate HZ          sample rate, 1000 to 5000 (default 1000)\n"
               "  --error-share X    share of the sensors, 0 to 1, that initialisation leaves in error\n"
               "                     (default 0)\n"
               "  --helmet           add a helmet driver with a helmet\n"
               "  --no-noise         synthetic signals without noise\n"
               "  --filters          sensors report their filters enabled, as a real chassis does, so\n"
               "                     that the library filters their field values (default: disabled)\n"
               "  --seed N           seed of the noise (default 1)\n"
               "  --channels N       instead of a system: no configuration, only a steady stream of N\n"
               "                     bz values per sample at any --rate (for link tests)\n"
               "Run:\n"
               "  --seconds N        end cleanly after N seconds, 1 to 604800 (default: run until a signal)\n"
               "  --help             this text\n"
               "\n"
               "When it listens it prints one line on standard output and flushes it:\n"
               "  ready <address> <status port> <ca-pem-path>\n"
               "where <ca-pem-path> is DIR/ca.pem, the --ca FILE, or \"-\" when neither names one.\n"
               "Errors go to standard error; the exit status is 0 after a signal or the end of --seconds, 1\n"
               "when it cannot start and 2 for bad options.\n",
               out);
}

// Reads the whole file into `text`. Returns false when the file cannot be opened, and `text` then
// keeps its old value; an empty file counts as read and gives an empty string.
bool ReadFile(const std::string& path, std::string& text)
{
    std::ifstream file(path);
    if (!file) {
        return false;
    }
    std::stringstream content;
    content << file.rdbuf();
    text = content.str();
    return true;
}

// Creates `dir` and each missing parent with mode 0700: the directory holds the CA a client is
// told to trust, so no other user should be able to put a file of theirs in its place. A
// directory that exists already keeps its mode.
bool MakeCertificateDirectory(const std::string& dir, std::string& error)
{
    // Grows by one component per round, so parents are made before their children: "/a/b" tries
    // "/", "/a" and "/a/b" in turn.
    std::filesystem::path partial;
    for (const std::filesystem::path& part : std::filesystem::path(dir)) {
        partial /= part;
        // EEXIST is no failure, since the root and other parents are usually there already. It
        // also comes back when a plain file has the name: in mid-path the next mkdir then fails,
        // and at the end of the path the is_directory test below catches it.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "cannot create " + partial.string() + ": " + std::strerror(errno);
            return false;
        }
    }
    std::error_code code;
    // The overload with an error code does not throw; a path that cannot be examined gives false
    // and ends in the same message.
    if (!std::filesystem::is_directory(dir, code)) {
        error = dir + " is not a directory";
        return false;
    }
    return true;
}

}  // namespace

// Works in a fixed order: options are parsed and checked before anything is written to disk,
// certificates are ready before the simulator is built from `config`, and the signals are blocked
// before it starts. Bad options return 2, a failed start returns 1.
int main(int argc, char** argv)
{
    SorvaneSim::SimulatorConfig config;
    SorvaneSim::SimulatedSystem system;
    std::string certDir, certFile, keyFile, caFile;
    int channels = 0;
    long runSeconds = 0;  // 0: until a signal
    // Tells an explicit "--seconds 0" from no --seconds at all. Both leave runSeconds at 0, which
    // means running until a signal, but the range check refuses the explicit one.
    bool runSecondsGiven = false;

    // The options that take a value, each with the handler that stores it. The handlers write to
    // main's locals by reference, and a repeated option overwrites its earlier value. Numeric
    // conversions report bad text by throwing, which the parsing loop turns into an error message.
    const std::map<std::string, std::function<void(const std::string&)>> valued = {
        {"--certs", [&](const std::string& v) { certDir = v; }},
        {"--cert", [&](const std::string& v) { certFile = v; }},
        {"--key", [&](const std::string& v) { keyFile = v; }},
        {"--ca", [&](const std::string& v) { caFile = v; }},
        {"--address", [&](const std::string& v) { config.address = v; }},
        {"--port", [&](const std::string& v) { config.statusPort = static_cast<uint16_t>(std::stoul(v)); }},
        {"--data-port", [&](const std::string& v) { config.dataPort = static_cast<uint16_t>(std::stoul(v)); }},
        {"--rate", [&](const std::string& v) { config.sampleRateHz = std::stod(v); }},
        {"--channels", [&](const std::string& v) { channels = std::stoi(v); }},
        {"--chassis", [&](const std::string& v) { system.chassisCount = std::stoi(v); }},
        {"--sensors", [&](const std::string& v) { system.sensorsPerChassis = std::stoi(v); }},
        {"--axes", [&](const std::string& v) { system.axes = std::stoi(v); }},
        {"--error-share", [&](const std::string& v) { system.errorShare = std::stod(v); }},
        {"--seed", [&](const std::string& v) { system.seed = std::stoull(v); }},
        {"--seconds",
         [&](const std::string& v) {
             runSecondsGiven = true;
             // from_chars does not throw, so both results are tested here: "10s" stops at the "s"
             // with `end` short of the end of the text, and a number too large for long sets
             // `status`. Either one throws, to join the error path of the other numeric options.
             const auto [end, status] = std::from_chars(v.data(), v.data() + v.size(), runSeconds);
             if (status != std::errc() || end != v.data() + v.size()) throw std::invalid_argument(v);
         }},
    };
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            Usage(stdout);
            return 0;
        }
        // Options without a value are handled before the lookup, because they are not in `valued`
        // and must not consume the next argument.
        if (option == "--helmet") {
            system.helmetDriver = true;
            continue;
        }
        if (option == "--no-noise") {
            system.noise = false;
            continue;
        }
        if (option == "--filters") {
            system.sensorFilters = true;
            continue;
        }
        const auto handler = valued.find(option);
        if (handler == valued.end() || i + 1 >= argc) {
            std::fprintf(stderr, "sorvane-chassis-sim: %s %s\n", option.c_str(),
                         handler == valued.end() ? "is not an option" : "needs a value");
            Usage(stderr);
            return 2;
        }
        try {
            // The increment steps over the value, so the next round starts at the following
            // option, and argv[i] in the catch block names the value rather than the option.
            handler->second(argv[++i]);
        } catch (const std::exception&) {
            std::fprintf(stderr, "sorvane-chassis-sim: %s takes a number, not \"%s\"\n", option.c_str(), argv[i]);
            Usage(stderr);
            return 2;
        }
    }
    const bool ownCertificates = !certDir.empty();
    // The first test refuses both ways at once as well as neither, since the two sides are then
    // equal. The second refuses half a pair: with --cert alone the sides differ, but keyFile is
    // empty.
    if (ownCertificates == (!certFile.empty() || !keyFile.empty()) ||
        (!ownCertificates && (certFile.empty() || keyFile.empty()))) {
        std::fprintf(stderr, "sorvane-chassis-sim: give either --certs DIR or both --cert and --key\n");
        Usage(stderr);
        return 2;
    }
    // `channels` above 0 selects the steady stream, which takes any rate from 0 up; with 0 the
    // simulated system needs 1000 to 5000 Hz. The system's own limits are tested in both cases.
    // The tests are written as what must hold, so a NaN, for which each comparison is false, is
    // refused too.
    const bool ranges =
        system.chassisCount >= 1 && system.chassisCount <= 4 && system.sensorsPerChassis >= 0 &&
        system.sensorsPerChassis <= 64 && (system.axes == 1 || system.axes == 3) && system.errorShare >= 0 &&
        system.errorShare <= 1 && channels >= 0 && channels <= 64 &&
        (!runSecondsGiven || (runSeconds >= 1 && runSeconds <= 604800)) &&
        (channels > 0 ? config.sampleRateHz >= 0 : config.sampleRateHz >= 1000 && config.sampleRateHz <= 5000);
    if (!ranges) {
        std::fprintf(stderr, "sorvane-chassis-sim: a value is out of its range\n");
        Usage(stderr);
        return 2;
    }

    // The placeholder keeps the third field of the ready line filled when no CA is named.
    std::string caPath = "-";
    if (ownCertificates) {
        std::string error;
        if (!MakeCertificateDirectory(certDir, error)) {
            std::fprintf(stderr, "sorvane-chassis-sim: %s\n", error.c_str());
            return 1;
        }
        const SorvaneSim::TestCertificates certificates = SorvaneSim::TestCertificates::Make();
        if (certificates.caCertPem.empty()) {
            return 1;
        }
        // Each start replaces the file with a new CA, so a client has to load it again after a
        // restart. It is written before the ready line is printed, so whoever waits for that line
        // finds the new one.
        caPath = certDir + "/ca.pem";
        std::ofstream caOut(caPath);
        caOut << certificates.caCertPem;
        // Closing flushes the buffered text, so a write error such as a full disk may show up only
        // here; that is why the stream is tested after the close.
        caOut.close();
        if (!caOut) {
            std::fprintf(stderr, "sorvane-chassis-sim: cannot write %s: %s\n", caPath.c_str(), std::strerror(errno));
            return 1;
        }
        config.serverCertPem = certificates.serverCertPem;
        config.serverKeyPem = certificates.serverKeyPem;
    } else {
        if (!ReadFile(certFile, config.serverCertPem) || !ReadFile(keyFile, config.serverKeyPem)) {
            std::fprintf(stderr, "sorvane-chassis-sim: cannot read %s or %s\n", certFile.c_str(), keyFile.c_str());
            return 1;
        }
        // The CA file is not opened here; its path is just passed on to the ready line.
        if (!caFile.empty()) {
            caPath = caFile;
        }
    }

    // SIGINT and SIGTERM end the simulator; blocked here so that every thread inherits the mask
    // and only sigwait below receives them.
    sigset_t endSignals;
    sigemptyset(&endSignals);
    sigaddset(&endSignals, SIGINT);
    sigaddset(&endSignals, SIGTERM);
    // From here on an early SIGINT or SIGTERM stays pending instead of killing the process, so one
    // that arrives during Start is picked up by the wait below.
    pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);

    std::unique_ptr<SorvaneSim::ChassisBehaviour> behaviour;
    if (channels > 0) {
        behaviour = std::make_unique<SorvaneSim::SteadyStreamBehaviour>(channels);
    } else {
        // --rate is stored in `config` alone; copying it gives the simulated system the same rate
        // as the simulator that drives it.
        system.sampleRateHz = config.sampleRateHz;
        behaviour = std::make_unique<SorvaneSim::SimulatedChassisBehaviour>(system);
    }
    // The simulator takes over the behaviour, so `behaviour` is empty after this line.
    SorvaneSim::ChassisSimulator simulator(config, std::move(behaviour));
    if (!simulator.Start()) {
        return 1;
    }
    // Prints the port the simulator reports rather than the configured one, because --port 0
    // leaves the choice open until it listens.
    std::printf("ready %s %u %s\n", config.address.c_str(), simulator.StatusPort(), caPath.c_str());
    // Standard output is buffered when it goes to a pipe, so without the flush a program waiting
    // for the ready line could wait for good.
    std::fflush(stdout);
    if (runSeconds > 0) {
        // Ends at a signal or when the time is up (EAGAIN); another interruption waits on.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(runSeconds);
        // Each round computes the time left to the fixed `end`, so interruptions do not lengthen
        // the run: one after 4 of 10 seconds leads to a further wait of 6.
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::nanoseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            // The nanosecond field must stay below one billion, hence the split: 2500000000 ns
            // becomes 2 s and 500000000 ns.
            const timespec wait{static_cast<time_t>(left.count() / 1000000000),
                                static_cast<long>(left.count() % 1000000000)};
            if (sigtimedwait(&endSignals, nullptr, &wait) >= 0 || errno != EINTR) break;
        }
    } else {
        int received = 0;
        // Takes the pending signal off the queue without running its default action, so control
        // goes on to Stop. Which of the two arrived makes no difference.
        sigwait(&endSignals, &received);
    }
    // Both signals are still blocked here, so a second Ctrl-C does not cut the shutdown short.
    simulator.Stop();
    return 0;
}
