// SPDX-License-Identifier: MIT
// What Kivora tells its guard, over the socket pair that is the guard's
// descriptor 3: fixed-size messages, one per packet.
#pragma once

#include <cstdint>

namespace platform::x11::guard {

// The guard's end of the channel, as the guard finds it.
inline constexpr int channelFd = 3;

enum class Kind : uint32_t {
    deadline = 1,  // the lock's deadline, boot-time seconds
    client = 2,    // a resource of one of Kivora's X connections
    end = 3,       // the lock ended: nothing to do
};

struct Message {
    Kind kind;
    uint32_t reserved;
    double deadline;
    uint64_t resource;
};

// The one byte the guard sends once it can act: its X connection, its
// descriptor of Kivora's process and its timer all exist.
inline constexpr char ready = 'R';

// How long after the deadline the guard acts: as long as the watchdog's
// grace, so that a process that still runs ends by its own watchdog first.
inline constexpr double graceSeconds = 3.0;

}  // namespace platform::x11::guard
