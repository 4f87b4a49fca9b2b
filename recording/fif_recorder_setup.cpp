// Set-up of a recording: output paths, the channel list and its table, coil geometry, the
// device-to-head transform and digitizer points, and the measurement information; all of it
// decided in the constructor, before the first sample.

#include "sorvane/recording/fif_recorder.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Geometry>
#include <QDir>
#include <QFileInfo>

#include "sorvane/base/sorvane_logger.h"
#include "sorvane/base/sorvane_utils.h"
#include "sorvane/base/stream_types.h"
#include "sorvane/fiff/fiff_constants.h"
#include "sorvane/fiff/fiff_coord_trans.h"
#include "sorvane/fiff/fiff_dig_point.h"
#include "sorvane/link/data_parser.h"
#include "sorvane/recording/recording_description.h"

namespace Sorvane {

namespace {

using Eigen::Matrix4f;
using Eigen::Vector3f;

// Where a bz sensor's extra digitizer point lies behind its position along its z axis, metres.
constexpr float DIG_POINT_DEPTH = 0.006f;

// Default fiducials, metres in the device frame.
const Vector3f DEFAULT_LPA(-0.07f, 0.0f, 0.0f);
const Vector3f DEFAULT_NASION(0.0f, 0.07f, 0.0f);
const Vector3f DEFAULT_RPA(0.07f, 0.0f, 0.0f);

const char* const HPI_NASION = "Nasion";
const char* const HPI_LPA = "LPA";
const char* const HPI_RPA = "RPA";

enum class ChannelCategory { Meg, Adc, Dac, Trig, Misc };

// The magnetometer test comes first, so the base type decides only for the other streams. Digital
// inputs and triggers share one category, and a type not named here falls to Misc.
ChannelCategory CategoryOf(const StreamID& streamId)
{
    if (streamId.IsMagChannel()) {
        return ChannelCategory::Meg;
    }
    switch (streamId.GetBaseStreamType()) {
    case StreamTypeAnalogIn:
        return ChannelCategory::Adc;
    case StreamTypeAnalogOut:
        return ChannelCategory::Dac;
    case StreamTypeDigitalIn:
    case StreamTypeTrigger:
        return ChannelCategory::Trig;
    default:
        return ChannelCategory::Misc;
    }
}

// The three codes that FIFF stores for a channel. coilType is 0 for every category except Meg.
struct FiffKind {
    FIFFLIB::fiff_int_t kind;
    FIFFLIB::fiff_int_t unit;
    FIFFLIB::fiff_int_t coilType;
};

// Analog inputs and outputs are stored as stimulus channels, like the triggers, and differ from
// them only in the unit. FiffReader::stimChannels selects by this kind, so it lists all of them.
FiffKind FiffKindOf(ChannelCategory category)
{
    switch (category) {
    case ChannelCategory::Meg:
        return {FIFFLIB::FIFFV_MEG_CH, FIFFLIB::FIFF_UNIT_T, 8101};
    case ChannelCategory::Adc:
    case ChannelCategory::Dac:
        return {FIFFLIB::FIFFV_STIM_CH, FIFFLIB::FIFF_UNIT_V, 0};
    case ChannelCategory::Trig:
        return {FIFFLIB::FIFFV_STIM_CH, FIFFLIB::FIFF_UNIT_NONE, 0};
    case ChannelCategory::Misc:
        // Misc leaves the switch and shares the final return, which also covers a value outside
        // the enumerators.
        break;
    }
    return {FIFFLIB::FIFFV_MISC_CH, FIFFLIB::FIFF_UNIT_NONE, 0};
}

// These texts are read back: FiffReader::getLocations accepts only rows whose type is exactly
// "MEGMAG", so a change here must be made there too.
const char* TableTypeOf(ChannelCategory category)
{
    switch (category) {
    case ChannelCategory::Meg:
        return "MEGMAG";
    case ChannelCategory::Adc:
        return "ADC";
    case ChannelCategory::Dac:
        return "DAC";
    case ChannelCategory::Trig:
        return "TRIG";
    case ChannelCategory::Misc:
        break;
    }
    return "MISC";
}

// Must agree with the units that FiffKindOf puts into the file: tesla, volt or none for the same
// categories.
const char* TableUnitsOf(ChannelCategory category)
{
    switch (category) {
    case ChannelCategory::Meg:
        return "T";
    case ChannelCategory::Adc:
    case ChannelCategory::Dac:
        return "V";
    default:
        return "n/a";
    }
}

// A stream type without an entry in the calibration map gets the factor 1.
float CalibrationOf(int baseStreamType)
{
    const auto it = DataParser::m_calibrationMap.find(static_cast<uint32_t>(baseStreamType));
    return it == DataParser::m_calibrationMap.end() ? 1.0f : static_cast<float>(it->second);
}

Vector3f ToVector(const std::array<double, 3>& v)
{
    return Vector3f(static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2]));
}

