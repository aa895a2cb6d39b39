// SPDX-License-Identifier: MIT
// The input lock's constants and policy: the cleaning's durations and
// bounds, the classes of event types it swallows, and the rules for the
// duration, the countdown's text and the start on launch.
#pragma once

#include <cstdint>
#include <algorithm>
#include <array>
#include <initializer_list>
#include <limits>
#include <set>
#include <string>
#include <vector>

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
