// The recorder inside a BIDS dataset, and the files of a recording that does not start: a
// recording never replaces a file, and one that does not start leaves none behind.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>

#include "recorder_test_support.h"
#include "sorvane/base/sorvane_version.h"
#include "sorvane/recording/fif_recorder.h"
#include "sorvane/recording/fiff_reader.h"
#include "temp_dir.h"

using namespace Sorvane;
using namespace SorvaneTest;

namespace {

namespace fs = std::filesystem;

const uint32_t S1_BZ = MakeStreamId(0, 26, 0);
const uint32_t S2_BZ = MakeStreamId(0, 26, 1);
const uint32_t TRIG1 = MakeStreamId(0, 143, 0);
const uint32_t AI1 = MakeStreamId(0, 134, 8);

nlohmann::json ReadJson(const QString& path)
{
    return nlohmann::json::parse(ReadFileBytes(path).toStdString(), nullptr, false);
}

class FifRecorderBidsTest : public ::testing::Test, protected RecorderInputs {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        capture = std::make_shared<LogCapture>();
        root = dir.path() + "/ds";
        params.bids = true;
        params.bidsRoot = root.toStdString();
        params.bidsEntities.sub = "01";
        params.bidsEntities.task = "rest";
        params.writeChannelsFile = true;
        model->chassis.resize(1);
        model->chassis[0].serial = uint64_t{47} << 8;  // serial text 00001B
        channels[S1_BZ] = Channel(S1_BZ, 1, 1000.0);
        channels[S2_BZ] = Channel(S2_BZ, 2, 1000.0);
        channels[TRIG1] = Channel(TRIG1, 1, 1000.0);
        channels[AI1] = Channel(AI1, 1, 1000.0);
    }

    // Records `samples` samples per channel and stops.
    void Record(FifRecorder& recorder, size_t samples)
    {
        ASSERT_TRUE(recorder.StartRecording());
        if (samples > 0) {
            ASSERT_TRUE(recorder.ProcessData(MakeBlock({S1_BZ, S2_BZ, TRIG1, AI1}, {0, 1, 2, 3}, 0, samples)));
        }
        ASSERT_FALSE(recorder.StopRecording().empty());
        ASSERT_TRUE(recorder.WaitUntilFinished(std::chrono::seconds(60)));  // the writer has finished the file
    }

    QTemporaryDir dir;
    QString root;
    std::shared_ptr<LogCapture> capture;
};

