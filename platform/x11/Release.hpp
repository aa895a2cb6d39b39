// SPDX-License-Identifier: MIT
// Giving the input back at the end: the grab stays while a key or button is
// still down, so that neither an unmatched release nor auto-repeat nor a
// click or drag lands in the window the curtain uncovers.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "platform/backend/Input.hpp"

namespace platform::x11 {

class Grab;

class Release {
public:
    // Whether a key or button of a device `grab` holds is down.
    static bool anythingDown(Grab& grab);

    // At the end of a lock: whether something is still down. Then the grab
    // stays, from now up to the bound, and `pending` holds until it went.
    bool begin(Grab& grab);
    bool pending() const { return pending_; }

    // Once the lock is over for good: waits, without blocking the main
    // loop, until nothing is down or the bound has passed, swallowing what
    // arrives; then gives the devices back and calls `close`. `tap` lives
    // until then.
    void finish(EventTap::Backend& tap, Grab& grab, std::function<void()> close);

private:
    bool pending_ = false;
    double deadline_ = 0;
    EventTap::Backend* tap_ = nullptr;
    Grab* grab_ = nullptr;
    std::function<void()> close_;
    std::shared_ptr<std::atomic<bool>> released_;
};

}  // namespace platform::x11
