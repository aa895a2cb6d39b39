// SPDX-License-Identifier: MIT
#include "platform/Clock.hpp"

#include <time.h>

namespace platform {

double systemUptime() {
    // BOOTTIME, not MONOTONIC: a hold or the quiet period after boot must
    // count a suspended stretch as time passed.
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double wallClockNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace platform
