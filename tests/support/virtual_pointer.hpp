// SPDX-License-Identifier: MIT
// A pointer device of the compositor's own, for a test: headless sway has no
// input devices, so no cursor at all. Made through wlroots' virtual pointer
// protocol on a connection of its own; the device lives as long as this.
#pragma once

struct wl_display;
struct wl_proxy;

class VirtualPointer {
public:
    VirtualPointer();
    ~VirtualPointer();
    VirtualPointer(const VirtualPointer&) = delete;
    VirtualPointer& operator=(const VirtualPointer&) = delete;
    // False where the compositor offers no virtual pointers.
    bool valid() const { return pointer_ != nullptr; }
    // To (x, y) of the whole layout, which is width × height.
    void moveTo(unsigned x, unsigned y, unsigned width, unsigned height);

private:
    wl_display* display_ = nullptr;
    wl_proxy* seat_ = nullptr;
    wl_proxy* manager_ = nullptr;
    wl_proxy* pointer_ = nullptr;
};
