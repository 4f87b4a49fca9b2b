/*
 * Opens a FIF recording, keeps it open and answers queries about its channels, sensors, helmet,
 * samples and trigger onsets. loadFile first drops the previous recording, then opens the file,
 * reads the channel table beside it, and from both builds the channel and sensor maps and the
 * parsed description. The lookups use these stored results, while getData and findEvents read
 * samples from the open file at each call. Without a recording the queries give empty results, -1,
 * null or false. A single pulse scan serves both event searches, whether the samples come from a
 * matrix or in chunks from the file.
 */
#include "sorvane/recording/fiff_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <nlohmann/json.hpp>

#include "sorvane/base/sorvane_logger.h"
#include "sorvane/fiff/fiff_constants.h"
#include "sorvane/fiff/fiff_raw_data.h"
#include "sorvane/link/stream_id.h"
#include "sorvane/recording/recording_description.h"

using Sorvane::FiffChannelInfo;
using Sorvane::FiffMagChannelInfo;
using Sorvane::FiffSensorInfo;

struct FiffReader::Source {
    explicit Source(const QString& path) : file(path) {}

    QFile file;  // declared first: the raw-data object reads through it until it is destroyed
    std::unique_ptr<FIFFLIB::FiffRawData> raw;
    nlohmann::json description;  // null when the file has none or it is not valid JSON
};

namespace {

// Bytes of the file that findEvents reads at once (all channels of a sample range are stored
// together, so a chunk costs channels x samples x up to 8 bytes whatever channel is examined).
constexpr int64_t kEventChunkBytes = 4 << 20;

std::string utf8(const QString& text) { return text.toStdString(); }

// A decimal signed 32-bit integer filling the whole text ("-" allowed, no blanks or "+").
std::optional<int32_t> parseInt32(const QString& text)
{
    const std::string digits = text.toStdString();
    int32_t value = 0;
    const char* end = digits.data() + digits.size();
    // from_chars takes no leading blank or "+", reports a value beyond 32 bits as an error, and
    // stops at the first foreign character. So "-5" gives -5, while "12a" and "3000000000" give
    // nothing.
    const auto [stop, error] = std::from_chars(digits.data(), end, value, 10);
    if (error != std::errc() || stop != end || digits.empty()) {
        return std::nullopt;
    }
    return value;
}

// The table beside a recording: up to the last "_" of the file name (never of a directory),
// then "_channels.tsv". Empty when the file name has no "_".
QString channelTablePath(const QString& path)
{
    const qsizetype underscore = path.lastIndexOf(u'_');
    // In "/data/run_1/raw.fif" the last underscore belongs to a directory and the result is empty;
    // "/data/run1_raw.fif" gives "/data/run1_channels.tsv". Without a slash the second search
    // returns -1, which never exceeds the underscore's position.
    if (underscore < 0 || underscore < path.lastIndexOf(u'/')) {
        return {};
    }
    return path.left(underscore) + QStringLiteral("_channels.tsv");
}

// The stream type whose name equals `axis`; named types only.
std::optional<Sorvane::BaseStreamType> streamTypeOfName(const QString& axis)
{
    // An empty text would otherwise match the first entry that has no name, if the table holds
    // one.
    if (axis.isEmpty()) {
        return std::nullopt;
    }
    const std::string name = utf8(axis);
    const auto& names = Sorvane::StreamType::m_streamTypeName;
    const auto found = std::find(names.begin(), names.end(), name);
    if (found == names.end()) {
        return std::nullopt;
    }
    // The position in the name table is taken as the enumerator's value, so the table must stay in
    // the order of BaseStreamType.
    return static_cast<Sorvane::BaseStreamType>(found - names.begin());
}

std::array<float, 3> toArray(const Eigen::Vector3f& v) { return {v[0], v[1], v[2]}; }

// Minimum spacing of accepted onsets in samples: at least 1.
int32_t minSamplesBetweenEvents(int32_t milliseconds, double sampleRate)
{
    if (milliseconds < 1) {
        return 1;
    }
    // 10 ms at 5000 Hz make 50 samples; 1 ms at 500 Hz makes 0.5 and is raised to 1. The cap keeps
    // the later conversion within 32 bits. The result must never be 0, because
    // findEventsForChannelIdx divides by it.
    const double samples = std::min(milliseconds * sampleRate / 1000.0, double(std::numeric_limits<int32_t>::max()));
    // A damaged file's rate may be NaN or negative, which no integer can hold.
    return samples >= 1.0 ? static_cast<int32_t>(samples) : 1;
}

// The pulse scan of one channel, fed its samples in consecutive pieces; the onsets are the same
// however the samples are cut.
class PulseScan {
public:
    // Starting at -spacing lets a pulse at sample 0 pass: with a spacing of 50 the last onset is
    // stored as 4294967246, and 0 minus that wraps to 50. The scan appends to the caller's vector,
    // which must outlive it.
    PulseScan(double lowerLevel, double peakLimit, int32_t spacing, std::vector<uint32_t>& onsets)
        : m_lower(lowerLevel), m_limit(peakLimit), m_spacing(uint32_t(spacing)), m_lastOnset(uint32_t(-spacing)),
          m_onsets(onsets)
    {
    }

