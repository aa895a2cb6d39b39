// SPDX-License-Identifier: MIT
// The event tap: where hardware input enters the window server, taken whole
// while the lock is on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/Event.hpp"

namespace platform {

// Notices that reach the callback when the window server or the
// device-level helper takes the input away; they belong to no class of
// event types.
inline constexpr uint32_t tapDisabledByTimeout = 0xFFFFFFFE;
inline constexpr uint32_t tapDisabledByUserInput = 0xFFFFFFFF;

// Called for every tapped event on the thread that runs the main loop. The
// proxy is unused. Returning nothing swallows the event.
using TapCallback = std::optional<Event> (*)(void* proxy, uint32_t type, const Event& event,
                                              void* userInfo);

// A tap port. Copies refer to the same tap.
class EventTap {
public:
    struct Backend;
    explicit EventTap(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}
    Backend& backend() const { return *backend_; }

private:
    std::shared_ptr<Backend> backend_;
};

// What delivers a tap's events to the main loop.
class RunLoopSource {
public:
    explicit RunLoopSource(std::shared_ptr<EventTap::Backend> backend) : backend_(std::move(backend)) {}
    EventTap::Backend& backend() const { return *backend_; }

private:
    std::shared_ptr<EventTap::Backend> backend_;
};

// What holds the input for a tap: the window server's grab (which the
// server's own key actions and the kernel's still pass), or the kernel's
// exclusive grab of every input device, which kivora-inputd holds for
// Kivora and which nothing passes.
enum class TapLevel : uint8_t { windowServer, device };
TapLevel eventTapLevel(const EventTap& tap);

// What a tap is made for, given with each one: nothing of it carries over
// to the next.
struct TapOptions {
    // The deadline, on the boot-time clock (systemUptime), of the lock.
    // Past it and a grace as long as the watchdog's, something outside this
    // process gives the input back even when the process cannot run at all
    // (stopped, traced, frozen). Without one the tap is bounded as the
    // longest cleaning is.
    std::optional<double> deadline;
    // The self-check posts what it expects the tap to see: the tap is made
    // where postEvent reaches it, wherever one can be.
    bool postable = false;
};

// A tap for the event types whose bits are set in mask, or none when input
// cannot be taken (no permission, another client holds it past the retry
// bound). A created tap already holds the input. Making one never runs the
// main loop: nothing else of the program happens while a tap is made.
std::optional<EventTap> eventTapCreate(uint64_t mask, TapCallback callback, void* userInfo,
                                       const TapOptions& options = {});

// Enabling a tap the window server took away takes the input again.
void eventTapEnable(const EventTap& tap, bool enable);
bool eventTapIsEnabled(const EventTap& tap);

// False once the tap can deliver nothing more: invalidated, or taken away
// for good (the device lock's helper gone, and the input not had again
// within its bound in any other way).
bool eventTapIsValid(const EventTap& tap);

// After this the tap delivers nothing more.
void eventTapInvalidate(const EventTap& tap);

RunLoopSource eventTapCreateRunLoopSource(const EventTap& tap);
void mainRunLoopAddSource(const RunLoopSource& source);
void mainRunLoopRemoveSource(const RunLoopSource& source);

}  // namespace platform
