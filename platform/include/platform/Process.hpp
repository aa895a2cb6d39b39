// SPDX-License-Identifier: MIT
// The process itself, as the terminal it may run in sees it.
#pragma once

namespace platform {

// A background job that writes to its terminal (with `stty tostop`), or
// reads from it, is stopped by the terminal: a log line must never stop a
// process that holds the input. Such writes and reads then go on, or fail,
// instead.
void ignoreTerminalStops();

}  // namespace platform
