// The tag directory that finishing a file writes: it lists every tag the file holds, MNE-Python
// reads files with and without one alike, and our reader opens a file through it with a few reads
// instead of one per data buffer. A directory the file does not bear out (cut short by a copy,
// damaged, pointing elsewhere) must never change what is read: the reader then walks the tags.

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <QBuffer>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "common/fiff_bytes.h"
#include "fiff_test_support.h"
#include "sorvane/fiff/fiff_raw_data.h"
#include "sorvane/fiff/fiff_tag.h"

namespace {

using namespace FIFFLIB;
using namespace FiffTest;

constexpr int64_t kPointerPayload = FIFFC_DIR_POINTER_POS + FIFFC_TAG_HEADER_SIZE;

struct Tag {
    fiff_int_t kind, type, size;
    int64_t pos;
    bool operator==(const Tag&) const = default;
};

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeAll(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// The tags of a file found by following each header to the next, independently of the reader.
std::vector<Tag> walk(const QByteArray& bytes)
{
    std::vector<Tag> tags;
    for (int64_t pos = 0; pos + FIFFC_TAG_HEADER_SIZE <= bytes.size();) {
        const char* header = bytes.constData() + pos;
        tags.push_back({FiffTag::getInt(header), FiffTag::getInt(header + 4), FiffTag::getInt(header + 8), pos});
        if (FiffTag::getInt(header + 12) != FIFFV_NEXT_SEQ) {
            break;
        }
        pos += FIFFC_TAG_HEADER_SIZE + tags.back().size;
    }
    return tags;
}

// A QBuffer that counts the reads that reach it (opened unbuffered, every read does).
class CountingDevice : public QBuffer {
public:
    using QBuffer::QBuffer;
    int reads = 0;

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        ++reads;
        return QBuffer::readData(data, maxSize);
    }
};

class FiffTagDirectory : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(writeFile(path("dir_raw.fif"), info, {1000, 1000, 345}));
        withDirectory = readAll(path("dir_raw.fif"));
        ASSERT_FALSE(withDirectory.isEmpty());
        dirPos = FiffTag::getInt(withDirectory.constData() + kPointerPayload);
        withoutDirectory = withDirectory;
        FiffTag::putInt(withoutDirectory.data() + kPointerPayload, -1);
        ASSERT_TRUE(writeAll(path("walk_raw.fif"), withoutDirectory));
    }

    QString path(const char* name) const { return dir.filePath(name); }

    // The directory's entries, the one that ends the list included.
    std::vector<Tag> entries(const QByteArray& bytes) const
    {
        std::vector<Tag> list;
        const fiff_int_t size = FiffTag::getInt(bytes.constData() + dirPos + 8);
        for (int64_t at = dirPos + FIFFC_TAG_HEADER_SIZE; at < dirPos + FIFFC_TAG_HEADER_SIZE + size; at += 16) {
            const char* in = bytes.constData() + at;
            list.push_back(
                {FiffTag::getInt(in), FiffTag::getInt(in + 4), FiffTag::getInt(in + 8), FiffTag::getInt(in + 12)});
        }
        return list;
    }

    const FiffInfo info = makeInfo();
    QTemporaryDir dir;
    QByteArray withDirectory;
    QByteArray withoutDirectory;
    int64_t dirPos = 0;
};

