#pragma once
// Scalar types of the FIFF format and the empty selections that mean "every channel".

#include <cstdint>

#include <Eigen/Core>

namespace FIFFLIB {

using fiff_int_t = int32_t;
using fiff_float_t = float;
using fiff_double_t = double;

// An empty selection: every channel, in the file's channel order.
inline const Eigen::RowVectorXi defaultRowVectorXi;
inline const Eigen::MatrixXi defaultMatrixXi;

}  // namespace FIFFLIB
