#pragma once
// The record of one channel in the measurement info.

#include <Eigen/Core>
#include <QString>

#include "sorvane/fiff/fiff_ch_pos.h"
#include "sorvane/fiff/fiff_types.h"

namespace FIFFLIB {

struct FiffChInfo {
    fiff_int_t scanNo = 0;  // scan number, 1-based on acquisition systems; 0 when not set
    fiff_int_t logNo = 0;   // logical channel number
    fiff_int_t kind = 0;    // channel kind, e.g. FIFFV_MEG_CH
    fiff_float_t range = 1.0f;
    fiff_float_t cal = 1.0f;  // a stored value times range times cal is the value in `unit`
    FiffChPos chpos;
    fiff_int_t unit = 0;      // e.g. FIFF_UNIT_T, -1 for none
    fiff_int_t unit_mul = 0;  // power of ten of the unit
    QString ch_name;          // any length; names over 15 bytes are kept whole in the file
    Eigen::Matrix4f coil_trans = Eigen::Matrix4f::Identity();  // coil frame to device frame
    fiff_int_t coord_frame = 1;                                // frame of the coil position: the device frame
};

}  // namespace FIFFLIB