    // An open pulse, its onset and its peak live in members, so a pulse cut by the end of one
    // piece goes on in the next. With a lower level of 1, the samples 0, 2, 3, 0 give onset 1 and
    // peak 3. Onsets count from the first sample ever fed.
    void feed(const double* samples, int64_t count)
    {
        for (int64_t k = 0; k < count; ++k, ++m_index) {
            const double x = samples[k];
            if (x >= m_lower) {  // false for NaN: a NaN never belongs to a pulse
                if (!m_inside) {
                    m_inside = true;
                    m_onset = m_index;
                    m_peak = x;
                } else {
                    m_peak = std::max(m_peak, x);
                }
            } else if (m_inside) {
                closePulse();
            }
        }
    }

    // A pulse that is still above the level at the last sample has not been judged yet. This must
    // be called once after the last piece, or that pulse is lost.
    void finish()
    {
        if (m_inside) {
            closePulse();
        }
    }

private:
    // Distance is measured from the last accepted onset, because a rejected pulse leaves
    // m_lastOnset alone: with a spacing of 50 and onsets 0, 30 and 60, the second is dropped and
    // the third kept.
    void closePulse()
    {
        // Unsigned difference: the first onset is measured from -spacing.
        if (m_peak <= m_limit && m_onset - m_lastOnset >= m_spacing) {
            m_onsets.push_back(m_onset);
            m_lastOnset = m_onset;
        }
        m_inside = false;
        m_peak = -std::numeric_limits<double>::infinity();
    }

    const double m_lower;
    const double m_limit;
    const uint32_t m_spacing;
    uint32_t m_lastOnset;
    std::vector<uint32_t>& m_onsets;
    uint32_t m_index = 0;  // of the next sample
    bool m_inside = false;
    uint32_t m_onset = 0;
    double m_peak = -std::numeric_limits<double>::infinity();
};

}  // namespace

FiffReader::FiffReader() = default;
FiffReader::~FiffReader() = default;