// The 4 x 4 identity with (x, y, z) in its translation column.
Matrix4f translation(float x, float y, float z)
{
    Matrix4f t = Matrix4f::Identity();
    t(0, 3) = x;
    t(1, 3) = y;
    t(2, 3) = z;
    return t;
}

// A zero vector comes back unchanged instead of being divided by its length, so coinciding
// fiducials give a zero axis and not NaN.
Vector3f NormalisedOrZero(const Vector3f& v)
{
    const float squared = v.squaredNorm();
    return squared > 0.0f ? Vector3f(v / std::sqrt(squared)) : v;
}

// Device to head frame from three fiducials: origin on the line LPA-RPA, x toward RPA, y toward
// the nasion, z = x cross y.
Matrix4f getRasToNeuromagTrans(const Vector3f& nasion, const Vector3f& lpa, const Vector3f& rpa)
{
    // With the default fiducials rpa - lpa is (0.14, 0, 0), so right is (1, 0, 0), the origin is
    // (0, 0, 0), anterior is (0, 1, 0) and superior is (0, 0, 1): the transform is the identity,
    // up to rounding.
    const Vector3f right = NormalisedOrZero(rpa - lpa);
    // The foot of the perpendicular from the nasion onto the line LPA-RPA. Only this choice of
    // origin makes anterior perpendicular to right, which the cross product needs to give a third
    // unit axis.
    const Vector3f origin = lpa + (nasion - lpa).dot(right) * right;
    const Vector3f anterior = NormalisedOrZero(nasion - origin);
    const Vector3f superior = right.cross(anterior);
    Matrix4f rotation = Matrix4f::Zero();
    // The head axes form the rows, so that multiplying a device-frame vector gives its components
    // along them.
    rotation.block<1, 3>(0, 0) = right.transpose();
    rotation.block<1, 3>(1, 0) = anterior.transpose();
    rotation.block<1, 3>(2, 0) = superior.transpose();
    rotation(3, 3) = 1.0f;
    // The translation acts first: a point p becomes rotation * (p - origin). In the other order
    // the origin would have to be given in head coordinates.
    return rotation * translation(-origin.x(), -origin.y(), -origin.z());
}

// Only labels the point as being in the head frame; the caller must have applied the
// device-to-head transform to r.
FIFFLIB::FiffDigPoint DigPoint(FIFFLIB::fiff_int_t kind, FIFFLIB::fiff_int_t ident, const Vector3f& r)
{
    FIFFLIB::FiffDigPoint point;
    point.kind = kind;
    point.ident = ident;
    point.r = r;
    point.coord_frame = FIFFLIB::FIFFV_COORD_HEAD;
    return point;
}