TEST_F(FifRecorderBidsTest, RecordingWritesItsFilesUnderTheChosenRun)
{
    params.powerLineFrequency = 50;
    params.taskDescription = "eyes open";
    params.participantAge = "30";
    params.participantExtra = {{"group", "control"}};
    helmet.name = "Tarn4.R";
    auto recorder = Make();
    ASSERT_TRUE(recorder->IsReady());
    EXPECT_TRUE(params.bidsEntities.run.empty());  // the application's record keeps its empty run
    const QString base = root + "/sub-01/meg/sub-01_task-rest_run-01";
    EXPECT_EQ(QString::fromStdString(recorder->GetFiffFilePath()), base + "_meg.fif");
    // Before the start only the claimed, empty data file exists.
    EXPECT_EQ(FilesBelow(root.toStdString()), std::set<std::string>({"sub-01/meg/sub-01_task-rest_run-01_meg.fif"}));

    // A second recorder of the same entities meanwhile takes the next run.
    EXPECT_EQ(QString::fromStdString(Make()->GetFiffFilePath()), root + "/sub-01/meg/sub-01_task-rest_run-02_meg.fif");

    Record(*recorder, 1500);
    EXPECT_EQ(FilesBelow(root.toStdString()),
              std::set<std::string>({"participants.tsv", "sub-01/sub-01_scans.tsv",
                                     "sub-01/meg/sub-01_coordsystem.json", "sub-01/meg/sub-01_task-rest_run-01_meg.fif",
                                     "sub-01/meg/sub-01_task-rest_run-01_meg.json",
                                     "sub-01/meg/sub-01_task-rest_run-01_channels.tsv",
                                     "sub-01/meg/sub-01_task-rest_run-01_channels.json"}));

    const nlohmann::json meg = ReadJson(base + "_meg.json");
    EXPECT_EQ(meg["RecordingDuration"], 1.5);
    EXPECT_EQ(meg["SamplingFrequency"], 1000.0);
    EXPECT_EQ(meg["PowerLineFrequency"], 50.0);
    EXPECT_EQ(meg["MEGChannelCount"], 2);
    EXPECT_EQ(meg["TriggerChannelCount"], 1);
    EXPECT_EQ(meg["MiscChannelCount"], 1);
    EXPECT_EQ(meg["DeviceSerialNumber"], "00001B");
    EXPECT_EQ(meg["ManufacturersModelName"], "Tarn4.R");
    EXPECT_EQ(meg["TaskName"], "rest");
    EXPECT_EQ(meg["TaskDescription"], "eyes open");
    EXPECT_EQ(meg["DigitizedLandmarks"], false);
    EXPECT_EQ(meg["SoftwareVersions"], std::string("core:") + coreVERSION_STR);

    EXPECT_EQ(ReadFileBytes(root + "/participants.tsv"),
              "participant_id\tage\tsex\thand\tgroup\nsub-01\t30\tn/a\tn/a\tcontrol\n");
    const QByteArray scans = ReadFileBytes(root + "/sub-01/sub-01_scans.tsv");
    EXPECT_TRUE(scans.startsWith("filename\tacq_time\nmeg/sub-01_task-rest_run-01_meg.fif\t20")) << scans.toStdString();
    EXPECT_EQ(ReadJson(root + "/sub-01/meg/sub-01_coordsystem.json")["MEGCoordinateSystem"], "Other");
    EXPECT_EQ(ReadJson(base + "_channels.json").size(), 9u);
    const OurRead read = ReadWithOurLayer(base + "_meg.fif");
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(read.data.cols(), 1500);
}

TEST_F(FifRecorderBidsTest, SoftwareVersions)
{
    struct Case {
        const char* extraKey;
        const char* extra;
        std::string versions;
    };
    const std::string core = std::string("core:") + coreVERSION_STR;
    const std::vector<Case> cases = {
        {"gui", "{\"version\": \"2.3\"}", core + ",gui:2.3"},
        {"gui", "{\"version\": 3}", core},
        {"gui", "not json", core},
        {"gui", "[\"2.3\"]", core},
        {"app", "{\"version\": \"2.3\"}", core},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        params.descriptionExtraKey = c.extraKey;
        params.descriptionExtra = c.extra;
        auto recorder = Make();
        Record(*recorder, 1);
        const nlohmann::json meg =
            ReadJson(QString::fromStdString(recorder->GetFiffFilePath()).replace("_meg.fif", "_meg.json"));
        EXPECT_EQ(meg["SoftwareVersions"], c.versions);
    }
}

TEST_F(FifRecorderBidsTest, WithoutChannelTableNoChannelsSidecar)
{
    params.writeChannelsFile = false;
    params.bidsEntities.ses = "a";
    auto recorder = Make();
    Record(*recorder, 10);
    const std::set<std::string> files = FilesBelow(root.toStdString());
    EXPECT_EQ(files.count("sub-01/ses-a/meg/sub-01_ses-a_task-rest_run-01_channels.tsv"), 0u);
    EXPECT_EQ(files.count("sub-01/ses-a/meg/sub-01_ses-a_task-rest_run-01_channels.json"), 0u);
    EXPECT_EQ(files.count("sub-01/ses-a/sub-01_ses-a_scans.tsv"), 1u);
}

