// SPDX-License-Identifier: MIT
// What assistive technologies (a screen reader, over AT-SPI) are told: the
// role and name of a window or a view, and announcements.
#pragma once

#include <string>

namespace platform {

enum class AccessibilityRole {
    window,  // a window of its own, here over a whole screen
    timer,   // a counter of the time left until an end
};

// Says a text once to whoever listens, after what they are saying (polite),
// from the application itself: heard whether or not a window of it shows.
// Nothing happens where no screen reader's bus is reached.
void announce(const std::string& text);

}  // namespace platform
