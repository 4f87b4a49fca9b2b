// MNE-Python as the independent reader and writer: it reads what we write, without warnings,
// and we read what it writes, field for field and sample for sample.

#include <cmath>

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "fiff_test_support.h"
#include "sorvane/fiff/fiff_raw_data.h"

namespace {

using namespace FIFFLIB;
using namespace FiffTest;
using nlohmann::json;

// A JSON number, or NaN for the null that stands for NaN.
double number(const json& value) { return value.is_null() ? std::nan("") : value.get<double>(); }

// Equal within the rounding of a 32-bit float (NaN equals NaN).
bool closeAsFloat(double a, double b)
{
    // NaN goes first because a comparison with it is false: without this branch two NaNs would
    // count as different. A NaN on one side only is a mismatch.
    if (std::isnan(a) || std::isnan(b)) {
        return std::isnan(a) && std::isnan(b);
    }
    // The bound is relative to the larger magnitude and sits just above 2^-23 (about 1.19e-7), the
    // spacing of floats at 1. Around 1000 it allows a difference of 0.00012; two zeros pass as 0
    // <= 0, while zero against anything else fails.
    return std::abs(a - b) <= 1.2e-7 * std::max(std::abs(a), std::abs(b));
}

// Flattens the position and the three axis vectors into twelve floats in the order r0, ex, ey, ez,
// the order in which both tests index "locs". So loc[4] is the second component of ex.
std::vector<float> location(const FiffChInfo& ch)
{
    std::vector<float> loc;
    for (const Eigen::Vector3f* v : {&ch.chpos.r0, &ch.chpos.ex, &ch.chpos.ey, &ch.chpos.ez}) {
        loc.insert(loc.end(), v->data(), v->data() + 3);
    }
    return loc;
}

// Keeps order and duplicates, so comparing the result with a QStringList also checks the order of
// the names. An element that is not a string throws, which fails the test.
QStringList names(const json& list)
{
    QStringList out;
    for (const json& name : list) {
        out.append(QString::fromStdString(name.get<std::string>()));
    }
    return out;
}

TEST(FiffMne, MneReadsOurFileWithoutWarnings)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("ours_raw.fif");
    const FiffInfo info = makeInfo();
    // The last buffer is shorter than the others; together they hold the 2345 samples expected
    // below.
    ASSERT_TRUE(writeFile(path, info, {1000, 1000, 345}));

    std::string error;
    const json mne = runMneTool({"read", path}, error);
    ASSERT_FALSE(mne.is_null()) << error;

    EXPECT_EQ(names(mne["ch_names"]), info.ch_names);
    EXPECT_EQ(names(mne["bads"]), info.bads);
    for (int k = 0; k < info.nchan; ++k) {
        const FiffChInfo& ch = info.chs[k];
        SCOPED_TRACE(ch.ch_name.toStdString());
        EXPECT_EQ(mne["kinds"][k], ch.kind);
        EXPECT_EQ(mne["units"][k], ch.unit);
        // Widening a float to double is exact, so the header values can be compared without a
        // tolerance.
        EXPECT_EQ(mne["cals"][k].get<double>(), double(ch.cal));
        // Compared with a literal 1 and not with ch.range: a raw value is scaled by cal alone in
        // the expected samples below.
        EXPECT_EQ(mne["ranges"][k].get<double>(), 1.0);
        EXPECT_EQ(mne["coil_types"][k], ch.chpos.coil_type);
        const std::vector<float> loc = location(ch);
        for (int i = 0; i < 12; ++i) {
            EXPECT_EQ(number(mne["locs"][k][i]), double(loc[i])) << "loc " << i;
        }
    }
    EXPECT_EQ(mne["sfreq"].get<double>(), double(info.sfreq));
    EXPECT_EQ(mne["highpass"].get<double>(), double(info.highpass));
    EXPECT_EQ(mne["lowpass"].get<double>(), double(info.lowpass));
    EXPECT_EQ(mne["line_freq"].get<double>(), double(info.linefreq));
    EXPECT_EQ(mne["description"], info.description.toStdString());
    EXPECT_EQ(mne["experimenter"], info.experimenter.toStdString());
    EXPECT_EQ(mne["proj_name"], info.proj_name.toStdString());
    EXPECT_EQ(mne["meas_date"][0], info.meas_date[0]);
    EXPECT_EQ(mne["meas_date"][1], info.meas_date[1]);
    ASSERT_EQ(mne["dev_head_t"].size(), 16u);
    for (int i = 0; i < 16; ++i) {
        // The sixteen numbers are the 4x4 matrix row by row: i = 6 is row 1, column 2.
        EXPECT_EQ(mne["dev_head_t"][i].get<double>(), double(info.dev_head_t.trans(i / 4, i % 4)));
    }
    ASSERT_EQ(mne["dig"].size(), size_t(info.dig.size()));
    for (int k = 0; k < info.dig.size(); ++k) {
        const json& d = mne["dig"][k];
        EXPECT_EQ(d["kind"], info.dig[k].kind);
        EXPECT_EQ(d["ident"], info.dig[k].ident);
        EXPECT_EQ(d["coord_frame"], FIFFV_COORD_HEAD);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(d["r"][i].get<double>(), double(info.dig[k].r[i]));
        }
    }
    EXPECT_EQ(mne["first_samp"], 0);
    ASSERT_EQ(mne["n_times"], 2345);
    for (int ch = 0; ch < info.nchan; ++ch) {
        for (int s = 0; s < 2345; ++s) {
            // The product is formed in double without first rounding the raw value to a float,
            // hence the float tolerance in the comparison.
            const double expected = double(rawValue(ch, s)) * double(info.chs[ch].cal);
            ASSERT_TRUE(closeAsFloat(number(mne["data"][ch][s]), expected)) << "channel " << ch << " sample " << s;
        }
    }
}

