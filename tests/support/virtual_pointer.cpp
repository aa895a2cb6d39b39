// SPDX-License-Identifier: MIT
#include "virtual_pointer.hpp"

#include <wayland-client.h>

#include <cstring>
#include <ctime>

namespace {

// zwlr_virtual_pointer_manager_v1 and zwlr_virtual_pointer_v1 (wlroots'
// virtual pointer protocol, version 2), their requests by opcode: sway 1.7
// has them, and wayland-protocols does not carry them, so the interfaces
// are spelled out here with the requests this client sends and those before
// them.
extern const wl_interface pointerInterface;
// One entry for each argument of create_virtual_pointer's "?on": the seat, which may be null, and
// the type of the new object.
const wl_interface* seatAndPointer[] = {&wl_seat_interface, &pointerInterface};
// Five entries, enough for the longest signature that uses it, "uuuuu"; a longer one would be read
// past the end.
const wl_interface* none[] = {nullptr, nullptr, nullptr, nullptr, nullptr};
const wl_message managerRequests[] = {
    {"create_virtual_pointer", "?on", seatAndPointer},
    {"destroy", "", none},
};
const wl_interface managerInterface = {"zwlr_virtual_pointer_manager_v1", 2, 2, managerRequests, 0, nullptr};
// A request's place in this table is its opcode, so those never sent must stay to keep the others
// in position.
const wl_message pointerRequests[] = {
    {"motion", "uff", none},           {"motion_absolute", "uuuuu", none}, {"button", "uuu", none},
    {"axis", "uuf", none},             {"frame", "", none},                {"axis_source", "u", none},
    {"axis_stop", "uu", none},         {"axis_discrete", "uufi", none},    {"destroy", "", none},
};
const wl_interface pointerInterface = {"zwlr_virtual_pointer_v1", 2, 9, pointerRequests, 0, nullptr};
enum : uint32_t { createVirtualPointer = 0, managerDestroy = 1 };
// Indices into pointerRequests: motion_absolute is second, frame fifth and destroy ninth.
enum : uint32_t { motionAbsolute = 1, frame = 4, pointerDestroy = 8 };

// Milliseconds of the monotonic clock, 12 s and 345678901 ns giving 12345. The 32 bits wrap after
// about 49 days, so this is good for an event's time and not for a date.
uint32_t now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint32_t(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

}  // namespace

VirtualPointer::VirtualPointer() {
    display_ = wl_display_connect(nullptr);
    if (!display_) return;
    wl_registry* registry = wl_display_get_registry(display_);
    static const wl_registry_listener listener = {
        [](void* data, wl_registry* r, uint32_t name, const char* interface, uint32_t version) {
            auto* self = static_cast<VirtualPointer*>(data);
            if (!self->seat_ && std::strcmp(interface, wl_seat_interface.name) == 0)
                self->seat_ = static_cast<wl_proxy*>(wl_registry_bind(r, name, &wl_seat_interface, 1));
            // Binds no higher than the interface described above: an offer of 1 is bound as 1, an
            // offer of 3 as 2.
            if (!self->manager_ && std::strcmp(interface, managerInterface.name) == 0)
                self->manager_ = static_cast<wl_proxy*>(wl_registry_bind(r, name, &managerInterface, version < 2 ? version : 2));
        },
        [](void*, wl_registry*, uint32_t) {},
    };
    wl_registry_add_listener(registry, &listener, this);
    wl_display_roundtrip(display_);
    wl_registry_destroy(registry);
    // Without either global pointer_ stays null, so valid() is false and moveTo() does nothing.
    if (!seat_ || !manager_) return;
    // The arguments follow the signature: the seat, then a null that holds the place of the new
    // object's id.
    pointer_ = wl_proxy_marshal_flags(manager_, createVirtualPointer, &pointerInterface, wl_proxy_get_version(manager_), 0,
                                      seat_, nullptr);
    wl_display_roundtrip(display_);
}

// The flag frees each proxy along with its destroy request. The seat, bound at version 1, has no
// release request, so just its proxy goes. The round trip lets the compositor handle the removal
// before the connection closes.
VirtualPointer::~VirtualPointer() {
    if (pointer_) wl_proxy_marshal_flags(pointer_, pointerDestroy, nullptr, wl_proxy_get_version(pointer_), WL_MARSHAL_FLAG_DESTROY);
    if (manager_) wl_proxy_marshal_flags(manager_, managerDestroy, nullptr, wl_proxy_get_version(manager_), WL_MARSHAL_FLAG_DESTROY);
    if (seat_) wl_proxy_destroy(seat_);
    if (display_) {
        wl_display_roundtrip(display_);
        wl_display_disconnect(display_);
    }
}

void VirtualPointer::moveTo(unsigned x, unsigned y, unsigned width, unsigned height) {
    if (!pointer_) return;
    // The compositor scales the position by the extent given: 960 of a width of 1920 is half way
    // across.
    wl_proxy_marshal_flags(pointer_, motionAbsolute, nullptr, wl_proxy_get_version(pointer_), 0, now(), x, y, width, height);
    // Ends the group of events that belong together. The round trip after it means the compositor
    // has read the move when this returns.
    wl_proxy_marshal_flags(pointer_, frame, nullptr, wl_proxy_get_version(pointer_), 0);
    wl_display_roundtrip(display_);
}
