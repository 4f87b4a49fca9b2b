// Our writer, our reader: every field and every sample back as written; segments across buffer
// boundaries; long channel names; files cut short; failures reported by results.

#include <sys/resource.h>

#include <algorithm>
#include <bit>
#include <csignal>
#include <limits>
#include <set>
#include <stdexcept>
#include <tuple>
#include <vector>

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "fiff_test_support.h"
#include "sorvane/fiff/fiff_raw_data.h"
#include "sorvane/fiff/fiff_tag.h"

namespace {

using namespace FIFFLIB;
using namespace FiffTest;

class FiffRoundTrip : public ::testing::Test {
protected:
    QString path(const char* name) const { return dir.filePath(name); }
    QTemporaryDir dir;
};

void expectSameInfo(const FiffInfo& expected, const FiffInfo& actual)
{
    ASSERT_EQ(actual.nchan, expected.nchan);
    ASSERT_EQ(actual.chs.size(), expected.chs.size());
    EXPECT_EQ(actual.ch_names, expected.ch_names);
    for (int k = 0; k < expected.chs.size(); ++k) {
        const FiffChInfo& e = expected.chs[k];
        const FiffChInfo& a = actual.chs[k];
        SCOPED_TRACE(e.ch_name.toStdString());
        EXPECT_EQ(a.ch_name, e.ch_name);
        EXPECT_EQ(a.kind, e.kind);
        EXPECT_EQ(a.unit, e.unit);
        EXPECT_EQ(a.unit_mul, e.unit_mul);
        EXPECT_EQ(a.cal, e.cal);
        EXPECT_EQ(a.range, 1.0f);
        EXPECT_EQ(a.scanNo, k + 1);
        EXPECT_EQ(a.chpos.coil_type, e.chpos.coil_type);
        EXPECT_EQ(a.chpos.r0, e.chpos.r0);
        EXPECT_EQ(a.chpos.ex, e.chpos.ex);
        EXPECT_EQ(a.chpos.ey, e.chpos.ey);
        EXPECT_EQ(a.chpos.ez, e.chpos.ez);
        EXPECT_EQ(Eigen::Vector3f(a.coil_trans.col(3).head<3>()), e.chpos.r0);
        EXPECT_EQ(Eigen::Vector3f(a.coil_trans.col(2).head<3>()), e.chpos.ez);
    }
    EXPECT_EQ(actual.bads, expected.bads);
    EXPECT_EQ(actual.sfreq, expected.sfreq);
    EXPECT_EQ(actual.linefreq, expected.linefreq);
    EXPECT_EQ(actual.highpass, expected.highpass);
    EXPECT_EQ(actual.lowpass, expected.lowpass);
    EXPECT_EQ(actual.gantry_angle, expected.gantry_angle);
    EXPECT_EQ(actual.proj_name, expected.proj_name);
    EXPECT_EQ(actual.experimenter, expected.experimenter);
    EXPECT_EQ(actual.description, expected.description);
    EXPECT_EQ(actual.meas_date, expected.meas_date);
    EXPECT_EQ(actual.dev_head_t.from, FIFFV_COORD_DEVICE);
    EXPECT_EQ(actual.dev_head_t.to, FIFFV_COORD_HEAD);
    EXPECT_EQ(actual.dev_head_t.trans, expected.dev_head_t.trans);
    EXPECT_EQ(actual.dev_head_t.invtrans, expected.dev_head_t.invtrans);
    ASSERT_EQ(actual.dig.size(), expected.dig.size());
    for (int k = 0; k < expected.dig.size(); ++k) {
        EXPECT_EQ(actual.dig[k].kind, expected.dig[k].kind);
        EXPECT_EQ(actual.dig[k].ident, expected.dig[k].ident);
        EXPECT_EQ(actual.dig[k].r, expected.dig[k].r);
        EXPECT_EQ(actual.dig[k].coord_frame, FIFFV_COORD_HEAD);
    }
}

// Checks a segment against the pattern, sample by sample, bit for bit.
void expectPattern(const FiffInfo& info, const Eigen::MatrixXd& data, const Eigen::MatrixXd& times, int64_t from,
                   const std::vector<int>& channels)
{
    ASSERT_EQ(data.rows(), Eigen::Index(channels.size()));
    ASSERT_EQ(times.cols(), data.cols());
    for (Eigen::Index s = 0; s < data.cols(); ++s) {
        EXPECT_DOUBLE_EQ(times(0, s), double(from + s) / info.sfreq);
        for (size_t i = 0; i < channels.size(); ++i) {
            const int ch = channels[i];
            const double expected = readBack(rawValue(ch, from + s), info.chs[ch].cal);
            ASSERT_TRUE(sameValue(data(i, s), expected))
                << "channel " << ch << " sample " << from + s << ": " << data(i, s) << " vs " << expected;
        }
    }
}

TEST_F(FiffRoundTrip, InfoAndEverySampleReadBackExactly)
{
    const FiffInfo info = makeInfo();
    // Three buffers of 1000, 1000 and 500 samples, as the recorder writes 2.5 s at 1000 Hz.
    ASSERT_TRUE(writeFile(path("rec_raw.fif"), info, {1000, 1000, 500}));

    QFile file(path("rec_raw.fif"));
    FiffRawData raw(file);
    expectSameInfo(info, raw.info);
    EXPECT_EQ(raw.first_samp, 0);
    EXPECT_EQ(raw.last_samp, 2499);
    ASSERT_EQ(raw.cals.size(), info.nchan);
    EXPECT_EQ(raw.cals[2], double(3.75e-15f));

    Eigen::MatrixXd data, times;
    ASSERT_TRUE(raw.read_raw_segment(data, times, -1, -1, defaultRowVectorXi, false));
    EXPECT_EQ(data.cols(), 2500);
    expectPattern(info, data, times, 0, {0, 1, 2, 3, 4, 5, 6});
}

TEST_F(FiffRoundTrip, SegmentsAcrossBufferBoundariesAndSelections)
{
    const FiffInfo info = makeInfo();
    ASSERT_TRUE(writeFile(path("rec_raw.fif"), info, {1000, 1000, 500}));
    QFile file(path("rec_raw.fif"));
    const FiffRawData raw(file);

    struct Case {
        fiff_int_t from, to;
        std::vector<int> channels;  // empty: all
        int64_t expectFrom, expectCount;
    };
    const Case cases[] = {
        {0, 0, {}, 0, 1},
        {999, 1000, {}, 999, 2},            // last of the first buffer, first of the second
        {500, 2100, {6, 0, 3}, 500, 1601},  // three buffers, channels out of order
        {2499, 2499, {1}, 2499, 1},
        {-1, 10, {}, 0, 11},
        {1990, -1, {2}, 1990, 510},
        {1500, 1499, {}, 1500, 0},  // an empty range
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to));
        std::vector<int> channels = c.channels;
        Eigen::RowVectorXi sel(Eigen::Index(c.channels.size()));
        for (size_t i = 0; i < c.channels.size(); ++i) {
            sel[Eigen::Index(i)] = c.channels[i];
        }
        if (channels.empty()) {
            channels = {0, 1, 2, 3, 4, 5, 6};
        }
        Eigen::MatrixXd data, times;
        ASSERT_TRUE(raw.read_raw_segment(data, times, c.from, c.to, sel));
        EXPECT_EQ(data.cols(), c.expectCount);
        expectPattern(info, data, times, c.expectFrom, channels);
    }
}

