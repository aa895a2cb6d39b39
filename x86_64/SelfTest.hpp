// SPDX-License-Identifier: MIT
// The program's own checks of its invariants, and the end-to-end run against
// the real tap.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace SelfTest {

// Every check's line, mark included, in output order.
extern std::vector<std::string> lines;
extern int64_t fails;

// Prints "✓ label" or "✗ label" and records it.
void check(bool ok, const std::string& label);

// The summary line: "<prefix> OK", or "<prefix> ✗ <fails>件".
std::string summary(const std::string& prefix);

// The 45 checks and their summary; true when all passed.
bool run();

// The action of the end-to-end run's guard: the one line in out, then the
// process ends with status 3.
std::function<void()> guard(const std::string& out);

// Posts real input through the real tap, checks what it swallowed, writes
// the check lines to out; true when all passed.
bool e2e(const std::string& out);

}  // namespace SelfTest
