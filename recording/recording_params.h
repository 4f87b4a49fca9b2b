#pragma once
// What the application chooses for one recording, and how a recording ended.

#include <cstdint>
#include <map>
#include <string>

namespace Sorvane {

// BIDS file-name entities of a recording inside a BIDS dataset; an empty string means the entity
// is absent. Member order is not the order of the entities in BIDS file names
// (sub, ses, task, acq, run, proc).
struct BidsEntities {
    std::string sub;   // subject label; also names the participant
    std::string ses;   // session label
    std::string task;  // task label; also the task name of the recording
    std::string run;   // run label; chosen automatically when empty
    std::string acq;   // acquisition label
    std::string proc;  // processing label
};

// All strings are UTF-8. The recorder copies the whole record when it is set up; later changes
// to the application's record do not reach a running recording.
struct RecordingParams {
    std::string outputDir = ".";  // directory of a plain recording, created with its parents
    std::string fileStem;         // files "<stem>_raw.fif" and "<stem>_channels.tsv"
    std::string projectName;      // FIFF measurement information
    std::string experimenter;     // FIFF measurement information
    // JSON text stored as the FIFF description; when empty the description is generated from the
    // helmet description. Either way the chassis and library versions are added.
    std::string description;
    // Seconds to record; the recorder ends the recording itself after durationSeconds times the
    // integer sampling frequency samples per channel. 0 records until stopped.
    int32_t durationSeconds = 0;
    int32_t epoched = 0;             // nonzero marks a BIDS recording as epoched
    bool writeChannelsFile = false;  // write the channel table (and the BIDS channels sidecar)
    // One extra digitizer point per located bz magnetometer channel.
    bool digitizeSensors = false;
    // Take the fiducials and HPI coil points from the last HPI fit when it is complete.
    bool useHpiResults = false;
    std::string descriptionExtraKey;  // key of descriptionExtra in a generated description
    std::string descriptionExtra;     // JSON text stored under descriptionExtraKey
    // Record into a BIDS dataset instead of outputDir. The recording writes its own files, its
    // scans row and its participant's row; the dataset's description, README and participants.json
    // are the caller's step (BidsWriter::EnsureDataset), without which the dataset is incomplete.
    bool bids = false;
    std::string bidsRoot;  // root directory of the BIDS dataset
    BidsEntities bidsEntities;
    int32_t runWidth = 2;             // minimum digits of an automatically chosen run number
    uint32_t powerLineFrequency = 0;  // Hz, for the BIDS sidecar; 0 means not given
    std::string taskDescription;      // BIDS sidecar
    std::string participantAge = "n/a";
    std::string participantSex = "n/a";
    std::string participantHand = "n/a";
    std::map<std::string, std::string> participantExtra;  // further participant columns
    // What the recorder holds while the disk falls behind (a stalled journal commit, a USB or
    // network disk): samples waiting to be written may amount to maxBacklogSeconds of data and to
    // maxBacklogBytes of memory, whichever is less. Beyond that the recording ends with WriteFailed
    // and what was queued is still written. Buffers for a backlog are allocated only while one
    // lasts.
    uint32_t maxBacklogSeconds = 30;
    uint64_t maxBacklogBytes = uint64_t{512} << 20;
};

// How a recording ended. 3 is not used.
enum class RecordingCompleteStatus : int32_t {
    Aborted = 0,          // the recorder was destroyed while recording; also before any end
    Stopped = 1,          // ended by StopRecording
    DurationReached = 2,  // durationSeconds worth of samples taken
    WriteFailed = 4,      // the writer failed: low free disk space, or a failed write or query
};

}  // namespace Sorvane
