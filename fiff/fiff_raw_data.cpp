/*
 * Reads a raw FIFF recording in two stages. Opening it fills the measurement info, the calibration
 * factors and a directory of data buffers without decoding samples; reading a segment then decodes
 * the buffers that overlap the requested range. RawFileScanner does the first stage, through the
 * file's tag directory if that passes the checks and otherwise by walking the tags, and both ways
 * feed handleTag() and end in buildDirectory(). Buffers known from the tag directory are verified
 * when first read, and a mismatch makes read_raw_segment() walk the file and try once more. Reads
 * therefore share and may change the buffer directory, the sample range and the device's position.
 */
#include "sorvane/fiff/fiff_raw_data.h"

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include <QFileDevice>

#include "sorvane/base/sorvane_logger.h"
#include "sorvane/fiff/fiff_constants.h"
#include "sorvane/fiff/fiff_file_window.h"
#include "sorvane/fiff/fiff_tag.h"
#include "sorvane/fiff/fiff_tag_directory.h"

namespace FIFFLIB {

namespace {

// Size in bytes up to which read_raw_segment accepts a result of any file (see there).
constexpr int64_t kMinResultBytes = int64_t(64) << 20;

std::string deviceName(const QIODevice& device)
{
    if (const auto* file = qobject_cast<const QFileDevice*>(&device)) {
        return file->fileName().toStdString();
    }
    return "(unnamed device)";
}

// Bytes per stored value of a data buffer type; 0 for a type raw files do not use.
int bytesPerValue(fiff_int_t type)
{
    switch (type) {
    case FIFFT_FLOAT:
    case FIFFT_INT:
        return 4;
    case FIFFT_DOUBLE:
        return 8;
    case FIFFT_SHORT:
    case FIFFT_DAU_PACK16:
        return 2;
    // handleRawTag() refuses a buffer whose type gives 0, so buildDirectory() can divide by the
    // result.
    default:
        return 0;
    }
}

bool isRawDataBlock(fiff_int_t kind)
{
    return kind == FIFFB_RAW_DATA || kind == FIFFB_CONTINUOUS_DATA || kind == FIFFB_IAS_RAW_DATA;
}

// The frame a channel's coil position is given in, by channel kind.
fiff_int_t coordFrameOfKind(fiff_int_t kind)
{
    switch (kind) {
    case FIFFV_MEG_CH:
    case FIFFV_REF_MEG_CH:
        return FIFFV_COORD_DEVICE;
    case FIFFV_EEG_CH:
        return FIFFV_COORD_HEAD;
    default:
        return FIFFV_COORD_UNKNOWN;
    }
}

// Takes 48 bytes, twelve floats in the order r0, ex, ey, ez. Both callers work on payloads whose
// size has been checked.
void readLocation(const char* in, FiffChPos& pos)
{
    Eigen::Vector3f* vectors[] = {&pos.r0, &pos.ex, &pos.ey, &pos.ez};
    for (Eigen::Vector3f* vector : vectors) {
        for (int i = 0; i < 3; ++i, in += 4) {
            (*vector)[i] = FiffTag::getFloat(in);
        }
    }
}

// Builds the matrix with ex, ey, ez and r0 as its columns, so a point (x, y, z) of the coil frame
// maps to x * ex + y * ey + z * ez + r0 and the coil's origin maps to r0. setIdentity() supplies
// the bottom row. Has to be called again after any change to `chpos`.
void updateCoilTrans(FiffChInfo& ch)
{
    ch.coil_trans.setIdentity();
    ch.coil_trans.block<3, 1>(0, 0) = ch.chpos.ex;
    ch.coil_trans.block<3, 1>(0, 1) = ch.chpos.ey;
    ch.coil_trans.block<3, 1>(0, 2) = ch.chpos.ez;
    ch.coil_trans.block<3, 1>(0, 3) = ch.chpos.r0;
}

// Decodes the fixed 96-byte record, so `data` must hold at least that much; handleInfoTag() checks
// it. The position starts at byte 24 and takes 48 bytes, which puts the unit at 72 and the name at
// 80, where its 16 bytes end the record.
FiffChInfo readChannelRecord(const QByteArray& data)
{
    const char* in = data.constData();
    FiffChInfo ch;
    ch.scanNo = FiffTag::getInt(in);
    ch.logNo = FiffTag::getInt(in + 4);
    ch.kind = FiffTag::getInt(in + 8);
    ch.range = FiffTag::getFloat(in + 12);
    ch.cal = FiffTag::getFloat(in + 16);
    ch.chpos.coil_type = FiffTag::getInt(in + 20);
    readLocation(in + 24, ch.chpos);
    ch.unit = FiffTag::getInt(in + 72);
    ch.unit_mul = FiffTag::getInt(in + 76);
    const char* name = in + 80;
    // The name ends at its NUL or after 16 bytes, so a field filled to the end without a NUL does
    // not read past the record.
    ch.ch_name = QString::fromUtf8(name, qstrnlen(name, FIFFC_CH_NAME_LEN));
    // The record holds no frame of its own, so the kind decides; an extended record can state its
    // frame with a tag.
    ch.coord_frame = coordFrameOfKind(ch.kind);
    updateCoilTrans(ch);
    return ch;
}

// Decodes the 104-byte structure: two frame numbers (8 bytes), then the transform and its inverse
// at 48 bytes each, a 3 x 3 rotation row by row followed by the translation. The inverse is taken
// from the file, not computed here.
FiffCoordTrans readCoordTrans(const QByteArray& data)
{
    const char* in = data.constData();
    FiffCoordTrans t;
    t.from = FiffTag::getInt(in);
    t.to = FiffTag::getInt(in + 4);
    in += 8;
    for (Eigen::Matrix4f* m : {&t.trans, &t.invtrans}) {
        m->setIdentity();
        for (int row = 0; row < 3; ++row) {
            for (int col = 0; col < 3; ++col, in += 4) {
                (*m)(row, col) = FiffTag::getFloat(in);
            }
        }
        for (int row = 0; row < 3; ++row, in += 4) {
            (*m)(row, 3) = FiffTag::getFloat(in);
        }
    }
    return t;
}

// Reads the file's tags in one pass and fills the measurement info and the buffer directory. One
// scanner makes one pass: through the tags the file's tag directory lists, or by walking the file
// from tag to tag.
class RawFileScanner {
public:
    RawFileScanner(QIODevice& device, FiffRawData& raw) : m_device(device), m_file(device), m_raw(raw) {}

