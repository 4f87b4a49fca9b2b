#include "sorvane/link/stream_filter.h"

namespace Sorvane {

FIRFilter::FIRFilter(const Eigen::VectorXd& taps) : coefficients(taps), history(Eigen::VectorXd::Zero(taps.size())) {}

double FIRFilter::Step(double input)
{
    const Eigen::Index n = coefficients.size();
    double* inputs = history.data();
    const double* taps = coefficients.data();
    inputs[writeIndex] = input;
    writeIndex = writeIndex + 1 == n ? 0 : writeIndex + 1;
    // inputs[w] is now the oldest input: the first n - w taps weight inputs[w..n-1], the last w
    // taps weight inputs[0..w-1]. Plain loops: as fast as Eigen's dot product in an optimised
    // build, and many times faster in a debug build with sanitizers.
    const Eigen::Index w = writeIndex;
    double output = 0.0;
    for (Eigen::Index k = 0; k < n - w; ++k) output += taps[k] * inputs[w + k];
    for (Eigen::Index k = 0; k < w; ++k) output += taps[n - w + k] * inputs[k];
    return output;
}

}  // namespace Sorvane
