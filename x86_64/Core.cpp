// SPDX-License-Identifier: MIT
#include "Core.hpp"

#include <cmath>
#include <cstdio>

namespace Core {

TypeSet::TypeSet(std::initializer_list<uint32_t> types) : members_(types) {
    std::sort(members_.begin(), members_.end());
    // unique drops only adjacent repeats, so the sort has to come first: {3, 1, 3} becomes {1, 3}.
    members_.erase(std::unique(members_.begin(), members_.end()), members_.end());
    for (uint32_t t : members_) {
        if (t < 64) {
            low_ |= uint64_t{1} << t;
        } else {
            // Appended in ascending order because members_ is already sorted; the binary search in
            // count() relies on that.
            high_.push_back(t);
        }
    }
}

const TypeSet& downTypes() {
    static const TypeSet types{downTypeList[0], downTypeList[1], downTypeList[2]};
    return types;
}

const TypeSet& upTypes() {
    static const TypeSet types{upTypeList[0], upTypeList[1], upTypeList[2]};
    return types;
}

std::vector<uint32_t> allTypes() {
    std::vector<uint32_t> all;
    all.reserve(keyTypes.size() + pointerTypes.size() + gestureTypes.size());
    all.insert(all.end(), keyTypes.begin(), keyTypes.end());
    all.insert(all.end(), pointerTypes.begin(), pointerTypes.end());
    all.insert(all.end(), gestureTypes.begin(), gestureTypes.end());
    return all;
}

uint64_t mask() {
    uint64_t m = 0;
    for (uint32_t n : allTypes()) {
        // Shifting a 64-bit value by 64 or more is undefined, so such types get no bit. Types 10,
        // 11, 12 and 14 alone give 0x5C00.
        if (n < 64) m |= uint64_t{1} << n;
    }
    return m;
}

int64_t clamp(int64_t seconds) {
    // Zero or less selects the default of 120, not the shortest length; 1 stays 1 and 601 becomes
    // 600.
    if (seconds <= 0) return defaultDuration;
    if (seconds >= maxDuration) return maxDuration;
    return seconds;
}

std::string mmss(double seconds) {
    // Rounding up keeps "0:00" for when no time is left: 59.2 becomes 60 and shows "1:00". NaN
    // fails both comparisons below, leaving n at 0.
    double c = std::ceil(seconds);
    int64_t n = 0;
    // 2^63 is the first double past the 64-bit range; converting it or a NaN
    // would be undefined.
    if (c >= 9223372036854775808.0) {
        n = std::numeric_limits<int64_t>::max();
    } else if (c > 0) {
        n = static_cast<int64_t>(c);
    }
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02d", static_cast<long long>(n / 60),
                  static_cast<int>(n % 60));
    return text;
}

bool shouldAutoStart(bool pref, bool loginLaunch, double uptime) {
    // An uptime of exactly bootQuiet passes, as does the default argument, infinity.
    return pref && !loginLaunch && uptime >= bootQuiet;
}

}  // namespace Core
