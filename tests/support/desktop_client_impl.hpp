// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <thread>

// The condition comes before the clock, so it is tried at least once, even with 0 seconds; a slow
// one can overrun.
template <typename F>
bool eventually(F condition, double seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
