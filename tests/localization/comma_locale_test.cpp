/*
 * Switches the process to a private locale whose decimal separator is a comma, then feeds numbers
 * to the script output reader, the CSV reader and the geometry reader. The fixture builds the
 * locale in a temporary directory and puts the "C" locale back afterwards. The test body compares
 * what each reader returns with exact values, so a number cut off at its dot shows at once.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

#include "common/install_tree.h"
#include "common/log_capture.h"
#include "sorvane/localization/geo_parser.h"
#include "sorvane/localization/hpi_output_parser.h"
#include "sorvane/localization/localization_processor.h"
#include "sorvane/localization/subprocess_runner.h"

using LocalizationTest::InstallTree;
using LocalizationTest::MakeTempDir;
using LocalizationTest::WriteFile;

namespace fs = std::filesystem;

namespace {

// Numbers must not depend on the locale that a Qt application sets for its user: under a locale
// whose decimal separator is a comma, every reader still takes "0.5" as one half.
class CommaLocaleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_dir = MakeTempDir();
        // A locale of its own, with only its numbers defined, built from the system's locale sources.
        WriteFile(m_dir / "comma.src",
                  "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\ngrouping 3;3\nEND LC_NUMERIC\n");
        Sorvane::SubprocessRunner localedef;
        // The paths are passed after "sh", which becomes $0, so the shell sees them as $1 and $2
        // and a blank in them needs no escaping.
        ASSERT_TRUE(
            localedef.ForkExec({"/bin/sh", "-c", "exec localedef -c -i \"$1\" -f ANSI_X3.4-1968 \"$2\" >/dev/null 2>&1",
                                "sh", (m_dir / "comma.src").string(), (m_dir / "comma").string()},
                               false, nullptr));
        // The exit status is not looked at; the check below decides whether the locale is usable.
        localedef.WaitForCompletion(nullptr);
        ::setenv("LOCPATH", m_dir.c_str(), 1);
        // With a comma locale strtod stops at the dot of "0.5" and gives 0. A result of 0.5 means
        // the dot still counts, and the test would prove nothing.
        if (std::setlocale(LC_NUMERIC, "comma") == nullptr || std::strtod("0.5", nullptr) != 0.0) {
            GTEST_SKIP() << "no comma-decimal locale could be made (localedef or the locale sources are missing)";
        }
    }
    void TearDown() override
    {
        // TearDown runs after a skip too. The locale belongs to the whole process, so later tests
        // would otherwise inherit it.
        std::setlocale(LC_NUMERIC, "C");
        ::unsetenv("LOCPATH");
        fs::remove_all(m_dir);
    }

    fs::path m_dir;
};

TEST_F(CommaLocaleTest, ScriptOutputAndGeometryNumbers)
{
    SorvaneTest::LogCapture quiet;
    std::map<std::string, HpiResult> results;
    std::string errorText;
    HpiOutputParser parser(results, errorText);
    const std::string output =
        "RESULTS START\nLPA\n0.5\n0.0015\n-2.25e-1\n1,5\n5\n6\n7\n8\nRESULTS END\nSTATUS: PASS\n";
    parser.Feed(output.data(), output.size());
    ASSERT_EQ(results.count("LPA"), 1u);
    EXPECT_EQ(results["LPA"].values[0], 0.5f);
    EXPECT_EQ(results["LPA"].values[1], 0.0015f);
    EXPECT_EQ(results["LPA"].values[2], -0.225f);
    EXPECT_EQ(results["LPA"].values[3], 1.0f);  // a comma is not a decimal point

    Sorvane::LocalizationResult out;
    WriteFile(m_dir / "locations.csv", "h\ns1_a,u,L,0.5,1.25,-0.125,1e-3,0,0,0,1,0,0,0,1\n");
    ASSERT_TRUE(Sorvane::LocalizationProcessor::ParseLocationsCsv((m_dir / "locations.csv").string(), nullptr, out));
    EXPECT_EQ(out.positions.at(1).position, (std::array<double, 3>{0.5, 1.25, -0.125}));
    EXPECT_EQ(out.positions.at(1).xDir[0], 0.001);

    InstallTree tree;
    WriteFile(
        tree.GeoDir() / "h_v1.geo",
        R"({"name": "H", "location": {"a": {"coil_num": 1, "mux": "1", "polarity": 1, "position": [0.5, -1.25, 2e-3], "2d_coord": [0.75, 1]}}})");
    const Sorvane::GeoParser geometry("H", "1");
    ASSERT_EQ(geometry.coils.size(), 1u);
    EXPECT_EQ(geometry.coils[0].position, (std::array<double, 3>{0.5, -1.25, 0.002}));
    EXPECT_EQ(geometry.coils[0].twoDCoord[0], 0.75f);
}

}  // namespace