// The protocol's sensor id of a 1-based sensor number: chassis << 16 | card << 8 | socket.
uint32_t SensorIdOfNumber(int32_t sensorNum)
{
    // The number must be at least 1, since 0 would wrap to a huge unsigned index. Sensor 70 has
    // index 69: chassis 69 / 64 = 1, card (69 % 64) / 4 = 1, socket 69 % 4 = 1, hence 0x010101.
    const uint32_t index = static_cast<uint32_t>(sensorNum - 1);
    return (index / 64) << 16 | ((index % 64) / 4) << 8 | (index % 4);
}

}  // namespace

// ---- Set-up ------------------------------------------------------------------------------------

FifRecorder::FifRecorder(const std::unordered_map<uint32_t, ActiveChannelInfo>& channels, const RecordingParams& params,
                         const std::map<int32_t, SensorPositionInfo>& positions,
                         const std::map<uint32_t, SensorInfo>& sensors, const std::shared_ptr<SorvaneModel>& model,
                         const HpiProcessor& hpi, const RecordingHelmetInfo& helmet)
    : recordingParams(params)
{
    // Both members must be set before ResolvePaths, which chooses the layout by bidsEnabled and
    // builds the file names from stem.
    stem = QString::fromStdString(recordingParams.fileStem);
    bidsEnabled = recordingParams.bids;
    // May be null; the code below and MakeTableRow test it before use. The caller's shared pointer
    // keeps the model alive while the constructor runs.
    const SorvaneModel* chassisModel = model.get();

    if (!ResolvePaths()) {
        return;  // ready stays false: the owner does not start this recorder
    }
    logger.info("FifRecorder: Recording to file {}", fiffFilePath.toStdString());
    // Only names the file; nothing is opened or created by this call.
    outputFile.setFileName(fiffFilePath);

    const double sampleRate = GetSamplingFreq(channels);
    // Converting a double beyond the integer's range is undefined behaviour, so the upper bound is
    // tested first. A NaN fails the comparison too and is reported.
    if (sampleRate < static_cast<double>(std::numeric_limits<int32_t>::max())) {
        // Drops any fraction: 1000.5 Hz becomes 1000. The channel table, the sample limit and the
        // measurement information all use this whole number, so they agree with each other.
        samplesPerSecond = static_cast<int32_t>(sampleRate);
    } else {
        logger.error("FifRecorder: Sampling frequency {} Hz is out of range; no samples are recorded", sampleRate);
    }
    // 64-bit, so that long recordings at high rates cannot overflow the limit.
    if (recordingParams.durationSeconds > 0) {
        // At 5000 Hz, 600000 seconds make 3,000,000,000 samples, which is more than a signed
        // 32-bit integer holds. A duration of zero or less leaves maxSamples at its initial value.
        maxSamples = static_cast<int64_t>(samplesPerSecond) * recordingParams.durationSeconds;
    }

    QStringList bads;
    // Must follow the sampling rate, because MakeTableRow writes samplesPerSecond into each row.
    BuildChannels(channels, positions, sensors, chassisModel, bads);
    channelCount = static_cast<int32_t>(channelDetails.size());

    // Fiducials, metres in the device frame: defaults, or those of a complete HPI fit.
    Vector3f nasion = DEFAULT_NASION;
    Vector3f lpa = DEFAULT_LPA;
    Vector3f rpa = DEFAULT_RPA;
    // Needs both the request and a valid fit; otherwise the defaults stay and hpiResults remains
    // empty, so no further coils are added below.
    const bool useHpi = recordingParams.useHpiResults && hpi.IsValid();
    std::map<std::string, HpiResult> hpiResults;
    auto coilPosition = [](const HpiResult& result) {
        // The coordinates start at index 1 of the values; index 0 is not part of the position.
        return Vector3f(result.values[1], result.values[2], result.values[3]);
    };
    if (useHpi) {
        logger.info("FifRecorder: using HPI results");
        hpiResults = hpi.results;
        // The results must contain all three fiducial names: at() throws std::out_of_range for a
        // missing one, and the exception would leave the constructor.
        nasion = coilPosition(hpiResults.at(HPI_NASION));
        lpa = coilPosition(hpiResults.at(HPI_LPA));
        rpa = coilPosition(hpiResults.at(HPI_RPA));
    }
    const Matrix4f deviceToHead = getRasToNeuromagTrans(nasion, lpa, rpa);

    QList<FIFFLIB::FiffDigPoint> dig;
    // The transform is built from these same three points, so for fiducials that are not on one
    // line LPA and RPA land on the head frame's x axis and the nasion on its y axis.
    dig.append(DigPoint(FIFFLIB::FIFFV_POINT_CARDINAL, FIFFLIB::FIFFV_POINT_LPA, ApplyTrans(deviceToHead, lpa)));
    dig.append(DigPoint(FIFFLIB::FIFFV_POINT_CARDINAL, FIFFLIB::FIFFV_POINT_NASION, ApplyTrans(deviceToHead, nasion)));
    dig.append(DigPoint(FIFFLIB::FIFFV_POINT_CARDINAL, FIFFLIB::FIFFV_POINT_RPA, ApplyTrans(deviceToHead, rpa)));
    // The position in this list becomes the point's ident: nasion 0, LPA 1, RPA 2, then the
    // remaining coils from 3 in name order. The first three are written with default fiducials as
    // well.
    std::vector<Vector3f> hpiPoints = {nasion, lpa, rpa};
    for (const auto& [coilName, result] : hpiResults) {  // ascending byte order of the names
        if (coilName != HPI_NASION && coilName != HPI_LPA && coilName != HPI_RPA) {
            hpiPoints.push_back(coilPosition(result));
        }
    }
    for (size_t i = 0; i < hpiPoints.size(); ++i) {
        dig.append(DigPoint(FIFFLIB::FIFFV_POINT_HPI, static_cast<int32_t>(i), ApplyTrans(deviceToHead, hpiPoints[i])));
    }

    // Channel order: names compared as UTF-16 code units, case-sensitive.
    std::stable_sort(channelList.begin(), channelList.end(),
                     [](const FIFFLIB::FiffChInfo& a, const FIFFLIB::FiffChInfo& b) { return a.ch_name < b.ch_name; });
    // Names, bad channels and rows are collected only now, after the sort, so that they follow the
    // order in which the channels stand in the file.
    QStringList channelNames;
    QStringList sortedBads;
    int32_t row = 0;
    int32_t extraPoints = 0;
    for (const FIFFLIB::FiffChInfo& channel : channelList) {
        channelNames.append(channel.ch_name);
        // BuildChannels gathers the bad names in the arbitrary order of a hash map; picking them
        // out here puts them into channel order.
        if (bads.contains(channel.ch_name)) {
            sortedBads.append(channel.ch_name);
        }
        // Cannot miss: BuildChannels adds each channel to the list and to the details under the
        // same unique name.
        const ChanDetails& details = channelDetails.at(channel.ch_name);
        // Ties a stream to its row in the sorted list. Sorting channelList again after this point
        // would make these rows wrong.
        rowOfStream.emplace(details.streamId, row);
        if (recordingParams.digitizeSensors && details.makeDigPoint) {
            const Vector3f position(details.digPosition[0], details.digPosition[1], details.digPosition[2]);
            // extraPoints advances only when a point is added, so the idents run from 0 without
            // gaps, whatever channels lie between.
            dig.append(DigPoint(FIFFLIB::FIFFV_POINT_EXTRA, extraPoints++, ApplyTrans(deviceToHead, position)));
        }
        ++row;
    }

    if (bidsEnabled) {
        FillMegSidecar(chassisModel, helmet, useHpi);
    }

    const std::string given = recordingParams.description;
    // A description given by the caller takes precedence, and the one built from the helmet is
    // used only when it is empty. Either text then passes through Complete.
    const std::string text = !given.empty() ? given
                                            : GetRecordingDescription(helmet, recordingParams.descriptionExtraKey,
                                                                      recordingParams.descriptionExtra);
    // Guards front(), which must not be called on an empty container. Without a chassis an empty
    // version is passed on.
    const bool hasChassis = chassisModel != nullptr && !chassisModel->chassis.empty();
    const std::string description = RecordingDescription::Complete(
        text, hasChassis, hasChassis ? chassisModel->chassis.front().version : std::string());

    // nchan, chs and ch_names must describe the same channels in the same order; all three derive
    // from the list sorted above.
    measInfo.nchan = channelCount;
    measInfo.sfreq = static_cast<float>(samplesPerSecond);
    measInfo.chs = channelList;
    measInfo.ch_names = channelNames;
    measInfo.bads = sortedBads;
    measInfo.linefreq = 0.0f;
    measInfo.highpass = 0.0f;
    // One value for the whole file. It equals the high cutoff that MakeTableRow gives the
    // magnetometer channels, while the other channels have 2500 in the table.
    measInfo.lowpass = 500.0f;
    measInfo.gantry_angle = 0.0f;
    measInfo.proj_name = QString::fromStdString(recordingParams.projectName);
    measInfo.experimenter = QString::fromStdString(recordingParams.experimenter);
    measInfo.description = QString::fromStdString(description);
    measInfo.dev_head_t =
        FIFFLIB::FiffCoordTrans(FIFFLIB::FIFFV_COORD_DEVICE, FIFFLIB::FIFFV_COORD_HEAD, deviceToHead, false);
    measInfo.dig = dig;

    SizeBuffers();  // last
    // Reached whenever the paths were resolved. An unusable sampling rate is logged above but does
    // not keep this false.
    ready = true;
}

