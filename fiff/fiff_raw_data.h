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
    // Throws std::runtime_error("Error during fiff setup raw read") when the device is not a
    // FIFF raw file (the one error this layer raises). The device must outlive the object.
    explicit FiffRawData(QIODevice& p_IODevice);
    ~FiffRawData();

    // Reads samples `from` to `to` (absolute sample numbers, both included; -1 stands for the
    // first respectively last sample) of the channels `sel` (indices; empty: all, in file
    // order) into `data` (channels x samples, values times range x cal) and their times in
    // seconds since the first sample of the file into `times` (1 x samples). False, with a log
    // record, for a range outside the file, a bad selection, an unreadable buffer, or a result
    // larger than both 64 MiB and four times the file (only skipped samples make it so).
    bool read_raw_segment(Eigen::MatrixXd& data, Eigen::MatrixXd& times, fiff_int_t from = -1, fiff_int_t to = -1,
                          const Eigen::RowVectorXi& sel = defaultRowVectorXi, bool do_debug = false) const;
    // The most samples of `channels` channels that read_raw_segment returns from a file of
    // `fileBytes` bytes (see there); a longer range was announced by the skips of a damaged file.
    static int64_t max_segment_samples(int64_t channels, int64_t fileBytes);

    FiffInfo info;
    fiff_int_t first_samp = 0;
    fiff_int_t last_samp = -1;
    Eigen::RowVectorXd cals;  // range x cal per channel
    std::vector<FiffRawDir> rawdir;

private:
    QIODevice* m_device = nullptr;
};

}  // namespace FIFFLIB
