#pragma once
// What one fuzz input does to a system object: status messages and data packets, interleaved as
// the input says, all handled by one object as its connection thread would hand them over, with an
// application's handler that reads every block and, once blocks flow, a recording into a scratch
// directory: so that the sample blocks, the per-chassis rule and the recorder meet the input too.
// Shared by the libFuzzer target and the test that replays the seed corpus under the sanitizers.
//
// Input: a sequence of chunks, each one kind byte (even: status message, odd: data packet), a
// 16-bit little-endian length and that many bytes (fewer at the end of the input).
//
// The settings cache (under HOME, which points there for the rest of the process) and the recording
// go into the process' scratch directory, emptied after every run.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "common/fuzz_scratch.h"
#include "sorvane/core/callback_handler.h"
#include "sorvane/core/sorvane_system_impl.h"
#include "sorvane/recording/recording_params.h"

namespace SorvaneTest {

// The application's side: reads every value of every block, so that a row shorter than its block
// or one already freed is caught.
class FeedHandler : public Sorvane::CallbackHandler {
public:
    void callbackDataReady(const Sorvane::SampleBlock& block) override
    {
        ++blocks;
        for (const Sorvane::ChannelSamples& row : block.channels) {
            for (double value : row.samples) sum += value;
        }
    }
    uint64_t blocks = 0;
    double sum = 0.0;
};

// What a run reached, for the corpus test.
struct FeedReach {
    uint64_t blocks = 0;
    bool recorded = false;
};

inline FeedReach FuzzSystemFeed(const uint8_t* data, size_t size)
{
    // HOME and the recording in the process' scratch directory (removed at exit), emptied after
    // each run: no run leaves anything behind or finds what an earlier one left.
    const std::filesystem::path& scratch = FuzzScratchDir();
    if (scratch.empty()) return {};
    const std::filesystem::path home = scratch / "home";
    const std::filesystem::path recordings = scratch / "recordings";
    static const bool homeSet = setenv("HOME", home.c_str(), 1) == 0;
    if (!homeSet) return {};
    std::error_code ignored;
    std::filesystem::create_directory(home, ignored);

    FeedHandler handler;
    FeedReach reach;
    {
        Sorvane::SorvaneSystemImpl system("127.0.0.1");
        system.RegisterCallbacks(&handler);
        system.SetQueueSize(4);  // blocks, and with them the block callbacks, come often
        bool recordingTried = false;
        size_t at = 0;
        while (size - at >= 3) {
            const bool isData = (data[at] & 1) != 0;
            const size_t length = std::min<size_t>(size_t{data[at + 1]} | size_t{data[at + 2]} << 8, size - at - 3);
            at += 3;
            // An exact-size copy, so that any read past the end is caught.
            auto chunk = std::make_unique<uint8_t[]>(length);
            if (length > 0) std::memcpy(chunk.get(), data + at, length);
            if (isData) {
                system.ParseData(chunk.get(), static_cast<int>(length));
            } else {
                system.ParseMessage(chunk.get(), static_cast<int>(length));
            }
            at += length;
            // As an application would: a recording once data flows, the rest of the input into it.
            if (!recordingTried && handler.blocks != 0) {
                recordingTried = true;
                Sorvane::RecordingParams params;
                params.outputDir = recordings.string();
                params.fileStem = "feed";
                reach.recorded = system.StartRecording(params, {});
            }
        }
        std::string file;
        system.StopRecording(file);
        system.RegisterCallbacks(nullptr);
    }  // the release of the system object waits for the recording's writer
    reach.blocks = handler.blocks;

    std::filesystem::remove_all(home, ignored);
    std::filesystem::remove_all(recordings, ignored);
    return reach;
}

}  // namespace SorvaneTest
