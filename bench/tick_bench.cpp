// One tick of a cleaning: every curtain view given its two values. Runs on a
// display; the tick only marks views for redraw, so drawing is not in it.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include "platform/Clock.hpp"
#include "x86_64/App.hpp"

namespace {

void BM_AppTick(benchmark::State& state) {
    auto app = std::make_shared<App>();
    for (int i = 0; i < state.range(0); ++i)
        app->windows.push_back(std::make_unique<CurtainWindow>(platform::Screen{{1920.0 * i, 0, 1920, 1080}}));
    app->cleaning = true;
    app->deadline = platform::wallClockNow() + 1e6;
    for (auto _ : state) app->tick();
    app->windows.clear();
    app->cleaning = false;
}
BENCHMARK(BM_AppTick)->Arg(1)->Arg(3)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(nullptr, nullptr)) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
