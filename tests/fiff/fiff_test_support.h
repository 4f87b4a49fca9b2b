#pragma once
// Shared pieces of the FIFF layer's tests: a measurement info that exercises every field, a
// sample pattern that fills the bits of 32-bit floats, a writer of whole files and the MNE-Python
// tool that reads and writes files independently of this layer.

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>

#include "sorvane/fiff/fiff_constants.h"
#include "sorvane/fiff/fiff_info.h"
#include "sorvane/fiff/fiff_stream.h"

namespace FiffTest {

using namespace FIFFLIB;

inline FiffChInfo channel(const QString& name, fiff_int_t kind, fiff_int_t unit, float cal, fiff_int_t coil, int index)
{
    FiffChInfo ch;
    ch.ch_name = name;
    ch.kind = kind;
    ch.unit = unit;
    ch.cal = cal;
    ch.chpos.coil_type = coil;
    if (kind == FIFFV_MEG_CH) {
        ch.chpos.r0 = Eigen::Vector3f(0.01f * index, -0.02f, 0.1f + index / 1000.0f);
        ch.chpos.ex = Eigen::Vector3f(0.0f, 1.0f, 0.0f);
        ch.chpos.ey = Eigen::Vector3f(0.0f, 0.0f, 1.0f);
        ch.chpos.ez = Eigen::Vector3f(1.0f, 0.0f, 0.0f);
    }
    return ch;
}

// Seven channels of every category the recorder writes; two names are longer than the 15 bytes
// of the name field and share their first 15 bytes.
inline FiffInfo makeInfo()
{
    FiffInfo info;
    const QStringList names{"s7_bz", "FZ_by-s12", "LeftTemporal_bx-s123", "LeftTemporal_bx-s124",
                            "ai1",   "di3",       "coilcurrent"};
    info.chs = {channel(names[0], FIFFV_MEG_CH, FIFF_UNIT_T, 2.5e-15f, 8101, 0),
                channel(names[1], FIFFV_MEG_CH, FIFF_UNIT_T, 2.5e-15f, 8101, 1),
                channel(names[2], FIFFV_MEG_CH, FIFF_UNIT_T, 3.75e-15f, 8101, 2),
                channel(names[3], FIFFV_MEG_CH, FIFF_UNIT_T, 3.75e-15f, 8101, 3),
                channel(names[4], FIFFV_STIM_CH, FIFF_UNIT_V, 0.000305f, 0, 4),
                channel(names[5], FIFFV_STIM_CH, FIFF_UNIT_NONE, 1.0f, 0, 5),
                channel(names[6], FIFFV_MISC_CH, FIFF_UNIT_NONE, 1.0f, 0, 6)};
    info.nchan = static_cast<fiff_int_t>(info.chs.size());
    info.ch_names = names;
    info.bads = {"FZ_by-s12", "LeftTemporal_bx-s124"};
    info.sfreq = 1000.0f;
    info.linefreq = 50.0f;
    info.highpass = 0.1f;
    info.lowpass = 330.0f;
    info.gantry_angle = 0.0f;
    info.proj_name = "Sorvane tests";
    info.experimenter = "Ada";
    info.description = R"({"chassis":{"version":"2.1"},"core":{"version":"1.0.111"}})";
    info.meas_date = {1765880000, 123456};
    Eigen::Matrix4f trans = Eigen::Matrix4f::Identity();
    const float angle = 0.2f;
    trans.topLeftCorner<2, 2>() << std::cos(angle), -std::sin(angle), std::sin(angle), std::cos(angle);
    trans.topRightCorner<3, 1>() << 0.001f, -0.002f, 0.04f;
    info.dev_head_t = FiffCoordTrans(FIFFV_COORD_DEVICE, FIFFV_COORD_HEAD, trans);
    const auto point = [](fiff_int_t kind, fiff_int_t ident, float x, float y, float z) {
        FiffDigPoint p;
        p.kind = kind;
        p.ident = ident;
        p.r = Eigen::Vector3f(x, y, z);
        p.coord_frame = FIFFV_COORD_HEAD;
        return p;
    };
    info.dig = {point(FIFFV_POINT_CARDINAL, FIFFV_POINT_LPA, -0.075f, 0.0f, 0.0f),
                point(FIFFV_POINT_CARDINAL, FIFFV_POINT_NASION, 0.0f, 0.09f, 0.0f),
                point(FIFFV_POINT_CARDINAL, FIFFV_POINT_RPA, 0.075f, 0.0f, 0.0f),
                point(FIFFV_POINT_HPI, 0, 0.01f, 0.02f, 0.03f),
                point(FIFFV_POINT_HPI, 1, -0.01f, 0.05f, 0.04f),
                point(FIFFV_POINT_EXTRA, 0, 0.02f, -0.03f, 0.09f)};
    return info;
}

// Raw values that fill the bits of a float: both signs, magnitudes above 2^24 (which a float
// rounds), fractions, and one NaN (the core fills gaps with NaN).
inline double rawValue(int channel, int64_t sample)
{
    if (channel == 1 && sample == 17) {
        return std::numeric_limits<double>::quiet_NaN();
    }
    const double sign = (sample + channel) % 2 == 0 ? 1.0 : -1.0;
    return sign * (double(channel + 1) * 16777259.0 * double(sample % 13) + double(sample) + 0.25);
}

inline Eigen::MatrixXd pattern(int nchan, int64_t firstSample, int64_t samples)
{
    Eigen::MatrixXd buf(nchan, samples);
    for (int ch = 0; ch < nchan; ++ch) {
        for (int64_t s = 0; s < samples; ++s) {
            buf(ch, s) = rawValue(ch, firstSample + s);
        }
    }
    return buf;
}

// What a reader must return for a raw value: the value as a stored float, times the calibration.
inline double readBack(double raw, float cal) { return double(static_cast<float>(raw)) * double(cal); }

inline bool sameValue(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// Writes `info` and the pattern in buffers of the given sizes; true when every call succeeded.
inline bool writeFile(const QString& path, const FiffInfo& info, const std::vector<int64_t>& bufferSizes)
{
    QFile file(path);
    Eigen::RowVectorXd cals;
    FiffStream::SPtr stream = FiffStream::start_writing_raw(file, info, cals);
    if (!stream) {
        return false;
    }
    int64_t first = 0;
    bool ok = true;
    for (int64_t size : bufferSizes) {
        ok = stream->write_raw_buffer(pattern(info.nchan, first, size)) && ok;
        first += size;
    }
    return stream->finish_writing_raw() && ok;
}

// Runs the MNE-Python tool; the parsed JSON it prints, or a null value with `error` set.
inline nlohmann::json runMneTool(const QStringList& args, std::string& error)
{
    const char* sourceDir = std::getenv("SORVANE_SOURCE_DIR");
    const QString script = QString::fromUtf8(sourceDir ? sourceDir : ".") + "/tests/fiff/mne_fiff_tool.py";
    QProcess process;
    // Debian's interpreter is the one that has MNE-Python, whatever python3 comes first on PATH.
    process.start("/usr/bin/python3", QStringList{script} + args);
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        error = "MNE-Python tool failed: " + process.readAllStandardError().toStdString();
        return nullptr;
    }
    try {
        return nlohmann::json::parse(process.readAllStandardOutput().toStdString());
    } catch (const std::exception& e) {
        error = std::string("MNE-Python tool printed no JSON: ") + e.what();
        return nullptr;
    }
}

}  // namespace FiffTest
