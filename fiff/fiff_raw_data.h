#pragma once
// Read access to a FIFF raw file: its measurement info, the range of sample numbers and any
// segment of calibrated samples.

#include <memory>
#include <vector>

#include <Eigen/Core>
#include <QIODevice>

#include "sorvane/fiff/fiff_info.h"
#include "sorvane/fiff/fiff_raw_dir.h"
#include "sorvane/fiff/fiff_types.h"

namespace FIFFLIB {

class FiffRawData {
public:
    FiffRawData();

    // Opens `p_IODevice` for reading unless it is open, reads the measurement info and the
    // directory of data buffers: through the file's tag directory when it has one that matches
    // the file, else by walking its tags. A file cut short is read up to its last complete
    // buffer.
    // Throws std::runtime_error("Error during fiff setup raw read: " and the reason) when the
    // device is not a FIFF raw file (the one error this layer raises). The device must outlive the
    // object.
    explicit FiffRawData(QIODevice& p_IODevice);
    ~FiffRawData();

    // Reads samples `from` to `to` (absolute sample numbers, both included; -1 stands for the
    // first respectively last sample) of the channels `sel` (indices; empty: all, in file
    // order) into `data` (channels x samples, values times range x cal) and their times in
    // seconds since the first sample of the file into `times` (1 x samples). Skipped samples
    // (a span the file marks as skipped) read as zeros. False, with a log record, for a range
    // outside the file, a bad selection, an unreadable buffer, or a result larger than both
    // 64 MiB and four times the file (only skipped samples make it so).
    // A buffer known from the tag directory alone is checked against its header, in the same
    // read as its samples, the first time it is read. When the file differs from the directory,
    // first_samp, last_samp and rawdir are replaced by those of a walk of the file's tags and the
    // read is made again over them (-1 then stands for the walk's first or last sample).
    bool read_raw_segment(Eigen::MatrixXd& data, Eigen::MatrixXd& times, fiff_int_t from = -1, fiff_int_t to = -1,
                          const Eigen::RowVectorXi& sel = defaultRowVectorXi, bool do_debug = false) const;
    // The most samples of `channels` channels that read_raw_segment returns from a file of
    // `fileBytes` bytes (see there); a longer range was announced by the skips of a damaged file.
    static int64_t max_segment_samples(int64_t channels, int64_t fileBytes);

    FiffInfo info;
    // Mutable: a read that finds the tag directory untrue replaces them (see read_raw_segment).
    mutable fiff_int_t first_samp = 0;
    mutable fiff_int_t last_samp = -1;
    Eigen::RowVectorXd cals;  // range x cal per channel
    mutable std::vector<FiffRawDir> rawdir;

private:
    bool readSegment(Eigen::MatrixXd& data, Eigen::MatrixXd& times, fiff_int_t from, fiff_int_t to,
                     const Eigen::RowVectorXi& sel, bool do_debug, bool& unlisted) const;
    // Replaces the buffer directory by a walk's; false (logged, nothing left to read) when the
    // walk refuses the file.
    bool walkFile() const;

    QIODevice* m_device = nullptr;
    mutable std::vector<bool> m_bufferChecked;  // by rawdir entry: its header was seen to match
};

}  // namespace FIFFLIB
