// SPDX-License-Identifier: MIT
// The input backends: what takes every input of the session while a
// cleaning runs, and posts input where that tap sees it. Private to the
// platform layer.
//
// Each backend fills this table from its connector, and one is chosen at
// each start (each tap made, each permission check): the first in the
// selector's order that can take the input here. A new backend is a folder
// of its own and one line in the selector (backend/Input.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/Event.hpp"
#include "platform/EventTap.hpp"
#include "protocol/Protocol.hpp"

namespace platform::backend {

// Why input cannot be locked here.
enum class Unavailable : uint8_t {
    none,                  // it can
    waylandWithoutHelper,  // an X grab would miss every native window
    noDisplay,
    noXInput22,
    noXTest,
    noXRes12,  // the guard names Kivora's connections by their process
    helperRefused,  // kivora-inputd answered no: helperRefusal() says why
    helperSilent,   // kivora-inputd's socket is there but nothing answered in time
};

// In words, for a line on standard error.
const char* describe(Unavailable why);

// Why kivora-inputd last said no to this process, for the permission
// dialog's text; absent once it allowed, or before it was asked.
std::optional<kivora::inputd::Refusal> helperRefusal();
void noteHelperRefusal(std::optional<kivora::inputd::Refusal> why);

// A refusal in a few words, for a log line.
const char* describe(kivora::inputd::Refusal why);

// What the person is told where the toolkit runs: why a lock the helper
// refused could not be had (one dialog, whatever the number of starts, with
// the last refusal's text), and, once a lock is had, nothing of what the
// permission dialogs said holds any more: they close. Both do nothing
// without a display.
void tellLockRefused(kivora::inputd::Refusal why);
void lockTaken();

class Input;

}  // namespace platform::backend

// A tap as its input backend holds it; each backend derives its own.
struct platform::EventTap::Backend : std::enable_shared_from_this<platform::EventTap::Backend> {
    explicit Backend(backend::Input& input) : input(input) {}
    virtual ~Backend() = default;

    // Enabling a tap the system took away takes the input again; disabling
    // lets it go.
    virtual void enable(bool on) = 0;
    virtual bool isEnabled() const = 0;
    // False once it can deliver nothing more, taken away for good.
    virtual bool isValid() const { return true; }
    // After this it delivers nothing more.
    virtual void invalidate() = 0;
    // What delivers its events to the callback on the main loop: made,
    // added, removed.
    virtual void createSource() = 0;
    virtual void addSource() = 0;
    virtual void removeSource() = 0;

    // What holds the input, and whether what post() enters reaches this
    // tap.
    virtual TapLevel level() const { return TapLevel::windowServer; }
    virtual bool canPost() const { return true; }

    backend::Input& input;  // the backend that made it: posting goes there
};

namespace platform::backend {

class Input {
public:
    virtual ~Input() = default;
    virtual const char* name() const = 0;

    // Whether it can take every input of this session now.
    virtual Unavailable availability() = 0;

    // A tap that already holds every input, or none when it cannot be had.
    // From the moment it holds the input something outside this process
    // gives it back at `deadline` (boot-time seconds) plus the watchdog's
    // grace, even when this process cannot run at all. `forPosting`: the
    // self-check will post into it, so what it posts must reach it.
    virtual std::shared_ptr<EventTap::Backend> createTap(double deadline, TapCallback callback, void* userInfo,
                                                         bool forPosting) = 0;

    // Enters an event where this backend's tap sees it; false when it
    // cannot be posted.
    virtual bool post(const Event& event) = 0;
    virtual std::optional<Point> pointerLocation() = 0;

    // Taps of this backend may go on holding the input after they were
    // invalidated, until keys and buttons still down are let go (bounded):
    // runs the main loop until every one has let go.
    virtual void awaitReleasedInput() = 0;
};

// The first backend in the selector's order that can take the input now,
// or none (then `why` says why the first one present cannot).
Input* selectInput(Unavailable* why = nullptr);

// Before the process ends: every backend's taps have let go.
void awaitReleasedInput();
// A backend that made a tap, to be waited for then.
void noteUsed(Input* input);

}  // namespace platform::backend

// Each input backend's connector: its table, or nullptr where the backend
// cannot be present at all (its helper not installed, say).
namespace platform::helper {
backend::Input* connectInput();
}  // namespace platform::helper
namespace platform::x11 {
backend::Input* connectInput();
}  // namespace platform::x11
