// SPDX-License-Identifier: MIT
// The window a person was working in when a cleaning started: a plain
// xdg toplevel of a client of its own under the compositor of
// WAYLAND_DISPLAY. It prints "active" or "inactive" each time the
// compositor changes whether it has the focus (the toplevel's activated
// state), and ends when its standard input closes. With the argument
// "fullscreen" it asks to be full screen, as a film or a slide show is.
#include <poll.h>
#include <unistd.h>

#include "test_toplevel.hpp"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    TestToplevel person(nullptr, "person", argc > 1 && std::strcmp(argv[1], "fullscreen") == 0);
    if (!person.connected()) {
        std::fprintf(stderr, "person_window: no Wayland display with wl_compositor, wl_shm and xdg_wm_base\n");
        return 1;
    }
    wl_display* display = person.display();
    int told = -1;  // nothing yet
    for (;;) {
        while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
        wl_display_flush(display);
        if (int now = person.activated(); person.mapped() && now != told) {
            told = now;
            std::printf("%s\n", now ? "active" : "inactive");
            std::fflush(stdout);
        }
        pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 || (fds[1].revents & (POLLIN | POLLHUP))) {
            wl_display_cancel_read(display);
            return 0;
        }
        if (wl_display_read_events(display) != 0 || wl_display_dispatch_pending(display) < 0) return 1;
    }
}
