// SPDX-License-Identifier: MIT
// The application icon at its largest size.
#include <benchmark/benchmark.h>

#include "x86_64/Icon.hpp"

namespace {

// Times the whole path to a PNG, while the second benchmark draws into a fresh bitmap each round
// and stops before encoding.
void BM_AppIcon_Png1024(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(AppIcon::png(1024));
}
BENCHMARK(BM_AppIcon_Png1024)->Unit(benchmark::kMillisecond);

void BM_AppIcon_Draw1024NoEncoding(benchmark::State& state) {
    for (auto _ : state) {
        auto bitmap = platform::BitmapContext::create(1024, 1024);
        platform::DrawingContext& ctx = bitmap->context();
        // Puts the origin at the bottom left with y upward: y = 0 maps to 1024, y = 1024 to 0.
        ctx.translate(0, 1024);
        ctx.scale(1, -1);
        ctx.setShadow(0, -10.24, 20.48, AppIcon::color(0, 0.3));
        ctx.beginTransparencyLayer();
        // A 100-unit square scales to 824 pixels, leaving 100 either side, 90 below and 110 above.
        ctx.translate(100, 90);
        ctx.scale(8.24, 8.24);
        AppIcon::drawApp(ctx);
        ctx.endTransparencyLayer();
    }
}
BENCHMARK(BM_AppIcon_Draw1024NoEncoding)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