    enum class Outcome {
        Read,
        Refused,    // `reason` says why
        NotListed,  // the file has no tag directory it bears out: walk it
    };
    // Reads the file through its tag directory. A directory whose data buffers a walk might read
    // otherwise is NotListed, as is one through which the file cannot be read (the walk decides).
    Outcome scanListed(std::string& reason);
    // False with `reason` set when the file cannot be read as a raw file.
    bool scanWalking(std::string& reason);

private:
    bool checkFileId(std::string& reason);
    bool handleListedTags(const std::vector<FiffDirEntry>& entries, std::string& reason);
    bool listedBuffersAgree(const std::vector<FiffDirEntry>& entries, std::string& problem) const;
    bool walkTags(std::string& reason);
    // The checks of a whole pass, and the measurement info completed.
    bool finishScan(std::string& reason);
    bool handleTag(FiffTag& tag, std::string& reason);
    bool readPayload(FiffTag& tag, fiff_int_t minimumSize, std::string& reason);
    void handleInfoTag(FiffTag& tag);
    void handleExtendedChannelTag(FiffTag& tag);
    bool handleRawTag(const FiffTag& tag, std::string& reason);
    bool finishInfo(std::string& reason);
    void buildDirectory();
    fiff_int_t parentBlock() const { return m_blocks.size() >= 2 ? m_blocks[m_blocks.size() - 2] : 0; }

    QIODevice& m_device;
    FiffFileWindow m_file;
    FiffRawData& m_raw;
    std::vector<fiff_int_t> m_blocks;  // kinds of the open blocks, outermost first

    // A section moves from Before to Inside to Done and never back. A second measurement info or
    // raw data block that opens after the first has closed is therefore passed over. Since nothing
    // resets this state, a second pass needs a new scanner.
    enum class Section { Before, Inside, Done };
    Section m_infoSection = Section::Before;
    Section m_rawSection = Section::Before;
    bool m_haveNchan = false;
    bool m_haveSfreq = false;
    fiff_int_t m_digFrame = FIFFV_COORD_HEAD;
    // The first device-to-head transform found in an HPI result block. Kept apart from
    // `info.dev_head_t` because one given directly in the measurement info takes precedence;
    // finishInfo() falls back on this one.
    FiffCoordTrans m_hpiDevHeadT;
    std::vector<FiffChInfo> m_extended;  // the channel records of the extended blocks

