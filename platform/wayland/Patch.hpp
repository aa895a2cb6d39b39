// SPDX-License-Identifier: MIT
// A rectangle of a window on a sub-surface of its own.
#pragma once

#include <memory>

#include "platform/backend/Session.hpp"

namespace platform::wayland {

// See backend::Session::createPatch.
std::unique_ptr<backend::Patch> createPatch(GtkWidget* window, int x, int y, int width, int height, int scale,
                                            Color background);

}  // namespace platform::wayland
