// SPDX-License-Identifier: MIT
// The main loop of the process.
#pragma once

namespace platform {

// Runs the main loop, and so the tap's callbacks and timers, for `seconds`.
void runMainLoopFor(double seconds);

}  // namespace platform
