// SPDX-License-Identifier: MIT
// The guard outside the process that gives the input back should this
// process be unable to run past the lock's deadline.
#pragma once

#include <sys/types.h>

#include <vector>

namespace platform::x11 {

class Guard {
public:
    Guard() = default;
    ~Guard() { end(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    // Starts the guard for a lock that ends at `deadline` (boot-time
    // seconds) and whose X connections own `resources`, and waits, a moment
    // at most, until it can act. False when it cannot be had: the lock must
    // then not be taken.
    bool start(double deadline, const std::vector<unsigned long>& resources);

    // The lock ended: the guard exits without acting.
    void end();

private:
    bool spawn(bool inScope, double deadline, const std::vector<unsigned long>& resources);
    int channel_ = -1;
    pid_t pid_ = -1;
};

}  // namespace platform::x11
