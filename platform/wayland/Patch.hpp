// SPDX-License-Identifier: MIT
// A rectangle of a window on a sub-surface of its own.
#pragma once

#include <memory>

#include "platform/backend/Session.hpp"

namespace platform::wayland {

// A rectangle of a window shown apart from the window, on a surface of its
// own above it: what the compositor takes at a change there is that
// rectangle alone, not the whole window.
class Patch {
public:
    virtual ~Patch() = default;
    // Puts `part` (the window's device pixels, its first at (x, y) of the
    // window) into the patch where they overlap it, and shows the patch.
    virtual void show(cairo_surface_t* part, int x, int y) = 0;
};

// A patch of a mapped window at this rectangle (device pixels of the window,
// y down; `scale` of them a unit), all of `background` until shown; nullptr
// where none can be made. It lives until the window is unmapped, and no
// longer.
std::unique_ptr<Patch> createPatch(GtkWidget* window, int x, int y, int width, int height, int scale,
                                   Color background);

}  // namespace platform::wayland