// The earlier recording is dropped even if the new one cannot be opened. After a false result the
// reader is empty and m_error holds the reason.
bool FiffReader::loadFile(const QString& path)
{
    clear();
    m_error.clear();
    // clear() leaves m_error alone, so the reason set here survives it.
    const auto fail = [&](const std::string& reason) {
        m_error = QStringLiteral("Failed to load FIF file %1: %2").arg(path, QString::fromStdString(reason));
        logger.error("{}", utf8(m_error));
        clear();
        return false;
    };
    try {
        // Built in a local first and handed to m_source only once the file is known to hold
        // samples. An exception before that destroys it and leaves the reader without a source.
        auto source = std::make_unique<Source>(path);
        source->raw = std::make_unique<FIFFLIB::FiffRawData>(source->file);
        if (source->raw->last_samp < source->raw->first_samp) {
            // Also what a program killed before its first buffer leaves: the head of the file.
            return fail("it holds no samples: the recording ended before its first data buffer was written");
        }
        m_source = std::move(source);
        m_fileName = path;

        const QString tablePath = channelTablePath(path);
        // The table is optional: a missing one is passed over, and one that cannot be parsed is
        // logged and emptied, so that no partial rows are used. The recording loads either way.
        if (!tablePath.isEmpty() && QFileInfo(tablePath).isFile() &&
            !ChannelsFile::Parse(m_channelEntries, utf8(tablePath))) {
            logger.error("Failed to parse channels file: {}", utf8(tablePath));
            m_channelEntries.clear();
        }
        // Needs both m_source and the table rows, so it must come after the two steps above.
        loadMagChannels();
        loadStimChannels();
        parseDescription();
        // Set only when all the steps have succeeded; findEvents refuses to work before that.
        m_loaded = true;
        return true;
    } catch (const std::exception& error) {
        return fail(error.what());
    }
}

void FiffReader::clear()
{
    m_loaded = false;
    m_fileName.clear();
    m_channelEntries.clear();
    m_magChannels.clear();
    m_stimChannelInfo.clear();
    m_sensors.clear();
    m_source.reset();  // the raw-data object first, then the file, which closes
}

// m_source is assigned only with its raw-data object in place, so testing m_source alone is enough
// here and in the other queries.
QStringList FiffReader::channelNames() const { return m_source ? m_source->raw->info.ch_names : QStringList(); }

QStringList FiffReader::badChannels() const { return m_source ? m_source->raw->info.bads : QStringList(); }

// Selects by the FIFF kind alone, whatever the name. loadStimChannels is stricter and keeps only
// channels whose name fits one of its patterns.
QStringList FiffReader::stimChannels() const
{
    QStringList names;
    if (m_source) {
        for (const FIFFLIB::FiffChInfo& ch : m_source->raw->info.chs) {
            if (ch.kind == FIFFLIB::FIFFV_STIM_CH) {
                names.append(ch.ch_name);
            }
        }
    }
    return names;
}

// The pointer refers into m_sensors and becomes invalid at the next loadFile or clear.
const FiffSensorInfo* FiffReader::getSensorInfo(int32_t sensorNumber) const
{
    const auto found = m_sensors.find(sensorNumber);
    return found == m_sensors.end() ? nullptr : &found->second;
}

// Searches only the channels that loadMagChannels accepted, so a magnetometer channel with a name
// of another form also gives -1.
int32_t FiffReader::getSensorNumForChannel(const QString& name) const
{
    for (const auto& [index, channel] : m_magChannels) {
        if (channel.name == name) {
            return channel.sensorNum;
        }
    }
    return -1;
}

// The index counts all channels of the file, not only those of one kind, and findEvents uses it to
// select the channel to read.
int32_t FiffReader::getIndexForChannelName(const QString& name) const
{
    return m_source ? int32_t(m_source->raw->info.ch_names.indexOf(name)) : -1;
}

