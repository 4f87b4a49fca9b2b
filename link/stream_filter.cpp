#include "sorvane/link/stream_filter.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace Sorvane {

namespace {

constexpr size_t kLanes = FilterBank::kLanes;

// Four lanes' doubles in one value, one 256-bit register where the processor has them (two
// 128-bit ones where not). Loads and stores go through memcpy: rows need not be 32-byte aligned.
using LaneQuad = double __attribute__((vector_size(32)));
constexpr size_t kQuads = kLanes / 4;

// Each lane's output: its products added in tap order, oldest input first, starting from 0, one
// product rounded and then added per tap. The oldest input lies in row `oldest` of the ring of
// `tapCount` rows; the window runs from there to the ring's end and on from row 0. With
// `kSharedTaps` every lane has the tap taps[k], else each its own, taps[k * kLanes + lane].
template <bool kSharedTaps>
[[gnu::always_inline]] inline void SumLanes(const double* taps, const double* history, size_t tapCount, size_t oldest,
                                            double* outputs)
{
    // Unrolled, so that the sums live in registers rather than in memory.
    LaneQuad sums[kQuads];
#pragma GCC unroll 8
    for (size_t quad = 0; quad < kQuads; ++quad) sums[quad] = LaneQuad{};
    const double* row = history + oldest * kLanes;
    const double* const end = history + tapCount * kLanes;
    for (size_t k = 0; k < tapCount; ++k) {
#pragma GCC unroll 8
        for (size_t quad = 0; quad < kQuads; ++quad) {
            LaneQuad tap;
            if constexpr (kSharedTaps) {
                tap = LaneQuad{taps[k], taps[k], taps[k], taps[k]};
            } else {
                std::memcpy(&tap, taps + k * kLanes + 4 * quad, sizeof tap);
            }
            LaneQuad input;
            std::memcpy(&input, row + 4 * quad, sizeof input);
            sums[quad] += tap * input;
        }
        row += kLanes;
        if (row == end) row = history;
    }
#pragma GCC unroll 8
    for (size_t quad = 0; quad < kQuads; ++quad) std::memcpy(outputs + 4 * quad, &sums[quad], sizeof sums[quad]);
}

// The same with 256-bit vectors, for processors that have them; explicitly without fused
// multiply-add, so that every product is rounded before it is added, as in the baseline build.
template <bool kSharedTaps>
[[gnu::target("avx2,no-fma")]] void SumLanesWide(const double* taps, const double* history, size_t tapCount,
                                                 size_t oldest, double* outputs)
{
    SumLanes<kSharedTaps>(taps, history, tapCount, oldest, outputs);
}

}  // namespace

FilterBank::FilterBank(size_t tapCount)
    : m_tapCount(tapCount), m_taps(tapCount * kLanes, 0.0), m_sharedTaps(tapCount, 0.0),
      m_history(tapCount * kLanes, 0.0)
{
}

void FilterBank::CheckSharedTaps()
{
    m_tapsShared = true;
    if (Empty()) return;
    const size_t first = static_cast<size_t>(std::countr_zero(m_usedLanes));
    for (size_t k = 0; k < m_tapCount; ++k) m_sharedTaps[k] = m_taps[k * kLanes + first];
    // Bitwise, so that the shared taps give exactly the products each lane's own would.
    for (uint32_t lanes = m_usedLanes; lanes != 0; lanes &= lanes - 1) {
        const size_t lane = static_cast<size_t>(std::countr_zero(lanes));
        for (size_t k = 0; k < m_tapCount; ++k) {
            if (std::bit_cast<uint64_t>(m_taps[k * kLanes + lane]) != std::bit_cast<uint64_t>(m_sharedTaps[k])) {
                m_tapsShared = false;
                return;
            }
        }
    }
}

int FilterBank::Claim(const double* taps)
{
    if (!HasFreeLane()) return -1;
    const int lane = std::countr_one(m_usedLanes);
    for (size_t k = 0; k < m_tapCount; ++k) m_taps[k * kLanes + static_cast<size_t>(lane)] = taps[k];
    // A zeroed history looks the same from every ring position.
    for (size_t i = 0; i < m_tapCount; ++i) m_history[i * kLanes + static_cast<size_t>(lane)] = 0.0;
    m_usedLanes |= 1u << lane;
    CheckSharedTaps();
    return lane;
}

void FilterBank::Release(int lane)
{
    const uint32_t bit = 1u << lane;
    m_usedLanes &= ~bit;
    m_queuedLanes &= ~bit;
    for (size_t k = 0; k < m_tapCount; ++k) m_taps[k * kLanes + static_cast<size_t>(lane)] = 0.0;
    CheckSharedTaps();
}

void FilterBank::ClearHistory()
{
    std::fill(m_history.begin(), m_history.end(), 0.0);
    m_queuedLanes = 0;
}

void FilterBank::KeepWindow(int lane)
{
    // The lane's window starts at row m_writeIndex now and must start one row further after the
    // step: turn its column of the ring by one row. Only a lane that misses an input pays this.
    const size_t n = m_tapCount;
    double* column = m_history.data() + lane;
    const double last = column[(n - 1) * kLanes];
    for (size_t i = n - 1; i > 0; --i) column[i * kLanes] = column[(i - 1) * kLanes];
    column[0] = last;
}

uint32_t FilterBank::Step()
{
    const uint32_t stepped = m_queuedLanes & m_usedLanes;
    m_queuedLanes = 0;
    if (stepped == 0) return 0;

    // The queued inputs are in place; a lane without one keeps its window.
    for (uint32_t idle = m_usedLanes & ~stepped; idle != 0; idle &= idle - 1) KeepWindow(std::countr_zero(idle));
    m_writeIndex = m_writeIndex + 1 == m_tapCount ? 0 : m_writeIndex + 1;

    // With shared taps, free lanes compute from stale inputs; their outputs are never read.
    static const bool wideVectors = __builtin_cpu_supports("avx2");
    const size_t n = m_tapCount;
    if (m_tapsShared && wideVectors) {
        SumLanesWide<true>(m_sharedTaps.data(), m_history.data(), n, m_writeIndex, m_output.data());
    } else if (m_tapsShared) {
        SumLanes<true>(m_sharedTaps.data(), m_history.data(), n, m_writeIndex, m_output.data());
    } else if (wideVectors) {
        SumLanesWide<false>(m_taps.data(), m_history.data(), n, m_writeIndex, m_output.data());
    } else {
        SumLanes<false>(m_taps.data(), m_history.data(), n, m_writeIndex, m_output.data());
    }
    return stepped;
}

}  // namespace Sorvane
