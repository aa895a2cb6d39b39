// SPDX-License-Identifier: MIT
// Input events as plain values, and their making and posting.
#pragma once

#include <cstdint>
#include <optional>

namespace platform {

// A point in root-window coordinates, in pixels.
struct Point {
    double x = 0;
    double y = 0;
};

// One input event. A plain value: it needs no display to exist, so the
// self-check can make one on a headless machine. What the tap hands over
// carries the fields the lock reads; what the event services make carries
// what posting needs.
struct Event {
    enum class Kind : uint8_t { key, systemDefined, mouse, scroll, other };
    Kind kind = Kind::other;
    uint32_t type = 0;         // in the lock's event-type space
    int64_t keyCode = 0;       // Linux input key code (KEY_*)
    bool keyDown = false;
    int64_t buttonNumber = 0;  // 0 left, 1 right, 2 middle, 3 and up others
    Point location;
    uint64_t modifierFlags = 0;  // system-defined events
    int64_t subtype = 0;
    int64_t data1 = 0;
    int64_t data2 = 0;
};

// The button number of a pointer event: 0 left, 1 right, 2 and up others.
int64_t eventButtonNumber(const Event& event);

// A key event for a Linux input key code.
std::optional<Event> createKeyboardEvent(int64_t keyCode, bool keyDown);

// A pointer event of the given type at a location, for a button number.
std::optional<Event> createMouseEvent(uint32_t type, Point location, int64_t button);

// One step of a scroll wheel.
std::optional<Event> createScrollWheelEvent();

// A system-defined event. Subtype 8 with data1 laid out as key type in bits
// 16..23 and key state (0x0A down, 0x0B up) in bits 8..15 is a media key.
std::optional<Event> createSystemDefinedEvent(uint64_t modifierFlags, int64_t subtype,
                                              int64_t data1, int64_t data2);

// Where the pointer is now; absent without a display.
std::optional<Point> pointerLocation();

// Enters the event where the tap sees it, as hardware input does. False when
// it cannot be posted (no display, no XTest, an event that maps to nothing).
bool postEvent(const Event& event);

}  // namespace platform
