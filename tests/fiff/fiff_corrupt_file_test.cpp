// Damaged files: whatever the bytes, the reader either raises its setup error or reads what it
// can; it never crashes, hangs or reads outside its buffers (the suite runs under ASan+UBSan).

#include <limits>
#include <random>
#include <stdexcept>

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "fiff_test_support.h"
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
            EXPECT_STREQ(e.what(), "Error during fiff setup raw read");
        }
    }
    // Most single edits land in sample data, which leaves the file readable.
    EXPECT_GT(readable, 100);
}

}  // namespace
