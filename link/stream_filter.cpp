#include "sorvane/link/stream_filter.h"

#include <bit>

namespace Sorvane {

namespace {

// Lanes are independent: the inner loop is element-wise over the lanes, and each lane adds its
// products in tap order, oldest input first, starting from 0.
[[gnu::always_inline]] inline void SumLanes(const double* taps, const double* window, size_t tapCount, double* sums)
{
    constexpr size_t kLanes = FilterBank::kLanes;
    double lanes[kLanes] = {};
    for (size_t k = 0; k < tapCount; ++k) {
        for (size_t lane = 0; lane < kLanes; ++lane) lanes[lane] += taps[k * kLanes + lane] * window[k * kLanes + lane];
    }
    for (size_t lane = 0; lane < kLanes; ++lane) sums[lane] = lanes[lane];
}

// The same with 256-bit vectors, for processors that have them; explicitly without fused
// multiply-add, so that every product is rounded before it is added, as in the baseline build.
[[gnu::target("avx2,no-fma")]] void SumLanesWide(const double* taps, const double* window, size_t tapCount,
                                                 double* sums)
{
    SumLanes(taps, window, tapCount, sums);
}

}  // namespace

FilterBank::FilterBank(size_t tapCount)
    : m_tapCount(tapCount), m_taps(tapCount * kLanes, 0.0), m_history(2 * tapCount * kLanes, 0.0),
      m_scratch(tapCount, 0.0)
{
}

int FilterBank::Claim(const double* taps)
{
    if (!HasFreeLane()) return -1;
    const int lane = std::countr_one(m_usedLanes);
    for (size_t k = 0; k < m_tapCount; ++k) m_taps[k * kLanes + static_cast<size_t>(lane)] = taps[k];
    // A zeroed history looks the same from every ring position.
    for (size_t i = 0; i < 2 * m_tapCount; ++i) m_history[i * kLanes + static_cast<size_t>(lane)] = 0.0;
    m_usedLanes |= 1u << lane;
    return lane;
}

void FilterBank::Release(int lane)
{
    const uint32_t bit = 1u << lane;
    m_usedLanes &= ~bit;
    m_queuedLanes &= ~bit;
    for (size_t k = 0; k < m_tapCount; ++k) m_taps[k * kLanes + static_cast<size_t>(lane)] = 0.0;
}

void FilterBank::KeepWindow(int lane, size_t nextWrite)
{
    // The lane's window of n inputs starts at m_writeIndex now and must start at nextWrite after
    // the step: rotate its ring by one place. Only a lane that misses an input pays this.
    const size_t n = m_tapCount;
    const size_t l = static_cast<size_t>(lane);
    for (size_t k = 0; k < n; ++k) m_scratch[k] = m_history[(m_writeIndex + k) * kLanes + l];
    for (size_t k = 0; k < n; ++k) {
        size_t i = nextWrite + k;
        if (i >= n) i -= n;
        m_history[i * kLanes + l] = m_scratch[k];
        m_history[(i + n) * kLanes + l] = m_scratch[k];
    }
}

uint32_t FilterBank::Step()
{
    const uint32_t stepped = m_queuedLanes & m_usedLanes;
    m_queuedLanes = 0;
    if (stepped == 0) return 0;
    const size_t n = m_tapCount;
    const size_t nextWrite = m_writeIndex + 1 == n ? 0 : m_writeIndex + 1;

    double* newest = &m_history[m_writeIndex * kLanes];
    double* newestCopy = &m_history[(m_writeIndex + n) * kLanes];
    const uint32_t idle = m_usedLanes & ~stepped;
    if (idle == 0) {
        // Every lane in use has an input: the free lanes take stale ones, which their zero taps
        // never pass on to a used lane (a free lane is zeroed when claimed).
        for (size_t lane = 0; lane < kLanes; ++lane) {
            newest[lane] = m_input[lane];
            newestCopy[lane] = m_input[lane];
        }
    } else {
        for (uint32_t lanes = idle; lanes != 0; lanes &= lanes - 1) KeepWindow(std::countr_zero(lanes), nextWrite);
        for (uint32_t queued = stepped; queued != 0; queued &= queued - 1) {
            const size_t lane = static_cast<size_t>(std::countr_zero(queued));
            newest[lane] = m_input[lane];
            newestCopy[lane] = m_input[lane];
        }
    }
    m_writeIndex = nextWrite;

    static const bool wideVectors = __builtin_cpu_supports("avx2");
    const double* window = &m_history[m_writeIndex * kLanes];
    if (wideVectors) {
        SumLanesWide(m_taps.data(), window, n, m_output.data());
    } else {
        SumLanes(m_taps.data(), window, n, m_output.data());
    }
    return stepped;
}

}  // namespace Sorvane
