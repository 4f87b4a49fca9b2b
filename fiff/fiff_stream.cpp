#include "sorvane/fiff/fiff_stream.h"

#include <algorithm>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <QFileDevice>

#include "sorvane/base/sorvane_logger.h"
#include "sorvane/fiff/fiff_constants.h"
#include "sorvane/fiff/fiff_tag.h"

namespace FIFFLIB {

namespace {

constexpr int kMaxShortNameBytes = FIFFC_CH_NAME_LEN - 1;  // the field keeps a closing NUL

std::string deviceName(const QIODevice& device)
{
    if (const auto* file = qobject_cast<const QFileDevice*>(&device)) {
        return file->fileName().toStdString();
    }
    return "(unnamed device)";
}

// A tag's size is a signed 32-bit number: more samples than one tag holds become several tags.
int64_t maxSamplesPerTag(fiff_int_t nchan)
{
    return std::max<int64_t>(1, std::numeric_limits<fiff_int_t>::max() / (int64_t(4) * nchan));
}

// The longest prefix of `utf8` of at most `maxBytes` bytes that does not cut a character.
QByteArray utf8Prefix(const QByteArray& utf8, qsizetype maxBytes)
{
    if (utf8.size() <= maxBytes) {
        return utf8;
    }
    qsizetype length = maxBytes;
    while (length > 0 && (static_cast<unsigned char>(utf8[length]) & 0xC0) == 0x80) {
        --length;  // utf8[length] continues the character that starts before it
    }
    return utf8.left(length);
}

// The names that go into the 16-byte name field of the channel records: names of up to 15 bytes
// as they are, longer ones cut to 15 bytes, and names that then collide given a running number
// ("-0", "-1", ...) on a stem cut short enough to keep them within 15 bytes. The full names go
// into the extended channel blocks, which map the short names back.
std::vector<QByteArray> shortChannelNames(const std::vector<QByteArray>& fullNames)
{
    std::vector<QByteArray> shortNames;
    shortNames.reserve(fullNames.size());
    for (const QByteArray& name : fullNames) {
        shortNames.push_back(utf8Prefix(name, kMaxShortNameBytes));
    }
    std::multiset<QByteArray> counts(shortNames.begin(), shortNames.end());
    std::set<QByteArray> used(shortNames.begin(), shortNames.end());
    for (QByteArray& name : shortNames) {
        if (counts.count(name) < 2) {
            continue;
        }
        const QByteArray stem = name;
        for (int index = 0;; ++index) {
            const QByteArray suffix = "-" + QByteArray::number(index);
            const QByteArray candidate = utf8Prefix(stem, kMaxShortNameBytes - suffix.size()) + suffix;
            if (!used.contains(candidate)) {
                used.insert(candidate);
                name = candidate;
                break;
            }
        }
    }
    return shortNames;
}

void appendId(QByteArray& out, fiff_int_t kind, const std::array<fiff_int_t, 5>& id)
{
    FiffTag::appendHeader(out, kind, FIFFT_ID_STRUCT, FIFFC_ID_STRUCT_SIZE);
    for (fiff_int_t value : id) {
        FiffTag::appendInt(out, value);
    }
}

void appendLocation(QByteArray& out, const FiffChPos& pos)
{
    for (const Eigen::Vector3f* vector : {&pos.r0, &pos.ex, &pos.ey, &pos.ez}) {
        for (int i = 0; i < 3; ++i) {
            FiffTag::appendFloat(out, (*vector)[i]);
        }
    }
}

void appendChannelRecord(QByteArray& out, const FiffChInfo& ch, fiff_int_t scanNo, float range,
                         const QByteArray& shortName)
{
    FiffTag::appendHeader(out, FIFF_CH_INFO, FIFFT_CH_INFO_STRUCT, FIFFC_CH_INFO_STRUCT_SIZE);
    FiffTag::appendInt(out, scanNo);
    FiffTag::appendInt(out, ch.logNo);
    FiffTag::appendInt(out, ch.kind);
    FiffTag::appendFloat(out, range);
    FiffTag::appendFloat(out, ch.cal);
    FiffTag::appendInt(out, ch.chpos.coil_type);
    appendLocation(out, ch.chpos);
    FiffTag::appendInt(out, ch.unit);
    FiffTag::appendInt(out, ch.unit_mul);
    QByteArray nameField = shortName;
    nameField.resize(FIFFC_CH_NAME_LEN, '\0');
    out.append(nameField);
}

// The same record as a block of single tags, which holds the full name.
void appendExtendedChannelBlock(QByteArray& out, const FiffChInfo& ch, fiff_int_t scanNo, float range,
                                const QByteArray& fullName)
{
    FiffTag::appendIntTag(out, FIFF_BLOCK_START, FIFFB_CH_INFO);
    FiffTag::appendIntTag(out, FIFF_CH_SCAN_NO, scanNo);
    FiffTag::appendIntTag(out, FIFF_CH_LOGICAL_NO, ch.logNo);
    FiffTag::appendIntTag(out, FIFF_CH_KIND, ch.kind);
    FiffTag::appendFloatTag(out, FIFF_CH_RANGE, range);
    FiffTag::appendFloatTag(out, FIFF_CH_CAL, ch.cal);
    FiffTag::appendIntTag(out, FIFF_CH_COIL_TYPE, ch.chpos.coil_type);
    FiffTag::appendHeader(out, FIFF_CH_LOC, FIFFT_FLOAT, 12 * 4);
    appendLocation(out, ch.chpos);
    FiffTag::appendIntTag(out, FIFF_CH_UNIT, ch.unit);
    FiffTag::appendIntTag(out, FIFF_CH_UNIT_MUL, ch.unit_mul);
    FiffTag::appendStringTag(out, FIFF_CH_DACQ_NAME, fullName);
    FiffTag::appendIntTag(out, FIFF_CH_COORD_FRAME, ch.coord_frame);
    FiffTag::appendIntTag(out, FIFF_BLOCK_END, FIFFB_CH_INFO);
}

void appendCoordTrans(QByteArray& out, const FiffCoordTrans& t)
{
    FiffTag::appendHeader(out, FIFF_COORD_TRANS, FIFFT_COORD_TRANS_STRUCT, FIFFC_COORD_TRANS_STRUCT_SIZE);
    FiffTag::appendInt(out, t.from);
    FiffTag::appendInt(out, t.to);
    // Rotation row by row, then the translation; the same for the inverse.
    for (const Eigen::Matrix4f* m : {&t.trans, &t.invtrans}) {
        for (int row = 0; row < 3; ++row) {
            for (int col = 0; col < 3; ++col) {
                FiffTag::appendFloat(out, (*m)(row, col));
            }
        }
        for (int row = 0; row < 3; ++row) {
            FiffTag::appendFloat(out, (*m)(row, 3));
        }
    }
}

void appendDigitizerBlock(QByteArray& out, const QList<FiffDigPoint>& dig)
{
    if (dig.isEmpty()) {
        return;
    }
    FiffTag::appendIntTag(out, FIFF_BLOCK_START, FIFFB_ISOTRAK);
    // The points of a block share one frame; the head frame is the one readers assume.
    if (dig.front().coord_frame != FIFFV_COORD_HEAD) {
        FiffTag::appendIntTag(out, FIFF_MNE_COORD_FRAME, dig.front().coord_frame);
    }
    for (const FiffDigPoint& point : dig) {
        FiffTag::appendHeader(out, FIFF_DIG_POINT, FIFFT_DIG_POINT_STRUCT, FIFFC_DIG_POINT_STRUCT_SIZE);
        FiffTag::appendInt(out, point.kind);
        FiffTag::appendInt(out, point.ident);
        for (int i = 0; i < 3; ++i) {
            FiffTag::appendFloat(out, point.r[i]);
        }
    }
    FiffTag::appendIntTag(out, FIFF_BLOCK_END, FIFFB_ISOTRAK);
}

}  // namespace

FiffStream::FiffStream(QIODevice* p_pIODevice) : m_device(p_pIODevice) {}

FiffStream::~FiffStream() = default;

FiffStream::SPtr FiffStream::start_writing_raw(QIODevice& p_IODevice, const FiffInfo& info, Eigen::RowVectorXd& cals,
                                               const Eigen::MatrixXi& sel, bool bResetRange)
{
    const std::string name = deviceName(p_IODevice);

    // The channels to write, in order.
    std::vector<int> picks;
    if (sel.size() == 0) {
        for (int k = 0; k < info.chs.size(); ++k) {
            picks.push_back(k);
        }
    } else {
        for (Eigen::Index k = 0; k < sel.size(); ++k) {
            const int index = sel.data()[k];
            if (index < 0 || index >= info.chs.size()) {
                logger.error("FIFF: channel index {} out of range (0 to {}); not writing {}", index,
                             info.chs.size() - 1, name);
                return nullptr;
            }
            picks.push_back(index);
        }
    }
    if (info.nchan != info.chs.size()) {
        logger.warn("FIFF: measurement info gives {} channels but holds {} channel records; "
                    "writing the records to {}",
                    info.nchan, info.chs.size(), name);
    }

    bool openedHere = false;
    if (!p_IODevice.isOpen()) {
        // Unbuffered: after a failed write no bytes linger in a buffer that closing would write
        // behind the end tags (see closeAfterFailedWrite).
        if (!p_IODevice.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
            logger.error("FIFF: cannot open {} for writing: {}", name, p_IODevice.errorString().toStdString());
            return nullptr;
        }
        openedHere = true;
    } else if (!p_IODevice.isWritable()) {
        logger.error("FIFF: {} is open but not for writing", name);
        return nullptr;
    }

    const auto nchan = static_cast<fiff_int_t>(picks.size());
    std::vector<QByteArray> fullNames;
    fullNames.reserve(picks.size());
    for (int k : picks) {
        fullNames.push_back(info.chs[k].ch_name.toUtf8());
    }
    const std::vector<QByteArray> shortNames = shortChannelNames(fullNames);
    const bool needsExtendedRecords = shortNames != fullNames;

    cals.resize(nchan);
    for (fiff_int_t k = 0; k < nchan; ++k) {
        const FiffChInfo& ch = info.chs[picks[k]];
        cals[k] = double(bResetRange ? 1.0f : ch.range) * double(ch.cal);
    }

    // The file and block ids: format version, a random machine id, the measurement time.
    std::random_device random;
    const std::array<fiff_int_t, 5> id{FIFFC_VERSION, static_cast<fiff_int_t>(random()),
                                       static_cast<fiff_int_t>(random()), info.meas_date[0], info.meas_date[1]};

    QByteArray out;
    out.reserve(4096 + nchan * 256);
    appendId(out, FIFF_FILE_ID, id);
    FiffTag::appendIntTag(out, FIFF_DIR_POINTER, -1);  // set to the directory when the file is finished
    FiffTag::appendIntTag(out, FIFF_FREE_LIST, -1);

    FiffTag::appendIntTag(out, FIFF_BLOCK_START, FIFFB_MEAS);
    appendId(out, FIFF_BLOCK_ID, id);
    FiffTag::appendIntTag(out, FIFF_BLOCK_START, FIFFB_MEAS_INFO);
    appendDigitizerBlock(out, info.dig);
    if (!info.dev_head_t.isEmpty()) {
        appendCoordTrans(out, info.dev_head_t);
    }
    // Bad channels that are written, by the names of their channel records.
    QByteArrayList bads;
    for (const QString& bad : info.bads) {
        const QByteArray utf8 = bad.toUtf8();
        const auto it = std::find(fullNames.begin(), fullNames.end(), utf8);
        if (it != fullNames.end()) {
            bads.append(shortNames[it - fullNames.begin()]);
        }
    }
    if (!bads.isEmpty()) {
        FiffTag::appendIntTag(out, FIFF_BLOCK_START, FIFFB_MNE_BAD_CHANNELS);
        FiffTag::appendStringTag(out, FIFF_MNE_CH_NAME_LIST, bads.join(':'));
        FiffTag::appendIntTag(out, FIFF_BLOCK_END, FIFFB_MNE_BAD_CHANNELS);
    }
    if (!info.experimenter.isEmpty()) {
        FiffTag::appendStringTag(out, FIFF_EXPERIMENTER, info.experimenter.toUtf8());
    }
    if (!info.description.isEmpty()) {
        FiffTag::appendStringTag(out, FIFF_DESCRIPTION, info.description.toUtf8());
    }
    if (info.proj_id != 0) {
        FiffTag::appendIntTag(out, FIFF_PROJ_ID, info.proj_id);
    }
    if (!info.proj_name.isEmpty()) {
        FiffTag::appendStringTag(out, FIFF_PROJ_NAME, info.proj_name.toUtf8());
    }
    FiffTag::appendHeader(out, FIFF_MEAS_DATE, FIFFT_INT, 8);
    FiffTag::appendInt(out, info.meas_date[0]);
    FiffTag::appendInt(out, info.meas_date[1]);
    FiffTag::appendIntTag(out, FIFF_NCHAN, nchan);
    FiffTag::appendFloatTag(out, FIFF_SFREQ, info.sfreq);
    FiffTag::appendFloatTag(out, FIFF_LOWPASS, info.lowpass);
    FiffTag::appendFloatTag(out, FIFF_HIGHPASS, info.highpass);
    FiffTag::appendFloatTag(out, FIFF_LINE_FREQ, info.linefreq);
    FiffTag::appendFloatTag(out, FIFF_GANTRY_ANGLE, info.gantry_angle);
    FiffTag::appendIntTag(out, FIFF_DATA_PACK, FIFFT_FLOAT);
    for (fiff_int_t k = 0; k < nchan; ++k) {
        const FiffChInfo& ch = info.chs[picks[k]];
        appendChannelRecord(out, ch, k + 1, bResetRange ? 1.0f : ch.range, shortNames[k]);
    }
    if (needsExtendedRecords) {
        for (fiff_int_t k = 0; k < nchan; ++k) {
            const FiffChInfo& ch = info.chs[picks[k]];
            appendExtendedChannelBlock(out, ch, k + 1, bResetRange ? 1.0f : ch.range, fullNames[k]);
        }
    }
    FiffTag::appendIntTag(out, FIFF_BLOCK_END, FIFFB_MEAS_INFO);

    FiffTag::appendIntTag(out, FIFF_BLOCK_START, FIFFB_RAW_DATA);
    FiffTag::appendIntTag(out, FIFF_FIRST_SAMPLE, 0);

    auto stream = std::make_shared<FiffStream>(&p_IODevice);
    stream->m_nchan = nchan;
    stream->m_start = p_IODevice.pos();
    stream->m_completeEnd = stream->m_start;
    // The directory pointer is set by seeking back to it, which a pipe or a file opened for
    // appending cannot do.
    stream->m_directoryFits = !p_IODevice.isSequential() && !p_IODevice.openMode().testFlag(QIODevice::Append);
    if (!stream->writeBytes(out.constData(), out.size())) {
        if (openedHere) {
            p_IODevice.close();
        }
        return nullptr;
    }
    stream->addDirectoryEntries(out, stream->m_start);
    stream->m_rawBlockOpen = true;
    return stream;
}

bool FiffStream::canWriteData()
{
    if (m_failed || m_finished) {
        logger.error("FIFF: data buffer not written to {}: the stream is {}", deviceName(*m_device),
                     m_finished ? "finished" : "in error after a failed write");
        return false;
    }
    return true;
}

bool FiffStream::write_raw_buffer(const Eigen::MatrixXd& buf)
{
    if (!canWriteData()) {
        return false;
    }
    if (buf.rows() != m_nchan) {
        logger.error("FIFF: data buffer of {} rows not written to {}, which has {} channels", buf.rows(),
                     deviceName(*m_device), m_nchan);
        return false;
    }
    if (buf.cols() == 0 || m_nchan == 0) {
        return true;
    }
    const int64_t perTag = maxSamplesPerTag(m_nchan);
    for (Eigen::Index first = 0; first < buf.cols(); first += perTag) {
        const int64_t samples = std::min<int64_t>(perTag, buf.cols() - first);
        m_encodeBuffer.resize(samples * m_nchan * 4);
        // Sample-major on disk: all channels of one sample, then the next sample. The matrix is
        // column-major, so this walks its memory in order.
        FiffTag::putFloats(m_encodeBuffer.data(), buf.data() + first * m_nchan, static_cast<size_t>(samples * m_nchan));
        if (!writeDataTag(m_encodeBuffer.constData(), m_encodeBuffer.size())) {
            return false;
        }
    }
    return true;
}

bool FiffStream::append_raw_samples(const char* samples, int64_t sampleCount)
{
    if (!canWriteData()) {
        return false;
    }
    if (sampleCount < 0 || (sampleCount > 0 && samples == nullptr)) {
        logger.error("FIFF: {} samples not written to {}: no such buffer", sampleCount, deviceName(*m_device));
        return false;
    }
    if (sampleCount == 0 || m_nchan == 0) {
        return true;
    }
    const int64_t bytesPerSample = int64_t(4) * m_nchan;
    const int64_t perTag = maxSamplesPerTag(m_nchan);
    for (int64_t first = 0; first < sampleCount; first += perTag) {
        const int64_t count = std::min<int64_t>(perTag, sampleCount - first);
        if (!writeDataTag(samples + first * bytesPerSample, count * bytesPerSample)) {
            return false;
        }
    }
    return true;
}

bool FiffStream::write_data_skip(fiff_int_t buffers)
{
    if (!canWriteData()) {
        return false;
    }
    char tag[FIFFC_TAG_HEADER_SIZE + 4];
    FiffTag::putInt(tag, FIFF_DATA_SKIP);
    FiffTag::putInt(tag + 4, FIFFT_INT);
    FiffTag::putInt(tag + 8, 4);
    FiffTag::putInt(tag + 12, FIFFV_NEXT_SEQ);
    FiffTag::putInt(tag + FIFFC_TAG_HEADER_SIZE, buffers);
    checkDirectoryPosition();
    if (!writeAll(tag, sizeof tag)) {
        closeAfterFailedWrite();
        return false;
    }
    addDirectoryEntry(FIFF_DATA_SKIP, FIFFT_INT, 4, m_completeEnd);
    m_completeEnd += int64_t(sizeof tag);
    return true;
}

bool FiffStream::writeDataTag(const char* payload, int64_t payloadBytes)
{
    char header[FIFFC_TAG_HEADER_SIZE];
    FiffTag::putInt(header, FIFF_DATA_BUFFER);
    FiffTag::putInt(header + 4, FIFFT_FLOAT);
    FiffTag::putInt(header + 8, static_cast<fiff_int_t>(payloadBytes));
    FiffTag::putInt(header + 12, FIFFV_NEXT_SEQ);
    checkDirectoryPosition();
    // The header and the samples go to the device as they are, in two writes; the tag counts as
    // complete, the point a failed write cuts the file back to, only once both are written.
    if (!writeAll(header, sizeof header) || !writeAll(payload, payloadBytes)) {
        closeAfterFailedWrite();
        return false;
    }
    addDirectoryEntry(FIFF_DATA_BUFFER, FIFFT_FLOAT, static_cast<fiff_int_t>(payloadBytes), m_completeEnd);
    m_completeEnd += int64_t(sizeof header) + payloadBytes;
    return true;
}

bool FiffStream::finish_writing_raw()
{
    if (m_finished) {
        return m_finishResult;
    }
    m_finished = true;
    bool ok = !m_failed;
    if (ok) {
        ok = writeEndWithDirectory();
        if (!ok) {
            closeAfterFailedWrite();
        }
    }
    m_device->close();
    const auto* file = qobject_cast<QFileDevice*>(m_device);
    if (ok && file != nullptr && file->error() != QFileDevice::NoError) {
        logger.error("FIFF: closing {} failed: {}", deviceName(*m_device), file->errorString().toStdString());
        ok = false;
    }
    m_finishResult = ok;
    return ok;
}

void FiffStream::addDirectoryEntry(fiff_int_t kind, fiff_int_t type, fiff_int_t size, int64_t pos)
{
    if (!m_directoryFits) {
        return;
    }
    if (pos > std::numeric_limits<fiff_int_t>::max() ||
        (kind == FIFF_DATA_BUFFER && m_directory.size() >= kMaxDirectoryEntries * FIFFC_DIR_ENTRY_SIZE)) {
        dropDirectory("it grows past what a tag directory can list");
        return;
    }
    char entry[FIFFC_DIR_ENTRY_SIZE];
    FiffTag::putInt(entry, kind);
    FiffTag::putInt(entry + 4, type);
    FiffTag::putInt(entry + 8, size);
    FiffTag::putInt(entry + 12, static_cast<fiff_int_t>(pos));
    m_directory.append(entry, sizeof entry);
}

void FiffStream::dropDirectory(const char* why)
{
    m_directoryFits = false;
    m_directory = QByteArray();
    logger.info("FIFF: {} is finished without a tag directory ({}); readers walk its tags", deviceName(*m_device), why);
}

// The directory lists the stream's own tags only; bytes written to the device beside it would
// sit between them unlisted.
void FiffStream::checkDirectoryPosition()
{
    if (m_directoryFits && m_device->pos() != m_completeEnd) {
        dropDirectory("bytes were written to the device beside the stream");
    }
}

// Entries for the whole tags in `tags`, which start at device offset `pos` and are chained
// sequentially (as this writer builds them).
void FiffStream::addDirectoryEntries(const QByteArray& tags, int64_t pos)
{
    for (qsizetype at = 0; at + FIFFC_TAG_HEADER_SIZE <= tags.size();) {
        const char* header = tags.constData() + at;
        const fiff_int_t size = FiffTag::getInt(header + 8);
        addDirectoryEntry(FiffTag::getInt(header), FiffTag::getInt(header + 4), size, pos + at);
        at += FIFFC_TAG_HEADER_SIZE + qsizetype(size);
    }
}

// Ends the blocks and the file. With a directory, the FIFF_DIR tag is the file's last tag (it
// lists itself and ends with an entry of -1s, as FIFF readers expect) and the directory pointer
// is set to it once it is on the device; without one, a NOP ends the file.
bool FiffStream::writeEndWithDirectory()
{
    checkDirectoryPosition();
    const int64_t dirPos = m_completeEnd + 2 * (FIFFC_TAG_HEADER_SIZE + 4);
    const int64_t dirBytes = m_directory.size() + 4 * int64_t(FIFFC_DIR_ENTRY_SIZE);  // + ends, itself, -1s
    if (!m_directoryFits || dirPos + FIFFC_TAG_HEADER_SIZE + dirBytes > std::numeric_limits<fiff_int_t>::max() ||
        dirBytes > (kMaxDirectoryEntries + 4) * FIFFC_DIR_ENTRY_SIZE) {
        return writeBytes(endTags().constData(), endTags().size());
    }
    QByteArray tail;
    tail.reserve(2 * (FIFFC_TAG_HEADER_SIZE + 4) + FIFFC_TAG_HEADER_SIZE + dirBytes);
    FiffTag::appendIntTag(tail, FIFF_BLOCK_END, FIFFB_RAW_DATA);
    FiffTag::appendIntTag(tail, FIFF_BLOCK_END, FIFFB_MEAS);
    addDirectoryEntries(tail, m_completeEnd);
    const auto dirSize = static_cast<fiff_int_t>(m_directory.size() + 2 * FIFFC_DIR_ENTRY_SIZE);
    addDirectoryEntry(FIFF_DIR, FIFFT_DIR_ENTRY_STRUCT, dirSize, dirPos);
    FiffTag::appendHeader(tail, FIFF_DIR, FIFFT_DIR_ENTRY_STRUCT, dirSize, FIFFV_NEXT_NONE);
    tail.append(m_directory);
    for (int k = 0; k < 4; ++k) {
        FiffTag::appendInt(tail, -1);  // the entry that ends the list
    }
    if (!writeBytes(tail.constData(), tail.size())) {
        return false;
    }
    // Only now does the file point at its directory: a file cut before this reads by its tags.
    char pointer[4];
    FiffTag::putInt(pointer, static_cast<fiff_int_t>(dirPos));
    const int64_t pointerPos = m_start + FIFFC_DIR_POINTER_POS + FIFFC_TAG_HEADER_SIZE;
    if (!m_device->seek(pointerPos) || m_device->write(pointer, sizeof pointer) != qint64(sizeof pointer)) {
        logger.warn("FIFF: setting the directory pointer of {} failed ({}); readers walk its tags",
                    deviceName(*m_device), m_device->errorString().toStdString());
    }
    return true;
}

const QByteArray& FiffStream::endTags()
{
    static const QByteArray tags = [] {
        QByteArray out;
        FiffTag::appendIntTag(out, FIFF_BLOCK_END, FIFFB_RAW_DATA);
        FiffTag::appendIntTag(out, FIFF_BLOCK_END, FIFFB_MEAS);
        FiffTag::appendHeader(out, FIFF_NOP, FIFFT_VOID, 0, FIFFV_NEXT_NONE);  // end of file
        return out;
    }();
    return tags;
}

void FiffStream::closeAfterFailedWrite()
{
    if (!m_rawBlockOpen) {
        return;
    }
    m_rawBlockOpen = false;
    // A write that failed part-way (a full disk, typically) leaves a cut-off tag at the end, and
    // a file ending inside a tag is one readers refuse as a whole. Cutting the file back to the
    // end of the last complete tag never needs space; the end tags then need 56 bytes, which the
    // cut usually frees. Where they do not fit, the file stays cut at the tag boundary, which
    // readers also accept, up to its last complete buffer.
    auto* file = qobject_cast<QFileDevice*>(m_device);
    const std::string name = deviceName(*m_device);
    if (file == nullptr || !file->openMode().testFlag(QIODevice::Unbuffered)) {
        logger.error("FIFF: {} may end inside a tag after the failed write: only a file opened "
                     "unbuffered can be cut back",
                     name);
        return;
    }
    if (!file->resize(m_completeEnd) || !file->seek(m_completeEnd)) {
        logger.error("FIFF: cutting {} back to its last complete tag failed: {}", name,
                     file->errorString().toStdString());
        return;
    }
    const QByteArray& tags = endTags();
    if (file->write(tags) == tags.size()) {
        logger.warn("FIFF: {} was cut back to its last complete data buffer (offset {}) and closed "
                    "after the failed write",
                    name, m_completeEnd);
        return;
    }
    if (!file->resize(m_completeEnd)) {
        logger.error("FIFF: cutting {} back to its last complete tag failed: {}", name,
                     file->errorString().toStdString());
        return;
    }
    logger.warn("FIFF: {} was cut back to its last complete data buffer (offset {}); its end tags "
                "did not fit on the disk",
                name, m_completeEnd);
}

bool FiffStream::writeBytes(const char* data, int64_t size)
{
    if (!writeAll(data, size)) {
        return false;
    }
    m_completeEnd += size;
    return true;
}

bool FiffStream::writeAll(const char* data, int64_t size)
{
    int64_t done = 0;
    while (done < size) {
        const qint64 written = m_device->write(data + done, size - done);
        if (written <= 0) {
            break;
        }
        done += written;
    }
    // Bring buffered bytes to the file now, so that a full disk shows in this call's result.
    bool flushed = true;
    if (auto* file = qobject_cast<QFileDevice*>(m_device)) {
        flushed = file->flush();
    }
    if (done < size || !flushed) {
        m_failed = true;
        logger.error("FIFF: writing {} bytes to {} failed: {}", size, deviceName(*m_device),
                     m_device->errorString().toStdString());
        return false;
    }
    return true;
}

}  // namespace FIFFLIB
