#pragma once
// What one fuzz input does to the FIFF reader; shared by the libFuzzer target and the test that
// replays the seed corpus under the sanitizers.

#include <cstddef>
#include <cstdint>

#include <Eigen/Core>
#include <QString>
#include <QStringList>

#include "common/fuzz_scratch.h"
#include "sorvane/recording/fiff_reader.h"

namespace SorvaneTest {

// The input as a raw file without a channel table beside it: loaded, every sample read, the
// pulses of its first channel found both ways, and its description and table views asked for.
inline void FuzzFiffReader(const uint8_t* data, size_t size)
{
    const QString path = QString::fromStdString(WriteFuzzFile("fuzz_raw.fif", data, size));
    FiffReader reader;
    if (!reader.loadFile(path)) {
        return;
    }
    Eigen::MatrixXd samples;
    Eigen::MatrixXd times;
    if (reader.getData(samples, times, -1, -1) && samples.rows() > 0) {
        reader.findEventsForChannelIdx(samples, 0, 0.5, 1e30, 1);
    }
    const QStringList names = reader.channelNames();
    if (!names.isEmpty()) {
        reader.findEvents(names.front(), 0.5, 1);
        reader.getSensorNumForChannel(names.back());
    }
    QString type;
    QString version;
    reader.helmetType(type, version);
    reader.getLocations();
    reader.stimChannels();
    reader.badChannels();
}

}  // namespace SorvaneTest
