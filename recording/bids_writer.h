#pragma once
// Writes recordings into a BIDS dataset: the names and directories formed from a recording's
// entities, the JSON sidecars, the dataset-level files and the participants and scans tables.
//
// Layout of a dataset (root is the application's bidsRoot; [..] only with a session):
//   root/dataset_description.json, README, participants.tsv, participants.json
//   root/sub-S[/ses-T]/sub-S[_ses-T]_scans.tsv
//   root/sub-S[/ses-T]/meg/<data stem>_meg.fif, _meg.json, _channels.tsv, _channels.json
//   root/sub-S[/ses-T]/meg/<coordinate-system stem>_coordsystem.json
//
// Labels become directory and file names, so every operation that builds a path refuses a label
// that is not letters and digits only (IsValidLabel), with a log record: no label can lead outside
// the dataset root. Files shared by several recordings (tables, participants.json,
// dataset_description.json, the coordinate-system sidecar) are replaced atomically, and a table
// that exists but cannot be read is left as it is rather than rewritten without its rows. A file
// that is not a writable regular file (read-only, or a symbolic link a data-management tool keeps)
// is left as it is too, and its write fails.
//
// All operations are static and keep no state; each runs on its caller's thread. Two calls that
// change the same file must not overlap: the later one would drop the change of the earlier.
// Failures are reported by the result and a log record beginning "BidsWriter: ".

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "sorvane/base/sorvane_export.h"
#include "sorvane/recording/recording_params.h"

namespace Sorvane {

// Content of a recording's "_meg.json".
struct BidsMegSidecar {
    double samplingFrequency = 0.0;   // Hz
    double powerLineFrequency = 0.0;  // Hz; 0 or less: not given ("n/a")
    double recordingDuration = 0.0;   // seconds; 0 or less: not yet measured (left out)
    bool epoched = false;
    double epochLength = 0.0;  // seconds; written only for an epoched recording
    int32_t megChannelCount = 0;
    int32_t triggerChannelCount = 0;
    int32_t miscChannelCount = 0;
    std::string manufacturer = "Pellmoray Medical";
    std::string manufacturersModelName;
    std::string deviceSerialNumber;
    std::string softwareVersions;
    bool digitizedLandmarks = false;
    bool digitizedHeadPoints = false;
    std::string taskName;
    std::string taskDescription;
};

// Content of a "_coordsystem.json".
struct BidsCoordSystem {
    std::string coordinateSystem = "Other";
    std::string coordinateUnits = "m";
    std::string coordinateSystemDescription;  // written only for the system "Other"
};

// Content of "dataset_description.json" and the README.
struct BidsDatasetDescription {
    std::string name;
    // The BIDS release the written files follow, and the one the validator of the tests checks.
    std::string bidsVersion = "1.10.0";
    std::string datasetType = "raw";
    // Empty members are not given: a stored value stays. A file without Name gets an empty one,
    // a file without Authors the one author "Pellmoray Medical".
    std::vector<std::string> authors;
    std::string license;
    std::vector<std::string> keywords;
    std::string readme;  // the whole README text; empty: a short default
};

// One participant's row of "participants.tsv".
struct BidsParticipant {
    std::string participantId;  // "sub-" + subject label; the key of the row
    std::string age = "n/a";
    std::string sex = "n/a";
    std::string hand = "n/a";
    std::map<std::string, std::string> extraColumns;  // further columns, name to value
};

class SORVANE_API BidsWriter {
public:
    // ---- Names and paths ----

    // True when the label is non-empty and only ASCII letters and digits.
    static bool IsValidLabel(const std::string& label);
    // True when the run label is a run index: non-empty and only ASCII digits.
    static bool IsValidRun(const std::string& run);

    // "sub-S_ses-T_task-K_acq-A_run-R_proc-P" with the absent entities left out.
    static std::string BuildDataStem(const BidsEntities& entities);
    // The same over sub, ses and acq only.
    static std::string BuildCoordSystemStem(const BidsEntities& entities);
    // "sub-S/ses-T/meg", or "sub-S/meg" without a session.
    static std::string BuildRelativeMegDir(const BidsEntities& entities);

    // Creates the recording's meg directory and returns its base path (root/megdir/data stem, no
    // suffix). An empty run is filled with the smallest run number whose data file (base path +
    // "_meg.fif") does not exist, at least runWidth digits; nothing is claimed, so a caller that
    // writes the file creates it exclusively. A given run is used as it is. An empty string when a
    // label is invalid (nothing is created then).
    static std::string ResolveRecordingBasePath(const std::string& root, BidsEntities& entities, int runWidth);
    // The data file of an existing recording with the entities' run index, however many leading
    // zeros either run label has ("run-1" and "run-01" are the same run); empty when there is none,
    // or when the run is not a number or a label is invalid. Creates nothing.
    static std::string FindRecordedRun(const std::string& root, const BidsEntities& entities);

    // ---- Sidecars and dataset files ----

    // root/megdir/<coordinate-system stem>_coordsystem.json, replacing the file.
    static bool WriteCoordSystem(const std::string& root, const BidsEntities& entities,
                                 const BidsCoordSystem& coordSystem);
    // basePath + "_meg.json".
    static bool WriteMegSidecar(const std::string& basePath, const BidsMegSidecar& sidecar);
    // basePath + "_channels.json": {"column": {"Description": text}, ...}; null for no column.
    static bool WriteChannelsSidecar(const std::string& basePath,
                                     const std::map<std::string, std::string>& descriptions);
    // Merges root/participants.json: adds the age, sex and hand descriptions where missing and
    // sets the given ones; every other member stays.
    static bool WriteParticipantsSidecar(const std::string& root,
                                         const std::map<std::string, std::string>& extraDescriptions);
    // Creates root and merges root/dataset_description.json.
    static bool WriteDatasetDescription(const std::string& root, const BidsDatasetDescription& description);
    // The dataset-level files: description, README (kept when present and `readme` is empty),
    // the participants table's header (only when there is no table) and participants.json.
    static bool EnsureDataset(const std::string& root, const BidsDatasetDescription& description);

    // ---- Tables ----

    // Enters or updates the participant's row of root/participants.tsv (the root must exist). A
    // value that is "n/a" or empty is not given: a stored row keeps its value there.
    static bool UpsertParticipant(const std::string& root, const BidsParticipant& participant);
    // Enters or updates the recording's row of its subject's or session's scans table, with the
    // acquisition start in local time, whole seconds. Creates the subject or session directory.
    static bool UpsertScan(const std::string& root, const BidsEntities& entities,
                           std::chrono::system_clock::time_point acquisitionStart);
};

}  // namespace Sorvane