// Accepts the names "s<N>_<axis>" and "<label>_<axis>-s<N>" and passes over other magnetometer
// channels without a message. Each accepted channel is entered under its index in the file, and
// the first one of a sensor also creates the sensor's record.
void FiffReader::loadMagChannels()
{
    if (!m_source) {
        return;
    }
    m_magChannels.clear();
    const FIFFLIB::FiffInfo& info = m_source->raw->info;
    // Row k of the recorder's table describes FIFF channel k; a table of another length cannot
    // be paired with the channels.
    const bool tablePairs = m_channelEntries.size() == size_t(info.chs.size());
    for (qsizetype i = 0; i < info.chs.size(); ++i) {
        const FIFFLIB::FiffChInfo& ch = info.chs[i];
        if (ch.kind != FIFFLIB::FIFFV_MEG_CH) {
            continue;
        }
        const QStringList parts = ch.ch_name.split(u'_', Qt::KeepEmptyParts);
        // Exactly one underscore is required, so a label that contains one itself makes the
        // channel be skipped.
        if (parts.size() != 2) {
            continue;
        }
        QString sensorText = parts[0];
        QString axisText = parts[1];
        QString label;
        const QStringList longForm = parts[1].split(u'-', Qt::KeepEmptyParts);
        if (longForm.size() == 2) {  // "<label>_<axis>-s<N>"
            label = parts[0];
            axisText = longForm[0];
            sensorText = longForm[1];
        }
        // In a name such as "s12_<axis>-2" the part after the hyphen stands where the sensor
        // should be; it does not begin with "s", and the channel is passed over.
        if (!sensorText.startsWith(u's')) {
            continue;
        }
        const std::optional<int32_t> sensorNum = parseInt32(sensorText.mid(1));
        const std::optional<Sorvane::BaseStreamType> type = streamTypeOfName(axisText);
        if (!sensorNum || !type) {
            continue;
        }
        const int32_t n = *sensorNum;
        // Later channels of the same sensor do not touch its record, so label, serial, fields and
        // geometry come from its first channel in the file. As FifRecorder arranges the axes by
        // measured direction, ex, ey and ez depend on which channel that was.
        if (!m_sensors.contains(n)) {
            FiffSensorInfo sensor;
            sensor.label = label;
            if (tablePairs) {
                const ChannelFilesEntry& row = m_channelEntries[size_t(i)];
                const QString identText = row.getField(CHANNEL_FIELD_IDENT_NUM);
                // The comparison also fails when the text is not a number, since an empty optional
                // never equals n. The serial then comes from the fallback below.
                if (parseInt32(identText) == n) {
                    sensor.serial = row.getField(CHANNEL_FIELD_DEVICE_SERIAL);
                    sensor.serialFromTable = true;
                } else {
                    logger.warn("ident_num mismatch for channel {}: expected sensorNum {}, got {}", utf8(ch.ch_name), n,
                                utf8(identText));
                }
                // Position and fields are taken from the row whether or not its ident_num matched.
                QString position = row.getField(CHANNEL_FIELD_POSITION);
                if (position == ChannelFilesEntry::NOT_AVAILABLE) {
                    position.clear();
                }
                // The label in the channel name wins over the table; a difference is only logged.
                // The table's position is used when the name carries no label.
                if (!label.isEmpty() && !position.isEmpty() && label != position) {
                    logger.warn("Position mismatch for channel {}: parsed '{}', channels.tsv '{}'", utf8(ch.ch_name),
                                utf8(label), utf8(position));
                }
                if (label.isEmpty()) {
                    sensor.label = position;
                }
                bool ok[3] = {false, false, false};
                const float fields[3] = {row.getField(CHANNEL_FIELD_BX_FIELD).toFloat(&ok[0]),
                                         row.getField(CHANNEL_FIELD_BY_FIELD).toFloat(&ok[1]),
                                         row.getField(CHANNEL_FIELD_BZ_FIELD).toFloat(&ok[2])};
                // One unreadable component discards all three, so hasFields never stands for a
                // partly filled vector.
                if (ok[0] && ok[1] && ok[2]) {
                    sensor.fields = {fields[0], fields[1], fields[2]};
                    sensor.hasFields = true;
                }
            }
            if (!sensor.serialFromTable) {
                // Stands in for a missing serial, with the number padded to four digits: sensor 12
                // becomes "SN0012".
                sensor.serial = QStringLiteral("SN%1").arg(n, 4, 10, QChar(u'0'));
            }
            sensor.r0 = toArray(ch.chpos.r0);
            sensor.ex = toArray(ch.chpos.ex);
            sensor.ey = toArray(ch.chpos.ey);
            sensor.ez = toArray(ch.chpos.ez);
            m_sensors.emplace(n, std::move(sensor));
        }
        // The label here is the one from the channel name and stays empty for the short form, even
        // if the sensor's own label was filled from the table.
        m_magChannels.emplace(uint32_t(i), FiffMagChannelInfo{ch.ch_name, *type, n, label});
    }
}

