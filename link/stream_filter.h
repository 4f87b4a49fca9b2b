#pragma once
// Moving-average (finite impulse response) filters of decoded streams, run side by side.
//
// Up to kLanes filters with the same number of taps share one bank. The bank keeps their taps and
// input histories interleaved lane by lane, so that one pass over the taps computes every lane's
// output with vector instructions; when every lane has the same taps (the usual case) the bank reads
// one copy of them. Each lane's output is the sum a filter run on its own gives,
// in the same order, 0 + c[0]·x[oldest] + c[1]·x[next] + ... + c[n-1]·x[newest], one multiply and
// one add per tap (no reassociation, no fused multiply-add), so outputs are bit for bit the same
// as those of a plain loop over one stream's history.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Sorvane {

class FilterBank {
public:
    // Lanes per bank: 32 doubles are eight 256-bit vectors, enough independent sums to keep both
    // of the processor's adders busy while each sum waits for its previous add (four cycles); the
    // lane masks are 32 bits wide.
    static constexpr int kLanes = 32;

    // A bank of `tapCount` (at least 1) taps per lane, every lane free.
    explicit FilterBank(size_t tapCount);

    size_t TapCount() const { return m_tapCount; }
    bool HasFreeLane() const { return m_usedLanes != kAllLanes; }
    bool Empty() const { return m_usedLanes == 0; }

    // Gives a free lane the `TapCount()` taps at `taps` (taps[0] weights the oldest input, the
    // last tap the newest) and a zeroed history: inputs before the first count as 0, so the output
    // ramps up from taps[n-1]·x. Returns the lane, or -1 when none is free.
    int Claim(const double* taps);
    // Frees a lane; its queued input, if any, is dropped.
    void Release(int lane);
    // Zeroes every lane's history, as Claim gives it, and drops the queued inputs: the next outputs
    // ramp up as a starting filter's.
    void ClearHistory();

    // Queues one input of `lane` for the next Step, with a tag the caller gets back beside the
    // output. A lane holds one input at a time: the caller steps the bank before queuing a second.
    bool HasQueued(int lane) const { return (m_queuedLanes >> lane) & 1u; }
    bool AnyQueued() const { return m_queuedLanes != 0; }
    void Queue(int lane, double input, uint32_t tag)
    {
        SetInput(lane, input, tag);
        m_queuedLanes |= 1u << lane;
    }
    // The same in two halves, for many lanes at once: MarkQueued for the mask of lanes, then
    // SetInput for each of them before the next Step. SetInput writes the input into the lane's
    // history at once, over its oldest input: only for a lane that the next Step feeds.
    bool AnyQueuedOf(uint32_t lanes) const { return (m_queuedLanes & lanes) != 0; }
    void MarkQueued(uint32_t lanes) { m_queuedLanes |= lanes; }
    void SetInput(int lane, double input, uint32_t tag)
    {
        InputRow()[lane] = input;
        m_tag[static_cast<size_t>(lane)] = tag;
    }
    // Where SetInput writes, for a caller that feeds a run of lanes at once: the next Step's
    // inputs by lane, and the tags by lane. Valid until that Step.
    double* InputRow() { return m_history.data() + m_writeIndex * kLanes; }
    uint32_t* Tags() { return m_tag.data(); }

    // Feeds every queued input to its lane and returns the mask of these lanes; Output and Tag
    // then give each one's result. Lanes without an input keep their history as it was. Never
    // allocates.
    uint32_t Step();
    double Output(int lane) const { return m_output[static_cast<size_t>(lane)]; }
    uint32_t Tag(int lane) const { return m_tag[static_cast<size_t>(lane)]; }

private:
    static constexpr uint32_t kAllLanes = kLanes == 32 ? ~0u : (1u << kLanes) - 1;

    // Moves the shared write position past an idle lane without changing its window.
    void KeepWindow(int lane);
    // Sets m_tapsShared and m_sharedTaps after the used lanes change.
    void CheckSharedTaps();

    size_t m_tapCount;
    // m_taps[k * kLanes + lane]: tap k of each lane; zeros in free lanes.
    std::vector<double> m_taps;
    // Whether every used lane has the same taps (bit for bit), m_sharedTaps: then the sums read
    // these n taps instead of the table, the usual case (1/n each, or one sensor model's taps).
    bool m_tapsShared = true;
    std::vector<double> m_sharedTaps;
    // m_history[i * kLanes + lane], i in 0 to n-1: a ring of the last n inputs of each lane.
    std::vector<double> m_history;
    size_t m_writeIndex = 0;  // row of the next input, and of the oldest one, shared by every lane
    uint32_t m_usedLanes = 0;
    uint32_t m_queuedLanes = 0;
    std::array<uint32_t, kLanes> m_tag{};
    std::array<double, kLanes> m_output{};
};

}  // namespace Sorvane
