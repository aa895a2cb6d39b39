// SPDX-License-Identifier: MIT
// Device event → kivora-inputd → Kivora's hold: how long a button pressed
// on a uinput mouse takes to start the lock's 3 s hold, through the helper
// and the helper backend's tap on the main loop. Run as root inside the
// guest (scripts/guest.sh); prints the median and the 99th percentile.
// Usage: evdev_hold_bench KIVORA-INPUTD [PRESSES]
#include <fcntl.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/Clock.hpp"
#include "platform/EventTap.hpp"
#include "platform/RunLoop.hpp"
#include "x86_64/InputLock.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s KIVORA-INPUTD [PRESSES]\n", argv[0]);
        return 2;
    }
    int presses = argc > 2 ? std::atoi(argv[2]) : 200;
    libevdev* dev = libevdev_new();
    libevdev_set_name(dev, "kivora bench mouse");
    libevdev_set_id_bustype(dev, BUS_USB);
    for (unsigned c : {BTN_LEFT, BTN_RIGHT}) libevdev_enable_event_code(dev, EV_KEY, c, nullptr);
    for (unsigned c : {REL_X, REL_Y}) libevdev_enable_event_code(dev, EV_REL, c, nullptr);
    libevdev_uinput* ui = nullptr;
    if (libevdev_uinput_create_from_device(dev, LIBEVDEV_UINPUT_OPEN_MANAGED, &ui) != 0) return 1;
    if (std::system("udevadm settle --timeout=20") != 0) return 1;

    std::string socket = "/tmp/kivora-bench-inputd.socket";
    unlink(socket.c_str());
    pid_t helper = fork();
    if (helper == 0) {
        execl(argv[1], argv[1], "--listen", socket.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    struct stat st{};
    for (int i = 0; i < 1000 && stat(socket.c_str(), &st) != 0; ++i) usleep(10000);
    setenv("KIVORA_INPUTD_SOCKET", socket.c_str(), 1);

    Blocker b;
    if (!b.start(platform::TapOptions{.deadline = platform::systemUptime() + 120}) ||
        platform::eventTapLevel(*b.tap()) != platform::TapLevel::device) {
        std::fprintf(stderr, "no device lock\n");
        kill(helper, SIGKILL);
        return 1;
    }
    auto write = [&](int value) {
        libevdev_uinput_write_event(ui, EV_KEY, BTN_LEFT, value);
        libevdev_uinput_write_event(ui, EV_SYN, SYN_REPORT, 0);
    };
    std::vector<double> micros;
    for (int i = 0; i < presses; ++i) {
        double sent = platform::systemUptime();
        write(1);
        // The hold notes when its tap delivered the press: no polling in
        // the figure.
        while (!b.hold().since && platform::systemUptime() < sent + 2) platform::runMainLoopFor(0.0002);
        if (b.hold().since) micros.push_back((*b.hold().since - sent) * 1e6);
        write(0);
        while (b.hold().since && platform::systemUptime() < sent + 2) platform::runMainLoopFor(0.0002);
        platform::runMainLoopFor(0.01);
    }
    b.stop();
    kill(helper, SIGTERM);
    waitpid(helper, nullptr, 0);
    libevdev_uinput_destroy(ui);
    libevdev_free(dev);
    if (micros.empty()) return 1;
    std::sort(micros.begin(), micros.end());
    std::printf("hold_latency_us median %.0f p99 %.0f presses %zu\n", micros[micros.size() / 2],
                micros[std::min(micros.size() - 1, micros.size() * 99 / 100)], micros.size());
    return 0;
}
