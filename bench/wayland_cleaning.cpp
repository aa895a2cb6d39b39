// SPDX-License-Identifier: MIT
// A quiet cleaning's curtains under a Wayland compositor, as the application
// shows them: a curtain on every screen, the display held awake, the
// countdown set 30 times a second, for SECONDS. Under Wayland the
// application itself locks nothing without the device-level helper, so
// this drives the same platform calls. Prints "開始" once the curtains are
// up and "解除" at the end, as the application logs them.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>


#include "platform/Clock.hpp"
#include "platform/Power.hpp"
#include "platform/Timer.hpp"
#include "platform/Window.hpp"
#include "x86_64/App.hpp"
#include "x86_64/Curtain.hpp"

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 21;
    if (!gtk_init_check(nullptr, nullptr)) return 1;
    uint32_t assertion = platform::assertionCreateWithName(platform::assertionTypePreventUserIdleDisplaySleep,
                                                           platform::assertionLevelOn, "掃除中");
    double deadline = platform::systemUptime() + seconds;
    std::vector<std::unique_ptr<CurtainWindow>> windows;
    for (const platform::Screen& screen : platform::Screen::screens()) {
        windows.push_back(std::make_unique<CurtainWindow>(screen));
        windows.back()->view().setRemain(seconds);
        windows.back()->orderFrontRegardless();
    }
    std::printf("開始\n");
    std::fflush(stdout);
    platform::Timer ui = platform::Timer::scheduled(frameInterval, true, [&](platform::Timer& t) {
        double remaining = deadline - platform::systemUptime();
        for (auto& w : windows) {
            w->view().setRemain(remaining);
            w->view().setHold(0);
        }
        if (remaining <= 0) {
            t.invalidate();
            gtk_main_quit();
        }
    });
    gtk_main();
    windows.clear();
    platform::assertionRelease(assertion);
    std::printf("解除\n");
    return 0;
}
