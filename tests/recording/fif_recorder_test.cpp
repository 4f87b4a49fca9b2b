/*
 * Exercises FifRecorder from parameters and set-up to the finished FIFF file. The recorder tests
 * fill the inputs inherited by the fixture (channels, positions, HPI results, params and the
 * like), call Make() and then inspect the measurement info or run a recording: StartRecording,
 * blocks through ProcessData, StopRecording or an end by duration or destruction, and a wait for
 * the writer before the file is read. Blocks carry values from PatternValue, which depend on a
 * pattern channel and a sample number, so a value read back shows which stream and time it came
 * from. Files are read with the project's own FIFF layer and, in many tests, with MNE-Python as
 * well. Log lines gathered by the capture are part of what is checked, so their wording and how
 * often they appear matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include <Eigen/LU>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include "recorder_test_support.h"
#include "sorvane/base/sorvane_version.h"
#include "sorvane/fiff/fiff_tag.h"
#include "sorvane/link/data_parser.h"
#include "sorvane/recording/fif_recorder.h"
#include "sorvane/recording/fiff_reader.h"
#include "temp_dir.h"

using namespace Sorvane;
using namespace SorvaneTest;

namespace {

// Stream ids of the tests: chassis 0.
const uint32_t S2_BZ = MakeStreamId(0, 26, 1);   // sensor 2
// The last argument counts from 0, so sensor 10 has index 9. Its three axes share that index and
// differ in the stream type: 26 for bz, 27 for by and 28 for bx.
const uint32_t S10_BZ = MakeStreamId(0, 26, 9);  // sensor 10
const uint32_t S10_BY = MakeStreamId(0, 27, 9);
const uint32_t S10_BX = MakeStreamId(0, 28, 9);
const uint32_t AI1 = MakeStreamId(0, 134, 8);  // analog input card in slot 3
// Log lines show this id as 0x0c8900: index 12 is 0x0c, type 137 is 0x89 and the chassis is the
// last byte, 00. Two tests below search for that text, so they depend on these numbers.
const uint32_t AO1 = MakeStreamId(0, 137, 12);
const uint32_t DI1 = MakeStreamId(0, 133, 5);
const uint32_t TRIG1 = MakeStreamId(0, 143, 0);
const uint32_t COIL1 = MakeStreamId(0, 131, 3);

// Looks up the factor that turns stored values into physical units, by stream type. A type the map
// does not hold counts as 1. The result is narrowed to float because the tests compare it exactly
// with the float `cal` of a channel.
float Cal(int type)
{
    const auto it = DataParser::m_calibrationMap.find(static_cast<uint32_t>(type));
    return it == DataParser::m_calibrationMap.end() ? 1.0f : static_cast<float>(it->second);
}

// Gives each sensor axis along another coordinate axis, so that two axes swapped by the recorder
// show up in a comparison. The three form a right-handed set: xDir x yDir = (0,1,0) x (0,0,1) =
// (1,0,0) = zDir.
SensorPositionInfo Position(const std::string& label)
{
    SensorPositionInfo position;
    position.label = label;
    position.position = {0.01, -0.02, 0.05};
    position.xDir = {0.0, 1.0, 0.0};
    position.yDir = {0.0, 0.0, 1.0};
    position.zDir = {1.0, 0.0, 0.0};
    return position;
}

// The coil position sits in values 1 to 3, which the tests expect to find again, transformed,
// among the digitizer points. No test here checks for the other five numbers.
HpiResult Coil(float x, float y, float z)
{
    HpiResult result;
    result.values = {0.5f, x, y, z, 0.9f, 0.1f, 0.2f, 0.3f};
    return result;
}

// Holds what the recorder tests share: the inherited inputs, a temporary output directory and the
// log capture. A test changes the inputs first and calls Make() afterwards, since a recorder does
// not follow later changes to params. Members are destroyed in reverse order, so the capture goes
// before the directory.
class FifRecorderTest : public ::testing::Test, protected RecorderInputs {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without a
        // directory to write to.
        ASSERT_TRUE(dir.isValid());
        capture = std::make_shared<LogCapture>();
        params.outputDir = dir.path().toStdString();
        params.fileStem = "t";
        model->chassis.resize(1);
        model->chassis[0].version = "3.2.1";
    }

    // Holds for a plain recording with the stem "t" from SetUp. Tests that change the stem, the
    // directory or the BIDS flag have to build their own path.
    QString FifPath() const { return dir.filePath("t_raw.fif"); }

    // Feeds `blocks` blocks of `perBlock` samples of `streams` from sample `first`; false as soon
    // as ProcessData says so. `pattern` gives each row's pattern channel.
    bool Feed(FifRecorder& recorder, const std::vector<uint32_t>& streams, const std::vector<size_t>& pattern,
              int64_t first, int blocks, size_t perBlock)
    {
        for (int b = 0; b < blocks; ++b) {
            // Blocks follow each other without a gap: with first = 3900 and perBlock = 550, two
            // blocks cover samples 3900 to 4449 and 4450 to 4999. The product is formed in 64
            // bits.
            if (!recorder.ProcessData(
                    MakeBlock(streams, pattern, first + b * static_cast<int64_t>(perBlock), perBlock))) {
                return false;
            }
        }
        return true;
    }

    QTemporaryDir dir;
    std::shared_ptr<LogCapture> capture;
};

// ---- Parameters -------------------------------------------------------------------------------

TEST(RecordingParamsTest, DefaultsDescribeAPlainUnlimitedRecordingHere)
{
    const RecordingParams params;
    EXPECT_EQ(params.outputDir, ".");
    EXPECT_EQ(params.fileStem, "");
    EXPECT_EQ(params.durationSeconds, 0);
    // One check covers four flags: the expression is false just when all of them are off.
    EXPECT_FALSE(params.writeChannelsFile || params.digitizeSensors || params.useHpiResults || params.bids);
    EXPECT_EQ(params.runWidth, 2);
    EXPECT_EQ(params.powerLineFrequency, 0u);
    EXPECT_EQ(params.participantAge, "n/a");
    EXPECT_EQ(params.participantSex, "n/a");
    EXPECT_EQ(params.participantHand, "n/a");
    EXPECT_TRUE(params.participantExtra.empty());
    EXPECT_TRUE(params.bidsEntities.sub.empty() && params.bidsEntities.run.empty());
    // The number itself matters, because the recorder's closing log line prints the status as a
    // number. Other tests search for "status 0", "status 1" and "status 2".
    EXPECT_EQ(static_cast<int>(RecordingCompleteStatus::WriteFailed), 4);
}

// ---- Set-up --------------------------------------------------------------------------------------

TEST_F(FifRecorderTest, SetUpSortsNamesAndClassifiesChannels)
{
    // The table is keyed by stream id and filled in no particular order, so the order expected
    // further down has to come from the recorder's own sorting.
    channels[S2_BZ] = Channel(S2_BZ, 2, 1000.0);
    channels[S10_BZ] = Channel(S10_BZ, 10, 1000.0);
    channels[S10_BY] = Channel(S10_BY, 10, 1000.0);
    channels[S10_BX] = Channel(S10_BX, 10, 1000.0);
    channels[AI1] = Channel(AI1, 1, 1000.0);
    channels[AO1] = Channel(AO1, 1, 1000.0);
    channels[DI1] = Channel(DI1, 1, 1000.0);
    channels[TRIG1] = Channel(TRIG1, 1, 1000.0, true, "Zeta");          // upper case sorts first
    channels[COIL1] = Channel(COIL1, 1, 1000.0, true, "\xef\xbc\xa1");  // U+FF21
    const uint32_t hpiIn = MakeStreamId(0, 139, 0);
    channels[hpiIn] = Channel(hpiIn, 1, 1000.0, true, "\xf0\x9f\x98\x80");  // U+1F600, before U+FF21
    // This one is marked not valid and must be left out, which is why ten channels are expected
    // from eleven entries.
    channels[MakeStreamId(0, 26, 20)] = Channel(MakeStreamId(0, 26, 20), 21, 1000.0, false);
    positions[10] = Position("A7");
    // Marking is per sensor, not per axis: this single entry puts all three channels of sensor 10
    // on the list of bad channels.
    sensors[0x0201].markedBad = true;  // sensor 10: chassis 0, card 2, socket 1
    params.digitizeSensors = true;

    auto recorder = Make();
    ASSERT_TRUE(recorder->IsReady());
    const FIFFLIB::FiffInfo& info = recorder->GetMeasInfo();

    // Names sort as UTF-16 code units, not as numbers or UTF-8 bytes. "s10_bz" comes before
    // "s2_bz" because '1' < '2'. U+1F600 begins with the surrogate 0xD83D, which is below 0xFF21,
    // although its first UTF-8 byte 0xF0 is above 0xEF.
    const QStringList expectedOrder = {"Zeta",
                                       "ai1",
                                       "ao1",
                                       "di1",
                                       "s10_bx",
                                       "s10_by",
                                       "s10_bz",
                                       "s2_bz",
                                       QString::fromUtf8("\xf0\x9f\x98\x80"),
                                       QString::fromUtf8("\xef\xbc\xa1")};
    EXPECT_EQ(info.ch_names, expectedOrder);
    EXPECT_EQ(info.nchan, 10);
    EXPECT_EQ(info.bads, QStringList({"s10_bx", "s10_by", "s10_bz"}));
    EXPECT_EQ(info.sfreq, 1000.0f);
    // Half of the 1000 Hz sampling rate, the highest frequency that such a recording can hold.
    EXPECT_EQ(info.lowpass, 500.0f);

    // One row per channel in the sorted order above. `type` is the stream type used to look up the
    // calibration, so row 0 ("Zeta") has 143 and row 9 (U+FF21) has 131.
    struct Expected {
        int kind, unit, coil, type;
    };
    const std::vector<Expected> expected = {
        {3, -1, 0, 143},    {3, 107, 0, 134},   {3, 107, 0, 137},   {3, -1, 0, 133},   {1, 112, 8101, 28},
        {1, 112, 8101, 27}, {1, 112, 8101, 26}, {1, 112, 8101, 26}, {502, -1, 0, 139}, {502, -1, 0, 131}};
    // Both lists are indexed by `i`, so this relies on the name and count checks above having
    // passed: `expected` has exactly ten rows.
    for (int i = 0; i < info.chs.size(); ++i) {
        SCOPED_TRACE(info.chs[i].ch_name.toStdString());
        EXPECT_EQ(info.chs[i].ch_name, expectedOrder[i]);
        EXPECT_EQ(info.chs[i].kind, expected[i].kind);
        EXPECT_EQ(info.chs[i].unit, expected[i].unit);
        EXPECT_EQ(info.chs[i].chpos.coil_type, expected[i].coil);
        EXPECT_EQ(info.chs[i].cal, Cal(expected[i].type));
    }

    // Sensor 10 is located: its three axes are cyclic arrangements with ez the measured axis.
    const Eigen::Vector3f r0(0.01f, -0.02f, 0.05f), x(0, 1, 0), y(0, 0, 1), z(1, 0, 0);
    // Indexes 4, 5 and 6 follow from the sorted names: s10_bx, s10_by, s10_bz.
    const auto& bx = info.chs[4].chpos;
    const auto& by = info.chs[5].chpos;
    const auto& bz = info.chs[6].chpos;
    EXPECT_EQ(bz.r0, r0);
    EXPECT_EQ(by.r0, r0);
    EXPECT_EQ(bx.r0, r0);
    EXPECT_EQ(bz.ex, x);
    EXPECT_EQ(bz.ey, y);
    EXPECT_EQ(bz.ez, z);
    // For by the axes move round to (z, x, y), and z x x = y keeps the set right-handed. Swapping
    // just two axes would also put y in ez, but would mirror the frame.
    EXPECT_EQ(by.ex, z);
    EXPECT_EQ(by.ey, x);
    EXPECT_EQ(by.ez, y);
    EXPECT_EQ(bx.ex, y);
    EXPECT_EQ(bx.ey, z);
    EXPECT_EQ(bx.ez, x);
    EXPECT_EQ(info.chs[7].chpos.r0, Eigen::Vector3f::Zero());  // sensor 2 has no position
    EXPECT_EQ(info.chs[7].chpos.ez, Eigen::Vector3f::Zero());
    EXPECT_EQ(info.chs[1].chpos.r0, Eigen::Vector3f::Zero());

    // Default fiducials: the head frame is the device frame.
    EXPECT_TRUE(info.dev_head_t.trans.isApprox(Eigen::Matrix4f::Identity()));
    EXPECT_EQ(info.dev_head_t.from, 1);
    EXPECT_EQ(info.dev_head_t.to, 4);
    // Both by and bx of sensor 10 are located too, yet add no point: one point per sensor is
    // wanted, not one per axis.
    ASSERT_EQ(info.dig.size(), 7);  // 3 cardinal, 3 HPI, 1 extra for the one located bz channel
    // Kind, ident and position. The cardinal points run left, nasion, right with idents from 1,
    // while the HPI points run nasion, left, right with idents from 0. The extra point lies 6 mm
    // from the sensor against its z axis: (0.01 - 0.006, -0.02, 0.05) = (0.004, -0.02, 0.05).
    const std::vector<std::tuple<int, int, Eigen::Vector3f>> dig = {
        {1, 1, {-0.07f, 0, 0}}, {1, 2, {0, 0.07f, 0}}, {1, 3, {0.07f, 0, 0}},  {2, 0, {0, 0.07f, 0}},
        {2, 1, {-0.07f, 0, 0}}, {2, 2, {0.07f, 0, 0}}, {4, 0, r0 - 0.006f * z}};
    for (int i = 0; i < info.dig.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(info.dig[i].kind, std::get<0>(dig[i]));
        EXPECT_EQ(info.dig[i].ident, std::get<1>(dig[i]));
        // isApprox compares relative to the length of the vectors, so 1e-6 here is a relative
        // error and not a distance in metres.
        EXPECT_TRUE(info.dig[i].r.isApprox(std::get<2>(dig[i]), 1e-6f));
        EXPECT_EQ(info.dig[i].coord_frame, 4);
    }
}

// Feeds three fiducials and two further coils, then builds one recorder that uses them and one
// that does not. The results stay the same in both runs, so the flag alone must decide whether the
// default fiducials are used.
TEST_F(FifRecorderTest, HpiResultsSetTheHeadFrameAndAddCoilsInNameOrder)
{
    channels[S10_BZ] = Channel(S10_BZ, 10, 1000.0);
    hpi.results["Nasion"] = Coil(0.003f, 0.09f, 0.03f);
    hpi.results["LPA"] = Coil(-0.08f, 0.01f, 0.02f);
    hpi.results["RPA"] = Coil(0.075f, 0.012f, 0.018f);
    hpi.results["nasion"] = Coil(0.01f, 0.02f, 0.03f);  // not a fiducial: case differs
    hpi.results["coil1"] = Coil(0.02f, 0.03f, 0.04f);

    struct Case {
        bool useHpi;
        size_t hpiPoints;
    };
    // With HPI the three fiducials and the two other coils give five points. Without it the three
    // default points remain, and the coils must not appear.
    for (const Case c : {Case{true, 5}, Case{false, 3}}) {
        SCOPED_TRACE(c.useHpi);
        params.useHpiResults = c.useHpi;
        auto recorder = Make();
        const FIFFLIB::FiffInfo& info = recorder->GetMeasInfo();
        const Eigen::Matrix4f& T = info.dev_head_t.trans;
        ASSERT_EQ(static_cast<size_t>(info.dig.size()), 3 + c.hpiPoints);
        if (!c.useHpi) {
            EXPECT_TRUE(T.isApprox(Eigen::Matrix4f::Identity()));
            continue;
        }
        EXPECT_EQ(capture->Count("FifRecorder: using HPI results"), 1u);
        // A rigid transform: orthonormal rotation, bottom row (0, 0, 0, 1).
        const Eigen::Matrix3f R = T.topLeftCorner<3, 3>();
        // R times its transpose being the identity would also hold for a reflection. The
        // determinant of +1 below rules that out.
        EXPECT_TRUE((R * R.transpose()).isApprox(Eigen::Matrix3f::Identity(), 1e-5f));
        EXPECT_NEAR(R.determinant(), 1.0f, 1e-5f);
        EXPECT_EQ(T.row(3), Eigen::RowVector4f(0, 0, 0, 1));
        // In the head frame LPA and RPA lie on the x axis, the nasion on the y axis.
        const Eigen::Vector3f lpa = info.dig[0].r, nasion = info.dig[1].r, rpa = info.dig[2].r;
        // Together these conditions fix the origin: it is the foot of the perpendicular from the
        // nasion onto the line from LPA to RPA. The signs of the x and y values then fix the
        // direction of the axes.
        EXPECT_NEAR(lpa.y(), 0, 1e-6);
        EXPECT_NEAR(lpa.z(), 0, 1e-6);
        EXPECT_NEAR(rpa.y(), 0, 1e-6);
        EXPECT_NEAR(rpa.z(), 0, 1e-6);
        EXPECT_LT(lpa.x(), 0);
        EXPECT_GT(rpa.x(), 0);
        EXPECT_NEAR(nasion.x(), 0, 1e-6);
        EXPECT_NEAR(nasion.z(), 0, 1e-6);
        EXPECT_GT(nasion.y(), 0);
        // HPI points: nasion, LPA, RPA, then "coil1" and "nasion" in byte order of the names.
        const std::vector<Eigen::Vector3f> device = {{0.003f, 0.09f, 0.03f},
                                                     {-0.08f, 0.01f, 0.02f},
                                                     {0.075f, 0.012f, 0.018f},
                                                     {0.02f, 0.03f, 0.04f},
                                                     {0.01f, 0.02f, 0.03f}};
        for (size_t i = 0; i < device.size(); ++i) {
            // Skips the three cardinal points at the front of the list, so HPI point `i` is found
            // at index 3 + i.
            const auto& point = info.dig[static_cast<int>(3 + i)];
            EXPECT_EQ(point.kind, 2);
            EXPECT_EQ(point.ident, static_cast<int>(i));
            EXPECT_TRUE(point.r.isApprox(FifRecorder::ApplyTrans(T, device[i]), 1e-6f));
        }
    }
}

// Runs set-up against several output locations, good and bad. A location that cannot be used
// leaves a recorder that is not ready and refuses each later call, instead of throwing.
TEST_F(FifRecorderTest, SetUpPathsAndFailures)
{
    // A plain file cannot serve as a directory or hold one, which makes creation fail without
    // depending on access rights.
    ASSERT_TRUE(WriteFileBytes(dir.filePath("afile"), "x"));
    struct Case {
        const char* what;
        std::string outputDir;
        bool bids;
        bool ready;
        QString fifPath;
    };
    const std::vector<Case> cases = {
        {"missing parents are created", (dir.path() + "/a/b/c").toStdString(), false, true,
         dir.path() + "/a/b/c/t_raw.fif"},
        {"a trailing slash is not doubled", (dir.path() + "/a/").toStdString(), false, true,
         dir.path() + "/a/t_raw.fif"},
        {"a file in the way", dir.filePath("afile").toStdString(), false, false, ""},
        {"below a file", (dir.filePath("afile") + "/sub").toStdString(), false, false, ""},
        {"no directory", "", false, false, ""},
        {"a BIDS recording goes into its dataset, not outputDir", (dir.path() + "/ds").toStdString(), true, true,
         dir.path() + "/ds/sub-01/meg/sub-01_task-rest_run-01_meg.fif"},
    };
    // One valid channel, so that the refusals below come from the path and not from an empty
    // channel list.
    channels[AI1] = Channel(AI1, 1, 1000.0);
    params.bidsEntities.sub = "01";
    params.bidsEntities.task = "rest";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // In the BIDS case the location goes to bidsRoot and outputDir stays empty. An empty
        // outputDir is an error for a plain recording, as the case before shows, so being ready
        // here proves that it was not used. The run entity is left unset and still becomes
        // "run-01", two digits as with the default runWidth.
        params.outputDir = c.bids ? "" : c.outputDir;
        params.bidsRoot = c.outputDir;
        params.bids = c.bids;
        auto recorder = Make();
        EXPECT_EQ(recorder->IsReady(), c.ready);
        if (c.ready) {
            EXPECT_EQ(QString::fromStdString(recorder->GetFiffFilePath()), c.fifPath);
        } else {
            // The life cycle is called in its normal order on a recorder that is not ready.
            // Stopping gives an empty path, as there is no file to name.
            EXPECT_FALSE(recorder->StartRecording());
            EXPECT_FALSE(recorder->ProcessData(MakeBlock({AI1}, {0}, 0, 10)));
            EXPECT_EQ(recorder->StopRecording(), "");
        }
    }
}

// Set-up must neither turn a relative directory into an absolute path nor double a trailing slash,
// and it creates the directory itself, since no recording is started here.
TEST_F(FifRecorderTest, RelativeOutputDirectoryStaysRelative)
{
    // The current directory belongs to the whole process, so it has to be put back before other
    // tests run. The checks in the loop are EXPECTs for that reason: a failing ASSERT would return
    // before the restore.
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    channels[AI1] = Channel(AI1, 1, 1000.0);
    for (const char* outputDir : {"rel", "rel/"}) {
        params.outputDir = outputDir;
        auto recorder = Make();
        EXPECT_TRUE(recorder->IsReady());
        EXPECT_EQ(recorder->GetFiffFilePath(), "rel/t_raw.fif");
    }
    QDir::setCurrent(previous);
    // Uses the absolute path, because "rel" would now be resolved against the restored directory.
    EXPECT_TRUE(QDir(dir.filePath("rel")).exists());
}

// A recorder with nothing to record still becomes ready and describes itself; the refusal comes
// later, in StartRecording. Six digitizer points remain: three cardinal and three HPI points, with
// no sensor to add an extra one.
TEST_F(FifRecorderTest, NoValidChannelGivesAnEmptyChannelList)
{
    channels[AI1] = Channel(AI1, 1, 1000.0, false);
    auto recorder = Make();
    ASSERT_TRUE(recorder->IsReady());
    const FIFFLIB::FiffInfo& info = recorder->GetMeasInfo();
    EXPECT_EQ(info.nchan, 0);
    EXPECT_TRUE(info.chs.isEmpty());
    EXPECT_TRUE(info.bads.isEmpty());
    EXPECT_EQ(info.dig.size(), 6);
}

// 1000.5 Hz becomes 1000 and is not rounded up. The measurement info and the channel table must
// agree on that value, or readers of the two would place samples at different times.
TEST_F(FifRecorderTest, FractionalRateIsTruncated)
{
    channels[AI1] = Channel(AI1, 1, 1000.5);
    params.writeChannelsFile = true;
    auto recorder = Make();
    EXPECT_EQ(recorder->GetMeasInfo().sfreq, 1000.0f);
    ASSERT_TRUE(recorder->StartRecording());
    std::vector<ChannelFilesEntry> rows;
    ASSERT_TRUE(ChannelsFile::Parse(rows, dir.filePath("t_channels.tsv").toStdString()));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].getField("sampling_frequency"), "1000");
}

// Checks the two static helpers, which work on a channel table without a recorder.
TEST_F(FifRecorderTest, SamplingFrequencyAndRecordingSize)
{
    std::unordered_map<uint32_t, ActiveChannelInfo> large;
    // Even sockets are valid and odd ones are not, 150 of each, to show that validity plays no
    // part in the size estimate.
    for (uint32_t socket = 0; socket < 300; ++socket) {
        const uint32_t id = MakeStreamId(0, 26, socket);
        large[id] = Channel(id, static_cast<int32_t>(socket + 1), 5000.0, socket % 2 == 0);
    }
    // 4 bytes x 300 channels x 18,000,000 samples = 21,600,000,000, plus 16 bytes for each of the
    // 3600 seconds = 57,600, plus a fixed 131,072. The sum is beyond 32 bits, so the calculation
    // has to be done in 64.
    EXPECT_EQ(FifRecorder::GetRecordingSize(large, 3600), 21600188672u);  // invalid ones count too
    // No duration and no channels both give 0, without the fixed share that is added otherwise.
    EXPECT_EQ(FifRecorder::GetRecordingSize(large, 0), 0u);
    EXPECT_EQ(FifRecorder::GetRecordingSize({}, 3600), 0u);
    EXPECT_EQ(FifRecorder::GetSamplingFreq({}), 0.0);
    // The count also takes in the size calls above, so none of them may log this message, not even
    // the one with an empty table.
    EXPECT_EQ(capture->Count("FifRecorder: Failed to get sampling frequency"), 1u);

    // Entries before the first non-zero rate pass silently; every later differing one is logged.
    std::unordered_map<uint32_t, ActiveChannelInfo> mixed;
    // Zeros are mixed in because they count differently by place: before the first real rate they
    // are passed over, after it they are mismatches.
    const double rates[] = {0.0, 1000.0, 0.0, 2000.0, 1000.0, 0.0};
    for (uint32_t i = 0; i < 6; ++i) {
        mixed[MakeStreamId(0, 134, i)] = Channel(MakeStreamId(0, 134, i), 1, rates[i]);
    }
    // An unordered map has no promised order, so the expected result is worked out from the table
    // itself. If the entries came as listed, `first` would be 1000 and the mismatches 0, 2000 and
    // 0, three in all; another order may make 2000 the first rate.
    double first = 0.0;
    size_t mismatches = 0;
    for (const auto& [id, info] : mixed) {  // the table's own iteration order
        if (first == 0.0) {
            first = info.streamId.sampleRate;
        } else if (info.streamId.sampleRate != first) {
            ++mismatches;
        }
    }
    EXPECT_EQ(FifRecorder::GetSamplingFreq(mixed), first);
    EXPECT_EQ(capture->Count("doesn't match"), mismatches);
    // 4 x 6 entries x (10 s x rate) + 160 + 131072.
    EXPECT_EQ(FifRecorder::GetRecordingSize(mixed, 10), 4u * 6u * static_cast<uint64_t>(10 * first) + 160u + 131072u);
}

// Two channels with one name must both be recorded, each in its own row.
TEST_F(FifRecorderTest, DuplicateNamesAreMadeUnique)
{
    // Both streams ask for the same name. The second to be named gets "-2", with one log line to
    // say so.
    channels[AI1] = Channel(AI1, 1, 1000.0, true, "probe");
    channels[AO1] = Channel(AO1, 1, 1000.0, true, "probe");
    params.writeChannelsFile = true;
    auto recorder = Make();
    const QStringList names = recorder->GetMeasInfo().ch_names;
    EXPECT_EQ(names, QStringList({"probe", "probe-2"}));
    EXPECT_EQ(capture->Count("is already taken"), 1u);

    ASSERT_TRUE(recorder->StartRecording());
    // At 1000 Hz this is one and a half seconds, so the recording ends with a part of a second
    // still unwritten.
    ASSERT_TRUE(Feed(*recorder, {AI1, AO1}, {0, 1}, 0, 3, 500));
    EXPECT_FALSE(recorder->StopRecording().empty());
    // StopRecording returns the path without waiting for the writer. Reading before this call has
    // succeeded could meet an incomplete file.
    ASSERT_TRUE(recorder->WaitUntilFinished(std::chrono::seconds(60)));  // the writer has finished the file

    // Whichever stream got which name, the rows hold the two streams' own values.
    std::vector<ChannelFilesEntry> rows;
    ASSERT_TRUE(ChannelsFile::Parse(rows, dir.filePath("t_channels.tsv").toStdString()));
    ASSERT_EQ(rows.size(), 2u);
    const OurRead read = ReadWithOurLayer(FifPath());
    ASSERT_TRUE(read.ok);
    ASSERT_EQ(read.data.cols(), 1500);
    for (int row = 0; row < 2; ++row) {
        // The socket column tells the streams apart where the names cannot: AI1 has index 8 and
        // AO1 has 12. Table rows and file rows are in the same order, so `row` serves for both.
        const size_t pattern = rows[static_cast<size_t>(row)].getField("accessory_socket") == "8" ? 0 : 1;
        const double cal = Cal(pattern == 0 ? 134 : 137);
        for (int s = 0; s < 1500; ++s) {
            // The reader returns calibrated values, so the raw pattern value has to be multiplied
            // by the calibration of the stream's type.
            ASSERT_DOUBLE_EQ(read.data(row, s), PatternValue(pattern, s) * cal) << row << " " << s;
        }
    }
    const nlohmann::json mne = ReadWithMne(FifPath(), dir.filePath("mne.json"));
    ASSERT_TRUE(mne.is_object());
    EXPECT_EQ(mne["ch_names"], nlohmann::json({"probe", "probe-2"}));
}

// Compares the whole table byte for byte, including tabs, number formats and the final newline. A
// change to a column or a format has to be made in the expected text as well.
TEST_F(FifRecorderTest, ChannelTableExactBytes)
{
    channels[S10_BZ] = Channel(S10_BZ, 10, 1000.0);
    channels[S2_BZ] = Channel(S2_BZ, 2, 1000.0);
    channels[AI1] = Channel(AI1, 1, 1000.0);
    // The tab in the name would split the row into one column too many, so the table shows a space
    // in its place.
    channels[TRIG1] = Channel(TRIG1, 1, 1000.0, true, "trig\tone");
    // With an ident of -1 the table has "n/a" for both the ident and the position.
    channels[COIL1] = Channel(COIL1, -1, 1000.0, true, "coil");
    positions[10] = Position("A7");
    positions[1] = Position("L1");  // ident 1: every kind of channel looks its position up
    SensorInfo ready;
    // The text leaves out the lowest byte: 10 << 8 is 0xA00, and without that byte 0x0A remains,
    // written with six hex digits.
    ready.serial = uint64_t{10} << 8;  // serial text 00000A
    ready.status = SensorStatus::Ready;
    // The three values cover a negative number, zero and one above a thousand; all are written
    // with two decimals, as -1.23, 0.00 and 1234.50.
    ready.bx = -1.234;
    ready.by = 0.0;
    ready.bz = 1234.5;
    sensors[0x0201] = ready;  // sensor 10
    // The same field values as the ready sensor, but the status differs. The table must show "n/a"
    // for them while still giving the serial, so the status decides and not the values.
    SensorInfo starting = ready;
    starting.status = SensorStatus::Starting;
    sensors[0x0001] = starting;                 // sensor 2
    // A sensor card serves four sensors, so index 1 falls to slot 1 / 4 = 0 and index 9 to slot 9
    // / 4 = 2. The analog input shares the serial of slot 2.
    model->chassis[0].slots[0].serial = 1;      // sensor card of sensors 1-4
    model->chassis[0].slots[2].serial = 0xabc;  // sensor card of sensors 9-12, analog input card
    params.writeChannelsFile = true;

    auto recorder = Make();
    ASSERT_TRUE(recorder->IsReady());
    // Written when the recording starts, once its FIFF file has been created.
    EXPECT_FALSE(QFile::exists(dir.filePath("t_channels.tsv")));
    ASSERT_TRUE(recorder->StartRecording());
    EXPECT_EQ(capture->Count("FifRecorder: Writing channels file"), 1u);
    // Rows are sorted by name like the channels of the file. A coil shows a card serial of zero,
    // while a trigger has none and shows "n/a".
    const QByteArray expected =
        "name\ttype\tunits\tsampling_frequency\thigh_cutoff\tlow_cutoff\tstatus\tdevice_serial\t"
        "card_serial\tposition\tident_num\tchassis\taccessory_socket\tbx_field\tby_field\tbz_field\n"
        "ai1\tADC\tV\t1000\t2500\t0\tn/a\tn/a\t0x0000000000000abc\tL1\t1\t0\t8\tn/a\tn/a\tn/a\n"
        "coil\tMISC\tn/a\t1000\t2500\t0\tn/a\tn/a\t0x0000000000000000\tn/a\tn/a\t0\t3\tn/a\tn/a\tn/a\n"
        "s10_bz\tMEGMAG\tT\t1000\t500\t0\tn/a\t00000A\t0x0000000000000abc\tA7\t10\t0\t9\t-1.23\t0.00\t1234.50\n"
        "s2_bz\tMEGMAG\tT\t1000\t500\t0\tn/a\t00000A\t0x0000000000000001\tn/a\t2\t0\t1\tn/a\tn/a\tn/a\n"
        "trig one\tTRIG\tn/a\t1000\t2500\t0\tn/a\tn/a\tn/a\tL1\t1\t0\t0\tn/a\tn/a\tn/a\n";
    EXPECT_EQ(ReadFileBytes(dir.filePath("t_channels.tsv")), expected);

    params.writeChannelsFile = false;
    // A new stem is needed because t_channels.tsv from the first recording still exists. The
    // recorder here is a temporary and is destroyed, with its recording ended, before the next
    // line looks for the table.
    params.fileStem = "off";
    ASSERT_TRUE(Make()->StartRecording());
    EXPECT_FALSE(QFile::exists(dir.filePath("off_channels.tsv")));
}

// The description is JSON text whose keys come out sorted, which makes a comparison as plain text
// possible.
TEST_F(FifRecorderTest, StoredDescription)
{
    channels[AI1] = Channel(AI1, 1, 1000.0);
    helmet.name = "Tarn4.R";
    helmet.helmetType = "tarn";
    helmet.geoVersion = 3;
    helmet.helmetVersion = "2";
    // 6699 is 0x1a2b and is stored as text with sixteen hex digits, since a JSON reader that uses
    // doubles would lose digits of a large 64-bit number.
    helmet.serial = 6699;
    // Taken from the version header, so that a new version does not break the comparison.
    const std::string core = std::string(R"("core":{"version":")") + coreVERSION_STR + "\"}";
    EXPECT_EQ(
        Make()->GetMeasInfo().description.toStdString(),
        R"({"chassis":{"version":"3.2.1"},)" + core +
            R"(,"helmet":{"geo_version":3,"helmet_type":"tarn","helmet_version":"2","name":"Tarn4.R","serial":"0x0000000000001a2b"}})");

    // The object given by the user is merged with the recorder's own keys. Without a chassis its
    // key stays, with null as its value.
    params.description = R"({"study":"x"})";  // given: the helmet is not consulted
    model->chassis.clear();
    EXPECT_EQ(Make()->GetMeasInfo().description.toStdString(), R"({"chassis":null,)" + core + R"(,"study":"x"})");
}

// ---- Write pipeline and life cycle ---------------------------------------------------------------

// The whole road: set-up, blocks with a NaN gap and rows in another order than the file's, a stop
// after 1.5 s; read back by MNE-Python and by our FIFF layer.
TEST_F(FifRecorderTest, RecordingReadsBackWithMneAndOurReader)
{
    channels[S10_BZ] = Channel(S10_BZ, 10, 1000.0);
    channels[S10_BY] = Channel(S10_BY, 10, 1000.0);
    channels[AI1] = Channel(AI1, 1, 1000.0);
    channels[TRIG1] = Channel(TRIG1, 1, 1000.0, false);  // not valid: not recorded
    positions[10] = Position("A7");
    hpi.results["Nasion"] = Coil(0.003f, 0.09f, 0.03f);
    hpi.results["LPA"] = Coil(-0.08f, 0.01f, 0.02f);
    hpi.results["RPA"] = Coil(0.075f, 0.012f, 0.018f);
    hpi.results["coil4"] = Coil(0.02f, 0.03f, 0.04f);
    params.useHpiResults = true;
    params.digitizeSensors = true;
    params.projectName = "proj";
    params.experimenter = "Jörg";
    helmet.name = "Tarn4.R";
    helmet.helmetScan = "20261216_101500";

    auto recorder = Make();
    ASSERT_TRUE(recorder->StartRecording());
    // Block rows in another order than the file's (ai1, s10_by, s10_bz); a gap in 250-259.
    const std::vector<uint32_t> streams = {S10_BZ, AI1, S10_BY, TRIG1};
    // Each entry is the file row of the stream at the same place: S10_BZ goes to row 2, AI1 to row
    // 0 and S10_BY to row 1. The file's row number can then be used directly as the pattern
    // channel when the values are checked.
    const std::vector<size_t> pattern = {2, 0, 1, 3};
    // 15 blocks of 100 samples make the 1500 that the log line must report. The gap lies inside
    // the third block, samples 200 to 299.
    for (int b = 0; b < 15; ++b) {
        ASSERT_TRUE(recorder->ProcessData(MakeBlock(streams, pattern, b * 100, 100, 250, 260)));
    }
    EXPECT_EQ(recorder->StopRecording(), FifPath().toStdString());
    ASSERT_TRUE(recorder->WaitUntilFinished(std::chrono::seconds(60)));  // the writer has finished the file
    EXPECT_EQ(recorder->GetEndStatus(), RecordingCompleteStatus::Stopped);
    EXPECT_EQ(capture->Count("FifRecorder: Recording ended, wrote 1500 samples, status 1"), 1u);
    // The end is final: later blocks are refused, a second stop returns an empty path with one log
    // line, and the end status keeps its first value.
    EXPECT_FALSE(recorder->ProcessData(MakeBlock(streams, pattern, 1500, 100)));
    EXPECT_EQ(recorder->StopRecording(), "");
    EXPECT_EQ(capture->Count("FifRecorder: Recording not active"), 1u);
    EXPECT_EQ(recorder->GetEndStatus(), RecordingCompleteStatus::Stopped);

    const FIFFLIB::FiffInfo& written = recorder->GetMeasInfo();
    // In file order, by stream type: ai1 is 134, s10_by is 27 and s10_bz is 26.
    const std::vector<float> cals = {Cal(134), Cal(27), Cal(26)};
    auto expectedValue = [&](int row, int sample) {
        return sample >= 250 && sample < 260
                   ? std::nan("")
                   : PatternValue(static_cast<size_t>(row), sample) * cals[static_cast<size_t>(row)];
    };

    // Our reader.
    const OurRead ours = ReadWithOurLayer(FifPath());
    ASSERT_TRUE(ours.ok);
    EXPECT_EQ(ours.info.ch_names, QStringList({"ai1", "s10_by", "s10_bz"}));
    EXPECT_EQ(ours.info.description, written.description);
    ASSERT_EQ(ours.data.rows(), 3);
    ASSERT_EQ(ours.data.cols(), 1500);
    for (int row = 0; row < 3; ++row) {
        for (int s = 0; s < 1500; ++s) {
            const double expected = expectedValue(row, s);
            // NaN never equals itself, so samples of the gap need a check of their own.
            if (std::isnan(expected)) {
                ASSERT_TRUE(std::isnan(ours.data(row, s))) << row << " " << s;
            } else {
                ASSERT_DOUBLE_EQ(ours.data(row, s), expected) << row << " " << s;
            }
        }
    }

    // MNE-Python.
    const nlohmann::json mne = ReadWithMne(FifPath(), dir.filePath("mne.json"));
    ASSERT_TRUE(mne.is_object());
    EXPECT_EQ(mne["ch_names"], nlohmann::json({"ai1", "s10_by", "s10_bz"}));
    EXPECT_EQ(mne["sfreq"], 1000.0);
    EXPECT_EQ(mne["description"], written.description.toStdString());
    EXPECT_EQ(mne["proj_name"], "proj");
    EXPECT_EQ(mne["experimenter"], "Jörg");
    // The start time is not known exactly, so the check allows a minute for the test to run. Both
    // sides are seconds since the Unix epoch.
    EXPECT_NEAR(mne["meas_date"].get<double>(),
                std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(), 60.0);
    const std::vector<std::array<int, 3>> kinds = {{3, 107, 0}, {1, 112, 8101}, {1, 112, 8101}};
    for (int row = 0; row < 3; ++row) {
        SCOPED_TRACE(row);
        const nlohmann::json& ch = mne["chs"][static_cast<size_t>(row)];
        EXPECT_EQ(ch["kind"], kinds[static_cast<size_t>(row)][0]);
        EXPECT_EQ(ch["unit"], kinds[static_cast<size_t>(row)][1]);
        EXPECT_EQ(ch["coil_type"], kinds[static_cast<size_t>(row)][2]);
        EXPECT_FLOAT_EQ(ch["cal"].get<float>(), cals[static_cast<size_t>(row)]);
        EXPECT_EQ(ch["range"], 1.0);
        const auto& chpos = written.chs[row].chpos;
        const std::vector<Eigen::Vector3f> loc = {chpos.r0, chpos.ex, chpos.ey, chpos.ez};
        // `loc` is the flat form of r0, ex, ey and ez: k / 3 picks the vector and k % 3 its
        // component. Index 9 is therefore the x of ez and index 11 its z, the two that are checked
        // separately below.
        for (size_t k = 0; k < 12; ++k) {
            EXPECT_FLOAT_EQ(ch["loc"][k].get<float>(), loc[k / 3][static_cast<int>(k % 3)]);
        }
        for (int s = 0; s < 1500; ++s) {
            const double expected = expectedValue(row, s);
            const nlohmann::json& value = mne["data"][static_cast<size_t>(row)][static_cast<size_t>(s)];
            // JSON has no NaN, so a missing value arrives as null, and asking it for a number
            // would fail.
            if (std::isnan(expected)) {
                ASSERT_TRUE(value.is_null()) << s;
            } else {
                // The tolerance grows with the value, so channels with very different calibrations
                // are held to the same relative precision.
                ASSERT_NEAR(value.get<double>(), expected, std::abs(expected) * 1e-7) << s;
            }
        }
    }
    EXPECT_FLOAT_EQ(mne["chs"][2]["loc"][9].get<float>(), 1.0f);   // bz: ez = zDir = (1, 0, 0)
    EXPECT_FLOAT_EQ(mne["chs"][1]["loc"][11].get<float>(), 1.0f);  // by: ez = yDir = (0, 0, 1)

    // Digitizer points (3 cardinal, 4 HPI, 1 extra) and the transform, as written.
    ASSERT_EQ(mne["dig"].size(), 8u);
    ASSERT_EQ(written.dig.size(), 8);
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        const nlohmann::json& point = mne["dig"][static_cast<size_t>(i)];
        EXPECT_EQ(point["kind"], written.dig[i].kind);
        EXPECT_EQ(point["ident"], written.dig[i].ident);
        EXPECT_EQ(point["coord_frame"], 4);
        for (int k = 0; k < 3; ++k) {
            EXPECT_FLOAT_EQ(point["r"][static_cast<size_t>(k)].get<float>(), written.dig[i].r[k]);
        }
    }
    // The extra point comes last and there is one, although by is located too: it belongs to the
    // bz channel.
    EXPECT_EQ(written.dig[7].kind, 4);
    EXPECT_EQ(mne["dev_head_frames"], nlohmann::json({1, 4}));
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            EXPECT_FLOAT_EQ(mne["dev_head_t"][static_cast<size_t>(r)][static_cast<size_t>(c)].get<float>(),
                            written.dev_head_t.trans(r, c));
        }
    }
}

// The limit is counted in samples, 2 s x 1000 Hz = 2000, and need not fall on a block boundary.
// The recording ends by itself, with no call to StopRecording.
TEST_F(FifRecorderTest, DurationEndsOnTheBlockThatReachesIt)
{
    channels[AI1] = Channel(AI1, 1, 1000.0);
    channels[AO1] = Channel(AO1, 1, 1000.0);
    channels[DI1] = Channel(DI1, 1, 1000.0);
    params.durationSeconds = 2;
    auto recorder = Make();
    ASSERT_TRUE(recorder->StartRecording());
    const std::vector<uint32_t> streams = {AI1, AO1, DI1};        // file order: ai1, ao1, di1
    EXPECT_TRUE(Feed(*recorder, streams, {0, 1, 2}, 0, 6, 300));  // 1800 samples
    // This block would bring the total to 2100. Its first 200 samples are recorded and the rest
    // dropped, so false here means that the recording is over and not that the block was refused
    // whole.
    EXPECT_FALSE(recorder->ProcessData(MakeBlock(streams, {0, 1, 2}, 1800, 300)));
    ASSERT_TRUE(recorder->WaitUntilFinished(std::chrono::seconds(60)));  // the writer has finished the file
    EXPECT_EQ(recorder->GetEndStatus(), RecordingCompleteStatus::DurationReached);
    EXPECT_EQ(capture->Count("FifRecorder: Recording ended, wrote 2000 samples, status 2"), 1u);
    // Refused completely, since the recording had already ended within the block before.
    EXPECT_FALSE(recorder->ProcessData(MakeBlock(streams, {0, 1, 2}, 2100, 300)));

    const OurRead ours = ReadWithOurLayer(FifPath());
    ASSERT_TRUE(ours.ok);
    ASSERT_EQ(ours.data.cols(), 2000);
    for (int row = 0; row < 3; ++row) {
        // Stream types in file order: ai1, ao1, di1.
        const double cal = Cal(std::array{134, 137, 133}[static_cast<size_t>(row)]);
        for (int s = 0; s < 2000; ++s) {
            ASSERT_DOUBLE_EQ(ours.data(row, s), PatternValue(static_cast<size_t>(row), s) * cal);
        }
    }
    const nlohmann::json mne = ReadWithMne(FifPath(), dir.filePath("mne.json"));
    ASSERT_TRUE(mne.is_object());
    EXPECT_EQ(mne["data"][0].size(), 2000u);
    EXPECT_EQ(mne["data"][2][1999], PatternValue(2, 1999) * Cal(133));
}

// An outage of the chassis longer than the data path fills: the samples it missed are a data skip
// in the file, so both readers place every later sample at its true time. Skips inside a buffer,
// after a one-sample buffer and of a single sample's length.
TEST_F(FifRecorderTest, SkippedSamplesKeepTheTimeAxisTrue)
{
    channels[AI1] = Channel(AI1, 1, 1000.0);
    channels[AO1] = Channel(AO1, 1, 1000.0);
    const std::vector<uint32_t> streams = {AI1, AO1};  // file order: ai1, ao1
    auto recorder = Make();
    recorder->SkipSamples(100);  // before the first sample: the time axis has not begun
    ASSERT_TRUE(recorder->StartRecording());
    ASSERT_TRUE(Feed(*recorder, streams, {0, 1}, 0, 5, 300));  // 0..1499: inside the second buffer
    // Recording stopped at sample 1499, so the next one taken is 1500 + 2400 = 3900. The blocks
    // after each skip start at the number worked out this way, which lets the pattern be checked
    // against true time.
    recorder->SkipSamples(2400);
    ASSERT_TRUE(Feed(*recorder, streams, {0, 1}, 3900, 2, 550));  // 3900..4999
    recorder->SkipSamples(1000);
    ASSERT_TRUE(Feed(*recorder, streams, {0, 1}, 6000, 1, 1));
    recorder->SkipSamples(7);
    // Sample 6000 was taken alone and seven are skipped, 6001 to 6007, so this block starts at
    // 6008.
    ASSERT_TRUE(Feed(*recorder, streams, {0, 1}, 6008, 1, 992));  // ends at 6999
    EXPECT_FALSE(recorder->StopRecording().empty());
    // Destruction has to finish the file, as nothing else waits for the writer here. The count
    // below is 1500 + 1100 + 1 + 992 = 3593, and the status stays that of the earlier stop.
    recorder.reset();  // the file is finished
    EXPECT_EQ(capture->Count("wrote 3593 samples, status 1"), 1u) << "skipped samples are not taken";

    // The three skips add up to 2400 + 1000 + 7 = 3407 samples. With the 3593 recorded ones this
    // gives the 7000 columns expected below.
    auto skipped = [](int64_t s) {
        return (s >= 1500 && s < 3900) || (s >= 5000 && s < 6000) || (s > 6000 && s < 6008);
    };
    const OurRead ours = ReadWithOurLayer(FifPath());
    ASSERT_TRUE(ours.ok);
    ASSERT_EQ(ours.data.cols(), 7000);
    for (int row = 0; row < 2; ++row) {
        const double cal = Cal(std::array{134, 137}[static_cast<size_t>(row)]);
        for (int64_t s = 0; s < 7000; ++s) {
            // Skipped samples read as 0.0 here, unlike a missing channel, which reads as NaN.
            ASSERT_DOUBLE_EQ(ours.data(row, s), skipped(s) ? 0.0 : PatternValue(static_cast<size_t>(row), s) * cal)
                << "row " << row << " sample " << s;
        }
    }
    const nlohmann::json mne = ReadWithMne(FifPath(), dir.filePath("mne.json"));
    ASSERT_TRUE(mne.is_object());
    ASSERT_EQ(mne["data"][1].size(), 7000u);
    for (int64_t s = 0; s < 7000; ++s) {
        ASSERT_EQ(mne["data"][1][s].get<double>(), skipped(s) ? 0.0 : PatternValue(1, s) * Cal(137)) << s;
    }
    // MNE-Python marks each skip as bad acquisition, at its time.
    const std::vector<std::pair<double, double>> expected = {{1.5, 2.4}, {5.0, 1.0}, {6.001, 0.007}};
    std::vector<std::pair<double, double>> marked;
    for (const nlohmann::json& annotation : mne["annotations"]) {
        EXPECT_EQ(annotation["description"], "BAD_ACQ_SKIP");
        marked.emplace_back(annotation["onset"].get<double>(), annotation["duration"].get<double>());
    }
    ASSERT_EQ(marked.size(), expected.size());
    // Onset and length are in seconds at 1000 Hz: the skip from sample 6001 over seven samples is
    // {6.001, 0.007}.
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(marked[i].first, expected[i].first, 1e-9) << i;
        EXPECT_NEAR(marked[i].second, expected[i].second, 1e-9) << i;
    }
}

// Destroying a running recorder must not lose data. The 1500 samples are more than one second and
// less than two, so the last 500 have to be written on the way out.
TEST_F(FifRecorderTest, DestructionEndsWithStatusZeroAndKeepsThePartialBuffer)
{
    channels[AI1] = Channel(AI1, 1, 1000.0);
    auto recorder = Make();
    params.fileStem = "changed";  // the recorder keeps its own copy
    ASSERT_TRUE(recorder->StartRecording());
    ASSERT_TRUE(Feed(*recorder, {AI1}, {0}, 0, 3, 500));
    // No StopRecording and no wait: the destructor ends the recording and returns once the file
    // can be read.
    recorder.reset();
    EXPECT_EQ(capture->Count("FifRecorder: Recording ended, wrote 1500 samples, status 0"), 1u);

    const OurRead ours = ReadWithOurLayer(FifPath());
    ASSERT_TRUE(ours.ok);
    ASSERT_EQ(ours.data.cols(), 1500);
    EXPECT_DOUBLE_EQ(ours.data(0, 1499), PatternValue(0, 1499) * Cal(134));
    const nlohmann::json mne = ReadWithMne(FifPath(), dir.filePath("mne.json"));
    ASSERT_TRUE(mne.is_object());
    EXPECT_EQ(mne["data"][0].size(), 1500u);
}

// A channel that drops out is logged once, reads NaN while it is absent (no value, where 0.0
// would read as one) and is recorded again when it returns.
TEST_F(FifRecorderTest, MissingChannelIsLoggedOnceAndRecordedAsNaN)
{
    channels[AI1] = Channel(AI1, 1, 1000.0);
    channels[AO1] = Channel(AO1, 1, 1000.0);
    auto recorder = Make();
    ASSERT_TRUE(recorder->StartRecording());
    // One entry per block of 250 samples. The first has to be true, because nothing is recorded
    // until each recorded channel has carried data. The two separate absences show that the
    // message is not repeated for the second.
    const std::vector<bool> aoPresent = {true, true, false, true, false, true};
    for (int b = 0; b < 6; ++b) {
        const auto block = aoPresent[static_cast<size_t>(b)] ? MakeBlock({AO1, AI1}, {1, 0}, b * 250, 250)
                                                             : MakeBlock({AI1}, {0}, b * 250, 250);
        ASSERT_TRUE(recorder->ProcessData(block));
    }
    recorder->StopRecording();
    ASSERT_TRUE(recorder->WaitUntilFinished(std::chrono::seconds(60)));  // the writer has finished the file
    EXPECT_EQ(capture->Count("FifRecorder: Missing data for stream 0x0c8900"), 1u);

    const OurRead ours = ReadWithOurLayer(FifPath());
    ASSERT_TRUE(ours.ok);
    ASSERT_EQ(ours.data.cols(), 1500);
    for (int s = 0; s < 1500; ++s) {
        ASSERT_DOUBLE_EQ(ours.data(0, s), PatternValue(0, s) * Cal(134));
        // s / 250 is the number of the block that held the sample; sample 600, for example, lies
        // in block 2, where AO1 is absent.
        if (aoPresent[static_cast<size_t>(s / 250)]) {
            ASSERT_DOUBLE_EQ(ours.data(1, s), PatternValue(1, s) * Cal(137)) << s;
        } else {
            ASSERT_TRUE(std::isnan(ours.data(1, s))) << s << ": " << ours.data(1, s);
        }
    }
    const nlohmann::json mne = ReadWithMne(FifPath(), dir.filePath("mne.json"));
    ASSERT_TRUE(mne.is_object());
    EXPECT_TRUE(mne["data"][1][600].is_null()) << mne["data"][1][600];  // NaN, which the script gives as null
    EXPECT_EQ(mne["data"][1][800], PatternValue(1, 800) * Cal(137));
}

// The data path hands its blocks over sample by sample, in the file's format: every layout of
// streams records the same values as the block in rows, bit for bit (streams in another order
// than the file's, a recorded stream missing, a stream that is not recorded, a stream twice, a
// sample-major block of one row).
TEST_F(FifRecorderTest, BlockSampleBySampleRecordsAsTheBlockInRows)
{
    // Narrows to float and puts it into the word form stored in the file, which is what
    // ProcessSamples takes. ProcessData starts from the doubles instead.
    const auto fileWord = [](double value) { return FIFFLIB::FiffTag::fileWord(static_cast<float>(value)); };
    const uint32_t unrecorded = MakeStreamId(0, 26, 40);
    struct Case {
        const char* name;
        std::vector<uint32_t> streams;
        std::vector<size_t> pattern;
    };
    // Each pattern entry belongs to the stream at the same place. In the last case AI1 appears
    // with patterns 0 and 4; the test does not say which one should win, just that both routes
    // choose the same.
    const Case cases[] = {
        {"every stream, file order differs", {AI1, S10_BZ, S10_BY, S2_BZ}, {0, 1, 2, 3}},
        {"a recorded stream missing", {S2_BZ, AI1, S10_BZ}, {3, 0, 1}},
        {"a stream not recorded", {unrecorded, S10_BY, S2_BZ, AI1, S10_BZ}, {4, 2, 3, 0, 1}},
        {"a stream twice", {AI1, S10_BZ, S10_BY, AI1, S2_BZ}, {0, 1, 2, 4, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        channels.clear();
        for (const uint32_t id : {AI1, S10_BZ, S10_BY, S2_BZ}) channels[id] = Channel(id, 1, 1000.0);
        Eigen::MatrixXd read[2];
        // The same blocks go through ProcessData first and through ProcessSamples second. Each run
        // has its own directory, declared before the recorder so that it outlives it.
        for (const bool sampleMajor : {false, true}) {
            QTemporaryDir out;
            params.outputDir = out.path().toStdString();
            auto recorder = Make();
            ASSERT_TRUE(recorder->StartRecording());
            // A complete first block starts the recording; then the case's blocks.
            ASSERT_TRUE(recorder->ProcessData(MakeBlock({AI1, S10_BZ, S10_BY, S2_BZ}, {0, 1, 2, 3}, 0, 7)));
            for (int b = 0; b < 3; ++b) {
                // The blocks start at samples 7, 137 and 267. The gap from 100 to 139 therefore
                // crosses from the first into the second and is tested at the end of one block and
                // the start of the next.
                const SampleBlock block = MakeBlock(c.streams, c.pattern, 7 + b * 130, 130, 100, 140);
                if (!sampleMajor) {
                    ASSERT_TRUE(recorder->ProcessData(block));
                    continue;
                }
                std::vector<uint32_t> words;
                // Samples form the outer loop: all streams of sample 0 come first, then those of
                // sample 1. The order within a sample has to match `c.streams`, which is how the
                // recorder tells the words apart.
                for (size_t s = 0; s < 130; ++s) {
                    for (const ChannelSamples& row : block.channels) words.push_back(fileWord(row.samples[s]));
                }
                ASSERT_TRUE(recorder->ProcessSamples(words.data(), 130, c.streams));
            }
            recorder->StopRecording();
            ASSERT_TRUE(recorder->WaitUntilFinished(std::chrono::seconds(60)));
            const OurRead ours = ReadWithOurLayer(QDir(out.path()).filePath("t_raw.fif"));
            ASSERT_TRUE(ours.ok);
            ASSERT_EQ(ours.data.cols(), 7 + 3 * 130);
            read[sampleMajor ? 1 : 0] = ours.data;
        }
        // Walks both matrices as flat arrays, which is possible because they have the same shape.
        // The two results are compared with each other and not with the pattern, and a NaN has to
        // meet a NaN.
        for (Eigen::Index i = 0; i < read[0].size(); ++i) {
            const double a = read[0].data()[i];
            const double b = read[1].data()[i];
            ASSERT_TRUE(a == b || (std::isnan(a) && std::isnan(b))) << i;
        }
    }
    // One stream: a sample-major block is the row itself.
    channels.clear();
    channels[AI1] = Channel(AI1, 1, 1000.0);
    params.outputDir = dir.path().toStdString();
    auto recorder = Make();
    ASSERT_TRUE(recorder->StartRecording());
    const SampleBlock block = MakeBlock({AI1}, {0}, 0, 50);
    std::vector<uint32_t> words;
    for (const double value : block.channels[0].samples) words.push_back(fileWord(value));
    ASSERT_TRUE(recorder->ProcessSamples(words.data(), 50, {AI1}));
    recorder->StopRecording();
    ASSERT_TRUE(recorder->WaitUntilFinished(std::chrono::seconds(60)));
    const OurRead ours = ReadWithOurLayer(FifPath());
    ASSERT_TRUE(ours.ok);
    ASSERT_EQ(ours.data.cols(), 50);
    for (int s = 0; s < 50; ++s) ASSERT_DOUBLE_EQ(ours.data(0, s), PatternValue(0, s) * Cal(134)) << s;
}

// Until every recorded channel has carried a value nothing is recorded, and that is logged once
// per channel rather than dropped silently.
TEST_F(FifRecorderTest, ChannelThatNeverCarriesDataIsReported)
{
    channels[AI1] = Channel(AI1, 1, 1000.0);
    channels[AO1] = Channel(AO1, 1, 1000.0);
    auto recorder = Make();
    ASSERT_TRUE(recorder->StartRecording());
    // TRIG1 is not among the recorded channels, so its data cannot stand in for the missing AO1.
    // ProcessData still returns true for all 20 blocks, as waiting is not an end of the recording.
    EXPECT_TRUE(Feed(*recorder, {AI1, TRIG1}, {0, 1}, 0, 20, 100));
    EXPECT_EQ(capture->Count("FifRecorder: No data for stream 0x0c8900"), 1u);
    // Once it arrives, recording starts.
    EXPECT_TRUE(Feed(*recorder, {AI1, AO1}, {0, 1}, 2000, 2, 100));
    recorder->StopRecording();
    ASSERT_TRUE(recorder->WaitUntilFinished(std::chrono::seconds(60)));  // the writer has finished the file
    EXPECT_EQ(capture->Count("wrote 200 samples, status 1"), 1u);
    const OurRead ours = ReadWithOurLayer(FifPath());
    ASSERT_TRUE(ours.ok);
    ASSERT_EQ(ours.data.cols(), 200);
    // The first column of the file is stream sample 2000, the first at which both channels had
    // data. The 2000 earlier samples of AI1 are not kept, and column 199 is sample 2199.
    EXPECT_DOUBLE_EQ(ours.data(0, 0), PatternValue(0, 2000) * Cal(134));
    const nlohmann::json mne = ReadWithMne(FifPath(), dir.filePath("mne.json"));
    ASSERT_TRUE(mne.is_object());
    EXPECT_EQ(mne["data"][1][199], PatternValue(1, 2199) * Cal(137));
}

// A recording that ends without a sample is reported as holding nothing: one warning naming
// its file and why, and the status of how it ended (a stop stays a stop).
TEST_F(FifRecorderTest, RecordingWithoutSamplesSaysSo)
{
    struct Case {
        const char* what;
        std::vector<uint32_t> fedStreams;  // one block of them before the stop; none: no block
        const char* warning;               // empty: the recording holds samples
    };
    const Case cases[] = {
        {"stopped before its first block", {}, "holds no samples: it ended before its first sample was taken"},
        {"a recorded stream never carried data", {AI1}, "holds no samples: 1 recorded stream(s) never carried data"},
        {"samples taken", {AI1, AO1}, ""},
    };
    channels[AI1] = Channel(AI1, 1, 1000.0);
    channels[AO1] = Channel(AO1, 1, 1000.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        capture.reset();  // before the next one: the old capture's end removes every sink
        capture = std::make_shared<LogCapture>();
        // The cases share one path, so a file left by an earlier case could otherwise be taken for
        // the result of this one.
        QFile::remove(FifPath());
        auto recorder = Make();
        ASSERT_TRUE(recorder->StartRecording());
        if (!c.fedStreams.empty()) {
            // The pattern list may be longer than the stream list: with AI1 alone its second entry
            // has no stream to belong to.
            ASSERT_TRUE(recorder->ProcessData(MakeBlock(c.fedStreams, {0, 1}, 0, 100)));
        }
        EXPECT_EQ(recorder->StopRecording(), FifPath().toStdString());
        ASSERT_TRUE(recorder->WaitUntilFinished(std::chrono::seconds(60)));  // the writer has finished the file
        // Holding no samples does not turn a stop into a failure; the warning alone carries that
        // news.
        EXPECT_EQ(recorder->GetEndStatus(), RecordingCompleteStatus::Stopped);
        const std::string warnings = capture->Text(spdlog::level::warn);
        FiffReader reader;
        if (*c.warning == '\0') {
            EXPECT_EQ(warnings.find("holds no samples"), std::string::npos) << warnings;
            EXPECT_TRUE(reader.loadFile(FifPath()));
        } else {
            EXPECT_NE(warnings.find("Recording " + FifPath().toStdString() + " " + c.warning), std::string::npos)
                << warnings;
            EXPECT_EQ(capture->Count("holds no samples"), 1u);
            EXPECT_FALSE(reader.loadFile(FifPath()));  // no reader opens it as a recording
        }
    }
}

// Neither an empty block nor a short row ends the recording: ProcessData returns true for both and
// leaves a log line.
TEST_F(FifRecorderTest, BadBlocksAreLoggedAndTheRecordingGoesOn)
{
    channels[AI1] = Channel(AI1, 1, 1000.0);
    channels[AO1] = Channel(AO1, 1, 1000.0);
    auto recorder = Make();
    ASSERT_TRUE(recorder->StartRecording());
    EXPECT_TRUE(recorder->ProcessData(SampleBlock{}));
    EXPECT_EQ(capture->Count("FifRecorder: SampleBlock empty"), 1u);
    ASSERT_TRUE(Feed(*recorder, {AI1, AO1}, {0, 1}, 0, 1, 100));
    // A row shorter than the first is not read past its end; its channel counts as missing.
    SampleBlock ragged = MakeBlock({AI1, AO1}, {0, 1}, 100, 100);
    // The length of the first row sets the length of the block, so this row is 90 samples short of
    // the 100 expected.
    ragged.channels[1].samples.resize(10);
    EXPECT_TRUE(recorder->ProcessData(ragged));
    EXPECT_EQ(capture->Count("holds 10 samples, not 100"), 1u);
    ASSERT_TRUE(Feed(*recorder, {AI1, AO1}, {0, 1}, 200, 1, 100));
    recorder->StopRecording();
    ASSERT_TRUE(recorder->WaitUntilFinished(std::chrono::seconds(60)));  // the writer has finished the file
    const OurRead ours = ReadWithOurLayer(FifPath());
    ASSERT_TRUE(ours.ok);
    // The damaged block still takes up its full 100 samples, so the block after it keeps its place
    // at 200 to 299.
    ASSERT_EQ(ours.data.cols(), 300);
    EXPECT_DOUBLE_EQ(ours.data(0, 150), PatternValue(0, 150) * Cal(134));
    EXPECT_TRUE(std::isnan(ours.data(1, 150))) << ours.data(1, 150);  // counted as missing: no value
    EXPECT_DOUBLE_EQ(ours.data(1, 250), PatternValue(1, 250) * Cal(137));
    const nlohmann::json mne = ReadWithMne(FifPath(), dir.filePath("mne.json"));
    ASSERT_TRUE(mne.is_object());
    EXPECT_EQ(mne["data"][0].size(), 300u);
}

// The writer never holds up the data path: many seconds queued at once are all written, in order,
// and the pool grows only as far as the writer fell behind.
TEST_F(FifRecorderTest, LongBlocksSpanningManyBuffers)
{
    channels[AI1] = Channel(AI1, 1, 1000.0);
    auto recorder = Make();
    ASSERT_TRUE(recorder->StartRecording());
    // 12345 is no multiple of 1000, so the first block ends 345 samples into a second and the next
    // one has to continue from there.
    ASSERT_TRUE(Feed(*recorder, {AI1}, {0}, 0, 2, 12345));
    recorder->StopRecording();
    ASSERT_TRUE(recorder->WaitUntilFinished(std::chrono::seconds(60)));  // the writer has finished the file
    // 24690 samples at one buffer per 1000 fill 24 buffers and part of another, so 25 is the most
    // that can be waiting even if the writer has not begun.
    EXPECT_LE(recorder->GetPeakQueueDepth(), 25u);
    const OurRead ours = ReadWithOurLayer(FifPath());
    ASSERT_TRUE(ours.ok);
    ASSERT_EQ(ours.data.cols(), 24690);
    for (int s = 0; s < 24690; ++s) {
        ASSERT_DOUBLE_EQ(ours.data(0, s), PatternValue(0, s) * Cal(134)) << s;
    }
    const nlohmann::json mne = ReadWithMne(FifPath(), dir.filePath("mne.json"));
    ASSERT_TRUE(mne.is_object());
    EXPECT_EQ(mne["data"][0].size(), 24690u);
}

// Set-up does not open the FIFF file, so the recorder is ready and the failure appears in
// StartRecording. From then on it behaves like a recorder that never started, with WriteFailed as
// its status.
TEST_F(FifRecorderTest, FileThatCannotBeOpenedIsAWriteFailure)
{
    channels[AI1] = Channel(AI1, 1, 1000.0);
    params.writeChannelsFile = true;
    auto recorder = Make();
    ASSERT_TRUE(recorder->IsReady());
    // Made after set-up and before the start. A directory of that name makes opening fail whatever
    // rights the user has.
    ASSERT_TRUE(QDir(dir.path()).mkdir("t_raw.fif"));  // a directory where the file should go
    EXPECT_FALSE(recorder->StartRecording());
    EXPECT_EQ(recorder->GetEndStatus(), RecordingCompleteStatus::WriteFailed);
    EXPECT_FALSE(recorder->ProcessData(MakeBlock({AI1}, {0}, 0, 100)));
    EXPECT_EQ(recorder->StopRecording(), "");
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("t_channels.tsv")));  // a refused recording leaves no file
}

// Channels announced but not yet carrying data are not recorded; with none valid the file would
// hold no channel information, which readers reject. Such a recording is refused, and no file is
// left behind.
TEST_F(FifRecorderTest, NothingToRecordIsRefused)
{
    // The channel is known but not valid. Set-up accepts that, so the refusal has to come from
    // StartRecording, before the FIFF file or the channel table is left on disk.
    channels[AI1] = Channel(AI1, 1, 1000.0, false);
    params.writeChannelsFile = true;
    auto recorder = Make();
    ASSERT_TRUE(recorder->IsReady());
    EXPECT_FALSE(recorder->StartRecording());
    EXPECT_FALSE(recorder->ProcessData(MakeBlock({AI1}, {0}, 0, 100)));
    EXPECT_EQ(recorder->StopRecording(), "");
    EXPECT_FALSE(QFileInfo::exists(FifPath()));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("t_channels.tsv")));
}

}  // namespace
