#pragma once
// A coordinate transform between two FIFF frames, with its inverse.

#include <Eigen/Core>

#include "sorvane/fiff/fiff_types.h"

namespace FIFFLIB {

class FiffCoordTrans {
public:
    // An empty transform: both frames unknown (0), identity matrices.
    FiffCoordTrans();

    // The transform from frame `p_from` to frame `p_to` given by the 4 x 4 matrix `p_trans`, which
    // maps homogeneous column vectors (metres). The inverse is computed here. With
    // `p_bStandard` set the bottom rows of both matrices are forced to (0, 0, 0, 1).
    FiffCoordTrans(fiff_int_t p_from, fiff_int_t p_to, const Eigen::Matrix4f& p_trans, bool p_bStandard = false);

    // True when the transform names no frames (nothing to write or apply).
    bool isEmpty() const;

    // Swaps the direction: frames, matrix and inverse.
    void invert_transform();

    fiff_int_t from = 0;
    fiff_int_t to = 0;
    Eigen::Matrix4f trans = Eigen::Matrix4f::Identity();
    Eigen::Matrix4f invtrans = Eigen::Matrix4f::Identity();
};

}  // namespace FIFFLIB
