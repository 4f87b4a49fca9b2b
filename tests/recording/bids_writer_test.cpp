// The BIDS writer's names, paths, sidecars and tables, checked byte for byte on real files.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "recorder_test_support.h"
#include "sorvane/recording/bids_writer.h"

using namespace Sorvane;
using namespace SorvaneTest;

namespace {

namespace fs = std::filesystem;

// Reads in binary mode, so CR and LF reach the comparison unchanged; a test expecting LF could
// otherwise pass on CRLF output where the platform translates line ends. A file that cannot be
// opened yields an empty string, so a missing output shows up as a text mismatch and not as an
// exception.
std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Makes the parent folders first, so a test can plant a file deep in a dataset that does not exist
// yet. An existing file is truncated, which lets a test replace what the writer left there.
// create_directories is the throwing overload, so a parent that cannot be made ends the test at
// once.
void WriteText(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The argument order is not the order in a file name: run comes before acq here, yet a stem puts
// acq before run. Entities("01", "a", "rest", "02", "x", "p") stands for
// sub-01_ses-a_task-rest_acq-x_run-02_proc-p. An empty string means the entity is not given and
// drops out of the stem.
BidsEntities Entities(std::string sub, std::string ses, std::string task, std::string run, std::string acq = "",
                      std::string proc = "")
{
    BidsEntities entities;
    entities.sub = std::move(sub);
    entities.ses = std::move(ses);
    entities.task = std::move(task);
    entities.run = std::move(run);
    entities.acq = std::move(acq);
    entities.proc = std::move(proc);
    return entities;
}

// A local time point, so the expected text does not depend on the machine's zone.
std::chrono::system_clock::time_point LocalTime(int year, int month, int day, int hour, int minute, int second,
                                                int milliseconds)
{
    std::tm local{};
    // std::tm counts years from 1900 and months from 0, so March 2021 is stored as 121 and 2.
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // A negative value lets mktime work out whether daylight saving applies on that date. The zero
    // left by the initialiser would claim standard time and could move a summer time by an hour.
    local.tm_isdst = -1;
    // mktime reads the fields in the process's current zone, so a ScopedTimeZone has to be in
    // place before this call. std::tm stops at whole seconds, hence the milliseconds are added
    // afterwards.
    return std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(milliseconds);
}

// googletest builds a new fixture object for each test, so every test starts with an empty folder
// and its own capture. The exact message counts in the tests rely on this: messages from one test
// are not added to those of another.
class BidsWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        capture = std::make_shared<LogCapture>();
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/bids-writer-XXXXXX";
        // A fatal failure here makes googletest skip the test body, but TearDown still runs, with
        // root left empty.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
    }
    void TearDown() override
    {
        // The overloads taking an error code do not throw, so cleaning up cannot turn a finished
        // test into a failed one. The code itself is not examined.
        std::error_code error;
        // Listing and deleting entries needs the owner's rights on the folder, so they are put
        // back on root before the removal. This touches root alone, not what lies below it.
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, error);
        // On POSIX, deleting a file depends on the rights of its folder, so tables that a test
        // made read-only go as well. Symbolic links are removed, not followed.
        fs::remove_all(root, error);
    }

    // The writer takes paths as strings, and tests append to this one: Root() + "/a" is a base
    // path to which the writer adds a suffix such as _meg.json.
    std::string Root() const { return root.string(); }

    fs::path root;
    std::shared_ptr<LogCapture> capture;
};

// ---- Names and paths ---------------------------------------------------------------------------

