// SPDX-License-Identifier: MIT
// The input lock: its constants and policy, the press-and-hold release, the
// tap that swallows input, and the watchdog that bounds a cleaning in time.
#pragma once

#include <cstdint>
#include <algorithm>
#include <array>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Event.hpp"
#include "platform/EventTap.hpp"

namespace Core {

inline const std::vector<int64_t> durations{60, 120, 180, 300, 600};
inline constexpr int64_t defaultDuration = 120;
inline constexpr int64_t maxDuration = 600;
inline constexpr double holdSeconds = 3.0;
inline constexpr double watchdogGrace = 3.0;
inline constexpr double bootQuiet = 180.0;

inline const std::vector<uint32_t> keyTypes{10, 11, 12, 14};
inline const std::vector<uint32_t> pointerTypes{1, 2, 3, 4, 5, 6, 7, 22, 23, 24, 25, 26, 27};
inline const std::vector<uint32_t> gestureTypes{18, 19, 20, 29, 30, 31, 32, 33, 34, 37, 38};

// A set of event types with a membership test of one bit operation for the
// types below 64, which every type of the classes is: the tap asks twice
// per event.
class TypeSet {
public:
    TypeSet(std::initializer_list<uint32_t> types);
    size_t count(uint32_t type) const {
        return type < 64 ? (low_ >> type & 1u) : static_cast<size_t>(std::binary_search(high_.begin(), high_.end(), type));
    }
    const std::vector<uint32_t>& members() const { return members_; }
    auto begin() const { return members_.begin(); }
    auto end() const { return members_.end(); }
    size_t size() const { return members_.size(); }
    bool operator==(const std::set<uint32_t>& other) const { return std::set<uint32_t>(begin(), end()) == other; }

private:
    uint64_t low_ = 0;
    std::vector<uint32_t> high_;     // sorted
    std::vector<uint32_t> members_;  // sorted, no repeats
};

// Pointer buttons pressed and released; built once, on first use.
inline constexpr std::array<uint32_t, 3> downTypeList{1, 3, 25};
inline constexpr std::array<uint32_t, 3> upTypeList{2, 4, 26};
const TypeSet& downTypes();
const TypeSet& upTypes();

// Both sets' members as one mask, known when compiling: the tap's first
// question for every event, so that keys and moves never look further.
inline constexpr uint64_t buttonTypesMask = [] {
    uint64_t m = 0;
    for (uint32_t t : downTypeList) m |= uint64_t{1} << t;
    for (uint32_t t : upTypeList) m |= uint64_t{1} << t;
    return m;
}();

std::vector<uint32_t> allTypes();
uint64_t mask();

int64_t clamp(int64_t seconds);

// m:ss of the ceiling of `seconds`. NaN and values at or below zero show
// "0:00"; a ceiling beyond the 64-bit range (+inf included) saturates at the
// largest 64-bit count of seconds.
std::string mmss(double seconds);

bool shouldAutoStart(bool pref, bool loginLaunch,
                     double uptime = std::numeric_limits<double>::infinity());

}  // namespace Core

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
