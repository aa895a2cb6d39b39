// SPDX-License-Identifier: MIT
// A worker thread that runs blocks at their deadlines, never on the main thread.
#pragma once

#include <functional>

namespace platform {

// Runs block once, on a worker thread, at or after `seconds` from now on the
// boot-time clock (a suspend counts, a wall-clock step does not). The block and what it captures stay alive until it ran.
void dispatchAfter(double seconds, std::function<void()> block);

}  // namespace platform
