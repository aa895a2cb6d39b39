// SPDX-License-Identifier: MIT
// The X11 input backend's tap: an active XInput2 grab of every keyboard and
// pointer there is, on a connection of Kivora's own.
#pragma once

#include <memory>

#include "platform/backend/Input.hpp"

namespace platform::x11 {

// A tap that holds every input, guarded past `deadline`; nullptr when the
// input cannot be had.
std::shared_ptr<EventTap::Backend> createTap(backend::Input& input, double deadline, TapCallback callback,
                                             void* userInfo);

// Runs the main loop until every invalidated tap that still held the input
// for keys and buttons down has let go.
void awaitReleasedTaps();

}  // namespace platform::x11
