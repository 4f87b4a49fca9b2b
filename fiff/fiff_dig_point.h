#pragma once
// One digitized point: a cardinal point, an HPI coil, an EEG electrode or an extra point.

#include <Eigen/Core>

#include "sorvane/fiff/fiff_types.h"

namespace FIFFLIB {

struct FiffDigPoint {
    fiff_int_t kind = 0;                          // FIFFV_POINT_CARDINAL, _HPI, _EEG or _EXTRA
    fiff_int_t ident = 0;                         // for cardinal points FIFFV_POINT_LPA, _NASION or _RPA
    Eigen::Vector3f r = Eigen::Vector3f::Zero();  // metres, in `coord_frame`
    fiff_int_t coord_frame = 4;                   // the head frame
};

}  // namespace FIFFLIB
