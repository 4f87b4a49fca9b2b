// The system object's lock, taken once per data packet on the connection thread: uncontended lock
// and unlock, also nested as interface operations calling each other do, beside the standard
// recursive mutex. Every lock must come without a heap allocation.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

#include "sorvane/core/reentrant_mutex.h"

namespace {

// Counts every call of the operator new replaced below, whichever thread or library makes it, so
// the benchmarks compare two readings instead of expecting zero.
std::atomic<long> g_allocations{0};
// Any failed check sets this, and main turns it into exit status 1.
bool g_wrong = false;

template <typename Mutex>
void LockUnlock(benchmark::State& state)
{
    Mutex mutex;
    long held = 0;
    // Read after the mutex is constructed, so an allocation in its constructor would not count as
    // one made while locking.
    const long before = g_allocations.load();
    for (auto _ : state) {
        std::lock_guard lock(mutex);
        ++held;
        // Keeps the compiler from folding the increments into a single addition.
        benchmark::DoNotOptimize(held);
    }
    if (g_allocations.load() != before) {
        state.SkipWithError("allocated while locking");
        g_wrong = true;
    }
    if (held != static_cast<long>(state.iterations())) g_wrong = true;
}

template <typename Mutex>
void NestedThreeDeep(benchmark::State& state)
{
    Mutex mutex;
    long held = 0;
    const long before = g_allocations.load();
    for (auto _ : state) {
        std::lock_guard outer(mutex);
        std::lock_guard middle(mutex);
        // With ReentrantMutex the depth goes 1, 2, 3; only the outer guard, destroyed last, brings
        // it back to 0 and releases the underlying mutex.
        std::lock_guard inner(mutex);
        ++held;
        benchmark::DoNotOptimize(held);
    }
    if (g_allocations.load() != before) {
        state.SkipWithError("allocated while locking");
        g_wrong = true;
    }
    if (held != static_cast<long>(state.iterations())) g_wrong = true;
}

void UnlockAllAndRelock(benchmark::State& state)
{
    Sorvane::ReentrantMutex mutex;
    mutex.lock();
    mutex.lock();
    for (auto _ : state) {
        // Each pass drops both levels and its destructor restores depth 2 before the next pass.
        Sorvane::ReentrantUnlockAll released(mutex);
        benchmark::ClobberMemory();
    }
    if (!mutex.HeldByCaller()) g_wrong = true;
    mutex.unlock();
    mutex.unlock();
    // Two unlocks must bring depth 2 to 0; a level too many would leave the owner set.
    if (mutex.HeldByCaller()) g_wrong = true;
}

BENCHMARK_TEMPLATE(LockUnlock, Sorvane::ReentrantMutex);
BENCHMARK_TEMPLATE(LockUnlock, std::recursive_mutex);
BENCHMARK_TEMPLATE(NestedThreeDeep, Sorvane::ReentrantMutex);
BENCHMARK_TEMPLATE(NestedThreeDeep, std::recursive_mutex);
BENCHMARK(UnlockAllAndRelock);

}  // namespace

void* operator new(std::size_t size)
{
    ++g_allocations;
    // malloc(0) may return null, which would be mistaken for exhausted memory.
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_wrong) {
        std::fprintf(stderr, "system lock: wrong result or heap allocation while locking\n");
        return 1;
    }
    return 0;
}
