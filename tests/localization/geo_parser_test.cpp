/*
 * Checks how a helmet's model and version become a geometry file name, and how GeoParser turns
 * such a file into coils, regions, name and type. The fixture writes a JSON document where the
 * parser looks for model ABC, version 1, and constructs the parser on it. The parser reports a
 * fault through the log and keeps what it has read so far, so the tests look at both the fields
 * and the log records. The last test uses the constructor that takes a helmet type and searches
 * the directory by the name inside each file.
 */
#include <gtest/gtest.h>

#include "common/install_tree.h"
#include "common/log_capture.h"
#include "sorvane/localization/geo_parser.h"

using LocalizationTest::InstallTree;
using LocalizationTest::WriteFile;
using Sorvane::GeoParser;
using SorvaneTest::LogCapture;

namespace fs = std::filesystem;

namespace {

// Keeps the order of geometry.coils, so a comparison checks the sorting along with the names.
std::vector<std::string> CoilNames(const GeoParser& geometry)
{
    std::vector<std::string> names;
    for (const auto& coil : geometry.coils) names.push_back(coil.name);
    return names;
}

TEST(GeoName, ModelAndVersion)
{
    struct Case {
        std::string model, version, geoString;
        bool refused;
    };
    // The result is the model with its ASCII letters lowered, then "_v" and the unchanged version:
    // "ABC" and "1.0B" give "abc_v1.0B". A leading "-" is refused in the model only, because the
    // version never stands first. The strings built with a length hold a zero byte, at which a
    // plain literal would be cut off.
    const Case cases[] = {
        {"ABC", "1.0B", "abc_v1.0B", false},
        {"tarn", "1.0", "tarn_v1.0", false},
        {"Helm-2_x", "", "helm-2_x_v", false},
        {"", "1.0", "", false},
        {"", "../x", "", false},  // an empty model is never looked at further
        // Refused: what could change the meaning of the file name or of the script argument.
        {"../etc", "1", "", true},
        {"a/b", "1", "", true},
        {"a", "1/../../x", "", true},
        {"a\n", "1", "", true},
        {"a", "1\t", "", true},
        {std::string("a\0b", 3), "1", "", true},
        {"a", std::string("1\0", 2), "", true},
        {"a\x7f", "1", "", true},
        {"-rf", "1", "", true},
        {"-", "1", "", true},
        // Kept as the chassis reports them: blanks, dots and non-ASCII bytes change no path's
        // meaning once "/" is refused; only ASCII letters are lowered.
        {"a..b", "1", "a..b_v1", false},
        {"a", "..", "a_v..", false},
        {"..", "1", ".._v1", false},
        {"My Helm", "2 beta", "my helm_v2 beta", false},
        {"\xc3\x84Q", "1", "\xc3\x84q_v1", false},
        {"a", "-1", "a_v-1", false},
        {"\xff", "\x80", "\xff_v\x80", false},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_EQ(GeoParser::GetGeoString(c.model, c.version), c.geoString) << c.model << " " << c.version;
        EXPECT_EQ(GeoParser::GetGeoFile(c.model, c.version), c.geoString.empty() ? "" : c.geoString + ".geo");
        // A refused pair logs two errors, as GetGeoString and GetGeoFile are both called above and
        // each logs one.
        EXPECT_EQ(log.Texts(spdlog::level::err).size(), c.refused ? 2u : 0u) << c.model << " " << c.version;
    }
}

TEST(GeoName, AHelmetWithABlankOrANonAsciiByteInItsNameGetsItsGeometry)
{
    InstallTree tree;
    const std::string document =
        R"({"name": "x", "location": {"0": {"coil_num": 7, "mux": "a", "position": [0, 0, 0], "polarity": 1}}})";
    WriteFile(tree.GeoDir() / "my helm \xc3\xa9_v1.0.geo", document);
    const GeoParser geometry("My Helm \xc3\xa9", "1.0");
    ASSERT_EQ(geometry.coils.size(), 1u);
    EXPECT_EQ(geometry.coils[0].coilNum, 7);
}

class GeoParserTest : public ::testing::Test {
protected:
    // Installs `document` as the geometry of model ABC, version 1, and reads it.
    GeoParser Read(const std::string& document) const
    {
        // The file must exist before the parser is constructed, as the constructor does the
        // reading. Each call overwrites the last document, so one test can run through many.
        WriteFile(m_tree.GeoDir() / "abc_v1.geo", document);
        return GeoParser("ABC", "1");
    }
    std::string GeoPath() const { return (m_tree.GeoDir() / "abc_v1.geo").string(); }

