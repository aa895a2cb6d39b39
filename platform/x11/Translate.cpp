#include "platform/x11/Translate.hpp"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XI2.h>
#include <linux/input-event-codes.h>

namespace platform::x11 {

KeyKind keyKindOf(int64_t code, unsigned long keysym) {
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
            x = number > 1000 ? 1005 : static_cast<int>(number) + 5;
    }
    return x <= maxButtons ? x : maxButtons;
}

namespace {

bool isWheel(int xButton) { return xButton >= 4 && xButton <= 7; }

Event make(Event::Kind kind, uint32_t type, const RawInput& raw) {
    Event e;
    e.kind = kind;
    e.type = type;
    e.location = {raw.x, raw.y};
    return e;
}

}  // namespace

std::optional<Event> translate(const RawInput& raw) {
    switch (raw.evtype) {
        case XI_KeyPress:
        case XI_KeyRelease: {
            bool down = raw.evtype == XI_KeyPress;
            uint32_t type = raw.keyKind == KeyKind::modifier ? 12
                            : raw.keyKind == KeyKind::media  ? 14
                            : down                             ? 10
                                                               : 11;
            Event e = make(raw.keyKind == KeyKind::media ? Event::Kind::systemDefined
                                                           : Event::Kind::key,
                           type, raw);
            e.keyCode = raw.detail - 8;
            e.keyDown = down;
            return e;
        }
        case XI_ButtonPress:
        case XI_ButtonRelease: {
            bool down = raw.evtype == XI_ButtonPress;
            if (isWheel(raw.detail)) {
                if (!down || (raw.flags & XIPointerEmulated)) return std::nullopt;
                return make(Event::Kind::scroll, 22, raw);
            }
            int64_t number = buttonNumberForXButton(raw.detail);
            if (number < 0) return std::nullopt;
            uint32_t type = number == 0 ? (down ? 1 : 2) : number == 1 ? (down ? 3 : 4)
                                                                       : (down ? 25 : 26);
            Event e = make(Event::Kind::mouse, type, raw);
            e.buttonNumber = number;
            return e;
        }
        case XI_Motion: {
            if (raw.scrollOnly) return make(Event::Kind::scroll, 22, raw);
            uint32_t held = raw.buttonsHeld & ~0xF0u;  // wheel buttons are not held
            uint32_t type = (held & (1u << 1))   ? 6
                            : (held & (1u << 3)) ? 7
                            : (held != 0)        ? 27
                                                 : 5;
            Event e = make(Event::Kind::mouse, type, raw);
            e.buttonNumber = type == 7 ? 1 : type == 27 ? 2 : 0;
            return e;
        }
        case XI_GesturePinchBegin:
        case XI_GestureSwipeBegin: return make(Event::Kind::other, 19, raw);
        case XI_GesturePinchEnd:
        case XI_GestureSwipeEnd: return make(Event::Kind::other, 20, raw);
        case XI_GesturePinchUpdate:
            return make(Event::Kind::other, raw.pinchRotatedOnly ? 18 : 30, raw);
        case XI_GestureSwipeUpdate: return make(Event::Kind::other, 31, raw);
        default: return std::nullopt;
    }
}

}  // namespace platform::x11
