// SPDX-License-Identifier: MIT
// Events as plain values: what the module makes to post, and what input
// backends make from what they read.
#include "platform/Event.hpp"

#include <linux/input-event-codes.h>

#include "platform/EventTypes.hpp"
#include "platform/backend/Events.hpp"

namespace platform {

namespace backend {

namespace {

// A system-defined event of this subtype is a media key; its state byte
// says down with this value (0x0B is up).
constexpr int64_t mediaKeySubtype = 8;
constexpr int64_t mediaKeyDown = 0x0A;

// Fields not set here keep the defaults of Event; each maker below adds what its kind carries.
Event make(Event::Kind kind, uint32_t type, Point where) {
    Event e;
    e.kind = kind;
    e.type = type;
    e.location = where;
    return e;
}

}  // namespace

Event keyEvent(KeyKind kind, int64_t linuxKeyCode, bool down, Point where) {
    // The kind is tested before the edge: a modifier or media key gets the same type for press and
    // release, so for those only keyDown tells the two apart.
    uint32_t type = kind == KeyKind::modifier ? eventType::flagsChanged
                    : kind == KeyKind::media  ? eventType::systemDefined
                    : down                    ? eventType::keyDown
                                              : eventType::keyUp;
    // A modifier stays of kind key although its type is flagsChanged; only media keys change kind.
    // A media event made here has its key in keyCode, with subtype and data1 left at their
    // defaults, whereas mediaKeyOf reads those two.
    Event e = make(kind == KeyKind::media ? Event::Kind::systemDefined : Event::Kind::key, type, where);
    e.keyCode = linuxKeyCode;
    e.keyDown = down;
    return e;
}

Event buttonEvent(int64_t buttonNumber, bool down, Point where) {
    // Any number other than 0 or 1 takes the other types, so button 3 going down is otherMouseDown
    // and buttonNumber still says 3.
    uint32_t type = buttonNumber == 0   ? (down ? eventType::leftMouseDown : eventType::leftMouseUp)
                    : buttonNumber == 1 ? (down ? eventType::rightMouseDown : eventType::rightMouseUp)
                                        : (down ? eventType::otherMouseDown : eventType::otherMouseUp);
    Event e = make(Event::Kind::mouse, type, where);
    e.buttonNumber = buttonNumber;
    return e;
}

Event motionEvent(bool leftHeld, bool rightHeld, bool otherHeld, Point where) {
    uint32_t type = leftHeld    ? eventType::leftMouseDragged
                    : rightHeld ? eventType::rightMouseDragged
                    : otherHeld ? eventType::otherMouseDragged
                                : eventType::mouseMoved;
    Event e = make(Event::Kind::mouse, type, where);
    // Follows from the type chosen above: with left and right both held the drag is a left one and
    // the number is 0. A plain move also has 0, so the type must be read to tell it from a left
    // drag.
    e.buttonNumber = type == eventType::rightMouseDragged ? 1 : type == eventType::otherMouseDragged ? 2 : 0;
    return e;
}

Event scrollEvent(Point where) { return make(Event::Kind::scroll, eventType::scrollWheel, where); }

Event gestureEvent(uint32_t type, Point where) { return make(Event::Kind::other, type, where); }

std::optional<KeyEdge> mediaKeyOf(const Event& event) {
    if (event.kind != Event::Kind::systemDefined || event.subtype != mediaKeySubtype) return std::nullopt;
    int64_t code;
    // For example, data1 0x00070A00 gives key type 7, KEY_MUTE, and state 0x0A, down; 0x00070B00
    // is its release.
    switch ((event.data1 >> 16) & 0xFF) {
        case 0: code = KEY_VOLUMEUP; break;
        case 1: code = KEY_VOLUMEDOWN; break;
        case 2: code = KEY_BRIGHTNESSUP; break;
        case 3: code = KEY_BRIGHTNESSDOWN; break;
        case 7: code = KEY_MUTE; break;
        case 14: code = KEY_EJECTCD; break;
        case 16: code = KEY_PLAYPAUSE; break;
        case 17: code = KEY_NEXTSONG; break;
        case 18: code = KEY_PREVIOUSSONG; break;
        case 21: code = KEY_KBDILLUMUP; break;
        case 22: code = KEY_KBDILLUMDOWN; break;
        case 23: code = KEY_KBDILLUMTOGGLE; break;
        default: return std::nullopt;
    }
    // Any state other than 0x0A counts as a release, not just 0x0B.
    return KeyEdge{code, ((event.data1 >> 8) & 0xFF) == mediaKeyDown};
}

}  // namespace backend

int64_t eventButtonNumber(const Event& event) { return event.buttonNumber; }

std::optional<Event> createKeyboardEvent(int64_t keyCode, bool keyDown) {
    // Always an ordinary key: even a modifier's code gives keyDown or keyUp here, never
    // flagsChanged.
    return backend::keyEvent(backend::KeyKind::ordinary, keyCode, keyDown, Point{});
}

// Type and button are stored as given, without deriving one from the other as buttonEvent does, so
// the caller must pass a matching pair.
std::optional<Event> createMouseEvent(uint32_t type, Point location, int64_t button) {
    Event e;
    e.kind = Event::Kind::mouse;
    e.type = type;
    e.location = location;
    e.buttonNumber = button;
    return e;
}

std::optional<Event> createScrollWheelEvent() { return backend::scrollEvent(Point{}); }

// The key travels packed in data1, the form mediaKeyOf unpacks when subtype is 8; keyCode is not
// filled in.
std::optional<Event> createSystemDefinedEvent(uint64_t modifierFlags, int64_t subtype,
                                              int64_t data1, int64_t data2) {
    Event e;
    e.kind = Event::Kind::systemDefined;
    e.type = eventType::systemDefined;
    e.modifierFlags = modifierFlags;
    e.subtype = subtype;
    e.data1 = data1;
    e.data2 = data2;
    return e;
}

}  // namespace platform
