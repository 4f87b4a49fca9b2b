// Where a recording's files go and when they are written: the FIFF file is created exclusively
// when the recording starts (a recording never replaces a file), and only then are the channel
// table and, inside a BIDS dataset, the start files written; the meg sidecar and the scans row
// follow when the recording ends.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <string>

#include <QFileInfo>
#include <nlohmann/json.hpp>

#include "sorvane/base/sorvane_logger.h"
#include "sorvane/base/sorvane_utils.h"
#include "sorvane/base/sorvane_version.h"
#include "sorvane/localization/file_access.h"
#include "sorvane/recording/fif_recorder.h"

namespace Sorvane {

namespace {

namespace fs = std::filesystem;

const char* const BIDS_COORDINATE_DESCRIPTION =
    "Pellmoray OPM sensor array; per-sensor positions and orientations are stored in the "
    "accompanying _meg.fif.";

// Descriptions of the channel-table columns that BIDS does not define itself.
const std::map<std::string, std::string> BIDS_CHANNEL_COLUMNS = {
    {"device_serial", "Serial number of the channel's device"},
    {"card_serial", "Serial number of the channel's card"},
    {"position", "Position label of the device"},
    {"ident_num", "Internal channel identifier number"},
    {"chassis", "Index of the chassis the channel belongs to"},
    {"accessory_socket", "Index of the accessory socket of the channel"},
    {"bx_field", "Background magnetic field measured along the sensor x axis"},
    {"by_field", "Background magnetic field measured along the sensor y axis"},
    {"bz_field", "Background magnetic field measured along the sensor z axis"},
};

// Runs taken by other recorders between a search and its claim before set-up gives up.
constexpr int MAX_RUN_CLAIMS = 100;

std::string JoinList(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items) {
        text += text.empty() ? item : ", " + item;
    }
    return text;
}

}  // namespace

// ---- Output files --------------------------------------------------------------------------------

bool FifRecorder::CreateDataFile()
{
    // A given run that is recorded already under another number of leading zeros ("run-1" beside
    // "run-01") is the same run to every BIDS reader.
    if (bidsEnabled && !ownsDataFile) {
        const std::string recorded =
            BidsWriter::FindRecordedRun(recordingParams.bidsRoot, recordingParams.bidsEntities);
        if (!recorded.empty() && QString::fromStdString(recorded) != fiffFilePath) {
            logger.error("FifRecorder: {} exists already as run {} of this recording; a recording never replaces "
                         "a file, so this one is not started: choose another run",
                         recorded, recordingParams.bidsEntities.run);
            return false;
        }
    }
    // A recording never replaces a file: the data file is created exclusively, unless the run
    // search created it for this recorder. Unbuffered, so that after a failed write (a full disk)
    // the FIFF stream can cut the file back to its last complete buffer and close it.
    const QIODevice::OpenMode mode =
        QIODevice::WriteOnly | QIODevice::Unbuffered | (ownsDataFile ? QIODevice::ExistingOnly : QIODevice::NewOnly);
    if (outputFile.open(mode)) {
        ownsDataFile = true;
        return true;
    }
    if (!ownsDataFile && QFileInfo::exists(fiffFilePath)) {
        logger.error("FifRecorder: {} exists already; a recording never replaces a file, so this one "
                     "is not started: choose another file stem or run",
                     fiffFilePath.toStdString());
    } else {
        logger.error("FifRecorder: Failed to create {}: {}", fiffFilePath.toStdString(),
                     outputFile.errorString().toStdString());
    }
    return false;
}

void FifRecorder::DiscardUnstartedDataFile()
{
    if (!ownsDataFile) {
        return;
    }
    outputFile.close();
    if (!QFile::remove(fiffFilePath)) {
        logger.warn("FifRecorder: Could not remove {} of a recording that did not start", fiffFilePath.toStdString());
    }
    ownsDataFile = false;
}

