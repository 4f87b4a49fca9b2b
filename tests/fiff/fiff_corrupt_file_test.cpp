// Damaged files: whatever the bytes, the reader either raises its setup error or reads what it
// can; it never crashes, hangs or reads outside its buffers (the suite runs under ASan+UBSan).

#include <limits>
#include <random>
#include <stdexcept>

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "common/fiff_bytes.h"
#include "common/log_capture.h"
#include "fiff_test_support.h"
#include "sorvane/fiff/fiff_constants.h"
#include "sorvane/fiff/fiff_raw_data.h"
#include "sorvane/fiff/fiff_tag.h"

namespace {

using namespace FIFFLIB;
using namespace FiffTest;

TEST(FiffCorruptFile, MutatedFilesNeverCrashTheReader)
{
    QTemporaryDir dir;
    const QString original = dir.filePath("good_raw.fif");
    FiffInfo info = makeInfo();
    ASSERT_TRUE(writeFile(original, info, {20, 20, 7}));
    QFile good(original);
    ASSERT_TRUE(good.open(QIODevice::ReadOnly));
    const QByteArray bytes = good.readAll();

    // Words that break sizes, counts and sample numbers in the worst ways.
    const int32_t extremes[] = {
        0, -1, 1, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min(), 0x40000000, 16};
    std::mt19937 random(20261216);
    int readable = 0;
    for (int mutant = 0; mutant < 400; ++mutant) {
        QByteArray damaged = bytes;
        const int edits = 1 + int(random() % 4);
        for (int e = 0; e < edits; ++e) {
            const qsizetype at = qsizetype(random() % uint32_t(damaged.size() - 4)) & ~qsizetype(3);
            if (random() % 2 == 0) {
                damaged[at + qsizetype(random() % 4)] = char(random());
            } else {
                FiffTag::putInt(damaged.data() + at, extremes[random() % std::size(extremes)]);
            }
        }
        if (random() % 4 == 0) {
            damaged.truncate(qsizetype(random() % uint32_t(damaged.size())));
        }
        QFile file(dir.filePath("damaged_raw.fif"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(damaged), damaged.size());
        file.close();
        try {
            const FiffRawData raw(file);
            ++readable;
            EXPECT_EQ(raw.info.chs.size(), raw.info.nchan);
            EXPECT_EQ(raw.info.ch_names.size(), raw.info.nchan);
            EXPECT_EQ(raw.cals.size(), raw.info.nchan);
            // A damaged skip count may claim billions of samples; read a bounded part only.
            Eigen::MatrixXd data, times;
            const fiff_int_t last = std::min<int64_t>(raw.last_samp, int64_t(raw.first_samp) + 100);
            if (raw.read_raw_segment(data, times, raw.first_samp, last)) {
                EXPECT_EQ(data.rows(), raw.info.nchan);
                EXPECT_EQ(data.cols(), int64_t(last) - raw.first_samp + 1);
            }
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Error during fiff setup raw read: ", 0), 0u) << e.what();
        }
    }
    // Most single edits land in sample data, which leaves the file readable.
    EXPECT_GT(readable, 100);
}

// A skip announces samples the file does not store, which read as zeros: a damaged count makes a
// file of a few hundred bytes claim two billion samples. Reading them all is refused with a log
// record instead of allocating terabytes (a std::bad_alloc, or an abort under ASan); the stored
// samples stay readable.
TEST(FiffCorruptFile, ASkipOfTwoBillionSamplesIsRefusedNotAllocated)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("skip_raw.fif");
    FiffInfo info = makeInfo();
    ASSERT_TRUE(writeFile(path, info, {2, 1}));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QByteArray bytes = file.readAll();
    file.close();
    QByteArray skip;
    FiffTag::appendIntTag(skip, FIFF_DATA_SKIP, std::numeric_limits<int32_t>::max() - 10);
    ASSERT_TRUE(SorvaneTest::InsertBeforeLastDataBuffer(bytes, skip));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
    file.close();

    const FiffRawData raw(file);
    ASSERT_GT(int64_t(raw.last_samp) - raw.first_samp, int64_t(1) << 30);
    SorvaneTest::LogCapture log;
    Eigen::MatrixXd data(3, 3);
    Eigen::MatrixXd times(1, 3);
    EXPECT_FALSE(raw.read_raw_segment(data, times));
    EXPECT_EQ(data.size(), 0);
    EXPECT_EQ(times.size(), 0);
    EXPECT_EQ(log.Count("more than the"), 1u) << log.Text();
    // The two stored samples before the skip, and a few of the skipped ones (zeros).
    ASSERT_TRUE(raw.read_raw_segment(data, times, 0, 5));
    EXPECT_TRUE(sameValue(data(0, 1), readBack(rawValue(0, 1), info.chs[0].cal)));
    EXPECT_EQ(data.col(5).norm(), 0.0);
}

}  // namespace
