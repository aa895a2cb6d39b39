// SPDX-License-Identifier: MIT
// Timers on the main loop.
#pragma once

#include <functional>
#include <memory>

namespace platform {

class Timer {
public:
    struct Backend;
    // Fires every interval seconds on the main loop, first one interval from
    // now. A timer for the common modes fires while a menu is open too; the
    // main loop here never stops for a menu, so both kinds do.
    static Timer scheduled(double interval, bool repeats, std::function<void(Timer&)> block);

    void invalidate();
    bool isValid() const;

private:
    explicit Timer(std::shared_ptr<Backend> b) : backend_(std::move(b)) {}
    std::shared_ptr<Backend> backend_;
};

}  // namespace platform
