// SPDX-License-Identifier: MIT
// The input lock: the press-and-hold release, the tap that swallows input,
// and the watchdog that bounds a cleaning in time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/Event.hpp"
#include "platform/EventTap.hpp"
#include "Core.hpp"

// The press-and-hold release gesture. Times are seconds of one clock chosen
// by the caller.
struct Hold {
    std::optional<double> since;
    // A set kept as a sorted vector: a press after a full release reuses the
    // storage instead of allocating a tree node on the tap's path.
    std::vector<int64_t> pressed;

    void down(double t, int64_t button = 0);
    void up(int64_t button = 0);
    double progress(double now) const;
    bool done(double now) const;
};

// Owns the tap that swallows input while a cleaning runs.
class Blocker {
public:
    Blocker();
    // Stops a tap still installed: the tap's user-info is a plain pointer
    // back here and must not outlive us.
    ~Blocker();
    Blocker(const Blocker&) = delete;
    Blocker& operator=(const Blocker&) = delete;

    bool start(const platform::TapOptions& options = {});
    void stop();
    std::optional<platform::Event> handle(uint32_t type, const platform::Event& event);

    static std::optional<platform::Event> tapCallback(void* proxy, uint32_t type,
                                                      const platform::Event& event,
                                                      void* userInfo);

    const std::optional<platform::EventTap>& tap() const { return _tap; }
    Hold hold() const;
    bool isOn() const;
    // The tap was taken away and could not be had again: nothing is held.
    bool lost() const;

private:
    std::optional<platform::EventTap> _tap;
    std::optional<platform::RunLoopSource> source;
    mutable std::mutex lock;
    Hold _hold;

    // The two rare paths of `handle`, kept out of its way: a button type
    // (called under `lock`) and the tap-disabled notice (no lock).
    void feedHold(uint32_t type, const platform::Event& event);
    std::optional<platform::Event> reopen(const platform::Event& event);

public:
    // Swallowed events per type since the last start. Read and replaced
    // without the lock, on the main thread, like the callback.
    std::unordered_map<uint32_t, int64_t> dropped;
};

// A one-shot, re-armable, cancellable timer whose action runs on a worker
// thread. Copies share one timer.
class Watchdog {
public:
    // Ends the process at once with status 0: no exit handlers, no flushing.
    static void exitNow();

    explicit Watchdog(std::function<void()> onFire = exitNow);

    // One arming, as `arm` returned it.
    using Arming = int64_t;
    Arming arm(double after);
    void disarm();
    // Disarms only while that arming is still the latest: a start that
    // failed takes back its own arming, never one a later start made.
    void disarm(Arming arming);

private:
    struct Shared {
        std::mutex lock;
        int64_t token = 0;
        std::function<void()> onFire;
    };
    std::shared_ptr<Shared> shared;
};