    InstallTree m_tree;
};

TEST_F(GeoParserTest, CompleteFile)
{
    LogCapture log;
    // Neither the document's order (B2, A1, C3) nor the alphabet gives the expected C3, B2, A1:
    // the coils are sorted by coil_num, here 1, 7, 9. The mux is hexadecimal text, so "1f" is 31.
    // Members the parser does not use, "ignored" and "extra", must not cause a warning.
    const auto geometry = Read(R"({
        "name": "Helmet A", "type": "adult", "format": 2, "regions": ["left", "right"], "ignored": {"x": 1},
        "location": {
            "B2": {"coil_num": 7, "mux": "1f", "2d_coord": [0.5, -1.5], "position": [0.01, -0.02, 0.3],
                   "ex": [1, 0, 0], "ey": [0, 1, 0], "ez": [0, 0, -1], "polarity": -1, "region_index": 1,
                   "hole_label": "B 2", "extra": true},
            "A1": {"coil_num": 9, "mux": "0x1F", "polarity": 1, "region_index": 0},
            "C3": {"coil_num": 1, "mux": "100000002", "polarity": 1, "region_index": 1}
        }})");
    EXPECT_TRUE(log.Texts(spdlog::level::warn).empty());
    EXPECT_EQ(geometry.name, "Helmet A");
    EXPECT_EQ(geometry.type, "adult");
    EXPECT_EQ(geometry.regions, (std::vector<std::string>{"left", "right"}));
    ASSERT_EQ(CoilNames(geometry), (std::vector<std::string>{"C3", "B2", "A1"}));
    const auto& b2 = geometry.coils[1];
    EXPECT_EQ(b2.coilNum, 7);
    EXPECT_EQ(b2.mux, 31u);
    EXPECT_EQ(b2.twoDCoord, (std::array<float, 2>{0.5f, -1.5f}));
    EXPECT_EQ(b2.position, (std::array<double, 3>{0.01, -0.02, 0.3}));
    EXPECT_EQ(b2.ex, (std::array<double, 3>{1, 0, 0}));
    EXPECT_EQ(b2.ey, (std::array<double, 3>{0, 1, 0}));
    EXPECT_EQ(b2.ez, (std::array<double, 3>{0, 0, -1}));
    EXPECT_EQ(b2.polarity, -1);
    EXPECT_EQ(b2.regionIndex, 1);
    EXPECT_EQ(b2.holeLabel, "B 2");
    EXPECT_EQ(geometry.coils[2].mux, 31u);  // 0x prefix accepted
    EXPECT_EQ(geometry.coils[0].mux, 2u);   // low 32 bits of 0x100000002
    // region_index counts into "regions" from 0: B2 and C3 carry 1, which is "right", and A1
    // carries 0. A name outside the list gives an empty set.
    EXPECT_EQ(geometry.GetCoilsByRegion("right"), (std::set<std::string>{"B2", "C3"}));
    EXPECT_EQ(geometry.GetCoilsByRegion("left"), (std::set<std::string>{"A1"}));
    EXPECT_TRUE(geometry.GetCoilsByRegion("top").empty());
}

