// SPDX-License-Identifier: MIT
// The entry point: the command line, the choice of mode, the one-shot modes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Main {

// The process's arguments, index 0 the program path; captured once at entry.
extern std::vector<std::string> args;

// An optional sign, then one or more ASCII digits, fitting in 64 bits.
std::optional<int64_t> integerArg(const std::string& text);

// A number as strtod reads it in the "C" locale, consuming all of a text
// that is not empty and does not begin with white space.
std::optional<double> doubleArg(const std::string& text);

// Runs the one-shot mode that args select and returns its exit status, or
// nothing when they are for the tray. A command line with a mistake (a word
// no form takes, a value missing or breaking its rule) starts nothing: it
// is said on standard error, with the usage, and the status is 2.
std::optional<int> runOneShot(const std::vector<std::string>& args);

// The whole program: the one-shot modes, else the menu-bar mode.
int run(int argc, char** argv);

// The tray application with its controller, kept for the whole process.
int runMenuBar();

}  // namespace Main
