#include "sorvane/fiff/fiff_coord_trans.h"

#include <utility>

#include <Eigen/LU>

#include "sorvane/fiff/fiff_constants.h"

namespace FIFFLIB {

FiffCoordTrans::FiffCoordTrans() = default;

FiffCoordTrans::FiffCoordTrans(fiff_int_t p_from, fiff_int_t p_to, const Eigen::Matrix4f& p_trans, bool p_bStandard)
    : from(p_from), to(p_to), trans(p_trans)
{
    if (p_bStandard) {
        trans.row(3) << 0.0f, 0.0f, 0.0f, 1.0f;
    }
    // Inverted in double precision: the float result then keeps every digit a float can hold.
    invtrans = trans.cast<double>().inverse().cast<float>();
    if (p_bStandard) {
        invtrans.row(3) << 0.0f, 0.0f, 0.0f, 1.0f;
    }
}

bool FiffCoordTrans::isEmpty() const { return from == FIFFV_COORD_UNKNOWN && to == FIFFV_COORD_UNKNOWN; }

void FiffCoordTrans::invert_transform()
{
    std::swap(from, to);
    std::swap(trans, invtrans);
}

}  // namespace FIFFLIB