    // First sample, skip and buffer tags of the raw-data block, in file order.
    struct RawTag {
        fiff_int_t kind;
        fiff_int_t type;
        fiff_int_t size;
        // Offset of the tag's header; the payload starts 16 bytes later.
        int64_t pos;
        fiff_int_t value;  // of the first sample and skip tags
    };
    std::vector<RawTag> m_rawTags;
};

bool RawFileScanner::checkFileId(std::string& reason)
{
    // The default read-ahead brings in the head of the file along with these 16 bytes, so the tags
    // that follow can be served from the same window.
    const char* first = m_file.at(0, FIFFC_TAG_HEADER_SIZE);
    if (first == nullptr || FiffTag::getInt(first) != FIFF_FILE_ID || FiffTag::getInt(first + 4) != FIFFT_ID_STRUCT ||
        FiffTag::getInt(first + 8) != FIFFC_ID_STRUCT_SIZE) {
        reason = "it does not start with a file id tag";
        return false;
    }
    return true;
}

RawFileScanner::Outcome RawFileScanner::scanListed(std::string& reason)
{
    if (!checkFileId(reason)) {
        // Not left to the walk, which would fail on the same check.
        return Outcome::Refused;
    }
    std::vector<FiffDirEntry> entries;
    std::string problem;
    const FiffDirStatus directory = ReadTagDirectory(m_file, entries, problem);
    if (directory == FiffDirStatus::Absent) {
        return Outcome::NotListed;
    }
    // A file that cannot be read through a directory the checks let pass is left to the walk too:
    // a middle buffer's entry might be what stops it.
    if (directory == FiffDirStatus::Unusable ||
        !(handleListedTags(entries, problem) && finishScan(problem) && listedBuffersAgree(entries, problem))) {
        logger.warn("FIFF: the tag directory of {} does not match the file ({}); reading its tags one by one",
                    deviceName(m_device), problem);
        return Outcome::NotListed;
    }
    buildDirectory();
    return Outcome::Read;
}

bool RawFileScanner::scanWalking(std::string& reason)
{
    if (!(checkFileId(reason) && walkTags(reason) && finishScan(reason))) {
        return false;
    }
    buildDirectory();
    return true;
}

bool RawFileScanner::finishScan(std::string& reason)
{
    // Only a section that never began is an error. One still Inside passes, so a recording that
    // breaks off before its block end tag is read as far as it goes.
    if (m_infoSection == Section::Before) {
        reason = "it holds no measurement info";
        return false;
    }
    if (!finishInfo(reason)) {
        return false;
    }
    if (m_rawSection == Section::Before) {
        reason = "it holds no raw data block";
        return false;
    }
    return true;
}

bool RawFileScanner::handleListedTags(const std::vector<FiffDirEntry>& entries, std::string& reason)
{
    FiffTag tag;
    // Entries are handled in the order of the directory, because the block start and end tags
    // among them drive `m_blocks`. Payloads are left empty here; handleTag() loads those it needs,
    // and for a data buffer it loads none.
    for (const FiffDirEntry& entry : entries) {
        tag.kind = entry.kind;
        tag.type = entry.type;
        tag.size = entry.size;
        tag.next = FIFFV_NEXT_SEQ;
        tag.pos = entry.pos;
        tag.data.clear();
        if (!handleTag(tag, reason)) {
            return false;
        }
    }
    return true;
}

// The directory's checks read the headers of the first and the last data buffer only; the
// entries in between are taken as they are. Checked here without reading: each must be a buffer of
// the raw-data block, of the first buffer's type and a whole number of samples. A lie that passes
// (a buffer listed where the file holds another tag or cuts its buffers otherwise) is seen when
// the buffer's header is read with its samples.
bool RawFileScanner::listedBuffersAgree(const std::vector<FiffDirEntry>& entries, std::string& problem) const
{
    // handleTag() keeps just the buffers of the raw data block in `m_rawTags`, so the difference
    // between this count and the number kept is the number of buffers listed elsewhere.
    const size_t listed = size_t(std::count_if(entries.begin(), entries.end(),
                                               [](const FiffDirEntry& e) { return e.kind == FIFF_DATA_BUFFER; }));
    const RawTag* first = nullptr;
    size_t buffers = 0;
    for (const RawTag& tag : m_rawTags) {
        if (tag.kind != FIFF_DATA_BUFFER) {
            continue;
        }
        ++buffers;
        first = first ? first : &tag;
        const int64_t rowBytes = int64_t(bytesPerValue(tag.type)) * m_raw.info.nchan;
        // With 306 channels of four-byte values a sample takes 1224 bytes: a buffer of 1224000
        // bytes passes as 1000 samples, one of 1224002 does not. The test for `rowBytes` stands
        // before the modulo, which would divide by zero for a file of no channels.
        if (tag.type != first->type || rowBytes <= 0 || tag.size % rowBytes != 0) {
            problem = "the data buffer it lists at offset " + std::to_string(tag.pos) + " (type " +
                      std::to_string(tag.type) + ", " + std::to_string(tag.size) +
                      " bytes) is not one of whole samples of the first buffer's type";
            return false;
        }
    }
    if (buffers != listed) {
        problem = "it lists " + std::to_string(listed - buffers) + " data buffer(s) outside the raw data block";
        return false;
    }
    return true;
}

// Goes from header to header and hands each tag to handleTag(). A cut-off or damaged tag ends the
// walk without failing it, so a recording whose last buffer is incomplete keeps the buffers before
// it; finishScan() then decides whether enough was found. False comes back just when handleTag()
// refuses a tag.
bool RawFileScanner::walkTags(std::string& reason)
{
    // After a payload larger than the window the next header is read with only a little after
    // it: a whole window there would mostly copy samples nobody reads.
    constexpr int64_t kAfterLargeTag = 4096;
    const int64_t fileSize = m_file.fileSize();
    int64_t readAhead = FiffFileWindow::kWindowBytes;
    FiffTag tag;
    int64_t pos = 0;
    while (pos < fileSize) {
        const char* header = m_file.at(pos, FIFFC_TAG_HEADER_SIZE, readAhead);
        if (header == nullptr) {
            logger.warn("FIFF: {} ends inside a tag header at offset {}; reading up to there", deviceName(m_device),
                        pos);
            break;
        }
        tag.kind = FiffTag::getInt(header);
        tag.type = FiffTag::getInt(header + 4);
        tag.size = FiffTag::getInt(header + 8);
        tag.next = FiffTag::getInt(header + 12);
        tag.pos = pos;
        tag.data.clear();
        // Added in 64 bits, since an offset plus a tag size can exceed the 32-bit range.
        if (tag.size < 0 || pos + FIFFC_TAG_HEADER_SIZE + int64_t(tag.size) > fileSize) {
            logger.warn("FIFF: {} has a cut-off or damaged tag of kind {} at offset {}; reading "
                        "up to there",
                        deviceName(m_device), tag.kind, pos);
            break;
        }
        if (!handleTag(tag, reason)) {
            return false;
        }
        readAhead = tag.size > FiffFileWindow::kWindowBytes ? kAfterLargeTag : FiffFileWindow::kWindowBytes;
        // Sequential tags follow directly: a tag at offset 1000 with 20 bytes of payload is
        // followed by one at 1036. An absolute `next` is followed only forward, so `pos` grows
        // with each turn and a chain that points back at itself cannot keep the loop running.
        if (tag.next == FIFFV_NEXT_SEQ) {
            pos += FIFFC_TAG_HEADER_SIZE + int64_t(tag.size);
        } else if (tag.next > pos) {
            pos = tag.next;  // older files may chain tags by absolute offsets
        } else {
            break;  // FIFFV_NEXT_NONE: the last tag of the file
        }
    }
    return true;
}

bool RawFileScanner::readPayload(FiffTag& tag, fiff_int_t minimumSize, std::string& reason)
{
    // A negative size fails too, even with `minimumSize` 0, and so does a payload that runs past
    // the end of the file.
    const char* payload = tag.size >= minimumSize ? m_file.at(tag.pos + FIFFC_TAG_HEADER_SIZE, tag.size) : nullptr;
    if (payload == nullptr) {
        reason =
            "the tag of kind " + std::to_string(tag.kind) + " at offset " + std::to_string(tag.pos) + " is too short";
        return false;
    }
    // Copied, because the window's pointer is valid just until the next call of at().
    tag.data = QByteArray(payload, tag.size);
    return true;
}

// Keeps the stack of open blocks and the two sections up to date, and passes other tags to the
// handler for the innermost block. True also covers tags that nobody needs; false with `reason`
// set stops the whole pass. Both the directory pass and the walk come through here, so they
// interpret tags alike.
bool RawFileScanner::handleTag(FiffTag& tag, std::string& reason)
{
    if (tag.kind == FIFF_BLOCK_START) {
        if (!readPayload(tag, 4, reason)) {
            return false;
        }
        const fiff_int_t block = tag.toInt();
        m_blocks.push_back(block);
        if (block == FIFFB_MEAS_INFO && m_infoSection == Section::Before) {
            m_infoSection = Section::Inside;
        } else if (isRawDataBlock(block) && m_rawSection == Section::Before) {
            m_rawSection = Section::Inside;
        } else if (block == FIFFB_CH_INFO && m_infoSection == Section::Inside) {
            // Starts the record before any of the block's tags arrive; handleExtendedChannelTag()
            // fills the last one in the list.
            m_extended.emplace_back();
        }
        return true;
    }
    if (tag.kind == FIFF_BLOCK_END) {
        // The end tag's payload is not consulted: it closes whichever block was opened last. An
        // end tag without an open block is ignored.
        if (!m_blocks.empty()) {
            const fiff_int_t block = m_blocks.back();
            m_blocks.pop_back();
            if (block == FIFFB_MEAS_INFO && m_infoSection == Section::Inside) {
                m_infoSection = Section::Done;
            } else if (isRawDataBlock(block) && m_rawSection == Section::Inside) {
                m_rawSection = Section::Done;
            }
        }
        return true;
    }
    // Tags outside all blocks, such as the file id and the directory pointer, contribute nothing
    // to the info or the buffer directory.
    if (m_blocks.empty()) {
        return true;
    }
    const fiff_int_t block = m_blocks.back();
    if (m_infoSection == Section::Inside) {
        if (tag.kind == FIFF_DATA_BUFFER) {
            return true;  // not expected here; never read a large payload by mistake
        }
        if (block == FIFFB_CH_INFO) {
            if (!readPayload(tag, 0, reason)) {
                return false;
            }
            handleExtendedChannelTag(tag);
        } else if (block == FIFFB_MEAS_INFO || block == FIFFB_ISOTRAK || block == FIFFB_MNE_BAD_CHANNELS ||
                   block == FIFFB_HPI_RESULT) {
            if (!readPayload(tag, 0, reason)) {
                return false;
            }
            handleInfoTag(tag);
        }
        return true;
    }
    // The innermost block decides, so tags of a block nested in the raw data are skipped unless
    // that block is itself of a raw data kind.
    if (m_rawSection == Section::Inside && isRawDataBlock(block)) {
        return handleRawTag(tag, reason);
    }
    return true;
}

// Stores one tag of the measurement info, whose payload is already loaded, according to the
// innermost block. A structure that is too short is skipped rather than refused; a channel record
// or channel count lost that way is noticed in finishInfo().
void RawFileScanner::handleInfoTag(FiffTag& tag)
{
    FiffInfo& info = m_raw.info;
    const fiff_int_t block = m_blocks.back();
    const auto sizeAtLeast = [&tag](qsizetype bytes) { return tag.data.size() >= bytes; };
    if (block == FIFFB_ISOTRAK) {
        // Digitizer points count only from a block that lies directly in the measurement info.
        if (parentBlock() != FIFFB_MEAS_INFO) {
            return;
        }
        if (tag.kind == FIFF_DIG_POINT && sizeAtLeast(FIFFC_DIG_POINT_STRUCT_SIZE)) {
            FiffDigPoint point;
            // The 20 bytes are five four-byte values: kind, ident and then x, y, z at indices 2 to
            // 4. The frame is not among them and is set in finishInfo().
            point.kind = tag.toInt(0);
            point.ident = tag.toInt(1);
            point.r = Eigen::Vector3f(tag.toFloat(2), tag.toFloat(3), tag.toFloat(4));
            info.dig.append(point);
        } else if (tag.kind == FIFF_MNE_COORD_FRAME && sizeAtLeast(4)) {
            m_digFrame = tag.toInt();
        }
        return;
    }
    if (block == FIFFB_MNE_BAD_CHANNELS) {
        if (tag.kind == FIFF_MNE_CH_NAME_LIST) {
            const QString list = tag.toString();
            // Names are separated by colons: "A1:B2" gives two. Splitting an empty string would
            // give a list with one empty name, hence the test.
            info.bads = list.isEmpty() ? QStringList() : list.split(u':');
        }
        return;
    }
    if (block == FIFFB_HPI_RESULT) {
        if (tag.kind == FIFF_COORD_TRANS && sizeAtLeast(FIFFC_COORD_TRANS_STRUCT_SIZE)) {
            const FiffCoordTrans t = readCoordTrans(tag.data);
            // The first match is kept and later results are ignored. A head-to-device transform is
            // not turned round here, unlike in the measurement info itself.
            if (t.from == FIFFV_COORD_DEVICE && t.to == FIFFV_COORD_HEAD && m_hpiDevHeadT.isEmpty()) {
                m_hpiDevHeadT = t;
            }
        }
        return;
    }
    switch (tag.kind) {
    case FIFF_NCHAN:
        if (sizeAtLeast(4)) {
            info.nchan = tag.toInt();
            m_haveNchan = true;
        }
        break;
    case FIFF_SFREQ:
        if (sizeAtLeast(4)) {
            info.sfreq = tag.toFloat();
            m_haveSfreq = true;
        }
        break;
    case FIFF_CH_INFO:
        if (sizeAtLeast(FIFFC_CH_INFO_STRUCT_SIZE)) {
            // Appended in the order of the tags; that position becomes the channel's index in
            // `cals`, in `sel` and within a stored sample.
            info.chs.append(readChannelRecord(tag.data));
        }
        break;
    case FIFF_LOWPASS:
        info.lowpass = tag.toFloat();
        break;
    case FIFF_HIGHPASS:
        info.highpass = tag.toFloat();
        break;
    case FIFF_LINE_FREQ:
        info.linefreq = tag.toFloat();
        break;
    case FIFF_GANTRY_ANGLE:
        info.gantry_angle = tag.toFloat();
        break;
    case FIFF_MEAS_DATE:
        info.meas_date = {tag.toInt(0), tag.toInt(1)};
        break;
    case FIFF_COORD_TRANS:
        if (sizeAtLeast(FIFFC_COORD_TRANS_STRUCT_SIZE)) {
            FiffCoordTrans t = readCoordTrans(tag.data);
            // Either direction is accepted and stored as device to head, and other pairs of frames
            // are ignored. With several such tags the last one stays.
            if (t.from == FIFFV_COORD_HEAD && t.to == FIFFV_COORD_DEVICE) {
                t.invert_transform();
            }
            if (t.from == FIFFV_COORD_DEVICE && t.to == FIFFV_COORD_HEAD) {
                info.dev_head_t = t;
            }
        }
        break;
    case FIFF_EXPERIMENTER:
        info.experimenter = tag.toString();
        break;
    case FIFF_DESCRIPTION:
        info.description = tag.toString();
        break;
    case FIFF_PROJ_ID:
        info.proj_id = tag.toInt();
        break;
    case FIFF_PROJ_NAME:
        info.proj_name = tag.toString();
        break;
    default:
        break;
    }
}

void RawFileScanner::handleExtendedChannelTag(FiffTag& tag)
{
    if (m_extended.empty()) {
        return;
    }
    // The record of the block now open. Fields whose tags are absent keep the defaults of
    // FiffChInfo, for example 1 for range and cal.
    FiffChInfo& ch = m_extended.back();
    switch (tag.kind) {
    case FIFF_CH_SCAN_NO:
        ch.scanNo = tag.toInt();
        break;
    case FIFF_CH_LOGICAL_NO:
        ch.logNo = tag.toInt();
        break;
    case FIFF_CH_KIND:
        ch.kind = tag.toInt();
        break;
    case FIFF_CH_RANGE:
        ch.range = tag.toFloat();
        break;
    case FIFF_CH_CAL:
        ch.cal = tag.toFloat();
        break;
    case FIFF_CH_COIL_TYPE:
        ch.chpos.coil_type = tag.toInt();
        break;
    case FIFF_CH_LOC:
        if (tag.data.size() >= 48) {
            readLocation(tag.data.constData(), ch.chpos);
        }
        break;
    case FIFF_CH_UNIT:
        ch.unit = tag.toInt();
        break;
    case FIFF_CH_UNIT_MUL:
        ch.unit_mul = tag.toInt();
        break;
    case FIFF_CH_DACQ_NAME:
        ch.ch_name = tag.toString();
        break;
    case FIFF_CH_COORD_FRAME:
        ch.coord_frame = tag.toInt();
        break;
    default:
        break;
    }
}

// Runs after the last tag, because records, names, frames and transforms can only be matched up
// once all of them have been seen. The checks come first, so `info.nchan` equals the number of
// records in everything below them.
bool RawFileScanner::finishInfo(std::string& reason)
{
    FiffInfo& info = m_raw.info;
    if (!m_haveNchan) {
        reason = "the measurement info gives no number of channels";
        return false;
    }
    if (!m_haveSfreq) {
        reason = "the measurement info gives no sampling frequency";
        return false;
    }
    if (info.chs.size() != info.nchan) {
        reason = "the measurement info gives " + std::to_string(info.nchan) + " channels but holds " +
                 std::to_string(info.chs.size()) + " channel records";
        return false;
    }
    // Extended records carry names longer than the 15 bytes of the channel records; the bad
    // channel list names channels by their short names.
    if (!m_extended.empty()) {
        // Extended records are matched to channels by position alone, so any other count would
        // leave the pairing open.
        if (m_extended.size() != size_t(info.nchan)) {
            logger.warn("FIFF: {} holds {} extended channel records for {} channels; ignoring them",
                        deviceName(m_device), m_extended.size(), info.nchan);
        } else {
            for (fiff_int_t k = 0; k < info.nchan; ++k) {
                // Copied before the record is replaced below. If the short name is "STIM CHANNEL
                // 01" and the extended one "STIM CHANNEL 01 LEFT", a bad channel listed under the
                // first is renamed to the second and still matches `ch_names`.
                const QString shortName = info.chs[k].ch_name;
                FiffChInfo& ch = m_extended[k];
                // The position arrived in a tag of its own, so the matrix is still the identity
                // until now.
                updateCoilTrans(ch);
                for (QString& bad : info.bads) {
                    if (bad == shortName) {
                        bad = ch.ch_name;
                    }
                }
                // Replaces the whole record and not just the name; range and cal used for `cals`
                // below then come from the extended record as well.
                info.chs[k] = ch;
            }
        }
    }
    info.ch_names.clear();
    for (const FiffChInfo& ch : info.chs) {
        info.ch_names.append(ch.ch_name);
    }
    // Done at the end because the tag naming the frame may come after the points. Without such a
    // tag the points are in the head frame.
    for (FiffDigPoint& point : info.dig) {
        point.coord_frame = m_digFrame;
    }
    if (info.dev_head_t.isEmpty() && !m_hpiDevHeadT.isEmpty()) {
        info.dev_head_t = m_hpiDevHeadT;
    }
    // One factor per channel of the file, indexed by channel and not by pick. With range 0.5 and
    // cal 0.02 the factor is 0.01, so a stored 200 reads as 2. The product is formed in double
    // precision to avoid another rounding to float.
    m_raw.cals.resize(info.nchan);
    for (fiff_int_t k = 0; k < info.nchan; ++k) {
        m_raw.cals[k] = double(info.chs[k].range) * double(info.chs[k].cal);
    }
    return true;
}

// Records the raw-data tags that shape the buffer directory; it cannot be built yet, since the
// channel count is checked after the pass. Of a buffer just the header fields are kept, while
// first sample and skip tags have their value read. A buffer of an unusable type fails the pass.
bool RawFileScanner::handleRawTag(const FiffTag& tag, std::string& reason)
{
    if (tag.kind != FIFF_FIRST_SAMPLE && tag.kind != FIFF_DATA_SKIP && tag.kind != FIFF_DATA_BUFFER) {
        return true;
    }
    RawTag entry{tag.kind, tag.type, tag.size, tag.pos, 0};
    if (tag.kind != FIFF_DATA_BUFFER) {
        // A copy, because readPayload() fills the tag it is given and `tag` is const.
        FiffTag value = tag;
        if (!readPayload(value, 4, reason)) {
            return false;
        }
        entry.value = value.toInt();
    } else if (bytesPerValue(tag.type) == 0) {
        reason = "its data buffers are of type " + std::to_string(tag.type) + ", which raw files do not use";
        return false;
    }
    m_rawTags.push_back(entry);
    return true;
}

void RawFileScanner::buildDirectory()
{
    // The buffer directory, built once the channel count is known. A skip counts buffers of the
    // size of the buffer that follows it; skipped samples read as zeros. A skip before the first
    // buffer only moves the first sample number.
    const int64_t nchan = m_raw.info.nchan;
    int64_t nextSample = 0;
    int64_t pendingSkip = 0;
    bool beforeFirstBuffer = true;
    bool initialSkip = false;
    fiff_int_t bufferType = 0;
    // Example: first sample 100, a skip of 2, a buffer of 1000 samples, a skip of 1 and another
    // such buffer. The first skip moves `first_samp` to 100 + 2 * 1000 = 2100, and the buffer
    // covers 2100 to 3099. The second skip gets an entry for 3100 to 4099, the last buffer covers
    // 4100 to 5099, and `last_samp` is 5099.
    for (const RawTag& tag : m_rawTags) {
        if (tag.kind == FIFF_FIRST_SAMPLE) {
            if (beforeFirstBuffer) {
                nextSample = tag.value;
            }
            continue;
        }
        if (tag.kind == FIFF_DATA_SKIP) {
            // A negative count is taken as no skip, so sample numbers do not run backwards.
            pendingSkip = std::max<int64_t>(0, tag.value);
            initialSkip = beforeFirstBuffer;
            continue;
        }
        if (bufferType != 0 && tag.type != bufferType) {
            logger.warn("FIFF: {} changes the type of its data buffers at offset {}; reading "
                        "the buffers before it",
                        deviceName(m_device), tag.pos);
            break;
        }
        bufferType = tag.type;
        // Whole samples only: with 2 channels of two-byte values a buffer of 10 bytes gives 2
        // samples, and the last 2 bytes are left out.
        const int64_t nsamp = nchan > 0 ? tag.size / (bytesPerValue(tag.type) * nchan) : 0;
        if (nsamp <= 0) {
            // A buffer without a whole sample gets no entry, and a pending skip stays in force for
            // the next buffer.
            continue;
        }
        const int64_t skipped = pendingSkip * nsamp;
        // Computed in 64 bits and checked before the narrowing casts below, because the directory
        // stores sample numbers as `fiff_int_t`.
        if (nextSample + skipped + nsamp - 1 > std::numeric_limits<fiff_int_t>::max()) {
            logger.warn("FIFF: {} numbers samples beyond 2^31 at offset {}; reading the buffers "
                        "before it",
                        deviceName(m_device), tag.pos);
            break;
        }
        if (skipped > 0 && !initialSkip) {
            // Keeps the directory free of gaps, on which the search in readSegment() relies. `pos`
            // is not set here: readSegment() knows a skip by its negative `pos` and leaves those
            // samples zero.
            FiffRawDir skip;
            skip.type = tag.type;
            skip.first = fiff_int_t(nextSample);
            skip.nsamp = fiff_int_t(skipped);
            skip.last = fiff_int_t(nextSample + skipped - 1);
            m_raw.rawdir.push_back(skip);
        }
        nextSample += skipped;
        pendingSkip = 0;
        if (beforeFirstBuffer) {
            m_raw.first_samp = fiff_int_t(nextSample);
            beforeFirstBuffer = false;
        }
        FiffRawDir entry;
        entry.pos = tag.pos;
        entry.type = tag.type;
        entry.size = tag.size;
        entry.first = fiff_int_t(nextSample);
        entry.nsamp = fiff_int_t(nsamp);
        entry.last = fiff_int_t(nextSample + nsamp - 1);
        m_raw.rawdir.push_back(entry);
        nextSample += nsamp;
    }
    // No buffer was found. The range then ends one before it starts, which readSegment() accepts
    // as an empty recording.
    if (beforeFirstBuffer) {
        m_raw.first_samp = fiff_int_t(nextSample);
    }
    m_raw.last_samp = fiff_int_t(nextSample - 1);
}

// Turns stored samples, one value per channel each, into columns of `data`, with one row per pick
// and calibration applied. With 3 channels of two-byte values and picks {2, 0}, a sample takes 6
// bytes; row 0 comes from byte 4 and row 1 from byte 0. Eigen stores the matrix by columns, so
// `column` can be indexed directly.
template <typename Decode>
void decodeRows(const char* in, int64_t samples, int64_t rowBytes, int bytes, const std::vector<int>& picks,
                const Eigen::RowVectorXd& cals, Eigen::MatrixXd& data, Eigen::Index firstColumn, Decode decode)
{
    for (int64_t s = 0; s < samples; ++s, in += rowBytes) {
        double* column = data.col(firstColumn + s).data();
        for (size_t i = 0; i < picks.size(); ++i) {
            column[i] = double(decode(in + int64_t(picks[i]) * bytes)) * cals[picks[i]];
        }
    }
}

}  // namespace

FiffRawData::FiffRawData() = default;

// Opens the device if needed and scans it, or logs the reason and throws. The device is kept by
// pointer for later reads, so it has to outlive them and stay open. It must allow seeking, as tags
// and buffers are read by offset.
FiffRawData::FiffRawData(QIODevice& p_IODevice) : m_device(&p_IODevice)
{
    std::string reason;
    if (!p_IODevice.isOpen() && !p_IODevice.open(QIODevice::ReadOnly)) {
        reason = "it cannot be opened: " + p_IODevice.errorString().toStdString();
    } else if (!p_IODevice.isReadable()) {
        reason = "it is not open for reading";
    } else if (p_IODevice.isSequential()) {
        reason = "it does not allow seeking";
    } else {
        const RawFileScanner::Outcome listed = RawFileScanner(p_IODevice, *this).scanListed(reason);
        if (listed == RawFileScanner::Outcome::Read) {
            // The buffers in between were accepted on the directory's word, so each is compared
            // with its own header at its first read.
            m_bufferChecked.assign(rawdir.size(), false);
            return;
        }
        if (listed == RawFileScanner::Outcome::NotListed) {
            // The abandoned pass has already appended channel records and digitizer points.
            // Without this reset a file of 306 channels would end up with 612 records and be
            // refused by finishInfo().
            info = FiffInfo();
            rawdir.clear();
            if (RawFileScanner(p_IODevice, *this).scanWalking(reason)) {
                // The walk has read each of these headers itself, so nothing is left to compare.
                m_bufferChecked.assign(rawdir.size(), true);
                return;
            }
        }
    }
    logger.error("FIFF: cannot read {} as a raw file: {}", deviceName(p_IODevice), reason);
    throw std::runtime_error("Error during fiff setup raw read: " + reason);
}

FiffRawData::~FiffRawData() = default;

// The largest number of samples whose result fits the limit, at 8 bytes per value. The added
// channel stands for the row of times, and also keeps the divisor above zero when there are no
// channels. For 15 channels and a file of up to 16 MiB the limit is 64 MiB / (8 * 16) = 524288
// samples.
int64_t FiffRawData::max_segment_samples(int64_t channels, int64_t fileBytes)
{
    return std::max<int64_t>(kMinResultBytes, 4 * fileBytes) / (8 * (channels + 1));
}

// `unlisted` separates a tag directory found wrong during the read from other failures, and just
// that case is worth a second try. After the walk all buffers count as checked, so the second try
// cannot ask for another. It also checks the request against the new sample range.
bool FiffRawData::read_raw_segment(Eigen::MatrixXd& data, Eigen::MatrixXd& times, fiff_int_t from, fiff_int_t to,
                                   const Eigen::RowVectorXi& sel, bool do_debug) const
{
    bool unlisted = false;
    if (readSegment(data, times, from, to, sel, do_debug, unlisted)) {
        return true;
    }
    return unlisted && walkFile() && readSegment(data, times, from, to, sel, do_debug, unlisted);
}

// Scans into a separate object and takes over the buffer directory, the sample range and the check
// marks. The info and calibration factors of this object stay as they were.
bool FiffRawData::walkFile() const
{
    FiffRawData walked;
    std::string reason;
    if (!RawFileScanner(*m_device, walked).scanWalking(reason)) {
        logger.error("FIFF: cannot read {} as a raw file: {}", deviceName(*m_device), reason);
        // Leaves an empty range, so that later requests for samples are refused instead of using
        // the directory found wrong.
        rawdir.clear();
        last_samp = first_samp - 1;
        return false;
    }
    first_samp = walked.first_samp;
    last_samp = walked.last_samp;
    rawdir = std::move(walked.rawdir);
    m_bufferChecked.assign(rawdir.size(), true);
    return true;
}

bool FiffRawData::readSegment(Eigen::MatrixXd& data, Eigen::MatrixXd& times, fiff_int_t from, fiff_int_t to,
                              const Eigen::RowVectorXi& sel, bool do_debug, bool& unlisted) const
{
    // Every failure goes through here, so the caller gets two empty matrices and no partly filled
    // ones.
    const auto fail = [&data, &times]() {
        data.resize(0, 0);
        times.resize(0, 0);
        return false;
    };
    if (m_device == nullptr) {
        logger.error("FIFF: read_raw_segment without a file");
        return fail();
    }
    // -1 stands for the first or last sample of the file. The numbers are held in 64 bits so that
    // the `last + 1` below cannot overflow.
    const int64_t first = from == -1 ? first_samp : from;
    const int64_t last = to == -1 ? last_samp : to;
    // `first` may be one past `last`: that is an empty request, answered with matrices of zero
    // columns.
    if (first < first_samp || last > last_samp || first > last + 1) {
        logger.error("FIFF: samples {} to {} requested from {}, which holds samples {} to {}", first, last,
                     deviceName(*m_device), first_samp, last_samp);
        return fail();
    }
    std::vector<int> picks;
    if (sel.size() == 0) {
        for (int k = 0; k < info.nchan; ++k) {
            picks.push_back(k);
        }
    } else {
        // Rows of `data` follow the order of `sel`, and an index given twice yields two rows.
        for (Eigen::Index i = 0; i < sel.size(); ++i) {
            if (sel[i] < 0 || sel[i] >= info.nchan) {
                logger.error("FIFF: channel index {} out of range (0 to {}) for {}", sel[i], info.nchan - 1,
                             deviceName(*m_device));
                return fail();
            }
            picks.push_back(sel[i]);
        }
    }

    const int64_t samples = last - first + 1;
    // A skip announces samples the file does not store (they read as zeros), so a small damaged
    // file can announce two billion of them. Every stored sample of a file without skips fits in
    // four times the file's size (two-byte values read as doubles); a larger result, unless it
    // stays within kMinResultBytes, is refused before anything is allocated.
    if (samples > max_segment_samples(int64_t(picks.size()), m_device->size())) {
        logger.error("FIFF: samples {} to {} of {} channels requested from {}, more than the {}-byte file "
                     "can hold; read a shorter range",
                     first, last, picks.size(), deviceName(*m_device), m_device->size());
        return fail();
    }
    try {
        // The zeros matter: columns that fall in a skip are not written again.
        data.setZero(Eigen::Index(picks.size()), samples);
        times.resize(1, samples);
    } catch (const std::bad_alloc&) {
        logger.error("FIFF: no memory for samples {} to {} of {} channels of {}", first, last, picks.size(),
                     deviceName(*m_device));
        return fail();
    }
    for (int64_t k = 0; k < samples; ++k) {
        // Seconds from the start of the recording, not from the request: with `first_samp` 2100
        // and 1000 Hz, sample 2600 is at 0.5.
        times(0, k) = double(first + k - first_samp) / double(info.sfreq);
    }
    if (samples == 0 || picks.empty()) {
        return true;
    }

    // Finds the first entry that ends at or after `first`. This works because the entries are in
    // ascending order and do not overlap.
    auto entry = std::lower_bound(rawdir.begin(), rawdir.end(), first,
                                  [](const FiffRawDir& e, int64_t sample) { return e.last < sample; });
    QByteArray bytes;
    for (; entry != rawdir.end() && entry->first <= last; ++entry) {
        if (entry->pos < 0) {
            continue;  // a skip: zeros
        }
        const int64_t s0 = std::max<int64_t>(first, entry->first);
        const int64_t s1 = std::min<int64_t>(last, entry->last);
        const int valueBytes = bytesPerValue(entry->type);
        const int64_t rowBytes = int64_t(valueBytes) * info.nchan;
        // For a buffer at offset 5000 that starts with sample 2100 and has 4 bytes per sample,
        // sample 2600 lies at 5000 + 16 + 500 * 4 = 7016.
        const int64_t offset = entry->pos + FIFFC_TAG_HEADER_SIZE + (s0 - entry->first) * rowBytes;
        const int64_t count = (s1 - s0 + 1) * rowBytes;
        // A buffer the tag directory listed is read from its header the first time, which must
        // say what the directory said.
        const size_t index = size_t(entry - rawdir.begin());
        const bool checked = index >= m_bufferChecked.size() || m_bufferChecked[index];
        const int64_t start = checked ? offset : entry->pos;
        if (do_debug) {
            logger.debug("FIFF: reading samples {} to {} at offset {} of {}", s0, s1, offset, deviceName(*m_device));
        }
        // For an unchecked buffer this includes the header and any samples before the wanted ones,
        // 2016 extra bytes in the example above, which `in` steps over below.
        bytes.resize(offset - start + count);
        if (!m_device->seek(start) || m_device->read(bytes.data(), bytes.size()) != bytes.size()) {
            logger.error("FIFF: reading samples {} to {} of {} failed: {}", s0, s1, deviceName(*m_device),
                         m_device->errorString().toStdString());
            return fail();
        }
        if (!checked) {
            const char* header = bytes.constData();
            // The `next` field is compared too: a walk would follow any other value to a different
            // place, so the buffers after this one could differ from those listed.
            if (FiffTag::getInt(header) != FIFF_DATA_BUFFER || FiffTag::getInt(header + 4) != entry->type ||
                FiffTag::getInt(header + 8) != entry->size || FiffTag::getInt(header + 12) != FIFFV_NEXT_SEQ) {
                logger.warn("FIFF: the tag directory of {} does not match the file (the tag at offset {} is not the "
                            "data buffer it lists); reading its tags one by one",
                            deviceName(*m_device), entry->pos);
                unlisted = true;
                return fail();
            }
            // Later reads of this buffer start directly at the wanted samples.
            m_bufferChecked[index] = true;
        }
        const char* in = bytes.constData() + (offset - start);
        const Eigen::Index column = s0 - first;
        const int64_t n = s1 - s0 + 1;
        // Takes the conversion as a parameter, so the type is chosen once per buffer and not for
        // each value.
        const auto decode = [&](auto getValue) {
            decodeRows(in, n, rowBytes, valueBytes, picks, cals, data, column, getValue);
        };
        switch (entry->type) {
        case FIFFT_FLOAT:
            decode(FiffTag::getFloat);
            break;
        case FIFFT_DOUBLE:
            decode(FiffTag::getDouble);
            break;
        case FIFFT_INT:
            decode(FiffTag::getInt);
            break;
        // No other type gets here, since handleRawTag() keeps only buffers whose type has a known
        // size.
        default:  // FIFFT_SHORT, FIFFT_DAU_PACK16
            decode(FiffTag::getShort);
            break;
        }
    }
    return true;
}

}  // namespace FIFFLIB