// Outside BIDS mode the path members are assigned only after the directory is known to exist, so a
// false result leaves them untouched.
bool FifRecorder::ResolvePaths()
{
    if (bidsEnabled) {
        return ResolveBidsPaths();
    }
    const QString directory = QString::fromStdString(recordingParams.outputDir);
    if (directory.isEmpty()) {
        logger.error("FifRecorder: No output directory given; set RecordingParams::outputDir");
        return false;
    }
    // mkpath also succeeds when the directory already exists, so recording into an existing one is
    // accepted.
    if (!QDir().mkpath(directory) || !QFileInfo(directory).isDir()) {
        logger.error("FifRecorder: Failed to create output directory {}; check that its parents "
                     "are writable and that no file is in the way",
                     recordingParams.outputDir);
        return false;
    }
    // The file names are appended directly, so the separator must be there: "/data" with the stem
    // "run1" gives "/data/run1_raw.fif".
    recordingDirectory = directory.endsWith('/') ? directory : directory + '/';
    fiffFilePath = recordingDirectory + stem + QStringLiteral("_raw.fif");
    // FiffReader finds the table by replacing everything after the last underscore of the
    // recording's name, so "run1_raw.fif" leads to "run1_channels.tsv". Both names must keep the
    // same part before that underscore.
    channelsFilePath = recordingDirectory + stem + QStringLiteral("_channels.tsv");
    return true;
}