// The channel table and the dataset's start files, each remembered with what it held before.
void FifRecorder::WriteStartFiles()
{
    std::vector<std::string> paths;
    if (recordingParams.writeChannelsFile) {
        paths.push_back(channelsFilePath.toStdString());
    }
    if (bidsEnabled) {
        const BidsEntities& entities = recordingParams.bidsEntities;
        paths.push_back((fs::path(recordingParams.bidsRoot) / BidsWriter::BuildRelativeMegDir(entities) /
                         (BidsWriter::BuildCoordSystemStem(entities) + "_coordsystem.json"))
                            .generic_string());
        paths.push_back((fs::path(recordingParams.bidsRoot) / "participants.tsv").generic_string());
        if (recordingParams.writeChannelsFile) {
            paths.push_back(bidsBasePath.toStdString() + "_channels.json");
        }
    }
    startFiles.clear();
    for (const std::string& path : paths) {
        StartFile file{path, std::nullopt, {}};
        std::string content;
        std::string error;
        struct stat status {};
        if (ReadWholeFile(path, content, error)) {
            file.before = std::move(content);
        } else if (::lstat(path.c_str(), &status) == 0) {
            continue;  // there, but unreadable: never touched again
        }
        startFiles.push_back(std::move(file));
    }

    WriteChannelsFile();
    if (bidsEnabled) {
        WriteBidsStartSidecars();
    }

    std::erase_if(startFiles, [](StartFile& file) {
        std::string error;
        return !ReadWholeFile(file.path, file.written, error);  // not written
    });
}

// Only what this recording made or changed, and still holds what it wrote, is taken back: a
// table edited meanwhile stays as it is.
void FifRecorder::RemoveEmptyRecording()
{
    outputFile.close();
    std::vector<std::string> removed;
    std::vector<std::string> restored;
    const std::string dataFile = fiffFilePath.toStdString();
    if (::unlink(dataFile.c_str()) == 0) {
        removed.push_back(dataFile);
    } else {
        logger.warn("FifRecorder: Could not remove {} of a recording without samples", dataFile);
    }
    for (const StartFile& file : startFiles) {
        std::string current;
        std::string error;
        if (!ReadWholeFile(file.path, current, error) || current != file.written) {
            continue;
        }
        if (!file.before) {
            if (::unlink(file.path.c_str()) == 0) {
                removed.push_back(file.path);
            }
        } else if (*file.before != file.written) {
            if (WriteFileAtomically(file.path, *file.before, error)) {
                restored.push_back(file.path);
            } else {
                logger.warn("FifRecorder: Could not restore {}: {}", file.path, error);
            }
        }
    }
    startFiles.clear();
    for (auto directory = createdDirectories.rbegin(); directory != createdDirectories.rend(); ++directory) {
        if (::rmdir(directory->c_str()) == 0) {  // only when empty
            removed.push_back(*directory + "/");
        }
    }
    createdDirectories.clear();
    logger.warn("FifRecorder: Recording {} left nothing: removed {}; restored {}", dataFile,
                removed.empty() ? "nothing" : JoinList(removed), restored.empty() ? "nothing" : JoinList(restored));
}

// ---- BIDS ----------------------------------------------------------------------------------------

bool FifRecorder::ResolveBidsPaths()
{
    const std::string& root = recordingParams.bidsRoot;
    const BidsEntities& given = recordingParams.bidsEntities;
    // A dataset the validator rejects costs the lab its session: refused before anything is made.
    if (root.empty()) {
        logger.error("FifRecorder: No BIDS root given; set RecordingParams::bidsRoot");
        return false;
    }
    if (given.sub.empty() || given.task.empty()) {
        logger.error("FifRecorder: A BIDS recording needs a subject and a task label (sub \"{}\", task \"{}\"); "
                     "not recording into {}",
                     given.sub, given.task, root);
        return false;
    }
    if (!given.run.empty() && !BidsWriter::IsValidRun(given.run)) {
        logger.error("FifRecorder: BIDS run \"{}\" is not a number; not recording into {}", given.run, root);
        return false;
    }
    // The directories this recording creates: removed again if it ends without a sample.
    fs::path directory = fs::path(root) / ("sub-" + given.sub);
    const std::vector<fs::path> directories = {directory,
                                               given.ses.empty() ? fs::path() : directory / ("ses-" + given.ses),
                                               fs::path(root) / BidsWriter::BuildRelativeMegDir(given)};
    for (const fs::path& candidate : directories) {
        std::error_code error;
        if (!candidate.empty() && !fs::exists(fs::symlink_status(candidate, error))) {
            createdDirectories.push_back(candidate.generic_string());
        }
    }

    // The run search only looks; an empty run is claimed here by creating its data file
    // exclusively, and a run taken meanwhile by another recorder sends the search on.
    const bool chooseRun = given.run.empty();
    BidsEntities entities = given;
    std::string basePath;
    for (int attempt = 0;; ++attempt) {
        entities.run = given.run;
        basePath = BidsWriter::ResolveRecordingBasePath(root, entities, recordingParams.runWidth);
        if (basePath.empty()) {
            logger.error("FifRecorder: Cannot record into the BIDS dataset {}: its entities do not form "
                         "a file name (see the record before)",
                         root);
            return false;
        }
        if (!chooseRun) {
            break;
        }
        const std::string dataFile = basePath + "_meg.fif";
        const int fd = ::open(dataFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            ownsDataFile = true;
            break;
        }
        if (errno != EEXIST || attempt == MAX_RUN_CLAIMS) {
            break;  // creating the data file at the start meets the same fault, and reports it
        }
    }
    recordingParams.bidsEntities = entities;  // with the chosen run, for every file of the recording
    bidsBasePath = QString::fromStdString(basePath);
    fiffFilePath = bidsBasePath + QStringLiteral("_meg.fif");
    channelsFilePath = bidsBasePath + QStringLiteral("_channels.tsv");
    const QString recordingDir = QFileInfo(fiffFilePath).absolutePath();
    recordingDirectory = recordingDir.endsWith('/') ? recordingDir : recordingDir + '/';
    return true;
}

