// SPDX-License-Identifier: MIT
// A plain xdg toplevel of a test's own Wayland client: connected to a
// compositor, mapped with a grey buffer at the size the compositor asks
// (640 × 480 where it leaves the size to the client), its pings answered;
// it knows whether it is mapped and what the compositor last said of its
// focus (the toplevel's activated state). A seat listener given at the
// start is on the seat from its bind, so that no event of the seat is
// missed.
#pragma once

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include "xdg-shell-client-protocol.h"

#include <cstring>

// The constructor only asks for the window. It is mapped once the caller dispatches events on
// display(): the toplevel's configure stores size and focus as pending, then the surface's
// configure acknowledges them, draws and publishes them. The listeners hold a pointer to this
// object, so it must stay where it is and can't be copied.
class TestToplevel {
public:
    // display: a socket's name or path; nullptr for WAYLAND_DISPLAY.
    TestToplevel(const char* display, const char* title, bool fullscreen, const wl_seat_listener* seatListener = nullptr,
                 void* seatData = nullptr)
        : seatListener_(seatListener), seatData_(seatData) {
        display_ = wl_display_connect(display);
        if (!display_) return;
        wl_registry* registry = wl_display_get_registry(display_);
        wl_registry_add_listener(registry, &registryListener, this);
        // The registry announces its globals during this round trip, and the listener binds them.
        // The registry is then destroyed, so a global that appears later is not picked up.
        wl_display_roundtrip(display_);
        wl_registry_destroy(registry);
        // With one of the three missing no surface is made, so connected() stays false and the
        // destructor skips what was never created.
        if (!compositor_ || !shm_ || !wm_) return;
        xdg_wm_base_add_listener(wm_, &wmListener, this);
        surface_ = wl_compositor_create_surface(compositor_);
        xdgSurface_ = xdg_wm_base_get_xdg_surface(wm_, surface_);
        xdg_surface_add_listener(xdgSurface_, &xdgSurfaceListener, this);
        toplevel_ = xdg_surface_get_toplevel(xdgSurface_);
        xdg_toplevel_add_listener(toplevel_, &toplevelListener, this);
        xdg_toplevel_set_title(toplevel_, title);
        if (fullscreen) xdg_toplevel_set_fullscreen(toplevel_, nullptr);
        // This first commit has no buffer on purpose: xdg-shell wants it to prompt the first
        // configure, and attaching a buffer before that is a protocol error. It is sent when the
        // caller next flushes or dispatches.
        wl_surface_commit(surface_);
    }
    // The order is set by xdg-shell: the toplevel role goes before its xdg_surface, and that
    // before the wl_surface. The connection closes last, since the requests above need it.
    ~TestToplevel() {
        if (buffer_) wl_buffer_destroy(buffer_);
        if (toplevel_) xdg_toplevel_destroy(toplevel_);
        if (xdgSurface_) xdg_surface_destroy(xdgSurface_);
        if (surface_) wl_surface_destroy(surface_);
        if (display_) wl_display_disconnect(display_);
    }
    TestToplevel(const TestToplevel&) = delete;
    TestToplevel& operator=(const TestToplevel&) = delete;

    // The compositor offers what a toplevel needs.
    bool connected() const { return display_ && surface_; }
    wl_display* display() const { return display_; }
    // Null unless a seat listener was given, since the seat is bound only for one.
    wl_seat* seat() const { return seat_; }
    bool mapped() const { return mapped_; }
    bool activated() const { return activated_; }

private:
    void attach() {
        // Zero means the compositor leaves that side to the client, and each side falls back by
        // itself: 0 × 700 becomes 640 × 700.
        int w = pendingWidth_ > 0 ? pendingWidth_ : 640, h = pendingHeight_ > 0 ? pendingHeight_ : 480;
        // The picture depends on nothing but the size, so a configure that changes just the focus
        // reuses the buffer.
        if (!buffer_ || w != width_ || h != height_) {
            if (buffer_) wl_buffer_destroy(buffer_);
            width_ = w, height_ = h;
            buffer_ = greyBuffer(w, h);
        }
        // Attach and damage are pending state until the commit, which applies them together and
        // also completes the configure just acknowledged.
        wl_surface_attach(surface_, buffer_, 0, 0);
        wl_surface_damage(surface_, 0, 0, width_, height_);
        wl_surface_commit(surface_);
    }

