// SPDX-License-Identifier: MIT
// What the tests under a Wayland compositor share: the main loop run for a
// while, a curtain's frame as CurtainLook draws it and where a screenshot
// differs from it, and the window of a person at work, a client of its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Window.hpp"
#include "png_image.hpp"

// Long enough for a loaded machine; a picture that is right comes within a
// frame or two.
constexpr double patience = 20;

// Runs the main loop until nothing is left to do now.
void pump();
// Runs the main loop for this long.
void pumpFor(double seconds);

struct Frame {
    platform::Rect screen;
    std::vector<uint32_t> rgb;  // 0xRRGGBB, rows top down
};

// The curtain's frame for the screen, as CurtainLook draws it.
Frame reference(const platform::Screen& screen, double remain, double hold);

// Empty when the screenshot shows the frame where its screen lies; else how
// many pixels differ and the first of them.
std::string difference(const std::optional<PngImage>& shot, const Frame& want);

// A program of the tests' own, its standard input and output on pipes.
// Going, it closes the input and gives the program 2 s to end, then kills it.
class PipedChild {
public:
    explicit PipedChild(const std::vector<std::string>& argv);
    ~PipedChild();
    PipedChild(const PipedChild&) = delete;
    PipedChild& operator=(const PipedChild&) = delete;

    bool write(const std::string& text);
    // The whole lines it wrote since the last call.
    std::vector<std::string> lines();

private:
    pid_t pid_ = -1;
    int stdin_ = -1, stdout_ = -1;
    std::string pending_;
};

// The window a person was working in, a client of its own
// (tests/programs/person_window.cpp): what it last heard about its focus.
class PersonWindow {
public:
    explicit PersonWindow(bool fullscreen);

    // "active", "inactive", or "" before the compositor said either.
    const std::string& focus();
    // Every state it was told, in order.
    const std::string& history();
    // Runs the main loop until its focus is `want` and stays so for a
    // second; whether it did within the patience.
    bool await(const std::string& want);

private:
    PipedChild child_;
    std::string focus_, history_;
};