void FifRecorder::FillMegSidecar(const SorvaneModel* model, const RecordingHelmetInfo& helmet, bool useHpi)
{
    megSidecar.samplingFrequency = samplesPerSecond;
    megSidecar.powerLineFrequency = recordingParams.powerLineFrequency;
    megSidecar.epoched = recordingParams.epoched != 0;
    megSidecar.megChannelCount = megChannelCount;
    megSidecar.triggerChannelCount = triggerChannelCount;
    megSidecar.miscChannelCount = miscChannelCount;
    megSidecar.manufacturersModelName = helmet.name;
    if (model != nullptr && !model->chassis.empty() && model->chassis.front().serial != 0) {
        megSidecar.deviceSerialNumber = SorvaneUtils::Uint64ToSerialString(model->chassis.front().serial);
    }
    megSidecar.softwareVersions = std::string("core:") + coreVERSION_STR;
    if (recordingParams.descriptionExtraKey == "gui" && !recordingParams.descriptionExtra.empty()) {
        const auto gui = nlohmann::json::parse(recordingParams.descriptionExtra, nullptr, false, false);
        if (gui.is_object() && gui.contains("version") && gui["version"].is_string()) {
            megSidecar.softwareVersions += ",gui:" + gui["version"].get<std::string>();
        }
    }
    megSidecar.digitizedLandmarks = useHpi;
    megSidecar.digitizedHeadPoints = recordingParams.digitizeSensors;
    megSidecar.taskName = recordingParams.bidsEntities.task;
    megSidecar.taskDescription = recordingParams.taskDescription;
}

// The writers log their own failures; none of them stops or changes the recording.
void FifRecorder::WriteBidsStartSidecars()
{
    const std::string& root = recordingParams.bidsRoot;
    const BidsEntities& entities = recordingParams.bidsEntities;
    BidsCoordSystem coordSystem;
    coordSystem.coordinateSystemDescription = BIDS_COORDINATE_DESCRIPTION;
    BidsWriter::WriteCoordSystem(root, entities, coordSystem);

    BidsParticipant participant;
    participant.participantId = "sub-" + entities.sub;
    participant.age = recordingParams.participantAge;
    participant.sex = recordingParams.participantSex;
    participant.hand = recordingParams.participantHand;
    participant.extraColumns = recordingParams.participantExtra;
    BidsWriter::UpsertParticipant(root, participant);

    if (recordingParams.writeChannelsFile) {
        BidsWriter::WriteChannelsSidecar(bidsBasePath.toStdString(), BIDS_CHANNEL_COLUMNS);
    }
}

void FifRecorder::WriteBidsMegSidecar()
{
    // The file's time span as readers take it, skipped samples included.
    if (samplesPerSecond > 0) {
        megSidecar.recordingDuration = static_cast<double>(fileSamples) / static_cast<double>(samplesPerSecond);
    }
    BidsWriter::WriteMegSidecar(bidsBasePath.toStdString(), megSidecar);
    BidsWriter::UpsertScan(recordingParams.bidsRoot, recordingParams.bidsEntities, startTime);
}

}  // namespace Sorvane