TEST_F(GeoParserTest, DummyHolesTakeOnlyCoilMuxAndLayout)
{
    // "b_dummy" and "dummy" are accepted without a polarity. The position and region_index given
    // for "b_dummy" are passed over and leave the defaults, 0 and -1, so region "r" holds "a"
    // alone although both coils name index 0.
    const auto geometry = Read(R"({"name": "H", "regions": ["r"], "location": {
        "a": {"coil_num": 1, "mux": "2", "position": [1, 2, 3], "polarity": 5, "region_index": 0, "hole_label": "A"},
        "b_dummy": {"coil_num": 2, "mux": "3", "2d_coord": [4, 5], "position": [7, 8, 9], "region_index": 0},
        "dummy": {"coil_num": 3, "mux": "4"}}})");
    ASSERT_EQ(CoilNames(geometry), (std::vector<std::string>{"a", "b_dummy", "dummy"}));
    const auto& dummy = geometry.coils[1];
    EXPECT_EQ(dummy.coilNum, 2);
    EXPECT_EQ(dummy.mux, 3u);
    EXPECT_EQ(dummy.twoDCoord, (std::array<float, 2>{4, 5}));
    EXPECT_EQ(dummy.position, (std::array<double, 3>{0, 0, 0}));
    EXPECT_EQ(dummy.polarity, 0);
    EXPECT_EQ(dummy.regionIndex, -1);
    EXPECT_EQ(dummy.holeLabel, "");
    EXPECT_EQ(geometry.GetCoilsByRegion("r"), std::set<std::string>{"a"});
}

TEST_F(GeoParserTest, LocationArrayAndOptionalShapes)
{
    // Array elements have no key, so a coil is named after its index. Sorting puts coil number -4
    // before 2, hence "1" before "0". Optional members of the wrong shape, such as a position of
    // two numbers or a 2d_coord of three, leave zeros and do not end the reading.
    const auto geometry = Read(R"({"name": "H", "regions": "not a list", "location": [
        {"coil_num": 2.9, "mux": "a", "polarity": 1, "position": [1, 2], "ex": "x", "2d_coord": [1, 2, 3]},
        {"coil_num": -4, "mux": "b", "polarity": 1, "position": [1, 2, 3, 4]}]})");
    EXPECT_TRUE(geometry.regions.empty());
    ASSERT_EQ(CoilNames(geometry), (std::vector<std::string>{"1", "0"}));
    EXPECT_EQ(geometry.coils[0].coilNum, -4);  // signed order
    EXPECT_EQ(geometry.coils[1].coilNum, 2);   // fraction dropped
    EXPECT_EQ(geometry.coils[1].position, (std::array<double, 3>{0, 0, 0}));
    EXPECT_EQ(geometry.coils[1].twoDCoord, (std::array<float, 2>{0, 0}));
    EXPECT_EQ(geometry.coils[1].mux, 10u);
}