// Everything the reader gives for a file, compared field by field and sample by sample.
void expectSameReading(const FiffRawData& expected, const FiffRawData& actual)
{
    EXPECT_EQ(actual.info.ch_names, expected.info.ch_names);
    EXPECT_EQ(actual.info.bads, expected.info.bads);
    EXPECT_EQ(actual.info.sfreq, expected.info.sfreq);
    EXPECT_EQ(actual.info.description, expected.info.description);
    EXPECT_EQ(actual.info.dig.size(), expected.info.dig.size());
    EXPECT_EQ(actual.info.dev_head_t.trans, expected.info.dev_head_t.trans);
    for (int k = 0; k < expected.info.chs.size() && k < actual.info.chs.size(); ++k) {
        EXPECT_EQ(actual.info.chs[k].kind, expected.info.chs[k].kind);
        EXPECT_EQ(actual.info.chs[k].cal, expected.info.chs[k].cal);
        EXPECT_EQ(actual.info.chs[k].chpos.r0, expected.info.chs[k].chpos.r0);
    }
    EXPECT_EQ(actual.cals, expected.cals);
    EXPECT_EQ(actual.first_samp, expected.first_samp);
    EXPECT_EQ(actual.last_samp, expected.last_samp);
    ASSERT_EQ(actual.rawdir.size(), expected.rawdir.size());
    for (size_t k = 0; k < expected.rawdir.size(); ++k) {
        EXPECT_EQ(actual.rawdir[k].pos, expected.rawdir[k].pos) << "buffer " << k;
        EXPECT_EQ(actual.rawdir[k].first, expected.rawdir[k].first) << "buffer " << k;
        EXPECT_EQ(actual.rawdir[k].nsamp, expected.rawdir[k].nsamp) << "buffer " << k;
    }
    Eigen::MatrixXd want, got, times;
    ASSERT_TRUE(expected.read_raw_segment(want, times));
    ASSERT_TRUE(actual.read_raw_segment(got, times));
    ASSERT_EQ(got.rows(), want.rows());
    ASSERT_EQ(got.cols(), want.cols());
    EXPECT_TRUE(((got.array() == want.array()) || (got.array().isNaN() && want.array().isNaN())).all());
}

TEST_F(FiffTagDirectory, FinishedFileListsEveryTagAndEndsWithItsDirectory)
{
    ASSERT_GT(dirPos, 0);
    const std::vector<Tag> tags = walk(withDirectory);
    ASSERT_FALSE(tags.empty());
    EXPECT_EQ(tags.back().kind, FIFF_DIR);
    EXPECT_EQ(tags.back().pos, dirPos);
    EXPECT_EQ(dirPos + FIFFC_TAG_HEADER_SIZE + tags.back().size, withDirectory.size()) << "the directory ends the file";
    EXPECT_EQ(std::count_if(tags.begin(), tags.end(), [](const Tag& t) { return t.kind == FIFF_DATA_BUFFER; }), 3);

    // Every tag in file order, the directory itself last, then the entry of -1s that ends the list.
    std::vector<Tag> listed = entries(withDirectory);
    ASSERT_EQ(listed.size(), tags.size() + 1);
    EXPECT_EQ(listed.back(), (Tag{-1, -1, -1, -1}));
    listed.pop_back();
    EXPECT_EQ(listed, tags);
}

TEST_F(FiffTagDirectory, FilesWithAndWithoutDirectoryReadTheSame)
{
    QFile listedFile(path("dir_raw.fif"));
    QFile walkedFile(path("walk_raw.fif"));
    const FiffRawData listed(listedFile);
    const FiffRawData walked(walkedFile);
    EXPECT_EQ(walked.last_samp, 2344);
    expectSameReading(walked, listed);
}