void FiffReader::loadStimChannels()
{
    if (!m_source) {
        return;
    }
    using Sorvane::BaseStreamType;
    // Static, so the expressions are built only once. They must match the whole name and allow no
    // leading zero: "ai1" and "di12" fit, "ai0", "ai01" and "xai1" do not.
    static const std::array<std::pair<QRegularExpression, BaseStreamType>, 3> patterns = {{
        {QRegularExpression(QRegularExpression::anchoredPattern(QStringLiteral("ai[1-9][0-9]*"))),
         Sorvane::StreamTypeAnalogIn},
        {QRegularExpression(QRegularExpression::anchoredPattern(QStringLiteral("ao[1-9][0-9]*"))),
         Sorvane::StreamTypeAnalogOut},
        {QRegularExpression(QRegularExpression::anchoredPattern(QStringLiteral("di[1-9][0-9]*"))),
         Sorvane::StreamTypeDigitalIn},
    }};
    m_stimChannelInfo.clear();
    const FIFFLIB::FiffInfo& info = m_source->raw->info;
    for (qsizetype i = 0; i < info.chs.size(); ++i) {
        const FIFFLIB::FiffChInfo& ch = info.chs[i];
        if (ch.kind != FIFFLIB::FIFFV_STIM_CH) {
            continue;
        }
        for (const auto& [pattern, type] : patterns) {
            if (pattern.match(ch.ch_name).hasMatch()) {
                m_stimChannelInfo.emplace(uint32_t(i), FiffChannelInfo{ch.ch_name, type});
                break;
            }
        }
    }
}

// An absent or unreadable description leaves the JSON value null, which helmetType tests for, and
// loading goes on.
void FiffReader::parseDescription()
{
    if (!m_source) {
        return;
    }
    m_source->description = nullptr;
    const QString& text = m_source->raw->info.description;
    if (text.isEmpty()) {
        return;
    }
    try {
        m_source->description = nlohmann::json::parse(text.toStdString());
    } catch (const nlohmann::json::exception& error) {
        // Also a number too large for a double: the description is informative, and an odd
        // member must not make the recording's samples unreadable.
        logger.error("Failed to parse FIF description as JSON: {}", error.what());
        m_source->description = nullptr;
    }
}

// A type together with a version is preferred. Otherwise the name alone is given as the type, with
// an empty version. On false neither output has been changed.
bool FiffReader::helmetType(QString& type, QString& version) const
{
    if (!m_source || !m_source->description.is_object()) {
        return false;
    }
    const nlohmann::json& description = m_source->description;
    const auto helmet = description.find(DESCRIPTION_KEY_HELMET);
    if (helmet == description.end() || !helmet->is_object()) {
        return false;
    }
    // Gives null for a missing key and for a value that is not text, so the conversions below
    // cannot throw over a wrong type. The pointer refers into the stored description.
    const auto text = [&](const char* key) -> const nlohmann::json* {
        const auto found = helmet->find(key);
        return found != helmet->end() && found->is_string() ? &*found : nullptr;
    };
    const nlohmann::json* helmetTypeText = text(DESCRIPTION_KEY_HELMET_TYPE);
    const nlohmann::json* versionText = text(DESCRIPTION_KEY_HELMET_VERSION);
    if (helmetTypeText && versionText) {
        type = QString::fromStdString(helmetTypeText->get<std::string>());
        version = QString::fromStdString(versionText->get<std::string>());
        return true;
    }
    if (const nlohmann::json* name = text(DESCRIPTION_KEY_NAME)) {
        type = QString::fromStdString(name->get<std::string>());
        version.clear();
        return true;
    }
    return false;
}

