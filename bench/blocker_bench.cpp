// SPDX-License-Identifier: MIT
// Blocker.handle on its two hot paths, next to what it cannot be cheaper
// than: an uncontended lock and one map increment.
#include <benchmark/benchmark.h>

#include <mutex>
#include <unordered_map>

#include "alloc_counter.hpp"
#include "platform/Clock.hpp"
#include "x86_64/InputLock.hpp"

namespace {

void reportAllocations(benchmark::State& state, long before) {
    state.counters["allocs/call"] =
        benchmark::Counter(static_cast<double>(allocations - before) / static_cast<double>(state.iterations()));
}

// The same kind of map as the Blocker's counts, and a key the compiler
// cannot see, as the tap's event type is. With `uptime`, also the one
// boot-time clock read a press needs: the least the button-down path can
// cost on this machine. One loop for both, so they differ by that read only.
template <bool uptime>
void lockAndMapIncrement(benchmark::State& state) {
    std::mutex lock;
    decltype(Blocker::dropped) counts;
    uint32_t type = uptime ? 1 : 10;
    counts[type] = 0;
    long before = allocations;
    for (auto _ : state) {
        benchmark::DoNotOptimize(type);
        std::lock_guard<std::mutex> guard(lock);
        if constexpr (uptime) benchmark::DoNotOptimize(platform::systemUptime());
        benchmark::DoNotOptimize(++counts[type]);
    }
    reportAllocations(state, before);
}

void BM_Reference_LockAndMapIncrement(benchmark::State& state) { lockAndMapIncrement<false>(state); }
BENCHMARK(BM_Reference_LockAndMapIncrement);

void BM_Reference_LockMapIncrementAndUptime(benchmark::State& state) { lockAndMapIncrement<true>(state); }
BENCHMARK(BM_Reference_LockMapIncrementAndUptime);

// The tap reaches handle through a pointer, and so do these loops: with
// link-time optimisation a direct call could be folded into the loop.
using Handle = std::optional<platform::Event> (Blocker::*)(uint32_t, const platform::Event&);
Handle opaqueHandle() {
    Handle h = &Blocker::handle;
    benchmark::DoNotOptimize(h);
    return h;
}

void BM_Handle_Key(benchmark::State& state) {
    Blocker b;
    platform::Event e = *platform::createKeyboardEvent(189, true);
    Handle handle = opaqueHandle();
    b.handle(10, e);  // the first event of a type makes its entry
    long before = allocations;
    for (auto _ : state) benchmark::DoNotOptimize((b.*handle)(10, e));
    reportAllocations(state, before);
}
BENCHMARK(BM_Handle_Key);

void BM_Handle_ButtonDown(benchmark::State& state) {
    Blocker b;
    platform::Event e = *platform::createMouseEvent(1, {0, 0}, 0);
    Handle handle = opaqueHandle();
    b.handle(1, e);
    long before = allocations;
    for (auto _ : state) benchmark::DoNotOptimize((b.*handle)(1, e));
    reportAllocations(state, before);
}
BENCHMARK(BM_Handle_ButtonDown);

// What a real press costs: every press but the first of a hold follows a
// release, so the Hold is empty when it arrives.
void BM_Handle_ButtonPressRelease(benchmark::State& state) {
    Blocker b;
    platform::Event down = *platform::createMouseEvent(1, {0, 0}, 0);
    platform::Event up = *platform::createMouseEvent(2, {0, 0}, 0);
    Handle handle = opaqueHandle();
    b.handle(1, down);
    b.handle(2, up);
    long before = allocations;
    for (auto _ : state) {
        benchmark::DoNotOptimize((b.*handle)(1, down));
        benchmark::DoNotOptimize((b.*handle)(2, up));
    }
    reportAllocations(state, before);
}
BENCHMARK(BM_Handle_ButtonPressRelease);

}  // namespace

BENCHMARK_MAIN();
