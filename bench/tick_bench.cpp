// SPDX-License-Identifier: MIT
// One tick of a cleaning: every curtain view given its two values, alone
// (it only marks the views) and with the display that follows it when
// nothing on the screen changes (the m:ss text changes once a second, the
// arc only while a button is held). Runs on a display, curtains shown.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include "platform/Clock.hpp"
#include "x86_64/App.hpp"

namespace {

std::shared_ptr<App> cleaningWith(int64_t curtains) {
    auto app = std::make_shared<App>();
    for (int64_t i = 0; i < curtains; ++i) {
        app->windows.push_back(std::make_unique<CurtainWindow>(platform::Screen{{1920.0 * double(i), 0, 1920, 1080}}));
        app->windows.back()->orderFrontRegardless();
    }
    app->cleaning = true;
    app->deadline = platform::wallClockNow() + 1e6;
    // Mapped, exposed and drawn once: what follows changes nothing.
    for (int i = 0; i < 50; ++i) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        g_usleep(2000);
    }
    return app;
}

void finish(App& app) {
    app.windows.clear();
    app.cleaning = false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

void BM_AppTick(benchmark::State& state) {
    std::shared_ptr<App> app = cleaningWith(state.range(0));
    for (auto _ : state) app->tick();
    finish(*app);
}
BENCHMARK(BM_AppTick)->Arg(1)->Arg(3)->Unit(benchmark::kMicrosecond);

void BM_AppTickAndDisplay(benchmark::State& state) {
    std::shared_ptr<App> app = cleaningWith(state.range(0));
    for (auto _ : state) {
        app->tick();
        for (const std::unique_ptr<CurtainWindow>& window : app->windows) window->view().platformView().displayIfNeeded();
    }
    finish(*app);
}
BENCHMARK(BM_AppTickAndDisplay)->Arg(1)->Arg(3)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(nullptr, nullptr)) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
