// The FIFF reader on real files: files written by our FIFF layer with the channel tables,
// descriptions and names the recorder and other programs produce, files written by MNE-Python,
// damaged files, and the pulse scan of event detection, which must give the same onsets whether
// it scans a matrix in memory or reads one channel of a file in chunks.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include "common/fiff_bytes.h"
#include "common/log_capture.h"
#include "common/mne_reader_view.h"
#include "sorvane/fiff/fiff_constants.h"
#include "sorvane/fiff/fiff_info.h"
#include "sorvane/fiff/fiff_stream.h"
#include "sorvane/fiff/fiff_tag.h"
#include "sorvane/recording/channels_file.h"
#include "sorvane/recording/fif_recorder.h"
#include "sorvane/recording/fiff_reader.h"

namespace SorvaneTest {
namespace {

using namespace FIFFLIB;
using Sorvane::FiffSensorInfo;

// As an upper limit it rejects no pulse by its height, so findEventsForChannelIdx can be compared
// with findEvents, which takes a lower level only.
constexpr double kInf = std::numeric_limits<double>::infinity();

// A name given alone makes a MEG channel, as in MakeChannel({"s1_bz"}, 0); other kinds have to be
// named.
struct ChannelSpec {
    QString name;
    fiff_int_t kind = FIFFV_MEG_CH;
};

// `index` only sets the position of a MEG channel: index 1 gives r0 x = 0.01 * 2 = 0.02 and ez z =
// 1. Tests rely on these numbers to tell which channel a sensor record was built from, so a change
// here has to be followed there.
FiffChInfo MakeChannel(const ChannelSpec& spec, int index)
{
    FiffChInfo ch;
    ch.ch_name = spec.name;
    ch.kind = spec.kind;
    ch.unit = spec.kind == FIFFV_MEG_CH ? FIFF_UNIT_T : FIFF_UNIT_NONE;
    // With a factor of 1 the samples come back as they were given, which the exact matrix
    // comparisons in the tests need.
    ch.cal = 1.0f;
    if (spec.kind == FIFFV_MEG_CH) {
        ch.chpos.coil_type = 8101;
        // Distinct per channel, so a record built from the wrong channel shows.
        ch.chpos.r0 = Eigen::Vector3f(0.01f * float(index + 1), -0.02f, 0.1f);
        ch.chpos.ex = Eigen::Vector3f(0.0f, 1.0f, 0.0f);
        ch.chpos.ey = Eigen::Vector3f(0.0f, 0.0f, 1.0f);
        ch.chpos.ez = Eigen::Vector3f(1.0f, 0.0f, float(index));
    }
    return ch;
}

// Writes a raw file of the channels with `data` (channels x samples) in buffers of `bufferSize`
// samples. No buffer at all gives a file that holds no samples.
bool WriteFif(const QString& path, const std::vector<ChannelSpec>& channels, const Eigen::MatrixXd& data,
              float sampleRate = 1000.0f, const QString& description = {}, const QStringList& bads = {},
              Eigen::Index bufferSize = 1000)
{
    FiffInfo info;
    for (size_t k = 0; k < channels.size(); ++k) {
        info.chs.append(MakeChannel(channels[k], int(k)));
        info.ch_names.append(channels[k].name);
    }
    // The count has to agree with the entries appended to chs and ch_names above.
    info.nchan = fiff_int_t(channels.size());
    info.sfreq = sampleRate;
    info.description = description;
    info.bads = bads;
    info.dev_head_t = FiffCoordTrans(FIFFV_COORD_DEVICE, FIFFV_COORD_HEAD, Eigen::Matrix4f::Identity());
    QFile file(path);
    Eigen::RowVectorXd cals;
    const FiffStream::SPtr stream = FiffStream::start_writing_raw(file, info, cals);
    if (!stream) {
        return false;
    }
    bool ok = true;
    // The last buffer takes what is left: 2500 samples in buffers of 1000 are written as 1000,
    // 1000 and 500. The first failed write ends the loop.
    for (Eigen::Index first = 0; first < data.cols() && ok; first += bufferSize) {
        ok = stream->write_raw_buffer(data.middleCols(first, std::min(bufferSize, data.cols() - first)));
    }
    // finish_writing_raw comes first in the condition, so the file is also finished after a failed
    // buffer; with the operands swapped, && would skip it.
    return stream->finish_writing_raw() && ok;
}

// Distinct, float-exact values: channel k, sample s.
Eigen::MatrixXd Pattern(Eigen::Index channels, Eigen::Index samples)
{
    // Channel 0, sample 5 is 100005 and channel 1, sample 5 is -200005. The values stay distinct
    // up to 100000 samples, and a float holds them exactly while they stay below 2^24 = 16777216.
    // The largest use here, 100 channels of 20000 samples, reaches 10019999.
    Eigen::MatrixXd data(channels, samples);
    for (Eigen::Index k = 0; k < channels; ++k) {
        for (Eigen::Index s = 0; s < samples; ++s) {
            data(k, s) = double((k + 1) * 100000 + s) * (k % 2 ? -1.0 : 1.0);
        }
    }
    return data;
}

// The stim channels follow the magnetometers, so the first stim channel has the number of
// magnetometers as its index. Tests use that order when they fill rows of the data.
std::vector<ChannelSpec> Channels(std::initializer_list<const char*> mag, std::initializer_list<const char*> stim = {})
{
    std::vector<ChannelSpec> channels;
    for (const char* name : mag) channels.push_back({name, FIFFV_MEG_CH});
    for (const char* name : stim) channels.push_back({name, FIFFV_STIM_CH});
    return channels;
}

// Compares whole texts, not parts of them: a search for "minSamplesBetweenEvents 1" does not
// accept a record that ends in 100.
bool Contains(const std::vector<std::string>& texts, const std::string& text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Gives each test its own directory, log capture and empty reader. Members are destroyed in
// reverse order, so the reader is gone before the directory with its files is removed.
class FiffReaderTest : public ::testing::Test {
protected:
    // Creates the parent directories but not the file itself, so a nested name can be written at
    // once and a name that is not written stands for a missing file.
    QString Path(const QString& relative) const
    {
        const QString path = dir.filePath(relative);
        QDir().mkpath(QFileInfo(path).path());
        return path;
    }

    QTemporaryDir dir;
    LogCapture log;
    FiffReader reader;
};

// ---- names --------------------------------------------------------------------------------

TEST_F(FiffReaderTest, MagnetometerNamesOfBothFormsAreParsed)
{
    // The position of a case in this array is also its channel index in the file, which the loop
    // below uses as the key of magChannels(). The sensor numbers differ from case to case, so each
    // sensor record comes from exactly one channel.
    struct Case {
        const char* name;
        std::optional<int32_t> sensor;  // nothing: not entered
        int32_t type;
        const char* label;
    } cases[] = {
        {"s7_bz", 7, 26, ""},          {"FZ_by-s12", 12, 27, "FZ"},
        {"s0013_bx", 13, 28, ""},      {"P3_bz-s2147483647", 2147483647, 26, "P3"},
        {"S7_bz", {}, 0, ""},          {"s7_bq", {}, 0, ""},
        {"s7_bz_x", {}, 0, ""},        {"sx_bz", {}, 0, ""},
        {"FZ_by-x12", {}, 0, ""},      {"s7_", {}, 0, ""},
        {"s2147483648_bz", {}, 0, ""}, {"s_bz", {}, 0, ""},
        {"s 7_bz", {}, 0, ""},         {"FZ_by-s12-1", {}, 0, ""},
    };
    std::vector<ChannelSpec> channels;
    for (const Case& c : cases) channels.push_back({c.name, FIFFV_MEG_CH});
    channels.push_back({"s99_bz", FIFFV_MISC_CH});  // a parsable name of another kind
    ASSERT_TRUE(WriteFif(Path("names_raw.fif"), channels, Pattern(Eigen::Index(channels.size()), 10)));
    ASSERT_TRUE(reader.loadFile(Path("names_raw.fif")));

    // Counts the accepted names, so the size check after the loop also catches an entry the loop
    // does not look up, such as one for s99_bz.
    size_t entered = 0;
    for (uint32_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const auto found = reader.magChannels().find(i);
        // A name that does not parse must leave no entry under its index, and asking for its
        // sensor number gives -1 rather than a part of the number.
        if (!c.sensor) {
            EXPECT_EQ(found, reader.magChannels().end());
            EXPECT_EQ(reader.getSensorNumForChannel(c.name), -1);
            continue;
        }
        ++entered;
        ASSERT_NE(found, reader.magChannels().end());
        EXPECT_EQ(found->second.name, c.name);
        EXPECT_EQ(found->second.type, c.type);
        EXPECT_EQ(found->second.sensorNum, *c.sensor);
        EXPECT_EQ(found->second.label, c.label);
        EXPECT_EQ(reader.getSensorNumForChannel(c.name), *c.sensor);
        const FiffSensorInfo* sensor = reader.getSensorInfo(*c.sensor);
        ASSERT_NE(sensor, nullptr);
        EXPECT_EQ(sensor->label, c.label);
        EXPECT_FALSE(sensor->serialFromTable);
        // The position comes from the channel at index i, by the formula of MakeChannel; FZ_by-s12
        // at index 1 has 0.02.
        EXPECT_FLOAT_EQ(sensor->r0[0], 0.01f * float(i + 1));
        EXPECT_FLOAT_EQ(sensor->ez[2], float(i));
    }
    EXPECT_EQ(reader.magChannels().size(), entered);
    // s99_bz parses, but its kind is MISC, so it makes no sensor.
    EXPECT_EQ(reader.getSensorInfo(99), nullptr);
    // Without a table the serial is built from the sensor number, padded to four digits: 7 becomes
    // SN0007. A longer number is kept whole, as the next check shows with the largest int32_t; one
    // more, 2147483648, is among the refused names above.
    EXPECT_EQ(reader.getSensorInfo(7)->serial, "SN0007");
    EXPECT_EQ(reader.getSensorInfo(2147483647)->serial, "SN2147483647");
    EXPECT_EQ(reader.getSensorNumForChannel("S7_bz"), -1);
    // Looks up any channel by its exact name; the case counts, so the lower-case form is not
    // found.
    EXPECT_EQ(reader.getIndexForChannelName("FZ_by-s12"), 1);
    EXPECT_EQ(reader.getIndexForChannelName("fz_by-s12"), -1);
}

TEST_F(FiffReaderTest, StimChannelsAreClassifiedByName)
{
    // A type of 0 means that the name gets no entry in stimChannelInfo(). The accepted names are a
    // lower-case prefix and a number that starts with neither 0 nor 01, so ai10 is taken while ai0
    // and ai01 are not.
    const std::vector<std::pair<const char*, int32_t>> cases = {
        {"ai1", 134}, {"ai10", 134}, {"ao2", 137}, {"di3", 133}, {"ai0", 0},
        {"ai01", 0},  {"AI1", 0},    {"trig", 0},  {"di", 0},    {"di3x", 0},
    };
    // The magnetometer takes index 0, which moves case k to channel index k + 1. The lookup would
    // then fail if the reader counted stim channels by themselves.
    std::vector<ChannelSpec> channels = {{"s1_bz", FIFFV_MEG_CH}};
    for (const auto& [name, type] : cases) channels.push_back({name, FIFFV_STIM_CH});
    channels.push_back({"ai2", FIFFV_MISC_CH});  // a stim name on a channel of another kind
    ASSERT_TRUE(WriteFif(Path("stim_raw.fif"), channels, Pattern(Eigen::Index(channels.size()), 10)));
    ASSERT_TRUE(reader.loadFile(Path("stim_raw.fif")));

    QStringList stimNames;
    for (uint32_t k = 0; k < cases.size(); ++k) {
        const auto& [name, type] = cases[k];
        stimNames.append(name);
        const auto found = reader.stimChannelInfo().find(k + 1);
        if (type == 0) {
            EXPECT_EQ(found, reader.stimChannelInfo().end()) << name;
        } else {
            ASSERT_NE(found, reader.stimChannelInfo().end()) << name;
            EXPECT_EQ(found->second.name, name);
            EXPECT_EQ(found->second.type, type) << name;
        }
    }
    // The two views differ: the map holds the four names with a type (ai1, ai10, ao2, di3), while
    // the list holds all ten channels of the stim kind in file order, whatever their names. ai2 is
    // in neither, being of another kind.
    EXPECT_EQ(reader.stimChannelInfo().size(), 4u);
    EXPECT_EQ(reader.stimChannels(), stimNames);
}

// ---- the channel table ----------------------------------------------------------------------

// Three channels of sensor 7 (short names), one of sensor 12 (long name, label FZ) and a stim
// channel, with the recorder's table beside them; each case changes the table.
TEST_F(FiffReaderTest, SensorsTakeSerialsLabelsAndFieldsFromAMatchingTable)
{
    const std::vector<ChannelSpec> channels = Channels({"FZ_by-s12", "s7_bx", "s7_by", "s7_bz"}, {"ai1"});
    // Builds a row with "n/a" in its columns and then sets the ones a case may look at. Only
    // MEGMAG rows get field values, so the ADC row keeps "n/a" there.
    auto row = [](const QString& name, const QString& type, const QString& ident, const QString& serial,
                  const QString& position, const QString& bz) {
        ChannelFilesEntry entry;
        for (const QString& column : ChannelFilesEntry::channelFields) entry.setField(column, "n/a");
        entry.setField(CHANNEL_FIELD_NAME, name);
        entry.setField(CHANNEL_FIELD_TYPE, type);
        entry.setField(CHANNEL_FIELD_IDENT_NUM, ident);
        entry.setField(CHANNEL_FIELD_DEVICE_SERIAL, serial);
        entry.setField(CHANNEL_FIELD_POSITION, position);
        if (type == "MEGMAG") {
            entry.setField(CHANNEL_FIELD_BX_FIELD, "1.25");
            entry.setField(CHANNEL_FIELD_BY_FIELD, "-2.50");
            entry.setField(CHANNEL_FIELD_BZ_FIELD, bz);
        }
        return entry;
    };
    // One row for each channel, in the same order as `channels`. The cases below change rows by
    // index: row 0 belongs to sensor 12, rows 1 to 3 to sensor 7 and row 4 to the stim channel.
    const std::vector<ChannelFilesEntry> matching = {
        row("FZ_by-s12", "MEGMAG", "12", "00000C", "FZ", "3.00"),
        row("s7_bx", "MEGMAG", "7", "000007", "P3", "4.00"),
        row("s7_by", "MEGMAG", "7", "000007", "P3", "4.00"),
        row("s7_bz", "MEGMAG", "7", "000007", "P3", "4.00"),
        row("ai1", "ADC", "1", "n/a", "n/a", "n/a"),
    };
    // What a sensor should hold after loading. The serial, the label and the fields are checked
    // apart because a case can lose one of them and keep the others: a wrong ident number drops
    // the serial of the table but not its position or fields.
    struct Expected {
        QString serial;
        bool fromTable;
        QString label;
        bool hasFields;
    };
    // The warnings are compared as a whole list, so a case with an empty list also proves that its
    // table is accepted, or left out, without a warning.
    struct Case {
        const char* what;
        std::function<void(std::vector<ChannelFilesEntry>&)> change;  // null: no table
        Expected sensor12, sensor7;
        std::vector<std::string> warnings;
    } cases[] = {
        {"matching table", [](auto&) {}, {"00000C", true, "FZ", true}, {"000007", true, "P3", true}, {}},
        {"no table", nullptr, {"SN0012", false, "FZ", false}, {"SN0007", false, "", false}, {}},
        {"a row fewer",
         [](auto& rows) { rows.pop_back(); },
         {"SN0012", false, "FZ", false},
         {"SN0007", false, "", false},
         {}},
        {"another sensor's ident number",
         [](auto& rows) { rows[1].setField(CHANNEL_FIELD_IDENT_NUM, "8"); },
         {"00000C", true, "FZ", true},
         {"SN0007", false, "P3", true},
         {"ident_num mismatch for channel s7_bx: expected sensorNum 7, got 8"}},
        {"ident number n/a",
         [](auto& rows) { rows[0].setField(CHANNEL_FIELD_IDENT_NUM, "n/a"); },
         {"SN0012", false, "FZ", true},
         {"000007", true, "P3", true},
         {"ident_num mismatch for channel FZ_by-s12: expected sensorNum 12, got n/a"}},
        {"a later channel of the sensor mismatches",
         [](auto& rows) {
             // Rows 2 and 3 are s7_by and s7_bz. Sensor 7 has already been made from row 1, its
             // first channel, so neither the wrong number nor the other position has an effect,
             // and no warning is logged.
             rows[2].setField(CHANNEL_FIELD_IDENT_NUM, "9");
             rows[3].setField(CHANNEL_FIELD_POSITION, "Q1");
         },
         {"00000C", true, "FZ", true},
         {"000007", true, "P3", true},
         {}},
        {"serial n/a",
         [](auto& rows) { rows[1].setField(CHANNEL_FIELD_DEVICE_SERIAL, "n/a"); },
         {"00000C", true, "FZ", true},
         {"n/a", true, "P3", true},
         {}},
        {"position n/a",
         [](auto& rows) {
             // Sensor 12 still has the label FZ from its channel name. The short names of sensor 7
             // carry no label, so without a position in the table its label is empty.
             rows[0].setField(CHANNEL_FIELD_POSITION, "n/a");
             rows[1].setField(CHANNEL_FIELD_POSITION, "n/a");
         },
         {"00000C", true, "FZ", true},
         {"000007", true, "", true},
         {}},
        {"position differs from the name",
         [](auto& rows) { rows[0].setField(CHANNEL_FIELD_POSITION, "CZ"); },
         {"00000C", true, "FZ", true},
         {"000007", true, "P3", true},
         {"Position mismatch for channel FZ_by-s12: parsed 'FZ', channels.tsv 'CZ'"}},
        {"a field n/a",
         [](auto& rows) { rows[1].setField(CHANNEL_FIELD_BZ_FIELD, "n/a"); },
         {"00000C", true, "FZ", true},
         {"000007", true, "P3", false},
         {}},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A directory for each case keeps the table of one case from being found by the next; the
        // "no table" case depends on that.
        const QString stem = Path(QString("case%1/rec").arg(index++));
        ASSERT_TRUE(WriteFif(stem + "_raw.fif", channels, Pattern(5, 10)));
        if (c.change) {
            // A copy, so that the change of one case does not reach the following ones.
            std::vector<ChannelFilesEntry> rows = matching;
            c.change(rows);
            ASSERT_TRUE(ChannelsFile::Write(stem + "_channels.tsv", rows));
        }
        // Cleared after the files are written, so that only the records of loadFile are compared.
        log.Clear();
        ASSERT_TRUE(reader.loadFile(stem + "_raw.fif"));
        EXPECT_EQ(log.Texts(spdlog::level::warn), c.warnings);
        const auto check = [&](int32_t number, const Expected& expected) {
            const FiffSensorInfo* sensor = reader.getSensorInfo(number);
            ASSERT_NE(sensor, nullptr) << number;
            EXPECT_EQ(sensor->serial, expected.serial) << number;
            EXPECT_EQ(sensor->serialFromTable, expected.fromTable) << number;
            EXPECT_EQ(sensor->label, expected.label) << number;
            EXPECT_EQ(sensor->hasFields, expected.hasFields) << number;
        };
        check(12, c.sensor12);
        check(7, c.sensor7);
        // Sensor 7 is built from its first channel in FIFF order, s7_bx at index 1.
        EXPECT_FLOAT_EQ(reader.getSensorInfo(7)->r0[0], 0.02f);
        // The table adds details to sensors but neither adds nor removes magnetometer channels,
        // whether it is used or not.
        EXPECT_EQ(reader.magChannels().size(), 4u);
    }
    // The reader still holds the last case, whose bz field is "n/a", so the first case is loaded
    // again; its files stay in the directory until the test ends.
    ASSERT_TRUE(reader.loadFile(dir.filePath("case0/rec_raw.fif")));
    const FiffSensorInfo* sensor = reader.getSensorInfo(7);
    // In the order bx, by, bz of row 1. The 4.0 is the bz value of sensor 7; sensor 12 has 3.00,
    // so a mix-up of the two would show.
    EXPECT_EQ((std::array<float, 3>{sensor->fields}), (std::array<float, 3>{1.25f, -2.5f, 4.0f}));
}

TEST_F(FiffReaderTest, LocationsListEveryLocatedMagnetometerRowOfTheTable)
{
    // Six rows, of which two give a location. s1_bz and s3_bz are kept; the others repeat a
    // position, lack a serial or a position, or are not magnetometers.
    const std::vector<std::pair<const char*, std::array<const char*, 4>>> rows = {
        // name: type, ident_num, device_serial, position
        {"s1_bz", {"MEGMAG", "1", "00000A", "FZ"}},
        {"s2_bz", {"MEGMAG", "2", "00000B", "FZ"}},    // FZ again: the first row wins
        {"s3_bz", {"MEGMAG", "abc", "00000C", "CZ"}},  // an ident number that does not convert
        {"s4_bz", {"MEGMAG", "4", "n/a", "PZ"}},       // no serial
        {"s5_bz", {"MEGMAG", "5", "00000E", "n/a"}},   // no position
        {"ai1", {"ADC", "1", "00000F", "OZ"}},         // not a magnetometer
    };
    std::vector<ChannelFilesEntry> table;
    for (const auto& [name, values] : rows) {
        ChannelFilesEntry entry;
        entry.setField(CHANNEL_FIELD_NAME, name);
        entry.setField(CHANNEL_FIELD_TYPE, values[0]);
        entry.setField(CHANNEL_FIELD_IDENT_NUM, values[1]);
        entry.setField(CHANNEL_FIELD_DEVICE_SERIAL, values[2]);
        entry.setField(CHANNEL_FIELD_POSITION, values[3]);
        table.push_back(entry);
    }
    // One channel fewer than rows: locations do not depend on pairing rows with channels.
    ASSERT_TRUE(WriteFif(Path("loc_raw.fif"), Channels({"s1_bz", "s2_bz", "s3_bz", "s4_bz"}, {"ai1"}), Pattern(5, 4)));
    ASSERT_TRUE(ChannelsFile::Write(Path("loc_channels.tsv"), table));
    ASSERT_TRUE(reader.loadFile(Path("loc_raw.fif")));
    // CZ keeps its serial and gets the number 0, because "abc" does not convert. For FZ the number
    // and the serial both come from the first row, not from the later s2_bz.
    const std::map<std::string, Sorvane::LocationInfo> expected = {{"FZ", {1, "00000A"}}, {"CZ", {0, "00000C"}}};
    EXPECT_EQ(reader.getLocations(), expected);
}

TEST_F(FiffReaderTest, TheTableIsLookedForBesideTheFileByTheFileName)
{
    const std::vector<ChannelSpec> channels = Channels({"s3_bz"});
    // Only the number and the serial are set. The number has to be 3, that of s3_bz, or the serial
    // would be refused even where the table is found.
    ChannelFilesEntry entry;
    entry.setField(CHANNEL_FIELD_IDENT_NUM, "3");
    entry.setField(CHANNEL_FIELD_DEVICE_SERIAL, "00ABCD");
    // The table name is the file name up to its last "_" with "_channels.tsv" behind it:
    // x_y_raw.fif gives x_y_channels.tsv. Where `used` is false, a table is put at the name a
    // wrong rule would try; cutting the whole path my_dir/rec.fif at its last "_", for example,
    // would lead to my_channels.tsv.
    const struct {
        const char* file;
        const char* table;
        bool used;
    } cases[] = {
        {"plain/rec_raw.fif", "plain/rec_channels.tsv", true},
        {"plain/rec.fif", "plain/rec_channels.tsv", false},  // no "_" in the file name
        {"my_dir/rec.fif", "my_channels.tsv", false},        // a "_" of a directory
        {"my_dir/rec_raw.fif", "my_channels.tsv", false},
        {"a_b/c_d/x_y_raw.fif", "a_b/c_d/x_y_channels.tsv", true},
        {"sub-01/meg/sub-01_task-rest_meg.fif", "sub-01/meg/sub-01_task-rest_channels.tsv", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Two cases share the table name plain/rec_channels.tsv; a new directory for each case
        // keeps files from an earlier one out of the result.
        QTemporaryDir caseDir;
        const QString file = caseDir.filePath(c.file);
        QDir().mkpath(QFileInfo(file).path());
        // The table may lie in another directory than the recording, so both have to exist before
        // writing.
        QDir().mkpath(QFileInfo(caseDir.filePath(c.table)).path());
        ASSERT_TRUE(WriteFif(file, channels, Pattern(1, 5)));
        ASSERT_TRUE(ChannelsFile::Write(caseDir.filePath(c.table), {entry}));
        ASSERT_TRUE(reader.loadFile(file));
        // The serial tells which way was taken: 00ABCD can only come from the table, SN0003 is
        // built from the sensor number.
        EXPECT_EQ(reader.getSensorInfo(3)->serial, c.used ? "00ABCD" : "SN0003");
    }
}

// ---- description ------------------------------------------------------------------------------

TEST_F(FiffReaderTest, HelmetTypeComesFromTheDescription)
{
    // The type and version are used when both are strings. With the version given as the number 2
    // the helmet's name stands in for the type and the version is empty; a name that is not a
    // string names no helmet. Valid JSON of another shape, or no description at all, is not an
    // error, while text that is not JSON, or has something behind it, logs one.
    const struct {
        const char* description;
        bool named;
        const char* type;
        const char* version;
        const char* error;  // an error record beginning with this, or null
    } cases[] = {
        {R"({"helmet":{"helmet_type":"tarn","helmet_version":"2","name":"Tarn4.R"}})", true, "tarn", "2", nullptr},
        {R"({"helmet":{"helmet_type":"tarn","helmet_version":2,"name":"Tarn4.R"}})", true, "Tarn4.R", "", nullptr},
        {R"({"helmet":{"name":"Tarn4.R"}})", true, "Tarn4.R", "", nullptr},
        {R"({"helmet":{"name":7}})", false, "", "", nullptr},
        {R"({"helmet":"Tarn4.R"})", false, "", "", nullptr},
        {R"({"core":{"version":"1.0.111"}})", false, "", "", nullptr},
        {R"(["helmet"])", false, "", "", nullptr},
        {"", false, "", "", nullptr},
        {"helmet: Tarn4.R", false, "", "", "Failed to parse FIF description as JSON: "},
        {R"({"helmet":{"name":"Tarn4.R"}} x)", false, "", "", "Failed to parse FIF description as JSON: "},
        // A number beyond double range: the description is dropped, the recording still loads.
        {R"({"helmet":{"name":"Tarn4.R"},"gain":1e999})", false, "", "", "Failed to parse FIF description as JSON: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        ASSERT_TRUE(WriteFif(Path("desc_raw.fif"), Channels({"s1_bz"}), Pattern(1, 5), 1000.0f, c.description));
        log.Clear();
        ASSERT_TRUE(reader.loadFile(Path("desc_raw.fif")));
        // Values that loadFile or helmetType could not produce, so the checks below show that both
        // arguments are left alone when the result is false.
        QString type = "untouched";
        QString version = "untouched";
        EXPECT_EQ(reader.helmetType(type, version), c.named);
        EXPECT_EQ(type, c.named ? c.type : "untouched");
        EXPECT_EQ(version, c.named ? c.version : "untouched");
        const std::vector<std::string> errors = log.Texts(spdlog::level::err);
        // Only the beginning is compared, because the rest of the record is the JSON parser's own
        // text: rfind with position 0 can match at the start of the string only.
        if (c.error) {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].rfind(c.error, 0), 0u) << errors[0];
        } else {
            EXPECT_TRUE(errors.empty());
        }
    }
}

// ---- data and failures ------------------------------------------------------------------------

TEST_F(FiffReaderTest, DataOfAnyRangeIsReadAndAFailedReadIsReported)
{
    // Stored in buffers of 1000, 1000 and 500 samples, so the ranges below can cross a buffer
    // boundary and run past a short last buffer.
    const Eigen::MatrixXd data = Pattern(3, 2500);
    ASSERT_TRUE(WriteFif(Path("data_raw.fif"), Channels({"s1_bz", "s2_bz"}, {"di1"}), data, 1000.0f, {}, {"s2_bz"}));
    Eigen::MatrixXd read;
    Eigen::MatrixXd times;
    EXPECT_FALSE(reader.getData(read, times, -1, -1)) << "nothing loaded";
    ASSERT_TRUE(reader.loadFile(Path("data_raw.fif")));
    EXPECT_EQ(reader.channelNames(), QStringList({"s1_bz", "s2_bz", "di1"}));
    EXPECT_EQ(reader.badChannels(), QStringList({"s2_bz"}));

    // -1 for both ends asks for the whole recording.
    ASSERT_TRUE(reader.getData(read, times, -1, -1));
    EXPECT_EQ(read, data);
    ASSERT_TRUE(reader.getData(read, times, 999, 1500));  // across a buffer boundary
    // Both ends of a range are included: 999 to 1500 is 1500 - 999 + 1 = 502 samples, the first of
    // them from the first buffer and the rest from the second.
    EXPECT_EQ(read, data.middleCols(999, 502));
    ASSERT_EQ(times.cols(), 502);
    // Sample 999 at 1000 Hz is at 0.999 s; times count from the start of the recording, not of the
    // range.
    EXPECT_DOUBLE_EQ(times(0, 0), 0.999);

    log.Clear();
    // The last sample is 2499. The range is refused as a whole, not shortened to fit, and the
    // matrix that still held the previous read comes back empty.
    EXPECT_FALSE(reader.getData(read, times, 2000, 2500));  // one sample past the end
    EXPECT_EQ(read.size(), 0);
    ASSERT_FALSE(log.Texts(spdlog::level::err).empty());
    // The reader's own record is the last one, so back() is checked and records before it are
    // allowed.
    EXPECT_EQ(log.Texts(spdlog::level::err).back().rfind("[FiffReader::getData] read_raw_segment failed: ", 0), 0u);

    // The file loses its end after loading: the read fails instead of reporting success, and so
    // does event detection.
    ASSERT_TRUE(QFile::resize(Path("data_raw.fif"), QFileInfo(Path("data_raw.fif")).size() - 5000));
    // The reader still goes by the 2500 samples it found when loading, so the loss only shows once
    // the samples are read.
    log.Clear();
    EXPECT_FALSE(reader.getData(read, times, -1, -1));
    EXPECT_TRUE(reader.findEvents("di1", 1.0, 0).empty());
    // One error at least from getData and one from findEvents: an empty list of events alone could
    // not be told from a channel without pulses.
    EXPECT_GE(log.Texts(spdlog::level::err).size(), 2u);
    EXPECT_TRUE(reader.getData(read, times, 0, 999)) << "the first buffer is still whole";

    reader.clear();
    EXPECT_FALSE(reader.getData(read, times, 0, 10));
    EXPECT_TRUE(reader.channelNames().isEmpty());
}

TEST_F(FiffReaderTest, FilesThatCannotBeReadLeaveTheReaderEmpty)
{
    ASSERT_TRUE(WriteFif(Path("good_raw.fif"), Channels({"s1_bz"}, {"di1"}), Pattern(2, 3000)));
    // The bytes of a sound file, from which the damaged ones are cut.
    const QByteArray good = [&] {
        QFile file(Path("good_raw.fif"));
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }();
    // Returns the full path, so the file can be written inside the initializer of the case table
    // below.
    const auto writeBytes = [&](const QString& name, const QByteArray& bytes) {
        QFile file(Path(name));
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(bytes);
        return Path(name);
    };
    const QString empty = Path("empty_raw.fif");
    // Two channels and no columns: WriteFif writes no buffer but still finishes the file, unlike
    // the killed one below.
    ASSERT_TRUE(WriteFif(empty, Channels({"s1_bz"}, {"di1"}), Eigen::MatrixXd(2, 0)));
    // What a program killed before its first buffer leaves: the head the writer wrote at the
    // start, never finished.
    const QString killed = Path("killed_raw.fif");
    {
        FiffInfo info;
        info.chs = {MakeChannel({"s1_bz"}, 0)};
        info.ch_names = {"s1_bz"};
        info.nchan = 1;
        info.sfreq = 1000.0f;
        QFile file(killed);
        Eigen::RowVectorXd cals;
        // The returned stream is a temporary that ends with this statement, without
        // finish_writing_raw being called. The block then closes the QFile, so the head is on disk
        // before the reader opens it.
        ASSERT_TRUE(FiffStream::start_writing_raw(file, info, cals));
    }
    const char* noSamples = "it holds no samples: the recording ended before its first data buffer was written";

    const struct {
        const char* what;
        QString path;
        const char* error;
    } cases[] = {
        {"missing", Path("missing_raw.fif"), "Error during fiff setup raw read: it cannot be opened"},
        {"not FIFF", writeBytes("text_raw.fif", "name\ttype\n"),
         "Error during fiff setup raw read: it does not start with a file id tag"},
        {"cut inside the header", writeBytes("head_raw.fif", good.left(200)), "Error during fiff setup raw read: "},
        {"no samples", empty, noSamples},
        {"killed before its first buffer", killed, noSamples},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A good file is loaded first, so that data left over from it would show after the failed
        // load.
        ASSERT_TRUE(reader.loadFile(Path("good_raw.fif")));
        log.Clear();
        EXPECT_FALSE(reader.loadFile(c.path));
        const std::vector<std::string> errors = log.Texts(spdlog::level::err);
        // ASSERT, because back() on an empty vector is undefined.
        ASSERT_FALSE(errors.empty());
        const std::string expected = "Failed to load FIF file " + c.path.toStdString() + ": ";
        // The last record names the file first and gives the reason after it. The reason is
        // searched for anywhere in the text, since the case cut inside the header lists only the
        // start of its message.
        EXPECT_EQ(errors.back().rfind(expected, 0), 0u) << errors.back();
        EXPECT_NE(errors.back().find(c.error), std::string::npos) << errors.back();
        // Also for a program that has no logger.
        EXPECT_EQ(reader.errorString().toStdString(), errors.back());
        // Nothing of the good file is left.
        Eigen::MatrixXd data;
        Eigen::MatrixXd times;
        QString type;
        QString version;
        EXPECT_TRUE(reader.channelNames().isEmpty());
        EXPECT_TRUE(reader.badChannels().isEmpty());
        EXPECT_TRUE(reader.stimChannels().isEmpty());
        EXPECT_TRUE(reader.magChannels().empty());
        EXPECT_EQ(reader.getSensorInfo(1), nullptr);
        EXPECT_EQ(reader.getIndexForChannelName("s1_bz"), -1);
        EXPECT_FALSE(reader.getData(data, times, -1, -1));
        EXPECT_FALSE(reader.helmetType(type, version));
        EXPECT_TRUE(reader.getLocations().empty());
        EXPECT_TRUE(reader.findEvents("di1", 1.0, 0).empty());
    }

    // Cut inside the data: read up to the last whole buffer.
    ASSERT_TRUE(reader.loadFile(writeBytes("cut_raw.fif", good.left(good.size() - 3000))));
    // A successful load also clears the error of the failed loads before it.
    EXPECT_TRUE(reader.errorString().isEmpty());
    Eigen::MatrixXd data;
    Eigen::MatrixXd times;
    ASSERT_TRUE(reader.getData(data, times, -1, -1));
    // Of the three buffers of 1000 samples the cut damages the last, so the first two remain and
    // give 2000 samples. Unlike the cut made after loading in the test before, this one is seen by
    // loadFile, and a full read succeeds.
    EXPECT_EQ(data, Pattern(2, 2000));
}

// ---- events -----------------------------------------------------------------------------------

TEST_F(FiffReaderTest, PulsesAreAcceptedByPeakAndSpacing)
{
    const double nan = std::nan("");
    // Makes a row of zeros with pulses given as {start, width, value}, for cases too long to write
    // out.
    auto pulses = [](size_t length, std::vector<std::tuple<size_t, size_t, double>> spans) {
        std::vector<double> row(length, 0.0);
        for (const auto& [start, width, value] : spans)
            for (size_t k = start; k < start + width; ++k) row[k] = value;
        return row;
    };
    // In the worked example the pulse at 2 and 3 peaks at 3 and is accepted, the one at 5 and 6
    // peaks at 12, over the limit of 10, and is dropped whole, and the one at 8 runs to the end of
    // the row and still counts: {2, 8}. A pulse is the run of samples at or above `lower`, its
    // onset the first of them.
    const struct Case {
        const char* what;
        float sampleRate;  // 0: no file loaded
        int32_t ms;
        std::vector<double> row;
        double lower, limit;
        // The expected distance in samples, ms * rate / 1000 but at least 1: 100 ms at 1200 Hz is
        // 120, 1 ms at 500 Hz is 0.5 and becomes 1. A distance equal to it is enough: in the 1200
        // Hz case 120 is accepted, 239 is only 119 later and dropped, and 241 is accepted.
        int32_t spacing;
        std::vector<uint32_t> onsets;
    } cases[] = {
        {"the worked example", 1000, 0, {0, 0, 2, 3, 0, 5, 12, 0, 1}, 1.0, 10.0, 1, {2, 8}},
        {"spacing from the last accepted onset",
         1000,
         100,
         pulses(200, {{10, 3, 1}, {60, 3, 1}, {130, 3, 1}}),
         1,
         10,
         100,
         {10, 130}},
        {"a rejected high pulse does not move it",
         1000,
         100,
         pulses(300, {{0, 2, 1}, {200, 2, 11}, {205, 2, 1}}),
         1,
         10,
         100,
         {0, 205}},
        {"every sample in one pulse", 1000, 0, {3, 4, 5, 4}, 1, 10, 1, {0}},
        {"one pulse over the limit", 1000, 0, {3, 4, 11, 4}, 1, 10, 1, {}},
        {"level and limit themselves belong", 1000, 0, {0, 1, 0, 10, 0}, 1, 10, 1, {1, 3}},
        {"NaN ends a pulse and starts none", 1000, 0, {2, nan, 2, nan, nan}, 1, 10, 1, {0, 2}},
        {"no samples", 1000, 0, {}, 1, 10, 1, {}},
        {"negative spacing", 1000, -5, {1, 1, 0, 1}, 1, 10, 1, {0, 3}},
        {"1 ms at 500 Hz", 500, 1, {1, 0, 1, 0, 1}, 1, 10, 1, {0, 2, 4}},
        {"100 ms at 1200 Hz",
         1200,
         100,
         pulses(300, {{0, 1, 1}, {60, 1, 1}, {120, 1, 1}, {239, 1, 1}, {241, 1, 1}}),
         1,
         10,
         120,
         {0, 120, 241}},
        {"no file loaded", 0, 100, {1, 0, 1}, 1, 10, 1, {0, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the sample rate of the case before, which the case without a file would otherwise
        // use.
        reader.clear();
        if (c.sampleRate > 0) {
            ASSERT_TRUE(WriteFif(Path("rate_raw.fif"), Channels({"s1_bz"}), Pattern(1, 5), c.sampleRate));
            ASSERT_TRUE(reader.loadFile(Path("rate_raw.fif")));
        }
        // The row between two others, so a scan of the wrong row shows.
        Eigen::MatrixXd data = Eigen::MatrixXd::Constant(3, Eigen::Index(c.row.size()), 5.0);
        // The rows around it hold a constant 5, within the levels of the cases, and would give a
        // single pulse starting at 0.
        for (size_t k = 0; k < c.row.size(); ++k) data(1, Eigen::Index(k)) = c.row[k];
        log.Clear();
        EXPECT_EQ(reader.findEventsForChannelIdx(data, 1, c.lower, c.limit, c.ms), c.onsets);
        // Checks the distance itself, since the onsets of many cases would be the same with
        // another one.
        EXPECT_TRUE(Contains(log.Texts(), "minSamplesBetweenEvents " + std::to_string(c.spacing)));
    }
    log.Clear();
    const Eigen::MatrixXd data = Eigen::MatrixXd::Ones(2, 4);
    // Rows 0 and 1 exist, so 2 is the first index past the end. The data is all ones and would
    // give an onset if some other row were scanned instead.
    EXPECT_TRUE(reader.findEventsForChannelIdx(data, 2, 1, 10, 0).empty());
    EXPECT_TRUE(reader.findEventsForChannelIdx(data, -1, 1, 10, 0).empty());
    EXPECT_TRUE(log.Texts(spdlog::level::trace).empty());
}

// findEvents reads one channel in chunks; its onsets must equal a scan of the whole channel in
// memory, for pulses that straddle buffer and chunk boundaries.
TEST_F(FiffReaderTest, EventsFromTheFileEqualAScanOfTheWholeChannel)
{
    // 100 channels: chunks of 5242 samples, so pulses straddle chunks as well as buffers.
    constexpr int kChannels = 100;
    // Makes twenty buffers of 1000 samples and four chunks of at most 5242, so the random pulses
    // have both kinds of boundary to fall on.
    constexpr Eigen::Index kSamples = 20000;
    std::vector<ChannelSpec> channels;
    // The 99 magnetometers come first, which puts di1 at index 99, the row filled with pulses
    // below.
    for (int k = 0; k < kChannels - 1; ++k) channels.push_back({QString("s%1_bz").arg(k + 1), FIFFV_MEG_CH});
    channels.push_back({"di1", FIFFV_STIM_CH});
    Eigen::MatrixXd data = Pattern(kChannels, kSamples);
    // A fixed seed gives the same pulses on each run, so a failure can be repeated.
    std::mt19937 random(7);
    // A gap of at least one sample leaves a zero between two pulses, so they do not merge.
    std::uniform_int_distribution<int> gap(1, 300);
    std::uniform_int_distribution<int> width(1, 40);
    std::uniform_int_distribution<int> height(1, 8);
    Eigen::Index at = 0;
    data.row(kChannels - 1).setZero();
    while (at < kSamples) {
        at += gap(random);
        const int w = width(random);
        const double h = height(random);
        // Cut off at the end of the row: the last pulse may run past it, and after a large gap
        // `at` may already lie beyond it, in which case nothing is written.
        for (Eigen::Index k = at; k < std::min(kSamples, at + w); ++k) data(kChannels - 1, k) = h;
        at += w;
    }
    ASSERT_TRUE(WriteFif(Path("events_raw.fif"), channels, data));
    ASSERT_TRUE(reader.loadFile(Path("events_raw.fif")));
    Eigen::MatrixXd whole;
    Eigen::MatrixXd times;
    ASSERT_TRUE(reader.getData(whole, times, -1, -1));
    // Heights run from 1 to 8, so level 1 takes all the pulses, level 4 a part of them and level 9
    // none. The spacing of 1000 ms, 1000 samples, makes the last accepted onset carry over from
    // one chunk to the next.
    for (const double level : {1.0, 4.0, 9.0}) {
        for (const int32_t ms : {0, 50, 1000}) {
            SCOPED_TRACE(testing::Message() << "level " << level << ", " << ms << " ms");
            const std::vector<uint32_t> expected =
                reader.findEventsForChannelIdx(whole, kChannels - 1, level, kInf, ms);
            EXPECT_EQ(reader.findEvents("di1", level, ms), expected);
            // Keeps the comparison from passing on two lists that are empty or nearly so. With
            // gaps and widths averaging about 171 samples together, some 117 pulses are expected
            // in 20000 samples.
            if (level == 1.0 && ms == 0) {
                EXPECT_GT(expected.size(), 100u);
            }
        }
    }
    log.Clear();
    EXPECT_TRUE(reader.findEvents("DI1", 1.0, 0).empty());
    // The whole log is compared: an unknown name is reported after the search is announced, while
    // without a file, as checked below, the search stops before that record.
    EXPECT_EQ(log.Texts(),
              (std::vector<std::string>{"Find events for DI1", "[FiffReader::findEvents] channel index not valid"}));
    reader.clear();
    log.Clear();
    EXPECT_TRUE(reader.findEvents("di1", 1.0, 0).empty());
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"[FiffReader::findEvents] no file loaded"});
}

// A damaged skip tag announces two billion samples the file does not store. getData refuses to
// read them all; the event search is bounded the same way instead of walking them for minutes.
TEST_F(FiffReaderTest, EventsOfAFileThatAnnouncesBillionsOfSamplesAreRefused)
{
    const QString path = Path("skip_raw.fif");
    Eigen::MatrixXd data = Pattern(2, 3);  // buffers of 2 and 1 samples: a skip counts buffers of the next one's size
    // The pulse is sample 1, in the first buffer and so before the skip. An event search that gave
    // back what it had found up to the skip would return it, and the check for an empty list would
    // fail.
    data.row(1) << 0.0, 5.0, 0.0;
    ASSERT_TRUE(WriteFif(path, Channels({"s1_bz"}, {"di1"}), data, 1000.0f, {}, {}, 2));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QByteArray bytes = file.readAll();
    file.close();
    QByteArray skip;
    // The buffer behind the skip has one sample, so the tag stands for 2147483647 - 10 =
    // 2147483637 samples. With the 3 stored ones the total of 2147483640 still fits an int32_t.
    FiffTag::appendIntTag(skip, FIFF_DATA_SKIP, std::numeric_limits<int32_t>::max() - 10);
    ASSERT_TRUE(SorvaneTest::InsertBeforeLastDataBuffer(bytes, skip));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
    file.close();

    // Loading succeeds: the announced length is only refused when the samples are asked for.
    ASSERT_TRUE(reader.loadFile(path));
    Eigen::MatrixXd whole;
    Eigen::MatrixXd times;
    EXPECT_FALSE(reader.getData(whole, times, -1, -1));
    // The refusal by getData is cleared away, so the count below is that of findEvents alone.
    log.Clear();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(reader.findEvents("di1", 1.0, 0).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // minutes unbounded
    EXPECT_EQ(log.Count("more than its"), 1u) << log.Text();
    // The stored samples before the skip are still read.
    ASSERT_TRUE(reader.getData(whole, times, 0, 1));
    // Row 1 is di1, and sample 1 is its pulse.
    EXPECT_EQ(whole(1, 1), 5.0);
}

// The file's tag directory lists a data buffer where the file holds another tag (here the
// buffer's header changed after the file was finished): samples and events are those of the file
// read by walking its tags, although the directory announced more samples.
TEST_F(FiffReaderTest, AFileWhoseDirectoryListsABufferThatIsNotThereReadsAsWalked)
{
    Eigen::MatrixXd data = Pattern(2, 1000);
    data.row(1).setZero();
    // One-sample pulses at 10, 47, 84 and so on, so the buffer of 100 samples that is taken out
    // below holds some of them and others follow it.
    for (Eigen::Index at = 10; at < 1000; at += 37) data(1, at) = 2.0;
    const QString path = Path("lying_raw.fif");
    ASSERT_TRUE(WriteFif(path, Channels({"s1_bz"}, {"di1"}), data, 1000.0f, {}, {}, 100));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QByteArray bytes = file.readAll();
    file.close();
    const std::vector<qsizetype> buffers = SorvaneTest::DataBufferOffsets(bytes);
    ASSERT_EQ(buffers.size(), 10u);
    // Overwrites the kind at the start of the fourth buffer's header and leaves the rest of the
    // tag as it is, so a walk can still step over it. The directory at the end of the file goes on
    // listing a data buffer there.
    FiffTag::putInt(bytes.data() + buffers[3], FIFF_NOP);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
    file.close();
    const QString walkedPath = Path("walked_raw.fif");
    // The same bytes without a directory: the pointer's value lies behind its tag header, and -1
    // says that there is none. The reader then has to walk the tags, which gives the result to
    // compare with.
    FiffTag::putInt(bytes.data() + FIFFC_DIR_POINTER_POS + FIFFC_TAG_HEADER_SIZE, -1);
    QFile walkedFile(walkedPath);
    ASSERT_TRUE(walkedFile.open(QIODevice::WriteOnly));
    ASSERT_EQ(walkedFile.write(bytes), bytes.size());
    walkedFile.close();

    Eigen::MatrixXd walked;
    Eigen::MatrixXd times;
    ASSERT_TRUE(reader.loadFile(walkedPath));
    ASSERT_TRUE(reader.getData(walked, times, -1, -1));
    // Ten buffers less the changed one. The samples behind it move up by 100, so the pulse written
    // at 417 is found at 317; events from the directory's count would differ.
    ASSERT_EQ(walked.cols(), 900);
    const std::vector<uint32_t> walkedEvents = reader.findEvents("di1", 1.0, 0);
    ASSERT_FALSE(walkedEvents.empty());

    ASSERT_TRUE(reader.loadFile(path));
    EXPECT_EQ(reader.findEvents("di1", 1.0, 0), walkedEvents);
    // Loaded again so that getData also meets the mismatch by itself, not after findEvents has
    // already dealt with it.
    ASSERT_TRUE(reader.loadFile(path));
    Eigen::MatrixXd listed;
    ASSERT_TRUE(reader.getData(listed, times, -1, -1));
    EXPECT_EQ(listed, walked);
    // One record for each of the two loads of the file with the wrong directory; the walked copy
    // adds none.
    EXPECT_EQ(log.Count("does not match the file"), 2u) << log.Text();
}

// ---- MNE-Python's files -----------------------------------------------------------------------

TEST_F(FiffReaderTest, FilesWrittenByMnePythonAreReadAsMneReadsThem)
{
    const QString path = Path("mne_raw.fif");
    // Has MNE-Python write the file and report how it reads it: names, bad channels, samples,
    // first sample number and the onsets on di3. These are the expected values below.
    const nlohmann::json mne = MneReaderView({"write", path, "di3"});
    // Stops the test here if there is no such report, before its fields are looked up.
    ASSERT_TRUE(mne.is_object());
    ASSERT_TRUE(reader.loadFile(path));

    QStringList names;
    for (const auto& name : mne["ch_names"]) names.append(QString::fromStdString(name.get<std::string>()));
    EXPECT_EQ(reader.channelNames(), names);
    QStringList bads;
    for (const auto& name : mne["bads"]) bads.append(QString::fromStdString(name.get<std::string>()));
    EXPECT_EQ(reader.badChannels(), bads);
    // All channels of the stim kind in file order, also those such as trig whose names have no
    // type; only four have an entry in stimChannelInfo().
    EXPECT_EQ(reader.stimChannels(), QStringList({"ai1", "ai10", "ao2", "di3", "ai0", "ai01", "AI1", "trig"}));
    EXPECT_EQ(reader.stimChannelInfo().size(), 4u);
    EXPECT_EQ(reader.getSensorNumForChannel("FZ_by-s12"), 12);
    EXPECT_EQ(reader.getSensorNumForChannel("s007_bx"), 7);
    EXPECT_EQ(reader.getSensorNumForChannel("LeftTemporal_bx-s124"), 124);
    EXPECT_EQ(reader.getSensorInfo(124)->label, "LeftTemporal");
    EXPECT_EQ(reader.magChannels().size(), 4u);
    QString type;
    QString version;
    ASSERT_TRUE(reader.helmetType(type, version));
    EXPECT_EQ(type, "tarn");
    EXPECT_EQ(version, "2");

    // Samples, whatever MNE numbers the first one.
    Eigen::MatrixXd data;
    Eigen::MatrixXd times;
    ASSERT_TRUE(reader.getData(data, times, -1, -1));
    ASSERT_EQ(data.rows(), Eigen::Index(mne["data"].size()));
    ASSERT_EQ(data.cols(), mne["n_times"].get<Eigen::Index>());
    for (Eigen::Index k = 0; k < data.rows(); ++k) {
        for (Eigen::Index s = 0; s < data.cols(); ++s) {
            ASSERT_EQ(data(k, s), mne["data"][size_t(k)][size_t(s)].get<double>()) << k << ", " << s;
        }
    }
    // A range given by numbers counts as the file does, from first_samp, so first + 10 to first +
    // 19 are the ten samples from the eleventh on.
    const int32_t first = mne["first_samp"];
    ASSERT_TRUE(reader.getData(data, times, first + 10, first + 19));
    EXPECT_EQ(data.cols(), 10);

    // Events counted from the first sample, as mne.find_events finds them.
    EXPECT_EQ(reader.findEvents("di3", 1.0, 0), mne["onsets"].get<std::vector<uint32_t>>());
}

}  // namespace
}  // namespace SorvaneTest