// Uses the table alone, so the result is empty without one. The channels of a sensor repeat its
// position in several rows, of which one entry remains. An ident that is not a number is given as
// 0.
std::map<std::string, Sorvane::LocationInfo> FiffReader::getLocations() const
{
    std::map<std::string, Sorvane::LocationInfo> locations;
    for (const ChannelFilesEntry& row : m_channelEntries) {
        const QString serial = row.getField(CHANNEL_FIELD_DEVICE_SERIAL);
        const QString ident = row.getField(CHANNEL_FIELD_IDENT_NUM);
        const QString position = row.getField(CHANNEL_FIELD_POSITION);
        if (row.getField(CHANNEL_FIELD_TYPE) != QStringLiteral("MEGMAG") ||
            serial == ChannelFilesEntry::NOT_AVAILABLE || ident == ChannelFilesEntry::NOT_AVAILABLE ||
            position == ChannelFilesEntry::NOT_AVAILABLE) {
            continue;
        }
        Sorvane::LocationInfo location;
        location.num = parseInt32(ident).value_or(0);
        location.serial = utf8(serial);
        locations.emplace(utf8(position), std::move(location));  // the first row of a position wins
    }
    return locations;
}

// Both bounds are the file's own sample numbers, as first_samp and last_samp are, and not offsets
// from the start of the recording.
bool FiffReader::getData(Eigen::MatrixXd& data, Eigen::MatrixXd& times, int32_t from, int32_t to) const
{
    if (!m_source) {
        return false;
    }
    try {
        if (m_source->raw->read_raw_segment(data, times, from, to, FIFFLIB::defaultRowVectorXi, false)) {
            return true;
        }
        logger.error("[FiffReader::getData] read_raw_segment failed: samples {} to {} of {}, which holds "
                     "samples {} to {}",
                     from, to, utf8(m_fileName), m_source->raw->first_samp, m_source->raw->last_samp);
    } catch (const std::exception& error) {
        logger.error("[FiffReader::getData] read_raw_segment failed: {}", error.what());
    }
    // Reached after a refused read and after an exception alike, so the caller never finds partly
    // filled matrices.
    data.resize(0, 0);
    times.resize(0, 0);
    return false;
}

// The onsets are column indices of the given matrix. The sampling rate comes from the loaded
// recording; without one it is 0 and the spacing falls to 1 sample.
std::vector<uint32_t> FiffReader::findEventsForChannelIdx(const Eigen::MatrixXd& data, int32_t row, double lowerLevel,
                                                          double peakLimit, int32_t minSpacingMs) const
{
    if (row < 0 || row >= data.rows()) {
        return {};
    }
    const double sampleRate = m_source ? double(m_source->raw->info.sfreq) : 0.0;
    const int32_t spacing = minSamplesBetweenEvents(minSpacingMs, sampleRate);
    logger.info("minSamplesBetweenEvents {}", spacing);
    std::vector<uint32_t> onsets;
    // Accepted onsets lie at least one spacing apart, so this is the most there can be: 1000
    // columns with a spacing of 300 give 3 + 1 = 4, for 0, 300, 600 and 900.
    onsets.reserve(size_t(data.cols() / spacing) + 1);
    // A row of a column-major matrix is strided; scan a contiguous copy.
    const std::vector<double> samples(data.row(row).begin(), data.row(row).end());
    PulseScan scan(lowerLevel, peakLimit, spacing, onsets);
    scan.feed(samples.data(), int64_t(samples.size()));
    scan.finish();
    return onsets;
}