// A recording never replaces a file: a run given again, or a plain recording with a stem in use,
// is refused and every existing file stays as it was.
TEST_F(FifRecorderBidsTest, ExistingRecordingIsNeverReplaced)
{
    struct Case {
        const char* what;
        bool bids;
        QString fif;
        QString table;
    };
    const QString meg = root + "/sub-01/meg/sub-01_task-rest_run-05";
    const std::vector<Case> cases = {
        {"an explicit run whose files exist", true, meg + "_meg.fif", meg + "_channels.tsv"},
        {"a plain recording with the same stem", false, dir.path() + "/t_raw.fif", dir.path() + "/t_channels.tsv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(c.fif).absolutePath()));
        ASSERT_TRUE(WriteFileBytes(c.fif, "earlier recording"));
        ASSERT_TRUE(WriteFileBytes(c.table, "earlier table"));
        params.bids = c.bids;
        params.bidsEntities.run = "05";
        params.outputDir = dir.path().toStdString();
        params.fileStem = "t";
        auto recorder = Make();
        ASSERT_TRUE(recorder->IsReady());
        EXPECT_FALSE(recorder->StartRecording());
        recorder.reset();
        EXPECT_EQ(ReadFileBytes(c.fif), "earlier recording");
        EXPECT_EQ(ReadFileBytes(c.table), "earlier table");
    }
    EXPECT_EQ(capture->Count("exists already; a recording never replaces a file"), 2u);
    // Nothing of the refused BIDS recording was entered into the dataset.
    EXPECT_FALSE(QFile::exists(root + "/participants.tsv"));
    EXPECT_FALSE(QFile::exists(root + "/sub-01/meg/sub-01_coordsystem.json"));
}

// A recording that does not start leaves no file behind, also the run it had claimed.
TEST_F(FifRecorderBidsTest, RecordingThatDoesNotStartLeavesNoFile)
{
    struct Case {
        const char* what;
        bool bids;
        bool anyValidChannel;
        bool start;
    };
    const std::vector<Case> cases = {
        {"plain, no channel carries data", false, false, true},
        {"BIDS, no channel carries data", true, false, true},
        {"BIDS, released without a start", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir out;
        params.bids = c.bids;
        params.bidsRoot = (out.path() + "/ds").toStdString();
        params.outputDir = (out.path() + "/plain").toStdString();
        for (auto& [id, info] : channels) {
            info.valid = c.anyValidChannel;
        }
        auto recorder = Make();
        ASSERT_TRUE(recorder->IsReady());
        if (c.start) {
            EXPECT_FALSE(recorder->StartRecording());
            EXPECT_EQ(FilesBelow(out.path().toStdString()), std::set<std::string>());
        }
        recorder.reset();
        EXPECT_EQ(FilesBelow(out.path().toStdString()), std::set<std::string>());
    }
}

TEST_F(FifRecorderBidsTest, LabelsThatLeaveTheDatasetAreRefused)
{
    for (const char* sub : {"..", "../../x", "a/b", "01_x"}) {
        SCOPED_TRACE(sub);
        params.bidsEntities.sub = sub;
        auto recorder = Make();
        EXPECT_FALSE(recorder->IsReady());
        EXPECT_FALSE(recorder->StartRecording());
    }
    EXPECT_EQ(FilesBelow(dir.path().toStdString()), std::set<std::string>());
    EXPECT_EQ(capture->Count("BidsWriter: invalid sub label"), 4u);
}

// A recording stopped before its first sample reached the file is no recording: it leaves
// nothing of its own, neither in a dataset nor in a plain directory, and takes back the
// participants row and the dataset files it had entered.
TEST_F(FifRecorderBidsTest, RecordingWithoutSamplesLeavesNothing)
{
    struct Case {
        const char* what;
        bool bids;
        bool earlierRun;  // the subject has a recording already
    };
    const std::vector<Case> cases = {
        {"plain", false, false},
        {"BIDS, a new subject", true, false},
        {"BIDS, beside an earlier run", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir out;
        params.bids = c.bids;
        params.bidsRoot = (out.path() + "/ds").toStdString();
        params.outputDir = (out.path() + "/plain").toStdString();
        params.fileStem = "t";
        params.participantAge = "n/a";
        fs::create_directories(params.bidsRoot);
        fs::create_directories(params.outputDir);
        if (c.earlierRun) {
            auto earlier = Make();
            Record(*earlier, 10);
        }
        const auto before = ContentBelow(out.path().toStdString());

        params.participantAge = "30";  // the empty recording enters the participant anew
        auto recorder = Make();
        Record(*recorder, 0);
        EXPECT_EQ(recorder->GetEndStatus(), RecordingCompleteStatus::Stopped);
        EXPECT_EQ(ContentBelow(out.path().toStdString()), before);
        EXPECT_GE(capture->Count("holds no samples"), 1u);
        EXPECT_GE(capture->Count("Recording " + recorder->GetFiffFilePath() + " left nothing: removed " +
                                 recorder->GetFiffFilePath()),
                  1u);
    }
}

// A write that fails (here: the writer's seam throws where a full disk would refuse the buffer)
// ends the recording with status 4. When it is the first write, no sample reached the file, which
// no reader would open: the recording leaves nothing, as one without samples, and adds no scans
// row. A later one leaves the file cut back to its last complete buffer, which both readers open,
// with its sidecar and scans row.
TEST_F(FifRecorderBidsTest, AFailedWriteLeavesNothingOrAFileEveryReaderOpens)
{
    struct Case {
        const char* what;
        bool bids;
        bool earlierRun;   // the subject has a recording already
        int failingWrite;  // the buffer whose write fails, from 1
    };
    const std::vector<Case> cases = {
        {"plain, the first write fails", false, false, 1},
        {"BIDS, a new subject, the first write fails", true, false, 1},
        {"BIDS beside an earlier run, the first write fails", true, true, 1},
        {"plain, the second write fails", false, false, 2},
        {"BIDS beside an earlier run, the second write fails", true, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir out;
        params.bids = c.bids;
        params.bidsRoot = (out.path() + "/ds").toStdString();
        params.outputDir = (out.path() + "/plain").toStdString();
        params.fileStem = "t";
        fs::create_directories(params.bidsRoot);
        fs::create_directories(params.outputDir);
        if (c.earlierRun) {
            auto earlier = Make();
            Record(*earlier, 10);
        }
        const auto before = ContentBelow(out.path().toStdString());
        const std::set<std::string> filesBefore = FilesBelow(out.path().toStdString());
        capture.reset();  // before the next one: the old capture's end removes every sink
        capture = std::make_shared<LogCapture>();

        auto recorder = Make();
        int writes = 0;
        recorder->SetWriterHooksForTesting(
            [&] {
                if (++writes == c.failingWrite) {
                    throw std::runtime_error("No space left on device");
                }
            },
            std::chrono::seconds(60));
        std::atomic<int> endReports{0};  // what the owner reports the end through
        recorder->SetFinishedHook([&] { ++endReports; });
        Record(*recorder, 1500);  // a full buffer and a partial one
        EXPECT_EQ(recorder->GetEndStatus(), RecordingCompleteStatus::WriteFailed);
        const QString fif = QString::fromStdString(recorder->GetFiffFilePath());
        recorder.reset();  // the writer, and with it the hook, has run to its end
        EXPECT_EQ(endReports, 1);
        EXPECT_EQ(capture->Count("status 4"), 1u) << capture->Text();
        EXPECT_EQ(capture->Count("The recording writer threw an exception, caught by the library, which carries on: "
                                 "No space left on device"),
                  1u);
        EXPECT_EQ(capture->Count("FifRecorder: Writing " + fif.toStdString() + " failed; the file is incomplete"), 1u);
        if (c.failingWrite == 1) {
            EXPECT_EQ(FilesBelow(out.path().toStdString()), filesBefore);
            EXPECT_TRUE(ContentBelow(out.path().toStdString()) == before) << "a table the recording changed stays so";
            EXPECT_EQ(capture->Count("Recording " + fif.toStdString() + " left nothing: removed " + fif.toStdString()),
                      1u)
                << capture->Text();
            continue;
        }
        // The first buffer, as both readers see it.
        FiffReader reader;
        ASSERT_TRUE(reader.loadFile(fif)) << reader.errorString().toStdString();
        Eigen::MatrixXd data;
        Eigen::MatrixXd times;
        ASSERT_TRUE(reader.getData(data, times, -1, -1));
        EXPECT_EQ(data.cols(), 1000);
        const nlohmann::json mne = ReadWithMne(fif, out.path() + "/mne.json");
        ASSERT_TRUE(mne.is_object());
        EXPECT_EQ(mne["data"][0].size(), 1000u);
        if (c.bids) {
            const nlohmann::json meg = ReadJson(QString(fif).replace("_meg.fif", "_meg.json"));
            EXPECT_EQ(meg["RecordingDuration"], 1.0);
            const std::string scans =
                ReadFileBytes(QString::fromStdString(params.bidsRoot) + "/sub-01/sub-01_scans.tsv").toStdString();
            EXPECT_NE(scans.find("meg/" + QFileInfo(fif).fileName().toStdString() + "\t"), std::string::npos) << scans;
        }
    }
}

// A BIDS recording the validator would reject is refused before anything is created.
TEST_F(FifRecorderBidsTest, LabelsAValidatorRejectsAreRefused)
{
    struct Case {
        const char* what;
        std::string root;
        std::string sub, task, run;
        const char* record;
    };
    const std::string ds = root.toStdString();
    const std::vector<Case> cases = {
        {"no root", "", "01", "rest", "", "No BIDS root given"},
        {"no subject", ds, "", "rest", "", "needs a subject and a task label"},
        {"no task", ds, "01", "", "", "needs a subject and a task label"},
        {"a run that is no number", ds, "01", "rest", "x", "BIDS run \"x\" is not a number"},
        {"a run with a letter", ds, "01", "rest", "1a", "BIDS run \"1a\" is not a number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        params.bidsRoot = c.root;
        params.bidsEntities.sub = c.sub;
        params.bidsEntities.task = c.task;
        params.bidsEntities.run = c.run;
        const size_t records = capture->Count(c.record);
        auto recorder = Make();
        EXPECT_FALSE(recorder->IsReady());
        EXPECT_FALSE(recorder->StartRecording());
        EXPECT_EQ(capture->Count(c.record), records + 1);
    }
    EXPECT_EQ(FilesBelow(dir.path().toStdString()), std::set<std::string>());
    EXPECT_FALSE(QFileInfo::exists(root));
}

// "run-1" and "run-01" are one run to every BIDS reader: a given run recorded already under
// another number of leading zeros is refused like the same label, and changes nothing.
TEST_F(FifRecorderBidsTest, TheSameRunIndexIsRefused)
{
    auto first = Make();
    Record(*first, 10);
    const auto before = ContentBelow(root.toStdString());
    for (const char* run : {"1", "001"}) {
        SCOPED_TRACE(run);
        params.bidsEntities.run = run;
        auto again = Make();
        ASSERT_TRUE(again->IsReady());
        EXPECT_FALSE(again->StartRecording());
        again.reset();
        EXPECT_EQ(ContentBelow(root.toStdString()), before);
    }
    EXPECT_EQ(capture->Count(root.toStdString() + "/sub-01/meg/sub-01_task-rest_run-01_meg.fif exists already as run"),
              2u);
}

// A sensor marked bad is bad in the file and in its channel table alike: BIDS readers take a
// channel's status from the table.
TEST_F(FifRecorderBidsTest, BadSensorsAreBadInBothChannelTables)
{
    sensors[0x0001].markedBad = true;  // sensor 2: chassis 0, card 0, socket 1
    for (const bool bids : {false, true}) {
        SCOPED_TRACE(bids ? "BIDS" : "plain");
        params.bids = bids;
        params.outputDir = (dir.path() + "/plain").toStdString();
        params.fileStem = "t";
        auto recorder = Make();
        Record(*recorder, 10);
        const QString fif = QString::fromStdString(recorder->GetFiffFilePath());
        const QString table = bids ? QString(fif).replace("_meg.fif", "_channels.tsv")
                                   : QString(fif).replace("_raw.fif", "_channels.tsv");
        std::vector<ChannelFilesEntry> rows;
        ASSERT_TRUE(ChannelsFile::Parse(rows, table.toStdString()));
        std::map<std::string, std::string> status;
        for (const ChannelFilesEntry& row : rows) {
            status[row.getField(CHANNEL_FIELD_NAME).toStdString()] = row.getField(CHANNEL_FIELD_STATUS).toStdString();
        }
        EXPECT_EQ(status, (std::map<std::string, std::string>{
                              {"ai1", "n/a"}, {"s1_bz", "n/a"}, {"s2_bz", "bad"}, {"trig1", "n/a"}}));
        const nlohmann::json mne = ReadWithMne(fif, dir.path() + "/mne.json");
        ASSERT_TRUE(mne.is_object());
        EXPECT_EQ(mne["bads"], nlohmann::json::array({"s2_bz"}));
    }
}

// The meg sidecar's duration counts seconds, not buffers: with this many channels a buffer is a
// fraction of a second.
TEST_F(FifRecorderBidsTest, RecordingDurationWithBuffersShorterThanASecond)
{
    channels.clear();
    std::vector<uint32_t> streams;
    std::vector<size_t> pattern;
    for (uint32_t socket = 0; socket < 600; ++socket) {
        const uint32_t id = MakeStreamId(socket / 64, 26, socket % 64);
        channels[id] = Channel(id, static_cast<int32_t>(socket + 1), 1000.0);
        streams.push_back(id);
        pattern.push_back(socket);
    }
    auto recorder = Make();
    ASSERT_TRUE(recorder->IsReady());
    ASSERT_LT(recorder->GetSamplesPerBuffer(), 1000);
    ASSERT_TRUE(recorder->StartRecording());
    ASSERT_TRUE(recorder->ProcessData(MakeBlock(streams, pattern, 0, 1500)));
    ASSERT_FALSE(recorder->StopRecording().empty());
    ASSERT_TRUE(recorder->WaitUntilFinished(std::chrono::seconds(60)));  // the writer has finished the file
    const nlohmann::json meg =
        ReadJson(QString::fromStdString(recorder->GetFiffFilePath()).replace("_meg.fif", "_meg.json"));
    EXPECT_EQ(meg["RecordingDuration"], 1.5);
}

// The meg sidecar's duration is the file's time span, skipped samples included, as MNE-Python
// reads the file: an outage that the data path marks as skipped makes the file longer than the
// samples it holds. A skip that no sample follows is not in the file.
TEST_F(FifRecorderBidsTest, RecordingDurationIsTheFilesTimeSpanWithItsSkips)
{
    struct Step {
        size_t samples;
        uint64_t skipAfter;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        double seconds;
    };
    const Case cases[] = {
        {"an outage of 3 s between 1.5 s and 1.2 s of samples", {{1500, 3000}, {1200, 0}}, 5.7},
        {"two outages, one inside a buffer", {{700, 250}, {2300, 8000}, {10, 0}}, 11.26},
        {"an outage at the end, no sample after it", {{1500, 4000}}, 1.5},
    };
    const std::vector<uint32_t> streams = {S1_BZ, S2_BZ, TRIG1, AI1};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto recorder = Make();
        ASSERT_TRUE(recorder->StartRecording());
        int64_t first = 0;
        for (const Step& step : c.steps) {
            ASSERT_TRUE(recorder->ProcessData(MakeBlock(streams, {0, 1, 2, 3}, first, step.samples)));
            first += static_cast<int64_t>(step.samples + step.skipAfter);
            recorder->SkipSamples(step.skipAfter);
        }
        ASSERT_FALSE(recorder->StopRecording().empty());
        ASSERT_TRUE(recorder->WaitUntilFinished(std::chrono::seconds(60)));
        const QString fif = QString::fromStdString(recorder->GetFiffFilePath());
        const nlohmann::json meg = ReadJson(QString(fif).replace("_meg.fif", "_meg.json"));
        const nlohmann::json mne = ReadWithMne(fif, dir.path() + "/mne.json");
        ASSERT_TRUE(mne.is_object());
        const double mneSeconds = static_cast<double>(mne["data"][0].size()) / mne["sfreq"].get<double>();
        EXPECT_NEAR(mneSeconds, c.seconds, 1e-9);
        ASSERT_TRUE(meg["RecordingDuration"].is_number()) << meg.dump();
        EXPECT_NEAR(meg["RecordingDuration"].get<double>(), mneSeconds, 1e-9);
    }
}

// A dataset with every kind of channel the recorder writes (magnetometers, trigger, digital and
// analog inputs), an acquisition label, and a recording stopped before its first sample passes
// the BIDS validator.
TEST_F(FifRecorderBidsTest, EveryChannelKindAndAnAcquisitionPassTheValidator)
{
    const std::string validator =
        std::string(std::getenv("SORVANE_SOURCE_DIR") ? std::getenv("SORVANE_SOURCE_DIR") : ".") +
        "/.cache/bids-validator-1.15.0/node_modules/.bin/bids-validator";
    if (::access(validator.c_str(), X_OK) != 0) {
        if (std::getenv("CI") != nullptr) FAIL() << "no BIDS validator at " << validator;
        GTEST_SKIP() << "no BIDS validator at " << validator << "; scripts/install-deps.sh installs it";
    }
    const uint32_t din1 = MakeStreamId(0, 133, 2);
    channels[din1] = Channel(din1, 1, 1000.0);
    BidsDatasetDescription description;
    description.name = "Every channel kind";
    ASSERT_TRUE(BidsWriter::EnsureDataset(root.toStdString(), description));
    params.bidsEntities.acq = "fast";
    params.powerLineFrequency = 50;
    auto recorder = Make();
    ASSERT_TRUE(recorder->StartRecording());
    ASSERT_TRUE(recorder->ProcessData(MakeBlock({S1_BZ, S2_BZ, TRIG1, AI1, din1}, {0, 1, 2, 3, 4}, 0, 1500)));
    ASSERT_FALSE(recorder->StopRecording().empty());
    ASSERT_TRUE(recorder->WaitUntilFinished(std::chrono::seconds(60)));  // the writer has finished the file
    EXPECT_EQ(recorder->GetFiffFilePath(), root.toStdString() + "/sub-01/meg/sub-01_task-rest_acq-fast_run-01_meg.fif");
    const nlohmann::json meg =
        ReadJson(QString::fromStdString(recorder->GetFiffFilePath()).replace("_meg.fif", "_meg.json"));
    EXPECT_EQ(meg["TriggerChannelCount"], 2);
    EXPECT_EQ(meg["MiscChannelCount"], 1);
    params.bidsEntities.sub = "02";
    auto empty = Make();
    Record(*empty, 0);

    // The validator reads no network; as root it runs where there is none to read.
    QStringList command = {QString::fromStdString(validator), "--json", root};
    QString program = "unshare";
    if (::geteuid() == 0) {
        command.prepend("-n");
    } else {
        program = command.takeFirst();
    }
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(program, command);
    ASSERT_TRUE(process.waitForFinished(120000)) << "the validator did not finish";
    const std::string report = process.readAllStandardOutput().toStdString();
    const nlohmann::json result = nlohmann::json::parse(report, nullptr, false);
    ASSERT_TRUE(result.is_object()) << report << process.readAllStandardError().toStdString();
    for (const nlohmann::json& issue : result["issues"]["errors"]) {
        ADD_FAILURE() << "validator error " << issue.value("key", "") << ": " << issue.value("reason", "") << "\n"
                      << issue.dump().substr(0, 2000);
    }
    for (const nlohmann::json& issue : result["issues"]["warnings"]) {
        std::cout << "validator warning " << issue.value("key", "") << ": " << issue.value("reason", "") << "\n";
    }
}

}  // namespace
