// Files past 2 GiB: the format's 32-bit offsets must not appear anywhere. The writer's buffers
// land beyond 2^31 bytes because the test puts a sparse filler tag of 2.2 GB between them (no
// disk space is used), and both our reader and MNE-Python read them back.

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "fiff_test_support.h"
#include "sorvane/fiff/fiff_raw_data.h"
#include "sorvane/fiff/fiff_tag.h"

namespace {

using namespace FIFFLIB;
using namespace FiffTest;

// Appends a NOP tag whose payload is a hole in the file: readers skip it by its size.
bool appendSparseFiller(QFile& file, fiff_int_t payloadBytes)
{
    QByteArray header;
    FiffTag::appendHeader(header, FIFF_NOP, FIFFT_VOID, payloadBytes);
    return file.write(header) == header.size() && file.seek(file.pos() + payloadBytes);
}

TEST(FiffLargeFile, BuffersPast2GiBAreWrittenAndReadBack)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("large_raw.fif");
    const FiffInfo info = makeInfo();
    {
        QFile file(path);
        Eigen::RowVectorXd cals;
        auto stream = FiffStream::start_writing_raw(file, info, cals);
        ASSERT_TRUE(stream);
        ASSERT_TRUE(stream->write_raw_buffer(pattern(info.nchan, 0, 100)));
        ASSERT_TRUE(appendSparseFiller(file, 1100000000));
        ASSERT_TRUE(appendSparseFiller(file, 1100000000));
        ASSERT_GT(file.pos(), int64_t(1) << 31);
        ASSERT_TRUE(stream->write_raw_buffer(pattern(info.nchan, 100, 100)));
        ASSERT_TRUE(stream->write_raw_buffer(pattern(info.nchan, 200, 100)));
        ASSERT_TRUE(stream->finish_writing_raw());
    }
    ASSERT_GT(QFile(path).size(), int64_t(2200000000));

    QFile file(path);
    const FiffRawData raw(file);
    EXPECT_EQ(raw.last_samp, 299);
    ASSERT_EQ(raw.rawdir.size(), 3u);
    EXPECT_GT(raw.rawdir[2].pos, int64_t(1) << 31);
    Eigen::MatrixXd data, times;
    ASSERT_TRUE(raw.read_raw_segment(data, times, 50, 299));
    for (Eigen::Index s = 0; s < data.cols(); ++s) {
        for (int ch = 0; ch < info.nchan; ++ch) {
            ASSERT_TRUE(sameValue(data(ch, s), readBack(rawValue(ch, 50 + s), info.chs[ch].cal)))
                << "channel " << ch << " sample " << 50 + s;
        }
    }

    std::string error;
    const nlohmann::json mne = runMneTool({"read", path, "150", "300"}, error);
    ASSERT_FALSE(mne.is_null()) << error;
    EXPECT_EQ(mne["n_times"], 300);
    for (int ch = 0; ch < info.nchan; ++ch) {
        for (int s = 0; s < 150; ++s) {
            const double expected = double(static_cast<float>(rawValue(ch, 150 + s))) * double(info.chs[ch].cal);
            EXPECT_EQ(mne["data"][ch][s].get<double>(), expected) << "channel " << ch << " sample " << 150 + s;
        }
    }
}

}  // namespace
