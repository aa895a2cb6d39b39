// SPDX-License-Identifier: MIT
// A view painted within the toolkit's frames, its changing part on a patch.
#pragma once

#include <memory>

#include "platform/backend/Session.hpp"

namespace platform::wayland {

std::unique_ptr<backend::Painter> createPainter(backend::PaintedView& view);

}  // namespace platform::wayland