// One case of the parameterised test. The format goes to the tool unchanged and also starts the
// test's name, so it may hold only characters that are valid there.
struct MneFile {
    const char* format;  // sample format of the data buffers
    bool skip;           // the second buffer written as an acquisition skip
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of MneFile.
// Without it a case would be printed as raw bytes, including a pointer value.
void PrintTo(const MneFile& file, std::ostream* out) { *out << file.format << (file.skip ? " with a skip" : ""); }

class FiffMneWrites : public ::testing::TestWithParam<MneFile> {};

// The reverse direction: the tool writes the file and returns its own reading of it as JSON, which
// supplies the expected values here.
TEST_P(FiffMneWrites, WeReadWhatMneReads)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("mne_raw.fif");
    std::string error;
    const json mne = runMneTool({"write", path, GetParam().format, GetParam().skip ? "1" : "0"}, error);
    ASSERT_FALSE(mne.is_null()) << error;

    QFile file(path);
    const FiffRawData raw(file);
    const FiffInfo& info = raw.info;
    EXPECT_EQ(info.ch_names, names(mne["ch_names"]));
    EXPECT_EQ(info.bads, names(mne["bads"]));
    // Fatal, because nchan bounds the loops that index the JSON arrays.
    ASSERT_EQ(info.nchan, int(mne["ch_names"].size()));
    for (int k = 0; k < info.nchan; ++k) {
        const FiffChInfo& ch = info.chs[k];
        SCOPED_TRACE(ch.ch_name.toStdString());
        EXPECT_EQ(ch.kind, mne["kinds"][k]);
        EXPECT_EQ(ch.unit, mne["units"][k]);
        EXPECT_EQ(double(ch.cal), mne["cals"][k].get<double>());
        EXPECT_EQ(double(ch.range), mne["ranges"][k].get<double>());
        EXPECT_EQ(ch.chpos.coil_type, mne["coil_types"][k]);
        const std::vector<float> loc = location(ch);
        for (int i = 0; i < 12; ++i) {
            const double expected = number(mne["locs"][k][i]);
            // NaN is tested separately since it never equals itself; other coordinates must match
            // exactly.
            EXPECT_TRUE(std::isnan(expected) ? std::isnan(loc[i]) : double(loc[i]) == expected) << "loc " << i;
        }
    }
    EXPECT_EQ(double(info.sfreq), mne["sfreq"].get<double>());
    EXPECT_EQ(double(info.highpass), mne["highpass"].get<double>());
    EXPECT_EQ(double(info.lowpass), mne["lowpass"].get<double>());
    EXPECT_EQ(double(info.linefreq), mne["line_freq"].get<double>());
    EXPECT_EQ(info.description.toStdString(), mne["description"]);
    EXPECT_EQ(info.experimenter.toStdString(), mne["experimenter"]);
    EXPECT_EQ(info.proj_name.toStdString(), mne["proj_name"]);
    EXPECT_EQ(info.meas_date[0], mne["meas_date"][0]);
    EXPECT_EQ(info.meas_date[1], mne["meas_date"][1]);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(double(info.dev_head_t.trans(i / 4, i % 4)), mne["dev_head_t"][i].get<double>());
    }
    // The JSON has no inverse to compare with, so the inverse is checked through its product with
    // the forward matrix, leaving room for float rounding.
    EXPECT_TRUE((info.dev_head_t.invtrans * info.dev_head_t.trans).isIdentity(1e-6f));
    ASSERT_EQ(size_t(info.dig.size()), mne["dig"].size());
    for (int k = 0; k < info.dig.size(); ++k) {
        const json& d = mne["dig"][k];
        EXPECT_EQ(info.dig[k].kind, d["kind"]);
        EXPECT_EQ(info.dig[k].ident, d["ident"]);
        EXPECT_EQ(info.dig[k].coord_frame, d["coord_frame"]);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(double(info.dig[k].r[i]), d["r"][i].get<double>());
        }
    }
    EXPECT_EQ(raw.first_samp, mne["first_samp"]);
    const int samples = mne["n_times"];
    // last_samp is inclusive, hence the + 1: samples 0 to 299 are 300.
    EXPECT_EQ(raw.last_samp - raw.first_samp + 1, samples);

    Eigen::MatrixXd data, times;
    ASSERT_TRUE(raw.read_raw_segment(data, times));
    ASSERT_EQ(data.cols(), samples);
    for (int ch = 0; ch < info.nchan; ++ch) {
        for (int s = 0; s < samples; ++s) {
            const double expected = number(mne["data"][ch][s]);
            // The tolerance covers rounding in double arithmetic only. An expected zero allows no
            // error at all, and a NaN on either side fails.
            ASSERT_TRUE(std::abs(data(ch, s) - expected) <= 1e-12 * std::abs(expected))
                << "channel " << ch << " sample " << s << ": " << data(ch, s) << " vs " << expected;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, FiffMneWrites,
                         ::testing::Values(MneFile{"single", false}, MneFile{"double", false}, MneFile{"int", false},
                                           MneFile{"short", false}, MneFile{"single", true}),
                         [](const ::testing::TestParamInfo<MneFile>& info) {
                             // Test names must be unique and without spaces, so the text from
                             // PrintTo would not do: the two "single" cases become "single" and
                             // "singleWithSkip".
                             return std::string(info.param.format) + (info.param.skip ? "WithSkip" : "");
                         });

}  // namespace
