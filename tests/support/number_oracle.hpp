// SPDX-License-Identifier: MIT
// What the command line's number rules must agree with: the standard
// library's own conversions, adapted where the rules say so.
#pragma once

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <locale.h>
#include <optional>
#include <stdlib.h>
#include <string>

// std::from_chars, which takes no leading "+": one "+" before a digit is
// taken off first.
inline std::optional<int64_t> integerOracle(const std::string& s) {
    std::string t = s;
    if (!t.empty() && t[0] == '+') {
        if (t.size() < 2 || t[1] < '0' || t[1] > '9') return std::nullopt;
        t = t.substr(1);
    }
    int64_t v = 0;
    const char* end = t.data() + t.size();
    auto [p, ec] = std::from_chars(t.data(), end, v);
    if (ec != std::errc() || p != end || t.empty()) return std::nullopt;
    return v;
}

// strtod in the "C" locale, with the rule's own two conditions: not empty,
// no white space first, and the whole text consumed.
inline std::optional<double> doubleOracle(const std::string& s) {
    static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (s.empty() || std::strchr(" \t\n\v\f\r", s[0]) || s[0] == '\0') return std::nullopt;
    char* end = nullptr;
    double v = strtod_l(s.c_str(), &end, c);
    if (end != s.c_str() + s.size() || end == s.c_str()) return std::nullopt;
    return v;
}

inline bool sameDouble(std::optional<double> a, std::optional<double> b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    if (std::isnan(*a) || std::isnan(*b)) return std::isnan(*a) && std::isnan(*b);
    return std::memcmp(&*a, &*b, sizeof(double)) == 0;
}
