// Cost of building a device command: numbering, filling and serialising one ProtocolPacket.
// Each benchmark parses its last command back and fails the run when it does not hold what was
// asked for.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "sorvane/link/cmd_gen.h"
#include "sorvane/proto/sorvane-protocol.pb.h"

namespace {

bool g_wrong = false;

void Check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "wrong result: %s\n", what);
        g_wrong = true;
    }
}

// Enabling the field streams of a full card rack: 64 channels in one command.
void BM_StreamCtrl64Channels(benchmark::State& state)
{
    std::vector<uint32_t> channels(64);
    for (uint32_t i = 0; i < channels.size(); ++i) channels[i] = i + 1;
    Sorvane::CmdGen::Command command;
    for (auto _ : state) {
        command = Sorvane::CmdGen::GenStreamCtrlCommand(true, 26, channels, false);
        benchmark::DoNotOptimize(command);
    }
    state.SetItemsProcessed(state.iterations());
    Sorvane::ProtocolPacket packet;
    Check(packet.ParseFromString(*command) && packet.cmd_message().streamctrl_message().chan_size() == 64 &&
              packet.cmd_message().streamctrl_message().chan(63) == 63,
          "stream control with 64 channels");
}

// The HPI scan's analog sequence: eight steps, each with generator settings and an HPI channel.
void BM_AnalogSequence8Steps(benchmark::State& state)
{
    std::vector<Sorvane::AnalogSequenceConfig> steps(8);
    for (uint32_t i = 0; i < steps.size(); ++i) {
        steps[i].runtimeInMs = 1000;
        steps[i].channelId = i;
        steps[i].wavegenMask = 1u << i;
        steps[i].kind = 2;
        steps[i].wavegen.id = i + 1;
        steps[i].wavegen.hasFrequency = steps[i].wavegen.hasAmplitude = true;
        steps[i].wavegen.frequency = 83.0 + i;
        steps[i].wavegen.amplitude = 1 << 20;
    }
    Sorvane::CmdGen::Command command;
    uint32_t seq = 0;
    for (auto _ : state) {
        command = Sorvane::CmdGen::GenAnalogSequence(steps, seq);
        benchmark::DoNotOptimize(command);
    }
    state.SetItemsProcessed(state.iterations());
    Sorvane::ProtocolPacket packet;
    Check(packet.ParseFromString(*command) && packet.cmd_message().seq_num() == seq &&
              packet.cmd_message().analog_sequencer_message().sequences_size() == 8 &&
              packet.cmd_message().analog_sequencer_message().sequences(7).hpi_channel_control().hpi_id() == 7,
          "analog sequence with 8 steps");
}

BENCHMARK(BM_StreamCtrl64Channels);
BENCHMARK(BM_AnalogSequence8Steps);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return g_wrong ? EXIT_FAILURE : EXIT_SUCCESS;
}