// Makes one pass over the channels and adds each valid one to channelList and channelDetails under
// the same name. The map is unordered, so the list has no meaningful order until the constructor
// sorts it.
void FifRecorder::BuildChannels(const std::unordered_map<uint32_t, ActiveChannelInfo>& channels,
                                const std::map<int32_t, SensorPositionInfo>& positions,
                                const std::map<uint32_t, SensorInfo>& sensors, const SorvaneModel* model,
                                QStringList& bads)
{
    for (const auto& [key, info] : channels) {
        // An invalid channel gets no row and no count, although GetSamplingFreq still looks at its
        // rate.
        if (!info.valid) {
            continue;
        }
        const StreamID& streamId = info.streamId;

        const SensorInfo* sensor = nullptr;
        // Streams without a positive sensor number have no sensor. The test also keeps zero and
        // negative numbers away from SensorIdOfNumber. The pointer refers into the caller's map
        // and is not stored.
        if (const int32_t sensorNum = streamId.GetSensorNum(); sensorNum > 0) {
            const auto it = sensors.find(SensorIdOfNumber(sensorNum));
            sensor = it == sensors.end() ? nullptr : &it->second;
        }

        QString name =
            QString::fromStdString(streamId.alternateName.empty() ? streamId.GetName() : streamId.alternateName);
        // Two channels with one name (an alternate name can do it) would share a row of the file
        // and the table: give the later one a name of its own so both are recorded.
        if (channelDetails.contains(name)) {
            QString unique;
            // If "A1" is taken the loop tries "A1-2", then "A1-3", until one is free. The isEmpty
            // test forces the first pass, since the empty text itself would normally count as
            // free.
            for (int suffix = 2; unique.isEmpty() || channelDetails.contains(unique); ++suffix) {
                unique = name + QStringLiteral("-%1").arg(suffix);
            }
            logger.warn("FifRecorder: Channel name {} of stream 0x{:06x} is already taken by stream "
                        "0x{:06x}; recording it as {}",
                        name.toStdString(), streamId.Value(), channelDetails.at(name).streamId, unique.toStdString());
            name = unique;
        }

        const ChannelCategory category = CategoryOf(streamId);
        // Analog inputs and outputs are counted as miscellaneous here, although FiffKindOf files
        // them as stimulus channels.
        switch (category) {
        case ChannelCategory::Meg:
            ++megChannelCount;
            break;
        case ChannelCategory::Trig:
            ++triggerChannelCount;
            break;
        default:
            ++miscChannelCount;
            break;
        }
        // Must use the name after any renaming, because the constructor matches bad channels by
        // their final name.
        if (sensor != nullptr && sensor->markedBad) {
            bads.append(name);
        }

        ChanDetails details;
        details.entry = MakeTableRow(streamId, name, positions, sensor, model);
        details.streamId = streamId.Value();

        const FiffKind fiffKind = FiffKindOf(category);
        FIFFLIB::FiffChInfo channel;
        channel.ch_name = name;
        channel.kind = fiffKind.kind;
        channel.unit = fiffKind.unit;
        channel.chpos.coil_type = fiffKind.coilType;
        channel.cal = CalibrationOf(streamId.GetBaseStreamType());

        // Positions are keyed by the stream's identNum. Only magnetometer channels take geometry
        // from them; for the others, and without an entry, chpos keeps its initial values apart
        // from the coil type.
        const auto position = positions.find(streamId.identNum);
        if (position != positions.end() && streamId.IsMagChannel()) {
            const Vector3f r0 = ToVector(position->second.position);
            const Vector3f xDir = ToVector(position->second.xDir);
            const Vector3f yDir = ToVector(position->second.yDir);
            const Vector3f zDir = ToVector(position->second.zDir);
            // A cyclic arrangement of the sensor axes such that ez is the measured axis.
            switch (streamId.GetBaseStreamType()) {
            case StreamTypeBz:
                channel.chpos.ex = xDir;
                channel.chpos.ey = yDir;
                channel.chpos.ez = zDir;
                break;
            // The order z, x, y keeps the handedness, since z cross x is y. The remaining
            // magnetometer types use y, z, x for the same reason.
            case StreamTypeBy:
                channel.chpos.ex = zDir;
                channel.chpos.ey = xDir;
                channel.chpos.ez = yDir;
                break;
            default:
                channel.chpos.ex = yDir;
                channel.chpos.ey = zDir;
                channel.chpos.ez = xDir;
                break;
            }
            channel.chpos.r0 = r0;
            Vector3f digPosition = r0;
            // Only the bz channel yields an extra point, so the channels of one sensor do not
            // repeat it. For r0 = (0, 0, 0.1) and a z axis of (0, 0, 1) the point lies at z =
            // 0.094.
            if (streamId.GetBaseStreamType() == StreamTypeBz) {
                digPosition = r0 - DIG_POINT_DEPTH * channel.chpos.ez;
                details.makeDigPoint = true;
            }
            // Still in the device frame; the constructor transforms it to the head frame when it
            // makes the digitizer point.
            details.digPosition = {digPosition.x(), digPosition.y(), digPosition.z()};
        }

        channelList.append(channel);
        // Moves the details away, so nothing may read them afterwards. The name is unique by now,
        // hence the insertion takes place.
        channelDetails.emplace(name, std::move(details));
    }
}