    // Plain grey, opaque: nothing a screenshot could take for a curtain.
    wl_buffer* greyBuffer(int width, int height) {
        // Four bytes a pixel with no padding: 640 × 480 gives a stride of 2560 and a size of
        // 1228800 bytes.
        int stride = width * 4, size = stride * height;
        int fd = memfd_create("grey", MFD_CLOEXEC);
        if (fd < 0) return nullptr;
        if (ftruncate(fd, size) != 0) {
            close(fd);
            return nullptr;
        }
        if (void* pixels = mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            pixels != MAP_FAILED) {
            std::memset(pixels, 0x80, size_t(size));  // grey, opaque in XRGB
            munmap(pixels, size_t(size));
        }
        wl_shm_pool* pool = wl_shm_create_pool(shm_, fd, size);
        wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_XRGB8888);
        // The buffer keeps the pool's memory alive on the compositor's side, and libwayland
        // duplicated the descriptor when the request was made, so both can go at once.
        wl_shm_pool_destroy(pool);
        close(fd);
        return buffer;
    }

    // libwayland keeps the pointer to a listener and does not copy it, so these are static. As
    // members, their handlers may reach the private fields.
    static const wl_registry_listener registryListener;
    static const xdg_wm_base_listener wmListener;
    static const xdg_surface_listener xdgSurfaceListener;
    static const xdg_toplevel_listener toplevelListener;

    const wl_seat_listener* seatListener_;
    void* seatData_;
    wl_display* display_ = nullptr;
    wl_compositor* compositor_ = nullptr;
    wl_shm* shm_ = nullptr;
    xdg_wm_base* wm_ = nullptr;
    wl_seat* seat_ = nullptr;
    wl_surface* surface_ = nullptr;
    xdg_surface* xdgSurface_ = nullptr;
    xdg_toplevel* toplevel_ = nullptr;
    wl_buffer* buffer_ = nullptr;
    // The pending values are what the last toplevel configure asked for; width_ and height_ are
    // the size of the buffer in use.
    int width_ = 0, height_ = 0, pendingWidth_ = 0, pendingHeight_ = 0;
    bool pendingActivated_ = false, mapped_ = false, activated_ = false;
};

inline const wl_registry_listener TestToplevel::registryListener = {
    [](void* data, wl_registry* r, uint32_t name, const char* interface, uint32_t) {
        auto* self = static_cast<TestToplevel*>(data);
        // The first global of each interface wins; a second seat, for example, is ignored.
        if (std::strcmp(interface, wl_compositor_interface.name) == 0 && !self->compositor_) {
            self->compositor_ = static_cast<wl_compositor*>(wl_registry_bind(r, name, &wl_compositor_interface, 4));
        } else if (std::strcmp(interface, wl_shm_interface.name) == 0 && !self->shm_) {
            self->shm_ = static_cast<wl_shm*>(wl_registry_bind(r, name, &wl_shm_interface, 1));
        } else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0 && !self->wm_) {
            self->wm_ = static_cast<xdg_wm_base*>(wl_registry_bind(r, name, &xdg_wm_base_interface, 1));
        } else if (std::strcmp(interface, wl_seat_interface.name) == 0 && !self->seat_ && self->seatListener_) {
            // Version 5 carries over to the pointers and keyboards made from this seat, so a
            // wl_pointer listener of the test must have handlers up to that version, frame among
            // them.
            self->seat_ = static_cast<wl_seat*>(wl_registry_bind(r, name, &wl_seat_interface, 5));
            wl_seat_add_listener(self->seat_, self->seatListener_, self->seatData_);
        }
    },
    [](void*, wl_registry*, uint32_t) {},
};
// A client that leaves pings unanswered may be treated as hung by the compositor.
inline const xdg_wm_base_listener TestToplevel::wmListener = {
    [](void*, xdg_wm_base* wm, uint32_t serial) { xdg_wm_base_pong(wm, serial); },
};
inline const xdg_surface_listener TestToplevel::xdgSurfaceListener = {
    [](void* data, xdg_surface* s, uint32_t serial) {
        auto* self = static_cast<TestToplevel*>(data);
        // The acknowledgement has to come before the commit in attach(), which is the one that
        // answers this configure.
        xdg_surface_ack_configure(s, serial);
        self->attach();
        self->mapped_ = true;
        // Focus is published here and not in the toplevel's handler, because the configure is
        // complete only with this event.
        self->activated_ = self->pendingActivated_;
    },
};
// A request to close is ignored, so the window stays until the object is destroyed. The last two
// handlers belong to later versions than the 1 bound here.
inline const xdg_toplevel_listener TestToplevel::toplevelListener = {
    [](void* data, xdg_toplevel*, int32_t width, int32_t height, wl_array* states) {
        auto* self = static_cast<TestToplevel*>(data);
        self->pendingWidth_ = width, self->pendingHeight_ = height;
        // Each configure carries the full set of states, so an absent activated state means that
        // the focus is gone.
        self->pendingActivated_ = false;
        const auto* s = static_cast<const uint32_t*>(states->data);
        // The array's size is in bytes: 8 bytes hold two states.
        for (size_t i = 0; i < states->size / sizeof *s; ++i)
            if (s[i] == XDG_TOPLEVEL_STATE_ACTIVATED) self->pendingActivated_ = true;
    },
    [](void*, xdg_toplevel*) {},
    [](void*, xdg_toplevel*, int32_t, int32_t) {},
    [](void*, xdg_toplevel*, wl_array*) {},
};
