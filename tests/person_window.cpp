// The window a person was working in when a cleaning started: a plain
// xdg toplevel of a client of its own under the compositor of
// WAYLAND_DISPLAY. It prints "active" or "inactive" each time the
// compositor changes whether it has the focus (the toplevel's activated
// state), and ends when its standard input closes. With the argument
// "fullscreen" it asks to be full screen, as a film or a slide show is.
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include "grey_buffer.hpp"
#include "xdg-shell-client-protocol.h"

#include <cstdio>
#include <cstring>

namespace {

// Shows a grey toplevel and reports its focus, with one Person as the state that main and the
// listeners share. main binds the globals through the registry listener, creates the surface and
// its roles, then commits without a buffer to ask for the first configure. The toplevel's
// configure stores size and state as pending; the xdg_surface configure that ends the sequence
// acknowledges it, draws at that size and prints a changed state. From then on main sleeps in poll
// until the display or standard input wakes it.
struct Person {
    wl_display* display = nullptr;
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    xdg_wm_base* wm = nullptr;
    wl_surface* surface = nullptr;
    wl_buffer* buffer = nullptr;
    int width = 0, height = 0, pendingWidth = 0, pendingHeight = 0;
    bool pendingActive = false;
    // An int, not a bool: -1 equals neither 0 nor 1, so the first configure prints a line
    // whichever state it brings.
    int active = -1;  // not yet told

    void attach() {
        // A size of 0 leaves that dimension to the client: 0 by 0 gives 640 by 480, and 1920 by 0
        // gives 1920 by 480.
        int w = pendingWidth > 0 ? pendingWidth : 640, h = pendingHeight > 0 ? pendingHeight : 480;
        if (buffer && w == width && h == height) return;
        if (buffer) wl_buffer_destroy(buffer);
        width = w, height = h;
        buffer = greyBuffer(shm, w, h);
    }
};

const wl_registry_listener registryListener = {
    [](void* data, wl_registry* r, uint32_t name, const char* interface, uint32_t) {
        auto* p = static_cast<Person*>(data);
        if (std::strcmp(interface, wl_compositor_interface.name) == 0 && !p->compositor)
            p->compositor = static_cast<wl_compositor*>(wl_registry_bind(r, name, &wl_compositor_interface, 4));
        else if (std::strcmp(interface, wl_shm_interface.name) == 0 && !p->shm)
            p->shm = static_cast<wl_shm*>(wl_registry_bind(r, name, &wl_shm_interface, 1));
        else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0 && !p->wm)
            p->wm = static_cast<xdg_wm_base*>(wl_registry_bind(r, name, &xdg_wm_base_interface, 1));
    },
    [](void*, wl_registry*, uint32_t) {},
};
const xdg_wm_base_listener wmListener = {
    [](void*, xdg_wm_base* wm, uint32_t serial) { xdg_wm_base_pong(wm, serial); },
};
const xdg_toplevel_listener toplevelListener = {
    [](void* data, xdg_toplevel*, int32_t width, int32_t height, wl_array* states) {
        auto* p = static_cast<Person*>(data);
        p->pendingWidth = width, p->pendingHeight = height;
        // The states array is the full current list, so losing focus shows as a missing entry;
        // without this reset one activation would stick.
        p->pendingActive = false;
        const auto* s = static_cast<const uint32_t*>(states->data);
        for (size_t i = 0; i < states->size / sizeof *s; ++i)
            if (s[i] == XDG_TOPLEVEL_STATE_ACTIVATED) p->pendingActive = true;
    },
    [](void*, xdg_toplevel*) {},
    [](void*, xdg_toplevel*, int32_t, int32_t) {},
    [](void*, xdg_toplevel*, wl_array*) {},
};
const xdg_surface_listener xdgSurfaceListener = {
    [](void* data, xdg_surface* s, uint32_t serial) {
        auto* p = static_cast<Person*>(data);
        // Acknowledged before the commit below, so that the commit counts as the answer to this
        // configure.
        xdg_surface_ack_configure(s, serial);
        p->attach();
        wl_surface_attach(p->surface, p->buffer, 0, 0);
        wl_surface_damage(p->surface, 0, 0, p->width, p->height);
        wl_surface_commit(p->surface);
        if (int now = p->pendingActive; now != p->active) {
            p->active = now;
            std::printf("%s\n", now ? "active" : "inactive");
            // Output to a pipe is block buffered, so without the flush a reader would not see the
            // change when it happens.
            std::fflush(stdout);
        }
    },
};

}  // namespace

int main(int argc, char** argv) {
    Person p;
    p.display = wl_display_connect(nullptr);
    if (!p.display) {
        std::fprintf(stderr, "person_window: no Wayland display\n");
        return 1;
    }
    wl_registry* registry = wl_display_get_registry(p.display);
    wl_registry_add_listener(registry, &registryListener, &p);
    // Waits until the globals have been announced and handled; before this the three pointers
    // checked next are still null.
    wl_display_roundtrip(p.display);
    if (!p.compositor || !p.shm || !p.wm) {
        std::fprintf(stderr, "person_window: the compositor lacks wl_compositor, wl_shm or xdg_wm_base\n");
        return 1;
    }
    xdg_wm_base_add_listener(p.wm, &wmListener, &p);
    p.surface = wl_compositor_create_surface(p.compositor);
    xdg_surface* xs = xdg_wm_base_get_xdg_surface(p.wm, p.surface);
    xdg_surface_add_listener(xs, &xdgSurfaceListener, &p);
    xdg_toplevel* top = xdg_surface_get_toplevel(xs);
    xdg_toplevel_add_listener(top, &toplevelListener, &p);
    xdg_toplevel_set_title(top, "person");
    if (argc > 1 && std::strcmp(argv[1], "fullscreen") == 0) xdg_toplevel_set_fullscreen(top, nullptr);
    wl_surface_commit(p.surface);
    // prepare_read fails while events are queued, so those are dispatched first; otherwise poll
    // could sleep on events already taken from the socket.
    for (;;) {
        while (wl_display_prepare_read(p.display) != 0) wl_display_dispatch_pending(p.display);
        wl_display_flush(p.display);
        pollfd fds[2] = {{wl_display_get_fd(p.display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        // A byte on standard input ends the loop too, as does a failed poll. The prepared read
        // must then be cancelled, since no read_events will follow.
        if (poll(fds, 2, -1) < 0 || (fds[1].revents & (POLLIN | POLLHUP))) {
            wl_display_cancel_read(p.display);
            break;
        }
        if (wl_display_read_events(p.display) != 0 || wl_display_dispatch_pending(p.display) < 0) return 1;
    }
    wl_display_disconnect(p.display);
    return 0;
}