TEST_F(FiffTagDirectory, OpeningThroughTheDirectoryTakesAFewReadsNotOnePerBuffer)
{
    // 100 buffers of 10000 samples (280 kB each, more than one read takes in): walking reads
    // each buffer's header, the directory needs none but the first's and the last's.
    ASSERT_TRUE(writeFile(path("many_raw.fif"), info, std::vector<int64_t>(100, 10000)));
    QByteArray bytes = readAll(path("many_raw.fif"));
    QByteArray walkedBytes = bytes;
    FiffTag::putInt(walkedBytes.data() + kPointerPayload, -1);

    CountingDevice listedDevice(&bytes);
    CountingDevice walkedDevice(&walkedBytes);
    ASSERT_TRUE(listedDevice.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
    ASSERT_TRUE(walkedDevice.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
    const FiffRawData listed(listedDevice);
    const int listedReads = listedDevice.reads;
    const FiffRawData walked(walkedDevice);
    EXPECT_GE(walkedDevice.reads, 100);
    EXPECT_LE(listedReads, 10);
    expectSameReading(walked, listed);
}

// Directories the file does not bear out: each file must read exactly as the same file read by
// walking its tags (the cut copy up to its last complete buffer).
struct BadDirectory {
    const char* name;
    void (*damage)(QByteArray& bytes, int64_t dirPos);
};

void PrintTo(const BadDirectory& c, std::ostream* out) { *out << c.name; }

void setEntry(QByteArray& bytes, int64_t dirPos, int entry, int field, fiff_int_t value)
{
    FiffTag::putInt(bytes.data() + dirPos + FIFFC_TAG_HEADER_SIZE + 16 * entry + 4 * field, value);
}

// Index of the first entry of the given kind.
int entryOf(const QByteArray& bytes, int64_t dirPos, fiff_int_t kind, int skip = 0)
{
    const fiff_int_t size = FiffTag::getInt(bytes.constData() + dirPos + 8);
    for (int k = 0; k < size / 16; ++k) {
        if (FiffTag::getInt(bytes.constData() + dirPos + FIFFC_TAG_HEADER_SIZE + 16 * k) == kind && skip-- == 0) {
            return k;
        }
    }
    return 0;
}

const BadDirectory kBadDirectories[] = {
    {"CopyCutInsideTheDirectory", [](QByteArray& b, int64_t dirPos) { b.truncate(dirPos + 40); }},
    {"FileCutInsideItsLastBuffer", [](QByteArray& b, int64_t dirPos) { b.truncate(dirPos - 100); }},
    {"PointerPastTheEnd", [](QByteArray& b, int64_t) { FiffTag::putInt(b.data() + kPointerPayload, 0x7ffffff0); }},
    {"PointerToADataBuffer",
     [](QByteArray& b, int64_t dirPos) {
         const int k = entryOf(b, dirPos, FIFF_DATA_BUFFER);
         FiffTag::putInt(b.data() + kPointerPayload,
                         FiffTag::getInt(b.constData() + dirPos + FIFFC_TAG_HEADER_SIZE + 16 * k + 12));
     }},
    {"PointerIntoATag",
     [](QByteArray& b, int64_t dirPos) { FiffTag::putInt(b.data() + kPointerPayload, fiff_int_t(dirPos - 7)); }},
    {"SizeNotWholeEntries",
     [](QByteArray& b, int64_t dirPos) {
         FiffTag::putInt(b.data() + dirPos + 8, FiffTag::getInt(b.constData() + dirPos + 8) - 4);
     }},
    {"SizePastTheEnd", [](QByteArray& b, int64_t dirPos) { FiffTag::putInt(b.data() + dirPos + 8, 0x7ffffff0); }},
    {"FirstEntryNotTheFileId", [](QByteArray& b, int64_t dirPos) { setEntry(b, dirPos, 0, 0, FIFF_NOP); }},
    {"MiddleBufferOfWrongSize",
     [](QByteArray& b, int64_t dirPos) {
         const int k = entryOf(b, dirPos, FIFF_DATA_BUFFER, 1);
         setEntry(b, dirPos, k, 2, FiffTag::getInt(b.constData() + dirPos + FIFFC_TAG_HEADER_SIZE + 16 * k + 8) + 28);
     }},
    {"MiddleBufferAtWrongOffset",
     [](QByteArray& b, int64_t dirPos) {
         const int k = entryOf(b, dirPos, FIFF_DATA_BUFFER, 1);
         setEntry(b, dirPos, k, 3, FiffTag::getInt(b.constData() + dirPos + FIFFC_TAG_HEADER_SIZE + 16 * k + 12) + 28);
     }},
    {"LastBufferOfAnotherKind",
     [](QByteArray& b, int64_t dirPos) { setEntry(b, dirPos, entryOf(b, dirPos, FIFF_DATA_BUFFER, 2), 0, FIFF_NOP); }},
    {"ChannelCountOfAnotherType",
     [](QByteArray& b, int64_t dirPos) { setEntry(b, dirPos, entryOf(b, dirPos, FIFF_NCHAN), 1, FIFFT_FLOAT); }},
    {"NegativeSize", [](QByteArray& b, int64_t dirPos) { setEntry(b, dirPos, 3, 2, -16); }},
    {"EntryPastTheEnd",
     [](QByteArray& b, int64_t dirPos) {
         setEntry(b, dirPos, entryOf(b, dirPos, FIFF_DATA_BUFFER, 2), 3, 0x7ffffff0);
     }},
    {"FirstBufferHeaderDamaged",
     [](QByteArray& b, int64_t dirPos) {
         const int k = entryOf(b, dirPos, FIFF_DATA_BUFFER);
         FiffTag::putInt(b.data() + FiffTag::getInt(b.constData() + dirPos + FIFFC_TAG_HEADER_SIZE + 16 * k + 12) + 4,
                         FIFFT_DOUBLE);
     }},
};

class FiffBadTagDirectory : public FiffTagDirectory, public ::testing::WithParamInterface<BadDirectory> {};

TEST_P(FiffBadTagDirectory, ReadsAsTheWalkedFile)
{
    QByteArray damaged = withDirectory;
    GetParam().damage(damaged, dirPos);
    QByteArray walkedBytes = damaged;
    FiffTag::putInt(walkedBytes.data() + kPointerPayload, -1);
    ASSERT_TRUE(writeAll(path("damaged_raw.fif"), damaged));
    ASSERT_TRUE(writeAll(path("damaged_walk_raw.fif"), walkedBytes));

    QFile walkedFile(path("damaged_walk_raw.fif"));
    QFile damagedFile(path("damaged_raw.fif"));
    bool walkedOpens = true;
    bool damagedOpens = true;
    std::unique_ptr<FiffRawData> walked;
    std::unique_ptr<FiffRawData> listed;
    try {
        walked = std::make_unique<FiffRawData>(walkedFile);
    } catch (const std::runtime_error&) {
        walkedOpens = false;
    }
    try {
        listed = std::make_unique<FiffRawData>(damagedFile);
    } catch (const std::runtime_error&) {
        damagedOpens = false;
    }
    ASSERT_EQ(damagedOpens, walkedOpens);
    if (walked) {
        expectSameReading(*walked, *listed);
    }
}

INSTANTIATE_TEST_SUITE_P(Damage, FiffBadTagDirectory, ::testing::ValuesIn(kBadDirectories),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- directories that list the data buffers otherwise than the file holds them -----------------

// What a reader gives for a file: refused, or its sample range and every sample read.
struct Reading {
    bool read = false;
    fiff_int_t first = 0;
    fiff_int_t last = -1;
    Eigen::MatrixXd data;
    Eigen::MatrixXd times;
};

Reading readBytes(QByteArray bytes)
{
    QBuffer device(&bytes);
    Reading reading;
    try {
        const FiffRawData raw(device);
        reading.read = raw.read_raw_segment(reading.data, reading.times);
        reading.first = raw.first_samp;
        reading.last = raw.last_samp;
    } catch (const std::runtime_error&) {
        reading.read = false;
    }
    return reading;
}

// The same file read by walking its tags: its directory pointer set to "none".
Reading readWalking(QByteArray bytes)
{
    FiffTag::putInt(bytes.data() + kPointerPayload, -1);
    return readBytes(bytes);
}

bool sameReading(const Reading& a, const Reading& b)
{
    if (a.read != b.read) {
        return false;
    }
    return !a.read ||
           (a.first == b.first && a.last == b.last && a.data.rows() == b.data.rows() &&
            a.data.cols() == b.data.cols() && a.times == b.times &&
            ((a.data.array() == b.data.array()) || (a.data.array().isNaN() && b.data.array().isNaN())).all());
}

std::string describe(const Reading& r)
{
    return r.read ? "samples " + std::to_string(r.first) + " to " + std::to_string(r.last) + ", " +
                        std::to_string(r.data.cols()) + " read"
                  : "refused";
}

// A directory tag at `dirPos` listing `entries`, itself and the entry that ends the list.
QByteArray listing(const std::vector<Tag>& entries, int64_t dirPos)
{
    QByteArray bytes;
    const auto entry = [&bytes](const Tag& t) {
        for (int64_t value : {int64_t(t.kind), int64_t(t.type), int64_t(t.size), t.pos}) {
            FiffTag::appendInt(bytes, fiff_int_t(value));
        }
    };
    const fiff_int_t size = fiff_int_t(16 * (entries.size() + 2));
    FiffTag::appendHeader(bytes, FIFF_DIR, FIFFT_DIR_ENTRY_STRUCT, size);
    for (const Tag& t : entries) {
        entry(t);
    }
    entry({FIFF_DIR, FIFFT_DIR_ENTRY_STRUCT, size, dirPos});
    entry({-1, -1, -1, -1});
    return bytes;
}

// `body` (a file's tags up to its directory) followed by a directory listing `entries`, the
// file's pointer set to it.
QByteArray withListing(const QByteArray& body, const std::vector<Tag>& entries)
{
    QByteArray bytes = body + listing(entries, body.size());
    FiffTag::putInt(bytes.data() + kPointerPayload, fiff_int_t(body.size()));
    return bytes;
}

// Four channels, so that a tag header is a whole sample (16 bytes) and buffers listed merged or
// split pass every check made without reading them; short names, so that the head is short.
FiffInfo fourChannelInfo()
{
    FiffInfo info = makeInfo();
    info.chs = info.chs.mid(0, 4);
    info.ch_names = {"s1_bz", "s2_bz", "s3_bz", "s4_bz"};
    for (int k = 0; k < 4; ++k) {
        info.chs[k].ch_name = info.ch_names[k];
    }
    info.nchan = 4;
    info.bads.clear();
    info.dig.clear();
    return info;
}

// A file of five buffers of 100 samples, a skip of two buffers between the third and the fourth,
// and a tag the reader passes over (a NOP of 100 samples' size) before the last buffer. Returns
// the bytes up to the directory.
QByteArray directoryCaseBody(const QString& path)
{
    const FiffInfo info = fourChannelInfo();
    QFile file(path);
    Eigen::RowVectorXd cals;
    FiffStream::SPtr stream = FiffStream::start_writing_raw(file, info, cals);
    bool ok = stream != nullptr;
    for (int k = 0; k < 5 && ok; ++k) {
        ok = (k != 3 || stream->write_data_skip(2)) && stream->write_raw_buffer(pattern(info.nchan, 100 * k, 100));
    }
    if (!ok || !stream->finish_writing_raw()) {
        return {};
    }
    QByteArray bytes = readAll(path);
    bytes.truncate(FiffTag::getInt(bytes.constData() + kPointerPayload));
    QByteArray nop;
    FiffTag::appendHeader(nop, FIFF_NOP, FIFFT_VOID, 100 * 16);
    nop.append(100 * 16, '\0');
    return SorvaneTest::InsertBeforeLastDataBuffer(bytes, nop) ? bytes : QByteArray();
}

// Index of the `skip`-th tag of the kind (-1 when there is none).
int indexOf(const std::vector<Tag>& tags, fiff_int_t kind, int skip = 0)
{
    for (size_t k = 0; k < tags.size(); ++k) {
        if (tags[k].kind == kind && skip-- == 0) {
            return int(k);
        }
    }
    return -1;
}

// The file with its tag of that kind listed as a buffer of floats.
QByteArray listedAsBuffer(const QByteArray& body, std::vector<Tag> tags, fiff_int_t kind)
{
    Tag& tag = tags[size_t(indexOf(tags, kind))];
    tag.kind = FIFF_DATA_BUFFER;
    tag.type = FIFFT_FLOAT;
    return withListing(body, tags);
}

struct ListingCase {
    const char* name;
    // Given the file's tags (read by following the headers), the file's bytes with the directory
    // that lies about them; the walk of those bytes is what must be read.
    QByteArray (*make)(const QByteArray& body, std::vector<Tag> tags);
};

void PrintTo(const ListingCase& c, std::ostream* out) { *out << c.name; }

const ListingCase kListingCases[] = {
    {"TypeBitFlippedInAMiddleEntry",
     [](const QByteArray& body, std::vector<Tag> tags) {
         tags[size_t(indexOf(tags, FIFF_DATA_BUFFER, 1))].type ^= 1;  // float -> double, whole samples
         return withListing(body, tags);
     }},
    {"TypeChangedFromTheMiddleOn",
     [](const QByteArray& body, std::vector<Tag> tags) {
         for (int k = 2; k <= 3; ++k) tags[size_t(indexOf(tags, FIFF_DATA_BUFFER, k))].type = FIFFT_INT;
         return withListing(body, tags);
     }},
    {"BufferListedWhereTheFileHoldsAnotherTag",
     [](const QByteArray& body, std::vector<Tag> tags) { return listedAsBuffer(body, tags, FIFF_NOP); }},
    {"SkipListedAsABuffer",
     [](const QByteArray& body, std::vector<Tag> tags) { return listedAsBuffer(body, tags, FIFF_DATA_SKIP); }},
    {"TwoBuffersListedAsOne",
     [](const QByteArray& body, std::vector<Tag> tags) {
         const size_t k = size_t(indexOf(tags, FIFF_DATA_BUFFER, 1));
         tags[k].size += FIFFC_TAG_HEADER_SIZE + tags[k + 1].size;
         tags.erase(tags.begin() + std::ptrdiff_t(k) + 1);
         return withListing(body, tags);
     }},
    {"OneBufferListedAsTwo",
     [](const QByteArray& body, std::vector<Tag> tags) {
         const size_t k = size_t(indexOf(tags, FIFF_DATA_BUFFER, 1));
         Tag second = tags[k];
         tags[k].size = 4 * 16;
         second.pos += FIFFC_TAG_HEADER_SIZE + 4 * 16;
         second.size -= FIFFC_TAG_HEADER_SIZE + 4 * 16;
         tags.insert(tags.begin() + std::ptrdiff_t(k) + 1, second);
         return withListing(body, tags);
     }},
    {"DirectoryHiddenInsideABuffer",
     [](const QByteArray& body, std::vector<Tag> tags) {
         // The second buffer listed shorter, followed by tags written into its samples: a last
         // buffer, the ends of the blocks and a directory. The file itself is unchanged but for
         // those samples and its pointer; its true directory stays at its end.
         QByteArray bytes = withListing(body, tags);
         const size_t k = size_t(indexOf(tags, FIFF_DATA_BUFFER, 1));
         std::vector<Tag> hidden(tags.begin(), tags.begin() + std::ptrdiff_t(k) + 1);
         hidden.back().size = 4 * 16;
         QByteArray fake;
         const int64_t fakeBuffer = hidden.back().pos + FIFFC_TAG_HEADER_SIZE + 4 * 16;
         FiffTag::appendHeader(fake, FIFF_DATA_BUFFER, FIFFT_FLOAT, 16);
         fake.append(QByteArray(16, '\x01'));
         hidden.push_back({FIFF_DATA_BUFFER, FIFFT_FLOAT, 16, fakeBuffer});
         for (fiff_int_t block : {FIFFB_RAW_DATA, FIFFB_MEAS}) {
             hidden.push_back({FIFF_BLOCK_END, FIFFT_INT, 4, fakeBuffer + fake.size()});
             FiffTag::appendIntTag(fake, FIFF_BLOCK_END, block);
         }
         const int64_t hiddenDir = fakeBuffer + fake.size();
         fake.append(listing(hidden, hiddenDir));
         if (fakeBuffer + fake.size() > tags[k].pos + FIFFC_TAG_HEADER_SIZE + tags[k].size) {
             return QByteArray();  // does not fit into the buffer
         }
         bytes.replace(qsizetype(fakeBuffer), fake.size(), fake);
         FiffTag::putInt(bytes.data() + kPointerPayload, fiff_int_t(hiddenDir));
         return bytes;
     }},
};

// The case file, up to its directory and with a directory that tells the truth.
class FiffListedBuffers : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        body = directoryCaseBody(dir.filePath("case_raw.fif"));
        ASSERT_FALSE(body.isEmpty());
        honest = withListing(body, walk(body));
    }

    QTemporaryDir dir;
    QByteArray body;
    QByteArray honest;
};

class FiffListedBufferLies : public FiffListedBuffers, public ::testing::WithParamInterface<ListingCase> {};

TEST_P(FiffListedBufferLies, ReadAsTheWalkedFile)
{
    const Reading truth = readWalking(honest);
    ASSERT_TRUE(truth.read);
    ASSERT_EQ(truth.last, 699) << "five buffers of 100 samples and a skip of 200";
    ASSERT_TRUE(sameReading(readBytes(honest), truth)) << "the honest directory";

    const QByteArray lying = GetParam().make(body, walk(body));
    ASSERT_FALSE(lying.isEmpty());
    const Reading walked = readWalking(lying);
    const Reading listed = readBytes(lying);
    EXPECT_TRUE(sameReading(listed, walked))
        << "through the directory: " << describe(listed) << "; walking: " << describe(walked);
}

INSTANTIATE_TEST_SUITE_P(Lies, FiffListedBufferLies, ::testing::ValuesIn(kListingCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FiffListedBuffers, EverySingleBitFlipOfTheDirectoryReadsAsTheWalk)
{
    // A walk reads the directory's header (a flip there may cut the last tag), not its entries.
    const Reading walkedHonest = readWalking(honest);
    int differ = 0;
    for (int64_t bit = 8 * body.size(); bit < 8 * honest.size(); ++bit) {
        QByteArray flipped = honest;
        flipped[qsizetype(bit / 8)] = char(flipped[qsizetype(bit / 8)] ^ (1 << (bit % 8)));
        const Reading listed = readBytes(flipped);
        const Reading walked = bit < 8 * (body.size() + FIFFC_TAG_HEADER_SIZE) ? readWalking(flipped) : walkedHonest;
        if (!sameReading(listed, walked) && ++differ <= 10) {
            ADD_FAILURE() << "bit " << bit - 8 * body.size() << " of the directory: through it " << describe(listed)
                          << ", walking " << describe(walked);
        }
    }
    EXPECT_EQ(differ, 0);
}

TEST_F(FiffTagDirectory, MneReadsFilesWithAndWithoutDirectoryAlike)
{
    // The tool fails on any warning of MNE-Python, a bad directory's among them.
    std::string error;
    const nlohmann::json listed = runMneTool({"read", path("dir_raw.fif")}, error);
    ASSERT_FALSE(listed.is_null()) << error;
    const nlohmann::json walked = runMneTool({"read", path("walk_raw.fif")}, error);
    ASSERT_FALSE(walked.is_null()) << error;
    EXPECT_EQ(listed["n_times"], 2345);
    EXPECT_EQ(listed, walked);
}

TEST_F(FiffTagDirectory, FileWrittenBesideTheStreamGetsNoDirectory)
{
    // Bytes that reach the device past the stream are not the stream's to list.
    const QString name = path("beside_raw.fif");
    QFile file(name);
    Eigen::RowVectorXd cals;
    FiffStream::SPtr stream = FiffStream::start_writing_raw(file, info, cals);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(stream->write_raw_buffer(pattern(info.nchan, 0, 100)));
    QByteArray nop;
    FiffTag::appendHeader(nop, FIFF_NOP, FIFFT_VOID, 0);
    ASSERT_EQ(file.write(nop), nop.size());
    ASSERT_TRUE(stream->write_raw_buffer(pattern(info.nchan, 100, 100)));
    ASSERT_TRUE(stream->finish_writing_raw());
    const QByteArray bytes = readAll(name);
    EXPECT_EQ(FiffTag::getInt(bytes.constData() + kPointerPayload), -1);
    QFile readFile(name);
    const FiffRawData raw(readFile);
    EXPECT_EQ(raw.last_samp, 199);
}

}  // namespace
