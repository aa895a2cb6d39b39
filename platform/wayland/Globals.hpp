// SPDX-License-Identifier: MIT
// The compositor's globals the toolkit does not bind for us, bound once on
// the toolkit's own connection, their events dispatched by the toolkit.
#pragma once

struct wl_compositor;
struct wl_subcompositor;
struct wl_shm;
struct zwp_idle_inhibit_manager_v1;
typedef struct _GdkDisplay GdkDisplay;

namespace platform::wayland {

// The default display when it is a Wayland one; nullptr otherwise.
GdkDisplay* waylandDisplay();

struct Globals {
    wl_compositor* compositor = nullptr;
    wl_subcompositor* subcompositor = nullptr;
    wl_shm* shm = nullptr;
    zwp_idle_inhibit_manager_v1* idleInhibitManager = nullptr;
    // Whether the compositor offers wlr-layer-shell (bound by gtk-layer-shell,
    // not here: asking that library warns on standard error where it is not).
    bool layerShell = false;
};

// Each member nullptr where the compositor has no such global.
const Globals& globals();

}  // namespace platform::wayland