TEST_F(FiffRoundTrip, RangesAndSelectionsOutsideTheFileAreRefused)
{
    const FiffInfo info = makeInfo();
    ASSERT_TRUE(writeFile(path("rec_raw.fif"), info, {1000}));
    QFile file(path("rec_raw.fif"));
    const FiffRawData raw(file);

    struct Case {
        fiff_int_t from, to;
        int channel;
    };
    const Case cases[] = {{-2, 10, 0}, {990, 1000, 0}, {10, 5, 0}, {0, 10, 7}, {0, 10, -1}};
    for (const Case& c : cases) {
        Eigen::MatrixXd data = Eigen::MatrixXd::Ones(2, 2), times;
        Eigen::RowVectorXi sel(1);
        sel << c.channel;
        EXPECT_FALSE(raw.read_raw_segment(data, times, c.from, c.to, sel))
            << c.from << ".." << c.to << " channel " << c.channel;
        EXPECT_EQ(data.size(), 0);
    }
    const FiffRawData empty;
    Eigen::MatrixXd data, times;
    EXPECT_FALSE(empty.read_raw_segment(data, times));
}

// Every name field holds at most 15 bytes, a closing NUL and a whole UTF-8 text, and no two
// are equal; the full names come back from the extended records.
TEST_F(FiffRoundTrip, LongAndNonAsciiNamesFitTheNameFieldAndReadBackWhole)
{
    FiffInfo info = makeInfo();
    // 'Ä' is two bytes, so the 15-byte cut falls inside the 8th one; the last two names only
    // differ after byte 15.
    info.chs[6].ch_name = QString::fromUtf8("\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84\xC3\x84"
                                            "\xC3\x84\xC3\x84_coil");
    info.chs[4].ch_name = "ai_channel_with_a_long_name_1";
    info.chs[5].ch_name = "ai_channel_with_a_long_name_2";
    info.ch_names.clear();
    for (const FiffChInfo& ch : info.chs) {
        info.ch_names.append(ch.ch_name);
    }
    info.bads = {info.chs[6].ch_name, info.chs[5].ch_name, "s7_bz"};
    ASSERT_TRUE(writeFile(path("names_raw.fif"), info, {10}));

    QFile file(path("names_raw.fif"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    std::set<QByteArray> shortNames;
    FiffTag tag;
    for (int64_t pos = 0; FiffTag::readHeader(file, pos, tag); pos += FIFFC_TAG_HEADER_SIZE + tag.size) {
        if (tag.kind != FIFF_CH_INFO) {
            continue;
        }
        ASSERT_TRUE(tag.readData(file));
        const QByteArray field = tag.data.mid(80, FIFFC_CH_NAME_LEN);
        const qsizetype nul = field.indexOf('\0');
        ASSERT_GE(nul, 0) << "name field without NUL";
        const QByteArray name = field.left(nul);
        EXPECT_EQ(QString::fromUtf8(name).toUtf8(), name) << "cut inside a character";
        EXPECT_TRUE(shortNames.insert(name).second) << "duplicate short name " << name.data();
    }
    EXPECT_EQ(shortNames.size(), 7u);
    file.close();

    const FiffRawData raw(file);
    EXPECT_EQ(raw.info.ch_names, info.ch_names);
    EXPECT_EQ(raw.info.bads, info.bads);
    expectSameInfo(info, raw.info);
}

// A file cut short by a crash or a full disk reads up to its last complete buffer.
TEST_F(FiffRoundTrip, TruncatedFilesReadUpToTheLastCompleteBuffer)
{
    const FiffInfo info = makeInfo();
    ASSERT_TRUE(writeFile(path("whole_raw.fif"), info, {100, 100, 100}));
    QFile whole(path("whole_raw.fif"));
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    const QByteArray bytes = whole.readAll();
    const int64_t bufferBytes = FIFFC_TAG_HEADER_SIZE + 100 * 4 * info.nchan;
    // The buffers are followed by two block ends and the tag directory that the pointer at the
    // head of the file names; a file cut anywhere past its head still points there.
    const int64_t dirPos = FiffTag::getInt(bytes.constData() + FIFFC_DIR_POINTER_POS + FIFFC_TAG_HEADER_SIZE);
    const int64_t buffersEnd = dirPos - 2 * (FIFFC_TAG_HEADER_SIZE + 4);
    const int64_t thirdBuffer = buffersEnd - bufferBytes;

    struct Case {
        const char* what;
        int64_t size;
        fiff_int_t lastSample;
    };
    const Case cases[] = {
        {"whole file without its end tags", buffersEnd, 299},
        {"inside the measurement block's end tag", buffersEnd + 25, 299},
        {"inside the tag directory", dirPos + FIFFC_TAG_HEADER_SIZE + 20, 299},
        {"inside the third buffer's samples", thirdBuffer + bufferBytes - 1, 199},
        {"inside the third buffer's header", thirdBuffer + 7, 199},
        {"right after the second buffer", thirdBuffer, 199},
        {"inside the first buffer", thirdBuffer - 2 * bufferBytes + 30, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile cut(path("cut_raw.fif"));
        ASSERT_TRUE(cut.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(cut.write(bytes.left(c.size)), c.size);
        cut.close();
        const FiffRawData raw(cut);
        EXPECT_EQ(raw.first_samp, 0);
        EXPECT_EQ(raw.last_samp, c.lastSample);
        Eigen::MatrixXd data, times;
        ASSERT_TRUE(raw.read_raw_segment(data, times));
        expectPattern(info, data, times, 0, {0, 1, 2, 3, 4, 5, 6});
    }
}

TEST_F(FiffRoundTrip, FilesThatAreNotRawFilesRaiseTheSetupError)
{
    const FiffInfo info = makeInfo();
    ASSERT_TRUE(writeFile(path("whole_raw.fif"), info, {10}));
    QFile whole(path("whole_raw.fif"));
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    const QByteArray bytes = whole.readAll();
    whole.close();

    struct Case {
        const char* what;
        QByteArray content;
    };
    const Case cases[] = {
        {"empty", QByteArray()},
        {"text", QByteArray("channel\ttype\n")},
        {"cut inside the measurement info", bytes.left(300)},
        {"file id only", bytes.left(FIFFC_TAG_HEADER_SIZE + FIFFC_ID_STRUCT_SIZE)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile file(path("bad_raw.fif"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(c.content);
        file.close();
        try {
            FiffRawData raw(file);
            ADD_FAILURE() << "no error raised";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Error during fiff setup raw read: ", 0), 0u) << e.what();
        }
    }
    QFile missing(path("missing_raw.fif"));
    EXPECT_THROW(FiffRawData{missing}, std::runtime_error);
}

TEST_F(FiffRoundTrip, BufferOfTheWrongShapeIsRefusedAndTheStreamGoesOn)
{
    const FiffInfo info = makeInfo();
    QFile file(path("rec_raw.fif"));
    Eigen::RowVectorXd cals;
    auto stream = FiffStream::start_writing_raw(file, info, cals);
    ASSERT_TRUE(stream);
    ASSERT_EQ(cals.size(), info.nchan);
    EXPECT_EQ(cals[4], double(info.chs[4].cal));
    EXPECT_FALSE(stream->write_raw_buffer(Eigen::MatrixXd::Zero(info.nchan - 1, 10)));
    EXPECT_TRUE(stream->write_raw_buffer(Eigen::MatrixXd(info.nchan, 0)));
    EXPECT_TRUE(stream->write_raw_buffer(pattern(info.nchan, 0, 10)));
    EXPECT_TRUE(stream->finish_writing_raw());
    EXPECT_TRUE(stream->finish_writing_raw());
    EXPECT_FALSE(stream->write_raw_buffer(pattern(info.nchan, 10, 10)));
    EXPECT_FALSE(file.isOpen());

    const FiffRawData raw(file);
    EXPECT_EQ(raw.last_samp, 9);
}

// The tags of a file in order (kind, type and payload), without the random file and block ids.
std::vector<std::tuple<fiff_int_t, fiff_int_t, QByteArray>> tagsOf(const QString& path)
{
    std::vector<std::tuple<fiff_int_t, fiff_int_t, QByteArray>> tags;
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    FiffTag tag;
    for (int64_t pos = 0; FiffTag::readHeader(file, pos, tag); pos += FIFFC_TAG_HEADER_SIZE + tag.size) {
        EXPECT_TRUE(tag.readData(file));
        if (tag.kind != FIFF_FILE_ID && tag.kind != FIFF_BLOCK_ID) {
            tags.emplace_back(tag.kind, tag.type, tag.data);
        }
    }
    return tags;
}

// Samples the caller has already put in the file's format go to the file as they are: the file
// holds the same tags, byte for byte, as one written from the same values by write_raw_buffer.
// A call without samples writes nothing; a bad one is refused and the stream goes on.
TEST_F(FiffRoundTrip, PreparedSamplesMakeTheSameFileAsValues)
{
    const FiffInfo info = makeInfo();
    const std::vector<int64_t> sizes = {1000, 1000, 500};
    ASSERT_TRUE(writeFile(path("values_raw.fif"), info, sizes));

    QFile file(path("prepared_raw.fif"));
    Eigen::RowVectorXd cals;
    auto stream = FiffStream::start_writing_raw(file, info, cals);
    ASSERT_TRUE(stream);
    int64_t first = 0;
    for (const int64_t size : sizes) {
        std::vector<uint32_t> words;  // sample-major
        for (int64_t s = first; s < first + size; ++s) {
            for (int ch = 0; ch < info.nchan; ++ch) {
                words.push_back(FiffTag::fileWord(static_cast<float>(rawValue(ch, s))));
            }
        }
        EXPECT_TRUE(stream->append_raw_samples(reinterpret_cast<const char*>(words.data()), size));
        EXPECT_TRUE(stream->append_raw_samples(reinterpret_cast<const char*>(words.data()), 0));
        EXPECT_FALSE(stream->append_raw_samples(nullptr, size));
        EXPECT_FALSE(stream->append_raw_samples(reinterpret_cast<const char*>(words.data()), -1));
        first += size;
    }
    ASSERT_TRUE(stream->finish_writing_raw());

    const auto expected = tagsOf(path("values_raw.fif"));
    const auto actual = tagsOf(path("prepared_raw.fif"));
    EXPECT_EQ(std::count_if(actual.begin(), actual.end(),
                            [](const auto& tag) { return std::get<0>(tag) == FIFF_DATA_BUFFER; }),
              3);
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k) {
        EXPECT_TRUE(actual[k] == expected[k]) << "tag " << k << " of kind " << std::get<0>(expected[k]);
    }
}

TEST_F(FiffRoundTrip, UnwritableDeviceGivesNoStream)
{
    QFile file(dir.filePath("no_such_dir/rec_raw.fif"));
    Eigen::RowVectorXd cals;
    EXPECT_FALSE(FiffStream::start_writing_raw(file, makeInfo(), cals));
    Eigen::MatrixXi badSelection(1, 1);
    badSelection << 9;
    QFile other(path("rec_raw.fif"));
    EXPECT_FALSE(FiffStream::start_writing_raw(other, makeInfo(), cals, badSelection));
}

TEST_F(FiffRoundTrip, SelectionWritesTheChosenChannelsOnly)
{
    const FiffInfo info = makeInfo();
    QFile file(path("sel_raw.fif"));
    Eigen::RowVectorXd cals;
    Eigen::MatrixXi sel(1, 2);
    sel << 4, 1;
    auto stream = FiffStream::start_writing_raw(file, info, cals, sel);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->write_raw_buffer(Eigen::MatrixXd::Constant(2, 5, 3.0)));
    ASSERT_TRUE(stream->finish_writing_raw());
    const FiffRawData raw(file);
    EXPECT_EQ(raw.info.ch_names, (QStringList{"ai1", "FZ_by-s12"}));
    EXPECT_EQ(raw.info.bads, QStringList{"FZ_by-s12"});
}

// A full disk: the kernel refuses writes past the file-size limit, as it does when the disk is
// full. The failed buffer is reported, nothing after it is written, and the file still reads
// up to its last complete buffer.
TEST_F(FiffRoundTrip, FailedWriteIsReportedByTheResult)
{
    const FiffInfo info = makeInfo();
    QFile file(path("full_raw.fif"));
    Eigen::RowVectorXd cals;
    auto stream = FiffStream::start_writing_raw(file, info, cals);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->write_raw_buffer(pattern(info.nchan, 0, 100)));
    const int64_t limit = file.size() + 1000;

    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    limited.rlim_cur = rlim_t(limit);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    const bool failedWrite = stream->write_raw_buffer(pattern(info.nchan, 100, 100));
    const bool laterWrite = stream->write_raw_buffer(pattern(info.nchan, 200, 1));
    const bool finished = stream->finish_writing_raw();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);

    EXPECT_FALSE(failedWrite);
    EXPECT_FALSE(laterWrite);
    EXPECT_FALSE(finished);
    const FiffRawData raw(file);
    EXPECT_EQ(raw.last_samp, 99);
}

// The samples of a data buffer are narrowed and stored several at a time where the processor
// allows: every kind of double must come out as the one-at-a-time store gives it, at any start
// and any count (the values short of a whole vector included).
TEST(FiffTag, PutFloatsStoresEachValueAsPutFloatDoes)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double nanWithPayload = std::bit_cast<double>(uint64_t{0x7ff8'0000'1234'5678});
    const double signallingNan = std::bit_cast<double>(uint64_t{0x7ff0'0000'0000'0001});
    const double tie = 1.0 + 1.0 / (1 << 24);  // halfway between two floats: rounds to even
    // Plain values, integers beyond a float's 24 bits, infinities, float subnormals and a double
    // subnormal, and NaNs.
    const std::vector<double> values = {
        0.0, -0.0, 1.0,   -2.5,   1e-3,   123456.789, tie,  16777217.0,     -8388607.0,   3.14159265358979,
        inf, -inf, 1e-40, -1e-45, 1e-310, nan,        -nan, nanWithPayload, signallingNan};
    for (size_t first = 0; first < 4; ++first) {
        const size_t shift = first % 2;  // an odd address too; the bytes around stay as they were
        for (size_t count = 0; first + count <= values.size(); ++count) {
            std::vector<char> expected(4 * count + 2, 'x');
            std::vector<char> actual = expected;
            for (size_t i = 0; i < count; ++i) {
                FiffTag::putFloat(expected.data() + shift + 4 * i, static_cast<float>(values[first + i]));
            }
            FiffTag::putFloats(actual.data() + shift, values.data() + first, count);
            EXPECT_EQ(actual, expected) << count << " values from " << first;
        }
    }
}

TEST(FiffCoordTrans, InverseAndStandardForm)
{
    Eigen::Matrix4f trans;
    trans << 0.0f, -1.0f, 0.0f, 0.01f,  //
        1.0f, 0.0f, 0.0f, -0.02f,       //
        0.0f, 0.0f, 1.0f, 0.03f,        //
        0.5f, 0.5f, 0.5f, 2.0f;         // a bottom row the standard form discards
    const FiffCoordTrans standard(FIFFV_COORD_DEVICE, FIFFV_COORD_HEAD, trans, true);
    EXPECT_EQ(standard.trans.row(3), Eigen::RowVector4f(0, 0, 0, 1));
    EXPECT_EQ(standard.invtrans.row(3), Eigen::RowVector4f(0, 0, 0, 1));
    EXPECT_TRUE((standard.invtrans * standard.trans).isIdentity(1e-6f));
    EXPECT_FALSE(standard.isEmpty());
    EXPECT_TRUE(FiffCoordTrans().isEmpty());

    FiffCoordTrans inverted = standard;
    inverted.invert_transform();
    EXPECT_EQ(inverted.from, FIFFV_COORD_HEAD);
    EXPECT_EQ(inverted.to, FIFFV_COORD_DEVICE);
    EXPECT_EQ(inverted.trans, standard.invtrans);
    EXPECT_EQ(inverted.invtrans, standard.trans);
}

}  // namespace