TEST(BidsNamesTest, StemsAndDirectoriesPerEntitySet)
{
    struct Case {
        BidsEntities entities;
        std::string dataStem;
        std::string coordStem;
        std::string megDir;
    };
    // The coordinate system stem keeps only sub, ses and acq, so the runs and tasks of one session
    // share it. An empty subject drops out of both stems, while the directory still has its "sub-"
    // level: "task-rest" goes with "sub-/meg".
    const std::vector<Case> cases = {
        {Entities("01", "", "rest", "02"), "sub-01_task-rest_run-02", "sub-01", "sub-01/meg"},
        {Entities("01", "a", "rest", "02", "x", "p"), "sub-01_ses-a_task-rest_acq-x_run-02_proc-p",
         "sub-01_ses-a_acq-x", "sub-01/ses-a/meg"},
        {Entities("", "", "rest", ""), "task-rest", "", "sub-/meg"},
        {Entities("", "", "", ""), "", "", "sub-/meg"},
        {Entities("7", "b", "", "", "", "q"), "sub-7_ses-b_proc-q", "sub-7_ses-b", "sub-7/ses-b/meg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dataStem);
        EXPECT_EQ(BidsWriter::BuildDataStem(c.entities), c.dataStem);
        EXPECT_EQ(BidsWriter::BuildCoordSystemStem(c.entities), c.coordStem);
        EXPECT_EQ(BidsWriter::BuildRelativeMegDir(c.entities), c.megDir);
    }
}

TEST(BidsNamesTest, ValidLabels)
{
    // Digits and letters of either case may be mixed, and a single character is enough.
    for (const char* label : {"01", "Rest2", "a", "Z9"}) {
        EXPECT_TRUE(BidsWriter::IsValidLabel(label)) << label;
    }
    // '-' joins a key to its label and '_' separates entities, so a label holding either would
    // make a stem ambiguous; '/' and ".." would change the folder. The bytes c3 a9 are one
    // accented letter in UTF-8: letters outside ASCII are refused too.
    for (const char* label : {"", "a-b", "a_b", "a b", "a.b", "..", "a/b", "\xc3\xa9", "a\t"}) {
        EXPECT_FALSE(BidsWriter::IsValidLabel(label)) << label;
    }
}

TEST_F(BidsWriterTest, NextFreeRun)
{
    struct Case {
        // Also the name of the case's dataset folder below root, so it has to be unique in the
        // table and free of '/'.
        const char* what;
        std::vector<std::string> existing;  // data files present in sub-01/meg
        int runWidth;
        std::string run;
    };
    // The width is a minimum for zero padding and not a limit: run 10 with width 1 is "10", and
    // width 0 behaves like no padding. Names are compared as text, so an existing run-1 does not
    // occupy run-01; FindRecordedRun, in contrast, compares the numbers.
    const std::vector<Case> cases = {
        {"empty directory", {}, 2, "01"},
        {"a gap is filled first", {"run-01", "run-03"}, 2, "02"},
        {"after a full sequence", {"run-01", "run-02", "run-03"}, 2, "04"},
        {"width 3", {}, 3, "001"},
        {"width 0", {}, 0, "1"},
        {"width 1 past nine",
         {"run-1", "run-2", "run-3", "run-4", "run-5", "run-6", "run-7", "run-8", "run-9"},
         1,
         "10"},
        {"other widths do not take a run", {"run-1"}, 2, "01"},
        {"only the data file takes a run", {"run-01:_channels.tsv", "run-01:_meg.json"}, 2, "01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path datasetRoot = root / c.what;
        const fs::path megDir = datasetRoot / "sub-01" / "meg";
        for (const std::string& file : c.existing) {
            // An entry is a run with an optional suffix after a colon: "run-01:_channels.tsv"
            // becomes sub-01_task-rest_run-01_channels.tsv. Without a colon, find gives npos,
            // substr(0, npos) keeps the whole entry, and the file gets the data suffix _meg.fif.
            const auto colon = file.find(':');
            const std::string suffix = colon == std::string::npos ? "_meg.fif" : file.substr(colon + 1);
            WriteText(megDir / ("sub-01_task-rest_" + file.substr(0, colon) + suffix), "x");
        }
        // The empty run asks for the next free one. The call writes its choice back into this
        // object, which is why a fresh one is needed for the second query below.
        BidsEntities entities = Entities("01", "", "rest", "");
        const std::string base = BidsWriter::ResolveRecordingBasePath(datasetRoot.string(), entities, c.runWidth);
        EXPECT_EQ(entities.run, c.run);
        // generic_string gives forward slashes, the form the writer returns.
        EXPECT_EQ(base, (megDir / ("sub-01_task-rest_run-" + c.run)).generic_string());
        // A query only: no file is claimed, so an application asking for the next name leaves
        // no empty data file behind, and asking again gives the same run.
        EXPECT_FALSE(fs::exists(base + "_meg.fif"));
        BidsEntities second = Entities("01", "", "rest", "");
        BidsWriter::ResolveRecordingBasePath(datasetRoot.string(), second, c.runWidth);
        EXPECT_EQ(second.run, c.run);
    }
}

TEST_F(BidsWriterTest, BasePathWithAllEntitiesAndAGivenRun)
{
    BidsEntities entities = Entities("01", "a", "rest", "", "x");
    // The root is passed with a trailing slash, and the expected path still has a single one
    // between the root and sub-01.
    EXPECT_EQ(BidsWriter::ResolveRecordingBasePath(Root() + "/", entities, 2),
              Root() + "/sub-01/ses-a/meg/sub-01_ses-a_task-rest_acq-x_run-01");
    // The query does create the folder, although it claims no data file. Sidecar writes count on
    // this, since WriteMegSidecar does not make a missing folder.
    EXPECT_TRUE(fs::is_directory(root / "sub-01/ses-a/meg"));

    // A given run is used as it is, even when its files exist; the recorder refuses to overwrite.
    WriteText(root / "sub-01/meg/sub-01_task-rest_run-7_meg.fif", "data");
    BidsEntities given = Entities("01", "", "rest", "7");
    // With a run given, the width plays no part: "7" is not padded to "07" although the width is
    // 2.
    EXPECT_EQ(BidsWriter::ResolveRecordingBasePath(Root(), given, 2), Root() + "/sub-01/meg/sub-01_task-rest_run-7");
    EXPECT_EQ(given.run, "7");
    EXPECT_EQ(ReadText(root / "sub-01/meg/sub-01_task-rest_run-7_meg.fif"), "data");
}

TEST_F(BidsWriterTest, MegDirectoryThatCannotBeCreated)
{
    // A regular file named sub-01 makes it impossible to create sub-01/meg below it. Unlike
    // removed permissions, this obstacle also holds when the tests run as root.
    WriteText(root / "sub-01", "a file in the way");
    BidsEntities entities = Entities("01", "", "rest", "");
    // The failure is reported through the log, not the return value: the caller still gets the
    // full path and a filled-in run. This differs from an invalid label, for which the result is
    // an empty string.
    EXPECT_EQ(BidsWriter::ResolveRecordingBasePath(Root(), entities, 2),
              Root() + "/sub-01/meg/sub-01_task-rest_run-01");
    EXPECT_EQ(entities.run, "01");
    EXPECT_EQ(capture->Count("BidsWriter: failed to create " + Root() + "/sub-01/meg"), 1u);
}

// Labels become directory and file names: none may lead outside the dataset root.
TEST_F(BidsWriterTest, TraversalLabelsAreRefused)
{
    // The dataset sits one level below the temporary root, so that a file escaping through ".."
    // would land in root, where the last check of this test counts the entries.
    const fs::path datasetRoot = root / "ds";
    fs::create_directories(datasetRoot);
    // The first six rows spoil one entity each, in the order sub, ses, task, run, acq, proc. The
    // last has no path character at all, merely the separator '_'.
    const std::vector<BidsEntities> cases = {
        Entities("..", "", "rest", ""),        Entities("01", "../..", "rest", ""),
        Entities("01", "", "../../x", ""),     Entities("01", "", "rest", "/etc/x"),
        Entities("01", "", "rest", "", "a/b"), Entities("01", "", "rest", "", "", ".."),
        Entities("a_b", "", "rest", ""),
    };
    for (const BidsEntities& bad : cases) {
        SCOPED_TRACE(BidsWriter::BuildDataStem(bad));
        // ResolveRecordingBasePath takes its entities by non-const reference and may fill in the
        // run, so it gets a copy and the table row stays constant.
        BidsEntities entities = bad;
        EXPECT_EQ(BidsWriter::ResolveRecordingBasePath(datasetRoot.string(), entities, 2), "");
        // All labels are checked, not just those in the file's name: the row with the bad task is
        // refused here too, although a coordinate system file name carries no task.
        EXPECT_FALSE(BidsWriter::WriteCoordSystem(datasetRoot.string(), bad, BidsCoordSystem()));
        EXPECT_FALSE(BidsWriter::UpsertScan(datasetRoot.string(), bad, std::chrono::system_clock::now()));
    }
    // Seven rows with three calls each give at least 21 messages. The comparison is not for
    // equality, so one refused call may log more than one.
    EXPECT_GE(capture->Count("BidsWriter: invalid"), cases.size() * 3);
    // Nothing was written anywhere: not in the dataset, not beside or above it.
    EXPECT_TRUE(fs::is_empty(datasetRoot));
    // The single entry left in root is the dataset folder itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);
}

// ---- Sidecars and dataset files ----------------------------------------------------------------

TEST_F(BidsWriterTest, MegSidecarExactBytes)
{
    // Fields not set here keep their defaults, which shows which members are written without being
    // given and which are left out.
    BidsMegSidecar sidecar;
    sidecar.samplingFrequency = 1000.0;
    sidecar.megChannelCount = 2;
    sidecar.triggerChannelCount = 1;
    sidecar.miscChannelCount = 1;
    sidecar.taskName = "rest";
    // Members come in byte order, so MEGChannelCount precedes Manufacturer because 'E' sorts
    // before 'a'. Frequencies keep a decimal (1000.0) while counts do not, an unset line frequency
    // is the text "n/a", and no line break follows the closing brace.
    const std::string minimal = "{\n"
                                "    \"DewarPosition\": \"n/a\",\n"
                                "    \"DigitizedHeadPoints\": false,\n"
                                "    \"DigitizedLandmarks\": false,\n"
                                "    \"MEGChannelCount\": 2,\n"
                                "    \"Manufacturer\": \"Pellmoray Medical\",\n"
                                "    \"MiscChannelCount\": 1,\n"
                                "    \"PowerLineFrequency\": \"n/a\",\n"
                                "    \"RecordingType\": \"continuous\",\n"
                                "    \"SamplingFrequency\": 1000.0,\n"
                                "    \"SoftwareFilters\": \"n/a\",\n"
                                "    \"TaskName\": \"rest\",\n"
                                "    \"TriggerChannelCount\": 1\n"
                                "}";
    ASSERT_TRUE(BidsWriter::WriteMegSidecar(Root() + "/a", sidecar));
    EXPECT_EQ(ReadText(root / "a_meg.json"), minimal);

    // The same object and base path are used again, so the second write must replace the first
    // file completely.
    sidecar.powerLineFrequency = 50;
    sidecar.recordingDuration = 120.0;
    sidecar.epoched = true;
    sidecar.epochLength = 2.5;
    sidecar.deviceSerialNumber = "00001B";
    sidecar.manufacturersModelName = "Tarn4.R";
    sidecar.softwareVersions = "core:1.0";
    sidecar.taskDescription = "eyes closed, \xc3\xa9";
    sidecar.digitizedHeadPoints = true;
    // Against the minimal text, the device serial, model name, software versions, duration, epoch
    // length and task description now appear, each in its sorted place, and the recording type
    // changes to epoched.
    const std::string full = "{\n"
                             "    \"DeviceSerialNumber\": \"00001B\",\n"
                             "    \"DewarPosition\": \"n/a\",\n"
                             "    \"DigitizedHeadPoints\": true,\n"
                             "    \"DigitizedLandmarks\": false,\n"
                             "    \"EpochLength\": 2.5,\n"
                             "    \"MEGChannelCount\": 2,\n"
                             "    \"Manufacturer\": \"Pellmoray Medical\",\n"
                             "    \"ManufacturersModelName\": \"Tarn4.R\",\n"
                             "    \"MiscChannelCount\": 1,\n"
                             "    \"PowerLineFrequency\": 50.0,\n"
                             "    \"RecordingDuration\": 120.0,\n"
                             "    \"RecordingType\": \"epoched\",\n"
                             "    \"SamplingFrequency\": 1000.0,\n"
                             "    \"SoftwareFilters\": \"n/a\",\n"
                             "    \"SoftwareVersions\": \"core:1.0\",\n"
                             "    \"TaskDescription\": \"eyes closed, \xc3\xa9\",\n"
                             "    \"TaskName\": \"rest\",\n"
                             "    \"TriggerChannelCount\": 1\n"
                             "}";
    ASSERT_TRUE(BidsWriter::WriteMegSidecar(Root() + "/a", sidecar));
    EXPECT_EQ(ReadText(root / "a_meg.json"), full);

    // Epoch length only for an epoched recording; the type follows the flag alone.
    struct Case {
        bool epoched;
        double epochLength;
        bool hasEpochLength;
        const char* type;
    };
    // Neither row may write EpochLength: the first is epoched but has length 0, the second has
    // length 2 but is continuous. The case where it is written is the full text above, with 2.5.
    for (const Case& c : {Case{true, 0.0, false, "epoched"}, Case{false, 2.0, false, "continuous"}}) {
        sidecar.epoched = c.epoched;
        sidecar.epochLength = c.epochLength;
        ASSERT_TRUE(BidsWriter::WriteMegSidecar(Root() + "/b", sidecar));
        // Exact bytes are settled above, so these rows parse the file and look just at the two
        // members that vary.
        const auto json = nlohmann::json::parse(ReadText(root / "b_meg.json"));
        EXPECT_EQ(json.contains("EpochLength"), c.hasEpochLength);
        EXPECT_EQ(json["RecordingType"], c.type);
    }
}

TEST_F(BidsWriterTest, CoordSystemAndChannelsSidecars)
{
    BidsEntities entities = Entities("01", "a", "rest", "02", "x");
    // No ResolveRecordingBasePath call precedes the write in this test, so the session's folder is
    // made by hand.
    fs::create_directories(root / "sub-01/ses-a/meg");
    // The name carries acq but neither task nor run, although both are set in the entities: a
    // later recording of the same session and acquisition writes to this same file.
    const fs::path coord = root / "sub-01/ses-a/meg/sub-01_ses-a_acq-x_coordsystem.json";
    // Without a name the system is written as "Other", and its description goes with it.
    BidsCoordSystem other;
    other.coordinateSystemDescription = "sensor array";
    ASSERT_TRUE(BidsWriter::WriteCoordSystem(Root(), entities, other));
    EXPECT_EQ(ReadText(coord), "{\n    \"MEGCoordinateSystem\": \"Other\",\n"
                               "    \"MEGCoordinateSystemDescription\": \"sensor array\",\n"
                               "    \"MEGCoordinateUnits\": \"m\"\n}");
    BidsCoordSystem named = other;
    // The description is still set in this copy, yet it is not written once the system has a name.
    named.coordinateSystem = "CTF";
    ASSERT_TRUE(BidsWriter::WriteCoordSystem(Root(), entities, named));
    EXPECT_EQ(ReadText(coord), "{\n    \"MEGCoordinateSystem\": \"CTF\",\n"
                               "    \"MEGCoordinateUnits\": \"m\"\n}");

    // bx_field is passed first but accessory_socket is expected first: the file is ordered by
    // column name, not by the order given.
    ASSERT_TRUE(BidsWriter::WriteChannelsSidecar(Root() + "/c",
                                                 {{"bx_field", "Background x"}, {"accessory_socket", "Socket"}}));
    EXPECT_EQ(ReadText(root / "c_channels.json"),
              "{\n    \"accessory_socket\": {\n        \"Description\": \"Socket\"\n    },\n"
              "    \"bx_field\": {\n        \"Description\": \"Background x\"\n    }\n}");
    ASSERT_TRUE(BidsWriter::WriteChannelsSidecar(Root() + "/d", {}));
    // With no columns the file holds the JSON value null, not an empty object.
    EXPECT_EQ(ReadText(root / "d_channels.json"), "null");

    // A directory that does not exist is not created here: the write fails and says where.
    EXPECT_FALSE(BidsWriter::WriteMegSidecar(Root() + "/missing/e", BidsMegSidecar()));
    EXPECT_EQ(capture->Count("BidsWriter: failed to write " + Root() + "/missing/e_meg.json"), 1u);
}

TEST_F(BidsWriterTest, ParticipantsSidecarMerging)
{
    struct Case {
        const char* what;
        const char* stored;  // nullptr: no file
        std::map<std::string, std::string> extra;
        std::string expected;
    };
    // The three fragments join in alphabetical order of their columns. age and hand end in a comma
    // and line break; sex does not, so it can close the object or be followed by another member,
    // as in the "zz" row.
    const std::string standard = "    \"age\": {\n        \"Description\": \"Age of the participant\",\n"
                                 "        \"Units\": \"years\"\n    },\n";
    const std::string hand = "    \"hand\": {\n        \"Description\": \"Handedness of the participant\"\n    },\n";
    const std::string sex = "    \"sex\": {\n        \"Description\": \"Biological sex of the participant\"\n    }";
    // Merging works on whole columns: the stored age has no Units, and none is added to it.
    // Precedence runs from the stored entry over the standard text, and an extra column given by
    // the caller takes the place of a standard one, as with sex.
    const std::vector<Case> cases = {
        {"no file", nullptr, {}, "{\n" + standard + hand + sex + "\n}"},
        {"an array is replaced", "[1, 2]", {}, "{\n" + standard + hand + sex + "\n}"},
        {"text that is not JSON is replaced", "{\"age\": ", {}, "{\n" + standard + hand + sex + "\n}"},
        {"a stored description stays, other members too",
         "{\"zz\": 1, \"age\": {\"Description\": \"Age at scan\"}}",
         {},
         "{\n    \"age\": {\n        \"Description\": \"Age at scan\"\n    },\n" + hand + sex + ",\n    \"zz\": 1\n}"},
        {"an extra column is added and replaces a standard one",
         nullptr,
         {{"group", "Study group"}, {"sex", "Sex"}},
         "{\n" + standard + "    \"group\": {\n        \"Description\": \"Study group\"\n    },\n" + hand +
             "    \"sex\": {\n        \"Description\": \"Sex\"\n    }\n}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path datasetRoot = root / c.what;
        fs::create_directories(datasetRoot);
        // With nullptr no file is planted, so the call has to create it.
        if (c.stored != nullptr) {
            WriteText(datasetRoot / "participants.json", c.stored);
        }
        ASSERT_TRUE(BidsWriter::WriteParticipantsSidecar(datasetRoot.string(), c.extra));
        EXPECT_EQ(ReadText(datasetRoot / "participants.json"), c.expected);
    }
}

// A stored file nested too deep to be written back is left as it is: writing it would overflow
// the stack, and replacing it would lose its members.
TEST_F(BidsWriterTest, DeeplyNestedStoredFilesAreNotRewritten)
{
    // An object holding 100000 nested arrays: valid JSON, so the rule that replaces unreadable
    // text does not apply to it.
    const std::string deep = "{\"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
    WriteText(root / "participants.json", deep);
    WriteText(root / "dataset_description.json", deep);
    EXPECT_FALSE(BidsWriter::WriteParticipantsSidecar(Root(), {}));
    EXPECT_FALSE(BidsWriter::WriteDatasetDescription(Root(), BidsDatasetDescription()));
    EXPECT_EQ(ReadText(root / "participants.json"), deep);
    EXPECT_EQ(ReadText(root / "dataset_description.json"), deep);
    // One message from each of the two refused calls.
    EXPECT_EQ(capture->Count("is nested deeper than 256 levels; it is left as it is"), 2u);
    // A file nested as deep as the limit is merged.
    const std::string limit = "{\"x\": " + std::string(255, '[') + std::string(255, ']') + "}";
    // The outer object is one level and the 255 arrays are the rest, which makes exactly 256. One
    // more array would put the file over the limit.
    WriteText(root / "participants.json", limit);
    EXPECT_TRUE(BidsWriter::WriteParticipantsSidecar(Root(), {}));
    // Finding a standard column proves that the file was merged and written, which the return
    // value alone would not show.
    EXPECT_NE(ReadText(root / "participants.json").find("\"age\""), std::string::npos);
}

TEST_F(BidsWriterTest, DatasetDescriptionMerging)
{
    // Funding is a member the description type is not given here, so it has to survive; Name is
    // given below and has to change.
    WriteText(root / "dataset_description.json", "{\"Funding\": [\"X\"], \"Name\": \"old\"}");
    BidsDatasetDescription description;
    description.name = "Study";
    ASSERT_TRUE(BidsWriter::WriteDatasetDescription(Root(), description));
    // The caller gave no authors and the stored file has none, so the default author is written.
    // In the curated case below the stored authors win over that default.
    EXPECT_EQ(ReadText(root / "dataset_description.json"),
              "{\n    \"Authors\": [\n        \"Pellmoray Medical\"\n    ],\n"
              "    \"BIDSVersion\": \"1.10.0\",\n    \"DatasetType\": \"raw\",\n"
              "    \"Funding\": [\n        \"X\"\n    ],\n    \"Name\": \"Study\"\n}");

    // A description the lab curated: what the caller leaves empty is not given and stays.
    const std::string curated = "{\"Authors\": [\"A. Lab\", \"B. Lab\"], \"Keywords\": [\"opm\"], "
                                "\"License\": \"CC-BY-4.0\", \"Name\": \"Curated\"}";
    WriteText(root / "curated/dataset_description.json", curated);
    ASSERT_TRUE(BidsWriter::WriteDatasetDescription(Root() + "/curated", BidsDatasetDescription()));
    const auto kept = nlohmann::json::parse(ReadText(root / "curated/dataset_description.json"));
    // Just the curated members are compared, because the write may add others, such as
    // BIDSVersion, to the same file.
    for (const char* member : {"Authors", "Keywords", "License", "Name"}) {
        EXPECT_EQ(kept[member], nlohmann::json::parse(curated)[member]) << member;
    }

    description.authors = {"A. Author", "B. Author"};
    description.license = "CC0";
    description.keywords = {"opm", "meg"};
    // Neither new nor new/root exists. Writing the description creates both levels, unlike
    // WriteMegSidecar, which fails on a missing folder.
    ASSERT_TRUE(BidsWriter::WriteDatasetDescription(Root() + "/new/root", description));
    const auto json = nlohmann::json::parse(ReadText(root / "new/root/dataset_description.json"));
    // Two plain strings in braces make a JSON array; nlohmann::json builds an object only when
    // each element is itself a pair that starts with a string.
    EXPECT_EQ(json["Authors"], nlohmann::json({"A. Author", "B. Author"}));
    EXPECT_EQ(json["License"], "CC0");
    EXPECT_EQ(json["Keywords"], nlohmann::json({"opm", "meg"}));
}

TEST_F(BidsWriterTest, EnsureDatasetWritesOnlyWhatIsMissing)
{
    BidsDatasetDescription description;
    description.name = "Study";
    // One call on an empty root has to produce the README, the participants table with nothing but
    // its header, and its sidecar.
    ASSERT_TRUE(BidsWriter::EnsureDataset(Root(), description));
    const std::string readme = "Study\n\nBIDS dataset created by SORvane (Pellmoray Medical).\n";
    EXPECT_EQ(ReadText(root / "README"), readme);
    EXPECT_EQ(ReadText(root / "participants.tsv"), "participant_id\tage\tsex\thand\n");
    EXPECT_TRUE(fs::exists(root / "participants.json"));

    // A second call keeps README and the table; a README text replaces the file.
    WriteText(root / "participants.tsv", "participant_id\tage\tsex\thand\nsub-01\t30\tF\tR\n");
    // The default README was built from the name Study. Renaming must not regenerate it, since the
    // user may have edited the file; only an explicit readme text replaces it.
    description.name = "Other";
    ASSERT_TRUE(BidsWriter::EnsureDataset(Root(), description));
    EXPECT_EQ(ReadText(root / "README"), readme);
    EXPECT_EQ(ReadText(root / "participants.tsv"), "participant_id\tage\tsex\thand\nsub-01\t30\tF\tR\n");
    description.readme = "My own words.\n";
    ASSERT_TRUE(BidsWriter::EnsureDataset(Root(), description));
    EXPECT_EQ(ReadText(root / "README"), "My own words.\n");

    // A root that cannot be created: false, and nothing is written.
    WriteText(root / "afile", "x");
    // The first root lies below a regular file and the second is that file itself. Neither can
    // become a folder, so the two calls log one message each.
    EXPECT_FALSE(BidsWriter::EnsureDataset(Root() + "/afile/ds", description));
    EXPECT_FALSE(BidsWriter::WriteDatasetDescription(Root() + "/afile", description));
    EXPECT_EQ(capture->Count("BidsWriter: failed to create dataset root"), 2u);
    EXPECT_EQ(ReadText(root / "afile"), "x");
}

// ---- Tables --------------------------------------------------------------------------------------

TEST_F(BidsWriterTest, ParticipantUpserts)
{
    // The fields are the table before the call, the participant to insert or update, and the whole
    // table expected afterwards.
    struct Case {
        const char* what;
        const char* stored;  // nullptr: no table
        BidsParticipant participant;
        std::string expected;
    };
    // Sets the id, age and extra columns. Sex and hand keep their defaults, which count as not
    // given: a new row shows n/a for them, and an existing row keeps its values.
    auto participant = [](std::string id, std::string age, std::map<std::string, std::string> extra = {}) {
        BidsParticipant p;
        p.participantId = std::move(id);
        p.age = std::move(age);
        p.extraColumns = std::move(extra);
        return p;
    };
    // Stored columns keep their order, and missing ones are appended in alphabetical order, fixed
    // and extra mixed: participant_id, age, hand gains group and then sex. A new table starts from
    // the default header instead. Every row is then brought to the header's width, so extra fields
    // are dropped and missing ones become n/a.
    const std::vector<Case> cases = {
        {"a new table: default header, then extra columns by name", nullptr,
         participant("sub-01", "30", {{"zeta", "z"}, {"group", "g"}}),
         "participant_id\tage\tsex\thand\tgroup\tzeta\nsub-01\t30\tn/a\tn/a\tg\tz\n"},
        {"the header of a new dataset", "participant_id\tage\tsex\thand\n", participant("sub-01", "30"),
         "participant_id\tage\tsex\thand\nsub-01\t30\tn/a\tn/a\n"},
        {"the same participant again: n/a is not given, the stored values stay",
         "participant_id\tage\tsex\thand\tgroup\nsub-01\t30\tF\tR\tg\n", participant("sub-01", "n/a"),
         "participant_id\tage\tsex\thand\tgroup\nsub-01\t30\tF\tR\tg\n"},
        {"an empty value is not given either; a given one replaces",
         "participant_id\tage\tsex\thand\tgroup\nsub-01\t30\tF\tR\tg\n", participant("sub-01", "31", {{"group", ""}}),
         "participant_id\tage\tsex\thand\tgroup\nsub-01\t31\tF\tR\tg\n"},
        {"a byte-order mark is no part of the first column",
         "\xEF\xBB\xBFparticipant_id\tage\tsex\thand\nsub-01\t34\tF\tR\n", participant("sub-01", "35"),
         "participant_id\tage\tsex\thand\nsub-01\t35\tF\tR\n"},
        {"a new column: earlier rows hold n/a", "participant_id\tage\tsex\thand\nsub-01\t30\tF\tR\n",
         participant("sub-02", "40", {{"group", "g"}}),
         "participant_id\tage\tsex\thand\tgroup\nsub-01\t30\tF\tR\tn/a\nsub-02\t40\tn/a\tn/a\tg\n"},
        {"two rows with the id are both updated",
         "participant_id\tage\tsex\thand\nsub-01\t1\tF\tR\nsub-02\t2\tM\tL\nsub-01\t3\tF\tR\n",
         participant("sub-01", "9"),
         "participant_id\tage\tsex\thand\nsub-01\t9\tF\tR\nsub-02\t2\tM\tL\nsub-01\t9\tF\tR\n"},
        {"an extra column named age wins", nullptr, participant("sub-01", "30", {{"age", "31"}}),
         "participant_id\tage\tsex\thand\nsub-01\t31\tn/a\tn/a\n"},
        {"CRLF and empty lines are read; LF written", "\r\nparticipant_id\tage\tsex\thand\r\n\r\nsub-02\t2\tM\tL\r\n\n",
         participant("sub-01", "1"), "participant_id\tage\tsex\thand\nsub-02\t2\tM\tL\nsub-01\t1\tn/a\tn/a\n"},
        {"long rows are cut, short ones padded", "participant_id\tage\tsex\thand\nsub-02\t2\tM\tL\tX\tY\nsub-03\t3\n",
         participant("sub-01", "1"),
         "participant_id\tage\tsex\thand\nsub-02\t2\tM\tL\nsub-03\t3\tn/a\tn/a\nsub-01\t1\tn/a\tn/a\n"},
        {"a trailing TAB gives no empty last field", "participant_id\tage\tsex\thand\nsub-02\t2\tM\t\n",
         participant("sub-01", "1"), "participant_id\tage\tsex\thand\nsub-02\t2\tM\tn/a\nsub-01\t1\tn/a\tn/a\n"},
        {"a table without participant_id gains it", "age\tsex\n30\tF\n", participant("sub-01", "1"),
         "age\tsex\thand\tparticipant_id\n30\tF\tn/a\tn/a\n1\tn/a\tn/a\tsub-01\n"},
        {"a new column sorts between the fixed ones", "participant_id\tage\thand\nsub-02\t2\tL\n",
         participant("sub-01", "1", {{"group", "g"}}),
         "participant_id\tage\thand\tgroup\tsex\nsub-02\t2\tL\tn/a\tn/a\nsub-01\t1\tn/a\tg\tn/a\n"},
        {"TAB, CR and LF become blanks", nullptr, participant("sub-01", "3\t0", {{"no\nte", "a\r\nb"}}),
         "participant_id\tage\tsex\thand\tno te\nsub-01\t3 0\tn/a\tn/a\ta  b\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path datasetRoot = root / c.what;
        fs::create_directories(datasetRoot);
        if (c.stored != nullptr) {
            WriteText(datasetRoot / "participants.tsv", c.stored);
        }
        ASSERT_TRUE(BidsWriter::UpsertParticipant(datasetRoot.string(), c.participant));
        EXPECT_EQ(ReadText(datasetRoot / "participants.tsv"), c.expected);
    }
    // All three come from the last row: the age "3\t0", the column name "no\nte" and the value
    // "a\r\nb". Each string is reported once, even the last, whose CR and LF become two blanks. No
    // other row passes such a character.
    EXPECT_EQ(capture->Count("contains a tab or line break"), 3u);
}

// Sets the process's time zone for one test.
class ScopedTimeZone {
public:
    // The environment belongs to the whole process, so the old value is saved before it is
    // overwritten. It is copied into a string because the pointer from getenv may become invalid
    // with the next setenv.
    explicit ScopedTimeZone(const char* zone)
    {
        if (const char* current = std::getenv("TZ")) previous = current;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Runs on every way out of the test, including the early return of a failed ASSERT, so later
    // tests see the zone they started with.
    ~ScopedTimeZone()
    {
        // If TZ was absent it is removed again and not set to an empty value, as the C library
        // treats the two differently. tzset then makes it read the variable anew.
        if (previous) {
            ::setenv("TZ", previous->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    // Empty when TZ was not set at all, which is a different state from a stored empty string.
    std::optional<std::string> previous;
};

TEST_F(BidsWriterTest, ScanUpserts)
{
    // Half an hour off any whole-hour zone, so that a time written in UTC cannot pass for local.
    const ScopedTimeZone zone("XST-5:30");
    // The zone object has to exist before this line, as mktime inside LocalTime uses it. POSIX
    // signs run backwards: -5:30 lies ahead of UTC, so this moment is 03:35:07 in UTC, and
    // rounding the 999 ms would give 09:05:08.
    const auto start = LocalTime(2021, 3, 4, 9, 5, 7, 999);  // the fraction is cut, not rounded
    const std::string time = "2021-03-04T09:05:07";
    struct Case {
        const char* what;
        BidsEntities entities;
        const char* stored;  // nullptr: no table
        std::string table;   // relative to the dataset root
        std::string expected;
    };
    // File names are relative to the folder of the table, so they begin with meg/ even in a
    // session, whose table lies inside ses-02. That name is the key for finding a row. Here
    // filename and acq_time are moved to the front with their values, whereas the participants
    // table keeps its stored column order.
    const std::vector<Case> cases = {
        {"first recording of a subject", Entities("01", "", "rest", "01"), nullptr, "sub-01/sub-01_scans.tsv",
         "filename\tacq_time\nmeg/sub-01_task-rest_run-01_meg.fif\t" + time + "\n"},
        {"with a session", Entities("01", "02", "rest", "01"), nullptr, "sub-01/ses-02/sub-01_ses-02_scans.tsv",
         "filename\tacq_time\nmeg/sub-01_ses-02_task-rest_run-01_meg.fif\t" + time + "\n"},
        {"the same file again: its time is replaced", Entities("01", "", "rest", "01"),
         "filename\tacq_time\tnote\nmeg/sub-01_task-rest_run-01_meg.fif\t2020-01-01T00:00:00\tkeep\n",
         "sub-01/sub-01_scans.tsv",
         "filename\tacq_time\tnote\nmeg/sub-01_task-rest_run-01_meg.fif\t" + time + "\tkeep\n"},
        {"columns are reordered with their values", Entities("01", "", "rest", "02"),
         "acq_time\tnote\tfilename\n2020-01-01T00:00:00\tx\tmeg/sub-01_task-rest_run-01_meg.fif\n",
         "sub-01/sub-01_scans.tsv",
         "filename\tacq_time\tnote\nmeg/sub-01_task-rest_run-01_meg.fif\t2020-01-01T00:00:00\tx\n"
         "meg/sub-01_task-rest_run-02_meg.fif\t" +
             time + "\tn/a\n"},
        {"a byte-order mark is no part of the first column", Entities("01", "", "rest", "01"),
         "\xEF\xBB\xBF"
         "filename\tacq_time\nmeg/sub-01_task-rest_run-01_meg.fif\t2020-01-01T00:00:00\n",
         "sub-01/sub-01_scans.tsv", "filename\tacq_time\nmeg/sub-01_task-rest_run-01_meg.fif\t" + time + "\n"},
        {"a row without filename is kept and never matched", Entities("01", "", "rest", "02"),
         "acq_time\tfilename\n2020-01-01T00:00:00\n", "sub-01/sub-01_scans.tsv",
         "filename\tacq_time\nn/a\t2020-01-01T00:00:00\nmeg/sub-01_task-rest_run-02_meg.fif\t" + time + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path datasetRoot = root / c.what;
        // Cases without a stored table start with no dataset folder at all, so UpsertScan has to
        // create the folders down to the table.
        if (c.stored != nullptr) {
            WriteText(datasetRoot / c.table, c.stored);
        }
        ASSERT_TRUE(BidsWriter::UpsertScan(datasetRoot.string(), c.entities, start));
        EXPECT_EQ(ReadText(datasetRoot / c.table), c.expected);
    }
}

// A table that exists but cannot be read would lose its rows if rewritten: it is left alone.
TEST_F(BidsWriterTest, UnreadableTablesAreNotRewritten)
{
    fs::create_directories(root / "participants.tsv");  // a directory: opens, but cannot be read
    EXPECT_FALSE(BidsWriter::UpsertParticipant(Root(), BidsParticipant()));
    EXPECT_TRUE(fs::is_directory(root / "participants.tsv"));
    // The log tells the two kinds of failure apart: "cannot read" for a table that is there but
    // unreadable, "failed to write" for one that could not be put in place.
    EXPECT_EQ(capture->Count("BidsWriter: cannot read " + Root() + "/participants.tsv"), 1u);

    fs::create_directories(root / "sub-01/sub-01_scans.tsv");
    EXPECT_FALSE(BidsWriter::UpsertScan(Root(), Entities("01", "", "rest", "01"), std::chrono::system_clock::now()));
    EXPECT_TRUE(fs::is_directory(root / "sub-01/sub-01_scans.tsv"));

    // A subject folder that is a file: the table cannot be written there, which is a write failure.
    WriteText(root / "sub-02", "a file in the way");
    // Nothing can exist below a regular file, so the table counts as absent and not as unreadable.
    // The attempt goes on to the write and fails there, which the next two counts confirm.
    EXPECT_FALSE(BidsWriter::UpsertScan(Root(), Entities("02", "", "rest", "01"), std::chrono::system_clock::now()));
    EXPECT_EQ(capture->Count("BidsWriter: failed to write " + Root() + "/sub-02/sub-02_scans.tsv"), 1u);
    EXPECT_EQ(capture->Count("BidsWriter: cannot read " + Root() + "/sub-02"), 0u);

    // No root: the participants table is not created anywhere else, and the failure is reported.
    EXPECT_FALSE(BidsWriter::UpsertParticipant(Root() + "/missing", BidsParticipant()));
    // UpsertParticipant does not create a missing dataset root, while UpsertScan makes its
    // folders, as the ScanUpserts cases show.
    EXPECT_EQ(capture->Count("BidsWriter: failed to write " + Root() + "/missing/participants.tsv"), 1u);
}

// A table someone protected is not replaced by a new file renamed over it.
TEST_F(BidsWriterTest, ProtectedTablesAreLeftAsTheyAre)
{
    const std::string stored = "participant_id\tage\tsex\thand\nsub-01\t34\tF\tR\n";
    struct Case {
        const char* what;
        // Applied to each of the two tables after it has been written, so it may change the file's
        // rights or move it aside.
        std::function<void(const fs::path& table)> protect;
    };
    const std::vector<Case> cases = {
        {"read-only",
         [](const fs::path& table) {
             // Clears the write bits of the file but not those of its folder. Renaming a new file
             // over it would still succeed, so the writer has to look at the file itself.
             fs::permissions(table, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
         }},
        {"a symbolic link",
         [](const fs::path& table) {
             // The content moves to kept.tsv in the same folder, and a link takes the table's
             // name. The link target is relative and resolved from the link's own folder, so this
             // works for both tables although they lie at different depths.
             fs::rename(table, table.parent_path() / "kept.tsv");
             fs::create_symlink("kept.tsv", table);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path datasetRoot = root / c.what;
        WriteText(datasetRoot / "participants.tsv", stored);
        WriteText(datasetRoot / "sub-01/sub-01_scans.tsv", "filename\tacq_time\n");
        for (const fs::path& table : {datasetRoot / "participants.tsv", datasetRoot / "sub-01/sub-01_scans.tsv"}) {
            c.protect(table);
        }
        BidsParticipant participant;
        participant.participantId = "sub-02";
        EXPECT_FALSE(BidsWriter::UpsertParticipant(datasetRoot.string(), participant));
        EXPECT_FALSE(BidsWriter::UpsertScan(datasetRoot.string(), Entities("01", "", "rest", "01"),
                                            std::chrono::system_clock::now()));
        for (const char* table : {"participants.tsv", "sub-01/sub-01_scans.tsv"}) {
            // The path includes the case's own folder, so each message belongs to one table of one
            // case and is expected exactly once.
            EXPECT_EQ(capture->Count("BidsWriter: failed to write " + (datasetRoot / table).generic_string() +
                                     ": it is not a writable regular file"),
                      1u)
                << table;
        }
        // Reading goes through the link, so for the second case this checks the content of
        // kept.tsv.
        EXPECT_EQ(ReadText(datasetRoot / "participants.tsv"), stored);
        // The link has to remain a link: a file renamed over it would hold the right text but
        // leave kept.tsv behind. The name is wrapped in std::string because comparing two char
        // pointers would compare addresses.
        EXPECT_EQ(fs::is_symlink(datasetRoot / "participants.tsv"), std::string(c.what) == "a symbolic link");
        EXPECT_EQ(ReadText(datasetRoot / "sub-01/sub-01_scans.tsv"), "filename\tacq_time\n");
    }
}

TEST_F(BidsWriterTest, FindRecordedRunMatchesTheRunIndex)
{
    struct Case {
        const char* what;
        std::vector<std::string> existing;  // data files in sub-01/meg
        BidsEntities entities;
        // The part of the name between the common stem and _meg.fif, with the label as it stands
        // on disk, not as it was asked for.
        std::string found;  // "" for none
    };
    const std::string stem = "sub-01_task-rest_";
    // Runs match by number: asking for "1" finds run-01, and "001" finds run-1. The other entities
    // must match exactly, so a different task finds nothing, and an acquisition in the query has
    // to be in the file's name. A run that is no number matches nothing.
    const std::vector<Case> cases = {
        {"the same label", {"run-01"}, Entities("01", "", "rest", "01"), "run-01"},
        {"fewer leading zeros", {"run-01"}, Entities("01", "", "rest", "1"), "run-01"},
        {"more leading zeros", {"run-1"}, Entities("01", "", "rest", "001"), "run-1"},
        {"another run", {"run-01", "run-10"}, Entities("01", "", "rest", "2"), ""},
        {"only data files count", {"run-01:_channels.tsv"}, Entities("01", "", "rest", "1"), ""},
        {"another task", {"run-01"}, Entities("01", "", "noise", "1"), ""},
        {"an acquisition is part of the name", {"acq-x_run-01"}, Entities("01", "", "rest", "1", "x"), "acq-x_run-01"},
        {"a run that is no number", {"run-01"}, Entities("01", "", "rest", "x"), ""},
        {"no directory yet", {}, Entities("01", "", "rest", "1"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path megDir = root / c.what / "sub-01" / "meg";
        // Entries use the same colon notation as in NextFreeRun. For an empty list the loop does
        // not run, so no folder is made, and the search has to cope with a missing meg directory.
        for (const std::string& file : c.existing) {
            const auto colon = file.find(':');
            WriteText(megDir / (stem + file.substr(0, colon) +
                                (colon == std::string::npos ? "_meg.fif" : file.substr(colon + 1))),
                      "x");
        }
        const std::string found = BidsWriter::FindRecordedRun((root / c.what).string(), c.entities);
        // An empty result means that no recording was found; otherwise the full path of the data
        // file is expected, suffix included, unlike the base path that ResolveRecordingBasePath
        // returns.
        EXPECT_EQ(found, c.found.empty() ? "" : (megDir / (stem + c.found + "_meg.fif")).generic_string());
    }
    // A run is stricter than a label: leading zeros are fine, but "1a", which consists of valid
    // label characters, is refused because it is not a number.
    EXPECT_TRUE(BidsWriter::IsValidRun("007"));
    EXPECT_FALSE(BidsWriter::IsValidRun(""));
    EXPECT_FALSE(BidsWriter::IsValidRun("1a"));
}

}  // namespace