TEST_F(GeoParserTest, BrokenFilesKeepWhatWasReadBeforeTheFault)
{
    struct Case {
        const char* description;
        std::string location;  // members of "location"
        std::vector<std::string> coils;
    };
    // Coil "a" has the higher number, 5 against 2, so a sorted list would be b, a. The expected a,
    // b shows that a fault ends the reading before the coils are sorted.
    const std::string a = R"("a": {"coil_num": 5, "mux": "1", "polarity": 1})";
    const std::string b = R"("b": {"coil_num": 2, "mux": "1", "polarity": 1})";
    // The fault is in the third coil, "c", each time. 2147483648 is one more than a signed 32-bit
    // integer holds; 1e300 fits a double but not a float, which ends at about 3.4e38.
    const Case cases[] = {
        {"no polarity", a + "," + b + R"(, "c": {"coil_num": 1, "mux": "1"})", {"a", "b"}},
        {"no coil_num", a + "," + b + R"(, "c": {"mux": "1", "polarity": 1})", {"a", "b"}},
        {"mux as a number", a + "," + b + R"(, "c": {"coil_num": 1, "mux": 10, "polarity": 1})", {"a", "b"}},
        {"mux without digits", a + "," + b + R"(, "c": {"coil_num": 1, "mux": "zz", "polarity": 1})", {"a", "b"}},
        {"mux beyond 64 bits",
         a + "," + b + R"(, "c": {"coil_num": 1, "mux": "1ffffffffffffffff", "polarity": 1})",
         {"a", "b"}},
        {"a string in position",
         a + "," + b + R"(, "c": {"coil_num": 1, "mux": "1", "polarity": 1, "position": [1, "2", 3]})",
         {"a", "b"}},
        {"coil_num beyond 32 bits",
         a + "," + b + R"(, "c": {"coil_num": 2147483648, "mux": "1", "polarity": 1})",
         {"a", "b"}},
        {"polarity as text", a + "," + b + R"(, "c": {"coil_num": 1, "mux": "1", "polarity": "1"})", {"a", "b"}},
        {"member not an object", a + "," + b + R"(, "c": [1])", {"a", "b"}},
        {"2d_coord beyond float",
         a + "," + b + R"(, "c": {"coil_num": 1, "mux": "1", "polarity": 1, "2d_coord": [1e300, 0]})",
         {"a", "b"}},
    };
    for (const auto& c : cases) {
        LogCapture log;
        const auto geometry = Read(R"({"name": "H", "type": "t", "regions": ["r"], "location": {)" + c.location + "}}");
        EXPECT_EQ(geometry.name, "H") << c.description;
        EXPECT_EQ(geometry.type, "t") << c.description;
        EXPECT_EQ(geometry.regions, std::vector<std::string>{"r"}) << c.description;
        EXPECT_EQ(CoilNames(geometry), c.coils) << c.description << " (unsorted, in visiting order)";
        const auto errors = log.Texts(spdlog::level::err);
        ASSERT_EQ(errors.size(), 1u) << c.description;
        // rfind from position 0 can match only at the start, so this checks the prefix and leaves
        // the wording of the cause open.
        EXPECT_EQ(errors[0].rfind("Failed to parse " + GeoPath() + ": ", 0), 0u) << errors[0];
    }
    // The same member without polarity is accepted as a dummy hole.
    const auto dummy = Read(R"({"name": "H", "location": {"c_dummy": {"coil_num": 1, "mux": "1"}}})");
    EXPECT_EQ(CoilNames(dummy), std::vector<std::string>{"c_dummy"});
}