// Every column starts as not available and is overwritten only where a value is known, so a
// missing sensor, model or position needs no handling of its own.
ChannelFilesEntry FifRecorder::MakeTableRow(const StreamID& streamId, const QString& name,
                                            const std::map<int32_t, SensorPositionInfo>& positions,
                                            const SensorInfo* sensor, const SorvaneModel* model) const
{
    ChannelFilesEntry entry;
    for (const QString& column : ChannelFilesEntry::channelFields) {
        entry.setField(column, ChannelFilesEntry::NOT_AVAILABLE);
    }
    const ChannelCategory category = CategoryOf(streamId);
    entry.setField(CHANNEL_FIELD_NAME, name);
    entry.setField(CHANNEL_FIELD_TYPE, TableTypeOf(category));
    entry.setField(CHANNEL_FIELD_UNITS, TableUnitsOf(category));
    entry.setField(CHANNEL_FIELD_SAMPLING_FREQUENCY, QString::number(samplesPerSecond));
    entry.setField(CHANNEL_FIELD_HIGH_CUTOFF,
                   category == ChannelCategory::Meg ? QStringLiteral("500") : QStringLiteral("2500"));
    entry.setField(CHANNEL_FIELD_LOW_CUTOFF, QStringLiteral("0"));
    // The same channels as the file's bads: BIDS readers take a channel's status from the table.
    if (sensor != nullptr && sensor->markedBad) {
        // Other channels keep the not-available mark in this column; no text for a good channel is
        // written.
        entry.setField(CHANNEL_FIELD_STATUS, QStringLiteral("bad"));
    }
    if (sensor != nullptr) {
        entry.setField(CHANNEL_FIELD_DEVICE_SERIAL,
                       QString::fromStdString(SorvaneUtils::Uint64ToSerialString(sensor->serial)));
    }
    // Slot numbers start at 1 and count 16 to a chassis: slot 18 has index 17, hence chassis index
    // 1 and slot index 1. The bounds test covers a model that lists fewer chassis or slots.
    if (const int32_t slotNum = streamId.GetSlotNum(); slotNum > 0 && model != nullptr) {
        const size_t chassisIndex = static_cast<size_t>(slotNum - 1) / 16;
        const size_t slotIndex = static_cast<size_t>(slotNum - 1) % 16;
        if (chassisIndex < model->chassis.size() && slotIndex < model->chassis[chassisIndex].slots.size()) {
            entry.setField(CHANNEL_FIELD_CARD_SERIAL, QString::fromStdString(SorvaneUtils::Uint64ToHexString(
                                                          model->chassis[chassisIndex].slots[slotIndex].serial)));
        }
    }
    if (const auto position = positions.find(streamId.identNum); position != positions.end()) {
        entry.setField(CHANNEL_FIELD_POSITION, QString::fromStdString(position->second.label));
    }
    // FiffReader compares this number with the one in the channel name before it accepts the row's
    // serial. Zero is written; a negative number leaves the column not available.
    if (streamId.identNum >= 0) {
        entry.setField(CHANNEL_FIELD_IDENT_NUM, QString::number(streamId.identNum));
    }
    entry.setField(CHANNEL_FIELD_CHASSIS, QString::number(streamId.GetChassis()));
    entry.setField(CHANNEL_FIELD_ACCESSORY_SOCKET, QString::number(streamId.GetAccessorySocket()));
    // The fields are given, with two decimals, only for a sensor that is ready. FiffReader uses
    // them only if all three read as numbers.
    if (sensor != nullptr && sensor->status == SensorStatus::Ready) {
        entry.setField(CHANNEL_FIELD_BX_FIELD, QString::number(sensor->bx, 'f', 2));
        entry.setField(CHANNEL_FIELD_BY_FIELD, QString::number(sensor->by, 'f', 2));
        entry.setField(CHANNEL_FIELD_BZ_FIELD, QString::number(sensor->bz, 'f', 2));
    }
    return entry;
}

