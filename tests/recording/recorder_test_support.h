#pragma once
// Shared pieces of the recorder tests: a log capture, channel tables and sample blocks, and the
// two independent readers of the files the recorder writes (MNE-Python and our FIFF layer).

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>
#include <QFile>
#include <QProcess>
#include <QString>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>

#include "common/log_capture.h"
#include "sorvane/base/sample_block.h"
#include "sorvane/base/sorvane_logger.h"
#include "sorvane/fiff/fiff_raw_data.h"
#include "sorvane/link/active_channel_info.h"
#include "sorvane/recording/fif_recorder.h"

namespace SorvaneTest {

// What the system core hands a recorder; Make() sets one up from it.
struct RecorderInputs {
    std::unique_ptr<Sorvane::FifRecorder> Make() const
    {
        return std::make_unique<Sorvane::FifRecorder>(channels, params, positions, sensors, model, hpi, helmet);
    }

    std::unordered_map<uint32_t, Sorvane::ActiveChannelInfo> channels;
    Sorvane::RecordingParams params;
    std::map<int32_t, Sorvane::SensorPositionInfo> positions;
    std::map<uint32_t, Sorvane::SensorInfo> sensors;
    std::shared_ptr<Sorvane::SorvaneModel> model = std::make_shared<Sorvane::SorvaneModel>();
    HpiProcessor hpi;
    Sorvane::RecordingHelmetInfo helmet;
};

inline uint32_t MakeStreamId(uint32_t chassis, uint32_t type, uint32_t socket)
{
    return chassis | type << 8 | socket << 16;
}

inline Sorvane::ActiveChannelInfo Channel(uint32_t id, int32_t ident, double rate, bool valid = true,
                                          const std::string& alternateName = "")
{
    Sorvane::ActiveChannelInfo info;
    info.streamId = Sorvane::StreamID(id, ident, rate);
    info.streamId.alternateName = alternateName;
    info.valid = valid;
    return info;
}

// A value for every channel and sample that float storage keeps exactly and that tells channels
// and samples apart: negative numbers, and values above 2^20.
inline double PatternValue(size_t channel, int64_t sample)
{
    const double value = static_cast<double>((channel + 1) * 1048576 + sample % 1000000);
    return channel % 2 == 1 ? -value : value;
}

// A block of `count` samples from sample `first` for the streams, in the given row order;
// samples in [nanFrom, nanTo) are NaN in every row, as the data path fills a gap.
inline Sorvane::SampleBlock MakeBlock(const std::vector<uint32_t>& streams, const std::vector<size_t>& patternChannel,
                                      int64_t first, size_t count, int64_t nanFrom = -1, int64_t nanTo = -1)
{
    Sorvane::SampleBlock block;
    block.sampleRate = 1000.0;
    for (size_t i = 0; i < streams.size(); ++i) {
        Sorvane::ChannelSamples row;
        row.streamId = streams[i];
        for (size_t k = 0; k < count; ++k) {
            const int64_t sample = first + static_cast<int64_t>(k);
            row.samples.push_back(sample >= nanFrom && sample < nanTo ? std::nan("")
                                                                      : PatternValue(patternChannel[i], sample));
        }
        block.channels.push_back(std::move(row));
    }
    return block;
}

// MNE-Python's view of a FIFF file (see read_fif.py); null when it could not read it.
inline nlohmann::json ReadWithMne(const QString& fifPath, const QString& jsonPath)
{
    const QString script = QString::fromLocal8Bit(qgetenv("SORVANE_SOURCE_DIR")) + "/tests/recording/read_fif.py";
    QProcess python;
    python.start("/usr/bin/python3", {script, fifPath, jsonPath});
    if (!python.waitForFinished(120000) || python.exitStatus() != QProcess::NormalExit || python.exitCode() != 0) {
        ADD_FAILURE() << "MNE-Python could not read " << fifPath.toStdString() << ": "
                      << python.readAllStandardError().toStdString();
        return nullptr;
    }
    QFile file(jsonPath);
    if (!file.open(QIODevice::ReadOnly)) {
        return nullptr;
    }
    return nlohmann::json::parse(file.readAll().toStdString(), nullptr, false);
}

// Our FIFF layer's view of a file: its info and every sample (channels x samples).
struct OurRead {
    bool ok = false;
    FIFFLIB::FiffInfo info;
    Eigen::MatrixXd data;
};

inline OurRead ReadWithOurLayer(const QString& fifPath)
{
    OurRead result;
    QFile file(fifPath);
    try {
        FIFFLIB::FiffRawData raw(file);
        result.info = raw.info;
        Eigen::MatrixXd times;
        if (raw.last_samp < raw.first_samp) {
            result.data.resize(raw.info.nchan, 0);
            result.ok = true;
            return result;
        }
        result.ok = raw.read_raw_segment(result.data, times, raw.first_samp, raw.last_samp);
    } catch (const std::exception& error) {
        ADD_FAILURE() << "our reader failed on " << fifPath.toStdString() << ": " << error.what();
    }
    return result;
}

}  // namespace SorvaneTest
