// SPDX-License-Identifier: MIT
// One curtain frame, text included, next to a plain fill of the same size.
#include <benchmark/benchmark.h>

#include "x86_64/Curtain.hpp"
#include "x86_64/Icon.hpp"

namespace {

void BM_Reference_Fill(benchmark::State& state) {
    auto bitmap = platform::BitmapContext::create(state.range(0), state.range(1));
    for (auto _ : state) {
        bitmap->context().setFillColor(AppIcon::color(CurtainLook::paper));
        bitmap->context().fillRect(0, 0, static_cast<double>(state.range(0)), static_cast<double>(state.range(1)));
    }
}
BENCHMARK(BM_Reference_Fill)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

void BM_CurtainLook_Draw(benchmark::State& state) {
    auto bitmap = platform::BitmapContext::create(state.range(0), state.range(1));
    double t = 90;
    for (auto _ : state) {
        CurtainLook::draw(bitmap->context(), static_cast<double>(state.range(0)),
                          static_cast<double>(state.range(1)), t, 0.4);
        t -= 1.0 / 30;
    }
}
BENCHMARK(BM_CurtainLook_Draw)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);

// What a curtain draws when the time or the hold changes: the same frame,
// into a bitmap of the ring's rectangle alone.
void BM_CurtainLook_DrawRing(benchmark::State& state) {
    double w = static_cast<double>(state.range(0)), h = static_cast<double>(state.range(1));
    platform::Rect ring = CurtainLook::ringRect(w, h);
    auto bitmap = platform::BitmapContext::create(static_cast<int64_t>(ring.width), static_cast<int64_t>(ring.height));
    bitmap->context().translate(-ring.x, -ring.y);
    double t = 90;
    for (auto _ : state) {
        CurtainLook::draw(bitmap->context(), w, h, t, 0.4);
        t -= 1.0 / 30;
    }
}
BENCHMARK(BM_CurtainLook_DrawRing)->Args({3840, 2160})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
