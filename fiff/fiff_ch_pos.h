#pragma once
// Position of a channel's coil: the coil type, its origin and its three axes (device frame,
// metres; the axes are unit vectors, `ez` the direction the coil measures).

#include <Eigen/Core>

#include "sorvane/fiff/fiff_types.h"

namespace FIFFLIB {

struct FiffChPos {
    fiff_int_t coil_type = 0;
    Eigen::Vector3f r0 = Eigen::Vector3f::Zero();
    Eigen::Vector3f ex = Eigen::Vector3f::Zero();
    Eigen::Vector3f ey = Eigen::Vector3f::Zero();
    Eigen::Vector3f ez = Eigen::Vector3f::Zero();
};

}  // namespace FIFFLIB
