#pragma once
// The measurement info of a raw file: channels, sampling, filters, description, device-to-head
// transform and digitizer points.

#include <array>

#include <QList>
#include <QString>
#include <QStringList>

#include "sorvane/fiff/fiff_ch_info.h"
#include "sorvane/fiff/fiff_coord_trans.h"
#include "sorvane/fiff/fiff_dig_point.h"
#include "sorvane/fiff/fiff_types.h"

namespace FIFFLIB {

struct FiffInfo {
    fiff_int_t nchan = 0;
    QList<FiffChInfo> chs;             // nchan records, in the file's channel order
    QStringList ch_names;              // the names of `chs`, same order
    QStringList bads;                  // names of bad channels
    fiff_float_t sfreq = 0.0f;         // Hz
    fiff_float_t linefreq = 0.0f;      // Hz, 0 when unknown
    fiff_float_t highpass = 0.0f;      // Hz
    fiff_float_t lowpass = 0.0f;       // Hz
    fiff_float_t gantry_angle = 0.0f;  // degrees
    fiff_int_t proj_id = 0;
    QString proj_name;
    QString experimenter;
    QString description;
    // Seconds since 1970-01-01 UTC and the microseconds within that second.
    std::array<fiff_int_t, 2> meas_date{0, 0};
    FiffCoordTrans dev_head_t;  // device (1) to head (4); empty when not known
    QList<FiffDigPoint> dig;
};

}  // namespace FIFFLIB
