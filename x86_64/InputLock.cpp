// SPDX-License-Identifier: MIT
#include "InputLock.hpp"

#include <unistd.h>

#include <algorithm>

#include "platform/Clock.hpp"
#include "platform/Dispatch.hpp"

// Times a button hold, swallows input through an event tap and runs a delayed action unless it is
// cancelled. The tap's callback leads to Blocker::handle, which feeds button events to a Hold
// under the lock and drops them; other code reads progress from the copy that hold() returns.
// Watchdog works apart from the tap and tells a current timer from a stale one by a token.
void Hold::down(double t, int64_t button) {
    auto at = std::lower_bound(pressed.begin(), pressed.end(), button);
    if (at == pressed.end() || *at != button) pressed.insert(at, button);
    // Only the first press sets the time, so a second button does not restart the count.
    if (!since) since = t;
}

void Hold::up(int64_t button) {
    auto at = std::lower_bound(pressed.begin(), pressed.end(), button);
    if (at != pressed.end() && *at == button) pressed.erase(at);
    if (pressed.empty()) since.reset();
}

double Hold::progress(double now) const {
    if (!since) return 0.0;
    double x = (now - *since) / Core::holdSeconds;
    // Written as a negation so that NaN, as well as a time before the press, gives 0.
    if (!(x >= 0)) return 0.0;
    return std::min(x, 1.0);
}

bool Hold::done(double now) const {
    if (!since) return false;
    double x = (now - *since) / Core::holdSeconds;
    if (!(x >= 0)) return false;
    return std::min(x, 1.0) >= 1.0;
}

Blocker::Blocker() = default;

Blocker::~Blocker() { stop(); }

bool Blocker::start(const platform::TapOptions& options) {
    // A restart removes the old tap first, so the state below is reset while no tap of this object
    // is installed.
    stop();
    {
        std::lock_guard<std::mutex> guard(lock);
        _hold = Hold();
        dropped.clear();
    }
    std::optional<platform::EventTap> created =
        platform::eventTapCreate(Core::mask(), &Blocker::tapCallback, this, options);
    if (!created) return false;
    _tap = created;
    source = platform::eventTapCreateRunLoopSource(*_tap);
    platform::mainRunLoopAddSource(*source);
    platform::eventTapEnable(*_tap, true);
    return true;
}

void Blocker::stop() {
    if (_tap) {
        platform::eventTapEnable(*_tap, false);
        platform::eventTapInvalidate(*_tap);
    }
    if (source) platform::mainRunLoopRemoveSource(*source);
    _tap.reset();
    source.reset();
}

std::optional<platform::Event> Blocker::handle(uint32_t type, const platform::Event& event) {
    if (type == platform::tapDisabledByTimeout || type == platform::tapDisabledByUserInput) [[unlikely]] {
        return reopen(event);
    }
    std::lock_guard<std::mutex> guard(lock);
    // The bound comes first because shifting a 64-bit value by 64 or more is undefined, and type
    // can be any 32-bit number.
    if (type < 64 && (Core::buttonTypesMask >> type & 1u)) [[unlikely]] {
        feedHold(type, event);
    }
    ++dropped[type];
    return std::nullopt;
}

// The two rare paths stay out of line so that keys and moves, nearly every
// event, do not pay for the registers they need.
[[gnu::noinline]] std::optional<platform::Event> Blocker::reopen(const platform::Event& event) {
    if (_tap) platform::eventTapEnable(*_tap, true);
    return event;
}

// The caller holds the lock, which is not recursive, so nothing here may call hold(). A type that
// is neither down nor up leaves the hold as it was.
[[gnu::noinline]] void Blocker::feedHold(uint32_t type, const platform::Event& event) {
    bool isDown = Core::downTypes().count(type) != 0;
    if (isDown || Core::upTypes().count(type) != 0) {
        int64_t button = platform::eventButtonNumber(event);
        if (isDown) {
            _hold.down(platform::systemUptime(), button);
        } else {
            _hold.up(button);
        }
    }
}

std::optional<platform::Event> Blocker::tapCallback(void*, uint32_t type,
                                                    const platform::Event& event,
                                                    void* userInfo) {
    return static_cast<Blocker*>(userInfo)->handle(type, event);
}

Hold Blocker::hold() const {
    std::lock_guard<std::mutex> guard(lock);
    return _hold;
}

bool Blocker::isOn() const { return _tap && platform::eventTapIsEnabled(*_tap); }

bool Blocker::lost() const { return _tap && !platform::eventTapIsValid(*_tap); }

void Watchdog::exitNow() { _exit(0); }

Watchdog::Watchdog(std::function<void()> onFire) : shared(std::make_shared<Shared>()) {
    shared->onFire = std::move(onFire);
}

// Each arming takes a new token, which retires the earlier ones: after arm returns 1 and then 2,
// the first timer still wakes, finds 2 and does nothing.
Watchdog::Arming Watchdog::arm(double after) {
    int64_t t;
    {
        std::lock_guard<std::mutex> guard(shared->lock);
        t = ++shared->token;
    }
    // The block owns a share of the state and not this object, so it can run after the Watchdog is
    // gone; destruction alone cancels nothing.
    platform::dispatchAfter(after, [s = shared, t] {
        int64_t current;
        {
            std::lock_guard<std::mutex> guard(s->lock);
            current = s->token;
        }
        // Called with the lock released, so the action may itself arm or disarm without deadlock.
        if (current == t) s->onFire();
    });
    return t;
}

void Watchdog::disarm() {
    std::lock_guard<std::mutex> guard(shared->lock);
    ++shared->token;
}

void Watchdog::disarm(Arming arming) {
    std::lock_guard<std::mutex> guard(shared->lock);
    if (shared->token == arming) ++shared->token;
}
