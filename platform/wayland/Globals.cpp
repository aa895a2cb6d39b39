// SPDX-License-Identifier: MIT
#include "platform/wayland/Globals.hpp"

#include <gdk/gdkwayland.h>
#include <wayland-client.h>

#include <algorithm>
#include <string_view>

#include "idle-inhibit-unstable-v1-client-protocol.h"

namespace platform::wayland {

// Binds the compositor's globals in one registry roundtrip on the toolkit's connection and keeps
// the result until the program ends. bind() runs at the first globals() call only, so the default
// display must be open by then: without one, the empty result stays.
GdkDisplay* waylandDisplay() {
    GdkDisplay* d = gdk_display_get_default();
    return d && GDK_IS_WAYLAND_DISPLAY(d) ? d : nullptr;
}

namespace {

Globals bind() {
    Globals g;
    GdkDisplay* d = waylandDisplay();
    if (!d) return g;
    g.compositor = gdk_wayland_display_get_wl_compositor(d);
    wl_display* display = gdk_wayland_display_get_wl_display(d);
    // The registry on a queue of its own, so that the toolkit's dispatch
    // never sees its events; what is bound moves to the default queue, which
    // the toolkit dispatches.
    wl_event_queue* queue = wl_display_create_queue(display);
    // The wrapper lets the registry start on the private queue, while the display itself keeps its
    // own.
    auto* wrapped = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapped), queue);
    wl_registry* registry = wl_display_get_registry(wrapped);
    static const wl_registry_listener listener = {
        [](void* data, wl_registry* r, uint32_t name, const char* interface, uint32_t version) {
            auto& found = *static_cast<Globals*>(data);
            std::string_view is(interface);
            // The first global of a name fills the slot, later ones are passed over. The version
            // is the lower of both: offered 3, most 1, binds 1.
            auto take = [&](auto*& slot, const wl_interface& which, uint32_t most) {
                if (slot || is != which.name) return;
                slot = static_cast<std::remove_reference_t<decltype(slot)>>(
                    wl_registry_bind(r, name, &which, std::min(version, most)));
            };
            take(found.subcompositor, wl_subcompositor_interface, 1);
            take(found.shm, wl_shm_interface, 1);
            take(found.idleInhibitManager, zwp_idle_inhibit_manager_v1_interface, 1);
            if (is == "zwlr_layer_shell_v1") found.layerShell = true;
        },
        [](void*, wl_registry*, uint32_t) {},
    };
    wl_registry_add_listener(registry, &listener, &g);
    // Returns once the globals present now have been announced; the listener writes into the local
    // g, so the registry must go before the return.
    wl_display_roundtrip_queue(display, queue);
    wl_registry_destroy(registry);
    // Bound objects inherit the registry's queue, and must leave it before it is destroyed.
    for (wl_proxy* p : {reinterpret_cast<wl_proxy*>(g.subcompositor), reinterpret_cast<wl_proxy*>(g.shm),
                        reinterpret_cast<wl_proxy*>(g.idleInhibitManager)})
        if (p) wl_proxy_set_queue(p, nullptr);
    wl_proxy_wrapper_destroy(wrapped);
    wl_event_queue_destroy(queue);
    return g;
}

}  // namespace

const Globals& globals() {
    static const Globals bound = bind();
    return bound;
}

}  // namespace platform::wayland