// Writes the rows in the order of channelList, which is also the channel order in the file.
// FiffReader depends on this when it pairs row k with channel k. A failed write is logged and not
// reported to the caller.
void FifRecorder::WriteChannelsFile() const
{
    if (!recordingParams.writeChannelsFile) {
        return;
    }
    std::vector<ChannelFilesEntry> rows;
    rows.reserve(static_cast<size_t>(channelList.size()));
    for (const FIFFLIB::FiffChInfo& channel : channelList) {
        if (const auto it = channelDetails.find(channel.ch_name); it != channelDetails.end()) {
            rows.push_back(it->second.entry);
        }
    }
    logger.info("FifRecorder: Writing channels file {}", channelsFilePath.toStdString());
    if (!ChannelsFile::Write(channelsFilePath, rows)) {
        logger.error("FifRecorder: Failed to open: {}", channelsFilePath.toStdString());
    }
}

std::string FifRecorder::GetRecordingDescription(const RecordingHelmetInfo& helmet, const std::string& extraKey,
                                                 const std::string& extraJson)
{
    return RecordingDescription::Generate(helmet, extraKey, extraJson);
}

// Returns the first non-zero rate met in the map's arbitrary order. A different rate, including a
// zero met later, is logged and does not change the result. With no non-zero rate the result is 0.
double FifRecorder::GetSamplingFreq(const std::unordered_map<uint32_t, ActiveChannelInfo>& channels)
{
    double frequency = 0.0;
    for (const auto& [key, info] : channels) {
        const double rate = info.streamId.sampleRate;
        if (frequency == 0.0) {
            frequency = rate;  // entries before the first non-zero rate are passed over
        } else if (rate != frequency) {
            logger.error("FifRecorder: Sampling frequency of stream 0x{:x} doesn't match {}", info.streamId.Value(),
                         frequency);
        }
    }
    if (frequency == 0.0) {
        logger.error("FifRecorder: Failed to get sampling frequency");
        return 0.0;
    }
    logger.info("FifRecorder: Detected sampling freq of {} Hz", frequency);
    return frequency;
}

