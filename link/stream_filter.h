#pragma once
// A moving-average (finite impulse response) filter on one decoded stream.

#include <cstdint>

#include <Eigen/Core>

namespace Sorvane {

struct FIRFilter {
    // The taps: coefficients[0] weights the oldest of the last n inputs, coefficients[n-1] the
    // newest.
    Eigen::VectorXd coefficients;
    // Ring of the last n inputs, zeros at creation: inputs before the first count as 0, so the
    // output ramps up from coefficients[n-1] × x.
    Eigen::VectorXd history;
    // Where the next input is written; always in 0 to n-1.
    int64_t writeIndex = 0;

    // A filter with a copy of `taps` (at least one) and a zeroed history.
    explicit FIRFilter(const Eigen::VectorXd& taps);

    // Feeds one raw input and returns the filtered output. Never shifts the ring and never
    // allocates.
    double Step(double input);
};

}  // namespace Sorvane
