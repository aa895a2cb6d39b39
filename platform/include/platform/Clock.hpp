// SPDX-License-Identifier: MIT
// The clocks: wall-clock time and the system uptime, never mixed.
#pragma once

namespace platform {

// Seconds since the system started, sleep included.
double systemUptime();

// Seconds since the epoch.
double wallClockNow();

}  // namespace platform
