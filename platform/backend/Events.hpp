// SPDX-License-Identifier: MIT
// How an input backend makes the events it hands to the tap: the lock's
// vocabulary in one place, whatever device or window system the input came
// from. Plain values, no display: a translator built on these is tested on
// hand-built input.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/Event.hpp"

namespace platform::backend {

// What a key is to the lock, however the backend learned it.
enum class KeyKind : uint8_t { ordinary, modifier, media };

// A key press or release of a Linux input key code: keyDown or keyUp for an
// ordinary key; flagsChanged for a modifier and systemDefined for a media or
// hardware key, on either edge.
Event keyEvent(KeyKind kind, int64_t linuxKeyCode, bool down, Point where);

// A pointer button by its number (0 left, 1 right, 2 and up others):
// leftMouseDown/Up, rightMouseDown/Up, otherMouseDown/Up.
Event buttonEvent(int64_t buttonNumber, bool down, Point where);

// A move: leftMouseDragged while the left button is held, else
// rightMouseDragged while the right one is, else otherMouseDragged while
// any other is, else mouseMoved.
Event motionEvent(bool leftHeld, bool rightHeld, bool otherHeld, Point where);

// One notch or smooth step of a scroll wheel.
Event scrollEvent(Point where);

// A touchpad gesture event of one of the gesture types.
Event gestureEvent(uint32_t type, Point where);

// A key and its edge.
struct KeyEdge {
    int64_t code = 0;  // Linux input key code
    bool down = false;
};

// The Linux key a system-defined media-key event stands for (subtype 8, key
// type in bits 16..23 of data1, state 0x0A down or 0x0B up in bits 8..15);
// absent for any other event and for key types that name no key here.
std::optional<KeyEdge> mediaKeyOf(const Event& event);

}  // namespace platform::backend