// Adds 4 for each sample of each channel, 16 for each second and a fixed 131072. Ten channels at
// 1000 Hz for 60 seconds give 2,400,000 + 960 + 131,072 = 2,532,032. Channels marked invalid are
// counted too.
uint64_t FifRecorder::GetRecordingSize(const std::unordered_map<uint32_t, ActiveChannelInfo>& channels,
                                       uint32_t seconds)
{
    if (channels.empty() || seconds == 0) {
        return 0;
    }
    const double frequency = GetSamplingFreq(channels);
    const double samples = static_cast<double>(seconds) * frequency;
    // Converting a negative double to an unsigned integer is undefined, so such a value, like NaN,
    // becomes 0.
    const uint64_t samplesPerChannel = samples > 0.0 ? static_cast<uint64_t>(samples) : 0;
    return 4 * static_cast<uint64_t>(channels.size()) * samplesPerChannel + 16 * static_cast<uint64_t>(seconds) +
           131072;
}

// Rotates first and then adds the translation column. The bottom row of T is ignored, so T must be
// a rigid or affine transform.
Eigen::Vector3f FifRecorder::ApplyTrans(const Eigen::Matrix4f& T, const Eigen::Vector3f& p)
{
    return T.topLeftCorner<3, 3>() * p + T.block<3, 1>(0, 3);
}

}  // namespace Sorvane
