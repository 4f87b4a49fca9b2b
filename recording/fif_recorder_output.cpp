// Where a recording's files go and when they are written: the FIFF file is created exclusively
// when the recording starts (a recording never replaces a file), and only then are the channel
// table and, inside a BIDS dataset, the start files written; the meg sidecar and the scans row
// follow when the recording ends.

#include <map>
#include <string>

#include <QFileInfo>
#include <nlohmann/json.hpp>

#include "sorvane/base/sorvane_logger.h"
#include "sorvane/base/sorvane_utils.h"
#include "sorvane/base/sorvane_version.h"
#include "sorvane/recording/fif_recorder.h"

namespace Sorvane {

namespace {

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

}  // namespace

// ---- Output files --------------------------------------------------------------------------------

bool FifRecorder::CreateDataFile()
{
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

// ---- BIDS ----------------------------------------------------------------------------------------

bool FifRecorder::ResolveBidsPaths()
{
    BidsEntities entities = recordingParams.bidsEntities;
    const bool chooseRun = entities.run.empty();
    const std::string basePath =
        BidsWriter::ResolveRecordingBasePath(recordingParams.bidsRoot, entities, recordingParams.runWidth);
    if (basePath.empty()) {
        logger.error("FifRecorder: Cannot record into the BIDS dataset {}: its entities do not form "
                     "a file name (see the record before)",
                     recordingParams.bidsRoot);
        return false;
    }
    recordingParams.bidsEntities = entities;  // with the chosen run, for every file of the recording
    bidsBasePath = QString::fromStdString(basePath);
    fiffFilePath = bidsBasePath + QStringLiteral("_meg.fif");
    channelsFilePath = bidsBasePath + QStringLiteral("_channels.tsv");
    const QString directory = QFileInfo(fiffFilePath).absolutePath();
    recordingDirectory = directory.endsWith('/') ? directory : directory + '/';
    // The run search claims the chosen run by creating its data file.
    ownsDataFile = chooseRun && QFileInfo::exists(fiffFilePath);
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
    if (samplesPerSecond > 0) {
        megSidecar.recordingDuration = static_cast<double>(samplesRecorded) / static_cast<double>(samplesPerSecond);
    }
    BidsWriter::WriteMegSidecar(bidsBasePath.toStdString(), megSidecar);
    BidsWriter::UpsertScan(recordingParams.bidsRoot, recordingParams.bidsEntities, startTime);
}

}  // namespace Sorvane
