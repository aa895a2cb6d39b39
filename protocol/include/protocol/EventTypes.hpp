// SPDX-License-Identifier: MIT
// The lock's event types: the numbers every input backend translates its
// input into, whatever the device or window system it reads, and the ones
// kivora-inputd counts what it kept back in.
#pragma once

#include <cstdint>

namespace kivora::inputd::eventType {

// Keys.
inline constexpr uint32_t keyDown = 10;
inline constexpr uint32_t keyUp = 11;
inline constexpr uint32_t flagsChanged = 12;   // a modifier key, either edge
inline constexpr uint32_t systemDefined = 14;  // a media or hardware key, either edge

// Pointer buttons, motion and the wheel.
inline constexpr uint32_t leftMouseDown = 1;
inline constexpr uint32_t leftMouseUp = 2;
inline constexpr uint32_t rightMouseDown = 3;
inline constexpr uint32_t rightMouseUp = 4;
inline constexpr uint32_t mouseMoved = 5;
inline constexpr uint32_t leftMouseDragged = 6;
inline constexpr uint32_t rightMouseDragged = 7;
inline constexpr uint32_t scrollWheel = 22;
inline constexpr uint32_t tabletPointer = 23;
inline constexpr uint32_t tabletProximity = 24;
inline constexpr uint32_t otherMouseDown = 25;
inline constexpr uint32_t otherMouseUp = 26;
inline constexpr uint32_t otherMouseDragged = 27;

// Touchpad gestures.
inline constexpr uint32_t rotate = 18;        // a pinch that only turns
inline constexpr uint32_t beginGesture = 19;
inline constexpr uint32_t endGesture = 20;
inline constexpr uint32_t gesture = 29;
inline constexpr uint32_t magnify = 30;       // a pinch update
inline constexpr uint32_t swipe = 31;
inline constexpr uint32_t smartMagnify = 32;
inline constexpr uint32_t quickLook = 33;
inline constexpr uint32_t pressure = 34;
inline constexpr uint32_t directTouch = 37;
inline constexpr uint32_t changeMode = 38;

}  // namespace kivora::inputd::eventType