TEST_F(GeoParserTest, BrokenDocuments)
{
    struct Case {
        const char* description;
        std::string document;
        std::string name;
    };
    // "Unknown" is the name that stays when the document or its "name" cannot be read. Where "H"
    // is expected the fault is met later, so the name must be read before regions, type, format
    // and location.
    const Case cases[] = {
        {"not JSON", "name: H", "Unknown"},
        {"empty", "", "Unknown"},
        {"comment", R"({"name": "H" /* c */})", "Unknown"},
        {"trailing text", R"({"name": "H"} x)", "Unknown"},
        {"top level array", R"([{"name": "H"}])", "Unknown"},
        {"no name", R"({"type": "t"})", "Unknown"},
        {"name not a string", R"({"name": 3})", "Unknown"},
        {"region not a string", R"({"name": "H", "regions": ["a", 1]})", "H"},
        {"type not a string", R"({"name": "H", "type": 1})", "H"},
        {"format not a number", R"({"name": "H", "format": "2"})", "H"},
        {"location a string", R"({"name": "H", "location": "x"})", "H"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        const auto geometry = Read(c.document);
        EXPECT_EQ(geometry.name, c.name) << c.description;
        EXPECT_TRUE(geometry.coils.empty()) << c.description;
        EXPECT_EQ(log.Texts(spdlog::level::err).size(), 1u) << c.description;
    }
    const auto noLocation = Read(R"({"name": "H", "location": null})");
    EXPECT_TRUE(noLocation.coils.empty());
}

TEST_F(GeoParserTest, MissingAndUnreadableFiles)
{
    {
        LogCapture log;
        const GeoParser geometry("Other", "2");
        EXPECT_EQ(geometry.name, "Unknown");
        EXPECT_TRUE(geometry.coils.empty() && geometry.regions.empty() && geometry.type.empty());
        EXPECT_EQ(log.Texts(spdlog::level::err), std::vector<std::string>{"Unable to locate geo file: " +
                                                                          (m_tree.GeoDir() / "other_v2.geo").string()});
    }
    {
        LogCapture log;
        const GeoParser geometry("", "2");
        EXPECT_EQ(geometry.name, "Unknown");
        EXPECT_TRUE(log.Texts(spdlog::level::trace).empty());
    }
    {
        LogCapture log;
        // Something of the right name exists here, so the message is "Unable to open" and not
        // "Unable to locate" as in the first block.
        fs::create_directories(m_tree.GeoDir() / "dir_v1.geo");
        const GeoParser geometry("DIR", "1");
        EXPECT_EQ(geometry.name, "Unknown");
        EXPECT_EQ(log.Texts(spdlog::level::err),
                  std::vector<std::string>{"Unable to open geo file: " + (m_tree.GeoDir() / "dir_v1.geo").string()});
    }
}

TEST_F(GeoParserTest, ScanningForAHelmetType)
{
    // Only wanted.json may match. The other entries are no JSON, have another name, have no name
    // at all or lie one directory down. Its extension shows that the search does not depend on
    // ".geo".
    WriteFile(m_tree.GeoDir() / "notes.txt", "not json at all");
    WriteFile(m_tree.GeoDir() / "other.geo",
              R"({"name": "Other", "location": {"x": {"coil_num": 1, "mux": "1", "polarity": 1}}})");
    WriteFile(m_tree.GeoDir() / "array.geo", R"([1, 2])");
    WriteFile(m_tree.GeoDir() / "wanted.json", R"({"name": "Wanted", "regions": ["r"], "location": {
        "h2": {"coil_num": 2, "mux": "1", "polarity": 1}, "h1": {"coil_num": 1, "mux": "1", "polarity": 1}}})");
    fs::create_directories(m_tree.GeoDir() / "sub");
    WriteFile(m_tree.GeoDir() / "sub/deeper.geo", R"({"name": "Deeper"})");
    {
        LogCapture log;
        const GeoParser geometry(std::string("Wanted"));
        EXPECT_EQ(geometry.name, "Wanted");
        EXPECT_EQ(CoilNames(geometry), (std::vector<std::string>{"h1", "h2"}));
        // The order of a directory listing is not fixed, so notes.txt may or may not be tried
        // before the match. No error at all is right too, as long as none concerns another file.
        for (const auto& text : log.Texts(spdlog::level::err)) {
            EXPECT_EQ(text.rfind("Failed to parse " + (m_tree.GeoDir() / "notes.txt").string() + ": ", 0), 0u) << text;
        }
    }
    // "wanted" shows that case counts, "Deeper" that subdirectories are not searched. "Unknown" is
    // also the name of a parser that has read none, so an unreadable file must not match a search
    // for it.
    for (const std::string type : {"wanted", "Deeper", "Unknown"}) {
        LogCapture log;
        const GeoParser geometry(type);
        EXPECT_EQ(geometry.name, "Unknown") << type;
        const auto warnings = log.Texts(spdlog::level::warn);
        ASSERT_FALSE(warnings.empty());
        EXPECT_EQ(warnings.back(), "No geo file matched helmet type: " + type);
    }
    fs::remove_all(m_tree.GeoDir());
    LogCapture log;
    const GeoParser geometry(std::string("Wanted"));
    EXPECT_EQ(geometry.name, "Unknown");
    EXPECT_EQ(log.Texts(spdlog::level::err),
              std::vector<std::string>{"Helmet geo dir not found: " + m_tree.GeoDir().string()});
}

}  // namespace
