#include "link/stream_filter.h"

namespace Sorvane {

FIRFilter::FIRFilter(const Eigen::VectorXd& taps)
    : coefficients(taps), history(Eigen::VectorXd::Zero(taps.size()))
{
}

double FIRFilter::Step(double input)
{
    const Eigen::Index n = coefficients.size();
    history[writeIndex] = input;
    writeIndex = writeIndex + 1 == n ? 0 : writeIndex + 1;
    // history[writeIndex] is now the oldest input: the first n - w taps weight
    // history[w..n-1], the last w taps weight history[0..w-1].
    const Eigen::Index w = writeIndex;
    double output = coefficients.head(n - w).dot(history.tail(n - w));
    if (w > 0) output += coefficients.tail(w).dot(history.head(w));
    return output;
}

}  // namespace Sorvane
