// SPDX-License-Identifier: MIT
// X input in the lock's event-type space. Pure functions: no display needed,
// so the mapping is tested on hand-built input.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/Event.hpp"
#include "platform/backend/Events.hpp"

namespace platform::x11 {

using backend::KeyKind;

// What the tap knows of one grabbed XInput2 event.
struct RawInput {
    int evtype = 0;            // XI_KeyPress, XI_ButtonPress, XI_Motion, XI_Gesture…
    int detail = 0;            // X keycode or X button
    int flags = 0;             // XIKeyRepeat, XIPointerEmulated, …
    KeyKind keyKind = KeyKind::ordinary;
    uint32_t buttonsHeld = 0;  // bit b set while X button b is down
    bool scrollOnly = false;   // a motion that moved only scroll valuators
    bool pinchRotatedOnly = false;  // a pinch update that turned without scaling
    double x = 0;
    double y = 0;
};

// Modifiers by keysym; media and hardware keys are the XF86 keysyms. F1 to
// F24 stay ordinary whatever the keymap gives them (keymaps name F13 and up
// XF86Tools, XF86Launch5 and so on).
KeyKind keyKindOf(int64_t linuxKeyCode, unsigned long keysym);

// Button numbers: X button 1 (left) is 0, 3 (right) is 1, 2 (middle) is 2,
// and X buttons 8 and up (back, forward, …) are 3 and up; 4 to 7 are the
// scroll wheel and have no number.
int64_t buttonNumberForXButton(int xButton);

// The X button that posts a button number on a pointer with `maxButtons`
// buttons. A number beyond what the pointer has is posted as its highest
// button. 0 when the number cannot be posted at all (negative).
int xButtonForButtonNumber(int64_t number, int maxButtons);

// Keys, modifiers and media keys as backend::keyEvent makes them; button
// presses and releases by button number; a scroll notch or smooth step is
// scrollWheel (a notch's release, and the emulated notch of a smooth step,
// are no event); motion as backend::motionEvent sorts it by the buttons
// held. Gestures: a pinch or swipe begins as beginGesture and ends as
// endGesture; a pinch update is a magnify, or a rotate when it only turned;
// a swipe update is a swipe. Anything else is no event here.
std::optional<Event> translate(const RawInput& raw);

}  // namespace platform::x11
