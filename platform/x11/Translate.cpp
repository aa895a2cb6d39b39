// SPDX-License-Identifier: MIT
#include "platform/x11/Translate.hpp"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XI2.h>
#include <linux/input-event-codes.h>

#include "platform/EventTypes.hpp"

namespace platform::x11 {

// Turns one grabbed XInput2 event into the lock's event, keeping no state between calls. The tap
// fills a RawInput, with keyKindOf having sorted a key by its Linux code and keysym, and translate
// picks the backend builder by event type. Whatever yields nullopt is never delivered to the tap's
// callback. Buttons pass through buttonNumberForXButton on the way in; xButtonForButtonNumber maps
// the other way.
KeyKind keyKindOf(int64_t code, unsigned long keysym) {
    // Linux key codes for F1 to F24 are not contiguous, so the ranges are tested apart.
    bool functionKey = (code >= KEY_F1 && code <= KEY_F10) || code == KEY_F11 ||
                       code == KEY_F12 || (code >= KEY_F13 && code <= KEY_F24);
    if (functionKey) return KeyKind::ordinary;
    if (IsModifierKey(keysym)) return KeyKind::modifier;
    // The XF86 vendor keysyms: volume, mute, brightness, keyboard light,
    // eject, media transport, launchers.
    if ((keysym & 0xFFFFFF00UL) == 0x1008FF00UL || (keysym & 0xFFFFFF00UL) == 0x10081000UL)
        return KeyKind::media;
    return KeyKind::ordinary;
}

int64_t buttonNumberForXButton(int xButton) {
    switch (xButton) {
        case 1: return 0;
        case 3: return 1;
        case 2: return 2;
        // Button 8 gives 3 and button 9 gives 4; the wheel's 4 to 7 give -1, which translate
        // drops.
        default: return xButton >= 8 ? xButton - 5 : -1;
    }
}

int xButtonForButtonNumber(int64_t number, int maxButtons) {
    int x;
    switch (number) {
        case 0: x = 1; break;
        case 1: x = 3; break;
        case 2: x = 2; break;
        default:
            if (number < 0) return 0;
            // Capped while still 64 bits wide, so a huge number cannot overflow the cast or the
            // addition.
            x = number > 1000 ? 1005 : static_cast<int>(number) + 5;
    }
    return x <= maxButtons ? x : maxButtons;
}

namespace {

// X buttons 4 to 7 are the scroll wheel's notches, never held.
constexpr uint32_t wheelButtons = 0xF0u;
constexpr uint32_t leftButton = 1u << 1;
constexpr uint32_t rightButton = 1u << 3;

bool isWheel(int xButton) { return xButton >= 4 && xButton <= 7; }

}  // namespace

std::optional<Event> translate(const RawInput& raw) {
    Point where{raw.x, raw.y};
    switch (raw.evtype) {
        case XI_KeyPress:
        case XI_KeyRelease:
            // X keycodes are Linux codes plus 8: keycode 67 is 59, KEY_F1.
            return backend::keyEvent(raw.keyKind, raw.detail - 8, raw.evtype == XI_KeyPress, where);
        case XI_ButtonPress:
        case XI_ButtonRelease: {
            bool down = raw.evtype == XI_ButtonPress;
            if (isWheel(raw.detail)) {
                // A smooth step also arrives as a motion, so its emulated press would count it
                // twice.
                if (!down || (raw.flags & XIPointerEmulated)) return std::nullopt;
                return backend::scrollEvent(where);
            }
            int64_t number = buttonNumberForXButton(raw.detail);
            if (number < 0) return std::nullopt;
            return backend::buttonEvent(number, down, where);
        }
        case XI_Motion: {
            if (raw.scrollOnly) return backend::scrollEvent(where);
            // Without the mask a wheel bit would pass as another button held: 0x12 (left and 4)
            // becomes 0x02, left alone.
            uint32_t held = raw.buttonsHeld & ~wheelButtons;
            return backend::motionEvent(held & leftButton, held & rightButton, held & ~(leftButton | rightButton),
                                        where);
        }
        case XI_GesturePinchBegin:
        case XI_GestureSwipeBegin: return backend::gestureEvent(eventType::beginGesture, where);
        case XI_GesturePinchEnd:
        case XI_GestureSwipeEnd: return backend::gestureEvent(eventType::endGesture, where);
        case XI_GesturePinchUpdate:
            // An update that both turns and scales, or does neither, is a magnify.
            return backend::gestureEvent(raw.pinchRotatedOnly ? eventType::rotate : eventType::magnify, where);
        case XI_GestureSwipeUpdate: return backend::gestureEvent(eventType::swipe, where);
        default: return std::nullopt;
    }
}

}  // namespace platform::x11