// The onsets count from the recording's first sample; first_samp must be added to use them as
// bounds for getData. Any failure gives an empty list, which looks the same as a channel without
// events.
std::vector<uint32_t> FiffReader::findEvents(const QString& name, double level, int32_t minSpacingMs) const
{
    if (!m_loaded || !m_source) {
        logger.error("[FiffReader::findEvents] no file loaded");
        return {};
    }
    logger.info("Find events for {}", utf8(name));
    const int32_t index = getIndexForChannelName(name);
    if (index < 0) {
        logger.error("[FiffReader::findEvents] channel index not valid");
        return {};
    }
    logger.info("trigger channel index: {}", index);
    const FIFFLIB::FiffRawData& raw = *m_source->raw;
    std::vector<uint32_t> onsets;
    // A read that finds the file's tag directory untrue replaces the buffer directory by a walk's,
    // once: the scan is then made again over the file as walked.
    for (bool again = true; again;) {
        again = false;
        // Has to be a copy, because a read may replace raw.rawdir and the comparison after it
        // needs the earlier state. The sample range is fetched again on each pass for the same
        // reason.
        const std::vector<FIFFLIB::FiffRawDir> buffers = raw.rawdir;
        const int64_t first = raw.first_samp;
        const int64_t last = raw.last_samp;
        logger.info("Raw data num: {} length: {}", raw.info.nchan, last - first + 1);
        // Bounded as getData bounds a read of the whole recording, so a damaged file is refused
        // rather than walked for minutes.
        if (last - first + 1 > FIFFLIB::FiffRawData::max_segment_samples(raw.info.nchan, m_source->file.size())) {
            logger.error("[FiffReader::findEvents] {} announces samples {} to {} of {} channels, more than its {} "
                         "bytes can hold; no events reported",
                         utf8(m_fileName), first, last, raw.info.nchan, m_source->file.size());
            return {};
        }

        const int32_t spacing = minSamplesBetweenEvents(minSpacingMs, double(raw.info.sfreq));
        logger.info("minSamplesBetweenEvents {}", spacing);
        // Pulses of any height: a trigger channel resting at 0 gives the onset of every rise to
        // `level` or above.
        onsets.clear();
        PulseScan scan(level, std::numeric_limits<double>::infinity(), spacing, onsets);
        // With 100 channels this is 4194304 / 800 = 5242 samples. The inner maximum avoids a
        // division by zero; the outer one keeps the step at 1 or more, without which the loop
        // would not advance.
        const int64_t chunk = std::max<int64_t>(1, kEventChunkBytes / (8 * std::max(1, raw.info.nchan)));
        Eigen::RowVectorXi channel(1);
        channel << index;
        Eigen::MatrixXd samples;
        Eigen::MatrixXd times;
        try {
            for (int64_t start = first; start <= last && !again; start += chunk) {
                // The end is inclusive, hence the -1, and the last chunk is cut at the recording's
                // end. The sums are made in 64 bits, so they cannot overflow near the top of the
                // 32-bit sample range.
                const int64_t end = std::min(last, start + chunk - 1);
                const bool read = raw.read_raw_segment(samples, times, int32_t(start), int32_t(end), channel, false);
                // Tested after successful reads too: pieces scanned under the old directory cannot
                // be combined with later ones, so a change abandons this pass.
                again = raw.rawdir != buffers;
                if (!read && !again) {
                    logger.error("[FiffReader::findEvents] reading samples {} to {} of {} failed; no events "
                                 "reported",
                                 start, end, utf8(m_fileName));
                    return {};
                }
                if (!again) {
                    scan.feed(samples.data(), samples.cols());  // one row: contiguous
                }
            }
            // Also runs when the pass was abandoned; the onset it may add is removed when the next
            // pass clears the list.
            scan.finish();
        } catch (const std::exception& error) {
            logger.error("[FiffReader::findEvents] reading {} failed: {}", utf8(m_fileName), error.what());
            return {};
        }
    }
    return onsets;
}
