#pragma once
// Writes a FIFF raw file: the measurement block with its info, then the raw-data block of data
// buffers, each one a channels x samples block stored as big-endian 32-bit floats.
//
// The file is written sequentially; finishing it appends FIFF's tag directory (a FIFF_DIR tag
// listing every tag's kind, type, size and offset) as its last tag and then points the directory
// pointer at the head of the file to it, so that a reader finds every data buffer without walking
// the file. Until then the pointer says "none" (-1), so a file cut short by a crash is read by
// walking its tags. The directory's offsets are 32-bit: a file that grows past 2 GiB (or one of
// more than kMaxDirectoryEntries tags) is finished without one, as are files on devices that
// cannot seek back.

#include <memory>

#include <Eigen/Core>
#include <QByteArray>
#include <QIODevice>

#include "sorvane/fiff/fiff_info.h"
#include "sorvane/fiff/fiff_types.h"

namespace FIFFLIB {

class FiffStream {
public:
    using SPtr = std::shared_ptr<FiffStream>;

    // Use start_writing_raw to create a stream.
    explicit FiffStream(QIODevice* p_pIODevice);
    ~FiffStream();
    FiffStream(const FiffStream&) = delete;
    FiffStream& operator=(const FiffStream&) = delete;

    // Opens `p_IODevice` for writing (truncating it) unless it is open already, writes the file
    // header, the measurement info of `info` and the start of the raw-data block. `cals` receives
    // range x cal of every written channel. `sel` picks channels by index (empty: all);
    // `bResetRange` writes every channel with range 1.0. Null when the device cannot be opened
    // or the header cannot be written (logged). The device must outlive the stream.
    static SPtr start_writing_raw(QIODevice& p_IODevice, const FiffInfo& info, Eigen::RowVectorXd& cals,
                                  const Eigen::MatrixXi& sel = defaultMatrixXi, bool bResetRange = true);

    // Appends one data buffer: `buf` holds one row per written channel and one column per
    // sample; values are stored unscaled as 32-bit floats (a reader multiplies them by range x
    // cal). False, with a log record, when the row count is wrong or the device refuses the
    // write (full disk, I/O error); the stream is then in error and later writes fail too. A
    // file opened unbuffered (as start_writing_raw opens one) is then cut back to the end of its
    // last complete buffer and its blocks are ended, so it stays readable up to there.
    bool write_raw_buffer(const Eigen::MatrixXd& buf);

    // Appends one data buffer whose samples are already in the file's format: `sampleCount`
    // samples, each one big-endian 32-bit float per written channel, sample-major (every channel
    // of a sample, then the next sample); `samples` holds sampleCount x channels x 4 bytes. The
    // bytes go to the device as they are, as one data buffer tag (several when they exceed the
    // largest tag). Failures as for write_raw_buffer.
    bool append_raw_samples(const char* samples, int64_t sampleCount);

    // Marks `buffers` buffers of the size of the next data buffer as missing (a data skip): a
    // reader takes them as samples of the time axis that the file does not hold. False as for
    // write_raw_buffer.
    bool write_data_skip(fiff_int_t buffers);

    // Ends the raw-data and measurement blocks and the file, writes the tag directory (see above)
    // and closes the device. False, with a log record, when that fails. Further calls do nothing
    // and return the same result.
    bool finish_writing_raw();

    // Most tags a directory lists (16 bytes each in memory while the file is written).
    static constexpr int64_t kMaxDirectoryEntries = int64_t(1) << 20;

private:
    static const QByteArray& endTags();
    bool canWriteData();
    bool writeDataTag(const char* payload, int64_t payloadBytes);
    bool writeBytes(const char* data, int64_t size);
    bool writeAll(const char* data, int64_t size);
    void closeAfterFailedWrite();
    void addDirectoryEntry(fiff_int_t kind, fiff_int_t type, fiff_int_t size, int64_t pos);
    void addDirectoryEntries(const QByteArray& tags, int64_t pos);
    void dropDirectory(const char* why);
    void checkDirectoryPosition();
    bool writeEndWithDirectory();

    QIODevice* m_device;
    fiff_int_t m_nchan = 0;
    int64_t m_completeEnd = 0;    // device offset after the last tag written whole
    bool m_rawBlockOpen = false;  // the header is written and the file's blocks are not yet ended
    bool m_failed = false;
    bool m_finished = false;
    bool m_finishResult = false;
    QByteArray m_encodeBuffer;    // reused for every buffer of write_raw_buffer
    int64_t m_start = 0;          // device offset of the file id tag
    QByteArray m_directory;       // entries of the tags written so far, as the FIFF_DIR tag holds them
    bool m_directoryFits = true;  // every offset fits 32 bits and the entries kMaxDirectoryEntries
};

}  // namespace FIFFLIB
